/*
 * Builds text stack traces. backtrace fills raw return addresses, and dladdr maps each one to a
 * module and its nearest symbol. Demangle makes C++ names readable, while BaseName and Hex format
 * the parts of each line.
 */
#include "platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string Demangle(const char* symbol) {
    if (!symbol) return {};
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, hence std::free. A
    // nonzero status, as for a name that is not mangled, returns the input unchanged.
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    if (status != 0 || !plain) return symbol;
    std::string out = plain;
    std::free(plain);
    return out;
}

namespace {

std::string BaseName(const char* path) {
    if (!path) return "?";
    const char* slash = std::strrchr(path, '/');
    // Module name without its directory, or "?" when dladdr gave none.
    return slash ? slash + 1 : path;
}

std::string Hex(uintptr_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(value));
    return buf;
}

}  // namespace

// noinline keeps this function as a frame of its own, frame 0 of backtrace, which is always
// skipped by starting at skip + 1. The buffer holds max_frames + skip + 1 entries: skip 2 and
// max_frames 3 give 6 entries and lines from frames 3 to 5.
__attribute__((noinline)) std::vector<std::string> CaptureStackTrace(int skip, int max_frames) {
    if (skip < 0) skip = 0;
    if (max_frames <= 0) return {};
    std::vector<void*> frames(static_cast<size_t>(max_frames + skip + 1));
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::string> lines;
    for (int i = skip + 1; i < n && static_cast<int>(lines.size()) < max_frames; ++i) {
        auto addr = reinterpret_cast<uintptr_t>(frames[static_cast<size_t>(i)]);
        Dl_info info{};
        std::string line = "#" + std::to_string(lines.size()) + " ";
        // The offset is from the symbol's start when there is a symbol, from the module's load
        // base otherwise, and the raw address when dladdr fails.
        if (dladdr(frames[static_cast<size_t>(i)], &info) == 0) {
            line += "?+" + Hex(addr);
        } else if (info.dli_sname) {
            line += BaseName(info.dli_fname) + "!" + Demangle(info.dli_sname) + "+" +
                    Hex(addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
        } else {
            line += BaseName(info.dli_fname) + "+" +
                    Hex(addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace platform
