// Registration of archived variables with the stand-in manager library, loaded
// by name: the three ways of taking values, the refusals, the precision from
// the manager's statistics, and the end of the registrations with the group.
#include <gtest/gtest.h>

#include "BrmenStandIn.h"
#include "PlantVars.h"
#include "storage/LogCapture.h"

using namespace kelda;
using namespace kelda_test;

namespace {

class VarStandIn : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        sim.SetUnknownNames(0);  // a name the plant lacks is unknown
        Define("FLOW", 6, 6, 1, 0, 0.0);
        Define("TEMP", 6, 3, 1, 0, -0.4);  // float from an integer source
        Define("COUNT", 4, 4, 1, 0, 9.0);
        Define("ARRAY", 13, 13, 4, BRMEN_VARSTAT_PUSH, 0.0);
        Define("DB_PUSH", 13, 13, 1, BRMEN_VARSTAT_PUSH, 0.0);
        Define("DB_NOPUSH", 13, 13, 1, 0, 0.0);
        Open(0x508);
        group_ = NewWriteGroup("PLANT");
    }
    void TearDown() override {
        DeleteGroupsAndVars();
        StandInTest::TearDown();
    }
    void Define(const char* name, uint16_t type, uint16_t source, uint16_t count, uint32_t status,
                double stat1) {
        BrmenSimVarDef d;
        sim.DefaultDef(&d, name);
        d.valueType = type;
        d.sourceType = source;
        d.elementCount = count;
        d.status = status;
        d.statFirst = stat1;
        ASSERT_EQ(sim.Define(&d), 0);
    }
    int32_t Create(const std::u16string& name, char kind, uint32_t attributes, VAR** out) {
        return CreatePlantVar(group_, name, kind, attributes, out);
    }

    LogCapture log_;
    GrpRaw* group_ = nullptr;
};

TEST_F(VarStandIn, NotifiedPushedAndSimulated) {
    ThreeWays ways;
    ASSERT_NO_FATAL_FAILURE(CreateThreeWays(group_, u"flow", &ways));
    const auto [n, p, s] = ways;
    EXPECT_EQ(sim.Registrations(), 2u);
    EXPECT_TRUE(n->BrmenLinkOf().Notified());
    EXPECT_FALSE(n->Refused());
    EXPECT_TRUE(p->BrmenLinkOf().Pushed());
    EXPECT_TRUE(p->Refused());
    EXPECT_TRUE(s->Refused());
    EXPECT_FALSE(s->BrmenLinkOf().Notified() || s->BrmenLinkOf().Pushed());
    // The manager reaches the variables through what was registered.
    EXPECT_EQ(sim.Fire("FLOW", 1, 1), 1);
    EXPECT_EQ(sim.Fire("DB_PUSH", 2, 1), 1);
    EXPECT_EQ(sim.Fire("DB_NOPUSH", 3, 1), 0);
    // Deleting the group ends every registration.
    delete group_;
    group_ = nullptr;
    EXPECT_EQ(sim.Registrations(), 0u);
}

TEST_F(VarStandIn, Refusals) {
    VAR* v = nullptr;
    for (const Refusal& r : kRefusals)
        EXPECT_EQ(Create(r.name, r.kind, r.attributes, &v), r.result) << int(r.result);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(group_->VarCount(), 0u);
    EXPECT_EQ(sim.Registrations(), 0u);
}

TEST_F(VarStandIn, PrecisionAndTypeFromTheManager) {
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"TEMP", 'D', 0, &v), 0);
    EXPECT_EQ(v->TypeCode(), 6);
    EXPECT_FLOAT_EQ(static_cast<float>(v->DX()), 0.4f);
    ASSERT_EQ(Create(u"COUNT", 'D', 0, &v), 0);
    EXPECT_EQ(v->TypeCode(), 4);
    EXPECT_EQ(v->DX(), 1.0);
    ASSERT_EQ(Create(u"DB_PUSH", 'D', 0, &v), 0);
    EXPECT_EQ(v->DX(), 0.0);
}

TEST_F(VarStandIn, RemovedManagerVariableAndTypeChange) {
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"FLOW", 'D', kAttrRestore, &v), 0);
    EXPECT_TRUE(v->BrmenLinkOf().IsAddrValid());
    // The manager's type changes: the change is refused and the old
    // registration ends.
    Define("FLOW", 13, 13, 1, 0, 0.0);
    ArcVarConfig c;
    c.SetName(u"FLOW");
    c.SetKind('D');
    EXPECT_EQ(VAR::ChangeVar(v, &c, group_, 'W'), kVarErrTypeChange);
    EXPECT_FALSE(v->BrmenLinkOf().Notified());
    EXPECT_EQ(sim.Registrations(), 0u);
    sim.Remove("FLOW");
    EXPECT_FALSE(v->BrmenLinkOf().IsAddrValid());
}

}  // namespace
