// Call stacks of the calling thread through backtrace and dladdr, with C++
// names demangled. Thread safety: may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One line per frame, innermost first, after skipping `skip` frames of the
// caller (this function's own frame is never listed). Each line reads
// "#n module!function+0xoffset", or "#n module+0xoffset" when the symbol is
// unknown. At most max_frames lines.
std::vector<std::string> CaptureStackTrace(int skip = 0, int max_frames = 64);

// Demangled form of a C++ symbol; the symbol itself when it is not mangled.
std::string Demangle(const char* symbol);

}  // namespace platform
