// The incremental UTF-8 decoder must give the same text however the input is
// cut into pieces, and the same as the whole-text conversion.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CodePage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::u16string whole = platform::Utf8ToUtf16(text);
    platform::Utf8Decoder decoder;
    std::u16string pieces;
    decoder.Feed(text.substr(0, cut < text.size() ? cut : text.size()), pieces);
    decoder.Feed(text.substr(cut < text.size() ? cut : text.size()), pieces);
    decoder.Finish(pieces);
    if (pieces != whole) __builtin_trap();
    // Back to UTF-8 and again to UTF-16 changes nothing more.
    if (platform::Utf8ToUtf16(platform::Utf16ToUtf8(whole)) != whole) __builtin_trap();
    if (platform::Utf8Length(text) != platform::Utf16Length(whole)) __builtin_trap();
    return 0;
}
