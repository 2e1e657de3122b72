/*
 * Checks the file table of one file group from the arctest fixture: lookups by period key with
 * match flags, entry creation without disk access, how the directory scan parses names, the
 * case-insensitive registry, the header format chosen by pack version, and kind counts and write
 * flags. Each test works on the fixture's grp and its in-memory file system fs, so its results
 * rest on what the fixture sets up.
 */
#include "variables/FileGrp.h"

#include <gtest/gtest.h>

#include "FileGrpFixture.h"
#include "storage/ArcFixture.h"
#include "variables/IniErrSink.h"

namespace {

class FileGrpTest : public arctest::ArcTest {
protected:
    int32_t Key(int y, unsigned m, unsigned d) { return arcio::DayKeyOfDate(y, m, d); }
};

// Keys 10, 20 and 30 go straight into the kind map, so the lookups run on the table alone. In the
// cases, bit 1 asks for the exact key, bit 2 for the nearest lower key and bit 4 for the nearest
// higher key. With 6 on the present key 20 the expected answer is 30, and with 7 on 30 the exact
// match wins.
TEST_F(FileGrpTest, FindFileFlags) {
    auto* map = grp->KindMap('D');
    for (int32_t k : {10, 20, 30})
        map->emplace(k, PARCFILE(new ARCFILE(grp.get(), 'D', 0)));
    // Maps a found entry back to its key by pointer, since every entry here was built with period
    // 0.
    auto key_of = [&](const PARCFILE& f) -> int32_t {
        for (auto& [k, v] : *map) {
            if (v.get() == f.get()) return k;
        }
        return -1;
    };
    struct Case {
        int32_t key;
        int flags;
        int32_t want;  // -1: nothing
    } cases[] = {
        {20, 1, 20}, {25, 1, -1}, {25, 5, 30}, {25, 2, 20}, {35, 4, -1},
        {5, 2, -1},  {20, 6, 30}, {30, 7, 30}, {5, 4, 10},  {35, 2, 30},
    };
    for (const Case& c : cases) {
        PARCFILE f = grp->FindFile('D', c.key, c.flags);
        EXPECT_EQ(f ? key_of(f) : -1, c.want) << c.key << "/" << c.flags;
        // A lookup only returns the entry; it does not open the file.
        EXPECT_FALSE(f.Opened());
    }
    // An unknown kind yields no file, whatever the flags.
    EXPECT_FALSE(grp->FindFile('X', 20, 7));
}

TEST_F(FileGrpTest, GetFileMakesOneEntryPerKeyWithoutTouchingTheDisk) {
    int32_t k = Key(2020, 2, 1);
    PARCFILE a = grp->GetFile('M', k);
    PARCFILE b = grp->GetFile('M', k);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(grp->KindMap('M')->size(), 1u);
    EXPECT_EQ(a->PeriodKey(), k);
    EXPECT_EQ(a.Name(), "M202002xx-GRP1.qkf");
    // Entries are made in the table only; no file appears under /arc.
    EXPECT_TRUE(fs.List("/arc").empty());
    EXPECT_FALSE(grp->GetFile('Q', k));
    EXPECT_TRUE(grp->KindMap('D')->empty());
    EXPECT_TRUE(grp->KindMap('Y')->empty());
    // No H entry exists before GetFile. Once one is made, the single H file answers any key, as
    // 999 shows.
    PARCFILE h1 = grp->FindFile('H', 123, 0);
    EXPECT_FALSE(h1);
    PARCFILE h = grp->GetFile('H', 0);
    EXPECT_EQ(grp->FindFile('H', 999, 0).get(), h.get());
    FILEGRP::EraseFile(a);
    EXPECT_TRUE(grp->KindMap('M')->empty());
}

TEST_F(FileGrpTest, ScanSkipsNamesThatDoNotParse) {
    // Only the two GRP1 day files with valid dates count, because the letter case of the group
    // name and of the ending is ignored. Month 13, 30 February, a seven-digit date and another
    // group's file are skipped.
    for (const char* n :
         {"D20200105-GRP1.qkf", "D20200104-grp1.QKF", "D20201305-GRP1.qkf", "D20200230-GRP1.qkf",
          "D2020010-GRP1.qkf", "D20200106-GRP2.qkf", "M202001xx-GRP1.qkf", "Hxxxxxxxx-GRP1.qkf"}) {
        fs.Put(std::string("/arc/") + n, {});
    }
    // Setting the parameters runs the scan that fills the kind maps. With these values D and H get
    // entries and M gets none.
    grp->SetPars(2, 1, 1, 0, 0);
    auto* d = grp->KindMap('D');
    ASSERT_EQ(d->size(), 2u);
    EXPECT_TRUE(d->count(Key(2020, 1, 4)));
    EXPECT_TRUE(d->count(Key(2020, 1, 5)));
    EXPECT_TRUE(grp->KindMap('M')->empty());  // kind M is not used
    EXPECT_TRUE(grp->FindFile('H', 0, 0));
    EXPECT_EQ(grp->EarliestKey(), Key(2020, 1, 4));
    // A second scan adds only what is new; gone files stay.
    fs.Remove("/arc/D20200105-GRP1.qkf");
    fs.Put("/arc/D20200107-GRP1.qkf", {});
    grp->ScanFiles('D');
    EXPECT_EQ(d->size(), 3u);
}

TEST_F(FileGrpTest, RegistryIgnoresLetterCase) {
    // The redeclaration is a configuration error: message 60 with the name.
    filegrp_test::RecordedIniErrors errors;
    FILEGRP* a = FILEGRP::Create(2, 'W', "Archive1.Test", "", "/x", nullptr);
    EXPECT_EQ(FILEGRP::Find("ARCHIVE1.test"), a);
    // Redeclaring the name in another letter case returns the first group unchanged, with its
    // directory, which gained a trailing slash.
    EXPECT_EQ(FILEGRP::Create(1, 'R', "archive1.TEST", "", "/y", nullptr), a);
    EXPECT_EQ(a->Directory(), "/x/");
    ASSERT_EQ(errors.got.size(), 1u);
    EXPECT_EQ(errors.got[0].first, 60);
    EXPECT_EQ(errors.got[0].second, u"archive1.TEST");
    EXPECT_EQ(FILEGRP::Find("nothing.here"), nullptr);
}

TEST_F(FileGrpTest, FormatFollowsThePackVersion) {
    // Pack versions 1 and 0 both give format 1, and the fixture's group, made with 2, gives format
    // 2. A new file's header holds the format at byte offset 15.
    FILEGRP old(1, 'W', "OLD", "", "/arc", nullptr);
    FILEGRP zero(0, 'W', "ZERO", "", "/arc", nullptr);
    EXPECT_EQ(old.FormatVersion(), 1);
    EXPECT_EQ(zero.FormatVersion(), 1);
    EXPECT_EQ(grp->FormatVersion(), 2);
    PARCFILE f = old.GetFile('H', 0);
    ASSERT_EQ(f.OpenDir(0), 0);
    EXPECT_EQ(fs.Bytes("/arc/Hxxxxxxxx-OLD.qkf")[15], 1);
}

TEST_F(FileGrpTest, KindCountAndWriteFlags) {
    grp->SetPars(2, 0, 1, 0, 1);
    EXPECT_EQ(grp->KindCount('*'), 2u);
    EXPECT_EQ(grp->KindCount('D'), 1u);
    EXPECT_EQ(grp->KindCount('Q'), 0u);
    // Each group keeps the write flags of the flush mode that was current when it was built, even
    // after the mode is set back to standard.
    kelda::SetFlushMode(kelda::kFlushFat);
    FILEGRP fat(2, 'W', "FAT", "", "/arc", nullptr);
    kelda::SetFlushMode(kelda::kFlushParallel);
    FILEGRP par(2, 'W', "PAR", "", "/arc", nullptr);
    kelda::SetFlushMode(kelda::kFlushStandard);
    EXPECT_EQ(fat.WriteFlags(), kWriteMeta);
    EXPECT_EQ(par.WriteFlags(), 0u);
}

}  // namespace
