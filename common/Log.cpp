#include "common/Log.h"

#include <atomic>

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
}

LogHookFn GetLogHook() {
    return g_log_hook.load();
}

void LogHookLine(const std::string& line) {
    if (LogHookFn hook = g_log_hook.load()) CallHook(hook, kLogHookLevel, "%s", line.c_str());
}
