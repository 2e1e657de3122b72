#include "common/Log.h"

#include <atomic>

#include "common/Trace.h"

namespace kelda {

namespace {

std::atomic<LogHookFn> g_log_hook{nullptr};

void CallHook(LogHookFn hook, uint16_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    hook(level, format, args);
    va_end(args);
}

}  // namespace

void SetLogHook(LogHookFn hook) {
    g_log_hook.store(hook);
    // Call-stack reports follow the hook: into the program log while there is
    // one, to stderr otherwise.
    if (hook)
        SetTraceSink([](std::string_view line) { LogHookLine(std::string(line)); });
    else
        SetTraceSink({});
}

LogHookFn GetLogHook() {
    return g_log_hook.load();
}

void LogHookLine(const std::string& line) {
    if (LogHookFn hook = g_log_hook.load()) CallHook(hook, kLogHookLevel, "%s", line.c_str());
}

}  // namespace kelda
