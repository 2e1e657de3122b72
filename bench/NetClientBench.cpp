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
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/Libentry.h"
#include "host/ReadSummary.h"
#include "engine/Filetask.h"
#include "hostlibs/brcall/brcall.h"
#include "include/kelda.h"
#include "platform/Library.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "tests/host/HostProcess.h"
#include "tests/hostlibs/HostLibPaths.h"
#include "variables/Arcvarpars.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVars = 100;

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

uint32_t ArchiveNowUtc() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

std::string VarName(int i) {
    return "BENCH_" + std::to_string(i);
}

// ALPHA's simulated manager goes on with every variable live.
void WritePlant(const std::string& path) {
    std::ofstream plant(path);
    plant << "# name type wave period amplitude offset\n";
    for (int i = 0; i < kVars; ++i) plant << VarName(i) << " double sine 60 30 110\n";
}

void WriteDef(const std::string& path) {
    std::ofstream def(path);
    def << "; name, kind, refresh s, horizon, time precision s, value precision\n*, D, 1, 0, 1, 0\n";
    for (int i = 0; i < kVars; ++i) def << VarName(i) << ", D, 1, 0, 1, 0\n";
}

// ALPHA's history: the group's day files written by a child process (the
// archive objects it makes are process-wide), from begin to end, in local
// time as ALPHA's group keeps it (the zone is UTC throughout).
bool WriteHistory(const std::string& folder, uint32_t begin, uint32_t end) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    kelda::SetHostVersion(0x700);
    kelda::SetStopPhase(0);
    kelda::SetArchiveSeconds(end, end);
    auto* g = new kelda::GrpRaw("G");
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "STANDARD", folder, nullptr);
    if (fg == nullptr) ::_exit(1);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    std::vector<kelda::VAR*> vars;
    for (int i = 0; i < kVars; ++i) {
        kelda::ArcVarConfig c;
        const std::string name = VarName(i);
        c.SetName(std::u16string(name.begin(), name.end()));
        c.SetKind('D');
        c.SetInterval(1);
        c.SetCount(1);
        c.flags = 13;
        kelda::VAR* v = nullptr;
        kelda::FileLock lock;
        kelda::VAR::CreateVar(&c, &v, g, 'W');
        if (v == nullptr) ::_exit(2);
        v->Prepare();
        vars.push_back(v);
    }
    for (uint32_t t = begin; t < end; ++t) {
        {
            kelda::DataLock data;
            for (int i = 0; i < kVars; ++i) {
                kelda::KeldaValue k{};
                vars[static_cast<size_t>(i)]->ValueType()->FromDouble(
                    &k, std::round(std::sin((t - begin) * 0.001 + i) * 10000.0) / 100.0);
                vars[static_cast<size_t>(i)]->NewData(t, &k, 0xC0, 0);
            }
        }
        if ((t - begin) % 256 == 0) kelda::FileTask::DrainLists();
    }
    kelda::FileTask::DrainLists();
    ::_exit(0);
}

// The two stations: ALPHA's process and this process's archive as BETA.
struct Stations {
    std::unique_ptr<host_test::Child> alpha;
    uint32_t begin = 0, end = 0;  // the history, archive seconds UTC
    std::string error;
    fs::path dir;
};

bool g_made = false;

Stations& Get() {
    static Stations s = [] {
        g_made = true;
        Stations r;
        ::setenv("TZ", "UTC", 1);
        const std::string buffer = std::to_string(EnvInt("KELDA_BENCH_BUFFER", 65535));
        const uint32_t hours = static_cast<uint32_t>(EnvInt("KELDA_BENCH_HOURS", 6));
        const fs::path dir = fs::temp_directory_path() / ("kelda-netclient-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        r.dir = dir;
        fs::create_directories(dir / "alpha");
        fs::create_directories(dir / "beta");
        const uint32_t now = ArchiveNowUtc();
        r.end = now - 2;
        r.begin = r.end - hours * 3600u;
        if (!WriteHistory((dir / "alpha" / "data" / "g").string(), r.begin, r.end)) {
            r.error = "history not written";
            return r;
        }
        WriteDef((dir / "alpha" / "g.def").string());
        WritePlant((dir / "alpha" / "plant.sim").string());
        WriteDef((dir / "beta" / "g.def").string());
        std::ofstream(dir / "alpha" / "brem.ini")
            << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
            << "WriteArchives = G, STANDARD, data/g, HD30-30\nVariables = g.def\n"
            << "ClientDataRefreshRate = 1s\n"
            << "LogFile = kelda.log\n[BRLINK]\nBRLINK_STATION = ALPHA\n";
        std::ofstream(dir / "beta" / "brem.ini")
            << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\nNetArchives = G, ALPHA\n"
            << "Variables = g.def\nLogFile = kelda.log\n[BRLINK]\nBRLINK_STATION = BETA\n";

        ::setenv("BRLINK_BUFFER", buffer.c_str(), 1);
        ::setenv("KELDA_COMPUTER_NAME", "ALPHA", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", "", 1);
        r.alpha = std::make_unique<host_test::Child>(std::vector<std::string>{
            host_test::HostProgram(), "--quiet", (dir / "alpha" / "brem.ini").string()});
        if (!r.alpha->WaitForLine("kelda-host: archive version", 60000)) {
            r.error = "ALPHA did not start: " + r.alpha->Text();
            return r;
        }
        std::string port;
        static const std::regex re("station ALPHA listens on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        for (const std::string& line : r.alpha->Output())
            if (std::regex_search(line, m, re)) port = m[1];
        ::setenv("KELDA_COMPUTER_NAME", "BETA", 1);
        ::setenv("BRLINK_PEERS", ("ALPHA=127.0.0.1:" + port).c_str(), 1);

        AddHostLibDirs();
        void* brcall = platform::LoadLibraryByName("BRCALL");
        if (brcall == nullptr || platform::LoadLibraryByName("BRMEN") == nullptr) {
            r.error = "stand-ins not found";
            return r;
        }
        const std::string ini = (dir / "beta" / "brem.ini").string();
        reinterpret_cast<decltype(&BRCALL_SetIniPath)>(
            platform::GetLibrarySymbol(brcall, "BRCALL_SetIniPath"))(ini.c_str());
        reinterpret_cast<decltype(&BRCALL_SetPrint)>(platform::GetLibrarySymbol(
            brcall, "BRCALL_SetPrint"))([](void*, const char*, const char*) {}, nullptr);
        reinterpret_cast<decltype(&BRCALL_InstallHost)>(platform::GetLibrarySymbol(
            brcall, "BRCALL_InstallHost"))(0x700, nullptr, nullptr, nullptr);
        fs::current_path(dir / "beta");
        if (Initialize() == 0) r.error = "BETA did not start";
        return r;
    }();
    return s;
}

KELDA_CHAN OpenUtc(int i) {
    KELDA_CHAN chan = KELDA_OPEN(VarName(i).c_str(), 'D');
    if (chan != nullptr) KELDA_CHAN_PARAM(chan, KELDA_TIME_UTC);
    return chan;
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
    Stations& s = Get();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const int channels = static_cast<int>(state.range(0));
    std::vector<KELDA_CHAN> chans;
    for (int i = 0; i < channels; ++i) chans.push_back(OpenUtc(i));
    int64_t records = 0;
    bool failed = false;
    // Every read of a channel covers the same history: one that gives fewer
    // records than the channel's first read lost some.
    std::vector<int64_t> first(static_cast<size_t>(channels), -1);
    int short_reads = 0;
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
            if (first[i] < 0) first[i] = n;
            if (n < first[i]) ++short_reads;
            records += std::max<int64_t>(n, 0);
        }
    }
    for (KELDA_CHAN c : chans) KELDA_CLOSE(c);
    if (failed) state.SkipWithError("a read failed");
    state.SetItemsProcessed(records);
    state.counters["records_per_channel"] =
        static_cast<double>(records) / static_cast<double>(state.iterations() * channels);
    state.counters["short_reads"] = short_reads;
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRecs64)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// One block request: a seek to a second of the history no block of the
// channel holds, and reads until its record is there.
void BM_BlockRoundTrip(benchmark::State& state) {
    Stations& s = Get();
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
    Stations& s = Get();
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
    // BETA stops before ALPHA goes.
    if (!g_made) return 0;
    if (Get().error.empty()) KELDA_COMMAND(KELDA_CMD_STOP);
    if (Get().alpha) {
        Get().alpha->Kill(SIGTERM);
        Get().alpha->Drain(30000);
    }
    std::error_code ec;
    fs::remove_all(Get().dir, ec);
    benchmark::Shutdown();
    return 0;
}
