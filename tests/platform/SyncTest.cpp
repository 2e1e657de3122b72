/*
 * Exercises the platform synchronisation objects: events with auto or manual reset, events shared
 * by name, a recursive CriticalSection and an RWLock. Most checks run on one thread with zero
 * timeouts. Extra threads are used only to probe ownership from outside and to count wakeups.
 */
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(EventTest, AutoResetReleasesOneWaitAndClears) {
    // As the two event tests show, the first argument picks manual reset and the second the
    // initial state. This one is auto-reset and starts set.
    platform::Event ev(false, true);
    // Wait(0) polls. It succeeds because the event is set, and the auto reset clears it, so the
    // next poll fails.
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.IsSet());
    EXPECT_FALSE(ev.Wait(0));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
    platform::Event ev(true, false);
    EXPECT_FALSE(ev.Wait(0));
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_TRUE(ev.Wait(0));
    ev.Reset();
    // After Reset even a short timed wait fails.
    EXPECT_FALSE(ev.Wait(1));
}

TEST(NamedEventTest, SameNameSameEventAndFirstKindWins) {
    auto a = platform::OpenNamedEvent("SyncTest.A", true, false);
    // Opening the name again returns the first event, which keeps its manual reset and unset
    // state. An empty name gives a new, unshared event on every call.
    auto b = platform::OpenNamedEvent("SyncTest.A", false, true);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(b->IsManualReset());
    EXPECT_FALSE(b->IsSet());
    EXPECT_EQ(platform::FindNamedEvent("SyncTest.A").get(), a.get());
    EXPECT_EQ(platform::FindNamedEvent("SyncTest.Missing"), nullptr);
    auto u1 = platform::OpenNamedEvent("", true, false);
    auto u2 = platform::OpenNamedEvent("", true, false);
    EXPECT_NE(u1.get(), u2.get());
}

TEST(CriticalSectionTest, RecursiveForOwnerExclusiveForOthers) {
    platform::CriticalSection cs;
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    bool other = true;
    // The owner has entered twice, yet another thread still cannot enter. Two Leaves are needed to
    // free it.
    std::thread([&] { other = cs.TryEnter(); }).join();
    EXPECT_FALSE(other);
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        other = cs.TryEnter();
        // The probe leaves at once, so the section is free when it is destroyed.
        if (other) cs.Leave();
    }).join();
    EXPECT_TRUE(other);
}

TEST(RWLockTest, SharedHoldersExcludeWriter) {
    platform::RWLock lock;
    lock.LockShared();
    EXPECT_TRUE(lock.TryLockShared());
    // Exclusive locking fails while any shared holder remains.
    EXPECT_FALSE(lock.TryLockExclusive());
    lock.UnlockShared();
    lock.UnlockShared();
    EXPECT_TRUE(lock.TryLockExclusive());
    // While the lock is held exclusively, shared locking fails.
    EXPECT_FALSE(lock.TryLockShared());
    lock.UnlockExclusive();
}

TEST(ConcurrencyEventTest, AutoResetHandsEachSetToOneWaiter) {
    platform::Event ev(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            ev.Wait();
            woken.fetch_add(1);
        });
    for (int i = 0; i < 4; ++i) {
        // Each Set wakes exactly one waiter; wait for it before the next.
        ev.Set();
        // Without this spin, two Sets could land before any waiter wakes and count as one signal.
        // A waiter would then stay blocked and the joins would hang.
        while (woken.load() != i + 1)
            std::this_thread::yield();
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

}  // namespace
