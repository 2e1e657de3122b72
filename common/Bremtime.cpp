/*
 * Converts between archive time, file-time ticks, day-number dates and calendar fields. Archive
 * time is a 32-bit count of seconds after the origin kFileTime1980, with 0 kept for "no time". The
 * code also formats times and durations as text and parses time spans. Out-of-range arithmetic
 * wraps to 32 bits rather than trapping. Local-time text goes through a replaceable UTC-to-local
 * function held in an atomic pointer; the default leaves the time unchanged and reports winter.
 */
#include "common/Bremtime.h"

#include <atomic>
#include <limits>

#include "platform/Clock.h"
#include "platform/NumConv.h"

namespace kelda {

namespace {

constexpr int64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;

// The low 32 bits of a 64-bit count: archive time wraps, never traps.
ArcTime Low32(int64_t v) {
    return static_cast<ArcTime>(static_cast<uint64_t>(v));
}

// Decimal digits of v, at least min_digits of them (zero-padded).
void AppendNumber(std::string& out, uint64_t v, int min_digits) {
    char digits[20];
    int n = 0;
    // The do-while writes "0" for zero. Padding only adds zeros and never cuts a number: 5 with
    // width 3 gives "005", and 12345 with width 4 gives "12345". Twenty places hold the largest
    // uint64_t.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < min_digits; ++i)
        out.push_back('0');
    while (n > 0)
        out.push_back(digits[--n]);
}

void AppendDate(std::string& out, const platform::SYSTEMTIME& st) {
    AppendNumber(out, st.wYear, 4);
    out.push_back('-');
    AppendNumber(out, st.wMonth, 2);
    out.push_back('-');
    AppendNumber(out, st.wDay, 2);
    out.push_back(' ');
    AppendNumber(out, st.wHour, 2);
    out.push_back(':');
    AppendNumber(out, st.wMinute, 2);
    out.push_back(':');
    AppendNumber(out, st.wSecond, 2);
}

void AppendMillis(std::string& out, uint64_t ms) {
    out.push_back('.');
    AppendNumber(out, ms, 3);
}

// "hh:mm:ss" of a magnitude in seconds.
void AppendDuration(std::string& out, uint64_t a) {
    // Hours are not wrapped at 24, so 90000 seconds prints as "25:00:00".
    AppendNumber(out, a / 3600, 2);
    out.push_back(':');
    AppendNumber(out, a / 60 % 60, 2);
    out.push_back(':');
    AppendNumber(out, a % 60, 2);
}

uint64_t Magnitude(int64_t v) {
    // Negating in unsigned arithmetic also covers the most negative value, which has no positive
    // int64_t counterpart.
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

bool DefaultUtcToLocal(int64_t utc, int64_t* local) {
    *local = utc;
    // Returning false means no summer time, which Time64LocalText shows as 'W'.
    return false;
}

std::atomic<UtcToLocalFn> g_utc_to_local{&DefaultUtcToLocal};

}  // namespace

Time64 Time64::Now() {
    return Time64{platform::GetSystemTimeAsFileTime()};
}

Time64 UtcNow() {
    return Time64::Now();
}

ArcTime FileTimeToArcTime(int64_t f) {
    // A zero file time maps to the reserved archive time 0.
    if (f == 0) return 0;
    // Wrapping subtraction: a file time far below 1601 must not overflow.
    const int64_t since = static_cast<int64_t>(static_cast<uint64_t>(f) -
                                               static_cast<uint64_t>(kFileTime1980LessHalf));
    return Low32(since / kTicksPerSecond);
}

int64_t ArcTimeToFileTime(ArcTime t) {
    // Any 32-bit t times kTicksPerSecond fits in int64_t, so only the addition of the origin can
    // move the result.
    return t == 0 ? 0 : static_cast<int64_t>(t) * kTicksPerSecond + kFileTime1980;
}

ArcTime ArcTimeNow() {
    return FileTimeToArcTime(platform::GetSystemTimeAsFileTime());
}

ArcTime ArcTimeToday() {
    return ArcTimeDayStart(ArcTimeNow());
}

ArcTime ArcTimeDayStart(ArcTime t) {
    // Days are counted in archive seconds, not local time: 100000 gives 86400.
    return t - t % kSecondsPerDay;
}

ArcTime DateTimeToArcTime(double d) {
    if (d == 0.0) return 0;
    // The +0.5 rounds a non-negative value to the nearest second, so a date a few microseconds
    // short of a whole second still lands on it.
    return platform::DoubleToUint32((d - kDayNumber1980) * 86400.0 + 0.5);
}

double ArcTimeToDateTime(ArcTime t) {
    if (t == 0) return 0.0;
    return static_cast<double>(t) / 86400.0 + kDayNumber1980;
}

ArcTime SystemTimeToArcTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t second) {
    // The day-of-week field is left 0. A calendar the platform rejects yields the reserved archive
    // time 0.
    const platform::SYSTEMTIME st{year, month, 0, day, hour, minute, second, 0};
    int64_t f = 0;
    if (!platform::SystemTimeToFileTime(st, &f)) return 0;
    return FileTimeToArcTime(f);
}

platform::SYSTEMTIME ArcTimeToSystemTime(ArcTime t) {
    platform::SYSTEMTIME st{};
    // Every file time from 0 to the end of archive time breaks down.
    platform::FileTimeToSystemTime(ArcTimeToFileTime(t), &st);
    return st;
}

int32_t DaysToSeconds(double days) {
    // 0.5 days gives 43200 seconds.
    return platform::DoubleToInt32(days * 86400.0 + 0.5);
}

int32_t HmsToSeconds(int32_t h, int32_t m, int32_t s) {
    // The sum is formed in 64 bits and then wrapped to 32: (1, 30, 15) gives 5415.
    return static_cast<int32_t>(static_cast<uint32_t>((int64_t{h} * 60 + m) * 60 + s));
}

int32_t DhmsToSeconds(int32_t d, int32_t h, int32_t m, int32_t s) {
    // Days are folded into hours first: (1, 2, 0, 0) becomes 26 hours, which is 93600 seconds.
    return HmsToSeconds(static_cast<int32_t>(static_cast<uint32_t>(int64_t{d} * 24 + h)), m, s);
}

std::string ArcTimeToText(ArcTime t) {
    // Zero gets a fixed text because ArcTimeToFileTime(0) is 0, not the origin, and would
    // otherwise print a far earlier date.
    if (t == 0) return "0000-00-00 00:00:00";
    std::string out;
    AppendDate(out, ArcTimeToSystemTime(t));
    return out;
}

std::string DurationToText(int32_t seconds) {
    std::string out;
    if (seconds < 0) out.push_back('-');
    AppendDuration(out, Magnitude(seconds));
    return out;
}

std::string ArcTimeTicksToText(ArcTime seconds, uint16_t ticks) {
    std::string out = ArcTimeToText(seconds);
    // Each tick adds 55 ms: tick 18 prints ".990".
    AppendMillis(out, uint64_t{ticks} * 55);
    return out;
}

std::string DateTimeRefToTextA(const double& d) {
    // Whole microseconds first, so that a day number meant as a whole second
    // (0.1 days) does not print as the millisecond before it; the milliseconds
    // are then truncated.
    const int64_t us = platform::RoundHalfAwayToInt64(d * 86400e6);
    const uint64_t a = Magnitude(us);
    const uint64_t whole = a / 1000000;
    std::string out;
    // Values within one day either way are read as durations: 0.5 gives "12:00:00.000", and -0.25
    // gives "-06:00:00.000".
    if (d >= -1.0 && d <= 1.0) {
        if (d < 0) out.push_back('-');
        AppendDuration(out, whole);
    } else {
        const int64_t seconds = us < 0 ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
        // The origin's day number, converted to seconds, is subtracted before the result is
        // wrapped to archive time.
        out = ArcTimeToText(Low32(seconds - static_cast<int64_t>(kDayNumber1980) * kSecondsPerDay));
    }
    AppendMillis(out, a / 1000 % 1000);
    return out;
}

std::string Time64DateText(Time64 t) {
    // The remainder is taken non-negative so that times before 1601 do not
    // print a negative millisecond count.
    int64_t r = t.ticks % kTicksPerSecond;
    if (r < 0) r += kTicksPerSecond;
    const int64_t whole = t.ticks - r;
    std::string out;
    // Both the zero file time and the origin print the zero text, because both stand for archive
    // time 0.
    if (whole == 0 || whole == kFileTime1980) {
        out = ArcTimeToText(0);
    } else if (whole > kFileTime1980 &&
               (whole - kFileTime1980) / kTicksPerSecond <= std::numeric_limits<ArcTime>::max()) {
        out = ArcTimeToText(FileTimeToArcTime(whole));
    } else {
        // Beyond archive time: print the calendar of the file time itself
        // rather than a wrapped archive time.
        platform::SYSTEMTIME st{};
        if (!platform::FileTimeToSystemTime(whole, &st)) st = platform::SYSTEMTIME{};
        AppendDate(out, st);
    }
    AppendMillis(out, static_cast<uint64_t>(r) / 10000);
    return out;
}

std::string Time64ToTextAuto(Time64 t) {
    // Beyond one day either way the value is printed as a date. Otherwise it is printed as a
    // signed duration: minus 90 seconds gives "-00:01:30.000".
    if (t.ticks < -kTicksPerDay || t.ticks > kTicksPerDay) return Time64DateText(t);
    const uint64_t a = Magnitude(t.ticks);
    std::string out;
    if (t.ticks < 0) out.push_back('-');
    AppendDuration(out, a / kTicksPerSecond);
    AppendMillis(out, a % kTicksPerSecond / 10000);
    return out;
}

void SetUtcToLocal(UtcToLocalFn fn) {
    // Passing null restores the default.
    g_utc_to_local.store(fn ? fn : &DefaultUtcToLocal);
}

UtcToLocalFn GetUtcToLocal() {
    const UtcToLocalFn fn = g_utc_to_local.load();
    // Null means no converter has been installed.
    return fn == &DefaultUtcToLocal ? nullptr : fn;
}

std::string Time64LocalText(Time64 utc) {
    int64_t local = utc.ticks;
    const bool summer = g_utc_to_local.load()(utc.ticks, &local);
    std::string out = Time64DateText(Time64{local});
    out.push_back(summer ? 'S' : 'W');
    return out;
}

std::string DurationToTextExt(int32_t seconds) {
    // Zero parts are left out: 90061 gives "1D1H1M1S", 3600 gives "1H", and -60 gives "-1M".
    if (seconds == 0) return "0";
    std::string out;
    if (seconds < 0) out.push_back('-');
    const uint64_t a = Magnitude(seconds);
    const uint64_t parts[4] = {a / 86400, a / 3600 % 24, a / 60 % 60, a % 60};
    const char units[4] = {'D', 'H', 'M', 'S'};
    for (int i = 0; i < 4; ++i) {
        if (parts[i] == 0) continue;
        AppendNumber(out, parts[i], 1);
        out.push_back(units[i]);
    }
    return out;
}

std::u16string TimeSpanToText(int32_t seconds) {
    const std::string text = DurationToTextExt(seconds);
    return std::u16string(text.begin(), text.end());  // ASCII only
}

namespace {

template <typename Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <typename Char>
std::basic_string_view<Char> Trim(std::basic_string_view<Char> s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Seconds per unit; 0 for a unit not in the list.
template <typename Char>
int64_t UnitFactor(std::basic_string_view<Char> unit) {
    // The unit must be exactly one character once trimmed, so "min" is rejected. 'G' counts the
    // same as 'H'.
    if (unit.size() != 1) return 0;
    switch (unit[0]) {
        case 'S':
        case 's':
            return 1;
        case 'M':
        case 'm':
            return 60;
        case 'H':
        case 'h':
        case 'G':
        case 'g':
            return 3600;
        case 'D':
        case 'd':
            return 86400;
        case 'W':
        case 'w':
            return 604800;
        default:
            return 0;
    }
}

// Beyond this no total can come back into the 32-bit range.
constexpr int64_t kNumberLimit = int64_t{1} << 40;

template <typename Char>
TimeSpan Parse(std::basic_string_view<Char> text) {
    text = Trim(text);
    int64_t acc = 0;
    int64_t sign = 1;
    int64_t number = 0;
    int digits = 0;
    bool in_number = false;
    size_t token_start = 0;

    // When nothing follows the number before pos, the number counts as seconds. Otherwise the text
    // in between must be a known unit after a number with at least one digit. For "1h 30m", the
    // close at '3' adds 3600 and the final close adds 1800.
    auto close = [&](size_t pos) -> bool {
        if (pos == token_start) {
            acc += sign * number;
        } else {
            if (digits == 0) return false;
            const int64_t factor = UnitFactor(Trim(text.substr(token_start, pos - token_start)));
            if (factor == 0) return false;
            acc += sign * number * factor;
        }
        // The running total is bounded after every term, so later multiplications cannot overflow
        // int64_t.
        return acc >= -kNumberLimit && acc <= kNumberLimit;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        if (c == '+' || c == '-') {
            if (!close(i)) return TimeSpan{0, false};
            sign = c == '+' ? 1 : -1;
            number = 0;
            digits = 0;
            in_number = true;
            token_start = i + 1;
        } else if (c >= '0' && c <= '9') {
            if (in_number) {
                number = number * 10 + (c - '0');
                ++digits;
                // The limit is checked digit by digit, so a long run of digits fails before it can
                // overflow.
                if (number > kNumberLimit) return TimeSpan{0, false};
            } else {
                // A digit after a break closes the previous term. "1 2" fails because the blank
                // between the numbers is not a unit.
                if (!close(i)) return TimeSpan{0, false};
                number = c - '0';
                digits = 1;
            }
            token_start = i + 1;
            in_number = true;
        } else {
            in_number = false;
        }
    }
    if (!close(text.size())) return TimeSpan{0, false};
    // Partial sums may pass the 32-bit range, but the final total must fit in int32_t.
    if (acc < std::numeric_limits<int32_t>::min() || acc > std::numeric_limits<int32_t>::max())
        return TimeSpan{0, false};
    return TimeSpan{static_cast<int32_t>(acc), true};
}

}  // namespace

TimeSpan ParseTimeSpan(std::string_view text) {
    return Parse(text);
}
TimeSpan ParseTimeSpan(std::u16string_view text) {
    return Parse(text);
}

}  // namespace kelda
