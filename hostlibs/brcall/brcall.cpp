/*
 * Implements the host's call library as one settings record behind a mutex plus two fixed tables
 * of entry functions. Each entry takes a copy of the settings through Current(), so no lock is
 * held while the file is read or a host callback runs. The configuration entries parse the INI
 * file anew into ordered sections on every call, then match sections and keys without regard to
 * ASCII case. Panel, error and progress texts pass through Print, which sends them to the print
 * function, to standard output or nowhere, depending on whether a host callback gets them. The
 * exported setters only change the settings under the lock.
 */
#include "brcall.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A version of 0 means no host is installed; the callbacks are used only while version is
// non-zero.
struct Host {
    uint16_t version = 0;
    BRCALL_PANEL_FN panel = nullptr;
    BRCALL_ERROR_FN error = nullptr;
    void* context = nullptr;
};

// version -1 lets LinkVersion fall back to the host and file rule; path_set separates a path set
// to empty from no path, so an empty set path still wins over BRCALL_INI and gives no file.
struct Settings {
    Host host;
    bool path_set = false;
    std::string path;
    int32_t version = -1;
    bool section_entry = true;
    std::string language = "EN";
    BRCALL_PRINT_FN print = nullptr;
    void* print_context = nullptr;
};

std::mutex g_mutex;
Settings g_settings;

// Returns a copy, so the lock is released before callers do file I/O or call a host callback that
// may call back into this library.
Settings Current() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_settings;
}

std::string IniPath(const Settings& s) {
    if (s.path_set) return s.path;
    const char* env = std::getenv("BRCALL_INI");
    return env ? env : "";
}

// The print function gets every call; standard output only those that no
// callback of the installed host receives (its panel would show them twice).
void Print(const Settings& s, const char* kind, const char* text, bool host_receives) {
    if (s.print) {
        s.print(s.print_context, kind, text ? text : "");
        return;
    }
    if (host_receives) return;
    std::printf("BRCALL %s: %s\n", kind, text ? text : "");
    std::fflush(stdout);
}

// ---- the configuration file ------------------------------------------------

using Entry = std::pair<std::string, std::string>;
struct Section {
    std::string name;
    std::vector<Entry> entries;
};

// Every byte up to the space, tabs and CR included, counts as blank; the unsigned cast keeps UTF-8
// bytes above 127 from being trimmed as negative chars.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// Only ASCII a to z are folded, so "Main" matches "MAIN" but non-ASCII letters must match exactly;
// a null name never matches.
bool SameName(const std::string& a, const char* b) {
    if (b == nullptr || a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// True the first time a text is reported: the file is read on every call.
bool FirstReport(const std::string& text) {
    // The key holds path and line number, so the same fault on another line or in another file is
    // reported again; the set only grows.
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    return reported.insert(text).second;
}

// Reads the whole file again; an unreadable file has no sections.
std::vector<Section> ReadIni() {
    std::vector<Section> sections;
    const std::string path = IniPath(Current());
    if (path.empty()) return sections;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool first = true;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The UTF-8 byte order mark is removed only from the first line.
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        if (line.find('\0') != std::string::npos) {
            // A NUL would end the value early in the section's buffer and
            // shift every later pair: the line is refused whole.
            const std::string text =
                path + ":" + std::to_string(number) + ": NUL byte in the line, line ignored";
            if (FirstReport(text)) Print(Current(), "error", text.c_str(), false);
            continue;
        }
        const std::string t = Trim(line);
        if (t.empty()) continue;
        // The name is the trimmed text between '[' and the first ']', the rest of the line being
        // dropped: "[ Main ] x" gives close 7, substr(1, 6) " Main ", name "Main". Without ']' the
        // rest of the line is the name.
        if (t.front() == '[') {
            const size_t close = t.find(']');
            sections.push_back(Section{Trim(t.substr(1, close == std::string::npos ? std::string::npos
                                                                                    : close - 1)),
                                       {}});
            continue;
        }
        if (sections.empty()) continue;  // lines before the first section belong to none
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            // A comment line such as "; note" lands here as a key with an empty value.
            sections.back().entries.emplace_back(t, std::string());
        } else {
            sections.back().entries.emplace_back(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
        }
    }
    return sections;
}

// With duplicate section names only the first in file order is ever found.
const Section* FindSection(const std::vector<Section>& sections, const char* name) {
    for (const Section& s : sections) {
        if (SameName(s.name, name)) return &s;
    }
    return nullptr;
}

// ---- entries -----------------------------------------------------------------

// The version word BREM_LINK answers.
uint16_t LinkVersion(const Settings& s) {
    // A value set with BRCALL_SetVersion wins even when it is 0.
    if (s.version >= 0) return static_cast<uint16_t>(s.version);
    if (s.host.version != 0) return s.host.version;
    return IniPath(s).empty() ? 0 : 0x700;
}

uint16_t PanelMessage(const char* text, const char* source, uint16_t level) {
    const Settings s = Current();
    const Host& host = s.host;
    Print(s, "panel", text, host.version != 0 && host.panel != nullptr);
    // Without an installed host the library answers as the host itself (a
    // program that starts the archive on BRCALL_INI alone): the line just
    // printed is its panel, and the message was shown, not missed.
    if (host.version == 0) return LinkVersion(s) != 0 ? 1 : 0;
    // An installed host without a panel callback has not taken the message.
    if (!host.panel) return 0;
    return host.panel(host.context, text ? text : "", source ? source : "", level);
}

void ReportError(const char* text, const char* source) {
    const Settings s = Current();
    const Host& host = s.host;
    Print(s, "error", text, host.version != 0 && host.error != nullptr);
    if (host.version == 0 || !host.error) return;
    host.error(host.context, text ? text : "", source ? source : "");
}

// The enumeration of entry 2 belongs to the calling thread.
thread_local std::vector<Entry> t_enum;
thread_local size_t t_enum_next = 0;

// A start copies the section's entries into the thread's own list, so the returned pointers stay
// valid until this thread starts again; going on before any start returns 0 because the list is
// empty.
int32_t EnumSection(int32_t first, const char** value, const char** key, const char* section) {
    if (first != 0) {
        const std::vector<Section> sections = ReadIni();
        const Section* s = FindSection(sections, section);
        t_enum = s ? s->entries : std::vector<Entry>{};
        t_enum_next = 0;
        if (s == nullptr) return 0;
    }
    // Once the list is used up, every further call returns 0 until a new start.
    if (t_enum_next >= t_enum.size()) return 0;
    const Entry& e = t_enum[t_enum_next++];
    if (key) *key = e.first.c_str();
    if (value) *value = e.second.c_str();
    return 1;
}

void Progress(const char* text) {
    // A host has no callback for progress texts: the stand-in shows them.
    Print(Current(), "progress", text, false);
}

uint32_t GetString(uint32_t size, char* buffer, const char* default_text, const char* key,
                   const char* section) {
    // A zero size or null buffer writes nothing and returns 0.
    if (size == 0 || buffer == nullptr) return 0;
    std::string value = default_text ? default_text : "";
    const std::vector<Section> sections = ReadIni();
    if (const Section* s = FindSection(sections, section)) {
        for (const Entry& e : s->entries) {
            if (SameName(e.first, key)) {
                value = e.second;
                break;
            }
        }
    }
    // Example: size 4 and value "hello" give n 3, the buffer "hel" plus NUL, and the result 3.
    const size_t n = std::min<size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

// The identifier word is always 0; a one-letter code leaves code[1] NUL and a longer one is cut to
// two letters.
int32_t Language(uint16_t* word, char* code) {
    const std::string lang = Current().language;
    if (word) *word = 0;
    if (code) {
        code[0] = lang.size() > 0 ? lang[0] : '\0';
        code[1] = lang.size() > 1 ? lang[1] : '\0';
        code[2] = '\0';
    }
    return 1;
}

const char* ConfigFileName() {
    // Stays valid until the thread's next call.
    thread_local std::string name;
    name = IniPath(Current());
    return name.c_str();
}

int32_t GetSection(int32_t* capacity, char* buffer, const char* section) {
    if (capacity == nullptr) return 0;
    const std::vector<Section> sections = ReadIni();
    const Section* s = FindSection(sections, section);
    if (s == nullptr) return 0;
    // One byte for the closing empty string plus key, NUL, value and NUL per entry: one entry "a"
    // = "bc" needs 1 + 2 + 3 = 6.
    size_t needed = 1;
    for (const Entry& e : s->entries)
        needed += e.first.size() + 1 + e.second.size() + 1;
    // A null buffer or negative capacity works as a size query: the needed size is written and 0
    // returned.
    if (buffer == nullptr || *capacity < 0 || static_cast<size_t>(*capacity) < needed) {
        *capacity = static_cast<int32_t>(needed);
        return 0;
    }
    char* p = buffer;
    for (const Entry& e : s->entries) {
        std::memcpy(p, e.first.c_str(), e.first.size() + 1);
        p += e.first.size() + 1;
        std::memcpy(p, e.second.c_str(), e.second.size() + 1);
        p += e.second.size() + 1;
    }
    *p = '\0';
    return 1;
}

// Zero-initialised, so the reserved slots stay null; with_section false leaves slot 27 null as
// well.
BRCALL_SERVICE MakeService(bool with_section) {
    BRCALL_SERVICE s{};
    s.PanelMessage = &PanelMessage;
    s.ReportError = &ReportError;
    s.EnumSection = &EnumSection;
    s.Progress = &Progress;
    s.GetString = &GetString;
    s.Language = &Language;
    s.ConfigFileName = &ConfigFileName;
    s.GetSection = with_section ? &GetSection : nullptr;
    return s;
}

// Both tables are built once; BRCALL_GetService picks one per call, so switching entry 27 needs no
// rebuild.
const BRCALL_SERVICE g_service = MakeService(true);
const BRCALL_SERVICE g_service_old = MakeService(false);

}  // namespace

// Slot n lies at n pointer widths, so moving or inserting a field in the struct stops the build
// here.
static_assert(offsetof(BRCALL_SERVICE, EnumSection) == 2 * sizeof(void*));
static_assert(offsetof(BRCALL_SERVICE, Progress) == 5 * sizeof(void*));
static_assert(offsetof(BRCALL_SERVICE, GetString) == 7 * sizeof(void*));
static_assert(offsetof(BRCALL_SERVICE, Language) == 9 * sizeof(void*));
static_assert(offsetof(BRCALL_SERVICE, ConfigFileName) == 10 * sizeof(void*));
static_assert(offsetof(BRCALL_SERVICE, GetSection) == 27 * sizeof(void*));

extern "C" uint16_t BREM_LINK(void) {
    return LinkVersion(Current());
}

extern "C" const BRCALL_SERVICE* BRCALL_GetService(void) {
    return Current().section_entry ? &g_service : &g_service_old;
}

extern "C" void BRCALL_InstallHost(uint16_t version, BRCALL_PANEL_FN panel, BRCALL_ERROR_FN error,
                                   void* context) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Version 0 resets the whole host, dropping callbacks and context together.
    g_settings.host = version ? Host{version, panel, error, context} : Host{};
}

extern "C" void BRCALL_SetIniPath(const char* path) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_settings.path_set = path != nullptr;
    g_settings.path = path ? path : "";
}

extern "C" void BRCALL_SetVersion(int32_t version) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Only the low 16 bits are kept: 0x10700 is stored as 0x0700; any negative value restores -1.
    g_settings.version = version < 0 ? -1 : (version & 0xFFFF);
}

extern "C" void BRCALL_SetSectionEntry(int32_t present) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_settings.section_entry = present != 0;
}

extern "C" void BRCALL_SetLanguage(const char* code) {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Null restores "EN"; an empty string is kept and makes entry 9 answer an empty code.
    g_settings.language = code ? code : "EN";
}

extern "C" void BRCALL_SetPrint(BRCALL_PRINT_FN print, void* context) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_settings.print = print;
    g_settings.print_context = context;
}
