// The process-wide write lists: variables with block buffers for the
// file-write thread. The first list holds variables with full buffers
// waiting, the second variables whose partly filled buffer is due for a
// flush; the first list is always served before the second. The lists are
// intrusive (a variable is linked through its own next pointers and marked
// by its write-list flags), so a variable is never twice in one list.
//
// Thread safety: every list operation holds the "WriteList" lock; the counts
// change only by interlocked operations, so they may be read without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "storage/KelEnv.h"

namespace kelda {

class VAR;

class WriteList {
public:
    // Write-list flags of a variable.
    static constexpr uint16_t kInFirst = 0x0001;
    static constexpr uint16_t kInSecond = 0x0002;

    static WriteList& Instance();

    // First list (full buffers); a variable already there stays where it is.
    void Push(VAR* var);
    // Second list (flush due); refused while the variable is in either list.
    void PushLow(VAR* var);
    // The next variable to serve, first list before second, or null.
    VAR* Pop();
    VAR* PopFirst();
    VAR* PopSecond();
    // Takes a variable out of both lists (a variable that goes away).
    void Remove(VAR* var);

    int32_t FirstCount() const { return first_.count.load(std::memory_order_acquire); }
    int32_t SecondCount() const { return second_.count.load(std::memory_order_acquire); }
    bool Empty() const { return FirstCount() == 0 && SecondCount() == 0; }

    WriteList(const WriteList&) = delete;
    WriteList& operator=(const WriteList&) = delete;

private:
    WriteList();

    // One of the lists: linked through the variable's own pointers of that
    // list and marked by its flag. Called under the lock.
    struct Chain {
        VAR* VAR::*next;
        VAR* VAR::*prev;
        uint16_t flag;
        VAR* head = nullptr;
        VAR* tail = nullptr;
        std::atomic<int32_t> count{0};

        void Append(VAR* var);
        VAR* PopFront();
        // Unlinks a variable marked as in this list.
        void Unlink(VAR* var);
    };

    KeldaCriticalSection lock_;
    Chain first_;
    Chain second_;
};

// Process-wide counters of the write path.
struct WriteCounters {
    // Full buffers waiting in all variables' chains, and its high-water marks.
    std::atomic<int32_t> queued{0};
    std::atomic<int32_t> queuedHigh{0};
    std::atomic<int32_t> queuedHighAll{0};
    // Blocks written by VAR::WriteBuf (reset by the statistics line).
    std::atomic<int32_t> written{0};
    // Buffer flushes left in this second (set by the data-acquisition pass).
    std::atomic<int32_t> flushBudget{0};
    // Set once any block has been written.
    std::atomic<uint8_t> anyWritten{0};
};
WriteCounters& WriteCount();

}  // namespace kelda
