/*
 * Keeps process-wide counter state in atomics: the frequency is read once on first need, every
 * Read bumps one read count, and Calibrate stores the median cost of a read in ticks. Unit
 * initialisation runs Calibrate, so Elapsed can take reads times that cost off a stopwatch's
 * ticks. PeriodStat drives one stopwatch per pass. Tick resets and starts it and folds the
 * file-time gap since the previous Tick into both windows. Report stops it and folds the pass
 * duration, in milliseconds, into both windows.
 */
#include "common/Performancecounter.h"

#include <algorithm>
#include <atomic>

#include "platform/Clock.h"

namespace kelda {

namespace {

// Two threads that both see -1 each query the platform and store the frequency.
std::atomic<int64_t> g_frequency{-1};  // -1: not read yet
std::atomic<uint64_t> g_reads{0};
std::atomic<double> g_cost{0.0};
std::atomic<bool> g_calibrated_at_start{false};

}  // namespace

int64_t PerformanceCounter::Frequency() {
    int64_t f = g_frequency.load();
    if (f < 0) {
        f = platform::QueryPerformanceFrequency();
        g_frequency.store(f);
    }
    return f;
}

void PerformanceCounter::SetFrequencyForTest(int64_t frequency) {
    g_frequency.store(frequency);
}

uint64_t PerformanceCounter::Read() {
    // Relaxed order is enough: the count needs only atomic increments, and it orders no other
    // data.
    g_reads.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint64_t>(platform::QueryPerformanceCounter());
}

uint64_t PerformanceCounter::ReadCount() {
    return g_reads.load(std::memory_order_relaxed);
}

double PerformanceCounter::ReadCost() {
    return g_cost.load();
}

double PerformanceCounter::ToSeconds(int64_t ticks) {
    int64_t f = Frequency();
    return f > 0 ? static_cast<double>(ticks) / static_cast<double>(f) : 0.0;
}

void PerformanceCounter::Calibrate() {
    Frequency();
    double costs[3];
    for (double& cost : costs) {
        uint64_t reads0 = ReadCount();
        uint64_t t0 = Read();
        for (int i = 0; i < 1000; ++i)
            Read();
        uint64_t t1 = Read();
        uint64_t reads = ReadCount() - reads0;
        // reads counts every Read made in the process during the run, 1002 in a quiet process; for
        // example, 5010 ticks over 1002 reads gives 5.0 ticks a read.
        cost = reads ? static_cast<double>(t1 - t0) / static_cast<double>(reads) : 0.0;
    }
    // The median of the three runs drops one run that a preemption or another thread's reads has
    // inflated.
    std::sort(costs, costs + 3);
    g_cost.store(costs[1]);
}

bool PerformanceCounter::CalibratedAtStart() {
    return g_calibrated_at_start.load();
}

namespace {

// Unit initialisation: the frequency is read and the cost of a read measured
// once, before any stopwatch of the program runs.
const bool g_unit_initialised = [] {
    PerformanceCounter::Calibrate();
    g_calibrated_at_start.store(true);
    return true;
}();

}  // namespace

void PerformanceCounter::Start() {
    // The read count is taken before the start Read, so that read counts against the interval too.
    reads_at_start_ = ReadCount();
    start_ = Read();
    running_ = true;
}

void PerformanceCounter::Stop() {
    // Stop on a stopped stopwatch does nothing, so a second Stop cannot add the last interval
    // twice.
    if (!running_) return;
    ticks_ += Read() - start_;
    reads_ += ReadCount() - reads_at_start_;
    running_ = false;
    start_ = 0;
}

void PerformanceCounter::Reset() {
    running_ = false;
    start_ = 0;
    ticks_ = 0;
    reads_ = 0;
}

double PerformanceCounter::Elapsed() const {
    int64_t f = Frequency();
    if (f <= 0) return 0.0;
    double ticks = static_cast<double>(ticks_);
    double reads = static_cast<double>(reads_);
    if (running_) {
        // The platform counter is read directly, not through Read, so this const query does not
        // raise the process read count.
        ticks += static_cast<double>(static_cast<uint64_t>(platform::QueryPerformanceCounter()) -
                                     start_);
        reads += static_cast<double>(ReadCount() - reads_at_start_);
    }
    // For example, 10000 ticks with 4 reads at cost 5 leaves 9980 net ticks, which at 10^7 ticks a
    // second is 0.000998 s.
    double net = ticks - reads * ReadCost();
    return std::max(net, 0.0) / static_cast<double>(f);
}

PeriodStat::PeriodStat(int64_t cycle, int64_t window1, int64_t window2)
    : periods_{cycle, window1, window2} {
    Reset();
}

void PeriodStat::Reset(int window) {
    Window& w = windows_[window == 0 ? 0 : 1];
    w = Window{};
    w.interval_min = kIntervalMinStart;
    w.duration_min = kDurationMinStart;
}

void PeriodStat::Reset() {
    Reset(0);
    Reset(1);
}

void PeriodStat::Tick() {
    int64_t now = platform::GetSystemTimeAsFileTime();
    // AlignDown floors to a multiple even for negative t: t = -3 with period 10 gives ((-3 % 10) +
    // 10) % 10 = 7, so -10.
    cycle_start_ = AlignDown(now, periods_[0]);
    // The first Tick has no earlier pass, so it records no interval.
    if (last_tick_ != 0) {
        int64_t interval = now - last_tick_;
        for (Window& w : windows_) {
            w.interval_sum += interval;
            w.interval_min = std::min(w.interval_min, interval);
            w.interval_max = std::max(w.interval_max, interval);
            ++w.intervals;
        }
    }
    last_tick_ = now;
    for (int i = 0; i < 2; ++i)
        if (windows_[i].start == 0) windows_[i].start = AlignDown(now, periods_[i + 1]);
    stopwatch_.Reset();
    stopwatch_.Start();
}

void PeriodStat::Report() {
    stopwatch_.Stop();
    double ms = stopwatch_.Elapsed() * 1000.0;
    for (Window& w : windows_) {
        w.duration_sum += ms;
        w.duration_min = std::min(w.duration_min, ms);
        w.duration_max = std::max(w.duration_max, ms);
        ++w.cycles;
    }
}

}  // namespace kelda
