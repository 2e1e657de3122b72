/*
 * Turns status codes into report lines and keeps the trace-filter name sets. ReportStatusV picks a
 * text by kind, formats it with the packed arguments and hands it to WriteReport, which cuts it
 * and posts it through LogMessageW. The Check functions call it only for a non-zero status and
 * pass the status back. WindowsErrorText asks the system for an error's text in two languages and
 * falls back to the decimal number. NAMESET keeps upper-cased names under a shared lock, and each
 * filter is one heap set created on first use.
 */
#include "storage/Debcommon.h"

#include <mutex>

#include "common/Brlibdef.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/SysError.h"
#include "storage/Deb.h"
#include "storage/Keldah.h"
#include "texts/Txt.h"

namespace kelda {

// --- Reports ------------------------------------------------------------------

namespace {

std::u16string MsgW(int index) {
    return std::u16string(texts::MsgW(index));
}

constexpr size_t kLineChars = 1023;

void WriteReport(uint16_t level, std::u16string line) {
    // A 1500-unit line is cut to 1023 units, or to 1022 when unit 1023 is a high surrogate.
    if (line.size() > kLineChars) {
        line.resize(kLineChars);
        // Never leave half a surrogate pair at the cut.
        if (!line.empty() && line.back() >= 0xD800 && line.back() <= 0xDBFF) line.pop_back();
    }
    // Passing the line as the argument of "%s" keeps any '%' in it from being read as a directive.
    LogMessageW(level, u"%s", line);
}

}  // namespace

void ReportStatusV(uint32_t kind, platform::FormatArgs args) {
    using platform::FormatArg;
    // Reads argument i as a 64-bit integer, widening unsigned ones, and gives 0 when the caller
    // passed fewer arguments, so a missing argument never reads past the array.
    auto arg_i = [&](size_t i) -> int64_t {
        if (i >= args.size()) return 0;
        return args[i].kind() == FormatArg::Kind::Unsigned
                   ? static_cast<int64_t>(args[i].unsigned_value())
                   : args[i].signed_value();
    };
    switch (kind) {
        case kReportTitle:
            WriteReport(kLevelNote, MsgW(0) + u" " + platform::Utf8ToUtf16(VersionText()));
            return;
        case kReportOpsys:
            WriteReport(kLevelWarning, platform::VFormatW(u"OPSYS: %d", args));
            return;
        case kReportBrmen:
            WriteReport(kLevelWarning, platform::VFormatW(u"BRMEN: %d", args));
            return;
        case kReportFlush:
            // The argument is a negated error: -5 looks up the text of error 5. A missing argument
            // gives 0, which makes WindowsErrorText use the thread's last error.
            WriteReport(
                kLevelWarning,
                platform::FormatW(MsgW(238), WindowsErrorText(static_cast<uint32_t>(-arg_i(0)))));
            return;
        case kReportInternal:
            WriteReport(kLevelWarning, MsgW(239));
            return;
        case kReportDiskSpace:
            WriteReport(kLevelError, platform::VFormatW(MsgW(246), args));
            return;
        case kReportDeleteFailed:
            WriteReport(kLevelError, MsgW(247));
            return;
        case kReportBrlink:
            WriteReport(kLevelWarning, platform::VFormatW(u"BRLINK: %X", args));
            return;
        case kReportNoMemory:
            WriteReport(kLevelError, MsgW(243));
            return;
        case kReportDatabase: {
            const int32_t code = static_cast<int32_t>(arg_i(0));
            WriteReport(kLevelError1,
                        platform::FormatW(MsgW(244), code, ErrTextTable::Instance().Get(code)));
            return;
        }
        default:
            // Not a kind of this program: say so rather than stay silent.
            WriteReport(kLevelWarning, platform::FormatW(u"ReportStatus: kind %u", kind));
            return;
    }
}

uint32_t CheckStatus(uint32_t error) {
    // Cast to signed so that "%d" prints the error as the number the caller passed.
    if (error != 0) ReportStatus(kReportOpsys, static_cast<int32_t>(error));
    return error;
}

uint32_t CheckBrmenStatus(uint32_t status) {
    // Only the low 16 bits are tested and reported: 0x00050000 reports nothing, yet the full
    // status is still returned.
    if ((status & 0xFFFF) != 0) ReportStatus(kReportBrmen, static_cast<int32_t>(status & 0xFFFF));
    return status;
}

uint32_t CheckLinkStatus(uint32_t status) {
    // Passed unsigned, to match "%X".
    if ((status & 0xFFFF) != 0) ReportStatus(kReportBrlink, status & 0xFFFF);
    return status;
}

std::string WindowsErrorText(uint32_t error) {
    const uint32_t number = error != 0 ? error : platform::GetLastError();
    std::string text = std::to_string(number);
    std::string found;
    // The decimal text is replaced only when one of the two lookups succeeds.
    if (platform::SystemErrorText(number, texts::MessageTexts().Id() | 0x400, &found) ||
        platform::SystemErrorText(number, platform::kLangUserDefault, &found)) {
        text = found;
    }
    // Cuts bytes up to the space from both ends, such as a trailing "\r\n". Text that is all
    // blanks comes back empty.
    auto trimmed = [](unsigned char c) { return c <= ' '; };
    size_t b = 0, e = text.size();
    while (b < e && trimmed(text[b]))
        ++b;
    while (e > b && trimmed(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::string TimeWithConventionText(const UniTime& time) {
    return time.Text();
}

std::string VersionText() {
    return platform::FormatA("%u.%u.%u.%u", common::ModuleVersion::Major(),
                             common::ModuleVersion::Minor(), common::ModuleVersion::Release(),
                             common::ModuleVersion::Build());
}

// --- Trace filters --------------------------------------------------------------

void NAMESET::Add(std::string_view name) {
    Add(platform::Utf8ToUtf16(name));
}

void NAMESET::Add(std::u16string_view name) {
    std::u16string upper = platform::UpperCase(name);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    names_.emplace(upper, upper);
    // Once set, enabled_ stays set: Clear leaves it alone and Replace only sets it.
    enabled_.store(1);
}

void NAMESET::Clear() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    names_.clear();
}

void NAMESET::Replace(const NAMESET& built) {
    if (&built == this) return;
    // The names are copied under built's shared lock and swapped in under this set's lock, so the
    // two locks are never held at once.
    std::map<std::u16string, std::u16string> names;
    {
        std::shared_lock<std::shared_mutex> lock(built.mutex_);
        names = built.names_;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    names_.swap(names);
    if (built.Enabled()) enabled_.store(1);
}

bool NAMESET::Contains(std::u16string_view name, std::u16string_view second_name) const {
    const std::u16string upper = platform::UpperCase(name);
    // An empty second name is never looked up.
    const std::u16string second = second_name.empty() ? std::u16string() : platform::UpperCase(second_name);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (names_.count(upper) != 0) return true;
    return !second.empty() && names_.count(second) != 0;
}

size_t NAMESET::Size() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return names_.size();
}

NAMESET& TraceFilter1() {
    // The set is created on the first call, once even under concurrent first calls, and nothing
    // here deletes it.
    static NAMESET* set = new NAMESET;
    return *set;
}

NAMESET& TraceFilter2() {
    static NAMESET* set = new NAMESET;
    return *set;
}

void Stopwatch::Start() {
    start = platform::GetTickCount();
}

void Stopwatch::Stop() {
    // Unsigned subtraction survives a wrap of the tick count: start 0xFFFFFFF0 and a count of 0x10
    // add 0x20.
    accumulated += platform::GetTickCount() - start;
}

}  // namespace kelda
