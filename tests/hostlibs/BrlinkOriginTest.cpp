// Where a server's link comes from, as BRLINK_LinkOrigin tells the server's
// callback: the peer's address, and whether the station its link record
// names is one the library knows there. The peers are sockets of the test's
// own that write the link request by hand.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostLibPaths.h"
#include "LibSym.h"
#include "brlinkpeer/PeerBytes.h"
#include "brlinkpeer/RawPeer.h"
#include "hostlibs/brlink/brlinksim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using peer_bytes::Get16;
using peer_bytes::Put16;

void* g_lib = nullptr;

// What the callback of server SRV was told of a link request.
struct Origin {
    int32_t result = 1;
    std::string address;
    int32_t listed = -1;
};

struct Origins {
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    Origin last;

    // Waits for the next request's origin; false when none came in time.
    bool Wait(Origin* out) {
        std::unique_lock<std::mutex> g(mu);
        const bool came = cv.wait_for(g, std::chrono::seconds(20), [this] { return seen; });
        seen = false;
        *out = last;
        return came;
    }
};
Origins g_origins;

// Server SRV: asks where each link request comes from, then rejects it.
uint16_t Srv(uint8_t* m, uint16_t) {
    if (m[0] != BRLINK_LINK_TO_SERVER) return 0;
    char address[64] = {};
    int32_t listed = -1;
    const int32_t result =
        SYM(g_lib, BRLINK_LinkOrigin)(Get16(m + 1), address, sizeof address, &listed);
    std::lock_guard<std::mutex> g(g_origins.mu);
    g_origins.last = Origin{result, address, listed};
    g_origins.seen = true;
    g_origins.cv.notify_all();
    return 1;
}

// Server HOLD: its link request keeps the library's thread until released.
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};
uint16_t Hold(uint8_t* m, uint16_t) {
    if (m[0] != BRLINK_LINK_TO_SERVER) return 0;
    g_holding.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_release.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

class BrlinkOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        AddHostLibDirs();
        ::unsetenv("BRLINK_OFF");
        g_lib = platform::LoadLibraryByName("brlink");
        ASSERT_NE(g_lib, nullptr);
        SYM(g_lib, BRLINKSIM_Reset)();
        ::setenv("BRLINK_STATION", "TESTA", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        // BETA is known at the loopback, FAR elsewhere.
        ::setenv("BRLINK_PEERS", "BETA=127.0.0.1:1,FAR=10.1.2.3:1", 1);
        ASSERT_NE(SYM(g_lib, BRLINK_link)(), 0);
        ASSERT_EQ(SYM(g_lib, BRLINK_InstallServer)("SRV", &Srv), 0);
        ASSERT_EQ(SYM(g_lib, BRLINK_InstallServer)("HOLD", &Hold), 0);
        const auto* info =
            static_cast<const BRLINK_INFO*>(platform::GetLibrarySymbol(g_lib, "_BRLINK_info"));
        ASSERT_NE(info, nullptr);
        port_ = info->listenPort;
        g_holding.store(false);
        g_release.store(false);
    }
    void TearDown() override {
        g_release.store(true);
        if (g_lib != nullptr) SYM(g_lib, BRLINKSIM_Reset)();
        for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS"})
            ::unsetenv(k);
    }

    // The link request of station to server.
    static Bytes Request(const std::string& station, const char* server) {
        Bytes r(BRLINK_RECORD_LENGTH, 0);
        r[0] = BRLINK_LINK_TO_SERVER;
        std::memcpy(&r[8], station.data(), std::min<size_t>(station.size(), 16));
        std::memcpy(&r[24], server, std::strlen(server));
        std::memcpy(&r[40], "G", 1);
        Put16(&r[56], 7);
        return r;
    }

    uint16_t port_ = 0;
};

// A peer of the list linking from its address is known; one of the list
// linking from elsewhere, an unknown name, and this station's own name from
// another process are not. Each comes from 127.0.0.1.
TEST_F(BrlinkOrigin, ThePeersAddressAndWhetherItsStationIsKnownThere) {
    const struct {
        const char* station;
        int32_t listed;
    } cases[] = {{"BETA", 1}, {"beta", 1}, {"FAR", 0}, {"RAW1", 0}, {"TESTA", 0}};
    for (const auto& c : cases) {
        peer_bytes::RawPeer peer(port_);
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.Send(BRLINK_FRAME_LINK, Request(c.station, "SRV")));
        Origin o;
        ASSERT_TRUE(g_origins.Wait(&o)) << c.station;
        EXPECT_EQ(o.result, 0) << c.station;
        EXPECT_EQ(o.address, "127.0.0.1") << c.station;
        EXPECT_EQ(o.listed, c.listed) << c.station;
    }
    // The station itself, linking from this process, is known.
    static auto client_callback = [](uint8_t*, uint16_t) -> uint16_t { return 0; };
    uint16_t client = 0;
    ASSERT_EQ(SYM(g_lib, BRLINK_InstallClient)("KEL_G", +client_callback, &client), 0);
    Bytes r = Request("TESTA", "SRV");
    Put16(&r[1], client);
    ASSERT_EQ(SYM(g_lib, BRLINK_LinkToServer)(r.data(), 70, nullptr, nullptr), 0);
    Origin own;
    ASSERT_TRUE(g_origins.Wait(&own));
    EXPECT_EQ(own.result, 0);
    EXPECT_EQ(own.listed, 1);
    // No such link.
    char address[64] = {};
    int32_t listed = -1;
    EXPECT_EQ(SYM(g_lib, BRLINK_LinkOrigin)(60000, address, sizeof address, &listed),
              BRLINK_ERR_NO_LINK);
}

// A peer that sends its link request and resets the connection at once,
// both before the library reads them (its thread is held meanwhile): the
// server still hears where the request came from.
TEST_F(BrlinkOrigin, ARequestWhosePeerResetAtOnceStillTellsItsAddress) {
    peer_bytes::RawPeer holder(port_);
    ASSERT_TRUE(holder.Send(BRLINK_FRAME_LINK, Request("HOLDER", "HOLD")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_holding.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_holding.load());
    const int fd = raw_peer::Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_peer::Frame(fd, BRLINK_FRAME_LINK, Request("RESET", "SRV")));
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fd);
    g_release.store(true);
    Origin o;
    ASSERT_TRUE(g_origins.Wait(&o));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_EQ(o.listed, 0);
}

}  // namespace
