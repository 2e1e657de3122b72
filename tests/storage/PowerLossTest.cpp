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

// Several variables append one block each in one batch, whose writes go by
// kind over all of them (header, blocks, links, entries, records), joined
// where they fall side by side. The power is cut at every write and flush of
// the batch: each variable's tree and the free list check out, every block
// appended before reads back as written, the new block is either in the tree
// and in the chain, reading back as written, or not there at all (all of
// them once the batch has returned), and a later batch appends behind.
TEST_F(PowerLossTest, EveryWriteOfABatchOfAppendsCutOff) {
    // Blocks each variable holds before the batch: the batch then makes its
    // first block, its first level-1 tree block, an entry in one, a full
    // level-1 block going up to a new level-2 block, and entries again.
    // Ten records of this length fill more than one record block, so that a
    // torn write of the records can keep some and lose others.
    const std::vector<uint32_t> before = {0, 1, 2, 63, 64, 5, 1, 3, 0, 2};
    const size_t n = before.size();
    auto name = [](size_t i) {
        return kVarName + u".VARIABLE." + std::u16string(1, static_cast<char16_t>(u'A' + i));
    };
    auto begin = [](size_t i, uint32_t k) { return BeginOf(k) + static_cast<uint32_t>(i); };
    auto block = [&](size_t i, uint32_t k) {
        return arctest::MakeDataBlk(name(i), begin(i, k), k * 16 + static_cast<uint32_t>(i));
    };
    struct Writer {
        FILEGRP g{2, 'W', "LOSS", "", kDir, nullptr};
        std::vector<ArcVar> vars;
        std::vector<PTREND> trends;
    };
    auto open = [&](Writer& w) {
        w.vars.clear();
        w.trends.clear();
        for (size_t i = 0; i < n; ++i) {
            w.vars.push_back(arctest::Var(name(i)));
            w.vars.back().group = &w.g;
        }
        for (size_t i = 0; i < n; ++i)
            w.trends.push_back(
                PTREND::Adopt(new TREND(&w.vars[i], BeginOf(0), TREND::kWrite, false)));
        for (const PTREND& t : w.trends)
            if (!t->HasFile()) return false;
        return true;
    };
    // One block for each variable after the k it holds, in one batch.
    auto batch = [&](Writer& w, const std::vector<uint32_t>& held,
                     std::vector<std::vector<uint8_t>>* blocks) {
        std::vector<BlockAppend> a(n);
        std::vector<BlockAppend*> list;
        blocks->clear();
        for (size_t i = 0; i < n; ++i) {
            blocks->push_back(block(i, held[i]));
            TRENDDATA& td = w.trends[i]->Data();
            a[i].rec = &td.rec;
            a[i].entry_pos = td.entry_pos;
            a[i].rec_pos = td.rec_pos;
            a[i].block = blocks->back().data();
            list.push_back(&a[i]);
        }
        w.trends[0]->File()->AppendBlocks(list);
        int32_t r = 0;
        for (const BlockAppend& x : a)
            r = r < 0 ? r : x.result;
        return r;
    };
    // The file as the loss left it: every variable holds its first held[i]
    // blocks and perhaps the next one; the new ones go into appended.
    auto check = [&](const std::vector<uint32_t>& held, bool all, std::vector<uint32_t>* appended) {
        kelda::FileLock lock;
        FILEGRP g(2, 'W', "LOSS", "", kDir, nullptr);
        PARCFILE f(new ARCFILE(&g, 'H', 0));
        ASSERT_EQ(f.Open(), 0);
        std::set<uint32_t> used;
        appended->assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << "variable " << i);
            ArcVar v = arctest::Var(name(i));
            TRENDDATA td;
            ASSERT_EQ(f->OpenVar(v, td, 0), 0);
            CheckTree(*f.get(), td.rec, &used);
            if (HasFatalFailure()) return;
            const uint32_t newest = td.rec.level[0].pos;
            const bool has_new = newest != 0 && td.rec.level[0].time == begin(i, held[i]);
            if (all) {
                ASSERT_TRUE(has_new);
            }
            const uint32_t count = held[i] + (has_new ? 1 : 0);
            ASSERT_EQ(newest != 0, count > 0);
            if (count > 0) {
                ASSERT_EQ(td.rec.level[0].time, begin(i, count - 1));
            }
            uint32_t prev = 0;
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t pos = 0;
                ASSERT_EQ(f->FindBlkForTime(td.rec, begin(i, k), &pos), 0) << "k=" << k;
                kelda::DataBlk db;
                ASSERT_EQ(f.ReadDataBlk(db, pos), 512) << "k=" << k;
                const std::vector<uint8_t> want = block(i, k);
                const std::vector<uint8_t> got(db.block, db.block + 512);
                // Words 1 (link) and 5 (directory entry) are the file's.
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + 4, want.begin()) &&
                            std::equal(got.begin() + 8, got.begin() + 20, want.begin() + 8) &&
                            std::equal(got.begin() + 24, got.end(), want.begin() + 24))
                    << "k=" << k << " at " << pos;
                // The chain leads from each block to the next the tree holds.
                if (prev != 0) {
                    uint32_t link = 0;
                    ASSERT_EQ(f->ReadAt(&link, 4, prev + 4), 4);
                    ASSERT_EQ(link, pos) << "k=" << k;
                }
                prev = pos;
            }
            (*appended)[i] = has_new ? 1 : 0;
        }
        CheckFreeList(*f.get(), used);
    };

    std::vector<uint32_t> held(n, 0);
    {
        // The blocks before, variable after variable in turn.
        kelda::FileLock lock;
        Writer w;
        ASSERT_TRUE(open(w));
        for (uint32_t k = 0; k < 64; ++k) {
            for (size_t i = 0; i < n; ++i) {
                if (k >= before[i]) continue;
                auto b = block(i, k);
                uint32_t pos = 0;
                ASSERT_EQ(w.trends[i]->AppendBlock(b.data(), &pos), 0);
            }
        }
    }
    held = before;
    const std::vector<uint8_t> file = fs.Bytes(kPath);
    int finished = 0, partly = 0;
    constexpr int64_t kCuts = 40;
    // At least the four losses whose torn ones keep part of the records
    // write (the losses are a function of the seed).
    const uint64_t seeds = std::max<uint64_t>(Seeds(), 4);
    for (int64_t cut = 0; cut < kCuts; ++cut) {
        for (uint64_t seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(::testing::Message() << "cut " << cut << " seed " << seed);
            fs.Put(kPath, file);
            bool done = false;
            std::vector<std::vector<uint8_t>> blocks;
            {
                kelda::FileLock lock;
                Writer w;
                ASSERT_TRUE(open(w));
                fs.CutPowerAfter(cut);
                done = batch(w, held, &blocks) == 0 && !fs.PowerIsOff();
            }
            fs.PowerLoss(seed, 0.5, seed % 2 == 1);
            std::vector<uint32_t> appended;
            check(held, done, &appended);
            if (HasFatalFailure()) return;
            finished += done ? 1 : 0;
            const size_t some =
                static_cast<size_t>(std::count(appended.begin(), appended.end(), 1u));
            partly += some > 0 && some < n ? 1 : 0;
            // The next batch appends behind what the loss left.
            std::vector<uint32_t> now = held;
            for (size_t i = 0; i < n; ++i)
                now[i] += appended[i];
            {
                kelda::FileLock lock;
                Writer w;
                ASSERT_TRUE(open(w));
                ASSERT_EQ(batch(w, now, &blocks), 0);
            }
            check(now, true, &appended);
            if (HasFatalFailure()) return;
        }
    }
    // Some cuts came after the batch was done, some inside it left part of
    // the variables with their new block.
    EXPECT_GT(finished, 0);
    EXPECT_LT(finished, static_cast<int>(kCuts * seeds));
    EXPECT_GT(partly, 0);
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
