// A test on each of the two real engines: DEZUR on a SQLite file in a
// temporary folder, VURIZ on a fresh schema of the private PostgreSQL server
// (skipped without a server, a failure under CI=true). Each test names its
// own database after itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "DbFixture.h"
#include "PgServer.h"

namespace db_test {

enum class Engine { kSqlite, kPostgres };

inline std::string EngineParamName(const ::testing::TestParamInfo<Engine>& p) {
    return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

// Where one engine's database of a given name lives.
struct EngineDb {
    Engine engine = Engine::kSqlite;
    std::string kind, dbName, path;

    // Loads the engine's driver by name, as the archive does.
    BRDB* Open(void** module) const {
        const uint8_t options[14] = {};
        return kelda::LoadDriver({kind, "DB", dbName, path, options}, module);
    }
    Rows Query(const std::string& sql, std::string* error = nullptr) const {
        if (engine == Engine::kSqlite) return SqliteQuery(path + dbName + ".sqlite", sql, error);
        return PgQuery("SET search_path TO \"" + dbName + "\"; " + sql, error);
    }
};

// A fresh database of the engine named after the running test and the
// suffix; SQLite files go into *dir (made here, removed by the caller).
inline EngineDb MakeEngineDb(Engine engine, const std::string& suffix, std::filesystem::path* dir) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->name()) + suffix;
    for (char& c : test) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    EngineDb d;
    d.engine = engine;
    if (engine == Engine::kSqlite) {
        *dir = std::filesystem::temp_directory_path() / ("kelda-eng-" + std::to_string(getpid()));
        std::filesystem::create_directories(*dir);
        d.dbName = test;
        d.path = dir->string() + "/";
        d.kind = "DEZUR";
    } else {
        d.dbName = "e_" + test;
        PgQuery("DROP SCHEMA IF EXISTS \"" + d.dbName + "\" CASCADE");
        d.path = PgServer::Get().ConnInfo();
        d.kind = "VURIZ";
    }
    return d;
}

class EngineTest : public DbTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (GetParam() == Engine::kPostgres && !PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason();
        db = MakeEngineDb(GetParam(), "", &dir_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // A double variable and its archive of the kind; the archive's handle.
    static uint32_t Archive(BRDB* db, const char* name, char kind = 'B') {
        DbVariant templ;
        templ.SetInt(BRDB_VT_R8, 0);
        BRDB_ARC_PARS pars;
        pars.kind = static_cast<uint8_t>(kind);
        pars.interval = 10;
        pars.step = 1;
        pars.typeCode = 13;
        return db->SetArc(db->SetVar(name, &templ, 1), &pars);
    }

    EngineDb db;

private:
    std::filesystem::path dir_;
};

}  // namespace db_test
