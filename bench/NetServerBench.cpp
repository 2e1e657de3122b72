// The network server's side of remote reads: a client's question records of
// QX_XQREAD / QX_XQREAD64 questions carried out by a server connection
// against seven days of a 1 s variable in day files (real temporary
// directory, warm page cache), on 1 and 10 channels of one connection, with
// answer buffers of 8 KiB and 65,535 bytes. Records per second, and the
// server thread's CPU seconds per million records. The link library is left
// out: each full answer buffer counts as sent. Further: a day of minute
// averages by QX_READAGGR, and 100 clients reading while the archive takes
// in 100,000 variables a second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StandIns.h"
#include "api/Chan.h"
#include "api/Libentry.h"
#include "common/Bremtime.h"
#include "engine/Aggregatorlink.h"
#include "engine/Datatask.h"
#include "engine/Filetask.h"
#include "engine/Libstart.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "hostlibs/aggregator/aggregator.h"
#include "include/kelda.h"
#include "network/Cli.h"
#include "network/CliDeza.h"
#include "network/Kelxnet.h"
#include "network/Net.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "tests/hostlibs/HostLibPaths.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace {

using kelda::CHAN;
using kelda::VAR;

constexpr uint32_t kDays = 7;

struct Archive {
    uint32_t begin = 0;
    uint32_t end = 0;
};

Archive& Get() {
    static Archive a = [] {
        Archive r;
        char tmpl[] = "/tmp/kelda-netbench-XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        kelda::SetHostVersion(0x700);
        kelda::SetStopPhase(0);
        kelda::NetCmdTableInit();
        r.begin = arcio::ArcTimeOfDayKey(arcio::DayKeyOfDate(2024, 3, 1));
        r.end = r.begin + kDays * 86400u;
        kelda::SetArchiveSeconds(r.end, r.end);
        auto* g = new kelda::GrpRaw("NB");
        g->SetOption1();
        g->Net()->access = 'W';
        g->Net()->packVersion = 2;
        g->Net()->useTime = 8;
        FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir + "/NB", nullptr);
        fg->SetPars(2, 0, 1, 0, 0);
        g->OpenFiles();
        kelda::ArcVarConfig c;
        c.SetName(u"SECOND");
        c.SetKind('D');
        c.SetInterval(1);
        c.SetCount(1);
        c.flags = 13;
        VAR* v = nullptr;
        {
            kelda::FileLock lock;
            VAR::CreateVar(&c, &v, g, 'W');
            v->Prepare();
        }
        for (uint32_t t = r.begin; t < r.end; ++t) {
            kelda::DataLock data;
            kelda::KeldaValue k{};
            v->ValueType()->FromDouble(&k, std::round(std::sin((t - r.begin) * 0.001) * 10000.0) / 100.0);
            v->NewData(t, &k, 0xC0, 0);
            if ((t - r.begin) % 4096 == 0) {
                data.Unlock();
                kelda::FileTask::DrainLists();
            }
        }
        kelda::FileTask::DrainLists();
        return r;
    }();
    return a;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Conn {
    kelda::CLI cli;
    std::vector<uint8_t> send;
    int64_t records = 0;
    bool ended = false;
    uint32_t firstTime = 0;  // of the records read since the last reset
    uint32_t lastTime = 0;

    // Counts the records of the answers in the buffer and empties it.
    void Flush(kelda::NetStepBuffers* b, int32_t size) {
        int32_t pos = kelda::kStreamHeader;
        while (pos + 16 <= b->writePos) {
            int16_t status = 0, n = 0;
            std::memcpy(&status, &send[pos + 2], 2);
            std::memcpy(&n, &send[pos + 4], 2);
            records += n;
            if (n > 0) {
                uint32_t t = 0;
                std::memcpy(&t, &send[pos + 16], 4);
                if (firstTime == 0) firstTime = t;
                std::memcpy(&t, &send[pos + 16 + (n - 1) * size], 4);
                lastTime = t;
            }
            if (status == 3 || status < 0) ended = true;
            pos += 16 + n * size;
        }
        b->writePos = kelda::kStreamHeader;
    }
    // Runs one question record through the server's step.
    void Run(std::vector<uint8_t>& record, int32_t size) {
        kelda::NetStepBuffers b;
        b.received = record.data();
        b.receivedLength = static_cast<int32_t>(record.size());
        b.send = send.data();
        b.sendCapacity = static_cast<int32_t>(send.size());
        for (;;) {
            const int32_t r = kelda::NetServerStep(&cli, &b);
            if (r == kelda::kExecNoRoom) {
                Flush(&b, size);
                continue;
            }
            if (r != kelda::kExecDone) break;
        }
        Flush(&b, size);
    }
};

std::vector<uint8_t> Question(uint8_t code, uint32_t handle, uint32_t begin, int16_t count) {
    std::vector<uint8_t> q(26, 0);
    q[0] = code;
    q[1] = 10;
    std::memcpy(&q[2], &handle, 4);
    std::memcpy(&q[6], &begin, 4);
    std::memcpy(&q[14], &count, 2);
    return q;
}

// Opens the variable for the connection through QX_OPEN; the server handle.
uint32_t OpenRemote(Conn* conn, const std::string& name) {
    std::vector<uint8_t> open(3, 0);
    std::vector<uint8_t> q(19, 0);
    q[0] = 18;
    q[1] = 10;
    std::memcpy(&q[2], name.data(), std::min<size_t>(name.size(), 16));
    q[18] = 'D';
    q.insert(q.end(), 10, 0);
    open.insert(open.end(), q.begin(), q.end());
    kelda::NetStepBuffers b;
    b.received = open.data();
    b.receivedLength = static_cast<int32_t>(open.size());
    b.send = conn->send.data();
    b.sendCapacity = static_cast<int32_t>(conn->send.size());
    kelda::NetServerStep(&conn->cli, &b);
    uint32_t h = 0;
    std::memcpy(&h, &conn->send[3 + 4], 4);
    return h;
}

// range(0): 64-bit records; range(1): channels; range(2): buffer length.
void BM_ServerQuadReads(benchmark::State& state) {
    Archive& a = Get();
    const bool wide = state.range(0) != 0;
    const int channels = static_cast<int>(state.range(1));
    const size_t buffer = static_cast<size_t>(state.range(2));
    const uint8_t code = wide ? 100 : 68;
    const int32_t size = wide ? 16 : 12;
    const int16_t count = wide ? 32 : 42;
    Conn conn;
    conn.cli.flags = wide ? kelda::CLI::kFlag64Bit : 0;
    conn.send.assign(buffer, 0);
    std::vector<uint32_t> handles;
    for (int i = 0; i < channels; ++i) handles.push_back(OpenRemote(&conn, "SECOND"));
    // The question records, made once: a record's questions follow on from
    // the first one's begin.
    const size_t perRecord = (buffer - 3) / (26 + 10);
    std::vector<std::vector<uint8_t>> firsts, nexts;
    for (uint32_t h : handles) {
        for (int kind = 0; kind < 2; ++kind) {
            std::vector<uint8_t> record(3, 0);
            for (size_t k = 0; k < perRecord; ++k) {
                std::vector<uint8_t> q = Question(code, h, kind == 0 && k == 0 ? a.begin : 0, count);
                record.insert(record.end(), q.begin(), q.end());
                record.insert(record.end(), 10, 0);
            }
            (kind == 0 ? firsts : nexts).push_back(std::move(record));
        }
    }
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = ThreadCpuSeconds();
        for (size_t i = 0; i < handles.size(); ++i) {
            conn.ended = false;
            conn.Run(firsts[i], size);
            while (!conn.ended) conn.Run(nexts[i], size);
        }
        cpu += ThreadCpuSeconds() - c0;
    }
    state.SetItemsProcessed(conn.records);
    state.counters["cpu_s_per_M"] = conn.records > 0 ? cpu * 1e6 / static_cast<double>(conn.records) : 0.0;
    state.counters["records"] = static_cast<double>(conn.records) / static_cast<double>(state.iterations());
    // The span the records cover: the whole week. There are fewer records
    // than seconds: the archive keeps a value when it changes (and a hold
    // record at the end of a stretch without change), and the rounded wave
    // stays the same for 19,300 of the week's seconds.
    state.counters["covered_s"] = conn.lastTime >= conn.firstTime ? conn.lastTime - conn.firstTime + 1.0 : 0.0;
    for (uint32_t h : handles) KELDA_CLOSE(kelda::ChanOfTagId(h));
}
BENCHMARK(BM_ServerQuadReads)
    ->ArgsProduct({{0, 1}, {1, 10}, {8192, 65535}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// One day of minute averages of the 1 s variable asked with QX_READAGGR: the
// question goes to the connection's aggregation worker, the server side
// polls it as the connection does and takes the final answer (1,440 values,
// one answer of a 65,535-byte buffer). Time from the question to the final
// answer; each iteration a fresh channel (no cache from the one before) and
// another day of the week. (The last day's final status is 3: its last
// minute ends where the archive ends.)
void BM_AggregateDayOfMinutes(benchmark::State& state) {
    Archive& a = Get();
    AddHostLibDirs();
    if (!kelda::StartAggregator()) {
        state.SkipWithError("no aggregator plug-in");
        return;
    }
    Conn conn;
    conn.send.assign(65535, 0);
    conn.cli.SetBuffers(65535);
    std::vector<uint8_t> answer(65535, 0);
    int64_t values = 0;
    uint32_t day = 0;
    for (auto _ : state) {
        const uint32_t h = OpenRemote(&conn, "SECOND");
        std::vector<uint8_t> q(30, 0);
        q[0] = 84;
        q[1] = 10;
        std::memcpy(&q[2], &h, 4);
        const uint32_t code = aggregator::kAverage;
        std::memcpy(&q[6], &code, 4);
        const int64_t begin = kelda::ArcTimeToFileTime(a.begin + (day++ % kDays) * 86400u);
        const int64_t interval = 60LL * 10000000LL;
        const uint32_t count = 1440;
        std::memcpy(&q[10], &begin, 8);
        std::memcpy(&q[18], &interval, 8);
        std::memcpy(&q[26], &count, 4);
        q.insert(q.end(), 10, 0x5A);
        const auto t0 = std::chrono::steady_clock::now();
        int32_t n = conn.cli.InitCmd(q.data(), answer.data());
        if (n == 0) {
            while (conn.cli.Deza()->Working()) std::this_thread::sleep_for(std::chrono::microseconds(50));
            n = conn.cli.FinishCmd(answer.data());
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        int16_t status = 0;
        int32_t got = 0;
        std::memcpy(&status, &answer[2], 2);
        std::memcpy(&got, &answer[4], 4);
        if (n < 18 || status < 0 || got != static_cast<int32_t>(count)) {
            state.SkipWithError("the final answer lacks values");
            break;
        }
        values += got;
        KELDA_CLOSE(kelda::ChanOfTagId(h));
    }
    state.counters["values"] = static_cast<double>(values) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    conn.cli.StopAggregation();
}
BENCHMARK(BM_AggregateDayOfMinutes)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// ---- clients during an ingest ----------------------------------------------------------

std::mutex g_passLock;
std::vector<uint32_t> g_late;

void PassTiming(uint32_t late_ms, uint32_t) {
    std::lock_guard<std::mutex> g(g_passLock);
    g_late.push_back(late_ms);
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

template <class T>
T Quantile(std::vector<T> v, double q) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// 100 scripted clients (KELDA_BENCH_CLIENTS) read while the archive takes in
// 100,000 variables (KELDA_BENCH_VARS) at 1 Hz: the archive runs in this
// process against the stand-ins (the simulated manager changes every
// variable once a second, one group of day files); one server thread steps
// the clients' connections in turn, each reading its own variable with
// QX_XQREAD questions (8 KiB buffers, 42 records a question) from the run's
// first second on and starting over at the end of data. Measured for 30 s
// (KELDA_BENCH_SECONDS) after a warm-up of 10 s (KELDA_BENCH_WARMUP):
// how late each data-acquisition pass began after its second (median, p99,
// maximum; the pass is stamped once it holds the data lock, so this takes in
// the data thread's wait for the lock), the wait for the data lock of a
// probe thread that takes it every 10 ms (p99, maximum: the data thread's own
// pass holds it too), the seconds missed, and the records the clients got
// per second. Run it alone
// (--benchmark_filter=ClientsDuringIngest): it starts a whole archive.
void BM_ClientsDuringIngest(benchmark::State& state) {
    const int vars = EnvInt("KELDA_BENCH_VARS", 100000);
    const int clients = EnvInt("KELDA_BENCH_CLIENTS", 100);
    const int seconds = EnvInt("KELDA_BENCH_SECONDS", 30);
    const int warmup = EnvInt("KELDA_BENCH_WARMUP", 10);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kelda-netbench-ingest";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    {
        std::ofstream def(dir / "bench.def");
        for (int i = 0; i < vars; ++i) def << "BENCH_" << i << ", D, 1, 0, 1, 0\n";
    }
    const std::string ini = (dir / "brem.ini").string();
    std::ofstream(ini) << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
                       << "WriteArchives = BENCH, STANDARD, " << (dir / "data").string() << ", HD30\n"
                       << "Variables = " << (dir / "bench.def").string() << "\n";
    const PlantSwitch running = StartStandIns(ini);
    if (running == nullptr) {
        state.SkipWithError("stand-ins not found");
        return;
    }
    kelda::Hooks().pass_timing = &PassTiming;
    for (auto _ : state) {
        running(0);
        if (Initialize() == 0) {
            state.SkipWithError("the archive did not start");
            break;
        }
        running(1);
        kelda::NetCmdTableInit();
        const uint32_t first = kelda::ArchiveSecond();
        while (kelda::ArchiveSecond() - first < static_cast<uint32_t>(warmup)) platform::Sleep(200);

        std::vector<std::unique_ptr<Conn>> conns;
        std::vector<uint32_t> handles;
        for (int c = 0; c < clients; ++c) {
            auto conn = std::make_unique<Conn>();
            conn->send.assign(8192, 0);
            handles.push_back(OpenRemote(conn.get(), "BENCH_" + std::to_string(static_cast<int64_t>(c) * vars / clients)));
            conns.push_back(std::move(conn));
        }
        // Each client's question records: the first from the run's first
        // second, the others reading on.
        const size_t perRecord = (8192 - 3) / (26 + 10);
        std::vector<std::vector<uint8_t>> firsts, nexts;
        for (uint32_t h : handles) {
            for (int kind = 0; kind < 2; ++kind) {
                std::vector<uint8_t> record(3, 0);
                for (size_t k = 0; k < perRecord; ++k) {
                    std::vector<uint8_t> q = Question(68, h, kind == 0 && k == 0 ? first : 0, 42);
                    record.insert(record.end(), q.begin(), q.end());
                    record.insert(record.end(), 10, 0);
                }
                (kind == 0 ? firsts : nexts).push_back(std::move(record));
            }
        }
        {
            std::lock_guard<std::mutex> g(g_passLock);
            g_late.clear();
        }
        std::atomic<bool> stop{false};
        std::vector<double> waits;
        std::thread probe([&] {
            while (!stop.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                {
                    kelda::DataLock data;
                    waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::thread server([&] {
            std::vector<bool> started(conns.size(), false);
            while (!stop.load()) {
                for (size_t i = 0; i < conns.size() && !stop.load(); ++i) {
                    Conn& c = *conns[i];
                    if (!started[i] || c.ended) {
                        c.ended = false;
                        started[i] = true;
                        c.Run(firsts[i], 12);
                    } else {
                        c.Run(nexts[i], 12);
                    }
                }
            }
        });
        const uint32_t missed0 = kelda::MissedSeconds();
        const uint32_t measured = kelda::ArchiveSecond();
        int64_t records0 = 0;
        for (auto& c : conns) records0 += c->records;
        while (kelda::ArchiveSecond() - measured < static_cast<uint32_t>(seconds)) platform::Sleep(200);
        stop.store(true);
        server.join();
        probe.join();
        const uint32_t elapsed = kelda::ArchiveSecond() - measured;
        const uint32_t missed = kelda::MissedSeconds() - missed0;
        int64_t records = -records0;
        for (auto& c : conns) records += c->records;
        std::vector<uint32_t> late;
        {
            std::lock_guard<std::mutex> g(g_passLock);
            late = g_late;
        }
        for (uint32_t h : handles) KELDA_CLOSE(kelda::ChanOfTagId(h));
        conns.clear();
        running(0);
        KELDA_COMMAND(0x100);
        KELDA_DELINK();
        state.counters["vars"] = vars;
        state.counters["clients"] = clients;
        state.counters["passes"] = static_cast<double>(late.size());
        state.counters["late_med_ms"] = Quantile(late, 0.5);
        state.counters["late_p99_ms"] = Quantile(late, 0.99);
        state.counters["late_max_ms"] = Quantile(late, 1.0);
        state.counters["lock_wait_p99_us"] = Quantile(waits, 0.99);
        state.counters["lock_wait_max_us"] = Quantile(waits, 1.0);
        state.counters["missed_s"] = missed;
        state.counters["client_recs_per_s"] = static_cast<double>(records) / std::max<uint32_t>(elapsed, 1);
    }
    kelda::Hooks().pass_timing = nullptr;
}
BENCHMARK(BM_ClientsDuringIngest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
