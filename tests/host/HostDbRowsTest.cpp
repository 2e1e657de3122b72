// kelda-host archiving 'B' variables into SQLite files and the private
// PostgreSQL server: SQL reads every row back and compares it with the value
// the stand-in manager gave the variable in that second, by the rule of the
// producer that made it. Variables without "ALL" are stored through the
// write path (Stamp: the value's time on the step, cut down to the interval;
// one row per interval, the last value winning); "ALL" variables take every
// pushed value (Stamp = ValueStamp: the value's time on the step). A group in
// local time and a group in UTC with its group mark; every numeric type at
// I = S = 1 s; I = 60 s with S = 10 s on both paths.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HostDbPlant.h"
#include "include/brdb.h"
#include "platform/TempDir.h"

namespace {

using host_test::DbEngine;
using host_test::DbPlantGroup;
using host_test::DbPlantVar;
using host_test::DbRow;
using host_test::HostDbPlant;
using host_test::HostRun;
using host_test::PlantValues;

struct TypeCase {
    const char* type;
    int code;  // the archive's type code
    double amplitude, offset;
};
// Ranges that fill each type without reaching its limits.
const TypeCase kTypes[] = {
    {"byte", 1, 100, 120},       {"int16", 2, 30000, 0},   {"word", 3, 30000, 32000},
    {"int32", 4, 2e9, 0},        {"dword", 5, 2e9, 2.1e9}, {"float", 6, 10, 100},
    {"double", 13, 15, 540},     {"int64", 15, 1e12, 0},
};

int TypeCode(const std::string& type) {
    for (const TypeCase& t : kTypes) {
        if (type == t.type) return t.code;
    }
    return 0;
}

// A group of every numeric type (I = S = 1 s), and I = 60 s with S = 10 s
// through the write path and pushed.
DbPlantGroup PlantGroup(const std::string& name, bool utc, bool mark) {
    DbPlantGroup g{name, utc, mark, {}};
    const std::string p = utc ? "U_" : "L_";
    for (const TypeCase& t : kTypes) {
        DbPlantVar v;
        v.name = p + t.type;
        v.type = t.type;
        v.amplitude = t.amplitude;
        v.offset = t.offset;
        v.period = 37;
        g.vars.push_back(v);
    }
    DbPlantVar minute;
    minute.name = p + "MINUTE";
    minute.interval = 60;
    minute.step = 10;
    minute.period = 300;
    g.vars.push_back(minute);
    DbPlantVar pushed = minute;
    pushed.name = p + "PUSHED";
    pushed.attributes = "ALL";
    g.vars.push_back(pushed);
    DbPlantVar pushedFast;
    pushedFast.name = p + "PUSHED_1S";
    pushedFast.type = "int32";
    pushedFast.amplitude = 1e6;
    pushedFast.attributes = "ALL";
    g.vars.push_back(pushedFast);
    return g;
}

uint32_t RoundToStep(uint32_t t, uint32_t step) {
    const uint32_t r = t + step / 2;
    return r - r % step;
}

class HostDbRowsTest : public ::testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override {
        if (GetParam() == DbEngine::kPostgres && !db_test::PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << db_test::PgServer::Get().Reason();
        plant_ = std::make_unique<HostDbPlant>(GetParam(), dir_.path() + "/plant");
    }

    // Every row of every variable of the group against the values the
    // manager gave in the run(s) between begin and end (UTC); one run also
    // leaves no interval out.
    void CompareRows(const DbPlantGroup& g, const PlantValues& values, uint32_t begin, uint32_t end,
                     bool oneRun = true) {
        const int32_t off = g.utc ? 0 : host_test::LocalOffset(end);
        for (const DbPlantVar& v : g.vars) {
            SCOPED_TRACE(v.name);
            const bool pushed = v.attributes == "ALL";
            const std::vector<DbRow> rows = plant_->Rows(g.name, v.name);
            ASSERT_FALSE(rows.empty());
            // One run leaves no stretch out: a row for every second or
            // interval from the first to the last, but for the odd second the
            // manager's change came late on a busy machine.
            const uint32_t unit = pushed ? v.step : v.interval;
            const size_t span = (rows.back().t - rows.front().t) / unit + 1;
            if (oneRun) {
                EXPECT_GE(rows.size() * 10, span * 8) << rows.size() << " rows over " << span;
                if (unit == 1) {
                    EXPECT_GE(rows.size(), 2u);
                }
            }
            uint32_t previous = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                const DbRow& r = rows[i];
                const std::string at = "row at " + std::to_string(r.t);
                EXPECT_GT(r.t, previous) << at;
                previous = r.t;
                const uint32_t vs = host_test::DateTimeSecond(r.valueStamp);
                EXPECT_EQ(host_test::DateTimeSecond(r.stamp), r.t) << at;
                EXPECT_EQ(vs % v.step, 0u) << at;
                if (pushed) {
                    EXPECT_EQ(r.t, vs) << at;
                } else {
                    EXPECT_EQ(r.t, vs - vs % v.interval) << at;
                }
                // The manager's second that gave the value: the value must be
                // the one of a second rounding to the value stamp; of the
                // last such second once the run went on past it.
                const uint32_t vsUtc = vs - static_cast<uint32_t>(off);
                EXPECT_GE(vsUtc + v.step, begin) << at;
                EXPECT_LE(vsUtc, end + v.step) << at;
                std::vector<uint32_t> seconds;
                for (uint32_t s = vsUtc - v.step / 2; s < vsUtc - v.step / 2 + v.step; ++s) {
                    if (RoundToStep(s, v.step) == vsUtc) seconds.push_back(s);
                }
                bool found = false;
                for (uint32_t s : seconds) found = found || values.At(v.name, s) == r.Value();
                EXPECT_TRUE(found) << at << ": value " << r.Value() << " is no value of the seconds "
                                   << seconds.front() << ".." << seconds.back();
                // Completed: the run went on into the next interval (step).
                const bool completed = oneRun && i + 1 < rows.size() &&
                                       rows[i + 1].t == r.t + (pushed ? v.step : v.interval);
                if (completed && !pushed) {
                    // The interval's last value stamp: its last value won.
                    EXPECT_EQ(vs, r.t + v.interval - v.step) << at;
                }
                if (completed && v.step > 1) {
                    // Samples come about every second (a busy machine, a
                    // sanitized run, may skip several): the last one of the
                    // step wins, so the value is one of its later half.
                    bool late = false;
                    for (uint32_t k = 0; k < v.step / 2; ++k)
                        late = late || values.At(v.name, seconds.back() - k) == r.Value();
                    EXPECT_TRUE(late) << at << ": " << r.Value();
                }
                // The value's column by the type.
                const int code = TypeCode(v.type);
                EXPECT_EQ(r.vt, BrdbVtOfTypeCode(code)) << at;
                if (code == 6 || code == 13) {
                    EXPECT_NE(r.fvalue, "NULL") << at;
                } else {
                    EXPECT_NE(r.ivalue, "NULL") << at;
                }
                EXPECT_DOUBLE_EQ(r.period, v.interval / 86400.0) << at;
                // Good quality; the UTC flag in UTC; the group mark on Status
                // only, and on SourceStatus too for the write path.
                const unsigned want = 0xC0u | (g.utc ? 0x4000u : 0u);
                const unsigned mark = g.mark ? 0x1000u : 0u;
                EXPECT_EQ(r.status, want | mark) << at;
                EXPECT_EQ(r.sourceStatus, pushed ? want : want | mark) << at;
                // Made while the run went on, on the group's clock.
                const uint32_t ws = host_test::DateTimeSecond(r.writeStamp);
                EXPECT_GE(ws + 1, begin + off) << at;
                EXPECT_LE(ws, end + off + 1) << at;
            }
        }
    }

    kelda_test::TempDir dir_;
    std::unique_ptr<HostDbPlant> plant_;
};

TEST_P(HostDbRowsTest, EveryRowIsAValueTheManagerGaveAndARestartAddsNoDuplicate) {
    plant_->Add(PlantGroup("DBLOC", false, false));
    plant_->Add(PlantGroup("DBUTC", true, true));
    ASSERT_TRUE(plant_->Write());
    PlantValues values(plant_->Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());

    const HostRun first = plant_->Run(5);
    ASSERT_EQ(first.exit, 0) << first.output;
    for (const DbPlantGroup& g : plant_->Groups()) {
        SCOPED_TRACE(g.name);
        CompareRows(g, values, first.begin, first.end);
    }
    std::map<std::string, std::vector<DbRow>> before;
    for (const DbPlantGroup& g : plant_->Groups()) {
        for (const DbPlantVar& v : g.vars) before[v.name] = plant_->Rows(g.name, v.name);
    }

    // A restart finds its variables again: no second variable or archive,
    // the rows of the first run unchanged, the new ones after them.
    const HostRun second = plant_->Run(3);
    ASSERT_EQ(second.exit, 0) << second.output;
    for (const DbPlantGroup& g : plant_->Groups()) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(plant_->Query(g.name, "SELECT count(*) FROM kelda_variable")[0][0],
                  std::to_string(g.vars.size()));
        EXPECT_EQ(plant_->Query(g.name, "SELECT count(*) FROM kelda_archive")[0][0],
                  std::to_string(g.vars.size()));
        CompareRows(g, values, first.begin, second.end, false);
        for (const DbPlantVar& v : g.vars) {
            const std::vector<DbRow> now = plant_->Rows(g.name, v.name);
            const std::vector<DbRow>& old = before[v.name];
            // A minute's row may be only completed by the second run.
            ASSERT_GE(now.size(), old.size() + (v.interval == 1 ? 2 : 0)) << v.name;
            // The last row of the first run may be completed by the second.
            for (size_t i = 0; i + 1 < old.size(); ++i) {
                EXPECT_EQ(now[i].t, old[i].t) << v.name;
                EXPECT_EQ(now[i].Value(), old[i].Value()) << v.name << " at " << old[i].t;
            }
        }
    }
}

// Trimming of a group in local time whose database keeps 0 to 1 day: a
// variable with a horizon of 4 s loses its rows older than 4 s before the
// group's local now, and only those; its neighbour, kept a day, loses none.
TEST_P(HostDbRowsTest, TrimmingRemovesOnlyTheOlderRowsOfTheTrimmedVariable) {
    DbPlantGroup g{"DBTRIM", false, false, {}};
    DbPlantVar trimmed;
    trimmed.name = "TRIMMED";
    trimmed.horizon = 4;
    DbPlantVar kept;
    kept.name = "KEPT";
    g.vars = {trimmed, kept};
    plant_->Add(g);
    plant_->SetOptions(g.name, "+H0:1");
    ASSERT_TRUE(plant_->Write());
    const HostRun first = plant_->Run(2);
    ASSERT_EQ(first.exit, 0) << first.output;
    const uint32_t trimmedId = plant_->ArchiveId(g.name, "TRIMMED");
    const uint32_t keptId = plant_->ArchiveId(g.name, "KEPT");
    ASSERT_NE(trimmedId, 0u);
    ASSERT_NE(keptId, 0u);
    // Rows of half an hour ago (local time) for both.
    const uint32_t localNow = first.end + static_cast<uint32_t>(host_test::LocalOffset(first.end));
    for (const uint32_t id : {trimmedId, keptId}) {
        for (uint32_t k = 0; k < 10; ++k) {
            const uint32_t t = localNow - 1800 + k;
            const std::string dt = std::to_string(t / 86400.0 + 29221.0);
            std::string error;
            plant_->Query(g.name,
                          "INSERT INTO kelda_record(archive_id, t, stamp, value_stamp, write_stamp,"
                          " period, vt, ivalue, fvalue, status, source_status) VALUES(" +
                              std::to_string(id) + ", " + std::to_string(t) + ", " + dt + ", " + dt +
                              ", " + dt + ", " + std::to_string(1 / 86400.0) + ", 5, NULL, 1.5, 192, 192)",
                          &error);
            ASSERT_EQ(error, "");
        }
    }
    const std::vector<DbRow> keptBefore = plant_->Rows(g.name, "KEPT");

    // Trims come every 2 s (half the horizon) while the archive runs: once
    // one has come after the run's first 4 s, it has taken the old rows, the
    // first run's and the run's own first ones, and nothing is left from
    // before its horizon (4 s, a trim interval and 2 s of slack before the
    // newest row). Looked at while the archive runs, since a loaded machine
    // may take longer than a trim interval between the last trim and the
    // stop, or start the archive too late for a run of fixed seconds.
    const uint32_t secondBegin = host_test::ArchiveNowUtc();
    const uint32_t localBegin = secondBegin + static_cast<uint32_t>(host_test::LocalOffset(secondBegin));
    const std::string passes = dir_.path() + "/passes.txt";
    std::unique_ptr<host_test::Child> second = plant_->Start(600, {"--pass-timing", passes});
    ASSERT_TRUE(second->Started());
    std::vector<DbRow> running;
    const bool trimmedInRun = host_test::WaitReading(
        *second,
        [&] {
            running = plant_->Rows(g.name, "TRIMMED");
            return !running.empty() && running.front().t > localBegin + 4 &&
                   running.front().t + 4 + 2 + 2 >= running.back().t;
        },
        120000);
    // A few more passes and trims before the stop.
    const size_t made = host_test::PassSeconds(passes).size();
    EXPECT_TRUE(host_test::StopAfterPasses(*second, passes, made + 4));
    EXPECT_EQ(second->Wait(), 0) << second->Text();
    ASSERT_TRUE(trimmedInRun) << "no trim took the rows older than its horizon: " << running.size()
                         << " rows of TRIMMED, from " << (running.empty() ? 0 : running.front().t)
                         << " to " << (running.empty() ? 0 : running.back().t) << ", the run began at "
                         << localBegin << " (local)";
    const std::vector<DbRow> rows = plant_->Rows(g.name, "TRIMMED");
    ASSERT_FALSE(rows.empty());
    const uint32_t last = rows.back().t;
    EXPECT_GT(rows.front().t, localBegin + 4) << "a trim gave rows back";
    EXPECT_GE(rows.front().t, keptBefore.back().t) << "a row of the first run is left";
    // The newest seconds are all there.
    size_t recent = 0;
    for (const DbRow& r : rows) recent += r.t + 4 >= last ? 1 : 0;
    EXPECT_GE(recent, 3u);
    // The neighbour lost nothing, the old rows included.
    const std::vector<DbRow> keptAfter = plant_->Rows(g.name, "KEPT");
    ASSERT_GT(keptAfter.size(), keptBefore.size());
    for (size_t i = 0; i < keptBefore.size(); ++i) EXPECT_EQ(keptAfter[i].t, keptBefore[i].t);
}

// The stand-in manager's thread woken only every 700 ms, as on a busy
// machine: a 1 s variable still gets a value in every second, so its rows
// leave no second out and no break is recorded for a second that had no
// value. (Woken that late, changes timed from the change before came about
// every 1.4 s: three seconds in ten had no value, no row and a break the
// refill could never fill.) A pass late by a whole second on a loaded
// machine may still miss a row, recorded as a break the refill fills: one
// second in ten at most.
TEST_P(HostDbRowsTest, ALateManagerThreadLeavesNoSecondWithoutAValue) {
    DbPlantVar paced;
    paced.name = "PACED";
    plant_->Add(DbPlantGroup{"PACEDB", true, false, {paced}});
    plant_->AddIniLine("HistStart = 1d");  // no refill: the breaks stay as recorded
    plant_->AddEnv("BRMEN_TICK_MS=700");
    ASSERT_TRUE(plant_->Write());
    const HostRun run = plant_->Run(15);
    ASSERT_EQ(run.exit, 0) << run.output;
    const std::vector<DbRow> rows = plant_->Rows("PACEDB", "PACED");
    ASSERT_GE(rows.size(), 5u) << run.output;
    const uint32_t span = rows.back().t - rows.front().t + 1;
    std::string missing;
    for (size_t i = 1; i < rows.size(); ++i)
        for (uint32_t t = rows[i - 1].t + 1; t < rows[i].t; ++t) missing += " " + std::to_string(t);
    EXPECT_GE(rows.size() * 10, span * 9u) << rows.size() << " rows over " << span << " s; none at" << missing;
    const db_test::Rows breaks = plant_->Query("PACEDB", "SELECT count(*) FROM kelda_break");
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_LE(std::stoul(breaks[0][0]) * 10, span) << "breaks at" << missing;
}

INSTANTIATE_TEST_SUITE_P(Engines, HostDbRowsTest,
                         ::testing::Values(DbEngine::kSqlite, DbEngine::kPostgres),
                         host_test::DbEngineName);

}  // namespace
