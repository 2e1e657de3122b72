/*
 * Tests the archive-time helpers. ArcTime counts seconds from 1980-01-01 with 0 meaning no time,
 * file times count kSecond ticks per second from 1601, and day numbers count days from 1899-12-30.
 * platform::TestClock pins the clock for the Now functions. Cases check the conversions both ways
 * at known dates and on every day from 1980 to 2099, the seconds helpers, and the text forms of
 * times, durations, time spans and day numbers, including parsing time spans back.
 */
#include "common/Bremtime.h"

#include <gtest/gtest.h>

#include "platform/Calendar.h"
#include "platform/Clock.h"

namespace {

using namespace kelda;

// File-time ticks per second, each tick being 100 ns.
constexpr int64_t kSecond = 10000000;

TEST(Bremtime, ArcTimeNowRoundsToTheNearestSecond) {
    struct Case {
        int64_t file_time;
        ArcTime want;
    };
    // 86400*kSecond + 14999999 ticks is 86401.4999999 s past 1980, which rounds down to 86401; the
    // last case is 2000-01-01 at archive time 631152000.
    const Case cases[] = {
        {kFileTime1980 + 5000000, 1},  // 00:00:00.5 rounds up
        {kFileTime1980 + 4999999, 0},  // 00:00:00.4999999 rounds down
        {kFileTime1980 + 86400 * kSecond + 14999999, 86401},
        {0, 0},  // a clock reading 0 gives no time
        {kFileTime1980 + int64_t{631152000} * kSecond, 631152000},  // 2000-01-01
    };
    for (const Case& c : cases) {
        // The clock stays fixed while this object lives, and Time64::Now and UtcNow return its raw
        // tick reading.
        platform::TestClock clock(c.file_time);
        EXPECT_EQ(ArcTimeNow(), c.want) << c.file_time;
        EXPECT_EQ(Time64::Now().ticks, c.file_time);
        EXPECT_EQ(UtcNow().ticks, c.file_time);
    }
    // 631152000 + 45296 is 2000-01-01 12:34:56; ArcTimeToday drops the time of day.
    platform::TestClock clock(kFileTime1980 + (int64_t{631152000} + 45296) * kSecond);
    EXPECT_EQ(ArcTimeToday(), 631152000u);
}

TEST(Bremtime, KnownDatesBothWays) {
    struct Case {
        uint16_t y, mo, d, h, mi, s;
        ArcTime arc;  // seconds since 1970 less 315532800
    };
    // 1831950848 is 2147483648 less 315532800, the moment Unix time passes 2^31; 4294967295 is the
    // largest ArcTime, which falls in 2116.
    const Case cases[] = {
        {1980, 1, 1, 0, 0, 1, 1},
        {1980, 1, 2, 0, 0, 0, 86400},
        {2000, 1, 1, 0, 0, 0, 631152000},
        {2038, 1, 19, 3, 14, 8, 1831950848},
        {2048, 1, 19, 3, 14, 8, 2147483648u},  // past 2^31: read as unsigned
        {2099, 12, 31, 23, 59, 59, 3786911999u},
        {2116, 2, 7, 6, 28, 15, 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arc);
        EXPECT_EQ(SystemTimeToArcTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.arc);
        const platform::SYSTEMTIME st = ArcTimeToSystemTime(c.arc);
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.mo);
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wHour, c.h);
        EXPECT_EQ(st.wMinute, c.mi);
        EXPECT_EQ(st.wSecond, c.s);
        EXPECT_EQ(st.wMilliseconds, 0);
        EXPECT_EQ(ArcTimeToFileTime(c.arc), kFileTime1980 + int64_t{c.arc} * kSecond);
        EXPECT_EQ(FileTimeToArcTime(ArcTimeToFileTime(c.arc)), c.arc);
    }
    // 1980-01-01 00:00:00 coincides with "no time", whose calendar is the epoch.
    EXPECT_EQ(SystemTimeToArcTime(1980, 1, 1, 0, 0, 0), 0u);
    EXPECT_EQ(ArcTimeToSystemTime(0).wYear, 1601);
    EXPECT_EQ(ArcTimeToFileTime(0), 0);
    EXPECT_EQ(FileTimeToArcTime(0), 0u);
    // Dates the calendar refuses give 0.
    EXPECT_EQ(SystemTimeToArcTime(2023, 2, 30, 0, 0, 0), 0u);
    EXPECT_EQ(SystemTimeToArcTime(2023, 13, 1, 0, 0, 0), 0u);
}

TEST(Bremtime, EveryDayFrom1980To2099RoundTrips) {
    // days_seen counts the days walked from 1980-01-01, and start is the ArcTime of the current
    // day's midnight.
    const int64_t day1980 = platform::DaysFromCivil(1980, 1, 1);
    int days_seen = 0;
    for (uint16_t y = 1980; y <= 2099; ++y) {
        for (uint16_t m = 1; m <= 12; ++m) {
            for (uint16_t d = 1; d <= platform::DaysInMonth(y, m); ++d) {
                const ArcTime start = static_cast<ArcTime>(days_seen) * 86400u;
                ++days_seen;
                ASSERT_EQ(platform::DaysFromCivil(y, m, d) - day1980, days_seen - 1);
                for (uint16_t h : {0, 12, 23}) {
                    // Minute and second both equal s, so t adds s*61: at 23:59:59 that is 82800 +
                    // 3599 = 86399, the last second of the day.
                    const uint16_t s = h == 23 ? 59 : 0;
                    const ArcTime t = SystemTimeToArcTime(y, m, d, h, s, s);
                    if (start == 0 && h == 0) continue;  // the "no time" value
                    ASSERT_EQ(t, start + h * 3600u + s * 61u) << y << "-" << m << "-" << d;
                    const platform::SYSTEMTIME st = ArcTimeToSystemTime(t);
                    ASSERT_TRUE(st.wYear == y && st.wMonth == m && st.wDay == d && st.wHour == h &&
                                st.wMinute == s && st.wSecond == s)
                        << y << "-" << m << "-" << d;
                    ASSERT_EQ(ArcTimeDayStart(t), start);
                    // Day number: the whole part is the date, days since 1899-12-30.
                    const double dn = ArcTimeToDateTime(t);
                    // 29221 is the day number of 1980-01-01.
                    ASSERT_EQ(static_cast<int64_t>(dn), 29221 + days_seen - 1);
                    ASSERT_EQ(DateTimeToArcTime(dn), t);
                }
                if (start != 0) {
                    ASSERT_EQ(DateTimeToArcTime(29221.0 + days_seen - 1), start);
                }
            }
        }
    }
    // 120 years of 365 days plus 30 leap days, from 1980 to 2096 with 2000 included.
    EXPECT_EQ(days_seen, 43830);
}

TEST(Bremtime, DayNumberEdges) {
    EXPECT_EQ(DateTimeToArcTime(29221.0), 0u);  // first second of 1980 reads as no time
    EXPECT_EQ(DateTimeToArcTime(0.0), 0u);
    EXPECT_EQ(ArcTimeToDateTime(0), 0.0);
    EXPECT_EQ(DateTimeToArcTime(36526.0), 631152000u);  // 2000-01-01
    // Half a day adds 43200 seconds.
    EXPECT_EQ(DateTimeToArcTime(36526.5), 631152000u + 43200);
    EXPECT_EQ(ArcTimeToDateTime(86400), 29222.0);
    // Before 1980 the low 32 bits are kept.
    // (truncation toward zero: -86399.5 gives -86399).
    EXPECT_EQ(DateTimeToArcTime(29220.0), static_cast<ArcTime>(-86399));
    EXPECT_EQ(DateTimeToArcTime(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Bremtime, SecondsHelpers) {
    // DaysToSeconds rounds to the nearest second: 0.4 s gives 0 and 0.5 s gives 1.
    EXPECT_EQ(DaysToSeconds(1.5), 129600);
    EXPECT_EQ(DaysToSeconds(0.4 / 86400), 0);
    EXPECT_EQ(DaysToSeconds(0.5 / 86400), 1);
    EXPECT_EQ(HmsToSeconds(1, 2, 3), 3723);
    // 90061 = 86400 + 3600 + 60 + 1; a negative day count gives a negative total.
    EXPECT_EQ(DhmsToSeconds(1, 1, 1, 1), 90061);
    EXPECT_EQ(DhmsToSeconds(-1, 0, 0, 0), -86400);
}

TEST(Bremtime, ArcTimeTexts) {
    EXPECT_EQ(ArcTimeToText(86400), "1980-01-02 00:00:00");
    // No time prints as an all-zero date.
    EXPECT_EQ(ArcTimeToText(0), "0000-00-00 00:00:00");
    EXPECT_EQ(ArcTimeToText(3786911999u), "2099-12-31 23:59:59");
    EXPECT_EQ(ArcTimeToTextA(1), "1980-01-01 00:00:01");
    EXPECT_EQ(ArcTimeRefToTextB(631152000u + 3723), "2000-01-01 01:02:03");
    // The second argument adds a fraction of a second, and 0 gives .000.
    EXPECT_EQ(ArcTimeTicksToText(10, 3), "1980-01-01 00:00:10.165");
    EXPECT_EQ(ArcTimeTicksToText(10, 0), "1980-01-01 00:00:10.000");
}

TEST(Bremtime, DurationTexts) {
    // Hours are not wrapped into days (360000 s is 100:00:00), and the most negative int32,
    // 2147483648 s, prints as 596523 h 14 min 8 s.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "00:00:00"},  {-3661, "-01:01:01"}, {360000, "100:00:00"},
        {59, "00:00:59"}, {86399, "23:59:59"},  {-2147483647 - 1, "-596523:14:08"},
    };
    for (const auto& [s, text] : cases)
        EXPECT_EQ(DurationToText(s), text) << s;
    EXPECT_EQ(DurationToTextA(61), "00:01:01");
}

TEST(Bremtime, TimeSpanTexts) {
    // Zero units are left out and zero itself prints as "0"; INT32_MIN is 24855 days (2147472000
    // s) plus 11648 s, which is 3H14M8S.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0"},     {-90061, "-1D1H1M1S"}, {3600, "1H"},    {93784, "1D2H3M4S"},
        {7200, "2H"}, {45, "45S"},           {86460, "1D1M"}, {-2147483647 - 1, "-24855D3H14M8S"},
    };
    for (const auto& [s, text] : cases) {
        EXPECT_EQ(DurationToTextExt(s), text) << s;
        EXPECT_EQ(TimeSpanToText(s),
                  std::u16string(text, text + std::char_traits<char>::length(text)));
        // The text reads back as the same duration.
        const TimeSpan back = ParseTimeSpan(std::string_view(text));
        EXPECT_TRUE(back.valid) << text;
        EXPECT_EQ(back.seconds, s) << text;
    }
}

TEST(Bremtime, ParseTimeSpan) {
    struct Case {
        const char* text;
        bool valid;
        int32_t seconds;
    };
    // Terms add or subtract by their sign, and a bare number counts seconds: 10s-1m is 10 - 60 =
    // -50 and 1H-30 is 3600 - 30 = 3570. w is a week (2w = 1209600) and g counts as an hour.
    // Totals beyond int32 are invalid; 99999W would be about 6.0e10 s.
    const Case cases[] = {
        {"1D12H", true, 129600},
        {"90", true, 90},
        {"-5M", true, -300},
        {"1H+30M", true, 5400},
        {"1d 12h", true, 129600},  // units trimmed and case-blind
        {"  2w ", true, 1209600},
        {"1g", true, 3600},
        {"10s-1m", true, -50},
        {"1H-30", true, 3570},
        {"", true, 0},
        {"   ", true, 0},
        {"+", true, 0},
        {"5X", false, 0},
        {"H", false, 0},      // a unit without a number
        {"2 30M", false, 0},  // the blank after 2 is an empty unit
        {"1HH", false, 0},
        {"1D-H", false, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},  // beyond 32 bits
        {"99999W", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TimeSpan r = ParseTimeSpan(std::string_view(c.text));
        EXPECT_EQ(r.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(r.seconds, c.seconds);
        }
    }
    const TimeSpan wide = ParseTimeSpan(std::u16string_view(u"1d 12h"));
    EXPECT_TRUE(wide.valid);
    EXPECT_EQ(wide.seconds, 129600);
    // The wide form rejects a non-ASCII unit letter.
    EXPECT_FALSE(ParseTimeSpan(std::u16string_view(u"1\u0105")).valid);
}

TEST(Bremtime, Time64Texts) {
    // Magnitudes up to one day (864000000000 ticks) print as signed durations; -15000000 ticks is
    // -1.5 s.
    EXPECT_EQ(Time64ToTextAuto(Time64{-15000000}), "-00:00:01.500");
    EXPECT_EQ(Time64ToTextAuto(Time64{kFileTime1980 + 12500000}), "1980-01-01 00:00:01.250");
    EXPECT_EQ(Time64ToTextAuto(Time64{0}), "00:00:00.000");
    EXPECT_EQ(Time64ToTextAuto(Time64{864000000000}), "24:00:00.000");
    EXPECT_EQ(Time64ToTextAuto(Time64{-864000000000}), "-24:00:00.000");
    // 36610009999 ticks is 3661.0009999 s, and the fraction is cut to .000 rather than rounded.
    EXPECT_EQ(Time64ToTextAutoB(Time64{36610009999}), "01:01:01.000");
    // One tick beyond a day is a date (1601-01-02, before archive time).
    EXPECT_EQ(Time64ToTextAuto(Time64{864000000001}), "1601-01-02 00:00:00.000");

    // 9999999 ticks is .9999999 s and prints as .999, so milliseconds are truncated.
    EXPECT_EQ(Time64DateText(Time64{kFileTime1980 + 86400 * kSecond + 9999999}),
              "1980-01-02 00:00:00.999");
    EXPECT_EQ(Time64DateText(Time64{0}), "0000-00-00 00:00:00.000");
    // The first second of 1980 is archive time 0 and prints as no time.
    EXPECT_EQ(Time64DateText(Time64{kFileTime1980 + 1230000}), "0000-00-00 00:00:00.123");
    // Before 1980 the file time's own date (no wrapped archive time).
    EXPECT_EQ(Time64DateText(Time64{116444736000000000LL + 20000}), "1970-01-01 00:00:00.002");
    EXPECT_EQ(Time64DateText(Time64{-5}), "0000-00-00 00:00:00.999");
}

bool SummerPlusTwoHours(int64_t utc, int64_t* local) {
    *local = utc + 2 * 3600 * kSecond;
    return true;
}

TEST(Bremtime, Time64LocalTextUsesTheInstalledConversion) {
    const Time64 t{kFileTime1980 + int64_t{631152000} * kSecond + 5000000};
    // Without an installed conversion the local text equals UTC and ends in W; with
    // SummerPlusTwoHours it is two hours later and ends in S; passing nullptr brings back the
    // first form.
    EXPECT_EQ(Time64LocalText(t), "2000-01-01 00:00:00.500W");
    SetUtcToLocal(&SummerPlusTwoHours);
    EXPECT_EQ(Time64LocalText(t), "2000-01-01 02:00:00.500S");
    SetUtcToLocal(nullptr);
    EXPECT_EQ(Time64LocalText(t), "2000-01-01 00:00:00.500W");
}

TEST(Bremtime, DayNumberTexts) {
    // 1/1024 day is 84.375 s; 0.1 day is 8640 s, printed as 02:24:00.000 even though 0.1 has no
    // exact binary form. Magnitudes up to 1 print as durations and larger ones as dates, with
    // 29221.0 printing as the all-zero date.
    const std::pair<double, const char*> cases[] = {
        {1.0 / 1024, "00:01:24.375"},
        {-1.0 / 1024, "-00:01:24.375"},
        {-0.5, "-12:00:00.000"},
        {1.0, "24:00:00.000"},
        {-1.0, "-24:00:00.000"},
        {0.0, "00:00:00.000"},
        {36526.5, "2000-01-01 12:00:00.000"},
        {0.1, "02:24:00.000"},  // not 02:23:59.999
        {-0.7, "-16:48:00.000"},
        {36526.1, "2000-01-01 02:24:00.000"},
        {29221.0 + 1.0 / 86400, "1980-01-01 00:00:01.000"},
        {29221.0, "0000-00-00 00:00:00.000"},
        {36526.0 + 1.0 / 1024, "2000-01-01 00:01:24.375"},
    };
    for (const auto& [d, text] : cases)
        EXPECT_EQ(DateTimeRefToTextA(d), text) << d;
}

}  // namespace
