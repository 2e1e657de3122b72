// The machine clock's test shift: when the environment setting
// KELDA_CLOCK_FILE names a file, the signed number of seconds it holds is
// added to the system clock's UTC time, as if the machine's clock had been
// set. The archive's wall clock and the stand-in acquisition manager's clock
// both follow it, so a test can let hours pass in a running archive. The file
// is read at the first call and again at most every 100 ms; a missing or
// unreadable file keeps the last shift read (0 at first).
//
// Header-only: the manager stand-in is a library of its own and reads the
// file itself. Thread safety: any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

inline int64_t ClockShiftSeconds() {
    static const char* const path = [] {
        const char* p = std::getenv("KELDA_CLOCK_FILE");
        return p != nullptr && *p != 0 ? p : nullptr;
    }();
    if (path == nullptr) return 0;
    static std::atomic<int64_t> shift{0};
    static std::atomic<int64_t> nextReadMs{0};
    static std::mutex readLock;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t nowMs = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (nowMs >= nextReadMs.load(std::memory_order_acquire)) {
        // The first readers wait for the first reading; later ones take the
        // shift as it stands while one of them reads.
        std::unique_lock<std::mutex> g(readLock, std::defer_lock);
        if (nextReadMs.load() == 0 ? (g.lock(), true) : g.try_lock()) {
            if (nowMs >= nextReadMs.load()) {
                if (FILE* f = std::fopen(path, "r")) {
                    long long v = 0;
                    if (std::fscanf(f, "%lld", &v) == 1) shift.store(v);
                    std::fclose(f);
                }
                nextReadMs.store(nowMs + 100, std::memory_order_release);
            }
        }
    }
    return shift.load();
}

}  // namespace platform
