/*
 * Answers registry queries by scanning an INI file line by line. It looks for a section whose
 * folded name equals the folded key, then for the first line in it whose folded name equals the
 * wanted name. FoldKey and FoldName bring both sides to one form, so the file and the caller may
 * differ in case, separators and root prefix. RegistryReadString only picks the file and
 * delegates; nothing is cached between calls.
 */
#include "platform/Registry.h"

#include <cstdlib>
#include <fstream>

#include "platform/CodePage.h"

namespace platform {

namespace {

// Folds a key path or value name for comparison: ASCII upper case, '/' for
// '\', no leading or doubled separators, root prefix dropped.
std::string FoldKey(std::string_view key) {
    // Example: " hklm\Software\\Trevo/ " becomes "HKLM/SOFTWARE/TREVO" in the loop, and
    // "SOFTWARE/TREVO" once the root is dropped.
    std::string out;
    for (char c : TrimBlanks(key)) {
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out.push_back(c);
    }
    // Trailing separators are removed so that "A/B/" and "A/B" match.
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    // Only the first matching root is removed. A path that is just the root name with no separator
    // after it keeps that name.
    for (std::string_view root : {"HKEY_LOCAL_MACHINE/", "HKLM/"}) {
        if (out.compare(0, root.size(), root) == 0) {
            out.erase(0, root.size());
            break;
        }
    }
    return out;
}

// Value names are only trimmed and upper-cased; '\' and '/' stay distinct here.
std::string FoldName(std::string_view name) {
    std::string out(TrimBlanks(name));
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string RegistryFilePath() {
    const char* env = std::getenv("KELDA_REGISTRY");
    // An empty variable counts as unset.
    if (env != nullptr && *env != '\0') return env;
    return "/etc/kelda/registry.ini";
}

int RegistryReadString(std::string_view key, std::string_view name, std::string* value) {
    return RegistryReadStringFrom(RegistryFilePath(), key, name, value);
}

int RegistryReadStringFrom(const std::string& file, std::string_view key, std::string_view name,
                           std::string* value) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives kRegistryNoFile and leaves value untouched.
    if (!in) return kRegistryNoFile;
    const std::string want_key = FoldKey(key);
    const std::string want_name = FoldName(name);
    bool in_key = false;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::string_view l = line;
        // A UTF-8 byte order mark is skipped on the first line only.
        if (first && l.substr(0, 3) == "\xEF\xBB\xBF") l.remove_prefix(3);
        first = false;
        l = TrimBlanks(l);
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l.front() == '[') {
            const size_t close = l.find(']');
            // Every section header sets in_key afresh, so a name is looked for only up to the next
            // header. A header without ']' never matches, and a later section with the same key is
            // searched again.
            in_key = close != std::string_view::npos && FoldKey(l.substr(1, close - 1)) == want_key;
            continue;
        }
        if (!in_key) continue;
        // The line is split at the first '=', so names cannot hold '=' but values can.
        const size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view n = TrimBlanks(l.substr(0, eq));
        // Quotes come off only when both ends have one; a lone leading quote stays part of the
        // name.
        if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
        if (FoldName(n) != want_name) continue;
        std::string_view v = TrimBlanks(l.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The first match in file order wins; later duplicates are never reached.
        value->assign(v);
        return kRegistryOk;
    }
    // A read error, as opposed to reaching the end of the file, is reported as kRegistryNoFile.
    return in.bad() ? kRegistryNoFile : kRegistryNotFound;
}

}  // namespace platform
