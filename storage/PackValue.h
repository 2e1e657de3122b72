// Value conversions of the record codecs, on the 8-byte in-memory value held
// as its raw bits (a 64-bit integer for the integer codes, a double for codes 6
// and 13). The codecs run these once or more per stored sample, so they are
// inline switches on the type code rather than calls through the type objects;
// their results are those of the value type classes (4-byte form, 8-byte form,
// rounding from double, narrowing to the stored width).
//
// Pure functions, callable from any thread. None fails: NaN and out-of-range
// doubles give the x86 "integer indefinite" value (INT64_MIN), never undefined
// behaviour.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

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

// Codes 7..12, 14 and everything outside 0..15 are no value type.
inline int Canonical(int code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 13:
        case 15:
            return code;
        default:
            return 0;
    }
}

inline bool IsFloatCode(int code) {
    return code == 6 || code == 13;
}

// The code whose value the 4-byte form carries (the storage class of the
// version 0 and 1 codecs).
inline int StorageCode(int code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            return code;
        case 13:
        case 15:
            return 6;
        default:
            return 0;
    }
}

// Truncation toward zero; NaN and out-of-range give INT64_MIN.
inline int64_t TruncToInt64(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!(x >= -kTwo63 && x < kTwo63)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Round half away from zero; NaN and out-of-range give INT64_MIN.
inline int64_t RoundHalfAway(double x) {
    if (std::isnan(x)) return std::numeric_limits<int64_t>::min();
    if (x >= 0) return TruncToInt64(x + 0.5);
    const int64_t m = TruncToInt64(-x + 0.5);
    return m == std::numeric_limits<int64_t>::min() ? m : -m;
}

// Round-to-nearest narrowing that never traps; beyond the float range gives
// an infinity of the sign.
inline float ToFloat(double x) {
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x >= kOverflow) return std::numeric_limits<float>::infinity();
    if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

// The integer extended again from the code's stored width (wraps).
inline int64_t Narrow(int code, int64_t v) {
    switch (code) {
        case 1:
            return static_cast<uint8_t>(v);
        case 2:
            return static_cast<int16_t>(static_cast<uint16_t>(v));
        case 3:
            return static_cast<uint16_t>(v);
        case 4:
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        case 5:
            return static_cast<uint32_t>(v);
        default:
            return v;
    }
}

// Smallest and largest value of an integer code.
inline int64_t MinOf(int code) {
    switch (code) {
        case 2:
            return INT16_MIN;
        case 4:
            return INT32_MIN;
        case 15:
            return INT64_MIN;
        default:
            return 0;
    }
}
inline int64_t MaxOf(int code) {
    switch (code) {
        case 1:
            return UINT8_MAX;
        case 2:
            return INT16_MAX;
        case 3:
            return UINT16_MAX;
        case 4:
            return INT32_MAX;
        case 5:
            return UINT32_MAX;
        default:
            return INT64_MAX;
    }
}

// The in-memory value to its 4-byte form.
inline uint32_t ToShort(int code, uint64_t v) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            return static_cast<uint32_t>(v);
        case 6:
        case 13:
            return OfFloat(ToFloat(AsDouble(v)));
        case 15:
            return OfFloat(static_cast<float>(AsInt(v)));
        default:
            return 0;
    }
}

// The 4-byte form to the in-memory value.
inline uint64_t FromShort(int code, uint32_t s) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            return OfInt(Narrow(code, static_cast<int32_t>(s)));
        case 6:
        case 13:
            return OfDouble(static_cast<double>(AsFloat(s)));
        case 15:
            return OfInt(RoundHalfAway(static_cast<double>(AsFloat(s))));
        default:
            return OfInt(static_cast<int32_t>(s));
    }
}

// The 8-byte form (code 6: a float in the first 4 bytes) to the in-memory
// value.
inline uint64_t FromWide(int code, uint64_t w) {
    switch (code) {
        case 6:
            return OfDouble(static_cast<double>(AsFloat(static_cast<uint32_t>(w))));
        case 13:
        case 15:
        case 0:
            return w;
        default:
            return OfInt(Narrow(code, AsInt(w)));
    }
}

// The in-memory value to the 8-byte form; code 6 keeps zeros in the last 4
// bytes.
inline uint64_t ToWide(int code, uint64_t v) {
    switch (code) {
        case 6:
            return OfFloat(ToFloat(AsDouble(v)));
        case 0:
            return 0;
        default:
            return v;
    }
}

// A double stored as a value of the code: signed codes round half away from
// zero, unsigned codes take trunc(x + 0.5) modulo their width.
inline uint64_t FromDouble(int code, double x) {
    switch (code) {
        case 1:
        case 3:
        case 5:
            return OfInt(Narrow(code, TruncToInt64(x + 0.5)));
        case 2:
        case 4:
        case 15:
            return OfInt(Narrow(code, RoundHalfAway(x)));
        case 6:
        case 13:
            return OfDouble(x);
        default:
            return OfDouble(x);
    }
}

// The in-memory value as a double.
inline double ToDouble(int code, uint64_t v) {
    if (IsFloatCode(code)) return AsDouble(v);
    if (code == 0) return 0.0;
    return static_cast<double>(AsInt(v));
}

// A value of one code taken as a value of another: integer to floating
// converts, floating to integer truncates toward zero, like to like copies. A
// zero code takes the other.
inline uint64_t Convert(uint64_t v, int from, int to) {
    if (from == 0) from = to;
    if (to == 0) to = from;
    const bool ff = IsFloatCode(from), tf = IsFloatCode(to);
    if (ff == tf) return v;
    if (tf) return OfDouble(static_cast<double>(AsInt(v)));
    return OfInt(TruncToInt64(AsDouble(v)));
}

}  // namespace kelda::packval
