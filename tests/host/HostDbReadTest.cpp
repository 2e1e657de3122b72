// Database variables that kelda-host archived through its writer, read back
// through kelda-host's own read-back (KELDA_READRECS64 on a channel in UTC)
// while it runs, on SQLite files and the private PostgreSQL server: every
// record read equals the row SQL reads at that time (value and status), every
// row of the range is read once, and the values are the ones the stand-in
// manager gave. A group in local time and one in UTC with its group mark.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HostDbPlant.h"
#include "RecordsCsv.h"
#include "platform/TempDir.h"

namespace {

using host_test::CsvRecord;
using host_test::DbEngine;
using host_test::DbPlantGroup;
using host_test::DbPlantVar;
using host_test::DbRow;
using host_test::HostDbPlant;
using host_test::HostRun;

class HostDbReadTest : public ::testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override {
        if (GetParam() == DbEngine::kPostgres && !db_test::PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << db_test::PgServer::Get().Reason();
    }
    kelda_test::TempDir dir_;
};

DbPlantGroup ReadGroup(const std::string& name, bool utc) {
    DbPlantGroup g{name, utc, utc, {}};
    const std::string p = utc ? "U_" : "L_";
    DbPlantVar d;
    d.name = p + "DOUBLE";
    g.vars.push_back(d);
    DbPlantVar i;
    i.name = p + "INT32";
    i.type = "int32";
    i.amplitude = 1e6;
    g.vars.push_back(i);
    DbPlantVar m;
    m.name = p + "TEN";
    m.interval = 10;
    m.step = 5;
    g.vars.push_back(m);
    return g;
}

TEST_P(HostDbReadTest, RecordsReadBackEqualTheRowsAndTheManagersValues) {
    HostDbPlant plant(GetParam(), dir_.path() + "/plant");
    plant.Add(ReadGroup("DBLOC", false));
    plant.Add(ReadGroup("DBUTC", true));
    ASSERT_TRUE(plant.Write());
    host_test::PlantValues values(plant.Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());

    // The range ends well before the read at the end of the run, so that
    // every row of it is stored by then.
    const uint32_t begin = host_test::ArchiveNowUtc();
    const uint32_t from = begin + 2, to = begin + 8;
    const std::string csv = dir_.path() + "/records.csv";
    std::vector<std::string> args{"--read-back", "--read-from", std::to_string(from),
                                  "--read-to", std::to_string(to), "--records", csv};
    for (const DbPlantGroup& g : plant.Groups()) {
        for (const DbPlantVar& v : g.vars) {
            args.push_back("--read");
            args.push_back(v.name + ":B");
        }
    }
    const HostRun run = plant.Run(12, args);
    ASSERT_EQ(run.exit, 0) << run.output;
    std::vector<CsvRecord> records;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(csv, &records, &why)) << why;
    std::map<std::string, std::vector<CsvRecord>> byName;
    for (const CsvRecord& r : records) byName[r.name].push_back(r);

    for (const DbPlantGroup& g : plant.Groups()) {
        const int32_t off = g.utc ? 0 : host_test::LocalOffset(to);
        for (const DbPlantVar& v : g.vars) {
            SCOPED_TRACE(v.name);
            // The rows by their UTC time.
            std::map<uint32_t, DbRow> rows;
            for (const DbRow& r : plant.Rows(g.name, v.name)) rows[r.t - static_cast<uint32_t>(off)] = r;
            const std::vector<CsvRecord>& got = byName[v.name];
            ASSERT_FALSE(got.empty()) << run.output;
            std::map<uint32_t, int> seen;
            for (size_t i = 0; i < got.size(); ++i) {
                const CsvRecord& r = got[i];
                const std::string at = "record at " + std::to_string(r.time);
                EXPECT_EQ(r.kind, 'B');
                if (i > 0) {
                    EXPECT_GT(r.time, got[i - 1].time) << at;
                }
                if (r.result != 0) continue;  // a hole between rows
                const auto row = rows.find(r.time);
                ASSERT_NE(row, rows.end()) << at << ": no such row";
                EXPECT_EQ(r.value, row->second.Value()) << at;
                // Read in UTC: a local row's time is converted and marked so.
                EXPECT_EQ(r.status, row->second.status | 0x4000u) << at;
                // The value of its second as the manager gave it.
                const uint32_t vs = host_test::DateTimeSecond(row->second.valueStamp) - static_cast<uint32_t>(off);
                bool found = false;
                for (uint32_t s = vs - v.step / 2; s < vs - v.step / 2 + v.step; ++s)
                    found = found || values.At(v.name, s) == r.value;
                EXPECT_TRUE(found) << at;
                ++seen[r.time];
                // Only the one record before the range's begin that a read
                // starts with.
                if (r.time < from) {
                    EXPECT_EQ(i, 0u) << at;
                }
                EXPECT_LE(r.time, to) << at;
            }
            // Every row of the range read once.
            size_t inRange = 0;
            for (const auto& [t, row] : rows) {
                if (t < from || t > to) continue;
                ++inRange;
                EXPECT_EQ(seen[t], 1) << "row at " << t;
            }
            EXPECT_GE(static_cast<int>(inRange), static_cast<int>((to - from) / v.interval) - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HostDbReadTest,
                         ::testing::Values(DbEngine::kSqlite, DbEngine::kPostgres),
                         host_test::DbEngineName);

}  // namespace
