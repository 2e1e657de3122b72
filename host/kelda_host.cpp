// kelda-host: plays the product family's run-time host for the archive. It
// loads libkelda.so, points the host call library at the configuration file,
// calls Initialize, prints the control-panel messages as they come, sends the
// commands it was asked to send, and stops the archive with the stop command
// from its own main thread after the given time, Ctrl-C or SIGTERM. SIGUSR1
// asks for a gap refill of the database archives (the exported fill call).
//
// The configuration file's folder becomes the current directory before the
// start and stays so: relative names in a plant folder resolve wherever the
// folder was copied.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Tasks.h"
#include "host/ReadSummary.h"
#include "hostlibs/brcall/brcall.h"
#include "include/kelda.h"
#include "platform/ClockShift.h"

namespace fs = std::filesystem;

namespace {

struct TimedCommand {
    double at = 0;  // seconds after the start
    uint16_t code = 0;
    std::string name;
};

// A value written by the host: variable, kind, archive second (UTC), value
// and status (0x4000, the UTC mark, always set).
struct TimedWrite {
    std::string name;
    char kind = 'D';
    uint32_t time = 0;
    double value = 0;
    uint16_t status = 0x40C0;
};

enum class ReadCall { kRecs, kRead64, kRead64Back, kReadAt };

struct Options {
    double seconds = -1;  // run until a signal
    uint16_t host_version = 0x700;
    uint16_t server_version = 0;  // 0: the archive's own
    std::string config;
    std::string plant;
    std::string libdir;
    std::vector<TimedCommand> commands;
    bool quiet = false;
    bool read_back = false;
    // What --read-back reads: names with their kind letters (default the
    // plant file's names, kind D), the range (archive seconds, UTC; 0: from
    // the oldest record, to now) and the file of every record read.
    std::vector<std::pair<std::string, char>> reads;
    uint32_t read_from = 0;
    uint32_t read_to = 0;
    std::string records;
    // Values written through KELDA_WRITE64 right after the start.
    std::vector<TimedWrite> writes;
    // The call that reads back, and for how long reading goes on after the
    // range as new records come (seconds; 0: not at all).
    ReadCall read_call = ReadCall::kRecs;
    double read_follow = 0;
    // File of one line per data-acquisition pass (empty: none).
    std::string pass_timing;
};

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: kelda-host [--seconds N] [options] CONFIG_FILE\n"
                 "\n"
                 "Runs the archive library on the configuration file until Ctrl-C, SIGTERM\n"
                 "or the given number of seconds, then stops it.\n"
                 "\n"
                 "options:\n"
                 "  --seconds N          stop after N seconds\n"
                 "  --host-version V     host version word the archive sees (0x700 default;\n"
                 "                       0x6FF for the older hosts, which pack version 1)\n"
                 "  --server-version V   version word the archive's network server announces\n"
                 "                       to clients looking for it (its own by default; 2 or\n"
                 "                       less plays a server of the classic block protocol)\n"
                 "  --plant FILE         plant file of the simulated acquisition manager\n"
                 "                       (default: plant.sim beside the configuration, if any)\n"
                 "  --command T:NAME     at T seconds send a command: suspend, resume, block,\n"
                 "                       release, flush, or a number (0x.. for hexadecimal);\n"
                 "                       the host waits until the archive has carried it out\n"
                 "  --libdir DIR         folder of libkelda.so (default: the build folder\n"
                 "                       above this program)\n"
                 "  --read-back          before the stop, read every variable of the plant\n"
                 "                       back and print its count, times, min/mean/max,\n"
                 "                       and the first one's hourly and minute aggregates;\n"
                 "                       --read, --read-from, --read-to, --records,\n"
                 "                       --read-call and --read-follow imply it; a variable\n"
                 "                       of a network group is read once the group's server\n"
                 "                       answers (KELDA_READ64 at the start of the range):\n"
                 "                       after 5 s without an answer (at once with the\n"
                 "                       network link off) the group is given up, its\n"
                 "                       variables shown as not ready (result 9) and\n"
                 "                       neither read nor followed\n"
                 "  --read NAME[:KIND]   read back this variable (repeatable; kind D by\n"
                 "                       default) instead of the plant file's variables\n"
                 "  --read-from T        read back from T: archive seconds or\n"
                 "                       'YYYY-MM-DD hh:mm:ss' UTC (default: the oldest record)\n"
                 "  --read-to T          read back up to T (default: now)\n"
                 "  --records FILE       write every record read back to FILE as CSV:\n"
                 "                       name,kind,time,value,status,result (time in\n"
                 "                       archive seconds UTC)\n"
                 "  --write NAME:KIND:T:VALUE[:STATUS]\n"
                 "                       after the start, write VALUE at T (archive seconds\n"
                 "                       UTC) to the variable through KELDA_WRITE64\n"
                 "                       (repeatable; status 0xC0 by default)\n"
                 "  --read-call CALL     the call that reads back: recs (KELDA_READRECS64,\n"
                 "                       the default), read64 (KELDA_SEEK to the start, then\n"
                 "                       KELDA_READ64 record by record), read64-back\n"
                 "                       (KELDA_SEEK to the end, then KELDA_READ64 backwards\n"
                 "                       to the record at or before the start) or read-at\n"
                 "                       (KELDA_READ_AT at every second of the range; needs\n"
                 "                       --read-from)\n"
                 "  --read-follow S      after the range, read on for S seconds as new\n"
                 "                       records come (recs and read64), printing each\n"
                 "                       change of the read result; at the end of the data\n"
                 "                       recs seeks to the last record's second (at most\n"
                 "                       once a second: on a network group each seek is\n"
                 "                       a question to the server), read64 reads at the\n"
                 "                       position before the next record; a record comes\n"
                 "                       once, the gap mark stored after a value in its\n"
                 "                       second included\n"
                 "  --pass-timing FILE   write one line per data-acquisition pass to FILE:\n"
                 "                       wall-clock ms (Unix), ms the pass began after its\n"
                 "                       second, ms its work took, seconds missed so far\n"
                 "  --quiet              do not print the control-panel messages\n"
                 "  --help               this text\n"
                 "\n"
                 "Ctrl-C or SIGTERM, once, ends the program in any phase, the archive\n"
                 "stopped: in the start or the run it ends the run, and the read-back asked\n"
                 "for still shows what the archive holds, but no follow starts (a server is\n"
                 "waited for 5 s at the most); during the read-back it ends the read-back\n"
                 "where it is (a wait for a server too), no further variable read; during\n"
                 "the follow it ends the follow.\n"
                 "SIGUSR1 asks the archive for a gap refill of its databases (KELDA_FILL).\n"
                 "\n"
                 "environment:\n"
                 "  BRCALL_INI           configuration file of a host that names none; this\n"
                 "                       program names CONFIG_FILE, which wins\n"
                 "  BRMEN_PLANT          plant file the simulated acquisition manager loads\n"
                 "                       first (--plant or plant.sim is loaded after it)\n"
                 "  BRMEN_HOLD           file of variable names, one a line: the simulated\n"
                 "                       manager delivers none of their values while listed\n"
                 "                       (read again at most every 100 ms)\n"
                 "  BRMEN_TICK_MS        pause of the simulated manager's thread between its\n"
                 "                       passes, ms (default 20; a larger one plays a busy\n"
                 "                       machine)\n"
                 "  BRMEN_PUSH_AT_ONCE   set and not 0: the simulated manager answers a push\n"
                 "                       registration at once with the current value\n"
                 "  KELDA_COMPUTER_NAME  this machine's name for the archive (at most 15\n"
                 "                       characters; default the host name), and the link\n"
                 "                       station's name when BRLINK_STATION is not set\n"
                 "  BRLINK_STATION       link station name, up to 16 characters\n"
                 "  BRLINK_LISTEN        address the link station listens on, 127.0.0.1:PORT\n"
                 "                       (port 0 picks a free one)\n"
                 "  BRLINK_PEERS         the other stations: NAME=127.0.0.1:PORT,...\n"
                 "  BRLINK_BUFFER        link buffer length in bytes (default 8192, 544 to\n"
                 "                       65535)\n"
                 "  BRLINK_VERSION       version word the link library reports (default\n"
                 "                       0x0600, 0x0001 to 0xFFFF)\n"
                 "  BRLINK_TIMEOUT       ms a connection from another station may take to\n"
                 "                       link, and a frame once begun to arrive whole;\n"
                 "                       then it is closed (default 10000, 10 to 3600000)\n"
                 "  BRLINK_CONNECTIONS   connections the station takes from others at once\n"
                 "                       (default half the descriptor limit, at most 1000;\n"
                 "                       1 to 1000000); further ones are closed at once\n"
                 "  BRLINK_OFF           1 or YES: the link library answers as absent\n"
                 "  KELDA_READ_BACK_WAIT seconds --read-back waits for the server of a\n"
                 "                       network group to answer (1 to 3600, default 5)\n"
                 "  KELDA_CLOCK_FILE     file holding signed seconds added to the machine\n"
                 "                       clock (tests; read again at most every 100 ms)\n"
                 "  TZ                   time zone of the groups kept in local time (else\n"
                 "                       the zone of /etc/localtime, else UTC)\n"
                 "The BRLINK_ settings win over the same keys of the [BRLINK] section.\n"
                 "\n"
                 "exit codes:\n"
                 "  0  the archive ran and stopped (also after Ctrl-C or SIGTERM); --help\n"
                 "  1  a library or the plant file could not be loaded, the archive did\n"
                 "     not start (its first configuration error is printed), or a file of\n"
                 "     --pass-timing or --records could not be written\n"
                 "  2  a bad command line or no configuration file; nothing was started\n");
}

bool ParseCommand(const std::string& text, TimedCommand* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    out->at = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + colon || out->at < 0) return false;
    out->name = text.substr(colon + 1);
    struct Named {
        const char* name;
        uint16_t code;
    };
    static const Named kNamed[] = {{"suspend", KELDA_CMD_SUSPEND},
                                   {"resume", KELDA_CMD_RESUME},
                                   {"block", KELDA_CMD_BLOCK0},
                                   {"release", KELDA_CMD_RELEASE0},
                                   // Any command flushes every variable;
                                   // resume changes nothing while running.
                                   {"flush", KELDA_CMD_RESUME}};
    for (const Named& n : kNamed) {
        if (out->name == n.name) {
            out->code = n.code | KELDA_CMD_WAIT;
            return true;
        }
    }
    const unsigned long v = std::strtoul(out->name.c_str(), &end, 0);
    if (end == out->name.c_str() || *end != '\0' || v == 0 || v > 0xFFFF) return false;
    out->code = static_cast<uint16_t>(v);
    return true;
}

// Archive seconds, or "YYYY-MM-DD hh:mm:ss" UTC; false for anything else.
bool ParseArchiveTime(const std::string& text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && text[0] != '-' && v <= 0xFFFFFFFFull) {
        *out = static_cast<uint32_t>(v);
        return true;
    }
    struct tm parts {};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (rest == nullptr || *rest != '\0') return false;
    const long long unix = static_cast<long long>(timegm(&parts));
    const long long arc = unix - 315532800;
    if (arc < 0 || arc > 0xFFFFFFFFll) return false;
    *out = static_cast<uint32_t>(arc);
    return true;
}

// NAME:KIND:T:VALUE[:STATUS]; false for anything else.
bool ParseWrite(const std::string& text, TimedWrite* out) {
    std::vector<std::string> f;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ':');) f.push_back(part);
    if (f.size() < 4 || f.size() > 5 || f[0].empty() || f[1].size() != 1) return false;
    out->name = f[0];
    out->kind = f[1][0];
    char* end = nullptr;
    const unsigned long long t = std::strtoull(f[2].c_str(), &end, 10);
    if (f[2].empty() || *end != '\0' || f[2][0] == '-' || t == 0 || t > 0xFFFFFFFFull) return false;
    out->time = static_cast<uint32_t>(t);
    out->value = std::strtod(f[3].c_str(), &end);
    if (f[3].empty() || *end != '\0') return false;
    if (f.size() == 5) {
        const unsigned long st = std::strtoul(f[4].c_str(), &end, 0);
        if (f[4].empty() || *end != '\0' || st > 0xFFFF) return false;
        out->status = static_cast<uint16_t>(st | 0x4000);
    }
    return true;
}

// NAME or NAME:KIND with a one-letter kind.
std::pair<std::string, char> ParseRead(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon + 2 == text.size() && colon > 0)
        return {text.substr(0, colon), text[colon + 1]};
    return {text, 'D'};
}

// 0: go on; 1: exit 0 (help); 2: usage error.
int ParseArgs(int argc, char** argv, Options* o) {
    // An option that says what to read back asks for the read back: given
    // alone it would otherwise be taken and do nothing.
    static const char* const kReadOptions[] = {"--read",    "--read-from", "--read-to",
                                               "--records", "--read-call", "--read-follow"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        for (const char* r : kReadOptions) {
            if (a == r) o->read_back = true;
        }
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelda-host: %s needs a value\n", what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 1;
        } else if (a == "--seconds") {
            const char* v = value("--seconds");
            if (v == nullptr) return 2;
            char* end = nullptr;
            o->seconds = std::strtod(v, &end);
            if (*end != '\0' || o->seconds < 0) {
                std::fprintf(stderr, "kelda-host: bad number of seconds: %s\n", v);
                return 2;
            }
        } else if (a == "--host-version") {
            const char* v = value("--host-version");
            if (v == nullptr) return 2;
            char* end = nullptr;
            const unsigned long n = std::strtoul(v, &end, 0);
            if (*end != '\0' || n == 0 || n > 0x7FFF) {
                std::fprintf(stderr, "kelda-host: bad host version: %s\n", v);
                return 2;
            }
            o->host_version = static_cast<uint16_t>(n);
        } else if (a == "--server-version") {
            const char* v = value("--server-version");
            if (v == nullptr) return 2;
            char* end = nullptr;
            const unsigned long n = std::strtoul(v, &end, 0);
            if (*end != '\0' || n == 0 || n > 0xFFFF) {
                std::fprintf(stderr, "kelda-host: bad server version: %s\n", v);
                return 2;
            }
            o->server_version = static_cast<uint16_t>(n);
        } else if (a == "--plant") {
            const char* v = value("--plant");
            if (v == nullptr) return 2;
            o->plant = v;
        } else if (a == "--libdir") {
            const char* v = value("--libdir");
            if (v == nullptr) return 2;
            o->libdir = v;
        } else if (a == "--command") {
            const char* v = value("--command");
            if (v == nullptr) return 2;
            TimedCommand c;
            if (!ParseCommand(v, &c)) {
                std::fprintf(stderr, "kelda-host: bad command: %s\n", v);
                return 2;
            }
            o->commands.push_back(c);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--read-back") {
            o->read_back = true;
        } else if (a == "--read") {
            const char* v = value("--read");
            if (v == nullptr) return 2;
            if (*v == '\0' || *v == ':') {
                std::fprintf(stderr, "kelda-host: bad variable: %s\n", v);
                return 2;
            }
            o->reads.push_back(ParseRead(v));
        } else if (a == "--read-from" || a == "--read-to") {
            const char* v = value(a.c_str());
            if (v == nullptr) return 2;
            if (!ParseArchiveTime(v, a == "--read-from" ? &o->read_from : &o->read_to)) {
                std::fprintf(stderr, "kelda-host: bad time: %s\n", v);
                return 2;
            }
        } else if (a == "--write") {
            const char* v = value("--write");
            if (v == nullptr) return 2;
            TimedWrite w;
            if (!ParseWrite(v, &w)) {
                std::fprintf(stderr, "kelda-host: bad write: %s\n", v);
                return 2;
            }
            o->writes.push_back(w);
        } else if (a == "--read-call") {
            const char* v = value("--read-call");
            if (v == nullptr) return 2;
            const std::string call = v;
            if (call == "recs") {
                o->read_call = ReadCall::kRecs;
            } else if (call == "read64") {
                o->read_call = ReadCall::kRead64;
            } else if (call == "read64-back") {
                o->read_call = ReadCall::kRead64Back;
            } else if (call == "read-at") {
                o->read_call = ReadCall::kReadAt;
            } else {
                std::fprintf(stderr, "kelda-host: bad read call: %s\n", v);
                return 2;
            }
        } else if (a == "--read-follow") {
            const char* v = value("--read-follow");
            if (v == nullptr) return 2;
            char* end = nullptr;
            o->read_follow = std::strtod(v, &end);
            if (*end != '\0' || o->read_follow < 0) {
                std::fprintf(stderr, "kelda-host: bad number of seconds: %s\n", v);
                return 2;
            }
        } else if (a == "--records") {
            const char* v = value("--records");
            if (v == nullptr) return 2;
            o->records = v;
        } else if (a == "--pass-timing") {
            const char* v = value("--pass-timing");
            if (v == nullptr) return 2;
            o->pass_timing = v;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kelda-host: unknown option %s\n", a.c_str());
            return 2;
        } else if (o->config.empty()) {
            o->config = a;
        } else {
            std::fprintf(stderr, "kelda-host: more than one configuration file\n");
            return 2;
        }
    }
    if (o->read_call == ReadCall::kReadAt && o->read_from == 0) {
        std::fprintf(stderr, "kelda-host: --read-call read-at needs --read-from\n");
        return 2;
    }
    if ((o->read_call == ReadCall::kReadAt || o->read_call == ReadCall::kRead64Back) &&
        o->read_follow > 0) {
        std::fprintf(stderr, "kelda-host: --read-follow reads on with recs or read64 only\n");
        return 2;
    }
    if (o->config.empty()) {
        std::fprintf(stderr, "kelda-host: no configuration file\n");
        Usage(stderr);
        return 2;
    }
    return 0;
}

std::mutex g_print_lock;
std::atomic<bool> g_quiet{false};

void PrintCall(void*, const char* kind, const char* text) {
    if (g_quiet.load()) return;
    std::lock_guard<std::mutex> g(g_print_lock);
    std::printf("[%s] %s\n", kind, text != nullptr ? text : "");
    std::fflush(stdout);
}

// The first error the archive reported while it started: a start that fails
// ends with it, so the cause is the last thing the user reads.
std::mutex g_error_lock;
std::string g_first_error;
bool g_starting = true;

// The panel accepts every message; printing is done by the print hook. Levels
// with bit 0 and without 0x4000 are the errors (configuration errors are 1).
// The link library's reports are left out: a station whose link cannot work
// still starts, so they never say why a start failed (a second archive on a
// held folder first finds the first one's port taken).
uint16_t Panel(void*, const char* text, const char* source, uint16_t level) {
    const bool link_report = source != nullptr && std::strcmp(source, "BRLINK") == 0;
    if ((level & 1) != 0 && (level & 0x4000) == 0 && text != nullptr && !link_report) {
        std::lock_guard<std::mutex> g(g_error_lock);
        if (g_starting && g_first_error.empty()) g_first_error = text;
    }
    return 1;
}

// Ctrl-C and SIGTERM end the host in whatever phase it is in. They are
// blocked in every thread and taken by the main thread alone, here, which
// counts them: the run, the read-back and the follow each look at the count.
int g_stop_signals = 0;

// Takes a pending Ctrl-C or SIGTERM (and SIGUSR1 with usr1), waiting up to
// wait_ms for one; a Ctrl-C or SIGTERM is said and counted. The signal
// taken, 0 for none.
int TakeSignal(int wait_ms = 0, bool usr1 = false) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (usr1) sigaddset(&set, SIGUSR1);
    const timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000L * 1000L};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
        std::printf("kelda-host: %s\n", sig == SIGINT ? "interrupted" : "terminated");
        std::fflush(stdout);
        ++g_stop_signals;
    }
    return sig;
}

// The Ctrl-C and SIGTERM that came so far, a pending one included.
int StopSignals() {
    TakeSignal();
    return g_stop_signals;
}

fs::path SelfDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// A companion library: <dir>/hostlibs/<name>/lib<name>.so in a build tree,
// else <dir>/lib<name>.so. Loaded global so that the archive's load by name
// finds this copy.
void* Preload(const fs::path& dir, const std::string& name) {
    for (const fs::path& p : {dir / "hostlibs" / name / ("lib" + name + ".so"),
                              dir / ("lib" + name + ".so")}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return ::dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    return nullptr;
}

template <class Fn>
Fn Sym(void* lib, const char* name) {
    return lib != nullptr ? reinterpret_cast<Fn>(::dlsym(lib, name)) : nullptr;
}

// --pass-timing: the file, and the archive's count of missed seconds.
FILE* g_pass_file = nullptr;
uint32_t (*g_missed_seconds)() = nullptr;

// Runs on the archive's data-acquisition thread once per pass.
void PassTiming(uint32_t late_ms, uint32_t busy_ms) {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::fprintf(g_pass_file, "%lld %u %u %u\n", now, late_ms, busy_ms, g_missed_seconds());
    std::fflush(g_pass_file);
}

// The engine's pass hook and its missed-seconds count have no exported
// entry: they are found by their symbols, kelda::Hooks() and
// kelda::MissedSeconds(), as the server's version setter below.
bool WatchPasses(void* kelda, const std::string& path) {
    auto hooks = Sym<kelda::EngineHooks& (*)()>(kelda, "_ZN5kelda5HooksEv");
    g_missed_seconds = Sym<uint32_t (*)()>(kelda, "_ZN5kelda13MissedSecondsEv");
    if (hooks == nullptr || g_missed_seconds == nullptr) {
        std::fprintf(stderr, "kelda-host: libkelda.so cannot report its passes\n");
        return false;
    }
    g_pass_file = std::fopen(path.c_str(), "w");
    if (g_pass_file == nullptr) {
        std::fprintf(stderr, "kelda-host: cannot write %s\n", path.c_str());
        return false;
    }
    hooks().pass_timing = &PassTiming;
    return true;
}

// The variable names of the plant file: the first word of each line that
// is not a comment.
std::vector<std::string> PlantNames(const fs::path& plant) {
    std::vector<std::string> names;
    std::ifstream in(plant);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name && name[0] != '#' && name[0] != ';') names.push_back(name);
    }
    return names;
}

// Archive time (seconds since 1980, UTC) now.
uint32_t ArchiveNowUtc() {
    return static_cast<uint32_t>(std::time(nullptr) + platform::ClockShiftSeconds() - 315532800);
}

// The hourly and minute average, minimum and maximum of one variable, read
// through the aggregate channel (UTC). Only complete slots with values are
// listed; the hour and the minute that are still running are shown apart,
// marked as incomplete (their values cover the samples so far).
void ShowAggregates(void* kelda, const std::string& name, uint32_t run_start) {
    auto open = Sym<kelda_host::OpenAggregatesFn>(kelda, "KELDA_OPENAGGREGATES");
    auto read = Sym<kelda_host::ReadAggregateFn>(kelda, "KELDA_READAGGREGATE");
    auto close = Sym<int16_t (*)(KELDA_CHAN)>(kelda, "KELDA_CLOSE");
    if (open == nullptr || read == nullptr || close == nullptr) return;
    KELDA_CHAN chan = open(name.c_str(), 'D', kelda_host::kAggregateCodes, 3);
    if (chan == nullptr) {
        std::printf("%s: no aggregates\n", name.c_str());
        return;
    }
    const uint32_t now = ArchiveNowUtc();
    auto show = [&](const char* what, uint32_t step, uint32_t from) {
        const uint32_t begin = from - from % step;
        const int32_t count = static_cast<int32_t>((now - now % step - begin) / step) + 1;
        int listed = 0;
        const kelda_host::AggregateSlot* running = nullptr;
        const auto slots = kelda_host::ReadAggregateSlots(read, chan, begin, step, count);
        for (const auto& s : slots) {
            if (!s.produced || s.empty) continue;
            if (s.incomplete) {
                running = &s;
                continue;
            }
            std::printf("  %s %s\n", what, kelda_host::AggregateLine(s).c_str());
            ++listed;
        }
        if (listed == 0) std::printf("  %s no complete one yet\n", what);
        if (running != nullptr) {
            std::printf("  %s %s  (incomplete: the %s is not over)\n", what,
                        kelda_host::AggregateLine(*running).c_str(), what);
        }
    };
    std::printf("kelda-host: aggregates of %s (UTC): average, minimum, maximum\n", name.c_str());
    // The last three hours, and the minutes of this run.
    show("hour", 3600, now - 2 * 3600);
    show("minute", 60, run_start);
    close(chan);
}

// The last minute of the plant's first database variable (kind B), read
// through KELDA_READRECS in UTC: one line a record, holes marked.
void ShowDatabaseMinute(void* kelda, const std::vector<std::pair<std::string, char>>& names) {
    using ReadRecsFn = int32_t (*)(KELDA_CHAN, KELDA_REC*, int32_t, uint32_t*, uint32_t, uint32_t);
    auto open = Sym<KELDA_CHAN (*)(const char*, int16_t)>(kelda, "KELDA_OPEN");
    auto close = Sym<int16_t (*)(KELDA_CHAN)>(kelda, "KELDA_CLOSE");
    auto param = Sym<int16_t (*)(KELDA_CHAN, int16_t)>(kelda, "KELDA_CHAN_PARAM");
    auto readRecs = Sym<ReadRecsFn>(kelda, "KELDA_READRECS");
    auto find = Sym<KELDA_VARH (*)(const char*, int16_t)>(kelda, "KELDA_VAR");
    auto info = Sym<int16_t (*)(KELDA_VARH, void*, int16_t)>(kelda, "__KELDA_VAR_INFO");
    if (open == nullptr || close == nullptr || param == nullptr || readRecs == nullptr ||
        find == nullptr || info == nullptr)
        return;
    for (const auto& entry : names) {
        const std::string& name = entry.first;
        // A name without a variable of the kind finds one of another kind.
        KELDA_VARH var = find(name.c_str(), 'B');
        KELDA_VARINFO26 vi{};
        if (var == nullptr || info(var, &vi, sizeof vi) == 0 || vi.kind != 'B') continue;
        KELDA_CHAN chan = open(name.c_str(), 'B');
        if (chan == nullptr) continue;
        param(chan, 8);  // times in UTC
        const uint32_t now = ArchiveNowUtc();
        std::printf("kelda-host: database values of %s (kind B, UTC), the last minute:\n", name.c_str());
        KELDA_REC recs[100];
        uint32_t begin = now - 60;
        int listed = 0;
        int32_t result = 0;
        for (int calls = 0; calls < 100; ++calls) {
            uint32_t n = 0;
            result = readRecs(chan, recs, 100, &n, begin, now);
            begin = 0;  // the first call has positioned the channel
            for (uint32_t i = 0; i < n; ++i) {
                const KELDA_REC& r = recs[i];
                const uint32_t time = r.time;
                const double value = r.value;
                const unsigned status = r.status;
                if (r.result != KELDA_RES_OK) {
                    std::printf("  %s  (no value)\n", kelda_host::ArchiveTimeText(time).c_str());
                } else {
                    std::printf("  %s  %-12.6g status %04X\n", kelda_host::ArchiveTimeText(time).c_str(),
                                value, status);
                }
                ++listed;
            }
            if (result != KELDA_RES_MORE_DATA) break;
        }
        if (listed == 0) std::printf("  none (result %d)\n", static_cast<int>(result));
        close(chan);
        return;
    }
}

// How long --read-back waits for the server of a network group to answer
// before it gives up on the group: its reads would only answer "not ready"
// (KELDA_READ64 at once, KELDA_READRECS64 after its own 10 s). 5 s, or the
// seconds of KELDA_READ_BACK_WAIT (1 to 3600), for a machine where the
// stations take longer to link.
constexpr int kDefaultServerWait = 5;
int ServerWaitSeconds() {
    const char* text = std::getenv("KELDA_READ_BACK_WAIT");
    if (text == nullptr) return kDefaultServerWait;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds >= 1 && seconds <= 3600)
        return static_cast<int>(seconds);
    // A wait that cannot be used is said, once, with the one used instead.
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(
            stderr,
            "kelda-host: KELDA_READ_BACK_WAIT \"%s\" is not a whole number of seconds from 1 to "
            "3600; the read-back waits 5 s\n",
            text);
    }
    return kDefaultServerWait;
}

// Whether a channel can be read: of a local group, of a network group whose
// server answers, or why not (the link off, no answer in time). A network
// group is given up once: one of its variables without an answer in time,
// and the others are not waited for. The wait ends early once `stopped`
// holds (a Ctrl-C or SIGTERM came), and the group is not given up for it.
class NetworkGroups {
public:
    NetworkGroups(void* kelda, std::function<bool()> stopped)
        : stopped_(std::move(stopped)),
          find_(Sym<KELDA_VARH (*)(const char*, int16_t)>(kelda, "KELDA_VAR")),
          arcInfo_(Sym<int16_t (*)(KELDA_VARH, void*, int16_t)>(kelda, "__KELDA_ARCINFO")),
          seek_(Sym<kelda_host::SeekFn>(kelda, "KELDA_SEEK")),
          read_(Sym<kelda_host::Read64Fn>(kelda, "KELDA_READ64")),
          // The link's state has no exported entry: kelda::NetworkLinkWord()
          // (0: off) is found by its symbol, as the pass hook is.
          linkWord_(Sym<uint16_t (*)()>(kelda, "_ZN5kelda15NetworkLinkWordEv")) {}

    // Empty when the channel of the variable can be read, else why not.
    // A network channel is asked for the record at `begin`: every read
    // call positions it anew.
    std::string WhyNotRead(const std::string& name, char kind, KELDA_CHAN chan, uint32_t begin) {
        if (find_ == nullptr || arcInfo_ == nullptr || seek_ == nullptr || read_ == nullptr)
            return {};
        KELDA_VARH var = find_(name.c_str(), kind);
        KELDA_ARCINFO group{};
        if (var == nullptr || arcInfo_(var, &group, sizeof group) != sizeof group ||
            group.access != 'N')
            return {};
        std::string& why = groups_[group.name];
        if (!why.empty()) return why;
        if (linkWord_ != nullptr && linkWord_() == 0) {
            why = "the network link is off";
        } else if (!Answers(chan, begin) && !stopped_()) {
            why = "no answer from its server in " + std::to_string(Wait()) + " s";
        }
        return why;
    }

private:
    // KELDA_READ64 answers 9 at once until the server's answer is there.
    bool Answers(KELDA_CHAN chan, uint32_t begin) const {
        if (seek_(chan, begin, KELDA_SEEK_ABSOLUTE) < 0) return true;  // the read shows the error
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Wait());
        for (;;) {
            double value = 0;
            uint32_t time = 0;
            if (read_(chan, KELDA_READ_AT_POSITION, &value, &time, nullptr) != KELDA_RES_NOT_READY)
                return true;
            if (std::chrono::steady_clock::now() >= until || stopped_()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // After a Ctrl-C or SIGTERM of the run the read-back waits no longer
    // than it does by default: one signal ends the program soon whatever
    // KELDA_READ_BACK_WAIT says.
    int Wait() const { return g_stop_signals > 0 ? std::min(wait_, kDefaultServerWait) : wait_; }

    std::function<bool()> stopped_;
    KELDA_VARH (*find_)(const char*, int16_t);
    int16_t (*arcInfo_)(KELDA_VARH, void*, int16_t);
    kelda_host::SeekFn seek_;
    kelda_host::Read64Fn read_;
    uint16_t (*linkWord_)();
    const int wait_ = ServerWaitSeconds();
    std::map<uint32_t, std::string> groups_;  // why a group is given up, by its name handle
};

// Reads each variable asked for (else each of the plant, kind D) back through
// the library's exports while the archive still runs, in UTC, with the call
// asked for, writing every record to the records file when one is named;
// then, when asked, reads on as new records come. With the plant's names the
// first one's aggregates are shown. After a Ctrl-C or SIGTERM in the run the
// range is still read, but not followed; one that comes during the read-back
// ends it where it is. Returns false when the exports are missing or the
// records file cannot be written.
bool ReadBack(void* kelda, const Options& o, const fs::path& plant, uint32_t run_start) {
    auto open = Sym<KELDA_CHAN (*)(const char*, int16_t)>(kelda, "KELDA_OPEN");
    auto close = Sym<int16_t (*)(KELDA_CHAN)>(kelda, "KELDA_CLOSE");
    auto param = Sym<int16_t (*)(KELDA_CHAN, int16_t)>(kelda, "KELDA_CHAN_PARAM");
    auto readRecs = Sym<kelda_host::ReadRecs64Fn>(kelda, "KELDA_READRECS64");
    auto read64 = Sym<kelda_host::Read64Fn>(kelda, "KELDA_READ64");
    auto seek = Sym<kelda_host::SeekFn>(kelda, "KELDA_SEEK");
    auto readAt = Sym<kelda_host::ReadAtFn>(kelda, "KELDA_READ_AT");
    if (open == nullptr || close == nullptr || param == nullptr || readRecs == nullptr ||
        read64 == nullptr || seek == nullptr || readAt == nullptr) {
        std::fprintf(stderr, "kelda-host: libkelda.so lacks its read calls\n");
        return false;
    }
    std::vector<std::pair<std::string, char>> reads = o.reads;
    const bool plant_names = reads.empty();
    if (plant_names) {
        for (const std::string& name : PlantNames(plant)) reads.emplace_back(name, 'D');
    }
    if (reads.empty()) {
        std::printf("kelda-host: no plant file, nothing to read back\n");
        return true;
    }
    FILE* records = nullptr;
    if (!o.records.empty()) {
        records = std::fopen(o.records.c_str(), "w");
        if (records == nullptr) {
            std::fprintf(stderr, "kelda-host: cannot write %s\n", o.records.c_str());
            return false;
        }
        std::fprintf(records, "name,kind,time,value,status,result\n");
    }
    kelda_host::ReadRange range;
    range.begin = o.read_from != 0 ? o.read_from : 1;
    range.end = o.read_to != 0 ? o.read_to : ArchiveNowUtc();
    // A channel read on after its range: its name, its source of new
    // records and the last read result shown.
    struct Followed {
        std::string name;
        char kind;
        KELDA_CHAN chan;
        kelda_host::RecordSource source;
        int32_t shown;
        uint64_t records = 0;
    };
    std::vector<Followed> followed;
    auto write = [&](const std::string& name, char kind, const KELDA_REC64& r) {
        if (records != nullptr) {
            std::fprintf(records, "%s,%c,%u,%.17g,%u,%u\n", name.c_str(), kind, r.time, r.value,
                         r.status, r.result);
        }
    };
    // A signal of the run ended the run, one from here on ends the read-back.
    const int run_signals = g_stop_signals;
    auto stopped = [run_signals] { return StopSignals() > run_signals; };
    range.stop = stopped;
    std::printf("kelda-host: reading back\n");
    std::fflush(stdout);
    NetworkGroups network(kelda, stopped);
    for (const auto& [name, kind] : reads) {
        if (stopped()) break;
        KELDA_CHAN chan = open(name.c_str(), kind);
        if (chan == nullptr) {
            std::printf("%-24s cannot be opened\n", name.c_str());
            continue;
        }
        param(chan, KELDA_TIME_UTC);
        const std::string why = network.WhyNotRead(name, kind, chan, range.begin);
        if (stopped()) {
            close(chan);
            break;
        }
        if (!why.empty()) {
            std::printf("%-24s no samples (result %d: %s)\n", name.c_str(), KELDA_RES_NOT_READY,
                        why.c_str());
            close(chan);
            continue;
        }
        // A follow goes on after the last record the range handed out (the
        // range's end while it handed out none).
        kelda_host::FollowMark mark(range.end);
        range.sink = [&, n = name, k = kind](const KELDA_REC64& r) {
            write(n, k, r);
            mark.Take(r);
        };
        kelda_host::RecordSource source, next;
        switch (o.read_call) {
            case ReadCall::kRecs:
                source = kelda_host::RecsSource(readRecs, chan, range.begin, range.end);
                break;
            case ReadCall::kRead64: {
                auto reader = std::make_shared<kelda_host::Read64Reader>(read64, seek, chan,
                                                                         range.begin, range.end);
                source = [reader](KELDA_REC64* r, int32_t max, uint32_t* n) {
                    return reader->Next(r, max, n);
                };
                next = [reader](KELDA_REC64* r, int32_t max, uint32_t* n) {
                    reader->SetEnd(0);
                    return reader->Next(r, max, n);
                };
                break;
            }
            case ReadCall::kRead64Back:
                source = kelda_host::Read64BackSource(read64, seek, chan, range.begin, range.end);
                break;
            case ReadCall::kReadAt:
                source = kelda_host::ReadAtSource(readAt, chan, range.begin, range.end);
                break;
        }
        const kelda_host::ReadSummary s = kelda_host::Summarize(source, 60, range);
        // A range cut short is not summed up as if it were whole.
        if (stopped()) {
            close(chan);
            break;
        }
        // Caught up, a block read seeks again once a second, when the
        // server has archived its next second, not at every poll.
        if (o.read_call == ReadCall::kRecs)
            next = kelda_host::PacedFollow(kelda_host::RecsFollowSource(readRecs, chan, mark), 1000);
        std::printf("%s\n", kelda_host::SummaryLine(name, s).c_str());
        if (o.read_follow > 0 && g_stop_signals == 0) {
            followed.push_back(Followed{name, kind, chan, next, s.result});
        } else {
            close(chan);
        }
    }
    if (!followed.empty() && g_stop_signals == 0) {
        std::printf("kelda-host: following for %g s\n", o.read_follow);
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(o.read_follow);
        std::vector<KELDA_REC64> buf(1000);
        while (g_stop_signals == 0 && std::chrono::steady_clock::now() < until) {
            bool got = false;
            for (Followed& f : followed) {
                uint32_t n = 0;
                const int32_t r = f.source(buf.data(), static_cast<int32_t>(buf.size()), &n);
                for (uint32_t i = 0; i < n; ++i) write(f.name, f.kind, buf[i]);
                f.records += n;
                got = got || n > 0;
                if (r != f.shown) {
                    std::printf("kelda-host: follow %s: result %d\n", f.name.c_str(),
                                static_cast<int>(r));
                    std::fflush(stdout);
                    f.shown = r;
                }
            }
            // A short wait for a signal when there was nothing new, a look
            // without waiting otherwise.
            TakeSignal(got ? 0 : 20);
        }
        for (const Followed& f : followed) {
            std::printf("kelda-host: followed %s: %llu records\n", f.name.c_str(),
                        static_cast<unsigned long long>(f.records));
        }
    }
    for (const Followed& f : followed)
        close(f.chan);
    bool written = true;
    if (records != nullptr) {
        written = std::fflush(records) == 0 && !std::ferror(records);
        if (std::fclose(records) != 0) written = false;
        if (!written) std::fprintf(stderr, "kelda-host: cannot write %s\n", o.records.c_str());
    }
    if (plant_names && !stopped()) {
        ShowAggregates(kelda, reads.front().first, run_start);
        ShowDatabaseMinute(kelda, reads);
    }
    std::fflush(stdout);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int parsed = ParseArgs(argc, argv, &o);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;
    g_quiet.store(o.quiet);

    std::error_code ec;
    const fs::path config = fs::absolute(o.config, ec);
    if (ec || !fs::is_regular_file(config, ec)) {
        std::fprintf(stderr, "kelda-host: no configuration file %s\n", o.config.c_str());
        return 2;
    }
    fs::path plant;
    if (!o.plant.empty()) {
        plant = fs::absolute(o.plant, ec);
    } else if (fs::exists(config.parent_path() / "plant.sim", ec)) {
        plant = config.parent_path() / "plant.sim";
    }
    const fs::path libdir = o.libdir.empty() ? SelfDir().parent_path() : fs::path(o.libdir);

    // Signals are taken by the main thread alone (TakeSignal), which also
    // stops the archive; one that comes during the start waits for the run.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    void* brcall = Preload(libdir, "brcall");
    void* brmen = Preload(libdir, "brmen");
    for (const char* name : {"aggregator", "dizudoz", "zaveraz", "utclib", "brlink", "dezur", "vuriz"})
        Preload(libdir, name);
    if (brcall == nullptr) {
        std::fprintf(stderr, "kelda-host: the host call library is missing in %s\n",
                     libdir.c_str());
        return 1;
    }
    Sym<decltype(&BRCALL_SetPrint)>(brcall, "BRCALL_SetPrint")(PrintCall, nullptr);
    Sym<decltype(&BRCALL_SetIniPath)>(brcall, "BRCALL_SetIniPath")(config.c_str());
    Sym<decltype(&BRCALL_InstallHost)>(brcall, "BRCALL_InstallHost")(o.host_version, Panel,
                                                                      nullptr, nullptr);
    if (!plant.empty()) {
        auto load = Sym<int (*)(const char*)>(brmen, "BRMENSIM_LoadPlant");
        if (load == nullptr || load(plant.c_str()) < 0) {
            std::fprintf(stderr, "kelda-host: cannot load the plant %s\n", plant.c_str());
            return 1;
        }
    }

    void* kelda = ::dlopen((libdir / "libkelda.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (kelda == nullptr) {
        std::fprintf(stderr, "kelda-host: %s\n", ::dlerror());
        return 1;
    }
    auto initialize = Sym<KELDA_LINK_FN>(kelda, "Initialize");
    auto command = Sym<KELDA_COMMAND_FN>(kelda, "KELDA_COMMAND");
    auto fill = Sym<int32_t (*)(void)>(kelda, "KELDA_FILL");
    if (initialize == nullptr || command == nullptr) {
        std::fprintf(stderr, "kelda-host: libkelda.so lacks its entry points\n");
        return 1;
    }

    if (o.server_version != 0) {
        // The archive has no setting for this: its server's own setter,
        // kelda::KeldaServer::SetAnnouncedVersion(uint16_t), is found by its
        // symbol.
        auto announce = Sym<void (*)(uint16_t)>(kelda, "_ZN5kelda11KeldaServer19SetAnnouncedVersionEt");
        if (announce == nullptr) {
            std::fprintf(stderr, "kelda-host: libkelda.so cannot announce another version\n");
            return 1;
        }
        announce(o.server_version);
    }
    if (!o.pass_timing.empty() && !WatchPasses(kelda, fs::absolute(o.pass_timing).string())) return 1;
    if (::chdir(config.parent_path().c_str()) != 0) {
        std::fprintf(stderr, "kelda-host: cannot enter %s\n", config.parent_path().c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const uint32_t run_start = ArchiveNowUtc();
    const uint16_t version = initialize();
    std::string first_error;
    {
        std::lock_guard<std::mutex> g(g_error_lock);
        g_starting = false;
        first_error = g_first_error;
    }
    if (version == 0) {
        std::fflush(stdout);
        // --quiet printed none of its messages: the first error below is all
        // there is to see.
        std::fprintf(stderr, "kelda-host: the archive did not start (%s)\n",
                     o.quiet ? "--quiet hid its messages" : "see its messages above");
        if (!first_error.empty()) {
            std::fprintf(stderr, "kelda-host: first configuration error: %s\n",
                         first_error.c_str());
        }
        return 1;
    }
    std::printf("kelda-host: archive version %u.%02u running\n", version >> 8, version & 0xFF);
    std::fflush(stdout);

    if (!o.writes.empty()) {
        auto find = Sym<KELDA_VARH (*)(const char*, int16_t)>(kelda, "KELDA_VAR");
        auto write = Sym<int16_t (*)(KELDA_VARH, uint32_t, uint16_t, double)>(kelda, "KELDA_WRITE64");
        for (const TimedWrite& w : o.writes) {
            KELDA_VARH var = find != nullptr ? find(w.name.c_str(), w.kind) : nullptr;
            const int r = var != nullptr && write != nullptr ? write(var, w.time, w.status, w.value) : -1;
            std::printf("kelda-host: write %s:%c at %u = %.17g: result %d\n", w.name.c_str(), w.kind,
                        w.time, w.value, r);
        }
        std::fflush(stdout);
    }

    size_t next = 0;
    while (StopSignals() == 0) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        while (next < o.commands.size() && o.commands[next].at <= elapsed) {
            std::printf("kelda-host: command %s (0x%04X)\n", o.commands[next].name.c_str(),
                        o.commands[next].code);
            std::fflush(stdout);
            command(o.commands[next].code);
            ++next;
        }
        if (o.seconds >= 0 && elapsed >= o.seconds) break;
        if (TakeSignal(100, true) == SIGUSR1 && fill != nullptr) {
            std::printf("kelda-host: fill %d\n", fill());
            std::fflush(stdout);
        }
    }
    // A missing read call is reported, the archive is stopped all the same.
    const bool read_ok = !o.read_back || ReadBack(kelda, o, plant, run_start);
    std::printf("kelda-host: stopping\n");
    std::fflush(stdout);
    command(KELDA_CMD_STOP);
    std::printf("kelda-host: stopped\n");
    std::fflush(stdout);
    // The libraries stay loaded: their threads have ended, and unloading
    // adds nothing at the end of the process.
    return read_ok ? 0 : 1;
}
