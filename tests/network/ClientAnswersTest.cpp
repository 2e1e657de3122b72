// The client side of the protocol commands: the questions a network group
// writes for its channels and variables, and the answers it applies to them,
// each answer checked before it touches a channel.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/Chan.h"
#include "api/ChanNet.h"
#include "include/kelda.h"
#include "network/Client.h"
#include "network/GrpLink.h"
#include "network/Net.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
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
    for (const Case& c : {Case{0, 0x1234}, Case{-104, 0}}) {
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
    // Writes the channel's due question as the client step does.
    auto send = [&]() {
        NetCmd* cmd = NetCmdAt(chan->RequestCode);
        Bytes q(64, 0);
        int32_t len = cmd->QuestionSize("FLOW");
        q[0] = chan->RequestCode;
        cmd->ChanCmdToBuf(chan, q.data(), 64, &len);
        chan->RequestCode = 0;
        chan->NetQueue = nullptr;
        return q[0];
    };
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

}  // namespace
