// Any format string with a fixed mix of arguments must format without a
// crash, an overrun or undefined behaviour, narrow and wide alike.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CodePage.h"
#include "platform/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string format(reinterpret_cast<const char*>(data), size);
    const char* null_text = nullptr;
    const int32_t i32 = -7;
    const uint64_t u64 = 0xFFFFFFFFFFull;
    const std::u16string wide = u"Żółć";
    const platform::FormatArg args[] = {
        i32,   u64,        3.5, "tekst", wide, 'c', u'ж', null_text, static_cast<const void*>(data),
        1e300, int64_t{-1}};
    const std::string narrow = platform::VFormatA(format, args);
    const std::u16string w = platform::VFormatW(platform::Utf8ToUtf16(format), args);
    // Formatting never consumes more than the arguments it was given and
    // always produces some text for a non-empty format.
    if (size > 0 && narrow.empty() && w.empty() && format.find('%') == std::string::npos)
        __builtin_trap();
    return 0;
}
