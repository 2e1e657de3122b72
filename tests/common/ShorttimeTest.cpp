/*
 * Checks ShortTime's packing of a signed 64-bit value into a 16-bit code: fixed vectors, the
 * power-of-ten and threshold tables, how Split picks a scale, clamping of extreme inputs, a round
 * trip over every code, and truncation onto the grid of decodable values. A code holds a scale in
 * bits 11 and up and a count in the low 11 bits. Negative values use the negated code of their
 * magnitude.
 */
#include "common/Shorttime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace {

using kelda::ShortTime;

// Packs scale k above the 11 count bits, so Code(1, 1462) is 2048 + 1462 = 3510.
int16_t Code(int k, int c) {
    return static_cast<int16_t>((k << 11) | c);
}

// Each row gives an input, its code and the value that code decodes to. Inputs between grid points
// truncate: 2049 decodes as 2048, and 2924 as 2922.
TEST(ShortTime, Vectors) {
    const struct {
        int64_t value;
        int16_t code;
        int64_t decoded;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {585, 585, 585},
        {2047, 2047, 2047},
        {2048, 0x0C01, 2048},
        {2049, 0x0C01, 2048},
        {2922, Code(1, 1462), 2922},
        {2924, Code(1, 1462), 2922},
        {2925, Code(1, 1463), 2925},
        {2929, Code(1, 1463), 2925},
        {5849, Code(1, 2047), 5845},
        {5850, Code(2, 1), 5850},
        {11699, Code(2, 585), 11690},
        {-1000, -1000, -1000},
        {-2048, -0x0C01, -2048},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortTime::Encode(c.value), c.code) << c.value;
        EXPECT_EQ(ShortTime::Decode(c.code), c.decoded) << c.value;
    }
    // 0x0FFF is scale 1 with count 2047, the top of scale 1. It decodes to 5845, the same value
    // the 5849 row yields.
    EXPECT_EQ(ShortTime::Decode(0x0FFF), 5845);
}

// PowerOfTen answers 1 below zero and 0 past 14. The thresholds checked fit 585 times ten to the
// power k − 1: Threshold(15) is 585 × 10^14.
TEST(ShortTime, Tables) {
    EXPECT_EQ(ShortTime::PowerOfTen(-1), 1);
    EXPECT_EQ(ShortTime::PowerOfTen(0), 1);
    EXPECT_EQ(ShortTime::PowerOfTen(3), 1000);
    EXPECT_EQ(ShortTime::PowerOfTen(14), 100000000000000LL);
    EXPECT_EQ(ShortTime::PowerOfTen(15), 0);
    EXPECT_EQ(ShortTime::Threshold(0), 2048);
    EXPECT_EQ(ShortTime::Threshold(1), 585);
    EXPECT_EQ(ShortTime::Threshold(15), 58500000000000000LL);
}

// Exactly at Threshold(k), Split picks scale k with count 585, and one below it drops to k − 1.
// Thresholds under 2048 (only k = 1, which is 585) are skipped.
TEST(ShortTime, SplitPicksTheLargestThreshold) {
    for (int k = 1; k <= 15; ++k) {
        const int64_t t = ShortTime::Threshold(k);
        if (t < 2048) continue;
        uint32_t count;
        int scale;
        ShortTime::Split(&count, &scale, t);
        EXPECT_EQ(scale, k);
        EXPECT_EQ(count, 585u);
        ShortTime::Split(&count, &scale, t - 1);
        EXPECT_EQ(scale, k - 1);
    }
    uint32_t count;
    int scale;
    // With scale 15, the count is the value over 10^14, truncated: 9223372036854775807 / 10^14 is
    // 92233.7, so 92233.
    ShortTime::Split(&count, &scale, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(scale, 15);
    EXPECT_EQ(count, 92233u);
}

// Values past the largest code saturate at ±0x7FFF. This includes min + 1, whose magnitude still
// fits in int64.
TEST(ShortTime, ExtremeInputsClamp) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(ShortTime::Encode(max), 0x7FFF);
    EXPECT_EQ(ShortTime::Encode(min), -0x7FFF);
    EXPECT_EQ(ShortTime::Encode(min + 1), -0x7FFF);
    EXPECT_EQ(ShortTime::Decode(0x7FFF), ShortTime::kMaxValue);
    EXPECT_EQ(ShortTime::Decode(-0x7FFF), -ShortTime::kMaxValue);
    EXPECT_EQ(ShortTime::Encode(ShortTime::kMaxValue), 0x7FFF);
    // INT16_MIN negates to scale 0, count 0.
    EXPECT_EQ(ShortTime::Decode(INT16_MIN), 0);
}

// A code is canonical when the encoder writes it: scale 0, or a count value at
// or above 2048 (below it the exact form is used) and count code 1 or more
// (count code 0 repeats the value of count code 2046 one scale down).
bool Canonical(int code) {
    // The caller passes the magnitude, so the scale and the count code are both nonnegative.
    const int k = code >> 11, c = code & 0x7FF;
    if (k == 0) return true;
    if (c == 0) return false;
    // At scale 1, a count that decodes below 2048 is never written, because scale 0 holds those
    // values exactly.
    if (k == 1) return ShortTime::Decode(static_cast<int16_t>(code)) >= 2048;
    return true;
}

// INT16_MIN is left out; it has no positive twin. Every decoded value must survive a re-encode,
// and canonical codes must come back bit for bit.
TEST(ShortTime, ExhaustiveRoundTrip) {
    for (int c = -0x7FFF; c <= 0x7FFF; ++c) {
        const int16_t code = static_cast<int16_t>(c);
        const int64_t v = ShortTime::Decode(code);
        const int16_t again = ShortTime::Encode(v);
        ASSERT_EQ(ShortTime::Decode(again), v) << c;
        if (Canonical(c < 0 ? -c : c)) {
            ASSERT_EQ(again, code) << c;
        }
    }
}

// Encoding truncates: the decoded value is the largest grid value not above
// the input.
TEST(ShortTime, TruncatesToTheGrid) {
    // The grid uses only nonnegative codes and is sorted because some codes repeat or interleave
    // values. floor_of never steps before begin, since v ≥ 0 and the grid holds 0.
    std::vector<int64_t> grid;
    for (int c = 0; c <= 0x7FFF; ++c)
        grid.push_back(ShortTime::Decode(static_cast<int16_t>(c)));
    std::sort(grid.begin(), grid.end());
    auto floor_of = [&](int64_t v) { return *(std::upper_bound(grid.begin(), grid.end(), v) - 1); };
    for (int64_t v = 0; v < 300000; ++v) {
        ASSERT_EQ(ShortTime::Decode(ShortTime::Encode(v)), floor_of(v)) << v;
        ASSERT_EQ(ShortTime::Decode(ShortTime::Encode(-v)), -floor_of(v)) << v;
    }
    // A fixed seed makes any failing value repeat from run to run.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(ShortTime::kMaxValue));
        ASSERT_EQ(ShortTime::Decode(ShortTime::Encode(v)), floor_of(v)) << v;
    }
}

}  // namespace
