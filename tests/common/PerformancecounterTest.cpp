/*
 * Tests the static counter reads, the conversion of ticks to seconds, a stopwatch and windowed
 * period statistics. platform::TestClock makes time advance only when the test says so.
 */
#include "common/Performancecounter.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace {

using namespace kelda;

class PerfTest : public ::testing::Test {
protected:
    // Runs after every test, undoing any frequency override with −1.
    void TearDown() override { PerformanceCounter::SetFrequencyForTest(-1); }
};

TEST_F(PerfTest, ReadCostIsCalibratedWhenTheUnitStarts) {
    // Nothing in the program calls Calibrate: the unit's start must have.
    EXPECT_TRUE(PerformanceCounter::CalibratedAtStart());
    EXPECT_GT(PerformanceCounter::ReadCount(), 3000u);  // three runs of 1000 reads
}

// With frequency 0, ToSeconds gives 0 and the stopwatch reports 0 even though the clock advanced.
TEST_F(PerfTest, NoCounterGivesZeroSeconds) {
    platform::TestClock clock(0, 0);
    PerformanceCounter::SetFrequencyForTest(0);
    EXPECT_EQ(PerformanceCounter::ToSeconds(123456789), 0.0);
    PerformanceCounter pc;
    pc.Start();
    clock.Advance(1000);
    pc.Stop();
    EXPECT_EQ(pc.Elapsed(), 0.0);
}

// Each Read adds one to ReadCount, and a quarter of Frequency ticks converts to 0.25 s.
TEST_F(PerfTest, ReadsAreCountedAndTicksConvert) {
    uint64_t before = PerformanceCounter::ReadCount();
    PerformanceCounter::Read();
    PerformanceCounter::Read();
    EXPECT_EQ(PerformanceCounter::ReadCount() - before, 2u);
    EXPECT_DOUBLE_EQ(PerformanceCounter::ToSeconds(PerformanceCounter::Frequency() / 4), 0.25);
}

// Elapsed includes a running interval. After Stop, clock advances change nothing. A second run
// adds 0.5 for 0.75 in total, and Reset gives 0 and leaves the stopwatch stopped.
TEST_F(PerfTest, StoppedStopwatchDoesNotChangeAndAccumulates) {
    platform::TestClock clock(0, 0);
    PerformanceCounter::Calibrate();  // the test clock stands still: cost 0
    EXPECT_EQ(PerformanceCounter::ReadCost(), 0.0);
    PerformanceCounter pc;
    pc.Start();
    clock.Advance(250);
    EXPECT_DOUBLE_EQ(pc.Elapsed(), 0.25);  // running interval included
    pc.Stop();
    clock.Advance(1000);
    EXPECT_DOUBLE_EQ(pc.Elapsed(), 0.25);
    EXPECT_DOUBLE_EQ(pc.Elapsed(), 0.25);
    pc.Start();
    clock.Advance(500);
    pc.Stop();
    EXPECT_DOUBLE_EQ(pc.Elapsed(), 0.75);
    pc.Reset();
    EXPECT_EQ(pc.Elapsed(), 0.0);
    EXPECT_FALSE(pc.Running());
}

// The clock starts 5000 ticks past an hour, and CycleStart aligns down to that hour. The two
// Tick-to-Tick spans are 30+970 = 1000 and 50+1050 = 1100 advance units, read as 10000000 and
// 11000000 ticks. Report measures from the last Tick, giving durations 30 and 50 with sum 80. Both
// windows saw the same data. Reset(0) restores only window 0 to its start values, so window 1
// keeps cycles 2.
TEST_F(PerfTest, PeriodStatKeepsIntervalsAndDurations) {
    platform::TestClock clock(10000000 * 3600LL + 5000, 0);  // 5000 ticks past an hour
    PerformanceCounter::Calibrate();  // the test clock stands still: reads cost 0
    PeriodStat stat(10000000, 600000000, 36000000000LL);  // 1 s, 1 min, 1 h
    stat.Tick();
    EXPECT_EQ(stat.CycleStart(), 10000000 * 3600LL);
    EXPECT_EQ(stat.Get(0).start, 10000000 * 3600LL);
    clock.Advance(30);
    stat.Report();
    clock.Advance(970);
    stat.Tick();
    clock.Advance(50);
    stat.Report();
    clock.Advance(1050);
    stat.Tick();
    for (int w = 0; w < 2; ++w) {
        const PeriodStat::Window& win = stat.Get(w);
        EXPECT_EQ(win.intervals, 2u);
        EXPECT_EQ(win.interval_min, 10000000);
        EXPECT_EQ(win.interval_max, 11000000);
        EXPECT_EQ(win.cycles, 2u);
        EXPECT_DOUBLE_EQ(win.duration_min, 30.0);
        EXPECT_DOUBLE_EQ(win.duration_max, 50.0);
        EXPECT_DOUBLE_EQ(win.duration_sum, 80.0);
    }
    stat.Reset(0);
    EXPECT_EQ(stat.Get(0).interval_min, PeriodStat::kIntervalMinStart);
    EXPECT_EQ(stat.Get(0).duration_min, PeriodStat::kDurationMinStart);
    EXPECT_EQ(stat.Get(1).cycles, 2u);
}

}  // namespace
