/*
 * Serves six memory counters of the process as special variables. Each SpecVar, found by its
 * trimmed, upper-cased name, reads one field of the owner's cached SpecMemory through a member
 * pointer. A poll refreshes that cache at most once per archive second, then writes the field into
 * the manager variable in its value type. A static installer registers the object as the
 * special-variable service for the library's life.
 */
#include "engine/Specvars.h"

#include <cstring>
#include <limits>

#include "common/Psapiapi.h"
#include "platform/CodePage.h"
#include "platform/ProcessInfo.h"
#include "storage/Stringex.h"
#include "storage/Utckelda.h"

namespace kelda {

namespace {

constexpr uint32_t kSpecStatus = 0x40C0;  // good, UTC time

// The counter in the manager variable's value type: unchanged where the type
// holds it, else clamped to the type's range (never wrapped to a negative).
void CounterToValue(uint16_t type, uint64_t counter, uint8_t out[8]) {
    // Each case writes the counter in the width its cast names, clamped to that cast's maximum;
    // the float and double cases convert without clamping. For example, 70000 written by the
    // int16_t case becomes 32767.
    std::memset(out, 0, 8);
    auto clamp = [&](uint64_t max) { return counter > max ? max : counter; };
    auto put = [&](auto x) { std::memcpy(out, &x, sizeof x); };
    switch (type) {
        case 1: put(static_cast<uint8_t>(clamp(0xFF))); break;
        case 2: put(static_cast<int16_t>(clamp(0x7FFF))); break;
        case 3: put(static_cast<uint16_t>(clamp(0xFFFF))); break;
        case 4: put(static_cast<int32_t>(clamp(0x7FFFFFFF))); break;
        case 5: put(static_cast<uint32_t>(clamp(0xFFFFFFFF))); break;
        case 6: put(static_cast<float>(counter)); break;
        case 13: put(static_cast<double>(counter)); break;
        default:
            put(static_cast<int64_t>(clamp(static_cast<uint64_t>(
                std::numeric_limits<int64_t>::max()))));
            break;
    }
}

// One class per counter: the member-pointer parameter picks the SpecMemory field that Value reads.
template <uint64_t SpecMemory::*Field>
class SpecVarField final : public SpecVarPMC {
public:
    using SpecVarPMC::SpecVarPMC;
    uint64_t Value() const override;
};

}  // namespace

// The six classes of the counters, each reading its field of the owner's
// cached record.
using SpecVarPageFaultCount = SpecVarField<&SpecMemory::pageFaults>;
using SpecVarPeakWorkingSetSize = SpecVarField<&SpecMemory::peakWorkingSet>;
using SpecVarWorkingSetSize = SpecVarField<&SpecMemory::workingSet>;
using SpecVarPagefileUsage = SpecVarField<&SpecMemory::pagefileUsage>;
using SpecVarPeakPagefileUsage = SpecVarField<&SpecMemory::peakPagefileUsage>;
using SpecVarPrivateUsage = SpecVarField<&SpecMemory::privateUsage>;

namespace {
template <uint64_t SpecMemory::*Field>
uint64_t SpecVarField<Field>::Value() const {
    return owner_->Counters().*Field;
}
}  // namespace

SpecVar::SpecVar(SpecVars* owner, std::string_view name)
    : name_(platform::Utf8ToUtf16(name)), owner_(owner) {
    name_ = storage::Trim(name_);
    match_ = platform::UpperCase(name_);
}

bool SpecVarPMC::Read(BrmenVar* link) {
    // The refresh comes first, so Value sees the reading of the current archive second. A null
    // link still refreshes and returns true. Of the driver info, only the type is used.
    owner_->Refresh();
    const uint64_t counter = Value();
    if (link == nullptr) return true;
    uint16_t type = 0, word = 0, source = 0, count = 0;
    uint32_t refresh = 0;
    link->GetDriverInfo(&type, &word, &source, &count, &refresh);
    uint8_t value[8];
    CounterToValue(type, counter, value);
    link->Write(value, owner_->LastRefresh(), kSpecStatus);
    return true;
}

int ReadOwnMemory(SpecMemory* out) {
    platform::ProcessMemory m;
    const int r = platform::ReadProcessMemory(&m);
    if (r != 0) return r;
    out->pageFaults = m.page_faults;
    out->peakWorkingSet = m.peak_resident;
    out->workingSet = m.resident;
    // Page-file usage and private usage get the same figure. The peak page-file field is left
    // alone here, because Refresh keeps it.
    out->pagefileUsage = m.rss_anon + m.swap;
    out->privateUsage = m.rss_anon + m.swap;
    return 0;
}

SpecVars::SpecVars() : reader_(&ReadOwnMemory) {
    PsApi::Load();
    vars_[0] = std::make_unique<SpecVarPageFaultCount>(this, "__PgFaultCnt__");
    vars_[1] = std::make_unique<SpecVarPeakWorkingSetSize>(this, "__PkWrkSetSiz__");
    vars_[2] = std::make_unique<SpecVarWorkingSetSize>(this, "__WrkSetSiz__");
    vars_[3] = std::make_unique<SpecVarPagefileUsage>(this, "__PagefileUsg__");
    vars_[4] = std::make_unique<SpecVarPeakPagefileUsage>(this, "__PkPgfileUsg__");
    vars_[5] = std::make_unique<SpecVarPrivateUsage>(this, "__PrivateUsg__");
}

SpecVars::~SpecVars() {
    PsApi::Unload();
}

SpecVar* SpecVars::Find(std::u16string_view name) const {
    const std::u16string key = platform::UpperCase(storage::Trim(name));
    for (const auto& v : vars_)
        if (v->MatchName() == key) return v.get();
    return nullptr;
}

bool SpecVars::IsSpecVar(std::u16string_view name) const {
    if (name.size() < 2 || name[0] != u'_' || name[1] != u'_') return false;
    return Find(name) != nullptr;
}

bool SpecVars::Read(std::u16string_view name, BrmenVar* link) {
    if (!IsSpecVar(name)) return false;
    return Find(name)->Read(link);
}

void SpecVars::Refresh() {
    const uint32_t now = ArchiveSecond();
    // Once per archive second: a second poll in the same second reuses the cache.
    if (now == last_refresh_) return;
    last_refresh_ = now;
    SpecMemory m;
    // last_refresh_ has already moved on, so after a failed reading the old counters stay until
    // the next second, and readings_ counts only successes.
    if (reader_(&m) != 0) return;
    ++readings_;
    // The peak is the largest page-file figure of any successful reading since the last SetReader.
    if (m.pagefileUsage > peak_pagefile_) peak_pagefile_ = m.pagefileUsage;
    m.peakPagefileUsage = peak_pagefile_;
    pmc_ = m;
}

void SpecVars::SetReader(Reader reader) {
    // Clearing the cache and last_refresh_ lets the next Refresh read from the new source.
    reader_ = reader != nullptr ? reader : &ReadOwnMemory;
    last_refresh_ = 0;
    peak_pagefile_ = 0;
    pmc_ = SpecMemory{};
}

namespace {

// Installs the one object for the life of the library.
struct SpecVarsInstall {
    SpecVarsInstall() { SetSpecVarService(&TheSpecVars()); }
    ~SpecVarsInstall() { SetSpecVarService(nullptr); }
};
// Its constructor calls TheSpecVars, whose static finishes constructing first and is therefore
// destroyed after g_install. The service is cleared before the object goes away.
const SpecVarsInstall g_install;

}  // namespace

SpecVars& TheSpecVars() {
    static SpecVars vars;
    return vars;
}

}  // namespace kelda
