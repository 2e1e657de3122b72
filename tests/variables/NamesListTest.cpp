/*
 * Checks how BrNamesList decides whether a name passes and which value an entry keeps. Names
 * compare without regard to case or surrounding spaces, a leading "~" makes an exclusion and "*"
 * takes in every name. A table of cases drives Match, and single tests cover Add, Get, ExcludeGet,
 * IncludeGet, Put and IsEmpty.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "variables/NamesList.h"

namespace {

using kelda::BrNamesList;

struct MatchCase {
    std::vector<std::u16string> entries;
    std::u16string name;
    bool match;
};

// Lets gtest label a failing table row by its entry count and expected result instead of printing
// the UTF-16 fields.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.entries.size() << " entries, " << (c.match ? "match" : "no match");
}

class NamesListMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NamesListMatch, Table) {
    const MatchCase& c = GetParam();
    BrNamesList list;
    // Every entry gets the same pointer, since Match depends only on the names.
    int dummy = 0;
    for (const auto& e : c.entries) list.Add(e, &dummy);
    EXPECT_EQ(list.Match(c.name), c.match);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesListMatch,
    ::testing::Values(
        // Empty list: nothing passes.
        MatchCase{{}, u"PUMP", false},
        // Includes only.
        MatchCase{{u"Pump"}, u"  pump ", true}, MatchCase{{u"Pump"}, u"VALVE", false},
        // Exclusions only: every name not excluded passes.
        MatchCase{{u"~PUMP"}, u"VALVE", true}, MatchCase{{u"~PUMP"}, u" pump", false},
        // Wildcard.
        MatchCase{{u"*"}, u"anything", true}, MatchCase{{u"*", u"~PUMP"}, u"VALVE", true},
        MatchCase{{u"*", u"~PUMP"}, u"Pump", false},
        // Includes and exclusions: excluded loses, else the include decides.
        MatchCase{{u"Alfa", u"~Alfa"}, u"alfa", false},
        MatchCase{{u"Alfa", u"~Beta"}, u"beta", false},
        MatchCase{{u"Alfa", u"~Beta"}, u"gamma", false},
        MatchCase{{u"Alfa", u"~Beta"}, u"ALFA", true}));

// Once "*" is in the list, Add of a plain name returns nullptr, so Get finds no entry under that
// name.
TEST(NamesList, WildcardCoversLaterNamesAndGivesNoValue) {
    BrNamesList list;
    int a = 1, b = 2;
    EXPECT_EQ(list.Add(u"*", &a), &a);
    EXPECT_EQ(list.Add(u"Pump", &b), nullptr);
    EXPECT_EQ(list.Get(u"Pump"), nullptr);
    EXPECT_EQ(list.Get(u"*"), &a);
}

// A name equal after trimming and case folding returns the value stored first; exclusions keep
// their own values, apart from includes.
TEST(NamesList, RepeatedNameKeepsFirstValue) {
    BrNamesList list;
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(list.Add(u"Alfa", &a), &a);
    EXPECT_EQ(list.Add(u" ALFA ", &b), &a);
    EXPECT_EQ(list.Add(u"~Alfa", &c), &c);
    EXPECT_EQ(list.Add(u"~alfa", &b), &c);
    EXPECT_FALSE(list.Match(u"Alfa"));
    EXPECT_EQ(list.Get(u"alfa"), &a);
    EXPECT_EQ(list.ExcludeGet(u"alfa"), &c);
}

TEST(NamesList, EmptyNameAddsNothingAndExclusionsDoNotCountAsEntries) {
    BrNamesList list;
    int a = 1;
    EXPECT_EQ(list.Add(u"   ", &a), nullptr);
    EXPECT_TRUE(list.IsEmpty());
    list.Add(u"~PUMP", &a);
    EXPECT_TRUE(list.IsEmpty());
    list.Add(u"VALVE", &a);
    EXPECT_FALSE(list.IsEmpty());
}

// A second Put of the same name hands back the value stored first, as Add does.
TEST(NamesList, PutStoresUnderTheWildcard) {
    BrNamesList list;
    int a = 1, b = 2;
    list.Add(u"*", &a);
    EXPECT_EQ(list.Put(u"G1", &b), &b);
    EXPECT_EQ(list.IncludeGet(u"g1"), &b);
    EXPECT_EQ(list.Put(u"G1", &a), &b);
}

}  // namespace
