#include "common/Idstring.h"

#include "platform/CodePage.h"

namespace kelda {

namespace {

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string IdString::Register(std::string_view name, void* object) {
    const std::string_view trimmed = Trim(name);
    if (!trimmed.empty()) {
        std::string key = platform::UpperCaseUtf8(trimmed);
        std::lock_guard<std::mutex> guard(lock_);
        map_.emplace(std::move(key), object);
    }
    return std::string(trimmed);
}

void* IdString::Remove(std::string_view name) {
    const std::string_view trimmed = Trim(name);
    if (trimmed.empty()) return nullptr;
    const std::string key = platform::UpperCaseUtf8(trimmed);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    void* object = it->second;
    map_.erase(it);
    return object;
}

void* IdString::Find(std::string_view name) const {
    const std::string_view trimmed = Trim(name);
    if (trimmed.empty()) return nullptr;
    const std::string key = platform::UpperCaseUtf8(trimmed);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = map_.find(key);
    return it != map_.end() ? it->second : nullptr;
}

size_t IdString::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return map_.size();
}

}  // namespace kelda
