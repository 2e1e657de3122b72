// A served archive under load (see NetStations.h): ALPHA, a kelda-host
// child, takes in 100,000 variables a second (KELDA_BENCH_VARS) from its
// simulated manager, the first 100 with an hour of history; BETA runs 100
// readers (KELDA_BENCH_READERS), each on its own variable of ALPHA's group:
// the last hour through KELDA_READRECS64, then following the new records
// live, for 60 s (KELDA_BENCH_SECONDS).
//
// Measured on ALPHA through its --pass-timing file, over the readers' window:
// the seconds missed and how late each data-acquisition pass began after its
// second (median, p99, maximum). On BETA: the records of the hour (and the
// slowest reader's time for it), the live records, and how far behind its
// variable's newest second each reader was at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "NetStations.h"
#include "host/ReadSummary.h"

namespace {

using netbench::ArchiveNowUtc;

struct Pass {
    long long wall_ms = 0;
    uint32_t late = 0, busy = 0, missed = 0;
};

std::vector<Pass> ReadPasses(const std::string& path) {
    std::vector<Pass> out;
    std::ifstream in(path);
    Pass p;
    while (in >> p.wall_ms >> p.late >> p.busy >> p.missed) out.push_back(p);
    return out;
}

long long WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double Quantile(std::vector<uint32_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Reader {
    int64_t hour = 0;       // records of the last hour
    double hour_s = 0;      // time to read them
    int64_t live = 0;       // records that came while following
    uint32_t last = 0;      // newest record's second
    bool failed = false;
};

// The last hour, then new records as they come, until the window ends.
void ReadAndFollow(int i, std::chrono::steady_clock::time_point until, Reader* out) {
    KELDA_CHAN chan = netbench::OpenUtc(i);
    if (chan == nullptr) {
        out->failed = true;
        return;
    }
    std::vector<KELDA_REC64> buf(4096);
    const uint32_t now = ArchiveNowUtc();
    const auto t0 = std::chrono::steady_clock::now();
    auto source = kelda_host::RecsSource(&KELDA_READRECS64, chan, now - 3600, now);
    int32_t r = KELDA_RES_NOT_READY;
    uint32_t last = now - 3600;
    while (std::chrono::steady_clock::now() < until) {
        uint32_t n = 0;
        r = source(buf.data(), static_cast<int32_t>(buf.size()), &n);
        for (uint32_t k = 0; k < n; ++k) {
            if (buf[k].result != 0) continue;
            ++out->hour;
            last = buf[k].time;
        }
        if (r == KELDA_RES_NOT_READY && n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r != KELDA_RES_MORE_DATA && r != KELDA_RES_NOT_READY) break;
    }
    out->hour_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r < 0) out->failed = true;
    auto follow = kelda_host::RecsFollowSource(&KELDA_READRECS64, chan, last);
    while (std::chrono::steady_clock::now() < until) {
        uint32_t n = 0;
        r = follow(buf.data(), static_cast<int32_t>(buf.size()), &n);
        for (uint32_t k = 0; k < n; ++k) {
            if (buf[k].result != 0 || buf[k].time <= last) continue;
            ++out->live;
            last = buf[k].time;
        }
        if (r < 0) out->failed = true;
        if (r != KELDA_RES_MORE_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out->last = last;
    KELDA_CLOSE(chan);
}

void BM_HundredReaders(benchmark::State& state) {
    netbench::Layout l;
    l.served = netbench::EnvInt("KELDA_BENCH_VARS", 100000);
    const int readers = std::min(netbench::EnvInt("KELDA_BENCH_READERS", 100), l.served);
    const int seconds = netbench::EnvInt("KELDA_BENCH_SECONDS", 60);
    l.history = l.beta = readers;
    l.history_s = 3600 + 120;
    l.plant = false;  // the simulated manager makes up every variable
    l.start_ms = 300000;
    l.pass_timing = (netbench::fs::temp_directory_path() /
                     ("kelda-netreaders-" + std::to_string(::getpid()) + ".passes"))
                        .string();
    netbench::Stations s = netbench::Start(l);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        netbench::Stop(s);
        return;
    }
    // ALPHA's first passes take in the start: the window begins after them.
    std::this_thread::sleep_for(std::chrono::seconds(netbench::EnvInt("KELDA_BENCH_WARMUP", 10)));
    std::vector<Reader> got(static_cast<size_t>(readers));
    long long from_ms = 0, to_ms = 0;
    for (auto _ : state) {
        from_ms = WallMs();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i)
            threads.emplace_back(ReadAndFollow, i, until, &got[static_cast<size_t>(i)]);
        for (auto& t : threads) t.join();
        to_ms = WallMs();
    }
    const uint32_t end_second = ArchiveNowUtc();
    netbench::Stop(s);

    const std::vector<Pass> passes = ReadPasses(l.pass_timing);
    std::remove(l.pass_timing.c_str());
    std::vector<uint32_t> late;
    uint32_t missed_before = 0, missed_after = 0;
    for (const Pass& p : passes) {
        if (p.wall_ms < from_ms) missed_before = p.missed;
        if (p.wall_ms >= from_ms && p.wall_ms <= to_ms) {
            late.push_back(p.late);
            missed_after = p.missed;
        }
    }
    int64_t hour = 0, live = 0;
    double slowest = 0;
    uint32_t behind = 0;
    int failed = 0;
    for (const Reader& r : got) {
        hour += r.hour;
        live += r.live;
        slowest = std::max(slowest, r.hour_s);
        behind = std::max(behind, r.last != 0 ? end_second - r.last : end_second);
        failed += r.failed ? 1 : 0;
    }
    state.counters["alpha_vars"] = l.served;
    state.counters["readers"] = readers;
    state.counters["alpha_passes"] = static_cast<double>(late.size());
    state.counters["alpha_missed_s"] = late.empty() ? -1.0 : static_cast<double>(missed_after - missed_before);
    state.counters["alpha_late_med_ms"] = Quantile(late, 0.5);
    state.counters["alpha_late_p99_ms"] = Quantile(late, 0.99);
    state.counters["alpha_late_max_ms"] = Quantile(late, 1.0);
    state.counters["hour_records"] = static_cast<double>(hour);
    state.counters["hour_slowest_s"] = slowest;
    state.counters["live_records"] = static_cast<double>(live);
    state.counters["most_behind_s"] = behind;
    state.counters["failed_readers"] = failed;
}
BENCHMARK(BM_HundredReaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
