// The README's C program (built from its text) run as the README says, on
// the example plant: what it prints besides its records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

namespace fs = std::filesystem;
using host_test::Child;

// The program reads the plant's last ten minutes with no host of its own:
// the host-call stand-in prints the panel messages, every one of them, so
// none is told as missed; the lines the README quotes are among them.
TEST(HostCProgramTest, TheReadmeProgramPrintsThePanelMessagesAndMissesNone) {
    const std::string program = host_test::BuildDir() + "/tests/capi/readme_c_program";
    ASSERT_TRUE(fs::exists(program)) << program;
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // The README's library path: the build folder and every stand-in's.
    std::string libraries = host_test::BuildDir();
    for (const fs::directory_entry& e : fs::directory_iterator(host_test::BuildDir() + "/hostlibs"))
        if (e.is_directory()) libraries += ":" + e.path().string();
    Child child({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", plant, program},
                {"BRCALL_INI=" + plant + "/brem.ini", "BRMEN_PLANT=" + plant + "/plant.sim",
                 "LD_LIBRARY_PATH=" + libraries});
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

}  // namespace
