// The aggregator plug-in on a day of 1 s samples: minute averages, minima and
// maxima from raw samples (raw records per second into the plug-in), a second
// code of the same object (what a cache hit costs), and the hourly answer
// from the stored minutes and from stored hours.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostlibs/aggregator/aggregator.h"

namespace {

using namespace aggregator;

// Integer division drops the remainder, so T0 is the start of a whole day: the largest multiple of
// 86400 not above 1200000000.
constexpr uint32_t T0 = 1200000000 / 86400 * 86400;
constexpr int kDay = 86400;
constexpr uint64_t kMinute = 60 * kTicksPerSecond;
constexpr uint64_t kHour = 3600 * kTicksPerSecond;
const std::vector<uint32_t> kCodes{kAverage, kMinimum, kMaximum};

// Loads the plug-in once, on first use; the library is looked for two levels above the executable
// unless KELDA_BUILD_DIR names the directory, and a failed dlopen aborts the run.
IAggregatorApi* Api() {
    static IAggregatorApi* api = [] {
        std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
        if (const char* b = std::getenv("KELDA_BUILD_DIR")) dir = b;
        void* h = dlopen((dir + "/hostlibs/aggregator/libaggregator.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) std::abort();
        auto create = reinterpret_cast<CreateObjectFn>(dlsym(h, "CreateObject"));
        return static_cast<IAggregatorApi*>(create("IAggregatorApi"));
    }();
    return api;
}

// Built once: 86401 samples, one per second from T0 through T0 + 86400, so the day's end is
// included; every 977th sample (i = 0, 977, 1954, ...) carries status 0x40 instead of 0xC0, and
// values follow a sine between 10 and 90.
const std::vector<DezaRawRecord>& Day() {
    static std::vector<DezaRawRecord> day = [] {
        std::vector<DezaRawRecord> v(kDay + 1);
        for (int i = 0; i <= kDay; ++i) {
            v[i].time = T0 + static_cast<uint32_t>(i);
            v[i].status = i % 977 == 0 ? 0x40 : 0xC0;
            v[i].result = 0;
            v[i].value.d = 50.0 + 40.0 * std::sin(i / 600.0);
        }
        return v;
    }();
    return day;
}

// Converts a time in seconds to the plug-in's tick count, offset by kFileTimeOf1980.
uint64_t Ft(uint32_t s) { return s * kTicksPerSecond + kFileTimeOf1980; }

// Raw samples in blocks of 1440, as the cache build feeds them.
IAggregation* Build(const std::vector<uint32_t>& codes) {
    IAggregation* o = Api()->CreateAggregation(Ft(T0), kMinute, kDay / 60,
                                               static_cast<uint32_t>(codes.size()), codes.data());
    const auto& day = Day();
    // 86401 samples give 60 full blocks of 1440 and a last block of 1; only that last call (i =
    // 86400, n = 1, 86401 >= 86401) passes true as the end flag.
    for (size_t i = 0; i < day.size(); i += 1440) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1440, day.size() - i));
        o->AddRawRecords(&day[i], n, 13, i + n >= day.size());
    }
    o->EndRawInput();
    return o;
}

void BM_RawMinutesOfADay(benchmark::State& state) {
    // kDay / 60 = 1440 minute records, the whole day.
    std::vector<DezaRecord> out(kDay / 60);
    for (auto _ : state) {
        IAggregation* o = Build(kCodes);
        for (uint32_t c : kCodes) benchmark::DoNotOptimize(o->GetRecords(out.data(), c, 0, kDay / 60));
        o->Release();
    }
    // Counts raw samples fed in per iteration (86401), so the rate is samples per second.
    state.SetItemsProcessed(state.iterations() * (kDay + 1));
}
BENCHMARK(BM_RawMinutesOfADay)->Unit(benchmark::kMillisecond);

// A second code of an object already built: no raw sample is read again.
void BM_SecondCodeFromTheSameObject(benchmark::State& state) {
    // The object is built outside the timed loop, so each iteration measures only the read of one
    // more code.
    IAggregation* o = Build(kCodes);
    std::vector<DezaRecord> out(kDay / 60);
    for (auto _ : state) benchmark::DoNotOptimize(o->GetRecords(out.data(), kMaximum, 0, kDay / 60));
    o->Release();
    state.SetItemsProcessed(state.iterations() * (kDay / 60));
}
BENCHMARK(BM_SecondCodeFromTheSameObject);

void BM_HoursFromStoredMinutes(benchmark::State& state) {
    // The minute averages and shares are produced once, untimed; each iteration then folds the
    // 1440 minutes into 24 hours, 60 stored minutes to an hour.
    IAggregation* m = Build({kAverage, kBadShare, kGoodShare});
    std::vector<DezaRecord> avg(kDay / 60), bad(kDay / 60), good(kDay / 60), out(24);
    m->GetRecords(avg.data(), kAverage, 0, kDay / 60);
    m->GetRecords(bad.data(), kBadShare, 0, kDay / 60);
    m->GetRecords(good.data(), kGoodShare, 0, kDay / 60);
    m->Release();
    for (auto _ : state) {
        const uint32_t code = kAverage;
        IAggregation* o = Api()->CreateAggregation(Ft(T0), kHour, 24, 1, &code);
        o->AddAggregateRecords(avg.data(), good.data(), bad.data(), kDay / 60, 60, 13, false);
        o->EndAggregateInput();
        benchmark::DoNotOptimize(o->GetRecords(out.data(), kAverage, 0, 24));
        o->Release();
    }
    state.SetItemsProcessed(state.iterations() * (kDay / 60));
}
BENCHMARK(BM_HoursFromStoredMinutes);

void BM_HoursFromStoredHours(benchmark::State& state) {
    std::vector<DezaRecord> hours(24), out(24);
    // One stored record per hour, at T0 + 3600·i with value i; the good and bad shares are passed
    // as null here.
    for (uint32_t i = 0; i < 24; ++i) hours[i] = DezaRecord{T0 + 3600 * i, 1.0 * i, 0x840C0};
    for (auto _ : state) {
        const uint32_t code = kAverage;
        IAggregation* o = Api()->CreateAggregation(Ft(T0), kHour, 24, 1, &code);
        o->AddAggregateRecords(hours.data(), nullptr, nullptr, 24, 3600, 13, false);
        o->EndAggregateInput();
        benchmark::DoNotOptimize(o->GetRecords(out.data(), kAverage, 0, 24));
        o->Release();
    }
    // Counts the 24 stored records consumed per iteration.
    state.SetItemsProcessed(state.iterations() * 24);
}
BENCHMARK(BM_HoursFromStoredHours);

}  // namespace

BENCHMARK_MAIN();
