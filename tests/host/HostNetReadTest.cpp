// Two archives on one machine, the stations of examples/network: BETA reads
// ALPHA's group G through the archive network and gets the records that
// ALPHA reads locally.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HostProcess.h"
#include "RecordsCsv.h"
#include "brlinkpeer/PeerBytes.h"
#include "brlinkpeer/RawPeer.h"
#include "hostlibs/brlink/brlinksim.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using host_test::CsvRecord;
using peer_bytes::Put16;
using peer_bytes::RawPeer;
using Bytes = std::vector<uint8_t>;

// A record's place among a variable's records: its second, and in the second
// a value before the gap mark stored after it. A station marks the gap in
// the second of its last value when it stops, and when its data thread was
// held so long that readings were lost (a loaded machine, its start most of
// all): the value and the mark are two records.
using RecordKey = std::tuple<std::string, uint32_t, bool>;
RecordKey KeyOf(const CsvRecord& r) {
    return {r.name, r.time, r.result != 0};
}

using Local = std::map<RecordKey, CsvRecord>;

Local ByNameAndTime(const std::vector<CsvRecord>& records) {
    Local m;
    for (const CsvRecord& r : records) m[KeyOf(r)] = r;
    return m;
}

// What a read-back waits for the server of a network group: the stations
// link within seconds, but under a sanitizer on a busy machine they may take
// longer than the program's own 5 s; a station that answers is read as soon
// as it does, so only a test of the giving up waits it out.
constexpr const char* kReadBackWait = "60";

// Starts one station of the example with its environment; wait: the
// read-back's wait for a server in seconds (empty: the program's own).
std::unique_ptr<Child> Station(const std::string& dir, const std::string& name,
                               const std::string& peers, const std::vector<std::string>& args,
                               const std::string& listen = "127.0.0.1:0",
                               const std::string& wait = kReadBackWait) {
    std::string folder = name;
    for (char& c : folder) c = static_cast<char>(c - 'A' + 'a');
    std::vector<std::string> env{"KELDA_COMPUTER_NAME=" + name, "BRLINK_LISTEN=" + listen,
                                 "BRLINK_PEERS=" + peers};
    if (!wait.empty()) env.push_back("KELDA_READ_BACK_WAIT=" + wait);
    std::vector<std::string> all{host_test::HostProgram()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir + "/" + folder + "/brem.ini");
    return std::make_unique<Child>(all, env);
}

TEST(HostNetReadTest, BetaReadsAlphasRecordsThroughTheNetwork) {
    kelda_test::TempDir dir;
    std::error_code ec;
    std::filesystem::copy(host_test::SourceDir() + "/examples/network", dir.path(),
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::vector<std::string> reads{"--quiet", "--read-back", "--read", "FLOW", "--read", "PRESSURE"};
    auto with = [&](std::vector<std::string> a, const std::string& seconds, const std::string& csv) {
        a.insert(a.end(), {"--seconds", seconds, "--records", dir.path() + "/" + csv});
        return a;
    };
    // ALPHA runs until BETA is done, then reads back itself.
    std::vector<std::string> alphaArgs = with(reads, "600", "alpha.csv");
    alphaArgs.insert(alphaArgs.end(), {"--pass-timing", dir.path() + "/alpha-passes.txt"});
    auto alpha = Station(dir.path(), "ALPHA", "", alphaArgs);
    ASSERT_TRUE(alpha->Started());
    ASSERT_TRUE(alpha->WaitForLine("kelda-host: archive version", 90000)) << alpha->Text();
    std::smatch m;
    std::string port;
    static const std::regex re("station ALPHA listens on 127\\.0\\.0\\.1:([0-9]+)");
    for (const std::string& line : alpha->Output()) {
        if (std::regex_search(line, m, re)) port = m[1];
    }
    ASSERT_FALSE(port.empty()) << alpha->Text();
    // A few seconds of samples on ALPHA first: a pass a second, a sample
    // of each variable in each.
    ASSERT_TRUE(host_test::WaitForPasses(*alpha, dir.path() + "/alpha-passes.txt", 4, 120000))
        << alpha->Text();
    auto beta = Station(dir.path(), "BETA", "ALPHA=127.0.0.1:" + port, with(reads, "3", "beta.csv"));
    ASSERT_TRUE(beta->Started());
    beta->Drain(180000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    alpha->Kill(SIGTERM);
    alpha->Drain(60000);
    EXPECT_EQ(alpha->Wait(), 0) << alpha->Text();

    std::vector<CsvRecord> a, b;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(dir.path() + "/alpha.csv", &a, &why)) << why;
    ASSERT_TRUE(host_test::ReadCsv(dir.path() + "/beta.csv", &b, &why)) << why;
    // ALPHA read later, so it holds everything BETA read, record for record.
    const Local local = ByNameAndTime(a);
    std::map<std::string, int> samples;
    for (const CsvRecord& r : b) {
        SCOPED_TRACE(r.name + " " + std::to_string(r.time));
        const auto it = local.find(KeyOf(r));
        ASSERT_NE(it, local.end());
        EXPECT_EQ(it->second.kind, r.kind);
        EXPECT_EQ(it->second.value, r.value);
        EXPECT_EQ(it->second.status, r.status);
        EXPECT_EQ(it->second.result, r.result);
        if (r.result == 0) ++samples[r.name];
    }
    EXPECT_GE(samples["FLOW"], 3) << beta->Text();
    EXPECT_GE(samples["PRESSURE"], 3) << beta->Text();
}

// ---- the stations with more to show ----------------------------------------------------

// Archive seconds (UTC) now.
uint32_t ArchiveNow() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example's two stations in a temporary folder, ALPHA on a fixed port.
class TwoStations : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string copied = host_test::CopyNetworkExample(dir.path());
        ASSERT_TRUE(copied.empty()) << copied;
        const uint16_t free = host_test::UnusedLoopbackPort();
        ASSERT_NE(free, 0);
        port = std::to_string(free);
    }

    std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

    // ALPHA, reading FLOW and PRESSURE back into csv when it is stopped
    // (StopAlpha); more arguments before the configuration file.
    std::unique_ptr<Child> StartAlpha(const std::string& csv, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--quiet", "--read-back", "--seconds", "300", "--records", Path(csv)};
        for (const std::string& r : reads) args.insert(args.end(), {"--read", r});
        args.insert(args.end(), more.begin(), more.end());
        auto alpha = Station(dir.path(), "ALPHA", "", args, "127.0.0.1:" + port);
        EXPECT_TRUE(alpha->Started());
        EXPECT_TRUE(alpha->WaitForLine("kelda-host: archive version", 90000)) << alpha->Text();
        return alpha;
    }

    // SIGTERM: ALPHA reads back and stops.
    static void StopAlpha(Child* alpha) {
        alpha->Kill(SIGTERM);
        alpha->Drain(60000);
        EXPECT_EQ(alpha->Wait(), 0) << alpha->Text();
    }

    // BETA with its read-back options; started, not waited for. wait: the
    // read-back's wait for ALPHA (empty: the program's own).
    std::unique_ptr<Child> StartBeta(const std::vector<std::string>& args, const std::string& csv,
                                     const std::string& wait = kReadBackWait) {
        std::vector<std::string> all{"--quiet", "--read-back", "--records", Path(csv)};
        for (const std::string& r : reads) all.insert(all.end(), {"--read", r});
        all.insert(all.end(), args.begin(), args.end());
        auto beta =
            Station(dir.path(), "BETA", "ALPHA=127.0.0.1:" + port, all, "127.0.0.1:0", wait);
        EXPECT_TRUE(beta->Started());
        return beta;
    }

    static std::vector<CsvRecord> Records(const std::string& path) {
        std::vector<CsvRecord> r;
        std::string why;
        EXPECT_TRUE(host_test::ReadCsv(path, &r, &why)) << why;
        return r;
    }

    kelda_test::TempDir dir;
    std::string port;
    // What both stations read back.
    std::vector<std::string> reads{"FLOW", "PRESSURE"};
};

// Every sample BETA read from `from` on is ALPHA's record of that second,
// field for field; the samples per variable.
std::map<std::string, int> ExpectLocalSamples(const Local& local, const std::vector<CsvRecord>& remote,
                                              uint32_t from = 0) {
    std::map<std::string, int> samples;
    for (const CsvRecord& r : remote) {
        if (r.time < from || r.result != 0) continue;
        SCOPED_TRACE(r.name + " " + std::to_string(r.time));
        const auto it = local.find(KeyOf(r));
        if (it == local.end()) {
            ADD_FAILURE() << "no such record at ALPHA";
            continue;
        }
        EXPECT_EQ(it->second.kind, r.kind);
        EXPECT_EQ(it->second.value, r.value);
        EXPECT_EQ(it->second.status, r.status);
        EXPECT_EQ(it->second.result, r.result);
        ++samples[r.name];
    }
    return samples;
}

// The channel trace of ALPHA's log: each channel opened, with the channels in
// use after it, and each one closed.
struct ChanTrace {
    std::vector<std::string> opened;  // handles
    std::set<std::string> open;       // still open at the end
    std::vector<std::string> faults;
    int inUseFirst = -1, inUseLast = -1;
    size_t mostOpen = 0;  // channels open at once
};

ChanTrace ReadChanTrace(const std::string& log) {
    static const std::regex open_re("Open\\((.*)\\)\\[([0-9]+)/[0-9]+\\] = ([0-9A-F]{8})");
    static const std::regex close_re("Close\\(([0-9A-F]{8}):([^)]*)\\)\\[([0-9]+)/[0-9]+\\] = (-?[0-9]+)");
    ChanTrace t;
    std::istringstream lines(log);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, open_re)) {
            if (t.inUseFirst < 0) t.inUseFirst = std::stoi(m[2]);
            t.opened.push_back(m[3]);
            if (!t.open.insert(m[3]).second) t.faults.push_back("opened twice: " + line);
            t.mostOpen = std::max(t.mostOpen, t.open.size());
            t.inUseLast = std::stoi(m[2]);
        } else if (std::regex_search(line, m, close_re)) {
            if (t.open.erase(m[1]) == 0) t.faults.push_back("closed, not open: " + line);
            if (m[4] != "0") t.faults.push_back("close failed: " + line);
            t.inUseLast = std::stoi(m[3]);
        }
    }
    return t;
}

TEST_F(TwoStations, BetaReadsAlphasRecordsRecordByRecordAndAtEachSecond) {
    // ALPHA traces its channels: the ones BETA's reads open there.
    ASSERT_TRUE(host_test::SetIniLine(Path("alpha"), "LogFile", "LogFile = kelda.log\nChanDiag = 1"));
    auto alpha = StartAlpha("alpha.csv");
    const uint32_t first = ArchiveNow() + 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint32_t last = ArchiveNow() - 1;
    auto read64 = StartBeta({"--seconds", "0", "--read-call", "read64"}, "read64.csv");
    read64->Drain(30000);
    EXPECT_EQ(read64->Wait(), 0) << read64->Text();
    auto readAt = StartBeta({"--seconds", "0", "--read-call", "read-at", "--read-from",
                             std::to_string(first), "--read-to", std::to_string(last)},
                            "readat.csv");
    readAt->Drain(30000);
    EXPECT_EQ(readAt->Wait(), 0) << readAt->Text();
    // Each BETA closed what it read: every server channel is free again
    // while ALPHA still runs, and each one was freed by its close, before
    // BETA opened the next variable (not when BETA went away).
    const ChanTrace trace = ReadChanTrace(ReadText(Path("alpha/kelda.log")));
    EXPECT_GE(trace.opened.size(), 4u);
    EXPECT_EQ(trace.mostOpen, 1u);
    EXPECT_TRUE(trace.open.empty());
    EXPECT_TRUE(trace.faults.empty()) << trace.faults.front();
    EXPECT_EQ(trace.inUseLast, trace.inUseFirst - 1);
    StopAlpha(alpha.get());

    const Local local = ByNameAndTime(Records(Path("alpha.csv")));
    // Record by record: ALPHA's records, every one of the seconds ALPHA ran.
    const std::vector<CsvRecord> r64 = Records(Path("read64.csv"));
    std::map<std::string, int> samples = ExpectLocalSamples(local, r64);
    for (const char* name : {"FLOW", "PRESSURE"}) {
        SCOPED_TRACE(name);
        EXPECT_GE(samples[name], static_cast<int>(last - first + 1)) << read64->Text();
        std::vector<uint32_t> times;
        for (const CsvRecord& r : r64)
            if (r.name == name) times.push_back(r.time);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]);
    }
    // At each second: ALPHA's sample of that second (in single precision).
    const std::vector<CsvRecord> at = Records(Path("readat.csv"));
    std::map<std::string, int> seconds;
    for (const CsvRecord& r : at) {
        SCOPED_TRACE(r.name + " " + std::to_string(r.time));
        const auto it = local.find(KeyOf(r));
        ASSERT_NE(it, local.end());
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(static_cast<float>(it->second.value), static_cast<float>(r.value));
        EXPECT_EQ(it->second.status, r.status);
        ++seconds[r.name];
    }
    EXPECT_EQ(seconds["FLOW"], static_cast<int>(last - first + 1)) << readAt->Text();
    EXPECT_EQ(seconds["PRESSURE"], static_cast<int>(last - first + 1)) << readAt->Text();
}

TEST_F(TwoStations, BetaFollowsLiveValuesThroughTheSubscription) {
    // A few seconds of ALPHA's before BETA reads, however slowly it starts.
    const std::string passes = Path("alpha-passes.txt");
    auto alpha = StartAlpha("alpha.csv", {"--pass-timing", passes});
    ASSERT_TRUE(host_test::WaitForPasses(*alpha, passes, 2, 120000)) << alpha->Text();
    // Record by record (read64): at the end the reader reads at its position,
    // never seeks, so new records come only through the channel's updates.
    // Block by block (recs): each read after the end begins again after the
    // last record it got.
    struct Follow {
        std::string call;
        uint32_t following = 0;
        std::string output;
    };
    std::vector<Follow> follows{{"read64", 0, {}}, {"recs", 0, {}}};
    for (Follow& f : follows) {
        // ALPHA archives a second each second; three of them come within 15 s
        // of following even where a loaded machine holds ALPHA's passes and
        // the subscription's refreshes back by seconds (5 s was too short with
        // a busy loop on every core).
        auto beta = StartBeta({"--seconds", "0", "--read-call", f.call, "--read-follow", "15"},
                              "beta-" + f.call + ".csv");
        ASSERT_TRUE(beta->WaitForLine("kelda-host: following", 180000)) << beta->Text();
        f.following = ArchiveNow();
        beta->Drain(120000);
        EXPECT_EQ(beta->Wait(), 0) << beta->Text();
        f.output = beta->Text();
    }
    StopAlpha(alpha.get());
    const Local local = ByNameAndTime(Records(Path("alpha.csv")));
    for (const Follow& f : follows) {
        SCOPED_TRACE(f.call);
        const std::vector<CsvRecord> remote = Records(Path("beta-" + f.call + ".csv"));
        // Each record once, in order: a later second, or the gap mark after
        // the value of the same second.
        std::map<std::string, RecordKey> last;
        size_t again = 0;
        for (const CsvRecord& r : remote) {
            if (last.count(r.name) != 0 && KeyOf(r) <= last[r.name]) ++again;
            last[r.name] = KeyOf(r);
        }
        EXPECT_EQ(again, 0u) << "of " << remote.size() << " records";
        // Seconds that were not yet archived when BETA caught up came later,
        // one refresh after another, and are ALPHA's own.
        std::map<std::string, int> samples = ExpectLocalSamples(local, remote, f.following + 1);
        EXPECT_GE(samples["FLOW"], 3) << f.output;
        EXPECT_GE(samples["PRESSURE"], 3) << f.output;
    }
}

// BETA follows FLOW and PRESSURE with the block read, which seeks after the
// end of the data at every call that asks (on a network channel a question to
// ALPHA). ALPHA, with NetDiag off, says nothing of the routine reads; its
// channel lines for FLOW alone (ChanDiag with FLOW's debug trace) count the
// questions FLOW cost it: a few a second, not one at every poll of the follow.
TEST_F(TwoStations, AFollowCostsAlphaAFewQuestionsASecondAndNoLogLines) {
    ASSERT_TRUE(host_test::SetIniLine(Path("alpha"), "LogFile",
                                      "LogFile = kelda.log\nChanDiag = 1\nDebug = FLOW"));
    auto alpha = StartAlpha("alpha.csv");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    constexpr int kFollowSeconds = 8;
    auto beta = StartBeta({"--seconds", "0", "--read-follow", std::to_string(kFollowSeconds)}, "beta.csv");
    ASSERT_TRUE(beta->WaitForLine("kelda-host: following", 30000)) << beta->Text();
    const uint32_t following = ArchiveNow();
    beta->Drain(60000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    StopAlpha(alpha.get());

    std::map<std::string, int> live = ExpectLocalSamples(ByNameAndTime(Records(Path("alpha.csv"))),
                                                         Records(Path("beta.csv")), following + 1);
    EXPECT_GE(live["FLOW"], 3) << beta->Text();
    EXPECT_GE(live["PRESSURE"], 3) << beta->Text();
    std::istringstream log(ReadText(Path("alpha/kelda.log")));
    static const std::regex question("QX_(XQREAD|QUPDATE)(32|64)? FLOW,");
    int questions = 0;
    std::string line;
    std::vector<std::string> routine;
    while (std::getline(log, line)) {
        if (std::regex_search(line, question)) ++questions;
        if (line.find("SrvTime=") != std::string::npos ||
            (line.find(" PRESSURE,") != std::string::npos && line.find("QX_") != std::string::npos))
            routine.push_back(line);
    }
    EXPECT_TRUE(routine.empty()) << routine.size() << " lines, the first: " << routine.front();
    // The read of the range and its subscription, then two a second at most
    // (a read from the time after the last record and the subscription after
    // its answer) with a second's slack.
    EXPECT_GE(questions, 1);
    EXPECT_LE(questions, 4 + 2 * (kFollowSeconds + 1)) << beta->Text();
}

TEST_F(TwoStations, BetaReadsNotReadyWhileAlphaIsDownAndResumesAfterItsRestart) {
    // BETA looks for its server again every second.
    ASSERT_TRUE(host_test::SetIniLine(Path("beta"), "LogFile",
                                      "LogFile = kelda.log\nFindServerRepeatPeriod = 1s"));
    auto alpha = StartAlpha("first.csv");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The follow must hold the stop, ALPHA's new start and a few seconds
    // after it: the start alone may take tens of seconds under a sanitizer
    // on a busy machine.
    auto beta =
        StartBeta({"--seconds", "0", "--read-call", "read64", "--read-follow", "45"}, "beta.csv");
    ASSERT_TRUE(beta->WaitForLine("kelda-host: following", 90000)) << beta->Text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    alpha->Kill(SIGKILL);
    EXPECT_EQ(alpha->Wait(), -SIGKILL);
    ASSERT_TRUE(beta->WaitForLine("result 9", 60000)) << beta->Text();
    const uint32_t restarted = ArchiveNow();
    auto again = StartAlpha("second.csv");
    // Reads answer again once the new ALPHA has what was asked.
    bool resumed = false;
    while (!resumed && beta->WaitForLine("kelda-host: follow FLOW: result", 60000)) {
        resumed = beta->Output().back().find("result 9") == std::string::npos;
    }
    EXPECT_TRUE(resumed) << beta->Text();
    beta->Drain(120000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    StopAlpha(again.get());
    std::map<std::string, int> samples =
        ExpectLocalSamples(ByNameAndTime(Records(Path("second.csv"))), Records(Path("beta.csv")),
                           restarted + 1);
    EXPECT_GE(samples["FLOW"], 3) << beta->Text();
    EXPECT_GE(samples["PRESSURE"], 3) << beta->Text();
}

TEST_F(TwoStations, BetaGivesUpOnTheGroupWithoutAlphaAndSaysWhy) {
    // ALPHA never runs. With the link on, BETA waits the time its help
    // states for ALPHA's answer, for the group's first variable only; with
    // the link off it does not wait. Either way the reads are "not ready".
    // A wait set through the environment is the wait the line names.
    struct Case {
        bool link;
        const char* call;
        const char* wait;  // KELDA_READ_BACK_WAIT; empty: not set
        const char* why;
    };
    const Case cases[] = {{true, "recs", "", "no answer from its server in 5 s"},
                          {true, "read64", "", "no answer from its server in 5 s"},
                          {true, "read64", "3", "no answer from its server in 3 s"},
                          {true, "read64", "3s", "no answer from its server in 5 s"},
                          {false, "recs", "", "the network link is off"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << (c.link ? " link on" : " link off"));
        if (!c.link) {
            // The configuration without its [BRLINK] section.
            std::string ini = ReadText(Path("beta/brem.ini"));
            ini = ini.substr(0, ini.find("[BRLINK]"));
            std::ofstream(Path("beta/brem.ini"), std::ios::trunc) << ini;
        }
        auto beta = StartBeta({"--seconds", "0", "--read-call", c.call},
                              std::string("beta-") + c.call + c.wait + ".csv", c.wait);
        beta->Drain(120000);
        EXPECT_EQ(beta->Wait(), 0) << beta->Text();
        for (const std::string& name : reads) {
            char line[160];
            std::snprintf(line, sizeof line, "%-24s no samples (result 9: %s)", name.c_str(),
                          c.why);
            EXPECT_TRUE(beta->HasLine(line)) << line << "\n" << beta->Text();
        }
        // A wait it cannot use is said, with the one used instead.
        const bool usable = *c.wait == '\0' || std::string(c.wait) == "3";
        EXPECT_EQ(
            beta->HasLine(
                std::string("kelda-host: KELDA_READ_BACK_WAIT \"") + c.wait +
                "\" is not a whole number of seconds from 1 to 3600; the read-back waits 5 s"),
            !usable)
            << beta->Text();
        if (!c.link) {
            EXPECT_NE(ReadText(Path("beta/kelda.log"))
                          .find("The network groups G cannot be read: the network link is off"),
                      std::string::npos);
        }
    }
    // The README's text of the stations says what BETA printed.
    std::string readme = ReadText(host_test::SourceDir() + "/README.md");
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    for (const Case& c : cases) {
        if (*c.wait != '\0') continue;
        const std::string said = std::string("`no samples (result 9: ") + c.why + ")`";
        EXPECT_NE(readme.find(said), std::string::npos) << said;
    }
    Child help({host_test::HostProgram(), "--help"});
    help.Drain(30000);
    EXPECT_EQ(help.Wait(), 0);
    std::string text;
    // The help's lines joined, without their indentation.
    for (const std::string& l : help.Output()) {
        const size_t from = l.find_first_not_of(' ');
        if (from != std::string::npos) text += l.substr(from) + " ";
    }
    EXPECT_NE(text.find("after 5 s without an answer (at once with the network link off) the group "
                        "is given up"),
              std::string::npos)
        << help.Text();
}

// A client of the test's own takes every connection ALPHA has and holds
// them silently: never asking anything, or linked to G and then quiet. BETA,
// of ALPHA's peer list, still reads FLOW; the client links only to the
// places not kept for BETA.
TEST_F(TwoStations, BetaReadsWhileAnotherClientHoldsAlphasConnections) {
    constexpr int kConnections = 8;
    constexpr int kKeptForBeta = 4;
    const uint16_t beta_port = host_test::UnusedLoopbackPort();
    ASSERT_NE(beta_port, 0);
    // Unlinked connections stay for the whole test unless ALPHA closes them
    // to make room.
    ::setenv("BRLINK_CONNECTIONS", std::to_string(kConnections).c_str(), 1);
    ::setenv("BRLINK_TIMEOUT", "600000", 1);
    auto alpha = Station(dir.path(), "ALPHA", "BETA=127.0.0.1:" + std::to_string(beta_port),
                         {"--quiet", "--seconds", "300"}, "127.0.0.1:" + port);
    for (const char* k : {"BRLINK_CONNECTIONS", "BRLINK_TIMEOUT"})
        ::unsetenv(k);
    ASSERT_TRUE(alpha->Started());
    ASSERT_TRUE(alpha->WaitForLine("kelda-host: archive version", 30000)) << alpha->Text();
    const uint16_t alpha_port = static_cast<uint16_t>(std::stoi(port));
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "linked, then quiet" : "never asking");
        std::vector<std::unique_ptr<RawPeer>> crowd;
        int linked = 0;
        for (int i = 0; i < kConnections; ++i) {
            crowd.push_back(std::make_unique<RawPeer>(alpha_port));
            ASSERT_TRUE(crowd.back()->Connected());
            if (!link) continue;
            Bytes r(70, 0);
            std::memcpy(&r[8], "CROWD", 5);
            std::memcpy(&r[24], "KELDA", 5);
            r[40] = 'G';
            Put16(&r[5], 8192);
            Put16(&r[56], static_cast<uint16_t>(i + 1));
            Put16(&r[60], 0x600);
            Bytes accept;
            ASSERT_TRUE(crowd.back()->Send(BRLINK_FRAME_LINK, r));
            linked += crowd.back()->NextOf(BRLINK_FRAME_ACCEPT, &accept, 20000) ? 1 : 0;
        }
        if (link) {
            EXPECT_EQ(linked, kConnections - kKeptForBeta);
        } else {
            // ALPHA has taken them all once it closes one more.
            crowd.push_back(std::make_unique<RawPeer>(alpha_port));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool full = false;
            while (!full && std::chrono::steady_clock::now() < end)
                for (auto& peer : crowd)
                    full = full || peer->ClosedWithin(10);
            ASSERT_TRUE(full);
        }
        const std::string csv = link ? "beta-linked.csv" : "beta-silent.csv";
        auto beta = StartBeta({"--seconds", "3"}, csv);
        beta->Drain(60000);
        EXPECT_EQ(beta->Wait(), 0) << beta->Text();
        int samples = 0;
        for (const CsvRecord& r : Records(Path(csv)))
            samples += r.name == "FLOW" && r.result == 0 ? 1 : 0;
        EXPECT_GE(samples, 1) << beta->Text();
    }
    // ALPHA said why it closed the crowd's links, as the README has it for
    // ALPHA's default of 1000 connections.
    const std::string said = "of its " + std::to_string(kConnections) + " connections";
    ASSERT_TRUE(alpha->WaitForLine("brlink: station ALPHA keeps 4 " + said, 20000))
        << alpha->Text();
    std::string line;
    for (const std::string& l : alpha->Output())
        if (l.find(said) != std::string::npos) line = l;
    line.replace(line.find(said), said.size(), "of its 1000 connections");
    const std::string readme = std::regex_replace(ReadText(host_test::SourceDir() + "/README.md"),
                                                  std::regex("\\s+"), " ");
    EXPECT_NE(readme.find("`" + line + "`"), std::string::npos) << line;
    StopAlpha(alpha.get());
}

// A link buffer below the least the archive's network works with, at the
// server (ALPHA) or at the reader (BETA): the station says so, at its start
// and in its log, with the setting and where it came from, and links with
// the least; the reader gets ALPHA's records either way.
TEST_F(TwoStations, ALinkBufferBelowTheArchivesLeastIsRaisedAndSaidAtEitherStation) {
    const std::string said =
        "brlink: bad buffer length \"512\" (BRLINK_BUFFER from the environment): below 544, "
        "the least the archive's network works with; the link uses 544";
    for (const std::string station : {"ALPHA", "BETA"}) {
        SCOPED_TRACE(station + " with BRLINK_BUFFER=512");
        const std::string folder = station == "ALPHA" ? "alpha" : "beta";
        // ALPHA's records of the run before are read back too.
        const uint32_t from = ArchiveNow() + 1;
        if (station == "ALPHA") ::setenv("BRLINK_BUFFER", "512", 1);
        auto alpha = StartAlpha("alpha-" + folder + ".csv");
        ::unsetenv("BRLINK_BUFFER");
        if (station == "BETA") ::setenv("BRLINK_BUFFER", "512", 1);
        auto beta = StartBeta({"--seconds", "0", "--read-follow", "3"}, "beta-" + folder + ".csv");
        ::unsetenv("BRLINK_BUFFER");
        beta->Drain(120000);
        EXPECT_EQ(beta->Wait(), 0) << beta->Text();
        StopAlpha(alpha.get());
        const Child& told = station == "ALPHA" ? *alpha : *beta;
        EXPECT_TRUE(told.HasLine(said)) << told.Text();
        EXPECT_NE(ReadText(Path(folder + "/kelda.log")).find(said), std::string::npos);
        const Child& other = station == "ALPHA" ? *beta : *alpha;
        EXPECT_FALSE(other.HasLine("bad buffer length")) << other.Text();
        std::map<std::string, int> samples =
            ExpectLocalSamples(ByNameAndTime(Records(Path("alpha-" + folder + ".csv"))),
                               Records(Path("beta-" + folder + ".csv")), from);
        EXPECT_GE(samples["FLOW"], 1) << beta->Text();
        EXPECT_GE(samples["PRESSURE"], 1) << beta->Text();
    }
}

// A program of the library's own users, written in C as "Reading from C"
// shows, in BETA's folder: with no BRLINK_ setting in its environment its
// station is the one of the configuration's [BRLINK] section, and it reads
// ALPHA's records.
TEST_F(TwoStations, AProgramInCReadsAlphaThroughItsBrlinkSectionAlone) {
    ASSERT_TRUE(
        host_test::SetIniLine(Path("beta"), "BRLINK_LISTEN", "BRLINK_LISTEN = 127.0.0.1:0"));
    ASSERT_TRUE(host_test::SetIniLine(Path("beta"), "BRLINK_PEERS",
                                      "BRLINK_PEERS = ALPHA=127.0.0.1:" + port));
    auto alpha = StartAlpha("alpha.csv");
    std::string libraries = host_test::BuildDir();
    for (const auto& d : std::filesystem::directory_iterator(host_test::BuildDir() + "/hostlibs"))
        if (d.is_directory()) libraries += ":" + d.path().string();
    for (char** e = environ; *e != nullptr; ++e)
        ASSERT_NE(std::string(*e).rfind("BRLINK_", 0), 0u) << *e;
    Child reader({"/bin/sh", "-c",
                  "cd " + Path("beta") + " && exec " + host_test::BuildDir() +
                      "/tests/capi/capi_net_reader FLOW 60"},
                 {"BRCALL_INI=" + Path("beta/brem.ini"), "LD_LIBRARY_PATH=" + libraries});
    ASSERT_TRUE(reader.Started());
    reader.Drain(120000);
    EXPECT_EQ(reader.Wait(), 0) << reader.Text() << ReadText(Path("beta/kelda.log"));
    StopAlpha(alpha.get());

    // Its station is the section's: BETA.
    EXPECT_TRUE(reader.HasLine("brlink: station BETA listens on 127.0.0.1:")) << reader.Text();
    const Local local = ByNameAndTime(Records(Path("alpha.csv")));
    int samples = 0;
    for (const std::string& line : reader.Output()) {
        std::istringstream fields(line);
        std::string tag;
        CsvRecord r;
        if (!(fields >> tag >> r.time >> r.value >> r.status >> r.result) || tag != "REC" ||
            r.result != 0)
            continue;
        // Each sample is ALPHA's of that second.
        SCOPED_TRACE(line);
        const auto it = local.find({"FLOW", r.time, false});
        ASSERT_NE(it, local.end());
        EXPECT_EQ(it->second.value, r.value);
        EXPECT_EQ(it->second.status, r.status);
        EXPECT_EQ(it->second.result, r.result);
        ++samples;
    }
    EXPECT_GE(samples, 1) << reader.Text();
}

// BETA follows ALPHA with one of the read calls while ALPHA is stopped and
// started again.
class TwoStationsFollow : public TwoStations, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwoStationsFollow, BetaGetsEveryRecordAlphaStoredThroughItsStopAndRestart) {
    // BETA looks for its server again every second.
    ASSERT_TRUE(host_test::SetIniLine(Path("beta"), "LogFile",
                                      "LogFile = kelda.log\nFindServerRepeatPeriod = 1s"));
    auto alpha = StartAlpha("first.csv");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto beta =
        StartBeta({"--seconds", "0", "--read-call", GetParam(), "--read-follow", "40"}, "beta.csv");
    ASSERT_TRUE(beta->WaitForLine("kelda-host: following", 30000)) << beta->Text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A stop as the user makes it: ALPHA stores its last second and marks the
    // gap after it.
    StopAlpha(alpha.get());
    const uint32_t restarted = ArchiveNow();
    auto again = StartAlpha("second.csv");
    beta->Drain(90000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    // The second ALPHA reads its files from the oldest record: both runs.
    StopAlpha(again.get());

    const std::vector<CsvRecord> stored = Records(Path("second.csv"));
    const std::vector<CsvRecord> got = Records(Path("beta.csv"));
    for (const std::string& name : reads) {
        SCOPED_TRACE(name);
        std::vector<CsvRecord> a, b;
        for (const CsvRecord& r : stored)
            if (r.name == name) a.push_back(r);
        for (const CsvRecord& r : got)
            if (r.name == name) b.push_back(r);
        ASSERT_FALSE(b.empty()) << beta->Text();
        // The seconds BETA read over: from its first record up to the second
        // of its last one (that second may have had more records after BETA
        // stopped).
        const uint32_t first = b.front().time, last = b.back().time;
        ASSERT_GT(last, restarted + 2) << "BETA stopped before ALPHA was back\n" << beta->Text();
        auto within = [&](const std::vector<CsvRecord>& all) {
            std::vector<CsvRecord> w;
            for (const CsvRecord& r : all)
                if (r.time >= first && r.time < last) w.push_back(r);
            return w;
        };
        a = within(a);
        b = within(b);
        // ALPHA's stop is among them: a value and the gap mark in its last second.
        bool stop = false;
        for (size_t i = 1; i < a.size(); ++i)
            stop = stop || (a[i].time == a[i - 1].time && a[i - 1].result == 0 && a[i].result == 4);
        EXPECT_TRUE(stop) << "no stop in ALPHA's records";
        // Every record once, in order, as ALPHA stored it.
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message()
                         << "record " << i << " ALPHA " << a[i].time << "/" << a[i].result
                         << " BETA " << b[i].time << "/" << b[i].result);
            ASSERT_EQ(b[i].time, a[i].time);
            ASSERT_EQ(b[i].result, a[i].result);
            EXPECT_EQ(b[i].value, a[i].value);
            EXPECT_EQ(b[i].status, a[i].status);
        }
        EXPECT_EQ(b.size(), a.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, TwoStationsFollow, ::testing::Values("recs", "read64"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_F(TwoStations, BetaReadsAnAlphaOfTheClassicBlockProtocol) {
    // BETA logs its questions and answers.
    ASSERT_TRUE(host_test::SetIniLine(Path("beta"), "LogFile", "LogFile = kelda.log\nNetDiag = 1"));
    // A few seconds of ALPHA's before BETA reads, however slowly it starts.
    const std::string passes = Path("alpha-passes.txt");
    auto alpha = StartAlpha("alpha.csv", {"--server-version", "2", "--pass-timing", passes});
    ASSERT_TRUE(host_test::WaitForPasses(*alpha, passes, 3, 120000)) << alpha->Text();
    auto beta = StartBeta({"--seconds", "0", "--read-call", "read64", "--read-follow", "4"}, "beta.csv");
    ASSERT_TRUE(beta->WaitForLine("kelda-host: following", 180000)) << beta->Text();
    const uint32_t following = ArchiveNow();
    beta->Drain(120000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    StopAlpha(alpha.get());

    const Local local = ByNameAndTime(Records(Path("alpha.csv")));
    const std::vector<CsvRecord> remote = Records(Path("beta.csv"));
    std::map<std::string, int> samples = ExpectLocalSamples(local, remote);
    EXPECT_GE(samples["FLOW"], 5) << beta->Text();
    EXPECT_GE(samples["PRESSURE"], 5) << beta->Text();
    std::map<std::string, int> live = ExpectLocalSamples(local, remote, following + 1);
    EXPECT_GE(live["FLOW"], 2) << beta->Text();
    // Blocks of the classic protocol, never the extended questions.
    const std::string log = ReadText(Path("beta/kelda.log"));
    // The lines name the server the group is linked to. The closes are not
    // asked for: BETA stops right after its read-back, and a close queued then
    // may meet the link already going down (ALPHA drops the channels of a link
    // that goes), which a slow sanitized run shows.
    for (const char* line : {"Snd(ALPHA): Q_OPEN FLOW", "Snd(ALPHA): Q_SEEK FLOW",
                             "Snd(ALPHA): Q_OPEN PRESSURE", "Snd(ALPHA): Q_SEEK PRESSURE"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(std::regex_search(log, std::regex("Rcv\\(ALPHA\\): A_W?UPDATE FLOW")));
    EXPECT_EQ(log.find("QX_OPEN"), std::string::npos);
    EXPECT_EQ(log.find("QX_XQREAD"), std::string::npos);
}

TEST_F(TwoStations, BetaReadsAlphasDatabaseVariable) {
    // ALPHA's group GB keeps FLOW and PRESSURE as rows of its SQLite
    // database, one every 2 s (the day files of G have every second); BETA
    // declares GB a network group of ALPHA.
    const std::string def = "; name, kind, interval s, horizon, time step s, value precision\n"
                            "FLOW, B, 2, 0, 2, 0\nPRESSURE, B, 2, 0, 2, 0\n";
    for (const char* station : {"alpha", "beta"}) std::ofstream(Path(station) + "/gb.def") << def;
    ASSERT_TRUE(host_test::SetIniLine(Path("alpha"), "Variables",
                                      "Variables = g.def\nWriteArchives = GB, DEZUR, .\nVariables = gb.def, GB"));
    ASSERT_TRUE(host_test::SetIniLine(Path("beta"), "Variables",
                                      "Variables = g.def\nNetArchives = GB, ALPHA\nVariables = gb.def, GB"));
    reads = {"FLOW:B", "PRESSURE:B"};
    auto alpha = StartAlpha("alpha.csv");
    std::this_thread::sleep_for(std::chrono::seconds(6));
    auto beta = StartBeta({"--seconds", "0"}, "beta.csv");
    beta->Drain(30000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    StopAlpha(alpha.get());

    const Local local = ByNameAndTime(Records(Path("alpha.csv")));
    const std::vector<CsvRecord> remote = Records(Path("beta.csv"));
    for (const CsvRecord& r : remote) {
        EXPECT_EQ(r.kind, 'B');
        if (r.result == 0) {
            EXPECT_EQ(r.time % 2, 0u) << r.name << " " << r.time;
        }
    }
    std::map<std::string, int> samples = ExpectLocalSamples(local, remote);
    EXPECT_GE(samples["FLOW"], 3) << beta->Text();
    EXPECT_GE(samples["PRESSURE"], 3) << beta->Text();
}

}  // namespace
