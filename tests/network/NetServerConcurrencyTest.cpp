// The link library's thread storing records, marking links closed and asking
// for new links while the server thread executes questions, sends and
// disconnects (run under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ServerFixture.h"
#include "storage/Utckelda.h"

namespace net_test {
namespace {

class NetServerConcurrencyTest : public ServerFixture {};

TEST_P(NetServerConcurrencyTest, RecordsAndClosesWhileTheServerWorks) {
    VAR* v = Make(group_, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, read_test::Series(t0, 50, 1, [](int i) { return i * 1.0; }));
    ASSERT_FALSE(Link().empty());
    // The new links below are asked for by the test, not by the library.
    kelda::ServerProbe::AcceptWithoutTheLibrary(server_.get());
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load()) server_->Pass(false);
    });
    Bytes open = XOpen("Flow");
    uint16_t request = 100;
    for (int round = 0; round < 6; ++round) {
        CLI* cli = nullptr;
        // A loaded machine may take a while to accept the new link.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cli == nullptr && std::chrono::steady_clock::now() < deadline) {
            for (CLI* c = CLI::First(); c != nullptr; c = c->Next())
                if (c->Users() > 0 && c->IsReady()) cli = c;
            if (cli == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (cli == nullptr) {
            stop.store(true);
            server.join();
        }
        ASSERT_NE(cli, nullptr) << round;
        const uint16_t id = cli->LinkId();
        for (int i = 0; i < 40; ++i) {
            Bytes rec = {BRLINK_DATA_STREAM, 0, 0};
            Put16(&rec[1], id);
            rec.insert(rec.end(), open.begin(), open.end());
            rec.insert(rec.end(), {99, 99});
            server_->Callback(rec.data(), static_cast<uint16_t>(rec.size()));
        }
        uint8_t closed[5] = {BRLINK_LINK_STATE, 0, 0, 1, 0};
        Put16(&closed[1], id);
        server_->Callback(closed, 5);
        // A new link of the same client while the old one goes.
        Bytes r = LinkRecord(8192, 0x600, 0, ++request);
        Put16(&r[1], static_cast<uint16_t>(client_ + 1 + round));
        EXPECT_EQ(server_->Callback(r.data(), 70), 0);
    }
    stop.store(true);
    server.join();
}

NET_ON_MEMORY_DISK(NetServerConcurrencyTest);

}  // namespace
}  // namespace net_test
