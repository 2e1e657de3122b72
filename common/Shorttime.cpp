/*
 * Encodes a signed 64-bit value to a 16-bit code and decodes it back. Split picks the scale k by
 * binary search over the thresholds and divides by 10^(k-1) to give the count w. Encode maps w
 * onto count codes on three linear pieces, truncating, and packs k above the count. Decode
 * rebuilds w(c) x 10^(k-1), and a negative value uses the negated code.
 */
#include "common/Shorttime.h"

#include <limits>

namespace kelda {

namespace {

constexpr int64_t kPowers[15] = {
    1LL,           10LL,           100LL,           1000LL,           10000LL,
    100000LL,      1000000LL,      10000000LL,      100000000LL,      1000000000LL,
    10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL, 100000000000000LL,
};

// Index 0 marks the exact range; index k from 1 to 15 is the smallest value at scale k, 585 x
// 10^(k-1), whose count w(1) = 585 is the grid's lowest.
constexpr int64_t kThresholds[16] = {
    2048LL,
    585LL,
    5850LL,
    58500LL,
    585000LL,
    5850000LL,
    58500000LL,
    585000000LL,
    5850000000LL,
    58500000000LL,
    585000000000LL,
    5850000000000LL,
    58500000000000LL,
    585000000000000LL,
    5850000000000000LL,
    58500000000000000LL,
};

// Count value w of a count code c for scales of 1 and more.
int64_t CountValue(int c) {
    // The pieces join: c = 585 gives 1169 and 586 gives 1170, 1462 gives 2922 and 1463 gives 2925,
    // and 2047 gives 5845.
    if (c <= 585) return c + 584;
    if (c <= 1462) return 2 * c - 2;
    return 5 * c - 4390;
}

}  // namespace

int64_t ShortTime::PowerOfTen(int index) {
    if (index < 0) return 1;
    if (index >= 15) return 0;
    return kPowers[index];
}

int64_t ShortTime::Threshold(int k) {
    if (k < 0 || k > 15) return 0;
    return kThresholds[k];
}

void ShortTime::Split(uint32_t* count, int* scale, int64_t value) {
    if (value < 0) {
        *count = 0;
        *scale = 0;
        return;
    }
    if (value < kThresholds[0]) {
        *count = static_cast<uint32_t>(value);
        *scale = 0;
        return;
    }
    int k = 0;
    // Steps of 8, 4, 2 and 1 reach any k up to 15. For example, 5000 fails at indices 8, 4 and 2,
    // then passes at 1, so k = 1 and w = 5000.
    for (int step = 8; step >= 1; step /= 2) {
        if (kThresholds[k + step] <= value) k += step;
    }
    // k >= 1 here: thresholds 1.. start at 585, below 2048. The count fits 32
    // bits: INT64_MAX / 10^14 is 92233.
    *count = static_cast<uint32_t>(value / kPowers[k - 1]);
    *scale = k;
}

void ShortTime::Encode(int16_t* code, int64_t value) {
    if (value == 0) {
        *code = 0;
        return;
    }
    const bool negative = value < 0;
    if (negative) {
        // INT64_MIN has no positive twin; it clamps like every other value
        // beyond the largest code.
        value = value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                             : -value;
    }
    uint32_t w;
    int k;
    Split(&w, &k, value);
    int c;
    if (k == 0) {
        c = static_cast<int>(w);
    } else if (w < 1170) {
        c = static_cast<int>(w) - 584;
        if (c < 1) c = 1;
    } else if (w < 2922) {
        c = 586 + static_cast<int>(w - 1170) / 2;
    } else if (w < 2925) {
        c = 1462;
    } else if (w < 5845) {
        // For example, w = 5000 gives c = 1463 + 2075 / 5 = 1878, which decodes to 5 x 1878 - 4390
        // = 5000.
        c = 1463 + static_cast<int>(w - 2925) / 5;
    } else {
        // Counts of 5845 and up take the top code, so at k = 15 the result is 0x7FFF.
        c = 2047;
    }
    // The scale takes 4 bits (k at most 15) in bits 14-11.
    const int16_t result = static_cast<int16_t>(((k << 11) & 0x7800) | c);
    *code = negative ? static_cast<int16_t>(-result) : result;
}

int64_t ShortTime::Decode(int16_t code) {
    if (code == 0) return 0;
    int c = code;  // int: the negation of -32768 must not overflow
    const bool negative = c < 0;
    if (negative) c = -c;
    const int count = c & 0x7FF;
    const int k = (c & 0x7800) >> 11;
    const int64_t value = k == 0 ? count : CountValue(count) * PowerOfTen(k - 1);
    return negative ? -value : value;
}

}  // namespace kelda
