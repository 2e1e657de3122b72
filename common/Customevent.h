// Forwarding event: a signaller is given GetHandle(); with forwarding on that
// is the event's own event, which a forwarding thread waits for, runs the
// hooks OnSignal and AfterSignal around setting the external event. With
// forwarding off the signaller sets the external event directly.
//
// Destruction ends and joins the forwarding thread before anything of the
// event goes. A subclass that overrides a hook calls StopForwarding() in its
// own destructor, so the thread never runs a hook of a half-destroyed object.
//
// Thread safety: Enable and GetHandle may be called from any thread; the
// hooks run on the forwarding thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/Mythread.h"
#include "platform/Sync.h"

namespace kelda {

class CustomEvent;

class CustomEventThread : public MyThread {
public:
    CustomEventThread(CustomEvent* owner, platform::Event* external, const char* name);
    ~CustomEventThread() override;
    void Execute() override;
    void Wake() override { own_.Set(); }
    platform::Event* Own() { return &own_; }

private:
    CustomEvent* owner_;
    platform::Event own_{false, false};
    platform::Event* external_;
};

class CustomEvent {
public:
    CustomEvent(platform::Event* external, const char* name, bool enabled);
    virtual ~CustomEvent();
    CustomEvent(const CustomEvent&) = delete;
    CustomEvent& operator=(const CustomEvent&) = delete;

    // On: makes and starts the forwarding thread when there is none (when it
    // cannot be made, signallers keep using the external event). Called from
    // the constructor it only makes the thread; the first GetHandle starts
    // it, once the whole object is built. Off:
    // signallers get the external event; an existing thread stays.
    void Enable(bool on);
    // The event a signaller sets.
    platform::Event* GetHandle();
    const std::string& Name() const { return name_; }

    // Hooks, run on the forwarding thread.
    virtual void BeforeWait() {}
    virtual void OnSignal() {}
    virtual void AfterSignal() {}

protected:
    // Ends and joins the forwarding thread; later calls do nothing.
    void StopForwarding();

private:
    std::string name_;
    std::mutex mutex_;
    std::unique_ptr<CustomEventThread> thread_;
    platform::Event* current_;
    platform::Event* external_;
    bool in_constructor_ = false;
};

}  // namespace kelda
