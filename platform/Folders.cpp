#include "platform/Folders.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

// XDG asks to ignore relative paths in its variables.
std::string AbsoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    std::string s = v;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

std::string GetSpecialFolder(SpecialFolder folder) {
    const bool roaming = folder == SpecialFolder::kRoamingAppData;
    std::string dir = AbsoluteEnv(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
    if (!dir.empty()) return dir;
    std::string home = AbsoluteEnv("HOME");
    if (home.empty()) return {};
    if (home == "/") home.clear();
    return home + (roaming ? "/.config" : "/.local/share");
}

std::string GetComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string s = name;
    if (s.size() > 15) s.resize(15);
    return s;
}

std::string GetExecutableBaseName() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.stem().string();
}

}  // namespace platform
