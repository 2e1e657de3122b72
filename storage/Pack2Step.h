// The arithmetic of version-2 records that the codec and the block writer's
// fast paths share: a float step in the type's precision, the stored value of
// a float sample at a resolution, the time step, and the steps of a float
// without a scale. One definition for both, so that the fast paths write what
// the codec writes, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>

#include "storage/Pack.h"
#include "storage/PackValue.h"

namespace kelda::pack2 {

// The value of a delta in the type's precision, as reader and writer both
// compute it.
[[gnu::always_inline]] inline double AddIn(double p, double delta, bool is_float) {
    const double sum = p + delta;
    return is_float ? static_cast<double>(packval::ToFloat(sum)) : sum;
}

// A small value step of the flag: in units of the scale k, or of half the
// factor f without a scale.
[[gnu::always_inline]] inline double SmallDelta(int s, double k, double f) {
    return k != 0 ? s * f : s * f * 0.5;
}

// floor(x), without the library call: exact, since every double of 2^52 or
// more is whole.
[[gnu::always_inline]] inline double Floor(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::floor(x);
    const double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1 : t;
}

// Whole periods from the cursor's base time to the time, toward zero.
[[gnu::always_inline]] inline int64_t StepsTo(const RDSTAT& cur, uint32_t time) {
    const int64_t diff = static_cast<int64_t>(time) - static_cast<int64_t>(cur.base_time);
    const int64_t per = cur.EffPeriod();
    return per == 1 ? diff : diff / per;
}

// The record's time from the cursor's step count, rounded toward zero to a
// multiple of the period.
[[gnu::always_inline]] inline void TakeStepTime(RDSTAT& cur) {
    const int64_t per = cur.EffPeriod();
    uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(cur.base_time) +
                                       static_cast<uint64_t>(per * cur.steps));
    if (per != 1) t -= t % static_cast<uint32_t>(per);
    cur.rec.time = cur.base_time = t;
}

// A stored value x stands for the sample v at a resolution of step 2 x half:
// it lies within half a step of it. A float's running sum p + s x r carries
// the rounding of every sum before it, so on a long run it can drift from
// the multiple of r while still within a quarter step of it; the bound is
// the sample's, not the multiple's. Only the float's own rounding of v (half
// a unit in its last place, here bounded by |v| x 2^-24; 2^-52 for a double)
// may come on top.
[[gnu::always_inline]] inline bool WithinHalfStep(double x, double v, double half, bool is_float) {
    return std::fabs(x - v) <= half + std::fabs(v) * (is_float ? 0x1p-24 : 0x1p-52);
}

// The value a float sample is stored as at the resolution r. The sample
// rounded on its own, g = floor(v / r + 0.5) x r, often misses the reader's
// running sum p + s x r by a unit in the last place, and the record then
// takes the absolute form. So the stored value is that sum, with s := (g - p)
// / r rounded, when it stands for the same multiple of r as g (within a
// quarter step: p lies on the same grid): writer and reader stay in step bit
// for bit, the value lies within half a step of the sample, and the same
// sample always gives the same stored value. False when there is no such
// step: the block steps in another scale, a value is not finite, or the
// step needs more than the two-byte field, or the sum has drifted further
// than half a step from the sample v (WithinHalfStep).
inline bool RebuiltAtResolution(const RDSTAT& cur, double v, double g, double r, bool is_f,
                                double* stored, double* delta) {
    const double k = packval::AsDouble(cur.scale);
    const double p = packval::AsDouble(cur.prev_raw);
    // A float variable's scale record holds the resolution as a float.
    const double rk = is_f ? static_cast<double>(packval::ToFloat(r)) : r;
    if (k != rk || !std::isfinite(p) || !std::isfinite(g)) return false;
    const double q = (g - p) / k;
    if (!(q > -32767.5 && q < 32767.5)) return false;
    // Half away from zero; q is in range, so the casts are defined.
    const int s = q >= 0 ? static_cast<int>(q + 0.5) : -static_cast<int>(0.5 - q);
    const double step = SmallDelta(s, k, k);
    const double x = AddIn(p, step, is_f);
    if (!(std::fabs(x - g) < std::fabs(k) * 0.25) || !WithinHalfStep(x, v, std::fabs(k) * 0.5, is_f))
        return false;
    *stored = x;
    *delta = step;
    return true;
}

// The logarithmic steps of a float value without a scale: a step of the
// factor f times (1 + m), or (m - 1) for the negative codes, for a magnitude
// m given by a one-byte code (the sign, five bits of exponent class and one
// mantissa bit) or a two-byte one (the sign, six bits of class and eight
// mantissa bits). The code nearest to x:
[[gnu::always_inline]] inline uint8_t LogCode1(double x) {
    uint32_t a = packval::OfFloat(packval::ToFloat(x)) & 0x7FFFFFFFu;
    a = (a + 0x00200000u) & 0xFFC00000u;
    const uint32_t e = (a >> 23) & 0xFF;
    uint32_t c = 0, m = 0;
    if (e >= 103) {
        c = e - 103;
        m = (a >> 22) & 1;
        if (c > 31) {
            c = 31;
            m = 1;
        }
    }
    return static_cast<uint8_t>((x < 0 ? 0x40 : 0) | c * 2 | m);
}

[[gnu::always_inline]] inline uint16_t LogCode2(double x) {
    uint32_t hi = static_cast<uint32_t>(packval::OfDouble(x) >> 32) & 0x7FFFFFFFu;
    hi += 0x800;
    const uint32_t e = (hi >> 20) & 0x7FF;
    uint32_t c = 0, m = 0;
    if (e >= 970) {
        c = e - 970;
        m = (hi >> 12) & 0xFF;
        if (c > 63) {
            c = 63;
            m = 255;
        }
    }
    return static_cast<uint16_t>((x < 0 ? 0x4000 : 0) | c << 8 | m);
}

// The magnitude of a code.
[[gnu::always_inline]] inline double LogMagnitude1(uint8_t code) {
    const uint32_t bits = (((code >> 1) & 31u) + 103) << 23 | (code & 1u) << 22;
    const double m = packval::AsFloat(bits);
    return (code & 0x40) ? -m : m;
}

[[gnu::always_inline]] inline double LogMagnitude2(uint16_t code) {
    const uint64_t hi = (((code >> 8) & 63u) + 970) << 20 | (code & 0xFFu) << 12;
    const double m = packval::AsDouble(hi << 32);
    return (code & 0x4000) ? -m : m;
}

// The step of a magnitude; minus for the codes of bit 7 (one byte) or bit 15.
[[gnu::always_inline]] inline double LogDelta(double magnitude, double f, bool minus) {
    return minus ? magnitude * f - f : magnitude * f + f;
}

// The value forms of a float value v without a scale that follow the repeat
// forms, tried in the codec's order from the value state p with the factor
// f: a small step of s half factors in the flag (where |2 (v - p) / f| lies
// below small_limit), then the logarithmic steps of one byte and of two.
// Returns the form that gives v exactly (*step its step, *s or *code its
// field), or kFactorNone: the value is stored absolute.
enum FactorFormCode { kFactorNone, kFactorSmall, kFactorLog1, kFactorLog2 };

[[gnu::always_inline]] inline int FactorForm(double p, double v, double f, bool is_f,
                                             double small_limit, int* s, uint16_t* code,
                                             double* step) {
    const double d = v - p;
    const double r = 2 * d / f;
    if (std::fabs(r) < small_limit) {
        *s = r >= 0 ? static_cast<int>(r + 0.5) : -static_cast<int>(0.5 - r);
        *step = SmallDelta(*s, 0, f);
        if (*s != 0 && AddIn(p, *step, is_f) == v) return kFactorSmall;
    }
    const double r1 = (d - f) / f;
    const double r2 = (d + f) / f;
    const uint8_t c1 = LogCode1(r1);
    *step = LogDelta(LogMagnitude1(c1), f, false);
    *code = c1;
    if (AddIn(p, *step, is_f) == v) return kFactorLog1;
    const uint8_t c2 = static_cast<uint8_t>(LogCode1(r2) | 0x80);
    *step = LogDelta(LogMagnitude1(c2), f, true);
    *code = c2;
    if (AddIn(p, *step, is_f) == v) return kFactorLog1;
    const uint16_t w1 = LogCode2(r1);
    *step = LogDelta(LogMagnitude2(w1), f, false);
    *code = w1;
    if (AddIn(p, *step, is_f) == v) return kFactorLog2;
    const uint16_t w2 = static_cast<uint16_t>(LogCode2(r2) | 0x8000);
    *step = LogDelta(LogMagnitude2(w2), f, true);
    *code = w2;
    if (AddIn(p, *step, is_f) == v) return kFactorLog2;
    return kFactorNone;
}

}  // namespace kelda::pack2
