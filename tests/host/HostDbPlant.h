// kelda-host on a plant of database groups: a plant folder written from a
// few group and variable descriptions (brem.ini, one .def file per group and
// the stand-in manager's plant.sim), its databases on SQLite files in the
// folder or on schemas of the private PostgreSQL server, kelda-host run on
// it, and the rows read back with SQL. The values the stand-in manager gave
// each variable in a second come from the same plant file loaded into this
// process (a simulated value depends on the name and the second alone).
//
//   HostDbPlant plant(DbEngine::kSqlite, dir.path());
//   plant.Add({"DBLOC", false, false, {{"FLOW"}}});
//   ASSERT_TRUE(plant.Write());
//   HostRun run = plant.Run(4);              // kelda-host --seconds 4
//   for (const DbRow& r : plant.Rows("DBLOC", "FLOW")) ...
//
// The PostgreSQL engine needs PgServer::Available() (the test skips
// otherwise). kelda-host runs with a time zone of its own (kTimeZone), so
// that local time and UTC differ; LocalOffset gives its offset.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "database/DbFixture.h"
#include "database/PgServer.h"

namespace host_test {

enum class DbEngine { kSqlite, kPostgres };

inline std::string DbEngineName(const ::testing::TestParamInfo<DbEngine>& p) {
    return p.param == DbEngine::kSqlite ? "Sqlite" : "Postgres";
}

// Central European time with its summer rule, written out so that no time
// zone database is needed.
inline constexpr const char* kTimeZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds local time is ahead of UTC at the UTC archive second, in kTimeZone.
inline int32_t LocalOffset(uint32_t utc) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", kTimeZone, 1);
    tzset();
    const time_t unix = static_cast<time_t>(utc) + 315532800;
    struct tm parts {};
    localtime_r(&unix, &parts);
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return static_cast<int32_t>(parts.tm_gmtoff);
}

// Lines of a log file that hold the text.
inline int LogLines(const std::string& path, const std::string& text) {
    std::ifstream log(path);
    std::string l;
    int n = 0;
    while (std::getline(log, l)) n += l.find(text) != std::string::npos;
    return n;
}

// Archive seconds (UTC) now.
inline uint32_t ArchiveNowUtc() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

// A variable of a database group: its simulation in plant.sim and its line in
// the group's .def file.
struct DbPlantVar {
    std::string name;
    std::string type = "double";  // bool byte int16 word int32 dword float double int64
    std::string wave = "sine";    // a wave that depends on the second alone
    double period = 60, amplitude = 10, offset = 100;
    char kind = 'B';
    uint32_t interval = 1;  // I, seconds
    uint32_t step = 1;      // S, the time stamp step in seconds
    std::string attributes;  // e.g. "ALL": every value is pushed
    uint32_t horizon = 0;    // the retention span, seconds (0: the group's)
};

// A group of 'P' variables only is declared in a read section.
struct DbPlantGroup {
    std::string name;   // the group; its .def file is <name>.def
    bool utc = false;   // UTCTime, else LocalTime
    bool mark = false;  // Master: the group mark on its statuses
    std::vector<DbPlantVar> vars;
};

// One row of kelda_record.
struct DbRow {
    uint32_t t = 0;
    double stamp = 0, valueStamp = 0, writeStamp = 0, period = 0;
    int vt = 0;
    std::string ivalue, fvalue;  // "NULL" when null
    unsigned status = 0, sourceStatus = 0;
    // The value, whichever column holds it.
    double Value() const { return std::strtod((fvalue != "NULL" ? fvalue : ivalue).c_str(), nullptr); }
};

// A run of kelda-host to its end.
struct HostRun {
    int exit = -1;
    std::string output;
    uint32_t begin = 0, end = 0;  // archive seconds (UTC) around the run
};

// Archive second of a record date-time (days since 1899-12-30).
inline uint32_t DateTimeSecond(double dt) {
    return static_cast<uint32_t>(std::llround((dt - 29221.0) * 86400.0));
}

class HostDbPlant {
public:
    // dir: an empty folder for the plant (and the SQLite files, under db/).
    HostDbPlant(DbEngine engine, std::string dir) : engine_(engine), dir_(std::move(dir)) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = info != nullptr ? info->name() : "plant";
        for (char& c : test) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        prefix_ = "h" + std::to_string(getpid()) + "_" + test.substr(0, 40) + "_";
    }

    DbEngine Engine() const { return engine_; }
    const std::string& Dir() const { return dir_; }
    std::string IniPath() const { return dir_ + "/brem.ini"; }

    void Add(const DbPlantGroup& g) { groups_.push_back(g); }
    // Options of a group's database, e.g. "+H0:1" (rows kept 0 to 1 day).
    void SetOptions(const std::string& group, const std::string& options) { options_[group] = options; }
    const std::vector<DbPlantGroup>& Groups() const { return groups_; }
    // More lines for brem.ini's [KELDA] section (before Write).
    void AddIniLine(const std::string& line) { extra_.push_back(line); }
    // A setting "NAME=value" of kelda-host's environment.
    void AddEnv(const std::string& setting) { env_.push_back(setting); }

    // The database of a group: a SQLite file name, or a PostgreSQL schema.
    std::string DbName(const std::string& group) const {
        return engine_ == DbEngine::kSqlite ? group : prefix_ + group;
    }
    std::string SqliteFile(const std::string& group) const {
        return dir_ + "/db/" + group + ".sqlite";
    }

    // Writes the plant folder; a PostgreSQL schema of the same name left by
    // an earlier run is dropped.
    bool Write() {
        std::error_code ec;
        std::filesystem::create_directories(dir_ + "/db", ec);
        if (ec) return false;
        std::ofstream ini(IniPath(), std::ios::trunc);
        std::ofstream sim(dir_ + "/plant.sim", std::ios::trunc);
        ini << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\nLogFile = kelda.log\n";
        for (const DbPlantGroup& g : groups_) {
            const auto given = options_.find(g.name);
            const std::string options = given == options_.end() ? "" : ", " + given->second;
            if (engine_ == DbEngine::kSqlite) {
                ini << "WriteArchives = " << g.name << ", DEZUR, " << dir_ << "/db" << options << "\n";
            } else {
                db_test::PgQuery("DROP SCHEMA IF EXISTS \"" + DbName(g.name) + "\" CASCADE");
                ini << "WriteArchives = " << g.name << ", VURIZ, "
                    << db_test::PgServer::Get().ConnInfo() << ", " << DbName(g.name) << options
                    << "\n";
            }
            // 'P' variables are never written by the group: they take the
            // values written to them (kelda-host --write), in a read section.
            bool daily = !g.vars.empty();
            for (const DbPlantVar& v : g.vars) daily = daily && v.kind == 'P';
            ini << (daily ? "ReadVariables = " : "Variables = ") << g.name << ".def, " << g.name << "\n";
            ini << (g.utc ? "UTCTime = " : "LocalTime = ") << g.name << "\n";
            if (g.mark) ini << "Master = " << g.name << "\n";
            std::ofstream def(dir_ + "/" + g.name + ".def", std::ios::trunc);
            def << "; name, kind, interval, horizon, step, precision, attributes\n";
            for (const DbPlantVar& v : g.vars) {
                def << v.name << ", " << v.kind << ", " << v.interval << ", " << v.horizon << ", " << v.step
                    << ", 0, " << v.attributes << "\n";
                if (v.kind == 'P') continue;  // not asked of the manager
                sim << v.name << " " << v.type << " " << v.wave << " " << v.period << " "
                    << v.amplitude << " " << v.offset << "\n";
            }
            if (!def.good()) return false;
        }
        for (const std::string& l : extra_) ini << l << "\n";
        return ini.good() && sim.good();
    }

    // kelda-host's command line for a run of the given seconds.
    std::vector<std::string> Args(double seconds, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{HostProgram(), "--quiet", "--seconds", std::to_string(seconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(IniPath());
        return args;
    }
    std::vector<std::string> Env() const {
        std::vector<std::string> env{std::string("TZ=") + kTimeZone};
        env.insert(env.end(), env_.begin(), env_.end());
        return env;
    }

    // Starts kelda-host and leaves it running (for faults along the way).
    std::unique_ptr<Child> Start(double seconds, const std::vector<std::string>& extra = {}) const {
        return std::make_unique<Child>(Args(seconds, extra), Env());
    }
    // Runs kelda-host to its end (bounded by the given wait).
    HostRun Run(double seconds, const std::vector<std::string>& extra = {},
                int timeout_ms = 60000) const {
        HostRun run;
        run.begin = ArchiveNowUtc();
        Child child(Args(seconds, extra), Env());
        if (!child.Started()) return run;
        child.Drain(timeout_ms);
        run.exit = child.Wait();
        run.end = ArchiveNowUtc();
        run.output = child.Text();
        return run;
    }

    // One query on a group's database; rows as texts ("NULL" for null).
    db_test::Rows Query(const std::string& group, const std::string& sql,
                        std::string* error = nullptr) const {
        if (engine_ == DbEngine::kSqlite) return db_test::SqliteQuery(SqliteFile(group), sql, error);
        return db_test::PgQuery("SET search_path TO \"" + DbName(group) + "\"; " + sql, error);
    }

    // The rows of a variable's archive of the kind, by time.
    std::vector<DbRow> Rows(const std::string& group, const std::string& name, char kind = 'B') const {
        const db_test::Rows rows = Query(
            group,
            "SELECT r.t, r.stamp, r.value_stamp, r.write_stamp, r.period, r.vt, r.ivalue,"
            " r.fvalue, r.status, r.source_status FROM kelda_record r"
            " JOIN kelda_archive a ON a.id = r.archive_id"
            " JOIN kelda_variable v ON v.id = a.variable_id"
            " WHERE v.name = '" + Quoted(name) + "' AND a.kind = '" + std::string(1, kind) +
                "' ORDER BY r.t");
        std::vector<DbRow> out;
        for (const auto& r : rows) {
            if (r.size() != 10) continue;
            DbRow d;
            d.t = static_cast<uint32_t>(std::stoul(r[0]));
            d.stamp = std::stod(r[1]);
            d.valueStamp = std::stod(r[2]);
            d.writeStamp = std::stod(r[3]);
            d.period = std::stod(r[4]);
            d.vt = std::stoi(r[5]);
            d.ivalue = r[6];
            d.fvalue = r[7];
            d.status = static_cast<unsigned>(std::stoul(r[8]));
            d.sourceStatus = static_cast<unsigned>(std::stoul(r[9]));
            out.push_back(d);
        }
        return out;
    }
    // The key of a variable's archive of the kind (kelda_archive.id), 0 when none.
    uint32_t ArchiveId(const std::string& group, const std::string& name, char kind = 'B') const {
        const db_test::Rows r = Query(group, "SELECT a.id FROM kelda_archive a JOIN kelda_variable v"
                                             " ON v.id = a.variable_id WHERE v.name = '" + Quoted(name) +
                                                 "' AND a.kind = '" + std::string(1, kind) + "'");
        return r.empty() ? 0 : static_cast<uint32_t>(std::stoul(r[0][0]));
    }
    // Rows of the whole database (every archive).
    size_t RowCount(const std::string& group) const {
        const db_test::Rows r = Query(group, "SELECT count(*) FROM kelda_record");
        return r.empty() ? 0 : std::stoul(r[0][0]);
    }

private:
    // A text for an SQL literal between single quotes.
    static std::string Quoted(const std::string& text) {
        std::string q;
        for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q;
    }

    DbEngine engine_;
    std::string dir_;
    std::string prefix_;
    std::vector<DbPlantGroup> groups_;
    std::vector<std::string> extra_;
    std::vector<std::string> env_;
    std::map<std::string, std::string> options_;
};

// The stand-in manager of this process, loaded with a plant file: the value
// it gives a variable at an archive second, as kelda-host's copy did.
class PlantValues {
public:
    explicit PlantValues(const std::string& plant_sim) {
        lib_ = ::dlopen((BuildDir() + "/hostlibs/brmen/libbrmen.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) return;
        auto load = reinterpret_cast<int (*)(const char*)>(::dlsym(lib_, "BRMENSIM_LoadPlant"));
        auto running = reinterpret_cast<void (*)(int)>(::dlsym(lib_, "BRMENSIM_SetRunning"));
        value_ = reinterpret_cast<double (*)(const char*, uint32_t)>(::dlsym(lib_, "BRMENSIM_ValueAt"));
        if (running != nullptr) running(0);
        if (load == nullptr || load(plant_sim.c_str()) <= 0) value_ = nullptr;
    }
    // The stand-in's thread may run: the library stays loaded.
    bool Ok() const { return value_ != nullptr; }
    double At(const std::string& name, uint32_t second) const { return value_(name.c_str(), second); }

private:
    void* lib_ = nullptr;
    double (*value_)(const char*, uint32_t) = nullptr;
};

}  // namespace host_test
