// Cost of the archive's lock guards and of one timed file-layer call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/CodePage.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"

namespace {

void BM_DataLockNested(benchmark::State& state) {
    // Held for the whole run, so every DataLock made in the loop is a nested one, not the
    // outermost.
    kelda::DataLock outer;
    for (auto _ : state) {
        kelda::DataLock inner;
        // Reading the thread's depth counter keeps the guard's work from being optimized away.
        benchmark::DoNotOptimize(kelda::ThreadBlock().data_depth);
    }
}
BENCHMARK(BM_DataLockNested);

void BM_FileLockOutermost(benchmark::State& state) {
    for (auto _ : state) {
        // No lock is held around this loop, so each FileLock here is the outermost of its thread.
        kelda::FileLock lock;
        benchmark::DoNotOptimize(kelda::ThreadBlock().file_depth);
    }
}
BENCHMARK(BM_FileLockOutermost);

void BM_DosAccess(benchmark::State& state) {
    // Taken once outside the loop, so the loop times DosAccess under a file lock already held.
    kelda::FileLock lock;
    for (auto _ : state) {
        kelda::DosAccess dos;
        benchmark::DoNotOptimize(kelda::ThreadBlock().data_depth);
    }
}
BENCHMARK(BM_DosAccess);

void BM_TimedReadAt(benchmark::State& state) {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that directory.
    std::string dir = (std::filesystem::temp_directory_path() / "kelda-bench-XXXXXX").string();
    ::mkdtemp(dir.data());
    kelda::FileLock lock;
    kelda::FileHandle f = kelda::XCreateFile(platform::Utf8ToUtf16(dir + "/b.qkf"),
                                             platform::kGenericRead | platform::kGenericWrite, 0,
                                             nullptr, platform::kCreateAlways, 0, nullptr, false);
    char block[512] = {};
    // One zeroed 512-byte block is written at offset 0 first, so each timed read of that block
    // finds data.
    kelda::XWriteAt(f, block, 512, 0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelda::XReadAt(f, block, 512, 0));
    }
    kelda::XCloseFile(&f);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TimedReadAt);

}  // namespace

BENCHMARK_MAIN();
