// The time library as a shared library over the archive's own local/UTC
// table, so that the library and the archive agree on every conversion.
#include "utclib.h"

#include <limits>
#include <memory>
#include <mutex>

#include "common/Utc.h"

namespace {

std::mutex g_lock;
// The table is replaced whole under the lock; a conversion that already holds the old table keeps
// it alive until it finishes.
std::shared_ptr<const kelda::LocalAndUTC> g_table;

// The current table; built from the machine's zone on first use.
std::shared_ptr<const kelda::LocalAndUTC> Table() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Built lazily from the machine's zone by the first caller; later callers share the same
    // table.
    if (!g_table) g_table = std::make_shared<const kelda::LocalAndUTC>();
    return g_table;
}

int64_t Join(const UTCLIB_FILETIME* ft) {
    // The high half goes into the upper 32 bits; for example, high 1 and low 2 give 0x100000002. A
    // set top bit makes the count negative.
    return static_cast<int64_t>((uint64_t{ft->dwHighDateTime} << 32) | ft->dwLowDateTime);
}

void Split(int64_t v, UTCLIB_FILETIME* ft) {
    const uint64_t u = static_cast<uint64_t>(v);
    ft->dwLowDateTime = static_cast<uint32_t>(u);
    ft->dwHighDateTime = static_cast<uint32_t>(u >> 32);
}

}  // namespace

extern "C" {

int64_t Int64Div(int64_t a, int64_t b) {
    if (b == 0) return 0;
    // INT64_MIN / -1 overflows, so -1 is handled apart and INT64_MIN is returned unchanged.
    if (b == -1) return a == std::numeric_limits<int64_t>::min() ? a : -a;
    return a / b;
}

int64_t Int64Mod(int64_t a, int64_t b) {
    if (b == 0) return a;
    // Any remainder by -1 is 0; the % operator is not used here because INT64_MIN % -1 can trap.
    if (b == -1) return 0;
    return a % b;
}

int64_t FileTimeToInt64(const UTCLIB_FILETIME* ft) {
    return ft != nullptr ? Join(ft) : 0;
}

void Int64ToFileTime(int64_t value, UTCLIB_FILETIME* ft) {
    if (ft != nullptr) Split(value, ft);
}

int Int64UTCToLocal(int64_t utc, int64_t* local) {
    int64_t out;
    // The table's bool result becomes 1 or 0; a null local only discards the converted time.
    const int daylight = Table()->FileTimeToLocal(utc, &out) ? 1 : 0;
    if (local != nullptr) *local = out;
    return daylight;
}

int Int64LocalToUTC(int64_t local, int64_t* utc, int second) {
    int64_t out;
    const int daylight = Table()->FileTimeToUTC(local, &out, second != 0) ? 1 : 0;
    if (utc != nullptr) *utc = out;
    return daylight;
}

int FileTimeUTCToLocal(const UTCLIB_FILETIME* utc, UTCLIB_FILETIME* local) {
    // A null input returns 0 and leaves the output untouched.
    if (utc == nullptr) return 0;
    int64_t out;
    const int daylight = Int64UTCToLocal(Join(utc), &out);
    if (local != nullptr) Split(out, local);
    return daylight;
}

int FileTimeLocalToUTC(const UTCLIB_FILETIME* local, UTCLIB_FILETIME* utc, int second) {
    if (local == nullptr) return 0;
    int64_t out;
    const int daylight = Int64LocalToUTC(Join(local), &out, second);
    if (utc != nullptr) Split(out, utc);
    return daylight;
}

int SecondsUTCToLocal(int32_t utc, int32_t* local) {
    int32_t out;
    const int daylight = Table()->ToLocal(utc, &out) ? 1 : 0;
    if (local != nullptr) *local = out;
    return daylight;
}

int SecondsLocalToUTC(int32_t local, int32_t* utc, int second) {
    int32_t out;
    const int daylight = Table()->ToUTC(local, &out, second != 0) ? 1 : 0;
    if (utc != nullptr) *utc = out;
    return daylight;
}

// The new table is built outside the lock and only swapped in under it. A rule that fails to parse
// still installs a table, and -1 is returned.
int UtcLibSetZone(const char* rule) {
    std::shared_ptr<const kelda::LocalAndUTC> table;
    int rc = 0;
    if (rule == nullptr) {
        table = std::make_shared<const kelda::LocalAndUTC>();
    } else {
        platform::TIME_ZONE_INFORMATION tzi;
        rc = platform::TimeZoneFromPosixRule(rule, &tzi) ? 0 : -1;
        table = std::make_shared<const kelda::LocalAndUTC>(tzi);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_table = std::move(table);
    return rc;
}

}  // extern "C"
