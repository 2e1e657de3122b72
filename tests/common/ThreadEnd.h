// Test helpers for the end of threads: a mark that counts once the thread that
// armed it has ended (its thread-local objects are destroyed as it ends, before
// a join returns), and a bounded run of a call that could hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Sync.h"

namespace kelda_test {

// Call on the thread to watch: counter grows by one when that thread ends.
// The end is drawn out a little, so that a caller that does not wait for the
// thread finds the counter unchanged.
inline void ArmThreadEndMark(std::atomic<int>* counter) {
    struct Mark {
        std::atomic<int>* counter = nullptr;
        ~Mark() {
            if (!counter) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            counter->fetch_add(1);
        }
    };
    thread_local Mark mark;
    mark.counter = counter;
}

// Long enough for any loaded machine; a call that takes longer is hung.
constexpr uint32_t kHangLimitMs = 60000;

// Runs fn on a helper thread and waits at most limit_ms for it. False when it
// has not returned by then: the helper is left behind, so that the test fails
// instead of hanging.
inline bool ReturnsWithin(uint32_t limit_ms, std::function<void()> fn) {
    auto done = std::make_shared<platform::Event>(true, false);
    std::thread helper([done, fn = std::move(fn)] {
        fn();
        done->Set();
    });
    if (!done->Wait(limit_ms)) {
        helper.detach();
        return false;
    }
    helper.join();
    return true;
}

}  // namespace kelda_test
