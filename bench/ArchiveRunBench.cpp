// The running archive: started in this process against the stand-ins with
// 100,000 variables (KELDA_BENCH_VARS) that the simulated manager changes
// once a second, run for 60 s of archive clock (KELDA_BENCH_SECONDS) after a
// warm-up of 60 s (KELDA_BENCH_WARMUP, 0 for none: the buffer save period,
// so that the measured seconds carry the steady flushes into the files),
// then stopped. Reported: CPU of the archive's task threads per second of archive
// clock (as a share of one core; the data-acquisition and file-write threads
// also each alone), how late each data-acquisition pass began
// after its second boundary (median and maximum), how long its work took,
// the seconds missed, how long values waited for the file (from a record's
// own second to the write that put it into the file, per buffer written:
// median and maximum), and how long the stop took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "StandIns.h"
#include "api/Libentry.h"
#include "engine/Datatask.h"
#include "engine/Libstart.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/KelEnv.h"
#include "variables/Arcvarpars.h"
#include "variables/Grp.h"
#include "variables/Var.h"

using namespace kelda;

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

int g_vars = 100000;

std::mutex g_lock;
std::vector<uint32_t> g_late;
std::vector<uint32_t> g_busy;
std::vector<uint32_t> g_wait;

void PassTiming(uint32_t late_ms, uint32_t busy_ms) {
    std::lock_guard<std::mutex> g(g_lock);
    g_late.push_back(late_ms);
    g_busy.push_back(busy_ms);
}

void WriteTiming(uint32_t wait_s) {
    std::lock_guard<std::mutex> g(g_lock);
    g_wait.push_back(wait_s);
}

// A fresh plant folder: the configuration writes one group into day files
// under data/, and the definition file names every variable, as a plant
// configures it. The stand-in manager simulates each name it does not know.
std::string MakePlant(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    {
        std::ofstream def(dir + "/bench.def");
        def << "; name, kind, refresh s, horizon, time precision s, value precision\n";
        for (int i = 0; i < g_vars; ++i) def << "BENCH_" << i << ", D, 1, 0, 1, 0\n";
    }
    const std::string ini = dir + "/brem.ini";
    std::ofstream(ini) << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
                       << "WriteArchives = BENCH, STANDARD, " << dir << "/data, HD30\n"
                       << "Variables = " << dir << "/bench.def\n";
    return ini;
}

// CPU time (seconds) of this process's threads whose name begins with
// prefix ("Kelda": the archive's task threads; "": all of them, the stand-in
// manager's thread included, which runs the notification callbacks into the
// variables).
double CpuSeconds(const std::string& prefix) {
    double total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (!prefix.empty()) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind(prefix, 0) != 0) continue;
        }
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state is field 3; utime and stime are 14, 15.
        std::vector<std::string> f;
        size_t at = close + 2;
        while (at < text.size()) {
            const size_t sp = text.find(' ', at);
            f.push_back(text.substr(at, sp - at));
            if (sp == std::string::npos) break;
            at = sp + 1;
        }
        if (f.size() < 13) continue;
        total += (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
    }
    return total;
}

// The archive's threads reported apart (thread names are cut to 15 bytes).
struct ThreadCpu {
    double archive, all, data, file;
    static ThreadCpu Now() {
        return {CpuSeconds("Kelda"), CpuSeconds(""), CpuSeconds("Kelda Data Acq"),
                CpuSeconds("Kelda File Wri")};
    }
};

void BM_ArchiveRun(benchmark::State& state) {
    g_vars = EnvInt("KELDA_BENCH_VARS", 100000);
    const int seconds = EnvInt("KELDA_BENCH_SECONDS", 60);
    const char* warmupText = std::getenv("KELDA_BENCH_WARMUP");
    const int warmup = warmupText != nullptr ? std::max(0, std::atoi(warmupText)) : 60;
    const std::string dir = std::filesystem::temp_directory_path() / "kelda-bench-run";
    const std::string ini = MakePlant(dir);
    // The plant stands still while the start reads every variable once.
    const PlantSwitch running = StartStandIns(ini);
    if (running == nullptr) {
        state.SkipWithError("stand-ins not found");
        return;
    }

    Hooks().pass_timing = &PassTiming;
    Hooks().write_timing = &WriteTiming;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        running(0);
        if (Initialize() == 0) {
            state.SkipWithError("the archive did not start");
            return;
        }
        running(1);
        const double setup =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint32_t started = ArchiveSecond();
        while (ArchiveSecond() - started < static_cast<uint32_t>(warmup)) platform::Sleep(200);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_late.clear();
            g_busy.clear();
            g_wait.clear();
        }
        const uint32_t regular0 = RegularSeconds();
        const uint32_t missed0 = MissedSeconds();
        const uint32_t first_second = ArchiveSecond();
        const ThreadCpu cpu0 = ThreadCpu::Now();
        while (ArchiveSecond() - first_second < static_cast<uint32_t>(seconds)) {
            platform::Sleep(200);
        }
        const ThreadCpu cpu1 = ThreadCpu::Now();
        const uint32_t archive_seconds = ArchiveSecond() - first_second;
        const uint32_t missed = MissedSeconds() - missed0;
        const uint32_t regular = RegularSeconds() - regular0;
        std::vector<uint32_t> late, busy, wait;
        {
            std::lock_guard<std::mutex> g(g_lock);
            late = g_late;
            busy = g_busy;
            wait = g_wait;
        }
        const auto stop0 = std::chrono::steady_clock::now();
        running(0);  // as at the start: the stop cancels every registration
        KELDA_COMMAND(0x100);
        KELDA_DELINK();
        const double stop =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stop0).count();

        std::sort(late.begin(), late.end());
        std::sort(busy.begin(), busy.end());
        std::sort(wait.begin(), wait.end());
        auto median = [](const std::vector<uint32_t>& v) { return v.empty() ? 0u : v[v.size() / 2]; };
        auto maximum = [](const std::vector<uint32_t>& v) { return v.empty() ? 0u : v.back(); };
        state.counters["vars"] = g_vars;
        state.counters["start_s"] = setup;
        state.counters["archive_s"] = archive_seconds;
        auto share = [&](double ThreadCpu::*which) {
            return 100.0 * (cpu1.*which - cpu0.*which) / std::max(1u, archive_seconds);
        };
        state.counters["cpu_pct_of_core"] = share(&ThreadCpu::archive);
        state.counters["process_cpu_pct"] = share(&ThreadCpu::all);
        state.counters["data_thread_pct"] = share(&ThreadCpu::data);
        state.counters["file_thread_pct"] = share(&ThreadCpu::file);
        state.counters["late_med_ms"] = median(late);
        state.counters["late_max_ms"] = maximum(late);
        state.counters["pass_med_ms"] = median(busy);
        state.counters["pass_max_ms"] = maximum(busy);
        state.counters["passes"] = static_cast<double>(late.size());
        state.counters["missed_s"] = missed;
        state.counters["regular_s"] = regular;
        state.counters["stop_s"] = stop;
        state.counters["writes"] = static_cast<double>(wait.size());
        state.counters["wait_med_s"] = median(wait);
        state.counters["wait_max_s"] = maximum(wait);
    }
    Hooks().pass_timing = nullptr;
    Hooks().write_timing = nullptr;
}

}  // namespace

BENCHMARK(BM_ArchiveRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
