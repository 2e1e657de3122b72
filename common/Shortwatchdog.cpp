/*
 * Measures how long the watched thread has spent since Start and lets a poller ask whether that
 * time reached the armed threshold, with reports limited by a per-object interval. Start and Stop
 * write relaxed atomics that Elapsed, Overdue and Expired read. A threshold of 0 marks the
 * watchdog idle. MarkReported restarts the interval that Expired checks.
 */
#include "common/Shortwatchdog.h"

#include <cstring>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace kelda {

ShortWatchDog::ShortWatchDog(const char* name, uint32_t report_interval_ms)
    : report_interval_ms_(report_interval_ms),
      // A new watchdog may report at once.
      last_report_tick_(platform::GetTickCount() - report_interval_ms) {
    // Zeroing the whole buffer and then copying at most 63 characters keeps name_ terminated; a
    // null name leaves it empty.
    std::memset(name_, 0, sizeof name_);
    if (name) std::strncpy(name_, name, sizeof name_ - 1);
}

void ShortWatchDog::Start(uint32_t threshold_ms) {
    start_tick_.store(platform::GetTickCount(), std::memory_order_relaxed);
    thread_id_.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    threshold_ms_.store(threshold_ms, std::memory_order_relaxed);
}

void ShortWatchDog::Stop() {
    threshold_ms_.store(0, std::memory_order_relaxed);
    thread_id_.store(0, std::memory_order_relaxed);
}

uint32_t ShortWatchDog::Elapsed() const {
    if (threshold_ms_.load(std::memory_order_relaxed) == 0) return 0;
    return platform::GetTickCount() - start_tick_.load(std::memory_order_relaxed);
}

uint32_t ShortWatchDog::Overdue() const {
    uint32_t threshold = threshold_ms_.load(std::memory_order_relaxed);
    if (threshold == 0) return 0;
    uint32_t elapsed = platform::GetTickCount() - start_tick_.load(std::memory_order_relaxed);
    // With a threshold of 50 ms, 49 ms elapsed gives 0 and 50 ms gives 50; the unsigned
    // subtraction stays right across a tick wrap.
    return elapsed >= threshold ? elapsed : 0;
}

uint32_t ShortWatchDog::Expired() const {
    // Unsigned difference: after a report at tick 100 with an interval of 1000, Expired stays 0
    // until tick 1100.
    if (platform::GetTickCount() - last_report_tick_.load(std::memory_order_relaxed) <
        report_interval_ms_)
        return 0;
    return Overdue();
}

void ShortWatchDog::MarkReported() {
    last_report_tick_.store(platform::GetTickCount(), std::memory_order_relaxed);
}

}  // namespace kelda
