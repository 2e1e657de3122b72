#include "network/AnswerSignal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelda {

namespace {

struct Signal {
    std::mutex mu;
    std::condition_variable moved;
    uint32_t count = 0;
};

Signal& TheSignal() {
    static Signal* s = new Signal;  // outlives every thread that waits
    return *s;
}

}  // namespace

uint32_t AnswersApplied() {
    Signal& s = TheSignal();
    std::lock_guard<std::mutex> g(s.mu);
    return s.count;
}

void NoteAnswersApplied() {
    Signal& s = TheSignal();
    {
        std::lock_guard<std::mutex> g(s.mu);
        ++s.count;
    }
    s.moved.notify_all();
}

bool WaitForAnswers(uint32_t seen, uint32_t ms) {
    Signal& s = TheSignal();
    std::unique_lock<std::mutex> g(s.mu);
    return s.moved.wait_for(g, std::chrono::milliseconds(ms), [&] { return s.count != seen; });
}

}  // namespace kelda
