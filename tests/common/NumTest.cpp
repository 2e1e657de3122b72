/*
 * Tests typed views over raw buffers, made by NUM::Create from a type code and an element count,
 * plus tables and Variant conversions keyed by the same codes. Codes without an element type yield
 * an inert view: reads give 0, writes are ignored and pointers are null. Double-to-integer writes
 * truncate toward zero and wrap, and VariantToValue rounds half to even and reports out-of-range
 * values instead of writing them.
 */
#include "common/Num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using kelda::NUM;
using kelda::Variant;
namespace Num = kelda::Num;

// Codes with size 0 give a view whose TypeCode is 0. For typed codes, ElementPtr(1) lies one
// element size past the buffer start; for example, code 13 gives 8 bytes.
TEST(Num, CreateGivesTypedViewsOnlyForValueCodes) {
    const struct {
        uint8_t code;
        uint32_t size;
    } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4},  {6, 4},  {13, 8}, {15, 8},
                 {0, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {14, 0}, {255, 0}};
    // Four int64 values give 32 bytes, enough for four elements of the largest size, 8.
    int64_t buffer[4] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        auto view = NUM::Create(buffer, c.code, 4);
        EXPECT_EQ(view->ElementSize(), c.size) << int(c.code);
        EXPECT_EQ(view->TypeCode(), c.size != 0 ? c.code : 0u) << int(c.code);
        if (c.size == 0) {
            EXPECT_EQ(view->GetDouble(0), 0.0);
            EXPECT_EQ(view->Data(), nullptr);
            EXPECT_EQ(view->ElementPtr(0), nullptr);
            view->SetDouble(0, 99.0);
            // The write through the inert view left the buffer untouched.
            EXPECT_EQ(buffer[0], 1);
        } else {
            EXPECT_EQ(view->ElementPtr(1), reinterpret_cast<char*>(buffer) + c.size);
        }
    }
}

// With count 3, index 3 reads 0, gives a null pointer and ignores Set.
TEST(Num, ShortViewEdges) {
    int16_t a[3] = {10, 20, 30};
    auto view = NUM::Create(a, 2, 3);
    EXPECT_EQ(view->GetDouble(2), 30.0);
    EXPECT_EQ(view->GetDouble(3), 0.0);
    EXPECT_EQ(view->ElementPtr(3), nullptr);
    auto* typed = static_cast<kelda::TYPE_NUM<int16_t, 2>*>(view.get());
    typed->Set(3, 7);
    typed->Set(1, 7);
    EXPECT_EQ(a[1], 7);
    view->SetDouble(0, -2.9);
    EXPECT_EQ(a[0], -2);
    view->SetDouble(0, 40000.0);
    // 40000 does not fit in int16 and wraps: 40000 − 65536 = −25536.
    EXPECT_EQ(a[0], -25536);
    // SetFirstDouble truncates like SetDouble, so 5.99 becomes 5.
    view->SetFirstDouble(5.99);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(view->GetFirstDouble(), 5.0);
    // Extreme doubles give a defined pattern, not undefined behaviour.
    view->SetDouble(2, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(a[2], 0);  // low bits of INT64_MIN
    view->SetDouble(2, 1e300);
    EXPECT_EQ(a[2], 0);
}

// Even with null data and a count of 5, every typed code reads 0 and ignores writes.
TEST(Num, NullDataReadsZeroAndIgnoresWrites) {
    for (uint8_t code : {1, 2, 3, 4, 5, 6, 13, 15}) {
        auto view = NUM::Create(nullptr, code, 5);
        EXPECT_EQ(view->GetDouble(0), 0.0);
        EXPECT_EQ(view->GetFirstDouble(), 0.0);
        EXPECT_EQ(view->ElementPtr(0), nullptr);
        view->SetDouble(0, 1.0);
        view->SetFirstDouble(1.0);
    }
}

// Out-of-range doubles become ±infinity in a float view. A uint32 view of −1.0 wraps to 0xFFFFFFFF
// instead of clamping to 0.
TEST(Num, FloatAndDoubleViews) {
    float f[2] = {};
    auto fv = NUM::Create(f, 6, 2);
    fv->SetDouble(1, 0.1);
    EXPECT_EQ(f[1], 0.1f);
    fv->SetDouble(0, 1e300);
    EXPECT_TRUE(std::isinf(f[0]));
    fv->SetDouble(0, -1e300);
    EXPECT_TRUE(std::isinf(f[0]) && f[0] < 0);
    double d[1] = {};
    auto dv = NUM::Create(d, 13, 1);
    dv->SetDouble(0, 1e300);
    EXPECT_EQ(d[0], 1e300);
    uint32_t u[1] = {};
    NUM::Create(u, 5, 1)->SetDouble(0, -1.0);
    EXPECT_EQ(u[0], 0xFFFFFFFFu);
}

// TypeFun maps a variant type back to its code and returns 0 for unknown types. It inverts
// TemplateVariant for every code with a nonzero type; for example, TemplateVariant(15) is 20 and
// TypeFun(20) is 15. 20 is not itself a code, so TemplateVariant(20) is empty.
TEST(Num, Tables) {
    EXPECT_EQ(Num::TypeFun(5), 13);
    EXPECT_EQ(Num::TypeFun(7), 0);
    EXPECT_EQ(Num::TypeFun(11), 9);
    EXPECT_EQ(Num::TypeFun(20), 15);
    EXPECT_EQ(Num::TypeFun(99), 0);
    EXPECT_EQ(Num::TemplateVariant(20), kelda::VT_EMPTY);
    const struct {
        uint8_t code;
        uint16_t vt;
        uint32_t size;
    } cases[] = {{1, 17, 1}, {2, 2, 2},  {3, 18, 2}, {4, 3, 4},   {5, 19, 4}, {6, 4, 4},
                 {8, 16, 1}, {9, 11, 1}, {13, 5, 8}, {15, 20, 8}, {0, 0, 0},  {7, 0, 0},
                 {10, 0, 0}, {11, 0, 0}, {12, 0, 0}, {14, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Num::TemplateVariant(c.code), c.vt) << int(c.code);
        EXPECT_EQ(Num::SizeOf(c.code), c.size) << int(c.code);
        if (c.vt != 0) {
            EXPECT_EQ(Num::TypeFun(c.vt), c.code);
        }
    }
}

// Code 9 stores true as −1. MakeVariantB truncates −2.9 to −2 under code 4. 3e9 fits under code 15
// as an 8-byte integer. Codes without a type leave the variant empty.
TEST(Num, VariantRoundTrip) {
    int16_t s = -1234;
    Variant v;
    Num::MakeVariant(&v, &s, 2);
    EXPECT_EQ(v.vt, kelda::VT_I2);
    EXPECT_EQ(v.i2, -1234);
    int16_t back = 0;
    EXPECT_EQ(Num::VariantToValue(&back, v, 2), kelda::kVariantOk);
    EXPECT_EQ(back, -1234);

    bool b = true;
    Num::MakeVariant(&v, &b, 9);
    EXPECT_EQ(v.vt, kelda::VT_BOOL);
    EXPECT_EQ(v.boolVal, -1);

    Num::MakeVariantB(&v, -2.9, 4);
    EXPECT_EQ(v.vt, kelda::VT_I4);
    EXPECT_EQ(v.i4, -2);
    Num::MakeVariantB(&v, 3e9, 15);
    EXPECT_EQ(v.vt, kelda::VT_I8);
    EXPECT_EQ(v.i8, 3000000000);

    Num::MakeVariant(&v, &s, 7);
    EXPECT_EQ(v.vt, kelda::VT_EMPTY);
    Num::MakeVariantB(&v, 1.0, 16);
    EXPECT_EQ(v.vt, kelda::VT_EMPTY);
}

// Conversion from a double rounds half to even, so 2.5 gives 2 and 3.5 gives 4. Values out of the
// target's range and NaN return kVariantOverflow and leave the target unchanged, as u8 staying 9
// shows.
TEST(Num, VariantToValueConvertsAndChecksRange) {
    Variant v;
    v.vt = kelda::VT_R8;
    v.r8 = 2.5;
    int32_t i = 7;
    EXPECT_EQ(Num::VariantToValue(&i, v, 4), kelda::kVariantOk);
    EXPECT_EQ(i, 2);  // half to even
    v.r8 = 3.5;
    EXPECT_EQ(Num::VariantToValue(&i, v, 4), kelda::kVariantOk);
    EXPECT_EQ(i, 4);
    v.r8 = 300.0;
    uint8_t u8 = 9;
    EXPECT_EQ(Num::VariantToValue(&u8, v, 1), kelda::kVariantOverflow);
    EXPECT_EQ(u8, 9);
    v.r8 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Num::VariantToValue(&i, v, 4), kelda::kVariantOverflow);
    // This is 2^63, one past the largest int64.
    v.r8 = 9223372036854775808.0;
    int64_t i64 = 0;
    EXPECT_EQ(Num::VariantToValue(&i64, v, 15), kelda::kVariantOverflow);
    v.vt = kelda::VT_I4;
    v.i4 = -1;
    uint32_t u32 = 0;
    // A negative integer into an unsigned target also overflows.
    EXPECT_EQ(Num::VariantToValue(&u32, v, 5), kelda::kVariantOverflow);
    double d = 0;
    EXPECT_EQ(Num::VariantToValue(&d, v, 13), kelda::kVariantOk);
    EXPECT_EQ(d, -1.0);
    v.vt = 8;  // a string variant: we hold no strings
    EXPECT_EQ(Num::VariantToValue(&d, v, 13), kelda::kVariantTypeMismatch);
    // Codes without a type write eight zero bytes.
    int64_t raw = -1;
    EXPECT_EQ(Num::VariantToValue(&raw, v, 7), kelda::kVariantOk);
    EXPECT_EQ(raw, 0);
    // An empty variant converts to 0 with success.
    Variant empty;
    EXPECT_EQ(Num::VariantToValue(&i, empty, 4), kelda::kVariantOk);
    EXPECT_EQ(i, 0);
}

}  // namespace
