// The input path of archived variables: notifications delivered by the
// stand-in manager through the archive's callback into the variable's input
// series, one data-acquisition pass over 100,000 variables with one new
// value each (the write path replaced by a counter), and pushed values
// through the archive's push callback into the database queue (a counter).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/Xbrmen.h"
#include "hostlibs/brmen/brmensim.h"
#include "platform/Library.h"
#include "storage/Utckelda.h"
#include "tests/hostlibs/HostLibPaths.h"
#include "variables/DbQueueLink.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarInput.h"
#include "variables/VarMap.h"

using namespace kelda;

namespace {

constexpr uint32_t kNoon = 1275393600;  // 2020-06-01 12:00:00

// The write path reduced to what the input store reads back of it.
class CountingSink final : public VarSampleSink {
public:
    int32_t NewData(VAR* var, uint32_t time, const TypedValue&, uint16_t, uint8_t) override {
        ++samples;
        var->UpdateBlockState(time);
        return 0;
    }
    int32_t WriteMarker(VAR*, uint8_t, uint32_t, int64_t) override { return 0; }
    bool ReplaceTrendFor(VAR*, uint32_t) override { return false; }
    uint32_t StartedBufferTime(VAR*) override { return 0; }
    void FlushToDatbuf(VAR*) override {}
    uint64_t samples = 0;
};

GrpRaw* MakeGroup() {
    auto* g = new GrpRaw("BENCH");
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->useTime = 8;
    return g;
}

VAR* MakeVar(GrpRaw* g, const std::string& name) {
    ArcVarConfig c;
    c.SetName(std::u16string(name.begin(), name.end()));
    c.SetKind('D');
    c.SetInterval(1);
    c.SetCount(1);
    c.flags = 13;
    VAR* v = nullptr;
    if (VAR::CreateVar(&c, &v, g, 'W') < 0 || v == nullptr) return nullptr;
    v->SetTimeConvention(8);
    v->SetState(kVarStateWritable);
    return v;
}

// One pass over 100,000 variables, each with one new reading since the last.
void BM_Pass100k(benchmark::State& state) {
    constexpr int kVars = 100000;
    CountingSink sink;
    VarSampleSink* previous = SetVarSampleSink(&sink);
    GrpRaw* g = MakeGroup();
    std::vector<VAR*> vars;
    vars.reserve(kVars);
    for (int i = 0; i < kVars; ++i) {
        VAR* v = MakeVar(g, "PLANT.UNIT" + std::to_string(i / 100) + ".V" + std::to_string(i));
        if (v == nullptr) {
            state.SkipWithError("variable not made");
            return;
        }
        vars.push_back(v);
    }
    uint32_t now = kNoon;
    for (auto _ : state) {
        state.PauseTiming();
        ++now;
        SetArchiveSeconds(now, now);
        const double x = static_cast<double>(now % 1000);
        uint8_t bytes[8];
        std::memcpy(bytes, &x, 8);
        for (VAR* v : vars) v->BrmenData(now - 1, 0xC0 | kStatusUtc, bytes, 1000);
        state.ResumeTiming();
        for (VAR* v : vars) {
            v->DataTaskStep(now);
            v->DataTaskFlush(now);
        }
    }
    const double n = static_cast<double>(state.iterations()) * kVars;
    state.counters["s_per_var"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["stored"] = static_cast<double>(sink.samples);
    GRP::DeleteAll();
    VarMap::Instance().Clear();
    SetVarSampleSink(previous);
}
BENCHMARK(BM_Pass100k)->Unit(benchmark::kMillisecond);

// Notifications fired one by one on the calling thread through the stand-in:
// the callback reads the value back and puts it into the input series.
void BM_NotifyIntoSeries(benchmark::State& state) {
    AddHostLibDirs();
    void* lib = platform::LoadLibraryByName("BRMEN");
    if (lib == nullptr) {
        state.SkipWithError("stand-in manager not found");
        return;
    }
    auto reset = reinterpret_cast<decltype(&BRMENSIM_Reset)>(
        platform::GetLibrarySymbol(lib, "BRMENSIM_Reset"));
    auto running = reinterpret_cast<decltype(&BRMENSIM_SetRunning)>(
        platform::GetLibrarySymbol(lib, "BRMENSIM_SetRunning"));
    auto fire =
        reinterpret_cast<decltype(&BRMENSIM_Fire)>(platform::GetLibrarySymbol(lib, "BRMENSIM_Fire"));
    auto setDouble = reinterpret_cast<decltype(&BRMENSIM_SetDouble)>(
        platform::GetLibrarySymbol(lib, "BRMENSIM_SetDouble"));
    if (!reset || !running || !fire || !setDouble) {
        state.SkipWithError("stand-in controls not found");
        return;
    }
    reset();
    running(0);
    BrmenLinkRec link;
    BrmenLinkOpen(&link);
    GrpRaw* g = MakeGroup();
    VAR* v = MakeVar(g, "ONE");
    if (v == nullptr) {
        state.SkipWithError("variable not made");
        return;
    }
    uint32_t second = kNoon;
    for (auto _ : state) {
        // A new second every fourth notification: some readings take a new
        // record, the others replace the newest one.
        setDouble("ONE", 0, static_cast<double>(second), 0xC0, kNoon + (second - kNoon) / 4, 0);
        ++second;
        benchmark::DoNotOptimize(fire("ONE", 1, 1));
    }
    state.counters["notifications_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["readings"] = static_cast<double>(v->inputCounts.readings);
    GRP::DeleteAll();
    VarMap::Instance().Clear();
    BrmenLinkClose(&link);
    reset();
}
BENCHMARK(BM_NotifyIntoSeries);

// A database queue that only counts what is put.
class CountingQueue final : public DbQueueLink {
public:
    int32_t PutNew(uint32_t, const DBValueRecord&) override {
        ++records;
        return 0;
    }
    uint64_t records = 0;
};

// Pushes through the archive's push callback, each to the next of range(0)
// pushed database variables of a prepared group: one variable stays in the
// caches, 100,000 do not.
void BM_Push(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    GrpRaw* g = MakeGroup();
    auto* queue = new CountingQueue;
    g->SetDbQueue(PDBQUEUE::Adopt(queue));
    std::vector<VAR*> vars;
    vars.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        ArcVarConfig c;
        const std::string name = "PUSHED." + std::to_string(i);
        c.SetName(std::u16string(name.begin(), name.end()));
        c.SetKind('B');
        c.SetInterval(1);
        c.SetCount(1);
        c.SetAttributes(kAttrAll);
        c.flags = 13;
        VAR* v = nullptr;
        if (VAR::CreateVar(&c, &v, g, 'W') < 0 || v == nullptr) {
            state.SkipWithError("variable not made");
            return;
        }
        v->SetTimeConvention(8);
        v->OpenPushes();  // what the preparation ends with
        vars.push_back(v);
    }
    uint32_t second = kNoon;
    size_t next = 0;
    for (auto _ : state) {
        const double x = static_cast<double>(second);
        uint8_t bytes[8];
        std::memcpy(bytes, &x, 8);
        VAR::BrmenPushCallback(bytes, second, 0, vars[next], 0);  // good, in the old form
        if (++next == count) {
            next = 0;
            ++second;
        }
    }
    state.counters["s_per_push"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["stored"] = static_cast<double>(queue->records);
    GRP::DeleteAll();
    VarMap::Instance().Clear();
}
BENCHMARK(BM_Push)->Arg(1)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
