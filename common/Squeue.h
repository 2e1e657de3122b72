// BrSyncQueue: a bounded ring of items served by its own thread. Producers
// Push from any thread and never wait; the queue thread takes the items off in
// order and hands each to Process, then calls Flush after a drained batch or,
// with a flush interval, at most once per interval.
//
// The queue does not start its thread: the most-derived class calls Start()
// at the end of its constructor, once Process and Flush are in place. Its
// destructor calls StopAndDrain() first, so every item pushed before the stop
// request is processed and flushed before the object goes.
//
// Thread safety: Push, Pop and IsEmpty from any thread; Process and Flush run
// on the queue thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Mythread.h"
#include "platform/Clock.h"
#include "platform/Sync.h"

namespace kelda {

template <class Item>
class BrSyncQueue : public MyThread {
public:
    BrSyncQueue(const char* name, int priority, uint32_t capacity)
        : MyThread(name), items_(capacity ? capacity : 1) {
        SetPriority(priority);
    }
    ~BrSyncQueue() override { StopAndDrain(); }

    // Queues the item; false (the item is dropped) when the ring is full or
    // the stop was requested.
    bool Push(std::unique_ptr<Item> item) {
        empty_event_.Reset();
        bool pushed = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const uint32_t capacity = static_cast<uint32_t>(items_.size());
            if (count_ >= capacity) not_full_event_.Reset();
            if (!StopRequested() && count_ < capacity) {
                items_[(head_ + count_) % capacity] = std::move(item);
                ++count_;
                pushed = true;
            }
        }
        Wake();
        return pushed;
    }

    // The oldest item, or null.
    std::unique_ptr<Item> Pop() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ == 0) return nullptr;
        std::unique_ptr<Item> item = std::move(items_[head_]);
        head_ = (head_ + 1) % static_cast<uint32_t>(items_.size());
        --count_;
        return item;
    }

    bool IsEmpty() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (count_ < items_.size()) not_full_event_.Set();
        if (count_ == 0) {
            empty_event_.Set();
            return true;
        }
        return false;
    }

    uint32_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }
    uint32_t Capacity() const { return static_cast<uint32_t>(items_.size()); }

    // 0: flush after every drained batch.
    void SetFlushInterval(uint32_t ms) { flush_interval_ms_.store(ms); }

    void Wake() override { data_event_.Set(); }

protected:
    // Handles one item on the queue thread.
    virtual void Process(std::unique_ptr<Item> item) = 0;
    virtual void Flush() = 0;

    // Requests the stop and waits until the thread has drained the ring,
    // flushed and ended. For destructors of derived classes, before the state
    // that Process uses goes.
    void StopAndDrain() { StopAndWait(); }

    void Execute() override {
        for (;;) {
            data_event_.Wait(1000);
            // Read before the drain: a stop seen here still gets this drain,
            // and the batch is timed from its start.
            bool stopping = StopRequested();
            uint32_t now = platform::GetTickCount();
            Drain();
            if (processed_since_flush_) {
                uint32_t interval = flush_interval_ms_.load();
                // Unsigned difference: keeps flushing across the tick wrap.
                if (interval == 0 || now - last_flush_tick_ >= interval) {
                    Flush();
                    processed_since_flush_ = false;
                    last_flush_tick_ = now;
                }
            }
            if (stopping) break;
        }
        // Nothing can be pushed any more: what is left is processed, then
        // flushed, so that no record queued before the stop is lost.
        Drain();
        Flush();
    }

private:
    void Drain() {
        while (!IsEmpty()) {
            if (std::unique_ptr<Item> item = Pop()) Process(std::move(item));
            processed_since_flush_ = true;
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Item>> items_;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    platform::Event empty_event_{false, true};
    platform::Event not_full_event_{false, true};
    platform::Event data_event_{false, false};
    bool processed_since_flush_ = false;
    std::atomic<uint32_t> flush_interval_ms_{0};
    uint32_t last_flush_tick_ = platform::GetTickCount();
};

}  // namespace kelda
