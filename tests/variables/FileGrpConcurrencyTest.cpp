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

// The disk task rescans every group while the start-up's end of the initial
// merge rescans them too: both scans agree on the earliest file, and under
// the thread sanitizer no field is written by both unguarded.
TEST_P(FileGrpConcurrency, TwoScansOfOneGroupAtOnceAgreeOnTheEarliestFile) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Sc", "", "/d1/sc", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    g->SetLimits('D', 1, 400);
    const uint32_t first = At(2024, 3, 1);
    const int32_t first_key = arcio::DayKeyOfArcTime(first);
    for (int day = 0; day < 20; ++day) {
        const uint32_t t = first + day * 86400u;
        disk.PutFile(g->Directory() + BuildArcFileName(g->Name(), 'D',
                                                       arcio::DayKeyOfArcTime(t), ".qkf"),
                     4096, t);
    }
    const uint32_t breaches = kelda::LockBreachCount();
    std::atomic<int> wrong{0};
    auto scanner = [&] {
        for (int i = 0; i < 30; ++i) {
            FILEGRP::ScanAllGroups('*');
            // A scan in progress elsewhere never shows a later day than the first.
            const int32_t key = g->EarliestKey();
            if (key != 0 && key != first_key) wrong.fetch_add(1);
        }
    };
    std::thread a(scanner), b(scanner);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g->EarliestKey(), first_key);
    EXPECT_EQ(g->EarliestKindKey('D'), first_key);
    EXPECT_EQ(kelda::LockBreachCount(), breaches);
}

FILEGRP_ON_BOTH_DISKS(FileGrpConcurrency);

}  // namespace
