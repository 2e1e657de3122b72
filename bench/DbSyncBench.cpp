// Database synchronisation and database reads through the drivers: rows per
// second of SynchronizeFrom, SQLite to PostgreSQL and back (and SQLite to
// SQLite), into an empty target; records per second through a read channel
// (OpenChan mode 1, windows of 1000) of each engine; and records per second
// through KELDA_READRECS64 from a database variable of each engine, the
// whole archive in calls of 1000 records.
//
// PostgreSQL: set KELDA_BENCH_PG to a libpq connection string of a server of
// your own; without it those cases are skipped.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "database/DBQueue.h"
#include "database/DbDriver.h"
#include "include/kelda.h"
#include "platform/Library.h"
#include "storage/Utckelda.h"
#include "variables/Arcvarpars.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace {

// The second of the first row stored; row i is stored at kBase + i, with value i.
constexpr int64_t kBase = 1275393600;
constexpr int64_t kRows = 100000;

// Takes the parent of the running executable's directory through /proc/self/exe; each driver
// directory is found under it.
std::string BuildDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path().string();
}

// Built once per process by the static initialiser. The first call also adds the driver search
// directories. It returns a per-process temporary folder that ends in a slash, so each SQLite path
// is Folder() + name + suffix.
std::string Folder() {
    static const std::string dir = [] {
        for (const char* d : {"/hostlibs/dezur", "/hostlibs/vuriz"})
            platform::AddLibrarySearchDir(BuildDir() + d);
        const std::string f = (std::filesystem::temp_directory_path() /
                               ("kelda-syncbench-" + std::to_string(getpid())))
                                  .string() + "/";
        std::filesystem::create_directories(f);
        return f;
    }();
    return dir;
}

// Null when the variable is unset; every PostgreSQL case checks this before connecting.
const char* Pg() { return std::getenv("KELDA_BENCH_PG"); }

// IF EXISTS makes the first run a no-op. CASCADE removes the schema's tables with it, so the next
// load starts empty.
void DropSchema(const std::string& schema) {
    PGconn* c = PQconnectdb(Pg());
    PQclear(PQexec(c, ("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE").c_str()));
    PQfinish(c);
}

// A fresh database of the engine; SQLite files are removed first.
BRDB* Fresh(bool postgres, const std::string& name, void** module) {
    const uint8_t options[14] = {};
    if (postgres) {
        DropSchema(name);
        return kelda::LoadDriver({"VURIZ", "B", name, Pg(), options}, module);
    }
    // The WAL and shared-memory side files are removed with the database, so nothing from an
    // earlier run is left beside the new file.
    std::filesystem::remove(Folder() + name + ".sqlite");
    std::filesystem::remove(Folder() + name + ".sqlite-wal");
    std::filesystem::remove(Folder() + name + ".sqlite-shm");
    return kelda::LoadDriver({"DEZUR", "B", name, Folder(), options}, module);
}

// Creates one variable with one 'B' archive and stores rows in BulkStore calls of exactly 1000,
// then returns the archive key. With kRows = 100,000 that makes 100 calls and stores every row.
uint32_t Fill(BRDB* db, int64_t rows) {
    DbVariant templ;
    templ.SetInt(BRDB_VT_R8, 0);
    BRDB_ARC_PARS pars;
    pars.kind = 'B';
    const uint32_t arc = db->SetArc(db->SetVar("V", &templ, 1), &pars);
    std::vector<DBValueRecord> recs;
    // One target per record of a batch, all the same archive.
    std::vector<uint32_t> targets(1000, arc);
    for (int64_t i = 0; i < rows; ++i) {
        DBValueRecord r;
        r.Stamp = r.ValueStamp = r.WriteStamp = BrdbDateTime(kBase + i);
        r.Period = 1.0 / 86400;
        r.Value.SetDouble(BRDB_VT_R8, static_cast<double>(i));
        r.Status = r.SourceStatus = 0xC0;
        recs.push_back(r);
        if (recs.size() == 1000) {
            db->BulkStore(targets.data(), recs.data(), 1000, kBrdbBulkTag);
            recs.clear();
        }
    }
    return arc;
}

void Sync(benchmark::State& state, bool fromPg, bool toPg) {
    if ((fromPg || toPg) && Pg() == nullptr) {
        state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    // The source is filled once, outside the timed loop; every iteration copies it into a new
    // target.
    void* sm = nullptr;
    BRDB* source = Fresh(fromPg, "bench_src", &sm);
    Fill(source, kRows);
    int64_t copied = 0;
    for (auto _ : state) {
        // Creating the target (dropping a schema or removing files) is excluded from the time, as
        // is unloading it below, so only SynchronizeFrom is timed.
        state.PauseTiming();
        void* tm = nullptr;
        BRDB* target = Fresh(toPg, "bench_dst", &tm);
        state.ResumeTiming();
        // The run stops at the first call that fails or copies fewer or more than 100,000 rows.
        // The target is unloaded before breaking, so no driver stays loaded.
        if (target->SynchronizeFrom(source, 3) != 0 || target->SynchroCopied() != kRows) {
            state.SkipWithError("the synchronisation did not copy every row");
            kelda::UnloadDriver(&tm, &target);
            break;
        }
        copied += target->SynchroCopied();
        state.PauseTiming();
        kelda::UnloadDriver(&tm, &target);
        state.ResumeTiming();
    }
    // kIsRate divides the copied total by the measured time, and paused time is not included in
    // that time.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(copied), benchmark::Counter::kIsRate);
    kelda::UnloadDriver(&sm, &source);
}

void BM_SyncSqliteToSqlite(benchmark::State& s) { Sync(s, false, false); }
void BM_SyncSqliteToPostgres(benchmark::State& s) { Sync(s, false, true); }
void BM_SyncPostgresToSqlite(benchmark::State& s) { Sync(s, true, false); }

void Read(benchmark::State& state, bool postgres) {
    if (postgres && Pg() == nullptr) {
        state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    void* m = nullptr;
    BRDB* db = Fresh(postgres, "bench_read", &m);
    const uint32_t arc = Fill(db, kRows);
    int64_t read = 0;
    // Each pass opens a mode-1 channel, seeks to the first row and counts records until ReadNext
    // returns non-zero. The channel is released every pass.
    for (auto _ : state) {
        BRDB_CHAN* c = db->OpenChan(arc, 1);
        c->SeekTime(BrdbDateTime(kBase));
        DBValueRecord r;
        while (c->ReadNext(&r) == 0) ++read;
        c->Release();
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
    kelda::UnloadDriver(&m, &db);
}

void BM_CursorReadSqlite(benchmark::State& s) { Read(s, false); }
void BM_CursorReadPostgres(benchmark::State& s) { Read(s, true); }

// A 'B' variable of a group in the convention on a queue of the engine, its
// archive filled as the writer would fill it (one row a second, a row's
// period one second), read from its first row to the end through the
// exported call in the caller's convention.
void ReadRecs(benchmark::State& state, bool postgres, uint8_t conv) {
    if (postgres && Pg() == nullptr) {
        state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    // Each call gets a new number, so the three cases use distinct database names, queue keys,
    // groups and variables within the process.
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    const std::string name = "bench_recs" + n;
    void* m = nullptr;
    // The driver is loaded only to clear the schema or files, then unloaded; the queue opens its
    // own connection.
    BRDB* fresh = Fresh(postgres, name, &m);  // a new schema or file for the queue
    kelda::UnloadDriver(&m, &fresh);
    kelda::DbDeclaration d;
    d.driver = postgres ? "VURIZ" : "DEZUR";
    d.key = "RECS" + n;
    d.name = name;
    d.path = postgres ? Pg() : Folder();
    d.mode = 'W';
    kelda::PDBQUEUE queue = kelda::DBQUEUE::MakeNew(d);
    queue->Initialize();
    queue->Start();
    auto* group = new kelda::GrpRaw("DBREAD" + n);
    group->SetOption1();
    group->Net()->access = 'W';
    // The group's time convention and, below, the channel's caller convention are both set from
    // conv so that they agree.
    group->Net()->useTime = conv;
    group->SetDbQueue(queue);
    kelda::ArcVarConfig c;
    c.SetName(u"DBR" + std::u16string(n.begin(), n.end()));
    c.SetKind('B');
    c.SetInterval(1);
    c.SetCount(1);
    c.flags = 13;
    kelda::VAR* v = nullptr;
    {
        // The lock is held only while the variable is created and is released before Prepare.
        kelda::FileLock lock;
        kelda::VAR::CreateVar(&c, &v, group, 'W');
    }
    v->Prepare();
    // The rows go straight into the queue's driver in bulk rather than through PutNew.
    BRDB* db = static_cast<kelda::DBQUEUE*>(queue.Get())->Driver();
    // Status bit 0x4000 is set on the rows for every convention except 4. With conv 8, for
    // example, each row's status is 0xC0 | 0x4000 = 0x40C0.
    const uint16_t flag = conv == 4 ? 0 : 0x4000;
    std::vector<DBValueRecord> recs;
    std::vector<uint32_t> targets(1000, v->DbWord());
    for (int64_t i = 0; i < kRows; ++i) {
        DBValueRecord r;
        r.Stamp = r.ValueStamp = r.WriteStamp = BrdbDateTime(kBase + i);
        r.Period = 1.0 / 86400;
        r.Value.SetDouble(BRDB_VT_R8, static_cast<double>(i));
        r.Status = r.SourceStatus = static_cast<uint16_t>(0xC0 | flag);
        recs.push_back(r);
        if (recs.size() == 1000) {
            db->BulkStore(targets.data(), recs.data(), 1000, kBrdbBulkTag);
            recs.clear();
        }
    }
    // The archive clock is set 60 s past the last row, so the whole archive lies in the past.
    kelda::SetArchiveSeconds(static_cast<uint32_t>(kBase + kRows + 60),
                             static_cast<uint32_t>(kBase + kRows + 60));
    kelda::CHAN* chan = kelda::Open(v, 0);
    chan->CallerConvention = conv;
    KELDA_CHAN h = chan;
    std::vector<KELDA_REC64> out(1000);
    int64_t read = 0;
    for (auto _ : state) {
        uint32_t got = 0;
        int64_t pass = 0;
        double last = -1;
        // The first call starts at kBase, and later calls pass 0 as the start. The loop keeps
        // reading while the result is kChanMoreData, adding each batch's count.
        int32_t r = KELDA_READRECS64(h, out.data(), 1000, &got, static_cast<uint32_t>(kBase), 0);
        for (;;) {
            pass += got;
            if (got > 0) last = out[got - 1].value;
            if (r != kelda::kChanMoreData) break;
            r = KELDA_READRECS64(h, out.data(), 1000, &got, 0, 0);
        }
        // Row i holds value i, so a full read yields 100,000 records whose last value is 99,999. A
        // different count or last value ends the run with the count and result.
        if (pass != kRows || last != static_cast<double>(kRows - 1)) {
            state.SkipWithError(("the records read are not the rows stored: " + std::to_string(pass) +
                                 " read, result " + std::to_string(r)).c_str());
            break;
        }
        read += pass;
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
    KELDA_CLOSE(h);
    queue->Finalize();
}

void BM_ReadRecs64Sqlite(benchmark::State& s) { ReadRecs(s, false, 8); }
void BM_ReadRecs64SqliteLocal(benchmark::State& s) { ReadRecs(s, false, 4); }
void BM_ReadRecs64Postgres(benchmark::State& s) { ReadRecs(s, true, 8); }

// The sync cases are limited to three iterations because each one rebuilds the target. Real time
// counts the work done by the database server as well.
BENCHMARK(BM_SyncSqliteToSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncSqliteToPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncPostgresToSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CursorReadSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorReadPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecs64Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecs64SqliteLocal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecs64Postgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
