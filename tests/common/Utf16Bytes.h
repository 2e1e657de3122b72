// Test helper: the bytes of a text in UTF-16 of either byte order.
#pragma once

#include <string>
#include <string_view>

namespace kelda_test {

inline std::string Utf16Bytes(std::u16string_view text, bool big_endian) {
    std::string out;
    for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

}  // namespace kelda_test
