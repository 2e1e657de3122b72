// Little-endian fields and name fields of link messages, for the peer program
// and the link library tests.
#pragma once

#include <cstdint>
#include <string>

namespace peer_bytes {

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// A 16-byte name field up to its first zero byte.
inline std::string Name(const uint8_t* p) {
    size_t n = 0;
    while (n < 16 && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace peer_bytes
