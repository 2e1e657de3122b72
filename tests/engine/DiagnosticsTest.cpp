/*
 * Tests the diagnostics task against a test clock. A jump of the system clock beyond half a second
 * is logged once and becomes the new reference. Check returns the tick of the next round.
 * Data-path watchdogs that wait past their threshold are reported, then again five seconds later.
 * Each test starts and ends with every watchdog stopped and marked reported, so no earlier wait
 * leaks into the log lines it counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/Mycriticalsection.h"
#include "engine/Pol.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"

using kelda::DataPathDog;
using kelda::DataPathWatchdog;
using kelda::DiagnosticsTask;

namespace {

constexpr int64_t kMs = 10000;  // file-time units in a millisecond

// Every data-path watchdog idle, its last report at the tick, and the report
// window open from tick + 5000 on.
void QuietWatchdogs() {
    for (int i = 0; i < kelda::kDataPathDogCount; ++i) {
        auto& dog = DataPathWatchdog(static_cast<DataPathDog>(i));
        dog.Stop();
        dog.MarkReported();
    }
}

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest() { QuietWatchdogs(); }
    ~DiagnosticsTest() override { QuietWatchdogs(); }

    static constexpr int64_t kBase = 130000000000000000LL;
    platform::TestClock clock{kBase, 100000};
    kelda_test::LogCapture log;
};

TEST_F(DiagnosticsTest, ClockJumpsAboveHalfASecondAreReportedOnce) {
    DiagnosticsTask task;
    task.TakeClockReference();
    struct Step {
        int64_t clock_ms;  // system clock against the base, tick unchanged
        int lines;         // time-change lines so far
        const char* last;
    };
    // The steps trace the limit: 400, -400 and 500 ms stay silent. 600 ms is reported and becomes
    // the reference, so a second 600 ms is silent, and going back to 0 is then a jump of -600 ms.
    const Step steps[] = {
        {400, 0, nullptr},  {-400, 0, nullptr},  {500, 0, nullptr},
        {600, 1, "! Time change: 600 ms"},
        {600, 1, nullptr},  // the new reference
        {0, 2, "! Time change: -600 ms"},
    };
    for (const Step& s : steps) {
        clock.SetFileTime(kBase + s.clock_ms * kMs);
        task.Check();
        EXPECT_EQ(log.CountPrefix("! Time change"), s.lines) << s.clock_ms;
        if (s.last) {
            EXPECT_EQ(log.Count(s.last), 1) << s.clock_ms;
        }
    }
}

TEST_F(DiagnosticsTest, RoundsFallOnTheNextTenthOfASecondWithHalfOfItLeft) {
    DiagnosticsTask task;
    task.TakeClockReference();
    struct Case {
        uint32_t tick;
        uint64_t next;
    };
    // At tick 100050 the next tenth, 100100, still has 50 ms left, half of the 100 ms round, so it
    // is kept. At 100051 only 49 ms remain, so the round moves on to 100200.
    for (const Case& c : {Case{100000, 100100}, Case{100050, 100100}, Case{100051, 100200},
                          Case{100099, 100200}}) {
        clock.SetTick(c.tick);
        clock.SetFileTime(kBase);
        EXPECT_EQ(task.Check(), c.next) << c.tick;
    }
}

TEST_F(DiagnosticsTest, SendAndReloadWatchdogsReportTheirWaitsEveryFiveSeconds) {
    DiagnosticsTask task;
    task.TakeClockReference();
    // Advancing five seconds reaches the report window that QuietWatchdogs opened at tick + 5000,
    // so the 300 ms waits below can be reported as soon as they pass their threshold.
    clock.Advance(5000);
    clock.SetFileTime(kBase + 5000 * kMs);
    DataPathWatchdog(DataPathDog::kClientSendData).Start(300);
    DataPathWatchdog(DataPathDog::kServerSendData).Start(300);
    DataPathWatchdog(DataPathDog::kReadLastBlk).Start(300);
    DataPathWatchdog(DataPathDog::kExternalCommand).Start(300);
    auto advance = [&](uint32_t ms) {
        clock.Advance(ms);
        task.Check();
    };
    advance(299);
    EXPECT_EQ(log.CountPrefix("! "), 0);
    advance(1);
    const auto lines = log.LogLines();
    std::vector<std::string> reports;
    for (const auto& l : lines)
        if (l.rfind("! ", 0) == 0) reports.push_back(l);
    EXPECT_EQ(reports, (std::vector<std::string>{"! Client SendData is waiting for 300 ms",
                                                 "! Server SendData is waiting for 300 ms",
                                                 "! ReadLastBlk is waiting for 300 ms"}));
    // The next report is due 5000 ms after the first. At 4999 ms the count stays at three, and one
    // more millisecond reports ReadLastBlk again at 5300 ms.
    advance(4999);
    EXPECT_EQ(log.CountPrefix("! "), 3);
    advance(1);
    EXPECT_EQ(log.Count("! ReadLastBlk is waiting for 5300 ms"), 1);
    // The external command is started and stopped by the data thread but not
    // watched here.
    EXPECT_EQ(log.CountPrefix("! External command"), 0);
}

}  // namespace
