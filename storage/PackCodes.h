// The 16-bit duration and float codes as the version-2 codec stores them in
// its definition records (period, rate and scale).
#pragma once

#include <cstdint>

#include "common/Shortfloat.h"
#include "common/Shorttime.h"

namespace kelda {

inline int16_t ShortTimeEncode(int64_t v) {
    return ShortTime::Encode(v);
}
inline int64_t ShortTimeDecode(int16_t code) {
    return ShortTime::Decode(code);
}
inline int16_t ShortFloatEncode(double x) {
    return ShortFloat::Encode(x);
}
inline double ShortFloatDecode(int16_t code) {
    return ShortFloat::Decode(code);
}

}  // namespace kelda
