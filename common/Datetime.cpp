#include "common/Datetime.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Calendar.h"
#include "platform/NumConv.h"

namespace kelda {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kTicksPerDayD = 864000000000.0;
constexpr int64_t kMsPerDay = 86400000;

// Nearest tick, halves up: floor(x + 0.5). For non-negative values this is
// trunc(x + 0.5); below zero trunc would land one tick late on exact values
// (-0.25 days would give -215999999999 ticks).
int64_t RoundSat(double x) {
    return platform::DoubleToInt64Sat(std::floor(x + 0.5));
}

// a + b saturated; a saturated value stays at its end.
int64_t AddSat(int64_t a, int64_t b) {
    if (a == kMin || a == kMax) return a;
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

// (t - base) / ticks per day without overflowing the subtraction.
double DaysSince(int64_t t, int64_t base) {
    int64_t d;
    if (__builtin_sub_overflow(t, base, &d)) {
        return (static_cast<double>(t) - static_cast<double>(base)) / kTicksPerDayD;
    }
    return static_cast<double>(d) / kTicksPerDayD;
}

// Floor of a / b for b > 0.
int64_t FloorMod(int64_t a, int64_t b) {
    int64_t r = a % b;
    if (r < 0) r += b;
    return r;
}

// Round to a multiple of u ticks, halves up, saturating at the ends.
int64_t RoundTicks(int64_t v, int64_t u) {
    const int64_t half = u / 2;
    // y = v + half, r = y mod u (non-negative), v = y - r; in terms of v:
    const int64_t r = FloorMod(FloorMod(v, u) + half, u);
    int64_t y;
    if (__builtin_add_overflow(v, half, &y)) {
        // Past the top: the largest multiple of u that exists.
        return kMax - FloorMod(kMax, u);
    }
    int64_t out;
    if (__builtin_sub_overflow(y, r, &out)) return y + (u - r);  // the lowest multiple that exists
    return out;
}

// Day number -> calendar fields, the way the run-time library splits it: the
// whole part is the date, the fraction's absolute value the time of day.
struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, ms;
};

Civil SplitDayNumber(double x) {
    constexpr double kFirst = -693593.0;  // 0001-01-01
    constexpr double kLast = 2958465.0;   // 9999-12-31
    if (x < kFirst) x = kFirst;
    if (x >= kLast + 1) x = kLast + (kMsPerDay - 1) / static_cast<double>(kMsPerDay);
    int64_t date = static_cast<int64_t>(std::trunc(x));
    int64_t ms = std::llround(std::fabs(x - std::trunc(x)) * kMsPerDay);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        date += x < 0 ? -1 : 1;
    }
    Civil c{};
    // Day 0 is 1899-12-30, which is day 109205 after 1601-01-01.
    platform::CivilFromDays(date + 109205, &c.year, &c.month, &c.day);
    c.hour = static_cast<unsigned>(ms / 3600000);
    c.minute = static_cast<unsigned>(ms / 60000 % 60);
    c.second = static_cast<unsigned>(ms / 1000 % 60);
    c.ms = static_cast<unsigned>(ms % 1000);
    return c;
}

}  // namespace

int64_t TicksToMs(int64_t t) {
    // (t + 5000) / 10000 and (t - 4999) / 10000, without overflow at the ends.
    if (t >= 0) return t / kTicksPerMs + (t % kTicksPerMs + 5000) / kTicksPerMs;
    return t / kTicksPerMs + (t % kTicksPerMs - 4999) / kTicksPerMs;
}

int64_t Time64RoundDownMs(int64_t ticks, int32_t n) {
    if (n <= 0) return ticks;
    const int64_t u = int64_t{n} * kTicksPerMs;
    const int64_t r = FloorMod(ticks, u);
    int64_t out;
    if (__builtin_sub_overflow(ticks, r, &out)) return ticks + (u - r);  // no lower multiple
    return out;
}

void BrDTDateTime::RoundToMultipleMs(int32_t n) {
    if (n <= 0 || !std::isfinite(value_)) return;
    const double u = n / static_cast<double>(kMsPerDay);
    const double y = value_ + u / 2;
    // Floor modulo: rounding halves up also below zero, where a plain fmod
    // would round toward zero.
    double m = std::fmod(y, u);
    if (m < 0) m += u;
    value_ = y - m;
}

int64_t BrDTDateTime::ToMs() const {
    return TicksToMs(ToTicks());
}

int64_t BrDTDateTime::ToSeconds64() const {
    if (!(value_ > kBaseDayNumber)) return 0;
    return platform::DoubleToInt64Sat((value_ - kBaseDayNumber) * 86400.0 + 0.5);
}

BrDateTime BrDateTime::FromArcTime(int32_t t) {
    return BrDateTime(kBaseDayNumber + t / 86400.0);
}

int64_t BrDateTime::ToTicks() const {
    const int64_t t = RoundSat((value_ - kBaseDayNumber) * kTicksPerDayD);
    return AddSat(t, kFileTime1980);
}

void BrDateTime::SetFromTicks(int64_t ticks) {
    value_ = kBaseDayNumber + DaysSince(ticks, kFileTime1980);
}

std::string BrDateTime::Text() const {
    if (std::isnan(value_)) return "0000-00-00 00:00:00";
    const Civil c = SplitDayNumber(value_);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(c.year),
                  c.month, c.day, c.hour, c.minute, c.second);
    return text;
}

int64_t BrTime::ToTicks() const {
    return RoundSat(value_ * kTicksPerDayD);
}

void BrTime::SetFromTicks(int64_t ticks) {
    value_ = static_cast<double>(ticks) / kTicksPerDayD;
}

std::string BrTime::Text() const {
    if (std::isnan(value_)) return "0:00:00";
    const bool negative = value_ < 0;
    const double a = negative ? -value_ : value_;
    double days = std::floor(a);
    int64_t ms = std::llround((a - days) * kMsPerDay);
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += 1;
    }
    // Hours beyond 64 bits are not a span anyone prints; keep them defined.
    const double hours_d = days * 24 + static_cast<double>(ms / 3600000);
    const int64_t hours = platform::DoubleToInt64Sat(hours_d);
    char text[48];
    std::snprintf(text, sizeof text, "%s%" PRId64 ":%02u:%02u", negative ? "-" : "", hours,
                  static_cast<unsigned>(ms / 60000 % 60), static_cast<unsigned>(ms / 1000 % 60));
    return text;
}

void BrDTFileTime::RoundToMultipleMs(int32_t n) {
    if (n <= 0) return;
    value_ = RoundTicks(value_, int64_t{n} * kTicksPerMs);
}

int64_t BrDTFileTime::ToMs() const {
    return TicksToMs(value_);
}

double BrFileDateTime::ToDays() const {
    return kBaseDayNumber + DaysSince(value_, kFileTime1980);
}

void BrFileDateTime::SetFromDays(double days) {
    value_ = AddSat(RoundSat((days - kBaseDayNumber) * kTicksPerDayD), kFileTime1980);
}

double BrFileTime::ToDays() const {
    return static_cast<double>(value_) / kTicksPerDayD;
}

void BrFileTime::SetFromDays(double days) {
    value_ = RoundSat(days * kTicksPerDayD);
}

std::string DurationToTextC(int32_t seconds) {
    return BrTime(seconds / 86400.0).Text();
}

std::string ArcTimeToTextC(int32_t t) {
    return BrDateTime::FromArcTime(t).Text();
}

}  // namespace kelda
