/*
 * Keeps a name-to-object map keyed by the trimmed, upper-cased UTF-8 name. Every method trims and
 * folds the same way, and builds the key before taking the lock, so the lock covers only the map
 * access.
 */
#include "common/Idstring.h"

#include "platform/CodePage.h"

namespace kelda {

std::string IdString::Register(std::string_view name, void* object) {
    const std::string_view trimmed = platform::TrimBlanks(name);
    if (!trimmed.empty()) {
        std::string key = platform::UpperCaseUtf8(trimmed);
        std::lock_guard<std::mutex> guard(lock_);
        // emplace never overwrites: registering "abc" after "ABC" keeps the first object but still
        // returns "abc".
        map_.emplace(std::move(key), object);
    }
    // A blank or empty name enters nothing and yields an empty string.
    return std::string(trimmed);
}

void* IdString::Remove(std::string_view name) {
    const std::string_view trimmed = platform::TrimBlanks(name);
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
    const std::string_view trimmed = platform::TrimBlanks(name);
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
