// Version-2 record codec, the form of all new blocks. Every record starts with
// its flag byte (no flag elision); the flag alone can carry a small value step,
// a time step and a quality code. Period, rate and value scale are set by
// definition records (0xD0-0xDF). Multi-byte fields are little-endian.
//
// Flag classes:
//   00-3F compact: bit 0 = a time step field follows; v = bits 5-1:
//         0..3 a value field of 1, 2, 4, 8 bytes; 4..17 step v - 18; 18..31
//         step v - 17
//   40-7F step flags: bits 3-0 time step (0 keep, 15 field follows); bits 5-4
//         value unchanged, +previous delta, -previous delta, break
//   80-CF, E0-FF quality flags: bit 0 = time step field; C0-CF a status field
//         follows, else the quality code is carried in bits 6-5; bit 4 a small
//         step (bit 3 sign, bits 2-1 size - 1), else bits 3-1 the value form
//   D0-DF definitions: scale D0-D4, period D8-DB, rate DC-DF; D5-D7 illegal
//
// The time step field is a signed count: byte 0 holds bits 0-6 and, in bit 7,
// that a byte follows; byte 1 holds the sign in bit 6, bits 7-12 and a
// continuation bit; bytes 2-4 add 7 bits each. The sign is a sign-magnitude
// flag (a negative count always takes at least two bytes; minus zero reads as
// zero). At most 5 bytes and 32 bits of magnitude; a longer field is illegal.
#pragma once

#include "storage/Pack.h"

namespace kelda {

// Meaning of one flag byte, worked out once for all 256 values.
struct PackFlags2 {
    char label[16];
    bool illegal;
    bool brk;           // break in the data
    bool definition;    // D0-DF
    int8_t scale_size;  // bytes of a scale definition, -9 when absent
    int8_t period_size;
    int8_t rate_size;
    bool time_present;  // a time step field or a step in the flag
    bool step_in_flag;
    int8_t time_field_size;
    int8_t step;      // time step carried by the flag
    bool small_step;  // value step carried by the flag
    int8_t cls;       // 3 quality flags, 2 step flags, 5 compact flags
    int8_t small_value;
    int8_t value_size;  // 0 unchanged, 1/2/4/8 bytes, 9 +previous delta, -9 -previous delta
    bool quality_byte;  // a status field follows
    bool quality_in_flag;
    bool status_unchanged;
    int16_t quality;  // quality code carried by the flag
    uint8_t flag;
};

extern const PackFlags2 DecodePackFlags2[256];

// Status codes of a one-byte status field, by its low nibble.
extern const uint8_t kPack2StatusCodes[16];

class PACK2 final : public PACK {
public:
    PACK2() : PACK(2, 0, 1, 1, 1, 0x40C0) {}

    uint64_t InitState(bool is_double) const override;
    int EncodeSpecial(WRSTAT& cur, uint8_t* out, bool at_start, int code, uint32_t time,
                      uint64_t arg) const override;
    int Quantize(const PackVar& var, WRSTAT& cur, bool* changed, uint64_t new_value,
                 uint64_t* stored, uint64_t* delta) const override;
    int EncodeRec(const PackVar& var, WRSTAT& cur, uint8_t* out, bool at_start, uint8_t flag,
                  uint32_t time, uint16_t status, uint64_t new_value,
                  uint64_t delta) const override;
    int DecodeRec(uint8_t* data, RDSTAT& cur, bool at_start, bool* more, bool* gap,
                  bool* bad) const override;

    // PACK::DecodeBlock of version-2 blocks.
    static int WalkBlock(RDSTAT& cur, bool single_step);
    // RDSTAT::DecodeNext of version-2 blocks.
    static int DecodeNext(RDSTAT& cur);
    // RDSTAT::DecodeSamples of version-2 blocks.
    static int WalkSamples(RDSTAT& cur, PackSample* out, int max, uint32_t until, int* status);

    // The time step field (see above); returns its length.
    static int PutSteps(uint8_t* out, int64_t steps);
    // Reads a time step field; returns its length, or 0 when it is illegal.
    static int GetSteps(const uint8_t* data, int64_t* steps);

    // Exponent class codes of the logarithmic float steps.
    static uint8_t LogCode1(double x);
    static uint16_t LogCode2(double x);
    static double LogMagnitude1(uint8_t code);
    static double LogMagnitude2(uint16_t code);
};

}  // namespace kelda
