// kelda-host's command line as a user meets it: what --help tells of the
// environment and the exit codes, and the read options that need no
// --read-back beside them.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;

std::vector<std::string> HelpLines() {
    Child child({host_test::HostProgram(), "--help"});
    EXPECT_TRUE(child.Started());
    child.Drain(10000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    return child.Output();
}

// The line of the help that begins with the text after the indent of two.
std::string HelpEntry(const std::vector<std::string>& lines, const std::string& head) {
    for (const std::string& l : lines) {
        if (l.rfind("  " + head, 0) == 0) return l;
    }
    return {};
}

TEST(HostOptionsTest, HelpNamesEveryEnvironmentSettingWithWhatItDoes) {
    const std::vector<std::string> lines = HelpLines();
    for (const char* name : {"BRCALL_INI", "BRMEN_PLANT", "BRMEN_HOLD", "BRMEN_TICK_MS", "BRMEN_PUSH_AT_ONCE", "KELDA_COMPUTER_NAME",
                             "BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS", "BRLINK_BUFFER",
                             "BRLINK_VERSION", "BRLINK_TIMEOUT", "BRLINK_CONNECTIONS", "BRLINK_OFF",
                             "KELDA_CLOCK_FILE", "KELDA_READ_BACK_WAIT", "TZ"}) {
        const std::string entry = HelpEntry(lines, std::string(name) + " ");
        ASSERT_FALSE(entry.empty()) << name << " is not listed";
        // The name and, on its line, what it does.
        const size_t text = entry.find_first_not_of(' ', 2 + std::string(name).size());
        ASSERT_NE(text, std::string::npos) << entry;
        EXPECT_GE(entry.size() - text, 20u) << entry;
    }
}

TEST(HostOptionsTest, HelpListsEveryExitCodeTheProgramGives) {
    const std::vector<std::string> lines = HelpLines();
    size_t section = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "exit codes:") section = i;
    }
    ASSERT_LT(section, lines.size()) << "no exit codes in --help";
    const std::vector<std::string> codes(lines.begin() + static_cast<long>(section), lines.end());
    for (const char* code : {"0", "1", "2"}) {
        EXPECT_FALSE(HelpEntry(codes, std::string(code) + "  ").empty()) << "exit code " << code;
    }
}

// A plant of one variable: small enough that several archives start at
// once, even under a sanitizer.
bool WriteSmallPlant(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream ini(dir + "/brem.ini"), def(dir + "/g.def"), sim(dir + "/plant.sim");
    ini << "[KELDA]\nDefaultPackVersion = 2\nWriteArchives = G, STANDARD, data\n"
           "Variables = g.def\nSavePeriod = 1s\n";
    def << "FLOW, D, 1, 0, 1, 0\n";
    sim << "FLOW double sine 60 10 100\n";
    return !ec && ini.good() && def.good() && sim.good();
}

// Each read option alone reads back as --read-back does; without any of
// them nothing is read back.
TEST(HostOptionsTest, ReadOptionsWithoutReadBackReadBack) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // what shows the read (empty: no read at all)
    };
    // Archive seconds an hour ahead: a range end beyond the run.
    const std::string later = std::to_string(std::time(nullptr) - 315532800 + 3600);
    const std::string summary = "FLOW                     ";
    const std::vector<Case> cases = {
        {{"--read", "FLOW:D"}, summary},
        {{"--read-from", "1"}, summary},
        {{"--read-to", later}, summary},
        {{"--records", "records.csv"}, summary},
        {{"--read-call", "read64"}, summary},
        // The SIGTERM that ends the run leaves the read-back, not its follow.
        {{"--read-follow", "1"}, summary},
        {{}, ""},
    };
    kelda_test::TempDir dir;
    std::vector<std::unique_ptr<Child>> children;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string plant = dir.path() + "/plant" + std::to_string(i);
        ASSERT_TRUE(WriteSmallPlant(plant));
        // Stopped once its archive has taken values (below), however long
        // the start took: the records file needs records to read.
        std::vector<std::string> args{
            host_test::HostProgram(), "--quiet", "--seconds", "600", "--pass-timing",
            plant + "/passes.txt"};
        for (const std::string& a : cases[i].args)
            args.push_back(a == "records.csv" ? plant + "/" + a : a);
        args.push_back(plant + "/brem.ini");
        children.push_back(std::make_unique<Child>(args));
        ASSERT_TRUE(children.back()->Started());
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string passes = dir.path() + "/plant" + std::to_string(i) + "/passes.txt";
        EXPECT_TRUE(host_test::WaitForPasses(*children[i], passes, 3, 120000))
            << children[i]->Text();
        children[i]->Kill(SIGTERM);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Child& child = *children[i];
        const std::string what = c.args.empty() ? "no read option" : c.args.front();
        child.Drain(120000);
        EXPECT_EQ(child.Wait(), 0) << what << "\n" << child.Text();
        if (c.line.empty()) {
            EXPECT_FALSE(child.HasLine("kelda-host: reading back")) << what << "\n" << child.Text();
            continue;
        }
        EXPECT_TRUE(child.HasLine("kelda-host: reading back")) << what << "\n" << child.Text();
        EXPECT_TRUE(child.HasLine(c.line)) << what << "\n" << child.Text();
    }
    // The records file holds the records read.
    std::ifstream csv(dir.path() + "/plant3/records.csv");
    std::string header, first;
    ASSERT_TRUE(std::getline(csv, header));
    EXPECT_EQ(header, "name,kind,time,value,status,result");
    ASSERT_TRUE(std::getline(csv, first));
    EXPECT_EQ(first.rfind("FLOW,D,", 0), 0u) << first;
}

// A misspelt key that leaves a network group undeclared stops the start.
// The refusal points to the messages above only where they were printed;
// with --quiet the refused line itself is the last line, as without it.
TEST(HostOptionsTest, AFailedStartShowsItsRefusedLineWithAndWithoutQuiet) {
    kelda_test::TempDir dir;
    const std::string copied = host_test::CopyNetworkExample(dir.path());
    ASSERT_TRUE(copied.empty()) << copied;
    const std::string beta = dir.path() + "/beta";
    ASSERT_TRUE(host_test::SetIniLine(beta, "NetArchives", "NetArchive = G, ALPHA"));
    int line = 0;
    {
        std::ifstream in(beta + "/brem.ini");
        std::string l;
        for (int n = 1; line == 0 && std::getline(in, l); ++n)
            line = l == "NetArchive = G, ALPHA" ? n : 0;
    }
    ASSERT_GT(line, 0);
    const std::string refused = "Illegal declaration [NetArchive = G, ALPHA] (" + beta +
                                "/brem.ini, line " + std::to_string(line) + ")";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        std::vector<std::string> args{
            host_test::HostProgram(), "--seconds", "3", "--read-back", "--read", "FLOW"};
        if (quiet) args.push_back("--quiet");
        args.push_back(beta + "/brem.ini");
        Child child(args, {"KELDA_COMPUTER_NAME=BETA", "BRLINK_LISTEN=127.0.0.1:0"});
        ASSERT_TRUE(child.Started());
        child.Drain(60000);
        EXPECT_EQ(child.Wait(), 1) << child.Text();
        const std::vector<std::string>& out = child.Output();
        ASSERT_GE(out.size(), 2u) << child.Text();
        EXPECT_EQ(out.back(), "kelda-host: first configuration error: " + refused) << child.Text();
        const std::string& refusal = out[out.size() - 2];
        EXPECT_EQ(refusal.rfind("kelda-host: the archive did not start (", 0), 0u) << child.Text();
        bool shown = false;
        for (const std::string& l : out)
            shown = shown || l == "[panel] " + refused;
        EXPECT_EQ(shown, !quiet) << child.Text();
        // "above" only where the messages stand above.
        EXPECT_EQ(refusal.find("above") != std::string::npos, shown) << refusal;
    }
}

}  // namespace
