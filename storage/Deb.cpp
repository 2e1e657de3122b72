#include "storage/Deb.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/Bremtime.h"
#include "common/Log.h"
#include "common/Logfile.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "platform/StackTrace.h"
#include "platform/Thread.h"
#include "storage/Utckelda.h"

namespace kelda {

namespace {

std::atomic<uint16_t> g_host_version{0};
std::atomic<const BRCALL_SERVICE*> g_host_service{nullptr};
// Raised without a lock: a statistic the data-acquisition thread reports.
std::atomic<uint32_t> g_missed{0};
thread_local bool t_uncounted = false;

std::atomic<DebTapFn> g_tap{nullptr};
std::atomic<void*> g_tap_context{nullptr};

void Tap(bool to_panel, uint16_t level, const char* source, const std::string& text) {
    if (DebTapFn tap = g_tap.load()) tap(DebRecord{to_panel, level, source, text}, g_tap_context);
}

// Severity 3 (bit 0x4000 ignored) also goes to the host's error report.
bool IsErrorLevel(uint16_t level) {
    return (level & 0x3) == 3;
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
        // Width and precision: digits, or '*' taking an int argument.
        auto count = [&] {
            if (*p == C('*')) {
                out.emplace_back(va_arg(args, int));
                ++p;
            }
            while (*p >= C('0') && *p <= C('9'))
                ++p;
        };
        count();
        if (*p == C('.')) {
            ++p;
            count();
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

void PostPanel(uint16_t level, const std::string& text, const char* source) {
    const BRCALL_SERVICE* service = g_host_service.load();
    if (g_host_version.load() == 0 || service == nullptr) return;
    Tap(true, level, source, text);
    if (service->PanelMessage == nullptr ||
        service->PanelMessage(text.c_str(), source, level) == 0) {
        if (!t_uncounted) g_missed.fetch_add(1, std::memory_order_relaxed);
    }
    if (IsErrorLevel(level) && service->ReportError != nullptr) {
        service->ReportError(text.c_str(), source);
    }
}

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

namespace {

void PanelFrom(const char* source, uint16_t level, std::string text) {
    PostMessage(level, text, source);
}

// The log forms format nothing while there is no log to write to.
template <class C>
void LogFrom(const char* source, uint16_t level, const C* format, va_list args) {
    if (!LogExists()) return;
    if constexpr (sizeof(C) == 1) {
        WriteLog(level, VaFormatA(format, args), source);
    } else {
        WriteLog(level, VaFormatW(format, args), source);
    }
}

}  // namespace

void PanelCallback(uint16_t level, const char* format, va_list args) {
    PanelFrom(kSourceKelda, level, VaFormatA(format, args));
}

void PanelCallbackW(uint16_t level, const char16_t* format, va_list args) {
    PanelFrom(kSourceKelda, level, VaFormatW(format, args));
}

void LogCallback(uint16_t level, const char* format, va_list args) {
    LogFrom(kSourceKelda, level, format, args);
}

void LogCallbackW(uint16_t level, const char16_t* format, va_list args) {
    LogFrom(kSourceKelda, level, format, args);
}

void DezaPanelCallback(uint16_t level, const char* format, va_list args) {
    PanelFrom(kSourceDeza, level, VaFormatA(format, args));
}

void DezaLogCallback(uint16_t level, const char* format, va_list args) {
    LogFrom(kSourceDeza, level, format, args);
}

void VurizPanelCallback(uint16_t level, const char* format, va_list args) {
    PanelFrom(kSourceVuriz, level, VaFormatA(format, args));
}

void VurizLogCallback(uint16_t level, const char* format, va_list args) {
    LogFrom(kSourceVuriz, level, format, args);
}

// --- Host ---------------------------------------------------------------------------

void LinkHostService(uint16_t version, const BRCALL_SERVICE* service) {
    g_host_service.store(version != 0 ? service : nullptr);
    g_host_version.store(service != nullptr ? version : 0);
}

void* CompanionLibrary(const char* name) {
    static std::mutex mutex;
    static auto* loaded = new std::map<std::string, void*>;
    std::lock_guard<std::mutex> guard(mutex);
    void*& library = (*loaded)[name];
    if (library == nullptr) library = platform::LoadLibraryByName(name);
    return library;
}

uint16_t LinkHostLibrary() {
    void* library = CompanionLibrary("BRCALL");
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

void SetHostVersion(uint16_t version) {
    g_host_version.store(version);
}

const BRCALL_SERVICE* HostService() {
    return g_host_service.load();
}

uint32_t MissedPanelMessages() {
    return g_missed.load(std::memory_order_relaxed);
}

UncountedPanelPosts::UncountedPanelPosts() : previous_(t_uncounted) {
    t_uncounted = true;
}

UncountedPanelPosts::~UncountedPanelPosts() {
    t_uncounted = previous_;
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

// The log and its file sink change only under the exclusive lock; writers
// hold it shared, so that the log cannot go while a record is handed to it.
std::shared_mutex g_log_mutex;
BrLog* g_log = nullptr;
PBrLogOutputFile g_file_sink;
// The log keeps a pointer to its name: it lives here, unchanged while the
// log exists.
std::string g_log_name;

}  // namespace

bool LogExists() {
    std::shared_lock<std::shared_mutex> guard(g_log_mutex);
    return g_log != nullptr;
}

namespace {

// Local time of the log's time stamps: the archive's local zone table.
bool ArchiveZoneUtcToLocal(int64_t utc, int64_t* local) {
    return ZoneLocal().FileTimeToLocal(utc, local);
}

}  // namespace

void LogSetup(const std::string& name) {
    // Log lines carry local time with its summer/winter letter; a conversion
    // installed by the host or a test stays.
    if (GetUtcToLocal() == nullptr) SetUtcToLocal(&ArchiveZoneUtcToLocal);
    {
        std::unique_lock<std::shared_mutex> guard(g_log_mutex);
        if (g_log != nullptr) return;
        g_log_name = name;
        g_log = new BrLog(kLogAllCategories, kLevelStack, g_log_name.c_str());
        g_log->SetFlushInterval(1000);
        // A file configured before the log existed is attached now.
        if (g_file_sink) g_log->AddOutput(g_file_sink.Get());
    }
    // Also routes the call-stack reports of the common units into the log.
    SetLogHook(&LogCallback);
}

void LogConfigure(const std::string& file_name, uint32_t size_limit) {
    std::string note;
    std::string error;
    bool held = false;
    {
        std::unique_lock<std::shared_mutex> guard(g_log_mutex);
        if (g_file_sink && g_file_sink->Path() == file_name) {
            // The same file stays open. A sink is configured only while it is
            // detached, so a new limit costs a moment without the file sink.
            if (g_file_sink->SizeLimit() == static_cast<int32_t>(size_limit)) return;
            if (g_log != nullptr) g_log->RemoveOutput(g_file_sink.Get());
            g_file_sink->SetSizeLimit(static_cast<int32_t>(size_limit));
            if (g_log != nullptr) g_log->AddOutput(g_file_sink.Get());
            return;
        }
        PBrLogOutputFile old = std::move(g_file_sink);
        g_file_sink = BrLogOutputFile::Create(file_name, kLogAllCategories);
        g_file_sink->SetSizeLimit(static_cast<int32_t>(size_limit));
        // The new file is attached before the old one goes, so that no line
        // finds the log without a file in between.
        if (g_log != nullptr) {
            g_log->AddOutput(g_file_sink.Get());
            if (old) g_log->RemoveOutput(old.Get());
        }
        error = platform::Utf16ToUtf8(g_file_sink->GetErrorText());
        held = g_file_sink->HeldBy() >= 0;
        note = file_name;
    }
    // Written after the lock: the message goes to the log itself. A file
    // another archive holds is the caller's to tell: it refuses the start,
    // and that refusal is the first error the user reads.
    if (held) return;
    if (!error.empty()) {
        LogMessage(kLevelError1, "Log: %s error %s", note, error);
    } else {
        LogMessage(kLevelStack, "Log: %s", note);
    }
}

void LogClose() {
    BrLog* log;
    {
        std::unique_lock<std::shared_mutex> guard(g_log_mutex);
        log = std::exchange(g_log, nullptr);
    }
    if (log == nullptr) return;
    // Call-stack reports go back to standard error.
    SetLogHook(nullptr);
    // Drains the queue and flushes before the sinks are let go; a sink that
    // does not return is given up after a bounded wait.
    log->Close();
    if (log->Abandoned()) {
        // The file sink may be the one the old thread is stuck in: a later
        // log opens its file afresh instead of sharing it.
        std::unique_lock<std::shared_mutex> guard(g_log_mutex);
        g_file_sink.Reset();
    }
    delete log;
}

std::string LogFileName() {
    std::shared_lock<std::shared_mutex> guard(g_log_mutex);
    return g_file_sink ? g_file_sink->Path() : std::string();
}

int32_t LogFileHolder() {
    std::shared_lock<std::shared_mutex> guard(g_log_mutex);
    return g_file_sink ? static_cast<int32_t>(g_file_sink->HeldBy()) : -1;
}

int32_t LogFileSizeLimit() {
    std::shared_lock<std::shared_mutex> guard(g_log_mutex);
    return g_file_sink ? g_file_sink->SizeLimit() : 0;
}

void WriteLog(uint16_t level, const std::string& text, const char* source) {
    std::shared_lock<std::shared_mutex> guard(g_log_mutex);
    if (g_log == nullptr) return;
    Tap(false, level, source, text);
    // The archive's own lines carry the log's name as their source.
    const char* src = std::string_view(source) == kSourceKelda ? g_log->Name() : source;
    const platform::FormatArg arg(text);
    g_log->VMessageS(src, kLogAllCategories, level, std::string_view("%s"),
                     platform::FormatArgs(&arg, 1));
}

void LogStackReport(uint32_t thread_id, StackMessage path, uint16_t level,
                    const std::string& message) {
    // The stack is taken first, so that it shows the caller, not the log.
    std::vector<std::string> lines;
    if (thread_id == 0 || thread_id == platform::CurrentThreadId()) {
        lines = platform::CaptureStackTrace(1);
    }
    // The stack of another thread cannot be walked here: its report is the
    // message alone.
    if (path == StackMessage::kPanelAndLog) {
        PostMessage(level, message, kSourceKelda);
    } else {
        WriteLog(level, message, kSourceKelda);
    }
    for (const std::string& line : lines)
        WriteLog(kLevelStack, line, kSourceKelda);
}

}  // namespace kelda
