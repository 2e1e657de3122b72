// Time-zone rules come from the environment and from zone files: any text
// must give a valid zone record and a table whose conversions stay defined.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/Utc.h"
#include "platform/TimeZone.h"

namespace {
void Quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::SetTimeZoneLogHook(&Quiet);
    platform::TIME_ZONE_INFORMATION tzi;
    platform::TimeZoneFromPosixRule(std::string_view(reinterpret_cast<const char*>(data), size),
                                    &tzi);
    if (tzi.DaylightDate.wMonth > 12 || tzi.StandardDate.wMonth > 12 ||
        tzi.DaylightDate.wHour > 23 || tzi.StandardDate.wHour > 23) {
        __builtin_trap();
    }
    const kelda::LocalAndUTC table(tzi);
    int32_t out = 0;
    for (int32_t t : {0, 1000000000, -2000000000, 2147483647}) {
        table.ToLocal(t, &out);
        table.ToUTC(t, &out, true);
    }
    uint32_t arc = 0;
    for (uint32_t t : {0u, 1u, 2147483648u, 3691861200u, 4294967295u}) {
        table.ArcTimeToLocal(t, &arc);
        table.ArcTimeToUTC(t, &arc, false);
    }
    return 0;
}
