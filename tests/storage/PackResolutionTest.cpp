// Signals as sensors give them, stored at their resolution by both written
// versions: every value read back lies within half a resolution step of the
// sample given to the writer, and the blocks stay within a stated size per
// sample. Version 2 must not take more room than version 1 on a signal at a
// resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PackTestUtil.h"
#include "storage/PackValue.h"
#include "storage/PackWriter.h"

namespace kelda {
namespace {

using namespace testing;

constexpr uint32_t kT0 = 1000000000;
// Samples per signal; KELDA_PACK_SAMPLES asks for more.
int SampleCount() {
    const char* n = std::getenv("KELDA_PACK_SAMPLES");
    return n ? std::atoi(n) : 20000;
}

enum class Kind { Temperature, Humidity, Analog, RandomWalk, Counter, Flag, SlowRamp };

struct Signal {
    const char* name;
    Kind kind;
    int code;
    double resolution;
    double deadband;
    // Bound of the bytes per sample of version 2 (whole blocks), every sample
    // stored and only changes stored.
    double max_bytes_all;
    double max_bytes_changes;
    // The signal moves in steps that version 2's one-byte records hold (a
    // random walk of ten steps a sample does not: it needs two bytes where
    // version 1 leaves out the flag byte).
    bool v2_within_v1;
};

bool IsFloat(int code) {
    return code == 6 || code == 13;
}

std::vector<uint64_t> Samples(const Signal& s, int n) {
    std::mt19937_64 rng(1234);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<uint64_t> out;
    double drift = 0, walk = 1000.0;
    int64_t count = 0;
    for (int i = 0; i < n; ++i) {
        double x = 0;
        switch (s.kind) {
            case Kind::Temperature:
                // The instrument gives 0.01 steps.
                x = std::round((21.5 + 3 * std::sin(i * 2 * M_PI / 20000) + 0.02 * noise(rng)) *
                               100) /
                    100;
                break;
            case Kind::Humidity:
                drift += 0.03 * noise(rng);
                x = std::round((45 + drift) * 10) / 10;
                break;
            case Kind::Analog:
                x = 3.5 + 0.4 * std::sin(i * 2 * M_PI / 7200) + 0.02 * noise(rng);
                break;
            case Kind::RandomWalk:
                walk += 0.1 * noise(rng);
                x = walk;
                break;
            case Kind::SlowRamp:
                // 0.0005 a second with noise: a float's running sum of small
                // steps has a long way to drift.
                x = 20 + 0.0005 * i + 0.003 * noise(rng);
                break;
            case Kind::Counter:
                count += static_cast<int64_t>(rng() % 6);
                break;
            case Kind::Flag:
                if (rng() % 300 == 0) count = 1 - count;
                break;
        }
        if (IsFloat(s.code))
            out.push_back(D(s.code == 6 ? static_cast<float>(x) : x));
        else
            out.push_back(I(count));
    }
    return out;
}

PackVar VarFor(const Signal& s, int version) {
    PackVar v = VarOf(version, s.code);
    v.resolution = IsFloat(s.code) ? D(s.resolution) : I(static_cast<int64_t>(s.resolution));
    v.deadband = s.deadband;
    v.name = "V";
    return v;
}

// How far a value read back may lie from its sample: half a resolution step
// and the dead band, and for values kept as floats (version 1 keeps every
// floating value as one) the float's rounding.
double Tolerance(const Signal& s, int version, double sample) {
    double tol = s.resolution / 2 + s.deadband;
    if (s.code == 6 || version == 1)
        tol += 2 * std::ldexp(1.0, std::ilogb(static_cast<float>(sample)) - 23);
    else
        tol += 2 * std::ldexp(1.0, std::ilogb(sample) - 52);
    return tol;
}

struct Written {
    std::vector<DataBlk> blocks;
    double bytes_per_sample = 0;
};

Written Write(const Signal& s, int version, bool changes_only, const std::vector<uint64_t>& in) {
    const PackVar var = VarFor(s, version);
    Written w;
    PackWriter writer(var, [&](const DataBlk& b) { w.blocks.push_back(b); });
    for (size_t i = 0; i < in.size(); ++i) {
        const uint32_t t = kT0 + static_cast<uint32_t>(i);
        const int r =
            changes_only ? writer.AppendChanged(t, in[i], 0x40C0) : writer.Append(t, in[i], 0x40C0);
        EXPECT_EQ(r, 0) << i;
    }
    writer.Flush();
    w.bytes_per_sample = static_cast<double>(w.blocks.size() * kBlkSize) / in.size();
    return w;
}

// Reads all blocks; every sample time gets the value of the last record at
// or before it (with only changes stored, a value holds until the next).
void CheckReadBack(const Signal& s, int version, bool changes_only, Written& w,
                   const std::vector<uint64_t>& in) {
    const PackVar var = VarFor(s, version);
    std::vector<Sample> got;
    for (DataBlk& b : w.blocks) {
        const auto part = ReadAll(b, &var, 100000);
        got.insert(got.end(), part.begin(), part.end());
    }
    if (!changes_only) {
        ASSERT_EQ(got.size(), in.size());
    }
    size_t j = 0;
    int misses = 0;
    for (size_t i = 0; i < in.size() && misses < 5; ++i) {
        const uint32_t t = kT0 + static_cast<uint32_t>(i);
        while (j + 1 < got.size() && got[j + 1].time <= t)
            ++j;
        ASSERT_LT(j, got.size());
        ASSERT_EQ(got[j].status, 0) << i;
        ASSERT_LE(got[j].time, t) << i;
        if (!changes_only) {
            ASSERT_EQ(got[j].time, t) << i;
        }
        if (IsFloat(s.code)) {
            const double want = AsD(in[i]), have = AsD(got[j].value);
            if (!(std::fabs(have - want) <= Tolerance(s, version, want))) {
                ADD_FAILURE() << "sample " << i << ": wrote " << want << ", read " << have;
                ++misses;
            }
        } else if (AsI(got[j].value) != AsI(in[i])) {
            ADD_FAILURE() << "sample " << i << ": wrote " << AsI(in[i]) << ", read "
                          << AsI(got[j].value);
            ++misses;
        }
    }
}

class PackResolution : public ::testing::TestWithParam<Signal> {};

TEST_P(PackResolution, ReadBackWithinHalfAStepAndSizeBounded) {
    const Signal& s = GetParam();
    // A slow ramp runs a whole day at one sample a second.
    const auto in = Samples(s, s.kind == Kind::SlowRamp ? std::max(SampleCount(), 86400) : SampleCount());
    double bytes[2][2];
    for (int version : {1, 2}) {
        for (bool changes_only : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "version " << version << (changes_only ? ", changes only" : ""));
            Written w = Write(s, version, changes_only, in);
            CheckReadBack(s, version, changes_only, w, in);
            bytes[version - 1][changes_only] = w.bytes_per_sample;
        }
    }
    EXPECT_LE(bytes[1][0], s.max_bytes_all);
    EXPECT_LE(bytes[1][1], s.max_bytes_changes);
    // At a resolution, version 2 takes no more room than version 1 (a block
    // or two more for its definition records).
    if (s.v2_within_v1) {
        const double slack = 2.0 * kBlkSize / static_cast<double>(in.size());
        EXPECT_LE(bytes[1][0], bytes[0][0] + slack);
        EXPECT_LE(bytes[1][1], bytes[0][1] + slack);
    }
}

const Signal kSignals[] = {
    {"temperature_float", Kind::Temperature, 6, 0.01, 0, 1.12, 1.15, true},
    {"temperature_double", Kind::Temperature, 13, 0.01, 0, 1.12, 1.15, true},
    {"humidity_float", Kind::Humidity, 6, 0.1, 0, 1.12, 0.30, true},
    {"humidity_double_deadband", Kind::Humidity, 13, 0.1, 0.05, 1.12, 0.30, true},
    {"analog_double", Kind::Analog, 13, 0.01, 0, 1.12, 1.12, true},
    {"analog_float_coarse", Kind::Analog, 6, 0.1, 0, 1.12, 0.27, true},
    {"random_walk_double", Kind::RandomWalk, 13, 0.01, 0, 1.30, 1.33, false},
    {"slow_ramp_float", Kind::SlowRamp, 6, 0.01, 0, 1.12, 1.15, false},
    {"slow_ramp_double", Kind::SlowRamp, 13, 0.01, 0, 1.12, 1.15, false},
    {"counter_dword", Kind::Counter, 5, 0, 0, 1.12, 1.15, false},
    {"flag_byte", Kind::Flag, 1, 0, 0, 1.12, 0.03, false},
};

INSTANTIATE_TEST_SUITE_P(Sensors, PackResolution, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<Signal>& info) {
                             return std::string(info.param.name);
                         });

// A reader of the block being written sees it whole after every sample: all
// samples so far, the last one within half a step of what was given, and,
// with only changes stored, the last value held to the last sample's time.
TEST(PackResolutionLive, ReaderOfTheLiveBlockSeesEverySample) {
    const Signal& s = kSignals[1];  // temperature, double
    const auto in = Samples(s, 1500);
    for (int version : {1, 2}) {
        for (bool changes_only : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "version " << version << (changes_only ? ", changes only" : ""));
            const PackVar var = VarFor(s, version);
            size_t first_in_block = 0, blocks = 0;
            PackWriter w(var, [&](const DataBlk&) { ++blocks; });
            for (size_t i = 0; i < in.size(); ++i) {
                const uint32_t t = kT0 + static_cast<uint32_t>(i);
                const size_t before = blocks;
                ASSERT_EQ(
                    changes_only ? w.AppendChanged(t, in[i], 0x40C0) : w.Append(t, in[i], 0x40C0),
                    0);
                if (blocks != before) first_in_block = i;
                DataBlk live = w.Block();
                const auto got = ReadAll(live, &var, 100000);
                ASSERT_FALSE(got.empty()) << i;
                if (!changes_only) {
                    ASSERT_EQ(got.size(), i - first_in_block + 1) << i;
                }
                EXPECT_EQ(got.back().status, 0) << i;
                ASSERT_EQ(got.back().time, t) << i;
                const double want = AsD(in[i]), have = AsD(got.back().value);
                ASSERT_LE(std::fabs(have - want), Tolerance(s, version, want))
                    << "sample " << i << ": wrote " << want << ", read " << have;
            }
            EXPECT_GE(blocks, 2u);
        }
    }
}

// A sample half way between two multiples of the resolution is stored as the
// upper one every time: the stored value does not swing between the two as
// the last stored value changes.
TEST(PackResolutionLive, SampleOnATieKeepsItsStoredValue) {
    for (int version : {1, 2}) {
        for (bool changes_only : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "version " << version << (changes_only ? ", changes only" : ""));
            PackVar var = VarOf(version, 13);
            var.resolution = D(0.5);
            PackWriter w(var, [](const DataBlk&) {});
            const double samples[] = {1.0, 1.25, 1.25, 1.25, 1.25, -0.75, -0.75, -0.75};
            for (size_t i = 0; i < std::size(samples); ++i) {
                const uint32_t t = kT0 + static_cast<uint32_t>(i);
                ASSERT_EQ(changes_only ? w.AppendChanged(t, D(samples[i]), 0x40C0)
                                       : w.Append(t, D(samples[i]), 0x40C0),
                          0);
            }
            DataBlk b = w.Block();
            const auto got = ReadAll(b, &var);
            const double want[] = {1.0, 1.5, 1.5, 1.5, 1.5, -0.5, -0.5, -0.5};
            // With only changes stored: 1.0, 1.5, -0.5, and -0.5 held to the end.
            const size_t picks[] = {0, 1, 5, 7};
            ASSERT_EQ(got.size(), changes_only ? std::size(picks) : std::size(want));
            for (size_t j = 0; j < got.size(); ++j) {
                const size_t i = changes_only ? picks[j] : j;
                EXPECT_EQ(got[j].time, kT0 + i) << j;
                EXPECT_EQ(AsD(got[j].value), want[i]) << j;
            }
        }
    }
}

// A value sent again is rounded again once the variable's rounding changed.
TEST(PackResolutionLive, RepeatedValueFollowsChangedRounding) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "version " << version);
        PackVar var = VarOf(version, 13);
        var.resolution = D(0.25);
        var.deadband = 0.5;
        PackWriter w(var, [](const DataBlk&) {});
        uint32_t t = kT0;
        ASSERT_EQ(w.AppendChanged(t++, D(1.0), 0x40C0), 0);
        ASSERT_EQ(w.AppendChanged(t++, D(1.25), 0x40C0), 0);  // within the dead band
        ASSERT_EQ(w.AppendChanged(t++, D(1.25), 0x40C0), 0);
        var.deadband = 0;
        ASSERT_EQ(w.AppendChanged(t++, D(1.25), 0x40C0), 0);  // now a change
        ASSERT_EQ(w.AppendChanged(t++, D(1.25), 0x40C0), 0);
        var.resolution = D(1.0);
        ASSERT_EQ(w.ScaleChanged(t), 0);
        // Version 2 rounds the sample to 1.0; version 1 rounds the delta from
        // the last value (0.15) to 0.
        ASSERT_EQ(w.AppendChanged(t++, D(1.4), 0x40C0), 0);
        DataBlk b = w.Block();
        const auto got = ReadAll(b, &var);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(AsD(got[0].value), 1.0);
        EXPECT_EQ(got[1].time, kT0 + 3);
        EXPECT_EQ(AsD(got[1].value), 1.25);
        EXPECT_EQ(got[2].time, kT0 + 5);
        EXPECT_EQ(AsD(got[2].value), version == 2 ? 1.0 : 1.25);
    }
}

}  // namespace
}  // namespace kelda
