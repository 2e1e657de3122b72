// Read-path benchmarks over day files in a real temporary directory (warm
// page cache): seven days of a 1 s variable read sequentially through
// KELDA_READ64 and KELDA_READRECS64, the live buffer against the same count
// from the files, positioned reads at random times, and ascending reads at
// a time every minute; and one hour of 1,000 variables read through 1,000
// channels.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "api/ChanRead.h"
#include "engine/Filetask.h"
#include "include/kelda.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "variables/VarMap.h"
#include "variables/VarWrite.h"

namespace {

using kelda::CHAN;
using kelda::VAR;

constexpr int kDays = 7;

struct Archive {
    std::string dir;
    kelda::GrpRaw* group = nullptr;
    VAR* second = nullptr;   // 1 s samples, kDays days
    VAR* minute = nullptr;   // 60 s samples, kDays days
    uint32_t begin = 0;      // first sample
    uint32_t liveBegin = 0;  // first sample of the live buffer of `second`
    uint32_t liveCount = 0;
};

VAR* MakeVar(kelda::GrpRaw* g, const std::u16string& name, int32_t step) {
    kelda::ArcVarConfig c;
    c.SetName(name);
    c.SetKind('D');
    c.SetInterval(static_cast<uint32_t>(step));
    c.SetCount(static_cast<uint16_t>(step));
    c.flags = 13;
    VAR* v = nullptr;
    kelda::FileLock lock;
    VAR::CreateVar(&c, &v, g, 'W');
    if (v != nullptr) v->Prepare();
    return v;
}

// A write group of day files (pack version 2, local time) under dir.
kelda::GrpRaw* DayGroup(const char* name, const std::string& dir) {
    auto* g = new kelda::GrpRaw(name);
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir + "/" + name, nullptr);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    return g;
}

void Store(VAR* v, uint32_t t, double x) {
    kelda::DataLock data;
    kelda::KeldaValue k{};
    v->ValueType()->FromDouble(&k, x);
    v->NewData(t, &k, 0xC0, 0);
}

Archive& Get() {
    static Archive a = [] {
        Archive r;
        char tmpl[] = "/tmp/kelda-readbench-XXXXXX";
        r.dir = mkdtemp(tmpl);
        kelda::SetHostVersion(0x700);
        r.begin = arcio::ArcTimeOfDayKey(arcio::DayKeyOfDate(2024, 3, 1));
        const uint32_t end = r.begin + kDays * 86400u;
        kelda::SetArchiveSeconds(end, end);
        kelda::GrpRaw* g = DayGroup("RB", r.dir);
        r.group = g;
        r.second = MakeVar(g, u"SECOND", 1);
        r.minute = MakeVar(g, u"MINUTE", 60);
        for (uint32_t t = r.begin; t < end; ++t) {
            const double x = std::round(std::sin((t - r.begin) * 0.001) * 10000.0) / 100.0;
            Store(r.second, t, x);
            if ((t - r.begin) % 60 == 0) Store(r.minute, t, x);
            if ((t - r.begin) % 4096 == 0) kelda::FileTask::DrainLists();
        }
        kelda::FileTask::DrainLists();
        {
            kelda::DataLock data;
            const kelda::VarWriteState* w = r.second->WriteState();
            r.liveBegin = w->current->StartTime();
            r.liveCount = end - r.liveBegin;
        }
        return r;
    }();
    return a;
}

CHAN* OpenChan(VAR* v) {
    kelda::FileLock files;
    kelda::DataLock data;
    return kelda::Open(v, 0);
}

// One day per iteration through KELDA_READ64.
void BM_Read64Sequential(benchmark::State& state) {
    Archive& a = Get();
    CHAN* c = OpenChan(a.second);
    int day = 0;
    int64_t records = 0;
    for (auto _ : state) {
        const uint32_t from = a.begin + static_cast<uint32_t>(day) * 86400u;
        day = (day + 1) % (kDays - 1);
        KELDA_SEEK(c, from, 0);
        double v = 0;
        uint32_t t = 0;
        for (int n = 0; n < 86400;) {
            const int16_t r = KELDA_READ64(c, 1, &v, &t, nullptr);
            if (r == 0) {
                ++n;
            } else if (r != 9 && r != 4) {
                state.SkipWithError("read ended early");
                break;
            }
        }
        records += 86400;
    }
    state.SetItemsProcessed(records);
    kelda::ChanClose(c);
}
BENCHMARK(BM_Read64Sequential)->Unit(benchmark::kMillisecond);

// One day per iteration through KELDA_READRECS64, range(0) records a call.
void BM_ReadRecs64Sequential(benchmark::State& state) {
    Archive& a = Get();
    CHAN* c = OpenChan(a.second);
    const int32_t max = static_cast<int32_t>(state.range(0));
    std::vector<KELDA_REC64> buf(static_cast<size_t>(max) + 1);
    int day = 0;
    int64_t records = 0;
    const uint64_t batched0 = kelda::BatchedRecords();
    for (auto _ : state) {
        uint32_t begin = a.begin + static_cast<uint32_t>(day) * 86400u;
        day = (day + 1) % (kDays - 1);
        uint32_t got = 0;
        while (got < 86400) {
            uint32_t n = 0;
            const int32_t r = KELDA_READRECS64(c, buf.data(), max, &n, begin, 0);
            begin = 0;
            got += n;
            if (r != 12) break;
        }
        records += got;
    }
    state.SetItemsProcessed(records);
    // The share of the records the batch decoder gave.
    state.counters["batched"] =
        records > 0 ? static_cast<double>(kelda::BatchedRecords() - batched0) / records : 0.0;
    kelda::ChanClose(c);
}
BENCHMARK(BM_ReadRecs64Sequential)->Arg(1440)->Arg(10000)->Unit(benchmark::kMillisecond);

// The records of the live buffer (range 0 = 1) or as many from the files.
void BM_LiveBufferAgainstFiles(benchmark::State& state) {
    Archive& a = Get();
    CHAN* c = OpenChan(a.second);
    const bool live = state.range(0) == 1;
    const uint32_t from = live ? a.liveBegin : a.begin + 3 * 86400u;
    const int32_t count = static_cast<int32_t>(a.liveCount);
    std::vector<KELDA_REC64> buf(static_cast<size_t>(count) + 1);
    int64_t records = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        KELDA_READRECS64(c, buf.data(), count, &n, from, 0);
        records += n;
    }
    state.SetItemsProcessed(records);
    state.counters["records_per_call"] = count;
    kelda::ChanClose(c);
}
BENCHMARK(BM_LiveBufferAgainstFiles)->Arg(1)->Arg(0);

// A seek to a random time and one read: us per positioned read, for the
// day files of the 1 s variable (range 0 = 1) and of the 60 s one.
void BM_SeekThenRead(benchmark::State& state) {
    Archive& a = Get();
    VAR* v = state.range(0) == 1 ? a.second : a.minute;
    CHAN* c = OpenChan(v);
    uint32_t x = 12345;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        const uint32_t t = a.begin + (x >> 8) % (kDays * 86400u - 3600u);
        KELDA_SEEK(c, t, 0);
        double val = 0;
        uint32_t got = 0;
        int16_t r = 9;
        for (int i = 0; i < 4 && r == 9; ++i) r = KELDA_READ64(c, 1, &val, &got, nullptr);
        benchmark::DoNotOptimize(val);
    }
    state.SetItemsProcessed(state.iterations());
    kelda::ChanClose(c);
}
BENCHMARK(BM_SeekThenRead)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Ascending reads at a time every minute of one day of 1 s data.
void BM_ReadAtEveryMinute(benchmark::State& state) {
    Archive& a = Get();
    CHAN* c = OpenChan(a.second);
    int day = 0;
    int64_t reads = 0;
    for (auto _ : state) {
        const uint32_t from = a.begin + static_cast<uint32_t>(day) * 86400u;
        day = (day + 1) % (kDays - 1);
        double v = 0;
        for (uint32_t m = 0; m < 1440; ++m) {
            KELDA_READAT64(c, from + m * 60u + 30u, &v, nullptr);
            benchmark::DoNotOptimize(v);
        }
        reads += 1440;
    }
    state.SetItemsProcessed(reads);
    kelda::ChanClose(c);
}
BENCHMARK(BM_ReadAtEveryMinute)->Unit(benchmark::kMillisecond);

// One hour of 1,000 variables at 1 s in a group of its own, made on first use.
struct Plant {
    std::vector<VAR*> vars;
    uint32_t begin = 0;
};

Plant& GetPlant() {
    static Plant p = [] {
        Plant r;
        Archive& a = Get();  // the directory and the clock
        r.begin = a.begin + 2 * 86400u;
        kelda::GrpRaw* g = DayGroup("RP", a.dir);
        for (int i = 0; i < 1000; ++i)
            r.vars.push_back(MakeVar(g, u"P" + std::u16string(1, u'A' + i % 26) +
                                            std::u16string(1, u'A' + i / 26 % 26) +
                                            std::u16string(1, u'A' + i / 676), 1));
        for (uint32_t t = r.begin; t < r.begin + 3600; ++t) {
            for (size_t i = 0; i < r.vars.size(); ++i)
                Store(r.vars[i], t, std::round(std::sin((t - r.begin + i) * 0.001) * 10000.0) / 100.0);
            if ((t - r.begin) % 64 == 0) kelda::FileTask::DrainLists();
        }
        for (VAR* v : r.vars) {
            kelda::DataLock data;
            v->CloseDatbuf();
        }
        kelda::FileTask::DrainLists();
        return r;
    }();
    return p;
}

// The hour of every variable through a channel each, 10,000 records a call.
void BM_ReadRecs64ThousandChannels(benchmark::State& state) {
    Plant& p = GetPlant();
    std::vector<CHAN*> chans;
    for (VAR* v : p.vars) chans.push_back(OpenChan(v));
    std::vector<KELDA_REC64> buf(10001);
    int64_t records = 0;
    const uint64_t batched0 = kelda::BatchedRecords();
    for (auto _ : state) {
        for (CHAN* c : chans) {
            uint32_t n = 0;
            KELDA_READRECS64(c, buf.data(), 10000, &n, p.begin, p.begin + 3599);
            records += n;
        }
    }
    state.SetItemsProcessed(records);
    state.counters["records_per_pass"] = static_cast<double>(records) / static_cast<double>(state.iterations());
    state.counters["batched"] =
        records > 0 ? static_cast<double>(kelda::BatchedRecords() - batched0) / records : 0.0;
    for (CHAN* c : chans) kelda::ChanClose(c);
}
BENCHMARK(BM_ReadRecs64ThousandChannels)->Unit(benchmark::kMillisecond);

struct Cleanup {
    ~Cleanup() {
        // The temporary directory goes with the process.
        const char* keep = std::getenv("KELDA_READBENCH_KEEP");
        if (keep == nullptr && !Get().dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(Get().dir, ec);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Get();
    {
        Cleanup cleanup;
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
