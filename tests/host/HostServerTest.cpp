// kelda-host serving its plant to a remote client: a scripted client process
// finds the boiler's group at the host's station, links, opens and reads a
// variable, subscribes until a later update arrives, closes and unlinks; the
// host's stop removes the server. A hostile client of the test's own, which
// writes the link's frames onto the socket itself, grows the host's log by a
// few lines and forges no link.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "brlinkpeer/RawPeer.h"
#include "hostlibs/brlink/brlinksim.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using peer_bytes::RawPeer;
using Bytes = std::vector<uint8_t>;

// The plant served as station HOSTA (updates every second, so that a
// subscription's next one comes soon), its host started.
void StartServingHost(const std::string& plant, std::unique_ptr<Child>* host, std::string* port,
                      const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(host_test::CopyPlant(plant));
    ASSERT_TRUE(host_test::SetIniLine(plant, "[KELDA]", "[KELDA]\nClientDataRefreshRate = 1"));
    {
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "\n[BRLINK]\nBRLINK_STATION=HOSTA\nBRLINK_LISTEN=127.0.0.1:0\n";
    }
    std::vector<std::string> args = {host_test::HostProgram(), "--seconds", "600"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(plant + "/brem.ini");
    *host = std::make_unique<Child>(args);
    ASSERT_TRUE((*host)->Started());
    ASSERT_TRUE((*host)->WaitForLine("brlink: station HOSTA listens on 127.0.0.1:", 30000)) << (*host)->Text();
    for (const std::string& line : (*host)->Output()) {
        std::smatch m;
        static const std::regex re("listens on 127\\.0\\.0\\.1:([0-9]+)");
        if (std::regex_search(line, m, re)) *port = m[1];
    }
    ASSERT_FALSE(port->empty());
}

TEST(HostServerTest, ScriptedClientReadsAndSubscribes) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    std::unique_ptr<Child> started;
    std::string port;
    const std::string passes = dir.path() + "/passes.txt";
    ASSERT_NO_FATAL_FAILURE(StartServingHost(plant, &started, &port, {"--pass-timing", passes}));
    Child& host = *started;
    // The server installed and some seconds of samples before the client
    // reads, however slowly a busy machine starts the archive.
    ASSERT_TRUE(host_test::WaitForPasses(host, passes, 4, 120000)) << host.Text();
    ::setenv("BRLINK_STATION", "CLIENT1", 1);
    ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
    ::setenv("BRLINK_PEERS", ("HOSTA=127.0.0.1:" + port).c_str(), 1);
    Child client({host_test::BuildDir() + "/tests/brlinkpeer/kelda_client", "HOSTA", "BOILER", "STEAM_PRESSURE"});
    for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS"}) ::unsetenv(k);
    ASSERT_TRUE(client.Started());
    client.Drain(240000);
    EXPECT_EQ(client.Wait(), 0) << client.Text() << host.Text();
    EXPECT_TRUE(client.HasLine("LINKED")) << client.Text();
    EXPECT_TRUE(client.HasLine("OPEN stat=0")) << client.Text();
    EXPECT_TRUE(client.HasLine("CLOSE stat=0")) << client.Text();
    EXPECT_TRUE(client.HasLine("UNLINKED")) << client.Text();
    // The records read and the later update.
    bool read = false, update = false;
    for (const std::string& line : client.Output()) {
        int stat = 0, recs = 0;
        unsigned long first = 0, index = 0;
        if (std::sscanf(line.c_str(), "READ stat=%d recs=%d first=%lu", &stat, &recs, &first) == 3)
            read = recs > 0 && first > 0;
        if (std::sscanf(line.c_str(), "UPDATE index=%lu recs=%d", &index, &recs) == 2) update = recs > 0;
    }
    EXPECT_TRUE(read) << client.Text();
    EXPECT_TRUE(update) << client.Text();

    host.Kill(SIGINT);
    host.Drain(30000);
    EXPECT_EQ(host.Wait(), 0) << host.Text();
    EXPECT_TRUE(host.HasLine("kelda-host: stopped")) << host.Text();
    std::ifstream log(plant + "/kelda.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Srv: InstallServer KELDA"), std::string::npos);
    EXPECT_NE(text.str().find("Srv: DeInstallServer KELDA"), std::string::npos);
    EXPECT_NE(text.str().find("Server: Computer CLIENT1 connected to BOILER"), std::string::npos);
}


// A client that sends what it likes, one question at a time: each record
// once the one before is answered and the server has said A_BUFFREE. Once
// the server does not answer (as it did not for frames it took for link
// messages) the rest go without waiting. A loaded sanitizer build of the
// server takes seconds for an answer: each is given a minute, so that a slow
// one does not turn the rest into a flood the server cancels.
struct HostileClient {
    static constexpr int kAnswerMs = 60000;
    RawPeer peer;
    bool waiting = true;
    explicit HostileClient(uint16_t port) : peer(port) {}

    bool Link() {
        Bytes r(70, 0);
        std::memcpy(&r[8], "RAW1", 4);
        std::memcpy(&r[24], "KELDA", 5);
        std::memcpy(&r[40], "BOILER", 6);
        r[56] = 7;
        r[61] = 6;  // protocol 0x600
        Bytes accept;
        return peer.Send(BRLINK_FRAME_LINK, r) && peer.NextOf(BRLINK_FRAME_ACCEPT, &accept, kAnswerMs);
    }
    // Sends the record n times; the answers that came. An answer begins
    // with code (255: the answer to an unknown command 85) and is length
    // bytes long.
    int Flood(const Bytes& record, int n, uint8_t code, size_t length) {
        int answered = 0;
        waiting = true;
        for (int sent = 0; sent < n; ++sent) {
            if (!peer.Send(BRLINK_FRAME_DATA, record)) return answered;
            bool free = false;
            Bytes m;
            while (waiting && !(answered > sent && free)) {
                if (!peer.NextOf(BRLINK_FRAME_DATA, &m, kAnswerMs)) {
                    waiting = false;
                } else if (m.size() > 3 && m[3] == 32) {
                    free = true;
                } else if (m.size() >= 3 + length && m[3] == code && (code != 255 || m[4] == 85)) {
                    ++answered;
                    free = m.size() > 3 + length && m[3 + length] == 32;
                }
            }
        }
        return answered;
    }
};

TEST(HostServerTest, AHostileClientGrowsTheLogByAFewLinesAndForgesNoLink) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    std::unique_ptr<Child> host;
    std::string port;
    ASSERT_NO_FATAL_FAILURE(StartServingHost(plant, &host, &port, {"--quiet"}));
    // Linked once the server is installed (until then the link is refused).
    std::unique_ptr<HostileClient> client;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        client = std::make_unique<HostileClient>(static_cast<uint16_t>(std::stoi(port)));
        if (client->peer.Connected() && client->Link()) break;
        client.reset();
        ::usleep(100000);
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_NE(client, nullptr) << host->Text();
    // Open the variable (QX_OPEN); its server handle.
    Bytes open = {BRLINK_DATA_STREAM, 0, 0, 18, 10};
    open.resize(5 + 16, 0);
    std::memcpy(&open[5], "STEAM_PRESSURE", 14);
    open.push_back('D');
    open.resize(open.size() + 10, 0x77);
    ASSERT_TRUE(client->peer.Send(BRLINK_FRAME_DATA, open));
    Bytes opened;
    ASSERT_TRUE(client->peer.NextOf(BRLINK_FRAME_DATA, &opened, HostileClient::kAnswerMs));
    ASSERT_GE(opened.size(), 3u + 8u);
    ASSERT_EQ(opened[3], 18);
    ASSERT_EQ(opened[5] | (opened[6] << 8), 0);
    Bytes seek = {BRLINK_DATA_STREAM, 0, 0, 24, 10};
    seek.insert(seek.end(), opened.begin() + 7, opened.begin() + 11);  // the handle
    seek.insert(seek.end(), {0, 0, 0, 0, 0x80});                          // time 0, mode -128
    seek.resize(seek.size() + 10, 0x77);

    const int frames = 2000, seeks = 200;
    client->Flood({85, 0, 0, 85}, frames, 255, 2);
    EXPECT_EQ(client->Flood(seek, seeks, 24, 14), seeks);
    // A data frame that holds a whole link request of another station.
    Bytes forged(70, 0);
    forged[0] = BRLINK_LINK_TO_SERVER;
    forged[3] = 99;  // as data: a Q_NULL
    forged[5] = forged[6] = 0xFF;
    std::memcpy(&forged[8], "FORGED", 6);
    std::memcpy(&forged[24], "KELDA", 5);
    std::memcpy(&forged[40], "BOILER", 6);
    forged[56] = 9;
    forged[61] = 6;
    EXPECT_EQ(client->Flood(forged, 1, 99, 1), 1);
    client.reset();

    host->Kill(SIGINT);
    host->Drain(30000);
    EXPECT_EQ(host->Wait(), 0) << host->Text();
    std::ifstream in(plant + "/kelda.log");
    std::string line;
    size_t lines = 0, bytes = 0, unknown = 0, origin = 0, forged_lines = 0, stack = 0;
    std::vector<std::string> more;
    static const std::regex stack_line("#[0-9]+ ");
    while (std::getline(in, line)) {
        ++lines;
        bytes += line.size() + 1;
        unknown += line.find("Unknown message type") != std::string::npos ||
                   line.find("Unknown command 55") != std::string::npos;
        origin += line.find("Origin = <-128>?") != std::string::npos;
        forged_lines += line.find("FORGED") != std::string::npos;
        stack += std::regex_search(line, stack_line) ? 1 : 0;
        if (line.find(" more: ") != std::string::npos) more.push_back(line);
    }
    const std::string figures = "log " + std::to_string(lines) + " lines, " + std::to_string(bytes) +
                                " bytes; " + std::to_string(stack) + " call-stack lines";
    RecordProperty("log_lines", static_cast<int>(lines));
    RecordProperty("log_bytes", static_cast<int>(bytes));
    EXPECT_EQ(unknown, 1u) << figures;
    EXPECT_EQ(origin, 1u) << figures;
    EXPECT_EQ(forged_lines, 0u) << figures;
    // The rest counted: told once a minute and when the client went, the
    // last line with the last of them.
    ASSERT_FALSE(more.empty()) << figures;
    unsigned counted = 0;
    for (const std::string& l : more) {
        const size_t at = l.find(" more: ");
        unsigned n = 0;
        ASSERT_EQ(std::sscanf(l.c_str() + l.rfind(' ', at - 1) + 1, "%u", &n), 1) << l;
        counted += n;
    }
    EXPECT_EQ(counted, static_cast<unsigned>(frames - 1 + seeks)) << figures;
    EXPECT_NE(more.back().find("Origin = <-128>?"), std::string::npos) << more.back();
}

}  // namespace
