// Process and thread figures from /proc: thread CPU times and the process's
// memory counters. Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace platform {

// Times of one thread as 64-bit file-time values (100-ns units); creation is
// an absolute UTC file time, kernel and user are durations.
struct ThreadTimes {
    int64_t creation = 0;
    int64_t kernel = 0;
    int64_t user = 0;
};

// Reads the times of a thread of this process. 0, or the errno (ENOENT for a
// thread that has ended); on failure *out is zeroed.
int ReadThreadTimes(uint32_t thread_id, ThreadTimes* out);

// True while a thread of this process with that id exists.
bool ThreadAlive(uint32_t thread_id);

// Memory figures of the own process in bytes (page faults as a count).
struct ProcessMemory {
    uint64_t page_faults = 0;
    uint64_t peak_resident = 0;  // VmHWM
    uint64_t resident = 0;       // VmRSS
    uint64_t virtual_size = 0;   // VmSize
    uint64_t peak_virtual = 0;   // VmPeak
    uint64_t private_bytes = 0;  // VmData + VmStk
    uint64_t rss_anon = 0;       // RssAnon
    uint64_t swap = 0;           // VmSwap
};

// 0, or the errno of the failed read (*out zeroed).
int ReadProcessMemory(ProcessMemory* out);

// CPU time of the whole process (kernel and user, all threads) in 100-ns
// units; 0 when it cannot be read.
int64_t ProcessCpuTime();

}  // namespace platform
