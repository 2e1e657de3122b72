// Reading database variables through the read channels: 'B' and 'P'
// variables archived through the queue and the real drivers (SQLite files,
// the private PostgreSQL server), read with the exported calls and the
// channel's record reads, each time compared with the rows read with SQL and
// the samples given; the cursor rules of the database source with holes,
// the setting flag and the driver's results; a variable whose driver failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DbFixture.h"
#include "PgServer.h"
#include "api/Chan.h"
#include "api/ChanDb.h"
#include "include/kelda.h"
#include "platform/Library.h"
#include "variables/VarWriteFixture.h"

using namespace db_test;
using kelda::CHAN;
using kelda::VAR;
using varwrite_test::VarWriteFixture;

namespace {

constexpr uint32_t kT0 = 1393675200;  // 2024-03-01 12:00:00
// With SampleStatus, samples 9, 19 and 29 are the bad ones.
constexpr int kSamples = 30;

// 100.5 + i gives each sample a distinct value that float and double reads both hold exactly, so
// values can be matched one to one.
double SampleValue(int i) { return 100.5 + i; }
// Every tenth sample is of bad quality.
uint16_t SampleStatus(int i) { return i % 10 == 9 ? 0x00 : 0xC0; }

// SetUpEngine must run first in every case, because it picks the engine, the path and the database
// name. queue_ and open_ are members so that TearDown can finalize the queue and close any channel
// that a failed assertion left open.
class DbReadTest : public VarWriteFixture {
protected:
    void SetUpEngine(bool postgres) {
        AddDbLibDirs();
        postgres_ = postgres;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = info->name();
        // Keeps only letters and digits, so the test name is usable as a quoted schema name and as
        // a file name; a '/' in the name becomes '_'.
        for (char& c : test) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        if (postgres_) {
            dbName_ = "read_" + test;
            // Drops the schema left by an earlier run, so row counts start from nothing.
            PgQuery("DROP SCHEMA IF EXISTS \"" + dbName_ + "\" CASCADE");
            path_ = PgServer::Get().ConnInfo();
        } else {
            dir_ = std::filesystem::temp_directory_path() / ("kelda-dbread-" + std::to_string(getpid()));
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            dbName_ = test;
            path_ = dir_.string() + "/";
        }
        // The clock is an hour after kT0. The 'B' samples end at kT0 + 290 and the 'P' samples 11
        // days before kT0, so every sample given is before the clock.
        SetClock(kT0 + 3600);
    }
    void TearDown() override {
        for (CHAN* c : open_) kelda::ChanClose(c);
        // Finalize runs before the handle is dropped and before the databases are forgotten.
        if (queue_) queue_->Finalize();
        queue_ = kelda::PDBQUEUE();
        kelda::ForgetAllDatabases();
        VarWriteFixture::TearDown();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    kelda::PDBQUEUE StartQueue(bool setting = true, const std::string& path = "") {
        kelda::DbDeclaration d =
            Declaration("READ", postgres_ ? "VURIZ" : "DEZUR", path.empty() ? path_ : path);
        d.name = dbName_;
        // flags[9] carries the setting flag; only the case without it passes false.
        d.options.flags[9] = setting ? 1 : 0;
        kelda::PDBQUEUE q = kelda::DBQUEUE::MakeNew(d);
        q->Initialize();
        q->Start();
        return q;
    }
    auto* Impl() { return static_cast<kelda::DBQUEUE*>(queue_.Get()); }

    // A variable of the kind in a group of the convention on the queue.
    VAR* DbVar(const std::string& group, const std::u16string& name, char kind, uint8_t conv) {
        // The variable has type code 13, with step and interval both 10.
        kelda::GrpRaw* g = Group(group, 2, 'D', conv);
        g->SetDbQueue(queue_);
        return Make(g, name, kind, 13, 10, 10);
    }
    // Samples from base, one every step seconds.
    void Feed(VAR* v, uint16_t extra, uint32_t base = kT0, uint32_t step = 10) {
        for (int i = 0; i < kSamples; ++i)
            ASSERT_EQ(Store(v, base + step * static_cast<uint32_t>(i), SampleValue(i), SampleStatus(i) | extra), 0);
        // The queue reaching length 0 is not enough on its own.
        ASSERT_TRUE(Eventually([&] { return Impl()->GetLength() == 0; }));
        // The writer has taken the last portion: wait until it is stored.
        ASSERT_TRUE(Eventually([&] { return Rows(v).size() == static_cast<size_t>(kSamples); }));
    }
    // The rows of a variable as SQL reads them: t, fvalue, status.
    db_test::Rows Rows(VAR* v) {
        // Column 3, the period, is read so ReadDbRecs results can be compared with it.
        const std::string sql = "SELECT t, fvalue, status, period FROM kelda_record WHERE archive_id = " +
                                std::to_string(v->DbWord()) + " ORDER BY t";
        if (!postgres_) return SqliteQuery(path_ + dbName_ + ".sqlite", sql);
        return PgQuery("SET search_path TO \"" + dbName_ + "\"; " + sql);
    }
    CHAN* OpenChan(VAR* v, uint8_t conv) {
        CHAN* c = kelda::Open(v, 0);
        EXPECT_NE(c, nullptr);
        // Calling in the group's own convention makes read times come back as the times stored.
        c->CallerConvention = conv;
        open_.push_back(c);
        return c;
    }
    void Close(CHAN* c) {
        kelda::ChanClose(c);
        // Erasing it keeps TearDown from closing the same channel twice.
        open_.erase(std::find(open_.begin(), open_.end(), c));
    }
    int32_t LiveChannels() {
        void* lib = platform::LoadLibraryByName(postgres_ ? "VURIZ" : "DEZUR");
        auto live = reinterpret_cast<int32_t (*)()>(platform::GetLibrarySymbol(lib, "BrdbLiveChannels"));
        // -1 if the driver exports no BrdbLiveChannels counter. Comparing counts before and after
        // shows a cursor taken on open and released on close.
        const int32_t n = live != nullptr ? live() : -1;
        platform::FreeLibraryHandle(lib);
        return n;
    }

    void ReadsThroughTheChannelsEqualTheRowsAndTheSamples();
    void TheDatabaseSourceMakesGapsFromDurations();
    void WithoutTheSettingFlagStatusesAreGoodAndNoGapsAreMade();
    void RecordBlocksWithoutAQueueAndWithEqualTimes();

    bool postgres_ = false;
    std::string dbName_, path_;
    std::filesystem::path dir_;
    kelda::PDBQUEUE queue_;
    std::vector<CHAN*> open_;
};


void DbReadTest::ReadsThroughTheChannelsEqualTheRowsAndTheSamples() {
    queue_ = StartQueue();
    for (const bool utc : {false, true}) {
        SCOPED_TRACE(utc ? "P in UTC" : "B in local time");
        const uint8_t conv = utc ? 8 : 4;
        VAR* v = DbVar(utc ? "UTC" : "LOC", utc ? u"P1" : u"B1", utc ? 'P' : 'B', conv);
        ASSERT_NE(v, nullptr);
        const uint16_t flag = utc ? 0x4000 : 0;
        // 'P' keeps one row a day (on the UTC day): its samples a day apart.
        const uint32_t step = utc ? 86400 : 10;
        // kT0 less 43200 s is 00:00 of kT0's day, so each daily 'P' sample starts a day. T(29) is
        // kT0 − 43200 − 11·86400, still before the clock.
        const uint32_t base = utc ? kT0 - 43200 - 40 * 86400 : kT0;
        const auto T = [&](int i) { return base + step * static_cast<uint32_t>(i); };
        Feed(v, flag, base, step);
        const db_test::Rows rows = Rows(v);
        for (int i = 0; i < kSamples; ++i) {
            ASSERT_EQ(rows[static_cast<size_t>(i)][0], std::to_string(T(i)));
            ASSERT_DOUBLE_EQ(std::stod(rows[static_cast<size_t>(i)][1]), SampleValue(i));
        }
        // Taken before opening: the channel's open must add exactly one driver cursor.
        const int32_t live = LiveChannels();
        CHAN* c = OpenChan(v, conv);
        EXPECT_EQ(LiveChannels(), live + 1);
        KELDA_CHAN h = c;
        // Forward from between two rows: the row before, then on.
        ASSERT_EQ(KELDA_SEEK(h, T(5) + step / 2, 0), 0);
        for (int i = 5; i < kSamples; ++i) {
            double value = 0;
            uint32_t t = 0;
            uint16_t st = 0;
            ASSERT_EQ(KELDA_READ64(h, 1, &value, &t, &st), 0) << i;
            EXPECT_EQ(t, T(i));
            EXPECT_EQ(value, SampleValue(i));
            EXPECT_EQ(st, std::stoi(rows[static_cast<size_t>(i)][2]));
            EXPECT_EQ(st & 0xC0, SampleStatus(i));
        }
        double value = 0;
        uint32_t t = 0;
        uint16_t st = 0;
        // Past the newest row, a forward read answers 3.
        EXPECT_EQ(KELDA_READ64(h, 1, &value, &t, &st), 3);
        // Backward from the same place.
        ASSERT_EQ(KELDA_SEEK(h, T(5) + step / 2, 0), 0);
        for (int i = 5; i >= 0; --i) {
            ASSERT_EQ(KELDA_READ64(h, -1, &value, &t, &st), 0) << i;
            EXPECT_EQ(t, T(i));
            EXPECT_EQ(value, SampleValue(i));
        }
        // Before the oldest row, a backward read answers 2.
        EXPECT_EQ(KELDA_READ64(h, -1, &value, &t, &st), 2);
        // Record blocks from a begin between rows to an end.
        KELDA_REC64 recs[64];
        uint32_t n = 0;
        // A begin between T(5) and T(6) starts at T(5). The end T(15) is included, so 11 records:
        // T(5) to T(15).
        ASSERT_EQ(KELDA_READRECS64(h, recs, 64, &n, T(5) + step / 2, T(15)), 0);
        ASSERT_EQ(n, 11u);
        for (uint32_t k = 0; k < n; ++k) {
            EXPECT_EQ(recs[k].time, T(static_cast<int>(5 + k)));
            EXPECT_EQ(recs[k].value, SampleValue(static_cast<int>(5 + k)));
            EXPECT_EQ(recs[k].status & 0xC0, SampleStatus(static_cast<int>(5 + k)));
        }
        KELDA_REC small[64];
        // End 0 reads to the newest row: T(20) to T(29), 10 records, with result 3 for reaching
        // the end. The narrow record holds a float, hence the cast.
        ASSERT_EQ(KELDA_READRECS(h, small, 64, &n, T(20), 0), 3);
        ASSERT_EQ(n, 10u);
        for (uint32_t k = 0; k < n; ++k) {
            EXPECT_EQ(small[k].time, T(static_cast<int>(20 + k)));
            EXPECT_EQ(small[k].value, static_cast<float>(SampleValue(static_cast<int>(20 + k))));
        }
        // Database records, begin between rows, end between rows.
        DBValueRecord db[64];
        int32_t count = 0;
        // From between T(5) and T(6) to between T(9) and T(10) gives T(5)…T(9), 5 records. The row
        // after the end, T(10), is read but held back.
        ASSERT_EQ(CHAN::ReadDbRecs(c, db, 64, &count, T(5) + step / 2, T(9) + step / 2), 0);
        ASSERT_EQ(count, 5);
        for (int k = 0; k < count; ++k) {
            const int i = 5 + k;
            EXPECT_EQ(kelda::DateTimeToArcTime(db[k].Stamp), T(i));
            EXPECT_EQ(db[k].Value.AsDouble(), SampleValue(i));
            EXPECT_EQ(db[k].Status, std::stoi(rows[static_cast<size_t>(i)][2]));
            EXPECT_DOUBLE_EQ(db[k].Period, std::stod(rows[static_cast<size_t>(i)][3]));
        }
        // The row after the end comes first in the next call.
        ASSERT_EQ(CHAN::ReadDbRecs(c, db, 1, &count, 0, 0), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(kelda::DateTimeToArcTime(db[0].Stamp), T(10));
        EXPECT_EQ(c->MoreData, 1);
        // A zero-size buffer answers kChanNotReady and leaves MoreData as it was.
        ASSERT_EQ(CHAN::ReadDbRecs(c, db, 0, &count, 0, 0), kelda::kChanNotReady);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(c->MoreData, 1);
        // The last good value: at time 0 the newest good row (the newest is bad).
        uint32_t recTime = 0, duration = 0, status = 0;
        kelda::KeldaValue kv{};
        // The newest row, T(29), has status 0, so the mask 0xC0 passes it over for T(28). Its
        // duration equals the sample step.
        ASSERT_EQ(CHAN::ReadLastValid(c, 0, 0xC0, &recTime, &duration, &status, &kv), 0);
        EXPECT_EQ(recTime, T(kSamples - 2));
        EXPECT_EQ(duration, step);
        EXPECT_EQ(status & 0xC0, 0xC0u);
        EXPECT_EQ(kv.Double(), SampleValue(kSamples - 2));
        ASSERT_EQ(CHAN::ReadLastValid(c, T(19) + step / 2, 0xC0, &recTime, &duration, &status, &kv), 0);
        EXPECT_EQ(recTime, T(18));  // 19 is bad
        // Mask 0 accepts any status, so the bad T(19) is returned.
        ASSERT_EQ(CHAN::ReadLastValid(c, T(19) + step / 2, 0, &recTime, &duration, &status, &kv), 0);
        EXPECT_EQ(recTime, T(19));
        Close(c);
        EXPECT_EQ(LiveChannels(), live) << "the cursor is released on close";
    }
}

// A cursor that answers what it is told.
class ScriptCursor : public BRDB_CHAN {
public:
    // Each call copies the next scripted record and returns its result. Once the list is used up,
    // it returns 3 and leaves out untouched. Seeks always succeed and do not move next.
    std::vector<std::pair<int32_t, DBValueRecord>> answers;
    size_t next = 0;
    int32_t Answer(DBValueRecord* out) {
        if (next >= answers.size()) return 3;
        *out = answers[next].second;
        return answers[next++].first;
    }
    int32_t ReadRecord(DBValueRecord* out) override { return Answer(out); }
    int32_t ReadNext(DBValueRecord* out) override { return Answer(out); }
    int32_t ReadPrevious(DBValueRecord* out) override { return Answer(out); }
    int32_t SeekTime(double) override { return 0; }
};

void DbReadTest::TheDatabaseSourceMakesGapsFromDurations() {
    queue_ = StartQueue();
    VAR* v = DbVar("LOC", u"B1", 'B', 4);
    BRDB* drv = Impl()->Driver();
    // Driver() is read again on each try until the driver has opened, because the rows below go in
    // by BulkStore directly, past the queue.
    ASSERT_TRUE(Eventually([&] { drv = Impl()->Driver(); return drv->openFailed == 0; }));
    // Two rows of 10 s with a hole of 50 s between the first's end and the second.
    DBValueRecord a = Record(kT0, 1.0), b = Record(kT0 + 60, 2.0);
    // Each row lasts 10 s, so a ends at kT0 + 10 and b starts at kT0 + 60: a hole of 50 s.
    a.Period = b.Period = 10.0 / 86400;
    const uint32_t targets[2] = {v->DbWord(), v->DbWord()};
    const DBValueRecord recs[2] = {a, b};
    ASSERT_EQ(drv->BulkStore(targets, recs, 2, kBrdbBulkTag), 0);
    CHAN* c = OpenChan(v, 4);
    struct Want {
        int8_t mode;
        int16_t result;
        uint32_t t;
    };
    // Forward from kT0 − 5: a, then result 4 for the hole at kT0 + 10 with a Period of 50 s, then
    // b, then 3 at the end.
    const Want forward[] = {{1, 0, kT0}, {1, 4, kT0 + 10}, {1, 0, kT0 + 60}, {1, 3, 0}};
    ASSERT_EQ(CHAN::Seek(c, kT0 - 5, 0), 0);
    for (const Want& w : forward) {
        ASSERT_EQ(kelda::ReadFromDatabase(c, w.mode), w.result);
        if (w.result == 0 || w.result == 4) {
            EXPECT_EQ(c->Current.time, w.t);
        }
        if (w.result == 4) {
            EXPECT_NEAR(c->DbRecord.Period * 86400, 50.0, 1e-3);
        }
    }
    // Backward from kT0 + 100: b, the hole at kT0 + 10, a, then 2 before the first row. Real rows
    // carry the good status 0xC0.
    const Want backward[] = {{-1, 0, kT0 + 60}, {-1, 4, kT0 + 10}, {-1, 0, kT0}, {-1, 2, 0}};
    ASSERT_EQ(CHAN::Seek(c, kT0 + 100, 0), 0);
    for (const Want& w : backward) {
        ASSERT_EQ(kelda::ReadFromDatabase(c, w.mode), w.result);
        if (w.result == 0 || w.result == 4) {
            EXPECT_EQ(c->Current.time, w.t);
        }
        if (w.result == 0) {
            EXPECT_EQ(c->Current.status, 0xC0u);
        }
    }
    // Mode 2 is answered with −202.
    EXPECT_EQ(kelda::ReadFromDatabase(c, 2), -202);
    // The driver's not-ready and errors pass unchanged and keep the record.
    ScriptCursor script;
    script.isStatic = 1;
    script.answers = {{9, a}, {-300, a}, {13, b}};
    // The real cursor is put back before returning, since the scripted one lives on the stack and
    // the channel is closed later in TearDown.
    BRDB_CHAN* own = c->DbCursor;
    c->DbCursor = &script;
    const DBValueRecord kept = c->DbRecord;
    // Result 9 and result −300 come through unchanged, and neither replaces DbRecord. The third
    // answer, 13, maps to 4.
    EXPECT_EQ(kelda::ReadFromDatabase(c, 1), 9);
    EXPECT_EQ(kelda::ReadFromDatabase(c, 1), -300);
    // Copies: the packed record's doubles may sit unaligned.
    const double stamp = c->DbRecord.Stamp, kept_stamp = kept.Stamp;
    EXPECT_EQ(stamp, kept_stamp);
    EXPECT_EQ(kelda::ReadFromDatabase(c, 1), 4);  // 13 is a gap
    c->DbCursor = own;
}

void DbReadTest::WithoutTheSettingFlagStatusesAreGoodAndNoGapsAreMade() {
    // The queue is started without the setting flag.
    queue_ = StartQueue(false);
    for (const bool utc : {false, true}) {
        VAR* v = DbVar(utc ? "UTC" : "LOC", utc ? u"P1" : u"B1", utc ? 'P' : 'B', utc ? 8 : 4);
        BRDB* drv = Impl()->Driver();
        ASSERT_TRUE(Eventually([&] { drv = Impl()->Driver(); return drv->openFailed == 0; }));
        // Stored statuses 0x00 and 0x40 are read back as good, with 0x4000 added in the UTC group.
        // b follows a with result 0 although a's one-second period ends 59 s before it.
        DBValueRecord a = Record(kT0, 1.0, 0x00), b = Record(kT0 + 60, 2.0, 0x40);
        const uint32_t targets[2] = {v->DbWord(), v->DbWord()};
        const DBValueRecord recs[2] = {a, b};
        ASSERT_EQ(drv->BulkStore(targets, recs, 2, kBrdbBulkTag), 0);
        CHAN* c = OpenChan(v, utc ? 8 : 4);
        ASSERT_EQ(CHAN::Seek(c, kT0 - 5, 0), 0);
        const uint32_t want = utc ? 0xC0 | 0x4000 : 0xC0;
        ASSERT_EQ(kelda::ReadFromDatabase(c, 1), 0);
        EXPECT_EQ(c->Current.status, want);
        ASSERT_EQ(kelda::ReadFromDatabase(c, 1), 0);
        EXPECT_EQ(c->Current.time, kT0 + 60);
        EXPECT_EQ(c->Current.status, want);
        DBValueRecord db[4];
        int32_t n = 0;
        // From kT0 − 5 with end 0: both rows, with result 3 for the end.
        ASSERT_EQ(CHAN::ReadDbRecs(c, db, 4, &n, kT0 - 5, 0), 3);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(db[0].Status & 0xC0, 0xC0);
        EXPECT_EQ(db[1].Status & 0xC0, 0xC0);
    }
}

void DbReadTest::RecordBlocksWithoutAQueueAndWithEqualTimes() {
    queue_ = StartQueue();
    VAR* v = DbVar("LOC", u"B1", 'B', 4);
    // No queue is set on this group, so its variable's channel has no database source behind it.
    kelda::GrpRaw* bare = Group("BARE", 2, 'D', 4);
    VAR* w = Make(bare, u"B2", 'B', 13, 10, 10);
    CHAN* none = OpenChan(w, 4);
    DBValueRecord db[8];
    int32_t n = 5;
    // Answers −135 and resets n from 5 to 0.
    EXPECT_EQ(CHAN::ReadDbRecs(none, db, 8, &n, 0, 0), -135);
    EXPECT_EQ(n, 0);
    // A variable whose driver failed reads as the default channel answers.
    EXPECT_EQ(kelda::ReadFromDatabase(none, 1), kBrdbNoDriver);
    CHAN* c = OpenChan(v, 4);
    ScriptCursor script;
    script.isStatic = 1;
    // Two pairs of equal times, then driver result 1. The read returns that 1 with each time given
    // once.
    script.answers = {{0, Record(kT0, 1)}, {0, Record(kT0, 1)}, {0, Record(kT0 + 10, 2)},
                      {0, Record(kT0 + 10, 2)}, {1, Record(0, 0)}};
    BRDB_CHAN* own = c->DbCursor;
    c->DbCursor = &script;
    ASSERT_EQ(CHAN::ReadDbRecs(c, db, 8, &n, 0, 0), 1);
    EXPECT_EQ(n, 2) << "rows of equal time once";
    c->DbCursor = own;
}

TEST(MapDbResult, TheDriverResultsTable) {
    // Only 13 and 14 become 4, and 15 becomes 0; every other code, negatives included, passes
    // unchanged.
    const std::pair<int32_t, int32_t> table[] = {{0, 0},  {1, 1},   {3, 3},   {4, 4},    {9, 9},
                                                 {13, 4}, {14, 4},  {15, 0},  {-300, -300}};
    for (const auto& [in, out] : table) EXPECT_EQ(kelda::MapDbResult(in), out) << in;
}

// Each case on both engines.
#define DB_READ_CASE(Name)                                                                   \
    TEST_P(DbReadTest, Name##OnSqlite) {                                                     \
        SetUpEngine(false);                                                                  \
        Name();                                                                              \
    }                                                                                        \
    TEST_P(DbReadTest, Name##OnPostgres) {                                                   \
        if (!PgServer::Available()) GTEST_SKIP() << "no PostgreSQL server: " << PgServer::Get().Reason(); \
        SetUpEngine(true);                                                                   \
        Name();                                                                              \
    }
// Each case becomes an OnSqlite test and an OnPostgres test; the PostgreSQL one is skipped when no
// server is available.
DB_READ_CASE(ReadsThroughTheChannelsEqualTheRowsAndTheSamples)
DB_READ_CASE(TheDatabaseSourceMakesGapsFromDurations)
DB_READ_CASE(WithoutTheSettingFlagStatusesAreGoodAndNoGapsAreMade)
DB_READ_CASE(RecordBlocksWithoutAQueueAndWithEqualTimes)

INSTANTIATE_TEST_SUITE_P(Memory, DbReadTest, ::testing::Values(filegrp_test::Backing::kMemory),
                         filegrp_test::BackingName);

}  // namespace
