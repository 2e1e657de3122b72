/*
 * Converts archive times between the UTC and local conventions, runs a process-wide archive clock,
 * turns calendar dates into day numbers since 1980 and back, and holds a few process-wide services
 * (watchdogs, a shared pseudo-random generator, the computer name, an FPU reset). Zone tables are
 * built lazily by CurrentZones or replaced by SetArchiveTimeZone. Both publish through one atomic
 * pointer, and every table built is kept, so references from ZoneLocal and its siblings stay
 * valid. The archive clock set by SetArchiveClock or SetArchiveSeconds is the reference that
 * MarkUTC and ArchiveNow read. Times in the Original or None convention are never converted: the
 * call logs a line and hands the input back.
 */
#include "storage/Utckelda.h"

#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Bremtime.h"
#include "platform/Calendar.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Folders.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "texts/Txt.h"

namespace kelda {

namespace {

constexpr int kMsgUnknownConvention = 327;
constexpr int kMsgUtc = 328;
constexpr int kMsgLocal = 329;
constexpr int kMsgOriginal = 330;
constexpr int kMsgNone = 331;
constexpr int kMsgUnknown = 332;
constexpr int kMsgToLocalOrigLocal = 333;
constexpr int kMsgToLocalNoneLocal = 334;
constexpr int kMsgToLocalOrigUtc = 335;
constexpr int kMsgToLocalNoneUtc = 336;
constexpr int kMsgToZoneOrigLocal = 337;
constexpr int kMsgToZoneNoneLocal = 338;
constexpr int kMsgToZoneOrigUtc = 339;
constexpr int kMsgToZoneNoneUtc = 340;

// Conversions never fail: an odd convention is one line at level 1.
void LogConversion(int message) {
    PostMessage(kLevelError1, std::string(texts::MsgA(message)));
}

// Maps a convention code to the message that names it; any code outside the four known ones gets
// the generic unknown message.
int NameMessage(uint8_t code) {
    switch (code) {
        case kConvNone:
            return kMsgNone;
        case kConvLocal:
            return kMsgLocal;
        case kConvUTC:
            return kMsgUtc;
        case kConvOriginal:
            return kMsgOriginal;
        default:
            return kMsgUnknown;
    }
}

// All three tables are built from the same defaults or the same TIME_ZONE_INFORMATION, so they
// always agree with one another.
struct Zones {
    MyUTC none;
    MyUTC utc;
    MyUTC local;
    Zones() : none(kConvNone), utc(kConvUTC), local(kConvLocal) {}
    explicit Zones(const platform::TIME_ZONE_INFORMATION& tzi)
        : none(kConvNone, tzi), utc(kConvUTC, tzi), local(kConvLocal, tzi) {}
};

// Readers load this pointer without locking; the mutex only makes building and replacing the
// tables one at a time.
std::atomic<Zones*> g_zones{nullptr};
std::mutex g_zones_mutex;
// Replaced tables stay alive: a reader on another thread may still use them.
std::vector<std::unique_ptr<Zones>>& AllZones() {
    // The vector is allocated once and never deleted, so tables still exist during static
    // destruction while other threads may be reading them.
    static auto* all = new std::vector<std::unique_ptr<Zones>>;
    return *all;
}

// Double-checked creation: the second load under the lock stops two racing threads from each
// building defaults, and keeps a table that SetArchiveTimeZone published in the meantime.
const Zones& CurrentZones() {
    if (Zones* z = g_zones.load()) return *z;
    std::lock_guard<std::mutex> guard(g_zones_mutex);
    if (Zones* z = g_zones.load()) return *z;
    AllZones().push_back(std::make_unique<Zones>());
    g_zones.store(AllZones().back().get());
    return *g_zones.load();
}

// Archive times are unsigned: they convert as such, also from 2048 on.
uint32_t UtcToLocal(const LocalAndUTC& zone, uint32_t t) {
    uint32_t local = 0;
    zone.ArcTimeToLocal(t, &local);
    return local;
}

uint32_t LocalToUtc(const LocalAndUTC& zone, uint32_t t, bool second) {
    uint32_t utc = 0;
    zone.ArcTimeToUTC(t, &utc, second);
    return utc;
}

// Local to UTC with the reading of a repeated hour chosen against the
// reference second.
uint32_t LocalToUtcNear(const LocalAndUTC& zone, uint32_t t, uint32_t reference) {
    // The reading chosen with second=false is kept unless it lies more than half a shift before
    // the reference. With HalfShiftSeconds 1800 and first 1000, reference 4000 gives limit 2200 >
    // 1000, so the other reading is used; reference 2500 gives 700, so first stays. The math is
    // 64-bit so that a reference below the half shift cannot wrap.
    const uint32_t first = LocalToUtc(zone, t, false);
    const int64_t limit = static_cast<int64_t>(reference) - zone.HalfShiftSeconds();
    if (limit > static_cast<int64_t>(first)) return LocalToUtc(zone, t, true);
    return first;
}

std::atomic<uint32_t> g_archive_second{0};
std::atomic<uint32_t> g_local_second{0};

// Days before each month in a non-leap year; the final 365 stops the month search in DayToDate.
constexpr int32_t kMonthStart[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

std::atomic<uint32_t> g_random{1};

std::mutex g_name_mutex;
std::string g_computer_name;

}  // namespace

// The single-character suffix that UniTime::Text appends to the formatted time.
char TimeConventionChar(uint8_t code) {
    switch (code) {
        case kConvNone:
            return ' ';
        case kConvLocal:
            return 'L';
        case kConvUTC:
            return 'Z';
        case kConvOriginal:
            return 'O';
        default:
            return '?';
    }
}

std::u16string TimeConventionName(uint8_t code) {
    return std::u16string(texts::MsgW(NameMessage(code)));
}

std::string TimeConventionNameA(uint8_t code) {
    return std::string(texts::TimeConventionName(code));
}

void LogUnknownConvention() {
    WriteLog(kLevelError1, std::string(texts::MsgA(kMsgUnknownConvention)));
}

const MyUTC& ZoneNone() {
    return CurrentZones().none;
}

const MyUTC& ZoneUTC() {
    return CurrentZones().utc;
}

const MyUTC& ZoneLocal() {
    return CurrentZones().local;
}

void SetArchiveTimeZone(const platform::TIME_ZONE_INFORMATION& tzi) {
    std::lock_guard<std::mutex> guard(g_zones_mutex);
    AllZones().push_back(std::make_unique<Zones>(tzi));
    g_zones.store(AllZones().back().get());
}

std::string UniTime::Text() const {
    return ArcTimeToText(time) + TimeConventionChar(convention);
}

std::u16string UniTime::TextW() const {
    return platform::Utf8ToUtf16(Text());
}

UniTime UniTime::ToLocal() const {
    // Zero means no time: it stays zero but takes the target convention, and no conversion or log
    // happens.
    if (time == 0) return UniTime{0, kConvLocal};
    switch (convention) {
        case kConvLocal:
            return *this;
        case kConvUTC:
            return UniTime{UtcToLocal(ZoneLocal(), time), kConvLocal};
        case kConvOriginal:
            LogConversion(kMsgToLocalOrigLocal);
            return *this;
        default:
            LogConversion(kMsgToLocalNoneLocal);
            return *this;
    }
}

UniTime UniTime::ToUTC() const {
    if (time == 0) return UniTime{0, kConvUTC};
    switch (convention) {
        case kConvUTC:
            return *this;
        case kConvLocal:
            // Unlike MarkUTC, this takes the fixed second=false reading of a repeated hour, with
            // no reference second.
            return UniTime{LocalToUtc(ZoneLocal(), time, false), kConvUTC};
        case kConvOriginal:
            LogConversion(kMsgToLocalOrigUtc);
            return *this;
        default:
            LogConversion(kMsgToLocalNoneUtc);
            return *this;
    }
}

UniTime ConvertTimeStamp(UniTime t, uint8_t wanted) {
    if (t.convention == wanted) return t;
    if (t.time == 0) return UniTime{0, wanted};
    // Only Local and UTC are targets. A request for Original or None returns t unchanged, and
    // nothing is logged.
    if (wanted != kConvLocal && wanted != kConvUTC) return t;
    const bool to_local = wanted == kConvLocal;
    switch (t.convention) {
        case kConvUTC:
        case kConvLocal:
            // The other one of the two: a plain conversion.
            return to_local ? t.ToLocal() : t.ToUTC();
        case kConvOriginal:
            LogConversion(to_local ? kMsgToZoneOrigLocal : kMsgToZoneOrigUtc);
            return t;
        default:
            LogConversion(to_local ? kMsgToZoneNoneLocal : kMsgToZoneNoneUtc);
            return t;
    }
}

void ConvertTimeConvention(const LocalAndUTC& zone, uint32_t* out, uint32_t reference,
                           uint8_t wanted, uint8_t current, uint32_t time) {
    // Any current convention other than Local is treated as UTC here, and only a Local source uses
    // the reference to pick a reading of a repeated hour.
    if (time == 0) {
        *out = 0;
    } else if (current != kConvLocal && wanted == kConvLocal) {
        *out = UtcToLocal(zone, time);
    } else if (current == kConvLocal && wanted != kConvLocal) {
        *out = LocalToUtcNear(zone, time, reference);
    } else {
        *out = time;
    }
}

void MarkUTC(const LocalAndUTC& zone, uint32_t* status, uint32_t* time) {
    // The status bit makes this idempotent, so a time is never shifted twice. The current archive
    // second is the reference, and a zero time stays zero.
    if (*status & kStatusUtc) return;
    *status |= kStatusUtc;
    if (*time != 0) *time = LocalToUtcNear(zone, *time, ArchiveSecond());
}

void MarkLocal(const LocalAndUTC& zone, uint32_t* status, uint32_t* time) {
    if ((*status & kStatusUtc) == 0) return;
    *status &= ~kStatusUtc;
    if (*time != 0) *time = UtcToLocal(zone, *time);
}

// --- Archive clock ------------------------------------------------------------

ClockStep SetArchiveClock(int64_t utc_file_time, uint32_t refresh_delay_ms) {
    ClockStep step{};
    step.previous = g_archive_second.load();
    uint32_t second = 0;
    if (utc_file_time != 0) {
        // File times count 100 ns units, so milliseconds are multiplied by 10000. The double
        // modulo floors toward minus infinity even for negative ft, and the +5000000 rounds to the
        // nearest second: 26000000 units past 1980 give 31000000/10^7 = 3.
        int64_t ft = utc_file_time - static_cast<int64_t>(refresh_delay_ms) * 10000;
        // Down to a whole millisecond, then to the nearest second since 1980.
        ft -= ((ft % 10000) + 10000) % 10000;
        const int64_t s = (ft - kFileTime1980 + 5000000) / 10000000;
        // The result is clamped to at least 1, because 0 means the clock is unset, which only a
        // zero input may cause.
        second = s < 1 ? 1 : s > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
    }
    g_archive_second.store(second);
    g_local_second.store(second == 0 ? 0 : UtcToLocal(ZoneLocal(), second));
    step.current = second;
    // The delta is signed 64-bit, so a clock set backward reads as negative.
    step.delta = static_cast<int64_t>(step.current) - static_cast<int64_t>(step.previous);
    return step;
}

void SetArchiveSeconds(uint32_t archive_second, uint32_t local_second) {
    g_archive_second.store(archive_second);
    g_local_second.store(local_second);
}

uint32_t GetArchiveSecond(uint32_t* out, uint8_t convention) {
    const uint32_t s = convention == kConvLocal ? g_local_second.load() : g_archive_second.load();
    if (out != nullptr) *out = s;
    return s;
}

uint32_t ArchiveSecond() {
    return g_archive_second.load();
}

uint32_t LocalArchiveSecond() {
    return g_local_second.load();
}

uint32_t ArchiveNow(uint8_t convention) {
    const uint32_t s = GetArchiveSecond(nullptr, convention);
    // While the archive clock is unset (0), the system clock is used, and converted to local when
    // asked for.
    if (s != 0) return s;
    const uint32_t utc = ArcTimeNow();
    return convention == kConvLocal && utc != 0 ? UtcToLocal(ZoneLocal(), utc) : utc;
}

uint32_t FileStampToArchiveTime(int64_t file_time, uint8_t convention) {
    const uint32_t utc = FileTimeToArcTime(file_time);
    return convention == kConvLocal && utc != 0 ? UtcToLocal(ZoneLocal(), utc) : utc;
}

// --- Day numbers --------------------------------------------------------------

int32_t DateToDay(int day, int month, int year) {
    // Day 0 is 1 January 1980. Any year before 1980 or a month out of range gives 0. Every fourth
    // year from 1980 counts as leap: y/4 adds past leap days, and the increment adds the current
    // year's day once February is past or in a non-leap year. So 1 March 1980 is 59+1 = 60, and 1
    // January 1981 is 365+1 = 366.
    if (year < 1980 || month < 1 || month > 12) return 0;
    // 64-bit, so that any year or day gives a defined (clamped) result.
    const int64_t y = static_cast<int64_t>(year) - 1980;
    int64_t n = 365 * y + kMonthStart[month - 1] + static_cast<int64_t>(day) - 1 + y / 4;
    if (month > 2 || y % 4 != 0) ++n;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

void DayToDate(int32_t day_number, int* day, int* month, int* year) {
    // Floor division, so that days before 1980 still give a calendar date.
    int64_t quad = day_number / 1461;
    int64_t r = day_number % 1461;
    if (r < 0) {
        r += 1461;
        --quad;
    }
    int64_t y = 1980 + 4 * quad;
    // Offset 59 of each 1461-day cycle is the leap day. From 60 on, one day is dropped so that
    // each year of the cycle counts 365 days: day 60 becomes r 59, which gives 1 March.
    if (r == 59) {
        *day = 29;
        *month = 2;
        *year = static_cast<int>(y);
        return;
    }
    if (r >= 60) {
        --r;
        y += r / 365;
        r %= 365;
    }
    int m = 0;
    while (m < 12 && kMonthStart[m] <= r)
        ++m;
    *month = m;
    *day = static_cast<int>(r - kMonthStart[m - 1] + 1);
    *year = static_cast<int>(y);
}

LocalStamp LocalTimeStampOf(const platform::SYSTEMTIME& t, int mode) {
    LocalStamp s;
    switch (mode) {
        case 0: {
            s.day_number = DateToDay(t.wDay, t.wMonth, t.wYear);
            const uint32_t secs = 3600u * t.wHour + 60u * t.wMinute + t.wSecond;
            const uint32_t hundredths = t.wMilliseconds / 10u;
            // Each second is 19663/1080 (about 18.2) ticks, so one hour gives 65543. The products
            // stay far below 2^32 for any time within a day.
            s.ticks = secs * 19663u / 1080u + hundredths * 19663u / 108000u;
            break;
        }
        case 1: {
            const uint32_t arc =
                SystemTimeToArcTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
            s.seconds = arc;
            // Milliseconds are counted in whole units of 55, so 999 ms gives 18.
            s.units55 = static_cast<uint16_t>(t.wMilliseconds / 55u);
            break;
        }
        // Any mode other than 0 or 1 keeps the raw calendar fields unconverted.
        default:
            s.fields[0] = t.wYear;
            s.fields[1] = t.wMonth;
            s.fields[2] = t.wDay;
            s.fields[3] = t.wHour;
            s.fields[4] = t.wMinute;
            s.fields[5] = t.wSecond;
            break;
    }
    return s;
}

LocalStamp LocalTimeStamp(int mode) {
    int64_t local = 0;
    // The system time is turned into local time through the current local zone table before it is
    // split into fields.
    ZoneLocal().FileTimeToLocal(platform::GetSystemTimeAsFileTime(), &local);
    platform::SYSTEMTIME st{};
    platform::FileTimeToSystemTime(local, &st);
    return LocalTimeStampOf(st, mode);
}

// --- Process-wide services -------------------------------------------------------

ShortWatchDog& DataPathWatchdog(DataPathDog which) {
    // Made on first use and kept for the life of the process: task threads
    // may still arm them while it ends.
    static ShortWatchDog* dogs[kDataPathDogCount] = {
        new ShortWatchDog("DataTask", 5000),        new ShortWatchDog("Client SendData", 5000),
        new ShortWatchDog("Server SendData", 5000), new ShortWatchDog("External command", 5000),
        new ShortWatchDog("ReadLastBlk", 5000),
    };
    // The index follows the enumerator's value, so the enum order must match the order of this
    // initializer list.
    return *dogs[static_cast<int>(which)];
}

uint32_t Random32() {
    // The compare-exchange loop gives each concurrent caller its own step of the linear
    // congruential sequence; a failed exchange reloads x and the step is recomputed. From state 1
    // the next value is 2745024.
    uint32_t x = g_random.load();
    uint32_t next;
    do {
        next = x * 214013u + 2531011u;
    } while (!g_random.compare_exchange_weak(x, next));
    return next;
}

uint16_t Random16() {
    // The high half is returned because the low bits of this generator repeat with short periods:
    // state 2745024 gives 41.
    return static_cast<uint16_t>(Random32() >> 16);
}

void SeedRandom(uint32_t state) {
    g_random.store(state);
}

void RefreshComputerName() {
    // The platform call runs outside the lock, so readers of ComputerName wait only for the
    // assignment.
    std::string name = platform::GetComputerName();
    std::lock_guard<std::mutex> guard(g_name_mutex);
    g_computer_name = name;
}

std::string ComputerName() {
    std::lock_guard<std::mutex> guard(g_name_mutex);
    return g_computer_name;
}

void ResetFpuControl() {
    // Restores the default floating-point environment, which covers rounding mode and exception
    // flags.
    std::fesetenv(FE_DFL_ENV);
}

}  // namespace kelda
