#include "api/DezaRead.h"

#include <cmath>

namespace kelda {
namespace {

constexpr uint32_t kIncomplete = 0x1000000;
constexpr uint32_t kNoValueIncomplete = 0x1284000;
constexpr uint32_t kNoValueFlags = 0x280000;
constexpr uint16_t kReadAfterEnd = 3;

double ValueOf(const DezaRawRecord& r, int32_t type) {
    switch (type) {
        case 6:
        case 13: return r.value.d;
        case 0: return 0.0;
        default: return static_cast<double>(r.value.i);
    }
}

bool IsShare(uint32_t g) { return g == 21 || g == 22 || g == 0x80000002; }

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

void PrefillArcSlots(DezaRecord* slots, int32_t n, uint32_t begin, uint32_t p, uint32_t g) {
    for (int32_t i = 0; i < n; ++i)
        slots[i] = DezaRecord{begin + static_cast<uint32_t>(i) * p, DezaDefaultValue(g, p), kNoValueIncomplete};
}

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
        s.status = r.status | kDezaFromArchive;
        if ((r.status & 0xC0) == 0) {
            s.status |= kNoValueFlags;
            s.value = DezaDefaultValue(g, p);
        }
        if (r.result == kReadAfterEnd) s.status = kNoValueIncomplete;
        ++i;
    }
    return i;
}

int32_t CutIncompleteTail(DezaRecord* records, int32_t* produced) {
    int32_t i = *produced;
    while (i > 0 && (records[i - 1].status & kIncomplete) != 0) {
        --i;
        if ((records[i].status & 0xC0) == 0xC0) records[i].status = (records[i].status & 0xFFFFFF03u) | 0x58;
    }
    if (i + 1 < *produced) *produced = i + 1;
    return i;
}

void ApplyQualityFree(DezaRecord* records, int32_t produced) {
    for (int32_t i = 0; i < produced; ++i) {
        DezaRecord& r = records[i];
        if ((r.status & kIncomplete) == 0 && (r.status & 0xC0) != 0xC0 && r.time != 0)
            r.status = (r.status & 0xFFDFFF00u) | 0xC0;
    }
}

}  // namespace kelda
