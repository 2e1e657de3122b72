// The database queue: puts per second from one and eight threads into a queue
// whose writer discards (the scripted driver), and rows per second through
// the writer in bulk into SQLite (one transaction per portion) and into
// PostgreSQL (one round trip per portion), for 1, 100 and 10,000 variables.
//
// PostgreSQL: set KELDA_BENCH_PG to a libpq connection string of a server of
// your own; without it those cases are skipped. The figures quoted for it are
// of a throw-away server on a Unix socket with fsync, synchronous_commit and
// full_page_writes off (what the tests' private server runs with).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// Rows of `vars` variables through the writer; the time runs from the first
// put to the end of the drain (the stop waits for it).
void WriterRows(benchmark::State& state, const std::string& kind, const std::string& path) {
    AddDirs();
    const int vars = static_cast<int>(state.range(0));
    constexpr int kRows = 100000;
    int run = 0;
    for (auto _ : state) {
        const std::string name = "bench_" + std::to_string(getpid()) + "_" + std::to_string(vars) +
                                 "_" + std::to_string(run++);
        kelda::PDBQUEUEIMPL q = MakeQueue(kind, name, path);
        if (q->Driver()->openFailed) {
            state.SkipWithError("the database did not open");
            break;
        }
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
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRows; ++i)
            q->PutNew(keys[static_cast<size_t>(i % vars)], Rec(1275393600 + i / vars, i));
        q->Finalize();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        state.counters["rows_per_s"] = kRows / s;
        if (kind == "DEZUR") std::filesystem::remove(path + name + ".sqlite");
    }
}

void BM_WriterSqlite(benchmark::State& state) {
    const std::string dir = std::filesystem::temp_directory_path().string() + "/";
    WriterRows(state, "DEZUR", dir);
}
BENCHMARK(BM_WriterSqlite)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_WriterPostgres(benchmark::State& state) {
    const char* conn = std::getenv("KELDA_BENCH_PG");
    if (conn == nullptr) {
        for (auto _ : state) state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    WriterRows(state, "VURIZ", conn);
}
BENCHMARK(BM_WriterPostgres)->Arg(1)->Arg(100)->Arg(10000)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
