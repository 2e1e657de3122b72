// The stand-in manager's callbacks on its own thread against registrations
// made and cancelled by the archive: a cancel is synchronous, so once it has
// returned no callback of that registration runs, even in a storm.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BrmenStandIn.h"

using namespace kelda;
using namespace kelda_test;

namespace {

// The context of one registration. The callbacks read the variable's value
// back through the link, as the archive's notification handler does.
struct Target {
    BrmenVar* var = nullptr;
    std::atomic<bool> cancelled{false};
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};  // callbacks seen after the cancel had returned
    std::atomic<int> sleepMs{0};
};

int32_t Notified(BrmenNotify* n, uintptr_t, uintptr_t) {
    auto* t = static_cast<Target*>(n->context);
    t->inside++;
    if (t->cancelled) t->late++;
    BrmenValueRec rec{};
    t->var->ReadCurrent(&rec);
    if (t->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(t->sleepMs.load()));
    t->calls++;
    if (t->cancelled) t->late++;
    t->inside--;
    return 1;
}

int32_t Pushed(const uint8_t*, uint32_t, uint16_t, void* ctx, uintptr_t) {
    auto* t = static_cast<Target*>(ctx);
    t->inside++;
    if (t->cancelled) t->late++;
    t->calls++;
    t->inside--;
    return 1;
}

template <class F>
bool WaitFor(F f, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

class BrmenConcurrency : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        Open();
    }
    // A variable that changes at every pass of the manager's thread.
    void DefineFast(const std::string& name) {
        BrmenSimVarDef d;
        sim.DefaultDef(&d, name.c_str());
        d.wave = BRMENSIM_COUNTER;
        d.refresh = 1;
        sim.Define(&d);
    }
};

TEST_F(BrmenConcurrency, CallbackStormWhileRegistrationsAreCancelled) {
    const int kVars = 16;
    const int rounds = std::getenv("KELDA_STORM_ROUNDS") ? std::atoi(std::getenv("KELDA_STORM_ROUNDS")) : 40;
    for (int i = 0; i < kVars; ++i)
        DefineFast("STORM" + std::to_string(i));
    sim.SetTickMs(1);
    sim.SetRunning(1);
    FakeOwner owner("STORM");
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Target>> targets;
        std::vector<std::unique_ptr<BrmenVar>> vars;
        for (int i = 0; i < kVars; ++i) {
            const std::string name = "STORM" + std::to_string(i);
            auto v = Resolve(&owner, std::u16string(name.begin(), name.end()));
            auto t = std::make_unique<Target>();
            t->var = v.get();
            ASSERT_EQ(v->Register(&Notified, t.get()), 0);
            ASSERT_EQ(v->SetPushCallback(&Pushed, t.get()), 0);
            vars.push_back(std::move(v));
            targets.push_back(std::move(t));
        }
        ASSERT_TRUE(WaitFor([&] { return targets.back()->calls > 0; }));
        for (int i = 0; i < kVars; ++i) {
            vars[static_cast<size_t>(i)].reset();  // cancels notification and push
            Target& t = *targets[static_cast<size_t>(i)];
            t.cancelled = true;
            EXPECT_EQ(t.inside, 0) << "a callback still ran after the cancel returned";
        }
        // Freed at once: a callback still to come would touch freed memory.
        for (auto& t : targets)
            EXPECT_EQ(t->late, 0);
        targets.clear();
    }
    sim.SetRunning(0);
    EXPECT_EQ(sim.Registrations(), 0u);
    EXPECT_GT(sim.Delivered(), 0u);
}

TEST_F(BrmenConcurrency, CancelWaitsForACallbackInProgress) {
    sim.DefineConst("SLOW", 13, 1);
    FakeOwner owner("SLOW");
    auto v = Resolve(&owner, u"SLOW");
    Target t;
    t.var = v.get();
    t.sleepMs = 100;
    ASSERT_EQ(v->Register(&Notified, &t), 0);
    sim.Fire("SLOW", 1, 0);  // on the manager's thread
    ASSERT_TRUE(WaitFor([&] { return t.inside == 1; }));
    EXPECT_EQ(v->Unregister(), 0);
    EXPECT_EQ(t.inside, 0);
    EXPECT_EQ(t.calls, 1);
}

// The archive's handler may cancel its own registration from inside its
// callback; that cancel does not wait for itself.
struct SelfCancel {
    BrmenVar* var = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
};
int32_t CancelOwn(BrmenNotify* n, uintptr_t, uintptr_t) {
    auto* s = static_cast<SelfCancel*>(n->context);
    s->calls++;
    s->result = s->var->Unregister();
    return 1;
}

TEST_F(BrmenConcurrency, ACancelFromInsideItsOwnCallbackReturns) {
    sim.DefineConst("SELF", 13, 1);
    FakeOwner owner("SELF");
    auto v = Resolve(&owner, u"SELF");
    SelfCancel s;
    s.var = v.get();
    ASSERT_EQ(v->Register(&CancelOwn, &s), 0);
    sim.Fire("SELF", 1, 0);
    ASSERT_TRUE(WaitFor([&] { return s.result != -1; }));
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(sim.Registrations(), 0u);
    EXPECT_EQ(sim.Fire("SELF", 1, 1), 0);
    EXPECT_EQ(s.calls, 1);
}

}  // namespace
