// Values of the stand-in manager, taken by notification and by the pass's
// bulk read, through the input store and the real write path into an archive
// file, read back and compared with what the stand-in gave.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BrmenStandIn.h"
#include "variables/Cnd.h"
#include "variables/Cnddscr.h"
#include "variables/VarInput.h"
#include "variables/VarWriteFixture.h"

using namespace kelda;
using namespace kelda_test;
using namespace varwrite_test;

namespace {

class VarInputArchive : public VarWriteFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Load());
        sim.Reset();
        sim.SetRunning(0);
        SetVarSampleSink(nullptr);
    }
    void TearDown() override {
        VarWriteFixture::TearDown();
        CND::DeleteAll();
        CNDVAR::DeleteAll();
        BrmenLinkClose(&link);
        sim.Reset();
    }
    VAR* MakeInput(const char* name) {
        sim.DefineConst(name, 13, 0.0);
        GrpRaw* g = Group("PLANT", 2, 'D', 8);
        const std::string n(name);
        VAR* v = Make(g, std::u16string(n.begin(), n.end()));
        if (v != nullptr) v->SetState(kVarStateWritable);
        return v;
    }
    void Pass(VAR* v, uint32_t now) {
        SetClock(now);
        v->DataTaskStep(now);
        v->DataTaskFlush(now);
        DataLock lock;
        link.QueueRead(0);
        link.QueueClear();
    }

    BrmenSim sim;
    BrmenLinkRec link;
};

TEST_P(VarInputArchive, NotifiedAndPolledValuesAreStoredAsTheManagerGaveThem) {
    sim.SetVersion(0x508);
    BrmenLinkOpen(&link);
    ASSERT_TRUE(BrmenLinkIsOpen(link));
    VAR* notified = MakeInput("NOTIFIED");
    VAR* polled = MakeInput("POLLED");
    ASSERT_TRUE(notified && polled);
    polled->BrmenLinkOf().Unregister();
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    const double given[4] = {1.25, -3.5, 1e6, 0.125};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t t = t0 + 2 * i;
        sim.SetDouble("NOTIFIED", 0, given[i], 0xC0, t, 0);
        ASSERT_EQ(sim.Fire("NOTIFIED", 1, 1), 1);
        sim.SetDouble("POLLED", 0, given[i] * 2, 0xC0, t, 0);
        polled->SetRefreshState(REFR_OFF);
        Pass(notified, t + 1);
        Pass(polled, t + 1);
    }
    Pass(polled, t0 + 20);  // takes the last bulk reading into the file
    Flush(notified);
    Flush(polled);
    const std::vector<Read> a = Samples(ReadFile(notified, t0));
    const std::vector<Read> b = Samples(ReadFile(polled, t0));
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i].time, t0 + 2 * i);
        EXPECT_EQ(a[i].value, given[i]);
        EXPECT_EQ(b[i].time, t0 + 2 * i);
        EXPECT_EQ(b[i].value, given[i] * 2);
    }
}

// A variable archived under a condition of two other manager variables: the
// condition variables take their values from the manager as the archive sees
// them, and the window lets the flow's samples through while the condition
// holds.
class VarConditionArchive : public VarInputArchive {
protected:
    // The manager with the two pumps, the second one off.
    void Start(double pump1) {
        sim.SetVersion(0x508);
        BrmenLinkOpen(&link);
        ASSERT_TRUE(BrmenLinkIsOpen(link));
        sim.DefineConst("PUMP_1", 13, pump1);
        sim.DefineConst("PUMP_2", 13, 0.0);
    }
    // A flow archived under its own condition PUMP_1 OR PUMP_2.
    VAR* Flow(const std::string& name, uint32_t spanA, uint32_t spanB) {
        const std::u16string cond = u"RUN_" + std::u16string(name.begin(), name.end());
        EXPECT_NE(CND::Declare(cond + u", OR, @PUMP_1, @PUMP_2"), nullptr);
        VAR* flow = MakeInput(name.c_str());
        names_[flow] = name;
        if (flow != nullptr) {
            kelda::FileLock lock;
            flow->SetCondition(cond, spanA, spanB);
        }
        return flow;
    }
    // One second of the plant: the second pump's state (notified by the
    // manager only when it changes) and a flow reading, then the pass.
    void Second(VAR* flow, uint32_t t, double pump2, double value) {
        if (sim.GetDouble("PUMP_2") != pump2) {
            sim.SetDouble("PUMP_2", 0, pump2, 0xC0, t, 0);
            ASSERT_EQ(sim.Fire("PUMP_2", 1, 1), 1);
        }
        const std::string& name = names_[flow];
        sim.SetDouble(name.c_str(), 0, value, 0xC0, t, 0);
        ASSERT_EQ(sim.Fire(name.c_str(), 1, 1), 1);
        Pass(flow, t + 1);
    }
    std::vector<Read> Stored(VAR* flow, uint32_t t0, uint32_t end) {
        Pass(flow, end);
        Flush(flow);
        return Samples(ReadFile(flow, t0));
    }

private:
    std::map<VAR*, std::string> names_;
};

TEST_P(VarConditionArchive, AConstantPumpKeepsTheWindowOpen) {
    // The first pump runs from before the start and is never notified, as a
    // manager notifies only changes; the second stays off.
    Start(1.0);
    VAR* flow = Flow("FLOW", 0, 0);
    ASSERT_NE(flow, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    for (uint32_t i = 0; i < 6; ++i)
        Second(flow, t0 + i, 0.0, 100.0 + i);
    const std::vector<Read> got = Stored(flow, t0, t0 + 20);
    ASSERT_EQ(got.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].time, t0 + i);
        EXPECT_EQ(got[i].value, 100.0 + i);
    }
}

// The second pump runs from second 5 to second 8 (off again at 9): the window
// opens with the first reading that sees the pump run, letting through the
// readings of the backward span before the last one held back, and closes
// with the first reading more than the forward span after the last one that
// saw the pump run.
TEST_P(VarConditionArchive, APumpSwitchedOnAndOffOpensAndClosesTheWindow) {
    struct Case {
        const char* name;
        uint32_t spanA, spanB;
    };
    const Case cases[] = {{"FLOW_A", 0, 0}, {"FLOW_B", 2, 0}, {"FLOW_C", 0, 2}, {"FLOW_D", 3, 1}};
    constexpr uint32_t kOn = 5, kOff = 9, kCount = 14;
    Start(0.0);
    uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VAR* flow = Flow(c.name, c.spanA, c.spanB);
        ASSERT_NE(flow, nullptr);
        for (uint32_t i = 0; i < kCount; ++i)
            Second(flow, t0 + i, i >= kOn && i < kOff ? 1.0 : 0.0, 50.0 + i);
        const std::vector<Read> got = Stored(flow, t0, t0 + kCount + 20);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < kCount; ++i)
            if (i + 1 + c.spanA >= kOn && i <= kOff - 1 + c.spanB) want.push_back(i);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k].time, t0 + want[k]);
            EXPECT_EQ(got[k].value, 50.0 + want[k]);
        }
        t0 += 100;
    }
}

FILEGRP_ON_BOTH_DISKS(VarInputArchive);
FILEGRP_ON_BOTH_DISKS(VarConditionArchive);

}  // namespace
