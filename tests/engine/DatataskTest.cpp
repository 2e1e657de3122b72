// The steps of the data-acquisition thread, run on the test's thread with a
// test clock: the second boundary with its offset, clock steps forward and
// back, the file-write stall check, the external commands and the flush
// budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "StartFixture.h"
#include "TestDay.h"
#include "FakeConfigHost.h"
#include "engine/Datatask.h"
#include "variables/VarInput.h"
#include "engine/Filetask.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/VarFixture.h"

namespace {

using kelda_test::Arc;
using kelda_test::FakeTask;
using kelda_test::Ft;
using kelda::ShortWatchDog;

class DataTaskTest : public var_test::VarTest {
protected:
    DataTaskTest() : clock_(Ft(10, 0, 10, 100), 1000) {
        kelda::ResetDataTaskState();
        kelda::RestoreSettingsForTest();
        kelda::CreateGlobalEvents();
    }
    ~DataTaskTest() override {
        kelda::InstallTask(kelda::TaskKind::kFileWrite, nullptr);
        kelda::SetTaskExists(kelda::TaskKind::kFileWrite, false);
        kelda::Hooks() = kelda::EngineHooks{};
        kelda::ResetDataTaskState();
        kelda::RestoreSettingsForTest();
        kelda::CloseGlobalEvents();
        // The clock the passes set: none for the next test.
        kelda::SetArchiveSeconds(0, 0);
    }

    void Step(int mode) {
        kelda::DataLock lock;
        kelda::DataSecondStep(mode);
    }
    void Execute() {
        kelda::DataLock lock;
        kelda::ExecuteExternalCommand();
    }
    // The write lists answer empty while the flag is set.
    static void SetListsEmpty(bool empty) {
        lists_empty_ = empty;
        kelda::Hooks().write_lists_empty = [] { return lists_empty_; };
    }
    // The task stands in for an existing file-write task.
    static void UseFileTask(FakeTask* file) {
        kelda::InstallTask(kelda::TaskKind::kFileWrite, file);
        kelda::SetTaskExists(kelda::TaskKind::kFileWrite, true);
    }

    // A writing group with n active variables.
    std::vector<kelda::VAR*> Vars(int n) {
        UseManager();
        kelda::GrpRaw* g = Group("PLANT", "W");
        std::vector<kelda::VAR*> out;
        for (int i = 0; i < n; ++i) {
            const std::string digits = std::to_string(i);
            const std::u16string name =
                i < 26 ? u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i))
                       : u"W" + std::u16string(digits.begin(), digits.end());
            manager.vars[name];
            kelda::FileLock lock;  // creation and preparation hold both locks
            kelda::VAR* v = Make(g, name, 'D');
            if (v != nullptr) v->Prepare();
            EXPECT_TRUE(v != nullptr && v->Active());
            out.push_back(v);
        }
        return out;
    }

    platform::TestClock clock_;
    static inline bool lists_empty_ = true;
};

TEST_F(DataTaskTest, TheSecondChangesAtTheOffsetPastEachSystemSecond) {
    kelda::Settings().refresh_delay_ms.Set(200);
    Step(1);
    // 10.100 less 200 ms is 9.900, second 10 to the nearest second.
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 10));
    Step(0);
    // 10.100 lies in the shifted second 9: slept to 10.200, the shifted
    // boundary, and no further.
    EXPECT_EQ(clock_.FileTime(), Ft(10, 0, 10, 200));
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 10));
    Step(0);
    EXPECT_EQ(clock_.FileTime(), Ft(10, 0, 11, 200));
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 11));
    EXPECT_EQ(kelda::LastClockMessage(), 0);
}

TEST_F(DataTaskTest, WithoutOffsetThePassBeginsAtTheSecond) {
    Step(1);
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 10));
    Step(0);
    EXPECT_EQ(clock_.FileTime(), Ft(10, 0, 11, 0));
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 11));
}

TEST_F(DataTaskTest, ARaisedOffsetMovesTheNextBoundaryNeverTheClock) {
    std::vector<kelda::VAR*> vars = Vars(1);
    static int cleared;
    cleared = 0;
    kelda::Hooks().var_clock_back = [](kelda::VAR*) { ++cleared; };
    Step(1);
    Step(0);  // 10:00:11.000
    ASSERT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 11));
    // As a reload sets it: 11.000 less 999 ms lies in second 10.
    kelda::Settings().refresh_delay_ms.Set(999);
    Step(0);
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 12));
    EXPECT_EQ(clock_.FileTime(), Ft(10, 0, 12, 999));
    EXPECT_EQ(kelda::LastClockMessage(), 0);
    EXPECT_EQ(log.Count("! Backward time change"), 0);
    EXPECT_EQ(cleared, 0);
    // Lowered again: the next system second is the next archive second.
    kelda::Settings().refresh_delay_ms.Set(0);
    Step(0);
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 13));
    EXPECT_EQ(kelda::LastClockMessage(), 0);
}

TEST_F(DataTaskTest, ClockStepsForwardAreReportedAndBackwardStepsResumePolling) {
    std::vector<kelda::VAR*> vars = Vars(2);
    static int cleared;
    cleared = 0;
    kelda::Hooks().var_clock_back = [](kelda::VAR*) { ++cleared; };
    Step(1);
    Step(0);  // 10:00:11.000
    const uint32_t regular = kelda::RegularSeconds();
    EXPECT_EQ(regular, 1u);

    clock_.SetFileTime(Ft(10, 0, 14, 0));
    Step(0);
    EXPECT_EQ(kelda::LastClockMessage(), 230);
    EXPECT_EQ(log.Count("! Overload - 2 periods missed: 2024-03-05 10:00:11.000 -> "
                        "2024-03-05 10:00:14.000"),
              1);
    clock_.SetFileTime(Ft(10, 0, 16, 0));
    Step(0);
    EXPECT_EQ(kelda::LastClockMessage(), 231);
    EXPECT_EQ(log.Count("! Overload - 1 period missed: 2024-03-05 10:00:14.000 -> "
                        "2024-03-05 10:00:16.000"),
              1);
    EXPECT_EQ(cleared, 0);

    clock_.SetFileTime(Ft(10, 0, 6, 0));
    Step(0);
    EXPECT_EQ(kelda::LastClockMessage(), 232);
    EXPECT_EQ(log.Count("! Backward time change: 2024-03-05 10:00:16.000 -> "
                        "2024-03-05 10:00:06.000"),
              1);
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 6));
    // Every active variable forgot its last poll.
    EXPECT_EQ(cleared, 2);
    // The next second is a regular one again.
    Step(0);
    EXPECT_EQ(kelda::LastClockMessage(), 0);
    EXPECT_EQ(kelda::ArchiveSecond(), Arc(10, 0, 7));
    EXPECT_EQ(kelda::RegularSeconds(), regular + 1);
}

TEST_F(DataTaskTest, AStalledFileWriterIsReportedEveryThirtySeconds) {
    FakeTask file("file");
    UseFileTask(&file);
    SetListsEmpty(true);
    const uint32_t t0 = Arc(10, 0, 0);
    auto at = [&](uint32_t t) {
        kelda::SetArchiveSeconds(t, t);
        kelda::CheckFileWriteStall();
    };
    at(t0);  // nothing waits: alive
    EXPECT_EQ(file.LastAlive(), t0);
    SetListsEmpty(false);
    const std::string prefix = "Disk writes blocked for ";
    struct Case {
        uint32_t after;
        int warnings;  // lines so far
    };
    for (const Case c : {Case{29, 0}, Case{30, 1}, Case{45, 1}, Case{59, 1}, Case{60, 2},
                         Case{95, 3}}) {
        at(t0 + c.after);
        EXPECT_EQ(log.CountPrefix(prefix), c.warnings) << c.after;
    }
    EXPECT_EQ(log.Count(prefix + "30 seconds"), 1);
    EXPECT_EQ(log.Count(prefix + "60 seconds"), 1);
    EXPECT_EQ(log.Count(prefix + "95 seconds"), 1);
    // Writing blocked on purpose is no stall.
    SetListsEmpty(true);
    at(t0 + 200);
    EXPECT_EQ(file.LastAlive(), t0 + 200);
    SetListsEmpty(false);
    at(t0 + 229);
    EXPECT_EQ(log.CountPrefix(prefix), 3);
}

TEST_F(DataTaskTest, CommandBitsSetBeforeTheyClear) {
    std::vector<kelda::VAR*> vars = Vars(3);
    static int flushed;
    flushed = 0;
    kelda::Hooks().var_flush_to_datbuf = [](kelda::VAR*) { ++flushed; };
    struct Case {
        uint16_t command;
        uint16_t write_block;
        uint16_t suspend;
    };
    const Case cases[] = {
        {0x0C, 1, 1},  // blocks writing and suspends
        {0x05, 1, 0},  // suspends and resumes in one: acquisition keeps running
        {0x80, 3, 0}, {0x20, 1, 0}, {0x02, 0, 0}, {0x04, 0, 1}, {0x01, 0, 0}, {0xA2, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        kelda::QueueExternalCommand(c.command);
        Execute();
        ++n;
        EXPECT_EQ(kelda::WriteBlockWord(), c.write_block) << std::hex << c.command;
        EXPECT_EQ(kelda::AcquisitionSuspendWord(), c.suspend) << std::hex << c.command;
        // The notifications see the suspension as the pass does.
        EXPECT_EQ(kelda::InputPass().suspended.load(), c.suspend != 0) << std::hex << c.command;
        // Every command flushes every variable.
        EXPECT_EQ(flushed, 3 * n) << std::hex << c.command;
    }
    EXPECT_EQ(log.Count("External command = 0xC"), 1);
    EXPECT_EQ(log.Count("External command = 0x0"), n);
}

TEST_F(DataTaskTest, ABlockingCommandCompletesOnceTheWriteListsAreEmpty) {
    FakeTask file("file");
    UseFileTask(&file);
    SetListsEmpty(false);
    auto event = kelda::GetGlobalEvent(kelda::GlobalEvent::kCommandExecuted);
    ASSERT_NE(event, nullptr);

    const uint64_t ticket = kelda::QueueExternalCommand(0x800C);
    ASSERT_NE(ticket, 0u);
    Execute();
    EXPECT_LT(kelda::CompletedCommandTicket(), ticket);
    EXPECT_FALSE(event->IsSet());
    const int wakes = file.wakes.load();
    Execute();  // still pending: the file task is woken to drain the lists
    EXPECT_GT(file.wakes.load(), wakes);
    EXPECT_LT(kelda::CompletedCommandTicket(), ticket);
    SetListsEmpty(true);
    Execute();
    EXPECT_GE(kelda::CompletedCommandTicket(), ticket);
    EXPECT_TRUE(event->IsSet());

    // A command that leaves writing free completes in its own pass.
    const uint64_t second = kelda::QueueExternalCommand(0x800A);  // block 0 set, then cleared
    SetListsEmpty(false);
    Execute();
    EXPECT_EQ(kelda::WriteBlockWord(), 0);
    EXPECT_GE(kelda::CompletedCommandTicket(), second);
}

TEST_F(DataTaskTest, ABlockingCommandCompletesWhenTheFileTaskHasEnded) {
    SetListsEmpty(false);
    // No file task at all.
    const uint64_t ticket = kelda::QueueExternalCommand(0x8008);
    Execute();
    EXPECT_GE(kelda::CompletedCommandTicket(), ticket);
}

TEST_F(DataTaskTest, StopCommandsHoldABackgroundBlockUntilAnotherCommand) {
    const int32_t base = kelda::BackgroundBlockCount();
    kelda::QueueExternalCommand(0x200);
    Execute();
    EXPECT_TRUE(kelda::CommandBlockHeld());
    EXPECT_EQ(kelda::BackgroundBlockCount(), base + 1);
    kelda::QueueExternalCommand(0x300);
    Execute();
    EXPECT_EQ(kelda::BackgroundBlockCount(), base + 1);
    kelda::QueueExternalCommand(0x01);
    Execute();
    EXPECT_FALSE(kelda::CommandBlockHeld());
    EXPECT_EQ(kelda::BackgroundBlockCount(), base);
    // A block still held when the run state is reset is released.
    kelda::QueueExternalCommand(0x300);
    Execute();
    EXPECT_EQ(kelda::BackgroundBlockCount(), base + 1);
    kelda::ResetDataTaskState();
    EXPECT_EQ(kelda::BackgroundBlockCount(), base);
}

TEST_F(DataTaskTest, CommandsQueuedInOneSecondAreAllCarriedOut) {
    const uint64_t a = kelda::QueueExternalCommand(0x8004);
    const uint64_t b = kelda::QueueExternalCommand(0x8001);
    EXPECT_EQ(kelda::QueueExternalCommand(0x8000), 0u);  // no command
    Execute();
    EXPECT_GE(kelda::CompletedCommandTicket(), b);
    EXPECT_GT(b, a);
    EXPECT_EQ(log.Count("External command = 0x4"), 1);
    EXPECT_EQ(log.Count("External command = 0x1"), 1);
    EXPECT_EQ(kelda::AcquisitionSuspendWord(), 0);
}

TEST_F(DataTaskTest, TheFlushBudgetSpreadsTwiceTheVariablesOverTheSavePeriod) {
    struct Case {
        int32_t variables, period, budget;
    };
    for (const Case c : {Case{100, 60, 4}, Case{120, 60, 4}, Case{121, 60, 5}, Case{100, 0, 200},
                         Case{0, 60, 0}, Case{1, 60, 1}, Case{30, 1, 60}}) {
        EXPECT_EQ(kelda::FlushBudget(c.variables, c.period), c.budget)
            << c.variables << " " << c.period;
    }
}

TEST_F(DataTaskTest, ThePollHandsTheSecondToActiveVariablesOfRawGroups) {
    std::vector<kelda::VAR*> vars = Vars(3);
    static std::vector<std::pair<kelda::VAR*, uint32_t>> steps;
    static int flushes;
    steps.clear();
    flushes = 0;
    kelda::Hooks().var_step = [](kelda::VAR* v, uint32_t now) { steps.emplace_back(v, now); };
    kelda::Hooks().var_flush_input = [](kelda::VAR*, uint32_t, int mode) {
        flushes += mode == 1 ? 1 : 0;
    };
    vars[1]->SetRemoved(true);  // marked inactive
    Step(1);
    {
        kelda::DataLock lock;
        kelda::NewSecondToAllRawVars();
    }
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].first, vars[0]);
    EXPECT_EQ(steps[1].first, vars[2]);
    EXPECT_EQ(steps[0].second, kelda::ArchiveSecond());
    EXPECT_EQ(flushes, 2);
}

// Each variable's step runs under the data lock (a simulated one's without
// it), and a thread waiting for the lock gets it long before the pass ends.
TEST_F(DataTaskTest, ThePassHoldsTheDataLockForEachStepAndLetsAWaiterInBetween) {
    constexpr int kVars = 640;
    constexpr int kSimulated = 600;
    std::vector<kelda::VAR*> vars = Vars(kVars);
    vars[kSimulated]->SetAttributes(vars[kSimulated]->Attributes() | kelda::kAttrSimulation);
    struct Seen {
        std::vector<kelda::VAR*> order;
        std::vector<bool> locked;
        std::atomic<int> steps{0};
        std::atomic<uint32_t> waiter{0};
        std::atomic<int> waiterIn{-1};
        std::thread thread;
    };
    static Seen* seen;
    Seen s;
    seen = &s;
    kelda::Hooks().var_step = [](kelda::VAR* v, uint32_t) {
        seen->order.push_back(v);
        seen->locked.push_back(kelda::ThreadBlock().data_depth > 0);
        if (seen->steps.fetch_add(1) != 0) return;
        // On the first step: a thread asks for the lock, and the pass goes
        // on once it is counted among the lock's waiters, which is what the
        // pass looks at between batches (a thread is listed in the wait list
        // a moment before it is counted). The test clock stands still, so
        // the wait is bounded by the real one.
        seen->thread = std::thread([] {
            seen->waiter.store(platform::CurrentThreadId());
            kelda::DataLock lock;
            seen->waiterIn.store(seen->steps.load());
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen->waiter.load() == 0 || !kelda::FindLockWait(seen->waiter.load(), nullptr) ||
               kelda::DataCritSect().Waiting() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the thread was never seen waiting for the data lock";
                break;
            }
            std::this_thread::yield();
        }
    };
    Step(1);
    {
        kelda::DataLock lock;
        kelda::NewSecondToAllRawVars();
    }
    s.thread.join();
    ASSERT_EQ(s.order, vars);
    for (int i = 0; i < kVars; ++i) EXPECT_EQ(s.locked[i], i != kSimulated) << i;
    // In after the first step, well before the last.
    EXPECT_GE(s.waiterIn.load(), 1);
    EXPECT_LT(s.waiterIn.load(), kSimulated);
}

TEST_F(DataTaskTest, TheCommandWatchdogRunsWhileACommandIsCarriedOut) {
    std::vector<kelda::VAR*> vars = Vars(1);
    static uint32_t threshold_seen;
    static uint32_t thread_seen;
    threshold_seen = thread_seen = 0;
    kelda::Hooks().var_flush_to_datbuf = [](kelda::VAR*) {
        const ShortWatchDog& dog = kelda::DataPathWatchdog(kelda::DataPathDog::kExternalCommand);
        threshold_seen = dog.Threshold();
        thread_seen = dog.ThreadId();
    };
    kelda::QueueExternalCommand(0x04);
    Execute();
    EXPECT_EQ(threshold_seen, 1000u);
    EXPECT_EQ(thread_seen, platform::CurrentThreadId());
    EXPECT_EQ(kelda::DataPathWatchdog(kelda::DataPathDog::kExternalCommand).Threshold(), 0u);
}

TEST_F(DataTaskTest, TheLogoIsShownEveryLogoPeriod) {
    const std::string logo = std::string(texts::MsgA(0)) + " " + kelda::VersionText();
    kelda::Settings().logo_period.Set(2);
    Step(1);  // 10:00:10
    for (int i = 0; i < 4; ++i) Step(0);
    // The check runs before the clock moves on: at 10:00:10 and 10:00:12.
    EXPECT_EQ(log.Count(logo), 2);
    kelda::Settings().logo_period.Set(0);
    for (int i = 0; i < 4; ++i) Step(0);
    EXPECT_EQ(log.Count(logo), 2);
}

// Every pass gives the channels' idle aggregate caches back.
TEST_F(DataTaskTest, EveryPassReleasesTheIdleAggregateCaches) {
    static int calls = 0;
    calls = 0;
    kelda::Hooks().release_idle_caches = [] { ++calls; };
    Step(1);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(kelda::DataTaskPass());
        EXPECT_EQ(calls, i);
    }
}

TEST_F(DataTaskTest, APassReportsThePanelMessagesMissedSinceTheLastOne) {
    kelda_test::FakeConfigHost host;  // a panel that takes nothing
    Step(1);
    ASSERT_TRUE(kelda::DataTaskPass());
    log.Clear();
    kelda::LogMessage(kelda::kLevelNote, "lost");
    kelda::LogMessage(kelda::kLevelNote, "lost too");
    ASSERT_TRUE(kelda::DataTaskPass());
    EXPECT_EQ(log.Count("2 messages missed"), 1);
    ASSERT_TRUE(kelda::DataTaskPass());
    int reports = 0;
    for (const std::string& l : log.LogLines()) {
        reports += l.size() > 7 && l.compare(l.size() - 7, 7, " missed") == 0 ? 1 : 0;
    }
    EXPECT_EQ(reports, 1);  // the refused report is not reported in turn
}

// The watchdog library's stand-in, read at a test tick.
struct WatchdogLib {
    void (*set_tick)(int32_t, uint32_t) = nullptr;
    uint32_t (*overdue)(int32_t) = nullptr;
    int32_t (*name)(int32_t, char*, uint32_t) = nullptr;
    bool Load() {
        AddHostLibDirs();
        void* lib = kelda::CompanionLibrary("ZAVERAZ");
        if (lib == nullptr) return false;
        set_tick = reinterpret_cast<decltype(set_tick)>(
            platform::GetLibrarySymbol(lib, "ZAVERAZ_SetTestTick"));
        overdue = reinterpret_cast<decltype(overdue)>(
            platform::GetLibrarySymbol(lib, "ZAVERAZ_Overdue"));
        name = reinterpret_cast<decltype(name)>(platform::GetLibrarySymbol(lib, "ZAVERAZ_Name"));
        return set_tick && overdue && name;
    }
    std::string NameOf(int32_t id) {
        char buf[64] = {};
        return name(id, buf, sizeof buf) != 0 ? std::string(buf) : std::string("<none>");
    }
};

TEST_F(DataTaskTest, TheStallCheckKicksTheFileWriteWatchdogUnlessWritingIsStalled) {
    WatchdogLib z;
    ASSERT_TRUE(z.Load());
    uint32_t tick = 5000;
    z.set_tick(1, tick);
    FakeTask file("file");
    UseFileTask(&file);
    kelda::FileTask::CreateWatchdog();
    const int32_t dog = kelda::FileTask::WatchdogHandle();
    ASSERT_NE(dog, 0);
    EXPECT_EQ(z.NameOf(dog), "Kelda File Write");
    kelda::FileTask::KickWatchdog();
    auto check_after = [&](uint32_t ms, bool lists_empty) {
        tick += ms;
        z.set_tick(1, tick);
        SetListsEmpty(lists_empty);
        kelda::SetArchiveSeconds(Arc(10, 0, 0), Arc(10, 0, 0));
        kelda::CheckFileWriteStall();
        return z.overdue(dog);
    };
    EXPECT_EQ(check_after(60000, true), 0u);      // nothing waits: kicked
    EXPECT_EQ(check_after(60000, false), 60000u);  // a stall is not hidden
    EXPECT_EQ(check_after(1000, true), 0u);
    kelda::FileTask::CloseWatchdog();
    EXPECT_EQ(kelda::FileTask::WatchdogHandle(), 0);
    EXPECT_EQ(z.NameOf(dog), "<none>");
    z.set_tick(0, 0);
}

}  // namespace
