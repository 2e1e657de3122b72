// Test helpers: process-wide state changed for a scope and put back when the
// scope ends, however the test ends. A failed ASSERT returns from the test
// body at once; a restore written as its last line would be skipped, and the
// next tests of the same process would run with the change.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelda_test {

// Environment variables set (or unset) for the scope, each put back as it
// was before, set or unset.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // One variable at once (nullptr: unset).
    ScopedEnv(const char* name, const char* value) { Set(name, value); }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // nullptr unsets the variable.
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Set(name.c_str(), value.c_str());
    }
    void Unset(const char* name) { Set(name, nullptr); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the function when the scope ends: the restore of a setting that has
// no guard of its own.
template <class F>
class AtScopeEnd {
public:
    explicit AtScopeEnd(F f) : f_(std::move(f)) {}
    ~AtScopeEnd() { f_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    F f_;
};

}  // namespace kelda_test
