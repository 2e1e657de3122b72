/*
 * Checks the fixed-size records that GetVarInfo writes for one variable at sizes 26, 36, 46 and
 * 70, and how reader versions 7 and below remap the type bytes. It also checks that SetVarPars
 * reads these records back into another variable, that other sizes only clear the buffer, and what
 * GetArcInfo reports about the group. Expected records are built byte by byte with Bytes in
 * little-endian order. Info pre-fills the buffer with 0xEE, so bytes the call leaves alone stay
 * visible in the comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VarFixture.h"
#include "variables/Cnddscr.h"
#include "variables/VarInfo.h"

namespace {

using kelda::VAR;
using var_test::VarTest;

// Expected record bytes, put together field by field from the layout.
class Bytes {
public:
    // at() throws on an offset past the end, so a wrong layout offset fails loudly instead of
    // growing the buffer.
    explicit Bytes(size_t n, uint8_t fill = 0) : b_(n, fill) {}
    Bytes& U8(size_t at, uint8_t v) {
        b_.at(at) = v;
        return *this;
    }
    Bytes& U16(size_t at, uint16_t v) { return Le(at, v, 2); }
    Bytes& U32(size_t at, uint32_t v) { return Le(at, v, 4); }
    // Writes the IEEE bit pattern low byte first; for example, F64(14, 0.25) puts bytes 00 00 00
    // 00 00 00 D0 3F at 14..21.
    Bytes& F64(size_t at, double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return Le(at, u, 8);
    }
    Bytes& F32(size_t at, float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return Le(at, u, 4);
    }
    // Copies no terminator; the bytes that follow keep the fill value.
    Bytes& Text(size_t at, const char* s) {
        std::memcpy(&b_.at(at), s, std::strlen(s));
        return *this;
    }
    const std::vector<uint8_t>& Get() const { return b_; }

private:
    // Byte i is v >> 8i; for example, U16(18, 'H') writes 0x48 then 0x00.
    Bytes& Le(size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b_.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    std::vector<uint8_t> b_;
};

class VarInfoTest : public VarTest {
protected:
    // TANKLEVEL_ABCDEFGHIJ (20 characters), double, kind 'H', period 60,
    // retention 7200, step 5, DX 0.25, attributes 0x12345, condition.
    VAR* Sample(bool withCondition) {
        auto* g = Group(withCondition ? "G1" : "G2");
        // Type code 13 goes into flags, and the attributes are 0x12340.
        kelda::ArcVarConfig c = Rec(u"TANKLEVEL_ABCDEFGHIJ", 'H', 60, 5, 0.25, 13);
        c.SetPeriod(7200);
        c.SetAttributes(0x12340);
        if (withCondition) {
            c.SetCondition(u"LONG_CONDITION_NAME_X");
            c.SetSpanA(30);
            c.SetSpanB(40);
        }
        VAR* v = nullptr;
        EXPECT_EQ(VAR::CreateVar(&c, &v, g, 'W'), 0);
        return v;
    }
    // The call must return the requested size.
    static std::vector<uint8_t> Info(const VAR* v, int32_t size, uint16_t version,
                                     uint8_t fill = 0xEE) {
        std::vector<uint8_t> buf(static_cast<size_t>(size), fill);
        EXPECT_EQ(kelda::GetVarInfo(v, buf.data(), size, version), size);
        return buf;
    }
};

TEST_F(VarInfoTest, Record26) {
    VAR* v = Sample(true);
    Bytes want(26);
    // Layout: type byte, kind byte, then period, retention and step as 32-bit values, DX as a
    // double, and the attributes.
    want.U8(0, 13).U8(1, 'H').U32(2, 60).U32(6, 7200).U32(10, 5).F64(14, 0.25).U32(22, 0x12340);
    EXPECT_EQ(Info(v, 26, 8), want.Get());
    EXPECT_EQ(Info(v, 26, 7), want.Get());  // no mapping in this form
}

TEST_F(VarInfoTest, Record36NewAndOldReaders) {
    VAR* v = Sample(true);
    Bytes want(36);
    // The name is cut to 15 characters followed by a zero byte. The kind is 16-bit, the step is
    // 16-bit, DX is a float, and only the low 16 bits of the attributes (0x2340) are kept.
    want.Text(0, "TANKLEVEL_ABCDE").U8(16, 13).U8(17, 8).U16(18, 'H').U32(20, 60).U32(24, 7200);
    want.U16(28, 5).F32(30, 0.25f).U16(34, 0x2340);
    EXPECT_EQ(Info(v, 36, 8), want.Get());
    // For reader version 7 the type byte passes through OldReaderType (13 becomes 6), and byte 17
    // changes as well.
    want.U8(16, 6).U8(17, 4);
    EXPECT_EQ(Info(v, 36, 7), want.Get());
}

TEST_F(VarInfoTest, Record70KeepsCallerBytes) {
    VAR* v = Sample(true);
    Bytes want(70, 0);
    want.Text(0, "TANKLEVEL_ABCDE").U8(16, 13).U8(17, 8).U8(18, 'H').U8(19, 'H');
    want.U32(20, 60).U32(24, 7200).U16(28, 5).F64(30, 0.25).U32(38, 0x12340);
    want.U32(42, 0xEEEEEEEE);  // not written
    // The condition name is cut to 15 characters, followed by span A at 62 and span B at 66.
    want.Text(46, "LONG_CONDITION_").U32(62, 30).U32(66, 40);
    EXPECT_EQ(Info(v, 70, 8), want.Get());
    want.U8(16, 6).U8(17, 4);
    // Version 0 is mapped the same way as version 7.
    EXPECT_EQ(Info(v, 70, 0), want.Get());
}

TEST_F(VarInfoTest, Record70WithoutCondition) {
    VAR* v = Sample(false);
    std::vector<uint8_t> r = Info(v, 70, 8);
    for (size_t i = 46; i < 70; ++i) EXPECT_EQ(r[i], 0) << i;
}

TEST_F(VarInfoTest, Record46GivesTextHandles) {
    VAR* v = Sample(true);
    // The name and the condition are written as 32-bit text handles at 0 and 34, so the expected
    // record takes them from the result.
    std::vector<uint8_t> r = Info(v, 46, 7);
    Bytes want(46, 0);
    want.U8(4, 13).U8(5, 'H').U32(6, 60).U32(10, 7200).U32(14, 5).F64(18, 0.25);
    want.U32(26, 0x12340).U32(30, 0xEEEEEEEE).U32(38, 30).U32(42, 40);
    uint32_t nameHandle, condHandle;
    std::memcpy(&nameHandle, &r[0], 4);
    std::memcpy(&condHandle, &r[34], 4);
    want.U32(0, nameHandle).U32(34, condHandle);
    EXPECT_EQ(r, want.Get());
    std::u16string text;
    ASSERT_TRUE(kelda::InfoTextW(nameHandle, &text));
    EXPECT_EQ(text, u"TANKLEVEL_ABCDEFGHIJ");
    ASSERT_TRUE(kelda::InfoTextW(condHandle, &text));
    EXPECT_EQ(text, u"LONG_CONDITION_NAME_X");

    // The record sets another variable's parameters again.
    auto* g = Group("G3");
    VAR copy(g, u"", 'H');
    // The handles are resolved back into text, so the full 20-character name is restored instead
    // of a cut copy.
    EXPECT_EQ(kelda::SetVarPars(&copy, r.data(), 46), 46);
    EXPECT_EQ(copy.Name(), u"TANKLEVEL_ABCDEFGHIJ");
    EXPECT_EQ(copy.TypeCode(), 13);
    EXPECT_EQ(copy.Period(), 60);
    EXPECT_EQ(copy.TimeStep(), 5);
    EXPECT_EQ(copy.DX(), 0.25);
    ASSERT_NE(copy.Condition(), nullptr);
    EXPECT_EQ(copy.Condition()->SpanB(), 40u);

    // The handles die with the variable.
    delete v->Group();
    EXPECT_FALSE(kelda::InfoTextW(nameHandle, &text));
    EXPECT_FALSE(kelda::InfoTextW(condHandle, &text));
}

TEST_F(VarInfoTest, OtherSizesClearTheBuffer) {
    VAR* v = Sample(false);
    for (int32_t size : {20, 0, 25, 47, 71}) {
        std::vector<uint8_t> buf(80, 0xAB);
        EXPECT_EQ(kelda::GetVarInfo(v, buf.data(), size, 8), 0);
        // For size 25, bytes 0..24 are zeroed and 25..79 keep 0xAB; size 0 leaves the whole buffer
        // untouched.
        for (int32_t i = 0; i < 80; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], i < size ? 0 : 0xAB);
    }
}

TEST_F(VarInfoTest, OldReaderTypeTable) {
    // Codes 0..6 map to themselves, 13 and 15 map to 6, and every other code maps to 0.
    const uint8_t want[16] = {0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 6, 0, 6};
    for (uint8_t c = 0; c < 16; ++c) EXPECT_EQ(kelda::OldReaderType(c), want[c]) << int(c);
}

TEST_F(VarInfoTest, SmallRecordsSetParameters) {
    auto* g = Group("G");
    VAR v(g, u"X", 'D');
    Bytes r26(26);
    // The retention of 99 is given but dropped because the kind is 'M'.
    r26.U8(0, 4).U8(1, 'M').U32(2, 30).U32(6, 99).U32(10, 3).F64(14, 2.0).U32(22, 1);
    EXPECT_EQ(kelda::SetVarPars(&v, r26.Get().data(), 26), 26);
    EXPECT_EQ(v.TypeCode(), 4);
    EXPECT_EQ(v.Kind(), 'M');
    EXPECT_EQ(v.Period(), 30);
    EXPECT_EQ(v.Retention(), 0);  // kind 'M' keeps none
    EXPECT_EQ(v.TimeStep(), 3);
    EXPECT_EQ(v.DX(), 2.0);

    Bytes r36(36);
    // The kind field reads 'Y' here. Step 0xFFFF is read as signed -1 and becomes 1, and DX 2.6f,
    // stored through type 2, comes back as 3.0.
    r36.Text(0, "SHORT").U8(16, 2).U16(18, 'Y').U32(20, 15).U16(28, 0xFFFF).F32(30, 2.6f);
    EXPECT_EQ(kelda::SetVarPars(&v, r36.Get().data(), 36), 36);
    EXPECT_EQ(v.Name(), u"SHORT");
    EXPECT_EQ(v.TypeCode(), 2);
    EXPECT_EQ(v.TimeStep(), 1);  // signed -1 taken as 1
    EXPECT_EQ(v.DX(), 3.0);      // through the 16-bit integer type
    EXPECT_EQ(v.Condition(), nullptr);
}

TEST_F(VarInfoTest, ArcInfoOfTheGroup) {
    auto* g = Group("PLANT_A", "WRN", 'R');
    g->Net()->useTime = 8;
    g->SetStoreQuality(0x140);
    VAR* v = Make(g, u"Q", 'D', 'W');
    uint8_t buf[8];
    std::memset(buf, 0x55, sizeof buf);
    // Bytes 0..3 hold a handle to the group name. Byte 4 reflects useTime, byte 5 is the group's
    // access letter, and byte 6 is the low byte of the store quality (0x140 gives 0x40). Byte 7
    // keeps the caller's 0x55.
    EXPECT_EQ(kelda::GetArcInfo(v, buf), 8);
    uint32_t handle;
    std::memcpy(&handle, buf, 4);
    EXPECT_EQ(buf[4], 'Z');
    EXPECT_EQ(buf[5], 'R');
    EXPECT_EQ(buf[6], 0x40);
    EXPECT_EQ(buf[7], 0x55);
    std::string name;
    ASSERT_TRUE(kelda::InfoTextA(handle, &name));
    EXPECT_EQ(name, "PLANT_A");
    g->Net()->useTime = 5;
    // With useTime 5, byte 4 becomes '?' instead of 'Z'.
    EXPECT_EQ(kelda::GetArcInfoW(v, buf), 8);
    EXPECT_EQ(buf[4], '?');
}

}  // namespace
