// What clients' links cost the server's log, over TCP connections of the
// test's own that write the link library's frames by hand: a client that
// links and closes as fast as it can grows the log by a few lines, not by
// two a link, while a station that the link library knows is still told;
// and a name from the wire never reaches a line with its control bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "RawClientFixture.h"
#include "platform/Clock.h"

namespace net_test {
namespace {

// A host whose panel takes every message while it lives: the log's tap
// then shows the panel's lines beside the log's.
struct PanelHost {
    static uint16_t Panel(const char*, const char*, uint16_t) { return 1; }
    static BRCALL_SERVICE MakeService() {
        BRCALL_SERVICE s{};
        s.PanelMessage = &PanelHost::Panel;
        return s;
    }
    static inline const BRCALL_SERVICE service = MakeService();
    PanelHost() { kelda::LinkHostService(0x700, &service); }
    ~PanelHost() { kelda::LinkHostService(0, nullptr); }
};

class LinkLog : public RawClientFixture {
protected:
    // BETA is a station the link library knows, at the loopback address
    // the raw peers link from.
    const char* PeersSetting() const override { return "BETA=127.0.0.1:1"; }

    // Links as the station and hangs up; false when the link was not
    // accepted.
    bool LinkAndClose(const std::string& station) {
        auto peer = LinkRaw(station);
        if (peer == nullptr) return false;
        Hangup(&peer);
        return true;
    }

    // A new server, as after a restart: nothing told, nothing counted.
    void NewServer() {
        if (server_) StopServer();
        server_ = std::make_unique<kelda::KeldaServer>();
        server_->Begin();
    }

    // Lines that tell one event in full: "Server: Computer <station> <what>",
    // count lines not among them.
    int Told(const std::string& what) const {
        int n = 0;
        for (const auto& l : log.LogLines())
            n +=
                l.find(what) != std::string::npos && l.find(" more: ") == std::string::npos ? 1 : 0;
        return n;
    }

    // The events that the count lines ("N more: Server: Computer ... <what>
    // ..., within S s") stand for, and the number of those lines.
    int Counted(const std::string& what, int* lines) const {
        int n = 0;
        *lines = 0;
        for (const auto& l : log.LogLines()) {
            unsigned count = 0;
            if (l.find(what) == std::string::npos ||
                std::sscanf(l.c_str(), "%u more: Server: Computer ", &count) != 1)
                continue;
            n += static_cast<int>(count);
            ++*lines;
        }
        return n;
    }
};

// One client links and hangs up again and again from 127.0.0.1, under one
// name and under a new name each time, within a second of the test's clock.
// The first few of its connects and of its disconnects are told as they
// stand, the rest counted in one line each when their minute is up. Then
// BETA, a station the link library knows, links from the same address: its
// connect and disconnect are told all the same. The storm is over: a lone
// client linking 30 s after the count lines, 90 s after the storm, is told.
TEST_P(LinkLog, AStormOfLinksFromOneAddressGrowsTheLogByAFewLines) {
    constexpr int kLinks = 40;
    constexpr int kTold = static_cast<int>(kelda::KeldaServer::kLinkEventsTold);
    for (const bool new_names : {false, true}) {
        platform::TestClock clock(platform::GetSystemTimeAsFileTime(), 1000);
        NewServer();
        log.Clear();
        for (int i = 0; i < kLinks; ++i)
            ASSERT_TRUE(LinkAndClose(new_names ? "STORM" + std::to_string(i) : "STORM")) << i;
        ASSERT_TRUE(LinkAndClose("BETA"));
        const char* names = new_names ? " new names" : " one name";
        clock.Advance(60000);
        server_->Pass(false);
        int lines = 0;
        EXPECT_EQ(Counted(" connected to G1 (from 127.0.0.1), within 60 s", &lines), kLinks - kTold)
            << names;
        EXPECT_EQ(lines, 1) << names;
        clock.Advance(30000);
        ASSERT_TRUE(LinkAndClose("LATE1"));
        StopServer();
        for (const char* station : {"BETA", "LATE1"}) {
            EXPECT_EQ(Told("Server: Computer " + std::string(station) + " connected to G1"), 1)
                << station << names;
            EXPECT_EQ(Told("Server: Computer " + std::string(station) + " disconnected from G1"), 1)
                << station << names;
        }
        EXPECT_EQ(Told("connected to G1"), kTold + 2) << names;
        EXPECT_EQ(Told("disconnected from G1"), kTold + 2) << names;
        // Every event is told or counted, and counted once.
        EXPECT_EQ(Counted(" connected to G1 (from 127.0.0.1)", &lines), kLinks - kTold) << names;
        EXPECT_EQ(lines, 1) << names;
        EXPECT_EQ(Counted(" disconnected from G1 (from 127.0.0.1)", &lines), kLinks - kTold)
            << names;
        EXPECT_EQ(lines, 1) << names;
        EXPECT_EQ(Lines("connected"), 2 * (kTold + 2) + 2) << names;
    }
}

// A raw peer links as "X\nFAKE: line" and asks for a variable whose name
// holds an escape sequence, its kind byte a line feed: the lines that name
// them (the connect and disconnect, the refused question) write every
// control byte as \xNN. No line of the panel or the log holds one.
TEST_P(LinkLog, NamesFromTheWireAreWrittenWithTheirControlBytesEscaped) {
    PanelHost host;
    auto peer = LinkRaw("X\nFAKE: line");
    ASSERT_NE(peer, nullptr);
    Bytes q = XOpen("A\x1b[31mB", '\n');
    q[0] = 17;  // QX_VARINFO
    const Bytes a = AskRaw(*peer, q);
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(I16(a, 2), kelda::kChanErrNoVariable);
    Hangup(&peer);
    StopServer();
    EXPECT_EQ(Lines("Server: Computer X\\x0aFAKE: line connected to G1"), 1);
    EXPECT_EQ(Lines("Server: Computer X\\x0aFAKE: line disconnected from G1"), 1);
    EXPECT_EQ(Lines("\\\\X\\x0aFAKE: line\\KELDA\\G1"), 1);  // the fault line's connection
    EXPECT_EQ(Lines("QX_VARINFO.32 No variable A\\x1b[31mB,\\x0a"), 1);
    int panel = 0;
    for (const auto& r : log.Records()) {
        panel += r.to_panel && r.text.find("X\\x0aFAKE") != std::string::npos ? 1 : 0;
        for (const char c : r.text) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << (r.to_panel ? "panel: " : "log: ") << r.text;
        }
    }
    EXPECT_GE(panel, 2);  // connected and disconnected
}

NET_ON_MEMORY_DISK(LinkLog);

}  // namespace
}  // namespace net_test
