// Binding to the process-status services: memory counters of the process.
// On this platform the figures come from /proc/self; Load and Unload keep the
// reference count of the binding so that callers keep their pairing.
//
// Thread safety: all calls may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelda {

// Memory counters of a process in the order of the extended record; sizes in
// bytes. The base record ends before PrivateUsage.
struct ProcessMemoryCounters {
    uint32_t cb;
    uint32_t PageFaultCount;
    uint64_t PeakWorkingSetSize;
    uint64_t WorkingSetSize;
    uint64_t QuotaPeakPagedPoolUsage;
    uint64_t QuotaPagedPoolUsage;
    uint64_t QuotaPeakNonPagedPoolUsage;
    uint64_t QuotaNonPagedPoolUsage;
    uint64_t PagefileUsage;
    uint64_t PeakPagefileUsage;
    uint64_t PrivateUsage;
};

class PsApi {
public:
    static constexpr uint32_t kBaseSize =
        static_cast<uint32_t>(offsetof(ProcessMemoryCounters, PrivateUsage));
    static constexpr uint32_t kFullSize = sizeof(ProcessMemoryCounters);

    // Counts one use of the binding; true when it is usable.
    static bool Load();
    // Drops one use; at 0 the binding is released.
    static void Unload();
    static bool Loaded();

    // Fills the record of the given size for the own process (process id 0
    // or getpid()). When the full record cannot be filled, PrivateUsage is
    // cleared and the base record filled. 1 on success, 0 on failure (not
    // loaded, another process, a size below the base record).
    static int GetProcessMemoryInfo(uint32_t process_id, ProcessMemoryCounters* record,
                                    uint32_t size);
};

}  // namespace kelda
