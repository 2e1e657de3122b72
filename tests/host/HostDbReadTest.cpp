// Database variables that kelda-host archived through its writer, read back
// through kelda-host's own read-back on a channel in UTC while it runs, on
// SQLite files and the private PostgreSQL server, by each of its read calls
// (KELDA_READRECS64; KELDA_SEEK then KELDA_READ64 forwards and backwards;
// KELDA_READ_AT every second): every record read equals the row SQL reads at that time (value
// and status), every row of the range is read once, and the values are the
// ones the stand-in manager gave. A group in local time and one in UTC with its group mark;
// a 'P' variable given its values through kelda-host's writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DocText.h"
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

// A run of the plant of ReadGroup's two groups with every variable read back
// through a read call, and what it read, by name.
struct ReadBackRun {
    HostRun run;
    uint32_t from = 0, to = 0;  // the range read back
    std::map<std::string, std::vector<CsvRecord>> byName;
};

// A first run stores the rows, however slowly a busy machine starts it. The
// range begins two seconds after the latest first row of the variables
// stored each second and spans 12 s; the run goes on until every variable
// has a row after the range's end, so that every row of the range is
// stored, and one before it, however far the database lags, and no row of
// it is still open (a row of a 10 s interval takes the interval's later
// values, a second run's too). A second run reads the range back while it
// runs. call: a --read-call (empty: the default).
ReadBackRun RunAndReadBack(HostDbPlant& plant, const std::string& dir, const std::string& call) {
    ReadBackRun out;
    plant.Add(ReadGroup("DBLOC", false));
    plant.Add(ReadGroup("DBUTC", true));
    if (!plant.Write()) {
        ADD_FAILURE() << "the plant could not be written";
        return out;
    }
    {
        const int32_t localOff = host_test::LocalOffset(host_test::ArchiveNowUtc());
        const auto host = plant.Start(600);
        const bool stored =
            host->Started() &&
            host_test::WaitReading(
                *host,
                [&] {
                    uint32_t first = 0, last = UINT32_MAX;  // UTC
                    for (const DbPlantGroup& g : plant.Groups()) {
                        const int32_t off = g.utc ? 0 : localOff;
                        for (const DbPlantVar& v : g.vars) {
                            const std::vector<DbRow> rows = plant.Rows(g.name, v.name);
                            if (rows.empty()) return false;
                            if (v.interval == 1)
                                first = std::max(first, rows.front().t - static_cast<uint32_t>(off));
                            last = std::min(last, rows.back().t - static_cast<uint32_t>(off));
                        }
                    }
                    out.from = first + 2;
                    out.to = out.from + 12;
                    return last > out.to;
                },
                120000);
        host->Kill(SIGTERM);
        host->Drain(120000);
        const int exit = host->Wait();
        if (!stored || exit != 0) {
            ADD_FAILURE() << "the range's rows were not stored in time (exit " << exit << ")\n"
                          << host->Text();
            return out;
        }
    }
    const std::string csv = dir + "/records.csv";
    std::vector<std::string> args{"--read-back",
                                  "--read-from",
                                  std::to_string(out.from),
                                  "--read-to",
                                  std::to_string(out.to),
                                  "--records",
                                  csv};
    if (!call.empty()) {
        args.push_back("--read-call");
        args.push_back(call);
    }
    for (const DbPlantGroup& g : plant.Groups()) {
        for (const DbPlantVar& v : g.vars) {
            args.push_back("--read");
            args.push_back(v.name + ":B");
        }
    }
    out.run = plant.Run(0, args, 240000);
    std::vector<CsvRecord> records;
    std::string why;
    if (out.run.exit == 0 && !host_test::ReadCsv(csv, &records, &why)) ADD_FAILURE() << why;
    for (const CsvRecord& r : records)
        out.byName[r.name].push_back(r);
    return out;
}

// Calls check(variable, local offset, its rows by UTC time, the records read
// of it) for every variable of the plant.
template <class Check>
void ForEachVariable(HostDbPlant& plant, const ReadBackRun& read, Check check) {
    for (const DbPlantGroup& g : plant.Groups()) {
        const int32_t off = g.utc ? 0 : host_test::LocalOffset(read.to);
        for (const DbPlantVar& v : g.vars) {
            SCOPED_TRACE(v.name);
            std::map<uint32_t, DbRow> rows;
            for (const DbRow& r : plant.Rows(g.name, v.name))
                rows[r.t - static_cast<uint32_t>(off)] = r;
            const auto found = read.byName.find(v.name);
            ASSERT_TRUE(found != read.byName.end()) << read.run.output;
            check(v, off, rows, found->second);
        }
    }
}

// The value of a row is one the manager gave in its step.
bool ManagersValue(const host_test::PlantValues& values, const DbPlantVar& v, const DbRow& row,
                   int32_t off, double value) {
    const uint32_t vs = host_test::DateTimeSecond(row.valueStamp) - static_cast<uint32_t>(off);
    for (uint32_t s = vs - v.step / 2; s < vs - v.step / 2 + v.step; ++s)
        if (values.At(v.name, s) == value) return true;
    return false;
}

// The records of a read that walks the rows (KELDA_READRECS64, or KELDA_SEEK
// then KELDA_READ64 record by record): every record equals the row SQL reads
// (value and status, read in UTC) and the manager's value, every row of the
// range is read once, and only the first record lies before the range.
void ExpectEveryRowOnce(HostDbPlant& plant, const ReadBackRun& read,
                        const host_test::PlantValues& values) {
    ForEachVariable(plant, read,
                    [&](const DbPlantVar& v, int32_t off, const std::map<uint32_t, DbRow>& rows,
                        const std::vector<CsvRecord>& got) {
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
                            EXPECT_TRUE(ManagersValue(values, v, row->second, off, r.value)) << at;
                            ++seen[r.time];
                            // Only the one record before the range's begin that a read
                            // starts with.
                            if (r.time < read.from) {
                                EXPECT_EQ(i, 0u) << at;
                            }
                            EXPECT_LE(r.time, read.to) << at;
                        }
                        // Every row of the range read once.
                        size_t inRange = 0;
                        for (const auto& [t, row] : rows) {
                            if (t < read.from || t > read.to) continue;
                            ++inRange;
                            EXPECT_EQ(seen[t], 1) << "row at " << t;
                        }
                        if (v.interval == 1) {
                            EXPECT_GE(inRange, 2u);
                        }
                    });
}

// A run whose read walks the rows with the call, checked by ExpectEveryRowOnce;
// a backward walk in the order it read, turned round (so that the check's
// order proves it read newest first).
void WalkGivesEveryRowOnce(DbEngine engine, const std::string& dir, const std::string& call,
                           bool backwards = false) {
    HostDbPlant plant(engine, dir + "/plant");
    ReadBackRun read = RunAndReadBack(plant, dir, call);
    ASSERT_EQ(read.run.exit, 0) << read.run.output;
    if (backwards) {
        for (auto& [name, records] : read.byName) std::reverse(records.begin(), records.end());
    }
    const host_test::PlantValues values(plant.Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());
    ExpectEveryRowOnce(plant, read, values);
}

TEST_P(HostDbReadTest, RecordsReadBackEqualTheRowsAndTheManagersValues) {
    WalkGivesEveryRowOnce(GetParam(), dir_.path(), "");
}

// The same rows through KELDA_SEEK to the range's begin, then KELDA_READ64 at
// the position and forward, record by record.
TEST_P(HostDbReadTest, SeekThenRead64GivesEveryRowOnce) {
    WalkGivesEveryRowOnce(GetParam(), dir_.path(), "read64");
}

// The same rows backwards: KELDA_SEEK to the range's end, then KELDA_READ64 at
// the position and each record before it, down to the one at or before the
// range's begin.
TEST_P(HostDbReadTest, SeekThenRead64BackwardsGivesEveryRowOnce) {
    WalkGivesEveryRowOnce(GetParam(), dir_.path(), "read64-back", true);
}

// KELDA_READ_AT at every second of the range: at a row's second the row's
// value (as the call's 32-bit float) and status in UTC; a second after the
// last row is past the end.
TEST_P(HostDbReadTest, ReadAtEverySecondOfARowGivesTheRow) {
    HostDbPlant plant(GetParam(), dir_.path() + "/plant");
    const ReadBackRun read = RunAndReadBack(plant, dir_.path(), "read-at");
    ASSERT_EQ(read.run.exit, 0) << read.run.output;
    const host_test::PlantValues values(plant.Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());
    ForEachVariable(
        plant, read,
        [&](const DbPlantVar& v, int32_t off, const std::map<uint32_t, DbRow>& rows,
            const std::vector<CsvRecord>& got) {
            // One record a second of the range, each with its row where it has one.
            std::vector<uint32_t> seconds;
            size_t atRows = 0;
            for (const CsvRecord& r : got) {
                const std::string at = "second " + std::to_string(r.time);
                seconds.push_back(r.time);
                const auto row = rows.find(r.time);
                if (row == rows.end()) continue;
                ++atRows;
                EXPECT_EQ(r.result, 0u) << at;
                EXPECT_EQ(r.value, static_cast<double>(static_cast<float>(row->second.Value())))
                    << at;
                EXPECT_EQ(r.status, row->second.status | 0x4000u) << at;
                EXPECT_TRUE(ManagersValue(values, v, row->second, off, row->second.Value())) << at;
            }
            std::vector<uint32_t> want;
            for (uint32_t t = read.from; t <= read.to; ++t)
                want.push_back(t);
            EXPECT_EQ(seconds, want);
            EXPECT_GE(atRows, v.interval == 1 ? 2u : 0u);
        });
}

// A 'P' variable (one row a UTC day) given its values through kelda-host's
// writes: the read-back gives each day's last value at the day's start,
// equal to the rows; a later write of a day replaces its row.
TEST_P(HostDbReadTest, DailyValuesWrittenThroughTheHostReadBackAsTheirRows) {
    HostDbPlant plant(GetParam(), dir_.path() + "/plant");
    DbPlantVar daily;
    daily.name = "DAILY";
    daily.kind = 'P';
    plant.Add({"DBDAY", true, false, {daily}});
    ASSERT_TRUE(plant.Write());
    const uint32_t today = host_test::ArchiveNowUtc() / 86400 * 86400;
    struct Given {
        uint32_t time;
        double value;
        unsigned status;
    };
    // Five days back, each at its noon; the third day twice (the later
    // one wins), the fourth of bad quality.
    const std::vector<Given> given = {{today - 5 * 86400 + 43200, 10.5, 0xC0},
                                      {today - 4 * 86400 + 43200, -2.25, 0xC0},
                                      {today - 3 * 86400 + 43200, 7, 0xC0},
                                      {today - 3 * 86400 + 50000, 8.125, 0xC0},
                                      {today - 2 * 86400 + 43200, 1e9, 0x00},
                                      {today - 86400 + 43200, 0.001, 0xC0}};
    const std::string csv = dir_.path() + "/records.csv";
    std::vector<std::string> args{"--read-back", "--read", "DAILY:P", "--read-from",
                                  std::to_string(today - 6 * 86400), "--records", csv};
    for (const Given& g : given) {
        char text[96];
        std::snprintf(text, sizeof text, "DAILY:P:%u:%.17g:0x%X", g.time, g.value, g.status);
        args.push_back("--write");
        args.push_back(text);
    }
    const HostRun run = plant.Run(3, args);
    ASSERT_EQ(run.exit, 0) << run.output;

    // The rows: one a day at its start, the day's last value.
    const std::vector<DbRow> rows = plant.Rows("DBDAY", "DAILY", 'P');
    std::map<uint32_t, Given> want;
    for (const Given& g : given) want[g.time / 86400 * 86400] = g;
    ASSERT_EQ(rows.size(), want.size()) << run.output;
    size_t k = 0;
    for (const auto& [day, g] : want) {
        const DbRow& r = rows[k++];
        EXPECT_EQ(r.t, day);
        EXPECT_EQ(host_test::DateTimeSecond(r.valueStamp), g.time);
        EXPECT_EQ(r.Value(), static_cast<double>(static_cast<float>(g.value)));  // 'P' keeps floats
        EXPECT_EQ(r.status, g.status | 0x4000u);
        EXPECT_DOUBLE_EQ(r.period, 1.0);
    }
    // The read-back: the same, record for record (holes between the rows
    // aside).
    std::vector<CsvRecord> records;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(csv, &records, &why)) << why;
    std::vector<CsvRecord> values;
    for (const CsvRecord& r : records) {
        EXPECT_EQ(r.name, "DAILY");
        if (r.result == 0) values.push_back(r);
    }
    ASSERT_EQ(values.size(), rows.size()) << run.output;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(values[i].time, rows[i].t);
        EXPECT_EQ(values[i].value, rows[i].Value());
        EXPECT_EQ(values[i].status, rows[i].status);
    }
}

// The README's kind P recipe, as written: its plant files, its PostgreSQL
// declaration in place of the SQLite one (on the test server), its command.
// The value it writes is the day's row, the read-back gives it, and no line
// of the recipe is refused.
TEST_P(HostDbReadTest, TheReadmesKindPRecipeRunsAsWritten) {
    const std::string readme = doc_test::ReadText(host_test::SourceDir() + "/README.md");
    const std::string section = doc_test::Section(readme, "## Database archives");
    ASSERT_FALSE(section.empty()) << "no Database archives section in the README";
    const std::map<std::string, std::string> files = doc_test::IniFiles(section);
    ASSERT_EQ(files.count("brem.ini"), 1u) << "no brem.ini of the recipe";
    // The recipe's declaration and, for PostgreSQL, the one the text gives.
    std::string ini = files.at("brem.ini");
    static const std::regex declared(
        "\n(ReadArchives|WriteArchives) = ([A-Z0-9_]+), DEZUR, [^\n]*");
    std::smatch decl;
    ASSERT_TRUE(std::regex_search(ini, decl, declared)) << ini;
    const std::string group = decl[2];
    if (GetParam() == DbEngine::kPostgres) {
        const std::string prefix = std::string(decl[1]) + " = " + group + ", VURIZ, ";
        std::string pg;
        for (const std::string& span : doc_test::Spans(section))
            if (span.rfind(prefix, 0) == 0) pg = span;
        ASSERT_FALSE(pg.empty()) << "no " << prefix << "... in the section";
        // The README's server is the user's; the test server stands in.
        pg = prefix + db_test::PgServer::Get().ConnInfo();
        ini.replace(static_cast<size_t>(decl.position(0)) + 1, decl.length(0) - 1, pg);
        db_test::PgQuery("DROP SCHEMA IF EXISTS \"VURIZ_" + group + "\" CASCADE");
    }
    for (const auto& [name, body] : files) {
        std::ofstream out(dir_.path() + "/" + name, std::ios::binary);
        out << (name == "brem.ini" ? ini : body);
        ASSERT_TRUE(out.good()) << name;
    }
    // The command, with a records file for the read-back.
    std::vector<std::string> args;
    for (const std::vector<std::string>& block : doc_test::IndentedBlocks(section))
        for (const std::string& line : block)
            if (line.rfind("kelda-host ", 0) == 0) {
                std::istringstream words(line);
                for (std::string w; words >> w;)
                    args.push_back(w);
            }
    ASSERT_GE(args.size(), 3u) << "no kelda-host command in the section";
    ASSERT_EQ(args.back(), "brem.ini");
    const std::string csv = dir_.path() + "/records.csv";
    args.front() = host_test::HostProgram();
    args.back() = "--records";
    args.insert(args.end(), {csv, dir_.path() + "/brem.ini"});
    // What it writes: NAME:P:T:VALUE.
    std::string name;
    uint32_t time = 0;
    double value = 0;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        std::smatch w;
        static const std::regex write("([A-Z0-9_]+):P:([0-9]+):([-0-9.e]+)");
        if (args[i] == "--write" && std::regex_match(args[i + 1], w, write)) {
            name = w[1];
            time = static_cast<uint32_t>(std::stoul(w[2]));
            value = std::stod(w[3]);
        }
    }
    ASSERT_FALSE(name.empty()) << "no --write NAME:P:T:VALUE in the command";

    host_test::Child child(args, {std::string("TZ=") + host_test::kTimeZone});
    ASSERT_TRUE(child.Started());
    child.Drain(60000);
    ASSERT_EQ(child.Wait(), 0) << child.Text();
    bool written = false;
    for (const std::string& line : child.Output())
        written =
            written ||
            (line.rfind("kelda-host: write " + name + ":P at " + std::to_string(time), 0) == 0 &&
             line.size() > 10 && line.substr(line.size() - 10) == ": result 0");
    EXPECT_TRUE(written) << child.Text();
    // Nothing of the recipe is refused, nothing is asked of the manager (a
    // note of the archive's lateness is the machine's load).
    EXPECT_EQ(host_test::LogLines(dir_.path() + "/kelda.log", "Kelda initialization errors"), 0)
        << child.Text();
    EXPECT_EQ(host_test::MistakeLines(child.Output()), std::vector<std::string>{}) << child.Text();

    // The row: the day's start (UTC), the value, good and in UTC.
    const uint32_t day = time - time % 86400;
    const std::string sql =
        "SELECT r.t, r.fvalue, r.status, a.kind FROM kelda_record r JOIN kelda_archive a ON"
        " a.id = r.archive_id JOIN kelda_variable v ON v.id = a.variable_id WHERE v.name = '" +
        name + "'";
    const db_test::Rows rows =
        GetParam() == DbEngine::kSqlite
            ? db_test::SqliteQuery(dir_.path() + "/" + group + ".sqlite", sql)
            : db_test::PgQuery("SET search_path TO \"VURIZ_" + group + "\"; " + sql);
    ASSERT_EQ(rows.size(), 1u) << child.Text();
    EXPECT_EQ(rows[0][0], std::to_string(day));
    EXPECT_EQ(std::stod(rows[0][1]), value);
    EXPECT_EQ(rows[0][2], std::to_string(0x40C0));
    EXPECT_EQ(rows[0][3], "P");
    // The read-back: that row, the only value of the range.
    std::vector<CsvRecord> records;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(csv, &records, &why)) << why;
    std::vector<CsvRecord> values;
    for (const CsvRecord& r : records)
        if (r.result == 0) values.push_back(r);
    ASSERT_EQ(values.size(), 1u) << child.Text();
    EXPECT_EQ(values[0].name, name);
    EXPECT_EQ(values[0].kind, 'P');
    EXPECT_EQ(values[0].time, day);
    EXPECT_EQ(values[0].value, value);
    EXPECT_EQ(values[0].status, 0x40C0u);
}

// The example plant's database group, as ./run-demo shows it: the last
// minute of STEAM_PRESSURE read through KELDA_READRECS, each line a row of the
// plant's SQLite file (the plant keeps local time: kelda-host runs in a zone
// of its own, so that the UTC read differs from the rows' times).
TEST(HostDbDemoTest, TheDatabaseMinuteOfTheExamplePlantShowsItsRows) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    host_test::Child child({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "600",
                            plant + "/brem.ini"},
                           {std::string("TZ=") + host_test::kTimeZone});
    ASSERT_TRUE(child.Started());
    auto stored = [&] {
        return db_test::SqliteQuery(
            plant + "/PLANTDB.sqlite",
            "SELECT r.t, r.fvalue, r.status FROM kelda_record r JOIN kelda_archive a ON a.id ="
            " r.archive_id JOIN kelda_variable v ON v.id = a.variable_id WHERE v.name ="
            " 'STEAM_PRESSURE' AND a.kind = 'B'");
    };
    // Stopped (and read back) once a few rows are in the file, however
    // slowly the plant started.
    EXPECT_TRUE(host_test::WaitReading(
        child, [&] { return stored().size() >= 4; }, 120000))
        << child.Text();
    child.Kill(SIGTERM);
    child.Drain(120000);
    ASSERT_EQ(child.Wait(), 0) << child.Text();
    const int32_t off = host_test::LocalOffset(host_test::ArchiveNowUtc());
    // Its rows by their UTC time.
    std::map<uint32_t, std::vector<std::string>> rows;
    for (const auto& r : stored())
        rows[static_cast<uint32_t>(std::stoul(r[0])) - static_cast<uint32_t>(off)] = r;
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string>& out = child.Output();
    const auto head = std::find(out.begin(), out.end(),
                                "kelda-host: database values of STEAM_PRESSURE (kind B, UTC), the last minute:");
    ASSERT_NE(head, out.end()) << child.Text();
    int shown = 0;
    for (auto line = head + 1; line != out.end() && line->rfind("  ", 0) == 0; ++line) {
        struct tm parts {};
        const char* rest = strptime(line->c_str() + 2, "%Y-%m-%d %H:%M:%S", &parts);
        ASSERT_NE(rest, nullptr) << *line;
        if (std::string(rest) == "  (no value)") continue;  // a hole between two rows
        const uint32_t t = static_cast<uint32_t>(timegm(&parts) - 315532800);
        const auto row = rows.find(t);
        ASSERT_NE(row, rows.end()) << *line;
        // The 32-bit value of KELDA_READRECS and the status read in UTC.
        char want[96];
        std::snprintf(want, sizeof want, "  %-12.6g status %04X",
                      static_cast<double>(static_cast<float>(std::stod(row->second[1]))),
                      static_cast<unsigned>(std::stoul(row->second[2])) | 0x4000u);
        EXPECT_EQ(std::string(rest), want) << *line;
        ++shown;
    }
    EXPECT_GE(shown, 3) << child.Text();
}

INSTANTIATE_TEST_SUITE_P(Engines, HostDbReadTest,
                         ::testing::Values(DbEngine::kSqlite, DbEngine::kPostgres),
                         host_test::DbEngineName);

}  // namespace
