/*
 * Tests the time types, which hold either a day number as a double (BrDateTime, BrTime) or a tick
 * count as int64 (BrFileDateTime, BrFileTime), with 10000 ticks to a millisecond. Conversions
 * between the two forms, rounding to milliseconds, saturation on out-of-range or NaN input and the
 * text forms are checked against fixed values. Archive times are seconds counted from the instant
 * that kBaseDayNumber and kFileTime1980 both stand for.
 */
#include "common/Datetime.h"

#include <gtest/gtest.h>

// Both time units together: their shared constants must not clash.
#include "common/Bremtime.h"

#include <cmath>
#include <limits>

namespace {

using namespace kelda;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// One millisecond as a fraction of a day, used to build day numbers with exact millisecond
// offsets.
constexpr double kMsDay = 1.0 / 86400000.0;

TEST(Datetime, SharesTheEpochOfArchiveTime) {
    // A day number and an archive time of the same instant meet through the
    // one file time of 1980-01-01.
    BrFileDateTime ft;
    // 1.5 days past the shared epoch is three halves of kTicksPerDay in ticks and 1.5 × 86400 =
    // 129600 seconds in archive time.
    ft.SetFromDays(kDayNumber1980 + 1.5);
    EXPECT_EQ(ft.Value(), kFileTime1980 + 3 * kTicksPerDay / 2);
    EXPECT_EQ(ArcTimeToDateTime(129600), kBaseDayNumber + 1.5);
}

TEST(Datetime, ToMs) {
    const struct {
        // ToMs rounds halves upward for both signs. 15000 ticks is 1.5 ms and gives 2; -15000 is
        // -1.5 ms and gives -1; -15001 lies just below the half and gives -2. The two extremes
        // show that rounding does not overflow at the int64 limits.
        int64_t ticks, ms;
    } cases[] = {{15000, 2},
                 {-15000, -1},
                 {-15001, -2},
                 {4999, 0},
                 {5000, 1},
                 {-5000, 0},
                 {-5001, -1},
                 {0, 0},
                 {kMax, 922337203685478},
                 {kMin, -922337203685478}};
    for (const auto& c : cases) {
        EXPECT_EQ(BrFileTime(c.ticks).ToMs(), c.ms) << c.ticks;
        EXPECT_EQ(TicksToMs(c.ticks), c.ms) << c.ticks;
    }
    // Day-number classes go through their ticks.
    EXPECT_EQ(BrTime(1.5 * kMsDay).ToMs(), 2);
    // kBaseDayNumber converts to kFileTime1980 ticks, so its millisecond count is that value over
    // 10000.
    EXPECT_EQ(BrDateTime(kBaseDayNumber).ToMs(), kFileTime1980 / 10000);
}

TEST(Datetime, TickRounding) {
    // RoundToMultipleMs(n) rounds to the nearest n ms with halves up. For n = 5 the step is 50000
    // ticks, so 24999 goes down to 0 and 25000 goes up to 50000. A step of zero or below leaves
    // the value unchanged. Where the nearest multiple would fall outside the int64 range, as at
    // kMax and kMin, the value is cut toward zero to a whole millisecond instead.
    const struct {
        int64_t in;
        int32_t n;
        int64_t out;
    } cases[] = {
        {119600064000004999, 1, 119600064000000000},
        {119600064000005000, 1, 119600064000010000},
        {-4999, 1, 0},
        {-5000, 1, 0},  // halves up, also below zero
        {-5001, 1, -10000},
        {-15000, 1, -10000},
        {24999, 5, 0},
        {25000, 5, 50000},
        {123456, 0, 123456},  // no step: unchanged
        {123456, -3, 123456},
        {kMax, 1, kMax - kMax % 10000},
        {kMin, 1, kMin - kMin % 10000},
    };
    for (const auto& c : cases) {
        BrFileDateTime t(c.in);
        t.RoundToMultipleMs(c.n);
        EXPECT_EQ(t.Value(), c.out) << c.in << " / " << c.n;
        // RoundToMs is the n = 1 case of the same rounding.
        if (c.n == 1) {
            BrFileTime s(c.in);
            s.RoundToMs();
            EXPECT_EQ(s.Value(), c.out) << c.in;
        }
    }
}

TEST(Datetime, DayNumberRoundingHalvesUpOnBothSides) {
    // Day numbers round to whole milliseconds with halves up below zero as well: -1.4 ms gives -1
    // and -1.6 ms gives -2. The last case checks that a large whole part still lets its 0.7 ms
    // fraction round up to 1.
    const struct {
        double in;
        int64_t ms;
    } cases[] = {{1.4 * kMsDay, 1},
                 {1.6 * kMsDay, 2},
                 {-1.4 * kMsDay, -1},
                 {-1.6 * kMsDay, -2},
                 {-2.4 * kMsDay, -2},
                 {-0.4 * kMsDay, 0},
                 {29221.0 + 0.7 * kMsDay, 29221LL * 86400000 + 1}};
    for (const auto& c : cases) {
        BrTime t(c.in);
        t.RoundToMs();
        // The rounded value is already a whole millisecond, so llround only removes the error of
        // the double.
        EXPECT_EQ(std::llround(t.Value() * 86400000.0), c.ms) << c.in / kMsDay;
    }
    BrTime multiple(-7.6 * kMsDay);
    multiple.RoundToMultipleMs(5);
    // -7.6 ms goes to -10, the nearer multiple of 5.
    EXPECT_EQ(std::llround(multiple.Value() * 86400000.0), -10);
    BrTime nan(std::numeric_limits<double>::quiet_NaN());
    nan.RoundToMs();
    // NaN passes through rounding unchanged.
    EXPECT_TRUE(std::isnan(nan.Value()));
}

TEST(Datetime, RoundDown) {
    // Rounding down goes toward minus infinity: one tick below zero drops to the previous whole
    // millisecond, -10000 ticks.
    EXPECT_EQ(Time64RoundDownMs(-1, 1), -10000);
    EXPECT_EQ(Time64RoundDownMs(0, 1), 0);
    EXPECT_EQ(Time64RoundDownMs(19999, 1), 10000);
    EXPECT_EQ(Time64RoundDownMs(123456789, 1000), 120000000);
    // A step of zero leaves the value unchanged.
    EXPECT_EQ(Time64RoundDownMs(555, 0), 555);
    // At kMin the floor would fall outside the range, so the value is cut toward zero instead.
    EXPECT_EQ(Time64RoundDownMs(kMin, 1), kMin - kMin % 10000);
}

TEST(Datetime, OtherForm) {
    BrDateTime d(kBaseDayNumber + 1.5);
    EXPECT_EQ(d.ToTicks(), kFileTime1980 + kTicksPerDay * 3 / 2);
    BrFileDateTime f(kFileTime1980 + kTicksPerDay / 4);
    EXPECT_DOUBLE_EQ(f.ToDays(), kBaseDayNumber + 0.25);
    BrFileDateTime g;
    g.SetFromDays(kBaseDayNumber + 2.0);
    EXPECT_EQ(g.Value(), kFileTime1980 + 2 * kTicksPerDay);
    BrDateTime h;
    h.SetFromTicks(kFileTime1980 - kTicksPerDay);
    EXPECT_DOUBLE_EQ(h.Value(), kBaseDayNumber - 1.0);
    BrTime span(0.5);
    EXPECT_EQ(span.ToTicks(), kTicksPerDay / 2);
    // Exact negative values convert exactly (rounding halves up, not trunc).
    BrFileTime s;
    s.SetFromDays(-0.25);
    EXPECT_EQ(s.Value(), -kTicksPerDay / 4);
    EXPECT_EQ(BrTime(-0.25).ToTicks(), -kTicksPerDay / 4);
    EXPECT_EQ(BrDateTime(kBaseDayNumber - 0.5).ToTicks(), kFileTime1980 - kTicksPerDay / 2);
    BrFileDateTime e;
    e.SetFromDays(kBaseDayNumber - 0.75);
    EXPECT_EQ(e.Value(), kFileTime1980 - kTicksPerDay * 3 / 4);
    EXPECT_DOUBLE_EQ(BrFileTime(kTicksPerDay * 3).ToDays(), 3.0);
}

TEST(Datetime, HugeDayNumbersSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Day numbers beyond the tick range clamp to the int64 limits, and NaN converts to zero.
    EXPECT_EQ(BrDateTime(1e300).ToTicks(), kMax);
    EXPECT_EQ(BrDateTime(-1e300).ToTicks(), kMin);
    EXPECT_EQ(BrTime(1e300).ToTicks(), kMax);
    EXPECT_EQ(BrTime(nan).ToTicks(), 0);
    EXPECT_EQ(BrDateTime(1e300).ToSeconds64(), kMax);
    EXPECT_EQ(BrDateTime(nan).ToSeconds64(), 0);
    BrFileTime t;
    t.SetFromDays(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(t.Value(), kMin);
    // Converting the smallest tick value back to days still gives a finite number.
    EXPECT_TRUE(std::isfinite(BrFileDateTime(kMin).ToDays()));
    // Text clamps out-of-range dates to the first and last second it can write and writes NaN as
    // an all-zero date.
    EXPECT_EQ(BrDateTime(1e300).Text(), "9999-12-31 23:59:59");
    EXPECT_EQ(BrDateTime(-1e300).Text(), "0001-01-01 00:00:00");
    EXPECT_EQ(BrDateTime(nan).Text(), "0000-00-00 00:00:00");
    EXPECT_EQ(BrTime(nan).Text(), "0:00:00");
    // Hours beyond 32 bits are printed whole; beyond 64 bits they saturate.
    EXPECT_EQ(BrTime(1e9).Text(), "24000000000:00:00");
    // The hour count saturates at the int64 maximum and takes the sign in front, so the text shows
    // the negated maximum, not kMin.
    EXPECT_EQ(BrTime(-1e300).Text(), "-9223372036854775807:00:00");
}

TEST(Datetime, ToSeconds64) {
    // ToSeconds64 counts from day number 29221: a day later gives 86400, an earlier day clamps to
    // 0, and 1.5 s rounds up to 2.
    EXPECT_EQ(BrDateTime(29221.0).ToSeconds64(), 0);
    EXPECT_EQ(BrDateTime(29222.0).ToSeconds64(), 86400);
    EXPECT_EQ(BrDateTime(29000.0).ToSeconds64(), 0);
    EXPECT_EQ(BrDateTime(29221.0 + 1.5 / 86400).ToSeconds64(), 2);
}

TEST(Datetime, Texts) {
    EXPECT_EQ(DurationToTextC(-3661), "-1:01:01");
    EXPECT_EQ(DurationToTextC(90000), "25:00:00");
    EXPECT_EQ(DurationToTextC(0), "0:00:00");
    EXPECT_EQ(DurationToTextC(59), "0:00:59");
    // The most negative 32-bit duration prints without overflowing when it is negated.
    EXPECT_EQ(DurationToTextC(std::numeric_limits<int32_t>::min()), "-596523:14:08");
    EXPECT_EQ(ArcTimeToTextC(0), "1980-01-01 00:00:00");
    EXPECT_EQ(ArcTimeToTextC(86400 + 3661), "1980-01-02 01:01:01");
    // Negative archive times reach back before the epoch.
    EXPECT_EQ(ArcTimeToTextC(-1), "1979-12-31 23:59:59");
    EXPECT_EQ(ArcTimeToTextC(std::numeric_limits<int32_t>::max()), "2048-01-19 03:14:07");
    EXPECT_EQ(BrDateTime(0.0).Text(), "1899-12-30 00:00:00");
    // Before 1899-12-30 the fraction is the time of day of the whole part.
    EXPECT_EQ(BrDateTime(-1.25).Text(), "1899-12-29 06:00:00");
    // FromArcTime(0) gives the epoch's day number itself.
    EXPECT_EQ(BrDateTime::FromArcTime(0).Value(), kBaseDayNumber);
}

}  // namespace
