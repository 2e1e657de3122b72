/*
 * Tests how CreateVar and ChangeVar register variables with the manager. The fixture's fake
 * manager holds its variables by name, logs each call as text, and counts live notify and push
 * registrations. Each test fills `manager.vars`, creates variables in one lazily made group
 * through Create(), and checks three things: how each variable takes its values (notified, pushed,
 * or polled), which error a refused registration gives, and that failures and group deletion leave
 * no registrations behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/KelEnv.h"
#include "VarFixture.h"

namespace {

using kelda::ArcVarConfig;
using kelda::VAR;
using var_test::FakeManagerVar;
using var_test::VarTest;

class VarRegisterTest : public VarTest {
protected:
    // Every test in this fixture runs with the fixture's manager in use.
    VarRegisterTest() { UseManager(); }

    // Makes group "G" on first use only, so all variables of a test share it and `group_` can be
    // deleted once. Mode 'W' is the default.
    int32_t Create(const std::u16string& name, char kind, uint32_t attributes, VAR** out,
                   double dx = 0.0, char mode = 'W') {
        if (group_ == nullptr) group_ = Group("G");
        ArcVarConfig c = Rec(name, kind, 10, 1, dx);
        c.SetAttributes(attributes);
        return VAR::CreateVar(&c, out, group_, mode);
    }
    // Searches the manager's call log for an exact entry such as "unpush B1".
    bool Called(const std::string& call) const {
        const auto& c = manager.log.calls;
        return std::find(c.begin(), c.end(), call) != c.end();
    }

    kelda::GrpRaw* group_ = nullptr;
};

// Without attributes, a variable is notified and becomes active after Prepare. With kAttrAll and
// status 0x100, the 'B' variable is pushed instead: refused, polled each pass, and not active.
// Adding kAttrSimulation leaves it neither pushed nor notified.
TEST_F(VarRegisterTest, ThreeWaysOfTakingValues) {
    manager.vars[u"N"] = FakeManagerVar{};
    manager.vars[u"PUSH"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    manager.vars[u"SIM"] = FakeManagerVar{6, 6, 1, 0, 0};
    VAR* n = nullptr;
    VAR* p = nullptr;
    VAR* s = nullptr;
    ASSERT_EQ(Create(u"N", 'D', 0, &n), 0);
    ASSERT_EQ(Create(u"PUSH", 'B', kelda::kAttrAll, &p), 0);
    ASSERT_EQ(Create(u"SIM", 'B', kelda::kAttrAll | kelda::kAttrSimulation, &s), 0);

    EXPECT_TRUE(n->BrmenLinkOf().Notified());
    EXPECT_FALSE(n->Refused());
    {
        kelda::FileLock lock;
        n->Prepare();
        p->Prepare();
    }
    EXPECT_TRUE(n->Active());
    EXPECT_EQ(n->RefreshState(), kelda::REFR_OFF);

    EXPECT_TRUE(p->BrmenLinkOf().Pushed());
    EXPECT_FALSE(p->BrmenLinkOf().Notified());
    EXPECT_TRUE(p->Refused());
    EXPECT_TRUE(p->PollEachPass());
    EXPECT_FALSE(p->Active());

    EXPECT_FALSE(s->BrmenLinkOf().Pushed());
    EXPECT_FALSE(s->BrmenLinkOf().Notified());
    EXPECT_TRUE(s->Refused());
    EXPECT_TRUE(s->PollEachPass());

    EXPECT_EQ(manager.log.notified, 1);
    EXPECT_EQ(manager.log.pushed, 1);
    // The status word reaches the group's database flags for kind 'B'.
    EXPECT_EQ(group_->DbFlags(), 0x100u);
    // Deleting the group cancels every registration.
    delete group_;
    group_ = nullptr;
    EXPECT_EQ(manager.log.notified, 0);
    EXPECT_EQ(manager.log.pushed, 0);
}

// Covers an unknown name, a count of 4, kAttrAll on kind 'D', and kAttrAll on a 'B' variable whose
// status word is 0. Each fails with its own error, and none leaves a variable, a registry entry or
// a manager call.
TEST_F(VarRegisterTest, FailedRegistrationsDestroyTheNewVariable) {
    manager.vars[u"ARR"] = FakeManagerVar{6, 6, 4};
    manager.vars[u"D_ALL"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    manager.vars[u"B_NOPUSH"] = FakeManagerVar{6, 6, 1, 0, 0};
    struct Case {
        const char16_t* name;
        char kind;
        uint32_t attributes;
        int32_t result;
    };
    const Case cases[] = {
        {u"UNKNOWN", 'D', 0, kelda::kVarErrBrmenUnknown},
        {u"ARR", 'D', 0, kelda::kVarErrNotScalar},
        {u"D_ALL", 'D', kelda::kAttrAll, kelda::kVarErrAllKind},
        {u"B_NOPUSH", 'B', kelda::kAttrAll, kelda::kVarErrAllRefused},
    };
    for (const Case& c : cases) {
        // A non-null start value, so the null checked below proves CreateVar cleared the output.
        VAR* v = reinterpret_cast<VAR*>(8);
        EXPECT_EQ(Create(c.name, c.kind, c.attributes, &v), c.result) << int(c.result);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(kelda::FindVarW(c.name, '*'), nullptr);
    }
    EXPECT_EQ(group_->VarCount(), 0u);
    EXPECT_TRUE(manager.log.calls.empty());
}

// A negative manager precision of -2.5 becomes DX 2.5 with the flag set. Type 13 gets DX 0 and
// type 4 gets DX 1. A dx of 0.5 in the configuration wins over the manager's 7.0.
TEST_F(VarRegisterTest, PrecisionFromTheManager) {
    manager.vars[u"F_INT"] = FakeManagerVar{6, 3, 1, 0, 0, -2.5};
    manager.vars[u"D_D"] = FakeManagerVar{13, 13, 1, 0, 0, 7.0};
    manager.vars[u"I"] = FakeManagerVar{4, 4, 1, 0, 0, 7.0};
    manager.vars[u"F_CONF"] = FakeManagerVar{6, 3, 1, 0, 0, 7.0};
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"F_INT", 'D', 0, &v), 0);
    EXPECT_EQ(v->TypeCode(), 6);
    EXPECT_EQ(v->DX(), 2.5);
    EXPECT_TRUE(v->DXFlag());
    ASSERT_EQ(Create(u"D_D", 'D', 0, &v), 0);
    EXPECT_EQ(v->TypeCode(), 13);
    EXPECT_EQ(v->DX(), 0.0);
    ASSERT_EQ(Create(u"I", 'D', 0, &v), 0);
    EXPECT_EQ(v->DX(), 1.0);
    ASSERT_EQ(Create(u"F_CONF", 'D', 0, &v, 0.5), 0);
    EXPECT_EQ(v->DX(), 0.5);
}

TEST_F(VarRegisterTest, PollEachPassFromTheRefreshValue) {
    manager.vars[u"FAST"] = FakeManagerVar{6, 6, 1, 2};  // 4 x 2 < 10
    manager.vars[u"SLOW"] = FakeManagerVar{6, 6, 1, 3};  // 4 x 3 >= 10
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"FAST", 'D', 0, &v), 0);
    EXPECT_FALSE(v->PollEachPass());
    ASSERT_EQ(Create(u"SLOW", 'D', 0, &v), 0);
    EXPECT_TRUE(v->PollEachPass());
}

// A 'P' variable unknown to the manager is still created, with type 6. With no link, the variable
// stays unresolved and no call is made. A manager of version 0 still lets an 'M' variable be
// created.
TEST_F(VarRegisterTest, KindPAndNoManagerStayUnconnected) {
    VAR* p = nullptr;
    ASSERT_EQ(Create(u"NOT_IN_MANAGER", 'P', 0, &p), 0);
    EXPECT_EQ(p->TypeCode(), 6);
    kelda::SetBrmenLink(nullptr);
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"NOT_IN_MANAGER", 'D', 0, &v), 0);
    EXPECT_FALSE(v->BrmenLinkOf().Resolved());
    EXPECT_TRUE(manager.log.calls.empty());
    manager.version = 0;
    kelda::SetBrmenLink(&manager);
    ASSERT_EQ(Create(u"NOT_IN_MANAGER", 'M', 0, &v), 0);
}

// Changing without kAttrAll moves the variable from push to notify: it is unpushed, then
// registered again.
TEST_F(VarRegisterTest, ChangeFromPushedToNotified) {
    manager.vars[u"B1"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"B1", 'B', kelda::kAttrAll, &v), 0);
    ASSERT_TRUE(v->BrmenLinkOf().Pushed());
    ArcVarConfig c = Rec(u"B1", 'B');
    ASSERT_EQ(VAR::ChangeVar(v, &c, group_, 'W'), 0);
    EXPECT_FALSE(v->BrmenLinkOf().Pushed());
    EXPECT_TRUE(v->BrmenLinkOf().Notified());
    EXPECT_FALSE(v->Refused());
    EXPECT_TRUE(Called("unpush B1"));
    EXPECT_TRUE(Called("reg B1"));
}

// Each failed re-registration cancels what the variable held before, whether notify or push, so
// both counts fall to zero.
TEST_F(VarRegisterTest, FailedReRegistrationCancelsTheOldOnes) {
    manager.vars[u"T"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    manager.vars[u"A"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    manager.vars[u"B"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    VAR* t = nullptr;
    VAR* a = nullptr;
    VAR* b = nullptr;
    ASSERT_EQ(Create(u"T", 'D', 0, &t), 0);
    ASSERT_EQ(Create(u"A", 'D', 0, &a), 0);
    ASSERT_EQ(Create(u"B", 'B', kelda::kAttrAll, &b), 0);
    ASSERT_EQ(manager.log.notified, 2);
    ASSERT_EQ(manager.log.pushed, 1);

    manager.vars[u"T"].type = 13;  // the type would change
    ArcVarConfig ct = Rec(u"T", 'D');
    EXPECT_EQ(VAR::ChangeVar(t, &ct, group_, 'W'), kelda::kVarErrTypeChange);
    EXPECT_TRUE(t->RegFailed());
    EXPECT_FALSE(t->Active());
    EXPECT_FALSE(t->BrmenLinkOf().Notified());

    manager.vars[u"A"].count = 3;
    ArcVarConfig ca = Rec(u"A", 'D');
    EXPECT_EQ(VAR::ChangeVar(a, &ca, group_, 'W'), kelda::kVarErrNotScalar);
    EXPECT_FALSE(a->BrmenLinkOf().Notified());

    manager.vars[u"B"].count = 2;
    ArcVarConfig cb = Rec(u"B", 'B');
    cb.SetAttributes(kelda::kAttrAll);
    EXPECT_EQ(VAR::ChangeVar(b, &cb, group_, 'W'), kelda::kVarErrNotScalar);
    EXPECT_FALSE(b->BrmenLinkOf().Pushed());

    EXPECT_EQ(manager.log.notified, 0);
    EXPECT_EQ(manager.log.pushed, 0);
}

// A successful change clears the earlier failure and makes the variable active again. The same
// holds for a variable marked removed.
TEST_F(VarRegisterTest, ASuccessfulChangeClearsAnEarlierFailureOrRemoval) {
    manager.vars[u"T"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    manager.vars[u"R"] = FakeManagerVar{6, 6, 1, 0, 0x100};
    VAR* t = nullptr;
    VAR* r = nullptr;
    ASSERT_EQ(Create(u"T", 'D', 0, &t), 0);
    ASSERT_EQ(Create(u"R", 'D', 0, &r), 0);
    {
        kelda::FileLock lock;
        t->Prepare();
        r->Prepare();
    }
    ASSERT_TRUE(t->Active());
    ASSERT_TRUE(r->Active());

    // Refused once (the type would change), then changed again as it was.
    manager.vars[u"T"].type = 13;
    ArcVarConfig c = Rec(u"T", 'D');
    ASSERT_EQ(VAR::ChangeVar(t, &c, group_, 'W'), kelda::kVarErrTypeChange);
    ASSERT_FALSE(t->Active());
    manager.vars[u"T"].type = 6;
    ASSERT_EQ(VAR::ChangeVar(t, &c, group_, 'W'), 0);
    EXPECT_FALSE(t->RegFailed());
    EXPECT_TRUE(t->Active());
    EXPECT_TRUE(t->BrmenLinkOf().Notified());

    // Removed, then declared again.
    r->SetRemoved(true);
    ASSERT_FALSE(r->Active());
    ArcVarConfig cr = Rec(u"R", 'D');
    ASSERT_EQ(VAR::ChangeVar(r, &cr, group_, 'W'), 0);
    EXPECT_TRUE(r->Active());
}

// A variable created while no manager was linked was never resolved, so a later change reports it
// as unknown and marks the registration failed.
TEST_F(VarRegisterTest, NeverResolvedVariableGives132OnChange) {
    kelda::SetBrmenLink(nullptr);
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"LATE", 'D', 0, &v), 0);
    kelda::SetBrmenLink(&manager);
    ArcVarConfig c = Rec(u"LATE", 'D');
    EXPECT_EQ(VAR::ChangeVar(v, &c, group_, 'W'), kelda::kVarErrBrmenUnknown);
    EXPECT_TRUE(v->RegFailed());
}

// With kAttrRestore the variable is not writable after Prepare. SetWritable allows writing and
// sets the writable state.
TEST_F(VarRegisterTest, SetWritableAllowsWriting) {
    manager.vars[u"W"] = FakeManagerVar{};
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"W", 'D', kelda::kAttrRestore, &v), 0);
    {
        kelda::FileLock lock;
        v->Prepare();
    }
    EXPECT_FALSE(v->WriteAllowed());
    v->SetWritable();
    EXPECT_TRUE(v->WriteAllowed());
    EXPECT_EQ(v->State(), kelda::kVarStateWritable);
}

// In a remote group the manager's type 13 is still taken, but no registration call is made.
TEST_F(VarRegisterTest, RemoteGroupRegistersNothing) {
    manager.vars[u"R"] = FakeManagerVar{13, 13, 1, 0, 0x100};
    group_ = Group("REMOTE");
    group_->Net()->remote = 1;
    VAR* v = nullptr;
    ASSERT_EQ(Create(u"R", 'D', kelda::kAttrAll, &v), 0);
    EXPECT_EQ(v->TypeCode(), 13);
    EXPECT_TRUE(manager.log.calls.empty());
}

}  // namespace
