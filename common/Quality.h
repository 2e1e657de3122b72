// Quality byte of a sample and its translation to and from the status word of
// the data-acquisition manager, plus the rank tables used to compare a sample's
// quality with a store-quality threshold.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace kelda {

constexpr uint16_t kQualityGood = 192;
constexpr uint16_t kQualityUncertain = 64;
constexpr uint16_t kQualityBad = 0;

// Acquisition status -> quality: 0 good, 2 and 3 uncertain, everything else
// (1 and any value of 4 or more, flag bits included) bad. Cannot fail.
uint16_t StatusToQuality(uint16_t status);

// Quality -> acquisition status, by the class bits 0xC0 only: 0xC0 -> 0,
// 0x40 -> 3, 0x00 and 0x80 -> 1. Cannot fail.
uint16_t QualityToStatus(uint16_t quality);

// Rank of the low byte of a sample's quality. Substatus bytes that mark a
// value as unusable rank below bad so that no threshold lets them through.
extern const std::array<int16_t, 256> QualityRank;
// Rank of the low byte of a store-quality threshold; 255 (-1 as a byte)
// means "store everything".
extern const std::array<int16_t, 256> QualityLimitRank;

// True when a sample of this quality passes the threshold: its rank is not
// below the threshold's rank.
inline bool QualityPasses(uint16_t quality, uint16_t limit) {
    return QualityRank[quality & 0xFF] >= QualityLimitRank[limit & 0xFF];
}

}  // namespace kelda
