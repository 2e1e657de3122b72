/*
 * Keeps the registry of archived variables. A sorted map goes from each upper-cased name to a
 * TArcTypes entry, which holds at most one variable per kind slot and the index of the default
 * slot. A second map lists the entries that may hold aggregates, keyed by views of the first map's
 * keys. Insert and Remove keep both maps in step. Lookups turn a kind letter into a slot through a
 * byte table, and FindVarW tries the alias table before falling back to the default variable.
 */
#include "variables/VarMap.h"

#include <array>

#include "platform/CodePage.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// The slot value for any byte that is not a kind letter; Get gives null for it.
constexpr uint8_t kInvalid = 255;

// Builds the letter-to-slot table during static initialisation: every byte starts invalid, then
// each listed letter, in both cases plus '<' and '>', gets its slot.
std::array<uint8_t, 256> MakeSlots() {
    std::array<uint8_t, 256> t{};
    t.fill(kInvalid);
    auto set = [&t](const char* letters, uint8_t slot) {
        for (const char* p = letters; *p != 0; ++p) t[static_cast<uint8_t>(*p)] = slot;
    };
    set("Bb<", 0);
    set("Dd", 1);
    set("Mm", 2);
    set("Yy", 3);
    set("Hh", 4);
    set("Pp", 5);
    set("*>", 6);
    return t;
}

const std::array<uint8_t, 256> kSlots = MakeSlots();
// The kind-letter alias table, indexed by byte, where 0 means no alias; SetTypeAlias fills it and
// FindVarW reads it with upper-cased letters.
std::array<uint8_t, 256> g_alias{};

uint8_t UpperLetter(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}
uint8_t LowerLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

}  // namespace

uint8_t KindSlot(uint8_t letter) {
    return kSlots[letter];
}

char SlotLetter(uint8_t slot) {
    // '<' and '>' share slots 0 and 6, so SlotLetter(KindSlot('<')) gives 'B' and
    // SlotLetter(KindSlot('>')) gives '*'.
    static const char kLetters[] = {'B', 'D', 'M', 'Y', 'H', 'P', '*'};
    return slot < 7 ? kLetters[slot] : 0;
}

TArcTypes::TArcTypes(VAR* first) {
    if (first == nullptr) return;
    // A first variable whose letter has no slot below kDefaultSlot, such as '*', leaves the
    // default at kDefaultSlot.
    defaultSlot_ = KindSlot(static_cast<uint8_t>(first->Kind()));
    if (defaultSlot_ < kDefaultSlot) {
        slots_[defaultSlot_] = first;
    } else {
        defaultSlot_ = kDefaultSlot;
    }
}

char TArcTypes::Add(VAR* var) {
    if (var == nullptr) return 0;
    const uint8_t slot = KindSlot(static_cast<uint8_t>(var->Kind()));
    if (slot >= kDefaultSlot) return 0;
    if (slots_[slot] != nullptr) return 1;
    slots_[slot] = var;
    // The newcomer becomes the default only when there is no default or the default's slot is
    // empty; otherwise the earlier default stays.
    if (defaultSlot_ >= kDefaultSlot || slots_[defaultSlot_] == nullptr) defaultSlot_ = slot;
    return SlotLetter(slot);
}

bool TArcTypes::Remove(VAR* var) {
    // Inside TArcTypes, kSlots is the class constant 6, not the letter table, so only slots 0..5
    // are scanned.
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] == var) slots_[i] = nullptr;
    }
    // When the default's variable has gone, the lowest occupied slot becomes the default; with
    // none left the default goes back to kDefaultSlot.
    if (defaultSlot_ < kDefaultSlot && slots_[defaultSlot_] == nullptr) {
        defaultSlot_ = kDefaultSlot;
        for (uint8_t i = 0; i < kSlots; ++i) {
            if (slots_[i] != nullptr) {
                defaultSlot_ = i;
                break;
            }
        }
    }
    return Empty();
}

VAR* TArcTypes::Get(uint8_t slot) const {
    if (slot < kDefaultSlot) return slots_[slot];
    // Slot 6 resolves through defaultSlot_; any larger value, such as 255 from an unknown letter,
    // gives null.
    if (slot == kDefaultSlot) return defaultSlot_ < kDefaultSlot ? slots_[defaultSlot_] : nullptr;
    return nullptr;
}

VAR* TArcTypes::GetByLetter(uint8_t letter) const {
    return Get(KindSlot(letter));
}

bool TArcTypes::Empty() const {
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] != nullptr) return false;
    }
    return true;
}

uint8_t TArcTypes::SlotOf(const VAR* var) const {
    for (uint8_t i = 0; i < kSlots; ++i) {
        // The null test keeps SlotOf(nullptr) from matching an empty slot.
        if (slots_[i] == var && var != nullptr) return i;
    }
    return kInvalid;
}

bool TArcTypes::HasAggregates() const {
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i] != nullptr && slots_[i]->DezaCollection() != nullptr) return true;
    }
    return false;
}

VarMap& VarMap::Instance() {
    static VarMap map;
    return map;
}

std::u16string VarMap::KeyOf(std::u16string_view name) {
    return platform::UpperCase(name);
}

TArcTypes* VarMap::FindVar(std::u16string_view name) const {
    return VarOrNull(map_.find(KeyOf(name)));
}

VAR* VarMap::FindKind(std::u16string_view upperName, uint8_t letter) const {
    const TArcTypes* e = VarOrNull(FindIter(upperName));
    return e == nullptr ? nullptr : e->GetByLetter(letter);
}

VAR* VarMap::FindByDef(std::u16string_view name, uint8_t letter) const {
    return FindKind(KeyOf(name), letter);
}

VarMap::VarIterator VarMap::LowerBound(std::u16string_view key) const {
    return map_.lower_bound(key);
}

VarMap::VarIterator VarMap::FindIter(std::u16string_view key) const {
    return map_.find(key);
}

TArcTypes* VarMap::VarOrNull(VarIterator it) const {
    return it == map_.end() ? nullptr : it->second.get();
}

std::u16string VarMap::KeyOf(VarIterator it) const {
    return it == map_.end() ? std::u16string() : it->first;
}

TArcTypes* VarMap::Insert(VAR* var) {
    std::u16string key = KeyOf(var->Name());
    // One lower_bound both tests whether the key exists and serves as the insertion hint.
    auto hint = map_.lower_bound(key);
    if (hint == map_.end() || key < hint->first) {
        auto it = map_.emplace_hint(hint, std::move(key), std::make_unique<TArcTypes>(var));
        // key_ views the map node's own key, which stays put while the node lives, so aggregated_
        // can key on it without a copy.
        it->second->key_ = it->first;
        if (var->DezaCollection() != nullptr) aggregated_.emplace(it->first, it->second.get());
        return it->second.get();
    }
    hint->second->Add(var);
    if (var->DezaCollection() != nullptr) aggregated_.emplace(hint->first, hint->second.get());
    return hint->second.get();
}

void VarMap::NoteAggregates(const VAR* var) {
    TArcTypes* entry = var->RegistryEntry();
    // Only an entry already entered in the registry, one with a non-empty key, joins the aggregate
    // walk.
    if (entry == nullptr || entry->key_.empty()) return;
    aggregated_.emplace(entry->key_, entry);
}

void VarMap::Remove(VAR* var) {
    if (var == nullptr) return;
    // The variable sits under the key of its name: found by one lookup, so
    // that emptying the registry at stop stays linear in the variables.
    auto it = map_.find(KeyOf(var->Name()));
    if (it == map_.end() || it->second->SlotOf(var) == 255) {
        // Renamed since it was entered: look for it entry by entry.
        for (it = map_.begin(); it != map_.end(); ++it) {
            if (it->second->SlotOf(var) != 255) break;
        }
        if (it == map_.end()) return;
    }
    if (it->second->Remove(var)) {
        // aggregated_ is erased first because its key views the map node that the next line
        // destroys.
        aggregated_.erase(it->first);
        map_.erase(it);
    }
}

// Example: for 'd' the letter becomes 'D' and slot 1 is tried, then the alias of 'D' if one is
// set, then the default variable; '*' goes straight to the default.
VAR* FindVarW(std::u16string_view name, uint8_t letter) {
    if (name.empty()) return nullptr;
    const VarMap& map = VarMap::Instance();
    const std::u16string upper = VarMap::KeyOf(name);
    letter = UpperLetter(letter);
    VAR* v = nullptr;
    if (letter != '*') {
        v = map.FindKind(upper, letter);
        if (v == nullptr && g_alias[letter] != 0) v = map.FindKind(upper, g_alias[letter]);
    }
    if (v == nullptr) v = map.FindKind(upper, '*');
    return v;
}

// Walks the variables of one name. A null previous, or one of another name, starts over with
// FindVarW, which gives the default first. After the default comes the lowest other slot; after
// any other variable comes the next higher slot, and the default is skipped. Example: with D as
// default, plus M and H, the walk gives D, M, H, then null.
VAR* FindNextVarW(const VAR* previous, std::u16string_view name, uint8_t letter) {
    if (name.empty()) return nullptr;
    if (previous == nullptr || VarMap::KeyOf(previous->Name()) != VarMap::KeyOf(name))
        return FindVarW(name, letter);
    const TArcTypes* e = VarMap::Instance().FindVar(name);
    if (e == nullptr) return nullptr;
    const VAR* def = e->Get(TArcTypes::kDefaultSlot);
    const uint8_t prevSlot = KindSlot(static_cast<uint8_t>(previous->Kind()));
    for (uint8_t s = 0; s < TArcTypes::kSlots; ++s) {
        VAR* v = e->Get(s);
        if (v == nullptr || v == previous || v == def) continue;
        if (s > prevSlot || previous == def) return v;
    }
    return nullptr;
}

bool SetTypeAlias(uint8_t a, uint8_t b) {
    const uint8_t ua = UpperLetter(a), ub = UpperLetter(b);
    auto ok = [](uint8_t c) { return c == 'B' || c == 'D' || c == 'H' || c == 'M' || c == 'Y'; };
    if (!ok(ua) || !ok(ub)) return false;
    // The lower-case source letter is mapped as well, to the lower-case target.
    g_alias[LowerLetter(ua)] = LowerLetter(ub);
    g_alias[ua] = ub;
    return true;
}

void ResetTypeAliases() {
    // A zero in every byte means that no letter has an alias.
    g_alias.fill(0);
}

}  // namespace kelda
