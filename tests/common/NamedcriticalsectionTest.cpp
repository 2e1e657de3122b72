/*
 * Tests named lock objects: CreateSync choosing the lock class from a kind value, name handling,
 * and the different shared-lock behaviour of the two kinds.
 */
#include "common/Namedcriticalsection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using namespace kelda;

// dynamic_cast on the returned objects shows that the kind value picked the concrete class.
TEST(NamedSyncTest, KindSelectsImplementation) {
    auto cs = CreateSync("Input", kSyncCriticalSection, 4000);
    auto rw = CreateSync("Table", kSyncSlimRW, 0);
    EXPECT_NE(dynamic_cast<NamedCriticalSection*>(cs.get()), nullptr);
    EXPECT_NE(dynamic_cast<NamedSRWLock*>(rw.get()), nullptr);
    EXPECT_STREQ(cs->GetName(), "Input");
    EXPECT_STREQ(rw->GetName(), "Table");
}

// On the critical section a shared lock is exclusive, so another thread's TryLockShared fails. The
// owner can still TryLock recursively and releases in reverse order.
TEST(NamedSyncTest, CriticalSectionSharedOperationsAreExclusive) {
    NamedCriticalSection cs("X");
    cs.LockShared();
    bool other = true;
    std::thread([&] { other = cs.TryLockShared(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(cs.TryLock());  // recursive for the owner
    cs.Unlock();
    cs.UnlockShared();
}

// The slim lock lets a second reader on another thread in, which releases at once. An exclusive
// TryLock fails while a reader holds the lock.
TEST(NamedSyncTest, SlimLockAllowsSharedReaders) {
    NamedSRWLock rw("R");
    rw.LockShared();
    bool other = false;
    std::thread([&] {
        other = rw.TryLockShared();
        if (other) rw.UnlockShared();
    }).join();
    EXPECT_TRUE(other);
    EXPECT_FALSE(rw.TryLock());
    rw.UnlockShared();
}

// SetName stores its own copy, so later changes to the source string don't show, and null clears
// the name.
TEST(NamedSyncTest, SetNameReplacesAndNullUnnames) {
    NamedCriticalSection cs(nullptr);
    EXPECT_EQ(cs.GetName(), nullptr);
    std::string name = "Temporary";
    cs.SetName(name.c_str());
    name = "Changed!!";
    EXPECT_STREQ(cs.GetName(), "Temporary");  // an owned copy
    cs.SetName(nullptr);
    EXPECT_EQ(cs.GetName(), nullptr);
}

TEST(NamedSyncTest, SimpleSyncHoldsALock) {
    SimpleSync s("Simple", kSyncCriticalSection, 0);
    ASSERT_NE(s.Get(), nullptr);
    EXPECT_TRUE(s.Get()->TryLock());
    s.Get()->Unlock();
}

}  // namespace
