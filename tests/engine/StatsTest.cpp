// The data-acquisition thread's diagnostics, run on the test's thread with a
// test clock: the pass figures and the "DataTask" watchdog, the statistics
// lines against counters the tests drive, the report of missed panel
// messages and the logo display.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FakeConfigHost.h"
#include "TestDay.h"
#include "common/Affinity.h"
#include "engine/Libstart.h"
#include "engine/Pol.h"
#include "engine/Settings.h"
#include "engine/Stats.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/ScopedState.h"
#include "platform/Thread.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"

namespace {

using kelda::DataPathDog;
using kelda_test::ArcOf;
using kelda_test::Ft;
using kelda::DataPathWatchdog;
using kelda::ShortWatchDog;

void QuietWatchdogs() {
    for (int i = 0; i < kelda::kDataPathDogCount; ++i) {
        auto& dog = DataPathWatchdog(static_cast<DataPathDog>(i));
        dog.Stop();
        dog.MarkReported();
    }
}

std::vector<std::string> Lines(const kelda_test::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.LogLines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

class StatsTest : public ::testing::Test {
protected:
    StatsTest() {
        kelda::RestoreSettingsForTest();
        kelda::ResetStats();
        QuietWatchdogs();
        kelda::StartStamps start;
        start.tick = clock.Tick();
        start.file_time = clock.FileTime();
        start.cpu_time = platform::ProcessCpuTime();
        kelda::SetStartStamps(start);
    }
    ~StatsTest() override {
        kelda::Hooks() = kelda::EngineHooks{};
        kelda::ResetStats();
        kelda::RestoreSettingsForTest();
        kelda::SetStartStamps(kelda::StartStamps{});
        QuietWatchdogs();
        kelda::SetArchiveSeconds(0, 0);
    }

    // The start of a pass at a system time (the archive clock still shows
    // the second before, as in the pass), and the end of its busy part ms
    // later.
    void BeginAt(int64_t ft) {
        clock.SetFileTime(ft);
        const uint32_t prev = ArcOf(ft) - 1;
        kelda::SetArchiveSeconds(prev, prev);
        kelda::LoopPerformanceStep(0);
    }
    void EndAfter(uint32_t ms) {
        clock.Advance(ms);
        kelda::LoopPerformanceStep(1);
    }

    platform::TestClock clock{Ft(10, 0, 50, 0), 200000};
    kelda_test::LogCapture log;
};

TEST_F(StatsTest, ThePerfLineAtTheMinuteChangeGivesBeginEndAndDifferenceOfThePasses) {
    BeginAt(Ft(10, 0, 58, 30));  // the first call only remembers the minute
    EndAfter(200);
    BeginAt(Ft(10, 0, 59, 50));
    EndAfter(400);
    EXPECT_EQ(log.CountPrefix("~"), 0);
    BeginAt(Ft(10, 1, 1, 10));  // the clock still shows 10:01:00: a new minute
    const std::vector<std::string> lines = Lines(log, "~");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "~PERF: Beg:30-50~40 End:230-450~340 Dif:200-400~300");
    EXPECT_EQ(lines[1].rfind("~WAIT: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("~DOS: ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("~DATA: ", 0), 0u);
    // The figures start afresh with the pass that began at the line.
    EndAfter(100);
    BeginAt(Ft(10, 1, 2, 0));
    EndAfter(500);
    BeginAt(Ft(10, 1, 59, 20));
    EXPECT_EQ(log.CountPrefix("~PERF"), 1);
    BeginAt(Ft(10, 2, 1, 0));
    EXPECT_EQ(Lines(log, "~PERF").back(), "~PERF: Beg:0-20~10 End:110-500~305 Dif:100-500~300");
}

TEST_F(StatsTest, WithLoopTestEveryPassWritesTheLines) {
    kelda::Settings().loop_test.Set(1);
    BeginAt(Ft(10, 0, 10, 0));
    EndAfter(10);
    for (int s = 11; s < 14; ++s) {
        BeginAt(Ft(10, 0, s, 0));
        EndAfter(10);
    }
    EXPECT_EQ(log.CountPrefix("~PERF: Beg:0-0~0 End:10-10~10 Dif:10-10~10"), 3);
    EXPECT_EQ(log.CountPrefix("~DATA"), 3);
}

TEST_F(StatsTest, ABusyPartOverASecondIsReportedOncePerFiveSeconds) {
    kelda::DiagnosticsTask task;
    task.TakeClockReference();
    clock.Advance(5000);  // the report window of the quieted watchdogs opens
    BeginAt(clock.FileTime());
    ShortWatchDog& dog = DataPathWatchdog(DataPathDog::kDataTask);
    EXPECT_EQ(dog.ThreadId(), platform::CurrentThreadId());
    const std::string report = "! DataTask is running for ";
    auto advance = [&](uint32_t ms) {
        clock.Advance(ms);  // the system clock moves along: no jump
        task.Check();
    };
    advance(999);
    EXPECT_EQ(log.CountPrefix(report), 0);
    advance(1);
    EXPECT_EQ(log.Count(report + "1000 ms"), 1);
    advance(4999);
    EXPECT_EQ(log.CountPrefix(report), 1);
    advance(1);
    EXPECT_EQ(log.Count(report + "6000 ms"), 1);
    // The busy part ends: nothing more, however long the sleep.
    kelda::LoopPerformanceStep(1);
    advance(20000);
    EXPECT_EQ(log.CountPrefix(report), 2);
}

TEST_F(StatsTest, TheDosLineGivesTheShareOfEachCallKindSinceThePreviousLine) {
    clock.Advance(1000);
    kelda::LogDosStats();  // measures from the start
    struct Call {
        kelda::DosRecord record;
        uint32_t ms;
    };
    uint32_t spent = 0;
    for (const Call c : {Call{kelda::kDosCreateFile, 20}, Call{kelda::kDosCreateFile, 20},
                         Call{kelda::kDosReadFile, 10}, Call{kelda::kDosFlush, 20}}) {
        kelda::KeldaCheckTimeout& rec = kelda::DosTiming(c.record);
        rec.Arm();
        clock.Advance(c.ms);
        rec.OnRelease();
        spent += c.ms;
    }
    clock.Advance(1000 - spent);
    kelda::LogDosStats();
    const std::vector<std::string> lines = Lines(log, "~DOS");
    ASSERT_EQ(lines.size(), 2u);
    const std::string total = "\\d+%";
    const std::regex want("~DOS: Open:" + total + " \\(4%\\^2~20\\.00\\) Close:" + total +
                          " \\(0%\\^0~0\\.00\\) Read:" + total +
                          " \\(1%\\^1~10\\.00\\) Write:" + total +
                          " \\(0%\\^0~0\\.00\\) Seek:" + total +
                          " \\(0%\\^0~0\\.00\\) SetEnd:" + total +
                          " \\(0%\\^0~0\\.00\\) Flush:" + total + " \\(2%\\^1~20\\.00\\)");
    EXPECT_TRUE(std::regex_match(lines[1], want)) << lines[1];
}

TEST_F(StatsTest, TheDataLineShowsTheCountersBlock) {
    kelda::Hooks().data_counters = [](kelda::DataCounters* c) {
        c->vars = 7;
        c->chans = 3;
        c->bufs = 11;
        c->trends = 5;
        c->files = 2;
        c->groups = 4;
        c->clients = 1;
    };
    kelda::LogDataStats();
    EXPECT_EQ(log.Count("~DATA: Vars:7 Chans:3 Bufs:11 Trends:5 Files:2 Groups:4 Clients:1"), 1);
}

TEST_F(StatsTest, MissedPanelMessagesAreReportedOnceWithTheirCount) {
    // A panel that takes nothing: every post is missed.
    kelda_test::FakeConfigHost host;
    kelda::ReportMissedMessages();  // whatever earlier tests left
    log.Clear();
    for (const char* text : {"one", "two", "three"}) kelda::LogMessage(kelda::kLevelNote, "%hs", text);
    kelda::ReportMissedMessages();
    EXPECT_EQ(log.Count("3 messages missed"), 1);
    // The report itself was refused too, and is not reported in turn.
    kelda::ReportMissedMessages();
    EXPECT_EQ(log.CountPrefix(""), 4);
    kelda::LogMessage(kelda::kLevelNote, "four");
    kelda::ReportMissedMessages();
    EXPECT_EQ(log.Count("1 message missed"), 1);
    // In the host's language.
    texts::MessageTexts().SetByCode("pl");
    kelda::LogMessage(kelda::kLevelNote, "five");
    kelda::LogMessage(kelda::kLevelNote, "six");
    kelda::ReportMissedMessages();
    texts::MessageTexts().SetById(9);
    EXPECT_EQ(log.Count("Utrata 2 komunikatów"), 1);
}

TEST_F(StatsTest, TheLogoIsShownEveryPeriodOfTheArchiveClock) {
    const std::string logo = std::string(texts::MsgA(0)) + " " + kelda::VersionText();
    struct Case {
        int32_t period;
        int shown;  // for the seconds 100..111
    };
    for (const Case c : {Case{0, 0}, Case{5, 3}, Case{6, 2}, Case{1, 12}, Case{-5, 0}}) {
        log.Clear();
        kelda::Settings().logo_period.Set(c.period);
        for (uint32_t t = 100; t < 112; ++t) kelda::LogoStep(t);
        EXPECT_EQ(log.Count(logo), c.shown) << c.period;
    }
}

// A thread waits for the data lock: 300 ms of the test clock.
class StatsConcurrencyTest : public StatsTest {};

TEST_F(StatsConcurrencyTest, TheWaitLineGivesTheShareOfTimeSpentWaitingForEachLock) {
    clock.Advance(1000);
    kelda::LogWaitStats();  // measures from the start
    kelda::KeldaCriticalSection& data = kelda::DataCritSect();
    data.Lock();
    std::atomic<uint32_t> waiter_id{0};
    std::thread waiter([&] {
        waiter_id.store(platform::CurrentThreadId());
        data.Lock();
        data.Unlock();
    });
    // A failed check returns at once, the waiter still waiting for the lock
    // held here: it is let in and joined however the test ends.
    const kelda_test::AtScopeEnd release([&] {
        if (!waiter.joinable()) return;
        data.Unlock();
        waiter.join();
    });
    kelda::LockWait wait;
    for (int i = 0; i < 5000; ++i) {
        if (waiter_id.load() != 0 && kelda::FindLockWait(waiter_id.load(), &wait)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(kelda::FindLockWait(waiter_id.load(), &wait));
    clock.Advance(300);
    data.Unlock();
    waiter.join();
    clock.Advance(700);
    kelda::LogWaitStats();
    const std::vector<std::string> lines = Lines(log, "~WAIT");
    ASSERT_EQ(lines.size(), 2u);
    const uint32_t cpus = kelda::AffinityMask::CountCpus(kelda::AllCpus().EffectiveCpus());
    const std::regex want("~WAIT: DataCS:\\d+% \\(30%\\) FileCS:\\d+% \\(0%\\) WriteCS:\\d+% "
                          "\\(0%\\) Run:\\d+% \\(\\d+%\\) / " +
                          std::to_string(cpus) + " processors");
    EXPECT_TRUE(std::regex_match(lines[1], want)) << lines[1];
}

}  // namespace
