/*
 * Gathers the install and data locations and manages the program's name=value settings file. The
 * constructor reads the registry values and special folders, creates the per-user program
 * directory, picks the settings file name inside it, and then Load reads that file into lines_.
 * Save, which the destructor also runs, writes lines_ back whole. Load records in load_ok_ whether
 * an existing file was read in full, and Save refuses to write when it was not. Value and SetValue
 * work only on the lines in memory, so a change reaches the disk only through Save.
 */
#include "common/Bremconfig.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/CodePage.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

namespace kelda {

namespace {

constexpr const char* kProductKey = "Software\\Trevo\\Brem";
constexpr const char* kLogKey = "Software\\Trevo\\Log";

std::string Slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

std::string WithSlash(std::string s) {
    // An empty text stays empty, so a folder that could not be found does not turn into "/".
    if (!s.empty() && s.back() != '/') s.push_back('/');
    return s;
}

// A directory value from the registry file: '\' read as '/', trailing '/'.
void ReadDirectory(const char* key, const char* name, std::string* field) {
    std::string value;
    // On failure the field keeps the value it had before the call.
    if (platform::RegistryReadString(key, name, &value) == platform::kRegistryOk) {
        *field = WithSlash(Slashes(std::string(platform::TrimBlanks(value))));
    }
}

// Strict UTF-8 check: the settings file is UTF-8, and a file that is not is
// not ours to rewrite. The decoder marks malformed bytes with U+FFFD; a real
// U+FFFD in the text is its own three-byte form.
bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        char32_t cp;
        const size_t n = platform::DecodeUtf8(text, &cp);
        if (cp == platform::kReplacementChar && text.substr(0, n) != "\xEF\xBF\xBD") return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace

BremConfig::BremConfig(const std::string& fileName) {
    std::string value;
    if (platform::RegistryReadString(kProductKey, "Product", &value) == platform::kRegistryOk) {
        product_ = std::string(platform::TrimBlanks(value));
    }
    computer_name_ = platform::GetComputerName();
    local_app_data_ = WithSlash(platform::GetSpecialFolder(platform::SpecialFolder::kLocalAppData));
    app_data_ = WithSlash(platform::GetSpecialFolder(platform::SpecialFolder::kRoamingAppData));
    ReadDirectory(kProductKey, "App Directory", &app_dir_);
    ReadDirectory(kProductKey, "Cfg Directory", &cfg_dir_);
    ReadDirectory(kLogKey, "LogPath", &log_dir_);

    const std::string exe = platform::GetExecutableBaseName();
    if (!app_data_.empty() && !exe.empty()) {
        const std::string dir = app_data_ + "Trevo/" + exe + "/Trevo/Brem/";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // If the directory cannot be created, program_data_dir_ stays empty and so does
        // config_file_. Load then does nothing, and Save returns -1.
        if (!ec) program_data_dir_ = dir;
    }
    if (!program_data_dir_.empty()) {
        const std::string name = std::string(platform::TrimBlanks(fileName));
        if (!name.empty()) {
            config_file_ = program_data_dir_ + Slashes(name);
        } else if (!exe.empty()) {
            config_file_ = program_data_dir_ + exe + ".cfg";
        }
    }
    Load();
}

BremConfig::~BremConfig() {
    Save();
}

void BremConfig::Load() {
    if (config_file_.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(config_file_, ec)) {
        if (ec) load_ok_ = false;  // cannot tell: do not risk overwriting
        return;
    }
    std::ifstream in(config_file_, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that exists but cannot be opened leaves the stream failed without eof, so it counts
    // as a failed load.
    if (!in.good() && !in.eof()) {
        load_ok_ = false;
        return;
    }
    // The three-byte mark is dropped on reading, and Save does not write it back.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!IsValidUtf8(text) || text.find('\0') != std::string::npos) {
        load_ok_ = false;
        return;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Lines are split on '\n' and a trailing '\r' is removed, so "x=1\r\ny=2\n" gives "x=1" and
    // "y=2". A final newline adds no empty last line, but "a\n\nb" keeps its empty middle line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // lines_ is replaced only after every check has passed, so a failed load leaves it empty.
    lines_ = std::move(lines);
}

int BremConfig::Save() const {
    if (config_file_.empty()) return -1;
    if (!load_ok_) return -2;
    // The file is truncated before the lines are written, and each line ends in '\n' alone, so a
    // file with CRLF endings is saved with LF endings.
    std::ofstream out(config_file_, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines_)
        out << line << '\n';
    out.flush();
    return out.good() ? 0 : -3;
}

std::string BremConfig::Value(const std::string& name) const {
    for (const std::string& line : lines_) {
        // The character after the name must be '='. With name "a", the line "ab=1" does not match,
        // and the line "a=" yields an empty value, the same result as a missing name.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == '=') {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

void BremConfig::SetValue(const std::string& name, const std::string& value) {
    for (std::string& line : lines_) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == '=') {
            line = name + "=" + value;
            return;
        }
    }
    // Names not yet present go to the end, in the order they are set.
    lines_.push_back(name + "=" + value);
}

std::string BremConfig::ExpandPath(const std::string& cfgDirectory, const std::string& path) {
    std::string p = Slashes(std::string(platform::TrimBlanks(path)));
    if (p.empty()) return p;
    const bool absolute = p[0] == '/';
    // Any ':' counts as drive form, so "C:/x" is left without a directory prefix.
    const bool drive = p.find(':') != std::string::npos;
    // Example: cfgDirectory "/etc/brem" with path "logs\a.txt" gives "/etc/brem/logs/a.txt". With
    // an empty cfgDirectory the path stays relative, and absolute() then resolves it against the
    // current directory.
    if (!absolute && !drive) p = WithSlash(Slashes(cfgDirectory)) + p;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(p, ec);
    // If absolute() fails, the joined path is still normalised, even though it may be relative.
    if (ec) full = p;
    return full.lexically_normal().string();
}

}  // namespace kelda
