// kelda-host as the host runs it: its command line, a run on the example
// plant with commands and a clean stop, and its refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "HostProcess.h"
#include "platform/TempDir.h"
#include "variables/FileCensus.h"

namespace {

using host_test::Child;

TEST(HostTest, HelpExitsCleanlyAndBadArgumentsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: kelda-host [--seconds N] [options] CONFIG_FILE"},
        {{}, 2, "no configuration file"},
        {{"--seconds"}, 2, "--seconds needs a value"},
        {{"--seconds", "x", "a.ini"}, 2, "bad number of seconds"},
        {{"--command", "3:explode", "a.ini"}, 2, "bad command"},
        {{"--frobnicate", "a.ini"}, 2, "unknown option"},
        {{"/nonexistent/brem.ini"}, 2, "no configuration file /nonexistent/brem.ini"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{host_test::HostProgram()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(args);
        ASSERT_TRUE(child.Started());
        child.Drain(10000);
        EXPECT_EQ(child.Wait(), c.exit) << c.text;
        EXPECT_TRUE(child.HasLine(c.text)) << c.text;
    }
}

TEST(HostTest, RunsThePlantWithCommandsAndStopsCleanly) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // Started from another directory: the plant's folder becomes the current one.
    Child child({host_test::HostProgram(), "--seconds", "4", "--command", "1:suspend",
                 "--command", "2:resume", "--command", "2.5:flush", plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    child.Drain(60000);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(child.HasLine("kelda-host: archive version 6.00 running"));
    EXPECT_TRUE(child.HasLine("[panel] Archiving started"));
    EXPECT_TRUE(child.HasLine("End of initialization"));
    EXPECT_TRUE(child.HasLine("kelda-host: command suspend (0x8004)"));
    EXPECT_TRUE(child.HasLine("[panel] External command = 0x4"));
    EXPECT_TRUE(child.HasLine("[panel] External command = 0x1"));
    EXPECT_TRUE(child.HasLine("[panel] EndTasksPhase2 end"));
    EXPECT_TRUE(child.HasLine("kelda-host: stopped"));
    // The log file named by the plant lies in the plant's folder.
    std::ifstream log(plant + "/kelda.log");
    ASSERT_TRUE(log.good());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Data Archiving Program"), std::string::npos);
    EXPECT_NE(text.find("Data Thread start"), std::string::npos);
    EXPECT_NE(text.find("EndTasksPhase2 end"), std::string::npos);
}

TEST(HostTest, SigtermStopsTheArchive) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    Child child({host_test::HostProgram(), plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("running", 30000));
    child.Kill(SIGTERM);
    child.Drain(30000);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(child.HasLine("kelda-host: terminated"));
    EXPECT_TRUE(child.HasLine("kelda-host: stopped"));
}

}  // namespace
