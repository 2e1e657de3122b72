// Round trips through the block writer and the readers: random series of every
// value type, with breaks, status changes, scale and period settings, negative
// and large time steps, packed into blocks and read back. What is read is
// compared with the samples given to the writer (within the resolution, the
// deadband and the period grid that the format allows), never with what the
// writer says it stored.
#include "storage/PackWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "PackTestUtil.h"
#include "storage/PackValue.h"

namespace kelda {
namespace {

using namespace testing;

// One sample as it was given to the writer, with the resolution in force.
struct Event {
    bool brk;
    uint32_t time;
    uint64_t value;
    uint16_t status;
    uint64_t resolution = 0;
    uint64_t previous = 0;  // the sample given before this one
};

struct Config {
    int code;
    int version;
    int32_t period;
    double resolution;  // as the type's value
    double deadband;
    uint8_t no_rounding;
    uint8_t exact_coding;
};

bool IsFloat(int code) {
    return code == 6 || code == 13;
}

class Series {
public:
    Series(const Config& c, uint64_t seed) : c_(c), rng_(seed) {}

    uint32_t NextTime(uint32_t t) {
        const int r = Pick(100);
        const int64_t p = c_.period < 1 ? 1 : c_.period;
        int64_t step;
        if (r < 60)
            step = p;
        else if (r < 75)
            step = p * (1 + Pick(20));
        else if (r < 85)
            step = Pick(1000);  // off the period
        else if (r < 93)
            step = -static_cast<int64_t>(Pick(5000));  // back in time
        else if (r < 97)
            step = static_cast<int64_t>(Pick(1 << 30)) * (Pick(2) ? 1 : -1) / 4;
        else
            step = 0;
        int64_t n = static_cast<int64_t>(t) + step;
        if (n < 1000000 || n > 3000000000LL) n = 1000000 + Pick(1000000);
        return static_cast<uint32_t>(n);
    }

    uint64_t NextValue(uint64_t last) {
        const int r = Pick(100);
        if (IsFloat(c_.code)) {
            double x = AsD(last);
            if (!std::isfinite(x)) x = 0;
            if (r < 3) return D(std::numeric_limits<double>::quiet_NaN());
            if (r < 5)
                return D(Pick(2) ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity());
            if (r < 30) return D(x);
            if (r < 80)
                x += std::normal_distribution<double>(0, 1.5)(rng_);
            else if (r < 90)
                x = std::uniform_real_distribution<double>(-1e5, 1e5)(rng_);
            else
                x += Pick(3) - 1.0;
            if (c_.code == 6 || c_.version == 1) x = static_cast<float>(x);
            return D(x);
        }
        const int64_t lo = packval::MinOf(c_.code), hi = packval::MaxOf(c_.code);
        int64_t x = AsI(last);
        if (r < 30) return I(x);
        // Steps wrap around at the ends of the 64-bit range.
        auto step = [&](int64_t d) {
            x = static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(d));
        };
        if (r < 70) {
            step(static_cast<int64_t>(Pick(21)) - 10);
        } else if (r < 85) {
            step(static_cast<int64_t>(Pick(20001)) - 10000);
        } else if (r < 95) {
            x = static_cast<int64_t>(rng_());
        } else {
            x = Pick(2) ? lo : hi;
        }
        if (x < lo || x > hi) x = packval::Narrow(c_.code, x);
        if (x < lo) x = lo;
        if (x > hi) x = hi;
        return I(x);
    }

    uint16_t NextStatus(uint16_t last) {
        static const uint16_t kStatuses[] = {0x40C0, 0x00C0, 0x4000, 0x4058, 0x0040, 0x40C4,
                                             0xC0C0, 0x2040, 0x1C0,  0x40D8, 0x5454};
        if (Pick(100) < 90) return last;
        if (Pick(10) == 0) return static_cast<uint16_t>(rng_());
        return kStatuses[Pick(std::size(kStatuses))];
    }

    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

private:
    Config c_;
    std::mt19937_64 rng_;
};

PackVar MakeVar(const Config& c) {
    PackVar v;
    v.type_code = static_cast<int8_t>(c.code);
    v.period = c.period;
    v.pack_version = c.version;
    v.resolution = IsFloat(c.code) ? D(c.resolution) : I(static_cast<int64_t>(c.resolution));
    v.deadband = c.deadband;
    v.no_rounding = c.no_rounding;
    v.exact_coding = c.exact_coding;
    v.log_name = "G.V.S";
    v.name = "V";
    return v;
}

void CheckRoundTrip(const Config& c, uint64_t seed, int samples) {
    LogCatcher quiet;
    PackVar var = MakeVar(c);
    std::vector<DataBlk> blocks;
    std::vector<std::vector<Event>> expected(1);
    PackWriter w(var, [&](const DataBlk& b) {
        blocks.push_back(b);
        expected.emplace_back();
    });
    Series s(c, seed);
    uint32_t t = 1000000;
    uint64_t v = 0;
    uint16_t status = 0x40C0;
    uint64_t previous = 0;
    for (int i = 0; i < samples; ++i) {
        t = s.NextTime(t);
        if (s.Pick(200) == 0) {
            // The resolution changes: a scale record follows.
            static const double kScales[] = {0, 1, 0.5, 0.1, 5, 100, 0.25};
            const double r = kScales[s.Pick(std::size(kScales))];
            var.resolution = IsFloat(c.code) ? D(r) : I(static_cast<int64_t>(r));
            ASSERT_EQ(w.ScaleChanged(t), 0);
        }
        if (s.Pick(100) < 2) {
            ASSERT_EQ(w.AppendBreak(t), 0);
            expected.back().push_back({true, t, 0, 0});
            continue;
        }
        v = s.NextValue(v);
        status = s.NextStatus(status);
        const int r = w.Append(t, v, status);
        ASSERT_TRUE(r == 0 || r == kPackFloatErr) << r;
        // What was given to the writer, never what it made of it.
        expected.back().push_back({false, t, v, status, var.resolution, previous});
        previous = v;
    }
    w.Flush();
    if (expected.back().empty()) expected.pop_back();
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_LE(blocks[b].UsedLength(), blocks[b].Capacity());
        const auto got = testing::ReadAll(blocks[b], &var, 10000);
        const auto& want = expected[b];
        ASSERT_EQ(got.size(), want.size()) << "block " << b;
        for (size_t i = 0; i < want.size(); ++i) {
            const Event& e = want[i];
            SCOPED_TRACE(::testing::Message() << "block " << b << " record " << i);
            // Version 2 keeps times on the grid of the period (a step count
            // times the period, rounded toward zero to a multiple of it).
            const int64_t period = c.version == 2 && c.period > 1 ? c.period : 1;
            if (period == 1) {
                EXPECT_EQ(got[i].time, e.time);
            } else {
                EXPECT_EQ(got[i].time % period, 0u) << got[i].time;
                EXPECT_LT(std::llabs(static_cast<int64_t>(got[i].time) - e.time), period)
                    << got[i].time << " given " << e.time;
            }
            if (e.brk) {
                EXPECT_EQ(got[i].status, kPackGap);
                continue;
            }
            EXPECT_EQ(got[i].flags & 0xFFFF, e.status);
            if (!IsFloat(c.code)) {
                EXPECT_EQ(got[i].status, 0);
                const int64_t r = AsI(e.resolution), x = AsI(e.value);
                // A change smaller than the resolution is not stored, and a
                // stored value is rounded to it: the value read stays within
                // one resolution step of the given one; without a resolution
                // it is the given value.
                const int64_t step = r > 1 ? r : 1;
                if (c.version == 1 && c.code == 15) {
                    // Version 1 keeps 64-bit integers in float form: near
                    // the ends of the range they read back as the end.
                    const double tol = (std::fabs(static_cast<double>(x)) +
                                        std::fabs(static_cast<double>(AsI(e.previous)))) *
                                           2.4e-7 +
                                       static_cast<double>(step);
                    EXPECT_LE(std::fabs(static_cast<double>(AsI(got[i].value)) - x), tol)
                        << AsI(got[i].value) << " given " << x;
                    continue;
                }
                const __int128 off = static_cast<__int128>(AsI(got[i].value)) - x;
                EXPECT_TRUE(off > -step && off < step)
                    << AsI(got[i].value) << " given " << x << " resolution " << r;
                continue;
            }
            const double want_v = AsD(e.value), got_v = AsD(got[i].value);
            // Version 1 reads a non-finite value as a gap.
            EXPECT_EQ(got[i].status, c.version == 1 && !std::isfinite(want_v) ? kPackGap : 0);
            if (std::isnan(want_v)) {
                EXPECT_TRUE(std::isnan(got_v));
                continue;
            }
            if (!std::isfinite(want_v)) {
                if (c.version == 2) {
                    EXPECT_EQ(got_v, want_v);
                }
                continue;
            }
            // Within half the resolution (unless values are kept unrounded),
            // the codec's tolerance and what a float of the value can hold.
            const double r = AsD(e.resolution);
            // A change within the deadband or below the resolution is not
            // stored: the value read is then the one before.
            double tolerance = r != 0 ? r : 0;
            if (c.deadband > 0) tolerance += c.deadband;
            // Version 1 keeps float steps from the previous value: two float
            // roundings of numbers as large as both values.
            const double prev_v = std::isfinite(AsD(e.previous)) ? std::fabs(AsD(e.previous)) : 0;
            if (c.code == 6 || c.version == 1) tolerance += (std::fabs(want_v) + prev_v) * 2.4e-7;
            tolerance *= 1 + 1e-9;
            EXPECT_LE(std::fabs(got_v - want_v), tolerance) << got_v << " given " << want_v;
        }
    }
}

class PackRoundTrip : public ::testing::TestWithParam<Config> {};

TEST_P(PackRoundTrip, RandomSeriesReadBackAsStored) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        CheckRoundTrip(GetParam(), seed * 7919 + static_cast<uint64_t>(GetParam().code), 2500);
        if (HasFailure()) return;
    }
}

std::vector<Config> AllConfigs() {
    std::vector<Config> out;
    for (int version : {1, 2}) {
        for (int code : {1, 2, 3, 4, 5, 15}) {
            out.push_back({code, version, 1, 0, 0, 0, 0});
            out.push_back({code, version, 10, 1, 0, 0, 0});
            out.push_back({code, version, 60, 5, 0, 0, 0});
            out.push_back({code, version, version == 1 ? 86400 : 3600, 100, 0, 0, 0});
        }
        for (int code : {6, 13}) {
            out.push_back({code, version, 1, 0, 0, 0, 0});
            out.push_back({code, version, 10, 0.5, 0, 0, 0});
            out.push_back({code, version, 1, 0.25, 0.1, 0, 0});
            out.push_back({code, version, 0, 0.1, 0.05, 0, 0});
            out.push_back({code, version, 5, 0.1, 0.05, 0, 1});
            out.push_back({code, version, 1, 0.5, 0, 1, 0});
        }
    }
    return out;
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
    const Config& c = info.param;
    return "v" + std::to_string(c.version) + "_type" + std::to_string(c.code) + "_" +
           std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, PackRoundTrip, ::testing::ValuesIn(AllConfigs()), ConfigName);

TEST(PackWriterTest, BlocksFillUpAndStayWithinTheirDataArea) {
    PackVar var = MakeVar({4, 2, 1, 0, 0, 0, 0});
    std::vector<uint32_t> used;
    PackWriter w(var, [&](const DataBlk& b) { used.push_back(b.UsedLength()); });
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(w.Append(1000000 + i, I(i * 1000003), 0x40C0), 0);
    ASSERT_GE(used.size(), 2u);
    for (uint32_t u : used) {
        EXPECT_LE(u, 476u);
        EXPECT_GT(u, 476u - PACK::kMaxRecord);
    }
}

TEST(PackWriterTest, UnchangedValuesOnlyMoveTheEndTime) {
    PackVar var = MakeVar({13, 2, 1, 0.5, 0, 0, 0});
    PackWriter w(var, [](const DataBlk&) {});
    const double values[] = {20.0, 20.1, 20.2, 19.9, 21.0, 21.1};
    for (uint32_t i = 0; i < std::size(values); ++i)
        ASSERT_EQ(w.AppendChanged(1000000 + i, D(values[i]), 0x40C0), 0);
    DataBlk b = w.Block();
    // 20.0 (scale definition first), then 21.0 after 4 steps.
    const auto s = testing::ReadAll(b, &var);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].time, 1000000u);
    EXPECT_EQ(AsD(s[0].value), 20.0);
    EXPECT_EQ(s[1].time, 1000004u);
    EXPECT_EQ(AsD(s[1].value), 21.0);
    // The last value holds to the end time.
    EXPECT_EQ(s[2].time, 1000005u);
    EXPECT_EQ(AsD(s[2].value), 21.0);
    // A status change is always stored.
    ASSERT_EQ(w.AppendChanged(1000006, D(21.0), 0x4000), 0);
    b = w.Block();
    EXPECT_EQ(testing::ReadAll(b, &var).back().flags, 0x4000u);
}

// A change from one end of an integer type's range to the other is a change
// of the whole range, not a small step around it; version 1 keeps 64-bit
// integers in float form, whose value near an end rounds beyond it.
TEST(PackWriterTest, ValuesAtTheEndsOfTheRangeReadBackNearThemselves) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int code;
        int version;
        double resolution;
        std::vector<int64_t> values;
        int64_t within;  // read back strictly within this of the given value
    };
    const Case cases[] = {
        {1, 1, 5, {0, 254, 0, 255}, 5},
        {3, 1, 100, {0, 65535, 10, 65500}, 100},
        {2, 1, 10, {-32768, 32767, -32768}, 10},
        {4, 1, 1000, {INT32_MIN, INT32_MAX, INT32_MIN + 1}, 1000},
        {5, 1, 7, {0, UINT32_MAX, 3, UINT32_MAX - 1}, 7},
        {15, 2, 5, {kMin, kMax, kMin + 1, kMax - 1}, 5},
        {15, 2, 0, {kMin, kMax, kMin}, 1},
        {15, 2, 1000, {0, kMax, kMin, kMax}, 1000},
        {15, 1, 0, {0, kMax, kMin, kMax - 1, (int64_t{1} << 62) + 12345}, int64_t{1} << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.code << " version " << c.version);
        const PackVar var = MakeVar({c.code, c.version, 1, c.resolution, 0, 0, 0});
        for (bool changes_only : {false, true}) {
            std::vector<DataBlk> blocks;
            PackWriter w(var, [&](const DataBlk& b) { blocks.push_back(b); });
            for (size_t i = 0; i < c.values.size(); ++i) {
                const uint32_t t = 1000000 + static_cast<uint32_t>(i);
                ASSERT_EQ(changes_only ? w.AppendChanged(t, I(c.values[i]), 0x40C0)
                                       : w.Append(t, I(c.values[i]), 0x40C0),
                          0);
            }
            w.Flush();
            ASSERT_EQ(blocks.size(), 1u);
            const auto got = testing::ReadAll(blocks[0], &var);
            EXPECT_EQ(got.size(), c.values.size());
            for (size_t i = 0; i < got.size() && i < c.values.size(); ++i) {
                const __int128 off = static_cast<__int128>(AsI(got[i].value)) - c.values[i];
                EXPECT_TRUE(off > -c.within && off < c.within)
                    << AsI(got[i].value) << " given " << c.values[i];
            }
        }
    }
}

TEST(PackWriterTest, VariableWithoutTypeIsRefused) {
    PackVar var = MakeVar({0, 2, 1, 0, 0, 0, 0});
    PackWriter w(var, [](const DataBlk&) {});
    EXPECT_EQ(w.Append(1000000, I(1), 0x40C0), kPackBadType);
    EXPECT_EQ(w.AppendBreak(1000000), kPackBadType);
}

}  // namespace
}  // namespace kelda
