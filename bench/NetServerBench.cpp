// The network server's side of remote reads: a client's question records of
// QX_XQREAD / QX_XQREAD64 questions carried out by a server connection
// against seven days of a 1 s variable in day files (real temporary
// directory, warm page cache), on 1 and 10 channels of one connection, with
// answer buffers of 8 KiB and 65,535 bytes. Records per second, and the
// server thread's CPU seconds per million records. The link library is left
// out: each full answer buffer counts as sent.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "engine/Filetask.h"
#include "include/kelda.h"
#include "network/Cli.h"
#include "network/Kelxnet.h"
#include "network/Net.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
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

    // Counts the records of the answers in the buffer and empties it.
    void Flush(kelda::NetStepBuffers* b, int32_t size) {
        int32_t pos = kelda::kStreamHeader;
        while (pos + 16 <= b->writePos) {
            int16_t status = 0, n = 0;
            std::memcpy(&status, &send[pos + 2], 2);
            std::memcpy(&n, &send[pos + 4], 2);
            records += n;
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
    for (int i = 0; i < channels; ++i) {
        std::vector<uint8_t> open(3, 0);
        std::vector<uint8_t> q(19, 0);
        q[0] = 18;
        q[1] = 10;
        std::memcpy(&q[2], "SECOND", 6);
        q[18] = 'D';
        q.insert(q.end(), 10, 0);
        open.insert(open.end(), q.begin(), q.end());
        kelda::NetStepBuffers b;
        b.received = open.data();
        b.receivedLength = static_cast<int32_t>(open.size());
        b.send = conn.send.data();
        b.sendCapacity = static_cast<int32_t>(buffer);
        kelda::NetServerStep(&conn.cli, &b);
        uint32_t h = 0;
        std::memcpy(&h, &conn.send[3 + 4], 4);
        handles.push_back(h);
    }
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
    for (uint32_t h : handles) KELDA_CLOSE(kelda::ChanOfTagId(h));
}
BENCHMARK(BM_ServerQuadReads)
    ->ArgsProduct({{0, 1}, {1, 10}, {8192, 65535}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
