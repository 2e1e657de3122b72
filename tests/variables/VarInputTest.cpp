// The input path of a variable: notifications, the input store's rules, the
// per-second poll, pushed values, simulation, the condition window and the
// block state's UTC mirror, with a recorder in place of the write path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VarInputFixture.h"
#include "platform/ScopedState.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "variables/Cnd.h"

using namespace kelda;
using namespace var_test;

namespace {

constexpr uint32_t kUtcGood = 0xC0 | 0x4000;

float Value(const DBValueRecord& r) {
    return static_cast<float>(r.Value.AsDouble());
}

TEST_F(VarInputTest, FirstNotificationReadsThePreviousValueThenTheCurrentOne) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    ReadingVar* link = Link(v);
    link->previous.push_back({kNoon - 5, 0, kUtcGood, 1.5});
    link->current.push_back({kNoon - 1, 0, kUtcGood, 2.5});
    // Through the entry the manager calls, with the registered word.
    BrmenNotify word{&VAR::BrmenCallback, v};
    EXPECT_EQ(VAR::BrmenCallback(&word, 0, 0), REFR_ON);
    EXPECT_EQ(link->reads, (std::vector<std::string>{"Prev", "Curr"}));
    EXPECT_EQ(v->RefreshState(), REFR_ON);
    Pass(kNoon, {v});
    ASSERT_EQ(sink.samples.size(), 2u);
    EXPECT_EQ(sink.samples[0].time, kNoon - 5);
    EXPECT_EQ(sink.samples[0].value, 1.5);
    EXPECT_EQ(sink.samples[1].time, kNoon - 1);
    EXPECT_EQ(sink.samples[1].value, 2.5);
    EXPECT_EQ(sink.samples[1].status, kUtcGood);
    // Once a sample is kept only the current value is read.
    link->current.push_back({kNoon + 1, 0, kUtcGood, 3.5});
    EXPECT_EQ(v->OnBrmenNotify(), REFR_ON);
    EXPECT_EQ(link->reads.size(), 3u);
    EXPECT_EQ(link->reads.back(), "Curr");
    Pass(kNoon + 2, {v});
    ASSERT_EQ(sink.samples.size(), 3u);
    EXPECT_EQ(sink.samples[2].value, 3.5);
}

TEST_F(VarInputTest, NotificationWhileSuspendedOrInactiveReadsNothingAndThePassPolls) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    ReadingVar* link = Link(v);
    link->current.push_back({kNoon, 0, kUtcGood, 1.0});
    v->SetRefreshState(REFR_ON);
    InputPass().suspended.store(true);
    EXPECT_EQ(v->OnBrmenNotify(), REFR_OFF);
    EXPECT_TRUE(link->reads.empty());
    EXPECT_EQ(v->RefreshState(), REFR_OFF);
    InputPass().suspended.store(false);
    Pass(kNoon, {v});
    ASSERT_EQ(manager_.queued.size(), 1u);
    EXPECT_EQ(manager_.queued[0], link);
    EXPECT_EQ(v->RefreshState(), REFR_ON);

    v->SetRemoved(true);  // not acquisition-active
    EXPECT_EQ(v->OnBrmenNotify(), REFR_OFF);
    EXPECT_TRUE(link->reads.empty());
}

TEST_F(VarInputTest, AFailedSingleReadPassesNothingOn) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    Link(v)->current.push_back({kNoon, 0, kUtcGood, 1.0, 5});
    EXPECT_EQ(v->ReadFromBrmen(false), 0x204020u);
    EXPECT_EQ(v->recent.Counter(), 0u);
}

TEST_F(VarInputTest, MoreThanThreePendingReadingsAreSkippedWithABreakAndATrace) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    Give(v, kNoon - 10, 0.0);
    Pass(kNoon - 9, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(v->breakFlag, 0);
    DebugNames().Clear();
    InputTraceNames().Clear();
    InputTraceNames().Add(u"FLOW");
    v->UpdateTraceFlags();
    ASSERT_TRUE(v->InputTraceSwitch());
    // Six readings in one second; the same time and status replace each other.
    for (uint32_t i = 0; i < 6; ++i) Give(v, kNoon - 6 + i, 10.0 + i);
    Give(v, kNoon - 1, 99.0);
    EXPECT_EQ(v->inputCounts.replaced, 1u);
    sink.samples.clear();
    sink.markers.clear();
    Pass(kNoon, {v});
    // The newest three are stored, after a break from the last stored sample.
    ASSERT_EQ(sink.samples.size(), 3u);
    EXPECT_EQ(sink.samples[0].time, kNoon - 3);
    EXPECT_EQ(sink.samples[0].value, 13.0);
    EXPECT_EQ(sink.samples[2].time, kNoon - 1);
    EXPECT_EQ(sink.samples[2].value, 99.0);
    EXPECT_EQ(sink.samples[0].significance, 1);
    EXPECT_EQ(v->inputCounts.overloaded, 3u);
    ASSERT_EQ(sink.markers.size(), 1u);
    EXPECT_EQ(sink.markers[0].kind, kMarkerBreak);
    EXPECT_EQ(sink.markers[0].time, kNoon - 10);
    EXPECT_EQ(log.CountPrefix("Trace FLOW,D-G: 3 Brmen records skipped because of overloads"), 1);
    InputTraceNames().Clear();
}

TEST_F(VarInputTest, ReadingsBefore1990AreDropped) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Give(v, kMinArchiveTime - 1, 1.0), 0x204020u);
    EXPECT_EQ(Give(v, kMinArchiveTime, 2.0), kUtcGood);
    EXPECT_EQ(v->recent.Counter(), 1u);
    EXPECT_EQ(v->inputCounts.beforeMin, 1u);
}

struct InvalidCase {
    const char* name;
    uint8_t type;
    double value;
    bool passive;
    size_t markers;
};

class VarInputInvalid : public VarInputTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(VarInputInvalid, NotANumberAndInfinityAreSkippedWithABreakForAPassiveDriver) {
    const InvalidCase& c = GetParam();
    VAR* v = MakeInput(u"FLOW", 'D', 1, c.type);
    ASSERT_NE(v, nullptr);
    Link(v)->flags2 = c.passive ? BRMEN_DRIVER_PASSIVE : 0;
    Give(v, kNoon - 5, 1.0);
    Pass(kNoon - 4, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    Give(v, kNoon - 2, c.value);
    EXPECT_EQ(v->recent.GetByCounter(v->recent.Counter())->read_status, kSkipInvalid);
    Pass(kNoon, {v});
    EXPECT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(sink.markers.size(), c.markers);
    if (c.markers == 1) {
        EXPECT_EQ(sink.markers[0].time, kNoon - 2);
    }
    EXPECT_EQ(v->inputCounts.skippedInvalid, 1u);
    EXPECT_EQ(log.CountPrefix("BrmenData(FLOW): "), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VarInputInvalid,
    ::testing::Values(
        InvalidCase{"FloatNaNPassive", 6, std::numeric_limits<double>::quiet_NaN(), true, 1},
        InvalidCase{"DoubleInfinityPassive", 13, std::numeric_limits<double>::infinity(), true, 1},
        InvalidCase{"DoubleNaNActive", 13, std::numeric_limits<double>::quiet_NaN(), false, 0},
        InvalidCase{"FloatMinusInfinityActive", 6, -std::numeric_limits<double>::infinity(), false,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// The invalid reading of a passive driver is the previous record when the
// next valid one comes: the value held before the change is stored from it
// only when it held a value.
TEST_F(VarInputTest, ASkippedPassiveReadingIsNeverStoredAsTheValueHeldBeforeAChange) {
    VAR* v = MakeInput(u"FLOW", 'D', 5, 13);
    ASSERT_NE(v, nullptr);
    Link(v)->flags2 = BRMEN_DRIVER_PASSIVE;
    const uint32_t t = kNoon;
    Give(v, t, 1.0);
    Pass(t + 1, {v});
    Give(v, t + 5, std::numeric_limits<double>::quiet_NaN());
    Pass(t + 6, {v});
    Give(v, t + 20, 2.0);
    Pass(t + 21, {v});
    std::vector<std::pair<uint32_t, double>> stored;
    for (const Sample& s : sink.samples) stored.emplace_back(s.time, s.value);
    EXPECT_EQ(stored, (std::vector<std::pair<uint32_t, double>>{{t, 1.0}, {t + 20, 2.0}}));
    ASSERT_EQ(sink.markers.size(), 1u);
    EXPECT_EQ(sink.markers[0].kind, kMarkerBreak);
    EXPECT_EQ(sink.markers[0].time, t + 5);
}

TEST_F(VarInputTest, TheQualityThresholdDropsLowQualityExceptFromPassiveDrivers) {
    group_ = Group("G");
    group_->SetStoreQuality(kStoreGood);
    VAR* active = MakeInput(u"A");
    VAR* passive = MakeInput(u"P");
    ASSERT_TRUE(active && passive);
    Link(passive)->flags2 = BRMEN_DRIVER_PASSIVE;
    Give(active, kNoon - 3, 1.0, 0x40 | 0x4000);
    Give(passive, kNoon - 3, 1.0, 0x40 | 0x4000);
    Give(active, kNoon - 2, 2.0, kUtcGood);
    EXPECT_EQ(active->recent.Counter(), 1u);
    EXPECT_EQ(active->inputCounts.lowQuality, 1u);
    EXPECT_EQ(passive->recent.Counter(), 1u);
    group_->SetStoreQuality(kStoreUncertain);
    Give(active, kNoon - 1, 3.0, 0x40 | 0x4000);
    EXPECT_EQ(active->recent.Counter(), 2u);
}

TEST_F(VarInputTest, NoNewValueStatusesPutAnEmptyRecordAndSetTheBreak) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    // Nothing taken yet: nothing to mark.
    Give(v, kNoon - 20, 7.0, 0x20 | 0x4000);
    EXPECT_EQ(v->recent.Counter(), 0u);
    EXPECT_EQ(v->inputCounts.noNewValue, 1u);
    Give(v, kNoon - 10, 1.0);
    Pass(kNoon - 9, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(v->breakFlag, 0);
    // 0x14 & 0xFC is "no new value" as well; its time is the last taken one.
    Give(v, kNoon - 5, 7.0, 0x14);
    const DataRecX* empty = v->recent.GetByCounter(v->recent.Counter());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->read_status, kSkipEmpty);
    EXPECT_EQ(empty->time, kNoon - 10);
    Pass(kNoon - 4, {v});
    EXPECT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(v->breakFlag, 1);
    // The next value comes after a break marker from the last stored time.
    Give(v, kNoon - 2, 2.0);
    Pass(kNoon, {v});
    ASSERT_EQ(sink.markers.size(), 1u);
    EXPECT_EQ(sink.markers[0].time, kNoon - 10);
    ASSERT_EQ(sink.samples.size(), 2u);
    EXPECT_EQ(sink.samples[1].time, kNoon - 2);
}

TEST_F(VarInputTest, TheFirstRecordAgainstTheLastBlockTime) {
    VAR* later = MakeInput(u"LATER");
    VAR* active = MakeInput(u"ACTIVE");
    VAR* passive = MakeInput(u"PASSIVE");
    ASSERT_TRUE(later && active && passive);
    Link(passive)->flags2 = BRMEN_DRIVER_PASSIVE;
    for (VAR* v : {later, active, passive}) v->UpdateBlockState(kNoon - 100);
    for (VAR* v : {later, active, passive}) v->breakFlag = 0;
    Give(later, kNoon - 10, 1.0);
    Give(active, kNoon - 200, 2.0);
    Give(passive, kNoon - 200, 3.0);
    Pass(kNoon, {later, active, passive});
    // Later: stored after a break (a restart); earlier: skipped, or for a
    // passive driver moved to the last block time (and, being old, carried on
    // to a period and 10 s before now).
    ASSERT_EQ(sink.samples.size(), 3u);
    EXPECT_EQ(sink.samples[0].time, kNoon - 10);
    EXPECT_EQ(sink.samples[0].significance, 1);
    ASSERT_EQ(sink.markers.size(), 1u);
    EXPECT_EQ(sink.markers[0].time, kNoon - 100);
    EXPECT_EQ(active->inputCounts.skippedFirst, 1u);
    EXPECT_EQ(sink.samples[1].time, kNoon - 100);
    EXPECT_EQ(sink.samples[1].value, 3.0);
    EXPECT_EQ(sink.samples[1].significance, 0);
    EXPECT_EQ(sink.samples[2].time, kNoon - 11);
    EXPECT_EQ(sink.samples[2].value, 3.0);
}

TEST_F(VarInputTest, APassiveDriversLastValueIsCarriedOnAfterTwoPeriodsAndTenSeconds) {
    VAR* v = MakeInput(u"LEVEL", 'D', 60);
    ASSERT_NE(v, nullptr);
    Link(v)->flags2 = BRMEN_DRIVER_PASSIVE;
    InputPass().secondTick.store(1000000);
    Give(v, kNoon, 4.0, kUtcGood, 1000000);
    Pass(kNoon + 1, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    // 129 s later nothing happens yet; at 130 s the value is repeated at
    // now - 60 - 10.
    InputPass().secondTick.store(1000000 + 129000);
    Pass(kNoon + 129, {v});
    EXPECT_EQ(sink.samples.size(), 1u);
    InputPass().secondTick.store(1000000 + 130000);
    Pass(kNoon + 130, {v});
    ASSERT_EQ(sink.samples.size(), 2u);
    EXPECT_EQ(sink.samples[1].time, kNoon + 60);
    EXPECT_EQ(sink.samples[1].value, 4.0);
    EXPECT_EQ(v->inputCounts.continued, 1u);

    // With the switch off nothing is carried on.
    InputPass().passiveSelfContinue.store(false);
    InputPass().secondTick.store(1000000 + 400000);
    Pass(kNoon + 400, {v});
    EXPECT_EQ(sink.samples.size(), 2u);
}

TEST_F(VarInputTest, TheFirstOldValueOfAPassiveDriverIsRepeatedUpToAPeriodBeforeNow) {
    VAR* on = MakeInput(u"ON", 'D', 60);
    VAR* off = MakeInput(u"OFF", 'D', 60);
    ASSERT_TRUE(on && off);
    Link(on)->flags2 = BRMEN_DRIVER_PASSIVE;
    Link(off)->flags2 = BRMEN_DRIVER_PASSIVE;
    SetClock(kNoon + 1000);
    Give(on, kNoon, 4.0);
    EXPECT_EQ(on->recent.Counter(), 2u);
    EXPECT_EQ(on->recent.GetByCounter(2)->time, kNoon + 1000 - 70);
    InputPass().passiveSelfContinue.store(false);
    Give(off, kNoon, 4.0);
    EXPECT_EQ(off->recent.Counter(), 1u);
}

TEST_F(VarInputTest, AnUnchangedPassiveValueIsCopiedAroundEveryMidnight) {
    // 2020-06-01 23:59:00 and two days later.
    const uint32_t day = kNoon - 12 * 3600;
    VAR* v = MakeInput(u"LEVEL", 'D', 60);
    ASSERT_NE(v, nullptr);
    Link(v)->flags2 = BRMEN_DRIVER_PASSIVE;
    Give(v, day + 86400 - 60, 4.0);
    Pass(day + 86400 - 59, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    Give(v, day + 3 * 86400 + 100, 4.0);
    Pass(day + 3 * 86400 + 101, {v});
    std::vector<uint32_t> times;
    for (const Sample& s : sink.samples) times.push_back(s.time);
    // Both sides of each of the three midnights, then the value itself.
    const std::vector<uint32_t> want = {day + 86400 - 60,    day + 86400 - 1,     day + 86400,
                                        day + 2 * 86400 - 1, day + 2 * 86400,     day + 3 * 86400 - 1,
                                        day + 3 * 86400,     day + 3 * 86400 + 100};
    EXPECT_EQ(times, want);
    for (const Sample& s : sink.samples) EXPECT_EQ(s.value, 4.0);
}

// The write path moves every time to the nearest multiple of the time step:
// whatever the step, the copy before a midnight stays in its day (as late as
// the step allows) and the one after it in the next day.
TEST_F(VarInputTest, TheMidnightCopiesStayInTheirDaysAtEveryTimeStep) {
    const uint32_t day = kNoon - 12 * 3600;  // 2020-06-01 00:00:00
    const uint32_t midnight = day + 86400;
    // Only the copies: no continuation of the value between the readings.
    InputPass().passiveSelfContinue.store(false);
    for (uint16_t step : {1, 2, 7, 60, 3600}) {
        SCOPED_TRACE(step);
        sink.samples.clear();
        const std::u16string name = u"LEVEL" + std::u16string(1, static_cast<char16_t>('A' + step % 26));
        VAR* v = MakeInput(name, 'D', 60, 13, nullptr, step);
        ASSERT_NE(v, nullptr);
        Link(v)->flags2 = BRMEN_DRIVER_PASSIVE;
        const uint32_t first = midnight - 2 * 3600;
        Give(v, first, 4.0);
        Pass(first + 1, {v});
        Give(v, midnight + 7200, 4.0);
        Pass(midnight + 7201, {v});
        auto rounded = [step](uint32_t t) { return (t + step / 2u) / step * step; };
        std::vector<uint32_t> copies;
        for (const Sample& s : sink.samples) {
            EXPECT_EQ(s.value, 4.0);
            if (s.time != first && s.time != midnight + 7200) copies.push_back(rounded(s.time));
        }
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_LT(copies[0], midnight);
        EXPECT_GT(copies[0] + step, midnight - 1);  // the last step of the day
        EXPECT_GE(copies[1], midnight);
        EXPECT_LT(copies[1], midnight + step);  // the first step of the next
    }
}

TEST_F(VarInputTest, TheMasterBitIsAddedOnInputAndOnPush) {
    group_ = Group("G");
    group_->SetMaster(true);
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Give(v, kNoon - 1, 1.0), kUtcGood | 0x1000u);
    Pass(kNoon, {v});
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(sink.samples[0].status, kUtcGood | 0x1000u);

    auto* queue = new RecordingQueue;
    group_->SetDbQueue(PDBQUEUE::Adopt(queue));
    VAR* b = MakeInput(u"DB", 'B');
    ASSERT_NE(b, nullptr);
    const double x = 5.0;
    uint8_t bytes[8];
    std::memcpy(bytes, &x, 8);
    EXPECT_EQ(b->OnBrmenPush(kUtcGood, kNoon, bytes), 1);
    ASSERT_EQ(queue->records.size(), 1u);
    EXPECT_EQ(queue->records[0].Status, kUtcGood | 0x1000u);
    EXPECT_EQ(queue->records[0].SourceStatus, kUtcGood);
}

struct PushCase {
    const char* name;
    uint8_t flags1;  // driver flags: extended or old-style
    uint16_t status;
    uint32_t time;   // seconds after noon
    bool stored;
    uint32_t storedAt;
    uint16_t storedStatus;
};

class VarInputPush : public VarInputTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(VarInputPush, PushedValuesAreFilteredRoundedAndQueued) {
    const PushCase& c = GetParam();
    group_ = Group("G");
    group_->SetStoreQuality(kStoreGood);
    auto* queue = new RecordingQueue;
    group_->SetDbQueue(PDBQUEUE::Adopt(queue));
    VAR* v = MakeInput(u"DB", 'B', 60);
    ASSERT_NE(v, nullptr);
    v->SetTimeStep(5);
    Link(v)->flags1 = c.flags1;
    const double x = 21.25;
    uint8_t bytes[8];
    std::memcpy(bytes, &x, 8);
    EXPECT_EQ(VAR::BrmenPushCallback(bytes, kNoon + c.time, c.status, v, 0), 1);
    ASSERT_EQ(queue->records.size(), c.stored ? 1u : 0u);
    if (!c.stored) return;
    const DBValueRecord& r = queue->records[0];
    EXPECT_EQ(double{r.Stamp}, ArcTimeToDateTime(kNoon + c.storedAt));
    EXPECT_EQ(double{r.ValueStamp}, double{r.Stamp});
    EXPECT_EQ(r.Value.vt, BRDB_VT_R8);
    EXPECT_EQ(r.Value.AsDouble(), 21.25);
    EXPECT_EQ(r.SourceStatus, c.storedStatus);
    EXPECT_DOUBLE_EQ(double{r.Period}, 60.0 / 86400.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VarInputPush,
    ::testing::Values(
        PushCase{"DownToTheStep", BRMEN_DRIVER_EXTENDED, kUtcGood, 7, true, 5, kUtcGood},
        PushCase{"UpToTheStep", BRMEN_DRIVER_EXTENDED, kUtcGood, 8, true, 10, kUtcGood},
        PushCase{"UncertainDropped", BRMEN_DRIVER_EXTENDED, 0x40 | 0x4000, 0, false, 0, 0},
        // An old-style driver's status 0 is good quality; 1 is bad.
        PushCase{"OldGood", 0, 0, 0, true, 0, 0xC0 | 0x4000},
        PushCase{"OldBad", 0, 1, 0, false, 0, 0},
        // A local stamp becomes UTC for a UTC archive.
        PushCase{"LocalToUtc", BRMEN_DRIVER_EXTENDED, 0xC0, 0, true, 0, kUtcGood}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarInputTest, APushWithoutADatabaseQueueIsDropped) {
    VAR* v = MakeInput(u"DB", 'B');
    ASSERT_NE(v, nullptr);
    const double x = 1.0;
    uint8_t bytes[8];
    std::memcpy(bytes, &x, 8);
    EXPECT_EQ(v->OnBrmenPush(kUtcGood, kNoon, bytes), 1);
}

TEST_F(VarInputTest, PollTiming) {
    VAR* v = MakeInput(u"FLOW", 'D', 10);
    ASSERT_NE(v, nullptr);
    // The first pass polls and aligns the last poll down to the period.
    Pass(kNoon + 3, {v});
    EXPECT_EQ(manager_.queued.size(), 1u);
    EXPECT_EQ(v->LastPollTime(), kNoon);
    // REFR_ON (the reading is on its way) suppresses the poll.
    Pass(kNoon + 11, {v});
    EXPECT_EQ(manager_.queued.size(), 1u);
    v->SetRefreshState(REFR_OFF);
    // Within [last poll, last poll + period) nothing is due.
    Pass(kNoon + 9, {v});
    EXPECT_EQ(manager_.queued.size(), 1u);
    Pass(kNoon + 10, {v});
    EXPECT_EQ(manager_.queued.size(), 2u);
    EXPECT_EQ(v->LastPollTime(), kNoon + 10);
    // A clock set back polls at once.
    v->SetRefreshState(REFR_OFF);
    Pass(kNoon + 5, {v});
    EXPECT_EQ(manager_.queued.size(), 3u);
    EXPECT_EQ(v->LastPollTime(), kNoon);
}

TEST_F(VarInputTest, APollEachPassVariableIsPolledEverySecond) {
    manager_.vars[u"FAST"] = FakeManagerVar{13, 13, 1, 100, 0, 0.0, true};
    group_ = Group("G");
    ArcVarConfig c = Rec(u"FAST", 'D', 10);
    VAR* v = nullptr;
    ASSERT_GE(VAR::CreateVar(&c, &v, group_, 'W'), 0);
    v->SetState(kVarStateWritable);
    ASSERT_TRUE(v->PollEachPass());
    for (uint32_t i = 0; i < 3; ++i) {
        v->SetRefreshState(REFR_OFF);
        Pass(kNoon + i, {v});
    }
    EXPECT_EQ(manager_.queued.size(), 3u);
}

// The special variables' service, counting its polls.
class CountingSpecVars : public SpecVarService {
public:
    bool IsSpecVar(std::u16string_view name) const override { return name == u"MEMORY"; }
    bool Read(std::u16string_view, BrmenVar*) override {
        ++reads;
        return true;
    }
    int reads = 0;
};

TEST_F(VarInputTest, ASpecialVariableIsRefreshedOncePerPeriod) {
    CountingSpecVars spec;
    SpecVarService* previous = SetSpecVarService(&spec);
    // The test's service is taken back before it goes, however the test ends.
    const kelda_test::AtScopeEnd restore([previous] { SetSpecVarService(previous); });
    VAR* v = MakeInput(u"MEMORY", 'D', 10);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->Special());
    Pass(kNoon + 3, {v});
    EXPECT_EQ(spec.reads, 1);
    v->SetRefreshState(REFR_OFF);
    Pass(kNoon + 9, {v});
    EXPECT_EQ(spec.reads, 1);
    Pass(kNoon + 10, {v});
    EXPECT_EQ(spec.reads, 2);
    // A clock set back refreshes at once.
    Pass(kNoon + 2, {v});
    EXPECT_EQ(spec.reads, 3);
}

TEST_F(VarInputTest, AVariableOfARemoteGroupIsNeverPolled) {
    kelda::GrpRaw* remote = Group("REMOTE");
    remote->Net()->remote = 1;
    VAR* v = MakeInput(u"FLOW", 'D', 1, 13, remote);
    ASSERT_NE(v, nullptr);
    for (uint32_t i = 0; i < 3; ++i) Pass(kNoon + i, {v});
    v->RefreshFromBrmen();
    EXPECT_EQ(v->GetValFromBrmen(), -1);
    EXPECT_TRUE(manager_.queued.empty());
}

TEST_F(VarInputTest, InitialRefreshPostsItsMessageAndSkipsFailedAndRemovedVariables) {
    VAR* a = MakeInput(u"A");
    VAR* b = MakeInput(u"B");
    VAR* c = MakeInput(u"C");
    ASSERT_TRUE(a && b && c);
    b->SetRemoved(true);
    manager_.vars[u"C"].type = 6;  // a re-registration that changes the type fails
    ArcVarConfig rc = Rec(u"C", 'D', 1);
    EXPECT_LT(VAR::ChangeVar(c, &rc, group_, 'W'), 0);
    ASSERT_TRUE(c->RegFailed());
    VAR::InitialRefresh();
    ASSERT_EQ(manager_.queued.size(), 1u);
    EXPECT_EQ(manager_.queued[0], Link(a));
    EXPECT_EQ(log.Count("Initial refresh of variables"), 1);
    EXPECT_EQ(ThreadBlock().data_depth, 0);
}

// Records, for each variable queued, which holding of the data lock it was
// queued in (the lock's count of ended holdings at that moment).
class HoldingManager : public ReadingManager {
public:
    void QueueVar(kelda::BrmenVar* var) override {
        holdings.push_back(DataCritSect().HoldCount());
        held.push_back(ThreadBlock().data_depth > 0);
        ReadingManager::QueueVar(var);
    }
    std::vector<uint32_t> holdings;
    std::vector<bool> held;
};

TEST_F(VarInputTest, InitialRefreshAsksEachVariableOnceAndFreesTheDataLockBetweenGroups) {
    GrpRaw* first = Group("FIRST");
    GrpRaw* second = Group("SECOND");
    VAR* a = MakeInput(u"A", 'D', 1, 13, first);
    VAR* b = MakeInput(u"B", 'D', 1, 13, first);
    VAR* c = MakeInput(u"C", 'D', 1, 13, second);
    ASSERT_TRUE(a && b && c);
    HoldingManager recording;
    SetBrmenLink(&recording);
    VAR::InitialRefresh();
    SetBrmenLink(&manager_);
    ASSERT_EQ(recording.queued.size(), 3u);
    EXPECT_EQ(recording.queued[0], Link(a));
    EXPECT_EQ(recording.queued[1], Link(b));
    EXPECT_EQ(recording.queued[2], Link(c));
    for (bool h : recording.held) EXPECT_TRUE(h);
    // The variables of one group in one holding, the next group in a later one.
    EXPECT_EQ(recording.holdings[0], recording.holdings[1]);
    EXPECT_GT(recording.holdings[2], recording.holdings[1]);
    EXPECT_EQ(ThreadBlock().data_depth, 0);
}

TEST_F(VarInputTest, ASimulatedVariableMakesFourTriangleSamplesEveryFourPeriods) {
    manager_.vars[u"SIM"] = FakeManagerVar{6, 6, 1, 0, 0, 0.0, true};
    group_ = Group("G");
    group_->SetStoreQuality(kStoreGood);
    auto* queue = new RecordingQueue;
    group_->SetDbQueue(PDBQUEUE::Adopt(queue));
    ArcVarConfig c = Rec(u"SIM", 'B', 10);
    c.SetAttributes(kAttrAll | kAttrSimulation);
    VAR* v = nullptr;
    ASSERT_GE(VAR::CreateVar(&c, &v, group_, 'W'), 0);
    ASSERT_TRUE(v->Refused());
    v->SetTimeConvention(8);
    v->OpenPushes();      // what the preparation ends with
    Link(v)->flags1 = 0;  // old style: status 0 is good
    // 1275393600 is a multiple of 40 and of 160.
    const uint32_t base = kNoon;
    Pass(base + 39, {v});
    EXPECT_TRUE(queue->records.empty());
    Pass(base + 40, {v});
    ASSERT_EQ(queue->records.size(), 4u);
    const double want[4] = {37.5, 25.0, 12.5, 0.0};  // t = 30, 20, 10, 0 of the 160-s triangle
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(double{queue->records[i].ValueStamp}, ArcTimeToDateTime(base + 40 - 10 * (i + 1)));
        EXPECT_FLOAT_EQ(Value(queue->records[i]), static_cast<float>(want[i]));
    }
    queue->records.clear();
    Pass(base + 120, {v});  // t = 110..80: down from 62.5 past the top at 80
    ASSERT_EQ(queue->records.size(), 4u);
    EXPECT_FLOAT_EQ(Value(queue->records[0]), 62.5f);
    EXPECT_FLOAT_EQ(Value(queue->records[3]), 100.0f);
}

TEST_F(VarInputTest, TheConditionWindowReleasesThePreTriggerRecords) {
    ASSERT_TRUE(CND::Declare(u"HIGH, GT, @, 10"));
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    v->SetCondition(u"HIGH", 3, 2);
    for (uint32_t i = 0; i < 10; ++i) {
        Give(v, kNoon + i, i == 6 ? 20.0 : 1.0);
        Pass(kNoon + i + 1, {v});
        if (i < 6) {
            EXPECT_TRUE(sink.samples.empty()) << i;
        }
    }
    // At the trigger (t+6) the held records of the 3 s before the last held
    // one come out with it, then those within the 2 s span after it.
    std::vector<uint32_t> times;
    for (const Sample& s : sink.samples) times.push_back(s.time - kNoon);
    EXPECT_EQ(times, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8}));
    CND::DeleteAll();
}

// The archive's zone: central European time, summer time from the last
// Sunday of March to the last Sunday of October. UTC again once the guard it
// gives goes, however the test ends.
[[nodiscard]] auto CentralEuropeanZone() {
    platform::TIME_ZONE_INFORMATION cet{};
    cet.Bias = -60;
    cet.DaylightBias = -60;
    cet.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
    cet.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
    SetArchiveTimeZone(cet);
    return kelda_test::AtScopeEnd([] { SetArchiveTimeZone(platform::TIME_ZONE_INFORMATION{}); });
}

TEST_F(VarInputTest, TheUtcMirrorOfTheBlockStateFollowsTheRepeatedHour) {
    const auto zone = CentralEuropeanZone();
    VAR* v = MakeInput(u"FLOW", 'D', 600);
    ASSERT_NE(v, nullptr);
    v->SetTimeConvention(4);
    // 2020-10-25: local 02:00..02:59 comes twice; UTC 00:00 and 01:00.
    const uint32_t utc0000 = SystemTimeToArcTime(2020, 10, 25, 0, 0, 0);
    const uint32_t local0200 = SystemTimeToArcTime(2020, 10, 25, 2, 0, 0);
    v->UpdateBlockState(local0200 - 600);  // 01:50 local = 23:50 UTC
    EXPECT_EQ(v->LastTimeUtc(), utc0000 - 600);
    v->UpdateBlockState(local0200);  // first 02:00
    EXPECT_EQ(v->LastTimeUtc(), utc0000);
    EXPECT_EQ(v->NextTimeUtc(), utc0000 + 600);
    v->UpdateBlockState(local0200 + 3000);  // 02:50, still daylight
    EXPECT_EQ(v->LastTimeUtc(), utc0000 + 3000);
    v->UpdateBlockState(local0200);  // 02:00 again, standard time now
    EXPECT_EQ(v->LastTimeUtc(), utc0000 + 3600);
    EXPECT_EQ(v->NextTimeUtc(), utc0000 + 4200);
    v->UpdateBreakState(local0200 + 60);
    EXPECT_EQ(v->LastTimeUtc(), utc0000 + 3660);
    EXPECT_EQ(v->NextTimeUtc(), utc0000 + 3660);
    EXPECT_EQ(v->NextTime(), local0200 + 60);
    v->UpdateBlockState(kMinArchiveTime - 1);
    EXPECT_EQ(v->BlockStateTime(), 0u);
    EXPECT_EQ(v->NextTimeUtc(), 0u);
}

TEST_F(VarInputTest, AStoredTimeBookedTwiceInTheRepeatedHourKeepsItsOccurrence) {
    const auto zone = CentralEuropeanZone();
    // An hourly variable: a period longer than the half shift.
    VAR* v = MakeInput(u"LEVEL", 'D', 3600);
    ASSERT_NE(v, nullptr);
    v->SetTimeConvention(4);
    const uint32_t utc0000 = SystemTimeToArcTime(2020, 10, 25, 0, 0, 0);
    const uint32_t local0200 = SystemTimeToArcTime(2020, 10, 25, 2, 0, 0);
    v->UpdateBlockState(local0200 - 3600);  // 01:00 local = 23:00 UTC
    ASSERT_EQ(v->LastTimeUtc(), utc0000 - 3600);
    // The write path books a sample's time for its record and for the end of
    // its block: the first 02:00 stays the first.
    v->UpdateBlockState(local0200);
    EXPECT_EQ(v->LastTimeUtc(), utc0000);
    v->UpdateBlockState(local0200);
    EXPECT_EQ(v->LastTimeUtc(), utc0000);
    EXPECT_EQ(v->NextTimeUtc(), utc0000 + 3600);
}

TEST_F(VarInputTest, APartlyFilledBufferIsFlushedAfterTheSavePeriodWithinTheBudget) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    sink.bufferStart = kNoon;
    WriteCount().flushBudget.store(1);
    Pass(kNoon + 59, {v});
    EXPECT_EQ(sink.flushes, 0);
    Pass(kNoon + 60, {v});
    EXPECT_EQ(sink.flushes, 1);
    Pass(kNoon + 61, {v});  // the budget is used up
    EXPECT_EQ(sink.flushes, 1);
    SetStopPhase(1);
    v->DataTaskFlush(kNoon + 1);
    SetStopPhase(0);
    EXPECT_EQ(sink.flushes, 2);
}

}  // namespace
