// Diagnostics log front end of the archive. Every message goes first to the
// host's control panel (through the configuration service of the host's call
// library, when it is linked) and then to the program log. The front end also
// owns the set-up of the program log and its file sink, the log callbacks that
// the archive hands to other libraries, and the messages that carry the call
// stack of a thread.
//
// Formats are in the Windows printf dialect (platform/Format.h): %hs, %ls,
// %ld as 32-bit and so on. A formatted text goes on unchanged: a '%' in it is
// never read as a directive again.
//
// Thread safety: every function may be called from any thread. LogSetup,
// LogConfigure and LogClose are called by start-up, configuration and
// shut-down, not concurrently with each other.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostlibs/brcall/brcall.h"
#include "platform/Format.h"

namespace kelda {

// Levels that the archive uses. Severity is in the low bits; 0x4000 travels to
// the panel unchanged.
constexpr uint16_t kLevelError1 = 1;
constexpr uint16_t kLevelNote = 2;
constexpr uint16_t kLevelError = 3;
constexpr uint16_t kLevelInfo = 0x4001;
constexpr uint16_t kLevelWarning = 0x4002;
// Level of call-stack lines and of the log's default.
constexpr uint16_t kLevelStack = 0x4002;
// Bit of a debug line (its text is prefixed "DEBUG " by the log).
constexpr uint16_t kLevelDebugBit = 0x1000;

// Source names of the panel and the log.
constexpr const char* kSourceKelda = "KELDA";
constexpr const char* kSourceDeza = "DEZA";
constexpr const char* kSourceVuriz = "VURIZ";
constexpr const char* kSourceBrlink = "BRLINK";

// --- Message family: panel and log -----------------------------------------

void LogMessageV(uint16_t level, std::string_view format, platform::FormatArgs args);
void LogMessageWV(uint16_t level, std::u16string_view format, platform::FormatArgs args);

template <class... A>
void LogMessage(uint16_t level, std::string_view format, const A&... args) {
    const std::array<platform::FormatArg, sizeof...(A)> packed{platform::FormatArg(args)...};
    LogMessageV(level, format, packed);
}
template <class... A>
void LogMessageW(uint16_t level, std::u16string_view format, const A&... args) {
    const std::array<platform::FormatArg, sizeof...(A)> packed{platform::FormatArg(args)...};
    LogMessageWV(level, format, packed);
}
template <class... A>
void LogWarning(std::string_view format, const A&... args) {
    LogMessage(kLevelWarning, format, args...);
}
template <class... A>
void LogInfo(std::string_view format, const A&... args) {
    LogMessage(kLevelInfo, format, args...);
}
template <class... A>
void LogInfoW(std::u16string_view format, const A&... args) {
    LogMessageW(kLevelInfo, format, args...);
}

// Posts an already formatted text to the panel alone (when linked): every
// post of the archive comes here, so a refused one is counted as missed.
void PostPanel(uint16_t level, const std::string& text, const char* source = kSourceKelda);
// Posts an already formatted text: panel (when linked) and log.
void PostMessage(uint16_t level, const std::string& text, const char* source = kSourceKelda);
// Writes an already formatted text to the program log only, at the given level.
void WriteLog(uint16_t level, const std::string& text, const char* source = kSourceKelda);

// --- Call-stack family ------------------------------------------------------

// How the message of a call-stack report travels.
enum class StackMessage { kLogOnly, kPanelAndLog };
// Writes the message, then every line of the thread's call stack (0: the
// calling thread) as its own log record at level 0x4002.
void LogStackReport(uint32_t thread_id, StackMessage path, uint16_t level,
                    const std::string& message);

template <class... A>
void LogWithStack(std::u16string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kLogOnly, kLevelStack, platform::FormatA(format, args...));
}
template <class... A>
void LogThreadStack(uint32_t thread_id, std::u16string_view format, const A&... args) {
    LogStackReport(thread_id, StackMessage::kLogOnly, kLevelStack,
                   platform::FormatA(format, args...));
}
template <class... A>
void LogErrorWithStack(std::u16string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kPanelAndLog, kLevelStack, platform::FormatA(format, args...));
}
template <class... A>
void LogErrorWithStack1(std::u16string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kPanelAndLog, kLevelError1, platform::FormatA(format, args...));
}
template <class... A>
void LogErrorWithStack3(std::u16string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kPanelAndLog, kLevelError, platform::FormatA(format, args...));
}
// The two forms with a context pointer that they ignore (kept for callers that
// pass one).
template <class... A>
void LogWithStackEx(const void*, std::string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kPanelAndLog, kLevelError1, platform::FormatA(format, args...));
}
template <class... A>
void LogWithStackEx2(const void*, std::u16string_view format, const A&... args) {
    LogStackReport(0, StackMessage::kPanelAndLog, kLevelError1, platform::FormatA(format, args...));
}

// Handler of a pure virtual call: logs "Pure virtual function call:
// _pure_error_" with the stack, sleeps 10000 ms and throws.
[[noreturn]] void PureError();

// --- Log callbacks ----------------------------------------------------------

// Callbacks that other libraries call to write into the archive's
// diagnostics: (level, format in the Windows dialect, arguments). The log
// forms do nothing while the program log does not exist.
using LogCallbackFn = void (*)(uint16_t level, const char* format, va_list args);
using LogCallbackWFn = void (*)(uint16_t level, const char16_t* format, va_list args);

void PanelCallback(uint16_t level, const char* format, va_list args);
void PanelCallbackW(uint16_t level, const char16_t* format, va_list args);
void LogCallback(uint16_t level, const char* format, va_list args);
void LogCallbackW(uint16_t level, const char16_t* format, va_list args);
void DezaPanelCallback(uint16_t level, const char* format, va_list args);
void DezaLogCallback(uint16_t level, const char* format, va_list args);
void VurizPanelCallback(uint16_t level, const char* format, va_list args);
void VurizLogCallback(uint16_t level, const char* format, va_list args);

// Formats a C argument list by the Windows dialect: the conversions say what
// C types the caller passed (%d int, %ld 32-bit, %lld/%I64d/%Ld 64-bit, %s a
// narrow string in a narrow format and a wide one in a wide format, %hs
// always narrow, %ls/%S/%ws wide in a narrow format and %S/%hs narrow in a
// wide one, %c a character promoted to int, %f a double, %p a pointer).
std::string VaFormatA(const char* format, va_list args);
std::string VaFormatW(const char16_t* format, va_list args);

// --- Set-up -----------------------------------------------------------------

// Creates the program log under the name, with default level 0x4002 and a
// 1000 ms flush interval, and installs the log callback as the common
// library's log hook. Called once by the start-up before anything is logged.
void LogSetup(const std::string& name);
// Sets the log file: the same name as the present file sink only changes its
// size limit; a new name replaces the sink and writes "Log: %s" (or "Log: %s
// error %s" at level 1 when the file cannot be used; nothing when another
// archive holds it, which LogFileHolder tells the caller).
void LogConfigure(const std::string& file_name, uint32_t size_limit);
// Destroys the program log. Later messages reach only the panel.
void LogClose();
// True between LogSetup and LogClose.
bool LogExists();
// The file sink's name and size limit (empty and 0 when there is none).
std::string LogFileName();
int32_t LogFileSizeLimit();
// The process of another archive that holds the configured log file (this
// process then writes none); -1 when none does.
int32_t LogFileHolder();

// The host's call library: the version word (0: not linked) and its
// configuration service. The start-up links it; 0 unlinks.
void LinkHostService(uint16_t version, const BRCALL_SERVICE* service);
// Loads the host's call library by name and links to it; returns the host's
// version word, 0 when the library is absent.
uint16_t LinkHostLibrary();
// The one host version word of the process: the word the start-up got from
// the host, which decides features of the archive files and file groups
// (0x700 and above: type changes of a variable, limits of H files). Before a
// host is linked it reads 0, and those features stay off.
uint16_t HostVersion();
// Sets the word alone, without a configuration service (tools and tests);
// the panel still needs a linked service.
void SetHostVersion(uint16_t version);
// The linked host's configuration service; null while none is linked.
const BRCALL_SERVICE* HostService();

// A companion library loaded by name and kept for the life of the process (its
// calls must stay mapped while threads use them); looked for again on every
// call while it has not been found. Null while absent.
void* CompanionLibrary(const char* name);

// Messages that the panel did not accept, since the process began.
uint32_t MissedPanelMessages();

// While one lives, a post of its thread that the panel rejects is not
// counted: the report of missed messages must not feed itself.
class UncountedPanelPosts {
public:
    UncountedPanelPosts();
    ~UncountedPanelPosts();
    UncountedPanelPosts(const UncountedPanelPosts&) = delete;
    UncountedPanelPosts& operator=(const UncountedPanelPosts&) = delete;

private:
    bool previous_;
};

// --- Test tap ---------------------------------------------------------------

// One record as it leaves the front end.
struct DebRecord {
    bool to_panel;  // false: a program-log record
    uint16_t level;
    std::string source;
    std::string text;
};
using DebTapFn = void (*)(const DebRecord& record, void* context);
// Test hook: sees every panel post and every program-log record. Installing
// is not meant to race with running writers.
void SetDebTap(DebTapFn tap, void* context);

}  // namespace kelda
