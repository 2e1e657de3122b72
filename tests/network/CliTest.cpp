// The connection's sending, its update pump, its receive limits and the
// remote aggregation worker, driven by the scripted client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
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
#include "platform/Clock.h"
#include "platform/ScopedState.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"

namespace net_test {
namespace {

using kelda::CliProbe;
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

// The end of a stream: A_BUFFREE goes only with the END byte behind it; one
// byte of room carries the END alone, none neither, and the A_BUFFREE comes
// with the next stream.
TEST_P(CliTest, BufFreeNeedsRoomForTheEndBehindIt) {
    Served(3);
    CLI* cli = Connection();
    ASSERT_NE(cli, nullptr);
    const int32_t len = cli->BufferLength();
    const struct {
        int32_t room;
        bool buffree;
        bool end;
        int noRoomLines;
    } cases[] = {{3, true, true, 0}, {2, true, true, 0}, {1, false, true, 0}, {0, false, false, 1}};
    for (const auto& c : cases) {
        log.Clear();
        ClientInbox().Clear();
        const int32_t filled = len - c.room;
        std::memset(CliProbe::Answer(cli) + 3, 77, static_cast<size_t>(filled - 3));
        CliProbe::SetWritePos(cli, filled);
        CliProbe::SetReceiveState(cli, 3);
        cli->ExecCmd();
        Bytes s = PassUntil(BRLINK_DATA_STREAM);
        ASSERT_EQ(s.size(), static_cast<size_t>(filled + (c.buffree ? 1 : 0) + (c.end ? 1 : 0))) << c.room;
        EXPECT_EQ(std::count(s.begin() + 3, s.begin() + filled, 77), filled - 3) << c.room;
        if (c.buffree) {
            EXPECT_EQ(s[static_cast<size_t>(filled)], 32) << c.room;
        }
        if (c.end) {
            EXPECT_EQ(s.back(), 0) << c.room;
        }
        EXPECT_EQ(Lines("No room for BUFFREE"), c.noRoomLines) << c.room;
        if (!c.buffree) {
            Bytes next = PassUntil(BRLINK_DATA_STREAM);
            ASSERT_EQ(next.size(), 5u) << c.room;
            EXPECT_EQ(Bytes(next.begin() + 3, next.end()), (Bytes{32, 0})) << c.room;
        }
        EXPECT_EQ(cli->ReceiveState(), 0) << c.room;
    }
}

// A completed send that failed with a status to be repeated: the same stream
// goes out again at once, questions are still answered, and no update is
// pumped for 10 s.
TEST_P(CliTest, AFailedSendIsRepeatedAndHoldsUpdatesForTenSeconds) {
    VAR* v = Served(20);
    CLI* cli = Connection();
    const uint32_t h = OpenRemote("Flow");
    EXPECT_EQ(I16(Ask(Seek(h, t0)), 2), 0);
    const Bytes subscribed = Ask(XUpdate(33, h, 0));
    ASSERT_EQ(I16(subscribed, 8), 20);
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    const uint32_t due = chan->UpdateDue;
    Write(v, Series(t0 + 20, 5, 1, [](int i) { return 20.0 + i; }));
    SetClock(due);
    constexpr uint32_t kTick = 100000;
    platform::TestClock clock(kelda::ArcTimeToFileTime(due), kTick);
    CliProbe::SetSendStatus(cli, 0x8B01);
    const Bytes again = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(Bytes(again.begin() + 3, again.end()), subscribed);
    EXPECT_EQ(Lines("error=8B01 PeerRefuse ! Must repeat"), 1);
    for (uint32_t ms : {0u, 5000u, 9999u}) {
        clock.SetTick(kTick + ms);
        for (int i = 0; i < 5; ++i) server_->Pass(false);
        EXPECT_EQ(chan->UpdateDue, due) << ms;
        EXPECT_EQ(cli->WritePos(), 3) << ms;
    }
    Bytes read = Ask(XRead(36, kelda::ChanTagId(chan), t0, 0, 5));
    ASSERT_GE(read.size(), 16u);
    EXPECT_EQ(I16(read, 4), 5);
    // The read ended the subscription: a new one, then the pause runs out.
    EXPECT_EQ(I16(Ask(Seek(h, t0 + 20)), 2), 0);
    Bytes resumed = Ask(XUpdate(33, h, 0));
    const uint32_t due2 = chan->UpdateDue;
    Write(v, Series(t0 + 25, 3, 1, [](int i) { return 25.0 + i; }));
    SetClock(due2);
    clock.SetTick(kTick + 9999);
    for (int i = 0; i < 5; ++i) server_->Pass(false);
    EXPECT_EQ(chan->UpdateDue, due2);
    clock.SetTick(kTick + 10000);
    Bytes u = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(u.size(), 3u + 20u + 3u * 10u);
    EXPECT_EQ(I16(Bytes(u.begin() + 3, u.end()), 8), 3);
    EXPECT_NE(chan->UpdateDue, due2);
}

namespace {

platform::TestClock* g_sendClock = nullptr;
uint32_t g_sendHeldMs = 0;
uint32_t g_sendOverdue = 0;
uint32_t g_sendThreshold = 0;

// A send call that takes the given time before handing the stream on.
int32_t SlowSend(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    kelda::ShortWatchDog& dog = kelda::DataPathWatchdog(kelda::DataPathDog::kServerSendData);
    g_sendClock->Advance(g_sendHeldMs);
    g_sendOverdue = dog.Overdue();
    g_sendThreshold = dog.Threshold();
    return kelda::XSendData(buffer, length, event, status);
}

}  // namespace

// Each send call runs under the "Server SendData" watchdog with 1000 ms: a
// call held longer is reported, a shorter one is not.
TEST_P(CliTest, SendCallsAreWatched) {
    Served(3);
    CLI* cli = Connection();
    platform::TestClock clock(0, 50000);
    g_sendClock = &clock;
    CliProbe::SetSendCall(cli, &SlowSend);
    // The connection sends through the library again however the test ends.
    struct Restore {
        CLI* cli;
        ~Restore() {
            CliProbe::SetSendCall(cli, &kelda::XSendData);
            g_sendClock = nullptr;
        }
    } restore{cli};
    kelda::ShortWatchDog& dog = kelda::DataPathWatchdog(kelda::DataPathDog::kServerSendData);
    for (uint32_t held : {999u, 1001u, 4000u}) {
        g_sendHeldMs = held;
        g_sendOverdue = g_sendThreshold = 0;
        Bytes a = Ask({99});
        ASSERT_FALSE(a.empty()) << held;
        EXPECT_EQ(g_sendThreshold, 1000u) << held;
        EXPECT_EQ(g_sendOverdue, held > 1000 ? held : 0u) << held;
        EXPECT_EQ(dog.Elapsed(), 0u) << held;  // disarmed after the call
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

// A link that closes while its last send is still out, and a new link
// taken right behind it: the old send's late failure must not close the new
// link.
TEST_P(CliTest, ALateSendFailureOfAClosedLinkSparesTheNextLink) {
    Served(3);
    auto link = [&](uint16_t id, uint16_t request) {
        Bytes r = LinkRecord(8192, 0x600, 0, request);
        Put16(&r[1], id);
        EXPECT_EQ(server_->Callback(r.data(), 70), 0);
        server_->Pass(false);
        return CLI::FindByLinkId(id);
    };
    // Links the library does not know: their sends fail.
    kelda::ServerProbe::AcceptWithoutTheLibrary(server_.get());
    const auto old_id = static_cast<uint16_t>(client_ + 1);
    const auto new_id = static_cast<uint16_t>(client_ + 2);
    CLI* old_link = link(old_id, 101);
    ASSERT_NE(old_link, nullptr);
    withhold_(BRLINKSIM_SEND);
    Bytes rec = {BRLINK_DATA_STREAM, 0, 0, 99};
    Put16(&rec[1], old_id);
    EXPECT_EQ(server_->Callback(rec.data(), static_cast<uint16_t>(rec.size())), 0);
    for (int i = 0; i < 50 && !old_link->SendInFlight(); ++i) server_->Pass(false);
    ASSERT_TRUE(old_link->SendInFlight());
    uint8_t closed[5] = {BRLINK_LINK_STATE, 0, 0, 1, 0};
    Put16(&closed[1], old_id);
    EXPECT_EQ(server_->Callback(closed, 5), 0);
    server_->Pass(false);
    ASSERT_EQ(CLI::FindByLinkId(old_id), nullptr);
    CLI* new_link = link(new_id, 102);
    ASSERT_NE(new_link, nullptr);
    ASSERT_TRUE(new_link->IsReady());
    withhold_(BRLINKSIM_NONE);  // the old send fails now
    for (int i = 0; i < 20; ++i) server_->Pass(false);
    EXPECT_EQ(CLI::FindByLinkId(new_id), new_link);
    EXPECT_TRUE(new_link->IsReady());
    EXPECT_EQ(new_link->SendStatus(), 0);
}

// Two subscriptions due together in a 544-byte buffer: the first one's 50
// new records leave no room for one record of the second, which stays at the
// head of the list and goes out in the next stream, although the first one
// is due again only a period later.
TEST_P(SmallCliTest, AnUpdateThatDoesNotFitKeepsTheHead) {
    VAR* a = Served(20);
    VAR* b = Make(group_, u"Flow2", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    Write(b, Series(t0, 20, 1, [](int i) { return 1000.0 + i; }));
    const uint32_t ha = OpenRemote("Flow");
    const uint32_t hb = OpenRemote("Flow2");
    for (uint32_t h : {ha, hb}) {
        EXPECT_EQ(I16(Ask(Seek(h, t0)), 2), 0);
        EXPECT_EQ(I16(Ask(XUpdate(33, h, 0)), 8), 20);
    }
    CHAN* cb = kelda::ChanOfTagId(hb);
    ASSERT_NE(cb, nullptr);
    Write(a, Series(t0 + 20, 50, 1, [](int i) { return 20.0 + i; }));
    Write(b, Series(t0 + 20, 5, 1, [](int i) { return 1020.0 + i; }));
    SetClock(std::max(kelda::ChanOfTagId(ha)->UpdateDue, cb->UpdateDue));
    // The first stream's completion is held: nothing is pumped behind it.
    withhold_(BRLINKSIM_SEND);
    Bytes first = PassUntil(BRLINK_DATA_STREAM);
    for (int i = 0; i < 5; ++i) server_->Pass(false);
    ASSERT_GE(first.size(), 3u + 20u + 50u * 10u);
    Bytes fa(first.begin() + 3, first.end());
    EXPECT_EQ(I16(fa, 8), 50);
    EXPECT_EQ(U32(fa, 20 + 49 * 10), t0 + 69);
    EXPECT_EQ(CliProbe::UpdateHead(Connection()), cb);
    withhold_(BRLINKSIM_NONE);
    Bytes second = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(second.size(), 3u + 20u + 5u * 10u);
    Bytes sb(second.begin() + 3, second.end());
    EXPECT_EQ(I16(sb, 8), 5);
    for (int i = 0; i < 5; ++i) {
        kelda::UpdExt r;
        std::memcpy(&r, &sb[20 + 10 * i], 10);
        EXPECT_EQ(r.time, t0 + 20 + i);
        EXPECT_EQ(r.value, 1020.0f + i);
    }
}

// More new records than one stream carries: the rest follows in the next
// streams and the subscription stays.
TEST_P(SmallCliTest, ABurstLongerThanAStreamKeepsTheSubscription) {
    VAR* v = Served(20);
    const uint32_t h = OpenRemote("Flow");
    EXPECT_EQ(I16(Ask(Seek(h, t0)), 2), 0);
    EXPECT_EQ(I16(Ask(XUpdate(33, h, 0)), 8), 20);
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    constexpr int kNew = 120;
    Write(v, Series(t0 + 20, kNew, 1, [](int i) { return 20.0 + i; }));
    SetClock(chan->UpdateDue);
    std::vector<uint32_t> times;
    for (int k = 0; k < 5 && times.size() < kNew; ++k) {
        Bytes s = PassUntil(BRLINK_DATA_STREAM);
        ASSERT_GE(s.size(), 3u + 20u) << k;
        Bytes u(s.begin() + 3, s.end());
        ASSERT_EQ(u[0], 33) << k;
        EXPECT_EQ(U32(u, 4), 20u + times.size()) << k;  // the records delivered before
        const int n = I16(u, 8);
        ASSERT_GE(u.size(), 20u + 10u * n);
        for (int i = 0; i < n; ++i) times.push_back(U32(u, 20 + 10 * i));
    }
    ASSERT_EQ(times.size(), static_cast<size_t>(kNew));
    for (int i = 0; i < kNew; ++i) EXPECT_EQ(times[i], t0 + 20 + i) << i;
    EXPECT_EQ(chan->UpdateKind, 2);
}

// The begin of an aggregate request to the nearest archive second: 1980-01-01
// is second 0, a begin half a second or more before it has none, 0 means
// "continue".
TEST(DezaBegin, FileTimesToArchiveSeconds) {
    constexpr int64_t kSecond = 10000000;
    constexpr int64_t k1980 = kelda::kFileTime1980;
    const struct {
        int64_t fileTime;
        bool ok;
        uint32_t second;
    } cases[] = {
        {0, true, 0},
        {k1980, true, 0},
        {k1980 + kSecond, true, 1},
        {k1980 + kSecond / 2 - 1, true, 0},
        {k1980 + kSecond / 2, true, 1},
        {k1980 - kSecond / 2, true, 0},
        {k1980 - kSecond / 2 - 1, false, 0},
        {k1980 - kSecond, false, 0},
        {1, false, 0},
        {k1980 + 1393675200LL * kSecond, true, 1393675200u},
    };
    for (const auto& c : cases) {
        uint32_t second = 77;
        EXPECT_EQ(kelda::DezaBeginSecond(static_cast<uint64_t>(c.fileTime), &second), c.ok) << c.fileTime;
        EXPECT_EQ(second, c.second) << c.fileTime;
    }
}

namespace {

std::atomic<int> g_sends{0};

int32_t CountedSend(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    g_sends.fetch_add(1);
    return kelda::XSendData(buffer, length, event, status);
}

}  // namespace

// While the worker reads, nothing goes out for 100 ms after the question;
// then a progress answer (status 12, minus the percentage, the tag). The
// client asks again with begin 0 and a new tag: again 100 ms.
TEST_P(CliTest, ProgressAnswersComeAtLeast100msAfterTheQuestion) {
    Served(60);
    const uint32_t h = OpenRemote("Flow");
    CLI* cli = Connection();
    CliProbe::SetDeza(cli, std::make_unique<kelda::HeldDeza>(cli));
    CliProbe::SetSendCall(cli, &CountedSend);
    constexpr uint32_t kTick = 20000;
    platform::TestClock clock(0, kTick);
    uint32_t asked = kTick;
    for (uint8_t tag : {uint8_t(0x11), uint8_t(0x66)}) {
        g_sends.store(0);
        clock.SetTick(asked);
        Send(ReadAggr(h, aggregator::kAverage, tag == 0x11 ? kelda::ArcTimeToFileTime(t0) : 0,
                      tag == 0x11 ? 600000000LL : 0, 5, tag));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cli->ReceiveState() != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (uint32_t ms : {0u, 50u, 99u}) {
            clock.SetTick(asked + ms);
            for (int i = 0; i < 3; ++i) server_->Pass(false);
            EXPECT_EQ(g_sends.load(), 0) << ms;
            EXPECT_EQ(cli->ReceiveState(), 4) << ms;
        }
        clock.SetTick(asked + 100);
        Bytes m = PassUntil(BRLINK_DATA_STREAM);
        EXPECT_EQ(g_sends.load(), 1);
        ASSERT_GE(m.size(), 3u + 18u + 2u);
        Bytes a(m.begin() + 3, m.end());
        EXPECT_EQ(a[0], 84);
        EXPECT_EQ(I16(a, 2), 12);
        EXPECT_LE(static_cast<int32_t>(U32(a, 4)), 0);
        EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 18), Tag(tag));
        EXPECT_EQ(Bytes(a.begin() + 18, a.end()), (Bytes{32, 0}));
        asked += 1000;
    }
    CliProbe::SetSendCall(cli, &kelda::XSendData);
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
    // After a progress answer (status 12, minus the percentage: 0 at the
    // start) the client asks again with begin 0, as a client does.
    Bytes Final(const Bytes& question) {
        Send(question);
        Bytes again = question;
        std::fill(again.begin() + 10, again.begin() + 26, uint8_t{0});
        for (int i = 0; i < 1000; ++i) {
            Bytes m = PassUntil(BRLINK_DATA_STREAM);
            if (m.size() < 3 + 8) return {};
            Bytes a(m.begin() + 3, m.end());
            if (a[0] == 84 && !(I16(a, 2) == 12 && static_cast<int32_t>(U32(a, 4)) <= 0)) return a;
            Send(again);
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

// A question on the channel of a running aggregate read first cancels the
// read and waits until the worker has left the channel: the seek behind the
// aggregate question is carried out only after the read.
TEST_P(DezaTest, AQuestionOnTheChannelWaitsOutTheWorker) {
    Served(3600);
    const uint32_t h = OpenRemote("Flow");
    CLI* cli = Connection();
    auto held = std::make_unique<kelda::HeldDeza>(cli);
    kelda::HeldDeza* deza = held.get();
    CliProbe::SetDeza(cli, std::move(held));
    constexpr uint32_t kTick = 30000;
    platform::TestClock clock(0, kTick);
    Bytes record = ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5);
    const Bytes seek = Seek(h, t0 + 1800);
    record.insert(record.end(), seek.begin(), seek.end());
    Send(record);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cli->ReceiveState() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> passed{false};
    std::thread pass([&] {
        server_->Pass(false);
        passed.store(true);
    });
    // A failed check returns at once, the pass perhaps waiting for the worker
    // to leave the channel: the held read is run until the pass is through,
    // and the pass joined, however the test ends.
    const kelda_test::AtScopeEnd end_pass([&] {
        if (!pass.joinable()) return;
        while (!passed.load()) {
            if (deza->Working()) deza->Work();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pass.join();
    });
    // The waiting question sleeps 1 ms a try: on the test clock.
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clock.Tick() < kTick + 50 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = clock.Tick() >= kTick + 50;
    EXPECT_TRUE(waited);
    EXPECT_TRUE(deza->Working());
    EXPECT_EQ(cli->WritePos(), 3);  // the seek is not answered yet
    CHAN* chan = kelda::ChanOfTagId(h);
    ASSERT_NE(chan, nullptr);
    if (chan->Deza) {
        EXPECT_EQ(chan->Deza->cancel.load(), 1);
    }
    deza->Work();
    pass.join();
    Bytes m = PassUntil(BRLINK_DATA_STREAM);
    ASSERT_GE(m.size(), 3u + 14u + 18u);
    Bytes a(m.begin() + 3, m.end());
    EXPECT_EQ(a[0], 24);  // the seek's answer first, then the read's
    EXPECT_EQ(I16(a, 2), 0);
    EXPECT_EQ(a[14], 84);
    EXPECT_FALSE(deza->Working());
    EXPECT_EQ(chan->Current.time, t0 + 1800);
}

// A finished read whose answer was not collected is dropped by the next
// request, which runs.
TEST_P(DezaTest, AnUncollectedReadIsDroppedByTheNext) {
    Served(600);
    const uint32_t h = OpenRemote("Flow");
    kelda::HeldDeza deza(Connection());
    Bytes answer(512, 0);
    Bytes q1 = ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5, 0x11);
    EXPECT_EQ(deza.ReadDezaInit(q1.data(), answer.data()), 0);
    deza.Work();
    EXPECT_FALSE(deza.Working());
    Bytes q2 = ReadAggr(h, aggregator::kMinimum, kelda::ArcTimeToFileTime(t0 + 60), 600000000LL, 3, 0x22);
    EXPECT_EQ(deza.ReadDezaInit(q2.data(), answer.data()), 0);
    EXPECT_TRUE(deza.Working());
    deza.Work();
    ASSERT_EQ(deza.ReadDezaFinish(answer.data()), 18 + 3 * 12);
    EXPECT_EQ(I16(answer, 2), 0);
    EXPECT_EQ(U32(answer, 4), 3u);
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.begin() + 18), Bytes(10, 0x22));
    for (int i = 0; i < 3; ++i) {
        double value = 0;
        std::memcpy(&value, &answer[18 + 12 * i], 8);
        EXPECT_DOUBLE_EQ(value, 60.0 * (i + 1)) << i;
    }
}

// No room in the send buffer for one record: the worker reads none and the
// final answer carries none, with status 12 to ask again.
TEST_P(DezaTest, AFullSendBufferGivesNoRecords) {
    Served(600);
    const uint32_t h = OpenRemote("Flow");
    CLI* cli = Connection();
    kelda::HeldDeza deza(cli);
    Bytes answer(512, 0);
    Bytes q = ReadAggr(h, aggregator::kAverage, kelda::ArcTimeToFileTime(t0), 600000000LL, 5);
    EXPECT_EQ(deza.ReadDezaInit(q.data(), answer.data()), 0);
    CliProbe::SetWritePos(cli, cli->BufferLength() - 2);
    deza.Work();
    const int32_t n = deza.ReadDezaFinish(answer.data());
    CliProbe::SetWritePos(cli, 3);
    ASSERT_EQ(n, 18);
    EXPECT_EQ(I16(answer, 2), 12);
    EXPECT_EQ(U32(answer, 4), 0u);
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
