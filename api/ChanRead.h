// The raw read path of a channel: the block the channel holds, the
// variable's in-memory buffers and its archive files, stepped record by
// record. The sequential read (CHAN::ReadNext) and the immediate seek use it.
//
// Results: 0 record, 1 empty block, 2 nothing before, 3 nothing after, 4 gap,
// 8 end of a block (read again), 9 a block was loaded (read again), negative
// errors of the storage layers.
#pragma once

#include <cstdint>

#include "api/Chan.h"
#include "variables/VarWrite.h"

namespace kelda {

// Walk flags of the file walk.
constexpr uint16_t kWalkBegun = 0x400;
constexpr uint16_t kWalkDone = 0x800;

// One step of the buffer path; takes the data lock itself. REQUIRES: no
// lock held by the caller.
int16_t ReadFromBuffers(CHAN* chan, int8_t mode);
// One record step inside the channel's block. REQUIRES: the data lock.
int16_t BlockStep(CHAN* chan, int8_t mode);
// Positions a cursor inside its block by the rule of the direction.
int16_t SeekDatInBlk(CHAN* chan, RDSTAT* cursor, uint32_t time, int8_t direction);
// Finds the file and block for a time; depth 2 forbids a further step back.
// Takes the file lock and the data lock.
int16_t FileWalk(CHAN* chan, uint32_t time, int8_t direction, uint8_t depth);
// Chooses between the in-memory buffers and the file block for a time.
// REQUIRES: the file lock and the data lock.
int16_t LocateBlock(CHAN* chan, uint32_t time, int8_t direction);

// Reads on through the channel's block in runs of the batch decoder, and on
// into the next block of its chain where the one-record path's walk would
// take that block from the same file and step into it at its first record,
// putting the records the one-record path (ReadRetry forward) would give
// into the caller's array of samples of the format (3: 16 bytes with the
// value as a double; else size bytes with it as a float) as PutSample puts
// them, and leaving the channel as it would: only while the records need
// none of its rules but the hold record (from a good record on the
// channel's own block, no gap, repeated time, convention step or record
// after end inside the batch; end 0 for none). Decodes at most decode
// samples a block; a value held over grid points without a record gets its hold
// record before the next one when holds is set (else it is stepped over, as
// a reader without hold records does). Returns the count put (at most max);
// 0 when the next record is the one-record path's. *whole (when given) is
// set unless the batch decoded samples it did not take (it ended at a
// record of a rule or at max, not at the end of the block's records or
// before decoding).
// REQUIRES: no lock held.
int32_t ReadSampleBatch(CHAN* chan, void* samples, int32_t format, size_t size, int32_t max,
                        int32_t decode, uint32_t end, bool* whole = nullptr, bool holds = true);
// One record into a caller's array of samples of the format.
void PutSample(uint8_t* slot, int32_t format, size_t size, uint32_t time, double value,
               uint32_t status, uint16_t readStatus);
// How the values of a type read as numbers: known without a call for the
// integer classes (always a number, as a 64-bit integer) and the floating
// ones (a double), else through the type's calls.
enum class NumberForm : uint8_t { kCall, kInteger, kDouble };
NumberForm NumberFormOf(const KeldaTypeClass* type);
// Test hooks: off, every record takes the one-record path; the records
// batches gave so far.
void SetRecordBatches(bool on);
uint64_t BatchedRecords();

// The restore's reader of a variable's last archived value, through a
// channel of its own in UTC; the library start installs it
// (SetRestoreReader).
RestoreReader* ChannelRestoreReader();

}  // namespace kelda
