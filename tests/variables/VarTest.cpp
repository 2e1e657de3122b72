/*
 * Tests for creating and changing variables and how their settings come out. They cover the result
 * codes of `VAR::CreateVar` and `VAR::ChangeVar`, how period, retention and time step are adjusted
 * for each kind, dead-band precision, and retention clamped to a group's limits. The last tests
 * cover printed descriptions and when a variable is active or may write. Groups, records,
 * variables and the captured log all come from the `VarTest` fixture; each case builds its own
 * groups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "storage/KelEnv.h"
#include "VarFixture.h"
#include "platform/TempDir.h"
#include "variables/Cnddscr.h"

namespace {

using kelda::ArcVarConfig;
using kelda::VAR;
using var_test::VarTest;

class VarCreateTest : public VarTest {};

TEST_F(VarCreateTest, CreateResults) {
    auto* w = Group("GW", "W");
    auto* g2 = Group("G2");
    ArcVarConfig c = Rec(u"V1", 'D');
    VAR* v = reinterpret_cast<VAR*>(1);

    EXPECT_EQ(VAR::CreateVar(nullptr, &v, w, 'W'), kelda::kVarErrNoRecord);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(log.CountPrefix("VAR::CreateVar:"), 1);

    EXPECT_EQ(VAR::CreateVar(&c, &v, nullptr, 'W'), kelda::kVarErrNoGroup);
    EXPECT_EQ(VAR::CreateVar(&c, &v, w, 'R'), kelda::kVarErrMode);
    EXPECT_EQ(VAR::CreateVar(&c, &v, w, 'N'), kelda::kVarErrMode);
    // A letter other than W, R, N is not tested against the group.
    ArcVarConfig other = Rec(u"V9", 'D');
    EXPECT_EQ(VAR::CreateVar(&other, &v, w, 'X'), 0);

    ASSERT_EQ(VAR::CreateVar(&c, &v, w, 'W'), 0);
    ASSERT_NE(v, nullptr);
    VAR* again = nullptr;
    ArcVarConfig lower = Rec(u"v1", 'D');
    // The name differs only in case and the kind is the same, so it counts as the same variable
    // even in another group. The log line names both the old and the new declaration.
    EXPECT_EQ(VAR::CreateVar(&lower, &again, g2, 'W'), kelda::kVarErrRedeclared);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(log.Count("Redeclaration:  Old=GW:V1,D-GW  New=G2:v1,D"), 1);
    // Another kind beside it is accepted.
    ArcVarConfig m = Rec(u"V1", 'M');
    EXPECT_EQ(VAR::CreateVar(&m, &again, g2, 'W'), 0);
    // Counts `V9` from the 'X' call and `V1`; the 'M' variable went into `g2`.
    EXPECT_EQ(w->VarCount(), 2u);
}

TEST_F(VarCreateTest, ChangeResults) {
    auto* g = Group("G", "WR");
    auto* g2 = Group("G2");
    VAR* v = Make(g, u"C1", 'D');
    ArcVarConfig c = Rec(u"C1", 'D');
    EXPECT_EQ(VAR::ChangeVar(v, nullptr, g, 'W'), kelda::kVarErrNoRecord);
    EXPECT_EQ(VAR::ChangeVar(v, &c, g, 'N'), kelda::kVarErrMode);
    ArcVarConfig renamed = Rec(u"C2", 'D');
    EXPECT_EQ(VAR::ChangeVar(v, &renamed, g, 'W'), kelda::kVarErrIdentity);
    ArcVarConfig rekind = Rec(u"C1", 'M');
    EXPECT_EQ(VAR::ChangeVar(v, &rekind, g, 'W'), kelda::kVarErrIdentity);
    // The variable now holds type 6, so a record asking for type 13 changes its identity.
    v->SetValueType(6, 'D');
    ArcVarConfig retype = Rec(u"C1", 'D', 10, 1, 0.0, 13);
    EXPECT_EQ(VAR::ChangeVar(v, &retype, g, 'W'), kelda::kVarErrIdentity);
    // The record matches, but `g2` is not the group that holds the variable.
    EXPECT_EQ(VAR::ChangeVar(v, &c, g2, 'W'), kelda::kVarErrOtherGroup);
    // `g` allows 'R', yet a change is refused in any mode but 'W'.
    EXPECT_EQ(VAR::ChangeVar(v, &c, g, 'R'), kelda::kVarErrMode);
    // Same name in other case, type 0 (keep): accepted.
    ArcVarConfig ok = Rec(u"c1", 'D', 30, 5);
    EXPECT_EQ(VAR::ChangeVar(v, &ok, g, 'W'), 0);
    EXPECT_EQ(v->Period(), 30);
    EXPECT_EQ(v->TimeStep(), 5);
}

TEST_F(VarCreateTest, EqualConditionTextKeepsTheCondition) {
    auto* g = Group("G");
    ArcVarConfig c = Rec(u"K", 'D');
    c.SetCondition(u"Cond1");
    VAR* v = nullptr;
    ASSERT_EQ(VAR::CreateVar(&c, &v, g, 'W'), 0);
    const kelda::CNDDSCR* first = v->Condition();
    ASSERT_NE(first, nullptr);
    ArcVarConfig same = c;
    same.SetCondition(u"COND1");
    ASSERT_EQ(VAR::ChangeVar(v, &same, g, 'W'), 0);
    // The texts differ only in case, so the same condition object is kept rather than rebuilt.
    EXPECT_EQ(v->Condition(), first);
    ArcVarConfig other = c;
    other.SetCondition(u"Cond2");
    ASSERT_EQ(VAR::ChangeVar(v, &other, g, 'W'), 0);
    ASSERT_NE(v->Condition(), nullptr);
    EXPECT_EQ(v->Condition()->Text(), u"Cond2");
    ArcVarConfig none = c;
    none.SetCondition(u"");
    ASSERT_EQ(VAR::ChangeVar(v, &none, g, 'W'), 0);
    EXPECT_EQ(v->Condition(), nullptr);
}

TEST_F(VarCreateTest, PeriodStepRetentionAndKindP) {
    auto* g = Group("G");
    struct Case {
        char kind;
        int32_t period, retention, step;
        int32_t wantPeriod, wantRetention, wantStep;
    };
    // Each row is the kind, the given period, retention and step, then the expected values. A
    // period or step of 0 or less becomes 1, and retention reads back as 0 for every kind listed.
    // Kind 'P' forces the period to 86400 whatever is given.
    const Case cases[] = {
        {'D', 0, 500, 0, 1, 0, 1},      {'M', -5, -1, 0, 1, 0, 1},
        {'Y', 60, 7, 2, 60, 0, 2},      {'H', 60, -7, 2, 60, 0, 2},
        {'P', 60, 99, 2, 86400, 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Names run `P0`, `P1`, … so that each row makes a distinct variable.
        std::u16string name = u"P" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        ArcVarConfig r = Rec(name, c.kind, static_cast<uint32_t>(c.period), 1);
        // In these records `SetPeriod` carries the retention and `SetCount` the step;
        // `Retention()` and `TimeStep()` read them back.
        r.SetPeriod(static_cast<uint32_t>(c.retention));
        r.SetCount(static_cast<uint16_t>(c.step));
        VAR* v = nullptr;
        ASSERT_EQ(VAR::CreateVar(&r, &v, g, 'W'), 0);
        EXPECT_EQ(v->Period(), c.wantPeriod) << c.kind;
        EXPECT_EQ(v->Retention(), c.wantRetention) << c.kind;
        EXPECT_EQ(v->TimeStep(), c.wantStep) << c.kind;
        if (c.kind == 'P') {
            EXPECT_EQ(v->Attributes(), 4u);
            EXPECT_EQ(v->GroupTimeConvention(), 8);
        }
    }
}

TEST_F(VarCreateTest, PrecisionAndHalfWidth) {
    auto* g = Group("G");
    ArcVarConfig neg = Rec(u"N", 'D', 10, 1, -1.0, 6);
    VAR* v = nullptr;
    ASSERT_EQ(VAR::CreateVar(&neg, &v, g, 'W'), 0);
    // A negative DX is cleared to 0 and marks the variable as having no dead band.
    EXPECT_EQ(v->DX(), 0.0);
    EXPECT_TRUE(v->DXFlag());

    ArcVarConfig one = Rec(u"O", 'D', 10, 1, 1.0, 6);
    ASSERT_EQ(VAR::CreateVar(&one, &v, g, 'W'), 0);
    EXPECT_FALSE(v->DXFlag());
    EXPECT_DOUBLE_EQ(v->DXHalf(), 0.875);

    ArcVarConfig flagged = Rec(u"F", 'D', 10, 1, 1.0, 6);
    flagged.SetAttributes(kelda::kAttrTestNullDx);
    ASSERT_EQ(VAR::CreateVar(&flagged, &v, g, 'W'), 0);
    EXPECT_TRUE(v->DXFlag());
    // The test attribute sets the flag even with DX 1, and the half width then comes out as 0.5.
    EXPECT_DOUBLE_EQ(v->DXHalf(), 0.5);

    ArcVarConfig nan = Rec(u"Q", 'D', 10, 1, std::nan(""), 6);
    ASSERT_EQ(VAR::CreateVar(&nan, &v, g, 'W'), 0);
    // A NaN DX sets the flag as a negative one does.
    EXPECT_TRUE(v->DXFlag());
}

// Retention of 'H' and 'B' against the group's limits (days).
class VarLimitsTest : public VarTest {};

// A queue link that reports fixed lower and upper limits, in days, to the group it is adopted by.
class LimitQueue : public kelda::DbQueueLink {
public:
    LimitQueue(int32_t lo, int32_t hi) : lo_(lo), hi_(hi) {}
    int32_t LimitLower() const override { return lo_; }
    int32_t LimitUpper() const override { return hi_; }

private:
    int32_t lo_, hi_;
};

TEST_F(VarLimitsTest, RetentionTable) {
    kelda_test::TempDir dir;
    struct Case {
        char kind;
        int32_t lo, hi;        // limits in days
        int64_t retention;     // configured, seconds
        int64_t want;          // seconds
        char access;
    };
    constexpr int64_t day = 86400;
    const int64_t max32 = std::numeric_limits<int32_t>::max();
    // For example, 'H' with limits 2 to 10 days: retention 0 takes the upper limit of 864000 s, 1
    // day is raised to 2 days, and 30 days is cut to 10. An upper limit of 30000 days exceeds
    // `int32`, so it stops at `INT32_MAX`. 'B' with a negative upper limit only applies the lower
    // one, and 'D' ignores the limits.
    const Case cases[] = {
        {'H', 2, 10, 0, 10 * day, 'W'},
        {'H', 2, 10, 1 * day, 2 * day, 'W'},
        {'H', 2, 10, 30 * day, 10 * day, 'W'},
        {'H', 2, 10, 5 * day, 5 * day, 'W'},
        {'H', 2, 10, 30 * day, 30 * day, 'R'},  // only a writing group is held
        {'H', 0, 0, 3 * day, 3 * day, 'W'},     // no limits
        {'H', 0, 30000, 0, max32, 'W'},         // kept within 32 bits
        {'B', 3, 20, 0, 20 * day, 'W'},
        {'B', 3, 20, 1 * day, 3 * day, 'W'},
        {'B', 3, -4, 1 * day, 3 * day, 'W'},    // no upper limit
        {'D', 3, 20, 1 * day, 0, 'W'},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string gname = "L" + std::to_string(n++);
        // The third argument sets the group's own access letter, so only the 'R' row lacks write
        // access.
        auto* g = Group(gname, "WRN", c.access);
        // Each case gets its own file group under the temporary directory, named after the group.
        FILEGRP* fg = FILEGRP::Create(2, 'W', gname, "", dir.path() + "/" + gname, nullptr);
        ASSERT_NE(fg, nullptr);
        fg->SetLimits('H', c.lo, c.hi);
        g->SetDbQueue(kelda::PDBQUEUE::Adopt(new LimitQueue(c.lo, c.hi)));
        ArcVarConfig r = Rec(u"R", c.kind);
        r.SetPeriod(static_cast<uint32_t>(c.retention));
        VAR* v = nullptr;
        ASSERT_EQ(VAR::CreateVar(&r, &v, g, 'W'), 0);
        EXPECT_EQ(v->Retention(), c.want) << gname << " " << c.kind;
        // The group is deleted within its case, so the next case starts without it.
        delete g;
    }
}

class VarDescrTest : public VarTest {};

TEST_F(VarDescrTest, NamesAndUntrustedObjects) {
    auto* g = Group("GROUP1");
    VAR* v = Make(g, u"ABC", 'D');
    EXPECT_EQ(v->GetName(), "ABC,D-GROUP1");
    EXPECT_EQ(kelda::VarDescr(v), "ABC,D-GROUP1");
    EXPECT_EQ(kelda::VarDescr(nullptr), "NULL");
    // A variable with no group prints its name and kind with no group suffix.
    VAR loose(nullptr, u"Z", 'M');
    EXPECT_EQ(loose.GetName(), "Z,M");

    // A variable whose validity count fell to 0 is not read.
    loose.SetValidity(0);
    char expect[64];
    // Addresses print as 16 upper-case hex digits.
    std::snprintf(expect, sizeof expect, "Var[%016llX]",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&loose)));
    EXPECT_EQ(kelda::VarDescr(&loose), expect);
    // Validity is restored so the variable reads normally again.
    loose.SetValidity(1);

    // A foreign object of the same size: no magic, so only its address.
    alignas(VAR) unsigned char foreign[sizeof(VAR)] = {};
    const VAR* f = reinterpret_cast<const VAR*>(foreign);
    std::snprintf(expect, sizeof expect, "Var[%016llX]",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f)));
    EXPECT_EQ(kelda::VarDescr(f), expect);
}

class VarStateTest : public VarTest {};

TEST_F(VarStateTest, WritableOnlyInStateNineWithModeW) {
    auto* g = Group("G");
    VAR* v = Make(g, u"S", 'D');
    {
        kelda::FileLock lock;
        // Preparing is done while a file lock is held, which ends with the scope.
        v->Prepare();
    }
    EXPECT_EQ(v->State(), kelda::DefaultVarState());
    EXPECT_TRUE(v->Active());
    EXPECT_FALSE(v->WriteAllowed());
    // `SetWritable` moves to the writable state; writing is allowed only there and only for a
    // mode-'W' variable.
    v->SetWritable();
    EXPECT_EQ(v->State(), kelda::kVarStateWritable);
    EXPECT_TRUE(v->WriteAllowed());
    // Once removed, the variable neither writes nor counts as active, whatever its state.
    v->SetRemoved(true);
    EXPECT_FALSE(v->WriteAllowed());
    EXPECT_FALSE(v->Active());

    // Made with mode 'R': even in the writable state it may not write and is not active.
    VAR* r = Make(g, u"S", 'M', 'R');
    r->SetWritable();
    EXPECT_FALSE(r->WriteAllowed());
    EXPECT_FALSE(r->Active());

    // A remote raw group's variable is never acquired.
    auto* remote = Group("REM");
    // Marks the group as remote, so its variable may write but is never active.
    remote->Net()->remote = 1;
    VAR* n = Make(remote, u"S", 'Y');
    n->SetWritable();
    EXPECT_TRUE(n->WriteAllowed());
    EXPECT_FALSE(n->Active());
}

}  // namespace
