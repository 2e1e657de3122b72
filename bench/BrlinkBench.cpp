// The link library stand-in between two processes on the loopback (this one a
// client, the brlink_peer program an echoing server): round trips of a
// 512-byte record with one send in flight (median and 99th percentile) and
// the rate of 65,535-byte records; and the protocol framework alone:
// questions through the server's step and answers through the client's walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "hostlibs/brlink/brlink.h"
#include "hostlibs/brlink/brlinksim.h"
#include "network/Cli.h"
#include "network/Net.h"
#include "platform/Library.h"
#include "tests/host/HostProcess.h"
#include "tests/hostlibs/HostLibPaths.h"
#include "variables/GrpNet.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Echo {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t received = 0;
};
Echo g_echo;

// Runs on whatever thread the link library calls it from. It counts only records whose first byte
// is BRLINK_DATA_STREAM and ignores every other kind. Each count is made under g_echo.mu and wakes
// any waiter, and the call always answers 0.
uint16_t ClientCallback(uint8_t* m, uint16_t) {
    if (m[0] == BRLINK_DATA_STREAM) {
        std::lock_guard<std::mutex> g(g_echo.mu);
        ++g_echo.received;
        g_echo.cv.notify_all();
    }
    return 0;
}

// The event handed to BRLINK_LinkToServer: the library is given Set through the base class, and
// Open checks status, passed along with the event, after Wait returns.
struct Done : BrlinkEvent {
    uint16_t status = BRLINK_STATUS_PENDING;
    std::mutex mu;
    std::condition_variable cv;
    bool set_ = false;
    // Installs Set as the base's callback, so the static_cast in Set is valid only because each
    // event handed over is a Done.
    Done() { set = &Done::Set; }
    static void Set(BrlinkEvent* e) {
        Done* d = static_cast<Done*>(e);
        std::lock_guard<std::mutex> g(d->mu);
        d->set_ = true;
        d->cv.notify_all();
    }
    // Returns false if Set has not run within 10 s. The predicate also covers a Set that ran
    // before Wait began.
    bool Wait() {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return set_; });
    }
};

// This process linked to a peer server; null when it could not be set up.
struct Link {
    // send is the last member filled in by Open, so a non-null send means every step of Open
    // succeeded; TheLink clears it on any failure.
    void* lib = nullptr;
    std::unique_ptr<host_test::Child> peer;
    uint16_t client = 0;
    decltype(&BRLINK_SendData) send = nullptr;

    // The BENCHB station settings, with listen port 0, are set before the peer starts. The port
    // the peer reports in its output is then read, and the environment is switched to station
    // BENCHA with BENCHB at that port before BRLINK_link runs.
    bool Open() {
        ::setenv("BRLINK_BUFFER", "65535", 1);
        ::setenv("BRLINK_STATION", "BENCHB", 1);
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", "", 1);
        peer = std::make_unique<host_test::Child>(std::vector<std::string>{
            host_test::BuildDir() + "/tests/brlinkpeer/brlink_peer", "server", "accept", "quiet"});
        if (!peer->Started() || !peer->WaitForLine("READY", 10000)) return false;
        int port = 0;
        std::smatch m;
        // Compiled once. If several lines match, the last one wins; if none match, port stays 0
        // and Open fails at the library check.
        static const std::regex re("listens on 127\\.0\\.0\\.1:([0-9]+)");
        for (const std::string& l : peer->Output())
            if (std::regex_search(l, m, re)) port = std::stoi(m[1]);
        AddHostLibDirs();
        lib = platform::LoadLibraryByName("brlink");
        if (lib == nullptr || port == 0) return false;
        auto sym = [&](const char* n) { return platform::GetLibrarySymbol(lib, n); };
        reinterpret_cast<decltype(&BRLINKSIM_Reset)>(sym("BRLINKSIM_Reset"))();
        ::setenv("BRLINK_STATION", "BENCHA", 1);
        ::setenv("BRLINK_PEERS", ("BENCHB=127.0.0.1:" + std::to_string(port)).c_str(), 1);
        // BRLINK_link signals failure with 0, while BRLINK_InstallClient and BRLINK_LinkToServer
        // signal it with any nonzero result.
        if (reinterpret_cast<decltype(&BRLINK_link)>(sym("BRLINK_link"))() == 0) return false;
        if (reinterpret_cast<decltype(&BRLINK_InstallClient)>(sym("BRLINK_InstallClient"))(
                "KEL_BENCH", ClientCallback, &client) != 0)
            return false;
        // The client id goes little-endian into bytes 1 and 2: client 0x0103 gives r[1] = 0x03 and
        // r[2] = 0x01. The station name goes at offset 8, KELDA at 24, and byte 56 is set to 1.
        uint8_t r[BRLINK_RECORD_LENGTH] = {};
        r[1] = static_cast<uint8_t>(client);
        r[2] = static_cast<uint8_t>(client >> 8);
        std::memcpy(r + 8, "BENCHB", 6);
        std::memcpy(r + 24, "KELDA", 5);
        r[56] = 1;
        // Success needs three things: the call returns 0, Set runs within 10 s, and status ends at
        // 0.
        Done linked;
        if (reinterpret_cast<decltype(&BRLINK_LinkToServer)>(sym("BRLINK_LinkToServer"))(
                r, sizeof r, &linked, &linked.status) != 0 ||
            !linked.Wait() || linked.status != 0)
            return false;
        send = reinterpret_cast<decltype(&BRLINK_SendData)>(sym("BRLINK_SendData"));
        return true;
    }

    // One record there and back; false on a failure.
    bool RoundTrip(std::vector<uint8_t>& record) {
        // The count is taken before sending, so an echo that arrives before the wait begins is
        // still seen as new.
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(g_echo.mu);
            before = g_echo.received;
        }
        // No event or status is passed, so the only sign of completion is the echoed record
        // counted by ClientCallback.
        if (send(record.data(), static_cast<uint16_t>(record.size()), nullptr, nullptr) != 0)
            return false;
        std::unique_lock<std::mutex> g(g_echo.mu);
        // Any rise in the count is taken as this record's echo, which holds only while one send is
        // in flight.
        return g_echo.cv.wait_for(g, std::chrono::seconds(10), [&] { return g_echo.received > before; });
    }
};

// Built once, on first use, by a thread-safe static initializer and never deleted, so both link
// benchmarks share the same peer process.
Link& TheLink() {
    static Link* link = [] {
        auto* l = new Link;
        if (!l->Open()) l->send = nullptr;
        return l;
    }();
    return *link;
}

// Every byte is 0x5A except the header: the record type in byte 0 and the client id little-endian
// in bytes 1 and 2, laid out as in the link record.
std::vector<uint8_t> Record(size_t size, uint16_t client) {
    std::vector<uint8_t> r(size, 0x5A);
    r[0] = BRLINK_DATA_STREAM;
    r[1] = static_cast<uint8_t>(client);
    r[2] = static_cast<uint8_t>(client >> 8);
    return r;
}

void BM_RoundTrip512(benchmark::State& state) {
    Link& link = TheLink();
    if (link.send == nullptr) {
        state.SkipWithError("no link to the peer");
        return;
    }
    std::vector<uint8_t> record = Record(512, link.client);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!link.RoundTrip(record)) {
            state.SkipWithError("round trip failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Sorted samples give the median at size/2 and the 99th percentile at size*99/100: with 200
    // samples that is index 198. min keeps one sample at index 0.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["trips_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}
// Real time is used because most of each trip is spent waiting on the other process.
BENCHMARK(BM_RoundTrip512)->UseRealTime()->MinTime(2.0);

void BM_Records65535(benchmark::State& state) {
    Link& link = TheLink();
    if (link.send == nullptr) {
        state.SkipWithError("no link to the peer");
        return;
    }
    std::vector<uint8_t> record = Record(65535, link.client);
    for (auto _ : state) {
        if (!link.RoundTrip(record)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    // Each trip carries the record both ways.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65535 * 2);
}
BENCHMARK(BM_Records65535)->UseRealTime()->MinTime(2.0);

// Fresh buffers each iteration restart the step at the front of the 8192-byte question record
// (byte 0 is 6, the rest 99). Steps are counted until the first result other than kExecDone.
void BM_ServerStepQuestions(benchmark::State& state) {
    kelda::NetCmdTableInit();
    kelda::CLI cli;
    std::vector<uint8_t> record(8192, 99);
    record[0] = 6;
    std::vector<uint8_t> send(16384);
    int64_t questions = 0;
    for (auto _ : state) {
        kelda::NetStepBuffers b;
        b.received = record.data();
        b.receivedLength = static_cast<int32_t>(record.size());
        b.send = send.data();
        b.sendCapacity = static_cast<int32_t>(send.size());
        while (kelda::NetServerStep(&cli, &b) == kelda::kExecDone) ++questions;
        // Keeps the writes into the reused 16384-byte send buffer from being dropped.
        benchmark::DoNotOptimize(send.data());
    }
    state.SetItemsProcessed(questions);
}
BENCHMARK(BM_ServerStepQuestions);

class BenchGroup : public kelda::GrpNet {
public:
    BenchGroup() : GrpNet(nullptr, "BENCH") {}
};

// Items are the bytes after kStreamHeader in each 8192-byte stream of 99s, one per byte, for each
// walk.
void BM_ClientWalkAnswers(benchmark::State& state) {
    kelda::NetCmdTableInit();
    BenchGroup group;
    std::vector<uint8_t> stream(8192, 99);
    int64_t answers = 0;
    for (auto _ : state) {
        kelda::NetClientWalk(&group, stream.data(), static_cast<int32_t>(stream.size()));
        answers += static_cast<int64_t>(stream.size()) - kelda::kStreamHeader;
    }
    state.SetItemsProcessed(answers);
}
BENCHMARK(BM_ClientWalkAnswers);

}  // namespace

BENCHMARK_MAIN();
