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
    // KELDA_COMPUTER_NAME stands in for the host name, so that two archives
    // on one machine are two stations.
    std::string s;
    const char* env = std::getenv("KELDA_COMPUTER_NAME");
    if (env != nullptr && *env != '\0') {
        s = env;
    } else {
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, sizeof name - 1) != 0) return {};
        s = name;
    }
    // Cut on a character boundary: never inside a UTF-8 sequence.
    size_t n = s.size() > 15 ? 15 : s.size();
    while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

std::string GetExecutableBaseName() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.stem().string();
}

}  // namespace platform
