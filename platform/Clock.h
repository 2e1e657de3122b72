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
// performance counter together.
class TestClock {
public:
    // Starts at the given file time and tick count.
    explicit TestClock(int64_t file_time = 0, uint32_t tick = 0);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void SetTick(uint32_t tick) { tick_.store(tick); }
    void SetFileTime(int64_t ft) { file_time_.store(ft); }
    // Advances every reading by ms milliseconds.
    void Advance(uint32_t ms);

    uint32_t Tick() const { return static_cast<uint32_t>(tick_.load()); }
    uint64_t Tick64() const { return tick_.load(); }
    int64_t FileTime() const { return file_time_.load(); }
    int64_t Perf() const { return perf_.load(); }

private:
    std::atomic<uint64_t> tick_;
    std::atomic<int64_t> file_time_;
    std::atomic<int64_t> perf_;
    TestClock* previous_;
};

// The installed test clock, or null.
TestClock* CurrentTestClock();

}  // namespace platform
