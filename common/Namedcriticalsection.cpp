/*
 * Stores lock names and builds a critical section or a reader/writer lock by the kind asked for.
 */
#include "common/Namedcriticalsection.h"

#include <algorithm>
#include <cstring>

namespace kelda {

void SyncName::Set(const char* name) {
    name_.clear();
    length_ = 0;
    named_ = name != nullptr;
    if (!named_) return;
    name_ = name;
    // The length saturates at 65535 to fit its field; the full name is still kept.
    length_ = static_cast<uint16_t>(std::min<size_t>(name_.size(), 0xFFFF));
}

std::unique_ptr<INamedSync> CreateSync(const char* name, uint8_t kind, uint32_t spin) {
    if (kind == kSyncSlimRW) return std::make_unique<NamedSRWLock>(name);
    auto cs = std::make_unique<NamedCriticalSection>(name);
    cs->InitWithSpinCount(spin);
    return cs;
}

}  // namespace kelda
