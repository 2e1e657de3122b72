#include "storage/Trend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/KilledChild.h"
#include "storage/Xdos.h"
#include "storage/Pack.h"

using arctest::ArcTest;

namespace {

class TrendTest : public ArcTest {
protected:
    ArcVar MakeVar(const std::u16string& name, char kind = 'H') {
        ArcVar v = arctest::Var(name);
        v.kind = kind;
        v.group = grp.get();
        return v;
    }
};

TEST_F(TrendTest, WriterCreatesFileDirectoryAndVariable) {
    ArcVar v = MakeVar(u"T.ONE");
    PTREND t = PTREND::Adopt(new TREND(&v, 5000, TREND::kWrite, false));
    ASSERT_TRUE(t->HasFile());
    EXPECT_TRUE(fs.Exists(Path()));
    EXPECT_EQ(t->File()->Header().dir_blocks, 15u);
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 70; ++i) {
        auto blk = arctest::MakeDataBlk(v.name, 5000 + 60 * i, i);
        uint32_t p = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
        pos.push_back(p);
    }
    EXPECT_EQ(t->Data().tree_changed, 1);
    for (uint32_t i = 0; i < 70; ++i) {
        uint32_t p = 0;
        ASSERT_EQ(t->Seek(5000 + 60 * i + 30, &p), 0);
        ASSERT_EQ(p, pos[i]);
        kelda::DataBlk blk;
        ASSERT_EQ(t->ReadDataBlock(blk, p), 512);
        auto want = arctest::MakeDataBlk(v.name, 5000 + 60 * i, i);
        EXPECT_TRUE(std::equal(blk.block + 36, blk.block + 512, want.begin() + 36)) << i;
        EXPECT_EQ(blk.GetTypeCode(), 13);
    }
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST_F(TrendTest, ReaderSeesBlocksAppendedAfterItOpened) {
    ArcVar v = MakeVar(u"SHARED");
    PTREND writer = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    auto first = arctest::MakeDataBlk(v.name, 100);
    uint32_t p1 = 0;
    ASSERT_EQ(writer->AppendBlock(first.data(), &p1), 0);
    ArcVar rv = MakeVar(u"shared");
    PTREND reader = PTREND::Adopt(new TREND(&rv, 100, 0, false));
    ASSERT_TRUE(reader->HasFile());
    auto second = arctest::MakeDataBlk(v.name, 200);
    uint32_t p2 = 0;
    ASSERT_EQ(writer->AppendBlock(second.data(), &p2), 0);
    uint32_t found = 0;
    ASSERT_EQ(reader->Seek(250, &found), 0);
    EXPECT_EQ(found, p2);
}

// The writing trend of v in g's file.
PTREND WriterIn(FILEGRP* g, ArcVar& v) {
    v.group = g;
    PTREND writer = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    EXPECT_TRUE(writer->HasFile());
    return writer;
}

// A reader going on through adjacent blocks reads several at once; each
// block it gets is the block as the file holds it, also one rewritten after
// it was read ahead. Returns the file reads the walk took.
uint32_t WalkAdjacentBlocksWhileOneIsRewritten(FILEGRP* g) {
    kelda::FileLock lock;
    ArcVar v = arctest::Var(u"AHEAD");
    PTREND writer = WriterIn(g, v);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 16; ++i) {
        blocks.push_back(arctest::MakeDataBlk(v.name, 100 + 60 * i, i));
        uint32_t p = 0;
        EXPECT_EQ(writer->AppendBlock(blocks.back().data(), &p), 0);
        pos.push_back(p);
    }
    // The longest run of blocks in a row (tree blocks come between).
    size_t from = 0, len = 1, bestLen = 1;
    for (size_t i = 1; i < pos.size(); ++i) {
        len = pos[i] == pos[i - 1] + 512 ? len + 1 : 1;
        if (len > bestLen) bestLen = len, from = i + 1 - len;
    }
    EXPECT_GE(bestLen, 10u);
    ArcVar rv = v;
    PTREND reader = PTREND::Adopt(new TREND(&rv, 100, 0, false));
    EXPECT_TRUE(reader->HasFile());
    const uint32_t reads0 = kelda::DosTiming(kelda::kDosReadFile).HoldCount();
    auto readAndCompare = [&](size_t i, const std::vector<uint8_t>& want) {
        kelda::DataBlk blk;
        EXPECT_EQ(reader->ReadDataBlock(blk, pos[i]), 512) << i;
        EXPECT_TRUE(std::equal(blk.block + 36, blk.block + 512, want.begin() + 36)) << i;
    };
    readAndCompare(from, blocks[from]);
    readAndCompare(from + 1, blocks[from + 1]);
    // Rewritten after the reader has read past it.
    auto changed = arctest::MakeDataBlk(v.name, 100 + 60 * (from + 3), 99);
    uint32_t at = pos[from + 3];
    EXPECT_EQ(writer->WriteBlk512(changed.data(), &at), 0);
    readAndCompare(from + 2, blocks[from + 2]);
    readAndCompare(from + 3, changed);
    for (size_t i = from + 4; i < from + 10; ++i) readAndCompare(i, blocks[i]);
    return kelda::DosTiming(kelda::kDosReadFile).HoldCount() - reads0;
}

TEST_F(TrendTest, BlocksReadAheadAreReadAgainAfterAWrite) {
    WalkAdjacentBlocksWhileOneIsRewritten(grp.get());
    EXPECT_EQ(log.Count("RWErr"), 0);
}

// Runs a walk over a file group in a new real directory; gives its result.
uint32_t OnARealDirectory(uint32_t (*walk)(FILEGRP*)) {
    char tmpl[] = "/tmp/kelda-trend-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    uint32_t result = 0;
    {
        FILEGRP g(2, 'W', "REAL", "", dir, nullptr);
        result = walk(&g);
    }
    std::filesystem::remove_all(dir);
    return result;
}

TEST(TrendReadAhead, BlocksReadAheadOnARealDirectory) {
    // Ten blocks: one alone, then two reads of up to eight after the
    // rewrite, against ten reads of one block.
    EXPECT_LE(OnARealDirectory(WalkAdjacentBlocksWhileOneIsRewritten), 4u);
}

// Readers that follow each variable's links through a file whose variables
// were written in turn (each one's blocks lie among the others') get every
// block as the file holds it, also one rewritten after the run of blocks it
// lies in was read; the readers of the later variables find their blocks in
// the runs the first ones read. Returns the file reads of the walk.
uint32_t FollowLinksOfVariablesWrittenInTurn(FILEGRP* g) {
    kelda::FileLock lock;
    constexpr size_t kVars = 8, kBlocks = 12;
    std::vector<ArcVar> vars, readVars;
    vars.reserve(kVars);
    readVars.reserve(kVars);
    std::vector<PTREND> writers;
    for (size_t v = 0; v < kVars; ++v) {
        vars.push_back(arctest::Var(u"INTURN" + std::u16string(1, static_cast<char16_t>(u'A' + v))));
        writers.push_back(WriterIn(g, vars.back()));
    }
    std::vector<std::vector<std::vector<uint8_t>>> blocks(kVars);
    std::vector<std::vector<uint32_t>> pos(kVars);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        for (size_t v = 0; v < kVars; ++v) {
            blocks[v].push_back(arctest::MakeDataBlk(vars[v].name, 100 + 60 * i,
                                                     static_cast<uint32_t>(i * kVars + v)));
            uint32_t p = 0;
            EXPECT_EQ(writers[v]->AppendBlock(blocks[v].back().data(), &p), 0);
            pos[v].push_back(p);
        }
    }
    // Spread: the blocks of a variable are not in a row.
    EXPECT_NE(pos[0][1], pos[0][0] + 512);
    const uint32_t reads0 = kelda::DosTiming(kelda::kDosReadFile).HoldCount();
    for (size_t v = 0; v < kVars; ++v) {
        if (v == 2) {
            // Rewritten once the runs holding it were read.
            blocks[5][6] = arctest::MakeDataBlk(vars[5].name, 100 + 60 * 6, 999);
            uint32_t at = pos[5][6];
            EXPECT_EQ(writers[5]->WriteBlk512(blocks[5][6].data(), &at), 0);
        }
        readVars.push_back(vars[v]);
        PTREND reader = PTREND::Adopt(new TREND(&readVars.back(), 100, 0, false));
        EXPECT_TRUE(reader->HasFile());
        for (size_t i = 0; i < kBlocks; ++i) {
            kelda::DataBlk blk;
            EXPECT_EQ(reader->ReadDataBlock(blk, pos[v][i], i > 0), 512) << v << " " << i;
            EXPECT_TRUE(std::equal(blk.block + 36, blk.block + 512, blocks[v][i].begin() + 36))
                << v << " " << i;
        }
    }
    return kelda::DosTiming(kelda::kDosReadFile).HoldCount() - reads0;
}

TEST_F(TrendTest, ReadersFollowingLinksGetEveryBlockAsTheFileHoldsIt) {
    FollowLinksOfVariablesWrittenInTurn(grp.get());
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST(TrendReadAhead, ReadersFollowingLinksOnARealDirectoryShareRunsOfBlocks) {
    // 96 blocks: the first of each variable alone, a few runs of blocks
    // before and after the rewrite, and the readers' own tree and record
    // blocks, against 88 reads of one block for the linked ones alone.
    EXPECT_LE(OnARealDirectory(FollowLinksOfVariablesWrittenInTurn), 36u);
}

// The runs of blocks of all files keep within the process's budget: past
// it, readers read each block alone and still get every block as the file
// holds it; the runs' bytes go with their file.
TEST(TrendReadAhead, RunsOfBlocksKeepWithinTheBudgetOfAllFiles) {
    static uint64_t before = 0;
    before = BLKFILE::RunBytes();
    constexpr uint64_t kRun = 32 * 512;
    const uint64_t saved = BLKFILE::SetRunBudget(before + 2 * kRun);
    const uint32_t reads = OnARealDirectory([](FILEGRP* g) {
        const uint32_t r = FollowLinksOfVariablesWrittenInTurn(g);
        EXPECT_EQ(BLKFILE::RunBytes(), before + 2 * kRun);
        return r;
    });
    EXPECT_EQ(BLKFILE::RunBytes(), before);
    BLKFILE::SetRunBudget(before);
    // No run at all: each of the 88 linked blocks is read alone.
    EXPECT_GE(OnARealDirectory(FollowLinksOfVariablesWrittenInTurn), 88u);
    EXPECT_EQ(BLKFILE::RunBytes(), before);
    BLKFILE::SetRunBudget(saved);
    EXPECT_GT(reads, 36u);
}

// A reader seeking in a file this process writes finds each block the
// writer has appended since its last seek, though the tree and record
// blocks it read before are kept; a seek with nothing written between reads
// nothing. Returns the file reads of that second seek.
uint32_t SeekWhileTheWriterAppends(FILEGRP* g) {
    kelda::FileLock lock;
    ArcVar v = arctest::Var(u"SEEKER");
    PTREND writer = WriterIn(g, v);
    ArcVar rv = v;
    PTREND reader;
    std::vector<uint32_t> pos;
    uint32_t reads = UINT32_MAX;
    // Past 63 blocks the tree takes a second level.
    for (uint32_t i = 0; i < 140; ++i) {
        auto blk = arctest::MakeDataBlk(v.name, 100 + 60 * i, i);
        uint32_t p = 0;
        EXPECT_EQ(writer->AppendBlock(blk.data(), &p), 0);
        pos.push_back(p);
        if (!reader) reader = PTREND::Adopt(new TREND(&rv, 100, 0, false));
        for (uint32_t back : {0u, i / 2, i}) {
            uint32_t found = 0;
            EXPECT_EQ(reader->Seek(100 + 60 * (i - back) + 30, &found), 0);
            EXPECT_EQ(found, pos[i - back]) << i << " " << back;
        }
        if (i == 139) {
            const uint32_t reads0 = kelda::DosTiming(kelda::kDosReadFile).HoldCount();
            uint32_t found = 0;
            EXPECT_EQ(reader->Seek(100 + 60 * 70, &found), 0);
            EXPECT_EQ(found, pos[70]);
            reads = kelda::DosTiming(kelda::kDosReadFile).HoldCount() - reads0;
        }
    }
    return reads;
}

TEST_F(TrendTest, SeeksFindEveryBlockAppendedSinceTheLastOne) {
    SeekWhileTheWriterAppends(grp.get());
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST(TrendReadAhead, SeeksOnARealDirectoryFindEveryBlockAndReadKeptBlocksOnce) {
    EXPECT_EQ(OnARealDirectory(SeekWhileTheWriterAppends), 0u);
}

TEST_F(TrendTest, WithoutTheVariableEveryOperationGives115) {
    ArcVar w = MakeVar(u"PRESENT");
    { PTREND t = PTREND::Adopt(new TREND(&w, 100, TREND::kWrite, false)); }
    ArcVar v = MakeVar(u"ABSENT");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, 0, false));
    EXPECT_FALSE(t->HasFile());
    EXPECT_EQ(t->Status(), kErrNoVariable);
    std::vector<uint8_t> blk(512);
    uint32_t pos = 0;
    EXPECT_EQ(t->AppendBlock(blk.data(), &pos), kErrNotOpened);
    EXPECT_EQ(t->WriteBlk512(blk.data(), &pos), kErrNotOpened);
    EXPECT_EQ(t->RemOld(10, 20), kErrNotOpened);
    EXPECT_EQ(t->Seek(10, &pos), kErrNotOpened);
    kelda::DataBlk db;
    EXPECT_EQ(t->ReadDataBlock(db, 512), kErrNotOpened);
    EXPECT_EQ(t->ReportFileError(), 0);
    // No file is created by a reader.
    ArcVar d = MakeVar(u"DAY", 'D');
    PTREND td = PTREND::Adopt(new TREND(&d, 100, 0, false));
    EXPECT_FALSE(td->HasFile());
    EXPECT_TRUE(fs.List("/arc").size() == 1);
    PTREND none = PTREND::Adopt(new TREND(nullptr, 100, 0, false));
    EXPECT_EQ(none->Status(), -1);
    EXPECT_EQ(log.Count("TREND(pVar=NULL"), 1);
}

TEST_F(TrendTest, GetForKeepsTheTrendInsideItsPeriod) {
    ArcVar v = MakeVar(u"DAILY", 'D');
    const uint32_t day = 86400 * 100;
    PTREND a = TREND::GetFor(PTREND(), &v, day + 10, TREND::kWrite, false);
    ASSERT_TRUE(a->HasFile());
    EXPECT_EQ(a->File()->Kind(), 'D');
    EXPECT_EQ(a->PeriodBegin(), day);
    EXPECT_EQ(a->PeriodEnd(), day + 86400);
    EXPECT_EQ(TREND::GetFor(a, &v, day + 86399, TREND::kWrite, false).Get(), a.Get());
    PTREND b = TREND::GetFor(a, &v, day + 86400, TREND::kWrite, false);  // end is exclusive
    EXPECT_NE(b.Get(), a.Get());
    EXPECT_EQ(b->PeriodBegin(), day + 86400);
    EXPECT_EQ(TREND::PeriodTest(nullptr, 5), 2);
    EXPECT_EQ(TREND::PeriodTest(a.Get(), day - 1), -1);
    EXPECT_EQ(TREND::PeriodTest(a.Get(), day), 0);
    EXPECT_EQ(TREND::PeriodTest(a.Get(), day + 86400), 1);
    EXPECT_EQ(grp->KindMap('D')->size(), 2u);
    EXPECT_EQ(fs.List("/arc").size(), 2u);
}

TEST_F(TrendTest, ABlockOfAnotherVariableIsRefused) {
    ArcVar v = MakeVar(u"MINE");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    auto foreign = arctest::MakeDataBlk(u"THEIRS", 100);
    uint32_t p = 0;
    ASSERT_EQ(t->AppendBlock(foreign.data(), &p), 0);
    kelda::DataBlk blk;
    EXPECT_EQ(t->ReadDataBlock(blk, p), kErrBadBlock);
    EXPECT_EQ(log.Count("RWErr ReadDataBlock"), 1);
    EXPECT_EQ(t->ReportFileError(), 0);  // already reported
    // An older layout names its variable in the block itself.
    std::vector<uint8_t> old(512, 0);
    uint32_t w0 = 0x80000001u, begin = 200;
    std::memcpy(&old[0], &w0, 4);
    std::memcpy(&old[8], &begin, 4);
    std::memcpy(&old[28], "mine", 4);
    ASSERT_EQ(t->AppendBlock(old.data(), &p), 0);
    EXPECT_EQ(t->ReadDataBlock(blk, p), 512);
}

// A block whose version word is illegal is still read: the version-2 layout
// and, for its records, the codec of the variable's group.
TEST_F(TrendTest, BlockWithAnIllegalVersionIsReadWithTheGroupsCodec) {
    ArcVar v = MakeVar(u"ODD");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    for (uint32_t word : {0x80010002u, 0xFFFFFFFFu, 0x80000003u}) {
        auto blk = arctest::MakeDataBlk(v.name, 300, word);
        arctest::SetWord(blk, 0, word);
        uint32_t p = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
        log.Clear();
        kelda::DataBlk db;
        ASSERT_EQ(t->ReadDataBlock(db, p), 512) << std::hex << word;
        EXPECT_EQ(log.Count("Illegal block version"), 1) << std::hex << word;
        EXPECT_EQ(log.Count("RWErr"), 0);
        EXPECT_EQ(db.Mgr().Version(), 2u);
        EXPECT_EQ(db.BeginTime(), 300u);
        EXPECT_TRUE(std::equal(db.block + 36, db.block + 512, blk.begin() + 36));
        kelda::PackVar group_var;
        group_var.type_code = 13;
        group_var.pack_version = 1;
        kelda::RDSTAT cur;
        cur.Init(&db, &group_var);
        EXPECT_EQ(cur.codec, kelda::PACK::ForVersion(1));
    }
}

// The cursor's label names the block by the position it was read from.
TEST_F(TrendTest, CursorLabelNamesThePositionOfTheBlockRead) {
    ArcVar v = MakeVar(u"LABELLED");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    std::vector<uint32_t> written;
    for (uint32_t i = 0; i < 3; ++i) {
        auto blk = arctest::MakeDataBlk(v.name, 86400 + 3661 + i, i);
        uint32_t p = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
        written.push_back(p);
    }
    kelda::PackVar pv;
    pv.log_name = "GRP1.LABELLED.S";
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t p = 0;
        ASSERT_EQ(t->Seek(86400 + 3661 + i, &p), 0);
        kelda::DataBlk db;
        ASSERT_EQ(t->ReadDataBlock(db, p), 512);
        kelda::RDSTAT cur;
        cur.Init(&db, &pv);
        char index[16];
        std::snprintf(index, sizeof index, "%08X", written[i]);
        EXPECT_EQ(cur.Label(), "GRP1.LABELLED.S[1980-01-02 01:01:0" + std::to_string(1 + i) +
                                   ": " + index + ".0]");
    }
}

TEST_F(TrendTest, TrimThroughTheTrend) {
    ArcVar v = MakeVar(u"TRIM");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    std::vector<uint32_t> pos;
    for (uint32_t i = 0; i < 100; ++i) {
        auto blk = arctest::MakeDataBlk(v.name, 1000 + 10 * i);
        uint32_t p = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
        pos.push_back(p);
    }
    uint32_t first = 0;
    ASSERT_EQ(t->RemOld(1500, 0xFFFFFFFFu, &first), 0);
    EXPECT_EQ(first, pos[49]);
    uint32_t found = 0;
    ASSERT_EQ(t->Seek(0, &found), 0);
    EXPECT_EQ(found, pos[50]);
}

// A trim from time 0 keeps every block of the variable readable.
TEST_F(TrendTest, TrimFromTimeZeroKeepsEveryBlock) {
    ArcVar v = MakeVar(u"TRIM0");
    PTREND t = PTREND::Adopt(new TREND(&v, 100, TREND::kWrite, false));
    for (uint32_t i = 0; i < 100; ++i) {
        auto blk = arctest::MakeDataBlk(v.name, 1000 + 10 * i, i);
        uint32_t p = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
    }
    ASSERT_EQ(t->RemOld(0, 0), 0);
    for (uint32_t i = 0; i < 100; ++i) {
        uint32_t p = 0;
        ASSERT_EQ(t->Seek(1000 + 10 * i, &p), 0);
        kelda::DataBlk blk;
        ASSERT_EQ(t->ReadDataBlock(blk, p), 512) << i;
        EXPECT_EQ(blk.BeginTime(), 1000 + 10 * i);
    }
    EXPECT_EQ(t->File()->Header().free_head, 0u);
}

TEST_F(TrendTest, CreateRetargetsATrend) {
    ArcVar v = MakeVar(u"MOVING", 'D');
    PTREND t = PTREND::Adopt(new TREND(&v, 86400 * 5, TREND::kWrite, false));
    ASSERT_TRUE(t->HasFile());
    auto blk = arctest::MakeDataBlk(v.name, 86400 * 5);
    uint32_t p = 0;
    ASSERT_EQ(t->AppendBlock(blk.data(), &p), 0);
    t->Create(&v, 86400 * 6, TREND::kWrite, false);
    ASSERT_TRUE(t->HasFile());
    EXPECT_EQ(t->PeriodBegin(), 86400u * 6);
    EXPECT_EQ(t->Data().rec.level[0].pos, 0u);  // the new day's file has no block yet
    EXPECT_EQ(grp->KindMap('D')->size(), 2u);
    t->Create(nullptr, 0, 0, false);
    EXPECT_FALSE(t->HasFile());
    EXPECT_EQ(t->Status(), -1);
    EXPECT_EQ(log.Count("Create(pVar=NULL"), 1);
}

// ---- crash safety ----

struct Ack {
    uint32_t blocks;  // blocks 0..blocks-1 were written and flushed
    uint32_t from;    // data before this time may have been dropped
};

uint32_t BeginOf(uint32_t k) {
    return 100000 + 10 * k;
}

// Appends blocks until killed, acknowledging every flush through the pipe.
[[noreturn]] void RunWriter(const std::string& dir, int fd) {
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "CRASH", "", dir, nullptr);
    ArcVar v = arctest::Var(u"CRASH.VAR");
    v.group = &g;
    PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), TREND::kWrite, false));
    if (!t->HasFile()) _exit(2);
    const VarRecord& rec = t->Data().rec;
    uint32_t k = rec.level[0].pos ? (rec.level[0].time - BeginOf(0)) / 10 + 1 : 0;
    uint32_t from = 0;
    for (uint32_t n = 0; n < 3000; ++n, ++k) {
        auto blk = arctest::MakeDataBlk(v.name, BeginOf(k), k);
        uint32_t p = 0;
        if (t->AppendBlock(blk.data(), &p) != 0) _exit(3);
        if (k % 64 == 63 && k >= 200) {
            from = BeginOf(k - 200);
            if (t->RemOld(from, 0xFFFFFFFFu) != 0) _exit(4);
        }
        if (k % 8 == 7) {
            if (t->File()->FlushNow() != 0) _exit(5);
            Ack a{k + 1, from};
            if (write(fd, &a, sizeof a) != sizeof a) _exit(6);
        }
    }
    _exit(0);
}

// A new writer starts its trim mark afresh; what earlier ones dropped stays dropped.
void Take(Ack& acked, const Ack& a) {
    acked.blocks = a.blocks;
    acked.from = std::max(acked.from, a.from);
}

TEST(TrendCrashSafety, KilledWriterLeavesFilesThatOpenWithEveryFlushedBlock) {
    char tmpl[] = "/tmp/kelda-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::mt19937 rng(12122026);
    Ack acked{0, 0};
    uint32_t verified = 0;
    for (int round = 0; round < 16; ++round) {
        kelda_test::KilledChild writer;
        ASSERT_NO_FATAL_FAILURE(
            kelda_test::ForkWriter([&](int fd) { RunWriter(dir, fd); }, &writer));
        if (round % 4 == 0) {
            usleep(rng() % 3000);  // anywhere, the file's creation included
        } else {
            uint32_t wanted = 8 + rng() % 30;
            Ack a{};
            for (uint32_t got = 0; got < wanted && read(writer.fd, &a, sizeof a) == sizeof a;
                 ++got) {
                Take(acked, a);
            }
            usleep(rng() % 400);
        }
        const int status = kelda_test::KillAndWait(writer);
        Ack a{};
        while (read(writer.fd, &a, sizeof a) == sizeof a)
            Take(acked, a);  // flushed before the kill
        close(writer.fd);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "writer failed with " << WEXITSTATUS(status);

        kelda::FileLock lock;
        FILEGRP g(2, 'W', "CRASH", "", dir, nullptr);
        PARCFILE f(new ARCFILE(&g, 'H', 0));
        int32_t r = acked.blocks ? f.Open() : f.OpenDir(0);
        ASSERT_EQ(r, 0) << "round " << round;
        if (acked.blocks == 0) continue;
        ArcVar v = arctest::Var(u"CRASH.VAR");
        TRENDDATA td;
        ASSERT_EQ(f->OpenVar(v, td, 0), 0) << "round " << round;
        // One trim may have run after the last acknowledgement: at the next
        // k with k % 64 == 63, dropping what lies 200 blocks back.
        const uint32_t next_trim = acked.blocks + (127 - acked.blocks % 64) % 64;
        for (uint32_t k = 0; k < acked.blocks; ++k) {
            if (BeginOf(k) < acked.from || k + 200 < next_trim) continue;
            ++verified;
            uint32_t pos = 0;
            ASSERT_EQ(f->FindBlkForTime(td.rec, BeginOf(k) + 5, &pos), 0);
            kelda::DataBlk db;
            ASSERT_EQ(f.ReadDataBlk(db, pos), 512) << "round " << round << " k=" << k;
            std::vector<uint8_t> blk(db.block, db.block + 512);
            auto want = arctest::MakeDataBlk(v.name, BeginOf(k), k);
            ASSERT_EQ(arctest::Word(blk, 8), BeginOf(k)) << "round " << round << " k=" << k;
            ASSERT_TRUE(std::equal(blk.begin() + 24, blk.end(), want.begin() + 24))
                << "round " << round << " k=" << k;
        }
    }
    EXPECT_GT(acked.blocks, 64u);
    EXPECT_GT(verified, 100u);
    std::filesystem::remove_all(dir);
}

}  // namespace
