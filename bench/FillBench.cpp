// The gap refill from the history answer to stored rows: a 24-hour hole of
// one 1 s variable (86,400 records) and 10-minute holes of 1,000 variables
// (600 records each), each break recorded by the real driver, found by the
// break search on its channel, read from a history that answers like the
// manager (5120 samples a request) and written through the queue's writer.
// The time runs until the writer has stored the last row.
//
// The refill thread's own pauses (1000 ms after each pass, 20 to 100 ms after
// each variable done) are not in the timed loop; the counter "pause_s" gives
// the least they add to a cycle of the same work.
//
// PostgreSQL: set KELDA_BENCH_PG to a libpq connection string of a server of
// your own; without it those cases are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "database/DBQueue.h"
#include "database/Fill.h"
#include "platform/Library.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"

namespace {

constexpr uint32_t kT0 = 1393675200;  // 2024-03-01 12:00:00

std::string BuildDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path().string();
}

// Answers every second of the window, at most the capacity, as the manager.
class SeriesPort : public kelda::FillPort {
public:
    explicit SeriesPort(kelda::DBQUEUE* q) : q_(q) {}
    int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first, uint32_t last,
                 uint32_t, uint32_t capacity, uint8_t* values, uint16_t* statuses,
                 BrmenTimePair* times) override {
        uint32_t n = 0;
        uint32_t t = first;
        for (; t <= last && n < capacity; ++t, ++n) {
            const double v = t - kT0;
            std::memcpy(values + 8 * n, &v, 8);
            statuses[n] = 0x40C0;
            times[n] = BrmenTimePair{t, 0};
        }
        callback(BRMEN_SLOT_HISTORY, t <= last ? kelda::HIST_CONTINUE : kelda::HIST_OK, n, cookie,
                 nullptr, 0);
        return 0;
    }
    bool HasQueue() override { return true; }
    bool CheckBacklog() override { return q_->CheckBacklog(); }
    void WaitForSpace() override { q_->WaitForSpace(); }
    void PutNew(uint32_t target, const DBValueRecord& rec) override { q_->PutNew(target, rec); }
    void QueueEmptyWait() override { q_->QueueEmptyWait(); }

private:
    kelda::DBQUEUE* q_;
};

DBValueRecord Rec(uint32_t t) {
    DBValueRecord r;
    r.Stamp = r.ValueStamp = r.WriteStamp = BrdbDateTime(t);
    r.Period = 1.0 / 86400;
    r.Value.SetDouble(BRDB_VT_R8, t - kT0);
    r.Status = r.SourceStatus = 0x40C0;
    return r;
}

// vars variables with a hole of `hole` seconds each, filled.
void RunRefill(benchmark::State& state, bool postgres, int vars, uint32_t hole) {
    for (const char* d : {"/hostlibs/dezur", "/hostlibs/vuriz"})
        platform::AddLibrarySearchDir(BuildDir() + d);
    const char* pg = std::getenv("KELDA_BENCH_PG");
    if (postgres && pg == nullptr) {
        state.SkipWithError("KELDA_BENCH_PG not set");
        return;
    }
    kelda::SetArchiveTimeZone(platform::TIME_ZONE_INFORMATION{});
    const uint32_t now = kT0 + hole + 120;
    kelda::SetArchiveSeconds(now, now);
    int64_t rows = 0;
    double pauses = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = "/tmp/kelda-fillbench-" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kelda::DbDeclaration d;
        d.driver = postgres ? "VURIZ" : "DEZUR";
        d.key = "BENCH";
        d.name = postgres ? "fillbench_" + std::to_string(getpid()) + "_" + std::to_string(rows) : "fill";
        d.path = postgres ? std::string(pg) : dir + "/";
        kelda::PDBQUEUE pq = kelda::DBQUEUE::MakeNew(d);
        kelda::PDBQUEUEIMPL q(static_cast<kelda::DBQUEUE*>(pq.Get()));
        q->Initialize();
        q->Start();
        while (q->Driver()->openFailed != 0) usleep(1000);
        std::vector<uint32_t> arcs;
        {
            kelda::MyLock g(q->DriverLock());
            DbVariant templ;
            templ.SetInt(BRDB_VT_R8, 0);
            BRDB_ARC_PARS pars;
            pars.kind = 'B';
            pars.interval = pars.step = 1;
            pars.typeCode = 13;
            for (int i = 0; i < vars; ++i)
                arcs.push_back(q->Driver()->SetArc(
                    q->Driver()->SetVar(("V" + std::to_string(i)).c_str(), &templ, 1), &pars));
        }
        // Before and after the hole: the second row records the break.
        for (uint32_t a : arcs) q->PutNew(a, Rec(kT0));
        q->QueueEmptyWait();
        usleep(200000);
        for (uint32_t a : arcs) q->PutNew(a, Rec(kT0 + hole + 1));
        q->QueueEmptyWait();
        usleep(200000);
        kelda::FILL_ALL_BREAKS owner("BENCH");
        owner.EnterSerialize();
        SeriesPort port(q.Get());
        kelda::FillVarFacts facts;
        facts.interval = facts.step = 1;
        facts.managerUtc = facts.managerQualities = true;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t a : arcs) {
            kelda::VarFillState st;
            facts.target = a;
            kelda::FILL_VAR_BREAKS engine(&owner, facts, &port, q->Driver()->OpenChan(a, 3), &st);
            while (!st.done) engine.FillBreaks();
        }
        q->Finalize();  // the last portion stored
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        owner.LeaveSerialize();
        rows += static_cast<int64_t>(vars) * hole;
        // One pass of the cycle for all of them: 20 ms at least per variable, then 1 s.
        pauses += vars * 0.020 + 1.0;
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(rows);
    state.counters["pause_s"] = pauses / static_cast<double>(state.iterations());
}

void BM_RefillSqliteOneDay(benchmark::State& s) {
    RunRefill(s, false, 1, 86400);
}
void BM_RefillSqlite1000Vars10Min(benchmark::State& s) {
    RunRefill(s, false, 1000, 600);
}
void BM_RefillPostgresOneDay(benchmark::State& s) {
    RunRefill(s, true, 1, 86400);
}
void BM_RefillPostgres1000Vars10Min(benchmark::State& s) {
    RunRefill(s, true, 1000, 600);
}
BENCHMARK(BM_RefillSqliteOneDay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefillSqlite1000Vars10Min)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefillPostgresOneDay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefillPostgres1000Vars10Min)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
