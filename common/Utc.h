// LocalAndUTC: conversion between UTC and the local civil time of one time
// zone, on archive times (seconds since 1980-01-01), day numbers (days since
// 1899-12-30) and file times (100-ns ticks since 1601-01-01).
//
// The constructor reads the zone's rules once and precomputes, for every year
// from 1979 to 2117, the instants at which daylight time begins and ends, in
// all three time forms; a conversion is then one division and a few
// comparisons. The table covers the whole unsigned archive-time range (to
// 2116-02-07). Times outside the table convert at the standard offset and
// report standard time.
//
// A local time in the repeated hour (clocks fall back) is taken as its first
// (daylight) occurrence when `second` is false, as its second (standard) one
// when true; a local time in the skipped hour counts as standard time.
//
// Thread safety: the object never changes after construction; any number of
// threads may convert through it at once. Nothing here fails.
#pragma once

#include <cstdint>

#include "platform/TimeZone.h"

namespace kelda {

class LocalAndUTC {
public:
    static constexpr int kFirstYear = 1979;
    // The year after the last one an unsigned archive time reaches (2116):
    // a conversion may look one record ahead.
    static constexpr int kLastYear = 2117;
    static constexpr int kYears = kLastYear - kFirstYear + 1;

    // One year's eight instants (fields 1 to 8).
    template <typename T>
    struct YearRecord {
        T utc_year_start;    // 1: UTC instant of the local year start
        T local_year_start;  // 2: January 1, 00:00:00 local
        T utc_dst_begin;     // 3
        T utc_dst_end;       // 4
        T local_dst_begin;   // 5: on the daylight clock
        T local_dst_end;     // 6: on the daylight clock
        T local_dst_begin2;  // 7: begin as used for the second occurrence
        T local_std_resume;  // 8: start of the repeated hour, standard clock
    };

    // Built from the machine's zone (platform::GetTimeZoneInformation).
    LocalAndUTC();
    // Built from the given rules.
    explicit LocalAndUTC(const platform::TIME_ZONE_INFORMATION& tzi);

    // The local time of a UTC archive time taken as signed 32-bit seconds;
    // true when daylight time is in force. Results beyond the 32-bit range
    // saturate.
    bool ToLocal(int32_t utc, int32_t* local) const;
    // The UTC time of a local archive time; true when it was taken as
    // daylight time.
    bool ToUTC(int32_t local, int32_t* utc, bool second) const;

    // The same on archive times as they are stored: unsigned 32-bit seconds,
    // correct over the whole range (1980 to 2116). A result outside the
    // unsigned range saturates at 0 or 0xFFFFFFFF.
    bool ArcTimeToLocal(uint32_t utc, uint32_t* local) const;
    bool ArcTimeToUTC(uint32_t local, uint32_t* utc, bool second) const;

    // The same on day numbers; input and output rounded to the millisecond.
    // A NaN or infinite input is returned unchanged with false.
    bool DateTimeToLocal(double* local, double utc) const;
    bool DateTimeToUTC(double* utc, bool second, double local) const;

    // The same on file times (no rounding).
    bool FileTimeToLocal(int64_t utc, int64_t* local) const;
    bool FileTimeToUTC(int64_t local, int64_t* utc, bool second) const;

    // Nearest whole millisecond, halves away from zero.
    static double RoundToMillisecond(double days);

    const platform::TIME_ZONE_INFORMATION& Zone() const { return tzi_; }
    bool NoDaylight() const { return no_daylight_; }
    bool DaylightInsideYear() const { return inside_year_; }
    // Offsets (UTC = local + offset) and half the length of the repeated hour.
    int64_t StandardOffsetTicks() const { return std_offset_; }
    int64_t DaylightOffsetTicks() const { return dst_offset_; }
    int32_t StandardOffsetSeconds() const { return static_cast<int32_t>(std_offset_s_); }
    int32_t DaylightOffsetSeconds() const { return static_cast<int32_t>(dst_offset_s_); }
    int32_t HalfShiftSeconds() const { return static_cast<int32_t>(half_shift_s_); }
    double HalfShiftDays() const { return half_shift_d_; }

    const YearRecord<int64_t>& FileTimeRecord(int year) const { return ft_[year - kFirstYear]; }
    const YearRecord<int64_t>& SecondRecord(int year) const { return sec_[year - kFirstYear]; }
    const YearRecord<double>& DayRecord(int year) const { return day_[year - kFirstYear]; }

    // Transition instant of a rule in a year as a local wall-clock file time;
    // 0 when the rule's month or week is 0.
    static int64_t TransitionInstant(const platform::SYSTEMTIME& rule, int year);

private:
    void Build(const platform::TIME_ZONE_INFORMATION& tzi);
    // Seconds since 1980 in 64 bits; the conversions above saturate them.
    bool SecondsToLocal(int64_t utc, int64_t* local) const;
    bool SecondsToUTC(int64_t local, int64_t* utc, bool second) const;
    // The record of t's year from the estimate y (0 to kYears - 2) of a
    // division by 365.25 days, which can be a year off either way near a
    // year boundary; start is the field that opens the year.
    template <typename T>
    static const YearRecord<T>& RecordOfYear(const YearRecord<T>* table, int64_t y, T t,
                                             T YearRecord<T>::*start);
    template <typename T>
    bool InDaylight(const YearRecord<T>& r, T t) const;
    template <typename T>
    bool LocalInDaylight(const YearRecord<T>& r, T t, bool second) const;

    platform::TIME_ZONE_INFORMATION tzi_{};
    int64_t std_offset_ = 0, dst_offset_ = 0, half_shift_ = 0;
    // The second table is kept in 64 bits: entries after 2038 do not fit 32
    // bits, and a wrapped entry would pick a wrong record near 2048.
    int64_t std_offset_s_ = 0, dst_offset_s_ = 0, half_shift_s_ = 0;
    double std_offset_d_ = 0, dst_offset_d_ = 0, half_shift_d_ = 0;
    bool inside_year_ = true;
    bool no_daylight_ = true;
    YearRecord<int64_t> ft_[kYears];
    YearRecord<int64_t> sec_[kYears];
    YearRecord<double> day_[kYears];
};

}  // namespace kelda
