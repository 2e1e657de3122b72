// Status reports, error texts and trace filters: one report routine that
// writes a line of a given kind, the checks that report a non-zero result of
// the operating system, the acquisition manager or the link library, the
// Windows error text of every "! Error" line, the two trace filters of
// variable names and the stopwatch of the task statistics.
//
// Thread safety: all functions run on the caller's thread. The trace filters
// are changed by the configuration reader while it reads the configuration
// and only read afterwards; Add/Clear must not race with Contains.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "storage/Utckelda.h"

namespace kelda {

// Report kinds in use.
enum ReportKind : uint32_t {
    kReportTitle = 0,          // message 0 and the version text, level 2
    kReportOpsys = 1,          // "OPSYS: %d", level 0x4002
    kReportBrmen = 2,          // "BRMEN: %d", level 0x4002
    kReportFlush = 9,          // message 238 with the text of the negated error
    kReportInternal = 10,      // message 239
    kReportDiskSpace = 13,     // message 246, level 3
    kReportDeleteFailed = 14,  // message 247, level 3
    kReportBrlink = 18,        // "BRLINK: %X", level 0x4002
    kReportNoMemory = 20,      // message 243, level 3
    kReportDatabase = 21,      // message 244 with the code's text, level 1
};

// Writes one line of the kind through the wide message path (panel and log).
// The line is cut to 1023 UTF-16 characters.
void ReportStatusV(uint32_t kind, platform::FormatArgs args);
template <class... A>
void ReportStatus(uint32_t kind, const A&... args) {
    const std::array<platform::FormatArg, sizeof...(A)> packed{platform::FormatArg(args)...};
    ReportStatusV(kind, packed);
}

// Each reports a non-zero status (for the last two: non-zero low 16 bits) and
// returns its argument.
uint32_t CheckStatus(uint32_t error);
uint32_t CheckBrmenStatus(uint32_t status);
uint32_t CheckLinkStatus(uint32_t status);

// The system's text of an error number (0: the thread's last error) in the
// message table's language, else the default language, else the number in
// decimal; trimmed of blanks and line breaks.
std::string WindowsErrorText(uint32_t error);

// An archive time with its convention letter, as the network parts print it
// ("2014-03-05 10:00:00Z").
std::string TimeWithConventionText(const UniTime& time);

// The program's version text "%u.%u.%u.%u".
std::string VersionText();

// A set of upper-cased variable names that switches traces on.
//
// Thread safety: every operation takes the set's own lock, so a reader on
// another thread sees the set before or after a change, never half-way.
class NAMESET {
public:
    void Add(std::string_view name);
    void Add(std::u16string_view name);
    // Removes every name; the enabled byte keeps its value.
    void Clear();
    // Takes the names of a set built elsewhere in one step (a reload builds
    // the new set aside and publishes it here); the enabled byte is set when
    // either set had it.
    void Replace(const NAMESET& built);
    // True when the name, upper-cased, is in the set, or else the second name
    // that the variable layer forms for the variable (may be empty).
    bool Contains(std::u16string_view name, std::u16string_view second_name = {}) const;
    bool Enabled() const { return enabled_.load() != 0; }
    size_t Size() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::u16string, std::u16string> names_;
    std::atomic<uint8_t> enabled_{0};
};

// The two process-wide filters that the configuration fills: the first from
// "InputTrace", the second from "Debug".
NAMESET& TraceFilter1();
NAMESET& TraceFilter2();
// The same two sets by what they hold, so that no reader has to remember
// which number is which.
inline NAMESET& InputTraceNames() { return TraceFilter1(); }
inline NAMESET& DebugNames() { return TraceFilter2(); }

// Accumulates the ticks between Start and Stop.
struct Stopwatch {
    uint32_t accumulated = 0;
    uint32_t start = 0;
    void Start();
    void Stop();
    void Reset() { accumulated = 0; }
};

}  // namespace kelda
