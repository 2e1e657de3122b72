// Read channels: open and close pairs through the exported calls (registry
// lookup under the file and data locks, a channel from the pool and back),
// and the cost of the handle check that every channel call makes, alone and
// inside a cheap exported call; each on one thread and on eight.
#include <benchmark/benchmark.h>

#include <string>

#include "api/Chan.h"
#include "include/kelda.h"
#include "variables/Arcvarpars.h"
#include "variables/Grp.h"
#include "variables/Var.h"

using namespace kelda;

namespace {

// One variable per thread slot in one raw group, made once for the program.
void MakeVariables() {
    static const bool made = [] {
        auto* group = new GrpRaw("BENCH");
        group->SetOption1();
        group->Net()->access = 'W';
        for (int i = 0; i < 16; ++i) {
            ArcVarConfig c;
            c.SetName(u"BV" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
            c.SetKind('D');
            c.SetInterval(10);
            c.SetCount(1);
            VAR* v = nullptr;
            VAR::CreateVar(&c, &v, group, 'W');
        }
        return true;
    }();
    (void)made;
}

std::string NameOf(int thread) { return std::string("BV") + static_cast<char>('A' + thread % 16); }

void BM_OpenClose(benchmark::State& state) {
    MakeVariables();
    const std::string name = NameOf(state.thread_index());
    for (auto _ : state) {
        KELDA_CHAN h = KELDA_OPEN(name.c_str(), 'D');
        benchmark::DoNotOptimize(h);
        if (h == nullptr || KELDA_CLOSE(h) != 0) {
            state.SkipWithError("open or close failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenClose)->Threads(1)->Threads(8)->UseRealTime();

void BM_HandleCheck(benchmark::State& state) {
    MakeVariables();
    KELDA_CHAN h = KELDA_OPEN(NameOf(state.thread_index()).c_str(), 'D');
    const auto* chan = static_cast<const CHAN*>(h);
    for (auto _ : state) benchmark::DoNotOptimize(CHAN::ChanOk(chan));
    KELDA_CLOSE(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleCheck)->Threads(1)->Threads(8)->UseRealTime();

// The handle check inside the cheapest exported channel call.
void BM_ChanParamCall(benchmark::State& state) {
    MakeVariables();
    KELDA_CHAN h = KELDA_OPEN(NameOf(state.thread_index()).c_str(), 'D');
    for (auto _ : state) benchmark::DoNotOptimize(KELDA_CHAN_PARAM(h, 0));
    KELDA_CLOSE(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanParamCall)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
