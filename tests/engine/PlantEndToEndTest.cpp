// The example plant run in this process for a while: the start reads the
// plant's configuration, the archive runs against the simulated manager, the
// stop ends it, and the day files, decoded through the storage layer, hold
// what the manager simulated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "PlantRun.h"
#include "engine/IniDecl.h"
#include "platform/Library.h"
#include "storage/Utckelda.h"
#include "variables/Cnd.h"
#include "variables/FileCensus.h"

namespace {

class PlantEndToEndTest : public kelda_test::PlantRunTest {};

TEST_F(PlantEndToEndTest, TheDayFilesHoldWhatTheManagerSimulated) {
    StartPlant([this] {
        // The first feed pump runs through the whole run, the second one stays
        // off; the manager notifies changes only, so it notifies neither.
        brmen.DefineConst("FEED_PUMP_1", 1, 1.0);
        brmen.DefineConst("FEED_PUMP_2", 1, 0.0);
    });
    RunFor(8);
    const double energy = brmen.GetDouble("ENERGY_COUNTER");
    KELDA_COMMAND(0x100);
    // A count the manager gave after the read above but before the
    // variables were disconnected is stored as well.
    const double energyAtStop = brmen.GetDouble("ENERGY_COUNTER");
    LeavePlant();
    ASSERT_EQ(kelda::StopPhase(), 4);

    // Every group of the plant has its day file with its variables.
    std::map<std::string, std::vector<kelda::CensusSample>> samples;
    for (const char* group : {"boiler", "turbine", "system"}) {
        std::vector<kelda::CensusFile> files;
        ASSERT_GE(kelda::TakeFileCensus(plant + "/data/" + group, true, &files), 1) << group;
        for (const kelda::CensusFile& f : files) {
            EXPECT_GE(f.open_status, 0) << f.name;
            EXPECT_GE(f.list_status, 1) << f.name;
            for (const kelda::CensusVar& v : f.vars) {
                EXPECT_EQ(v.errors, 0) << f.name << " " << v.name;
                auto& into = samples[v.name];
                into.insert(into.end(), v.values.begin(), v.values.end());
            }
        }
    }
    EXPECT_EQ(samples.size(), 14u);
    if (kelda::Hooks().var_step == nullptr) {
        GTEST_SKIP() << "the per-second input path is not built yet: no samples to compare";
    }
    // The energy counter counts up by one each second: its samples are
    // consecutive counts up to the manager's value at the stop.
    const auto& counter = samples["ENERGY_COUNTER"];
    ASSERT_GE(counter.size(), 5u);
    for (size_t i = 1; i < counter.size(); ++i) {
        EXPECT_GT(counter[i].time, counter[i - 1].time);
        EXPECT_GT(counter[i].value, counter[i - 1].value);
    }
    EXPECT_LE(counter.back().value, energyAtStop);
    EXPECT_GE(counter.back().value, energy - 2);
    // The feed water flow is archived while a feed pump runs: every second,
    // with the values of the manager's sine of 30 around 110 (and its 2 %
    // noise).
    const auto& flow = samples["FEED_WATER_FLOW"];
    EXPECT_GE(flow.size(), 5u);
    for (size_t i = 0; i < flow.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(flow[i].time, flow[i - 1].time);
        }
        EXPECT_GE(flow[i].value, 110 - 30 * 1.02 - 0.1);
        EXPECT_LE(flow[i].value, 110 + 30 * 1.02 + 0.1);
    }
    // Pumps are 0 or 1.
    for (const char* pump : {"FEED_PUMP_1", "FEED_PUMP_2"}) {
        for (const kelda::CensusSample& s : samples[pump]) {
            EXPECT_TRUE(s.value == 0.0 || s.value == 1.0) << pump << " " << s.value;
        }
    }
}

// A link after a stop and KELDA_DELINK reads the configuration again,
// conditions included: the earlier run's conditions go with its condition
// variables, so that none is declared twice and kept pointing at a variable
// that is gone.
TEST_F(PlantEndToEndTest, ALinkAfterDelinkDeclaresThePlantsConditionsAnew) {
    StartPlant();
    RunFor(1);
    KELDA_COMMAND(0x100);
    ASSERT_EQ(kelda::StopPhase(), 4);
    ASSERT_EQ(KELDA_DELINK(), 0);
    constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    ASSERT_EQ(KELDA_LINK(), kVersion);
    EXPECT_EQ(kelda::CND::Count(), 1u);
    RunFor(1);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
    int doubled = 0;
    for (const std::string& line : log.LogLines())
        doubled += line.find("Double PUMPS_RUNNING condition definition") != std::string::npos ? 1 : 0;
    EXPECT_EQ(doubled, 0);
}

}  // namespace

namespace {

// The stop releases the database queues and empties their dictionary, so that
// a link after KELDA_DELINK declares each database once again.
TEST_F(PlantEndToEndTest, ALinkAfterDelinkDeclaresEachDatabaseOnce) {
    StartPlant([this] {
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "Archives = DBTEST, DEZUR, db\n";
    });
    ASSERT_TRUE(kelda::FindDatabase("DBTEST"));
    RunFor(1);
    KELDA_COMMAND(0x100);
    ASSERT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(kelda::DatabaseCount(), 0u);
    ASSERT_EQ(KELDA_DELINK(), 0);
    constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    ASSERT_EQ(KELDA_LINK(), kVersion);
    // The plant's own database group and the one added.
    EXPECT_EQ(kelda::DatabaseCount(), 2u);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(log.CountPrefix("The DBTEST database name has been already declared"), 0);
    EXPECT_EQ(log.CountPrefix("The PLANTDB database name has been already declared"), 0);
}

}  // namespace

namespace {

// The live read channels of the SQLite driver, asked of a handle of its own
// that goes again at once (holding it would keep the library loaded).
int32_t DezurLiveChannels() {
    void* lib = platform::LoadLibraryByName("DEZUR");
    auto live = reinterpret_cast<int32_t (*)()>(platform::GetLibrarySymbol(lib, "BrdbLiveChannels"));
    const int32_t n = live != nullptr ? live() : -1;
    platform::FreeLibraryHandle(lib);
    return n;
}

// A channel still open on a database variable when the archive stops: the
// stop closes it, releasing its cursor while the driver's library is still
// loaded (after the queue's finalisation the cursor's code would be gone),
// and a close after the stop finds nothing left to release.
TEST_F(PlantEndToEndTest, TheStopReleasesADatabaseCursorBeforeItsDriverGoes) {
    StartPlant([this] {
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "Archives = DBTEST, DEZUR, " << plant << "/\n"
            << "WriteArchives = DBVARS, STANDARD, data/dbvars, HD30-30\n"
            << "Variables = dbvars.def, DBTEST\n";
        std::ofstream def(plant + "/dbvars.def");
        def << "DB_PRESSURE, B, 1, 0, 1, 0\n";
        brmen.DefineConst("DB_PRESSURE", 1, 5.0);
    });

    KELDA_CHAN chan = KELDA_OPEN("DB_PRESSURE", 'B');
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(DezurLiveChannels(), 1) << "the channel reads through a cursor of the driver";
    KELDA_COMMAND(0x100);
    ASSERT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(kelda::DatabaseCount(), 0u);
    EXPECT_LT(KELDA_CLOSE(chan), 0);
}

}  // namespace
