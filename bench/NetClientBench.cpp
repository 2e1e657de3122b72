// Remote reads between two archives on loopback, in two processes: ALPHA is
// a kelda-host child serving the group G of 100 variables (each with six
// hours of 1 s history, written into its day files before it starts, and
// going on live from its simulated manager); BETA is the library started in
// this process with G as a network group of ALPHA, read through the exported
// calls as any host reads it.
//
// Measured: records per second through KELDA_READRECS64 on 1, 10 and 100
// channels of the group (one connection, one reading thread per channel);
// the time of one block request (KELDA_SEEK to a random second of the
// history, then KELDA_READ64 until the record is there: median and p99); and
// the delay from a value's second on ALPHA to its arrival at BETA, following
// the newest records at ClientDataRefreshRate 1 s (median and maximum; the
// simulated manager's value of a second is there at that second's start).
//
// The link buffer is the link library's, per process: KELDA_BENCH_BUFFER
// (default 65535; run again with 8192). KELDA_BENCH_HOURS sets the history
// (default 6).
// Remote reads between two archives on loopback, in two processes (see
// NetStations.h): ALPHA serves the group G of 100 variables, each with six
// hours of 1 s history and going on live; BETA reads them.
//
// Measured: records per second through KELDA_READRECS64 on 1, 10 and 100
// channels of the group (one connection, one reading thread per channel);
// the time of one block request (KELDA_SEEK to a random second of the
// history, then KELDA_READ64 until the record is there: median and p99); and
// the delay from a value's second on ALPHA to its arrival at BETA, following
// the newest records at ClientDataRefreshRate 1 s (median and maximum; the
// simulated manager's value of a second is there at that second's start).
//
// KELDA_BENCH_BUFFER sets the link buffer (default 65535; run again with
// 8192), KELDA_BENCH_HOURS the history (default 6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "NetStations.h"
#include "host/ReadSummary.h"

namespace {

using netbench::ArchiveNowUtc;
using netbench::OpenUtc;

constexpr int kVars = 100;

bool g_made = false;

netbench::Stations& Get() {
    static netbench::Stations s = [] {
        g_made = true;
        netbench::Layout l;
        l.served = l.history = l.beta = kVars;
        l.history_s = static_cast<uint32_t>(netbench::EnvInt("KELDA_BENCH_HOURS", 6)) * 3600u;
        netbench::Stations r = netbench::Start(l);
        // The link is made before anything is timed: a first read waits
        // for the search, the profile and the link.
        if (r.error.empty()) {
            KELDA_CHAN chan = OpenUtc(0);
            KELDA_SEEK(chan, r.begin + 60, KELDA_SEEK_ABSOLUTE);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            double value = 0;
            uint32_t time = 0;
            uint16_t status = 0;
            while (KELDA_READ64(chan, KELDA_READ_AT_POSITION, &value, &time, &status) == KELDA_RES_NOT_READY &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            KELDA_CLOSE(chan);
        }
        return r;
    }();
    return s;
}

// Every record of the channel from begin to end; the samples read, or -1
// when a read failed.
int64_t ReadAll(KELDA_CHAN chan, uint32_t begin, uint32_t end, std::vector<KELDA_REC64>& buf) {
    int64_t samples = 0;
    uint32_t from = begin;
    for (;;) {
        uint32_t n = 0;
        const int32_t r = KELDA_READRECS64(chan, buf.data(), static_cast<int32_t>(buf.size()), &n, from, end);
        from = 0;
        for (uint32_t i = 0; i < n; ++i) samples += buf[i].result == 0 ? 1 : 0;
        if (r == KELDA_RES_NOT_READY && n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r != KELDA_RES_MORE_DATA && r != KELDA_RES_NOT_READY) return r < 0 ? -1 : samples;
    }
}

void BM_ReadRecs64(benchmark::State& state) {
    netbench::Stations& s = Get();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const int channels = static_cast<int>(state.range(0));
    std::vector<KELDA_CHAN> chans;
    for (int i = 0; i < channels; ++i) chans.push_back(OpenUtc(i));
    int64_t records = 0;
    bool failed = false;
    // Every read of a channel covers the whole history, a record a second:
    // one that gives another count lost or doubled some.
    const int64_t written = static_cast<int64_t>(s.end - s.begin);
    int wrong_reads = 0;
    for (auto _ : state) {
        std::vector<std::thread> readers;
        std::vector<int64_t> got(static_cast<size_t>(channels), 0);
        for (int i = 0; i < channels; ++i) {
            readers.emplace_back([&, i] {
                std::vector<KELDA_REC64> buf(10000);
                got[static_cast<size_t>(i)] = ReadAll(chans[static_cast<size_t>(i)], s.begin, s.end - 1, buf);
            });
        }
        for (auto& t : readers) t.join();
        for (size_t i = 0; i < got.size(); ++i) {
            const int64_t n = got[i];
            if (n < 0) failed = true;
            if (n != written) ++wrong_reads;
            records += std::max<int64_t>(n, 0);
        }
    }
    for (KELDA_CHAN c : chans) KELDA_CLOSE(c);
    if (failed) state.SkipWithError("a read failed");
    state.SetItemsProcessed(records);
    state.counters["records_per_channel"] =
        static_cast<double>(records) / static_cast<double>(state.iterations() * channels);
    state.counters["wrong_reads"] = wrong_reads;
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRecs64)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// One block request: a seek to a second of the history no block of the
// channel holds, and reads until its record is there.
void BM_BlockRoundTrip(benchmark::State& state) {
    netbench::Stations& s = Get();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    KELDA_CHAN chan = OpenUtc(0);
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> second(s.begin + 60, s.end - 60);
    std::vector<double> us;
    int misses = 0;
    for (auto _ : state) {
        const uint32_t t = second(random);
        const auto t0 = std::chrono::steady_clock::now();
        KELDA_SEEK(chan, t, KELDA_SEEK_ABSOLUTE);
        double value = 0;
        uint32_t time = 0;
        uint16_t status = 0;
        int16_t r = KELDA_RES_NOT_READY;
        while (r == KELDA_RES_NOT_READY) r = KELDA_READ64(chan, KELDA_READ_AT_POSITION, &value, &time, &status);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (r != KELDA_RES_OK || time != t) ++misses;
    }
    KELDA_CLOSE(chan);
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    state.counters["wrong_records"] = misses;
}
BENCHMARK(BM_BlockRoundTrip)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From a value's second on ALPHA to its arrival here, following the newest
// records of one variable for 15 s through the channel's subscription.
void BM_LiveDelay(benchmark::State& state) {
    netbench::Stations& s = Get();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        KELDA_CHAN chan = OpenUtc(1);
        kelda_host::Read64Reader reader(&KELDA_READ64, &KELDA_SEEK, chan, ArchiveNowUtc() - 5, 0);
        std::vector<KELDA_REC64> buf(1000);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool caught_up = false;
        while (std::chrono::steady_clock::now() < until) {
            uint32_t n = 0;
            const int32_t r = reader.Next(buf.data(), static_cast<int32_t>(buf.size()), &n);
            const auto wall = std::chrono::system_clock::now().time_since_epoch();
            const double now_ms = std::chrono::duration<double, std::milli>(wall).count();
            // Only records that came after the reader had caught up count.
            for (uint32_t i = 0; caught_up && i < n; ++i) {
                if (buf[i].result != 0) continue;
                ms.push_back(now_ms - (static_cast<double>(buf[i].time) + 315532800.0) * 1000.0);
            }
            if (r == KELDA_RES_AFTER_END) caught_up = true;
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        KELDA_CLOSE(chan);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["values"] = static_cast<double>(ms.size());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_LiveDelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_made) netbench::Stop(Get());
    benchmark::Shutdown();
    return 0;
}
