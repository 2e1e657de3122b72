/*
 * Tests the condition variables that conditions declare with an "@" name, run against a fake Brmen
 * manager and a recorder of configuration errors. Each test declares conditions through
 * CND::Declare or creates variables with CNDVAR::FindOrCreate, pushes values through the fake, and
 * then checks the variable's current value, the evaluation of a CNDEVAL, the errors reported and
 * the links the fake keeps. Both registries are emptied around every test, so no variable or
 * condition carries over between tests. The last test evaluates a condition while a second thread
 * pushes values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/variables/CndTestSupport.h"
#include "variables/Cnd.h"

namespace kelda {
namespace {

// Names the fake knows are entered in SetUp; the second field is 8 only for ARR, which the tests
// expect to be reported as an array.
class CndVarTest : public ::testing::Test {
protected:
    // Both registries are shared across tests, so they are emptied before the fake's names are set
    // up.
    void SetUp() override {
        CND::DeleteAll();
        CNDVAR::DeleteAll();
        brmen.known[u"LEVEL"] = {13, 1};
        brmen.known[u"FLOW"] = {6, 1};
        brmen.known[u"COUNT"] = {4, 1};
        brmen.known[u"ARR"] = {13, 8};
    }
    void TearDown() override {
        CND::DeleteAll();
        CNDVAR::DeleteAll();
    }
    // Members are built in the order shown and torn down in reverse: the sink and the fake exist
    // before their scopes install them, and the scopes end before the objects they point to are
    // destroyed.
    RecordingIniErr errs;
    IniErrScope scope{&errs};
    FakeBrmen brmen;
    BrmenScope link{&brmen};
};

TEST_F(CndVarTest, UnknownVariableIsReportedTwice) {
    CND::Declare(u"C, GT, @NOSUCH, 1");
    EXPECT_TRUE(errs.Has(kMsgNoVarInBrmen, u"NOSUCH"));
    EXPECT_TRUE(errs.Has(kMsgCannotUseVarInCond, u"NOSUCH"));
    // The lower-case lookup finds the entry declared as NOSUCH, so names match regardless of case,
    // and a failed variable is still returned.
    CNDVAR* v = CNDVAR::FindOrCreate(u"nosuch");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ConnectResult(), kCndVarNoSuchVariable);
    EXPECT_EQ(brmen.Registered(u"NOSUCH"), 0u);
    EXPECT_EQ(CNDVAR::Count(), 1u) << "kept in the registry although it failed";
}

TEST_F(CndVarTest, ErrorsReadAsTheMessagesOfTheTable) {
    // Selects the message table whose English texts the assertions below expect; two bad variables
    // give two messages each, four in all.
    texts::MessageTexts().SetById(9);
    CND::Declare(u"C, OR, @NOSUCH, @ARR");
    EXPECT_TRUE(errs.HasText(u"No NOSUCH in Brmen data base"));
    EXPECT_TRUE(errs.HasText(u"Cannot use variable NOSUCH in condition definition"));
    EXPECT_TRUE(errs.HasText(u"ARR is an array"));
    EXPECT_TRUE(errs.HasText(u"Cannot use variable ARR in condition definition"));
    EXPECT_EQ(errs.errors.size(), 4u);
}

TEST_F(CndVarTest, ArrayStaysRegisteredAndTakesValues) {
    CND::Declare(u"C, GT, @ARR, 1");
    EXPECT_TRUE(errs.Has(kMsgVarIsArray, u"ARR"));
    EXPECT_TRUE(errs.Has(kMsgCannotUseVarInCond, u"ARR"));
    EXPECT_EQ(brmen.Registered(u"ARR"), 1u);
    CNDEVAL e(u"C");
    EXPECT_FALSE(e.Evaluate(0, 0));
    brmen.Push(u"ARR", 5.0, 0xC0);
    EXPECT_TRUE(e.Evaluate(0, 0));
}

TEST_F(CndVarTest, NoManagerMeansNoValueAndNoError) {
    // A version of 0 stands for no manager: the variable connects with result 0, reports nothing
    // and holds no link.
    brmen.version = 0;
    CNDVAR* v = CNDVAR::FindOrCreate(u"LEVEL");
    EXPECT_EQ(v->ConnectResult(), 0);
    EXPECT_TRUE(errs.errors.empty());
    EXPECT_EQ(brmen.links.size(), 0u);
    const CndValPtr cur = v->CurrentValue();
    EXPECT_EQ(cur->State(), kCndUndefined);
    EXPECT_EQ(cur->Rank(), 3);
}

// Two conditions naming LEVEL in different case share one variable, one manager link and the
// single read made at connect.
TEST_F(CndVarTest, OneVariablePerNameAndOneReadAtConnect) {
    CND::Declare(u"A, GT, @LEVEL, 1");
    CND::Declare(u"B, LT, @level, 9");
    EXPECT_EQ(CNDVAR::Count(), 1u);
    ASSERT_EQ(brmen.links.size(), 1u);
    EXPECT_EQ(brmen.links[0]->reads, 1);
    EXPECT_TRUE(errs.errors.empty());
    EXPECT_EQ(CND::Find(u"A")->Arg(0)->Variable(), CND::Find(u"B")->Arg(0)->Variable());
}

TEST_F(CndVarTest, OnlyGoodValuesAreTaken) {
    CND::Declare(u"C, GT, @LEVEL, 10");
    CNDEVAL e(u"C");
    CNDVAR* v = CNDVAR::FindOrCreate(u"LEVEL");
    // No value yet: undefined number, rank 3.
    EXPECT_EQ(v->CurrentValue()->State(), kCndUndefined);
    EXPECT_FALSE(e.Evaluate(0, 0));
    // 0xC0 is the quality the tests treat as good: the value is taken and its rank drops from 3 to
    // 0.
    brmen.Push(u"LEVEL", 20.0, 0xC0);
    EXPECT_EQ(v->CurrentValue()->GetNumber(), 20.0);
    EXPECT_EQ(v->CurrentValue()->Rank(), 0);
    EXPECT_TRUE(e.Evaluate(0, 0));
    // Uncertain and bad qualities, and a failed read, keep the last good value.
    brmen.Push(u"LEVEL", 1.0, 0x40);
    brmen.Push(u"LEVEL", 1.0, 0x00);
    brmen.Push(u"LEVEL", 1.0, 0xC0, /*readResult=*/5);
    EXPECT_EQ(v->CurrentValue()->GetNumber(), 20.0);
    EXPECT_TRUE(e.Evaluate(0, 0));
    brmen.Push(u"LEVEL", 3.0, 0xC0);
    EXPECT_FALSE(e.Evaluate(0, 0));
    // Only the pushes of 20.0 and 3.0 are taken; the two rejected qualities and the failed read
    // leave the count at 2.
    EXPECT_EQ(brmen.links[0]->normalizes, 2) << "only taken values move the time pair";
}

// A manager notifies changes only: what the connection's read finds is the
// value until the first notification, when it is good, and never replaces a
// value a notification brought meanwhile.
TEST_F(CndVarTest, TheConnectionsReadGivesTheValueBeforeAnyChange) {
    struct Case {
        const char16_t* name;
        uint8_t type;
        double read;
        uint16_t quality;
        bool notifiedDuringRead;
        int32_t state;
        double value;
    };
    // NEWER: the fake pushes 30.0 while the connect read is still running, and the read's 1.0 must
    // not overwrite it.
    const Case cases[] = {
        {u"GOOD", 13, 1.0, 0xC0, false, kCndDefined, 1.0},
        {u"GOODF", 6, -2.5, 0xD8, false, kCndDefined, -2.5},
        {u"GOODI", 4, 7.0, 0xC0, false, kCndDefined, 7.0},
        {u"UNCERTAIN", 13, 1.0, 0x40, false, kCndUndefined, 0.0},
        {u"BAD", 13, 1.0, 0x00, false, kCndUndefined, 0.0},
        {u"NEWER", 13, 1.0, 0xC0, true, kCndDefined, 30.0},
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to a char, which is enough for these ASCII case names.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        brmen.known[c.name] = {c.type, 1, c.read, c.quality};
        // The registration comes before the read: a change can be notified
        // while the read is on its way.
        if (c.notifiedDuringRead)
            brmen.duringRead = [this](const std::u16string& n) { brmen.Push(n, 30.0, 0xC0); };
        CNDVAR* v = CNDVAR::FindOrCreate(c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->ConnectResult(), 0);
        const CndValPtr cur = v->CurrentValue();
        EXPECT_EQ(cur->State(), c.state);
        EXPECT_EQ(cur->GetNumber(), c.value);
        EXPECT_EQ(cur->Rank(), c.state == kCndDefined ? 0 : 3);
        // Cleared so the hook does not fire for the next case.
        brmen.duringRead = nullptr;
    }
    EXPECT_TRUE(errs.errors.empty());
}

TEST_F(CndVarTest, ValuesConvertThroughTheVariablesType) {
    CNDVAR* f = CNDVAR::FindOrCreate(u"FLOW");
    CNDVAR* c = CNDVAR::FindOrCreate(u"COUNT");
    EXPECT_EQ(f->TypeCode(), 6);
    EXPECT_EQ(c->TypeCode(), 4);
    brmen.Push(u"FLOW", 2.5, 0xC0);
    brmen.Push(u"COUNT", -7, 0xC0);
    EXPECT_EQ(f->CurrentValue()->GetNumber(), 2.5);
    EXPECT_EQ(c->CurrentValue()->GetNumber(), -7.0);
}

TEST_F(CndVarTest, DisconnectAndDelete) {
    CNDVAR::FindOrCreate(u"LEVEL");
    CNDVAR::FindOrCreate(u"FLOW");
    EXPECT_EQ(brmen.Registered(u"LEVEL"), 1u);
    CNDVAR::DisconnectAll();
    EXPECT_EQ(brmen.Registered(u"LEVEL"), 0u);
    EXPECT_EQ(brmen.Registered(u"FLOW"), 0u);
    EXPECT_EQ(brmen.links.size(), 2u);
    CNDVAR::DeleteAll();
    EXPECT_EQ(CNDVAR::Count(), 0u);
    EXPECT_EQ(brmen.links.size(), 0u) << "deleting releases the manager links";
}

// With all bytes 0xFF, the unsigned codes 1, 3 and 5 give 255, 65535 and 4294967295, the signed
// codes 2, 4 and 15 give -1, and code 0 gives 0.
TEST_F(CndVarTest, ValueTypeTable) {
    uint8_t raw[8] = {};
    const float f = -1.5f;
    std::memcpy(raw, &f, 4);
    EXPECT_EQ(CndValueToDouble(6, raw), -1.5);
    std::memset(raw, 0xFF, 8);
    EXPECT_EQ(CndValueToDouble(1, raw), 255.0);
    EXPECT_EQ(CndValueToDouble(2, raw), -1.0);
    EXPECT_EQ(CndValueToDouble(3, raw), 65535.0);
    EXPECT_EQ(CndValueToDouble(4, raw), -1.0);
    EXPECT_EQ(CndValueToDouble(5, raw), 4294967295.0);
    EXPECT_EQ(CndValueToDouble(15, raw), -1.0);
    EXPECT_EQ(CndValueToDouble(0, raw), 0.0);
}

// The manager's thread updates a condition variable while the input thread
// evaluates: every evaluation must see a whole value.
TEST_F(CndVarTest, ConcurrencyNotificationsWhileEvaluating) {
    // Every value pushed, 0 to 999 and the first 1.0, lies inside 0..1000, so the condition holds
    // unless an evaluation reads a half-written value.
    CND::Declare(u"C, IN, @LEVEL, 0, 1000");
    CNDEVAL e(u"C");
    brmen.Push(u"LEVEL", 1.0, 0xC0);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        for (int i = 0; i < 20000 && !stop; ++i)
            brmen.Push(u"LEVEL", i % 1000, 0xC0);
    });
    int held = 0;
    // The loop runs its full count even after the manager thread stops, so every evaluation after
    // that sees the last pushed value.
    for (int i = 0; i < 20000; ++i)
        held += e.Evaluate(0, 0) ? 1 : 0;
    stop = true;
    manager.join();
    EXPECT_EQ(held, 20000);
}

}  // namespace
}  // namespace kelda
