// Minute aggregates built by the aggregate cache from samples written through
// the write path and read back through a channel.
#include <gtest/gtest.h>

#include <vector>

#include "ReadFixture.h"
#include "api/DezaChanSource.h"
#include "engine/Aggregatorlink.h"
#include "hostlibs/HostLibPaths.h"

namespace read_test {
namespace {

class DezaChanTest : public ReadFixture {
protected:
    void SetUp() override {
        ReadFixture::SetUp();
        AddHostLibDirs();
        ASSERT_TRUE(kelda::StartAggregator());
    }
    void TearDown() override {
        kelda::StopAggregator();
        ReadFixture::TearDown();
    }
};

TEST_P(DezaChanTest, MinutesFromTheStoredSamples) {
    kelda::GrpRaw* g = Group("A1", 2);
    VAR* v = Make(g, u"Level", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    std::vector<Put> put;
    for (uint32_t i = 0; i < 180; ++i) put.push_back({t0 + i, static_cast<double>(i)});
    Write(v, put);
    CHAN* c = OpenChan(v);
    ASSERT_NE(c, nullptr);
    kelda::ChanRawSource raw(c);
    kelda::DezaCache cache;
    cache.codes = {aggregator::kAverage, aggregator::kMinimum, aggregator::kMaximum, aggregator::kCount};
    ASSERT_EQ(cache.Get(raw, t0, 60, 3), 0);
    const struct {
        uint32_t code;
        double v[3];
    } want[] = {
        {aggregator::kAverage, {29.5, 89.5, 149.0}},  // the last minute ends at the last sample
        {aggregator::kMinimum, {0, 60, 120}},
        {aggregator::kMaximum, {59, 119, 179}},
        {aggregator::kCount, {60, 60, 60}},
    };
    for (const auto& w : want) {
        std::vector<kelda::DezaRecord> r(3);
        EXPECT_EQ(kelda::FillFromAggregation(cache.object, w.code, r.data(), 0, 3), 3) << w.code;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].time, t0 + 60u * i) << w.code;
            EXPECT_DOUBLE_EQ(r[i].value, w.v[i]) << w.code << " " << i;
        }
        EXPECT_EQ(r[0].status & 0xFF, 0xC0u);
        EXPECT_EQ(r[1].status & 0x1000000, 0u);
        EXPECT_EQ(r[2].status & 0x1000000, 0x1000000u);  // the archive ends inside it
    }
}

FILEGRP_ON_BOTH_DISKS(DezaChanTest);

}  // namespace
}  // namespace read_test
