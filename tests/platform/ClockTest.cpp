/*
 * Checks the calendar arithmetic that turns civil dates into day counts since 1601-01-01 and back,
 * along with the conversions between file times and SYSTEMTIME. It also checks that a live
 * TestClock replaces every clock reading. Known dates pin exact day numbers and weekdays. A sweep
 * over 1600–2400 shows that consecutive dates get consecutive day numbers and that CivilFromDays
 * undoes DaysFromCivil.
 */
#include <gtest/gtest.h>

#include "platform/Calendar.h"
#include "platform/Clock.h"

namespace {

using platform::SYSTEMTIME;

TEST(Calendar, KnownDates) {
    struct Case {
        uint16_t y, m, d;
        int64_t days;  // since 1601-01-01
        uint16_t dow;
    };
    // Each row gives a date, its day number and its wDayOfWeek, with 0 meaning Sunday. The 2100
    // row shows that February 2100 has no 29th, so 2100-03-01 comes straight after 2100-02-28.
    const Case cases[] = {
        {1601, 1, 1, 0, 1},         // Monday
        {1970, 1, 1, 134774, 4},    // Thursday
        {1980, 1, 1, 138426, 2},    // Tuesday
        {2000, 2, 29, 145790, 2},   // leap day of a 400-year leap
        {2100, 3, 1, 182315, 1},    // 2100 is not a leap year
        {2026, 12, 12, 155573, 6},  // Saturday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::DaysFromCivil(c.y, c.m, c.d), c.days)
            << c.y << "-" << c.m << "-" << c.d;
        SYSTEMTIME st{};
        ASSERT_TRUE(platform::FileTimeToSystemTime(c.days * platform::kFileTicksPerDay, &st));
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.m);
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wDayOfWeek, c.dow);
    }
    // The archive epoch is the file time that the archive's constants are built on.
    EXPECT_EQ(platform::DaysFromCivil(1980, 1, 1) * platform::kFileTicksPerDay,
              119600064000000000LL);
}

TEST(Calendar, RoundTripEveryDayAndRefusesImpossibleDates) {
    // This starts one day before the sweep, so the very first date, 1600-01-01, is also checked
    // for continuity; that date falls before the 1601 epoch and gets a negative count.
    int64_t previous = platform::DaysFromCivil(1599, 12, 31);
    for (int64_t y = 1600; y <= 2400; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned d = 1; d <= platform::DaysInMonth(y, m); ++d) {
                const int64_t days = platform::DaysFromCivil(y, m, d);
                ASSERT_EQ(days, previous + 1);
                previous = days;
                int64_t yy;
                unsigned mm, dd;
                platform::CivilFromDays(days, &yy, &mm, &dd);
                ASSERT_EQ(yy, y);
                ASSERT_EQ(mm, m);
                ASSERT_EQ(dd, d);
            }
        }
    }
    // The brace order is year, month, weekday, day, hour, minute, second, millisecond. 2023 has no
    // February 29, so the conversion must refuse it.
    SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
    int64_t ft = 0;
    EXPECT_FALSE(platform::SystemTimeToFileTime(bad, &ft));
    bad = {2023, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(platform::SystemTimeToFileTime(bad, &ft));
    // A valid leap day is accepted with weekday 0 even though it is not a Sunday, so the weekday
    // is ignored on input; the round trip keeps milliseconds.
    bad = {2024, 2, 0, 29, 23, 59, 59, 999};
    ASSERT_TRUE(platform::SystemTimeToFileTime(bad, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(platform::FileTimeToSystemTime(ft, &back));
    EXPECT_EQ(back.wMilliseconds, 999);
    EXPECT_EQ(back.wSecond, 59);
    // Negative file times, which lie before the epoch, are refused.
    EXPECT_FALSE(platform::FileTimeToSystemTime(-1, &back));
}

TEST(Clock, TestClockDrivesEveryReading) {
    {
        // While this object lives, the clock functions read it instead of the real clock. The tick
        // count starts 16 below the 32-bit limit so that sleeping 0x20 ms carries it past zero.
        platform::TestClock clock(119600064000000000LL, 0xFFFFFFF0u);
        EXPECT_EQ(platform::GetSystemTimeAsFileTime(), 119600064000000000LL);
        EXPECT_EQ(platform::GetTickCount(), 0xFFFFFFF0u);
        const uint32_t start = platform::GetTickCount();
        platform::Sleep(0x20);  // advances the test clock instead of sleeping
        // The tick count wraps; unsigned differences stay right across the wrap.
        EXPECT_EQ(platform::GetTickCount(), 0x10u);
        EXPECT_EQ(platform::GetTickCount() - start, 0x20u);
        EXPECT_EQ(platform::GetSystemTimeAsFileTime(), 119600064000000000LL + 0x20 * 10000);
        // The performance counter starts at 0 under the test clock and moves a million counts per
        // simulated millisecond.
        EXPECT_EQ(platform::QueryPerformanceCounter(), 0x20LL * 1000000);
    }
    // Leaving the block destroyed the TestClock, so readings fall back to the real clock.
    EXPECT_EQ(platform::CurrentTestClock(), nullptr);
    // The real wall clock is after 2020 and the counters move forward.
    EXPECT_GT(platform::GetSystemTimeAsFileTime(),
              platform::DaysFromCivil(2020, 1, 1) * platform::kFileTicksPerDay);
    // This uses the real Sleep; the counter only has to move forward.
    const int64_t p0 = platform::QueryPerformanceCounter();
    platform::Sleep(2);
    EXPECT_GT(platform::QueryPerformanceCounter(), p0);
}

}  // namespace
