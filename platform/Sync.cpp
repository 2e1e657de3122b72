/*
 * Implements Event with a mutex, a condition variable and a set_ flag, plus a process-wide map of
 * named events. Set changes the flag under the lock and notifies afterwards. Wait tests the flag
 * under the same lock, so a Set between the test and the sleep is not lost. Named events live in a
 * heap map that is never freed.
 */
#include "platform/Sync.h"

#include <chrono>
#include <map>

namespace platform {

void Event::Set() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
    }
    // An auto-reset event wakes one waiter, since only one can consume the flag.
    if (manual_)
        cond_.notify_all();
    else
        cond_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return set_;
}

bool Event::Wait(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (timeout_ms == kInfinite) {
        // The predicate rechecks set_ after each wakeup, so spurious wakeups do not end the wait
        // early.
        cond_.wait(guard, [this] { return set_; });
    } else if (!cond_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                               [this] { return set_; })) {
        return false;
    }
    // Cleared while still holding the lock the wait returned with, so only one waiter of an
    // auto-reset event sees it set.
    if (!manual_) set_ = false;
    return true;
}

namespace {

struct NamedEvents {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Event>> events;
};

NamedEvents& Registry() {
    // Never deleted, so no destructor runs at exit while threads or static destructors may still
    // open events.
    static NamedEvents* registry = new NamedEvents;  // lives until the process ends
    return *registry;
}

}  // namespace

std::shared_ptr<Event> OpenNamedEvent(const std::string& name, bool manual_reset,
                                      bool initially_set) {
    // Unnamed events are not stored, so FindNamedEvent never finds them.
    if (name.empty()) return std::make_shared<Event>(manual_reset, initially_set);
    NamedEvents& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    // operator[] inserts an empty slot for a new name, which is then filled. An existing event is
    // returned as it is, whatever kind and state the caller asks for.
    std::shared_ptr<Event>& slot = reg.events[name];
    if (!slot) slot = std::make_shared<Event>(manual_reset, initially_set);
    return slot;
}

std::shared_ptr<Event> FindNamedEvent(const std::string& name) {
    NamedEvents& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    auto it = reg.events.find(name);
    return it == reg.events.end() ? nullptr : it->second;
}

}  // namespace platform
