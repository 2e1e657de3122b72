/*
 * Answers every clock read from the installed TestClock's readings when there is one, and from the
 * POSIX monotonic and real-time clocks otherwise. A TestClock publishes fresh readings and then
 * itself, keeping the previous pair. Its destructor puts that pair back, so test clocks must be
 * removed in the reverse order of installation. Sleep advances the test readings instead of
 * sleeping.
 */
#include "platform/Clock.h"

#include "platform/ClockShift.h"

#include <time.h>

#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::atomic<TestClock*> g_test_clock{nullptr};
// The readings of the installed clock; what readers use.
std::atomic<TestClock::Readings*> g_readings{nullptr};

// Every clock's readings stay here until the process ends.
TestClock::Readings* NewReadings() {
    static std::mutex mutex;
    // Never freed or cleared, so a reader that loaded a readings pointer before its clock was
    // removed still reads live memory.
    static auto* all = new std::vector<std::unique_ptr<TestClock::Readings>>;
    std::lock_guard<std::mutex> guard(mutex);
    all->push_back(std::make_unique<TestClock::Readings>());
    return all->back().get();
}

// File time of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

TestClock::TestClock(int64_t file_time, uint32_t tick) : r_(NewReadings()) {
    r_->tick.store(tick);
    r_->file_time.store(file_time);
    // The readings get their start values before they are published, so no reader sees the new
    // clock at zero.
    previous_readings_ = g_readings.exchange(r_);
    previous_ = g_test_clock.exchange(this);
}

TestClock::~TestClock() {
    g_test_clock.store(previous_);
    g_readings.store(previous_readings_);
}

void TestClock::Readings::Advance(uint32_t ms) {
    tick.fetch_add(ms);
    // One millisecond is 10000 file-time ticks and 1,000,000 performance ticks. The latter matches
    // the frequency of 1e9 returned below.
    file_time.fetch_add(static_cast<int64_t>(ms) * 10000);
    perf.fetch_add(static_cast<int64_t>(ms) * 1000000);
}

TestClock* CurrentTestClock() {
    return g_test_clock.load();
}

uint32_t GetTickCount() {
    // Cutting the 64-bit count to 32 bits makes it wrap every 2^32 ms.
    return static_cast<uint32_t>(GetTickCount64());
}

uint32_t GetTickCountCoarse() {
    if (TestClock::Readings* r = g_readings.load()) return static_cast<uint32_t>(r->tick.load());
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t GetTickCount64() {
    if (TestClock::Readings* r = g_readings.load()) return r->tick.load();
    return MonotonicMs();
}

int64_t GetSystemTimeAsFileTime() {
    if (TestClock::Readings* r = g_readings.load()) return r->file_time.load();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The clock shift moves only the wall clock; the tick and performance counters stay on the
    // monotonic clock.
    return kUnixEpochFileTime + (static_cast<int64_t>(ts.tv_sec) + ClockShiftSeconds()) * 10000000 +
           ts.tv_nsec / 100;
}

int64_t QueryPerformanceCounter() {
    if (TestClock::Readings* r = g_readings.load()) return r->perf.load();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() {
    return 1000000000;
}

void Sleep(uint32_t ms) {
    if (TestClock::Readings* r = g_readings.load()) {
        r->Advance(ms);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace platform
