// File groups: retirement on the maximum keep, work files restored and aged,
// disk clean-up and eviction with a fake free-space source, and the flush and
// close passes over all groups, none of which may touch a file in use.
#include <gtest/gtest.h>

#include <algorithm>

#include "FileGrpFixture.h"
#include "storage/ArcFile.h"
#include "storage/KelEnv.h"

namespace {

using filegrp_test::FileGrpFixture;

class FileGrpRetentionTest : public FileGrpFixture {
protected:
    // A writing group of day files on device 1.
    FILEGRP* DayGroup(const std::string& name, int32_t min_keep, int32_t max_keep,
                      char mode = 'W') {
        FILEGRP* g = FILEGRP::Create(2, mode, name, "", "/d1/" + name, nullptr);
        g->SetPars(2, 0, 1, 0, 0);
        g->SetLimits('D', min_keep, max_keep);
        return g;
    }
    std::string DayPath(FILEGRP* g, int32_t key, const std::string& ending = ".qkf") {
        return g->Directory() + BuildArcFileName(g->Name(), 'D', key, ending);
    }
    std::vector<int32_t> Keys(FILEGRP* g) {
        std::vector<int32_t> out;
        for (auto& [k, f] : *g->KindMap('D'))
            out.push_back(k);
        return out;
    }
};

TEST_P(FileGrpRetentionTest, FilesBeyondTheMaximumKeepAreRetired) {
    FILEGRP* g = DayGroup("Ret", 1, 10);
    FILEGRP* reader = DayGroup("Rd", 1, 10, 'R');
    const uint32_t now = At(2024, 3, 20, 3600);
    const std::vector<int32_t> keys = {Key(2024, 3, 8), Key(2024, 3, 9), Key(2024, 3, 10),
                                       Key(2024, 3, 11), Key(2024, 3, 20)};
    // The reader's files were written by another server.
    reader->SetMode('W');
    for (int32_t k : keys) {
        MakeArcFile(g, 'D', k);
        MakeArcFile(reader, 'D', k);
    }
    reader->SetMode('R');
    disk.Put(DayPath(g, Key(2024, 3, 9), ".bak"), {7});
    disk.stamp_clock = kelda::ArcTimeToFileTime(now - 100);

    // Before the merge phase has begun nothing is retired.
    EXPECT_FALSE(FILEGRP::MaintainAllGroups('*', now));
    EXPECT_EQ(Keys(g), keys);

    SetArchiveMergeState(2);
    PARCFILE busy = g->FindFile('D', Key(2024, 3, 9), FILEGRP::kEqual);
    ASSERT_EQ(busy.Open(), 0);
    EXPECT_TRUE(FILEGRP::MaintainAllGroups('*', now));
    // The file older than the limit went; the one in use stayed, and so did
    // the one exactly at the limit.
    EXPECT_EQ(Keys(g), (std::vector<int32_t>{Key(2024, 3, 9), Key(2024, 3, 10), Key(2024, 3, 11),
                                             Key(2024, 3, 20)}));
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2024, 3, 8))));
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 8), ".qkf~")));
    EXPECT_EQ(disk.StampOf(DayPath(g, Key(2024, 3, 8), ".qkf~")), now - 100);
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 9))));
    EXPECT_TRUE(busy->IsOpen());

    busy.Close();
    EXPECT_TRUE(g->RetireExpired('D', now));
    EXPECT_EQ(Keys(g),
              (std::vector<int32_t>{Key(2024, 3, 10), Key(2024, 3, 11), Key(2024, 3, 20)}));
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 9), ".qkf~")));
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2024, 3, 9), ".bak")));
    // A read-only group is left alone; a second pass finds nothing more.
    EXPECT_EQ(Keys(reader), keys);
    EXPECT_FALSE(g->RetireExpired('*', now));
    // A rescan does not bring retired files back into the table.
    g->ScanFiles('*');
    EXPECT_EQ(Keys(g).size(), 3u);
}

TEST_P(FileGrpRetentionTest, BackupCopiesInTheGroupAreKeptByItsRetention) {
    // Copies keep their source group's name; the backup group that holds
    // them retires and deletes them as its own files.
    FILEGRP* backup = DayGroup("Bak", 1, 10);
    backup->AdoptCopies("Src");
    backup->AdoptCopies("SRC");  // one name, any letter case
    SetArchiveMergeState(2);
    const uint32_t now = At(2024, 3, 20, 3600);
    auto copy = [&](const std::string& group, int32_t key, const std::string& ending = ".qkf") {
        return backup->Directory() + BuildArcFileName(group, 'D', key, ending);
    };
    disk.stamp_clock = kelda::ArcTimeToFileTime(now - 100);
    for (int32_t k : {Key(2024, 3, 8), Key(2024, 3, 10), Key(2024, 3, 20)}) {
        disk.Put(copy("Src", k), {1});
        disk.Put(copy("Other", k), {2});  // no copies of this group come here
    }
    disk.Hold(copy("Src", Key(2024, 3, 8)));  // a copy being made stays
    disk.Put(copy("Src", Key(2024, 3, 1), ".qkf~"), {3});
    disk.StampAt(copy("Src", Key(2024, 3, 1), ".qkf~"), now - 7 * 86400 - 3600);
    disk.Put(copy("Src", Key(2024, 3, 2)), {4});

    EXPECT_TRUE(FILEGRP::MaintainAllGroups('*', now));
    // The copy past the maximum keep is retired; the one in use, the ones
    // within it and another group's files stay.
    EXPECT_FALSE(disk.Exists(copy("Src", Key(2024, 3, 2))));
    EXPECT_TRUE(disk.Exists(copy("Src", Key(2024, 3, 2), ".qkf~")));
    EXPECT_TRUE(disk.Exists(copy("Src", Key(2024, 3, 8))));
    EXPECT_TRUE(disk.Exists(copy("Src", Key(2024, 3, 10))));
    EXPECT_TRUE(disk.Exists(copy("Src", Key(2024, 3, 20))));
    for (int32_t k : {Key(2024, 3, 8), Key(2024, 3, 10), Key(2024, 3, 20)}) {
        EXPECT_TRUE(disk.Exists(copy("Other", k)));
    }
    // A copy retired more than 7 days ago is deleted.
    EXPECT_FALSE(disk.Exists(copy("Src", Key(2024, 3, 1), ".qkf~")));
}

TEST_P(FileGrpRetentionTest, WithoutAMaximumNothingIsRetiredAndRetiredFilesComeBack) {
    FILEGRP* g = DayGroup("Keep", 5, 0);
    SetArchiveMergeState(2);
    const uint32_t now = At(2024, 3, 20);
    MakeArcFile(g, 'D', Key(2000, 1, 1));
    disk.Put(DayPath(g, Key(2001, 1, 1), ".qkf~"), {1});
    EXPECT_FALSE(g->RetireExpired('D', now));
    g->RecoverWorkFiles('D', now);
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2000, 1, 1))));
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2001, 1, 1))));
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2001, 1, 1), ".qkf~")));
}

TEST_P(FileGrpRetentionTest, WorkFilesAreRestoredAndRetiredFilesAgedByTheirStamp) {
    // The merge phase has not begun: retired files are aged all the same.
    FILEGRP* g = DayGroup("Work", 1, 10);
    const uint32_t now = At(2024, 3, 20, 7200);
    const uint32_t day = 86400;
    auto retired = [&](int32_t key, uint32_t stamp) {
        disk.Put(DayPath(g, key, ".qkf~"), {static_cast<uint8_t>(key)});
        disk.StampAt(DayPath(g, key, ".qkf~"), stamp);
    };
    retired(Key(2024, 3, 15), now - 30 * day);  // within the keep: back
    retired(Key(2024, 3, 1), now - 7 * day - day / 2);
    retired(Key(2024, 3, 2), now - 3 * day);
    retired(Key(2024, 3, 3), now - 9 * day);
    retired(Key(2024, 3, 4), now + day);
    retired(Key(2024, 3, 16), now - 30 * day);  // back, but its archive file exists
    disk.Put(DayPath(g, Key(2024, 3, 16)), {99});
    disk.Put(DayPath(g, Key(2024, 3, 5), ".qkr"), {5});
    disk.Put(DayPath(g, Key(2024, 3, 6), ".qkr"), {6});
    disk.Put(DayPath(g, Key(2024, 3, 6)), {66});
    disk.Put("/d1/Work/D2024ab01-Work.qkf~", {1});
    disk.StampAt("/d1/Work/D2024ab01-Work.qkf~", now - 7 * day - day / 2);
    disk.stamp_clock = kelda::ArcTimeToFileTime(now + 11);

    FILEGRP::MaintainAllGroups('*', now);

    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 15))));
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2024, 3, 1), ".qkf~")));
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 2), ".qkf~")));
    EXPECT_EQ(disk.StampOf(DayPath(g, Key(2024, 3, 2), ".qkf~")), now - 3 * day);
    EXPECT_EQ(disk.StampOf(DayPath(g, Key(2024, 3, 3), ".qkf~")), now + 11);
    EXPECT_EQ(disk.StampOf(DayPath(g, Key(2024, 3, 4), ".qkf~")), now + 11);
    // Nothing replaces an archive file.
    EXPECT_EQ(disk.Bytes(DayPath(g, Key(2024, 3, 16))), std::vector<uint8_t>{99});
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 16), ".qkf~")));
    EXPECT_EQ(disk.Bytes(DayPath(g, Key(2024, 3, 5))), std::vector<uint8_t>{5});
    EXPECT_EQ(disk.Bytes(DayPath(g, Key(2024, 3, 6))), std::vector<uint8_t>{66});
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 6), ".qkr")));
    // A name that gives no period is not one of ours to delete.
    EXPECT_TRUE(disk.Exists("/d1/Work/D2024ab01-Work.qkf~"));

    // The deletion window opens for the restamped ones 7 days later.
    g->RecoverWorkFiles('D', now + 7 * day + day / 2);
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2024, 3, 3), ".qkf~")));
    EXPECT_FALSE(disk.Exists(DayPath(g, Key(2024, 3, 4), ".qkf~")));

    // Raising the keep brings the rest back.
    g->SetLimits('D', 1, 0);
    g->RecoverWorkFiles('*', now);
    EXPECT_TRUE(disk.Exists(DayPath(g, Key(2024, 3, 2))));

    // Read-only groups are left alone.
    FILEGRP* reader = DayGroup("WorkR", 1, 10, 'R');
    disk.Put(DayPath(reader, Key(2024, 3, 5), ".qkr"), {5});
    reader->RecoverWorkFiles('*', now);
    EXPECT_TRUE(disk.Exists(DayPath(reader, Key(2024, 3, 5), ".qkr")));
}

TEST_P(FileGrpRetentionTest, CleanupDeletesTheOldestWorkFilesOfTheDriveFirst) {
    DayGroup("A", 1, 0);
    DayGroup("B", 1, 0);
    FILEGRP::Create(2, 'W', "C", "", "/d2/C", nullptr);
    disk.PutFile("/d1/A/x.tmp", 10, 100);
    disk.PutFile("/d1/B/y.TMP", 10, 50);
    disk.PutFile("/d1/A/kelda.log", 10, 1);  // the program's own log: open
    disk.Hold("/d1/A/kelda.log");
    disk.PutFile("/d1/A/old.log", 10, 2);
    disk.PutFile("/d1/B/z.bak", 10, 10);
    disk.PutFile("/d2/C/w.tmp", 10, 1);
    disk.PutFile("/d1/A/keep.txt", 10, 1);

    // Space enough already: the oldest temporary file still goes first.
    disk.free[1] = 1000;
    EXPECT_TRUE(FILEGRP::CleanupTempFiles("/d1", 0, 1000));
    EXPECT_EQ(disk.removed, std::vector<std::string>{"/d1/B/y.TMP"});
    EXPECT_EQ(log.Count("File /d1/B/y.TMP removed"), 1);

    disk.removed.clear();
    disk.free[1] = 0;
    EXPECT_TRUE(FILEGRP::CleanupTempFiles("/d1/B", 0, 25));
    EXPECT_EQ(disk.removed,
              (std::vector<std::string>{"/d1/A/x.tmp", "/d1/B/z.bak", "/d1/A/old.log"}));
    EXPECT_TRUE(disk.Exists("/d1/A/kelda.log"));
    EXPECT_TRUE(disk.Exists("/d2/C/w.tmp"));
    EXPECT_TRUE(disk.Exists("/d1/A/keep.txt"));
}

TEST_P(FileGrpRetentionTest, EvictionTakesTheFileMostOverdueByItsOwnGroupsMinimum) {
    FILEGRP* e1 = DayGroup("E1", 10, 0);
    FILEGRP* e2 = DayGroup("E2", 100, 0);
    FILEGRP* e3 = DayGroup("E3", 0, 0);
    const uint32_t now = At(2024, 6, 1);
    const int32_t ended20 = Key(2024, 5, 11);  // ends 20 days before now
    const int32_t ended150 = Key(2024, 1, 2);  // ends 150 days before now
    const int32_t recent = Key(2024, 5, 27);   // within E1's minimum keep
    const int32_t in_use = Key(2023, 1, 1);    // ended 516 days before now
    for (auto [g, k] :
         {std::pair{e1, ended20}, {e2, ended150}, {e1, recent}, {e2, in_use}, {e3, ended150}}) {
        MakeArcFile(g, 'D', k);
        disk.sizes[DayPath(g, k)] = 100;
    }
    MakeArcFile(e1, 'H', 0);
    FILEGRP* other = FILEGRP::Create(2, 'W', "E4", "", "/d2/E4", nullptr);
    other->SetPars(2, 0, 1, 0, 0);
    other->SetLimits('D', 1, 0);
    MakeArcFile(other, 'D', ended150);

    FILEGRP::EvictionIndex index;
    FILEGRP::CollectFiles('*', index, "/d1", now);
    std::vector<std::pair<double, std::string>> ranks;
    for (auto& [rank, f] : index)
        ranks.emplace_back(rank, f->FullPath());
    EXPECT_EQ(ranks, (std::vector<std::pair<double, std::string>>{{-5.16, DayPath(e2, in_use)},
                                                                  {-2.0, DayPath(e1, ended20)},
                                                                  {-1.5, DayPath(e2, ended150)}}));
    index.clear();

    PARCFILE busy = e2->FindFile('D', in_use, FILEGRP::kEqual);
    ASSERT_EQ(busy.Open(), 0);
    disk.free[1] = 0;
    EXPECT_TRUE(FILEGRP::EvictOldestFiles("/d1", now, 100));
    EXPECT_EQ(disk.removed, std::vector<std::string>{DayPath(e1, ended20)});
    EXPECT_EQ(Keys(e1), std::vector<int32_t>{recent});

    disk.removed.clear();
    EXPECT_TRUE(FILEGRP::EvictOldestFiles("/d1", now, 1000000));
    EXPECT_EQ(disk.removed, std::vector<std::string>{DayPath(e2, ended150)});
    // Never the file in use, one within its minimum keep, a group without a
    // minimum, an H file, or another drive.
    for (const std::string& p : {DayPath(e2, in_use), DayPath(e1, recent), DayPath(e3, ended150),
                                 DayPath(other, ended150)}) {
        EXPECT_TRUE(disk.Exists(p)) << p;
    }
    EXPECT_TRUE(disk.Exists("/d1/E1/Hxxxxxxxx-E1.qkf"));
    EXPECT_TRUE(busy->IsOpen());

    busy.Close();
    disk.removed.clear();
    EXPECT_TRUE(FILEGRP::EvictOldestFiles("/d1", now, 1000000));
    EXPECT_EQ(disk.removed, std::vector<std::string>{DayPath(e2, in_use)});
    EXPECT_FALSE(FILEGRP::EvictOldestFiles("/d1", now, 1000000));
    EXPECT_EQ(log.Count("No archives file to remove"), 1);
}

TEST_P(FileGrpRetentionTest, DiskSpaceIsKeptAboveItsLimitForEveryWritingGroup) {
    FILEGRP* w = DayGroup("W", 1, 0);
    // A read-only group on a full drive is not asked.
    FILEGRP* r = FILEGRP::Create(2, 'R', "R", "", "/d2/R", nullptr);
    r->SetPars(2, 0, 1, 0, 0);
    disk.free[2] = 0;
    disk.free[1] = 500000;
    disk.PutFile("/d1/W/a.tmp", 300000, 5);
    disk.PutFile("/d1/W/b.tmp", 300000, 6);
    disk.PutFile("/d1/W/c.tmp", 300000, 7);
    SetDiskGuardVariableCount(0);
    // 1 MiB at least.
    EXPECT_TRUE(FILEGRP::EnsureDiskSpaceAll(1000));
    EXPECT_EQ(disk.removed, (std::vector<std::string>{"/d1/W/a.tmp", "/d1/W/b.tmp"}));
    EXPECT_EQ(disk.free[1], 1100000u);
    EXPECT_TRUE(w->EnsureDiskSpace(0));
    EXPECT_TRUE(FILEGRP::FileLockPassAll(0));

    // 552 bytes a variable on top of the reserve: 2000 variables fit once
    // the last file is gone, 3000 do not.
    SetDiskGuardVariableCount(2000);
    EXPECT_TRUE(w->EnsureDiskSpace(0));
    EXPECT_EQ(disk.free[1], 1400000u);
    SetDiskGuardVariableCount(3000);
    EXPECT_FALSE(w->EnsureDiskSpace(0));
    EXPECT_EQ(log.CountPrefix("On disk /d1"), 1);
    SetDiskGuardVariableCount(0);
    EXPECT_FALSE(r->EnsureDiskSpace(0));
}

TEST_P(FileGrpRetentionTest, TheGuardRunsOnTheArchiveClockOrTheSystemsBeforeIt) {
    FILEGRP* g = DayGroup("Gd", 1, 10);
    SetDiskGuardVariableCount(0);
    // A retired file beyond the maximum keep, stamped a day before now: the
    // guard may delete it, and nothing may bring it back first.
    auto retire = [&](uint32_t now) {
        const int32_t key = arcio::DayKeyOfArcTime(now - 100 * 86400);
        disk.PutFile(DayPath(g, key, ".qkf~"), 300000, now - 86400);
        return key;
    };
    // Before the archive clock runs: the system's time.
    kelda::SetArchiveSeconds(0, 0);
    const int32_t first = retire(kelda::ArcTimeNow());
    disk.free[1] = 900000;  // 1 MiB needed
    EXPECT_TRUE(g->EnsureDiskSpace(0));
    EXPECT_FALSE(disk.Exists(DayPath(g, first, ".qkf~")));
    EXPECT_FALSE(disk.Exists(DayPath(g, first)));

    // With the clock set, its local time.
    const uint32_t clock = At(2024, 3, 20, 7200);
    kelda::SetArchiveSeconds(clock, clock);
    const int32_t second = retire(clock);
    disk.free[1] = 900000;
    EXPECT_TRUE(g->EnsureDiskSpace(0));
    EXPECT_FALSE(disk.Exists(DayPath(g, second, ".qkf~")));
    EXPECT_FALSE(disk.Exists(DayPath(g, second)));
    kelda::SetArchiveSeconds(0, 0);
}

TEST_P(FileGrpRetentionTest, AFileThatCannotGrowAsksTheDiskGuardForRoom) {
    // A real disk that fills up is the small file system of FileGrpFullDisk.
    if (disk.Real()) GTEST_SKIP() << "growth faults are injected in memory only";
    FILEGRP* g = DayGroup("G", 1, 0);
    disk.free[1] = 500000;  // below the guard's floor of 1 MiB: it cleans up
    disk.PutFile("/d1/G/old.tmp", 700000, 5);
    kelda::FileLock lock;
    PARCFILE f = g->GetFile('D', Key(2026, 12, 1));
    ASSERT_TRUE(f);
    ASSERT_EQ(f.OpenDir(0), 0);
    // The disk is full until the clean-up removes the work file.
    disk.faults.max_size = 65536;
    disk.room_on_remove = 4 * 65536;
    const int queries = disk.free_queries;
    uint32_t pos = 0;
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(f->AllocBlk(&pos), 0) << "allocation " << i;
    EXPECT_EQ(disk.removed, (std::vector<std::string>{"/d1/G/old.tmp"}));
    EXPECT_GT(disk.free_queries, queries);

    // Nothing left to remove: the growth fails with -102 after one more try,
    // and the blocks already handed out stay valid.
    disk.faults.max_size = disk.Bytes(f->FullPath()).size();
    int32_t r = 0;
    for (int i = 0; i < 1000 && r == 0; ++i)
        r = f->AllocBlk(&pos);
    EXPECT_EQ(r, -102);
    EXPECT_EQ(f->AllocBlk(&pos), -102);
}

TEST_P(FileGrpRetentionTest, FlushAndClosePassesLeaveFilesInUseOpen) {
    platform::TestClock clock(0, 1000);
    FILEGRP* g = DayGroup("Fl", 1, 0);
    FILEGRP* h = FILEGRP::Create(2, 'W', "Hf", "", "/d1/Hf", nullptr);
    h->SetPars(2, 1, 0, 0, 0);
    MakeArcFile(g, 'D', Key(2024, 1, 1));
    MakeArcFile(g, 'D', Key(2024, 1, 2));
    MakeArcFile(h, 'H', 0);
    PARCFILE busy = g->FindFile('D', Key(2024, 1, 2), FILEGRP::kEqual);
    ASSERT_EQ(busy.Open(), 0);

    const uint32_t period = g_file_flush_period_ms[0].exchange(1000);
    const uint64_t before = arcio::FlushCount();
    FILEGRP::FlushAllGroups('*');  // schedules each file's first flush
    EXPECT_EQ(arcio::FlushCount(), before);
    clock.Advance(2000);
    {
        kelda::BackgroundBlock held;
        FILEGRP::FlushAllGroups('*');
        EXPECT_EQ(arcio::FlushCount(), before);
    }
    FILEGRP::FlushAllGroups('*');
    EXPECT_EQ(arcio::FlushCount(), before + 3);
    g_file_flush_period_ms[0].store(period);

    PARCFILE parked = g->FindFile('D', Key(2024, 1, 1), FILEGRP::kEqual);
    PARCFILE hfile = h->FindFile('H', 0, 0);
    EXPECT_TRUE(parked->IsParked());
    FILEGRP::CheckAllGroups('*');  // not idle long enough yet
    EXPECT_TRUE(parked->IsParked());
    clock.Advance(g_arc_close_delay_ms.load() + 1);
    FILEGRP::CloseParkedAllGroups('*');
    EXPECT_FALSE(parked->IsParked());
    EXPECT_FALSE(hfile->IsParked());
    EXPECT_TRUE(busy->IsOpen());
    EXPECT_EQ(busy->UseCount(), 1);
}

FILEGRP_ON_BOTH_DISKS(FileGrpRetentionTest);

}  // namespace
