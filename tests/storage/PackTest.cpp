// The common record walk, the version-0 codec and the pack cursor.
#include "storage/Pack.h"

#include <gtest/gtest.h>

#include <limits>

#include "LogCapture.h"
#include "PackTestUtil.h"
#include "storage/Pack2.h"
#include "storage/PackValue.h"

namespace kelda {
namespace {

using namespace testing;

constexpr uint32_t T0 = 1000000;

TEST(PackTest, CodecSettings) {
    struct Case {
        uint32_t version, steps_at_start, steps_after_jump, fixed_rate, period, status;
    };
    const Case cases[] = {{0, 1, 0, 0, 0, 0xC0}, {1, 1, 1, 0, 0, 0xC0}, {2, 0, 1, 1, 1, 0x40C0}};
    for (const Case& c : cases) {
        const PACK* p = PACK::ForVersion(c.version);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->kind, c.version);
        EXPECT_EQ(p->steps_at_start, c.steps_at_start);
        EXPECT_EQ(p->steps_after_jump, c.steps_after_jump);
        EXPECT_EQ(p->fixed_rate, c.fixed_rate);
        EXPECT_EQ(p->period_without_block, c.period);
        EXPECT_EQ(p->default_status, c.status);
    }
    EXPECT_EQ(PACK::ForVersion(3), nullptr);
    EXPECT_EQ(&PACK::Default(), PACK::ForVersion(2));
}

TEST(PackTest, UnsupportedOperationsAnswerMinus100) {
    const PACK& p0 = *PACK::ForVersion(0);
    const PACK& p2 = *PACK::ForVersion(2);
    PackVar var;
    WRSTAT cur;
    uint8_t out[32] = {};
    uint8_t flag = 0;
    bool changed = false;
    uint64_t a, b;
    EXPECT_EQ(p0.EncodeValue(var, cur, out, &flag, 0), kPackNotImpl);
    EXPECT_EQ(p0.EncodeTime(cur, out, false, 1, 1), kPackNotImpl);
    EXPECT_EQ(p0.EncodeSpecial(cur, out, false, 1, 1, 1), kPackNotImpl);
    EXPECT_EQ(p0.Quantize(var, cur, &changed, 0, &a, &b), kPackNotImpl);
    EXPECT_EQ(p0.EncodeRec(var, cur, out, true, 0, 1, 0, 0, 0), kPackNotImpl);
    EXPECT_EQ(p2.DecodeTime(out, cur, false, 0), kPackNotImpl);
    EXPECT_EQ(p2.EncodeStatus(out, 1, 2), kPackNotImpl);
}

TEST(PackTest, Pack0SamplesWithElidedFlag) {
    // C5 0A: w=1, time code 1, value +10; at the block start no time field.
    // 05 03: elided flag C5, data byte 05 + C0 = C5 (-59), 3 steps of 60.
    DataBlk b = MakeBlock(0, 4, T0, {0xC5, 0x0A, 0x05, 0x03}, 60);
    const auto s = ReadAll(b, nullptr);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].status, 0);
    EXPECT_EQ(s[0].time, T0);
    EXPECT_EQ(AsI(s[0].value), 10);
    EXPECT_EQ(s[1].status, 0);
    EXPECT_EQ(s[1].time, T0 + 180);
    EXPECT_EQ(AsI(s[1].value), 10 - 59);
}

TEST(PackTest, FirstRecordTakesTheBeginTimeWhateverItsTimeCode) {
    // Time code 3 would be 4 bytes; at the block start nothing is read.
    DataBlk b = MakeBlock(0, 4, T0, {0xCD, 0x07, 0xC1, 0x01}, 10);
    const auto s = ReadAll(b, nullptr);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].time, T0);
    EXPECT_EQ(AsI(s[0].value), 7);
    // Time code 0 then uses the step count 1 of the reset.
    EXPECT_EQ(s[1].time, T0 + 10);
    EXPECT_EQ(AsI(s[1].value), 8);
}

TEST(PackTest, Pack0RangeExtension) {
    struct Case {
        uint8_t byte;
        int64_t value;
    };
    // w=1 with bit 5: -256..-129 and 128..255.
    for (const Case& c : {Case{0x10, -240}, Case{0x90, 144}}) {
        DataBlk b = MakeBlock(0, 4, T0, {0xE1, c.byte});
        const auto s = ReadAll(b, nullptr);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(AsI(s[0].value), c.value);
    }
    // w=2 with bit 5: 0x8000 reads as 32768.
    DataBlk b = MakeBlock(0, 4, T0, {0xE2, 0x00, 0x80});
    EXPECT_EQ(AsI(ReadAll(b, nullptr).at(0).value), 32768);
}

TEST(PackTest, Pack0FloatValuesHaveSwappedHalves) {
    // 1.0f is 0x3F800000; with its 16-bit halves swapped 0x00003F80.
    DataBlk b = MakeBlock(0, 6, T0, {0xC3, 0x80, 0x3F, 0x00, 0x00});
    const auto s = ReadAll(b, nullptr);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(testing::AsD(s[0].value), 1.0);
}

TEST(PackTest, Pack0SpecialRecords) {
    LogCatcher log;
    const std::vector<uint8_t> data = {0xC1, 0x05,        // 5 at T0
                                       0x81, 0x1E, 0x00,  // period 30
                                       0xC5, 0x01, 0x02,  // +1 after 2 steps of 30
                                       0x88,  // code 8: no writer stores it; a lone flag byte
                                       0x84, 0x40, 0x42, 0x0F, 0x01,  // gap at 0x010F4240
                                       0xC1, 0x03,   // 3 (the gap cleared the value)
                                       0x85,         // reset
                                       0xC1, 0x09};  // 9
    DataBlk b = MakeBlock(0, 4, T0, data, 10);
    const auto s = ReadAll(b, nullptr);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(AsI(s[0].value), 5);
    EXPECT_EQ(s[1].time, T0 + 60);
    EXPECT_EQ(AsI(s[1].value), 6);
    EXPECT_EQ(s[2].status, kPackGap);
    EXPECT_EQ(s[2].time, 0x010F4240u);
    EXPECT_EQ(AsI(s[3].value), 3);
    // After a gap the step count is 0: time code 0 keeps the time.
    EXPECT_EQ(s[3].time, 0x010F4240u);
    EXPECT_EQ(AsI(s[4].value), 9);
    EXPECT_TRUE(log.Has("! Unrecognized flag 08 in"));
}

TEST(PackTest, EndTimeExtendsTheLastValueOnce) {
    DataBlk b = MakeBlock(2, 4, T0, {0x30}, 1, T0 + 500);
    b.Mgr().SetValue2(b.block, 4, I(7));
    const auto s = ReadAll(b, nullptr);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].time, T0);
    EXPECT_EQ(s[1].status, 0);
    EXPECT_EQ(s[1].time, T0 + 500);
    EXPECT_EQ(AsI(s[1].value), 7);
    // A block whose last stored value differs ends with its last record.
    b.Mgr().SetValue2(b.block, 4, I(8));
    EXPECT_EQ(ReadAll(b, nullptr).size(), 1u);
}

TEST(PackTest, EmptyBlockEndsAtOnce) {
    DataBlk b = MakeBlock(2, 4, T0, {}, 1, T0 + 500);
    RDSTAT cur;
    cur.Init(&b, nullptr);
    EXPECT_EQ(cur.DecodeNext(), kPackAfterEnd);
    EXPECT_EQ(cur.rec.result, kPackAfterEnd);
    EXPECT_EQ(cur.DecodeNext(), kPackAfterEnd);
}

TEST(PackTest, CorruptLengthsEndTheWalk) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t used;
    };
    const Case cases[] = {
        {{0xC1, 0x05, 0xC3, 0x00}, 4},  // 4-byte value field with 2 bytes left
        {{0x05}, 1},                    // elided flag at the block start: nothing to repeat
        {{0xC1, 0x05}, 469},            // used length beyond the data area
    };
    for (const Case& c : cases) {
        DataBlk b = MakeBlock(0, 4, T0, c.data);
        b.SetUsedLength(c.used);
        RDSTAT cur;
        cur.Init(&b, nullptr);
        int st = 0;
        int calls = 0;
        while (st >= 0 && st != kPackAfterEnd && calls < 10) {
            st = cur.DecodeNext();
            ++calls;
        }
        EXPECT_EQ(st, kPackBadFlags);
        // Reading on after the error never loops on the same bytes.
        const int again = cur.DecodeNext();
        EXPECT_TRUE(again == kPackAfterEnd || again == kPackBadFlags) << again;
        EXPECT_LE(cur.pos, static_cast<int>(b.Capacity()) + PACK::kMaxRecord);
    }
}

TEST(PackTest, CorruptRecordAfterASpecialRecordIsAnError) {
    // A period record, then a value field that runs past the data. Read
    // literally the walk would answer "not ready" (9) and invite a retry.
    DataBlk b = MakeBlock(0, 4, T0, {0x81, 0x0A, 0x00, 0xC3, 0x01});
    RDSTAT cur;
    cur.Init(&b, nullptr);
    EXPECT_EQ(cur.DecodeNext(), kPackBadFlags);
}

TEST(PackTest, SingleStepStopsOnSpecialRecords) {
    DataBlk b = MakeBlock(0, 4, T0, {0x81, 0x0A, 0x00, 0xC1, 0x04});
    RDSTAT cur;
    cur.Init(&b, nullptr);
    EXPECT_EQ(cur.codec->DecodeBlock(cur, true), kPackNotReady);
    EXPECT_EQ(cur.special, 1);
    EXPECT_EQ(cur.period, 10);
    EXPECT_EQ(cur.codec->DecodeBlock(cur, true), kPackOk);
    EXPECT_EQ(AsI(cur.rec.value), 4);
}

TEST(PackTest, CursorResetTakesCodecAndStateFromTheBlock) {
    DataBlk b = MakeBlock(2, 13, T0, {});
    PackVar var;
    var.type_code = 13;
    var.rate = 7;
    RDSTAT cur;
    cur.Init(&b, &var);
    EXPECT_EQ(cur.codec, PACK::ForVersion(2));
    EXPECT_EQ(cur.rec.status, 0x40C0u);
    EXPECT_EQ(cur.rate, 1u);
    EXPECT_EQ(cur.steps, 0);
    EXPECT_EQ(cur.period, 1);
    EXPECT_EQ(cur.rec.time, T0);
    EXPECT_EQ(cur.pos, -1);
    EXPECT_EQ(cur.factor, 1.0);

    DataBlk b1 = MakeBlock(1, 4, T0, {}, 30);
    cur.Init(&b1, &var);
    EXPECT_EQ(cur.codec, PACK::ForVersion(1));
    EXPECT_EQ(cur.rate, 7u);
    EXPECT_EQ(cur.period, 30);
    EXPECT_EQ(cur.rec.status, 0xC0u);
    // The block's type wins over the variable's for decoding.
    EXPECT_EQ(cur.type_code, 4);
    EXPECT_EQ(cur.rec.type_code, 13);
}

TEST(PackTest, CursorOfABlockWithoutCodecTakesTheGroupsCodec) {
    DataBlk b = MakeBlock(2, 4, T0, {});
    BlkPut32(b.block, 0x80000007);
    PackVar var;
    var.type_code = 4;
    var.pack_version = 1;
    RDSTAT cur;
    cur.Init(&b, &var);
    EXPECT_EQ(cur.codec, PACK::ForVersion(1));
    RDSTAT lone;
    lone.Init(nullptr, nullptr);
    EXPECT_EQ(lone.codec, PACK::ForVersion(2));
    EXPECT_EQ(lone.period, 1);
    EXPECT_EQ(lone.DecodeNext(), -105);
}

TEST(PackTest, CopyStateMakesANegativePositionZeroAndKeepsTheSpecialCode) {
    RDSTAT a;
    a.Init(nullptr, nullptr);
    a.special = 2;
    a.steps = 5;
    a.factor = 3.0;
    RDSTAT b;
    b.Init(nullptr, nullptr);
    b.special = 9;
    b.CopyState(a);
    EXPECT_EQ(b.pos, 0);
    EXPECT_EQ(b.steps, 5);
    EXPECT_EQ(b.factor, 3.0);
    EXPECT_EQ(b.special, 9);
}

TEST(PackTest, Label) {
    PackVar var;
    var.log_name = "GRP.TEMP.S";
    DataBlk b = MakeBlock(2, 4, 86400 + 3661, {0x30});
    b.cur_index = 0x1234;
    RDSTAT cur;
    cur.Init(&b, &var);
    EXPECT_EQ(cur.Label(), "GRP.TEMP.S[1980-01-02 01:01:01: 00001234.0]");
    cur.DecodeNext();
    EXPECT_EQ(cur.Label(), "GRP.TEMP.S[1980-01-02 01:01:01: 00001234.1]");
    RDSTAT lone;
    lone.Init(nullptr, nullptr);
    EXPECT_EQ(lone.Label(), "NULL[?: ?.0]");
}

// The shut-down report prints a decoder only when it was counted, with the
// time and correction per call.
TEST(PackDecodeStats, ReportNamesOnlyCountedDecodersPerCall) {
    kelda_test::LogCapture log;
    ReportDecodeStats();
    EXPECT_EQ(log.CountPrefix("PACK"), 0);

    DecodeStat& s2 = Pack2DecodeStat();
    s2.calls = 4;
    s2.total_ns = 1000;
    s2.correction_ns = 44;
    ReportDecodeStats();
    EXPECT_EQ(log.Count("PACK2::DecodeRec() speed 250 ns/call - correction 11"), 1)
        << ::testing::PrintToString(log.LogLines());
    EXPECT_EQ(log.CountPrefix("PACK::DecodeRec()"), 0);
    s2.calls = 0;
    s2.total_ns = 0;
    s2.correction_ns = 0;
}

TEST(PackValueTest, InlineShortFormsMatchTheTypeObjects) {
    using namespace packval;
    const uint64_t values[] = {0,
                               1,
                               I(-1),
                               200,
                               I(-129),
                               65535,
                               I(-40000),
                               0x89ABCDEF,
                               I(INT64_MIN),
                               I(INT64_MAX),
                               0x123456789ULL,
                               0x3FC00000,  // 1.5f as a 4-byte form
                               0xC0200000,  // -2.5f
                               D(1.5),
                               D(-2.25e9),
                               D(std::numeric_limits<double>::quiet_NaN()),
                               D(std::numeric_limits<double>::infinity())};
    for (int code = 0; code < 16; ++code) {
        const KeldaTypeClass* type = KeldaTypeClass::TypeOf(code);
        EXPECT_EQ(StorageCode(code), type->ShortCode()) << code;
        for (uint64_t v : values) {
            // A floating code holds a double; the bit patterns of integers
            // are tried as its values too.
            KeldaShort want_short;
            type->ToShort(Val(v), &want_short);
            EXPECT_EQ(ToShort(code, v), want_short) << code << " " << v;
            const uint32_t s = static_cast<uint32_t>(v);
            KeldaValue want;
            type->FromShort(&want, s);
            EXPECT_EQ(FromShort(code, s), Bits(want)) << code << " " << s;
        }
    }
}

}  // namespace
}  // namespace kelda
