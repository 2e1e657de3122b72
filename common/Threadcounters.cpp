/*
 * Clears the count and all four accumulators, each with its own relaxed store.
 */
#include "common/Threadcounters.h"

namespace kelda {

void ThreadCounter::Reset() {
    count_.store(0, std::memory_order_relaxed);
    for (auto& a : acc_)
        a.store(0, std::memory_order_relaxed);
}

}  // namespace kelda
