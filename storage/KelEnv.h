// The archive's process-wide environment: the four global locks with their
// per-thread nesting and order checks and the scope guards through which every
// thread takes them, the ten global events and the waits that give up when
// the library stops, the slow-reader gate, the background-block counter, the
// stop phase word, task threads and the archive's named watchdog.
//
// Lock order: file-write lock, then file lock, then data lock. Each of the
// three is re-entrant per thread through a depth kept in thread-local storage;
// the operating-system lock is taken when the depth goes from 0 to 1 and
// released when it returns to 0. A breach of the rules is logged with the call
// stack and the operation goes on; in the test build (KELDA_TEST_BUILD) a
// breach aborts the process unless the thread expects it (ExpectLockBreaches),
// so that tests catch every breach.
//
// Thread safety: everything here may be used from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/Mycriticalsection.h"
#include "platform/Format.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace kelda {

// --- Locks --------------------------------------------------------------------

// The archive's lock class: a held-too-long report goes to the program log as
// "! Timeout %ums Thread=#%u CriticalSection %s" with the call stack.
class KeldaCriticalSection : public MyCriticalSection {
public:
    KeldaCriticalSection(const char* name, uint32_t limit_ms)
        : MyCriticalSection(name, 0, limit_ms) {}
    void ReportTimeout(const std::string& text, uint32_t held_ms, uint32_t owner) override;
};

// Timer of one operation; reports "! Timeout %ums Thread=#%u %s".
class KeldaCheckTimeout : public CheckTimeout {
public:
    KeldaCheckTimeout(std::string name, uint32_t limit_ms)
        : CheckTimeout(std::move(name), limit_ms) {}
    void ReportTimeout(const std::string& text, uint32_t held_ms, uint32_t owner) override;
};

// Hold limits of the ordered locks.
constexpr uint32_t kDataLockLimitMs = 1000;
constexpr uint32_t kFileLockLimitMs = 2000;
constexpr uint32_t kFileWriteLockLimitMs = 60000;

// The global locks ("DataCritSect", "FileCritSect", "FileWriteCritSect" and
// the untimed "InputCritSect"). They live until the process ends.
KeldaCriticalSection& DataCritSect();
KeldaCriticalSection& FileCritSect();
KeldaCriticalSection& FileWriteCritSect();
ISync& InputCritSect();

// The calling thread's block: the three lock depths and its file times.
struct KelThreadBlock {
    int32_t data_depth = 0;
    int32_t file_depth = 0;
    int32_t file_write_depth = 0;
    uint32_t open_ms = 0;   // time spent opening files
    uint32_t read_ms = 0;   // time spent reading files
    uint32_t write_ms = 0;  // time spent writing files
};
KelThreadBlock& ThreadBlock();

// The data-acquisition thread's id (0 until that thread sets it).
void SetDataTaskThread(uint32_t thread_id);
uint32_t DataTaskThread();
bool OnDataTaskThread();

// The steps of the guards, for the guards and their reverse forms.
void DataTake();
void DataRelease();
void FileTake();
void FileRelease();
void FileWriteTake();
void FileWriteRelease();

// A lock-rule breach: one log line with the call stack; fatal in the test
// build unless the thread expects breaches.
void LockBreach(const char* text);
// Breaches seen by this process (for tests and statistics).
uint32_t LockBreachCount();
// Test scope: breaches on this thread are logged but not fatal.
class ExpectLockBreaches {
public:
    ExpectLockBreaches();
    ~ExpectLockBreaches();
    ExpectLockBreaches(const ExpectLockBreaches&) = delete;
    ExpectLockBreaches& operator=(const ExpectLockBreaches&) = delete;
};

class DataLock {
public:
    DataLock() { DataTake(); }
    ~DataLock() { Unlock(); }
    // Leaves early; the destructor then does nothing.
    void Unlock() {
        if (active_) {
            active_ = false;
            DataRelease();
        }
    }
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;

private:
    bool active_ = true;
};

// Gives up the data lock entirely for a stretch and takes it back with the
// same depth.
class DataUnlock {
public:
    DataUnlock();
    ~DataUnlock();
    DataUnlock(const DataUnlock&) = delete;
    DataUnlock& operator=(const DataUnlock&) = delete;

private:
    int32_t saved_;
};

// Gives up the file lock and the data lock entirely for a stretch (the
// file-write lock stays held) and takes both back, in their order, with the
// same depths. For a callee that must let other threads at the files while
// its caller holds them at any depth.
class FileDataUnlock {
public:
    FileDataUnlock();
    ~FileDataUnlock();
    FileDataUnlock(const FileDataUnlock&) = delete;
    FileDataUnlock& operator=(const FileDataUnlock&) = delete;

private:
    int32_t saved_file_;
    int32_t saved_data_;
};

// The outermost FileLock holds the file lock and the data lock.
class FileLock {
public:
    FileLock() { FileTake(); }
    ~FileLock() { FileRelease(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
};

class FileWriteLock {
public:
    FileWriteLock() { FileWriteTake(); }
    ~FileWriteLock() { FileWriteRelease(); }
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;
};

class InputLock {
public:
    InputLock() { InputCritSect().Lock(); }
    ~InputLock() { InputCritSect().Unlock(); }
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;
};

// Reverse guards: release as the guard's end does, take again at their end.
class DataLockUnlock {
public:
    DataLockUnlock() { DataRelease(); }
    ~DataLockUnlock() { DataTake(); }
    DataLockUnlock(const DataLockUnlock&) = delete;
    DataLockUnlock& operator=(const DataLockUnlock&) = delete;
};

class FileLockUnlock {
public:
    FileLockUnlock() { FileRelease(); }
    ~FileLockUnlock() { FileTake(); }
    FileLockUnlock(const FileLockUnlock&) = delete;
    FileLockUnlock& operator=(const FileLockUnlock&) = delete;
};

class FileWriteLockUnlock {
public:
    FileWriteLockUnlock() { FileWriteRelease(); }
    ~FileWriteLockUnlock() { FileWriteTake(); }
    FileWriteLockUnlock(const FileWriteLockUnlock&) = delete;
    FileWriteLockUnlock& operator=(const FileWriteLockUnlock&) = delete;
};

// Scope of one operating-system file call: requires the file lock, refuses
// (by a logged breach) the data-acquisition thread, and gives up the data lock
// for the call, restoring the depth at its end.
class DosAccess {
public:
    DosAccess();
    ~DosAccess();
    DosAccess(const DosAccess&) = delete;
    DosAccess& operator=(const DosAccess&) = delete;

private:
    DataUnlock unlock_;
};

// --- Stop phase and background block -------------------------------------------

// 0 running, 1 phase 1 begun, 2 phase 1 done, 3 phase 2 begun, 4 phase 2 done.
int32_t StopPhase();
void SetStopPhase(int32_t phase);

// While above 0, flushes, database-queue passes and merges are held back.
int32_t BackgroundBlockCount();
bool BackgroundBlocked();
void RaiseBackgroundBlock();
void LowerBackgroundBlock();
// Raises the block for its lifetime.
class BackgroundBlock {
public:
    BackgroundBlock() { RaiseBackgroundBlock(); }
    ~BackgroundBlock() { LowerBackgroundBlock(); }
    BackgroundBlock(const BackgroundBlock&) = delete;
    BackgroundBlock& operator=(const BackgroundBlock&) = delete;
};
// Keeps the counter equal to the number of owners whose word is positive.
void SetBusyCount(int32_t* own_word, int32_t value);

// --- Slow-reader gate -----------------------------------------------------------

class SlowThreads {
public:
    // Called by long background readers: while the data-acquisition thread is
    // busy (counter 0 or more) waits at most 1000 ms for it to sleep.
    static void Pause();
    // The data-acquisition thread, before and after its sleep to the next second.
    static void EnterSleep();
    static void LeaveSleep();
    static int32_t Count();
};

// --- Global events ----------------------------------------------------------------

enum class GlobalEvent {
    kFileWake,
    kDiskWake,
    kAggregationWake,
    kCommandExecuted,  // named "KELDA_CMD_EXECUTED"
    kManagerWriteDone,
    kClientWake,
    kServerWake,
    kClientLinkDone,
    kAcceptDone,
    kRefresh,  // set by the exported refresh call; nothing in the library waits for it
};
constexpr int kGlobalEventCount = 10;

// Makes the ten events (auto-reset, unsignalled). 0, or -1 when one could not
// be made (those made stay).
int32_t CreateGlobalEvents();
// Closes every event that exists; safe to call twice.
void CloseGlobalEvents();
// The event, or null while it does not exist.
std::shared_ptr<platform::Event> GetGlobalEvent(GlobalEvent which);

// Set or reset each event in order, stopping at the first failure (a null
// event: kErrorInvalidHandle). 0 or the error.
uint32_t SetEvents(std::initializer_list<platform::Event*> events);
uint32_t ResetEvents(std::initializer_list<platform::Event*> events);

// --- Waits ----------------------------------------------------------------------------

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Waits in slices of at most 1000 ms; gives up with kWaitTimeout once the stop
// phase is 3 or more after a slice. A null event fails. The time in the
// time-out line counts from start_tick when it is non-zero.
uint32_t WaitForEvent(const char* name, platform::Event* event, uint32_t limit_ms,
                      uint32_t start_tick);
// WaitForEvent again while it times out and the stop phase is below 3.
uint32_t WaitForEventRetry(const char* name, platform::Event* event, uint32_t limit_ms);
// Waits in slices; gives up from stop phase 2 on; with no limit reports
// "waits" after each slice once stopping has begun.
uint32_t WaitForObjectNamed(const char* name, platform::Event* event, uint32_t limit_ms);
// Runs the calling thread at the priority for a sleep, then restores it.
void BoostAndSleep(uint32_t ms, int priority);

// --- Task threads -------------------------------------------------------------------

// A task thread: its id and the thread object that the shut-down waits on.
struct KEL_TASK_HANDLE {
    uint32_t thread_id = 0;
    std::unique_ptr<platform::Thread> thread;
    ~KEL_TASK_HANDLE();
};

using TaskProc = void (*)(void* arg);
// Starts a task thread running at once (the 12000-byte stack of the original
// becomes the platform's least stack). Affinity kind: 1 the first processor
// of the process, other odd kinds all of them, even kinds all but the first
// (each falling back to processor 1 when empty). Registers the thread with the
// exception-handling library. A refused priority is logged once
// ("SetPriority failed!!!!!!!!!!!!!!") and is no failure. 0, or -1 when the
// thread could not be made.
int32_t StartTaskThread(KEL_TASK_HANDLE* task, int priority, TaskProc proc, void* arg,
                        uint32_t reserved, uint32_t affinity_kind, const char* name = "");
// The processors that a kind gives for the processors of the process (the
// whole set, also beyond the first 32), and the same on 32-bit masks.
platform::CpuSet TaskAffinityCpus(uint32_t affinity_kind, const platform::CpuSet& process);
uint32_t TaskAffinityMask(uint32_t affinity_kind, uint32_t process_mask);
// Called last by every task thread: unregisters it from the exception-handling
// library. The thread function returns right after it.
void EndTaskThread();
platform::Thread* TaskThreadHandle(KEL_TASK_HANDLE* task);

// --- Watchdogs ------------------------------------------------------------------------

// The host's short watchdogs (ZAVERAZ): arm with a limit, disarm. -1 while
// the library is absent.
int32_t ShortWatchdogStart(uint32_t limit_ms, int32_t id);
// Creates a named short watchdog; its id, or 0 while the library is absent.
int32_t ShortWatchdogCreate(const char* name);
int32_t ShortWatchdogStop(int32_t id);

// 0 creates (handle stored), 1 closes, 2 kicks; other operations answer 1.
int32_t WatchDogOp(int32_t operation, int32_t* handle, const char* argument);

class BremWatchDog {
public:
    explicit BremWatchDog(const char* name);
    ~BremWatchDog();
    void Kick();
    void Enable(bool on);
    bool Enabled() const { return enabled_; }
    int32_t Handle() const { return handle_; }
    BremWatchDog(const BremWatchDog&) = delete;
    BremWatchDog& operator=(const BremWatchDog&) = delete;

private:
    std::string name_;
    int32_t handle_ = 0;
    bool enabled_ = true;
};

// --- Logging front ends ------------------------------------------------------------------

// The message at level 0x4002 followed by the call stack.
void LogAssert(const std::u16string& message);
void LogErrorW(const std::u16string& message);
// "Thread #%u: %s" (message 279) with the thread id (the caller's when 0).
void LogThreadText(uint32_t thread_id, const std::string& text);
template <class... A>
void LogThread(uint32_t thread_id, std::string_view format, const A&... args) {
    LogThreadText(thread_id, platform::FormatA(format, args...));
}

}  // namespace kelda
