/*
 * Loads a database driver library by its kind text, checks its version, hooks its two log
 * callbacks and asks it for a driver object, falling back on every failure to one shared static
 * default object. The callbacks first offer each line to DriverLines::Hold, and only when no
 * DriverLines object lives on the calling thread do they post or log it directly. OpenDriverObject
 * wraps the driver's GetBRDB call in such an object, so the lines of a failed open become its
 * reason text. DriverTargetText gives a readable target with any password removed, and
 * UnloadDriver releases a non-static object before it frees the library.
 */
#include "database/DbDriver.h"

#include <cctype>
#include <string>

#include "engine/Ini.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/Deb.h"

namespace kelda {

namespace {

// Configuration message numbers passed to IniErrF by LoadDriver.
constexpr int kMsgNoDriver = 126;
constexpr int kMsgDriverVersion = 127;
constexpr int kMsgDriverOpen = 128;

constexpr const char* kSourceDezur = "DEZUR";

// The innermost DriverLines of this thread.
thread_local DriverLines* t_lines = nullptr;

// The driver's panel lines go to the control panel and the log, and its file
// lines to the program log, each labelled with the driver that wrote them.
template <const char* const* Source>
void DriverPanelLog(uint16_t level, const char* /*format*/, const char* text) {
    // Hold answers true when a DriverLines object is live on this thread; the line is then kept
    // there and not posted.
    if (DriverLines::Hold(level, text, *Source, true)) return;
    PostMessage(level, text != nullptr ? text : "", *Source);
}

template <const char* const* Source>
void DriverFileLog(uint16_t level, const char* /*format*/, const char* text) {
    if (DriverLines::Hold(level, text, *Source, false)) return;
    WriteLog(level, text != nullptr ? text : "", *Source);
}

// Named pointer constants: their addresses are the template arguments that give one callback
// instantiation per driver source, which a string literal could not be.
constexpr const char* const kDezurSource = kSourceDezur;
constexpr const char* const kVurizSource = kSourceVuriz;

// Case-insensitive, so "dezur" matches; any other kind is treated as VURIZ for log sources and
// target text.
bool IsDezur(const std::string& kind) {
    std::string k;
    for (char c : kind) k += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k == "DEZUR";
}

// isStatic keeps UnloadDriver and OpenDriverObject from releasing it; openFailed makes every
// caller treat it as not open.
BRDB* MakeDefaultBrdb() {
    BRDB* b = new BRDB;
    b->isStatic = 1;
    b->openFailed = 1;
    return b;
}

}  // namespace

// Objects must end in reverse order of creation on the same thread, as stack objects do, so that
// t_lines returns to the outer one.
DriverLines::DriverLines() : outer_(t_lines) {
    t_lines = this;
}

DriverLines::~DriverLines() {
    t_lines = outer_;
    // Lines never taken go out on destruction, to the panel or the log as they came.
    for (const Line& l : lines_) {
        if (l.panel)
            PostMessage(l.level, l.text, l.source);
        else
            WriteLog(l.level, l.text, l.source);
    }
}

std::string DriverLines::Take() {
    std::string text;
    for (const Line& l : lines_) {
        // One line: an engine's message of several lines ("...failed: No such
        // file or directory\n\tIs the server running ...") reads on.
        std::string line;
        // Runs of blanks fold into one space: "failed:\n\tIs" becomes "failed: Is"; the held lines
        // "x" and "y " become "x; y".
        for (const char c : l.text) {
            const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
            if (!blank)
                line += c;
            else if (!line.empty() && line.back() != ' ')
                line += ' ';
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!text.empty()) text += "; ";
        text += line;
    }
    // Cleared so that the destructor does not write the taken lines again.
    lines_.clear();
    return text;
}

bool DriverLines::Hold(uint16_t level, const char* text, const char* source, bool panel) {
    if (t_lines == nullptr) return false;
    // The text is copied, so the driver may reuse its buffer after the callback returns; a null
    // text is kept as empty.
    t_lines->lines_.push_back(Line{level, text != nullptr ? text : "", source, panel});
    return true;
}

// Function-local static: it is made once and thread-safely on first use.
BRDB* DefaultBrdb() {
    // Never destroyed: queues, channels and variables may point at it until
    // the process ends.
    static BRDB* b = MakeDefaultBrdb();
    return b;
}

BRDB_CHAN* DefaultBrdbChan() {
    return DefaultBrdb()->OpenChan(0, 0);
}

uint32_t DriverVersion(void* module) {
    auto ver = reinterpret_cast<BRDB_GETVER>(platform::GetLibrarySymbol(module, "GetBRDBVer"));
    // Only the low 16 bits count; LoadDriver reads the high byte as major and the low byte as
    // minor, so 0x0207 gives 2.7.
    return ver != nullptr ? ver() & 0xFFFFu : 0;
}

BRDB* OpenDriverObject(const DriverTarget& target, void* module, std::string* reason) {
    reason->clear();
    auto get = reinterpret_cast<BRDB_GET>(platform::GetLibrarySymbol(module, "GetBRDB"));
    if (get == nullptr) {
        *reason = "the library has no GetBRDB";
        return nullptr;
    }
    BRDB* db = nullptr;
    {
        // The driver's lines of a failed open are its reason.
        DriverLines lines;
        // The DriverLines scope covers just this call, so Take collects exactly the lines the open
        // wrote.
        db = get(target.dbName.c_str(), target.dbPath.c_str(), target.options);
        *reason = lines.Take();
    }
    if (db != nullptr && db->openFailed == 0) {
        // The lines of an open that succeeded in the end are news of their own.
        if (!reason->empty()) WriteLog(kLevelNote, *reason, IsDezur(target.kind) ? kSourceDezur : kSourceVuriz);
        reason->clear();
        return db;
    }
    // A failure never leaves the reason empty.
    if (reason->empty()) *reason = db == nullptr ? "no driver object" : "the driver gave no reason";
    // The object belongs to the library: it goes before the library does.
    if (db != nullptr && db->isStatic == 0) db->Release();
    return nullptr;
}

std::string DriverTargetText(const DriverTarget& target) {
    if (IsDezur(target.kind)) {
        std::string file = target.dbPath;
        if (!file.empty() && file.back() != '/') file.push_back('/');
        // For example, path "/data" and name "plant" give "/data/plant.sqlite".
        return file + target.dbName + ".sqlite";
    }
    // A connection string of keyword = value pairs, or a URI: the password's
    // value goes, whatever else it says.
    const std::string& in = target.dbPath;
    std::string out;
    const std::string uriUser = "://";
    const size_t scheme = in.find(uriUser);
    if (in.rfind("postgresql://", 0) == 0 || in.rfind("postgres://", 0) == 0) {
        const size_t at = in.find('@', scheme);
        const size_t colon = in.find(':', scheme + uriUser.size());
        out = at != std::string::npos && colon != std::string::npos && colon < at
                  ? in.substr(0, colon) + in.substr(at)
                  : in;
        const size_t pw = out.find("password=");
        if (pw != std::string::npos) {
            const size_t end = out.find('&', pw);
            // A password= parameter goes together with its following '&': "?password=x&sslmode=y"
            // becomes "?sslmode=y".
            out.erase(pw, end == std::string::npos ? std::string::npos : end - pw + 1);
        }
    } else {
        // Keyword = value pairs, with quoted values (backslash escapes included) kept whole:
        // "host=h password='a b' dbname=d" gives "host=h dbname=d".
        size_t i = 0;
        while (i < in.size()) {
            while (i < in.size() && in[i] == ' ') ++i;
            const size_t keyStart = i;
            while (i < in.size() && in[i] != '=' && in[i] != ' ') ++i;
            std::string key = in.substr(keyStart, i - keyStart);
            while (i < in.size() && in[i] == ' ') ++i;
            std::string pair = key;
            if (i < in.size() && in[i] == '=') {
                ++i;
                while (i < in.size() && in[i] == ' ') ++i;
                const size_t valueStart = i;
                if (i < in.size() && in[i] == '\'') {
                    for (++i; i < in.size() && in[i] != '\''; ++i)
                        if (in[i] == '\\') ++i;
                    if (i < in.size()) ++i;
                } else {
                    while (i < in.size() && in[i] != ' ') ++i;
                }
                pair += "=" + in.substr(valueStart, i - valueStart);
            }
            // Reached only after trailing blanks, where no key is left.
            if (key.empty() && pair.empty()) break;
            if (key == "password") continue;
            if (!out.empty()) out += ' ';
            out += pair;
        }
    }
    return out + " (" + target.dbName + ")";
}

BRDB* LoadDriver(const DriverTarget& target, void** module, std::string* openError) {
    *module = platform::LoadLibraryByName(target.kind);
    if (*module == nullptr) {
        TheIni().IniErrF(kMsgNoDriver, target.kind);
        return DefaultBrdb();
    }
    const uint32_t version = DriverVersion(*module);
    const uint32_t major = version >> 8, minor = version & 0xFF;
    // The major version must match exactly, while any minor version at or above the required one
    // is accepted.
    if (major != kBrdbVersionMajor || minor < kBrdbVersionMinor) {
        TheIni().IniErrF(kMsgDriverVersion, target.kind, major, minor, kBrdbVersionMajor,
                         kBrdbVersionMinor);
        platform::FreeLibraryHandle(*module);
        *module = nullptr;
        return DefaultBrdb();
    }
    const bool dezur = IsDezur(target.kind);
    // Each hook is installed only when the library exports its setter; missing setters leave the
    // driver's logging as it is.
    if (auto set = reinterpret_cast<BRDB_SETLOG>(
            platform::GetLibrarySymbol(*module, "SetBRDBBremLog")))
        set(dezur ? &DriverPanelLog<&kDezurSource> : &DriverPanelLog<&kVurizSource>);
    if (auto set = reinterpret_cast<BRDB_SETLOG>(
            platform::GetLibrarySymbol(*module, "SetBRDBFileLog")))
        set(dezur ? &DriverFileLog<&kDezurSource> : &DriverFileLog<&kVurizSource>);
    std::string reason;
    if (BRDB* db = OpenDriverObject(target, *module, &reason)) return db;
    // With openError, the library stays loaded for a later OpenDriverObject and nothing is
    // reported.
    if (openError != nullptr) {
        *openError = reason;
        return DefaultBrdb();
    }
    // Otherwise message 128 is raised and the driver's reason is logged before the library goes.
    TheIni().IniErrF(kMsgDriverOpen, target.name);
    WriteLog(kLevelError1, reason, dezur ? kSourceDezur : kSourceVuriz);
    platform::FreeLibraryHandle(*module);
    *module = nullptr;
    return DefaultBrdb();
}

void UnloadDriver(void** module, BRDB** driver) {
    // The object is released before the library is freed, since its code lives in that library;
    // the static default is never released.
    if (*driver != nullptr && (*driver)->isStatic == 0) {
        (*driver)->Release();
        *driver = DefaultBrdb();
    }
    if (*module != nullptr) {
        platform::FreeLibraryHandle(*module);
        *module = nullptr;
    }
}

}  // namespace kelda
