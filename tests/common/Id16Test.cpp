/*
 * Tests Id16, which hands out 16-bit identifiers for object pointers. Alloc takes released
 * identifiers first, in the order they were released, and otherwise the next number from a
 * counter; 0 is never used and is what Alloc returns once every number is taken. Release unmaps an
 * identifier and queues it for reuse, Remove unmaps it without queueing, and Set maps a chosen
 * identifier by hand. The tests check that a mapped identifier is never handed out a second time,
 * both in sequence and under parallel use.
 */
#include "common/Id16.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using kelda::Id16;

// Distinct addresses to map; the tests only compare these pointers and never read through them.
int objects[8];
void* Obj(int i) {
    return &objects[i];
}

TEST(Id16, ReleasedIdentifiersComeBackFirstInOrder) {
    Id16 pool;
    EXPECT_EQ(pool.Alloc(Obj(1)), 1);
    EXPECT_EQ(pool.Alloc(Obj(2)), 2);
    EXPECT_EQ(pool.Alloc(Obj(3)), 3);
    EXPECT_EQ(pool.Release(2), Obj(2));
    EXPECT_EQ(pool.Release(1), Obj(1));
    // Released identifiers come back in release order, 2 then 1, before the counter moves on to 4.
    EXPECT_EQ(pool.Alloc(Obj(4)), 2);
    EXPECT_EQ(pool.Alloc(Obj(5)), 1);
    EXPECT_EQ(pool.Alloc(Obj(6)), 4);
    EXPECT_EQ(pool.Find(2), Obj(4));
}

TEST(Id16, ConstructorArgumentFillsTheFreeList) {
    // With 3 passed in, allocations still run 1, 2, 3 and then 4 from the counter.
    Id16 pool(3);
    EXPECT_EQ(pool.Alloc(Obj(1)), 1);
    EXPECT_EQ(pool.Alloc(Obj(1)), 2);
    EXPECT_EQ(pool.Alloc(Obj(1)), 3);
    EXPECT_EQ(pool.Alloc(Obj(1)), 4);
}

TEST(Id16, ExhaustionGivesZeroAndLeavesTheMap) {
    Id16 pool;
    for (int i = 1; i <= 65535; ++i)
        ASSERT_EQ(pool.Alloc(Obj(1)), i);
    // With all 65535 nonzero numbers in use, Alloc returns 0 and maps nothing, so Size stays
    // 65535.
    EXPECT_EQ(pool.Alloc(Obj(2)), 0);
    EXPECT_EQ(pool.Size(), 65535u);
    EXPECT_EQ(pool.Release(7), Obj(1));
    EXPECT_EQ(pool.Alloc(Obj(2)), 7);
    // Only the one released number was free.
    EXPECT_EQ(pool.Alloc(Obj(2)), 0);
}

TEST(Id16, ReleaseOfAnUnregisteredIdentifierQueuesIt) {
    Id16 pool;
    // Releasing an unmapped identifier returns null but still queues it, so 5 comes out before the
    // counter's 1.
    EXPECT_EQ(pool.Release(5), nullptr);
    EXPECT_EQ(pool.Alloc(Obj(1)), 5);
    EXPECT_EQ(pool.Alloc(Obj(1)), 1);
}

TEST(Id16, RemoveDoesNotMakeReusable) {
    Id16 pool;
    for (int i = 0; i < 3; ++i)
        pool.Alloc(Obj(i));
    EXPECT_EQ(pool.Remove(3), Obj(2));
    EXPECT_EQ(pool.Find(3), nullptr);
    // The removed 3 is not queued, so the counter goes on with 4.
    EXPECT_EQ(pool.Alloc(Obj(5)), 4);
    EXPECT_EQ(pool.Remove(3), nullptr);
}

TEST(Id16, ZeroIsNeverUsed) {
    Id16 pool;
    EXPECT_EQ(pool.Find(0), nullptr);
    EXPECT_EQ(pool.Release(0), nullptr);
    EXPECT_EQ(pool.Remove(0), nullptr);
    // Set refuses 0 and returns 0.
    EXPECT_EQ(pool.Set(0, Obj(1)), 0);
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(pool.Alloc(Obj(1)), 1);
}

TEST(Id16, SetKeepsTheFirstObject) {
    Id16 pool;
    EXPECT_EQ(pool.Set(9, Obj(1)), 9);
    // Set on a mapped identifier returns the identifier but keeps the first pointer.
    EXPECT_EQ(pool.Set(9, Obj(2)), 9);
    EXPECT_EQ(pool.Find(9), Obj(1));
}

// A number entered with Set is in use: neither the counter nor the free list
// may hand it out again while it is mapped.
TEST(Id16, NeverHandsOutAMappedIdentifier) {
    Id16 pool;
    pool.Set(2, Obj(1));
    EXPECT_EQ(pool.Alloc(Obj(2)), 1);
    // The counter skips 2, which Set has mapped.
    EXPECT_EQ(pool.Alloc(Obj(3)), 3);
    EXPECT_EQ(pool.Find(2), Obj(1));

    pool.Release(3);      // 3 waits for reuse
    pool.Set(3, Obj(4));  // and is entered again by hand
    // 3 is in the free list but was mapped again by Set, so Alloc passes over it and gives 4.
    EXPECT_EQ(pool.Alloc(Obj(5)), 4);
    EXPECT_EQ(pool.Find(3), Obj(4));
}

TEST(Id16, DoubleReleaseQueuesOnce) {
    Id16 pool;
    pool.Alloc(Obj(1));
    pool.Alloc(Obj(2));
    EXPECT_EQ(pool.Release(1), Obj(1));
    // The second release returns null and does not queue 1 again, so the next two allocations are
    // 1 and then the counter's 3.
    EXPECT_EQ(pool.Release(1), nullptr);
    const uint16_t a = pool.Alloc(Obj(3));
    const uint16_t b = pool.Alloc(Obj(4));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(pool.Find(1), Obj(3));
}

TEST(Id16Concurrency, ParallelAllocAndReleaseGiveDistinctIdentifiers) {
    Id16 pool;
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::vector<uint16_t>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const uint16_t id = pool.Alloc(Obj(t));
                if (id != 0) held[t].push_back(id);
                // Every third round releases the oldest held identifier, so numbers are released
                // and reused while other threads allocate.
                if (i % 3 == 0 && !held[t].empty()) {
                    pool.Release(held[t].front());
                    held[t].erase(held[t].begin());
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<uint16_t> all;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (uint16_t id : held[t]) {
            EXPECT_EQ(pool.Find(id), Obj(t));
            all.insert(id);
        }
        total += held[t].size();
    }
    // No identifier is held by two threads, and the pool's count equals what the threads still
    // hold.
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(pool.Size(), total);
}

}  // namespace
