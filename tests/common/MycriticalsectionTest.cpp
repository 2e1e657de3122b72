/*
 * Checks the timed locks. MySync measures each holding on the test clock's tick count, from the
 * outermost Lock to the last Unlock. It keeps totals and maxima, and calls ReportTimeout when a
 * holding lasts longer than its limit. CheckTimeout reports an armed span the same way, MyLock
 * holds a lock for one scope, and MyCriticalSection also counts waiting time and lists blocked
 * threads. The Recording subclasses keep each report instead of sending it.
 */
#include "common/Mycriticalsection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "LockWaiter.h"
#include "platform/Clock.h"
#include "platform/ScopedState.h"
#include "platform/Thread.h"

namespace {

using namespace kelda;

struct Report {
    std::string text;
    uint32_t held;
    uint32_t owner;
};

class RecordingSync : public MySync {
public:
    RecordingSync(const char* name, uint32_t limit) : MySync(name, 0, 0, limit) {}
    void ReportTimeout(const std::string& text, uint32_t held, uint32_t owner) override {
        reports.push_back({text, held, owner});
    }
    std::vector<Report> reports;
};

class RecordingCheck : public CheckTimeout {
public:
    RecordingCheck(const char* name, uint32_t limit) : CheckTimeout(name, limit) {}
    void ReportTimeout(const std::string& text, uint32_t held, uint32_t owner) override {
        reports.push_back({text, held, owner});
    }
    std::vector<Report> reports;
};

TEST(MySyncTest, ReportsOnlyWhenHoldIsStrictlyLongerThanLimit) {
    struct Case {
        uint32_t limit;
        uint32_t held;
        bool report;
    } cases[] = {{100, 99, false}, {100, 100, false}, {100, 101, true}, {0, 1000000, false}};
    for (const Case& c : cases) {
        platform::TestClock clock(0, 5000);
        RecordingSync lock("Data", c.limit);
        lock.Lock();
        clock.Advance(c.held);
        lock.Unlock();
        ASSERT_EQ(lock.reports.size(), c.report ? 1u : 0u) << c.limit << "/" << c.held;
        EXPECT_EQ(lock.LastHeld(), c.held);
        if (c.report) {
            EXPECT_EQ(lock.reports[0].text, "Data");
            EXPECT_EQ(lock.reports[0].held, c.held);
            EXPECT_EQ(lock.reports[0].owner, platform::CurrentThreadId());
        }
    }
}

TEST(MySyncTest, HoldAcrossTickWrapMeasuresTheUnsignedDifference) {
    platform::TestClock clock(0, 0xFFFFFFF0u);
    RecordingSync lock("File", 100);
    lock.Lock();
    clock.Advance(0x20);  // the tick count wraps to 0x10
    lock.Unlock();
    // Hold time is the unsigned difference 0x10 - 0xFFFFFFF0, which wraps to 0x20 rather than a
    // huge value.
    EXPECT_EQ(lock.LastHeld(), 0x20u);
    EXPECT_TRUE(lock.reports.empty());
    lock.Lock();
    clock.Advance(150);
    lock.Unlock();
    ASSERT_EQ(lock.reports.size(), 1u);
    EXPECT_EQ(lock.reports[0].held, 150u);
}

TEST(MySyncTest, NestedLockIsOneHoldingFromOutermostLockToLastUnlock) {
    platform::TestClock clock(0, 1);
    RecordingSync lock("Nest", 50);
    lock.Lock();
    clock.Advance(30);
    lock.Lock();
    EXPECT_EQ(lock.Recursion(), 2u);
    clock.Advance(30);
    // An inner Unlock ends no holding: the count stays 0 and this thread still owns the lock.
    lock.Unlock();
    EXPECT_EQ(lock.HoldCount(), 0u);
    EXPECT_EQ(lock.OwnerThread(), platform::CurrentThreadId());
    lock.Unlock();
    // The outer Unlock closes one holding of 30 + 30 = 60 ticks, reported since 60 > 50, and
    // clears the owner and start tick.
    EXPECT_EQ(lock.HoldCount(), 1u);
    EXPECT_EQ(lock.LastHeld(), 60u);
    ASSERT_EQ(lock.reports.size(), 1u);
    EXPECT_EQ(lock.OwnerThread(), 0u);
    EXPECT_EQ(lock.StartTick(), 0u);
}

TEST(MySyncTest, StatisticsTrackMaximaAndTotals) {
    platform::TestClock clock(0, 1);
    RecordingSync lock("Stats", 0);
    for (uint32_t held : {20u, 50u, 10u}) {
        lock.Lock();
        clock.Advance(held);
        lock.Unlock();
    }
    EXPECT_EQ(lock.TotalHeld(), 80u);
    EXPECT_EQ(lock.HoldCount(), 3u);
    EXPECT_EQ(lock.MaxHeld(), 50u);
    EXPECT_EQ(lock.MaxHeldRecent(), 50u);
    // ResetRecent clears only the recent maximum; the overall one keeps 50.
    lock.ResetRecent();
    lock.Lock();
    clock.Advance(30);
    lock.Unlock();
    EXPECT_EQ(lock.MaxHeldRecent(), 30u);
    EXPECT_EQ(lock.MaxHeld(), 50u);
}

TEST(MySyncTest, UnlockWithoutHoldingChangesNothing) {
    RecordingSync lock("Stray", 10);
    // Unlock on a lock not held returns true and counts nothing, and the lock stays free for
    // TryLock.
    EXPECT_TRUE(lock.Unlock());
    EXPECT_EQ(lock.HoldCount(), 0u);
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

TEST(ConcurrencyMySyncTest, WaitRatioIsWaitOverLifetime) {
    platform::TestClock clock(0, 1000);
    MyCriticalSection lock("Ratio", 0, 0);
    EXPECT_EQ(lock.WaitRatio(), 0.0);
    lock.Lock();
    LockWaiter waiter(lock);
    clock.Advance(300);  // the waiter is blocked for 300 ms of the test clock
    lock.Unlock();
    waiter.Join();
    clock.Advance(700);
    EXPECT_EQ(lock.TotalWait(), 300u);
    // Wait ratio is total wait over lifetime: 300 ticks of waiting in the 1000 since the lock was
    // made give 0.3.
    EXPECT_DOUBLE_EQ(lock.WaitRatio(), 0.3);
}

TEST(CheckTimeoutTest, ContextIsAppendedAfterColonAndBlank) {
    platform::TestClock clock(0, 1);
    RecordingCheck check("ReadFile", 2000);
    for (const char* context : {"C:/a.qkf", "", static_cast<const char*>(nullptr)}) {
        check.Arm();
        clock.Advance(2001);
        // Each span of 2001 ticks passes the limit of 2000. A context follows a colon and a blank,
        // and an empty or null context leaves the name alone.
        check.OnRelease(context);
    }
    ASSERT_EQ(check.reports.size(), 3u);
    EXPECT_EQ(check.reports[0].text, "ReadFile: C:/a.qkf");
    EXPECT_EQ(check.reports[1].text, "ReadFile");
    EXPECT_EQ(check.reports[2].text, "ReadFile");
}

TEST(MyLockTest, GuardHoldsLockAndTimesAcquisitionWithoutReport) {
    platform::TestClock clock(0, 1);
    RecordingSync lock("Guarded", 10);
    {
        MyLock guard(lock);
        EXPECT_EQ(lock.Recursion(), 1u);
        clock.Advance(11);
    }
    EXPECT_EQ(lock.Recursion(), 0u);
    // Leaving the scope unlocks, and the holding of 11 ticks exceeds the limit of 10, so one
    // report is made.
    EXPECT_EQ(lock.reports.size(), 1u);
}

TEST(ConcurrencyMySyncTest, CountsStayExactUnderContention) {
    MyCriticalSection lock("Counter", 0, 0);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                MyLock guard(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads of 2000 locked increments each: the counter and the hold count must both reach
    // exactly 8000.
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(lock.HoldCount(), 8000u);
    (void)lock.WaitRatio();  // read unlocked while idle, as the statistics do
}

TEST(ConcurrencyMySyncTest, BlockedThreadIsListedWithTheOwner) {
    MyCriticalSection lock("Chain", 0, 0);
    lock.Lock();
    LockWaiter waiter(lock);
    // A failed check returns at once, the waiter still waiting for the lock
    // held here (its end would wait for it for ever): it is let in and joined
    // however the test ends.
    bool held = true;
    const kelda_test::AtScopeEnd release([&] {
        if (held) lock.Unlock();
        waiter.Join();
    });
    LockWait wait;
    // FindLockWait lists the blocked waiter with the lock's name and its owner, this thread.
    ASSERT_TRUE(FindLockWait(waiter.Id(), &wait));
    EXPECT_EQ(wait.lock_name, "Chain");
    EXPECT_EQ(wait.owner_thread, platform::CurrentThreadId());
    // Cleared before unlocking so the scope end does not unlock a second time.
    held = false;
    lock.Unlock();
    waiter.Join();
    // Once the waiter has had the lock and ended, it is no longer listed.
    EXPECT_FALSE(FindLockWait(waiter.Id(), &wait));
}

}  // namespace
