// The exported write calls: samples given through KELDA_WRITE and
// KELDA_WRITE64 reach the variable's archive file, on both disks.
#include <gtest/gtest.h>

#include "api/Chan.h"
#include "include/kelda.h"
#include "storage/DatBuf.h"
#include "storage/Trend.h"
#include "storage/KelEnv.h"
#include "variables/VarWriteFixture.h"

namespace varwrite_test {
namespace {

class ApiWriteTest : public VarWriteFixture {};

TEST_P(ApiWriteTest, WritesLandInTheArchive) {
    kelda::GrpRaw* g = Group("AW", 2);
    VAR* flt = Make(g, u"FltVar", 'D', 6, 1, 1, 0.0, kNoPack);
    VAR* dbl = Plain(g, u"DblVar");
    ASSERT_NE(flt, nullptr);
    ASSERT_NE(dbl, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    EXPECT_EQ(KELDA_WRITE(flt, t0, 0xC0, 1.5f), 0);
    EXPECT_EQ(KELDA_WRITE(flt, t0 + 1, 0x40, -2.25f), 0);
    EXPECT_EQ(KELDA_WRITE64(dbl, t0, 0xC0, 1.0 / 3.0), 0);
    // Writing does not test the stop phase.
    kelda::SetStopPhase(1);
    EXPECT_EQ(KELDA_WRITE64(dbl, t0 + 1, 0xC0, 1e12 + 0.5), 0);
    kelda::SetStopPhase(0);
    Flush(flt);
    Flush(dbl);

    const std::vector<Read> f = Samples(ReadFile(flt, t0));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].time, t0);
    EXPECT_EQ(f[0].value, 1.5);
    EXPECT_EQ(f[0].status, 0xC0u);
    EXPECT_EQ(f[1].time, t0 + 1);
    EXPECT_EQ(f[1].value, -2.25);
    EXPECT_EQ(f[1].status, 0x40u);
    const std::vector<Read> d = Samples(ReadFile(dbl, t0));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].value, 1.0 / 3.0);  // the double call keeps every bit
    EXPECT_EQ(d[1].value, 1e12 + 0.5);
}

// A channel binds the block tree of the file that holds its position, and
// none where no file exists.
TEST_P(ApiWriteTest, ReopenBindsTheFileOfThePosition) {
    VAR* v = Plain("RB", u"Level");
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    ASSERT_EQ(KELDA_WRITE64(v, t0, 0xC0, 4.0), 0);
    Flush(v);
    auto* chan = static_cast<kelda::CHAN*>(KELDA_OPEN("Level", 'D'));
    ASSERT_NE(chan, nullptr);
    // The counters block shows the owners' counts as of the open.
    EXPECT_EQ(KELDA_info.words[6], static_cast<uint32_t>(TREND::s_count.load()));
    EXPECT_GE(KELDA_info.words[6], 1u);  // the channel's own tree at least
    EXPECT_EQ(KELDA_info.words[8], static_cast<uint32_t>(kelda::DATBUF::LiveCount()));
    EXPECT_EQ(kelda::CHAN::Reopen(chan, kelda::UniTime{t0, kelda::kConvLocal}), 0);
    ASSERT_TRUE(static_cast<bool>(chan->Trend));
    EXPECT_EQ(chan->Trend->PeriodBegin(), At(2024, 3, 1));
    EXPECT_EQ(chan->Trend->PeriodEnd(), At(2024, 3, 2));
    EXPECT_EQ(kelda::CHAN::Reopen(chan, kelda::UniTime{At(2024, 2, 20, 60), kelda::kConvLocal}),
              -116);
    EXPECT_FALSE(static_cast<bool>(chan->Trend));
    EXPECT_EQ(kelda::CHAN::Reopen(nullptr, kelda::UniTime{t0, kelda::kConvLocal}), -109);
    EXPECT_EQ(KELDA_CLOSE(chan), 0);
}

FILEGRP_ON_BOTH_DISKS(ApiWriteTest);

}  // namespace
}  // namespace varwrite_test
