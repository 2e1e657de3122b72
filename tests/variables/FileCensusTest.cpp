// The census of a group directory reads back, through the storage layer,
// exactly the samples that were written into its day files.
#include <gtest/gtest.h>

#include <algorithm>

#include "FileGrpFixture.h"
#include "common/Hash.h"
#include "storage/Blk.h"
#include "storage/KelEnv.h"
#include "storage/Pack.h"
#include "storage/PackValue.h"
#include "storage/PackWriter.h"
#include "platform/CodePage.h"
#include "storage/Trend.h"
#include "variables/FileCensus.h"

namespace {

using filegrp_test::FileGrpFixture;

// Fixture whose Write helper packs samples into blocks and appends them to the group's day files;
// the tests then take a census of the directory and compare.
class FileCensusTest : public FileGrpFixture {
protected:
    // Writes samples of a variable through the block writer into the day
    // files of the group; returns them as written.
    // Every break_every-th time (0: none) is a break instead of a sample.
    std::vector<kelda::CensusSample> Write(FILEGRP* g, const std::u16string& name, uint8_t type,
                                           uint32_t first, uint32_t count, uint32_t step,
                                           int version = 2, uint32_t break_every = 0) {
        ArcVar var;
        var.name = name;
        var.kind = 'D';
        var.type_code = type;
        // Type 13 stores 8-byte values and every other type 4; types 13 and 6 are written as
        // floating point.
        var.value_size = type == 13 ? 8 : 4;
        var.floating = type == 13 || type == 6;
        var.codec_version = static_cast<uint8_t>(version);
        var.group = g;
        kelda::PackVar pv;
        pv.type_code = static_cast<int8_t>(type);
        pv.period = static_cast<int32_t>(step);
        pv.pack_version = version;
        pv.name = platform::Utf16ToUtf8(name);
        pv.name_hash = common::HashNameA(name);
        pv.log_name = "CENSUS." + pv.name;
        std::vector<kelda::CensusSample> written;
        kelda::FileLock lock;
        PTREND trend;
        // Each finished block goes into the trend of the day that holds its begin time, and the
        // trend is reused while the day stays the same.
        kelda::PackWriter writer(pv, [&](const kelda::DataBlk& blk) {
            trend = TREND::GetFor(trend, &var, blk.BeginTime(), TREND::kWrite, false);
            kelda::DataBlk copy = blk;
            uint32_t pos = 0;
            EXPECT_TRUE(trend->HasFile() && trend->AppendBlock(copy.block, &pos) == 0);
        });
        // Start of the first sample's day: the writer is flushed on each day change, so a block
        // never spans two day files.
        uint32_t day = first - first % 86400;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t t = first + i * step;
            if (t >= day + 86400) {
                writer.Flush();
                day += 86400;
            }
            // With break_every 37, i = 36, 73, … become breaks: 81 of 3000, leaving 2919 samples
            // written.
            if (break_every != 0 && i % break_every == break_every - 1) {
                EXPECT_EQ(writer.AppendBreak(t), 0);
                continue;
            }
            // Values cycle from -700 to 797 in steps of 3; floating types store half of that, so
            // they range from -350 to 398.5.
            const int64_t v = static_cast<int64_t>(i % 500) * 3 - 700;
            const uint64_t bits = var.floating ? kelda::packval::OfDouble(v * 0.5)
                                               : kelda::packval::OfInt(v);
            EXPECT_EQ(writer.Append(t, bits, 0xC0), 0);
            written.push_back({t, var.floating ? v * 0.5 : static_cast<double>(v), 0xC0});
        }
        writer.Flush();
        return written;
    }
};

TEST_P(FileCensusTest, EveryWrittenSampleIsCountedAndReadBack) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "CENSUS", "", "/d1/census", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    const uint32_t first = At(2024, 3, 1, 86400 - 600);  // ten minutes before midnight
    // Starting 600 s before midnight, Flow's 1500 one-second samples split 600/900 and Count's 200
    // five-second samples split 120/80 over two day files.
    const auto a = Write(g, u"Flow", 13, first, 1500, 1);
    const auto b = Write(g, u"Count", 4, first, 200, 5);

    std::vector<kelda::CensusFile> files;
    ASSERT_EQ(kelda::TakeFileCensus("/d1/census", "CENSUS", true, &files), 2);
    std::vector<kelda::CensusSample> read_a, read_b;
    for (const kelda::CensusFile& f : files) {
        EXPECT_EQ(f.kind, 'D');
        EXPECT_GE(f.open_status, 0) << f.name;
        EXPECT_EQ(f.list_status, 2) << f.name;
        ASSERT_EQ(f.vars.size(), 2u);
        // Variables are listed sorted by name, so Count comes before Flow in every file.
        EXPECT_EQ(f.vars[0].name, "Count");
        EXPECT_EQ(f.vars[1].name, "Flow");
        for (const kelda::CensusVar& v : f.vars) {
            EXPECT_EQ(v.errors, 0) << f.name << " " << v.name;
            EXPECT_EQ(v.samples, v.values.size());
            // Concatenating per file in listing order rebuilds the written order only if the files
            // come back in day order.
            auto& into = v.name == "Flow" ? read_a : read_b;
            into.insert(into.end(), v.values.begin(), v.values.end());
        }
    }
    // Only time and value are compared; quality is not.
    auto same = [](const std::vector<kelda::CensusSample>& x,
                   const std::vector<kelda::CensusSample>& y) {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].time != y[i].time || x[i].value != y[i].value) return false;
        }
        return true;
    };
    EXPECT_EQ(read_a.size(), a.size());
    EXPECT_TRUE(same(read_a, a));
    EXPECT_EQ(read_b.size(), b.size());
    EXPECT_TRUE(same(read_b, b));
}

// Breaks are no samples, in the blocks of either version; a census of the
// same samples reads the same.
TEST_P(FileCensusTest, BreaksAreNotCounted) {
    // Each version gets its own group and directory, so one census never sees the other's file.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const std::string name = "BRK" + std::to_string(version);
        const std::string dir = "/d1/brk" + std::to_string(version);
        FILEGRP* g = FILEGRP::Create(2, 'W', name, "", dir, nullptr);
        g->SetPars(2, 0, 1, 0, 0);
        // 3000 one-second samples from 01:00 stay within one day, so there is exactly one file.
        const uint32_t first = At(2024, 3, 1, 3600);
        const auto written = Write(g, u"Level", 13, first, 3000, 1, version, 37);
        std::vector<kelda::CensusFile> files;
        ASSERT_EQ(kelda::TakeFileCensus(dir, name, true, &files), 1);
        ASSERT_EQ(files[0].vars.size(), 1u);
        const kelda::CensusVar& v = files[0].vars[0];
        EXPECT_EQ(v.errors, 0);
        ASSERT_EQ(v.samples, written.size());
        ASSERT_EQ(v.values.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(v.values[i].time, written[i].time) << i;
            EXPECT_EQ(v.values[i].value, written[i].value) << i;
        }
    }
}

// A header whose directory count reads 0 in an otherwise sound file: the
// census (kelda-report's reader) finds every variable and sample all the same.
TEST_P(FileCensusTest, ALostDirectoryCountStillListsEverySample) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "NODIR", "", "/d1/nodir", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    const uint32_t first = At(2024, 3, 1, 3600);
    const auto written = Write(g, u"Level", 13, first, 2000, 1);
    Write(g, u"Count", 4, first, 100, 7);
    // The groups are dropped before the file's bytes are edited, so the census reads the altered
    // file from disk.
    FILEGRP::ForgetAllGroups();
    const std::vector<std::string> names = disk.List("/d1/nodir");
    ASSERT_EQ(names.size(), 1u);
    const std::string path = "/d1/nodir/" + names[0];
    std::vector<uint8_t> bytes = disk.Bytes(path);
    ASSERT_GE(bytes.size(), 32u);
    // The byte that holds the directory count is checked before it is zeroed, so a change in
    // layout fails here rather than later.
    ASSERT_EQ(bytes[28], 15);
    bytes[28] = 0;
    disk.Put(path, bytes);
    std::vector<kelda::CensusFile> files;
    ASSERT_EQ(kelda::TakeFileCensus("/d1/nodir", "NODIR", true, &files), 1);
    EXPECT_EQ(files[0].list_status, 2);
    ASSERT_EQ(files[0].vars.size(), 2u);
    // Sorted by name, Level is second and Count first.
    const kelda::CensusVar& v = files[0].vars[1];
    EXPECT_EQ(v.name, "Level");
    EXPECT_EQ(v.errors, 0);
    ASSERT_EQ(v.values.size(), written.size());
    // A spot check of every 97th sample, since the full count is asserted above.
    for (size_t i = 0; i < written.size(); i += 97) {
        EXPECT_EQ(v.values[i].time, written[i].time) << i;
        EXPECT_EQ(v.values[i].value, written[i].value) << i;
    }
    // Count's 100 samples, seven seconds apart, fit in the same single day file.
    EXPECT_EQ(files[0].vars[0].samples, 100u);
}

TEST_P(FileCensusTest, AnEmptyDirectoryHasNoFiles) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "EMPTY", "", "/d1/empty", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    std::vector<kelda::CensusFile> files;
    // An empty directory gives a count of 0 and leaves the output empty.
    EXPECT_EQ(kelda::TakeFileCensus("/d1/empty", "EMPTY", false, &files), 0);
    EXPECT_TRUE(files.empty());
}

// Runs every test of the suite once on the in-memory disk and once on a real temporary directory.
FILEGRP_ON_BOTH_DISKS(FileCensusTest);

}  // namespace
