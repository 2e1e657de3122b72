// The block writer's fast paths write what its general path (the codec's
// rounding and record) writes, byte for byte, header included, after every
// sample: version 2 (floats with a resolution or without, integers without
// one) and version 1 (the same, integers of up to 32 bits), through Append
// and AppendChanged and through the record level (Prepare and Record, and
// both in one call, PrepareRecord): random signals around the fast paths'
// boundaries (steps at the ends of the one-, two- and four-byte forms, the
// steps of a factor, the dead band, status changes, time steps of every size,
// values far larger than the resolution, the ends of the integer ranges,
// non-finite values, scale changes, a resolution that changes without its
// scale record, breaks, full blocks).
// KELDA_PACK_FAST_SAMPLES asks for more samples per signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "PackTestUtil.h"
#include "PackWriterLevel.h"
#include "storage/PackValue.h"
#include "storage/PackWriter.h"

namespace kelda {
namespace {

using namespace testing;

int SampleCount() {
    const char* n = std::getenv("KELDA_PACK_FAST_SAMPLES");
    return n ? std::atoi(n) : 4000;
}

struct Config {
    int code;
    double resolution;
    double deadband;
    uint8_t exact_coding;
    int32_t period;
    double level;          // where the signal lives, in resolution steps
    bool on_grid = false;  // the samples are whole multiples of the resolution
    bool half_grid = false;  // ... of half the resolution: ties between two steps
    // The signal's step without a resolution: samples are then stored as they
    // are (on_grid: whole multiples of it, so that steps of the factor and
    // its logarithmic ones fit them).
    double unit = 0;
};

class Signal {
public:
    Signal(const Config& c, uint64_t seed)
        : c_(c), r_(c.resolution != 0 ? c.resolution : c.unit), rng_(seed), x_(c.level * r_) {}

    double Next() {
        const double r = r_;
        const int pick = Pick(1000);
        if (pick < 4) return std::numeric_limits<double>::quiet_NaN();
        if (pick < 6) return Pick(2) ? HUGE_VAL : -HUGE_VAL;
        if (pick < 10) return x_ = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_) * r;
        if (pick < 14) return x_ = (Pick(2) ? 1 : -1) * std::numeric_limits<double>::max() / 3;
        if (pick < 20) return x_ = c_.level * r;
        // Without a resolution, the sign flips now and then: from beyond half
        // the double range, a step past its end.
        if (pick < 30 && c_.unit != 0) return x_ = -x_;
        if (pick < 300) return x_;
        // Steps around the ends of the forms: 14/15, 142/143, 32767/32768.
        static const int kSteps[] = {1,   2,   13,  14,    15,    16,    141,
                                     142, 143, 144, 32766, 32767, 32768, 40000};
        if (pick < 500) {
            const int s = kSteps[Pick(std::size(kSteps))];
            x_ += (Pick(2) ? s : -s) * r;
        } else if (pick < 700) {
            // Off the grid: half a step, a quarter, a little.
            x_ += (Pick(5) - 2) * r + (Pick(4) - 1.5) * r * 0.25 + Noise(r * 1e-9);
        } else {
            x_ += Noise(3 * r);
        }
        if (c_.on_grid) x_ = std::round(x_ / r) * r;
        if (c_.half_grid) x_ = std::round(x_ * 2 / r) * r / 2;
        return x_;
    }
    // Integer samples: repeats, steps at the ends of the forms (and of four
    // bytes), jumps anywhere, the ends of the type's range.
    int64_t NextInt(int code) {
        const int pick = Pick(1000);
        static const int64_t kSteps[] = {1,   2,     14,    15,         142,
                                         143, 32767, 32768, 2147483647, 2147483648};
        if (pick < 300) {
        } else if (pick < 700) {
            const int64_t s = kSteps[Pick(std::size(kSteps))];
            Add(Pick(2) ? s : -s);
        } else if (pick < 950) {
            Add(static_cast<int64_t>(Pick(7)) - 3);
        } else if (pick < 980) {
            i_ = static_cast<int64_t>(rng_());
        } else {
            i_ = Pick(2) ? packval::MinOf(code) : packval::MaxOf(code);
        }
        // Now and then a value outside the type's width, as a caller may give.
        if (Pick(100) != 0) i_ = packval::Narrow(code, i_);
        return i_;
    }
    // Steps wrap around at the ends of the 64-bit range.
    void Add(int64_t d) {
        i_ = static_cast<int64_t>(static_cast<uint64_t>(i_) + static_cast<uint64_t>(d));
    }
    uint32_t Step(uint32_t t) {
        const int pick = Pick(100);
        const int64_t p = c_.period;
        int64_t d = pick < 70   ? p
                    : pick < 85 ? p * Pick(20)
                    : pick < 92 ? Pick(1000)
                    : pick < 96 ? -static_cast<int64_t>(Pick(5000))
                                : static_cast<int64_t>(Pick(1u << 28));
        const int64_t n = static_cast<int64_t>(t) + d;
        return n < 1000000 ? 1000000 : static_cast<uint32_t>(n);
    }
    // The resolution, or the unit without one.
    double Unit() const { return r_; }
    double Noise(double s) { return std::normal_distribution<double>(0, s)(rng_); }
    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

private:
    Config c_;
    double r_;
    std::mt19937_64 rng_;
    double x_;
    int64_t i_ = 0;
};

bool IsFloat(int code) {
    return code == 6 || code == 13;
}

PackVar MakeVar(const Config& c, int version) {
    PackVar v = VarOf(version, c.code, c.period);
    v.resolution = IsFloat(c.code) ? D(c.resolution) : I(static_cast<int64_t>(c.resolution));
    v.deadband = c.deadband;
    v.exact_coding = c.exact_coding;
    v.name = "V";
    return v;
}

// The cursors of both writers hold the same state.
::testing::AssertionResult SameCursor(const WRSTAT& fc, const WRSTAT& gc) {
    if (SameWriterCursor(fc, gc)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cursors differ";
}

// A reader of the live block takes its last value and time from the header.
::testing::AssertionResult HeaderCurrent(const PackWriter& w, int code) {
    if (w.Used() == 0) return ::testing::AssertionSuccess();
    const DataBlk& b = w.Block();
    const WRSTAT& c = w.Cursor();
    if (b.EndTime() < c.rec.time) return ::testing::AssertionFailure() << "end time behind";
    const uint64_t last = c.prev_raw;
    // Version 1 keeps the value in its 4-byte form.
    const uint64_t want = w.Version() == 1 ? last
                          : code == 6       ? D(static_cast<float>(AsD(last)))
                          : IsFloat(code)   ? last
                                            : I(packval::Narrow(code, AsI(last)));
    const uint64_t got =
        b.Mgr().GetValue2(b.block, w.Version() == 1 ? c.StateCode() : code);
    if (got != want) return ::testing::AssertionFailure() << "header value differs";
    return ::testing::AssertionSuccess();
}

const Config kConfigs[] = {
        {13, 0.01, 0, 0, 1, 2150},
        {6, 0.01, 0, 0, 1, 2150},
        {6, 0.1, 0, 0, 1, 450},
        {13, 0.01, 0.004, 0, 1, 350},
        {13, 0.01, 0.004, 1, 1, 350},
        {13, 0.5, 0, 0, 10, 0},
        {6, 0.25, 0.1, 0, 60, -1000},
        {13, 0.001, 0, 0, 1, 1e12},
        {6, 0.01, 0, 0, 1, 1e7},
        {13, 1e-300, 0, 0, 1, 5},
        {13, 1e300, 0, 0, 1, 0.5},
        {6, 3.0, 0, 0, 1, 1e6},
        // The ends of the resolutions whose grid decides the value form by
        // the step alone, a signal near the grid's million steps.
        {6, 1e30, 0, 0, 1, 9.9e5},
        {13, 1e-30, 0, 0, 1, -9.9e5},
        {6, 1e-30, 0, 0, 1, 3e5},
        // Steps of exactly the dead band.
        {13, 0.25, 0.25, 0, 1, 100, true},
        {6, 0.5, 0.5, 0, 1, -20, true},
        // Integers without a resolution, one with one (the general path).
        {1, 0, 0, 0, 1, 0},
        {2, 1, 0, 0, 10, 0},
        {3, 0, 0, 0, 1, 0},
        {4, 0, 0, 0, 1, 0},
        {5, 1, 0, 0, 1, 0},
        {15, 0, 0, 0, 1, 0},
        {15, 5, 0, 0, 1, 0},
        // Version 1: periods its time steps count in, beyond its period
        // field, an integer resolution (the general path), no float one.
        {13, 0.01, 0, 0, 7, 2150},
        {6, 0.1, 0, 0, 40000, 450},
        {5, 0, 0, 0, 3, 0},
        {4, 3, 0, 0, 1, 0},
        {6, 0, 0, 0, 1, 0},
        {6, 0.5, 0, 0, 1, 3, false, true},
        {13, 0.25, 0, 0, 1, -9, false, true},
        // Floats without a resolution: steps of the factor (small and
        // logarithmic ones) on a grid of a binary unit, values of a float's
        // precision or not, the dead band, a float type's narrowing, values
        // near the end of the float range, a period.
        {13, 0, 0, 0, 1, 100, true, false, 0.25},
        {13, 0, 0, 0, 1, 1e7, false, false, 0.001},
        {13, 0, 0.3, 0, 1, -50, true, false, 0.125},
        {13, 0, 0, 0, 10, 3, true, false, 1.5},
        {6, 0, 0, 0, 1, 40, true, false, 0.5},
        {6, 0, 0, 0, 1, 5e3, false, false, 0.01},
        {6, 0, 0, 0, 1, 3e6, false, false, 1e32},
        {13, 0, 0, 0, 1, 1.5e8, false, false, 1e300},
};

// The signals without a resolution are version 2's: version 1 keeps a
// non-finite value's header copy in another form than its cursor.
bool ForVersion(const Config& c, int version) {
    return c.unit == 0 || version == 2;
}

// The live block, header and all, and the cursor of both writers are the
// same; a reader of the live block takes its last value and time from the
// header.
void ExpectSame(const PackWriter& fast, const PackWriter& general, int code, int i,
                const DataBlk& fast_blk, const DataBlk& general_blk) {
    ASSERT_EQ(std::memcmp(fast_blk.block, general_blk.block, kBlkSize), 0) << "sample " << i;
    ASSERT_TRUE(SameCursor(fast.Cursor(), general.Cursor())) << "sample " << i;
    ASSERT_EQ(fast.Used(), general.Used()) << "sample " << i;
    ASSERT_TRUE(HeaderCurrent(fast, code)) << "sample " << i;
}

// Runs body(config, seed) on every signal of the table, two seeds each.
template <class Body>
void ForEachSignal(int version, Body&& body) {
    for (const Config& c : kConfigs) {
        if (!ForVersion(c, version)) continue;
        for (uint64_t seed = 1; seed <= 2; ++seed) {
            SCOPED_TRACE(::testing::Message() << "version " << version << " type " << c.code
                                              << " resolution " << c.resolution << " period "
                                              << c.period << " seed " << seed);
            LogCatcher quiet;
            body(c, seed);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

void SameBytesThroughAppend(int version) {
    const int n = SampleCount();
    ForEachSignal(version, [n, version](const Config& c, uint64_t seed) {
        PackVar var = MakeVar(c, version);
        std::vector<DataBlk> fast_blocks, general_blocks;
        PackWriter fast(var, [&](const DataBlk& b) { fast_blocks.push_back(b); });
        PackWriter general(var, [&](const DataBlk& b) { general_blocks.push_back(b); });
        general.UseFastPath(false);
        Signal s(c, seed * 977 + static_cast<uint64_t>(c.code));
        uint32_t t = 1000000;
        uint16_t status = 0x40C0;
        for (int i = 0; i < n; ++i) {
            t = s.Step(t);
            const int pick = static_cast<int>(s.Pick(1000));
            if (pick < 3) {
                ASSERT_EQ(fast.AppendBreak(t), general.AppendBreak(t));
            } else if (pick < 6) {
                // The resolution changes and changes back.
                const double r = pick == 3 ? c.resolution * 2 + 2 : c.resolution;
                var.resolution = IsFloat(c.code) ? D(r) : I(static_cast<int64_t>(r));
                // Now and then without its scale record.
                if (s.Pick(4) != 0) {
                    ASSERT_EQ(fast.ScaleChanged(t), general.ScaleChanged(t));
                }
            } else if (pick < 8) {
                fast.Flush();
                general.Flush();
            } else {
                if (pick < 30)
                    status = pick < 20 ? 0x40C0 : static_cast<uint16_t>(0x4000 | s.Pick(256));
                const uint64_t v = IsFloat(c.code) ? D(s.Next()) : I(s.NextInt(c.code));
                const bool changes = s.Pick(2) == 0;
                const int rf =
                    changes ? fast.AppendChanged(t, v, status) : fast.Append(t, v, status);
                const int rg =
                    changes ? general.AppendChanged(t, v, status) : general.Append(t, v, status);
                ASSERT_EQ(rf, rg) << "sample " << i;
            }
            ASSERT_EQ(fast_blocks.size(), general_blocks.size()) << "sample " << i;
            // The live block, header and all, after every sample.
            ASSERT_NO_FATAL_FAILURE(
                ExpectSame(fast, general, c.code, i, fast.Block(), general.Block()));
        }
        fast.Flush();
        general.Flush();
        ASSERT_EQ(fast_blocks.size(), general_blocks.size());
        for (size_t b = 0; b < fast_blocks.size(); ++b)
            ASSERT_EQ(std::memcmp(fast_blocks[b].block, general_blocks[b].block, kBlkSize), 0)
                << "block " << b;
    });
}

TEST(PackWriterFastTest, FastAndGeneralPathWriteTheSameBytes) {
    SameBytesThroughAppend(2);
}

TEST(PackWriterFastTest, FastAndGeneralPathWriteTheSameVersion1Bytes) {
    SameBytesThroughAppend(1);
}

TEST(PackWriterFastTest, FastAndGeneralPathWriteTheSameBytesAtTheRecordLevel) {
    const int n = SampleCount();
    for (int version : {1, 2}) {
        for (const Config& c : kConfigs) {
            if (!ForVersion(c, version)) continue;
            SCOPED_TRACE(::testing::Message() << "version " << version << " type " << c.code
                                              << " resolution " << c.resolution << " period "
                                              << c.period);
            LogCatcher quiet;
            PackVar var = MakeVar(c, version);
            PackWriterLevel fast(var), general(var);
            general.UseFastPath(false);
            Signal s(c, 31 + static_cast<uint64_t>(c.code));
            uint32_t t = 1000000;
            fast.Start(t);
            general.Start(t);
            uint16_t status = 0x40C0;
            for (int i = 0; i < n; ++i) {
                t = s.Step(t);
                const int pick = static_cast<int>(s.Pick(1000));
                if (pick < 3) {
                    ASSERT_EQ(fast.Special(4, t, 0), general.Special(4, t, 0));
                } else if (pick < 6) {
                    const double r = pick == 3 ? c.resolution * 2 + 2 : c.resolution;
                    var.resolution = IsFloat(c.code) ? D(r) : I(static_cast<int64_t>(r));
                    const uint64_t arg = packval::ToWide(c.code, var.resolution);
                    ASSERT_EQ(fast.Special(2, t, arg), general.Special(2, t, arg));
                } else {
                    if (pick < 30) {
                        status = pick < 20 ? 0x40C0 : static_cast<uint16_t>(0x4000 | s.Pick(256));
                        // The write path's status record comes first.
                        if (s.Pick(2) == 0) {
                            ASSERT_EQ(fast.Special(6, t, status), general.Special(6, t, status));
                        }
                    }
                    const uint64_t v = IsFloat(c.code) ? D(s.Next()) : I(s.NextInt(c.code));
                    const bool force = s.Pick(8) == 0;
                    // The write path's one call for both, against the two
                    // calls of the general path.
                    const bool fused = s.Pick(2) == 0;
                    ASSERT_EQ(fast.Sample(t, v, status, force, fused),
                              general.Sample(t, v, status, force))
                        << "sample " << i;
                }
                ASSERT_EQ(fast.Done().size(), general.Done().size()) << "sample " << i;
                ASSERT_EQ(std::memcmp(fast.Block().block, general.Block().block, kBlkSize), 0)
                    << "sample " << i;
                ASSERT_TRUE(SameCursor(fast.Writer().Cursor(), general.Writer().Cursor()))
                    << "sample " << i;
                ASSERT_TRUE(HeaderCurrent(fast.Writer(), c.code)) << "sample " << i;
            }
        }
    }
}

// One step of both writers (or of their variable) between Prepare and
// Record: a scale record at another resolution, another resolution without
// one, a status record, a break, a look at the cursor for writing, a scale
// record of the same resolution (then the last stored value given again, to
// AppendChanged), the no-rounding option (cleared again after Record). A step
// that finds the block full changes nothing.
void StepBetween(int step, const Config& c, Signal& s, uint32_t t, PackVar* var,
                 uint16_t* status, PackWriter& fast, PackWriter& general) {
    int ef = 0, eg = 0;
    const auto resolution = [&](double r) {
        var->resolution = IsFloat(c.code) ? D(r) : I(static_cast<int64_t>(r));
    };
    switch (step) {
        case 0: {
            resolution(c.resolution * 2 + 2);
            const uint64_t arg = packval::ToWide(c.code, var->resolution);
            ASSERT_EQ(fast.Special(2, t, arg, &ef), general.Special(2, t, arg, &eg));
            resolution(c.resolution);
            break;
        }
        case 1:
            resolution(s.Pick(2) ? c.resolution * 2 + 2 : c.resolution);
            break;
        case 2:
            *status = static_cast<uint16_t>(0x4000 | s.Pick(256));
            ASSERT_EQ(fast.Special(6, t, *status, &ef), general.Special(6, t, *status, &eg));
            break;
        case 3:
            ASSERT_EQ(fast.Special(4, t, 0, &ef), general.Special(4, t, 0, &eg));
            break;
        case 4:
            fast.MutableCursor();
            general.MutableCursor();
            break;
        case 5:
        case 6: {
            const uint64_t arg = packval::ToWide(c.code, var->resolution);
            ASSERT_EQ(fast.Special(2, t, arg, &ef), general.Special(2, t, arg, &eg));
            if (step == 5 || ef <= 0) break;
            // Then the last stored value again, only as a change: the
            // writer is looked at anew, and nothing is stored.
            const uint64_t last = fast.Cursor().rec.value;
            const auto st = static_cast<uint16_t>(fast.Cursor().rec.status);
            ASSERT_EQ(fast.AppendChanged(t, last, st), general.AppendChanged(t, last, st));
            break;
        }
        default:
            var->no_rounding = 1;
            break;
    }
    ASSERT_EQ(ef, eg);
}

// The record level, as the archive's variables drive it: Prepare tells
// whether the sample is significant (some are forced, as status changes and
// a new block force them), Record stores it, scale changes and breaks are
// special records, and a full block is handed on by the caller.
// With between, other steps of the writer or the variable now and then come
// between Prepare and Record: what Prepare built for the sample must not be
// taken after them.
void SameBytesAtTheRecordLevelWithOtherPreparations(int version, bool between = false) {
    const int n = SampleCount();
    ForEachSignal(version, [n, version, between](const Config& c, uint64_t seed) {
        PackVar var = MakeVar(c, version);
        DataBlk fast_blk, general_blk;
        // (A block AppendChanged fills is handed to no one: the next one
        // begins in the same buffer.)
        PackWriter fast(var, [](const DataBlk&) {});
        PackWriter general(var, [](const DataBlk&) {});
        general.UseFastPath(false);
        Signal s(c, seed * 1009 + static_cast<uint64_t>(c.code));
        uint32_t t = 1000000;
        uint16_t status = 0x40C0;
        fast.StartAt(&fast_blk, t);
        general.StartAt(&general_blk, t);
        int blocks = 0;
        for (int i = 0; i < n; ++i) {
            t = s.Step(t);
            const int pick = static_cast<int>(s.Pick(1000));
            int ef = 0, eg = 0;
            if (pick < 6) {
                // A break, or the resolution changes and changes back.
                uint64_t arg = 0;
                if (pick >= 3) {
                    const double r = pick == 3 ? c.resolution * 2 + 2 : c.resolution;
                    var.resolution = IsFloat(c.code) ? D(r) : I(static_cast<int64_t>(r));
                    arg = packval::ToWide(c.code, var.resolution);
                }
                const int code = pick < 3 ? 4 : 2;
                const int rf = fast.Special(code, t, arg, &ef);
                ASSERT_EQ(rf, general.Special(code, t, arg, &eg));
                ASSERT_EQ(ef, eg);
                if (rf == PackWriter::kRecordNoRoom) {
                    ++blocks;
                    fast.StartAt(&fast_blk, t);
                    general.StartAt(&general_blk, t);
                }
            } else {
                bool forced = s.Pick(4) == 0;
                if (pick < 30) {
                    status = pick < 20 ? 0x40C0 : static_cast<uint16_t>(0x4000 | s.Pick(256));
                    forced = true;
                }
                const uint64_t v = IsFloat(c.code) ? D(s.Next()) : I(s.NextInt(c.code));
                // Now and then another value is prepared: the record is of
                // the sample, not of what was prepared.
                const bool other = s.Pick(8) == 0;
                for (int attempt = 0; attempt < 2; ++attempt) {
                    // (After the block's first sample: a special record
                    // before it leaves the header's last value to it.)
                    const int step =
                        between && !fast.NoSample() ? static_cast<int>(s.Pick(16)) : 16;
                    const bool special = step >= 8 && s.Pick(16) == 0;
                    // With nothing between them, the fast writer prepares
                    // and records in one call now and then, as the write
                    // path does.
                    const bool fused = !other && step >= 8 && !special && s.Pick(2) == 0;
                    PackWriter::Sample sf{};
                    sf.significant = forced || fast.NoSample();
                    bool sg = sf.significant;
                    uint64_t stg = 0, dtg = 0;
                    // (an integer's 64 bits wrap around)
                    const uint64_t u = !other            ? v
                                       : IsFloat(c.code) ? D(AsD(v) + 5 * s.Unit())
                                                         : v + 5;
                    const int pf = fused ? fast.PrepareRecord(t, status, v, &sf)
                                         : fast.Prepare(u, &sf.significant, &sf.stored, &sf.delta);
                    ASSERT_EQ(pf, general.Prepare(u, &sg, &stg, &dtg)) << "sample " << i;
                    ASSERT_EQ(sf.significant, sg) << "sample " << i;
                    ASSERT_EQ(sf.stored, stg) << "sample " << i;
                    ASSERT_EQ(sf.delta, dtg) << "sample " << i;
                    if (pf < 0 || !sg) break;
                    if (step < 8) {
                        ASSERT_NO_FATAL_FAILURE(StepBetween(step, c, s, t, &var, &status, fast,
                                                            general));
                    } else if (special) {
                        // Now and then a special record comes between the
                        // preparation and the record: a break, a status
                        // record, the scale again, a period (of 1 or more):
                        // what was prepared may no longer hold.
                        static const int kCodes[] = {4, 6, 2, 1};
                        const int code = kCodes[s.Pick(4)];
                        const uint64_t arg = code == 6   ? status
                                             : code == 2 ? packval::ToWide(c.code, var.resolution)
                                             : code == 1 ? 1 + s.Pick(2) * (c.period + 1)
                                                         : 0;
                        const int rf = fast.Special(code, t, arg, &ef);
                        ASSERT_EQ(rf, general.Special(code, t, arg, &eg)) << "sample " << i;
                        ASSERT_EQ(ef, eg) << "sample " << i;
                        if (rf == PackWriter::kRecordNoRoom) break;
                    }
                    const int rf = fused ? sf.recorded : fast.Record(t, status, v, &sf.encoded);
                    ef = sf.encoded;
                    ASSERT_EQ(rf, general.Record(t, status, v, &eg)) << "sample " << i;
                    ASSERT_EQ(ef, eg) << "sample " << i;
                    var.no_rounding = 0;
                    if (rf != PackWriter::kRecordNoRoom) break;
                    ASSERT_NO_FATAL_FAILURE(ExpectSame(fast, general, c.code, i, fast_blk, general_blk));
                    ++blocks;
                    fast.StartAt(&fast_blk, t);
                    general.StartAt(&general_blk, t);
                }
            }
            ASSERT_NO_FATAL_FAILURE(ExpectSame(fast, general, c.code, i, fast_blk, general_blk));
        }
        // Several blocks were filled: the ends of the blocks were met.
        EXPECT_GT(blocks, n / 2000);
    });
}

TEST(PackWriterFastTest, RecordLevelTakesNoPreparedRecordAfterOtherSteps) {
    SameBytesAtTheRecordLevelWithOtherPreparations(1, true);
    if (HasFatalFailure()) return;
    SameBytesAtTheRecordLevelWithOtherPreparations(2, true);
}

TEST(PackWriterFastTest, RecordLevelFastAndGeneralPathWriteTheSameBytesWithOtherPreparations) {
    SameBytesAtTheRecordLevelWithOtherPreparations(2);
    if (HasFatalFailure()) return;
    SameBytesAtTheRecordLevelWithOtherPreparations(1);
}

}  // namespace
}  // namespace kelda
