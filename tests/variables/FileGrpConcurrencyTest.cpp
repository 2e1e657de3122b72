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

// The aggregation manager sets a group's retention limits while the disk
// task's maintenance pass retires by them: every read sees one whole pair,
// never the minimum of one setting with the maximum of the other.
TEST_P(FileGrpConcurrency, LimitsSetBesideTheDiskPassAreReadWhole) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Lm", "", "/d1/lm", nullptr);
    g->SetPars(2, 0, 1, 1, 0);
    for (unsigned day = 1; day <= 6; ++day) MakeArcFile(g, 'D', Key(2024, 1, day));
    g->ScanFiles('*');
    const std::pair<int32_t, int32_t> narrow{1, 3}, wide{20, 60};
    g->SetLimits('D', wide.first, wide.second);
    SetArchiveMergeState(2);
    const uint32_t now = At(2024, 1, 8);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread disk([&] {
        while (!done.load()) {
            FILEGRP::MaintainAllGroups('*', now);
            for (char kind : {'D', 'M'}) {
                const auto seen = g->GetLimits(kind);
                if (kind == 'D' && seen != narrow && seen != wide) torn.fetch_add(1);
                if (kind == 'M' && seen != narrow && seen != std::make_pair(31, 0)) torn.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const auto& set = i % 2 == 0 ? narrow : wide;
        g->SetLimits('D', set.first, set.second);
        if (i == 1000) g->SetLimits('M', narrow.first, narrow.second);
    }
    g->SetLimits('D', narrow.first, narrow.second);
    done.store(true);
    disk.join();
    EXPECT_EQ(torn.load(), 0);
    // A last pass retires by the last limits: the days past three went.
    FILEGRP::MaintainAllGroups('*', now);
    kelda::FileLock lock;
    EXPECT_FALSE(g->FindFileAt('D', At(2024, 1, 1), FILEGRP::kEqual));
    EXPECT_TRUE(g->FindFileAt('D', At(2024, 1, 6), FILEGRP::kEqual));
}

// A group's start sets its mode and its kinds (under the file lock) while the
// disk task's passes read them: the passes run on and, once the group writes
// again, retire by its limits.
TEST_P(FileGrpConcurrency, ModeAndKindsSetBesideTheDiskPass) {
    FILEGRP* g = FILEGRP::Create(2, 'W', "Md", "", "/d1/md", nullptr);
    g->SetPars(2, 0, 1, 0, 0);
    g->SetLimits('D', 1, 2);
    for (unsigned day = 1; day <= 5; ++day) MakeArcFile(g, 'D', Key(2024, 1, day));
    g->ScanFiles('*');
    SetArchiveMergeState(2);
    const uint32_t now = At(2024, 1, 6);
    std::atomic<bool> done{false};
    std::thread disk([&] {
        while (!done.load()) {
            FILEGRP::MaintainAllGroups('*', now);
            FILEGRP::EnsureDiskSpaceAll(0);
        }
    });
    for (int i = 0; i < 50; ++i) {
        g->SetMode(i % 2 == 0 ? 'R' : 'W');
        kelda::FileLock lock;
        g->SetPars(2, 0, 1, i % 2, 0);
    }
    g->SetMode('W');
    done.store(true);
    disk.join();
    EXPECT_EQ(g->Mode(), 'W');
    EXPECT_EQ(g->KindCount('M'), 1u);
    FILEGRP::MaintainAllGroups('*', now);
    kelda::FileLock lock;
    EXPECT_FALSE(g->FindFileAt('D', At(2024, 1, 1), FILEGRP::kEqual));
    EXPECT_TRUE(g->FindFileAt('D', At(2024, 1, 5), FILEGRP::kEqual));
}

FILEGRP_ON_BOTH_DISKS(FileGrpConcurrency);

}  // namespace
