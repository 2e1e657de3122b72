// Value types of archived variables. A one-byte value type code selects one
// constant KeldaTypeClass object that converts values between the three forms
// in which they travel:
//  - the 8-byte in-memory value of sample records (a 64-bit integer extended
//    from the stored width for the integer codes, a double for codes 6 and 13);
//  - the 4-byte form of the 32-bit read and write calls;
//  - the 8-byte form of the 64-bit calls and of the record codecs.
// Narrowing keeps the low bits (wraps); nothing here clamps or reports.
//
// The objects live for the whole process and are never changed, so they may be
// used from any thread without a lock. Holders keep a pointer, never own one.
#pragma once

#include <cstdint>
#include <cstring>

namespace kelda {

// Value type codes.
enum KeldaTypeCode : int8_t {
    KT_NONE = 0,
    KT_BYTE = 1,     // unsigned 8-bit
    KT_INT16 = 2,    // signed 16-bit
    KT_WORD = 3,     // unsigned 16-bit
    KT_INT32 = 4,    // signed 32-bit
    KT_DWORD = 5,    // unsigned 32-bit
    KT_FLOAT = 6,    // 32-bit float
    KT_DOUBLE = 13,  // 64-bit float
    KT_INT64 = 15,   // signed 64-bit
};

// 8 bytes of a value: the in-memory value, and also the 8-byte form (which has
// the same size but, for code 6, a float in its first 4 bytes).
struct KeldaValue {
    uint8_t bytes[8];

    static KeldaValue Zero() { return KeldaValue{}; }
    static KeldaValue OfInt(int64_t i) {
        KeldaValue v;
        v.SetInt(i);
        return v;
    }
    static KeldaValue OfDouble(double d) {
        KeldaValue v;
        v.SetDouble(d);
        return v;
    }
    int64_t Int() const {
        int64_t i;
        std::memcpy(&i, bytes, 8);
        return i;
    }
    double Double() const {
        double d;
        std::memcpy(&d, bytes, 8);
        return d;
    }
    // The first 4 bytes (a float of the 8-byte form of code 6).
    uint32_t Low32() const {
        uint32_t u;
        std::memcpy(&u, bytes, 4);
        return u;
    }
    void SetInt(int64_t i) { std::memcpy(bytes, &i, 8); }
    void SetDouble(double d) { std::memcpy(bytes, &d, 8); }
    // Sets the first 4 bytes and zeroes the last 4.
    void SetLow32(uint32_t u) {
        SetInt(0);
        std::memcpy(bytes, &u, 4);
    }
    bool operator==(const KeldaValue& o) const { return std::memcmp(bytes, o.bytes, 8) == 0; }
};
static_assert(sizeof(KeldaValue) == 8);

// The 4-byte form: the 32-bit integer or the float's bit image.
using KeldaShort = uint32_t;

class KeldaTypeClass {
public:
    virtual ~KeldaTypeClass() = default;
    KeldaTypeClass(const KeldaTypeClass&) = delete;
    KeldaTypeClass& operator=(const KeldaTypeClass&) = delete;

    virtual bool IsFinite(const KeldaValue& v) const;
    virtual bool IsNaN(const KeldaValue& v) const;
    // Re-extends the value from its stored width.
    virtual void Normalize(KeldaValue* v) const;
    virtual void FromDouble(KeldaValue* out, double x) const;
    virtual void FromInt64(KeldaValue* out, int64_t i) const;
    virtual void FromShort(KeldaValue* out, KeldaShort s) const;
    virtual void FromWide(KeldaValue* out, const KeldaValue& wide) const;
    virtual void AddDouble(KeldaValue* v, double x) const;
    virtual void AddInt(KeldaValue* v, int32_t i) const;
    virtual double ToDouble(const KeldaValue& v) const;
    virtual double ToNumber(const KeldaValue& v) const;
    virtual void ToShort(const KeldaValue& v, KeldaShort* out) const;
    virtual void ToWide(const KeldaValue& v, KeldaValue* out) const;

    int Code() const { return code_; }
    // The code whose value the 4-byte form carries.
    int ShortCode() const { return short_code_; }
    // The code reported to readers that know only the older codes.
    int LegacyCode() const { return legacy_code_; }
    // The code whose value the 8-byte form carries.
    int WideCode() const { return wide_code_; }
    uint32_t Size() const { return size_; }
    uint32_t ShortSize() const { return short_size_; }
    bool IsFloating() const { return floating_ != 0; }
    bool IsNone() const { return none_ != 0; }

    // The type of a code; codes 7..12, 14 and anything outside 0..15 give the
    // code-0 type. Never null.
    static const KeldaTypeClass* TypeOf(int code);

    // 4-byte form to 8-byte form by wide-form code: 13 widens the float, 15
    // truncates the float to a 64-bit integer, any other copies the 4 bytes.
    static void FloatToDouble(KeldaShort in, int wide_code, KeldaValue* out);
    // 8-byte form to 4-byte form by wide-form code: 13 narrows the double, 15
    // converts the integer to float, any other copies the first 4 bytes.
    static void DoubleToFloat(const KeldaValue& in, int wide_code, KeldaShort* out);
    // Code 6 compares as floats, code 13 as doubles (neither less nor greater),
    // everything else by the 8 bytes.
    static bool Equal(const KeldaValue& a, const KeldaValue& b, int code);

protected:
    explicit KeldaTypeClass(int code);

private:
    int8_t code_;
    uint8_t short_code_;
    uint8_t legacy_code_;
    uint8_t wide_code_;
    uint32_t size_;
    uint32_t short_size_;
    uint8_t floating_;
    uint8_t none_;
};

// Base of the integer codes; the in-memory value is a 64-bit integer.
class KeldaTypeClassInt : public KeldaTypeClass {
public:
    bool IsFinite(const KeldaValue& v) const override;
    bool IsNaN(const KeldaValue& v) const override;
    void Normalize(KeldaValue* v) const override;
    void FromDouble(KeldaValue* out, double x) const override;
    void FromInt64(KeldaValue* out, int64_t i) const override;
    void FromShort(KeldaValue* out, KeldaShort s) const override;
    void FromWide(KeldaValue* out, const KeldaValue& wide) const override;
    void AddDouble(KeldaValue* v, double x) const override;
    void AddInt(KeldaValue* v, int32_t i) const override;
    double ToDouble(const KeldaValue& v) const override;
    double ToNumber(const KeldaValue& v) const override;
    void ToShort(const KeldaValue& v, KeldaShort* out) const override;
    void ToWide(const KeldaValue& v, KeldaValue* out) const override;

    // The integer extended from the stored width (wraps).
    virtual int64_t Narrow(int64_t i) const = 0;

protected:
    using KeldaTypeClass::KeldaTypeClass;
    // Rounding of FromDouble: half away from zero for the signed codes,
    // trunc(x + 0.5) for the unsigned ones.
    virtual int64_t RoundForStore(double x) const;
};

class KeldaTypeClassB : public KeldaTypeClassInt {
public:
    KeldaTypeClassB() : KeldaTypeClassInt(KT_BYTE) {}
    int64_t Narrow(int64_t i) const override;

protected:
    int64_t RoundForStore(double x) const override;
};

class KeldaTypeClassI : public KeldaTypeClassInt {
public:
    KeldaTypeClassI() : KeldaTypeClassInt(KT_INT16) {}
    int64_t Narrow(int64_t i) const override;
};

class KeldaTypeClassW : public KeldaTypeClassInt {
public:
    KeldaTypeClassW() : KeldaTypeClassInt(KT_WORD) {}
    int64_t Narrow(int64_t i) const override;

protected:
    int64_t RoundForStore(double x) const override;
};

class KeldaTypeClassL : public KeldaTypeClassInt {
public:
    KeldaTypeClassL() : KeldaTypeClassInt(KT_INT32) {}
    int64_t Narrow(int64_t i) const override;
};

class KeldaTypeClassDW : public KeldaTypeClassInt {
public:
    KeldaTypeClassDW() : KeldaTypeClassInt(KT_DWORD) {}
    int64_t Narrow(int64_t i) const override;

protected:
    int64_t RoundForStore(double x) const override;
};

class KeldaTypeClassI64 : public KeldaTypeClassInt {
public:
    KeldaTypeClassI64() : KeldaTypeClassInt(KT_INT64) {}
    int64_t Narrow(int64_t i) const override { return i; }
    void FromShort(KeldaValue* out, KeldaShort s) const override;
    void FromWide(KeldaValue* out, const KeldaValue& wide) const override;
    void ToShort(const KeldaValue& v, KeldaShort* out) const override;
};

// Base of codes 6 and 13; the in-memory value is a double.
class KeldaTypeClassFloat : public KeldaTypeClass {
public:
    bool IsFinite(const KeldaValue& v) const override;
    bool IsNaN(const KeldaValue& v) const override;
    void Normalize(KeldaValue* v) const override;
    void FromDouble(KeldaValue* out, double x) const override;
    void FromInt64(KeldaValue* out, int64_t i) const override;
    void FromShort(KeldaValue* out, KeldaShort s) const override;
    void AddDouble(KeldaValue* v, double x) const override;
    void AddInt(KeldaValue* v, int32_t i) const override;
    double ToDouble(const KeldaValue& v) const override;
    double ToNumber(const KeldaValue& v) const override;
    void ToShort(const KeldaValue& v, KeldaShort* out) const override;

protected:
    using KeldaTypeClass::KeldaTypeClass;
};

class KeldaTypeClassFP : public KeldaTypeClassFloat {
public:
    KeldaTypeClassFP() : KeldaTypeClassFloat(KT_FLOAT) {}
    void FromWide(KeldaValue* out, const KeldaValue& wide) const override;
    // The float in the first 4 bytes, zeros in the last 4.
    void ToWide(const KeldaValue& v, KeldaValue* out) const override;
};

class KeldaTypeClassDBL : public KeldaTypeClassFloat {
public:
    KeldaTypeClassDBL() : KeldaTypeClassFloat(KT_DOUBLE) {}
    void FromWide(KeldaValue* out, const KeldaValue& wide) const override;
    void ToWide(const KeldaValue& v, KeldaValue* out) const override;
};

// An in-memory value with its type.
struct TypedValue {
    KeldaValue value{};
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(0);

    TypedValue() = default;
    // A value already in the type's in-memory form.
    TypedValue(const KeldaValue& v, const KeldaTypeClass* t) : value(v), type(t) {}
    // Takes a value of source_code as a value of target_code (a zero code takes
    // the other): integer to floating converts, floating to integer truncates
    // toward zero, like to like copies the bytes.
    TypedValue(const KeldaValue& bytes, int source_code, int target_code);
    // The value as a value of code (0 means the own code), by the same rules.
    KeldaValue ReadAs(int code) const;
};

}  // namespace kelda
