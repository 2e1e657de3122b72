#include "platform/NumConv.h"

#include <cmath>
#include <limits>

namespace platform {

namespace {
// 2^63 and 2^31 are exact doubles; a truncated value fits when it is strictly
// inside (-2^63 - 1, 2^63), i.e. x > -2^63 - 1 (which rounds to -2^63, so
// x >= -2^63) and x < 2^63.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo31 = 2147483648.0;

// Half-way between FLT_MAX and 2^128: at or beyond it round-to-nearest gives
// infinity.
constexpr double kFloatOverflow = 340282356779733661637539395458142568448.0;
}  // namespace

int64_t DoubleToInt64(double x) {
    if (!(x >= -kTwo63 && x < kTwo63)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

int32_t DoubleToInt32(double x) {
    // Anything in (-2^31 - 1, 2^31) truncates into range.
    if (!(x > -kTwo31 - 1.0 && x < kTwo31)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

uint32_t DoubleToUint32(double x) {
    return static_cast<uint32_t>(static_cast<uint64_t>(DoubleToInt64(x)));
}

int16_t DoubleToInt16(double x) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(DoubleToInt64(x))));
}

uint16_t DoubleToUint16(double x) {
    return static_cast<uint16_t>(static_cast<uint64_t>(DoubleToInt64(x)));
}

uint8_t DoubleToUint8(double x) {
    return static_cast<uint8_t>(static_cast<uint64_t>(DoubleToInt64(x)));
}

int64_t DoubleToInt64Sat(double x) {
    if (std::isnan(x)) return 0;
    if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

int32_t DoubleToInt32Sat(double x) {
    if (std::isnan(x)) return 0;
    if (x >= kTwo31) return std::numeric_limits<int32_t>::max();
    if (x <= -kTwo31 - 1.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

uint32_t DoubleToUint32Sat(double x) {
    if (std::isnan(x) || x <= -1.0) return 0;
    if (x >= 2.0 * kTwo31) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(x);
}

int64_t RoundHalfAwayToInt64(double x) {
    if (std::isnan(x)) return std::numeric_limits<int64_t>::min();
    if (x >= 0) return DoubleToInt64(x + 0.5);
    const int64_t magnitude = DoubleToInt64(-x + 0.5);
    // -INT64_MIN does not exist; the indefinite value stands for itself.
    return magnitude == std::numeric_limits<int64_t>::min() ? magnitude : -magnitude;
}

float DoubleToFloat(double x) {
    if (std::isnan(x)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), x);
    if (x >= kFloatOverflow) return std::numeric_limits<float>::infinity();
    if (x <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

}  // namespace platform
