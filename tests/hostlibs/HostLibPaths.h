// Lets the tests find the companion stand-ins in the build tree.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/Library.h"

inline void AddHostLibDirs() {
    const char* build = std::getenv("KELDA_BUILD_DIR");
    if (!build) return;
    for (const char* name : {"brcall", "dizudoz", "zaveraz"})
        platform::AddLibrarySearchDir(std::string(build) + "/hostlibs/" + name);
}
