// The file-write thread ("Kelda File Write"): the only writer of full and
// flushed variable buffers into the archive files. It takes variables off
// the two write lists (first list before second) and writes their buffers,
// taking the file and data locks again for every buffer, so that readers
// and the data-acquisition thread never wait for more than one buffer. The
// oldest full buffer of each variable of the first list and the flushes of
// the second are gathered (the file-write lock held for up to 256 of them,
// the file and data locks taken for each copy) and written together: blocks
// side by side as one write, the new blocks of a file as one batch of
// appends.
//
// A failed write keeps its buffer: the buffer stays at the head of the
// variable's chain and the variable goes back on the list after the pass, to
// be tried again on a later pass. Only the permanent errors (-115, -116,
// -118) and a full buffer out of its own retries drop it, each with a log
// line that names the samples; a full buffer out of retries is still kept
// while the disk guard is making room on its drive (a full disk) and while
// the buffers waiting for the disk fit in "WriteBacklogMB" (a disk that
// returns errors). From stop phase 1 on a failed write is tried again for
// kStopRetryMs at most; what is still unwritten when the thread ends is
// named in the log. A partly filled buffer is never dropped: a flush out of
// retries waits for the next save period.
//
// Lifecycle: made suspended by the library start, started by Start(); the
// data-acquisition thread sets RequestStop() on every pass from stop phase 1
// on; the thread ends after the first pass that finds the stop requested,
// both lists empty, no variable connected to the manager and the
// aggregation workers ended. The destructor joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Mythread.h"
#include "platform/Sync.h"

namespace kelda {

class VAR;

class FileTask : public MyThread {
public:
    static constexpr const char* kThreadName = "Kelda File Write";
    // Failed writes of one buffer (and failed flushes of a partly filled
    // one, counted apart) before it may be given up: a full buffer is kept
    // beyond them while the buffers waiting for the disk fit in their memory
    // bound ("WriteBacklogMB").
    static constexpr uint16_t kMaxFailures = 20;
    // From stop phase 1 on, failed writes are tried again for this long
    // (from the first failure after the stop), so that a failing disk never
    // holds up the stop for long.
    static constexpr uint32_t kStopRetryMs = 10000;
    // Most blocks side by side that one write of a pass's flushes carries
    // (the file layer writes at most 65,535 bytes a call).
    static constexpr uint32_t kMaxJoinedBlocks = 64;

    FileTask();
    ~FileTask() override;

    // The process-wide task (null before the library start made one).
    static FileTask* Instance();
    static void SetInstance(FileTask* task);

    // Signals the file-write event.
    void Wake() override;
    // Last-alive and last stall-warning time := the archive clock.
    void SetAlive();
    void SetWarnTime();
    // Set by the data-acquisition thread from stop phase 1 on.
    void RequestStop() { stopRequested_.store(1, std::memory_order_release); }
    bool IsFinished() const { return finished_.load(std::memory_order_acquire) != 0; }
    uint32_t LastAlive() const { return lastAlive_.load(std::memory_order_relaxed); }
    uint32_t LastWarn() const { return lastWarn_.load(std::memory_order_relaxed); }

    // Whether records may still come for the lists: a variable still
    // connected to the acquisition manager, readings not yet stored, or
    // aggregation workers still running (the start installs it; none:
    // nothing more comes).
    using ConnectedQuery = bool (*)();
    static void SetConnectedQuery(ConnectedQuery query);

    // One pass over the write lists as the thread runs it (also for tests
    // and for a flush without the thread): writes until both lists are
    // empty, then puts the variables with failed writes back. Returns the
    // number of buffers written.
    static int32_t DrainLists();
    // Writes one variable's waiting buffers and its flush-requested current
    // buffer. *retry is set when a failed buffer was kept; *low when that
    // was the current buffer. Returns the number of buffers written.
    static int32_t WriteVariable(VAR* var, bool* retry, bool* low);

    // Names in the log what is still in memory and not in the files (the
    // waiting buffers and the unwritten records of the current buffer of
    // every variable): one line a variable, at most kMaxUnwrittenLines, then
    // one line with the count and the widest range. Run when the thread
    // ends. Returns the number of variables named.
    static int32_t ReportUnwritten();
    static constexpr int32_t kMaxUnwrittenLines = 100;
    // The retry time from the stop on (tests shorten it); a new stop starts
    // it again.
    static void SetStopRetryMs(uint32_t ms);
    static void ResetStopRetry();

    // The "Kelda File Write" watchdog of the watchdog library: made by the
    // data-acquisition thread when it starts, kicked on every pass of this
    // thread (and for every variable written) and by the stall check, closed
    // when this thread ends. Nothing while it does not exist.
    static void CreateWatchdog();
    static void KickWatchdog();
    static void CloseWatchdog();
    static int32_t WatchdogHandle();

    // How long a diagnostics switch waits after its log line (10 s; tests
    // shorten it).
    void SetFaultWaitMs(uint32_t ms) { faultWaitMs_ = ms; }

protected:
    void Execute() override;
    // Running from the start on, so that nobody takes a thread that has not
    // reached its body yet for one that has ended.
    void OnStart() override { finished_.store(0, std::memory_order_release); }

private:
    void FaultSwitches();
    void Statistics();

    platform::Event event_{false, false};
    std::atomic<uint32_t> lastAlive_{0};
    std::atomic<uint32_t> lastWarn_{0};
    std::atomic<uint8_t> finished_{1};
    std::atomic<uint8_t> stopRequested_{0};
    uint32_t faultWaitMs_ = 10000;
    uint32_t lastStatMinute_ = 0;
    uint32_t loopMs_ = 0, sleepMs_ = 0, writeMs_ = 0;
    int32_t largestQueue_ = 0;
};

}  // namespace kelda
