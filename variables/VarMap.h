// The registry of archived variables: the upper-cased variable name maps to a
// TArcTypes entry holding the variables of that name, one per archive kind,
// and the slot of the default one. Only variables of raw groups are entered.
// A kind-letter alias table ("TypeAlias") lets a lookup of one kind fall back
// to another.
//
// Kind slots: 'B' and '<' 0, 'D' 1, 'M' 2, 'Y' 3, 'H' 4, 'P' 5 (either
// case), '*' and '>' 6 = the default slot.
//
// Thread safety: no lock of its own; writers and readers hold the file and
// data locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kelda {

class VAR;

// Slot of a kind letter; 255 for an invalid letter.
uint8_t KindSlot(uint8_t letter);
// Letter of a slot (0..6), 0 for others.
char SlotLetter(uint8_t slot);

class TArcTypes {
public:
    static constexpr uint8_t kDefaultSlot = 6;
    static constexpr int kSlots = 6;

    explicit TArcTypes(VAR* first);

    // 0 for a null variable or a letter without a slot of its own, 1 when
    // the slot is taken, else the slot's letter.
    char Add(VAR* var);
    // Takes the variable out of its slot; the default moves to the first
    // remaining variable. True when the entry is now empty.
    bool Remove(VAR* var);
    VAR* Get(uint8_t slot) const;
    VAR* GetByLetter(uint8_t letter) const;
    uint8_t DefaultSlot() const { return defaultSlot_; }
    bool Empty() const;
    // Slot holding the variable, or 255.
    uint8_t SlotOf(const VAR* var) const;
    // True when one of its variables has aggregates.
    bool HasAggregates() const;
    // The registry key the entry sits under (empty outside the registry).
    std::u16string_view Key() const { return key_; }

private:
    friend class VarMap;
    VAR* slots_[kSlots + 1] = {};
    uint8_t defaultSlot_ = kDefaultSlot;
    std::u16string_view key_;  // the map node's own key: stable while the entry lives
};

class VarMap {
public:
    using Map = std::map<std::u16string, std::unique_ptr<TArcTypes>, std::less<>>;
    using VarIterator = Map::const_iterator;
    // The entries that may hold variables with aggregates, by key: the
    // aggregation manager walks these alone, so its pass costs what it finds
    // rather than the size of the registry. The keys are the registry's own.
    using Aggregated = std::map<std::u16string_view, TArcTypes*>;
    using AggregatedIterator = Aggregated::const_iterator;

    static VarMap& Instance();

    // Upper-case of a name as keys are made.
    static std::u16string KeyOf(std::u16string_view name);

    TArcTypes* FindVar(std::u16string_view name) const;
    VAR* FindKind(std::u16string_view upperName, uint8_t letter) const;
    VAR* FindByDef(std::u16string_view name, uint8_t letter) const;

    VarIterator Begin() const { return map_.begin(); }
    VarIterator End() const { return map_.end(); }
    VarIterator LowerBound(std::u16string_view key) const;
    VarIterator FindIter(std::u16string_view key) const;
    VarIterator Lookup(std::u16string_view upperName) const { return FindIter(upperName); }
    TArcTypes* VarOrNull(VarIterator it) const;
    std::u16string KeyOf(VarIterator it) const;
    size_t Size() const { return map_.size(); }

    // Enters a variable under its upper-cased name (VAR::Register); returns
    // its entry.
    TArcTypes* Insert(VAR* var);
    // Takes a variable being destroyed out of its entry; an emptied entry
    // leaves the map.
    void Remove(VAR* var);
    // Empties the map (unit finalisation and tests).
    void Clear() {
        aggregated_.clear();
        map_.clear();
    }

    // A variable of the registry got aggregates: its entry joins the walk.
    void NoteAggregates(const VAR* var);
    AggregatedIterator AggregatedBegin() const { return aggregated_.begin(); }
    AggregatedIterator AggregatedEnd() const { return aggregated_.end(); }
    // The first entry of the walk whose key is not below `key`.
    AggregatedIterator AggregatedFrom(std::u16string_view key) const { return aggregated_.lower_bound(key); }
    // Drops an entry none of whose variables has aggregates any more; returns
    // the next one.
    AggregatedIterator DropAggregated(AggregatedIterator it) { return aggregated_.erase(it); }
    size_t AggregatedSize() const { return aggregated_.size(); }

private:
    Map map_;
    // A superset of the entries with aggregates: an entry whose aggregates
    // went is dropped by the walk that finds it so, an entry leaving the
    // registry leaves this map first.
    Aggregated aggregated_;
};

VAR* FindVarW(std::u16string_view name, uint8_t letter);
VAR* FindNextVarW(const VAR* previous, std::u16string_view name, uint8_t letter);
// Letters B, D, H, M, Y only; false (nothing changed) otherwise.
bool SetTypeAlias(uint8_t a, uint8_t b);
// Clears every alias.
void ResetTypeAliases();

}  // namespace kelda
