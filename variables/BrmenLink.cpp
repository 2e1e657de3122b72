/*
 * Holds the process-wide manager link in an atomic pointer, swapped by SetBrmenLink and read by
 * GetBrmenLink.
 */
#include "variables/BrmenLink.h"

#include <atomic>

namespace kelda {

namespace {
std::atomic<BrmenLink*> g_link{nullptr};
}  // namespace

BrmenLink* SetBrmenLink(BrmenLink* link) {
    return g_link.exchange(link);
}

BrmenLink* GetBrmenLink() {
    return g_link.load();
}

}  // namespace kelda
