// Lets the tests find the companion stand-ins in the build tree: the build
// directory comes from KELDA_BUILD_DIR (set by ctest), else from the test
// program's own place (<build>/tests/<program>).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Library.h"

inline std::string BuildDir() {
    if (const char* env = std::getenv("KELDA_BUILD_DIR")) return env;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().parent_path().string();
}

inline void AddHostLibDirs() {
    std::string build = BuildDir();
    if (build.empty()) return;
    for (const char* name : {"brcall", "dizudoz", "zaveraz", "brmen", "tolmek", "aggregator", "brlink", "dezur", "vuriz"})
        platform::AddLibrarySearchDir(build + "/hostlibs/" + name);
}
