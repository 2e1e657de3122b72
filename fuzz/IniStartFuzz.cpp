// Archive lists and a definition file through the whole configuration start:
// whatever the lines say, the start must end with 0 or -1, never crash, and
// leave nothing outside its own scratch directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/Ini.h"
#include "engine/IniDecl.h"
#include "tests/engine/ConfigState.h"
#include "tests/engine/FakeConfigHost.h"

namespace {

// The first byte of a list line picks its key modulo these 16 names; a line starting with 'A' (65)
// picks 65 % 16 = 1, "WriteArchives", and the rest of the line is its value.
const char* const kListKeys[] = {"Archives",    "WriteArchives", "ReadArchives", "NetArchives",
                                 "SlaveArchives", "Merging",     "NoMerging",    "PackVersion",
                                 "Backup",      "Synchro",       "MinMergeDays", "TypeAlias",
                                 "BArchives",   "DezaArcType",   "UTCTime",      "Master"};

std::string Scratch() {
    // The lambda runs once per process; mkdtemp fills in the X's with a new unique name, and
    // either call failing aborts the run.
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "kelda-fuzz-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) std::abort();
        // Relative paths of the lines resolve here.
        if (::chdir(t.c_str()) != 0) std::abort();
        return t;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* host = new kelda_test::FakeConfigHost(0x700);
    const std::string dir = Scratch();
    std::string text(reinterpret_cast<const char*>(data), size);
    // A 0x01 byte splits the input into list lines before it and definition-file text after it;
    // without it, all of the input is list lines and the definition file is empty.
    const size_t split = text.find('\x01');
    std::string lists = text.substr(0, split);
    const std::string defs = split == std::string::npos ? std::string() : text.substr(split + 1);
    // No path may leave the scratch directory.
    for (char& c : lists) {
        // Dots are replaced too, so no ".." step survives in a list value.
        if (c == '/' || c == '\\' || c == '.') c = '_';
    }
    // The fixed pair comes first, so one archive list exists whatever the lines say.
    kelda_test::FakeConfigHost::Pairs pairs{{"WriteArchives", "FZ,,fz"}};
    size_t start = 0;
    while (start < lists.size()) {
        size_t end = lists.find('\n', start);
        if (end == std::string::npos) end = lists.size();
        const std::string line = lists.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const unsigned char k = static_cast<unsigned char>(line[0]);
        pairs.emplace_back(kListKeys[k % (sizeof kListKeys / sizeof kListKeys[0])], line.substr(1));
    }
    const std::string def_file = dir + "/fz.def";
    {
        // Truncation makes each input replace the previous input's definition file.
        std::ofstream out(def_file, std::ios::binary | std::ios::trunc);
        out << defs;
    }
    pairs.emplace_back("Variables", def_file);
    host->Set("KELDA", pairs);

    kelda::Ini ini;
    kelda::IniDeclarations decls;
    ini.SetDeclSink(&decls);
    ini.SetProgressSwitch(false);
    const int32_t r = ini.Start("fuzz.ini");
    // Any other result aborts, which the fuzzer reports as a crash.
    if (r != 0 && r != -1) std::abort();
    // The host is reused across inputs; its section is replaced by Set on each run, and the
    // configuration state is reset here.
    kelda_test::ResetConfigState();
    return 0;
}
