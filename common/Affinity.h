// Processor affinity masks: all processors of the process, the first one only
// and all but the first. Made once at start; read-only afterwards, so any
// thread may use them.
//
// The wanted mask is 32 bits wide; it is applied to the whole processor set
// of the machine, processors from 32 on taking bit 31 of the mask, so that
// "all" and "all but the first" keep every processor of a large machine.
#pragma once

#include <cstdint>

#include "platform/Thread.h"

namespace kelda {

class AffinityMask {
public:
    explicit AffinityMask(uint32_t wanted = 0xFFFFFFFFu) { Init(wanted); }

    // Reads the process and system processor sets and applies the wanted mask.
    void Init(uint32_t wanted);
    // effective = wanted AND process set, processor 0 when that is empty.
    void SetWanted(uint32_t wanted);
    // Best effort; false when the system refused.
    bool Apply(platform::Thread& thread) const;
    bool ApplyToCurrentThread() const;

    // The first 32 processors of the sets, as masks.
    uint32_t Effective() const { return effective_; }
    uint32_t ProcessMask() const { return process_mask_; }
    uint32_t SystemMask() const { return system_mask_; }
    // The whole sets.
    const platform::CpuSet& EffectiveCpus() const { return effective_cpus_; }
    const platform::CpuSet& ProcessCpus() const { return process_cpus_; }
    const platform::CpuSet& SystemCpus() const { return system_cpus_; }

    // Number of set bits.
    static uint32_t CountCpus(uint32_t mask);
    static uint32_t CountCpus(const platform::CpuSet& cpus);

    // Test seams: recompute with given process and system processors.
    void InitWithProcessMask(uint32_t wanted, uint32_t process_mask, uint32_t system_mask);
    void InitWithProcessCpus(uint32_t wanted, const platform::CpuSet& process,
                             const platform::CpuSet& system);

private:
    uint32_t effective_ = 1;
    uint32_t process_mask_ = 1;
    uint32_t system_mask_ = 1;
    platform::CpuSet effective_cpus_ = platform::CpuSet::FromMask(1);
    platform::CpuSet process_cpus_ = platform::CpuSet::FromMask(1);
    platform::CpuSet system_cpus_ = platform::CpuSet::FromMask(1);
};

// The three process-wide masks.
const AffinityMask& AllCpus();
const AffinityMask& FirstCpu();
const AffinityMask& OtherCpus();

}  // namespace kelda
