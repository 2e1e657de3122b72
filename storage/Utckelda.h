// Time conventions of the archive and the archive clock. Every stored or
// transmitted time is a 32-bit archive time (seconds since 1980-01-01) with a
// convention byte that says how to read it: 0 none, 4 local, 8 UTC, 12
// original. The unit also keeps the archive clock that the data-acquisition
// thread advances, the day numbers of file periods and a few process-wide
// services (computer name, pseudo-random numbers).
//
// Thread safety: conversions may run on any thread. The archive clock has one
// writer (the data-acquisition thread); readers see whole seconds.
// SetArchiveTimeZone is for start-up and tests only.
#pragma once

#include <cstdint>
#include <string>

#include "common/Shortwatchdog.h"
#include "common/Utc.h"
#include "platform/TimeZone.h"

namespace kelda {

constexpr uint8_t kConvNone = 0;
constexpr uint8_t kConvLocal = 4;
constexpr uint8_t kConvUTC = 8;
constexpr uint8_t kConvOriginal = 12;

// Bit of a sample's status word: set when its time is UTC.
constexpr uint32_t kStatusUtc = 0x4000;

// ' ', 'L', 'Z', 'O'; '?' for any other code.
char TimeConventionChar(uint8_t code);
// The convention's name from the message table, in the current language.
std::u16string TimeConventionName(uint8_t code);
std::string TimeConventionNameA(uint8_t code);
// Writes "! Unknown time convention" to the program log.
void LogUnknownConvention();

// A local/UTC table with the time convention of its user.
class MyUTC : public LocalAndUTC {
public:
    explicit MyUTC(uint8_t convention) : convention_(convention) {}
    MyUTC(uint8_t convention, const platform::TIME_ZONE_INFORMATION& tzi)
        : LocalAndUTC(tzi), convention_(convention) {}
    uint8_t Convention() const { return convention_; }

private:
    uint8_t convention_;
};

// The three process-wide zone tables: convention 0, 8 and 4. Built from the
// machine's zone on first use.
const MyUTC& ZoneNone();
const MyUTC& ZoneUTC();
const MyUTC& ZoneLocal();
// Rebuilds the three tables from the given rules.
void SetArchiveTimeZone(const platform::TIME_ZONE_INFORMATION& tzi);

// An archive time with its convention.
struct UniTime {
    uint32_t time = 0;
    uint8_t convention = kConvNone;

    // "2014-03-05 10:00:00Z": the time's text and the convention letter.
    std::string Text() const;
    std::u16string TextW() const;
    // To local (4) or UTC (8); original and unknown conventions are logged and
    // passed unchanged; time 0 stays 0 with the wanted convention.
    UniTime ToLocal() const;
    UniTime ToUTC() const;
    bool operator==(const UniTime&) const = default;
};

// The time in the wanted convention (only 4 and 8 convert).
UniTime ConvertTimeStamp(UniTime time, uint8_t wanted);

// Converts between local (4) and anything else for a sample read back at the
// reference second: a local time in the repeated hour is taken as its first
// reading unless that lies more than the zone's half shift before the
// reference, then as its second. Time 0 stays 0.
void ConvertTimeConvention(const LocalAndUTC& zone, uint32_t* out, uint32_t reference,
                           uint8_t wanted, uint8_t current, uint32_t time);
// Marks a sample's status as UTC and converts its time from local, choosing
// the reading against the current archive second. Nothing when already UTC.
void MarkUTC(const LocalAndUTC& zone, uint32_t* status, uint32_t* time);
// Marks it as local and converts its time from UTC. Nothing when already local.
void MarkLocal(const LocalAndUTC& zone, uint32_t* status, uint32_t* time);

// --- Archive clock ------------------------------------------------------------

// What one setting of the clock did.
struct ClockStep {
    uint32_t previous;  // archive second before
    uint32_t current;   // archive second now
    int64_t delta;      // current - previous: 1 regular, > 1 missed, < 0 the clock went back
};
// Sets the clock from the system's UTC file time less the refresh delay:
// whole seconds since 1980 (0 for a zero time; before 1980 or past 2106 the
// second folds to the nearest end), and the local second through the local
// zone table.
ClockStep SetArchiveClock(int64_t utc_file_time, uint32_t refresh_delay_ms);
// Sets both seconds directly (start-up and tests).
void SetArchiveSeconds(uint32_t archive_second, uint32_t local_second);
// The local second for convention 4, else the archive second (UTC).
uint32_t GetArchiveSecond(uint32_t* out, uint8_t convention);
uint32_t ArchiveSecond();
uint32_t LocalArchiveSecond();
// The current second for the passes that are handed "now": the archive
// clock's second (local for convention 4, else UTC) once it has been set;
// before the archive runs (start-up, tools, tests without a clock) the system
// clock read the same way. Never 0 after 1980.
uint32_t ArchiveNow(uint8_t convention);
// A file time (UTC, as file stamps are kept) as an archive time in the same
// base as ArchiveNow of the convention; 0 for 0.
uint32_t FileStampToArchiveTime(int64_t file_time, uint8_t convention);

// --- Day numbers --------------------------------------------------------------

// Days since 1980-01-01 (day 0); valid for 1980 to 2099, earlier years give 0.
int32_t DateToDay(int day, int month, int year);
void DayToDate(int32_t day_number, int* day, int* month, int* year);

// The local clock read in one of three forms.
struct LocalStamp {
    // mode 0
    int32_t day_number = 0;
    uint32_t ticks = 0;  // time of day in 1/18.2065 s
    // mode 1
    uint32_t seconds = 0;  // seconds since 1980, local
    uint16_t units55 = 0;  // 55-ms units of the current second
    // mode 2: year, month, day, hour, minute, second
    uint16_t fields[6] = {};
};
LocalStamp LocalTimeStamp(int mode);
// The same from a given local time (for tests and replays).
LocalStamp LocalTimeStampOf(const platform::SYSTEMTIME& local, int mode);

// --- Process-wide services -------------------------------------------------------

// The five short watchdogs of the data path ("DataTask", "Client SendData",
// "Server SendData", "External command", "ReadLastBlk"), each reporting at most
// once in 5000 ms; the diagnostics thread polls them.
enum class DataPathDog {
    kDataTask,
    kClientSendData,
    kServerSendData,
    kExternalCommand,
    kReadLastBlk
};
constexpr int kDataPathDogCount = 5;
ShortWatchDog& DataPathWatchdog(DataPathDog which);

uint32_t Random32();
uint16_t Random16();
// Test hook: restarts the generator from a state.
void SeedRandom(uint32_t state);

// Reads the computer name (at most 15 characters) into the process-wide name.
void RefreshComputerName();
std::string ComputerName();

// Back to the floating-point unit's default control word.
void ResetFpuControl();

}  // namespace kelda
