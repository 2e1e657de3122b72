// Processor affinity masks: all processors of the process, the first one only
// and all but the first. Made once at start; read-only afterwards, so any
// thread may use them.
#pragma once

#include <cstdint>

namespace platform {
class Thread;
}

namespace kelda {

class AffinityMask {
public:
    explicit AffinityMask(uint32_t wanted = 0xFFFFFFFFu) { Init(wanted); }

    // Reads the process and system masks and applies the wanted one.
    void Init(uint32_t wanted);
    // effective = wanted AND process mask, processor 0 when that is empty.
    void SetWanted(uint32_t wanted);
    // Best effort; false when the system refused.
    bool Apply(platform::Thread& thread) const;
    bool ApplyToCurrentThread() const;

    uint32_t Effective() const { return effective_; }
    uint32_t ProcessMask() const { return process_mask_; }
    uint32_t SystemMask() const { return system_mask_; }

    // Number of set bits.
    static uint32_t CountCpus(uint32_t mask);

    // Test seam: recompute with a given process mask.
    void InitWithProcessMask(uint32_t wanted, uint32_t process_mask, uint32_t system_mask);

private:
    uint32_t effective_ = 1;
    uint32_t process_mask_ = 1;
    uint32_t system_mask_ = 1;
};

// The three process-wide masks.
const AffinityMask& AllCpus();
const AffinityMask& FirstCpu();
const AffinityMask& OtherCpus();

}  // namespace kelda
