// The write path from VAR::NewData to the bytes in the archive file (page
// cache, no fsync), on one core: samples per second for 1, 1,000 and
// 100,000 variables (every sample stored: doubles with no packing), and the
// CPU time of one second of archive clock for 100,000 variables at 1 Hz
// (floats with a dead band, as a plant delivers them), with the partial
// flushes every 30 s and the file-write step run on the same thread.
//
// One iteration is one archive second; every run is a whole number of
// flush periods (fixed iteration counts, multiples of 30), so each holds the
// same share of flushes and repetitions agree. Reported besides: the write
// and seek calls of the file layer per 1,000 samples, and the bytes of file
// per 1,000 samples (the files grow in steps: long runs give the true share).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/Filetask.h"
#include "platform/TimeZone.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarMap.h"

namespace {

using kelda::VAR;

constexpr uint32_t kStart = 1709251200;  // 2024-03-01 00:00:00

struct Plant {
    std::string dir;
    std::vector<VAR*> vars;

    uint32_t clock = kStart + 1;

    Plant(const char* group, int count, uint8_t type, double dx, uint32_t attrs) {
        platform::TIME_ZONE_INFORMATION tzi{};
        platform::TimeZoneFromPosixRule("UTC0", &tzi);
        kelda::SetArchiveTimeZone(tzi);
        kelda::SetHostVersion(0x700);
        kelda::SetArchiveSeconds(kStart, kStart);
        dir = (std::filesystem::temp_directory_path() / "kelda-wbench-XXXXXX").string();
        ::mkdtemp(dir.data());
        auto* g = new kelda::GrpRaw(group + std::to_string(count));
        g->SetOption1();
        g->Net()->access = 'W';
        FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir + "/" + g->FullName(), nullptr);
        fg->SetPars(2, 0, 1, 0, 0);
        g->OpenFiles();
        g->Net()->packVersion = 2;
        vars.reserve(static_cast<size_t>(count));
        kelda::FileLock lock;
        for (int i = 0; i < count; ++i) {
            kelda::ArcVarConfig c;
            const std::string name = g->NameA() + "_" + std::to_string(i);
            c.SetName(std::u16string(name.begin(), name.end()));
            c.SetKind('D');
            c.SetInterval(1);
            c.SetCount(1);
            c.SetNumber(dx);
            c.flags = type;
            VAR* v = nullptr;
            const int32_t r = VAR::CreateVar(&c, &v, g, 'W');
            if (r < 0 || v == nullptr) {
                if (vars.empty()) std::fprintf(stderr, "CreateVar: %d\n", r);
                continue;
            }
            v->SetAttributes(attrs);
            v->Prepare();
            vars.push_back(v);
        }
    }
    // The variables stay until the process ends (taking 100,000 of them
    // out of their group one by one is not what is measured); the directory
    // goes.
    ~Plant() { std::filesystem::remove_all(dir); }

    // Bytes in the plant's files.
    uint64_t FileBytes() const {
        uint64_t total = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) total += e.file_size(ec);
        return total;
    }

    // One second of the archive clock: a sample of every variable, the
    // flushes due, then the file-write step.
    void Second(uint32_t t, bool exact) {
        kelda::SetArchiveSeconds(t, t);
        {
            kelda::DataLock data;
            const uint32_t n = t - kStart;
            for (size_t i = 0; i < vars.size(); ++i) {
                kelda::KeldaValue k{};
                const double x = exact ? static_cast<double>(n) * 0.25 + static_cast<double>(i)
                                       : 50.0 + 10.0 * std::sin((n + i) * 0.001);
                vars[i]->ValueType()->FromDouble(&k, x);
                vars[i]->NewData(t, &k, 0xC0, 0);
                if (n % 30 == 29) vars[i]->FlushToDatbuf();
            }
        }
        kelda::FileTask::DrainLists();
    }
};

// Benchmark functions run several times: each plant is made once, under a
// group of its own, and its clock goes on from run to run.
Plant& PlantOf(const char* group, int count, uint8_t type, double dx, uint32_t attrs) {
    static std::map<std::string, std::unique_ptr<Plant>> plants;
    std::unique_ptr<Plant>& p = plants[std::string(group) + std::to_string(count)];
    if (!p) p = std::make_unique<Plant>(group, count, type, dx, attrs);
    return *p;
}

// Runs the plant's seconds and reports the samples, the file layer's calls
// and the files' growth.
void RunSeconds(benchmark::State& state, Plant& plant, bool exact) {
    const uint64_t bytes0 = plant.FileBytes();
    const uint32_t writes0 = kelda::DosTiming(kelda::kDosWriteFile).HoldCount();
    const uint32_t seeks0 = kelda::DosTiming(kelda::kDosSeekFile).HoldCount();
    for (auto _ : state)
        plant.Second(plant.clock++, exact);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(plant.vars.size()));
    const double ksamples =
        static_cast<double>(state.iterations()) * static_cast<double>(plant.vars.size()) / 1000.0;
    const double writes = kelda::DosTiming(kelda::kDosWriteFile).HoldCount() - writes0;
    const double seeks = kelda::DosTiming(kelda::kDosSeekFile).HoldCount() - seeks0;
    state.counters["writes_per_ksample"] = writes / ksamples;
    state.counters["seeks_per_ksample"] = seeks / ksamples;
    state.counters["file_bytes_per_ksample"] =
        static_cast<double>(plant.FileBytes() - bytes0) / ksamples;
}

void BM_NewDataToFile(benchmark::State& state) {
    RunSeconds(state, PlantOf("Exact", static_cast<int>(state.range(0)), 13, 0.0, 4), true);
}
BENCHMARK(BM_NewDataToFile)->Arg(1)->Iterations(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewDataToFile)->Arg(1000)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewDataToFile)->Arg(100000)->Iterations(60)->Unit(benchmark::kMicrosecond);

// One hour of 1,000 floats with a dead band at 1 Hz into a real directory:
// samples per CPU second of the whole write path.
void BM_HourOf1000Floats(benchmark::State& state) {
    RunSeconds(state, PlantOf("Hour", 1000, 6, 0.05, 0), false);
}
BENCHMARK(BM_HourOf1000Floats)->Iterations(3600)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// CPU time of one archive second for 100,000 floats with a dead band.
void BM_OneSecondOf100kFloats(benchmark::State& state) {
    RunSeconds(state, PlantOf("Band", 100000, 6, 0.05, 0), false);
}
BENCHMARK(BM_OneSecondOf100kFloats)->Iterations(60)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
