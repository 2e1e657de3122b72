/*
 * Keeps two maps from normalised name keys to caller-owned value pointers: one for included names
 * and one for names excluded with a leading '~'. Every entry point runs the name through Key
 * first, so trimming and upper-casing happen before any lookup or insert. Match combines the two
 * maps, while the Get family reads exact keys only.
 */
#include "variables/NamesList.h"

#include "platform/CodePage.h"
#include "storage/Stringex.h"

namespace kelda {

namespace {
// A single "*" key in include_ makes IncludeContains true for every name.
const std::u16string kWildcard = u"*";
}  // namespace

BrNamesList::~BrNamesList() {
    Clear();
}

std::u16string BrNamesList::Key(std::u16string_view name) {
    return platform::UpperCase(storage::Trim(name));
}

void* BrNamesList::Lookup(const std::map<std::u16string, void*>& map, const std::u16string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

void* BrNamesList::Add(std::u16string_view name, void* value) {
    std::u16string key = Key(name);
    if (key.empty()) return nullptr;
    // The '~' is tested after trimming, so " ~x" is also an exclusion; the rest is keyed again,
    // and emplace keeps and returns an existing value.
    if (key[0] == u'~') {
        key = Key(std::u16string_view(key).substr(1));
        auto [it, inserted] = exclude_.emplace(key, value);
        return it->second;
    }
    // Under the wildcard, a name without its own key gets null back and is not stored.
    if (IncludeContains(key)) return Lookup(include_, key);
    include_.emplace(key, value);
    return value;
}

void* BrNamesList::Add(std::string_view name, void* value) {
    return Add(platform::Utf8ToUtf16(name), value);
}

void* BrNamesList::Put(std::u16string_view name, void* value) {
    std::u16string key = Key(name);
    if (key.empty() || key[0] == u'~') return Add(name, value);
    auto [it, inserted] = include_.emplace(key, value);
    return it->second;
}

bool BrNamesList::IncludeContains(std::u16string_view name) const {
    const std::u16string key = Key(name);
    return include_.count(key) != 0 || include_.count(kWildcard) != 0;
}

bool BrNamesList::ExcludeContains(std::u16string_view name) const {
    return exclude_.count(Key(name)) != 0;
}

bool BrNamesList::Match(std::u16string_view name) const {
    // With no exclusions only included names pass; with no inclusions everything not excluded
    // passes, so exclusion "B" alone lets "A" match but not "B"; with both, exclusion wins.
    if (exclude_.empty()) return IncludeContains(name);
    if (include_.empty()) return !ExcludeContains(name);
    if (ExcludeContains(name)) return false;
    return IncludeContains(name);
}

bool BrNamesList::Match(std::string_view name) const {
    return Match(platform::Utf8ToUtf16(name));
}

void* BrNamesList::IncludeGet(std::u16string_view name) const {
    return Lookup(include_, Key(name));
}

void* BrNamesList::ExcludeGet(std::u16string_view name) const {
    return Lookup(exclude_, Key(name));
}

void* BrNamesList::Get(std::u16string_view name) const {
    void* v = IncludeGet(name);
    return v != nullptr ? v : ExcludeGet(name);
}

void BrNamesList::Clear() {
    include_.clear();
    exclude_.clear();
}

}  // namespace kelda
