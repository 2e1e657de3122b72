/*
 * Tests archive file naming and BLKFILE, the block-structured archive file. Day keys count days
 * from 1899-12-30. Names are built from a kind letter, a date part and the group, and are parsed
 * back with date range checks; old-style names are converted. Most BLKFILE cases run on the
 * ArcTest fixture's in-memory file system, whose fs.faults switches make writes, flushes or growth
 * fail. They check 512-byte block allocation, growth in 65536-byte steps, the free-list commit,
 * range and header refusals, failed or unfinished creation, flush policy, parked handles, and
 * retiring and deleting files. The last cases use real files: one reads open flags from /proc,
 * another uses positions from 2 GiB on.
 */
#include "storage/File.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"

using arctest::ArcTest;

namespace {

// Day key of a calendar date: 1899-12-30 is 0, 1980-01-01 is 29221.
int32_t Key(int y, unsigned m, unsigned d) {
    return arcio::DayKeyOfDate(y, m, d);
}
// Arc time in seconds of the start of that day; 1980-01-01 is 0, so 1980-01-02 is 86400.
uint32_t ArcTime(int y, unsigned m, unsigned d) {
    return arcio::ArcTimeOfDayKey(Key(y, m, d));
}

TEST(FileNaming, DayKeysCountFrom18991230) {
    EXPECT_EQ(Key(1980, 1, 1), 29221);
    EXPECT_EQ(Key(1899, 12, 30), 0);
    EXPECT_EQ(ArcTime(1980, 1, 2), 86400u);
}

TEST(FileNaming, BuildNames) {
    struct Case {
        char kind;
        int32_t key;
        const char* want;
    } cases[] = {
        {'D', Key(2014, 3, 5), "D20140305-GRP1.qkf"},
        {'d', Key(2014, 3, 5), "D20140305-GRP1.qkf"},
        {'D', kNoDateKey,
         "D"
         "????"
         "???"
         "?-GRP1.qkf"},
        {'M', Key(2014, 12, 1), "M201412xx-GRP1.qkf"},
        {'M', kNoDateKey,
         "M"
         "??"
         "??"
         "??xx-GRP1.qkf"},
        {'Y', Key(2014, 1, 1), "Y2014xxxx-GRP1.qkf"},
        {'Y', kNoDateKey,
         "Y"
         "??"
         "??xxxx-GRP1.qkf"},
        {'H', 0, "Hxxxxxxxx-GRP1.qkf"},
        {'H', kNoDateKey, "Hxxxxxxxx-GRP1.qkf"},
        {'X', 0,
         "?"
         "????"
         "???"
         "?-GRP1.qkf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildArcFileName("GRP1", c.kind, c.key, ".qkf"), c.want) << c.kind;
    }
}

// For a time on 2014-12-17 at 13:00, each kind returns its period's day key and fills the begin
// and end arc times: M from 1 December to 1 January, D one day of 86400 s, Y the whole year. H
// gives key 0 and the range 0 to 0x7FFFFFFF.
TEST(FileNaming, PeriodsOfEachKind) {
    uint32_t b = 0, e = 0;
    uint32_t t = ArcTime(2014, 12, 17) + 3600 * 13;
    EXPECT_EQ(GetFilePeriod('M', t, &b, &e), Key(2014, 12, 1));
    EXPECT_EQ(b, ArcTime(2014, 12, 1));
    EXPECT_EQ(e, ArcTime(2015, 1, 1));
    EXPECT_EQ(GetFilePeriod('D', t, &b, &e), Key(2014, 12, 17));
    EXPECT_EQ(e - b, 86400u);
    EXPECT_EQ(GetFilePeriod('Y', t, &b, &e), Key(2014, 1, 1));
    EXPECT_EQ(e, ArcTime(2015, 1, 1));
    EXPECT_EQ(GetFilePeriod('H', t, &b, &e), 0);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 0x7FFFFFFFu);
    // Times from 2048 on are ordinary times, not error codes.
    uint32_t late = 0x90000000u;
    // 0x90000000 is above 0x7FFFFFFF but is read as an unsigned time; its day key lies after 2048
    // and its period holds it.
    int32_t key = GetFilePeriod('D', late, &b, &e);
    EXPECT_GT(key, Key(2048, 1, 1));
    EXPECT_LE(b, late);
    EXPECT_GT(e, late);
}

// Parsing takes the name after any directory and returns its day key, or 0 for an unknown kind, a
// wrong count of date digits, a year before 1980, an impossible month or day, or a date past
// 2116-02-07. That is the last day whose start a 32-bit unsigned arc time from 1980-01-01 reaches,
// so a March 2116 month name is refused too.
TEST(FileNaming, ParseNames) {
    struct Case {
        const char* name;
        int32_t want;
    } cases[] = {
        {"M201412xx-GRP1.qkf", Key(2014, 12, 1)},
        {"/some/dir/D20140305-GRP1.qkf", Key(2014, 3, 5)},
        {"Y2014xxxx-GRP1.qkf", Key(2014, 1, 1)},
        {"X20140305-GRP1.qkf", 0},
        {"D2014030-GRP1.qkf", 0},   // 7 date digits before the dash
        {"D19791231-GRP1.qkf", 0},  // before 1980
        {"D20141305-GRP1.qkf", 0},  // month 13
        {"D20140200-GRP1.qkf", 0},  // day 0
        {"D20140230-GRP1.qkf", 0},  // 30 February
        {"M201400xx-GRP1.qkf", 0},  // month 0
        {"D21160207-GRP1.qkf", Key(2116, 2, 7)},  // the last day of archive time
        {"D21160208-GRP1.qkf", 0},
        {"D99991231-GRP1.qkf", 0},
        {"M211603xx-GRP1.qkf", 0},
        {"D20140305", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseArcFileName(c.name), c.want) << c.name;
}

// Old names are read without letter case. A month character of 0 or Z is refused, and an
// unparsable name comes back unchanged. The "@@@" extension becomes an H file; the stem KELDA
// gives .qkf, KELDALOG .log and KELDA012 .bak, and any other stem is left as it is.
TEST(FileNaming, OldNames) {
    EXPECT_EQ(ParseOldArcFileName("KELDA.E3@"), Key(2004, 3, 1));
    EXPECT_EQ(ParseOldArcFileName("KELDA.e3@"), Key(2004, 3, 1));
    EXPECT_EQ(ParseOldArcFileName("KELDA.E0@"), 0);
    EXPECT_EQ(ParseOldArcFileName("KELDA.EZ@"), 0);
    EXPECT_EQ(OldToNewFileName("/a/KELDA.@@@", "GRP1"), "/a/Hxxxxxxxx-GRP1.qkf");
    EXPECT_EQ(OldToNewFileName("/a/KELDA.E3@", "GRP1"), "/a/M200403xx-GRP1.qkf");
    EXPECT_EQ(OldToNewFileName("/a/kelda.e3@", "GRP1"), "/a/M200403xx-GRP1.qkf");
    EXPECT_EQ(OldToNewFileName("/a/KELDALOG.E3@", "GRP1"), "/a/M200403xx-GRP1.log");
    EXPECT_EQ(OldToNewFileName("/a/KELDA012.E3@", "GRP1"), "/a/M200403xx-GRP1.bak");
    EXPECT_EQ(OldToNewFileName("/a/KELDAXYZ.E3@", "GRP1"), "/a/KELDAXYZ.E3@");
    EXPECT_EQ(OldToNewFileName("/a/OTHER.E3@", "GRP1"), "/a/OTHER.E3@");
    EXPECT_EQ(OldToNewFileName("/a/KELDA.E0@", "GRP1"), "/a/KELDA.E0@");
}

// The cases trace the rule: a span fits while it stays within the 512-byte block holding pos. 1000
// + 8 gives 1008 and 516 + 36 gives 552. A span reaching the block's end, 1000 + 24, gives 1023,
// as does 1023 + 0. Going past the end, 1000 + 25 or 1023 + 1, does not fit. Positions at 2 GiB
// and above work the same way.
TEST(BlockFile, AdvancePos) {
    struct Case {
        uint32_t pos, len;
        bool fits;
        uint32_t next;
    } cases[] = {
        {1000, 24, true, 1023},
        {1023, 1, false, 0},
        {1000, 25, false, 0},
        {1000, 8, true, 1008},
        {516, 36, true, 552},
        {1023, 0, true, 1023},
        {0x80000004u, 8, true, 0x8000000Cu},
    };
    for (const Case& c : cases) {
        uint32_t next = 0;
        EXPECT_EQ(BLKFILE::AdvancePos(c.pos, c.len, &next), c.fits) << c.pos << "+" << c.len;
        if (c.fits) {
            EXPECT_EQ(next, c.next);
        }
    }
}

class BlockFileTest : public ArcTest {};

// A new file is one 65536-byte growth step with the 512-byte header block used. Allocations 1 to
// 127 hand out 512 * i. The 128th, at 65536, grows the file by a second step, leaving reserve at
// size minus used end.
TEST_F(BlockFileTest, NewFileAndGrowthOnThe128thAllocation) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    EXPECT_EQ(Bytes().size(), 65536u);
    EXPECT_EQ(f->UsedEnd(), 512u);
    uint32_t pos = 0;
    for (int i = 1; i <= 127; ++i) {
        ASSERT_EQ(f->AllocBlk(&pos), 0);
        EXPECT_EQ(pos, 512u * i);
    }
    EXPECT_EQ(Bytes().size(), 65536u);
    ASSERT_EQ(f->AllocBlk(&pos), 0);
    EXPECT_EQ(pos, 65536u);
    EXPECT_EQ(Bytes().size(), 131072u);
    EXPECT_EQ(f->Header().reserve, 131072u - f->UsedEnd());
    // The header on disk follows.
    EXPECT_EQ(arctest::Word(Bytes(), 20), 65536u + 512u);
    f->Close();
}

// A freed block stays pending, and allocations skip it, until CommitFreeBlks stores the free-list
// head (the word at offset 16) and flushes once. The next allocation then takes it, and the head
// goes back to 0.
TEST_F(BlockFileTest, FreedBlocksAreReusedOnlyAfterTheCommitReachedTheDisk) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(f->AllocBlk(&a), 0);
    ASSERT_EQ(f->AllocBlk(&b), 0);
    ASSERT_EQ(f->FreeBlk(a), 0);
    ASSERT_EQ(f->AllocBlk(&c), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(arctest::Word(Bytes(), 16), 0u);  // free list on disk still empty
    uint64_t flushes = fs.flushes;
    ASSERT_EQ(f->CommitFreeBlks(), 0);
    EXPECT_EQ(fs.flushes, flushes + 1);  // flushed directly, whatever the mode
    EXPECT_EQ(arctest::Word(Bytes(), 16), a);
    uint32_t d = 0;
    ASSERT_EQ(f->AllocBlk(&d), 0);
    EXPECT_EQ(d, a);
    EXPECT_EQ(f->Header().free_head, 0u);
    f->Close();
}

// When the commit's flush fails the free block stays pending: the head is still 0 and the next
// allocation gets a new block.
TEST_F(BlockFileTest, FailedCommitFlushKeepsTheBlocksPending) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(f->AllocBlk(&a), 0);
    ASSERT_EQ(f->FreeBlk(a), 0);
    fs.faults.fail_flush = true;
    EXPECT_LT(f->CommitFreeBlks(), 0);
    EXPECT_EQ(f->Header().free_head, 0u);
    ASSERT_EQ(f->AllocBlk(&b), 0);
    EXPECT_NE(b, a);
    fs.faults.fail_flush = false;
    f->Close();
}

// Plain writes are refused inside the header block (100), at or past the used end, and across it.
// FreeBlk needs the start of a used block other than 0. No refusal changes the bytes.
TEST_F(BlockFileTest, RangeRefusals) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t a = 0;
    ASSERT_EQ(f->AllocBlk(&a), 0);
    std::vector<uint8_t> before = Bytes();
    uint8_t data[16] = {1, 2, 3};
    EXPECT_EQ(f->WriteAt(data, sizeof data, 100, 0), kErrRange);
    EXPECT_EQ(f->WriteAt(data, sizeof data, 100, kWriteMeta), kErrRange);
    EXPECT_EQ(f->WriteAt(data, sizeof data, f->UsedEnd(), 0), kErrRange);
    EXPECT_EQ(f->WriteAt(data, sizeof data, f->UsedEnd() + 4096, 0), kErrRange);
    EXPECT_EQ(f->WriteAt(data, sizeof data, f->UsedEnd() - 8, 0), kErrRange);  // crosses the end
    EXPECT_EQ(f->FreeBlk(f->UsedEnd()), kErrRange);
    EXPECT_EQ(f->FreeBlk(a + 4), kErrRange);
    EXPECT_EQ(f->FreeBlk(0), kErrRange);
    EXPECT_EQ(Bytes(), before);
    // Only the first fault of a file is reported.
    EXPECT_EQ(log.Count("RWErr"), 1);
    EXPECT_EQ(log.Count("File /arc/Hxxxxxxxx-GRP1.qkf is corrupted"), 1);
    // kWriteBlock0 lets a write into the header block through.
    EXPECT_EQ(f->WriteAt(data, sizeof data, 100, kWriteBlock0), 16);
    EXPECT_EQ(f->WriteAt(data, sizeof data, a, 0), 16);
    f->Close();
}

// Byte 4 starts the file's letters and byte 15 holds its format. Formats 0 and 3 and wrong letters
// are refused with kErrVersion, while format 26 opens as format 1. On a refused file OpenOrCreate
// renames it whole to ".damaged" and starts a new one.
TEST_F(BlockFileTest, HeaderRefusals) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    f->Close();
    // Close only parks the handle; the base class's Close ends it, so the copy taken next is the
    // file as finally written.
    f->FILEOBJ::Close();
    const std::vector<uint8_t> good = Bytes();
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        int32_t want;
        uint8_t format;
    } cases[] = {
        {"other letters", 4, 'X', kErrVersion, 0},
        {"lower-case letters run on", 5, 'q', kErrVersion, 0},
        {"format 3", 15, 3, kErrVersion, 0},
        {"format 0", 15, 0, kErrVersion, 0},
        {"format 26 reads as 1", 15, 26, 0, 1},
        {"format 1", 15, 1, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        bytes[c.at] = c.value;
        fs.Put(Path(), bytes);
        auto g = NewFile();
        EXPECT_EQ(g->Open(), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(g->FormatVersion(), c.format) << c.what;
            g->Close();
        } else {
            EXPECT_FALSE(g->IsOpen()) << c.what;
            // A writer sets the file aside whole and goes on in a new one.
            EXPECT_EQ(g->OpenOrCreate(), 0) << c.what;
            EXPECT_EQ(g->UsedEnd(), 512u) << c.what;
            g->Close();
            EXPECT_EQ(fs.Bytes(Path() + ".damaged"), bytes) << c.what;
            fs.Remove(Path() + ".damaged");
        }
    }
    EXPECT_EQ(log.Count("Version 3 of file"), 1);
    EXPECT_EQ(log.Count("Version 0 of file"), 1);
}

// With writes_left at 0 every write fails, so creation returns kErrOpen and removes the file it
// made itself.
TEST_F(BlockFileTest, FailedCreationDeletesOnlyTheFileItMade) {
    fs.faults.writes_left = 0;  // every write fails
    auto f = NewFile();
    EXPECT_EQ(f->OpenOrCreate(), kErrOpen);
    EXPECT_FALSE(fs.Exists(Path()));
    // A file that exists but cannot be read is never written: it is set
    // aside whole.
    fs.faults.writes_left = -1;
    std::vector<uint8_t> foreign(100, 0x55);
    fs.Put(Path(), foreign);
    auto g = NewFile();
    EXPECT_EQ(g->OpenOrCreate(), 0);
    g->Close();
    EXPECT_EQ(fs.Bytes(Path() + ".damaged"), foreign);
}

// A 4096-byte size limit is below the first 65536-byte growth step, so creation fails and the file
// is removed.
TEST_F(BlockFileTest, DiskFullOnCreationLeavesNoFile) {
    fs.faults.max_size = 4096;
    auto f = NewFile();
    EXPECT_EQ(f->OpenOrCreate(), kErrOpen);
    EXPECT_FALSE(fs.Exists(Path()));
}

// With the size capped at one step, 127 allocations still fit; the 128th needs growth and returns
// kErrResize without moving the used end.
TEST_F(BlockFileTest, GrowthFailureGives102) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    fs.faults.max_size = 65536;
    uint32_t pos = 0;
    for (int i = 0; i < 127; ++i)
        ASSERT_EQ(f->AllocBlk(&pos), 0);
    uint32_t used = f->UsedEnd();
    EXPECT_EQ(f->AllocBlk(&pos), kErrResize);
    EXPECT_EQ(f->UsedEnd(), used);
    f->Close();
}

// Files of 0, 512 and 65536 zero bytes count as unfinished creations: Open refuses them and
// OpenOrCreate makes them anew without an RWErr line. The empty file is logged once as empty, and
// the two zero-filled ones as all zero.
TEST_F(BlockFileTest, UnfinishedCreationIsMadeAnew) {
    for (size_t size : {size_t{0}, size_t{512}, size_t{65536}}) {
        fs.Put(Path(), std::vector<uint8_t>(size, 0));
        auto f = NewFile();
        EXPECT_EQ(f->Open(), kErrOpen) << size;
        EXPECT_EQ(f->OpenOrCreate(), 0) << size;
        EXPECT_EQ(f->UsedEnd(), 512u);
        f->Close();
    }
    EXPECT_EQ(log.Count("RWErr"), 0);
    // Made anew with a word: one line each.
    EXPECT_EQ(log.Count("Archive file " + Path() + " was empty (0 bytes): made anew"), 1);
    EXPECT_EQ(log.Count("Archive file " + Path() + " was all zero ("), 2);
}

// IsWritable leaves no use count and the file parked afterwards. Protect sets byte 40 to 1, after
// which this and every new BLKFILE of the path report it unwritable.
TEST_F(BlockFileTest, WritabilityCheckHoldsNoUse) {
    {
        auto f = NewFile();
        ASSERT_EQ(f->OpenOrCreate(), 0);
        f->Close();
    }
    auto f = NewFile();
    EXPECT_EQ(f->IsWritable(), 1);
    EXPECT_EQ(f->UseCount(), 0);
    EXPECT_TRUE(f->IsParked());
    ASSERT_EQ(f->Protect(), 0);
    EXPECT_EQ(f->IsWritable(), 0);
    EXPECT_EQ(f->UseCount(), 0);
    EXPECT_EQ(Bytes()[40], 1);
    auto g = NewFile();
    EXPECT_EQ(g->IsWritable(), 0);
}

// A write is flushed at once only when its flags meet the group's write mask. With mask 0 a meta
// write just marks the file dirty. With kWriteMeta in the mask it is flushed and leaves the file
// clean, but a write with flags 0 is still dirty. kFlushNone suppresses the flush.
TEST_F(BlockFileTest, WriteThroughMaskDecidesDirtyAndFlush) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t a = 0;
    ASSERT_EQ(f->AllocBlk(&a), 0);
    uint8_t data[8] = {};
    uint64_t flushes = fs.flushes;
    EXPECT_EQ(f->WriteAt(data, 8, a, kWriteMeta), 8);
    EXPECT_TRUE(f->Dirty());  // the group's mask (standard mode) is 0
    EXPECT_EQ(fs.flushes, flushes);
    grp->SetWriteFlags(kWriteMeta);
    f->Flush(0);
    EXPECT_FALSE(f->Dirty());
    EXPECT_EQ(f->WriteAt(data, 8, a, kWriteMeta), 8);
    EXPECT_FALSE(f->Dirty());
    EXPECT_EQ(fs.flushes, flushes + 1);
    EXPECT_EQ(f->WriteAt(data, 8, a, 0), 8);
    EXPECT_TRUE(f->Dirty());
    kelda::SetFlushMode(kelda::kFlushNone);
    EXPECT_EQ(f->WriteAt(data, 8, a, kWriteMeta), 8);
    EXPECT_EQ(fs.flushes, flushes + 1);
    kelda::SetFlushMode(kelda::kFlushStandard);
    f->Close();
}

// For a day file, Flush(now) clears the dirty mark without a disk flush while now is less than
// three days past the file's day. From three days on it flushes, but not while the background
// block is raised.
TEST_F(BlockFileTest, LateFlushOnlyForPeriodsThreeBack) {
    uint32_t day = ArcTime(2020, 5, 10);
    BLKFILE f(grp.get(), 'D', day + 100);
    ASSERT_EQ(f.OpenOrCreate(), 0);
    uint32_t a = 0;
    ASSERT_EQ(f.AllocBlk(&a), 0);
    EXPECT_TRUE(f.Dirty());
    uint64_t flushes = fs.flushes;
    EXPECT_EQ(f.Flush(day + 3600), 0);  // the current day
    EXPECT_FALSE(f.Dirty());
    EXPECT_EQ(fs.flushes, flushes);
    ASSERT_EQ(f.AllocBlk(&a), 0);
    EXPECT_EQ(f.Flush(day + 2 * 86400 + 5), 0);  // two days later: not yet
    EXPECT_EQ(fs.flushes, flushes);
    ASSERT_EQ(f.AllocBlk(&a), 0);
    EXPECT_EQ(f.Flush(day + 3 * 86400), 0);
    EXPECT_EQ(fs.flushes, flushes + 1);
    EXPECT_TRUE(f.Dirty());
    ASSERT_EQ(f.AllocBlk(&a), 0);
    kelda::RaiseBackgroundBlock();
    EXPECT_EQ(f.Flush(day + 5 * 86400), 0);
    EXPECT_EQ(fs.flushes, flushes + 1);
    kelda::LowerBackgroundBlock();
    f.Close();
}

// Close parks the handle; IdleClose ends it once 60000 ms have passed since then and drops the
// loaded header. The stored used end is 1024: the header block plus one block.
TEST_F(BlockFileTest, ParkedHandleClosesAfterTheDelay) {
    platform::TestClock clock(0, 1000);
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint32_t a = 0;
    ASSERT_EQ(f->AllocBlk(&a), 0);
    f->Close();
    EXPECT_TRUE(f->IsParked());
    clock.Advance(59999);
    f->IdleClose();
    EXPECT_TRUE(f->IsParked());
    clock.Advance(1);
    f->IdleClose();
    EXPECT_FALSE(f->IsParked());
    EXPECT_FALSE(f->HeaderLoaded());
    EXPECT_EQ(arctest::Word(Bytes(), 20), 1024u);
}

// Retire renames the file with a trailing "~" and removes the group's .log of the same name. It
// leaves .qkr and other groups alone and touches once. DeleteFiles then removes the "~" file and
// the .qkr; a second call finds nothing and returns false.
TEST_F(BlockFileTest, RetireAndDelete) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    f->Close();
    fs.Put("/arc/Hxxxxxxxx-GRP1.log", {1});
    fs.Put("/arc/Hxxxxxxxx-GRP1.qkr", {2});
    fs.Put("/arc/Hxxxxxxxx-GRP2.qkf", {3});
    EXPECT_TRUE(f->Retire());
    EXPECT_FALSE(fs.Exists(Path()));
    EXPECT_TRUE(fs.Exists(Path() + "~"));
    EXPECT_FALSE(fs.Exists("/arc/Hxxxxxxxx-GRP1.log"));
    EXPECT_TRUE(fs.Exists("/arc/Hxxxxxxxx-GRP1.qkr"));
    EXPECT_TRUE(fs.Exists("/arc/Hxxxxxxxx-GRP2.qkf"));
    EXPECT_EQ(fs.touches, 1u);
    EXPECT_FALSE(f->IsOpen());
    EXPECT_TRUE(f->DeleteFiles());
    EXPECT_FALSE(fs.Exists(Path() + "~"));
    EXPECT_FALSE(fs.Exists("/arc/Hxxxxxxxx-GRP1.qkr"));
    EXPECT_TRUE(fs.Exists("/arc/Hxxxxxxxx-GRP2.qkf"));
    EXPECT_FALSE(f->DeleteFiles());
}

// A reader's ('R') open failure is logged once however often it repeats.
TEST_F(BlockFileTest, OpenErrorsAreLoggedOnce) {
    FILEGRP reader(2, 'R', "GRP1", "", "/arc", nullptr);
    BLKFILE f(&reader, 'H', 0);
    EXPECT_EQ(f.Open(), kErrOpen);
    EXPECT_EQ(f.Open(), kErrOpen);
    EXPECT_EQ(log.Count("Error "), 1);
    // A missing file of a writer is not an error: the caller creates it.
    BLKFILE w(grp.get(), 'H', 0);
    EXPECT_EQ(w.Open(), kErrOpen);
    EXPECT_EQ(log.Count("Error "), 1);
}

// The lines of the I/O rules name the code that broke them, and carry the
// call stack.
TEST_F(BlockFileTest, RangeRefusalLinesCarryTheirDetails) {
    auto f = NewFile();
    ASSERT_EQ(f->OpenOrCreate(), 0);
    uint8_t data[16] = {};
    ASSERT_EQ(f->WriteAt(data, sizeof data, 100, 0), kErrRange);
    const auto lines = log.cap.LogLines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("RWErr Write") == 0; });
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->find("RWErr Write Hxxxxxxxx-GRP1.qkf off=00000064< IP="), 0u) << *it;
    EXPECT_NE(it->find(" SP="), std::string::npos) << *it;
    EXPECT_GT(lines.end() - it, 1) << "no call stack after the line";
    log.Clear();
    auto g = NewFile();
    ASSERT_EQ(g->Open(), 0);
    ASSERT_EQ(g->ReadAt(data, sizeof data, g->UsedEnd()), 16);
    EXPECT_EQ(log.Count("RWErr Read Hxxxxxxxx-GRP1.qkf:00000200 IP="), 1)
        << ::testing::PrintToString(log.cap.LogLines());
    f->Close();
    g->Close();
}

}  // namespace

namespace {

// The file of a writer that cannot be made is reported as a failed creation.
TEST(BlockFileReal, FailedCreationIsLoggedAsSuch) {
    // A missing directory makes creation fail with exactly one "Error " line, and that line names
    // the file and creation.
    kelda_test::TempDir tmp;
    kelda_test::LogCapture log;
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "GRP1", "", tmp / "missing/dir", nullptr);
    BLKFILE f(&g, 'H', 0);
    EXPECT_EQ(f.OpenOrCreate(), kErrOpen);
    EXPECT_EQ(log.CountPrefix("Error "), 1) << ::testing::PrintToString(log.LogLines());
    int creating = 0;
    for (const auto& l : log.LogLines())
        creating += l.find("while creating file") != std::string::npos &&
                    l.find("Hxxxxxxxx-GRP1.qkf") != std::string::npos;
    EXPECT_EQ(creating, 1) << ::testing::PrintToString(log.LogLines());
}

// A creation cut off after the file got its first growth step, before its
// header: a real file of 65536 zero bytes is made anew.
TEST(BlockFileReal, UnfinishedCreationOfAFullGrowthStepIsMadeAnew) {
    kelda_test::TempDir tmp;
    kelda_test::LogCapture log;
    kelda::FileLock lock;
    {
        std::ofstream out(tmp / "Hxxxxxxxx-GRP1.qkf", std::ios::binary);
        // kGrowStep zero bytes model a file grown by its first step before its header was written.
        const std::vector<char> zeros(kGrowStep, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    FILEGRP g(2, 'W', "GRP1", "", tmp.path(), nullptr);
    BLKFILE f(&g, 'H', 0);
    ASSERT_EQ(f.OpenOrCreate(), 0);
    EXPECT_EQ(f.UsedEnd(), 512u);
    EXPECT_EQ(log.CountPrefix("RWErr"), 0);
    f.Close();
}

// The open flags of the file descriptor that holds an archive file.
int OpenFlagsOf(const std::string& path) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                return static_cast<int>(std::stol(octal, nullptr, 8));
            }
        }
    }
    return -1;
}

// The configured flag word reaches the system's open of archive files.
TEST(BlockFileReal, ConfiguredFlagWordIsAddedToTheOpenFlags) {
    kelda_test::TempDir tmp;
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "GRP1", "", tmp.path(), nullptr);
    // Canonical because the /proc links show the resolved path.
    const std::string path =
        std::filesystem::canonical(tmp.path()).string() + "/Hxxxxxxxx-GRP1.qkf";
    for (uint32_t flags : {0u, platform::kFileFlagWriteThrough}) {
        // A process-wide flag word read by the file layer's opens; the write-through flag shows up
        // as O_DSYNC, and the word is reset to 0 after the loop.
        arcio::g_open_flags = flags;
        BLKFILE f(&g, 'H', 0);
        ASSERT_EQ(f.OpenOrCreate(), 0);
        const int got = OpenFlagsOf(path);
        ASSERT_GE(got, 0);
        EXPECT_EQ((got & O_DSYNC) != 0, flags != 0) << std::oct << got;
        f.Close();
        // Ends the parked handle so the next pass opens the file afresh.
        f.FILEOBJ::Close();
    }
    arcio::g_open_flags = 0;
}

// Positions of 2 GiB and more are ordinary positions: a sparse file whose
// used area ends at 2 GiB hands out, links and finds blocks there.
TEST(BlockFileLarge, PositionsFrom2GiBOn) {
    arctest::LogCapture log;
    kelda::FileLock lock;
    // mkdtemp replaces the XXXXXX with a new directory's name.
    char tmpl[] = "/tmp/kelda-large-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        FILEGRP g(2, 'W', "BIG", "", dir, nullptr);
        PARCFILE f(new ARCFILE(&g, 'H', 0));
        ASSERT_EQ(f.OpenDir(0), 0);
        ArcVar v = arctest::Var(u"BIG");
        TRENDDATA td;
        ASSERT_EQ(f->OpenVar(v, td, kOpenCreate), 0);
        // Jump the used area to 2 GiB (the file stays sparse: a size change
        // through the file layer would claim the space).
        std::filesystem::resize_file(f->FullPath(), 0x80000000ull + 65536);
        // The used area is set to end at 0x80000000 with one step of reserve, so the next block is
        // handed out at 2 GiB.
        f->MutableHeader().used_end = 0x80000000u;
        f->MutableHeader().reserve = 65536;
        ASSERT_GE(f->StoreHeader(), 0);
        uint32_t pos = 0;
        auto blk = arctest::MakeDataBlk(v.name, 0x90000000u);
        ASSERT_EQ(f.WriteBlk512(td, blk.data(), &pos), 0);
        EXPECT_EQ(pos, 0x80000000u);
        auto second = arctest::MakeDataBlk(v.name, 0x90000100u);
        uint32_t pos2 = 0;
        ASSERT_EQ(f.WriteBlk512(td, second.data(), &pos2), 0);
        // The second block follows at 0x80000000 + 512.
        EXPECT_EQ(pos2, 0x80000200u);
        f.Close();
    }
    FILEGRP g(2, 'W', "BIG", "", dir, nullptr);
    PARCFILE f(new ARCFILE(&g, 'H', 0));
    ASSERT_EQ(f.Open(), 0);
    ArcVar v = arctest::Var(u"BIG");
    TRENDDATA td;
    ASSERT_EQ(f->OpenVar(v, td, 0), 0);
    uint32_t found = 0;
    // After reopening, a time inside the first block's span finds the block at 2 GiB, and a later
    // time finds the second block.
    ASSERT_EQ(f->FindBlkForTime(td.rec, 0x90000050u, &found), 0);
    EXPECT_EQ(found, 0x80000000u);
    ASSERT_EQ(f->FindBlkForTime(td.rec, 0xFFFFFFF0u, &found), 0);
    EXPECT_EQ(found, 0x80000200u);
    kelda::DataBlk blk;
    ASSERT_EQ(f.ReadDataBlk(blk, found), 512);
    EXPECT_EQ(blk.BeginTime(), 0x90000100u);
    ASSERT_EQ(f.ReadDataBlk(blk, 0x80000000u), 512);
    // The first block's forward link holds the second block's 2 GiB+ position.
    EXPECT_EQ(blk.Next(), 0x80000200u);  // the forward link
    f.Close();
    EXPECT_EQ(log.Count("RWErr"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
