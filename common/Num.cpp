/*
 * Converts values between type codes, raw buffers and Variant. One conversion object per element
 * type is kept in a table built on first use, indexed by type code. A reverse array maps variant
 * types back to codes. The Num functions clamp unknown codes to index 0, whose entry is the null
 * object, then dispatch through the table. NUM::Create picks the typed view for a code, and the
 * views' SetDouble methods share FromDouble with DoubleToVariant.
 */
#include "common/Num.h"

#include "platform/NumConv.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelda {

namespace {

// The element conversion of NUM::SetDouble and DoubleToVariant.
template <typename T>
T FromDouble(double x) {
    // Examples: bool from 0.5 truncates to 0 and gives false; uint8_t from 300.7 truncates to 300
    // and keeps 44; int8_t from 200 goes through uint8_t 200 and gives -56. The detour through the
    // unsigned type keeps the narrowing modular.
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else if constexpr (std::is_same_v<T, float>) {
        return platform::DoubleToFloat(x);
    } else if constexpr (std::is_same_v<T, bool>) {
        return platform::DoubleToInt64(x) != 0;
    } else {
        // Keep the low bits, as the archive's narrowing did.
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(platform::DoubleToInt64(x)));
    }
}

template <typename T>
constexpr uint16_t VariantTypeOf() {
    if constexpr (std::is_same_v<T, uint8_t>) return VT_UI1;
    if constexpr (std::is_same_v<T, int16_t>) return VT_I2;
    if constexpr (std::is_same_v<T, uint16_t>) return VT_UI2;
    if constexpr (std::is_same_v<T, int32_t>) return VT_I4;
    if constexpr (std::is_same_v<T, uint32_t>) return VT_UI4;
    if constexpr (std::is_same_v<T, float>) return VT_R4;
    if constexpr (std::is_same_v<T, int8_t>) return VT_I1;
    if constexpr (std::is_same_v<T, bool>) return VT_BOOL;
    if constexpr (std::is_same_v<T, double>) return VT_R8;
    if constexpr (std::is_same_v<T, int64_t>) return VT_I8;
    return VT_EMPTY;
}

template <typename T>
void Store(Variant* out, T value) {
    // Starting from a fresh Variant zeroes the union's unused bytes before the one member is
    // written.
    Variant v;
    v.vt = VariantTypeOf<T>();
    if constexpr (std::is_same_v<T, uint8_t>) v.ui1 = value;
    if constexpr (std::is_same_v<T, int16_t>) v.i2 = value;
    if constexpr (std::is_same_v<T, uint16_t>) v.ui2 = value;
    if constexpr (std::is_same_v<T, int32_t>) v.i4 = value;
    if constexpr (std::is_same_v<T, uint32_t>) v.ui4 = value;
    if constexpr (std::is_same_v<T, float>) v.r4 = value;
    if constexpr (std::is_same_v<T, int8_t>) v.i1 = value;
    if constexpr (std::is_same_v<T, bool>) v.boolVal = value ? -1 : 0;
    if constexpr (std::is_same_v<T, double>) v.r8 = value;
    if constexpr (std::is_same_v<T, int64_t>) v.i8 = value;
    *out = v;
}

// Round half to even, the rounding of variant conversions.
double RoundHalfEven(double x) {
    // Ties go to the even neighbour: 2.5 gives 2*round(1.25) = 2, 3.5 gives 2*round(1.75) = 4,
    // -2.5 gives -2; other values round normally, 2.7 to 3.
    const double r = std::round(x);
    if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
    return r;
}

template <typename T>
int Convert(T* out, const Variant& v) {
    // Integer sources widen to int64 and float sources to double, so one range check per target
    // type follows; any other variant type returns before out is touched.
    bool is_integer = true;
    int64_t i = 0;
    double d = 0.0;
    switch (v.vt) {
        case VT_EMPTY:
            i = 0;
            break;
        case VT_I1:
            i = v.i1;
            break;
        case VT_UI1:
            i = v.ui1;
            break;
        case VT_I2:
            i = v.i2;
            break;
        case VT_UI2:
            i = v.ui2;
            break;
        case VT_I4:
            i = v.i4;
            break;
        case VT_UI4:
            i = v.ui4;
            break;
        case VT_I8:
            i = v.i8;
            break;
        case VT_BOOL:
            i = v.boolVal;
            break;
        case VT_R4:
            is_integer = false;
            d = v.r4;
            break;
        case VT_R8:
            is_integer = false;
            d = v.r8;
            break;
        default:
            return kVariantTypeMismatch;
    }
    if constexpr (std::is_same_v<T, bool>) {
        *out = is_integer ? i != 0 : d != 0.0;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (is_integer) {
            *out = static_cast<T>(i);
        } else if constexpr (std::is_same_v<T, float>) {
            // Finite doubles beyond FLT_MAX, such as 1e39, overflow; infinities and NaN are stored
            // as they are.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return kVariantOverflow;
            *out = static_cast<float>(d);
        } else {
            *out = d;
        }
    } else {
        if (!is_integer) {
            // Rounding comes before the bounds test. For int8_t, lo is -128 and hi is 128: 127.5
            // rounds to 128 and overflows, while -128.4 gives -128. NaN fails both comparisons, so
            // the negated test rejects it.
            const double r = RoundHalfEven(d);
            // Exact bounds: min is a power of two, max + 1 as well.
            const double lo = static_cast<double>(std::numeric_limits<T>::min());
            const double hi = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
            if (!(r >= lo && r < hi)) return kVariantOverflow;
            *out = static_cast<T>(r);
        } else {
            // The test is exact: VT_I4 -1 into uint32_t fails, and so does a true VT_BOOL, which
            // holds -1, into any unsigned type.
            if (!std::in_range<T>(i)) return kVariantOverflow;
            *out = static_cast<T>(i);
        }
    }
    return kVariantOk;
}

template <typename T>
class NumTypeFun final : public NumTypeFunBase {
public:
    // memcpy lets p have any alignment.
    void ToVariant(Variant* out, const void* p) const override {
        T value;
        std::memcpy(&value, p, sizeof value);
        Store(out, value);
    }
    void DoubleToVariant(Variant* out, double x) const override { Store(out, FromDouble<T>(x)); }
    int VariantToValue(void* out, const Variant& v) const override {
        T value;
        const int rc = Convert(&value, v);
        if (rc == kVariantOk) std::memcpy(out, &value, sizeof value);
        return rc;
    }
};

class NumTypeFunNull final : public NumTypeFunBase {
public:
    void ToVariant(Variant* out, const void*) const override { *out = Variant(); }
    void DoubleToVariant(Variant* out, double) const override { *out = Variant(); }
    int VariantToValue(void* out, const Variant&) const override {
        // Eight bytes are written whatever the type, so out must have room for eight.
        std::memset(out, 0, 8);
        return kVariantOk;
    }
};

// Codes without an entry keep VT_EMPTY, size 0 and the null conversion object.
struct Tables {
    uint16_t variant_by_code[16] = {};
    uint8_t code_by_variant[32] = {};
    uint32_t size_by_code[16] = {};
    const NumTypeFunBase* fun_by_code[16] = {};

    NumTypeFunNull null_fun;
    NumTypeFun<uint8_t> f1;
    NumTypeFun<int16_t> f2;
    NumTypeFun<uint16_t> f3;
    NumTypeFun<int32_t> f4;
    NumTypeFun<uint32_t> f5;
    NumTypeFun<float> f6;
    NumTypeFun<int8_t> f8;
    NumTypeFun<bool> f9;
    NumTypeFun<double> f13;
    NumTypeFun<int64_t> f15;

    template <typename T>
    void Add(uint8_t code, const NumTypeFunBase* fun) {
        variant_by_code[code] = VariantTypeOf<T>();
        size_by_code[code] = sizeof(T);
        fun_by_code[code] = fun;
    }

    Tables() {
        for (auto& f : fun_by_code)
            f = &null_fun;
        Add<uint8_t>(1, &f1);
        Add<int16_t>(2, &f2);
        Add<uint16_t>(3, &f3);
        Add<int32_t>(4, &f4);
        Add<uint32_t>(5, &f5);
        Add<float>(6, &f6);
        Add<int8_t>(8, &f8);
        Add<bool>(9, &f9);
        Add<double>(13, &f13);
        Add<int64_t>(15, &f15);
        // The reverse map is filled only from codes that have a variant type, so unmapped variant
        // types give code 0.
        for (uint8_t code = 0; code < 16; ++code) {
            if (variant_by_code[code] != VT_EMPTY) code_by_variant[variant_by_code[code]] = code;
        }
    }
};

// Built on first use; thread-safe by the language's static initialisation.
const Tables& GetTables() {
    static const Tables tables;
    return tables;
}

}  // namespace

template <typename T, uint8_t Code>
void TYPE_NUM<T, Code>::SetDouble(uint32_t i, double x) {
    Set(i, FromDouble<T>(x));
}

template <typename T, uint8_t Code>
void TYPE_NUM<T, Code>::SetFirstDouble(double x) {
    SetFirst(FromDouble<T>(x));
}

// SetDouble and SetFirstDouble are defined only in this file, so these instantiations provide them
// for every view Create makes; codes 8 and 9 have conversions but no typed view.
template class TYPE_NUM<uint8_t, 1>;
template class TYPE_NUM<int16_t, 2>;
template class TYPE_NUM<uint16_t, 3>;
template class TYPE_NUM<int32_t, 4>;
template class TYPE_NUM<uint32_t, 5>;
template class TYPE_NUM<float, 6>;
template class TYPE_NUM<double, 13>;
template class TYPE_NUM<int64_t, 15>;

std::unique_ptr<NUM> NUM::Create(void* data, uint8_t code, uint32_t count) {
    switch (code) {
        case 1:
            return std::make_unique<TYPE_NUM<uint8_t, 1>>(data, count);
        case 2:
            return std::make_unique<TYPE_NUM<int16_t, 2>>(data, count);
        case 3:
            return std::make_unique<TYPE_NUM<uint16_t, 3>>(data, count);
        case 4:
            return std::make_unique<TYPE_NUM<int32_t, 4>>(data, count);
        case 5:
            return std::make_unique<TYPE_NUM<uint32_t, 5>>(data, count);
        case 6:
            return std::make_unique<TYPE_NUM<float, 6>>(data, count);
        case 13:
            return std::make_unique<TYPE_NUM<double, 13>>(data, count);
        case 15:
            return std::make_unique<TYPE_NUM<int64_t, 15>>(data, count);
        default:
            return std::make_unique<NOTYPE_NUM>(data, count);
    }
}

namespace Num {

uint16_t TemplateVariant(uint32_t code) {
    // Codes of 16 and above read entry 0, which is VT_EMPTY.
    return GetTables().variant_by_code[code < 16 ? code : 0];
}

uint8_t TypeFun(uint32_t vt) {
    return vt < 32 ? GetTables().code_by_variant[vt] : 0;
}

uint32_t SizeOf(uint32_t code) {
    return code < 16 ? GetTables().size_by_code[code] : 0;
}

const NumTypeFunBase& TypeFunOf(uint32_t code) {
    return *GetTables().fun_by_code[code < 16 ? code : 0];
}

void MakeVariant(Variant* out, const void* value, uint32_t code) {
    TypeFunOf(code).ToVariant(out, value);
}

void MakeVariantB(Variant* out, double x, uint32_t code) {
    TypeFunOf(code).DoubleToVariant(out, x);
}

int VariantToValue(void* out, const Variant& v, uint32_t code) {
    return TypeFunOf(code).VariantToValue(out, v);
}

}  // namespace Num

}  // namespace kelda
