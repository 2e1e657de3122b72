// The housekeeping threads against other threads: the lock owner named by
// the diagnostics, the locks of a trim, the locks given up by the disk-space
// guard, and the start and stop of the two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/Mycriticalsection.h"
#include "engine/WaitUtil.h"
#include "engine/BkupRun.h"
#include "engine/DiskFixture.h"
#include "engine/Disktask.h"
#include "engine/Pol.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/ScopedState.h"
#include "platform/Thread.h"
#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/Asyncfile.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"

using disk_test::DiskFixture;
using disk_test::kNow;

namespace {

using housekeeping_test::Eventually;

// A thread that holds a lock (taken by the given guard type) until released.
template <class Guard>
class Holder {
public:
    // The thread stores its own id before it takes the guard, so Id() names the lock owner as soon
    // as held_ turns true. The constructor waits, bounded by Eventually, until the guard is held.
    // A test that builds a Holder can therefore count on the lock being taken before its next line
    // runs.
    Holder()
        : thread_([this] {
              id_.store(platform::CurrentThreadId());
              Guard guard;
              held_.store(true);
              while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {
        EXPECT_TRUE(Eventually([this] { return held_.load(); }));
    }
    // Releasing here keeps the thread from outliving the object. Release can be called again
    // afterwards: the join only runs while the thread is still joinable.
    ~Holder() { Release(); }
    void Release() {
        // The holding thread polls this flag every millisecond, so the guard is dropped, and the
        // join returns, within about a millisecond of the store.
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint32_t Id() const { return id_.load(); }

private:
    std::atomic<uint32_t> id_{0};
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// A data thread blocks on a DataLock that a Holder owns. The diagnostics check must report the
// blocked pass first at 1000 ms and then every further 5000 ms. Each "running" line must be
// followed by a line naming the owner's thread id.
TEST(DiagnosticsConcurrency, ABlockedDataPassIsReportedWithTheLockOwner) {
    kelda_test::LogCapture log;
    platform::TestClock clock(130000000000000000LL, 200000);
    auto& dog = kelda::DataPathWatchdog(kelda::DataPathDog::kDataTask);
    // The watchdog is stopped and marked reported before the data thread starts it, so the only
    // pass this test can see reported is the one started below.
    dog.Stop();
    dog.MarkReported();
    clock.Advance(5000);
    kelda::DiagnosticsTask task;
    task.TakeClockReference();

    // The owner takes the DataLock first. The data thread then arms its watchdog with Start(1000)
    // and blocks on its own DataLock, so the watchdog times a pass that cannot end until the owner
    // lets go.
    Holder<kelda::DataLock> owner;
    std::atomic<uint32_t> data_thread{0};
    std::thread data([&] {
        data_thread.store(platform::CurrentThreadId());
        dog.Start(1000);
        kelda::DataLock lock;
        dog.Stop();
    });
    // A failed check returns at once, the thread still waiting for the lock
    // the owner holds: it is let in and joined however the test ends.
    const kelda_test::AtScopeEnd end_data([&] {
        if (!data.joinable()) return;
        owner.Release();
        data.join();
    });
    // The checks may only run once the lock registry lists the data thread as waiting. Until then
    // the "waiting for thread" line could not be produced.
    ASSERT_TRUE(Eventually([&] {
        return data_thread.load() != 0 && kelda::FindLockWait(data_thread.load(), nullptr);
    }));
    const std::string waiting =
        "! DataTask is waiting for thread #" + std::to_string(owner.Id());
    // The test clock moves only when the test says so: each check sees the
    // time the test set, whatever the machine does.
    auto check_after = [&](uint32_t ms) {
        clock.Advance(ms);
        clock.SetFileTime(130000000000000000LL);
        task.Check();
    };
    // Trace of the times since the pass started. At 999 ms nothing is reported. At 1000 ms the
    // first "running" and "waiting" lines appear. At 5999 ms there is still one "running" line. At
    // 6000 ms and 11000 ms a line appears each time. That gives three "waiting" lines in all.
    check_after(999);
    EXPECT_EQ(log.CountPrefix("! DataTask"), 0);
    check_after(1);
    EXPECT_EQ(log.Count("! DataTask is running for 1000 ms"), 1);
    EXPECT_EQ(log.Count(waiting), 1);
    check_after(4999);
    EXPECT_EQ(log.CountPrefix("! DataTask is running"), 1);
    check_after(1);
    EXPECT_EQ(log.Count("! DataTask is running for 6000 ms"), 1);
    check_after(5000);
    EXPECT_EQ(log.Count("! DataTask is running for 11000 ms"), 1);
    EXPECT_EQ(log.Count(waiting), 3);
    // Each "waiting" line follows its "running" line.
    const auto lines = log.LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == waiting) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(lines[i - 1].rfind("! DataTask is running for", 0), 0u);
        }
    }
    // Once the data thread has its lock it stops the watchdog, so another 5000 ms adds no
    // "running" line and the count stays at 3.
    owner.Release();
    data.join();
    check_after(5000);
    EXPECT_EQ(log.CountPrefix("! DataTask is running"), 3);
}

// Started turns true only once the thread runs, hence the wait. Stop is followed by a bounded
// WaitFor before Finished is checked.
TEST(DiagnosticsConcurrency, ThreadEndsOnStop) {
    kelda::DiagnosticsTask task;
    ASSERT_TRUE(task.Start());
    EXPECT_TRUE(Eventually([&] { return task.Started(); }));
    task.Stop();
    task.WaitFor(20000);
    EXPECT_TRUE(task.Finished());
}

class HousekeepingConcurrency : public DiskFixture {};

// TruncateVar must wait on FileWriteCritSect while another thread holds it, and the lock registry
// must name that thread as owner. Once released, the trim completes: a seek to time 0 lands on the
// third block written, so the two earlier blocks are gone.
TEST_F(HousekeepingConcurrency, AnHTrimTakesTheFileWriteLockFirst) {
    kelda::GrpRaw* g = WritingGroup("LOCKS", 1, 2);
    kelda::VAR* h = CircularVar(g, u"LH", 'H', 100);
    ArcVar av = arctest::Var(u"LH");
    av.group = FILEGRP::Find("LOCKS");
    std::vector<uint32_t> pos;
    {
        // Three blocks are written at kNow-300, kNow-200 and kNow-100 under the file lock. Their
        // positions are kept for the seek at the end.
        kelda::FileLock lock;
        h->trend = PTREND::Adopt(new TREND(&av, kNow - 300, TREND::kWrite, false));
        for (uint32_t i = 0; i < 3; ++i) {
            auto blk = arctest::MakeDataBlk(av.name, kNow - 300 + 100 * i);
            uint32_t p = 0;
            ASSERT_EQ(h->trend->AppendBlock(blk.data(), &p), 0);
            pos.push_back(p);
        }
    }
    kelda::DiskTask task;
    Holder<kelda::FileWriteLock> writer;
    std::atomic<uint32_t> trimmer_id{0};
    std::atomic<bool> done{false};
    std::thread trimmer([&] {
        trimmer_id.store(platform::CurrentThreadId());
        task.TruncateVar(h);
        done.store(true);
    });
    // A failed check returns at once, the thread still waiting for the lock
    // the writer holds: it is let in and joined however the test ends.
    const kelda_test::AtScopeEnd end_trimmer([&] {
        if (!trimmer.joinable()) return;
        writer.Release();
        trimmer.join();
    });
    kelda::LockWait wait;
    ASSERT_TRUE(Eventually([&] {
        return trimmer_id.load() != 0 && kelda::FindLockWait(trimmer_id.load(), &wait);
    }));
    EXPECT_EQ(wait.lock_name, "FileWriteCritSect");
    EXPECT_EQ(wait.owner_thread, writer.Id());
    // The trimmer has not got past the write lock, so TruncateVar has not returned.
    EXPECT_FALSE(done.load());
    writer.Release();
    trimmer.join();
    kelda::FileLock lock;
    uint32_t found = 0;
    ASSERT_EQ(h->trend->Seek(0, &found), 0);
    EXPECT_EQ(found, pos[2]);
}

// A disk that, while the retention pass lists a directory, asks from another
// thread whether the file and data locks are free.
class ProbingDisk : public filegrp_test::FakeDisk {
public:
    using FakeDisk::FakeDisk;
    // With probe set, another thread tries both locks while the retention pass lists the
    // directory. The caller holds these locks to depth 2, so a try on its own thread shows nothing
    // about whether it still holds them; another thread's TryLock does.
    std::vector<std::string> List(const std::string& dir) override {
        if (probe.load()) {
            std::thread other([this] {
                auto try_lock = [](kelda::MySync& lock) {
                    // A lock that was taken is unlocked at once, so the probe leaves nothing held
                    // behind.
                    if (!lock.TryLock()) return false;
                    lock.Unlock();
                    return true;
                };
                const bool file_free = try_lock(kelda::FileCritSect());
                const bool data_free = try_lock(kelda::DataCritSect());
                // lists counts every probe; held counts the probes that found either lock taken.
                ++lists;
                if (!file_free || !data_free) ++held;
            });
            other.join();
        }
        return FakeDisk::List(dir);
    }
    std::atomic<bool> probe{false};
    std::atomic<int> lists{0};
    std::atomic<int> held{0};
};

// The caller holds the file-write lock once, the file lock twice and the data lock. Every
// directory listing done by EnsureDiskSpace must find the file and data locks free to another
// thread. When the call returns, the caller's lock depths must be as they were.
TEST(HousekeepingConcurrencyGuard, RetentionRunsWithTheCallersFileAndDataLocksGivenUp) {
    kelda_test::LogCapture log;
    ProbingDisk disk(filegrp_test::Backing::kRealDir);
    arcio::ScopedFileSystem fs_scope(&disk);
    ScopedFileGrpOs os_scope(&disk);
    FILEGRP* fg = FILEGRP::Create(2, 'W', "PROBE", "", "/d1/PROBE", nullptr);
    fg->SetLimits('D', 1, 3);
    fg->SetPars(2, 0, 1, 0, 0);
    {
        kelda::DiskTask task;
        disk.free[1] = 100000;
        kelda::FileWriteLock write_lock;
        kelda::FileLock file_lock;
        kelda::FileLock again;
        kelda::DataLock data_lock;
        disk.probe.store(true);
        EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
        disk.probe.store(false);
        // lists > 0 shows that a listing happened under the probe; held == 0 shows that none of
        // the listings ran with either lock held.
        EXPECT_GT(disk.lists.load(), 0);
        EXPECT_EQ(disk.held.load(), 0);
        // The caller's depths are back.
        EXPECT_EQ(kelda::ThreadBlock().file_depth, 2);
        EXPECT_EQ(kelda::ThreadBlock().data_depth, 2);
        EXPECT_EQ(kelda::ThreadBlock().file_write_depth, 1);
    }
    FILEGRP::ForgetAllGroups();
}

// FinishedMark is true before Start and turns false once the thread runs. Wakes make passes, shown
// by a nonzero ScanStamp, without ending the thread. Only stop phase 1 followed by a wake ends it.
TEST_F(HousekeepingConcurrency, DiskThreadEndsAtStopPhaseOne) {
    ASSERT_EQ(kelda::CreateGlobalEvents(), 0);
    {
        kelda::DiskTask task;
        EXPECT_TRUE(task.FinishedMark());
        ASSERT_TRUE(task.Start());
        ASSERT_TRUE(Eventually([&] { return !task.FinishedMark(); }));
        // Wakes make passes; the thread keeps running.
        for (int i = 0; i < 3; ++i) kelda::DiskTaskWake();
        EXPECT_TRUE(Eventually([&] { return task.ScanStamp() != 0; }));
        EXPECT_FALSE(task.FinishedMark());
        kelda::SetStopPhase(1);
        kelda::DiskTaskWake();
        EXPECT_TRUE(Eventually([&] { return task.FinishedMark(); }));
        task.WaitFor(20000);
        EXPECT_TRUE(task.Finished());
    }
    EXPECT_EQ(log.CountPrefix("Thread #"), 2);
    kelda::CloseGlobalEvents();
}

// On the system's clocks: the diagnostics thread sleeps between its rounds.
TEST(HousekeepingConcurrencyLibrary, EntriesStartAndStopBothThreads) {
    kelda_test::LogCapture log;
    kelda::SetStopPhase(0);
    ASSERT_EQ(kelda::CreateGlobalEvents(), 0);
    EXPECT_TRUE(kelda::DiskTaskDone());
    ASSERT_TRUE(kelda::StartDiskTask(0));
    ASSERT_NE(kelda::TheDiskTask(), nullptr);
    EXPECT_TRUE(Eventually([] { return !kelda::DiskTaskDone(); }));
    kelda::Settings().auto_test.Set(0);
    EXPECT_TRUE(kelda::StartDiagnosticsTask(2));
    EXPECT_EQ(kelda::TheDiagnosticsTask(), nullptr);
    kelda::Settings().auto_test.Set(1);
    EXPECT_TRUE(kelda::StartDiagnosticsTask(2));
    ASSERT_NE(kelda::TheDiagnosticsTask(), nullptr);

    kelda::SetStopPhase(1);
    kelda::DiskTaskWake();
    EXPECT_TRUE(Eventually([] { return kelda::DiskTaskDone(); }));
    EXPECT_TRUE(Eventually([] { return kelda::DiskTaskJoin(1000); }));
    kelda::DeleteDiskTask();
    EXPECT_EQ(kelda::TheDiskTask(), nullptr);
    EXPECT_TRUE(kelda::StopDiagnosticsTask(2000));
    EXPECT_EQ(kelda::TheDiagnosticsTask(), nullptr);
    kelda::CloseGlobalEvents();
    kelda::SetStopPhase(0);
}

// BackupFile has to wait for FileWriteCritSect. While it waits, neither the ".bak" file nor the
// target exists, so no copying starts before the writer lets go. Afterwards the copy returns 0 and
// holds the source's bytes.
TEST(HousekeepingConcurrencyBackup, TheSnapshotWaitsForFileWriting) {
    kelda_test::LogCapture log;
    kelda_test::TempDir tmp;
    const std::string s = tmp.path() + "/S.qkf", t = tmp.path() + "/copy/S.qkf";
    std::filesystem::create_directories(tmp.path() + "/copy");
    { std::ofstream(s) << "archive data"; }
    // Worker is declared before the copy thread and the scope guard. It is therefore destroyed
    // after end_copy has joined the thread, and Shutdown runs only once BackupFile has returned.
    struct Worker : kelda::AsyncFile {
        Worker() : AsyncFile("Kelda Backup S->copy") {}
        ~Worker() override { Shutdown(); }
    } worker;
    Holder<kelda::FileWriteLock> writer;
    std::atomic<uint32_t> copier{0};
    // The result starts at 1, so a 0 can only come from BackupFile's return.
    std::atomic<int32_t> result{1};
    std::thread copy([&] {
        copier.store(platform::CurrentThreadId());
        result.store(kelda::BackupFile(worker, s, t));
    });
    // A failed check returns at once, the thread still waiting for the lock
    // the writer holds: it is let in and joined however the test ends.
    const kelda_test::AtScopeEnd end_copy([&] {
        if (!copy.joinable()) return;
        writer.Release();
        copy.join();
    });
    kelda::LockWait wait;
    ASSERT_TRUE(Eventually([&] { return copier.load() != 0 && kelda::FindLockWait(copier, &wait); }));
    EXPECT_EQ(wait.lock_name, "FileWriteCritSect");
    EXPECT_FALSE(std::filesystem::exists(s + ".bak"));
    EXPECT_FALSE(std::filesystem::exists(t));
    writer.Release();
    copy.join();
    EXPECT_EQ(result.load(), 0);
    std::ifstream in(t);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive data");
}

}  // namespace
