// Decoding every record of a data block, as the tests that read files
// without the archive's own readers need it.
#pragma once

#include <cstdint>

#include "storage/Blk.h"
#include "storage/Pack.h"

namespace arctest {

// Hands every record of the block to each(record, status), in order. Gives
// 0 at the block's end, the codec's error where decoding failed, and -1
// where a thousand records came without an end (more than a block holds).
template <class Each>
int32_t DecodeRecords(kelda::DataBlk& block, const kelda::PackVar& pv, Each each) {
    kelda::RDSTAT cur;
    cur.Init(&block, &pv);
    for (int n = 0; n < 1000; ++n) {
        const int st = cur.DecodeNext();
        if (st == kelda::kPackAfterEnd) return 0;
        if (st < 0) return st;
        each(cur.rec, st);
    }
    return -1;
}

}  // namespace arctest
