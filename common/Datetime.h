// One time value in one of two representations, converted between them with
// rounding to milliseconds:
//  - day-number form: a double counting days since 1899-12-30 (the whole part
//    the date, the fraction the time of day);
//  - tick form: a signed 64-bit count of 100-ns ticks (a file time when
//    absolute).
// Each form exists as an absolute time and as a span; they differ only in the
// offset used when converting to the other form.
//
// Values without shared state; nothing here fails. Extreme inputs give defined
// results: NaN day numbers count as 0, day numbers beyond the tick range
// saturate at the ends of the 64-bit range, tick arithmetic that would
// overflow saturates, and a step of 0 or fewer milliseconds leaves a value
// unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "common/Bremtime.h"

namespace kelda {

// 1980-01-01 in both forms: the day number here, the file time kFileTime1980
// of the archive-time unit (one definition for both units).
constexpr double kBaseDayNumber = kDayNumber1980;
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kTicksPerMs = 10000;

class BrDT {
public:
    virtual ~BrDT() = default;
    // Rounds to the nearest millisecond, halves up (toward later times, also
    // for negative values).
    virtual void RoundToMs() = 0;
    // Rounds to the nearest multiple of n milliseconds, halves up.
    virtual void RoundToMultipleMs(int32_t n) = 0;
    // Whole milliseconds of the tick form t: (t + 5000) / 10000 for t >= 0,
    // (t - 4999) / 10000 for t < 0 (truncating division: halves round up).
    virtual int64_t ToMs() const = 0;
};

// Day-number form.
class BrDTDateTime : public BrDT {
public:
    explicit BrDTDateTime(double value = 0.0) : value_(value) {}
    double Value() const { return value_; }
    void SetValue(double value) { value_ = value; }

    void RoundToMs() override { RoundToMultipleMs(1); }
    void RoundToMultipleMs(int32_t n) override;
    int64_t ToMs() const override;
    // The value in the tick form.
    virtual int64_t ToTicks() const = 0;
    // Sets the value from the tick form.
    virtual void SetFromTicks(int64_t ticks) = 0;

    // Seconds since 1980-01-01: 0 when the value is not above 29221.0, else
    // trunc((x - 29221.0) x 86400 + 0.5), saturated.
    int64_t ToSeconds64() const;

protected:
    double value_;
};

// An absolute time in the day-number form.
class BrDateTime : public BrDTDateTime {
public:
    using BrDTDateTime::BrDTDateTime;
    // From an archive time (signed seconds since 1980-01-01; 0 is 1980-01-01).
    static BrDateTime FromArcTime(int32_t t);
    int64_t ToTicks() const override;
    void SetFromTicks(int64_t ticks) override;
    // "YYYY-MM-DD hh:mm:ss"; dates outside the years 1 to 9999 are clamped to
    // them, NaN gives "0000-00-00 00:00:00".
    std::string Text() const;
};

// A span in the day-number form.
class BrTime : public BrDTDateTime {
public:
    using BrDTDateTime::BrDTDateTime;
    int64_t ToTicks() const override;
    void SetFromTicks(int64_t ticks) override;
    // "h:mm:ss" of total hours, minutes and seconds, "-" in front of a
    // negative span; NaN gives "0:00:00".
    std::string Text() const;
};

// Tick form.
class BrDTFileTime : public BrDT {
public:
    explicit BrDTFileTime(int64_t value = 0) : value_(value) {}
    int64_t Value() const { return value_; }
    void SetValue(int64_t value) { value_ = value; }

    void RoundToMs() override { RoundToMultipleMs(1); }
    void RoundToMultipleMs(int32_t n) override;
    int64_t ToMs() const override;
    // The value in the day-number form.
    virtual double ToDays() const = 0;
    // Sets the value from the day-number form.
    virtual void SetFromDays(double days) = 0;

protected:
    int64_t value_;
};

// An absolute time (file time) in the tick form.
class BrFileDateTime : public BrDTFileTime {
public:
    using BrDTFileTime::BrDTFileTime;
    double ToDays() const override;
    void SetFromDays(double days) override;
};

// A span in the tick form.
class BrFileTime : public BrDTFileTime {
public:
    using BrDTFileTime::BrDTFileTime;
    double ToDays() const override;
    void SetFromDays(double days) override;
};

// Ticks cut down to a multiple of n milliseconds (toward earlier times).
int64_t Time64RoundDownMs(int64_t ticks, int32_t n);

// Whole milliseconds of a tick count, by the rule of BrDT::ToMs.
int64_t TicksToMs(int64_t ticks);

// Span text of seconds ("-1:01:01" for -3661).
std::string DurationToTextC(int32_t seconds);
// Date text of an archive time ("1980-01-01 00:00:00" for 0).
std::string ArcTimeToTextC(int32_t t);

}  // namespace kelda
