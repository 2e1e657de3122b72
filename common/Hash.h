// The 32-bit name hash of the archive: it places variables in the directory
// of an archive file and identifies them in data blocks, so its values are
// part of the file format and must never change.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// The value that no name ever hashes to: it marks free directory entries.
constexpr uint32_t kFreeHash = 0;

// FNV-1 over the UTF-16 code units: h = 0x811C9DC5, then for each unit
// h = h * 16777619 (mod 2^32) and h ^= unit. A result of 0 becomes
// 0xFFFFFFFF, so the empty name gives 0xFFFFFFFF. This function can't fail.
uint32_t HashName(std::u16string_view name);

// Case-insensitive name hash: HashName of the name upper-cased by the fixed
// table of platform/CodePage.h (never the machine's locale).
uint32_t HashNameA(std::u16string_view name);

// HashNameA of an 8-bit (UTF-8) name, converted to UTF-16 first.
uint32_t HashNameC(std::string_view name);
// The same under the name some callers know it by.
inline uint32_t HashNameA(std::string_view name) {
    return HashNameC(name);
}

}  // namespace common
