/*
 * Tests conversions between a 16-bit status and a quality value, the two rank tables indexed by
 * quality byte, and the threshold check built on them.
 */
#include "common/Quality.h"

#include <gtest/gtest.h>

namespace {

using kelda::QualityLimitRank;
using kelda::QualityRank;
using kelda::QualityToStatus;
using kelda::StatusToQuality;

// Status 0 gives 192, statuses 2 and 3 give 64, and every other status gives 0.
TEST(Quality, StatusToQuality) {
    const struct {
        uint16_t status, quality;
    } cases[] = {
        {0, 192}, {1, 0}, {2, 64}, {3, 64}, {4, 0}, {0x8000, 0}, {0x0100, 0}, {0xFFFF, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusToQuality(c.status), c.quality) << c.status;
}

// Only bits 0xC0 of the low byte matter: 0xC0 gives 0, 0x40 gives 3, and 0x00 or 0x80 give 1. The
// high byte is ignored, as 0x1C0 and 0xFF40 show.
TEST(Quality, QualityToStatusLooksOnlyAtTheClassBits) {
    const struct {
        uint16_t quality, status;
    } cases[] = {
        {0xC0, 0}, {0xC1, 0}, {0xFF, 0}, {0x40, 3},  {0x7F, 3},   {0x00, 1},
        {0x80, 1}, {0xBF, 1}, {0x3F, 1}, {0x1C0, 0}, {0xFF40, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QualityToStatus(c.quality), c.status) << c.quality;
}

// Status 2 comes back as 3, which maps to the same quality 64. Class 0x80 becomes status 1 and
// returns as 0.
TEST(Quality, RoundTripKeepsTheClass) {
    for (uint16_t status : {0, 1, 2, 3}) {
        const uint16_t back = QualityToStatus(StatusToQuality(status));
        EXPECT_EQ(StatusToQuality(back), StatusToQuality(status)) << status;
    }
    EXPECT_EQ(QualityToStatus(StatusToQuality(2)), 3);
    for (int q = 0; q < 256; ++q) {
        EXPECT_EQ(StatusToQuality(QualityToStatus(q)), (q & 0xC0) == 0x80 ? 0 : (q & 0xC0)) << q;
    }
}

TEST(Quality, RankTables) {
    const struct {
        int first, last, rank;
    } sample[] = {
        {0, 3, 0},   {4, 7, -1},   {8, 19, 0},   {20, 31, -1},  {32, 35, -9},
        {36, 63, 0}, {64, 67, 64}, {68, 71, -1}, {72, 191, 64}, {192, 255, 192},
    };
    for (const auto& r : sample) {
        for (int b = r.first; b <= r.last; ++b)
            EXPECT_EQ(QualityRank[b], r.rank) << b;
    }
    const struct {
        int first, last, rank;
    } limit[] = {{0, 63, 0}, {64, 191, 64}, {192, 254, 192}, {255, 255, -1}};
    for (const auto& r : limit) {
        for (int b = r.first; b <= r.last; ++b)
            EXPECT_EQ(QualityLimitRank[b], r.rank) << b;
    }
}

// Every case fits passing when QualityRank of the quality is at least QualityLimitRank of the
// threshold. For example, 4 ranks −1, which fails limit 0 but meets the −1 of threshold 255, while
// 32 ranks −9 and fails both.
TEST(Quality, PassesThreshold) {
    EXPECT_TRUE(kelda::QualityPasses(192, 192));
    EXPECT_FALSE(kelda::QualityPasses(64, 192));
    EXPECT_TRUE(kelda::QualityPasses(64, 64));
    EXPECT_TRUE(kelda::QualityPasses(0, 0));
    EXPECT_FALSE(kelda::QualityPasses(4, 0));        // unusable substatus ranks below bad
    EXPECT_FALSE(kelda::QualityPasses(32, 0));       // -9
    EXPECT_TRUE(kelda::QualityPasses(4, 255));       // threshold "everything"
    EXPECT_FALSE(kelda::QualityPasses(32, 255));     // -9 is still below -1
    EXPECT_TRUE(kelda::QualityPasses(0x1C0, 0xC0));  // only the low bytes count
}

}  // namespace
