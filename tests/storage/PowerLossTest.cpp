// Durability under power loss: a writer appends data blocks to one variable and
// trims its old data while the power is cut at a random point; the in-memory
// file system then keeps what was made durable and a random part of what was
// only written (whole writes, or single 512-byte blocks of them). After every
// loss the file must open, its tree and free list must check out, and every
// block that had reached the disk must read back as it was written.
//
// The format orders its writes by the metadata write-through of the "FAT"
// flush mode and by the flush of the free-block commit; this test runs in that
// mode. KELDA_POWER_LOSSES sets the number of losses (default 2000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Xdos.h"

namespace {

constexpr char kDir[] = "/arc";
constexpr char kPath[] = "/arc/Hxxxxxxxx-LOSS.qkf";
const std::u16string kVarName = u"LOSS.VAR";

uint32_t BeginOf(uint32_t k) {
    return 100000 + 10 * k;
}

// What the writer has been told.
struct Model {
    uint32_t durable = 0;  // blocks 0..durable-1 had reached the disk
    uint32_t from = 0;     // blocks that begin before this may have been dropped
};

int Losses() {
    const char* s = std::getenv("KELDA_POWER_LOSSES");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 2000;
}

// Power-loss orders tried at each cut of a stepwise test (KELDA_POWER_LOSS_SEEDS,
// default 4; the sanitizer runs take fewer).
uint64_t Seeds() {
    const char* s = std::getenv("KELDA_POWER_LOSS_SEEDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? static_cast<uint64_t>(n) : 4;
}

class PowerLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mode_ = kelda::FlushMode();
        kelda::SetFlushMode(kelda::kFlushFat);
        fs.TrackDurability(true);
    }
    void TearDown() override { kelda::SetFlushMode(saved_mode_); }

    // Appends blocks (trimming every 64th) until count are in or the power is
    // gone; notes what is durable after each step.
    void RunWriter(uint32_t count, Model& m) {
        kelda::FileLock lock;
        FILEGRP g(2, 'W', "LOSS", "", kDir, nullptr);
        ArcVar v = arctest::Var(kVarName);
        v.group = &g;
        PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), TREND::kWrite, false));
        if (!t->HasFile()) return;
        const VarRecord& rec = t->Data().rec;
        uint32_t k = rec.level[0].pos ? (rec.level[0].time - BeginOf(0)) / 10 + 1 : 0;
        for (uint32_t n = 0; n < count; ++n, ++k) {
            auto blk = arctest::MakeDataBlk(v.name, BeginOf(k), k);
            uint32_t p = 0;
            if (t->AppendBlock(blk.data(), &p) != 0) return;
            if (k % 64 == 63 && k >= 200) {
                const uint32_t from = BeginOf(k - 200);
                m.from = std::max(m.from, from);
                if (t->RemOld(from, 0xFFFFFFFFu) != 0) return;
            }
            // With the metadata written through, a block is on the disk once
            // its append has returned with the power still on.
            if (fs.PowerIsOff()) return;
            m.durable = k + 1;
        }
    }

    // The file after a loss: it opens, its structure checks out and every
    // durable block reads back as written.
    void CheckFile(const Model& m, int round, const std::string& dir = kDir) {
        SCOPED_TRACE(::testing::Message() << "loss " << round << " durable " << m.durable);
        kelda::FileLock lock;
        FILEGRP g(2, 'W', "LOSS", "", dir, nullptr);
        PARCFILE f(new ARCFILE(&g, 'H', 0));
        int32_t r = f.Open();
        if (m.durable == 0) {
            // Cut off while it was made: the next writer makes it anew.
            if (r != 0) return;
        }
        ASSERT_EQ(r, 0);
        ArcVar v = arctest::Var(kVarName);
        TRENDDATA td;
        r = f->OpenVar(v, td, 0);
        if (m.durable == 0 && r != 0) return;
        ASSERT_EQ(r, 0);
        std::set<uint32_t> used;
        CheckTree(*f.get(), td.rec, &used);
        CheckFreeList(*f.get(), used);
        if (HasFatalFailure()) return;
        // The first block that begins at or after the trim mark.
        const uint32_t first = m.from > BeginOf(0) ? (m.from - BeginOf(0) + 9) / 10 : 0;
        for (uint32_t k = first; k < m.durable; ++k) {
            ASSERT_GE(BeginOf(k), m.from);
            uint32_t pos = 0;
            ASSERT_EQ(f->FindBlkForTime(td.rec, BeginOf(k) + 5, &pos), 0) << "k=" << k;
            kelda::DataBlk db;
            ASSERT_EQ(f.ReadDataBlk(db, pos), 512) << "k=" << k;
            const auto want = arctest::MakeDataBlk(kVarName, BeginOf(k), k);
            const std::vector<uint8_t> got(db.block, db.block + 512);
            ASSERT_EQ(arctest::Word(got, 8), BeginOf(k)) << "k=" << k;
            ASSERT_TRUE(std::equal(got.begin() + 12, got.begin() + 20, want.begin() + 12) &&
                        std::equal(got.begin() + 24, got.end(), want.begin() + 24))
                << "k=" << k << " at " << pos;
        }
    }

    // The file as the loss left it, copied into a real directory and checked
    // there through the operating-system layer.
    void CheckOnDisk(const Model& m, int round) {
        kelda_test::TempDir tmp;
        {
            std::ofstream out(tmp / "Hxxxxxxxx-LOSS.qkf", std::ios::binary);
            const std::vector<uint8_t>& bytes = fs.Bytes(kPath);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(out.good());
        }
        arcio::ScopedFileSystem real(nullptr);
        CheckFile(m, round, tmp.path());
    }

    // Every tree block the record reaches has its level's tag, every entry
    // lies in the used area, and no block is reached twice.
    void CheckTree(ARCFILE& f, const VarRecord& rec, std::set<uint32_t>* used) {
        auto take = [&](uint32_t pos) {
            ASSERT_TRUE(f.IsBlockInUse(pos)) << std::hex << pos;
            ASSERT_TRUE(used->insert(pos).second) << "reached twice: " << std::hex << pos;
        };
        // (block, level, entries that count: the record's insert position
        // ends the current block of each level)
        struct Todo {
            uint32_t pos;
            int level;
            int entries;
        };
        std::vector<Todo> todo;
        if (rec.level[0].pos) take(rec.level[0].pos);
        for (int l = 1; l <= 3; ++l) {
            if (rec.level[l].pos) {
                todo.push_back({rec.level[l].pos & ~511u, l, BLKFILE::EntriesBefore(rec.level[l].pos)});
            }
        }
        while (!todo.empty()) {
            const Todo t = todo.back();
            todo.pop_back();
            const uint32_t pos = t.pos;
            const int level = t.level;
            take(pos);
            if (HasFatalFailure()) return;
            TreeBlk tb{};
            ASSERT_EQ(f.ReadBlk(&tb, pos), 512);
            ASSERT_EQ(tb.tag, -level) << std::hex << pos;
            for (int i = 0; i < t.entries; ++i) {
                const TreeEntry& e = tb.entry[i];
                if (e.pos == 0) break;
                if (e.pos == kRemovedEntry) continue;
                if (level == 1) {
                    take(e.pos);
                } else {
                    todo.push_back({e.pos & ~511u, level - 1, kTreeEntries});
                }
                if (HasFatalFailure()) return;
            }
        }
    }

    // The free list holds free blocks only: inside the used area, marked
    // free, reached once and never part of the tree.
    void CheckFreeList(ARCFILE& f, const std::set<uint32_t>& used) {
        std::set<uint32_t> seen;
        for (uint32_t p = f.Header().free_head; p != 0;) {
            ASSERT_TRUE(f.IsBlockInUse(p)) << std::hex << p;
            ASSERT_TRUE(seen.insert(p).second) << "free list loops at " << std::hex << p;
            ASSERT_EQ(used.count(p), 0u) << "free block in the tree: " << std::hex << p;
            uint32_t words[3] = {};
            ASSERT_EQ(f.ReadAt(words, sizeof words, p), 12);
            ASSERT_EQ(words[0], 0u) << "not a free block: " << std::hex << p;
            p = words[1];
        }
    }

    // One writer step with the power cut after `cut` operations, then the
    // loss. `step` gets the writer's trend; it returns true when the step
    // came back with the power still on.
    template <class Step>
    bool CutOff(int64_t cut, uint64_t seed, Step step) {
        bool done = false;
        {
            kelda::FileLock lock;
            FILEGRP g(2, 'W', "LOSS", "", kDir, nullptr);
            ArcVar v = arctest::Var(kVarName);
            v.group = &g;
            PTREND t = PTREND::Adopt(new TREND(&v, BeginOf(0), TREND::kWrite, false));
            if (!t->HasFile()) return false;
            fs.CutPowerAfter(cut);
            done = step(*t) == 0 && !fs.PowerIsOff();
        }
        fs.PowerLoss(seed, 0.5, seed % 2 == 1);
        return done;
    }

    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope{&fs};
    kelda_test::LogCapture log;

private:
    int32_t saved_mode_ = kelda::kFlushStandard;
};

TEST_F(PowerLossTest, DurableBlocksSurviveEveryLoss) {
    std::mt19937 rng(13122026);
    Model m;
    const int losses = Losses();
    uint32_t checked_after_trim = 0;
    int checked_on_disk = 0;
    for (int round = 0; round < losses; ++round) {
        // Most losses fall inside a run; some let the run finish first.
        const uint32_t count = 1 + rng() % 40;
        fs.CutPowerAfter(rng() % 8 == 0 ? -1 : static_cast<int64_t>(rng() % (count * 8 + 40)));
        RunWriter(count, m);
        const double keep = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        fs.PowerLoss(rng(), keep, rng() % 2 == 0);
        CheckFile(m, round);
        if (HasFatalFailure()) return;
        if (m.from > 0) ++checked_after_trim;
        if (round % 100 == 99) {
            // What the loss left, read through the system's files.
            CheckOnDisk(m, round);
            if (HasFatalFailure()) return;
            if (m.durable > 0) ++checked_on_disk;
        }
    }
    EXPECT_GE(checked_on_disk, losses / 100);
    // The runs got far enough to trim, and kept trimming.
    EXPECT_GT(m.durable, 1000u);
    EXPECT_GT(checked_after_trim, static_cast<uint32_t>(losses / 2));
}

// Every step of one append cut off, for the shapes where the append makes new
// tree blocks: the second block (the first level-1 block), the 64th and 65th
// (a full level-1 block goes up, the first level-2 block), the 128th.
TEST_F(PowerLossTest, EveryStepOfAnAppendCutOff) {
    int finished = 0;
    for (uint32_t n : {1u, 2u, 63u, 64u, 65u, 127u}) {
        Model base;
        RunWriter(n, base);
        ASSERT_EQ(base.durable, n);
        const std::vector<uint8_t> file = fs.Bytes(kPath);
        for (int64_t cut = 0; cut < 24; ++cut) {
            for (uint64_t seed = 0; seed < Seeds(); ++seed) {
                SCOPED_TRACE(::testing::Message() << "n " << n << " cut " << cut << " seed " << seed);
                fs.Put(kPath, file);
                Model m = base;
                auto blk = arctest::MakeDataBlk(kVarName, BeginOf(n), n);
                uint32_t pos = 0;
                if (CutOff(cut, seed, [&](TREND& t) { return t.AppendBlock(blk.data(), &pos); })) {
                    m.durable = n + 1;
                    ++finished;
                }
                CheckFile(m, static_cast<int>(cut));
                if (HasFatalFailure()) return;
            }
        }
        fs.Remove(kPath);
    }
    // Some cuts came after the append was done.
    EXPECT_GT(finished, 0);
    EXPECT_LT(finished, 6 * 24 * 4);
}

// Every step of a trim cut off: what it keeps stays, and what it frees is
// never handed out while the tree still names it.
TEST_F(PowerLossTest, EveryStepOfATrimCutOff) {
    Model base;
    RunWriter(199, base);  // no trim yet
    ASSERT_EQ(base.durable, 199u);
    ASSERT_EQ(base.from, 0u);
    const std::vector<uint8_t> file = fs.Bytes(kPath);
    const uint32_t from = BeginOf(150) + 3;
    uint32_t appended = 0;
    // Each step of the trim and of the first appends, then every 17th
    // operation, and last no cut at all.
    std::vector<int64_t> cuts;
    for (int64_t cut = 0; cut < 700; cut += cut < 260 ? 1 : 17)
        cuts.push_back(cut);
    cuts.push_back(-1);
    for (int64_t cut : cuts) {
        for (uint64_t seed = 0; seed < Seeds(); ++seed) {
            SCOPED_TRACE(::testing::Message() << "cut " << cut << " seed " << seed);
            fs.Put(kPath, file);
            Model m = base;
            m.from = from;
            // The trim, then appends that take the freed blocks again.
            CutOff(cut, seed, [&](TREND& t) {
                int32_t r = t.RemOld(from, 0xFFFFFFFFu);
                for (uint32_t k = 199; r == 0 && k < 230; ++k) {
                    auto blk = arctest::MakeDataBlk(kVarName, BeginOf(k), k);
                    uint32_t pos = 0;
                    r = t.AppendBlock(blk.data(), &pos);
                    if (r == 0 && !fs.PowerIsOff()) m.durable = k + 1;
                }
                return r;
            });
            CheckFile(m, static_cast<int>(cut));
            if (HasFatalFailure()) return;
            appended = std::max(appended, m.durable);
        }
    }
    EXPECT_EQ(appended, 230u);
}

// A file cut off while it is made, or while it grows, opens afterwards
// whatever part of the cut-off writes reached the disk: never a header whose
// used area ends past the file.
TEST_F(PowerLossTest, CreationAndGrowthCutOffAtEveryStep) {
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "LOSS", "", kDir, nullptr);
    for (int64_t cut = 0; cut < 8; ++cut) {
        for (uint64_t seed = 0; seed < 12; ++seed) {
            SCOPED_TRACE(::testing::Message() << "cut " << cut << " seed " << seed);
            fs.Remove(kPath);
            {
                BLKFILE f(&g, 'H', 0);
                fs.CutPowerAfter(cut);
                if (f.OpenOrCreate() == 0) f.Close();
            }
            fs.PowerLoss(seed, 0.5, seed % 2 == 1);
            BLKFILE again(&g, 'H', 0);
            ASSERT_EQ(again.OpenOrCreate(), 0);
            EXPECT_LE(again.UsedEnd(), fs.Bytes(kPath).size());
            // Up to the first growth, all of it durable.
            uint32_t pos = 0;
            for (int i = 0; i < 127; ++i)
                ASSERT_EQ(again.AllocBlk(&pos), 0);
            const uint32_t used = again.UsedEnd();
            ASSERT_EQ(used, 65536u);
            fs.CutPowerAfter(cut);
            again.AllocBlk(&pos);
            again.Close();
            again.FILEOBJ::Close();
            fs.PowerLoss(seed + 100, 0.5, seed % 2 == 1);
            BLKFILE grown(&g, 'H', 0);
            ASSERT_EQ(grown.Open(), 0);
            EXPECT_GE(grown.UsedEnd(), used);
            EXPECT_LE(grown.UsedEnd(), fs.Bytes(kPath).size());
            ASSERT_EQ(grown.AllocBlk(&pos), 0);
            EXPECT_GE(pos, used);
            grown.Close();
        }
    }
}

}  // namespace
