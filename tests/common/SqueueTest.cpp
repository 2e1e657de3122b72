/*
 * Checks BrSyncQueue<int> through a subclass whose thread is never started. Capacity 3 shows
 * first-in-first-out order across the ring's wrap and a refused push when full. Stop then runs the
 * body once, so queued items reach Process and Flush, and later pushes are refused.
 */
#include "common/Squeue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using namespace kelda;

// A queue whose thread is never started: Push, Pop and IsEmpty alone.
class IdleQueue : public BrSyncQueue<int> {
public:
    explicit IdleQueue(uint32_t capacity) : BrSyncQueue<int>("Idle", 0, capacity) {}
    // The destructor stops and drains, so items still queued at the end of a test are processed,
    // not lost.
    ~IdleQueue() override { StopAndDrain(); }
    void Process(std::unique_ptr<int> item) override { processed.push_back(*item); }
    void Flush() override { ++flushes; }
    std::vector<int> processed;
    int flushes = 0;
};

TEST(SqueueTest, RingKeepsOrderAcrossTheWrapAndRefusesWhenFull) {
    IdleQueue q(3);
    EXPECT_TRUE(q.IsEmpty());
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(q.Push(std::make_unique<int>(i)));
    // The push fails at capacity 3 and the item is not stored: 4 never comes out of a later Pop.
    EXPECT_FALSE(q.Push(std::make_unique<int>(4)));
    EXPECT_EQ(*q.Pop(), 1);
    EXPECT_EQ(*q.Pop(), 2);
    // After two pops, 5 and 6 take slots past the ring's end, and order must still hold.
    EXPECT_TRUE(q.Push(std::make_unique<int>(5)));
    EXPECT_TRUE(q.Push(std::make_unique<int>(6)));
    EXPECT_EQ(*q.Pop(), 3);
    EXPECT_EQ(*q.Pop(), 5);
    EXPECT_EQ(*q.Pop(), 6);
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_TRUE(q.IsEmpty());
}

TEST(SqueueTest, StopRefusesPushesAndTheLastDrainProcessesWhatWasQueued) {
    auto q = std::make_unique<IdleQueue>(8);
    q->Push(std::make_unique<int>(7));
    q->Push(std::make_unique<int>(8));
    q->Stop();  // never started: the body runs once and drains
    q->WaitFor(platform::kInfinite);
    EXPECT_FALSE(q->Push(std::make_unique<int>(9)));
    EXPECT_EQ(q->processed, (std::vector<int>{7, 8}));
    // At least one flush follows the drain.
    EXPECT_GE(q->flushes, 1);
}

}  // namespace
