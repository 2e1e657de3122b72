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

// The block's used length (DataBlk::UsedLength) for a decoder called once per
// sample: the field read in place, without the manager's call. -1 for a block
// of another layout than version kVersion's (1 or 2).
template <uint32_t kVersion>
[[gnu::always_inline]] inline int UsedLengthIn(const DataBlk& blk) {
    static_assert(kVersion == 1 || kVersion == 2);
    if (blk.Mgr().Version() != kVersion) return -1;
    return BlkGet16(blk.block + (kVersion == 2 ? kBlk2UsedLength : kBlk1UsedLength));
}

// The start of a block's data area for a reader of one record, computed
// apart from the record's position: added to the position last, the address
// of the record waits for one add after the position (which the record
// before gives), not for the sum of the block's address, the data offset
// and the position. The empty asm keeps the compiler from adding them in
// another order.
[[gnu::always_inline]] inline const uint8_t* DataApart(const DataBlk& blk) {
    const uint8_t* data = blk.Data();
    asm("" : "+r"(data));
    return data;
}

// decode_rec(data, cur, at_start, more, gap, bad) as PACK::DecodeRec; with
// kInPlace it must not write into data.
// used is the block's used length (read once by a caller that walks many
// records).
template <bool kInPlace, class DecodeRecFn>
inline int WalkBlockUsed(RDSTAT& cur, bool single_step, int used, DecodeRecFn&& decode_rec) {
    constexpr int kMaxRecord = PACK::kMaxRecord;
    DataBlk& blk = *cur.blk;
    const int capacity = static_cast<int>(blk.Capacity());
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

template <bool kInPlace, class DecodeRecFn>
inline int WalkBlock(RDSTAT& cur, bool single_step, DecodeRecFn&& decode_rec) {
    if (!cur.blk) return kPackNoBuffer;
    return WalkBlockUsed<kInPlace>(cur, single_step, static_cast<int>(cur.blk->UsedLength()),
                                   decode_rec);
}

// The samples from the cursor on into out, as DecodeNext gives them one by
// one, in one loop with the block's used length read once (the block does
// not change meanwhile: its owner's lock or the reader's own copy). Stops
// after max samples, after the first sample later than until, or at a status
// other than 0 and 4, which *status then holds (else the last sample's).
// kInPlace as for WalkBlock. quick(out, n) may first decode samples of its
// own into out from n on, moving the cursor as the walk would, and returns
// how many.
template <bool kInPlace, class DecodeRecFn, class QuickFn>
inline int WalkSamplesWith(RDSTAT& cur, int used, PackSample* out, int max, uint32_t until,
                           int* status, DecodeRecFn&& decode_rec, QuickFn&& quick) {
    int n = 0;
    int st = kPackOk;
    // Each walk moves on by at least one record: bounded by the block.
    for (int guard = 0; n < max && guard < 2 * static_cast<int>(kBlkSize); ++guard) {
        const int q = quick(out, n);
        n += q;
        if (q > 0 && (cur.rec.time > until || n == max)) {
            st = kPackOk;
            break;
        }
        st = WalkBlockUsed<kInPlace>(cur, false, used, decode_rec);
        if (st == kPackNotReady) continue;
        if (st != kPackOk && st != kPackGap) break;
        out[n++] = {cur.rec.time, cur.rec.status, cur.rec.value, static_cast<uint16_t>(st)};
        if (cur.rec.time > until) break;
    }
    *status = st;
    return n;
}

template <bool kInPlace, class DecodeRecFn>
inline int WalkSamples(RDSTAT& cur, PackSample* out, int max, uint32_t until, int* status,
                       DecodeRecFn&& decode_rec) {
    if (!cur.blk) {
        *status = kPackNoBuffer;
        return 0;
    }
    return WalkSamplesWith<kInPlace>(cur, static_cast<int>(cur.blk->UsedLength()), out, max, until,
                                     status, decode_rec, [](PackSample*, int) { return 0; });
}

}  // namespace kelda
