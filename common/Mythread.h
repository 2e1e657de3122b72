// Thread base class and thread pool.
//
// A MyThread is created held at its start gate and runs only after Start(),
// which a subclass or owner calls once the object is fully built (never from a
// base constructor, where the body's virtual functions are not yet in place).
// The thread is named for debuggers and registered with the exception-handling
// library "DiZuDoz" when that library is present.
//
// Destruction: a subclass whose Execute waits for anything calls
// StopAndWait() in its own destructor, before its members go; the base
// destructor does the same again as a last resort and joins the thread. A
// thread that was never started is ended without running its body.
//
// Thread safety: Start, Stop, Signal and the flag readers may be called from
// any thread, several times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Mycriticalsection.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace kelda {

class MyThread {
public:
    explicit MyThread(const char* name);
    virtual ~MyThread();
    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;

    // The thread body.
    virtual void Execute() = 0;
    // Called by Stop so that a waiting body notices the request.
    virtual void Wake() {}
    // Called after Execute returns, on the thread.
    virtual void OnExit() {}
    // Called by Start, on the starting thread, before the body runs.
    virtual void OnStart() {}

    // Lets the thread run. Only the first call acts; true when it did.
    bool Start();
    // Requests the end: the first call sets the stop flag, calls Wake and
    // lets a thread that was never started run (its body sees the request).
    void Stop();
    // The name later code uses for Stop.
    void Terminate() { Stop(); }
    // Sets the signalled (idle) flag and the pool's event.
    void Signal();
    // The name later code uses for Signal.
    void SetIdle() { Signal(); }
    // Clears the signalled flag; true when it was set.
    bool TakeSignal() { return signalled_.exchange(0) != 0; }

    // Returns when the thread has finished or timeout_ms (kInfinite: no
    // limit) has passed. A thread that could not be created counts finished;
    // called by the thread itself it returns at once.
    void WaitFor(uint32_t timeout_ms);

    // Bind to all processors of the process / all but the first.
    bool ApplyAffinity();
    bool ApplyAffinity2();
    // Best-effort priority of the Windows scale; a refused raise is logged
    // once per process and answers false.
    bool SetPriority(int priority);

    bool StopRequested() const { return stop_requested_.load() != 0; }
    bool Signalled() const { return signalled_.load() != 0; }
    bool Finished() const { return finished_.load() != 0; }
    bool Started() const { return started_.load() != 0; }
    // False when the operating system refused the thread.
    bool Created() const { return thread_.Created(); }
    const std::string& Name() const { return name_; }
    uint32_t ThreadId() const { return thread_.Id(); }
    // errno of a failed creation, else 0.
    uint32_t LastError() const { return last_error_; }

    // Gives up on a thread that does not end (its body is stuck): it is never
    // joined and ends on its own. The caller keeps the object alive until
    // the process ends and never destroys it.
    void Detach() { thread_.Detach(); }

    // Event set by Signal; the pool installs its own.
    void SetNotifyEvent(platform::Event* event) { notify_event_.store(event); }

protected:
    // Stop, then wait without limit for the end. For subclass destructors.
    void StopAndWait();

private:
    static void ThreadProc(void* self);

    std::string name_;
    platform::Thread thread_;
    std::atomic<platform::Event*> notify_event_{nullptr};
    uint32_t last_error_ = 0;
    std::atomic<uint32_t> started_{0};
    std::atomic<uint32_t> stop_requested_{0};
    std::atomic<uint32_t> signalled_{0};
    std::atomic<uint32_t> finished_{0};
    // Exception-handling library and its two calls, null when absent.
    void* dizudoz_ = nullptr;
    using RegisterFn = int (*)(uint32_t, void*, void*, uint32_t, const char*);
    using UnregisterFn = int (*)(uint32_t);
    RegisterFn register_ = nullptr;
    UnregisterFn unregister_ = nullptr;
};

// Fixed-size set of threads sharing one auto-reset notification event. The
// pool owns the threads it accepted and deletes them at its end.
//
// Thread safety: every operation may be called from any thread; the array is
// guarded by the lock "Thread Pool", waits happen outside it.
class MyThreadPool {
public:
    explicit MyThreadPool(uint32_t capacity);
    ~MyThreadPool();
    MyThreadPool(const MyThreadPool&) = delete;
    MyThreadPool& operator=(const MyThreadPool&) = delete;

    // Takes the thread when there is room (true); else false and the caller
    // keeps it. A null thread is refused.
    bool Add(MyThread* thread);
    // The thread at the index, or null when the index is not below Count.
    MyThread* GetThread(int32_t index);
    uint32_t Count();
    uint32_t Capacity() const { return capacity_; }

    // Start every member (each once).
    void StartAll();
    // Stop every member.
    void StopAll();
    // Takes the first signalled member (clearing its flag), waiting without
    // limit while none is; null at once when the pool is empty.
    MyThread* WaitAny();
    MyThread* TakeIdle() { return WaitAny(); }
    // The same, giving up with null once timeout_ms has passed, so that a
    // caller can wait in slices and notice its own stop.
    MyThread* WaitAnyFor(uint32_t timeout_ms);
    // True when every member is signalled (true at once for an empty pool);
    // false once timeout_ms has passed. A finished member (also one whose
    // thread could not be created) counts as signalled, so that a member whose
    // flag a WaitAny took before it ended cannot hang the wait.
    bool WaitAll(uint32_t timeout_ms);
    int32_t CountSignalled();
    int32_t IdleCount() { return CountSignalled(); }

private:
    bool AllSignalledLocked() const;

    const uint32_t capacity_;
    std::vector<std::unique_ptr<MyThread>> threads_;
    platform::Event event_{false, false};
    MyCriticalSection lock_{"Thread Pool", 0, 0};
};

}  // namespace kelda
