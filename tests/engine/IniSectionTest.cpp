// Loading a host section into the reader: whole-section blocks with their
// capacity negotiation and guard, and the entry-by-entry enumeration.
#include "engine/Ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeConfigHost.h"
#include "platform/CodePage.h"
#include "storage/LogCapture.h"

namespace {

using kelda::Ini;
using kelda_test::FakeConfigHost;
using kelda_test::LogCapture;

std::vector<std::string> Narrow(const std::vector<std::u16string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(platform::Utf16ToUtf8(s));
    return out;
}

using Strings = std::vector<std::string>;

TEST(IniSection, CapacityIsNegotiatedAndTheGuardPlacedAfterIt) {
    LogCapture log;
    FakeConfigHost host;
    // 3000 bytes: one pair whose value fills the rest.
    const std::string value(3000 - 2 - 1 - 1, 'v');
    host.Set("KELDA", {{"K", value}});
    Ini ini;
    ini.LoadSection("KELDA");
    EXPECT_EQ(host.capacities, (std::vector<int32_t>{0, 3000}));
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"K"});
    EXPECT_EQ(Narrow(ini.Values()), Strings{value});
    EXPECT_EQ(log.Count("=== Load KELDA section size = 3000"), 1);
    // The buffer only grows: a smaller section needs one call.
    host.Set("KELDA", {{"A", "1"}});
    host.capacities.clear();
    ini.LoadSection("KELDA");
    EXPECT_EQ(host.capacities, (std::vector<int32_t>{3000}));
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"A"});
}

TEST(IniSection, DamagedGuardKeepsTheListsAndIsLogged) {
    LogCapture log;
    FakeConfigHost host;
    host.Set("KELDA", {{"A", "1"}});
    Ini ini;
    ini.LoadSection("KELDA");
    ASSERT_EQ(Narrow(ini.Keys()), Strings{"A"});
    host.Set("KELDA", {{"B", "2"}});
    host.SetOverrun(2);
    ini.LoadSection("KELDA");
    EXPECT_EQ(log.Count("! Load KELDA section size = 5. Buffer too short!"), 1);
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"A"});
    // The guard is mended: the next good load succeeds.
    host.SetOverrun(0);
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"B"});
}

TEST(IniSection, EmptyValueDoesNotEndTheBlock) {
    FakeConfigHost host;
    host.Set("KELDA", {{"Version", "6.12"}, {"Debug", ""}, {"Variables", "a.def"}, {"X", ""}});
    Ini ini;
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), (Strings{"Version", "Debug", "Variables", "X"}));
    EXPECT_EQ(Narrow(ini.Values()), (Strings{"6.12", "", "a.def", ""}));
}

TEST(IniSection, BlockWithoutTerminatorIsReadOnlyUpToTheCapacity) {
    FakeConfigHost host;
    // No empty key at the end, and the last value has no NUL either.
    host.SetRawBlock(std::string("A\0" "1\0" "B\0" "22", 8));
    Ini ini;
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"A"});
    EXPECT_EQ(Narrow(ini.Values()), Strings{"1"});
    // A key cut by the capacity is not taken either.
    host.SetRawBlock(std::string("A\0" "1\0" "BB", 6));
    Ini fresh;
    fresh.LoadSection("KELDA");
    EXPECT_EQ(Narrow(fresh.Keys()), Strings{"A"});
}

TEST(IniSection, KeysAndValuesAreTrimmed) {
    FakeConfigHost host;
    host.Set("KELDA", {{"  APIDiag \t", " Yes  "}});
    Ini ini;
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"APIDiag"});
    EXPECT_EQ(Narrow(ini.Values()), Strings{"Yes"});
    host.SetWholeSection(false);
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), Strings{"APIDiag"});
    EXPECT_EQ(Narrow(ini.Values()), Strings{"Yes"});
}

TEST(IniSection, EntryByEntrySkipsNullPointers) {
    FakeConfigHost host;
    host.SetWholeSection(false);
    host.Set("KELDA", {{"A", "1"}, {"<null>", "2"}, {"C", "<null>"}, {"D", ""}, {"E", "5"}});
    Ini ini;
    ini.LoadSection("KELDA");
    EXPECT_EQ(Narrow(ini.Keys()), (Strings{"A", "D", "E"}));
    EXPECT_EQ(Narrow(ini.Values()), (Strings{"1", "", "5"}));
    EXPECT_TRUE(host.capacities.empty());
}

TEST(IniSection, MissingWholeSectionKeepsWhatWasLoaded) {
    for (bool whole : {true, false}) {
        FakeConfigHost host;
        host.SetWholeSection(whole);
        host.Set("KELDA", {{"A", "1"}});
        Ini ini;
        ini.LoadSection("KELDA");
        host.Remove("KELDA");
        ini.LoadSection("KELDA");
        if (!whole) {
            // Entry by entry starts new lists: a missing section reads empty.
            EXPECT_TRUE(ini.Keys().empty());
            continue;
        }
        EXPECT_EQ(Narrow(ini.Keys()), Strings{"A"});
        // The whole-section entry is asked twice, and gives nothing either time.
        EXPECT_EQ(host.capacities.size(), 4u);
    }
}

}  // namespace
