// Golden bytes of the questions, answers and link records: each layout is
// filled with known field values and compared, byte by byte, with the
// offsets and widths that the wire carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "network/Kelxnet.h"
#include "network/Net.h"
#include "network/Server.h"

namespace {

using namespace kelda;
using Bytes = std::vector<uint8_t>;

// Copies the object's bytes as they lie in memory, padding and all, so each comparison with Wire
// below also checks that sizeof matches the wire width. The expected bytes put the low byte first,
// so the tests assume a little-endian host.
template <class T>
Bytes BytesOf(const T& value) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// The expected record: size zero bytes with the listed bytes at their offsets.
Bytes Wire(size_t size, std::vector<std::pair<size_t, Bytes>> fields) {
    // Every byte that no field names stays zero, which matches the value-initialised structs whose
    // unset fields are zero. Offsets and lengths are not checked against size.
    Bytes b(size, 0);
    for (auto& [offset, bytes] : fields) std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
}

// Gives the characters without a closing zero; any zero after them comes from Wire's zero fill.
Bytes Text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

template <class T>
void Name(T& field, const char* s) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, s, std::strlen(s));
}

TEST(Layout, ConnectMessageAndLinkMessages) {
    ConnectMessage m{};
    m.type = 3;
    m.linkId = 0x0102;
    m.linkWord = 0x0304;
    m.bufferLength = 0x2000;
    Name(m.computer, "PC1");
    Name(m.program, "KELDA");
    Name(m.resource, "GRP");
    m.request = 0x0A0B;
    m.clients = 0x0C0D;
    m.protocol = 0x0600;
    m.pack = 2;
    m.flags = 0x00A1;
    // Traced: type 3 at 0, linkId 0x0102 as 02 01 at 1, linkWord at 3, bufferLength 0x2000 as 00
    // 20 at 5, byte 7 zero. The three 16-byte names sit at 8, 24 and 40. Request, clients and
    // protocol follow at 56, 58 and 60, pack's 2 at 62, and flags' 0xA1 at 64. Bytes 66 to 69 stay
    // zero.
    EXPECT_EQ(BytesOf(m), Wire(70, {{0, {3, 0x02, 0x01, 0x04, 0x03, 0x00, 0x20}},
                                    {8, Text("PC1")},
                                    {24, Text("KELDA")},
                                    {40, Text("GRP")},
                                    {56, {0x0B, 0x0A, 0x0D, 0x0C, 0x00, 0x06, 0x02, 0x00, 0xA1}}}));

    LinkAnswerMessage a{};
    a.type = 4;
    a.linkId = 7;
    a.serverLinkId = 0x0302;
    a.bufferLength = 8192;
    a.request = 9;
    // Type at 0, linkId 7 over 1 and 2, serverLinkId 0x0302 as 02 03 at 3, bufferLength 8192 as 00
    // 20 at 5, byte 7 zero, and request at 8.
    EXPECT_EQ(BytesOf(a), Wire(10, {{0, {4, 7, 0, 2, 3, 0x00, 0x20}}, {8, {9, 0}}}));

    LinkStateMessage s{9, 0x1234, 1};
    EXPECT_EQ(BytesOf(s), (Bytes{9, 0x34, 0x12, 1, 0}));

    ProfileAggrsHeader p1{1, 1, 0x0102, 0x0304};
    EXPECT_EQ(BytesOf(p1), (Bytes{1, 1, 2, 1, 4, 3}));
    // Two single bytes, then 16-bit words: 3 as 03 00 and 0x0105 as 05 01, then 1 and 2.
    ProfileAllAggrsHeader p2{2, 0, 3, 0x0105, 1, 2};
    EXPECT_EQ(BytesOf(p2), (Bytes{2, 0, 3, 0, 5, 1, 1, 0, 2, 0}));
}

TEST(Layout, TagsAndClassicQuestions) {
    // Ten bytes in all: a 32-bit word, two 16-bit words and two single bytes, with no gap between
    // them.
    const ChanTag tag{0x11223344, 0x5566, 0x7788, 13, 8};
    EXPECT_EQ(BytesOf(tag), (Bytes{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 13, 8}));
    EXPECT_EQ(BytesOf(VarTag{0x01020304}), (Bytes{4, 3, 2, 1}));

    // A code byte and three 16-bit words, seven bytes, which every classic question below starts
    // with.
    const ClassicHeader h{8, 0x0201, 0x0403, 0x0605};
    const Bytes head = {8, 1, 2, 3, 4, 5, 6};
    QSeekQuestion seek{h, 0x0A09, 0xAABBCCDD, -1};
    // After the header: a 16-bit word at 7, a 32-bit word at 9, and -1 as the single byte 0xFF at
    // 13, so the record is 14 bytes.
    EXPECT_EQ(BytesOf(seek), Wire(14, {{0, head}, {7, {9, 0x0A, 0xDD, 0xCC, 0xBB, 0xAA, 0xFF}}}));

    QOpenQuestion open{};
    open.head = h;
    open.head.code = 2;
    Name(open.name, "ABCDEFGHIJKLMNOP");  // 16 characters, no zero byte
    open.kind = 'D';
    open.time = 0x01020304;
    open.operation = 1;
    // The name fills 7 to 22, kind sits at 23, time 0x01020304 at 24 to 27, and operation at 28.
    EXPECT_EQ(BytesOf(open), Wire(29, {{0, {2, 1, 2, 3, 4, 5, 6}},
                                       {7, Text("ABCDEFGHIJKLMNOP")},
                                       {23, {'D', 4, 3, 2, 1, 1}}}));

    QWOpenQuestion wopen{h, 'M', 0x0A0B0C0D, 2};
    wopen.head.code = 6;
    EXPECT_EQ(BytesOf(wopen), Wire(13, {{0, {6, 1, 2, 3, 4, 5, 6, 'M', 0x0D, 0x0C, 0x0B, 0x0A, 2}}}));

    QCloseQuestion close{h, 0x0102};
    close.head.code = 4;
    EXPECT_EQ(BytesOf(close), (Bytes{4, 1, 2, 3, 4, 5, 6, 2, 1}));

    QVarInfoQuestion info{};
    info.code = 1;
    info.tag.var = 0x0A0B0C0D;
    Name(info.name, "V1");
    info.kind = 'Y';
    // The name field runs from 5 to 20, so kind lands at 21.
    EXPECT_EQ(BytesOf(info), Wire(22, {{0, {1, 0x0D, 0x0C, 0x0B, 0x0A, 'V', '1'}}, {21, {'Y'}}}));

    QWVarInfoQuestion winfo{5, {7}, 'B'};
    EXPECT_EQ(BytesOf(winfo), (Bytes{5, 7, 0, 0, 0, 'B'}));
}

TEST(Layout, ClassicAnswers) {
    const ClassicHeader h{66, 1, 2, 3};
    QTOpenAnswer topen{h, -104, 5, 1, 0x01020304, 8, 512};
    // Status -104 is 0xFF98 in two's complement, written 98 FF. The last field, 512, ends the
    // record as 00 02 at 19.
    EXPECT_EQ(BytesOf(topen),
              Wire(21, {{0, {66, 1, 0, 2, 0, 3, 0, 0x98, 0xFF, 5, 0, 1, 0, 4, 3, 2, 1, 8, 0, 0, 2}}}));

    QOpenAnswer oldopen{h, 0, 5, 0, 0x01020304, 300};
    oldopen.head.code = 2;
    // 300 is 0x012C, so it goes out as 2C 01 at 17. The 16-bit zero at 11 lies between the 5 and
    // the time.
    EXPECT_EQ(BytesOf(oldopen),
              Wire(19, {{0, {2, 1, 0, 2, 0, 3, 0}}, {9, {5, 0, 0, 0, 4, 3, 2, 1, 0x2C, 0x01}}}));

    QSeekAnswer seek{h, 8, 1, 0x0A0B0C0D, 17};
    seek.head.code = 8;
    EXPECT_EQ(BytesOf(seek), Wire(17, {{0, {8, 1, 0, 2, 0, 3, 0, 8, 0, 1, 0, 0x0D, 0x0C, 0x0B, 0x0A, 17, 0}}}));

    QCloseAnswer close{h, -128};
    close.head.code = 4;
    EXPECT_EQ(BytesOf(close), (Bytes{4, 1, 0, 2, 0, 3, 0, 0x80, 0xFF}));

    QVarInfoAnswer info{};
    info.code = 1;
    info.tag.var = 9;
    info.status = -129;
    info.info[0] = 0xAB;
    info.info[35] = 0xCD;
    // -129 is 0xFF7F. info holds 36 bytes from offset 7, so info[35] is the record's last byte,
    // 42.
    EXPECT_EQ(BytesOf(info), Wire(43, {{0, {1, 9, 0, 0, 0, 0x7F, 0xFF, 0xAB}}, {42, {0xCD}}}));

    QWVarInfoAnswer winfo{};
    winfo.code = 5;
    winfo.status = 3;
    winfo.info[25] = 0xEE;
    // info starts at 7, so info[25] is byte 32, the last of 33.
    EXPECT_EQ(BytesOf(winfo), Wire(33, {{0, {5, 0, 0, 0, 0, 3, 0}}, {32, {0xEE}}}));

    AUpdateAnswer up{16, 1, 2, 1, 0x01020304, 40, 0x05060708, 1.0f, 12};
    // 1.0f is 0x3F800000, written 00 00 80 3F at 17; the 12 follows at 21.
    EXPECT_EQ(BytesOf(up), Wire(23, {{0, {16, 1, 0, 2, 0, 1, 0, 4, 3, 2, 1, 40, 0, 8, 7, 6, 5}},
                                     {17, {0x00, 0x00, 0x80, 0x3F, 12, 0}}}));
    AWUpdateAnswer wup{48, 1, 2, 0, 0x01020304, 40, 0x05060708, 1.0, 12};
    // The double 1.0 is 0x3FF0000000000000, so only its top two bytes, F0 3F, are non-zero.
    EXPECT_EQ(BytesOf(wup), Wire(27, {{0, {48, 1, 0, 2, 0, 0, 0, 4, 3, 2, 1, 40, 0, 8, 7, 6, 5}},
                                      {17, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 12, 0}}}));
}

TEST(Layout, ExtendedQuestions) {
    QxVarInfoQuestion info{};
    info.code = 17;
    info.tagLength = 4;
    Name(info.name, "N");
    info.kind = 'D';
    EXPECT_EQ(BytesOf(info), Wire(19, {{0, {17, 4, 'N'}}, {18, {'D'}}}));
    EXPECT_EQ(BytesOf(QxWVarInfoQuestion{51, 4, 'P'}), (Bytes{51, 4, 'P'}));

    QxQOpenQuestion qopen{};
    qopen.code = 21;
    qopen.tagLength = 10;
    qopen.kind = 'D';
    qopen.quality1 = 1.0f;
    qopen.quality2 = 2.0f;
    EXPECT_EQ(BytesOf(qopen), Wire(27, {{0, {21, 10}}, {18, {'D', 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}}}));
    QxWOpenQuestion wopen{53, 10, 'B', 1.0f, 1.0f};
    EXPECT_EQ(BytesOf(wopen), (Bytes{53, 10, 'B', 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F}));

    EXPECT_EQ(BytesOf(QxChanQuestion{20, 10, 0x01020304}), (Bytes{20, 10, 4, 3, 2, 1}));
    EXPECT_EQ(BytesOf(QxSeekQuestion{24, 10, 0x01020304, 0x0A0B0C0D, -2}),
              (Bytes{24, 10, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0xFE}));
    EXPECT_EQ(BytesOf(QxReadQuestion{68, 10, 7, 0x01020304, 0x05060708, 42}),
              (Bytes{68, 10, 7, 0, 0, 0, 4, 3, 2, 1, 8, 7, 6, 5, 42, 0}));
    EXPECT_EQ(BytesOf(QxReadOnQuestion{40, 10, 7, -1}), (Bytes{40, 10, 7, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(BytesOf(QxUpdateQuestion{65, 10, 7, 42}), (Bytes{65, 10, 7, 0, 0, 0, 42, 0, 0, 0}));
    // The 64-bit word lies at 10, low byte first, and 3600 (0x0E10) follows at 18. The bytes from
    // 20 stay zero until the 24 at 26.
    EXPECT_EQ(BytesOf(QxReadAggrQuestion{84, 10, 7, 0x0A0B0C0D, 0x0102030405060708, 3600, 24}),
              Wire(30, {{0, {84, 10, 7, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}},
                        {10, {8, 7, 6, 5, 4, 3, 2, 1, 0x10, 0x0E}},
                        {26, {24}}}));
}

TEST(Layout, ExtendedAnswersAndRecords) {
    QxVarInfoAnswer info{};
    info.code = 17;
    info.tagLength = 4;
    info.status = -104;
    info.info[35] = 0x77;
    EXPECT_EQ(BytesOf(info), Wire(40, {{0, {17, 4, 0x98, 0xFF}}, {39, {0x77}}}));
    QxWVarInfoAnswer winfo{};
    winfo.code = 51;
    winfo.info[0] = 1;
    EXPECT_EQ(BytesOf(winfo), Wire(30, {{0, {51, 0, 0, 0, 1}}}));
    EXPECT_EQ(BytesOf(QxOpenAnswer{18, 10, -127, 0x01020304}), (Bytes{18, 10, 0x81, 0xFF, 4, 3, 2, 1}));
    EXPECT_EQ(BytesOf(QxStatusAnswer{34, 10, -128}), (Bytes{34, 10, 0x80, 0xFF}));
    EXPECT_EQ(BytesOf(QxReadAnswer{100, 10, 0, 32}), (Bytes{100, 10, 0, 0, 32, 0}));
    EXPECT_EQ(BytesOf(QxUpdateAnswer{97, 10, 12, 0x01020304, 5}),
              (Bytes{97, 10, 12, 0, 4, 3, 2, 1, 5, 0}));
    // -202 is 0xFF36.
    EXPECT_EQ(BytesOf(QxReadAggrAnswer{84, 10, -202, 0}), (Bytes{84, 10, 0x36, 0xFF, 0, 0, 0, 0}));

    EXPECT_EQ(BytesOf(UpdExt{0x01020304, 1.0f, 9}), (Bytes{4, 3, 2, 1, 0, 0, 0x80, 0x3F, 9, 0}));
    EXPECT_EQ(BytesOf(UpdQExt{0x01020304, 1.0f, 0, 0x4000}),
              (Bytes{4, 3, 2, 1, 0, 0, 0x80, 0x3F, 0, 0, 0x00, 0x40}));
    EXPECT_EQ(BytesOf(UpdExt64{0x01020304, 0x4000, 9, 1.0}),
              (Bytes{4, 3, 2, 1, 0x00, 0x40, 9, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

// Get succeeds only while offset plus the type's size stays within the 69 bytes. 0+70 fails, 8+16
// passes, 68+2 fails and 67+2 passes. A null buffer has nothing to read at all. Even a zero-length
// Has at 70 is past the end. From beyond the end yields an empty reader.
TEST(Layout, ReadersNeverReachPastTheReceivedBytes) {
    const Bytes shorter(69, 1);  // a link record one byte short
    ConnectMessage m{};
    EXPECT_FALSE(PacketIn(shorter.data(), shorter.size()).Get(0, &m));
    char name[16];
    EXPECT_TRUE(PacketIn(shorter.data(), shorter.size()).Get(8, &name));
    uint16_t word = 0;
    EXPECT_FALSE(PacketIn(shorter.data(), shorter.size()).Get(68, &word));
    EXPECT_TRUE(PacketIn(shorter.data(), shorter.size()).Get(67, &word));
    EXPECT_FALSE(PacketIn(nullptr, 10).Has(0, 1));
    EXPECT_FALSE(PacketIn(shorter.data(), shorter.size()).Has(70, 0));
    EXPECT_EQ(PacketIn(shorter.data(), shorter.size()).From(100).Size(), 0u);
}

}  // namespace
