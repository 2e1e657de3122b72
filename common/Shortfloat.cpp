/*
 * Encodes a double to a 16-bit code and decodes it back. The encoder finds the decade e that puts
 * r = |x| / 10^e near 73..730. It then picks the mantissa code m on a piecewise grid with steps of
 * 1, 2 and 5, rounding to the nearest grid value, including across the joints. The code packs E =
 * e + 64 above m, and a negative x gives the negated code. Decode reverses these steps through
 * MantissaValue and the power table.
 */
#include "common/Shortfloat.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelda {

namespace {

// Correctly rounded powers of ten: strtod rounds exactly, repeated
// multiplication would not, and the joints of the encoder depend on it.
const std::array<double, 128>& PowerTable() {
    // The table is built once, on first use, as a function-local static.
    static const std::array<double, 128> table = [] {
        std::array<double, 128> t{};
        for (int e = ShortFloat::kMinExponent; e <= ShortFloat::kMaxExponent; ++e) {
            char text[16];
            std::snprintf(text, sizeof text, "1e%d", e);
            t[e - ShortFloat::kMinExponent] = std::strtod(text, nullptr);
        }
        return t;
    }();
    return table;
}

// 0x7FFF decodes as E = 127, so e = 63, and m = 255, so v = 5 x 255 - 550 = 725.
constexpr int16_t kLargestCode = 0x7FFF;  // 725 x 10^63

}  // namespace

double ShortFloat::PowerOfTen(int e) {
    if (e < kMinExponent) e = kMinExponent;
    if (e > kMaxExponent) e = kMaxExponent;
    return PowerTable()[e - kMinExponent];
}

int ShortFloat::MantissaValue(int m) {
    m &= 0xFF;
    // The pieces join without gaps: m = 73 gives 145 and 74 gives 146, 182 gives 362 and 183 gives
    // 365, and 255 gives 725.
    if (m <= 73) return m + 72;
    if (m <= 182) return 2 * m - 2;
    return 5 * m - 550;
}

void ShortFloat::Encode(int16_t* code, double x) {
    if (x == 0.0 || std::isnan(x)) {
        *code = 0;
        return;
    }
    const bool negative = x < 0;
    if (negative) x = -x;

    int16_t result;
    if (std::isinf(x)) {
        result = kLargestCode;
    } else {
        // For example, x = 1000: 1000 / 73 = 13.7, log10 = 1.14, so e = 1 and r = 100.
        const double le = std::floor(std::log10(x * (1.0 / 73)));
        int e;
        double r;
        if (le > kMaxExponent) {
            e = kMaxExponent + 1;  // clamped below
            r = 0;
        } else if (le < kMinExponent) {
            e = kMinExponent;
            r = x / PowerOfTen(e);
        } else {
            e = static_cast<int>(le);
            r = x / PowerOfTen(e);
        }

        int m;
        if (e > kMaxExponent) {
            m = 255;
        } else if (r < 36.5 && e == kMinExponent) {
            // Nearer to 0 than to the smallest code.
            *code = 0;
            return;
        } else if (r >= 146) {
            if (r >= 365) {
                if (r > 725) {
                    // From 727.5 up, r is nearer 730, which is 73 x 10^(e+1), so m = 1 in the next
                    // decade.
                    if (r >= 727.5) {
                        m = 1;
                        e = e + 1;
                    } else {
                        m = 255;
                    }
                } else {
                    // Rounds to the nearest step of 5: r = 400 gives (37.5 x 0.2) = 7.5, truncated
                    // to 7, so m = 190 and v = 400.
                    m = 183 + static_cast<int>((r + 2.5 - 365) * 0.2);
                }
            } else if (r > 362) {
                // 363.5 is the midpoint between v = 362 (m 182) and v = 365 (m 183).
                m = r >= 363.5 ? 183 : 182;
            } else {
                m = 74 + static_cast<int>((r + 1 - 146) * 0.5);
            }
        } else if (r > 73) {
            if (r > 145) {
                // 145.5 is the midpoint between v = 145 (m 73) and v = 146 (m 74).
                m = r >= 145.5 ? 74 : 73;
            } else {
                // For example, r = 100.4 gives 1 + 27 = 28, so v = 100.
                m = 1 + static_cast<int>(r + 0.5 - 73);
            }
        } else {
            m = 1;
        }

        if (e > kMaxExponent) {
            result = kLargestCode;  // keeps the exponent field from wrapping
        } else {
            // The exponent field takes E = e + 64, which is 0..127, in bits 14-8.
            result = static_cast<int16_t>((((e + 64) << 8) & 0x7F00) | m);
        }
    }
    *code = negative ? static_cast<int16_t>(-result) : result;
}

double ShortFloat::Decode(int16_t code) {
    if (code == 0) return 0.0;
    int c = code;  // int: the negation of -32768 must not overflow
    const bool negative = c < 0;
    if (negative) c = -c;
    const int v = MantissaValue(c & 0xFF);
    const int e = ((c & 0x7F00) >> 8) - 64;
    const double value = PowerOfTen(e) * v;
    return negative ? -value : value;
}

}  // namespace kelda
