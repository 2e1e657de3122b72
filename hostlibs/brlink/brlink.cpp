// The stand-in link library: stations on the loopback, one TCP connection per
// link (and one short-lived connection per find), frames of a u32 length and
// a kind byte. One epoll thread per process moves the frames, calls the
// callbacks and completes the calls; callers' threads only post work to it.
#include "brlink.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brlinksim.h"
#include "hostlibs/brcall/brcall.h"

BRLINK_INFO _BRLINK_info;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLinkAnswerMs = 10000;
constexpr uint32_t kFindAnswerMs = 10000;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A 16-byte name field: up to the first NUL, blanks trimmed.
std::string NameField(const uint8_t* p) {
    size_t n = 0;
    while (n < 16 && p[n] != 0)
        ++n;
    std::string s(reinterpret_cast<const char*>(p), n);
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}
void PutNameField(uint8_t* p, const std::string& name) {
    std::memset(p, 0, 16);
    std::memcpy(p, name.data(), std::min<size_t>(16, name.size()));
}

uint32_t NowMs() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// --- Settings -----------------------------------------------------------------------

struct Address {
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
};

// A connection that has not linked, or a frame that stops half-way, holds a
// descriptor for nothing: it is closed after this long.
constexpr uint32_t kDefaultTimeoutMs = 10000;
// A station takes at most this many connections, and never more than half
// its descriptors: the other half stays for the archive's own files.
constexpr uint32_t kMostConnections = 1000;
// A listening socket paused for want of descriptors is tried again after
// this long, or as soon as a connection closes.
constexpr uint32_t kAcceptRetryMs = 1000;
// Each station of the peer list has this many connections kept for it (its
// finds and the links of a few groups), which other stations cannot take:
// however many connections others hold, a listed station still links.
constexpr uint32_t kKeptPerStation = 4;
// When every connection is taken, one that has asked nothing for this long
// gives its place to the new one: a station sends its request at once, and
// silent connections must not keep a listed station out until they time out.
constexpr uint32_t kSilentGiveWayMs = 1000;

struct Settings {
    std::string station;
    Address listen;
    std::map<std::string, Address> peers;  // upper-cased names
    uint16_t buffer = 8192;
    uint16_t version = 0x0600;
    // How long an accepted connection may take to complete its link, and a
    // frame once begun to arrive whole (ms).
    uint32_t timeout = kDefaultTimeoutMs;
    // Connections taken from other stations at once.
    uint32_t connections = kMostConnections;
};

uint32_t DefaultConnections() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMostConnections;
    return static_cast<uint32_t>(std::clamp<rlim_t>(limit.rlim_cur / 2, 1, kMostConnections));
}

// The host call library's service, when the process has loaded it. The
// archive loads it privately (RTLD_LOCAL), a host program perhaps globally:
// asked for by its name without loading, the dynamic linker hands over the
// copy already there either way, whoever loaded it.
const BRCALL_SERVICE* HostService() {
    void* library = dlopen("libbrcall.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    using GetServiceFn = const BRCALL_SERVICE* (*)();
    auto get = reinterpret_cast<GetServiceFn>(dlsym(library, "BRCALL_GetService"));
    const BRCALL_SERVICE* service = get != nullptr ? get() : nullptr;
    // Its loader's own reference keeps it (and the service) loaded.
    dlclose(library);
    return service;
}

std::string Trimmed(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(" \t\r") - b + 1);
}

void ReportFirstTime(const std::string& text);

// --- The [BRLINK] section ------------------------------------------------------------

// The keys of the section: every key the link reads (a Setting() of this
// file), and the two with which the archive itself leaves the link off. Any
// other key is a mistake of the user's.
constexpr const char* kSectionKeys[] = {"BRLINK_STATION", "KELDA_COMPUTER_NAME", "BRLINK_LISTEN",
                                        "BRLINK_PEERS",   "BRLINK_BUFFER",       "BRLINK_VERSION",
                                        "BRLINK_TIMEOUT", "BRLINK_CONNECTIONS",  "BRLINK_OFF",
                                        "NO_BRLINK",      "BEZ_BRLINKA"};

// A key as the archive's reader compares it: upper-cased, without '_' and
// blanks, so that BrLinkTimeOut and BRLINK TIMEOUT are BRLINK_TIMEOUT.
std::string KeyName(const std::string& key) {
    std::string name;
    for (const char c : key)
        if (c != '_' && c != ' ') name.push_back(c);
    return Upper(name);
}

bool KnownKey(const std::string& name) {
    return std::any_of(std::begin(kSectionKeys), std::end(kSectionKeys),
                       [&](const char* k) { return KeyName(k) == name; });
}

// One line of the section.
struct SectionLine {
    std::string key;  // as written
    std::string value;
    int line = 0;  // 0: not known
};

struct LinkSection {
    std::string file;                             // empty: none named
    std::map<std::string, SectionLine> settings;  // by KeyName; the later line wins
};

// "the [BRLINK] section of FILE, line N", as far as it is known.
std::string SectionPlace(const std::string& file, int line) {
    std::string place = "the [BRLINK] section";
    if (!file.empty()) place += " of " + file;
    if (line > 0) place += ", line " + std::to_string(line);
    return place;
}

// The host hands every line of the section on as an entry, in file order,
// but empty lines and one holding a NUL byte: the entries' line numbers are
// found by reading the file the same way (the first section of the name).
std::vector<int> EntryLines(const std::string& file) {
    // Blank as the host has it: the space and every control character.
    const auto trim = [](const std::string& text) {
        const auto shown = [](char c) { return static_cast<unsigned char>(c) > ' '; };
        const auto b = std::find_if(text.begin(), text.end(), shown);
        const auto e = std::find_if(text.rbegin(), text.rend(), shown).base();
        return b < e ? std::string(b, e) : std::string();
    };
    std::vector<int> lines;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    bool inside = false, found = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (n == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (line.find('\0') != std::string::npos) continue;
        const std::string t = trim(line);
        if (t.empty()) continue;
        if (t[0] == '[') {
            if (found) break;
            const size_t close = t.find(']');
            inside = Upper(trim(t.substr(1, close == std::string::npos ? close : close - 1))) ==
                     "BRLINK";
            found = inside;
        } else if (inside) {
            lines.push_back(n);
        }
    }
    return lines;
}

// The section as the host configuration has it now (the host reads its file
// again on every call, and so does this). Comment lines are skipped as the
// archive's reader skips them; a key the link does not know is reported,
// once for the life of the process, and skipped.
LinkSection ReadSection() {
    LinkSection section;
    const BRCALL_SERVICE* s = HostService();
    if (s == nullptr || s->EnumSection == nullptr) return section;
    const char* file = s->ConfigFileName != nullptr ? s->ConfigFileName() : nullptr;
    if (file != nullptr) section.file = file;
    std::vector<SectionLine> entries;
    for (int32_t first = 1;; first = 0) {
        const char* key = nullptr;
        const char* value = nullptr;
        if (s->EnumSection(first, &value, &key, "BRLINK") == 0) break;
        entries.push_back({key != nullptr ? key : "", value != nullptr ? value : "", 0});
    }
    const std::vector<int> lines =
        section.file.empty() ? std::vector<int>{} : EntryLines(section.file);
    for (size_t i = 0; i < entries.size(); ++i) {
        SectionLine& e = entries[i];
        if (lines.size() == entries.size()) e.line = lines[i];
        const std::string name = KeyName(e.key);
        if (name.empty() || name[0] == '#' || name[0] == ';') continue;
        if (!KnownKey(name)) {
            ReportFirstTime("brlink: unknown key \"" + e.key + "\" (in " +
                            SectionPlace(section.file, e.line) +
                            "): the link has no such setting; the line is skipped");
            continue;
        }
        section.settings[name] = std::move(e);
    }
    return section;
}

// The environment (its exact name), else the key of the host configuration's
// [BRLINK] section; false when neither has the key.
bool FindSetting(const char* key, std::string* value) {
    if (const char* env = std::getenv(key)) {
        *value = env;
        return true;
    }
    const LinkSection section = ReadSection();
    const auto it = section.settings.find(KeyName(key));
    if (it == section.settings.end()) return false;
    *value = it->second.value;
    return true;
}

// The setting's value; empty when it is not set.
std::string Setting(const char* key) {
    std::string value;
    FindSetting(key, &value);
    return value;
}

// Where the setting's value came from, for a message that names it: "KEY from
// the environment" or "KEY in the [BRLINK] section of FILE, line N" (the line
// that gave the value).
std::string SettingSource(const char* key) {
    if (std::getenv(key) != nullptr) return std::string(key) + " from the environment";
    const LinkSection section = ReadSection();
    const auto it = section.settings.find(KeyName(key));
    return std::string(key) + " in " +
           SectionPlace(section.file, it != section.settings.end() ? it->second.line : 0);
}

// Where the station's name came from.
std::string StationSource() {
    for (const char* key : {"BRLINK_STATION", "KELDA_COMPUTER_NAME"})
        if (!Setting(key).empty()) return SettingSource(key);
    return "the host name";
}

// --- Reports ---------------------------------------------------------------------------

// What a user must hear of goes to standard error at once, and to the
// receiver the loader sets (the archive's log and panel) once there is one.
struct Reports {
    std::mutex mu;
    BrlinkReportFn receiver = nullptr;
    std::vector<std::string> pending;
    // Texts said once for the life of the process; a reset keeps them.
    std::set<std::string> said;
};

Reports& R() {
    static Reports* r = new Reports;  // never destroyed, as the state
    return *r;
}

void Report(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::lock_guard<std::mutex> g(R().mu);
    R().pending.push_back(text);
}

// Reports the text unless the process said it already: the section is read
// for every setting, and the settings again at every start of the link.
void ReportFirstTime(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(R().mu);
        if (!R().said.insert(text).second) return;
    }
    Report(text);
}

// Hands the pending reports to the receiver; never called under the state's
// lock, since the receiver may call back into the library.
void DeliverReports() {
    BrlinkReportFn receiver = nullptr;
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> g(R().mu);
        receiver = R().receiver;
        if (receiver == nullptr) return;
        texts.swap(R().pending);
    }
    for (const std::string& t : texts)
        receiver(t.c_str());
}

bool ParseAddress(const std::string& text, Address* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || port > 65535) return false;
    out->ip = a.s_addr;
    out->port = static_cast<uint16_t>(port);
    return true;
}

std::string AddressText(const Address& a) {
    char ip[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = a.ip;
    inet_ntop(AF_INET, &in, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(a.port);
}

bool SwitchedOff() {
    const std::string off = Setting("BRLINK_OFF");
    return off == "1" || Upper(off) == "YES";
}

// The least buffer length the library's user works with (BRLINK_SetLeastBuffer);
// 0 when it has said none.
std::atomic<uint16_t> g_least_buffer{0};

uint32_t LeastBuffer() {
    return std::max<uint32_t>(128, g_least_buffer.load());
}

// A number of the settings and what it may be.
struct NumberKey {
    const char* key;
    const char* what;  // "buffer length"
    const char* unit;  // "bytes", or empty
    uint32_t fallback;
    uint32_t least;
    uint32_t most;
    bool hex = false;                 // said as 0x0600
    const char* least_why = nullptr;  // why the least is what it is
};

// The whole text a decimal number, or a hexadecimal one after 0x; false for
// anything else. Numbers past 32 bits come out as UINT32_MAX.
bool ParseNumber(const std::string& text, uint32_t* out) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t from = hex ? 2 : 0;
    if (text.size() == from) return false;
    uint64_t v = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return false;
        v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(digit), UINT32_MAX);
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

std::string NumberText(const NumberKey& k, uint32_t v) {
    if (!k.hex) return std::to_string(v);
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// The setting's number. One that is not wholly a number gives the default,
// one out of range the nearest bound; either is reported with the setting,
// where it came from and the value used instead.
uint32_t NumberSetting(const NumberKey& k) {
    std::string text;
    if (!FindSetting(k.key, &text)) return k.fallback;
    text = Trimmed(text);
    uint32_t v = 0;
    std::string fault;
    uint32_t used = k.fallback;
    if (!ParseNumber(text, &v)) {
        fault = std::string("not a whole number") + (*k.unit != '\0' ? " of " : "") + k.unit;
    } else if (v < k.least) {
        fault = "below " + NumberText(k, k.least) +
                (k.least_why != nullptr ? std::string(", ") + k.least_why : "");
        used = k.least;
    } else if (v > k.most) {
        fault = "above " + NumberText(k, k.most);
        used = k.most;
    } else {
        return v;
    }
    Report("brlink: bad " + std::string(k.what) + " \"" + text + "\" (" + SettingSource(k.key) +
           "): " + fault + "; the link uses " + NumberText(k, used));
    return used;
}

Settings ReadSettings() {
    Settings s;
    s.station = Setting("BRLINK_STATION");
    if (s.station.empty()) s.station = Setting("KELDA_COMPUTER_NAME");
    if (s.station.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        s.station = host;
    }
    if (s.station.size() > 16) s.station.resize(16);
    s.listen.ip = htonl(INADDR_LOOPBACK);
    const std::string listen = Setting("BRLINK_LISTEN");
    if (!listen.empty() && !ParseAddress(listen, &s.listen))
        Report("brlink: bad listen address " + listen + " (" + SettingSource("BRLINK_LISTEN") +
               "): write 127.0.0.1:PORT; this station listens on a port of its choice");
    const std::string peers = Setting("BRLINK_PEERS");
    size_t pos = 0;
    while (pos < peers.size()) {
        size_t comma = peers.find(',', pos);
        if (comma == std::string::npos) comma = peers.size();
        const std::string item = Trimmed(peers.substr(pos, comma - pos));
        const size_t eq = item.find('=');
        Address a;
        if (eq != std::string::npos && ParseAddress(item.substr(eq + 1), &a)) {
            s.peers[Upper(Trimmed(item.substr(0, eq)))] = a;
        } else if (!item.empty()) {
            Report("brlink: bad peer " + item + " (" + SettingSource("BRLINK_PEERS") +
                   "): write NAME=127.0.0.1:PORT, peers separated by commas; this station does not "
                   "know it");
        }
        pos = comma + 1;
    }
    const uint32_t least_buffer = LeastBuffer();
    s.buffer = static_cast<uint16_t>(NumberSetting(
        {"BRLINK_BUFFER", "buffer length", "bytes", s.buffer, least_buffer, 65535, false,
         least_buffer > 128 ? "the least the archive's network works with" : nullptr}));
    s.version = static_cast<uint16_t>(
        NumberSetting({"BRLINK_VERSION", "version word", "", s.version, 1, 0xFFFF, true}));
    s.timeout =
        NumberSetting({"BRLINK_TIMEOUT", "time-out", "milliseconds", s.timeout, 10, 3600000});
    s.connections = NumberSetting(
        {"BRLINK_CONNECTIONS", "connection count", "", DefaultConnections(), 1, 1000000});
    // A peer of our own name elsewhere is a second station of that name: the
    // own station answers for the name, so the other is never asked.
    const auto same = s.peers.find(Upper(s.station));
    if (same != s.peers.end() &&
        (same->second.ip != s.listen.ip || same->second.port != s.listen.port)) {
        Report("brlink: " + SettingSource("BRLINK_PEERS") + " names a station " + s.station +
               " at " + AddressText(same->second) + ", and this station has the same name (" +
               StationSource() +
               "): two stations of one name; this one never asks the other. Give each station "
               "its own name");
    }
    return s;
}

// --- Completions ------------------------------------------------------------------------

struct Completion {
    BrlinkEvent* event = nullptr;
    uint16_t* status = nullptr;
    int kind = BRLINKSIM_NONE;
    bool Empty() const { return event == nullptr && status == nullptr; }
};

// Status word first, then the event.
void Complete(const Completion& c, uint16_t value) {
    if (c.status != nullptr) __atomic_store_n(c.status, value, __ATOMIC_RELEASE);
    if (c.event != nullptr && c.event->set != nullptr) c.event->set(c.event);
}

// --- Connections ----------------------------------------------------------------------------

enum class Role {
    kIncoming,  // accepted, not yet told what it is
    kFindIn,    // a find from another station
    kLinkIn,    // server side of a link
    kFindOut,   // our find to another station
    kLinkOut,   // client side of a link
};

struct OutFrame {
    Bytes bytes;
    size_t done = 0;
    Completion completion;
};

struct Conn {
    int fd = -1;
    Role role = Role::kIncoming;
    bool connecting = false;
    bool linked = false;       // accepted (both sides)
    bool delivered = false;    // LINK_TO_SERVER went to the server
    bool close_after = false;  // close once the out queue is empty
    uint16_t id = 0;           // client id (out) or link id (in)
    std::string server;        // server name (in)
    std::string station;       // the client's station as its link record names it (in)
    Address from;              // the peer's address, taken at the accept (ip 0: unknown)
    uint16_t request = 0;      // request number of a link
    uint32_t deadline = 0;     // 0 none
    uint32_t frame_since = 0;  // a frame begun and not yet whole: since when (0 none)
    bool accepted = false;     // taken from the listening socket
    uint32_t since = 0;        // when it was taken (accepted)
    std::string kept_for;      // the listed station whose connections it counts in (upper-cased)
    Address to;                // the station connected to (out)
    Completion link_call;      // LinkToServer, until answered
    Bytes in;
    std::deque<OutFrame> out;
};

struct Held {
    Completion completion;
    uint16_t value;
    int fd;          // the connection it belongs to
    uint16_t owner;  // client id, or 0
};

struct ClientEntry {
    std::string name;
    BrlinkCallback callback = nullptr;
};

// Everything of the library. Owner tables and the work queue are guarded by
// mu; connections belong to the thread alone.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool settings_read = false;
    Settings settings;
    std::map<std::string, BrlinkCallback> servers;  // upper-cased names
    std::map<uint16_t, ClientEntry> clients;
    std::deque<std::function<void()>> work;
    uint64_t posted = 0, finished = 0;
    std::atomic<int> withhold{BRLINKSIM_NONE};
    std::atomic<uint32_t> bad_frames{0};
    std::atomic<uint32_t> accept_calls{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    std::thread::id thread_id;
    int epfd = -1, wakefd = -1, listenfd = -1;
    // Thread-owned.
    std::map<int, std::unique_ptr<Conn>> conns;
    std::vector<Held> held;
    // Frame buffers kept for reuse: a 64 KiB buffer allocated and freed per
    // frame makes malloc hand the pages back and fault them in again each
    // time, and that (with its TLB shootdowns) cost milliseconds per record.
    Bytes inbound;
    std::vector<Bytes> spare;
    uint16_t next_client = 1;
    uint16_t next_link = 1;
    // Said once: this station cannot listen; another station has our name;
    // it cannot take a connection.
    bool listen_reported = false;
    bool twin_reported = false;
    bool full_reported = false;
    bool limit_reported = false;
    bool kept_reported = false;
    // Connections taken from the listening socket and open now.
    uint32_t accepted = 0;
    // Of them, those of each listed station (upper-cased name).
    std::map<std::string, uint32_t> held_by_peer;
    // The listening socket is out of the poll set (no descriptor left) until
    // a connection closes or this tick has come.
    bool listen_paused = false;
    uint32_t listen_retry = 0;
    uint32_t last_check = 0;
};

State& S() {
    static State* s = new State;  // never destroyed: the thread may outlive static destruction
    return *s;
}

bool OnThread() {
    return std::this_thread::get_id() == S().thread_id;
}

// --- Thread-side helpers ---------------------------------------------------------------

BrlinkCallback ServerCallback(const std::string& name) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().servers.find(Upper(name));
    return it == S().servers.end() ? nullptr : it->second;
}
BrlinkCallback ClientCallback(uint16_t id) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().clients.find(id);
    return it == S().clients.end() ? nullptr : it->second.callback;
}

uint16_t Deliver(BrlinkCallback cb, Bytes& message) {
    if (cb == nullptr || message.empty()) return BRLINK_CALLB_NOID;
    return cb(message.data(), static_cast<uint16_t>(std::min<size_t>(message.size(), 65535)));
}

void Arm(Conn& c) {
    epoll_event ev{};
    ev.events =
        EPOLLIN | EPOLLRDHUP | (c.connecting || !c.out.empty() || c.close_after ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(S().epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

// Completes now, or holds it back when its kind is withheld.
void Finish(Conn* c, const Completion& completion, uint16_t value) {
    if (completion.Empty()) return;
    const int w = S().withhold.load();
    if (w != BRLINKSIM_NONE && w == completion.kind) {
        S().held.push_back(Held{completion, value, c != nullptr ? c->fd : -1,
                                c != nullptr && c->role == Role::kLinkOut ? c->id : uint16_t{0}});
        return;
    }
    Complete(completion, value);
}

// Completions held for a connection that goes away come with the failure.
void FailHeld(int fd, uint16_t value) {
    std::vector<Held> keep;
    std::vector<Held> fail;
    for (Held& h : S().held)
        (h.fd == fd ? fail : keep).push_back(h);
    S().held.swap(keep);
    for (Held& h : fail)
        Complete(h.completion, value);
}

void Flush(Conn& c);

uint32_t NonZero(uint32_t tick) {
    return tick != 0 ? tick : 1;
}

// Said once for the life of the process: a peer that keeps the station
// full must not grow the log.
void ReportOnce(bool* said, const std::string& text) {
    if (*said) return;
    *said = true;
    Report(text);
    DeliverReports();
}

// The listening socket back in the poll set: a descriptor may be free.
void ResumeListening() {
    if (!S().listen_paused) return;
    S().listen_paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = S().listenfd;
    epoll_ctl(S().epfd, EPOLL_CTL_ADD, S().listenfd, &ev);
}

// No descriptor for a new connection. The listening socket stays readable,
// and polling it on would only spin: it leaves the poll set until a
// connection closes or the retry time has come. The callers wait in the
// socket's backlog meanwhile.
void PauseListening(int error) {
    S().listen_paused = true;
    S().listen_retry = NonZero(NowMs() + kAcceptRetryMs);
    epoll_ctl(S().epfd, EPOLL_CTL_DEL, S().listenfd, nullptr);
    ReportOnce(&S().full_reported, "brlink: station " + S().settings.station +
                                       " cannot take a connection: " + std::strerror(error) + " (" +
                                       std::to_string(S().accepted) +
                                       " connections open); new ones wait until one closes. Raise "
                                       "the descriptor limit (ulimit -n) "
                                       "or lower BRLINK_CONNECTIONS");
}

void Queue(Conn& c, uint8_t kind, const uint8_t* payload, size_t length,
           const Completion& completion = {}) {
    OutFrame f;
    if (!S().spare.empty()) {
        f.bytes = std::move(S().spare.back());
        S().spare.pop_back();
    }
    const uint32_t n = static_cast<uint32_t>(length + 1);
    f.bytes.resize(4 + n);
    f.bytes[0] = static_cast<uint8_t>(n);
    f.bytes[1] = static_cast<uint8_t>(n >> 8);
    f.bytes[2] = static_cast<uint8_t>(n >> 16);
    f.bytes[3] = static_cast<uint8_t>(n >> 24);
    f.bytes[4] = kind;
    if (length != 0) std::memcpy(f.bytes.data() + 5, payload, length);
    f.completion = completion;
    c.out.push_back(std::move(f));
    if (!c.connecting) Flush(c);
    Arm(c);
}

Bytes StateMessage(uint8_t type, uint16_t id, uint16_t state) {
    Bytes m(5, 0);
    m[0] = type;
    Put16(&m[1], id);
    Put16(&m[3], state);
    return m;
}

Bytes RejectMessage(uint16_t client, uint16_t request) {
    Bytes m(10, 0);
    m[0] = BRLINK_REJECT_LINK;
    Put16(&m[1], client);
    Put16(&m[8], request);
    return m;
}

// Drops a connection. Pending calls complete with value; the owner hears of a
// lost link unless told (tell false) or removed.
void Drop(int fd, uint16_t value, bool tell) {
    auto it = S().conns.find(fd);
    if (it == S().conns.end()) return;
    std::unique_ptr<Conn> c = std::move(it->second);
    S().conns.erase(it);
    epoll_ctl(S().epfd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    if (c->accepted) --S().accepted;
    if (!c->kept_for.empty()) {
        auto held = S().held_by_peer.find(c->kept_for);
        if (held != S().held_by_peer.end() && --held->second == 0) S().held_by_peer.erase(held);
    }
    ResumeListening();
    for (OutFrame& f : c->out)
        Finish(nullptr, f.completion, value);
    FailHeld(fd, value);
    if (c->role == Role::kLinkOut) {
        if (!c->linked) {
            // No answer: the client hears of a rejected link.
            if (tell) {
                Bytes m = RejectMessage(c->id, c->request);
                Deliver(ClientCallback(c->id), m);
            }
            Finish(nullptr, c->link_call, value);
        } else if (tell) {
            Bytes m = StateMessage(BRLINK_LINK_STATE, c->id, 1);
            Deliver(ClientCallback(c->id), m);
        }
    } else if (c->role == Role::kLinkIn && c->delivered && tell) {
        Bytes m = StateMessage(BRLINK_LINK_STATE, c->id, 1);
        Deliver(ServerCallback(c->server), m);
    }
}

void BadFrame(int fd) {
    S().bad_frames.fetch_add(1);
    Drop(fd, BRLINK_FAIL_NET, true);
}

void Flush(Conn& c) {
    while (!c.out.empty()) {
        OutFrame& f = c.out.front();
        const ssize_t n =
            ::send(c.fd, f.bytes.data() + f.done, f.bytes.size() - f.done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return;  // the read side sees the error and drops the connection
        }
        f.done += static_cast<size_t>(n);
        if (f.done < f.bytes.size()) return;
        const Completion done = f.completion;
        if (S().spare.size() < 4) S().spare.push_back(std::move(f.bytes));
        c.out.pop_front();
        Finish(&c, done, 0);
    }
}

Conn* FindConn(Role role, uint16_t id) {
    for (auto& [fd, c] : S().conns)
        if (c->role == role && c->id == id && !c->close_after) return c.get();
    return nullptr;
}

// A client's link is found by its client id, a server's by its link id.
// Frames up to 64 KiB go out in one piece and are taken in one piece, and
// nothing waits for Nagle's algorithm.
void TuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Conn* LinkOf(uint16_t id) {
    Conn* c = ClientCallback(id) != nullptr ? FindConn(Role::kLinkOut, id) : nullptr;
    return c != nullptr ? c : FindConn(Role::kLinkIn, id);
}

Conn* Connect(const Address& a, Role role, uint16_t id) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    TuneSocket(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = a.ip;
    sa.sin_port = htons(a.port);
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return nullptr;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->role = role;
    c->id = id;
    c->to = a;
    c->connecting = r != 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(S().epfd, EPOLL_CTL_ADD, fd, &ev);
    Conn* raw = c.get();
    S().conns[fd] = std::move(c);
    return raw;
}

bool StationAddress(const std::string& station, Address* out) {
    const std::string key = Upper(station);
    if (key == Upper(S().settings.station)) {
        *out = S().settings.listen;
        out->port = _BRLINK_info.listenPort;
        return true;
    }
    auto it = S().settings.peers.find(key);
    if (it == S().settings.peers.end()) return false;
    *out = it->second;
    return true;
}

// --- Frames received ---------------------------------------------------------------------

// An accepted connection that one of our own links or finds made: the own
// station reached over the wire.
bool FromThisProcess(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return true;
    for (auto& [ofd, c] : S().conns) {
        if (c->role != Role::kLinkOut && c->role != Role::kFindOut) continue;
        sockaddr_in mine{};
        socklen_t n = sizeof mine;
        if (getsockname(ofd, reinterpret_cast<sockaddr*>(&mine), &n) == 0 &&
            mine.sin_port == peer.sin_port && mine.sin_addr.s_addr == peer.sin_addr.s_addr)
            return true;
    }
    return false;
}

// Another station speaks under our name (seen where): said once.
void ReportTwin(const std::string& where) {
    if (S().twin_reported) return;
    ReportOnce(&S().twin_reported,
               "brlink: another station also calls itself " + S().settings.station + " (" + where +
                   "); this station's name comes from " + StationSource() +
                   ". Links and finds between the two go wrong: give each station its own name");
}

// --- Admission -------------------------------------------------------------------------

// Connections kept for each listed station: four, and never more than half of
// BRLINK_CONNECTIONS for all of them together.
uint32_t KeptPerStation() {
    const Settings& s = S().settings;
    const size_t listed = s.peers.size() - s.peers.count(Upper(s.station));
    if (listed == 0) return 0;
    return static_cast<uint32_t>(std::min<size_t>(kKeptPerStation, s.connections / (2 * listed)));
}

// Whether the station of upper-cased name `key` is one of the peer list linking
// from where the list has it. A name is the peer's word; its address is not.
bool ListedAt(const std::string& key, uint32_t ip) {
    const Settings& s = S().settings;
    const auto it = s.peers.find(key);
    return it != s.peers.end() && key != Upper(s.station) &&
           (it->second.ip == ip || it->second.ip == htonl(INADDR_ANY));
}

// The listed station that a connection's first frame names (upper-cased), or
// empty. It counts only from the host the peer list gives for the station, so
// another machine cannot take a listed station's places. Stations of one
// machine all come from its address.
std::string ListedStation(const Conn& c, const uint8_t* name) {
    const std::string key = Upper(NameField(name));
    return c.from.ip != 0 && ListedAt(key, c.from.ip) ? key : std::string();
}

// Places kept for listed stations that they do not use now.
uint32_t KeptUnused(uint32_t kept) {
    uint32_t unused = 0;
    const Settings& s = S().settings;
    for (const auto& [name, address] : s.peers) {
        if (name == Upper(s.station)) continue;
        const auto held = S().held_by_peer.find(name);
        const uint32_t used = held == S().held_by_peer.end() ? 0 : held->second;
        if (used < kept) unused += kept - used;
    }
    return unused;
}

// Decides, at its first frame (a find or a link request, which names its
// station), whether an accepted connection may stay. A listed station keeps
// its own places; beyond them it shares the rest with every other station,
// and the rest is what the listed stations do not hold of theirs.
bool Admit(Conn& c, const uint8_t* name) {
    const uint32_t kept = KeptPerStation();
    if (kept == 0) return true;
    const std::string listed = ListedStation(c, name);
    const auto held = S().held_by_peer.find(listed);
    const bool own_place =
        !listed.empty() && (held == S().held_by_peer.end() || held->second < kept);
    if (!own_place && S().accepted + KeptUnused(kept) > S().settings.connections) {
        in_addr peer{};
        peer.s_addr = c.from.ip;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer, ip, sizeof ip);
        ReportOnce(&S().kept_reported, "brlink: station " + S().settings.station + " keeps " +
                                           std::to_string(kept) + " of its " +
                                           std::to_string(S().settings.connections) +
                                           " connections (BRLINK_CONNECTIONS) for each station of "
                                           "BRLINK_PEERS; the rest are taken, "
                                           "and a connection beyond them (this one from " +
                                           ip + ") is closed at once");
        return false;
    }
    if (!listed.empty()) {
        c.kept_for = listed;
        ++S().held_by_peer[listed];
    }
    return true;
}

// The station has taken all its connections: the one that has been silent
// the longest since it was accepted, for at least kSilentGiveWayMs, is closed
// to make room. False when there is none.
bool SilentGivesWay() {
    const uint32_t now = NowMs();
    int oldest = -1;
    uint32_t age = 0;
    for (auto& [fd, c] : S().conns) {
        if (!c->accepted || c->role != Role::kIncoming || now - c->since < kSilentGiveWayMs)
            continue;
        if (oldest < 0 || now - c->since > age) {
            oldest = fd;
            age = now - c->since;
        }
    }
    if (oldest < 0) return false;
    Drop(oldest, BRLINK_FAIL_NET, false);
    return true;
}

// A find for one of our servers: answered in place or not at all.
bool AnswerFind(Bytes& record) {
    if (record.size() < 40) return false;
    record[0] = BRLINK_FIND_SERVER;
    BrlinkCallback cb = ServerCallback(NameField(&record[24]));
    if (cb == nullptr) return false;
    return Deliver(cb, record) == BRLINK_CALLB_IMMANS;
}

void ToClientProfile(uint16_t client, Bytes& record) {
    record[0] = BRLINK_SERVER_PROFILE;
    Put16(&record[1], client);
    Deliver(ClientCallback(client), record);
}

// A data frame as its receiver's callback gets it. The message type is the
// library's, taken from the frame's kind: byte 0 of the record is the
// sender's data, and a peer must never make a link request, an accept or a
// close out of it.
void DataStreamMessage(Bytes& record, uint16_t id) {
    record[0] = BRLINK_DATA_STREAM;
    Put16(&record[1], id);
}

void OnFrame(Conn& c, uint8_t kind, Bytes& payload) {
    const int fd = c.fd;
    const std::string& own = S().settings.station;
    switch (c.role) {
        case Role::kIncoming:
            if ((kind == BRLINK_FRAME_FIND || kind == BRLINK_FRAME_LINK) && payload.size() >= 40 &&
                Upper(NameField(&payload[8])) == Upper(own) && !FromThisProcess(fd)) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
                char ip[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
                ReportTwin(std::string("it asked this station from ") + ip);
            }
            if ((kind == BRLINK_FRAME_FIND || kind == BRLINK_FRAME_LINK) && payload.size() >= 40 &&
                !Admit(c, &payload[8])) {
                Drop(fd, BRLINK_FAIL_NET, false);
                return;
            }
            if (kind == BRLINK_FRAME_FIND && payload.size() >= 40) {
                c.role = Role::kFindIn;
                PutNameField(&payload[8], NameField(&payload[8]));
                if (AnswerFind(payload)) {
                    PutNameField(&payload[8], own);
                    Queue(c, BRLINK_FRAME_PROFILE, payload.data(), payload.size());
                }
                c.close_after = true;
                Arm(c);
                return;
            }
            if (kind == BRLINK_FRAME_LINK && payload.size() >= 40) {
                c.role = Role::kLinkIn;
                c.server = NameField(&payload[24]);
                c.station = NameField(&payload[8]);
                c.request = payload.size() >= 58 ? Get16(&payload[56]) : 0;
                uint16_t id = 0;
                for (int tries = 0; tries < 65535 && id == 0; ++tries) {
                    const uint16_t cand = S().next_link++;
                    if (S().next_link == 0) S().next_link = 1;
                    if (cand != 0 && FindConn(Role::kLinkIn, cand) == nullptr) id = cand;
                }
                c.id = id;
                payload[0] = BRLINK_LINK_TO_SERVER;
                Put16(&payload[1], id);
                Put16(&payload[5], S().settings.buffer);
                BrlinkCallback cb = ServerCallback(c.server);
                uint16_t result = BRLINK_CALLB_NOID;
                if (cb != nullptr && id != 0) {
                    c.delivered = true;
                    result = Deliver(cb, payload);
                }
                if (result != 0) {
                    c.delivered = false;
                    Bytes m = RejectMessage(0, c.request);
                    c.close_after = true;
                    Queue(c, BRLINK_FRAME_REJECT, m.data(), m.size());
                }
                return;
            }
            BadFrame(fd);
            return;
        case Role::kFindIn:
            BadFrame(fd);
            return;
        case Role::kLinkIn:
            if (kind == BRLINK_FRAME_DATA && c.linked && payload.size() >= 3) {
                DataStreamMessage(payload, c.id);
                Deliver(ServerCallback(c.server), payload);
                return;
            }
            if (kind == BRLINK_FRAME_CLOSE) {
                Bytes m = StateMessage(BRLINK_CLOSE_LINK, c.id, 0);
                m.resize(3);
                const std::string server = c.server;
                const bool tell = c.delivered;
                Drop(fd, BRLINK_FAIL_NET, false);
                if (tell) Deliver(ServerCallback(server), m);
                return;
            }
            BadFrame(fd);
            return;
        case Role::kFindOut:
            if (kind == BRLINK_FRAME_PROFILE && payload.size() >= 40) {
                const Address to = c.to;
                if (Upper(NameField(&payload[8])) == Upper(own) &&
                    (to.ip != S().settings.listen.ip || to.port != _BRLINK_info.listenPort))
                    ReportTwin("it answered a find at " + AddressText(to));
                const uint16_t client = c.id;
                Drop(fd, BRLINK_FAIL_NET, false);
                ToClientProfile(client, payload);
                return;
            }
            BadFrame(fd);
            return;
        case Role::kLinkOut:
            if (!c.linked && kind == BRLINK_FRAME_ACCEPT && payload.size() >= 10) {
                c.linked = true;
                Bytes m(10, 0);
                m[0] = BRLINK_ACCEPT_LINK;
                Put16(&m[1], c.id);
                Put16(&m[3], Get16(&payload[1]));
                Put16(&m[5], Get16(&payload[5]));
                Put16(&m[8], Get16(&payload[8]));
                c.deadline = 0;
                const Completion call = c.link_call;
                c.link_call = {};
                Deliver(ClientCallback(c.id), m);
                Finish(&c, call, 0);
                return;
            }
            if (!c.linked && kind == BRLINK_FRAME_REJECT && payload.size() >= 10) {
                Bytes m = RejectMessage(c.id, Get16(&payload[8]));
                const Completion call = c.link_call;
                c.link_call = {};
                const uint16_t client = c.id;
                Drop(fd, BRLINK_FAIL_NET, false);
                Deliver(ClientCallback(client), m);
                Finish(nullptr, call, BRLINK_FAIL_REFUSED);
                return;
            }
            if (c.linked && kind == BRLINK_FRAME_DATA && payload.size() >= 3) {
                DataStreamMessage(payload, c.id);
                Deliver(ClientCallback(c.id), payload);
                return;
            }
            if (c.linked && kind == BRLINK_FRAME_CLOSE) {
                Bytes m = StateMessage(BRLINK_CLOSE_LINK, c.id, 0);
                m.resize(3);
                const uint16_t client = c.id;
                Drop(fd, BRLINK_FAIL_NET, false);
                Deliver(ClientCallback(client), m);
                return;
            }
            BadFrame(fd);
            return;
    }
}

void OnReadable(int fd) {
    char buffer[65536];
    for (;;) {
        auto it = S().conns.find(fd);
        if (it == S().conns.end()) return;
        Conn& c = *it->second;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Drop(fd, BRLINK_FAIL_NET, true);
            return;
        }
        if (n < 0) return;
        c.in.insert(c.in.end(), buffer, buffer + n);
        bool took = false;  // a whole frame came in this read
        const size_t limit = std::max<size_t>(S().settings.buffer, BRLINK_RECORD_LENGTH) + 1;
        size_t pos = 0;
        for (;;) {
            auto again = S().conns.find(fd);
            if (again == S().conns.end()) return;
            Conn& cc = *again->second;
            if (cc.in.size() - pos < 4) break;
            const uint8_t* p = cc.in.data() + pos;
            const uint32_t len =
                p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            if (len == 0 || len > limit) {
                BadFrame(fd);
                return;
            }
            if (cc.in.size() - pos < 4 + len) break;
            const uint8_t kind = cc.in[pos + 4];
            Bytes& payload = S().inbound;
            payload.assign(cc.in.begin() + static_cast<long>(pos) + 5,
                           cc.in.begin() + static_cast<long>(pos + 4 + len));
            pos += 4 + len;
            // The connection may go away while the frame is handled.
            cc.in.erase(cc.in.begin(), cc.in.begin() + static_cast<long>(pos));
            pos = 0;
            took = true;
            OnFrame(cc, kind, payload);
        }
        // A frame begun is timed from its first bytes: one that trickles in
        // is not given more time by each byte.
        auto left = S().conns.find(fd);
        if (left == S().conns.end()) return;
        Conn& rest = *left->second;
        if (rest.in.empty()) {
            rest.frame_since = 0;
        } else if (rest.frame_since == 0 || took) {
            rest.frame_since = NonZero(NowMs());
        }
        if (static_cast<size_t>(n) < sizeof buffer) return;
    }
}

void OnWritable(int fd) {
    auto it = S().conns.find(fd);
    if (it == S().conns.end()) return;
    Conn& c = *it->second;
    if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            Drop(fd, BRLINK_FAIL_NET, true);
            return;
        }
        c.connecting = false;
    }
    Flush(c);
    if (c.close_after && c.out.empty()) {
        Drop(fd, BRLINK_FAIL_NET, false);
        return;
    }
    Arm(c);
}

// A connection waits in the listening socket's backlog.
bool CallerWaits() {
    pollfd p{S().listenfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void OnAccept() {
    // A bounded batch: a crowd at the door does not hold up the frames of
    // the connections already taken.
    for (int i = 0; i < 64; ++i) {
        S().accept_calls.fetch_add(1);
        // The peer's address comes with the accept: once the peer has
        // reset the connection no later call tells it.
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const int fd = ::accept4(S().listenfd, reinterpret_cast<sockaddr*>(&from), &from_length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Out of descriptors, a silent connection's is taken for a caller,
            // when one waits: accept fails so whether or not one does.
            if ((error == EMFILE || error == ENFILE) && CallerWaits() && SilentGivesWay()) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                PauseListening(error);
            return;
        }
        if (S().accepted >= S().settings.connections && !SilentGivesWay()) {
            // Closed at once: the caller hears that its link failed rather
            // than waiting for an answer that does not come.
            ::close(fd);
            ReportOnce(&S().limit_reported,
                       "brlink: station " + S().settings.station + " takes at most " +
                           std::to_string(S().settings.connections) +
                           " connections (BRLINK_CONNECTIONS); further ones are closed at once");
            continue;
        }
        TuneSocket(fd);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->accepted = true;
        c->since = NowMs();
        if (from.sin_family == AF_INET) {
            c->from.ip = from.sin_addr.s_addr;
            c->from.port = ntohs(from.sin_port);
        }
        ++S().accepted;
        // Until it has linked (or its find is answered) it is on the clock.
        c->deadline = NonZero(NowMs() + S().settings.timeout);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(S().epfd, EPOLL_CTL_ADD, fd, &ev);
        S().conns[fd] = std::move(c);
    }
}

void CheckDeadlines() {
    const uint32_t now = NowMs();
    // The walk costs a look at every connection: not at every wake-up of a
    // busy thread.
    if (now - S().last_check < 10) return;
    S().last_check = now;
    if (S().listen_paused && static_cast<int32_t>(now - S().listen_retry) >= 0) ResumeListening();
    const uint32_t timeout = S().settings.timeout;
    std::vector<int> due;
    for (auto& [fd, c] : S().conns) {
        if ((c->deadline != 0 && static_cast<int32_t>(now - c->deadline) >= 0) ||
            (c->frame_since != 0 && now - c->frame_since >= timeout))
            due.push_back(fd);
    }
    for (int fd : due)
        Drop(fd, BRLINK_FAIL_NET, true);
}

void RunWork() {
    uint64_t value = 0;
    (void)!::read(S().wakefd, &value, sizeof value);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(S().mu);
            if (S().work.empty()) return;
            job = std::move(S().work.front());
            S().work.pop_front();
        }
        job();
        {
            std::lock_guard<std::mutex> g(S().mu);
            ++S().finished;
        }
        S().cv.notify_all();
    }
}

void ThreadMain() {
    epoll_event events[64];
    while (!S().stop.load()) {
        const int n = epoll_wait(S().epfd, events, 64, 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == S().wakefd) {
                RunWork();
            } else if (fd == S().listenfd) {
                OnAccept();
            } else {
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(fd);
                if (events[i].events & EPOLLOUT) OnWritable(fd);
            }
        }
        CheckDeadlines();
    }
}

// Posts work to the thread; waits for it when asked (inline on the thread).
void Post(std::function<void()> job, bool wait) {
    if (OnThread()) {
        job();
        return;
    }
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(S().mu);
        S().work.push_back(std::move(job));
        ticket = ++S().posted;
    }
    const uint64_t one = 1;
    (void)!::write(S().wakefd, &one, sizeof one);
    if (!wait) return;
    std::unique_lock<std::mutex> g(S().mu);
    S().cv.wait(g, [&] { return S().finished >= ticket || !S().started; });
}

bool Start() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.started) return true;
    if (!s.settings_read) {
        s.settings = ReadSettings();
        s.settings_read = true;
    }
    s.listenfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s.listenfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = s.settings.listen.ip;
    sa.sin_port = htons(s.settings.listen.port);
    if (s.listenfd < 0 || ::bind(s.listenfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(s.listenfd, 64) != 0) {
        const int error = errno;
        // Every later start tries again: the message goes once.
        if (!s.listen_reported) {
            s.listen_reported = true;
            const std::string from = !Setting("BRLINK_LISTEN").empty()
                                         ? " (" + SettingSource("BRLINK_LISTEN") + ")"
                                         : std::string();
            Report("brlink: cannot listen on " + AddressText(s.settings.listen) + from + ": " +
                   std::strerror(error) +
                   "; the station has no network link: choose a free port, or stop the program "
                   "that holds it");
        }
        if (s.listenfd >= 0) ::close(s.listenfd);
        s.listenfd = -1;
        return false;
    }
    socklen_t len = sizeof sa;
    getsockname(s.listenfd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::memset(&_BRLINK_info, 0, sizeof _BRLINK_info);
    std::memcpy(_BRLINK_info.station, s.settings.station.data(), s.settings.station.size());
    _BRLINK_info.version = s.settings.version;
    _BRLINK_info.bufferLength = s.settings.buffer;
    _BRLINK_info.listenPort = ntohs(sa.sin_port);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    std::fprintf(stderr, "brlink: station %s listens on %s:%u\n", s.settings.station.c_str(), ip,
                 _BRLINK_info.listenPort);
    std::fflush(stderr);
    s.epfd = epoll_create1(EPOLL_CLOEXEC);
    s.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int fd : {s.wakefd, s.listenfd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    s.stop.store(false);
    s.started = true;
    s.thread = std::thread([] { ThreadMain(); });
    s.thread_id = s.thread.get_id();
    return true;
}

bool Running() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().started;
}

// Drops every connection that belongs to the owner, completing its calls.
void DropOwner(bool server, const std::string& name, uint16_t client) {
    std::vector<int> fds;
    for (auto& [fd, c] : S().conns) {
        if (server ? (c->role == Role::kLinkIn && Upper(c->server) == name)
                   : ((c->role == Role::kLinkOut || c->role == Role::kFindOut) && c->id == client))
            fds.push_back(fd);
    }
    for (int fd : fds)
        Drop(fd, BRLINK_FAIL_REMOVED, false);
    if (!server) {
        std::vector<Held> keep, fail;
        for (Held& h : S().held)
            (h.owner == client && client != 0 ? fail : keep).push_back(h);
        S().held.swap(keep);
        for (Held& h : fail)
            Complete(h.completion, BRLINK_FAIL_REMOVED);
    }
}

bool ValidCall(const uint8_t* p, uint16_t length, uint16_t minimum) {
    return p != nullptr && length >= minimum;
}

}  // namespace

extern "C" {

int KeldaStandInAbsent(void) {
    return SwitchedOff() ? 1 : 0;
}

uint16_t BRLINK_link(void) {
    if (SwitchedOff()) return 0;
    const bool started = Start();
    DeliverReports();
    if (!started) return 0;
    return _BRLINK_info.version;
}

void BRLINK_SetLeastBuffer(uint16_t length) {
    g_least_buffer.store(length);
}

void BRLINK_SetReport(BrlinkReportFn report) {
    {
        std::lock_guard<std::mutex> g(R().mu);
        R().receiver = report;
    }
    DeliverReports();
}

uint32_t BRLINK_DescribeStations(char* buffer, uint32_t size) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(S().mu);
        const Settings& s = S().settings;
        for (const auto& [name, address] : s.peers) {
            if (name == Upper(s.station)) continue;
            text += name + " at " + AddressText(address) + ", ";
        }
        Address own = s.listen;
        own.port = _BRLINK_info.listenPort;
        text += s.station + " (this station) at " + AddressText(own);
    }
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(text.size());
}

int32_t BRLINK_LinkOrigin(uint16_t linkId, char* address, uint32_t size, int32_t* listed) {
    if (address == nullptr || size == 0 || listed == nullptr) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    int32_t result = BRLINK_ERR_NO_LINK;
    // On the thread (a server asks from its LINK_TO_SERVER callback) the
    // lookup runs at once.
    Post(
        [&] {
            Conn* c = FindConn(Role::kLinkIn, linkId);
            if (c == nullptr || c->from.ip == 0) return;
            in_addr from{};
            from.s_addr = c->from.ip;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from, ip, sizeof ip);
            const size_t n = std::min<size_t>(std::strlen(ip), size - 1);
            std::memcpy(address, ip, n);
            address[n] = '\0';
            // A listed peer must link from where the list has it.
            const std::string key = Upper(c->station);
            *listed = ListedAt(key, c->from.ip) ||
                              (key == Upper(S().settings.station) && FromThisProcess(c->fd))
                          ? 1
                          : 0;
            result = 0;
        },
        true);
    return result;
}

int32_t BRLINK_InstallServer(const char* name, BrlinkCallback callback) {
    if (name == nullptr || callback == nullptr) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    std::lock_guard<std::mutex> g(S().mu);
    S().servers[Upper(name)] = callback;
    return 0;
}

int32_t BRLINK_DeInstallServer(const char* name) {
    if (name == nullptr) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    const std::string key = Upper(name);
    {
        std::lock_guard<std::mutex> g(S().mu);
        if (S().servers.erase(key) == 0) return BRLINK_ERR_NO_OWNER;
    }
    Post([key] { DropOwner(true, key, 0); }, true);
    return 0;
}

int32_t BRLINK_InstallClient(const char* name, BrlinkCallback callback, uint16_t* clientId) {
    if (name == nullptr || callback == nullptr || clientId == nullptr) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    std::lock_guard<std::mutex> g(S().mu);
    for (int tries = 0; tries < 65535; ++tries) {
        const uint16_t id = S().next_client++;
        if (S().next_client == 0) S().next_client = 1;
        if (id == 0 || S().clients.count(id) != 0) continue;
        S().clients[id] = ClientEntry{name, callback};
        *clientId = id;
        return 0;
    }
    return BRLINK_ERR_FULL;
}

int32_t BRLINK_DeInstallClient(uint16_t clientId) {
    if (!Running()) return BRLINK_ERR_ABSENT;
    {
        std::lock_guard<std::mutex> g(S().mu);
        if (S().clients.erase(clientId) == 0) return BRLINK_ERR_NO_OWNER;
    }
    Post([clientId] { DropOwner(false, {}, clientId); }, true);
    return 0;
}

int32_t BRLINK_FindServer(uint8_t* record, uint16_t length, BrlinkEvent*, uint16_t*) {
    if (!ValidCall(record, length, 40)) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    if (length > S().settings.buffer) return BRLINK_ERR_TOO_LONG;
    const uint16_t client = Get16(record + 1);
    if (ClientCallback(client) == nullptr) return BRLINK_ERR_NO_OWNER;
    Bytes copy(record, record + length);
    Post(
        [copy, client]() mutable {
            const std::string& own = S().settings.station;
            PutNameField(&copy[8], own);
            copy[0] = BRLINK_FIND_SERVER;
            for (auto& [name, address] : S().settings.peers) {
                if (name == Upper(own)) continue;
                if (Conn* c = Connect(address, Role::kFindOut, client)) {
                    c->deadline = NowMs() + kFindAnswerMs;
                    if (c->deadline == 0) c->deadline = 1;
                    Queue(*c, BRLINK_FRAME_FIND, copy.data(), copy.size());
                }
            }
            // The own station answers through the same rules, without a wire.
            Bytes local = copy;
            if (AnswerFind(local)) {
                PutNameField(&local[8], own);
                ToClientProfile(client, local);
            }
        },
        false);
    return 0;
}

int32_t BRLINK_LinkToServer(uint8_t* record, uint16_t length, BrlinkEvent* event,
                            uint16_t* status) {
    if (!ValidCall(record, length, 58)) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    const uint16_t client = Get16(record + 1);
    if (ClientCallback(client) == nullptr) return BRLINK_ERR_NO_OWNER;
    Bytes copy(record, record + length);
    Completion call{event, status, BRLINKSIM_LINK};
    Post(
        [copy, client, call]() mutable {
            const std::string station = NameField(&copy[8]);
            const uint16_t request = Get16(&copy[56]);
            Address a;
            Conn* c = StationAddress(station, &a) ? Connect(a, Role::kLinkOut, client) : nullptr;
            if (c == nullptr) {
                Bytes m = RejectMessage(client, request);
                Deliver(ClientCallback(client), m);
                Finish(nullptr, call, BRLINK_FAIL_NET);
                return;
            }
            c->link_call = call;
            c->request = request;
            c->deadline = NowMs() + kLinkAnswerMs;
            if (c->deadline == 0) c->deadline = 1;
            PutNameField(&copy[8], S().settings.station);
            copy[0] = BRLINK_LINK_TO_SERVER;
            Queue(*c, BRLINK_FRAME_LINK, copy.data(), copy.size());
        },
        false);
    return 0;
}

namespace {

int32_t Answer(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status,
               bool accept) {
    if (!ValidCall(message, length, 10)) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    Bytes copy(message, message + 10);
    Completion call{event, status, BRLINKSIM_ANSWER};
    Post(
        [copy, call, accept] {
            Conn* c = FindConn(Role::kLinkIn, Get16(&copy[1]));
            if (c == nullptr || c->linked || !c->delivered) {
                Finish(nullptr, call, BRLINK_FAIL_NET);
                return;
            }
            if (accept) {
                c->linked = true;
                c->deadline = 0;
            } else {
                c->delivered = false;
                c->close_after = true;
            }
            Queue(*c, accept ? BRLINK_FRAME_ACCEPT : BRLINK_FRAME_REJECT, copy.data(), copy.size(),
                  call);
        },
        false);
    return 0;
}

}  // namespace

int32_t BRLINK_AcceptLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return Answer(message, length, event, status, true);
}

int32_t BRLINK_RejectLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return Answer(message, length, event, status, false);
}

int32_t BRLINK_SendData(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    if (!ValidCall(buffer, length, 3)) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    if (length > S().settings.buffer) return BRLINK_ERR_TOO_LONG;
    Bytes copy(buffer, buffer + length);
    Completion call{event, status, BRLINKSIM_SEND};
    const uint16_t id = Get16(buffer + 1);
    Post(
        [copy = std::move(copy), call, id] {
            Conn* c = LinkOf(id);
            if (c == nullptr || !c->linked) {
                Finish(nullptr, call, BRLINK_FAIL_NET);
                return;
            }
            Queue(*c, BRLINK_FRAME_DATA, copy.data(), copy.size(), call);
        },
        false);
    return 0;
}

int32_t BRLINK_CloseLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    if (!ValidCall(message, length, 3)) return BRLINK_ERR_ARGUMENT;
    if (!Running()) return BRLINK_ERR_ABSENT;
    const uint16_t id = Get16(message + 1);
    Completion call{event, status, BRLINKSIM_CLOSE};
    Post(
        [call, id] {
            Conn* c = LinkOf(id);
            if (c == nullptr) {
                Finish(nullptr, call, BRLINK_FAIL_NET);
                return;
            }
            // Nothing more is delivered on a link its owner closed.
            c->delivered = false;
            c->linked = false;
            c->role = c->role == Role::kLinkOut ? Role::kFindOut : c->role;
            c->close_after = true;
            const Completion pending = c->link_call;
            c->link_call = {};
            Finish(nullptr, pending, BRLINK_FAIL_REMOVED);
            Queue(*c, BRLINK_FRAME_CLOSE, nullptr, 0, call);
        },
        false);
    return 0;
}

void BRLINKSIM_Withhold(int kind) {
    S().withhold.store(kind);
    if (kind != BRLINKSIM_NONE || !Running()) return;
    Post(
        [] {
            std::vector<Held> all;
            all.swap(S().held);
            for (Held& h : all)
                Complete(h.completion, h.value);
        },
        true);
}

uint32_t BRLINKSIM_Held(void) {
    if (!Running()) return 0;
    uint32_t n = 0;
    Post([&n] { n = static_cast<uint32_t>(S().held.size()); }, true);
    return n;
}

uint32_t BRLINKSIM_BadFrames(void) {
    return S().bad_frames.load();
}

uint32_t BRLINKSIM_AcceptCalls(void) {
    return S().accept_calls.load();
}

void BRLINKSIM_Reset(void) {
    State& s = S();
    if (Running()) {
        Post(
            [] {
                std::vector<int> fds;
                for (auto& [fd, c] : S().conns)
                    fds.push_back(fd);
                for (int fd : fds)
                    Drop(fd, BRLINK_FAIL_REMOVED, false);
                std::vector<Held> all;
                all.swap(S().held);
                for (Held& h : all)
                    Complete(h.completion, BRLINK_FAIL_REMOVED);
            },
            true);
        s.stop.store(true);
        s.thread.join();
        std::lock_guard<std::mutex> g(s.mu);
        ::close(s.epfd);
        ::close(s.wakefd);
        ::close(s.listenfd);
        s.epfd = s.wakefd = s.listenfd = -1;
        s.started = false;
        s.thread_id = {};
        s.work.clear();
        s.finished = s.posted;
    }
    std::lock_guard<std::mutex> g(s.mu);
    s.servers.clear();
    s.clients.clear();
    s.settings_read = false;
    g_least_buffer.store(0);
    s.withhold.store(BRLINKSIM_NONE);
    s.bad_frames.store(0);
    s.accept_calls.store(0);
    s.listen_reported = false;
    s.twin_reported = false;
    s.full_reported = false;
    s.limit_reported = false;
    s.kept_reported = false;
    s.listen_paused = false;
    {
        std::lock_guard<std::mutex> r(R().mu);
        R().receiver = nullptr;
        R().pending.clear();
    }
    s.next_client = 1;
    s.next_link = 1;
    s.cv.notify_all();
}

}  // extern "C"
