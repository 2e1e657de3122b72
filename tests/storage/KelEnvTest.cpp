/*
 * Exercises the KelEnv lock guards, depth counters, hold limits, waits, thread helpers and
 * watchdog through googletest. Most tests read the calling thread's depths with Now(), probe a
 * critical section from a second thread with FreeForOthers, and count the lines LogCapture
 * collects. A test that breaks a lock rule on purpose declares ExpectLockBreaches first, because
 * in the test build an unexpected breach ends the process, as the death test shows. Tests that
 * hold locks and expect a quiet log keep a TestClock still, so no hold-limit report appears. Stop
 * phase and data-task marks are process-wide, so the tests that change them set them back before
 * ending.
 */
#include "storage/KelEnv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "hostlibs/HostLibPaths.h"
#include "platform/Clock.h"
#include "platform/Library.h"
#include "platform/SysError.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

// True when another thread can take the lock right now (and gives it back).
// A loaded machine may take seconds to start that thread: a test that holds
// a lock across it and then looks for an empty log keeps its time still (a
// test clock), so that the hold's limit report of a slow start is not taken
// for a breach of the lock rules.
bool FreeForOthers(KeldaCriticalSection& lock) {
    // taken is written only by the helper thread and read after join, and join orders the write
    // before the read, so no atomic is needed.
    bool taken = false;
    // The probe runs on its own thread, because a TryLock from the owning thread would not show
    // whether other threads are kept out.
    std::thread t([&] {
        taken = lock.TryLock();
        if (taken) lock.Unlock();
    });
    t.join();
    return taken;
}

// Mirrors three counters of the calling thread's KelThreadBlock, so a test can compare the data,
// file and file-write nesting after guards change them.
struct Depths {
    int32_t data, file, file_write;
};

// Copies the counters, so the result stays fixed while guards later change the block.
Depths Now() {
    const KelThreadBlock& b = ThreadBlock();
    return {b.data_depth, b.file_depth, b.file_write_depth};
}

TEST(KelEnv, NestedDataLocksTakeTheLockOnce) {
    LogCapture log;
    platform::TestClock still;
    {
        DataLock outer;
        {
            DataLock inner;
            EXPECT_EQ(Now().data, 2);
            // The depth counts guards while Recursion counts real entries of the section: two
            // nested DataLocks give depth 2 but the section was entered once.
            EXPECT_EQ(DataCritSect().Recursion(), 1u);
            EXPECT_FALSE(FreeForOthers(DataCritSect()));
        }
        EXPECT_EQ(Now().data, 1);
        EXPECT_FALSE(FreeForOthers(DataCritSect()));
    }
    EXPECT_EQ(Now().data, 0);
    // The lock is given back only when the depth returns to 0.
    EXPECT_TRUE(FreeForOthers(DataCritSect()));
    EXPECT_TRUE(log.LogLines().empty());
}

TEST(KelEnv, ThirdReleaseAfterTwoTakesIsLogged) {
    LogCapture log;
    // Marks the breach below as intended, so the test build logs and counts it instead of ending
    // the process.
    ExpectLockBreaches expect;
    const uint32_t before = LockBreachCount();
    DataTake();
    DataTake();
    DataRelease();
    DataRelease();
    EXPECT_TRUE(FreeForOthers(DataCritSect()));
    EXPECT_EQ(log.Count("Data unlock while unlocked"), 0);
    // The third release has nothing to give back, so it logs the breach, raises LockBreachCount by
    // one and leaves the depth at -1.
    DataRelease();
    EXPECT_EQ(log.Count("Data unlock while unlocked"), 1);
    EXPECT_EQ(LockBreachCount(), before + 1);
    EXPECT_EQ(Now().data, -1);
    // The depth stays wrong until a take repairs the count; nothing is held.
    DataTake();
    // The take only lifts the depth from -1 to 0, so it does not enter the lock, as the probe
    // below confirms.
    EXPECT_EQ(Now().data, 0);
    EXPECT_TRUE(FreeForOthers(DataCritSect()));
}

TEST(KelEnv, FileLockWhileDataLockedIsLoggedAndTakesBoth) {
    LogCapture log;
    ExpectLockBreaches expect;
    {
        DataLock data;
        {
            FileLock file;
            // The breach is logged but the lock is still taken, and the outermost FileLock also
            // takes the data lock again, so data depth reaches 2 while file depth is 1.
            EXPECT_EQ(log.Count("File lock while data locked"), 1);
            EXPECT_EQ(Now().data, 2);
            EXPECT_EQ(Now().file, 1);
            EXPECT_FALSE(FreeForOthers(FileCritSect()));
            EXPECT_FALSE(FreeForOthers(DataCritSect()));
        }
        // Leaving with the data lock still held is the second half of the breach.
        EXPECT_EQ(log.Count("File unlock while data locked"), 1);
        // The file lock is free again, while the outer DataLock still keeps the data lock.
        EXPECT_TRUE(FreeForOthers(FileCritSect()));
        EXPECT_FALSE(FreeForOthers(DataCritSect()));
    }
    EXPECT_TRUE(FreeForOthers(DataCritSect()));
}

TEST(KelEnv, OutermostFileLockHoldsFileAndDataLock) {
    LogCapture log;
    platform::TestClock still;
    {
        FileLock outer;
        // The outermost FileLock takes both the file lock and the data lock, so each depth starts
        // at 1.
        EXPECT_EQ(Now().file, 1);
        EXPECT_EQ(Now().data, 1);
        {
            FileLock inner;
            DataLock data;
            // The inner guards only raise the depths, and taking the data lock while the file lock
            // is held is the allowed order, so the log stays empty.
            EXPECT_EQ(Now().file, 2);
            EXPECT_EQ(Now().data, 2);
        }
        EXPECT_FALSE(FreeForOthers(FileCritSect()));
        EXPECT_FALSE(FreeForOthers(DataCritSect()));
    }
    EXPECT_TRUE(FreeForOthers(FileCritSect()));
    EXPECT_TRUE(FreeForOthers(DataCritSect()));
    EXPECT_TRUE(log.LogLines().empty());
}

TEST(KelEnv, DataUnlockInsideTwoDataLocksRestoresDepthTwo) {
    LogCapture log;
    DataLock a;
    DataLock b;
    {
        // DataUnlock saves the whole data depth, drops it to 0 and frees the lock, however deep
        // the nesting was.
        DataUnlock unlock;
        EXPECT_EQ(Now().data, 0);
        EXPECT_TRUE(FreeForOthers(DataCritSect()));
    }
    // The saved depth of 2 comes back with the lock taken again.
    EXPECT_EQ(Now().data, 2);
    EXPECT_FALSE(FreeForOthers(DataCritSect()));
    EXPECT_TRUE(log.LogLines().empty());
}

TEST(KelEnv, DataUnlockLeftWithTheDataLockTakenIsLogged) {
    LogCapture log;
    ExpectLockBreaches expect;
    DataLock a;
    {
        DataUnlock unlock;
        DataTake();  // taken inside the stretch and not given back
    }
    // Leaving DataUnlock with the lock already taken again is logged, yet the saved depth is still
    // added back: 1 taken inside plus 1 saved gives 2.
    EXPECT_EQ(log.Count("~DataUnlock while data locked"), 1);
    EXPECT_EQ(Now().data, 2);
    // Gives back the take made inside the stretch, so a's destructor leaves the depth at 0.
    DataRelease();
}

TEST(KelEnv, FileWriteLockOrderChecks) {
    LogCapture log;
    ExpectLockBreaches expect;
    {
        // Write lock first, then file lock, is the allowed order, so nothing is logged.
        FileWriteLock w;
        FileLock f;
        EXPECT_TRUE(log.LogLines().empty());  // the right order
    }
    {
        FileLock f;
        // FileLock already holds the file and the data lock, so taking the write lock after it
        // breaks two rules, each logged once.
        FileWriteLock w;
        EXPECT_EQ(log.Count("File write lock while file locked"), 1);
        EXPECT_EQ(log.Count("File write lock while data locked"), 1);
    }
    EXPECT_EQ(Now().file_write, 0);
    // A release at depth 0 logs the breach and drops the depth to -1; the take that follows
    // repairs it to 0 without holding anything.
    FileWriteRelease();
    EXPECT_EQ(log.Count("File write unlock while unlocked"), 1);
    FileWriteTake();
    FileRelease();
    EXPECT_EQ(log.Count("File unlock while unlocked"), 1);
    FileTake();
    EXPECT_EQ(Now().file, 0);
    // After both repairs no lock is held by this thread.
    EXPECT_TRUE(FreeForOthers(FileWriteCritSect()));
    EXPECT_TRUE(FreeForOthers(FileCritSect()));
}

TEST(KelEnv, ReverseGuardsReleaseAndTakeBack) {
    LogCapture log;
    FileWriteLock w;
    FileLock f;
    {
        // FileLockUnlock gives up the file lock together with the data lock the outer FileLock
        // took, so both depths read 0.
        FileLockUnlock unlock;
        EXPECT_EQ(Now().file, 0);
        EXPECT_EQ(Now().data, 0);
        EXPECT_TRUE(FreeForOthers(FileCritSect()));
        EXPECT_TRUE(FreeForOthers(DataCritSect()));
        {
            // Freeing the write lock inside the stretch and taking it back on leaving keeps the
            // write-before-file order, since the file lock is still given up then.
            FileWriteLockUnlock unlock_write;
            EXPECT_TRUE(FreeForOthers(FileWriteCritSect()));
        }
        EXPECT_FALSE(FreeForOthers(FileWriteCritSect()));
    }
    EXPECT_EQ(Now().file, 1);
    EXPECT_EQ(Now().data, 1);
    {
        // DataLockUnlock frees only the data lock; the file lock stays held throughout.
        DataLockUnlock unlock;
        EXPECT_TRUE(FreeForOthers(DataCritSect()));
        EXPECT_FALSE(FreeForOthers(FileCritSect()));
    }
    EXPECT_FALSE(FreeForOthers(DataCritSect()));
    EXPECT_TRUE(log.LogLines().empty());
}

TEST(KelEnv, DataTaskThreadMayNotTakeFileLocks) {
    LogCapture log;
    ExpectLockBreaches expect;
    // Marks this thread as the data-task thread, so each file-side guard below logs its own
    // breach; the mark is cleared at once after the block.
    SetDataTaskThread(platform::CurrentThreadId());
    {
        FileWriteLock w;
        FileLock f;
        DosAccess dos;
    }
    SetDataTaskThread(0);
    EXPECT_EQ(log.Count("! FileWriteLock in DataTask !"), 1);
    EXPECT_EQ(log.Count("! FileLock in DataTask !"), 1);
    EXPECT_EQ(log.Count("! DosAccess in DataTask !"), 1);
    EXPECT_EQ(Now().file, 0);
}

TEST(KelEnv, DosAccessGivesUpTheDataLockAndNeedsTheFileLock) {
    LogCapture log;
    platform::TestClock still;
    {
        FileLock f;
        DataLock d;
        {
            // DosAccess frees the data lock for its stretch but expects the file lock held;
            // leaving it puts the data depth back to 2.
            DosAccess dos;
            EXPECT_EQ(Now().data, 0);
            EXPECT_TRUE(FreeForOthers(DataCritSect()));
            EXPECT_FALSE(FreeForOthers(FileCritSect()));
        }
        EXPECT_EQ(Now().data, 2);
    }
    EXPECT_TRUE(log.LogLines().empty());
    // Declared only after the quiet part, so the checks above still require an empty log.
    ExpectLockBreaches expect;
    { DosAccess dos; }
    EXPECT_EQ(log.Count("DosAccess while file unlocked"), 1);
}

#ifdef KELDA_TEST_BUILD
TEST(KelEnvDeathTest, UnexpectedBreachIsFatalInTheTestBuild) {
    // The threadsafe style re-runs the test binary for the child, which matters because earlier
    // tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without ExpectLockBreaches the same release breach logged in
    // ThirdReleaseAfterTwoTakesIsLogged ends the process with this message.
    EXPECT_DEATH(DataRelease(), "lock rule breach: Data unlock while unlocked");
}
#endif

TEST(KelEnv, HoldLimitsAreReportedOnlyPastTheLimit) {
    struct Case {
        KeldaCriticalSection* lock;
        uint32_t held;
        bool reported;
    };
    // The limits are 1000 ms for the data lock, 2000 ms for the file lock and 60000 ms for the
    // write lock: a hold equal to the limit is quiet, one millisecond more is reported.
    const Case cases[] = {
        {&DataCritSect(), 1000, false},       {&DataCritSect(), 1001, true},
        {&FileCritSect(), 2000, false},       {&FileCritSect(), 2001, true},
        {&FileWriteCritSect(), 60000, false}, {&FileWriteCritSect(), 60001, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        platform::TestClock clock(0, 100);
        if (c.lock == &DataCritSect()) {
            DataLock d;
            clock.Advance(c.held);
        } else if (c.lock == &FileCritSect()) {
            // The file lock alone: the data lock that FileLock takes is given
            // up for the stretch, so that only one lock is held long.
            FileLock f;
            DataLockUnlock data_free;
            clock.Advance(c.held);
        } else {
            FileWriteLock w;
            clock.Advance(c.held);
        }
        // For the data lock held 1001 ms the expected line is "! Timeout 1001ms Thread=#" plus
        // this thread's id, then " CriticalSection " and the lock's name.
        const std::string line = "! Timeout " + std::to_string(c.held) + "ms Thread=#" +
                                 std::to_string(platform::CurrentThreadId()) + " CriticalSection " +
                                 c.lock->GetName();
        EXPECT_EQ(log.Count(line), c.reported ? 1 : 0) << line;
        // Counting the prefix as well makes sure no other lock, such as the data lock FileLock
        // takes, produced a second report.
        EXPECT_EQ(log.CountPrefix("! Timeout"), c.reported ? 1 : 0) << line;
    }
}

TEST(KelEnv, TimedOperationReportsWithItsOwnForm) {
    LogCapture log;
    platform::TestClock clock(0, 5);
    // A check named "ReadLastBlk" with a 20 ms limit: Arm starts the timing and OnRelease reports
    // because 21 exceeds 20, ending the line with the name alone instead of a CriticalSection
    // part.
    KeldaCheckTimeout check("ReadLastBlk", 20);
    check.Arm();
    clock.Advance(21);
    check.OnRelease();
    EXPECT_EQ(log.Count("! Timeout 21ms Thread=#" + std::to_string(platform::CurrentThreadId()) +
                        " ReadLastBlk"),
              1);
}

TEST(KelEnv, BusyCountTracksOwnersWithPositiveWords) {
    // The count is shared by the whole process, so the test compares against the value found at
    // its start.
    const int32_t base = BackgroundBlockCount();
    struct Step {
        int32_t value;
        int32_t count;  // counter above base afterwards
    };
    // A word going from 0 or below to a positive value adds one owner, staying positive adds none,
    // and dropping to 0 or below removes it: 0→5 gives 1, 5→7 stays 1, 7→-1 gives 0, -1→0 stays 0.
    const Step steps[] = {{0, 0}, {5, 1}, {7, 1}, {-1, 0}, {0, 0}, {1, 1}, {0, 0}};
    int32_t word = 0;
    for (const Step& s : steps) {
        SetBusyCount(&word, s.value);
        EXPECT_EQ(word, s.value);
        EXPECT_EQ(BackgroundBlockCount() - base, s.count) << "value " << s.value;
    }
    {
        // BackgroundBlock adds one owner for its scope and removes it on leaving.
        BackgroundBlock block;
        EXPECT_TRUE(BackgroundBlocked());
        EXPECT_EQ(BackgroundBlockCount() - base, 1);
    }
    EXPECT_EQ(BackgroundBlockCount(), base);
}

TEST(KelEnv, GlobalEventsAreMadeClosedAndSet) {
    // 0 means every global event was made.
    ASSERT_EQ(CreateGlobalEvents(), 0);
    for (int i = 0; i < kGlobalEventCount; ++i) {
        auto e = GetGlobalEvent(static_cast<GlobalEvent>(i));
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->IsSet());
        EXPECT_FALSE(e->IsManualReset());
    }
    auto cmd = GetGlobalEvent(GlobalEvent::kCommandExecuted);
    // The command-executed event is also published under a name, and the lookup yields the same
    // object.
    EXPECT_EQ(platform::FindNamedEvent("KELDA_CMD_EXECUTED"), cmd);
    auto file = GetGlobalEvent(GlobalEvent::kFileWake);
    auto disk = GetGlobalEvent(GlobalEvent::kDiskWake);
    EXPECT_EQ(SetEvents({file.get(), disk.get()}), 0u);
    EXPECT_TRUE(file->IsSet());
    EXPECT_TRUE(disk->IsSet());
    // ResetEvents stops at the null entry with the invalid-handle error: the entry before it is
    // reset and the one after is not.
    EXPECT_EQ(ResetEvents({file.get(), nullptr, disk.get()}), platform::kErrorInvalidHandle);
    EXPECT_FALSE(file->IsSet());
    EXPECT_TRUE(disk->IsSet());  // the list stops at the failure
    CloseGlobalEvents();
    // A second close must do no harm; afterwards lookups yield null.
    CloseGlobalEvents();
    EXPECT_EQ(GetGlobalEvent(GlobalEvent::kFileWake), nullptr);
}

TEST(KelEnv, WaitForEventResults) {
    LogCapture log;
    platform::Event ev(false, false);
    ev.Set();
    EXPECT_EQ(WaitForEvent("Ev", &ev, 5000, 0), kWaitObject0);
    // A null event fails at once with kWaitFailed and a "failed" line naming the event.
    EXPECT_EQ(WaitForEvent("Ev", nullptr, 5000, 0), kWaitFailed);
    EXPECT_EQ(log.Count("WAIT: WaitForEvent(Ev) failed"), 1);
    {
        // The time in the line counts from the given start tick.
        platform::TestClock clock(0, 5000);
        // With start tick 3000 and a clock reading 5000, the time-out line reports 5000 - 3000 =
        // 2000 ms.
        EXPECT_EQ(WaitForEvent("Ev", &ev, 50, 3000), kWaitTimeout);
    }
    EXPECT_EQ(log.Count("WAIT: WaitForEvent(Ev) time-out 2000 ms"), 1);
}

// Raises the stop phase after a while and puts it back at the end.
class StopPhaseLater {
public:
    // The thread starts at construction and copies phase and delay, since it outlives the
    // constructor's parameters.
    StopPhaseLater(int32_t phase, int delay_ms)
        : thread_([=] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              SetStopPhase(phase);
          }) {}
    // Joining first keeps the thread's late SetStopPhase from overtaking the reset to 0 that later
    // tests rely on.
    ~StopPhaseLater() {
        thread_.join();
        SetStopPhase(0);
    }

private:
    std::thread thread_;
};

TEST(KelEnv, WaitWithoutLimitGivesUpOnceStopPhaseThreeBegins) {
    LogCapture log;
    platform::Event ev(false, false);
    StopPhaseLater stop(3, 200);
    // An unlimited wait never ends on its own; once phase 3 begins it returns kWaitTimeout and
    // logs one time-out line.
    EXPECT_EQ(WaitForEvent("Never", &ev, platform::kInfinite, 0), kWaitTimeout);
    EXPECT_GE(StopPhase(), 3);
    EXPECT_EQ(log.CountPrefix("WAIT: WaitForEvent(Never) time-out "), 1);
}

TEST(KelEnv, WaitRetryStopsAtPhaseThree) {
    LogCapture log;
    platform::Event ev(false, false);
    StopPhaseLater stop(3, 300);
    // The retries of 100 ms continue until about 300 ms, when phase 3 stops them.
    EXPECT_EQ(WaitForEventRetry("Retry", &ev, 100), kWaitTimeout);
    // One time-out line per repetition, at least the one that saw phase 3.
    EXPECT_GE(log.CountPrefix("WAIT: WaitForEvent(Retry) time-out "), 1);
    EXPECT_GE(StopPhase(), 3);
}

TEST(KelEnv, WaitForObjectNamedGivesUpFromPhaseTwo) {
    LogCapture log;
    platform::Event ev(false, false);
    {
        StopPhaseLater stop(2, 100);
        // Phase 2 is already enough to end an unlimited WaitForObjectNamed.
        EXPECT_EQ(WaitForObjectNamed("Obj", &ev, platform::kInfinite), kWaitTimeout);
    }
    EXPECT_EQ(log.CountPrefix("WAIT: Obj time-out "), 1);
    log.Clear();
    // At phase 0 a finite 150 ms wait ends by its own limit and logs the same line form.
    EXPECT_EQ(WaitForObjectNamed("Obj", &ev, 150), kWaitTimeout);
    EXPECT_EQ(log.CountPrefix("WAIT: Obj time-out "), 1);
}

TEST(KelEnv, WaitForObjectNamedReportsLongWaitsWhileStopping) {
    LogCapture log;
    platform::Event ev(false, false);
    // Phase 1 does not end the wait; the 1300 ms delay makes it long enough for a "waits" report
    // while it goes on.
    SetStopPhase(1);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        ev.Set();
    });
    EXPECT_EQ(WaitForObjectNamed("Slow", &ev, platform::kInfinite), kWaitObject0);
    setter.join();
    SetStopPhase(0);
    EXPECT_GE(log.CountPrefix("WAIT: Slow waits "), 1);
}

TEST(KelEnv, SlowReadersPauseOnlyWhileTheGateCountIsNotNegative) {
    LogCapture log;
    ASSERT_EQ(SlowThreads::Count(), -1);
    SlowThreads::Pause();  // the data-acquisition thread sleeps: no pause
    EXPECT_TRUE(log.LogLines().empty());
    SlowThreads::LeaveSleep();  // busy: the gate closes
    ASSERT_EQ(SlowThreads::Count(), 0);
    std::thread sleeper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SlowThreads::EnterSleep();
    });
    // Pause blocks here with the count at 0, logging "Stop slow thread StopCount=1", until the
    // sleeper's EnterSleep brings the count back to -1, then logs "Run slow thread".
    SlowThreads::Pause();
    sleeper.join();
    EXPECT_EQ(SlowThreads::Count(), -1);
    const auto lines = log.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Stop slow thread StopCount=1");
    EXPECT_EQ(lines[1], "Run slow thread");
}

TEST(KelEnv, BoostAndSleepRestoresThePriority) {
    const int before = ::getpriority(PRIO_PROCESS, platform::CurrentThreadId());
    platform::TestClock clock(0, 100);
    // The priority changed for the sleep must be back afterwards, which getpriority checks for
    // this thread's id.
    BoostAndSleep(500, platform::kPriorityLowest);
    EXPECT_EQ(clock.Tick(), 600u);  // the test clock stands in for the sleep
    EXPECT_EQ(::getpriority(PRIO_PROCESS, platform::CurrentThreadId()), before);
}

TEST(KelEnv, TaskAffinityKinds) {
    struct Case {
        uint32_t kind, process_mask, mask;
    };
    // Kind 1 keeps the lowest processor, kind 3 the whole mask, kind 2 drops the lowest unless
    // that leaves nothing; kind 0 on 0b1111 gives 0b1110, and an empty mask with kind 1 gives
    // processor 0.
    const Case cases[] = {
        {1, 0b1110, 0b0010}, {3, 0b1110, 0b1110}, {2, 0b1110, 0b1100},
        {0, 0b1111, 0b1110}, {2, 0b0001, 0b0001}, {1, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TaskAffinityMask(c.kind, c.process_mask), c.mask)
            << c.kind << " " << c.process_mask;
    }
    // Beyond 32 processors the whole set counts.
    platform::CpuSet wide;
    // Processors 3 to 79 do not fit a 32-bit mask, so only the set form can carry them.
    for (size_t cpu = 3; cpu < 80; ++cpu)
        wide.Add(cpu);
    platform::CpuSet lowest, rest;
    lowest.Add(3);
    for (size_t cpu = 4; cpu < 80; ++cpu)
        rest.Add(cpu);
    EXPECT_EQ(TaskAffinityCpus(1, wide), lowest);
    EXPECT_EQ(TaskAffinityCpus(3, wide), wide);
    EXPECT_EQ(TaskAffinityCpus(2, wide), rest);
    // Kind 0 on a set with one processor leaves nothing, and processor 0 is returned instead.
    EXPECT_EQ(TaskAffinityCpus(0, lowest), platform::CpuSet::FromMask(1));  // nothing left
}

TEST(KelEnv, TaskThreadRunsAndEnds) {
    struct Arg {
        // Atomic because the task thread writes it while the test thread reads it.
        std::atomic<uint32_t> id{0};
    } arg;
    KEL_TASK_HANDLE task;
    // The task records its own thread id and ends itself through EndTaskThread; the handle's Wait
    // returns once the thread has ended.
    ASSERT_EQ(StartTaskThread(
                  &task, platform::kPriorityNormal,
                  [](void* p) {
                      static_cast<Arg*>(p)->id.store(platform::CurrentThreadId());
                      EndTaskThread();
                  },
                  &arg, 0, 3, "Kelda Test Task"),
              0);
    ASSERT_NE(TaskThreadHandle(&task), nullptr);
    EXPECT_TRUE(TaskThreadHandle(&task)->Wait(platform::kInfinite));
    EXPECT_NE(task.thread_id, 0u);
    EXPECT_EQ(arg.id.load(), task.thread_id);
}

// Resolves a symbol of a companion stand-in from the build tree.
template <class Fn>
Fn StandIn(const char* library, const char* symbol) {
    // Adds the host library directories first, so LoadLibraryByName can find the library in the
    // build tree.
    AddHostLibDirs();
    return reinterpret_cast<Fn>(
        platform::GetLibrarySymbol(platform::LoadLibraryByName(library), symbol));
}

TEST(KelEnv, TaskThreadIsRegisteredWhileItRuns) {
    auto name_of = StandIn<int (*)(uint32_t, char*, uint32_t)>("DiZuDoz", "DIZUDOZ_ThreadName");
    ASSERT_NE(name_of, nullptr);
    struct Arg {
        int (*name_of)(uint32_t, char*, uint32_t);
        std::string seen;
    } arg{name_of, {}};
    KEL_TASK_HANDLE task;
    ASSERT_EQ(StartTaskThread(
                  &task, platform::kPriorityNormal,
                  [](void* p) {
                      auto* a = static_cast<Arg*>(p);
                      char buf[64] = {};
                      // Asked from inside the running task, the name lookup succeeds only while
                      // the thread is registered.
                      if (a->name_of(platform::CurrentThreadId(), buf, sizeof buf)) a->seen = buf;
                      EndTaskThread();
                  },
                  &arg, 0, 2, "Kelda Disk Management"),
              0);
    ASSERT_TRUE(TaskThreadHandle(&task)->Wait(platform::kInfinite));
    EXPECT_EQ(arg.seen, "Kelda Disk Management");
    char buf[64] = {};
    // Once the task ends its id is no longer known, so the lookup returns 0.
    EXPECT_EQ(name_of(task.thread_id, buf, sizeof buf), 0);  // unregistered at its end
}

TEST(KelEnv, BremWatchDogArmsThroughTheWatchdogLibrary) {
    auto armed = StandIn<int32_t (*)(int32_t)>("ZAVERAZ", "ZAVERAZ_Armed");
    auto name_of = StandIn<int32_t (*)(int32_t, char*, uint32_t)>("ZAVERAZ", "ZAVERAZ_Name");
    ASSERT_NE(armed, nullptr);
    int32_t handle = 0;
    {
        // Construction opens a named handle in the ZAVERAZ library and arms it; the destructor
        // closes it, which the lookup after the block shows.
        BremWatchDog dog("Kelda test dog");
        handle = dog.Handle();
        ASSERT_NE(handle, 0);
        char buf[64] = {};
        ASSERT_EQ(name_of(handle, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "Kelda test dog");
        EXPECT_TRUE(dog.Enabled());
        EXPECT_EQ(armed(handle), 1);
        dog.Enable(false);
        EXPECT_EQ(armed(handle), 0);
        dog.Kick();  // a disabled dog stays disarmed
        EXPECT_EQ(armed(handle), 0);
        dog.Enable(true);
        dog.Kick();
        EXPECT_EQ(armed(handle), 1);
    }
    char buf[64] = {};
    EXPECT_EQ(name_of(handle, buf, sizeof buf), 0);  // closed
    int32_t h = 0;
    // Operation 7 is answered with 1, while 0 opens a handle into h and 1 closes it and sets h
    // back to 0.
    EXPECT_EQ(WatchDogOp(7, &h, "x"), 1);
    EXPECT_EQ(WatchDogOp(0, &h, "op dog"), 0);
    EXPECT_NE(h, 0);
    EXPECT_EQ(WatchDogOp(1, &h, nullptr), 0);
    EXPECT_EQ(h, 0);
}

TEST(KelEnv, ThreadLinesCarryTheThreadId) {
    LogCapture log;
    // Id 0 is replaced by the calling thread's id in the line.
    LogThread(0, "pass %d", 7);
    // The "%y" comes in as an argument of "%s", so it is printed as it stands.
    LogThread(42, "%s", "x%y");
    EXPECT_EQ(log.Count("Thread #" + std::to_string(platform::CurrentThreadId()) + ": pass 7"), 1);
    EXPECT_EQ(log.Count("Thread #42: x%y"), 1);
}

TEST(KelEnvConcurrency, LockGuardsKeepMutualExclusion) {
    // Writers take the locks in the right order at varying depths; a counter
    // guarded by the data lock must see every increment.
    int guarded = 0;
    std::atomic<int> inside_file{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of four threads runs 300 rounds, the branch chosen by (i + t) % 3, so all three
        // guard mixes run at the same time.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 3 == 0) {
                    FileWriteLock w;
                    FileLock f;
                    // inside_file counts threads in the file-locked part; a nonzero value on entry
                    // means two threads held the file lock at once.
                    if (inside_file.fetch_add(1) != 0) overlap = true;
                    ++guarded;
                    {
                        // The counter is touched before the data lock is given up, so the
                        // increment stays guarded.
                        DosAccess dos;  // data lock given up, file lock kept
                    }
                    inside_file.fetch_sub(1);
                } else if ((i + t) % 3 == 1) {
                    FileLock f;
                    if (inside_file.fetch_add(1) != 0) overlap = true;
                    // FileLock already holds the data lock here, so this guard only raises the
                    // depth.
                    DataLock d;
                    ++guarded;
                    inside_file.fetch_sub(1);
                } else {
                    DataLock d;
                    DataLock again;
                    ++guarded;
                    // Frees the data depth of 2 after the increment and restores it on leaving,
                    // before again and d release it.
                    DataUnlock u;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // 4 threads times 300 rounds is 1200 increments, each under the data lock.
    EXPECT_EQ(guarded, 4 * 300);
    EXPECT_FALSE(overlap.load());
}

}  // namespace
