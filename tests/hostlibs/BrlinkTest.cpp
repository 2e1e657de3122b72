// The stand-in link library between this process and a second station (the
// brlink_peer program), and against a scripted peer that writes hand-made
// frames straight onto the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "brlinkpeer/PeerBytes.h"
#include "brlinkpeer/RawPeer.h"
#include "host/HostProcess.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/LibSym.h"
#include "hostlibs/brcall/brcall.h"
#include "hostlibs/brlink/brlink.h"
#include "hostlibs/brlink/brlinksim.h"
#include "platform/Library.h"
#include "platform/ScopedState.h"
#include "platform/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

using peer_bytes::Get16;
using peer_bytes::Name;
using peer_bytes::Put16;
using peer_bytes::RawPeer;

// Messages that reached this process's callbacks.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> messages;

    void Push(const uint8_t* m, uint16_t n) {
        std::lock_guard<std::mutex> g(mu);
        messages.emplace_back(m, m + n);
        cv.notify_all();
    }
    // The first message of the type, waiting at most ms.
    bool Take(uint8_t type, Bytes* out, int ms) {
        std::unique_lock<std::mutex> g(mu);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = messages.begin(); it != messages.end(); ++it) {
                if (!it->empty() && (*it)[0] == type) {
                    *out = *it;
                    messages.erase(it);
                    return true;
                }
            }
            if (cv.wait_until(g, end) == std::cv_status::timeout) return false;
        }
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        messages.clear();
    }
};

Inbox g_client_inbox;
Inbox g_server_inbox;
std::atomic<uint16_t> g_server_answer{0};

uint16_t ClientCallback(uint8_t* m, uint16_t n) {
    g_client_inbox.Push(m, n);
    return 0;
}
uint16_t ServerCallback(uint8_t* m, uint16_t n) {
    g_server_inbox.Push(m, n);
    return g_server_answer.load();
}

// A completion that notes the status word it found when it was set.
struct Done : BrlinkEvent {
    uint16_t status = BRLINK_STATUS_PENDING;
    std::atomic<int> sets{0};
    std::atomic<int> status_at_set{-1};
    Done() { set = &Done::Set; }
    static void Set(BrlinkEvent* e) {
        Done* d = static_cast<Done*>(e);
        d->status_at_set.store(__atomic_load_n(&d->status, __ATOMIC_ACQUIRE));
        d->sets.fetch_add(1);
    }
    bool WaitSet(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (sets.load() == 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            ::usleep(1000);
        }
        return true;
    }
};

// A TCP socket bound to a free port of the loopback (-1 on failure); the
// port in *port.
int BoundLoopbackSocket(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

std::string PeerProgram() {
    return host_test::BuildDir() + "/tests/brlinkpeer/brlink_peer";
}

class Brlink : public ::testing::Test {
protected:
    void SetUp() override {
        AddHostLibDirs();
        ::unsetenv("BRLINK_OFF");
        lib_ = platform::LoadLibraryByName("brlink");
        ASSERT_NE(lib_, nullptr);
        SYM(lib_, BRLINKSIM_Reset)();
        g_client_inbox.Clear();
        g_server_inbox.Clear();
        g_server_answer.store(0);
    }
    void TearDown() override {
        if (lib_ != nullptr) SYM(lib_, BRLINKSIM_Reset)();
        for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS", "BRLINK_BUFFER", "BRLINK_TIMEOUT",
                              "BRLINK_CONNECTIONS"})
            ::unsetenv(k);
    }

    // Starts a peer station with the settings; its port, or 0.
    uint16_t StartPeer(std::vector<std::string> args, const std::string& station,
                       const std::string& peers = "") {
        ::setenv("BRLINK_STATION", station.c_str(), 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", peers.c_str(), 1);
        args.insert(args.begin(), PeerProgram());
        peer_ = std::make_unique<host_test::Child>(args);
        if (!peer_->Started() || !peer_->WaitForLine("READY", 10000)) return 0;
        std::smatch m;
        for (const std::string& line : peer_->Output()) {
            static const std::regex re("listens on 127\\.0\\.0\\.1:([0-9]+)");
            if (std::regex_search(line, m, re)) return static_cast<uint16_t>(std::stoi(m[1]));
        }
        return 0;
    }

    // Starts this process's station.
    uint16_t StartOwn(const std::string& peers, const char* buffer = nullptr) {
        ::setenv("BRLINK_STATION", "TESTA", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", peers.c_str(), 1);
        if (buffer != nullptr) ::setenv("BRLINK_BUFFER", buffer, 1);
        return SYM(lib_, BRLINK_link)();
    }

    // A peer server in the mode, this station knowing it, and a client here.
    uint16_t ClientAgainstPeerServer(std::vector<std::string> mode) {
        mode.insert(mode.begin(), "server");
        const uint16_t port = StartPeer(mode, "PEERB");
        EXPECT_NE(port, 0);
        if (port == 0) return 0;
        EXPECT_NE(StartOwn("PEERB=127.0.0.1:" + std::to_string(port)), 0);
        return InstallClient();
    }

    uint16_t InstallClient() {
        uint16_t id = 0;
        EXPECT_EQ(SYM(lib_, BRLINK_InstallClient)("KEL_GRP", ClientCallback, &id), 0);
        EXPECT_NE(id, 0);
        return id;
    }

    static Bytes Record(uint16_t client, const char* station, uint16_t request) {
        Bytes r(BRLINK_RECORD_LENGTH, 0);
        Put16(&r[1], client);
        std::strncpy(reinterpret_cast<char*>(&r[8]), station, 16);
        std::memcpy(&r[24], "KELDA", 5);
        std::memcpy(&r[40], "GRP", 3);
        Put16(&r[56], request);
        return r;
    }

    // Asks the station for a link; the answer message of the type.
    Bytes LinkTo(uint16_t client, const char* station, uint16_t request, Done* done,
                 uint8_t answer, int ms = 5000) {
        Bytes r = Record(client, station, request);
        EXPECT_EQ(SYM(lib_, BRLINK_LinkToServer)(r.data(), 70, done, &done->status), 0);
        Bytes message;
        EXPECT_TRUE(g_client_inbox.Take(answer, &message, ms)) << station;
        return message;
    }
    // Links a client of this process to the peer; the ACCEPT_LINK message.
    Bytes LinkToPeer(uint16_t client, Done* done) {
        return LinkTo(client, "PEERB", 77, done, BRLINK_ACCEPT_LINK);
    }

    void* lib_ = nullptr;
    std::unique_ptr<host_test::Child> peer_;
};

TEST_F(Brlink, FindReachesPeerAndProfileReturnsWithStationsRewritten) {
    const uint16_t port = StartPeer({"server", "accept"}, "PEERB");
    ASSERT_NE(port, 0);
    ASSERT_EQ(StartOwn("PEERB=127.0.0.1:" + std::to_string(port)), 0x0600);
    const uint16_t client = InstallClient();
    Bytes r = Record(client, "WHATEVER", 5);
    ASSERT_EQ(SYM(lib_, BRLINK_FindServer)(r.data(), 70, nullptr, nullptr), 0);
    Bytes profile;
    ASSERT_TRUE(g_client_inbox.Take(BRLINK_SERVER_PROFILE, &profile, 5000));
    ASSERT_EQ(profile.size(), 70u);
    EXPECT_EQ(Get16(&profile[1]), client);
    EXPECT_EQ(Name(&profile[8]), "PEERB");         // the answering station
    EXPECT_EQ(Get16(&profile[60]), 0x0600);         // written by the peer's server
    EXPECT_EQ(Get16(&profile[56]), 5);              // the rest as the server left it
    ASSERT_TRUE(peer_->WaitForLine("FIND from=TESTA", 5000)) << peer_->Text();
}

// Reports of the library that a receiver collects.
struct ReportInbox {
    std::mutex mu;
    std::vector<std::string> texts;
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (const std::string& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};
ReportInbox g_reports;
void CollectReport(const char* text) {
    std::lock_guard<std::mutex> g(g_reports.mu);
    g_reports.texts.emplace_back(text);
}

// Two stations of one name: the one asked sees a find from "itself" that
// came from elsewhere, the one asking an answer from "itself" at another
// address. Each says so, once.
TEST_F(Brlink, AnotherStationOfTheSameNameIsReportedOnBothSides) {
    {
        std::lock_guard<std::mutex> g(g_reports.mu);
        g_reports.texts.clear();
    }
    const uint16_t port = StartPeer({"server", "accept"}, "TESTA");
    ASSERT_NE(port, 0);
    SYM(lib_, BRLINK_SetReport)(&CollectReport);
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    ASSERT_NE(StartOwn("OTHER=" + peer), 0);
    const uint16_t client = InstallClient();
    const std::string twin = "another station also calls itself TESTA";
    for (int find = 0; find < 2; ++find) {
        Bytes r = Record(client, "X", 9);
        ASSERT_EQ(SYM(lib_, BRLINK_FindServer)(r.data(), 70, nullptr, nullptr), 0);
        Bytes profile;
        ASSERT_TRUE(g_client_inbox.Take(BRLINK_SERVER_PROFILE, &profile, 5000));
    }
    ASSERT_TRUE(peer_->WaitForLine("FIND from=TESTA", 5000)) << peer_->Text();
    ASSERT_TRUE(peer_->WaitForLine("FIND from=TESTA", 5000)) << peer_->Text();
    EXPECT_EQ(g_reports.Count(twin + " (it answered a find at " + peer + ")"), 1);
    EXPECT_EQ(g_reports.Count("BRLINK_STATION from the environment"), 1);
    int peerReports = 0;
    for (const std::string& line : peer_->Output())
        peerReports += line.find(twin + " (it asked this station from 127.0.0.1)") != std::string::npos ? 1 : 0;
    EXPECT_EQ(peerReports, 1) << peer_->Text();
}

// The own station's links over the wire are not another station.
TEST_F(Brlink, TheOwnStationReachedOverTheWireIsNoTwin) {
    {
        std::lock_guard<std::mutex> g(g_reports.mu);
        g_reports.texts.clear();
    }
    SYM(lib_, BRLINK_SetReport)(&CollectReport);
    ASSERT_NE(StartOwn(""), 0);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    const uint16_t client = InstallClient();
    Done done;
    Bytes r = Record(client, "TESTA", 5);
    ASSERT_EQ(SYM(lib_, BRLINK_LinkToServer)(r.data(), 70, &done, &done.status), 0);
    // The request has come in over the socket and was looked at.
    Bytes request;
    const bool came = g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &request, 5000);
    // The link call completes (removed) before its status word goes.
    EXPECT_EQ(SYM(lib_, BRLINK_DeInstallClient)(client), 0);
    ASSERT_TRUE(came);
    EXPECT_EQ(g_reports.Count("another station"), 0);
}

TEST_F(Brlink, FindReachesTheOwnStationsServerToo) {
    ASSERT_NE(StartOwn(""), 0);
    g_server_answer.store(BRLINK_CALLB_IMMANS);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    const uint16_t client = InstallClient();
    Bytes r = Record(client, "X", 9);
    ASSERT_EQ(SYM(lib_, BRLINK_FindServer)(r.data(), 70, nullptr, nullptr), 0);
    Bytes find, profile;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_FIND_SERVER, &find, 5000));
    EXPECT_EQ(Name(&find[8]), "TESTA");
    ASSERT_TRUE(g_client_inbox.Take(BRLINK_SERVER_PROFILE, &profile, 5000));
    EXPECT_EQ(Get16(&profile[1]), client);
}

TEST_F(Brlink, AcceptCarriesIdsAtTheirOffsetsAndCompletesStatusBeforeEvent) {
    const uint16_t client = ClientAgainstPeerServer({"accept"});
    ASSERT_NE(client, 0);
    Done done;
    Bytes accept = LinkToPeer(client, &done);
    ASSERT_EQ(accept.size(), 10u);
    ASSERT_TRUE(peer_->WaitForLine("ACCEPTED", 5000)) << peer_->Text();
    std::smatch m;
    std::string link_line;
    for (const std::string& l : peer_->Output())
        if (l.rfind("LINK id=", 0) == 0) link_line = l;
    static const std::regex re("LINK id=([0-9]+) buf=([0-9]+) from=TESTA req=77 len=70");
    ASSERT_TRUE(std::regex_search(link_line, m, re)) << peer_->Text();
    const int server_link = std::stoi(m[1]);
    EXPECT_GE(server_link, 1);
    EXPECT_EQ(Get16(&accept[1]), client);
    EXPECT_EQ(Get16(&accept[3]), server_link);
    EXPECT_EQ(Get16(&accept[5]), std::stoi(m[2]));
    EXPECT_EQ(std::stoi(m[2]), 8192);
    EXPECT_EQ(Get16(&accept[8]), 77);
    ASSERT_TRUE(done.WaitSet(5000));
    EXPECT_EQ(done.status_at_set.load(), 0);
    EXPECT_EQ(done.sets.load(), 1);

    // A record goes there and comes back with this side's id in bytes 1-2.
    Bytes data(512, 0xA5);
    data[0] = BRLINK_DATA_STREAM;
    Put16(&data[1], client);
    Done sent;
    ASSERT_EQ(SYM(lib_, BRLINK_SendData)(data.data(), 512, &sent, &sent.status), 0);
    Bytes echo;
    ASSERT_TRUE(g_client_inbox.Take(BRLINK_DATA_STREAM, &echo, 5000));
    ASSERT_TRUE(sent.WaitSet(5000));
    EXPECT_EQ(sent.status_at_set.load(), 0);
    ASSERT_EQ(echo.size(), 512u);
    EXPECT_EQ(Get16(&echo[1]), client);
    EXPECT_EQ(echo[200], 0xA5);
    ASSERT_TRUE(peer_->WaitForLine("DATA id=" + std::to_string(server_link) + " len=512", 5000));
}

TEST_F(Brlink, RejectReachesTheClientAsMessage5) {
    const uint16_t client = ClientAgainstPeerServer({"reject"});
    ASSERT_NE(client, 0);
    Done done;
    Bytes reject = LinkTo(client, "PEERB", 31, &done, BRLINK_REJECT_LINK);
    ASSERT_EQ(reject.size(), 10u);
    EXPECT_EQ(Get16(&reject[1]), client);
    EXPECT_EQ(Get16(&reject[8]), 31);
    ASSERT_TRUE(done.WaitSet(5000));
    EXPECT_EQ(done.status_at_set.load(), static_cast<int>(BRLINK_FAIL_REFUSED));
}

TEST_F(Brlink, AServerCallbackThatDoesNotTakeTheLinkRejectsIt) {
    ASSERT_NE(StartOwn(""), 0);
    g_server_answer.store(BRLINK_CALLB_BADTYPE);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    const uint16_t client = InstallClient();
    Done done;
    // The own station, reached over its own listen port.
    Bytes reject = LinkTo(client, "TESTA", 44, &done, BRLINK_REJECT_LINK);
    ASSERT_EQ(reject.size(), 10u);
    EXPECT_EQ(Get16(&reject[8]), 44);
    Bytes request;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &request, 1000));
    EXPECT_EQ(Name(&request[8]), "TESTA");
    ASSERT_TRUE(done.WaitSet(5000));
    EXPECT_EQ(done.status_at_set.load(), static_cast<int>(BRLINK_FAIL_REFUSED));
}

TEST_F(Brlink, MissingOrUnreachableStationGivesRejectLink) {
    // A port nobody listens on.
    const uint16_t dead = host_test::UnusedLoopbackPort();
    ASSERT_NE(dead, 0);
    ASSERT_NE(StartOwn("DEAD=127.0.0.1:" + std::to_string(dead)), 0);
    const uint16_t client = InstallClient();
    for (const char* station : {"NOBODY", "DEAD"}) {
        Done done;
        Bytes reject = LinkTo(client, station, 12, &done, BRLINK_REJECT_LINK);
        ASSERT_EQ(reject.size(), 10u);
        EXPECT_EQ(Get16(&reject[8]), 12);
        ASSERT_TRUE(done.WaitSet(5000));
        EXPECT_EQ(done.status_at_set.load(), static_cast<int>(BRLINK_FAIL_NET)) << station;
    }
}

TEST_F(Brlink, SilentStationGivesRejectLinkAfterTenSeconds) {
    const uint16_t client = ClientAgainstPeerServer({"silent"});
    ASSERT_NE(client, 0);
    Done done;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(LinkTo(client, "PEERB", 3, &done, BRLINK_REJECT_LINK, 15000).size(), 10u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
    ASSERT_TRUE(done.WaitSet(2000));
    EXPECT_NE(done.status_at_set.load(), 0);
}

TEST_F(Brlink, OversizeSendIsRefusedAtTheCall) {
    ASSERT_NE(StartOwn("", "1024"), 0);
    const uint16_t client = InstallClient();
    Bytes data(1025, 0);
    Put16(&data[1], client);
    Done done;
    EXPECT_EQ(SYM(lib_, BRLINK_SendData)(data.data(), 1025, &done, &done.status),
              BRLINK_ERR_TOO_LONG);
    EXPECT_EQ(done.status, BRLINK_STATUS_PENDING);
    EXPECT_EQ(done.sets.load(), 0);
}

TEST_F(Brlink, KilledServerGivesLinkStateAtTheClient) {
    const uint16_t client = ClientAgainstPeerServer({"accept"});
    ASSERT_NE(client, 0);
    Done done;
    ASSERT_EQ(LinkToPeer(client, &done).size(), 10u);
    peer_->Kill(SIGKILL);
    peer_->Wait();
    Bytes state;
    ASSERT_TRUE(g_client_inbox.Take(BRLINK_LINK_STATE, &state, 5000));
    EXPECT_EQ(Get16(&state[1]), client);
    EXPECT_NE(Get16(&state[3]), 0);
    // A send on the dropped link completes with the net failure.
    Bytes data(16, 0);
    Put16(&data[1], client);
    Done sent;
    if (SYM(lib_, BRLINK_SendData)(data.data(), 16, &sent, &sent.status) == 0) {
        ASSERT_TRUE(sent.WaitSet(5000));
        EXPECT_EQ(sent.status_at_set.load() & 0x8F00, 0x8F00);
    }
}

TEST_F(Brlink, KilledClientGivesLinkStateAtTheServer) {
    const uint16_t own = StartOwn("");
    ASSERT_NE(own, 0);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    const BRLINK_INFO* info = static_cast<const BRLINK_INFO*>(
        platform::GetLibrarySymbol(lib_, "_BRLINK_info"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->station, 5), "TESTA");
    const uint16_t port = StartPeer({"client", "TESTA"}, "PEERC",
                                    "TESTA=127.0.0.1:" + std::to_string(info->listenPort));
    ASSERT_NE(port, 0);
    Bytes link;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &link, 5000));
    EXPECT_EQ(Name(&link[8]), "PEERC");  // rewritten to the client's station
    const uint16_t id = Get16(&link[1]);
    uint8_t answer[10] = {};
    Put16(answer + 1, id);
    Put16(answer + 5, Get16(&link[5]));
    Put16(answer + 8, Get16(&link[56]));
    Done accepted;
    ASSERT_EQ(SYM(lib_, BRLINK_AcceptLink)(answer, 10, &accepted, &accepted.status), 0);
    ASSERT_TRUE(accepted.WaitSet(5000));
    EXPECT_EQ(accepted.status_at_set.load(), 0);
    ASSERT_TRUE(peer_->WaitForLine("ACCEPT client=", 5000)) << peer_->Text();
    ASSERT_TRUE(peer_->WaitForLine("LINKED status=0", 5000)) << peer_->Text();
    peer_->Kill(SIGKILL);
    peer_->Wait();
    Bytes state;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_STATE, &state, 5000));
    EXPECT_EQ(Get16(&state[1]), id);
    EXPECT_NE(Get16(&state[3]), 0);
}

TEST_F(Brlink, CloseLinkReachesThePeerAsCloseLink) {
    const uint16_t client = ClientAgainstPeerServer({"accept"});
    ASSERT_NE(client, 0);
    Done done;
    ASSERT_EQ(LinkToPeer(client, &done).size(), 10u);
    ASSERT_TRUE(peer_->WaitForLine("ACCEPTED", 5000));
    uint8_t close[5] = {};
    Put16(close + 1, client);
    Done closed;
    ASSERT_EQ(SYM(lib_, BRLINK_CloseLink)(close, 5, &closed, &closed.status), 0);
    ASSERT_TRUE(closed.WaitSet(5000));
    EXPECT_EQ(closed.status_at_set.load(), 0);
    ASSERT_TRUE(peer_->WaitForLine("CLOSE_LINK id=", 5000)) << peer_->Text();
    // The closing side hears nothing of its own close.
    Bytes state;
    EXPECT_FALSE(g_client_inbox.Take(BRLINK_LINK_STATE, &state, 300));
    EXPECT_FALSE(peer_->HasLine("LINK_STATE"));
}

TEST_F(Brlink, RemovingAClientCompletesItsSendInFlight) {
    const uint16_t client = ClientAgainstPeerServer({"accept", "quiet"});
    ASSERT_NE(client, 0);
    Done done;
    ASSERT_EQ(LinkToPeer(client, &done).size(), 10u);
    SYM(lib_, BRLINKSIM_Withhold)(BRLINKSIM_SEND);
    Bytes data(64, 0);
    data[0] = BRLINK_DATA_STREAM;
    Put16(&data[1], client);
    Done sent;
    ASSERT_EQ(SYM(lib_, BRLINK_SendData)(data.data(), 64, &sent, &sent.status), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (SYM(lib_, BRLINKSIM_Held)() == 0 && std::chrono::steady_clock::now() < end) ::usleep(1000);
    ASSERT_EQ(SYM(lib_, BRLINKSIM_Held)(), 1u);
    EXPECT_EQ(sent.sets.load(), 0);
    ASSERT_EQ(SYM(lib_, BRLINK_DeInstallClient)(client), 0);
    // Completed before the removal returned, exactly once, with a failure.
    EXPECT_EQ(sent.sets.load(), 1);
    EXPECT_EQ(sent.status_at_set.load(), static_cast<int>(BRLINK_FAIL_REMOVED));
    EXPECT_EQ(SYM(lib_, BRLINKSIM_Held)(), 0u);
}

// --- Scripted peer ----------------------------------------------------------------------

class ScriptedPeer : public Brlink {
protected:
    // This station with the setting, its "KELDA" server the test's callback.
    bool StartServer(const char* key, const char* value) {
        ::setenv(key, value, 1);
        return StartOwn("") != 0 && SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback) == 0;
    }
    // A bare socket to this station, for the tests that time a connection.
    int ConnectFd() {
        const int fd = raw_peer::Connect(OwnPort());
        EXPECT_GE(fd, 0);
        return fd;
    }
    uint16_t OwnPort() const {
        const BRLINK_INFO* info =
            static_cast<const BRLINK_INFO*>(platform::GetLibrarySymbol(lib_, "_BRLINK_info"));
        return info->listenPort;
    }
    static void Frame(int fd, uint32_t length, uint8_t kind, const Bytes& payload) {
        ASSERT_TRUE(raw_peer::Write(fd, raw_peer::FrameBytes(length, kind, payload)));
    }
    static bool ClosedByPeer(int fd, int ms) { return raw_peer::ClosedByPeer(fd, ms); }
    // A framing peer connected to this station.
    std::unique_ptr<RawPeer> Connect() {
        auto peer = std::make_unique<RawPeer>(OwnPort());
        EXPECT_TRUE(peer->Connected());
        return peer;
    }
    // Sends data with each of the first bytes in turn: each reaches the
    // inbox as a data stream of the receiver's id with the bytes behind the
    // header as sent, and no message of any of those types arrives.
    static void ExpectDataStreams(RawPeer& peer, const std::vector<uint8_t>& firsts, Bytes data, Inbox* inbox,
                                  uint16_t id) {
        for (uint8_t first : firsts) {
            data[0] = first;
            ASSERT_TRUE(peer.Send(BRLINK_FRAME_DATA, data));
            Bytes got;
            ASSERT_TRUE(inbox->Take(BRLINK_DATA_STREAM, &got, 3000)) << int{first};
            ASSERT_EQ(got.size(), data.size());
            EXPECT_EQ(Get16(&got[1]), id);
            EXPECT_TRUE(std::equal(got.begin() + 3, got.end(), data.begin() + 3)) << int{first};
        }
        Bytes other;
        for (uint8_t type : firsts) EXPECT_FALSE(inbox->Take(type, &other, 0)) << int{type};
    }
    // A link record asking for the server "KELDA".
    static Bytes LinkRecord(uint16_t request) {
        Bytes link(70, 0);
        std::memcpy(&link[24], "KELDA", 5);
        Put16(&link[56], request);
        return link;
    }
    // A connection whose link request reached the server callback; its link id.
    int Linked(uint16_t request, uint16_t* id) {
        const int fd = ConnectFd();
        Frame(fd, 71, BRLINK_FRAME_LINK, LinkRecord(request));
        Bytes m;
        EXPECT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 20000)) << request;
        EXPECT_EQ(m.size() >= 58 ? Get16(&m[56]) : 0, request);
        *id = m.size() >= 3 ? Get16(&m[1]) : 0;
        return fd;
    }
    // The buffer length a server hears of in a link request: the one the
    // station works with.
    uint16_t BufferInLinkRequest() {
        const int fd = ConnectFd();
        Frame(fd, 71, BRLINK_FRAME_LINK, LinkRecord(1));
        Bytes m;
        EXPECT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 20000));
        ::close(fd);
        return m.size() >= 7 ? Get16(&m[5]) : 0;
    }
    // Accepts the link at the library; the peer reads the accept frame.
    void Accept(int fd, uint16_t id) {
        uint8_t answer[10] = {};
        Put16(answer + 1, id);
        Done done;
        ASSERT_EQ(SYM(lib_, BRLINK_AcceptLink)(answer, 10, &done, &done.status), 0);
        ASSERT_TRUE(done.WaitSet(20000));
        uint8_t kind = 0;
        Bytes frame;
        ASSERT_TRUE(raw_peer::ReadFrame(fd, &kind, &frame, 20000));
        ASSERT_EQ(kind, BRLINK_FRAME_ACCEPT);
    }
    // Nothing to read and no close: the connection is open and quiet.
    static bool Open(int fd) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

TEST_F(ScriptedPeer, MalformedFramesCloseTheirConnection) {
    ASSERT_NE(StartOwn("", "1024"), 0);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    const Bytes link = LinkRecord(1);
    struct Case {
        const char* what;
        uint32_t length;
        uint8_t kind;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"unknown kind", 4, 99, Bytes(3, 0)},
        {"over the buffer length", 2000, BRLINK_FRAME_DATA, Bytes(10, 0)},
        {"zero length", 0, 0, {}},
        {"data before any link", 5, BRLINK_FRAME_DATA, Bytes(4, 6)},
        {"short link record", 11, BRLINK_FRAME_LINK, Bytes(10, 0)},
    };
    uint32_t bad = SYM(lib_, BRLINKSIM_BadFrames)();
    for (const Case& c : cases) {
        auto peer = Connect();
        ASSERT_TRUE(peer->SendRaw(c.length, c.kind, c.payload)) << c.what;
        EXPECT_TRUE(peer->ClosedWithin(3000)) << c.what;
        EXPECT_EQ(SYM(lib_, BRLINKSIM_BadFrames)(), ++bad) << c.what;
    }
    // Data on a link that was delivered but never accepted closes it too,
    // and the server hears that the link is gone.
    {
        auto peer = Connect();
        ASSERT_TRUE(peer->Send(BRLINK_FRAME_LINK, link));
        Bytes request;
        ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &request, 3000));
        ASSERT_TRUE(peer->Send(BRLINK_FRAME_DATA, Bytes(4, 6)));
        EXPECT_TRUE(peer->ClosedWithin(3000));
        Bytes state;
        EXPECT_TRUE(g_server_inbox.Take(BRLINK_LINK_STATE, &state, 3000));
        EXPECT_EQ(Get16(&state[1]), Get16(&request[1]));
    }
    // The library still works for a well-formed peer.
    auto ok = Connect();
    ASSERT_TRUE(ok->Send(BRLINK_FRAME_LINK, link));
    Bytes request;
    EXPECT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &request, 3000));
}

// The first byte of a data frame is the peer's data: whatever it holds, the
// server's callback gets a data stream of the link, never a link request,
// state or close made of it; the bytes behind the type arrive as sent.
TEST_F(ScriptedPeer, ADataFrameIsADataStreamWhateverItsFirstByte) {
    ASSERT_NE(StartOwn(""), 0);
    ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(BRLINK_FRAME_LINK, LinkRecord(5)));
    Bytes request;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &request, 3000));
    const uint16_t link = Get16(&request[1]);
    uint8_t accept[10] = {};
    Put16(accept + 1, link);
    Put16(accept + 5, Get16(&request[5]));
    Put16(accept + 8, 5);
    Done accepted;
    ASSERT_EQ(SYM(lib_, BRLINK_AcceptLink)(accept, 10, &accepted, &accepted.status), 0);
    Bytes answer;
    ASSERT_TRUE(peer->NextOf(BRLINK_FRAME_ACCEPT, &answer, 3000));
    g_server_inbox.Clear();
    const std::vector<uint8_t> forged = {BRLINK_FIND_SERVER, BRLINK_LINK_TO_SERVER, BRLINK_ACCEPT_LINK,
                                         BRLINK_CHECK_LINK,  BRLINK_LINK_STATE,     BRLINK_CLOSE_LINK, 85};
    // A whole link record behind the forged type, as a link request has it.
    Bytes data = LinkRecord(9);
    Put16(&data[1], 0x4242);
    Put16(&data[3], 1);
    Put16(&data[5], 65535);
    std::memcpy(&data[8], "FORGED", 6);
    ExpectDataStreams(*peer, forged, data, &g_server_inbox, link);
    EXPECT_FALSE(peer->ClosedWithin(0));
}

// The same on a client's link: a data frame from the server reaches the
// client's callback as a data stream, never as an accept, a reject, a
// state or a close.
TEST_F(ScriptedPeer, ADataFrameFromTheServerIsADataStreamAtTheClient) {
    // The server station: a socket of the test's own that the library links to.
    uint16_t port = 0;
    const int listener = BoundLoopbackSocket(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_NE(StartOwn("RAWSRV=127.0.0.1:" + std::to_string(port)), 0);
    const uint16_t client = InstallClient();
    Done done;
    Bytes r = Record(client, "RAWSRV", 21);
    ASSERT_EQ(SYM(lib_, BRLINK_LinkToServer)(r.data(), 70, &done, &done.status), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    RawPeer server(RawPeer::Accepted{::accept(listener, nullptr, nullptr)});
    ::close(listener);
    Bytes link;
    ASSERT_TRUE(server.NextOf(BRLINK_FRAME_LINK, &link, 5000));
    Bytes accept(10, 0);
    Put16(&accept[1], 1);
    Put16(&accept[5], 8192);
    Put16(&accept[8], 21);
    ASSERT_TRUE(server.Send(BRLINK_FRAME_ACCEPT, accept));
    Bytes accepted;
    ASSERT_TRUE(g_client_inbox.Take(BRLINK_ACCEPT_LINK, &accepted, 5000));
    const std::vector<uint8_t> forged = {BRLINK_SERVER_PROFILE, BRLINK_ACCEPT_LINK, BRLINK_REJECT_LINK,
                                         BRLINK_LINK_STATE,     BRLINK_CLOSE_LINK,  BRLINK_DATA_STREAM2};
    // An accept, a state 1 and a close as a client's callback gets them.
    ExpectDataStreams(server, forged, {0, 0x42, 0x42, 1, 0, 0x20, 0, 0, 21, 0, 99}, &g_client_inbox, client);
}

// A connection that links and then sits quiet stays; one that never asks
// for a link, one whose link request is never answered, and one that stops
// half-way through a frame (before or after its link) are closed once the
// station's time-out has run, and the server hears of a lost link.
TEST_F(ScriptedPeer, ConnectionsThatDoNotLinkOrStopInAFrameAreClosedAfterTheTimeout) {
    ASSERT_TRUE(StartServer("BRLINK_TIMEOUT", "300"));
    uint16_t quiet_id = 0;
    const int quiet = Linked(1, &quiet_id);
    Accept(quiet, quiet_id);
    uint16_t halted_id = 0;
    const int halted = Linked(2, &halted_id);
    Accept(halted, halted_id);
    const Bytes data = raw_peer::FrameBytes(40, BRLINK_FRAME_DATA, Bytes(39, 6));
    ASSERT_TRUE(raw_peer::Write(halted, Bytes(data.begin(), data.begin() + 20)));
    uint16_t unanswered_id = 0;
    const int unanswered = Linked(3, &unanswered_id);
    const Bytes request = raw_peer::FrameBytes(71, BRLINK_FRAME_LINK, LinkRecord(4));
    struct Case {
        const char* what;
        Bytes bytes;  // sent after the connect
    };
    const std::vector<Case> cases = {
        {"silent", {}},
        {"half a length", {71, 0}},
        {"half a link request", Bytes(request.begin(), request.begin() + 30)},
    };
    for (const Case& c : cases) {
        const int fd = ConnectFd();
        ASSERT_TRUE(raw_peer::Write(fd, c.bytes)) << c.what;
        EXPECT_TRUE(ClosedByPeer(fd, 20000)) << c.what;
        ::close(fd);
    }
    EXPECT_TRUE(ClosedByPeer(unanswered, 20000));
    EXPECT_TRUE(ClosedByPeer(halted, 20000));
    for (uint16_t id : {unanswered_id, halted_id}) {
        Bytes state;
        ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_STATE, &state, 20000)) << id;
        EXPECT_TRUE(Get16(&state[1]) == unanswered_id || Get16(&state[1]) == halted_id) << Get16(&state[1]);
        EXPECT_NE(Get16(&state[3]), 0);
    }
    // The linked connection has been quiet for longer than the time-out.
    EXPECT_TRUE(Open(quiet));
    for (int fd : {quiet, halted, unanswered}) ::close(fd);
}

// The station restores the descriptor limit it found when it goes.
struct DescriptorLimit {
    rlimit saved{};
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    // No descriptor above those open now: the lowest free one is the limit.
    bool LowerToNow() {
        const int lowest = ::dup(0);
        if (lowest < 0) return false;
        ::close(lowest);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
};

// With no descriptor left the station's accept fails and the listening
// socket stays readable. It stops asking (a handful of accept calls in a
// second, not a busy loop), and the callers waiting in the backlog are
// taken once a connection closes.
TEST_F(ScriptedPeer, WithoutDescriptorsTheStationWaitsForAConnectionToClose) {
    // The descriptors run out, not the station's share of them.
    ASSERT_TRUE(StartServer("BRLINK_CONNECTIONS", "100000"));
    std::vector<int> linked;
    for (uint16_t request = 1; request <= 3; ++request) {
        uint16_t id = 0;
        linked.push_back(Linked(request, &id));
    }
    // The callers' sockets are made before the limit falls under them.
    std::vector<int> callers;
    for (int i = 0; i < 16; ++i) callers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    DescriptorLimit limit;
    const uint32_t before = SYM(lib_, BRLINKSIM_AcceptCalls)();
    ASSERT_TRUE(limit.LowerToNow());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(OwnPort());
    uint16_t request = 100;
    for (int fd : callers) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        Frame(fd, 71, BRLINK_FRAME_LINK, LinkRecord(request++));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SYM(lib_, BRLINKSIM_AcceptCalls)() == before && std::chrono::steady_clock::now() < end) ::usleep(1000);
    ASSERT_GT(SYM(lib_, BRLINKSIM_AcceptCalls)(), before);
    // Whatever the few free descriptors took is in; then the station waits.
    Bytes m;
    while (g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 500)) {
    }
    const uint32_t from = SYM(lib_, BRLINKSIM_AcceptCalls)();
    ::usleep(1000000);
    EXPECT_LE(SYM(lib_, BRLINKSIM_AcceptCalls)() - from, 10u);
    // A connection closes: a caller is taken and its link request arrives.
    ::close(linked[0]);
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 20000));
    EXPECT_GE(Get16(&m[56]), 100);
    for (size_t i = 1; i < linked.size(); ++i) ::close(linked[i]);
    for (int fd : callers) ::close(fd);
}

// With no descriptor left and connections that have asked nothing for a
// while, the station does not wait for them to time out: the one silent for
// longest is closed, and the new caller is taken in its place.
TEST_F(ScriptedPeer, WithoutDescriptorsASilentConnectionGivesWay) {
    // The descriptors run out, not the station's share of them; the silent
    // connections would stay for the whole test.
    ::setenv("BRLINK_TIMEOUT", "120000", 1);
    ASSERT_TRUE(StartServer("BRLINK_CONNECTIONS", "100000"));
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(ConnectFd());
    // Taken after the silent ones: they are all in once its request is.
    uint16_t id = 0;
    const int linked = Linked(1, &id);
    const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    DescriptorLimit limit;
    ASSERT_TRUE(limit.LowerToNow());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(OwnPort());
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Frame(caller, 71, BRLINK_FRAME_LINK, LinkRecord(2));
    Bytes m;
    ASSERT_TRUE(g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 20000));
    EXPECT_EQ(Get16(&m[56]), 2);
    EXPECT_TRUE(ClosedByPeer(silent[0], 20000));
    EXPECT_TRUE(Open(silent[1]));
    EXPECT_TRUE(Open(silent[2]));
    EXPECT_TRUE(Open(linked));
    for (int fd : silent)
        ::close(fd);
    ::close(linked);
    ::close(caller);
}

// Past its share of connections the station closes a new one at once; once
// one of its connections closes it takes the next.
TEST_F(ScriptedPeer, PastItsConnectionsTheStationClosesNewOnesAtOnce) {
    ASSERT_TRUE(StartServer("BRLINK_CONNECTIONS", "2"));
    uint16_t id = 0;
    const int first = Linked(1, &id);
    const int second = Linked(2, &id);
    // Written whether or not the station has closed the connection already.
    const int third = ConnectFd();
    raw_peer::Frame(third, BRLINK_FRAME_LINK, LinkRecord(3));
    EXPECT_TRUE(ClosedByPeer(third, 20000));
    ::close(third);
    ::close(first);
    // The station sees the close before it takes the next: asked until then.
    Bytes m;
    bool taken = false;
    for (int i = 0; i < 100 && !taken; ++i) {
        const int next = ConnectFd();
        raw_peer::Frame(next, BRLINK_FRAME_LINK, LinkRecord(4));
        taken = g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 200);
        ::close(next);
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(Get16(&m[56]), 4);
    ::close(second);
}

// --- Places kept for the listed stations --------------------------------------------------

// This station takes 12 connections and lists PEERB and PEERC (at the
// loopback's address): three places are kept for each, six are for anyone.
class KeptPlaces : public ScriptedPeer {
protected:
    static constexpr int kConnections = 12;
    static constexpr int kKept = 3;

    void SetUp() override {
        ScriptedPeer::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void TearDown() override {
        Hangup();
        ScriptedPeer::TearDown();
    }

    // The station started afresh.
    void Start() {
        SYM(lib_, BRLINKSIM_Reset)();
        // Unlinked connections stay until the test is over unless something
        // closes them to make room.
        ::setenv("BRLINK_TIMEOUT", "120000", 1);
        ::setenv("BRLINK_CONNECTIONS", std::to_string(kConnections).c_str(), 1);
        ASSERT_NE(StartOwn("PEERB=127.0.0.1:1,PEERC=127.0.0.1:2"), 0);
        ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
    }
    // The test's connections go.
    void Hangup() {
        for (int fd : others_)
            ::close(fd);
        for (int fd : listed_)
            ::close(fd);
        others_.clear();
        listed_.clear();
    }

    // A connection to this station from the loopback address ip (127.0.0.2
    // plays another machine); -1 when it cannot be made.
    int ConnectFrom(const char* ip) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(OwnPort());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    // Asks for a link as station on the connection: true when the request
    // reached the server (and the link is accepted), false when the station
    // closed the connection instead.
    bool LinkAs(int fd, const char* station, uint16_t request) {
        Bytes link = LinkRecord(request);
        std::memcpy(&link[8], station, std::strlen(station));
        if (!raw_peer::Frame(fd, BRLINK_FRAME_LINK, link)) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            Bytes m;
            if (g_server_inbox.Take(BRLINK_LINK_TO_SERVER, &m, 10)) {
                EXPECT_EQ(Name(&m[8]), station);
                EXPECT_EQ(Get16(&m[56]), request);
                Accept(fd, Get16(&m[1]));
                return true;
            }
            if (ClosedByPeer(fd, 10)) return false;
        }
        ADD_FAILURE() << station << " " << request << ": neither linked nor closed";
        return false;
    }

    // A listed station links; asked again while the station closes its
    // connection (as a station's client asks again), for at most 20 s.
    bool ListedLinks(const char* station, uint16_t request) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ConnectFd();
            if (fd < 0) return false;
            if (LinkAs(fd, station, request)) {
                listed_.push_back(fd);
                return true;
            }
            ::close(fd);
            ::usleep(50000);
        }
        return false;
    }

    // Connections of others that the station has not closed.
    int OthersOpen() const {
        int open = 0;
        for (int fd : others_)
            open += Open(fd) ? 1 : 0;
        return open;
    }

    std::vector<int> others_;
    std::vector<int> listed_;
};

// Others take every connection they can and hold them silently: linked, or
// never asking anything, or linked under a listed station's name from
// another machine's address. Others get the six places for anyone; the
// listed stations still link three times each.
TEST_F(KeptPlaces, ListedStationsLinkWhateverOthersHold) {
    struct Case {
        const char* what;
        const char* from;  // the others' address
        const char* name;  // the station the others name, null: they ask nothing
    };
    const std::vector<Case> cases = {
        {"linked, silent", "127.0.0.1", "HOSTILE"},
        {"never asking", "127.0.0.1", nullptr},
        {"named PEERB from another machine", "127.0.0.2", "PEERB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hangup();
        ASSERT_NO_FATAL_FAILURE(Start());
        uint16_t request = 1;
        int linked = 0;
        for (int i = 0; i < kConnections; ++i) {
            const int fd = ConnectFrom(c.from);
            ASSERT_GE(fd, 0);
            others_.push_back(fd);
            if (c.name != nullptr) linked += LinkAs(fd, c.name, request++) ? 1 : 0;
        }
        if (c.name != nullptr) {
            EXPECT_EQ(linked, kConnections - 2 * kKept);
        } else {
            // The station has taken all twelve once it closes a thirteenth.
            const int probe = ConnectFrom(c.from);
            ASSERT_GE(probe, 0);
            others_.push_back(probe);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (OthersOpen() == kConnections + 1 && std::chrono::steady_clock::now() < end)
                ::usleep(10000);
            ASSERT_EQ(OthersOpen(), kConnections);
        }
        for (const char* station : {"PEERB", "PEERC"})
            for (int i = 0; i < kKept; ++i)
                ASSERT_TRUE(ListedLinks(station, request++)) << station << " " << i;
        EXPECT_EQ(OthersOpen(), kConnections - 2 * kKept);
    }
}

// A listed station is not held to its own places: it takes what others and
// it leave free, short of the places kept for the other listed station.
TEST_F(KeptPlaces, AListedStationTakesThePlacesThatAreFree) {
    uint16_t request = 1;
    for (int i = 0; i < kConnections - kKept; ++i)
        ASSERT_TRUE(ListedLinks("PEERB", request++)) << i;
    const int fd = ConnectFd();
    EXPECT_FALSE(LinkAs(fd, "PEERB", request++));
    ::close(fd);
    for (int i = 0; i < kKept; ++i)
        EXPECT_TRUE(ListedLinks("PEERC", request++)) << i;
}

// A number setting the link cannot use as written, from the environment or
// from the [BRLINK] section of the host's configuration: one line names the
// setting, where it came from, the value and the value used instead, and the
// station uses that value. A good value gives no line.
TEST_F(ScriptedPeer, ANumberSettingItCannotUseIsReportedAndReplaced) {
    AddHostLibDirs();
    void* brcall = platform::LoadLibraryByName("BRCALL");
    ASSERT_NE(brcall, nullptr);
    kelda_test::TempDir dir;
    const std::string ini = dir.path() + "/brem.ini";
    struct Case {
        const char* key;
        const char* value;
        bool file;          // in the [BRLINK] section, else the environment
        uint16_t least;     // told with BRLINK_SetLeastBuffer (0: not told)
        const char* fault;  // empty: a good value, no line
        uint32_t used;
    };
    const uint32_t defaultConnections = [] {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        return r.rlim_cur == RLIM_INFINITY
                   ? 1000u
                   : static_cast<uint32_t>(std::clamp<rlim_t>(r.rlim_cur / 2, 1, 1000));
    }();
    const Case cases[] = {
        {"BRLINK_BUFFER", "8k", false, 0, "not a whole number of bytes", 8192},
        {"BRLINK_BUFFER", "abc", true, 0, "not a whole number of bytes", 8192},
        {"BRLINK_BUFFER", "", false, 0, "not a whole number of bytes", 8192},
        {"BRLINK_BUFFER", "-1", false, 0, "not a whole number of bytes", 8192},
        {"BRLINK_BUFFER", "100", false, 0, "below 128", 128},
        {"BRLINK_BUFFER", "70000", true, 0, "above 65535", 65535},
        {"BRLINK_BUFFER", "99999999999999999999", false, 0, "above 65535", 65535},
        {"BRLINK_BUFFER", "512", true, 544, "below 544, the least the archive's network works with",
         544},
        {"BRLINK_BUFFER", "0x400", false, 544, "", 1024},
        {"BRLINK_BUFFER", "600", true, 544, "", 600},
        {"BRLINK_VERSION", "0", false, 0, "below 0x0001", 1},
        {"BRLINK_VERSION", "six", true, 0, "not a whole number", 0x0600},
        {"BRLINK_VERSION", "0x0501", true, 0, "", 0x0501},
        {"BRLINK_TIMEOUT", "10s", false, 0, "not a whole number of milliseconds", 10000},
        {"BRLINK_TIMEOUT", "0", true, 0, "below 10", 10},
        {"BRLINK_TIMEOUT", "99999999", false, 0, "above 3600000", 3600000},
        {"BRLINK_CONNECTIONS", "0", false, 0, "below 1", 1},
        {"BRLINK_CONNECTIONS", "lots", true, 0, "not a whole number", defaultConnections},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.key << "=\"" << c.value << "\"" << (c.file ? " in the file" : ""));
        SYM(lib_, BRLINKSIM_Reset)();
        g_server_inbox.Clear();
        {
            std::lock_guard<std::mutex> g(g_reports.mu);
            g_reports.texts.clear();
        }
        std::string source;
        if (c.file) {
            // Line 4 of the file.
            std::ofstream(ini, std::ios::trunc) << "[KELDA]\nVersion = 6.00\n[BRLINK]\n"
                                                << c.key << " = " << c.value << "\n";
            SYM(brcall, BRCALL_SetIniPath)(ini.c_str());
            ::unsetenv(c.key);
            source = std::string(c.key) + " in the [BRLINK] section of " + ini + ", line 4";
        } else {
            SYM(brcall, BRCALL_SetIniPath)(nullptr);
            ::setenv(c.key, c.value, 1);
            source = std::string(c.key) + " from the environment";
        }
        SYM(lib_, BRLINK_SetReport)(&CollectReport);
        if (c.least != 0) SYM(lib_, BRLINK_SetLeastBuffer)(c.least);
        const uint16_t version = StartOwn("");
        ::unsetenv(c.key);
        SYM(brcall, BRCALL_SetIniPath)(nullptr);
        ASSERT_NE(version, 0);
        ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
        const std::string key = c.key;
        char used[16];
        std::snprintf(used, sizeof used, key == "BRLINK_VERSION" ? "0x%04X" : "%u", c.used);
        if (*c.fault == '\0') {
            std::lock_guard<std::mutex> g(g_reports.mu);
            EXPECT_TRUE(g_reports.texts.empty()) << g_reports.texts.front();
        } else {
            const std::string line = std::string("\"") + c.value + "\" (" + source +
                                     "): " + c.fault + "; the link uses " + used;
            EXPECT_EQ(g_reports.Count(line), 1) << line;
            std::lock_guard<std::mutex> g(g_reports.mu);
            EXPECT_EQ(g_reports.texts.size(), 1u);
        }
        // The value used is the one the station works with.
        const auto* info =
            static_cast<const BRLINK_INFO*>(platform::GetLibrarySymbol(lib_, "_BRLINK_info"));
        if (key == "BRLINK_BUFFER") {
            EXPECT_EQ(info->bufferLength, c.used);
            EXPECT_EQ(BufferInLinkRequest(), c.used);
        } else if (key == "BRLINK_VERSION") {
            EXPECT_EQ(version, c.used);
            EXPECT_EQ(info->version, c.used);
        } else if (key == "BRLINK_TIMEOUT") {
            // A connection that never links: closed at once for 10 ms, still
            // open after a second and a half for the long ones.
            const int fd = ConnectFd();
            if (c.used < 1000) {
                EXPECT_TRUE(ClosedByPeer(fd, 20000));
            } else {
                EXPECT_FALSE(ClosedByPeer(fd, 1500));
            }
            ::close(fd);
        } else if (c.used == 1) {
            // One connection: the next is closed at once.
            uint16_t id = 0;
            const int first = Linked(1, &id);
            const int second = ConnectFd();
            raw_peer::Frame(second, BRLINK_FRAME_LINK, LinkRecord(2));
            EXPECT_TRUE(ClosedByPeer(second, 20000));
            EXPECT_TRUE(Open(first));
            ::close(second);
            ::close(first);
        } else {
            // More than one: a second link is taken.
            uint16_t id = 0;
            const int first = Linked(1, &id);
            const int second = Linked(2, &id);
            ::close(second);
            ::close(first);
        }
    }
}

// The [BRLINK] section is read by the rules of the rest of the file: keys
// match without regard to case, '_' and blanks; comment lines are skipped; a
// key the link does not know is reported once with its line and skipped; the
// later line of a key wins; and the environment wins over the section.
TEST_F(ScriptedPeer, TheSectionIsReadByTheRulesOfTheRestOfTheFile) {
    AddHostLibDirs();
    void* brcall = platform::LoadLibraryByName("BRCALL");
    ASSERT_NE(brcall, nullptr);
    // The host's configuration file is forgotten however the test ends.
    const kelda_test::AtScopeEnd no_file([brcall] { SYM(brcall, BRCALL_SetIniPath)(nullptr); });
    kelda_test::TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> lines;    // the section's, from line 4 on
        const char* env_buffer;            // BRLINK_BUFFER in the environment
        uint16_t least;                    // told with BRLINK_SetLeastBuffer
        std::vector<std::string> reports;  // all of them, FILE for the file
        uint16_t buffer;                   // the buffer length used
        uint32_t timeout;                  // the time-out used, when checked
    };
    const std::string bad_timeout =
        "brlink: bad time-out \"1h\" (BRLINK_TIMEOUT in the [BRLINK] section of FILE, line 4): "
        "not a whole number of milliseconds; the link uses 10000";
    const Case cases[] = {
        {"misspelt key",
         {"BRLINK_BUFER = 512"},
         nullptr,
         0,
         {"brlink: unknown key \"BRLINK_BUFER\" (in the [BRLINK] section of FILE, line 4): the "
          "link has no such setting; the line is skipped"},
         8192,
         0},
        {"blank for '_'", {"BRLINK TIMEOUT = 1h"}, nullptr, 0, {bad_timeout}, 8192, 0},
        {"mixed case without '_'", {"BrLinkTimeOut = 1h"}, nullptr, 0, {bad_timeout}, 8192, 0},
        {"mixed case, a good value", {"BrLinkTimeOut = 2000"}, nullptr, 0, {}, 8192, 2000},
        {"two lines of a key",
         {"BRLINK_BUFFER = 512", "BRLINK_BUFFER = 1024"},
         nullptr,
         544,
         {},
         1024,
         0},
        {"two lines of a key, the later bad",
         {"BRLINK_BUFFER = 1024", "Brlink_Buffer = 512"},
         nullptr,
         544,
         {"brlink: bad buffer length \"512\" (BRLINK_BUFFER in the [BRLINK] section of FILE, line "
          "5): below 544, the least the archive's network works with; the link uses 544"},
         544,
         0},
        {"environment over the section", {"BRLINK_BUFFER = 1024"}, "600", 544, {}, 600, 0},
        {"comment lines",
         {"; BRLINK_BUFER = 512", "# BRLINK_BUFER = 512", "", "brlink buffer = 100"},
         nullptr,
         0,
         {"brlink: bad buffer length \"100\" (BRLINK_BUFFER in the [BRLINK] section of FILE, line "
          "7): below 128; the link uses 128"},
         128,
         0},
        {"every key of the section",
         {"BRLINK_STATION = TESTA", "KELDA_COMPUTER_NAME = TESTA", "BRLINK_LISTEN = 127.0.0.1:0",
          "BRLINK_PEERS =", "BRLINK_BUFFER = 4096", "BRLINK_VERSION = 0x0600",
          "BRLINK_TIMEOUT = 10000", "BRLINK_CONNECTIONS = 10", "BRLINK_OFF = 0", "NO_BRLINK = NO",
          "BEZ_BRLINKA = NIE"},
         nullptr,
         0,
         {},
         4096,
         0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SYM(lib_, BRLINKSIM_Reset)();
        g_server_inbox.Clear();
        {
            std::lock_guard<std::mutex> g(g_reports.mu);
            g_reports.texts.clear();
        }
        // A file of its own: a line is reported once for the process.
        const std::string ini = dir.path() + "/brem" + std::to_string(++number) + ".ini";
        {
            std::ofstream out(ini);
            out << "[KELDA]\nVersion = 6.00\n[BRLINK]\n";
            for (const std::string& line : c.lines)
                out << line << "\n";
        }
        SYM(brcall, BRCALL_SetIniPath)(ini.c_str());
        ::unsetenv("BRLINK_BUFFER");
        if (c.env_buffer != nullptr) ::setenv("BRLINK_BUFFER", c.env_buffer, 1);
        SYM(lib_, BRLINK_SetReport)(&CollectReport);
        if (c.least != 0) SYM(lib_, BRLINK_SetLeastBuffer)(c.least);
        ASSERT_NE(StartOwn(""), 0);
        ASSERT_EQ(SYM(lib_, BRLINK_InstallServer)("KELDA", ServerCallback), 0);
        std::vector<std::string> expected;
        for (std::string r : c.reports)
            expected.push_back(r.replace(r.find("FILE"), 4, ini));
        {
            std::lock_guard<std::mutex> g(g_reports.mu);
            EXPECT_EQ(g_reports.texts, expected);
        }
        // The values the station works with.
        const auto* info =
            static_cast<const BRLINK_INFO*>(platform::GetLibrarySymbol(lib_, "_BRLINK_info"));
        EXPECT_EQ(info->bufferLength, c.buffer);
        EXPECT_EQ(BufferInLinkRequest(), c.buffer);
        if (c.timeout != 0) {
            // A connection that never links is closed after the time-out,
            // and before the default one would have closed it.
            const auto from = std::chrono::steady_clock::now();
            const int fd = ConnectFd();
            EXPECT_TRUE(ClosedByPeer(fd, 20000));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - from)
                                .count();
            EXPECT_GE(ms, c.timeout);
            EXPECT_LT(ms, 10000);
            ::close(fd);
        }
        // The settings are read again at the next start: an unknown key is
        // not said again.
        SYM(lib_, BRLINK_link)();
        SYM(lib_, BRLINKSIM_Reset)();
        SYM(lib_, BRLINK_SetReport)(&CollectReport);
        ASSERT_NE(StartOwn(""), 0);
        int unknown = 0;
        for (const std::string& r : c.reports)
            unknown += r.find("unknown key") != std::string::npos ? 1 : 0;
        EXPECT_EQ(g_reports.Count("unknown key"), unknown);
    }
}

TEST_F(Brlink, SwitchedOffCountsAsAbsent) {
    kelda_test::ScopedEnv env("BRLINK_OFF", "1");
    EXPECT_EQ(platform::LoadLibraryByName("brlink"), nullptr);
    EXPECT_EQ(SYM(lib_, BRLINK_link)(), 0);
    env.Unset("BRLINK_OFF");
    EXPECT_NE(platform::LoadLibraryByName("brlink"), nullptr);
}

}  // namespace
