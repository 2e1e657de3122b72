// The network server against a client that does not keep to the link's
// rules, over a TCP connection of the test's own that writes the link
// library's frames by hand and reads only when the test says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "RawClientFixture.h"
#include "storage/Xdos.h"

namespace net_test {
namespace {

using read_test::Series;

class HostileClient : public RawClientFixture {
protected:
    void TearDown() override {
        peer_.reset();
        RawClientFixture::TearDown();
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
    Bytes ReadAnswers() {
        Bytes m;
        if (!PassUntilFrame(*peer_, BRLINK_FRAME_DATA, &m, 20000)) return {};
        return m.size() > 3 ? Bytes(m.begin() + 3, m.end()) : Bytes();
    }

    std::unique_ptr<RawPeer> peer_;
};

// A client links, opens a variable and then sends a read of up to 800
// records at a time, each when the server has taken the one before, and
// never reads again. Once the server's socket is full every answer waits
// behind the send in flight: the connection holds no more than its limit of
// them, says so once naming the station, executes nothing more, and cuts
// the client off when its receive queue overflows.
TEST_P(HostileClient, AClientThatAsksAndNeverReadsIsHeldAtItsLimitAndCutOff) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    Write(v, Series(t0, 800, 1, [](int i) { return static_cast<double>(i); }));
    CLI* cli = LinkRaw();
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(SendRaw(XOpen("Flow")));
    const Bytes opened = ReadAnswers();
    ASSERT_GE(opened.size(), 18u);
    ASSERT_EQ(I16(opened, 2), 0);
    const uint32_t h = U32(opened, 4);
    const size_t buffer = cli->BufferLength();
    ASSERT_EQ(buffer, 8192u);

    // About 2 MiB of answers fill the server's socket; 1,000 questions of
    // 8 KB answers are four times that.
    int sent = 0;
    for (; sent < 1000 && Connection() == cli; ++sent) {
        const uint8_t state = cli->ReceiveState();
        const size_t queued = cli->ReceiveQueueSize();
        if (!SendRaw(XRead(36, h, t0, 0, 800))) break;
        // Until the record has reached the connection (or the link is to be
        // closed), then the passes that execute it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Connection() == cli && cli->IsReady() && std::chrono::steady_clock::now() < end) {
            if ((state != 1 && cli->ReceiveState() == 1) || cli->ReceiveQueueSize() > queued) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        server_->Pass(false);
        server_->Pass(false);
        ASSERT_LE(cli->SendQueueHighest() * buffer, CLI::kMaxQueuedSendBytes + buffer) << sent;
    }
    // Cut off: the link is closed and the connection serves nobody.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Connection() == cli && std::chrono::steady_clock::now() < end) {
        server_->Pass(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
