// The record walk of a data block that every codec shares (PACK::DecodeBlock):
// reads the next sample of the cursor's block into the cursor's record. A
// template on the record decoder, so that a codec can walk its blocks with
// its own decoder called directly instead of through the codec's table.
//
// The walk never reads outside the block's data area and never writes into
// it: each record is decoded from a zero-padded copy, and a record that
// claims more bytes than the data holds ends the walk with -112.
#pragma once

#include <cstring>

#include "storage/Pack.h"

namespace kelda {

// True when the cursor's last value is the block's last stored value.
bool LastValueIsBlockValue(const RDSTAT& cur);

// decode_rec(data, cur, at_start, more, gap, bad) as PACK::DecodeRec; with
// kInPlace it must not write into data.
template <bool kInPlace, class DecodeRecFn>
inline int WalkBlock(RDSTAT& cur, bool single_step, DecodeRecFn&& decode_rec) {
    constexpr int kMaxRecord = PACK::kMaxRecord;
    if (!cur.blk) return kPackNoBuffer;
    DataBlk& blk = *cur.blk;
    const int capacity = static_cast<int>(blk.Capacity());
    const int used = static_cast<int>(blk.UsedLength());
    bool more = true, gap = false, bad = false;
    int result = kPackOk;
    while (more) {
        more = false;
        const int pos = cur.pos < 0 ? 0 : cur.pos;
        if (pos > capacity || used > capacity) {
            result = kPackBadFlags;
            break;
        }
        const int remaining = used - pos;
        if (remaining <= 0) {
            if (cur.rec.result != 0) {
                result = kPackAfterEnd;
            } else if (cur.rec.time < blk.EndTime() && LastValueIsBlockValue(cur)) {
                // The last value holds on to the end of the block, once.
                cur.rec.time = blk.EndTime();
                result = kPackOk;
            } else {
                result = kPackAfterEnd;
            }
            break;
        }
        const int n = remaining < kMaxRecord ? remaining : kMaxRecord;
        // Decoding works on a zero-padded copy: it never writes into the block
        // and never reads past it, whatever a record claims. Away from the end
        // of the data a decoder that only reads (kInPlace) reads the block
        // itself: a record reads at most kMaxRecord bytes.
        constexpr int kBuf = kMaxRecord + 7;
        uint8_t buf[kBuf];
        uint8_t* data = blk.Data() + pos;
        if constexpr (kInPlace) {
            if (remaining < kMaxRecord) {
                std::memset(buf, 0, kBuf);
                std::memcpy(buf, data, static_cast<size_t>(n));
                data = buf;
            }
        } else if (remaining >= kBuf) {
            std::memcpy(buf, data, kBuf);
            data = buf;
        } else {
            std::memset(buf, 0, kBuf);
            std::memcpy(buf, data, static_cast<size_t>(n));
            data = buf;
        }
        if (pos == 0) cur.Reset();
        const int k = decode_rec(data, cur, pos == 0, &more, &gap, &bad);
        if (k <= 0 || k > n) {
            // A record that is empty or longer than the data left is corrupt.
            // A non-positive length leaves the cursor at the end of the data
            // so that a caller that reads on cannot loop on the same bytes.
            cur.pos = static_cast<int16_t>(k > 0 ? pos + k : used);
            cur.last_len = static_cast<uint16_t>(k > 0 ? k : 0);
            result = kPackBadFlags;
            break;
        }
        cur.pos = static_cast<int16_t>(pos + k);
        cur.last_len = static_cast<uint16_t>(k);
        if (single_step) break;
    }
    // A corrupt record is reported as such, also when it followed a special
    // record (which would otherwise answer "not ready" and invite a retry).
    if (result < 0) return result;
    if (result == kPackOk && (gap || bad)) {
        cur.rec.result = kPackGap;
        return kPackGap;
    }
    if (more) return kPackNotReady;
    cur.rec.result = static_cast<uint16_t>(result);
    return result;
}

}  // namespace kelda
