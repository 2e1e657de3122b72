#include "common/Affinity.h"

#include <bit>

#include "platform/Thread.h"

namespace kelda {

void AffinityMask::Init(uint32_t wanted) {
    platform::GetProcessAffinity(&process_mask_, &system_mask_);
    SetWanted(wanted);
}

void AffinityMask::InitWithProcessMask(uint32_t wanted, uint32_t process_mask,
                                       uint32_t system_mask) {
    process_mask_ = process_mask;
    system_mask_ = system_mask;
    SetWanted(wanted);
}

void AffinityMask::SetWanted(uint32_t wanted) {
    effective_ = wanted & process_mask_;
    if (effective_ == 0) effective_ = 1;
}

bool AffinityMask::Apply(platform::Thread& thread) const {
    return thread.SetAffinity(effective_);
}

bool AffinityMask::ApplyToCurrentThread() const {
    return platform::SetCurrentThreadAffinity(effective_);
}

uint32_t AffinityMask::CountCpus(uint32_t mask) {
    return static_cast<uint32_t>(std::popcount(mask));
}

const AffinityMask& AllCpus() {
    static const AffinityMask mask(0xFFFFFFFFu);
    return mask;
}

const AffinityMask& FirstCpu() {
    static const AffinityMask mask(1u);
    return mask;
}

const AffinityMask& OtherCpus() {
    static const AffinityMask mask(0xFFFFFFFEu);
    return mask;
}

}  // namespace kelda
