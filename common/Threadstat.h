// CPU-time samples of one thread: the two latest readings of creation,
// kernel, user and sample time (file-time units), from which the caller
// derives CPU use. Belongs to one thread; not for sharing.
#pragma once

#include <cstdint>

namespace kelda {

class ThreadStat {
public:
    struct Sample {
        int64_t creation = 0;
        int64_t kernel = 0;
        int64_t user = 0;
        int64_t sample = 0;
    };

    // thread_id 0 means the calling thread.
    explicit ThreadStat(uint32_t thread_id = 0);

    // Takes a new sample; the previous one moves to Previous(). A sample of
    // another thread (a different creation time) clears Current() first. A
    // thread whose times cannot be read gives zero times and sets LastError.
    void ReadTimes();

    uint32_t ThreadId() const { return thread_id_; }
    uint32_t LastError() const { return last_error_; }
    const Sample& Current() const { return current_; }
    const Sample& Previous() const { return previous_; }

private:
    uint32_t thread_id_;
    uint32_t last_error_ = 0;
    Sample current_;
    Sample previous_;
};

}  // namespace kelda
