#include "storage/Pack1.h"

#include <cmath>
#include <cstdlib>

#include "platform/Format.h"
#include "storage/PackLog.h"
#include "storage/Pack1Fast.h"
#include "storage/PackValue.h"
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
