/*
 * Converts between calendar dates and 64-bit file times, counted in 100-ns ticks from 1601-01-01,
 * using integer arithmetic only. DaysFromCivil and CivilFromDays map dates to and from day numbers
 * over 400-year eras that begin on March 1st. The two SYSTEMTIME conversions build on them, adding
 * the time of day and checking ranges.
 */
#include "platform/Calendar.h"

namespace platform {

namespace {
// Days from 0000-03-01 to 1601-01-01 in the civil-from-days reckoning below.
constexpr int64_t kDaysTo1601 = 584694;
}  // namespace

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int64_t year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months outside 1..12 give 0.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Era-based day counting over 400-year cycles starting on March 1st, so that
// the leap day falls at the end of each counted year.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months 11 and 12 of the previous year, so the leap day ends
    // the counted year. Worked: 1601-01-01 gives y = 1600, era 4, yoe 0, doy (153*10+2)/5 = 306,
    // and 4*146097 + 306 - 584694 = 0.
    y -= m <= 2;
    // Floors the division for negative years, so era is never rounded toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - kDaysTo1601;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
    z += kDaysTo1601;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the era's leap days before dividing by 365: one per 1460 days, one back per 36524,
    // and one more at 146096. This gives the year of the era, 0..399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so its months 11 and 12 are January and February of the next
    // calendar year; hence the +1 to the year for m <= 2.
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (m <= 2);
    *month = m;
    *day = d;
}

bool FileTimeToSystemTime(int64_t ft, SYSTEMTIME* st) {
    if (ft < 0) return false;
    // Only non-negative times get here, so division and remainder give whole days and the time of
    // day without negative remainders.
    const int64_t days = ft / kFileTicksPerDay;
    int64_t rest = ft % kFileTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    // Checked before any field is written, so st stays untouched on failure.
    if (y > 30827) return false;
    st->wYear = static_cast<uint16_t>(y);
    st->wMonth = static_cast<uint16_t>(m);
    st->wDay = static_cast<uint16_t>(d);
    st->wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<uint16_t>(rest / (3600 * kFileTicksPerSecond));
    rest %= 3600 * kFileTicksPerSecond;
    st->wMinute = static_cast<uint16_t>(rest / (60 * kFileTicksPerSecond));
    rest %= 60 * kFileTicksPerSecond;
    st->wSecond = static_cast<uint16_t>(rest / kFileTicksPerSecond);
    rest %= kFileTicksPerSecond;
    // 10000 ticks make one millisecond; the sub-millisecond rest is dropped.
    st->wMilliseconds = static_cast<uint16_t>(rest / 10000);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, int64_t* ft) {
    // DaysInMonth makes February 29 valid only in leap years.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999)
        return false;
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    *ft = days * kFileTicksPerDay +
          ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * kFileTicksPerSecond +
          st.wMilliseconds * 10000LL;
    return true;
}

}  // namespace platform
