#include "storage/Pack2.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/Format.h"
#include "storage/Pack2Step.h"
#include "storage/PackCodes.h"
#include "storage/PackLog.h"
#include "storage/PackValue.h"
#include "storage/PackWalk.h"
#include "texts/Txt.h"

namespace kelda {

using namespace packval;
using namespace pack2;

// ---------------------------------------------------------------------------
// Flag table

namespace {

constexpr void Put(char* label, const char* text) {
    int n = 0;
    while (label[n])
        ++n;
    for (int i = 0; text[i] && n < 15; ++i)
        label[n++] = text[i];
    label[n] = 0;
}

constexpr void PutHex(char* label, int v) {
    const char digits[] = "0123456789ABCDEF";
    const char text[3] = {digits[(v >> 4) & 15], digits[v & 15], 0};
    Put(label, text);
}

constexpr PackFlags2 MakeFlag(int f) {
    PackFlags2 e{};
    e.flag = static_cast<uint8_t>(f);
    e.scale_size = e.period_size = e.rate_size = -9;
    constexpr int8_t kSizes[5] = {0, 1, 2, 4, 8};
    if (f >= 0xD0 && f <= 0xDF) {
        e.definition = true;
        e.status_unchanged = true;
        const int lo = f & 15;
        if (lo <= 4) {
            e.scale_size = kSizes[lo];
            const char* labels[5] = {"Dx0", "Dx1", "Dx2", "Dx4", "Dx4"};
            Put(e.label, labels[lo]);
        } else if (lo <= 7) {
            e.illegal = true;
        } else if (lo <= 11) {
            e.period_size = kSizes[lo - 8];
            const char* labels[4] = {"Dt0", "Dt1", "Dt2", "Dt4"};
            Put(e.label, labels[lo - 8]);
        } else {
            e.rate_size = kSizes[lo - 12];
            const char* labels[4] = {"Dt0", "Period1", "Period2", "Period4"};
            Put(e.label, labels[lo - 12]);
        }
    } else if (f >= 0x80) {
        e.cls = 3;
        e.time_present = (f & 1) != 0;
        Put(e.label, e.time_present ? "Tn " : "T0 ");
        if ((f & 0xF0) == 0xC0) {
            e.quality_byte = true;
            Put(e.label, "Q?? ");
        } else {
            e.quality_in_flag = true;
            e.quality = static_cast<int16_t>((f & 0x60) * 2 == 0x40 ? 0x58 : (f & 0x60) * 2);
            Put(e.label, "Q");
            PutHex(e.label, e.quality);
            Put(e.label, " ");
        }
        if (f & 0x10) {
            e.small_step = true;
            e.small_value = static_cast<int8_t>(((f >> 1) & 3) + 1);
            if (f & 8) e.small_value = static_cast<int8_t>(-e.small_value);
            Put(e.label, e.small_value < 0 ? "V-" : "V+");
            const char digit[2] = {
                static_cast<char>('0' + (e.small_value < 0 ? -e.small_value : e.small_value)), 0};
            Put(e.label, digit);
        } else {
            const int form = (f >> 1) & 7;
            constexpr int8_t kForms[7] = {0, 1, 2, 4, 8, 9, -9};
            const char* labels[7] = {"V0", "V1B", "V2B", "V4B", "V8B", "V+R", "V-R"};
            if (form == 7) {
                e.illegal = true;
            } else {
                e.value_size = kForms[form];
                Put(e.label, labels[form]);
            }
        }
    } else if (f >= 0x40) {
        e.cls = 2;
        e.status_unchanged = true;
        e.time_field_size = 4;
        const int t = f & 15;
        if (t == 15) {
            e.time_present = true;
            Put(e.label, "Tn ");
        } else if (t != 0) {
            e.time_present = true;
            e.step_in_flag = true;
            e.step = static_cast<int8_t>(t);
            Put(e.label, "T");
            const char num[3] = {static_cast<char>(t >= 10 ? '1' : '0' + t),
                                 static_cast<char>(t >= 10 ? '0' + t - 10 : 0), 0};
            Put(e.label, num);
            Put(e.label, " ");
        } else {
            Put(e.label, "T0 ");
        }
        switch ((f >> 4) & 3) {
            case 0:
                e.value_size = 0;
                Put(e.label, "V0");
                break;
            case 1:
                e.value_size = 9;
                Put(e.label, "V+R");
                break;
            case 2:
                e.value_size = -9;
                Put(e.label, "V-R");
                break;
            default:
                e.brk = true;
                Put(e.label, "Break");
                break;
        }
    } else {
        e.cls = 5;
        e.status_unchanged = true;
        e.time_present = (f & 1) != 0;
        Put(e.label, e.time_present ? "Tn " : "T0 ");
        const int v = (f >> 1) & 31;
        if (v <= 3) {
            e.value_size = kSizes[v + 1];
            const char* labels[4] = {"V1B", "V2B", "V4B", "V8B"};
            Put(e.label, labels[v]);
        } else {
            e.small_step = true;
            e.small_value = static_cast<int8_t>(v <= 17 ? v - 18 : v - 17);
            Put(e.label, "V");
        }
    }
    if (e.illegal) {
        e.label[0] = 0;
        Put(e.label, "!ILLEGALx");
        PutHex(e.label, f);
    }
    return e;
}

constexpr std::array<PackFlags2, 256> BuildFlags() {
    std::array<PackFlags2, 256> t{};
    for (int f = 0; f < 256; ++f)
        t[f] = MakeFlag(f);
    return t;
}

constexpr std::array<PackFlags2, 256> kFlags = BuildFlags();

// Index of a status code by ((code >> 2) & 0x3F), -1 for none.
constexpr std::array<int8_t, 64> BuildStatusIndex() {
    constexpr uint8_t codes[16] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C,
                                   0x20, 0x40, 0x50, 0x54, 0x58, 0x44, 0xC0, 0xD8};
    std::array<int8_t, 64> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 16; ++i)
        t[(codes[i] >> 2) & 0x3F] = static_cast<int8_t>(i);
    return t;
}

constexpr std::array<int8_t, 64> kStatusIndex = BuildStatusIndex();

uint64_t Le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void PutLe64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// A one-byte signed step of the compact flags: -142..-15 and 15..142.
inline int CompactByteStep(uint8_t b) {
    const int s = static_cast<int8_t>(b);
    return s < 0 ? s - 14 : s + 15;
}

// The state changes of one value record, shared by the reader and by the
// writer, which applies each record it writes as the reader will apply it:
// writer and reader stay in step bit for bit.

// An integer record's value from the cursor's value state. A record of a
// narrower type never holds more than its width, whatever a damaged block
// adds up to.
inline void TakeIntRecValue(RDSTAT& cur, int code) {
    const uint64_t v = Convert(cur.prev_raw, code, cur.rec.type_code);
    cur.rec.value = IsFloatCode(cur.rec.type_code) ? v : OfInt(Narrow(cur.rec.type_code, AsInt(v)));
}

// A float record's step: the delta it codes, or the absolute value it holds
// (delta then from the previous value), and the factor of the step.
struct FloatStep {
    double delta;
    double value;
    double f;
    bool absolute;
    bool by_factor;  // a small or logarithmic step of the factor
};

inline void TakeFloatStep(RDSTAT& cur, int code, const FloatStep& st) {
    const double value =
        st.absolute ? st.value : AddIn(AsDouble(cur.prev_raw), st.delta, code == 6);
    cur.prev_raw = OfDouble(value);
    if (st.delta != 0) {
        cur.prev_delta = OfDouble(st.delta);
        cur.factor = st.by_factor ? std::fabs(st.f) : std::fabs(st.delta);
    }
    cur.rec.value = Convert(cur.prev_raw, code, cur.rec.type_code);
}

}  // namespace

const PackFlags2 DecodePackFlags2[256] = {
#define E(i) kFlags[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) \
    E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};

const uint8_t kPack2StatusCodes[16] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x1C,
                                       0x20, 0x40, 0x50, 0x54, 0x58, 0x44, 0xC0, 0xD8};

// ---------------------------------------------------------------------------
// Field helpers

int PACK2::PutSteps(uint8_t* out, int64_t steps) {
    const bool neg = steps < 0;
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(steps) : static_cast<uint64_t>(steps);
    if (mag > 0xFFFFFFFFu) return 0;
    if (!neg && mag < 128) {
        out[0] = static_cast<uint8_t>(mag);
        return 1;
    }
    out[0] = static_cast<uint8_t>(0x80 | (mag & 0x7F));
    mag >>= 7;
    uint8_t b = static_cast<uint8_t>((mag & 0x3F) | (neg ? 0x40 : 0));
    mag >>= 6;
    int n = 1;
    while (mag) {
        out[n++] = static_cast<uint8_t>(b | 0x80);
        b = static_cast<uint8_t>(mag & 0x7F);
        mag >>= 7;
    }
    out[n++] = b;
    return n;
}

int PACK2::GetSteps(const uint8_t* data, int64_t* steps) {
    uint8_t b = data[0];
    uint64_t mag = b & 0x7F;
    if (!(b & 0x80)) {
        *steps = static_cast<int64_t>(mag);
        return 1;
    }
    b = data[1];
    const bool neg = (b & 0x40) != 0;
    mag |= static_cast<uint64_t>(b & 0x3F) << 7;
    int n = 2;
    int shift = 13;
    while (b & 0x80) {
        if (n == 5) return 0;  // a sixth byte: never written, so corrupt
        b = data[n++];
        mag |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
    }
    if (mag > 0xFFFFFFFFu) return 0;
    *steps = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    return n;
}

uint8_t PACK2::LogCode1(double x) {
    return pack2::LogCode1(x);
}

uint16_t PACK2::LogCode2(double x) {
    return pack2::LogCode2(x);
}

double PACK2::LogMagnitude1(uint8_t code) {
    return pack2::LogMagnitude1(code);
}

double PACK2::LogMagnitude2(uint16_t code) {
    return pack2::LogMagnitude2(code);
}

// ---------------------------------------------------------------------------
// Decoding

uint64_t PACK2::InitState(bool is_double) const {
    return is_double ? OfDouble(0.0) : OfInt(1);
}

namespace {

// Period and rate definitions: size 0 is 1, 2 a duration code.
uint32_t ReadStep(const uint8_t* data, int size) {
    switch (size) {
        case 1:
            return data[0];
        case 2:
            return static_cast<uint32_t>(ShortTimeDecode(static_cast<int16_t>(BlkGet16(data))));
        case 4:
            return BlkGet32(data);
        default:
            return 1;
    }
}

uint64_t ReadScale(const uint8_t* data, int size, bool is_float, uint64_t current) {
    if (!is_float) {
        uint64_t m;
        switch (size) {
            case 1:
                m = data[0];
                break;
            case 2:
                m = BlkGet16(data);
                break;
            case 4:
                m = BlkGet32(data);
                break;
            case 8:
                m = Le64(data);
                break;
            default:
                m = 1;
                break;
        }
        return m == 0 ? 1 : m;
    }
    switch (size) {
        case 1: {
            const int16_t code = ShortFloatEncode(AsDouble(current));
            return OfDouble(ShortFloatDecode(static_cast<int16_t>((code & 0xFF00) | data[0])));
        }
        case 2:
            return OfDouble(ShortFloatDecode(static_cast<int16_t>(BlkGet16(data))));
        case 4:
            return OfDouble(static_cast<double>(AsFloat(BlkGet32(data))));
        case 8:
            return Le64(data);
        default:
            return OfDouble(0.0);
    }
}

}  // namespace

namespace {

// The record decoder, for the codec's table entry and for its block walk.
[[gnu::always_inline]] inline int DecodeRecord(uint8_t* data, RDSTAT& cur, bool* more, bool* gap) {
    cur.special = 0;
    const uint8_t flag = data[0];
    cur.cur_flag = flag;
    const PackFlags2& e = kFlags[flag];
    int i = 1;
    const int code = cur.type_code;
    const bool is_float = code == 6 || code == 13;
    if (e.definition) {
        *more = true;
        if (e.illegal) {
            PackLog(2, "! Unrecognized flag %2.2X in %s", flag, cur.Label().c_str());
            return 1;
        }
        if (e.scale_size >= 0) {
            cur.scale = ReadScale(data + 1, e.scale_size, is_float, cur.scale);
            // The one-sample reader was chosen by the scale.
            cur.DropQuick();
            cur.special = 2;
            return 1 + e.scale_size;
        }
        const uint32_t v = ReadStep(data + 1, e.period_size >= 0 ? e.period_size : e.rate_size);
        if (e.period_size >= 0) {
            cur.period = static_cast<int32_t>(v);
            cur.special = 1;
            return 1 + e.period_size;
        }
        cur.rate = v;
        cur.special = 8;
        return 1 + e.rate_size;
    }
    if (e.illegal) return kPackBadFlags;
    if (e.brk) {
        cur.rec.result = kPackGap;
        *gap = true;
    } else {
        // Status.
        uint32_t status = cur.rec.status & 0xFFFF;
        if (e.quality_in_flag) {
            status = (status & ~0xFCu) | static_cast<uint32_t>(e.quality);
        } else if (e.quality_byte) {
            const uint8_t b0 = data[i];
            if ((b0 & 0xA0) == 0x80) {
                const uint32_t v = static_cast<uint32_t>(b0) << 8 | data[i + 1];
                status = (status & 0xA000) | (v & 0x5FFF);
                i += 2;
            } else if ((b0 & 0xA0) == 0xA0) {
                status = BlkGet16(data + i + 1);
                i += 3;
            } else {
                status = (status & 0xAB03) | (b0 & 0x40u) << 8 | (b0 & 0x20u) << 7 |
                         (b0 & 0x10u) << 6 | (kPack2StatusCodes[b0 & 15] & 0x54FCu);
                i += 1;
            }
        }
        cur.rec.status = status;
        // Value.
        if (!is_float) {
            const int64_t p = AsInt(cur.prev_raw);
            uint64_t delta = 0;
            bool absolute = false;
            int64_t s = 0;
            bool scaled = false;
            if (e.small_step) {
                s = e.small_value;
                scaled = true;
            } else {
                switch (e.value_size) {
                    case 9:
                        delta = cur.prev_delta;
                        break;
                    case -9:
                        delta = 0 - cur.prev_delta;
                        break;
                    case 1:
                        s = e.cls == 5 ? CompactByteStep(data[i]) : static_cast<int8_t>(data[i]);
                        scaled = true;
                        break;
                    case 2:
                        s = static_cast<int16_t>(BlkGet16(data + i));
                        scaled = true;
                        break;
                    case 4:
                        s = static_cast<int32_t>(BlkGet32(data + i));
                        scaled = true;
                        break;
                    case 8: {
                        const uint64_t v = Le64(data + i);
                        cur.prev_delta = v - static_cast<uint64_t>(p);
                        cur.prev_raw = v;
                        absolute = true;
                        break;
                    }
                    default:
                        break;
                }
                if (e.value_size > 0 && e.value_size < 9) i += e.value_size;
            }
            if (scaled) delta = static_cast<uint64_t>(s) * cur.scale;
            if (!absolute) {
                if (delta != 0) cur.prev_delta = delta;
                cur.prev_raw = static_cast<uint64_t>(p) + delta;
            }
            TakeIntRecValue(cur, code);
        } else {
            const bool is_f = code == 6;
            const double p = AsDouble(cur.prev_raw);
            const double pd = AsDouble(cur.prev_delta);
            const double k = AsDouble(cur.scale);
            const double f = k != 0 ? k : cur.factor;
            double delta = 0, value = 0;
            bool absolute = false, by_factor = false;
            if (e.small_step) {
                delta = SmallDelta(e.small_value, k, f);
                by_factor = k == 0;
            } else {
                switch (e.value_size) {
                    case 9:
                        delta = pd;
                        break;
                    case -9:
                        delta = -pd;
                        break;
                    case 1: {
                        const uint8_t b = data[i];
                        if (k != 0) {
                            const int s = e.cls == 5 ? CompactByteStep(b) : static_cast<int8_t>(b);
                            delta = s * k;
                        } else {
                            delta = LogDelta(pack2::LogMagnitude1(b), f, (b & 0x80) != 0);
                            by_factor = true;
                        }
                        break;
                    }
                    case 2: {
                        const uint16_t w = BlkGet16(data + i);
                        if (k != 0) {
                            delta = static_cast<int16_t>(w) * k;
                        } else {
                            delta = LogDelta(pack2::LogMagnitude2(w), f, (w & 0x8000) != 0);
                            by_factor = true;
                        }
                        break;
                    }
                    case 4:
                        value = AsFloat(BlkGet32(data + i));
                        delta = value - p;
                        absolute = true;
                        break;
                    case 8:
                        value = AsDouble(Le64(data + i));
                        if (is_f) value = ToFloat(value);
                        delta = value - p;
                        absolute = true;
                        break;
                    default:
                        break;
                }
                if (e.value_size > 0 && e.value_size < 9) i += e.value_size;
            }
            TakeFloatStep(cur, code, {delta, value, f, absolute, by_factor});
        }
    }
    // Time step.
    if (e.time_present) {
        if (e.step_in_flag) {
            cur.steps = e.step;
        } else {
            int64_t steps;
            const int n = PACK2::GetSteps(data + i, &steps);
            if (n == 0) return kPackBadFlags;
            cur.steps = steps;
            i += n;
        }
    }
    TakeStepTime(cur);
    return i;
}

}  // namespace

int PACK2::DecodeRec(uint8_t* data, RDSTAT& cur, bool, bool* more, bool* gap, bool*) const {
    cur.DropQuick();
    return DecodeRecord(data, cur, more, gap);
}

namespace {

// The records most samples take, decoded straight from the block with the
// cursor's state in locals: compact flags with a small value step, and step
// flags (value unchanged, repeated or repeated negated) other than a break;
// the status stays. Stops before any other record, at the end of the data
// (before the last kMaxRecord bytes for a record with a step field, whose
// length only its bytes tell) and after a sample later than until. The
// cursor changes exactly as DecodeRecord and the walk change it. Returns the
// samples added to out from n on.
// The records QuickRecords decodes, by flag byte: the value step (0 none of
// them, 1 a small step, 2 unchanged, 3 the previous delta, 4 its negation),
// the time step (-1 the previous one, -2 a step field, else the step itself)
// and the small step.
//
// A batch of floats also decodes in place the compact records with a value
// field (one or two bytes of a step, four or eight of a value), which
// signals stored without a resolution take for most samples: kind 0, size
// the field's (0 for every other record).
struct QuickFlag {
    int8_t kind;
    int8_t step;
    int8_t small;
    int8_t field;  // 1: a time step field follows
    int8_t size;
};

// The value step of a quick record as masks, so that the loop picks it
// without a branch (the kinds follow the signal, no predictor guesses them):
// delta = (small step & m_small) | ((previous delta, negated by neg) & m_prev).
// small is 0 unless the record takes a small step, neg 0 unless it negates.
//
// The time step the same way, for a reader of one record (QuickSteps):
// steps = (steps & t_keep) | t_flag | (field byte & t_field).
struct alignas(64) QuickStep {
    double small;
    uint64_t m_small;
    uint64_t m_prev;
    uint64_t neg;
    uint64_t t_keep;
    uint64_t t_field;
    uint64_t t_flag;
};

constexpr std::array<QuickFlag, 256> BuildQuickFlags() {
    std::array<QuickFlag, 256> t{};
    for (int f = 0; f < 256; ++f) {
        const PackFlags2& e = kFlags[f];
        const bool compact = e.cls == 5 && e.small_step;
        if (e.cls == 5 && !compact && !e.illegal && e.value_size >= 1 && e.value_size <= 8 &&
            e.value_size != 3) {
            t[f].size = static_cast<int8_t>(e.value_size);
            t[f].field = e.time_present ? 1 : 0;
        }
        if (!compact && (e.cls != 2 || e.brk)) continue;
        t[f].kind = static_cast<int8_t>(compact             ? 1
                                        : e.value_size == 0 ? 2
                                        : e.value_size == 9 ? 3
                                                            : 4);
        t[f].step = static_cast<int8_t>(!e.time_present ? -1 : e.step_in_flag ? e.step : -2);
        t[f].small = compact ? e.small_value : 0;
        t[f].field = t[f].step == -2;
    }
    return t;
}

constexpr std::array<QuickFlag, 256> kQuick = BuildQuickFlags();

constexpr std::array<QuickStep, 256> BuildQuickSteps() {
    std::array<QuickStep, 256> t{};
    for (int f = 0; f < 256; ++f) {
        const QuickFlag q = kQuick[f];
        t[f].small = q.small;
        t[f].m_small = q.kind == 1 ? ~uint64_t{0} : 0;
        t[f].m_prev = q.kind == 3 || q.kind == 4 ? ~uint64_t{0} : 0;
        t[f].neg = q.kind == 4 ? ~uint64_t{0} : 0;
        t[f].t_keep = q.step == -1 ? ~uint64_t{0} : 0;
        t[f].t_field = q.step == -2 ? ~uint64_t{0} : 0;
        t[f].t_flag = q.step >= 0 ? static_cast<uint64_t>(q.step) : 0;
    }
    return t;
}

constexpr std::array<QuickStep, 256> kQuickStep = BuildQuickSteps();

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// What a quick record reads of the cursor besides its value state; fixed
// while the records run.
struct QuickEnv {
    int code;   // the block's value type
    int rtype;  // the record's
    bool to_float;
    int64_t per;
    double k;    // the scale, as a float's
    uint64_t m;  // and as an integer's
    uint32_t status;
};

[[gnu::always_inline]] inline QuickEnv QuickEnvOf(const RDSTAT& cur) {
    return {cur.type_code,       cur.rec.type_code, IsFloatCode(cur.rec.type_code), cur.EffPeriod(),
            AsDouble(cur.scale), cur.scale,         cur.rec.status & 0xFFFF};
}

// The value state a quick record changes. changed: a float step that was not
// zero, with a scale (the factor then follows the last such step: see
// QuickFactor).
struct QuickVals {
    uint64_t prev_raw;
    uint64_t prev_delta;
    double factor;
    uint64_t changed;
};

// The time step of the quick record of flag qf at d into steps; returns the
// record's length, or 0 when the walk must take it: a step field where the
// record may run past the data (field_ok false) or an illegal one.
[[gnu::always_inline]] inline int QuickSteps(const uint8_t* d, QuickFlag qf, bool field_ok,
                                             int64_t& steps) {
    if (qf.step >= 0) {
        steps = qf.step;
        return 1;
    }
    if (qf.step == -1) return 1;
    if (!field_ok) return 0;
    if (d[1] < 0x80) {
        // The one-byte field (GetSteps' first case), inline: most steps of
        // a signal stored on change take it.
        steps = d[1];
        return 2;
    }
    // Through a local: steps itself stays in a register.
    int64_t field;
    const int t = PACK2::GetSteps(d + 1, &field);
    if (t == 0) return 0;
    steps = field;
    return 1 + t;
}

// QuickSteps for a reader of one record, where d[1] lies inside the data:
// without a branch on the kind of step (kept, in the flag, a field), which
// follows a signal stored on change, and with no field of more than one byte
// (0: the walk's).
[[gnu::always_inline]] inline int QuickStepsOne(const uint8_t* d, QuickFlag qf, int64_t& steps) {
    const QuickStep& qs = kQuickStep[d[0]];
    const uint32_t b1 = d[1];
    if (qs.t_field & (b1 >> 7)) return 0;
    steps = static_cast<int64_t>((static_cast<uint64_t>(steps) & qs.t_keep) | qs.t_flag |
                                 (b1 & qs.t_field));
    // The length from the small table the flag is looked up in anyway: the
    // next record waits for it.
    return 1 + qf.field;
}

// kF32: a float (type 6) rounded to float precision; kScaled: the scale is
// not 0; kKeep: the record takes the value state as it is (a floating or no
// record type); kCode: an integer type that is the block's and the record's
// both (0: read from env), so that the value needs no conversion.
//
// The value step of a quick record of flag f (DecodeRecord's value part for
// these records) into v and *value. False, changing nothing, for a sum that
// is NaN and, with kInRange, for a float sum beyond the float range (which
// takes a call to narrow).
template <bool kFloat, bool kF32, bool kScaled, bool kKeep, bool kInRange = false, int kCode = 0>
[[gnu::always_inline]] inline bool QuickValue(uint8_t f, const QuickEnv& env, QuickVals& v,
                                              uint64_t* value) {
    const QuickStep& qs = kQuickStep[f];
    if constexpr (kFloat) {
        const double small = kScaled ? qs.small * env.k : qs.small * v.factor * 0.5;
        const uint64_t bits =
            (OfDouble(small) & qs.m_small) | ((v.prev_delta ^ (qs.neg & kSignBit)) & qs.m_prev);
        const double delta = AsDouble(bits);
        // AddIn, with the sums the walk takes: a NaN (which NaN a sum of
        // NaNs gives is the compiler's choice: the walk's choice holds) and,
        // with kInRange, a float beyond the float range.
        const double sum = AsDouble(v.prev_raw) + delta;
        if constexpr (kInRange && kF32) {
            // A NaN fails this too.
            if (!(std::fabs(sum) <= std::numeric_limits<float>::max())) return false;
        } else {
            if (std::isnan(sum)) return false;
        }
        v.prev_raw = OfDouble(kF32 ? static_cast<double>(ToFloat(sum)) : sum);
        // delta != 0 (NaN included) without a branch: all ones unless +-0.
        const uint64_t nz = (bits << 1) != 0 ? ~uint64_t{0} : 0;
        v.prev_delta = (bits & nz) | (v.prev_delta & ~nz);
        if constexpr (kScaled) {
            // The factor follows the last nonzero delta: set once at the end.
            v.changed |= nz;
        } else {
            const uint64_t nf = OfDouble(
                std::fabs(AsDouble((OfDouble(v.factor) & qs.m_small) | (bits & ~qs.m_small))));
            v.factor = AsDouble((nf & nz) | (OfDouble(v.factor) & ~nz));
        }
        *value = kKeep ? v.prev_raw : OfInt(TruncToInt64(AsDouble(v.prev_raw)));
        return true;
    } else {
        const uint64_t again = v.prev_delta & qs.m_prev;
        const uint64_t delta =
            static_cast<uint64_t>(static_cast<int64_t>(kQuick[f].small)) * env.m +
            ((again ^ qs.neg) - qs.neg);
        v.prev_delta = delta != 0 ? delta : v.prev_delta;
        v.prev_raw += delta;
        if constexpr (kCode != 0) {
            // Convert between the same codes keeps the value.
            *value = OfInt(Narrow(kCode, AsInt(v.prev_raw)));
        } else {
            const uint64_t x = Convert(v.prev_raw, env.code, env.rtype);
            *value = env.to_float ? x : OfInt(Narrow(env.rtype, AsInt(x)));
        }
        return true;
    }
}

// The factor after quick records (see QuickVals::changed).
template <bool kFloat, bool kScaled>
[[gnu::always_inline]] inline double QuickFactor(const QuickVals& v) {
    if constexpr (kFloat && kScaled) {
        // Without a branch: whether a step was zero follows the signal.
        const uint64_t f = OfDouble(std::fabs(AsDouble(v.prev_delta)));
        return AsDouble((f & v.changed) | (OfDouble(v.factor) & ~v.changed));
    }
    return v.factor;
}

// The record's time after steps periods from base (TakeStepTime).
[[gnu::always_inline]] inline uint32_t QuickTime(uint32_t base, int64_t per, int64_t steps) {
    uint32_t t =
        static_cast<uint32_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(per * steps));
    if (per != 1) t -= t % static_cast<uint32_t>(per);
    return t;
}

// The cursor after quick records, the last of flag flag and length len at
// pos - len, as DecodeRecord and the walk leave it.
template <bool kFloat, bool kScaled>
[[gnu::always_inline]] inline void QuickTake(RDSTAT& cur, const QuickEnv& env, const QuickVals& v,
                                             int64_t steps, uint32_t time, uint64_t value,
                                             uint8_t flag, int pos, int len) {
    cur.prev_raw = v.prev_raw;
    cur.prev_delta = v.prev_delta;
    cur.factor = QuickFactor<kFloat, kScaled>(v);
    cur.steps = steps;
    cur.rec.time = cur.base_time = time;
    cur.rec.value = value;
    cur.rec.status = env.status;
    cur.rec.result = kPackOk;
    cur.special = 0;
    cur.cur_flag = flag;
    cur.pos = static_cast<int16_t>(pos);
    cur.last_len = static_cast<uint16_t>(len);
}

// A float record of a value field (QuickFlag::size) at d, which lies at least
// kMaxRecord bytes before the end of the data, as DecodeRecord and
// TakeFloatStep decode it, into v, *value and steps; returns its length, or
// 0 (changing nothing) for a step field the walk is to judge and for a NaN
// delta or value, which the walk takes.
template <bool kF32, bool kScaled, bool kKeep>
[[gnu::always_inline]] inline int QuickFieldRecord(const uint8_t* d, QuickFlag qf,
                                                   const QuickEnv& env, QuickVals& v,
                                                   uint64_t* value, int64_t& steps) {
    const double p = AsDouble(v.prev_raw);
    const double f = kScaled ? env.k : v.factor;
    double delta = 0;
    double sum = 0;
    bool absolute = false;
    switch (qf.size) {
        case 1: {
            const uint8_t b = d[1];
            delta = kScaled ? CompactByteStep(b) * env.k
                            : LogDelta(pack2::LogMagnitude1(b), f, (b & 0x80) != 0);
            break;
        }
        case 2: {
            const uint16_t w = BlkGet16(d + 1);
            delta = kScaled ? static_cast<int16_t>(w) * env.k
                            : LogDelta(pack2::LogMagnitude2(w), f, (w & 0x8000) != 0);
            break;
        }
        case 4:
            sum = AsFloat(BlkGet32(d + 1));
            absolute = true;
            break;
        default:
            sum = AsDouble(Le64(d + 1));
            if (kF32) sum = ToFloat(sum);
            absolute = true;
            break;
    }
    if (absolute) {
        delta = sum - p;
    } else {
        sum = AddIn(p, delta, kF32);
    }
    if (std::isnan(delta) || std::isnan(sum)) return 0;
    int len = 1 + qf.size;
    int64_t rec_steps = steps;
    if (qf.field) {
        if (d[len] < 0x80) {
            rec_steps = d[len];
            ++len;
        } else {
            int64_t field;
            const int t = PACK2::GetSteps(d + len, &field);
            if (t == 0) return 0;
            rec_steps = field;
            len += t;
        }
    }
    v.prev_raw = OfDouble(sum);
    if (delta != 0) {
        v.prev_delta = OfDouble(delta);
        if constexpr (kScaled) {
            // The factor follows the last nonzero delta (QuickFactor).
            v.changed = ~uint64_t{0};
        } else {
            // A step of the factor keeps its size; a value, its delta's.
            v.factor = absolute ? std::fabs(delta) : std::fabs(f);
        }
    }
    *value = kKeep ? v.prev_raw : OfInt(TruncToInt64(sum));
    steps = rec_steps;
    return len;
}

template <bool kFloat, bool kF32 = false, bool kScaled = false, bool kKeep = false>
[[gnu::always_inline]] inline int QuickRecords(const uint8_t* data, int used, RDSTAT& cur,
                                               PackSample* out, int n, int max, uint32_t until) {
    const QuickEnv env = QuickEnvOf(cur);
    const int step_end = used - PACK::kMaxRecord;
    int pos = cur.pos;
    QuickVals v{cur.prev_raw, cur.prev_delta, cur.factor, 0};
    uint64_t value = cur.rec.value;
    int64_t steps = cur.steps;
    uint32_t base = cur.base_time;
    uint8_t flag = 0;
    int len = 0;
    const int start = n;
    while (pos < used && n < max) {
        const uint8_t* d = data + pos;
        const QuickFlag qf = kQuick[d[0]];
        int i = 0;
        if (qf.kind != 0) {
            // The record's steps are taken once its value is.
            int64_t rec_steps = steps;
            i = QuickSteps(d, qf, pos <= step_end, rec_steps);
            if (i != 0 && QuickValue<kFloat, kF32, kScaled, kKeep>(d[0], env, v, &value))
                steps = rec_steps;
            else
                i = 0;
        } else if constexpr (kFloat) {
            if (qf.size != 0 && pos <= step_end)
                i = QuickFieldRecord<kF32, kScaled, kKeep>(d, qf, env, v, &value, steps);
        }
        if (i == 0) break;
        base = QuickTime(base, env.per, steps);
        flag = d[0];
        len = i;
        pos += i;
        out[n++] = {base, env.status, value, kPackOk};
        if (base > until) break;
    }
    if (n > start) QuickTake<kFloat, kScaled>(cur, env, v, steps, base, value, flag, pos, len);
    return n - start;
}

// One quick record at the cursor, which is at least two bytes before the end
// of the data, for DecodeNext: as QuickRecords decodes it, made for one
// record. Else (another record, a step field of more than one byte, a NaN or
// a float sum beyond the float range) the walk's: every way out is a return
// or a jump, no call on the way, so that few registers need saving.
template <bool kFloat, bool kF32 = false, bool kScaled = false, bool kKeep = false, int kCode = 0>
[[gnu::always_inline]] inline int QuickNextRecord(const uint8_t* data, int used, RDSTAT& cur) {
    const int pos = cur.pos;
    const uint8_t* d = data + pos;
    const uint8_t flag = d[0];
    const QuickFlag qf = kQuick[flag];
    int64_t steps = cur.steps;
    if constexpr (kFloat) {
        // A float record of a value field, as a batch decodes it.
        if (qf.kind == 0 && qf.size != 0 && pos <= used - PACK::kMaxRecord) {
            const QuickEnv env = QuickEnvOf(cur);
            QuickVals v{cur.prev_raw, cur.prev_delta, cur.factor, 0};
            uint64_t value;
            const int n = QuickFieldRecord<kF32, kScaled, kKeep>(d, qf, env, v, &value, steps);
            if (n == 0) return PACK2::WalkBlock(cur, false);
            const uint32_t time = QuickTime(cur.base_time, env.per, steps);
            QuickTake<kFloat, kScaled>(cur, env, v, steps, time, value, flag, pos + n, n);
            return kPackOk;
        }
    }
    const int len = qf.kind ? QuickStepsOne(d, qf, steps) : 0;
    if (len == 0) return PACK2::WalkBlock(cur, false);
    const QuickEnv env = QuickEnvOf(cur);
    QuickVals v{cur.prev_raw, cur.prev_delta, cur.factor, 0};
    uint64_t value;
    if (!QuickValue<kFloat, kF32, kScaled, kKeep, true, kCode>(flag, env, v, &value))
        return PACK2::WalkBlock(cur, false);
    const uint32_t time = QuickTime(cur.base_time, env.per, steps);
    QuickTake<kFloat, kScaled>(cur, env, v, steps, time, value, flag, pos + len, len);
    return kPackOk;
}

// QuickIndex's part of the block's value type (8 + the code for the integer
// types 1 to 5, 8 for the others that are not a float) and whether a record
// type takes the value state as it is, by type code.
constexpr std::array<uint8_t, 256> BuildQuickOfType(bool keeps) {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int code = static_cast<int8_t>(c);
        t[static_cast<size_t>(c)] =
            static_cast<uint8_t>(keeps        ? IsFloatCode(code) || code == 0
                                 : code == 6  ? 4
                                 : code == 13 ? 0
                                 : code >= KT_BYTE && code <= KT_DWORD ? 8 + code
                                                                       : 8);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kQuickOfType = BuildQuickOfType(false);
constexpr std::array<uint8_t, 256> kQuickKeeps = BuildQuickOfType(true);

// Which quick decoder fits the cursor's kind of value and the scale in force
// (a scale definition may change it between runs): for floats the float
// precision x 4 + a scale x 2 + a record type that keeps the value, else 8.
// kNext: for DecodeNext, an integer type 1 to 5 whose records are read as
// the same type takes 8 + its code.
template <bool kNext = false>
[[gnu::always_inline]] inline int QuickIndex(const RDSTAT& cur) {
    const int base = kQuickOfType[static_cast<uint8_t>(cur.type_code)];
    if (base >= 8) return kNext && cur.rec.type_code == cur.type_code ? base : 8;
    // The scale is not +-0 (NaN counts as not 0), tested on its bits.
    return base + ((cur.scale << 1) != 0) * 2 +
           kQuickKeeps[static_cast<uint8_t>(cur.rec.type_code)];
}

// The quick decoder of index i.
template <int i>
int QuickAt(const uint8_t* data, int used, RDSTAT& cur, PackSample* out, int n, int max,
            uint32_t until) {
    if constexpr (i == 8)
        return QuickRecords<false>(data, used, cur, out, n, max, until);
    else
        return QuickRecords<true, (i & 4) != 0, (i & 2) != 0, (i & 1) != 0>(data, used, cur, out, n,
                                                                            max, until);
}

// DecodeNext by the quick decoder of index i, which RDSTAT::DecodeNext calls
// straight (RDSTAT::quick_next): inside the data the record at the cursor,
// when it is a quick one, else the walk's; the first record, the end of the
// data and every other record take the walk. One function for each, so that
// a reader of one sample at a time runs a decoder made for one record.
template <int i>
int QuickNext(RDSTAT& cur) {
    if (cur.blk && cur.pos > 0) {
        const DataBlk& blk = *cur.blk;
        const int used = UsedLengthIn<2>(blk);
        // Two bytes at least: a one-byte step field is inside the data.
        if (cur.pos < used - 1 && used <= static_cast<int>(blk.Capacity())) {
            const uint8_t* data = DataApart(blk);
            if constexpr (i > 8)
                return QuickNextRecord<false, false, false, false, i - 8>(data, used, cur);
            else if constexpr (i == 8)
                return QuickNextRecord<false>(data, used, cur);
            else
                return QuickNextRecord<true, (i & 4) != 0, (i & 2) != 0, (i & 1) != 0>(data, used,
                                                                                      cur);
        }
    }
    return PACK2::WalkBlock(cur, false);
}

template <int... i>
constexpr auto QuickTables(std::integer_sequence<int, i...>) {
    using Batch = int (*)(const uint8_t*, int, RDSTAT&, PackSample*, int, int, uint32_t);
    using Next = int (*)(RDSTAT&);
    // Batches read every integer type alike (QuickIndex gives them 8).
    return std::pair{std::array<Batch, sizeof...(i)>{QuickAt<(i > 8 ? 8 : i)>...},
                     std::array<Next, sizeof...(i)>{QuickNext<i>...}};
}

// The quick decoders for batches and for one sample, by QuickIndex.
constexpr auto kQuickTables = QuickTables(std::make_integer_sequence<int, 9 + KT_DWORD>{});
constexpr auto& kQuicks = kQuickTables.first;
constexpr auto& kQuickNexts = kQuickTables.second;

}  // namespace

int PACK2::WalkSamples(RDSTAT& cur, PackSample* out, int max, uint32_t until, int* status) {
    auto decode = [](uint8_t* data, RDSTAT& c, bool, bool* more, bool* gap, bool*) {
        return DecodeRecord(data, c, more, gap);
    };
    if (!cur.blk) return kelda::WalkSamples<true>(cur, out, max, until, status, decode);
    DataBlk& blk = *cur.blk;
    const int used = static_cast<int>(blk.UsedLength());
    if (used > static_cast<int>(blk.Capacity()))
        return kelda::WalkSamples<true>(cur, out, max, until, status, decode);
    const uint8_t* data = blk.Data();
    // After the first record the common records are decoded in place; the
    // walk takes the rest, one at a time.
    return WalkSamplesWith<true>(
        cur, used, out, max, until, status, decode, [&](PackSample* o, int n) {
            if (cur.pos <= 0 || cur.pos >= used) return 0;
            return kQuicks[QuickIndex(cur)](data, used, cur, o, n, max, until);
        });
}

int PACK2::DecodeNext(RDSTAT& cur) {
    // The common records are decoded in place, as a batch decodes them, by
    // the decoder of the cursor's value type and scale, which the cursor
    // calls straight from now on when it has this version's codec as its
    // own (until a step other than it drops it).
    const auto next = kQuickNexts[QuickIndex<true>(cur)];
    if (cur.codec && cur.codec->kind == 2) cur.quick_next = next;
    return next(cur);
}

int PACK2::WalkBlock(RDSTAT& cur, bool single_step) {
    return kelda::WalkBlock<true>(cur, single_step,
                                  [](uint8_t* data, RDSTAT& c, bool, bool* more, bool* gap, bool*) {
                                      return DecodeRecord(data, c, more, gap);
                                  });
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Applies a record just written to the writer's cursor exactly as a reader
// will, so that writer and reader can never disagree on the state. Returns
// the record length, or -112 when the record does not read back whole.
int ApplyWritten(const PACK2& codec, const uint8_t* rec, int len, WRSTAT& cur) {
    uint8_t buf[PACK::kMaxRecord + 7] = {};
    std::memcpy(buf, rec, static_cast<size_t>(len));
    bool more = false, gap = false, bad = false;
    const uint16_t result = cur.rec.result;
    const int k = codec.DecodeRec(buf, cur, false, &more, &gap, &bad);
    if (!gap) cur.rec.result = result;
    return k == len ? len : kPackBadFlags;
}

}  // namespace

int PACK2::EncodeSpecial(WRSTAT& cur, uint8_t* out, bool, int code, uint32_t time,
                         uint64_t arg) const {
    int n = 0;
    const int type = Canonical(cur.type_code);
    switch (code) {
        case 1:
        case 8: {
            const int64_t v = AsInt(arg);
            const uint8_t base = code == 1 ? 0xD8 : 0xDC;
            if (v < 2) {
                out[0] = base;
                n = 1;
            } else if (v <= 255) {
                out[0] = static_cast<uint8_t>(base + 1);
                out[1] = static_cast<uint8_t>(v);
                n = 2;
            } else if (ShortTimeDecode(ShortTimeEncode(v)) == v) {
                out[0] = static_cast<uint8_t>(base + 2);
                BlkPut16(out + 1, static_cast<uint16_t>(ShortTimeEncode(v)));
                n = 3;
            } else {
                out[0] = static_cast<uint8_t>(base + 3);
                BlkPut32(out + 1, static_cast<uint32_t>(v));
                n = 5;
            }
            break;
        }
        case 2:
            if (!IsFloatCode(type)) {
                // A scale below 1 means no scale: the reader takes 0 as 1, and
                // a negative multiplier would not read back.
                const int64_t m = AsInt(FromWide(type, arg));
                if (m < 1) {
                    out[0] = 0xD0;
                    n = 1;
                } else if (m <= 0xFF) {
                    out[0] = 0xD1;
                    out[1] = static_cast<uint8_t>(m);
                    n = 2;
                } else if (m <= 0xFFFF) {
                    out[0] = 0xD2;
                    BlkPut16(out + 1, static_cast<uint16_t>(m));
                    n = 3;
                } else if (m <= 0xFFFFFFFFll) {
                    out[0] = 0xD3;
                    BlkPut32(out + 1, static_cast<uint32_t>(m));
                    n = 5;
                } else {
                    out[0] = 0xD4;
                    PutLe64(out + 1, static_cast<uint64_t>(m));
                    n = 9;
                }
            } else {
                const double x = AsDouble(FromWide(type, arg));
                const int16_t sf = std::isfinite(x) ? ShortFloatEncode(x) : 0;
                if (x == 0.0) {
                    out[0] = 0xD0;
                    n = 1;
                } else if (std::isfinite(x) && ShortFloatDecode(sf) == x) {
                    const int16_t current = ShortFloatEncode(AsDouble(cur.scale));
                    if ((current & 0xFF00) == (sf & 0xFF00)) {
                        out[0] = 0xD1;
                        out[1] = static_cast<uint8_t>(sf);
                        n = 2;
                    } else {
                        out[0] = 0xD2;
                        BlkPut16(out + 1, static_cast<uint16_t>(sf));
                        n = 3;
                    }
                } else if (static_cast<double>(ToFloat(x)) == x) {
                    out[0] = 0xD3;
                    BlkPut32(out + 1, OfFloat(ToFloat(x)));
                    n = 5;
                } else {
                    out[0] = 0xD4;
                    PutLe64(out + 1, OfDouble(x));
                    n = 9;
                }
            }
            cur.resolution_mark = 0;
            break;
        case 4: {
            const int64_t steps = StepsTo(cur, time);
            out[0] = 0x70;
            n = 1;
            if (steps != cur.steps) {
                if (steps >= 1 && steps <= 14) {
                    out[0] = static_cast<uint8_t>(0x70 | steps);
                } else {
                    out[0] = 0x7F;
                    const int k = PutSteps(out + 1, steps);
                    if (k == 0) return kPackBadArg;
                    n += k;
                }
            }
            cur.restart_mark = 1;
            break;
        }
        default:
            return 0;
    }
    const int k = ApplyWritten(*this, out, n, cur);
    if (code == 4) cur.rec.result = kPackGap;
    if (code == 8) cur.resolution_mark = 0;
    cur.special = static_cast<uint8_t>(code);
    return k;
}

int PACK2::Quantize(const PackVar& var, WRSTAT& cur, bool* changed, uint64_t new_value,
                    uint64_t* stored, uint64_t* delta) const {
    const int code = Canonical(var.type_code);
    const uint64_t last = cur.rec.value;
    *stored = new_value;
    *delta = 0;
    if (IsFloatCode(code)) {
        const double nv = AsDouble(new_value);
        const double lv = AsDouble(last);
        const double d = nv - lv;
        // A change to or from a non-finite value always counts: no
        // difference can be measured across it.
        if (!*changed)
            *changed = (std::isfinite(nv) && std::isfinite(lv))
                           ? d != 0 && std::fabs(d) > var.deadband
                           : new_value != last;
        double sv = lv, dv = 0;
        bool rounding_fault = false;
        if (*changed) {
            const double r = AsDouble(var.resolution);
            sv = nv;
            dv = d;
            if (r != 0) {
                const bool rounding = !var.no_rounding;
                const double g = rounding ? Floor(nv / r + 0.5) * r : nv;
                if (!rounding || !RebuiltAtResolution(cur, nv, g, r, code == 6, &sv, &dv)) {
                    dv = Floor(d / r + 0.5) * r;
                    sv = g;
                }
            }
            // A fault of the rounding itself: the exact value is stored (it
            // takes the absolute form). A delta from a non-finite last value
            // is none: the value after it is stored absolute anyway.
            if (std::isfinite(nv) &&
                (!std::isfinite(sv) || (std::isfinite(lv) && !std::isfinite(dv)))) {
                rounding_fault = true;
                sv = nv;
                dv = d;
            }
            // A float variable keeps float values: the reader gets them back
            // exactly.
            if (code == 6) sv = ToFloat(sv);
        }
        *stored = *changed ? OfDouble(sv) : last;
        *delta = OfDouble(dv);
        if (!rounding_fault && std::isfinite(sv)) {
            cur.EndNonFiniteRun(var);
            return kPackOk;
        }
        if (cur.StartsNonFiniteRun()) {
            char detail[160];
            std::snprintf(detail, sizeof detail, "%.15g + %.15g = %.15g ~= %.15g", lv, dv, sv, nv);
            PackLog(0x4001, "%s",
                    platform::FormatA(texts::MsgA(253), detail, var.log_name).c_str());
        }
        return kPackFloatErr;
    }
    const int64_t nv = AsInt(new_value);
    const int64_t lv = AsInt(last);
    const uint64_t d = static_cast<uint64_t>(nv) - static_cast<uint64_t>(lv);
    const int64_t r = AsInt(var.resolution);
    // The change is measured as it is, not wrapped to 64 bits: from one end
    // of the range to the other is no small step.
    const __int128 diff = static_cast<__int128>(nv) - lv;
    const unsigned __int128 magnitude = static_cast<unsigned __int128>(diff < 0 ? -diff : diff);
    if (!*changed) *changed = d != 0 && (r <= 0 || magnitude >= static_cast<unsigned __int128>(r));
    if (!*changed) {
        *stored = last;
        return kPackOk;
    }
    int64_t sv = nv;
    if (r >= 2) {
        const int64_t half = r / 2;
        int64_t x;
        if (nv >= 0)
            x = nv > INT64_MAX - half ? INT64_MAX : nv + half;
        else
            x = nv < INT64_MIN + half ? INT64_MIN : nv - half;
        x -= x % r;
        // A rounded value outside the type's range is not stored: the value
        // is kept as it came.
        if (code == 0 || (x >= MinOf(code) && x <= MaxOf(code))) sv = x;
    }
    *stored = OfInt(sv);
    *delta = static_cast<uint64_t>(sv) - static_cast<uint64_t>(lv);
    return kPackOk;
}

namespace {

// Value part of an integer record; returns the field length, sets flag bits
// and the step as the reader will take it.
struct IntStep {
    uint64_t delta;
    bool absolute;
};

int EncodeIntValue(const WRSTAT& cur, uint64_t d, uint64_t new_value, uint8_t* flag, uint8_t* out,
                   IntStep* st) {
    const bool quality = (*flag & 0x80) != 0;
    const bool status_field = (*flag & 0xF0) == 0xC0;
    const int64_t m = AsInt(cur.scale);
    const int64_t sd = static_cast<int64_t>(d);
    int64_t s = m >= 2 ? sd / m : sd;
    // A step that is no whole multiple of the scale goes absolute, and so does
    // every step when the reader's last value plus the delta is not the new
    // value: no value may drift.
    const bool consistent = cur.prev_raw + d == new_value;
    if (!consistent || (m >= 2 && sd % m != 0) || s < INT32_MIN || s > INT32_MAX) s = 0;
    auto form = [&](int f) { *flag = static_cast<uint8_t>(*flag | f << 1); };
    auto repeat = [&](uint64_t delta, int f_quality, uint8_t f_plain) {
        st->delta = delta;
        if (quality)
            form(f_quality);
        else
            *flag = f_plain;
        return 0;
    };
    st->absolute = false;
    st->delta = static_cast<uint64_t>(s) * cur.scale;
    if (consistent && d == 0) return repeat(0, 0, 0x40);
    if (consistent && d == cur.prev_delta) return repeat(cur.prev_delta, 5, 0x50);
    if (consistent && d == 0 - cur.prev_delta) return repeat(0 - cur.prev_delta, 6, 0x60);
    if (!quality) {
        if (s >= -14 && s <= 14 && s != 0) {
            *flag = static_cast<uint8_t>((s < 0 ? s + 18 : s + 17) << 1);
            return 0;
        }
        if ((s >= 15 && s <= 142) || (s >= -142 && s <= -15)) {
            *flag = 0;
            out[0] = static_cast<uint8_t>(s < 0 ? s + 14 : s - 15);
            return 1;
        }
        if (s >= INT16_MIN && s <= INT16_MAX && s != 0) {
            *flag = 2;
            BlkPut16(out, static_cast<uint16_t>(s));
            return 2;
        }
        if (s != 0) {
            *flag = 4;
            BlkPut32(out, static_cast<uint32_t>(s));
            return 4;
        }
        *flag = 6;
        PutLe64(out, new_value);
        st->absolute = true;
        return 8;
    }
    if (!status_field && s >= -4 && s <= 4 && s != 0) {
        *flag = static_cast<uint8_t>(*flag | 0x10 | (s < 0 ? 8 : 0) | ((s < 0 ? -s : s) - 1) << 1);
        return 0;
    }
    if (s >= INT8_MIN && s <= INT8_MAX && s != 0) {
        form(1);
        out[0] = static_cast<uint8_t>(s);
        return 1;
    }
    if (s >= INT16_MIN && s <= INT16_MAX && s != 0) {
        form(2);
        BlkPut16(out, static_cast<uint16_t>(s));
        return 2;
    }
    if (s != 0) {
        form(3);
        BlkPut32(out, static_cast<uint32_t>(s));
        return 4;
    }
    form(4);
    PutLe64(out, new_value);
    st->absolute = true;
    return 8;
}

// Value part of a floating record (type 6 in float precision, 13 in double);
// returns the field length, sets flag bits and the step as the reader will
// take it.
int EncodeFloatValue(const PackVar& var, const WRSTAT& cur, double v, bool is_f, uint8_t* flag,
                     uint8_t* out, FloatStep* st) {
    const bool quality = (*flag & 0x80) != 0;
    const bool status_field = (*flag & 0xF0) == 0xC0;
    const double p = AsDouble(cur.prev_raw);
    const double pd = AsDouble(cur.prev_delta);
    const double k = AsDouble(cur.scale);
    const double f = k != 0 ? k : cur.factor;
    *st = {0, 0, f, false, false};
    auto form = [&](int fm) { *flag = static_cast<uint8_t>(*flag | fm << 1); };
    auto unchanged = [&] {
        if (!quality) *flag = 0x40;
        return 0;
    };
    if (v == p) return unchanged();
    if (AddIn(p, pd, is_f) == v) {
        st->delta = pd;
        if (quality)
            form(5);
        else
            *flag = 0x50;
        return 0;
    }
    if (AddIn(p, -pd, is_f) == v) {
        st->delta = -pd;
        if (quality)
            form(6);
        else
            *flag = 0x60;
        return 0;
    }
    const double d = v - p;
    const double tol = var.exact_coding ? 0.0 : var.deadband;
    const bool exact = var.no_rounding && !cur.resolution_mark;
    auto accept = [&](double x) {
        return x == v || (!exact && tol > 0 && std::fabs(x - v) <= tol);
    };
    auto small_in_flag = [&](int s) {
        if (quality)
            *flag =
                static_cast<uint8_t>(*flag | 0x10 | (s < 0 ? 8 : 0) | ((s < 0 ? -s : s) - 1) << 1);
        else
            *flag = static_cast<uint8_t>((s < 0 ? s + 18 : s + 17) << 1);
        return 0;
    };
    if (k != 0) {
        const double r = d / k;
        if (r > -2147483648.5 && r < 2147483647.5) {
            // Half away from zero; r is in range, so the casts are defined.
            const int64_t s =
                r >= 0 ? static_cast<int64_t>(r + 0.5) : -static_cast<int64_t>(0.5 - r);
            const double step = SmallDelta(static_cast<int>(s), k, f);
            if (accept(AddIn(p, step, is_f))) {
                // A step of 0 within the tolerance is no change at all; it has
                // no compact code (those are +-1..14).
                if (s == 0) return unchanged();
                st->delta = step;
                if (quality ? (!status_field && s >= -4 && s <= 4) : (s >= -14 && s <= 14))
                    return small_in_flag(static_cast<int>(s));
                if (quality && s >= INT8_MIN && s <= INT8_MAX) {
                    form(1);
                    out[0] = static_cast<uint8_t>(s);
                    return 1;
                }
                if (!quality && ((s >= 15 && s <= 142) || (s >= -142 && s <= -15))) {
                    *flag = 0;
                    out[0] = static_cast<uint8_t>(s < 0 ? s + 14 : s - 15);
                    return 1;
                }
                if (s >= INT16_MIN && s <= INT16_MAX) {
                    if (quality)
                        form(2);
                    else
                        *flag = 2;
                    BlkPut16(out, static_cast<uint16_t>(s));
                    return 2;
                }
            }
        }
    } else {
        st->by_factor = true;
        // A status field leaves no room for a small step in the flag.
        int s = 0;
        uint16_t c = 0;
        double step = 0;
        const double small_limit = status_field ? 0.0 : quality ? 4.5 : 14.5;
        const int fm = FactorForm(p, v, f, is_f, small_limit, &s, &c, &step);
        if (fm != kFactorNone) st->delta = step;
        if (fm == kFactorSmall) return small_in_flag(s);
        if (fm == kFactorLog1) {
            if (quality)
                form(1);
            else
                *flag = 0;
            out[0] = static_cast<uint8_t>(c);
            return 1;
        }
        if (fm == kFactorLog2) {
            if (quality)
                form(2);
            else
                *flag = 2;
            BlkPut16(out, c);
            return 2;
        }
    }
    // The absolute forms: the reader takes the value itself, its delta from
    // the previous value.
    st->absolute = true;
    st->by_factor = false;
    const float fv = ToFloat(v);
    const bool as_float =
        is_f ? !std::isnan(v)
             : (static_cast<double>(fv) == v || (k != 0 && !exact && std::fabs(fv - v) < tol));
    if (as_float) {
        if (quality)
            form(3);
        else
            *flag = 4;
        BlkPut32(out, OfFloat(fv));
        st->value = static_cast<double>(AsFloat(OfFloat(fv)));
        st->delta = st->value - p;
        return 4;
    }
    if (quality)
        form(4);
    else
        *flag = 6;
    PutLe64(out, OfDouble(v));
    st->value = is_f ? static_cast<double>(ToFloat(v)) : v;
    st->delta = st->value - p;
    return 8;
}

}  // namespace

int PACK2::EncodeRec(const PackVar& var, WRSTAT& cur, uint8_t* out, bool, uint8_t, uint32_t time,
                     uint16_t status, uint64_t new_value, uint64_t delta) const {
    uint8_t flag = 0;
    int i = 1;
    // Status part.
    const uint32_t old = cur.rec.status & 0xFFFF;
    const uint32_t x = status ^ old;
    const uint32_t q = status & 0xFCu;
    if (x != 0) {
        if ((x & ~0xFCu) == 0 && (q == 0xC0 || q == 0x00 || q == 0x58)) {
            flag = q == 0xC0 ? 0xE0 : q == 0 ? 0x80 : 0xA0;
        } else {
            flag = 0xC0;
            const int index = kStatusIndex[(q >> 2) & 0x3F];
            if ((x & ~0x54FCu) == 0 && index >= 0) {
                out[i++] = static_cast<uint8_t>(index | (status & 0x4000u) >> 8 |
                                                (status & 0x1000u) >> 7 | (status & 0x0400u) >> 6);
            } else if (x & 0xA000u) {
                out[i++] = 0xA0;
                BlkPut16(out + i, static_cast<uint16_t>(status));
                i += 2;
            } else {
                const uint32_t v = (status & 0x5FFFu) | 0x8000u;
                out[i++] = static_cast<uint8_t>(v >> 8);
                out[i++] = static_cast<uint8_t>(v);
            }
        }
    }
    // Value part (the cursor's type code is a value type or 0).
    const int code = cur.type_code;
    const bool is_float = code == 6 || code == 13;
    FloatStep fst{};
    IntStep ist;
    if (is_float)
        i += EncodeFloatValue(var, cur, AsDouble(new_value), code == 6, &flag, out + i, &fst);
    else
        i += EncodeIntValue(cur, delta, new_value, &flag, out + i, &ist);
    // Time step.
    const int64_t steps = StepsTo(cur, time);
    if (steps != cur.steps) {
        const bool step_flag = (flag & 0xC0) == 0x40;
        if (step_flag && steps >= 1 && steps <= 14) {
            flag = static_cast<uint8_t>(flag | steps);
        } else {
            flag = static_cast<uint8_t>(flag | (step_flag ? 15 : 1));
            const int n = PutSteps(out + i, steps);
            if (n == 0) return kPackBadArg;
            i += n;
        }
    }
    out[0] = flag;
    // The cursor moves on as a reader of the record will: status, value
    // state, record value, then time.
    cur.special = 0;
    cur.cur_flag = flag;
    cur.rec.status = status;
    if (is_float) {
        TakeFloatStep(cur, code, fst);
    } else {
        if (ist.absolute) {
            cur.prev_delta = new_value - cur.prev_raw;
            cur.prev_raw = new_value;
        } else {
            if (ist.delta != 0) cur.prev_delta = ist.delta;
            cur.prev_raw += ist.delta;
        }
        TakeIntRecValue(cur, code);
    }
    cur.steps = steps;
    TakeStepTime(cur);
    return i;
}

}  // namespace kelda
