/*
 * Builds a processor affinity from a 32-bit wanted mask and the process and system processor sets.
 * Init reads the sets from the platform, and the two test entries take them as given. All three
 * end in SetWanted, which computes the effective set that Apply and ApplyToCurrentThread pass to
 * the system. The three shared masks are function-local statics built on first use and not changed
 * afterwards.
 */
#include "common/Affinity.h"

#include <bit>


namespace kelda {

void AffinityMask::Init(uint32_t wanted) {
    platform::CpuSet process, system;
    platform::GetProcessCpus(&process, &system);
    InitWithProcessCpus(wanted, process, system);
}

void AffinityMask::InitWithProcessMask(uint32_t wanted, uint32_t process_mask,
                                       uint32_t system_mask) {
    InitWithProcessCpus(wanted, platform::CpuSet::FromMask(process_mask),
                        platform::CpuSet::FromMask(system_mask));
}

void AffinityMask::InitWithProcessCpus(uint32_t wanted, const platform::CpuSet& process,
                                       const platform::CpuSet& system) {
    process_cpus_ = process;
    system_cpus_ = system;
    // The mask fields keep only processors 0 to 31; the CpuSet fields keep the whole sets.
    process_mask_ = process.Low32();
    system_mask_ = system.Low32();
    SetWanted(wanted);
}

void AffinityMask::SetWanted(uint32_t wanted) {
    // Processors from 32 on take bit 31 of the wanted mask.
    platform::CpuSet want = platform::CpuSet::FromMask(wanted);
    // Example: wanted 0x80000001 on a process with 40 processors gives {0, 31, 32 … 39} before it
    // is intersected with the process set.
    if (wanted & 0x80000000u) {
        for (size_t cpu = 32; cpu < process_cpus_.End(); ++cpu)
            want.Add(cpu);
    }
    effective_cpus_ = want & process_cpus_;
    // An empty intersection, such as wanted 0xFFFFFFFE in a process limited to processor 0, falls
    // back to processor 0 alone, so the effective set is never empty.
    if (effective_cpus_.Empty()) effective_cpus_ = platform::CpuSet::FromMask(1);
    effective_ = effective_cpus_.Low32();
}

bool AffinityMask::Apply(platform::Thread& thread) const {
    return thread.SetAffinity(effective_cpus_);
}

bool AffinityMask::ApplyToCurrentThread() const {
    return platform::SetCurrentThreadAffinity(effective_cpus_);
}

uint32_t AffinityMask::CountCpus(uint32_t mask) {
    return static_cast<uint32_t>(std::popcount(mask));
}

uint32_t AffinityMask::CountCpus(const platform::CpuSet& cpus) {
    return static_cast<uint32_t>(cpus.Count());
}

const AffinityMask& AllCpus() {
    static const AffinityMask mask(0xFFFFFFFFu);
    return mask;
}

const AffinityMask& FirstCpu() {
    static const AffinityMask mask(1u);
    return mask;
}

// In a process with only processor 0 this mask also ends up as processor 0, through the fallback
// in SetWanted.
const AffinityMask& OtherCpus() {
    static const AffinityMask mask(0xFFFFFFFEu);
    return mask;
}

}  // namespace kelda
