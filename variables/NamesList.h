// Name filters of the configuration: a list of names a setting applies to,
// with names to leave out written with a leading '~' and the wildcard "*".
// Keys are trimmed and upper-cased by the archive's fixed table, so matching
// ignores letter case and surrounding blanks. Each name carries a value
// pointer that the list's user owns; the list never frees it.
//
// Thread safety: none of its own; a list is filled on the configuration
// thread and read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "storage/Util.h"

namespace kelda {

class BrNamesList : public NotObjectCounter<BrNamesList> {
public:
    BrNamesList() = default;
    ~BrNamesList();
    BrNamesList(const BrNamesList&) = delete;
    BrNamesList& operator=(const BrNamesList&) = delete;

    // The key of a name: trimmed, upper-cased.
    static std::u16string Key(std::u16string_view name);

    // Adds a name ('~' first: to the exclusions) with its value. Returns the
    // value now held for it: the new one, the one already held under the key,
    // or null for an empty name and for a name the wildcard already covers.
    void* Add(std::u16string_view name, void* value);
    void* Add(std::string_view name, void* value);

    // Enters value under the name's exact include key even when the wildcard
    // already covers the name; an existing value is kept and returned.
    void* Put(std::u16string_view name, void* value);

    bool IncludeContains(std::u16string_view name) const;
    bool ExcludeContains(std::u16string_view name) const;
    // Whether the name passes the filter.
    bool Match(std::u16string_view name) const;
    bool Match(std::string_view name) const;

    // Value under the exact key (include first, then exclusion); the wildcard
    // gives none.
    void* Get(std::u16string_view name) const;
    void* IncludeGet(std::u16string_view name) const;
    void* ExcludeGet(std::u16string_view name) const;

    // True when no name is included (exclusions do not count).
    bool IsEmpty() const { return include_.empty(); }
    size_t ExcludeSize() const { return exclude_.size(); }

    // Removes every entry.
    void Clear();

private:
    static void* Lookup(const std::map<std::u16string, void*>& map, const std::u16string& key);

    std::map<std::u16string, void*> include_;
    std::map<std::u16string, void*> exclude_;
};

}  // namespace kelda
