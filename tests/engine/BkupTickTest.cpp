// Backup definitions at run time: ticks on the archive clock, requested runs,
// the copy job on the definition's own worker, the synchronisation job, and
// the shut-down of definitions whose copy still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/kelda.h"
#include "engine/WaitUtil.h"
#include "engine/Bkup.h"
#include "engine/BkupRun.h"
#include "platform/TempDir.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/FileGrpFixture.h"

namespace {

namespace fs = std::filesystem;
using kelda::BKUP;

using housekeeping_test::Eventually;

// Counts each call the fake synchronisation job receives. It is global because the job is built
// inside the factory, so the test cannot hold it; SynchroDefinitionsWakeTheirJob resets it first.
struct SynchroCalls {
    int resumed = 0, woken = 0, started = 0, stopped = 0, deleted = 0;
};
SynchroCalls g_calls;

// Each override only counts its call, and the destructor counts the deletion, so a test can check
// that DeleteAllBackups destroyed the job exactly once.
class FakeSynchro : public kelda::DbSynchroJob {
public:
    ~FakeSynchro() override { ++g_calls.deleted; }
    void Resume() override { ++g_calls.resumed; }
    void Wake() override { ++g_calls.woken; }
    void LogStart() override { ++g_calls.started; }
    void Stop() override { ++g_calls.stopped; }
};

// Factory for SetDbSynchroFactory: ignores the definition and returns a new counting fake on every
// call.
std::unique_ptr<kelda::DbSynchroJob> MakeFakeSynchro(BKUP&) {
    return std::make_unique<FakeSynchro>();
}

// 2020-06-01 10:05:00.
constexpr uint32_t kTen05 = 1275350400 + 10 * 3600 + 300;

// The constructor clears the stop phase and puts the archive clock at kTen05. The destructor
// deletes the backup definitions before forgetting the groups, then resets the clock and stop
// phase, so no queue entry, group or clock value reaches the next test.
class BkupTickTest : public ::testing::Test {
protected:
    BkupTickTest() {
        kelda::SetStopPhase(0);
        SetClock(kTen05);
    }
    ~BkupTickTest() override {
        kelda::DeleteAllBackups();
        FILEGRP::ForgetAllGroups();
        kelda::SetArchiveSeconds(0, 0);
        kelda::SetStopPhase(0);
    }
    static void SetClock(uint32_t t) { kelda::SetArchiveSeconds(t, t); }

    // Appends a definition to the global BackupQueue and returns a reference to it. The reference
    // stays valid while the unique_ptr sits in the queue, that is, until DeleteAllBackups in the
    // destructor.
    BKUP& Add(int32_t kind, const std::string& source, const std::string& target,
              int32_t period, int32_t phase, bool immediate, std::vector<int32_t> depths) {
        kelda::BackupQueue().push_back(std::make_unique<BKUP>(
            kind, source, target, period, phase, immediate, depths.data(), BKUP::kUpdateAppend));
        return *kelda::BackupQueue().back();
    }
    // A source group with the day files of today and the three days before.
    FILEGRP* SourceGroup() {
        // Each day file is fetched and opened under a FileLock, so four real files exist in the
        // group directory before any definition is prepared.
        FILEGRP* g = FILEGRP::Create(2, 'W', "SRC", "", tmp.path() + "/SRC", nullptr);
        g->SetPars(2, 0, 1, 0, 0);
        for (int d = 0; d < 4; ++d) {
            uint32_t b = 0, e = 0;
            kelda::FileLock lock;
            PARCFILE f = g->GetFile('D', GetFilePeriod('D', kTen05 - d * 86400, &b, &e));
            EXPECT_EQ(f.OpenDir(0), 0);
        }
        return g;
    }
    static std::vector<std::string> Files(const std::string& dir) {
        return housekeeping_test::SortedNames(dir);
    }

    filegrp_test::ScopedZone zone{"UTC0"};
    kelda_test::TempDir tmp;
    kelda_test::LogCapture log;
};

// A run request is counted only when source and target match in the given order, whatever the
// kind. Reversed names, null names and an empty queue give 0. "A","B" matches the backup and the
// synchro definition, so 2, and the "A" to "C" definition is left alone.
TEST_F(BkupTickTest, SynchroWithoutAMatchingDefinitionFindsNone) {
    EXPECT_EQ(KELDA_SYNCHRO("A", "B"), 0);
    BKUP& ab = Add(BKUP::kBackup, "A", "B", 3600, 0, false, {-1, -1, 0, -1, -1});
    Add(BKUP::kBackup, "A", "C", 3600, 0, false, {-1, -1, 0, -1, -1});
    BKUP& ab2 = Add(BKUP::kSynchro, "A", "B", 3600, 0, false, {-1, -1, -1, -1, 0});
    EXPECT_EQ(KELDA_SYNCHRO("B", "A"), 0);
    EXPECT_EQ(KELDA_SYNCHRO(nullptr, nullptr), 0);
    EXPECT_EQ(ab.runRequest.load(), 0);
    const char16_t a[] = u"A", b[] = u"B";
    EXPECT_EQ(KELDA_SYNCHROW(reinterpret_cast<const KELDA_WCHAR*>(a),
                             reinterpret_cast<const KELDA_WCHAR*>(b)),
              2);
    EXPECT_EQ(ab.runRequest.load(), 1);
    EXPECT_EQ(ab2.runRequest.load(), 1);
}

// With period 3600 and phase 600 the copy is due at 10:10, which is kTen05 + 300. The first tick
// only records, +299 is too early, +300 posts job 1, +900 is in the same hour, and +3900 is 11:10,
// so job 3.
TEST_F(BkupTickTest, TicksRunTheCopyJobOnScheduleAndOnRequest) {
    SourceGroup();
    const std::string target = tmp.path() + "/copies/of/src";
    // Ten past each hour, today's day file and the one before.
    BKUP& b = Add(BKUP::kBackup, "SRC", target, 3600, 600, false, {-1, -1, 1, -1, -1});
    kelda::PrepareAllBackups();
    // Preparing turns the plain target path into a directory with a trailing slash.
    ASSERT_EQ(b.targetDir, target + "/");
    b.DoneEvent().Wait(0);  // set at first
    // Waits only when the tick posted a job; otherwise nothing would set the done event and the
    // wait would run to its timeout.
    auto tick_at = [&](uint32_t t) {
        SetClock(t);
        const uint32_t posted = b.CommandCount();
        kelda::TickAllBackups();
        // A posted job has run once the worker reports it done.
        if (b.CommandCount() != posted) {
            EXPECT_TRUE(b.DoneEvent().Wait(20000));
        }
    };
    tick_at(kTen05);  // only records the time
    EXPECT_EQ(b.CommandCount(), 0u);
    EXPECT_TRUE(b.Started());
    tick_at(kTen05 + 299);
    EXPECT_EQ(b.CommandCount(), 0u);
    tick_at(kTen05 + 300);
    EXPECT_EQ(b.CommandCount(), 1u);
    uint32_t bb = 0, be = 0;
    EXPECT_EQ(Files(target),
              (std::vector<std::string>{
                  BuildArcFileName("SRC", 'D', GetFilePeriod('D', kTen05 - 86400, &bb, &be), ".qkf"),
                  BuildArcFileName("SRC", 'D', GetFilePeriod('D', kTen05, &bb, &be), ".qkf")}));
    tick_at(kTen05 + 900);
    EXPECT_EQ(b.CommandCount(), 1u);
    // A requested run comes at the next tick.
    EXPECT_EQ(kelda::SynchroBackups("SRC", target), 1);
    tick_at(kTen05 + 901);
    EXPECT_EQ(b.CommandCount(), 2u);
    EXPECT_EQ(b.runRequest.load(), 0);
    tick_at(kTen05 + 3900);
    EXPECT_EQ(b.CommandCount(), 3u);
    // The copies were up to date: each file was copied once.
    EXPECT_EQ(log.CountPrefix("BAK: " + tmp.path() + "/SRC/"), 2);
}

// A target naming a group resolves to that group's directory. A D depth of 3 copies four day
// files, today and the three before.
TEST_F(BkupTickTest, CopiesMadeIntoABackupGroupAreKeptByItsRetention) {
    SourceGroup();
    FILEGRP* bak = FILEGRP::Create(2, 'W', "BAK", "", tmp.path() + "/BAK", nullptr);
    bak->SetPars(2, 0, 1, 0, 0);
    bak->SetLimits('D', 1, 2);
    BKUP& b = Add(BKUP::kBackup, "SRC", "BAK", 3600, 600, false, {-1, -1, 3, -1, -1});
    kelda::PrepareAllBackups();
    ASSERT_EQ(b.targetDir, tmp.path() + "/BAK/");
    b.DoneEvent().Wait(0);
    kelda::TickAllBackups();  // only records the time
    SetClock(kTen05 + 300);
    kelda::TickAllBackups();
    ASSERT_EQ(b.CommandCount(), 1u);
    ASSERT_TRUE(b.DoneEvent().Wait(20000));
    auto copy = [&](int days_ago, const std::string& ending) {
        uint32_t bb = 0, be = 0;
        const int32_t key = GetFilePeriod('D', kTen05 - days_ago * 86400, &bb, &be);
        return tmp.path() + "/BAK/" + BuildArcFileName("SRC", 'D', key, ending);
    };
    for (int d = 0; d < 4; ++d) ASSERT_TRUE(fs::exists(copy(d, ".qkf"))) << d;
    // The backup group keeps 2 days: the copy of 3 days ago is retired.
    SetArchiveMergeState(2);
    EXPECT_TRUE(FILEGRP::MaintainAllGroups('*', kTen05 + 300));
    SetArchiveMergeState(0);
    EXPECT_FALSE(fs::exists(copy(3, ".qkf")));
    EXPECT_TRUE(fs::exists(copy(3, ".qkf~")));
    for (int d = 0; d < 3; ++d) EXPECT_TRUE(fs::exists(copy(d, ".qkf"))) << d;
    // The source group keeps its own files without limit.
    uint32_t bb = 0, be = 0;
    EXPECT_TRUE(fs::exists(tmp.path() + "/SRC/" +
                           BuildArcFileName("SRC", 'D', GetFilePeriod('D', kTen05 - 3 * 86400, &bb, &be),
                                            ".qkf")));
}

// The factory is set only around PrepareAllBackups, so only the synchro definition gets a job; the
// plain backup with the same settings gets none.
TEST_F(BkupTickTest, SynchroDefinitionsWakeTheirJob) {
    g_calls = SynchroCalls{};
    kelda::SetDbSynchroFactory(&MakeFakeSynchro);
    BKUP& s = Add(BKUP::kSynchro, "DB1", "DB2", 0, 0, true, {-1, -1, -1, -1, 0});
    BKUP& plain = Add(BKUP::kBackup, "DB3", "DB4", 0, 0, true, {-1, -1, -1, -1, 0});
    kelda::PrepareAllBackups();
    kelda::SetDbSynchroFactory(nullptr);
    ASSERT_TRUE(s.synchro);
    EXPECT_FALSE(plain.synchro);
    EXPECT_EQ(g_calls.resumed, 1);
    // Immediate flag: the first tick wakes the job and logs its start once.
    kelda::TickAllBackups();  // immediate
    EXPECT_EQ(g_calls.woken, 1);
    EXPECT_EQ(g_calls.started, 1);
    ASSERT_TRUE(Eventually([&] { return s.Idle() && plain.Idle(); }));
    // After both workers are idle, period 0 means no further wake without a request.
    kelda::TickAllBackups();  // period 0: only on request
    EXPECT_EQ(g_calls.woken, 1);
    kelda::SynchroBackups("DB1", "DB2");
    // The requested run goes at the first tick that finds its worker ready.
    ASSERT_TRUE(Eventually([&] {
        kelda::TickAllBackups();
        return g_calls.woken >= 2;
    }));
    EXPECT_EQ(g_calls.woken, 2);
    kelda::StopBackupSynchro();
    EXPECT_EQ(g_calls.stopped, 1);
    kelda::DeleteAllBackups();
    EXPECT_EQ(g_calls.deleted, 1);
    EXPECT_TRUE(kelda::BackupQueue().empty());
}

// A worker whose job runs until the test lets it end.
class StuckWorker : public kelda::AsyncFile {
public:
    // The job runs from the moment OnCommand sets running until the test sets release, so the
    // worker stays busy as long as the test needs.
    StuckWorker() : AsyncFile("Kelda Backup STUCK") {}
    ~StuckWorker() override { Shutdown(); }
    std::atomic<bool> running{false}, release{false};

protected:
    void OnCommand() override {
        running.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Once running is seen, the job is inside OnCommand and Stop is requested while it still copies.
// The helper thread releases the job only after two wait lines were logged, so WaitForWorkerEnd
// must report while waiting and then return once the worker has finished.
TEST_F(BkupTickTest, AWaitForARunningCopyReportsWhileItWaits) {
    StuckWorker worker;
    worker.Start();
    worker.Lock();
    ASSERT_TRUE(Eventually([&] { return worker.running.load(); }));
    worker.Stop();
    std::thread release([&] {
        Eventually([&] { return log.CountPrefix("WAIT: Kelda Backup STUCK waits") >= 2; });
        worker.release.store(true);
    });
    kelda::WaitForWorkerEnd(worker, 20);
    release.join();
    EXPECT_TRUE(worker.Finished());
    EXPECT_GE(log.CountPrefix("WAIT: Kelda Backup STUCK waits"), 2);
}

}  // namespace
