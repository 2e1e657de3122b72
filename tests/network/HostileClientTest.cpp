// The network server against a client that does not keep to the link's
// rules, over a TCP connection of the test's own that writes the link
// library's frames by hand and reads only when the test says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RawClientFixture.h"
#include "storage/Xdos.h"

namespace net_test {
namespace {

using read_test::Series;

using kelda::CliProbe;

class HostileClient : public RawClientFixture {
protected:
    void TearDown() override {
        peer_.reset();
        second_.reset();
        RawClientFixture::TearDown();
        CliProbe::DefaultChannelBounds();
    }

    // Links as station RAWPEER whose receive window is 4 KiB; the server's
    // connection of it.
    CLI* LinkRaw() {
        peer_ = RawClientFixture::LinkRaw("RAWPEER", 0x600, 4096);
        EXPECT_NE(peer_, nullptr);
        return peer_ != nullptr ? Connection() : nullptr;
    }

    // One question record onto the wire (the library writes the link id).
    bool SendRaw(const Bytes& questions) { return SendData(*peer_, questions); }

    // The answers of the next stream read from the wire (link header cut off).
    Bytes ReadAnswers(RawPeer* peer = nullptr) {
        Bytes m;
        if (!PassUntilFrame(peer != nullptr ? *peer : *peer_, BRLINK_FRAME_DATA, &m, 20000))
            return {};
        return m.size() > 3 ? Bytes(m.begin() + 3, m.end()) : Bytes();
    }

    // Sends one record the client does not wait on (it reads nothing), then
    // runs the passes that work it once the connection has it, or its link
    // is to be closed. False when the record could not be sent.
    bool SendAndWork(CLI* cli, const Bytes& questions) {
        const uint8_t state = cli->ReceiveState();
        const size_t queued = cli->ReceiveQueueSize();
        if (!SendRaw(questions)) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Connection() == cli && cli->IsReady() && std::chrono::steady_clock::now() < end) {
            if ((state != 1 && cli->ReceiveState() == 1) || cli->ReceiveQueueSize() > queued) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        server_->Pass(false);
        server_->Pass(false);
        return true;
    }

    // Runs passes until the connection serves nobody any more.
    void PassUntilGone(CLI* cli) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cli->Users() > 0 && std::chrono::steady_clock::now() < end) {
            server_->Pass(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The server's connection of the station.
    static CLI* ConnectionOf(const std::string& station) {
        for (CLI* c = CLI::First(); c != nullptr; c = c->Next())
            if (c->Users() > 0 && c->ComputerName() == station) return c;
        return nullptr;
    }

    // Opens count channels in one record through the peer, the variables'
    // names taken in turn; the status and handle of each answer.
    std::vector<std::pair<int16_t, uint32_t>> OpenMany(RawPeer& peer,
                                                       const std::vector<std::string>& names,
                                                       int count) {
        Bytes q;
        for (int i = 0; i < count; ++i) {
            const Bytes one = XOpen(names[static_cast<size_t>(i) % names.size()]);
            q.insert(q.end(), one.begin(), one.end());
        }
        std::vector<std::pair<int16_t, uint32_t>> got;
        if (!SendData(peer, q)) return got;
        while (got.size() < static_cast<size_t>(count)) {
            const Bytes a = ReadAnswers(&peer);
            if (a.empty()) break;
            // Open answers of 18 bytes; A_BUFFREE (32) and the closing 0.
            for (size_t i = 0; i + 18 <= a.size() && a[i] == 18; i += 18)
                got.emplace_back(I16(a, i + 2), U32(a, i + 4));
        }
        return got;
    }

    // Links as RAWPEER with "Flow" holding 800 seconds from t0 and opens it:
    // the server's connection and the channel's handle (handle 0 when a step
    // failed).
    std::pair<CLI*, uint32_t> LinkWithFlowOpen(uint32_t t0) {
        VAR* v = Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
        Write(v, Series(t0, 800, 1, [](int i) { return static_cast<double>(i); }));
        CLI* cli = LinkRaw();
        if (cli == nullptr || !SendRaw(XOpen("Flow"))) return {cli, 0};
        const Bytes opened = ReadAnswers();
        if (opened.size() < 18 || I16(opened, 2) != 0) return {cli, 0};
        return {cli, U32(opened, 4)};
    }

    std::unique_ptr<RawPeer> peer_;
    std::unique_ptr<RawPeer> second_;
};

// A client that opens channels again and again and never closes one: past
// the bound of its connection every open is refused with "Open failed"
// (-127) and no handle, the first refusal told naming the station and the
// later ones counted; a closed channel makes room for one more. A second
// client meets the bound of all connections together, and has room again
// once the first client is gone with all it held.
TEST_P(HostileClient, AClientThatOpensChannelsWithoutEndIsRefusedPastTheBounds) {
    const std::vector<std::string> names = {"FLOW", "LEVEL", "PRESSURE", "COUNTER"};
    for (const std::string& n : names)
        Make(group_, std::u16string(n.begin(), n.end()), 'D', 13, 1, 1, 0.0,
             varwrite_test::kNoPack);
    const uint32_t before = CLI::ServerChannels();
    CliProbe::SetChannelBounds(50, before + 80);
    CLI* first = LinkRaw();
    ASSERT_NE(first, nullptr);

    // Three records of 20 opens: 50 channels, then 10 refusals.
    std::vector<std::pair<int16_t, uint32_t>> opened;
    for (int r = 0; r < 3; ++r) {
        const auto got = OpenMany(*peer_, names, 20);
        ASSERT_EQ(got.size(), 20u) << r;
        opened.insert(opened.end(), got.begin(), got.end());
    }
    for (size_t i = 0; i < opened.size(); ++i) {
        if (i < 50) {
            EXPECT_EQ(opened[i].first, 0) << i;
            EXPECT_NE(opened[i].second, 0u) << i;
        } else {
            EXPECT_EQ(opened[i].first, -127) << i;
            EXPECT_EQ(opened[i].second, 0u) << i;
        }
    }
    EXPECT_EQ(first->OpenChannels(), 50u);
    EXPECT_EQ(Lines("Open refused"), 1);
    for (const auto& l : log.LogLines()) {
        if (l.find("Open refused") == std::string::npos) continue;
        EXPECT_NE(l.find("RAWPEER"), std::string::npos) << l;
        EXPECT_NE(l.find("50 channels open on this connection, at most 50"), std::string::npos)
            << l;
    }

    // A closed channel makes room for one open, no more.
    Bytes closed = AskRaw(*peer_, XChan(20, opened[0].second));
    ASSERT_GE(closed.size(), 4u);
    EXPECT_EQ(I16(closed, 2), 0);
    auto again = OpenMany(*peer_, names, 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].first, 0);
    EXPECT_EQ(again[1].first, -127);

    // A second client: 30 channels before all connections hold 80.
    second_ = RawClientFixture::LinkRaw("SECOND", 0x600, 0);
    ASSERT_NE(second_, nullptr);
    CLI* other = ConnectionOf("SECOND");
    ASSERT_NE(other, nullptr);
    const auto got = OpenMany(*second_, names, 40);
    ASSERT_EQ(got.size(), 40u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].first, i < 30 ? 0 : -127) << i;
    EXPECT_EQ(Lines("Open refused"), 2);
    EXPECT_EQ(Lines("80 channels open on all connections"), 1);

    // The first client goes: its channels are closed, its refusals counted
    // in one line, and the second client has room again.
    peer_.reset();
    PassUntilGone(first);
    ASSERT_EQ(first->Users(), 0);
    EXPECT_EQ(first->OpenChannels(), 0u);
    EXPECT_EQ(Lines("10 more: "), 1);
    const auto later = OpenMany(*second_, names, 10);
    ASSERT_EQ(later.size(), 10u);
    for (const auto& [status, handle] : later) {
        EXPECT_EQ(status, 0);
        EXPECT_NE(handle, 0u);
    }
    EXPECT_EQ(CLI::ServerChannels(), before + 40);
}

// A variable whose name holds a line feed, opened by the classic open past
// the connection's bound of one channel: the refusal names it with the line
// feed as \x0a, one line, and no line of the log holds a control byte.
TEST_P(HostileClient, AClassicOpenRefusedPastTheBoundWritesTheNameEscaped) {
    const std::string name = "X\nFAKE: line";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Make(group_, u"X\nFAKE: line", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    Write(v, Series(t0, 10, 1, [](int i) { return static_cast<double>(i); }));
    CliProbe::SetChannelBounds(1, CLI::ServerChannels() + 80);
    ASSERT_NE(LinkRaw(), nullptr);
    for (const bool refused : {false, true}) {
        ASSERT_TRUE(SendRaw(TOpen(name, refused ? 8 : 7, 1, t0)));
        const Bytes a = ReadAnswers();
        ASSERT_GE(a.size(), 21u) << refused;
        EXPECT_EQ(a[0], 66) << refused;
        EXPECT_EQ(I16(a, 7) == -127, refused) << I16(a, 7);
        EXPECT_EQ(I16(a, 9) == 0, refused) << I16(a, 9);  // the server channel
    }
    EXPECT_EQ(Lines("Open refused"), 1);
    EXPECT_EQ(Lines(" Q_TOPEN X\\x0aFAKE: line Open refused: 1 channels open on this connection, "
                    "at most 1 !"),
              1);
    for (const auto& r : log.Records())
        for (const char c : r.text) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << r.text;
        }
}

// A client links, opens a variable and then sends a read of up to 800
// records at a time, each when the server has taken the one before, and
// never reads again. Once the server's socket is full every answer waits
// behind the send in flight: the connection holds no more than its limit of
// them, says so once naming the station, executes nothing more, and cuts
// the client off when its receive queue overflows.
TEST_P(HostileClient, AClientThatAsksAndNeverReadsIsHeldAtItsLimitAndCutOff) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const auto [cli, h] = LinkWithFlowOpen(t0);
    ASSERT_NE(cli, nullptr);
    ASSERT_NE(h, 0u);
    const size_t buffer = cli->BufferLength();
    ASSERT_EQ(buffer, 8192u);

    // About 2 MiB of answers fill the server's socket; 1,000 questions of
    // 8 KB answers are four times that.
    int sent = 0;
    for (; sent < 1000 && Connection() == cli; ++sent) {
        if (!SendAndWork(cli, XRead(36, h, t0, 0, 800))) break;
        ASSERT_LE(cli->SendQueueHighest() * buffer, CLI::kMaxHeldBytes) << sent;
    }
    // Cut off: the link is closed and the connection serves nobody.
    PassUntilGone(cli);
    EXPECT_EQ(Connection(), nullptr) << sent << " questions sent";
    EXPECT_LT(sent, 1000);
    EXPECT_EQ(Lines("The client takes no answers"), 1);
    EXPECT_EQ(Lines("receive queue full"), 1);
    for (const auto& l : log.LogLines()) {
        if (l.find("The client takes no answers") != std::string::npos) {
            EXPECT_NE(l.find("RAWPEER"), std::string::npos) << l;
        }
    }
}

// A client that asks and never reads, and once its answers are held back
// sends question records regardless, each as large as a record may be: what
// its connection holds of questions and answers together stays within the
// one bound, and the first record that does not fit cuts the client off.
TEST_P(HostileClient, QuestionsAndAnswersOfANeverReadingClientAreHeldWithinOneBound) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const auto [cli, h] = LinkWithFlowOpen(t0);
    ASSERT_NE(cli, nullptr);
    ASSERT_NE(h, 0u);
    const size_t buffer = cli->BufferLength();

    // Reads of 8 KB answers one at a time until the answers are held back.
    for (int sent = 0;
         sent < 1000 && Lines("The client takes no answers") == 0 && Connection() == cli; ++sent)
        ASSERT_TRUE(SendAndWork(cli, XRead(36, h, t0, 0, 800))) << sent;
    ASSERT_EQ(Lines("The client takes no answers"), 1);
    ASSERT_EQ(Connection(), cli);

    // Then records of 300 reads (7,803 bytes with the link header).
    Bytes many;
    for (int i = 0; i < 300; ++i) {
        const Bytes one = XRead(36, h, t0, 0, 800);
        many.insert(many.end(), one.begin(), one.end());
    }
    const size_t record = many.size() + 3;
    ASSERT_LE(record, buffer);
    int records = 0;
    for (; records < 80 && Connection() == cli && cli->IsReady(); ++records) {
        if (!SendAndWork(cli, many)) break;
        const size_t held = cli->SendQueueSize() * buffer + cli->ReceiveQueueSize() * record;
        EXPECT_LE(held, CLI::kMaxHeldBytes) << records << " records";
    }
    PassUntilGone(cli);
    EXPECT_EQ(Connection(), nullptr) << records << " records";
    EXPECT_LE(cli->HeldHighest(), CLI::kMaxHeldBytes);
    EXPECT_EQ(Lines("receive queue full"), 1);
}

// The link library's time-out on the server's own station: a linked client
// that stops half-way through a frame loses its link and its connection at
// the server; a connection that never asks for a link is closed.
class StalledClient : public HostileClient {
protected:
    void SetUp() override {
        ::setenv("BRLINK_TIMEOUT", "300", 1);
        HostileClient::SetUp();
    }
    void TearDown() override {
        HostileClient::TearDown();
        ::unsetenv("BRLINK_TIMEOUT");
    }
};

TEST_P(StalledClient, HalfAFrameCostsTheLinkAndSilenceTheConnection) {
    CLI* cli = LinkRaw();
    ASSERT_NE(cli, nullptr);
    const int silent = raw_peer::Connect(kelda::XLinkInfo()->listenPort);
    ASSERT_GE(silent, 0);
    const Bytes frame = raw_peer::FrameBytes(30, BRLINK_FRAME_DATA, Bytes(29, 0));
    ASSERT_TRUE(peer_->Write(Bytes(frame.begin(), frame.begin() + 12)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Connection() == cli && std::chrono::steady_clock::now() < end) {
        server_->Pass(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Connection(), nullptr);
    EXPECT_EQ(Lines("Server: Computer RAWPEER disconnected from G1"), 1);
    EXPECT_TRUE(peer_->ClosedWithin(20000));
    EXPECT_TRUE(raw_peer::ClosedByPeer(silent, 20000));
    ::close(silent);
}

NET_ON_MEMORY_DISK(HostileClient);
NET_ON_MEMORY_DISK(StalledClient);

}  // namespace
}  // namespace net_test
