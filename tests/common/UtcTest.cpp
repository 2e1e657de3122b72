#include "common/Utc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "platform/Calendar.h"
#include "platform/ScopedState.h"

namespace {

using kelda::GetLogHook;
using kelda::LogHookFn;
using kelda::SetLogHook;
using kelda::LocalAndUTC;
using platform::SYSTEMTIME;
using platform::TIME_ZONE_INFORMATION;

constexpr int64_t kDays1980 = 138426;  // 1980-01-01 in days since 1601-01-01
constexpr int64_t kDays1899 = 109205;  // 1899-12-30

// Archive time (seconds since 1980-01-01) of a calendar time.
int64_t Arc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return (platform::DaysFromCivil(y, mo, d) - kDays1980) * 86400 + h * 3600 + mi * 60 + s;
}
int32_t Arc32(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return static_cast<int32_t>(Arc(y, mo, d, h, mi, s));
}
// Day number (days since 1899-12-30) of a calendar time.
double Day(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return static_cast<double>(platform::DaysFromCivil(y, mo, d) - kDays1899) +
           (h * 3600 + mi * 60 + s) / 86400.0;
}
int64_t Ms(double day) {
    return std::llround(day * 86400000.0);
}

TIME_ZONE_INFORMATION Zone(const char* rule) {
    TIME_ZONE_INFORMATION tzi;
    EXPECT_TRUE(platform::TimeZoneFromPosixRule(rule, &tzi));
    return tzi;
}

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* kBangkok = "<+07>-7";

struct ToLocalCase {
    int64_t utc;
    int64_t local;
    bool daylight;
};
struct ToUtcCase {
    int64_t local;
    bool second;
    int64_t utc;
    bool daylight;
};

void CheckZone(const LocalAndUTC& z, const std::vector<ToLocalCase>& to_local,
               const std::vector<ToUtcCase>& to_utc) {
    for (const auto& c : to_local) {
        SCOPED_TRACE(c.utc);
        int32_t local = 0;
        EXPECT_EQ(z.ToLocal(static_cast<int32_t>(c.utc), &local), c.daylight);
        EXPECT_EQ(local, c.local);
        // The same on day numbers and on file times.
        double dl = 0;
        EXPECT_EQ(z.DateTimeToLocal(&dl, 29221.0 + c.utc / 86400.0), c.daylight);
        EXPECT_EQ(Ms(dl), Ms(29221.0 + c.local / 86400.0));
        int64_t fl = 0;
        const int64_t f1980 = 119600064000000000LL;
        EXPECT_EQ(z.FileTimeToLocal(f1980 + c.utc * 10000000, &fl), c.daylight);
        EXPECT_EQ(fl, f1980 + c.local * 10000000);
    }
    for (const auto& c : to_utc) {
        SCOPED_TRACE(testing::Message() << c.local << " second=" << c.second);
        int32_t utc = 0;
        EXPECT_EQ(z.ToUTC(static_cast<int32_t>(c.local), &utc, c.second), c.daylight);
        EXPECT_EQ(utc, c.utc);
        double du = 0;
        EXPECT_EQ(z.DateTimeToUTC(&du, c.second, 29221.0 + c.local / 86400.0), c.daylight);
        EXPECT_EQ(Ms(du), Ms(29221.0 + c.utc / 86400.0));
        int64_t fu = 0;
        const int64_t f1980 = 119600064000000000LL;
        EXPECT_EQ(z.FileTimeToUTC(f1980 + c.local * 10000000, &fu, c.second), c.daylight);
        EXPECT_EQ(fu, f1980 + c.utc * 10000000);
    }
}

TEST(LocalAndUTC, CentralEuropeAcrossBothChanges) {
    const LocalAndUTC z(Zone(kCentralEurope));
    EXPECT_FALSE(z.NoDaylight());
    EXPECT_TRUE(z.DaylightInsideYear());
    EXPECT_EQ(z.HalfShiftSeconds(), 1800);
    CheckZone(z,
              {
                  // 2026-03-29: clocks go forward at 01:00 UTC.
                  {Arc(2026, 3, 29, 0, 59, 59), Arc(2026, 3, 29, 1, 59, 59), false},
                  {Arc(2026, 3, 29, 1, 0, 0), Arc(2026, 3, 29, 3, 0, 0), true},
                  // 2026-10-25: clocks go back at 01:00 UTC.
                  {Arc(2026, 10, 25, 0, 59, 59), Arc(2026, 10, 25, 2, 59, 59), true},
                  {Arc(2026, 10, 25, 1, 0, 0), Arc(2026, 10, 25, 2, 0, 0), false},
                  {Arc(2026, 1, 15, 12), Arc(2026, 1, 15, 13), false},
                  {Arc(2026, 7, 15, 12), Arc(2026, 7, 15, 14), true},
                  // The local year begins at 23:00 UTC.
                  {Arc(2026, 12, 31, 23, 0, 0), Arc(2027, 1, 1, 0, 0, 0), false},
              },
              {
                  // Repeated hour: first reading daylight, second standard.
                  {Arc(2026, 10, 25, 2, 30), false, Arc(2026, 10, 25, 0, 30), true},
                  {Arc(2026, 10, 25, 2, 30), true, Arc(2026, 10, 25, 1, 30), false},
                  {Arc(2026, 10, 25, 1, 59, 59), true, Arc(2026, 10, 24, 23, 59, 59), true},
                  {Arc(2026, 10, 25, 3, 0), false, Arc(2026, 10, 25, 2, 0), false},
                  // Skipped hour counts as standard time.
                  {Arc(2026, 3, 29, 2, 30), false, Arc(2026, 3, 29, 1, 30), false},
                  {Arc(2026, 3, 29, 2, 30), true, Arc(2026, 3, 29, 1, 30), false},
                  {Arc(2026, 3, 29, 1, 59, 59), false, Arc(2026, 3, 29, 0, 59, 59), false},
                  {Arc(2026, 3, 29, 3, 0), false, Arc(2026, 3, 29, 1, 0), true},
                  {Arc(2026, 3, 29, 3, 0), true, Arc(2026, 3, 29, 1, 0), true},
              });
}

TEST(LocalAndUTC, SouthernHemisphere) {
    const LocalAndUTC z(Zone(kSydney));
    EXPECT_FALSE(z.DaylightInsideYear());
    CheckZone(z,
              {
                  // 2026-04-05 03:00 AEDT, 2026-04-04 16:00 UTC: back to standard.
                  {Arc(2026, 4, 4, 15, 59, 59), Arc(2026, 4, 5, 2, 59, 59), true},
                  {Arc(2026, 4, 4, 16, 0, 0), Arc(2026, 4, 5, 2, 0, 0), false},
                  // 2026-10-04 02:00 AEST, 2026-10-03 16:00 UTC: forward to daylight.
                  {Arc(2026, 10, 3, 15, 59, 59), Arc(2026, 10, 4, 1, 59, 59), false},
                  {Arc(2026, 10, 3, 16, 0, 0), Arc(2026, 10, 4, 3, 0, 0), true},
                  {Arc(2026, 1, 15, 0), Arc(2026, 1, 15, 11), true},
                  {Arc(2026, 7, 15, 0), Arc(2026, 7, 15, 10), false},
                  // The first second of a new local year takes that year's record.
                  {Arc(2026, 12, 31, 13, 0, 0), Arc(2027, 1, 1, 0, 0, 0), true},
                  {Arc(2026, 12, 31, 12, 59, 59), Arc(2026, 12, 31, 23, 59, 59), true},
              },
              {
                  {Arc(2026, 4, 5, 2, 30), false, Arc(2026, 4, 4, 15, 30), true},
                  {Arc(2026, 4, 5, 2, 30), true, Arc(2026, 4, 4, 16, 30), false},
                  {Arc(2026, 10, 4, 2, 30), false, Arc(2026, 10, 3, 16, 30), false},
                  {Arc(2026, 10, 4, 3, 0), false, Arc(2026, 10, 3, 16, 0), true},
                  {Arc(2027, 1, 1, 0, 0), false, Arc(2026, 12, 31, 13, 0), true},
                  {Arc(2026, 7, 1, 0, 0), true, Arc(2026, 6, 30, 14, 0), false},
              });
}

TEST(LocalAndUTC, ZoneWithoutDaylightSaving) {
    const LocalAndUTC z(Zone(kBangkok));
    EXPECT_TRUE(z.NoDaylight());
    CheckZone(z,
              {
                  {Arc(2026, 3, 29, 1, 0), Arc(2026, 3, 29, 8, 0), false},
                  {Arc(2026, 7, 1, 0, 0), Arc(2026, 7, 1, 7, 0), false},
                  {Arc(1975, 1, 1, 0, 0), Arc(1975, 1, 1, 7, 0), false},
              },
              {
                  {Arc(2026, 10, 25, 2, 30), false, Arc(2026, 10, 24, 19, 30), false},
                  {Arc(2026, 10, 25, 2, 30), true, Arc(2026, 10, 24, 19, 30), false},
              });
}

// A brute-force check over the archive-time range: daylight time in central
// Europe runs from the last Sunday of March 01:00 UTC to the last Sunday of
// October 01:00 UTC; the three tables agree with it and with each other.
TEST(LocalAndUTC, CentralEuropeAgreesWithTheRuleEveryQuarterHour) {
    const LocalAndUTC z(Zone(kCentralEurope));
    auto last_sunday = [](int y, unsigned m) {
        unsigned d = platform::DaysInMonth(y, m);
        while ((platform::DaysFromCivil(y, m, d) + 1) % 7 != 0)
            --d;
        return d;
    };
    for (int y = 1980; y <= 2047; ++y) {
        const int64_t begin = Arc(y, 3, last_sunday(y, 3), 1);
        const int64_t end = Arc(y, 10, last_sunday(y, 10), 1);
        for (int64_t t = Arc(y, 1, 1); t < Arc(y + 1, 1, 1); t += 900) {
            const bool daylight = begin <= t && t < end;
            int32_t local = 0;
            ASSERT_EQ(z.ToLocal(static_cast<int32_t>(t), &local), daylight) << t;
            ASSERT_EQ(local, t + (daylight ? 7200 : 3600)) << t;
            int32_t back = 0;
            z.ToUTC(local, &back, !daylight);
            ASSERT_EQ(back, t) << t;
        }
    }
}

// The three tables (seconds, file times, day numbers) give the same answers,
// also at the edges of the table.
TEST(LocalAndUTC, ThreeFormsAgree) {
    for (const char* rule : {kCentralEurope, kSydney}) {
        const LocalAndUTC z(Zone(rule));
        const int64_t f1980 = 119600064000000000LL;
        for (int64_t t = Arc(1977, 6, 1); t < Arc(2048, 1, 1); t += 13 * 3600 + 17) {
            SCOPED_TRACE(testing::Message() << rule << " " << t);
            int32_t s = 0;
            const bool ds = z.ToLocal(static_cast<int32_t>(t), &s);
            int64_t f = 0;
            ASSERT_EQ(z.FileTimeToLocal(f1980 + t * 10000000, &f), ds);
            ASSERT_EQ(f, f1980 + int64_t{s} * 10000000);
            double d = 0;
            ASSERT_EQ(z.DateTimeToLocal(&d, 29221.0 + t / 86400.0), ds);
            ASSERT_EQ(Ms(d), Ms(29221.0 + s / 86400.0));
            for (bool second : {false, true}) {
                const bool us = z.ToUTC(static_cast<int32_t>(t), &s, second);
                ASSERT_EQ(z.FileTimeToUTC(f1980 + t * 10000000, &f, second), us);
                ASSERT_EQ(f, f1980 + int64_t{s} * 10000000);
                ASSERT_EQ(z.DateTimeToUTC(&d, second, 29221.0 + t / 86400.0), us);
                ASSERT_EQ(Ms(d), Ms(29221.0 + s / 86400.0));
            }
        }
    }
}

TEST(LocalAndUTC, TableRange1979To2100) {
    const LocalAndUTC z(Zone(kCentralEurope));
    EXPECT_EQ(z.FileTimeRecord(1979).local_year_start,
              platform::DaysFromCivil(1979, 1, 1) * platform::kFileTicksPerDay);
    EXPECT_EQ(z.SecondRecord(1979).local_year_start, -31536000);
    EXPECT_EQ(z.DayRecord(1979).local_year_start, 28856.0);
    EXPECT_EQ(z.DayRecord(2100).local_year_start, 73051.0);
    // 2100: last Sunday of March is the 28th, of October the 31st.
    EXPECT_EQ(Ms(z.DayRecord(2100).utc_dst_begin), Ms(Day(2100, 3, 28, 1)));
    EXPECT_EQ(Ms(z.DayRecord(2100).utc_dst_end), Ms(Day(2100, 10, 31, 1)));
    EXPECT_EQ(z.SecondRecord(1979).utc_dst_begin, Arc(1979, 3, 25, 1));
    // Entries after 2038 are kept whole, not wrapped to 32 bits.
    EXPECT_EQ(z.SecondRecord(2100).local_year_start, Arc(2100, 1, 1));

    double local = 0;
    EXPECT_TRUE(z.DateTimeToLocal(&local, Day(1979, 7, 1)));
    EXPECT_TRUE(z.DateTimeToLocal(&local, Day(2099, 7, 1)));
    EXPECT_EQ(Ms(local), Ms(Day(2099, 7, 1, 2)));
    // Outside the table: standard offset, no daylight.
    EXPECT_FALSE(z.DateTimeToLocal(&local, Day(1970, 7, 1)));
    EXPECT_EQ(Ms(local), Ms(Day(1970, 7, 1, 1)));
    EXPECT_FALSE(z.DateTimeToLocal(&local, Day(2150, 7, 1)));
    EXPECT_EQ(Ms(local), Ms(Day(2150, 7, 1, 1)));
    int32_t l32 = 0;
    EXPECT_TRUE(z.ToLocal(Arc32(1979, 7, 1), &l32));
    EXPECT_TRUE(z.ToLocal(Arc32(2047, 7, 1), &l32));
    EXPECT_FALSE(z.ToLocal(Arc32(1970, 7, 1), &l32));
}

TEST(LocalAndUTC, ExtremeInputsAreDefined) {
    const LocalAndUTC z(Zone(kSydney));
    int32_t out = 0;
    z.ToLocal(std::numeric_limits<int32_t>::max(), &out);
    EXPECT_EQ(out, std::numeric_limits<int32_t>::max());  // saturated
    z.ToUTC(std::numeric_limits<int32_t>::min(), &out, false);
    EXPECT_EQ(out, std::numeric_limits<int32_t>::min());  // saturated
    int64_t ft = 0;
    z.FileTimeToLocal(std::numeric_limits<int64_t>::max(), &ft);
    EXPECT_EQ(ft, std::numeric_limits<int64_t>::max());
    z.FileTimeToUTC(std::numeric_limits<int64_t>::min(), &ft, true);
    EXPECT_EQ(ft, std::numeric_limits<int64_t>::min());
    double d = 0;
    EXPECT_FALSE(z.DateTimeToLocal(&d, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(std::isnan(d));
    EXPECT_FALSE(z.DateTimeToUTC(&d, false, std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(std::isinf(d));
    EXPECT_FALSE(z.DateTimeToLocal(&d, 1e300));
}

TEST(LocalAndUTC, TransitionInstant) {
    auto rule = [](uint16_t month, uint16_t week, uint16_t dow, uint16_t hour) {
        SYSTEMTIME st{};
        st.wMonth = month;
        st.wDay = week;
        st.wDayOfWeek = dow;
        st.wHour = hour;
        return st;
    };
    auto ft = [](int y, unsigned m, unsigned d, int h) {
        return platform::DaysFromCivil(y, m, d) * platform::kFileTicksPerDay + h * 36000000000LL;
    };
    const struct {
        SYSTEMTIME rule;
        int year;
        int64_t expected;
    } cases[] = {
        // May 2026 ends on a Sunday: one day back from June 1.
        {rule(5, 5, 0, 2), 2026, ft(2026, 5, 31, 2)},
        // June 1 2026 is a Monday: the last Monday of May is seven days back.
        {rule(5, 5, 1, 2), 2026, ft(2026, 5, 25, 2)},
        // December rule: last Sunday of December of the same year.
        {rule(12, 5, 0, 3), 2026, ft(2026, 12, 27, 3)},
        {rule(3, 2, 0, 2), 2026, ft(2026, 3, 8, 2)},
        {rule(3, 1, 0, 2), 2026, ft(2026, 3, 1, 2)},
        {rule(11, 1, 0, 2), 2026, ft(2026, 11, 1, 2)},
        {rule(2, 4, 6, 0), 2024, ft(2024, 2, 24, 0)},
        {rule(0, 5, 0, 2), 2026, 0},
        {rule(3, 0, 0, 2), 2026, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalAndUTC::TransitionInstant(c.rule, c.year), c.expected)
            << c.rule.wMonth << "." << c.rule.wDay << "." << c.rule.wDayOfWeek;
    }
}

TEST(LocalAndUTC, RoundToMillisecond) {
    const double ms = 1.0 / 86400000.0;
    const struct {
        double in;
        int64_t ms;
    } cases[] = {{1.4 * ms, 1},
                 {1.6 * ms, 2},
                 {-1.4 * ms, -1},
                 {-1.6 * ms, -2},
                 {29221.0 + 0.2 * ms, 29221LL * 86400000},
                 {0.0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Ms(LocalAndUTC::RoundToMillisecond(c.in)), c.ms) << c.in;
    }
}

// Zone records built directly, as the platform hands them over.
TEST(LocalAndUTC, DaylightBehindStandardRecord) {
    // Dublin as a raw record with negative daylight saving: standard IST
    // (UTC+1), "daylight" GMT in winter.
    TIME_ZONE_INFORMATION tzi{};
    tzi.Bias = -60;
    tzi.DaylightBias = 60;
    tzi.DaylightDate.wMonth = 10;
    tzi.DaylightDate.wDay = 5;
    tzi.DaylightDate.wHour = 2;
    tzi.StandardDate.wMonth = 3;
    tzi.StandardDate.wDay = 5;
    tzi.StandardDate.wHour = 1;
    const LocalAndUTC z(tzi);
    int32_t local = 0;
    // Summer: standard IST, UTC+1.
    EXPECT_FALSE(z.ToLocal(Arc32(2026, 7, 1, 12), &local));
    EXPECT_EQ(local, Arc(2026, 7, 1, 13));
    // Winter: GMT.
    EXPECT_TRUE(z.ToLocal(Arc32(2026, 1, 15, 12), &local));
    EXPECT_EQ(local, Arc(2026, 1, 15, 12));
    // The normalised rule gives the same local times.
    const LocalAndUTC n(Zone("IST-1GMT0,M10.5.0,M3.5.0/1"));
    for (int64_t t = Arc(2026, 1, 1); t < Arc(2027, 1, 1); t += 1800) {
        int32_t a = 0, b = 0;
        z.ToLocal(static_cast<int32_t>(t), &a);
        n.ToLocal(static_cast<int32_t>(t), &b);
        ASSERT_EQ(a, b) << t;
    }
}

std::vector<std::string>& LoggedLines() {
    static std::vector<std::string> lines;
    return lines;
}
void CaptureLog(uint16_t level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    LoggedLines().push_back(std::to_string(level) + " " + text);
}

// The machine's zone is read through $TZ; a zone that cannot be read falls
// back to UTC and says so once in the program log.
TEST(LocalAndUTC, MachineZoneFallbackGoesToTheProgramLog) {
    const LogHookFn old_hook = GetLogHook();
    // The log hooks and $TZ go back however the test ends.
    const kelda_test::AtScopeEnd hooks([old_hook] {
        SetLogHook(old_hook);
        platform::SetTimeZoneLogHook(nullptr);
    });
    kelda_test::ScopedEnv env;
    platform::SetTimeZoneLogHook(nullptr);
    SetLogHook(&CaptureLog);
    LoggedLines().clear();

    env.Set("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3");
    const LocalAndUTC sydney;
    EXPECT_EQ(sydney.StandardOffsetSeconds(), -36000);
    EXPECT_TRUE(LoggedLines().empty());

    env.Set("TZ", "No/Such_Zone");
    const LocalAndUTC fallback;
    EXPECT_TRUE(fallback.NoDaylight());
    EXPECT_EQ(fallback.StandardOffsetSeconds(), 0);
    ASSERT_EQ(LoggedLines().size(), 1u);
    EXPECT_NE(LoggedLines()[0].find("No/Such_Zone"), std::string::npos);
}

}  // namespace

namespace {

// Sets $TZ for the C library while it lives.
class CLibraryZone {
public:
    explicit CLibraryZone(const char* rule) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", rule, 1);
        tzset();
    }
    ~CLibraryZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr int64_t kUnix1980 = 315532800;  // 1980-01-01 in seconds since 1970

// Step of the comparison with the C library: every 15 minutes unless
// KELDA_ZONE_CHECK_STEP asks for another number of seconds.
int64_t ZoneCheckStep() {
    const char* v = std::getenv("KELDA_ZONE_CHECK_STEP");
    const long step = v ? std::strtol(v, nullptr, 10) : 0;
    return step > 0 ? step : 900;
}

}  // namespace

// Every archive time, 1980 to 2116, converts as the C library's rules for
// the same zone say: the local time, the daylight flag and the way back
// (the repeated hour's first reading is the daylight one).
TEST(LocalAndUTC, ArchiveTimesAgreeWithTheCLibraryOverTheWholeRange) {
    const char* rules[] = {
        "EST5EDT,M3.2.0,M11.1.0",                  // Eastern US
        kCentralEurope,                            // central Europe
        kSydney,                                   // south: daylight over the new year
        "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",    // Lord Howe: a half-hour change
        // Changes late on 31 December, where a year of 365.25 days is off.
        "<+00>0<+01>,M3.5.0/1,M12.5.3/23",
        "<+00>0<+01>,M12.5.3/13,M3.5.0/1",
    };
    const int64_t step = ZoneCheckStep();
    for (const char* rule : rules) {
        const LocalAndUTC z(Zone(rule));
        const CLibraryZone libc(rule);
        int64_t daylight_seen = 0, samples = 0;
        for (int64_t t = 1; t <= 0xFFFFFFFFLL; t += step) {
            const time_t unix_time = static_cast<time_t>(kUnix1980 + t);
            struct tm tm {};
            ASSERT_NE(localtime_r(&unix_time, &tm), nullptr);
            const int64_t expected = t + tm.tm_gmtoff;
            if (expected < 0 || expected > 0xFFFFFFFFLL) continue;  // saturates: below
            uint32_t local = 0;
            const bool daylight = z.ArcTimeToLocal(static_cast<uint32_t>(t), &local);
            ASSERT_EQ(local, expected) << rule << " at " << t;
            ASSERT_EQ(daylight, tm.tm_isdst > 0) << rule << " at " << t;
            uint32_t back = 0;
            z.ArcTimeToUTC(local, &back, !daylight);
            ASSERT_EQ(back, t) << rule << " at local " << local;
            daylight_seen += daylight ? 1 : 0;
            ++samples;
        }
        // The C library did read the rule: every zone here has summer time
        // for a good part of each year, right to the end of the range.
        EXPECT_GT(daylight_seen, samples / 5) << rule;
        EXPECT_LT(daylight_seen, samples * 4 / 5) << rule;
    }
}

TEST(LocalAndUTC, ArchiveTimesBeyondTheUnsignedRangeSaturate) {
    const LocalAndUTC east(Zone("EST5EDT,M3.2.0,M11.1.0"));
    const LocalAndUTC sydney(Zone(kSydney));
    uint32_t out = 7;
    east.ArcTimeToLocal(3600, &out);  // 1979-12-31 20:00 local
    EXPECT_EQ(out, 0u);
    sydney.ArcTimeToLocal(0xFFFFFFFFu - 3600, &out);  // past 2116-02-07 local
    EXPECT_EQ(out, 0xFFFFFFFFu);
    sydney.ArcTimeToUTC(3600, &out, false);
    EXPECT_EQ(out, 0u);
    east.ArcTimeToUTC(0xFFFFFFFFu - 3600, &out, true);
    EXPECT_EQ(out, 0xFFFFFFFFu);
}

// The year of a time is estimated in years of 365.25 days, which late on
// 31 December can name the next year already. A rule that ends daylight time
// late in December shows a wrong record at once.
TEST(LocalAndUTC, LateDecemberChangeUsesTheRecordOfItsOwnYear) {
    TIME_ZONE_INFORMATION tzi{};
    tzi.Bias = 0;
    tzi.DaylightBias = -60;
    tzi.DaylightDate.wMonth = 3;  // daylight from the last Sunday of March 01:00
    tzi.DaylightDate.wDay = 5;
    tzi.DaylightDate.wHour = 1;
    tzi.StandardDate.wMonth = 12;  // until the last Wednesday of December 23:00
    tzi.StandardDate.wDayOfWeek = 3;
    tzi.StandardDate.wDay = 5;
    tzi.StandardDate.wHour = 23;
    const LocalAndUTC z(tzi);
    // 1980-12-31 and 1981-12-30 are the last Wednesdays; daylight ends at
    // 22:00 UTC. The estimate names 1981 from 1980-12-31 12:00 UTC on and 1982
    // from 1981-12-31 18:00 UTC on.
    struct Case {
        int64_t utc;
        bool daylight;
    } cases[] = {
        {Arc(1980, 12, 31, 11, 59, 59), true}, {Arc(1980, 12, 31, 12), true},
        {Arc(1980, 12, 31, 21, 59, 59), true}, {Arc(1980, 12, 31, 22), false},
        {Arc(1981, 1, 1, 0), false},           {Arc(1981, 12, 30, 21, 59, 59), true},
        {Arc(1981, 12, 31, 18, 30), false},
    };
    for (const Case& c : cases) {
        uint32_t local = 0;
        EXPECT_EQ(z.ArcTimeToLocal(static_cast<uint32_t>(c.utc), &local), c.daylight) << c.utc;
        EXPECT_EQ(local, c.utc + (c.daylight ? 3600 : 0)) << c.utc;
        int32_t local32 = 0;
        EXPECT_EQ(z.ToLocal(static_cast<int32_t>(c.utc), &local32), c.daylight) << c.utc;
        int64_t ft = 0;
        EXPECT_EQ(z.FileTimeToLocal(119600064000000000LL + c.utc * 10000000, &ft), c.daylight)
            << c.utc;
        double day = 0;
        EXPECT_EQ(z.DateTimeToLocal(&day, 29221.0 + static_cast<double>(c.utc) / 86400.0),
                  c.daylight)
            << c.utc;
        // And back, from the local clock.
        uint32_t utc = 0;
        EXPECT_EQ(z.ArcTimeToUTC(local, &utc, !c.daylight), c.daylight) << c.utc;
        EXPECT_EQ(utc, c.utc);
    }
}
