// The value operations of the record codecs, on the 8-byte in-memory value
// held as its raw bits (a 64-bit integer for the integer codes, a double for
// codes 6 and 13). They are the value type classes' conversions (storage/
// Kelnum.h) and the one conversion helper (platform/NumConv.h) in the form the
// codecs use: on raw bits and by type code.
//
// Narrowing a double to a float and truncating it to an integer are done here
// with the helper's non-trapping conversions instead of through the type
// objects, which switch the floating-point environment on every call: the
// codecs run them several times per sample, and the switch alone costs more
// than the coding. The results are the same.
//
// Pure functions, callable from any thread. None fails: NaN and out-of-range
// doubles give defined results, never undefined behaviour.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/NumConv.h"
#include "storage/Kelnum.h"

namespace kelda::packval {

inline int64_t AsInt(uint64_t bits) {
    return static_cast<int64_t>(bits);
}
inline uint64_t OfInt(int64_t i) {
    return static_cast<uint64_t>(i);
}
inline double AsDouble(uint64_t bits) {
    return std::bit_cast<double>(bits);
}
inline uint64_t OfDouble(double d) {
    return std::bit_cast<uint64_t>(d);
}
inline float AsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
inline uint32_t OfFloat(float f) {
    return std::bit_cast<uint32_t>(f);
}
inline KeldaValue Val(uint64_t bits) {
    return std::bit_cast<KeldaValue>(bits);
}
inline uint64_t Bits(const KeldaValue& v) {
    return std::bit_cast<uint64_t>(v);
}
inline const KeldaTypeClass* Type(int code) {
    return KeldaTypeClass::TypeOf(code);
}

// The code itself for value types, 0 for codes that are none.
[[gnu::always_inline]] inline int Canonical(int code) {
    switch (code) {
        case KT_BYTE:
        case KT_INT16:
        case KT_WORD:
        case KT_INT32:
        case KT_DWORD:
        case KT_FLOAT:
        case KT_DOUBLE:
        case KT_INT64:
            return code;
        default:
            return 0;
    }
}
constexpr bool IsFloatCode(int code) {
    return code == KT_FLOAT || code == KT_DOUBLE;
}
// The code whose value the 4-byte form carries: the storage class of the
// version 0 and 1 codecs (the type objects' ShortCode, without the lookup).
constexpr int StorageCode(int code) {
    if (code >= KT_BYTE && code <= KT_FLOAT) return code;
    return code == KT_DOUBLE || code == KT_INT64 ? KT_FLOAT : 0;
}

// Truncation toward zero; NaN and out-of-range give INT64_MIN.
inline int64_t TruncToInt64(double x) {
    return platform::DoubleToInt64(x);
}
// Round half away from zero; NaN and out-of-range give INT64_MIN.
inline int64_t RoundHalfAway(double x) {
    return platform::RoundHalfAwayToInt64(x);
}
// Narrowing that never traps; beyond the float range gives an infinity.
[[gnu::always_inline]] inline float ToFloat(double x) {
    // The common case inline: a value within the float range converts.
    if (std::fabs(x) <= std::numeric_limits<float>::max()) return static_cast<float>(x);
    return platform::DoubleToFloat(x);
}

// The integer extended again from the code's stored width (wraps), as the
// type's Normalize does; inline, since every decoded integer passes here.
[[gnu::always_inline]] inline int64_t Narrow(int code, int64_t v) {
    switch (code) {
        case KT_BYTE:
            return static_cast<uint8_t>(v);
        case KT_INT16:
            return static_cast<int16_t>(static_cast<uint16_t>(v));
        case KT_WORD:
            return static_cast<uint16_t>(v);
        case KT_INT32:
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        case KT_DWORD:
            return static_cast<uint32_t>(v);
        default:
            return v;
    }
}

// Smallest and largest value of an integer code.
inline int64_t MinOf(int code) {
    switch (code) {
        case KT_INT16:
            return INT16_MIN;
        case KT_INT32:
            return INT32_MIN;
        case KT_INT64:
            return INT64_MIN;
        default:
            return 0;
    }
}
inline int64_t MaxOf(int code) {
    switch (code) {
        case KT_BYTE:
            return UINT8_MAX;
        case KT_INT16:
            return INT16_MAX;
        case KT_WORD:
            return UINT16_MAX;
        case KT_INT32:
            return INT32_MAX;
        case KT_DWORD:
            return UINT32_MAX;
        default:
            return INT64_MAX;
    }
}

// The in-memory value to its 4-byte form and back, as the type objects
// convert them; the value codes inline, since the version 0 and 1 codecs
// convert several times per record.
inline uint32_t ToShort(int code, uint64_t v) {
    if (IsFloatCode(code)) return OfFloat(ToFloat(AsDouble(v)));
    if (code >= KT_BYTE && code <= KT_DWORD)
        return static_cast<uint32_t>(static_cast<uint64_t>(Narrow(code, AsInt(v))));
    if (code == KT_INT64) return OfFloat(static_cast<float>(AsInt(v)));
    KeldaShort s;
    Type(code)->ToShort(Val(v), &s);
    return s;
}
inline uint64_t FromShort(int code, uint32_t s) {
    if (IsFloatCode(code)) return OfDouble(static_cast<double>(AsFloat(s)));
    if (code >= KT_BYTE && code <= KT_DWORD) return OfInt(Narrow(code, static_cast<int32_t>(s)));
    if (code == KT_INT64) return OfInt(RoundHalfAway(static_cast<double>(AsFloat(s))));
    KeldaValue v;
    Type(code)->FromShort(&v, s);
    return Bits(v);
}

// The 8-byte form (code 6: a float in the first 4 bytes) to the in-memory
// value and back.
inline uint64_t FromWide(int code, uint64_t w) {
    KeldaValue v;
    Type(code)->FromWide(&v, Val(w));
    return Bits(v);
}
[[gnu::always_inline]] inline uint64_t ToWide(int code, uint64_t v) {
    if (code == KT_FLOAT) return OfFloat(ToFloat(AsDouble(v)));
    if (code == KT_DOUBLE) return v;
    if ((code >= KT_BYTE && code <= KT_DWORD) || code == KT_INT64)
        return OfInt(Narrow(code, AsInt(v)));
    KeldaValue w;
    Type(code)->ToWide(Val(v), &w);
    return Bits(w);
}

// A double stored as a value of the code, rounded for the integer codes.
inline uint64_t FromDouble(int code, double x) {
    if (IsFloatCode(code)) return OfDouble(x);
    KeldaValue v;
    Type(code)->FromDouble(&v, x);
    return Bits(v);
}

// A value of one code taken as a value of another (a zero code takes the
// other): integer to floating converts, floating to integer truncates.
inline uint64_t Convert(uint64_t v, int from, int to) {
    const bool from_float = IsFloatCode(from), to_float = IsFloatCode(to);
    if (from == 0 || to == 0) return v;
    if (from_float == to_float) return v;
    if (to_float) return OfDouble(static_cast<double>(AsInt(v)));
    return OfInt(TruncToInt64(AsDouble(v)));
}

// A value of the float form of versions 0 and 1 (storage class 6) taken as a
// value of the record's code. The float form of a 64-bit integer near an end
// of its range rounds to just beyond it: such a value reads as the end
// itself, never as the opposite end.
inline uint64_t FromFloatForm(uint64_t v, int to) {
    if (IsFloatCode(to) || to == 0) return v;
    const double x = AsDouble(v);
    if (x >= 9223372036854775808.0) return OfInt(INT64_MAX);
    return OfInt(TruncToInt64(x));
}
// A 64-bit integer kept from its float form (see FromFloatForm).
inline uint64_t Int64FromFloatForm(double x) {
    if (x >= 9223372036854775808.0) return OfInt(INT64_MAX);
    return OfInt(RoundHalfAway(x));
}

// The value after a float step of the version 0 and 1 codecs, in float
// precision as reader and writer both compute it: prev + (k > 0 ? k x d : d),
// in two statements so that no compiler fuses them into one rounding. A
// non-finite step, or a non-finite value to step from, gives itself and marks
// the value bad.
inline float StepFloat(float prev, float k, float d, bool* bad) {
    if (!std::isfinite(d)) {
        *bad = true;
        return d;
    }
    if (!std::isfinite(prev)) {
        *bad = true;
        return prev;
    }
    const float step = k > 0 ? k * d : d;
    const float sum = prev + step;
    return sum;
}

}  // namespace kelda::packval
