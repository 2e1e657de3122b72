/*
 * Tests of the data-block header layouts for block versions 0, 1 and 2. Each test fills a DataBlk
 * through InitBlock and its setters, then checks the raw bytes against a little-endian byte list
 * and reads them back through the per-version manager from b.Mgr(). The manager decides header
 * size, capacity and where each field lives. Further tests cover decoding of the version word,
 * cutting names to fit, handling of illegal versions, where the type code is kept, and the count
 * of live blocks.
 */
#include "storage/Blk.h"

#include <gtest/gtest.h>

#include <vector>

#include "PackTestUtil.h"
#include "common/Hash.h"

namespace kelda {
namespace {

using namespace testing;

// Copies the first n header bytes so that EXPECT_EQ can compare them with a byte list and print
// both on a mismatch.
std::vector<uint8_t> Header(const DataBlk& b, size_t n) {
    return std::vector<uint8_t>(b.block, b.block + n);
}

// Checks that every byte from `from` up to kBlkSize is zero, so InitBlock wrote nothing past the
// fields listed.
bool RestIsZero(const DataBlk& b, size_t from) {
    for (size_t i = from; i < kBlkSize; ++i)
        if (b.block[i] != 0) return false;
    return true;
}

TEST(BlkTest, VersionOneHeaderIsByteExact) {
    DataBlk b;
    b.InitBlock(1, "Temp", 6, 0x12345678, D(1.5), 10, D(0.5));
    b.SetUsedLength(0x0123);
    b.SetEndTime(0x12345680);
    b.SetNext(0x00000A00);
    // These 33 bytes end at the name's terminator. The rest of the 16-byte name field (bytes 28 to
    // 43) falls under RestIsZero.
    const std::vector<uint8_t> want = {0x01, 0x00, 0x00, 0x80,  // version word
                                       0x00, 0x0A, 0x00, 0x00,  // next block
                                       0x78, 0x56, 0x34, 0x12,  // begin time
                                       0x0A, 0x00,              // field A: period
                                       0x00, 0x00, 0x00, 0x3F,  // value 1: 0.5f
                                       0x23, 0x01,              // field B: used length
                                       0x80, 0x56, 0x34, 0x12,  // end time
                                       0x00, 0x00, 0xC0, 0x3F,  // value 2: 1.5f
                                       'T',  'e',  'm',  'p',  0x00};
    EXPECT_EQ(Header(b, want.size()), want);
    EXPECT_TRUE(RestIsZero(b, want.size()));
    EXPECT_EQ(b.Mgr().HeaderSize(), 44u);
    // 468 = 512 − 44: the data area is whatever the 44-byte header leaves of the block.
    EXPECT_EQ(b.Capacity(), 468u);
    EXPECT_EQ(b.Data(), b.block + 44);
    EXPECT_EQ(b.Mgr().GetName(b.block), "Temp");
    EXPECT_EQ(b.Mgr().GetNameHash(b.block), common::HashNameC("temp"));
    EXPECT_EQ(b.Period(), 10);
    EXPECT_EQ(testing::AsD(b.Mgr().GetValue2(b.block, 6)), 1.5);
}

TEST(BlkTest, VersionZeroHeaderDiffersOnlyInTheVersionWord) {
    DataBlk b0, b1;
    b0.InitBlock(0, "X", 4, 100, I(-3), -5, I(7));
    b1.InitBlock(1, "X", 4, 100, I(-3), -5, I(7));
    // A version-0 block's version word is all zeros. Every later byte matches a version-1 block
    // built from the same arguments.
    EXPECT_EQ(Header(b0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b0.block + 4, b0.block + kBlkSize),
              std::vector<uint8_t>(b1.block + 4, b1.block + kBlkSize));
    // Field A is signed: the period -5 reads back sign-extended.
    EXPECT_EQ(b0.Period(), -5);
    EXPECT_EQ(testing::AsI(b0.Mgr().GetValue1(b0.block, 4)), 7);
    EXPECT_EQ(testing::AsI(b0.Mgr().GetValue2(b0.block, 4)), -3);
    EXPECT_EQ(b0.Mgr().DefaultStatus(), 0xC0u);
}

TEST(BlkTest, VersionTwoHeaderIsByteExact) {
    DataBlk b;
    b.InitBlock(2, "Temp", 15, 0x12345678, I(-2), 10, I(99));
    b.SetUsedLength(0x01DC);
    b.SetEndTime(0x12345680);
    b.Mgr().SetDirPos(b.block, 0x00001400);
    std::vector<uint8_t> want = {0x02, 0x00, 0x00, 0x80,  // version word
                                 0x00, 0x00, 0x00, 0x00,  // next block
                                 0x78, 0x56, 0x34, 0x12,  // begin time
                                 0x80, 0x56, 0x34, 0x12,  // end time
                                 0xDD, 0xCC, 0xBB, 0xAA,  // name hash
                                 0x00, 0x14, 0x00, 0x00,  // directory entry
                                 0xFE, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF,  // value 2: -2 as int64
                                 0xDC, 0x01,              // field B
                                 0x0F,                    // value type
                                 0x00};
    const uint32_t hash = common::HashNameC("Temp");
    BlkPut32(want.data() + 16, hash);
    EXPECT_EQ(Header(b, want.size()), want);
    EXPECT_TRUE(RestIsZero(b, want.size()));
    // 476 = 512 − 36 for the shorter version-2 header.
    EXPECT_EQ(b.Capacity(), 476u);
    EXPECT_EQ(b.Data(), b.block + 36);
    // The name hash does not depend on letter case.
    EXPECT_EQ(b.Mgr().GetNameHash(b.block), common::HashNameC("TEMP"));
    // A nonzero hash keeps the hash check from passing against an untouched, zeroed field.
    EXPECT_NE(hash, 0u);
    EXPECT_EQ(b.Mgr().DefaultStatus(), 0x40C0u);
    EXPECT_EQ(b.GetTypeCode(), 15);
}

// Version 2 has no period field: Period() gives 1 and SetFieldA is ignored.
TEST(BlkTest, VersionTwoAnswersFieldAAsOneAndIgnoresItsWrites) {
    DataBlk b;
    b.InitBlock(2, "V", 6, 100, D(2.0), 60, D(0.25));
    EXPECT_EQ(b.Period(), 1);
    b.Mgr().SetFieldA(b.block, 77);
    b.Mgr().SetValue1(b.block, 6, D(9.0));
    EXPECT_EQ(b.Period(), 1);
    // Value 1 is the start scale of the version-2 codec.
    EXPECT_EQ(testing::AsD(b.Mgr().GetValue1(b.block, 6)), 0.0);
    EXPECT_EQ(testing::AsI(b.Mgr().GetValue1(b.block, 4)), 1);
    // A float value 2 is stored in the first 4 bytes of the 8-byte form.
    EXPECT_EQ(b.block[24] | b.block[25] << 8 | b.block[26] << 16 | b.block[27] << 24, 0x40000000);
    EXPECT_EQ(testing::AsD(b.Mgr().GetValue2(b.block, 0)), 2.0);
}

TEST(BlkTest, VersionWordsAndTable) {
    struct Case {
        uint32_t word;
        uint32_t version;
    };
    // A word with the top bit clear reads as version 0 whatever its low bits. With the top bit
    // set, only 0x80000001 and 0x80000002 are valid; any other such word is kBlkBadVersion.
    const Case cases[] = {{0x00000000, 0},
                          {0x00001234, 0},
                          {0x7FFFFFFF, 0},
                          {0x80000001, 1},
                          {0x80000002, 2},
                          {0x80010002, kBlkBadVersion},
                          {0xFFFFFFFF, kBlkBadVersion}};
    for (const Case& c : cases) {
        uint8_t b[4];
        BlkPut32(b, c.word);
        EXPECT_EQ(DataBlkMgr::GetVersion(b), c.version) << std::hex << c.word;
    }
    EXPECT_EQ(DataBlkMgr::VersionWord(0), 0u);
    EXPECT_EQ(DataBlkMgr::VersionWord(1), 0x80000001u);
    EXPECT_EQ(DataBlkMgr::VersionWord(2), 0x80000002u);
    // An unknown version gives the all-ones word, which is what SetVersion(5) writes further down.
    EXPECT_EQ(DataBlkMgr::VersionWord(3), 0xFFFFFFFFu);
    struct Mgr {
        uint32_t version, header, capacity;
    };
    const Mgr mgrs[] = {{0, 44, 468}, {1, 44, 468}, {2, 36, 476}};
    for (const Mgr& m : mgrs) {
        const DataBlkMgr& mgr = DataBlkMgr::ForVersion(m.version);
        EXPECT_EQ(mgr.Version(), m.version);
        EXPECT_EQ(mgr.HeaderSize(), m.header);
        EXPECT_EQ(mgr.Capacity(), m.capacity);
    }
    // Any out-of-range version maps to the very same version-2 manager object, not a copy.
    EXPECT_EQ(&DataBlkMgr::ForVersion(7), &DataBlkMgr::ForVersion(2));
}

TEST(BlkTest, NameIsCutToFifteenBytesOnACharacterBoundary) {
    DataBlk b;
    // 19 letters are cut to 15, and byte 28 + 15 holds the terminator.
    b.InitBlock(1, "ABCDEFGHIJKLMNOPQRS", 4, 1, 0, 1, 0);
    EXPECT_EQ(b.Mgr().GetName(b.block), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(b.block[28 + 15], 0);
    // 14 letters and a two-byte letter: the letter does not fit whole.
    b.InitBlock(1, "ABCDEFGHIJKLMN\xC5\x82", 4, 1, 0, 1, 0);
    EXPECT_EQ(b.Mgr().GetName(b.block), "ABCDEFGHIJKLMN");
    // 13 letters plus a two-byte letter make exactly 15 bytes, so the whole name is kept.
    b.InitBlock(1, "ABCDEFGHIJKLM\xC5\x82", 4, 1, 0, 1, 0);
    EXPECT_EQ(b.Mgr().GetName(b.block), "ABCDEFGHIJKLM\xC5\x82");
}

TEST(BlkTest, IllegalVersionsAreLoggedAndReadWithTheVersionTwoLayout) {
    LogCatcher log;
    DataBlk b;
    BlkPut32(b.block, 0x80010002);
    // A bad word makes CheckVersionEx return 0 and log the word in hex. The block is still read
    // with the version-2 layout.
    EXPECT_EQ(b.CheckVersionEx("VAR"), 0);
    EXPECT_EQ(b.Mgr().Version(), 2u);
    EXPECT_TRUE(log.Has("Illegal block version -1(80010002)"));
    BlkPut32(b.block, 0x80000001);
    EXPECT_EQ(b.CheckVersionEx("VAR"), 1);
    EXPECT_EQ(b.Mgr().Version(), 1u);

    // Setting an out-of-range version writes the all-ones word, switches to the version-2 manager
    // and logs the variable name.
    b.SetVersion(5, "VAR");
    EXPECT_EQ(BlkGet32(b.block), 0xFFFFFFFFu);
    EXPECT_EQ(b.Mgr().Version(), 2u);
    EXPECT_TRUE(log.Has("Illegal block version 5 for VAR"));
}

TEST(BlkTest, TypeCodeOfTheBlockAndOfItsLayout) {
    DataBlk b;
    b.InitBlock(1, "V", 4, 1, 0, 1, 0);
    // Version 1 stores no type: the block object keeps it.
    EXPECT_EQ(b.GetTypeCode(), 4);
    b.AdoptTypeCode(2);
    EXPECT_EQ(b.GetTypeCode(), 2);
    DataBlk c;
    c.InitBlock(2, "V", 13, 1, 0, 1, 0);
    c.AdoptTypeCode(4);
    EXPECT_EQ(c.GetTypeCode(), 13);
}

TEST(BlkTest, LiveBlocksAreCounted) {
    const int32_t before = DataBlk::LiveCount();
    {
        DataBlk a;
        // The copy constructor counts as a live block too, and both are released at the end of the
        // scope.
        DataBlk b(a);
        EXPECT_EQ(DataBlk::LiveCount(), before + 2);
    }
    EXPECT_EQ(DataBlk::LiveCount(), before);
}

}  // namespace
}  // namespace kelda
