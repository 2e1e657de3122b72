// Times of the test day (2024-03-05, UTC) for the data-acquisition thread's
// tests: a system time as a file time and the archive second of a file time.
#pragma once

#include <cstdint>

#include "platform/Calendar.h"

namespace kelda_test {

inline int64_t Ft(int h, int m, int s, int ms) {
    platform::SYSTEMTIME st{2024, 3, 0, 5, static_cast<uint16_t>(h), static_cast<uint16_t>(m),
                            static_cast<uint16_t>(s), static_cast<uint16_t>(ms)};
    int64_t ft = 0;
    platform::SystemTimeToFileTime(st, &ft);
    return ft;
}

// Whole seconds since 1980-01-01 00:00:00 UTC.
inline uint32_t ArcOf(int64_t ft) {
    platform::SYSTEMTIME base{1980, 1, 0, 1, 0, 0, 0, 0};
    int64_t ft0 = 0;
    platform::SystemTimeToFileTime(base, &ft0);
    return static_cast<uint32_t>((ft - ft0) / 10000000);
}

inline uint32_t Arc(int h, int m, int s) {
    return ArcOf(Ft(h, m, s, 0));
}

}  // namespace kelda_test
