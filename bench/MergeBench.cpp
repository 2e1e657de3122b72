// The initial merge of 1,000 variables with one hour of 1 s data each from a
// partner, by one merge worker and by CPUs - 1 workers: samples per second
// as the manager counts them for its progress message (records over its own
// elapsed ticks) and as measured around the merge; then the replication lag
// of a replicated group at a refresh of 1 s.
//
// The partner is played by an in-process source with the data in memory
// (the network read channels are not part of this measure); the merged
// samples go through the variables' merge write into real files in a
// temporary directory, drained by a thread as the file-write thread does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
            kelda::ArcVarConfig c;
            const std::string n = name + "_" + std::to_string(i);
            c.SetName(std::u16string(n.begin(), n.end()));
            c.SetKind('D');
            c.SetInterval(1);
            c.SetCount(1);
            c.flags = 13;
            VAR* v = nullptr;
            if (VAR::CreateVar(&c, &v, g, 'W') < 0 || v == nullptr) continue;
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

}  // namespace

BENCHMARK_MAIN();
