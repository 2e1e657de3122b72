/*
 * Tests KeldaTypeClass, the per-code object that TypeOf returns. It converts 8-byte KeldaValue
 * contents between the in-memory form, the 4-byte short form, the 8-byte wide form, doubles and
 * int64, and it also adds to values, compares them and checks for NaN. TypedValue builds on it to
 * carry a value from one code to another. Each test gets the object through T and then walks a
 * table of cases. SCOPED_TRACE names the failing row. Codes outside the value set map to the
 * code-0 object, which converts nothing and copies or zeroes bytes.
 */
#include "storage/Kelnum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/NumConv.h"

namespace {

using kelda::KeldaShort;
using kelda::KeldaTypeClass;
using kelda::KeldaValue;
using kelda::TypedValue;
using platform::BitsToFloat;
using platform::FloatBits;

// Returns a shared object per code rather than a copy, so the tests can compare results by
// pointer. Every non-value code must yield the very same pointer as code 0.
const KeldaTypeClass* T(int code) {
    return KeldaTypeClass::TypeOf(code);
}

TEST(Kelnum, TableFieldsOfEveryCode) {
    struct Row {
        int code, short_code, legacy, wide;
        uint32_t size, short_size;
        bool floating, none;
    };
    // The table holds each code's fields. For example, code 13 has size 8 but short size 4 with
    // short code 6, so its short form is narrower. Code 15 shares that short code and reports
    // legacy code 13 and wide code 15.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0, false, true},     {1, 1, 1, 15, 1, 1, false, false},
        {2, 2, 2, 15, 2, 2, false, false},   {3, 3, 3, 15, 2, 2, false, false},
        {4, 4, 4, 15, 4, 4, false, false},   {5, 5, 5, 15, 4, 4, false, false},
        {6, 6, 6, 13, 4, 4, true, false},    {13, 6, 13, 13, 8, 4, true, false},
        {15, 6, 13, 15, 8, 4, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        const KeldaTypeClass* t = T(r.code);
        EXPECT_EQ(t->Code(), r.code);
        EXPECT_EQ(t->ShortCode(), r.short_code);
        EXPECT_EQ(t->LegacyCode(), r.legacy);
        EXPECT_EQ(t->WideCode(), r.wide);
        EXPECT_EQ(t->Size(), r.size);
        EXPECT_EQ(t->ShortSize(), r.short_size);
        EXPECT_EQ(t->IsFloating(), r.floating);
        EXPECT_EQ(t->IsNone(), r.none);
    }
    // Codes that are not value types share the code-0 object.
    for (int code : {7, 8, 9, 10, 11, 12, 14, 16, 200, 255, -1})
        EXPECT_EQ(T(code), T(0)) << code;
    // The eight value codes each get an object distinct from code 0. Codes next to them (7 to 12,
    // 14, 16) and out-of-range codes (-1, 255) do not.
    for (int code : {1, 2, 3, 4, 5, 6, 13, 15})
        EXPECT_NE(T(code), T(0)) << code;
}

// Code 200 falls back to code 0. That object reports both NaN and finite, reads every value as
// zero, and ignores both add calls.
TEST(Kelnum, CodeZeroIsNotAValue) {
    const KeldaTypeClass* t = T(200);
    KeldaValue v = KeldaValue::OfInt(1234);
    EXPECT_EQ(t->Size(), 0u);
    EXPECT_TRUE(t->IsNaN(v));
    EXPECT_TRUE(t->IsFinite(v));
    // s and w are preset to nonzero values, so a zero afterwards proves that ToShort and ToWide
    // really wrote.
    KeldaShort s = 99;
    t->ToShort(v, &s);
    EXPECT_EQ(s, 0u);
    KeldaValue w = KeldaValue::OfInt(-1);
    t->ToWide(v, &w);
    EXPECT_EQ(w, KeldaValue::Zero());
    EXPECT_EQ(t->ToDouble(v), 0.0);
    t->AddInt(&v, 5);
    t->AddDouble(&v, 5.0);
    EXPECT_EQ(v.Int(), 1234);
    // 0xFFFFFFFE read as a signed 32-bit number is -2, and the 64-bit value takes that sign.
    t->FromShort(&v, 0xFFFFFFFEu);  // sign-extends the 4 bytes
    EXPECT_EQ(v.Int(), -2);
    t->FromDouble(&v, 2.5);  // copies the double's bytes
    EXPECT_EQ(v.Double(), 2.5);
}

TEST(Kelnum, FromDoubleRoundsAndWraps) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int code;
        double x;
        int64_t want;
    };
    // Signed codes round half away from zero. Unsigned codes add 0.5 and truncate, so -2.5 becomes
    // -2, and in 8 bits that is 256 - 2 = 254. The result is then cut to the code's width: 300
    // gives 300 - 256 = 44, and 32767.6 rounds to 32768, which in 16 bits is -32768. The int64
    // minimum has all low 32 bits zero, so NaN and overflow give 0 for every narrower code.
    const Case cases[] = {
        // 2.5 rounds up for every integer code, -2.5 away from zero for the signed.
        {1, 2.5, 3},
        {2, 2.5, 3},
        {3, 2.5, 3},
        {4, 2.5, 3},
        {5, 2.5, 3},
        {15, 2.5, 3},
        {2, -2.5, -3},
        {4, -2.5, -3},
        {15, -2.5, -3},
        {2, -2.4, -2},
        {4, 2.4999, 2},
        // Unsigned codes take trunc(x + 0.5): -2.5 -> -2, then wrap.
        {1, -2.5, 254},
        {3, -2.5, 65534},
        {5, -2.5, 4294967294LL},
        {1, -0.4, 0},
        // Wrap-around to the width.
        {1, 300.0, 44},
        {2, 40000.0, 40000 - 65536},
        {3, 70000.0, 70000 - 65536},
        {4, 3000000000.0, 3000000000LL - 4294967296LL},
        {5, 4294967296.0 + 7, 7},
        {5, 4294967295.0, 4294967295LL},
        {2, -32768.0, -32768},
        {2, 32767.6, -32768},
        {15, 1e15 + 0.5, 1000000000000001LL},
        // NaN and out-of-range doubles give the integer-indefinite value, wrapped.
        {15, kNaN, std::numeric_limits<int64_t>::min()},
        {15, 1e300, std::numeric_limits<int64_t>::min()},
        {4, kNaN, 0},
        {1, 1e300, 0},
        {2, -1e300, 0},
        {4, std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " x " << c.x);
        // v starts default-constructed. FromDouble must set every byte that Int() reads back.
        KeldaValue v;
        T(c.code)->FromDouble(&v, c.x);
        EXPECT_EQ(v.Int(), c.want);
    }
}

TEST(Kelnum, IntegerFormsExtendAsTheirCode) {
    struct Case {
        int code;
        int64_t in;       // FromInt64 input
        int64_t memory;   // in-memory value
        uint32_t short4;  // ToShort
    };
    // FromInt64 keeps the code's width and then extends. For code 2, 0x18000 keeps 0x8000, which
    // is -32768, and its 4-byte form is sign-extended to 0xFFFF8000. Unsigned codes zero-extend
    // instead: -1 for code 3 is 0xFFFF.
    const Case cases[] = {
        {1, 0x1FF, 0xFF, 0xFF},
        {1, -1, 0xFF, 0xFF},
        {2, 0xFFFF, -1, 0xFFFFFFFFu},
        {2, 0x18000, -32768, 0xFFFF8000u},
        {3, -1, 0xFFFF, 0xFFFF},
        {4, 0x1FFFFFFFFLL, -1, 0xFFFFFFFFu},
        {4, 0x80000000LL, -2147483648LL, 0x80000000u},
        {5, -1, 0xFFFFFFFFLL, 0xFFFFFFFFu},
        {5, 0x123456789LL, 0x23456789, 0x23456789u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " in " << c.in);
        const KeldaTypeClass* t = T(c.code);
        KeldaValue v;
        t->FromInt64(&v, c.in);
        EXPECT_EQ(v.Int(), c.memory);
        KeldaShort s;
        t->ToShort(v, &s);
        EXPECT_EQ(s, c.short4);
        KeldaValue wide;
        t->ToWide(v, &wide);
        EXPECT_EQ(wide.Int(), c.memory);
        // Both forms read back to the same in-memory value.
        KeldaValue back;
        t->FromShort(&back, s);
        EXPECT_EQ(back.Int(), c.memory);
        t->FromWide(&back, wide);
        EXPECT_EQ(back.Int(), c.memory);
        // Normalize re-extends a value whose high bits were disturbed; the
        // 4-byte form of such a value is already that of its code.
        KeldaValue raw = KeldaValue::OfInt(c.in);
        t->ToShort(raw, &s);
        EXPECT_EQ(s, c.short4);
        t->Normalize(&raw);
        EXPECT_EQ(raw.Int(), c.memory);
        // Integer codes convert to double from the extended value and never report NaN.
        EXPECT_EQ(t->ToDouble(v), static_cast<double>(c.memory));
        EXPECT_FALSE(t->IsNaN(v));
    }
}

TEST(Kelnum, Int64FormsUseFloatInTheShortForm) {
    // The short form of code 15 is a float. FromShort rounds it half away from zero (1.5 to 2,
    // -1.5 to -2, 2.49 to 2), and NaN gives the int64 minimum.
    const KeldaTypeClass* t = T(15);
    KeldaValue v;
    t->FromShort(&v, FloatBits(1.5f));
    EXPECT_EQ(v.Int(), 2);
    t->FromShort(&v, FloatBits(-1.5f));
    EXPECT_EQ(v.Int(), -2);
    t->FromShort(&v, FloatBits(2.49f));
    EXPECT_EQ(v.Int(), 2);
    t->FromShort(&v, FloatBits(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(v.Int(), std::numeric_limits<int64_t>::min());

    // 16777217 is 2^24 + 1. A float cannot hold it, so ToShort gives 2^24.
    v.SetInt(16777217);  // not a float: rounds to nearest even float
    KeldaShort s;
    t->ToShort(v, &s);
    EXPECT_EQ(BitsToFloat(s), 16777216.0f);

    // The wide form of code 15 holds all 8 bytes, so the int64 maximum passes FromWide and
    // Normalize unchanged.
    KeldaValue wide = KeldaValue::OfInt(0x7FFFFFFFFFFFFFFFLL);
    t->FromWide(&v, wide);
    EXPECT_EQ(v.Int(), 0x7FFFFFFFFFFFFFFFLL);
    t->Normalize(&v);
    EXPECT_EQ(v.Int(), 0x7FFFFFFFFFFFFFFFLL);
}

TEST(Kelnum, FloatCodesAndTheirForms) {
    const KeldaTypeClass* fp = T(6);
    const KeldaTypeClass* dbl = T(13);
    KeldaValue v;
    // FromShort widens the float exactly, so memory holds the double value of 0.1f, not 0.1.
    fp->FromShort(&v, FloatBits(0.1f));
    EXPECT_EQ(v.Double(), static_cast<double>(0.1f));

    // A code-6 value travels in the 8-byte form as a float in the first 4 bytes.
    fp->FromDouble(&v, 0.1);
    EXPECT_EQ(v.Double(), 0.1);  // memory keeps the double
    KeldaValue wide;
    fp->ToWide(v, &wide);
    // For code 6 the wide form holds the value as a float in its low 32 bits. Reading it back with
    // FromWide gives (double)0.1f, and the full double is lost.
    EXPECT_EQ(BitsToFloat(wide.Low32()), 0.1f);
    KeldaValue back;
    fp->FromWide(&back, wide);
    EXPECT_EQ(back.Double(), static_cast<double>(0.1f));

    // Code 13's wide form is the double itself, so 0.1 round-trips exactly.
    dbl->FromDouble(&v, 0.1);
    dbl->ToWide(v, &wide);
    EXPECT_EQ(wide.Double(), 0.1);
    dbl->FromWide(&back, wide);
    EXPECT_EQ(back.Double(), 0.1);

    // Narrowing an overflowing double gives a float infinity, no fault.
    dbl->FromDouble(&v, 1e300);
    KeldaShort s;
    dbl->ToShort(v, &s);
    EXPECT_EQ(BitsToFloat(s), std::numeric_limits<float>::infinity());
    fp->ToWide(v, &wide);
    EXPECT_EQ(BitsToFloat(wide.Low32()), std::numeric_limits<float>::infinity());
    // IsFinite checks the stored double, which is finite, even though its float form overflowed to
    // infinity.
    EXPECT_TRUE(dbl->IsFinite(v));

    const double specials[] = {std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    // For code 6, infinities and NaN all count as not finite. For code 13, IsNaN is true only for
    // NaN.
    for (double d : specials) {
        v.SetDouble(d);
        EXPECT_FALSE(fp->IsFinite(v));
        EXPECT_EQ(dbl->IsNaN(v), std::isnan(d));
    }

    // On a floating code, FromInt64, AddInt and AddDouble do plain double arithmetic: -7 + 3 +
    // 0.25 = -3.75.
    fp->FromInt64(&v, -7);
    EXPECT_EQ(v.Double(), -7.0);
    fp->AddInt(&v, 3);
    fp->AddDouble(&v, 0.25);
    EXPECT_EQ(v.Double(), -3.75);
    EXPECT_EQ(fp->ToNumber(v), -3.75);
}

TEST(Kelnum, AddRoundsHalfAwayAndWraps) {
    struct Case {
        int code;
        int64_t start;
        double add_double;
        int32_t add_int;
        int64_t want;
    };
    // AddDouble rounds its addend half away from zero before adding, even for unsigned codes, and
    // the sum wraps to the width. So 250 + 3 + 3 = 256 becomes 0, and 0 - 0.5 becomes 0 - 1, which
    // is 0xFFFFFFFF for code 5. FromDouble instead gives 0 for -0.4 on an unsigned code.
    const Case cases[] = {
        {1, 250, 2.5, 3, 0},   // 250 + 3 + 3 = 256 wraps to 0
        {1, 0, -2.5, 0, 253},  // AddDouble rounds half away even for unsigned codes
        {2, 32767, 0.5, 0, -32768},
        {3, 0, 0.0, -1, 65535},
        {4, 0x7FFFFFFF, 0.0, 1, -2147483648LL},
        {5, 0, -0.5, 0, 0xFFFFFFFFLL},
        {15, 0x7FFFFFFFFFFFFFFFLL, 0.0, 1, std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " start " << c.start);
        const KeldaTypeClass* t = T(c.code);
        KeldaValue v = KeldaValue::OfInt(c.start);
        t->AddDouble(&v, c.add_double);
        t->AddInt(&v, c.add_int);
        EXPECT_EQ(v.Int(), c.want);
    }
}

TEST(Kelnum, FloatToDoubleAndBackByWideCode) {
    KeldaValue out;
    // The static pair converts by wide code. Code 13 gives a double, and code 15 gives an int64 by
    // truncation: -2.75 becomes -2, and 1e30 gives the int64 minimum. Code 0 copies the raw 32
    // bits into the low half.
    KeldaTypeClass::FloatToDouble(FloatBits(2.75f), 13, &out);
    EXPECT_EQ(out.Double(), 2.75);
    KeldaTypeClass::FloatToDouble(FloatBits(-2.75f), 15, &out);
    EXPECT_EQ(out.Int(), -2);  // truncated, not rounded
    KeldaTypeClass::FloatToDouble(FloatBits(1e30f), 15, &out);
    EXPECT_EQ(out.Int(), std::numeric_limits<int64_t>::min());
    KeldaTypeClass::FloatToDouble(0x12345678u, 0, &out);
    EXPECT_EQ(out.Low32(), 0x12345678u);

    KeldaShort s;
    // Going the other way, code 13 narrows -1e300 to -infinity, code 15 converts the integer -5 to
    // -5.0f, and code 0 keeps only the low 32 bits.
    KeldaTypeClass::DoubleToFloat(KeldaValue::OfDouble(-1e300), 13, &s);
    EXPECT_EQ(BitsToFloat(s), -std::numeric_limits<float>::infinity());
    KeldaTypeClass::DoubleToFloat(KeldaValue::OfInt(-5), 15, &s);
    EXPECT_EQ(BitsToFloat(s), -5.0f);
    KeldaTypeClass::DoubleToFloat(KeldaValue::OfInt(0x1122334455667788LL), 0, &s);
    EXPECT_EQ(s, 0x55667788u);
}

TEST(Kelnum, EqualComparesByCode) {
    const KeldaValue a = KeldaValue::OfDouble(0.1);
    const KeldaValue b = KeldaValue::OfDouble(static_cast<double>(0.1f));
    // Code 6 compares the two values as floats. 0.1 and (double)0.1f narrow to the same float, so
    // they are equal as code 6 but differ as code 13.
    EXPECT_TRUE(KeldaTypeClass::Equal(a, b, 6));  // the same float
    EXPECT_FALSE(KeldaTypeClass::Equal(a, b, 13));
    const KeldaValue pz = KeldaValue::OfDouble(0.0), nz = KeldaValue::OfDouble(-0.0);
    // Code 13 compares doubles, so +0.0 equals -0.0. As code 4 their bytes are compared, and those
    // differ.
    EXPECT_TRUE(KeldaTypeClass::Equal(pz, nz, 13));
    EXPECT_FALSE(KeldaTypeClass::Equal(pz, nz, 4));  // bytes differ
    // NaN is neither less nor greater than anything, so it counts as equal.
    const KeldaValue nan = KeldaValue::OfDouble(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(KeldaTypeClass::Equal(nan, pz, 13));
    EXPECT_TRUE(KeldaTypeClass::Equal(KeldaValue::OfInt(7), KeldaValue::OfInt(7), 15));
    EXPECT_FALSE(KeldaTypeClass::Equal(KeldaValue::OfInt(7), KeldaValue::OfInt(8), 1));
}

TEST(Kelnum, TypedValueConvertsBetweenCodes) {
    // Integer to floating converts the integer.
    TypedValue a(KeldaValue::OfInt(-3), 4, 13);
    EXPECT_EQ(a.type, T(13));
    EXPECT_EQ(a.value.Double(), -3.0);
    // Floating to integer truncates toward zero, no rounding.
    TypedValue b(KeldaValue::OfDouble(-2.9), 13, 15);
    EXPECT_EQ(b.type, T(15));
    EXPECT_EQ(b.value.Int(), -2);
    // Like to like copies the bytes.
    TypedValue c(KeldaValue::OfInt(0x1234), 2, 5);
    EXPECT_EQ(c.value.Int(), 0x1234);
    // A zero code takes the other one.
    TypedValue d(KeldaValue::OfDouble(1.5), 0, 6);
    EXPECT_EQ(d.value.Double(), 1.5);
    TypedValue e(KeldaValue::OfDouble(1.5), 13, 0);
    EXPECT_EQ(e.type, T(13));
    // Read-out goes the other way.
    EXPECT_EQ(b.ReadAs(13).Double(), -2.0);
    EXPECT_EQ(a.ReadAs(4).Int(), -3);
    EXPECT_EQ(a.ReadAs(0).Double(), -3.0);
    TypedValue nan(KeldaValue::OfDouble(std::numeric_limits<double>::quiet_NaN()), 13, 13);
    EXPECT_EQ(nan.ReadAs(15).Int(), std::numeric_limits<int64_t>::min());
}

}  // namespace
