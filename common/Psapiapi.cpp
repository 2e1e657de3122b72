/*
 * Counts loads of the binding in one atomic counter. GetProcessMemoryInfo answers only while the
 * count is above zero. It fills the record from the platform's figures for the own process, and
 * when the size given is not one of the two known sizes, it falls back to the base record.
 */
#include "common/Psapiapi.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/ProcessInfo.h"

namespace kelda {

namespace {

std::atomic<int> g_loads{0};

// The service itself: only the two record sizes are known to it.
int Query(uint32_t process_id, ProcessMemoryCounters* record, uint32_t size) {
    // Only the own process is served; any other id fails.
    if (process_id != 0 && process_id != static_cast<uint32_t>(getpid())) return 0;
    if (size != PsApi::kBaseSize && size != PsApi::kFullSize) return 0;
    platform::ProcessMemory mem;
    if (platform::ReadProcessMemory(&mem) != 0) return 0;
    // Zeroing first leaves the quota fields, which have no source here, at 0.
    std::memset(record, 0, size);
    record->cb = size;
    record->PageFaultCount = static_cast<uint32_t>(mem.page_faults);
    record->PeakWorkingSetSize = mem.peak_resident;
    record->WorkingSetSize = mem.resident;
    record->PagefileUsage = mem.private_bytes;
    record->PeakPagefileUsage = mem.peak_virtual;
    if (size == PsApi::kFullSize) record->PrivateUsage = mem.private_bytes;
    return 1;
}

}  // namespace

bool PsApi::Load() {
    g_loads.fetch_add(1);
    return true;
}

void PsApi::Unload() {
    int prev = g_loads.load();
    // The compare-exchange loop lowers the count only while it is positive, so an unpaired Unload
    // cannot take it below 0.
    while (prev > 0 && !g_loads.compare_exchange_weak(prev, prev - 1)) {
    }
}

bool PsApi::Loaded() {
    return g_loads.load() > 0;
}

int PsApi::GetProcessMemoryInfo(uint32_t process_id, ProcessMemoryCounters* record, uint32_t size) {
    if (!Loaded() || !record) return 0;
    if (Query(process_id, record, size)) return 1;
    // For example, a size of kFullSize + 8 fails the first query, PrivateUsage is cleared, and the
    // base record is filled with cb = kBaseSize and result 1.
    if (size < kBaseSize) return 0;
    if (size >= kFullSize) record->PrivateUsage = 0;
    return Query(process_id, record, kBaseSize);
}

}  // namespace kelda
