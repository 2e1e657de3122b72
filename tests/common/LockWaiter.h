// Test helper: a thread that blocks acquiring a MySync the test holds; the
// constructor returns once the thread is listed as waiting for the lock.
#pragma once

#include <atomic>
#include <thread>

#include "common/Mycriticalsection.h"
#include "platform/Thread.h"

class LockWaiter {
public:
    explicit LockWaiter(kelda::MySync& lock)
        : thread_([this, &lock] {
              id_.store(platform::CurrentThreadId());
              kelda::MyLock guard(lock);
          }) {
        while (id_.load() == 0 || !kelda::FindLockWait(id_.load(), nullptr))
            std::this_thread::yield();
    }
    ~LockWaiter() { Join(); }
    // Waits for the thread, which ends once the test releases the lock.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    uint32_t Id() const { return id_.load(); }

private:
    std::atomic<uint32_t> id_{0};
    std::thread thread_;
};
