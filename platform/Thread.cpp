#include "platform/Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace platform {

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

int PriorityToNice(int priority) {
    if (priority <= kPriorityIdle) return 19;
    if (priority >= kPriorityTimeCritical) return -15;
    switch (priority) {
        case kPriorityLowest:
            return 10;
        case kPriorityBelowNormal:
            return 5;
        case kPriorityNormal:
            return 0;
        case kPriorityAboveNormal:
            return -5;
        case kPriorityHighest:
            return -10;
        default:
            return priority < 0 ? 10 : -10;
    }
}

Thread::~Thread() {
    if (created_ && !joined_) Join();
}

int Thread::Create(const std::string& name, size_t stack_size, Procedure proc, void* arg) {
    if (created_) return EBUSY;
    auto state = std::make_shared<State>();
    state->proc = proc;
    state->arg = arg;
    state->name = name;
    // The thread owns one reference until it ends.
    auto* ref = new std::shared_ptr<State>(state);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::max(stack_size, kMinThreadStack));
    int rc = pthread_create(&thread_, &attr, &Thread::Trampoline, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ref;
        return rc;
    }
    created_ = true;
    state_ = state;
    // The kernel id is needed for priorities and statistics before the gate
    // opens: the thread publishes it first thing.
    std::unique_lock<std::mutex> guard(state->mutex);
    state->cond.wait(guard, [&] { return state->tid_known; });
    return 0;
}

void* Thread::Trampoline(void* arg) {
    std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(arg));
    delete static_cast<std::shared_ptr<State>*>(arg);
    if (!state->name.empty()) SetCurrentThreadName(state->name);
    bool cancelled;
    {
        std::unique_lock<std::mutex> guard(state->mutex);
        state->tid.store(CurrentThreadId());
        state->tid_known = true;
        state->cond.notify_all();
        state->cond.wait(guard, [&] { return state->gate_open; });
        cancelled = state->cancelled;
    }
    if (!cancelled) state->proc(state->arg);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->finished.store(true);
        state->cond.notify_all();
    }
    return nullptr;
}

void Thread::Release(bool cancel) {
    if (!created_) return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->gate_open) return;
    state_->gate_open = true;
    state_->cancelled = cancel;
    state_->released.store(true);
    state_->cond.notify_all();
}

bool Thread::Wait(uint32_t timeout_ms) {
    if (!created_) return true;
    std::unique_lock<std::mutex> guard(state_->mutex);
    auto done = [this] { return state_->finished.load(); };
    if (timeout_ms == 0xFFFFFFFFu) {
        state_->cond.wait(guard, done);
        return true;
    }
    return state_->cond.wait_for(guard, std::chrono::milliseconds(timeout_ms), done);
}

void Thread::Join() {
    if (!created_ || joined_) return;
    Release(true);
    joined_ = true;
    if (pthread_equal(thread_, pthread_self())) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

bool Thread::SetPriority(int priority) {
    uint32_t tid = Id();
    if (tid == 0) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), PriorityToNice(priority)) == 0;
}

bool Thread::SetAffinity(uint32_t mask) {
    uint32_t tid = Id();
    if (tid == 0 || mask == 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 32; ++cpu)
        if (mask & (1u << cpu)) CPU_SET(cpu, &set);
    return sched_setaffinity(static_cast<pid_t>(tid), sizeof(set), &set) == 0;
}

void GetProcessAffinity(uint32_t* process_mask, uint32_t* system_mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t proc = 0;
    if (sched_getaffinity(getpid(), sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < 32; ++cpu)
            if (CPU_ISSET(cpu, &set)) proc |= 1u << cpu;
    }
    long n = sysconf(_SC_NPROCESSORS_CONF);
    uint32_t sys = n >= 32 ? 0xFFFFFFFFu : n <= 0 ? 1u : (1u << n) - 1u;
    if (proc == 0) proc = 1;
    if (process_mask) *process_mask = proc;
    if (system_mask) *system_mask = sys;
}

bool SetCurrentThreadAffinity(uint32_t mask) {
    if (mask == 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 32; ++cpu)
        if (mask & (1u << cpu)) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

void SetCurrentThreadName(const std::string& name) {
    // The kernel keeps at most 15 bytes; cut on a character boundary.
    size_t end = std::min<size_t>(name.size(), 15);
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
    std::string cut = name.substr(0, end);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
