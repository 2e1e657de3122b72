#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "VarFixture.h"
#include "platform/CodePage.h"

namespace {

using kelda::FindNextVarW;
using kelda::FindVarW;
using kelda::VAR;
using var_test::VarTest;

class VarMapTest : public VarTest {};

TEST_F(VarMapTest, LookupIgnoresCaseOfNameAndKind) {
    auto* g = Group("G1");
    VAR* d = Make(g, u"PUMP_1", 'D');
    EXPECT_EQ(FindVarW(u"pump_1", 'd'), d);
    EXPECT_EQ(kelda::VarMap::Instance().FindByDef(u"Pump_1", 'D'), d);
    EXPECT_EQ(FindVarW(u"", 'D'), nullptr);
    EXPECT_EQ(FindVarW(u"OTHER", 'D'), nullptr);
}

TEST_F(VarMapTest, DefaultSlotIsTheFirstKindEntered) {
    auto* g = Group("G1");
    VAR* m = Make(g, u"T", 'M');
    VAR* y = Make(g, u"T", 'Y');
    const kelda::TArcTypes* e = kelda::VarMap::Instance().FindVar(u"t");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DefaultSlot(), 2);
    // No 'H' variable and no alias: the default one.
    EXPECT_EQ(FindVarW(u"T", 'H'), m);
    EXPECT_EQ(FindVarW(u"T", 'Y'), y);
    EXPECT_EQ(FindVarW(u"T", '*'), m);
    EXPECT_EQ(FindVarW(u"T", '>'), m);
}

TEST_F(VarMapTest, LessThanSignIsTheDatabaseKind) {
    auto* g = Group("G1");
    Make(g, u"T", 'D');
    VAR* b = Make(g, u"T", 'B');
    EXPECT_EQ(FindVarW(u"T", '<'), b);
    EXPECT_EQ(kelda::KindSlot('<'), 0);
    EXPECT_EQ(kelda::KindSlot('x'), 255);
}

TEST_F(VarMapTest, TypeAliasFallsBackOnlyWhenTheKindIsMissing) {
    auto* g = Group("G1");
    Make(g, u"A", 'M');
    VAR* d = Make(g, u"A", 'D');
    EXPECT_TRUE(kelda::SetTypeAlias('H', 'd'));
    EXPECT_EQ(FindVarW(u"a", 'h'), d);
    VAR* h = Make(g, u"A", 'H');
    EXPECT_EQ(FindVarW(u"a", 'h'), h);
    EXPECT_FALSE(kelda::SetTypeAlias('P', 'D'));
    EXPECT_FALSE(kelda::SetTypeAlias('X', 'D'));
    EXPECT_FALSE(kelda::SetTypeAlias('D', 'P'));
}

TEST_F(VarMapTest, NextVisitsDefaultThenOtherKindsInSlotOrder) {
    auto* g = Group("G1");
    VAR* y = Make(g, u"N", 'Y');
    VAR* d = Make(g, u"N", 'D');
    VAR* m = Make(g, u"N", 'M');
    VAR* v = FindVarW(u"n", '*');
    EXPECT_EQ(v, y);
    v = FindNextVarW(v, u"N", '*');
    EXPECT_EQ(v, d);
    v = FindNextVarW(v, u"N", '*');
    EXPECT_EQ(v, m);
    EXPECT_EQ(FindNextVarW(v, u"N", '*'), nullptr);
    // Another name starts afresh.
    EXPECT_EQ(FindNextVarW(m, u"other", '*'), nullptr);
}

TEST_F(VarMapTest, AddRefusesTakenSlotAndLettersWithoutSlot) {
    auto* g = Group("G1");
    VAR* d = Make(g, u"S", 'D');
    kelda::TArcTypes e(d);
    EXPECT_EQ(e.Add(d), 1);
    EXPECT_EQ(e.Add(nullptr), 0);
    VAR star(g, u"S", '*');
    EXPECT_EQ(e.Add(&star), 0);
    VAR y(g, u"S", 'y');
    EXPECT_EQ(e.Add(&y), 'Y');
}

TEST_F(VarMapTest, AggregateGroupVariablesStayOutOfTheRegistry) {
    auto* g = Group("G1");
    auto* deza = new kelda::GrpDeza(g, "m1", "AVG", 60, 'M', 0, 0, 0);  // deleted with all groups
    deza->SetOption1();
    kelda::ArcVarConfig c = Rec(u"AGG", 'D');
    VAR* v = nullptr;
    ASSERT_EQ(VAR::CreateVar(&c, &v, deza, 'W'), 0);
    EXPECT_EQ(v->RegistryEntry(), nullptr);
    EXPECT_EQ(FindVarW(u"AGG", 'D'), nullptr);
    EXPECT_EQ(deza->VarCount(), 1u);
}

TEST_F(VarMapTest, DeletedGroupLeavesNoEntryBehind) {
    auto* g = Group("G1");
    Make(g, u"X", 'D');
    Make(g, u"X", 'M');
    auto* g2 = Group("G2");
    VAR* keep = Make(g2, u"X", 'Y');
    delete g;
    EXPECT_EQ(FindVarW(u"X", 'D'), keep);  // falls back to the default
    EXPECT_EQ(FindVarW(u"X", '*'), keep);
    delete g2;
    EXPECT_EQ(kelda::VarMap::Instance().FindVar(u"X"), nullptr);
    EXPECT_EQ(kelda::VarMap::Instance().Size(), 0u);
    EXPECT_EQ(kelda::GRP::Find("G1"), nullptr);
    // Linked again: nothing old is found.
    auto* g3 = Group("G1");
    VAR* again = Make(g3, u"X", 'D');
    EXPECT_EQ(FindVarW(u"X", 'D'), again);
    EXPECT_EQ(kelda::GRP::Find("g1"), g3);
}

// Variables that go one by one, in any order: the group's list keeps the
// others in their order of creation, and the registry finds exactly them.
TEST_F(VarMapTest, VariablesRemovedInAnyOrderLeaveTheOthersInOrder) {
    auto* g = Group("G1");
    auto* other = Group("G2");
    std::vector<VAR*> made;
    for (int i = 0; i < 300; ++i) {
        const std::u16string name = u"V" + platform::Utf8ToUtf16(std::to_string(i));
        // Every fifth name has a second kind in another group.
        made.push_back(Make(g, name, 'D'));
        if (i % 5 == 0) Make(other, name, 'M');
    }
    std::vector<size_t> order(made.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(23);
    std::shuffle(order.begin(), order.end(), rng);
    // The first and the last made go among the first removed.
    std::iter_swap(std::find(order.begin(), order.end(), 0u), order.begin());
    std::iter_swap(std::find(order.begin(), order.end(), made.size() - 1), order.begin() + 1);
    std::vector<bool> gone(made.size(), false);
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        delete made[i];
        gone[i] = true;
        if (k % 37 != 0 && k + 1 != order.size()) continue;
        std::vector<VAR*> expected;
        for (size_t j = 0; j < made.size(); ++j)
            if (!gone[j]) expected.push_back(made[j]);
        ASSERT_EQ(g->Vars(), expected) << "after " << k + 1 << " removals";
        for (size_t j = 0; j < made.size(); ++j) {
            const std::u16string name = u"V" + platform::Utf8ToUtf16(std::to_string(j));
            EXPECT_EQ(kelda::VarMap::Instance().FindKind(kelda::VarMap::KeyOf(name), 'D'),
                      gone[j] ? nullptr : made[j])
                << j;
            // The other kind of the name is still found, now as the default.
            if (j % 5 == 0) {
                EXPECT_NE(FindVarW(name, '*'), nullptr) << j;
            }
        }
    }
    EXPECT_TRUE(g->Vars().empty());
    EXPECT_EQ(kelda::VarMap::Instance().Size(), 60u);
    EXPECT_EQ(other->VarCount(), 60u);
}

// A variable renamed after it was entered still leaves its entry.
TEST_F(VarMapTest, RenamedVariableLeavesItsEntry) {
    auto* g = Group("G1");
    VAR* b = Make(g, u"B", 'D');
    VAR* z = Make(g, u"Z", 'D');
    Make(g, u"X", 'M');
    z->SetName(u"B");  // the name of another entry
    delete z;
    EXPECT_EQ(kelda::VarMap::Instance().FindVar(u"Z"), nullptr);
    EXPECT_EQ(FindVarW(u"B", 'D'), b);
    EXPECT_EQ(kelda::VarMap::Instance().Size(), 2u);
    ASSERT_EQ(g->VarCount(), 2u);
    EXPECT_EQ(g->Vars()[0], b);
}

// The aggregation manager walks only the entries with aggregates, by key:
// an entry joins when one of its variables gets aggregates, leaves with its
// last variable, and an entry whose aggregates went may stay until a walk
// drops it.
TEST_F(VarMapTest, EntriesWithAggregatesAreListedInKeyOrder) {
    auto* g = Group("G1");
    auto* other = Group("G2");
    int collection = 0;
    std::vector<std::u16string> names;
    std::vector<VAR*> made;
    for (int i = 0; i < 200; ++i) {
        names.push_back(u"v" + platform::Utf8ToUtf16(std::to_string(i * 7919 % 1000)));
        made.push_back(Make(g, names.back(), 'D'));
    }
    std::mt19937 rng(5);
    std::vector<size_t> chosen;  // indices of the names given aggregates
    std::vector<VAR*> given;     // their variables with aggregates
    for (size_t i = 0; i < made.size(); ++i) {
        if (rng() % 4 != 0) continue;
        // Every other one through a second kind of the name.
        VAR* v = i % 2 == 0 ? made[i] : Make(other, names[i], 'M');
        v->SetDezaCollection(&collection);
        chosen.push_back(i);
        given.push_back(v);
    }
    ASSERT_GT(chosen.size(), 20u);
    // One entry goes altogether (both kinds), one loses only the kind with
    // aggregates.
    const size_t goneAll = 3, goneKind = 4;
    const std::u16string keyAll = kelda::VarMap::KeyOf(names[chosen[goneAll]]);
    const std::u16string keyKind = kelda::VarMap::KeyOf(names[chosen[goneKind]]);
    if (given[goneAll] != made[chosen[goneAll]]) delete given[goneAll];
    delete made[chosen[goneAll]];
    if (given[goneKind] == made[chosen[goneKind]]) {
        given[goneKind]->SetDezaCollection(nullptr);
    } else {
        delete given[goneKind];
    }
    std::vector<std::u16string> expected;
    for (size_t k = 0; k < chosen.size(); ++k)
        if (k != goneAll && k != goneKind) expected.push_back(kelda::VarMap::KeyOf(names[chosen[k]]));
    std::sort(expected.begin(), expected.end());
    auto& map = kelda::VarMap::Instance();
    std::vector<std::u16string> listed;
    for (auto it = map.AggregatedBegin(); it != map.AggregatedEnd();) {
        ASSERT_EQ(map.FindVar(it->first), it->second);
        ASSERT_EQ(it->second->Key(), it->first);
        if (!it->second->HasAggregates()) {
            it = map.DropAggregated(it);
            continue;
        }
        listed.emplace_back(it->first);
        ++it;
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(map.AggregatedSize(), expected.size());
    EXPECT_NE(map.FindVar(keyKind), nullptr);  // the entry itself stays
    EXPECT_EQ(map.FindVar(keyAll), nullptr);
    // A walk resumes at the first listed key not below the one it kept.
    const auto next = std::upper_bound(expected.begin(), expected.end(), keyKind);
    const auto from = map.AggregatedFrom(keyKind);
    ASSERT_EQ(from == map.AggregatedEnd(), next == expected.end());
    if (next != expected.end()) {
        EXPECT_EQ(from->first, *next);
    }
}

}  // namespace
