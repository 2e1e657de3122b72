// IdString: a lock-protected map from names to objects, for finding objects by
// name on the wire. Names compare without regard to case (the archive's fixed
// upper-case table, never the machine's locale) and surrounding blanks. The
// registry never creates, copies or frees the objects.
//
// Thread safety: every operation takes the registry's own lock for its whole
// work and calls nothing outside while holding it, so it nests under any lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelda {

class IdString {
public:
    IdString() = default;
    IdString(const IdString&) = delete;
    IdString& operator=(const IdString&) = delete;

    // Enters the object under the trimmed name unless the name is empty or a
    // name equal to it but for case is already entered (the first object
    // stays). Returns the trimmed name in the case it was given.
    std::string Register(std::string_view name, void* object);

    // Removes the name's entry and returns its object, or null.
    void* Remove(std::string_view name);

    // The name's object, or null (also for an empty name).
    void* Find(std::string_view name) const;

    size_t Size() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, void*> map_;  // key: trimmed, upper-cased name
};

}  // namespace kelda
