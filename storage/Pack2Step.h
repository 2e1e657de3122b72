// The arithmetic of version-2 records that the codec and the block writer's
// fast path share: a float step in the type's precision, the stored value of
// a float sample at a resolution, and the time step. One definition for both,
// so that the fast path writes what the codec writes, bit for bit.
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

}  // namespace kelda::pack2
