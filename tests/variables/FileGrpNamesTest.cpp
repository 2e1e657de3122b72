// File groups: names of every period kind and date, the file for a time, the
// directory scan among foreign and malformed names, limits and the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "FileGrpFixture.h"
#include "storage/ArcFile.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"

namespace {

using filegrp_test::FileGrpFixture;
namespace chr = std::chrono;

// The file name a kind gives a calendar day, built from the standard
// calendar rather than from the archive's own.
std::string ExpectedName(char kind, chr::year_month_day ymd, const std::string& group) {
    char buf[32];
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const unsigned d = static_cast<unsigned>(ymd.day());
    if (kind == 'D') std::snprintf(buf, sizeof buf, "D%04d%02u%02u-", y, m, d);
    if (kind == 'M') std::snprintf(buf, sizeof buf, "M%04d%02uxx-", y, m);
    if (kind == 'Y') std::snprintf(buf, sizeof buf, "Y%04dxxxx-", y);
    // The char buffer is joined to the group name as a std::string, so 'M' on 2020-02-29 for
    // "Names" gives "M202002xx-Names.qkf".
    return buf + group + ".qkf";
}

// The fixture's disk and log are shared by every TEST_P below, and FILEGRP_ON_BOTH_DISKS at the
// end supplies its parameter.
class FileGrpNamesTest : public FileGrpFixture {};

TEST_P(FileGrpNamesTest, EveryDayOfEveryKindNamesItsFileAndParsesBack) {
    // The group is used here only for its name, which BuildArcFileName joins to each file name.
    FILEGRP g(2, 'W', "Names", "", "/d1/names", nullptr);
    // Archive time zero is midnight of 1980-01-01, so the loop runs from the first archive day to
    // the last day of 2115.
    const chr::sys_days first = chr::year{1980} / 1 / 1;
    const chr::sys_days last = chr::year{2115} / 12 / 31;
    int checked = 0;
    for (chr::sys_days day = first; day <= last; day += chr::days{1}) {
        const chr::year_month_day ymd{day};
        // Seconds since the first day are the day index times 86400, so 1980-01-02 gives 86400. On
        // 2115-12-31 the last second is about 4.2918e9, which still fits in uint32_t.
        const uint32_t midnight = static_cast<uint32_t>((day - first).count()) * 86400u;
        for (char kind : {'D', 'M', 'Y'}) {
            // A second before midnight of the next day is still this day.
            for (uint32_t t : {midnight, midnight + 86399u}) {
                uint32_t begin = 0, end = 0;
                // GetFilePeriod returns the period key and writes the period's bounds. The two
                // asserts then require begin <= t < end for both the first and the last second of
                // the day.
                const int32_t key = GetFilePeriod(kind, t, &begin, &end);
                ASSERT_LE(begin, t);
                ASSERT_LT(t, end);
                const std::string name = BuildArcFileName(g.Name(), kind, key, ".qkf");
                ASSERT_EQ(name, ExpectedName(kind, ymd, "Names")) << t;
                // The built name must parse back to the same key, and that key converted to
                // archive time must be the period's start.
                ASSERT_EQ(ParseArcFileName(name), key) << name;
                ASSERT_EQ(arcio::ArcTimeOfDayKey(key), begin);
            }
        }
        ++checked;
    }
    // 136 years with 33 leap days (2100 is not a leap year) give 49673 days, each checked once.
    EXPECT_EQ(checked, (last - first).count() + 1);
    // H has no date, so every digit is x and key 0 is used.
    EXPECT_EQ(BuildArcFileName("Names", 'H', 0, ".qkf"), "Hxxxxxxxx-Names.qkf");
}

TEST_P(FileGrpNamesTest, TheFileForATimeIsFoundOrMadeInItsPeriod) {
    // Create registers the group, unlike the stack object above.
    FILEGRP* g = FILEGRP::Create(2, 'W', "Periods", "", "/d1/p", nullptr);
    g->SetPars(2, 1, 1, 1, 1);
    struct Case {
        char kind;
        uint32_t time;
        const char* name;
    } cases[] = {
        {'D', At(2020, 2, 29, 0), "D20200229-Periods.qkf"},
        {'D', At(2020, 2, 29, 86399), "D20200229-Periods.qkf"},
        {'D', At(2020, 3, 1, 0), "D20200301-Periods.qkf"},
        {'M', At(2020, 2, 29, 86399), "M202002xx-Periods.qkf"},
        {'M', At(1999, 12, 31, 3600), "M199912xx-Periods.qkf"},
        {'Y', At(2000, 12, 31, 86399), "Y2000xxxx-Periods.qkf"},
        {'Y', At(2001, 1, 1, 0), "Y2001xxxx-Periods.qkf"},
        {'H', At(2030, 6, 1, 0), "Hxxxxxxxx-Periods.qkf"},
    };
    // GetFileAt and FindFileAt run while the file lock is held.
    kelda::FileLock lock;
    for (const Case& c : cases) {
        PARCFILE made = g->GetFileAt(c.kind, c.time);
        ASSERT_TRUE(made) << c.name;
        EXPECT_EQ(made.Name(), c.name);
        // GetFileAt only enters the file in memory and does not open it.
        EXPECT_FALSE(made.Opened());
        // H files have no calendar period, so their bounds are not checked.
        if (c.kind != 'H') {
            EXPECT_LE(made.PeriodBegin(), c.time);
            EXPECT_LT(c.time, made.PeriodEnd());
        }
        // kEqual returns the very object GetFileAt made, which shows the file was entered in the
        // kind's map.
        PARCFILE found = g->FindFileAt(c.kind, c.time, FILEGRP::kEqual);
        EXPECT_EQ(found.get(), made.get()) << c.name;
    }
    // Nothing reached the disk: files are made when opened.
    EXPECT_TRUE(disk.List("/d1/p").empty());
    // The two D cases on 2020-02-29 share one file, so D holds 2 keys: Feb 29 and Mar 1. M and Y
    // also hold 2 keys each.
    EXPECT_EQ(g->KindMap('D')->size(), 2u);
    EXPECT_EQ(g->KindMap('M')->size(), 2u);
    EXPECT_EQ(g->KindMap('Y')->size(), 2u);
    // A key that is not the start of its period, or lies beyond archive
    // time, makes no file.
    EXPECT_FALSE(g->GetFile('M', Key(2020, 3, 15)));
    EXPECT_FALSE(g->GetFile('D', Key(2117, 1, 1)));
    EXPECT_FALSE(g->GetFile('D', -5));
    // Each failed GetFile above left the maps as they were.
    EXPECT_EQ(g->KindMap('M')->size(), 2u);
    // The neighbours of a time without a file of its own.
    PARCFILE next = g->FindFileAt('D', At(2020, 2, 1), FILEGRP::kNext);
    EXPECT_EQ(next.Name(), "D20200229-Periods.qkf");
    // Of Feb 29 and Mar 1, kPrevious from 2021-01-01 returns the later one, Mar 1.
    PARCFILE prev = g->FindFileAt('D', At(2021, 1, 1), FILEGRP::kPrevious);
    EXPECT_EQ(prev.Name(), "D20200301-Periods.qkf");
}

TEST_P(FileGrpNamesTest, ScanEntersOnlyWellFormedNamesOfItsOwnGroup) {
    const std::string dir = "/d1/scan/";
    for (const char* n :
         {// the group's own files, one in another letter case
          "D20200105-Scan.qkf", "d20200103-SCAN.QKF", "M202002xx-Scan.qkf", "M201912xx-Scan.qkf",
          "Y2018xxxx-Scan.qkf", "Hxxxxxxxx-Scan.qkf",
          // malformed: impossible dates, before 1980, wrong lengths, letters
          "D20201305-Scan.qkf", "D20200230-Scan.qkf", "D19791231-Scan.qkf", "D2020010-Scan.qkf",
          "D2020010A-Scan.qkf", "M202013xx-Scan.qkf", "M2020xx-Scan.qkf", "Y20a0xxxx-Scan.qkf",
          // beyond the end of archive time (2116)
          "D21170101-Scan.qkf", "M999912xx-Scan.qkf", "Y2200xxxx-Scan.qkf",
          // foreign: other groups, other endings, other files
          "D20200101-Scan2.qkf", "D20200101-Sca.qkf", "D20200101-Scan.qkf~", "D20200101-Scan.qkr",
          "D20200101-Scan.bak", "D20200101-Scan.qkf.bak", "notes.txt", "KELDA.log"}) {
        // The files are empty because only their names matter to the scan.
        disk.Put(dir + n, {});
    }
    FILEGRP* g = FILEGRP::Create(2, 'W', "Scan", "", "/d1/scan", nullptr);
    g->SetPars(2, 1, 1, 1, 1);
    auto keys = [](std::map<int32_t, PARCFILE>* m) {
        std::vector<int32_t> out;
        for (auto& [k, f] : *m)
            out.push_back(k);
        return out;
    };
    // std::map keeps the keys ascending, and the upper-case spelling counts as Jan 3.
    EXPECT_EQ(keys(g->KindMap('D')), (std::vector<int32_t>{Key(2020, 1, 3), Key(2020, 1, 5)}));
    EXPECT_EQ(keys(g->KindMap('M')), (std::vector<int32_t>{Key(2019, 12, 1), Key(2020, 2, 1)}));
    EXPECT_EQ(keys(g->KindMap('Y')), (std::vector<int32_t>{Key(2018, 1, 1)}));
    // H files live in no kind map, so the test checks them through FindFile.
    EXPECT_TRUE(g->FindFile('H', 0, 0));
    EXPECT_EQ(g->EarliestKindKey('D'), Key(2020, 1, 3));
    EXPECT_EQ(g->EarliestKindKey('M'), Key(2019, 12, 1));
    EXPECT_EQ(g->EarliestKindKey('Y'), Key(2018, 1, 1));
    // The earliest time over all kinds is the start of the Y file's year, 2018.
    EXPECT_EQ(g->EarliestFileTime(), At(2018, 1, 1));
    EXPECT_EQ(g->OldestTime(), g->EarliestFileTime());
    // disk.made records the directories created, and this group's is the only one.
    EXPECT_EQ(disk.made, std::vector<std::string>{"/d1/scan/"});
    // The writing group gave the file of another spelling its own.
    EXPECT_TRUE(disk.Exists(dir + "D20200103-Scan.qkf"));
    EXPECT_FALSE(disk.Exists(dir + "d20200103-SCAN.QKF"));
    for (char k : {'D', 'M', 'Y', 'H'})
        EXPECT_TRUE(g->AnyFile(k)) << k;
    EXPECT_TRUE(g->HasFiles('D'));

    // A group that uses kinds without files starts the day.
    FILEGRP* empty = FILEGRP::Create(2, 'W', "Empty", "", "/d1/empty", nullptr);
    // With no files at all, EarliestKey is 0 and EarliestFileTime falls back to today.
    empty->SetPars(2, 0, 1, 1, 1);
    EXPECT_EQ(empty->EarliestKey(), 0);
    EXPECT_EQ(empty->EarliestFileTime(), kelda::ArcTimeToday());
    EXPECT_FALSE(empty->AnyFile('D'));
}

TEST_P(FileGrpNamesTest, OnlyAWritingGroupRespellsItsFilesAndNeverOverAnother) {
    disk.Put("/d1/cs/d20200103-cs.qkf", {1});
    disk.Put("/d1/cs/D20200104-cs.qkf", {2});
    disk.Put("/d1/cs/D20200104-CS.qkf", {3});
    disk.Put("/d1/ro/hxxxxxxxx-ro.QKF", {4});
    FILEGRP* w = FILEGRP::Create(2, 'W', "CS", "", "/d1/cs", nullptr);
    w->SetPars(2, 0, 1, 0, 0);
    // The lone file of another spelling takes the group's spelling with its bytes unchanged.
    EXPECT_EQ(disk.Bytes("/d1/cs/D20200103-CS.qkf"), std::vector<uint8_t>{1});
    // Both spellings of Jan 4 already exist, so neither is renamed and each keeps its own bytes.
    EXPECT_EQ(disk.Bytes("/d1/cs/D20200104-cs.qkf"), std::vector<uint8_t>{2});
    EXPECT_EQ(disk.Bytes("/d1/cs/D20200104-CS.qkf"), std::vector<uint8_t>{3});
    EXPECT_EQ(w->KindMap('D')->size(), 2u);
    // The 'R' group finds its H file but leaves the name on disk as it was.
    FILEGRP* r = FILEGRP::Create(2, 'R', "RO", "", "/d1/ro", nullptr);
    r->SetPars(2, 1, 0, 0, 0);
    EXPECT_TRUE(r->FindFile('H', 0, 0));
    EXPECT_EQ(disk.List("/d1/ro"), std::vector<std::string>{"hxxxxxxxx-ro.QKF"});
}

TEST_P(FileGrpNamesTest, OldNamesAreMigratedWithoutReplacingFiles) {
    const std::string dir = "/d1/old/";
    disk.Put(dir + "KELDA.0A@", {1});  // 1990, October
    disk.Put(dir + "KELDA.@@@", {2});  // the all-time file
    disk.Put(dir + "KELDA.1C@", {3});  // 1991, December: its new name exists
    disk.Put(dir + "M199112xx-Old.qkf", {4});
    disk.Put(dir + "KELDA.ZZ@", {5});  // no month 35: left alone
    FILEGRP* g = FILEGRP::Create(2, 'W', "Old", "", "/d1/old", nullptr);
    g->SetPars(2, 1, 0, 1, 0);
    // Each migrated file keeps the bytes of its old-named source.
    EXPECT_EQ(disk.Bytes(dir + "M199010xx-Old.qkf"), std::vector<uint8_t>{1});
    EXPECT_EQ(disk.Bytes(dir + "Hxxxxxxxx-Old.qkf"), std::vector<uint8_t>{2});
    // The new name already existed, so its bytes stay 4 and KELDA.1C@ is left beside it.
    EXPECT_EQ(disk.Bytes(dir + "M199112xx-Old.qkf"), std::vector<uint8_t>{4});
    EXPECT_TRUE(disk.Exists(dir + "KELDA.1C@"));
    EXPECT_TRUE(disk.Exists(dir + "KELDA.ZZ@"));
    // M holds two keys: October 1990 from migration and December 1991 from the existing file.
    EXPECT_EQ(g->KindMap('M')->size(), 2u);
}

TEST_P(FileGrpNamesTest, WildcardNamesAreRefusedAndAdoptNoFiles) {
    // The ini errors are recorded as (code, name) pairs in the order of the refused names.
    filegrp_test::RecordedIniErrors errors;
    disk.Put("/d1/shared/D20200105-Plant.qkf", {7});
    disk.Put("/d1/shared/D20200106-Plant2.qkf", {8});
    // A separator (or a name of the directory itself) would put the files
    // outside the group's directory: "/d1/D20200105-.." is no place of it.
    for (const char* name : {"Pl?nt", "Pl*", "*", "../Plant", "sub/Plant", "sub\\Plant", ".."}) {
        FILEGRP* g = FILEGRP::Create(2, 'W', name, "", "/d1/shared", nullptr);
        // Create refuses wildcard characters, separators and "..", so the result is nullptr.
        EXPECT_EQ(g, nullptr) << name;
        // Had it been made, its scan would have taken the files of others.
        if (g != nullptr) g->SetPars(2, 0, 1, 0, 0);
        // A refused name is not entered in the registry either.
        EXPECT_EQ(FILEGRP::Find(name), nullptr) << name;
    }
    EXPECT_EQ(errors.got,
              (std::vector<std::pair<int, std::u16string>>{{64, u"Pl?nt"},
                                                           {64, u"Pl*"},
                                                           {64, u"*"},
                                                           {64, u"../Plant"},
                                                           {64, u"sub/Plant"},
                                                           {64, u"sub\\Plant"},
                                                           {64, u".."}}));
    // Neither shared file was renamed, removed or rewritten.
    std::vector<std::string> names = disk.List("/d1/shared");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"D20200105-Plant.qkf", "D20200106-Plant2.qkf"}));
    EXPECT_EQ(disk.Bytes("/d1/shared/D20200105-Plant.qkf"), std::vector<uint8_t>{7});
    FILEGRP* plant = FILEGRP::Create(2, 'W', "Plant", "", "/d1/shared", nullptr);
    ASSERT_NE(plant, nullptr);
    plant->SetPars(2, 0, 1, 0, 0);
    // The scan takes D20200105-Plant.qkf but not Plant2's file, since the group name must match in
    // full.
    EXPECT_EQ(plant->KindMap('D')->size(), 1u);
}

TEST_P(FileGrpNamesTest, LimitsAreNormalisedBeforeTheyAreStored) {
    arctest::ScopedHostVersion host(0x700);
    FILEGRP g(2, 'W', "Limits", "", "/d1/l", nullptr);
    using P = std::pair<int32_t, int32_t>;
    // The defaults differ by kind, with D, M and Y holding 1, 31 and 366.
    EXPECT_EQ(g.GetLimits('D'), P(1, 0));
    EXPECT_EQ(g.GetLimits('M'), P(31, 0));
    EXPECT_EQ(g.GetLimits('Y'), P(366, 0));
    EXPECT_EQ(g.GetLimits('H'), P(0, 0));
    struct Case {
        char kind;
        int32_t a, b;
        char read;
        P want;
    } cases[] = {
        {'D', 0, 10, 'D', {0, 0}},     {'H', 0, 10, 'H', {0, 10}}, {'M', 40, 30, 'M', {40, 40}},
        {'Y', 400, -5, 'Y', {400, 0}}, {'D', -3, 7, 'D', {0, 0}},  {'D', 5, 9, 'D', {5, 9}},
        {'X', 5, 5, 'Q', {0, 0}},      {'X', 5, 5, 'D', {5, 9}},
    };
    for (const Case& c : cases) {
        g.SetLimits(c.kind, c.a, c.b);
        EXPECT_EQ(g.GetLimits(c.read), c.want) << c.kind << c.a << "," << c.b;
    }
    // Hosts before 0x700 keep no H limits, nor does the archive before a
    // host is linked.
    kelda::SetHostVersion(0x6FF);
    g.SetLimits('H', 3, 4);
    // The value is still the 0,10 stored by the H case above.
    EXPECT_EQ(g.GetLimits('H'), P(0, 10));
    kelda::SetHostVersion(0);
    g.SetLimits('H', 5, 6);
    EXPECT_EQ(g.GetLimits('H'), P(0, 10));
    kelda::SetHostVersion(0x700);
    g.SetLimits('H', 7, 8);
    EXPECT_EQ(g.GetLimits('H'), P(7, 8));
}

TEST_P(FileGrpNamesTest, TheFreeSpaceLineIsWrittenWhenTheDriveChanges) {
    // Lines beginning with an apostrophe are counted as free-space lines.
    auto lines = [&] { return log.CountPrefix("'"); };
    FILEGRP::Create(2, 'W', "C1", "", "/d1/a", nullptr);
    FILEGRP::Create(2, 'W', "C2", "", "/d1/b", nullptr);
    // Two groups on drive /d1 write a single line.
    EXPECT_EQ(lines(), 1);
    FILEGRP* fat = FILEGRP::Create(2, 'W', "D1", "", "/d2/a", nullptr);
    EXPECT_EQ(lines(), 2);
    FILEGRP::Create(2, 'W', "C3", "", "/d1/c", nullptr);
    // Coming back to /d1 after /d2 writes another line, so the count depends on a change from the
    // previous drive, not on a first sighting.
    EXPECT_EQ(lines(), 3);
    EXPECT_TRUE(fat->FatDrive());
    // Find matches "c1" to the group made as "C1".
    EXPECT_FALSE(FILEGRP::Find("c1")->FatDrive());
    EXPECT_EQ(log.CountPrefix("Disk /d2 uses FAT partition"), 1);
    EXPECT_EQ(log.CountPrefix("Disk /d1"), 0);
    EXPECT_EQ(fat->Drive(), "/d2");
    // Directory() ends with a slash even though it was given without one.
    EXPECT_EQ(fat->Directory(), "/d2/a/");
    EXPECT_EQ(FILEGRP::Find("C3")->Directory(), "/d1/c/");
}

TEST_P(FileGrpNamesTest, KindCountAndKindMapFollowTheLetters) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Kinds", "", "/d1/k", nullptr);
    g->SetPars(2, 0, 1, 0, 1);
    // The '*' argument counts the kinds in use, while a lower-case letter counts none even though
    // KindMap accepts it.
    EXPECT_EQ(g->KindCount('*'), 2u);
    EXPECT_EQ(g->KindCount('M'), 0u);
    EXPECT_EQ(g->KindCount('d'), 0u);
    EXPECT_EQ(g->KindMap('d'), g->KindMap('D'));
    EXPECT_EQ(g->KindMap('H'), nullptr);
    // D uses eight ? marks, M six plus xx, Y four plus xxxx, and H none.
    EXPECT_EQ(g->WildcardName('D'), std::string("D") + std::string(8, '?') + "-Kinds.qkf");
    EXPECT_EQ(g->WildcardName('M', "qkr"), "M??????xx-Kinds.qkr");
    EXPECT_EQ(g->KindPattern('Y'), "Y????xxxx-Kinds.qkf");
    // The ending is passed without its dot and appended after one.
    EXPECT_EQ(g->WildcardName('H', "qkf~"), "Hxxxxxxxx-Kinds.qkf~");
}

FILEGRP_ON_BOTH_DISKS(FileGrpNamesTest);

}  // namespace
