// Shared parts of the database tests: the library search paths, the scripted
// driver's control block, queues made from declarations, and a bounded wait.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database/DBQueue.h"
#include "database/DbDriver.h"
#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "engine/WaitUtil.h"
#include "hostlibs/HostLibPaths.h"
#include "platform/Library.h"
#include "scriptdb/ScriptDb.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"

namespace db_test {

using housekeeping_test::Eventually;
using Rows = std::vector<std::vector<std::string>>;

// One SQLite query; rows as texts (floats with all their digits, null: "NULL").
inline Rows SqliteQuery(const std::string& file, const std::string& sql,
                        std::string* error = nullptr) {
    // Opens the file, runs one statement and closes again on every call, so each query sees what
    // the writer has committed by then. Rows read before a failing step are still returned. The
    // error text is filled in only when a pointer is given and either preparing fails or stepping
    // ends with something other than SQLITE_DONE.
    Rows rows;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Waits up to 5000 ms for a lock held by the queue's writer instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int j = 0; j < sqlite3_column_count(s); ++j) {
                const unsigned char* t = sqlite3_column_text(s, j);
                if (t == nullptr) {
                    row.emplace_back("NULL");
                } else if (sqlite3_column_type(s, j) == SQLITE_FLOAT) {
                    // %.17g prints enough digits for std::stod to give back the same double, so
                    // tests can compare floats exactly after a round trip through text.
                    char buf[40];
                    std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(s, j));
                    row.emplace_back(buf);
                } else {
                    row.emplace_back(reinterpret_cast<const char*>(t));
                }
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE && error != nullptr) *error = sqlite3_errmsg(db);
    } else if (error != nullptr) {
        *error = sqlite3_errmsg(db);
    }
    // Reached on both paths; sqlite3_finalize accepts the null statement left by a failed prepare.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Adds the build's scriptdb directory to the host directories, so that
// LoadLibraryByName("SCRIPTDB") can find the scripted driver.
inline void AddDbLibDirs() {
    AddHostLibDirs();
    platform::AddLibrarySearchDir(BuildDir() + "/tests/database/scriptdb");
}

// A declaration of a queue on the driver of that kind.
inline kelda::DbDeclaration Declaration(const std::string& key, const std::string& kind,
                                        const std::string& path = "/nowhere/") {
    kelda::DbDeclaration d;
    d.driver = kind;
    d.key = key;
    d.name = key + "_db";
    d.path = path;
    d.mode = 'W';
    return d;
}

// A record with a recognisable stamp (archive second t) and value.
inline DBValueRecord Record(int64_t t, double value, uint16_t status = 0xC0) {
    DBValueRecord r;
    // Stamp and ValueStamp are t and WriteStamp is t + 1, so the three can be told apart. Period
    // is in days, so 1/86400 is one second.
    r.Stamp = r.ValueStamp = BrdbDateTime(t);
    r.WriteStamp = BrdbDateTime(t + 1);
    r.Period = 1.0 / 86400;
    r.Value.SetDouble(BRDB_VT_R8, value);
    r.Status = r.SourceStatus = status;
    return r;
}

class DbTest : public ::testing::Test {
protected:
    DbTest() {
        AddDbLibDirs();
        // Loads the scripted driver and fetches its control block through the exported
        // ScriptDb_Control. If either is missing, script stays null and SetUp fails the test.
        // Reset clears what an earlier test scripted.
        library_ = platform::LoadLibraryByName("SCRIPTDB");
        auto control = reinterpret_cast<ScriptDbControl* (*)()>(
            platform::GetLibrarySymbol(library_, "ScriptDb_Control"));
        script = control != nullptr ? control() : nullptr;
        if (script != nullptr) script->Reset();
        kelda::SetStopPhase(0);
        kelda::SetArchiveSeconds(kT0, kT0);
        kelda::DBQUEUE::SetStopRetryLimit(10000);
        kelda::DBQUEUE::SetSpaceWaitLimit(10000);
    }
    // Databases are forgotten first, then the queue limits a test may have changed are set back,
    // and the library handle is freed last.
    ~DbTest() override {
        kelda::ForgetAllDatabases();
        kelda::DBQUEUE::SetStopRetryLimit(10000);
        kelda::DBQUEUE::SetSpaceWaitLimit(10000);
        kelda::DBQUEUE::SetRecordLimit(kelda::kDbQueueRecordLimit);
        kelda::DBQUEUE::SetReopenInterval(5000);
        platform::FreeLibraryHandle(library_);
    }
    // Checked here rather than in the constructor, because a fatal assertion must end a void test
    // step.
    void SetUp() override { ASSERT_NE(script, nullptr) << "libscriptdb.so not found"; }

    // A queue of its own (not in the dictionary).
    kelda::PDBQUEUEIMPL Queue(const std::string& key = "DB1", const std::string& kind = "SCRIPTDB") {
        // The cast relies on MakeNew returning a DBQUEUE behind the base handle.
        kelda::PDBQUEUE q = kelda::DBQUEUE::MakeNew(Declaration(key, kind));
        return kelda::PDBQUEUEIMPL(static_cast<kelda::DBQUEUE*>(q.Get()));
    }

    static constexpr uint32_t kT0 = 1275393600;  // 2020-06-01 12:00:00
    kelda_test::LogCapture log;
    ScriptDbControl* script = nullptr;

private:
    void* library_ = nullptr;
};

}  // namespace db_test
