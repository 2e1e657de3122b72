// The pieces of version-1 sample records that the codec (storage/Pack1.cpp)
// and the block writer's fast path share, and that fast path itself: the
// rounding (PACK1::Quantize) and the sample record (PACK::EncodeRec with
// PACK1's value and time fields, the cursor moved as PACK1::DecodeValue moves
// it) of the common samples in one pass, without the codec's calls. One
// definition of the field rules for both, so that the fast path writes what
// the codec writes, bit for bit.
#pragma once

#include <cmath>
#include <cstdint>

#include "storage/Pack.h"
#include "storage/Pack1.h"
#include "storage/Pack2Step.h"
#include "storage/PackValue.h"

namespace kelda::pack1 {

[[gnu::always_inline]] inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
[[gnu::always_inline]] inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes d in the first integer form of w=1, w=1x, w=2, w=2x (and w=3 when
// allowed) that holds it; returns the length, or -1 when none holds it.
[[gnu::always_inline]] inline int WriteIntField(uint8_t* out, uint8_t* flag, uint32_t d,
                                                bool allow_w3) {
    const int32_t i = static_cast<int32_t>(d);
    if (i >= -128 && i <= 127) {
        *flag |= 1;
        out[0] = static_cast<uint8_t>(d);
        return 1;
    }
    if ((i >= 128 && i <= 255) || (i >= -256 && i <= -129)) {
        *flag |= 0x21;
        out[0] = static_cast<uint8_t>(d);
        return 1;
    }
    if (i >= -32768 && i <= 32767) {
        *flag |= 2;
        PutBe16(out, d);
        return 2;
    }
    if ((i >= 32768 && i <= 65535) || (i >= -65536 && i <= -32769)) {
        *flag |= 0x22;
        PutBe16(out, d);
        return 2;
    }
    if (!allow_w3) return -1;
    *flag |= 3;
    PutBe32(out, d);
    return 4;
}

// The value field of a float delta v that is neither the previous delta nor
// its negation, at the resolution res (as a float). Rounded deltas at a
// resolution go in an integer form where one holds them; else the float's
// bits, byte-swapped, in two bytes where they fit, else in four.
[[gnu::always_inline]] inline int FloatDeltaField(uint8_t* out, uint8_t* flag, float v, float res,
                                                  bool no_rounding) {
    const uint32_t r = __builtin_bswap32(packval::OfFloat(v));
    if (!(res > 0)) return WriteIntField(out, flag, r, true);
    if (!no_rounding && v >= -2147483648.0f && v < 2147483648.0f) {
        const int n =
            WriteIntField(out, flag, static_cast<uint32_t>(static_cast<int32_t>(v)), false);
        if (n > 0) return n;
    }
    if (static_cast<int16_t>(static_cast<uint16_t>(r)) == static_cast<int32_t>(r)) {
        *flag |= 0x23;
        PutBe16(out, r);
        return 2;
    }
    *flag |= 3;
    PutBe32(out, r);
    return 4;
}

// A float delta in whole steps of the resolution res, rounded half up.
[[gnu::always_inline]] inline float RoundedSteps(double d, float res) {
    return packval::ToFloat(pack2::Floor(d / res + 0.5));
}

// The time field of a record at time after the cursor's last record: its
// time code (0: the same step count as before, 1 and 2: a step count of one
// or two bytes, 3: the absolute time) with the field at out, and in *steps
// the step count the reader keeps after it. Steps are only written when the
// reader counts them in the same period, and that period fits the 16-bit
// period fields; else the time is absolute.
[[gnu::always_inline]] inline int TimeField(const RDSTAT& cur, uint8_t* out, uint32_t time,
                                            int32_t period, int64_t* steps) {
    const int64_t diff = static_cast<int64_t>(time) - static_cast<int64_t>(cur.base_time);
    const bool steppable = period >= 1 && period <= PACK1::kMaxPeriod && period == cur.period;
    // Without a division in the common period of 1.
    int64_t n = diff;
    bool whole = true;
    if (steppable && period != 1) {
        whole = diff % period == 0;
        n = diff / period;
    }
    if (!steppable || static_cast<int32_t>(cur.base_time) <= 0 || diff < 0 || !whole ||
        n > 65535) {
        PutBe32(out, time);
        *steps = 1;
        return 3;
    }
    *steps = n;
    if (n == cur.steps) return 0;
    if (n <= 255) {
        out[0] = static_cast<uint8_t>(n);
        return 1;
    }
    PutBe16(out, static_cast<uint32_t>(n));
    return 2;
}

// A sample record of n bytes at rec whose flag repeats the previous sample
// flag may leave the flag out: its first data byte b is then stored as
// b + 0x40, which the reader tells from a flag by its bit 7.
[[gnu::always_inline]] inline bool FlagElidable(const uint8_t* rec, int n, uint8_t prev_flag) {
    // Without branches: whether the flag repeats is the signal's matter.
    return (n >= 2) & (rec[0] == prev_flag) & (((rec[1] + 0x3F) & 0xFF) < 0x7F);
}

// ---- the fast path ----

// A float of the cursor's value state (value, delta, scale) or of a rounded
// delta: the codec keeps them as doubles of floats, so the narrowing is
// exact.
[[gnu::always_inline]] inline float StateFloat(uint64_t bits) {
    return static_cast<float>(packval::AsDouble(bits));
}

// The rounding of one sample: whether it counts as changed, the value kept
// for it and its delta, as PACK1::Quantize gives them.
struct Rounded {
    bool changed;
    uint64_t stored;
    uint64_t delta;
};

// The value types of the fast path: 8 to 32-bit integers without a
// resolution, floats and doubles at one (both in the float form), rounded.
[[gnu::always_inline]] inline bool FastType(const PackVar& var, const RDSTAT& cur) {
    const int code = var.type_code;
    if (code != cur.type_code || code != cur.rec.type_code) return false;
    if (code >= KT_BYTE && code <= KT_DWORD)
        return packval::Narrow(code, packval::AsInt(var.resolution)) <= 1;
    return (code == KT_FLOAT || code == KT_DOUBLE) && !var.no_rounding;
}

// PACK1::Quantize of a sample of a FastType on a version-1 cursor, forced to
// count as changed or not; res is the variable's resolution as a float. False
// for a case left to the codec: a non-finite value or result, a run of them
// that ends (its end is logged).
[[gnu::always_inline]] inline bool FastQuantize(const PackVar& var, const WRSTAT& cur, float res,
                                                uint64_t value, bool force, Rounded* q) {
    using namespace packval;
    const int code = var.type_code;
    if (code == KT_FLOAT || code == KT_DOUBLE) {
        if (cur.nonfinite_run != 0) return false;
        const float v = ToFloat(AsDouble(value));
        const float p = StateFloat(cur.prev_raw);
        if (!std::isfinite(v) || !std::isfinite(p)) return false;
        const double d = static_cast<double>(v - p);
        if (!force && !(d != 0 && std::fabs(d) > var.deadband)) {
            *q = {false, cur.rec.value, 0};
            return true;
        }
        if (!(res > 0)) return false;
        // The codec's division, by the reciprocal where the result is surely
        // the same: the quotient well away from a tie between two whole
        // steps (the product differs from it by a few units in the last
        // place), rounded to the nearest by the sum with 1.5 x 2^52. The
        // division would stand in the chain from one sample to the next.
        const double ratio = d * (1.0 / res);
        double near = (ratio + 6755399441055744.0) - 6755399441055744.0;
        if (!(std::fabs(ratio) < 1e6 && std::fabs(ratio - near) < 0.5 - 1e-6))
            near = RoundedSteps(d, res);
        const float steps = static_cast<float>(near);
        // p + res x steps, as StepFloat forms it.
        const float step = res * steps;
        const float w = p + step;
        if (!std::isfinite(w) || !std::isfinite(steps)) return false;
        *q = {true, OfDouble(w), OfDouble(steps)};
        return true;
    }
    // Integers without a resolution: any difference is a change, the delta
    // wraps to the type's signed width.
    const int64_t nv = Narrow(code, AsInt(value));
    const int64_t lv = Narrow(code, AsInt(cur.rec.value));
    if (!force && nv == lv) {
        *q = {false, cur.rec.value, 0};
        return true;
    }
    const int64_t d = nv - lv;
    const int64_t wrapped = code == KT_BYTE    ? static_cast<int8_t>(static_cast<uint8_t>(d))
                            : code <= KT_WORD ? static_cast<int16_t>(static_cast<uint16_t>(d))
                                               : static_cast<int32_t>(static_cast<uint32_t>(d));
    *q = {true, OfInt(nv), OfInt(wrapped)};
    return true;
}

// One sample record and the reader's value state after it.
struct Record {
    uint8_t bytes[1 + 4 + 4];
    int len;
    uint8_t flag;
    uint64_t prev_raw;    // the reader's value after the record
    uint64_t prev_delta;  // its delta
    uint32_t header;      // the value as the block header holds it
    int64_t steps;
};

// The record of a sample of a FastType with delta (PACK::EncodeRec on a
// version-1 cursor that is not at the block's start); res as for
// FastQuantize. The value field follows the resolution, the reader's step
// the block's scale, as in the codec. False for a case left to the codec: no
// scale or resolution, a non-finite value.
[[gnu::always_inline]] inline bool FastRecord(const PackVar& var, const WRSTAT& cur, float res,
                                              uint32_t time, uint64_t delta, Record* r) {
    using namespace packval;
    const int code = var.type_code;
    uint8_t flag = 0xC0;
    uint8_t* out = r->bytes + 1;
    int n = 0;
    if (code == KT_FLOAT || code == KT_DOUBLE) {
        // PACK1::EncodeValue, and the value DecodeValue then steps to.
        const float k = StateFloat(cur.scale);
        const float prev = StateFloat(cur.prev_raw);
        const float pd = StateFloat(cur.prev_delta);
        // The rounding's delta, a float as well.
        const float v = StateFloat(delta);
        if (!(k > 0) || !(res > 0) || !std::isfinite(prev)) return false;
        float fd;
        if (v == pd) {
            fd = pd;
        } else if (v == -pd) {
            flag |= 0x20;
            fd = -pd;
        } else {
            n = FloatDeltaField(out, &flag, v, res, false);
            // The reader takes an integer field as whole steps, else the
            // float itself: v again, or a case for the codec.
            if ((flag & 3) != 3 &&
                OfFloat(static_cast<float>(static_cast<int32_t>(v))) != OfFloat(v))
                return false;
            fd = v;
        }
        if (!std::isfinite(fd)) return false;
        const float step = k * fd;
        const float value = prev + step;
        if (!std::isfinite(value)) return false;
        r->prev_raw = OfDouble(value);
        r->prev_delta = OfDouble(fd);
        r->header = OfFloat(value);
    } else {
        const uint32_t pd = static_cast<uint32_t>(Narrow(code, AsInt(cur.prev_delta)));
        const uint32_t d = static_cast<uint32_t>(Narrow(code, AsInt(delta)));
        if (d == pd) {
        } else if (d == 0u - pd) {
            flag |= 0x20;
        } else {
            n = WriteIntField(out, &flag, d, true);
        }
        const uint32_t value = static_cast<uint32_t>(Narrow(code, AsInt(cur.prev_raw))) + d;
        r->prev_raw = OfInt(Narrow(code, static_cast<int32_t>(value)));
        r->prev_delta = OfInt(Narrow(code, static_cast<int32_t>(d)));
        r->header = static_cast<uint32_t>(r->prev_raw);
    }
    const int tc = TimeField(cur, out + n, time, var.period, &r->steps);
    flag = static_cast<uint8_t>(flag | tc << 2);
    r->bytes[0] = flag;
    r->flag = flag;
    r->len = 1 + n + PackFieldSize(tc);
    return true;
}

// Copies a record of len bytes (1 to 9), no byte more: behind the block's
// used length stays what was there. Most records take one to three bytes; a
// copy loop would become a string move, slow to start for so few.
[[gnu::always_inline]] inline void CopyRecord(uint8_t* out, const uint8_t* rec, uint32_t len) {
    out[0] = rec[0];
    if (len < 2) return;
    out[1] = rec[1];
    if (len < 3) return;
    out[2] = rec[2];
    for (uint32_t j = 3; j < len; ++j)
        out[j] = rec[j];
}

// The cursor moves on as the codec moves it for the record of a sample
// whose rounding kept stored.
[[gnu::always_inline]] inline void TakeRecord(WRSTAT& cur, const Record& r, uint32_t time,
                                              uint64_t stored) {
    cur.prev_sample_flag = r.flag;
    cur.cur_flag = r.flag;
    cur.prev_raw = r.prev_raw;
    cur.prev_delta = r.prev_delta;
    cur.rec.value = stored;
    cur.rec.result = 0;
    cur.steps = r.steps;
    cur.rec.time = cur.base_time = time;
}

}  // namespace kelda::pack1
