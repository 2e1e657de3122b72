#include "common/Threadstat.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/Threadcounters.h"
#include "platform/Thread.h"

namespace {

using namespace kelda;

// Checks ThreadStat's time samples of the calling thread and of an ended thread, and
// ThreadCounter's accumulators. Each ReadTimes moves the current sample to the previous one before
// reading a new one. Creation time stays fixed between samples, and user plus kernel time never
// decreases.
TEST(ThreadStatTest, SamplesOfTheCallingThreadMoveCurrentToPrevious) {
    ThreadStat stat;
    EXPECT_EQ(stat.ThreadId(), platform::CurrentThreadId());
    stat.ReadTimes();
    ThreadStat::Sample first = stat.Current();
    EXPECT_GT(first.creation, 0);
    EXPECT_GT(first.sample, first.creation);
    // volatile keeps the loop from being dropped, so CPU time really passes between the two
    // samples.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 5000000; ++i)
        spin = spin + static_cast<uint64_t>(i);
    stat.ReadTimes();
    EXPECT_EQ(stat.Previous().creation, first.creation);
    EXPECT_EQ(stat.Previous().user, first.user);
    EXPECT_GE(stat.Current().user + stat.Current().kernel, first.user + first.kernel);
    EXPECT_EQ(stat.LastError(), 0u);
}

TEST(ThreadStatTest, EndedThreadGivesZeroTimesAndAnError) {
    uint32_t tid = 0;
    // The thread is joined before ThreadStat is built, so the id names a thread that has ended.
    // Reading it sets an error and leaves all times at zero.
    std::thread([&] { tid = platform::CurrentThreadId(); }).join();
    ThreadStat stat(tid);
    stat.ReadTimes();
    EXPECT_NE(stat.LastError(), 0u);
    EXPECT_EQ(stat.Current().creation, 0);
    EXPECT_EQ(stat.Current().user, 0);
}

TEST(ThreadCounterTest, AccumulatorsAddAndReset) {
    ThreadCounter c;
    c.AddCount();
    c.AddCount(2);
    c.Add(0, 10);
    c.Add(3, 7);
    // Only indexes 0 to 3 are stored, so index 4 changes nothing and Value(4) reads 0.
    c.Add(4, 99);  // out of range: ignored
    EXPECT_EQ(c.Count(), 3u);
    EXPECT_EQ(c.Value(0), 10u);
    EXPECT_EQ(c.Value(3), 7u);
    EXPECT_EQ(c.Value(4), 0u);
    // Reset zeroes both the count and every value.
    c.Reset();
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(c.Value(3), 0u);
}

}  // namespace
