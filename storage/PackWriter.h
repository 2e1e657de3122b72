// The block writer: packs a variable's samples into consecutive data blocks of
// the group's pack version (1 or 2). It drives the codec as the variable's
// write path does: Quantize, then EncodeRec with the delta, with special
// records for the period, the scale, status changes (version 1), breaks and
// restarts; version 1 records may leave out a repeated flag byte.
//
// A full block is handed to the sink and a new one begins with the sample that
// did not fit. The writer holds no lock: its owner serialises calls.
#pragma once

#include <functional>

#include "storage/Pack.h"
#include "storage/Pack1Fast.h"

namespace kelda {

class PackWriter {
public:
    // Receives every finished block (full, or on Flush).
    using Sink = std::function<void(const DataBlk&)>;

    // var must outlive the writer; its pack version selects the codec (0 is
    // never written: it counts as 2).
    PackWriter(const PackVar& var, Sink sink);
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;

    // Stores one sample. Returns 0, or an error when the sample cannot be
    // stored (-120 for a variable without value type). -125 reports a value
    // that is not finite, or a floating-point fault in the rounding; the
    // value (the exact one after a fault) was stored. After each sample the
    // block's used length, end time and last value are current, and the
    // cursor's record holds the value a reader of the block gets back.
    int Append(uint32_t time, uint64_t value, uint16_t status);
    // Stores the sample only when its value (as the codec rounds it) or its
    // status changed; otherwise the block's end time moves on to the sample's
    // time, and readers take the last value as holding until then. Results as
    // for Append.
    int AppendChanged(uint32_t time, uint64_t value, uint16_t status);
    // The variable's resolution changed: a scale record follows it at once
    // (a block that has no room for it is handed on; every new block starts
    // with the resolution of its time).
    int ScaleChanged(uint32_t time);
    // Marks a break in the data at the given time.
    int AppendBreak(uint32_t time);
    // Hands a partly filled block to the sink; the next sample starts a new one.
    void Flush();

    // ---- record level: a variable's write path drives the block itself ----
    // The block does not hold the record; nothing was changed.
    static constexpr int kRecordNoRoom = 1;

    // Begins a fresh block in blk (owned by the caller, which hands it on)
    // at time, with the pack version the variable has now.
    void StartAt(DataBlk* blk, uint32_t time);
    // Continues in a block read back from a file: its records are decoded
    // to rebuild the cursor. Returns the last decode status (after end, or
    // the error that stopped the walk); *records counts samples and breaks,
    // *last_data_time and *last_status are those of the last sample (left
    // alone when there is none).
    int Resume(DataBlk* blk, uint32_t* records, uint32_t* last_data_time, uint32_t* last_status);
    // After Resume: the block's last value holds on to its end time, past its
    // last record. A reader shows that as one more sample at the end time;
    // the block keeps it only while nothing follows.
    bool HeldToEnd() const { return held_to_end_; }
    // Forgets the block (it was handed on); the next StartAt begins anew.
    void Detach();
    bool Attached() const { return open_ && blk_ != &own_; }
    // The bytes from the writer's start that a sample on the fast paths
    // touches, for a caller that warms the cache ahead of it.
    size_t WarmBytes() const {
        return static_cast<size_t>(reinterpret_cast<const char*>(&prepared_) -
                                   reinterpret_cast<const char*>(this));
    }
    // The codec's value preparation: the stored form of value and the delta
    // to the last stored one; may set *significant. Negative on error.
    // A sample the caller did not mark significant, whose value rounds to
    // the one last stored, is no change (as AppendChanged holds it).
    int Prepare(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    // Appends one sample record (version 1: with the status record when the
    // status changed). 0 appended; kRecordNoRoom when it does not fit or no
    // block is begun; negative when the codec refused (*encoded holds its
    // result). Neither of the last two touches the block or the cursor.
    int Record(uint32_t time, uint16_t status, uint64_t value, int* encoded);
    // Prepare and, for a sample found significant, Record in one call, as
    // the archive's write path runs them where its block takes the record:
    // the same results, and the writer left the same, as the two calls one
    // after the other (version 1 rounds and records its common samples in
    // one pass). significant is Prepare's (in and out), stored and delta its
    // results (unless it fails); recorded and encoded are Record's, for a
    // significant sample. (The call reads only significant: the others need
    // no value before it.)
    struct Sample {
        bool significant = false;
        uint64_t stored, delta;
        int recorded, encoded;
    };
    // Returns Prepare's result: negative, nothing was recorded.
    int PrepareRecord(uint32_t time, uint16_t status, uint64_t value, Sample* s) {
        if (version_ == 1) return PrepareRecordV1(time, status, value, s);
        return PrepareThenRecord(time, status, value, s);
    }
    // Appends a special record of the code (1 step, 2 scale, 4 break,
    // 5 start, 6 status, 8 period). Results as for Record. Version 2 codes
    // status and resumption in its sample records: 5, 6 and 7 append nothing.
    int Special(int code, uint32_t time, uint64_t arg, int* encoded);
    // True when no sample was stored in the block yet.
    bool NoSample() const { return first_sample_; }
    uint32_t Version() const { return version_; }
    WRSTAT& MutableCursor() {
        Unverify();
        return cur_;
    }

    // The fast paths of version-2 samples (floats with a resolution or
    // without, integers without one) and of version-1 samples (the same, and
    // integers of up to 32 bits) are on by default; the tests turn them off
    // to compare them with the general path.
    void UseFastPath(bool on) {
        fast_ = on;
        Unverify();
    }

    const WRSTAT& Cursor() const { return cur_; }
    const DataBlk& Block() const { return *blk_; }
    uint32_t Used() const { return used_; }

private:
    // The codec's rounding of one sample.
    struct Quantized {
        bool changed = false;
        uint64_t stored = 0;
        uint64_t delta = 0;
        int result = 0;
    };
    // Longest run of records one sample can take: a version-1 restart, scale
    // and status record before the sample record.
    static constexpr uint32_t kMaxSampleBytes = 4 * PACK::kMaxRecord;

    void StartBlock(uint32_t time, uint64_t value);
    // A version-1 float value chain cannot step on from a non-finite value.
    bool NeedsRestart() const;
    // Stores one sample; pre is the rounding already done for it on the
    // cursor as it stands, or null.
    int Store(uint32_t time, uint64_t value, uint16_t status, const Quantized* pre);
    // Builds the records of one sample at out; returns their length or an
    // error. *elide_at is the offset of a version-1 sample record whose flag
    // byte may be left out, or -1.
    int BuildSample(uint8_t* out, uint32_t time, uint64_t value, uint16_t status, int* elide_at,
                    const Quantized* pre, Quantized* q);
    // The codec's rounding (or pre) and the sample record at out; returns its
    // length or an error.
    int SampleRecord(uint8_t* out, bool at_start, uint32_t time, uint64_t value, uint16_t status,
                     const Quantized* pre, Quantized* q);
    void Commit(const uint8_t* rec, int len, int elide_at);
    void UpdateHeader();
    // The codec's rounding of one sample into *q (q->changed preset).
    int Round(uint64_t value, Quantized* q);
    // The common cases of the rounding and of the record of a version-2
    // float sample at a resolution, inline: the same results, bit for bit,
    // as the codec's Quantize and EncodeRec. FastRound answers false and
    // FastRecord 0 for a case they leave to the codec; neither then touched
    // anything.
    bool FastRound(uint64_t value, Quantized* q) const;
    int FastRecord(uint8_t* out, uint32_t time, uint16_t status, const Quantized& q);
    // A version-2 float sample at a resolution as the fast path rounds it:
    // the cursor's value p, the value v the reader will rebuild, its step in
    // units of the scale k (s) and as a value, and whether it is a change;
    // then, once FastFloatFormAs chose it, the record's value part.
    // (Left uninitialised: FastFloatRound sets every member FastFloatFormAs
    // reads, FastFloatFormAs every member FastFloatCommitAs reads.)
    struct FastFloat {
        double p, v, step, k;
        int s;
        uint64_t value;  // the sample
        int64_t index;   // v's multiple of the resolution, on the grid
        bool grid;
        bool is_f;
        bool changed;
        bool same;  // v is p: surely the first value form
        // Sample and cursor on the grid of a verified resolution (fast_sure_):
        // the step s alone tells the value form (FastFloatFormAs).
        bool sure;
        // The record's value part: flag and step bytes (len of rec), what
        // the reader adds and then holds, and whether the delta it keeps is
        // s steps of the scale.
        uint64_t rec;  // in the block's byte order from the low byte
        int len;
        double delta, now;
        bool known_step;
    };
    // The common case of a version-2 float sample at a resolution whose step
    // fits two bytes, in fused parts with every value of the general path
    // computed once. FastFloatRound is the rounding (Quantize; changed
    // preset by force) and answers false for a case it leaves to the codec;
    // FastFloatFormAs chooses the record's value form (EncodeRec's) and
    // answers false for a case it leaves to the codec; FastFloatCommitAs is
    // the time step, the record into the block, the cursor and the header
    // (EncodeRec and Commit) and answers the record's length, its negation
    // when the block has no room for it, or 0 when it leaves the sample to
    // the general path; FastFloatTake is the last two. None changed anything
    // when it left the sample.
    bool FastFloatRound(uint64_t value, bool force, FastFloat* f);
    int FastFloatTake(uint32_t time, uint16_t status, FastFloat& f);
    // Verified for a float (kF) or a double variable, its block stepping
    // in its resolution; sets the reciprocals.
    template <bool kF>
    bool VerifyFloat();
    // The parts for a float (kF) or a double variable.
    template <bool kF>
    bool FastFloatRoundAs(uint64_t value, bool force, FastFloat* f);
    template <bool kF>
    bool FastFloatFormAs(FastFloat* f) const;
    template <bool kF>
    int FastFloatCommitAs(uint32_t time, uint16_t status, const FastFloat& f);
    template <bool kF>
    int FastFloatTakeAs(uint32_t time, uint16_t status, FastFloat& f);
    // Every step of the writer other than the fast paths' own: the fast
    // paths verify the writer again, and the record form Prepare chose for
    // version 2 is not taken (version 1's built record is checked against
    // the verification itself).
    void Unverify() {
        verified_ = -1;
        prepared_fast_.valid = false;
    }
    // True when the writer and the cursor fit the fast paths for the code
    // and more holds; checked in full only after other steps of the writer.
    bool Verified(int code, bool more);
    // The fast path of a version-2 float sample of a variable without a
    // resolution, in a block without a scale (the value forms of the factor):
    // the code (6 or 13) when the writer is verified for it (verified_ is
    // kVerifiedFactor plus the code then) and the variable is still of that
    // form, else 0.
    static constexpr int kVerifiedFactor = 0x200;
    int FactorCode();
    bool VerifyFactor(int code);
    // Prepare of such a sample (the codec's rounding: the value itself, a
    // float's as a float); false for a case left to the codec.
    template <bool kF>
    bool FactorPrepareAs(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    // Record of such a sample; answers as FastFloatTake.
    template <bool kF>
    int FactorTakeAs(uint32_t time, uint16_t status, uint64_t value);
    // True for a version-2 integer variable without a resolution or a scale,
    // whose rounding stores the value as it is (AppendFastInt's case).
    bool FastIntCase();
    // The same for integer samples without a resolution or a scale; answers
    // as FastFloatTake.
    int AppendFastInt(uint32_t time, uint64_t value, uint16_t status);
    // A sample equal to the last stored one in AppendChanged: the block's
    // end time moves on.
    void HoldLast(uint32_t time);
    // The value is the one AppendChanged last found unchanged, rounded the
    // same way.
    bool SameUnchanged(uint64_t value) const;
    // Append and AppendChanged of a version-2 sample, past the checks that
    // send it to the general path.
    int AppendV2(uint32_t time, uint64_t value, uint16_t status);
    int ChangedV2(uint32_t time, uint64_t value, uint16_t status);
    // The same of a version-1 sample (or of a writer not yet open).
    int AppendV1(uint32_t time, uint64_t value, uint16_t status);
    int ChangedV1(uint32_t time, uint64_t value, uint16_t status);
    // Append past the fast float path: the integer one, or Store.
    int AppendOther(uint32_t time, uint64_t value, uint16_t status);
    // A sample a fast path found no room for at the end of the block: the
    // block is handed on and the sample begins a new one, as Store does it
    // (through the fast paths again where they serve).
    int NewBlockFor(uint32_t time, uint64_t value, uint16_t status);
    // AppendChanged's general path.
    int ChangedGeneral(uint32_t time, uint64_t value, uint16_t status);
    // Version 1's common samples (storage/Pack1Fast.h) whole: rounding,
    // record, cursor and header, the sample forced to count as changed or
    // not. Answers the length of the records built (before a flag byte left
    // out), 0 when it leaves the sample to the general path; nothing was
    // changed then.
    // With changes_only (AppendChanged) a sample that rounds as the last one
    // only moves the block's end time on; -1 answers that.
    int StoreFast1(uint32_t time, uint64_t value, uint16_t status, bool force,
                   bool changes_only = false);
    // The rounding of the same samples (for the general path); false for the
    // codec's cases.
    bool FastRound1(uint64_t value, Quantized* q) const;
    // The rounding and the value part of the record of such a sample, forced
    // to count as changed or not; false for the codec's cases. *b is built
    // for a change (*changed), or with build_all for any sample.
    bool Round1(uint64_t value, bool force, bool build_all, bool* changed, pack1::Rounded* q,
                pack1::Built* b);
    // The writer and the cursor fit version 1's fast path, verified once
    // after any other step of the writer (verified_ is kVerified1 plus the
    // type code then) for the variable's resolution; and the sample's status
    // is the cursor's (without a status record before it).
    bool Ready1(uint16_t status);
    bool Verified1() const;
    bool Verify1();
    // The record of a sample built by Round1 at time into the block, with
    // the cursor and the header; as StoreFast1's answer (0: no room, b as it
    // was).
    int Commit1(uint32_t time, pack1::Built& b);
    // Prepare past the fast paths: the codec's rounding, and a held reading
    // taken as no change.
    int PrepareOther(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    // Its rounding by the codec, and Record's general path.
    int PrepareCodec(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    int RecordGeneral(uint32_t time, uint16_t status, uint64_t value, int* encoded);
    // Record of a version-2 sample past what Prepare chose: the fast paths,
    // or RecordGeneral.
    int RecordOther(uint32_t time, uint16_t status, uint64_t value, int* encoded);
    // Record and Prepare of a version-1 sample, and of a version-2 one.
    int RecordV1(uint32_t time, uint16_t status, uint64_t value, int* encoded);
    int RecordV2(uint32_t time, uint16_t status, uint64_t value, int* encoded);
    int PrepareV1(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    // PrepareRecord: version 1's fast path, and the two calls.
    int PrepareRecordV1(uint32_t time, uint16_t status, uint64_t value, Sample* s);
    int PrepareThenRecord(uint32_t time, uint16_t status, uint64_t value, Sample* s) {
        const int r = Prepare(value, &s->significant, &s->stored, &s->delta);
        if (r >= 0 && s->significant) s->recorded = Record(time, status, value, &s->encoded);
        return r;
    }
    int PrepareV2(uint64_t value, bool* significant, uint64_t* stored, uint64_t* delta);
    // The record of a sample built at rec (i bytes) goes into the block;
    // false when it does not fit (nothing changed then).
    bool CommitFast(const uint8_t* rec, int i);
    // A record of i bytes was put at the block's end: the used length and
    // the state of the last sample move on.
    void Took(int i);

    // What every sample reads or writes comes first, in one cache line with
    // the cursor after it: a plant's writers are many and far apart in
    // memory.
    const PackVar& var_;
    DataBlk* blk_ = &own_;  // own_, or the caller's block at record level
    const PACK* codec_;
    // The block's records and room, while verified (either version).
    uint8_t* fast_data_ = nullptr;
    uint64_t value2_ = 0;  // the last value in the block's header
    uint32_t version_;
    // The type code for which the fast paths found the writer and the
    // cursor fit (open, version 2, the cursor of that type, no run of
    // non-finite values, and more), or -1: the fast paths keep that so, and
    // every other step of the writer sets -1.
    int verified_ = -1;
    uint32_t fast_capacity_ = 0;
    uint32_t used_ = 0;
    bool open_ = false;
    bool fast_ = true;
    bool v2_header_ = false;    // the block has the version-2 header layout
    bool first_sample_ = true;  // no sample in the block yet
    bool held_to_end_ = false;  // see HeldToEnd
    bool force_ = false;        // the record level stores the sample whatever it is
    // The verified resolution and scale are positive and far from the ends
    // of the type's range: on its grid, the sums p + s x k of different
    // steps s differ, and stay within the float range (FastFloatFormAs).
    bool fast_sure_ = false;
    bool fast_per1_ = false;  // the cursor's period is 1
    WRSTAT cur_;
    // The last value AppendChanged found unchanged, with the settings it was
    // rounded with; valid until the cursor moves on.
    struct Unchanged {
        bool valid = false;
        uint64_t value = 0;
        uint64_t resolution = 0;
        double deadband = 0;
        uint8_t no_rounding = 0;
    } unchanged_;
    // The fast rounding and record form Prepare chose for a changed value:
    // Record of that value with nothing else done to the writer in between
    // (every other step clears valid) only commits it.
    struct PreparedFast {
        bool valid = false;
        uint64_t value = 0;
        FastFloat f;
    } prepared_fast_;
    // For the fast float path: the resolution it was verified with, the
    // reciprocals of it and of the block's scale.
    uint64_t fast_res_ = 0;
    double inv_r_ = 0, inv_k_ = 0;
    double quarter_k_ = 0;  // a quarter step of the scale, |k| / 4
    // The cursor's delta is fast_sp_ steps of the scale while it has the
    // bits fast_pd_.
    uint64_t fast_pd_ = 0;
    int fast_sp_ = 0;
    // The multiple of the resolution the cursor's value stands for, while
    // the cursor's value has the bits fast_at_.
    uint64_t fast_at_ = 0;
    int64_t fast_index_ = 0;
    // The last sample the fast path rounded and stored, while the cursor's
    // value has the bits fast_value_at_ it was rounded to.
    uint64_t fast_value_ = 0, fast_value_at_ = 0;
    // The rounding Prepare did for a significant value, with what it was
    // done on: Record of that value on the same cursor and settings takes it
    // instead of rounding again.
    struct Prepared {
        bool valid = false;
        uint64_t value = 0;
        const PACK* codec = nullptr;
        uint64_t last = 0, prev_raw = 0, scale = 0, resolution = 0;
        double deadband = 0;
        uint8_t no_rounding = 0, resolution_mark = 0;
        int8_t type_code = 0;
        Quantized q;
    } prepared_;
    Prepared PrepareKey(const PACK* codec, uint64_t value) const;
    static bool SameKey(const Prepared& a, const Prepared& b);
    // Version 1's fast path, while verified: the resolution it was verified
    // with, as a float and its reciprocal, the block's scale as a float, and
    // the cursor's last value as a float (kept here, it stays out of the
    // chain of conversions from one sample to the next).
    static constexpr int kVerified1 = 0x100;
    uint64_t res1_bits_ = 0;
    float res1_ = 0, inv_res1_ = 0, k1_ = 0;
    float last1_ = 0;
    // The record Prepare built for a changed value: Record of that value
    // takes it while nothing else touched the writer (it is dropped on every
    // record stored, and on verifying the writer again).
    struct Pending1 {
        bool valid = false;
        uint64_t value = 0;
        pack1::Built b;
    } pending1_;
    int state_code_ = 0;  // the code of the cursor's value state
    WRSTAT save_;         // the cursor before a sample that may not fit the block
    Sink sink_;
    DataBlk own_;
};

}  // namespace kelda
