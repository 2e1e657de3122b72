// Twelve days of archive time, compressed by an injected clock, on a real
// directory: a writer adds a block every 360 s to the file of its day, the
// disk-management passes run in between, retention keeps two days, and a
// backup copies the day files into a backup group every hour. Expired files
// are retired and a week later deleted; the backups hold what their sources
// held; the number of archive files stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Bremtime.h"
#include "engine/Bkup.h"
#include "engine/Disktask.h"
#include "engine/WaitUtil.h"
#include "platform/Clock.h"
#include "platform/ScopedState.h"
#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/FileGrpFixture.h"

namespace {

using housekeeping_test::SortedNames;

constexpr uint32_t kT0 = 1275350400;  // 2020-06-01 00:00:00
constexpr uint32_t kStep = 360;
constexpr uint32_t kDays = 12;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int CountEnding(const std::vector<std::string>& names, const std::string& ending) {
    int n = 0;
    for (const auto& s : names) {
        n += s.size() >= ending.size() && s.compare(s.size() - ending.size(), ending.size(),
                                                    ending) == 0
                 ? 1
                 : 0;
    }
    return n;
}

std::string DayName(const std::string& group, uint32_t t) {
    uint32_t b = 0, e = 0;
    return BuildArcFileName(group, 'D', GetFilePeriod('D', t, &b, &e), ".qkf");
}

TEST(HousekeepingEndToEnd, TwelveDaysOfRetentionAndHourlyBackups) {
    filegrp_test::ScopedZone zone{"UTC0"};
    kelda_test::TempDir tmp;
    kelda_test::LogCapture log;
    platform::TestClock clock(kelda::ArcTimeToFileTime(kT0), 1000);
    kelda::SetStopPhase(0);
    SetArchiveMergeState(2);
    // The backups, groups, merge state and clock go however the test ends.
    const kelda_test::AtScopeEnd cleanup([] {
        kelda::DeleteAllBackups();
        FILEGRP::ForgetAllGroups();
        SetArchiveMergeState(0);
        kelda::SetArchiveSeconds(0, 0);
    });

    FILEGRP* arc = FILEGRP::Create(2, 'W', "ARC", "", tmp.path() + "/ARC", nullptr);
    FILEGRP* bak = FILEGRP::Create(2, 'W', "BACKUP", "", tmp.path() + "/BACKUP", nullptr);
    for (FILEGRP* g : {arc, bak}) {
        g->SetLimits('D', 1, 2);
        g->SetPars(2, 0, 1, 0, 0);
    }
    const int32_t depths[kelda::BKUP::kDepths] = {-1, -1, 1, -1, -1};
    kelda::BackupQueue().push_back(std::make_unique<kelda::BKUP>(
        kelda::BKUP::kBackup, "ARC", "BACKUP", 3600, 0, false, depths, kelda::BKUP::kCopy));
    kelda::BKUP& backup = *kelda::BackupQueue().back();
    kelda::PrepareAllBackups();
    ASSERT_EQ(backup.targetDir, bak->Directory());
    backup.DoneEvent().Wait(0);  // set at first

    ArcVar av = arctest::Var(u"E2E");
    av.kind = 'D';
    av.group = arc;
    PTREND writer;
    size_t most_arc = 0, most_bak = 0;
    uint32_t jobs = 0;
    {
        kelda::DiskTask task;
        for (uint32_t t = kT0; t < kT0 + kDays * 86400; t += kStep) {
            if (t != kT0) clock.Advance(kStep * 1000);
            kelda::SetArchiveSeconds(t, t);
            {
                kelda::FileLock lock;
                writer = TREND::GetFor(writer, &av, t, TREND::kWrite, false);
                ASSERT_TRUE(writer->HasFile()) << t;
                auto blk = arctest::MakeDataBlk(av.name, t, t / kStep);
                uint32_t pos = 0;
                ASSERT_EQ(writer->AppendBlock(blk.data(), &pos), 0) << t;
            }
            ASSERT_TRUE(task.Pass(false));
            if (backup.CommandCount() != jobs) {
                jobs = backup.CommandCount();
                ASSERT_TRUE(backup.DoneEvent().Wait(60000)) << t;
            }
            most_arc = std::max(most_arc, SortedNames(arc->Directory()).size());
            most_bak = std::max(most_bak, SortedNames(bak->Directory()).size());
        }
        kelda::FileLock lock;
        writer = PTREND();
    }
    const uint32_t end = kT0 + kDays * 86400 - kStep;
    // A backup every hour after the first one, which only records the time.
    EXPECT_EQ(jobs, kDays * 24 - 1);

    // Retention: the first days were retired and, a week later, deleted; the
    // last days are archive files.
    const auto arc_files = SortedNames(arc->Directory());
    for (uint32_t day : {0u, 1u}) {
        const std::string name = DayName("ARC", kT0 + day * 86400);
        EXPECT_EQ(std::count(arc_files.begin(), arc_files.end(), name), 0) << name;
        EXPECT_EQ(std::count(arc_files.begin(), arc_files.end(), name + "~"), 0) << name;
    }
    for (uint32_t day : {kDays - 3, kDays - 2, kDays - 1}) {
        const std::string name = DayName("ARC", kT0 + day * 86400);
        EXPECT_EQ(std::count(arc_files.begin(), arc_files.end(), name), 1) << name;
    }
    EXPECT_GE(CountEnding(arc_files, ".qkf~"), 5);
    // Bounded: three kept days and at most eight retired ones.
    EXPECT_LE(most_arc, 12u);
    // The copies in the backup group are kept by its retention as its own
    // files are: the last days' copies stay, the first ones were retired and
    // deleted; nothing is left over from the copies.
    const auto copies = SortedNames(bak->Directory());
    for (uint32_t day : {0u, 1u}) {
        const std::string name = DayName("ARC", kT0 + day * 86400);
        EXPECT_EQ(std::count(copies.begin(), copies.end(), name), 0) << name;
        EXPECT_EQ(std::count(copies.begin(), copies.end(), name + "~"), 0) << name;
    }
    for (uint32_t day : {kDays - 3, kDays - 2, kDays - 1}) {
        const std::string name = DayName("ARC", kT0 + day * 86400);
        EXPECT_EQ(std::count(copies.begin(), copies.end(), name), 1) << name;
    }
    EXPECT_GE(CountEnding(copies, ".qkf~"), 5);
    EXPECT_LE(most_bak, 12u);
    EXPECT_EQ(CountEnding(copies, ".bak") + CountEnding(arc_files, ".bak"), 0);

    // The backups: the day before the last was copied after its last block
    // and holds exactly its source; the last day's copy holds the blocks up
    // to the last full hour.
    const std::string prev = DayName("ARC", end - 86400);
    const std::string prev_copy = bak->Directory() + DayName("ARC", end - 86400);
    ASSERT_TRUE(std::filesystem::exists(prev_copy));
    EXPECT_EQ(Bytes(prev_copy), Bytes(arc->Directory() + prev));
    ArcVar copy_var = av;
    copy_var.group = bak;
    {
        kelda::FileLock lock;
        // The backup group names its files after itself: read the copy
        // through a group of the source's name on the backup directory.
        FILEGRP reader(2, 'R', "ARC", "", bak->Directory(), nullptr);
        reader.SetPars(2, 0, 1, 0, 0);
        copy_var.group = &reader;
        PTREND read = PTREND::Adopt(new TREND(&copy_var, end, 0, false));
        ASSERT_TRUE(read->HasFile());
        const uint32_t last_hour = end - end % 3600;
        for (uint32_t t = end - end % 86400; t <= last_hour; t += kStep) {
            uint32_t pos = 0;
            ASSERT_EQ(read->Seek(t, &pos), 0) << t;
            kelda::DataBlk blk;
            ASSERT_EQ(read->ReadDataBlock(blk, pos), 512) << t;
            const auto want = arctest::MakeDataBlk(av.name, t, t / kStep);
            EXPECT_TRUE(std::equal(blk.block + 36, blk.block + 512, want.begin() + 36)) << t;
        }
        read = PTREND();
    }
}

}  // namespace
