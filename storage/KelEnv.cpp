/*
 * Provides the archive's process-wide runtime: three ordered global locks plus an untimed input
 * lock, whose per-thread nesting depths live in a thread-local block so that only the outermost
 * take and release touch the operating-system lock, with order rules checked and reported through
 * LockBreach. Atomic words hold the stop phase, the background-block count and the
 * data-acquisition thread id. The lock checks and the sliced waits read these words. The
 * slow-reader gate, global events, task-thread start and the watchdog calls sit beside them. Both
 * companion libraries are looked up by name; only the watchdog one is cached after a successful
 * load.
 */
#include "storage/KelEnv.h"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Library.h"
#include "platform/SysError.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "texts/Txt.h"

namespace kelda {

// --- Locks --------------------------------------------------------------------

void KeldaCriticalSection::ReportTimeout(const std::string& text, uint32_t held_ms,
                                         uint32_t owner) {
    // Called when the lock was held past its limit; the text, hold time and owner thread go to the
    // log with the current call stack.
    LogWithStack(u"! Timeout %ums Thread=#%u CriticalSection %s", held_ms, owner, text);
}

// Same report as the lock's, without the CriticalSection label, for one timed operation.
void KeldaCheckTimeout::ReportTimeout(const std::string& text, uint32_t held_ms, uint32_t owner) {
    LogWithStack(u"! Timeout %ums Thread=#%u %s", held_ms, owner, text);
}

namespace {

// Made on first use and never destroyed: threads may still take them while
// the process ends. Each on cache lines of its own: the manager's threads
// take the input lock for every value while the data-acquisition thread
// takes the data lock for every variable.
struct GlobalLocks {
    // Each timed lock reports through KeldaCriticalSection::ReportTimeout when held past its limit
    // constant.
    alignas(64) KeldaCriticalSection data{"DataCritSect", kDataLockLimitMs};
    alignas(64) KeldaCriticalSection file{"FileCritSect", kFileLockLimitMs};
    alignas(64) KeldaCriticalSection file_write{"FileWriteCritSect", kFileWriteLockLimitMs};
    alignas(64) SimpleSync input{"InputCritSect", kSyncCriticalSection, 0};
};

GlobalLocks& Locks() {
    // The heap object is never deleted, so no exit-time destructor runs while another thread may
    // still lock; the function-local static builds it once on first call.
    static GlobalLocks* locks = new GlobalLocks;
    return *locks;
}

// Depths are per thread, so they need no atomics; a depth below zero means more releases than
// takes.
thread_local KelThreadBlock t_block;
// Nesting count of ExpectLockBreaches scopes on this thread; a breach is fatal in the test build
// only while it is 0.
thread_local int t_expected_breaches = 0;

// 0 means no data-acquisition thread is registered yet, and OnDataTaskThread is then false for
// every thread.
std::atomic<uint32_t> g_data_task_thread{0};
std::atomic<uint32_t> g_breaches{0};

}  // namespace

KeldaCriticalSection& DataCritSect() {
    return Locks().data;
}

KeldaCriticalSection& FileCritSect() {
    return Locks().file;
}

KeldaCriticalSection& FileWriteCritSect() {
    return Locks().file_write;
}

ISync& InputCritSect() {
    return *Locks().input.Get();
}

KelThreadBlock& ThreadBlock() {
    return t_block;
}

void SetDataTaskThread(uint32_t thread_id) {
    g_data_task_thread.store(thread_id);
}

uint32_t DataTaskThread() {
    return g_data_task_thread.load();
}

bool OnDataTaskThread() {
    const uint32_t id = g_data_task_thread.load();
    return id != 0 && id == platform::CurrentThreadId();
}

// Every breach is counted and logged; outside the test build the caller's operation then goes on.
void LockBreach(const char* text) {
    g_breaches.fetch_add(1);
    LogWithStack(u"%s", text);
#ifdef KELDA_TEST_BUILD
    if (t_expected_breaches == 0) {
        std::fprintf(stderr, "lock rule breach: %s\n", text);
        std::abort();
    }
#endif
}

uint32_t LockBreachCount() {
    return g_breaches.load();
}

ExpectLockBreaches::ExpectLockBreaches() {
    ++t_expected_breaches;
}

ExpectLockBreaches::~ExpectLockBreaches() {
    --t_expected_breaches;
}

void DataTake() {
    // Only the 0 to 1 step takes the OS lock. Example: three nested takes leave depth 3 after one
    // Lock call.
    if (t_block.data_depth++ == 0) DataCritSect().Lock();
}

void DataRelease() {
    // A release at depth 0 leaves depth at -1, reports it and touches no lock.
    const int32_t depth = --t_block.data_depth;
    if (depth == 0) {
        DataCritSect().Unlock();
    } else if (depth < 0) {
        LockBreach("Data unlock while unlocked");
    }
}

void FileTake() {
    if (OnDataTaskThread()) LockBreach("! FileLock in DataTask !");
    // Nested takes return before touching either lock, since the outermost take already holds
    // both.
    if (t_block.file_depth++ != 0) return;
    FileCritSect().Lock();
    // Data held before the file lock breaks the order; it is reported once the file lock is won,
    // and DataTake then only raises the depth.
    if (t_block.data_depth > 0) LockBreach("File lock while data locked");
    DataTake();
}

void FileRelease() {
    const int32_t depth = --t_block.file_depth;
    if (depth == 0) {
        // Data is given back before the file lock, the reverse of FileTake; a data depth still
        // positive afterwards means data was taken separately inside the file scope and outlives
        // it.
        DataRelease();
        if (t_block.data_depth > 0) LockBreach("File unlock while data locked");
        FileCritSect().Unlock();
    } else if (depth < 0) {
        LockBreach("File unlock while unlocked");
    }
}

void FileWriteTake() {
    if (OnDataTaskThread()) LockBreach("! FileWriteLock in DataTask !");
    if (t_block.file_write_depth++ != 0) return;
    FileWriteCritSect().Lock();
    // The file-write lock comes first in the order, so data or file already held is reported; the
    // lock is still taken.
    if (t_block.data_depth > 0) LockBreach("File write lock while data locked");
    if (t_block.file_depth > 0) LockBreach("File write lock while file locked");
}

void FileWriteRelease() {
    const int32_t depth = --t_block.file_write_depth;
    if (depth == 0) {
        FileWriteCritSect().Unlock();
    } else if (depth < 0) {
        LockBreach("File write unlock while unlocked");
    }
}

DataUnlock::DataUnlock() : saved_(0) {
    // Example: depth 3 becomes 0 with one Unlock, and the destructor restores 3 with one Lock; at
    // depth 0 nothing is saved or released.
    if (t_block.data_depth > 0) {
        saved_ = t_block.data_depth;
        t_block.data_depth = 0;
        DataCritSect().Unlock();
    }
}

DataUnlock::~DataUnlock() {
    if (t_block.data_depth > 0) LockBreach("~DataUnlock while data locked");
    // If data was retaken inside the stretch, the OS lock is not locked a second time and the
    // saved depth is just added on.
    if (saved_ > 0 && t_block.data_depth == 0) DataCritSect().Lock();
    t_block.data_depth += saved_;
}

// Negative depths left by earlier breaches are clamped to 0, so they are never restored.
FileDataUnlock::FileDataUnlock()
    : saved_file_(t_block.file_depth > 0 ? t_block.file_depth : 0),
      saved_data_(t_block.data_depth > 0 ? t_block.data_depth : 0) {
    // Data is dropped before file, the reverse of taking them.
    if (saved_data_ > 0) {
        t_block.data_depth = 0;
        DataCritSect().Unlock();
    }
    if (saved_file_ > 0) {
        t_block.file_depth = 0;
        FileCritSect().Unlock();
    }
}

FileDataUnlock::~FileDataUnlock() {
    if (t_block.data_depth > 0) LockBreach("~FileDataUnlock while data locked");
    if (t_block.file_depth > 0) LockBreach("~FileDataUnlock while file locked");
    // File is taken back before data, keeping the lock order while both are reacquired.
    if (saved_file_ > 0) {
        FileCritSect().Lock();
        t_block.file_depth += saved_file_;
    }
    if (saved_data_ > 0) {
        DataCritSect().Lock();
        t_block.data_depth += saved_data_;
    }
}

// The member has given up the data lock already; the checks read only the
// file depth and the thread id.
DosAccess::DosAccess() {
    if (OnDataTaskThread()) LockBreach("! DosAccess in DataTask !");
    // Only logged: the scope still opens without the file lock.
    if (t_block.file_depth <= 0) LockBreach("DosAccess while file unlocked");
}

DosAccess::~DosAccess() = default;

// --- Stop phase and background block -------------------------------------------

namespace {
std::atomic<int32_t> g_stop_phase{0};
std::atomic<int32_t> g_background_block{0};
}  // namespace

int32_t StopPhase() {
    return g_stop_phase.load();
}

void SetStopPhase(int32_t phase) {
    g_stop_phase.store(phase);
}

int32_t BackgroundBlockCount() {
    return g_background_block.load();
}

bool BackgroundBlocked() {
    return g_background_block.load() > 0;
}

void RaiseBackgroundBlock() {
    g_background_block.fetch_add(1);
}

void LowerBackgroundBlock() {
    g_background_block.fetch_sub(1);
}

// Counts owners, not values. Example: word 0 set to 5 raises the block; 5 to 3 changes nothing; 3
// to 0 lowers it. The owner's word must change only through this call, or the count drifts.
void SetBusyCount(int32_t* own_word, int32_t value) {
    if (value > 0 && *own_word < 1) {
        RaiseBackgroundBlock();
    } else if (value <= 0 && *own_word > 0) {
        LowerBackgroundBlock();
    }
    *own_word = value;
}

// --- Slow-reader gate -----------------------------------------------------------

namespace {

struct Gate {
    // -1 means the data-acquisition thread sleeps; 0 or more, that it is busy.
    std::atomic<int32_t> count{-1};
    platform::Event event{true, true};
};

Gate& SlowGate() {
    static Gate* gate = new Gate;
    return *gate;
}

}  // namespace

void SlowThreads::Pause() {
    Gate& g = SlowGate();
    const int32_t count = g.count.load();
    // Negative count: the acquisition thread sleeps, so readers go on at once.
    if (count < 0) return;
    WriteLog(kLevelDebugBit | kLevelNote,
             platform::FormatA("Stop slow thread StopCount=%d", count + 1));
    // The wait's result is ignored, so a reader resumes after 1000 ms at most even if EnterSleep
    // never comes.
    g.event.Wait(1000);
    WriteLog(kLevelDebugBit | kLevelNote, "Run slow thread");
}

void SlowThreads::EnterSleep() {
    Gate& g = SlowGate();
    // Example: 0 drops to -1, the event is set and readers waiting in Pause are released.
    if (g.count.fetch_sub(1) - 1 < 0) g.event.Set();
}

void SlowThreads::LeaveSleep() {
    Gate& g = SlowGate();
    // Example: -1 rises to 0, the event is reset and later Pause calls wait again.
    if (g.count.fetch_add(1) + 1 == 0) g.event.Reset();
}

int32_t SlowThreads::Count() {
    return SlowGate().count.load();
}

// --- Global events ----------------------------------------------------------------

namespace {

std::mutex g_events_mutex;
std::array<std::shared_ptr<platform::Event>, kGlobalEventCount> g_events;

}  // namespace

int32_t CreateGlobalEvents() {
    std::lock_guard<std::mutex> guard(g_events_mutex);
    for (int i = 0; i < kGlobalEventCount; ++i) {
        // Existing events are kept, so a repeated call only fills gaps left by an earlier failure.
        if (g_events[i]) continue;
        if (static_cast<GlobalEvent>(i) == GlobalEvent::kCommandExecuted) {
            g_events[i] = platform::OpenNamedEvent("KELDA_CMD_EXECUTED", false, false);
            // The named event outlives a stop; a new start begins unsignalled.
            g_events[i]->Reset();
        } else {
            g_events[i] = std::make_shared<platform::Event>(false, false);
        }
        if (!g_events[i]) return -1;
    }
    return 0;
}

void CloseGlobalEvents() {
    std::lock_guard<std::mutex> guard(g_events_mutex);
    // Drops only this table's references; a holder of a pointer from GetGlobalEvent keeps its
    // event alive.
    for (auto& e : g_events)
        e.reset();
}

std::shared_ptr<platform::Event> GetGlobalEvent(GlobalEvent which) {
    const int i = static_cast<int>(which);
    if (i < 0 || i >= kGlobalEventCount) return nullptr;
    std::lock_guard<std::mutex> guard(g_events_mutex);
    return g_events[i];
}

// Events earlier in the list stay set when a later null one stops the loop.
uint32_t SetEvents(std::initializer_list<platform::Event*> events) {
    for (platform::Event* e : events) {
        if (e == nullptr) return platform::kErrorInvalidHandle;
        e->Set();
    }
    return 0;
}

uint32_t ResetEvents(std::initializer_list<platform::Event*> events) {
    for (platform::Event* e : events) {
        if (e == nullptr) return platform::kErrorInvalidHandle;
        e->Reset();
    }
    return 0;
}

// --- Waits ----------------------------------------------------------------------------

namespace {
// The stop phase is rechecked at least this often during waits.
constexpr uint32_t kSliceMs = 1000;
}  // namespace

uint32_t WaitForEvent(const char* name, platform::Event* event, uint32_t limit_ms,
                      uint32_t start_tick) {
    const uint32_t start = start_tick != 0 ? start_tick : platform::GetTickCount();
    if (event == nullptr) {
        LogMessage(kLevelError1, "WAIT: %s(%s) failed", "WaitForEvent", name);
        return kWaitFailed;
    }
    // Example: limit 2500 waits slices of 1000, 1000 and 500, then breaks; limit 0 polls once with
    // a zero slice and breaks. With kInfinite only a signal or stop phase 3 ends the loop.
    uint32_t remaining = limit_ms;
    for (;;) {
        const uint32_t slice =
            (limit_ms == platform::kInfinite || remaining > kSliceMs) ? kSliceMs : remaining;
        if (event->Wait(slice)) return kWaitObject0;
        if (limit_ms != platform::kInfinite) {
            remaining -= slice;
            if (remaining == 0) break;
        }
        if (StopPhase() >= 3) break;
    }
    LogMessage(kLevelError1, "WAIT: %s(%s) time-out %u ms", "WaitForEvent", name,
               platform::GetTickCount() - start);
    return kWaitTimeout;
}

uint32_t WaitForEventRetry(const char* name, platform::Event* event, uint32_t limit_ms) {
    for (;;) {
        const uint32_t r = WaitForEvent(name, event, limit_ms, 0);
        // Each round restarts the full limit; only a signal, a failure or stop phase 3 ends the
        // loop.
        if (r != kWaitTimeout || StopPhase() >= 3) return r;
    }
}

uint32_t WaitForObjectNamed(const char* name, platform::Event* event, uint32_t limit_ms) {
    if (event == nullptr) {
        LogMessage(kLevelError1, "WAIT: %s failed", name);
        return kWaitFailed;
    }
    const uint32_t start = platform::GetTickCount();
    const bool limited = limit_ms != platform::kInfinite;
    uint32_t remaining = limit_ms;
    for (;;) {
        const uint32_t slice = (!limited || remaining > kSliceMs) ? kSliceMs : remaining;
        if (event->Wait(slice)) return kWaitObject0;
        if (limited) remaining -= slice;
        const uint32_t waited = platform::GetTickCount() - start;
        // From phase 2 the wait ends after the current slice; the time-out is logged only when the
        // limit was used up or an unlimited wait lasted a full slice.
        if (StopPhase() >= 2) {
            if (limited ? remaining == 0 : waited >= kSliceMs) {
                LogMessage(kLevelError1, "WAIT: %s time-out %u ms", name, waited);
            }
            return kWaitTimeout;
        }
        if (limited) {
            if (remaining == 0) {
                LogMessage(kLevelError1, "WAIT: %s time-out %u ms", name, waited);
                return kWaitTimeout;
            }
        } else if (StopPhase() >= 1) {
            LogMessage(kLevelError1, "WAIT: %s waits %u ms", name, waited);
        }
    }
}

void BoostAndSleep(uint32_t ms, int priority) {
    const uint32_t tid = platform::CurrentThreadId();
    // getpriority may return -1 as a real value, so errno is cleared first; only -1 with errno set
    // counts as unknown, and then the old value is not restored.
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, tid);
    const bool known = !(before == -1 && errno != 0);
    // A refused raise only means the sleep runs at the old priority.
    ::setpriority(PRIO_PROCESS, tid, platform::PriorityToNice(priority));
    platform::Sleep(ms);
    if (known) ::setpriority(PRIO_PROCESS, tid, before);
}

// --- Task threads -------------------------------------------------------------------

namespace {

using RegisterFn = int (*)(uint32_t, void*, void*, uint32_t, const char*);
using UnregisterFn = int (*)(uint32_t);

struct Dizudoz {
    RegisterFn reg = nullptr;
    UnregisterFn unreg = nullptr;
};

// Looked up again on each call; both pointers stay null when the library is absent, and either may
// be null alone.
Dizudoz LoadDizudoz() {
    Dizudoz d;
    void* library = CompanionLibrary("DiZuDoz");
    if (library == nullptr) return d;
    d.reg = reinterpret_cast<RegisterFn>(platform::GetLibrarySymbol(library, "BRREGISTERTHREAD"));
    d.unreg =
        reinterpret_cast<UnregisterFn>(platform::GetLibrarySymbol(library, "BRUNREGISTERTHREAD"));
    return d;
}

constexpr uint32_t kTaskStack = 12000;
std::atomic<bool> g_priority_failure_logged{false};

}  // namespace

KEL_TASK_HANDLE::~KEL_TASK_HANDLE() = default;

platform::CpuSet TaskAffinityCpus(uint32_t affinity_kind, const platform::CpuSet& process) {
    platform::CpuSet cpus;
    const size_t end = process.End();
    size_t lowest = 0;
    while (lowest < end && !process.Has(lowest))
        ++lowest;
    for (size_t cpu = lowest; cpu < end; ++cpu) {
        if (!process.Has(cpu)) continue;
        const bool is_lowest = cpu == lowest;
        // Kind 1 keeps only the lowest, other odd kinds keep all, even kinds all but the lowest.
        // Example: process {2,3,5}: kind 1 gives {2}, kind 3 gives {2,3,5}, kind 2 gives {3,5}.
        if (affinity_kind == 1 ? is_lowest : affinity_kind % 2 == 1 || !is_lowest) cpus.Add(cpu);
    }
    // An empty result, as kind 2 on a one-processor process, falls back to mask 1, processor 0.
    return cpus.Empty() ? platform::CpuSet::FromMask(1) : cpus;
}

uint32_t TaskAffinityMask(uint32_t affinity_kind, uint32_t process_mask) {
    // Only processors 0 to 31 survive in the mask form.
    return TaskAffinityCpus(affinity_kind, platform::CpuSet::FromMask(process_mask)).Low32();
}

int32_t StartTaskThread(KEL_TASK_HANDLE* task, int priority, TaskProc proc, void* arg, uint32_t,
                        uint32_t affinity_kind, const char* name) {
    auto thread = std::make_unique<platform::Thread>();
    if (thread->Create(name != nullptr ? name : "", kTaskStack, proc, arg) != 0) return -1;
    platform::CpuSet process;
    platform::GetProcessCpus(&process, nullptr);
    thread->SetAffinity(TaskAffinityCpus(affinity_kind, process));
    const Dizudoz d = LoadDizudoz();
    if (d.reg != nullptr) {
        // The library reads its last argument as a name: the task's name is
        // passed, never the task's argument, which need not be text.
        d.reg(kTaskStack, reinterpret_cast<void*>(proc), thread.get(), thread->Id(),
              name != nullptr ? name : "");
    }
    // The exchange makes the warning appear once per process, however many threads fail.
    if (!thread->SetPriority(priority) && !g_priority_failure_logged.exchange(true)) {
        if (LogExists()) WriteLog(kLevelWarning, "SetPriority failed!!!!!!!!!!!!!!");
    }
    task->thread_id = thread->Id();
    // A previous thread of the record is waited for before it is replaced.
    if (task->thread) task->thread->Join();
    task->thread = std::move(thread);
    task->thread->Release();
    return 0;
}

void EndTaskThread() {
    const Dizudoz d = LoadDizudoz();
    // Unregisters by the calling thread's id, so it must run on the task thread itself.
    if (d.unreg != nullptr) d.unreg(platform::CurrentThreadId());
}

platform::Thread* TaskThreadHandle(KEL_TASK_HANDLE* task) {
    return task->thread.get();
}

// --- Watchdogs ------------------------------------------------------------------------

namespace {

struct Zaveraz {
    int32_t (*create)(const char*, uint32_t) = nullptr;
    int32_t (*set)(int32_t, uint32_t) = nullptr;
    int32_t (*on)(int32_t) = nullptr;
    int32_t (*off)(int32_t) = nullptr;
    int32_t (*close)(int32_t) = nullptr;
    int32_t (*short_create)(const char*) = nullptr;
    int32_t (*short_start)(uint32_t, int32_t) = nullptr;
    int32_t (*short_stop)(int32_t) = nullptr;
};

Zaveraz WatchdogLibrary() {
    // Once found, the library stays loaded: its calls are resolved once, so
    // that a kick on every pass costs no symbol lookups.
    static std::atomic<const Zaveraz*> cached{nullptr};
    // Acquire pairs with the exchange below, so a reader that sees the pointer sees the filled
    // table.
    if (const Zaveraz* c = cached.load(std::memory_order_acquire)) return *c;
    Zaveraz r;
    void* lib = CompanionLibrary("ZAVERAZ");
    // An absent library is not cached; every later call tries again.
    if (lib == nullptr) return r;
    {
        r.create = reinterpret_cast<decltype(r.create)>(
            platform::GetLibrarySymbol(lib, "ZAVERAZDOGCREATE"));
        r.set = reinterpret_cast<decltype(r.set)>(platform::GetLibrarySymbol(lib, "ZAVERAZDOGSET"));
        r.on = reinterpret_cast<decltype(r.on)>(platform::GetLibrarySymbol(lib, "ZAVERAZDOGON"));
        r.off = reinterpret_cast<decltype(r.off)>(platform::GetLibrarySymbol(lib, "ZAVERAZDOGOFF"));
        r.close =
            reinterpret_cast<decltype(r.close)>(platform::GetLibrarySymbol(lib, "ZAVERAZDOGCLOSE"));
        r.short_create = reinterpret_cast<decltype(r.short_create)>(
            platform::GetLibrarySymbol(lib, "BRSHORTWATCHDOGCREATE"));
        r.short_start = reinterpret_cast<decltype(r.short_start)>(
            platform::GetLibrarySymbol(lib, "BRSHORTWATCHDOGSTART"));
        r.short_stop = reinterpret_cast<decltype(r.short_stop)>(
            platform::GetLibrarySymbol(lib, "BRSHORTWATCHDOGSTOP"));
    }
    const Zaveraz* expected = nullptr;
    auto* kept = new Zaveraz(r);
    // When two threads race, the loser deletes its copy; both tables hold the same symbols.
    if (!cached.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) delete kept;
    return r;
}

// What the archive's watchdogs allow between two kicks.
constexpr uint32_t kWatchdogTimeoutMs = 60000;

}  // namespace

int32_t ShortWatchdogStart(uint32_t limit_ms, int32_t id) {
    const Zaveraz z = WatchdogLibrary();
    return z.short_start != nullptr ? z.short_start(limit_ms, id) : -1;
}

int32_t ShortWatchdogCreate(const char* name) {
    const Zaveraz z = WatchdogLibrary();
    if (z.short_create == nullptr) return 0;
    const int32_t id = z.short_create(name != nullptr ? name : "");
    // Ids of 0 or less from the library become 0.
    return id > 0 ? id : 0;
}

int32_t ShortWatchdogStop(int32_t id) {
    const Zaveraz z = WatchdogLibrary();
    return z.short_stop != nullptr ? z.short_stop(id) : -1;
}

int32_t WatchDogOp(int32_t operation, int32_t* handle, const char* argument) {
    const Zaveraz z = WatchdogLibrary();
    switch (operation) {
        // A missing create call leaves handle 0, which the close and kick cases then skip.
        case 0:
            *handle = z.create != nullptr
                          ? z.create(argument != nullptr ? argument : "", kWatchdogTimeoutMs)
                          : 0;
            return 0;
        case 1:
            // The handle is zeroed even with no close call, so a second close does nothing.
            if (z.close != nullptr && *handle != 0) z.close(*handle);
            *handle = 0;
            return 0;
        case 2:
            // A kick re-arms the 60000 ms limit and switches the watchdog on again.
            if (z.set != nullptr && *handle != 0) z.set(*handle, kWatchdogTimeoutMs);
            if (z.on != nullptr && *handle != 0) z.on(*handle);
            return 0;
        default:
            return 1;
    }
}

BremWatchDog::BremWatchDog(const char* name) : name_(name != nullptr ? name : "") {
    // With no library the handle stays 0 and Enable only sets the flag.
    WatchDogOp(0, &handle_, name_.c_str());
    Enable(true);
}

BremWatchDog::~BremWatchDog() {
    WatchDogOp(1, &handle_, nullptr);
}

void BremWatchDog::Kick() {
    // After Enable(false) no kicks reach the library, so its watchdog stays off.
    if (enabled_) WatchDogOp(2, &handle_, nullptr);
}

void BremWatchDog::Enable(bool on) {
    const Zaveraz z = WatchdogLibrary();
    // With handle 0 no call is made, but the flag still changes and governs Kick.
    if (handle_ != 0) {
        if (on && z.on != nullptr) z.on(handle_);
        if (!on && z.off != nullptr) z.off(handle_);
    }
    enabled_ = on;
}

// --- Logging front ends ------------------------------------------------------------------

void LogAssert(const std::u16string& message) {
    LogWithStack(u"%s", message);
}

void LogErrorW(const std::u16string& message) {
    LogErrorWithStack(u"%s", message);
}

void LogThreadText(uint32_t thread_id, const std::string& text) {
    // 0 stands for the caller's own thread.
    const uint32_t id = thread_id != 0 ? thread_id : platform::CurrentThreadId();
    WriteLog(kLevelStack, platform::FormatA(texts::MsgA(279), id, text));
}

}  // namespace kelda
