// Archive-file benchmarks: appending data blocks under each flush mode (with
// the fsyncs each block costs), finding the block for a time in trees of 1 to
// 250,000 blocks, directory lookups among 1,000 and 10,000 variables, and a
// full scan of a day file of 86,400 samples.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/ArcFile.h"
#include "storage/ArcIo.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"
#include "variables/FileGrp.h"

namespace {

std::vector<uint8_t> DataBlk(uint32_t begin) {
    std::vector<uint8_t> b(512, 0x5A);
    uint32_t w0 = 0x80000002u, zero = 0;
    std::memcpy(&b[0], &w0, 4);
    std::memcpy(&b[4], &zero, 4);
    std::memcpy(&b[8], &begin, 4);
    return b;
}

ArcVar Var(const std::string& name) {
    ArcVar v;
    v.name = std::u16string(name.begin(), name.end());
    v.type_code = 13;
    v.value_size = 8;
    v.floating = true;
    return v;
}

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kelda-bench-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Blocks appended per second on a real file, and fsyncs per block.
void BM_AppendBlocks(benchmark::State& state) {
    const int32_t mode = static_cast<int32_t>(state.range(0));
    kelda::SetFlushMode(mode);
    TempDir dir;
    kelda::FileLock lock;  // the file layer runs under the file lock
    FILEGRP g(2, 'W', "BENCH", "", dir.path, nullptr);
    PARCFILE f(new ARCFILE(&g, 'H', 0));
    f.OpenDir(0);
    ArcVar v = Var("APPEND");
    TRENDDATA td;
    f->OpenVar(v, td, kOpenCreate);
    uint32_t t = 1000;
    uint64_t blocks = 0;
    const uint64_t flushes = arcio::FlushCount();
    for (auto _ : state) {
        auto blk = DataBlk(t += 10);
        uint32_t pos = 0;
        if (f.WriteBlk512(td, blk.data(), &pos) != 0) state.SkipWithError("append failed");
        ++blocks;
    }
    state.SetItemsProcessed(static_cast<int64_t>(blocks));
    state.counters["fsync_per_block"] =
        static_cast<double>(arcio::FlushCount() - flushes) / static_cast<double>(blocks);
    kelda::SetFlushMode(kelda::kFlushStandard);
}
BENCHMARK(BM_AppendBlocks)
    ->ArgName("flush_mode")
    ->Arg(kelda::kFlushNone)
    ->Arg(kelda::kFlushStandard)
    ->Arg(kelda::kFlushFat)
    ->Iterations(2000)
    ->UseRealTime();

// Finding the block for a time in a tree of n blocks (file in memory).
void BM_FindBlkForTime(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope(&fs);
    FILEGRP g(2, 'W', "BENCH", "", "/b", nullptr);
    PARCFILE f(new ARCFILE(&g, 'H', 0));
    f.OpenDir(0);
    ArcVar v = Var("SEEK");
    TRENDDATA td;
    f->OpenVar(v, td, kOpenCreate);
    for (uint32_t i = 0; i < n; ++i) {
        auto blk = DataBlk(1000 + 10 * i);
        uint32_t pos = 0;
        f.WriteBlk512(td, blk.data(), &pos);
    }
    std::mt19937 rng(1);
    for (auto _ : state) {
        uint32_t pos = 0;
        f->FindBlkForTime(td.rec, 1000 + rng() % (10 * n), &pos);
        benchmark::DoNotOptimize(pos);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindBlkForTime)
    ->ArgName("blocks")
    ->Arg(1)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(250000);

// Looking a variable up by name among n variables (file in memory).
void BM_DirectoryLookup(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope(&fs);
    FILEGRP g(2, 'W', "BENCH", "", "/b", nullptr);
    PARCFILE f(new ARCFILE(&g, 'H', 0));
    f.OpenDir(n);
    for (int i = 0; i < n; ++i) {
        ArcVar v = Var("PLANT.AREA" + std::to_string(i % 37) + ".TAG" + std::to_string(i));
        TRENDDATA td;
        f->OpenVar(v, td, kOpenCreate);
    }
    std::mt19937 rng(2);
    for (auto _ : state) {
        int i = static_cast<int>(rng() % n);
        ArcVar v = Var("plant.area" + std::to_string(i % 37) + ".tag" + std::to_string(i));
        TRENDDATA td;
        if (f->OpenVar(v, td, 0) != 0) state.SkipWithError("lookup failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectoryLookup)->ArgName("variables")->Arg(1000)->Arg(10000);

// A full scan of one variable's day: 86,400 one-second samples stored as
// 8-byte values, 59 to a block, read block by block along the next links
// from the block found for midnight (real file, page cache warm).
void BM_ScanDayFile(benchmark::State& state) {
    constexpr uint32_t kSamples = 86400, kPerBlock = 476 / 8;
    TempDir dir;
    kelda::FileLock lock;
    FILEGRP g(2, 'W', "BENCH", "", dir.path, nullptr);
    PARCFILE f(new ARCFILE(&g, 'D', 86400 * 10));
    f.OpenDir(0);
    ArcVar v = Var("DAY");
    v.kind = 'D';
    TRENDDATA td;
    f->OpenVar(v, td, kOpenCreate);
    const uint32_t day = 86400 * 10;
    for (uint32_t s = 0; s < kSamples; s += kPerBlock) {
        auto blk = DataBlk(day + s);
        uint32_t pos = 0;
        f.WriteBlk512(td, blk.data(), &pos);
    }
    f->FlushNow();
    uint64_t blocks = 0;
    for (auto _ : state) {
        uint32_t pos = 0;
        f->FindBlkForTime(td.rec, day, &pos);
        kelda::DataBlk blk;
        while (pos != 0 && f.ReadDataBlk(blk, pos) == 512) {
            ++blocks;
            pos = blk.Next();
        }
    }
    state.counters["blocks_per_scan"] =
        static_cast<double>(blocks) / static_cast<double>(state.iterations());
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(kSamples) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanDayFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
