// High-resolution stopwatch that subtracts the cost of its own clock reads,
// and the period statistics of a cyclic task.
//
// Thread safety: the process-wide frequency, read count and read cost may be
// used from any thread; a PerformanceCounter or PeriodStat object belongs to
// one thread.
#pragma once

#include <cstdint>

namespace kelda {

class PerformanceCounter {
public:
    // Current counter value; counts the read.
    static uint64_t Read();
    // Ticks in seconds; 0 when the platform has no high-resolution counter.
    static double ToSeconds(int64_t ticks);
    // Counter ticks per second (0: none), read once.
    static int64_t Frequency();
    // Number of Read calls so far, process-wide.
    static uint64_t ReadCount();
    // Calibrated cost of one Read in ticks.
    static double ReadCost();
    // Measures the cost of one read: the middle of three runs of 1000 reads.
    // Runs once when the unit is initialised; later calls measure again.
    static void Calibrate();
    // Whether the unit's initialisation has calibrated the read cost.
    static bool CalibratedAtStart();
    // Test seam: replaces the frequency (0 = no counter).
    static void SetFrequencyForTest(int64_t frequency);

    void Start();
    // Adds the running interval to the accumulators and stops.
    void Stop();
    void Reset();
    bool Running() const { return running_; }
    // Seconds measured, less the cost of the reads made meanwhile (never
    // below 0), including the running interval.
    double Elapsed() const;

private:
    bool running_ = false;
    uint64_t start_ = 0;
    uint64_t ticks_ = 0;
    uint64_t reads_ = 0;
    uint64_t reads_at_start_ = 0;
};

// Pass statistics of a cyclic task: intervals between the starts of its
// passes (Tick) and durations of the passes (Report), over two reporting
// windows. Times are file-time units (100 ns), durations milliseconds.
class PeriodStat {
public:
    struct Window {
        int64_t start = 0;  // aligned start of the window, 0 = not set
        int64_t interval_sum = 0;
        int64_t interval_min = 0;
        int64_t interval_max = 0;
        uint32_t intervals = 0;
        double duration_sum = 0;
        double duration_min = 0;
        double duration_max = 0;
        uint32_t cycles = 0;
    };
    static constexpr int64_t kIntervalMinStart = int64_t{1} << 48;
    static constexpr double kDurationMinStart = 100000000.0;

    // cycle: the task's period; window1, window2: the two reporting windows.
    PeriodStat(int64_t cycle, int64_t window1, int64_t window2);

    // Start of a pass.
    void Tick();
    // End of a pass.
    void Report();
    // Clears the statistics of both windows (or of one: index 0 or 1).
    void Reset();
    void Reset(int window);

    const Window& Get(int window) const { return windows_[window == 0 ? 0 : 1]; }
    int64_t CycleStart() const { return cycle_start_; }
    int64_t LastTick() const { return last_tick_; }

private:
    static int64_t AlignDown(int64_t t, int64_t period) {
        return period > 0 ? t - ((t % period) + period) % period : t;
    }

    int64_t periods_[3];
    int64_t cycle_start_ = 0;
    int64_t last_tick_ = 0;
    Window windows_[2];
    PerformanceCounter stopwatch_;
};

}  // namespace kelda
