// The README's C program (built from its text) run as the README says, on
// the example plant and in a station's folder: what it prints besides its
// records, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

namespace fs = std::filesystem;
using host_test::Child;

// A C program of tests/capi (readme_c_program: the README's as printed) run
// in folder as the README says: BRCALL_INI names the folder's brem.ini, and
// the library path holds the build folder and every stand-in's; env adds to
// that, args are the program's.
std::unique_ptr<Child> RunReadmeProgram(const std::string& build, const std::string& folder,
                                        std::vector<std::string> env,
                                        const std::vector<std::string>& args = {}) {
    const std::string program = host_test::BuildDir() + "/tests/capi/" + build;
    EXPECT_TRUE(fs::exists(program)) << program;
    std::string libraries = host_test::BuildDir();
    for (const fs::directory_entry& e : fs::directory_iterator(host_test::BuildDir() + "/hostlibs"))
        if (e.is_directory()) libraries += ":" + e.path().string();
    env.push_back("BRCALL_INI=" + folder + "/brem.ini");
    env.push_back("LD_LIBRARY_PATH=" + libraries);
    std::vector<std::string> argv = {"/bin/sh", "-c",   "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      folder, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env);
}

// The program reads the plant's last ten minutes with no host of its own:
// the host-call stand-in prints the panel messages, every one of them, so
// none is told as missed; the lines the README quotes are among them.
TEST(HostCProgramTest, TheReadmeProgramPrintsThePanelMessagesAndMissesNone) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    const std::unique_ptr<Child> run =
        RunReadmeProgram("readme_c_program", plant, {"BRMEN_PLANT=" + plant + "/plant.sim"});
    Child& child = *run;
    ASSERT_TRUE(child.Started());
    child.Drain(120000);
    // The end of the data is the program's normal end.
    EXPECT_EQ(child.Wait(), 0) << child.Text();

    const std::string section = doc_test::Section(
        doc_test::ReadText(host_test::SourceDir() + "/README.md"), "## Reading from C");
    std::vector<std::string> quoted;
    for (const std::string& span : doc_test::Spans(section))
        if (span.rfind("BRCALL panel: ", 0) == 0 && span.find("...") == std::string::npos)
            quoted.push_back(span);
    ASSERT_GE(quoted.size(), 2u) << "the README quotes no panel line of the program";
    for (const std::string& line : quoted)
        EXPECT_TRUE(child.HasLine(line)) << line << "\n" << child.Text();
    int panel = 0;
    for (const std::string& l : child.Output()) {
        panel += l.rfind("BRCALL panel: ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(l.find("messages missed"), std::string::npos) << l;
        EXPECT_EQ(l.find("message missed"), std::string::npos) << l;
    }
    EXPECT_GE(panel, 10) << child.Text();
}

// In BETA's folder of the network example, reading FLOW as the README says,
// with no ALPHA to answer (its place in the peer list a port nothing listens
// on): the network read waits and the program gives up after its 30 s: it
// ends, says why, and its code is not the normal end's.
TEST(HostCProgramTest, TheReadmeProgramInAStationsFolderEndsWhenItsServerDoesNotAnswer) {
    kelda_test::TempDir dir;
    const std::string copied = host_test::CopyNetworkExample(dir.path());
    ASSERT_TRUE(copied.empty()) << copied;
    const uint16_t alpha = host_test::UnusedLoopbackPort();
    ASSERT_NE(alpha, 0);
    const std::unique_ptr<Child> child = RunReadmeProgram(
        "readme_c_flow_program", dir.path() + "/beta",
        {"BRLINK_LISTEN=127.0.0.1:0", "BRLINK_PEERS=ALPHA=127.0.0.1:" + std::to_string(alpha)});
    ASSERT_TRUE(child->Started());
    // Up to the end of its output, or a deadline far beyond the 30 s and
    // the last read's own 10 s; a program still reading then is killed.
    child->Drain(180000);
    child->Kill(SIGKILL);
    const int code = child->Wait();
    // The variable the program reads, 30 s, and KELDA_RES_MORE_DATA with no
    // record: a network read's wait that ran out.
    const std::string given_up = "FLOW: no answer from its server in 30 s (result 12)";
    EXPECT_EQ(code, 1) << child->Text();
    EXPECT_TRUE(child->HasLine(given_up)) << child->Text();
    // The README quotes the line it prints.
    const std::string section = doc_test::Section(
        doc_test::ReadText(host_test::SourceDir() + "/README.md"), "## Reading from C");
    const std::vector<std::string> spans = doc_test::Spans(section);
    EXPECT_TRUE(std::find(spans.begin(), spans.end(), given_up) != spans.end()) << section;
}

// A host whose panel refuses messages is told how many, in the lines "N
// messages missed" that follow: every refused message is counted, the
// start's progress lines ("Kelda: ...") among them. The program
// (tests/capi/panel_host.c) counts what its panel refused and adds up the N
// of every such line it receives.
struct Refusal {
    // The program's: every message until the start is through ("start"), or
    // the "Kelda: " lines ("kelda").
    const char* mode;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.mode;
}

class HostPanelRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(HostPanelRefusal, TheMissedLinesTellEveryMessageThePanelRefused) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // The program waits up to 60 s after the start for the lines to tell all.
    const std::unique_ptr<Child> run = RunReadmeProgram(
        "capi_panel_host", plant, {"BRMEN_PLANT=" + plant + "/plant.sim"}, {GetParam().mode, "60"});
    Child& child = *run;
    ASSERT_TRUE(child.Started());
    child.Drain(180000);
    const int status = child.Wait();
    unsigned refused = 0, told = 0;
    bool found = false;
    for (const std::string& l : child.Output())
        found = found || std::sscanf(l.c_str(), "refused %u told %u", &refused, &told) == 2;
    ASSERT_TRUE(found) << child.Text();
    // The start posts many lines: a panel that refused none tested nothing.
    EXPECT_GE(refused, 5u) << child.Text();
    EXPECT_EQ(told, refused) << child.Text();
    EXPECT_EQ(status, 0) << child.Text();
    // The host's own panel has the messages: the stand-in prints none of them.
    int printed = 0;
    for (const std::string& l : child.Output())
        printed += l.rfind("BRCALL panel: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(printed, 0) << child.Text();
}

INSTANTIATE_TEST_SUITE_P(Host, HostPanelRefusal,
                         ::testing::Values(Refusal{"start"}, Refusal{"kelda"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.mode);
                         });

}  // namespace
