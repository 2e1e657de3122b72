#include "storage/PackWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "storage/Pack1.h"
#include "storage/Pack1Fast.h"
#include "storage/Pack2.h"
#include "storage/Pack2Step.h"
#include "storage/PackValue.h"

namespace kelda {

using namespace packval;

namespace {

// Pieces of a version-2 float sample record in the codec's order, shared by
// the writer's fast paths (PACK2::EncodeRec does the same in general).

// The first value forms for v from the cursor's value p: unchanged, the
// previous delta, its negation. True when one holds.
[[gnu::always_inline]] inline bool RepeatForm(double p, double pd, double v, bool is_f,
                                              uint8_t* flag, double* delta) {
    *delta = 0;
    if (v == p) {
        *flag = 0x40;
    } else if (pack2::AddIn(p, pd, is_f) == v) {
        *flag = 0x50;
        *delta = pd;
    } else if (pack2::AddIn(p, -pd, is_f) == v) {
        *flag = 0x60;
        *delta = -pd;
    } else {
        return false;
    }
    return true;
}

// A step s (not 0, within two bytes) in units of the scale: in the flag, or
// in one or two bytes after it, as the record's first bytes in a word (the
// flag in its low byte, the bytes in the block's order from there). Returns
// the record's length so far. A word, not bytes in memory: the record is
// read whole again soon, and a read of bytes just stored one by one waits.
[[gnu::always_inline]] inline int StepWord(int s, uint64_t* word) {
    if (s >= -14 && s <= 14) {
        // s + 18 below 0, s + 17 else, without a branch on the sign.
        *word = static_cast<uint8_t>((s + 17 - (s >> 31)) << 1);
        return 1;
    }
    if (s >= -142 && s <= 142) {
        // Flag 0, one byte.
        *word = uint64_t{static_cast<uint8_t>(s < 0 ? s + 14 : s - 15)} << 8;
        return 2;
    }
    // Flag 2, two bytes (low byte first).
    *word = 2 | uint64_t{static_cast<uint16_t>(s)} << 8;
    return 3;
}

// The same at rec: the flag apart, the step's bytes at rec + 1.
[[gnu::always_inline]] inline int StepForm(int s, uint8_t* flag, uint8_t* rec) {
    uint64_t word;
    const int len = StepWord(s, &word);
    *flag = static_cast<uint8_t>(word);
    for (int j = 1; j < len; ++j)
        rec[j] = static_cast<uint8_t>(word >> (8 * j));
    return len;
}

// The time step: in the flag or a field at rec + i. Returns the record's
// length, or 0 for a step no field holds.
// With kPer1 the cursor's period is known to be 1.
template <bool kPer1 = false>
[[gnu::always_inline]] inline int TimeStepForm(const WRSTAT& cur, uint32_t time, uint8_t* flag,
                                               uint8_t* rec, int i, int64_t* steps) {
    *steps = kPer1 ? static_cast<int64_t>(time) - static_cast<int64_t>(cur.base_time)
                   : pack2::StepsTo(cur, time);
    if (*steps == cur.steps) return i;
    const bool step_flag = (*flag & 0xC0) == 0x40;
    if (step_flag && *steps >= 1 && *steps <= 14) {
        *flag = static_cast<uint8_t>(*flag | *steps);
        return i;
    }
    const int n = PACK2::PutSteps(rec + i, *steps);
    if (n == 0) return 0;
    *flag = static_cast<uint8_t>(*flag | (step_flag ? 15 : 1));
    return i + n;
}

// The step s of a version-2 float value at a resolution as the codec's
// division (g - p) / k rounds it (pack2::RebuiltAtResolution), from qk, the
// quotient by the reciprocal: that, where it is surely the same, or the
// division. False for a step beyond two bytes. Out of line: the fast path
// takes it rarely, and must not wait for it.
[[gnu::noinline]] bool DividedStep(double qk, double g, double p, double k, int* s) {
    const bool near = std::fabs(qk) < 32766.0;
    // Half away from zero as below, without a branch on the step's sign
    // (trunc(qk - 0.5) = -trunc(0.5 - qk)).
    if (near) *s = static_cast<int>(qk + std::copysign(0.5, qk));
    if (near && std::fabs(qk - *s) < 0.4) return true;
    const double q = (g - p) / k;
    if (!(q > -32766.5 && q < 32766.5)) return false;
    *s = q >= 0 ? static_cast<int>(q + 0.5) : -static_cast<int>(0.5 - q);
    return true;
}

// The cursor moves on as a reader of the record will: it holds now, the
// cursor's value plus delta in the type's precision.
[[gnu::always_inline]] inline void TakeRecord(WRSTAT& cur, uint8_t flag, uint16_t status,
                                              double now, double delta, int64_t steps) {
    cur.special = 0;
    cur.cur_flag = flag;
    cur.rec.status = status;
    cur.prev_raw = OfDouble(now);
    // Kept on a nonzero delta (NaN included), chosen without a branch: the
    // signal decides, no predictor guesses it.
    const uint64_t bits = OfDouble(delta);
    const uint64_t nz = uint64_t{0} - static_cast<uint64_t>((bits << 1) != 0);
    const uint64_t magnitude = bits & ~(uint64_t{1} << 63);
    cur.prev_delta = (bits & nz) | (cur.prev_delta & ~nz);
    cur.factor = AsDouble((magnitude & nz) | (OfDouble(cur.factor) & ~nz));
    cur.rec.value = cur.prev_raw;
    cur.steps = steps;
}

// pack2::TakeStepTime after TakeRecord; with kPer1 the period is known to be
// 1: the record's time is the base time and the steps.
template <bool kPer1>
[[gnu::always_inline]] inline void TakeStepTime(WRSTAT& cur) {
    if (!kPer1) {
        pack2::TakeStepTime(cur);
        return;
    }
    cur.rec.time = cur.base_time = static_cast<uint32_t>(static_cast<uint64_t>(cur.base_time) +
                                                         static_cast<uint64_t>(cur.steps));
}

}  // namespace

PackWriter::PackWriter(const PackVar& var, Sink sink)
    : var_(var),
      codec_(PACK::ForVersion(var.pack_version == 1 ? 1 : 2)),
      version_(var.pack_version == 1 ? 1 : 2),
      sink_(std::move(sink)) {
    cur_.Init(nullptr, &var_);
}

void PackWriter::StartBlock(uint32_t time, uint64_t) {
    Unverify();
    const int code = Canonical(var_.type_code);
    const bool v1 = version_ == 1;
    const int32_t field_a =
        v1 ? (var_.period >= 1 && var_.period <= PACK1::kMaxPeriod ? var_.period : 0) : 1;
    blk_->InitBlock(version_, var_.name, code, time, 0, field_a, v1 ? var_.resolution : 0);
    cur_.Init(blk_, &var_);
    state_code_ = cur_.StateCode();
    v2_header_ = &blk_->Mgr() == &DataBlkMgr::ForVersion(2);
    value2_ = 0;
    used_ = 0;
    open_ = true;
    first_sample_ = true;
    held_to_end_ = false;
    if (v1) return;
    // Version 2 blocks carry scale and period as definition records.
    uint8_t rec[PACK::kMaxRecord];
    const bool scaled =
        IsFloatCode(code) ? AsDouble(var_.resolution) != 0 : AsInt(var_.resolution) >= 2;
    if (scaled) {
        const int n =
            codec_->EncodeSpecial(cur_, rec, true, 2, time, ToWide(code, var_.resolution));
        if (n > 0) Commit(rec, n, -1);
    }
    if (var_.period > 1) {
        const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 1, time,
                                            static_cast<uint64_t>(var_.period));
        if (n > 0) Commit(rec, n, -1);
    }
}

bool PackWriter::NeedsRestart() const {
    return version_ == 1 && StorageCode(cur_.type_code) == 6 &&
           !std::isfinite(AsFloat(ToShort(6, cur_.prev_raw)));
}

[[gnu::always_inline]] inline bool PackWriter::FastRound1(uint64_t value, Quantized* q) const {
    if (!fast_ || version_ != 1 || !pack1::FastType(var_, cur_)) return false;
    pack1::Rounded r;
    if (!pack1::FastQuantize(var_, cur_, value, q->changed, &r)) return false;
    *q = {r.changed, r.stored, r.delta, kPackOk};
    return true;
}

[[gnu::noinline]] bool PackWriter::Verify1() {
    Unverify();
    pending1_.valid = false;
    // A sample record after the block's first record, in the version-1
    // layout (BuildSample, Commit), of a type of the fast path.
    const int code = var_.type_code;
    if (!(fast_ && version_ == 1 && open_ && used_ != 0 && blk_->Mgr().Version() == 1 &&
          pack1::FastType(var_, cur_)))
        return false;
    if (pack1::FastFloat(var_)) {
        // A float's value state stays finite on the fast path, in a scale
        // and at a resolution.
        res1_ = ToFloat(AsDouble(var_.resolution));
        inv_res1_ = 1.0f / res1_;
        k1_ = pack1::StateFloat(cur_.scale);
        last1_ = pack1::StateFloat(cur_.prev_raw);
        if (!(res1_ > 0) || !(k1_ > 0) || !std::isfinite(last1_) || cur_.nonfinite_run != 0)
            return false;
    }
    res1_bits_ = var_.resolution;
    fast_data_ = blk_->Data();
    fast_capacity_ = blk_->Capacity();
    verified_ = kVerified1 + code;
    return true;
}

[[gnu::always_inline]] inline bool PackWriter::Verified1() const {
    // The type (a float's rounding) and the resolution as verified.
    const int code = var_.type_code;
    return verified_ == kVerified1 + code && var_.resolution == res1_bits_ &&
           (!var_.no_rounding || !IsFloatCode(code));
}

[[gnu::always_inline]] inline bool PackWriter::Ready1(uint16_t status) {
    return (Verified1() || Verify1()) && status == (cur_.rec.status & 0xFFFF);
}

[[gnu::always_inline]] inline bool PackWriter::Round1(uint64_t value, bool force, bool build_all,
                                                      bool* changed, pack1::Rounded* q,
                                                      pack1::Built* b) {
    // PACK1::Quantize and the value part of PACK1::EncodeValue.
    const int code = var_.type_code;
    if (!IsFloatCode(code)) {
        pack1::RoundInt(cur_, code, value, force, q);
        *changed = q->changed;
        if (q->changed || build_all) pack1::BuildInt(cur_, code, *q, b);
        return true;
    }
    // A value beyond the float range (or not finite) is the codec's: no
    // test of the float after the narrowing then.
    const double xd = AsDouble(value);
    if (!(std::fabs(xd) <= std::numeric_limits<float>::max())) return false;
    const float x = static_cast<float>(xd);
    float steps;
    if (!pack1::RoundFloat(var_, cur_, last1_, res1_, inv_res1_, x, force, changed, &steps,
                           &q->stored))
        return false;
    q->changed = *changed;
    q->delta = OfDouble(steps);
    return !(*changed || build_all) ||
           pack1::BuildFloat(cur_, last1_, k1_, res1_, steps, q->stored, b);
}

[[gnu::always_inline]] inline int PackWriter::Commit1(uint32_t time, pack1::Built& b) {
    pack1::Appended a;
    if (!pack1::PutBuilt(var_, cur_, fast_data_ + used_, fast_capacity_ - used_, time, b, &a)) return 0;
    last1_ = b.next;
    used_ += a.len;
    unchanged_.valid = false;
    pending1_.valid = false;
    first_sample_ = false;
    // UpdateHeader on the version-1 layout; the last value is written again
    // when it did not change: cheaper than a branch the signal decides.
    uint8_t* h = blk_->block;
    BlkPut16(h + kBlk1UsedLength, static_cast<uint16_t>(used_));
    BlkPut32(h + kBlk1EndTime, time);
    BlkPut32(h + kBlk1Value2, b.header);
    value2_ = cur_.prev_raw;
    return a.encoded;
}

[[gnu::always_inline]] inline int PackWriter::StoreFast1(uint32_t time, uint64_t value,
                                                         uint16_t status, bool force,
                                                         bool changes_only) {
    if (!Ready1(status)) return 0;
    bool changed;
    pack1::Rounded q;
    pack1::Built b;
    if (!Round1(value, force, !changes_only, &changed, &q, &b)) return 0;
    if (changes_only && !(changed && q.stored != cur_.rec.value)) {
        // As AppendChanged: the value rounds as the last one.
        unchanged_ = {true, value, var_.resolution, var_.deadband, var_.no_rounding};
        uint8_t* end = blk_->block + kBlk1EndTime;
        if (time > BlkGet32(end)) BlkPut32(end, time);
        return -1;
    }
    return Commit1(time, b);
}

[[gnu::always_inline]] inline bool PackWriter::FastRound(uint64_t value, Quantized* q) const {
    const int code = cur_.type_code;
    if (!fast_ || version_ != 2 || (code != KT_FLOAT && code != KT_DOUBLE) ||
        var_.type_code != code || var_.no_rounding || cur_.nonfinite_run != 0)
        return false;
    const double r = AsDouble(var_.resolution);
    const uint64_t last = cur_.rec.value;
    const double nv = AsDouble(value), lv = AsDouble(last);
    if (r == 0 || !std::isfinite(nv) || !std::isfinite(lv)) return false;
    const double d = nv - lv;
    const bool changed = q->changed || (d != 0 && std::fabs(d) > var_.deadband);
    if (!changed) {
        *q = {false, last, OfDouble(0.0), kPackOk};
        return true;
    }
    double sv, dv;
    if (!pack2::RebuiltAtResolution(cur_, nv, pack2::Floor(nv / r + 0.5) * r, r, code == KT_FLOAT,
                                    &sv, &dv) ||
        !std::isfinite(sv) || !std::isfinite(dv))
        return false;
    if (code == KT_FLOAT) sv = ToFloat(sv);
    *q = {true, OfDouble(sv), OfDouble(dv), kPackOk};
    return true;
}

[[gnu::always_inline]] inline int PackWriter::FastRecord(uint8_t* out, uint32_t time,
                                                         uint16_t status, const Quantized& q) {
    const int code = cur_.type_code;
    const double k = AsDouble(cur_.scale);
    // Version 2, a float type held as itself, a scale, the status as before.
    if (!fast_ || version_ != 2 || (code != KT_FLOAT && code != KT_DOUBLE) ||
        cur_.rec.type_code != code || k == 0 || status != (cur_.rec.status & 0xFFFF))
        return 0;
    const bool is_f = code == KT_FLOAT;
    const double v = AsDouble(q.stored);
    const double p = AsDouble(cur_.prev_raw);
    uint8_t flag;
    int i = 1;
    double delta;
    // The value forms of the codec in its order, for a step in units of the
    // scale that fits two bytes; anything else is the codec's.
    if (!RepeatForm(p, AsDouble(cur_.prev_delta), v, is_f, &flag, &delta)) {
        const double rr = (v - p) / k;
        if (!(rr > -32768.5 && rr < 32767.5)) return 0;
        const int s = rr >= 0 ? static_cast<int>(rr + 0.5) : -static_cast<int>(0.5 - rr);
        const double step = pack2::SmallDelta(s, k, k);
        const double x = pack2::AddIn(p, step, is_f);
        const double tol = var_.exact_coding ? 0.0 : var_.deadband;
        const bool exact = var_.no_rounding && !cur_.resolution_mark;
        if (!(x == v || (!exact && tol > 0 && std::fabs(x - v) <= tol))) return 0;
        if (s == 0) {
            flag = 0x40;
        } else {
            delta = step;
            i = StepForm(s, &flag, out);
        }
    }
    int64_t steps;
    i = TimeStepForm(cur_, time, &flag, out, i, &steps);
    if (i == 0) return 0;
    out[0] = flag;
    TakeRecord(cur_, flag, status, pack2::AddIn(p, delta, is_f), delta, steps);
    TakeStepTime<false>(cur_);
    return i;
}

[[gnu::always_inline]] inline int PackWriter::Round(uint64_t value, Quantized* q) {
    if (FastRound(value, q) || FastRound1(value, q)) return q->result;
    q->result = codec_->Quantize(var_, cur_, &q->changed, value, &q->stored, &q->delta);
    return q->result;
}

[[gnu::always_inline]] inline int PackWriter::SampleRecord(uint8_t* out, bool at_start,
                                                           uint32_t time, uint64_t value,
                                                           uint16_t status, const Quantized* pre,
                                                           Quantized* q) {
    if (pre) {
        *q = *pre;
    } else if (Round(value, q) < 0 && q->result != kPackFloatErr) {
        return q->result;
    }
    const int n = FastRecord(out, time, status, *q);
    if (n > 0) return n;
    return codec_->EncodeRec(var_, cur_, out, at_start, 0, time, status, q->stored, q->delta);
}

int PackWriter::BuildSample(uint8_t* out, uint32_t time, uint64_t value, uint16_t status,
                            int* elide_at, const Quantized* pre, Quantized* q) {
    int len = 0;
    *elide_at = -1;
    // The first value of a block is always stored: the reader starts from 0.
    q->changed = first_sample_ || force_;
    if (version_ == 1) {
        // A version-1 reader cannot step on from a non-finite value: restart
        // the value chain first.
        if (NeedsRestart()) {
            len += codec_->EncodeSpecial(cur_, out + len, used_ + len == 0, 5, time, 0);
            q->changed = true;
            pre = nullptr;
            // The restart takes the block's scale again; a resolution changed
            // since needs its scale record once more.
            const int code = Canonical(var_.type_code);
            if (ToShort(6, cur_.scale) != ToShort(code, var_.resolution))
                len += codec_->EncodeSpecial(cur_, out + len, false, 2, time,
                                             ToWide(code, var_.resolution));
        }
        if ((cur_.rec.status & 0xFFFF) != status) {
            const int n = codec_->EncodeSpecial(cur_, out + len, used_ + len == 0, 6, time, status);
            if (n < 0) return n;
            len += n;
        }
    }
    const uint8_t old_flag = cur_.prev_sample_flag;
    const int n = SampleRecord(out + len, used_ + len == 0, time, value, status, pre, q);
    if (n < 0) return n;
    if (version_ == 1 && n >= 2 && out[len] == old_flag && ((out[len + 1] + 0x3F) & 0xFF) < 0x7F)
        *elide_at = len;
    return len + n;
}

void PackWriter::Commit(const uint8_t* rec, int len, int elide_at) {
    uint8_t* dst = blk_->Data() + used_;
    if (elide_at < 0) {
        std::memcpy(dst, rec, static_cast<size_t>(len));
        used_ += static_cast<uint32_t>(len);
    } else {
        // The repeated flag byte is left out; the first data byte b is stored
        // as b + 0x40, which the reader tells from a flag by its bit 7.
        std::memcpy(dst, rec, static_cast<size_t>(elide_at));
        dst[elide_at] = static_cast<uint8_t>(rec[elide_at + 1] + 0x40);
        std::memcpy(dst + elide_at + 1, rec + elide_at + 2,
                    static_cast<size_t>(len - elide_at - 2));
        used_ += static_cast<uint32_t>(len - 1);
    }
    UpdateHeader();
}

[[gnu::always_inline]] inline void PackWriter::UpdateHeader() {
    // Readers of the live block see it whole after every record: used
    // length, end time and last value current.
    if (v2_header_) {
        uint8_t* b = blk_->block;
        BlkPut16(b + kBlk2UsedLength, static_cast<uint16_t>(used_));
        BlkPut32(b + kBlk2EndTime, cur_.rec.time);
        if (cur_.prev_raw != value2_) {
            BlkPut64(b + kBlk2Value2, ToWide(Canonical(b[kBlk2TypeCode]), cur_.prev_raw));
            value2_ = cur_.prev_raw;
        }
        return;
    }
    blk_->SetUsedLength(used_);
    blk_->SetEndTime(cur_.rec.time);
    if (cur_.prev_raw != value2_) {
        blk_->Mgr().SetValue2(blk_->block, state_code_, cur_.prev_raw);
        value2_ = cur_.prev_raw;
    }
}

template <bool kF>
bool PackWriter::VerifyFloat() {
    constexpr int code = kF ? KT_FLOAT : KT_DOUBLE;
    Unverify();
    // The record's value is the value state: the last written value is p
    // (TakeRecord keeps it so).
    if (!Verified(code, cur_.rec.value == cur_.prev_raw)) return false;
    Unverify();
    fast_res_ = var_.resolution;
    const double r = AsDouble(fast_res_), k = AsDouble(cur_.scale);
    // The block steps in the resolution (a float's as a float).
    if (k == 0 || k != (kF ? static_cast<double>(ToFloat(r)) : r)) return false;
    inv_r_ = 1 / r;
    inv_k_ = 1 / k;
    quarter_k_ = std::fabs(k) * 0.25;
    // A resolution between 1e-30 and 1e30: its first million multiples, and
    // two-byte steps from them, stay far within the float range, and their
    // float sums lie within an eighth of a step of the exact ones.
    fast_sure_ = r >= 1e-30 && r <= 1e30;
    fast_per1_ = cur_.EffPeriod() == 1;
    // The header's last value is written as the type's (UpdateHeader).
    if (blk_->block[kBlk2TypeCode] != code) return false;
    // The last rounding, the cursor's multiple and its delta's steps may
    // belong to another scale.
    fast_value_at_ = ~cur_.prev_raw;
    fast_at_ = ~cur_.prev_raw;
    fast_pd_ = ~cur_.prev_delta;
    verified_ = code;
    return true;
}

template <bool kF>
[[gnu::always_inline]] inline bool PackWriter::FastFloatRoundAs(uint64_t value, bool force,
                                                                FastFloat* f) {
    constexpr int code = kF ? KT_FLOAT : KT_DOUBLE;
    if ((verified_ != code || var_.resolution != fast_res_) &&
        (version_ != 2 || !VerifyFloat<kF>()))
        return false;
    if (var_.type_code != code || var_.no_rounding) return false;
    const double r = AsDouble(var_.resolution), k = AsDouble(cur_.scale);
    const double p = AsDouble(cur_.prev_raw), nv = AsDouble(value);
    const double d = nv - p;
    if (!std::isfinite(d)) return false;
    f->p = p;
    f->k = k;
    f->is_f = kF;
    // d != 0 and |d| beyond the dead band, as |d| beyond the dead band or 0
    // (a NaN dead band stays NaN: no change, as before).
    f->changed = force || std::fabs(d) > std::max(var_.deadband, 0.0);
    f->v = p;
    f->step = 0;
    f->s = 0;
    f->value = value;
    f->same = true;
    // The cursor keeps its value and so its multiple (if it has one).
    const bool on_grid = fast_at_ == cur_.prev_raw;
    f->grid = on_grid;
    f->sure = false;
    f->index = fast_index_;
    if (!f->changed) return true;
    if (value == fast_value_ && cur_.prev_raw == fast_value_at_) {
        // The value rounded last time, and the cursor holds what it was
        // rounded to: that is within a quarter step of the sample on the
        // grid, and the step is 0.
        f->step = 0 * k;
        f->v = pack2::AddIn(p, f->step, kF);
        return true;
    }
    f->same = false;
    // Rounding (PACK2::Quantize): the reader's rebuilt value within a
    // quarter step of the sample rounded to the resolution. The codec's
    // divisions, by the reciprocals where their results are surely the
    // same: the sample well away from a tie between two multiples of r, the
    // rebuilt step well within a step of a whole one (a product differs from
    // the quotient by a few units in the last place).
    const double t = nv * inv_r_ + 0.5;
    // On the grid |t| < 1e6 and t - whole lies within (1e-6, 1 - 1e-6):
    // whole is floor(t), found by truncating t + 2^20 (positive). That sum
    // may round up to the next whole number only for a t within 2^-32 below
    // it, which the grid's test then refuses.
    int64_t index = 0;
    double whole = 0;
    bool grid = std::fabs(t) < 1e6;
    if (grid) {
        index = static_cast<int64_t>(t + 1048576.0) - 1048576;
        whole = static_cast<double>(index);
        grid = std::fabs(t - whole - 0.5) < 0.5 - 1e-6;
    }
    if (!grid) {
        whole = pack2::Floor(nv / r + 0.5);
        index = 0;
    }
    const double g = whole * r;
    // The step as whole numbers, the sample's multiple of the resolution
    // less the cursor's, where the codec's division surely gives it too:
    // the next cursor value then waits for one addition to this one, not
    // for the arithmetic that checks the step.
    const int64_t steps = index - fast_index_;
    int s = static_cast<int>(steps);
    // On a sure grid, the sample's multiple within a million steps, the
    // codec's (g - p) / k need not be computed: where the sum v below lies
    // within a quarter step of g (tested there), p + s x k lies within 0.32
    // steps of it (v differs from the sum by at most 0.062 steps), and so
    // the codec's division rounds to s. The cursor on the grid gives the
    // right s (off it, a wrong s would fail the test: the general path).
    const bool sure = fast_sure_ && grid && on_grid && steps >= -32765 && steps <= 32765;
    if (!sure) {
        const double qk = (g - p) * inv_k_;
        if (!(grid && on_grid && std::fabs(qk) < 32765.5 && std::fabs(qk - s) < 0.4) &&
            !DividedStep(qk, g, p, k, &s))
            return false;
    }
    // The codec's pack2::SmallDelta(s, k, k), k not 0 here.
    const double step = s * k;
    // On a sure grid the sum lies within the float range.
    const double v = sure && kF ? static_cast<double>(static_cast<float>(p + step))
                                : pack2::AddIn(p, step, kF);
    // Also false for a value or step beyond the double range, and for a sum
    // drifted beyond half a step of the sample, as the codec refuses them.
    if (!(std::fabs(v - g) < quarter_k_) || !pack2::WithinHalfStep(v, nv, 2 * quarter_k_, kF))
        return false;
    f->v = v;
    f->step = step;
    f->s = s;
    f->index = index;
    f->grid = grid;
    f->sure = sure;
    return true;
}

template <bool kF>
[[gnu::always_inline]] inline bool PackWriter::FastFloatFormAs(FastFloat* f) const {
    // The record (PACK2::EncodeRec): the first value form in the codec's
    // order (RepeatForm's, then the step). What the reader then holds: the
    // form's sum equals v, and so has its bits but for the sign of a zero.
    const double p = f->p, v = f->v;
    if (f->same) {
        // v is p: the first form, the others need not be tried (the value
        // repeats, which a signal keeps doing once it does). The delta kept
        // stays.
        f->rec = 0x40;
        f->len = 1;
        f->delta = 0.0;
        f->now = v == 0 ? p + 0.0 : v;
        f->known_step = cur_.prev_delta == fast_pd_;
        return true;
    }
    uint64_t word;
    const int len = StepWord(f->s, &word);
    const uint8_t step_flag = static_cast<uint8_t>(word);
    word &= ~uint64_t{0xFF};
    // Chosen without a branch: the signal decides, no predictor guesses it.
    if (f->sure && cur_.prev_delta == fast_pd_) {
        // On a sure grid the sums of different steps differ, so the step
        // alone tells the form: 0 the same value, the last delta's steps
        // (fast_sp_, not 0) or their negation its repeat or its reverse.
        // Each form's delta is then s x k, bit for bit, and (k > 0) the
        // reader's sum is v itself.
        // (fast_sp_ is not 0 while known: the three tests exclude each
        // other.)
        const int s = f->s, sp = fast_sp_;
        const unsigned up = s == sp, back = s == -sp;
        // All ones for the first three forms, by masks: no branch.
        const unsigned repeat = 0u - ((s == 0) | up | back);
        f->rec = word | (((0x40u | up << 4 | back << 5) & repeat) | (step_flag & ~repeat));
        f->len = len - static_cast<int>(static_cast<unsigned>(len - 1) & repeat);
        f->delta = f->step;
        f->now = v;
        f->known_step = true;
        return true;
    }
    // All forms tried and the first that holds chosen. The codec's step for
    // v is s again when v - p lies within a quarter step of s x k: its
    // division rounds to s.
    const double pd = AsDouble(cur_.prev_delta);
    const double up = pack2::AddIn(p, pd, kF), down = pack2::AddIn(p, -pd, kF);
    const bool same = v == p, repeat = up == v, back = down == v;
    // The first form that holds, by its bit: the last (the step) always does.
    const int form = std::countr_zero(static_cast<unsigned>(same | repeat << 1 | back << 2 | 8));
    // Left to the codec: a step form that would not give v (tested whole,
    // not after the form, which the signal decides).
    const bool off = (f->s == 0) | !(std::fabs((v - p) - f->step) < quarter_k_);
    if ((form == 3) & off) return false;
    // The form's flag, length so far, and what the reader adds, taken from
    // tables by the form: no branch.
    const uint8_t flags[4] = {0x40, 0x50, 0x60, step_flag};
    const int lens[4] = {1, 1, 1, len};
    const double deltas[4] = {0.0, pd, -pd, f->step};
    double now = v;
    if (v == 0) now = same ? p + 0.0 : repeat ? up : back ? down : v;
    f->rec = word | flags[form];
    f->len = lens[form];
    f->delta = deltas[form];
    f->now = now;
    // A step form's delta is s steps of the scale.
    f->known_step = form == 3;
    return true;
}

template <bool kF>
[[gnu::always_inline]] inline int PackWriter::FastFloatCommitAs(uint32_t time, uint16_t status,
                                                                const FastFloat& f) {
    // The time step, the record (flag, step bytes) into the block, the
    // cursor (what the reader adds and then holds) and the header.
    uint8_t rec[1 + 2 + 5];
    BlkPut64(rec, f.rec);
    uint8_t flag = static_cast<uint8_t>(f.rec);
    int64_t steps;
    const int i = fast_per1_ ? TimeStepForm<true>(cur_, time, &flag, rec, f.len, &steps)
                             : TimeStepForm<false>(cur_, time, &flag, rec, f.len, &steps);
    rec[0] = flag;
    if (i == 0) return 0;
    if (!CommitFast(rec, i)) return -i;
    TakeRecord(cur_, flag, status, f.now, f.delta, steps);
    if (fast_per1_)
        TakeStepTime<true>(cur_);
    else
        TakeStepTime<false>(cur_);
    // A value off the grid has no multiple to go by.
    fast_at_ = f.grid ? cur_.prev_raw : ~cur_.prev_raw;
    fast_index_ = f.index;
    fast_value_ = f.value;
    fast_value_at_ = f.changed ? cur_.prev_raw : ~cur_.prev_raw;
    // The delta kept is s steps of the scale (fast_sp_ kept on a zero
    // step), or unknown. (The caller checked the status.)
    fast_sp_ = f.s != 0 ? f.s : fast_sp_;
    fast_pd_ = f.known_step ? cur_.prev_delta : ~cur_.prev_delta;
    // The header as UpdateHeader writes it (VerifyFloat found the block of
    // the type), the last value each time: a store costs less than a test
    // the signal decides.
    uint8_t* b = blk_->block;
    BlkPut16(b + kBlk2UsedLength, static_cast<uint16_t>(used_));
    BlkPut32(b + kBlk2EndTime, cur_.rec.time);
    // A float's value is one already (a sum past the float range did not
    // pass the rounding).
    BlkPut64(b + kBlk2Value2, kF ? OfFloat(static_cast<float>(f.now)) : cur_.prev_raw);
    value2_ = cur_.prev_raw;
    return i;
}

template <bool kF>
[[gnu::always_inline]] inline int PackWriter::FastFloatTakeAs(uint32_t time, uint16_t status,
                                                              FastFloat& f) {
    if (status != (cur_.rec.status & 0xFFFF) || !FastFloatFormAs<kF>(&f)) return 0;
    return FastFloatCommitAs<kF>(time, status, f);
}

[[gnu::always_inline]] inline bool PackWriter::FastFloatRound(uint64_t value, bool force,
                                                              FastFloat* f) {
    const int code = cur_.type_code;
    if (code == KT_DOUBLE) return FastFloatRoundAs<false>(value, force, f);
    if (code == KT_FLOAT) return FastFloatRoundAs<true>(value, force, f);
    return false;
}

[[gnu::always_inline]] inline int PackWriter::FastFloatTake(uint32_t time, uint16_t status,
                                                            FastFloat& f) {
    return f.is_f ? FastFloatTakeAs<true>(time, status, f)
                  : FastFloatTakeAs<false>(time, status, f);
}

[[gnu::always_inline]] inline bool PackWriter::CommitFast(const uint8_t* rec, int i) {
    // A record that does not fit begins a new block (Store). (The block's
    // room as Verified found it.)
    if (used_ + static_cast<uint32_t>(i) > fast_capacity_) return false;
    uint8_t* out = fast_data_ + used_;
    // Mostly one byte: the loop then is not entered.
    out[0] = rec[0];
    for (int j = 1; j < i; ++j)
        out[j] = rec[j];
    Took(i);
    return true;
}

[[gnu::always_inline]] inline void PackWriter::Took(int i) {
    used_ += static_cast<uint32_t>(i);
    unchanged_.valid = false;
    cur_.rec.result = 0;
    first_sample_ = false;
}

[[gnu::always_inline]] inline bool PackWriter::Verified(int code, bool more) {
    if (verified_ == code) return true;
    if (!(fast_ && open_ && v2_header_ && version_ == 2 && code != 0 && cur_.type_code == code &&
          cur_.rec.type_code == code && cur_.nonfinite_run == 0 && more))
        return false;
    fast_data_ = blk_->Data();
    fast_capacity_ = blk_->Capacity();
    verified_ = code;
    return true;
}

[[gnu::always_inline]] inline bool PackWriter::FastIntCase() {
    const int code = cur_.type_code;
    return !IsFloatCode(code) && Verified(code, cur_.scale == 1) && var_.type_code == code &&
           AsInt(var_.resolution) <= 1;
}

[[gnu::always_inline]] inline int PackWriter::AppendFastInt(uint32_t time, uint64_t value,
                                                            uint16_t status) {
    if (!FastIntCase() || status != (cur_.rec.status & 0xFFFF)) return 0;
    const int code = cur_.type_code;
    // Rounding (PACK2::Quantize): without a resolution the value is stored
    // as it is, its delta taken from the last written value.
    const uint64_t d = value - cur_.rec.value;
    // The record (PACK2::EncodeRec): the reader's value state must be that
    // last value, and the step must fit four bytes.
    const int64_t s = static_cast<int64_t>(d);
    if (cur_.prev_raw != cur_.rec.value || s < INT32_MIN || s > INT32_MAX) return 0;
    uint8_t rec[1 + 4 + 5];
    uint8_t flag;
    int i = 1;
    if (d == 0) {
        flag = 0x40;
    } else if (d == cur_.prev_delta) {
        flag = 0x50;
    } else if (d == 0 - cur_.prev_delta) {
        flag = 0x60;
    } else if (s >= -14 && s <= 14) {
        flag = static_cast<uint8_t>((s < 0 ? s + 18 : s + 17) << 1);
    } else if (s >= -142 && s <= 142) {
        flag = 0;
        rec[i++] = static_cast<uint8_t>(s < 0 ? s + 14 : s - 15);
    } else if (s >= INT16_MIN && s <= INT16_MAX) {
        flag = 2;
        BlkPut16(rec + i, static_cast<uint16_t>(s));
        i += 2;
    } else {
        flag = 4;
        BlkPut32(rec + i, static_cast<uint32_t>(s));
        i += 4;
    }
    int64_t steps;
    i = TimeStepForm(cur_, time, &flag, rec, i, &steps);
    rec[0] = flag;
    if (i == 0) return 0;
    if (!CommitFast(rec, i)) return -i;
    // The cursor moves on as a reader of the record will.
    cur_.special = 0;
    cur_.cur_flag = flag;
    cur_.rec.status = status;
    if (d != 0) cur_.prev_delta = d;
    cur_.prev_raw += d;
    cur_.rec.value = OfInt(Narrow(code, AsInt(cur_.prev_raw)));
    cur_.steps = steps;
    pack2::TakeStepTime(cur_);
    UpdateHeader();
    return i;
}

[[gnu::noinline]] bool PackWriter::VerifyFactor(int code) {
    Unverify();
    // Nothing Prepare chose is taken on this path (and nothing is chosen
    // while it is verified).
    prepared_.valid = false;
    // A block without a scale, the header's last value written as the
    // type's (UpdateHeader).
    if (!Verified(code, AsDouble(cur_.scale) == 0)) return false;
    if (blk_->block[kBlk2TypeCode] != code) {
        Unverify();
        return false;
    }
    fast_per1_ = cur_.EffPeriod() == 1;
    verified_ = kVerifiedFactor + code;
    return true;
}

[[gnu::always_inline]] inline int PackWriter::FactorCode() {
    const int code = var_.type_code;
    // (A NaN resolution is one: the codec rounds with it.)
    if ((code != KT_FLOAT && code != KT_DOUBLE) || AsDouble(var_.resolution) != 0) return 0;
    return verified_ == kVerifiedFactor + code || VerifyFactor(code) ? code : 0;
}

template <bool kF>
[[gnu::always_inline]] inline bool PackWriter::FactorPrepareAs(uint64_t value, bool* significant,
                                                               uint64_t* stored, uint64_t* delta) {
    // PACK2::Quantize without a resolution, where the value, the last one
    // and the step between them are finite (else it counts a run of
    // non-finite values).
    const double nv = AsDouble(value);
    const double d = nv - AsDouble(cur_.rec.value);
    const double v = kF ? static_cast<double>(ToFloat(nv)) : nv;
    if (!std::isfinite(d) || !std::isfinite(v)) return false;
    const bool forced = *significant;
    // As PrepareOther then: an unforced change that is the value last stored
    // (a float's, as a float) is none.
    const bool changed =
        forced || (d != 0 && std::fabs(d) > var_.deadband && OfDouble(v) != cur_.rec.value);
    *significant = changed;
    *stored = changed ? OfDouble(v) : cur_.rec.value;
    *delta = changed ? OfDouble(d) : 0;
    return true;
}

template <bool kF>
[[gnu::always_inline]] inline int PackWriter::FactorTakeAs(uint32_t time, uint16_t status,
                                                           uint64_t value) {
    // The forced rounding as FactorPrepareAs does it: the value itself.
    const double nv = AsDouble(value);
    const double v = kF ? static_cast<double>(ToFloat(nv)) : nv;
    if (status != (cur_.rec.status & 0xFFFF) || !std::isfinite(nv - AsDouble(cur_.rec.value)) ||
        !std::isfinite(v))
        return 0;
    // The record (PACK2::EncodeRec): the repeat forms, the factor's steps,
    // or the value itself; then what the reader adds or takes, and holds.
    // The value field stays in a register (its bytes from the low one), the
    // time step field comes after it.
    const double p = AsDouble(cur_.prev_raw), f = cur_.factor;
    uint64_t field = 0;
    int len = 0;
    uint8_t flag;
    double delta, now;
    bool by_factor = false;
    if (RepeatForm(p, AsDouble(cur_.prev_delta), v, kF, &flag, &delta)) {
        now = pack2::AddIn(p, delta, kF);
    } else {
        int s = 0;
        uint16_t c = 0;
        const int form = pack2::FactorForm(p, v, f, kF, 14.5, &s, &c, &delta);
        by_factor = form != pack2::kFactorNone;
        field = c;
        if (form == pack2::kFactorSmall) {
            flag = static_cast<uint8_t>((s < 0 ? s + 18 : s + 17) << 1);
        } else if (form == pack2::kFactorLog1) {
            flag = 0;
            len = 1;
        } else if (form == pack2::kFactorLog2) {
            flag = 2;
            len = 2;
        }
        if (by_factor) {
            now = pack2::AddIn(p, delta, kF);
        } else {
            // Absolute: as a float where the value is one (a float's always).
            const float fv = ToFloat(v);
            const bool as_float = kF || static_cast<double>(fv) == v;
            flag = as_float ? 4 : 6;
            len = as_float ? 4 : 8;
            field = as_float ? OfFloat(fv) : OfDouble(v);
            now = as_float ? static_cast<double>(fv) : v;
            delta = now - p;
        }
    }
    uint8_t tail[1 + 5];
    int64_t steps;
    const int t = fast_per1_ ? TimeStepForm<true>(cur_, time, &flag, tail, 1, &steps)
                             : TimeStepForm<false>(cur_, time, &flag, tail, 1, &steps);
    if (t == 0) return 0;
    const int i = len + t;
    // A record that does not fit begins a new block (CommitFast).
    if (used_ + static_cast<uint32_t>(i) > fast_capacity_) return -i;
    uint8_t* out = fast_data_ + used_;
    out[0] = flag;
    if (len == 8) {
        BlkPut64(out + 1, field);
    } else if (len == 4) {
        BlkPut32(out + 1, static_cast<uint32_t>(field));
    } else {
        for (int j = 0; j < len; ++j)
            out[1 + j] = static_cast<uint8_t>(field >> (8 * j));
    }
    for (int j = 1; j < t; ++j)
        out[len + j] = tail[j];
    Took(i);
    cur_.special = 0;
    cur_.cur_flag = flag;
    cur_.rec.status = status;
    cur_.prev_raw = OfDouble(now);
    if (delta != 0) {
        cur_.prev_delta = OfDouble(delta);
        cur_.factor = by_factor ? std::fabs(f) : std::fabs(delta);
    }
    cur_.rec.value = cur_.prev_raw;
    cur_.steps = steps;
    if (fast_per1_)
        TakeStepTime<true>(cur_);
    else
        TakeStepTime<false>(cur_);
    // The header as UpdateHeader writes it (VerifyFactor found the block of
    // the type), as FastFloatCommitAs does.
    uint8_t* b = blk_->block;
    BlkPut16(b + kBlk2UsedLength, static_cast<uint16_t>(used_));
    BlkPut32(b + kBlk2EndTime, cur_.rec.time);
    BlkPut64(b + kBlk2Value2, kF ? OfFloat(static_cast<float>(now)) : cur_.prev_raw);
    value2_ = cur_.prev_raw;
    return i;
}

[[gnu::always_inline]] inline void PackWriter::HoldLast(uint32_t time) {
    if (v2_header_) {
        uint8_t* end = blk_->block + kBlk2EndTime;
        if (time > BlkGet32(end)) BlkPut32(end, time);
    } else if (time > blk_->EndTime()) {
        blk_->SetEndTime(time);
    }
}

int PackWriter::Append(uint32_t time, uint64_t value, uint16_t status) {
    // What Prepare chose holds only until the writer's next step.
    prepared_fast_.valid = false;
    // Each version's fast path out of line: neither waits for the other's
    // frame.
    if (version_ != 2) return AppendV1(time, value, status);
    return AppendV2(time, value, status);
}

[[gnu::noinline]] int PackWriter::AppendV1(uint32_t time, uint64_t value, uint16_t status) {
    if (StoreFast1(time, value, status, first_sample_) > 0) return kPackOk;
    return Store(time, value, status, nullptr);
}

[[gnu::noinline]] int PackWriter::AppendV2(uint32_t time, uint64_t value, uint16_t status) {
    FastFloat f;
    if (FastFloatRound(value, first_sample_, &f)) {
        const int n = FastFloatTake(time, status, f);
        if (n > 0) return kPackOk;
        if (n < 0) return NewBlockFor(time, value, status);
    }
    return AppendOther(time, value, status);
}

[[gnu::noinline]] int PackWriter::AppendOther(uint32_t time, uint64_t value, uint16_t status) {
    const int n = AppendFastInt(time, value, status);
    if (n > 0) return kPackOk;
    if (n < 0) return NewBlockFor(time, value, status);
    return Store(time, value, status, nullptr);
}

[[gnu::noinline]] int PackWriter::NewBlockFor(uint32_t time, uint64_t value, uint16_t status) {
    Flush();
    StartBlock(time, value);
    FastFloat f;
    if ((FastFloatRound(value, true, &f) && FastFloatTake(time, status, f) > 0) ||
        AppendFastInt(time, value, status) > 0)
        return kPackOk;
    return Store(time, value, status, nullptr);
}

int PackWriter::Store(uint32_t time, uint64_t value, uint16_t status, const Quantized* pre) {
    Unverify();
    unchanged_.valid = false;
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    if (!open_) {
        StartBlock(time, value);
        pre = nullptr;
    }
    Quantized q;
    q.changed = first_sample_;
    if (version_ == 2 && used_ + PACK::kMaxRecord <= blk_->Capacity()) {
        // A version-2 sample is one record (never shortened by flag elision):
        // where it surely fits, it is built in the block itself, behind the
        // used length that readers go by.
        const int n = SampleRecord(blk_->Data() + used_, used_ == 0, time, value, status, pre, &q);
        if (n < 0) {
            // The cursor may have moved on and there is no copy to go back
            // to: the block is handed on as it stands and the next sample
            // starts anew.
            Flush();
            return n;
        }
        used_ += static_cast<uint32_t>(n);
        UpdateHeader();
        cur_.rec.result = 0;
        first_sample_ = false;
        return q.result;
    }
    // Only a sample near the end of the block may not fit: the cursor is
    // kept to go back to only then.
    const bool may_overflow = used_ + kMaxSampleBytes > blk_->Capacity();
    if (may_overflow) save_ = cur_;
    uint8_t rec[kMaxSampleBytes];
    int elide_at;
    int len = BuildSample(rec, time, value, status, &elide_at, pre, &q);
    if (len < 0) {
        // Without a copy, as above.
        if (may_overflow)
            cur_ = save_;
        else
            Flush();
        return len;
    }
    if (used_ + len - (elide_at >= 0) > blk_->Capacity()) {
        cur_ = save_;
        Flush();
        StartBlock(time, value);
        len = BuildSample(rec, time, value, status, &elide_at, nullptr, &q);
        if (len < 0 || used_ + len - (elide_at >= 0) > blk_->Capacity()) {
            Flush();
            return len < 0 ? len : kPackBadArg;
        }
    }
    Commit(rec, len, elide_at);
    // Version 2 keeps what its reader rebuilds (EncodeRec moved the cursor
    // as the reader will); version 1 stores the rounded value itself.
    if (version_ == 1) cur_.rec.value = q.stored;
    cur_.rec.result = 0;
    first_sample_ = false;
    return q.result;
}

[[gnu::always_inline]] inline bool PackWriter::SameUnchanged(uint64_t value) const {
    return unchanged_.valid && unchanged_.value == value &&
           unchanged_.resolution == var_.resolution && unchanged_.deadband == var_.deadband &&
           unchanged_.no_rounding == var_.no_rounding;
}

int PackWriter::AppendChanged(uint32_t time, uint64_t value, uint16_t status) {
    prepared_fast_.valid = false;
    if (version_ != 2) return ChangedV1(time, value, status);
    if (!open_ || first_sample_ || (cur_.rec.status & 0xFFFF) != status)
        return Append(time, value, status);
    return ChangedV2(time, value, status);
}

[[gnu::noinline]] int PackWriter::ChangedV1(uint32_t time, uint64_t value, uint16_t status) {
    // The first sample of a block is stored in full.
    if (!first_sample_ && StoreFast1(time, value, status, false, true) != 0) return kPackOk;
    if (!open_ || first_sample_ || (cur_.rec.status & 0xFFFF) != status || NeedsRestart())
        return Append(time, value, status);
    return ChangedGeneral(time, value, status);
}

[[gnu::noinline]] int PackWriter::ChangedV2(uint32_t time, uint64_t value, uint16_t status) {
    // A sensor that holds its reading sends the same value again and again:
    // it rounds as it did last time, as long as nothing was stored since and
    // the variable's rounding settings are the same.
    if (SameUnchanged(value)) {
        HoldLast(time);
        return kPackOk;
    }
    // The fast paths: the rounding decides between holding the last value
    // and the record, as ChangedGeneral does.
    FastFloat f;
    if (FastFloatRound(value, false, &f)) {
        if (!f.changed || OfDouble(f.v) == cur_.rec.value) {
            unchanged_ = {true, value, var_.resolution, var_.deadband, var_.no_rounding};
            HoldLast(time);
            return kPackOk;
        }
        const int n = FastFloatTake(time, status, f);
        if (n > 0) return kPackOk;
        if (n < 0) return NewBlockFor(time, value, status);
    } else if (FastIntCase()) {
        // Without a resolution every other value is a change, stored as it is.
        if (value == cur_.rec.value) {
            HoldLast(time);
            return kPackOk;
        }
        const int n = AppendFastInt(time, value, status);
        if (n > 0) return kPackOk;
        if (n < 0) return NewBlockFor(time, value, status);
    }
    return ChangedGeneral(time, value, status);
}

[[gnu::noinline]] int PackWriter::ChangedGeneral(uint32_t time, uint64_t value, uint16_t status) {
    Unverify();
    // A held reading rounds as last time (as in ChangedV2).
    if (!SameUnchanged(value)) {
        // One rounding serves both the test and the record.
        Quantized q;
        if (Round(value, &q) < 0 && q.result != kPackFloatErr) return q.result;
        if (q.changed && q.stored != cur_.rec.value) return Store(time, value, status, &q);
        // A non-finite value is counted on its run each time.
        unchanged_ = {q.result == kPackOk, value, var_.resolution, var_.deadband, var_.no_rounding};
        if (q.result != kPackOk) return q.result;
    }
    HoldLast(time);
    return kPackOk;
}

int PackWriter::ScaleChanged(uint32_t time) {
    Unverify();
    unchanged_.valid = false;
    if (!open_) return kPackOk;
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 2, time,
                                        ToWide(Canonical(var_.type_code), var_.resolution));
    if (n <= 0) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    if (used_ + n > blk_->Capacity()) {
        cur_ = save;
        Flush();
        return kPackOk;
    }
    Commit(rec, n, -1);
    return kPackOk;
}

int PackWriter::AppendBreak(uint32_t time) {
    Unverify();
    unchanged_.valid = false;
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    if (!open_) StartBlock(time, 0);
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 4, time, 0);
    if (n > 0 && used_ + n > blk_->Capacity()) {
        cur_ = save;
        Flush();
        StartBlock(time, 0);
        n = codec_->EncodeSpecial(cur_, rec, used_ == 0, 4, time, 0);
    }
    if (n <= 0) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    Commit(rec, n, -1);
    return kPackOk;
}

// ---- record level ----

void PackWriter::StartAt(DataBlk* blk, uint32_t time) {
    blk_ = blk != nullptr ? blk : &own_;
    version_ = var_.pack_version == 1 ? 1 : 2;
    codec_ = PACK::ForVersion(version_);
    StartBlock(time, 0);
}

int PackWriter::Resume(DataBlk* blk, uint32_t* records, uint32_t* last_data_time,
                       uint32_t* last_status) {
    Unverify();
    blk_ = blk;
    version_ = blk->Version() == 1 ? 1 : 2;
    codec_ = PACK::ForVersion(version_);
    unchanged_.valid = false;
    cur_.Init(blk_, &var_);
    state_code_ = cur_.StateCode();
    v2_header_ = &blk_->Mgr() == &DataBlkMgr::ForVersion(2);
    // Every sample of the block in one batch: a block holds fewer records
    // than bytes, and one more holds its last value to its end time.
    std::vector<PackSample> samples(kBlkSize + 1);
    int st = kPackOk;
    const int n =
        cur_.DecodeSamples(samples.data(), static_cast<int>(samples.size()), UINT32_MAX, &st);
    *records = static_cast<uint32_t>(n);
    // The walk adds the held sample at the end time (PackWalk); the same walk
    // of the block without its end time tells whether it did.
    DataBlk bare(*blk_);
    bare.SetEndTime(0);
    RDSTAT plain;
    plain.Init(&bare, &var_);
    std::vector<PackSample> records_only(samples.size());
    int st_bare = kPackOk;
    held_to_end_ =
        n > 0 && plain.DecodeSamples(records_only.data(), static_cast<int>(records_only.size()),
                                     UINT32_MAX, &st_bare) == n - 1;
    for (int i = n - 1; i >= 0; --i) {
        if (samples[static_cast<size_t>(i)].result == kPackOk) {
            *last_data_time = samples[static_cast<size_t>(i)].time;
            *last_status = samples[static_cast<size_t>(i)].status;
            break;
        }
    }
    used_ = blk_->UsedLength();
    // The header's last value is written again with the next record.
    value2_ = ~cur_.prev_raw;
    open_ = true;
    // The next sample of a continued block is stored in full.
    first_sample_ = true;
    return st;
}

void PackWriter::Detach() {
    Unverify();
    blk_ = &own_;
    open_ = false;
    used_ = 0;
    first_sample_ = true;
}

PackWriter::Prepared PackWriter::PrepareKey(const PACK* codec, uint64_t value) const {
    Prepared k;
    k.value = value;
    k.codec = codec;
    k.last = cur_.rec.value;
    k.prev_raw = cur_.prev_raw;
    k.scale = cur_.scale;
    k.resolution = var_.resolution;
    k.deadband = var_.deadband;
    k.no_rounding = var_.no_rounding;
    k.resolution_mark = cur_.resolution_mark;
    k.type_code = var_.type_code;
    return k;
}

bool PackWriter::SameKey(const Prepared& a, const Prepared& b) {
    return a.value == b.value && a.codec == b.codec && a.last == b.last &&
           a.prev_raw == b.prev_raw && a.scale == b.scale && a.resolution == b.resolution &&
           a.deadband == b.deadband && a.no_rounding == b.no_rounding &&
           a.resolution_mark == b.resolution_mark && a.type_code == b.type_code;
}

// The codec's rounding for Prepare, out of the fast paths' frame.
[[gnu::noinline]] int PackWriter::PrepareCodec(uint64_t value, bool* significant, uint64_t* stored,
                                               uint64_t* delta) {
    Unverify();
    if (Canonical(var_.type_code) == 0) return kPackBadType;
    const PACK* codec = open_ ? codec_ : PACK::ForVersion(var_.pack_version == 1 ? 1 : 2);
    Prepared key = PrepareKey(codec, value);
    const int r = codec->Quantize(var_, cur_, significant, value, stored, delta);
    // A significant value is rounded as if forced: Record can take it.
    if (*significant && (r == kPackOk || r == kPackFloatErr)) {
        key.q = {true, *stored, *delta, r};
        key.valid = true;
        prepared_ = key;
    }
    return r == kPackFloatErr ? kPackOk : r;
}

[[gnu::noinline]] int PackWriter::PrepareOther(uint64_t value, bool* significant, uint64_t* stored,
                                               uint64_t* delta) {
    prepared_.valid = false;
    prepared_fast_.valid = false;
    const bool forced = *significant;
    const int r = PrepareCodec(value, significant, stored, delta);
    // The codec counts any change beyond the dead band, but a sensor's
    // reading held at a resolution seldom equals the stored multiple bit for
    // bit: a record of no step would follow every reading.
    if (r == kPackOk && !forced && *significant && *stored == cur_.rec.value) {
        *significant = false;
        *delta = 0;
        prepared_.valid = false;
    }
    return r;
}

int PackWriter::Prepare(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta) {
    // Each version's path out of line (as Append's): neither waits for the
    // other's frame. A float without a resolution needs no frame of its own.
    // (What Prepare chose before is not valid while the writer is verified
    // for it.)
    if (version_ == 1) return PrepareV1(value, significant, stored, delta);
    if (const int code = FactorCode();
        code != 0 && (code == KT_FLOAT ? FactorPrepareAs<true>(value, significant, stored, delta)
                                       : FactorPrepareAs<false>(value, significant, stored, delta)))
        return kPackOk;
    return PrepareV2(value, significant, stored, delta);
}

[[gnu::noinline]] int PackWriter::PrepareV1(uint64_t value, bool* significant, uint64_t* stored,
                                            uint64_t* delta) {
    // Version 1's fast path: the rounding, and for a change the value part
    // of its record, which Record of the same value takes.
    pending1_.valid = false;
    bool changed;
    pack1::Rounded q;
    const bool forced = *significant;
    if (open_ && (Verified1() || Verify1()) &&
        Round1(value, forced, false, &changed, &q, &pending1_.b)) {
        prepared_.valid = false;
        prepared_fast_.valid = false;
        // As PrepareOther: an unforced change that rounds to the value last
        // stored is none.
        if (changed && !forced && q.stored == cur_.rec.value) changed = false;
        *significant = changed;
        *stored = changed ? q.stored : cur_.rec.value;
        *delta = changed ? q.delta : 0;
        pending1_.valid = changed;
        pending1_.value = value;
        return kPackOk;
    }
    return PrepareOther(value, significant, stored, delta);
}

[[gnu::noinline]] int PackWriter::PrepareV2(uint64_t value, bool* significant, uint64_t* stored,
                                            uint64_t* delta) {
    prepared_.valid = false;
    prepared_fast_.valid = false;
    // The fast float path's rounding, as the codec's; Record takes a change
    // from it, as it takes the codec's, and the record's form too.
    FastFloat f;
    const bool forced = *significant;
    if (version_ == 2 && FastFloatRound(value, forced, &f)) {
        // PrepareOther's test at its end, here already: an unforced change
        // that rounds to the value last stored is none.
        if (!f.changed || (!forced && OfDouble(f.v) == cur_.rec.value)) {
            *significant = false;
            *stored = cur_.rec.value;
            *delta = 0;
            return kPackOk;
        }
        *significant = true;
        *stored = OfDouble(f.v);
        *delta = OfDouble(f.step);
        // Record of this value with nothing else done to the writer in
        // between (every other step clears valid) only commits it.
        if (!(f.is_f ? FastFloatFormAs<true>(&f) : FastFloatFormAs<false>(&f))) return kPackOk;
        prepared_fast_.valid = true;
        prepared_fast_.value = value;
        // What FastFloatCommitAs reads, from the registers that hold it.
        FastFloat& pf = prepared_fast_.f;
        pf.rec = f.rec;
        pf.len = f.len;
        pf.delta = f.delta;
        pf.now = f.now;
        pf.known_step = f.known_step;
        pf.s = f.s;
        pf.index = f.index;
        pf.value = f.value;
        pf.grid = f.grid;
        pf.changed = f.changed;
        pf.is_f = f.is_f;
        return kPackOk;
    }
    if (version_ == 2 && FastIntCase()) {
        // Without a resolution every other value is a change, stored as it
        // is (no test at PrepareOther's end can hold).
        *significant = forced || value != cur_.rec.value;
        *stored = *significant ? value : cur_.rec.value;
        *delta = *significant ? value - cur_.rec.value : 0;
        return kPackOk;
    }
    return PrepareOther(value, significant, stored, delta);
}

// Record's general path, out of the fast paths' frame: the cursor's copy
// and the record's buffer stay off it.
[[gnu::noinline]] int PackWriter::RecordGeneral(uint32_t time, uint16_t status, uint64_t value,
                                                int* encoded) {
    Unverify();
    const WRSTAT save = cur_;
    uint8_t rec[kMaxSampleBytes];
    int elide_at;
    Quantized q;
    // The rounding Prepare did for this value on this cursor serves again.
    const bool prepared = prepared_.valid && SameKey(prepared_, PrepareKey(codec_, value));
    prepared_.valid = false;
    // The caller decided that the sample is stored.
    force_ = true;
    const int len =
        BuildSample(rec, time, value, status, &elide_at, prepared ? &prepared_.q : nullptr, &q);
    force_ = false;
    *encoded = len;
    if (len < 1) {
        // The codec refused: the block and the cursor stay as they were.
        cur_ = save;
        return len < 0 ? len : kPackBadArg;
    }
    if (used_ + len - (elide_at >= 0) > blk_->Capacity()) {
        cur_ = save;
        return kRecordNoRoom;
    }
    Commit(rec, len, elide_at);
    // As in Store: version 2 keeps what its reader rebuilds.
    if (version_ == 1) cur_.rec.value = q.stored;
    cur_.rec.result = 0;
    first_sample_ = false;
    return kPackOk;
}

int PackWriter::Record(uint32_t time, uint16_t status, uint64_t value, int* encoded) {
    // Each version's path out of line, as in Prepare; a float without a
    // resolution here.
    if (version_ == 1) return RecordV1(time, status, value, encoded);
    if (const int code = FactorCode(); code != 0) {
        const int n = code == KT_DOUBLE ? FactorTakeAs<false>(time, status, value)
                                        : FactorTakeAs<true>(time, status, value);
        if (n > 0) {
            *encoded = n;
            return kPackOk;
        }
        if (n < 0) {
            // No room: nothing changed; the caller begins the next block.
            *encoded = -n;
            unchanged_.valid = false;
            return kRecordNoRoom;
        }
    }
    return RecordV2(time, status, value, encoded);
}

[[gnu::noinline]] int PackWriter::RecordV2(uint32_t time, uint16_t status, uint64_t value,
                                           int* encoded) {
    // The fast paths store the sample as forced. A changed value's rounding
    // is the forced one: what Prepare chose for this value, rounding and
    // record form, serves while nothing else was done to the writer (every
    // other step clears valid) and the resolution and rounding are the same.
    const PreparedFast& pf = prepared_fast_;
    if (pf.valid && pf.value == value && var_.resolution == fast_res_ && !var_.no_rounding &&
        status == (cur_.rec.status & 0xFFFF)) {
        prepared_fast_.valid = false;
        // (Prepare's fast path left no codec rounding to take: prepared_ is
        // not valid.)
        const int n = pf.f.is_f ? FastFloatCommitAs<true>(time, status, pf.f)
                                : FastFloatCommitAs<false>(time, status, pf.f);
        if (n > 0) {
            *encoded = n;
            return kPackOk;
        }
        if (n < 0) {
            // No room: nothing changed; the caller begins the next block.
            *encoded = -n;
            unchanged_.valid = false;
            return kRecordNoRoom;
        }
    } else if (version_ == 2) {
        // The integer fast path (it answers 0 at once for a float).
        prepared_fast_.valid = false;
        const int n = AppendFastInt(time, value, status);
        if (n > 0) {
            prepared_.valid = false;
            *encoded = n;
            return kPackOk;
        }
        if (n < 0) {
            prepared_.valid = false;
            *encoded = -n;
            unchanged_.valid = false;
            return kRecordNoRoom;
        }
    }
    return RecordOther(time, status, value, encoded);
}

// Record past Prepare's choice, out of its frame: the fast paths from the
// sample, or the general path.
[[gnu::noinline]] int PackWriter::RecordOther(uint32_t time, uint16_t status, uint64_t value,
                                              int* encoded) {
    *encoded = 0;
    prepared_fast_.valid = false;
    if (!open_) return kRecordNoRoom;
    if (version_ == 2) {
        FastFloat f;
        if (FastFloatRound(value, true, &f)) {
            *encoded = FastFloatTake(time, status, f);
        } else {
            *encoded = AppendFastInt(time, value, status);
        }
        if (*encoded != 0) {
            prepared_.valid = false;
            if (*encoded > 0) return kPackOk;
            // No room: nothing changed; the caller begins the next block.
            *encoded = -*encoded;
            unchanged_.valid = false;
            return kRecordNoRoom;
        }
    }
    Unverify();
    unchanged_.valid = false;
    return RecordGeneral(time, status, value, encoded);
}

// PrepareV1's fast path and RecordV1's with the record Prepare built, fused:
// the record stays in registers and the writer is verified once.
[[gnu::noinline]] int PackWriter::PrepareRecordV1(uint32_t time, uint16_t status, uint64_t value,
                                                  Sample* s) {
    const bool forced = s->significant;
    bool changed;
    pack1::Rounded q;
    pack1::Built b;
    if (open_ && Ready1(status) && Round1(value, forced, false, &changed, &q, &b)) {
        prepared_.valid = false;
        prepared_fast_.valid = false;
        pending1_.valid = false;
        // As PrepareV1.
        if (changed && !forced && q.stored == cur_.rec.value) changed = false;
        s->significant = changed;
        if (!changed) {
            s->stored = cur_.rec.value;
            s->delta = 0;
            return kPackOk;
        }
        s->stored = q.stored;
        s->delta = q.delta;
        const int n = Commit1(time, b);
        if (n > 0) {
            s->recorded = kPackOk;
            s->encoded = n;
            return kPackOk;
        }
        // No room: RecordV1 past the record Prepare built (which it drops
        // on verifying the writer again).
        s->recorded = RecordV1(time, status, value, &s->encoded);
        return kPackOk;
    }
    return PrepareThenRecord(time, status, value, s);
}

// Record of a version-1 sample: the record Prepare built, the fast path
// from the sample, or the general one.
[[gnu::noinline]] int PackWriter::RecordV1(uint32_t time, uint16_t status, uint64_t value,
                                           int* encoded) {
    *encoded = 0;
    if (!open_) return kRecordNoRoom;
    // The record Prepare built for this value serves while nothing touched
    // the writer since (Commit1 and Verify1 drop it), the type and
    // resolution are the same and no status record goes before it.
    if (pending1_.valid && pending1_.value == value && Verified1() &&
        status == (cur_.rec.status & 0xFFFF)) {
        *encoded = Commit1(time, pending1_.b);
        if (*encoded > 0) return kPackOk;
    }
    Unverify();
    unchanged_.valid = false;
    // The fast path where Prepare built no record for it: the sample is
    // stored, rounded again (forced).
    *encoded = StoreFast1(time, value, status, true);
    if (*encoded > 0) {
        prepared_.valid = false;
        return kPackOk;
    }
    return RecordGeneral(time, status, value, encoded);
}

int PackWriter::Special(int code, uint32_t time, uint64_t arg, int* encoded) {
    Unverify();
    *encoded = 0;
    if (!open_) return kRecordNoRoom;
    // Version 2 carries the status and the resumption in its sample records.
    if (version_ != 1 && (code == 5 || code == 6 || code == 7)) return kPackOk;
    // Version 1 stores no period: the cursor takes it, the block nothing.
    if (version_ == 1 && code == 8) {
        cur_.rate = static_cast<uint32_t>(arg);
        return kPackOk;
    }
    unchanged_.valid = false;
    const WRSTAT save = cur_;
    uint8_t rec[PACK::kMaxRecord];
    const int n = codec_->EncodeSpecial(cur_, rec, used_ == 0, code, time, arg);
    *encoded = n;
    if (n < 1) {
        cur_ = save;
        return n < 0 ? n : kPackBadArg;
    }
    if (used_ + n > blk_->Capacity()) {
        cur_ = save;
        return kRecordNoRoom;
    }
    const uint32_t end = blk_->EndTime();
    Commit(rec, n, -1);
    // Status records carry no time of their own.
    if (code == 6 || code == 7) blk_->SetEndTime(end);
    if (code == 4) first_sample_ = true;
    return kPackOk;
}

void PackWriter::Flush() {
    Unverify();
    unchanged_.valid = false;
    if (open_ && used_ > 0) sink_(*blk_);
    open_ = false;
}

}  // namespace kelda
