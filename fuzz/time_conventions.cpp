// Fuzz target: time-convention conversions, day numbers and file-name
// wildcards take any input without undefined behaviour, and day numbers of
// the valid range round-trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/File.h"
#include "storage/Utckelda.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14) return 0;
    uint32_t time, reference;
    int32_t day;
    std::memcpy(&time, data, 4);
    std::memcpy(&reference, data + 4, 4);
    std::memcpy(&day, data + 8, 4);
    const uint8_t current = data[12], wanted = data[13];

    using namespace kelda;
    const UniTime t{time, current};
    (void)ConvertTimeStamp(t, wanted);
    (void)t.ToLocal();
    (void)t.ToUTC();
    (void)t.Text();
    uint32_t out = 0;
    ConvertTimeConvention(ZoneLocal(), &out, reference, wanted, current, time);
    uint32_t status = reference, stamp = time;
    MarkUTC(ZoneLocal(), &status, &stamp);
    MarkLocal(ZoneLocal(), &status, &stamp);

    int d = 0, m = 0, y = 0;
    DayToDate(day, &d, &m, &y);
    // 1980-01-01 to 2099-12-31 is the range the day numbers are made for.
    if (day >= 0 && day <= 43829 && DateToDay(d, m, y) != day) std::abort();
    (void)DateToDay(static_cast<int8_t>(data[0]), static_cast<int8_t>(data[1]), day);

    const std::string rest(reinterpret_cast<const char*>(data) + 14, size - 14);
    const size_t cut = rest.find('\n');
    if (cut != std::string::npos) {
        (void)platform::MatchWildcard(rest.substr(0, cut), rest.substr(cut + 1));
    }
    return 0;
}
