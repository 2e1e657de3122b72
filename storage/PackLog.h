// Diagnostic lines of the data blocks and record codecs: illegal block
// versions, unrecognised flags and floating-point faults found while packing.
// They go through this one hook, which by default hands them to the archive's
// diagnostics front end (storage/Deb.h); tests and tools put their own.
//
// The hook may be called from any thread that reads or writes blocks; it must be
// thread safe. Setting it is not synchronised with callers: set it at start-up.
#pragma once

#include <cstdint>

namespace kelda {

// Receives one finished line and its program-log level (1, 2, 0x4001, ...).
using PackLogFn = void (*)(uint32_t level, const char* line);

// Installs the receiver; nullptr restores the default (the diagnostics front end).
void SetPackLogHook(PackLogFn fn);

// Formats (standard printf formats only) and hands the line to the hook.
void PackLog(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kelda
