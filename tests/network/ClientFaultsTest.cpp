// A broken or hostile client against the network server: a peer of the
// test's own writes the link library's frames straight onto a TCP socket.
// What it sends wrong is told once per connection and then counted, never
// with a call stack, and a byte of its data never becomes a link message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../storage/LogCapture.h"
#include "RawClientFixture.h"
#include "network/ClientFaults.h"
#include "platform/Clock.h"

namespace net_test {
namespace {

using read_test::Series;

// The first fault is written, the later ones counted; a count is told once
// its minute is up, with the last fault, and what is left at the end.
TEST(ClientFaultsCount, FirstWrittenLaterCountedAndToldOnceAMinute) {
    platform::TestClock clock(0, 5000);
    kelda_test::LogCapture log;
    kelda::ClientFaults faults;
    faults.Note("first fault");
    for (int i = 2; i <= 4; ++i) faults.Note("fault " + std::to_string(i));
    EXPECT_EQ(log.LogLines(), std::vector<std::string>{"first fault"});
    EXPECT_EQ(faults.Counted(), 3u);
    clock.Advance(59999);
    faults.Report(false);
    EXPECT_EQ(log.LogLines().size(), 1u);
    clock.Advance(1);
    faults.Report(false);
    EXPECT_EQ(log.Count("3 more: fault 4, within 60 s"), 1);
    EXPECT_EQ(faults.Counted(), 0u);
    // Nothing counted: nothing to tell, at the minute or at the end.
    clock.Advance(120000);
    faults.Report(false);
    faults.Report(true);
    EXPECT_EQ(log.LogLines().size(), 2u);
    // Still the same client: counted, not written again; told at its end.
    faults.Note("fault 5");
    clock.Advance(7000);
    faults.Report(true);
    EXPECT_EQ(log.Count("1 more: fault 5, within 7 s"), 1);
    EXPECT_EQ(log.LogLines().size(), 3u);
    // A new client on the connection: its first fault is written.
    faults.Reset();
    faults.Note("next client");
    EXPECT_EQ(log.LogLines().back(), "next client");
    EXPECT_EQ(faults.Counted(), 0u);
}

class RawClientTest : public RawClientFixture {
protected:
    // Lines and bytes of the program log since the last Clear, and the
    // lines of a call stack among them ("#N ..." lines).
    struct Grown {
        size_t lines = 0;
        size_t bytes = 0;
        size_t stack = 0;
    };
    Grown LogGrown() const {
        Grown g;
        for (const std::string& l : log.LogLines()) {
            ++g.lines;
            g.bytes += l.size() + 1;
            g.stack += l.size() > 1 && l[0] == '#' && l[1] >= '0' && l[1] <= '9' ? 1 : 0;
        }
        return g;
    }
    static std::string Figures(const Grown& g) {
        return std::to_string(g.lines) + " lines, " + std::to_string(g.bytes) + " bytes, " +
               std::to_string(g.stack) + " call-stack lines";
    }

    // The count told in the line "N more: ...text..., within S s"; -1 when
    // there is none.
    int MoreCount(const std::string& text) const {
        for (const std::string& l : log.LogLines()) {
            unsigned n = 0;
            if (l.find(text) != std::string::npos && std::sscanf(l.c_str(), "%u more: ", &n) == 1)
                return static_cast<int>(n);
        }
        return -1;
    }

    const uint32_t t0 = At(2024, 3, 1, 3600);
};

// Answers 255, 85 ("unknown command 85") in the streams the peer received.
int UnknownAnswers(const Bytes& stream) {
    int n = 0;
    for (size_t i = 3; i + 1 < stream.size(); ++i) n += stream[i] == 255 && stream[i + 1] == 85 ? 1 : 0;
    return n;
}

// A client that sends data frames of an unknown type, one after the other,
// each taken before the next: one line of the first, the rest counted and
// told when the client goes.
TEST_P(RawClientTest, AFloodOfBadFramesIsToldOnceThenCounted) {
    auto peer = LinkRaw();
    ASSERT_NE(peer, nullptr);
    log.Clear();
    const int n = 300;
    int answered = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(SendData(*peer, {85}, 85));
        // Taken when it is answered, or (as the server did) logged.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            server_->Pass(false);
            Bytes m;
            while (peer->NextOf(BRLINK_FRAME_DATA, &m, 1)) answered += UnknownAnswers(m);
            if (answered > i || log.LogLines().size() > static_cast<size_t>(i)) break;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "frame " << i << " not taken";
        }
    }
    const Grown flood = LogGrown();
    EXPECT_LE(flood.lines, 2u) << Figures(flood);
    EXPECT_EQ(flood.stack, 0u) << Figures(flood);
    EXPECT_EQ(answered, n);
    EXPECT_EQ(Lines("Unknown command 55"), 1);
    Hangup(&peer);
    EXPECT_EQ(MoreCount("Unknown command 55"), n - 1) << Figures(LogGrown());
    EXPECT_EQ(LogGrown().stack, 0u);
}

// Seeks with a mode out of range: refused each, the first told without the
// call stack, the rest counted; a good seek still seeks.
TEST_P(RawClientTest, BadSeekModesAreToldOnceWithoutTheCallStack) {
    VAR* v = Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    Write(v, Series(t0, 5, 1, [](int i) { return static_cast<double>(i); }));
    auto peer = LinkRaw();
    ASSERT_NE(peer, nullptr);
    const Bytes opened = AskRaw(*peer, XOpen("Flow"));
    ASSERT_GE(opened.size(), 18u);
    ASSERT_EQ(I16(opened, 2), 0);
    const uint32_t h = U32(opened, 4);
    auto seek = [&](int8_t mode) {
        Bytes f(5, 0);
        Put32(&f[0], t0 + 2);
        f[4] = static_cast<uint8_t>(mode);
        return XChan(24, h, f);
    };
    log.Clear();
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        const Bytes a = AskRaw(*peer, seek(-128));
        ASSERT_GE(a.size(), 4u) << i;
        ASSERT_EQ(a[0], 24);
        EXPECT_EQ(I16(a, 2), kelda::kChanErrNull) << i;
    }
    const Grown seeks = LogGrown();
    EXPECT_LE(seeks.lines, 2u) << Figures(seeks);
    EXPECT_EQ(seeks.stack, 0u) << Figures(seeks);
    EXPECT_EQ(Lines("Origin = <-128>?"), 1);
    const Bytes good = AskRaw(*peer, seek(0));
    ASSERT_GE(good.size(), 4u);
    EXPECT_EQ(I16(good, 2), 0);
    Hangup(&peer);
    EXPECT_EQ(MoreCount("Origin = <-128>?"), n - 1) << Figures(LogGrown());
}

// A data frame that holds a whole link request, type byte and all: the
// server answers it as data (its byte 3 is a Q_NULL); no second connection,
// no "Computer ... connected" line.
TEST_P(RawClientTest, ADataFrameBeginningWithALinkRequestMakesNoConnection) {
    auto peer = LinkRaw();
    ASSERT_NE(peer, nullptr);
    const uint32_t created = kelda::CliCreated();
    log.Clear();
    Bytes forged = LinkRecord(65535, 0x600, 0, 9);
    Put16(&forged[1], Connection()->LinkId());
    std::memset(&forged[8], 0, 16);
    std::memcpy(&forged[8], "FORGED", 6);
    forged[3] = 99;  // Q_NULL, then the end of the questions
    forged[4] = 0;
    ASSERT_TRUE(peer->Send(BRLINK_FRAME_DATA, forged));
    Bytes m;
    const bool answered = PassUntilFrame(*peer, BRLINK_FRAME_DATA, &m, 3000);
    // Whatever the server queued is handled by now.
    for (int i = 0; i < 20; ++i) server_->Pass(false);
    EXPECT_EQ(Lines("FORGED"), 0);
    EXPECT_EQ(Lines("connected to"), 0);
    EXPECT_EQ(kelda::CliCreated(), created);
    EXPECT_EQ(kelda::CliActive(), 1u);
    ASSERT_TRUE(answered);
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[3], 99);
    EXPECT_EQ(AskRaw(*peer, {99}).at(0), 99);  // the link serves on
}

// Link messages that name no connection, and link requests of a newer
// protocol (refused), over and over: each kind told once, the rest counted
// and told as the server stops.
TEST_P(RawClientTest, LinkMessagesWithoutAConnectionAreToldOncePerKind) {
    log.Clear();
    const int n = 50;
    struct Case {
        Bytes record;
        uint16_t result;
        const char* line;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {{85, 1, 0, 0, 0}, BRLINK_CALLB_BADTYPE, "SrvCbk: Unknown message type = 85 !", "SrvCbk: Unknown message type"},
        {{BRLINK_DATA_STREAM, 0x34, 0x12, 99}, BRLINK_CALLB_NOID, "SrvCbk(4660): DATA_STREAM unknown Cid !",
         "SrvCbk: DATA_STREAM unknown Cid"},
        {{BRLINK_CHECK_LINK, 0x34, 0x12}, BRLINK_CALLB_NOID, "SrvCbk(4660): CHECK_LINK unknown Cid !",
         "SrvCbk: CHECK_LINK unknown Cid"},
        {{BRLINK_LINK_STATE, 0x34, 0x12, 1, 0}, BRLINK_CALLB_NOID, "SrvCbk(4660): LINK_STATE unknown Cid !",
         "SrvCbk: LINK_STATE unknown Cid"},
        {{BRLINK_CLOSE_LINK, 0x34, 0x12}, BRLINK_CALLB_NOID, "SrvCbk(4660): CLOSE_LINK unknown Cid !",
         "SrvCbk: CLOSE_LINK unknown Cid"},
    };
    for (int i = 0; i < n; ++i) {
        for (const Case& c : cases) {
            Bytes r = c.record;
            EXPECT_EQ(server_->Callback(r.data(), static_cast<uint16_t>(r.size())), c.result) << c.line;
        }
    }
    // Link requests of a protocol newer than the server's, each over a
    // connection of its own: refused, the link library closes them.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(LinkRaw("NEWER", 0x7FF), nullptr);
    const Grown grown = LogGrown();
    EXPECT_LE(grown.lines, cases.size() + 3) << Figures(grown);
    for (const Case& c : cases) EXPECT_EQ(Lines(c.line), 1) << c.line;
    EXPECT_EQ(Lines("Server: No memory for client NEWER/G1"), 1);
    StopServer();
    for (const Case& c : cases) EXPECT_EQ(MoreCount(c.kind), n - 1) << c.kind;
    EXPECT_EQ(MoreCount("RejectLink of a newer protocol"), 9);
    EXPECT_EQ(LogGrown().stack, 0u);
}

NET_ON_MEMORY_DISK(RawClientTest);

}  // namespace
}  // namespace net_test
