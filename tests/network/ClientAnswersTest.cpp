// The client side of the protocol commands: the questions a network group
// writes for its channels and variables, and the answers it applies to them,
// each answer checked before it touches a channel.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/Chan.h"
#include "api/ChanNet.h"
#include "engine/Settings.h"
#include "common/Bremtime.h"
#include "include/kelda.h"
#include "network/Client.h"
#include "network/GrpLink.h"
#include "network/Net.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
#include "storage/PackWriter.h"
#include "variables/VarWrite.h"
#include "variables/VarFixture.h"

namespace {

using namespace kelda;
using Bytes = std::vector<uint8_t>;

class ClientAnswers : public var_test::VarTest {
protected:
    ClientAnswers() {
        CreateGlobalEvents();
        NetCmdTableInit();
        SetStopPhase(0);
        old_maker_ = SetGrpNetMaker(&GrpLink::Make);
        GrpRaw* g = Group("GRP", "WRN", 'N');
        link = dynamic_cast<GrpLink*>(g->Net());
        var = Make(g, u"FLOW", 'D', 'N');
        var->SetValueTypeCode(KT_DOUBLE);
        chan = Open(var, 1);
    }
    ~ClientAnswers() override {
        if (chan != nullptr && chan->users.load() > 0) ChanClose(chan);
        kelda_test::ForgetGroupsAndVars();
        SetGrpNetMaker(old_maker_);
        // The diagnostics a test turned on, off again however it ended.
        Settings().chan_diag.Set(0);
        Settings().net_diag.Set(0);
    }

    // The tag of the channel's newest question.
    Bytes Tag(uint16_t sequence, uint8_t size = 8) const {
        Bytes t(10, 0);
        PutU32(&t[0], ChanTagId(chan));
        PutU16(&t[4], chan->OpenSerial);
        PutU16(&t[6], sequence);
        t[8] = KT_DOUBLE;
        t[9] = size;
        return t;
    }
    // 12-byte records: time, f32 value, the status word without and the one
    // with the UTC flag.
    static Bytes Records12(int n, uint32_t t0) {
        Bytes r;
        for (int i = 0; i < n; ++i) {
            uint8_t rec[12];
            PutU32(rec, t0 + static_cast<uint32_t>(i));
            const float v = 1.5f + static_cast<float>(i);
            std::memcpy(rec + 4, &v, 4);
            PutU16(rec + 8, static_cast<uint16_t>(0x10 + i));
            PutU16(rec + 10, 0x4000);
            r.insert(r.end(), rec, rec + 12);
        }
        return r;
    }
    Bytes ReadAnswer(uint8_t code, int16_t status, int16_t count, const Bytes& tag, const Bytes& records) {
        Bytes a(6, 0);
        a[0] = code;
        a[1] = 10;
        PutU16(&a[2], static_cast<uint16_t>(status));
        PutU16(&a[4], static_cast<uint16_t>(count));
        a.insert(a.end(), tag.begin(), tag.end());
        a.insert(a.end(), records.begin(), records.end());
        return a;
    }
    Bytes UpdateAnswer(int16_t status, int32_t index, int16_t count, const Bytes& tag, const Bytes& records) {
        Bytes a(10, 0);
        a[0] = 65;
        a[1] = 10;
        PutU16(&a[2], static_cast<uint16_t>(status));
        PutU32(&a[4], static_cast<uint32_t>(index));
        PutU16(&a[8], static_cast<uint16_t>(count));
        a.insert(a.end(), tag.begin(), tag.end());
        a.insert(a.end(), records.begin(), records.end());
        return a;
    }
    // Walks one stream of answers as the link library delivers it; false when
    // the walk was stopped.
    bool Walk(const std::vector<Bytes>& answers, bool end = true) {
        Bytes stream{BRLINK_DATA_STREAM, 0, 0};
        for (const Bytes& a : answers) stream.insert(stream.end(), a.begin(), a.end());
        if (end) stream.push_back(0);
        DataLock lock;
        const bool whole = NetClientWalk(link, stream.data(), static_cast<int32_t>(stream.size()));
        return whole && link->linkState != GrpNet::kLinkRelink;
    }
    const uint8_t* Block() const { return chan->Buf ? chan->Buf->Block().block : nullptr; }
    // Writes the channel's due question as the client step does; its bytes.
    Bytes Send(CHAN* c = nullptr) {
        if (c == nullptr) c = chan;
        NetCmd* cmd = NetCmdAt(c->RequestCode);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("FLOW");
        q[0] = c->RequestCode;
        cmd->ChanCmdToBuf(c, q.data(), 64, &len);
        c->RequestCode = 0;
        c->NetQueue = nullptr;
        q.resize(static_cast<size_t>(len));
        return q;
    }

    GrpNetMaker old_maker_ = nullptr;
    GrpLink* link = nullptr;
    VAR* var = nullptr;
    CHAN* chan = nullptr;
};

TEST_F(ClientAnswers, TwelveByteRecordsAreWidenedToSixteenAndTwelveCountsAsZero) {
    ASSERT_NE(chan, nullptr);
    chan->QuestionCounter = 3;
    ASSERT_TRUE(Walk({ReadAnswer(68, 12, 3, Tag(3), Records12(3, 1000))}));
    EXPECT_EQ(chan->PositionStatus, 0);
    EXPECT_EQ(chan->BufferedCount, 3);
    EXPECT_EQ(chan->AnsweredSequence, 3);
    EXPECT_NE(chan->WalkFlags & 0x800, 0);
    ASSERT_NE(Block(), nullptr);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* r = Block() + 16 * i;
        uint32_t t;
        uint16_t utc, other;
        double v;
        std::memcpy(&t, r, 4);
        std::memcpy(&utc, r + 4, 2);
        std::memcpy(&other, r + 6, 2);
        std::memcpy(&v, r + 8, 8);
        EXPECT_EQ(t, 1000u + static_cast<uint32_t>(i));
        EXPECT_EQ(utc, 0x4000);
        EXPECT_EQ(other, 0x10 + i);
        EXPECT_DOUBLE_EQ(v, 1.5 + i);
    }
}

TEST_F(ClientAnswers, CountsIndicesAndBytesOutsideTheBlockAreRefusedAndRelink) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        const char* what;
        Bytes answer;
        size_t cut;  // bytes taken off the end of the answer
    };
    chan->QuestionCounter = 1;
    const Case cases[] = {
        {"a read of 33 records of 16 bytes", ReadAnswer(68, 0, 33, Tag(1), Records12(33, 1)), 0},
        {"a negative count", ReadAnswer(68, 0, -1, Tag(1), {}), 0},
        {"records cut short", ReadAnswer(68, 0, 5, Tag(1), Records12(5, 1)), 13},
        {"an update index beyond the block", UpdateAnswer(0, 33, 1, Tag(1), Records12(1, 1)), 0},
        {"a negative update index", UpdateAnswer(0, -4, 1, Tag(1), Records12(1, 1)), 0},
        {"an update of 40 records", UpdateAnswer(0, 0, 40, Tag(1), Records12(40, 1)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link->linkState = GrpNet::kLinkReady;
        chan->Buf = PDATBUF();
        chan->BufferedCount = 7;
        Bytes a = c.answer;
        a.resize(a.size() - c.cut);
        // A good answer behind the bad one is not reached: the walk stopped.
        // An answer cut short is the last of its record.
        if (c.cut != 0) {
            EXPECT_FALSE(Walk({a}, false));
        } else {
            EXPECT_FALSE(Walk({a, ReadAnswer(68, 0, 1, Tag(1), Records12(1, 5))}));
        }
        EXPECT_EQ(link->linkState, GrpNet::kLinkRelink);
        EXPECT_EQ(chan->BufferedCount, 7);
        EXPECT_FALSE(chan->Buf);
    }
}

TEST_F(ClientAnswers, AnUpdateBeyondTheBlockIsCutAndOnlyTheNewestQuestionCounts) {
    ASSERT_NE(chan, nullptr);
    chan->QuestionCounter = 4;
    // Index 20 with 20 records of 16 bytes: the block holds 32, 12 are kept.
    ASSERT_TRUE(Walk({UpdateAnswer(0, 20, 20, Tag(4), Records12(20, 500))}));
    EXPECT_EQ(log.CountContaining("Too many records (20 + 20) received in QX_QUPDATE"), 1);
    EXPECT_EQ(chan->BufferedCount, 32);
    uint32_t last = 0;
    std::memcpy(&last, Block() + 31 * 16, 4);
    EXPECT_EQ(last, 511u);
    // An answer to an older question changes nothing.
    ASSERT_TRUE(Walk({UpdateAnswer(3, 0, 2, Tag(3), Records12(2, 900))}));
    EXPECT_EQ(chan->BufferedCount, 32);
    uint32_t first = 0;
    std::memcpy(&first, Block(), 4);
    EXPECT_NE(first, 900u);
    // The end of the archive with fewer than a block: the newest data are in.
    ASSERT_TRUE(Walk({UpdateAnswer(1, 0, 2, Tag(4), Records12(2, 900))}));
    EXPECT_EQ(chan->BufferedCount, 2);
    EXPECT_EQ(chan->LastBlock, 1);
    EXPECT_EQ(chan->PositionStatus, 0);
}

// A subscription's block that ends on a gap marker comes with the gap's
// status (the server's last read result): its records are the channel's next
// ones all the same, the gap's own result in its record. A reader gets each
// record the server sent once, in order: none dropped, none of the block
// before again.
TEST_F(ClientAnswers, AnUpdateEndingOnAGapGivesItsRecordsOnce) {
    ASSERT_NE(chan, nullptr);
    link->LinkedForTest(0x0600, 0x100);
    chan->RemoteHandle = 0x99;
    chan->RemoteDataKind = 68;
    // 12-byte records from t0 on; the last one of the answer with result r.
    auto records = [](uint32_t t0, int n, uint16_t last_result) {
        Bytes r;
        for (int i = 0; i < n; ++i) {
            uint8_t rec[12];
            PutU32(rec, t0 + static_cast<uint32_t>(i));
            const float v = static_cast<float>(t0 + static_cast<uint32_t>(i));
            std::memcpy(rec + 4, &v, 4);
            PutU16(rec + 8, i == n - 1 ? last_result : 0);
            PutU16(rec + 10, 0x40C0);
            r.insert(r.end(), rec, rec + 12);
        }
        return r;
    };
    struct Block {
        int16_t status;
        uint32_t first;
        int count;
        uint16_t last_result;
    };
    const Block blocks[] = {{0, 100, 32, 0}, {kChanGap, 132, 9, kChanGap}, {kChanAfterEnd, 141, 3, 0}};
    std::vector<std::pair<uint32_t, int16_t>> sent, read;
    for (const Block& b : blocks) {
        chan->RequestCode = 65;
        chan->NetQueue = nullptr;
        ASSERT_FALSE(Send().empty());
        const Bytes recs = records(b.first, b.count, b.last_result);
        ASSERT_TRUE(Walk({UpdateAnswer(b.status, 0, static_cast<int16_t>(b.count),
                                       Tag(static_cast<uint16_t>(chan->QuestionCounter)), recs)}));
        for (int i = 0; i < b.count; ++i)
            sent.emplace_back(b.first + static_cast<uint32_t>(i), i == b.count - 1 ? b.last_result : 0);
        // Forward until the reader asks for the next block or the data end.
        for (int steps = 0; steps < 100; ++steps) {
            const int16_t r = ReadNetworkNext(chan, 1);
            if (r == kChanNotReady || r == kChanAfterEnd) break;
            read.emplace_back(chan->Current.time, r);
        }
    }
    EXPECT_EQ(read, sent);
}

TEST_F(ClientAnswers, AnUpdateOfTenByteRecordsAtIndexFortyKeepsElevenOfTwenty) {
    ASSERT_NE(chan, nullptr);
    chan->QuestionCounter = 2;
    Bytes recs;
    for (int i = 0; i < 20; ++i) {
        uint8_t r[10] = {};
        PutU32(r, 700 + static_cast<uint32_t>(i));
        r[9] = static_cast<uint8_t>(i);
        recs.insert(recs.end(), r, r + 10);
    }
    Bytes a = UpdateAnswer(0, 40, 20, Tag(2), recs);
    a[0] = 33;
    ASSERT_TRUE(Walk({a}));
    EXPECT_EQ(log.CountContaining("Too many records (40 + 20) received in QX_UPDATE"), 1);
    EXPECT_EQ(chan->BufferedCount, 51);
    // Slots 40 to 50 hold the first eleven records; nothing lies behind.
    EXPECT_EQ(Bytes(Block() + 400, Block() + 510), Bytes(recs.begin(), recs.begin() + 110));
    EXPECT_EQ(Bytes(Block() + 510, Block() + 512), Bytes(2, 0));
}

TEST_F(ClientAnswers, AReusedChannelIsIgnoredAndADeadTagRelinks) {
    ASSERT_NE(chan, nullptr);
    chan->QuestionCounter = 1;
    Bytes stale = Tag(1);
    PutU16(&stale[4], static_cast<uint16_t>(chan->OpenSerial + 1));
    ASSERT_TRUE(Walk({ReadAnswer(68, 0, 1, stale, Records12(1, 7))}));
    EXPECT_EQ(chan->BufferedCount, 0);
    EXPECT_FALSE(chan->Buf);
    // A closed channel's late answer is ignored too.
    const Bytes tag = Tag(1);
    ChanClose(chan);
    ASSERT_TRUE(Walk({ReadAnswer(68, 0, 1, tag, Records12(1, 7))}));
    // A tag this process never gave out names no channel: re-link.
    Bytes dead = tag;
    PutU32(&dead[0], 0x7FFFFFF0u);
    EXPECT_FALSE(Walk({ReadAnswer(68, 0, 1, dead, Records12(1, 7))}));
    EXPECT_EQ(link->linkState, GrpNet::kLinkRelink);
}

TEST_F(ClientAnswers, OpenQuestionAndAnswer) {
    ASSERT_NE(chan, nullptr);
    NetCmd* open = NetCmdAt(18);
    Bytes q(static_cast<size_t>(open->QuestionSize("FLOW")), 0xEE);
    int32_t len = static_cast<int32_t>(q.size());
    q[0] = 18;
    open->ChanCmdToBuf(chan, q.data(), len, &len);
    EXPECT_EQ(len, 29);
    EXPECT_EQ(q[1], 10);
    EXPECT_EQ(NameFieldText(&q[2]), "FLOW");
    EXPECT_EQ(q[18], 'D');
    uint32_t id = 0;
    std::memcpy(&id, &q[19], 4);
    EXPECT_EQ(ChanOfTagId(id), chan);
    EXPECT_EQ(chan->RequestState, 1);
    struct Case {
        int16_t status;
        uint32_t handle;
    };
    // -127: the server holds as many channels as it may.
    for (const Case& c : {Case{0, 0x1234}, Case{-104, 0}, Case{-127, 0}}) {
        Bytes a(8, 0);
        a[0] = 18;
        a[1] = 10;
        PutU16(&a[2], static_cast<uint16_t>(c.status));
        PutU32(&a[4], c.handle);
        const Bytes tag = Tag(static_cast<uint16_t>(chan->QuestionCounter));
        a.insert(a.end(), tag.begin(), tag.end());
        chan->PendingStatus = 0;
        ASSERT_TRUE(Walk({a}));
        EXPECT_EQ(chan->RemoteHandle, c.handle);
        EXPECT_EQ(chan->PositionStatus, c.status);
        EXPECT_EQ(chan->PendingStatus, c.status);
        EXPECT_EQ(chan->RequestState, 0);
    }
}

TEST_F(ClientAnswers, ReadAndCloseQuestionsNeedTheServerHandle) {
    ASSERT_NE(chan, nullptr);
    NetCmd* read = NetCmdAt(68);
    chan->RequestState = 0;  // the open's answer has come
    chan->RemoteSeekTime = UniTime{5000, kConvUTC};
    link->useTime = 8;
    for (uint32_t handle : {0u, 0x55u}) {
        chan->RemoteHandle = handle;
        Bytes q(26, 0);
        int32_t len = 26;
        q[0] = 68;
        read->ChanCmdToBuf(chan, q.data(), len, &len);
        EXPECT_EQ(len, handle == 0 ? 0 : 26);
        uint32_t h = 0, begin = 0;
        std::memcpy(&h, &q[2], 4);
        std::memcpy(&begin, &q[6], 4);
        EXPECT_EQ(h, handle);
        EXPECT_EQ(q[14], 32);  // double values: 32 records of 16 bytes
        EXPECT_EQ(chan->RequestState, handle != 0 ? 1 : 0);
    }
    // A close goes out only with a handle; the channel is released at once.
    NetCmd* close = NetCmdAt(20);
    Bytes q(16, 0);
    int32_t len = 16;
    q[0] = 20;
    close->ChanCmdToBuf(chan, q.data(), len, &len);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(chan->users.load(), 0);
}

TEST_F(ClientAnswers, ADescriptionWithAStatusChangesNothing) {
    Bytes a(43, 0);
    a[0] = 1;
    PutU32(&a[1], VarTagId(var));
    PutU16(&a[5], static_cast<uint16_t>(-104));
    std::memset(&a[7], 0x5A, 36);
    const int before = var->TypeCode();
    ASSERT_TRUE(Walk({a}));
    EXPECT_EQ(var->TypeCode(), before);
}


TEST_F(ClientAnswers, AVariableThatGoesNamesNothingAnyMore) {
    const uint32_t id = VarTagId(var);
    ASSERT_EQ(VarOfTagId(id), var);
    ChanClose(chan);
    chan = nullptr;
    kelda_test::ForgetGroupsAndVars();
    // A late answer's tag finds no variable, not the memory it had.
    EXPECT_EQ(VarOfTagId(id), nullptr);
}

// --- The read path of a network channel ----------------------------------------------------

// 16-byte samples in the channel's incoming block: time, status, result,
// value.
void PutSamples(CHAN* chan, const std::vector<uint32_t>& times) {
    if (!chan->Buf) chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
    uint8_t* b = chan->Buf->Block().block;
    for (size_t i = 0; i < times.size(); ++i) {
        uint8_t* r = b + 16 * i;
        PutU32(r, times[i]);
        PutU16(r + 4, 0x40C0);
        PutU16(r + 6, 0);
        const double v = 10.0 * static_cast<double>(i);
        std::memcpy(r + 8, &v, 8);
    }
    chan->BufferedCount = static_cast<uint16_t>(times.size());
    chan->BlockStale = 0;
    chan->Cursor.pos = -1;
}

TEST_F(ClientAnswers, SampleArraysStepByModeAndEndByTheLastBlockMark) {
    ASSERT_NE(chan, nullptr);
    struct Step {
        int8_t mode;
        int16_t result;
        uint32_t time;  // of Current after the step (0: not checked)
    };
    struct Case {
        const char* what;
        int16_t last_block;
        std::vector<Step> steps;
        bool asks;  // the last step asked the server (queued a question)
    };
    const Case cases[] = {
        {"the first read takes record 0 whatever the mode", 0, {{-1, 0, 100}}, false},
        {"forward to the end of the newest block", 1, {{1, 0, 100}, {1, 0, 101}, {1, 0, 102}, {1, 3, 0}}, false},
        {"forward past an older block asks for the next", 0, {{1, 0, 100}, {1, 0, 101}, {1, 0, 102}, {1, 9, 0}}, true},
        {"backward before the first", 0, {{0, 0, 100}, {-1, 2, 0}}, false},
        {"at the position stays", 1, {{1, 0, 100}, {1, 0, 101}, {0, 0, 101}, {-1, 0, 100}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chan->NetQueue = nullptr;
        PutSamples(chan, {100, 101, 102});
        chan->LastBlock = c.last_block;
        chan->RequestCode = 0;
        chan->RemoteDataKind = 68;
        DataLock lock;
        for (const Step& st : c.steps) {
            EXPECT_EQ(ReadSampleArray(chan, st.mode), st.result);
            if (st.time != 0) {
                EXPECT_EQ(chan->Current.time, st.time);
            }
        }
        EXPECT_EQ(chan->NetQueue == link, c.asks);
        // The samples' values come through as the variable's doubles.
        if (c.steps.back().result == 0) {
            double v = 0;
            std::memcpy(&v, chan->Current.value.bytes, 8);
            EXPECT_DOUBLE_EQ(v, 10.0 * (chan->Current.time - 100));
        }
    }
}

// 12-byte samples carry the 4-byte form of the variable's type: a float's
// bits, an integer's value. They come through as the values the server sent.
TEST_F(ClientAnswers, TwelveByteSamplesKeepTheValuesOfFourByteTypes) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        int code;
        uint32_t form;
        double expected;
    };
    const float f = 95.0356979f;
    uint32_t fbits = 0;
    std::memcpy(&fbits, &f, 4);
    const Case cases[] = {{KT_FLOAT, fbits, static_cast<double>(f)},
                          {KT_INT32, static_cast<uint32_t>(-12345), -12345.0},
                          {KT_WORD, 65535u, 65535.0},
                          {KT_INT16, static_cast<uint32_t>(-7), -7.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        var->SetValueTypeCode(c.code);
        if (!chan->Buf) chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
        uint8_t* r = chan->Buf->Block().block;
        PutU32(r, 500);
        PutU32(r + 4, c.form);
        PutU16(r + 8, 0);
        PutU16(r + 10, 0x40C0);
        chan->BufferedCount = 1;
        chan->BlockStale = 0;
        chan->Cursor.pos = -1;
        chan->LastBlock = 1;
        DataLock lock;
        ASSERT_EQ(ReadSampleArrayOf(chan, 1, 12), 0);
        EXPECT_EQ(chan->Current.time, 500u);
        EXPECT_EQ(chan->Current.status, 0x40C0u);
        EXPECT_EQ(var->ValueType()->ToDouble(chan->Current.value), c.expected);
    }
}

// A channel of a group without its server (the link never made) is not
// ready: the next record answers 9 at once, a block read 12 ("more data")
// without a record once its own 10 s have run out. A caller tells that from
// more data by the count, below the number asked for.
TEST_F(ClientAnswers, WithoutItsServerAReadIsNotReadyAndABlockReadEndsWithoutARecord) {
    ASSERT_NE(chan, nullptr);
    double value = 0;
    uint32_t time = 0;
    uint16_t status = 0;
    EXPECT_EQ(KELDA_READ64(chan, KELDA_READ_NEXT, &value, &time, &status), KELDA_RES_NOT_READY);
    KELDA_REC64 recs[4];
    uint32_t n = 99;
    EXPECT_EQ(KELDA_READRECS64(chan, recs, 4, &n, 0, 0), KELDA_RES_MORE_DATA);
    EXPECT_EQ(n, 0u);
}

// A block asked from the record the reader stands on (after a link loss)
// begins with records it has had. A server that stopped stored its last
// value and the gap mark in the same second: a reader that had the value
// alone gets the mark next, one that had the mark goes on after it.
TEST_F(ClientAnswers, ABlockAskedAgainPassesOverTheRecordsTheReaderHad) {
    ASSERT_NE(chan, nullptr);
    var->SetValueTypeCode(KT_FLOAT);
    struct Case {
        uint32_t givenTime;
        bool givenGap;
        uint32_t nextTime;
        int nextResult;
    };
    const Case cases[] = {{499, false, 500, 0}, {500, false, 500, 4}, {500, true, 501, 0}};
    // value at 500, the gap mark at 500, value at 501 (12-byte samples).
    const uint32_t times[] = {500, 500, 501};
    const uint16_t results[] = {0, 4, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.givenTime << (c.givenGap ? " gap" : " value"));
        if (!chan->Buf) chan->Buf = PDATBUF::Adopt(new DATBUF(PTREND()));
        uint8_t* block = chan->Buf->Block().block;
        for (int i = 0; i < 3; ++i) {
            uint8_t* r = block + 12 * i;
            const float f = results[i] == 0 ? 1.5f : 0.0f;
            uint32_t bits = 0;
            std::memcpy(&bits, &f, 4);
            PutU32(r, times[i]);
            PutU32(r + 4, bits);
            PutU16(r + 8, results[i]);
            PutU16(r + 10, 0x40C0);
        }
        chan->BufferedCount = 3;
        chan->BlockStale = 0;
        chan->Cursor.pos = -1;
        chan->LastBlock = 1;
        chan->NetGiven = 1;
        chan->NetSkipGiven = 1;
        chan->NetGivenTime = c.givenTime;
        chan->NetGivenGap = c.givenGap ? 1 : 0;
        DataLock lock;
        EXPECT_EQ(ReadSampleArrayOf(chan, 1, 12), c.nextResult);
        EXPECT_EQ(chan->Current.time, c.nextTime);
    }
}

TEST_F(ClientAnswers, ReadsGiveNineUntilTheOpenAndTheDataHaveCome) {
    ASSERT_NE(chan, nullptr);
    // The open was queued by the channel's bind, before the link was made;
    // the client step chooses it again by the version the link negotiated.
    EXPECT_EQ(chan->NetQueue, link);
    link->LinkedForTest(0x0600, 0x100);
    chan->RequestCode = RemoteOpenCode(chan, link);
    EXPECT_EQ(chan->RequestCode, 18);
    EXPECT_EQ(chan->RemoteDataKind, 68);
    chan->CallerConvention = 12;  // times as stored
    KeldaValue value{};
    const KeldaTypeClass* type = nullptr;
    uint32_t time = 0;
    uint16_t status = 0;
    auto read = [&](int8_t mode) { return CHAN::ReadRetry(chan, mode, &value, &type, &time, &status); };
    auto send = [&]() { return Send()[0]; };
    EXPECT_EQ(read(1), 9);
    EXPECT_EQ(send(), 18);
    EXPECT_EQ(read(1), 9);
    Bytes a(8, 0);
    a[0] = 18;
    a[1] = 10;
    PutU32(&a[4], 0x77);
    const Bytes open_tag = Tag(static_cast<uint16_t>(chan->QuestionCounter));
    a.insert(a.end(), open_tag.begin(), open_tag.end());
    ASSERT_TRUE(Walk({a}));
    EXPECT_EQ(chan->RemoteHandle, 0x77u);
    // Open: the first read asks for the block from the position.
    EXPECT_EQ(read(1), 9);
    EXPECT_EQ(chan->RequestCode, 68);
    EXPECT_EQ(send(), 68);
    EXPECT_EQ(read(1), 9);
    // 16-byte records of a 64-bit server.
    Bytes recs;
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t r[16] = {};
        PutU32(r, 2000 + i);
        PutU16(r + 4, 0x40C0);
        const double v = 0.25 * i;
        std::memcpy(r + 8, &v, 8);
        recs.insert(recs.end(), r, r + 16);
    }
    ASSERT_TRUE(Walk({ReadAnswer(100, 3, 3, Tag(static_cast<uint16_t>(chan->QuestionCounter)), recs)}));
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(read(1), 0) << i;
        EXPECT_EQ(time, 2000 + i);
        double v = 0;
        std::memcpy(&v, value.bytes, 8);
        EXPECT_DOUBLE_EQ(v, 0.25 * i);
    }
    // Past the end of a block that is not the newest: the subscription.
    EXPECT_EQ(read(1), 9);
    EXPECT_EQ(chan->RequestCode, 65);
    EXPECT_EQ(KELDA_REFRESH_CHAN(reinterpret_cast<KELDA_CHAN>(chan)), 0);
}


// --- The classic block path of servers of version word 2 or less ------------------------------

class ClientClassic : public ClientAnswers {
protected:
    ClientClassic() {
        link->LinkedForTest(2, 0);
        chan->RequestCode = RemoteOpenCode(chan, link);
        chan->CallerConvention = 12;  // times as stored
        pack = var->Write().pack;
        writer = std::make_unique<PackWriter>(pack, [](const DataBlk&) {});
    }

    // A block begun at t0 with the samples (t0 + i, 0.5 * i) for i < n.
    DataBlk& Samples(uint32_t t0, int from, int to) {
        if (from == 0) writer->StartAt(&block, t0);
        for (int i = from; i < to; ++i)
            writer->Append(t0 + static_cast<uint32_t>(i), std::bit_cast<uint64_t>(0.5 * i), 0x40C0);
        return block;
    }
    static Bytes BlockBytes(const DataBlk& b) {
        const size_t n = b.Mgr().HeaderSize() + b.UsedLength();
        return Bytes(b.block, b.block + n);
    }
    Bytes Classic(uint8_t code, uint16_t sequence, uint16_t open_count) const {
        Bytes a(7, 0);
        a[0] = code;
        PutU16(&a[1], chan->ClientChanId);
        PutU16(&a[3], open_count);
        PutU16(&a[5], sequence);
        return a;
    }
    // Q_TOPEN (with the convention) or Q_SEEK answers carrying the block.
    Bytes BlockAnswer(uint8_t code, int16_t status, uint16_t live, uint32_t position, const Bytes& data) const {
        Bytes a = Classic(code, static_cast<uint16_t>(chan->QuestionCounter), chan->OpenSerial);
        a.resize(code == 66 ? 21 : 17);
        PutU16(&a[7], static_cast<uint16_t>(status));
        const size_t at = code == 66 ? 11 : 9;
        if (code == 66) PutU16(&a[9], 7);  // server channel
        PutU16(&a[at], live);
        PutU32(&a[at + 2], position);
        if (code == 66) PutU16(&a[17], 8);
        PutU16(&a[a.size() - 2], static_cast<uint16_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
        return a;
    }
    Bytes Update(uint16_t live, const DataBlk& b, uint32_t offset, uint16_t open_count) const {
        Bytes a(23, 0);
        a[0] = 16;
        PutU16(&a[1], chan->ClientChanId);
        PutU16(&a[3], open_count);
        PutU16(&a[5], live);
        PutU32(&a[7], b.BeginTime());
        PutU16(&a[11], static_cast<uint16_t>(b.UsedLength()));
        PutU32(&a[13], b.EndTime());
        const float last = 3.0f;
        std::memcpy(&a[17], &last, 4);
        PutU16(&a[21], static_cast<uint16_t>(offset));
        a.insert(a.end(), b.Data() + offset, b.Data() + b.UsedLength());
        return a;
    }
    // A forward read: its result, time and value.
    int16_t Read(uint32_t* time, double* value) {
        KeldaValue v{};
        const KeldaTypeClass* type = nullptr;
        uint16_t status = 0;
        const int16_t r = CHAN::ReadRetry(chan, 1, &v, &type, time, &status);
        std::memcpy(value, v.bytes, 8);
        return r;
    }

    // The whole 512-byte block the channel holds.
    Bytes HeldBlock() const {
        const uint8_t* b = chan->Buf->Block().block;
        return Bytes(b, b + kelda::kBlkSize);
    }

    // Forward reads give the samples from to to of the block begun at t0.
    void ExpectSamples(uint32_t t0, int from, int to) {
        for (int i = from; i < to; ++i) {
            uint32_t t = 0;
            double v = 0;
            ASSERT_EQ(Read(&t, &v), 0) << i;
            EXPECT_EQ(t, t0 + static_cast<uint32_t>(i));
            EXPECT_DOUBLE_EQ(v, 0.5 * i);
        }
    }

    PackVar pack;
    DataBlk block;
    std::unique_ptr<PackWriter> writer;
};

TEST_F(ClientClassic, OpenSeekAndUpdatesFillTheBlockThatReadsStepThrough) {
    ASSERT_NE(chan, nullptr);
    ASSERT_NE(chan->ClientChanId, 0);
    EXPECT_EQ(link->ChanOfId(chan->ClientChanId), chan);
    EXPECT_EQ(chan->RequestCode, 2);
    EXPECT_EQ(chan->RemoteDataKind, 8);
    // The open: classic header, name field, kind, start in the link's
    // convention, the operation.
    chan->RemoteSeekTime = UniTime{4000, kConvUTC};
    Bytes q = Send();
    ASSERT_EQ(q.size(), 29u);
    EXPECT_EQ(q[0], 2);
    EXPECT_EQ(LoadU16(&q[1]), chan->ClientChanId);
    EXPECT_EQ(LoadU16(&q[3]), chan->OpenSerial);
    EXPECT_EQ(LoadU16(&q[5]), static_cast<uint16_t>(chan->QuestionCounter));
    EXPECT_EQ(NameFieldText(&q[7]), "FLOW");
    EXPECT_EQ(q[23], 'D');
    uint32_t start = 0;
    std::memcpy(&start, &q[24], 4);
    EXPECT_EQ(start, ConvertTimeStamp(UniTime{4000, kConvUTC}, link->LinkConvention()).time);
    EXPECT_EQ(chan->RequestState, 1);
    // The open's answer: no data yet, the server channel and the convention.
    ASSERT_TRUE(Walk({BlockAnswer(66, 0, 0, 4000, {})}));
    EXPECT_EQ(chan->RemoteHandle, 7u);
    EXPECT_EQ(chan->StoredConvention, kConvUTC);
    EXPECT_EQ(chan->RequestState, 0);
    // The seek asks for the block at the target.
    ASSERT_EQ(KELDA_SEEK(reinterpret_cast<KELDA_CHAN>(chan), 5000, 0), 0);
    EXPECT_EQ(chan->RequestCode, 8);
    uint32_t t = 0;
    double v = 0;
    EXPECT_EQ(Read(&t, &v), 9);
    q = Send();
    ASSERT_EQ(q.size(), 14u);
    EXPECT_EQ(q[0], 8);
    EXPECT_EQ(LoadU16(&q[7]), 7);
    std::memcpy(&start, &q[9], 4);
    EXPECT_EQ(start, ConvertTimeStamp(UniTime{5000, kConvUTC}, link->LinkConvention()).time);
    EXPECT_EQ(q[13], 0);
    // An older block: its records one by one, then the next block is asked
    // from just after its end.
    const Bytes first = BlockBytes(Samples(5000, 0, 10));
    ASSERT_TRUE(Walk({BlockAnswer(8, 0, 0, 5000, first)}));
    ExpectSamples(5000, 0, 10);
    // The block's end (read again), then the question.
    EXPECT_EQ(Read(&t, &v), 9);
    EXPECT_EQ(chan->NetQueue, nullptr);
    EXPECT_EQ(Read(&t, &v), 9);
    EXPECT_EQ(chan->RequestCode, 8);
    EXPECT_EQ(chan->RemoteSeekTime.time, 5010u);
    q = Send();
    EXPECT_EQ(q[13], 1);
    // The live block: three records read, then an update brings two more
    // behind the reader.
    Samples(5010, 0, 5);
    ASSERT_TRUE(Walk({BlockAnswer(8, 0, 1, 5010, BlockBytes(block))}));
    EXPECT_EQ(chan->LastBlock, 1);
    ExpectSamples(5010, 0, 3);
    const uint32_t used = block.UsedLength();
    Samples(5010, 5, 7);
    ASSERT_TRUE(Walk({Update(1, block, used, chan->OpenSerial)}));
    ExpectSamples(5010, 3, 7);
    // The newest block read to its end: nothing more yet, and nothing asked.
    EXPECT_EQ(Read(&t, &v), 3);
    EXPECT_EQ(chan->NetQueue, nullptr);
}

// A seek made while the open's answer is on its way: the answer's block is
// of the old position and is not read, but the server channel it names is
// the one the seek's question goes to.
TEST_F(ClientClassic, ASeekBeforeTheOpensAnswerKeepsItsServerChannel) {
    ASSERT_NE(chan, nullptr);
    chan->RemoteSeekTime = UniTime{4000, kConvUTC};
    ASSERT_EQ(Send()[0], 2);
    ASSERT_EQ(KELDA_SEEK(reinterpret_cast<KELDA_CHAN>(chan), 5000, 0), 0);
    ASSERT_TRUE(Walk({BlockAnswer(66, 0, 0, 4000, BlockBytes(Samples(4000, 0, 5)))}));
    EXPECT_EQ(chan->RemoteHandle, 7u);
    uint32_t t = 0;
    double v = 0;
    EXPECT_EQ(Read(&t, &v), 9);
    ASSERT_EQ(chan->RequestCode, 8);
    const Bytes q = Send();
    ASSERT_EQ(q.size(), 14u);
    EXPECT_EQ(LoadU16(&q[7]), 7);
    ASSERT_TRUE(Walk({BlockAnswer(8, 0, 1, 5000, BlockBytes(Samples(5000, 0, 4)))}));
    ExpectSamples(5000, 0, 4);
}

TEST_F(ClientClassic, UpdatesForAnotherBlockOrAnotherUseChangeOnlyWhatTheyMay) {
    ASSERT_NE(chan, nullptr);
    Send();
    Samples(6000, 0, 5);
    ASSERT_TRUE(Walk({BlockAnswer(66, 0, 1, 6000, BlockBytes(block))}));
    const Bytes held = HeldBlock();
    const uint32_t used = block.UsedLength();
    Samples(6000, 5, 7);
    // Another block: only the last-block mark follows the update.
    DataBlk other = block;
    other.SetBeginTime(7000);
    ASSERT_TRUE(Walk({Update(0, other, used, chan->OpenSerial)}));
    EXPECT_EQ(chan->LastBlock, 0);
    EXPECT_EQ(HeldBlock(), held);
    // An earlier use of the channel: nothing at all.
    ASSERT_TRUE(Walk({Update(1, block, used, static_cast<uint16_t>(chan->OpenSerial + 1))}));
    EXPECT_EQ(chan->LastBlock, 0);
    EXPECT_EQ(HeldBlock(), held);
    // Offsets and lengths outside the data area are refused before any byte
    // is written, and the group links again.
    Bytes bad = Update(1, block, used, chan->OpenSerial);
    PutU16(&bad[11], 600);
    bad.resize(23 + 600 - used, 0x5A);  // every byte it claims is there
    EXPECT_FALSE(Walk({bad}));
    EXPECT_EQ(link->linkState, GrpNet::kLinkRelink);
    EXPECT_EQ(HeldBlock(), held);
}

TEST_F(ClientClassic, SeekAndCloseWithoutAServerChannelSendNothingButTheCloseReleases) {
    ASSERT_NE(chan, nullptr);
    chan->RemoteHandle = 0;
    chan->RequestCode = 8;
    EXPECT_TRUE(Send().empty());
    // The extended close of another channel without a server handle too.
    NetCmd* xclose = NetCmdAt(20);
    Bytes xq(16, 0);
    int32_t xlen = 16;
    xq[0] = 20;
    CHAN* other = Open(var, 1);
    ASSERT_NE(other, nullptr);
    xclose->ChanCmdToBuf(other, xq.data(), 16, &xlen);
    EXPECT_EQ(xlen, 0);
    EXPECT_EQ(other->users.load(), 0);
    chan->RequestCode = 4;
    const uint16_t id = chan->ClientChanId;
    EXPECT_TRUE(Send().empty());
    EXPECT_EQ(chan->users.load(), 0);
    // The channel's id went back to its group.
    EXPECT_EQ(link->ChanOfId(id), nullptr);
    chan = nullptr;
}

TEST_F(ClientClassic, AnAnswerForAnIdNeverGivenRelinksOneForAClosedChannelIsIgnored) {
    ASSERT_NE(chan, nullptr);
    Send();
    Bytes answer = BlockAnswer(66, 0, 0, 100, {});
    ChanClose(chan);
    chan = nullptr;
    ASSERT_TRUE(Walk({answer}));
    PutU16(&answer[1], 0x7FF0);
    EXPECT_FALSE(Walk({answer}));
    EXPECT_EQ(link->linkState, GrpNet::kLinkRelink);
}


TEST_F(ClientAnswers, AfterTheEndAtThePositionAForwardReadStaysAtTheEndWithoutAsking) {
    ASSERT_NE(chan, nullptr);
    link->LinkedForTest(0x0600, 0x100);
    chan->CallerConvention = 12;
    chan->RequestCode = 0;
    chan->NetQueue = nullptr;
    chan->RequestState = 0;
    chan->QuestionCounter = chan->AnsweredSequence = 0;
    // The first record after the position was the end of the data.
    chan->Older.read_status = kChanAfterEnd;
    chan->Current.read_status = kChanOk;
    chan->Previous.time = 4321;
    const double held = 2.5;
    std::memcpy(chan->Previous.value.bytes, &held, 8);
    KeldaValue value{};
    const KeldaTypeClass* type = nullptr;
    uint32_t time = 0;
    uint16_t status = 0;
    EXPECT_EQ(CHAN::ReadRetry(chan, 1, &value, &type, &time, &status), 3);
    EXPECT_EQ(time, 4321u);
    double v = 0;
    std::memcpy(&v, value.bytes, 8);
    EXPECT_DOUBLE_EQ(v, held);
    EXPECT_EQ(chan->NetQueue, nullptr);
}

// --- The other forms of the extended data commands --------------------------------------------

// The question and the answer of each read and update form: the count or
// limit asked for, records copied into the block as they came, the block's
// size the bound of the count.
TEST_F(ClientAnswers, EveryReadAndUpdateFormAsksItsBlockAndTakesItsRecords) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        uint8_t code;
        int32_t size, block;
        bool update;
    };
    const Case cases[] = {{36, 10, 51, false}, {52, 52, 9, false}, {33, 10, 51, true}, {49, 52, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        link->linkState = GrpNet::kLinkReady;
        chan->RemoteHandle = 0x99;
        chan->RemoteSeekTime = UniTime{0, kConvUTC};
        NetCmd* cmd = NetCmdAt(c.code);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("FLOW");
        q[0] = c.code;
        cmd->ChanCmdToBuf(chan, q.data(), 64, &len);
        ASSERT_EQ(len, c.update ? 20 : 26);
        uint32_t handle = 0;
        std::memcpy(&handle, &q[2], 4);
        EXPECT_EQ(handle, 0x99u);
        if (c.update) {
            EXPECT_EQ(LoadU16(&q[6]), c.block);
        } else {
            EXPECT_EQ(LoadU16(&q[14]), c.block);
        }
        // Records of the form's size with distinct bytes, the first field a
        // time the database forms carry as a day number.
        Bytes recs;
        for (int i = 0; i < 3; ++i) {
            Bytes r(static_cast<size_t>(c.size));
            for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<uint8_t>(i * 7 + k);
            if (c.size == 52) {
                const double day = ArcTimeToDateTime(9000 + static_cast<uint32_t>(i));
                std::memcpy(r.data(), &day, 8);
            }
            recs.insert(recs.end(), r.begin(), r.end());
        }
        const Bytes tag = Tag(static_cast<uint16_t>(chan->QuestionCounter), 8);
        const Bytes answer = c.update ? UpdateAnswer(0, 0, 3, tag, recs) : ReadAnswer(c.code, 0, 3, tag, recs);
        Bytes coded = answer;
        coded[0] = c.code;
        ASSERT_TRUE(Walk({coded}));
        EXPECT_EQ(chan->BufferedCount, 3);
        EXPECT_EQ(chan->RequestState, 0);
        ASSERT_NE(Block(), nullptr);
        EXPECT_EQ(Bytes(Block(), Block() + recs.size()), recs);
        // A whole block is taken; one record more is refused and the group
        // re-links.
        Bytes whole = c.update ? UpdateAnswer(0, 0, static_cast<int16_t>(c.block), tag, {})
                               : ReadAnswer(c.code, 0, static_cast<int16_t>(c.block), tag, {});
        whole[0] = c.code;
        whole.resize(whole.size() + static_cast<size_t>(c.block * c.size), 0);
        ASSERT_TRUE(Walk({whole}));
        EXPECT_EQ(chan->BufferedCount, c.block);
        Bytes over = c.update ? UpdateAnswer(0, 0, static_cast<int16_t>(c.block + 1), tag, {})
                              : ReadAnswer(c.code, 0, static_cast<int16_t>(c.block + 1), tag, {});
        over[0] = c.code;
        over.resize(over.size() + static_cast<size_t>((c.block + 1) * c.size), 0);
        EXPECT_FALSE(Walk({over}));
        EXPECT_EQ(chan->BufferedCount, c.block);
    }
}

// Each read and update command by its code, for a variable of 8-byte and
// one of 4-byte values: the count its question asks for, the name its
// lines carry (the 32/64-bit pairs share one), the database read's end and
// seek-done byte, and an answer's refusal and cut under the same name.
TEST_F(ClientAnswers, EveryReadAndUpdateCommandAsksItsCountUnderItsName) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        uint8_t code;
        uint8_t type;   // the variable's value type
        int32_t count;  // records asked for
        int32_t block;  // records the answer's block holds
        const char* name;
    };
    const Case cases[] = {
        {36, KT_DOUBLE, 51, 51, "QX_XREAD"},    {68, KT_DOUBLE, 32, 32, "QX_XQREAD"},
        {100, KT_DOUBLE, 32, 32, "QX_XQREAD"},  {68, KT_FLOAT, 42, 42, "QX_XQREAD"},
        {100, KT_FLOAT, 42, 42, "QX_XQREAD"},   {52, KT_DOUBLE, 9, 9, "QX_DBREAD"},
        {33, KT_DOUBLE, 51, 51, "QX_UPDATE"},   {65, KT_DOUBLE, 32, 32, "QX_QUPDATE"},
        {97, KT_DOUBLE, 32, 32, "QX_QUPDATE"},  {65, KT_FLOAT, 42, 42, "QX_QUPDATE"},
        {97, KT_FLOAT, 42, 42, "QX_QUPDATE"},   {49, KT_DOUBLE, 9, 9, "QX_DBUPDATE"},
    };
    auto U32At = [](const uint8_t* p) {
        uint32_t v = 0;
        std::memcpy(&v, p, 4);
        return v;
    };
    link->useTime = 8;
    Settings().chan_diag.Set(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " type " + std::to_string(c.type));
        const bool update = c.code == 33 || c.code == 65 || c.code == 97 || c.code == 49;
        var->SetValueTypeCode(c.type);
        link->linkState = GrpNet::kLinkReady;
        chan->RemoteHandle = 0x77;
        chan->RequestState = 0;
        chan->SeekDone = 1;
        chan->RemoteSeekTime = UniTime{5000, kConvUTC};
        chan->RemoteReadTime = UniTime{6000, kConvUTC};
        log.Clear();
        NetCmd* cmd = NetCmdAt(c.code);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("FLOW");
        q[0] = c.code;
        cmd->ChanCmdToBuf(chan, q.data(), 64, &len);
        ASSERT_EQ(len, update ? 20 : 26);
        EXPECT_EQ(q[0], c.code);
        EXPECT_EQ(U32At(&q[2]), 0x77u);
        EXPECT_EQ(chan->RequestState, 1);
        const std::string name = ChanName(chan);
        if (update) {
            EXPECT_EQ(U32At(&q[6]), static_cast<uint32_t>(c.count));
            EXPECT_EQ(log.CountContaining(std::string(c.name) + " " + name + " Recs=" + std::to_string(c.count) +
                                          " SrvChan="),
                      1);
            EXPECT_EQ(chan->SeekDone, 1);
            EXPECT_EQ(chan->RemoteSeekTime.time, 5000u);
        } else {
            EXPECT_EQ(LoadU16(&q[14]), c.count);
            EXPECT_EQ(U32At(&q[6]), 5000u);
            const bool db = c.code == 52;
            EXPECT_EQ(U32At(&q[10]), db ? 6000u : 0u);
            EXPECT_EQ(log.CountContaining(std::string(c.name) + " " + name + " Beg="), 1);
            // Only the database read sends an end (its line shows it converted).
            EXPECT_EQ(log.CountContaining(" End=0 Recs=" + std::to_string(c.count) + " SrvChan="), db ? 0 : 1);
            EXPECT_EQ(log.CountContaining(" Recs=" + std::to_string(c.count) + " SrvChan="), 1);
            // The database read clears the seek-done byte and goes on from the
            // server channel's position afterwards.
            EXPECT_EQ(chan->SeekDone, db ? 0 : 1);
            EXPECT_EQ(chan->RemoteSeekTime.time, db ? 0u : 5000u);
        }
        // The 16-byte forms never come for 4-byte values.
        if ((c.code == 100 || c.code == 97) && c.type == KT_FLOAT) continue;
        // A count beyond the block is refused under the command's name.
        const uint16_t sequence = static_cast<uint16_t>(chan->QuestionCounter);
        Bytes over = update ? UpdateAnswer(0, 0, static_cast<int16_t>(c.block + 1), Tag(sequence, c.type == KT_FLOAT ? 4 : 8), {})
                            : ReadAnswer(c.code, 0, static_cast<int16_t>(c.block + 1), Tag(sequence, c.type == KT_FLOAT ? 4 : 8), {});
        over[0] = c.code;
        EXPECT_FALSE(Walk({over}));
        EXPECT_EQ(log.CountContaining("! " + std::string(c.name) + " answer refused: record count beyond the block"), 1);
        // A good answer is traced under the same name; an update that runs
        // past the block is cut, and the line says where.
        link->linkState = GrpNet::kLinkReady;
        const int32_t index = update ? c.block - 1 : 0;
        const int16_t count = 2;
        const int32_t carried = c.code == 36 || c.code == 33 ? 10 : c.code == 52 || c.code == 49 ? 52 : c.code == 100 || c.code == 97 ? 16 : 12;
        const Bytes tag = Tag(sequence, c.type == KT_FLOAT ? 4 : 8);
        Bytes good = update ? UpdateAnswer(0, index, count, tag, {}) : ReadAnswer(c.code, 0, count, tag, {});
        good[0] = c.code;
        good.resize(good.size() + static_cast<size_t>(count * carried), 0);
        // The answer's lines are under the NetDiag gate.
        Settings().net_diag.Set(1);
        ASSERT_TRUE(Walk({good}));
        Settings().net_diag.Set(0);
        EXPECT_EQ(log.CountContaining(std::string(c.name) + " " + name + " Id="), 1);
        EXPECT_EQ(log.CountContaining("Too many records (" + std::to_string(index) + " + 2) received in " + c.name),
                  update ? 1 : 0);
        EXPECT_EQ(chan->BufferedCount, update ? c.block : 2);
    }
    Settings().chan_diag.Set(0);
    var->SetValueTypeCode(KT_DOUBLE);
}

// The lines of the read and update commands word for word. The question's
// shows each time as the channel holds it and as sent with the link's
// letter, and the server handle in 8 hex digits; an accepted answer writes,
// under the NetDiag gate only, its acceptance line (QX_QUPDATE's with the
// count and the index) and the first and last time of its records (the
// 10-byte form's with the link's letter) with their count and size.
TEST_F(ClientAnswers, ReadAndUpdateLinesSayWhatTheQuestionAndTheAnswerCarry) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        const char* name;
        uint8_t code;
        uint8_t type;     // the variable's value type
        int32_t count;    // records asked for
        int32_t carried;  // bytes of a record in the answer
        bool letters;     // the records line gives each time its letter
    };
    const Case cases[] = {
        {"QX_XREAD", 36, KT_DOUBLE, 51, 10, true},     {"QX_XQREAD", 68, KT_FLOAT, 42, 12, false},
        {"QX_XQREAD", 68, KT_DOUBLE, 32, 12, false},   {"QX_XQREAD", 100, KT_DOUBLE, 32, 16, false},
        {"QX_DBREAD", 52, KT_DOUBLE, 9, 52, false},    {"QX_UPDATE", 33, KT_DOUBLE, 51, 10, true},
        {"QX_QUPDATE", 65, KT_FLOAT, 42, 12, false},   {"QX_QUPDATE", 97, KT_DOUBLE, 32, 16, false},
        {"QX_DBUPDATE", 49, KT_DOUBLE, 9, 52, false},
    };
    // Lines whose message (behind the side and the detail) is the text.
    auto said = [&](const std::string& message) {
        int n = 0;
        for (const std::string& l : log.LogLines()) {
            const std::string tail = "): " + message;
            n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0 ? 1 : 0;
        }
        return n;
    };
    // The link was never linked: it keeps local time.
    ASSERT_EQ(link->LinkConvention(), kConvLocal);
    const std::string L = "L";
    const uint32_t first = SystemTimeToArcTime(2024, 3, 1, 10, 0, 0);
    const uint32_t last = first + 60;
    const std::string name = ChanName(chan);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " type " + std::to_string(c.type));
        const bool update = c.code == 33 || c.code == 65 || c.code == 97 || c.code == 49;
        const bool db = c.code == 52 || c.code == 49;
        var->SetValueTypeCode(c.type);
        link->linkState = GrpNet::kLinkReady;
        chan->RemoteHandle = 0x00ABCDEF;
        chan->RequestState = 0;
        chan->RemoteSeekTime = UniTime{5000, kConvLocal};
        chan->RemoteReadTime = UniTime{6000, kConvLocal};
        log.Clear();
        Settings().chan_diag.Set(1);
        NetCmd* cmd = NetCmdAt(c.code);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("FLOW");
        q[0] = c.code;
        cmd->ChanCmdToBuf(chan, q.data(), 64, &len);
        const std::string recs = " Recs=" + std::to_string(c.count) + " SrvChan=00ABCDEF";
        std::string asked = std::string(c.name) + " " + name;
        if (!update) {
            asked += " Beg=" + ArcTimeToText(5000) + L + "->" + ArcTimeToText(5000) + L;
            asked += db ? " End=" + ArcTimeToText(6000) + L + "->" + ArcTimeToText(6000) + L : std::string(" End=0");
        }
        EXPECT_EQ(said(asked + recs), 1);
        // Two records, a minute apart, at slot 5 of an update's block.
        const int32_t index = update ? 5 : 0;
        Bytes records(static_cast<size_t>(2 * c.carried), 0);
        for (int i = 0; i < 2; ++i) {
            uint8_t* r = &records[static_cast<size_t>(i * c.carried)];
            const uint32_t t = i == 0 ? first : last;
            if (db) {
                const double day = ArcTimeToDateTime(t);
                std::memcpy(r, &day, 8);
            } else {
                PutU32(r, t);
            }
        }
        const uint16_t sequence = static_cast<uint16_t>(chan->QuestionCounter);
        const Bytes tag = Tag(sequence, c.type == KT_FLOAT ? 4 : 8);
        Bytes a = update ? UpdateAnswer(0, index, 2, tag, records) : ReadAnswer(c.code, 0, 2, tag, records);
        a[0] = c.code;
        std::string accepted = std::string(c.name) + " " + name + " Id=" + std::to_string(chan->OpenSerial) + " Stat=0";
        if (c.code == 65 || c.code == 97) accepted += " Recs=2 From=5";
        const std::string zone = c.letters ? L : std::string();
        const std::string taken = std::string(c.name) + " " + name + " First=" + ArcTimeToText(first) + zone +
                                  " Last=" + ArcTimeToText(last) + zone + " (2*" + std::to_string(c.carried) + " B)";
        // The channel trace alone does not open the answer's lines.
        ASSERT_TRUE(Walk({a}));
        Settings().chan_diag.Set(0);
        EXPECT_EQ(said(accepted), 0);
        EXPECT_EQ(said(taken), 0);
        log.Clear();
        Settings().net_diag.Set(1);
        chan->RequestState = 0;
        link->linkState = GrpNet::kLinkReady;
        ASSERT_TRUE(Walk({a}));
        Settings().net_diag.Set(0);
        EXPECT_EQ(said(accepted), 1);
        EXPECT_EQ(said(taken), 1);
        EXPECT_EQ(chan->BufferedCount, index + 2);
    }
    var->SetValueTypeCode(KT_DOUBLE);
}

// The server handle of the stop and close questions in 8 hex digits.
TEST_F(ClientAnswers, StopAndCloseQuestionsShowTheHandleInEightHexDigits) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        uint8_t code;
        uint32_t handle;
        const char* name;
    };
    const Case cases[] = {{34, 0x00ABCDEF, "QX_UPDSTOP"}, {34, 0x7, "QX_UPDSTOP"}, {20, 0x1234ABCD, "QX_CLOSE"}};
    const std::string name = ChanName(chan);
    Settings().chan_diag.Set(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chan->RemoteHandle = c.handle;
        log.Clear();
        Bytes q(64, 0);
        int32_t len = NetCmdAt(c.code)->QuestionSize("FLOW");
        q[0] = c.code;
        NetCmdAt(c.code)->ChanCmdToBuf(chan, q.data(), 64, &len);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(c.handle));
        EXPECT_EQ(log.CountContaining("): " + std::string(c.name) + " " + name + " SrvChan=" + hex), 1);
        EXPECT_EQ(log.CountContaining("SrvChan=00000000"), 0);
    }
    Settings().chan_diag.Set(0);
    chan = nullptr;  // QX_CLOSE gave it back
}

// The classic open and seek questions name the channel's time with its
// letter, then the time sent with the link's letter, each letter once.
TEST_F(ClientAnswers, OpenAndSeekQuestionsGiveEachTimeItsLetterOnce) {
    ASSERT_NE(chan, nullptr);
    struct Case {
        uint8_t code;
        const char* name;
        const char* tail;  // after the operation
    };
    const Case cases[] = {{2, "Q_OPEN", ""}, {66, "Q_TOPEN", ""}, {6, "Q_WOPEN", ""}, {8, "Q_SEEK", " SrvChan=7"}};
    // The link was never linked: it keeps local time.
    ASSERT_EQ(link->LinkConvention(), kConvLocal);
    const std::string name = ChanName(chan);
    const uint32_t t = SystemTimeToArcTime(2024, 3, 1, 10, 0, 0);
    Settings().chan_diag.Set(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chan->RemoteSeekTime = UniTime{t, kConvLocal};
        chan->RequestMode = 3;
        chan->RemoteHandle = 7;
        log.Clear();
        Bytes q(64, 0);
        int32_t len = NetCmdAt(c.code)->QuestionSize("FLOW");
        q[0] = c.code;
        NetCmdAt(c.code)->ChanCmdToBuf(chan, q.data(), 64, &len);
        const std::string when = ArcTimeToText(t) + "L";
        EXPECT_EQ(log.CountContaining("): " + std::string(c.name) + " " + name + " Time=" + when + "->" + when +
                                      " Oper=3" + c.tail),
                  1);
    }
    Settings().chan_diag.Set(0);
}

// The description answers of Q_VARINFO (1) and QX_VARINFO (17): a status
// other than 0 changes nothing (1 does not even look the variable up), an
// id that names no variable is logged as an error, a good answer's record
// describes the variable.
TEST_F(ClientAnswers, DescriptionAnswersTakeTheRecordOfAKnownVariable) {
    struct Case {
        uint8_t code;
        int16_t status;
        bool known;
        int lines;   // lines of the command with the gate shut
        bool taken;  // the record describes the variable
    };
    const Case cases[] = {
        {1, 0, true, 0, true},    {1, -104, true, 0, false},   {1, 0, false, 1, false},
        {1, -104, false, 0, false}, {17, 0, true, 0, true},    {17, -104, true, 0, false},
        {17, 0, false, 1, false}, {17, -104, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.status) + (c.known ? " known" : " unknown"));
        var->SetValueTypeCode(KT_DOUBLE);
        const uint32_t id = c.known ? VarTagId(var) : 0x7FFFFFF0u;
        Bytes a(c.code == 1 ? 43 : 44, 0);
        a[0] = c.code;
        const size_t status_at = c.code == 1 ? 5 : 2;
        const size_t rec_at = c.code == 1 ? 7 : 4;
        if (c.code == 1) {
            PutU32(&a[1], id);
        } else {
            a[1] = 4;
            PutU32(&a[40], id);
        }
        PutU16(&a[status_at], static_cast<uint16_t>(c.status));
        // The 36-byte record: the name, the value type code and size, the kind.
        std::memcpy(&a[rec_at], "FLOW", 4);
        a[rec_at + 16] = KT_FLOAT;
        a[rec_at + 17] = 4;
        a[rec_at + 18] = 'D';
        const std::string line = std::string(c.code == 1 ? "Q_VARINFO " : "QX_VARINFO ") +
                                 (c.known ? VarDescr(var) : std::string("NULL")) + " Stat=" + std::to_string(c.status);
        log.Clear();
        ASSERT_TRUE(Walk({a}));
        EXPECT_EQ(var->TypeCode(), c.taken ? KT_FLOAT : KT_DOUBLE);
        EXPECT_EQ(log.CountContaining(line), c.lines);
        // With the gate open a known variable's answer is logged too.
        if (c.known && (c.code == 17 || c.status == 0)) {
            Settings().net_diag.Set(1);
            log.Clear();
            ASSERT_TRUE(Walk({a}));
            Settings().net_diag.Set(0);
            EXPECT_EQ(log.CountContaining(line), 1);
        }
    }
    var->SetValueTypeCode(KT_DOUBLE);
}

TEST_F(ClientAnswers, DescriptionsInUtf8AskByNameAndTakeTheShortRecord) {
    struct Case {
        uint8_t code;
        size_t name_at, kind_at, tag_at;
    };
    for (const Case& c : {Case{5, 6, 5, 1}, Case{51, 7, 2, 3}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        NetCmd* cmd = NetCmdAt(c.code);
        const int32_t size = cmd->QuestionSize("FLOW");
        EXPECT_EQ(size, static_cast<int32_t>(c.name_at + 5));
        Bytes q(static_cast<size_t>(size), 0xEE);
        int32_t len = size;
        q[0] = c.code;
        cmd->VarCmdToBuf(var, q.data(), size, &len);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[c.name_at])), "FLOW");
        EXPECT_EQ(q[c.kind_at], 'D');
        uint32_t id = 0;
        std::memcpy(&id, &q[c.tag_at], 4);
        EXPECT_EQ(VarOfTagId(id), var);
        // The answer: a 26-byte record naming another value type.
        for (int16_t status : {int16_t{-104}, int16_t{0}}) {
            var->SetValueTypeCode(KT_DOUBLE);
            Bytes a(c.code == 5 ? 33 : 34, 0);
            a[0] = c.code;
            const size_t status_at = c.code == 5 ? 5 : 2;
            const size_t rec_at = c.code == 5 ? 7 : 4;
            if (c.code == 5) {
                PutU32(&a[1], id);
            } else {
                a[1] = 4;
                PutU32(&a[30], id);
            }
            PutU16(&a[status_at], static_cast<uint16_t>(status));
            a[rec_at] = KT_FLOAT;  // value type code, then the kind letter
            a[rec_at + 1] = 'D';
            ASSERT_TRUE(Walk({a}));
            EXPECT_EQ(var->TypeCode(), status == 0 ? KT_FLOAT : KT_DOUBLE);
        }
    }
}

TEST_F(ClientAnswers, TheUtf8OpenCarriesKindLimitsTagAndName) {
    ASSERT_NE(chan, nullptr);
    NetCmd* cmd = NetCmdAt(53);
    const int32_t size = cmd->QuestionSize("FLOW");
    ASSERT_EQ(size, 26);
    Bytes q(static_cast<size_t>(size), 0xEE);
    int32_t len = size;
    q[0] = 53;
    cmd->ChanCmdToBuf(chan, q.data(), size, &len);
    EXPECT_EQ(q[1], 10);
    EXPECT_EQ(q[2], 'D');
    float l1 = 0, l2 = 0;
    std::memcpy(&l1, &q[3], 4);
    std::memcpy(&l2, &q[7], 4);
    EXPECT_EQ(l1, 1.0f);
    EXPECT_EQ(l2, 1.0f);
    uint32_t id = 0;
    std::memcpy(&id, &q[11], 4);
    EXPECT_EQ(ChanOfTagId(id), chan);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[21])), "FLOW");
    EXPECT_EQ(chan->RequestState, 1);
    Bytes a(8, 0);
    a[0] = 53;
    a[1] = 10;
    PutU32(&a[4], 0x4242);
    const Bytes tag = Tag(static_cast<uint16_t>(chan->QuestionCounter));
    a.insert(a.end(), tag.begin(), tag.end());
    ASSERT_TRUE(Walk({a}));
    EXPECT_EQ(chan->RemoteHandle, 0x4242u);
    EXPECT_EQ(chan->RequestState, 0);
}

// --- Database records of a network channel -----------------------------------------------------

TEST_F(ClientAnswers, DatabaseRecordsComeBlockByBlockAndAreAskedForAgainWhileMoreWait) {
    VAR* db = Make(link->Owner(), u"DBV", 'B', 'N');
    ASSERT_NE(db, nullptr);
    db->SetValueTypeCode(KT_DOUBLE);
    link->LinkedForTest(0x0600, 0x100);
    CHAN* c = Open(db, 1);
    ASSERT_NE(c, nullptr);
    c->CallerConvention = 12;
    c->RequestCode = 0;
    c->NetQueue = nullptr;
    c->RequestState = 0;
    c->QuestionCounter = c->AnsweredSequence = 0;
    DBValueRecord rec{};
    // Not open on the server yet: nothing is asked.
    c->RemoteHandle = 0;
    EXPECT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 9);
    EXPECT_EQ(c->NetQueue, nullptr);
    c->RemoteHandle = 0x31;
    const uint32_t position = c->Current.time;
    EXPECT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 9);
    EXPECT_EQ(c->RequestCode, 52);
    EXPECT_EQ(c->NetQueue, link);
    // The question: from the position up to the time asked, 9 records.
    Bytes q = Send(c);
    ASSERT_EQ(q.size(), 26u);
    uint32_t begin = 0, end = 0;
    std::memcpy(&begin, &q[6], 4);
    std::memcpy(&end, &q[10], 4);
    EXPECT_EQ(begin, ConvertTimeStamp(UniTime{position, c->StoredConvention}, link->LinkConvention()).time);
    EXPECT_EQ(end, ConvertTimeStamp(UniTime{9100, c->StoredConvention}, link->LinkConvention()).time);
    EXPECT_EQ(LoadU16(&q[14]), 9);
    EXPECT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 9);
    auto answer = [&](int16_t status, std::vector<uint32_t> times) {
        Bytes recs;
        for (uint32_t t : times) {
            DBValueRecord r{};
            r.Stamp = ArcTimeToDateTime(t);
            r.Status = 0xC0;
            r.SourceStatus = static_cast<uint16_t>(t);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
            recs.insert(recs.end(), p, p + sizeof r);
        }
        Bytes tag(10, 0);
        PutU32(&tag[0], ChanTagId(c));
        PutU16(&tag[4], c->OpenSerial);
        PutU16(&tag[6], static_cast<uint16_t>(c->QuestionCounter));
        return ReadAnswer(52, status, static_cast<int16_t>(times.size()), tag, recs);
    };
    // More data wait: three records, then the next question.
    ASSERT_TRUE(Walk({answer(12, {9001, 9002, 9003})}));
    for (uint32_t t : {9001u, 9002u, 9003u}) {
        ASSERT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 0) << t;
        EXPECT_EQ(rec.SourceStatus, static_cast<uint16_t>(t));
        EXPECT_DOUBLE_EQ(rec.Stamp, ArcTimeToDateTime(t));
    }
    EXPECT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 9);
    EXPECT_EQ(c->RequestCode, 52);
    q = Send(c);
    std::memcpy(&begin, &q[6], 4);
    EXPECT_EQ(begin, 0u);  // on from the server channel's position
    // The end of the archive: the last records, then its status.
    ASSERT_TRUE(Walk({answer(3, {9004})}));
    EXPECT_EQ(c->LastBlock, 1);
    ASSERT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 0);
    EXPECT_EQ(rec.SourceStatus, 9004);
    EXPECT_EQ(CHAN::ReadOneDbRec(c, &rec, 9100), 3);
    EXPECT_EQ(c->NetQueue, nullptr);
    ChanClose(c);
}

// --- Records at the edges: bursts, link losses and seeks ------------------------------------

// A server's channel as the client sees it through its answers: the records
// it holds (12-byte form, result 0), where its read stands, and the question
// forms it answers. An update question gets the records from where the
// server's channel stands; a read question those from the record at or
// before its begin time on, as the server's read gives them.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<uint32_t> times) : times_(std::move(times)) {}
    void Add(uint32_t time) { times_.push_back(time); }

    // The answer to the channel's question q (as the client step wrote it):
    // a whole block at most, status 3 when the end of the data was reached.
    Bytes Answer(const Bytes& q, const Bytes& tag) {
        size_t from = pos_;
        if (q[0] == 68) {
            uint32_t begin = 0;
            std::memcpy(&begin, &q[6], 4);
            from = 0;
            while (from + 1 < times_.size() && times_[from + 1] <= begin) ++from;
        } else {
            EXPECT_EQ(q[0], 65) << "a question of another form";
        }
        const size_t n = std::min<size_t>(kBlock, times_.size() - from);
        const int16_t status = from + n == times_.size() ? kChanAfterEnd : 0;
        const Bytes recs = Records(from, n);
        pos_ = from + n;
        if (q[0] == 68) return Head(68, status, 6, static_cast<int16_t>(n), 0, tag, recs);
        sent_ = static_cast<int32_t>(n);
        return Head(65, status, 10, static_cast<int16_t>(n), 0, tag, recs);
    }
    // The next part of the running subscription, sent without a question:
    // at most room records, status 3 when the end of the data was reached.
    Bytes Update(size_t room, const Bytes& tag) {
        const size_t n = std::min({room, times_.size() - pos_, static_cast<size_t>(kBlock - sent_)});
        const int16_t status = pos_ + n == times_.size() ? kChanAfterEnd : 0;
        const Bytes recs = Records(pos_, n);
        const int32_t index = sent_;
        pos_ += n;
        sent_ += static_cast<int32_t>(n);
        return Head(65, status, 10, static_cast<int16_t>(n), index, tag, recs);
    }

    // Records of 12 bytes in a block of a 4-byte variable.
    static constexpr int32_t kBlock = 42;

private:
    Bytes Records(size_t from, size_t n) const {
        Bytes r;
        for (size_t i = from; i < from + n; ++i) {
            uint8_t rec[12] = {};
            PutU32(rec, times_[i]);
            const float v = static_cast<float>(times_[i]);
            std::memcpy(rec + 4, &v, 4);
            PutU16(rec + 10, 0x40C0);
            r.insert(r.end(), rec, rec + 12);
        }
        return r;
    }
    static Bytes Head(uint8_t code, int16_t status, size_t head, int16_t count, int32_t index, const Bytes& tag,
                      const Bytes& recs) {
        Bytes a(head, 0);
        a[0] = code;
        a[1] = static_cast<uint8_t>(tag.size());
        PutU16(&a[2], static_cast<uint16_t>(status));
        if (head == 10) {
            PutU32(&a[4], static_cast<uint32_t>(index));
            PutU16(&a[8], static_cast<uint16_t>(count));
        } else {
            PutU16(&a[4], static_cast<uint16_t>(count));
        }
        a.insert(a.end(), tag.begin(), tag.end());
        a.insert(a.end(), recs.begin(), recs.end());
        return a;
    }

    std::vector<uint32_t> times_;
    size_t pos_ = 0;
    int32_t sent_ = 0;
};

std::vector<uint32_t> Times(uint32_t first, uint32_t last) {
    std::vector<uint32_t> t;
    for (uint32_t i = first; i <= last; ++i) t.push_back(i);
    return t;
}

class ClientEdges : public ClientAnswers {
protected:
    ClientEdges() {
        var->SetValueTypeCode(KT_FLOAT);
        link->LinkedForTest(0x0600, 0x100);
        Ready();
    }
    // A channel of its own for a case: open on the server, nothing asked.
    void Fresh() {
        CHAN* fresh = Open(var, 1);
        ASSERT_NE(fresh, nullptr);
        ChanClose(chan);
        chan = fresh;
        Ready();
    }
    void Ready() {
        chan->CallerConvention = 12;  // times as stored
        chan->RemoteHandle = 0x99;
        chan->RemoteDataKind = 68;
        chan->RequestCode = 0;
        chan->SeekDone = 0;
        chan->NetQueue = nullptr;
    }
    // The tag of the channel's newest question (a 4-byte variable).
    Bytes NewestTag() const { return Tag(static_cast<uint16_t>(chan->QuestionCounter), 4); }
    // Sequential reads through the channel's own step (as the merge's
    // partner source reads) until the data wait or end; the times read.
    std::vector<uint32_t> ReadOn() {
        std::vector<uint32_t> got;
        for (int i = 0; i < 200; ++i) {
            const int16_t r = CHAN::ReadNext(chan, 1);
            if (r == kChanNotReady || r == kChanAfterEnd) break;
            EXPECT_EQ(r, 0);
            got.push_back(chan->Current.time);
        }
        return got;
    }
    // The client step writes the channel's due question; the server answers.
    void Ask(ScriptedServer* server) {
        ASSERT_NE(chan->RequestCode, 0);
        const Bytes q = Send();
        ASSERT_FALSE(q.empty());
        ASSERT_TRUE(Walk({server->Answer(q, NewestTag())}));
    }
};

// A subscription's burst larger than the room of one stream comes in two
// answers, the second in the next stream without a question. A reader at the
// end of the first asks for more: the rest of the burst may come after its
// question went out, or before; the reader may or may not have read it by
// the time the question goes out. Every record reaches it once, in order.
TEST_F(ClientEdges, ABurstInTwoStreamsReachesTheReaderOnceAndInOrder) {
    enum Order { kQuestionFirst, kRestFirst, kRestFirstAndRead, kNoRest };
    const struct {
        const char* what;
        Order order;
    } cases[] = {{"the question goes out before the rest comes", kQuestionFirst},
                 {"the rest comes before the question goes out", kRestFirst},
                 {"the rest comes and is read before the question goes out", kRestFirstAndRead},
                 {"a server that ends the subscription at the cut sends no rest", kNoRest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        ScriptedServer server(Times(1000, 1019));
        // The subscription: 20 records to the end of the data.
        chan->RequestCode = 65;
        Ask(&server);
        const Bytes subscription = NewestTag();
        std::vector<uint32_t> got = ReadOn();
        EXPECT_EQ(got.size(), 20u);
        EXPECT_EQ(chan->NetQueue, nullptr);
        // 26 new records; 19 fit in the next stream, the subscription's
        // limit leaves 3 for the stream after it.
        for (uint32_t t = 1020; t <= 1045; ++t) server.Add(t);
        ASSERT_TRUE(Walk({server.Update(19, subscription)}));
        const std::vector<uint32_t> first = ReadOn();
        got.insert(got.end(), first.begin(), first.end());
        ASSERT_EQ(chan->NetQueue, link) << "the reader asks at the end of the first part";
        if (c.order == kNoRest) {
            Ask(&server);
        } else if (c.order == kQuestionFirst) {
            const Bytes q = Send();
            ASSERT_TRUE(Walk({server.Update(19, subscription)}));
            const std::vector<uint32_t> more = ReadOn();
            got.insert(got.end(), more.begin(), more.end());
            ASSERT_TRUE(Walk({server.Answer(q, NewestTag())}));
        } else {
            ASSERT_TRUE(Walk({server.Update(19, subscription)}));
            if (c.order == kRestFirstAndRead) {
                const std::vector<uint32_t> more = ReadOn();
                got.insert(got.end(), more.begin(), more.end());
            }
            Ask(&server);
        }
        const std::vector<uint32_t> rest = ReadOn();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, Times(1000, 1045));
    }
}

// A link loss rebinds the channel where its reader stands; the first block
// of the new link starts with the record at that position. The channel's
// own sequential step (which the merge reads by) gives it once.
TEST_F(ClientEdges, AfterALinkLossTheReaderDoesNotGetItsRecordAgain) {
    ScriptedServer server(Times(2000, 2005));
    ScriptedServer first_block(Times(2000, 2002));
    chan->RequestCode = 68;
    chan->RemoteSeekTime = UniTime{2000, kConvUTC};
    // A block that is not the newest: more data wait behind it.
    {
        const Bytes q = Send();
        Bytes a = first_block.Answer(q, NewestTag());
        PutU16(&a[2], 0);
        ASSERT_TRUE(Walk({a}));
    }
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CHAN::ReadNext(chan, 1), 0);
        got.push_back(chan->Current.time);
    }
    {
        DataLock lock;
        link->SetLinkState(GrpLink::kClosed);
        link->CloseLink();
    }
    link->LinkedForTest(0x0600, 0x100);
    // The new link: the open again, then the reads.
    EXPECT_EQ(CHAN::ReadNext(chan, 1), kChanNotReady);
    ASSERT_EQ(chan->RequestCode, 18);
    Bytes open = Send();
    Bytes a(8, 0);
    a[0] = 18;
    a[1] = 10;
    PutU32(&a[4], 0x77);
    const Bytes tag = NewestTag();
    a.insert(a.end(), tag.begin(), tag.end());
    ASSERT_TRUE(Walk({a}));
    const std::vector<uint32_t> before = ReadOn();
    got.insert(got.end(), before.begin(), before.end());
    ASSERT_EQ(chan->RequestCode, 68);
    Ask(&server);
    const std::vector<uint32_t> rest = ReadOn();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, Times(2000, 2005));
}

// A seek on a subscribed channel: an update of the subscription, or the
// answer to a question asked before the seek, may come before the seek's
// own question goes out. Nothing of the old position is read after the seek.
TEST_F(ClientEdges, AfterASeekNothingOfTheOldPositionIsTaken) {
    enum Late { kUpdate, kReadAnswer };
    const struct {
        const char* what;
        Late late;
    } cases[] = {{"an update of the subscription", kUpdate}, {"the answer to a read asked before", kReadAnswer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        std::vector<uint32_t> times = Times(1500, 1502);
        for (uint32_t t = 2000; t <= 2002; ++t) times.push_back(t);
        ScriptedServer server(times);
        chan->RequestCode = 68;
        chan->RemoteSeekTime = UniTime{2000, kConvUTC};
        Ask(&server);
        EXPECT_EQ(ReadOn(), Times(2000, 2002));
        Bytes late;
        if (c.late == kUpdate) {
            // Subscribed at the end of the data; a new record comes while
            // the seek's question waits to go out.
            ASSERT_EQ(chan->RequestCode, 65);
            Ask(&server);
            EXPECT_EQ(chan->LastBlock, 1);
            server.Add(2003);
            late = server.Update(ScriptedServer::kBlock, NewestTag());
        } else {
            // A read asked before the seek, its answer late.
            server.Add(2003);
            chan->RequestCode = 68;
            chan->RemoteSeekTime = UniTime{2002, kConvUTC};
            const Bytes q = Send();
            late = server.Answer(q, NewestTag());
        }
        ASSERT_EQ(CHAN::Seek(chan, 1500, 0), 0);
        ASSERT_TRUE(Walk({late}));
        EXPECT_EQ(ReadOn(), std::vector<uint32_t>{}) << "nothing before the seek's answer";
        Ask(&server);
        std::vector<uint32_t> expected = Times(1500, 1502);
        for (uint32_t t = 2000; t <= 2003; ++t) expected.push_back(t);
        EXPECT_EQ(ReadOn(), expected);
    }
}
}  // namespace
