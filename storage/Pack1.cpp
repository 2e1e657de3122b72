#include "storage/Pack1.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/Format.h"
#include "storage/Pack1Fast.h"
#include "storage/PackLog.h"
#include "storage/PackValue.h"
#include "storage/PackWalk.h"
#include "texts/Txt.h"

namespace kelda {

using namespace packval;
using pack1::PutBe32;
using pack1::WriteIntField;

namespace {

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t Swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
int32_t Sext8(uint32_t v) {
    return static_cast<int8_t>(static_cast<uint8_t>(v));
}
int32_t Sext16(uint32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Integer value field of width code w (x: range extension); float_class makes
// w=3 with x a 2-byte field. Returns the 32-bit field value, *n its length.
uint32_t ReadIntField(const uint8_t* data, int w, bool x, bool float_class, int* n) {
    switch (w) {
        case 1:
            *n = 1;
            return static_cast<uint32_t>(Sext8(data[0])) ^ (x ? 0xFFFFFF00u : 0u);
        case 2:
            *n = 2;
            return static_cast<uint32_t>(Sext16(Be16(data))) ^ (x ? 0xFFFF0000u : 0u);
        default:
            if (x && float_class) {
                *n = 2;
                return static_cast<uint32_t>(Sext16(Be16(data)));
            }
            *n = 4;
            return Be32(data);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Time

int PACK1::EncodeTime(RDSTAT& cur, uint8_t* out, bool at_start, uint32_t time,
                      int32_t period) const {
    if (at_start) {
        cur.steps = 1;
        cur.rec.time = cur.base_time = time;
        return 0;
    }
    int64_t steps;
    const int code = pack1::TimeField(cur, out, time, period, &steps);
    cur.steps = steps;
    cur.rec.time = cur.base_time = time;
    return code;
}

int PACK1::DecodeTime(const uint8_t* data, RDSTAT& cur, bool at_start, int code) const {
    if (at_start) {
        cur.steps = 1;
        return 0;
    }
    uint32_t time;
    int n = 0;
    if (code == 3) {
        cur.steps = 1;
        time = Be32(data);
        n = 4;
    } else {
        if (code == 1) {
            cur.steps = data[0];
            n = 1;
        } else if (code == 2) {
            cur.steps = Be16(data);
            n = 2;
        }
        time = static_cast<uint32_t>(cur.base_time +
                                     static_cast<uint64_t>(cur.steps) * cur.EffPeriod());
    }
    cur.rec.time = cur.base_time = time;
    return n;
}

// ---------------------------------------------------------------------------
// Values

int PACK1::EncodeValue(const PackVar& var, RDSTAT& cur, uint8_t* out, uint8_t* flag,
                       uint64_t delta) const {
    *flag |= 0xC0;
    const int code = Canonical(var.type_code);
    const int s = StorageCode(code);
    const uint32_t p = ToShort(cur.StateCode(), cur.prev_delta);
    if (s != 6) {
        const uint32_t d = ToShort(s, delta);
        if (d == p) return 0;
        if (d == 0u - p) {
            *flag |= 0x20;
            return 0;
        }
        return WriteIntField(out, flag, d, true);
    }
    // A 64-bit integer's delta travels as a double (see Quantize).
    const float v = code == 15 ? ToFloat(AsDouble(delta)) : AsFloat(ToShort(code, delta));
    const float fp = AsFloat(p);
    if (v == fp) return 0;
    if (v == -fp) {
        *flag |= 0x20;
        return 0;
    }
    return pack1::FloatDeltaField(out, flag, v, AsFloat(ToShort(code, var.resolution)),
                                  var.no_rounding != 0);
}

int PACK1::DecodeValue(const uint8_t* data, RDSTAT& cur, bool* bad) const {
    const uint8_t f = cur.prev_sample_flag;
    const int w = f & 3;
    const bool x = (f & 0x20) != 0;
    const int s = StorageCode(cur.type_code);
    const uint32_t prev = ToShort(s, cur.prev_raw);
    const uint32_t pd = ToShort(s, cur.prev_delta);
    int n = 0;
    uint32_t value, d;
    if (s == 6) {
        const float k = AsFloat(ToShort(s, cur.scale));
        float fd;
        if (w == 0) {
            fd = x ? -AsFloat(pd) : AsFloat(pd);
        } else {
            const uint32_t field = ReadIntField(data, w, x, true, &n);
            if (k > 0 && w != 3)
                fd = static_cast<float>(static_cast<int32_t>(field));
            else
                fd = AsFloat(Swap32(field));
        }
        value = OfFloat(StepFloat(AsFloat(prev), k, fd, bad));
        d = OfFloat(fd);
    } else {
        if (w == 0)
            d = x ? 0u - pd : pd;
        else
            d = ReadIntField(data, w, x, false, &n);
        value = prev + d;
    }
    cur.prev_raw = FromShort(s, value);
    cur.prev_delta = FromShort(s, d);
    cur.rec.value = s == 6 ? FromFloatForm(cur.prev_raw, cur.rec.type_code)
                           : Convert(cur.prev_raw, s, cur.rec.type_code);
    return n;
}

int PACK1::Quantize(const PackVar& var, WRSTAT& cur, bool* changed, uint64_t new_value,
                    uint64_t* stored, uint64_t* delta) const {
    const uint64_t last = cur.rec.value;
    const int code = Canonical(var.type_code);
    int result = kPackOk;
    *stored = new_value;
    *delta = 0;
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: {
            const bool is_signed = code == 2 || code == 4;
            const int bits = code == 1 ? 8 : code <= 3 ? 16 : 32;
            // A value of the type's signed width, sign-extended.
            auto signed_width = [bits](int64_t v) -> int64_t {
                if (bits == 8) return static_cast<int8_t>(static_cast<uint8_t>(v));
                if (bits == 16) return static_cast<int16_t>(static_cast<uint16_t>(v));
                return static_cast<int32_t>(static_cast<uint32_t>(v));
            };
            const int64_t res = Narrow(code, AsInt(var.resolution));
            const int64_t nv = Narrow(code, AsInt(new_value));
            const int64_t lv = Narrow(code, AsInt(last));
            int64_t rounded = nv;
            if (res > 1 && nv <= MaxOf(code) - res && (!is_signed || nv >= MinOf(code) + res)) {
                rounded = nv + res / 2;
                const int64_t r = rounded % res;
                rounded -= r < 0 ? r + res : r;
            }
            *stored = OfInt(rounded);
            *delta = OfInt(signed_width(rounded - lv));
            // The change is measured as it is, not wrapped to the type's
            // width: from one end of the range to the other is no small step.
            if (!*changed && nv != lv) *changed = std::llabs(nv - lv) >= res;
            break;
        }
        case 6:
        case 13:
        case 15: {
            // The delta is formed against the reader's last value; it is the
            // last written value as a float, except for 64-bit integers that
            // the float form rounds out of their range.
            const float v = AsFloat(ToShort(code, new_value));
            const float p = AsFloat(ToShort(cur.StateCode(), cur.prev_raw));
            const double d = static_cast<double>(v - p);
            // A change to or from a non-finite value always counts: no
            // difference can be measured across it.
            if (!*changed)
                *changed = (std::isfinite(v) && std::isfinite(p))
                               ? d != 0 && std::fabs(d) > var.deadband
                               : OfFloat(v) != OfFloat(p);
            if (*changed) {
                const float res = AsFloat(ToShort(code, var.resolution));
                bool bad = false;
                float q, w;
                if (res > 0) {
                    const double ratio = d / res;
                    q = var.no_rounding && !cur.resolution_mark ? ToFloat(ratio)
                                                                : pack1::RoundedSteps(d, res);
                    w = StepFloat(p, res, q, &bad);
                } else {
                    q = static_cast<float>(d);
                    w = StepFloat(p, 0, q, &bad);
                }
                *stored = code == 15 ? Int64FromFloatForm(w) : FromDouble(code, w);
                // The integer form of a 64-bit delta can overflow: it is kept
                // as a double.
                *delta = code == 15 ? OfDouble(q) : FromDouble(code, q);
                if (!std::isfinite(w) || !std::isfinite(q)) {
                    result = kPackFloatErr;
                    if (cur.StartsNonFiniteRun()) {
                        PackLog(0x4001, "%s",
                                platform::FormatA(texts::MsgA(253), "INF", var.log_name).c_str());
                        PackLog(0x4001, "   %s: %g -> %g / %g", "INF", static_cast<double>(p),
                                static_cast<double>(v), static_cast<double>(res));
                    }
                }
            }
            if (result == kPackOk) cur.EndNonFiniteRun(var);
            break;
        }
        default:
            *stored = last;
            return kPackBadType;
    }
    if (!*changed) {
        *stored = last;
        *delta = 0;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Status and special records

int PACK1::EncodeStatus(uint8_t* out, uint16_t new_status, uint16_t old_status) const {
    if (((new_status ^ old_status) & ~0xC0) == 0) {
        out[0] = static_cast<uint8_t>(0x87 | (new_status & 0xC0) >> 2);
        return 1;
    }
    uint8_t flag = 0x86;
    int n = 1;
    if ((new_status ^ old_status) & 0x00FF) {
        flag |= 0x10;
        out[n++] = static_cast<uint8_t>(new_status);
    }
    if ((new_status ^ old_status) & 0xFF00) {
        flag |= 0x20;
        out[n++] = static_cast<uint8_t>(new_status >> 8);
    }
    out[0] = flag;
    return n;
}

int PACK1::DecodeStatus(const uint8_t* data, uint16_t* result, uint16_t old_status) const {
    const uint8_t flag = data[0];
    int n = 1;
    uint16_t s = old_status;
    switch (flag & 15) {
        case 6:
            if (flag & 0x10) s = static_cast<uint16_t>((s & 0xFF00) | data[n++]);
            if (flag & 0x20) s = static_cast<uint16_t>((s & 0x00FF) | data[n++] << 8);
            break;
        case 7:
            s = static_cast<uint16_t>((s & ~0xC0) | (flag & 0x30) << 2);
            break;
        default:
            s = 0;
            break;
    }
    *result = s;
    return n;
}

int PACK1::EncodeSpecial(WRSTAT& cur, uint8_t* out, bool at_start, int code, uint32_t time,
                         uint64_t arg) const {
    cur.special = static_cast<uint8_t>(code);
    const DataBlk* blk = cur.blk;
    switch (code) {
        case 1: {
            // A period the 16-bit field cannot hold is written as 0: the
            // writer then gives every record its absolute time.
            const int64_t period = AsInt(arg);
            const uint16_t field =
                period >= 1 && period <= kMaxPeriod ? static_cast<uint16_t>(period) : 0;
            out[0] = 0x81;
            BlkPut16(out + 1, field);
            cur.period = static_cast<int16_t>(field);
            return 3;
        }
        case 2: {
            const int type = cur.var ? Canonical(cur.var->type_code) : Canonical(cur.type_code);
            const uint32_t s = ToShort(type, FromWide(type, arg));
            out[0] = 0x82;
            BlkPut32(out + 1, s);
            cur.scale = FromShort(cur.StateCode(), s);
            cur.resolution_mark = 0;
            return 5;
        }
        case 4: {
            const int tc = EncodeTime(cur, out + 1, at_start, time, cur.period);
            out[0] = static_cast<uint8_t>(0x84 | tc << 4);
            cur.rec.time = cur.base_time = time;
            cur.rec.result = kPackGap;
            cur.restart_mark = 1;
            return 1 + PackFieldSize(tc);
        }
        case 5:
            out[0] = 0x85;
            cur.RestartValues(1);
            cur.prev_sample_flag = 0;
            // The reader takes period and scale from the block again.
            if (blk) cur.TakeBlockPeriodAndScale();
            cur.restart_mark = 1;
            cur.resolution_mark = 0;
            cur.third_mark = 0;
            return 1;
        case 6: {
            const uint16_t s = static_cast<uint16_t>(arg);
            const int n = EncodeStatus(out, s, static_cast<uint16_t>(cur.rec.status));
            cur.rec.status = s;
            return n;
        }
        case 8:
            cur.rate = static_cast<uint32_t>(arg);
            cur.resolution_mark = 0;
            return 0;
        default:
            return kPackBadArg;
    }
}

int PACK1::DecodeSpecial(const uint8_t* data, RDSTAT& cur, bool at_start, uint8_t flag, bool* more,
                         bool* gap) const {
    const int code = flag & 15;
    cur.special = static_cast<uint8_t>(code);
    const DataBlk* blk = cur.blk;
    switch (code) {
        case 1:
            cur.period = static_cast<int16_t>(BlkGet16(data));
            *more = true;
            return 2;
        case 2:
            cur.scale = FromShort(cur.StateCode(), BlkGet32(data));
            *more = true;
            return 4;
        case 4: {
            const int n = DecodeTime(data, cur, at_start || cur.pos < 0, (flag >> 4) & 3);
            cur.rec.result = kPackGap;
            *gap = true;
            return n;
        }
        case 5: {
            const int at = cur.pos < 0 ? 0 : cur.pos;
            if (blk && static_cast<uint32_t>(at + 1) < blk->UsedLength()) {
                cur.RestartValues(1);
                cur.TakeBlockPeriodAndScale();
                cur.prev_sample_flag = 0;
            }
            *more = true;
            return 0;
        }
        case 6:
        case 7: {
            uint8_t rec[3] = {flag, data[0], data[1]};
            uint16_t s;
            const int n = DecodeStatus(rec, &s, static_cast<uint16_t>(cur.rec.status));
            cur.rec.status = s;
            *more = true;
            return n - 1;
        }
        default:
            // Codes 0, 3 and 9-15 have no meaning; code 8 (rate) is never
            // stored by any writer. Each is taken as a lone flag byte.
            PackLog(2, "! Unrecognized flag %2.2X in %s", code, cur.Label().c_str());
            *more = true;
            return 0;
    }
}

}  // namespace kelda

// ---------------------------------------------------------------------------
// Batch decoding

namespace kelda {

using namespace packval;

namespace {

// How the fields of a sample record are read, by flag, worked out once for
// all 256 flags. The fields (at most 8 bytes) are read as one big-endian
// word, first byte highest: the value field is its top bytes,
// sign-extended and XORed with xmask (the range extension), the time field
// the bytes behind them. One cache line a flag.
struct alignas(64) QuickFlag1 {
    int64_t keep;    // all ones for time code 0: the step count kept
    int64_t count;   // all ones for time codes 1 and 2: a step count
    int64_t one;     // 1 for time code 3: an absolute time, the step count 1
    uint32_t absm;   // all ones for time code 3
    uint32_t tmask;  // the time field's bits
    uint32_t xmask;
    uint32_t w0;   // all ones for width 0: the previous delta again
    uint32_t neg;  // width 0 with the range extension, negated: all ones, the sign for floats
    uint16_t len;  // bytes of both fields; more than any block for a special record
    uint16_t row;  // len x 256: the row of kLen1 of a record without a flag byte
    uint8_t vpos;  // 64 - 8 x the value field's bytes (63 without one)
    uint8_t tpos;  // 64 - 8 x the bytes of both fields (0 without a time field)
    uint8_t w3;    // 1: width 3
};

// float_class: width 3 with the extension is a 2-byte field, not XORed
// (ReadIntField).
constexpr std::array<QuickFlag1, 256> BuildQuickFlags1(bool float_class) {
    std::array<QuickFlag1, 256> t{};
    for (int f = 0; f < 256; ++f) {
        QuickFlag1& q = t[static_cast<size_t>(f)];
        q.len = 0x7FFF;
        if ((f & 0xC0) != 0xC0) continue;
        const int w = f & 3;
        const bool x = (f & 0x20) != 0;
        const int vsize = w == 3 && x && float_class ? 2 : PackFieldSize(w);
        const int tcode = (f >> 2) & 3;
        const int tsize = PackFieldSize(tcode);
        q.len = static_cast<uint16_t>(vsize + tsize);
        q.row = static_cast<uint16_t>(q.len * 256);
        q.vpos = static_cast<uint8_t>(vsize ? 64 - 8 * vsize : 63);
        q.tpos = static_cast<uint8_t>(tsize ? 64 - 8 * (vsize + tsize) : 0);
        q.tmask = tsize == 4 ? ~0u : tsize ? (1u << 8 * tsize) - 1 : 0u;
        q.keep = tcode == 0 ? -1 : 0;
        q.count = tcode == 1 || tcode == 2 ? -1 : 0;
        q.one = tcode == 3;
        q.absm = tcode == 3 ? ~0u : 0u;
        q.xmask = !x ? 0u : w == 1 ? 0xFFFFFF00u : w == 2 ? 0xFFFF0000u : 0u;
        q.w0 = w == 0 ? ~0u : 0u;
        q.neg = w == 0 && x ? (float_class ? 0x80000000u : ~0u) : 0u;
        q.w3 = w == 3;
    }
    return t;
}

constexpr std::array<QuickFlag1, 256> kQuick1Int = BuildQuickFlags1(false);
constexpr std::array<QuickFlag1, 256> kQuick1Float = BuildQuickFlags1(true);

// The length of a record by its first byte b, in the row of the previous
// sample flag's field length e: 1 + the fields of flag b, e for a first byte
// below 0x80 (flag elision); kNoQuick1 for a special record and for a
// record of no bytes. The length alone is what each record waits for before
// the next can start: one lookup.
constexpr int kMaxFields1 = 8;
constexpr uint16_t kNoQuick1 = 0x7FFF;
using Len1Table = std::array<uint16_t, (kMaxFields1 + 1) * 256>;
constexpr Len1Table BuildLen1(const std::array<QuickFlag1, 256>& flags) {
    Len1Table t{};
    for (int e = 0; e <= kMaxFields1; ++e)
        for (int b = 0; b < 256; ++b)
            t[static_cast<size_t>(e * 256 + b)] =
                static_cast<uint16_t>(b < 0x80             ? (e ? e : kNoQuick1)
                                      : (b & 0xC0) == 0xC0 ? 1 + flags[static_cast<size_t>(b)].len
                                                           : kNoQuick1);
    return t;
}
constexpr Len1Table kLen1Int = BuildLen1(kQuick1Int);
constexpr Len1Table kLen1Float = BuildLen1(kQuick1Float);

// The cursor's state of the quick decoder, in locals.
struct Quick1State {
    int pos;
    uint32_t psf;   // previous sample flag
    uint32_t prev;  // 4-byte forms of the last value and delta, as DecodeValue takes them
    uint32_t pd;
    int64_t steps;
    uint32_t base;
    int last;  // start of the last record decoded
};

// What a quick record takes of the cursor besides its state: fixed while
// the records run.
struct Quick1Env {
    bool to_float;
    bool convert;  // a float's record type is another than the floating ones and none
    int rtype;
    float k;
    uint64_t per;
    uint32_t status;
};

template <int kS>
using Quick1Prev = std::conditional_t<kS == 6, float, uint32_t>;

template <int kS>
[[gnu::always_inline]] inline const QuickFlag1* Quick1Table() {
    return kS == 6 ? kQuick1Float.data() : kQuick1Int.data();
}

// The sample record at d, whose first byte is b0: the sample branch of
// DecodeRec with PACK1's DecodeValue and DecodeTime, for every width and
// time code, with and without a flag byte; the status stays. psf, prev, pd,
// steps and base are the cursor's state (prev a float's last value in a
// float register: its sum is the chain that runs through every sample).
// False, changing nothing, for a float step that is not finite: the walk
// marks the bad ones (and takes an overflow as it is). The record's length
// is kLen1's, which the caller has checked against the data. kOne: for a
// reader of one record.
template <int kS, bool kScaled, bool kOne = false>
[[gnu::always_inline]] inline bool QuickRec1(const uint8_t* d, uint32_t b0, const Quick1Env& env,
                                             uint32_t& psf, Quick1Prev<kS>& prev, uint32_t& pd,
                                             int64_t& steps, uint32_t& base, uint64_t* value) {
    constexpr bool kFloat = kS == 6;
    // Bit 7 clear: the previous sample flag, and the first byte + 0xC0.
    // Without a branch: the flag byte's presence follows the signal (the
    // compiler keeps a select in the batch loop free of one by itself, not
    // in a reader of one record).
    const uint32_t has_flag = b0 >> 7;
    const uint32_t f = kOne ? psf ^ ((b0 ^ psf) & (0u - has_flag)) : has_flag ? b0 : psf;
    const QuickFlag1* q = Quick1Table<kS>() + f;
    uint64_t word;
    std::memcpy(&word, d + has_flag, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    word += (static_cast<uint64_t>(has_flag) - 1) & (uint64_t{0xC0} << 56);
    // The value field, sign-extended (garbage without one, masked off).
    const uint32_t field = static_cast<uint32_t>(static_cast<int64_t>(word) >> q->vpos) ^ q->xmask;
    const uint32_t w0 = q->w0;
    uint32_t dv;
    if constexpr (kFloat) {
        // Width 0 repeats the delta, negated as a float; with a scale
        // widths 1 and 2 hold a count, else the float's bits reversed.
        const uint32_t again = pd ^ q->neg;
        const uint32_t bits = kScaled && !__builtin_expect(q->w3, 0)
                                  ? OfFloat(static_cast<float>(static_cast<int32_t>(field)))
                                  : __builtin_bswap32(field);
        dv = (again & w0) | (bits & ~w0);
        const float fd = AsFloat(dv);
        const float step = kScaled ? env.k * fd : fd;
        const float sum = prev + step;
        // A step or a last value that is not finite gives a sum that is
        // not finite: one check leaves every such record to the walk.
        if (!std::isfinite(sum)) return false;
        prev = sum;
        *value = OfDouble(static_cast<double>(sum));
        // Record types other than the floating ones and none (rare) convert.
        if (env.convert) *value = FromFloatForm(*value, env.rtype);
        // The delta's 4-byte form again (a finite float comes back as it is).
        pd = dv;
    } else {
        dv = (((pd ^ q->neg) - q->neg) & w0) | (field & ~w0);
        prev = ToShort(kS, FromShort(kS, prev + dv));
        // Convert from the storage class: only a floating record type
        // converts.
        const uint64_t raw_value = FromShort(kS, prev);
        *value = env.to_float ? OfDouble(static_cast<double>(AsInt(raw_value))) : raw_value;
        pd = ToShort(kS, FromShort(kS, dv));
    }
    // The time field: code 0 keeps the step count, 1 and 2 count steps, 3 is
    // absolute; without a branch, since the codes follow the signal.
    const uint32_t tfield = static_cast<uint32_t>(word >> q->tpos) & q->tmask;
    steps = (steps & q->keep) | (static_cast<int64_t>(tfield) & q->count) | q->one;
    const uint32_t stepped = static_cast<uint32_t>(base + static_cast<uint64_t>(steps) * env.per);
    base = stepped ^ ((stepped ^ tfield) & q->absm);
    psf = f;
    return true;
}

// The row of kLen1 of a previous sample flag; row 0 (no quick records
// without a flag byte) when there is none: the table's row of every other
// flag is 0.
template <int kS>
[[gnu::always_inline]] inline uint32_t Len1Row(uint32_t psf) {
    return Quick1Table<kS>()[psf & 0xFF].row;
}

// The sample records (QuickRec1) from st.pos on while they start before
// lim, where 9 bytes can be read. Stops before any other record (a special
// record, one of no bytes or longer than the data left, a float step that is
// not finite), at max and after a sample later than until. Returns the new
// sample count.
template <int kS, bool kScaled>
[[gnu::always_inline]] inline int QuickRun1(const uint8_t* data, int lim, int used, Quick1State& st,
                                            PackSample* out, int n, int max, uint32_t until,
                                            const Quick1Env& env) {
    constexpr bool kFloat = kS == 6;
    // Pointers, not offsets: the address of the next record is the chain
    // that runs through every record, and a plain pointer loads sooner.
    const uint8_t* p = data + st.pos;
    const uint8_t* last = data + st.last;
    const uint8_t* const p_lim = data + lim;
    const uint8_t* const p_used = data + used;
    Quick1Prev<kS> prev;
    if constexpr (kFloat)
        prev = AsFloat(st.prev);
    else
        prev = st.prev;
    uint32_t pd = st.pd, base = st.base;
    int64_t steps = st.steps;
    const uint16_t* lens = kFloat ? kLen1Float.data() : kLen1Int.data();
    uint32_t psf = st.psf;
    uint32_t row = Len1Row<kS>(psf);
    PackSample* o = out + n;
    PackSample* const o_end = out + max;
    while (p < p_lim && o != o_end) {
        const uint32_t b0 = p[0];
        const int rec_len = lens[row + b0];
        // A special record, a record of no bytes or one longer than the data
        // left: the walk's.
        if (rec_len > p_used - p) break;
        uint64_t value;
        if (!QuickRec1<kS, kScaled>(p, b0, env, psf, prev, pd, steps, base, &value)) break;
        row = Len1Row<kS>(psf);
        last = p;
        p += rec_len;
        *o++ = {base, env.status, value, kPackOk};
        if (base > until) break;
    }
    uint32_t prev_bits;
    if constexpr (kFloat)
        prev_bits = OfFloat(prev);
    else
        prev_bits = prev;
    st = {static_cast<int>(p - data),   psf, prev_bits, pd, steps, base,
          static_cast<int>(last - data)};
    return static_cast<int>(o - out);
}

template <int kS>
[[gnu::always_inline]] inline Quick1Env Quick1EnvOf(const RDSTAT& cur) {
    const int rtype = cur.rec.type_code;
    return {IsFloatCode(rtype),
            rtype != 0 && !IsFloatCode(rtype),
            rtype,
            AsFloat(ToShort(kS, cur.scale)),
            static_cast<uint64_t>(cur.EffPeriod()),
            cur.rec.status};
}

// The cursor's state in QuickRun1's form: FromShort then ToShort gives these
// forms back unchanged.
template <int kS>
[[gnu::always_inline]] inline Quick1State Quick1StateOf(const RDSTAT& cur) {
    return {cur.pos,
            cur.prev_sample_flag,
            ToShort(kS, cur.prev_raw),
            ToShort(kS, cur.prev_delta),
            cur.steps,
            cur.base_time,
            cur.pos};
}

// The cursor after quick records, the last of value value: as the walk
// leaves it.
template <int kS>
[[gnu::always_inline]] inline void Quick1Take(RDSTAT& cur, const Quick1State& st, uint64_t value) {
    cur.prev_raw = FromShort(kS, st.prev);
    cur.prev_delta = FromShort(kS, st.pd);
    cur.steps = st.steps;
    cur.rec.time = cur.base_time = st.base;
    cur.rec.value = value;
    cur.rec.result = kPackOk;
    cur.special = 0;
    cur.cur_flag = static_cast<uint8_t>(st.psf);
    cur.prev_sample_flag = static_cast<uint8_t>(st.psf);
    cur.pos = static_cast<int16_t>(st.pos);
    cur.last_len = static_cast<uint16_t>(st.pos - st.last);
}

// Where QuickRun1 may start a record straight in the block: 9 bytes can be
// read there.
inline int Quick1Limit(int used, int capacity) {
    return used < capacity - 8 ? used : capacity - 8;
}

// The sample records of a block from the cursor on, decoded straight from
// the block with the cursor's state in locals (QuickRun1); the last bytes of
// the data area from a padded copy. The cursor changes exactly as the walk
// changes it. Returns the samples added to out from n on. kS: the storage
// class; kScaled: a float scale above 0.
template <int kS, bool kScaled = false>
int QuickRecords1(const uint8_t* data, int used, int capacity, RDSTAT& cur, PackSample* out, int n,
                  int max, uint32_t until) {
    const Quick1Env env = Quick1EnvOf<kS>(cur);
    Quick1State st = Quick1StateOf<kS>(cur);
    const int start = n;
    const int lim = Quick1Limit(used, capacity);
    n = QuickRun1<kS, kScaled>(data, lim, used, st, out, n, max, until, env);
    if (st.pos >= lim && st.pos < used && n < max && (n == start || out[n - 1].time <= until)) {
        // The records of the last bytes, read from a copy with room behind.
        alignas(8) uint8_t tail[kBlkSize + 16];
        std::memset(tail + lim, 0, 24);
        std::memcpy(tail + st.pos, data + st.pos, static_cast<size_t>(used - st.pos));
        n = QuickRun1<kS, kScaled>(tail, used, used, st, out, n, max, until, env);
    }
    if (n > start) Quick1Take<kS>(cur, st, out[n - 1].value);
    return n - start;
}

// Record types that take a float's value converted (not a floating one, not
// none), by type code.
constexpr std::array<bool, 256> BuildConvertsFloat() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int code = static_cast<int8_t>(c);
        t[static_cast<size_t>(c)] = code != 0 && !IsFloatCode(code);
    }
    return t;
}
constexpr std::array<bool, 256> kConvertsFloat = BuildConvertsFloat();

// The walk for every record a quick reader of one sample leaves: out of line,
// so that the common call keeps no register for it, and with the version's
// codec (the cursor's may be null; every PACK1 walks alike).
[[gnu::noinline]] int Walk1(RDSTAT& cur) {
    return PACK::ForVersion(1)->DecodeBlock(cur, false);
}

// DecodeNext of the storage class kS, which RDSTAT::DecodeNext calls straight
// (RDSTAT::quick_next): the sample record at the cursor when it starts
// before the last bytes of the data area (as QuickRecords1 decodes it, made
// for one record), else the walk's. A float's state is the one the cursor
// keeps (Quick1Keep): kScaled, its scale is above 0. Every way out is a
// return or a jump, no call on the way, so that few registers need saving.
template <int kS, bool kScaled = false>
int QuickNext1(RDSTAT& cur) {
    constexpr bool kFloat = kS == 6;
    // Inside the data only (the first record starts the block afresh); a
    // used length of another layout (-1) leaves no record to decode here.
    // The record's address is the one kept from the call before (the next
    // record waits for its length only, not for a sum with the data area's
    // address), checked against the cursor's block and position: a block
    // moved since, or a cursor set elsewhere, walks.
    const uint8_t* d = cur.quick1_at;
    const int pos = cur.pos;
    const DataBlk* blk = cur.blk;
    if (!blk || pos <= 0) return Walk1(cur);
    const int used = UsedLengthIn<1>(*blk);
    const int capacity = static_cast<int>(blk->Capacity());
    if (pos >= Quick1Limit(used, capacity) || used > capacity || d != blk->Data() + pos)
        return Walk1(cur);
    const uint32_t b0 = d[0];
    uint32_t psf = cur.prev_sample_flag;
    // The record's length by one lookup (kLen1), since a branch on the flag
    // byte's presence would follow the signal.
    const int len = kFloat ? cur.quick1_row[b0] : kLen1Int[Len1Row<kS>(psf) + b0];
    if (len > used - pos) return Walk1(cur);
    Quick1Env env;
    Quick1Prev<kS> prev;
    uint32_t pd;
    if constexpr (kFloat) {
        prev = cur.quick1_prev;
        pd = cur.quick1_delta;
        env = {true, false, 0, cur.quick1_k, cur.quick1_per, cur.rec.status};
    } else {
        prev = ToShort(kS, cur.prev_raw);
        pd = ToShort(kS, cur.prev_delta);
        env = Quick1EnvOf<kS>(cur);
    }
    int64_t steps = cur.steps;
    uint32_t base = cur.base_time;
    uint64_t value;
    bool ok;
    if constexpr (kFloat) {
        ok = QuickRec1<kS, kScaled, true>(d, b0, env, psf, prev, pd, steps, base, &value);
    } else {
        ok = QuickRec1<kS, false, true>(d, b0, env, psf, prev, pd, steps, base, &value);
    }
    if (!ok) return Walk1(cur);
    uint32_t prev_bits;
    if constexpr (kFloat) {
        prev_bits = OfFloat(prev);
        cur.quick1_prev = prev;
        cur.quick1_delta = pd;
    } else {
        prev_bits = prev;
    }
    Quick1Take<kS>(cur, {pos + len, psf, prev_bits, pd, steps, base, pos}, value);
    cur.quick1_at = d + len;
    if constexpr (kFloat) cur.quick1_row = kLen1Float.data() + Len1Row<kS>(psf);
    return kPackOk;
}

// The float state QuickNext1 takes from the cursor (RDSTAT::quick1_...),
// made from the cursor's fields as Quick1StateOf and Quick1EnvOf make it;
// false, keeping nothing, for a last value, delta or scale beyond the float
// range (a NaN too) and for a record type that converts a float: the walk
// takes those.
bool Quick1Keep(RDSTAT& cur) {
    const double p = AsDouble(cur.prev_raw), dp = AsDouble(cur.prev_delta), k = AsDouble(cur.scale);
    // One test for the three (a NaN fails it too).
    constexpr double kMax = std::numeric_limits<float>::max();
    const bool in_range = (std::fabs(p) <= kMax) & (std::fabs(dp) <= kMax) & (std::fabs(k) <= kMax);
    if (kConvertsFloat[static_cast<uint8_t>(cur.rec.type_code)] || !in_range) return false;
    cur.quick1_prev = static_cast<float>(p);
    cur.quick1_delta = OfFloat(static_cast<float>(dp));
    cur.quick1_k = static_cast<float>(k);
    cur.quick1_per = static_cast<uint32_t>(cur.EffPeriod());
    return true;
}

// PACK1::DecodeNext of the storage class kS, on the way to QuickNext1: the
// cursor calls that straight from now on (until a step other than it drops
// it), when it has this codec as its own; a float's state and the record's
// address kept first.
template <int kS>
int FirstNext1(const PACK1& codec, RDSTAT& cur) {
    cur.quick1_at = cur.blk && cur.pos > 0 ? cur.blk->Data() + cur.pos : nullptr;
    if constexpr (kS == 6) {
        cur.quick1_row = kLen1Float.data() + Len1Row<6>(cur.prev_sample_flag);
        if (cur.codec != &codec || !Quick1Keep(cur)) return codec.DecodeBlock(cur, false);
        cur.quick_next = cur.quick1_k > 0 ? QuickNext1<6, true> : QuickNext1<6, false>;
        return cur.quick_next(cur);
    } else {
        if (cur.codec == &codec) cur.quick_next = QuickNext1<kS>;
        return QuickNext1<kS>(cur);
    }
}

using Quick1 = int (*)(const uint8_t*, int, int, RDSTAT&, PackSample*, int, int, uint32_t);
using Quick1Next = int (*)(const PACK1&, RDSTAT&);

// The quick decoders for batches: by storage class 1..5, then floats without
// and with a scale above 0.
constexpr Quick1 kQuick1s[7] = {QuickRecords1<1>,      QuickRecords1<2>, QuickRecords1<3>,
                                QuickRecords1<4>,      QuickRecords1<5>, QuickRecords1<6, false>,
                                QuickRecords1<6, true>};

// The index of the quick decoder of the cursor's storage class and, for
// floats, of the scale in force (a scale record may change it between runs);
// -1 for none.
[[gnu::always_inline]] inline int Quick1Index(const RDSTAT& cur) {
    const int s = StorageCode(cur.type_code);
    if (s == 6) return AsFloat(ToShort(6, cur.scale)) > 0 ? 6 : 5;
    return s >= 1 && s <= 5 ? s - 1 : -1;
}

// DecodeNext of a value type without quick records: the walk's.
int WalkNext1(const PACK1& codec, RDSTAT& cur) {
    return codec.DecodeBlock(cur, false);
}

// The one-record decoders by the block's value type: its storage class's,
// or the walk.
constexpr std::array<Quick1Next, 256> BuildQuick1Nexts() {
    constexpr Quick1Next kByClass[7] = {WalkNext1,     FirstNext1<1>, FirstNext1<2>, FirstNext1<3>,
                                        FirstNext1<4>, FirstNext1<5>, FirstNext1<6>};
    std::array<Quick1Next, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = kByClass[StorageCode(static_cast<int8_t>(c))];
    return t;
}
constexpr std::array<Quick1Next, 256> kQuick1Nexts = BuildQuick1Nexts();

}  // namespace

int PACK1::DecodeNext(RDSTAT& cur) const {
    // The sample records are decoded in place, as a batch decodes them;
    // every other record takes the walk.
    return kQuick1Nexts[static_cast<uint8_t>(cur.type_code)](*this, cur);
}

int PACK1::WalkSamples(RDSTAT& cur, PackSample* out, int max, uint32_t until, int* status) const {
    auto decode = [this](uint8_t* data, RDSTAT& c, bool at_start, bool* more, bool* gap,
                         bool* bad) { return PACK::DecodeRec(data, c, at_start, more, gap, bad); };
    if (!cur.blk) return kelda::WalkSamples<false>(cur, out, max, until, status, decode);
    DataBlk& blk = *cur.blk;
    const int used = static_cast<int>(blk.UsedLength());
    const int capacity = static_cast<int>(blk.Capacity());
    if (used > capacity) return kelda::WalkSamples<false>(cur, out, max, until, status, decode);
    const uint8_t* data = blk.Data();
    // After the first record the sample records are decoded in place; the
    // walk takes the rest, one at a time.
    return WalkSamplesWith<false>(
        cur, used, out, max, until, status, decode, [&](PackSample* o, int n) {
            if (cur.pos <= 0 || cur.pos >= used) return 0;
            const int i = Quick1Index(cur);
            if (i < 0) return 0;
            return kQuick1s[i](data, used, capacity, cur, o, n, max, until);
        });
}

}  // namespace kelda
