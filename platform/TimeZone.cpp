/*
 * Builds a TIME_ZONE_INFORMATION from a POSIX TZ rule text and finds that text for the machine. A
 * small hand-written Parser fills a PosixRule with names, offsets in seconds and two RuleDates.
 * TimeZoneFromPosixRule then maps the rule field by field, taking the documented fallbacks for
 * forms with no equivalent. GetTimeZoneInformation picks the rule from $TZ or from a TZif footer
 * before handing it on. Every fallback reports one line through Log, which reads the shared atomic
 * hook on each call.
 */
#include "platform/TimeZone.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// Null sends the fallback lines to standard error. The hook is stored and read atomically, so a
// swap never tears the pointer.
std::atomic<TimeZoneLogHook> g_log_hook{nullptr};

void Log(const std::string& line) {
    TimeZoneLogHook hook = g_log_hook.load();
    if (hook != nullptr) {
        hook(line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

constexpr int32_t kMaxRuleHours = 167;  // RFC 8536 allows -167..167 hours

// One transition date of a POSIX rule.
struct RuleDate {
    // The date form the rule used: Mm.w.d, Jn (1..365, February 29 never counted) or n (0..365,
    // leap days counted), as POSIX defines them.
    enum Kind { kMonthWeekDay, kJulian1, kJulian0 } kind = kMonthWeekDay;
    int month = 0, week = 0, dow = 0;  // Mm.w.d
    int day = 0;                       // Jn (1..365) or n (0..365)
    int32_t time = 7200;               // seconds of local time, default 02:00
};

struct PosixRule {
    std::string std_name, dst_name;
    int32_t std_offset = 0;  // seconds, UTC = local + offset
    int32_t dst_offset = 0;
    bool has_dst = false;
    RuleDate start, end;
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Consumes the whole text or fails: std name and offset, then optionally a daylight name, its
    // offset and two dates; trailing text makes the rule invalid. Example
    // "CET-1CEST,M3.5.0,M10.5.0/3": std_offset -3600, dst_offset -7200 by default, start March
    // week 5 Sunday 02:00, end October week 5 Sunday 03:00.
    bool Parse(PosixRule* r) {
        if (!Name(&r->std_name) || !Offset(&r->std_offset, 24)) return false;
        // A rule of standard time only, as "JST-9", ends here with has_dst false.
        if (AtEnd()) return true;
        if (!Name(&r->dst_name)) return false;
        r->has_dst = true;
        // The default daylight offset is one hour ahead: for "EST5EDT", std_offset 18000 gives
        // dst_offset 14400.
        r->dst_offset = r->std_offset - 3600;
        // A ',' right after the daylight name means its offset was left out; anything else must
        // parse as an offset.
        if (!AtEnd() && Peek() != ',' && !Offset(&r->dst_offset, 24)) return false;
        if (AtEnd()) {
            // With no dates given, both dates fall at 02:00.
            r->start = {RuleDate::kMonthWeekDay, 3, 2, 0, 0, 7200};
            r->end = {RuleDate::kMonthWeekDay, 11, 1, 0, 0, 7200};
            return true;
        }
        if (!Eat(',') || !Date(&r->start) || !Eat(',') || !Date(&r->end)) return false;
        return AtEnd();
    }

private:
    bool AtEnd() const { return i_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
    bool Eat(char c) {
        if (Peek() != c) return false;
        ++i_;
        return true;
    }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

    // Accepts two forms. One is <...> of letters, digits, '+' and '-', at least one character,
    // stored without the brackets ("<+03>" gives "+03"). The other is a run of letters, at least
    // three long.
    bool Name(std::string* name) {
        const size_t begin = i_;
        if (Eat('<')) {
            while (!AtEnd() && Peek() != '>') {
                const char c = Peek();
                if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-') return false;
                ++i_;
            }
            if (!Eat('>')) return false;
            *name = std::string(s_.substr(begin + 1, i_ - begin - 2));
            return name->size() >= 1;
        }
        while (IsAlpha(Peek()))
            ++i_;
        *name = std::string(s_.substr(begin, i_ - begin));
        return name->size() >= 3;
    }

    // Reads at most max_digits digits. It fails when none were read or a further digit follows, so
    // an over-long number is rejected rather than split: with max_digits 2, "123" fails.
    bool Number(int* value, int max_digits) {
        int digits = 0;
        int v = 0;
        while (IsDigit(Peek()) && digits < max_digits) {
            v = v * 10 + (Peek() - '0');
            ++i_;
            ++digits;
        }
        *value = v;
        return digits > 0 && !IsDigit(Peek());
    }

    // [+-]h[h][:mm[:ss]] in seconds, hours up to max_hours.
    bool Offset(int32_t* seconds, int max_hours) {
        // A missing sign means positive. Hours take up to three digits so that rule times such as
        // /167 fit.
        int sign = 1;
        if (Eat('-')) {
            sign = -1;
        } else {
            Eat('+');
        }
        int h = 0, m = 0, sec = 0;
        // h is checked against the caller's bound: 24 for zone offsets, kMaxRuleHours for
        // transition times.
        if (!Number(&h, 3) || h > max_hours) return false;
        if (Eat(':')) {
            if (!Number(&m, 2) || m > 59) return false;
            if (Eat(':') && (!Number(&sec, 2) || sec > 59)) return false;
        }
        *seconds = sign * (h * 3600 + m * 60 + sec);
        return true;
    }

    // Week 5 stands for the last such weekday of the month, and day of week 0 is Sunday. A date
    // that starts with a digit is the zero-based n form.
    bool Date(RuleDate* d) {
        if (Eat('M')) {
            d->kind = RuleDate::kMonthWeekDay;
            if (!Number(&d->month, 2) || d->month < 1 || d->month > 12) return false;
            if (!Eat('.') || !Number(&d->week, 1) || d->week < 1 || d->week > 5) return false;
            if (!Eat('.') || !Number(&d->dow, 1) || d->dow > 6) return false;
        } else if (Eat('J')) {
            d->kind = RuleDate::kJulian1;
            if (!Number(&d->day, 3) || d->day < 1 || d->day > 365) return false;
        } else {
            d->kind = RuleDate::kJulian0;
            if (!Number(&d->day, 3) || d->day > 365) return false;
        }
        // Reset here so that a date without /time takes 02:00. A given time may be negative or
        // past 24 hours; DateOf and AllYearDaylight handle those.
        d->time = 7200;
        if (Eat('/')) return Offset(&d->time, kMaxRuleHours);
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// Widens each byte to one UTF-16 unit, so ASCII names come out exact and other bytes are copied
// one by one. At most 31 units are written, so the last unit is always zero.
void SetName(char16_t (&field)[32], const std::string& name) {
    std::memset(field, 0, sizeof field);
    for (size_t i = 0; i < name.size() && i < 31; ++i)
        field[i] = static_cast<unsigned char>(name[i]);
}

// UTC is all-zero biases and dates, with both names "UTC".
void SetUtc(TIME_ZONE_INFORMATION* tzi) {
    std::memset(tzi, 0, sizeof *tzi);
    SetName(tzi->StandardName, "UTC");
    SetName(tzi->DaylightName, "UTC");
}

// Division truncates toward zero. An offset "-1:00:30" (-3630 s) becomes -60 minutes, and one log
// line notes the lost seconds.
int32_t Minutes(int32_t seconds, std::string_view rule) {
    if (seconds % 60 != 0) {
        Log("Time zone \"" + std::string(rule) + "\": offset seconds dropped");
    }
    return seconds / 60;
}

// Copies Mm.w.d field for field, so wDay carries the week and not a day of the month, then splits
// the time into hours, minutes and seconds.
SYSTEMTIME DateOf(const RuleDate& d, std::string_view rule) {
    SYSTEMTIME st{};
    st.wMonth = static_cast<uint16_t>(d.month);
    st.wDay = static_cast<uint16_t>(d.week);
    st.wDayOfWeek = static_cast<uint16_t>(d.dow);
    int32_t t = d.time;
    // A time such as /25 (90000 s) becomes 23:59:59, and /-1 becomes 00:00:00, each with a log
    // line.
    if (t < 0 || t >= 86400) {
        Log("Time zone \"" + std::string(rule) + "\": transition time " + std::to_string(t) +
            " s clamped into the day");
        t = t < 0 ? 0 : 86399;
    }
    st.wHour = static_cast<uint16_t>(t / 3600);
    st.wMinute = static_cast<uint16_t>(t / 60 % 60);
    st.wSecond = static_cast<uint16_t>(t % 60);
    return st;
}

// A Julian rule that starts at the first instant of the year and ends after
// the last one keeps daylight time all year.
bool AllYearDaylight(const PosixRule& r) {
    // Example "EST5EDT,0/0,J365/25": the start is day 0 at 0 s, and the end is J365 at 90000 s.
    // That reaches 86400 + (18000 - 14400), so daylight time is held all year.
    const bool starts_first =
        r.start.time <= 0 && ((r.start.kind == RuleDate::kJulian1 && r.start.day == 1) ||
                              (r.start.kind == RuleDate::kJulian0 && r.start.day == 0));
    const bool ends_last = r.end.kind == RuleDate::kJulian1 && r.end.day == 365 &&
                           r.end.time >= 86400 + (r.std_offset - r.dst_offset);
    return starts_first && ends_last;
}

}  // namespace

void SetTimeZoneLogHook(TimeZoneLogHook hook) {
    g_log_hook.store(hook);
}

TimeZoneLogHook GetTimeZoneLogHook() {
    return g_log_hook.load();
}

bool TimeZoneFromPosixRule(std::string_view rule, TIME_ZONE_INFORMATION* tzi) {
    PosixRule r;
    if (!Parser(rule).Parse(&r)) {
        Log("Time zone \"" + std::string(rule) + "\" is no valid rule: UTC used");
        SetUtc(tzi);
        return false;
    }
    // Both names start as parsed; a rule without daylight time uses the standard name for both.
    std::memset(tzi, 0, sizeof *tzi);
    SetName(tzi->StandardName, r.std_name);
    SetName(tzi->DaylightName, r.has_dst ? r.dst_name : r.std_name);
    // DaylightDate stays all zero (wMonth 0), so no transition is described.
    if (!r.has_dst) {
        tzi->Bias = Minutes(r.std_offset, rule);
        return true;
    }
    const bool julian =
        r.start.kind != RuleDate::kMonthWeekDay || r.end.kind != RuleDate::kMonthWeekDay;
    // Only month-week-day dates map onto SYSTEMTIME, so a Julian date on either side takes this
    // path.
    if (julian) {
        if (AllYearDaylight(r)) {
            // Daylight time held all year is a fixed offset. Bias takes the daylight offset (240
            // minutes for the EST5EDT example), and both names become the daylight name.
            tzi->Bias = Minutes(r.dst_offset, rule);
            SetName(tzi->StandardName, r.dst_name);
            return true;
        }
        Log("Time zone \"" + std::string(rule) +
            "\": Julian-day rules cannot be represented, standard time used all year");
        tzi->Bias = Minutes(r.std_offset, rule);
        SetName(tzi->DaylightName, r.std_name);
        return true;
    }
    // Example "IST-1GMT0,M10.5.0,M3.5.0/1": std_offset -3600 and dst_offset 0. The swap gives Bias
    // 0 for GMT and DaylightBias -60 for IST, with daylight from M3.5.0/1 to M10.5.0.
    if (r.dst_offset > r.std_offset) {
        // Daylight time behind standard time: the same instants described
        // with the roles swapped, so that daylight is the one ahead.
        std::swap(r.std_offset, r.dst_offset);
        std::swap(r.std_name, r.dst_name);
        std::swap(r.start, r.end);
        SetName(tzi->StandardName, r.std_name);
        SetName(tzi->DaylightName, r.dst_name);
    }
    tzi->Bias = Minutes(r.std_offset, rule);
    tzi->StandardBias = 0;
    // DaylightBias is relative to Bias. For CET-1CEST, Bias -60 and a daylight offset of -120
    // minutes give -60.
    tzi->DaylightBias = Minutes(r.dst_offset, rule) - tzi->Bias;
    tzi->DaylightDate = DateOf(r.start, rule);
    tzi->StandardDate = DateOf(r.end, rule);
    return true;
}

bool ReadTzifFooter(const std::string& path, std::string* rule) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    constexpr size_t kMaxSize = 1 << 20;  // zone files are a few KiB
    std::string data;
    // One byte past the bound is read so that a file longer than 1 MiB shows up as oversize
    // instead of being silently cut.
    data.resize(kMaxSize + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    // 44 bytes is the fixed TZif header. A shorter file or a wrong magic is not taken as a zone
    // file.
    if (data.size() > kMaxSize || data.size() < 44 || data.compare(0, 4, "TZif") != 0) {
        return false;
    }
    // Version 1 files (version byte '\0') have no footer. Later versions end the footer with a
    // newline, which the check on the last byte demands.
    if (data[4] < '2' || data.back() != '\n') return false;
    // The footer lies between the last two newlines. For data ending in
    // "\nCET-1CEST,M3.5.0,M10.5.0/3\n", open is the first of them and the rule is the text
    // between.
    const size_t open = data.rfind('\n', data.size() - 2);
    if (open == std::string::npos) return false;
    const std::string footer = data.substr(open + 1, data.size() - open - 2);
    // An empty footer, as "\n\n" at the very end, or one holding a NUL byte is refused, and rule
    // is left untouched.
    if (footer.empty() || footer.find('\0') != std::string::npos) return false;
    *rule = footer;
    return true;
}

void GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) {
    const char* tz = std::getenv("TZ");
    std::string rule;
    if (tz != nullptr) {
        std::string_view text = tz;
        // TZ set but empty means UTC, without a log line.
        if (text.empty()) {
            SetUtc(tzi);
            return;
        }
        const bool file_form = text.front() == ':';
        if (file_form) text.remove_prefix(1);
        // Text without ':' is first tried as a rule. One that does not parse, such as
        // "Europe/Berlin" (no offset after "Europe") or "UTC", is then taken as a zone file name.
        if (!file_form) {
            PosixRule parsed;
            if (Parser(text).Parse(&parsed)) {
                TimeZoneFromPosixRule(text, tzi);
                return;
            }
        }
        std::string path(text);
        // Relative names are looked up under $TZDIR when it is set and non-empty, else under
        // /usr/share/zoneinfo. "Europe/Berlin" becomes /usr/share/zoneinfo/Europe/Berlin.
        if (path.empty() || path.front() != '/') {
            const char* dir = std::getenv("TZDIR");
            path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" +
                   path;
        }
        if (ReadTzifFooter(path, &rule)) {
            TimeZoneFromPosixRule(rule, tzi);
        } else {
            // The log line shows TZ as given, with any leading ':' still on it.
            Log("Time zone \"" + std::string(tz) + "\" cannot be read: UTC used");
            SetUtc(tzi);
        }
        return;
    }
    // With TZ unset, the system zone file is used. When it is missing or has no footer, UTC is
    // used without a log line.
    if (ReadTzifFooter("/etc/localtime", &rule)) {
        TimeZoneFromPosixRule(rule, tzi);
        return;
    }
    SetUtc(tzi);
}

}  // namespace platform
