#include "engine/BkupRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Bremtime.h"
#include "engine/DiskFixture.h"
#include "engine/WaitUtil.h"
#include "platform/File.h"
#include "platform/SysError.h"
#include "platform/TempDir.h"
#include "storage/Asyncfile.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "variables/OneDriveOs.h"

using kelda::BackupDue;
using kelda::BackupTimes;

namespace {

namespace fs = std::filesystem;

// ---- schedule ----

TEST(BackupSchedule, TenPastEachHourAfterAFirstTickThatOnlyRecords) {
    BackupTimes t;
    t.period = 3600;
    t.phase = 600;
    const uint32_t h10 = 36000 * 1000;  // a whole hour
    EXPECT_FALSE(BackupDue(t, h10 + 300, true, false));
    EXPECT_EQ(t.last_run, h10 + 300);
    struct Step {
        uint32_t at;  // from h10
        bool due;
    };
    const Step steps[] = {
        {599, false}, {600, true},   {601, false},  {3600, false}, {4199, false},
        {4200, true}, {4300, false}, {7800, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(BackupDue(t, h10 + s.at, true, false), s.due) << s.at;
    }
    EXPECT_EQ(t.last_run, h10 + 7800);
    // Not while the worker still copies: the run waits for it.
    EXPECT_FALSE(BackupDue(t, h10 + 11400, false, false));
    EXPECT_TRUE(BackupDue(t, h10 + 11401, true, false));
    // The clock went back by more than a period: at once.
    EXPECT_TRUE(BackupDue(t, h10 + 3000, true, false));
    EXPECT_FALSE(BackupDue(t, h10 + 3001, true, false));
}

TEST(BackupSchedule, ImmediateRequestedAndPeriodZero) {
    // Only "i": once at the first tick, afterwards only on request.
    BackupTimes only_i;
    only_i.period = 0;
    only_i.immediate = true;
    EXPECT_TRUE(BackupDue(only_i, 1000, true, false));
    for (uint32_t at : {1001u, 90000u, 999999u}) EXPECT_FALSE(BackupDue(only_i, at, true, false));
    EXPECT_TRUE(BackupDue(only_i, 1000000, true, true));
    EXPECT_EQ(only_i.last_run, 1000000u);

    // A daily backup with the immediate flag runs at once and then daily.
    BackupTimes daily;
    daily.immediate = true;
    EXPECT_TRUE(BackupDue(daily, 86400 * 10 + 5, true, false));
    EXPECT_FALSE(BackupDue(daily, 86400 * 11 - 1, true, false));
    EXPECT_TRUE(BackupDue(daily, 86400 * 11, true, false));

    // A request is no run while the worker is busy, nor at the recording tick.
    BackupTimes requested;
    EXPECT_FALSE(BackupDue(requested, 500, true, true));
    EXPECT_FALSE(BackupDue(requested, 501, false, true));
    EXPECT_TRUE(BackupDue(requested, 502, true, true));
}

// ---- copying files ----

// A copy worker driven from the test's thread: its thread is never started.
class TestWorker : public kelda::AsyncFile {
public:
    TestWorker() : AsyncFile("Kelda Backup TEST") {}
    ~TestWorker() override { Shutdown(); }
    // Shut-down begins while a copy runs, at this progress report (0: never).
    int stop_at_report = 0;
    int reports = 0;

protected:
    void OnProgress() override {
        if (++reports == stop_at_report) kelda::SetStopPhase(1);
        kelda::CancelOnStop(*this);
    }
};

// Free space by directory: the target directory has a capacity that its
// files use up; every other path has plenty.
class TargetDisk : public kelda_test::OneDriveOs {
public:
    int64_t DiskFree(const std::string& path, int64_t* total) override {
        *total = 1LL << 40;
        if (path.rfind(source_dir, 0) == 0) return source_free;
        if (path.rfind(target_dir, 0) != 0) return 1LL << 40;
        int64_t used = 0;
        for (const auto& e : fs::directory_iterator(target_dir)) {
            used += static_cast<int64_t>(e.file_size());
        }
        return target_capacity - used;
    }
    void MakeDirs(const std::string& dir) override { fs::create_directories(dir); }

    std::string source_dir, target_dir;
    int64_t source_free = 1LL << 40;
    int64_t target_capacity = 1LL << 40;
};

class BackupFileTest : public ::testing::Test {
protected:
    BackupFileTest() {
        kelda::SetStopPhase(0);
        disk.source_dir = tmp.path() + "/src/";
        disk.target_dir = tmp.path() + "/dst/";
        fs::create_directories(disk.source_dir);
        fs::create_directories(disk.target_dir);
        S = disk.source_dir + "A.qkf";
        T = disk.target_dir + "A.qkf";
    }
    ~BackupFileTest() override { kelda::SetStopPhase(0); }

    static void Write(const std::string& path, const std::string& content, int64_t mtime_s) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(mtime_s)));
    }
public:
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
protected:
    static int64_t Mtime(const std::string& path) {
        platform::FileTimes t{};
        platform::GetFileTimesByName(path, &t);
        return t.last_write;
    }
    static std::vector<std::string> Listing(const std::string& dir) {
        return housekeeping_test::SortedNames(dir);
    }

    kelda_test::TempDir tmp;
    TargetDisk disk;
    ScopedFileGrpOs os_scope{&disk};
    kelda_test::LogCapture log;
    TestWorker worker;
    std::string S, T;
};

TEST_F(BackupFileTest, CopyKeepsTheTimeAndAnUnchangedSourceIsSkipped) {
    Write(S, "first version", 1000000);
    ASSERT_EQ(kelda::BackupFile(worker, S, T), 0);
    EXPECT_EQ(Read(T), "first version");
    EXPECT_EQ(Mtime(T), Mtime(S));
    EXPECT_EQ(log.Count("BAK: " + S + " backup creation"), 1);
    EXPECT_EQ(log.Count("BAK: " + T + " copy created"), 1);
    // Nothing left behind next to the source or the target.
    EXPECT_EQ(Listing(disk.source_dir), std::vector<std::string>{"A.qkf"});
    EXPECT_EQ(Listing(disk.target_dir), std::vector<std::string>{"A.qkf"});

    // Same time: up to date, whatever the content.
    Write(T, "other", 1000000);
    ASSERT_EQ(Mtime(T), Mtime(S));
    EXPECT_EQ(kelda::BackupFile(worker, S, T), 0);
    EXPECT_EQ(Read(T), "other");
    EXPECT_EQ(log.CountPrefix("BAK: " + S + " backup creation"), 1);

    // A newer source is copied again.
    Write(S, "second version", 1000060);
    EXPECT_EQ(kelda::BackupFile(worker, S, T), 0);
    EXPECT_EQ(Read(T), "second version");
    EXPECT_EQ(Mtime(T), Mtime(S));
}

TEST_F(BackupFileTest, AMissingSourceEndsQuietly) {
    EXPECT_EQ(kelda::BackupFile(worker, S, T), kelda::kBackupNoFile);
    EXPECT_EQ(log.CountPrefix("BAK:"), 0);
    EXPECT_FALSE(fs::exists(T));
}

TEST_F(BackupFileTest, NoRoomKeepsTheOldCopyUnlessDeletingItMakesRoom) {
    const std::string content(1000, 'n');
    Write(S, content, 2000000);
    Write(T, std::string(600, 'o'), 1000000);
    struct Case {
        int64_t source_free;
        int64_t capacity;  // of the target directory
        int32_t result;
        const char* target_after;  // "new" or "old"
        const char* line;
    };
    const Case cases[] = {
        // The source's own drive is short: the snapshot is not taken.
        {999, 1LL << 30, kelda::kBackupNoRoom, "old", "BAK: No room on destination disk for "},
        // Target short even without the old copy: it stays.
        {1LL << 30, 999, kelda::kBackupNoRoom, "old", "BAK: No room on destination disk for "},
        // Without the old copy there is room: it goes, the new one comes.
        {1LL << 30, 1599, 0, "new", "BAK: No room on destimation disk - old "},
    };
    for (const Case& c : cases) {
        log.Clear();
        disk.source_free = c.source_free;
        disk.target_capacity = c.capacity;
        EXPECT_EQ(kelda::BackupFile(worker, S, T), c.result) << c.capacity;
        EXPECT_EQ(Read(T), std::string(c.target_after) == "new" ? content : std::string(600, 'o'));
        EXPECT_EQ(log.CountPrefix(c.line), 1) << c.capacity;
        EXPECT_EQ(Listing(disk.source_dir), std::vector<std::string>{"A.qkf"});
        EXPECT_EQ(Listing(disk.target_dir), std::vector<std::string>{"A.qkf"});
    }
}

TEST_F(BackupFileTest, ACopyCancelledAtShutDownLeavesThePreviousBackup) {
    // Four chunks: reports 1 to 5 belong to the snapshot, 6 to 10 to the
    // copy to the target.
    std::string big(4 * platform::kCopyChunk, 'x');
    Write(S, big, 3000000);
    Write(T, "previous backup", 1000000);
    for (int at : {1, 7}) {
        log.Clear();
        kelda::SetStopPhase(0);
        TestWorker stopping;
        stopping.stop_at_report = at;
        EXPECT_EQ(kelda::BackupFile(stopping, S, T), kelda::kBackupCopyFailed) << at;
        EXPECT_EQ(stopping.reports, at);
        EXPECT_EQ(Read(T), "previous backup") << at;
        EXPECT_EQ(Listing(disk.source_dir), std::vector<std::string>{"A.qkf"}) << at;
        EXPECT_EQ(Listing(disk.target_dir), std::vector<std::string>{"A.qkf"}) << at;
        EXPECT_EQ(log.Count("BAK: Error while copying file " + (at == 1 ? S : T)), 1) << at;
    }
    // While running a progress report does not cancel.
    kelda::SetStopPhase(0);
    EXPECT_EQ(kelda::BackupFile(worker, S, T), 0);
    EXPECT_EQ(Read(T), big);
    EXPECT_EQ(worker.reports, 10);
}

uint32_t FailMoves(const char* operation, void*) {
    return std::string(operation) == "MoveFile" ? platform::kErrorAccessDenied : 0;
}

TEST_F(BackupFileTest, AFailedMoveIntoPlaceLeavesThePreviousBackup) {
    Write(S, "new data", 3000000);
    Write(T, "previous backup", 1000000);
    platform::SetFileFaultHook(&FailMoves, nullptr);
    const int32_t r = kelda::BackupFile(worker, S, T);
    platform::SetFileFaultHook(nullptr, nullptr);
    EXPECT_EQ(r, kelda::kBackupCopyFailed);
    EXPECT_EQ(Read(T), "previous backup");
    EXPECT_EQ(Listing(disk.target_dir), std::vector<std::string>{"A.qkf"});
    EXPECT_EQ(log.CountPrefix("BackupFile(" + S + ", " + T + ") "), 1);
    EXPECT_EQ(log.Count("BAK: " + T + " copy not created"), 1);
}

// ---- the copy job over a file group ----

// Real files in a temporary directory, through the program's own file layer.
class BackupGroupTest : public ::testing::Test {
protected:
    BackupGroupTest() { kelda::SetStopPhase(0); }
    // A test sets the archive clock: back to none for the next.
    ~BackupGroupTest() override {
        FILEGRP::ForgetAllGroups();
        kelda::SetArchiveSeconds(0, 0);
    }
    void MakeFile(FILEGRP* g, char kind, uint32_t time) {
        uint32_t b = 0, e = 0;
        const int32_t key = GetFilePeriod(kind, time, &b, &e);
        kelda::FileLock lock;
        PARCFILE f = g->GetFile(kind, key);
        ASSERT_TRUE(f);
        ASSERT_EQ(f.OpenDir(0), 0);
    }
    static std::vector<std::string> Copies(const std::string& dir) {
        return housekeeping_test::SortedNames(dir);
    }
    std::string Name(FILEGRP* g, char kind, uint32_t time) {
        uint32_t b = 0, e = 0;
        return BuildArcFileName(g->Name(), kind, GetFilePeriod(kind, time, &b, &e), ".qkf");
    }
    filegrp_test::ScopedZone zone{"UTC0"};
    kelda_test::TempDir tmp;
    kelda_test::LogCapture log;
    TestWorker worker;
};

TEST_F(BackupGroupTest, CopiesTheCurrentAndTheGivenNumberOfPreviousPeriods) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "BK", "", tmp.path() + "/BK", nullptr);
    g->SetPars(2, 1, 1, 1, 1);
    const uint32_t now = disk_test::kNow + 3600;
    kelda::SetArchiveSeconds(now, now);
    for (int d = 0; d <= 6; ++d) MakeFile(g, 'D', now - d * 86400);
    MakeFile(g, 'M', now);
    MakeFile(g, 'Y', now);
    MakeFile(g, 'H', now);
    const std::string target = tmp.path() + "/backup/deep/";
    struct Case {
        int32_t depths[4];  // Y, M, D, H
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{-1, -1, 3, -1},
         {Name(g, 'D', now - 3 * 86400), Name(g, 'D', now - 2 * 86400), Name(g, 'D', now - 86400),
          Name(g, 'D', now)}},
        // H has one file whatever the depth; a missing period is skipped.
        {{2, -1, -1, 5}, {Name(g, 'H', now), Name(g, 'Y', now)}},
    };
    for (const Case& c : cases) {
        fs::remove_all(tmp.path() + "/backup");
        kelda::BackupFileGroup(worker, g, target, c.depths, now);
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Copies(target), want);
    }
    // Each copy is its source, byte for byte.
    for (const std::string& n : Copies(target)) {
        EXPECT_EQ(BackupFileTest::Read(target + n), BackupFileTest::Read(g->Directory() + n)) << n;
        EXPECT_FALSE(BackupFileTest::Read(target + n).empty());
    }
}

}  // namespace
