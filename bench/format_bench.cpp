// Cost of the typed formatter on the shapes of the program's log lines and of
// a message read in the current language.
#include <benchmark/benchmark.h>

#include <string>

#include "common/Hash.h"
#include "platform/Format.h"
#include "texts/Txt.h"

namespace {

// The format comes from entry 252 of the message table rather than a literal, so the measured cost
// depends on that entry's placeholders; the arguments mix a UTF-16 literal, a UTF-16 string, a
// narrow text and an int.
void BM_FormatWideMessage(benchmark::State& state) {
    const std::u16string_view format = texts::KeldaPl().uni[252];
    const std::u16string name = u"Kotłownia.Temperatura_wody";
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::FormatW(format, u"Błąd odczytu", name, "0x1200", 512));
    }
}
BENCHMARK(BM_FormatWideMessage);

// The shape of a log timestamp: seven unsigned fields, each zero-padded to a fixed width, with no
// text to copy.
void BM_FormatNarrowTimeStamp(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::FormatA(
            "%4.4hu-%2.2hu-%2.2hu %2.2hu:%2.2hu:%2.2hu.%3.3u", 2026, 12, 12, 9, 30, 15, 125));
    }
}
BENCHMARK(BM_FormatNarrowTimeStamp);

// Floating-point conversions alone, one in %g style and one in fixed-point style.
void BM_FormatDouble(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::FormatA("%.3lg / %.1lf", 1234.5678, 0.25));
    }
}
BENCHMARK(BM_FormatDouble);

// Only the lookup of message 158 in the current language is timed, with no formatting.
void BM_ReadMessage(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(texts::MsgW(158));
}
BENCHMARK(BM_ReadMessage);

// The name holds non-ASCII letters, so the hash sees characters beyond the single-byte range.
void BM_HashNameA(benchmark::State& state) {
    const std::u16string name = u"Kotłownia.Temperatura_wody_zasilającej";
    for (auto _ : state)
        benchmark::DoNotOptimize(common::HashNameA(name));
}
BENCHMARK(BM_HashNameA);

}  // namespace

BENCHMARK_MAIN();
