// The aggregator plug-in loaded by name through the start and stop steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/Aggregatorlink.h"
#include "engine/IniDecl.h"
#include "hostlibs/HostLibPaths.h"
#include "storage/LogCapture.h"
#include "variables/Grp.h"

namespace {

using namespace kelda;

// TearDown stops the aggregator and clears the version override, so each test starts with no
// plug-in loaded and the real version reported.
class AggregatorLink : public ::testing::Test {
protected:
    void SetUp() override { AddHostLibDirs(); }
    void TearDown() override {
        StopAggregator();
        unsetenv("KELDA_AGGREGATOR_VERSION");
    }
    // The installed answers, put back at once.
    static AggregateTypes* Types() {
        // The setter gives back what was installed; putting it straight back reads the current
        // answers without changing them. Plugin follows the same pattern.
        AggregateTypes* t = SetAggregateTypes(nullptr);
        SetAggregateTypes(t);
        return t;
    }
    static DezaPlugin* Plugin() {
        DezaPlugin* p = SetDezaPlugin(nullptr);
        SetDezaPlugin(p);
        return p;
    }
};

TEST_F(AggregatorLink, StartLoadsThePluginAndInstallsItsAnswers) {
    kelda_test::LogCapture log;
    ASSERT_TRUE(StartAggregator());
    IAggregatorApi* api = AggregatorApi();
    ASSERT_NE(api, nullptr);
    EXPECT_NE(api->GetModuleHandle(), nullptr);
    EXPECT_EQ(log.CountPrefix("Aggregator API"), 0);
    EXPECT_EQ(log.Count("No Aggregator API"), 0);
    ASSERT_NE(Types(), nullptr);
    EXPECT_EQ(Types()->Code("QGood"), 21u);
    // Code gives 0 for "Avg" while CodeAgain resolves it to kAverage, so the two lookups differ on
    // this name.
    EXPECT_EQ(Types()->Code("Avg"), 0u);
    EXPECT_EQ(Types()->CodeAgain("Avg"), aggregator::kAverage);
    EXPECT_EQ(Types()->Members(aggregator::kRange),
              (std::vector<uint32_t>{aggregator::kMinimum, aggregator::kMaximum}));
    EXPECT_TRUE(Types()->Members(aggregator::kAverage).empty());
    EXPECT_EQ(Types()->Name(22), "QBad");
    ASSERT_NE(Plugin(), nullptr);
    uint32_t handle = 0, prop3 = 0;
    uint8_t prop1 = 9, prop2 = 9;
    EXPECT_TRUE(Plugin()->AggregateInfo("QBad", &handle, &prop1, &prop2, &prop3));
    EXPECT_EQ(handle, 22u);
    EXPECT_EQ(prop1, 1);
    EXPECT_EQ(prop2, 0);
    EXPECT_TRUE(Plugin()->AggregateInfo("Start", &handle, &prop1, &prop2, &prop3));
    EXPECT_EQ(handle, aggregator::kFirst);
    EXPECT_EQ(prop2, 1);

    // The plug-in's own lines reach the program log through the callback.
    aggregator::IAggregation* o = api->CreateAggregation(aggregator::kFileTimeOf1980, 600000000, 1, 0, nullptr);
    // With diagnostics on, ending the raw input of a one-interval aggregation makes the plug-in
    // write a line. The line reaches the program log through the callback and is counted below.
    o->SetDiagnostics(1);
    o->EndRawInput();
    o->Release();
    EXPECT_EQ(log.CountPrefix("Aggregation of 1 intervals"), 1);

    StopAggregator();
    EXPECT_EQ(AggregatorApi(), nullptr);
    EXPECT_EQ(Types(), nullptr);
    EXPECT_EQ(Plugin(), nullptr);
    // A second stop, with everything already cleared, must return quietly.
    StopAggregator();  // repeated: nothing left to do
}

TEST_F(AggregatorLink, AnOldVersionIsWarnedAboutAndUsed) {
    kelda_test::LogCapture log;
    // The overridden version makes the start log one warning line naming both versions, yet the
    // plug-in is still loaded and used.
    setenv("KELDA_AGGREGATOR_VERSION", "1.12", 1);
    ASSERT_TRUE(StartAggregator());
    EXPECT_NE(AggregatorApi(), nullptr);
    EXPECT_EQ(log.Count("Aggregator API 1.13 DLL 1.0"), 1);
}

TEST_F(AggregatorLink, MissingLibrary) {
    // UnloadAggregator must accept the null that the failed 64-bit load gave back.
    EXPECT_EQ(LoadAggregator(64), nullptr);  // no 64-bit plug-in is built
    UnloadAggregator(nullptr);
    IAggregatorApi* api = LoadAggregator(32);
    ASSERT_NE(api, nullptr);
    UnloadAggregator(api);
}

}  // namespace
