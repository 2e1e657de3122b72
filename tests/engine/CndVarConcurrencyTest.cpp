// Condition variables connected through the real manager link while the
// manager's thread notifies their changes at its fastest: a notification can
// come between the registration and the rest of the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "BrmenStandIn.h"
#include "variables/Cnd.h"
#include "variables/Cndvar.h"

using namespace kelda;
using namespace kelda_test;

namespace {

class CndVarConcurrency : public StandInTest {
protected:
    void TearDown() override {
        sim.SetRunning(0);
        CNDVAR::DeleteAll();
        StandInTest::TearDown();
    }
};

TEST_F(CndVarConcurrency, ConnectionsWhileTheManagerNotifies) {
    // A counter of type int32 that changes at every tick of the manager.
    BrmenSimVarDef d;
    sim.DefaultDef(&d, "COUNT");
    d.valueType = d.sourceType = 4;
    d.wave = BRMENSIM_COUNTER;
    d.refresh = 1;
    ASSERT_EQ(sim.Define(&d), 0);
    Open(0x508);
    sim.SetTickMs(1);
    sim.SetRunning(1);
    const int rounds = 2000;
    int defined = 0;
    for (int i = 0; i < rounds; ++i) {
        CNDVAR* v = CNDVAR::FindOrCreate(u"COUNT");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->ConnectResult(), 0);
        EXPECT_EQ(v->TypeCode(), 4);
        // The connection's read, or a notification, gives a count.
        const CndValPtr cur = v->CurrentValue();
        if (cur->State() == kCndDefined) {
            ++defined;
            EXPECT_GE(cur->GetNumber(), 0.0);
            EXPECT_EQ(cur->GetNumber(), std::trunc(cur->GetNumber())) << "a whole count";
        }
        CNDVAR::DeleteAll();
    }
    EXPECT_EQ(defined, rounds);
}

}  // namespace
