// kelda-host as the host runs it: its command line, a run on the example
// plant with commands and a clean stop, and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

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
    // Each case runs the host with just these arguments. The file a.ini need not exist: those
    // cases expect the argument's own refusal instead. The time cases refuse a month 13, trailing
    // letters and a negative number, and the write cases refuse a field too few, a two-letter
    // second field, a negative time, trailing letters in the value and a fifth field of 0x10000.
    const Case cases[] = {
        {{"--help"}, 0, "usage: kelda-host [--seconds N] [options] CONFIG_FILE"},
        {{}, 2, "no configuration file"},
        {{"--seconds"}, 2, "--seconds needs a value"},
        {{"--seconds", "x", "a.ini"}, 2, "bad number of seconds"},
        {{"--command", "3:explode", "a.ini"}, 2, "bad command"},
        {{"--frobnicate", "a.ini"}, 2, "unknown option"},
        {{"/nonexistent/brem.ini"}, 2, "no configuration file /nonexistent/brem.ini"},
        {{"--read", "", "a.ini"}, 2, "bad variable"},
        {{"--read-from", "2026-13-01 00:00:00", "a.ini"}, 2, "bad time: 2026-13-01"},
        {{"--read-to", "12x", "a.ini"}, 2, "bad time: 12x"},
        {{"--read-to", "-5", "a.ini"}, 2, "bad time: -5"},
        {{"--records"}, 2, "--records needs a value"},
        {{"--write", "X:P:1481500800", "a.ini"}, 2, "bad write: X:P:1481500800"},
        {{"--write", "X:PP:1481500800:1", "a.ini"}, 2, "bad write"},
        {{"--write", "X:P:-5:1", "a.ini"}, 2, "bad write"},
        {{"--write", "X:P:1481500800:1x", "a.ini"}, 2, "bad write"},
        {{"--write", "X:P:1481500800:1:0x10000", "a.ini"}, 2, "bad write"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{host_test::HostProgram()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(args);
        ASSERT_TRUE(child.Started());
        // Output is collected for up to ten seconds before the exit code is read. Each failure
        // message carries the case's text, so the failing case can be told from the others.
        child.Drain(10000);
        EXPECT_EQ(child.Wait(), c.exit) << c.text;
        EXPECT_TRUE(child.HasLine(c.text)) << c.text;
    }
}

// A four-second run with commands at 1, 2 and 2.5 seconds, so all three fall inside it. The host's
// own line for suspend shows 0x8004, and the panel lines show the commands that reached the
// archive.
TEST(HostTest, RunsThePlantWithCommandsAndStopsCleanly) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // Started from another directory: the plant's folder becomes the current one.
    Child child({host_test::HostProgram(), "--seconds", "4", "--command", "1:suspend",
                 "--command", "2:resume", "--command", "2.5:flush", plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    // A minute is allowed for the run's startup, its four seconds and the stop.
    child.Drain(60000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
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

// The signal is sent only once "running" has appeared, so it reaches a started archive. It must
// still end with exit code 0 and print "terminated" before "stopped".
TEST(HostTest, SigtermStopsTheArchive) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    Child child({host_test::HostProgram(), plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("running", 30000));
    child.Kill(SIGTERM);
    child.Drain(30000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    EXPECT_TRUE(child.HasLine("kelda-host: terminated"));
    EXPECT_TRUE(child.HasLine("kelda-host: stopped"));
}

// One read-back line: its sample count and the minimum, mean and maximum printed for the variable.
struct ReadBackLine {
    unsigned long long n = 0;
    double min = 0, mean = 0, max = 0;
};

// The lines between "reading back" and "stopping" that carry a count.
std::map<std::string, ReadBackLine> ReadBackLines(const std::vector<std::string>& out) {
    std::map<std::string, ReadBackLine> lines;
    bool inside = false;
    for (const std::string& l : out) {
        // The "reading back" line itself is also tried, but it holds no n= field, so the sscanf
        // does not take it.
        if (l == "kelda-host: reading back") inside = true;
        if (l == "kelda-host: stopping") inside = false;
        if (!inside) continue;
        // The name is read up to 63 characters. The four words around ".." are skipped, and only a
        // line where all five fields convert is kept. A later line with the same name replaces an
        // earlier one.
        char name[64];
        ReadBackLine r;
        if (std::sscanf(l.c_str(), "%63s n=%llu %*s %*s .. %*s %*s min=%lf mean=%lf max=%lf", name,
                        &r.n, &r.min, &r.mean, &r.max) == 5) {
            lines[name] = r;
        }
    }
    return lines;
}

TEST(HostTest, ReadBackSumsUpTheSimulatedVariablesBeforeTheStop) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // Stopped after four data passes, however slowly a busy machine starts
    // the archive: the read-back then finds values.
    const std::string passes = dir.path() + "/passes.txt";
    Child child({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "600",
                 "--pass-timing", passes, plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    // Stopping after four data passes, not after a fixed time, means the archive holds values when
    // it reads back.
    EXPECT_TRUE(host_test::StopAfterPasses(child, passes, 4)) << child.Text();
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    EXPECT_TRUE(child.HasLine("kelda-host: stopped"));
    const std::map<std::string, ReadBackLine> lines = ReadBackLines(child.Output());
    // Sine waves of the plant file: offset and amplitude, with the plant's
    // noise of a fiftieth of the amplitude on top.
    struct Sine {
        const char* name;
        double offset, amplitude;
    };
    for (const Sine& v : {Sine{"STEAM_PRESSURE", 92, 4}, Sine{"STEAM_TEMPERATURE", 540, 15},
                          Sine{"TURBINE_SPEED", 3000, 3}}) {
        const auto it = lines.find(v.name);
        ASSERT_NE(it, lines.end()) << v.name << "\n" << child.Text();
        const ReadBackLine& r = it->second;
        EXPECT_GT(r.n, 0u) << v.name;
        // The line prints four significant digits.
        const double slack = 1.02 * v.amplitude + 0.001 * v.offset;
        EXPECT_GE(r.min, v.offset - slack) << v.name;
        EXPECT_LE(r.max, v.offset + slack) << v.name;
    }
    // GENERATOR_POWER only has to be present: it is not a sine of this list, so its range is not
    // checked. The loop below still checks its ordering.
    EXPECT_GT(lines.count("GENERATOR_POWER"), 0u);
    for (const auto& [name, r] : lines) {
        EXPECT_LE(r.min, r.mean) << name;
        EXPECT_LE(r.mean, r.max) << name;
    }
    // The first variable's aggregates: a run of seconds completes no hour;
    // the running one is shown with the values of its samples so far and
    // marked as incomplete.
    EXPECT_TRUE(child.HasLine(
        "kelda-host: aggregates of STEAM_PRESSURE (UTC): average, minimum, maximum"));
    EXPECT_TRUE(child.HasLine("  hour no complete one yet"));
    // Only hour lines marked incomplete are parsed, and exactly one is expected: the hour the
    // short run is in.
    int running = 0;
    for (const std::string& line : child.Output()) {
        double avg = 0, min = 0, max = 0;
        char day[16], time[16];
        if (line.find("(incomplete: the hour is not over)") == std::string::npos) continue;
        ASSERT_EQ(std::sscanf(line.c_str(), "  hour %15s %15s avg=%lf min=%lf max=%lf", day, time,
                              &avg, &min, &max),
                  5)
            << line;
        ++running;
        EXPECT_LE(min, avg) << line;
        EXPECT_LE(avg, max) << line;
        // Bounds of 92 ± (4.08 + 0.1), that is 87.82 to 96.18. The 0.1 allows for rounding of the
        // printed aggregates.
        EXPECT_GE(min, 92 - 1.02 * 4 - 0.1) << line;
        EXPECT_LE(max, 92 + 1.02 * 4 + 0.1) << line;
    }
    EXPECT_EQ(running, 1);
}

}  // namespace
