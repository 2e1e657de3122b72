// Typed views over raw value buffers whose element type is known only at run
// time by a one-byte numeric type code, and the bridge between such values and
// our variant (an OLE-style tagged union with the standard 16-bit variant
// type numbers).
//
// Type codes: 1 u8, 2 i16, 3 u16, 4 i32, 5 u32, 6 float, 8 i8, 9 bool,
// 13 double, 15 i64; every other code is "none".
#pragma once

#include <cstdint>
#include <memory>

namespace kelda {

// Variant type numbers used here (the OLE ones).
enum VarType : uint16_t {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
};

// Our variant: a type number and the value it selects. Booleans hold -1 for
// true and 0 for false, as the variant convention has it.
struct Variant {
    uint16_t vt = VT_EMPTY;
    union {
        int8_t i1;
        uint8_t ui1;
        int16_t i2;
        uint16_t ui2;
        int32_t i4;
        uint32_t ui4;
        int64_t i8;
        float r4;
        double r8;
        int16_t boolVal;
    };
    Variant() : i8(0) {}
};

// Results of a variant conversion.
constexpr int kVariantOk = 0;
constexpr int kVariantTypeMismatch = -1;  // the variant holds no number
constexpr int kVariantOverflow = -2;      // the number does not fit the type

// A typed view of a caller's array; it never owns or frees the array. The
// base class is the empty view. Out-of-range indices and null data are
// absorbed: reads give null or 0.0, writes do nothing. No lock: the user
// serialises access to the array.
class NUM {
public:
    NUM(void* data, uint32_t count) : data_(data), count_(count) {}
    virtual ~NUM() = default;

    // A typed view for codes 1, 2, 3, 4, 5, 6, 13 and 15, an empty one for any
    // other code. Cannot fail.
    static std::unique_ptr<NUM> Create(void* data, uint8_t code, uint32_t count);

    virtual void* ElementPtr(uint32_t) const { return nullptr; }
    virtual void* Data() const { return nullptr; }
    virtual double GetDouble(uint32_t) const { return 0.0; }
    virtual double GetFirstDouble() const { return 0.0; }
    // Stores a double converted to the element type: integers truncate toward
    // zero to 64 bits and keep the low bits (NaN and out-of-range doubles give
    // the 64-bit integer-indefinite value first); floats round to nearest.
    virtual void SetDouble(uint32_t, double) {}
    virtual void SetFirstDouble(double) {}
    virtual uint32_t TypeCode() const { return 0; }
    virtual uint32_t ElementSize() const { return 0; }

    uint32_t Count() const { return count_; }

protected:
    void* data_;
    uint32_t count_;
};

// The view for codes without an element type.
class NOTYPE_NUM : public NUM {
public:
    using NUM::NUM;
};

template <typename T, uint8_t Code>
class TYPE_NUM : public NOTYPE_NUM {
public:
    using NOTYPE_NUM::NOTYPE_NUM;

    void* ElementPtr(uint32_t i) const override {
        return data_ != nullptr && i < count_ ? static_cast<T*>(data_) + i : nullptr;
    }
    void* Data() const override { return data_; }
    double GetDouble(uint32_t i) const override {
        const T* p = static_cast<const T*>(ElementPtr(i));
        return p != nullptr ? static_cast<double>(*p) : 0.0;
    }
    double GetFirstDouble() const override {
        const T* p = static_cast<const T*>(Data());
        return p != nullptr ? static_cast<double>(*p) : 0.0;
    }
    void Set(uint32_t i, T value) {
        T* p = static_cast<T*>(ElementPtr(i));
        if (p != nullptr) *p = value;
    }
    void SetFirst(T value) {
        if (data_ != nullptr) *static_cast<T*>(data_) = value;
    }
    void SetDouble(uint32_t i, double x) override;
    void SetFirstDouble(double x) override;
    uint32_t TypeCode() const override { return Code; }
    uint32_t ElementSize() const override { return sizeof(T); }
};

// Conversions between a value of one type code and a variant.
class NumTypeFunBase {
public:
    virtual ~NumTypeFunBase() = default;
    // A variant of the code's variant type holding the value at p.
    virtual void ToVariant(Variant* out, const void* p) const = 0;
    // The double converted to the code's type and stored as its variant.
    virtual void DoubleToVariant(Variant* out, double x) const = 0;
    // The variant converted to the code's type and stored at out. On failure
    // returns kVariantTypeMismatch or kVariantOverflow and leaves out alone.
    virtual int VariantToValue(void* out, const Variant& v) const = 0;
};

namespace Num {

// Variant type of a type code (codes of 16 and above: empty).
uint16_t TemplateVariant(uint32_t code);
// Type code of a variant type (types of 32 and above: 0).
uint8_t TypeFun(uint32_t vt);
// Element size of a type code (0 for none and for codes of 16 and above).
uint32_t SizeOf(uint32_t code);
// The conversion object of a type code; codes without a type (and codes of 16
// and above) give the null object: empty variants, and 8 zero bytes written
// by VariantToValue.
const NumTypeFunBase& TypeFunOf(uint32_t code);

void MakeVariant(Variant* out, const void* value, uint32_t code);
void MakeVariantB(Variant* out, double x, uint32_t code);
// Another name for MakeVariant used by the variable layer.
inline void FromVariant(Variant* out, const void* value, uint32_t code) {
    MakeVariant(out, value, code);
}
int VariantToValue(void* out, const Variant& v, uint32_t code);

}  // namespace Num

}  // namespace kelda
