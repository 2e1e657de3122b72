/*
 * Runs a body on an operating-system thread that is created at construction but held at a gate
 * until Start or Stop lets it go, and keeps a bounded pool that owns such threads. ThreadProc runs
 * Execute and OnExit, then marks the object finished and calls Signal. Signal sets the signalled
 * flag and the event the pool installed through Add. The pool's waits read these atomic flags
 * under its lock and sleep on that one event outside the lock, looping until a flag is found.
 */
#include "common/Mythread.h"

#include "common/Affinity.h"
#include "common/Log.h"
#include "platform/Clock.h"
#include "platform/Library.h"

namespace kelda {

namespace {

// Stack size asked for; the platform gives at least 256 KiB.
constexpr uint32_t kStackSize = 4096;

// Process-wide, so one refusal is reported however many threads or objects call SetPriority; the
// exchange lets only the first failing caller log.
std::atomic<bool> g_priority_refusal_logged{false};

void ReportPriorityRefused(const std::string& name, int priority) {
    LogHookLine("Thread " + name + ": priority " + std::to_string(priority) +
                " refused by the system");
}

void ReportThreadException(const std::string& name) {
    LogHookLine("! Thread " + name + ": exception left the thread body");
}

}  // namespace

// On a failed creation the error code is kept and finished_ is set, so the pool's WaitAll counts
// this member done instead of waiting for a body that never runs.
MyThread::MyThread(const char* name) : name_(name ? name : "") {
    int rc = thread_.Create(name_, kStackSize, &MyThread::ThreadProc, this);
    if (rc != 0) {
        last_error_ = static_cast<uint32_t>(rc);
        finished_.store(1);
    }
    dizudoz_ = platform::LoadLibraryByName("DiZuDoz");
    if (dizudoz_) {
        register_ =
            reinterpret_cast<RegisterFn>(platform::GetLibrarySymbol(dizudoz_, "BRREGISTERTHREAD"));
        unregister_ = reinterpret_cast<UnregisterFn>(
            platform::GetLibrarySymbol(dizudoz_, "BRUNREGISTERTHREAD"));
    }
    // Without the library the platform layer has named the thread already.
    if (register_ && thread_.Created())
        register_(kStackSize, reinterpret_cast<void*>(&MyThread::ThreadProc), &thread_,
                  thread_.Id(), name_.c_str());
    ApplyAffinity();
}

MyThread::~MyThread() {
    // A started thread, or one whose creation failed, takes the other branch; StopAndWait's wait
    // returns at once when no thread exists.
    if (thread_.Created() && !Started()) {
        // Never started: the object is no longer whole, so the body must not
        // run; the thread ends at its gate.
        stop_requested_.store(1);
        thread_.Release(true);
        thread_.Join();
        if (unregister_) unregister_(thread_.Id());
    } else {
        StopAndWait();
        thread_.Join();
    }
    // Freed only after the join, so the thread is no longer inside unregister_, which was looked
    // up in this library.
    platform::FreeLibraryHandle(dizudoz_);
}

bool MyThread::Start() {
    // Start and Stop share started_, so whichever wins the exchange releases the gate and the gate
    // is released at most once; after an earlier Stop, Start returns false and OnStart never runs.
    if (started_.exchange(1) != 0) return false;
    OnStart();
    thread_.Release(false);
    return true;
}

void MyThread::Stop() {
    if (stop_requested_.exchange(1) != 0) return;
    Wake();
    // A thread that was never started runs now and sees the request.
    if (started_.exchange(1) == 0) thread_.Release(false);
}

void MyThread::Signal() {
    // The flag is set before the event, so a pool waiter woken by the event finds it; outside a
    // pool the event pointer is null and only the flag changes.
    signalled_.store(1);
    if (platform::Event* ev = notify_event_.load()) ev->Set();
}

void MyThread::WaitFor(uint32_t timeout_ms) {
    // The thread itself cannot wait for its own end.
    if (!thread_.Created() || platform::CurrentThreadId() == thread_.Id()) return;
    thread_.Wait(timeout_ms);
}

void MyThread::StopAndWait() {
    Stop();
    WaitFor(platform::kInfinite);
}

bool MyThread::ApplyAffinity() {
    return AllCpus().Apply(thread_);
}

bool MyThread::ApplyAffinity2() {
    return OtherCpus().Apply(thread_);
}

bool MyThread::SetPriority(int priority) {
    if (thread_.SetPriority(priority)) return true;
    if (!g_priority_refusal_logged.exchange(true)) {
        // Reported once per process: raises need a privilege most hosts lack.
        ReportPriorityRefused(name_, priority);
    }
    return false;
}

// If Execute throws, OnExit is skipped; either way the thread unregisters, marks itself finished
// and signals, so WaitAll sees the end.
void MyThread::ThreadProc(void* arg) {
    MyThread* self = static_cast<MyThread*>(arg);
    try {
        self->Execute();
        self->OnExit();
    } catch (...) {
        ReportThreadException(self->name_);
    }
    if (self->unregister_) self->unregister_(self->thread_.Id());
    self->finished_.store(1);
    self->Signal();
}

MyThreadPool::MyThreadPool(uint32_t capacity) : capacity_(capacity) {
    threads_.reserve(capacity);
}

// WaitAll returns once every member is signalled or finished, but signalled means only idle, so
// each thread is still waited for to its end before its object is destroyed, last first.
MyThreadPool::~MyThreadPool() {
    StopAll();
    WaitAll(platform::kInfinite);
    MyLock guard(lock_);
    while (!threads_.empty()) {
        threads_.back()->WaitFor(platform::kInfinite);
        threads_.pop_back();
    }
}

bool MyThreadPool::Add(MyThread* thread) {
    if (!thread) return false;
    MyLock guard(lock_);
    if (threads_.size() >= capacity_) return false;
    threads_.emplace_back(thread);
    thread->SetNotifyEvent(&event_);
    return true;
}

MyThread* MyThreadPool::GetThread(int32_t index) {
    MyLock guard(lock_);
    // The sign test comes first because the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<size_t>(index) >= threads_.size()) return nullptr;
    return threads_[static_cast<size_t>(index)].get();
}

uint32_t MyThreadPool::Count() {
    MyLock guard(lock_);
    return static_cast<uint32_t>(threads_.size());
}

void MyThreadPool::StartAll() {
    MyLock guard(lock_);
    for (auto& t : threads_)
        t->Start();
}

void MyThreadPool::StopAll() {
    MyLock guard(lock_);
    for (auto& t : threads_)
        t->Stop();
}

// The event is auto-reset and the flags carry the state, so a Signal landing between the scan and
// the wait leaves the event set and the wait returns at once to rescan; TakeSignal clears the flag
// so each signal goes to one caller.
MyThread* MyThreadPool::WaitAny() {
    for (;;) {
        {
            MyLock guard(lock_);
            if (threads_.empty()) return nullptr;
            for (auto& t : threads_)
                if (t->TakeSignal()) return t.get();
        }
        event_.Wait(platform::kInfinite);
    }
}

MyThread* MyThreadPool::WaitAnyFor(uint32_t timeout_ms) {
    const uint32_t begin = platform::GetTickCount();
    for (;;) {
        {
            MyLock guard(lock_);
            if (threads_.empty()) return nullptr;
            for (auto& t : threads_)
                if (t->TakeSignal()) return t.get();
        }
        // Unsigned subtraction survives tick wraparound: begin 0xFFFFFFF0 and now 0x10 give 32 ms
        // spent; with timeout 100 the next wait is 68.
        const uint32_t spent = platform::GetTickCount() - begin;
        if (spent >= timeout_ms) return nullptr;
        event_.Wait(timeout_ms - spent);
    }
}

bool MyThreadPool::AllSignalledLocked() const {
    for (const auto& t : threads_)
        if (!t->Signalled() && !t->Finished()) return false;
    return true;
}

bool MyThreadPool::WaitAll(uint32_t timeout_ms) {
    uint32_t begin = platform::GetTickCount();
    for (;;) {
        {
            MyLock guard(lock_);
            if (AllSignalledLocked()) return true;
        }
        if (timeout_ms == platform::kInfinite) {
            event_.Wait(platform::kInfinite);
            continue;
        }
        uint32_t passed = platform::GetTickCount() - begin;
        if (passed >= timeout_ms) return false;
        event_.Wait(timeout_ms - passed);
    }
}

int32_t MyThreadPool::CountSignalled() {
    MyLock guard(lock_);
    int32_t n = 0;
    for (auto& t : threads_)
        if (t->Signalled()) ++n;
    return n;
}

}  // namespace kelda
