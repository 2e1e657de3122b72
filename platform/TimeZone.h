// Windows-style time-zone rules (the platform's TIME_ZONE_INFORMATION) built
// from the POSIX TZ rule of the machine: $TZ, else the footer of the TZif file
// /etc/localtime, else UTC. Tests build rules from an explicit rule text and
// never depend on the machine's zone.
//
// Mapping: Bias = standard offset (minutes, UTC = local + bias, the same sign
// as the POSIX offset), StandardBias = 0, DaylightBias = daylight minus
// standard offset; the POSIX start rule Mm.w.d/time becomes DaylightDate and
// the end rule StandardDate, field for field (wMonth = m, wDay = w,
// wDayOfWeek = d, time of day in the local time then in force). A zone whose
// daylight time is behind its standard time (negative daylight saving, as
// Europe/Dublin) is normalised: the two are swapped so that daylight is the
// one ahead, which describes the same instants.
//
// Forms that have no Windows equivalent fall back, each with one log line:
//  - Julian-day rules (Jn, n): the zone is taken without daylight saving, at
//    its standard offset (a rule that keeps daylight time all year is exact:
//    the zone is taken at its daylight offset, with no log line);
//  - a transition time outside 00:00:00..23:59:59 (as /25 or /-1): clamped
//    into that range;
//  - offsets with seconds: truncated to whole minutes;
//  - a text that is no valid rule, or a TZif file without a footer: UTC.
// A rule without transition dates ("EST5EDT") takes the US dates
// M3.2.0,M11.1.0, as the C library does.
//
// Thread safety: all functions may be called from any thread; the log hook
// should be set before other threads use this unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Calendar.h"

namespace platform {

struct TIME_ZONE_INFORMATION {
    int32_t Bias;  // minutes, UTC = local + Bias
    char16_t StandardName[32];
    SYSTEMTIME StandardDate;
    int32_t StandardBias;
    char16_t DaylightName[32];
    SYSTEMTIME DaylightDate;
    int32_t DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

// Fills tzi from a POSIX TZ rule text ("CET-1CEST,M3.5.0,M10.5.0/3").
// Returns true when the text is a valid rule (possibly with one of the
// fallbacks above); false, with tzi set to UTC and one log line, when not.
bool TimeZoneFromPosixRule(std::string_view rule, TIME_ZONE_INFORMATION* tzi);

// Reads the POSIX rule from the footer of a TZif file (version 2 or later).
// Returns false when the file cannot be read, is not a TZif file or has no
// footer; rule is then left alone.
bool ReadTzifFooter(const std::string& path, std::string* rule);

// The machine's zone: $TZ (a rule, or a zone file name, with or without a
// leading ':', relative to $TZDIR or /usr/share/zoneinfo), else the footer of
// /etc/localtime, else UTC. Cannot fail.
void GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi);

// Where the fallback lines go until the program log takes them; null restores
// the default (standard error).
using TimeZoneLogHook = void (*)(const char* line);
void SetTimeZoneLogHook(TimeZoneLogHook hook);
TimeZoneLogHook GetTimeZoneLogHook();

}  // namespace platform
