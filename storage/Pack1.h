// Version-1 record codec: the common record frame (flag byte, value field, time
// field, flag elision, special records) with big-endian fields, time fields
// counted in period steps and value fields holding the difference to the
// previous value, optionally in units of the variable's resolution. Values of
// the floating types and of 64-bit integers are coded as 32-bit floats.
#pragma once

#include "storage/Pack.h"

namespace kelda {

class PACK1 final : public PACK {
public:
    PACK1() : PACK(1, 1, 1, 0, 0, 0xC0) {}

    int EncodeTime(RDSTAT& cur, uint8_t* out, bool at_start, uint32_t time,
                   int32_t period) const override;
    int EncodeValue(const PackVar& var, RDSTAT& cur, uint8_t* out, uint8_t* flag,
                    uint64_t delta) const override;
    int EncodeSpecial(WRSTAT& cur, uint8_t* out, bool at_start, int code, uint32_t time,
                      uint64_t arg) const override;
    int Quantize(const PackVar& var, WRSTAT& cur, bool* changed, uint64_t new_value,
                 uint64_t* stored, uint64_t* delta) const override;
    int EncodeStatus(uint8_t* out, uint16_t new_status, uint16_t old_status) const override;
    int DecodeStatus(const uint8_t* data, uint16_t* result, uint16_t old_status) const override;
    int DecodeTime(const uint8_t* data, RDSTAT& cur, bool at_start, int code) const override;
    int DecodeValue(const uint8_t* data, RDSTAT& cur, bool* bad) const override;
    int DecodeSpecial(const uint8_t* data, RDSTAT& cur, bool at_start, uint8_t flag, bool* more,
                      bool* gap) const override;

    // RDSTAT::DecodeNext of version-1 blocks.
    int DecodeNext(RDSTAT& cur) const;
    // RDSTAT::DecodeSamples of version-1 blocks.
    int WalkSamples(RDSTAT& cur, PackSample* out, int max, uint32_t until, int* status) const;

    // Periods a time step can be counted in: the block's period field and
    // the period record hold 16 bits. Outside this range every time is
    // written absolute.
    static constexpr int32_t kMaxPeriod = 32767;
};

}  // namespace kelda
