/*
 * Reads a thread's creation, kernel and user times together with the current system time, and
 * keeps the latest two readings so that the caller can take differences.
 */
#include "common/Threadstat.h"

#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/Thread.h"

namespace kelda {

ThreadStat::ThreadStat(uint32_t thread_id)
    : thread_id_(thread_id ? thread_id : platform::CurrentThreadId()) {}

void ThreadStat::ReadTimes() {
    platform::ThreadTimes times;
    int rc = platform::ReadThreadTimes(thread_id_, &times);
    if (rc != 0) last_error_ = static_cast<uint32_t>(rc);
    Sample next{times.creation, times.kernel, times.user, platform::GetSystemTimeAsFileTime()};
    // A changed creation time zeroes current_, so Previous() becomes an empty sample rather than
    // another thread's reading.
    if (next.creation != current_.creation) current_ = Sample{};
    previous_ = current_;
    current_ = next;
}

}  // namespace kelda
