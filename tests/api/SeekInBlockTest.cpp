// A cursor positioned forward inside its block (SeekDatInBlk, direction +1)
// lands on the sample that stepping record by record finds: the first at the
// time (the first after it once the cursor has a sample), or the last sample
// at the end of the data; on blocks with gaps in time, breaks and status
// changes, from a fresh cursor and from one inside the block.
#include <gtest/gtest.h>

#include <vector>

#include "api/ChanRead.h"
#include "storage/PackWriter.h"

namespace kelda {
namespace {

// What stepping the cursor on gives: the first sample later than until.
struct Found {
    int status;
    RDSTAT cur;
};
Found StepTo(RDSTAT cur, uint32_t until) {
    for (int i = 0; i < 2000; ++i) {
        RDSTAT next = cur;
        const int r = next.DecodeNext();
        if (r == kPackNotReady) {
            cur = next;
            continue;
        }
        if (r != kPackOk && r != kPackGap) return {kChanAfterEnd, cur};
        cur = next;
        if (cur.rec.time > until) return {r, cur};
    }
    return {kPackBadFlags, cur};
}

void ExpectSameCursor(const RDSTAT& a, const RDSTAT& b) {
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.rec.time, b.rec.time);
    EXPECT_EQ(a.rec.value, b.rec.value);
    EXPECT_EQ(a.rec.status, b.rec.status);
    EXPECT_EQ(a.rec.result, b.rec.result);
    EXPECT_EQ(a.prev_raw, b.prev_raw);
}

DataBlk Block(PackVar& var) {
    std::vector<DataBlk> blocks;
    PackWriter w(var, [&](const DataBlk& b) { blocks.push_back(b); });
    uint32_t t = 1000000;
    for (int i = 0; i < 150; ++i) {
        t += i % 17 == 0 ? 30 : 1;
        if (i % 41 == 40) w.AppendBreak(t++);
        w.Append(t, static_cast<uint64_t>(i % 9), i % 23 == 0 ? 0x4000 : 0x40C0);
    }
    w.Flush();
    return blocks.at(0);
}

TEST(SeekInBlockTest, ForwardSeekLandsWhereSteppingLands) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        PackVar var;
        var.type_code = 4;
        var.pack_version = version;
        var.name = "V";
        DataBlk b = Block(var);
        RDSTAT fresh;
        fresh.Init(&b, &var);
        const uint32_t first = b.BeginTime(), last = b.EndTime();
        for (uint32_t t = first; t <= last; ++t) {
            SCOPED_TRACE(t);
            // A fresh cursor: the first sample at t or later.
            RDSTAT cur = fresh;
            const Found want = StepTo(fresh, t - 1);
            EXPECT_EQ(SeekDatInBlk(nullptr, &cur, t, 1), want.status);
            ExpectSameCursor(cur, want.cur);
            // From a sample inside the block: the first one after t.
            RDSTAT inside = fresh;
            for (int k = 0; k < 20; ++k)
                inside.DecodeNext();
            // (Nothing comes after the block's end time: answered at once.)
            if (t < inside.rec.time || t == last) continue;
            const Found after = StepTo(inside, t);
            RDSTAT c2 = inside;
            EXPECT_EQ(SeekDatInBlk(nullptr, &c2, t, 1), after.status);
            ExpectSameCursor(c2, after.cur);
        }
    }
}

TEST(SeekInBlockTest, ForwardSeekPastTheDataStopsOnTheLastSample) {
    PackVar var;
    var.type_code = 4;
    var.pack_version = 2;
    var.name = "V";
    DataBlk b = Block(var);
    // The header's last value differs from the data's: no sample holds on
    // to the end time, which lies beyond the last record.
    b.SetEndTime(b.EndTime() + 100);
    b.Mgr().SetValue2(b.block, 4, 12345);
    RDSTAT cur;
    cur.Init(&b, &var);
    const Found want = StepTo(cur, b.EndTime());
    EXPECT_EQ(SeekDatInBlk(nullptr, &cur, b.EndTime() - 50, 1), kChanAfterEnd);
    ExpectSameCursor(cur, want.cur);
    EXPECT_EQ(cur.DecodeNext(), kPackAfterEnd);
}

}  // namespace
}  // namespace kelda
