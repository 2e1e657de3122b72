// Nested progress fraction written to the caller's progress value (0.0 to
// 1.0): a root covers the whole range, a sub-counter a share of its parent's
// remaining range. Passed by value; every copy writes its final value when it
// ends. Not for sharing between threads.
#pragma once

#include <cstdint>

namespace kelda {

// The shared progress value (one per channel).
using ProgressCounterValue = double;

class ProgressCounter {
public:
    // Root: writes 0.0 to the target. A null target makes a counter that
    // writes nothing.
    explicit ProgressCounter(double* target);
    // Sub-counter for the share f of the parent's range (f limited to 0..1,
    // not a number counts as 0), starting at the target's current value.
    static ProgressCounter Sub(const ProgressCounter& parent, double f);
    ~ProgressCounter();
    ProgressCounter(const ProgressCounter&) = default;
    ProgressCounter& operator=(const ProgressCounter&) = default;

    // target = start + range x f, limited to 0..1.
    void Set(double f);
    // (target - start) / range; 0 when the range is 0.
    double Relative() const;

    double Start() const { return start_; }
    double Range() const { return range_; }
    uint32_t Level() const { return level_; }

private:
    ProgressCounter(double start, double range, double* target, uint32_t level)
        : start_(start), range_(range), target_(target), level_(level) {}
    static double Limit(double f);

    double start_;
    double range_;
    double* target_;
    uint32_t level_;
};

}  // namespace kelda
