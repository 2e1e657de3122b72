// Duration texts come from configuration files: any bytes must parse without
// fault, and every valid result must print and parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/Bremtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kelda::TimeSpan span = kelda::ParseTimeSpan(text);
    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    kelda::ParseTimeSpan(wide);
    if (span.valid) {
        const kelda::TimeSpan back = kelda::ParseTimeSpan(kelda::DurationToTextExt(span.seconds));
        if (!back.valid || back.seconds != span.seconds) std::abort();
        kelda::DurationToText(span.seconds);
        kelda::ArcTimeToText(static_cast<kelda::ArcTime>(span.seconds));
    }
    return 0;
}
