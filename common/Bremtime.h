// Archive time and file time, their conversions, text forms and duration texts.
//
// Archive time: unsigned 32-bit whole seconds since 1980-01-01 00:00:00; 0 means
// "no time". It carries no zone: its user decides whether it is UTC or local.
// It is read as unsigned everywhere here, so it covers 1980 to 2116.
// Time64: signed 64-bit count of 100-ns ticks since 1601-01-01 00:00:00 UTC.
//
// Nothing here fails or reports: out-of-range input folds into a defined result.
// All functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Calendar.h"

namespace kelda {

using ArcTime = uint32_t;

constexpr int64_t kTicksPerSecond = 10000000;
// File time of 1980-01-01 00:00:00, and the same less half a second: turning
// a file time into archive time subtracts the latter so the division rounds.
constexpr int64_t kFileTime1980 = 119600064000000000LL;
constexpr int64_t kFileTime1980LessHalf = 119600063995000000LL;
constexpr double kDayNumber1980 = 29221.0;
constexpr int32_t kSecondsPerDay = 86400;

struct Time64 {
    int64_t ticks = 0;

    static Time64 Now();
    friend bool operator==(Time64 a, Time64 b) { return a.ticks == b.ticks; }
    friend auto operator<=>(Time64 a, Time64 b) { return a.ticks <=> b.ticks; }
};
static_assert(sizeof(Time64) == 8);

// The current UTC file time (the same as Time64::Now).
Time64 UtcNow();

// --- conversions ------------------------------------------------------------

// Rounded to the nearest second (halves up); 0 when the clock reads 0.
ArcTime ArcTimeNow();
ArcTime ArcTimeToday();
ArcTime ArcTimeDayStart(ArcTime t);
// Archive time of a file time, rounded to the nearest second; 0 for 0.
ArcTime FileTimeToArcTime(int64_t file_time);
// File time of an archive time; 0 for 0.
int64_t ArcTimeToFileTime(ArcTime t);

// Day number: days since 1899-12-30 as a double. 0.0 and 0 map to each other.
ArcTime DateTimeToArcTime(double day_number);
double ArcTimeToDateTime(ArcTime t);

// A calendar date the calendar rejects (month 13, February 30) gives 0.
ArcTime SystemTimeToArcTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second);
// Archive time 0 gives the calendar's epoch, 1601-01-01 00:00:00.
platform::SYSTEMTIME ArcTimeToSystemTime(ArcTime t);

int32_t DaysToSeconds(double days);
int32_t HmsToSeconds(int32_t h, int32_t m, int32_t s);
int32_t DhmsToSeconds(int32_t d, int32_t h, int32_t m, int32_t s);

// --- text forms -------------------------------------------------------------

// "YYYY-MM-DD hh:mm:ss"; 0 gives "0000-00-00 00:00:00".
std::string ArcTimeToText(ArcTime t);
inline std::string ArcTimeToTextA(ArcTime t) {
    return ArcTimeToText(t);
}
inline std::string ArcTimeToTextB(ArcTime t) {
    return ArcTimeToText(t);
}
inline std::string ArcTimeRefToTextA(const ArcTime& t) {
    return ArcTimeToText(t);
}
inline std::string ArcTimeRefToTextB(const ArcTime& t) {
    return ArcTimeToText(t);
}

// "hh:mm:ss" with at least two digits of hours, "-" in front when negative.
std::string DurationToText(int32_t seconds);
inline std::string DurationToTextA(int32_t seconds) {
    return DurationToText(seconds);
}

// Archive time with a count of 55-ms ticks: the time text and ".mmm".
std::string ArcTimeTicksToText(ArcTime seconds, uint16_t ticks);

// Within one day either way a duration with milliseconds, else a date.
std::string DateTimeRefToTextA(const double& day_number);

// Within one day either way a duration with milliseconds, else Time64DateText.
std::string Time64ToTextAuto(Time64 t);
inline std::string Time64ToTextAutoB(Time64 t) {
    return Time64ToTextAuto(t);
}

// The date text of a file time with ".mmm".
std::string Time64DateText(Time64 t);

// The local/UTC conversion of the time library: local file time of a UTC file
// time; answers whether daylight-saving time applies. The local-time unit
// installs the real one; until then (and after SetUtcToLocal(nullptr)) local
// time is UTC without daylight saving.
using UtcToLocalFn = bool (*)(int64_t utc, int64_t* local);
void SetUtcToLocal(UtcToLocalFn fn);
// The installed conversion, or nullptr while the default (UTC) is in place.
UtcToLocalFn GetUtcToLocal();

// Time64DateText of the local time, then "S" in daylight-saving time, else "W".
std::string Time64LocalText(Time64 utc);

// Duration text of the configuration: "1D2H3M4S", parts that are 0 left out,
// "-" in front when negative; 0 gives "0".
std::u16string TimeSpanToText(int32_t seconds);
std::string DurationToTextExt(int32_t seconds);

// --- duration parsing -------------------------------------------------------

struct TimeSpan {
    int32_t seconds = 0;
    bool valid = true;  // when clear, seconds is not to be used
};

// Numbers with optional units S, M, H or G, D, W (trimmed, any case) joined by
// '+' or '-': "1D12H" is 129600, "90" is 90, "-5M" is -300. An empty or blank
// text is valid and gives 0. A total beyond the 32-bit range is invalid.
TimeSpan ParseTimeSpan(std::string_view text);
TimeSpan ParseTimeSpan(std::u16string_view text);

}  // namespace kelda
