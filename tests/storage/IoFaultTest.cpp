// I/O errors under the archive files: chosen reads, writes, flushes and opens
// fail through a seam over the in-memory file system and over the real file
// layer on a real directory; a failure is an error status and a log line,
// never a second record, lost blocks or a silent success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/FaultFs.h"
#include "storage/KelEnv.h"
#include "storage/KilledChild.h"
#include "storage/Trend.h"

namespace {

using arctest::FaultFs;
using arctest::Word;

// Blocks of the used area of a format-2 file that neither the directory, a
// variable record, a tree nor the free list names, read from its bytes.
uint32_t UnnamedBlocks(const std::vector<uint8_t>& b) {
    auto w = [&](uint64_t at) { return at + 4 <= b.size() ? Word(b, at) : 0u; };
    std::set<uint32_t> named;
    std::function<void(uint32_t, int)> tree = [&](uint32_t p, int level) {
        if (!named.insert(p).second) return;
        for (uint32_t e = 0; e < 63; ++e) {
            const uint32_t child = w(p + 4 + 8 * e);
            if (child == 0) break;
            if (child == kRemovedEntry) continue;
            if (level == 1) {
                named.insert(child);
            } else {
                tree(child, level - 1);
            }
        }
    };
    for (uint32_t bucket = 1; bucket <= w(28); ++bucket) {
        for (uint32_t p = bucket * 512; p != 0 && named.insert(p).second; p = w(p + 4)) {
            for (uint32_t e = 0; e < 63; ++e) {
                const uint32_t rec = w(p + 12 + 8 * e);
                if (w(p + 8 + 8 * e) == 0) continue;
                named.insert(rec & ~511u);
                if (w(rec + 4) != 0) named.insert(w(rec + 4));
                for (int level = 1; level <= 3; ++level) {
                    if (w(rec + 4 + 8 * level) != 0) tree(w(rec + 4 + 8 * level) & ~511u, level);
                }
            }
        }
    }
    if (w(32) != 0) named.insert(w(32) & ~511u);
    for (uint32_t p = w(16); p != 0 && named.insert(p).second;)
        p = w(p + 4);
    uint32_t unnamed = 0;
    for (uint32_t p = 512; p < w(20); p += 512)
        unnamed += named.count(p) ? 0 : 1;
    return unnamed;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t BeginOf(uint32_t k) {
    return 100000 + 10 * k;
}

// The 512 bytes are block k of Line1.Flow as the test wrote it: its begin
// time, and its samples byte for byte (the header words between are the
// file's own).
::testing::AssertionResult IsBlockK(const uint8_t* block, uint32_t k) {
    const auto want = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(k), k);
    const std::vector<uint8_t> got(block, block + 512);
    if (Word(got, 8) != BeginOf(k))
        return ::testing::AssertionFailure() << "begins at " << Word(got, 8) << ", not " << BeginOf(k);
    if (!std::equal(got.begin() + 36, got.end(), want.begin() + 36))
        return ::testing::AssertionFailure() << "other samples";
    return ::testing::AssertionSuccess();
}

// Every block of the variable from its first, along the chain, as read
// through a reader's trend: the status of the first failure, or 0.
int32_t ReadChain(TREND& t, std::vector<std::vector<uint8_t>>* out) {
    uint32_t pos = 0;
    int32_t r = t.Seek(0, &pos);
    if (r < 0) return r;
    kelda::DataBlk blk;
    if (pos != 0 && (r = t.ReadDataBlock(blk, pos)) < 0) return r;
    while (pos != 0) {
        out->emplace_back(blk.block, blk.block + 512);
        if ((r = t.ReadNextBlock(blk, &pos)) < 0) return r;
    }
    return 0;
}

// The same seam over the in-memory file system (false) and over the real
// file layer on a real directory (true).
class IoFaultTest : public ::testing::TestWithParam<bool> {
protected:
    bool Real() const { return GetParam(); }
    std::string Dir() const { return Real() ? tmp.path() + "/" : std::string("/arc/"); }
    std::string PathOf(const std::string& group) const {
        return Dir() + "Hxxxxxxxx-" + group + ".qkf";
    }
    std::vector<uint8_t> Bytes(const std::string& group) {
        return Real() ? ReadFileBytes(PathOf(group)) : mem.Bytes(PathOf(group));
    }
    // The group as a new start of the program makes it: it knows its files
    // from the directory.
    std::unique_ptr<FILEGRP> Group(const std::string& name, char mode = 'W') {
        auto g = std::make_unique<FILEGRP>(2, mode, name, "", Dir(), nullptr);
        g->SetPars(2, 1, 0, 0, 0);
        return g;
    }
    ArcVar VarOf(FILEGRP* g) {
        ArcVar v = arctest::Var(u"Line1.Flow");
        v.group = g;
        return v;
    }
    // A group made anew, its variable and the variable's trend for a time.
    struct Handle {
        std::unique_ptr<FILEGRP> g;
        ArcVar v;
        PTREND t;
    };
    std::unique_ptr<Handle> Open(const std::string& group, uint32_t time, uint32_t mode,
                                 char group_mode = 'W') {
        auto h = std::make_unique<Handle>();
        h->g = Group(group, group_mode);
        h->v = VarOf(h->g.get());
        h->t = PTREND::Adopt(new TREND(&h->v, time, mode, false));
        return h;
    }
    // Appends blocks k = from .. to-1 of the variable through a writer's trend.
    void Append(TREND& t, uint32_t from, uint32_t to) {
        for (uint32_t k = from; k < to; ++k) {
            auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(k), k);
            uint32_t pos = 0;
            ASSERT_EQ(t.AppendBlock(blk.data(), &pos), 0) << k;
        }
    }
    // The blocks a reader finds are those written, k = 0 .. n-1.
    // (Read as a reading group does: it never writes.)
    void ExpectBlocks(const std::string& group, uint32_t n) {
        auto h = Open(group, BeginOf(0), 0, 'R');
        TREND* t = h->t.Get();
        ASSERT_TRUE(t->HasFile()) << t->Status();
        std::vector<std::vector<uint8_t>> got;
        ASSERT_EQ(ReadChain(*t, &got), 0);
        ASSERT_EQ(got.size(), n);
        for (uint32_t k = 0; k < n; ++k) {
            EXPECT_TRUE(IsBlockK(got[k].data(), k)) << k;
        }
    }

    kelda_test::TempDir tmp;
    arcio::MemFileSystem mem;
    FaultFs fault{GetParam() ? arcio::Fs() : static_cast<arcio::FileSystem&>(mem)};
    arcio::ScopedFileSystem scope{&fault};
    arctest::LogCapture log;
    kelda::FileLock lock;
};

INSTANTIATE_TEST_SUITE_P(MemAndDisk, IoFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(IoFaultTest, AFailedReadDuringALookupFailsItAndCreatesNothing) {
    struct Case {
        const char* what;
        bool record;  // the record's block, else the bucket's directory block
        uint32_t mode;
    } cases[] = {
        {"writer, record", true, TREND::kWrite},
        {"writer, directory", false, TREND::kWrite},
        {"reader, record", true, 0},
        {"reader, directory", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "LOOKUP" + std::to_string(n++);
        TRENDDATA written;
        uint32_t bucket = 0;
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile());
            Append(*t, 0, 10);
            written = t->Data();
            bucket = t->File()->DirBucket(h->v);
        }
        const std::vector<uint8_t> before = Bytes(name);
        const uint32_t target = c.record ? written.rec_pos & ~511u : bucket;
        fault.failed = 0;
        fault.rule = [&](const FaultFs::Call& call) {
            return call.op == "Read" && (call.pos & ~511u) == target;
        };
        {
            // The program starts again, and reading the block fails.
            auto h = Open(name, BeginOf(10), c.mode);
            TREND* t = h->t.Get();
            EXPECT_GE(fault.failed, 1) << c.what;
            EXPECT_FALSE(t->HasFile()) << c.what;
            EXPECT_EQ(t->Status(), kErrDos) << c.what;
        }
        fault.rule = nullptr;
        EXPECT_EQ(Bytes(name), before) << c.what;
        {
            // Tried again, the writer finds its record and goes on.
            auto h = Open(name, BeginOf(10), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile()) << c.what;
            EXPECT_EQ(t->Data().rec_pos, written.rec_pos) << c.what;
            EXPECT_EQ(t->Data().entry_pos, written.entry_pos) << c.what;
            Append(*t, 10, 15);
        }
        ExpectBlocks(name, 15);
    }
}

TEST_P(IoFaultTest, FilesThatCannotBeOpenedOrCreatedSetTheStatus) {
    {
        auto h = Open("OPEN", BeginOf(0), TREND::kWrite);
        TREND* t = h->t.Get();
        ASSERT_TRUE(t->HasFile());
        Append(*t, 0, 3);
    }
    fault.rule = [](const FaultFs::Call& c) { return c.op == "Open" || c.op == "Create"; };
    for (uint32_t mode : {0u, TREND::kWrite}) {
        auto h = Open("OPEN", BeginOf(0), mode);
        TREND* t = h->t.Get();
        EXPECT_FALSE(t->HasFile()) << mode;
        EXPECT_EQ(t->Status(), kErrOpen) << mode;
    }
    // A writer whose file cannot be made.
    auto h = Open("NEW", BeginOf(0), TREND::kWrite);
    TREND* t = h->t.Get();
    EXPECT_FALSE(t->HasFile());
    EXPECT_EQ(t->Status(), kErrOpen);
    fault.rule = nullptr;
    // A reader that finds no file for its time has no error.
    auto none_h = Open("NONE", BeginOf(0), 0);
    TREND* none = none_h->t.Get();
    EXPECT_FALSE(none->HasFile());
    EXPECT_EQ(none->Status(), 0);
}

TEST_P(IoFaultTest, FailedFlushesAreLoggedWithTheirFileOncePerRun) {
    auto h = Open("FLUSH", BeginOf(0), TREND::kWrite);
    TREND* t = h->t.Get();
    ASSERT_TRUE(t->HasFile());
    Append(*t, 0, 2);
    const std::string line = "Flush: " + PathOf("FLUSH") + ": ";
    auto lines = [&] {
        int n = 0;
        for (const auto& l : log.cap.LogLines())
            n += l.rfind(line, 0) == 0 ? 1 : 0;
        return n;
    };
    bool failing = true;
    fault.rule = [&](const FaultFs::Call& c) { return c.op == "Sync" && failing; };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t->File()->FlushNow(), -static_cast<int32_t>(platform::kErrorIoDevice));
    EXPECT_EQ(lines(), 1);
    failing = false;
    EXPECT_EQ(t->File()->FlushNow(), 0);
    failing = true;
    EXPECT_LT(t->File()->FlushNow(), 0);
    EXPECT_LT(t->File()->FlushNow(), 0);
    EXPECT_EQ(lines(), 2);
    fault.rule = nullptr;
}

TEST_P(IoFaultTest, ABlockLeftUnlinkedIsReclaimedByTheNextWriter) {
    const std::string name = "LEAK";
    uint32_t lost = 0;
    {
        auto h = Open(name, BeginOf(0), TREND::kWrite);
        TREND* t = h->t.Get();
        ASSERT_TRUE(t->HasFile());
        Append(*t, 0, 70);
        // The new block is taken, then writing it fails.
        lost = t->File()->UsedEnd();
        fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && c.pos == lost; };
        auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(70), 70);
        uint32_t pos = 0;
        EXPECT_LT(t->AppendBlock(blk.data(), &pos), 0);
        fault.rule = nullptr;
        EXPECT_EQ(t->File()->UsedEnd(), lost + 512);
    }
    EXPECT_EQ(UnnamedBlocks(Bytes(name)), 1u);
    {
        auto h = Open(name, BeginOf(70), TREND::kWrite);
        TREND* t = h->t.Get();
        ASSERT_TRUE(t->HasFile());
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u);
        EXPECT_EQ(log.cap.CountPrefix("1 unused blocks of file " + PathOf(name)), 1);
        auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(70), 70);
        uint32_t pos = 0;
        ASSERT_EQ(t->AppendBlock(blk.data(), &pos), 0);
        EXPECT_EQ(pos, lost);
        EXPECT_EQ(t->File()->UsedEnd(), lost + 512);
    }
    ExpectBlocks(name, 71);
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST_P(IoFaultTest, AnAppendThatFailsBeforeItsTreeLeavesReadersUndisturbed) {
    // The new block is written and linked, then the record's write fails:
    // a reader ends its chain at the newest block the tree has.
    auto h = Open("HALF", BeginOf(0), TREND::kWrite);
    Append(*h->t, 0, 5);
    const uint32_t rec_pos = h->t->Data().rec_pos;
    fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && c.pos == rec_pos; };
    auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(5), 5);
    uint32_t pos = 0;
    EXPECT_LT(h->t->AppendBlock(blk.data(), &pos), 0);
    fault.rule = nullptr;
    log.Clear();
    ExpectBlocks("HALF", 5);
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST_P(IoFaultTest, AFailedReadOfTheNewestBlockFailsTheAppendAndKeepsTheChain) {
    auto h = Open("CHAIN", BeginOf(0), TREND::kWrite);
    TREND* t = h->t.Get();
    ASSERT_TRUE(t->HasFile());
    Append(*t, 0, 5);
    const VarRecord before = t->Data().rec;
    const uint32_t end = t->File()->UsedEnd();
    fault.rule = [&](const FaultFs::Call& c) {
        return c.op == "Read" && c.pos == before.level[0].pos;
    };
    auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(5), 5);
    uint32_t pos = 0;
    EXPECT_EQ(t->AppendBlock(blk.data(), &pos), kErrDos);
    EXPECT_GE(fault.failed, 1);
    fault.rule = nullptr;
    // Nothing was taken or entered: the sample waits in its buffer.
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(t->File()->UsedEnd(), end);
    EXPECT_EQ(std::memcmp(&t->Data().rec, &before, sizeof before), 0);
    Append(*t, 5, 8);
    h.reset();
    ExpectBlocks("CHAIN", 8);
    EXPECT_EQ(UnnamedBlocks(Bytes("CHAIN")), 0u);
}

TEST_P(IoFaultTest, ABlockOfAFailedAppendGoesBackToTheFreeListOrToTheNextWritersReclaim) {
    // The append writes its block, then linking it or entering it fails; the
    // write path appends the block again. The first block is never left
    // unnamed: given back at once, or, when that fails too, recognised by
    // the next writer as a copy of the block the tree names.
    struct Case {
        const char* what;
        bool link;        // the link into the previous block fails, else the record's write
        bool give_back;   // the give-back's commit succeeds
    } cases[] = {
        {"link, given back", true, true},
        {"record, given back", false, true},
        {"link, reclaimed", true, false},
        {"record, reclaimed", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "AGAIN" + std::to_string(n++);
        uint32_t lost = 0;
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile()) << c.what;
            Append(*t, 0, 5);
            const uint32_t at = c.link ? t->Data().rec.level[0].pos : t->Data().rec_pos;
            lost = t->File()->UsedEnd();
            fault.failed = 0;
            // Without the give-back every write into the block after its
            // own fails.
            int into_lost = 0;
            fault.rule = [&](const FaultFs::Call& call) {
                if (call.op != "Write") return false;
                if (call.pos == at) return true;
                return !c.give_back && (call.pos & ~511u) == lost && ++into_lost > 1;
            };
            auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(5), 5);
            uint32_t pos = 0;
            EXPECT_LT(t->AppendBlock(blk.data(), &pos), 0) << c.what;
            EXPECT_GE(fault.failed, 1) << c.what;
            fault.rule = nullptr;
            Append(*t, 5, 7);
            if (c.give_back) {
                EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << c.what;
                // The block given back takes the sample again.
                EXPECT_EQ(t->File()->UsedEnd(), lost + 1024) << c.what;
            }
        }
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), c.give_back ? 0u : 1u) << c.what;
        log.Clear();
        Open(name, BeginOf(7), TREND::kWrite);  // the next writer looks for unused blocks
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << c.what;
        EXPECT_EQ(log.cap.CountPrefix("1 unused blocks of file " + PathOf(name)),
                  c.give_back ? 0 : 1)
            << c.what;
        ExpectBlocks(name, 7);
        EXPECT_EQ(log.Count("RWErr"), 0) << c.what;
    }
}

TEST_P(IoFaultTest, AWriterStoppedAtAnyWriteOfATrimLeavesAFileThatReadsAndLosesNoBlock) {
    // Every write from the n-th on fails until the writer is gone, as if it
    // had been killed there; the next writer and the readers find every
    // block the trim kept, and no block that nothing names.
    const uint32_t from = BeginOf(130);
    for (int n = 0;; ++n) {
        const std::string name = "STOP" + std::to_string(n);
        int writes = 0;
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile());
            Append(*t, 0, 200);
            fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && ++writes > n; };
            t->RemOld(from, 0xFFFFFFFFu);
        }
        fault.rule = nullptr;
        {
            auto h = Open(name, BeginOf(200), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile()) << n;
        }
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << "stopped at write " << n;
        auto h = Open(name, BeginOf(0), 0);
        TREND* t = h->t.Get();
        ASSERT_TRUE(t->HasFile());
        for (uint32_t k = 130; k < 200; k += 7) {
            uint32_t pos = 0;
            ASSERT_EQ(t->Seek(BeginOf(k) + 5, &pos), 0) << n << " " << k;
            kelda::DataBlk blk;
            ASSERT_EQ(t->ReadDataBlock(blk, pos), 512) << n << " " << k;
            EXPECT_EQ(blk.BeginTime(), BeginOf(k)) << n << " " << k;
            EXPECT_TRUE(IsBlockK(blk.block, k)) << n << " " << k;
        }
        EXPECT_EQ(log.Count("RWErr"), 0) << "stopped at write " << n;
        if (writes <= n) break;  // the trim ran to its end
    }
}

TEST_P(IoFaultTest, AWriterStoppedAtAnyWriteOfAnAppendLeavesAFileThatGoesOn) {
    // The 65th block starts a second tree level. Every write from the n-th
    // on fails until the writer is gone; the next writer appends and trims,
    // and the readers find every block kept, with nothing lost.
    for (int n = 0;; ++n) {
        const std::string name = "APP" + std::to_string(n);
        int writes = 0;
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile());
            Append(*t, 0, 64);
            fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && ++writes > n; };
            auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(64), 64);
            uint32_t pos = 0;
            t->AppendBlock(blk.data(), &pos);
        }
        fault.rule = nullptr;
        {
            auto h = Open(name, BeginOf(64), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile());
            const VarRecord& rec = t->Data().rec;
            const uint32_t next = (rec.level[0].time - BeginOf(0)) / 10 + 1;
            Append(*t, next, 140);
            ASSERT_EQ(t->RemOld(BeginOf(100), 0xFFFFFFFFu), 0);
        }
        Open(name, BeginOf(140), TREND::kWrite);  // the next writer looks for unused blocks
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << "stopped at write " << n;
        auto h = Open(name, BeginOf(0), 0);
        TREND* t = h->t.Get();
        std::vector<std::vector<uint8_t>> got;
        ASSERT_EQ(ReadChain(*t, &got), 0) << "stopped at write " << n;
        // Every block from the trim's time on, in order, as written.
        ASSERT_FALSE(got.empty());
        const uint32_t first = (Word(got[0], 8) - BeginOf(0)) / 10;
        ASSERT_LE(first, 100u) << "stopped at write " << n;
        ASSERT_EQ(got.size(), 140 - first) << "stopped at write " << n;
        for (uint32_t k = first; k < 140; ++k) {
            EXPECT_TRUE(IsBlockK(got[k - first].data(), k)) << n << " " << k;
        }
        EXPECT_EQ(log.Count("RWErr"), 0) << "stopped at write " << n;
        if (writes <= n) break;  // the append ran to its end
    }
}

TEST_P(IoFaultTest, AWriterStoppedAtAnyWriteOfANewFileAndVariableLeavesAFileThatGoesOn) {
    // The first writer makes the file, its directory, the variable's record
    // and its first blocks; every write from the n-th on fails until it is
    // gone. The next writer finds or makes what is missing and goes on.
    for (int n = 0;; ++n) {
        const std::string name = "NEW" + std::to_string(n);
        int writes = 0;
        fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && ++writes > n; };
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            for (uint32_t k = 0; k < 3 && h->t->HasFile(); ++k) {
                auto blk = arctest::MakeDataBlk(u"Line1.Flow", BeginOf(k), k);
                uint32_t pos = 0;
                if (h->t->AppendBlock(blk.data(), &pos) != 0) break;
            }
        }
        fault.rule = nullptr;
        uint32_t next = 0;
        {
            auto h = Open(name, BeginOf(0), TREND::kWrite);
            TREND* t = h->t.Get();
            ASSERT_TRUE(t->HasFile()) << "stopped at write " << n;
            const VarRecord& rec = t->Data().rec;
            next = rec.level[0].pos ? (rec.level[0].time - BeginOf(0)) / 10 + 1 : 0;
            Append(*t, next, 5);
        }
        Open(name, BeginOf(0), TREND::kWrite);  // the next writer looks for unused blocks
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << "stopped at write " << n;
        ExpectBlocks(name, 5);
        EXPECT_EQ(log.Count("RWErr"), 0) << "stopped at write " << n;
        if (writes <= n) break;  // the first writer ran to its end
    }
}

TEST_P(IoFaultTest, AWriterStoppedAtAnyWriteOfNewVariablesLeavesAFileThatGoesOn) {
    // Twelve variables fill more than one record block. Every write from
    // the n-th on fails until the first writer is gone; the next one makes
    // what is missing, and every variable reads back its two blocks.
    constexpr int kVars = 12;
    auto name_of = [](int i) { return u"Unit" + std::u16string(1, u'A' + i) + u".Level"; };
    auto write = [&](const std::string& group, int from) {
        auto g = Group(group);
        for (int i = 0; i < kVars; ++i) {
            ArcVar v = VarOf(g.get());
            v.name = name_of(i);
            PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), TREND::kWrite, false));
            if (!t->HasFile()) return false;
            const VarRecord& rec = t->Data().rec;
            for (uint32_t k = rec.level[0].pos ? 1 : static_cast<uint32_t>(from); k < 2; ++k) {
                auto blk = arctest::MakeDataBlk(v.name, BeginOf(k), k);
                uint32_t pos = 0;
                if (t->AppendBlock(blk.data(), &pos) != 0) return false;
            }
        }
        return true;
    };
    for (int n = 0;; ++n) {
        const std::string name = "VARS" + std::to_string(n);
        int writes = 0;
        fault.rule = [&](const FaultFs::Call& c) { return c.op == "Write" && ++writes > n; };
        write(name, 1);  // one block each
        fault.rule = nullptr;
        ASSERT_TRUE(write(name, 0)) << "stopped at write " << n;
        Open(name, BeginOf(0), TREND::kWrite);  // the next writer looks for unused blocks
        EXPECT_EQ(UnnamedBlocks(Bytes(name)), 0u) << "stopped at write " << n;
        auto g = Group(name);
        for (int i = 0; i < kVars; ++i) {
            ArcVar v = VarOf(g.get());
            v.name = name_of(i);
            PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), 0, false));
            std::vector<std::vector<uint8_t>> got;
            ASSERT_EQ(ReadChain(*t, &got), 0) << "stopped at write " << n << ", variable " << i;
            ASSERT_GE(got.size(), 1u);
            // The block of the first writer, when it got so far, and the second.
            const uint32_t first = (Word(got[0], 8) - BeginOf(0)) / 10;
            ASSERT_EQ(got.size(), 2 - first) << "stopped at write " << n << ", variable " << i;
            for (uint32_t k = first; k < 2; ++k) {
                // (Bytes 20..23 take the place of the directory entry.)
                auto want = arctest::MakeDataBlk(v.name, BeginOf(k), k);
                EXPECT_TRUE(std::equal(got[k - first].begin() + 8, got[k - first].begin() + 20,
                                       want.begin() + 8) &&
                            std::equal(got[k - first].begin() + 24, got[k - first].end(),
                                       want.begin() + 24))
                    << n << " " << i << " " << k;
            }
        }
        EXPECT_EQ(log.Count("RWErr"), 0) << "stopped at write " << n;
        if (writes <= n) break;  // the first writer ran to its end
    }
}

// ---- killed writers ----

// Appends and trims until killed, telling the pipe of every block.
[[noreturn]] void RunLeakWriter(const std::string& dir, uint32_t first, int fd) {
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "KILL", "", dir, nullptr);
    // Metadata written through, as on a FAT drive: every tree step waits for
    // the disk, where a kill most likely lands.
    g.SetWriteFlags(kWriteMeta);
    ArcVar v = arctest::Var(u"KILL.VAR");
    v.group = &g;
    PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(first), TREND::kWrite, false));
    if (!t->HasFile()) _exit(2);
    const VarRecord& rec = t->Data().rec;
    uint32_t k = rec.level[0].pos ? (rec.level[0].time - BeginOf(0)) / 10 + 1 : 0;
    for (uint32_t n = 0; n < 100000; ++n, ++k) {
        auto blk = arctest::MakeDataBlk(v.name, BeginOf(k), k);
        uint32_t p = 0;
        if (t->AppendBlock(blk.data(), &p) != 0) _exit(3);
        if (k % 16 == 15 && k >= 100 && t->RemOld(BeginOf(k - 100), 0xFFFFFFFFu) != 0) _exit(4);
        const char c = 1;
        if (write(fd, &c, 1) != 1) _exit(5);
    }
    _exit(0);
}

TEST(IoFaultKill, KilledWritersLeaveNoBlockThatNothingNames) {
    kelda_test::TempDir dir;
    std::mt19937 rng(14);
    const std::string path = dir.path() + "/Hxxxxxxxx-KILL.qkf";
    uint32_t left_unnamed = 0;
    for (int round = 0; round < 30; ++round) {
        kelda_test::KilledChild writer;
        ASSERT_NO_FATAL_FAILURE(kelda_test::ForkWriter(
            [&](int fd) { RunLeakWriter(dir.path(), 0, fd); }, &writer));
        // A few blocks, then anywhere in the next ones.
        char c = 0;
        for (uint32_t n = 2 + rng() % 6; n > 0 && read(writer.fd, &c, 1) == 1; --n) {
        }
        usleep(rng() % 15000);
        const int status = kelda_test::KillAndWait(writer);
        close(writer.fd);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
        left_unnamed += UnnamedBlocks(ReadFileBytes(path));
    }
    // Kills did leave blocks behind; each next writer took them back.
    EXPECT_GT(left_unnamed, 0u);
    {
        kelda::FileLock lock;
        FILEGRP g(2, 'W', "KILL", "", dir.path(), nullptr);
        ArcVar v = arctest::Var(u"KILL.VAR");
        v.group = &g;
        PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), TREND::kWrite, false));
        ASSERT_TRUE(t->HasFile());
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    EXPECT_EQ(UnnamedBlocks(bytes), 0u);
    EXPECT_GT(Word(bytes, 20), 512u * 40);
}

}  // namespace
