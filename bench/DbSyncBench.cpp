// Database synchronisation and database reads through the drivers: rows per
// second of SynchronizeFrom, SQLite to PostgreSQL and back (and SQLite to
// SQLite), into an empty target; and records per second through a read
// channel (OpenChan mode 1, windows of 1000) of each engine.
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

#include "database/DbDriver.h"
#include "platform/Library.h"

namespace {

constexpr int64_t kBase = 1275393600;
constexpr int64_t kRows = 100000;

std::string BuildDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path().string();
}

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

const char* Pg() { return std::getenv("KELDA_BENCH_PG"); }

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
    std::filesystem::remove(Folder() + name + ".sqlite");
    std::filesystem::remove(Folder() + name + ".sqlite-wal");
    std::filesystem::remove(Folder() + name + ".sqlite-shm");
    return kelda::LoadDriver({"DEZUR", "B", name, Folder(), options}, module);
}

uint32_t Fill(BRDB* db, int64_t rows) {
    DbVariant templ;
    templ.SetInt(BRDB_VT_R8, 0);
    BRDB_ARC_PARS pars;
    pars.kind = 'B';
    const uint32_t arc = db->SetArc(db->SetVar("V", &templ, 1), &pars);
    std::vector<DBValueRecord> recs;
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
    void* sm = nullptr;
    BRDB* source = Fresh(fromPg, "bench_src", &sm);
    Fill(source, kRows);
    int64_t copied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        void* tm = nullptr;
        BRDB* target = Fresh(toPg, "bench_dst", &tm);
        state.ResumeTiming();
        target->SynchronizeFrom(source, 3);
        copied += target->SynchroCopied();
        state.PauseTiming();
        kelda::UnloadDriver(&tm, &target);
        state.ResumeTiming();
    }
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

BENCHMARK(BM_SyncSqliteToSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncSqliteToPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncPostgresToSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CursorReadSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorReadPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
