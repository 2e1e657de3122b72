// A small archive served by the network server over the link library's
// stand-in, with a scripted client in the same process: the client installs
// itself at the library, links to its own station's "KELDA" server and sends
// question records by hand; the test runs the server's passes itself and
// reads the answer streams the client's callback received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../read/ReadFixture.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brlink/brlinksim.h"
#include "network/Cli.h"
#include "network/CliDeza.h"
#include "network/Kelxnet.h"
#include "network/Net.h"
#include "network/Server.h"
#include "platform/Library.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"

namespace kelda {

// What the tests set inside a connection that no client can bring about on
// its own: the answer's write position, the receive state, a completed
// send's status, the send call, a worker that runs only when the test says.
struct CliProbe {
    static void SetWritePos(CLI* c, int32_t pos) { c->writePos_ = pos; }
    static uint8_t* Answer(CLI* c) { return c->answer_.get(); }
    static void SetReceiveState(CLI* c, uint8_t state) {
        MyLock guard(c->rcvLock_);
        c->rcvState_ = state;
    }
    static void SetSendStatus(CLI* c, uint16_t status) {
        __atomic_store_n(&c->sendStatus_, status, __ATOMIC_RELEASE);
    }
    static void SetSendCall(CLI* c, CLI::SendCall call) { c->sendCall_ = call; }
    static void SetDeza(CLI* c, std::unique_ptr<CliDeza> deza) { c->deza_ = std::move(deza); }
    static CHAN* UpdateHead(CLI* c) {
        MyLock guard(c->chanListLock_);
        return c->updHead_;
    }
    // Channel bounds a test meets with a few dozen opens.
    static void SetChannelBounds(uint32_t connection, uint32_t all) {
        CLI::channelBound_.store(connection);
        CLI::serverChannelBound_.store(all);
    }
    static void DefaultChannelBounds() {
        SetChannelBounds(CLI::kMaxChannels, CLI::kMaxServerChannels);
    }
};

// Link requests the test hands the server's callback itself never reached
// the link library, whose accept of them would fail: an accept that
// succeeds keeps their connection.
struct ServerProbe {
    static void AcceptWithoutTheLibrary(KeldaServer* server) {
        server->answer_ = [](bool, const ConnectMessage&) { return std::pair<int32_t, uint16_t>{0, 0}; };
    }
};

// A worker whose reads run when the test calls Work (its thread is never
// started).
class HeldDeza : public CliDeza {
public:
    using CliDeza::CliDeza;
    using CliDeza::Work;
};

}  // namespace kelda

namespace net_test {

using Bytes = std::vector<uint8_t>;
using kelda::CHAN;
using kelda::CLI;
using kelda::VAR;

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline int16_t I16(const Bytes& b, size_t at) {
    int16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
inline uint32_t U32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// What the client's callback received, in order.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> messages;
    void Push(const uint8_t* m, uint16_t n) {
        std::lock_guard<std::mutex> g(mu);
        messages.emplace_back(m, m + n);
        cv.notify_all();
    }
    bool Take(uint8_t type, Bytes* out) {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            if ((*it)[0] != type) continue;
            *out = *it;
            messages.erase(it);
            return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        messages.clear();
    }
};

inline Inbox& ClientInbox() {
    static Inbox* inbox = new Inbox;
    return *inbox;
}

inline uint16_t ClientCallback(uint8_t* m, uint16_t n) {
    ClientInbox().Push(m, n);
    return 0;
}

// A completion the test waits for.
struct Done : BrlinkEvent {
    uint16_t status = BRLINK_STATUS_PENDING;
    std::atomic<int> sets{0};
    Done() { set = &Done::Set; }
    static void Set(BrlinkEvent* e) { static_cast<Done*>(e)->sets.fetch_add(1); }
};

class ServerFixture : public read_test::ReadFixture {
protected:
    void SetUp() override {
        AddHostLibDirs();
        ::unsetenv("BRLINK_OFF");
        ::setenv("BRLINK_STATION", "TESTA", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", PeersSetting(), 1);
        if (BufferSetting() != nullptr) ::setenv("BRLINK_BUFFER", BufferSetting(), 1);
        lib_ = platform::LoadLibraryByName("brlink");
        ASSERT_NE(lib_, nullptr);
        reset_ = reinterpret_cast<void (*)()>(platform::GetLibrarySymbol(lib_, "BRLINKSIM_Reset"));
        withhold_ = reinterpret_cast<void (*)(int)>(platform::GetLibrarySymbol(lib_, "BRLINKSIM_Withhold"));
        reset_();
        ClientInbox().Clear();
        kelda::CreateGlobalEvents();
        kelda::NetCmdTableInit();
        kelda::SetStopPhase(0);
        ASSERT_NE(kelda::XLinkLibrary(), 0);
        server_ = std::make_unique<kelda::KeldaServer>();
        server_->Begin();
        // The stand-in keys client ids and link ids alike: the scripted
        // client's id stays clear of the few link ids the tests make.
        for (int i = 0; i < 8; ++i) {
            uint16_t id = 0;
            ASSERT_EQ(kelda::XInstallClient(("KEL_D" + std::to_string(i)).c_str(), &ClientCallback, &id), 0);
        }
        ASSERT_EQ(kelda::XInstallClient("KEL_G1", &ClientCallback, &client_), 0);
        group_ = Group("G1");
    }
    void TearDown() override {
        if (server_) StopServer();
        if (client_ != 0) kelda::XDeInstallClient(client_);
        if (reset_ != nullptr) reset_();
        for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS", "BRLINK_BUFFER"}) ::unsetenv(k);
        kelda::SetStopPhase(0);
        // The network lines a test turned on, off again however it ended.
        kelda::Settings().net_diag.Set(0);
        ReadFixture::TearDown();
    }

    // Program-log lines that hold the text.
    int Lines(const std::string& text) const {
        int n = 0;
        for (const auto& l : log.LogLines()) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // The link library's buffer length (null: its default).
    virtual const char* BufferSetting() const { return nullptr; }
    // The stations the link library knows (BRLINK_PEERS).
    virtual const char* PeersSetting() const { return ""; }

    // The server's stop: every connection disconnected, the server removed.
    void StopServer() {
        kelda::SetStopPhase(1);
        server_->Pass(false);
        kelda::SetStopPhase(0);
        server_.reset();
    }

    // Runs passes until the client's callback received a message of the
    // type (or the time is up); the message.
    Bytes PassUntil(uint8_t type, int ms = 5000) {
        Bytes m;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ClientInbox().Take(type, &m)) {
            if (std::chrono::steady_clock::now() > end) return {};
            server_->Pass(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m;
    }

    // A link record of the client asking for the group.
    Bytes LinkRecord(uint16_t buffer, uint16_t protocol, uint16_t flags, uint16_t request = 77) {
        Bytes r(70, 0);
        r[0] = BRLINK_LINK_TO_SERVER;
        Put16(&r[1], client_);
        Put16(&r[5], buffer);
        std::memcpy(&r[8], "TESTA", 5);
        std::memcpy(&r[24], "KELDA", 5);
        std::memcpy(&r[40], "G1", 2);
        Put16(&r[56], request);
        Put16(&r[60], protocol);
        Put16(&r[64], flags);
        return r;
    }

    // Links the client; the ACCEPT_LINK (or REJECT_LINK) message.
    Bytes Link(uint16_t buffer = 8192, uint16_t flags = 0, uint16_t protocol = 0x600) {
        Bytes r = LinkRecord(buffer, protocol, flags);
        EXPECT_EQ(kelda::XLinkToServer(r.data(), 70, &linkDone_, &linkDone_.status), 0);
        Bytes m;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (ClientInbox().Take(BRLINK_ACCEPT_LINK, &m) || ClientInbox().Take(BRLINK_REJECT_LINK, &m)) return m;
            server_->Pass(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m;
    }

    // The server's connection of the client.
    static CLI* Connection() {
        for (CLI* c = CLI::First(); c != nullptr; c = c->Next())
            if (c->Users() > 0) return c;
        return nullptr;
    }

    // Sends one question record (the questions behind the link header).
    void Send(const Bytes& questions) {
        Bytes rec(3, 0);
        rec[0] = BRLINK_DATA_STREAM;
        Put16(&rec[1], client_);
        rec.insert(rec.end(), questions.begin(), questions.end());
        sent_.push_back(std::move(rec));
        sendDone_.push_back(std::make_unique<Done>());
        Done* d = sendDone_.back().get();
        ASSERT_EQ(kelda::XSendData(sent_.back().data(), static_cast<uint16_t>(sent_.back().size()), d, &d->status), 0);
    }

    // Sends the questions and returns the answers of the stream that comes
    // back (link header cut off).
    Bytes Ask(const Bytes& questions) {
        Send(questions);
        Bytes m = PassUntil(BRLINK_DATA_STREAM);
        return m.size() >= 3 ? Bytes(m.begin() + 3, m.end()) : Bytes();
    }

    // Q_TOPEN of the client's channel id and open count, at the time.
    static Bytes TOpen(const std::string& name, uint16_t chan_id, uint16_t open_count,
                       uint32_t time) {
        Bytes q(29, 0);
        q[0] = 66;
        Put16(&q[1], chan_id);
        Put16(&q[3], open_count);
        std::memcpy(&q[7], name.data(), std::min<size_t>(name.size(), 16));
        q[23] = 'D';
        Put32(&q[24], time);
        return q;
    }

    // Extended questions.
    static Bytes Tag(uint8_t fill = 0x5A) { return Bytes(10, fill); }
    static Bytes XOpen(const std::string& name, char kind = 'D') {
        Bytes q(19, 0);
        q[0] = 18;
        q[1] = 10;
        std::memcpy(&q[2], name.data(), std::min<size_t>(name.size(), 16));
        q[18] = static_cast<uint8_t>(kind);
        Bytes t = Tag();
        q.insert(q.end(), t.begin(), t.end());
        return q;
    }
    static Bytes XChan(uint8_t code, uint32_t handle, Bytes fields = {}) {
        Bytes q = {code, 10, 0, 0, 0, 0};
        Put32(&q[2], handle);
        q.insert(q.end(), fields.begin(), fields.end());
        Bytes t = Tag();
        q.insert(q.end(), t.begin(), t.end());
        return q;
    }
    static Bytes XRead(uint8_t code, uint32_t handle, uint32_t begin, uint32_t end, int16_t max) {
        Bytes f(10, 0);
        Put32(&f[0], begin);
        Put32(&f[4], end);
        std::memcpy(&f[8], &max, 2);
        return XChan(code, handle, f);
    }
    static Bytes XUpdate(uint8_t code, uint32_t handle, int32_t limit) {
        Bytes f(4, 0);
        std::memcpy(&f[0], &limit, 4);
        return XChan(code, handle, f);
    }

    // Opens the variable through QX_OPEN; the server handle.
    uint32_t OpenRemote(const std::string& name) {
        Bytes a = Ask(XOpen(name));
        EXPECT_GE(a.size(), 18u);
        if (a.size() < 18) return 0;
        EXPECT_EQ(I16(a, 2), 0);
        return U32(a, 4);
    }

    void* lib_ = nullptr;
    void (*reset_)() = nullptr;
    void (*withhold_)(int) = nullptr;
    std::unique_ptr<kelda::KeldaServer> server_;
    uint16_t client_ = 0;
    Done linkDone_;
    std::vector<Bytes> sent_;
    std::vector<std::unique_ptr<Done>> sendDone_;
    kelda::GrpRaw* group_ = nullptr;
};

#define NET_ON_MEMORY_DISK(suite)                                                    \
    INSTANTIATE_TEST_SUITE_P(Disk, suite, ::testing::Values(filegrp_test::Backing::kMemory), \
                             filegrp_test::BackingName)

}  // namespace net_test
