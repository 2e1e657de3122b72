#include "platform/Clock.h"

#include <time.h>

namespace platform {

namespace {

std::atomic<TestClock*> g_test_clock{nullptr};

// File time of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

TestClock::TestClock(int64_t file_time, uint32_t tick)
    : tick_(tick), file_time_(file_time), perf_(0), previous_(g_test_clock.exchange(this)) {}

TestClock::~TestClock() {
    g_test_clock.store(previous_);
}

void TestClock::Advance(uint32_t ms) {
    tick_.fetch_add(ms);
    file_time_.fetch_add(static_cast<int64_t>(ms) * 10000);
    perf_.fetch_add(static_cast<int64_t>(ms) * 1000000);
}

TestClock* CurrentTestClock() {
    return g_test_clock.load();
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(GetTickCount64());
}

uint64_t GetTickCount64() {
    if (TestClock* tc = g_test_clock.load()) return tc->Tick64();
    return MonotonicMs();
}

int64_t GetSystemTimeAsFileTime() {
    if (TestClock* tc = g_test_clock.load()) return tc->FileTime();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochFileTime + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t QueryPerformanceCounter() {
    if (TestClock* tc = g_test_clock.load()) return tc->Perf();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryPerformanceFrequency() {
    return 1000000000;
}

void Sleep(uint32_t ms) {
    if (TestClock* tc = g_test_clock.load()) {
        tc->Advance(ms);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace platform
