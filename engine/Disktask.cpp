/*
 * Runs the disk-management thread and the disk-space guard that writers call before they need
 * room. Each pass of the thread sleeps up to two seconds on a wake event, then trims old data from
 * variables that are due, checks and flushes the file groups, runs the database queues' periodic
 * pass, scans directories once a minute of archive time, runs retention every six minutes and
 * ticks the backups, logging per-step timings once a minute when enabled. At most one task exists
 * at a time, owned under a mutex. Its constructor installs the guard and its destructor stops the
 * thread before restoring the previous guard.
 */
#include "engine/Disktask.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "common/Bremtime.h"
#include "engine/Bkup.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

constexpr int kMsgTrimException = 245;
// The reserve EnsureDiskSpace asks for never falls below this, in the unit DiskFree answers.
constexpr uint64_t kLeastReserve = 1048576;
constexpr uint64_t kReservePerVariable = 552;
constexpr uint32_t kSleepMs = 2000;
constexpr int64_t kScanSeconds = 60;
constexpr int64_t kRetentionSeconds = 360;
constexpr uint32_t kReportSeconds = 60;

std::atomic<DiskDbQueues*> g_db_queues{nullptr};

// Last report of each kind by path: reports repeat at most once a minute of
// archive time for a path, and at once when the clock went back.
class ReportGate {
public:
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        last_.clear();
    }
    // Example: last report at 1000, now 1030 gives 30 < 60, so false. Now 1060 reports and records
    // 1060. Now 900 (clock went back) fails now >= last and reports at once.
    bool Due(const std::string& path) {
        const uint32_t now = ArchiveNow(kConvUTC);
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = last_.find(path);
        if (it != last_.end() && now >= it->second && now - it->second < kReportSeconds) {
            return false;
        }
        last_[path] = now;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, uint32_t> last_;
};

ReportGate& ShortGate() {
    static auto* gate = new ReportGate;  // used by writers until the process ends
    return *gate;
}

ReportGate& FullGate() {
    static auto* gate = new ReportGate;
    return *gate;
}

// The total is read but dropped; a negative answer means the free space could not be read.
int64_t FreeOf(const std::string& path) {
    int64_t total = 0;
    return FileGrpSystem().DiskFree(path, &total);
}

// A negative (unreadable) free space never fits.
bool Fits(int64_t free, uint64_t bytes) {
    return free >= 0 && static_cast<uint64_t>(free) >= bytes;
}

bool GuardHook(const std::string& path, uint64_t bytes) {
    return EnsureDiskSpace(path, bytes);
}

// Non-standard exceptions have no text and give "...".
std::string ExceptionText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "...";
}

}  // namespace

// Answers the queues set before, so the caller can put them back.
DiskDbQueues* SetDiskDbQueues(DiskDbQueues* queues) {
    return g_db_queues.exchange(queues);
}

namespace {
std::mutex g_task_mutex;
std::unique_ptr<DiskTask> g_task;
}  // namespace

// A second call while a task exists does nothing and reports success. A task whose thread could
// not be made is dropped and false is answered.
bool StartDiskTask(int priority) {
    std::lock_guard<std::mutex> guard(g_task_mutex);
    if (g_task) return true;
    g_task = std::make_unique<DiskTask>();
    if (!g_task->Created()) {
        g_task.reset();
        return false;
    }
    // The database queues' pass follows the raw-data flush period (the save
    // period when that is not given).
    const int32_t period = Settings().raw_flush_period_ms.Get();
    // Example: no period given and a save period of 10 gives 10000 ms; a negative period is
    // clamped to 0, which makes every pass run the queues.
    g_task->SetDbQueuePassPeriod(period == kPeriodNotGiven
                                     ? static_cast<uint32_t>(Settings().save_period.Get()) * 1000u
                                     : static_cast<uint32_t>(std::max(period, 0)));
    g_task->Start();
    g_task->SetPriority(priority);
    return true;
}

// True also when no task was ever started.
bool DiskTaskDone() {
    std::lock_guard<std::mutex> guard(g_task_mutex);
    return !g_task || g_task->FinishedMark();
}

// The pointer is taken under the mutex, but the wait happens without it.
bool DiskTaskJoin(uint32_t wait_ms) {
    DiskTask* task = TheDiskTask();
    if (task == nullptr) return true;
    task->WaitFor(wait_ms);
    return task->Finished();
}

// The task leaves the mutex before it is destroyed, so its destructor's wait for the thread does
// not hold up other callers of the mutex.
void DeleteDiskTask() {
    std::unique_ptr<DiskTask> task;
    {
        std::lock_guard<std::mutex> guard(g_task_mutex);
        task = std::move(g_task);
    }
}

DiskTask* TheDiskTask() {
    std::lock_guard<std::mutex> guard(g_task_mutex);
    return g_task.get();
}

void DiskTaskWake() {
    if (auto event = GetGlobalEvent(GlobalEvent::kDiskWake)) event->Set();
}

// Sums the D, M and Y counts over all groups, clamped to 32 bits.
uint32_t DiskReserveVariables() {
    uint64_t sum = 0;
    for (GRP* g : GRP::All()) {
        sum += g->LocalCount(kGrpD) + g->LocalCount(kGrpM) + g->LocalCount(kGrpY);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
}

bool EnsureDiskSpace(const std::string& path, uint64_t bytes) {
    // Example: 1000 variables and 100000 bytes give 652000, raised to the 1048576 floor.
    uint64_t reserve = kReservePerVariable * DiskGuardVariableCount() + bytes;
    if (reserve < kLeastReserve) reserve = kLeastReserve;
    int64_t free = FreeOf(path);
    if (free < 0) return false;
    // Below the reserve, retention is run over all groups and the free space is read again. A
    // shortfall that remains is reported, at most once a minute per path.
    if (reserve > static_cast<uint64_t>(free)) {
        {
            // Retention takes the file lock per group: the caller's locks go
            // for its length (the file-write lock stays), so that the other
            // threads are not held up behind a slow pass.
            FileDataUnlock let_go;
            FILEGRP::MaintainAllGroups('*', ArchiveNow(kConvLocal));
        }
        free = FreeOf(path);
        if (free < 0) return false;
        if (reserve > static_cast<uint64_t>(free) && ShortGate().Due(path)) {
            ReportStatus(kReportDiskSpace, path, static_cast<int32_t>(free / 1024));
        }
    }
    // Only the requested bytes must fit here, not the reserve. Temporary files are deleted until
    // they fit, the free space can't be read, or cleanup reports it can free no more.
    for (;;) {
        free = FreeOf(path);
        if (Fits(free, bytes)) return true;
        if (free < 0) return false;
        if (!FILEGRP::CleanupTempFiles(path, ArchiveNow(kConvLocal), bytes)) break;
    }
    if (FullGate().Due(path)) ReportStatus(kReportDeleteFailed, path);
    return false;
}

// ---- the task ----

DiskTask::DiskTask() : MyThread("Kelda Disk Management") {
    wake_ = GetGlobalEvent(GlobalEvent::kDiskWake);
    // Without the global events (tools, tests) the task has its own.
    if (!wake_) wake_ = std::make_shared<platform::Event>(false, false);
    // The per-variable reserve uses the counts as they stand when the task is made.
    SetDiskGuardVariableCount(DiskReserveVariables());
    // A new run reports afresh.
    ShortGate().Clear();
    FullGate().Clear();
    previous_guard_ = SetDiskSpaceGuard(&GuardHook);
}

DiskTask::~DiskTask() {
    // The thread is stopped before the previous guard comes back, so a running pass never meets
    // the swapped guard.
    StopAndWait();
    SetDiskSpaceGuard(previous_guard_);
}

void DiskTask::Wake() {
    wake_->Set();
}

bool DiskTask::Running() const {
    return StopPhase() == 0 && !StopRequested();
}

// Half the retention, capped at kTrimLimitSeconds and at least 1 s, in milliseconds. Example: 600
// s gives 300000 ms; 1 s gives 0, raised to 1000 ms. Values of 2^31 ms or more become 0x80000000.
uint32_t DiskTask::TrimIntervalMs(int32_t length_seconds) {
    int64_t seconds = std::min<int64_t>(length_seconds / 2, kTrimLimitSeconds);
    // A length of 1 s would give no interval at all.
    if (seconds < 1) seconds = 1;
    const int64_t ms = seconds * 1000;
    return ms >= (int64_t{1} << 31) ? 0x80000000u : static_cast<uint32_t>(ms);
}

// The upper H limit when it is set, else the lower one; 0 without a file group.
int32_t DiskTask::CircularDaysH(const GRP* group) {
    const FILEGRP* fg = group->FileGroup();
    if (fg == nullptr) return 0;
    const auto [a, b] = fg->GetLimits('H');
    return b > 0 ? b : a;
}

int32_t DiskTask::CircularDaysB(const GRP* group) {
    const PDBQUEUE& q = group->DbQueue();
    if (!q) return 0;
    const int32_t upper = q->LimitUpper();
    return upper > 0 ? upper : q->LimitLower();
}

// Resumes from group_pos_ and var_pos_ across calls and answers one due variable, stamping its
// trim tick. Only groups with write access and a circular H or B limit are searched. fresh_ makes
// var_pos_ restart when a group is entered. Past the last group the cursor wraps to the first on
// the next call.
VAR* DiskTask::FindVarToTruncate(uint32_t tick) {
    if (StopPhase() >= 1) return nullptr;
    DataLock lock;
    const std::vector<GRP*> groups = GRP::All();
    if (group_pos_ >= groups.size()) {
        group_pos_ = 0;
        fresh_ = true;
    }
    while (group_pos_ < groups.size()) {
        GRP* g = groups[group_pos_];
        const bool qualifies = g->Net() != nullptr && g->Net()->access == 'W' &&
                               (CircularDaysH(g) > 0 || CircularDaysB(g) > 0);
        if (qualifies) {
            if (fresh_) {
                var_pos_ = 0;
                fresh_ = false;
            }
            const std::vector<VAR*>& vars = g->Vars();
            while (var_pos_ < vars.size()) {
                VAR* v = vars[var_pos_++];
                const int32_t length = v->Retention();
                if (length <= 0) continue;
                const uint32_t interval = TrimIntervalMs(length);
                // Variables start at random phases, so that their trims spread.
                if (v->lastTrimTick == 0) v->lastTrimTick = tick - Random32() % interval;
                if (tick - v->lastTrimTick >= interval) {
                    v->lastTrimTick = tick;
                    return v;
                }
            }
        }
        ++group_pos_;
        fresh_ = true;
        // Lets the other threads at the data between two groups.
        DataUnlock let_in;
    }
    return nullptr;
}

void DiskTask::TruncateVar(VAR* var) {
    try {
        const MyUTC* zone = var->TimeConversion();
        uint32_t now = 0;
        GetArchiveSecond(&now, zone != nullptr ? zone->Convention() : var->GroupTimeConvention());
        const int64_t length = var->Retention();
        // Clamped at 0: now 100 and length 3600 give from 0. The upper end is clamped to 32 bits.
        const uint32_t from = static_cast<uint32_t>(std::max<int64_t>(now - length, 0));
        const uint32_t to = static_cast<uint32_t>(std::min<int64_t>(now + length, 0xFFFFFFFF));
        PDBQUEUE queue = var->RefDbQueue();
        if (var->Kind() == 'B') {
            if (queue) queue->RemoveOlder(var->DbWord(), ArcTimeToDateTime(from));
        } else if (var->Kind() == 'H') {
            // The file-write lock is taken before the file lock.
            FileWriteLock write_lock;
            FileLock file_lock;
            PTREND trend = var->trend;
            if (trend && trend->HasFile()) trend->RemOld(from, to);
        }
    } catch (...) {
        LogMessageW(kLevelError1, texts::MsgW(kMsgTrimException),
                    ExceptionText(std::current_exception()), VarDescr(var));
    }
}

// Each search takes the data lock afresh, so trims of many variables interleave with other
// threads.
void DiskTask::StepRemDat() {
    for (;;) {
        VAR* v = FindVarToTruncate(platform::GetTickCount());
        if (v == nullptr) break;
        try {
            TruncateVar(v);
        } catch (...) {
            LogMessage(kLevelError1, "! Exception in TruncateVar(%s)", VarDescr(v));
        }
    }
}

void DiskTask::StepFlush() {
    FILEGRP::FlushAllGroups('*');
    const uint32_t period = db_pass_period_ms_.load();
    const uint32_t tick = platform::GetTickCount();
    // Unsigned tick difference survives wrap-around; kNoDbQueuePass turns the queue pass off.
    if (period == kNoDbQueuePass || tick - db_pass_tick_ < period) return;
    if (DiskDbQueues* queues = g_db_queues.load()) queues->PeriodicPass();
    db_pass_tick_ = tick;
}

void DiskTask::StepScanDir() {
    const int64_t now = ArchiveNow(kConvUTC);
    const int64_t stamp = scan_stamp_.load();
    // Also when the clock went back by a minute.
    if (stamp + kScanSeconds <= now || now <= stamp - kScanSeconds) {
        FILEGRP::ScanAllGroups('*');
        FILEGRP::FileLockPassAll(2 * kBlockFileGrowth);
        scan_stamp_.store(static_cast<uint32_t>(now));
    }
}

void DiskTask::StepRemFile() {
    const int64_t local = ArchiveNow(kConvLocal);
    const int64_t stamp = retention_stamp_.load();
    // The first pass only records the time.
    if (stamp == 0) {
        retention_stamp_.store(static_cast<uint32_t>(local));
        return;
    }
    if (stamp + kRetentionSeconds <= local || local <= stamp - kRetentionSeconds) {
        FILEGRP::MaintainAllGroups('*', static_cast<uint32_t>(local));
        retention_stamp_.store(static_cast<uint32_t>(local));
    }
}

void DiskTask::StatisticsLine() {
    // The loop watch is stopped to read it, every watch is cleared, and the loop watch starts
    // again for the next minute.
    if (Settings().disk_performance.Get() == 0) return;
    const uint32_t minute = ArchiveNow(kConvUTC) / 60;
    if (minute == last_minute_) return;
    last_minute_ = minute;
    watches_[kLoop].Stop();
    LogMessage(kLevelNote,
               "~DISK: Loop:%u Sleep:%u RemDat:%u Close:%u Flush:%u ScanDir:%u RemFile:%u "
               "Backup:%u",
               watches_[kLoop].accumulated, watches_[kSleep].accumulated,
               watches_[kRemDat].accumulated, watches_[kClose].accumulated,
               watches_[kFlush].accumulated, watches_[kScanDir].accumulated,
               watches_[kRemFile].accumulated, watches_[kBackup].accumulated);
    for (Stopwatch& w : watches_)
        w.Reset();
    watches_[kLoop].Start();
}

bool DiskTask::Pass(bool sleep) {
    // Running() is checked after every step, so a stop request ends the pass between steps. The
    // sleep is skipped when sleep is false.
    auto timed = [this](Watch w, auto&& step) {
        watches_[w].Start();
        step();
        watches_[w].Stop();
        return Running();
    };
    if (sleep && !timed(kSleep, [this] {
            wake_->Wait(kSleepMs);
            // Resetting after the wait clears a wake that came during the sleep, so the next sleep
            // is not cut short by it.
            wake_->Reset();
        })) {
        return false;
    }
    if (!timed(kRemDat, [this] { StepRemDat(); })) return false;
    if (!timed(kClose, [] { FILEGRP::CheckAllGroups('*'); })) return false;
    if (!timed(kFlush, [this] { StepFlush(); })) return false;
    if (!timed(kScanDir, [this] { StepScanDir(); })) return false;
    if (!timed(kRemFile, [this] { StepRemFile(); })) return false;
    if (!timed(kBackup, [] { TickAllBackups(); })) return false;
    StatisticsLine();
    return true;
}

void DiskTask::Execute() {
    ApplyAffinity();
    LogThread(0, "Disk Management Thread start");
    // finished_ is 0 while the loop runs and 1 once it has left.
    finished_.store(0);
    watches_[kLoop].Start();
    while (Running()) {
        // An exception that escaped a step ends only that pass.
        try {
            if (!Pass(true)) break;
        } catch (...) {
            LogMessage(kLevelError1, "! Exception in DiskTask: %s",
                       ExceptionText(std::current_exception()));
        }
    }
    LogThread(0, "Disk Management Thread stop");
    // The thread base unregisters the thread from the exception handler.
    finished_.store(1);
}

}  // namespace kelda
