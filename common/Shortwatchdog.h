// Short watchdog: a thread arms it around a step that must be quick; a
// diagnostics thread polls it and reports a step that overran, at most once
// per report interval.
//
// Thread safety: armed and disarmed by the watched thread, read by the poller
// without a lock (each field is an atomic word; a torn pair only delays a
// report).
#pragma once

#include <atomic>
#include <cstdint>

namespace kelda {

class ShortWatchDog {
public:
    // Names longer than 63 characters are cut.
    ShortWatchDog(const char* name, uint32_t report_interval_ms);

    void Start(uint32_t threshold_ms);
    void Stop();
    // 0 while idle, else the time since Start.
    uint32_t Elapsed() const;
    // Elapsed when it has reached the threshold, else 0.
    uint32_t Overdue() const;
    // 0 within the report interval after the last report, else Overdue.
    uint32_t Expired() const;
    void MarkReported();
    // The name later code uses for MarkReported.
    void TickNow() { MarkReported(); }

    const char* Name() const { return name_; }
    uint32_t ThreadId() const { return thread_id_.load(std::memory_order_relaxed); }
    uint32_t Threshold() const { return threshold_ms_.load(std::memory_order_relaxed); }
    uint32_t ReportInterval() const { return report_interval_ms_; }

private:
    char name_[64];
    std::atomic<uint32_t> start_tick_{0};
    std::atomic<uint32_t> threshold_ms_{0};
    const uint32_t report_interval_ms_;
    std::atomic<uint32_t> last_report_tick_;
    std::atomic<uint32_t> thread_id_{0};
};

// Arms a watchdog for the life of the scope.
class ShortWatchDogScope {
public:
    ShortWatchDogScope(ShortWatchDog& dog, uint32_t threshold_ms) : dog_(dog) {
        dog_.Start(threshold_ms);
    }
    ~ShortWatchDogScope() { dog_.Stop(); }
    ShortWatchDogScope(const ShortWatchDogScope&) = delete;
    ShortWatchDogScope& operator=(const ShortWatchDogScope&) = delete;

private:
    ShortWatchDog& dog_;
};

}  // namespace kelda
