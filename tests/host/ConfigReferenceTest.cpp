// The configuration reference (docs/configuration.md) against the code and
// the examples: every key it names in its [KELDA] tables is a keyword of the
// configuration reader, every key of its [BRLINK] table one the link library
// reads, and every key the example plants use is named in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "engine/Ini.h"
#include "platform/TempDir.h"
#include "texts/Txt.h"

namespace {

namespace fs = std::filesystem;

// The host version word kelda-host gives by default.
constexpr uint16_t kHostVersion = 0x700;

using doc_test::ReadText;
using doc_test::Trim;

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

// The keys the link library reads: its Setting("...") calls, and the
// numbers of its NumberSetting({"...", ...}) calls.
std::set<std::string> LinkLibraryKeys(const std::string& source) {
    std::set<std::string> keys;
    const std::string text = ReadText(source);
    static const std::regex call("Setting\\(\\s*\\{?\\s*\"([A-Z_]+)\"[),]");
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

// The other way round: every BRLINK_ key the link library reads has its row,
// and the numbers say their range.
TEST_F(ConfigReferenceTest, EveryKeyTheLinkLibraryReadsIsInIt) {
    for (const char* k :
         {"BRLINK_BUFFER", "BRLINK_VERSION", "BRLINK_TIMEOUT", "BRLINK_CONNECTIONS"})
        EXPECT_EQ(link.count(k), 1u) << k << " was not found in the link library";
    for (const std::string& k : link) {
        if (k.rfind("BRLINK_", 0) != 0) continue;
        EXPECT_EQ(ref.brlink.count(k), 1u) << k << " is not in the reference";
    }
    for (const char* row : {"| `BRLINK_BUFFER` | bytes, 544 to 65535 |",
                            "| `BRLINK_TIMEOUT` | milliseconds, 10 to 3600000 |",
                            "| `BRLINK_CONNECTIONS` | 1 to 1000000 |",
                            "| `BRLINK_VERSION` | version word, `0x0001` to `0xFFFF` |"})
        EXPECT_NE(text.find(row), std::string::npos) << row;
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

// The worked example runs as written: no line of it is reported, its
// groups store their values, its aggregate and database groups are made.
TEST_F(ConfigReferenceTest, TheWorkedExampleRunsAsWritten) {
    const std::map<std::string, std::string> files = doc_test::IniFiles(text);
    ASSERT_EQ(files.count("brem.ini"), 1u) << "no brem.ini block";
    ASSERT_GE(files.size(), 4u);
    kelda_test::TempDir dir;
    for (const auto& [name, body] : files) {
        std::ofstream out(dir.path() + "/" + name, std::ios::binary);
        out << body;
        ASSERT_TRUE(out.good()) << name;
    }
    // Stopped after four data passes, however slowly a busy machine starts
    // the archive: the read-back then finds values.
    const std::string passes = dir.path() + "/passes.txt";
    host_test::Child child({host_test::HostProgram(), "--seconds", "600", "--pass-timing", passes,
                            "--read", "PUMP_RUNNING", "--read", "TANK_LEVEL",
                            dir.path() + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(host_test::StopAfterPasses(child, passes, 4)) << child.Text();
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

// ---- the quoted messages and the example lines -----------------------------
//
// A message the reference quotes is either a whole line of an indented block
// ("[panel] ...", "kelda-host: ...", "brmen: ...": the line kelda-host
// prints, with the plant folder as /plant), or a backticked span of the
// text that is a message of the program's catalogue or begins as the host's
// or the manager stand-in's lines do: the start of the line printed, up to
// its key and value or its place. Each has a case below: the mistake,
// written into a copy of examples/plant, and what kelda-host then ends with.

struct Quote {
    std::string text;
    bool whole = false;
    bool operator<(const Quote& o) const {
        return std::tie(text, whole) < std::tie(o.text, o.whole);
    }
    bool operator==(const Quote& o) const { return text == o.text && whole == o.whole; }
};

std::ostream& operator<<(std::ostream& os, const Quote& q) {
    return os << (q.whole ? "line " : "span ") << q.text;
}

bool PrintedLinePrefix(const std::string& text) {
    for (const char* p : {"[panel] ", "kelda-host: ", "brmen: "})
        if (text.rfind(p, 0) == 0) return true;
    return false;
}

std::string Escaped(char c) {
    return std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos ? std::string("\\") + c
                                                                       : std::string(1, c);
}

// The catalogue's English texts as patterns of their instances; texts with
// little of their own (such as "%s") would match any span and are left out.
const std::vector<std::regex>& CataloguePatterns() {
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> out;
        static const std::regex placeholder("%[-+ #0-9.*]*(hs|ls|ld|lu|Ld|I64d|lld|[sScdiuxX%])");
        for (int i = 0; i < texts::kMessageCount; ++i) {
            const std::string text =
                Trim(std::string(texts::KeldaEn().ansi[static_cast<size_t>(i)]));
            std::string pattern;
            size_t literal = 0, at = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end;
                 ++it) {
                for (size_t k = at; k < static_cast<size_t>(it->position()); ++k, ++literal)
                    pattern += Escaped(text[k]);
                const std::string conv = (*it)[1];
                pattern += conv == "%"                                     ? "%"
                           : conv == "c"                                   ? "."
                           : conv.find_first_of("sS") != std::string::npos ? ".*"
                                                                           : "-?[0-9A-Fa-f]+";
                at = static_cast<size_t>(it->position() + it->length());
            }
            for (size_t k = at; k < text.size(); ++k, ++literal)
                pattern += Escaped(text[k]);
            if (literal >= 8) out.emplace_back(pattern);
        }
        return out;
    }();
    return patterns;
}

bool IsMessage(const std::string& span) {
    if (PrintedLinePrefix(span)) return true;
    for (const std::regex& r : CataloguePatterns())
        if (std::regex_match(span, r)) return true;
    return false;
}

std::set<Quote> QuotedMessages(const std::string& doc) {
    std::set<Quote> quotes;
    for (const std::vector<std::string>& block : doc_test::IndentedBlocks(doc))
        for (const std::string& line : block)
            if (PrintedLinePrefix(line)) quotes.insert({line, true});
    for (const std::string& span : doc_test::Spans(doc))
        if (IsMessage(span)) quotes.insert({span, false});
    return quotes;
}

// One change of a copy of examples/plant: text (lines separated by '\n')
// added to a file (made when missing), its first line at the given line
// number (0: after the last line; comment lines fill the gap).
struct Edit {
    std::string file;
    int line = 0;
    std::string text;
};

// Writes the edits into the plant folder; an empty text, else what went wrong.
std::string ApplyEdits(const std::string& plant, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        const std::string path = plant + "/" + e.file;
        std::string body = ReadText(path);
        if (!body.empty() && body.back() != '\n') body += '\n';
        const int lines = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
        if (e.line != 0 && lines >= e.line)
            return e.file + " already has " + std::to_string(lines) + " lines: line " +
                   std::to_string(e.line) + " is taken";
        for (int n = lines + 1; e.line != 0 && n < e.line; ++n)
            body += "# (filler)\n";
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << body << e.text << "\n";
        if (!out.good()) return "cannot write " + path;
    }
    return {};
}

// A run of kelda-host on a copy of examples/plant with the edits, to its end;
// its lines with the plant folder written /plant.
struct PlantRun {
    int exit = -1;
    std::vector<std::string> lines;
    std::string text;
    std::string log;  // the program log
};

class PlantChild {
public:
    // prepare: changes the copy of the plant folder it is given; an empty
    // text, else what went wrong. beside: the run is a second archive on the
    // plant, started once a first one runs it.
    PlantChild(const std::function<std::string(const std::string&)>& prepare, double seconds,
               const std::vector<std::string>& env = {},
               const std::vector<std::string>& options = {}, bool beside = false)
        : plant_(dir_.path() + "/plant") {
        if (!host_test::CopyPlant(plant_)) {
            error_ = "the example plant could not be copied";
            return;
        }
        error_ = prepare(plant_);
        if (!error_.empty()) return;
        std::vector<std::string> vars = env;
        vars.push_back(std::string("TZ=UTC0"));
        if (beside) {
            first_ = std::make_unique<host_test::Child>(
                std::vector<std::string>{host_test::HostProgram(), plant_ + "/brem.ini"}, vars);
            if (!first_->WaitForLine("running", 60000)) {
                error_ = "the first archive did not start:\n" + first_->Text();
                return;
            }
        }
        std::vector<std::string> args{host_test::HostProgram(), "--seconds",
                                      std::to_string(seconds)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(plant_ + "/brem.ini");
        child_ = std::make_unique<host_test::Child>(args, vars);
    }
    const std::string& Error() const { return error_; }

    PlantRun Finish() {
        PlantRun run;
        if (child_ == nullptr || !child_->Started()) return run;
        child_->Drain(120000);
        run.exit = child_->Wait();
        // The first archive's process is N, as the reference writes it.
        const std::string first =
            first_ != nullptr ? "(process " + std::to_string(first_->Pid()) + ")" : "";
        for (std::string line : child_->Output()) {
            for (size_t at; (at = line.find(plant_)) != std::string::npos;)
                line.replace(at, plant_.size(), "/plant");
            for (size_t at; !first.empty() && (at = line.find(first)) != std::string::npos;)
                line.replace(at, first.size(), "(process N)");
            run.text += line + "\n";
            run.lines.push_back(std::move(line));
        }
        run.log = ReadText(plant_ + "/kelda.log");
        if (first_ != nullptr) {
            first_->Kill(SIGTERM);
            first_->Drain(60000);
            first_->Wait();
        }
        return run;
    }

private:
    kelda_test::TempDir dir_;
    std::string plant_;
    std::string error_;
    std::unique_ptr<host_test::Child> first_;  // the archive a run is beside
    std::unique_ptr<host_test::Child> child_;
};

// The printed line the quote stands for: the line itself, or for a span a
// line that begins with it where the message ends, before its " [key =
// value]" or " (file, line N)".
bool Printed(const PlantRun& run, const Quote& q) {
    for (const std::string& line : run.lines) {
        if (q.whole) {
            if (line == q.text) return true;
            continue;
        }
        const std::string message = line.rfind("[panel] ", 0) == 0 ? line.substr(8) : line;
        if (message.rfind(q.text, 0) != 0) continue;
        const std::string rest = message.substr(q.text.size());
        if (rest.empty() || rest.rfind(" [", 0) == 0 || rest.rfind(" (", 0) == 0) return true;
    }
    return false;
}

struct MistakeCase {
    std::string name;  // the case's name in the test list
    Quote quoted;      // as the reference quotes it
    std::vector<Edit> edits;
    int exit = 0;  // 1: the mistake stops the start
    std::vector<std::string> options = {};  // kelda-host's, before the configuration
    bool beside = false;                    // a second archive, beside one that runs the plant
};

void PrintTo(const MistakeCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<MistakeCase>& Mistakes() {
    // clang-format off
    static const std::vector<MistakeCase> cases = {
        {"UnknownKey", {"[panel] Illegal declaration [NoSuchKey = 1] (/plant/brem.ini, line 34)", true},
         {{"brem.ini", 34, "NoSuchKey = 1"}}},
        {"UndeclaredGroupStops", {"kelda-host: the archive did not start (see its messages above)", true},
         {{"brem.ini", 0, "Variables = nosuch.def"}}, 1},
        {"UndeclaredGroupFirstError", {"kelda-host: first configuration error: No archives NOSUCH declared", true},
         {{"brem.ini", 0, "Variables = nosuch.def"}}, 1},
        {"HeldLogFileFirstError", {"kelda-host: first configuration error: Log file kelda.log is held by another archive (process N): this archive does not start", true},
         {}, 1, {}, true},
        {"UndeclaredGroupStopsQuietly", {"kelda-host: the archive did not start (--quiet hid its messages)", false},
         {{"brem.ini", 0, "Variables = nosuch.def"}}, 1, {"--quiet"}},
        {"MissingDefinitionFile", {"Unable to open variables file /plant/boilr.def", false},
         {{"brem.ini", 0, "WriteArchives = BOILR, STANDARD, data/boilr\nVariables = boilr.def"}}, 1},
        {"UnusableFolder", {"[panel] Folder /plant/boiler.def/filters/ of the FILTERS archives cannot be used: Not a directory; the group's values are not stored", true},
         {{"brem.ini", 0, "WriteArchives = FILTERS, STANDARD, boiler.def/filters"}}},
        {"Duration", {"Error in time specification", false},
         {{"brem.ini", 0, "HistStart = soon"}}},
        {"NoSavePeriod", {"No save period given", false},
         {{"brem.ini", 0, "SavePeriod ="}}},
        {"BlankInList", {"No phase given", false},
         {{"brem.ini", 0, "HistPeriod = 1h, 10m"}}},
        {"YesNo", {"You must give Yes/No (given:maybe)", false},
         {{"brem.ini", 0, "NetDiag = maybe"}}},
        {"Number", {"Wrong ini file version declaration", false},
         {{"brem.ini", 0, "Version = abc"}}},
        {"BoundedNumber", {"Client data refresh rate out of range [1, 65535] s", false},
         {{"brem.ini", 0, "ClientDataRefreshRate = 0"}}},
        {"MissingPathSpan", {"No archives path given", false},
         {{"brem.ini", 0, "WriteArchives = X1, STANDARD"}}},
        {"MissingGroupName", {"No resource name given", false},
         {{"brem.ini", 0, "UTCTime ="}}},
        {"IllegalPeriod", {"Illegal time", false},
         {{"brem.ini", 0, "Aggregates = BOILER, 1q, Average"}}},
        {"PackVersion", {"Wrong file structure version: 9", false},
         {{"brem.ini", 0, "DefaultPackVersion = 9"}}},
        {"ObsoleteKey", {"Obsolete declaration type: WriteVariables", false},
         {{"brem.ini", 0, "Version = 6.12\nWriteVariables = boiler.def"}}},
        {"NoRefillPeriod", {"No data lacks filling period given", false},
         {{"brem.ini", 0, "HistPeriod ="}}},
        {"PhaseAbovePeriod", {"Phase cannot be greater than period", false},
         {{"brem.ini", 0, "HistPeriod = 1h,2h"}}},
        {"FlushMode", {"Unknown FLUSH_MODE: fast", false},
         {{"brem.ini", 0, "Flush = fast"}}},
        {"Redeclaration", {"[panel] Redeclaration of BOILER archives [WriteArchives = BOILER, STANDARD, data/boiler2, HD1-1] (/plant/brem.ini, line 28)", true},
         {{"brem.ini", 28, "WriteArchives = BOILER, STANDARD, data/boiler2, HD1-1"}}},
        {"RetentionKind", {"[panel] Error in optional parameters: Q30-30 [WriteArchives = X2, STANDARD, data/x2, HQ30-30] (/plant/brem.ini, line 29)", true},
         {{"brem.ini", 29, "WriteArchives = X2, STANDARD, data/x2, HQ30-30"}}},
        {"RetentionWithoutH", {"[panel] Error in optional parameters: D30 [WriteArchives = X4, STANDARD, data/x4, D30] (/plant/brem.ini, line 30)", true},
         {{"brem.ini", 30, "WriteArchives = X4, STANDARD, data/x4, D30"}}},
        {"MissingPathLine", {"[panel] No archives path given [WriteArchives = X1, STANDARD] (/plant/brem.ini, line 31)", true},
         {{"brem.ini", 31, "WriteArchives = X1, STANDARD"}}},
        {"UnknownDriver", {"[panel] Unknown resource: FOO (the database drivers of this build: DEZUR, VURIZ) [WriteArchives = X3, FOO, data/x3] (/plant/brem.ini, line 32)", true},
         {{"brem.ini", 32, "WriteArchives = X3, FOO, data/x3"}}},
        {"InvalidKindLine", {"[panel] Invalid archive A of X_A variable (/plant/boiler.def, line 9)", true},
         {{"boiler.def", 9, "X_A, A"}}},
        {"NotAppended", {"[panel]    X_A,A not appended to archives list (/plant/boiler.def, line 9)", true},
         {{"boiler.def", 9, "X_A, A"}}},
        {"InvalidKindSpan", {"Invalid archive A of X_A variable", false},
         {{"boiler.def", 0, "X_A, A"}}},
        {"RefreshPeriod", {"[panel] Variable X_R,D refresh period error (/plant/boiler.def, line 10)", true},
         {{"boiler.def", 10, "X_R, D, 1x"}}},
        {"ValuePrecision", {"[panel] X_V,D values registration precision error (/plant/boiler.def, line 11)", true},
         {{"boiler.def", 11, "X_V, D, 1, 0, 1, -1"}}},
        {"Attribute", {"[panel] Illegal attribute FOO of X_T,D variable (/plant/boiler.def, line 12)", true},
         {{"boiler.def", 12, "X_T, D, 1, 0, 1, 0, FOO"}}},
        {"AlreadyDeclared", {"[panel] D archive of STEAM_PRESSURE already declared (/plant/loops.def, line 2)", true},
         {{"brem.ini", 0, "WriteArchives = LOOPS, STANDARD, data/loops\nVariables = loops.def"}, {"loops.def", 2, "STEAM_PRESSURE, D"}}},
        {"UnknownName", {"No P2_CURENT in Brmen data base", false},
         {{"boiler.def", 0, "P2_CURENT, D"}}},
        {"DatabaseKindWithoutDatabase", {"B-type archiving needs archives DEZUR or VURIZ", false},
         {{"boiler.def", 0, "X_B, B"}}},
        {"KindPInAWrittenGroup", {"[panel] Archives P not allowed for read/write group PLANTDB: put kind P variables in a group declared with ReadArchives = GROUP, DRIVER, TARGET and read by Variables = FILE, GROUP (/plant/plantdb.def, line 6)", true},
         {{"plantdb.def", 6, "DAILY_OUTPUT, P, 1d, 0, 1, 0"}}},
        {"KindPNotAppended", {"[panel]    DAILY_OUTPUT,P not appended to archives list (/plant/plantdb.def, line 6)", true},
         {{"plantdb.def", 6, "DAILY_OUTPUT, P, 1d, 0, 1, 0"}}},
        {"AggregateType", {"Illegal aggregate: Mean", false},
         {{"brem.ini", 0, "Aggregates = TURBINE, 1m, Mean"}}},
        {"ConditionOperator", {"[panel] Attempt to use undefined operator FOO (/plant/plant.cnd, line 5)", true},
         {{"plant.cnd", 5, "X_C, FOO, 1"}}},
        {"RefreshOutOfRange", {"[panel] X_Z,D refresh period out of range <1s,24h> - assumed 1s (/plant/boiler.def, line 13)", true},
         {{"boiler.def", 13, "X_Z, D, 0"}}},
        {"PrecisionOutOfRange", {"[panel] X_P,D time registration precision out of range <1,65535> - assumed 1 (/plant/boiler.def, line 14)", true},
         {{"boiler.def", 14, "X_P, D, 1d, 0, 1d"}}},
        {"UndefinedCondition", {"Attempt to use undefined condition NOSUCH", false},
         {{"boiler.def", 0, "X_U, D, 1, 0, 1, 0, , NOSUCH"}}},
        {"ConditionNotYetDefined", {"Condition NOSUCH not defined yet", false},
         {{"plant.cnd", 0, "X_N, AND, @FEED_PUMP_1, ?NOSUCH"}}},
        {"PlantFile", {"brmen: /plant/plant.sim:13: unknown type real, line ignored", false},
         {{"plant.sim", 13, "X_S real sine 10 1"}}},
        {"LinkUnknownKey", {"[panel] brlink: unknown key \"BRLINK_BUFER\" (in the [BRLINK] section of /plant/brem.ini, line 29): the link has no such setting; the line is skipped", true},
         {{"brem.ini", 28, "[BRLINK]\nBRLINK_BUFER = 512"}}},
    };
    // clang-format on
    return cases;
}

// Every message the reference quotes has its case, and every case's message
// is still quoted: a message added to the reference without a case, or
// changed there, fails here.
TEST_F(ConfigReferenceTest, EveryQuotedMessageHasItsMistake) {
    const std::set<Quote> quoted = QuotedMessages(text);
    ASSERT_GE(quoted.size(), 20u) << "the reference's messages were not found";
    std::set<Quote> cased;
    for (const MistakeCase& c : Mistakes())
        cased.insert(c.quoted);
    for (const Quote& q : quoted)
        EXPECT_EQ(cased.count(q), 1u) << "quoted without a case: " << q;
    for (const Quote& q : cased)
        EXPECT_EQ(quoted.count(q), 1u) << "a case of no quoted message: " << q;
}

// The detection itself: a message added to the text, as a line or a span,
// is found; a key line or a value in backticks is not a message.
TEST(ConfigReferenceQuotes, AreFoundAsLinesAndSpans) {
    const std::string doc =
        "Text `SavePeriod = 5s` and `Variables = boiler.def`, a message\n"
        "(`Unknown FLUSH_MODE:\nslow`) and a\n\nblock:\n\n"
        "    WriteArchives = BOILER, STANDARD, data/boiler\n"
        "    [panel] No resource name given [UTCTime =] (/plant/brem.ini, line 3)\n";
    const std::set<Quote> want = {
        {"Unknown FLUSH_MODE: slow", false},
        {"[panel] No resource name given [UTCTime =] (/plant/brem.ini, line 3)", true}};
    EXPECT_EQ(QuotedMessages(doc), want);
}

class ConfigReferenceMistake : public ::testing::TestWithParam<MistakeCase> {};

// The mistake, run through kelda-host, prints the line the reference quotes
// for it and ends as the reference says.
TEST_P(ConfigReferenceMistake, PrintsTheQuotedLine) {
    const MistakeCase& c = GetParam();
    PlantChild child([&](const std::string& plant) { return ApplyEdits(plant, c.edits); }, 1, {},
                     c.options, c.beside);
    ASSERT_EQ(child.Error(), "");
    const PlantRun run = child.Finish();
    EXPECT_EQ(run.exit, c.exit) << run.text;
    EXPECT_TRUE(Printed(run, c.quoted)) << c.quoted << "\n" << run.text;
}

INSTANTIATE_TEST_SUITE_P(Reference, ConfigReferenceMistake, ::testing::ValuesIn(Mistakes()),
                         [](const ::testing::TestParamInfo<MistakeCase>& p) {
                             return p.param.name;
                         });

// ---- the example lines ------------------------------------------------------
//
// The example lines of the reference are the lines of its indented blocks
// that are not messages nor commands, the example lines of the archive kinds
// table (with the files and the declarations their cell names) and the
// configuration lines of the "written" column of the forms table. Each block
// or table runs in a copy of examples/plant: a configuration line goes into
// brem.ini, a definition line into the definition file that declares its
// name (else boiler.def), a condition into plant.cnd, a plant line into
// plant.sim, each in place of the line it redeclares.

struct ExampleLine {
    std::string text;
    std::string defFile;  // the definition file the reference names for it, if any
};

struct Example {
    std::string where;  // for a failure message
    std::vector<ExampleLine> lines;
};

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|' && row[i - 1] != '\\') {
            cells.push_back(Trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

std::vector<Example> ExampleLines(const std::string& doc) {
    std::vector<Example> out;
    static const std::regex shell("^[A-Z_]+=[^ ]|^(\\./|kelda-host )");
    int n = 0;
    for (const std::vector<std::string>& block : doc_test::IndentedBlocks(doc)) {
        Example e{"indented block " + std::to_string(++n) + " (" + block.front() + ")", {}};
        for (const std::string& line : block)
            if (!PrintedLinePrefix(line) && !std::regex_search(line, shell))
                e.lines.push_back({line, {}});
        if (!e.lines.empty()) out.push_back(e);
    }
    // The example column of the tables that have one, a run a table.
    std::istringstream in(doc);
    int column = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("|", 0) != 0) {
            column = -1;
            continue;
        }
        const std::vector<std::string> cells = Cells(line);
        if (column < 0) {
            for (size_t i = 0; i < cells.size(); ++i) {
                if (cells[i] != "example line" && cells[i] != "written") continue;
                column = static_cast<int>(i);
                out.push_back({"the table of the " + cells[i] + " column", {}});
            }
            continue;
        }
        if (static_cast<size_t>(column) >= cells.size()) continue;
        const std::vector<std::string> spans = doc_test::Spans(cells[static_cast<size_t>(column)]);
        if (spans.empty()) continue;
        std::vector<ExampleLine>& lines = out.back().lines;
        if (out.back().where.find("example line") != std::string::npos) {
            // The line, then the file and the declarations that take it.
            const size_t at = lines.size();
            lines.push_back({spans[0], {}});
            for (size_t i = 1; i < spans.size(); ++i) {
                if (spans[i].size() > 4 && spans[i].substr(spans[i].size() - 4) == ".def")
                    lines[at].defFile = spans[i];
                else if (spans[i].find(" = ") != std::string::npos)
                    lines.push_back({spans[i], {}});
            }
        } else {
            for (const std::string& s : spans)
                if (s.find(" = ") != std::string::npos) lines.push_back({s, {}});
        }
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line, char sep) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);)
        fields.push_back(Trim(f));
    return fields;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The lines of a plant file, read and written whole.
class PlantFiles {
public:
    explicit PlantFiles(std::string plant) : plant_(std::move(plant)) {}

    std::vector<std::string>& Lines(const std::string& file) {
        auto found = files_.find(file);
        if (found != files_.end()) return found->second;
        std::vector<std::string>& lines = files_[file];
        std::istringstream in(ReadText(plant_ + "/" + file));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // The definition file of examples/plant that declares the name.
    std::string DefFileOf(const std::string& name) {
        for (const fs::directory_entry& e : fs::directory_iterator(plant_)) {
            if (e.path().extension() != ".def") continue;
            for (const std::string& l : Lines(e.path().filename().string()))
                if (Upper(Fields(l, ',').front()) == name) return e.path().filename().string();
        }
        return {};
    }
    bool Write() {
        for (const auto& [file, lines] : files_) {
            std::ofstream out(plant_ + "/" + file, std::ios::trunc | std::ios::binary);
            for (const std::string& l : lines)
                out << l << "\n";
            if (!out.good()) return false;
        }
        return true;
    }

private:
    std::string plant_;
    std::map<std::string, std::vector<std::string>> files_;
};

// The kind of each line of a definition file: its own, else the one of the
// "*" line above it, else M.
std::vector<std::string> DefinitionKinds(const std::vector<std::string>& lines) {
    std::vector<std::string> kinds;
    std::string current = "M";
    for (const std::string& l : lines) {
        const std::vector<std::string> f = Fields(l, ',');
        const std::string kind = f.size() > 1 && !f[1].empty() ? Upper(f[1]) : current;
        if (!f.empty() && f[0] == "*") current = kind;
        kinds.push_back(kind);
    }
    return kinds;
}

// Writes the example's lines into the plant folder, each in place of what
// it declares again; an empty text, else what went wrong.
std::string ApplyExample(const std::string& plant, const Example& example) {
    PlantFiles files(plant);
    std::vector<std::string> kelda;
    std::map<std::string, std::vector<std::string>> sections;
    std::string section = "KELDA", defFile, defKind = "M";
    for (const ExampleLine& e : example.lines) {
        const std::string line = Trim(e.text);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const size_t eq = line.find('=');
        const std::vector<std::string> f = Fields(line, ',');
        if (eq != std::string::npos && line.find(',') > eq) {
            if (section != "KELDA") {
                sections[section].push_back(line);
                continue;
            }
            // A key line: in place of the one of the same key and first field.
            const std::string key = Folded(line.substr(0, eq));
            const std::string first = Fields(line.substr(eq + 1), ',').front();
            std::vector<std::string>& ini = files.Lines("brem.ini");
            ini.erase(std::remove_if(ini.begin(), ini.end(),
                                     [&](const std::string& l) {
                                         const size_t e2 = l.find('=');
                                         return e2 != std::string::npos && l[0] != ';' &&
                                                Folded(Trim(l.substr(0, e2))) == key &&
                                                Fields(l.substr(e2 + 1), ',').front() == first;
                                     }),
                      ini.end());
            kelda.push_back(line);
        } else if (f.size() > 1 && f[1].size() <= 1) {
            // A definition line, in the file that declares its name (the
            // file of the first name for a "*" line).
            const std::string name = Upper(f[0]);
            if (!e.defFile.empty()) defFile = e.defFile;
            if (defFile.empty() && name != "*") defFile = files.DefFileOf(name);
            if (defFile.empty() && name != "*") defFile = "boiler.def";
            const std::string file = defFile.empty() ? "boiler.def" : defFile;
            std::vector<std::string>& lines = files.Lines(file);
            const std::string kind = !f[1].empty() ? Upper(f[1]) : defKind;
            if (name == "*") defKind = kind;
            const std::vector<std::string> kinds = DefinitionKinds(lines);
            std::vector<std::string> kept;
            for (size_t i = 0; i < lines.size(); ++i)
                if (name == "*" || Upper(Fields(lines[i], ',').front()) != name || kinds[i] != kind)
                    kept.push_back(lines[i]);
            kept.push_back(line);
            lines = kept;
            if (!e.defFile.empty()) defFile.clear();
        } else {
            // A condition, or a line of the simulated plant.
            const bool condition = f.size() > 1;
            std::vector<std::string>& lines = files.Lines(condition ? "plant.cnd" : "plant.sim");
            const std::string name = condition ? f[0] : Fields(line, ' ').front();
            lines.erase(
                std::remove_if(
                    lines.begin(), lines.end(),
                    [&](const std::string& l) {
                        return (condition ? Fields(l, ',') : Fields(Trim(l), ' ')).front() == name;
                    }),
                lines.end());
            lines.push_back(line);
        }
    }
    std::vector<std::string>& ini = files.Lines("brem.ini");
    ini.insert(ini.end(), kelda.begin(), kelda.end());
    for (const auto& [name, lines] : sections) {
        ini.push_back("[" + name + "]");
        ini.insert(ini.end(), lines.begin(), lines.end());
    }
    return files.Write() ? std::string() : "the plant files could not be written";
}

// A printed line that reports a mistake: a configuration line refused, a
// "! " message that is no note of the archive's lateness, a plant line the
// manager ignored.
bool ReportsAMistake(const std::string& line) {
    static const std::regex reported(
        ", line [0-9]+\\)$|^(\\[panel\\] )?! |^brmen: .*line ignored$");
    return std::regex_search(line, reported) && !host_test::IsLatenessNote(line);
}

// Every example line runs: kelda-host starts and stops, and it reports no
// mistake (the start counts none, no warning line, no plant line refused).
TEST_F(ConfigReferenceTest, EveryExampleLineRunsWithoutAMessage) {
    const std::vector<Example> examples = ExampleLines(text);
    ASSERT_GE(examples.size(), 6u) << "the reference's examples were not found";
    std::vector<std::unique_ptr<PlantChild>> children;
    for (const Example& e : examples) {
        ASSERT_FALSE(e.lines.empty()) << e.where;
        // A link section listens on a port the system picks.
        children.push_back(std::make_unique<PlantChild>(
            [&](const std::string& plant) { return ApplyExample(plant, e); }, 2,
            std::vector<std::string>{"BRLINK_LISTEN=127.0.0.1:0"}));
        ASSERT_EQ(children.back()->Error(), "") << e.where;
    }
    for (size_t i = 0; i < examples.size(); ++i) {
        const PlantRun run = children[i]->Finish();
        std::string lines;
        for (const ExampleLine& l : examples[i].lines)
            lines += "  " + l.text + "\n";
        SCOPED_TRACE(examples[i].where + ":\n" + lines);
        EXPECT_EQ(run.exit, 0) << run.text;
        EXPECT_EQ(run.log.find("Kelda initialization errors"), std::string::npos) << run.text;
        for (const std::string& line : run.lines)
            EXPECT_FALSE(ReportsAMistake(line)) << line;
    }
}

// The archive's notes of its own lateness, as it writes them, are told from
// its mistakes, also from those that name the same thread or call.
TEST(LatenessNotes, AreToldFromMistakesByTheirWholeForm) {
    struct Case {
        const char* line;
        bool note;
    };
    const Case cases[] = {
        {"[panel] ! DataTask  Run: 0  Sleep: 1152 of 910  Stop: 0  Wait: 0", true},
        {"! DataTask  Run: 3  Sleep: 985 of 985  Stop: 0  Wait: 136", true},
        {"! DataTask is running for 5210 ms", true},
        {"! DataTask is waiting for thread #4711", true},
        {"! Client SendData is waiting for 6000 ms", true},
        {"! ReadLastBlk is waiting for 5016 ms", true},
        {"! Timeout 2315ms Thread=#812 WriteFile", true},
        {"! Timeout 40ms Thread=#812 CriticalSection FileGrp", true},
        {"[panel] ! GetAddrData(0, 12) executed in 140ms !", true},
        {"[panel] ! Overload - 1 period missed: 2026-12-14 15:38:57.540 -> 2026-12-14 "
         "15:38:59.680",
         true},
        {"! Overload - 12 periods missed: 2026-12-14 15:38:47.540 -> 2026-12-14 15:38:59.680",
         true},
        {"! Przeciążenie - pominięto 2 okresów: 2026-12-14 15:38:57.540 -> 2026-12-14 "
         "15:38:59.680",
         true},
        // Mistakes, some of them naming the data thread or a slow call.
        {"[panel] ! FileLock in DataTask !", false},
        {"! DosAccess in DataTask !", false},
        {"[panel] ! DataTask  Run: 0  Sleep: 1152 of 910", false},
        {"[panel] ! DataTask  Run: 0  Sleep: 1152 of 910  Stop: 0  Wait: 0 !", false},
        {"! Time change: 3600000 ms", false},
        {"! Exception in DiskTask: bad_alloc", false},
        {"[panel] ! Error in CreateFile(/plant/x): Access is denied.", false},
        {"[panel] ! Unknown time convention", false},
        {"[panel] ! Backward time change: 2026-12-14 15:38:59.680 -> 2026-12-14 15:38:57.540",
         false},
        {"[panel] ! Overload - 1 period missed: 2026-12-14 15:38:57.540", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_test::IsLatenessNote(c.line), c.note) << c.line;
        EXPECT_EQ(ReportsAMistake(c.line), !c.note) << c.line;
    }
}

// A run whose data thread wakes late, made so by stopping the whole process
// for longer than its sleep, has the thread's note on its panel, and the note
// alone is no mistake: the check of the examples above stays quiet on a slow
// machine.
TEST(LatenessNotes, OfADataThreadMadeLateAreNoMistake) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    host_test::Child child({host_test::HostProgram(), "--seconds", "600", plant + "/brem.ini"},
                           {"TZ=UTC0"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("kelda-host: archive version", 60000)) << child.Text();
    // The thread sleeps for most of each second: a stop of two seconds
    // nearly always falls into a sleep; tried again if it did not.
    bool late = false;
    for (int tries = 0; tries < 5 && !late; ++tries) {
        child.Kill(SIGSTOP);
        ::usleep(2000 * 1000);
        child.Kill(SIGCONT);
        late = child.WaitForLine("! DataTask  Run: ", 10000);
    }
    child.Kill(SIGTERM);
    child.Drain(120000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    ASSERT_TRUE(late) << child.Text();
    int notes = 0;
    for (const std::string& line : child.Output()) {
        EXPECT_FALSE(ReportsAMistake(line)) << line;
        notes += line.find("! ") != std::string::npos && host_test::IsLatenessNote(line);
    }
    EXPECT_GE(notes, 1) << child.Text();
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
