#include "common/Shortfloat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kelda::ShortFloat;

int16_t Code(int e, int m) {
    return static_cast<int16_t>(((e + 64) << 8) | m);
}

TEST(ShortFloat, Vectors) {
    EXPECT_EQ(ShortFloat::Encode(1.0), 0x3E1C);
    EXPECT_EQ(ShortFloat::Decode(0x3E1C), 1.0);
    EXPECT_EQ(ShortFloat::Encode(0.0), 0);
    EXPECT_EQ(ShortFloat::Decode(0), 0.0);
    // 729.9 rounds up into the next decade: 73 x 10^1.
    EXPECT_EQ(ShortFloat::Encode(729.9), Code(1, 1));
    EXPECT_EQ(ShortFloat::Decode(Code(1, 1)), 730.0);
}

TEST(ShortFloat, MantissaPieces) {
    const struct {
        int m, v;
    } cases[] = {{0, 72}, {1, 73}, {73, 145}, {74, 146}, {182, 362}, {183, 365}, {255, 725}};
    for (const auto& c : cases)
        EXPECT_EQ(ShortFloat::MantissaValue(c.m), c.v) << c.m;
}

TEST(ShortFloat, JointsAndHalves) {
    // x with e = 0, so r = x and the expected code is (64 << 8) | m.
    const struct {
        double x;
        int e, m;
    } cases[] = {
        {73.0, 0, 1},    {100.4, 0, 28},  {100.5, 0, 29},  {145.0, 0, 73},  {145.4, 0, 73},
        {145.5, 0, 74},  {146.9, 0, 74},  {147.0, 0, 75},  {362.0, 0, 182}, {362.9, 0, 182},
        {363.4, 0, 182}, {363.5, 0, 183}, {367.4, 0, 183}, {367.5, 0, 184}, {725.0, 0, 255},
        {727.4, 0, 255}, {727.5, 1, 1},   {0.5, -3, 210},  // r = 500 = 5m - 550
        {1.5e10, 8, 76},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortFloat::Encode(c.x), Code(c.e, c.m)) << c.x;
    }
}

TEST(ShortFloat, NegativeIsTheNegatedCode) {
    for (double x : {1.0, 729.9, 0.5, 123456.0, 3.3e-40, 7e60}) {
        EXPECT_EQ(ShortFloat::Encode(-x), -ShortFloat::Encode(x)) << x;
        EXPECT_EQ(ShortFloat::Decode(ShortFloat::Encode(-x)),
                  -ShortFloat::Decode(ShortFloat::Encode(x)));
    }
}

TEST(ShortFloat, ExtremeInputsGiveDefinedCodes) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ShortFloat::Encode(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(ShortFloat::Encode(-std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(ShortFloat::Encode(inf), 0x7FFF);
    EXPECT_EQ(ShortFloat::Encode(-inf), -0x7FFF);
    EXPECT_EQ(ShortFloat::Encode(std::numeric_limits<double>::max()), 0x7FFF);
    EXPECT_EQ(ShortFloat::Encode(726e63), 0x7FFF);
    EXPECT_EQ(ShortFloat::Encode(729e63), 0x7FFF);  // would round into exponent 64
    EXPECT_EQ(ShortFloat::Encode(1e70), 0x7FFF);
    EXPECT_DOUBLE_EQ(ShortFloat::Decode(0x7FFF), 725e63);
    // Below the smallest code 73e-64: the nearer of 0 and that code.
    EXPECT_EQ(ShortFloat::Encode(73e-64), 0x0001);
    EXPECT_EQ(ShortFloat::Encode(50e-64), 0x0001);
    EXPECT_EQ(ShortFloat::Encode(30e-64), 0);
    EXPECT_EQ(ShortFloat::Encode(std::numeric_limits<double>::denorm_min()), 0);
    EXPECT_EQ(ShortFloat::Encode(-1e-300), 0);
    // The code -32768 has no positive twin; it decodes like exponent field 0.
    EXPECT_DOUBLE_EQ(ShortFloat::Decode(INT16_MIN), -72e-64);
}

// Every code decodes to a value that encodes back to the same code, except the
// mantissa code 0 (72 x 10^e), which the encoder writes as 720 x 10^(e-1).
TEST(ShortFloat, ExhaustiveRoundTrip) {
    for (int c = 1; c <= 0x7FFF; ++c) {
        const int16_t code = static_cast<int16_t>(c);
        const double v = ShortFloat::Decode(code);
        ASSERT_GT(v, 0.0) << c;
        const int m = c & 0xFF, e = (c >> 8) - 64;
        int16_t expected = code;
        if (m == 0) expected = e == -64 ? Code(-64, 1) : Code(e - 1, 254);
        ASSERT_EQ(ShortFloat::Encode(v), expected) << std::hex << c;
        ASSERT_EQ(ShortFloat::Encode(-v), -expected) << std::hex << c;
        ASSERT_EQ(ShortFloat::Decode(static_cast<int16_t>(-c)), -v);
    }
}

// Codes with m >= 1 in code order decode strictly increasing: the grid has no
// overlaps and no holes between decades.
TEST(ShortFloat, CanonicalCodesAreOrdered) {
    double previous = 0.0;
    for (int c = 1; c <= 0x7FFF; ++c) {
        if ((c & 0xFF) == 0) continue;
        const double v = ShortFloat::Decode(static_cast<int16_t>(c));
        ASSERT_GT(v, previous) << std::hex << c;
        previous = v;
    }
}

// Each value encodes to the nearest grid value; values on both sides of the
// midpoint between two neighbours go to their own side.
TEST(ShortFloat, EncodesToTheNearestGridValue) {
    for (int c = 0x3E01; c < 0x40FF; ++c) {
        if ((c & 0xFF) == 0 || ((c + 1) & 0xFF) == 0) continue;
        const double lo = ShortFloat::Decode(static_cast<int16_t>(c));
        const double hi = ShortFloat::Decode(static_cast<int16_t>(c + 1));
        const double mid = (lo + hi) / 2;
        EXPECT_EQ(ShortFloat::Encode(lo + (mid - lo) * 0.9), c) << std::hex << c;
        EXPECT_EQ(ShortFloat::Encode(mid + (hi - mid) * 0.1), c + 1) << std::hex << c;
    }
}

}  // namespace
