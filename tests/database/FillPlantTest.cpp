// The gap refill from end to end in one process, on SQLite files and on the
// private PostgreSQL server: a 'B' variable linked to the stand-in manager,
// its rows written through the real queue and driver with a hole, the
// driver's break, the refill object's cycle on the fill command, the
// manager's recorded history and the rows it gives, read back with SQL.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

#include "DbFixture.h"
#include "PgServer.h"
#include "database/Fill.h"
#include "platform/Library.h"
#include "engine/BrmenStandIn.h"
#include "engine/PlantVars.h"
#include "engine/WaitUtil.h"

using namespace db_test;
using namespace kelda_test;

namespace {

enum class Engine { kSqlite, kPostgres };

constexpr uint32_t kT0 = 1393675200;  // 2024-03-01 12:00:00 UTC
constexpr uint32_t kNow = kT0 + 3600 + 120;
constexpr uint16_t kLive = 0xC0 | 0x4000;

double ValueAt(uint32_t t) {
    return (t - kT0) + 0.25;
}

// One database with its queue and a write group of 'B' variables.
struct Db {
    std::string key, dbName, path;
    kelda::PDBQUEUE queue;
    kelda::DBQUEUE* q = nullptr;
    kelda::GrpRaw* group = nullptr;
    std::vector<kelda::VAR*> vars;
    std::vector<std::string> names;  // the manager's names of the variables
};

class FillPlantTest : public StandInTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        if (GetParam() == Engine::kPostgres && !PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason();
        AddDbLibDirs();
        kelda::SetStopPhase(0);
        kelda::SetArchiveTimeZone(platform::TIME_ZONE_INFORMATION{});
        kelda::SetArchiveSeconds(kNow, kNow);
        sim.SetClock(kNow);
        Open(0x508);
        if (GetParam() == Engine::kSqlite) {
            dir_ = std::filesystem::temp_directory_path() / ("kelda-fill-" + std::to_string(getpid()));
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
        }
        ASSERT_NO_FATAL_FAILURE(main_ = MakeDb("PLANT", {"V"}));
        ASSERT_EQ(main_->vars.size(), 1u);
        dbName_ = main_->dbName;
        path_ = main_->path;
        q_ = main_->q;
        var_ = main_->vars[0];
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : log_.LogLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        for (Db& d : dbs_)
            if (d.q != nullptr) d.q->Finalize();
        DeleteGroupsAndVars();
        for (Db& d : dbs_) d.queue = kelda::PDBQUEUE();
        kelda::SetStopPhase(0);
        StandInTest::TearDown();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // A database of its own (file or schema) named after the key, its queue
    // started, and one 'B' variable (I = S = 60 s) per name, each known to
    // the manager with its history forgotten.
    Db* MakeDb(const std::string& key, const std::vector<std::string>& names) {
        Db* d = &dbs_.emplace_back();
        d->key = key;
        std::string lower = key;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (GetParam() == Engine::kPostgres) {
            d->dbName = "fill_" + std::to_string(getpid()) + "_" + lower;
            PgQuery("DROP SCHEMA IF EXISTS \"" + d->dbName + "\" CASCADE");
            d->path = PgServer::Get().ConnInfo();
        } else {
            d->dbName = "fill_" + lower;
            d->path = dir_.string() + "/";
        }
        kelda::DbDeclaration decl =
            Declaration(key, GetParam() == Engine::kPostgres ? "VURIZ" : "DEZUR", d->path);
        decl.name = d->dbName;
        d->queue = kelda::DBQUEUE::MakeNew(decl);
        d->queue->Initialize();
        d->queue->Start();
        d->q = static_cast<kelda::DBQUEUE*>(d->queue.Get());
        EXPECT_TRUE(Eventually([&] { return d->q->Driver()->openFailed == 0; }));
        d->group = NewWriteGroup(key);
        d->group->SetDbQueue(d->queue);
        for (const std::string& name : names) {
            BrmenSimVarDef def;
            sim.DefaultDef(&def, name.c_str());
            EXPECT_EQ(sim.Define(&def), 0);
            sim.ForgetHistory(name.c_str(), 0, 0xFFFFFFFFu);
            kelda::ArcVarConfig c;
            c.SetName(std::u16string(name.begin(), name.end()));
            c.SetKind('B');
            c.SetInterval(60);
            c.SetCount(60);
            c.flags = 13;
            kelda::VAR* var = nullptr;
            {
                kelda::FileLock lock;
                if (kelda::VAR::CreateVar(&c, &var, d->group, 'W') < 0) {
                    ADD_FAILURE() << "cannot create " << name;
                    return d;
                }
                var->Prepare();
            }
            EXPECT_NE(var->DbWord(), 0u);
            EXPECT_EQ(var->BrmenStatus() & 1, 1u) << "the manager reports history";
            d->vars.push_back(var);
            d->names.push_back(name);
        }
        return d;
    }

    Rows Query(const std::string& sql) { return Query(*main_, sql); }
    Rows Query(const Db& d, const std::string& sql) {
        if (GetParam() == Engine::kSqlite) return SqliteQuery(d.path + d.dbName + ".sqlite", sql);
        return PgQuery("SET search_path TO \"" + d.dbName + "\"; " + sql);
    }
    std::string Arc() const { return std::to_string(var_->DbWord()); }

    // The manager's history every 20 s, and the live rows every minute but
    // in [holeBegin, holeEnd), for every variable of the database.
    void Plant(uint32_t holeBegin, uint32_t holeEnd) { Plant(*main_, holeBegin, holeEnd); }
    void Plant(Db& d, uint32_t holeBegin, uint32_t holeEnd) {
        int rows = 0;
        for (size_t i = 0; i < d.vars.size(); ++i) {
            kelda::VAR* var = d.vars[i];
            const std::string& name = d.names[i];
            for (uint32_t t = kT0; t <= kT0 + 3600; t += 20)
                ASSERT_EQ(sim.SetDouble(name.c_str(), 0, ValueAt(t), 0xC0, t, t % 60 == 20 ? 7 : 0), 0);
            for (uint32_t t = kT0; t <= kT0 + 3600; t += 60) {
                if (t >= holeBegin && t < holeEnd) continue;
                DBValueRecord r = Record(t, ValueAt(t), kLive);
                r.Period = 60.0 / 86400;
                d.q->PutNew(var->DbWord(), r);
                ++rows;
            }
        }
        // The queue drains before its last portion is stored.
        ASSERT_TRUE(Eventually(
            [&] { return Query(d, "SELECT count(*) FROM kelda_record")[0][0] == std::to_string(rows); }));
    }

    // Runs one refill cycle on the fill command.
    void Fill() { Fill(*main_); }
    void Fill(Db& d) {
        kelda::FILL_ALL_BREAKS* fill = d.q->FillObject();
        ASSERT_NE(fill, nullptr);
        const uint32_t cycles = fill->Cycles();
        d.q->WakeFill();  // the fill command's step for this queue (not in the dictionary)
        ASSERT_TRUE(Eventually([&] { return fill->Cycles() == cycles + 1; }));
    }

    std::string dbName_, path_;
    std::filesystem::path dir_;
    std::deque<Db> dbs_;  // stable addresses
    Db* main_ = nullptr;
    kelda::DBQUEUE* q_ = nullptr;
    kelda::VAR* var_ = nullptr;
    kelda_test::LogCapture log_;
};

TEST_P(FillPlantTest, AHoleIsFilledFromTheManagersHistoryOnce) {
    const uint32_t holeBegin = kT0 + 600, holeEnd = kT0 + 1200;
    ASSERT_NO_FATAL_FAILURE(Plant(holeBegin, holeEnd));
    // The row after the hole recorded its break.
    ASSERT_EQ(Query("SELECT begin_t, end_t, code FROM kelda_break WHERE archive_id = " + Arc()),
              (Rows{{std::to_string(holeBegin), std::to_string(holeEnd), "0"}}));
    // A stretch the manager no longer has stays a hole.
    sim.ForgetHistory("V", kT0 + 870, kT0 + 929);
    q_->StartFill();
    ASSERT_NO_FATAL_FAILURE(Fill());
    const Rows rows = Query("SELECT t, value_stamp, fvalue, status, source_status FROM kelda_record"
                            " WHERE archive_id = " + Arc() + " ORDER BY t");
    size_t r = 0;
    const bool refilledUtc = var_->TimeConversion()->Convention() != kelda::kConvLocal;
    for (uint32_t t = kT0; t <= kT0 + 3600; t += 60) {
        const bool inHole = t >= holeBegin && t < holeEnd;
        if (t == kT0 + 900) continue;  // no history there
        ASSERT_LT(r, rows.size());
        const auto& row = rows[r++];
        const std::string what = std::to_string(t - kT0);
        EXPECT_EQ(row[0], std::to_string(t)) << what;
        EXPECT_DOUBLE_EQ(std::stod(row[1]), BrdbDateTime(t)) << what;
        EXPECT_DOUBLE_EQ(std::stod(row[2]), ValueAt(t)) << what;
        // Refilled rows carry the archive's convention (UTC mark or none).
        const uint16_t status = inHole ? (refilledUtc ? kLive : 0xC0) | 0x0100 : kLive;
        EXPECT_EQ(row[3], std::to_string(status)) << what;
        EXPECT_EQ(row[4], std::to_string(status)) << what;
    }
    EXPECT_EQ(r, rows.size()) << "no other rows";
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "0");
    const Rows first = Query("SELECT first_break FROM kelda_archive WHERE id = " + Arc());
    EXPECT_GE(BrdbArchiveSecond(std::stod(first[0][0])), holeEnd);
    EXPECT_EQ(log_.CountPrefix("PLANT: Start of historical data lacks filling"), 1);
    EXPECT_EQ(log_.CountPrefix("PLANT: End of historical data lacks filling"), 1);
    // A second fill changes nothing and asks the manager for nothing.
    const uint32_t asked = sim.CallCount(BRMEN_SLOT_HISTORY);
    ASSERT_NO_FATAL_FAILURE(Fill());
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_HISTORY), asked);
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_record")[0][0], std::to_string(rows.size()));
}

// A stop while the manager has not answered: the thread ends, the cycle's
// closing line is written, and the answer that comes later is harmless.
TEST_P(FillPlantTest, AStopDuringAnOutstandingRequestEndsTheThread) {
    ASSERT_NO_FATAL_FAILURE(Plant(kT0 + 600, kT0 + 1200));
    ASSERT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "1");
    BrmenSimHistoryScript late;
    sim.DefaultHistoryScript(&late);
    late.delayMs = 1500;
    sim.ScriptHistory(&late);
    q_->StartFill();
    ASSERT_NE(q_->FillObject(), nullptr);
    q_->WakeFill();  // the fill command's step for this queue (not in the dictionary)
    ASSERT_TRUE(Eventually([&] { return sim.PendingHistory() == 1; }));
    q_->StopFill();
    EXPECT_EQ(q_->FillObject(), nullptr);
    EXPECT_EQ(log_.CountPrefix("PLANT: End of historical data lacks filling"), 1);
    EXPECT_EQ(log_.Count("1 errors HIST_ABORT"), 1) << "the cycle's counter line";
    EXPECT_EQ(log_.CountPrefix("PLANT Historical Data stop"), 1);
    // The late answer writes into the request the step left behind.
    ASSERT_TRUE(Eventually([&] { return sim.HistoryAnswers() == 1; }));
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "1") << "the break stays";
}

// HIST_WAIT: the variable waits for its retry time while the passes run on;
// two wakes during the cycle give exactly one more cycle.
TEST_P(FillPlantTest, AWaitKeepsTheCycleAliveAndAWakeDuringItAddsOne) {
    ASSERT_NO_FATAL_FAILURE(Plant(kT0 + 600, kT0 + 1200));
    BrmenSimHistoryScript wait;
    sim.DefaultHistoryScript(&wait);
    wait.code = 2;
    wait.waitSeconds = 2;
    wait.count = 0;  // "not now", nothing delivered
    sim.ScriptHistory(&wait);
    q_->StartFill();
    kelda::FILL_ALL_BREAKS* fill = q_->FillObject();
    ASSERT_NE(fill, nullptr);
    // Stopped and joined however the test ends: a failed check returns at once.
    std::jthread ticker([&](std::stop_token stop) {  // the data thread's seconds, five times faster
        for (uint32_t i = 0; !stop.stop_requested(); ++i) {
            q_->FillNewSecond(kNow + i);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    q_->WakeFill();
    ASSERT_TRUE(Eventually([&] { return sim.CallCount(BRMEN_SLOT_HISTORY) == 1; }));
    q_->WakeFill();
    q_->WakeFill();
    ASSERT_TRUE(Eventually([&] { return fill->Cycles() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ticker.request_stop();
    ticker.join();
    EXPECT_EQ(fill->Cycles(), 2u);
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_HISTORY), 2u) << "asked again once its retry time came";
    EXPECT_EQ(log_.Count("PLANT: Start of historical data lacks filling"), 2);
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "0");
}

// The cycle's counter lines: one for each code counted, in the order abort,
// global data, memory, parameters, other; none for a code not counted; the
// next cycle starts from 0.
TEST_P(FillPlantTest, TheCounterLinesOfACycle) {
    Db* d = MakeDb("COUNTS", {"A", "B", "C", "D", "E", "F", "G"});
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(Plant(*d, kT0 + 600, kT0 + 1200));
    // One answer for each variable's request, nothing delivered.
    for (int32_t code : {4, 6, 4, 7, 5, 9, 3}) {
        BrmenSimHistoryScript script;
        sim.DefaultHistoryScript(&script);
        script.code = code;
        script.count = 0;
        sim.ScriptHistory(&script);
    }
    d->q->StartFill();
    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Fill(*d));
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_HISTORY), 7u);
    const auto cycleLines = [&] {
        std::vector<std::string> out;
        for (const std::string& l : log_.LogLines())
            if (l.rfind("COUNTS:", 0) == 0 || l.find(" errors ") != std::string::npos) out.push_back(l);
        return out;
    };
    EXPECT_EQ(cycleLines(), (std::vector<std::string>{"COUNTS: Start of historical data lacks filling",
                                                      "COUNTS: End of historical data lacks filling",
                                                      "2 errors HIST_ABORT", "1 errors HIST_GLOB_DATA",
                                                      "1 errors HIST_NO_MEM", "1 errors HIST_BAD_PRTS",
                                                      "1 errors nHIST_???"}));
    EXPECT_EQ(Query(*d, "SELECT count(*) FROM kelda_break")[0][0], "7");
    // The next cycle fills every hole and counts nothing.
    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Fill(*d));
    EXPECT_EQ(cycleLines(), (std::vector<std::string>{"COUNTS: Start of historical data lacks filling",
                                                      "COUNTS: End of historical data lacks filling"}));
    EXPECT_EQ(Query(*d, "SELECT count(*) FROM kelda_break")[0][0], "0");
    EXPECT_EQ(Query(*d, "SELECT count(*) FROM kelda_record")[0][0], std::to_string(7 * 61));
}

// Two databases: one break search at a time in the process (the driver
// library counts overlapping walks), while one database's search runs as the
// other waits for its history.
TEST_P(FillPlantTest, TwoDatabasesNeverSearchAtOnceWhileOneReadsHistory) {
    Db* other = MakeDb("OTHER", {"W"});
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(Plant(kT0 + 600, kT0 + 1200));
    ASSERT_NO_FATAL_FAILURE(Plant(*other, kT0 + 1800, kT0 + 2400));
    void* driver = platform::LoadLibraryByName(GetParam() == Engine::kPostgres ? "VURIZ" : "DEZUR");
    ASSERT_NE(driver, nullptr);
    auto delay = reinterpret_cast<void (*)(uint32_t)>(platform::GetLibrarySymbol(driver, "BRDBSQL_SetWalkDelay"));
    auto most = reinterpret_cast<int32_t (*)(int)>(platform::GetLibrarySymbol(driver, "BRDBSQL_MostWalks"));
    ASSERT_NE(delay, nullptr);
    ASSERT_NE(most, nullptr);
    // Both first requests are answered late, so both wait at once.
    for (int i = 0; i < 2; ++i) {
        BrmenSimHistoryScript late;
        sim.DefaultHistoryScript(&late);
        late.delayMs = 1000;
        sim.ScriptHistory(&late);
    }
    q_->StartFill();
    other->q->StartFill();
    kelda::FILL_ALL_BREAKS* f1 = q_->FillObject();
    kelda::FILL_ALL_BREAKS* f2 = other->q->FillObject();
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    delay(5);  // every walk step lasts, so that overlapping searches show
    most(1);
    q_->WakeFill();
    other->q->WakeFill();
    EXPECT_TRUE(Eventually([&] { return sim.PendingHistory() == 2; }))
        << "the second database searched while the first waited for history";
    EXPECT_TRUE(Eventually([&] { return f1->Cycles() == 1 && f2->Cycles() == 1; }));
    delay(0);
    EXPECT_EQ(most(1), 1) << "two break searches overlapped";
    platform::FreeLibraryHandle(driver);
    for (Db* d : {main_, other}) {
        EXPECT_EQ(Query(*d, "SELECT count(*) FROM kelda_record")[0][0], "61") << d->key;
        EXPECT_EQ(Query(*d, "SELECT count(*) FROM kelda_break")[0][0], "0") << d->key;
    }
}

// A manager without history access: message 210 and no refill object.
TEST_P(FillPlantTest, AManagerOlderThan519GetsNoRefill) {
    kelda::BrmenLinkClose(&link);
    Open(518);
    q_->StartFill();
    EXPECT_EQ(q_->FillObject(), nullptr);
    EXPECT_EQ(log_.Count("Brmen without historical data access"), 1);
}

// Nothing eligible (the variable reports no history): one pass, the cycle's
// two lines and no request.
TEST_P(FillPlantTest, ACycleWithNothingEligibleWritesItsTwoLinesOnly) {
    ASSERT_NO_FATAL_FAILURE(Plant(kT0 + 600, kT0 + 1200));
    q_->StartFill();
    var_->SetBrmenStatus(0);
    log_.Clear();
    ASSERT_NO_FATAL_FAILURE(Fill());
    EXPECT_EQ(sim.CallCount(BRMEN_SLOT_HISTORY), 0u);
    std::vector<std::string> cycle;
    for (const std::string& l : log_.LogLines())
        if (l.rfind("PLANT:", 0) == 0 || l.find(" errors HIST") != std::string::npos) cycle.push_back(l);
    EXPECT_EQ(cycle, (std::vector<std::string>{"PLANT: Start of historical data lacks filling",
                                               "PLANT: End of historical data lacks filling"}));
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "1");
}

// The data thread may still tick (and a client wake) while the stop takes the
// refill object away: neither meets a destroyed one.
using ConcurrencyFillStop = FillPlantTest;
TEST_P(ConcurrencyFillStop, TicksAndWakesWhileTheRefillGoes) {
    if (GetParam() == Engine::kPostgres) GTEST_SKIP() << "one engine is enough here";
    q_->StartFill();
    ASSERT_NE(q_->FillObject(), nullptr);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            q_->FillNewSecond(kNow + i);
            q_->WakeFill();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q_->StopFill();
    done.store(true);
    ticker.join();
    EXPECT_EQ(q_->FillObject(), nullptr);
}
INSTANTIATE_TEST_SUITE_P(Engines, ConcurrencyFillStop, ::testing::Values(Engine::kSqlite));

INSTANTIATE_TEST_SUITE_P(Engines, FillPlantTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& p) {
                             return std::string(p.param == Engine::kSqlite ? "Sqlite" : "Postgres");
                         });

}  // namespace
