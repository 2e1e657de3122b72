/*
 * Computes the archive's 32-bit FNV-1 name hashes over UTF-16 code units, either exactly or folded
 * through the fixed upper-case table. The UTF-8 form is converted to UTF-16 first and then folded.
 */
#include "common/Hash.h"

#include "platform/CodePage.h"

namespace common {

namespace {

constexpr uint32_t kFnvOffset = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

uint32_t Finish(uint32_t h) {
    // Keeps the value kFreeHash for free directory entries: any hash that lands on it is moved to
    // 0xFFFFFFFF.
    return h == kFreeHash ? 0xFFFFFFFFu : h;
}

}  // namespace

uint32_t HashName(std::u16string_view name) {
    if (name.empty()) return 0xFFFFFFFFu;
    uint32_t h = kFnvOffset;
    for (char16_t c : name) {
        h *= kFnvPrime;  // multiply first, then fold in the whole 16-bit unit
        h ^= c;
    }
    return Finish(h);
}

uint32_t HashNameA(std::u16string_view name) {
    if (name.empty()) return 0xFFFFFFFFu;
    uint32_t h = kFnvOffset;
    for (char16_t c : name) {
        h *= kFnvPrime;
        h ^= platform::UpperChar(c);
    }
    return Finish(h);
}

uint32_t HashNameC(std::string_view name) {
    return HashNameA(platform::Utf8ToUtf16(name));
}

}  // namespace common
