// Per-thread counters and the ring of traced values.
//
// ThreadCounter: a count and four 64-bit accumulators that its users update
// (timing of codec calls, the named counters of the diagnostics front end).
// Every field is an atomic word, so any thread may add and read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <variant>

namespace kelda {

class ThreadCounter {
public:
    static constexpr int kAccumulators = 4;

    void AddCount(uint32_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
    void Add(int index, uint64_t value) {
        if (index >= 0 && index < kAccumulators)
            acc_[static_cast<size_t>(index)].fetch_add(value, std::memory_order_relaxed);
    }
    uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
    uint64_t Value(int index) const {
        if (index < 0 || index >= kAccumulators) return 0;
        return acc_[static_cast<size_t>(index)].load(std::memory_order_relaxed);
    }
    void Reset();

private:
    std::atomic<uint32_t> count_{0};
    std::array<std::atomic<uint64_t>, kAccumulators> acc_{};
};

// One traced value: nothing, an integer, a floating value or a text.
using TraceValue = std::variant<std::monostate, int64_t, double, std::string>;

// Ring of 128 traced values with two counters, filled and printed by the
// archive's trace functions. Belongs to its user; not for sharing.
struct TraceVariant {
    static constexpr uint32_t kCapacity = 128;
    std::array<TraceValue, kCapacity> values;
    uint32_t capacity = kCapacity;
    uint32_t count = 0;
    uint32_t next = 0;
};

}  // namespace kelda
