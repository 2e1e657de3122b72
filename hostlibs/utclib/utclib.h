/* UTCLIB: the time library of the product family. 64-bit signed division and
 * remainder, file times as 64-bit counts, and local/UTC conversion of archive
 * seconds and file times on the daylight-saving table of the archive (built
 * once, for 1979 to 2100, from the machine's zone: $TZ, else /etc/localtime,
 * else UTC).
 *
 * Every function may be called from any thread and none fails: out-of-range
 * inputs give the defined results stated below. */
#ifndef UTCLIB_H
#define UTCLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UTCLIB_EXPORT __attribute__((visibility("default")))

/* The platform's 64-bit file time: 100-ns ticks since 1601-01-01 UTC, split
 * in two 32-bit halves. */
typedef struct UTCLIB_FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
} UTCLIB_FILETIME;

/* Truncating quotient and remainder (a = q * b + r, r takes the sign of a).
 * Division by 0 gives quotient 0 and remainder a; INT64_MIN / -1 gives
 * INT64_MIN and remainder 0. */
UTCLIB_EXPORT int64_t Int64Div(int64_t a, int64_t b);
UTCLIB_EXPORT int64_t Int64Mod(int64_t a, int64_t b);

/* The 64-bit count of a file time, and back. */
UTCLIB_EXPORT int64_t FileTimeToInt64(const UTCLIB_FILETIME* ft);
UTCLIB_EXPORT void Int64ToFileTime(int64_t value, UTCLIB_FILETIME* ft);

/* UTC file time -> local file time; returns 1 when daylight-saving time
 * applies, else 0. Results beyond the 64-bit range saturate. */
UTCLIB_EXPORT int Int64UTCToLocal(int64_t utc, int64_t* local);
/* Local file time -> UTC; second = 0 takes a time in the repeated hour as its
 * first (daylight) occurrence, non-zero as its second (standard) one. Returns
 * 1 when the time was taken as daylight time. */
UTCLIB_EXPORT int Int64LocalToUTC(int64_t local, int64_t* utc, int second);
UTCLIB_EXPORT int FileTimeUTCToLocal(const UTCLIB_FILETIME* utc, UTCLIB_FILETIME* local);
UTCLIB_EXPORT int FileTimeLocalToUTC(const UTCLIB_FILETIME* local, UTCLIB_FILETIME* utc,
                                     int second);

/* The same on archive seconds (signed seconds since 1980-01-01); results
 * beyond 32 bits saturate. */
UTCLIB_EXPORT int SecondsUTCToLocal(int32_t utc, int32_t* local);
UTCLIB_EXPORT int SecondsLocalToUTC(int32_t local, int32_t* utc, int second);

/* Rebuilds the table from a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), or
 * from the machine's zone when rule is NULL. Returns 0, or -1 when the rule is
 * not valid (the table is then built for UTC). For tests and tools. */
UTCLIB_EXPORT int UtcLibSetZone(const char* rule);

#ifdef __cplusplus
}
#endif

#endif /* UTCLIB_H */
