/*
 * Exercises the disk housekeeping task from two sides: the scheduling and trimming of variables
 * with a retention length, the timed passes of a DiskTask, and the free-space guard that
 * EnsureDiskSpace applies while a task exists. Each test starts from the fixture's state: an
 * archive clock at kNow in UTC, a settable tick clock and an empty set of groups. Tests move the
 * archive clock with SetClock and the tick with clock.SetTick, then call FindVarToTruncate,
 * TruncateVar, Pass or EnsureDiskSpace and check what changed on the fake disk, in a queue or in
 * the log. The disk-space tests are run twice, once for each disk backing.
 */
#include "engine/Disktask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "common/Bremtime.h"
#include "engine/DiskFixture.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "storage/ArcFixture.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"

using disk_test::DiskFixture;
using disk_test::FakeQueue;
using disk_test::kNow;
using kelda::DiskTask;

namespace {

// Retention lengths and archive times below are counted in seconds.
constexpr int32_t kHour = 3600;

// The interval is half the length in milliseconds, held between 1000 ms and 12 h. For example, 10
// h gives 5 h, which is 18,000,000 ms; 1 s gives 500 ms, raised to 1000; 48 h gives 24 h, cut to
// 12 h. The largest int32 length also gives 12 h, although half of it in milliseconds does not fit
// in 32 bits.
TEST(DiskTaskTrim, IntervalIsHalfTheLengthWithinOneSecondAndTwelveHours) {
    struct Case {
        int32_t length;
        uint32_t interval_ms;
    };
    const Case cases[] = {
        {24 * kHour, 12 * kHour * 1000u}, {48 * kHour, 12 * kHour * 1000u},
        {10 * kHour, 5 * kHour * 1000u},  {1, 1000u},
        {2, 1000u},                       {0x7FFFFFFF, 12 * kHour * 1000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiskTask::TrimIntervalMs(c.length), c.interval_ms) << c.length;
    }
}

class DiskTaskTest : public DiskFixture {};

TEST_F(DiskTaskTest, FirstTrimsComeAtRandomPointsWithinTheInterval) {
    kelda::GrpRaw* g = WritingGroup("CIRC", 1, 2);
    const int32_t length = 10 * kHour;
    const uint32_t interval = DiskTask::TrimIntervalMs(length);
    std::vector<kelda::VAR*> vars;
    for (int i = 0; i < 12; ++i) {
        vars.push_back(CircularVar(g, u"V" + std::u16string(1, char16_t(u'A' + i)), 'H', length));
    }
    // A fixed seed makes the random phases the same on every run.
    kelda::SeedRandom(4242);
    DiskTask task;
    const uint32_t t0 = 7000;
    // The first walk only schedules: nothing is due at once.
    EXPECT_EQ(task.FindVarToTruncate(t0), nullptr);
    std::set<uint32_t> phases;
    for (kelda::VAR* v : vars) {
        ASSERT_NE(v->lastTrimTick, 0u);
        // Each phase lies in (t0 - interval, t0], so its distance back from t0 is at most interval
        // - 1. The unsigned subtraction works because the phase is never later than t0.
        EXPECT_LE(t0 - v->lastTrimTick, interval - 1);
        phases.insert(v->lastTrimTick);
    }
    // With 12 variables this asks for at least 9 distinct phases.
    EXPECT_GT(phases.size(), 8u);  // spread, not all at one point

    // Step through one interval: each variable comes exactly once, at the
    // first step at which its own interval has passed.
    const uint32_t step = interval / 50;
    std::map<kelda::VAR*, uint32_t> first;
    for (uint32_t tick = t0 + step; tick <= t0 + interval; tick += step) {
        while (kelda::VAR* v = task.FindVarToTruncate(tick)) {
            EXPECT_EQ(first.count(v), 0u);
            first[v] = tick;
        }
    }
    ASSERT_EQ(first.size(), vars.size());
    for (kelda::VAR* v : vars) {
        EXPECT_EQ(v->lastTrimTick, first[v]);
    }
    // And nothing more within that interval.
    EXPECT_EQ(task.FindVarToTruncate(t0 + interval), nullptr);
}

// A length of 1 s gives an interval of 1000 ms. The variable is due exactly 1000 ms after its
// phase, is returned only once for that tick, and is due again 1000 ms later.
TEST_F(DiskTaskTest, ALengthOfOneSecondIsTrimmedEverySecond) {
    kelda::GrpRaw* g = WritingGroup("ONE", 1, 1);
    kelda::VAR* v = CircularVar(g, u"SHORT", 'H', 1);
    DiskTask task;
    EXPECT_EQ(task.FindVarToTruncate(10000), nullptr);
    const uint32_t phase = v->lastTrimTick;
    EXPECT_LE(10000u - phase, 999u);
    EXPECT_EQ(task.FindVarToTruncate(phase + 999), nullptr);
    EXPECT_EQ(task.FindVarToTruncate(phase + 1000), v);
    EXPECT_EQ(task.FindVarToTruncate(phase + 1000), nullptr);
    EXPECT_EQ(task.FindVarToTruncate(phase + 2000), v);
}

// The H length comes from the file group's H upper limit, and the B length comes from the queue's
// upper limit. Each variable in a walked group is walked, whatever its kind. Groups opened
// read-only ('R') or with 'N' are never walked, even when they have lengths. A variable with
// retention 0 is never walked.
TEST_F(DiskTaskTest, OnlyWritingGroupsWithACircularLengthAreWalked) {
    struct Case {
        const char* name;
        int32_t h_max;
        int32_t b_upper;  // -1: no queue
        char access;
        bool walked;
    };
    const Case cases[] = {
        {"HLEN", 3, -1, 'W', true}, {"BLEN", 0, 5, 'W', true},   {"NONE", 0, -1, 'W', false},
        {"BZERO", 0, 0, 'W', false}, {"READ", 3, 5, 'R', false}, {"OFF", 3, -1, 'N', false},
    };
    std::map<kelda::VAR*, const Case*> owner;
    for (const Case& c : cases) {
        kelda::GrpRaw* g = WritingGroup(c.name, c.h_max > 0 ? 1 : 0, c.h_max, c.access);
        // Ownership of the queue passes to the group through Adopt.
        if (c.b_upper >= 0) g->SetDbQueue(kelda::PDBQUEUE::Adopt(new FakeQueue(0, c.b_upper)));
        const std::u16string prefix(c.name, c.name + std::char_traits<char>::length(c.name));
        owner[CircularVar(g, prefix + u".H1", 'H', 2)] = &c;
        owner[CircularVar(g, prefix + u".B1", 'B', 2)] = &c;
        // No length: never trimmed.
        owner[CircularVar(g, prefix + u".H0", 'H', 0)] = nullptr;
    }
    DiskTask task;
    // Retention 2 gives an interval of 1000 ms. The loop then asks at 3000, which is 2000 ms after
    // this scheduling call, so every walked variable is due.
    task.FindVarToTruncate(1000);  // schedules
    std::set<kelda::VAR*> got;
    while (kelda::VAR* v = task.FindVarToTruncate(3000)) got.insert(v);
    for (auto& [v, c] : owner) {
        const bool want = c != nullptr && c->walked;
        EXPECT_EQ(got.count(v) != 0, want) << (c ? c->name : "no length") << " " << v->NameA();
    }
}

TEST_F(DiskTaskTest, TrimmingTouchesOnlyCircularKindsHAndB) {
    kelda::GrpRaw* g = WritingGroup("KINDS", 1, 2);
    // The group owns the queue after Adopt; the raw pointer is kept only to read what the queue
    // recorded.
    auto* queue = new FakeQueue(1, 2);
    g->SetDbQueue(kelda::PDBQUEUE::Adopt(queue));
    const int32_t length = 500;
    kelda::VAR* h = CircularVar(g, u"TH", 'H', length);
    kelda::VAR* b = CircularVar(g, u"TB", 'B', length);
    kelda::VAR* d = CircularVar(g, u"TD", 'D', length);
    FILEGRP* fg = FILEGRP::Find("KINDS");
    ASSERT_NE(fg, nullptr);

    // 100 blocks of the H variable, 10 s apart, up to now.
    ArcVar av = arctest::Var(u"TH");
    av.group = fg;
    // The blocks are stamped begin + 10·i, from kNow - 1000 to kNow - 10.
    const uint32_t begin = kNow - 1000;
    std::vector<uint32_t> pos;
    {
        kelda::FileLock lock;
        h->trend = PTREND::Adopt(new TREND(&av, begin, TREND::kWrite, false));
        ASSERT_TRUE(h->trend->HasFile());
        for (uint32_t i = 0; i < 100; ++i) {
            auto blk = arctest::MakeDataBlk(av.name, begin + 10 * i);
            uint32_t p = 0;
            ASSERT_EQ(h->trend->AppendBlock(blk.data(), &p), 0);
            pos.push_back(p);
        }
        // The D variable shares the file: it must keep every block.
        d->trend = h->trend;
    }
    DiskTask task;
    // D is not a circular kind, so nothing is cut from the shared file and no queue trim is made.
    task.TruncateVar(d);
    {
        kelda::FileLock lock;
        uint32_t found = 0;
        ASSERT_EQ(h->trend->Seek(0, &found), 0);
        EXPECT_EQ(found, pos[0]);
    }
    EXPECT_TRUE(queue->removed.empty());

    // The cut-off is kNow - 500, which equals begin + 500, the time of block 50. Blocks 0 to 49
    // go; block 99 (kNow - 10) is still found at kNow.
    task.TruncateVar(h);
    {
        // Data older than now - length (block 50 onwards) stays.
        kelda::FileLock lock;
        uint32_t found = 0;
        ASSERT_EQ(h->trend->Seek(0, &found), 0);
        EXPECT_EQ(found, pos[50]);
        ASSERT_EQ(h->trend->Seek(kNow, &found), 0);
        EXPECT_EQ(found, pos[99]);
    }
    EXPECT_TRUE(queue->removed.empty());

    {
        // The trim names the variable by the key its set-up gave.
        kelda::FileLock files;
        // Prepare calls SetUpVar on the queue. names is empty at that point, so the key is 0x100 +
        // 0.
        ASSERT_EQ(b->Prepare(), 0);
    }
    ASSERT_EQ(queue->names, std::vector<std::u16string>{u"TB"});
    task.TruncateVar(b);
    ASSERT_EQ(queue->removed.size(), 1u);
    EXPECT_EQ(queue->removed[0].first, 0x100u);
    EXPECT_DOUBLE_EQ(queue->removed[0].second, kelda::ArcTimeToDateTime(kNow - length));
}

// A scan runs once the clock has moved 60 s past the scan stamp, in either direction. Retention
// runs the same way at 360 s from its own stamp. For example, at 301 the clock is 58 s behind the
// scan stamp (359) and 59 s behind the retention stamp (360), so neither runs. At 0 the clock is
// 360 s behind the retention stamp, so only retention runs.
TEST_F(DiskTaskTest, ThePassesRunOnTheirStampsAndWhenTheClockGoesBack) {
    DiskTask task;
    // The first pass scans and only records the retention time.
    ASSERT_TRUE(task.Pass(false));
    EXPECT_EQ(task.ScanStamp(), kNow);
    EXPECT_EQ(task.RetentionStamp(), kNow);

    struct Step {
        int32_t clock;  // seconds from kNow
        uint32_t scan;  // stamps expected after the pass, from kNow
        uint32_t retention;
    };
    const Step steps[] = {
        {59, 0, 0},
        {60, 60, 0},
        {359, 359, 0},
        {360, 359, 360},
        // Back by less than a minute: nothing.
        {301, 359, 360},
        // Back by a minute or more: a scan; by less than 360 s no retention.
        {299, 299, 360},
        {1, 1, 360},
        // Back by 360 s from the retention stamp (1 s from the scan's).
        {0, 1, 0},
    };
    for (const Step& s : steps) {
        SetClock(kNow + s.clock);
        ASSERT_TRUE(task.Pass(false));
        EXPECT_EQ(task.ScanStamp(), kNow + s.scan) << s.clock;
        EXPECT_EQ(task.RetentionStamp(), kNow + s.retention) << s.clock;
    }
}

// The D limits are 1 to 2 days, so a file from 5 days ago is past them. The pass keeps it under
// the same name with a trailing "~", and today's file stays. The first pass only records the time;
// a pass 360 s later retires the file.
TEST_F(DiskTaskTest, RetentionPassRetiresExpiredFilesOnTheRealDisk) {
    SetArchiveMergeState(2);
    FILEGRP* fg = FILEGRP::Create(2, 'W', "RET", "", "/d1/RET", nullptr);
    fg->SetLimits('D', 1, 2);
    fg->SetPars(2, 0, 1, 0, 0);
    const int32_t old_key = arcio::DayKeyOfArcTime(kNow - 5 * 86400);
    const int32_t new_key = arcio::DayKeyOfArcTime(kNow);
    for (int32_t key : {old_key, new_key}) {
        kelda::FileLock lock;
        PARCFILE f = fg->GetFile('D', key);
        ASSERT_EQ(f.OpenDir(0), 0);
    }
    const std::string old_name = BuildArcFileName("RET", 'D', old_key, ".qkf");
    ASSERT_TRUE(disk.Exists("/d1/RET/" + old_name));
    DiskTask task;
    ASSERT_TRUE(task.Pass(false));  // records the time only
    EXPECT_TRUE(disk.Exists("/d1/RET/" + old_name));
    SetClock(kNow + 360);
    ASSERT_TRUE(task.Pass(false));
    EXPECT_FALSE(disk.Exists("/d1/RET/" + old_name));
    EXPECT_TRUE(disk.Exists("/d1/RET/" + BuildArcFileName("RET", 'D', old_key, ".qkf~")));
    EXPECT_TRUE(disk.Exists("/d1/RET/" + BuildArcFileName("RET", 'D', new_key, ".qkf")));
}

// Counts PeriodicPass calls instead of working on any queue.
class CountingQueues : public kelda::DiskDbQueues {
public:
    void PeriodicPass() override { ++passes; }
    int passes = 0;
};

TEST_F(DiskTaskTest, DatabaseQueuePassRunsOnItsPeriodAndNeverByDefault) {
    CountingQueues queues;
    kelda::SetDiskDbQueues(&queues);
    {
        DiskTask task;
        // The ticks include values near the 32-bit wrap and a wrap back to 3. With no period set,
        // none of them starts a queue pass.
        for (uint32_t tick : {5000u, 60000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 3u}) {
            clock.SetTick(tick);
            task.Pass(false);
        }
        EXPECT_EQ(queues.passes, 0);
        // With a period of 5000, 104999 is 4999 ms after the pass at 100000, so it is too early;
        // 105000 is due.
        task.SetDbQueuePassPeriod(5000);
        clock.SetTick(100000);
        task.Pass(false);
        EXPECT_EQ(queues.passes, 1);
        clock.SetTick(104999);
        task.Pass(false);
        EXPECT_EQ(queues.passes, 1);
        clock.SetTick(105000);
        task.Pass(false);
        EXPECT_EQ(queues.passes, 2);
    }
    kelda::SetDiskDbQueues(nullptr);
}

// The statistics line needs disk_performance and appears at most once per minute of archive clock.
// Two passes at kNow + 120 give one line, and kNow + 180 gives the next. The setting is global, so
// the test resets it at the end.
TEST_F(DiskTaskTest, StatisticsLineOncePerMinuteWithDiskPerformance) {
    DiskTask task;
    task.Pass(false);
    EXPECT_EQ(log.CountPrefix("~DISK: Loop:"), 0);
    kelda::Settings().disk_performance.Set(1);
    SetClock(kNow + 120);
    task.Pass(false);
    task.Pass(false);
    EXPECT_EQ(log.CountPrefix("~DISK: Loop:"), 1);
    SetClock(kNow + 180);
    task.Pass(false);
    EXPECT_EQ(log.CountPrefix("~DISK: Loop:"), 2);
    kelda::Settings().disk_performance.Set(0);
}

// ---- disk space ----

class DiskSpaceTest : public DiskFixture,
                      public ::testing::WithParamInterface<filegrp_test::Backing> {
protected:
    // The file group keeps D files for 1 to 3 days, so files from 10 or more days back are
    // expired. The guard variable count is global; it is cleared here and in the destructor.
    DiskSpaceTest() : DiskFixture(GetParam()) {
        SetArchiveMergeState(2);
        fg = FILEGRP::Create(2, 'W', "SPACE", "", "/d1/SPACE", nullptr);
        fg->SetLimits('D', 1, 3);
        fg->SetPars(2, 0, 1, 0, 0);
        SetDiskGuardVariableCount(0);
    }
    ~DiskSpaceTest() override { SetDiskGuardVariableCount(0); }

    // An expired archive file that a retention pass retires.
    std::string ExpiredFile(int32_t days_back = 10) {
        const int32_t key = arcio::DayKeyOfArcTime(kNow - days_back * 86400);
        {
            kelda::FileLock lock;
            PARCFILE f = fg->GetFile('D', key);
            EXPECT_EQ(f.OpenDir(0), 0);
        }
        return "/d1/SPACE/" + BuildArcFileName("SPACE", 'D', key, ".qkf");
    }

    FILEGRP* fg = nullptr;
};

// The reserve is the larger of 1 MiB and 552 bytes per counted variable plus the bytes asked. With
// 0 variables, 1000 bytes gives 1,048,576. With 2000 variables it gives 1,105,000. A free space
// below the reserve starts a retention pass.
TEST_P(DiskSpaceTest, ReserveIsPerCountedVariablePlusBytesAndAtLeastOneMiB) {
    DiskTask task;
    struct Case {
        uint32_t variables;
        uint64_t bytes;
        uint64_t free;
        bool retention;  // below the reserve: the pass runs
    };
    const Case cases[] = {
        {0, 1000, 1048576, false},
        {0, 1000, 1048575, true},
        {2000, 1000, 552 * 2000 + 1000, false},
        {2000, 1000, 552 * 2000 + 999, true},
        {3000, 0, 552 * 3000, false},
    };
    // Each case gets its own expired day file, so a file retired in an earlier case does not
    // decide a later one.
    int32_t days_back = 10;
    for (const Case& c : cases) {
        const std::string file = ExpiredFile(days_back++);
        SetDiskGuardVariableCount(c.variables);
        disk.free[1] = c.free;
        // Enough for the bytes either way: only the reserve decides.
        EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", c.bytes));
        EXPECT_EQ(!disk.Exists(file), c.retention) << c.variables << " " << c.free;
    }
}

// 500000 bytes shows as 488 KB (500000 / 1024). Each path has its own once-a-minute warning: 59 s
// later there is no new line, 60 s later there is one, and a clock that went back warns at once.
// The bytes fit, so no deletion failure is reported.
TEST_P(DiskSpaceTest, ShortOfTheReserveWarnsOnceAMinutePerPath) {
    DiskTask task;
    disk.free[1] = 500000;
    disk.free[2] = 500000;
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
    EXPECT_EQ(log.Count("On disk /d1 is only 488 KB of free space."), 1);
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d2", 1000));
    EXPECT_EQ(log.CountPrefix("On disk /d2 "), 1);
    SetClock(kNow + 59);
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
    EXPECT_EQ(log.CountPrefix("On disk /d1 "), 1);
    SetClock(kNow + 60);
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
    EXPECT_EQ(log.CountPrefix("On disk /d1 "), 2);
    // The clock went back: at once.
    SetClock(kNow + 30);
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 1000));
    EXPECT_EQ(log.CountPrefix("On disk /d1 "), 3);
    EXPECT_EQ(log.CountPrefix("Unsuccessfull attempt"), 0);
}

// 100000 free and 600000 asked: removing a.tmp, the oldest, gives 400000, which is short. Removing
// b.tmp as well gives 700000, so c.tmp stays.
TEST_P(DiskSpaceTest, TemporaryFilesGoOldestFirstUntilTheBytesFit) {
    DiskTask task;
    disk.PutFile("/d1/SPACE/c.tmp", 300000, kNow - 10);
    disk.PutFile("/d1/SPACE/a.tmp", 300000, kNow - 30);
    disk.PutFile("/d1/SPACE/b.tmp", 300000, kNow - 20);
    disk.free[1] = 100000;
    EXPECT_TRUE(kelda::EnsureDiskSpace("/d1", 600000));
    EXPECT_EQ(disk.removed,
              (std::vector<std::string>{"/d1/SPACE/a.tmp", "/d1/SPACE/b.tmp"}));
    EXPECT_TRUE(disk.Exists("/d1/SPACE/c.tmp"));
    EXPECT_EQ(log.CountPrefix("Unsuccessfull attempt"), 0);

    // Nothing left that may go: report 14 once a minute, and false.
    disk.free[1] = 0;
    disk.removed.clear();
    // With nothing free, 10,000,000 bytes cannot fit even after c.tmp is removed, so the call
    // fails. The failure line is repeated only after 61 s.
    EXPECT_FALSE(kelda::EnsureDiskSpace("/d1", 10000000));
    EXPECT_FALSE(kelda::EnsureDiskSpace("/d1", 10000000));
    EXPECT_EQ(log.CountPrefix("Unsuccessfull attempt to old archives deletion"), 1);
    SetClock(kNow + 61);
    EXPECT_FALSE(kelda::EnsureDiskSpace("/d1", 10000000));
    EXPECT_EQ(log.CountPrefix("Unsuccessfull attempt to old archives deletion"), 2);
}

TEST_P(DiskSpaceTest, AFailedQueryIsNoSpace) {
    DiskTask task;
    // A value this large is taken as a failed query. The call returns false and logs no free-space
    // warning.
    disk.free[1] = static_cast<uint64_t>(-5);  // a negated error number
    EXPECT_FALSE(kelda::EnsureDiskSpace("/d1", 1));
    EXPECT_EQ(log.CountPrefix("On disk"), 0);
}

// While the task exists, the file group's guard passes through it. 500000 free bytes is enough for
// 1000 bytes, but it is still below the reserve, so the expired file is retired.
TEST_P(DiskSpaceTest, TheTaskIsTheGuardOfTheFilesWhileItExists) {
    disk.free[1] = 500000;
    const std::string file = ExpiredFile();
    {
        DiskTask task;
        // The groups' guard now answers by the bytes asked: 500000 fit.
        EXPECT_TRUE(fg->EnsureDiskSpace(1000));
        EXPECT_FALSE(disk.Exists(file));
    }
    // Without the task the least form holds the whole reserve again.
    EXPECT_FALSE(fg->EnsureDiskSpace(1000));
}

// Instantiates the DiskSpaceTest cases on each disk backing.
FILEGRP_ON_BOTH_DISKS(DiskSpaceTest);

}  // namespace
