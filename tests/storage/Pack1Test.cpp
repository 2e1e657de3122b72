/*
 * Tests the version-1 PACK codec. Records follow a block's start time as a flag byte, an optional
 * time field (nothing, a step count, or an absolute time), and a value delta. Status changes, gaps
 * and special records such as the period record are part of the stream too. The low-level tests
 * call EncodeTime, EncodeValue, DecodeValue, Quantize and EncodeStatus on RDSTAT or WRSTAT cursors
 * set up by hand. The others append samples through PackWriter and check that ReadAll on the block
 * it fills yields the same times, values, flags and statuses. Non-finite floats are checked
 * together with the log lines they produce.
 */
#include "storage/Pack1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PackTestUtil.h"
#include "platform/ScopedState.h"
#include "storage/PackWriter.h"
#include "texts/Txt.h"

namespace kelda {
namespace {

using namespace testing;

// The start time of every block here. Times in the tests are offsets from it.
constexpr uint32_t T0 = 1000000;

// Every encode and decode call in these tests goes through the codec returned here for version 1.
const PACK& P1() {
    return *PACK::ForVersion(1);
}

// The worked record run: 5, 10, 7, 9, 11, 14, 10 of a 16-bit variable with
// period 10, the last with an elided flag byte.
const std::vector<uint8_t> kGolden = {0xC1, 0x05, 0xC4, 0x02, 0xC5, 0xFD, 0x01,
                                      0xC1, 0x02, 0xC0, 0xC1, 0x03, 0x3C};
const int64_t kGoldenValues[] = {5, 10, 7, 9, 11, 14, 10};
// Runs parallel to kGoldenValues. The first step is two periods of 10 (T0 + 20), and each later
// step is one period.
const uint32_t kGoldenTimes[] = {T0, T0 + 20, T0 + 30, T0 + 40, T0 + 50, T0 + 60, T0 + 70};

TEST(Pack1Test, GoldenBlockDecodes) {
    DataBlk b = MakeBlock(1, 2, T0, kGolden, 10, T0 + 70);
    const PackVar var = VarOf(1, 2, 10);
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(s[i].status, 0) << i;
        EXPECT_EQ(s[i].time, kGoldenTimes[i]) << i;
        EXPECT_EQ(AsI(s[i].value), kGoldenValues[i]) << i;
    }
}

// The writer must produce exactly the golden bytes from the same samples. That ties the writer and
// the reader to one format, including the last record's elided flag byte.
TEST(Pack1Test, GoldenBlockReencodesByteForByte) {
    const PackVar var = VarOf(1, 2, 10);
    PackWriter w(var, [](const DataBlk&) {});
    for (size_t i = 0; i < 7; ++i)
        ASSERT_EQ(w.Append(kGoldenTimes[i], I(kGoldenValues[i]), 0xC0), 0);
    EXPECT_EQ(Used(w.Block()), kGolden);
    EXPECT_EQ(w.Block().EndTime(), T0 + 70);
    EXPECT_EQ(w.Block().Period(), 10);
}

TEST(Pack1Test, TimeCodes) {
    DataBlk b = MakeBlock(1, 4, T0, {}, 1);
    RDSTAT cur;
    cur.Init(&b, nullptr);
    uint8_t out[8] = {};
    // The first record after a block start has no time field.
    EXPECT_EQ(P1().EncodeTime(cur, out, true, T0 + 5000, 1), 0);
    EXPECT_EQ(cur.steps, 1);
    struct Case {
        uint32_t step;
        int code;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {1, 0, {}},  // same step count as before
        {255, 1, {0xFF}}, {256, 2, {0x01, 0x00}}, {65535, 2, {0xFF, 0xFF}},
        {65536, 3, {}},  // too many steps: absolute time
    };
    for (const Case& c : cases) {
        // base_time moves to t on every call, so each case's step is counted from the previous
        // record's time.
        const uint32_t t = cur.base_time + c.step;
        EXPECT_EQ(P1().EncodeTime(cur, out, false, t, 1), c.code) << c.step;
        // Code 3 writes t as 4 big-endian bytes and leaves steps at 1. Codes 1 and 2 write the
        // step count, one byte or two big-endian (256 is 0x01 0x00). Code 0 means the step count
        // equals the previous one.
        if (c.code == 3) {
            EXPECT_EQ(out[0] << 24 | out[1] << 16 | out[2] << 8 | out[3], static_cast<int>(t));
            EXPECT_EQ(cur.steps, 1);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
        }
        EXPECT_EQ(cur.base_time, t);
    }
    // Backwards and off-period steps are absolute too.
    EXPECT_EQ(P1().EncodeTime(cur, out, false, cur.base_time - 1, 1), 3);
    // With period 10, a step of 15 is not a whole number of periods, so the time must be absolute.
    cur.period = 10;
    EXPECT_EQ(P1().EncodeTime(cur, out, false, cur.base_time + 15, 10), 3);
}

TEST(Pack1Test, IntegerValueForms) {
    // The forms depend on the delta only; a 32-bit variable reads every one
    // of them back whole.
    const PackVar var = VarOf(1, 4);
    struct Case {
        int64_t delta;
        uint8_t flag;
        std::vector<uint8_t> bytes;
    };
    // prev_delta is 3, so a delta of 3 or -3 needs no bytes. The other deltas are stored in one,
    // two or four bytes, big-endian. For example, -200 is stored as 0x38, which is 56 = -200 +
    // 256, under flag 0xE1. 200 gets the same flag with 0xC8, and -40000 gets 0x63C0, which is
    // 25536 = 65536 - 40000.
    const Case cases[] = {
        {3, 0xC0, {}},   // the previous delta
        {-3, 0xE0, {}},  // its negation
        {-128, 0xC1, {0x80}},
        {200, 0xE1, {0xC8}},  // one byte with the range extension
        {-200, 0xE1, {0x38}},
        {1000, 0xC2, {0x03, 0xE8}},  // big-endian
        {40000, 0xE2, {0x9C, 0x40}},
        {-40000, 0xE2, {0x63, 0xC0}},
        {70000, 0xC3, {0x00, 0x01, 0x11, 0x70}},
    };
    for (const Case& c : cases) {
        RDSTAT cur;
        cur.Init(nullptr, &var);
        cur.codec = &P1();
        cur.prev_delta = I(3);
        uint8_t out[8] = {};
        uint8_t flag = 0;
        const int n = P1().EncodeValue(var, cur, out, &flag, I(c.delta));
        EXPECT_EQ(flag, c.flag) << c.delta;
        ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.delta;
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.delta;
        // The reader gets the delta back.
        cur.prev_sample_flag = flag;
        cur.prev_raw = 0;
        bool bad = false;
        EXPECT_EQ(P1().DecodeValue(out, cur, &bad), n);
        EXPECT_EQ(AsI(cur.rec.value), c.delta) << c.delta;
    }
}

TEST(Pack1Test, FloatDeltaWithoutResolutionIsStoredAsReversedBits) {
    const PackVar var = VarOf(1, 6);
    RDSTAT cur;
    cur.Init(nullptr, &var);
    cur.codec = &P1();
    uint8_t out[8] = {};
    uint8_t flag = 0;
    // The float 1.0f has bit pattern 0x3F800000. The two bytes written are its two high bytes in
    // reverse order, under the two-byte flag 0xE2.
    EXPECT_EQ(P1().EncodeValue(var, cur, out, &flag, D(1.0)), 2);
    EXPECT_EQ(flag, 0xE2);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x3F);
}

TEST(Pack1Test, IntegerResolutionRoundsAndHidesSmallChanges) {
    PackVar var = VarOf(1, 2);
    var.resolution = I(10);
    WRSTAT cur;
    cur.Init(nullptr, &var);
    bool changed = false;
    uint64_t stored, delta;
    // With resolution 10 and a cursor starting at 0, 34 is stored as 30 with a delta of 30. Then
    // 39 stays 30 with a delta of 0 and changed false. -34 gives -30, toward zero.
    EXPECT_EQ(P1().Quantize(var, cur, &changed, I(34), &stored, &delta), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(AsI(stored), 30);
    EXPECT_EQ(AsI(delta), 30);
    cur.rec.value = I(30);
    changed = false;
    EXPECT_EQ(P1().Quantize(var, cur, &changed, I(39), &stored, &delta), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(AsI(stored), 30);
    EXPECT_EQ(AsI(delta), 0);
    // Negative values round down to the multiple as well.
    changed = false;
    EXPECT_EQ(P1().Quantize(var, cur, &changed, I(-34), &stored, &delta), 0);
    EXPECT_EQ(AsI(stored), -30);
    // Unsigned bytes wrap their deltas in 8 bits.
    PackVar u = VarOf(1, 1);
    cur.Init(nullptr, &u);
    changed = false;
    // For code 1 the delta of 200 from 0 wraps to 200 - 256 = -56.
    EXPECT_EQ(P1().Quantize(u, cur, &changed, I(200), &stored, &delta), 0);
    EXPECT_EQ(AsI(delta), -56);
}

TEST(Pack1Test, UnsupportedTypeIsRefused) {
    PackVar var = VarOf(1, 0);
    WRSTAT cur;
    cur.Init(nullptr, &var);
    cur.rec.value = I(4);
    bool changed = false;
    uint64_t stored, delta;
    // A code-0 variable is refused. stored keeps the cursor's current value, 4.
    EXPECT_EQ(P1().Quantize(var, cur, &changed, I(9), &stored, &delta), kPackBadType);
    EXPECT_EQ(AsI(stored), 4);
}

TEST(Pack1Test, StatusRecords) {
    struct Case {
        uint16_t old_status, new_status;
        std::vector<uint8_t> bytes;
    };
    // Status bytes depend on the old status, so DecodeStatus needs that same old status to rebuild
    // the new one. The two-byte status 0x1234 is written low byte first, unlike value deltas.
    const Case cases[] = {
        {0x00C0, 0x0040, {0x97}},
        {0x00C0, 0x0000, {0x87}},
        {0x00C0, 0x1234, {0xB6, 0x34, 0x12}},
        {0x00C0, 0x01C0, {0xA6, 0x01}},
        {0x00C0, 0x00C1, {0x96, 0xC1}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {};
        const int n = P1().EncodeStatus(out, c.new_status, c.old_status);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
        uint16_t back = 0;
        EXPECT_EQ(P1().DecodeStatus(out, &back, c.old_status), n);
        EXPECT_EQ(back, c.new_status);
    }
}

TEST(Pack1Test, StatusChangesAndGapsRoundTripThroughTheWriter) {
    const PackVar var = VarOf(1, 4, 5);
    PackWriter w(var, [](const DataBlk&) {});
    ASSERT_EQ(w.Append(T0, I(1), 0xC0), 0);
    ASSERT_EQ(w.Append(T0 + 5, I(2), 0x40), 0);
    // AppendBreak writes a record that reads back with status kPackGap at its own time. The sample
    // after it keeps its absolute time and its flags 0x1040.
    ASSERT_EQ(w.AppendBreak(T0 + 100), 0);
    ASSERT_EQ(w.Append(T0 + 105, I(3), 0x1040), 0);
    DataBlk b = w.Block();
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].flags, 0x40u);
    EXPECT_EQ(s[1].time, T0 + 5);
    EXPECT_EQ(s[2].status, kPackGap);
    EXPECT_EQ(s[2].time, T0 + 100);
    EXPECT_EQ(s[3].time, T0 + 105);
    EXPECT_EQ(AsI(s[3].value), 3);
    EXPECT_EQ(s[3].flags, 0x1040u);
}

TEST(Pack1Test, PeriodBeyondSixteenBitsIsWrittenWithAbsoluteTimes) {
    // 86400 does not fit the signed 16-bit period fields; stepping in a
    // wrapped period would put every later record at a wrong time.
    const PackVar var = VarOf(1, 4, 86400);
    PackWriter w(var, [](const DataBlk&) {});
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(w.Append(T0 + i * 86400, I(i * 7 + 1), 0xC0), 0);
    DataBlk b = w.Block();
    const auto data = Used(b);
    // 7 needs one byte: flag, value, 4-byte absolute time.
    EXPECT_EQ(data[2] & 0x0C, 0x0C);
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].time, T0 + i * 86400);
        EXPECT_EQ(AsI(s[i].value), static_cast<int64_t>(i * 7 + 1));
    }
    // The period record writes 0 for such a period.
    WRSTAT cur;
    cur.Init(nullptr, &var);
    uint8_t out[4];
    // The period record is 3 bytes. Its low-byte-first 16-bit field holds 0 when the period
    // exceeds 32767.
    EXPECT_EQ(P1().EncodeSpecial(cur, out, false, 1, T0, I(86400)), 3);
    EXPECT_EQ(out[1] | out[2] << 8, 0);
}

TEST(Pack1Test, PeriodBelowOneCountsAsOne) {
    // A period of 0 in the variable still lets a step of 3 read back as T0 + 3.
    const PackVar var = VarOf(1, 4, 0);
    PackWriter w(var, [](const DataBlk&) {});
    ASSERT_EQ(w.Append(T0, I(1), 0xC0), 0);
    ASSERT_EQ(w.Append(T0 + 3, I(2), 0xC0), 0);
    DataBlk b = w.Block();
    auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].time, T0 + 3);
    // A block whose period field is 0 steps by 1.
    DataBlk z = MakeBlock(1, 4, T0, {0xC1, 0x01, 0xC5, 0x01, 0x04}, 0);
    s = ReadAll(z, &var);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].time, T0 + 4);
}

TEST(Pack1Test, SpecialRecordsOnRead) {
    LogCatcher log;
    const std::vector<uint8_t> data = {0xC1, 0x05,                    // 5 at T0
                                       0x81, 0x02, 0x00,              // period 2
                                       0x82, 0x00, 0x00, 0x00, 0x00,  // scale
                                       0x88,        // code 8: never written; a lone flag byte
                                       0xC4, 0x03,  // +5 after 3 steps of 2
                                       0x85,        // reset, more follows
                                       0xCD, 0x01, 0x00, 0x0F, 0x42, 0x50,  // 1 at an absolute time
                                       0x85};  // reset as the last record: nothing follows
    DataBlk b = MakeBlock(1, 4, T0, data, 10);
    const PackVar var = VarOf(1, 4, 10);
    // The period record changes the step from the block's 10 to 2, so 3 steps land at T0 + 6 and
    // not at T0 + 30. The scale record, the flag-8 byte and both resets produce no samples, and
    // the flag-8 byte is logged and skipped.
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].time, T0 + 6);
    EXPECT_EQ(AsI(s[1].value), 10);
    EXPECT_EQ(AsI(s[2].value), 1);
    EXPECT_EQ(s[2].time, 0x000F4250u);
    EXPECT_TRUE(log.Has("! Unrecognized flag 08 in"));
}

TEST(Pack1Test, FloatResolutionRoundsDeltas) {
    PackVar var = VarOf(1, 6);
    var.resolution = D(0.5);
    PackWriter w(var, [](const DataBlk&) {});
    // With resolution 0.5, the change from 1.0 to 1.2 is below one step, so the value stays 1.0.
    // The change to 2.6 (1.6) becomes 1.5, giving 2.5, and the reader sees the same quantized
    // values.
    ASSERT_EQ(w.Append(T0, D(1.0), 0xC0), 0);
    ASSERT_EQ(w.Append(T0 + 1, D(1.2), 0xC0), 0);
    EXPECT_EQ(AsD(w.Cursor().rec.value), 1.0);
    ASSERT_EQ(w.Append(T0 + 2, D(2.6), 0xC0), 0);
    EXPECT_EQ(AsD(w.Cursor().rec.value), 2.5);
    DataBlk b = w.Block();
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(AsD(s[0].value), 1.0);
    EXPECT_EQ(AsD(s[1].value), 1.0);
    EXPECT_EQ(AsD(s[2].value), 2.5);
}

TEST(Pack1Test, NonFiniteValueDoesNotPoisonTheValuesAfterIt) {
    // A reader cannot step on from NaN; the writer restarts the value chain.
    LogCatcher log;
    const PackVar var = VarOf(1, 6);
    PackWriter w(var, [](const DataBlk&) {});
    ASSERT_EQ(w.Append(T0, D(1.0), 0xC0), 0);
    // NaN is refused with kPackFloatErr but still leaves a gap record with a NaN value. The next
    // sample, 2.0, is then encoded so that it decodes whole rather than as a delta from NaN.
    EXPECT_EQ(w.Append(T0 + 1, D(std::numeric_limits<double>::quiet_NaN()), 0xC0), kPackFloatErr);
    ASSERT_EQ(w.Append(T0 + 2, D(2.0), 0xC0), 0);
    DataBlk b = w.Block();
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(AsD(s[0].value), 1.0);
    EXPECT_EQ(s[1].status, kPackGap);
    EXPECT_TRUE(std::isnan(AsD(s[1].value)));
    EXPECT_EQ(s[2].status, 0);
    EXPECT_EQ(AsD(s[2].value), 2.0);
    EXPECT_EQ(s[2].time, T0 + 2);
    EXPECT_TRUE(log.Has("Error \"INF\" while writting G.V.S"));
    // The line follows the message language, put back however the test ends.
    const uint32_t language = texts::MessageTexts().Id();
    // The restore runs on any exit from the test, including a failed ASSERT, so later tests get
    // the previous message table back.
    const kelda_test::AtScopeEnd restore(
        [language] { texts::MessageTexts().SetById(static_cast<int32_t>(language)); });
    // Switches the message table to id 21. The next catcher expects that table's text for the same
    // error.
    texts::MessageTexts().SetById(21);
    LogCatcher polish;
    PackWriter p(var, [](const DataBlk&) {});
    ASSERT_EQ(p.Append(T0, D(1.0), 0xC0), 0);
    EXPECT_EQ(p.Append(T0 + 1, D(std::numeric_limits<double>::quiet_NaN()), 0xC0), kPackFloatErr);
    EXPECT_TRUE(polish.Has("Błąd \"INF\" podczas zapisu G.V.S"))
        << ::testing::PrintToString(polish.Lines());
}

TEST(Pack1Test, RunOfNonFiniteValuesIsLoggedOnceWithItsCount) {
    LogCatcher log;
    const PackVar var = VarOf(1, 13);
    PackWriter w(var, [](const DataBlk&) {});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    uint32_t t = T0;
    ASSERT_EQ(w.Append(t++, D(1.0), 0xC0), 0);
    // 50 NaNs in a row after one finite value. Only the first NaN logs its two lines.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(w.Append(t++, D(nan), 0xC0), kPackFloatErr);
    // The first of the run gives its two lines, and nothing more until the run ends.
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_TRUE(log.Has("while writting G.V.S"));
    // The first finite value after the run adds one line with the run's length, 50.
    ASSERT_EQ(w.Append(t++, D(2.0), 0xC0), 0);
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines()[2], "50 non-finite values in a row while writing G.V.S");
    // A single non-finite value is no run: no count line after it.
    EXPECT_EQ(w.Append(t++, D(nan), 0xC0), kPackFloatErr);
    ASSERT_EQ(w.Append(t++, D(3.0), 0xC0), 0);
    EXPECT_EQ(log.Lines().size(), 5u);
}

}  // namespace
}  // namespace kelda
