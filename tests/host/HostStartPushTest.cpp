// kelda-host starting a plant of many pushed ("ALL") variables while the
// stand-in manager answers every push registration at once with the
// variable's current value (BRMEN_PUSH_AT_ONCE): those values come on the
// manager's thread while the archive is still reading its definitions and
// preparing the variables, and the start must neither touch a variable it is
// preparing from that thread nor lose the values. A const variable gets that
// one value only; the others change every second from then on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostDbPlant.h"
#include "platform/TempDir.h"

namespace {

using host_test::DbEngine;
using host_test::DbPlantGroup;
using host_test::DbPlantVar;
using host_test::DbRow;
using host_test::HostDbPlant;
using host_test::PlantValues;

// Enough variables that the start takes a while; one in four changes every
// second, the others are constant.
constexpr int kVars = 2000;

bool Changing(int i) {
    return i % 4 == 3;
}

// A UTC group: a value stored with the variable's time convention carries
// the UTC flag.
DbPlantGroup PushedGroup() {
    DbPlantGroup g{"STARTPUSH", true, false, {}};
    for (int i = 0; i < kVars; ++i) {
        DbPlantVar v;
        v.name = "SP" + std::to_string(10000 + i);
        v.attributes = "ALL";
        if (Changing(i)) {
            v.wave = "sine";
            v.period = 37;
            v.amplitude = 10;
            v.offset = 100;
        } else {
            v.wave = "const";
            v.offset = 1000 + i;  // a value of its own
        }
        g.vars.push_back(v);
    }
    return g;
}

TEST(HostStartPushTest, ValuesPushedWhileTheArchiveStartsAreStoredOnceEach) {
    kelda_test::TempDir dir;
    HostDbPlant plant(DbEngine::kSqlite, dir.path() + "/plant");
    const DbPlantGroup g = PushedGroup();
    plant.Add(g);
    plant.AddEnv("BRMEN_PUSH_AT_ONCE=1");
    ASSERT_TRUE(plant.Write());
    PlantValues values(plant.Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());

    const uint32_t begin = host_test::ArchiveNowUtc();
    const std::unique_ptr<host_test::Child> child = plant.Start(3);
    ASSERT_TRUE(child->Started());
    // Every value given at a registration was given before the start ended.
    // A start of this many variables takes about six times the work of a
    // small plant's (3 s against 0.5 s on an idle machine, sanitized): a
    // loaded run is given five minutes for it, where a small plant's start
    // is given two.
    ASSERT_TRUE(child->WaitForLine("kelda-host: archive version", 300000)) << child->Text();
    const uint32_t running = host_test::ArchiveNowUtc();
    child->Drain(120000);
    const int exit = child->Wait();
    const uint32_t end = host_test::ArchiveNowUtc();
    ASSERT_EQ(exit, 0) << child->Text();

    EXPECT_EQ(plant.Query(g.name, "SELECT count(*) FROM kelda_archive")[0][0],
              std::to_string(kVars));
    // No value went to a key that is no variable's.
    EXPECT_EQ(plant.Query(g.name,
                          "SELECT count(*) FROM kelda_record WHERE archive_id NOT IN"
                          " (SELECT id FROM kelda_archive)")[0][0],
              "0");
    constexpr unsigned kUtcGood = 0xC0u | 0x4000u;
    for (int i = 0; i < kVars; ++i) {
        const DbPlantVar& v = g.vars[static_cast<size_t>(i)];
        SCOPED_TRACE(v.name);
        const std::vector<DbRow> rows = plant.Rows(g.name, v.name);
        ASSERT_FALSE(rows.empty());
        // The value of the registration: its second lies before the start ended.
        EXPECT_GE(rows.front().t, begin);
        EXPECT_LE(rows.front().t, running);
        if (!Changing(i)) {
            // That value only, once.
            ASSERT_EQ(rows.size(), 1u);
        }
        uint32_t previous = 0;
        for (const DbRow& r : rows) {
            const std::string at = "row at " + std::to_string(r.t);
            EXPECT_GT(r.t, previous) << at;
            previous = r.t;
            EXPECT_LE(r.t, end) << at;
            EXPECT_EQ(host_test::DateTimeSecond(r.valueStamp), r.t) << at;
            const double given = Changing(i) ? values.At(v.name, r.t) : v.offset;
            EXPECT_EQ(r.Value(), given) << at;
            EXPECT_EQ(r.status, kUtcGood) << at;
            EXPECT_EQ(r.sourceStatus, kUtcGood) << at;
        }
    }
}

}  // namespace
