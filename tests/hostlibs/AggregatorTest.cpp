// The aggregator plug-in loaded as the archive loads it, its arithmetic checked
// against series worked out by hand.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <cmath>
#include <string>
#include <vector>

#include "hostlibs/HostLibPaths.h"
#include "hostlibs/aggregator/aggregator.h"
#include "platform/ScopedState.h"

namespace {

using namespace aggregator;

constexpr uint32_t T0 = 1200000;  // an archive second on the minute grid
constexpr uint64_t kMin = 60 * kTicksPerSecond;

uint64_t Ft(uint32_t s) { return s * kTicksPerSecond + kFileTimeOf1980; }

DezaRawRecord Raw(uint32_t rel, double v, uint16_t q) {
    DezaRawRecord r{};
    r.time = T0 + rel;
    r.status = q;
    r.value.d = v;
    return r;
}

class Aggregator : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen((BuildDir() + "/hostlibs/aggregator/libaggregator.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        // The plug-in's own export, never the archive's CreateObject.
        auto create = reinterpret_cast<CreateObjectFn>(dlsym(handle_, "CreateObject"));
        ASSERT_NE(create, nullptr);
        api_ = static_cast<IAggregatorApi*>(create("IAggregatorApi"));
        ASSERT_NE(api_, nullptr);
        EXPECT_EQ(create("IOther"), nullptr);
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    struct Obj {
        IAggregation* p;
        ~Obj() { p->Release(); }
        IAggregation* operator->() { return p; }
    };
    static Obj Make(uint32_t beginRel, uint64_t interval, int32_t n, std::vector<uint32_t> codes) {
        return Obj{api_->CreateAggregation(Ft(T0 + beginRel), interval, n,
                                           static_cast<uint32_t>(codes.size()), codes.data())};
    }
    static std::vector<DezaRecord> Get(IAggregation* o, uint32_t code, int32_t n, int32_t* got = nullptr) {
        std::vector<DezaRecord> r(static_cast<size_t>(n), DezaRecord{0, -1.0, 0});
        int32_t c = o->GetRecords(r.data(), code, 0, n);
        if (got) *got = c;
        return r;
    }

    static inline void* handle_ = nullptr;
    static inline IAggregatorApi* api_ = nullptr;
};

constexpr uint32_t kG = 0xC0, kU = 0x40, kB = 0x00;

// A gap record (read result 4) and the archive's end record (3) bound the
// step before them but are no samples: the count has only the stored ones.
TEST_F(Aggregator, GapAndEndRecordsBoundTheStepButDoNotCount) {
    auto o = Make(0, kMin, 2, {kCount, kAverage, kBadShare});
    DezaRawRecord in[] = {Raw(0, 10, kG), Raw(20, 0, kB), Raw(50, 30, kG), Raw(80, 0, kStatusUtc)};
    in[1].result = 4;
    in[3].result = 3;
    ASSERT_EQ(o->AddRawRecords(in, 4, 13, true), 0);
    ASSERT_EQ(o->EndRawInput(), 0);
    const struct {
        uint32_t code;
        double v0, v1;
    } want[] = {
        {kCount, 2.0, 0.0},
        {kAverage, (10.0 * 20 + 30.0 * 10) / 30, 30.0},  // no value from the gap to 50
        {kBadShare, 0.5, 0.0},                          // minute 2 is known up to the end
    };
    for (const auto& w : want) {
        int32_t got = 0;
        auto r = Get(o.p, w.code, 2, &got);
        ASSERT_EQ(got, 2) << w.code;
        EXPECT_DOUBLE_EQ(r[0].value, w.v0) << w.code;
        EXPECT_DOUBLE_EQ(r[1].value, w.v1) << w.code;
        EXPECT_EQ(r[0].status & kStatusIncomplete, 0u) << w.code;
        EXPECT_EQ(r[1].status & kStatusIncomplete, kStatusIncomplete) << w.code;  // ends at 80
    }
}

// Irregular samples with a bad and an uncertain stretch over two minutes;
// the data go on after the range (not the archive's end).
TEST_F(Aggregator, IrregularSamplesWithBadAndUncertainQuality) {
    const std::vector<uint32_t> codes{kAverage, kMinimum, kMaximum, kCount, kBadDuration,
                                      kGoodShare, kBadShare, kUncertainShare, kRange};
    auto o = Make(0, kMin, 2, codes);
    DezaRawRecord in[] = {Raw(0, 10, kG), Raw(15, 20, kG), Raw(30, 0, kB),
                          Raw(40, 40, kU), Raw(70, 5, kG), Raw(100, 7, kG)};
    ASSERT_EQ(o->AddRawRecords(in, 3, 13, false), 0);  // two blocks, as the reads come
    ASSERT_EQ(o->AddRawRecords(in + 3, 3, 13, false), 0);
    ASSERT_EQ(o->EndRawInput(), 0);
    const uint32_t st = kStatusUtc | kU;  // neither all good nor all bad: uncertain
    const struct {
        uint32_t code;
        double v0, v1;
        uint32_t s0, s1;
    } want[] = {
        // 10x15 + 20x15 + 40x20 over the 50 s with a usable value; 40x10 + 5x30 + 7x20 over 60
        {kAverage, 25.0, 11.5, st, st},
        {kMinimum, 10.0, 5.0, st, st},   // the bad 0 does not count
        {kMaximum, 40.0, 40.0, st, st},  // 40 still holds at the start of minute 2
        {kCount, 4.0, 2.0, st, st},
        {kBadDuration, 30.0, 10.0, kStatusUtc | kG, kStatusUtc | kG},
        {kGoodShare, 0.5, 50.0 / 60, kStatusUtc | kG, kStatusUtc | kG},
        {kBadShare, 10.0 / 60, 0.0, kStatusUtc | kG, kStatusUtc | kG},
        {kUncertainShare, 20.0 / 60, 10.0 / 60, kStatusUtc | kG, kStatusUtc | kG},
        {kRange, 30.0, 35.0, st, st},
    };
    for (const auto& w : want) {
        int32_t got = 0;
        auto r = Get(o.p, w.code, 2, &got);
        ASSERT_EQ(got, 2) << w.code;
        EXPECT_EQ(r[0].time, T0) << w.code;
        EXPECT_EQ(r[1].time, T0 + 60) << w.code;
        EXPECT_DOUBLE_EQ(r[0].value, w.v0) << w.code;
        EXPECT_DOUBLE_EQ(r[1].value, w.v1) << w.code;
        EXPECT_EQ(r[0].status, w.s0) << std::hex << w.code;
        EXPECT_EQ(r[1].status, w.s1) << std::hex << w.code;
    }
    int32_t got = -1;
    Get(o.p, kFirst, 2, &got);  // not asked for
    EXPECT_EQ(got, 0);
    EXPECT_EQ(o->IndexOfAggregate(kCount), 3);
    EXPECT_EQ(o->IndexOfAggregate(kFirst), -1);
}

TEST_F(Aggregator, QualityLimitsDecideTheQuality) {
    const struct {
        double good, bad;
        uint32_t q0, q1;  // minute 1: 50% good, 1/6 bad; minute 2: 5/6 good, no bad
    } cases[] = {{1.0, 1.0, kU, kU}, {0.8, 1.0, kU, kG}, {0.8, 0.1, kB, kG}, {0.9, 0.0, kB, kB}, {0.5, 0.0, kG, kG}};
    for (const auto& c : cases) {
        auto o = Make(0, kMin, 2, {kAverage});
        o->SetQualityLimits(c.good, c.bad);
        DezaRawRecord in[] = {Raw(0, 10, kG), Raw(15, 20, kG), Raw(30, 0, kB),
                              Raw(40, 40, kU), Raw(70, 5, kG), Raw(100, 7, kG)};
        o->AddRawRecords(in, 6, 13, false);
        o->EndRawInput();
        auto r = Get(o.p, kAverage, 2);
        EXPECT_EQ(r[0].status & 0xFF, c.q0) << c.good << " " << c.bad;
        EXPECT_EQ(r[1].status & 0xFF, c.q1) << c.good << " " << c.bad;
    }
}

// A gap before the first sample counts as bad time; at the archive's end the
// last sample holds only to its own time and the open minute is incomplete.
TEST_F(Aggregator, GapAtTheStartAndIncompleteTail) {
    auto o = Make(0, kMin, 4, {kAverage, kMinimum, kMaximum, kCount, kGoodShare, kBadShare});
    DezaRawRecord in[] = {Raw(20, 6, kG), Raw(50, 12, kG), Raw(130, 3, kG)};
    for (auto& r : in) r.value.i = static_cast<int64_t>(r.value.d);  // an integer variable
    o->AddRawRecords(in, 3, 4, true);
    o->EndRawInput();
    int32_t got = 0;
    auto avg = Get(o.p, kAverage, 4, &got);
    ASSERT_EQ(got, 3);  // nothing is known of the fourth minute
    EXPECT_DOUBLE_EQ(avg[0].value, (6.0 * 30 + 12.0 * 10) / 40);
    EXPECT_EQ(avg[0].status, kStatusUtc | kU);
    EXPECT_DOUBLE_EQ(avg[1].value, 12.0);
    EXPECT_EQ(avg[1].status, kStatusUtc | kG);
    EXPECT_DOUBLE_EQ(avg[2].value, 12.0);  // 12 for the 10 s known, 3 only at 130
    EXPECT_EQ(avg[2].status, kStatusIncomplete | kStatusUtc | kG);
    auto mn = Get(o.p, kMinimum, 3), mx = Get(o.p, kMaximum, 3), cnt = Get(o.p, kCount, 3);
    EXPECT_DOUBLE_EQ(mn[2].value, 3.0);
    EXPECT_DOUBLE_EQ(mx[2].value, 12.0);
    EXPECT_DOUBLE_EQ(cnt[0].value, 2.0);
    EXPECT_DOUBLE_EQ(cnt[1].value, 0.0);
    EXPECT_DOUBLE_EQ(cnt[2].value, 1.0);
    auto good = Get(o.p, kGoodShare, 3), bad = Get(o.p, kBadShare, 3);
    EXPECT_DOUBLE_EQ(good[0].value, 40.0 / 60);
    EXPECT_DOUBLE_EQ(bad[0].value, 20.0 / 60);
    EXPECT_DOUBLE_EQ(good[2].value, 1.0);  // of the known part
    // Reading from the middle of the object.
    DezaRecord one[2];
    EXPECT_EQ(o->GetRecords(one, kMaximum, 2, 2), 1);
    EXPECT_EQ(one[0].time, T0 + 120);
}

TEST_F(Aggregator, NoSamplesAtAll) {
    auto atEnd = Make(0, kMin, 2, {kAverage});
    atEnd->AddRawRecords(nullptr, 0, 13, true);
    atEnd->EndRawInput();
    int32_t got = -1;
    Get(atEnd.p, kAverage, 2, &got);
    EXPECT_EQ(got, 0);
    auto later = Make(0, kMin, 2, {kAverage, kBadShare});
    later->EndRawInput();  // the data go on, but nothing is in the range
    auto r = Get(later.p, kAverage, 2, &got);
    ASSERT_EQ(got, 2);
    EXPECT_EQ(r[0].status, kStatusUtc | kStatusNoValue);
    EXPECT_DOUBLE_EQ(Get(later.p, kBadShare, 2)[1].value, 1.0);
}

TEST_F(Aggregator, StartSampleCodes) {
    for (bool withStart : {true, false}) {
        auto o = Make(0, kMin, 2, {kFirst, kLast, kOnShare, kOffShare});
        DezaStartSample s{1.0, static_cast<int64_t>(Ft(T0 - 10)), 10 * 10000000LL, kG};
        if (withStart) o->SetStartSample(&s);
        DezaRawRecord in[] = {Raw(30, 0, kG), Raw(90, 1, kG)};
        o->AddRawRecords(in, 2, 13, false);
        o->EndRawInput();
        auto first = Get(o.p, kFirst, 2), last = Get(o.p, kLast, 2);
        auto on = Get(o.p, kOnShare, 2), off = Get(o.p, kOffShare, 2);
        if (withStart) {
            EXPECT_DOUBLE_EQ(first[0].value, 1.0);
            EXPECT_EQ(first[0].status, kStatusUtc | kG);
            EXPECT_DOUBLE_EQ(on[0].value, 0.5);
            EXPECT_DOUBLE_EQ(off[0].value, 0.5);
        } else {
            EXPECT_EQ(first[0].status, kStatusUtc | kStatusNoValue);
            EXPECT_DOUBLE_EQ(on[0].value, 0.0);
            EXPECT_DOUBLE_EQ(off[0].value, 0.5);
        }
        EXPECT_DOUBLE_EQ(first[1].value, 0.0);
        EXPECT_EQ(first[1].status, kStatusUtc | kG);
        EXPECT_DOUBLE_EQ(last[0].value, 0.0);
        EXPECT_DOUBLE_EQ(last[1].value, 1.0);
        EXPECT_DOUBLE_EQ(on[1].value, 0.5);
        EXPECT_DOUBLE_EQ(off[1].value, 0.5);
    }
}

TEST_F(Aggregator, RangeThroughItsSourceAggregates) {
    const uint32_t* members = nullptr;
    ASSERT_EQ(api_->GetSourceAggregates(kRange, &members), 2);
    EXPECT_EQ(members[0], kMinimum);
    EXPECT_EQ(members[1], kMaximum);
    EXPECT_LE(api_->GetSourceAggregates(kAverage, &members), 0);
    DezaRecord mn[] = {{T0, 2.0, 0x80000 | kStatusUtc | kG}, {T0 + 60, 0.0, 0x284000}, {T0 + 120, -1.5, kStatusUtc | kU}};
    DezaRecord mx[] = {{T0, 9.5, 0x80000 | kStatusUtc | kG}, {T0 + 60, 4.0, kStatusUtc | kG}, {T0 + 120, 1.0, kStatusUtc | kG | kStatusIncomplete}};
    const DezaRecord* src[] = {mn, mx};
    DezaRecord out[3];
    api_->ComputeDependent(kRange, out, src, 3, 60);
    EXPECT_EQ(out[0].time, T0);
    EXPECT_DOUBLE_EQ(out[0].value, 7.5);
    EXPECT_EQ(out[0].status, 0x80000 | kStatusUtc | kG);
    EXPECT_TRUE(out[1].status & kStatusNoValue);
    EXPECT_DOUBLE_EQ(out[2].value, 2.5);
    EXPECT_EQ(out[2].status, kStatusUtc | kU | kStatusIncomplete);
}

// Two stored minutes to one two-minute value: the average is weighted by the
// time without bad quality (from the bad shares).
TEST_F(Aggregator, CoarserIntervalFromStoredAggregates) {
    const uint32_t s = 0x80000 | kStatusUtc | kG;
    DezaRecord bad[] = {{T0, 0.5, s}, {T0 + 60, 0.0, s}, {T0 + 120, 0.0, s}, {T0 + 180, 0.25, s}};
    DezaRecord good[] = {{T0, 0.5, s}, {T0 + 60, 1.0, s}, {T0 + 120, 1.0, s}, {T0 + 180, 0.75, s}};
    const struct {
        uint32_t code;
        DezaRecord main[4];
        double v0, v1;
    } cases[] = {
        {kAverage, {{T0, 10, s}, {T0 + 60, 40, s}, {T0 + 120, 2, s}, {T0 + 180, 9, s}},
         (10.0 * 30 + 40.0 * 60) / 90, (2.0 * 60 + 9.0 * 45) / 105},
        {kMinimum, {{T0, 10, s}, {T0 + 60, -4, s}, {T0 + 120, 2, s}, {T0 + 180, 9, s}}, -4, 2},
        {kMaximum, {{T0, 10, s}, {T0 + 60, -4, s}, {T0 + 120, 2, s}, {T0 + 180, 9, s}}, 10, 9},
        {kCount, {{T0, 3, s}, {T0 + 60, 0, s}, {T0 + 120, 7, s}, {T0 + 180, 1, s}}, 3, 8},
        {kBadShare, {{T0, 0.5, s}, {T0 + 60, 0, s}, {T0 + 120, 0, s}, {T0 + 180, 0.25, s}}, 0.25, 0.125},
        {kBadDuration, {{T0, 30, s}, {T0 + 60, 0, s}, {T0 + 120, 0, 0x284000}, {T0 + 180, 15, s}}, 30, 75},
    };
    for (const auto& c : cases) {
        auto o = Make(0, 2 * kMin, 2, {c.code});
        ASSERT_EQ(o->AddAggregateRecords(c.main, good, bad, 3, 60, 13, false), 0);
        ASSERT_EQ(o->AddAggregateRecords(c.main + 3, good + 3, bad + 3, 1, 60, 13, true), 0);
        ASSERT_EQ(o->EndAggregateInput(), 0);
        int32_t got = 0;
        auto r = Get(o.p, c.code, 2, &got);
        ASSERT_EQ(got, 2) << c.code;
        EXPECT_EQ(r[0].time, T0);
        EXPECT_EQ(r[1].time, T0 + 120);
        EXPECT_DOUBLE_EQ(r[0].value, c.v0) << c.code;
        EXPECT_DOUBLE_EQ(r[1].value, c.v1) << c.code;
        EXPECT_FALSE(r[0].status & kStatusIncomplete) << c.code;
    }
    // Stored records that end early at the archive's end leave the last
    // interval incomplete.
    auto o = Make(0, 2 * kMin, 2, {kMaximum});
    DezaRecord m[] = {{T0, 1, s}, {T0 + 60, 5, s}, {T0 + 120, 3, s}};
    o->AddAggregateRecords(m, nullptr, nullptr, 3, 60, 13, true);
    o->EndAggregateInput();
    auto r = Get(o.p, kMaximum, 2);
    EXPECT_DOUBLE_EQ(r[0].value, 5);
    EXPECT_FALSE(r[0].status & kStatusIncomplete);
    EXPECT_DOUBLE_EQ(r[1].value, 3);
    EXPECT_TRUE(r[1].status & kStatusIncomplete);
}

TEST_F(Aggregator, NamesTextsAndVersion) {
    EXPECT_EQ(api_->GetAggregateCode("QGood"), 21u);
    EXPECT_EQ(api_->GetAggregateCode("qbad"), 22u);
    EXPECT_EQ(api_->GetAggregateCode("Nonsense"), 0u);
    EXPECT_EQ(api_->GetAggregateCode("Avg"), 0u);
    EXPECT_EQ(api_->GetAggregateCodeAgain("Avg"), kAverage);
    const uint32_t* all = nullptr;
    int32_t n = api_->GetAllAggregates(&all);
    ASSERT_GE(n, 13);
    for (int32_t i = 0; i < n; ++i) {
        const char* name = api_->GetAggregateName(all[i]);
        EXPECT_STRNE(name, "") << all[i];
        EXPECT_EQ(api_->GetAggregateCode(name), all[i]);
        EXPECT_STRNE(api_->GetAggregateText1(all[i]), "");
        EXPECT_STRNE(api_->GetAggregateText2(all[i]), "");
    }
    EXPECT_STREQ(api_->GetAggregateName(12345), "");
    EXPECT_TRUE(api_->IsQualityAggregate(kGoodShare));
    EXPECT_TRUE(api_->IsQualityAggregate(kBadDuration));
    EXPECT_FALSE(api_->IsQualityAggregate(kAverage));
    EXPECT_EQ(api_->GetProperty2(kFirst), 1);
    EXPECT_EQ(api_->GetProperty2(kAverage), 0);
    EXPECT_EQ(api_->GetResultType(kAverage, 2), 13);
    EXPECT_EQ(api_->GetResultType(kMaximum, 2), 2);
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(api_->GetVersion(&major, &minor, nullptr) >> 16, 0x010Du);
    {
        const kelda_test::ScopedEnv older("KELDA_AGGREGATOR_VERSION", "1.12");
        EXPECT_EQ(api_->GetVersion(&major, &minor, nullptr) >> 16, 0x010Cu);
    }
    int mark = 0;
    api_->SetModuleHandle(&mark);
    EXPECT_EQ(api_->GetModuleHandle(), &mark);
    api_->SetModuleHandle(nullptr);
}

}  // namespace

namespace {

// An hour from its stored minutes equals the hour from the raw samples: the
// extremes and the count exactly, the average within a rounding tolerance.
// The minutes pass through their stored value types (the extremes keep the
// integer type of the variable, the average and the shares are doubles).
TEST_F(Aggregator, HourFromStoredMinutesEqualsHourFromRawSamples) {
    std::vector<DezaRawRecord> raw;
    uint32_t t = 7;  // the first sample 7 s into the hour: the start is unknown
    for (int i = 0; t < 3600 + 50; ++i) {
        uint16_t q = (t > 900 && t < 1300) ? kB : (t > 2000 && t < 2100 ? kU : kG);
        DezaRawRecord r = Raw(t, 0, q);
        r.value.i = (i * 37) % 101 - 50;
        raw.push_back(r);
        t += 3 + (i * 13) % 17;  // irregular steps
    }
    const std::vector<uint32_t> minuteCodes{kAverage, kMinimum, kMaximum, kCount, kGoodShare, kBadShare};
    auto minutes = Make(0, kMin, 60, minuteCodes);
    minutes->AddRawRecords(raw.data(), static_cast<int32_t>(raw.size()), 4, false);
    minutes->EndRawInput();
    std::map<uint32_t, std::vector<DezaRecord>> stored;
    for (uint32_t c : minuteCodes) {
        stored[c] = Get(minutes.p, c, 60);
        for (auto& r : stored[c]) {
            r.status |= kStatusFromArchive;
            // Through the stored type: integers for the extremes and the count.
            if (api_->GetResultType(c, 4) != 13) r.value = static_cast<double>(static_cast<int64_t>(r.value));
        }
    }
    auto hourRaw = Make(0, 60 * kMin, 1, {kAverage, kMinimum, kMaximum, kCount});
    hourRaw->AddRawRecords(raw.data(), static_cast<int32_t>(raw.size()), 4, false);
    hourRaw->EndRawInput();
    for (uint32_t c : {kAverage, kMinimum, kMaximum, kCount}) {
        auto hour = Make(0, 60 * kMin, 1, {c});
        hour->AddAggregateRecords(stored[c].data(), stored[kGoodShare].data(), stored[kBadShare].data(), 60,
                                  60, 13, false);
        hour->EndAggregateInput();
        const DezaRecord fromMinutes = Get(hour.p, c, 1)[0];
        const DezaRecord fromRaw = Get(hourRaw.p, c, 1)[0];
        EXPECT_EQ(fromMinutes.time, T0);
        if (c == kAverage)
            EXPECT_NEAR(fromMinutes.value, fromRaw.value, 1e-9 * std::max(1.0, std::abs(fromRaw.value)));
        else
            EXPECT_DOUBLE_EQ(fromMinutes.value, fromRaw.value) << c;
        EXPECT_EQ(fromMinutes.status & 0xFF, fromRaw.status & 0xFF) << c;
    }
    // The hand check of the raw side: count and extremes of the hour.
    double mn = 1e9, mx = -1e9;
    int n = 0;
    for (const auto& r : raw) {
        if (r.time >= T0 + 3600) break;
        ++n;
        if ((r.status & 0xC0) != 0) {
            mn = std::min(mn, static_cast<double>(r.value.i));
            mx = std::max(mx, static_cast<double>(r.value.i));
        }
    }
    EXPECT_DOUBLE_EQ(Get(hourRaw.p, kCount, 1)[0].value, n);
    EXPECT_DOUBLE_EQ(Get(hourRaw.p, kMinimum, 1)[0].value, mn);
    EXPECT_DOUBLE_EQ(Get(hourRaw.p, kMaximum, 1)[0].value, mx);
}

}  // namespace
