// The two real database drivers, DEZUR on SQLite files and VURIZ on a private
// PostgreSQL server, loaded by name as the archive loads them; what they
// store is read back with SQL and compared with what was given.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "platform/Clock.h"

using namespace db_test;

namespace {

// A record of every numeric type at second t.
struct Typed {
    int typeCode;
    double value;
};
const Typed kTyped[] = {{1, 200}, {2, -32000}, {3, 65000}, {4, -2000000000}, {5, 4000000000.0},
                        {6, 1.5f}, {13, -1234.0625}, {15, -9007199254740993.0}};

DBValueRecord TypedRecord(int64_t t, const Typed& ty, uint16_t status) {
    DBValueRecord r;
    r.Stamp = BrdbDateTime(t);
    r.ValueStamp = BrdbDateTime(t + 1);
    r.WriteStamp = BrdbDateTime(t + 2);
    r.Period = 10.0 / 86400;
    if (ty.typeCode == 15)
        r.Value.SetInt(BRDB_VT_I8, -9007199254740993LL);
    else
        r.Value.SetDouble(BrdbVtOfTypeCode(ty.typeCode), ty.value);
    r.Status = status;
    r.SourceStatus = static_cast<uint16_t>(status & ~0x1000);
    return r;
}

std::string Text(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

TEST_P(DriverTest, VariablesArchivesAndRecordsRoundTrip) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_NE(db, kelda::DefaultBrdb());
    ASSERT_EQ(db->openFailed, 0);
    const std::vector<std::string> names = {"plain", "it's", "a;b", "Zażółć gęślą jaźń",
                                            "x\"y); DROP TABLE kelda_record;--"};
    std::vector<uint32_t> arcs;
    for (size_t i = 0; i < names.size(); ++i) {
        DbVariant templ;
        templ.SetInt(BrdbVtOfTypeCode(kTyped[i].typeCode), 0);
        const uint32_t def = db->SetVar(names[i].c_str(), &templ, 1);
        ASSERT_NE(def, 0u) << names[i];
        // A second set-up finds the same variable.
        EXPECT_EQ(db->SetVar(names[i].c_str(), &templ, 1), def);
        EXPECT_EQ(db->VarType(def, 0), templ.vt);
        BRDB_ARC_PARS pars;
        pars.kind = 'B';
        pars.interval = 10;
        pars.step = 1;
        pars.typeCode = static_cast<uint32_t>(kTyped[i].typeCode);
        pars.convention = 8;
        pars.keepLoDays = 3;
        pars.keepHiDays = 7;
        const uint32_t arc = db->SetArc(def, &pars);
        ASSERT_NE(arc, 0u);
        EXPECT_EQ(db->SetArc(def, &pars), arc);
        arcs.push_back(arc);
    }
    const Rows vars = Query("SELECT name FROM kelda_variable ORDER BY id");
    ASSERT_EQ(vars.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(vars[i][0], names[i]);
    EXPECT_EQ(Query("SELECT interval_s, step_s, convention, keep_lo_days, keep_hi_days, kind"
                    " FROM kelda_archive WHERE id = " + std::to_string(arcs[0])),
              (Rows{{"10", "1", "8", "3", "7", "B"}}));

    // Every type, one by one and in bulk, on the first archive.
    const uint32_t arc = arcs[0];
    const int64_t t0 = kT0;
    std::vector<uint32_t> targets;
    std::vector<DBValueRecord> recs;
    for (size_t i = 0; i < std::size(kTyped); ++i) {
        targets.push_back(arc);
        recs.push_back(TypedRecord(t0 + static_cast<int64_t>(i) * 10, kTyped[i], 0x40C0 | 0x1000));
    }
    ASSERT_EQ(db->StoreRecord(arc, &recs[0]), 0);
    ASSERT_EQ(db->BulkStore(nullptr, nullptr, 0, kBrdbBulkTag), 0);
    ASSERT_EQ(db->BulkStore(targets.data(), recs.data(), static_cast<int32_t>(recs.size()),
                            kBrdbBulkTag),
              0);
    const Rows rows = Query("SELECT t, stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue,"
                            " status, source_status FROM kelda_record WHERE archive_id = " +
                            std::to_string(arc) + " ORDER BY t");
    ASSERT_EQ(rows.size(), recs.size());  // the record stored twice is one row
    for (size_t i = 0; i < recs.size(); ++i) {
        const DBValueRecord& r = recs[i];
        const Typed& ty = kTyped[i];
        EXPECT_EQ(rows[i][0], std::to_string(t0 + static_cast<int64_t>(i) * 10));
        EXPECT_DOUBLE_EQ(std::stod(rows[i][1]), double{r.Stamp});
        EXPECT_DOUBLE_EQ(std::stod(rows[i][2]), double{r.ValueStamp});
        EXPECT_DOUBLE_EQ(std::stod(rows[i][3]), double{r.WriteStamp});
        EXPECT_DOUBLE_EQ(std::stod(rows[i][4]), double{r.Period});
        EXPECT_EQ(rows[i][5], std::to_string(BrdbVtOfTypeCode(ty.typeCode)));
        if (ty.typeCode == 6 || ty.typeCode == 13) {
            EXPECT_EQ(rows[i][6], "NULL");
            EXPECT_DOUBLE_EQ(std::stod(rows[i][7]), ty.value);
        } else if (ty.typeCode == 15) {
            EXPECT_EQ(rows[i][6], "-9007199254740993");
        } else {
            EXPECT_EQ(rows[i][6], Text(ty.value)) << ty.typeCode;
            EXPECT_EQ(rows[i][7], "NULL");
        }
        EXPECT_EQ(rows[i][8], std::to_string(0x40C0 | 0x1000));
        EXPECT_EQ(rows[i][9], std::to_string(0x40C0));
    }

    // The last record reads back through a channel.
    BRDB_CHAN* chan = db->OpenChan(arc, 3);
    ASSERT_EQ(chan->openFailed, 0);
    ASSERT_EQ(chan->SeekLast(), 0);
    DBValueRecord last;
    ASSERT_EQ(chan->ReadRecord(&last), 0);
    EXPECT_EQ(double{last.Stamp}, double{recs.back().Stamp});
    EXPECT_EQ(last.Value.AsInt(), recs.back().Value.AsInt());
    EXPECT_EQ(last.Status, recs.back().Status);
    chan->Release();
    BRDB_CHAN* empty = db->OpenChan(arcs[1], 3);
    EXPECT_EQ(empty->SeekLast(), 1);
    empty->Release();

    // Trimming removes only the rows before the time.
    ASSERT_EQ(db->RemoveOlder(arc, BrdbDateTime(t0 + 30)), 0);
    const Rows left = Query("SELECT t FROM kelda_record ORDER BY t");
    ASSERT_EQ(left.size(), recs.size() - 3);
    EXPECT_EQ(left.front()[0], std::to_string(t0 + 30));
    kelda::UnloadDriver(&module, &db);
}

TEST_P(DriverTest, ABatchWithTwoRecordsForOneSecondKeepsTheLaterOne) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t arc = Archive(db, "dup");
    std::vector<uint32_t> targets(3, arc);
    std::vector<DBValueRecord> recs = {Record(kT0, 1), Record(kT0, 2), Record(kT0 + 1, 3)};
    ASSERT_EQ(db->BulkStore(targets.data(), recs.data(), 3, kBrdbBulkTag), 0);
    EXPECT_EQ(Query("SELECT t, fvalue FROM kelda_record ORDER BY t"),
              (Rows{{std::to_string(kT0), "2"}, {std::to_string(kT0 + 1), "3"}}));
    kelda::UnloadDriver(&module, &db);
}

// Portions that meet rows stored before replace them and store the rest, the
// later value winning, also after many portions of new rows in between.
TEST_P(DriverTest, PortionsMeetingStoredRowsReplaceThemAndStoreTheRest) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t arc = Archive(db, "again");
    std::map<int64_t, double> want;
    auto store = [&](int64_t from, int64_t count, double base) {
        std::vector<uint32_t> targets(static_cast<size_t>(count), arc);
        std::vector<DBValueRecord> recs;
        for (int64_t k = 0; k < count; ++k) {
            recs.push_back(Record(from + k, base + static_cast<double>(k)));
            want[from + k] = base + static_cast<double>(k);
        }
        return db->BulkStore(targets.data(), recs.data(), static_cast<int32_t>(count), kBrdbBulkTag);
    };
    ASSERT_EQ(store(kT0, 10, 100), 0);
    ASSERT_EQ(store(kT0 + 5, 10, 200), 0);  // five stored, five new
    for (int p = 0; p < 40; ++p) ASSERT_EQ(store(kT0 + 100 + 10 * p, 10, 1000 + 10 * p), 0);
    ASSERT_EQ(store(kT0 + 495, 10, 5000), 0);  // again, after many new ones
    const Rows rows = Query("SELECT t, fvalue FROM kelda_record ORDER BY t");
    ASSERT_EQ(rows.size(), want.size());
    size_t i = 0;
    for (const auto& [t, v] : want) {
        EXPECT_EQ(rows[i][0], std::to_string(t));
        EXPECT_EQ(std::stod(rows[i][1]), v) << t;
        ++i;
    }
    kelda::UnloadDriver(&module, &db);
}

TEST_P(DriverTest, ADroppedTableGivesAnErrorAndNoCrash) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t arc = Archive(db, "v");
    ASSERT_NE(arc, 0u);
    std::string error;
    Query("DROP TABLE kelda_record", &error);
    ASSERT_EQ(error, "");
    const DBValueRecord rec = Record(kT0, 1);
    EXPECT_EQ(db->StoreRecord(arc, &rec), kBrdbError);
    EXPECT_EQ(db->BulkStore(&arc, &rec, 1, kBrdbBulkTag), kBrdbError);
    BRDB_CHAN* chan = db->OpenChan(arc, 3);
    EXPECT_NE(chan->SeekLast(), 0);
    chan->Release();
    EXPECT_GE(log.CountPrefix(kind == "DEZUR" ? "DEZUR " : "VURIZ "), 1);
    kelda::UnloadDriver(&module, &db);
}

TEST_P(DriverTest, AnUnreachableDatabaseFailsToOpen) {
    const int32_t errors = kelda::TheIni().ErrorCount();
    path = kind == "DEZUR" ? "/proc/no/such/dir/" : "host=/nonexistent/socket user=postgres";
    void* module = nullptr;
    BRDB* db = Open(&module);
    EXPECT_EQ(db, kelda::DefaultBrdb());
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(kelda::TheIni().ErrorCount() - errors, 1);
    EXPECT_EQ(log.CountPrefix("DB data base open error"), 1);
}

// The set-up of many variables (a transaction for each variable and each
// archive) keeps SQLite's write-ahead log short, as stored rows do: a log
// left to grow is copied whole, and synced, by the first store after it.
class DriverLogTest : public DriverTest {};

TEST_P(DriverLogTest, SettingUpManyVariablesKeepsTheLogShort) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    // Two pages of log a transaction at least: 7000 variables make 28000.
    for (int v = 0; v < 7000; ++v) ASSERT_NE(Archive(db, ("v" + std::to_string(v)).c_str()), 0u) << v;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((path + dbName + ".sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM kelda_archive", nullptr, nullptr, nullptr), SQLITE_OK);
    int frames = -1, copied = -1;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied), SQLITE_OK);
    sqlite3_close(other);
    // The engine's mark is 10000 pages; a transaction or two may pass it.
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 10100);
    kelda::UnloadDriver(&module, &db);
}

INSTANTIATE_TEST_SUITE_P(Engines, DriverTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, DriverLogTest, ::testing::Values(Engine::kSqlite), EngineName);

// ---- through the queue -------------------------------------------------------------------

class DriverQueueTest : public DriverTest {
protected:
    // A queue on the engine, its writer running (or held, not yet started).
    kelda::PDBQUEUEIMPL RunningQueue(bool start = true) {
        kelda::DbDeclaration d = Declaration("Q", kind, path);
        d.name = dbName;
        kelda::PDBQUEUE q = kelda::DBQUEUE::MakeNew(d);
        kelda::PDBQUEUEIMPL impl(static_cast<kelda::DBQUEUE*>(q.Get()));
        impl->Initialize();
        if (start) impl->Start();
        return impl;
    }
    // Sets the variable up as VAR::Prepare does; its key.
    uint32_t Key(kelda::DBQUEUE& q, const std::u16string& name) {
        kelda::DbVarSetUp s;
        s.name = name;
        s.typeCode = 13;
        s.pars.kind = 'B';
        s.pars.interval = 1;
        s.pars.step = 1;
        EXPECT_TRUE(q.SetUpVar(s));
        return q.RecordArea();
    }
    int64_t RowCount() { return std::stoll(Query("SELECT count(*) FROM kelda_record")[0][0]); }
};

TEST_P(DriverQueueTest, AStalledDatabaseLosesNothingQueued) {
    auto q = RunningQueue();
    ASSERT_TRUE(q->BulkMode());
    const uint32_t key = Key(*q, u"stall");
    ASSERT_NE(key, 0u);
    // SQLite: a second connection holds the write lock for 2 s. PostgreSQL:
    // the server is away for 5 s.
    std::thread blocker;
    if (GetParam() == Engine::kSqlite) {
        sqlite3* other = nullptr;
        sqlite3_open((path + dbName + ".sqlite").c_str(), &other);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        blocker = std::thread([other] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        });
    } else {
        ASSERT_TRUE(PgServer::Get().Stop());
        blocker = std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            PgServer::Get().Start();
        });
    }
    for (int i = 0; i < 300; ++i) q->PutNew(key, Record(kT0 + i, i));
    blocker.join();
    ASSERT_TRUE(Eventually([&] { return q->GetLength() == 0; }));
    q->Finalize();
    EXPECT_EQ(RowCount(), 300);
    EXPECT_EQ(log.CountPrefix("BulkStoreQueueRecords"), 0);
}

// A server outage is PostgreSQL's alone.
class DriverOutageTest : public DriverQueueTest {};

TEST_P(DriverOutageTest, ALongOutageDropsBatchesWithTheirLinesAndStoringResumes) {
    auto q = RunningQueue(false);
    const uint32_t key = Key(*q, u"outage");
    ASSERT_TRUE(PgServer::Get().Stop());
    // Queued while the writer is held: one batch.
    for (int i = 0; i < 50; ++i) q->PutNew(key, Record(kT0 + i, i));
    q->Start();
    // The writer takes the batch, reads the archive clock and tries the
    // server; its first refused try is told as the database lost. Only then
    // may the clock move: moved before the writer read it, the moved second
    // would be the batch's own, and the batch retried until the stop.
    ASSERT_TRUE(Eventually([&] { return log.CountPrefix("Q data base lost: VURIZ ") == 1; }))
        << "the writer never told the server as lost";
    EXPECT_EQ(q->GetLength(), 0);  // the batch is out
    // The archive clock runs on while the server is away: the batch goes.
    kelda::SetArchiveSeconds(kT0 + 30, kT0 + 30);
    ASSERT_TRUE(Eventually(
        [&] { return log.CountPrefix("BulkStoreQueueRecords(Q) status=9") == 1; }));
    ASSERT_TRUE(PgServer::Get().Start());
    for (int i = 100; i < 110; ++i) q->PutNew(key, Record(kT0 + i, i));
    ASSERT_TRUE(Eventually([&] { return q->GetLength() == 0; }));
    q->Finalize();
    EXPECT_EQ(Query("SELECT min(t), max(t), count(*) FROM kelda_record"),
              (Rows{{std::to_string(kT0 + 100), std::to_string(kT0 + 109), "10"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, DriverQueueTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, DriverOutageTest, ::testing::Values(Engine::kPostgres),
                         EngineName);

}  // namespace
