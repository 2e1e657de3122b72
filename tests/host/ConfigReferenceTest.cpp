// The configuration reference (docs/configuration.md) against the code and
// the examples: every key it names in its [KELDA] tables is a keyword of the
// configuration reader, every key of its [BRLINK] table one the link library
// reads, and every key the example plants use is named in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "engine/Ini.h"
#include "platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The host version word kelda-host gives by default.
constexpr uint16_t kHostVersion = 0x700;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A key as the reader compares it: upper-cased, without '_' and blanks.
std::string Folded(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '_' || c == ' ') continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

// The keys a reference names: the backticked words of the first cell of
// every table row, in the sections whose heading names [KELDA] or [BRLINK].
struct Reference {
    std::set<std::string> kelda;
    std::set<std::string> brlink;
};

Reference ParseReference(const std::string& text) {
    Reference ref;
    std::set<std::string>* keys = nullptr;
    std::istringstream in(text);
    static const std::regex ticked("`([A-Za-z_][A-Za-z0-9_]*)`");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            keys = line.find("`[KELDA]`") != std::string::npos    ? &ref.kelda
                   : line.find("`[BRLINK]`") != std::string::npos ? &ref.brlink
                                                                  : nullptr;
            continue;
        }
        if (keys == nullptr || line.rfind("| `", 0) != 0) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator it(cell.begin(), cell.end(), ticked), end; it != end; ++it)
            keys->insert((*it)[1]);
    }
    return ref;
}

// The keys of the [KELDA] and [BRLINK] sections of every configuration
// under examples/, each with the file it stands in.
struct ExampleKey {
    std::string section;
    std::string key;
    std::string file;
};

std::vector<ExampleKey> ExampleKeys(const std::string& examples) {
    std::vector<ExampleKey> keys;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(examples)) {
        if (!e.is_regular_file() || e.path().extension() != ".ini") continue;
        std::istringstream in(ReadText(e.path().string()));
        std::string section;
        for (std::string line; std::getline(in, line);) {
            line = Trim(line);
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            if (line[0] == '[') {
                section = line.substr(1, line.find(']') - 1);
                continue;
            }
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                keys.push_back({section, Trim(line.substr(0, eq)), e.path().string()});
        }
    }
    return keys;
}

// The keys the link library reads: its Setting("...") calls.
std::set<std::string> LinkLibraryKeys(const std::string& source) {
    std::set<std::string> keys;
    const std::string text = ReadText(source);
    static const std::regex call("Setting\\(\"([A-Z_]+)\"\\)");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
        keys.insert((*it)[1]);
    return keys;
}

// Keys the reference names that the code does not know.
std::vector<std::string> UnknownKeys(const Reference& ref, const std::set<std::string>& link) {
    std::vector<std::string> unknown;
    for (const std::string& k : ref.kelda) {
        if (!kelda::Ini::KnowsMainKey(k, kHostVersion)) unknown.push_back("[KELDA] " + k);
    }
    for (const std::string& k : ref.brlink) {
        if (link.count(k) == 0) unknown.push_back("[BRLINK] " + k);
    }
    return unknown;
}

// Keys of the examples the reference does not name.
std::vector<std::string> UndocumentedKeys(const Reference& ref,
                                          const std::vector<ExampleKey>& used) {
    std::set<std::string> kelda;
    for (const std::string& k : ref.kelda)
        kelda.insert(Folded(k));
    std::vector<std::string> missing;
    for (const ExampleKey& u : used) {
        const bool named = u.section == "KELDA"    ? kelda.count(Folded(u.key)) != 0
                           : u.section == "BRLINK" ? ref.brlink.count(u.key) != 0
                                                   : false;
        if (!named) missing.push_back("[" + u.section + "] " + u.key + " (" + u.file + ")");
    }
    return missing;
}

std::string Lines(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& l : v)
        s += l + "\n";
    return s;
}

class ConfigReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string source = host_test::SourceDir();
        ASSERT_FALSE(source.empty());
        text = ReadText(source + "/docs/configuration.md");
        ASSERT_FALSE(text.empty()) << "no docs/configuration.md";
        ref = ParseReference(text);
        used = ExampleKeys(source + "/examples");
        link = LinkLibraryKeys(source + "/hostlibs/brlink/brlink.cpp");
    }

    std::string text;
    Reference ref;
    std::vector<ExampleKey> used;
    std::set<std::string> link;
};

TEST_F(ConfigReferenceTest, EveryKeyItNamesIsOneTheCodeReads) {
    // The settings a user of the examples meets, whether or not an example
    // sets them.
    for (const char* k :
         {"Version", "DefaultPackVersion", "WriteArchives", "NetArchives", "Merging", "NoMerging",
          "Variables", "SavePeriod", "RawFlushPeriod", "LogFile", "UTCTime", "HistStart",
          "HistPeriod", "HistDiag", "ClientDataRefreshRate", "Conditions", "Aggregates"}) {
        EXPECT_EQ(ref.kelda.count(k), 1u) << k << " is not in the reference";
    }
    for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS"})
        EXPECT_EQ(ref.brlink.count(k), 1u) << k << " is not in the reference";
    EXPECT_GE(link.size(), 6u) << "the link library's settings were not found";
    EXPECT_TRUE(UnknownKeys(ref, link).empty()) << Lines(UnknownKeys(ref, link));
}

TEST_F(ConfigReferenceTest, EveryKeyOfTheExamplesIsInIt) {
    ASSERT_GE(used.size(), 10u) << "the examples' keys were not found";
    EXPECT_TRUE(UndocumentedKeys(ref, used).empty()) << Lines(UndocumentedKeys(ref, used));
}

// The two checks above fail where they must: a key the reader does not
// know added to the reference, and a key of the examples taken out of it.
TEST_F(ConfigReferenceTest, ABogusKeyOrAMissingOneIsFound) {
    std::string bogus = text;
    const size_t kelda_row = bogus.find("| `SavePeriod` |");
    ASSERT_NE(kelda_row, std::string::npos);
    bogus.insert(kelda_row, "| `SaveEveryMinute` | yes/no | no | nothing |\n");
    const size_t link_row = bogus.find("| `BRLINK_PEERS` |");
    ASSERT_NE(link_row, std::string::npos);
    bogus.insert(link_row, "| `BRLINK_COLOUR` | name | none | nothing |\n");
    const std::vector<std::string> unknown = UnknownKeys(ParseReference(bogus), link);
    EXPECT_EQ(unknown,
              (std::vector<std::string>{"[KELDA] SaveEveryMinute", "[BRLINK] BRLINK_COLOUR"}));

    for (const char* row : {"| `SavePeriod` |", "| `BRLINK_LISTEN` |"}) {
        std::string cut = text;
        const size_t at = cut.find(row);
        ASSERT_NE(at, std::string::npos) << row;
        cut.erase(at, cut.find('\n', at) + 1 - at);
        const std::vector<std::string> missing = UndocumentedKeys(ParseReference(cut), used);
        ASSERT_FALSE(missing.empty()) << row;
        for (const std::string& m : missing)
            EXPECT_NE(m.find(std::string(row).substr(3, std::string(row).size() - 6)),
                      std::string::npos)
                << m;
    }
}

// The files of the reference's worked example: its ```ini blocks whose
// first line is a comment naming the file.
std::map<std::string, std::string> ExampleFiles(const std::string& text) {
    std::map<std::string, std::string> files;
    static const std::regex block("```ini\n([;#] ([A-Za-z0-9_.]+)\n[^`]*)```");
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
        files[(*it)[2]] = (*it)[1];
    return files;
}

// The worked example runs as written: no line of it is reported, its
// groups store their values, its aggregate and database groups are made.
TEST_F(ConfigReferenceTest, TheWorkedExampleRunsAsWritten) {
    const std::map<std::string, std::string> files = ExampleFiles(text);
    ASSERT_EQ(files.count("brem.ini"), 1u) << "no brem.ini block";
    ASSERT_GE(files.size(), 4u);
    kelda_test::TempDir dir;
    for (const auto& [name, body] : files) {
        std::ofstream out(dir.path() + "/" + name, std::ios::binary);
        out << body;
        ASSERT_TRUE(out.good()) << name;
    }
    host_test::Child child({host_test::HostProgram(), "--seconds", "4", "--read", "PUMP_RUNNING",
                            "--read", "TANK_LEVEL", dir.path() + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    child.Drain(90000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    // Every mistake of a configuration, definition or conditions line is
    // reported with its place; the plant file's with its name.
    static const std::regex placed(", line [0-9]+\\)|plant\\.sim:[0-9]+:");
    for (const std::string& line : child.Output())
        EXPECT_FALSE(std::regex_search(line, placed)) << line;
    EXPECT_TRUE(child.HasLine("kelda-host: archive version")) << child.Text();
    for (const char* read : {"PUMP_RUNNING             n=", "TANK_LEVEL               n="})
        EXPECT_TRUE(child.HasLine(read)) << read << "\n" << child.Text();
    for (const char* made : {"data/pumps", "data/tanks", "data/tanks/h1-Average", "HISTORY.sqlite"})
        EXPECT_TRUE(fs::exists(dir.path() + "/" + made)) << made;
}

// The reader's own comparison: case, '_' and blanks do not count, and a
// row that exists only for newer hosts is unknown to older ones.
TEST(ConfigReaderKeys, AreKnownAsTheReaderMatchesThem) {
    struct Case {
        const char* key;
        uint16_t host;
        bool known;
    };
    const Case cases[] = {
        {"SavePeriod", 0x700, true},         {"save_period", 0x700, true},
        {"Log File", 0x700, true},           {"OkresZrzutu", 0x700, true},
        {"DefaultPackVersion", 0x700, true}, {"DefaultPackVersion", 0x6FF, false},
        {"SaveEveryMinute", 0x700, false},   {"", 0x700, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kelda::Ini::KnowsMainKey(c.key, c.host), c.known) << c.key << " " << c.host;
}

}  // namespace
