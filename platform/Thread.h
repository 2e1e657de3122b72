// Threads of the operating-system layer: POSIX threads that are created held at
// a start gate (standing in for a suspended thread), with a stack of at least
// 256 KiB, a name for debuggers, best-effort priorities applied as nice values
// and processor affinity masks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// A set of processors as wide as the machine needs (bit n = processor n), so
// that machines with more than 32 processors are used whole.
class CpuSet {
public:
    CpuSet() = default;
    // The processors of a 32-bit mask.
    static CpuSet FromMask(uint32_t mask);

    void Add(size_t cpu);
    bool Has(size_t cpu) const;
    size_t Count() const;
    bool Empty() const { return Count() == 0; }
    // One past the highest processor in the set (0 when empty).
    size_t End() const;
    // Processors 0 to 31 as a mask.
    uint32_t Low32() const;

    CpuSet operator&(const CpuSet& other) const;
    bool operator==(const CpuSet& other) const;

private:
    std::vector<uint64_t> words_;
};

// Least stack of every thread, whatever size a caller asks for.
constexpr size_t kMinThreadStack = 256 * 1024;

// Thread priorities in the Windows scale that callers use.
enum ThreadPriority : int {
    kPriorityIdle = -15,
    kPriorityLowest = -2,
    kPriorityBelowNormal = -1,
    kPriorityNormal = 0,
    kPriorityAboveNormal = 1,
    kPriorityHighest = 2,
    kPriorityTimeCritical = 15,
};

// Nice value that stands for a Windows thread priority.
int PriorityToNice(int priority);

// Kernel id of the calling thread (what /proc/self/task lists).
uint32_t CurrentThreadId();

// One operating-system thread. Create() makes it held at its start gate: the
// procedure runs only after Release(). Join() waits for the end; the
// destructor of a thread that was created but never joined releases it with
// the "cancelled" mark (the procedure is then not run) and joins it.
//
// Thread safety: Release, Join, Wait and the setters may be called from any
// thread; Create and the destructor by the owner only.
class Thread {
public:
    using Procedure = void (*)(void* arg);

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread held at its gate. Returns 0 or the errno of the
    // failure; on failure the object stays empty.
    int Create(const std::string& name, size_t stack_size, Procedure proc, void* arg);

    // Opens the gate once; later calls do nothing. With cancel set the
    // procedure is skipped and the thread ends at once.
    void Release(bool cancel = false);

    // Waits for the end of the procedure up to timeout_ms (kInfinite from
    // Sync.h: no limit). True when it has ended.
    bool Wait(uint32_t timeout_ms);

    // Waits for the end without limit and reclaims the thread. A thread still
    // held at its gate is released with the cancel mark first. Calling it from
    // the thread itself only detaches.
    void Join();
    // Lets a started thread end on its own: it is never joined, and the system
    // reclaims it when it ends.
    void Detach();

    bool Created() const { return created_; }
    bool Finished() const { return state_ && state_->finished.load(); }
    bool Released() const { return state_ && state_->released.load(); }
    // Kernel thread id, known once Create returned successfully (0 before).
    uint32_t Id() const { return state_ ? state_->tid.load() : 0; }

    // Applies a priority of the Windows scale as a nice value. False when the
    // system refused it (a raise without the privilege); nothing else changes.
    bool SetPriority(int priority);
    // Applies the processors of the mask (bit n = processor n). False when the
    // system refused it.
    bool SetAffinity(uint32_t mask);
    bool SetAffinity(const CpuSet& cpus);

private:
    // Shared between the object and the running thread, so that a thread
    // whose procedure deletes its own object still ends cleanly.
    struct State {
        Procedure proc = nullptr;
        void* arg = nullptr;
        std::string name;
        std::atomic<uint32_t> tid{0};
        std::atomic<bool> released{false};
        std::atomic<bool> finished{false};
        std::mutex mutex;
        std::condition_variable cond;
        bool gate_open = false;
        bool cancelled = false;
        bool tid_known = false;
    };
    static void* Trampoline(void* state);

    pthread_t thread_{};
    bool created_ = false;
    bool joined_ = false;
    std::shared_ptr<State> state_;
};

// Affinity of the process (the processors the main thread may use) and of the
// system (every configured processor), as 32-bit masks: processors from 32 on
// are not shown.
void GetProcessAffinity(uint32_t* process_mask, uint32_t* system_mask);
// The same as whole sets. An unreadable process affinity gives processor 0.
void GetProcessCpus(CpuSet* process, CpuSet* system);

// Applies an affinity mask to the calling thread. False when refused.
bool SetCurrentThreadAffinity(uint32_t mask);
bool SetCurrentThreadAffinity(const CpuSet& cpus);
// The processors the calling thread may run on (empty when unreadable).
CpuSet GetCurrentThreadCpus();

// Sets the debugger name of the calling thread (cut to 15 bytes).
void SetCurrentThreadName(const std::string& name);

}  // namespace platform
