#include "storage/PackLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "storage/Deb.h"

namespace kelda {

namespace {

// The archive's diagnostics front end: the control panel, then the program log.
void DefaultSink(uint32_t level, const char* line) {
    PostMessage(static_cast<uint16_t>(level), line);
}

std::atomic<PackLogFn> g_hook{&DefaultSink};

}  // namespace

void SetPackLogHook(PackLogFn fn) {
    g_hook.store(fn ? fn : &DefaultSink, std::memory_order_release);
}

void PackLog(uint32_t level, const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    g_hook.load(std::memory_order_acquire)(level, line);
}

}  // namespace kelda
