// Samples of one variable over three days go through a file group of day
// files: packed into data blocks, appended to the trend of the day that holds
// them, and read back after the group was made anew from its directory.
#include <gtest/gtest.h>

#include <cstring>

#include "FileGrpFixture.h"
#include "common/Hash.h"
#include "storage/Blk.h"
#include "storage/BlockRecords.h"
#include "storage/KelEnv.h"
#include "storage/Pack.h"
#include "storage/PackWriter.h"
#include "storage/Trend.h"

namespace {

using filegrp_test::FileGrpFixture;

struct Sample {
    uint32_t time;
    int64_t value;
    friend bool operator==(const Sample&, const Sample&) = default;
};

class FileGrpEndToEndTest : public FileGrpFixture {
protected:
    ArcVar MakeVar(FILEGRP* g) {
        ArcVar v;
        v.name = u"Line1.Flow";
        v.kind = 'D';
        v.type_code = 4;  // signed 32-bit
        v.value_size = 4;
        v.codec_version = 2;
        v.group = g;
        return v;
    }

    // Every sample of the variable in the file of one day, following the
    // chain of its data blocks from the first.
    std::vector<Sample> ReadDay(ArcVar* var, uint32_t day_start, const kelda::PackVar& pv) {
        std::vector<Sample> out;
        PTREND t = PTREND::Adopt(new TREND(var, day_start, 0, false));
        EXPECT_TRUE(t->HasFile()) << day_start;
        if (!t->HasFile()) return out;
        uint32_t pos = 0;
        EXPECT_EQ(t->Seek(day_start, &pos), 0);
        for (int blocks = 0; pos != 0 && blocks < 100; ++blocks) {
            kelda::DataBlk b;
            EXPECT_EQ(t->ReadDataBlock(b, pos), 512);
            EXPECT_EQ(b.CheckVersionEx(pv.name), 1);
            EXPECT_GE(b.BeginTime(), day_start);
            EXPECT_LT(b.EndTime(), day_start + 86400);
            EXPECT_GE(arctest::DecodeRecords(b, pv, [&](const kelda::PackRec& rec, int) {
                          out.push_back({rec.time, static_cast<int32_t>(rec.value)});
                      }),
                      0);
            pos = b.Next();
        }
        return out;
    }
};

TEST_P(FileGrpEndToEndTest, ThreeDaysOfSamplesLandInThreeDayFilesAndReadBack) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "E2E", "", "/d1/e2e", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    ArcVar var = MakeVar(g);
    kelda::PackVar pv;
    pv.type_code = 4;
    pv.period = 300;
    pv.pack_version = 2;
    pv.name = "Line1.Flow";
    pv.name_hash = common::HashNameA(var.name);
    pv.log_name = "E2E.Line1.Flow D";

    const uint32_t first_day = At(2024, 3, 1);
    std::vector<Sample> written;
    {
        kelda::FileLock lock;
        PTREND trend;
        int32_t append_errors = 0;
        kelda::PackWriter writer(pv, [&](const kelda::DataBlk& blk) {
            // The file of the day that holds the block.
            trend = TREND::GetFor(trend, &var, blk.BeginTime(), TREND::kWrite, false);
            kelda::DataBlk copy = blk;
            uint32_t pos = 0;
            if (!trend->HasFile() || trend->AppendBlock(copy.block, &pos) != 0) ++append_errors;
        });
        uint32_t day = first_day;
        for (uint32_t t = first_day; t < first_day + 3 * 86400; t += 300) {
            if (t >= day + 86400) {
                // A block never crosses into the next day's file.
                writer.Flush();
                day += 86400;
            }
            const int64_t value = static_cast<int64_t>((t / 300) % 1000) * 37 - 15000;
            ASSERT_EQ(writer.Append(t, static_cast<uint64_t>(value), 0xC0), 0);
            written.push_back({t, value});
        }
        writer.Flush();
        EXPECT_EQ(append_errors, 0);
    }
    EXPECT_EQ(written.size(), 3u * 288);
    std::vector<std::string> names = disk.List("/d1/e2e");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"D20240301-E2E.qkf", "D20240302-E2E.qkf",
                                               "D20240303-E2E.qkf"}));
    EXPECT_EQ(g->KindMap('D')->size(), 3u);

    // The program starts again: the group knows its files from the directory.
    FILEGRP::ForgetAllGroups();
    FILEGRP* again = FILEGRP::Create(2, 'W', "e2e", "", "/d1/e2e", nullptr);
    again->SetPars(2, 0, 1, 0, 0);
    EXPECT_EQ(again->KindMap('D')->size(), 3u);
    EXPECT_EQ(again->EarliestFileTime(), first_day);
    ArcVar reader = MakeVar(again);
    std::vector<Sample> read;
    kelda::FileLock lock;
    for (int d = 0; d < 3; ++d) {
        const uint32_t day = first_day + d * 86400u;
        std::vector<Sample> part = ReadDay(&reader, day, pv);
        EXPECT_EQ(part.size(), 288u) << d;
        read.insert(read.end(), part.begin(), part.end());
        PARCFILE f = again->FindFileAt('D', day + 43200, FILEGRP::kEqual);
        EXPECT_EQ(f.PeriodBegin(), day);
    }
    EXPECT_EQ(read, written);
    // No fourth day was made.
    PTREND none = PTREND::Adopt(new TREND(&reader, first_day + 3 * 86400, 0, false));
    EXPECT_FALSE(none->HasFile());
    EXPECT_EQ(log.CountPrefix("RWErr"), 0);
}

FILEGRP_ON_BOTH_DISKS(FileGrpEndToEndTest);

}  // namespace
