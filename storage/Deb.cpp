#include "storage/Deb.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/Log.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"

namespace kelda {

namespace {

std::atomic<uint16_t> g_host_version{0};
std::atomic<const BRCALL_SERVICE*> g_host_service{nullptr};
// Raised without a lock: a statistic the data-acquisition thread reports.
std::atomic<uint32_t> g_missed{0};

std::atomic<DebTapFn> g_tap{nullptr};
std::atomic<void*> g_tap_context{nullptr};

void Tap(bool to_panel, uint16_t level, const char* source, const std::string& text) {
    if (DebTapFn tap = g_tap.load()) tap(DebRecord{to_panel, level, source, text}, g_tap_context);
}

// Severity 3 (bit 0x4000 ignored) also goes to the host's error report.
bool IsErrorLevel(uint16_t level) {
    return (level & 0x3) == 3;
}

void PostPanel(uint16_t level, const std::string& text, const char* source) {
    const BRCALL_SERVICE* service = g_host_service.load();
    if (g_host_version.load() == 0 || service == nullptr) return;
    Tap(true, level, source, text);
    if (service->PanelMessage == nullptr ||
        service->PanelMessage(text.c_str(), source, level) == 0) {
        g_missed.fetch_add(1, std::memory_order_relaxed);
    }
    if (IsErrorLevel(level) && service->ReportError != nullptr) {
        service->ReportError(text.c_str(), source);
    }
}

// --- va_list formatting -------------------------------------------------------

template <class C>
std::vector<platform::FormatArg> PullArgs(const C* format, va_list args, bool wide) {
    std::vector<platform::FormatArg> out;
    if (format == nullptr) return out;
    for (const C* p = format; *p != 0; ++p) {
        if (*p != C('%')) continue;
        ++p;
        if (*p == C('%')) continue;
        while (*p == C('-') || *p == C('+') || *p == C(' ') || *p == C('#') || *p == C('0'))
            ++p;
        if (*p == C('*')) {
            out.emplace_back(va_arg(args, int));
            ++p;
        }
        while (*p >= C('0') && *p <= C('9'))
            ++p;
        if (*p == C('.')) {
            ++p;
            if (*p == C('*')) {
                out.emplace_back(va_arg(args, int));
                ++p;
            }
            while (*p >= C('0') && *p <= C('9'))
                ++p;
        }
        // Length: h, hh, l, ll, L, I64, I32, I, w, z, j, t.
        enum { kNone, kShort, kLong, kLongLong, kPtr, kWide } len = kNone;
        for (;;) {
            if (*p == C('h')) {
                len = kShort;
                ++p;
            } else if (*p == C('l')) {
                len = len == kLong ? kLongLong : kLong;
                ++p;
            } else if (*p == C('L') || *p == C('j')) {
                len = kLongLong;
                ++p;
            } else if (*p == C('I') && p[1] == C('6') && p[2] == C('4')) {
                len = kLongLong;
                p += 3;
            } else if (*p == C('I') && p[1] == C('3') && p[2] == C('2')) {
                len = kLong;
                p += 3;
            } else if (*p == C('I') || *p == C('z') || *p == C('t')) {
                len = kPtr;
                ++p;
            } else if (*p == C('w')) {
                len = kWide;
                ++p;
            } else {
                break;
            }
        }
        switch (*p) {
            case C('d'):
            case C('i'):
                if (len == kLongLong) {
                    out.emplace_back(static_cast<int64_t>(va_arg(args, long long)));
                } else if (len == kPtr) {
                    out.emplace_back(static_cast<int64_t>(va_arg(args, intptr_t)));
                } else {
                    out.emplace_back(static_cast<int32_t>(va_arg(args, int)));
                }
                break;
            case C('u'):
            case C('o'):
            case C('x'):
            case C('X'):
                if (len == kLongLong) {
                    out.emplace_back(static_cast<uint64_t>(va_arg(args, unsigned long long)));
                } else if (len == kPtr) {
                    out.emplace_back(static_cast<uint64_t>(va_arg(args, uintptr_t)));
                } else {
                    out.emplace_back(static_cast<uint32_t>(va_arg(args, unsigned int)));
                }
                break;
            case C('c'):
            case C('C'): {
                const int v = va_arg(args, int);
                const bool wide_char =
                    *p == C('C') ? !wide
                                 : (len == kLong || len == kWide || (wide && len != kShort));
                if (wide_char) {
                    out.emplace_back(static_cast<char16_t>(v));
                } else {
                    out.emplace_back(static_cast<char>(v));
                }
                break;
            }
            case C('s'):
            case C('S'): {
                bool wide_str;
                if (len == kShort) {
                    wide_str = false;
                } else if (len == kLong || len == kWide) {
                    wide_str = true;
                } else {
                    wide_str = (*p == C('s')) == wide;
                }
                if (wide_str) {
                    out.emplace_back(va_arg(args, const char16_t*));
                } else {
                    out.emplace_back(va_arg(args, const char*));
                }
                break;
            }
            case C('f'):
            case C('F'):
            case C('e'):
            case C('E'):
            case C('g'):
            case C('G'):
            case C('a'):
            case C('A'):
                out.emplace_back(va_arg(args, double));
                break;
            case C('p'):
                out.emplace_back(va_arg(args, const void*));
                break;
            case C('n'):
                // Never written through; the argument is only stepped over.
                (void)va_arg(args, void*);
                break;
            default:
                if (*p == 0) return out;
                break;
        }
    }
    return out;
}

}  // namespace

std::string VaFormatA(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    const std::vector<platform::FormatArg> packed = PullArgs(format, copy, false);
    va_end(copy);
    return platform::VFormatA(std::string_view(format), packed);
}

std::string VaFormatW(const char16_t* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    const std::vector<platform::FormatArg> packed = PullArgs(format, copy, true);
    va_end(copy);
    return platform::VFormatA(std::u16string_view(format), packed);
}

// --- Message family -------------------------------------------------------------

void PostMessage(uint16_t level, const std::string& text, const char* source) {
    // The panel first: a message the host rejects is still logged.
    PostPanel(level, text, source);
    // The program log gets the archive's messages at its default level.
    WriteLog(kLevelStack, text, source);
}

void LogMessageV(uint16_t level, std::string_view format, platform::FormatArgs args) {
    PostMessage(level, platform::VFormatA(format, args), kSourceKelda);
}

void LogMessageWV(uint16_t level, std::u16string_view format, platform::FormatArgs args) {
    PostMessage(level, platform::VFormatA(format, args), kSourceKelda);
}

// --- Callbacks ----------------------------------------------------------------------

void PanelCallback(uint16_t level, const char* format, va_list args) {
    PostMessage(level, VaFormatA(format, args), kSourceKelda);
}

void PanelCallbackW(uint16_t level, const char16_t* format, va_list args) {
    PostMessage(level, VaFormatW(format, args), kSourceKelda);
}

void LogCallback(uint16_t level, const char* format, va_list args) {
    if (!LogExists()) return;
    WriteLog(level, VaFormatA(format, args), kSourceKelda);
}

void LogCallbackW(uint16_t level, const char16_t* format, va_list args) {
    if (!LogExists()) return;
    WriteLog(level, VaFormatW(format, args), kSourceKelda);
}

void DezaPanelCallback(uint16_t level, const char* format, va_list args) {
    PostMessage(level, VaFormatA(format, args), kSourceDeza);
}

void DezaLogCallback(uint16_t level, const char* format, va_list args) {
    if (!LogExists()) return;
    WriteLog(level, VaFormatA(format, args), kSourceDeza);
}

void VurizPanelCallback(uint16_t level, const char* format, va_list args) {
    PostMessage(level, VaFormatA(format, args), kSourceVuriz);
}

void VurizLogCallback(uint16_t level, const char* format, va_list args) {
    if (!LogExists()) return;
    WriteLog(level, VaFormatA(format, args), kSourceVuriz);
}

// --- Host ---------------------------------------------------------------------------

void LinkHostService(uint16_t version, const BRCALL_SERVICE* service) {
    g_host_service.store(version != 0 ? service : nullptr);
    g_host_version.store(service != nullptr ? version : 0);
}

uint16_t LinkHostLibrary() {
    // Loaded once and kept for the life of the process, as the host keeps it.
    static void* library = platform::LoadLibraryByName("BRCALL");
    if (library == nullptr) return 0;
    auto link = reinterpret_cast<uint16_t (*)()>(platform::GetLibrarySymbol(library, "BREM_LINK"));
    auto service = reinterpret_cast<const BRCALL_SERVICE* (*)()>(
        platform::GetLibrarySymbol(library, "BRCALL_GetService"));
    if (link == nullptr || service == nullptr) return 0;
    const uint16_t version = link();
    LinkHostService(version, service());
    return version;
}

uint16_t HostVersion() {
    return g_host_version.load();
}

uint32_t MissedPanelMessages() {
    return g_missed.load(std::memory_order_relaxed);
}

void SetDebTap(DebTapFn tap, void* context) {
    g_tap_context.store(context);
    g_tap.store(tap);
}

[[noreturn]] void PureError() {
    LogErrorWithStack1(u"Pure virtual function call: %s", "_pure_error_");
    platform::Sleep(10000);
    throw std::logic_error("Pure virtual function call");
}

// --- Program log ----------------------------------------------------------------------

namespace {
std::atomic<bool> g_log_exists{false};
}  // namespace

bool LogExists() {
    return g_log_exists.load();
}

void LogSetup(const std::string&) {
    g_log_exists.store(true);
    SetLogHook(&LogCallback);
}

void LogConfigure(const std::string&, uint32_t) {}

void LogClose() {
    g_log_exists.store(false);
}

void WriteLog(uint16_t level, const std::string& text, const char* source) {
    if (!LogExists()) return;
    Tap(false, level, source, text);
}

void LogStackReport(uint32_t, StackMessage path, uint16_t level, const std::string& message) {
    if (path == StackMessage::kPanelAndLog) {
        PostMessage(level, message, kSourceKelda);
    } else {
        WriteLog(level, message, kSourceKelda);
    }
}

}  // namespace kelda
