/*
 * Places stored aggregate records on a fixed grid of slots and shapes the status words of the
 * answer. Slots are first filled as incomplete with a default value for the group. Then each block
 * read from a DezaBlockSource is walked against the grid by PlaceArcRecords, which returns the
 * slot it reached so that the next block goes on from there. ReadArcRecords drives that loop.
 * CutIncompleteTail and ApplyQualityFree adjust the finished answer, and CorrectQualityByShares
 * settles uncertain qualities with the good and bad shares read for the same slots.
 */
#include "api/DezaRead.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "storage/KelEnv.h"

namespace kelda {
namespace {

constexpr uint32_t kIncomplete = 0x1000000;
constexpr uint32_t kNoValueIncomplete = 0x1284000;
constexpr uint32_t kNoValueFlags = 0x280000;
constexpr uint16_t kReadAfterEnd = 3;

// Type codes 6 and 13 take the double member, 0 gives 0.0, and any other code converts the integer
// member.
double ValueOf(const DezaRawRecord& r, int32_t type) {
    switch (type) {
        case 6:
        case 13:
            return r.value.d;
        case 0:
            return 0.0;
        default:
            return static_cast<double>(r.value.i);
    }
}

// Group codes whose values PlaceArcRecords rounds back to whole seconds of the period.
bool IsShare(uint32_t g) {
    return g == 21 || g == 22 || g == 0x80000002;
}

}  // namespace

bool DezaQualityFree(uint32_t code) {
    return code == 19 || code == 20 || code == 21 || code == 22 || code == 0x80000001 ||
           code == 0x80000002;
}

double DezaDefaultValue(uint32_t g, uint32_t p) {
    if (g == 22) return 1.0;
    if (g == 20) return static_cast<double>(p);
    return 0.0;
}

// With begin 3600, p 60 and n 3 the slots get times 3600, 3660 and 3720. A slot that no block
// record reaches keeps the incomplete no-value status and the default value.
void PrefillArcSlots(DezaRecord* slots, int32_t n, uint32_t begin, uint32_t p, uint32_t g) {
    for (int32_t i = 0; i < n; ++i)
        slots[i] = DezaRecord{begin + static_cast<uint32_t>(i) * p, DezaDefaultValue(g, p),
                              kNoValueIncomplete};
}

// Example: block times 100 and 220, begin 100, p 60, n 4 (slots 100, 160, 220, 280). Slots 0 and 1
// take record 0. At 220 the walk moves to record 1, which fills slot 2. At 280 the walk runs out
// of records, so 3 is returned and slot 3 is left for the next block.
int32_t PlaceArcRecords(DezaRecord* slots, int32_t n, int32_t from, uint32_t begin, uint32_t p,
                        uint32_t g, const DezaRawRecord* block, int32_t count, int32_t typeCode) {
    int32_t i = from;
    int32_t j = 0;
    while (i < n && j < count) {
        const uint32_t t = begin + static_cast<uint32_t>(i) * p;
        const uint32_t tj = block[j].time;
        const uint32_t tn = j + 1 < count ? block[j + 1].time : tj;
        if (t < tj) {
            ++i;  // before the record: keeps what it has
            continue;
        }
        // The next record already lies at or before t, or this is the block's last record and t is
        // past it. The walk advances the record without using up the slot.
        if (t > tj && t >= tn) {
            ++j;
            continue;
        }
        const DezaRawRecord& r = block[j];
        DezaRecord& s = slots[i];
        s.time = t;
        s.value = ValueOf(r, typeCode);
        // Shares are stored rounded; back on the grid they are whole seconds.
        if (IsShare(g) && p > 0) s.value = std::round(s.value * p) / p;
        // The archive flag is added to the record's own status bits.
        s.status = r.status | kDezaFromArchive;
        // Quality bits 0 mean the record has no usable value: the slot is flagged no-value and
        // gets the group's default.
        if ((r.status & 0xC0) == 0) {
            s.status |= kNoValueFlags;
            s.value = DezaDefaultValue(g, p);
        }
        // A record read past the archive's end replaces the whole status with incomplete no-value,
        // whatever was set above.
        if (r.result == kReadAfterEnd) s.status = kNoValueIncomplete;
        ++i;
    }
    return i;
}

// Example with five records whose last three are incomplete: i stops at 2, *produced becomes 3 and
// 2 is returned. With only the last record incomplete, 4 is returned and *produced stays 5.
int32_t CutIncompleteTail(DezaRecord* records, int32_t* produced) {
    int32_t i = *produced;
    while (i > 0 && (records[i - 1].status & kIncomplete) != 0) {
        --i;
        // Bits above the low byte and the two lowest bits are kept; the rest of the low byte
        // becomes 0x58.
        if ((records[i].status & 0xC0) == 0xC0)
            records[i].status = (records[i].status & 0xFFFFFF03u) | 0x58;
    }
    if (i + 1 < *produced) *produced = i + 1;
    return i;
}

void ApplyQualityFree(DezaRecord* records, int32_t produced) {
    for (int32_t i = 0; i < produced; ++i) {
        DezaRecord& r = records[i];
        // Bit 0x200000 is cleared along with the low byte.
        if ((r.status & kIncomplete) == 0 && (r.status & 0xC0) != 0xC0 && r.time != 0)
            r.status = (r.status & 0xFFDFFF00u) | 0xC0;
    }
}

// Only the first read passes begin; later reads pass 0, so the source goes on from its last
// position. Either the more flag or status 9 (not ready) keeps the loop going. Any other status
// ends it, and a negative one is returned at once.
int32_t ReadArcRecords(DezaBlockSource& source, DezaRecord* slots, uint32_t begin, int32_t n,
                       uint32_t p, uint32_t g, int32_t typeCode,
                       const std::atomic<uint8_t>* cancel) {
    constexpr int32_t kBlock = 1440;
    constexpr int32_t kMore = 12;
    constexpr int32_t kNotReady = 9;
    PrefillArcSlots(slots, n, begin, p, g);
    // One record beyond the block size, because the source may add the sample after end.
    std::vector<DezaRawRecord> block(kBlock + 1);
    // A negative n counts as 0, so end then equals begin.
    const uint32_t end = begin + p * static_cast<uint32_t>(std::max(n, 0));
    int32_t status = kMore;
    uint32_t cursor = begin;
    int32_t at = 0;
    while (status == kMore && StopPhase() == 0 && (cancel == nullptr || cancel->load() == 0)) {
        int32_t got = 0;
        bool more = false;
        status = source.ReadBlock(block.data(), kBlock, cursor, end, &got, &more);
        if (status < 0) break;
        // A count outside 0 to 1440 is clamped, so placing never reads past the block.
        got = std::min(std::max(got, 0), kBlock);
        at = PlaceArcRecords(slots, n, at, begin, p, g, block.data(), got, typeCode);
        cursor = 0;
        if (more || status == kNotReady) status = kMore;
    }
    return status;
}

void CorrectQualityByShares(
    DezaRecord* r, int32_t n, uint32_t g, uint32_t interval, double goodLimit, double badLimit,
    const std::function<int32_t(uint32_t, DezaRecord*, int32_t)>& readShare) {
    auto uncertain = [](const DezaRecord& x) {
        const uint32_t q = x.status & 0xC0;
        return q != 0xC0 && q != 0;
    };
    // With no share group and limits 1.0 and 0.0, every uncertain record simply drops its quality
    // to bad.
    const bool share = g == 0x80000006 || g == 0x80000007;
    if (!share && goodLimit == 1.0 && badLimit == 0.0) {
        for (int32_t i = 0; i < n; ++i)
            if (uncertain(r[i])) r[i].status &= 0xFFFFFF00u;
        return;
    }
    // Limits both at or above 1.0 leave every record as it is.
    if (goodLimit >= 1.0 && badLimit >= 1.0) return;
    bool pending = false;
    for (int32_t i = 0; i < n && !pending; ++i)
        pending = uncertain(r[i]);
    if (!pending || n <= 0) return;
    std::vector<DezaRecord> s(static_cast<size_t>(n));
    // Example: an interval of 60 gives a slack of 0.25/60, about 0.0042, so a goodLimit of 0.9
    // accepts shares from about 0.8958.
    const double slack = interval > 0 ? 0.25 / interval : 0.0;
    int32_t got = goodLimit < 1.0 ? readShare(21, s.data(), n) : -1;
    if (got >= 0) {
        pending = false;
        const double threshold = goodLimit - slack;
        for (int32_t i = 0; i < std::min(got, n); ++i) {
            if (!uncertain(r[i])) continue;
            if (s[i].value >= threshold)
                r[i].status = (r[i].status & 0xFFFFFF00u) | 0xC0;
            else if (!share && badLimit == 0.0)
                r[i].status &= 0xFFFFFF00u;
            else
                pending = true;
        }
    }
    // Records still uncertain after the good share are judged by the bad share, and only when
    // badLimit lies strictly between 0 and 1.
    got = pending && badLimit > 0.0 && badLimit < 1.0 ? readShare(22, s.data(), n) : -1;
    if (got >= 0) {
        const double threshold = badLimit - slack;
        for (int32_t i = 0; i < std::min(got, n); ++i)
            if (uncertain(r[i]) && s[i].value >= threshold) r[i].status &= 0xFFFFFF00u;
    }
}

}  // namespace kelda
