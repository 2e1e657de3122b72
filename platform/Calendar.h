// Calendar arithmetic of our own, independent of the C library's locale and
// time-zone state: the proleptic Gregorian calendar over 64-bit file times.
#pragma once

#include <cstdint>

namespace platform {

// Broken-down calendar time, laid out as the platform's SYSTEMTIME.
struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;      // 1..12
    uint16_t wDayOfWeek;  // 0 = Sunday
    uint16_t wDay;        // 1..31
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

constexpr int64_t kFileTicksPerSecond = 10000000;
constexpr int64_t kFileTicksPerDay = kFileTicksPerSecond * 86400;

// Days since 1601-01-01 of a calendar date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
// The calendar date of a day count since 1601-01-01.
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

bool IsLeapYear(int64_t year);
unsigned DaysInMonth(int64_t year, unsigned month);

// Breaks a non-negative file time down into calendar fields. Returns false, and
// leaves st untouched, for a negative file time or a year above 30827.
bool FileTimeToSystemTime(int64_t ft, SYSTEMTIME* st);
// Builds a file time from calendar fields. Returns false for fields out of
// range (month 13, February 30, hour 24 and the like) or years before 1601.
bool SystemTimeToFileTime(const SYSTEMTIME& st, int64_t* ft);

}  // namespace platform
