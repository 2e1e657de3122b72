// ShortFloat: a 16-bit code for a double with about two and a half significant
// decimal digits and a decimal exponent. The codes stand inside packed data
// blocks of archive files, so every bit of the layout is binding:
//   0                 0.0
//   negative code     the negation of the code of the absolute value
//   positive code     bits 14-8 exponent field E (e = E - 64), bits 7-0 mantissa
//                     code m, value v(m) x 10^e with v(m) in three linear pieces
//                     (m + 72, 2m - 2, 5m - 550).
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace kelda {

class ShortFloat {
public:
    // Encodes x to the nearest code. Never fails: NaN gives 0; magnitudes
    // beyond the largest code (725 x 10^63, infinity included) give +/-0x7FFF;
    // magnitudes below half the smallest code (73 x 10^-64) give 0, the rest of
    // the range below it the smallest code.
    static void Encode(int16_t* code, double x);
    static int16_t Encode(double x) {
        int16_t code;
        Encode(&code, x);
        return code;
    }

    // Decodes a code. Never fails.
    static double Decode(int16_t code);

    // Mantissa value of a mantissa code (72 to 725).
    static int MantissaValue(int m);
    // 10^e for e in -64..63 as the nearest double.
    static double PowerOfTen(int e);

    static constexpr int kMinExponent = -64;
    static constexpr int kMaxExponent = 63;
};

}  // namespace kelda
