/*
 * Drives ShortWatchDog with a TestClock. It checks four things: Overdue stays zero while idle and
 * turns into the elapsed time once that reaches the limit given to Start; Expired stays zero for
 * 5000 ms after MarkReported; Stop clears the owning thread; and the name is cut to 63 characters.
 */
#include "common/Shortwatchdog.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

using namespace kelda;

TEST(ShortWatchDogTest, OverdueAtExactlyTheThreshold) {
    platform::TestClock clock(0, 100000);
    ShortWatchDog dog("DataTask", 5000);
    EXPECT_EQ(dog.Overdue(), 0u);
    EXPECT_EQ(dog.Elapsed(), 0u);
    clock.Advance(100000);
    EXPECT_EQ(dog.Overdue(), 0u);  // idle is never overdue
    dog.Start(1000);
    EXPECT_EQ(dog.ThreadId(), platform::CurrentThreadId());
    clock.Advance(999);
    EXPECT_EQ(dog.Elapsed(), 999u);
    EXPECT_EQ(dog.Overdue(), 0u);
    clock.Advance(1);
    // Overdue switches on at exactly the 1000 ms passed to Start, not one tick later.
    EXPECT_EQ(dog.Overdue(), 1000u);
    dog.Stop();
    EXPECT_EQ(dog.Overdue(), 0u);
    EXPECT_EQ(dog.ThreadId(), 0u);
}

TEST(ShortWatchDogTest, ReportedStepStaysQuietForTheReportInterval) {
    // 0xFFFFF000 is 4096 ticks below the wrap, and the test advances 6500, so elapsed time must be
    // counted across it.
    platform::TestClock clock(0, 0xFFFFF000u);  // polls cross the tick wrap
    ShortWatchDog dog("ReadLastBlk", 5000);
    dog.Start(1000);
    clock.Advance(1500);
    EXPECT_EQ(dog.Expired(), 1500u);
    dog.MarkReported();
    clock.Advance(4999);
    // Overdue keeps growing after the report; only Expired goes quiet.
    EXPECT_EQ(dog.Overdue(), 6499u);
    EXPECT_EQ(dog.Expired(), 0u);
    clock.Advance(1);
    EXPECT_EQ(dog.Expired(), 6500u);
}

TEST(ShortWatchDogTest, LongNameIsCutTo63Characters) {
    std::string name(80, 'n');
    ShortWatchDog dog(name.c_str(), 5000);
    EXPECT_EQ(std::string(dog.Name()), name.substr(0, 63));
}

}  // namespace
