#include "common/Customevent.h"

namespace kelda {

CustomEventThread::CustomEventThread(CustomEvent* owner, platform::Event* external,
                                     const char* name)
    : MyThread(name), owner_(owner), external_(external) {}

CustomEventThread::~CustomEventThread() {
    StopAndWait();
}

void CustomEventThread::Execute() {
    for (;;) {
        SetPriority(platform::kPriorityTimeCritical);
        owner_->BeforeWait();
        own_.Wait(platform::kInfinite);
        if (StopRequested()) break;
        owner_->OnSignal();
        if (external_) external_->Set();
        SetPriority(platform::kPriorityHighest);
        owner_->AfterSignal();
    }
}

CustomEvent::CustomEvent(platform::Event* external, const char* name, bool enabled)
    : name_(name ? name : ""), current_(external), external_(external) {
    // The forwarding thread calls our hooks, which are not in place before a
    // subclass is built: it is made here and started by the first GetHandle.
    in_constructor_ = true;
    Enable(enabled);
    in_constructor_ = false;
}

CustomEvent::~CustomEvent() {
    Enable(false);
    StopForwarding();
}

void CustomEvent::Enable(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!on) {
        current_ = external_;
        return;
    }
    if (!thread_) {
        auto thread = std::make_unique<CustomEventThread>(this, external_, name_.c_str());
        if (!thread->Created()) return;  // signallers keep the external event
        thread_ = std::move(thread);
    }
    if (!in_constructor_) thread_->Start();
    current_ = nullptr;
}

platform::Event* CustomEvent::GetHandle() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_) return current_;
    if (thread_) {
        thread_->Start();  // once only
        return thread_->Own();
    }
    return external_;
}

void CustomEvent::StopForwarding() {
    std::unique_ptr<CustomEventThread> thread;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        thread = std::move(thread_);
        if (!current_) current_ = external_;
    }
    thread.reset();  // stops and joins outside the lock
}

}  // namespace kelda
