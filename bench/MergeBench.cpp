// The initial merge of 1,000 variables with one hour of 1 s data each from a
// partner, by one merge worker and by CPUs - 1 workers: samples per second
// as the manager counts them for its progress message (records over its own
// elapsed ticks) and as measured around the merge; then the replication lag
// of a replicated group at a refresh of 1 s.
//
// In the first two the partner is played by an in-process source with the
// data in memory (the network read channels are not part of this measure);
// the merged samples go through the variables' merge write into real files in
// a temporary directory, drained by a thread as the file-write thread does.
//
// The loopback cases run the real thing: the partner ALPHA is a kelda-host
// process serving files that hold the hour (written beforehand by a child of
// this process through the archive's own write path), and the merging BETA
// is a kelda-host process linked to it over 127.0.0.1; one worker is had by
// giving BETA two processors (taskset), CPUs - 1 by giving it all. The rate
// measured is the records BETA's message 306 counts over the time between
// its first merge worker's start and that message, as read from its output.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/Affinity.h"
#include "engine/Filetask.h"
#include "engine/Libstart.h"
#include "network/MergeArc.h"
#include "network/MergeArchives.h"
#include "platform/Clock.h"
#include "platform/TimeZone.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "tests/host/HostProcess.h"
#include "variables/Var.h"

namespace {

using kelda::VAR;

constexpr uint32_t kNow = 1393761600;  // 2024-03-01 12:00 (archive second)
constexpr uint32_t kHour = 3600;

// The partner's samples of every variable: time t holds value t % 1000.
std::atomic<uint32_t> g_partner_end{0};

class MemorySource : public kelda::MergeSource {
public:
    bool Open(VAR* var) override {
        type_ = var->ValueType();
        open_ = true;
        return true;
    }
    bool Valid() const override { return open_; }
    void SetConvention(uint8_t) override {}
    int16_t Seek(uint32_t time) override {
        pos_ = time;
        started_ = false;
        return 0;
    }
    int16_t Read(bool next, kelda::DataRec* rec) override {
        uint32_t t = pos_;
        if (next && started_) ++t;
        if (t > g_partner_end.load()) return 3;
        pos_ = t;
        started_ = true;
        rec->time = t;
        rec->type = type_;
        type_->FromDouble(&rec->value, static_cast<double>(t % 1000));
        rec->status = 0xC0 | 0x4000;
        return 0;
    }
    int16_t ReadDb(kelda::DataRec* rec) override { return Read(true, rec); }
    void Close() override { open_ = false; }

private:
    const kelda::KeldaTypeClass* type_ = nullptr;
    uint32_t pos_ = 0;
    bool started_ = false;
    bool open_ = false;
};

std::unique_ptr<kelda::MergeSource> MakeSource() {
    return std::make_unique<MemorySource>();
}

// A double variable of the group, one sample a second; null when refused.
VAR* NewVar(kelda::GrpRaw* g, const std::string& n) {
    kelda::ArcVarConfig c;
    c.SetName(std::u16string(n.begin(), n.end()));
    c.SetKind('D');
    c.SetInterval(1);
    c.SetCount(1);
    c.flags = 13;
    VAR* v = nullptr;
    return VAR::CreateVar(&c, &v, g, 'W') < 0 ? nullptr : v;
}

struct Plant {
    std::string dir;
    std::vector<VAR*> vars;

    Plant(const std::string& name, int count, bool replicated) {
        platform::TIME_ZONE_INFORMATION tzi{};
        platform::TimeZoneFromPosixRule("UTC0", &tzi);
        kelda::SetArchiveTimeZone(tzi);
        kelda::SetHostVersion(0x700);
        kelda::SetArchiveSeconds(kNow, kNow);
        dir = (std::filesystem::temp_directory_path() / "kelda-mbench-XXXXXX").string();
        ::mkdtemp(dir.data());
        auto* g = new kelda::GrpRaw(name);
        g->SetOption1();
        g->Net()->access = 'W';
        g->Net()->useTime = 8;
        g->Net()->replicated = replicated ? 1 : 0;
        g->Net()->linkState = 6;
        FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir + "/" + name, nullptr);
        fg->SetPars(2, 0, 1, 0, 0);
        g->OpenFiles();
        g->Net()->packVersion = 2;
        g->Net()->useTime = 8;
        kelda::FileLock lock;
        for (int i = 0; i < count; ++i) {
            VAR* v = NewVar(g, name + "_" + std::to_string(i));
            if (v == nullptr) continue;
            v->SetAttributes(4);  // stored as given
            v->Prepare();
            v->halfStepOffset = 0;
            v->nextWriteTime = kNow - kHour;
            vars.push_back(v);
        }
    }
    ~Plant() { std::filesystem::remove_all(dir); }
};

// Drains the write lists into the files while the merge runs.
class Drainer {
public:
    Drainer()
        : thread_([this] {
              while (!stop_.load()) {
                  kelda::FileTask::DrainLists();
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              kelda::FileTask::DrainLists();
          }) {}
    ~Drainer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void SetUp() {
    kelda::SetMergeArcFactory(&kelda::MakeMergeArc);
    kelda::SetMergeSourceFactory(&MakeSource);
    kelda::MergeArchives::SetStartPause(0);
}

// workers 0: CPUs - 1.
void BM_InitialMerge(benchmark::State& state) {
    SetUp();
    const int workers = static_cast<int>(state.range(0));
    constexpr int kVars = 1000;
    double counted = 0, measured = 0;
    int64_t records = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Plant plant("MB" + std::to_string(workers) + "_" + std::to_string(run++), kVars, false);
        g_partner_end = kNow - 1;
        kelda::MergeArchives::SetCpuCount(workers == 0 ? 0 : static_cast<uint32_t>(workers + 1));
        Drainer drainer;
        kelda::MergeArchives m;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t tick0 = platform::GetTickCount();
        m.Start();
        m.WaitInitial();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        records = m.Counters().records.load();
        measured = static_cast<double>(records) / secs;
        // The manager's own figure: records over its ticks since the start.
        const double ticks = (platform::GetTickCount() - tick0) / 1000.0;
        counted = ticks > 0 ? static_cast<double>(records) / ticks : 0;
        state.counters["workers"] = m.WorkerCount();
        m.Stop();
        kelda::SetStopPhase(3);
        m.Shutdown();
        kelda::SetStopPhase(0);
        kelda::EnterMergePhase(0);
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["samples_per_s"] = measured;
    state.counters["msg305_per_s"] = counted;
}
BENCHMARK(BM_InitialMerge)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// New data of a replicated group of 1,000 variables reach the local archive
// within how many ms of the partner's second (refresh 1 s).
void BM_ReplicationLag(benchmark::State& state) {
    SetUp();
    constexpr int kVars = 1000;
    Plant plant("RLAG", kVars, true);
    g_partner_end = kNow - 1;
    kelda::MergeArchives::SetCpuCount(0);
    Drainer drainer;
    kelda::MergeArchives m;
    m.Start();
    m.WaitInitial();
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        const int32_t before = m.Counters().records.load();
        const auto t0 = std::chrono::steady_clock::now();
        g_partner_end.fetch_add(1);
        while (m.Counters().records.load() < before + kVars &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        worst = std::max(worst, ms);
        total += ms;
        ++n;
    }
    state.counters["lag_ms_mean"] = n > 0 ? total / n : 0;
    state.counters["lag_ms_worst"] = worst;
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
    kelda::SetStopPhase(0);
    kelda::EnterMergePhase(0);
}
BENCHMARK(BM_ReplicationLag)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- over loopback ----

constexpr int kLoopVars = 1000;

uint32_t RealArchiveNow() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

// A station's folder: group G with the variables V0 .. V999 in day files,
// the stand-in manager simulating them, and the lines given.
void WriteLoopStation(const std::string& dir, const std::string& lines) {
    std::filesystem::create_directories(dir);
    std::ofstream ini(dir + "/brem.ini");
    ini << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
           "WriteArchives = G, STANDARD, data/g, HD30-30\nVariables = g.def\n"
           "LogFile = kelda.log\nServerProfileTimeOut = 1,2\n"
        << lines << "[BRLINK]\nBRLINK_LISTEN = 127.0.0.1:0\n";
    std::ofstream def(dir + "/g.def"), sim(dir + "/plant.sim");
    def << "*, D, 1, 0, 1, 0\n";
    for (int i = 0; i < kLoopVars; ++i) {
        def << "V" << i << ", D, 1, 0, 1, 0\n";
        sim << "V" << i << " double sine 60 30 " << 100 + i << "\n";
    }
}

// ALPHA's hour: written by a child process through the archive's write path
// into ALPHA's folder, one sample a second of each variable up to now.
bool WriteAlphaHour(const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const uint32_t now = RealArchiveNow();
        platform::TIME_ZONE_INFORMATION tzi{};
        platform::TimeZoneFromPosixRule("UTC0", &tzi);
        kelda::SetArchiveTimeZone(tzi);
        kelda::SetHostVersion(0x700);
        kelda::SetArchiveSeconds(now, now);
        auto* g = new kelda::GrpRaw("G");
        g->SetOption1();
        g->Net()->access = 'W';
        FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir + "/data/g", nullptr);
        fg->SetPars(2, 0, 1, 0, 0);
        g->OpenFiles();
        g->Net()->packVersion = 2;
        g->Net()->useTime = 4;
        std::vector<VAR*> vars;
        {
            kelda::FileLock lock;
            for (int i = 0; i < kLoopVars; ++i) {
                VAR* v = NewVar(g, "V" + std::to_string(i));
                if (v == nullptr) ::_exit(1);
                v->Prepare();
                vars.push_back(v);
            }
        }
        for (uint32_t t = now - kHour; t < now; ++t) {
            {
                kelda::DataLock data;
                for (size_t i = 0; i < vars.size(); ++i) {
                    kelda::KeldaValue k{};
                    // Not a straight line, which the packing would thin out.
                    vars[i]->ValueType()->FromDouble(&k, 100.0 * std::sin(0.1 * t + static_cast<double>(i)));
                    vars[i]->NewData(t, &k, 0xC0, 0);
                }
            }
            if (t % 60 == 0) kelda::FileTask::DrainLists();
        }
        {
            kelda::DataLock data;
            for (VAR* v : vars) v->CloseDatbuf();
        }
        kelda::FileTask::DrainLists();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<host_test::Child> LoopStation(const std::string& dir, const std::string& name,
                                              const std::string& peers,
                                              const std::vector<std::string>& prefix) {
    ::setenv("KELDA_COMPUTER_NAME", name.c_str(), 1);
    ::setenv("BRLINK_STATION", name.c_str(), 1);
    ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
    ::setenv("BRLINK_PEERS", peers.c_str(), 1);
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {host_test::HostProgram(), dir + "/brem.ini"});
    auto child = std::make_unique<host_test::Child>(args);
    for (const char* k : {"KELDA_COMPUTER_NAME", "BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS"})
        ::unsetenv(k);
    return child;
}

// ALPHA with its hour, serving it; made once for every loopback case.
struct Alpha {
    std::string root;
    std::string peers;
    std::unique_ptr<host_test::Child> host;
    // Reads ALPHA's output for as long as it runs: nothing else reads it
    // once ALPHA is up, and a full pipe stops every thread of the host that
    // prints (one of them while it holds its connection's send lock).
    std::thread reader;

    Alpha() {
        root = (std::filesystem::temp_directory_path() / "kelda-mloop-XXXXXX").string();
        ::mkdtemp(root.data());
        WriteLoopStation(root + "/alpha", std::getenv("MERGE_BENCH_SHOW") != nullptr ? "NetDiag = Yes\n" : "");
        if (!WriteAlphaHour(root + "/alpha")) return;
        host = LoopStation(root + "/alpha", "ALPHA", "", {});
        if (!host->WaitForLine("Archiving started", 120000)) return;
        static const std::regex re("listens on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        for (const std::string& line : host->Output()) {
            if (std::regex_search(line, m, re)) peers = "ALPHA=127.0.0.1:" + m[1].str();
        }
        // Up to the end of the output, that is until ALPHA is gone.
        reader = std::thread([h = host.get()] { h->Drain(std::numeric_limits<int>::max()); });
    }
    ~Alpha() {
        if (host) {
            host->Kill(SIGTERM);
            if (reader.joinable()) {
                reader.join();
            } else {
                host->Drain(60000);
            }
            host->Wait();
        }
        if (std::getenv("MERGE_BENCH_SHOW") != nullptr) {
            std::error_code ec;
            std::filesystem::copy_file(root + "/alpha/kelda.log", "/tmp/i42alpha.log",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        std::filesystem::remove_all(root);
    }
    static Alpha& Get() {
        static Alpha a;
        return a;
    }
};

// workers 1: BETA on two processors; 0: on all.
void BM_InitialMergeLoopback(benchmark::State& state) {
    Alpha& alpha = Alpha::Get();
    if (alpha.peers.empty()) {
        state.SkipWithError("ALPHA did not start");
        return;
    }
    const bool one = state.range(0) == 1;
    double measured = 0, counted = 0, records = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string dir = alpha.root + "/beta" + std::to_string(run++);
        WriteLoopStation(dir, std::string("Merging = G, ALPHA\n") +
                                  (std::getenv("MERGE_BENCH_SHOW") != nullptr ? "NetDiag = Yes\n" : ""));
        // A station of its own each time: the partner may still hold the
        // link of the last one.
        auto beta = LoopStation(dir, "BETA" + std::to_string(run), alpha.peers,
                                one ? std::vector<std::string>{"/usr/bin/taskset", "-c", "0,1"}
                                    : std::vector<std::string>{});
        if (!beta->WaitForLine("Kelda Merge 1 start", 60000)) {
            state.SkipWithError("BETA did not merge");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (!beta->WaitForLine("End of archives data merge", 600000)) {
            state.SkipWithError("BETA's merge did not end");
            break;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        static const std::regex end306(
            "End of archives data merge of ([0-9]+) variables \\(([0-9]+) / ([0-9.e+]+)s = ([0-9]+) rec/s\\)");
        std::smatch m;
        const std::string line = beta->Output().back();
        if (std::regex_search(line, m, end306)) {
            records = std::stod(m[2].str());
            counted = std::stod(m[4].str());
            measured = records / secs;
        }
        state.counters["variables"] = m.empty() ? 0 : std::stod(m[1].str());
        // The last progress message's rate since the start (message 305).
        static const std::regex progress("Data merge ([0-9]+) / [0-9]+s = ([0-9]+) rec/s");
        for (const std::string& l : beta->Output()) {
            std::smatch p;
            if (std::regex_search(l, p, progress)) state.counters["msg305_per_s"] = std::stod(p[2].str());
        }
        beta->Kill(SIGTERM);
        beta->Drain(60000);
        beta->Wait();
        if (std::getenv("MERGE_BENCH_SHOW") != nullptr) {
            std::filesystem::remove_all("/tmp/i42beta");
            std::filesystem::copy(dir, "/tmp/i42beta", std::filesystem::copy_options::recursive);
        }
        std::filesystem::remove_all(dir);
    }
    state.counters["records"] = records;
    state.counters["samples_per_s"] = measured;
    state.counters["msg306_per_s"] = counted;
}
BENCHMARK(BM_InitialMergeLoopback)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
