// A block writer driven as a variable's write path drives it, record by
// record, for the tests and fuzz targets that compare the writer's fast and
// general paths: Prepare rounds a sample and tells whether it is
// significant, Record stores it in the caller's block (or PrepareRecord does
// both), and a block without room is handed on and a new one begun.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/PackWriter.h"

namespace kelda {

class PackWriterLevel {
public:
    explicit PackWriterLevel(const PackVar& var) : w_(var, nullptr) {}
    void UseFastPath(bool on) { w_.UseFastPath(on); }
    void Start(uint32_t t) { w_.StartAt(&blk_, t); }
    // Prepare's results and Record's, to compare; with fused, both of one
    // PrepareRecord (Record alone in the next block when it had no room).
    std::vector<int64_t> Sample(uint32_t t, uint64_t v, uint16_t status, bool force,
                                bool fused = false) {
        PackWriter::Sample s{};
        s.significant = force;
        const int p = fused ? w_.PrepareRecord(t, status, v, &s)
                            : w_.Prepare(v, &s.significant, &s.stored, &s.delta);
        std::vector<int64_t> out = {p, s.significant, static_cast<int64_t>(s.stored),
                                    static_cast<int64_t>(s.delta)};
        if (p < 0 || !s.significant) return out;
        out.push_back(InRoom(t, [&] {
            if (fused) {
                fused = false;
                return s.recorded;
            }
            return w_.Record(t, status, v, &s.encoded);
        }));
        out.push_back(s.encoded);
        return out;
    }
    // A special record (PackWriter::Special): its result and length.
    std::vector<int64_t> Special(int code, uint32_t t, uint64_t arg) {
        int encoded = 0;
        const int r = InRoom(t, [&] { return w_.Special(code, t, arg, &encoded); });
        return {r, encoded};
    }
    const PackWriter& Writer() const { return w_; }
    const DataBlk& Block() const { return blk_; }
    const std::vector<DataBlk>& Done() const { return done_; }

private:
    // A record that finds no room goes into a new block.
    template <class Put>
    int InRoom(uint32_t t, Put&& put) {
        int r = put();
        if (r == PackWriter::kRecordNoRoom) {
            done_.push_back(blk_);
            w_.Detach();
            Start(t);
            r = put();
        }
        return r;
    }

    PackWriter w_;
    DataBlk blk_;
    std::vector<DataBlk> done_;
};

// The writers' cursors hold the same state.
inline bool SameWriterCursor(const WRSTAT& a, const WRSTAT& b) {
    return a.prev_raw == b.prev_raw && a.prev_delta == b.prev_delta && a.steps == b.steps &&
           a.base_time == b.base_time && a.rec.time == b.rec.time && a.rec.value == b.rec.value &&
           a.rec.status == b.rec.status && a.rec.result == b.rec.result &&
           a.cur_flag == b.cur_flag && a.prev_sample_flag == b.prev_sample_flag &&
           a.special == b.special && a.scale == b.scale && a.nonfinite_run == b.nonfinite_run &&
           std::memcmp(&a.factor, &b.factor, sizeof a.factor) == 0;
}

}  // namespace kelda
