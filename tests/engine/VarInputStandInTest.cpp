// The input path of archived variables against the stand-in manager library:
// the poll through the pass's bulk read, readings late in a second, and the
// manager's own thread notifying hundreds of variables while a pass driver
// stores them, with every reading accounted for.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "BrmenStandIn.h"
#include "WaitUtil.h"
#include "engine/Libstart.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarInput.h"
#include "variables/VarInputFixture.h"
#include "variables/VarMap.h"

using namespace kelda;
using namespace kelda_test;
using housekeeping_test::Eventually;

namespace {

// 2020-06-01 12:00:00 as archive time.
constexpr uint32_t kNoon = 1275393600;

// In place of the write path: keeps what each variable was handed and moves
// its last-sample fields as the write path does. Data-acquisition thread only.
class Recorder : public VarSampleSink {
public:
    struct Sample {
        uint32_t time;
        double value;
        uint32_t status;
    };
    int32_t NewData(VAR* var, uint32_t time, const TypedValue& value, uint16_t status,
                    uint8_t) override {
        samples[var].push_back(Sample{time, value.type->ToDouble(value.value), status});
        var_test::KeepLastSample(var, time, value, status);
        return 0;
    }
    int32_t WriteMarker(VAR* var, uint8_t kind, uint32_t time, int64_t) override {
        if (kind == kMarkerBreak) var->UpdateBreakState(time);
        ++markers;
        return 0;
    }
    bool ReplaceTrendFor(VAR*, uint32_t) override { return false; }
    uint32_t StartedBufferTime(VAR*) override { return 0; }
    void FlushToDatbuf(VAR*) override {}

    std::map<VAR*, std::vector<Sample>> samples;
    int markers = 0;
};

class VarInputStandIn : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        previous_ = SetVarSampleSink(&recorder);
        InputPass().secondTick.store(0);
        InputPass().suspended.store(false);
        InputPass().passiveSelfContinue.store(true);
        group_ = new GrpRaw("PLANT");
        group_->SetOption1();
        group_->Net()->access = 'W';
        group_->Net()->useTime = 8;
    }
    void TearDown() override {
        GRP::DeleteAll();
        VarMap::Instance().Clear();
        SetVarSampleSink(previous_);
        SetArchiveSeconds(0, 0);
        StandInTest::TearDown();
    }
    void Define(const std::string& name, int wave, uint32_t refreshMs, bool passive = false) {
        BrmenSimVarDef d;
        sim.DefaultDef(&d, name.c_str());
        d.wave = wave;
        d.refresh = refreshMs;
        d.period = 7.0;
        d.amplitude = 50.0;
        d.hasDriver = 1;
        d.driverRecordFlags = passive ? BRMEN_DRIVER_PASSIVE : 0;
        ASSERT_EQ(sim.Define(&d), 0);
    }
    VAR* Create(const std::u16string& name, int32_t period = 1) {
        ArcVarConfig c;
        c.SetName(name);
        c.SetKind('D');
        c.SetInterval(static_cast<uint32_t>(period));
        c.SetCount(1);
        VAR* v = nullptr;
        EXPECT_GE(VAR::CreateVar(&c, &v, group_, 'W'), 0);
        if (v != nullptr) {
            v->SetTimeConvention(8);
            v->SetState(kVarStateWritable);
        }
        return v;
    }
    // One pass of the data-acquisition thread.
    void Pass(uint32_t now, const std::vector<VAR*>& vars) {
        SetArchiveSeconds(now, now);
        for (VAR* v : vars) {
            v->DataTaskStep(now);
            v->DataTaskFlush(now);
        }
        DataLock lock;
        link.QueueRead(0);
        link.QueueClear();
    }

    Recorder recorder;
    GrpRaw* group_ = nullptr;
    LogCapture log_;

private:
    VarSampleSink* previous_ = nullptr;
};

TEST_F(VarInputStandIn, APolledVariableIsReadInBulkAndItsValueStored) {
    sim.DefineConst("LEVEL", 13, 0.0);
    Open(0x508);
    VAR* v = Create(u"LEVEL");
    ASSERT_NE(v, nullptr);
    v->BrmenLinkOf().Unregister();  // a variable without notifications is polled
    sim.SetDouble("LEVEL", 0, 12.75, 0xC0, kNoon - 2, 0);
    Pass(kNoon, {v});
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_LIST), 1u);
    EXPECT_EQ(v->RefreshState(), REFR_ON);
    ASSERT_EQ(v->recent.Counter(), 1u);
    Pass(kNoon + 1, {v});
    ASSERT_EQ(recorder.samples[v].size(), 1u);
    EXPECT_EQ(recorder.samples[v][0].time, kNoon - 2);
    EXPECT_EQ(recorder.samples[v][0].value, 12.75);
    EXPECT_EQ(recorder.samples[v][0].status, 0xC0u | kStatusUtc);
    // REFR_ON: no further bulk read until the state drops.
    Pass(kNoon + 2, {v});
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_READ_LIST), 1u);
}

TEST_F(VarInputStandIn, AReadingLateInItsSecondMovesToTheNextOne) {
    sim.DefineConst("LEVEL", 13, 0.0);
    Open(0x508);
    VAR* v = Create(u"LEVEL");
    ASSERT_NE(v, nullptr);
    // Counts 0 (0 ms) and 11 (605 ms) of one second: the second reading
    // belongs to the next second; a count of 9 keeps its own.
    sim.SetDouble("LEVEL", 1, 1.0, 0xC0, kNoon, 0);
    sim.SetDouble("LEVEL", 0, 2.0, 0xC0, kNoon, 0);
    EXPECT_EQ(sim.Fire("LEVEL", 1, 1), 1);
    sim.SetDouble("LEVEL", 0, 3.0, 0xC0, kNoon, 11);
    EXPECT_EQ(sim.Fire("LEVEL", 1, 1), 1);
    sim.SetDouble("LEVEL", 0, 4.0, 0xC0, kNoon + 5, 9);
    EXPECT_EQ(sim.Fire("LEVEL", 1, 1), 1);
    Pass(kNoon + 6, {v});
    std::vector<std::pair<uint32_t, double>> got;
    for (const auto& s : recorder.samples[v]) got.emplace_back(s.time - kNoon, s.value);
    // The previous and the current value of the first notification share the
    // second and status: the current one replaced the previous one.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, double>>{{0, 2.0}, {1, 3.0}, {5, 4.0}}));
}

class VarInputConcurrency : public VarInputStandIn {};

// Hundreds of variables notified from the manager's thread while the pass
// driver stores them on another: every reading ends in exactly one place.
TEST_F(VarInputConcurrency, EveryReadingIsAccountedFor) {
    constexpr int kVars = 300;
    std::vector<VAR*> vars;
    for (int i = 0; i < kVars; ++i)
        Define("V" + std::to_string(i), BRMENSIM_RAMP, 4 + 3 * static_cast<uint32_t>(i % 5),
               i % 3 == 0);
    Open(0x508);
    for (int i = 0; i < kVars; ++i) {
        const std::string n = "V" + std::to_string(i);
        VAR* v = Create(std::u16string(n.begin(), n.end()));
        ASSERT_NE(v, nullptr);
        vars.push_back(v);
    }
    sim.SetTickMs(2);
    sim.SetClock(kNoon);
    sim.SetRunning(1);
    const uint64_t deliveredBefore = sim.Delivered();
    // The records in a variable's series, as the manager's thread leaves them.
    auto recordsOf = [](VAR* v) {
        InputLock lock;
        return v->recent.Counter();
    };
    // The manager's seconds run ahead of the passes, so that readings pile
    // up: a pass comes every fourth second only, and a second ends only once
    // the witness has a new record in it. The records of four seconds since
    // the last pass fill its series, so the pass finds it overloaded however
    // slowly the manager's thread runs.
    constexpr uint32_t kSecondsPerPass = 4;
    VAR* const witness = vars[1];  // changes every 7 ms; not a passive driver
    ASSERT_FALSE(witness->PassiveDriver());
    ASSERT_LE(witness->recent.Capacity(), kSecondsPerPass);
    uint32_t now = kNoon;
    for (uint32_t k = 1; k <= 15 * kSecondsPerPass; ++k) {
        const uint32_t seen = recordsOf(witness);
        sim.SetClock(++now);
        ASSERT_TRUE(Eventually([&] { return recordsOf(witness) > seen; })) << "second " << k;
        if (k % kSecondsPerPass == 0) Pass(now, vars);
    }
    // A second reading in one second takes the place of the first: the clock
    // stands still until one did.
    ASSERT_TRUE(Eventually([&] {
        InputLock lock;
        for (VAR* v : vars)
            if (v->inputCounts.replaced > 0) return true;
        return false;
    }));
    sim.SetRunning(0);
    // Once cancelled, no notification runs or will start.
    for (VAR* v : vars) v->BrmenLinkOf().Unregister();
    EXPECT_GT(sim.Delivered(), deliveredBefore);
    {
        DataLock lock;
        for (VAR* v : vars) v->StoreInput();
    }
    uint64_t readings = 0, overloaded = 0, replaced = 0;
    for (VAR* v : vars) {
        const VarInputCounts& c = v->inputCounts;
        SCOPED_TRACE(v->GetName());
        EXPECT_EQ(c.readings, c.put + c.replaced + c.noNewValue + c.beforeMin + c.lowQuality);
        EXPECT_EQ(c.put + c.continued, c.overloaded + c.skippedFirst + c.skippedNoTime +
                                           c.skippedEmpty + c.skippedInvalid + c.skippedWindow +
                                           c.skippedOlder +
                                           c.repeats + c.stored);
        EXPECT_EQ(c.put + c.continued, v->recent.Counter());
        if (!v->PassiveDriver()) {
            EXPECT_EQ(recorder.samples[v].size(), c.stored);
        }
        readings += c.readings;
        overloaded += c.overloaded;
        replaced += c.replaced;
    }
    EXPECT_GT(readings, static_cast<uint64_t>(kVars));
    EXPECT_GT(overloaded, 0u);
    EXPECT_GT(replaced, 0u);
}

// The end of the start's merge hands every variable over (a request for its
// value and writing allowed) on the start-up thread, while the data-acquisition
// thread already runs its passes and the manager's thread notifies.
TEST_F(VarInputConcurrency, TheHandOverRunsBesideThePassesAndTheNotifications) {
    constexpr int kVars = 12;
    std::vector<VAR*> vars;
    for (int i = 0; i < kVars; ++i)
        Define("H" + std::to_string(i), BRMENSIM_RAMP, 1 + static_cast<uint32_t>(i % 3));
    Open(0x508);
    for (int i = 0; i < kVars; ++i) {
        const std::string n = "H" + std::to_string(i);
        VAR* v = Create(std::u16string(n.begin(), n.end()));
        ASSERT_NE(v, nullptr);
        v->SetState(0);
        vars.push_back(v);
    }
    sim.SetTickMs(1);
    sim.SetClock(kNoon);
    sim.SetRunning(1);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread dataTask([&] {
        for (uint32_t now = kNoon; !stop.load(); ++now) {
            sim.SetClock(now);
            Pass(now, vars);
            passes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (passes.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int round = 0; round < 20; ++round) {
        for (VAR* v : vars) HandOverVariable(v);
    }
    const int handedAt = passes.load();
    while (passes.load() < handedAt + 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.store(true);
    dataTask.join();
    sim.SetRunning(0);
    for (VAR* v : vars) v->BrmenLinkOf().Unregister();
    for (VAR* v : vars) {
        SCOPED_TRACE(v->GetName());
        EXPECT_TRUE(v->WriteAllowed());
        EXPECT_FALSE(recorder.samples[v].empty()) << "the passes stored its readings";
    }
}

}  // namespace
