// The block writer driven record by record, as a variable's write path does:
// a record that exactly fills the data area is appended, one byte more is
// refused without touching the block, and a refused encoding changes nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "PackTestUtil.h"
#include "storage/PackWriter.h"

namespace kelda {
namespace {

using namespace testing;

constexpr int kPeriod = 1;  // step records: 3 bytes each in version 1

// Pads a version-1 block with neutral records to exactly `bytes` bytes:
// step records (3 bytes) and scale records of the unchanged scale (5).
void Pad(PackWriter& w, uint32_t bytes) {
    int enc = 0;
    uint32_t fives = 0;
    while ((bytes - 5 * fives) % 3 != 0)
        ++fives;
    for (uint32_t i = 0; i < fives; ++i)
        ASSERT_EQ(w.Special(2, 1000, 0, &enc), 0);
    for (uint32_t i = 0; i < (bytes - 5 * fives) / 3; ++i)
        ASSERT_EQ(w.Special(1, 1000, kPeriod, &enc), 0);
}

TEST(PackWriterRecordTest, AnExactFitIsAppendedAndOneByteMoreIsRefused) {
    const PackVar var = VarOf(1, 13);
    const uint64_t value = D(12.5);
    // The sample's length behind some padding.
    int n = 0;
    {
        DataBlk blk;
        PackWriter w(var, nullptr);
        w.StartAt(&blk, 1000);
        Pad(w, 300);
        int enc = 0;
        ASSERT_EQ(w.Record(1005, 0xC0, value, &enc), 0);
        n = static_cast<int>(blk.UsedLength()) - 300;
    }
    ASSERT_GT(n, 1);
    for (int over : {0, 1}) {
        DataBlk blk;
        PackWriter w(var, nullptr);
        w.StartAt(&blk, 1000);
        Pad(w, blk.Capacity() - static_cast<uint32_t>(n) + static_cast<uint32_t>(over));
        const DataBlk before = blk;
        int enc = 0;
        const int r = w.Record(1005, 0xC0, value, &enc);
        if (over == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(blk.UsedLength(), blk.Capacity());
            // It reads back as the last sample of the block.
            const std::vector<Sample> all = ReadAll(blk, &var);
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back().time, 1005u);
            EXPECT_EQ(all.back().value, value);
        } else {
            EXPECT_EQ(r, PackWriter::kRecordNoRoom);
            EXPECT_EQ(std::memcmp(blk.block, before.block, kBlkSize), 0);
        }
    }
}

// Markers fill the area exactly: 156 step records of 3 bytes make 468; the
// next one-byte start record does not fit and leaves the block as it was.
TEST(PackWriterRecordTest, MarkersFillTheDataAreaToTheLastByte) {
    PackVar var = VarOf(1, 13);
    DataBlk blk;
    PackWriter w(var, nullptr);
    w.StartAt(&blk, 1000);
    int enc = 0;
    for (int i = 0; i < 156; ++i)
        ASSERT_EQ(w.Special(1, 1000, kPeriod, &enc), 0) << i;
    EXPECT_EQ(blk.UsedLength(), 468u);
    const DataBlk before = blk;
    EXPECT_EQ(w.Special(5, 1000, 0, &enc), PackWriter::kRecordNoRoom);
    EXPECT_EQ(w.Record(1001, 0xC0, D(1.0), &enc), PackWriter::kRecordNoRoom);
    EXPECT_EQ(std::memcmp(blk.block, before.block, kBlkSize), 0);
}

// A code the codec cannot encode gives its error; nothing is appended and
// the cursor stays where it was.
TEST(PackWriterRecordTest, ARefusedEncodingChangesNothing) {
    PackVar var = VarOf(1, 13);
    DataBlk blk;
    PackWriter w(var, nullptr);
    w.StartAt(&blk, 1000);
    int enc = 0;
    ASSERT_EQ(w.Record(1000, 0xC0, D(3.0), &enc), 0);
    const DataBlk before = blk;
    const uint32_t time = w.Cursor().rec.time;
    const uint8_t special = w.Cursor().special;
    EXPECT_LT(w.Special(3, 1001, 0, &enc), 0);
    EXPECT_EQ(w.Cursor().special, special);
    EXPECT_LT(enc, 1);
    EXPECT_EQ(std::memcmp(blk.block, before.block, kBlkSize), 0);
    EXPECT_EQ(w.Cursor().rec.time, time);
    // A variable without a value type has no sample encoding at all.
    PackVar none = VarOf(1, 0);
    DataBlk b2;
    PackWriter w2(none, nullptr);
    w2.StartAt(&b2, 1000);
    const uint32_t used = b2.UsedLength();
    EXPECT_LT(w2.Record(1000, 0xC0, 0, &enc), 0);
    EXPECT_EQ(b2.UsedLength(), used);
}

}  // namespace
}  // namespace kelda
