// The README's C program (built from its text) run as the README says, on
// the example plant: what it prints besides its records.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

namespace fs = std::filesystem;
using host_test::Child;

// A C program of tests/capi run as the README runs its own: in a copy of the
// example plant, from its folder, with the configuration, the manager's plant
// and every stand-in's library folder in the environment.
class HostCProgramTest : public ::testing::Test {
protected:
    // Runs the program to its end; its exit status (-1: it did not start),
    // none when the program or the plant is missing.
    std::optional<int> Run(const std::string& name, const std::vector<std::string>& args = {}) {
        const std::string program = host_test::BuildDir() + "/tests/capi/" + name;
        const std::string plant = dir_.path() + "/plant";
        if (!fs::exists(program) || !host_test::CopyPlant(plant)) {
            ADD_FAILURE() << "no " << program << " or no plant in " << plant;
            return std::nullopt;
        }
        std::string libraries = host_test::BuildDir();
        for (const fs::directory_entry& e :
             fs::directory_iterator(host_test::BuildDir() + "/hostlibs"))
            if (e.is_directory()) libraries += ":" + e.path().string();
        std::vector<std::string> argv = {"/bin/sh", "-c",  "cd \"$1\" && shift && exec \"$@\"",
                                         "sh",      plant, program};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(
            argv, std::vector<std::string>{"BRCALL_INI=" + plant + "/brem.ini",
                                           "BRMEN_PLANT=" + plant + "/plant.sim",
                                           "LD_LIBRARY_PATH=" + libraries});
        child_->Drain(180000);
        return child_->Wait();
    }
    const Child& child() const { return *child_; }

private:
    kelda_test::TempDir dir_;
    std::unique_ptr<Child> child_;
};

// The program reads the plant's last ten minutes with no host of its own:
// the host-call stand-in prints the panel messages, every one of them, so
// none is told as missed; the lines the README quotes are among them.
TEST_F(HostCProgramTest, TheReadmeProgramPrintsThePanelMessagesAndMissesNone) {
    const std::optional<int> status = Run("readme_c_program");
    ASSERT_TRUE(status.has_value());
    // The end of the data is the program's normal end.
    EXPECT_EQ(*status, 0) << child().Text();

    const std::string section = doc_test::Section(
        doc_test::ReadText(host_test::SourceDir() + "/README.md"), "## Reading from C");
    std::vector<std::string> quoted;
    for (const std::string& span : doc_test::Spans(section))
        if (span.rfind("BRCALL panel: ", 0) == 0 && span.find("...") == std::string::npos)
            quoted.push_back(span);
    ASSERT_GE(quoted.size(), 2u) << "the README quotes no panel line of the program";
    for (const std::string& line : quoted)
        EXPECT_TRUE(child().HasLine(line)) << line << "\n" << child().Text();
    int panel = 0;
    for (const std::string& l : child().Output()) {
        panel += l.rfind("BRCALL panel: ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(l.find("messages missed"), std::string::npos) << l;
        EXPECT_EQ(l.find("message missed"), std::string::npos) << l;
    }
    EXPECT_GE(panel, 10) << child().Text();
}

// A host whose panel refuses messages is told how many, in the lines "N
// messages missed" that follow: every refused message is counted, the
// start's progress lines ("Kelda: ...") among them. The program counts what
// its panel refused and adds up the N of every such line it receives.
struct Refusal {
    // The program's: every message until the start is through ("start"), or
    // the "Kelda: " lines ("kelda").
    const char* mode;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.mode;
}

class HostPanelRefusal : public HostCProgramTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HostPanelRefusal, TheMissedLinesTellEveryMessageThePanelRefused) {
    // The program waits up to 60 s after the start for the lines to tell all.
    const std::optional<int> status = Run("capi_panel_host", {GetParam().mode, "60"});
    ASSERT_TRUE(status.has_value());
    const Child& child = this->child();
    unsigned refused = 0, told = 0;
    bool found = false;
    for (const std::string& l : child.Output())
        found = found || std::sscanf(l.c_str(), "refused %u told %u", &refused, &told) == 2;
    ASSERT_TRUE(found) << child.Text();
    // The start posts many lines: a panel that refused none tested nothing.
    EXPECT_GE(refused, 5u) << child.Text();
    EXPECT_EQ(told, refused) << child.Text();
    EXPECT_EQ(*status, 0) << child.Text();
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
