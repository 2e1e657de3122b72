// kelda-host with the link library: a [BRLINK] section of the plant's
// configuration starts the library's station with the section's settings;
// switched off or with NO_BRLINK = YES the archive never calls it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;

TEST(HostNetTest, TheLinkLibraryRunsOnlyWhenTheConfigurationWantsIt) {
    struct Case {
        const char* what;
        const char* section;
        bool off;
        bool runs;
    };
    const Case cases[] = {
        {"[BRLINK]", "[BRLINK]\nBRLINK_STATION=HOSTA\nBRLINK_LISTEN=127.0.0.1:0\n", false, true},
        {"switched off", "[BRLINK]\nBRLINK_STATION=HOSTA\nBRLINK_LISTEN=127.0.0.1:0\n", true, false},
        {"NO_BRLINK = YES", "[BRLINK]\nBRLINK_STATION=HOSTA\nNO_BRLINK = YES\n", false, false},
        {"no section", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelda_test::TempDir dir;
        const std::string plant = dir.path() + "/plant";
        ASSERT_TRUE(host_test::CopyPlant(plant));
        {
            std::ofstream ini(plant + "/brem.ini", std::ios::app);
            ini << "\n" << c.section;
        }
        if (c.off) ::setenv("BRLINK_OFF", "1", 1);
        Child child({host_test::HostProgram(), "--seconds", "1", plant + "/brem.ini"});
        ::unsetenv("BRLINK_OFF");
        ASSERT_TRUE(child.Started());
        child.Drain(60000);
        EXPECT_EQ(child.Wait(), 0) << child.Text();
        EXPECT_TRUE(child.HasLine("kelda-host: stopped")) << child.Text();
        // The station's name and listen address come from the section.
        EXPECT_EQ(child.HasLine("brlink: station HOSTA listens on 127.0.0.1:"), c.runs) << child.Text();
    }
}

// The two stations of examples/network start from their folders: ALPHA with
// its plant, BETA with G as a network group of ALPHA; the environment moves
// the stations to free ports.
TEST(HostNetTest, TheNetworkExampleStartsBothStations) {
    kelda_test::TempDir dir;
    std::error_code ec;
    std::filesystem::copy(host_test::SourceDir() + "/examples/network", dir.path() + "/network",
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* station : {"ALPHA", "BETA"}) {
        SCOPED_TRACE(station);
        std::string folder = station;
        for (char& c : folder) c = static_cast<char>(c - 'A' + 'a');
        ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
        ::setenv("BRLINK_PEERS", "", 1);
        ::setenv("KELDA_COMPUTER_NAME", station, 1);
        Child child({host_test::HostProgram(), "--seconds", "1",
                     dir.path() + "/network/" + folder + "/brem.ini"});
        ::unsetenv("BRLINK_LISTEN");
        ::unsetenv("BRLINK_PEERS");
        ::unsetenv("KELDA_COMPUTER_NAME");
        ASSERT_TRUE(child.Started());
        child.Drain(60000);
        EXPECT_EQ(child.Wait(), 0) << child.Text();
        EXPECT_TRUE(child.HasLine("kelda-host: stopped")) << child.Text();
        EXPECT_TRUE(child.HasLine(std::string("brlink: station ") + station + " listens on 127.0.0.1:"))
            << child.Text();
    }
}

}  // namespace
