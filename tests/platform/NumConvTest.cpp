/*
 * Checks the platform conversions from double. Truncating conversions give the integer minimum
 * when the value is out of range; the narrower unsigned and 16-bit results take the low bits of
 * the 64-bit truncation. Saturating conversions clamp and turn NaN into zero. Rounding goes half
 * away from zero. DoubleToFloat overflows to infinity, DisableFloatExceptions puts the rounding
 * mode back on exit, and bit images round-trip.
 */
#include "platform/NumConv.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();

TEST(NumConv, TruncatingConversionsGiveIndefiniteOutOfRange) {
    struct Case {
        double x;
        int64_t i64;
        int32_t i32;
        uint32_t u32;
        int16_t i16;
        uint16_t u16;
        uint8_t u8;
    };
    // The 16- and 8-bit columns and the u32 column follow the low bits of i64. For 4294967297 =
    // 2^32+1, u32, i16, u16 and u8 are all 1, while i32 is out of range and gives its own minimum.
    // For 2^63 the 64-bit minimum 0x8000000000000000 has zero low bits, so every narrower column
    // is 0.
    const Case cases[] = {
        {0.0, 0, 0, 0, 0, 0, 0},
        {2.9, 2, 2, 2, 2, 2, 2},
        {-2.9, -2, -2, 0xFFFFFFFEu, -2, 0xFFFE, 0xFE},
        {300.0, 300, 300, 300, 300, 300, 44},
        {40000.0, 40000, 40000, 40000, 40000 - 65536, 40000, 0x40},
        {4294967297.0, 4294967297LL, kI32Min, 1, 1, 1, 1},
        {2147483647.9, 2147483647, 2147483647, 2147483647u, -1, 0xFFFF, 0xFF},
        {-2147483648.9, -2147483648LL, kI32Min, 0x80000000u, 0, 0, 0},
        {-2147483649.0, -2147483649LL, kI32Min, 0x7FFFFFFFu, -1, 0xFFFF, 0xFF},
        {9223372036854774784.0, 9223372036854774784LL, kI32Min, 0xFFFFFC00u, -1024, 0xFC00, 0},
        {9223372036854775808.0, kI64Min, kI32Min, 0, 0, 0, 0},   // 2^63: just out
        {-9223372036854775808.0, kI64Min, kI32Min, 0, 0, 0, 0},  // -2^63: just in
        {1e300, kI64Min, kI32Min, 0, 0, 0, 0},
        {-1e300, kI64Min, kI32Min, 0, 0, 0, 0},
        {kInf, kI64Min, kI32Min, 0, 0, 0, 0},
        {-kInf, kI64Min, kI32Min, 0, 0, 0, 0},
        {kNaN, kI64Min, kI32Min, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(platform::DoubleToInt64(c.x), c.i64);
        EXPECT_EQ(platform::DoubleToInt32(c.x), c.i32);
        EXPECT_EQ(platform::DoubleToUint32(c.x), c.u32);
        EXPECT_EQ(platform::DoubleToInt16(c.x), c.i16);
        EXPECT_EQ(platform::DoubleToUint16(c.x), c.u16);
        EXPECT_EQ(platform::DoubleToUint8(c.x), c.u8);
    }
}

TEST(NumConv, SaturatingConversionsClampAndMapNaNToZero) {
    struct Case {
        double x;
        int64_t i64;
        int32_t i32;
        uint32_t u32;
    };
    // Truncation goes toward zero, so -0.5 gives 0. A value of 3e9 fits u32 but clamps i32 to its
    // maximum, and 5e9 clamps u32 to 0xFFFFFFFF.
    const Case cases[] = {
        {1.9, 1, 1, 1},
        {-1.9, -1, -1, 0},
        {-0.5, 0, 0, 0},
        {3e9, 3000000000LL, std::numeric_limits<int32_t>::max(), 3000000000u},
        {5e9, 5000000000LL, std::numeric_limits<int32_t>::max(), 0xFFFFFFFFu},
        {-3e9, -3000000000LL, kI32Min, 0},
        {1e300, std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max(),
         0xFFFFFFFFu},
        {-kInf, kI64Min, kI32Min, 0},
        {kNaN, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(platform::DoubleToInt64Sat(c.x), c.i64);
        EXPECT_EQ(platform::DoubleToInt32Sat(c.x), c.i32);
        EXPECT_EQ(platform::DoubleToUint32Sat(c.x), c.u32);
    }
}

TEST(NumConv, RoundHalfAwayFromZero) {
    // The value 1e19 is beyond int64, so, like NaN and infinity, it gives the minimum.
    const std::pair<double, int64_t> cases[] = {
        {2.5, 3},        {-2.5, -3},       {2.4999, 2},     {-2.4999, -2},
        {0.5, 1},        {-0.5, -1},       {0.0, 0},        {1e18, 1000000000000000000LL},
        {1e19, kI64Min}, {-1e19, kI64Min}, {kNaN, kI64Min}, {kInf, kI64Min},
    };
    for (const auto& [x, want] : cases)
        EXPECT_EQ(platform::RoundHalfAwayToInt64(x), want) << x;
}

TEST(NumConv, DoubleToFloatOverflowsToInfinityWithoutTrapping) {
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(platform::DoubleToFloat(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(platform::DoubleToFloat(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(platform::DoubleToFloat(1.5), 1.5f);
    EXPECT_EQ(platform::DoubleToFloat(0.1), 0.1f);
    // The largest float survives; half-way to 2^128 rounds up to infinity.
    const double max = std::numeric_limits<float>::max();
    EXPECT_EQ(platform::DoubleToFloat(max), std::numeric_limits<float>::max());
    EXPECT_EQ(platform::DoubleToFloat(std::ldexp(1.0, 128) - std::ldexp(1.0, 103)),
              std::numeric_limits<float>::infinity());
    EXPECT_EQ(
        platform::DoubleToFloat(std::ldexp(1.0, 128) - std::ldexp(1.0, 103) - std::ldexp(1.0, 75)),
        std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isnan(platform::DoubleToFloat(kNaN)));
    EXPECT_EQ(platform::FloatToDouble(0.25f), 0.25);
}

TEST(NumConv, DisableFloatExceptionsRestoresTheEnvironment) {
    // Toward-zero rounding is set outside the scope so that its return after the scope shows the
    // restore. The volatile operands make the overflow happen at run time, and FE_TONEAREST is set
    // again at the end for later tests.
    std::fesetround(FE_TOWARDZERO);
    {
        platform::DisableFloatExceptions masked;
        std::fesetround(FE_UPWARD);
        volatile double big = 1e300;
        volatile float f = platform::DoubleToFloat(big * big);
        EXPECT_TRUE(std::isinf(f));
    }
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    std::fesetround(FE_TONEAREST);
}

TEST(NumConv, BitImagesRoundTrip) {
    // Example: -2.5f has sign 1, exponent 128 (0x80) and mantissa 0.25, giving 0xC0200000.
    EXPECT_EQ(platform::FloatBits(1.0f), 0x3F800000u);
    EXPECT_EQ(platform::BitsToFloat(0xC0200000u), -2.5f);
    EXPECT_EQ(platform::DoubleBits(1.0), 0x3FF0000000000000ull);
    EXPECT_EQ(platform::BitsToDouble(0xC004000000000000ull), -2.5);
}

}  // namespace
