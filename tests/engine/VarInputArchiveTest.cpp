// Values of the stand-in manager, taken by notification and by the pass's
// bulk read, through the input store and the real write path into an archive
// file, read back and compared with what the stand-in gave.
#include <gtest/gtest.h>

#include "BrmenStandIn.h"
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

FILEGRP_ON_BOTH_DISKS(VarInputArchive);

}  // namespace
