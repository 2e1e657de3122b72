#include "network/AnswerSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/Chan.h"
#include "storage/KelEnv.h"

namespace kelda {

namespace {

// One waiting thread; lives on its stack while it is listed.
struct Waiter {
    const CHAN* chan = nullptr;
    int16_t answered = 0;
    bool woken = false;
    std::condition_variable cv;
};

struct Signal {
    std::mutex mu;
    std::condition_variable settledCv;
    // Read without the lock by every reader before each record it asks for.
    std::atomic<uint32_t> count{0};
    int readers = 0;                // threads in a ReaderScope
    std::vector<Waiter*> waiting;  // under mu
};

Signal& TheSignal() {
    static Signal* s = new Signal;  // outlives every thread that waits
    return *s;
}

}  // namespace

uint32_t AnswersApplied() {
    return TheSignal().count.load(std::memory_order_acquire);
}

void NoteAnswersApplied() {
    Signal& s = TheSignal();
    std::lock_guard<std::mutex> g(s.mu);
    s.count.fetch_add(1, std::memory_order_acq_rel);
    // Notified under the lock: a waiter's condition lives on its stack, and
    // it may leave as soon as the lock is free.
    auto woken = [](Waiter* w) {
        if (w->chan != nullptr && w->chan->AnsweredSequence == w->answered) return false;
        w->woken = true;
        w->cv.notify_one();
        return true;
    };
    s.waiting.erase(std::remove_if(s.waiting.begin(), s.waiting.end(), woken), s.waiting.end());
}

namespace {

// Lists the waiter and waits (the signal's lock held); false on time-out.
bool WaitListed(Signal& s, std::unique_lock<std::mutex>& g, Waiter& w, uint32_t ms) {
    s.waiting.push_back(&w);
    if (static_cast<int>(s.waiting.size()) >= s.readers) s.settledCv.notify_all();
    const bool woken = w.cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return w.woken; });
    if (!woken) s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), &w));
    return woken;
}

}  // namespace

bool WaitForAnswers(uint32_t seen, uint32_t ms) {
    Signal& s = TheSignal();
    std::unique_lock<std::mutex> g(s.mu);
    if (s.count.load(std::memory_order_relaxed) != seen) return true;
    Waiter w;
    return WaitListed(s, g, w, ms);
}

bool WaitForChannelAnswer(uint32_t seen, uint32_t ms, const CHAN* chan) {
    Signal& s = TheSignal();
    std::unique_lock<std::mutex> g(s.mu);
    if (s.count.load(std::memory_order_relaxed) != seen) return true;
    Waiter w;
    w.chan = chan;
    w.answered = chan->AnsweredSequence;
    // Lock order: the data lock before the signal's. Giving the data lock
    // up under the signal's is no taking; it is taken back only after the
    // signal's lock is free.
    DataUnlock unlock;
    const bool woken = WaitListed(s, g, w, ms);
    g.unlock();
    return woken;
}

ReaderScope::ReaderScope() {
    Signal& s = TheSignal();
    std::lock_guard<std::mutex> g(s.mu);
    ++s.readers;
}

ReaderScope::~ReaderScope() {
    Signal& s = TheSignal();
    std::lock_guard<std::mutex> g(s.mu);
    --s.readers;
    s.settledCv.notify_all();
}

bool ReadersSettled(uint32_t us) {
    Signal& s = TheSignal();
    std::unique_lock<std::mutex> g(s.mu);
    return s.settledCv.wait_for(g, std::chrono::microseconds(us),
                                [&] { return static_cast<int>(s.waiting.size()) >= s.readers; });
}

}  // namespace kelda
