/*
 * Wraps POSIX threads in a Thread object whose start is gated. Create starts the thread and waits
 * until it has published its kernel id. The thread then blocks until Release opens the gate, with
 * or without cancelling its procedure. Object and thread share a reference-counted State, guarded
 * by its mutex and condition variable, which also carries the finished flag that Wait relies on.
 * Priorities become nice values of the thread's kernel id, and affinities go through CpuSet, a
 * growable bit set converted to and from the kernel's dynamically sized masks.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

// The id is asked for on every lock taken: kept per thread instead of a
// system call each time. A forked child's thread gets its own again.
thread_local uint32_t t_thread_id = 0;

// Runs in a forked child, whose only thread has a different kernel id; clearing the cache makes
// the next call read it again.
void ForgetThreadIdInChild() {
    t_thread_id = 0;
}

}  // namespace

uint32_t CurrentThreadId() {
    if (t_thread_id == 0) {
        // pthread_atfork is registered once per process, on the first id lookup in any thread,
        // through the static's one-time initialisation.
        static const int registered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
        (void)registered;
        t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_thread_id;
}

// Lower nice means more CPU. Levels at or below idle give 19 and at or above time-critical give
// -15. The named levels in between step by 5 from 10 down to -10, and any other value gives 10
// when negative and -10 otherwise.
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
    // Join releases a never-released thread with cancel, so its procedure does not run and the
    // destructor only waits for it to end.
    if (created_ && !joined_) Join();
}

int Thread::Create(const std::string& name, size_t stack_size, Procedure proc, void* arg) {
    // One Thread object starts at most one thread; a second Create gives EBUSY.
    if (created_) return EBUSY;
    auto state = std::make_shared<State>();
    state->proc = proc;
    state->arg = arg;
    state->name = name;
    // The thread owns one reference until it ends.
    auto* ref = new std::shared_ptr<State>(state);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack is at least kMinThreadStack, whatever size is asked for, 0 included.
    pthread_attr_setstacksize(&attr, std::max(stack_size, kMinThreadStack));
    int rc = pthread_create(&thread_, &attr, &Thread::Trampoline, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took ref, so it is freed here; the object stays uncreated and Create may be
        // called again.
        delete ref;
        return rc;
    }
    created_ = true;
    state_ = state;
    // The kernel id is needed for priorities and statistics before the gate
    // opens: the thread publishes it first thing.
    std::unique_lock<std::mutex> guard(state->mutex);
    // Waits until Trampoline has stored the kernel id, so Id() is valid as soon as Create returns;
    // the thread itself stays at the gate.
    state->cond.wait(guard, [&] { return state->tid_known; });
    return 0;
}

void* Thread::Trampoline(void* arg) {
    // Takes over the reference passed through the void* and frees its heap holder, keeping State
    // alive while the thread runs.
    std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(arg));
    delete static_cast<std::shared_ptr<State>*>(arg);
    if (!state->name.empty()) SetCurrentThreadName(state->name);
    bool cancelled;
    {
        std::unique_lock<std::mutex> guard(state->mutex);
        state->tid.store(CurrentThreadId());
        state->tid_known = true;
        state->cond.notify_all();
        // Blocks at the gate until Release. The cancel flag is read under the same lock Release
        // sets it with.
        state->cond.wait(guard, [&] { return state->gate_open; });
        cancelled = state->cancelled;
    }
    // A cancelled thread skips its procedure but still marks itself finished, so Wait returns for
    // it too.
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
    // Only the first Release counts; a later one, cancelling or not, changes nothing.
    if (state_->gate_open) return;
    state_->gate_open = true;
    state_->cancelled = cancel;
    state_->released.store(true);
    state_->cond.notify_all();
}

bool Thread::Wait(uint32_t timeout_ms) {
    // With no thread there is nothing to wait for, so the wait succeeds at once.
    if (!created_) return true;
    std::unique_lock<std::mutex> guard(state_->mutex);
    auto done = [this] { return state_->finished.load(); };
    // 0xFFFFFFFF waits without limit. Any other value, 0 included, is a bounded wait that returns
    // whether the thread has finished.
    if (timeout_ms == 0xFFFFFFFFu) {
        state_->cond.wait(guard, done);
        return true;
    }
    return state_->cond.wait_for(guard, std::chrono::milliseconds(timeout_ms), done);
}

void Thread::Detach() {
    if (!created_ || joined_) return;
    // Setting joined_ keeps Join and the destructor from joining a detached thread.
    joined_ = true;
    pthread_detach(thread_);
}

void Thread::Join() {
    if (!created_ || joined_) return;
    // A thread still at the gate is cancelled, so the join below cannot block on it forever.
    Release(true);
    joined_ = true;
    // A thread cannot complete a join on itself, so it detaches instead.
    if (pthread_equal(thread_, pthread_self())) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

bool Thread::SetPriority(int priority) {
    uint32_t tid = Id();
    if (tid == 0) return false;
    // On Linux, PRIO_PROCESS with a kernel thread id sets the nice value of that one thread.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), PriorityToNice(priority)) == 0;
}

// --- processor sets ---------------------------------------------------------

CpuSet CpuSet::FromMask(uint32_t mask) {
    // A mask has 32 bits; bit n adds CPU n.
    CpuSet set;
    for (size_t cpu = 0; cpu < 32; ++cpu)
        if (mask & (1u << cpu)) set.Add(cpu);
    return set;
}

void CpuSet::Add(size_t cpu) {
    // The word array grows on demand: CPU 70 needs word 1, bit 6.
    if (cpu / 64 >= words_.size()) words_.resize(cpu / 64 + 1, 0);
    words_[cpu / 64] |= uint64_t{1} << (cpu % 64);
}

bool CpuSet::Has(size_t cpu) const {
    return cpu / 64 < words_.size() && (words_[cpu / 64] >> (cpu % 64)) & 1;
}

size_t CpuSet::Count() const {
    size_t n = 0;
    for (uint64_t w : words_)
        n += static_cast<size_t>(__builtin_popcountll(w));
    return n;
}

size_t CpuSet::End() const {
    for (size_t i = words_.size(); i-- > 0;)
        if (words_[i] != 0) return i * 64 + 64 - static_cast<size_t>(__builtin_clzll(words_[i]));
    return 0;
}

uint32_t CpuSet::Low32() const {
    // CPUs 32 and up are dropped.
    return words_.empty() ? 0 : static_cast<uint32_t>(words_[0]);
}

CpuSet CpuSet::operator&(const CpuSet& other) const {
    CpuSet out;
    // Words beyond the shorter set would be zero in the result, so they are left out.
    out.words_.resize(std::min(words_.size(), other.words_.size()));
    for (size_t i = 0; i < out.words_.size(); ++i)
        out.words_[i] = words_[i] & other.words_[i];
    return out;
}

bool CpuSet::operator==(const CpuSet& other) const {
    // Missing words count as zero, so sets that differ only by trailing zero words compare equal.
    const size_t n = std::max(words_.size(), other.words_.size());
    for (size_t i = 0; i < n; ++i) {
        const uint64_t a = i < words_.size() ? words_[i] : 0;
        const uint64_t b = i < other.words_.size() ? other.words_[i] : 0;
        if (a != b) return false;
    }
    return true;
}

namespace {

// A kernel processor mask sized for the set (and at least the C library's
// default size), freed with the object.
class NativeCpuSet {
public:
    // Sized for at least CPU_SETSIZE CPUs. CPU_ALLOC may fail and leave set_ null, which Of and
    // ReadCpus check.
    explicit NativeCpuSet(size_t cpus)
        : cpus_(std::max<size_t>(cpus, CPU_SETSIZE)),
          set_(CPU_ALLOC(cpus_)),
          size_(CPU_ALLOC_SIZE(cpus_)) {
        if (set_) CPU_ZERO_S(size_, set_);
    }
    ~NativeCpuSet() {
        if (set_) CPU_FREE(set_);
    }
    NativeCpuSet(const NativeCpuSet&) = delete;
    NativeCpuSet& operator=(const NativeCpuSet&) = delete;

    static std::unique_ptr<NativeCpuSet> Of(const CpuSet& cpus) {
        // Sized by End(), so every member of the set has a bit; null when the allocation fails.
        auto native = std::make_unique<NativeCpuSet>(cpus.End());
        if (!native->set_) return nullptr;
        for (size_t cpu = 0; cpu < cpus.End(); ++cpu)
            if (cpus.Has(cpu)) CPU_SET_S(cpu, native->size_, native->set_);
        return native;
    }
    CpuSet ToSet() const {
        CpuSet out;
        for (size_t cpu = 0; cpu < cpus_; ++cpu)
            if (CPU_ISSET_S(cpu, size_, set_)) out.Add(cpu);
        return out;
    }
    cpu_set_t* Get() { return set_; }
    size_t Size() const { return size_; }
    size_t Cpus() const { return cpus_; }

private:
    size_t cpus_;
    cpu_set_t* set_;
    size_t size_;
};

bool ApplyCpus(pid_t tid, const CpuSet& cpus) {
    // An empty set fails without a system call.
    if (cpus.Empty()) return false;
    std::unique_ptr<NativeCpuSet> native = NativeCpuSet::Of(cpus);
    return native && sched_setaffinity(tid, native->Size(), native->Get()) == 0;
}

// The affinity of a thread (0: the calling one); the buffer grows until the
// kernel's mask fits.
CpuSet ReadCpus(pid_t tid) {
    // Starts at CPU_SETSIZE and doubles while the kernel answers EINVAL, meaning the mask is too
    // small, up to 2^20 CPUs. Any other error, or a failed allocation, gives an empty set.
    for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
        NativeCpuSet native(cpus);
        if (!native.Get()) break;
        if (sched_getaffinity(tid, native.Size(), native.Get()) == 0) return native.ToSet();
        if (errno != EINVAL) break;
    }
    return CpuSet();
}

}  // namespace

bool Thread::SetAffinity(uint32_t mask) {
    return SetAffinity(CpuSet::FromMask(mask));
}

bool Thread::SetAffinity(const CpuSet& cpus) {
    uint32_t tid = Id();
    if (tid == 0) return false;
    return ApplyCpus(static_cast<pid_t>(tid), cpus);
}

void GetProcessCpus(CpuSet* process, CpuSet* system) {
    CpuSet proc = ReadCpus(getpid());
    // An unreadable or empty affinity counts as CPU 0 alone, so the process set is never empty.
    if (proc.Empty()) proc.Add(0);
    CpuSet sys;
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    // The system set is CPUs 0 to n - 1 of the configured count, and at least CPU 0 even when
    // sysconf gives -1.
    for (long cpu = 0; cpu < std::max(n, 1L); ++cpu)
        sys.Add(static_cast<size_t>(cpu));
    if (process) *process = proc;
    if (system) *system = sys;
}

void GetProcessAffinity(uint32_t* process_mask, uint32_t* system_mask) {
    CpuSet proc, sys;
    GetProcessCpus(&proc, &sys);
    uint32_t p = proc.Low32();
    // A process whose CPUs all lie at 32 or above has a low word of 0; it is reported as CPU 0 so
    // the mask is never zero.
    if (p == 0) p = 1;
    if (process_mask) *process_mask = p;
    if (system_mask) *system_mask = sys.Low32();
}

bool SetCurrentThreadAffinity(uint32_t mask) {
    return SetCurrentThreadAffinity(CpuSet::FromMask(mask));
}

bool SetCurrentThreadAffinity(const CpuSet& cpus) {
    // For sched_setaffinity, id 0 means the calling thread.
    return ApplyCpus(0, cpus);
}

CpuSet GetCurrentThreadCpus() {
    return ReadCpus(0);
}

void SetCurrentThreadName(const std::string& name) {
    // The kernel keeps at most 15 bytes; cut on a character boundary.
    size_t end = std::min<size_t>(name.size(), 15);
    // When the name is cut, back up over UTF-8 continuation bytes (10xxxxxx) so no character is
    // split. With a two-byte character at bytes 14 and 15, end moves from 15 to 14.
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
    std::string cut = name.substr(0, end);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
