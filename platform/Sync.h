// Synchronisation objects of the operating-system layer: a recursive critical
// section, a reader/writer lock, manual- and auto-reset events with timed waits
// and a process-local registry of named events.
//
// Thread safety: every object may be used from any thread; an object must not
// be destroyed while another thread still uses it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace platform {

// Wait without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Recursive mutual exclusion: the owning thread may enter again; every Enter
// needs its Leave.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }

    // Named requirements of BasicLockable, so that std::scoped_lock works.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mutex_;
};

// Slim reader/writer lock: exclusive or shared, not recursive. A thread that
// takes it again while it holds it deadlocks, as the original lock does.
class RWLock {
public:
    RWLock() = default;
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void LockExclusive() { mutex_.lock(); }
    bool TryLockExclusive() { return mutex_.try_lock(); }
    void UnlockExclusive() { mutex_.unlock(); }
    void LockShared() { mutex_.lock_shared(); }
    bool TryLockShared() { return mutex_.try_lock_shared(); }
    void UnlockShared() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Event object. A manual-reset event stays set until Reset and releases every
// waiter; an auto-reset event releases one waiter and clears itself.
class Event {
public:
    Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to timeout_ms (kInfinite: no limit). True when the event was
    // set (and, for an auto-reset event, consumed); false on time-out.
    bool Wait(uint32_t timeout_ms = kInfinite);
    // Current state without consuming it.
    bool IsSet() const;
    bool IsManualReset() const { return manual_; }

private:
    const bool manual_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool set_;
};

// Opens the process-wide event of this name, creating it with the given kind
// and state when it does not exist yet (an existing event keeps its kind and
// state). The registry holds every event it made until the process ends, so
// that a name keeps meaning the same event while nobody holds it. An empty
// name makes an unnamed event. This call cannot fail.
std::shared_ptr<Event> OpenNamedEvent(const std::string& name, bool manual_reset,
                                      bool initially_set);

// The event of this name, or null when none was made.
std::shared_ptr<Event> FindNamedEvent(const std::string& name);

}  // namespace platform
