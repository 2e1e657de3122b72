// Special variables: six memory counters of this process archived as if they
// were process values. On each poll of such a variable the counter is taken
// (at most one reading of the process per archive second) and written into
// the variable's record in the acquisition manager, from where it comes back
// as an ordinary value.
//
// On Linux: page faults = minor + major faults, working set = VmRSS, peak
// working set = VmHWM, private and page-file usage = RssAnon + VmSwap, peak
// page-file usage = the peak of that figure seen by this object (the system
// keeps no such counter). Counters are unsigned 64-bit and travel unchanged
// where the manager variable's type can hold them (64-bit integer, double);
// narrower types get the counter clamped to their range.
//
// Thread safety: only the data-acquisition thread polls (Read), so the cached
// counters need no lock; the write into the manager takes the link's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "variables/BrmenVar.h"

namespace kelda {

// The process's memory counters in the order of the special names.
struct SpecMemory {
    uint64_t pageFaults = 0;
    uint64_t peakWorkingSet = 0;
    uint64_t workingSet = 0;
    uint64_t pagefileUsage = 0;
    uint64_t peakPagefileUsage = 0;
    uint64_t privateUsage = 0;
};

class SpecVars;

class SpecVar {
public:
    SpecVar(SpecVars* owner, std::string_view name);
    virtual ~SpecVar() = default;
    // Serves one poll: writes the counter through the variable's link.
    virtual bool Read(BrmenVar* link) = 0;
    // The counter from the owner's cached reading.
    virtual uint64_t Value() const = 0;

    const std::u16string& Name() const { return name_; }
    const std::u16string& MatchName() const { return match_; }

protected:
    std::u16string name_;
    std::u16string match_;
    uint8_t flag_ = 1;
    SpecVars* owner_;
};

class SpecVarPMC : public SpecVar {
public:
    using SpecVar::SpecVar;
    bool Read(BrmenVar* link) override;
};

class SpecVars final : public SpecVarService {
public:
    // Reads the counters (the peak page-file figure is kept by SpecVars);
    // 0 on success.
    using Reader = int (*)(SpecMemory* out);

    SpecVars();
    ~SpecVars() override;
    SpecVars(const SpecVars&) = delete;
    SpecVars& operator=(const SpecVars&) = delete;

    // SpecVarService
    bool IsSpecVar(std::u16string_view name) const override;
    bool Read(std::u16string_view name, BrmenVar* link) override;

    // The special variable of the name trimmed of blanks, without regard to
    // case; null when none.
    SpecVar* Find(std::u16string_view name) const;
    // Reads the counters when the archive second has changed since the last
    // reading.
    void Refresh();
    const SpecMemory& Counters() const { return pmc_; }
    uint32_t LastRefresh() const { return last_refresh_; }

    // Test seam: another source of the counters (null: the process's own).
    void SetReader(Reader reader);
    uint32_t Readings() const { return readings_; }

    static constexpr size_t kCount = 6;

private:
    SpecMemory pmc_{};
    uint32_t last_refresh_ = 0;
    uint32_t readings_ = 0;
    uint64_t peak_pagefile_ = 0;
    Reader reader_;
    std::array<std::unique_ptr<SpecVar>, kCount> vars_;
};

// The process's own counters.
int ReadOwnMemory(SpecMemory* out);

// The process-wide object, installed as the variables' special-variable
// service from the library's start until its end.
SpecVars& TheSpecVars();

}  // namespace kelda
