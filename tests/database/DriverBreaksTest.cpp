// The break bookkeeping of both real drivers: which stored rows record a
// break, the first break time, the horizon and the walk over the breaks that
// the gap refill uses, read back with SQL on SQLite files and on the private
// PostgreSQL server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "engine/WaitUtil.h"

using namespace db_test;

namespace {

constexpr int64_t kT = 1275393600;  // 2020-06-01 12:00:00

class DriverBreaksTest : public DriverTest {
protected:
    // A double variable with a 'B' archive of the interval; its handle.
    static uint32_t Archive(BRDB* db, const char* name, uint32_t interval) {
        DbVariant templ;
        templ.SetInt(BRDB_VT_R8, 0);
        BRDB_ARC_PARS pars;
        pars.kind = 'B';
        pars.interval = interval;
        pars.step = interval;
        pars.typeCode = 13;
        return db->SetArc(db->SetVar(name, &templ, 1), &pars);
    }
    // The recorded breaks of an archive as (begin, end, code) from T.
    std::vector<std::vector<int64_t>> BreaksOf(uint32_t arc) {
        std::vector<std::vector<int64_t>> out;
        for (const auto& row : Query("SELECT begin_t, end_t, code FROM kelda_break WHERE archive_id = " +
                                     std::to_string(arc) + " ORDER BY begin_t"))
            out.push_back({std::stoll(row[0]) - kT, std::stoll(row[1]) - kT, std::stoll(row[2])});
        return out;
    }
    // A row of value 1 at each second after T, one StoreRecord each.
    static void StoreEach(BRDB* db, uint32_t arc, std::initializer_list<int64_t> ats) {
        for (int64_t at : ats) {
            const DBValueRecord r = Record(kT + at, 1.0);
            ASSERT_EQ(db->StoreRecord(arc, &r), 0) << at;
        }
    }
    int64_t BreakId(uint32_t arc, int64_t begin) {
        const Rows r = Query("SELECT id FROM kelda_break WHERE archive_id = " + std::to_string(arc) +
                             " AND begin_t = " + std::to_string(kT + begin));
        return r.empty() ? -1 : std::stoll(r[0][0]);
    }
    double ArchiveColumn(uint32_t arc, const char* column) {
        const Rows r = Query(std::string("SELECT ") + column + " FROM kelda_archive WHERE id = " +
                             std::to_string(arc));
        return r.empty() || r[0][0] == "NULL" ? 0.0 : std::stod(r[0][0]);
    }
};

// Seconds after T of stored rows, in portions, and the breaks they record.
TEST_P(DriverBreaksTest, ARowMoreThanOneIntervalAfterTheNewestRecordsABreak) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t a = Archive(db, "a", 60);
    const uint32_t b = Archive(db, "b", 10);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    struct Row {
        uint32_t arc;
        int64_t at;
        uint16_t status;
    };
    const uint32_t kRefilled = 0x0100 | 0xC0;
    // Each portion in one BulkStore; single rows through StoreRecord.
    const std::vector<std::vector<Row>> portions = {
        {{a, 0, 0xC0}, {a, 60, 0xC0}, {b, 0, 0xC0}, {a, 120, 0xC0}},
        {{a, 300, 0xC0}},                                  // break 180..300
        {{b, 10, 0xC0}, {b, 20, 0xC0}, {b, 40, 0xC0}},     // break 30..40 of b
        {{a, 600, kRefilled}},                             // refilled: none, newest moves
        {{a, 660, 0xC0}, {a, 200, 0xC0}},                  // an older row: none
        {{a, 900, 0xC0}, {b, 50, 0xC0}},                   // break 720..900
        {{a, 960, 0x40}},
    };
    for (const auto& portion : portions) {
        std::vector<uint32_t> targets;
        std::vector<DBValueRecord> recs;
        for (const Row& r : portion) {
            targets.push_back(r.arc);
            recs.push_back(Record(kT + r.at, static_cast<double>(r.at), static_cast<uint16_t>(r.status)));
        }
        if (portion.size() == 1)
            ASSERT_EQ(db->StoreRecord(targets[0], &recs[0]), 0);
        else
            ASSERT_EQ(db->BulkStore(targets.data(), recs.data(), static_cast<int32_t>(recs.size()),
                                    kBrdbBulkTag),
                      0);
    }
    using B = std::vector<std::vector<int64_t>>;
    EXPECT_EQ(BreaksOf(a), (B{{180, 300, 0}, {720, 900, 0}}));
    EXPECT_EQ(BreaksOf(b), (B{{30, 40, 0}}));
    // A driver opened anew takes the newest stamp from the rows.
    kelda::UnloadDriver(&module, &db);
    db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const DBValueRecord late = Record(kT + 1200, 1.0);
    ASSERT_EQ(db->StoreRecord(a, &late), 0);
    EXPECT_EQ(BreaksOf(a), (B{{180, 300, 0}, {720, 900, 0}, {1020, 1200, 0}}));
    kelda::UnloadDriver(&module, &db);
}

TEST_P(DriverBreaksTest, FirstBreakTimeHorizonAndTheWalkOverTheBreaks) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t a = Archive(db, "a", 60);
    ASSERT_NO_FATAL_FAILURE(StoreEach(db, a, {0, 120, 300, 900, 1200}));
    using B = std::vector<std::vector<int64_t>>;
    ASSERT_EQ(BreaksOf(a), (B{{60, 120, 0}, {180, 300, 0}, {360, 900, 0}, {960, 1200, 0}}));
    BRDB_CHAN* chan = db->OpenChan(a, 3);
    ASSERT_EQ(chan->openFailed, 0);
    const auto dt = [](int64_t at) { return BrdbDateTime(kT + at); };
    double first = -1;
    // Not set yet: 0.0, and breaks end after it.
    EXPECT_EQ(chan->GetFirstBreakTime(&first), 0);
    EXPECT_EQ(first, 0.0);
    struct Step {
        const char* what;
        int64_t at;
        int64_t firstAfter;
        int32_t code;
    };
    const Step steps[] = {
        {"set", 400, 400, 0},   // a break ends after 400
        {"up", 300, 400, 0},    // only moves up
        {"up", 1000, 1000, 0},  // 960..1200 ends after it
        {"set", 1200, 1200, 1},  // none ends after 1200
        {"set", 100, 100, 0},   // set moves down as well
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + " " + std::to_string(s.at));
        if (std::string(s.what) == "set")
            EXPECT_EQ(chan->SetFirstBreakTime(dt(s.at)), 0);
        else
            EXPECT_EQ(chan->FirstBreakTimeUp(dt(s.at)), 0);
        EXPECT_EQ(chan->GetFirstBreakTime(&first), s.code);
        EXPECT_EQ(BrdbArchiveSecond(first), kT + s.firstAfter);
        EXPECT_EQ(BrdbArchiveSecond(ArchiveColumn(a, "first_break")), kT + s.firstAfter);
    }
    // The walk: breaks ending after the time, in order of begin, with ids.
    struct Seen {
        int64_t begin, end;
        int32_t code;
        int64_t id;
    };
    const auto walk = [&](int64_t from) {
        std::vector<Seen> seen;
        const int32_t open = chan->OpenBreaks(dt(from));
        double b = 0, e = 0;
        int32_t code = chan->FirstBreak(&b, &e);
        while (code != 1 && seen.size() < 10) {
            seen.push_back({BrdbArchiveSecond(b) - kT, BrdbArchiveSecond(e) - kT, code, chan->GetBreakId()});
            code = chan->NextBreak(&b, &e);
        }
        EXPECT_EQ(chan->GetBreakId(), -1) << "past the end";
        EXPECT_EQ(open, seen.empty() ? 1 : 0);
        return seen;
    };
    const auto same = [&](const std::vector<Seen>& got, const std::vector<std::vector<int64_t>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].begin, want[i][0]) << i;
            EXPECT_EQ(got[i].end, want[i][1]) << i;
            EXPECT_EQ(got[i].code, want[i][2]) << i;
            EXPECT_EQ(got[i].id, BreakId(a, want[i][0])) << i;
        }
    };
    same(walk(250), {{180, 300, 0}, {360, 900, 0}, {960, 1200, 0}});
    same(walk(1200), {});
    // Breaks ending at or before the horizon are offered with code 2.
    EXPECT_EQ(chan->SetRefillHorizon(dt(900)), 0);
    EXPECT_EQ(BrdbArchiveSecond(ArchiveColumn(a, "horizon")), kT + 900);
    same(walk(0), {{60, 120, 2}, {180, 300, 2}, {360, 900, 2}, {960, 1200, 0}});
    // A filled break is gone.
    EXPECT_EQ(chan->BreakFilled(static_cast<int32_t>(BreakId(a, 360))), 0);
    EXPECT_EQ(BreaksOf(a), (B{{60, 120, 0}, {180, 300, 0}, {960, 1200, 0}}));
    same(walk(250), {{180, 300, 2}, {960, 1200, 0}});
    chan->Release();
    kelda::UnloadDriver(&module, &db);
}

// A database that cannot answer now gives 9; the break stays recorded.
TEST_P(DriverBreaksTest, ABusyDatabaseAnswersNineAndKeepsTheBreak) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t a = Archive(db, "a", 60);
    ASSERT_NO_FATAL_FAILURE(StoreEach(db, a, {0, 600}));
    const int64_t id = BreakId(a, 60);
    ASSERT_GT(id, 0);
    BRDB_CHAN* chan = db->OpenChan(a, 3);
    double first = 0;
    if (GetParam() == Engine::kSqlite) {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((path + dbName + ".sqlite").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(chan->BreakFilled(static_cast<int32_t>(id)), 9);
        EXPECT_EQ(chan->SetFirstBreakTime(BrdbDateTime(kT + 100)), 9);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    } else {
        ASSERT_TRUE(PgServer::Get().Stop());
        EXPECT_EQ(chan->GetFirstBreakTime(&first), 9);
        EXPECT_EQ(chan->BreakFilled(static_cast<int32_t>(id)), 9);
        EXPECT_EQ(chan->OpenBreaks(0.0), 9);
        ASSERT_TRUE(PgServer::Get().Start());
    }
    ASSERT_EQ(BreakId(a, 60), id);
    // Once it answers again the break can be filled.
    ASSERT_TRUE(housekeeping_test::Eventually([&] { return chan->BreakFilled(static_cast<int32_t>(id)) == 0; }));
    EXPECT_EQ(BreakId(a, 60), -1);
    chan->Release();
    kelda::UnloadDriver(&module, &db);
}

// A transaction whose commit went through but whose answer was lost (a
// connection that broke at that moment) is tried again by the writer, whose
// stamps do not know of the commit: the hole keeps its one break. Here a
// second object makes that commit.
TEST_P(DriverBreaksTest, ATransactionTriedAgainAfterItsCommitRecordsItsBreakOnce) {
    void* module = nullptr;
    void* otherModule = nullptr;
    BRDB* db = Open(&module);
    BRDB* other = Open(&otherModule);
    ASSERT_EQ(db->openFailed, 0);
    ASSERT_EQ(other->openFailed, 0);
    const uint32_t a = Archive(db, "a", 60);
    ASSERT_EQ(Archive(other, "a", 60), a);
    const DBValueRecord first = Record(kT, 1.0);
    ASSERT_EQ(db->StoreRecord(a, &first), 0);
    const uint32_t targets[2] = {a, a};
    const DBValueRecord portion[2] = {Record(kT + 600, 2.0), Record(kT + 660, 3.0)};
    ASSERT_EQ(other->BulkStore(targets, portion, 2, kBrdbBulkTag), 0);
    using B = std::vector<std::vector<int64_t>>;
    ASSERT_EQ(BreaksOf(a), (B{{60, 600, 0}}));
    ASSERT_EQ(db->BulkStore(targets, portion, 2, kBrdbBulkTag), 0);
    EXPECT_EQ(BreaksOf(a), (B{{60, 600, 0}}));
    EXPECT_EQ(Query("SELECT count(*) FROM kelda_record")[0][0], "3");
    kelda::UnloadDriver(&otherModule, &other);
    kelda::UnloadDriver(&module, &db);
}

// The break table has a key over the hole; a table of an older build that
// has none and holds a break twice keeps working.
TEST_P(DriverBreaksTest, TheBreakTableKeysItsHolesAndAnOlderTableWithoutTheKeyStillWorks) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    const uint32_t a = Archive(db, "a", 60);
    const std::string hole = "INSERT INTO kelda_break(archive_id, begin_t, end_t, code) VALUES(" +
                             std::to_string(a) + ", 100, 200, 0)";
    std::string error;
    Query(hole, &error);
    ASSERT_EQ(error, "");
    error.clear();
    Query(hole, &error);
    EXPECT_NE(error, "") << "a second break over the same hole is refused";
    kelda::UnloadDriver(&module, &db);
    // The older table: no key, the same break twice.
    Query("DROP INDEX kelda_break_hole");
    error.clear();
    Query(hole, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(Query("SELECT count(*) FROM kelda_break")[0][0], "2");
    db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    ASSERT_NO_FATAL_FAILURE(StoreEach(db, a, {0, 600}));
    using B = std::vector<std::vector<int64_t>>;
    EXPECT_EQ(BreaksOf(a), (B{{100 - kT, 200 - kT, 0}, {100 - kT, 200 - kT, 0}, {60, 600, 0}}));
    kelda::UnloadDriver(&module, &db);
}

// The walk operations are counted across the library, so a test can see
// two walks overlap.
TEST_P(DriverBreaksTest, OverlappingWalksAreCounted) {
    void* module = nullptr;
    BRDB* db = Open(&module);
    ASSERT_EQ(db->openFailed, 0);
    auto hold = reinterpret_cast<void (*)(int32_t)>(platform::GetLibrarySymbol(module, "BRDBSQL_HoldWalksUntil"));
    auto most = reinterpret_cast<int32_t (*)(int)>(platform::GetLibrarySymbol(module, "BRDBSQL_MostWalks"));
    ASSERT_NE(hold, nullptr);
    ASSERT_NE(most, nullptr);
    const uint32_t a = Archive(db, "a", 60);
    BRDB_CHAN* c1 = db->OpenChan(a, 3);
    BRDB_CHAN* c2 = db->OpenChan(a, 3);
    most(1);
    c1->OpenBreaks(0.0);
    c2->OpenBreaks(0.0);
    EXPECT_EQ(most(1), 1);
    // Each walk waits for the other: they overlap however late the thread
    // starts.
    hold(2);
    std::thread other([&] { c2->OpenBreaks(0.0); });
    c1->OpenBreaks(0.0);
    other.join();
    hold(0);
    EXPECT_EQ(most(1), 2);
    c1->Release();
    c2->Release();
    kelda::UnloadDriver(&module, &db);
}

INSTANTIATE_TEST_SUITE_P(Engines, DriverBreaksTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
