// Packing and unpacking speed and size of the record codecs for process
// signals as sensors deliver them: one day of samples at one per second each.
// Reports s/sample (encode or decode) and bytes/sample on disk (whole
// 512-byte blocks).
//
// The sensor signals come already quantised by their instrument (a
// temperature in 0.01 steps, a humidity in 0.1 steps) and are stored at that
// resolution; the noisy analog value carries more noise than its resolution.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "storage/Pack.h"
#include "storage/PackValue.h"
#include "storage/PackWriter.h"

namespace {

using namespace kelda;

constexpr uint32_t kSamples = 86400;
constexpr uint32_t kT0 = 1000000000;

enum class Kind {
    Constant,
    Ramp,
    Sine,
    Steps,
    Counter,
    RandomWalk,
    Temperature,  // slow daily swing, sensor noise, 0.01 steps
    Humidity,     // drifting, 0.1 steps
    Analog,       // a pressure with noise of several resolution steps
    Flag,         // a two-state signal that switches now and then
};

struct Signal {
    Kind kind;
    int code;
    double resolution;
    int version;
    bool on_change;  // only changes of the rounded value are stored
};

std::vector<uint64_t> Values(const Signal& s) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<uint64_t> out(kSamples);
    double x = 20.0, drift = 0.0;
    int64_t count = 0;
    for (uint32_t i = 0; i < kSamples; ++i) {
        switch (s.kind) {
            case Kind::Constant:
                x = 20.0;
                break;
            case Kind::Ramp:
                x = 20.0 + i * 0.0005;
                break;
            case Kind::Sine:
                x = 50.0 + 10.0 * std::sin(i * 2 * M_PI / 3600.0) + 0.05 * noise(rng);
                break;
            case Kind::Steps:
                if (rng() % 600 == 0) x = std::round(noise(rng) * 100.0) / 10.0;
                break;
            case Kind::Counter:
                count += static_cast<int64_t>(rng() % 6);
                break;
            case Kind::RandomWalk:
                x += 0.1 * noise(rng);
                break;
            case Kind::Temperature:
                x = std::round((21.5 + 3.0 * std::sin(i * 2 * M_PI / 86400.0) + 0.02 * noise(rng)) *
                               100.0) /
                    100.0;
                break;
            case Kind::Humidity:
                drift += 0.03 * noise(rng);
                x = std::round((45.0 + drift) * 10.0) / 10.0;
                break;
            case Kind::Analog:
                x = 3.5 + 0.4 * std::sin(i * 2 * M_PI / 7200.0) + 0.02 * noise(rng);
                break;
            case Kind::Flag:
                if (rng() % 300 == 0) count = 1 - count;
                break;
        }
        if (s.code == 6 || s.code == 13) {
            if (s.code == 6) x = static_cast<float>(x);
            out[i] = packval::OfDouble(x);
        } else {
            out[i] = packval::OfInt(
                s.kind == Kind::Counter || s.kind == Kind::Flag ? count : static_cast<int64_t>(x));
        }
    }
    return out;
}

PackVar VarOf(const Signal& s) {
    PackVar v;
    v.type_code = static_cast<int8_t>(s.code);
    v.pack_version = s.version;
    v.period = 1;
    v.resolution = (s.code == 6 || s.code == 13)
                       ? packval::OfDouble(s.resolution)
                       : packval::OfInt(static_cast<int64_t>(s.resolution));
    v.name = "BENCH";
    return v;
}

void Put(PackWriter& w, const Signal& s, uint32_t i, uint64_t value) {
    if (s.on_change)
        w.AppendChanged(kT0 + i, value, 0x40C0);
    else
        w.Append(kT0 + i, value, 0x40C0);
}

std::vector<DataBlk> Encode(const Signal& s, const PackVar& var,
                            const std::vector<uint64_t>& values) {
    std::vector<DataBlk> blocks;
    PackWriter w(var, [&](const DataBlk& b) { blocks.push_back(b); });
    for (uint32_t i = 0; i < kSamples; ++i)
        Put(w, s, i, values[i]);
    w.Flush();
    return blocks;
}

void SetCounters(benchmark::State& state, size_t blocks) {
    state.counters["bytes/sample"] = static_cast<double>(blocks * kBlkSize) / kSamples;
    // Seconds per sample, shown with an SI prefix ("n" for nanoseconds).
    state.counters["s/sample"] = benchmark::Counter(
        kSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Encodes the signal with encode(var, values) -> blocks written, as often as
// the state asks.
template <class EncodeAll>
void EncodeBench(benchmark::State& state, const Signal& s, EncodeAll&& encode) {
    const auto values = Values(s);
    const PackVar var = VarOf(s);
    size_t blocks = 0;
    for (auto _ : state) {
        blocks = encode(var, values);
        benchmark::DoNotOptimize(blocks);
    }
    SetCounters(state, blocks);
}

void BM_Encode(benchmark::State& state, Signal s) {
    EncodeBench(state, s, [&](const PackVar& var, const std::vector<uint64_t>& values) {
        size_t blocks = 0;
        PackWriter w(var, [&](const DataBlk&) { ++blocks; });
        for (uint32_t i = 0; i < kSamples; ++i)
            Put(w, s, i, values[i]);
        w.Flush();
        return blocks;
    });
}

// The archive's own write path drives the writer record by record: it rounds
// the sample and decides whether it is stored (always, with every sample
// stored; the first of a block always), and stores it in the caller's block;
// a full block is handed on. Version 1 takes both steps in one call
// (PrepareRecord) where the block at hand takes the record; without kFused,
// and for version 2, the two calls of the record level, Prepare and Record.
template <bool kFused>
void RecordBench(benchmark::State& state, const Signal& s) {
    EncodeBench(state, s, [&](const PackVar& var, const std::vector<uint64_t>& values) {
        size_t blocks = 1;
        DataBlk blk;
        PackWriter w(var, nullptr);
        w.StartAt(&blk, kT0);
        for (uint32_t i = 0; i < kSamples; ++i) {
            int encoded;
            if constexpr (kFused) {
                PackWriter::Sample ps;
                ps.significant = !s.on_change || w.NoSample();
                w.PrepareRecord(kT0 + i, 0x40C0, values[i], &ps);
                if (!ps.significant || ps.recorded != PackWriter::kRecordNoRoom) continue;
            } else {
                bool significant = !s.on_change || w.NoSample();
                uint64_t stored, delta;
                w.Prepare(values[i], &significant, &stored, &delta);
                if (!significant) continue;
                if (w.Record(kT0 + i, 0x40C0, values[i], &encoded) != PackWriter::kRecordNoRoom)
                    continue;
            }
            ++blocks;
            w.Detach();
            w.StartAt(&blk, kT0 + i);
            w.Record(kT0 + i, 0x40C0, values[i], &encoded);
        }
        benchmark::DoNotOptimize(blk);
        return blocks;
    });
}

void BM_EncodeRecords(benchmark::State& state, Signal s) {
    if (s.version == 1)
        RecordBench<true>(state, s);
    else
        RecordBench<false>(state, s);
}

// Version 1 in the two calls, as before PrepareRecord.
void BM_EncodeRecordPairs(benchmark::State& state, Signal s) {
    RecordBench<false>(state, s);
}

// Reads every block of the signal with read(cursor, sum) -> samples read.
template <class ReadBlock>
void DecodeBench(benchmark::State& state, const Signal& s, ReadBlock&& read) {
    const auto values = Values(s);
    const PackVar var = VarOf(s);
    std::vector<DataBlk> blocks = Encode(s, var, values);
    uint64_t sum = 0;
    for (auto _ : state) {
        size_t n = 0;
        for (DataBlk& b : blocks) {
            RDSTAT cur;
            cur.Init(&b, &var);
            n += read(cur, sum);
        }
        if (!s.on_change && n != kSamples) state.SkipWithError("sample count differs");
        benchmark::DoNotOptimize(sum);
    }
    SetCounters(state, blocks.size());
}

// A reader that takes one sample at a time.
void BM_Decode(benchmark::State& state, Signal s) {
    DecodeBench(state, s, [](RDSTAT& cur, uint64_t& sum) {
        size_t n = 0;
        while (cur.DecodeNext() == kPackOk) {
            sum += cur.rec.value;
            ++n;
        }
        return n;
    });
}

// A reader that takes many samples at once: each block's samples decoded
// into an array in one loop. The values are summed in a local: summed into
// the kept total itself, every sample would wait for the store of the one
// before, which is the bench's cost, not the decoder's.
void BM_DecodeBatch(benchmark::State& state, Signal s) {
    std::vector<PackSample> out(kBlkSize);
    DecodeBench(state, s, [&](RDSTAT& cur, uint64_t& sum) {
        int st = kPackOk;
        const int k = cur.DecodeSamples(out.data(), static_cast<int>(out.size()), UINT32_MAX, &st);
        uint64_t block_sum = 0;
        for (int i = 0; i < k; ++i)
            block_sum += out[static_cast<size_t>(i)].value;
        sum += block_sum;
        return static_cast<size_t>(k);
    });
}

#define PACK_BENCH(name, ...)                                                               \
    BENCHMARK_CAPTURE(BM_Encode, name, Signal{__VA_ARGS__})->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_Decode, name, Signal{__VA_ARGS__})->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_DecodeBatch, name, Signal{__VA_ARGS__})->Unit(benchmark::kMillisecond)

// A sensor signal through the archive's record-level write path.
#define RECORD_BENCH(name, ...)                                                                \
    BENCHMARK_CAPTURE(BM_EncodeRecords, name##_v2, Signal{__VA_ARGS__, 2, false})              \
        ->Unit(benchmark::kMillisecond);                                                       \
    BENCHMARK_CAPTURE(BM_EncodeRecords, name##_v1, Signal{__VA_ARGS__, 1, false})              \
        ->Unit(benchmark::kMillisecond);                                                       \
    BENCHMARK_CAPTURE(BM_EncodeRecords, name##_v2_on_change, Signal{__VA_ARGS__, 2, true})     \
        ->Unit(benchmark::kMillisecond);                                                       \
    BENCHMARK_CAPTURE(BM_EncodeRecords, name##_v1_on_change, Signal{__VA_ARGS__, 1, true})     \
        ->Unit(benchmark::kMillisecond);                                                       \
    BENCHMARK_CAPTURE(BM_EncodeRecordPairs, name##_v1, Signal{__VA_ARGS__, 1, false})          \
        ->Unit(benchmark::kMillisecond);                                                       \
    BENCHMARK_CAPTURE(BM_EncodeRecordPairs, name##_v1_on_change, Signal{__VA_ARGS__, 1, true}) \
        ->Unit(benchmark::kMillisecond)

// Sensor signals at their resolution, in both written versions; every sample
// stored, and only changes stored (the archive's usual write path).
#define SENSOR_BENCH(name, ...)                            \
    PACK_BENCH(name##_v2, __VA_ARGS__, 2, false);          \
    PACK_BENCH(name##_v1, __VA_ARGS__, 1, false);          \
    PACK_BENCH(name##_v2_on_change, __VA_ARGS__, 2, true); \
    PACK_BENCH(name##_v1_on_change, __VA_ARGS__, 1, true); \
    RECORD_BENCH(name, __VA_ARGS__)

SENSOR_BENCH(temperature_float_res0_01, Kind::Temperature, 6, 0.01);
SENSOR_BENCH(temperature_double_res0_01, Kind::Temperature, 13, 0.01);
SENSOR_BENCH(humidity_float_res0_1, Kind::Humidity, 6, 0.1);
SENSOR_BENCH(analog_double_res0_01, Kind::Analog, 13, 0.01);
SENSOR_BENCH(counter_dword, Kind::Counter, 5, 0);
SENSOR_BENCH(flag_byte, Kind::Flag, 1, 0);

// Synthetic signals, version 2.
PACK_BENCH(constant_float, Kind::Constant, 6, 0.0, 2, false);
PACK_BENCH(slow_ramp_double_res0_001, Kind::Ramp, 13, 0.001, 2, false);
PACK_BENCH(sine_noise_float_res0_1, Kind::Sine, 6, 0.1, 2, false);
PACK_BENCH(sine_noise_double_exact, Kind::Sine, 13, 0.0, 2, false);
PACK_BENCH(steps_float_res0_1_on_change, Kind::Steps, 6, 0.1, 2, true);
PACK_BENCH(random_walk_double_res0_01, Kind::RandomWalk, 13, 0.01, 2, false);
PACK_BENCH(random_walk_double_exact, Kind::RandomWalk, 13, 0.0, 2, false);

}  // namespace

BENCHMARK_MAIN();
