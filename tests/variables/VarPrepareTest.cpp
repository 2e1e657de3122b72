/*
 * Tests how a variable is prepared against a database queue, and several of its other hooks.
 * FakeQueue stands in for the driver: it records what it is asked and answers from public fields
 * the tests set before calling Prepare() under a FileLock. The prepare tests check which variables
 * go through the queue, which parameters reach the driver, and what is taken back from it (record
 * key, type, last record time), including what gets logged. The remaining fixtures cover choosing
 * an aggregate variable for a read, the merge hooks, trace switches, time convention objects and
 * the global aggregate counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "VarFixture.h"
#include "common/Bremtime.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"

namespace {

using kelda::VAR;
using var_test::VarTest;

// A database queue whose driver answers from fields.
class FakeQueue : public kelda::DbQueueLink {
public:
    // The key exists once the variable is set up, as a driver's archive handle.
    uint32_t RecordArea() override { return setUpName.empty() ? 0 : 0x4711; }
    // Keeps the name, type and parameters it was given, so the tests can check them. It returns
    // `accept`, so setting that to false makes the driver refuse the setup.
    bool SetUpVar(const kelda::DbVarSetUp& var) override {
        setUpName = std::u16string(var.name);
        setUpType = var.typeCode;
        pars = var.pars;
        return accept;
    }
    int VarType(std::u16string_view) override { return driverType; }
    // Keeps the key it was asked for, which the first test compares with RecordArea's 0x4711.
    // Without `hasLast` it reports that no last record exists.
    bool LastRecord(uint32_t key, kelda::DbLastRecord* out) override {
        lastKey = key;
        if (!hasLast) return false;
        *out = last;
        return true;
    }
    // Records the call as "name:mode". The returned 99 is the handle the group is expected to keep
    // as DbGroupHandle().
    uint32_t DeclareGroup(std::string_view name, char m) override {
        declared = std::string(name) + ":" + m;
        return 99;
    }
    void Initialize() override { ++initialized; }

    bool accept = true;
    int driverType = 13;
    bool hasLast = false;
    kelda::DbLastRecord last;
    std::u16string setUpName;
    int setUpType = -1;
    BRDB_ARC_PARS pars;
    uint32_t lastKey = 0;
    std::string declared;
    int initialized = 0;
};

class VarPrepareTest : public VarTest {
protected:
    // The returned handle adopts the new queue. The raw pointer is kept only so the test can set
    // and read the fake's fields while the group holds the handle.
    kelda::PDBQUEUE Queue(FakeQueue** raw) {
        *raw = new FakeQueue;
        return kelda::PDBQUEUE::Adopt(*raw);
    }
};

TEST_F(VarPrepareTest, DatabaseVariableTakesTypeAndLastTime) {
    auto* g = Group("DB");
    FakeQueue* q = nullptr;
    g->SetDbQueue(Queue(&q));
    VAR* v = Make(g, u"LEVEL", 'B');
    ASSERT_EQ(v->TypeCode(), 0);
    q->hasLast = true;
    // 2020-01-01 00:00:00 as days since 1899-12-30, UTC flag clear.
    q->last.dateTime = 43831.0;
    // Net time convention 4 is expected to reach the driver as `pars.convention`.
    g->Net()->useTime = 4;
    {
        kelda::FileLock lock;
        EXPECT_EQ(v->Prepare(), 0);
    }
    // The record key is taken from RecordArea, which answers non-zero only after SetUpVar ran.
    EXPECT_EQ(v->DbWord(), 0x4711u);
    EXPECT_EQ(q->lastKey, 0x4711u);
    EXPECT_EQ(q->setUpName, u"LEVEL");
    EXPECT_EQ(q->setUpType, 0);
    EXPECT_EQ(q->pars.kind, static_cast<uint32_t>('B'));
    EXPECT_EQ(q->pars.interval, static_cast<uint32_t>(v->Period()));
    EXPECT_EQ(q->pars.step, static_cast<uint32_t>(std::max(v->TimeStep(), 1)));
    EXPECT_EQ(q->pars.convention, 4u);
    EXPECT_EQ(v->TypeCode(), 13);  // from the driver
    EXPECT_EQ(v->BlockStateTime(), kelda::DateTimeToArcTime(43831.0));
    EXPECT_EQ(log.CountPrefix("UTC option not compatible"), 0);
    EXPECT_EQ(v->State(), kelda::DefaultVarState());
}

// The net uses convention 8 while the last record's status 0 marks local time. The mismatch is
// logged once, naming the variable as "name,kind-group". The driver's refusal gets its own line.
TEST_F(VarPrepareTest, RefusalAndConventionMismatchAreLogged) {
    auto* g = Group("DB");
    FakeQueue* q = nullptr;
    g->SetDbQueue(Queue(&q));
    g->Net()->useTime = 8;
    VAR* v = Make(g, u"LEVEL", 'P');  // 'P' takes UTC
    q->accept = false;
    q->hasLast = true;
    q->last.dateTime = 43831.0;
    q->last.status = 0;  // a local time
    {
        kelda::FileLock lock;
        v->Prepare();
    }
    EXPECT_EQ(log.CountPrefix("Database variable initialization SetVar(LEVEL) failed"), 1);
    EXPECT_EQ(log.CountPrefix("UTC option not compatible for variable LEVEL,P-DB"), 1);
}

// A 'D' variable never touches the queue, so SetUpVar is not called. A 'B' variable whose driver
// has no last record starts at the minimum archive time.
TEST_F(VarPrepareTest, NoQueueGivesMinimumTimeAndOtherKindsSkipTheDriver) {
    auto* g = Group("DB");
    FakeQueue* q = nullptr;
    g->SetDbQueue(Queue(&q));
    VAR* d = Make(g, u"D1", 'D');
    EXPECT_FALSE(d->RefDbQueue());
    {
        kelda::FileLock lock;
        d->Prepare();
    }
    EXPECT_TRUE(q->setUpName.empty());
    VAR* b = Make(g, u"B1", 'B');
    {
        kelda::FileLock lock;
        b->Prepare();
    }
    EXPECT_EQ(b->BlockStateTime(), kelda::kMinArchiveTime);
}

// The group was made with mode 'R', so it declares itself as "DBG:R", initializes the queue once
// and keeps the handle 99. Flags set on the group afterwards are expected to reach the queue.
TEST_F(VarPrepareTest, GroupStartDeclaresItselfToTheQueue) {
    auto* g = Group("DBG", "WRN", 'R');
    FakeQueue* q = nullptr;
    g->SetDbQueue(Queue(&q));
    EXPECT_TRUE(g->Start());
    EXPECT_EQ(q->declared, "DBG:R");
    EXPECT_EQ(q->mode, 'R');
    EXPECT_EQ(q->initialized, 1);
    EXPECT_EQ(g->DbGroupHandle(), 99u);
    g->SetDbFlags(0x8);
    EXPECT_EQ(q->flags.load(), 0x8u);
}

// Aggregate variables: the one that serves a read.
class VarAggregateTest : public VarTest {
protected:
    // Builds an aggregate group over the source's group and one variable in it, then attaches that
    // variable to the source.
    VAR* Aggregate(VAR* source, uint32_t period, char fileKind, uint32_t id) {
        class Plugin : public kelda::DezaPlugin {
        public:
            explicit Plugin(uint32_t id) : id_(id) {}
            bool AggregateInfo(std::string_view, uint32_t* h, uint8_t* a, uint8_t* b,
                               uint32_t* c) override {
                *h = 1;
                *a = *b = 0;
                *c = id_;
                return true;
            }
            uint32_t id_;
        } plugin(id);
        // The stack plugin is installed only while the GrpDeza is built, then the previous one is
        // put back before the plugin goes out of scope. Its `c` answer (the id) is what
        // FindAggregate's first argument is later matched against.
        kelda::DezaPlugin* old = kelda::SetDezaPlugin(&plugin);
        auto* g = new kelda::GrpDeza(source->Group(), "p", "AGG", period, fileKind, 0, 0, 0);
        kelda::SetDezaPlugin(old);
        g->SetOption1();
        // Aggregate variables carry their source's name; they are made
        // directly, the registry never sees them.
        VAR* v = new VAR(g, source->Name(), source->Kind());
        kelda::SetVarPars(v, Rec(source->Name(), source->Kind()));
        v->Register();
        source->AddAggregateVar(v);
        return v;
    }
};

// Worked case for id 21, start 0, step 3600. Both 60 and 600 fit, and the longest is 600. Among
// the 600s, 'Y' wins over 'M' over 'D', giving y600. Id 22 only ever finds the 900 'Y', and id 23
// finds nothing.
TEST_F(VarAggregateTest, LongestFittingPeriodThenYearBeforeMonthBeforeDay) {
    auto* g = Group("G");
    VAR* v = Make(g, u"SRC", 'D');
    EXPECT_EQ(v->FindAggregate(21, 0, 3600, 0), nullptr);
    VAR* m60 = Aggregate(v, 60, 'M', 21);
    VAR* d600 = Aggregate(v, 600, 'D', 21);
    VAR* y600 = Aggregate(v, 600, 'Y', 21);
    VAR* m600 = Aggregate(v, 600, 'M', 21);
    VAR* other = Aggregate(v, 900, 'Y', 22);
    EXPECT_EQ(v->FindAggregate(21, 0, 3600, 0), y600);
    (void)d600;
    (void)m600;
    // The start must be a multiple of the period.
    EXPECT_EQ(v->FindAggregate(21, 60, 3600, 0), m60);
    // The step must be a larger multiple, or equal in mode 4.
    EXPECT_EQ(v->FindAggregate(21, 0, 600, 0), m60);
    EXPECT_EQ(v->FindAggregate(21, 0, 600, 4), y600);
    EXPECT_EQ(v->FindAggregate(22, 0, 1800, 0), other);
    EXPECT_EQ(v->FindAggregate(23, 0, 1800, 0), nullptr);
    // An aggregate variable that goes is no longer offered.
    delete y600->Group();
    // With y600 gone, the month file of the same period is preferred over the day file.
    EXPECT_EQ(v->FindAggregate(21, 0, 3600, 0), m600);
}

class VarMergeTest : public VarTest {};

// Without a factory, MergeStart fails and logs. With StepMerge, Ready turns true only after two
// Merge calls, and the test expects MergeEnd to report false, then true. After MergeAbort the
// state is 2. MergeReset takes the current default variable state (5 here).
TEST_F(VarMergeTest, HooksWithoutAndWithAMergeObject) {
    auto* g = Group("G");
    VAR* v = Make(g, u"M", 'D');
    EXPECT_FALSE(v->MergeStart(nullptr));
    EXPECT_EQ(log.Count("MergeStart M,D-G cannot create MergeArc object!"), 1);
    EXPECT_FALSE(v->MergeEnd());

    struct StepMerge : kelda::MergeArcLink {
        bool Ready() const override { return steps >= 2; }
        bool HasLocalVar() const override { return true; }
        void Merge() override { ++steps; }
        int steps = 0;
    };
    auto factory = [](void*, VAR*) -> std::unique_ptr<kelda::MergeArcLink> {
        return std::make_unique<StepMerge>();
    };
    // The previous factory is put back at the end so later tests do not build StepMerge objects.
    kelda::MergeArcFactory old = kelda::SetMergeArcFactory(factory);
    EXPECT_FALSE(v->MergeStart(nullptr));
    EXPECT_FALSE(v->MergeEnd());
    EXPECT_TRUE(v->MergeEnd());
    EXPECT_TRUE(v->MergeReady());
    v->MergeAbort();
    EXPECT_EQ(v->MergeState(), 2);
    EXPECT_FALSE(v->MergeReady());
    kelda::SetDefaultVarState(5);
    v->MergeReset();
    EXPECT_EQ(v->MergeState(), 5);
    kelda::SetDefaultVarState(0);
    kelda::SetMergeArcFactory(old);
}

}  // namespace

namespace {

class VarSwitchTest : public var_test::VarTest {
protected:
    // Clears both trace filters when each test ends, so nothing set here reaches another test.
    ~VarSwitchTest() override {
        kelda::TraceFilter1().Clear();
        kelda::TraceFilter2().Clear();
    }
};

// The name sets match without regard to case: "dbg" switches on DBG and "INP" switches on inp, and
// neither name gets the other switch.
TEST_F(VarSwitchTest, TraceSwitchesFollowTheNameSets) {
    auto* g = Group("G");
    kelda::DebugNames().Add(std::u16string_view(u"dbg"));
    kelda::InputTraceNames().Add(std::u16string_view(u"INP"));
    VAR* d = Make(g, u"DBG", 'D');
    VAR* i = Make(g, u"inp", 'D');
    EXPECT_TRUE(d->DebugSwitch());
    EXPECT_FALSE(d->InputTraceSwitch());
    EXPECT_TRUE(i->InputTraceSwitch());
    EXPECT_FALSE(i->DebugSwitch());
}

// Convention 4 maps to local, 8 to UTC and 12 to none. GroupTimeConvention follows the group's net
// `useTime`.
TEST_F(VarSwitchTest, TimeConventionObjects) {
    auto* g = Group("G");
    VAR* v = Make(g, u"T", 'D');
    v->SetTimeConvention(4);
    EXPECT_EQ(v->TimeConversion(), &kelda::ZoneLocal());
    v->SetTimeConvention(8);
    EXPECT_EQ(v->TimeConversion(), &kelda::ZoneUTC());
    v->SetTimeConvention(12);
    EXPECT_EQ(v->TimeConversion(), &kelda::ZoneNone());
    g->Net()->useTime = 8;
    EXPECT_EQ(v->GroupTimeConvention(), 8);
}

// Setting the same collection twice counts once, and a mode 'R' variable is not counted for
// aggregates. For state 2, however, both w and r count, and repeating the same state counts once.
// Deleting the group takes each variable's contributions back out of both counters.
TEST_F(VarSwitchTest, AggregateCountsFollowCollectionAndState) {
    auto* g = Group("G");
    VAR* w = Make(g, u"W", 'D');
    VAR* r = Make(g, u"R", 'D', 'R');
    const int32_t with = VAR::VarsWithAggregates();
    int collection = 0;
    w->SetDezaCollection(&collection);
    w->SetDezaCollection(&collection);
    r->SetDezaCollection(&collection);  // only mode 'W' is counted
    EXPECT_EQ(VAR::VarsWithAggregates(), with + 1);
    w->SetDezaCollection(nullptr);
    EXPECT_EQ(VAR::VarsWithAggregates(), with);
    EXPECT_EQ(r->DezaCollection(), &collection);

    const int32_t state2 = VAR::VarsInDezaState2();
    w->SetDezaState(2);
    w->SetDezaState(2);
    r->SetDezaState(2);
    EXPECT_EQ(VAR::VarsInDezaState2(), state2 + 2);
    w->SetDezaState(1);
    EXPECT_EQ(VAR::VarsInDezaState2(), state2 + 1);
    delete g;  // a variable that goes takes its counts along
    EXPECT_EQ(VAR::VarsInDezaState2(), state2);
    EXPECT_EQ(VAR::VarsWithAggregates(), with);
}

}  // namespace
