// The manager link against the stand-in manager: the bulk read of 100,000
// queued variables, and notification callbacks delivered into the archive's
// side (each callback reads the value back and hands it to its variable).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/Xbrmen.h"
#include "hostlibs/brmen/brmensim.h"
#include "platform/Library.h"
#include "tests/hostlibs/HostLibPaths.h"

using namespace kelda;

namespace {

// A variable that only counts what it is handed.
class SinkOwner final : public BrmenOwner {
public:
    // Tracing and master mode are off, the value type is 13, and refresh state changes are
    // ignored.
    std::string BrmenLogName() const override { return "BENCH"; }
    bool BrmenTraceOn() const override { return false; }
    bool BrmenInputTrace() const override { return false; }
    void SetRefreshState(EnumRefreshStat) override {}
    bool BrmenMaster() const override { return false; }
    uint8_t BrmenValueType() const override { return 13; }
    // Reads the 8 value bytes as a double and returns status unchanged. readings is atomic because
    // the manager's thread raises it while the benchmark thread reads it; sum only gives the value
    // a use.
    uint32_t BrmenData(uint32_t, uint32_t status, const uint8_t value[8], uint32_t) override {
        double d;
        std::memcpy(&d, value, 8);
        sum += d;
        ++readings;
        return status;
    }
    double sum = 0;
    std::atomic<uint64_t> readings{0};
};

struct Sim {
    decltype(&BRMENSIM_Reset) reset = nullptr;
    decltype(&BRMENSIM_SetRunning) running = nullptr;
    decltype(&BRMENSIM_SetTickMs) tick = nullptr;
    decltype(&BRMENSIM_Define) define = nullptr;
    decltype(&BRMENSIM_DefaultDef) defaultDef = nullptr;
    decltype(&BRMENSIM_Fire) fire = nullptr;
    decltype(&BRMENSIM_Delivered) delivered = nullptr;
    // Each call loads the library and resolves every symbol again. It fails if the library is
    // missing or any one symbol is missing.
    bool Load() {
        AddHostLibDirs();
        void* lib = platform::LoadLibraryByName("BRMEN");
        if (lib == nullptr) return false;
        // fn points at a member function pointer; removing one pointer level gives the
        // function-pointer type the symbol is cast to.
        auto sym = [&](auto* fn, const char* name) {
            *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(
                platform::GetLibrarySymbol(lib, name));
        };
        sym(&reset, "BRMENSIM_Reset");
        sym(&running, "BRMENSIM_SetRunning");
        sym(&tick, "BRMENSIM_SetTickMs");
        sym(&define, "BRMENSIM_Define");
        sym(&defaultDef, "BRMENSIM_DefaultDef");
        sym(&fire, "BRMENSIM_Fire");
        sym(&delivered, "BRMENSIM_Delivered");
        return reset && running && tick && define && defaultDef && fire && delivered;
    }
};

// The stand-in reset and the link open for one benchmark; closed at its end.
struct Bench {
    Sim sim;
    BrmenLinkRec link;
    // The plant is reset and held still before the link opens, so no values change while variables
    // are made. A link that does not open returns false without a skip error.
    bool Ready(benchmark::State& state) {
        if (!sim.Load()) {
            state.SkipWithError("stand-in manager not found");
            return false;
        }
        sim.reset();
        sim.running(0);
        BrmenLinkOpen(&link);
        return BrmenLinkIsOpen(link);
    }
    // Runs even when Ready failed. reset is non-null only once Load has resolved it, so a failed
    // load skips the reset.
    ~Bench() {
        BrmenLinkClose(&link);
        if (sim.reset) sim.reset();
    }
};

void BM_BulkRead100k(benchmark::State& state) {
    Bench b;
    if (!b.Ready(state)) return;
    BrmenLinkRec& link = b.link;
    constexpr int kVars = 100000;
    SinkOwner owner;
    std::vector<std::unique_ptr<BrmenVar>> vars;
    vars.reserve(kVars);
    for (int i = 0; i < kVars; ++i) {
        vars.push_back(link.NewVar(&owner));
        // Names go 100 to a unit: i = 12345 gives PLANT.UNIT123.V12345. Each byte is widened to a
        // char16_t, which is enough for these ASCII names.
        const std::string name = "PLANT.UNIT" + std::to_string(i / 100) + ".V" + std::to_string(i);
        vars.back()->SymbToAddr(std::u16string(name.begin(), name.end()));
    }
    for (auto _ : state) {
        // Each pass queues all 100,000 variables, does one bulk read, and clears the queue, so
        // every pass starts from an empty queue.
        for (auto& v : vars)
            link.QueueVar(v.get());
        benchmark::DoNotOptimize(link.QueueRead(0));
        link.QueueClear();
    }
    // n is iterations times 100,000. The inverted rate turns variables per second into seconds per
    // variable.
    const double n = static_cast<double>(state.iterations()) * kVars;
    state.counters["vars_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    // Seconds per variable (shown with an SI prefix, "n" for nanoseconds).
    state.counters["s_per_var"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    vars.clear();
}
BENCHMARK(BM_BulkRead100k)->Unit(benchmark::kMillisecond);

// The archive's notification handler: reads the current value and hands it
// to its variable.
struct NotifySink {
    BrmenVar* var;
    SinkOwner* owner;
};
// The context is the NotifySink registered with the variable. Only a successful read (0) reaches
// the owner, with its time normalized first. The handler answers 1 either way.
int32_t OnNotify(BrmenNotify* n, uintptr_t, uintptr_t) {
    auto* s = static_cast<NotifySink*>(n->context);
    BrmenValueRec rec{};
    if (s->var->ReadCurrent(&rec) == 0) {
        const uint32_t t = s->var->TimeNormalize(rec.time);
        s->owner->BrmenData(t, rec.status, rec.value, 0);
    }
    return 1;
}

// Callbacks made by the manager's own thread: every variable changes at each
// of its passes (1 ms).
void BM_NotifyFromManagerThread(benchmark::State& state) {
    Bench b;
    if (!b.Ready(state)) return;
    Sim& sim = b.sim;
    BrmenLinkRec& link = b.link;
    // Set to 1000 by Arg below.
    const int kVars = static_cast<int>(state.range(0));
    SinkOwner owner;
    std::vector<std::unique_ptr<BrmenVar>> vars;
    std::vector<std::unique_ptr<NotifySink>> sinks;
    for (int i = 0; i < kVars; ++i) {
        const std::string name = "FAST" + std::to_string(i);
        BrmenSimVarDef d;
        sim.defaultDef(&d, name.c_str());
        d.wave = BRMENSIM_COUNTER;
        d.refresh = 1;
        sim.define(&d);
        vars.push_back(link.NewVar(&owner));
        vars.back()->SymbToAddr(std::u16string(name.begin(), name.end()));
        // The sinks live in a vector so each context pointer stays valid for as long as its
        // variable is registered.
        sinks.push_back(std::make_unique<NotifySink>(NotifySink{vars.back().get(), &owner}));
        vars.back()->Register(&OnNotify, sinks.back().get());
    }
    sim.tick(1);
    uint64_t delivered = 0;
    for (auto _ : state) {
        // Readings are counted only over the window the plant runs. That window, switches
        // included, is reported as the iteration's manual time.
        const uint64_t before = owner.readings.load();
        const auto start = std::chrono::steady_clock::now();
        sim.running(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim.running(0);
        const auto end = std::chrono::steady_clock::now();
        delivered += owner.readings.load() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["callbacks_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    // The variables are released here while sinks, declared after them and otherwise destroyed
    // first, still exist.
    vars.clear();
}
BENCHMARK(BM_NotifyFromManagerThread)->Arg(1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The simulated plant alone: 100,000 variables (KELDA_BENCH_VARS) changing
// once a second, each with a notification that only counts, for 5 s. The
// CPU of the process (its main thread sleeps) per second: the manager's own
// cost of sweeping the plant, apart from what the archive does with a value.
int32_t CountNotify(BrmenNotify* n, uintptr_t, uintptr_t) {
    // Relaxed order is enough because the count is only read after the plant is stopped.
    static_cast<std::atomic<uint64_t>*>(n->context)->fetch_add(1, std::memory_order_relaxed);
    return 1;
}

double ProcessCpuSeconds() {
    rusage u{};
    // RUSAGE_SELF covers every thread of the process, the manager's included. Seconds and
    // microseconds are summed apart: 1 s 600000 us plus 0 s 500000 us gives 1 + 1.1 = 2.1 s.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PlantSweep(benchmark::State& state) {
    Bench b;
    if (!b.Ready(state)) return;
    Sim& sim = b.sim;
    const char* env = std::getenv("KELDA_BENCH_VARS");
    // A missing, zero or unparsable value falls back to 100,000.
    const int kVars = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100000;
    SinkOwner owner;
    std::atomic<uint64_t> notified{0};
    std::vector<std::unique_ptr<BrmenVar>> vars;
    for (int i = 0; i < kVars; ++i) {
        const std::string name = "PLANT" + std::to_string(i);
        BrmenSimVarDef d;
        sim.defaultDef(&d, name.c_str());
        d.wave = BRMENSIM_SINE;
        d.amplitude = 100;
        d.refresh = 1000;
        sim.define(&d);
        vars.push_back(b.link.NewVar(&owner));
        vars.back()->SymbToAddr(std::u16string(name.begin(), name.end()));
        vars.back()->Register(&CountNotify, &notified);
    }
    // The plant is stepped every 20 ms while each variable changes once every 1000 ms.
    sim.tick(20);
    double cpu = 0, seconds = 0;
    uint64_t changes = 0;
    for (auto _ : state) {
        const uint64_t before = notified.load();
        const double cpu0 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        sim.running(1);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        sim.running(0);
        const auto end = std::chrono::steady_clock::now();
        cpu += ProcessCpuSeconds() - cpu0;
        seconds += std::chrono::duration<double>(end - start).count();
        changes += notified.load() - before;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["vars"] = kVars;
    // For example, 500,000 changes over 5 s gives 100,000 changes per second.
    state.counters["changes_per_s"] = static_cast<double>(changes) / seconds;
    // CPU milliseconds spent per second of wall time, e.g. 0.25 s of CPU over 5 s gives 50.
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / seconds;
    vars.clear();
}
BENCHMARK(BM_PlantSweep)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Callbacks fired one by one on the calling thread: the cost of one delivery.
void BM_NotifyDelivery(benchmark::State& state) {
    Bench b;
    if (!b.Ready(state)) return;
    Sim& sim = b.sim;
    BrmenLinkRec& link = b.link;
    SinkOwner owner;
    auto var = link.NewVar(&owner);
    var->SymbToAddr(u"ONE");
    NotifySink sink{var.get(), &owner};
    var->Register(&OnNotify, &sink);
    for (auto _ : state)
        benchmark::DoNotOptimize(sim.fire("ONE", 1, 1));
    state.counters["callbacks_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The variable registered with &sink is released here, before sink, declared after it, goes
    // out of scope.
    var.reset();
}
BENCHMARK(BM_NotifyDelivery);

}  // namespace

BENCHMARK_MAIN();
