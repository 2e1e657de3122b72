// Clock services of the operating-system layer: the wrapping millisecond tick
// count, the wall clock as a 64-bit file time and the performance counter.
//
// Tests drive time through TestClock: while one is installed every read below
// answers from it instead of the system clocks. Thread safety: all calls may be
// made from any thread; installing and removing a TestClock is not meant to
// race with running readers of other tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping after 49.7 days. Compare two
// readings only by unsigned difference: (now - start >= limit).
uint32_t GetTickCount();

// 64-bit milliseconds since an arbitrary start; never wraps.
uint64_t GetTickCount64();
// The same count read from the kernel's coarse clock (a few ms behind at
// most, as the tick count of the original system was): cheap enough to time
// every holding of a lock. The test clock serves it too.
uint32_t GetTickCountCoarse();

// Current UTC time as a count of 100-ns ticks since 1601-01-01 00:00:00.
int64_t GetSystemTimeAsFileTime();

// High-resolution counter and its ticks per second.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// Sleeps for the given number of milliseconds. With a TestClock installed it
// advances the test clock instead of sleeping.
void Sleep(uint32_t ms);

// Deterministic clock for tests. Construction installs it, destruction removes
// it again. All readings are set by the test; Sleep advances tick, file time and
// performance counter together. Its readings outlive the object (they are
// never freed), so that a thread of the code under test that read the clock
// while the test removed it still reads valid memory.
class TestClock {
public:
    // Starts at the given file time and tick count.
    explicit TestClock(int64_t file_time = 0, uint32_t tick = 0);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void SetTick(uint32_t tick) { r_->tick.store(tick); }
    void SetFileTime(int64_t ft) { r_->file_time.store(ft); }
    // Advances every reading by ms milliseconds.
    void Advance(uint32_t ms) { r_->Advance(ms); }

    uint32_t Tick() const { return static_cast<uint32_t>(r_->tick.load()); }
    uint64_t Tick64() const { return r_->tick.load(); }
    int64_t FileTime() const { return r_->file_time.load(); }
    int64_t Perf() const { return r_->perf.load(); }

    struct Readings {
        std::atomic<uint64_t> tick{0};
        std::atomic<int64_t> file_time{0};
        std::atomic<int64_t> perf{0};
        void Advance(uint32_t ms);
    };

private:
    Readings* r_;
    TestClock* previous_;
    Readings* previous_readings_;
};

// The installed test clock, or null.
TestClock* CurrentTestClock();

}  // namespace platform
