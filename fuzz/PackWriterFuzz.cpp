// The block writer's fast paths under arbitrary samples: a writer with them
// and one without write the same bytes, header included, and answer the
// same, after every step, whether samples are appended (every one, or only
// changes) or driven at the record level as the archive's variables do.
//
// Input: byte 0 picks the value type (bits 0-2), the record level (bit 3)
// and the period (bits 4-5); byte 1 the resolution (bits 0-2, none with
// bit 3) and the pack version (1 with bit 4, else 2), byte 2 the dead band (bits 0-1) and exact
// coding (bit 2). Then steps of 3 bytes: a kind (bits 0-2), the time step (bits 3-7) and a value
// step in resolution units; kind 7 takes 8 more bytes as the raw value. At the record level, a
// sample whose third byte has its top bits 10 (0x80) gets another step between Prepare and Record
// (bits 4-5 pick it): a scale record at another resolution or the same one, another resolution
// without one, a status record, a scale record and the last stored value given to AppendChanged.
// Top bits 11 (0xC0) put a special record there instead (a break, the scale, a period or a status
// record; bits 4-5 pick it). Top bits 01 (0x40) have the writer with the fast paths prepare and
// record the sample in one call (PrepareRecord), as the variables' write path does.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "storage/Pack.h"
#include "storage/PackLog.h"
#include "storage/PackValue.h"
#include "storage/PackWriter.h"
#include "tests/storage/PackWriterLevel.h"

namespace {

using namespace kelda;

void Quiet(uint32_t, const char*) {}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void Same(const PackWriter& a, const PackWriter& b) {
    Check(a.Used() == b.Used());
    Check(std::memcmp(a.Block().block, b.Block().block, kBlkSize) == 0);
    Check(SameWriterCursor(a.Cursor(), b.Cursor()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelda;
    static const bool quiet = (SetPackLogHook(&Quiet), true);
    (void)quiet;
    if (size < 3) return 0;
    static const int kCodes[8] = {6, 13, 6, 13, 1, 3, 5, 15};
    static const double kResolutions[8] = {0.01, 0.1, 0.25, 1e-300, 3, 1e300, 0.5, 0};
    static const double kIntResolutions[8] = {0, 1, 0, 1, 2, 5, 10, 100};
    const int code = kCodes[data[0] & 7];
    const bool records = (data[0] & 8) != 0;
    const bool is_float = code == 6 || code == 13;
    double r = (is_float ? kResolutions : kIntResolutions)[data[1] & 7];
    if (data[1] & 8) r = 0;
    PackVar var;
    var.pack_version = (data[1] & 0x10) ? 1 : 2;
    var.type_code = static_cast<int8_t>(code);
    var.period = 1 + 9 * ((data[0] >> 4) & 3);
    var.resolution = is_float ? packval::OfDouble(r) : packval::OfInt(static_cast<int64_t>(r));
    var.deadband = (data[2] & 3) * r * 0.25;
    var.exact_coding = (data[2] >> 2) & 1;
    var.name = "FUZZ";
    var.log_name = "FUZZ";
    auto fast_blk = std::make_unique<DataBlk>();
    auto general_blk = std::make_unique<DataBlk>();
    // A full block is handed on: the last one of each writer, and a count.
    auto fast_out = std::make_unique<DataBlk>();
    auto general_out = std::make_unique<DataBlk>();
    int fast_count = 0, general_count = 0;
    PackWriter fast(var, [&](const DataBlk& b) {
        *fast_out = b;
        ++fast_count;
    });
    PackWriter general(var, [&](const DataBlk& b) {
        *general_out = b;
        ++general_count;
    });
    general.UseFastPath(false);
    uint32_t t = 1000000;
    uint16_t status = 0x40C0;
    if (records) {
        fast.StartAt(fast_blk.get(), t);
        general.StartAt(general_blk.get(), t);
    }
    double x = 20;
    int64_t n = 0;
    for (size_t i = 3; i + 3 <= size; i += 3) {
        const int kind = data[i] & 7;
        t += static_cast<uint32_t>(data[i] >> 3) * static_cast<uint32_t>(var.period);
        const int step = static_cast<int8_t>(data[i + 1]);
        uint64_t v;
        if (kind == 7 && i + 11 <= size) {
            std::memcpy(&v, data + i + 3, 8);
            i += 8;
        } else {
            x += step * (r != 0 ? r : 1) + (data[i + 2] & 0x0F) * 1e-9;
            n += step;
            v = is_float ? packval::OfDouble(code == 6 ? static_cast<float>(x) : x)
                         : packval::OfInt(n);
        }
        if (kind == 6) {
            status = static_cast<uint16_t>(0x4000 | data[i + 2]);
            continue;
        }
        if (!records) {
            if (kind == 5) {
                Check(fast.AppendBreak(t) == general.AppendBreak(t));
            } else if (kind == 4) {
                // The resolution doubles or comes back.
                const double nr = (data[i + 2] & 1) ? (is_float ? r * 2 : r + 1) : r;
                var.resolution =
                    is_float ? packval::OfDouble(nr) : packval::OfInt(static_cast<int64_t>(nr));
                Check(fast.ScaleChanged(t) == general.ScaleChanged(t));
            } else if (kind & 1) {
                Check(fast.AppendChanged(t, v, status) == general.AppendChanged(t, v, status));
            } else {
                Check(fast.Append(t, v, status) == general.Append(t, v, status));
            }
            Same(fast, general);
            Check(fast_count == general_count &&
                  std::memcmp(fast_out->block, general_out->block, kBlkSize) == 0);
            continue;
        }
        // A special record: alone (a break, a scale change), or between a
        // sample's Prepare and Record (also a period or a status record).
        const auto special = [&](int code, uint64_t arg) {
            int ef = 0, eg = 0;
            const int rf = fast.Special(code, t, arg, &ef);
            Check(rf == general.Special(code, t, arg, &eg) && ef == eg);
            if (rf == PackWriter::kRecordNoRoom) {
                Same(fast, general);
                fast.StartAt(fast_blk.get(), t);
                general.StartAt(general_blk.get(), t);
            }
            return rf;
        };
        const auto scale_arg = [&] {
            return packval::ToWide(code, var.resolution);
        };
        if (kind == 5 || kind == 4) {
            if (kind == 4) {
                const double nr = (data[i + 2] & 1) ? (is_float ? r * 2 : r + 1) : r;
                var.resolution =
                    is_float ? packval::OfDouble(nr) : packval::OfInt(static_cast<int64_t>(nr));
            }
            special(kind == 5 ? 4 : 2, kind == 5 ? 0 : scale_arg());
            Same(fast, general);
            continue;
        }
        const bool fused = (data[i + 2] & 0xC0) == 0x40;
        for (int attempt = 0; attempt < 2; ++attempt) {
            PackWriter::Sample sf{};
            sf.significant = (kind & 1) || fast.NoSample();
            bool sg = sf.significant;
            uint64_t stg = 0, dtg = 0;
            const int pf = fused ? fast.PrepareRecord(t, status, v, &sf)
                                 : fast.Prepare(v, &sf.significant, &sf.stored, &sf.delta);
            Check(pf == general.Prepare(v, &sg, &stg, &dtg) && sf.significant == sg &&
                  sf.stored == stg && sf.delta == dtg);
            if (pf < 0 || !sg) break;
            if ((data[i + 2] & 0xC0) == 0xC0) {
                static const int kCodes[4] = {4, 2, 1, 6};
                const int sc = kCodes[(data[i + 2] >> 4) & 3];
                const uint64_t arg = sc == 2   ? scale_arg()
                                     : sc == 1 ? static_cast<uint64_t>(1 + (data[i + 2] & 1) * 9)
                                     : sc == 6 ? status
                                               : 0;
                if (special(sc, arg) == PackWriter::kRecordNoRoom) break;
            }
            int ef = 0, eg = 0;
            if ((data[i + 2] & 0xC0) == 0x80 && attempt == 0 && !fast.NoSample()) {
                const int between = (data[i + 2] >> 4) & 3;
                if (between <= 1) {
                    const double nr = (data[i + 2] & 1) ? (is_float ? r * 2 : r + 1) : r;
                    var.resolution =
                        is_float ? packval::OfDouble(nr) : packval::OfInt(static_cast<int64_t>(nr));
                }
                if (between == 0 || between == 3) {
                    const uint64_t arg = packval::ToWide(code, var.resolution);
                    Check(fast.Special(2, t, arg, &ef) == general.Special(2, t, arg, &eg) &&
                          ef == eg);
                } else if (between == 2) {
                    status = static_cast<uint16_t>(0x4000 | (data[i + 2] & 0x8F));
                    Check(fast.Special(6, t, status, &ef) == general.Special(6, t, status, &eg) &&
                          ef == eg);
                }
                if (between == 3 && ef > 0) {
                    const uint64_t last = fast.Cursor().rec.value;
                    const auto st = static_cast<uint16_t>(fast.Cursor().rec.status);
                    Check(fast.AppendChanged(t, last, st) == general.AppendChanged(t, last, st));
                }
                Same(fast, general);
            }
            const int rf = fused ? sf.recorded : fast.Record(t, status, v, &ef);
            if (fused) ef = sf.encoded;
            Check(rf == general.Record(t, status, v, &eg) && ef == eg);
            if (rf != PackWriter::kRecordNoRoom) break;
            Same(fast, general);
            fast.StartAt(fast_blk.get(), t);
            general.StartAt(general_blk.get(), t);
        }
        Same(fast, general);
    }
    return 0;
}
