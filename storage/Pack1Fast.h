// The pieces of version-1 sample records that the codec (storage/Pack1.cpp)
// and the block writer's fast path share, and that fast path itself: the
// rounding (PACK1::Quantize) and the sample record (PACK::EncodeRec with
// PACK1's value and time fields, the cursor moved as PACK1::DecodeValue moves
// it) of the common samples in one pass, without the codec's calls. One
// definition of the field rules for both, so that the fast path writes what
// the codec writes, bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    // Without a division in the common period of 1.
    int64_t n = diff;
    bool steppable = true;
    if (period != 1 || cur.period != 1) {
        steppable = period >= 1 && period <= PACK1::kMaxPeriod && period == cur.period &&
                    diff % period == 0;
        if (steppable) n = diff / period;
    }
    // A time before the last one gives a step count beyond 65535 here.
    if (!steppable || static_cast<int32_t>(cur.base_time) <= 0 ||
        static_cast<uint64_t>(n) > 65535) {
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
[[gnu::always_inline]] inline bool FastInt(const PackVar& var) {
    const int code = var.type_code;
    return code >= KT_BYTE && code <= KT_DWORD &&
           packval::Narrow(code, packval::AsInt(var.resolution)) <= 1;
}
[[gnu::always_inline]] inline bool FastFloat(const PackVar& var) {
    return (var.type_code == KT_FLOAT || var.type_code == KT_DOUBLE) && !var.no_rounding;
}
[[gnu::always_inline]] inline bool FastType(const PackVar& var, const RDSTAT& cur) {
    const int code = var.type_code;
    if (code != cur.type_code || code != cur.rec.type_code) return false;
    return FastInt(var) || FastFloat(var);
}

// PACK1::Quantize of a float sample x on the reader's last value p (both
// finite) at the resolution res (a float; inv_res is 1 / res as a float),
// forced to count as changed or not: whether it changed, the step count of
// its delta in *steps (0 unchanged), the value kept in *stored. False for a
// non-finite result.
[[gnu::always_inline]] inline bool RoundFloat(const PackVar& var, const WRSTAT& cur, float p,
                                              float res, float inv_res, float x, bool force,
                                              bool* changed, float* steps, uint64_t* stored) {
    const double d = static_cast<double>(x - p);
    // d != 0 && |d| > deadband, in one comparison (a NaN dead band takes
    // no change, as there).
    *changed = force || std::fabs(d) > std::max(var.deadband, 0.0);
    if (!*changed) {
        *steps = 0;
        *stored = cur.rec.value;
        return true;
    }
    if (!(res > 0)) return false;
    // The codec's division in doubles, by the reciprocal in floats where
    // the result is surely the same: fewer than 1024 steps (the product
    // differs from the quotient by less than 2^-13 then) well away from a
    // tie between two, rounded to the nearest by the sum with 1.5 x 2^23.
    // The division and the conversions would stand in the chain from one
    // sample to the next.
    const float ratio = (x - p) * inv_res;
    float near = (ratio + 12582912.0f) - 12582912.0f;
    if (!(std::fabs(ratio) < 1024.0f && std::fabs(ratio - near) < 0.499f))
        near = RoundedSteps(d, res);
    *steps = near;
    // p + res x steps, as StepFloat forms it.
    const float step = res * *steps;
    const float w = p + step;
    *stored = packval::OfDouble(w);
    return std::isfinite(w) && std::isfinite(*steps);
}

// PACK1::Quantize of an integer sample without a resolution: any difference
// is a change, the delta wraps to the type's signed width.
[[gnu::always_inline]] inline void RoundInt(const WRSTAT& cur, int code, uint64_t value, bool force,
                                            Rounded* q) {
    using namespace packval;
    const int64_t nv = Narrow(code, AsInt(value));
    const int64_t lv = Narrow(code, AsInt(cur.rec.value));
    if (!force && nv == lv) {
        *q = {false, cur.rec.value, 0};
        return;
    }
    const int64_t d = nv - lv;
    const int64_t wrapped = code == KT_BYTE   ? static_cast<int8_t>(static_cast<uint8_t>(d))
                            : code <= KT_WORD ? static_cast<int16_t>(static_cast<uint16_t>(d))
                                              : static_cast<int32_t>(static_cast<uint32_t>(d));
    *q = {true, OfInt(nv), OfInt(wrapped)};
}

// PACK1::Quantize of a sample of a FastType on a version-1 cursor, forced to
// count as changed or not. False for a case left to the codec: a non-finite
// value or result, a run of them that ends (its end is logged).
[[gnu::always_inline]] inline bool FastQuantize(const PackVar& var, const WRSTAT& cur,
                                                uint64_t value, bool force, Rounded* q) {
    using namespace packval;
    if (FastInt(var)) {
        RoundInt(cur, var.type_code, value, force, q);
        return true;
    }
    const float x = ToFloat(AsDouble(value));
    const float p = StateFloat(cur.prev_raw);
    if (cur.nonfinite_run != 0 || !std::isfinite(x) || !std::isfinite(p)) return false;
    float steps;
    const float res = ToFloat(AsDouble(var.resolution));
    if (!RoundFloat(var, cur, p, res, 1.0f / res, x, force, &q->changed, &steps, &q->stored))
        return false;
    q->delta = OfDouble(steps);
    return true;
}

// The part of a sample record that does not depend on its time: the flag's
// value bits and the value field, and what the reader holds after it. Built
// when the sample is rounded; the time field and the block take it later.
struct Built {
    uint8_t rec[1 + 4 + 4];  // the flag, the value field (n bytes), room for the time field
    int n;
    uint64_t raw;     // the reader's value state after the record
    uint64_t delta;   // and its delta
    uint64_t stored;  // the rounded value the cursor's record keeps
    uint32_t header;  // the block header's last value (its 4-byte form)
    float next;       // a float's reader's value after the record
};

// One sample appended by the fast path.
struct Appended {
    uint32_t len;  // bytes appended (a repeated flag left out)
    int encoded;   // the record's length before that
};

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

// The record's bytes at rec (len of them, the flag first) go to out, with
// the flag left out where it repeats the previous sample flag; false when
// they do not fit room bytes. Returns the bytes written in *written.
[[gnu::always_inline]] inline bool PutRecord(uint8_t* out, uint32_t room, uint8_t* rec, int len,
                                             uint8_t prev_flag, uint32_t* written) {
    const int elide = FlagElidable(rec, len, prev_flag);
    const uint32_t n = static_cast<uint32_t>(len - elide);
    if (n > room) return false;
    rec[1] = static_cast<uint8_t>(rec[1] + (elide << 6));
    CopyRecord(out, rec + elide, n);
    *written = n;
    return true;
}

// The time field of a record at rec whose value field is n bytes long, and
// its flag; *steps is the reader's step count after it. Returns the record's
// length.
[[gnu::always_inline]] inline int FinishRecord(const WRSTAT& cur, const PackVar& var, uint8_t* rec,
                                               uint8_t* flag, int n, uint32_t time,
                                               int64_t* steps) {
    const int tc = TimeField(cur, rec + 1 + n, time, var.period, steps);
    *flag = static_cast<uint8_t>(*flag | tc << 2);
    rec[0] = *flag;
    return 1 + n + PackFieldSize(tc);
}

// PACK1::EncodeValue of a float sample (FastFloat) whose rounding gave a
// delta of v steps of the resolution res (a float; v a whole number, as
// RoundFloat gives it) and the value stored, on a version-1 cursor whose
// reader holds p (finite) at the scale k (above 0): the value part in *b,
// with the value DecodeValue then steps to. False for a result beyond the
// float range (the codec's case).
[[gnu::always_inline]] inline bool BuildFloat(const WRSTAT& cur, float p, float k, float res,
                                              float v, uint64_t stored, Built* b) {
    using namespace packval;
    const float pd = StateFloat(cur.prev_delta);
    uint8_t flag = 0xC0;
    int n = 0;
    float fd;
    if (v == pd) {
        fd = pd;
    } else if (v == -pd) {
        flag |= 0x20;
        fd = -pd;
    } else {
        // The reader takes an integer field as whole steps (v is one), else
        // the float itself: v again. FloatDeltaField's integer forms first,
        // at a resolution (above 0) and rounded, without its float bits.
        n = -1;
        if (v >= -2147483648.0f && v < 2147483648.0f)
            n = WriteIntField(b->rec + 1, &flag, static_cast<uint32_t>(static_cast<int32_t>(v)),
                              false);
        if (n < 0) n = FloatDeltaField(b->rec + 1, &flag, v, res, false);
        fd = v;
    }
    const float next = p + k * fd;
    if (!std::isfinite(next)) return false;
    b->rec[0] = flag;
    b->n = n;
    b->raw = OfDouble(next);
    b->delta = OfDouble(fd);
    b->stored = stored;
    b->header = OfFloat(next);
    b->next = next;
    return true;
}

// The same for an integer sample (FastInt) of the type code, rounded to q
// (a change).
[[gnu::always_inline]] inline void BuildInt(const WRSTAT& cur, int code, const Rounded& q,
                                            Built* b) {
    using namespace packval;
    const uint32_t pd = static_cast<uint32_t>(Narrow(code, AsInt(cur.prev_delta)));
    const uint32_t d = static_cast<uint32_t>(Narrow(code, AsInt(q.delta)));
    uint8_t flag = 0xC0;
    int n = 0;
    if (d == pd) {
    } else if (d == 0u - pd) {
        flag |= 0x20;
    } else {
        n = WriteIntField(b->rec + 1, &flag, d, true);
    }
    const uint32_t next = static_cast<uint32_t>(Narrow(code, AsInt(cur.prev_raw))) + d;
    b->rec[0] = flag;
    b->n = n;
    b->raw = OfInt(Narrow(code, static_cast<int32_t>(next)));
    b->delta = OfInt(Narrow(code, static_cast<int32_t>(d)));
    b->stored = q.stored;
    b->header = static_cast<uint32_t>(b->raw);
    b->next = 0;
}

// The sample record of PACK::EncodeRec from its value part b and time, on a
// version-1 cursor after the block's first record with the status as before,
// at out (room bytes left), the cursor moved on as the codec and a reader of
// the record move it. The time field is written into b's record, which goes
// to the block from there (a copy of it would wait for its bytes to be
// stored one by one). False when it does not fit: nothing changed then, b
// holds its value part as it was.
[[gnu::always_inline]] inline bool PutBuilt(const PackVar& var, WRSTAT& cur, uint8_t* out,
                                            uint32_t room, uint32_t time, Built& b, Appended* a) {
    const uint8_t value_flag = b.rec[0];
    uint8_t flag = value_flag;
    int64_t steps;
    const int len = FinishRecord(cur, var, b.rec, &flag, b.n, time, &steps);
    if (!PutRecord(out, room, b.rec, len, cur.prev_sample_flag, &a->len)) {
        b.rec[0] = value_flag;
        return false;
    }
    a->encoded = len;
    cur.prev_sample_flag = flag;
    cur.cur_flag = flag;
    cur.prev_raw = b.raw;
    cur.prev_delta = b.delta;
    cur.rec.value = b.stored;
    cur.rec.result = 0;
    cur.steps = steps;
    cur.rec.time = cur.base_time = time;
    return true;
}

}  // namespace kelda::pack1
