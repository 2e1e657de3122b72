// The block writer driven record by record, as a variable's write path does:
// a record that exactly fills the data area is appended, one byte more is
// refused without touching the block, and a refused encoding changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "PackTestUtil.h"
#include "storage/PackWriter.h"
#include "tests/storage/PackWriterLevel.h"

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
    // Record, or PrepareRecord of a sample it finds significant.
    for (int over : {0, 1, 2, 3}) {
        const bool fused = over >= 2;
        DataBlk blk;
        PackWriter w(var, nullptr);
        w.StartAt(&blk, 1000);
        Pad(w, blk.Capacity() - static_cast<uint32_t>(n) + static_cast<uint32_t>(over & 1));
        const DataBlk before = blk;
        const WRSTAT cursor = w.Cursor();
        int enc = 0;
        PackWriter::Sample s{};
        if (fused) {
            ASSERT_EQ(w.PrepareRecord(1005, 0xC0, value, &s), 0);
            ASSERT_TRUE(s.significant);
        }
        const int r = fused ? s.recorded : w.Record(1005, 0xC0, value, &enc);
        if ((over & 1) == 0) {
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
            EXPECT_TRUE(SameWriterCursor(w.Cursor(), cursor));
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

// The write path rounds a value once to learn whether it is significant
// (Prepare) and stores it with Record: the second rounding is the first one
// again. A run of non-finite values counts each value once, so one NaN
// between finite values is no run to report (version 2; version 1 restarts
// its value chain after it).
TEST(PackWriterRecordTest, PrepareThenRecordRoundsEachValueOnce) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        PackVar var = VarOf(version, 13);
        var.resolution = D(0.5);
        DataBlk blk;
        PackWriter w(var, nullptr);
        w.StartAt(&blk, 1000);
        LogCatcher log;
        const double values[] = {1.0, std::numeric_limits<double>::quiet_NaN(), 2.0};
        for (int i = 0; i < 3; ++i) {
            bool significant = true;
            uint64_t stored = 0, delta = 0;
            ASSERT_EQ(w.Prepare(D(values[i]), &significant, &stored, &delta), 0);
            int enc = 0;
            ASSERT_EQ(w.Record(1000 + static_cast<uint32_t>(i), 0xC0, D(values[i]), &enc), 0);
            if (i == 1) {
                EXPECT_EQ(w.Cursor().nonfinite_run, 1u);
            }
        }
        // Version 1 rounds the value after a non-finite one again behind the
        // restart of its value chain, and counts it from the chain before.
        if (version == 2) {
            EXPECT_FALSE(log.Has("in a row"));
        }
    }
}

// Records after Prepare are the records the writer builds when it rounds on
// its own, byte for byte, whatever lies between (scale changes, new blocks).
TEST(PackWriterRecordTest, PreparedRecordsAreTheRecordsRoundedAgain) {
    struct Config {
        int version, code;
        double resolution, deadband;
    };
    const Config configs[] = {{1, 13, 0.1, 0}, {2, 13, 0.01, 0},  {2, 6, 0.1, 0.05},
                              {1, 6, 0, 0},    {2, 15, 5, 0},     {1, 4, 10, 0},
                              {2, 3, 0, 0},    {2, 13, 0, 0.001}, {1, 15, 100, 0}};
    for (const Config& c : configs) {
        SCOPED_TRACE(::testing::Message() << "v" << c.version << " type " << c.code);
        PackVar var = VarOf(c.version, c.code);
        const bool is_float = c.code == 6 || c.code == 13;
        var.resolution = is_float ? D(c.resolution) : I(static_cast<int64_t>(c.resolution));
        var.deadband = c.deadband;
        LogCatcher quiet;
        DataBlk a, b;
        PackWriter wa(var, nullptr), wb(var, nullptr);
        wa.StartAt(&a, 1000);
        wb.StartAt(&b, 1000);
        std::mt19937_64 rng(5);
        double x = 10;
        for (uint32_t i = 0; i < 400; ++i) {
            const uint32_t t = 1000 + i;
            x += std::normal_distribution<double>(0, 0.3)(rng);
            uint64_t v = is_float ? D(c.code == 6 ? static_cast<float>(x) : x)
                                  : I(static_cast<int64_t>(x * 100));
            if (rng() % 50 == 0 && is_float) v = D(std::numeric_limits<double>::quiet_NaN());
            bool sa = rng() % 10 == 0, sb = sa;
            uint64_t stored_a, delta_a, stored_b, delta_b;
            ASSERT_EQ(wa.Prepare(v, &sa, &stored_a, &delta_a), 0);
            ASSERT_EQ(wb.Prepare(v, &sb, &stored_b, &delta_b), 0);
            ASSERT_EQ(sa, sb);
            if (!sa) continue;
            // The second writer's rounding is forgotten: it rounds again.
            bool other = true;
            ASSERT_EQ(wb.Prepare(v ^ 1, &other, &stored_b, &delta_b), 0);
            int ea = 0, eb = 0;
            const int ra = wa.Record(t, 0xC0, v, &ea), rb = wb.Record(t, 0xC0, v, &eb);
            ASSERT_EQ(ra, rb);
            ASSERT_EQ(ea, eb);
            if (ra == PackWriter::kRecordNoRoom) {
                wa.StartAt(&a, t);
                wb.StartAt(&b, t);
            }
            ASSERT_EQ(Used(a), Used(b)) << "sample " << i;
        }
    }
}

// Begins blk at 1000 and records ten int32 samples into it, one a second.
void BeginWithTen(PackWriter& w, DataBlk& blk) {
    w.StartAt(&blk, 1000);
    int enc = 0;
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(w.Record(1000 + i, 0xC0, I(i * 3), &enc), 0);
}

// A block read back from a file is continued where it ended: the samples
// and breaks in it are counted, the last sample's time and status found, and
// the next sample reads back behind them.
TEST(PackWriterRecordTest, AResumedBlockCountsItsRecordsAndGoesOn) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const PackVar var = VarOf(version, 4);
        DataBlk blk;
        PackWriter w(var, nullptr);
        ASSERT_NO_FATAL_FAILURE(BeginWithTen(w, blk));
        int enc = 0;
        ASSERT_EQ(w.Special(4, 1010, 0, &enc), 0);
        for (uint32_t i = 0; i < 5; ++i)
            ASSERT_EQ(w.Record(1020 + i, i == 4 ? 0x00 : 0xC0, I(7), &enc), 0);
        DataBlk copy = blk;
        PackWriter again(var, nullptr);
        uint32_t records = 0, last_time = 0, last_status = 0;
        EXPECT_EQ(again.Resume(&copy, &records, &last_time, &last_status), kPackAfterEnd);
        EXPECT_EQ(records, 16u);
        EXPECT_EQ(last_time, 1024u);
        EXPECT_EQ(last_status & 0xFF, 0x00u);
        ASSERT_EQ(again.Record(1030, 0xC0, I(99), &enc), 0);
        const auto all = ReadAll(copy, &var);
        ASSERT_EQ(all.size(), 17u);
        EXPECT_EQ(all.back().time, 1030u);
        EXPECT_EQ(AsI(all.back().value), 99);
    }
}

// A block whose last value held on past its last record reads back one
// sample more, at its end time: a resumed writer tells, so that the sample
// can be kept before anything follows it.
TEST(PackWriterRecordTest, AResumedBlockTellsWhetherItsLastValueHeldToItsEnd) {
    struct Case {
        const char* name;
        uint32_t end;  // 0: as the last record left it
        bool ends_with_break;
        bool held;
    };
    const Case cases[] = {
        {"ends at its last record", 0, false, false},
        {"held for five seconds more", 1014, false, true},
        {"ends with a break", 1014, true, false},
    };
    for (int version : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "version " << version << ", " << c.name);
            const PackVar var = VarOf(version, 4);
            DataBlk blk;
            PackWriter w(var, nullptr);
            ASSERT_NO_FATAL_FAILURE(BeginWithTen(w, blk));
            int enc = 0;
            if (c.ends_with_break) {
                ASSERT_EQ(w.Special(4, 1012, 0, &enc), 0);
            }
            if (c.end != 0) blk.SetEndTime(c.end);
            const size_t read = ReadAll(blk, &var).size();
            DataBlk copy = blk;
            PackWriter again(var, nullptr);
            uint32_t records = 0, last_time = 0, last_status = 0;
            again.Resume(&copy, &records, &last_time, &last_status);
            EXPECT_EQ(again.HeldToEnd(), c.held);
            // What the reader shows: the records, and the held sample.
            EXPECT_EQ(read, 10u + (c.ends_with_break ? 1u : 0u) + (c.held ? 1u : 0u));
        }
    }
}

// A sensor delivers its reading already at the resolution and holds it for a
// while: the write path stores a record only when the reading moves to
// another multiple of the resolution, though the stored multiple seldom
// equals the reading bit for bit.
TEST(PackWriterRecordTest, AHeldReadingAtTheResolutionIsNoChange) {
    struct Case {
        int code;
        double resolution;
    };
    for (const Case c : {Case{6, 0.1}, Case{13, 0.1}, Case{6, 0.01}, Case{13, 0.01}}) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "version " << version << " type " << c.code
                                              << " resolution " << c.resolution);
            PackVar var = VarOf(version, c.code);
            var.resolution = D(c.resolution);
            PackWriterLevel w(var);
            w.Start(1000);
            std::mt19937 rng(7);
            int64_t index = 453;  // the reading in multiples of the resolution
            int64_t last_index = 0;
            int records = 0, changes = 0;
            for (uint32_t i = 0; i < 3000; ++i) {
                if (rng() % 4 == 0) index += rng() % 2 == 0 ? 1 : -1;
                double reading = static_cast<double>(index) * c.resolution;
                if (c.code == 6) reading = static_cast<float>(reading);
                if (i == 0 || index != last_index) ++changes;
                last_index = index;
                // Prepare's result, significance, stored value and delta,
                // then Record's result when significant (in a new block when
                // the last one is full).
                const std::vector<int64_t> r = w.Sample(1000 + i, D(reading), 0xC0, i == 0);
                ASSERT_EQ(r[0], 0) << "sample " << i;
                // Held or stored, the value is the reading within half a step.
                ASSERT_NEAR(AsD(static_cast<uint64_t>(r[2])), reading, c.resolution * 0.5)
                    << "sample " << i;
                if (r[1] == 0) continue;
                ++records;
                ASSERT_EQ(r[4], 0) << "sample " << i;
            }
            EXPECT_EQ(records, changes);
        }
    }
}

}  // namespace
}  // namespace kelda
