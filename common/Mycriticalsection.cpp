#include "common/Mycriticalsection.h"

#include <mutex>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace kelda {

void CheckTimeout::ReportTimeout(const std::string&, uint32_t, uint32_t) {}
void CheckTimeout::ReportSpare(const std::string&, uint32_t, uint32_t) {}

void CheckTimeout::BeginHolding() {
    active_limit_.store(limit_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    start_tick_.store(platform::GetTickCountCoarse(), std::memory_order_relaxed);
    owner_thread_.store(platform::CurrentThreadId(), std::memory_order_relaxed);
}

void CheckTimeout::Arm() {
    BeginHolding();
}

void CheckTimeout::OnRelease(const char* context) {
    // Unsigned difference: a holding across the tick wrap still measures right.
    // The coarse count: a lock is held this way many times a second.
    Book(platform::GetTickCountCoarse() - start_tick_.load(std::memory_order_relaxed), context,
         false);
}

void CheckTimeout::OnReleaseHeld() {
    Book(platform::GetTickCountCoarse() - start_tick_.load(std::memory_order_relaxed), nullptr,
         true);
}

void CheckTimeout::Book(uint32_t held, const char* context, bool exclusive) {
    auto add = [exclusive](std::atomic<uint32_t>& word, uint32_t n) {
        if (exclusive)
            word.store(word.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        else
            word.fetch_add(n, std::memory_order_relaxed);
    };
    last_held_.store(held, std::memory_order_relaxed);
    if (held != 0) add(total_held_, held);
    add(hold_count_, 1);
    if (held > max_held_recent_.load(std::memory_order_relaxed)) {
        max_held_recent_.store(held, std::memory_order_relaxed);
        if (held > max_held_.load(std::memory_order_relaxed))
            max_held_.store(held, std::memory_order_relaxed);
    }
    uint32_t active = active_limit_.load(std::memory_order_relaxed);
    if (active != 0 && held > active) {
        std::string text = name_;
        if (context && *context) {
            text += ": ";
            text += context;
        }
        ReportTimeout(text, held, owner_thread_.load(std::memory_order_relaxed));
    }
    start_tick_.store(0, std::memory_order_relaxed);
    active_limit_.store(0, std::memory_order_relaxed);
    owner_thread_.store(0, std::memory_order_relaxed);
}

namespace {

// Threads blocked in MySync::Lock and the lock each waits for. A lock cannot
// go while a thread waits on it, so the pointers stay valid while listed.
struct LockWaits {
    std::mutex mutex;
    std::unordered_map<uint32_t, const MySync*> waiting;
};

LockWaits& Waits() {
    static LockWaits* waits = new LockWaits;  // lives until the process ends
    return *waits;
}

}  // namespace

bool FindLockWait(uint32_t thread_id, LockWait* out) {
    LockWaits& w = Waits();
    std::lock_guard<std::mutex> guard(w.mutex);
    auto it = w.waiting.find(thread_id);
    if (it == w.waiting.end()) return false;
    if (out) {
        out->lock_name = it->second->GetName();
        out->owner_thread = it->second->OwnerThread();
    }
    return true;
}

MySync::MySync(const char* name, uint8_t kind, uint32_t spin, uint32_t limit_ms)
    : CheckTimeout(name ? name : "", limit_ms),
      impl_(CreateSync(name, kind, spin)),
      created_tick_(platform::GetTickCount()) {}

MySync::~MySync() {
    impl_->Delete();
}

void MySync::Acquired() {
    if (recursion_ == 0) BeginHolding();
    ++recursion_;
}

void MySync::Lock() {
    if (!impl_->TryLock()) {
        // Contended: list the wait so that a wait-chain report can name it.
        // Only a wait is timed: a lock taken at once waited no tick, and the
        // clock is not read for it (locks are taken per variable per second).
        const uint32_t t0 = platform::GetTickCount();
        uint32_t me = platform::CurrentThreadId();
        LockWaits& w = Waits();
        {
            std::lock_guard<std::mutex> guard(w.mutex);
            w.waiting[me] = this;
        }
        waiting_.fetch_add(1, std::memory_order_relaxed);
        impl_->Lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> guard(w.mutex);
            w.waiting.erase(me);
        }
        total_wait_.fetch_add(platform::GetTickCount() - t0, std::memory_order_relaxed);
    }
    Acquired();
}

bool MySync::TryLock() {
    if (!impl_->TryLock()) return false;
    Acquired();
    return true;
}

bool MySync::Unlock() {
    // An Unlock without a holding would release a lock someone else owns.
    if (recursion_ == 0) return true;
    if (--recursion_ == 0) OnReleaseHeld();
    impl_->Unlock();
    return true;
}

double MySync::WaitRatio() const {
    uint32_t elapsed = platform::GetTickCount() - created_tick_;
    if (elapsed == 0) return 0.0;
    return static_cast<double>(static_cast<int64_t>(TotalWait())) /
           static_cast<double>(static_cast<int64_t>(elapsed));
}

MyLock::MyLock(MySync& lock) : CheckTimeout(lock.GetName() + ".Lock", 0), lock_(lock) {
    Arm();
    lock_.Lock();
    OnRelease(nullptr);
}

MyLock::~MyLock() {
    lock_.Unlock();
}

}  // namespace kelda
