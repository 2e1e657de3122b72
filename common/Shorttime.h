// ShortTime: a 16-bit code for a signed 64-bit duration, exact below 2048 and
// with about three significant digits above. The codes stand inside packed
// data blocks of archive files, so every bit of the layout is binding:
//   0                 0
//   negative code     the negation of the code of the absolute value
//   positive code     bits 14-11 scale k, bits 10-0 count c; k = 0 gives c,
//                     k >= 1 gives w(c) x 10^(k-1) with w(c) in three linear
//                     pieces (c + 584, 2c - 2, 5c - 4390).
// The unit is the caller's. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace kelda {

class ShortTime {
public:
    // Encodes a duration, truncating to the grid. Never fails: magnitudes
    // above 5845 x 10^14 (INT64_MIN included) clamp to +/-0x7FFF.
    static void Encode(int16_t* code, int64_t value);
    static int16_t Encode(int64_t value) {
        int16_t code;
        Encode(&code, value);
        return code;
    }

    // Decodes a code. Never fails.
    static int64_t Decode(int16_t code);

    // The scale step of the encoder for a non-negative value: scale is the
    // largest k with Threshold(k) <= value, count = value / 10^(k-1) (value
    // itself for k = 0). A negative value gives count 0 and scale 0.
    static void Split(uint32_t* count, int* scale, int64_t value);

    // 1 for index < 0, 10^index for 0..14, 0 for index >= 15.
    static int64_t PowerOfTen(int index);

    // 2048 for k = 0, 585 x 10^(k-1) for k = 1..15.
    static int64_t Threshold(int k);

    // The largest value that has a code: 5845 x 10^14.
    static constexpr int64_t kMaxValue = 5845LL * 100000000000000LL;
};

}  // namespace kelda
