// The database queue against the scripted driver: loading and versions, the
// default objects, flow control, the writer's modes and retries, passes, the
// stop, and the dictionary's walks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DbFixture.h"

using kelda::DBQUEUE;
using namespace db_test;

namespace {

class DBQueueTest : public DbTest {};

// ---- loading ------------------------------------------------------------------------

TEST_F(DBQueueTest, LoadingChecksTheVersionAndCountsEveryFailure) {
    struct Case {
        const char* kind;
        uint32_t version;
        bool openFails;
        bool loads;
        const char* line;  // the configuration error, when any
    } const cases[] = {
        {"SCRIPTDB", 0x0800, false, false, "SCRIPTDB version  8.0 is not compatible. Version 8.1 required"},
        {"SCRIPTDB", 0x0901, false, false, "SCRIPTDB version  9.1 is not compatible. Version 8.1 required"},
        {"SCRIPTDB", 0x0801, false, true, nullptr},
        {"SCRIPTDB", 0x08FF, false, true, nullptr},
        {"SCRIPTNOVER", 0, false, false, "SCRIPTNOVER version  0.0 is not compatible. Version 8.1 required"},
        {"NOSUCHDB", 0, false, false, "No NOSUCHDB data base access DLL"},
        {"SCRIPTDB", 0x0801, true, false, "DB1 data base open error"},
    };
    for (const Case& c : cases) {
        script->Reset();
        script->version = c.version;
        script->openFails = c.openFails;
        const int32_t errors = kelda::TheIni().ErrorCount();
        const uint8_t options[14] = {};
        void* module = nullptr;
        BRDB* db = kelda::LoadDriver({c.kind, "DB1", "db1", "/p/", options}, &module);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db != kelda::DefaultBrdb(), c.loads) << c.kind << " " << c.version;
        EXPECT_EQ(module != nullptr, c.loads) << c.kind;
        EXPECT_EQ(kelda::TheIni().ErrorCount() - errors, c.loads ? 0 : 1) << c.kind;
        if (c.line != nullptr) {
            EXPECT_EQ(log.CountPrefix(c.line), 1) << c.line;
        }
        // An object that failed to open went before its library.
        if (c.openFails) {
            EXPECT_EQ(script->made, 1);
            EXPECT_EQ(script->released, 1);
        }
        kelda::UnloadDriver(&module, &db);
        EXPECT_EQ(db, kelda::DefaultBrdb());
        EXPECT_EQ(module, nullptr);
        if (c.loads) {
            EXPECT_EQ(script->released, 1);
        }
        if (c.loads) {
            EXPECT_EQ(script->opened, std::vector<std::string>{"db1|/p/"});
        }
    }
}

TEST_F(DBQueueTest, TheTargetAUserSeesHasNoPassword) {
    struct Case {
        const char* kind;
        const char* path;
        const char* name;
        const char* text;
    } const cases[] = {
        {"DEZUR", "/data/db/", "G", "/data/db/G.sqlite"},
        {"DEZUR", "/data/db", "G", "/data/db/G.sqlite"},
        {"VURIZ", "host=/tmp user=me password=secret dbname=x", "S", "host=/tmp user=me dbname=x (S)"},
        {"VURIZ", "password = 'a b\\' c' host=h", "S", "host=h (S)"},
        {"VURIZ", "host=h password=", "S", "host=h (S)"},
        {"VURIZ", "postgresql://me:secret@host/db", "S", "postgresql://me@host/db (S)"},
        {"VURIZ", "postgresql://host/db?password=secret&user=me", "S", "postgresql://host/db?user=me (S)"},
        {"VURIZ", "postgresql://host/db", "S", "postgresql://host/db (S)"},
    };
    const uint8_t options[14] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(kelda::DriverTargetText({c.kind, "Q", c.name, c.path, options}), c.text) << c.path;
    }
}

// A database that cannot be opened at the start: one line, opened again
// every interval (the failures counted, not told), the records waiting in
// the queue meanwhile and stored once it opens.
TEST_F(DBQueueTest, ADatabaseThatFailsToOpenIsOpenedAgainWhileItsRecordsWait) {
    kelda::DBQUEUE::SetReopenInterval(30);
    {
        std::lock_guard<std::mutex> g(script->m);
        script->openFails = true;
    }
    auto q = Queue();
    q->Initialize();
    EXPECT_TRUE(q->OpenPending());
    for (int i = 0; i < 10; ++i) q->PutNew(7, Record(kT0 + i, i));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->made >= 4; }));
    EXPECT_EQ(script->StoredCount(), 0u);
    EXPECT_EQ(q->GetLength(), 10);
    EXPECT_EQ(log.CountPrefix("DB1 data base open error: SCRIPTDB /nowhere/ (DB1_db)"), 1);
    {
        std::lock_guard<std::mutex> g(script->m);
        script->openFails = false;
    }
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 10; }));
    EXPECT_FALSE(q->OpenPending());
    EXPECT_EQ(log.CountPrefix("Database DB1 (SCRIPTDB /nowhere/ (DB1_db)) opened after"), 1);
    // Every object that failed went.
    EXPECT_EQ(script->released.load(), script->made.load() - 1);
    q->Finalize();
    EXPECT_EQ(log.CountContaining("Status DB"), 0);
    std::lock_guard<std::mutex> g(script->m);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(script->stored[static_cast<size_t>(i)].first, 7u);
        EXPECT_EQ(script->stored[static_cast<size_t>(i)].second.Value.AsDouble(), i);
    }
}

// A database lost while the writer stores: the driver's words at the first
// refused store are told in one line with the group, the driver and the
// target; the tries after it (every 20 ms) are counted and told at most once
// per report interval (a minute; 200 ms here) with the count; one line when
// a store goes through again. The record waits and is stored once.
TEST_F(DBQueueTest, ADatabaseLostIsToldOnceItsTriesCountedAndItsReturnToldOnce) {
    kelda::DBQUEUE::SetReportInterval(200);
    struct Restore {
        ~Restore() { kelda::DBQUEUE::SetReportInterval(60000); }
    } restore;
    // The driver says why at every refused store, as a driver that tries
    // to connect again does.
    static std::atomic<bool> refusing;
    refusing = true;
    {
        std::lock_guard<std::mutex> g(script->m);
        script->storeDefault = kBrdbNotNow;
        ScriptDbControl* control = script;
        script->onStore = [control] {
            BRDB_LOG write = control->fileLog.load();
            if (refusing && write != nullptr) write(1, "%s", "SCRIPTDB connect: refused\n");
        };
    }
    auto q = Queue();
    q->Initialize();
    q->Start();
    const auto begin = std::chrono::steady_clock::now();
    q->PutNew(7, Record(kT0, 1));
    const std::string lost = "DB1 data base lost: SCRIPTDB /nowhere/ (DB1_db): SCRIPTDB connect: refused";
    ASSERT_TRUE(Eventually([&] { return log.CountPrefix(lost + " (") >= 2; }));
    {
        std::lock_guard<std::mutex> g(script->m);
        refusing = false;
        script->storeDefault = 0;
    }
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    q->Finalize();
    EXPECT_EQ(log.CountPrefix(lost + "; tried again every second"), 1);
    const int counted = log.CountPrefix(lost + " (");
    EXPECT_LE(counted, ms.count() / 200 + 1) << "told more often than the interval";
    EXPECT_GT(script->storeCalls.load(), counted + 2) << "every try told";
    EXPECT_EQ(log.CountPrefix("SCRIPTDB connect"), 0) << "the driver's own lines reached the log";
    EXPECT_EQ(log.CountPrefix("Database DB1 (SCRIPTDB /nowhere/ (DB1_db)) back after "), 1);
    EXPECT_EQ(log.CountContaining("Status DB"), 0);
}

TEST_F(DBQueueTest, DefaultObjectsGiveTheirFixedResults) {
    BRDB* db = kelda::DefaultBrdb();
    EXPECT_EQ(db->isStatic, 1);
    EXPECT_EQ(db->openFailed, 1);
    DBValueRecord rec;
    EXPECT_EQ(db->StoreRecord(1, &rec), -100);
    EXPECT_EQ(db->BulkStore(nullptr, nullptr, 0, kBrdbBulkTag), -100);
    EXPECT_EQ(db->SetVar("X", &rec.Value, 1), 0u);
    EXPECT_EQ(db->SetArc(1, nullptr), 0u);
    EXPECT_EQ(db->VarType(1, 13), 0);
    EXPECT_EQ(db->PeriodicStep1(), -100);
    EXPECT_EQ(db->PeriodicStep2(), -100);
    EXPECT_EQ(db->SynchroRemaining(), 0);
    EXPECT_EQ(db->SynchroCopied(), 0);
    EXPECT_EQ(db->Reserved3(), 0);
    EXPECT_EQ(db->Reserved16(), -100);
    EXPECT_EQ(db->Reserved46(), 0);
    EXPECT_EQ(db->Reserved50(), -100);
    BRDB_CHAN* chan = db->OpenChan(5, 3);
    ASSERT_EQ(chan, kelda::DefaultBrdbChan());
    EXPECT_EQ(chan->openFailed, 1);
    EXPECT_EQ(chan->Reserved2(), 0);
    EXPECT_EQ(chan->SeekLast(), -100);
    EXPECT_EQ(chan->ReadRecord(&rec), -100);
    EXPECT_EQ(chan->Reserved20(), 0);
    EXPECT_EQ(chan->GetBreakId(), -1);
    EXPECT_EQ(chan->Reserved28(), -1);
    EXPECT_EQ(chan->ReadInterpolated(1.0, 0), -100);
    // Releasing a static object leaves it in place.
    chan->Release();
    db->Release();
    EXPECT_EQ(kelda::DefaultBrdb()->isStatic, 1);
    // Nothing loaded: nothing to release or free.
    void* module = nullptr;
    BRDB* none = db;
    kelda::UnloadDriver(&module, &none);
    EXPECT_EQ(none, db);
}

// ---- flow control ----------------------------------------------------------------------

TEST_F(DBQueueTest, RemovalMarksAndClearsTheFullMarkAtItsThresholds) {
    struct Case {
        int n;
        bool markedBefore;
        bool fullAfter;
    } const cases[] = {
        {5000, true, false}, {5001, true, true}, {9999, false, false}, {10000, false, true},
    };
    for (const Case& c : cases) {
        auto q = Queue();
        for (int i = 0; i < c.n; ++i) q->PutNew(1, Record(kT0 + i, i));
        if (c.markedBefore) {
            ASSERT_TRUE(q->CheckBacklog());
        }
        q->AfterRemove();
        EXPECT_EQ(q->Full(), c.fullAfter) << c.n;
        // The space event follows the mark.
        kelda::DBQUEUE::SetSpaceWaitLimit(1);
        EXPECT_EQ(q->WaitForSpace(), c.fullAfter ? kelda::kWaitTimeout : kelda::kWaitObject0) << c.n;
        EXPECT_EQ(q->GetLength(), c.n);
    }
}

TEST_F(DBQueueTest, BacklogCheckMarksFullFromAThousandRecords) {
    auto q = Queue();
    for (int i = 0; i < 999; ++i) q->PutNew(1, Record(kT0 + i, i));
    EXPECT_FALSE(q->CheckBacklog());
    EXPECT_FALSE(q->Full());
    q->PutNew(1, Record(kT0, 0));
    EXPECT_TRUE(q->CheckBacklog());
    EXPECT_TRUE(q->Full());
    // A put into a full queue is taken at once.
    EXPECT_EQ(q->PutNew(1, Record(kT0, 0)), 0);
    EXPECT_EQ(q->GetLength(), 1001);
}

TEST_F(DBQueueTest, WaitForSpaceWakesAtTheRemovalOrGivesUpAtItsLimit) {
    auto q = Queue();
    EXPECT_EQ(q->WaitForSpace(), kelda::kWaitObject0);  // not full: no wait
    for (int i = 0; i < 1200; ++i) q->PutNew(1, Record(kT0 + i, i));
    ASSERT_TRUE(q->CheckBacklog());
    kelda::DBQUEUE::SetSpaceWaitLimit(30);
    EXPECT_EQ(q->WaitForSpace(), kelda::kWaitTimeout);
    // A removal that leaves 1200 (at most 5000) wakes the waiter, long before
    // a limit it would otherwise sit out.
    kelda::DBQUEUE::SetSpaceWaitLimit(600000);
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q->AfterRemove();
    });
    EXPECT_EQ(q->WaitForSpace(), kelda::kWaitObject0);
    remover.join();
    EXPECT_FALSE(q->Full());
}

TEST_F(DBQueueTest, PutsMakeTheDrainedStateDueUntilTheQueueIsEmptyAgain) {
    auto q = Queue();
    EXPECT_TRUE(q->EmptySignalled());
    EXPECT_EQ(q->QueueEmptyWait(), kelda::kWaitObject0);
    script->bulk = true;
    // A slow database: drained means stored, not only taken out of the queue.
    script->onStore = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    q->Initialize();
    q->PutNew(7, Record(kT0, 1.5));
    EXPECT_FALSE(q->EmptySignalled());
    std::atomic<uint32_t> waited{1};
    std::thread waiter([&] { waited = q->QueueEmptyWait(); });
    q->Start();
    waiter.join();
    EXPECT_EQ(waited.load(), kelda::kWaitObject0);
    EXPECT_TRUE(q->EmptySignalled());
    EXPECT_EQ(script->StoredCount(), 1u);
}

TEST_F(DBQueueTest, TheQueuedCopyIsTheProducersRecordAsItWasPut) {
    auto q = Queue();
    DBValueRecord rec = Record(kT0, 2.75, 0x40C0);
    rec.SourceStatus = 0xC0;
    q->PutNew(42, rec);
    rec.Value.SetDouble(BRDB_VT_R8, -1);  // the producer's own record changes
    q->Initialize();
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
    std::lock_guard<std::mutex> g(script->m);
    EXPECT_EQ(script->stored[0].first, 42u);
    const DBValueRecord& got = script->stored[0].second;
    EXPECT_EQ(double{got.Stamp}, BrdbDateTime(kT0));
    EXPECT_EQ(double{got.WriteStamp}, BrdbDateTime(kT0 + 1));
    EXPECT_EQ(got.Value.AsDouble(), 2.75);
    EXPECT_EQ(got.Status, 0x40C0);
    EXPECT_EQ(got.SourceStatus, 0xC0);
}

// A database that takes nothing for long: the queue keeps its newest
// records up to its limit, drops the oldest and says so once.
TEST_F(DBQueueTest, AQueueAtItsRecordLimitDropsTheOldestAndSaysSoOnce) {
    kelda::DBQUEUE::SetRecordLimit(100);
    auto q = Queue();
    for (int i = 0; i < 250; ++i) EXPECT_EQ(q->PutNew(1, Record(kT0 + i, i)), 0);
    EXPECT_EQ(q->GetLength(), 100);
    EXPECT_EQ(q->OverflowDropped(), 150);
    EXPECT_EQ(log.CountPrefix("Database DB1: the queue holds 100 records"), 1);
    // The newest hundred are the ones stored.
    q->Initialize();
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 100; }));
    q->Finalize();
    std::lock_guard<std::mutex> g(script->m);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(script->stored[static_cast<size_t>(i)].second.Value.AsDouble(), 150 + i);
}

// ---- the writer -------------------------------------------------------------------------

TEST_F(DBQueueTest, AnEmptyQueueMakesNoStoreCall) {
    auto q = Queue();
    script->bulk = true;
    q->Initialize();
    q->Start();
    q->RequestPass();
    ASSERT_TRUE(Eventually([&] { return script->step2 == 1; }));
    q->Finalize();
    EXPECT_EQ(script->storeCalls, 0);
    EXPECT_TRUE(script->bulkCounts.empty());
    EXPECT_EQ(log.CountPrefix("BulkStoreQueueRecords"), 0);
}

TEST_F(DBQueueTest, BulkModeStoresInPortionsOfAThousand) {
    auto q = Queue();
    script->bulk = true;
    q->Initialize();
    EXPECT_TRUE(q->BulkMode());
    // Queued while the writer is held: all wait for the release.
    for (int i = 0; i < 2500; ++i) q->PutNew(static_cast<uint32_t>(i % 7 + 1), Record(kT0 + i, i));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 2500; }));
    q->Finalize();
    EXPECT_EQ(script->bulkCounts, (std::vector<int32_t>{1000, 1000, 500}));
    for (int i = 0; i < 2500; ++i) {
        const auto& [target, rec] = script->stored[static_cast<size_t>(i)];
        EXPECT_EQ(target, static_cast<uint32_t>(i % 7 + 1));
        EXPECT_EQ(double{rec.Stamp}, BrdbDateTime(kT0 + i));
        EXPECT_EQ(rec.Value.AsDouble(), i);
    }
}

TEST_F(DBQueueTest, NotNowIsRetriedUntilStoredWithoutAReport) {
    auto q = Queue();
    script->storeScript = {9, 9, 9, 0};
    q->Initialize();
    EXPECT_FALSE(q->BulkMode());
    q->PutNew(3, Record(kT0, 1));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
    q->Finalize();
    EXPECT_EQ(script->storeCalls, 4);
    EXPECT_EQ(log.CountPrefix("Status DB"), 0);
}

TEST_F(DBQueueTest, ARefusalIsReportedOnceWithItsTextAndTheNextRecordFollows) {
    auto q = Queue();
    script->storeScript = {-300};
    q->Initialize();
    q->PutNew(3, Record(kT0, 1));
    q->PutNew(3, Record(kT0 + 1, 2));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
    q->Finalize();
    EXPECT_EQ(script->storeCalls, 2);
    EXPECT_EQ(double{script->stored[0].second.Stamp}, BrdbDateTime(kT0 + 1));
    EXPECT_EQ(log.CountPrefix("Status DB = -300 ("), 1);
    EXPECT_EQ(log.CountPrefix("Status DB = -300 ()"), 0);  // with the code's text
}

TEST_F(DBQueueTest, WithoutItsDriverEveryRecordIsReportedAndTheQueueDrains) {
    auto q = Queue("DB1", "NOSUCHDB");
    q->Initialize();
    EXPECT_EQ(q->Driver(), kelda::DefaultBrdb());
    EXPECT_FALSE(q->BulkMode());
    // Each refusal is done at once: 5000 records would take 100 s with a
    // pause per record.
    for (int i = 0; i < 5000; ++i) q->PutNew(1, Record(kT0 + i, i));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return q->GetLength() == 0; }));
    q->Finalize();
    EXPECT_EQ(log.CountPrefix("Status DB = -100"), 5000);
}

TEST_F(DBQueueTest, AFailingBatchIsRetriedUntilTheArchiveClockMovesTenSeconds) {
    for (const int64_t step : {11, -11}) {
        script->Reset();
        script->bulk = true;
        script->bulkDefault = 5;
        kelda::SetArchiveSeconds(kT0, kT0);
        auto q = Queue();
        q->Initialize();
        for (int i = 0; i < 10; ++i) q->PutNew(1, Record(kT0 + i, i));
        q->Start();
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(script->m);
            return script->bulkCounts.size() >= 3;
        }));
        // Ten seconds away is still within the window.
        kelda::SetArchiveSeconds(static_cast<uint32_t>(kT0 + (step > 0 ? 10 : -10)), kT0);
        const size_t calls = [&] {
            std::lock_guard<std::mutex> g(script->m);
            return script->bulkCounts.size();
        }();
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(script->m);
            return script->bulkCounts.size() >= calls + 3;
        }));
        EXPECT_EQ(log.CountPrefix("BulkStoreQueueRecords(DB1) status=5"), 0);
        kelda::SetArchiveSeconds(static_cast<uint32_t>(kT0 + step), kT0);
        ASSERT_TRUE(Eventually(
            [&] { return log.CountPrefix("BulkStoreQueueRecords(DB1) status=5") == 1; }))
            << step;
        // The batch is gone; later records are stored.
        {
            std::lock_guard<std::mutex> g(script->m);
            script->bulkDefault = 0;
        }
        q->PutNew(1, Record(kT0 + 100, 100));
        ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
        q->Finalize();
        EXPECT_EQ(double{script->stored[0].second.Stamp}, BrdbDateTime(kT0 + 100));
        kelda::ForgetAllDatabases();
        log.Clear();
    }
}

TEST_F(DBQueueTest, APassSkipsItsSecondStepWhileBackgroundWorkIsBlocked) {
    auto q = Queue();
    q->Initialize();
    q->Start();
    {
        kelda::BackgroundBlock block;
        q->RequestPass();
        ASSERT_TRUE(Eventually([&] { return script->step1 == 1; }));
        q->PutNew(1, Record(kT0, 1));  // a later drain does not serve it again
        ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
    }
    EXPECT_EQ(script->step2, 0);
    q->RequestPass();
    ASSERT_TRUE(Eventually([&] { return script->step2 == 1; }));
    q->Finalize();
    EXPECT_EQ(script->step1, 2);
}

TEST_F(DBQueueTest, APassAskedDuringADrainIsServedBetweenPortions) {
    script->bulk = true;
    auto q = Queue();
    q->Initialize();
    std::vector<int> step1AtCall;
    script->onStore = [&] {
        std::lock_guard<std::mutex> g(script->m);
        step1AtCall.push_back(script->step1.load());
        if (step1AtCall.size() == 1) q->RequestPass();
    };
    for (int i = 0; i < 2500; ++i) q->PutNew(1, Record(kT0 + i, i));
    q->Start();
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 2500; }));
    q->Finalize();
    script->onStore = nullptr;
    // Asked during the first portion, served before the second.
    EXPECT_EQ(step1AtCall, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(script->step1, 1);
    EXPECT_EQ(script->step2, 1);
}

TEST_F(DBQueueTest, StopStoresEverythingQueuedBeforeTheWriterEnds) {
    auto q = Queue();
    q->Initialize();
    q->Start();
    for (int i = 0; i < 10000; ++i) q->PutNew(1, Record(kT0 + i, i));
    q->Finalize();
    EXPECT_EQ(script->StoredCount(), 10000u);
    EXPECT_EQ(q->GetLength(), 0);
    const auto lines = log.LogLines();
    EXPECT_EQ(log.CountPrefix("Thread #"), 2);
    EXPECT_NE(lines.back().find("Database DB1_db stop"), std::string::npos);
    // Finalising again does nothing.
    q->Finalize();
    EXPECT_EQ(script->released, 1);
}

TEST_F(DBQueueTest, AWriterNeverReleasedIsEndedByFinalizeAfterItsDrain) {
    auto q = Queue();
    q->Initialize();
    for (int i = 0; i < 20; ++i) q->PutNew(1, Record(kT0 + i, i));
    q->Finalize();
    EXPECT_EQ(script->StoredCount(), 20u);
    EXPECT_FALSE(q->HasWriter());
    EXPECT_EQ(q->Driver(), kelda::DefaultBrdb());
}

TEST_F(DBQueueTest, AStopOutlastedByABusyDatabaseDropsTheRestWithOneLine) {
    for (const bool bulk : {false, true}) {
        script->Reset();
        script->bulk = bulk;
        script->storeDefault = 9;
        script->bulkDefault = 9;
        kelda::DBQUEUE::SetStopRetryLimit(100);
        auto q = Queue();
        q->Initialize();
        q->Start();
        for (int i = 0; i < 5; ++i) q->PutNew(1, Record(kT0 + i, i));
        q->Finalize();  // returns although the database never takes them
        EXPECT_EQ(q->DroppedRecords(), 5) << bulk;
        EXPECT_EQ(log.CountPrefix("Database DB1 stop: 5 records dropped"), 1) << bulk;
        log.Clear();
    }
}

TEST_F(DBQueueTest, RecordsPutAfterTheWriterEndedAreFreedAndCounted) {
    auto q = Queue();
    q->Initialize();
    q->Start();
    q->Finalize();
    q->PutNew(1, Record(kT0, 1));
    q->PutNew(1, Record(kT0, 2));
    q.Reset();
    EXPECT_EQ(log.CountPrefix("Database DB1: 2 queued records dropped"), 1);
}

// ---- the dictionary ---------------------------------------------------------------------

class DBQueueDictTest : public DbTest {
protected:
    DBQueueDictTest() { kelda::SetDbQueueMaker(&DBQUEUE::MakeNew); }
    // A test's own maker refers to its locals: none is left for the next.
    ~DBQueueDictTest() override { kelda::SetDbQueueMaker(nullptr); }
    kelda::DBQUEUE* Declared(const std::string& key) {
        EXPECT_TRUE(kelda::DeclareDatabase(kelda::TheIni(), Declaration(key, "SCRIPTDB")));
        return static_cast<kelda::DBQUEUE*>(DBQUEUE::Find(key).Get());
    }
};

TEST_F(DBQueueDictTest, ASecondInitializeMakesNoSecondWriter) {
    DBQUEUE* q = Declared("A");
    q->Initialize();
    const uint32_t id = q->WriterThreadId();
    EXPECT_NE(id, 0u);
    q->Initialize();
    EXPECT_EQ(q->WriterThreadId(), id);
    EXPECT_EQ(script->made, 1);
    // A queue no group started gets no writer from the start of all.
    DBQUEUE* idle = Declared("B");
    EXPECT_TRUE(DBQUEUE::StartAll());
    EXPECT_FALSE(idle->HasWriter());
    EXPECT_EQ(script->made, 1);
    q->PutNew(1, Record(kT0, 1));
    ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
}

TEST_F(DBQueueDictTest, ADeclarationInOtherLetterCaseIsRefused) {
    Declared("Plant");
    const int32_t errors = kelda::TheIni().ErrorCount();
    EXPECT_FALSE(kelda::DeclareDatabase(kelda::TheIni(), Declaration("PLANT", "SCRIPTDB")));
    EXPECT_EQ(kelda::TheIni().ErrorCount() - errors, 1);
    EXPECT_EQ(log.CountPrefix("The PLANT database name has been already declared"), 1);
    EXPECT_TRUE(DBQUEUE::Find("plant"));
    EXPECT_EQ(kelda::DatabaseCount(), 1u);
}

TEST_F(DBQueueDictTest, PeriodicPassWakesNoQueueWhileBackgroundWorkIsBlocked) {
    DBQUEUE* q = Declared("A");
    q->Initialize();
    q->Start();
    {
        kelda::BackgroundBlock block;
        DBQUEUE::PeriodicPass();
        q->PutNew(1, Record(kT0, 1));
        ASSERT_TRUE(Eventually([&] { return script->StoredCount() == 1; }));
        EXPECT_EQ(script->step1, 0);
    }
    DBQUEUE::PeriodicPass();
    ASSERT_TRUE(Eventually([&] { return script->step2 == 1; }));
    EXPECT_EQ(script->step1, 1);
}

// A queue that runs a step of the test on each visit of a walk.
class WalkProbe : public kelda::DbQueueLink {
public:
    explicit WalkProbe(std::function<void()> onVisit) : onVisit_(std::move(onVisit)) {}
    void RequestPass() override {
        ++visits;
        if (onVisit_) onVisit_();
    }
    int visits = 0;

private:
    std::function<void()> onVisit_;
};

TEST_F(DBQueueDictTest, AWalkVisitsQueuesAddedBehindItAndEndsWhenItsEntryGoes) {
    WalkProbe* added = nullptr;
    WalkProbe* last = nullptr;
    kelda::SetDbQueueMaker([&](const kelda::DbDeclaration& d) -> kelda::PDBQUEUE {
        WalkProbe* p = nullptr;
        if (d.key == "B") {
            p = new WalkProbe([&] {
                // Declared during the walk, behind the current entry.
                kelda::DeclareDatabase(kelda::TheIni(), Declaration("C", "SCRIPTDB"));
            });
        } else if (d.key == "C") {
            p = added = new WalkProbe(nullptr);
        } else if (d.key == "A") {
            p = new WalkProbe(nullptr);
        } else {
            p = last = new WalkProbe(nullptr);
        }
        return kelda::PDBQUEUE::Adopt(p);
    });
    for (const char* key : {"A", "B", "D"})
        ASSERT_TRUE(kelda::DeclareDatabase(kelda::TheIni(), Declaration(key, "SCRIPTDB")));
    DBQUEUE::PeriodicPass();
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->visits, 1);
    EXPECT_EQ(last->visits, 1);
    kelda::ReleaseAllDatabases();
    // A walk whose current entry is removed meanwhile ends there.
    WalkProbe* first = nullptr;
    last = nullptr;
    kelda::SetDbQueueMaker([&](const kelda::DbDeclaration& d) -> kelda::PDBQUEUE {
        WalkProbe* p = d.key == "A" ? new WalkProbe([] {
            // The whole dictionary goes while A is worked on.
            kelda::ReleaseAllDatabases();
            kelda::DeclareDatabase(kelda::TheIni(), Declaration("Z", "SCRIPTDB"));
        })
                                    : new WalkProbe(nullptr);
        if (d.key == "A") first = p;
        if (d.key == "Z") last = p;
        return kelda::PDBQUEUE::Adopt(p);
    });
    ASSERT_TRUE(kelda::DeclareDatabase(kelda::TheIni(), Declaration("A", "SCRIPTDB")));
    kelda::PDBQUEUE keep = DBQUEUE::Find("A");
    DBQUEUE::PeriodicPass();
    EXPECT_EQ(first->visits, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->visits, 0);  // Z sorts after A, but A's entry went
}

TEST_F(DBQueueDictTest, ReleaseFinalisesAndEmptiesWhileALateHolderKeepsItsQueue) {
    DBQUEUE* q = Declared("A");
    q->Initialize();
    q->Start();
    kelda::PDBQUEUE late = DBQUEUE::Find("A");
    q->PutNew(1, Record(kT0, 1));
    EXPECT_TRUE(DBQUEUE::ReleaseAll());
    EXPECT_EQ(kelda::DatabaseCount(), 0u);
    EXPECT_EQ(script->StoredCount(), 1u);  // drained before it stopped
    // The late holder's queue is finalised, not freed.
    EXPECT_FALSE(q->HasWriter());
    EXPECT_EQ(late->RefCount(), 1);
    EXPECT_EQ(q->Driver(), kelda::DefaultBrdb());
    // The name can be declared again.
    Declared("A");
    EXPECT_EQ(kelda::DatabaseCount(), 1u);
}

}  // namespace
