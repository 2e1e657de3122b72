// Named locks with hold-time checks: CheckTimeout (the checker, also usable
// alone as the timer of one operation), MySync (the lock everything uses),
// MyCriticalSection and the scope guard MyLock.
//
// Thread safety: Lock/Unlock from any thread; the bookkeeping of a holding is
// done by the holder inside the lock. The statistics may be read by any
// thread at any time (they are atomic words; a reader may see a holding half
// booked, which only shifts a statistics line).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Namedcriticalsection.h"

namespace kelda {

class CheckTimeout {
public:
    CheckTimeout(std::string name, uint32_t limit_ms) : name_(std::move(name)), limit_(limit_ms) {}
    virtual ~CheckTimeout() = default;
    CheckTimeout(const CheckTimeout&) = delete;
    CheckTimeout& operator=(const CheckTimeout&) = delete;

    // Report hook, called by OnRelease when a holding lasted longer than its
    // limit; text is the name, or "name: context". Empty here.
    virtual void ReportTimeout(const std::string& text, uint32_t held_ms, uint32_t owner_thread);
    // Second hook of the same form; the library never calls it.
    virtual void ReportSpare(const std::string& text, uint32_t held_ms, uint32_t owner_thread);

    // Starts timing one operation by the calling thread with the configured
    // limit in force.
    void Arm();
    // Ends a holding or a timed operation: books the held time and calls
    // ReportTimeout when it was strictly longer than a non-zero limit.
    void OnRelease(const char* context = nullptr);

    const std::string& Name() const { return name_; }
    uint32_t Limit() const { return limit_.load(std::memory_order_relaxed); }
    void SetLimit(uint32_t limit_ms) { limit_.store(limit_ms, std::memory_order_relaxed); }
    uint32_t ActiveLimit() const { return active_limit_.load(std::memory_order_relaxed); }
    uint32_t StartTick() const { return start_tick_.load(std::memory_order_relaxed); }
    uint32_t OwnerThread() const { return owner_thread_.load(std::memory_order_relaxed); }
    uint32_t LastHeld() const { return last_held_.load(std::memory_order_relaxed); }
    uint32_t MaxHeld() const { return max_held_.load(std::memory_order_relaxed); }
    uint32_t MaxHeldRecent() const { return max_held_recent_.load(std::memory_order_relaxed); }
    uint32_t TotalHeld() const { return total_held_.load(std::memory_order_relaxed); }
    uint32_t HoldCount() const { return hold_count_.load(std::memory_order_relaxed); }
    // Starts a new window for MaxHeldRecent.
    void ResetRecent() { max_held_recent_.store(0, std::memory_order_relaxed); }

protected:
    // Records the start of a holding by the calling thread.
    void BeginHolding();
    // OnRelease for a lock's holding: only the holder books, so the counters
    // are moved on without atomic read-modify-write operations.
    void OnReleaseHeld();

private:
    void Book(uint32_t held, const char* context, bool exclusive);

    std::string name_;
    std::atomic<uint32_t> active_limit_{0};
    std::atomic<uint32_t> limit_;
    std::atomic<uint32_t> start_tick_{0};
    std::atomic<uint32_t> owner_thread_{0};
    std::atomic<uint32_t> last_held_{0};
    std::atomic<uint32_t> max_held_{0};
    std::atomic<uint32_t> max_held_recent_{0};
    std::atomic<uint32_t> total_held_{0};
    std::atomic<uint32_t> hold_count_{0};
};

class MySync : public CheckTimeout {
public:
    // kind 1 makes a reader/writer lock (not recursive), any other kind a
    // recursive critical section; limit_ms 0 never reports.
    MySync(const char* name, uint8_t kind, uint32_t spin, uint32_t limit_ms);
    ~MySync() override;

    void Lock();
    bool TryLock();
    // Ends the holding when the outermost level is left; always true.
    bool Unlock();

    std::string GetName() const { return Name(); }
    // Sum of the waits to acquire over the time since construction.
    double WaitRatio() const;
    uint32_t TotalWait() const { return total_wait_.load(std::memory_order_relaxed); }
    // Threads blocked in Lock right now.
    uint32_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
    uint32_t CreatedTick() const { return created_tick_; }
    // Nesting depth of the holder; meaningful to the holder only.
    uint32_t Recursion() const { return recursion_; }
    ISync* Impl() const { return impl_.get(); }

    // BasicLockable, for std::lock_guard and friends.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    void Acquired();

    std::unique_ptr<INamedSync> impl_;
    uint32_t recursion_ = 0;
    std::atomic<uint32_t> total_wait_{0};
    std::atomic<uint32_t> waiting_{0};
    uint32_t created_tick_;
};

class MyCriticalSection : public MySync {
public:
    MyCriticalSection(const char* name, uint32_t spin, uint32_t limit_ms)
        : MySync(name, kSyncCriticalSection, spin, limit_ms) {}
};

// Scope guard: takes the lock at construction (timing the acquisition under
// the name "<lock>.Lock", which never reports) and releases it at the end.
class MyLock : public CheckTimeout {
public:
    explicit MyLock(MySync& lock);
    ~MyLock() override;

private:
    MySync& lock_;
};

// What a thread blocked in MySync::Lock waits for; the wait-chain report is
// built from it.
struct LockWait {
    std::string lock_name;
    uint32_t owner_thread = 0;  // 0 when the lock was just released
};

// True when the thread is blocked acquiring a MySync; fills out.
bool FindLockWait(uint32_t thread_id, LockWait* out);

}  // namespace kelda
