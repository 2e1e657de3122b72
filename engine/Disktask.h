// The disk-management thread ("Kelda Disk Management"): the slow housekeeping
// of the archive files away from the data and file-write threads. Each pass
// trims circular archives (kinds H and B), closes idle files, flushes files
// (and runs the periodic database-queue pass), rescans the directories once a
// minute, applies file retention every 360 s and runs one backup step. The
// unit also holds EnsureDiskSpace, the disk-space guard that the archive files
// ask before they grow.
//
// Lifecycle: one DiskTask, made by the library start just before its thread
// runs; made held, running after Start(); it leaves its loop once the stop
// phase is 1 or more (or Stop() was called) and marks itself finished; the
// destructor stops and joins it. While the object exists its EnsureDiskSpace
// is the file groups' guard.
//
// Clocks: the tick count and the archive clock are the platform's and the
// archive's (tests drive them through platform::TestClock and
// SetArchiveSeconds); free space comes from FileGrpSystem().
//
// Thread safety: Pass, FindVarToTruncate and TruncateVar run on the task's
// thread (or a test's, while the thread is not started); DiskTaskWake and
// EnsureDiskSpace from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Mythread.h"
#include "platform/Sync.h"
#include "storage/Debcommon.h"

namespace kelda {

class VAR;
class GRP;

// Upper bound of a variable's trim interval (12 h).
constexpr uint32_t kTrimLimitSeconds = 43200;
// Growth step of a block file; the directory scan asks twice this much room.
constexpr uint64_t kBlockFileGrowth = 65536;
// Database-queue pass period that means never.
constexpr uint32_t kNoDbQueuePass = 0xFFFFFFFFu;

// What the disk thread asks of the database archives; nothing until they exist.
class DiskDbQueues {
public:
    virtual ~DiskDbQueues() = default;
    // One pass over the database queues (they hold it back themselves while
    // background work is blocked).
    virtual void PeriodicPass() {}
};
// Installs the database side (null: none); returns the previous one.
DiskDbQueues* SetDiskDbQueues(DiskDbQueues* queues);

class DiskTask : public MyThread {
public:
    enum Watch { kLoop, kSleep, kRemDat, kClose, kFlush, kScanDir, kRemFile, kBackup, kWatches };

    DiskTask();
    ~DiskTask() override;

    // The thread body: passes until the stop phase is 1 or Stop() was called.
    void Execute() override;
    void Wake() override;

    // One pass of the loop. With sleep, it first waits up to 2000 ms for the
    // wake event. False when stopping began during the pass (the rest of the
    // pass was skipped).
    bool Pass(bool sleep);

    // The next variable due for trimming at the tick, or null at the end of
    // the group walk (the next call starts at the first group again).
    VAR* FindVarToTruncate(uint32_t tick);
    // Removes the part of a circular archive older than its length.
    void TruncateVar(VAR* var);

    // 1 before the thread runs and after it ended, 0 while it runs.
    bool FinishedMark() const { return finished_.load() != 0; }

    // Trim interval of a circular length in seconds, in ms: half the length,
    // at most 12 h, at least 1 s.
    static uint32_t TrimIntervalMs(int32_t length_seconds);
    // The circular length of a group's H and B archives in days (maximum
    // keep, else minimum keep).
    static int32_t CircularDaysH(const GRP* group);
    static int32_t CircularDaysB(const GRP* group);

    // Database-queue pass period in ms (default: never).
    void SetDbQueuePassPeriod(uint32_t ms) { db_pass_period_ms_.store(ms); }

    uint32_t ScanStamp() const { return scan_stamp_.load(); }
    uint32_t RetentionStamp() const { return retention_stamp_.load(); }
    const Stopwatch& Watches(Watch w) const { return watches_[w]; }

private:
    bool Running() const;
    void StepRemDat();
    void StepFlush();
    void StepScanDir();
    void StepRemFile();
    void StatisticsLine();

    std::atomic<uint8_t> finished_{1};
    std::shared_ptr<platform::Event> wake_;
    size_t group_pos_ = 0;
    size_t var_pos_ = 0;
    bool fresh_ = true;
    // Written by the task's thread; readable from others.
    std::atomic<uint32_t> scan_stamp_{0};
    std::atomic<uint32_t> retention_stamp_{0};
    uint32_t db_pass_tick_ = 0;
    std::atomic<uint32_t> db_pass_period_ms_{kNoDbQueuePass};
    uint32_t last_minute_ = 0;
    Stopwatch watches_[kWatches];
    bool (*previous_guard_)(const std::string&, uint64_t) = nullptr;
};

// Sets the disk wake event (the data thread each second, the stop phases).
void DiskTaskWake();

// The library's one task: made and started by the library start (first of
// the task threads, at the disk priority level); false when the thread could
// not be made. The data thread waits for DiskTaskDone before it leaves its
// loop; the second stop phase joins the thread (DiskTaskJoin, 1000 ms; true
// once it has ended) and deletes the task (DeleteDiskTask joins without
// limit). Without a task DiskTaskDone is true.
bool StartDiskTask(int priority);
bool DiskTaskDone();
bool DiskTaskJoin(uint32_t wait_ms);
void DeleteDiskTask();
DiskTask* TheDiskTask();

// True when at least bytes are free on the disk of path. Below the reserve
// (552 bytes for every variable of the counted kinds, plus bytes, at least
// 1 MiB) it runs retention with the caller's file and data locks given up,
// warns (report 13, at most once a minute per path) and removes temporary and
// then the oldest archive files until bytes fit; when nothing more can go it
// reports 14 (at most once a minute per path) and answers false.
bool EnsureDiskSpace(const std::string& path, uint64_t bytes);
// Variables the reserve counts: the local archives of kinds D, M and Y of
// every group.
uint32_t DiskReserveVariables();

}  // namespace kelda
