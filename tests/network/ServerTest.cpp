// The network server with its client connections and the server side of the
// commands, driven by a scripted client over the link library's stand-in;
// every answer is compared with what the test stored or asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "api/Chan.h"
#include "database/DBQueue.h"
#include "engine/IniDecl.h"
#include "engine/Settings.h"
#include "include/brdb.h"
#include "include/kelda.h"
#include "network/NetCmds.h"
#include "platform/Clock.h"
#include "storage/DatBuf.h"
#include "storage/Utckelda.h"

namespace net_test {
namespace {

using kelda::CliProbe;
using read_test::Put;
using read_test::Series;

class ServerTest : public ServerFixture {
protected:
    // A variable with n one-second samples (value i) from t0, and the client
    // linked with the flags.
    VAR* Served(const std::u16string& name, uint32_t t0, int n, uint16_t flags = 0, uint8_t type = 13) {
        VAR* v = Make(group_, name, 'D', type, 1, 1, 0.0, varwrite_test::kNoPack);
        Write(v, Series(t0, n, 1, [](int i) { return static_cast<double>(i); }));
        Bytes accept = Link(8192, flags);
        EXPECT_FALSE(accept.empty());
        EXPECT_EQ(accept.empty() ? 0 : accept[0], BRLINK_ACCEPT_LINK);
        return v;
    }
    const uint32_t t0 = At(2024, 3, 1, 3600);
};

TEST_P(ServerTest, OpenAndQuadReadGiveTheStoredSamples) {
    Served(u"Flow", t0, 30);
    const uint32_t h = OpenRemote("Flow");
    ASSERT_NE(h, 0u);
    Bytes a = Ask(XRead(68, h, t0, 0, 42));
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(a[0], 68);  // 12-byte records: the client takes no 64-bit values
    const int n = I16(a, 4);
    ASSERT_EQ(n, 30);
    ASSERT_GE(a.size(), 16u + 12u * n);
    for (int i = 0; i < n; ++i) {
        kelda::UpdQExt r;
        std::memcpy(&r, &a[16 + 12 * i], 12);
        EXPECT_EQ(r.time, t0 + i) << i;
        EXPECT_EQ(r.value, static_cast<float>(i)) << i;
    }
    // Behind the answers: A_BUFFREE and END.
    EXPECT_EQ(a[16 + 12 * n], 32);
    EXPECT_EQ(a[17 + 12 * n], 0);
}

TEST_P(ServerTest, QuadReadOf64BitClientCarries16ByteRecords) {
    Served(u"Flow", t0, 5, kelda::kLinkFlag64Bit);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Ask(XRead(100, h, t0, 0, 32));
    ASSERT_GE(a.size(), 16u + 16u * 5);
    EXPECT_EQ(a[0], 100);
    ASSERT_EQ(I16(a, 4), 5);
    kelda::UpdExt64 r;
    std::memcpy(&r, &a[16 + 16 * 4], 16);
    EXPECT_EQ(r.time, t0 + 4);
    EXPECT_EQ(r.value, 4.0);
}

TEST_P(ServerTest, ReadCutByItsCountSaysMoreData) {
    Served(u"Flow", t0, 30);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Ask(XRead(36, h, t0, 0, 10));
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(I16(a, 4), 10);
    EXPECT_EQ(I16(a, 2), 12);
}

// Refusals: each with the tag echoed and the status of its cause.
TEST_P(ServerTest, RefusalsEchoTheTag) {
    VAR* v = Served(u"Flow", t0, 3);
    Bytes a = Ask(XOpen("NoSuchVar"));
    ASSERT_GE(a.size(), 18u);
    EXPECT_EQ(I16(a, 2), -104);
    EXPECT_EQ(U32(a, 4), 0u);
    EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 18), Tag());
    // A handle that names no server channel of this connection: a channel
    // of the host, and a closed one of the client.
    CHAN* host = OpenChan(v);
    ASSERT_NE(host, nullptr);
    a = Ask(XRead(36, kelda::ChanTagId(host), t0, 0, 10));
    EXPECT_EQ(I16(a, 2), -128);
    EXPECT_EQ(I16(a, 4), 0);
    const uint32_t h = OpenRemote("Flow");
    a = Ask(XChan(20, h));
    EXPECT_EQ(I16(a, 2), 0);
    a = Ask(XChan(20, h));
    EXPECT_EQ(I16(a, 2), -128);
    a = Ask(XRead(68, h, t0, 0, 10));
    EXPECT_EQ(I16(a, 2), -128);
    // An update question whose header and tag pass 20 bytes.
    const uint32_t h2 = OpenRemote("Flow");
    Bytes q = XUpdate(33, h2, 51);
    q[1] = 12;
    q.insert(q.end(), {1, 2});
    a = Ask(q);
    ASSERT_GE(a.size(), 10u);
    EXPECT_EQ(I16(a, 2), -131);
}

TEST_P(ServerTest, HostChannelStaysOpenAfterAForeignClose) {
    VAR* v = Served(u"Flow", t0, 3);
    CHAN* host = OpenChan(v);
    const uint32_t id = kelda::ChanTagId(host);
    Bytes a = Ask(XChan(20, id));
    EXPECT_EQ(I16(a, 2), -128);
    EXPECT_EQ(host->users.load(), 1);
}

TEST_P(ServerTest, ExtendedVarInfoWidthFollowsTheLinkFlag) {
    for (uint16_t flags : {uint16_t(0), kelda::kLinkFlag64Bit}) {
        Served(u"Flow", t0, 3, flags);
        kelda::Settings().net_diag.Set(1);
        Bytes q(19, 0);
        q[0] = 17;
        q[1] = 4;
        std::memcpy(&q[2], "Flow", 4);
        q[18] = 'D';
        q.insert(q.end(), {1, 2, 3, 4});
        Bytes a = Ask(q);
        kelda::Settings().net_diag.Set(0);
        ASSERT_GE(a.size(), 44u);
        EXPECT_EQ(I16(a, 2), 36);  // the information call's result: the record's size
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[4]), 4), "Flow");
        EXPECT_EQ(Lines(flags != 0 ? " QX_VARINFO.64 Flow" : " QX_VARINF.O32 Flow"), 1) << flags;
        EXPECT_EQ(Lines(flags != 0 ? "QX_VARINF.O32" : "QX_VARINFO.64"), 0) << flags;
        StopServer();
        server_ = std::make_unique<kelda::KeldaServer>();
        server_->Begin();
        Restart();
        group_ = Group("G1");
        log.Clear();
    }
}

TEST_P(ServerTest, WOpenIsAnsweredAsTOpen) {
    Served(u"Flow", t0, 3);
    Bytes q(13, 0);
    q[0] = 6;
    Put16(&q[1], 5);  // client channel id
    Put16(&q[3], 9);  // open count
    Put16(&q[5], 1);
    q[7] = 'D';
    Put32(&q[8], t0);
    q[12] = 0;
    for (char c : std::string("Flow")) q.push_back(static_cast<uint8_t>(c));
    q.push_back(0);
    Bytes a = Ask(q);
    ASSERT_GE(a.size(), 21u);
    EXPECT_EQ(a[0], 66);
    EXPECT_EQ(I16(a, 1), 5);
    EXPECT_EQ(I16(a, 3), 9);
    EXPECT_EQ(I16(a, 7), 0);
    EXPECT_NE(I16(a, 9), 0);  // the server channel number
    const int16_t n = I16(a, 19);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 512);
}

TEST_P(ServerTest, WOpenTakesTheQualityLimits) {
    Served(u"Flow", t0, 3);
    Bytes q(11, 0);
    q[0] = 53;
    q[1] = 10;
    q[2] = 'D';
    const float one = 1.0f, half = 0.5f;
    std::memcpy(&q[3], &one, 4);
    std::memcpy(&q[7], &half, 4);
    Bytes t = Tag();
    q.insert(q.end(), t.begin(), t.end());
    for (char c : std::string("Flow")) q.push_back(static_cast<uint8_t>(c));
    q.push_back(0);
    Bytes a = Ask(q);
    ASSERT_GE(a.size(), 18u);
    EXPECT_EQ(I16(a, 2), 0);
    CHAN* chan = kelda::ChanOfTagId(U32(a, 4));
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->Kind, 2);
    EXPECT_EQ(chan->QualityLimit1, 1.0);
    EXPECT_EQ(chan->QualityLimit2, 0.5);
}

// A subscription that read to the end of data with 20 of 51 records stays,
// due one period and the current second's remainder ahead; one that reached
// its limit ends.
TEST_P(ServerTest, UpdateStaysAtTheEndOfDataAndEndsAtItsLimit) {
    Served(u"Flow", t0, 20);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Ask(XChan(24, h, [&] {
        Bytes f(5, 0);
        Put32(&f[0], t0);
        return f;
    }()));
    EXPECT_EQ(I16(a, 2), 0);
    const uint32_t now = kelda::ArchiveSecond();
    a = Ask(XUpdate(33, h, 51));
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ(I16(a, 8), 20);
    EXPECT_EQ(I16(a, 2), 3);
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->UpdateKind, 2);
    EXPECT_EQ(chan->UpdateDue, now + 10 + now % 10);
    // A read question ends the subscription.
    Ask(XRead(36, h, t0, 0, 5));
    EXPECT_EQ(chan->UpdateKind, 0);
    // Limit 20: all delivered, no subscription.
    Ask(XChan(24, h, [&] {
        Bytes f(5, 0);
        Put32(&f[0], t0);
        return f;
    }()));
    a = Ask(XUpdate(33, h, 20));
    EXPECT_EQ(I16(a, 8), 20);
    EXPECT_EQ(chan->UpdateKind, 0);
}

// A read from a new position whose answer comes where the stream has room for
// its header but for no record: the client takes what comes next from the
// channel's position, so the read must still start there. Its answer waits
// for the next stream; the read and the update after it give the stored
// records from the new position on, none missing, none twice.
TEST_P(ServerTest, AReadWithoutRoomForARecordWaitsForTheNextStream) {
    Served(u"Flow", t0, 600);
    const uint32_t h = OpenRemote("Flow");
    const uint32_t filler = OpenRemote("Flow");
    ASSERT_NE(h, 0u);
    ASSERT_NE(filler, 0u);
    // The channel stands somewhere else first.
    Bytes a = Ask(XRead(68, h, t0, 0, 10));
    ASSERT_EQ(I16(a, 4), 10);
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    const int32_t cap = cli->BufferLength();
    // Filler reads of 12-byte records that leave the stream between one
    // answer header (16 bytes, 2 for the end) and one record more.
    constexpr int32_t kHeader = 16, kRecord = 12;
    int full = -1, rest = 0;
    for (int m = 0; full < 0 && m < 40; ++m) {
        for (int k = 1; k <= 42 && full < 0; ++k) {
            const int32_t at = 3 + m * (kHeader + 42 * kRecord) + kHeader + k * kRecord;
            const int32_t room = cap - at - 2 - kHeader;
            if (room >= 0 && room < kRecord) full = m, rest = k;
        }
    }
    ASSERT_GE(full, 0) << cap;
    Bytes questions;
    for (int m = 0; m < full; ++m) {
        const Bytes q = XRead(68, filler, t0, 0, 42);
        questions.insert(questions.end(), q.begin(), q.end());
    }
    const Bytes q = XRead(68, filler, t0, 0, static_cast<int16_t>(rest));
    questions.insert(questions.end(), q.begin(), q.end());
    const uint32_t from = t0 + 300;
    Bytes read = XRead(68, h, from, 0, 42);
    std::fill(read.begin() + 16, read.end(), 0x11);
    questions.insert(questions.end(), read.begin(), read.end());
    Send(questions);
    // The answers of the streams, until the channel's one has come.
    std::vector<uint32_t> times;
    std::vector<float> values;
    auto take = [&](const Bytes& stream, size_t header, size_t count_at, bool* seen) {
        for (size_t pos = 0; pos < stream.size();) {
            const uint8_t code = stream[pos];
            if (code == 0) break;
            if (code == 32) {
                ++pos;
                continue;
            }
            ASSERT_TRUE(code == 68 || code == 65) << static_cast<int>(code);
            const int n = I16(stream, pos + count_at);
            const bool mine = stream[pos + header - 1] == 0x11;
            for (int i = 0; mine && i < n; ++i) {
                kelda::UpdQExt r;
                std::memcpy(&r, &stream[pos + header + static_cast<size_t>(kRecord * i)], kRecord);
                times.push_back(r.time);
                values.push_back(r.value);
            }
            if (mine) *seen = true;
            pos += header + static_cast<size_t>(kRecord * n);
        }
    };
    bool seen = false;
    for (int streams = 0; !seen && streams < 3; ++streams) {
        Bytes m = PassUntil(BRLINK_DATA_STREAM);
        ASSERT_GE(m.size(), 3u);
        take(Bytes(m.begin() + 3, m.end()), 16, 4, &seen);
    }
    ASSERT_TRUE(seen);
    // The client asks on from the channel's position.
    Bytes update = XUpdate(65, h, 42);
    std::fill(update.begin() + 10, update.end(), 0x11);
    seen = false;
    take(Ask(update), 20, 8, &seen);
    ASSERT_TRUE(seen);
    ASSERT_FALSE(times.empty());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], from + i) << i;
        EXPECT_EQ(values[i], static_cast<float>(from + i - t0)) << i;
    }
}

// A record that fills the answer buffer while a second one waits: the first
// stream ends without A_BUFFREE (more questions are waiting), which comes
// only with the stream that ends after the last record.
class SmallBufferTest : public ServerTest {
protected:
    const char* BufferSetting() const override { return "544"; }
};

TEST_P(SmallBufferTest, WaitingRecordHoldsBackBufFree) {
    Write(Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack), Series(t0, 3, 1, [](int i) { return i * 1.0; }));
    ASSERT_FALSE(Link(kelda::kMinBufferLength).empty());
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    kelda::Settings().net_diag.Set(1);
    Send(Bytes(kelda::kMinBufferLength - 3, 99));
    Send({99, 99});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cli->ReceiveQueueSize() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(cli->ReceiveQueueSize(), 1u);
    Bytes first = PassUntil(BRLINK_DATA_STREAM);
    Bytes second = PassUntil(BRLINK_DATA_STREAM);
    kelda::Settings().net_diag.Set(0);
    ASSERT_GE(first.size(), 5u);
    ASSERT_GE(second.size(), 5u);
    EXPECT_EQ(first.back(), 0);
    EXPECT_EQ(std::count(first.begin() + 3, first.end() - 1, 99), static_cast<long>(first.size() - 4));
    EXPECT_EQ(Bytes(second.end() - 2, second.end()), (Bytes{32, 0}));
    const long answered = std::count(first.begin() + 3, first.end(), 99) + std::count(second.begin() + 3, second.end(), 99);
    EXPECT_EQ(answered, static_cast<long>(kelda::kMinBufferLength - 3 + 2));
    EXPECT_EQ(Lines("RcvStat=BUFFULL RcvQueueSize=1"), 1);
    EXPECT_EQ(Lines("RcvStat=BUFFREE"), 1);
    EXPECT_EQ(Lines("No room for BUFFREE"), 0);
}

// The busy check: an open while a further record waits is refused.
TEST_P(ServerTest, OpenWhileARecordWaitsIsRefused) {
    Served(u"Flow", t0, 3);
    CLI* cli = Connection();
    Send(XOpen("Flow"));
    Send({99});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cli->ReceiveQueueSize() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes first = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(first.size(), 3u + 18u);
    EXPECT_EQ(I16(Bytes(first.begin() + 3, first.end()), 2), -145);
    EXPECT_EQ(U32(Bytes(first.begin() + 3, first.end()), 4), 0u);
}

// The open refusals of a variable that is there: a network variable (-129)
// and one that cannot be opened (-127), each with the tag echoed and no
// handle.
TEST_P(ServerTest, OpenRefusalsOfAVariableThatIsThere) {
    Served(u"Flow", t0, 3);
    kelda::ArcVarConfig c;
    c.SetName(u"Remote");
    c.SetKind('D');
    c.SetInterval(1);
    c.SetCount(1);
    c.flags = 13;
    auto* remote = new kelda::GrpRaw("NETG");
    remote->SetOption1();
    remote->SetOption2();
    remote->SetOption3();
    remote->Net()->access = 'N';
    VAR* net = nullptr;
    {
        kelda::FileLock lock;
        ASSERT_GE(VAR::CreateVar(&c, &net, remote, 'N'), 0);
    }
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->Mode(), 'N');
    VAR* failed = Make(group_, u"Broken", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(failed, nullptr);
    failed->MarkRegFailed();
    const struct {
        const char* name;
        int16_t status;
    } cases[] = {{"Remote", -129}, {"Broken", -127}, {"Flow", 0}};
    for (const auto& k : cases) {
        Bytes a = Ask(XOpen(k.name));
        ASSERT_GE(a.size(), 18u) << k.name;
        EXPECT_EQ(I16(a, 2), k.status) << k.name;
        EXPECT_EQ(U32(a, 4) != 0, k.status == 0) << k.name;
        EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 18), Tag()) << k.name;
    }
}

// QX_READ reads on from the channel's position and sends the read's result
// as it is: a read whose last record is a gap gives 4, where QX_XREAD gives
// 12 (more data).
TEST_P(ServerTest, ReadOnSendsTheReadResultUnchanged) {
    VAR* v = Served(u"Flow", t0, 0);
    Write(v, Series(t0, 10, 1, [](int i) { return 1.0 * i; }), false);
    SetClock(t0 + 10);
    read_test::StoreBreak(v, t0 + 10);
    Write(v, Series(t0 + 20, 10, 1, [](int i) { return 20.0 + i; }));
    const uint32_t h = OpenRemote("Flow");
    const struct {
        uint8_t code;
        int16_t status;
    } cases[] = {{40, 4}, {36, 12}};
    for (const auto& c : cases) {
        Bytes seek = XChan(24, h, [&] {
            Bytes f(5, 0);
            Put32(&f[0], t0);
            return f;
        }());
        EXPECT_EQ(I16(Ask(seek), 2), 0);
        Bytes q = c.code == 40 ? XChan(40, h, {11, 0}) : XRead(36, h, t0, 0, 11);
        Bytes a = Ask(q);
        ASSERT_GE(a.size(), 16u + 11u * 10u) << int(c.code);
        EXPECT_EQ(a[0], c.code);
        EXPECT_EQ(I16(a, 2), c.status) << int(c.code);
        ASSERT_EQ(I16(a, 4), 11) << int(c.code);
        for (int i = 0; i < 11; ++i) {
            kelda::UpdExt r;
            std::memcpy(&r, &a[16 + 10 * i], 10);
            EXPECT_EQ(r.time, t0 + i) << int(c.code) << " " << i;
            EXPECT_EQ(r.result, i < 10 ? 0 : 4) << int(c.code) << " " << i;
        }
    }
}

// The block of a Q_TOPEN answer is at most 512 bytes, even where the block's
// used length says more.
TEST_P(ServerTest, TOpenSendsAtMost512BytesOfTheBlock) {
    VAR* v = Served(u"Flow", t0, 5);
    Write(v, Series(t0 + 5, 5, 1, [](int i) { return 5.0 + i; }), false);
    const Bytes q = TOpen("Flow", 7, 1, t0 + 9);
    std::vector<uint8_t> block;
    {
        kelda::DataLock data;
        kelda::PDATBUF buf = v->CurrentDatbuf();
        ASSERT_TRUE(static_cast<bool>(buf));
        block.assign(buf->Block().block, buf->Block().block + kelda::kBlkSize);
    }
    const uint32_t used = [&] {
        kelda::DataLock data;
        return v->CurrentDatbuf()->Block().UsedLength();
    }();
    for (uint32_t claimed : {used, 2000u}) {
        {
            kelda::DataLock data;
            v->CurrentDatbuf()->Block().SetUsedLength(claimed);
        }
        Bytes a = Ask(q);
        ASSERT_GE(a.size(), 21u) << claimed;
        EXPECT_EQ(a[0], 66);
        EXPECT_EQ(I16(a, 7), 0) << claimed;
        const int16_t n = I16(a, 19);
        const uint32_t header = kelda::kBlkSize - v->CurrentDatbuf()->Block().Capacity();
        EXPECT_EQ(n, static_cast<int16_t>(std::min<uint32_t>(header + claimed, 512))) << claimed;
        ASSERT_GE(a.size(), 21u + static_cast<size_t>(std::max<int16_t>(n, 0))) << claimed;
        if (claimed == used) {
            EXPECT_EQ(Bytes(a.begin() + 21, a.begin() + 21 + n), Bytes(block.begin(), block.begin() + n));
        }
    }
    kelda::DataLock data;
    v->CurrentDatbuf()->Block().SetUsedLength(used);
}

// A client that follows the live block with Q_TOPEN gets the rest of the
// block when the variable has completed it, and its channel leaves the
// update list: later samples bring no update.
TEST_P(ServerTest, ACompletedBlockSendsItsRestAndLeaves) {
    VAR* v = Served(u"Flow", t0, 0);
    Write(v, Series(t0, 3, 1, [](int i) { return 1.0 * i; }), false);
    const Bytes q = TOpen("Flow", 7, 9, t0 + 2);
    Bytes a = Ask(q);
    ASSERT_GE(a.size(), 21u);
    EXPECT_EQ(I16(a, 7), 0);
    ASSERT_EQ(I16(a, 11), 1);  // the live block
    CLI* cli = Connection();
    CHAN* chan = CliProbe::UpdateHead(cli);
    ASSERT_NE(chan, nullptr);
    kelda::PDATBUF followed = chan->Buf;
    const uint32_t sent = chan->SentLength;
    // Samples until the variable has moved on to a new block.
    uint32_t t = t0 + 3;
    for (; t < t0 + 2000; ++t) {
        Write(v, {{t, static_cast<double>(t - t0)}}, false);
        kelda::DataLock data;
        if (!(v->CurrentDatbuf() == followed)) break;
    }
    ASSERT_LT(t, t0 + 2000u);
    uint32_t used = 0;
    {
        kelda::DataLock data;
        used = followed->Block().UsedLength();
    }
    SetClock(std::max(chan->UpdateDue, t));
    Bytes m = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(m.size(), 3u + 27u);
    Bytes u(m.begin() + 3, m.end());
    const bool v2 = u[0] == 48;
    EXPECT_TRUE(u[0] == 48 || u[0] == 16);
    const size_t header = v2 ? 27 : 23;
    EXPECT_EQ(I16(u, 1), 7);
    EXPECT_EQ(I16(u, 3), 9);
    EXPECT_EQ(I16(u, 5), 0);  // no longer live
    EXPECT_EQ(static_cast<uint16_t>(I16(u, 11)), used);
    EXPECT_EQ(static_cast<uint16_t>(I16(u, v2 ? 25 : 21)), sent);
    ASSERT_GE(u.size(), header + (used - sent));
    EXPECT_EQ(Bytes(u.begin() + header + (used - sent), u.end()), (Bytes{0}));
    EXPECT_EQ(CliProbe::UpdateHead(cli), nullptr);
    EXPECT_EQ(chan->Following, 0);
    Write(v, Series(t + 1, 5, 1, [](int i) { return 1.0 * i; }), false);
    SetClock(t + 100);
    EXPECT_TRUE(PassUntil(BRLINK_DATA_STREAM, 300).empty());
}

// A pass lets one connection work: with two busy connections the other one
// is served in the next pass.
TEST_P(ServerTest, OneConnectionWorksPerBusyPass) {
    Served(u"Flow", t0, 3);
    uint16_t second = 0;
    ASSERT_EQ(kelda::XInstallClient("KEL_G2", &ClientCallback, &second), 0);
    Bytes r = LinkRecord(8192, 0x600, 0, 78);
    Put16(&r[1], second);
    Done linked;
    ASSERT_EQ(kelda::XLinkToServer(r.data(), 70, &linked, &linked.status), 0);
    Bytes accept = PassUntil(BRLINK_ACCEPT_LINK);
    ASSERT_FALSE(accept.empty());
    std::vector<CLI*> clis;
    for (CLI* c = CLI::First(); c != nullptr; c = c->Next())
        if (c->Users() > 0) clis.push_back(c);
    ASSERT_EQ(clis.size(), 2u);
    for (int round = 0; round < 2; ++round) {
        for (uint16_t id : {client_, second}) {
            Bytes rec = {BRLINK_DATA_STREAM, 0, 0, 99, 99};
            Put16(&rec[1], id);
            sent_.push_back(rec);
            sendDone_.push_back(std::make_unique<Done>());
            ASSERT_EQ(kelda::XSendData(sent_.back().data(), 5, sendDone_.back().get(), &sendDone_.back()->status), 0);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((clis[0]->ReceiveState() != 1 || clis[1]->ReceiveState() != 1 || clis[0]->SendInFlight() ||
                clis[1]->SendInFlight()) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(clis[0]->ReceiveState(), 1);
        ASSERT_EQ(clis[1]->ReceiveState(), 1);
        server_->Pass(false);
        const int served = (clis[0]->ReceiveState() == 0 ? 1 : 0) + (clis[1]->ReceiveState() == 0 ? 1 : 0);
        EXPECT_EQ(served, 1) << round;
        server_->Pass(false);
        EXPECT_EQ(clis[0]->ReceiveState(), 0) << round;
        EXPECT_EQ(clis[1]->ReceiveState(), 0) << round;
    }
    kelda::XDeInstallClient(second);
}

// "Main server is back": a client that serves the group as its main write
// station leaves; the other clients of the group that this archive holds as
// a slave group are cut off when their connection is serviced within 10 s
// of the mark; a local client is not; a mark older than 10 s does nothing.
TEST_P(ServerTest, MainServerBackCutsOffTheOtherClientsWithin10s) {
    Served(u"Flow", t0, 3);
    Connection()->Disconnect();
    kelda::ServerProbe::AcceptWithoutTheLibrary(server_.get());
    group_->Net()->slave = 1;
    constexpr uint32_t kTick = 40000;
    const struct {
        const char* computer;
        uint32_t after;
        bool cut;
    } cases[] = {{"OTHERPC", 0, true}, {"OTHERPC", 10000, true}, {"OTHERPC", 10001, false}, {"TESTA", 0, false}};
    uint16_t link = 900;
    for (const auto& c : cases) {
        platform::TestClock clock(0, kTick);
        log.Clear();
        auto link_of = [&](const char* computer, uint16_t flags) {
            Bytes r = LinkRecord(8192, 0x600, flags, ++link);
            Put16(&r[1], link);
            std::memset(&r[8], 0, 16);
            std::memcpy(&r[8], computer, std::strlen(computer));
            EXPECT_EQ(server_->Callback(r.data(), 70), 0);
            server_->HandleConnectRequests();
            return CLI::FindByLinkId(link);
        };
        CLI* other = link_of(c.computer, 0);
        CLI* main = link_of("MAINPC", kelda::kLinkFlagWriteGroup);
        ASSERT_NE(other, nullptr);
        ASSERT_NE(main, nullptr);
        main->SetLinkState(CLI::kLinkClosed);
        main->Service();
        EXPECT_EQ(main->Users(), 0);
        clock.SetTick(kTick + c.after);
        other->Service();
        EXPECT_EQ(Lines("Disconnect - main server is back"), c.cut ? 1 : 0) << c.computer << c.after;
        EXPECT_EQ(Lines("Server: Computer " + std::string(c.computer) + " disconnected from G1"), c.cut ? 1 : 0)
            << c.computer << c.after;
        EXPECT_EQ(other->Users(), c.cut ? 0 : 1) << c.computer << c.after;
        EXPECT_EQ(other->LinkState(), c.cut ? CLI::kLinkFree : CLI::kLinkReady) << c.computer << c.after;
        other->Service();  // a stale mark stays without effect
        EXPECT_EQ(other->Users(), c.cut ? 0 : 1) << c.computer << c.after;
        if (other->Users() > 0) other->Disconnect();
    }
    group_->Net()->slave = 0;
}

// A database channel's cursor that gives the records the test put in, then
// "after the end".
class ListCursor : public BRDB_CHAN {
public:
    ListCursor() { isStatic = 1; }
    int32_t SeekTime(double) override { return 0; }
    int32_t ReadRecord(DBValueRecord* r) override { return ReadNext(r); }
    int32_t ReadNext(DBValueRecord* r) override {
        if (rows.empty()) return 3;
        *r = rows.front();
        rows.pop_front();
        return 0;
    }
    std::deque<DBValueRecord> rows;
};

DBValueRecord DbRecord(uint32_t t, double value) {
    DBValueRecord r;
    r.Stamp = r.ValueStamp = BrdbDateTime(t);
    r.WriteStamp = BrdbDateTime(t + 1);
    r.Period = 10.0 / 86400;
    r.Value.SetDouble(BRDB_VT_R8, value);
    r.Status = r.SourceStatus = 0xC0;
    return r;
}

// QX_DBREAD and QX_DBUPDATE carry 52-byte records of a database variable's
// channel: here the records of a cursor the test fills. The read stops at its
// count with status 12; the update sends the rest, stays at the end of data
// and sends the later records when due.
TEST_P(ServerTest, DatabaseReadAndUpdateCarryTheCursorsRecords) {
    ASSERT_FALSE(Link().empty());
    kelda::DbDeclaration d;
    d.driver = "SCRIPTDB";
    d.key = "NETDB";
    d.name = "NETDB_db";
    d.path = "/nowhere/";
    d.mode = 'W';
    kelda::PDBQUEUE queue = kelda::DBQUEUE::MakeNew(d);
    group_->SetDbQueue(queue);
    VAR* v = Make(group_, u"DbFlow", 'B', 13, 10, 10);
    ASSERT_NE(v, nullptr);
    Bytes open = Ask(XOpen("DbFlow", 'B'));
    ASSERT_GE(open.size(), 18u);
    ASSERT_EQ(I16(open, 2), 0);
    const uint32_t h = U32(open, 4);
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    ListCursor cursor;
    // The channel gives the cursor back however the test ends.
    struct Detach {
        CHAN* chan;
        ~Detach() {
            kelda::DataLock data;
            chan->DbCursor = nullptr;
        }
    } detach{chan};
    std::vector<DBValueRecord> put;
    for (int i = 0; i < 14; ++i) put.push_back(DbRecord(t0 + 10 * i, 100.5 + i));
    cursor.rows.assign(put.begin(), put.begin() + 12);
    {
        kelda::DataLock data;
        if (chan->DbCursor != nullptr) chan->DbCursor->Release();
        chan->DbCursor = &cursor;
    }
    auto expect_records = [&](const Bytes& a, size_t at, int n, int first) {
        ASSERT_GE(a.size(), at + 52u * n);
        for (int i = 0; i < n; ++i) {
            DBValueRecord r;
            std::memcpy(&r, &a[at + 52 * i], 52);
            EXPECT_EQ(kelda::DateTimeToArcTime(r.Stamp), t0 + 10 * (first + i)) << first + i;
            EXPECT_EQ(r.Value.AsDouble(), 100.5 + first + i) << first + i;
        }
    };
    log.Clear();
    kelda::Settings().net_diag.Set(1);
    Bytes a = Ask(XRead(52, h, 0, 0, 9));
    kelda::Settings().net_diag.Set(0);
    // The line ends with the question's sequence number (bytes 6-7 of its tag).
    const uint16_t sequence = static_cast<uint16_t>(Tag()[6] | Tag()[7] << 8);
    EXPECT_EQ(Lines(" QX_DBREAD " + kelda::ChanName(chan) + " Recs=9 Stat=12 Id=" + std::to_string(sequence)), 1);
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(a[0], 52);
    EXPECT_EQ(I16(a, 2), 12);
    ASSERT_EQ(I16(a, 4), 9);
    expect_records(a, 16, 9, 0);
    a = Ask(XUpdate(49, h, 0));
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ(a[0], 49);
    EXPECT_EQ(I16(a, 2), 3);
    ASSERT_EQ(I16(a, 8), 3);
    expect_records(a, 20, 3, 9);
    EXPECT_EQ(chan->UpdateKind, 3);
    {
        kelda::DataLock data;
        cursor.rows.assign(put.begin() + 12, put.end());
    }
    SetClock(chan->UpdateDue);
    Bytes m = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(m.size(), 3u + 20u);
    Bytes u(m.begin() + 3, m.end());
    EXPECT_EQ(u[0], 49);
    EXPECT_EQ(U32(u, 4), 3u);  // the records delivered before
    ASSERT_EQ(I16(u, 8), 2);
    expect_records(u, 20, 2, 12);
}

// Every extended read and update command on a served variable: the code its
// answer goes under, the records in the form that code names, the status,
// the subscription it leaves and the name its line carries (the 32/64-bit
// pairs by the connection's width, whichever of the two was asked).
TEST_P(ServerTest, EveryReadAndUpdateCommandAnswersInItsForm) {
    Served(u"Flow", t0, 5);
    Write(Make(group_, u"Single", 'D', 6, 1, 1, 0.0, varwrite_test::kNoPack),
          Series(t0, 5, 1, [](int i) { return static_cast<double>(i); }));
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    struct Case {
        uint8_t code;
        bool wide_link;
        const char* var;      // "Single" holds 4-byte values, "Flow" 8-byte ones
        uint8_t answer_code;
        int size;             // bytes of a record
        int16_t status;
        uint16_t kind;        // the subscription an update leaves
        const char* line;     // the command's name in its lines
    };
    const Case cases[] = {
        {36, false, "Flow", 36, 10, 12, 0, "QX_XREAD"},
        {36, true, "Flow", 36, 10, 12, 0, "QX_XREAD"},
        {68, false, "Flow", 68, 12, 12, 0, "QX_XQREAD32"},
        {100, false, "Flow", 68, 12, 12, 0, "QX_XQREAD32"},
        {68, true, "Flow", 100, 16, 12, 0, "QX_XQREAD64"},
        {100, true, "Single", 68, 12, 12, 0, "QX_XQREAD64"},
        {40, false, "Flow", 40, 10, 0, 0, "QX_READ"},
        {33, false, "Flow", 33, 10, 3, 2, "QX_UPDATE"},
        {65, false, "Flow", 65, 12, 3, 4, "QX_QUPDATE32"},
        {97, false, "Flow", 65, 12, 3, 4, "QX_QUPDATE32"},
        {65, true, "Flow", 97, 16, 3, 5, "QX_QUPDATE64"},
        {97, true, "Single", 65, 12, 3, 4, "QX_QUPDATE64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.wide_link ? " 64-bit " : " 32-bit ") + c.var);
        cli->flags = c.wide_link ? CLI::kFlag64Bit : 0;
        const uint32_t h = OpenRemote(c.var);
        CHAN* chan = kelda::ChanOfTagId(h);
        ASSERT_NE(chan, nullptr);
        Bytes seek(5, 0);
        Put32(&seek[0], t0);
        ASSERT_EQ(I16(Ask(XChan(24, h, seek)), 2), 0);
        const bool update = c.code == 33 || c.code == 65 || c.code == 97;
        // Reads ask for 3 of the 5 records, updates for all there are.
        const int n = update ? 5 : 3;
        Bytes q = update ? XUpdate(c.code, h, 0) : c.code == 40 ? XChan(40, h, {3, 0}) : XRead(c.code, h, t0, 0, 3);
        log.Clear();
        kelda::Settings().net_diag.Set(1);
        Bytes a = Ask(q);
        kelda::Settings().net_diag.Set(0);
        const size_t at = update ? 20 : 16;
        ASSERT_GE(a.size(), at + static_cast<size_t>(c.size * n));
        EXPECT_EQ(a[0], c.answer_code);
        EXPECT_EQ(I16(a, 2), c.status);
        ASSERT_EQ(I16(a, update ? 8 : 4), n);
        for (int i = 0; i < n; ++i) {
            const uint8_t* r = &a[at + static_cast<size_t>(c.size * i)];
            uint32_t time = 0;
            std::memcpy(&time, r, 4);
            double value = 0;
            if (c.size == 16) {
                std::memcpy(&value, r + 8, 8);
            } else {
                float f = 0;
                std::memcpy(&f, r + 4, 4);
                value = f;
            }
            EXPECT_EQ(time, t0 + static_cast<uint32_t>(i)) << i;
            EXPECT_EQ(value, static_cast<double>(i)) << i;
        }
        EXPECT_EQ(chan->UpdateKind, c.kind);
        if (update) {
            EXPECT_EQ(chan->UpdateLastTime, t0 + 4);
            EXPECT_EQ(chan->UpdateHeadLength, 20);
            EXPECT_EQ(chan->UpdateHead[0], c.answer_code);
            uint32_t delivered = 0;
            std::memcpy(&delivered, chan->UpdateHead + 4, 4);
            EXPECT_EQ(delivered, 5u);
        }
        // A quad read's line gives its first and last record (with the zone
        // of the first one's UTC flag) and the bytes of its records.
        const bool quad = c.code == 68 || c.code == 100;
        std::string recs = " Recs=" + std::to_string(n);
        if (quad) {
            uint16_t status = 0;
            std::memcpy(&status, &a[at + (c.size == 16 ? 4 : 10)], 2);
            const std::string zone = (status & 0x4000) != 0 ? "Z" : "L";
            recs = " First=" + kelda::ArcTimeToText(t0) + zone + " Last=" + kelda::ArcTimeToText(t0 + n - 1) + zone +
                   recs + "*" + std::to_string(c.size) + "B";
        }
        EXPECT_EQ(Lines(" " + std::string(c.line) + " " + kelda::ChanName(chan) + recs + " Stat=" +
                        std::to_string(c.status)),
                  1);
    }
    cli->flags = 0;
}

// The refusals of the read and update commands, each under the command's
// own name (a pair's by the connection's width) with the code and the tag
// of the question echoed and no record: a handle that names no channel, a
// question while a further record waits, an update's tag that passes 20
// bytes.
TEST_P(ServerTest, ReadAndUpdateRefusalsNameTheirCommand) {
    Served(u"Flow", t0, 5);
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    struct Case {
        uint8_t code;
        bool wide_link;
        const char* line;
    };
    const Case cases[] = {
        {36, false, "QX_XREAD"},     {68, false, "QX_XQREAD32"},  {100, false, "QX_XQREAD32"},
        {68, true, "QX_XQREAD64"},   {52, false, "QX_DBREAD"},    {40, false, "QX_READ"},
        {33, false, "QX_UPDATE"},    {65, false, "QX_QUPDATE32"}, {97, true, "QX_QUPDATE64"},
        {49, false, "QX_DBUPDATE"},
    };
    const uint32_t h = OpenRemote("Flow");
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    const std::string name = kelda::ChanName(chan);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.wide_link ? " 64-bit" : " 32-bit"));
        cli->flags = c.wide_link ? CLI::kFlag64Bit : 0;
        const bool update = c.code == 33 || c.code == 65 || c.code == 97 || c.code == 49;
        auto question = [&](uint32_t handle) {
            return update ? XUpdate(c.code, handle, 0) : c.code == 40 ? XChan(40, handle, {3, 0})
                                                                      : XRead(c.code, handle, t0, 0, 3);
        };
        auto expect_refused = [&](const Bytes& a, int16_t status) {
            ASSERT_GE(a.size(), update ? 20u : 16u);
            EXPECT_EQ(a[0], c.code);
            EXPECT_EQ(I16(a, 2), status);
            EXPECT_EQ(I16(a, update ? 8 : 4), 0);
            EXPECT_EQ(Bytes(a.begin() + (update ? 10 : 6), a.begin() + (update ? 20 : 16)), Tag());
            if (update) {
                EXPECT_EQ(U32(a, 4), 0u);
            }
        };
        // Each refusal as a client's first fault, written as it stands (a
        // client's later faults are counted, not written).
        log.Clear();
        cli->Faults().Reset();
        expect_refused(Ask(question(0x7FFFFFF0u)), -128);
        EXPECT_EQ(Lines(" " + std::string(c.line) + " SrvChan=7FFFFFF0 NoChannel"), 1);
        cli->Faults().Reset();
        Send(question(h));
        Send({99});
        // The record sent too early is the client's first fault here.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((cli->ReceiveQueueSize() < 1 || Lines("command out of order") == 0) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cli->Faults().Reset();
        Bytes first = PassUntil(BRLINK_DATA_STREAM);
        ASSERT_GE(first.size(), 3u);
        expect_refused(Bytes(first.begin() + 3, first.end()), -145);
        EXPECT_EQ(Lines(" " + std::string(c.line) + " " + name + " Time-out"), 1);
        if (update) {
            cli->Faults().Reset();
            Bytes q = question(h);
            q[1] = 12;
            q.insert(q.end(), {1, 2});
            Bytes a = Ask(q);
            ASSERT_GE(a.size(), 22u);
            EXPECT_EQ(a[0], c.code);
            EXPECT_EQ(I16(a, 2), -131);
            EXPECT_EQ(I16(a, 8), 0);
            EXPECT_EQ(Lines(" " + std::string(c.line) + " " + name + " UserIdTooBig"), 1);
        }
    }
    cli->flags = 0;
}

// QX_UPDSTOP and QX_CLOSE: a handle that names no channel of the
// connection is refused under the command's name; the own channel's
// subscription ends, the channel closes.
TEST_P(ServerTest, UpdateStopAndCloseRefuseAForeignHandleAndActOnTheirOwn) {
    Served(u"Flow", t0, 5);
    const uint32_t h = OpenRemote("Flow");
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    Bytes seek(5, 0);
    Put32(&seek[0], t0);
    ASSERT_EQ(I16(Ask(XChan(24, h, seek)), 2), 0);
    ASSERT_EQ(I16(Ask(XUpdate(33, h, 51)), 2), 3);
    ASSERT_EQ(chan->UpdateKind, 2);
    ASSERT_EQ(chan->UpdateLimit, 51);
    const struct {
        uint8_t code;
        const char* line;
    } cases[] = {{34, "QX_UPDSTOP"}, {20, "QX_CLOSE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        Connection()->Faults().Reset();  // each refusal a first fault, written
        Bytes a = Ask(XChan(c.code, 0x7FFFFFF0u));
        ASSERT_GE(a.size(), 14u);
        EXPECT_EQ(a[0], c.code);
        EXPECT_EQ(I16(a, 2), -128);
        EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 14), Tag());
        EXPECT_EQ(Lines(" " + std::string(c.line) + " SrvChan=7FFFFFF0 NoChannel"), 1);
        EXPECT_EQ(kelda::ChanOfTagId(h), chan);  // the own channel is untouched
        EXPECT_EQ(chan->UpdateKind, 2);
    }
    EXPECT_EQ(I16(Ask(XChan(34, h)), 2), 0);
    EXPECT_EQ(chan->UpdateKind, 0);
    EXPECT_EQ(chan->UpdateLimit, 0);
    EXPECT_EQ(I16(Ask(XChan(20, h)), 2), 0);
    EXPECT_EQ(kelda::ChanOfTagId(h), nullptr);
}

// A quad read that begins a new series closes the series before it with its
// timing line, under the pair's name whichever of the two was asked, when
// DebugSrvReadPerformance was on as the channel was opened; off (the
// default), a follow's reads write nothing.
TEST_P(ServerTest, AQuadReadFromABeginClosesTheSeriesBeforeIt) {
    Served(u"Flow", t0, 5);
    // On, then off: the second channel may be the first one again.
    for (const uint8_t timing : {1, 0}) {
        SCOPED_TRACE(static_cast<int>(timing));
        log.Clear();
        kelda::Settings().debug_srv_read_performance.Set(timing);
        const uint32_t h = OpenRemote("Flow");
        kelda::Settings().debug_srv_read_performance.Set(0);
        CHAN* chan = kelda::ChanOfTagId(h);
        ASSERT_NE(chan, nullptr);
        const std::string line = "QX_XQREAD " + kelda::ChanName(chan) + " Recs=";
        ASSERT_EQ(I16(Ask(XRead(100, h, t0, 0, 3)), 4), 3);
        EXPECT_EQ(Lines(line), 0);  // nothing read before
        EXPECT_EQ(chan->RequestCounter, 3u);
        // On from the position: the series goes on.
        ASSERT_EQ(I16(Ask(XRead(68, h, 0, 0, 1)), 4), 1);
        EXPECT_EQ(Lines(line), 0);
        EXPECT_EQ(chan->RequestCounter, 4u);
        ASSERT_EQ(I16(Ask(XRead(100, h, t0, 0, 2)), 4), 2);
        EXPECT_EQ(Lines(line + "4 "), timing);
        // Without the timing the series is not restarted: the count goes on.
        EXPECT_EQ(chan->RequestCounter, timing != 0 ? 2u : 6u);
        // The close ends the series with the same line.
        EXPECT_EQ(I16(Ask(XChan(20, h)), 2), 0);
        EXPECT_EQ(Lines(" Recs="), 2 * timing);
    }
}

struct LinkCase {
    uint16_t length;
    uint16_t buffer;
    uint16_t protocol;
    uint16_t request;
    uint8_t answer;       // 4 accept, 5 reject, 0 none
    uint16_t wantFlags;   // of the accepted connection
    uint16_t wantProtocol;
};

// Link requests of the older short forms, the request number 0, a newer
// protocol and a buffer too small for one answer.
TEST_P(ServerTest, LinkRequestsOfEveryForm) {
    const uint16_t own = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    const LinkCase cases[] = {
        {70, 8192, own, 77, BRLINK_ACCEPT_LINK, kelda::kLinkFlagUtc, own},
        {64, 8192, own, 77, BRLINK_ACCEPT_LINK, 0, own},
        {60, 8192, own, 77, BRLINK_ACCEPT_LINK, 0, 0},
        {70, 8192, static_cast<uint16_t>(own + 1), 77, BRLINK_REJECT_LINK, 0, 0},
        {70, 543, own, 77, BRLINK_REJECT_LINK, 0, 0},
        {70, 544, own, 77, BRLINK_ACCEPT_LINK, kelda::kLinkFlagUtc, own},
    };
    kelda::ServerProbe::AcceptWithoutTheLibrary(server_.get());
    for (const LinkCase& c : cases) {
        ClientInbox().Clear();
        Bytes r = LinkRecord(c.buffer, c.protocol, kelda::kLinkFlagUtc, c.request);
        Bytes copy(r.begin(), r.begin() + c.length);
        EXPECT_EQ(server_->Callback(copy.data(), c.length), 0);
        server_->HandleConnectRequests();
        CLI* cli = Connection();
        if (c.answer == BRLINK_ACCEPT_LINK) {
            ASSERT_NE(cli, nullptr) << c.length;
            EXPECT_EQ(cli->flags, c.wantFlags) << c.length;
            EXPECT_EQ(cli->Protocol(), c.wantProtocol) << c.length;
            EXPECT_EQ(cli->UseTime(), c.wantFlags != 0 ? 8 : 4) << c.length;
            cli->Disconnect();
        } else {
            EXPECT_EQ(cli, nullptr) << c.length << " " << c.buffer;
            EXPECT_EQ(Lines("Server: No memory for client TESTA/G1"), 1);
            EXPECT_EQ(Lines("): RejectLink "), 1);
            log.Clear();
        }
    }
    // Request number 0: dropped unanswered; a record below 58 bytes refused.
    log.Clear();
    Bytes r = LinkRecord(8192, own, 0, 0);
    EXPECT_EQ(server_->Callback(r.data(), 70), 0);
    server_->HandleConnectRequests();
    EXPECT_EQ(Connection(), nullptr);
    EXPECT_EQ(Lines("RejectLink"), 0);
    EXPECT_EQ(Lines("AcceptLink"), 0);
    EXPECT_EQ(server_->Callback(r.data(), 57), BRLINK_CALLB_BADTYPE);
    EXPECT_EQ(server_->QueuedRequests(), 0u);
}

TEST_P(ServerTest, LinkStateAndCloseMessages) {
    Served(u"Flow", t0, 3);
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    uint8_t m[5] = {BRLINK_LINK_STATE, 0, 0, 0, 0};
    Put16(&m[1], cli->LinkId());
    EXPECT_EQ(server_->Callback(m, 5), 0);
    EXPECT_EQ(cli->LinkState(), CLI::kLinkReady);
    Put16(&m[3], 1);
    EXPECT_EQ(server_->Callback(m, 5), 0);
    EXPECT_EQ(cli->LinkState(), CLI::kLinkClosed);
    // Asked to close now: stays closed, and the disconnect does not call the
    // library's close.
    cli->SetLinkState(CLI::kLinkToClose);
    EXPECT_EQ(cli->LinkState(), CLI::kLinkClosed);
    kelda::Settings().net_diag.Set(1);
    server_->Pass(false);
    kelda::Settings().net_diag.Set(0);
    EXPECT_EQ(Lines("CloseLink Stat="), 0);
    EXPECT_EQ(Connection(), nullptr);
    EXPECT_EQ(Lines("Server: Computer TESTA disconnected from G1"), 1);
    EXPECT_EQ(Lines("Number of KELDA clients (--) = 0"), 1);
    // Unknown ids and types.
    EXPECT_EQ(server_->Callback(m, 5), BRLINK_CALLB_NOID);
    m[0] = 77;
    EXPECT_EQ(server_->Callback(m, 5), BRLINK_CALLB_BADTYPE);
    kelda::SetStopPhase(1);
    EXPECT_EQ(kelda::SrvCbk(m, 5), BRLINK_CALLB_STOPPING);
    kelda::SetStopPhase(0);
}

// A client that goes while its link request waits for the server's pass:
// the link library reports the link lost before the connection exists, or
// the accept fails because the link is gone. Either way no connection stays
// behind holding its buffers and counting as a client.
TEST_P(ServerTest, ALinkLostBeforeItsAcceptLeavesNoConnection) {
    Bytes r = LinkRecord(8192, 0x600, 0);
    ASSERT_EQ(kelda::XLinkToServer(r.data(), 70, &linkDone_, &linkDone_.status), 0);
    auto waitFor = [](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return server_->QueuedRequests() == 1; }));
    // The client goes: its station closes the link, and the server's side
    // of the library reports the loss.
    ASSERT_EQ(kelda::XDeInstallClient(client_), 0);
    client_ = 0;
    ASSERT_TRUE(waitFor([&] { return Lines("LINK_STATE") >= 1; }));
    // A request whose link the library no longer knows: the accept fails.
    Bytes orphan = LinkRecord(8192, 0x600, 0);
    Put16(&orphan[1], 999);
    EXPECT_EQ(server_->Callback(orphan.data(), 70), 0);
    for (int pass = 0; pass < 20; ++pass) server_->Pass(false);
    EXPECT_EQ(server_->QueuedRequests(), 0u);
    // Only the request still queued when its link went is never answered.
    EXPECT_EQ(Lines("Server: Brlink rejected AcceptLink"), 1);
    EXPECT_EQ(Connection(), nullptr);
    EXPECT_EQ(kelda::CliActive(), 0u);
    EXPECT_EQ(KELDA_info.words[14], 0u);
}

// Connections are reused; the counters block follows them.
TEST_P(ServerTest, IdleConnectionsAreReusedAndCounted) {
    Served(u"Flow", t0, 3);
    CLI* first = Connection();
    const uint32_t created = kelda::CliCreated();
    EXPECT_EQ(kelda::CliActive(), 1u);
    EXPECT_EQ(KELDA_info.words[14], 1u);
    const uint32_t h = OpenRemote("Flow");
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    first->Disconnect();
    EXPECT_EQ(kelda::CliActive(), 0u);
    EXPECT_EQ(KELDA_info.words[13], kelda::CliIdle());
    EXPECT_EQ(chan->users.load(), 0);  // the client's channels were closed
    EXPECT_EQ(kelda::ChanOfTagId(h), nullptr);
    ClientInbox().Clear();
    Bytes accept = Link();
    ASSERT_FALSE(accept.empty());
    EXPECT_EQ(Connection(), first);
    EXPECT_EQ(kelda::CliCreated(), created);
    EXPECT_EQ(KELDA_info.words[12], created);
}

NET_ON_MEMORY_DISK(ServerTest);
NET_ON_MEMORY_DISK(SmallBufferTest);

}  // namespace
}  // namespace net_test
