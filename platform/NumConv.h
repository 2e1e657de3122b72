// The one place where floating values become integers (and doubles become
// floats). A plain C++ cast of a NaN or an out-of-range double to an integer is
// undefined behaviour; the archive ran on x86, where such a conversion gave the
// "integer indefinite" value, so these helpers give exactly that, defined.
//
// Every function here is pure and reentrant; none can fail.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>

namespace platform {

// Truncation toward zero. NaN and values outside the int64 range give
// INT64_MIN (the x86 integer-indefinite value).
int64_t DoubleToInt64(double x);

// Truncation toward zero. NaN and values outside the int32 range give
// INT32_MIN.
int32_t DoubleToInt32(double x);

// Truncation toward zero to 64 bits (as DoubleToInt64), then the low bits:
// the result wraps modulo 2 to the width, as the archive's narrowing does.
uint32_t DoubleToUint32(double x);
int16_t DoubleToInt16(double x);
uint16_t DoubleToUint16(double x);
uint8_t DoubleToUint8(double x);

// Clamping conversions for limits and counts: NaN gives 0, values beyond the
// range give the nearest end of the range.
int64_t DoubleToInt64Sat(double x);
int32_t DoubleToInt32Sat(double x);
uint32_t DoubleToUint32Sat(double x);

// Round half away from zero to 64 bits: x >= 0 gives trunc(x + 0.5), x < 0
// gives -trunc(-x + 0.5). NaN and out-of-range give INT64_MIN.
int64_t RoundHalfAwayToInt64(double x);

// IEEE round-to-nearest narrowing: finite values beyond the float range give an
// infinity of their sign, NaN stays NaN. Never traps.
float DoubleToFloat(double x);
inline double FloatToDouble(float f) {
    return static_cast<double>(f);
}

// Bit images of floats and doubles, for the 4- and 8-byte value forms.
inline uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float BitsToFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline uint64_t DoubleBits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
inline double BitsToDouble(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Scope object: masks every floating-point exception for its lifetime and puts
// the previous floating-point environment back when it ends, also when an
// exception passes through.
class DisableFloatExceptions {
public:
    DisableFloatExceptions() { std::feholdexcept(&saved_); }
    ~DisableFloatExceptions() { std::fesetenv(&saved_); }
    DisableFloatExceptions(const DisableFloatExceptions&) = delete;
    DisableFloatExceptions& operator=(const DisableFloatExceptions&) = delete;

private:
    std::fenv_t saved_;
};

}  // namespace platform
