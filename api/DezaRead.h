// The record work of aggregate reading that needs no channel: placing stored
// aggregate records on the requested grid, the incomplete tail of an answer,
// and the quality-free codes.
//
// Thread safety: pure functions on the caller's buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "hostlibs/aggregator/aggregator.h"

namespace kelda {

using aggregator::DezaRawRecord;
using aggregator::DezaRecord;

constexpr uint32_t kDezaFromArchive = 0x80000;

// Codes whose values stand whatever their quality.
bool DezaQualityFree(uint32_t code);
// Value of a slot without a stored record of group code g and period p:
// 1.0 for the bad share, p for the duration, else 0.0.
double DezaDefaultValue(uint32_t g, uint32_t p);

// Slot i gets time begin + i x p, the default value and 0x1284000.
void PrefillArcSlots(DezaRecord* slots, int32_t n, uint32_t begin, uint32_t p, uint32_t g);
// Places one block of stored records (time, 16-bit status, read result, the
// value in the variable's value type) on the slots from slot `from` on; a slot
// takes the record at or before its time while the next record is later.
// Returns the slot the walk reached (the next block goes on from there).
int32_t PlaceArcRecords(DezaRecord* slots, int32_t n, int32_t from, uint32_t begin, uint32_t p,
                        uint32_t g, const DezaRawRecord* block, int32_t count, int32_t typeCode);

// Cuts a trailing run of incomplete records to its first record, whose good
// quality becomes uncertain (0x58); returns the index of that record
// (*produced when there is none).
int32_t CutIncompleteTail(DezaRecord* records, int32_t* produced);
// Complete records with a time of a quality-free code become good.
void ApplyQualityFree(DezaRecord* records, int32_t produced);

}  // namespace kelda

namespace kelda {

// Where stored records come from: the record-block read of an inner channel
// on an aggregate variable (format 3). Status 12 more to read, 9 not ready,
// 3 after the archive's end, < 0 an error.
class DezaBlockSource {
public:
    virtual ~DezaBlockSource() = default;
    virtual int32_t ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                              int32_t* got, bool* more) = 0;
};

// n slots from begin with step p of the stored records of group code g: the
// slots are pre-filled, then the blocks placed one after another while the
// source has more, the stop phase is 0 and *cancel (may be null) is clear.
// The last read status.
int32_t ReadArcRecords(DezaBlockSource& source, DezaRecord* slots, uint32_t begin, int32_t n,
                       uint32_t p, uint32_t g, int32_t typeCode,
                       const std::atomic<uint8_t>* cancel);

// The quality correction of stored records by the good and bad shares when
// quality limits are set. readShare(code, buffer, n) reads the share code
// (21 or 22) for the same slots and answers the records it gave, < 0 when
// it failed; only those records judge.
void CorrectQualityByShares(
    DezaRecord* records, int32_t n, uint32_t g, uint32_t interval, double goodLimit,
    double badLimit, const std::function<int32_t(uint32_t, DezaRecord*, int32_t)>& readShare);

}  // namespace kelda
