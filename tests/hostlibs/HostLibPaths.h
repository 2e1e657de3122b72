// Lets the tests find the companion stand-ins in the build tree: the build
// directory comes from KELDA_BUILD_DIR (set by ctest), else from the test
// program's own place (<build>/tests/<program>).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Library.h"

inline void AddHostLibDirs() {
    std::string build;
    if (const char* env = std::getenv("KELDA_BUILD_DIR")) {
        build = env;
    } else {
        std::error_code ec;
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) build = exe.parent_path().parent_path().string();
    }
    if (build.empty()) return;
    for (const char* name : {"brcall", "dizudoz", "zaveraz", "brmen", "tolmek"})
        platform::AddLibrarySearchDir(build + "/hostlibs/" + name);
}
