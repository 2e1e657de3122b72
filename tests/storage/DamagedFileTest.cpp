// Damaged copies of a written archive file: truncated, with bits flipped in
// its structure blocks (header, directory, variable records, trees, the
// next links of data blocks), with blocks zeroed and with blocks copied over
// others. For each, the readers either give back the samples that were
// written or report an error; never other samples without a report.
// (Flipped bits inside packed sample bytes cannot be told from data and are
// left out.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "common/Hash.h"
#include "platform/TempDir.h"
#include "storage/ArcFixture.h"
#include "storage/BlockRecords.h"
#include "storage/KelEnv.h"
#include "storage/Pack.h"
#include "storage/PackWriter.h"
#include "storage/Trend.h"

namespace {

struct Sample {
    uint32_t time;
    int32_t value;
    friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr uint32_t kStart = 400000000;
const std::u16string kNames[2] = {u"Boiler.Temp", u"Boiler.Flow"};

kelda::PackVar PackVarOf(const std::u16string& name) {
    kelda::PackVar pv;
    pv.type_code = 4;
    pv.period = 1;
    pv.pack_version = 2;
    pv.name = std::string(name.begin(), name.end());
    pv.name_hash = common::HashNameA(name);
    pv.log_name = "DMG." + pv.name + " H";
    return pv;
}

ArcVar ArcVarOf(const std::u16string& name, FILEGRP* g) {
    ArcVar v = arctest::Var(name, 4);
    v.value_size = 4;
    v.floating = false;
    v.group = g;
    return v;
}

// Rounds of the randomized damage (KELDA_DAMAGE_ROUNDS, default 1), each
// with other random places.
int Rounds() {
    const char* e = std::getenv("KELDA_DAMAGE_ROUNDS");
    return e && std::atoi(e) > 0 ? std::atoi(e) : 1;
}

// Which blocks of the written file are what.
struct Layout {
    std::vector<uint32_t> structure;  // directory, record and tree blocks
    std::vector<uint32_t> data;
};

class DamagedFileTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // The file is written once, in memory, and damaged copy by copy.
        arcio::MemFileSystem fs;
        arcio::ScopedFileSystem scope(&fs);
        kelda::FileLock lock;
        FILEGRP g(2, 'W', "DMG", "", "/w", nullptr);
        for (int i = 0; i < 2; ++i) {
            ArcVar v = ArcVarOf(kNames[i], &g);
            PTREND t = PTREND::Adopt(new TREND(&v, kStart, TREND::kWrite, false));
            ASSERT_TRUE(t->HasFile());
        }
        ArcVar vars[2] = {ArcVarOf(kNames[0], &g), ArcVarOf(kNames[1], &g)};
        PTREND trends[2];
        kelda::PackVar pvs[2] = {PackVarOf(kNames[0]), PackVarOf(kNames[1])};
        std::vector<std::unique_ptr<kelda::PackWriter>> writers;
        for (int i = 0; i < 2; ++i) {
            trends[i] = PTREND::Adopt(new TREND(&vars[i], kStart, TREND::kWrite, false));
            writers.push_back(std::make_unique<kelda::PackWriter>(
                pvs[i], [&, i](const kelda::DataBlk& blk) {
                    kelda::DataBlk copy = blk;
                    uint32_t pos = 0;
                    ASSERT_EQ(trends[i]->AppendBlock(copy.block, &pos), 0);
                }));
        }
        // Both variables interleave their blocks; values wander so that
        // the blocks hold a few dozen samples each.
        std::mt19937 rng(2026);
        for (uint32_t s = 0; s < 9000; ++s) {
            for (int i = 0; i < 2; ++i) {
                const uint32_t t = kStart + 3 * s + static_cast<uint32_t>(i);
                const int32_t value = static_cast<int32_t>(rng() % 200000) - 100000;
                ASSERT_EQ(writers[i]->Append(t, static_cast<uint64_t>(value), 0xC0), 0);
                written_[i].push_back({t, value});
            }
        }
        for (auto& w : writers)
            w->Flush();
        TRENDDATA td[2] = {trends[0]->Data(), trends[1]->Data()};
        trends[0] = trends[1] = PTREND();
        image_ = fs.Bytes("/w/Hxxxxxxxx-DMG.qkf");
        layout_ = Layout{};
        const uint32_t used = arctest::Word(image_, 20);
        for (uint32_t p = 512; p < used; p += 512) {
            const int32_t tag = static_cast<int32_t>(arctest::Word(image_, p));
            if (tag == kDirTag || tag == kVarRecTag || (tag >= -3 && tag <= -1)) {
                layout_.structure.push_back(p);
            } else {
                layout_.data.push_back(p);
            }
        }
        ASSERT_GE(td[0].rec.level[2].pos, 512u);  // trees of two levels
        ASSERT_GE(layout_.data.size(), 150u);
    }

    // Puts a damaged copy where the readers find it.
    void Install(const std::vector<uint8_t>& bytes) {
        if (GetParam()) {
            std::ofstream out(tmp.path() + "/Hxxxxxxxx-DMG.qkf", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        } else {
            mem.Put("/r/Hxxxxxxxx-DMG.qkf", bytes);
        }
    }

    // The group of the installed copy, as a new start of the program makes it.
    std::unique_ptr<FILEGRP> Group(char mode) {
        auto g = std::make_unique<FILEGRP>(2, mode, "DMG", "",
                                           GetParam() ? tmp.path() : std::string("/r"), nullptr);
        g->SetPars(2, 1, 0, 0, 0);
        return g;
    }
    // The variable whose data block lies at blk in the written file.
    static int OwnerOf(uint32_t blk) {
        return arctest::Word(image_, blk + 16) == common::HashNameA(kNames[0]) ? 0 : 1;
    }

    // Reads every sample of variable i along its chain. Returns the status:
    // 0, or the first error (negative), or a trend status.
    int32_t ReadAll(FILEGRP* g, int i, std::vector<Sample>* out) {
        ArcVar v = ArcVarOf(kNames[i], g);
        PTREND t = PTREND::Adopt(new TREND(&v, kStart, 0, false));
        if (!t->HasFile()) return t->Status() < 0 ? t->Status() : -1;
        const kelda::PackVar pv = PackVarOf(kNames[i]);
        uint32_t pos = 0;
        int32_t r = t->Seek(0, &pos);
        if (r < 0) return r;
        kelda::DataBlk blk;
        if (pos != 0 && (r = t->ReadDataBlock(blk, pos)) < 0) return r;
        for (size_t n = 0; pos != 0; ++n) {
            if (n > layout_.data.size()) {
                ADD_FAILURE() << "the chain never ends";
                return -1;
            }
            if ((r = Decode(blk, pv, out)) < 0) return r;
            if ((r = t->ReadNextBlock(blk, &pos)) < 0) return r;
        }
        return 0;
    }

    // The value of variable i at time: the last sample at or before it, as
    // a reader finds it from the block the tree gives and the links after it.
    int32_t ValueAt(FILEGRP* g, int i, uint32_t time, Sample* found) {
        ArcVar v = ArcVarOf(kNames[i], g);
        PTREND t = PTREND::Adopt(new TREND(&v, time, 0, false));
        if (!t->HasFile()) return t->Status() < 0 ? t->Status() : -1;
        const kelda::PackVar pv = PackVarOf(kNames[i]);
        uint32_t pos = 0;
        int32_t r = t->Seek(time, &pos);
        if (r < 0) return r;
        kelda::DataBlk blk;
        if ((r = t->ReadDataBlock(blk, pos)) < 0) return r;
        *found = {0, 0};
        for (size_t n = 0;; ++n) {
            if (n > layout_.data.size()) {
                ADD_FAILURE() << "the chain never ends";
                return -1;
            }
            std::vector<Sample> s;
            if ((r = Decode(blk, pv, &s)) < 0) return r;
            for (const Sample& x : s)
                if (x.time <= time) *found = x;
            kelda::DataBlk next = blk;
            if ((r = t->ReadNextBlock(next, &pos)) < 0) return r;
            if (pos == 0 || next.BeginTime() > time) return 0;
            blk = next;
        }
    }

    static int32_t Decode(kelda::DataBlk& blk, const kelda::PackVar& pv, std::vector<Sample>* out) {
        return arctest::DecodeRecords(blk, pv, [&](const kelda::PackRec& rec, int) {
            out->push_back({rec.time, static_cast<int32_t>(rec.value)});
        });
    }

    static Sample Expected(int i, uint32_t time) {
        Sample s{0, 0};
        for (const Sample& x : written_[i])
            if (x.time <= time) s = x;
        return s;
    }

    // Every reader either gives the written samples or an error.
    void Check(const std::string& what) {
        kelda::FileLock lock;
        auto g = Group('R');
        for (int i = 0; i < 2; ++i) {
            std::vector<Sample> got;
            const int32_t r = ReadAll(g.get(), i, &got);
            if (r == 0) {
                size_t same = 0;
                while (same < got.size() && same < written_[i].size() &&
                       got[same] == written_[i][same])
                    ++same;
                EXPECT_TRUE(same == got.size() && same == written_[i].size())
                    << what << ", variable " << i << ": " << got.size() << " samples for "
                    << written_[i].size() << ", first difference at " << same;
            } else {
                EXPECT_LT(r, 0) << what;
                ++errors_;
            }
            for (uint32_t t = kStart - 10; t < kStart + 27000; t += 2371) {
                Sample s{};
                if (ValueAt(g.get(), i, t, &s) == 0) {
                    const Sample want = Expected(i, t);
                    EXPECT_TRUE(s == want) << what << ", variable " << i << " at " << t << ": "
                                           << s.time << "=" << s.value << " for " << want.time
                                           << "=" << want.value;
                }
            }
        }
    }

    static std::vector<uint8_t> image_;
    static Layout layout_;
    static std::vector<Sample> written_[2];
    static int errors_;

    kelda_test::TempDir tmp;
    arcio::MemFileSystem mem;
    std::unique_ptr<arcio::ScopedFileSystem> scope{
        GetParam() ? nullptr : std::make_unique<arcio::ScopedFileSystem>(&mem)};
    arctest::LogCapture log;
};

std::vector<uint8_t> DamagedFileTest::image_;
Layout DamagedFileTest::layout_;
std::vector<Sample> DamagedFileTest::written_[2];
int DamagedFileTest::errors_ = 0;

INSTANTIATE_TEST_SUITE_P(MemAndDisk, DamagedFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(DamagedFileTest, TheUndamagedFileReadsBackWithoutReport) {
    Install(image_);
    errors_ = 0;
    Check("undamaged");
    EXPECT_EQ(errors_, 0);
    EXPECT_EQ(log.Count("RWErr"), 0);
}

TEST_P(DamagedFileTest, TruncatedCopies) {
    const uint32_t used = arctest::Word(image_, 20);
    for (uint32_t size = 0; size < used; size += size < 2048 ? 300 : 512 * 9 + 100) {
        std::vector<uint8_t> b(image_.begin(), image_.begin() + size);
        Install(b);
        Check("cut to " + std::to_string(size));
    }
}

TEST_P(DamagedFileTest, BitsFlippedInStructureBlocksAndLinks) {
    std::mt19937 rng(GetParam() ? 7 : 8);
    errors_ = 0;
    int cases = 0;
    for (int round = 0; round < Rounds(); ++round) {
    auto flip = [&](uint32_t at, unsigned bit, const std::string& what) {
        std::vector<uint8_t> b = image_;
        b[at] ^= static_cast<uint8_t>(1u << bit);
        Install(b);
        Check(what + " bit " + std::to_string(at) + "." + std::to_string(bit));
        ++cases;
    };
    for (uint32_t at = 15; at < 36; ++at)  // format, free list, used area, directory
        flip(at, rng() % 8, "header");
    for (uint32_t blk : layout_.structure) {
        // Only the bytes in use: tags, links, entries and records.
        uint32_t used = 8;
        while (used < 512 && arctest::Word(image_, blk + used) != 0)
            used += 4;
        for (int n = 0; n < 12; ++n)
            flip(blk + rng() % std::max(used, 16u), rng() % 8, "structure " + std::to_string(blk));
    }
    for (int n = 0; n < 60; ++n) {
        const uint32_t blk = layout_.data[rng() % layout_.data.size()];
        flip(blk + 4 + rng() % 4, rng() % 8, "next link of " + std::to_string(blk));
    }
    }
    EXPECT_GT(errors_, cases / 4);  // most of them are seen
}

TEST_P(DamagedFileTest, LinksThatLoopOrJump) {
    const auto& d = layout_.data;
    for (size_t n = 0; n + 1 < d.size(); n += 5) {
        for (uint32_t target : {d[n], d[n / 2], d[(n + d.size()) / 2], 512u, 0x7FFFFE00u, 0u}) {
            std::vector<uint8_t> b = image_;
            arctest::SetWord(b, d[n] + 4, target);
            Install(b);
            Check("link of " + std::to_string(d[n]) + " to " + std::to_string(target));
        }
    }
}

TEST_P(DamagedFileTest, TheBlockFoundForATimeBeginsWhereItsEntrySays) {
    // A later block of the same variable copied over an earlier one: its
    // owner and version are right, only its begin time gives it away.
    int cases = 0;
    for (size_t n = 0; n + 8 < layout_.data.size(); n += 9, ++cases) {
        const uint32_t blk = layout_.data[n];
        size_t m = n + 4;  // a later block of the same variable
        while (arctest::Word(image_, layout_.data[m] + 16) != arctest::Word(image_, blk + 16))
            ++m;
        const uint32_t later = layout_.data[m];
        std::vector<uint8_t> b = image_;
        std::copy(image_.begin() + later, image_.begin() + later + 512, b.begin() + blk);
        Install(b);
        kelda::FileLock lock;
        auto g = Group('R');
        const uint32_t begin = arctest::Word(image_, blk + 8);
        ArcVar v = ArcVarOf(kNames[OwnerOf(blk)], g.get());
        PTREND t = PTREND::Adopt(new TREND(&v, begin, 0, false));
        ASSERT_TRUE(t->HasFile());
        uint32_t pos = 0;
        ASSERT_EQ(t->Seek(begin, &pos), 0);
        ASSERT_EQ(pos, blk);
        kelda::DataBlk db;
        EXPECT_EQ(t->ReadDataBlock(db, pos), kErrBadBlock) << blk;
    }
    EXPECT_EQ(log.Count("RWErr ReadDataBlock"), cases);
}

TEST_P(DamagedFileTest, TreeEntriesOutOfOrderAreReported) {
    for (uint32_t blk : layout_.structure) {
        if (static_cast<int32_t>(arctest::Word(image_, blk)) != -1) continue;
        // Entry 5 of a level-1 block goes back before entry 3.
        std::vector<uint8_t> b = image_;
        const uint32_t t3 = arctest::Word(b, blk + 4 + 3 * 8 + 4);
        const uint32_t t6 = arctest::Word(b, blk + 4 + 6 * 8 + 4);
        arctest::SetWord(b, blk + 4 + 5 * 8 + 4, t3 - 1);
        Install(b);
        kelda::FileLock lock;
        auto g = Group('R');
        ArcVar v = ArcVarOf(kNames[OwnerOf(arctest::Word(image_, blk + 4))], g.get());
        PTREND t = PTREND::Adopt(new TREND(&v, t6, 0, false));
        ASSERT_TRUE(t->HasFile());
        uint32_t pos = 0;
        EXPECT_EQ(t->Seek(t6, &pos), kErrBadBlock) << blk;
        EXPECT_EQ(log.Count("RWErr Read Hxxxxxxxx-DMG.qkf"), 1) << blk;
        log.Clear();
    }
}

// The bytes of the installed copy (ending: of the copy set aside as damaged).
std::vector<uint8_t> InstalledBytes(bool disk, const std::string& dir, arcio::MemFileSystem& mem,
                                    const std::string& ending = "") {
    if (!disk) return mem.Bytes("/r/Hxxxxxxxx-DMG.qkf" + ending);
    std::ifstream in(dir + "/Hxxxxxxxx-DMG.qkf" + ending, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whether the writer set the installed copy aside as damaged; removes the
// copy set aside, so that the next one takes the same name.
bool SetAside(bool disk, const std::string& dir, arcio::MemFileSystem& mem) {
    const std::string name = "Hxxxxxxxx-DMG.qkf.damaged";
    const bool aside = disk ? std::filesystem::exists(dir + "/" + name) : mem.Exists("/r/" + name);
    return aside;
}

void DropSetAside(bool disk, const std::string& dir, arcio::MemFileSystem& mem) {
    const std::string name = "Hxxxxxxxx-DMG.qkf.damaged";
    if (disk) {
        std::filesystem::remove(dir + "/" + name);
    } else {
        mem.Remove("/r/" + name);
    }
}

TEST_P(DamagedFileTest, AWriterTakesNoBlockOfADamagedFile) {
    // Blocks that a damaged directory or tree no longer names still hold
    // data: the first writer's look for unused blocks leaves them alone.
    std::mt19937 rng(GetParam() ? 3 : 4);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> copies;
    for (uint32_t blk : layout_.structure) {
        std::vector<uint8_t> b = image_;
        std::fill(b.begin() + blk, b.begin() + blk + 512, 0);
        copies.push_back({"zeroed " + std::to_string(blk), b});
        for (int n = 0; n < 4; ++n) {
            b = image_;
            const uint32_t at = blk + 4 + rng() % 60;
            b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            copies.push_back({"bit at " + std::to_string(at), b});
        }
        for (uint32_t other : layout_.structure) {
            if (other == blk || rng() % 3 != 0) continue;
            b = image_;
            std::copy(image_.begin() + other, image_.begin() + other + 512, b.begin() + blk);
            copies.push_back({std::to_string(other) + " over " + std::to_string(blk), b});
        }
    }
    for (const auto& [what, bytes] : copies) {
        Install(bytes);
        {
            kelda::FileLock lock;
            auto g = Group('W');
            ArcVar v = ArcVarOf(kNames[0], g.get());
            PTREND t = PTREND::Adopt(new TREND(&v, kStart, TREND::kWrite, false));
        }
        // A structure that names blocks past the used end gets the copy set
        // aside whole: its blocks stay there.
        const bool aside = SetAside(GetParam(), tmp.path(), mem);
        const std::vector<uint8_t> after =
            InstalledBytes(GetParam(), tmp.path(), mem, aside ? ".damaged" : "");
        if (aside) {
            EXPECT_EQ(after, bytes) << what;
            DropSetAside(GetParam(), tmp.path(), mem);
        }
        for (uint32_t blk : layout_.data) {
            ASSERT_TRUE(std::equal(after.begin() + blk, after.begin() + blk + 512,
                                   bytes.begin() + blk))
                << what << ": data block " << blk << " changed";
        }
    }
}

TEST_P(DamagedFileTest, AWriterSetsAFileWithADamagedHeaderAsideWholeAndStartsANewOne) {
    auto word = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    const uint32_t dir_blocks = arctest::Word(image_, 28);
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"cut to 80 bytes", std::vector<uint8_t>(image_.begin(), image_.begin() + 80),
         "used area ends at"},
        {"cut to half",
         std::vector<uint8_t>(image_.begin(), image_.begin() + image_.size() / 2 + 7),
         "used area ends at"},
        {"wrong signature", word(image_, 0, 0x444C454A), "no archive signature"},
        {"format word", word(image_, 12, 0x07000000), "file format 7"},
        {"used end beyond the file", word(image_, 20, 0x7FFFFE00), "used area ends at"},
        {"huge directory count", word(image_, 28, 0x00FFFFFF), "16777215 directory blocks"},
        // The records and trees lie behind the used end the header gives:
        // a writer would hand their blocks out.
        {"used end short of the data", word(image_, 20, (dir_blocks + 1) * 512),
         "its structure names blocks past the used end"},
    };
    for (const Case& c : cases) {
        Install(c.bytes);
        log.Clear();
        {
            kelda::FileLock lock;
            auto g = Group('W');
            ArcVar v = ArcVarOf(kNames[0], g.get());
            PTREND t = PTREND::Adopt(new TREND(&v, kStart, TREND::kWrite, false));
            EXPECT_TRUE(t->HasFile()) << c.what;
        }
        ASSERT_TRUE(SetAside(GetParam(), tmp.path(), mem)) << c.what;
        EXPECT_EQ(InstalledBytes(GetParam(), tmp.path(), mem, ".damaged"), c.bytes) << c.what;
        const std::string path =
            (GetParam() ? tmp.path() : std::string("/r")) + "/Hxxxxxxxx-DMG.qkf";
        EXPECT_EQ(log.Count("Archive file " + path + " set aside as " + path + ".damaged (" +
                            c.reason),
                  1)
            << c.what;
        // The new file is an archive file of its own, with the variable.
        const std::vector<uint8_t> fresh = InstalledBytes(GetParam(), tmp.path(), mem);
        ASSERT_GE(fresh.size(), 512u) << c.what;
        EXPECT_EQ(std::string(fresh.begin(), fresh.begin() + 5), "KELDA") << c.what;
        {
            kelda::FileLock lock;
            auto g = Group('R');
            std::vector<Sample> got;
            EXPECT_EQ(ReadAll(g.get(), 0, &got), 0) << c.what;
            EXPECT_TRUE(got.empty()) << c.what;
        }
        DropSetAside(GetParam(), tmp.path(), mem);
    }
}

TEST_P(DamagedFileTest, AnEmptiedFileIsMadeAnewWithALogLine) {
    Install({});
    {
        kelda::FileLock lock;
        auto g = Group('W');
        ArcVar v = ArcVarOf(kNames[0], g.get());
        PTREND t = PTREND::Adopt(new TREND(&v, kStart, TREND::kWrite, false));
        EXPECT_TRUE(t->HasFile());
    }
    const std::string path = (GetParam() ? tmp.path() : std::string("/r")) + "/Hxxxxxxxx-DMG.qkf";
    EXPECT_EQ(log.Count("Archive file " + path + " was empty (0 bytes): made anew"), 1);
    EXPECT_FALSE(SetAside(GetParam(), tmp.path(), mem));
    EXPECT_GE(InstalledBytes(GetParam(), tmp.path(), mem).size(), 512u);
}

TEST_P(DamagedFileTest, ZeroedBlocks) {
    const uint32_t used = arctest::Word(image_, 20);
    for (uint32_t blk = 0; blk < used; blk += 512) {
        std::vector<uint8_t> b = image_;
        std::fill(b.begin() + blk, b.begin() + blk + 512, 0);
        Install(b);
        Check("zeroed " + std::to_string(blk));
    }
}

TEST_P(DamagedFileTest, BlocksCopiedOverOthers) {
    const uint32_t used = arctest::Word(image_, 20);
    std::mt19937 rng(GetParam() ? 11 : 12);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Neighbours of one variable, structure over structure, and at random.
    for (size_t n = 0; n + 2 < layout_.data.size(); n += 7)
        pairs.push_back({layout_.data[n + 2], layout_.data[n]});
    for (uint32_t a : layout_.structure)
        for (uint32_t b : layout_.structure)
            if (a != b && rng() % 4 == 0) pairs.push_back({a, b});
    for (int n = 0; n < 150 * Rounds(); ++n)
        pairs.push_back({512 * (1 + rng() % (used / 512 - 1)), 512 * (1 + rng() % (used / 512 - 1))});
    for (auto [from, to] : pairs) {
        if (from == to) continue;
        std::vector<uint8_t> b = image_;
        std::copy(image_.begin() + from, image_.begin() + from + 512, b.begin() + to);
        Install(b);
        Check("block " + std::to_string(from) + " over " + std::to_string(to));
    }
}

}  // namespace
