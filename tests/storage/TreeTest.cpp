/*
 * Tests the per-variable tree of data blocks in an archive file. Blocks go in through
 * AppendBlkToTree, and the test checks the level pointers kept in the variable record, the tree
 * blocks on disk and the chain linking the data blocks. Searches by time are compared with a
 * brute-force reference over the sorted begin times, and RemOldTree trims are compared with a
 * model of which blocks should land on the free list. Each test uses the fixture's fresh file and
 * record td; looping tests tear down, remove the file and set up again so every round starts
 * empty.
 */
#include "storage/Tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "storage/ArcFixture.h"

using arctest::ArcTest;

namespace {

class TreeTest : public ArcTest {
protected:
    // Each test gets a file with a directory and one newly created variable whose record, entry
    // position and record position are held in td.
    void SetUp() override {
        file = NewFile();
        ASSERT_EQ(file->CreateDir(10), 0);
        var = arctest::Var(u"TREE.VAR");
        ASSERT_EQ(file->OpenVar(var, td, kOpenCreate), 0);
    }
    void TearDown() override {
        if (file) file->Close();
    }

    // Appends one generated data block to the tree. The tree updates td.rec in memory and reports
    // where the block was placed, which is returned.
    uint32_t Append(uint32_t begin, uint32_t seed = 0) {
        std::vector<uint8_t> blk = arctest::MakeDataBlk(var.name, begin, seed);
        uint32_t pos = 0;
        int32_t r = file->AppendBlkToTree(td.rec, td.entry_pos, td.rec_pos, blk.data(), &pos);
        EXPECT_EQ(r, 0);
        return pos;
    }
    TreeBlk ReadTree(uint32_t pos) {
        TreeBlk tb{};
        // Masking with ~511 rounds a level pointer, which points inside its block, back to the
        // block's first byte.
        EXPECT_EQ(file->ReadBlk(&tb, pos & ~511u), 512);
        return tb;
    }
    VarRecord RecordOnDisk() {
        VarRecord rec{};
        // The record on disk is read at its position and must come back as 36 bytes.
        EXPECT_EQ(file->ReadAt(&rec, sizeof rec, td.rec_pos), 36);
        return rec;
    }
    // The last block whose begin time is at or before max(t, first begin).
    static size_t Reference(const std::vector<uint32_t>& begins, uint32_t t) {
        // Example: with begins {10, 20, 20, 30} and t = 25, upper_bound stops at index 3, so block
        // 2 (the last block beginning at 20) is chosen. A time of 5 is first raised to 10, which
        // gives block 0.
        t = std::max(t, begins.front());
        size_t i = std::upper_bound(begins.begin(), begins.end(), t) - begins.begin();
        return i - 1;
    }

    std::unique_ptr<ARCFILE> file;
    ArcVar var;
    TRENDDATA td;
};

TEST_F(TreeTest, ShapesAt1_2_64_65Blocks) {
    std::vector<uint32_t> pos;
    pos.push_back(Append(100));
    // A single block needs no tree block: level 0 points straight at the data block, and the
    // higher levels stay 0.
    EXPECT_EQ(td.rec.level[0].pos, pos[0]);
    EXPECT_EQ(td.rec.level[0].time, 100u);
    for (int l = 1; l <= 3; ++l)
        EXPECT_EQ(td.rec.level[l].pos, 0u);

    pos.push_back(Append(110));
    uint32_t l1 = td.rec.level[1].pos & ~511u;
    // Entries are 8 bytes each and start at byte 4 of a tree block, so a pointer to the byte after
    // the first entry is the block start plus 12.
    EXPECT_EQ(td.rec.level[1].pos, l1 + 12);
    EXPECT_EQ(td.rec.level[1].time, 100u);
    EXPECT_EQ(td.rec.level[0].pos, pos[1]);
    TreeBlk tb = ReadTree(l1);
    // Tag -1 marks a level-1 tree block, and an entry that is not yet used reads 0.
    EXPECT_EQ(tb.tag, -1);
    EXPECT_EQ(tb.entry[0].pos, pos[0]);
    EXPECT_EQ(tb.entry[0].time, 100u);
    EXPECT_EQ(tb.entry[1].pos, 0u);

    for (int i = 2; i < 64; ++i)
        pos.push_back(Append(100 + 10 * i));
    // 4 + 8 * 63 = 508: the level-1 block holds 63 blocks and level 0 holds the 64th.
    EXPECT_EQ(td.rec.level[1].pos, l1 + 508);  // 63 entries: full
    EXPECT_EQ(td.rec.level[2].pos, 0u);
    tb = ReadTree(l1);
    for (int i = 0; i < 63; ++i) {
        EXPECT_EQ(tb.entry[i].pos, pos[i]);
        EXPECT_EQ(tb.entry[i].time, 100u + 10 * i);
    }
    EXPECT_EQ(tb.reserved, 0u);

    // The 65th block moves the full level-1 block into a new level-2 block, and a fresh level-1
    // block takes the block that level 0 held.
    pos.push_back(Append(100 + 10 * 64));
    uint32_t l2 = td.rec.level[2].pos & ~511u;
    uint32_t l1b = td.rec.level[1].pos & ~511u;
    EXPECT_EQ(td.rec.level[2].pos, l2 + 12);
    EXPECT_EQ(td.rec.level[2].time, 100u);
    EXPECT_NE(l1b, l1);
    EXPECT_EQ(td.rec.level[1].pos, l1b + 12);
    // A level's time is the begin time of the first block under it, here block 63's begin time of
    // 730.
    EXPECT_EQ(td.rec.level[1].time, 100u + 10 * 63);
    EXPECT_EQ(td.rec.level[0].pos, pos[64]);
    TreeBlk top = ReadTree(l2);
    EXPECT_EQ(top.tag, -2);
    EXPECT_EQ(top.entry[0].pos, l1);
    EXPECT_EQ(top.entry[0].time, 100u);
    EXPECT_EQ(top.entry[1].pos, 0u);
    TreeBlk second = ReadTree(l1b);
    EXPECT_EQ(second.entry[0].pos, pos[63]);

    // The record on disk is the record in memory; the data blocks are chained.
    VarRecord disk = RecordOnDisk();
    EXPECT_EQ(std::memcmp(&disk, &td.rec, sizeof disk), 0);
    // The second word of each data block holds the position of the next data block.
    for (size_t i = 0; i + 1 < pos.size(); ++i) {
        uint32_t words[3] = {};
        ASSERT_EQ(file->ReadAt(words, 12, pos[i]), 12);
        EXPECT_EQ(words[1], pos[i + 1]) << i;
    }
    EXPECT_EQ(BLKFILE::TreeBeginTime(td.rec), 100u);
}

TEST_F(TreeTest, FullTreeIsRefusedBeforeAnythingChanges) {
    uint32_t p = Append(100);
    // A record whose three levels are at their last entry.
    VarRecord full = td.rec;
    full.level[1] = {p + 508, 50};
    full.level[2] = {p + 508, 40};
    full.level[3] = {p + 508, 30};
    // All three levels point at their last entry, which is the case TreeIsFull reports as full.
    ASSERT_TRUE(file->TreeIsFull(full));
    const VarRecord before = full;
    const std::vector<uint8_t> bytes = Bytes();
    const uint32_t used = file->UsedEnd();
    std::vector<uint8_t> blk = arctest::MakeDataBlk(var.name, 200);
    // pos starts at 1 so the check shows that a refused append resets it to 0.
    uint32_t pos = 1;
    EXPECT_EQ(file->AppendBlkToTree(full, td.entry_pos, td.rec_pos, blk.data(), &pos),
              kErrTreeFull);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(std::memcmp(&full, &before, sizeof full), 0);
    // Neither the used end nor any byte of the file may change.
    EXPECT_EQ(file->UsedEnd(), used);
    EXPECT_EQ(Bytes(), bytes);
    // One free place anywhere lets the block in.
    full.level[2] = {0, 0};
    EXPECT_FALSE(file->TreeIsFull(full));
}

TEST_F(TreeTest, FindBlkForTimeAgainstBruteForce) {
    std::mt19937 rng(20261212);
    // The sizes around 63, 64 and 65 cross the point where a second level appears. Each round
    // rebuilds the file from scratch.
    for (size_t n : {1u, 2u, 3u, 63u, 64u, 65u, 300u, 4033u, 4034u, 4500u}) {
        TearDown();
        fs.Remove(Path());
        td = TRENDDATA{};
        SetUp();
        std::vector<uint32_t> begins, positions;
        uint32_t t = 1000 + rng() % 50;
        for (size_t i = 0; i < n; ++i) {
            // About a third of the steps add 0, so runs of equal begin times occur.
            t += rng() % 3 == 0 ? 0 : 1 + rng() % 40;  // duplicates included
            begins.push_back(t);
            positions.push_back(Append(t));
        }
        // Edge queries are used: before every block, exactly at the last begin, far past the end,
        // and the largest time.
        std::vector<uint32_t> queries = {0,        1,          begins.front() - 1, begins.back(),
                                         t + 1000, 0xFFFFFFFFu};
        for (int q = 0; q < 300; ++q)
            queries.push_back(900 + rng() % (t - 800));
        for (int q = 0; q < 50; ++q)
            queries.push_back(begins[rng() % n]);
        for (uint32_t query : queries) {
            uint32_t found = 0;
            ASSERT_EQ(file->FindBlkForTime(td.rec, query, &found), 0);
            ASSERT_EQ(found, positions[Reference(begins, query)]) << "n=" << n << " t=" << query;
        }
    }
}

TEST_F(TreeTest, TimesFrom2048OnAreOrdinaryTimes) {
    std::vector<uint32_t> begins, positions;
    for (uint32_t i = 0; i < 130; ++i) {
        // The begin times run across 0x80000000, so times with the top bit set are searched like
        // any other times.
        begins.push_back(0x7FFFFF00u + i * 97);
        positions.push_back(Append(begins.back()));
    }
    for (uint32_t i = 0; i < 130; ++i) {
        uint32_t found = 0;
        ASSERT_EQ(file->FindBlkForTime(td.rec, begins[i] + 5, &found), 0);
        EXPECT_EQ(found, positions[i]);
    }
}

TEST_F(TreeTest, EmptyTreeFindsNothing) {
    uint32_t found = 1;
    EXPECT_EQ(file->FindBlkForTime(td.rec, 5000, &found), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(BLKFILE::TreeBeginTime(td.rec), 0u);
    TreeEntry e{};
    // On an empty tree the search at level 1 gives 1, level 4 is out of range, and a null record
    // position gives kErrNullArg.
    EXPECT_EQ(file->SeekInTree(td.rec, 5000, 1, &e), 1);
    EXPECT_EQ(file->SeekInTree(td.rec, 5000, 4, &e), kErrLevel);
    EXPECT_EQ(file->SeekPtrInAllBlk(0, 5000, 1, &e), kErrNullArg);
}

// Walks the committed free list.
std::set<uint32_t> FreeList(ARCFILE& f) {
    std::set<uint32_t> out;
    // The second word of each free block links to the next one. The size cap stops the walk on a
    // cycle, and a short read ends it.
    uint32_t p = f.Header().free_head;
    while (p != 0 && out.size() < 100000) {
        out.insert(p);
        uint32_t words[2] = {};
        if (f.ReadAt(words, 8, p) != 8) break;
        p = words[1];
    }
    return out;
}

TEST_F(TreeTest, TrimmingOldDataAgainstAModel) {
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        TearDown();
        fs.Remove(Path());
        td = TRENDDATA{};
        SetUp();
        size_t n = 1 + rng() % 4300;
        std::vector<uint32_t> begins, positions;
        for (size_t i = 0; i < n; ++i) {
            begins.push_back(1000 + 10 * static_cast<uint32_t>(i));
            positions.push_back(Append(begins.back(), static_cast<uint32_t>(i)));
        }
        // from ranges from below the first block to past the last one.
        uint32_t from = 900 + rng() % (10 * n + 200);
        // Model: every block before the one that holds `from` goes; a block
        // holds `from` when its successor begins at or after it.
        size_t keep = 0;
        // Example: with begins 1000, 1010, 1020 and from = 1015, keep is 1 and only block 0 goes.
        // With from = 1010, keep is 0 and nothing goes.
        while (keep + 1 < n && begins[keep + 1] < from)
            ++keep;
        uint32_t first = 0;
        ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, from, 0xFFFFFFFFu, &first), 0);
        std::set<uint32_t> freed = FreeList(*file);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(freed.count(positions[i]) == 1, i < keep) << "round " << round << " i=" << i;
        }
        if (keep > 0) {
            // first, the oldest kept block, is checked only when something was dropped.
            EXPECT_EQ(first, positions[keep]);
        }
        // The record on disk is the one in memory and the kept data is found.
        VarRecord disk = RecordOnDisk();
        EXPECT_EQ(std::memcmp(&disk, &td.rec, sizeof disk), 0);
        for (size_t i = keep; i < n; ++i) {
            uint32_t found = 0;
            // Times before `from` now read from `from` on.
            uint32_t t = std::max(begins[i] + 3, from);
            ASSERT_EQ(file->FindBlkForTime(td.rec, begins[i] + 3, &found), 0);
            ASSERT_EQ(found, positions[Reference(begins, t)])
                << "round " << round << " i=" << i << " n=" << n << " from=" << from
                << " keep=" << keep;
        }
        // A time of 0, or one just before from, must find a kept block, never a freed one.
        for (uint32_t t : {0u, from > 5 ? from - 5 : 0u}) {
            uint32_t found = 0;
            ASSERT_EQ(file->FindBlkForTime(td.rec, t, &found), 0);
            EXPECT_EQ(freed.count(found), 0u) << "a freed block was found";
        }
        // Freed blocks come back for new data and the tree stays sound.
        uint32_t next = begins.back() + 10;
        uint32_t p = Append(next, 99);
        if (!freed.empty()) {
            // The new block must take a place from the free list rather than growing the file.
            EXPECT_TRUE(freed.count(p)) << "freed blocks are reused first";
        }
        uint32_t found = 0;
        ASSERT_EQ(file->FindBlkForTime(td.rec, next, &found), 0);
        EXPECT_EQ(found, p);
        ASSERT_EQ(file->FindBlkForTime(td.rec, begins.back(), &found), 0);
        EXPECT_EQ(found, positions.back());
    }
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST_F(TreeTest, TrimmingTwiceAndBeforeTheBeginning) {
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < 200; ++i)
        positions.push_back(Append(1000 + 10 * i));
    uint32_t first = 0;
    ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, 500, 0xFFFFFFFFu, &first), 0);
    // A from before every block frees nothing.
    EXPECT_EQ(file->Header().free_head, 0u);  // nothing before the beginning
    ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, 1500, 0xFFFFFFFFu, &first), 0);
    // Block 49 begins at 1490 and block 50 at 1500, which is not before from, so block 49 is the
    // oldest kept. The tree's begin time becomes from itself.
    EXPECT_EQ(first, positions[49]);  // its successor begins at 1500
    EXPECT_EQ(BLKFILE::TreeBeginTime(td.rec), 1500u);
    ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, 2700, 0xFFFFFFFFu, &first), 0);
    EXPECT_EQ(first, positions[169]);
    std::set<uint32_t> freed = FreeList(*file);
    for (size_t i = 0; i < 169; ++i)
        EXPECT_TRUE(freed.count(positions[i])) << i;
    uint32_t found = 0;
    ASSERT_EQ(file->FindBlkForTime(td.rec, 0, &found), 0);
    // A query of 0 is raised to the begin time 2700, where block 170 begins, so it wins over the
    // kept block 169.
    EXPECT_EQ(found, positions[170]);  // the block that begins at `from`
    // Everything before the newest block.
    ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, 5000, 0xFFFFFFFFu, &first), 0);
    // With from past every block, only the newest block is kept, in level 0, and levels 1 and 2
    // are cleared.
    EXPECT_EQ(td.rec.level[1].pos, 0u);
    EXPECT_EQ(td.rec.level[2].pos, 0u);
    ASSERT_EQ(file->FindBlkForTime(td.rec, 0, &found), 0);
    EXPECT_EQ(found, positions.back());
    EXPECT_EQ(log.Count("RWErr"), 0);
}


// A from-time of 0 lies before every block: nothing is dropped, whatever the
// to-time, and every block still reads back as written.
TEST_F(TreeTest, TrimFromTimeZeroDropsNothing) {
    for (uint32_t to : {0u, 50u, 1500u, 0xFFFFFFFFu}) {
        TearDown();
        fs.Remove(Path());
        td = TRENDDATA{};
        SetUp();
        std::vector<uint32_t> positions;
        for (uint32_t i = 0; i < 100; ++i)
            positions.push_back(Append(1000 + 10 * i, i));
        const VarRecord before = td.rec;
        uint32_t first = 1;
        ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, 0, to, &first), 0) << "to=" << to;
        // first starts at 1 so the check shows that it is set to 0 when nothing is dropped.
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(file->Header().free_head, 0u) << "to=" << to;
        // A trim that drops nothing must not leave freed blocks waiting to be committed either.
        EXPECT_EQ(file->PendingFreeHead(), 0u);
        EXPECT_EQ(std::memcmp(&before, &td.rec, sizeof before), 0);
        VarRecord disk = RecordOnDisk();
        EXPECT_EQ(std::memcmp(&disk, &before, sizeof disk), 0);
        for (uint32_t i = 0; i < 100; ++i) {
            uint32_t found = 0;
            ASSERT_EQ(file->FindBlkForTime(td.rec, 1000 + 10 * i + 5, &found), 0);
            ASSERT_EQ(found, positions[i]) << "to=" << to << " i=" << i;
            std::vector<uint8_t> blk(512);
            ASSERT_EQ(file->ReadBlk(blk.data(), found), 512);
            const auto want = arctest::MakeDataBlk(var.name, 1000 + 10 * i, i);
            // The blocks are compared from byte 24 on.
            EXPECT_TRUE(std::equal(blk.begin() + 24, blk.end(), want.begin() + 24)) << i;
        }
    }
    EXPECT_EQ(log.Count("RWErr"), 0);
}

// Other writers enter a full level-1 block at level 2 by its insert position
// (the byte after its last entry), not by its first byte. Such a file trims
// exactly as one that names the block by its start.
TEST_F(TreeTest, TrimFollowsEntriesThatPointInsideTheirBlock) {
    const uint32_t n = 200;  // three full level-1 blocks and a fourth one
    std::vector<uint32_t> begins, positions;
    for (uint32_t i = 0; i < n; ++i) {
        begins.push_back(1000 + 10 * i);
        positions.push_back(Append(begins.back(), i));
    }
    const uint32_t l2 = td.rec.level[2].pos & ~511u;
    ASSERT_NE(l2, 0u);
    std::vector<uint8_t>& bytes = Bytes();
    std::vector<uint32_t> tree_blocks;
    for (int i = 0; i < 3; ++i) {
        // Level-2 entry i lies at byte 4 + 8 * i of its block. Each child starts on a 512-byte
        // boundary and is rewritten to child + 508, the byte after its last entry.
        const size_t at = l2 + 4 + 8 * i;
        const uint32_t child = arctest::Word(bytes, at);
        ASSERT_EQ(child % 512, 0u);
        tree_blocks.push_back(child);
        arctest::SetWord(bytes, at, child + 508);
    }
    // In the third level-1 block: the first two level-1 blocks and their
    // 126 data blocks go, and the blocks of the third before `from`.
    const uint32_t from = begins[150] + 3;
    uint32_t first = 0;
    ASSERT_EQ(file->RemOldTree(td.rec, td.rec_pos, from, 0xFFFFFFFFu, &first), 0);
    EXPECT_EQ(first, positions[150]);
    std::set<uint32_t> freed = FreeList(*file);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(freed.count(positions[i]) == 1, i < 150) << i;
    EXPECT_TRUE(freed.count(tree_blocks[0]));
    EXPECT_TRUE(freed.count(tree_blocks[1]));
    EXPECT_FALSE(freed.count(tree_blocks[2]));
    // 150 data blocks plus two level-1 tree blocks.
    EXPECT_EQ(freed.size(), 152u);
    for (uint32_t i = 150; i < n; ++i) {
        uint32_t found = 0;
        ASSERT_EQ(file->FindBlkForTime(td.rec, begins[i] + 5, &found), 0);
        EXPECT_EQ(found, positions[i]) << i;
    }
    EXPECT_EQ(log.Count("RWErr"), 0);
    // The file must log no "File " message as it follows the rewritten entries.
    EXPECT_EQ(log.Count("File "), 0);
}

}  // namespace
