/*
 * Counters share one target value, and each covers the span start to start + range of it. Sub
 * begins at the target's current value and takes a share of the parent's range, clipped so the
 * span ends at 1.0 at most. Set moves the target inside the span. The destructor of every counter,
 * copies included, writes the span's end, so a finished step leaves the target at its end.
 */
#include "common/Progresscounter.h"

#include <cmath>

namespace kelda {

ProgressCounter::ProgressCounter(double* target)
    : start_(0.0), range_(1.0), target_(target), level_(1) {
    if (target_) *target_ = 0.0;
}

double ProgressCounter::Limit(double f) {
    if (std::isnan(f) || f < 0.0) return 0.0;
    return f > 1.0 ? 1.0 : f;
}

ProgressCounter ProgressCounter::Sub(const ProgressCounter& parent, double f) {
    double start = parent.target_ ? *parent.target_ : 0.0;
    double range = parent.range_ * Limit(f);
    // For example, the target at 0.8 with parent range 0.5 and f = 1 clips the range to 0.2.
    if (start + range > 1.0) range = 1.0 - start;
    if (range < 0.0 || std::isnan(range)) range = 0.0;
    return ProgressCounter(start, range, parent.target_, parent.level_ + 1);
}

ProgressCounter::~ProgressCounter() {
    if (target_) *target_ = Limit(start_ + range_);
}

void ProgressCounter::Set(double f) {
    if (target_) *target_ = Limit(start_ + range_ * Limit(f));
}

double ProgressCounter::Relative() const {
    if (range_ == 0.0 || !target_) return 0.0;
    // The target may hold another counter's value, so the result can leave 0..1.
    return (*target_ - start_) / range_;
}

}  // namespace kelda
