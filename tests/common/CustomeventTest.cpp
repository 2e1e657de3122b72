/*
 * Tests CustomEvent, which while enabled runs a forwarding thread that waits on an event of its
 * own and passes each signal on to an external event, calling OnSignal before and AfterSignal
 * after setting the external one. TracingEvent records those hook calls under a mutex and sets
 * done after each pair, so a test can wait for one forward to finish before it reads the trace.
 * GetHandle gives the event of its own while enabled and the external one while disabled, and
 * switching back does not start a second thread.
 */
#include "common/Customevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadEnd.h"

namespace {

using namespace kelda;

// Records the order of the hooks; the external event is set between
// OnSignal and AfterSignal.
class TracingEvent : public CustomEvent {
public:
    // ends lets a test count forwarding threads that have ended; with null, BeforeWait does
    // nothing.
    TracingEvent(platform::Event* external, bool enabled, std::atomic<int>* ends = nullptr)
        : CustomEvent(external, "Trace SendEvent", enabled), external_(external), ends_(ends) {}
    // Stops the thread here, while done, the mutex and the trace still exist, because the thread
    // may still call hooks that use them; the base destructor runs only after these members are
    // gone.
    ~TracingEvent() override { StopForwarding(); }
    // Runs on the forwarding thread before each wait.
    void BeforeWait() override {
        if (ends_) kelda_test::ArmThreadEndMark(ends_);
    }
    void OnSignal() override { Add(external_->IsSet() ? "signal(external set)" : "signal"); }
    void AfterSignal() override {
        Add(external_->IsSet() ? "after(external set)" : "after");
        // Set last, so a waiter on done finds both entries of this forward already in the trace.
        done.Set();
    }
    std::vector<std::string> Trace() {
        std::lock_guard<std::mutex> guard(mutex_);
        return trace_;
    }
    platform::Event done{false, false};

private:
    void Add(const char* what) {
        std::lock_guard<std::mutex> guard(mutex_);
        trace_.push_back(what);
    }
    platform::Event* external_;
    std::atomic<int>* ends_;
    std::mutex mutex_;
    std::vector<std::string> trace_;
};

TEST(ConcurrencyCustomEventTest, HandleIsOwnEventWhileEnabledAndExternalAfterDisable) {
    platform::Event external(false, false);
    TracingEvent ev(&external, true);
    platform::Event* own = ev.GetHandle();
    // While enabled, the handle is the event the forwarding thread waits on, not the external one.
    EXPECT_NE(own, &external);
    EXPECT_NE(own, nullptr);
    ev.Enable(false);
    EXPECT_EQ(ev.GetHandle(), &external);
    ev.Enable(true);
    EXPECT_EQ(ev.GetHandle(), own);  // the thread stayed; no second one
}

TEST(ConcurrencyCustomEventTest, DisabledEventGivesTheExternalHandle) {
    platform::Event external(false, false);
    TracingEvent ev(&external, false);
    EXPECT_EQ(ev.GetHandle(), &external);
}

TEST(ConcurrencyCustomEventTest, SignalsAreForwardedInOrderBetweenTheHooks) {
    platform::Event external(true, false);
    TracingEvent ev(&external, true);
    for (int i = 0; i < 3; ++i) {
        ev.GetHandle()->Set();
        ASSERT_TRUE(ev.done.Wait(platform::kInfinite));
        // Wait(0) only checks the state, so the forward must already have set the external event.
        EXPECT_TRUE(external.Wait(0));
        // Cleared by hand so that each round's OnSignal starts with the external event clear.
        external.Reset();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("signal");
        expected.push_back("after(external set)");
    }
    // OnSignal always saw the external event clear and AfterSignal always saw it set, so the set
    // happens between the two hooks.
    EXPECT_EQ(ev.Trace(), expected);
}

TEST(ConcurrencyCustomEventTest, DestructionJoinsTheForwardingThread) {
    platform::Event external(false, false);
    std::atomic<int> ends{0};
    for (int i = 0; i < 5; ++i) {
        // Allocated on the heap so the delete can run inside ReturnsWithin, which limits how long
        // the destructor may take.
        auto* ev = new TracingEvent(&external, true, &ends);
        ev->GetHandle()->Set();  // a signal may still be in flight
        // Must wait for the thread, not race it, and must not hang.
        ASSERT_TRUE(kelda_test::ReturnsWithin(kelda_test::kHangLimitMs, [ev] { delete ev; }));
        EXPECT_EQ(ends.load(), i + 1) << i;  // that forwarding thread has ended
    }
}

}  // namespace
