// A variable's block buffer (`DATBUF`): one 512-byte data block in memory,
// filled by the variable's write path and written into the archive file by
// the file-write thread. A buffer is bound to the trend of the file it
// belongs to; once written it remembers its place in that file, so a later
// write of the same block (a partly filled block flushed, then filled up)
// rewrites it in place.
//
// Thread safety: the flag word is atomic (the data-acquisition thread sets
// the flush request, the file-write thread clears it). Everything else
// changes under the data lock; the file position under the file lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "storage/Blk.h"
#include "storage/Trend.h"
#include "storage/Util.h"

namespace kelda {

class DATBUF;
using PDATBUF = CountedPointer<DATBUF>;

class DATBUF : public ReferencedClass {
public:
    // Flag bits.
    static constexpr uint16_t kFlushRequested = 0x0001;
    static constexpr uint16_t kChanged = 0x0002;  // records not yet written
    static constexpr uint16_t kHidden = 0x8000;   // not searched by readers

    explicit DATBUF(PTREND trend);
    ~DATBUF() override;
    DATBUF(const DATBUF&) = delete;
    DATBUF& operator=(const DATBUF&) = delete;

    uint16_t Flags() const { return flags_.load(std::memory_order_acquire); }
    void SetFlags(uint16_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }
    void ClearFlags(uint16_t bits) {
        flags_.fetch_and(static_cast<uint16_t>(~bits), std::memory_order_acq_rel);
    }
    // Clears bits and tells whether any of them was set.
    bool TestAndClear(uint16_t bits) {
        return (flags_.fetch_and(static_cast<uint16_t>(~bits), std::memory_order_acq_rel) &
                bits) != 0;
    }

    DataBlk& Block() { return blk_; }
    const DataBlk& Block() const { return blk_; }
    // The block's start time; 0 for a block not yet begun.
    uint32_t StartTime() const { return blk_.BeginTime(); }

    // 0 the buffer holds time; 2 the time lies before it; 1 after it.
    int Holds(uint32_t time) const;

    const PTREND& Trend() const { return trend_; }
    // Position of the block in its file; 0 while it was never written.
    uint32_t* Position() { return &pos_; }
    uint32_t FilePosition() const { return pos_; }
    void SetFilePosition(uint32_t pos) { pos_ = pos; }

    // Records bit 1 and counts the change, so that a write can tell what it
    // took along.
    // Only the write path sets the bit (a reload clears it), both under the
    // data lock: a set bit is left without the atomic operation, which
    // costs more than the record.
    void MarkChanged() {
        if ((flags_.load(std::memory_order_relaxed) & kChanged) == 0) SetFlags(kChanged);
        ++changes;
    }
    // Changes made since the last successful write began its copy.
    bool Unwritten() const { return changes != writtenChanges; }

    uint32_t handOverTime = 0;
    uint32_t lastFlushTime = 0;
    // Set when the clock went back: the partial flush waits from this UTC
    // second instead of the block's start (0: not re-based).
    uint32_t flushFrom = 0;
    // Changes of the block so far and as far as the file holds them.
    uint32_t changes = 0;
    uint32_t writtenChanges = 0;
    // UTC second of the oldest record not yet in the file (0: none): how
    // long values wait for the disk is watched by the file-write thread.
    uint32_t pendingSince = 0;
    // Failed writes of this buffer as a full block so far (the file-write
    // thread retries); failed flushes of it while it was partly filled are
    // counted apart, and once their retries are used up the flush is given
    // up (one log line) until one succeeds.
    uint32_t failures = 0;
    uint32_t flushFailures = 0;
    bool flushGivenUp = false;
    // Version 2: the directory-entry word the file put into the header on
    // the first write; in-place rewrites carry it again.
    uint32_t dirEntry = 0;
    PDATBUF next;

    // Buffers alive in the process.
    static int32_t LiveCount();

    // Buffers come from a free list of their own. A running archive closes
    // and opens blocks all the time, the data thread making them and the
    // file-write thread dropping them; through malloc the data thread's arena
    // grew and was trimmed again with them, a page fault for nearly every new
    // block. The list keeps what it is given up to a bound (FreeCount).
    static void* operator new(size_t bytes);
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, size_t bytes) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;
    static size_t FreeCount();
    // False where buffers go straight back to malloc (AddressSanitizer).
    static bool Pooled();
    static constexpr size_t kMaxFree = 32768;

private:
    std::atomic<uint16_t> flags_{0};
    DataBlk blk_;
    PTREND trend_;
    uint32_t pos_ = 0;
};

// CountedPointer<DATBUF>::Call: Holds of the buffer; -105 for an empty pointer.
int CallDatbuf(const PDATBUF& buf, uint32_t time);

}  // namespace kelda
