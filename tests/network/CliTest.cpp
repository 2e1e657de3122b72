// The connection's sending, its update pump, its receive limits and the
// remote aggregation worker, driven by the scripted client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "api/Chan.h"
#include "common/Bremtime.h"
#include "engine/Aggregatorlink.h"
#include "engine/Settings.h"
#include "hostlibs/aggregator/aggregator.h"
#include "network/CliDeza.h"
#include "storage/Utckelda.h"

namespace net_test {
namespace {

using read_test::Put;
using read_test::Series;

class CliTest : public ServerFixture {
protected:
    VAR* Served(int n, uint16_t flags = 0) {
        VAR* v = Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
        Write(v, Series(t0, n, 1, [](int i) { return static_cast<double>(i); }));
        Bytes accept = Link(BufferLength(), flags);
        EXPECT_FALSE(accept.empty());
        return v;
    }
    virtual uint16_t BufferLength() const { return 8192; }
    static Bytes Seek(uint32_t h, uint32_t t) {
        Bytes f(5, 0);
        Put32(&f[0], t);
        return XChan(24, h, f);
    }
    static Bytes ReadAggr(uint32_t h, uint32_t code, int64_t begin, int64_t interval, uint32_t count,
                          uint8_t tagFill = 0x5A) {
        Bytes q(30, 0);
        q[0] = 84;
        q[1] = 10;
        Put32(&q[2], h);
        Put32(&q[6], code);
        std::memcpy(&q[10], &begin, 8);
        std::memcpy(&q[18], &interval, 8);
        Put32(&q[26], count);
        Bytes t = Tag(tagFill);
        q.insert(q.end(), t.begin(), t.end());
        return q;
    }
    const uint32_t t0 = At(2024, 3, 1, 3600);
};

// Later records of a subscription go out on their own once due, with the
// index of the records delivered before them.
TEST_P(CliTest, SubscriptionSendsTheNewRecordsWhenDue) {
    VAR* v = Served(20);
    const uint32_t h = OpenRemote("Flow");
    EXPECT_EQ(I16(Ask(Seek(h, t0)), 2), 0);
    Bytes a = Ask(XUpdate(33, h, 51));
    ASSERT_EQ(I16(a, 8), 20);
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    const uint32_t due = chan->UpdateDue;
    // Five more samples; nothing goes out before the due second.
    Write(v, Series(t0 + 20, 5, 1, [](int i) { return 20.0 + i; }));
    SetClock(due - 1);
    EXPECT_TRUE(PassUntil(BRLINK_DATA_STREAM, 200).empty());
    SetClock(due);
    Bytes u = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(u.size(), 3u + 20u + 5u * 10u);
    Bytes b(u.begin() + 3, u.end());
    EXPECT_EQ(b[0], 33);
    EXPECT_EQ(U32(b, 4), 20u);
    ASSERT_EQ(I16(b, 8), 5);
    for (int i = 0; i < 5; ++i) {
        kelda::UpdExt r;
        std::memcpy(&r, &b[20 + 10 * i], 10);
        EXPECT_EQ(r.time, t0 + 20 + i);
        EXPECT_EQ(r.value, 20.0f + i);
    }
    // The next update is due on the period's boundary.
    EXPECT_EQ(chan->UpdateDue, due + 10 - due % 10);
    EXPECT_EQ(chan->UpdateKind, 2);
}

// Send failures: a net failure closes the link; the others repeat the send.
TEST_P(CliTest, SendStatusClasses) {
    Served(3);
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    const struct {
        uint16_t status;
        bool closes;
        const char* line;
    } cases[] = {
        {0x8E01, false, "error=8E01 BrlinkFailure ! Must repeat"},
        {0x8B01, false, "error=8B01 PeerRefuse ! Must repeat"},
        {0x1234, false, "error=1234 ! Must repeat"},
        {0x8F01, true, "error=8F01 Net Failure ! Must close link"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli->ClassifySendStatus(c.status), c.closes) << c.line;
        EXPECT_EQ(Lines(c.line), 1) << c.line;
        EXPECT_EQ(cli->LinkState(), c.closes ? CLI::kLinkToClose : CLI::kLinkReady) << c.line;
    }
}

class SmallCliTest : public CliTest {
protected:
    const char* BufferSetting() const override { return "544"; }
    uint16_t BufferLength() const override { return 544; }
};

// One send in flight: a record whose answers fill two streams sends the
// first; the second waits until the first has completed.
TEST_P(SmallCliTest, OneSendInFlight) {
    Served(3);
    CLI* cli = Connection();
    withhold_(BRLINKSIM_SEND);
    Send(Bytes(kelda::kMinBufferLength - 3, 99));
    Bytes first = PassUntil(BRLINK_DATA_STREAM);
    Bytes none;
    for (int i = 0; i < 50; ++i) server_->Pass(false);
    EXPECT_TRUE(cli->SendInFlight());
    EXPECT_GT(cli->WritePos(), 3);  // the rest of the answers wait
    EXPECT_FALSE(ClientInbox().Take(BRLINK_DATA_STREAM, &none));
    withhold_(BRLINKSIM_NONE);
    Bytes second = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(first.size(), 4u);
    ASSERT_GE(second.size(), 5u);
    EXPECT_NE(first[first.size() - 2], 32);  // more answers follow: no A_BUFFREE yet
    EXPECT_EQ(Bytes(second.end() - 2, second.end()), (Bytes{32, 0}));
    const long answered = std::count(first.begin() + 3, first.end(), 99) + std::count(second.begin() + 3, second.end(), 99);
    EXPECT_EQ(answered, static_cast<long>(kelda::kMinBufferLength - 3));
}

// A client that sends records without waiting beyond the receive queue's
// limit is cut off.
TEST_P(CliTest, ReceiveQueueLimitClosesTheLink) {
    Served(3);
    CLI* cli = Connection();
    for (size_t i = 0; i < CLI::kMaxQueuedRecords + 2; ++i) Send({99});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cli->LinkState() == CLI::kLinkReady && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(cli->LinkState(), CLI::kLinkToClose);
    EXPECT_LE(cli->ReceiveQueueSize(), CLI::kMaxQueuedRecords);
    EXPECT_EQ(Lines("receive queue full"), 1);
    server_->Pass(false);
    EXPECT_EQ(Connection(), nullptr);
}

class DezaTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        ASSERT_TRUE(kelda::StartAggregator());
    }
    void TearDown() override {
        CliTest::TearDown();
        kelda::StopAggregator();
    }
    // The final answer of an aggregate read: progress answers skipped.
    Bytes Final(const Bytes& question) {
        Send(question);
        for (int i = 0; i < 100; ++i) {
            Bytes m = PassUntil(BRLINK_DATA_STREAM);
            if (m.size() < 3 + 8) return {};
            Bytes a(m.begin() + 3, m.end());
            if (a[0] == 84 && !(I16(a, 2) == 12 && static_cast<int32_t>(U32(a, 4)) < 0)) return a;
        }
        return {};
    }
};

// Minute averages of the stored samples, as many as the send buffer holds.
TEST_P(DezaTest, AveragesOfTheStoredSamples) {
    Served(3600);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Final(ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5));
    ASSERT_GE(a.size(), 18u + 5u * 12u);
    EXPECT_EQ(I16(a, 2), 0);
    ASSERT_EQ(U32(a, 4), 5u);
    EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 18), Tag());
    for (int i = 0; i < 5; ++i) {
        double value = 0;
        std::memcpy(&value, &a[18 + 12 * i], 8);
        EXPECT_DOUBLE_EQ(value, 60.0 * i + 29.5) << i;
    }
    EXPECT_EQ(kelda::ChanOfTagId(h)->DezaRecordsSent, 5u);
}

// A begin before 1980 has no archive time: refused, not wrapped around.
TEST_P(DezaTest, BeginBefore1980IsRefused) {
    Served(60);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Final(ReadAggr(h, aggregator::kAverage, kelda::kFileTime1980 - 86400LL * 10000000LL, 600000000LL, 5));
    ASSERT_GE(a.size(), 18u);
    EXPECT_EQ(I16(a, 2), -107);
    EXPECT_EQ(U32(a, 4), 0u);
}

TEST_P(DezaTest, ForeignHandleIsNoChannel) {
    VAR* v = Served(60);
    CHAN* host = OpenChan(v);
    Bytes a = Ask(ReadAggr(kelda::ChanTagId(host), aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5));
    ASSERT_GE(a.size(), 18u);
    EXPECT_EQ(a[0], 84);
    EXPECT_EQ(I16(a, 2), -128);
}

// The worker's answers to a second request while one is pending (its thread
// held, so the first stays pending): the same request asked again with
// begin 0 carries the newest tag; another one is refused with -150.
TEST_P(CliTest, PendingRequestContinuesOrRefuses) {
    Served(60);
    const uint32_t h = OpenRemote("Flow");
    kelda::CliDeza deza(Connection());
    Bytes answer(256, 0);
    Bytes q1 = ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5, 0x11);
    EXPECT_EQ(deza.ReadDezaInit(q1.data(), answer.data()), 0);
    EXPECT_TRUE(deza.Working());
    Bytes q2 = ReadAggr(h, aggregator::kAverage, 0, 0, 5, 0x22);
    EXPECT_EQ(deza.ReadDezaInit(q2.data(), answer.data()), 0);
    Bytes q3 = ReadAggr(h, aggregator::kMinimum, kelda::ArcTimeToFileTime(t0), 600000000LL, 5, 0x33);
    ASSERT_EQ(deza.ReadDezaInit(q3.data(), answer.data()), 18);
    EXPECT_EQ(I16(answer, 2), -150);
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.begin() + 18), Bytes(10, 0x33));
    // A continue with a tag of another length starts no new request: it is
    // refused as well.
    Bytes q4 = ReadAggr(h, aggregator::kAverage, 0, 0, 5, 0x44);
    q4[1] = 12;
    q4.insert(q4.end(), {0x44, 0x44});
    ASSERT_EQ(deza.ReadDezaInit(q4.data(), answer.data()), 20);
    EXPECT_EQ(I16(answer, 2), -150);
    const int32_t n = deza.ReadDezaFinish(answer.data());
    ASSERT_EQ(n, 18);
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.begin() + 18), Bytes(10, 0x22));
    EXPECT_FALSE(deza.HoldsCommand());
}

class SmallDezaTest : public DezaTest {
protected:
    const char* BufferSetting() const override { return "544"; }
    uint16_t BufferLength() const override { return 544; }
};

// 50 asked, the send buffer holds 43: those, and status 12 to ask again.
TEST_P(SmallDezaTest, RecordsAreCutToTheSendBuffer) {
    Served(3600);
    const uint32_t h = OpenRemote("Flow");
    Bytes a = Final(ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 50));
    const uint32_t fit = (kelda::kMinBufferLength - 3 - 18 - 2) / 12;
    ASSERT_GE(a.size(), 18u + fit * 12u);
    EXPECT_EQ(U32(a, 4), fit);
    EXPECT_EQ(I16(a, 2), 12);
    double last = 0;
    std::memcpy(&last, &a[18 + 12 * (fit - 1)], 8);
    EXPECT_DOUBLE_EQ(last, 60.0 * (fit - 1) + 29.5);
}

NET_ON_MEMORY_DISK(CliTest);
NET_ON_MEMORY_DISK(SmallCliTest);
NET_ON_MEMORY_DISK(DezaTest);
NET_ON_MEMORY_DISK(SmallDezaTest);

}  // namespace
}  // namespace net_test
