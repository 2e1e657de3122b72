// The record codec packs every value and time step through these codes, and
// every stored time passes through the local/UTC table: both must stay cheap.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "common/Shortfloat.h"
#include "common/Shorttime.h"
#include "common/Utc.h"
#include "platform/TimeZone.h"

namespace {

// Each iteration encodes one double into a 16-bit code and decodes it again. x grows by a factor
// of 1.0001 plus 0.01 per step, which sweeps the codec across many magnitudes. It restarts at
// 1.2345 once it passes 1e30.
void BM_ShortFloatRoundTrip(benchmark::State& state) {
    double x = 1.2345;
    for (auto _ : state) {
        const int16_t code = kelda::ShortFloat::Encode(x);
        benchmark::DoNotOptimize(kelda::ShortFloat::Decode(code));
        x = x * 1.0001 + 0.01;
        if (x > 1e30) x = 1.2345;
    }
}
BENCHMARK(BM_ShortFloatRoundTrip);

// v follows v*3+7 (1, 10, 37, 118, ...), so successive codes cover widely spaced magnitudes until
// v passes 2^60 and restarts at 1.
void BM_ShortTimeRoundTrip(benchmark::State& state) {
    int64_t v = 1;
    for (auto _ : state) {
        const int16_t code = kelda::ShortTime::Encode(v);
        benchmark::DoNotOptimize(kelda::ShortTime::Decode(code));
        v = v * 3 + 7;
        if (v > (int64_t{1} << 60)) v = 1;
    }
}
BENCHMARK(BM_ShortTimeRoundTrip);

void BM_LocalAndUtcToLocal(benchmark::State& state) {
    platform::TIME_ZONE_INFORMATION tzi;
    platform::TimeZoneFromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3", &tzi);
    // The table is built once from the POSIX rule, outside the timed loop, so only the lookups are
    // measured.
    const kelda::LocalAndUTC table(tzi);
    int32_t t = 1000000000;
    for (auto _ : state) {
        int32_t local;
        benchmark::DoNotOptimize(table.ToLocal(t, &local));
        benchmark::DoNotOptimize(local);
        // A step of 3607 s (an hour and seven seconds) makes the lookups drift across hours and
        // days instead of repeating one time.
        t += 3607;
    }
}
BENCHMARK(BM_LocalAndUtcToLocal);

}  // namespace

BENCHMARK_MAIN();
