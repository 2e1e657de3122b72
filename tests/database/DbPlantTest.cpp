// Database variables of 'B' groups write through the real queue and driver
// into SQLite files and a private PostgreSQL server: every numeric type, a
// group with its mark in UTC, a local group, I = S = 1 s and I = 60 s with
// S = 10 s. SQL reads every row back and compares it with the samples given,
// by the write path's rule: Stamp is the sample's time on the step, cut to the
// interval; one row per archive and Stamp, the last sample winning.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

#include "DbFixture.h"
#include "PgServer.h"
#include "variables/VarWriteFixture.h"

using namespace db_test;
using kelda::VAR;
using varwrite_test::VarWriteFixture;

namespace {

struct VarCase {
    const char16_t* name;
    uint8_t type;
    int32_t step, interval;
};
const VarCase kVars[] = {
    {u"BYTE", 1, 1, 1},   {u"SHORT", 2, 1, 1},        {u"WORD", 3, 1, 1},
    {u"LONG", 4, 1, 1},   {u"DWORD", 5, 1, 1},        {u"FLOAT", 6, 1, 1},
    {u"DOUBLE", 13, 1, 1}, {u"INT64", 15, 1, 1},      {u"Ciśnienie", 13, 10, 60},
};

// A sample given to a variable: its time offset, value and status.
struct Sample {
    uint32_t dt;
    double value;
};

double SampleValue(uint8_t type, uint32_t i) {
    switch (type) {
        case 1: return 250 - i;
        case 2: return -30000.0 + 7 * i;
        case 3: return 65000 - i;
        case 4: return -2000000000.0 + i;
        case 5: return 4000000000.0 + i;
        case 6: return 0.5 * i;
        case 15: return -1e15 - i;
        default: return 1234.0625 - i;
    }
}

class DbPlantTest : public VarWriteFixture {
protected:
    void SetUpEngine(bool postgres) {
        AddDbLibDirs();
        postgres_ = postgres;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (postgres) {
            dbName_ = "plant_" + std::to_string(getpid());
            PgQuery("DROP SCHEMA IF EXISTS \"" + dbName_ + "\" CASCADE");
            path_ = PgServer::Get().ConnInfo();
        } else {
            dir_ = std::filesystem::temp_directory_path() /
                   ("kelda-plant-" + std::to_string(getpid()) + info->name());
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            dbName_ = "plant";
            path_ = dir_.string() + "/";
        }
    }
    void TearDown() override {
        kelda::ForgetAllDatabases();
        VarWriteFixture::TearDown();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    kelda::PDBQUEUE StartQueue() {
        kelda::DbDeclaration d = Declaration("PLANT", postgres_ ? "VURIZ" : "DEZUR", path_);
        d.name = dbName_;
        kelda::PDBQUEUE q = kelda::DBQUEUE::MakeNew(d);
        q->Initialize();
        q->Start();
        return q;
    }

    // Two groups on the queue: "LOC" local time, "UTC" in UTC with its mark.
    std::vector<VAR*> MakeVars(const kelda::PDBQUEUE& q) {
        std::vector<VAR*> vars;
        for (const bool utc : {false, true}) {
            kelda::GrpRaw* g = Group(utc ? "UTC" : "LOC", 2, 'D', utc ? 8 : 4);
            g->SetDbQueue(q);
            g->SetMaster(utc);
            for (const VarCase& c : kVars) {
                std::u16string name = std::u16string(utc ? u"U_" : u"L_") + c.name;
                VAR* v = Make(g, name, 'B', c.type, c.step, c.interval);
                EXPECT_NE(v, nullptr);
                EXPECT_NE(v->DbWord(), 0u) << v->NameA();
                vars.push_back(v);
            }
        }
        return vars;
    }

    // Gives each variable its samples (the second variable set every 7 s).
    void Feed(const std::vector<VAR*>& vars) {
        for (size_t k = 0; k < vars.size(); ++k) {
            const VarCase& c = kVars[k % std::size(kVars)];
            const bool utc = k >= std::size(kVars);
            const uint32_t every = c.interval == 1 ? 1 : 7;
            for (uint32_t i = 0; i < 20; ++i) {
                const uint16_t status = utc ? 0xC0 | 0x4000 : 0xC0;
                ASSERT_EQ(Store(vars[k], kT0 + i * every, SampleValue(c.type, i), status), 0);
            }
        }
    }

    Rows Query(const std::string& sql) {
        if (!postgres_) return SqliteQuery(path_ + dbName_ + ".sqlite", sql);
        return PgQuery("SET search_path TO \"" + dbName_ + "\"; " + sql);
    }

    // Every row of every variable against its samples.
    void CompareRows(const std::vector<VAR*>& vars) {
        for (size_t k = 0; k < vars.size(); ++k) {
            const VarCase& c = kVars[k % std::size(kVars)];
            const bool utc = k >= std::size(kVars);
            const uint32_t every = c.interval == 1 ? 1 : 7;
            // Expected rows by Stamp: the last sample of each wins.
            std::map<uint32_t, std::pair<uint32_t, double>> want;
            for (uint32_t i = 0; i < 20; ++i) {
                const uint32_t t = kT0 + i * every;
                const uint32_t onStep = (t + c.step / 2) / c.step * c.step;
                want[onStep - onStep % c.interval] = {onStep, SampleValue(c.type, i)};
            }
            const Rows rows = Query(
                "SELECT t, stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue, status,"
                " source_status FROM kelda_record WHERE archive_id = " +
                std::to_string(vars[k]->DbWord()) + " ORDER BY t");
            ASSERT_EQ(rows.size(), want.size()) << vars[k]->NameA();
            size_t r = 0;
            const uint16_t status = static_cast<uint16_t>(utc ? 0xC0 | 0x4000 | 0x1000 : 0xC0);
            for (const auto& [stamp, sample] : want) {
                const auto& row = rows[r++];
                const std::string what = vars[k]->NameA() + " at " + std::to_string(stamp);
                EXPECT_EQ(row[0], std::to_string(stamp)) << what;
                EXPECT_DOUBLE_EQ(std::stod(row[1]), kelda::ArcTimeToDateTime(stamp)) << what;
                EXPECT_DOUBLE_EQ(std::stod(row[2]), kelda::ArcTimeToDateTime(sample.first)) << what;
                EXPECT_DOUBLE_EQ(std::stod(row[3]), kelda::ArcTimeToDateTime(kClock)) << what;
                EXPECT_DOUBLE_EQ(std::stod(row[4]), c.interval / 86400.0) << what;
                EXPECT_EQ(row[5], std::to_string(BrdbVtOfTypeCode(c.type))) << what;
                if (c.type == 6 || c.type == 13) {
                    EXPECT_DOUBLE_EQ(std::stod(row[7]), sample.second) << what;
                } else {
                    EXPECT_EQ(std::stoll(row[6]), static_cast<long long>(sample.second)) << what;
                }
                EXPECT_EQ(row[8], std::to_string(status)) << what;
                EXPECT_EQ(row[9], std::to_string(status)) << what;
            }
        }
    }

    void Run() {
        SetClock(kClock);
        std::vector<uint32_t> keys;
        {
            kelda::PDBQUEUE q = StartQueue();
            std::vector<VAR*> vars = MakeVars(q);
            Feed(vars);
            q->Finalize();
            CompareRows(vars);
            for (VAR* v : vars) keys.push_back(v->DbWord());
        }
        const std::string before = Query("SELECT count(*) FROM kelda_record")[0][0];
        // A restart finds its variables again: the same keys, the last row
        // as the block state, and the same samples add no row.
        Restart();
        kelda::PDBQUEUE q = StartQueue();
        std::vector<VAR*> vars = MakeVars(q);
        for (size_t k = 0; k < vars.size(); ++k) {
            EXPECT_EQ(vars[k]->DbWord(), keys[k]) << vars[k]->NameA();
            EXPECT_GE(vars[k]->BlockStateTime(), kT0 + 10) << vars[k]->NameA();
        }
        Feed(vars);
        q->Finalize();
        EXPECT_EQ(Query("SELECT count(*) FROM kelda_record")[0][0], before);
        // Trimming removes only the older rows of the one variable.
        Restart();
        q = StartQueue();
        vars = MakeVars(q);
        q->RemoveOlder(vars[0]->DbWord(), kelda::ArcTimeToDateTime(kT0 + 5));
        q->Finalize();
        EXPECT_EQ(Query("SELECT count(*) FROM kelda_record")[0][0],
                  std::to_string(std::stoll(before) - 5));
        EXPECT_EQ(Query("SELECT min(t) FROM kelda_record WHERE archive_id = " +
                        std::to_string(keys[0]))[0][0],
                  std::to_string(kT0 + 5));
        EXPECT_EQ(Query("SELECT count(*) FROM kelda_variable")[0][0],
                  std::to_string(vars.size()));
    }

    static constexpr uint32_t kT0 = 1393675200;    // 2024-03-01 12:00:00
    static constexpr uint32_t kClock = kT0 + 600;  // the archive clock while they run
    bool postgres_ = false;
    std::string dbName_, path_;
    std::filesystem::path dir_;
};

TEST_P(DbPlantTest, RowsOnSqlite) {
    SetUpEngine(false);
    Run();
}

TEST_P(DbPlantTest, RowsOnPostgres) {
    if (!PgServer::Available()) GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason();
    SetUpEngine(true);
    Run();
}

INSTANTIATE_TEST_SUITE_P(Memory, DbPlantTest, ::testing::Values(filegrp_test::Backing::kMemory),
                         filegrp_test::BackingName);

}  // namespace
