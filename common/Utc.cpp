/*
 * Converts between UTC and local time in three units: seconds since 1980 as signed or unsigned
 * 32-bit values, 100 ns file-time ticks, and days as doubles. Build turns the zone's daylight and
 * standard rules into per-year tables of transition instants in each unit. Each conversion
 * estimates the year from its input, lets RecordOfYear correct that estimate by one, tests for
 * daylight time, and then applies the daylight or standard offset. Local is UTC minus the offset
 * and UTC is local plus it. Inputs outside the table use the standard offset.
 */
#include "common/Utc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/Bremtime.h"
#include "common/Datetime.h"
#include "common/Log.h"

namespace kelda {

namespace {

constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerYear = 315576000000000LL;  // 365.25 days
constexpr int64_t kSecondsPerYear = 31557600;
constexpr double kDaysPerYear = 365.25;
constexpr double kBaseDay = 29221.0;  // 1980-01-01
constexpr int64_t kArcTime1979 = -31536000;  // 1979-01-01
constexpr double kDay1979 = 28856.0;

int64_t FileTimeOfDate(int64_t year, unsigned month, unsigned day) {
    return platform::DaysFromCivil(year, month, day) * kTicksPerDay;
}

// 1601-01-01 was a Monday.
int WeekdayOfFileTime(int64_t ft) {
    const int64_t days = ft / kTicksPerDay;
    // Day 0 is a Monday and gives 1, so 0 stands for Sunday, as it does in wDayOfWeek.
    return static_cast<int>((days + 1) % 7);
}

int64_t TimeOfDay(const platform::SYSTEMTIME& r) {
    // File-time ticks are 100 ns, so one millisecond is 10000 ticks.
    return ((int64_t{r.wHour} * 60 + r.wMinute) * 60 + r.wSecond) * kTicksPerSecond +
           int64_t{r.wMilliseconds} * 10000;
}

int32_t Saturate32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint32_t SaturateU32(int64_t v) {
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    // Negative results, such as local times before 1980, clamp to 0 in the unsigned form.
    if (v < 0) return 0;
    return static_cast<uint32_t>(v);
}

double ToDays(int64_t ft) {
    // Days on the scale of kBaseDay: the file time of 1980 maps to 29221.0, and one day later maps
    // to 29222.0.
    return LocalAndUTC::RoundToMillisecond(kBaseDay +
                                           static_cast<double>(ft - kFileTime1980) / kTicksPerDay);
}

// Fallback lines of the zone rules go to the program log once it is there,
// to standard error before.
void ZoneLogToProgramLog(const char* line) {
    if (GetLogHook() != nullptr) {
        LogHookLine(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

}  // namespace

// u is one millisecond as a fraction of a day. Adding half of u and cutting off the remainder
// rounds half up, and negatives are mirrored so that rounding is symmetric about zero.
double LocalAndUTC::RoundToMillisecond(double x) {
    constexpr double u = 1.0 / 86400000.0;
    constexpr double h = u / 2;
    if (x < 0) return -RoundToMillisecond(-x);
    const double y = x + h;
    return y - std::fmod(y, u);
}

int64_t LocalAndUTC::TransitionInstant(const platform::SYSTEMTIME& rule, int year) {
    // Months beyond 12 are no rule at all; treating them as 0 keeps the
    // calendar arithmetic inside its domain.
    if (rule.wMonth == 0 || rule.wDay == 0 || rule.wMonth > 12) return 0;
    const int64_t tod = TimeOfDay(rule);
    const int dow = rule.wDayOfWeek % 7;
    // wDay 5 means the last given weekday of the month. The code starts at the first of the next
    // month (December wraps to January) and steps back 1 to 7 days. If that first is a Wednesday
    // (3) and Sunday (0) is wanted, back is (3+6-0)%7+1 = 3.
    if (rule.wDay >= 5) {
        const int64_t next_year = rule.wMonth == 12 ? year + 1 : year;
        const unsigned next_month = rule.wMonth == 12 ? 1 : rule.wMonth + 1u;
        const int64_t first = FileTimeOfDate(next_year, next_month, 1) + tod;
        const int w1 = WeekdayOfFileTime(first);
        const int back = (w1 + 6 - dow) % 7 + 1;
        return first - back * kTicksPerDay;
    }
    // wDay 1 to 4 picks the nth given weekday: start on day 7n-6 and step forward 0 to 6 days. For
    // n=2, day 8 is a Friday (5); with Sunday wanted, the step is (0+7-5)%7 = 2, giving day 10.
    const int64_t start = FileTimeOfDate(year, rule.wMonth, 7u * rule.wDay - 6) + tod;
    const int w = WeekdayOfFileTime(start);
    return start + ((dow + 7 - w) % 7) * kTicksPerDay;
}

LocalAndUTC::LocalAndUTC() {
    // Only this constructor installs the program-log hook, and only when no hook is set; the
    // constructor taking explicit rules leaves the hook alone.
    if (platform::GetTimeZoneLogHook() == nullptr) {
        platform::SetTimeZoneLogHook(&ZoneLogToProgramLog);
    }
    platform::TIME_ZONE_INFORMATION tzi;
    platform::GetTimeZoneInformation(&tzi);
    Build(tzi);
}

LocalAndUTC::LocalAndUTC(const platform::TIME_ZONE_INFORMATION& tzi) {
    Build(tzi);
}

void LocalAndUTC::Build(const platform::TIME_ZONE_INFORMATION& tzi) {
    tzi_ = tzi;
    // A zone lacking either rule never uses daylight time, so conversions take the standard offset
    // alone.
    if (tzi.DaylightDate.wMonth == 0 || tzi.StandardDate.wMonth == 0) {
        no_daylight_ = true;
        inside_year_ = true;
    } else {
        no_daylight_ = false;
        // inside_year_ is true when daylight time starts and ends within one calendar year,
        // leaving standard time on 1 January; otherwise daylight time spans the new year. When
        // both rules share a month, the two wDayOfWeek values decide.
        if (tzi.StandardDate.wMonth != tzi.DaylightDate.wMonth) {
            inside_year_ = tzi.StandardDate.wMonth > tzi.DaylightDate.wMonth;
        } else {
            inside_year_ = !(tzi.StandardDate.wDayOfWeek < tzi.DaylightDate.wDayOfWeek);
        }
    }
    std_offset_ = (int64_t{tzi.Bias} + tzi.StandardBias) * kTicksPerMinute;
    dst_offset_ = (int64_t{tzi.Bias} + tzi.DaylightBias) * kTicksPerMinute;
    // half_shift_ is half the distance between the two biases: a 60-minute shift gives 30 minutes.
    half_shift_ = std::llabs(int64_t{tzi.DaylightBias} - tzi.StandardBias) * kTicksPerMinute / 2;

    for (int i = 0; i < kYears; ++i) {
        const int year = kFirstYear + i;
        YearRecord<int64_t>& r = ft_[i];
        r.local_year_start = FileTimeOfDate(year, 1, 1);
        r.local_dst_begin = TransitionInstant(tzi.DaylightDate, year);
        r.local_dst_end = TransitionInstant(tzi.StandardDate, year);
        // 1 January falls in standard time when the daylight period lies inside the year, and in
        // daylight time otherwise; that offset maps it to UTC.
        r.utc_year_start = r.local_year_start + (inside_year_ ? std_offset_ : dst_offset_);
        // Example with clocks going forward: take Bias -60, StandardBias 0, DaylightBias -60, and
        // rules at 02:00 and 03:00. Then local_dst_begin becomes 03:00, utc_dst_begin 01:00,
        // utc_dst_end 01:00 and local_std_resume 02:00, so local 02:00 to 03:00 occurs twice at
        // the end of daylight time.
        if (std_offset_ > dst_offset_) {
            r.local_dst_begin += std_offset_ - dst_offset_;
            r.utc_dst_begin = r.local_dst_begin + dst_offset_;
            r.utc_dst_end = r.local_dst_end + dst_offset_;
            r.local_dst_begin2 = r.local_dst_begin;
            r.local_std_resume = r.utc_dst_end - std_offset_;
        } else {
            // Otherwise the daylight offset is the larger one, so the end transition is shifted
            // instead of the beginning.
            r.local_dst_end += dst_offset_ - std_offset_;
            r.utc_dst_begin = r.local_dst_begin + std_offset_;
            r.utc_dst_end = r.local_dst_end + std_offset_;
            r.local_dst_begin2 = r.utc_dst_begin - dst_offset_;
            r.local_std_resume = r.local_dst_end;
        }
        // Integer division truncates toward zero, so an instant before 1980 rounds up to the whole
        // second.
        auto to_seconds = [](int64_t f) { return (f - kFileTime1980) / kTicksPerSecond; };
        sec_[i] = {to_seconds(r.utc_year_start),   to_seconds(r.local_year_start),
                   to_seconds(r.utc_dst_begin),    to_seconds(r.utc_dst_end),
                   to_seconds(r.local_dst_begin),  to_seconds(r.local_dst_end),
                   to_seconds(r.local_dst_begin2), to_seconds(r.local_std_resume)};
        day_[i] = {ToDays(r.utc_year_start),   ToDays(r.local_year_start), ToDays(r.utc_dst_begin),
                   ToDays(r.utc_dst_end),      ToDays(r.local_dst_begin),  ToDays(r.local_dst_end),
                   ToDays(r.local_dst_begin2), ToDays(r.local_std_resume)};
    }
    std_offset_s_ = std_offset_ / kTicksPerSecond;
    dst_offset_s_ = dst_offset_ / kTicksPerSecond;
    half_shift_s_ = half_shift_ / kTicksPerSecond;
    std_offset_d_ = RoundToMillisecond(static_cast<double>(std_offset_) / kTicksPerDay);
    dst_offset_d_ = RoundToMillisecond(static_cast<double>(dst_offset_) / kTicksPerDay);
    half_shift_d_ = RoundToMillisecond(static_cast<double>(half_shift_) / kTicksPerDay);
}

template <typename T>
bool LocalAndUTC::InDaylight(const YearRecord<T>& r, T t) const {
    // A daylight period inside the year is the half-open range [begin, end); otherwise daylight
    // time covers both the start and the end of the year.
    if (inside_year_) return r.utc_dst_begin <= t && t < r.utc_dst_end;
    return t < r.utc_dst_end || t >= r.utc_dst_begin;
}

template <typename T>
bool LocalAndUTC::LocalInDaylight(const YearRecord<T>& r, T t, bool second) const {
    // second picks the bounds for the later pass through a repeated local hour, which counts that
    // hour as standard time: in the example above, 02:30 is daylight when second is false and
    // standard when it is true.
    const T b = second ? r.local_dst_begin2 : r.local_dst_begin;
    const T e = second ? r.local_std_resume : r.local_dst_end;
    if (inside_year_) return b <= t && t < e;
    return t < e || t >= b;
}

template <typename T>
const LocalAndUTC::YearRecord<T>& LocalAndUTC::RecordOfYear(const YearRecord<T>* table, int64_t y,
                                                             T t, T YearRecord<T>::*start) {
    // Years of 365.25 days run up to a day and a half ahead of or behind the
    // calendar: late on 31 December the estimate can already name the next
    // year, early on 1 January still the last.
    if (t >= table[y + 1].*start) return table[y + 1];
    // y > 0 keeps the index inside the table; callers keep y + 1 in range by requiring y <= kYears
    // - 2.
    if (y > 0 && t < table[y].*start) return table[y - 1];
    return table[y];
}

bool LocalAndUTC::SecondsToLocal(int64_t t, int64_t* local) const {
    // The year is estimated from 1979 in years of 365.25 days. Estimates outside 0 to kYears-2
    // skip the table and use the standard offset.
    const int64_t y = (t - kArcTime1979) / kSecondsPerYear;
    bool daylight = false;
    if (!no_daylight_ && y >= 0 && y <= kYears - 2) {
        daylight = InDaylight(RecordOfYear(sec_, y, t, &YearRecord<int64_t>::utc_year_start), t);
    }
    *local = t - (daylight ? dst_offset_s_ : std_offset_s_);
    return daylight;
}

bool LocalAndUTC::SecondsToUTC(int64_t t, int64_t* utc, bool second) const {
    const int64_t y = (t - kArcTime1979) / kSecondsPerYear;
    bool daylight = false;
    if (!no_daylight_ && y >= 0 && y <= kYears - 2) {
        daylight = LocalInDaylight(
            RecordOfYear(sec_, y, t, &YearRecord<int64_t>::local_year_start), t, second);
    }
    *utc = t + (daylight ? dst_offset_s_ : std_offset_s_);
    return daylight;
}

bool LocalAndUTC::ToLocal(int32_t utc, int32_t* local) const {
    int64_t out = 0;
    // Working in 64 bits lets the offset be applied without overflow before the result is clamped
    // back to 32 bits.
    const bool daylight = SecondsToLocal(utc, &out);
    *local = Saturate32(out);
    return daylight;
}

bool LocalAndUTC::ToUTC(int32_t local, int32_t* utc, bool second) const {
    int64_t out = 0;
    const bool daylight = SecondsToUTC(local, &out, second);
    *utc = Saturate32(out);
    return daylight;
}

bool LocalAndUTC::ArcTimeToLocal(uint32_t utc, uint32_t* local) const {
    int64_t out = 0;
    const bool daylight = SecondsToLocal(utc, &out);
    *local = SaturateU32(out);
    return daylight;
}

bool LocalAndUTC::ArcTimeToUTC(uint32_t local, uint32_t* utc, bool second) const {
    int64_t out = 0;
    const bool daylight = SecondsToUTC(local, &out, second);
    *utc = SaturateU32(out);
    return daylight;
}

bool LocalAndUTC::FileTimeToLocal(int64_t utc, int64_t* local) const {
    const int64_t first = ft_[0].local_year_start;
    bool daylight = false;
    // Division before subtraction would overflow for extreme inputs; the
    // range test on the difference keeps the arithmetic inside 64 bits.
    if (!no_daylight_ && utc > first - kTicksPerYear &&
        utc - first < kTicksPerYear * (kYears - 1)) {
        // The range test above keeps y between 0 and kYears - 2. An input just below first gives
        // 0, because the division truncates toward zero.
        const int64_t y = (utc - first) / kTicksPerYear;
        daylight = InDaylight(RecordOfYear(ft_, y, utc, &YearRecord<int64_t>::utc_year_start), utc);
    }
    const int64_t offset = daylight ? dst_offset_ : std_offset_;
    // On overflow the result saturates: a positive offset pushes the local time down, so it
    // becomes the minimum.
    if (__builtin_sub_overflow(utc, offset, local)) {
        *local =
            offset > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return daylight;
}

bool LocalAndUTC::FileTimeToUTC(int64_t local, int64_t* utc, bool second) const {
    const int64_t first = ft_[0].local_year_start;
    bool daylight = false;
    if (!no_daylight_ && local > first - kTicksPerYear &&
        local - first < kTicksPerYear * (kYears - 1)) {
        const int64_t y = (local - first) / kTicksPerYear;
        daylight = LocalInDaylight(
            RecordOfYear(ft_, y, local, &YearRecord<int64_t>::local_year_start), local, second);
    }
    const int64_t offset = daylight ? dst_offset_ : std_offset_;
    // Here the offset is added, so a positive offset saturates at the maximum.
    if (__builtin_add_overflow(local, offset, utc)) {
        *utc =
            offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return daylight;
}

bool LocalAndUTC::DateTimeToLocal(double* local, double utc) const {
    // NaN and infinities pass through unchanged and count as standard time.
    if (!std::isfinite(utc)) {
        *local = utc;
        return false;
    }
    const double t = RoundToMillisecond(utc);
    const double yd = std::trunc((t - kDay1979) / kDaysPerYear);
    bool daylight = false;
    // The range test runs on the double before the cast, so huge or negative estimates never reach
    // the integer conversion.
    if (!no_daylight_ && yd >= 0 && yd <= kYears - 2) {
        const int64_t y = static_cast<int64_t>(yd);
        daylight = InDaylight(RecordOfYear(day_, y, t, &YearRecord<double>::utc_year_start), t);
    }
    *local = RoundToMillisecond(t - (daylight ? dst_offset_d_ : std_offset_d_));
    return daylight;
}

bool LocalAndUTC::DateTimeToUTC(double* utc, bool second, double local) const {
    if (!std::isfinite(local)) {
        *utc = local;
        return false;
    }
    const double t = RoundToMillisecond(local);
    const double yd = std::trunc((t - kDay1979) / kDaysPerYear);
    bool daylight = false;
    // The same checks as DateTimeToLocal, but against local year starts, with second choosing the
    // pass through a repeated hour.
    if (!no_daylight_ && yd >= 0 && yd <= kYears - 2) {
        const int64_t y = static_cast<int64_t>(yd);
        daylight = LocalInDaylight(
            RecordOfYear(day_, y, t, &YearRecord<double>::local_year_start), t, second);
    }
    *utc = RoundToMillisecond(t + (daylight ? dst_offset_d_ : std_offset_d_));
    return daylight;
}

}  // namespace kelda
