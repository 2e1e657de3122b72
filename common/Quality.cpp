/*
 * Maps acquisition status to quality and back, and builds two 256-entry rank tables from range
 * lists at initialisation; QualityPasses compares a sample's rank with a threshold's rank.
 */
#include "common/Quality.h"

#include <array>
#include <cstddef>

namespace kelda {

uint16_t StatusToQuality(uint16_t status) {
    switch (status) {
        case 0:
            return kQualityGood;
        case 2:
        case 3:
            return kQualityUncertain;
        default:
            return kQualityBad;
    }
}

uint16_t QualityToStatus(uint16_t quality) {
    // Only the two class bits decide; the substatus bits are ignored.
    switch (quality & 0xC0) {
        case 0xC0:
            return 0;
        case 0x40:
            return 3;
        default:
            return 1;
    }
}

namespace {

struct RankRange {
    int first;
    int last;
    int16_t rank;
};

template <std::size_t N>
constexpr std::array<int16_t, 256> BuildRanks(const RankRange (&ranges)[N]) {
    // Bytes outside every range keep rank 0; a later range would overwrite an earlier one where
    // they overlap.
    std::array<int16_t, 256> table{};
    for (const RankRange& r : ranges) {
        for (int b = r.first; b <= r.last; ++b)
            table[b] = r.rank;
    }
    return table;
}

// For example, bytes 192 to 255 rank 192, while bytes 32 to 35 rank -9, below bad.
constexpr RankRange kSampleRanges[] = {
    {0, 3, 0},   {4, 7, -1},   {8, 19, 0},   {20, 31, -1},  {32, 35, -9},
    {36, 63, 0}, {64, 67, 64}, {68, 71, -1}, {72, 191, 64}, {192, 255, 192},
};
// A threshold byte of 255 ranks -1, so a sample passes it when its rank is -1 or more.
constexpr RankRange kLimitRanges[] = {
    {0, 63, 0},
    {64, 191, 64},
    {192, 254, 192},
    {255, 255, -1},
};

}  // namespace

const std::array<int16_t, 256> QualityRank = BuildRanks(kSampleRanges);
const std::array<int16_t, 256> QualityLimitRank = BuildRanks(kLimitRanges);

}  // namespace kelda
