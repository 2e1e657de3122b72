// Record codecs of the data blocks and the pack cursor.
//
// Samples are stored in the data area of a data block (storage/Blk.h) as packed
// records: a flag byte, then the fields the flag announces. Each block version
// has its codec: PACK0 (read only), PACK1 and PACK2 (all new blocks). A codec is
// a stateless, immutable object shared by all threads; all decoding and
// encoding state lives in the cursor (RDSTAT, or WRSTAT for a writer) handed to
// every call.
//
// Robustness: decoding never reads outside the block's data area, whatever the
// bytes say: each record is copied into a small zero-padded buffer first, and a
// record that claims more bytes than the block holds ends the walk with -112.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "storage/Blk.h"
#include "storage/Keldah.h"

namespace kelda {

// Read statuses and error codes used by the codecs.
enum PackStatus : int {
    kPackOk = KELDA_OK,
    kPackAfterEnd = KELDA_AFTER_END,  // "Attempt to read after archives end"
    kPackGap = KELDA_GAP,             // "Gap in archived data"
    kPackNotReady = KELDA_NOT_READY,  // "Data not ready yet"
    kPackNotImpl = KELDA_E_NOT_IMPLEMENTED,
    kPackNoBuffer = KELDA_E_NO_BUFFER,
    kPackBadFlags = KELDA_E_FLAGS_BYTE,  // "Illegal flags byte in archives file"
    kPackBadType = KELDA_E_DATA_TYPE,
    kPackFloatErr = KELDA_E_FLOAT,
    kPackBadArg = KELDA_E_ARG,
};

// One sample as the cursor holds it: time, in-memory value (raw bits of a value
// of type_code), status word and read status.
struct PackRec {
    uint32_t time = 0;
    uint64_t value = 0;
    int8_t type_code = 0;
    uint32_t status = 0xC0;
    uint16_t result = 9;

    void Clear() {
        time = 0;
        value = 0;
        status = 0xC0;
        result = 9;
    }
};

// What the codecs read of an archived variable. The variable derives from it
// (or fills one) and keeps it current; the codecs only read it.
struct PackVar {
    int8_t type_code = 0;      // value type code
    int32_t period = 1;        // time units per time step; below 1 counts as 1
    uint32_t rate = 0;         // second time step
    uint64_t resolution = 0;   // in-memory value of type_code; 0 or 1: no rounding of integers
    double deadband = 0.0;     // a float change counts only when larger
    uint8_t no_rounding = 0;   // float deltas unrounded while the resolution mark is clear
    uint8_t exact_coding = 0;  // version-2 float coding without tolerance
    int32_t pack_version = 2;  // pack version of the owning group (already resolved)
    std::string log_name;      // group, name and kind letter, for log lines
    std::string name;          // UTF-8 name, stored in version 0/1 block headers
    uint32_t name_hash = 0;    // case-insensitive name hash, stored in version 2 headers
};

class PACK;

// One decoded sample of a batch (RDSTAT::DecodeSamples): the record's time,
// status word and value, and the read status (0, or 4 for a gap).
struct PackSample {
    uint32_t time;
    uint32_t status;
    uint64_t value;
    uint16_t result;
};

// Position of a reader or writer inside one data block, with everything the
// codecs need to rebuild the next sample. Copyable by value; owns nothing.
struct RDSTAT {
    PackRec rec;
    const PackVar* var = nullptr;
    DataBlk* blk = nullptr;
    int8_t type_code = 0;
    const PACK* codec = nullptr;
    uint32_t base_time = 0;   // time of the previous record
    uint64_t prev_raw = 0;    // last value, in the codec's state form
    uint64_t prev_delta = 0;  // last value delta, same form
    uint64_t scale = 0;       // scale of deltas; start state of version 2
    double factor = 1.0;      // adaptive step of version-2 floats
    int64_t steps = 0;        // step count of the previous time field
    int32_t period = 1;
    uint32_t rate = 0;
    int16_t pos = -1;     // offset of the next record; -1 before the first
    uint8_t special = 0;  // code of the last special record
    uint16_t last_len = 0;
    uint8_t prev_sample_flag = 0;
    uint8_t cur_flag = 0;
    // The codec's reader of one sample made for this cursor's block, value
    // type and scale, which DecodeNext calls straight while it is set: the
    // codec's DecodeNext sets it on the way to that reader. Version 1's
    // reader of floats also keeps the last value, delta and scale and the
    // time step in the forms it computes with (quick1_...), so that it need
    // not convert them again for every record; they are valid while it is
    // set to that reader. Every other step that changes what the reader was
    // chosen by or the state it keeps (Reset, CopyState, a batch, version
    // 1's record walk, a scale definition of version 2) drops it
    // (DropQuick); the fields above stay what the walk makes them either way.
    int (*quick_next)(RDSTAT& cur) = nullptr;
    uint32_t quick1_per = 1;    // EffPeriod()
    float quick1_prev = 0;      // prev_raw as a float
    uint32_t quick1_delta = 0;  // prev_delta as a float's bits
    float quick1_k = 0;         // scale as a float
    // Version 1's readers of one sample: the address of the record at pos,
    // kept so that the next record's address needs no sum with the data
    // area's (a reader that finds it other than the block's walks), and the
    // float reader's row of record lengths for the last sample flag, so that
    // the next record's length is one load away from its first byte.
    const uint8_t* quick1_at = nullptr;
    const uint16_t* quick1_row = nullptr;

    // Binds block and variable (either may be null) and resets.
    void Init(DataBlk* block, const PackVar* variable);
    void Reset();
    // Copies the binding and the state.
    void Assign(const RDSTAT& src);
    // Copies the state (not the binding, not the special code); a negative
    // position becomes 0.
    void CopyState(const RDSTAT& src);
    // Decodes the next sample into rec; returns the read status or an error.
    int DecodeNext();
    // Decodes the samples from here on into out, as DecodeNext would one by
    // one, in one tight loop: stops after max samples, after the first
    // sample later than until (the cursor then stands on it, the last in
    // out), or at a status other than 0 and 4 (after end, an error), which
    // *status then holds. Returns the count of samples in out.
    int DecodeSamples(PackSample* out, int max, uint32_t until, int* status);
    // "name[time: index.position]" for log lines.
    std::string Label() const;
    // Starts the value chain afresh, as the restart records do: no record,
    // no base time, previous value and delta 0, the given step count.
    void RestartValues(int64_t step_count);
    // Period and scale state from the block again (period 0 without one).
    void TakeBlockPeriodAndScale();

    // The type code whose value form the codec keeps in prev_raw, prev_delta
    // and scale: the storage class for versions 0 and 1, the type itself for 2.
    int StateCode() const;
    // The period as used for time steps: below 1 counts as 1.
    int32_t EffPeriod() const { return period < 1 ? 1 : period; }
    // Leaves the reader of one sample to the codec again (quick_next).
    void DropQuick() { quick_next = nullptr; }
};

// The writer's cursor: three marks that the writer and the special records set.
struct WRSTAT : RDSTAT {
    uint8_t restart_mark = 0;
    uint8_t resolution_mark = 0;
    uint8_t third_mark = 0;
    // Samples in a row whose rounding gave no finite value. A signal with
    // many missing values would flood the log with a line for each: a run is
    // logged at its first sample and, when it was longer, once more with its
    // count at its end. Kept across blocks (Init does not touch it).
    uint32_t nonfinite_run = 0;

    // Counts one such sample; true for the first of a run.
    bool StartsNonFiniteRun() { return nonfinite_run++ == 0; }
    // A finite sample ends a run; a run of more than one sample is logged
    // with its count.
    void EndNonFiniteRun(const PackVar& var) {
        if (nonfinite_run) LogNonFiniteRunEnd(var);
    }

private:
    void LogNonFiniteRunEnd(const PackVar& var);
};

// Common codec interface. Unsupported operations answer -100.
class PACK {
public:
    virtual ~PACK() = default;
    PACK(const PACK&) = delete;
    PACK& operator=(const PACK&) = delete;

    const uint32_t kind;
    const uint32_t steps_at_start;
    const uint32_t steps_after_jump;
    const uint32_t fixed_rate;
    const uint32_t period_without_block;
    const uint32_t default_status;

    // The codec of a block version (null for none), of a variable's group pack
    // version, and the default.
    static const PACK* ForVersion(uint32_t version);
    static const PACK* ForVar(const PackVar* var);
    static const PACK& Default();

    // 0: initial scale state.
    virtual uint64_t InitState(bool is_double) const;
    // 1: time field at out; returns the time code 0..3.
    virtual int EncodeTime(RDSTAT& cur, uint8_t* out, bool at_start, uint32_t time,
                           int32_t period) const;
    // 2: value field at out; ORs its bits into *flag; returns its length.
    virtual int EncodeValue(const PackVar& var, RDSTAT& cur, uint8_t* out, uint8_t* flag,
                            uint64_t delta) const;
    // 3: a special record at out; returns its length or an error.
    virtual int EncodeSpecial(WRSTAT& cur, uint8_t* out, bool at_start, int code, uint32_t time,
                              uint64_t arg) const;
    // 4: rounds the new value and forms the delta to the last written one.
    // Version 2 stores a float at a resolution as the value its reader
    // rebuilds (see PACK2). A non-finite result gives -125; a run of them is
    // logged once (WRSTAT::nonfinite_run).
    virtual int Quantize(const PackVar& var, WRSTAT& cur, bool* changed, uint64_t new_value,
                         uint64_t* stored, uint64_t* delta) const;
    // 5: one sample record at out (room for kMaxRecord bytes); returns its
    // length or an error. Advances the cursor as a reader of the record would.
    virtual int EncodeRec(const PackVar& var, WRSTAT& cur, uint8_t* out, bool at_start,
                          uint8_t flag, uint32_t time, uint16_t status, uint64_t new_value,
                          uint64_t delta) const;
    // 6: decodes one record from a zero-padded copy; returns bytes consumed
    // (0 or less means an illegal record).
    virtual int DecodeRec(uint8_t* data, RDSTAT& cur, bool at_start, bool* more, bool* gap,
                          bool* bad) const;
    // 7: reads the next sample of the cursor's block into its record.
    int DecodeBlock(RDSTAT& cur, bool single_step) const;
    // 8, 9: status records of version 1.
    virtual int EncodeStatus(uint8_t* out, uint16_t new_status, uint16_t old_status) const;
    virtual int DecodeStatus(const uint8_t* data, uint16_t* result, uint16_t old_status) const;
    // 10, 11, 12: field decoders of the common record walk.
    virtual int DecodeTime(const uint8_t* data, RDSTAT& cur, bool at_start, int code) const;
    virtual int DecodeValue(const uint8_t* data, RDSTAT& cur, bool* bad) const;
    virtual int DecodeSpecial(const uint8_t* data, RDSTAT& cur, bool at_start, uint8_t flag,
                              bool* more, bool* gap) const;

    // Longest record any codec writes or reads (flag, status, value, time).
    static constexpr int kMaxRecord = 17;

protected:
    PACK(uint32_t k, uint32_t start, uint32_t jump, uint32_t rate, uint32_t period, uint32_t status)
        : kind(k),
          steps_at_start(start),
          steps_after_jump(jump),
          fixed_rate(rate),
          period_without_block(period),
          default_status(status) {}
};

// Version 0: read only.
class PACK0 final : public PACK {
public:
    PACK0() : PACK(0, 1, 0, 0, 0, 0xC0) {}
    int DecodeTime(const uint8_t* data, RDSTAT& cur, bool at_start, int code) const override;
    int DecodeValue(const uint8_t* data, RDSTAT& cur, bool* bad) const override;
    int DecodeSpecial(const uint8_t* data, RDSTAT& cur, bool at_start, uint8_t flag, bool* more,
                      bool* gap) const override;
};

// Bytes of the time field by time code and of the value field by width code.
constexpr int PackFieldSize(int code) {
    return code == 3 ? 4 : code;
}

// Timing of the record decoders: calls, total and correction time. Kept for
// the shut-down report; nothing in the normal read path feeds them.
struct DecodeStat {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> total_ns{0};
    std::atomic<uint64_t> correction_ns{0};
};
DecodeStat& PackDecodeStat();   // the common record decoder
DecodeStat& Pack2DecodeStat();  // the version-2 record decoder
// Writes one line per decoder whose call count is not zero, with the time
// per call and the correction per call. Called once at shut-down.
void ReportDecodeStats();

}  // namespace kelda
