// The aggregate cache of a channel over raw samples made here, computed by
// the real plug-in.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/DezaCache.h"
#include "engine/Aggregatorlink.h"
#include "hostlibs/HostLibPaths.h"

namespace {

using namespace kelda;
using aggregator::kAverage;
using aggregator::kFirst;
using aggregator::kMaximum;

constexpr uint32_t T0 = 1200000;

// Samples every 10 s; the archive ends after the last one.
class Raw : public DezaRawSource {
public:
    // The source behaves like a raw archive reader. A nonzero begin restarts the scan at the first
    // sample at or after begin, while a begin of 0 goes on from pos, where the last call stopped.
    int32_t ReadBlock(DezaRawRecord* out, int32_t max, uint32_t begin, uint32_t end, int32_t* got,
                      bool* more) override {
        ++reads;
        if (begin != 0) pos = 0;
        if (begin != 0)
            while (pos < samples.size() && samples[pos].time < begin) ++pos;
        int32_t n = 0;
        while (n < max && pos < samples.size() && samples[pos].time < end) out[n++] = samples[pos++];
        *got = n;
        *more = n == max && pos < samples.size() && samples[pos].time < end;
        // When samples remain, the one after the range is also written at out[n], so the caller's
        // buffer must hold max + 1 records. The result is 0 while samples remain and 3 once they
        // are used up.
        if (pos < samples.size()) {
            out[n] = samples[pos];  // the sample after the range
            return 0;
        }
        return 3;
    }
    // The held sample is always 7.0 at T0 - 5, five seconds before the first minute. Its time is
    // the seconds scaled by 10000000 plus kFileTimeOf1980, the same scale that GetBeginTime is
    // checked in below.
    bool HeldSample(uint32_t, DezaStartSample* s) override {
        ++held;
        *s = DezaStartSample{7.0, static_cast<int64_t>((T0 - 5) * 10000000ULL + aggregator::kFileTimeOf1980), 0, 0xC0};
        return true;
    }
    uint32_t RawHorizon() override { return horizon; }
    int32_t TypeCode() override { return 13; }
    bool Diagnostics() override { return false; }

    // Example: Fill(T0, T0 + 30, 0.0) stores 0, 1 and 2 at T0, T0 + 10 and T0 + 20. The value
    // counts the 10-second steps from the first sample.
    void Fill(uint32_t from, uint32_t to, double value) {
        for (uint32_t t = from; t < to; t += 10) {
            DezaRawRecord r{};
            r.time = t;
            r.status = 0xC0;
            r.value.d = value + (t - from) / 10;
            samples.push_back(r);
        }
    }
    std::vector<DezaRawRecord> samples;
    size_t pos = 0;
    int reads = 0, held = 0;
    // Tests change horizon to make the cache see newly stored raw data.
    uint32_t horizon = 1;
};

class DezaCacheTest : public ::testing::Test {
protected:
    // The aggregator is started once for the suite and stopped after its last test.
    static void SetUpTestSuite() {
        AddHostLibDirs();
        ASSERT_TRUE(StartAggregator());
    }
    static void TearDownTestSuite() { StopAggregator(); }
    // Both codes are built into one aggregation object, so one build answers requests for either.
    DezaCacheTest() { cache.codes = {kAverage, kMaximum}; }
    Raw raw;
    DezaCache cache;
};

TEST_F(DezaCacheTest, RequestsOnTheGridAreAnsweredWithoutANewBuild) {
    raw.Fill(T0, T0 + 1200, 0.0);  // 0, 1, 2, ... every 10 s
    // Get answers the index of the requested begin inside the cached aggregation.
    ASSERT_EQ(cache.Get(raw, T0, 60, 10), 0);
    EXPECT_EQ(cache.rebuilt, 1);
    const int builds = raw.reads;
    cache.rebuilt = 0;
    // Example: the cache begins at T0 with 60-second records, so T0 + 120 is index (120) / 60 = 2.
    // A shorter request inside the cached range needs no read.
    EXPECT_EQ(cache.Get(raw, T0 + 120, 60, 5), 2);
    EXPECT_EQ(cache.Get(raw, T0, 60, 10), 0);  // at the cache's own begin
    EXPECT_EQ(raw.reads, builds);
    EXPECT_EQ(cache.rebuilt, 0);
    // The second code of the same range: minute 2 holds samples 12..17.
    std::vector<DezaRecord> r(3);
    // Records 2 to 4 of the maximum are minutes 2 to 4. Minute 2 holds samples 12 to 17, so its
    // maximum is 17, and minute 4 holds 24 to 29, so its maximum is 29.
    EXPECT_EQ(FillFromAggregation(cache.object, kMaximum, r.data(), 2, 3), 0);
    EXPECT_EQ(r[0].time, T0 + 120);
    EXPECT_DOUBLE_EQ(r[0].value, 17.0);
    EXPECT_DOUBLE_EQ(r[2].value, 29.0);
    // Minute 0 holds samples 0 to 5, whose average is 2.5.
    EXPECT_EQ(FillFromAggregation(cache.object, kAverage, r.data(), 0, 1), 0);
    EXPECT_DOUBLE_EQ(r[0].value, 2.5);
}

TEST_F(DezaCacheTest, AGridMissOrALongerRequestRebuilds) {
    raw.Fill(T0, T0 + 1200, 0.0);
    ASSERT_EQ(cache.Get(raw, T0, 60, 10), 0);
    const struct {
        uint32_t begin, interval;
        int32_t recs, index;
    } cases[] = {{T0 + 30, 60, 2, 0}, {T0, 60, 11, 0}, {T0, 120, 2, 0}, {T0 - 60, 60, 2, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(cache.Get(raw, T0, 60, 10), 0);
        const int before = raw.reads;
        EXPECT_EQ(cache.Get(raw, c.begin, c.interval, c.recs), c.index) << c.begin << " " << c.interval;
        EXPECT_GT(raw.reads, before) << c.begin << " " << c.interval;
        // A rebuild starts at the requested begin, converted to the scale that the held sample
        // uses.
        EXPECT_EQ(cache.object->GetBeginTime(), c.begin * 10000000ULL + aggregator::kFileTimeOf1980);
    }
}

TEST_F(DezaCacheTest, IncompleteTailIsPadded) {
    raw.Fill(T0, T0 + 150, 3.0);  // the archive ends at T0 + 140
    ASSERT_EQ(cache.Get(raw, T0, 60, 5), 0);
    std::vector<DezaRecord> r(5);
    // The samples are 3 to 17 at T0 to T0 + 140. Minute 0 (3 to 8) is complete with maximum 8.
    // Minute 2 holds only 15, 16 and 17 and is marked incomplete with maximum 17. The slots past
    // the data are padded.
    EXPECT_EQ(FillFromAggregation(cache.object, kMaximum, r.data(), 0, 5), 3);
    EXPECT_DOUBLE_EQ(r[0].value, 8.0);
    EXPECT_EQ(r[0].status, 0x40C0u);
    EXPECT_EQ(r[2].time, T0 + 120);
    EXPECT_DOUBLE_EQ(r[2].value, 17.0);
    EXPECT_EQ(r[2].status, 0x10040C0u);
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(r[i].time, 0u);
        EXPECT_EQ(r[i].status, kDezaNoValueIncomplete);
    }
    // No object: every slot is incomplete without value.
    EXPECT_EQ(FillFromAggregation(nullptr, kMaximum, r.data(), 0, 2), 3);
    // Without an object, even the first slot is padded with kDezaNoValueIncomplete.
    EXPECT_EQ(r[0].status, kDezaNoValueIncomplete);
}

// A plug-in object that claims more records than it was asked for.
class Boastful : public IAggregation {
public:
    void Release() override {}
    void Reserved1() override {}
    int32_t AddRawRecords(const DezaRawRecord*, int32_t, int32_t, bool) override { return 0; }
    int32_t AddAggregateRecords(const DezaRecord*, const DezaRecord*, const DezaRecord*, int32_t,
                                int32_t, int32_t, bool) override { return 0; }
    void SetQualityLimits(double, double) override {}
    int32_t EndRawInput() override { return 0; }
    int32_t EndAggregateInput() override { return 0; }
    int32_t IndexOfAggregate(uint32_t) override { return 0; }
    void Reserved8() override {}
    void Reserved9() override {}
    void Reserved10() override {}
    uint64_t GetBeginTime() override { return 0; }
    uint64_t GetInterval() override { return 0; }
    int32_t GetCount() override { return 0; }
    void Reserved14() override {}
    void SetStartSample(const DezaStartSample*) override {}
    void Reserved16() override {}
    void SetDiagnostics(int32_t) override {}
    int32_t GetRecords(DezaRecord* b, uint32_t, int32_t, int32_t n) override {
        for (int32_t i = 0; i < n; ++i) b[i] = DezaRecord{T0, 1.0, 0x40C0};
        // The object answers 100 more records than it was asked for, which the caller must not
        // trust.
        return n + 100;
    }
};

TEST_F(DezaCacheTest, RecordCountOfThePluginIsClampedToTheBuffer) {
    Boastful o;
    std::vector<DezaRecord> r(4, DezaRecord{1, 2.0, 3});
    std::vector<DezaRecord> guard(2, DezaRecord{9, 9.0, 9});
    // Only the 2 records asked for are written. r[2] keeps the value it was built with.
    EXPECT_EQ(FillFromAggregation(&o, kAverage, r.data(), 0, 2), 0);
    EXPECT_EQ(r[1].status, 0x40C0u);
    EXPECT_EQ(r[2].time, 1u);  // untouched beyond n
}

TEST_F(DezaCacheTest, StaleAfterNewRawDataOnlyForTheIncompletePart) {
    raw.Fill(T0, T0 + 1200, 0.0);
    ASSERT_EQ(cache.Get(raw, T0, 60, 10), 0);
    // firstIncomplete is set by hand so that records 0 to 7 count as complete.
    cache.firstIncomplete = 8;
    raw.horizon = 2;  // new raw samples were stored
    int before = raw.reads;
    // Records 0 to 7 end before record 8, so the horizon change does not matter for this request.
    EXPECT_EQ(cache.Get(raw, T0, 60, 8), 0);  // complete part: still good
    EXPECT_EQ(raw.reads, before);
    // From T0 + 60 the request covers records 1 to 8 and reaches the incomplete one. The horizon
    // change then forces a rebuild and the new horizon is stored.
    EXPECT_EQ(cache.Get(raw, T0 + 60, 60, 8), 0);  // reaches the incomplete record: rebuilt
    EXPECT_GT(raw.reads, before);
    EXPECT_EQ(cache.rawHorizon, 2u);
    cache.firstIncomplete = 0;
    before = raw.reads;
    // The rebuild began at T0 + 60, so T0 + 120 is index 1. The horizon is unchanged, so nothing
    // is read again.
    EXPECT_EQ(cache.Get(raw, T0 + 120, 60, 7), 1);  // same horizon: kept
    EXPECT_EQ(raw.reads, before);
}

TEST_F(DezaCacheTest, StartSampleForTheCodesThatNeedIt) {
    // The first sample is at T0 + 20, so minute 0 has no sample at its own start.
    raw.Fill(T0 + 20, T0 + 200, 1.0);
    cache.codes = {kAverage};
    ASSERT_EQ(cache.Get(raw, T0, 60, 2), 0);
    // The average needs no start sample, so HeldSample is not called.
    EXPECT_EQ(raw.held, 0);
    cache.codes = {kFirst};
    // Release drops the object, because a request on the same grid would otherwise be answered
    // from the old build without kFirst.
    cache.Release();
    ASSERT_EQ(cache.Get(raw, T0, 60, 2), 0);
    EXPECT_EQ(raw.held, 1);
    std::vector<DezaRecord> r(1);
    FillFromAggregation(cache.object, kFirst, r.data(), 0, 1);
    // The first value of minute 0 comes from the held sample (7.0), not from the first stored
    // sample (1.0).
    EXPECT_DOUBLE_EQ(r[0].value, 7.0);
}

TEST_F(DezaCacheTest, IdleReleaseAfterMoreThan60000Ms) {
    raw.Fill(T0, T0 + 600, 0.0);
    const struct {
        uint32_t since;
        bool refresh;
        bool inUse;
        bool released;
    } cases[] = {{60000, false, false, false}, {60001, false, false, true},
                 {60001, true, false, false},  {60001, false, true, false},
                 {0xFFFFFFF0u, false, false, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(cache.Get(raw, T0, 60, 5), 0);
        // lastUse is set after each Get. Example: 0xFFFFFF00 + 60001 wraps to 59745, which is
        // below lastUse, yet the idle time must still come out as 60001 ms.
        cache.lastUse = 0xFFFFFF00u;  // across the tick wrap
        cache.refreshChannel = c.refresh ? 1 : 0;
        std::unique_ptr<DezaUser> user;
        if (c.inUse) user = std::make_unique<DezaUser>(cache);
        // Only a wait of more than 60000 ms releases the object. A set refreshChannel or a live
        // DezaUser keeps it. The last case wraps to 0xFFFFFEF0 and counts as a very long wait.
        EXPECT_EQ(cache.ReleaseIdle(cache.lastUse + c.since, "C", false), c.released) << c.since;
        EXPECT_EQ(cache.object == nullptr, c.released) << c.since;
    }
}

// Mended: the user count is given back on every exit, so the idle release
// keeps working after a request that failed.
TEST_F(DezaCacheTest, UserCountIsGivenBackOnAnError) {
    raw.Fill(T0, T0 + 600, 0.0);
    ASSERT_EQ(cache.Get(raw, T0, 60, 5), 0);
    try {
        DezaUser user(cache);
        throw std::runtime_error("failed read");
    } catch (const std::exception&) {
    }
    // The DezaUser left scope through the exception, and the count is back to 0.
    EXPECT_EQ(cache.users.load(), 0);
    cache.lastUse = 1;
    EXPECT_TRUE(cache.ReleaseIdle(60002, "C", false));
}

TEST_F(DezaCacheTest, ConcurrencyIdleReleaseLeavesARunningRequestAlone) {
    raw.Fill(T0, T0 + 600, 0.0);
    ASSERT_EQ(cache.Get(raw, T0, 60, 5), 0);
    cache.lastUse = 1;
    std::atomic<bool> held{false}, done{false};
    std::thread other([&] {
        // The other thread holds the lock of the aggregate entry until done is set, which happens
        // only after ReleaseIdle has returned. ReleaseIdle must therefore give up instead of
        // waiting for the lock.
        MyLock lock(ReadAggregateEntry());
        held = true;
        while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    EXPECT_FALSE(cache.ReleaseIdle(100000, "C", false));  // the entry is busy
    done = true;
    other.join();
    // With the lock free and lastUse 1, the same call releases the object.
    EXPECT_TRUE(cache.ReleaseIdle(100000, "C", false));
}

}  // namespace
