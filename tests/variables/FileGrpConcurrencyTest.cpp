// The maintenance passes over all groups run on their own thread while a
// writer appends blocks day after day: the writer's open file is never
// retired, evicted or closed under it, and the lock rules hold throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FileGrpFixture.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"

namespace {

using filegrp_test::FileGrpFixture;

class FileGrpConcurrency : public FileGrpFixture {};

TEST_P(FileGrpConcurrency, PassesRunBesideAWriterWithoutTouchingItsFile) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Cc", "", "/d1/cc", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    g->SetLimits('D', 1, 2);
    SetArchiveMergeState(2);
    const uint32_t breaches = kelda::LockBreachCount();
    const uint32_t first = At(2024, 1, 1);
    constexpr int kDays = 12;
    std::atomic<uint32_t> now{first};
    std::atomic<bool> done{false};

    std::thread maintenance([&] {
        auto pass = [&] {
            const uint32_t t = now.load();
            FILEGRP::MaintainAllGroups('*', t);
            FILEGRP::FlushAllGroups('*');
            FILEGRP::CloseParkedAllGroups('*');
            FILEGRP::ScanAllGroups('*');
            FILEGRP::EnsureDiskSpaceAll(0);
        };
        while (!done.load())
            pass();
        // One pass that sees the writer's last time.
        pass();
    });

    int errors = 0;
    ArcVar var = arctest::Var(u"CC.VAR");
    var.kind = 'D';
    var.group = g;
    PTREND trend;
    for (int day = 0; day < kDays; ++day) {
        for (uint32_t i = 0; i < 24; ++i) {
            const uint32_t t = first + day * 86400u + i * 3600u;
            now.store(t);
            kelda::FileLock lock;
            trend = TREND::GetFor(trend, &var, t, TREND::kWrite, false);
            auto blk = arctest::MakeDataBlk(var.name, t, i);
            uint32_t pos = 0;
            if (!trend->HasFile() || trend->AppendBlock(blk.data(), &pos) != 0) ++errors;
            // The writer's file stays open and in the table while it writes.
            if (!trend->File()->IsOpen() ||
                g->FindFileAt('D', t, FILEGRP::kEqual).get() != trend->File().get()) {
                ++errors;
            }
        }
    }
    done.store(true);
    maintenance.join();
    {
        kelda::FileLock lock;
        trend = PTREND();
    }
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(kelda::LockBreachCount(), breaches);
    // Days beyond the maximum keep went; the last ones stayed.
    kelda::FileLock lock;
    EXPECT_TRUE(g->FindFileAt('D', now.load(), FILEGRP::kEqual));
    EXPECT_FALSE(g->FindFileAt('D', first, FILEGRP::kEqual));
}

// The start-up thread scans every group's folder at the end of its merge
// while the disk-management thread makes its own periodic scan: the two
// scans agree, and a reader never sees the earliest file go missing.
TEST_P(FileGrpConcurrency, TwoScansAtOnceKeepTheEarliestFile) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Sc", "", "/d1/sc", nullptr);
    g->SetPars(2, 0, 1, 1, 0);
    MakeArcFile(g, 'D', Key(2024, 1, 5));
    MakeArcFile(g, 'D', Key(2024, 1, 9));
    MakeArcFile(g, 'M', Key(2023, 11, 1));
    g->ScanFiles('*');
    ASSERT_EQ(g->EarliestKey(), Key(2023, 11, 1));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (g->EarliestKey() != Key(2023, 11, 1) || g->EarliestKindKey('D') != Key(2024, 1, 5))
                missing.fetch_add(1);
        }
    });
    auto scans = [&] {
        for (int i = 0; i < 100; ++i) {
            FILEGRP::ScanAllGroups('*');
            g->ScanFiles('D');
        }
    };
    std::thread disk(scans);
    scans();
    disk.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(g->EarliestFileTime(), At(2023, 11, 1));
    EXPECT_EQ(g->EarliestKindKey('M'), Key(2023, 11, 1));
}

FILEGRP_ON_BOTH_DISKS(FileGrpConcurrency);

}  // namespace
