// Small helpers of the housekeeping tests: a bounded wait for what another
// thread brings about, and the sorted names in a directory.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace housekeeping_test {

// True once the condition holds; gives up after about 20 s.
template <class F>
bool Eventually(F condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> SortedNames(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace housekeeping_test
