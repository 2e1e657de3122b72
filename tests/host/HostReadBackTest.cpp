// kelda-host --read-back with the names, the range and the records file that
// scripts use to compare what two archives read: every record read goes to
// the CSV with its time in archive seconds UTC and its value in full
// precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "RecordsCsv.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using host_test::CsvRecord;
using host_test::ReadCsv;

uint32_t ArchiveNow() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

std::string UtcText(uint32_t arc) {
    const time_t unix = static_cast<time_t>(arc) + 315532800;
    struct tm parts {};
    gmtime_r(&unix, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Waits for the run's end and reads its records file, which holds a record
// at least.
void FinishAndRead(Child* child, const std::string& csv, std::vector<CsvRecord>* records) {
    ASSERT_TRUE(child->Started());
    child->Drain(60000);
    ASSERT_EQ(child->Wait(), 0) << child->Text();
    std::string why;
    ASSERT_TRUE(ReadCsv(csv, records, &why)) << why;
    ASSERT_FALSE(records->empty());
}

TEST(HostReadBackTest, TheNamedVariablesGoToTheRecordsFileWithinTheRange) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    const std::string csv = dir.path() + "/records.csv";
    // The range starts after the run's first seconds (given as a UTC text):
    // nothing before it may come back, except the one record at or before
    // the begin that a block read starts with.
    const uint32_t start = ArchiveNow();
    const uint32_t from = start + 2;
    // Stopped once the archive has made four passes and one five seconds
    // after the begin, however slowly a busy machine starts it: the values
    // a pass stores are stamped a second before it, and on a loaded machine
    // some more.
    const std::string passes = dir.path() + "/passes.txt";
    Child child({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "600",
                 "--pass-timing", passes, "--read", "STEAM_PRESSURE", "--read", "TURBINE_SPEED:D",
                 "--read-from", UtcText(from), "--records", csv, plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(host_test::WaitForPassAt(child, passes, from + 5, 120000)) << child.Text();
    EXPECT_TRUE(host_test::StopAfterPasses(child, passes, 4)) << child.Text();
    ASSERT_EQ(child.Wait(), 0) << child.Text();
    const uint32_t end = ArchiveNow();
    std::vector<CsvRecord> records;
    std::string why;
    ASSERT_TRUE(ReadCsv(csv, &records, &why)) << why;

    struct Sine {
        double offset, amplitude;
    };
    const std::map<std::string, Sine> sines = {{"STEAM_PRESSURE", {92, 4}},
                                               {"TURBINE_SPEED", {3000, 3}}};
    std::map<std::string, std::vector<CsvRecord>> by_name;
    for (const CsvRecord& r : records) by_name[r.name].push_back(r);
    // Only the names asked for, not the rest of the plant.
    ASSERT_EQ(by_name.size(), 2u) << child.Text();
    for (const auto& [name, list] : by_name) {
        SCOPED_TRACE(name);
        ASSERT_EQ(sines.count(name), 1u);
        const Sine& s = sines.at(name);
        int samples = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const CsvRecord& r = list[i];
            EXPECT_EQ(r.kind, 'D');
            if (i > 0) {
                EXPECT_GT(r.time, list[i - 1].time);
                // At most the first record lies before the begin.
                EXPECT_GE(r.time, from);
            }
            if (i == 0 && r.result != 0) {
                // No sample yet at the begin (a slow start): the read starts
                // with the day's "before begin" record, which lies before it.
                EXPECT_LE(r.time, from);
            } else {
                EXPECT_GE(r.time, start - 2);
            }
            EXPECT_LE(r.time, end);
            if (r.result != 0) continue;
            ++samples;
            // Full precision: the plant's noise makes values that four
            // digits would not tell apart; a printed value reads back as the
            // double it was (checked by its range here, by equality between
            // two hosts elsewhere).
            EXPECT_NEAR(r.value, s.offset, 1.02 * s.amplitude + 1e-9);
        }
        EXPECT_GE(samples, 2);
        // The summary line counts the same samples as the file.
        bool summary = false;
        for (const std::string& l : child.Output()) {
            if (l.rfind(name + " ", 0) != 0) continue;
            summary = l.find("n=" + std::to_string(samples) + " ") != std::string::npos;
        }
        EXPECT_TRUE(summary) << child.Text();
    }
}

TEST(HostReadBackTest, ARangeInArchiveSecondsEndsTheRead) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    const std::string csv = dir.path() + "/records.csv";
    // A first run stores some seconds, however slowly a busy machine starts
    // it; the read of a second run ends at a time inside them.
    const std::string passes = dir.path() + "/passes.txt";
    {
        Child first({host_test::HostProgram(), "--quiet", "--seconds", "600", "--pass-timing",
                     passes, plant + "/brem.ini"});
        ASSERT_TRUE(first.Started());
        EXPECT_TRUE(host_test::StopAfterPasses(first, passes, 6)) << first.Text();
        ASSERT_EQ(first.Wait(), 0) << first.Text();
    }
    const uint32_t to = host_test::FirstPassSecond(passes) + 2;
    Child child({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "0", "--read",
                 "GENERATOR_POWER", "--read-to", std::to_string(to), "--records", csv,
                 plant + "/brem.ini"});
    std::vector<CsvRecord> records;
    ASSERT_NO_FATAL_FAILURE(FinishAndRead(&child, csv, &records));
    for (const CsvRecord& r : records) {
        EXPECT_EQ(r.name, "GENERATOR_POWER");
        EXPECT_LE(r.time, to);
    }
    // The archive holds later samples, which the read left out.
    Child all({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "0", "--read",
               "GENERATOR_POWER", "--records", csv, plant + "/brem.ini"});
    ASSERT_NO_FATAL_FAILURE(FinishAndRead(&all, csv, &records));
    EXPECT_GT(records.back().time, to) << all.Text();
}

// Reading on after the range, with either read call that can: every record
// goes to the records file once, in time order, and the follow goes on with
// the seconds archived while it runs.
TEST(HostReadBackTest, AFollowWritesEachNewRecordOnce) {
    for (const char* call : {"recs", "read64"}) {
        SCOPED_TRACE(call);
        kelda_test::TempDir dir;
        const std::string plant = dir.path() + "/plant";
        ASSERT_TRUE(host_test::CopyPlant(plant));
        const std::string csv = dir.path() + "/records.csv";
        // Followed for 8 s: on a loaded machine a second archived reaches a
        // reader some seconds after it.
        Child child({host_test::HostProgram(), "--quiet", "--read-back", "--seconds", "2", "--read",
                     "STEAM_PRESSURE", "--read-call", call, "--read-follow", "8", "--records", csv,
                     plant + "/brem.ini"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitForLine("kelda-host: following", 30000)) << child.Text();
        const uint32_t following = ArchiveNow();
        std::vector<CsvRecord> records;
        ASSERT_NO_FATAL_FAILURE(FinishAndRead(&child, csv, &records));
        // Bounded, so that a follow that repeats a record by the thousand
        // fails here rather than filling the failure message.
        ASSERT_LT(records.size(), 100u) << records.size() << " records";
        int live = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (i > 0) {
                EXPECT_GT(records[i].time, records[i - 1].time) << i;
            }
            if (records[i].result == 0 && records[i].time > following) ++live;
        }
        EXPECT_GE(live, 1) << child.Text();
    }
}

// A follow ends on SIGTERM as the run does: the records file is written, the
// archive stops and the program ends 0, long before the follow's time.
TEST(HostReadBackTest, SigtermEndsAFollowAndTheRun) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    const std::string csv = dir.path() + "/records.csv";
    Child child({host_test::HostProgram(), "--quiet", "--seconds", "1", "--read", "STEAM_PRESSURE",
                 "--read-follow", "3600", "--records", csv, plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitForLine("kelda-host: following for 3600 s", 60000)) << child.Text();
    child.Kill(SIGTERM);
    // Well under the follow's hour even on a loaded sanitizer build.
    ASSERT_TRUE(child.WaitForLine("kelda-host: stopped", 120000)) << child.Text();
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    EXPECT_TRUE(child.HasLine("kelda-host: terminated")) << child.Text();
    EXPECT_TRUE(child.HasLine("kelda-host: followed STEAM_PRESSURE:")) << child.Text();
    // The records file is closed whole (its records, if the second had any).
    std::vector<CsvRecord> records;
    std::string why;
    EXPECT_TRUE(ReadCsv(csv, &records, &why)) << why;
}

// One Ctrl-C or SIGTERM ends the host whatever phase it is in, with the
// archive stopped. In the start or the run, the read-back asked for is still
// shown, but no follow starts after it; during the read-back (here its wait
// for a server that never answers), it ends the read-back at once.
TEST(HostReadBackTest, OneSignalEndsTheHostInEveryPhase) {
    struct Case {
        const char* phase;
        int sig;
        bool network;      // BETA of examples/network without ALPHA, else examples/plant
        const char* seen;  // the line after which the signal is sent
        const char* seconds;
        const char* line;  // in the variable's read-back line; null: no such line
    };
    const Case cases[] = {
        {"start", SIGTERM, false, "Kelda: Configuration files reading", "60", ""},
        {"run", SIGTERM, false, "kelda-host: archive version", "60", ""},
        {"run", SIGINT, false, "kelda-host: archive version", "60", ""},
        // The hour's wait for ALPHA is cut to the default 5 s once the run
        // was ended by a signal.
        {"run", SIGTERM, true, "kelda-host: archive version", "60",
         "no samples (result 9: no answer from its server in 5 s)"},
        {"read-back", SIGTERM, true, "kelda-host: reading back", "0", nullptr},
        {"read-back", SIGINT, true, "kelda-host: reading back", "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phase << " " << strsignal(c.sig));
        kelda_test::TempDir dir;
        const std::string csv = dir.path() + "/records.csv";
        std::string config, name;
        std::vector<std::string> env;
        if (c.network) {
            ASSERT_EQ(host_test::CopyNetworkExample(dir.path()), "");
            config = dir.path() + "/beta/brem.ini";
            name = "FLOW";
            const uint16_t port = host_test::UnusedLoopbackPort();
            ASSERT_NE(port, 0);
            env = {"KELDA_COMPUTER_NAME=BETA", "BRLINK_LISTEN=127.0.0.1:0",
                   "BRLINK_PEERS=ALPHA=127.0.0.1:" + std::to_string(port),
                   "KELDA_READ_BACK_WAIT=3600"};
        } else {
            ASSERT_TRUE(host_test::CopyPlant(dir.path() + "/plant"));
            config = dir.path() + "/plant/brem.ini";
            name = "STEAM_PRESSURE";
        }
        Child child({host_test::HostProgram(), "--seconds", c.seconds, "--read-follow", "3600",
                     "--read", name, "--records", csv, config},
                    env);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitForLine(c.seen, 90000)) << child.Text();
        child.Kill(c.sig);
        // Well under the minute's run, the follow's hour and the hour's wait
        // for ALPHA, even on a loaded sanitizer build.
        if (!child.WaitForLine("kelda-host: stopped", 45000)) {
            ADD_FAILURE() << "still running 45 s after the signal:\n" << child.Text();
            continue;  // the child is killed as it goes
        }
        EXPECT_EQ(child.Wait(), 0) << child.Text();
        EXPECT_TRUE(
            child.HasLine(c.sig == SIGINT ? "kelda-host: interrupted" : "kelda-host: terminated"))
            << child.Text();
        EXPECT_TRUE(child.HasLine("kelda-host: stopping")) << child.Text();
        EXPECT_FALSE(child.HasLine("kelda-host: following")) << child.Text();
        // The variable's read-back line after a signal of the start or the
        // run; none after one that cut the wait for its server short.
        int summed = 0, as_expected = 0;
        for (const std::string& l : child.Output()) {
            if (l.rfind(name + " ", 0) != 0) continue;
            ++summed;
            as_expected += c.line != nullptr && l.find(c.line) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(summed, c.line != nullptr ? 1 : 0) << child.Text();
        EXPECT_EQ(as_expected, summed) << child.Text();
        std::vector<CsvRecord> records;
        std::string why;
        EXPECT_TRUE(ReadCsv(csv, &records, &why)) << why;
    }
}

// The help and the README say what the test above saw a signal do.
TEST(HostReadBackTest, TheHelpAndTheReadmeSayWhatASignalDoesInEachPhase) {
    const std::string said[] = {
        "ends the run, and the read-back asked for still shows what the archive holds, but no "
        "follow starts",
        "it ends the read-back where it is",
        "during the follow it ends the follow",
    };
    Child help({host_test::HostProgram(), "--help"});
    help.Drain(30000);
    ASSERT_EQ(help.Wait(), 0);
    std::string text;
    for (const std::string& l : help.Output())
        text += l + " ";
    std::string readme = doc_test::ReadText(host_test::SourceDir() + "/README.md");
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    for (const std::string& s : said) {
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << help.Text();
        EXPECT_NE(readme.find(s), std::string::npos) << s;
    }
}

// Read calls and follow options that cannot go together are refused before
// the archive starts.
TEST(HostReadBackTest, ReadCallsTheyCannotServeAreRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {"--read-call", "readrecs"},
        {"--read-call", "read-at"},  // no start
        {"--read-call", "read-at", "--read-from", "1000", "--read-follow", "3"},
        {"--read-follow", "-1"},
        {"--read-follow", "3s"},
        {"--server-version", "0"},
        {"--server-version", "0x10000"},
    };
    for (const auto& args : refused) {
        std::vector<std::string> all{host_test::HostProgram(), "--read-back"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("/nonexistent/brem.ini");
        Child child(all);
        ASSERT_TRUE(child.Started());
        child.Drain(10000);
        // Refused for the option, before the configuration file is looked at.
        EXPECT_EQ(child.Wait(), 2) << args.front() << " " << args.back() << "\n" << child.Text();
        EXPECT_FALSE(child.HasLine("no configuration file")) << args.front() << " " << args.back();
    }
}

}  // namespace
