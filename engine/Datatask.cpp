#include "engine/Datatask.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/Filetask.h"
#include "engine/Ini.h"
#include "engine/Settings.h"
#include "engine/Stats.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/BrmenLink.h"
#include "variables/Cndvar.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarInput.h"
#include "variables/WriteList.h"

namespace kelda {

namespace {

constexpr uint16_t kBlockWriteBit1Set = 0x80;
constexpr uint16_t kBlockWriteBit0Set = 0x08;
constexpr uint16_t kSuspendSet = 0x04;
constexpr uint16_t kBlockWriteBit1Clear = 0x20;
constexpr uint16_t kBlockWriteBit0Clear = 0x02;
constexpr uint16_t kSuspendClear = 0x01;
constexpr uint32_t kSlowFlushMs = 20;
constexpr uint32_t kStallSeconds = 30;
// Variables handled under one holding of the data lock by the pass, and how
// far ahead of itself it asks the memory for a variable's object, the
// objects that hang on it and its block buffer.
constexpr size_t kPassBatch = 64;
constexpr size_t kPrefetchObject = 12;
constexpr size_t kPrefetchParts = 8;
constexpr size_t kPrefetchBuffer = 4;
// Longest wait of the pass for a thread blocked on the data lock to take it.
constexpr uint32_t kGiveWayMs = 5;

std::atomic<bool> g_running{false};
std::atomic<bool> g_connected{true};

// Clock state: written by the data-acquisition thread only.
int g_last_second = -1;
int32_t g_last_delay = 0;
int64_t g_this_ft = 0;
int64_t g_prev_ft = 0;
std::atomic<int> g_clock_message{0};
std::atomic<uint32_t> g_regular{0};
std::atomic<uint32_t> g_missed{0};

// Commands.
struct Command {
    uint16_t word;
    uint64_t ticket;
};
std::mutex g_cmd_lock;
std::condition_variable g_cmd_done;
std::deque<Command> g_cmd_queue;
uint64_t g_next_ticket = 0;
std::atomic<uint64_t> g_completed{0};
uint64_t g_pending_ticket = 0;  // data-acquisition thread only
std::atomic<bool> g_blocked{false};
std::atomic<uint16_t> g_write_block{0};
std::atomic<uint16_t> g_suspend{0};
std::atomic<int32_t> g_budget{0};
// The stop pass has stored and flushed the variables' last readings.
std::atomic<bool> g_stop_stored{false};

platform::SYSTEMTIME SystemTimeOf(int64_t ft) {
    platform::SYSTEMTIME st{};
    platform::FileTimeToSystemTime(ft, &st);
    return st;
}

void WakeTask(TaskKind kind) {
    if (TaskHooks* t = InstalledTask(kind)) t->Wake();
}

void SetEvent(GlobalEvent which) {
    if (auto e = GetGlobalEvent(which)) e->Set();
}

bool WriteListsEmpty() {
    return Hooks().write_lists_empty == nullptr || Hooks().write_lists_empty();
}

bool TaskEnded(TaskKind kind) {
    TaskHooks* t = InstalledTask(kind);
    return t == nullptr || !TaskExists(kind) || t->Finished();
}

void CompleteCommand(uint64_t ticket) {
    {
        std::lock_guard<std::mutex> g(g_cmd_lock);
        if (ticket > g_completed.load()) g_completed.store(ticket);
    }
    g_cmd_done.notify_all();
    SetEvent(GlobalEvent::kCommandExecuted);
}

int32_t LiveVariables() {
    size_t n = 0;
    for (GRP* g : GRP::All()) n += g->VarCount();
    return static_cast<int32_t>(n);
}

// Calls op for every variable of every group (raw groups only when asked)
// that is not marked inactive, with the data lock held around the walk.
template <class Op>
void ForActiveVars(bool raw_only, Op op) {
    for (GRP* g : GRP::All()) {
        if (raw_only && !g->IsRaw()) continue;
        for (VAR* v : g->Vars()) {
            if (v->Active()) op(g, v);
        }
    }
}

void LogClockJump(int message, int64_t n) {
    const platform::SYSTEMTIME a = SystemTimeOf(g_prev_ft);
    const platform::SYSTEMTIME b = SystemTimeOf(g_this_ft);
    auto u = [](uint16_t x) { return static_cast<uint32_t>(x); };
    if (message == 232) {
        LogMessageW(kLevelNote, texts::MsgW(message), u(a.wYear), u(a.wMonth), u(a.wDay),
                    u(a.wHour), u(a.wMinute), u(a.wSecond), u(a.wMilliseconds), u(b.wYear),
                    u(b.wMonth), u(b.wDay), u(b.wHour), u(b.wMinute), u(b.wSecond),
                    u(b.wMilliseconds));
    } else {
        LogMessageW(kLevelNote, texts::MsgW(message), static_cast<int32_t>(n), u(a.wYear),
                    u(a.wMonth), u(a.wDay), u(a.wHour), u(a.wMinute), u(a.wSecond),
                    u(a.wMilliseconds), u(b.wYear), u(b.wMonth), u(b.wDay), u(b.wHour),
                    u(b.wMinute), u(b.wSecond), u(b.wMilliseconds));
    }
    g_clock_message.store(message);
}

// Second of the minute of a file time, after the offset.
int ShiftedSecond(int64_t ft, int32_t delay) {
    const int64_t ms_in_minute = (ft / 10000) % 60000;
    return static_cast<int>(((ms_in_minute + 60000 - delay) / 1000) % 60);
}

void SetClock(bool start_mode, int32_t delay) {
    const ClockStep step =
        SetArchiveClock(g_this_ft, static_cast<uint32_t>(std::max<int32_t>(delay, 0)));
    if (step.delta == 1) g_regular.fetch_add(1);
    if (Hooks().db_new_second != nullptr) Hooks().db_new_second(step.current);
    if (start_mode) return;
    g_clock_message.store(0);
    if (step.delta > 1) {
        const int64_t n = step.delta - 1;
        g_missed.fetch_add(static_cast<uint32_t>(n));
        LogClockJump(n > 1 ? 230 : 231, n);
    } else if (step.delta < 0) {
        LogClockJump(232, 0);
        // Polling and buffering go on at the earlier times.
        if (Hooks().var_clock_back != nullptr) {
            DataLock lock;
            ForActiveVars(false, [](GRP*, VAR* v) { Hooks().var_clock_back(v); });
        }
    }
}

}  // namespace

bool DataTaskRunning() {
    return g_running.load();
}

void SetDataTaskRunning(bool running) {
    g_running.store(running);
}

int LastClockMessage() {
    return g_clock_message.load();
}

uint32_t RegularSeconds() {
    return g_regular.load();
}

uint32_t MissedSeconds() {
    return g_missed.load();
}

void DataSecondStep(int start_mode) {
    const int32_t delay = Settings().refresh_delay_ms.Get();
    if (start_mode != 0) {
        g_this_ft = platform::GetSystemTimeAsFileTime();
        g_prev_ft = g_this_ft;
        g_last_second = ShiftedSecond(g_this_ft, delay);
        g_last_delay = delay;
        SetClock(true, delay);
        return;
    }
    g_prev_ft = g_this_ft;
    LoopPerformanceStep(1);
    // A larger offset read at a reload puts the shifted second one behind the
    // last one seen; that is a later boundary to wait for, not the clock
    // going back.
    const bool delay_raised = delay > g_last_delay;
    g_last_delay = delay;
    for (;;) {
        const int64_t ft = platform::GetSystemTimeAsFileTime();
        const int s = ShiftedSecond(ft, delay);
        if (s != g_last_second && !(delay_raised && s == (g_last_second + 59) % 60)) {
            g_last_second = s;
            g_this_ft = ft;
            break;
        }
        const int32_t ms = static_cast<int32_t>((ft / 10000) % 1000);
        const uint32_t sleep =
            static_cast<uint32_t>(1000 - (((ms + 1000 - delay) % 1000) + 1000) % 1000);
        const uint32_t t0 = platform::GetTickCount();
        uint32_t t1, t2, t3;
        {
            DataUnlock unlock;
            SlowThreads::EnterSleep();
            t1 = platform::GetTickCount();
            BoostAndSleep(sleep, 2);
            t2 = platform::GetTickCount();
            SlowThreads::LeaveSleep();
            t3 = platform::GetTickCount();
        }
        const uint32_t t4 = platform::GetTickCount();
        if (t4 - t0 > sleep + 100) {
            LogMessage(kLevelNote, "! DataTask  Run: %u  Sleep: %u of %u  Stop: %u  Wait: %u",
                       t1 - t0, t2 - t1, sleep, t3 - t2, t4 - t3);
        }
    }
    LoopPerformanceStep(0);
    LogoStep(ArchiveSecond());
    SetClock(false, delay);
    // Every other second: the diagnostic part of the configuration follows
    // a changed configuration file.
    if ((g_this_ft / 10000000) % 2 == 1) TheIni().CheckReload();
}

// ---- commands ----------------------------------------------------------------

uint64_t QueueExternalCommand(uint16_t command) {
    const uint16_t word = command & 0x7FFF;
    if (word == 0) return 0;
    std::lock_guard<std::mutex> g(g_cmd_lock);
    // The completion event is reset before the command can be taken, so a
    // completion seen afterwards is never an older one.
    if (auto e = GetGlobalEvent(GlobalEvent::kCommandExecuted)) {
        const uint32_t r = ResetEvents({e.get()});
        if (r != 0) LogMessage(kLevelError1, "ResetEvents(KELDA_CMD_EXECUTED) = %u", r);
    }
    const uint64_t ticket = ++g_next_ticket;
    g_cmd_queue.push_back(Command{word, ticket});
    return ticket;
}

bool WaitExternalCommand(uint64_t ticket) {
    std::unique_lock<std::mutex> g(g_cmd_lock);
    for (;;) {
        if (g_completed.load() >= ticket) return true;
        // Nobody would complete it: the thread has ended or never ran.
        if (StopPhase() >= 3 || !g_running.load()) return false;
        g_cmd_done.wait_for(g, std::chrono::milliseconds(1000));
    }
}

uint64_t CompletedCommandTicket() {
    return g_completed.load();
}

uint16_t WriteBlockWord() {
    return g_write_block.load();
}

uint16_t AcquisitionSuspendWord() {
    return g_suspend.load();
}

bool CommandBlockHeld() {
    return g_blocked.load();
}

namespace {

bool TakeCommand(Command* cmd) {
    std::lock_guard<std::mutex> g(g_cmd_lock);
    if (g_cmd_queue.empty()) return false;
    *cmd = g_cmd_queue.front();
    g_cmd_queue.pop_front();
    return true;
}

void FlushAllVariables() {
    if (Hooks().var_flush_to_datbuf == nullptr) return;
    for (GRP* g : GRP::All()) {
        const uint32_t group_start = platform::GetTickCount();
        for (VAR* v : g->Vars()) {
            if (!v->Active()) continue;
            const uint32_t start = platform::GetTickCount();
            Hooks().var_flush_to_datbuf(v);
            const uint32_t took = platform::GetTickCount() - start;
            if (took > kSlowFlushMs) {
                LogMessage(kLevelWarning, "Variable %s flushed in %u ms", v->GetName(), took);
            }
        }
        const uint32_t took = platform::GetTickCount() - group_start;
        if (took > kSlowFlushMs) {
            LogMessage(kLevelWarning, "Group %s flushed in %u ms", g->FullName(), took);
        }
    }
}

void CarryOut(const Command& cmd) {
    ShortWatchDogScope watch(DataPathWatchdog(DataPathDog::kExternalCommand), 1000);
    LogMessage(kLevelWarning, "External command = 0x%X", static_cast<uint32_t>(cmd.word));
    if (cmd.word == 0x200 || cmd.word == 0x300) {
        if (!g_blocked.exchange(true)) RaiseBackgroundBlock();
    } else if (g_blocked.exchange(false)) {
        LowerBackgroundBlock();
    }
    FlushAllVariables();
    WakeTask(TaskKind::kFileWrite);
    WakeTask(TaskKind::kDiskManagement);
    SetEvent(GlobalEvent::kAggregationWake);
    uint16_t wb = g_write_block.load();
    uint16_t susp = g_suspend.load();
    // Setting bits first, then clearing bits: 0x05 leaves acquisition running.
    if (cmd.word & kBlockWriteBit1Set) wb |= 2;
    if (cmd.word & kBlockWriteBit0Set) wb |= 1;
    if (cmd.word & kSuspendSet) susp |= 1;
    if (cmd.word & kBlockWriteBit1Clear) wb &= static_cast<uint16_t>(~2u);
    if (cmd.word & kBlockWriteBit0Clear) wb &= static_cast<uint16_t>(~1u);
    if (cmd.word & kSuspendClear) susp &= static_cast<uint16_t>(~1u);
    g_write_block.store(wb);
    g_suspend.store(susp);
    // The notifications read nothing while suspended, as the pass does.
    InputPass().suspended.store(susp != 0);
    if (susp != 0 && Hooks().wake_all_groups != nullptr) Hooks().wake_all_groups();
    g_pending_ticket = std::max(g_pending_ticket, cmd.ticket);
    LogMessage(kLevelWarning, "External command = 0x%X", 0u);
}

}  // namespace

void ExecuteExternalCommand() {
    // Every command queued since the last pass, in order: none is lost when
    // two callers send theirs within one second.
    Command cmd{0, 0};
    while (TakeCommand(&cmd)) CarryOut(cmd);
    if (g_pending_ticket != 0) {
        if (g_write_block.load() != 0) WakeTask(TaskKind::kFileWrite);
        if (g_write_block.load() == 0 || WriteListsEmpty() || !TaskExists(TaskKind::kFileWrite) ||
            TaskEnded(TaskKind::kFileWrite)) {
            CompleteCommand(g_pending_ticket);
            g_pending_ticket = 0;
        }
    }
}

// ---- steps ----------------------------------------------------------------------

void CheckFileWriteStall() {
    FileTaskHooks* ft = InstalledFileTask();
    if (ft == nullptr || !TaskExists(TaskKind::kFileWrite)) return;
    const uint32_t now = ArchiveSecond();
    if (g_write_block.load() != 0 || WriteListsEmpty()) {
        ft->SetAlive(now);
        FileTask::KickWatchdog();
        return;
    }
    // Warn once both the last sign of life and the last warning are at least
    // 30 s old: a long stall is reported every 30 s, not once.
    const uint32_t alive = ft->LastAlive();
    const uint32_t warned = ft->LastWarn();
    if (now >= alive + kStallSeconds && now >= warned + kStallSeconds) {
        ft->SetWarnTime(now);
        LogMessageW(kLevelWarning, texts::MsgW(268), static_cast<int32_t>(now - alive));
    }
}

namespace {

// Called with the data lock free: a thread blocked on it gets it before the
// pass takes it again (the lock is not fair, and the pass would otherwise
// win every time). Waits at most a few milliseconds.
void LetDataLockWaitersIn() {
    const KeldaCriticalSection& lock = DataCritSect();
    const uint32_t waiting = lock.Waiting();
    if (waiting == 0) return;
    const uint32_t t0 = platform::GetTickCount();
    while (lock.Waiting() >= waiting && platform::GetTickCount() - t0 < kGiveWayMs)
        std::this_thread::yield();
}

}  // namespace

void NewSecondToAllRawVars() {
    const uint32_t now = ArchiveSecond();
    EngineHooks& h = Hooks();
    if (h.var_step == nullptr && h.var_flush_input == nullptr) return;
    for (GRP* g : GRP::All()) {
        if (!g->IsRaw()) continue;
        KeldaCheckTimeout timer("NewSecondToAllRawVars(" + g->FullName() + ")", 1000);
        timer.Arm();
        {
            // The data lock is taken for a batch of variables and is given to
            // any thread waiting for it between batches, so that readers and
            // the manager's threads get in within tens of microseconds; each
            // variable's step and flush run under it (they take the lock
            // themselves, nested). A lock and a release per variable cost
            // more than the work of most. Simulated samples go in unlocked,
            // as the step alone hands them over.
            DataUnlock unlock;
            // By index: the list is read again after each unlocked stretch.
            size_t i = 0;
            for (bool more = true; more; LetDataLockWaitersIn()) {
                DataLock held;
                const std::vector<VAR*>& vars = g->Vars();
                if (i == 0) {
                    for (size_t k = 0; k < std::min(vars.size(), kPrefetchObject); ++k)
                        vars[k]->PrefetchObject();
                }
                const size_t end = i + kPassBatch;
                more = false;
                for (; i < vars.size(); ++i) {
                    if (i == end) {
                        more = true;
                        break;
                    }
                    // Ahead of itself, across the batch's end too (the
                    // addresses only guide the cache).
                    const size_t n = vars.size();
                    if (i + kPrefetchObject < n) vars[i + kPrefetchObject]->PrefetchObject();
                    if (i + kPrefetchParts < n) vars[i + kPrefetchParts]->PrefetchParts();
                    if (i + kPrefetchBuffer < n) vars[i + kPrefetchBuffer]->PrefetchBuffer();
                    VAR* v = vars[i];
                    if (!v->Active()) continue;
                    if ((v->Attributes() & kAttrSimulation) != 0) {
                        // The batch ends here; the list is read again after.
                        held.Unlock();
                        if (h.var_step != nullptr) h.var_step(v, now);
                        if (h.var_flush_input != nullptr) h.var_flush_input(v, now, 1);
                        ++i;
                        more = true;
                        break;
                    }
                    if (h.var_step != nullptr) h.var_step(v, now);
                    if (h.var_flush_input != nullptr) h.var_flush_input(v, now, 1);
                }
            }
        }
        timer.OnRelease();
    }
}

namespace {

// Cancels every variable's and condition's link to the manager; nothing new
// arrives afterwards.
void UnlinkAllVars() {
    if (BrmenPresent()) {
        DataLock lock;
        for (GRP* g : GRP::All()) {
            for (VAR* v : g->Vars()) {
                v->BrmenLinkOf().Unregister();
                v->BrmenLinkOf().ClearPushCallback();
            }
        }
    }
    CNDVAR::DisconnectAll();
}

}  // namespace

void DisconnectAllVars() {
    if (!g_connected.load()) return;
    UnlinkAllVars();
    g_connected.store(false);
}

bool VariablesConnected() {
    return g_connected.load();
}

bool LastReadingsStored() {
    return g_stop_stored.load(std::memory_order_acquire);
}

int32_t FlushBudget(int32_t variables, int32_t save_period) {
    int32_t budget = 2 * variables;
    if (save_period > 0) budget = (budget + save_period - 1) / save_period;
    return budget;
}

int32_t CurrentFlushBudget() {
    return g_budget.load();
}

// ---- the pass -----------------------------------------------------------------

namespace {

// Once, right after the variables were disconnected: what they received
// before goes into their buffers and is flushed (the variables' steps see the
// stop: they store and flush, and poll nothing).
void StoreLastReadings() {
    try {
        if (g_suspend.load() == 0) {
            DataLock lock;
            NewSecondToAllRawVars();
        }
    } catch (const std::exception& e) {
        LogMessage(kLevelError1, "DataTask exception: %hs", e.what());
    } catch (...) {
        LogMessage(kLevelError1, "DataTask exception");
    }
    // The flushes are on the lists now: the file-write thread may end once
    // it finds them empty.
    g_stop_stored.store(true, std::memory_order_release);
    if (TaskHooks* ft = InstalledTask(TaskKind::kFileWrite)) ft->RequestStop();
    WakeTask(TaskKind::kFileWrite);
}

}  // namespace

bool DataTaskPass() {
    if (StopPhase() >= 1) {
        if (!g_stop_stored.load()) {
            // Phase 1 ends once the variables are disconnected: that is
            // published only after their last readings are stored and the
            // file-write task is asked to end, so the stop asks the file task
            // before the tasks that phase 2 stops.
            if (g_connected.load()) UnlinkAllVars();
            StoreLastReadings();
            g_connected.store(false);
        }
        DisconnectAllVars();
        if (TaskEnded(TaskKind::kAggregationManager) && TaskEnded(TaskKind::kFileWrite) &&
            TaskEnded(TaskKind::kDiskManagement)) {
            return false;
        }
    }
    try {
        SetEvent(GlobalEvent::kServerWake);
        WakeTask(TaskKind::kNetworkClient);
        DataLock lock;
        DataSecondStep(0);
        const uint32_t busy_start = platform::GetTickCount();
        static uint32_t minute = 0;
        if (ArchiveSecond() / 60 != minute) {
            minute = ArchiveSecond() / 60;
            if (Hooks().deza_statistics != nullptr) Hooks().deza_statistics();
        }
        if (Hooks().release_idle_caches != nullptr) Hooks().release_idle_caches();
        CheckFileWriteStall();
        ReportMissedMessages();
        g_budget.store(FlushBudget(LiveVariables(), Settings().save_period.Get()));
        WriteCount().flushBudget.store(g_budget.load());
        ExecuteExternalCommand();
        if (g_suspend.load() == 0) {
            // After the stop the buffers are left alone: nothing changes
            // once the file-write thread may have written its last block.
            if (!g_stop_stored.load()) NewSecondToAllRawVars();
            if (StopPhase() == 0) {
                if (BrmenLink* manager = GetBrmenLink()) {
                    manager->QueueRead(0);
                    manager->QueueClear();
                }
            }
        }
        if (StopPhase() >= 1) {
            if (TaskHooks* ft = InstalledTask(TaskKind::kFileWrite)) ft->RequestStop();
        }
        if (Hooks().pass_timing != nullptr) {
            // Lateness: ms of this second's system time past the shifted boundary.
            const int32_t delay = Settings().refresh_delay_ms.Get();
            const int32_t ms = static_cast<int32_t>((g_this_ft / 10000) % 1000);
            const uint32_t late = static_cast<uint32_t>(((ms - delay) % 1000 + 1000) % 1000);
            Hooks().pass_timing(late, platform::GetTickCount() - busy_start);
        }
    } catch (const std::exception& e) {
        LogMessage(kLevelError1, "DataTask exception: %hs", e.what());
    } catch (...) {
        LogMessage(kLevelError1, "DataTask exception");
    }
    WakeTask(TaskKind::kFileWrite);
    WakeTask(TaskKind::kDiskManagement);
    SetEvent(GlobalEvent::kAggregationWake);
    return true;
}

void DataTaskThread(void*) {
    SetDataTaskThread(platform::CurrentThreadId());
    int32_t dog = 0;
    WatchDogOp(0, &dog, "Kelda Data Acquisition");
    FileTask::CreateWatchdog();
    LogThread(0, "Data Thread start");
    for (;;) {
        WatchDogOp(2, &dog, nullptr);
        if (!DataTaskPass()) break;
    }
    // The last pass ends here: its watchdog must not outlive the thread.
    LoopPerformanceStep(1);
    LogThread(0, "Data Thread stop");
    WatchDogOp(1, &dog, nullptr);
    g_running.store(false);
    g_cmd_done.notify_all();
    EndTaskThread();
}

void ResetDataTaskState() {
    {
        std::lock_guard<std::mutex> g(g_cmd_lock);
        g_cmd_queue.clear();
        // Any waiter of an earlier run is released.
        g_completed.store(g_next_ticket);
    }
    g_cmd_done.notify_all();
    g_pending_ticket = 0;
    if (g_blocked.exchange(false)) LowerBackgroundBlock();
    g_write_block.store(0);
    g_suspend.store(0);
    InputPass().suspended.store(false);
    g_connected.store(true);
    g_last_second = -1;
    g_last_delay = 0;
    g_clock_message.store(0);
    g_regular.store(0);
    g_missed.store(0);
    g_budget.store(0);
    g_stop_stored.store(false);
    ResetStats();
}

}  // namespace kelda
