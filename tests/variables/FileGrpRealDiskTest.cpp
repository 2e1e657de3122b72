// File groups on the machine's own disk, with nothing in between: a small
// file system that fills up (the disk-space guard frees what the rules allow,
// the writes that cannot be made fail and what was written stays), and the
// retirement stamp with its keep window in a zone west of UTC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "FileGrpFixture.h"
#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"

namespace {

using filegrp_test::ScopedZone;
constexpr uint32_t kDay = 86400;

// Sets a file's modification time (its retirement stamp) to an archive time
// taken as UTC.
void SetStamp(const std::string& path, uint32_t utc_arc_time) {
    const auto unix_seconds = static_cast<time_t>(utc_arc_time) + 315532800;
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = unix_seconds;
    ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

uint32_t StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_mtim.tv_sec - 315532800);
}

void WriteFile(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> data(bytes, 'x');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Empty registry, no lock breach, the archive clock put back, UTC after.
class RealDiskTest : public ::testing::Test {
protected:
    RealDiskTest() { FILEGRP::ForgetAllGroups(); }
    ~RealDiskTest() override {
        FILEGRP::ForgetAllGroups();
        SetArchiveMergeState(0);
        kelda::SetArchiveSeconds(0, 0);
        kelda::SetHostVersion(0);
    }
    void TearDown() override {
        FILEGRP::ForgetAllGroups();
        EXPECT_EQ(kelda::LockBreachCount(), breaches_) << "lock rule breaches";
    }

    static std::string DayName(const std::string& group, uint32_t time, const char* ending) {
        uint32_t b = 0, e = 0;
        return BuildArcFileName(group, 'D', GetFilePeriod('D', time, &b, &e), ending);
    }
    static void MakeArcFile(FILEGRP* g, uint32_t time) {
        kelda::FileLock lock;
        PARCFILE f = g->GetFileAt('D', time);
        ASSERT_TRUE(f);
        ASSERT_EQ(f.OpenDir(0), 0);
    }

    kelda_test::LogCapture log;
    uint32_t breaches_ = kelda::LockBreachCount();
};

class FileGrpFullDisk : public RealDiskTest {};

TEST_F(FileGrpFullDisk, TheGuardFreesWhatTheRulesAllowAndWrittenBlocksStay) {
    kelda_test::SmallTmpfs fs("4m");
    if (!fs.Mounted()) GTEST_SKIP() << fs.WhyNot();
    // The running archive's clock; local time is UTC here.
    ScopedZone zone("UTC0");
    kelda::SetArchiveClock(platform::GetSystemTimeAsFileTime(), 0);
    const uint32_t now = kelda::ArchiveNow(kelda::kConvLocal);
    SetDiskGuardVariableCount(0);

    const std::string dir = fs.Path() + "/full/";
    FILEGRP* g = FILEGRP::Create(2, 'W', "Full", "", dir, nullptr);
    ASSERT_NE(g, nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    g->SetLimits('D', 2, 10);  // keep 2 days at least, 10 at most

    // What the rules allow to go: a work file, a file retired yesterday
    // (beyond the maximum keep, so it stays retired) and an archive file
    // beyond the minimum keep. What they do not: yesterday's archive file.
    WriteFile(dir + "scratch.tmp", 512 * 1024);
    const std::string retired = dir + DayName("Full", now - 40 * kDay, ".qkf~");
    WriteFile(retired, 512 * 1024);
    SetStamp(retired, now - kDay);
    MakeArcFile(g, now - 5 * kDay);
    MakeArcFile(g, now - kDay);
    const std::string old_file = dir + DayName("Full", now - 5 * kDay, ".qkf");
    const std::string recent_file = dir + DayName("Full", now - kDay, ".qkf");
    // The rest of the disk is taken by a file of someone else.
    int64_t free_now = 0;
    {
        kelda::FileLock lock;
        free_now = kelda::XDiskFree(fs.Path());
    }
    ASSERT_GT(free_now, 0);
    WriteFile(fs.Path() + "/other.dat", static_cast<size_t>(free_now) - 256 * 1024);

    // Today's file of a variable takes blocks until nothing more can go.
    ArcVar var = arctest::Var(u"FULL.VAR");
    var.kind = 'D';
    var.group = g;
    struct Written {
        uint32_t pos;
        std::vector<uint8_t> bytes;
    };
    std::vector<Written> written;
    int32_t failure = 0;
    {
        kelda::FileLock lock;
        PTREND trend = PTREND::Adopt(new TREND(&var, now, TREND::kWrite, false));
        ASSERT_TRUE(trend->HasFile());
        for (uint32_t i = 0; i < 20000 && failure == 0; ++i) {
            std::vector<uint8_t> blk = arctest::MakeDataBlk(var.name, now + i, i);
            uint32_t pos = 0;
            failure = trend->AppendBlock(blk.data(), &pos);
            if (failure == 0) written.push_back({pos, blk});
        }
        // Still full: the next write fails too, and nothing was handed out.
        std::vector<uint8_t> more = arctest::MakeDataBlk(var.name, now + 30000, 1);
        uint32_t pos = 0;
        EXPECT_LT(trend->AppendBlock(more.data(), &pos), 0);
    }
    EXPECT_LT(failure, 0);
    // Well beyond the 256 KiB (512 blocks) that fitted before the guard
    // made room.
    EXPECT_GT(written.size(), 1500u);

    EXPECT_FALSE(std::filesystem::exists(dir + "scratch.tmp"));
    EXPECT_FALSE(std::filesystem::exists(retired));
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_TRUE(std::filesystem::exists(recent_file));
    EXPECT_TRUE(std::filesystem::exists(fs.Path() + "/other.dat"));
    // The retired file was not brought back as an archive file.
    EXPECT_FALSE(std::filesystem::exists(dir + DayName("Full", now - 40 * kDay, ".qkf")));
    EXPECT_EQ(log.Count("File " + dir + "scratch.tmp removed"), 1);
    EXPECT_EQ(log.Count("File " + retired + " removed"), 1);
    // The guard tells why the writes fail.
    EXPECT_GE(log.CountPrefix("On disk " + g->Drive() + " is only "), 1);
    EXPECT_GE(log.Count("Unsuccessfull attempt to old archives deletion"), 1);

    // Every block written before the disk was full reads back as written,
    // chained in the order of writing, after the group was made anew.
    FILEGRP::ForgetAllGroups();
    FILEGRP* again = FILEGRP::Create(2, 'W', "Full", "", dir, nullptr);
    again->SetPars(2, 0, 1, 0, 0);
    var.group = again;
    kelda::FileLock lock;
    PTREND reader = PTREND::Adopt(new TREND(&var, now, 0, false));
    ASSERT_TRUE(reader->HasFile());
    size_t intact = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        kelda::DataBlk b;
        ASSERT_EQ(reader->ReadDataBlock(b, written[i].pos), 512) << i;
        const std::vector<uint8_t> got(b.block, b.block + 512);
        // Bytes 4 to 7 link each block to the next one written.
        const bool same = std::equal(got.begin(), got.begin() + 4, written[i].bytes.begin()) &&
                          std::equal(got.begin() + 8, got.end(), written[i].bytes.begin() + 8);
        const uint32_t next = i + 1 < written.size() ? written[i + 1].pos : 0;
        if (same && (i + 1 == written.size() || b.Next() == next)) ++intact;
    }
    EXPECT_EQ(intact, written.size());
    EXPECT_EQ(log.CountPrefix("RWErr"), 0);
}

// The guard makes room while a drive has less free space than its reserve:
// a full disk says so until space is back, and the file-write thread keeps
// its buffers meanwhile.
TEST_F(FileGrpFullDisk, ADriveBelowItsReserveIsReportedUntilSpaceIsBack) {
    kelda_test::SmallTmpfs fs("2m");
    if (!fs.Mounted()) GTEST_SKIP() << fs.WhyNot();
    SetDiskGuardVariableCount(0);
    const std::string dir = fs.Path() + "/room/";
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(DiskRoomBeingMade(dir));  // 2 MiB free, 1 MiB kept in reserve
    WriteFile(fs.Path() + "/other.dat", 1536 * 1024);
    EXPECT_TRUE(DiskRoomBeingMade(dir));
    std::filesystem::remove(fs.Path() + "/other.dat");
    EXPECT_FALSE(DiskRoomBeingMade(dir));
    EXPECT_FALSE(DiskRoomBeingMade(fs.Path() + "/no such directory/"));
}

class FileGrpRealDir : public RealDiskTest {};

TEST_F(FileGrpRealDir, ARetiredFileWaitsItsWholeKeepWindow) {
    // West of UTC, local time runs behind the UTC file stamps: compared in
    // two time bases, a fresh stamp would lie in the future.
    ScopedZone zone("<-05>5");
    // No archive clock yet: the passes are handed the system's local time.
    kelda::SetArchiveSeconds(0, 0);
    const uint32_t utc_now = kelda::ArcTimeNow();
    const uint32_t now = kelda::ArchiveNow(kelda::kConvLocal);
    EXPECT_LE(static_cast<int64_t>(now) - (utc_now - 5 * 3600), 1);
    EXPECT_GE(static_cast<int64_t>(now) - (utc_now - 5 * 3600), 0);

    kelda_test::TempDir tmp;
    const std::string dir = tmp.path() + "/keep/";
    FILEGRP* g = FILEGRP::Create(2, 'W', "Keep", "", dir, nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    g->SetLimits('D', 1, 10);
    SetArchiveMergeState(2);
    MakeArcFile(g, now - 30 * kDay);
    const std::string live = dir + DayName("Keep", now - 30 * kDay, ".qkf");
    const std::string aside = live + "~";
    // Last written when its day ended, long ago.
    SetStamp(live, utc_now - 29 * kDay);

    EXPECT_TRUE(FILEGRP::MaintainAllGroups('*', now));
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(live));
    // Stamped when it was retired, not when it was last written.
    EXPECT_GE(StampOf(aside) + 1, utc_now);  // whole seconds, rounded either way
    EXPECT_LE(StampOf(aside), kelda::ArcTimeNow());

    // The next passes keep it for 7 days, the first one after deletes it.
    for (uint32_t later : {0u, 3 * kDay, 7 * kDay - 3600}) {
        FILEGRP::MaintainAllGroups('*', now + later);
        EXPECT_TRUE(std::filesystem::exists(aside)) << later;
    }
    FILEGRP::MaintainAllGroups('*', now + 7 * kDay + 3600);
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(live));
}

// Every scan and pass of the disk-management task, run on the program's own
// file layer and the system's answers, keeps the lock rules: no call of the
// layer without the file lock, none holding the data lock alone.
TEST_F(FileGrpRealDir, EveryScanAndPassKeepsTheLockRules) {
    ScopedZone zone("UTC0");
    kelda_test::TempDir tmp;
    const std::string dir = tmp.path() + "/locks/";
    std::filesystem::create_directories(dir);
    const uint32_t now = kelda::ArchiveNow(kelda::kConvLocal);
    WriteFile(dir + "KELDA.0A@", 10);
    WriteFile(dir + "work.tmp", 10);
    WriteFile(dir + DayName("Locks", now - 3 * kDay, ".qkr"), 10);
    const std::string retired = dir + DayName("Locks", now - 60 * kDay, ".qkf~");
    WriteFile(retired, 10);
    SetStamp(retired, now - 8 * kDay + 3600);
    FILEGRP* g = FILEGRP::Create(2, 'W', "Locks", "", dir, nullptr);
    g->SetPars(2, 1, 1, 1, 0);
    g->SetLimits('D', 2, 30);
    SetArchiveMergeState(2);
    MakeArcFile(g, now - 40 * kDay);
    MakeArcFile(g, now - 10 * kDay);
    MakeArcFile(g, now);

    EXPECT_TRUE(g->AnyFile('M'));  // the migrated old file
    FILEGRP::ScanAllGroups('*');
    EXPECT_TRUE(FILEGRP::MaintainAllGroups('*', now));
    EXPECT_FALSE(std::filesystem::exists(retired));  // aged
    EXPECT_TRUE(
        std::filesystem::exists(dir + DayName("Locks", now - 40 * kDay, ".qkf~")));  // retired
    EXPECT_TRUE(
        std::filesystem::exists(dir + DayName("Locks", now - 3 * kDay, ".qkf")));  // restored
    EXPECT_TRUE(FILEGRP::EnsureDiskSpaceAll(0));
    FILEGRP::FlushAllGroups('*');
    FILEGRP::CloseParkedAllGroups('*');
    // Asking for more than any disk holds removes all that may go.
    EXPECT_TRUE(FILEGRP::CleanupTempFiles(g->Drive(), now, ~0ull >> 1));
    EXPECT_FALSE(std::filesystem::exists(dir + "work.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir + DayName("Locks", now - 10 * kDay, ".qkf")));
    EXPECT_TRUE(std::filesystem::exists(dir + DayName("Locks", now, ".qkf")));
}

}  // namespace
