// File-group benchmarks: scanning a directory of ten years of day files among
// foreign names, finding the file for a time, and collecting eviction
// candidates over many groups of one drive.
#include <benchmark/benchmark.h>

#include <string>

#include "storage/ArcIo.h"
#include "variables/FileGrp.h"

namespace {

// Fixed answers keep FILEGRP off the real disk: one drive and device, 1 TiB free of 1 TiB, no file
// held open, and directories never made.
class BenchOs : public FileGrpOs {
public:
    std::string Drive(const std::string&) override { return "/"; }
    std::string VolumeName(const std::string&) override { return "ext4"; }
    bool Device(const std::string&, uint64_t* dev) override {
        *dev = 1;
        return true;
    }
    int64_t DiskFree(const std::string&, int64_t* total) override {
        *total = int64_t{1} << 40;
        return int64_t{1} << 40;
    }
    int64_t LastWrite(const std::string&) override { return 0; }
    void MakeDirs(const std::string&) override {}
    bool HeldOpen(const std::string&) override { return false; }
};

// Ten years of day files and as many foreign names in one directory.
void Fill(arcio::MemFileSystem& fs, const std::string& dir, const std::string& group) {
    const int32_t first = arcio::DayKeyOfDate(2015, 1, 1);
    // There are 3650 day keys from 2015-01-01 with two names each: the group's .qkf file and a
    // .bak file of the group name plus "X". That gives 7300 entries.
    for (int32_t k = first; k < first + 3650; ++k) {
        fs.Put(dir + BuildArcFileName(group, 'D', k, ".qkf"), {});
        fs.Put(dir + BuildArcFileName(group + "X", 'D', k, ".bak"), {});
    }
}

void BM_ScanTenYearsOfDayFiles(benchmark::State& state) {
    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope(&fs);
    BenchOs os;
    ScopedFileGrpOs os_scope(&os);
    Fill(fs, "/b/", "SCAN");
    // Each iteration constructs a new group, which scans the in-memory directory again. Items are
    // counted as the 7300 names scanned per pass.
    for (auto _ : state) {
        FILEGRP g(2, 'R', "SCAN", "", "/b", nullptr);
        g.SetPars(2, 0, 1, 0, 0);
        benchmark::DoNotOptimize(g.KindMap('D')->size());
    }
    state.SetItemsProcessed(state.iterations() * 7300);
}
BENCHMARK(BM_ScanTenYearsOfDayFiles)->Unit(benchmark::kMillisecond);

void BM_FindFileAt(benchmark::State& state) {
    arcio::MemFileSystem fs;
    arcio::ScopedFileSystem scope(&fs);
    BenchOs os;
    ScopedFileGrpOs os_scope(&os);
    Fill(fs, "/b/", "FIND");
    // The group is built once here, so only the lookups are timed.
    FILEGRP g(2, 'R', "FIND", "", "/b", nullptr);
    g.SetPars(2, 0, 1, 0, 0);
    const uint32_t begin = arcio::ArcTimeOfDayKey(arcio::DayKeyOfDate(2015, 1, 1));
    uint32_t t = begin;
    for (auto _ : state) {
        // t advances by 7919 minutes (475,140 s) modulo ten years of seconds (315,360,000), so the
        // lookups wander over the whole span. The first one lands at begin + 475,140.
        t = begin + (t - begin + 7919u * 60u) % (3650u * 86400u);
        benchmark::DoNotOptimize(g.FindFileAt('D', t, FILEGRP::kEqual | FILEGRP::kPrevious));
    }
}
BENCHMARK(BM_FindFileAt);

}  // namespace

BENCHMARK_MAIN();
