// Block decoder under arbitrary bytes: whatever a block holds, reading it must
// end (after end, or an error) without reading outside the block, DecodeNext
// must leave the cursor as the codec's plain record walk does, and batch
// decoding must give what reading sample by sample gives.
//
// Input: byte 0 selects the cursor's variable (bit 2) and its group's pack
// version (bits 0-1), byte 1 the variable's value type; the rest is the block
// itself, version word included.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "storage/Blk.h"
#include "storage/Pack.h"
#include "storage/PackLog.h"

namespace {

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelda;
    static const bool quiet = (SetPackLogHook(&Quiet), true);
    (void)quiet;
    if (size < 2) return 0;
    PackVar var;
    var.pack_version = data[0] & 3;
    var.type_code = static_cast<int8_t>(data[1]);
    var.period = static_cast<int8_t>(data[1]);
    var.log_name = "FUZZ";
    // On the heap, block last: a read past the block leaves the allocation.
    auto blk = std::make_unique<DataBlk>();
    const size_t n = size - 2 < kBlkSize ? size - 2 : kBlkSize;
    std::memcpy(blk->block, data + 2, n);
    blk->CheckVersionEx("FUZZ");
    RDSTAT cur;
    cur.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
    // Every record is at least one byte long: a block yields at most as many
    // samples as it has bytes, plus the extension to its end time.
    int calls = 0;
    for (;;) {
        const int st = (data[0] & 8) ? cur.codec->DecodeBlock(cur, true) : cur.DecodeNext();
        if (st < 0 || st == kPackAfterEnd) break;
        if (++calls > static_cast<int>(kBlkSize) + 2) __builtin_trap();
    }
    RDSTAT copy;
    copy.Assign(cur);
    copy.DecodeNext();
    // DecodeNext (with its shortcut for the common records) and the codec's
    // plain record walk side by side: the same result and the same cursor,
    // bit for bit, after every call, also reading on after the end or an
    // error.
    {
        RDSTAT next, walk;
        next.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
        walk.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
        auto same = [](const RDSTAT& a, const RDSTAT& b) {
            return a.rec.time == b.rec.time && a.rec.value == b.rec.value &&
                   a.rec.type_code == b.rec.type_code && a.rec.status == b.rec.status &&
                   a.rec.result == b.rec.result && a.var == b.var && a.blk == b.blk &&
                   a.type_code == b.type_code && a.codec == b.codec && a.base_time == b.base_time &&
                   a.prev_raw == b.prev_raw && a.prev_delta == b.prev_delta && a.scale == b.scale &&
                   std::memcmp(&a.factor, &b.factor, sizeof a.factor) == 0 && a.steps == b.steps &&
                   a.period == b.period && a.rate == b.rate && a.pos == b.pos &&
                   a.special == b.special && a.last_len == b.last_len &&
                   a.prev_sample_flag == b.prev_sample_flag && a.cur_flag == b.cur_flag;
        };
        int ends = 0;
        for (int round = 0; round < static_cast<int>(kBlkSize) + 8 && ends < 3; ++round) {
            const int r = next.DecodeNext();
            const int w = walk.codec ? walk.codec->DecodeBlock(walk, false) : kPackNoBuffer;
            if (r != w || !same(next, walk)) __builtin_trap();
            if (w < 0 || w == kPackAfterEnd) ++ends;
        }
    }
    // Batches and DecodeNext give what the codec's record walk gives, sample
    // for sample, and stop with the same status.
    if (!(data[0] & 8)) {
        RDSTAT one, many, next;
        one.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
        many.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
        next.Init(blk.get(), (data[0] & 4) ? &var : nullptr);
        auto walk = [&one] {
            int r;
            do
                r = one.codec->DecodeBlock(one, false);
            while (r == kPackNotReady);
            return r;
        };
        auto same = [](const RDSTAT& a, uint64_t value) {
            // Which NaN a sum of NaNs gives is the compiler's choice.
            const bool is_float = a.rec.type_code == 6 || a.rec.type_code == 13;
            double x, y;
            std::memcpy(&x, &a.rec.value, 8);
            std::memcpy(&y, &value, 8);
            return a.rec.value == value || (is_float && std::isnan(x) && std::isnan(y));
        };
        PackSample out[kBlkSize + 2];
        int st = 0;
        const int batch = 1 + (data[0] >> 4);
        for (int round = 0; round < static_cast<int>(kBlkSize) + 2; ++round) {
            const int k = many.DecodeSamples(out, batch, UINT32_MAX, &st);
            for (int i = 0; i < k; ++i) {
                const int r = walk();
                if (r != out[i].result || one.rec.time != out[i].time || !same(one, out[i].value) ||
                    one.rec.status != out[i].status)
                    __builtin_trap();
                int n;
                do
                    n = next.DecodeNext();
                while (n == kPackNotReady);
                if (n != r || next.rec.time != one.rec.time || !same(one, next.rec.value) ||
                    next.rec.status != one.rec.status || next.pos != one.pos)
                    __builtin_trap();
            }
            if (k < batch) break;
        }
        const int r = walk();
        if (r != st || one.pos != many.pos) __builtin_trap();
    }
    return 0;
}
