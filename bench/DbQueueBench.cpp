// The database queue: puts per second from one and eight threads into a queue
// whose writer discards (the scripted driver), and rows per second through
// the writer in bulk into SQLite (one transaction per portion) and into
// PostgreSQL (one round trip per portion), for 1, 100 and 10,000 variables,
// each beside the same rows inserted directly by a prepared insert in
// transactions of 1,000 rows (`writer_vs_direct`: the writer's rate over the
// direct one, to the commit of the last row; `writer_vs_direct_closed`: the
// same to the end of each one's close).
//
// PostgreSQL: set KELDA_BENCH_PG to a libpq connection string of a server of
// your own; without it those cases are skipped. The figures quoted for it are
// of a throw-away server on a Unix socket with fsync, synchronous_commit and
// full_page_writes off (what the tests' private server runs with).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/DBQueue.h"
#include "platform/Library.h"
#include "storage/KelEnv.h"
#include "tests/database/scriptdb/ScriptDb.h"

namespace {

std::string BuildDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path().string();
}

void AddDirs() {
    for (const char* d : {"/hostlibs/dezur", "/hostlibs/vuriz", "/tests/database/scriptdb"})
        platform::AddLibrarySearchDir(BuildDir() + d);
}

kelda::PDBQUEUEIMPL MakeQueue(const std::string& kind, const std::string& name,
                              const std::string& path) {
    kelda::DbDeclaration d;
    d.driver = kind;
    d.key = "BENCH";
    d.name = name;
    d.path = path;
    kelda::PDBQUEUE q = kelda::DBQUEUE::MakeNew(d);
    kelda::PDBQUEUEIMPL impl(static_cast<kelda::DBQUEUE*>(q.Get()));
    impl->Initialize();
    impl->Start();
    return impl;
}

DBValueRecord Rec(int64_t t, double v) {
    DBValueRecord r;
    r.Stamp = r.ValueStamp = r.WriteStamp = BrdbDateTime(t);
    r.Period = 1.0 / 86400;
    r.Value.SetDouble(BRDB_VT_R8, v);
    r.Status = r.SourceStatus = 0xC0;
    return r;
}

kelda::DBQUEUE* g_put_queue = nullptr;

void BM_PutNew(benchmark::State& state) {
    if (state.thread_index() == 0) {
        AddDirs();
        void* lib = platform::LoadLibraryByName("SCRIPTDB");
        auto control = reinterpret_cast<ScriptDbControl* (*)()>(
            platform::GetLibrarySymbol(lib, "ScriptDb_Control"));
        control()->Reset();
        control()->bulk = true;
        control()->discard = true;
        // Kept to the end of the program: the queue must outlive every thread.
        static kelda::PDBQUEUEIMPL holder;
        holder = MakeQueue("SCRIPTDB", "bench", "/");
        g_put_queue = holder.Get();
    }
    const DBValueRecord rec = Rec(1275393600, 1.5);
    uint32_t target = static_cast<uint32_t>(state.thread_index()) + 1;
    for (auto _ : state) benchmark::DoNotOptimize(g_put_queue->PutNew(target, rec));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutNew)->Threads(1)->Threads(8)->UseRealTime();

// The rows of one run: 100,000 rows, a second of every variable in turn.
constexpr int kRows = 100000;

int64_t RowSecond(int i, int vars) {
    return 1275393600 + i / vars;
}

// The variables of a run set up in a queue's database; their archive keys.
std::vector<uint32_t> SetUpVars(kelda::DBQUEUE* q, int vars) {
    std::vector<uint32_t> keys;
    for (int v = 0; v < vars; ++v) {
        kelda::DbVarSetUp s;
        const std::string digits = std::to_string(v);
        const std::u16string n = u"V" + std::u16string(digits.begin(), digits.end());
        s.name = n;
        s.typeCode = 13;
        s.pars.kind = 'B';
        s.pars.interval = 1;
        s.pars.step = 1;
        q->SetUpVar(s);
        keys.push_back(q->RecordArea());
    }
    return keys;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seconds to store and to close: the rows' steady rate, and the stop's copy
// of the log into the database file.
struct Timing {
    double stored = -1;  // from the first row to the commit of the last
    double closed = -1;  // from the first row to the end of the close
};

// The rows through the writer into a fresh database; the last is stored once
// the newest record of its archive is that row (its portion commits whole).
Timing WriterTiming(const std::string& kind, const std::string& name, const std::string& path,
                    int vars) {
    Timing t;
    kelda::PDBQUEUEIMPL q = MakeQueue(kind, name, path);
    if (q->Driver()->openFailed) return t;
    const std::vector<uint32_t> keys = SetUpVars(q.Get(), vars);
    const uint32_t lastKey = keys[static_cast<size_t>((kRows - 1) % vars)];
    const double lastStamp = BrdbDateTime(RowSecond(kRows - 1, vars));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; ++i)
        q->PutNew(keys[static_cast<size_t>(i % vars)], Rec(RowSecond(i, vars), i));
    q->QueueEmptyWait();
    kelda::DbLastRecord last;
    while (!q->LastRecord(lastKey, &last) || last.dateTime != lastStamp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    t.stored = Seconds(start);
    q->Finalize();
    t.closed = Seconds(start);
    return t;
}

// The tables and variables of a fresh database, made by a queue that stores
// no row; the archive keys.
std::vector<uint32_t> EmptyDatabase(const std::string& kind, const std::string& name,
                                    const std::string& path, int vars) {
    kelda::PDBQUEUEIMPL q = MakeQueue(kind, name, path);
    if (q->Driver()->openFailed) return {};
    std::vector<uint32_t> keys = SetUpVars(q.Get(), vars);
    q->Finalize();
    return keys;
}

// The same rows straight into SQLite, as a program of its own would store
// them: a prepared insert in transactions of 1,000 rows, in the driver's
// journal mode (-1: it failed).
Timing DirectSqlite(const std::string& file, const std::vector<uint32_t>& keys) {
    const int vars = static_cast<int>(keys.size());
    sqlite3* db = nullptr;
    sqlite3_stmt* ins = nullptr;
    Timing s;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     " PRAGMA wal_autocheckpoint=10000;",
                     nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "INSERT INTO kelda_record(archive_id, t, stamp, value_stamp, write_stamp,"
                           " period, vt, fvalue, status, source_status) VALUES(?,?,?,?,?,?,?,?,?,?)",
                           -1, &ins, nullptr) == SQLITE_OK) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (int i = 0; i < kRows && ok; ++i) {
            if (i % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            const DBValueRecord r = Rec(RowSecond(i, vars), i);
            sqlite3_bind_int64(ins, 1, keys[static_cast<size_t>(i % vars)]);
            sqlite3_bind_int64(ins, 2, RowSecond(i, vars));
            sqlite3_bind_double(ins, 3, r.Stamp);
            sqlite3_bind_double(ins, 4, r.ValueStamp);
            sqlite3_bind_double(ins, 5, r.WriteStamp);
            sqlite3_bind_double(ins, 6, r.Period);
            sqlite3_bind_int(ins, 7, r.Value.vt);
            sqlite3_bind_double(ins, 8, r.Value.AsDouble());
            sqlite3_bind_int(ins, 9, r.Status);
            sqlite3_bind_int(ins, 10, r.SourceStatus);
            ok = sqlite3_step(ins) == SQLITE_DONE;
            sqlite3_reset(ins);
            if (i % 1000 == 999 || i + 1 == kRows)
                ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        if (ok) s.stored = Seconds(start);
        // The close copies the log into the database, as the writer's stop does.
        sqlite3_finalize(ins);
        ins = nullptr;
        if (ok && sqlite3_close(db) == SQLITE_OK) s.closed = Seconds(start);
        db = nullptr;
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return s;
}

// The same into PostgreSQL: a prepared insert in transactions of 1,000 rows,
// each transaction sent as one pipeline (the rows do not wait for each
// other's answers).
Timing DirectPostgres(const std::string& conn, const std::string& schema,
                      const std::vector<uint32_t>& keys) {
    const int vars = static_cast<int>(keys.size());
    PGconn* c = PQconnectdb(conn.c_str());
    const auto ok = [](PGresult* r) {
        const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return good;
    };
    Timing s;
    if (PQstatus(c) == CONNECTION_OK &&
        ok(PQexec(c, ("SET search_path TO \"" + schema + "\"").c_str())) &&
        ok(PQprepare(c, "ins",
                     "INSERT INTO kelda_record(archive_id, t, stamp, value_stamp, write_stamp,"
                     " period, vt, fvalue, status, source_status)"
                     " VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
                     10, nullptr)) &&
        PQenterPipelineMode(c) == 1) {
        const auto start = std::chrono::steady_clock::now();
        bool good = true;
        char text[10][40];
        const char* values[10];
        for (int k = 0; k < 10; ++k) values[k] = text[k];
        for (int first = 0; first < kRows && good; first += 1000) {
            const int end = std::min(kRows, first + 1000);
            good = PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
            for (int i = first; i < end && good; ++i) {
                const DBValueRecord r = Rec(RowSecond(i, vars), i);
                std::snprintf(text[0], 40, "%u", keys[static_cast<size_t>(i % vars)]);
                std::snprintf(text[1], 40, "%lld", static_cast<long long>(RowSecond(i, vars)));
                std::snprintf(text[2], 40, "%.17g", r.Stamp);
                std::snprintf(text[3], 40, "%.17g", r.ValueStamp);
                std::snprintf(text[4], 40, "%.17g", r.WriteStamp);
                std::snprintf(text[5], 40, "%.17g", r.Period);
                std::snprintf(text[6], 40, "%d", r.Value.vt);
                std::snprintf(text[7], 40, "%.17g", r.Value.AsDouble());
                std::snprintf(text[8], 40, "%d", r.Status);
                std::snprintf(text[9], 40, "%d", r.SourceStatus);
                good = PQsendQueryPrepared(c, "ins", 10, values, nullptr, nullptr, 0) == 1;
            }
            good = good &&
                   PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
                   PQpipelineSync(c) == 1;
            // BEGIN, the rows and COMMIT, each a result and its end, then the sync.
            for (int n = 0; n < end - first + 2 && good; ++n) {
                good = ok(PQgetResult(c));
                PQclear(PQgetResult(c));
            }
            PGresult* sync = PQgetResult(c);
            good = good && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            PQclear(sync);
        }
        if (good) s.stored = Seconds(start);
        PQfinish(c);
        c = nullptr;
        if (good) s.closed = Seconds(start);
    }
    PQfinish(c);
    return s;
}

void DropSchema(const std::string& conn, const std::string& schema) {
    PGconn* c = PQconnectdb(conn.c_str());
    PQclear(PQexec(c, ("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE").c_str()));
    PQfinish(c);
}

// Rows of `vars` variables through the writer, and the same rows inserted
// directly, side by side in every iteration so that both meet the same
// machine load. The iteration's time is the writer's until its last row is
// stored; the counters give both rates (`rows_per_s`, `direct_rows_per_s`),
// the writer's share of the direct rate (`writer_vs_direct`) and the same
// with each one's close counted (`..._closed`).
void WriterAgainstDirect(benchmark::State& state, const std::string& kind, const std::string& path) {
    AddDirs();
    const int vars = static_cast<int>(state.range(0));
    const bool sqlite = kind == "DEZUR";
    int run = 0;
    Timing writer{0, 0}, direct{0, 0};
    for (auto _ : state) {
        const std::string name = "bench_" + std::to_string(getpid()) + "_" + std::to_string(vars) +
                                 "_" + std::to_string(run++);
        const Timing w = WriterTiming(kind, name, path, vars);
        const std::vector<uint32_t> keys = EmptyDatabase(kind, name + "_direct", path, vars);
        const Timing d = keys.empty() ? Timing{}
                         : sqlite     ? DirectSqlite(path + name + "_direct.sqlite", keys)
                                      : DirectPostgres(path, name + "_direct", keys);
        for (const std::string& n : {name, name + "_direct"}) {
            if (sqlite) {
                for (const char* tail : {".sqlite", ".sqlite-wal", ".sqlite-shm"})
                    std::filesystem::remove(path + n + tail);
            } else {
                DropSchema(path, n);
            }
        }
        if (w.closed < 0 || d.closed < 0) {
            state.SkipWithError("the database did not open");
            break;
        }
        state.SetIterationTime(w.stored);
        writer.stored += w.stored;
        writer.closed += w.closed;
        direct.stored += d.stored;
        direct.closed += d.closed;
    }
    if (writer.stored > 0 && direct.stored > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["rows_per_s"] = kRows * n / writer.stored;
        state.counters["direct_rows_per_s"] = kRows * n / direct.stored;
        state.counters["writer_vs_direct"] = direct.stored / writer.stored;
        state.counters["writer_vs_direct_closed"] = direct.closed / writer.closed;
    }
}

void BM_WriterSqlite(benchmark::State& state) {
    WriterAgainstDirect(state, "DEZUR", std::filesystem::temp_directory_path().string() + "/");
}
BENCHMARK(BM_WriterSqlite)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_WriterPostgres(benchmark::State& state) {
    const char* conn = std::getenv("KELDA_BENCH_PG");
    if (conn == nullptr) {
        for (auto _ : state) state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    WriterAgainstDirect(state, "VURIZ", conn);
}
BENCHMARK(BM_WriterPostgres)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
