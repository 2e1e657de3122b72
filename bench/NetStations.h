// Two archives on loopback for the network client's benchmarks: ALPHA is a
// kelda-host child serving the group G (its variables BENCH_0 .. BENCH_n-1,
// the first ones with history written into its day files before it starts,
// all going on live from its simulated manager); BETA is the library started
// in the benchmark's process with G as a network group of ALPHA, read through
// the exported calls as any host reads it.
//
// The link buffer is the link library's, per process: KELDA_BENCH_BUFFER
// (default 65535).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "StandIns.h"
#include "api/Libentry.h"
#include "engine/Filetask.h"
#include "hostlibs/brcall/brcall.h"
#include "include/kelda.h"
#include "platform/Library.h"
#include "storage/ArcIo.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "tests/host/HostProcess.h"
#include "tests/hostlibs/HostLibPaths.h"
#include "variables/Arcvarpars.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace netbench {

namespace fs = std::filesystem;

inline int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

inline uint32_t ArchiveNowUtc() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

inline std::string VarName(int i) {
    return "BENCH_" + std::to_string(i);
}

// What the two stations hold.
struct Layout {
    int served = 100;        // ALPHA's variables
    int history = 100;       // of them the first ones with history
    uint32_t history_s = 0;  // seconds of history, ending two seconds ago
    int beta = 100;          // BETA's network variables (the first ones)
    bool plant = true;       // ALPHA's simulated manager: a sine per variable
    std::string pass_timing; // ALPHA's --pass-timing file (empty: none)
    int start_ms = 60000;    // ALPHA's start may take this long
};

inline void WriteDef(const std::string& path, int vars) {
    std::ofstream def(path);
    def << "; name, kind, refresh s, horizon, time precision s, value precision\n*, D, 1, 0, 1, 0\n";
    for (int i = 0; i < vars; ++i) def << VarName(i) << ", D, 1, 0, 1, 0\n";
}

// The history: the group's day files written by a child process (the archive
// objects it makes are process-wide), from begin to end, in local time as
// ALPHA's group keeps it (the zone is UTC throughout). A record every second:
// the values climb by about one a second along a sine, so the writer never
// finds a second that adds nothing, and every buffer is written out before
// the child goes (records still in a buffer would end the history early).
inline bool WriteHistory(const std::string& folder, int vars, uint32_t begin, uint32_t end) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    kelda::SetHostVersion(0x700);
    kelda::SetStopPhase(0);
    kelda::SetArchiveSeconds(end, end);
    auto* g = new kelda::GrpRaw("G");
    g->SetOption1();
    g->Net()->access = 'W';
    g->Net()->packVersion = 2;
    g->Net()->useTime = 4;
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "STANDARD", folder, nullptr);
    if (fg == nullptr) ::_exit(1);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    std::vector<kelda::VAR*> made;
    for (int i = 0; i < vars; ++i) {
        kelda::ArcVarConfig c;
        const std::string name = VarName(i);
        c.SetName(std::u16string(name.begin(), name.end()));
        c.SetKind('D');
        c.SetInterval(1);
        c.SetCount(1);
        c.flags = 13;
        kelda::VAR* v = nullptr;
        kelda::FileLock lock;
        kelda::VAR::CreateVar(&c, &v, g, 'W');
        if (v == nullptr) ::_exit(2);
        v->Prepare();
        made.push_back(v);
    }
    for (uint32_t t = begin; t < end; ++t) {
        {
            kelda::DataLock data;
            for (int i = 0; i < vars; ++i) {
                kelda::KeldaValue k{};
                made[static_cast<size_t>(i)]->ValueType()->FromDouble(
                    &k, (t - begin) + std::round(std::sin((t - begin) * 0.001 + i) * 10000.0) / 100.0);
                made[static_cast<size_t>(i)]->NewData(t, &k, 0xC0, 0);
            }
        }
        if ((t - begin) % 256 == 0) kelda::FileTask::DrainLists();
    }
    {
        kelda::DataLock data;
        for (kelda::VAR* v : made) v->CloseDatbuf();
    }
    kelda::FileTask::DrainLists();
    ::_exit(0);
}

struct Stations {
    std::unique_ptr<host_test::Child> alpha;
    uint32_t begin = 0, end = 0;  // the history, archive seconds UTC
    std::string error;
    fs::path dir;
};

// Starts ALPHA, then BETA in this process (its current directory becomes
// BETA's folder).
inline Stations Start(const Layout& l) {
    Stations r;
    ::setenv("TZ", "UTC", 1);
    const std::string buffer = std::to_string(EnvInt("KELDA_BENCH_BUFFER", 65535));
    const fs::path dir = fs::temp_directory_path() / ("kelda-netclient-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    r.dir = dir;
    fs::create_directories(dir / "alpha");
    fs::create_directories(dir / "beta");
    r.end = ArchiveNowUtc() - 2;
    r.begin = r.end - l.history_s;
    if (l.history > 0 && l.history_s > 0 &&
        !WriteHistory((dir / "alpha" / "data" / "g").string(), l.history, r.begin, r.end)) {
        r.error = "history not written";
        return r;
    }
    WriteDef((dir / "alpha" / "g.def").string(), l.served);
    if (l.plant) {
        std::ofstream plant(dir / "alpha" / "plant.sim");
        plant << "# name type wave period amplitude offset\n";
        for (int i = 0; i < l.served; ++i) plant << VarName(i) << " double sine 60 30 110\n";
    }
    WriteDef((dir / "beta" / "g.def").string(), l.beta);
    std::ofstream(dir / "alpha" / "brem.ini")
        << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
        << "WriteArchives = G, STANDARD, data/g, HD30-30\nVariables = g.def\n"
        << "ClientDataRefreshRate = 1s\n"
        << "LogFile = kelda.log\n[BRLINK]\nBRLINK_STATION = ALPHA\n";
    std::ofstream(dir / "beta" / "brem.ini")
        << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\nNetArchives = G, ALPHA\n"
        << "Variables = g.def\nLogFile = kelda.log\n[BRLINK]\nBRLINK_STATION = BETA\n";

    ::setenv("BRLINK_BUFFER", buffer.c_str(), 1);
    ::setenv("KELDA_COMPUTER_NAME", "ALPHA", 1);
    ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
    ::setenv("BRLINK_PEERS", "", 1);
    std::vector<std::string> args{host_test::HostProgram(), "--quiet"};
    if (!l.pass_timing.empty()) {
        args.push_back("--pass-timing");
        args.push_back(l.pass_timing);
    }
    args.push_back((dir / "alpha" / "brem.ini").string());
    r.alpha = std::make_unique<host_test::Child>(args);
    if (!r.alpha->WaitForLine("kelda-host: archive version", l.start_ms)) {
        r.error = "ALPHA did not start: " + r.alpha->Text();
        return r;
    }
    std::string port;
    static const std::regex re("station ALPHA listens on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    for (const std::string& line : r.alpha->Output())
        if (std::regex_search(line, m, re)) port = m[1];
    ::setenv("KELDA_COMPUTER_NAME", "BETA", 1);
    ::setenv("BRLINK_PEERS", ("ALPHA=127.0.0.1:" + port).c_str(), 1);

    if (StartStandIns((dir / "beta" / "brem.ini").string()) == nullptr) {
        r.error = "stand-ins not found";
        return r;
    }
    fs::current_path(dir / "beta");
    if (Initialize() == 0) r.error = "BETA did not start";
    return r;
}

// BETA stops before ALPHA goes; the folder goes last.
inline void Stop(Stations& s) {
    if (s.error.empty()) KELDA_COMMAND(KELDA_CMD_STOP);
    if (s.alpha) {
        s.alpha->Kill(SIGTERM);
        s.alpha->Drain(30000);
    }
    std::error_code ec;
    fs::remove_all(s.dir, ec);
}

inline KELDA_CHAN OpenUtc(int i) {
    KELDA_CHAN chan = KELDA_OPEN(VarName(i).c_str(), 'D');
    if (chan != nullptr) KELDA_CHAN_PARAM(chan, KELDA_TIME_UTC);
    return chan;
}

}  // namespace netbench
