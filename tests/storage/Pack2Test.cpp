#include "storage/Pack2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PackTestUtil.h"
#include "PackWriterLevel.h"
#include "storage/PackWriter.h"
#include "texts/Txt.h"

namespace kelda {
namespace {

using namespace testing;

constexpr uint32_t T0 = 1000000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const PACK& P2() {
    return *PACK::ForVersion(2);
}

// Worked integer run: +7 (compact), one step unchanged, +previous delta,
// -1 after 3 steps, +200 (two bytes), then quality 0 with one step.
const std::vector<uint8_t> kGoldenInt = {0x30, 0x41, 0x50, 0x23, 0x03,
                                         0x02, 0xC8, 0x00, 0x81, 0x01};
struct Expect {
    uint32_t time;
    double value;
    uint32_t status;
};
const Expect kGoldenIntRecords[] = {{T0, 7, 0x40C0},       {T0 + 1, 7, 0x40C0},
                                    {T0 + 2, 14, 0x40C0},  {T0 + 5, 13, 0x40C0},
                                    {T0 + 8, 213, 0x40C0}, {T0 + 9, 213, 0x4000}};

// Worked float run: 0.0 unchanged, +1.5 as a half-factor small step, +98.75
// as a two-byte logarithmic step of the factor, then +previous delta.
const std::vector<uint8_t> kGoldenFloat = {0x40, 0x29, 0x01, 0x02, 0x87, 0x3B, 0x50};
const Expect kGoldenFloatRecords[] = {
    {T0, 0.0, 0x40C0}, {T0 + 1, 1.5, 0x40C0}, {T0 + 2, 100.25, 0x40C0}, {T0 + 3, 199.0, 0x40C0}};

TEST(Pack2Test, GoldenIntegerBlockDecodes) {
    DataBlk b = MakeBlock(2, 4, T0, kGoldenInt);
    const PackVar var = VarOf(2, 4);
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 6u);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].status, 0) << i;
        EXPECT_EQ(s[i].time, kGoldenIntRecords[i].time) << i;
        EXPECT_EQ(AsI(s[i].value), static_cast<int64_t>(kGoldenIntRecords[i].value)) << i;
        EXPECT_EQ(s[i].flags, kGoldenIntRecords[i].status) << i;
    }
}

TEST(Pack2Test, GoldenIntegerBlockReencodesByteForByte) {
    const PackVar var = VarOf(2, 4);
    PackWriter w(var, [](const DataBlk&) {});
    for (const Expect& e : kGoldenIntRecords)
        ASSERT_EQ(
            w.Append(e.time, I(static_cast<int64_t>(e.value)), static_cast<uint16_t>(e.status)), 0);
    EXPECT_EQ(Used(w.Block()), kGoldenInt);
}

TEST(Pack2Test, GoldenFloatBlockDecodesAndReencodes) {
    for (int code : {13, 6}) {
        DataBlk b = MakeBlock(2, code, T0, kGoldenFloat);
        const PackVar var = VarOf(2, code);
        const auto s = ReadAll(b, &var);
        ASSERT_EQ(s.size(), 4u) << code;
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].status, 0);
            EXPECT_EQ(s[i].time, kGoldenFloatRecords[i].time);
            EXPECT_EQ(AsD(s[i].value), kGoldenFloatRecords[i].value) << code << " " << i;
        }
        PackWriter w(var, [](const DataBlk&) {});
        for (const Expect& e : kGoldenFloatRecords)
            ASSERT_EQ(w.Append(e.time, D(e.value), 0x40C0), 0);
        EXPECT_EQ(Used(w.Block()), kGoldenFloat) << code;
        // The adaptive factor follows the last delta.
        EXPECT_EQ(w.Cursor().factor, 98.75);
    }
}

TEST(Pack2Test, FlagEdgeCases) {
    const PackVar var = VarOf(2, 4);
    {
        // Compact +1 with a time step field.
        DataBlk b = MakeBlock(2, 4, T0, {0x25, 0x02});
        const auto s = ReadAll(b, &var);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(AsI(s[0].value), 1);
        EXPECT_EQ(s[0].time, T0 + 2);
    }
    {
        // 0x43: step count 3; 0x4F: a step field follows; 0x40 keeps it.
        DataBlk b = MakeBlock(2, 4, T0, {0x43, 0x4F, 0x05, 0x40});
        const auto s = ReadAll(b, &var);
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s[0].time, T0 + 3);
        EXPECT_EQ(s[1].time, T0 + 8);
        EXPECT_EQ(s[2].time, T0 + 13);
    }
    {
        // A one-byte status field 0x0E: (old & 0xAB03) | 0xC0.
        DataBlk b = MakeBlock(2, 4, T0, {0xC0, 0x0E});
        const auto s = ReadAll(b, &var);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].flags, (0x40C0u & 0xAB03u) | 0xC0u);
    }
}

TEST(Pack2Test, FlagTable) {
    int illegal = 0;
    for (int f = 0; f < 256; ++f) {
        EXPECT_EQ(DecodePackFlags2[f].flag, f);
        illegal += DecodePackFlags2[f].illegal;
    }
    // D5-D7 and the quality flags with value form 7.
    EXPECT_EQ(illegal, 11);
    EXPECT_EQ(DecodePackFlags2[0x80].quality, 0x00);
    EXPECT_EQ(DecodePackFlags2[0xA0].quality, 0x58);
    EXPECT_EQ(DecodePackFlags2[0xF1].quality, 0xC0);
    EXPECT_TRUE(DecodePackFlags2[0xC5].quality_byte);
    EXPECT_EQ(DecodePackFlags2[0x98].small_value, -1);
    EXPECT_EQ(DecodePackFlags2[0x96].small_value, 4);
    EXPECT_EQ(DecodePackFlags2[0x30].small_value, 7);
    EXPECT_EQ(DecodePackFlags2[0x22].small_value, -1);
    EXPECT_EQ(DecodePackFlags2[0x06].value_size, 8);
    EXPECT_EQ(DecodePackFlags2[0x8A].value_size, 9);
    EXPECT_EQ(DecodePackFlags2[0x8C].value_size, -9);
    EXPECT_TRUE(DecodePackFlags2[0x7F].brk);
    EXPECT_EQ(DecodePackFlags2[0xD4].scale_size, 8);
    EXPECT_EQ(DecodePackFlags2[0xDA].period_size, 2);
    EXPECT_EQ(DecodePackFlags2[0xDF].rate_size, 4);
    EXPECT_EQ(std::string(DecodePackFlags2[0x41].label), "T1 V0");
    EXPECT_EQ(std::string(DecodePackFlags2[0x7C].label), "T12 Break");
    EXPECT_EQ(std::string(DecodePackFlags2[0xD6].label), "!ILLEGALxD6");
    EXPECT_EQ(std::string(DecodePackFlags2[0xA3].label), "Tn Q58 V1B");
}

TEST(Pack2Test, StepFieldForms) {
    struct Case {
        int64_t steps;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {-1, {0x81, 0x40}},
        {-128, {0x80, 0x41}},
        {8191, {0xFF, 0x3F}},
        {8192, {0x80, 0x80, 0x01}},
        {4294967295, {0xFF, 0xBF, 0xFF, 0xFF, 0x1F}},
        {-4294967295, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {};
        const int n = PACK2::PutSteps(out, c.steps);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.steps;
        int64_t back = 0;
        EXPECT_EQ(PACK2::GetSteps(out, &back), n);
        EXPECT_EQ(back, c.steps);
    }
    // Minus zero reads as zero.
    const uint8_t minus_zero[] = {0x80, 0x40};
    int64_t back = 5;
    EXPECT_EQ(PACK2::GetSteps(minus_zero, &back), 2);
    EXPECT_EQ(back, 0);
    // No count needs more than 5 bytes or 32 bits: longer fields are illegal.
    const uint8_t six[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    const uint8_t wide[] = {0x80, 0x80, 0x80, 0x80, 0x7F};
    EXPECT_EQ(PACK2::GetSteps(six, &back), 0);
    EXPECT_EQ(PACK2::GetSteps(wide, &back), 0);
    uint8_t out[8];
    EXPECT_EQ(PACK2::PutSteps(out, int64_t{1} << 32), 0);
}

TEST(Pack2Test, OverlongStepFieldIsAnIllegalRecord) {
    const PackVar var = VarOf(2, 4);
    DataBlk b = MakeBlock(2, 4, T0, {0x4F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
    RDSTAT cur;
    cur.Init(&b, &var);
    EXPECT_EQ(cur.DecodeNext(), kPackBadFlags);
    // The largest legal count wraps the time around.
    DataBlk c = MakeBlock(2, 4, T0, {0x4F, 0xFF, 0xBF, 0xFF, 0xFF, 0x1F}, 1, T0 - 1);
    const auto s = ReadAll(c, &var);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].time, T0 - 1);
}

TEST(Pack2Test, PeriodZeroFromADefinitionCountsAsOne) {
    const PackVar var = VarOf(2, 4);
    // D9 00: period 0; then +7 after a step field of 2.
    DataBlk b = MakeBlock(2, 4, T0, {0xD9, 0x00, 0x31, 0x02});
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].time, T0 + 2);
    EXPECT_EQ(AsI(s[0].value), 7);
}

TEST(Pack2Test, IllegalFlags) {
    LogCatcher log;
    const PackVar var = VarOf(2, 4);
    // An illegal definition is logged and skipped.
    DataBlk b = MakeBlock(2, 4, T0, {0xD5, 0x30});
    auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(AsI(s[0].value), 7);
    EXPECT_TRUE(log.Has("! Unrecognized flag D5 in G.V.S["));
    // A sample flag without a value form cannot be read past.
    DataBlk c = MakeBlock(2, 4, T0, {0x8E, 0x30});
    s = ReadAll(c, &var);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].status, kPackBadFlags);
}

TEST(Pack2Test, StepAndRateDefinitions) {
    struct Case {
        int code;
        int64_t value;
        std::vector<uint8_t> bytes;
        int64_t reads_as;
    };
    const Case cases[] = {
        {1, 0, {0xD8}, 1},
        {1, 1, {0xD8}, 1},
        {1, 60, {0xD9, 0x3C}, 60},
        {1, 3600, {0xDA, 0x3E, 0x0E}, 3600},
        {1, 100000, {0xDA, 0xA0, 0x19}, 100000},
        {1, 86401, {0xDB, 0x81, 0x51, 0x01, 0x00}, 86401},
        {8, 1, {0xDC}, 1},
        {8, 200, {0xDD, 0xC8}, 200},
        {8, 3600, {0xDE, 0x3E, 0x0E}, 3600},
    };
    const PackVar var = VarOf(2, 4);
    for (const Case& c : cases) {
        WRSTAT cur;
        cur.Init(nullptr, &var);
        uint8_t out[16] = {};
        const int n = P2().EncodeSpecial(cur, out, false, c.code, T0, I(c.value));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        EXPECT_EQ(c.code == 1 ? cur.period : static_cast<int64_t>(cur.rate), c.reads_as);
        EXPECT_EQ(cur.special, c.code);
    }
}

TEST(Pack2Test, ScaleDefinitions) {
    const PackVar iv = VarOf(2, 4);
    struct IntCase {
        int64_t value;
        std::vector<uint8_t> bytes;
        int64_t reads_as;
    };
    const IntCase int_cases[] = {
        {0, {0xD0}, 1},
        {-5, {0xD0}, 1},
        {10, {0xD1, 0x0A}, 10},
        {1000, {0xD2, 0xE8, 0x03}, 1000},
        {100000, {0xD3, 0xA0, 0x86, 0x01, 0x00}, 100000},
    };
    for (const IntCase& c : int_cases) {
        WRSTAT cur;
        cur.Init(nullptr, &iv);
        uint8_t out[16] = {};
        const int n = P2().EncodeSpecial(cur, out, false, 2, T0, I(c.value));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        EXPECT_EQ(AsI(cur.scale), c.reads_as);
    }
    PackVar i64 = VarOf(2, 15);
    WRSTAT cur;
    cur.Init(nullptr, &i64);
    uint8_t out[16] = {};
    EXPECT_EQ(P2().EncodeSpecial(cur, out, false, 2, T0, I(int64_t{1} << 40)), 9);
    EXPECT_EQ(out[0], 0xD4);
    EXPECT_EQ(AsI(cur.scale), int64_t{1} << 40);

    // Floats: 0.0, a short float (two bytes, then one byte while the
    // exponent stays), a float, a double.
    const PackVar fv = VarOf(2, 13);
    cur.Init(nullptr, &fv);
    struct FloatCase {
        double value;
        uint8_t flag;
    };
    const FloatCase float_cases[] = {{0.0, 0xD0},       {0.1, 0xD2},
                                     {0.2, 0xD1},       {static_cast<double>(1.0f / 3.0f), 0xD3},
                                     {1.0 / 3.0, 0xD4}, {0.375, 0xD1}};
    for (const FloatCase& c : float_cases) {
        std::memset(out, 0, sizeof out);
        EXPECT_GT(P2().EncodeSpecial(cur, out, false, 2, T0, D(c.value)), 0);
        EXPECT_EQ(out[0], c.flag) << c.value;
        EXPECT_EQ(AsD(cur.scale), c.value);
    }
}

TEST(Pack2Test, StatusForms) {
    const PackVar var = VarOf(2, 4);
    struct Case {
        uint16_t status;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0x40C0, {0x40}},                    // unchanged: a step flag
        {0x4000, {0x80}},                    // quality 0 in the flag
        {0x4058, {0xA0}},                    // quality 0x58 in the flag
        {0x0040, {0xC0, 0x09}},              // one status byte: code 0x40, bit 14 clear
        {0x40C4, {0xC0, 0xC0, 0xC4}},        // two bytes
        {0xC0C0, {0xC0, 0xA0, 0xC0, 0xC0}},  // bit 15 differs: three bytes
    };
    for (const Case& c : cases) {
        WRSTAT cur;
        cur.Init(nullptr, &var);
        uint8_t out[32] = {};
        const int n = P2().EncodeRec(var, cur, out, true, 0, cur.base_time, c.status, 0, 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << std::hex << c.status;
        EXPECT_EQ(cur.rec.status, c.status);
    }
}

TEST(Pack2Test, LogarithmicCodes) {
    EXPECT_EQ(PACK2::LogCode2(97.75), 0x3B87);
    EXPECT_EQ(PACK2::LogMagnitude2(0x3B87), 97.75);
    EXPECT_EQ(PACK2::LogCode1(97.75), 0x3D);
    EXPECT_EQ(PACK2::LogMagnitude1(0x3D), 96.0);
    EXPECT_EQ(PACK2::LogCode1(-1.0), 0x70);
    EXPECT_EQ(PACK2::LogMagnitude1(0x70), -1.0);
    // Tiny values give code 0, huge ones saturate.
    EXPECT_EQ(PACK2::LogCode1(1e-30), 0);
    EXPECT_EQ(PACK2::LogCode1(1e30), 0x3F);
    EXPECT_EQ(PACK2::LogCode2(1e300), 0x3FFF);
    EXPECT_EQ(PACK2::LogCode2(-1e-300), 0x4000);
}

TEST(Pack2Test, IntegerChangesAreStoredWithoutResolution) {
    // Read literally every change with resolution 0 or 1 would keep the last
    // value.
    for (int64_t res : {0, 1}) {
        PackVar var = VarOf(2, 4);
        var.resolution = I(res);
        WRSTAT cur;
        cur.Init(nullptr, &var);
        cur.rec.value = I(5);
        bool changed = false;
        uint64_t stored, delta;
        EXPECT_EQ(P2().Quantize(var, cur, &changed, I(9), &stored, &delta), 0);
        EXPECT_TRUE(changed);
        EXPECT_EQ(AsI(stored), 9);
        EXPECT_EQ(AsI(delta), 4);
    }
}

TEST(Pack2Test, IntegerResolutionRoundsHalfAwayFromZero) {
    struct Case {
        int code;
        int64_t res, last, value, stored;
        bool changed;
    };
    const Case cases[] = {
        {4, 10, 0, 34, 30, true},
        {4, 10, 0, 35, 40, true},
        {4, 10, 0, -35, -40, true},
        {4, 10, 30, 39, 30, false},      // a change of 9 is below the resolution
        {2, 10, 0, 32767, 32767, true},  // 32770 does not fit: kept as it came
        {15, 100, 0, INT64_MAX, INT64_MAX - 7, true},
    };
    for (const Case& c : cases) {
        PackVar var = VarOf(2, c.code);
        var.resolution = I(c.res);
        WRSTAT cur;
        cur.Init(nullptr, &var);
        cur.rec.value = I(c.last);
        bool changed = false;
        uint64_t stored, delta;
        EXPECT_EQ(P2().Quantize(var, cur, &changed, I(c.value), &stored, &delta), 0);
        EXPECT_EQ(changed, c.changed) << c.value;
        EXPECT_EQ(AsI(stored), c.stored) << c.value;
        EXPECT_EQ(AsI(delta), c.changed ? c.stored - c.last : 0) << c.value;
    }
}

TEST(Pack2Test, IntegerStepThatIsNoMultipleOfTheScaleIsAbsolute) {
    const PackVar var = VarOf(2, 4);
    WRSTAT cur;
    cur.Init(nullptr, &var);
    cur.scale = I(10);
    uint8_t out[32] = {};
    // 15 in steps of 10 would read back as 10.
    const int n = P2().EncodeRec(var, cur, out, true, 0, cur.base_time, 0x40C0, I(15), I(15));
    ASSERT_EQ(n, 9);
    EXPECT_EQ(out[0], 0x06);
    EXPECT_EQ(AsI(cur.prev_raw), 15);
    // A multiple takes the compact step.
    EXPECT_EQ(P2().EncodeRec(var, cur, out, false, 0, cur.base_time, 0x40C0, I(35), I(20)), 1);
    EXPECT_EQ(out[0], (2 + 17) << 1);
    EXPECT_EQ(AsI(cur.prev_raw), 35);
}

TEST(Pack2Test, FloatStepZeroWithinToleranceIsNoCompactCode) {
    PackVar var = VarOf(2, 13);
    var.deadband = 0.5;
    WRSTAT cur;
    cur.Init(nullptr, &var);
    cur.scale = D(1.0);
    uint8_t out[32] = {};
    // 0.3 rounds to 0 steps of 1.0, within the tolerance: no change at all
    // (a compact step 0 would read back as -1).
    const int n = P2().EncodeRec(var, cur, out, true, 0, cur.base_time, 0x40C0, D(0.3), D(0.3));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0], 0x40);
    EXPECT_EQ(AsD(cur.prev_raw), 0.0);
}

TEST(Pack2Test, NonFiniteValuesTakeTheAbsoluteFormAndDoNotStick) {
    for (int code : {13, 6}) {
        LogCatcher log;
        const PackVar var = VarOf(2, code);
        PackWriter w(var, [](const DataBlk&) {});
        const double values[] = {1.0, kNaN, kNaN, 2.0, kInf, -kInf, 3.0, 3.5};
        // A non-finite value is stored, and reported as a floating-point fault.
        const int results[] = {0, kPackFloatErr, kPackFloatErr, 0, kPackFloatErr, kPackFloatErr, 0,
                               0};
        uint32_t t = T0;
        for (size_t i = 0; i < std::size(values); ++i)
            ASSERT_EQ(w.Append(t++, D(values[i]), 0x40C0), results[i]) << values[i];
        // Each run of two is logged at its start and with its count at its end.
        EXPECT_EQ(log.Lines().size(), 4u);
        EXPECT_TRUE(log.Has("2 non-finite values in a row while writing G.V.S"));
        DataBlk b = w.Block();
        const auto s = ReadAll(b, &var);
        ASSERT_EQ(s.size(), std::size(values));
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].status, 0);
            const double got = AsD(s[i].value);
            if (std::isnan(values[i]))
                EXPECT_TRUE(std::isnan(got)) << code << " " << i;
            else
                EXPECT_EQ(got, values[i]) << code << " " << i;
        }
    }
}

TEST(Pack2Test, FloatRoundingFaultStoresTheExactValue) {
    LogCatcher log;
    PackVar var = VarOf(2, 13);
    var.resolution = D(1e-310);
    WRSTAT cur;
    cur.Init(nullptr, &var);
    bool changed = false;
    uint64_t stored, delta;
    EXPECT_EQ(P2().Quantize(var, cur, &changed, D(1e300), &stored, &delta), kPackFloatErr);
    EXPECT_EQ(AsD(stored), 1e300);
    EXPECT_TRUE(log.Has("while writting G.V.S"));
    // The line follows the message language. A new cursor: the fault goes on
    // in the first one, and a run is logged only at its start.
    texts::MessageTexts().SetById(21);
    LogCatcher polish;
    WRSTAT other;
    other.Init(nullptr, &var);
    EXPECT_EQ(P2().Quantize(var, other, &changed, D(1e300), &stored, &delta), kPackFloatErr);
    texts::MessageTexts().SetById(9);
    EXPECT_TRUE(polish.Has("Błąd \"")) << ::testing::PrintToString(polish.Lines());
    EXPECT_TRUE(polish.Has("\" podczas zapisu G.V.S"));
    EXPECT_FALSE(polish.Has("while writting"));
}

// The value form of the cursor's last record: of a plain flag (the small
// steps counted as one), or of a quality flag (offset by 16).
int ValueForm(uint8_t flag) {
    if (flag < 0x40) {
        const int v = (flag >> 1) & 31;
        return v < 4 ? v : 4;  // one-, two-byte step; float, double; small
    }
    if (flag < 0x80) return 5 + ((flag >> 4) & 3);  // same, +delta, -delta
    if ((flag & 0xF0) != 0xC0 && (flag & 0x10) != 0) return 16 + 4;
    return 16 + ((flag >> 1) & 7);
}

// Floats without a resolution are stored as they come, so they read back
// bit for bit (a float's as a float) in every value form: the small steps
// of half the factor, the logarithmic ones of one and two bytes (either
// sign of the magnitude, either of the offset), the repeat forms and both
// absolute ones, each with and without a status change in the record;
// written by the codec alone and through the writer's fast path.
TEST(Pack2Test, FloatsWithoutAScaleReadBackBitForBitInEveryValueForm) {
    for (int code : {13, 6}) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "type " << code << " fast path " << fast);
            const bool is_f = code == 6;
            const PackVar var = VarOf(2, code);
            PackWriterLevel w(var);
            w.UseFastPath(fast);
            std::mt19937_64 rng(static_cast<uint64_t>(code));
            const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
            uint32_t t = T0;
            w.Start(t);
            std::vector<double> sent;
            std::vector<uint16_t> statuses;
            std::set<int> forms;
            uint16_t status = 0x40C0;
            for (int i = 0; i < 6000; ++i) {
                const WRSTAT& c = w.Writer().Cursor();
                const double p = AsD(c.prev_raw), f = c.factor, pd = AsD(c.prev_delta);
                double x;
                switch (pick(8)) {
                    case 0: x = p + (pick(2) ? 0 : pick(2) ? pd : -pd); break;
                    case 1: x = p + (static_cast<int>(pick(29)) - 14) * f * 0.5; break;
                    case 2: {
                        const double m = PACK2::LogMagnitude1(static_cast<uint8_t>(pick(0x80)));
                        x = p + (pick(2) ? m * f - f : m * f + f);
                        break;
                    }
                    case 3: {
                        const double m = PACK2::LogMagnitude2(static_cast<uint16_t>(pick(0x8000)));
                        x = p + (pick(2) ? m * f - f : m * f + f);
                        break;
                    }
                    case 4: x = std::ldexp(static_cast<double>(pick(1u << 20)), -10); break;
                    default: x = p + std::normal_distribution<double>(0, 50)(rng); break;
                }
                // Kept within a range where the factor stays finite.
                if (!(std::fabs(x) < 1e12)) x = pick(1000);
                if (is_f) x = static_cast<float>(x);
                if (pick(10) == 0)
                    status = static_cast<uint16_t>(pick(3) ? 0x40C0 ^ pick(0x100) : 0x2345);
                const auto r = w.Sample(++t, D(x), status, true);
                ASSERT_EQ(r[0], 0);
                ASSERT_EQ(r[4], 0) << "sample " << i;
                sent.push_back(x);
                statuses.push_back(status);
                forms.insert(ValueForm(w.Writer().Cursor().cur_flag));
            }
            std::vector<DataBlk> blocks = w.Done();
            blocks.push_back(w.Block());
            std::vector<Sample> read;
            for (DataBlk& b : blocks) {
                const auto s = ReadAll(b, &var);
                read.insert(read.end(), s.begin(), s.end());
            }
            ASSERT_EQ(read.size(), sent.size());
            for (size_t i = 0; i < read.size(); ++i) {
                ASSERT_EQ(read[i].status, 0) << "sample " << i;
                ASSERT_EQ(read[i].value, D(sent[i])) << "sample " << i << ": " << sent[i];
                ASSERT_EQ(read[i].flags, statuses[i]) << "sample " << i;
            }
            // Every plain form, and with a status change the steps of the
            // factor, the repeats and both absolute forms.
            for (int form : {0, 1, 2, 3, 4, 5, 6, 7, 17, 18, 19, 20, 21, 22})
                EXPECT_TRUE(forms.count(form) || (is_f && (form == 3 || form == 20)))
                    << "form " << form;
        }
    }
}

TEST(Pack2Test, BreaksAndNegativeSteps) {
    const PackVar var = VarOf(2, 4, 10);
    PackWriter w(var, [](const DataBlk&) {});
    ASSERT_EQ(w.Append(T0, I(1), 0x40C0), 0);
    ASSERT_EQ(w.Append(T0 + 30, I(2), 0x40C0), 0);
    ASSERT_EQ(w.AppendBreak(T0 + 100), 0);
    ASSERT_EQ(w.Append(T0 - 50, I(3), 0x40C0), 0);
    ASSERT_EQ(w.Append(T0 + 2000000, I(4), 0x40C0), 0);
    DataBlk b = w.Block();
    // The period definition comes first.
    EXPECT_EQ(b.Data()[0], 0xD9);
    EXPECT_EQ(b.Data()[1], 10);
    const auto s = ReadAll(b, &var);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[1].time, T0 + 30);
    EXPECT_EQ(s[2].status, kPackGap);
    EXPECT_EQ(s[2].time, T0 + 100);
    EXPECT_EQ(s[3].time, T0 - 50);
    EXPECT_EQ(AsI(s[3].value), 3);
    EXPECT_EQ(s[4].time, T0 + 2000000);
}

}  // namespace
}  // namespace kelda
