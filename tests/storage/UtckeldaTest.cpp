/*
 * Tests the archive's time handling under a zone fixed in SetUp. It covers local/UTC conversion of
 * archive seconds tagged with a convention code, log time stamps, the archive clock that follows
 * the system clock, day numbers counted from 1 January 1980, the local stamp forms, the random
 * generator, the data-path watchdogs and the computer name. The fixture installs a posix zone rule
 * before each test and clears the archive seconds after it, so a clock set in one test does not
 * carry into the next. Tests that install their own zone or conversion overwrite the shared
 * setting for that test only.
 */
#include "storage/Utckelda.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "LogCapture.h"
#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/ScopedState.h"
#include "platform/TimeZone.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

// Central Europe: daylight time from the last Sunday of March 02:00 to the
// last Sunday of October 03:00, set explicitly, never the machine's zone.
class Utckelda : public ::testing::Test {
protected:
    void SetUp() override {
        platform::TIME_ZONE_INFORMATION tzi{};
        // The rule puts local time one hour ahead of UTC in winter and two in summer, so the local
        // stamps below are UTC plus 3600 or 7200 seconds.
        ASSERT_TRUE(platform::TimeZoneFromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3", &tzi));
        SetArchiveTimeZone(tzi);
    }
    // Zero archive seconds are the state in which ArchiveNow falls back on the system clock, as
    // the test of that shows, so every test starts from there.
    void TearDown() override { SetArchiveSeconds(0, 0); }

    // One counter serves both local and UTC values; which one a number means comes only from the
    // convention paired with it.
    static uint32_t Arc(int y, int mo, int d, int h, int mi, int s) {
        return SystemTimeToArcTime(y, mo, d, h, mi, s);
    }
};

// Setting up the program log gives its time stamps the archive's local time
// with the summer/winter letter; a conversion installed before stays.
TEST_F(Utckelda, LogSetupGivesLogTimesTheLocalZone) {
    // Clears any installed conversion so that LogCapture installs the one derived from the archive
    // zone.
    SetUtcToLocal(nullptr);
    const Time64 july{ArcTimeToFileTime(Arc(2026, 7, 1, 12, 0, 0))};
    const Time64 january{ArcTimeToFileTime(Arc(2026, 1, 15, 12, 0, 0))};
    {
        LogCapture log;  // sets the log up
        // July noon UTC prints as 14:00 with the daylight letter S, while January noon prints as
        // 13:00 with W.
        EXPECT_EQ(Time64LocalText(july), "2026-07-01 14:00:00.000S");
        EXPECT_EQ(Time64LocalText(january), "2026-01-15 13:00:00.000W");
    }
    SetUtcToLocal(nullptr);
    // An identity conversion installed before the log is set up must survive it: July noon then
    // prints as 12:00 but still carries the S letter.
    const auto keep = [](int64_t utc, int64_t* local) {
        *local = utc;
        return true;
    };
    SetUtcToLocal(keep);
    {
        LogCapture log;
        EXPECT_EQ(Time64LocalText(july), "2026-07-01 12:00:00.000S");
    }
    // Leaves no conversion installed for later tests.
    SetUtcToLocal(nullptr);
}

TEST_F(Utckelda, ConventionLettersAndNames) {
    // Only codes 4, 8 and 12 and 0 have their own letter and name; any other code, such as 3 or
    // 255, gives '?' and "Unknown".
    const struct {
        uint8_t code;
        char letter;
        const char* name;
    } cases[] = {{0, ' ', "None"},      {4, 'L', "Local"},   {8, 'Z', "UTC"},
                 {12, 'O', "Original"}, {3, '?', "Unknown"}, {255, '?', "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TimeConventionChar(c.code), c.letter) << int(c.code);
        EXPECT_EQ(TimeConventionNameA(c.code), c.name);
        // Only the length of TimeConventionName is compared with the narrow name.
        EXPECT_EQ(TimeConventionName(c.code).size(), std::string(c.name).size());
    }
    LogCapture log;
    // Writes exactly one line with this text to the log.
    LogUnknownConvention();
    EXPECT_EQ(log.Count("! Unknown time convention"), 1);
}

TEST_F(Utckelda, UniTimeText) {
    // Text appends the convention letter, so None ends in its space letter.
    EXPECT_EQ((UniTime{Arc(2014, 3, 5, 10, 0, 0), kConvUTC}).Text(), "2014-03-05 10:00:00Z");
    EXPECT_EQ((UniTime{Arc(2014, 3, 5, 10, 0, 0), kConvNone}).Text(), "2014-03-05 10:00:00 ");
    EXPECT_EQ((UniTime{Arc(2014, 3, 5, 10, 0, 0), kConvOriginal}).TextW(), u"2014-03-05 10:00:00O");
}

TEST_F(Utckelda, ConversionsBetweenLocalAndUtc) {
    LogCapture log;
    const uint32_t summer_local = Arc(2014, 7, 1, 12, 0, 0);
    const uint32_t winter_local = Arc(2014, 1, 15, 12, 0, 0);
    // July local noon is 10:00 UTC (7200 s less), and January local noon is 11:00 UTC (3600 s
    // less).
    EXPECT_EQ((UniTime{summer_local, kConvLocal}).ToUTC(),
              (UniTime{summer_local - 7200, kConvUTC}));
    EXPECT_EQ((UniTime{winter_local, kConvLocal}).ToUTC(),
              (UniTime{winter_local - 3600, kConvUTC}));
    EXPECT_EQ((UniTime{summer_local - 7200, kConvUTC}).ToLocal(),
              (UniTime{summer_local, kConvLocal}));
    EXPECT_EQ(ConvertTimeStamp({winter_local - 3600, kConvUTC}, kConvLocal),
              (UniTime{winter_local, kConvLocal}));
    EXPECT_EQ(ConvertTimeStamp({winter_local, kConvLocal}, kConvUTC),
              (UniTime{winter_local - 3600, kConvUTC}));
    // Unchanged, nothing logged.
    EXPECT_EQ(ConvertTimeStamp({winter_local, kConvLocal}, kConvLocal),
              (UniTime{winter_local, kConvLocal}));
    // A target of Original leaves the stamp as it is, still tagged UTC, and writes no log line.
    EXPECT_EQ(ConvertTimeStamp({winter_local, kConvUTC}, kConvOriginal),
              (UniTime{winter_local, kConvUTC}));
    EXPECT_TRUE(log.LogLines().empty());
}

// Archive times are unsigned: from 2038 on (and past 2048-01-19, where they
// no longer fit a signed 32-bit number) they convert as before.
TEST_F(Utckelda, ConversionsHoldOverTheWholeUnsignedRange) {
    platform::TIME_ZONE_INFORMATION tzi{};
    // Switches to a zone five hours behind UTC in winter and four in summer, so UTC = local +
    // offset here.
    ASSERT_TRUE(platform::TimeZoneFromPosixRule("EST5EDT,M3.2.0,M11.1.0", &tzi));
    SetArchiveTimeZone(tzi);
    const struct {
        uint32_t local;
        int32_t offset;  // UTC - local
    } cases[] = {
        {Arc(2038, 6, 30, 12, 0, 0), 4 * 3600},  {Arc(2048, 1, 19, 3, 14, 8), 5 * 3600},
        {Arc(2048, 6, 30, 12, 0, 0), 4 * 3600},  {Arc(2048, 12, 31, 12, 0, 0), 5 * 3600},
        {Arc(2099, 7, 1, 12, 0, 0), 4 * 3600},   {Arc(2106, 7, 1, 12, 0, 0), 4 * 3600},
        {Arc(2115, 8, 1, 12, 0, 0), 4 * 3600},   {Arc(2116, 1, 31, 12, 0, 0), 5 * 3600},
    };
    for (const auto& c : cases) {
        // The cast keeps the sum unsigned, so values beyond the signed 32-bit limit are not formed
        // in signed arithmetic.
        const uint32_t utc = c.local + static_cast<uint32_t>(c.offset);
        EXPECT_EQ((UniTime{utc, kConvUTC}).ToLocal(), (UniTime{c.local, kConvLocal})) << c.local;
        EXPECT_EQ((UniTime{c.local, kConvLocal}).ToUTC(), (UniTime{utc, kConvUTC})) << c.local;
        uint32_t status = 0, time = c.local;
        // MarkUTC and MarkLocal convert against the archive's reference seconds, so each case
        // first sets its own UTC/local pair.
        SetArchiveSeconds(utc, c.local);
        MarkUTC(ZoneLocal(), &status, &time);
        EXPECT_EQ(time, utc) << c.local;
        MarkLocal(ZoneLocal(), &status, &time);
        EXPECT_EQ(time, c.local) << c.local;
    }
    // The archive clock's local second too.
    const ClockStep step =
        SetArchiveClock(ArcTimeToFileTime(Arc(2048, 6, 30, 16, 0, 0)), 0);
    // 16:00 UTC on a summer day is 12:00 local in this zone, four hours back.
    EXPECT_EQ(step.current, Arc(2048, 6, 30, 16, 0, 0));
    EXPECT_EQ(LocalArchiveSecond(), Arc(2048, 6, 30, 12, 0, 0));
}

// Zero converts to zero under any convention without logging. A nonzero stamp tagged Original,
// None or an unknown code comes back unchanged but logs one line naming the method and the
// from->to pair.
TEST_F(Utckelda, TimeZeroAndOddConventions) {
    LogCapture log;
    EXPECT_EQ(ConvertTimeStamp({0, kConvUTC}, kConvLocal), (UniTime{0, kConvLocal}));
    EXPECT_EQ((UniTime{0, kConvOriginal}).ToLocal(), (UniTime{0, kConvLocal}));
    EXPECT_EQ((UniTime{0, kConvNone}).ToUTC(), (UniTime{0, kConvUTC}));
    EXPECT_TRUE(log.LogLines().empty());
    const uint32_t t = Arc(2014, 3, 5, 10, 0, 0);
    const struct {
        UniTime in;
        int op;  // 0 ToLocal, 1 ToUTC, 4/8 ConvertTimeStamp to that
        const char* line;
    } cases[] = {
        {{t, kConvOriginal}, 0, "UniTime::ToLocal: Orig->Local"},
        {{t, kConvNone}, 0, "UniTime::ToLocal: None->Local"},
        {{t, kConvOriginal}, 1, "UniTime::ToLocal: Orig->UTC"},
        {{t, 3}, 1, "UniTime::ToLocal: None->UTC"},
        {{t, kConvOriginal}, 4, "UniTime::ToZone: Orig->Local"},
        {{t, kConvNone}, 4, "UniTime::ToZone: None->Local"},
        {{t, kConvOriginal}, 8, "UniTime::ToZone: Orig->UTC"},
        {{t, 7}, 8, "UniTime::ToZone: None->UTC"},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that exactly that case's single line is expected.
        log.Clear();
        const UniTime out = c.op == 0   ? c.in.ToLocal()
                            : c.op == 1 ? c.in.ToUTC()
                                        : ConvertTimeStamp(c.in, static_cast<uint8_t>(c.op));
        EXPECT_EQ(out, c.in) << c.line;
        EXPECT_EQ(log.LogLines(), std::vector<std::string>{c.line});
    }
}

TEST_F(Utckelda, RepeatedHourIsReadAgainstTheReferenceSecond) {
    // On this date the clocks fall back from 03:00 to 02:00, so 02:30 local is both 00:30 UTC
    // (daylight) and 01:30 UTC (standard).
    const uint32_t local = Arc(2014, 10, 26, 2, 30, 0);  // occurs twice
    const uint32_t first = local - 7200;                 // 00:30 UTC, daylight
    const uint32_t second = local - 3600;                // 01:30 UTC, standard
    const struct {
        uint32_t reference;
        uint32_t expected;
    } cases[] = {
        {first + 600, first},          // read just after the first occurrence
        {first + 1800, first},         // exactly the half shift later: still the first
        {first + 1801, second},        // more than the half shift: the later one
        {second + 60, second},         // during the second occurrence
        {local + 86400 * 30, second},  // long after
    };
    for (const auto& c : cases) {
        uint32_t out = 0;
        // The reference second picks the occurrence. Up to half the shift (1800 s) after the first
        // one still reads as the first; first + 1801 already gives the later one.
        ConvertTimeConvention(ZoneLocal(), &out, c.reference, kConvUTC, kConvLocal, local);
        EXPECT_EQ(out, c.expected) << c.reference - first;
    }
    uint32_t out = 1;
    // A zero input gives zero, overwriting the 1 stored before.
    ConvertTimeConvention(ZoneLocal(), &out, first, kConvUTC, kConvLocal, 0);
    EXPECT_EQ(out, 0u);
    // The target convention comes before the source: 01:30 UTC back to local gives 02:30, and
    // equal conventions copy the value unchanged.
    ConvertTimeConvention(ZoneLocal(), &out, first, kConvLocal, kConvUTC, second);
    EXPECT_EQ(out, local);
    ConvertTimeConvention(ZoneLocal(), &out, first, kConvUTC, kConvUTC, second);
    EXPECT_EQ(out, second);
}

TEST_F(Utckelda, MarkUtcAndLocalFlipTheStatusBit) {
    const uint32_t local = Arc(2014, 7, 1, 12, 0, 0);
    SetArchiveSeconds(local - 7200, local);
    // The bits in 0xC0 stand for other status bits that must survive; only kStatusUtc is toggled.
    uint32_t status = 0xC0, time = local;
    MarkUTC(ZoneLocal(), &status, &time);
    EXPECT_EQ(status, 0xC0u | kStatusUtc);
    EXPECT_EQ(time, local - 7200);
    // MarkUTC looks at the status bit, so a second call changes neither status nor time.
    MarkUTC(ZoneLocal(), &status, &time);  // already UTC: nothing
    EXPECT_EQ(status, 0xC0u | kStatusUtc);
    EXPECT_EQ(time, local - 7200);
    MarkLocal(ZoneLocal(), &status, &time);
    EXPECT_EQ(status, 0xC0u);
    EXPECT_EQ(time, local);
    // A second MarkLocal likewise leaves the time alone.
    MarkLocal(ZoneLocal(), &status, &time);
    EXPECT_EQ(time, local);
}

TEST_F(Utckelda, DayNumbers) {
    // Day 0 is 1 January 1980. 1 March is day 60 because 1980 is a leap year (31 + 29). 1984
    // starts at 366 + 3 * 365 = 1461.
    EXPECT_EQ(DateToDay(1, 1, 1980), 0);
    EXPECT_EQ(DateToDay(1, 3, 1980), 60);
    EXPECT_EQ(DateToDay(1, 1, 1981), 366);
    EXPECT_EQ(DateToDay(1, 1, 1984), 1461);
    // Dates before 1980 come out as day 0.
    EXPECT_EQ(DateToDay(31, 12, 1979), 0);
    EXPECT_EQ(DateToDay(1, 6, 1979), 0);
    int d, m, y;
    DayToDate(59, &d, &m, &y);
    EXPECT_EQ((std::vector<int>{d, m, y}), (std::vector<int>{29, 2, 1980}));
    // Every day of the valid range round-trips and follows its predecessor.
    int32_t expected = 0;
    // Walks every day from 1980 to 2099 in order, checking both directions against a running
    // counter.
    for (int year = 1980; year <= 2099; ++year) {
        for (int month = 1; month <= 12; ++month) {
            const int days = platform::DaysInMonth(year, month);
            for (int day = 1; day <= days; ++day) {
                ASSERT_EQ(DateToDay(day, month, year), expected) << year << "-" << month;
                DayToDate(expected, &d, &m, &y);
                ASSERT_EQ(d, day);
                ASSERT_EQ(m, month);
                ASSERT_EQ(y, year);
                ++expected;
            }
        }
    }
}

TEST_F(Utckelda, ArchiveClockFollowsTheSystemClockBothWays) {
    const uint32_t t = Arc(2014, 7, 1, 10, 0, 0);
    const int64_t ft = ArcTimeToFileTime(t);
    // File time counts 100 ns ticks, so 4000000 is 0.4 s, which rounds down to t.
    ClockStep s = SetArchiveClock(ft + 4000000, 0);  // 0.4 s past: this second
    EXPECT_EQ(s.current, t);
    // 1.6 s rounds up to t + 2, a step of two seconds from the previous t.
    s = SetArchiveClock(ft + 16000000, 0);  // 1.6 s past: the next second
    EXPECT_EQ(s.current, t + 2);
    EXPECT_EQ(s.delta, 2);
    // 3.15 s less the 200 ms delay is 2.95 s, which rounds to t + 3, one second past the previous
    // value.
    s = SetArchiveClock(ft + 30000000 + 1500000, 200);  // 3.15 s less 0.2 s delay
    EXPECT_EQ(s.current, t + 3);
    EXPECT_EQ(s.delta, 1);
    uint32_t out = 0;
    // Returns the second in the requested convention and also stores it through out when out is
    // not null. None gives the UTC value.
    EXPECT_EQ(GetArchiveSecond(&out, kConvUTC), t + 3);
    EXPECT_EQ(GetArchiveSecond(&out, kConvLocal), t + 3 + 7200);
    EXPECT_EQ(out, t + 3 + 7200);
    EXPECT_EQ(GetArchiveSecond(nullptr, kConvNone), t + 3);
    // The system clock is set back ten seconds.
    s = SetArchiveClock(ft - 70000000, 0);
    EXPECT_EQ(s.previous, t + 3);
    EXPECT_EQ(s.current, t - 7);
    EXPECT_EQ(s.delta, -10);
    EXPECT_EQ(LocalArchiveSecond(), t - 7 + 7200);
    // A zero file time leaves both the current and the local archive second at 0.
    s = SetArchiveClock(0, 0);
    EXPECT_EQ(s.current, 0u);
    EXPECT_EQ(LocalArchiveSecond(), 0u);
}

// The passes handed "now" read the archive clock once it runs, the system
// clock before; a file stamp reads in the same time base.
TEST_F(Utckelda, ArchiveNowFallsBackOnTheSystemClockBeforeTheArchiveRuns) {
    const uint32_t summer = Arc(2014, 7, 1, 10, 0, 0);  // UTC; local is 12:00
    const uint32_t winter = Arc(2014, 1, 1, 10, 0, 0);  // UTC; local is 11:00
    platform::TestClock system(ArcTimeToFileTime(summer));
    // With the archive seconds at zero, ArchiveNow reads the test system clock.
    SetArchiveSeconds(0, 0);
    EXPECT_EQ(ArchiveNow(kConvUTC), summer);
    EXPECT_EQ(ArchiveNow(kConvLocal), summer + 7200);
    // Once the archive clock is set, it wins even though the system clock still reads summer.
    SetArchiveClock(ArcTimeToFileTime(winter), 0);
    EXPECT_EQ(ArchiveNow(kConvUTC), winter);
    EXPECT_EQ(ArchiveNow(kConvLocal), winter + 3600);
    // A file stamp is converted by its own date, so the summer stamp still gets +7200 while the
    // archive clock is in winter.
    EXPECT_EQ(FileStampToArchiveTime(ArcTimeToFileTime(summer), kConvLocal), summer + 7200);
    EXPECT_EQ(FileStampToArchiveTime(ArcTimeToFileTime(winter), kConvLocal), winter + 3600);
    EXPECT_EQ(FileStampToArchiveTime(ArcTimeToFileTime(winter), kConvUTC), winter);
    // Zero stays zero.
    EXPECT_EQ(FileStampToArchiveTime(0, kConvLocal), 0u);
}

TEST_F(Utckelda, LocalTimeStampForms) {
    // In field order: year, month, day of week, day, hour, minute, second, milliseconds, so this
    // is Tuesday 1 July 2014, 12:00:00.500.
    const platform::SYSTEMTIME noon{2014, 7, 2, 1, 12, 0, 0, 500};
    const LocalStamp s0 = LocalTimeStampOf(noon, 0);
    EXPECT_EQ(s0.day_number, DateToDay(1, 7, 2014));
    // 43200 s at 18.2065 ticks a second, plus 50 hundredths.
    EXPECT_EQ(s0.ticks, 43200u * 19663u / 1080u + 50u * 19663u / 108000u);
    const LocalStamp s1 = LocalTimeStampOf(noon, 1);
    EXPECT_EQ(s1.seconds, Arc(2014, 7, 1, 12, 0, 0));
    // 500 ms in units of 55 ms is 9 after truncation.
    EXPECT_EQ(s1.units55, 9);
    const LocalStamp s2 = LocalTimeStampOf(noon, 2);
    EXPECT_EQ((std::vector<uint16_t>(s2.fields, s2.fields + 6)),
              (std::vector<uint16_t>{2014, 7, 1, 12, 0, 0}));
}

TEST_F(Utckelda, RandomNumbersFollowTheLinearCongruence) {
    // Seed 0 gives 0 * 214013 + 2531011 as the first value; Random16 then returns the top 16 bits
    // of the following state.
    SeedRandom(0);
    EXPECT_EQ(Random32(), 2531011u);
    const uint32_t next = 2531011u * 214013u + 2531011u;
    EXPECT_EQ(Random16(), static_cast<uint16_t>(next >> 16));
    // Leaves the generator seeded with 1 for whatever runs next.
    SeedRandom(1);
}

TEST_F(Utckelda, DataPathWatchdogs) {
    // One watchdog per DataPathDog value in enum order, each with a report interval of 5000.
    const char* names[kDataPathDogCount] = {"DataTask", "Client SendData", "Server SendData",
                                            "External command", "ReadLastBlk"};
    for (int i = 0; i < kDataPathDogCount; ++i) {
        ShortWatchDog& dog = DataPathWatchdog(static_cast<DataPathDog>(i));
        EXPECT_STREQ(dog.Name(), names[i]);
        EXPECT_EQ(dog.ReportInterval(), 5000u);
        // Every call returns the same object, so state kept on a watchdog is shared by all
        // callers.
        EXPECT_EQ(&dog, &DataPathWatchdog(static_cast<DataPathDog>(i)));
    }
}

TEST_F(Utckelda, ComputerNameIsShort) {
    RefreshComputerName();
    EXPECT_LE(ComputerName().size(), 15u);
}

TEST_F(Utckelda, ComputerNameTakesTheOverride) {
    {
        // The environment variable replaces the name while it is set. RefreshComputerName must be
        // called for the change to show, and called again after the scope restores the
        // environment.
        const kelda_test::ScopedEnv beta("KELDA_COMPUTER_NAME", "BETA");
        RefreshComputerName();
        EXPECT_EQ(ComputerName(), "BETA");
    }
    RefreshComputerName();
    EXPECT_NE(ComputerName(), "BETA");
}

}  // namespace
