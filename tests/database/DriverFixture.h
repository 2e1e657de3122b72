// The fixture of the driver tests on both engines: a SQLite file in a
// temporary folder or a schema of its own on the private PostgreSQL server,
// the driver loaded by name as the archive loads it, and SQL to read back.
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

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& p) {
    return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

class DriverTest : public DbTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (GetParam() == Engine::kPostgres && !PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = info->name();
        for (char& c : test) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        if (GetParam() == Engine::kSqlite) {
            dir_ = std::filesystem::temp_directory_path() / ("kelda-dezur-" + std::to_string(getpid()));
            std::filesystem::create_directories(dir_);
            dbName = test;
            path = dir_.string() + "/";
            kind = "DEZUR";
        } else {
            // One schema per test, made afresh.
            dbName = "t_" + test;
            PgQuery("DROP SCHEMA IF EXISTS \"" + dbName + "\" CASCADE");
            path = PgServer::Get().ConnInfo();
            kind = "VURIZ";
        }
    }
    void TearDown() override {
        // An outage test that failed before it started the server again
        // leaves it running for the tests after it.
        EXPECT_TRUE(PgServer::StartIfStopped()) << "the test server did not start again";
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Loads the engine's driver by name.
    BRDB* Open(void** module) {
        const uint8_t options[14] = {};
        return kelda::LoadDriver({kind, "DB", dbName, path, options}, module);
    }

    Rows Query(const std::string& sql, std::string* error = nullptr) {
        if (GetParam() == Engine::kSqlite) return SqliteQuery(path + dbName + ".sqlite", sql, error);
        return PgQuery("SET search_path TO \"" + dbName + "\"; " + sql, error);
    }

    // A double variable and its 'B' archive; the archive's handle.
    static uint32_t Archive(BRDB* db, const char* name) {
        DbVariant templ;
        templ.SetInt(BRDB_VT_R8, 0);
        BRDB_ARC_PARS pars;
        pars.kind = 'B';
        return db->SetArc(db->SetVar(name, &templ, 1), &pars);
    }

    std::string kind, dbName, path;

private:
    std::filesystem::path dir_;
};

}  // namespace db_test
