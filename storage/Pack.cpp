/*
 * Holds the three shared codec objects and the cursor and codec code built on them, and decodes
 * version-0 records. Init binds a block and a variable and calls Reset. Reset picks the codec: the
 * block's version first, then the variable's pack version, then version 2. It then loads time
 * base, period and scale into the cursor. DecodeNext and DecodeSamples send each read to the
 * reader of the codec's kind. The common DecodeRec reads a flag and then either value and time
 * fields or a special record, through the per-version field hooks. Timing counters of the record
 * decoders feed one shut-down report.
 */
#include "storage/Pack.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/Bremtime.h"
#include "storage/Deb.h"
#include "storage/Pack1.h"
#include "storage/Pack2.h"
#include "storage/PackLog.h"
#include "storage/PackValue.h"
#include "storage/PackWalk.h"

namespace kelda {

using namespace packval;

namespace {

// Namespace-scope constants, so the pointers that ForVersion, ForVar and Default hand out stay
// valid for the life of the process.
const PACK0 g_pack0;
const PACK1 g_pack1;
const PACK2 g_pack2;

}  // namespace

// ---------------------------------------------------------------------------
// Codec selection

const PACK* PACK::ForVersion(uint32_t version) {
    // Only versions 0 to 2 have a codec; any other version gives null.
    switch (version) {
        case 0:
            return &g_pack0;
        case 1:
            return &g_pack1;
        case 2:
            return &g_pack2;
        default:
            return nullptr;
    }
}

const PACK* PACK::ForVar(const PackVar* var) {
    // A null variable or an unknown pack version falls back on version 2, so ForVar never returns
    // null; for example, pack_version 7 gives null from ForVersion and then g_pack2.
    if (!var) return &g_pack2;
    const PACK* c = ForVersion(static_cast<uint32_t>(var->pack_version));
    return c ? c : &g_pack2;
}

const PACK& PACK::Default() {
    return g_pack2;
}

// ---------------------------------------------------------------------------
// Cursor

int RDSTAT::StateCode() const {
    // Kinds 0 and 1 keep their state in the storage-class form and kind 2 in the canonical type; a
    // cursor with no codec yet uses the canonical type.
    return codec && codec->kind < 2 ? StorageCode(type_code) : Canonical(type_code);
}

void RDSTAT::Init(DataBlk* block, const PackVar* variable) {
    var = variable;
    blk = block;
    const int block_code = block ? Canonical(block->GetTypeCode()) : 0;
    const int var_code = variable ? Canonical(variable->type_code) : 0;
    // The block's code wins for the cursor and the variable's code wins for the record, so
    // rec.value comes out in the variable's type: block 4 and variable 6 give type_code 4 and
    // rec.type_code 6.
    type_code = static_cast<int8_t>(block_code != 0 ? block_code : var_code);
    rec.type_code = static_cast<int8_t>(var_code != 0 ? var_code : type_code);
    rec.value = 0;
    prev_raw = 0;
    // Must follow the binding, since Reset chooses the codec and state from blk and var.
    Reset();
}

void RDSTAT::Reset() {
    rec.Clear();
    DropQuick();
    base_time = 0;
    prev_raw = 0;
    special = 0;
    const PACK* by_block = blk ? PACK::ForVersion(blk->Version()) : nullptr;
    codec = by_block ? by_block : PACK::ForVar(var);
    // Without a block, the period and the initial scale come from the codec. With one, they come
    // from the block header, and the scale is read in StateCode form, which needs the codec chosen
    // just above.
    if (!blk) {
        period = static_cast<int32_t>(codec->period_without_block);
        scale = codec->InitState(IsFloatCode(type_code));
    } else {
        rec.time = base_time = blk->BeginTime();
        period = blk->Period();
        scale = blk->Mgr().GetValue1(blk->block, StateCode());
    }
    prev_delta = 0;
    pos = -1;
    last_len = 0;
    prev_sample_flag = 0;
    cur_flag = 0;
    factor = 1.0;
    // A non-zero fixed rate of the codec overrides the variable's rate; with neither, the rate is
    // 0.
    rate = codec->fixed_rate ? codec->fixed_rate : (var ? var->rate : 0);
    steps = codec->steps_at_start;
    rec.status = codec->default_status;
}

void RDSTAT::Assign(const RDSTAT& src) {
    var = src.var;
    type_code = src.type_code;
    blk = src.blk;
    codec = src.codec;
    CopyState(src);
}

void RDSTAT::CopyState(const RDSTAT& src) {
    rec = src.rec;
    base_time = src.base_time;
    prev_raw = src.prev_raw;
    period = src.period;
    scale = src.scale;
    // A source still before its first record (-1) leaves this cursor at offset 0.
    pos = src.pos < 0 ? 0 : src.pos;
    last_len = src.last_len;
    prev_sample_flag = src.prev_sample_flag;
    cur_flag = src.cur_flag;
    factor = src.factor;
    rate = src.rate;
    steps = src.steps;
    prev_delta = src.prev_delta;
    // The quick reader's cached float forms describe the old state, so it is dropped.
    DropQuick();
}

int RDSTAT::DecodeNext() {
    // Read on by the reader the codec chose before.
    if (quick_next) return quick_next(*this);
    // Without a codec, the variable's codec is used. Kind 2 and kind 1 go to their own readers,
    // and the rest to the common block walk one sample at a time.
    const PACK* c = codec ? codec : PACK::ForVar(var);
    if (c->kind == 2) return PACK2::DecodeNext(*this);
    if (c->kind == 1) return static_cast<const PACK1*>(c)->DecodeNext(*this);
    return c->DecodeBlock(*this, false);
}

int RDSTAT::DecodeSamples(PackSample* out, int max, uint32_t until, int* status) {
    // The batch walk moves the state without updating the quick reader's cached fields.
    DropQuick();
    const PACK* c = codec ? codec : PACK::ForVar(var);
    if (c->kind == 2) return PACK2::WalkSamples(*this, out, max, until, status);
    if (c->kind == 1)
        return static_cast<const PACK1*>(c)->WalkSamples(*this, out, max, until, status);
    // The lambda captures the codec, since this is the cursor here; each record is decoded by the
    // codec's DecodeRec.
    const PACK* self = c;
    return WalkSamples<false>(
        *this, out, max, until, status,
        [self](uint8_t* data, RDSTAT& cur, bool at_start, bool* more, bool* gap, bool* bad) {
            return self->DecodeRec(data, cur, at_start, more, gap, bad);
        });
}

std::string RDSTAT::Label() const {
    std::string text = var ? var->log_name : std::string("NULL");
    text += '[';
    if (blk) {
        char index[16];
        std::snprintf(index, sizeof index, "%8.8X", static_cast<uint32_t>(blk->cur_index));
        text += ArcTimeToText(rec.time) + ": " + index;
    } else {
        text += "?: ?";
    }
    // A cursor before its first record (-1) shows position 0.
    text += '.' + std::to_string(pos < 0 ? 0 : pos) + ']';
    return text;
}

void RDSTAT::RestartValues(int64_t step_count) {
    rec.Clear();
    base_time = 0;
    prev_raw = 0;
    prev_delta = 0;
    steps = step_count;
    DropQuick();
}

void WRSTAT::LogNonFiniteRunEnd(const PackVar& variable) {
    // Only a run longer than one gets a count line; the counter restarts either way.
    if (nonfinite_run > 1)
        PackLog(0x4001, "%u non-finite values in a row while writing %s", nonfinite_run,
                variable.log_name.c_str());
    nonfinite_run = 0;
}

void RDSTAT::TakeBlockPeriodAndScale() {
    period = blk ? blk->Period() : 0;
    // Without a block, both become 0. The quick reader is dropped because it was chosen by the
    // scale.
    scale = blk ? blk->Mgr().GetValue1(blk->block, StateCode()) : 0;
    DropQuick();
}

// ---------------------------------------------------------------------------
// Common codec operations

uint64_t PACK::InitState(bool) const {
    // Base behaviour: initial state 0, and every other hook answers kPackNotImpl unless a codec
    // overrides it.
    return 0;
}
int PACK::EncodeTime(RDSTAT&, uint8_t*, bool, uint32_t, int32_t) const {
    return kPackNotImpl;
}
int PACK::EncodeValue(const PackVar&, RDSTAT&, uint8_t*, uint8_t*, uint64_t) const {
    return kPackNotImpl;
}
int PACK::EncodeSpecial(WRSTAT&, uint8_t*, bool, int, uint32_t, uint64_t) const {
    return kPackNotImpl;
}
int PACK::Quantize(const PackVar&, WRSTAT&, bool*, uint64_t, uint64_t*, uint64_t*) const {
    return kPackNotImpl;
}
int PACK::EncodeStatus(uint8_t*, uint16_t, uint16_t) const {
    return kPackNotImpl;
}
int PACK::DecodeStatus(const uint8_t*, uint16_t*, uint16_t) const {
    return kPackNotImpl;
}
int PACK::DecodeTime(const uint8_t*, RDSTAT&, bool, int) const {
    return kPackNotImpl;
}
int PACK::DecodeValue(const uint8_t*, RDSTAT&, bool*) const {
    return kPackNotImpl;
}
int PACK::DecodeSpecial(const uint8_t*, RDSTAT&, bool, uint8_t, bool*, bool*) const {
    return kPackNotImpl;
}

int PACK::EncodeRec(const PackVar& var, WRSTAT& cur, uint8_t* out, bool at_start, uint8_t flag,
                    uint32_t time, uint16_t, uint64_t, uint64_t delta) const {
    // The value field goes after the flag byte, and EncodeValue ORs its width and sign bits into
    // flag.
    const int n = EncodeValue(var, cur, out + 1, &flag, delta);
    if (n < 0) return n;
    const int code = EncodeTime(cur, out + 1 + n, at_start, time, var.period);
    if (code < 0) return code;
    // The time code goes into bits 2-3, where DecodeRec reads it back: time code 2 adds 8 to the
    // flag and a 2-byte time field.
    flag = static_cast<uint8_t>(flag | code << 2);
    out[0] = flag;
    // The cursor's value state moves exactly as a reader's will on this record.
    cur.prev_sample_flag = flag;
    cur.cur_flag = flag;
    bool bad = false;
    // prev_sample_flag must be set first because the value decoder reads the width from it; its
    // bad result is not used here.
    DecodeValue(out + 1, cur, &bad);
    // For example, a 2-byte value with time code 3 gives 1 + 2 + 4 = 7 bytes.
    return 1 + n + PackFieldSize(code);
}

int PACK::DecodeRec(uint8_t* data, RDSTAT& cur, bool at_start, bool* more, bool* gap,
                    bool* bad) const {
    cur.special = 0;
    cur.DropQuick();
    uint8_t flag;
    int used;
    // A set high bit marks an explicit flag byte, which takes one byte.
    if (data[0] & 0x80) {
        flag = data[0];
        used = 1;
    } else {
        // Flag elision: the previous sample flag, and the first data byte
        // stored as b + 0x40.
        flag = cur.prev_sample_flag;
        // Adding 0xC0 wraps to subtracting 0x40, so a stored 0x45 becomes 0x05. The byte is
        // restored in the copy and left unconsumed, for the value decoder to read.
        data[0] = static_cast<uint8_t>(data[0] + 0xC0);
        used = 0;
    }
    cur.cur_flag = flag;
    int n;
    // Bit 0x40 marks a sample record, and only these update the remembered sample flag; the others
    // are special records.
    if (flag & 0x40) {
        cur.prev_sample_flag = flag;
        n = DecodeValue(data + used, cur, bad);
        if (n < 0) return n;
        used += n;
        n = DecodeTime(data + used, cur, at_start, (flag & 12) >> 2);
    } else {
        n = DecodeSpecial(data + used, cur, at_start, flag, more, gap);
    }
    if (n < 0) return n;
    return used + n;
}

// True when the cursor's last value is the block's last stored value.
bool LastValueIsBlockValue(const RDSTAT& cur) {
    // Requires a bound block.
    const DataBlk& b = *cur.blk;
    const DataBlkMgr& m = b.Mgr();
    // A version-2 block manager compares slot 0 only when the type codes agree; other versions
    // compare the slot of the cursor's state code.
    if (m.Version() == 2) {
        if (Canonical(m.GetTypeCode(b.block)) != Canonical(cur.type_code)) return false;
        return m.GetValue2(b.block, 0) == cur.prev_raw;
    }
    return m.GetValue2(b.block, cur.StateCode()) == cur.prev_raw;
}

int PACK::DecodeBlock(RDSTAT& cur, bool single_step) const {
    cur.DropQuick();
    // Version 2 walks its blocks with its record decoder called directly.
    if (kind == 2) return PACK2::WalkBlock(cur, single_step);
    // Kinds 0 and 1 use the common walk with this codec's DecodeRec.
    return WalkBlock<false>(
        cur, single_step,
        [this](uint8_t* data, RDSTAT& c, bool at_start, bool* more, bool* gap, bool* bad) {
            return DecodeRec(data, c, at_start, more, gap, bad);
        });
}

// ---------------------------------------------------------------------------
// PACK0

namespace {

uint32_t Le32(const uint8_t* p) {
    return BlkGet32(p);
}
uint16_t Le16(const uint8_t* p) {
    return BlkGet16(p);
}

}  // namespace

int PACK0::DecodeTime(const uint8_t* data, RDSTAT& cur, bool at_start, int code) const {
    // The first record of a block carries no time field, so the time set by Reset stands.
    if (at_start) return 0;
    int n = 0;
    uint32_t time;
    // Time codes: 1 gives a 1-byte step count, 2 a 2-byte count, 3 a 4-byte absolute time, and 0
    // reuses the previous step count.
    switch (code) {
        case 1:
            cur.steps = data[0];
            n = 1;
            break;
        case 2:
            cur.steps = Le16(data);
            n = 2;
            break;
        case 3:
            cur.steps = 0;
            n = 4;
            break;
        default:
            break;
    }
    if (code == 3)
        time = Le32(data);
    else
        time = static_cast<uint32_t>(cur.base_time +
                                     static_cast<uint64_t>(cur.steps) * cur.EffPeriod());
    cur.rec.time = cur.base_time = time;
    return n;
}

int PACK0::DecodeValue(const uint8_t* data, RDSTAT& cur, bool* bad) const {
    const uint8_t f = cur.prev_sample_flag;
    // The width sits in bits 0-1 of the flag set by DecodeRec, and bit 0x20 changes how the stored
    // bytes are taken.
    const int w = f & 3;
    const bool x = (f & 0x20) != 0;
    const int s = StorageCode(cur.type_code);
    const uint32_t prev = ToShort(s, cur.prev_raw);
    const uint32_t pd = ToShort(s, cur.prev_delta);
    const uint32_t k = ToShort(s, cur.scale);
    uint32_t raw;
    int n;
    switch (w) {
        case 0:
            // Width 0 has no value bytes: the last delta repeats, negated when 0x20 is set.
            raw = x ? 0u - pd : pd;
            n = 0;
            break;
        case 1:
            raw = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[0])));
            // With 0x20 set, the sign-extended byte's upper bits flip. 0x85 gives 0x85 (133), and
            // 0x05 gives 0xFFFFFF05 (-251), beyond the signed-byte range.
            if (x) raw ^= 0xFFFFFF00u;
            n = 1;
            break;
        case 2:
            raw = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(Le16(data))));
            if (x) raw ^= 0xFFFF0000u;
            n = 2;
            break;
        default:
            raw = Le32(data);
            n = 4;
            break;
    }
    uint32_t value, delta;
    if (s == 6) {
        // The two 16-bit halves are swapped before the bits are read as a float: raw 0x00003F80
        // becomes 0x3F800000, which is 1.0f.
        const float d = AsFloat(raw << 16 | raw >> 16);
        const float fprev = AsFloat(prev), fk = AsFloat(k);
        const float v = StepFloat(fprev, fk, d, bad);
        // The delta kept is the scaled step.
        value = OfFloat(v);
        // The kept delta is the scaled step when the scale is positive and both the step and the
        // previous value are finite, and the raw step otherwise.
        delta = OfFloat(fk > 0 && std::isfinite(d) && std::isfinite(fprev) ? fk * d : d);
    } else {
        // Integers add modulo 2^32 in the 4-byte form.
        value = prev + raw;
        delta = raw;
    }
    cur.prev_raw = FromShort(s, value);
    cur.prev_delta = FromShort(s, delta);
    // The state stays in storage form, and only the record's value is converted to the record's
    // type.
    cur.rec.value = s == 6 ? FromFloatForm(cur.prev_raw, cur.rec.type_code)
                           : Convert(cur.prev_raw, s, cur.rec.type_code);
    return n;
}

int PACK0::DecodeSpecial(const uint8_t* data, RDSTAT& cur, bool, uint8_t flag, bool* more,
                         bool* gap) const {
    const int c = flag & 15;
    cur.special = static_cast<uint8_t>(c);
    const DataBlk* blk = cur.blk;
    auto jump = [&](bool with_time) {
        cur.RestartValues(steps_after_jump);
        if (with_time) cur.rec.time = cur.base_time = Le32(data);
    };
    switch (c) {
        case 1:
            // Reads a signed 16-bit period; more tells the walk that the record carries no sample.
            cur.period = static_cast<int16_t>(Le16(data));
            *more = true;
            return 2;
        case 2:
            // Consumes 4 bytes, but the scale is reread from the block header, not from the
            // record.
            cur.scale = blk ? blk->Mgr().GetValue1(blk->block, cur.StateCode()) : 0;
            *more = true;
            return 4;
        case 3:
            // Code 3 takes period and scale from the block, marks a gap, restarts the value chain
            // with the codec's steps_after_jump, and reads a new absolute time.
            cur.TakeBlockPeriodAndScale();
            *gap = true;
            jump(true);
            return 4;
        case 4:
            *gap = true;
            jump(true);
            return 4;
        // Code 5 restarts without a time field, so the base time is left at 0 by RestartValues.
        case 5:
            cur.TakeBlockPeriodAndScale();
            jump(false);
            *more = true;
            return 0;
        default:
            // Code 8 has no writer in any version; like every other unknown
            // code it is taken as a lone flag byte and reading goes on.
            PackLog(2, "! Unrecognized flag %2.2X in %s", c, cur.Label().c_str());
            *more = true;
            return 0;
    }
}

DecodeStat& PackDecodeStat() {
    // Function-local statics are created on first use, and C++ makes that creation thread-safe.
    static DecodeStat stat;
    return stat;
}

DecodeStat& Pack2DecodeStat() {
    static DecodeStat stat;
    return stat;
}

void ReportDecodeStats() {
    const struct {
        const DecodeStat& stat;
        const char* line;
    } reports[] = {
        {PackDecodeStat(), "PACK::DecodeRec() speed %.0lf ns/call - correction %.0lf"},
        {Pack2DecodeStat(), "PACK2::DecodeRec() speed %.0lf ns/call - correction %.0lf"},
    };
    for (const auto& r : reports) {
        const uint64_t calls = r.stat.calls.load();
        // Skipping decoders never called keeps the division below away from zero.
        if (calls == 0) continue;
        const double n = static_cast<double>(calls);
        LogMessage(kLevelNote, r.line, static_cast<double>(r.stat.total_ns.load()) / n,
                   static_cast<double>(r.stat.correction_ns.load()) / n);
    }
}

}  // namespace kelda
