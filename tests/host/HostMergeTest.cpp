// Two archives of one plant back each other up: ALPHA and BETA both archive
// group G (a merge group) from the stand-in acquisition manager, whose value
// of a variable at a second is the same on both. BETA starts after ALPHA and
// merges what ALPHA holds; it is stopped for a while and, started again,
// fills the gap from ALPHA; started with ALPHA gone it archives all the same.
// What each wrote is read back through kelda-host's records files.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HostDbPlant.h"
#include "HostProcess.h"
#include "RecordsCsv.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using host_test::CsvRecord;
using host_test::DbPlantGroup;
using host_test::DbRow;
using host_test::HostDbPlant;

constexpr unsigned kMergedMark = 0x400;
const std::vector<std::string> kNames{"FLOW", "LEVEL", "PRESSURE"};

uint32_t ArchiveNow() {
    return static_cast<uint32_t>(std::time(nullptr) - 315532800);
}

// One station's folder: the group G written here into day files and merged
// with the partner when one is named; short profile time-outs so that a missing partner is
// given up quickly. mergingFirst: the Merging line opens the section, before
// the group's other lines and the default pack version.
void WriteStation(const std::string& dir, const std::string& name, const std::string& partner,
                  bool mergingFirst = false) {
    std::filesystem::create_directories(dir);
    const std::string merging = partner.empty() ? "" : "Merging = G, " + partner + "\n";
    std::ofstream(dir + "/brem.ini") << "[KELDA]\n"
                                     << (mergingFirst ? merging : "")
                                     << "Version = 6.00\n"
                                        "DefaultPackVersion = 2\n"
                                        "WriteArchives = G, STANDARD, data/g, HD30-30\n"
                                     << (mergingFirst ? "" : merging)
                                     << "Variables = g.def\n"
                                        "SavePeriod = 2s\n"
                                        "ServerProfileTimeOut = 1,2\n"
                                        "MergeDiag = Yes\n"
                                        "LogFile = kelda.log\n"
                                        "[BRLINK]\n"
                                        "BRLINK_STATION = "
                                     << name << "\n";
    std::ofstream(dir + "/g.def") << "*, D, 1, 0, 1, 0\n"
                                     "FLOW, D, 1, 0, 1, 0\n"
                                     "LEVEL, D, 1, 0, 1, 0\n"
                                     "PRESSURE, D, 1, 0, 1, 0\n";
    std::ofstream(dir + "/plant.sim") << "FLOW      double sine    60   30    110\n"
                                         "LEVEL     double walk    30   20    0\n"
                                         "PRESSURE  float  sine    120  4     92\n";
}

// kelda-host on a station's folder, the station named and its peers given
// through the environment.
std::unique_ptr<Child> Station(const std::string& dir, const std::string& name,
                               const std::string& peers, const std::vector<std::string>& args,
                               std::vector<std::string> env = {}) {
    std::vector<std::string> all{host_test::HostProgram()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir + "/brem.ini");
    env.insert(env.end(), {"KELDA_COMPUTER_NAME=" + name, "BRLINK_LISTEN=127.0.0.1:0",
                           "BRLINK_PEERS=" + peers});
    return std::make_unique<Child>(all, env);
}

std::string Port(const Child& c, const std::string& station) {
    const std::regex re("station " + station + " listens on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    for (const std::string& line : c.Output()) {
        if (std::regex_search(line, m, re)) return m[1];
    }
    return {};
}

// Stops a station and waits for it.
void Stop(Child* c) {
    c->Kill(SIGTERM);
    c->Drain(60000);
    EXPECT_EQ(c->Wait(), 0) << c->Text();
}

// The read-back of the test's variables from a time (archive seconds, UTC)
// to another (0: to the time of the read).
std::vector<std::string> ReadBackArgs(uint32_t from, uint32_t to, const std::string& csv) {
    std::vector<std::string> a{"--read-back"};
    for (const std::string& n : kNames) a.insert(a.end(), {"--read", n});
    a.insert(a.end(), {"--read-from", std::to_string(from), "--records", csv});
    if (to != 0) a.insert(a.end(), {"--read-to", std::to_string(to)});
    return a;
}

// The value records of each variable by time, every record kept (a time
// twice shows as two).
std::map<std::string, std::multimap<uint32_t, CsvRecord>> Values(const std::vector<CsvRecord>& recs) {
    std::map<std::string, std::multimap<uint32_t, CsvRecord>> out;
    for (const CsvRecord& r : recs) {
        if (r.result == 0) out[r.name].emplace(r.time, r);
    }
    return out;
}

// The folders of ALPHA and of BETA, which merges G with ALPHA (mergingFirst:
// as WriteStation), in dir, and ALPHA started, reading back from `from` into
// alpha.csv at its stop. The peers setting that names ALPHA for BETA, empty
// when ALPHA did not come up.
std::unique_ptr<Child> StartPair(const std::string& dir, uint32_t from, bool mergingFirst,
                                 std::string* peers) {
    WriteStation(dir + "/alpha", "ALPHA", "");
    WriteStation(dir + "/beta", "BETA", "ALPHA", mergingFirst);
    auto alpha = Station(dir + "/alpha", "ALPHA", "", ReadBackArgs(from, 0, dir + "/alpha.csv"));
    peers->clear();
    if (!alpha->Started() || !alpha->WaitForLine("Archiving started", 30000)) return alpha;
    const std::string port = Port(*alpha, "ALPHA");
    if (!port.empty()) *peers = "ALPHA=127.0.0.1:" + port;
    return alpha;
}

TEST(HostMergeTest, BetaFillsTheGapOfItsStopFromAlpha) {
    kelda_test::TempDir dir;
    const std::string betaDir = dir.path() + "/beta";
    const std::string alphaCsv = dir.path() + "/alpha.csv", betaCsv = dir.path() + "/beta.csv";

    // ALPHA runs through the test and reads back everything at its stop.
    const uint32_t from = ArchiveNow() - 5;
    std::string peers;
    auto alpha = StartPair(dir.path(), from, false, &peers);
    ASSERT_FALSE(peers.empty()) << alpha->Text();
    // ALPHA holds a few seconds before BETA is there.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // BETA's first start merges them, then archives.
    auto beta = Station(betaDir, "BETA", peers, {});
    ASSERT_TRUE(beta->Started());
    ASSERT_TRUE(beta->WaitForLine("Archiving started", 30000)) << beta->Text();
    EXPECT_TRUE(beta->HasLine("G group: merge data with ALPHA computer")) << beta->Text();
    EXPECT_TRUE(beta->HasLine("End of archives data merge of 3 variables")) << beta->Text();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stop(beta.get());
    const uint32_t gapFrom = ArchiveNow();

    // BETA stays away while ALPHA goes on.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const uint32_t gapTo = ArchiveNow();
    // BETA reads back a window that ends a little after its second start.
    const uint32_t windowTo = gapTo + 3;
    auto beta2 = Station(betaDir, "BETA", peers, ReadBackArgs(from, windowTo, betaCsv));
    ASSERT_TRUE(beta2->Started());
    ASSERT_TRUE(beta2->WaitForLine("Archiving started", 30000)) << beta2->Text();
    EXPECT_TRUE(beta2->HasLine("G group: merge data with ALPHA computer")) << beta2->Text();
    EXPECT_TRUE(beta2->HasLine("End of archives data merge of 3 variables")) << beta2->Text();
    while (ArchiveNow() <= windowTo + 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stop(beta2.get());
    Stop(alpha.get());

    // With ALPHA gone BETA finds no partner and archives all the same.
    auto beta3 = Station(betaDir, "BETA", peers, {});
    ASSERT_TRUE(beta3->Started());
    ASSERT_TRUE(beta3->WaitForLine("Archiving started", 30000)) << beta3->Text();
    EXPECT_TRUE(beta3->HasLine("G group: no computer to merge data")) << beta3->Text();
    Stop(beta3.get());

    std::vector<CsvRecord> a, b;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(alphaCsv, &a, &why)) << why;
    ASSERT_TRUE(host_test::ReadCsv(betaCsv, &b, &why)) << why;
    const auto av = Values(a), bv = Values(b);
    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        const auto ai = av.find(name), bi = bv.find(name);
        ASSERT_NE(ai, av.end());
        ASSERT_NE(bi, bv.end());
        const std::multimap<uint32_t, CsvRecord>& alphaRecs = ai->second;
        const std::multimap<uint32_t, CsvRecord>& betaRecs = bi->second;
        // BETA's first sample is ALPHA's first, merged: its first start took
        // what ALPHA held.
        const uint32_t first = betaRecs.begin()->first;
        EXPECT_EQ(first, alphaRecs.begin()->first);
        EXPECT_NE(betaRecs.begin()->second.status & kMergedMark, 0u);
        EXPECT_LT(first + 2, gapFrom);
        // In the window BETA holds ALPHA's samples, each time once: the
        // same values and qualities, apart from the merged-data mark.
        for (const auto& [t, r] : betaRecs) {
            SCOPED_TRACE(t);
            EXPECT_EQ(betaRecs.count(t), 1u);
            const auto it = alphaRecs.find(t);
            ASSERT_NE(it, alphaRecs.end());
            if ((r.status & kMergedMark) != 0) {
                EXPECT_EQ(it->second.value, r.value);
            } else {
                // BETA's own sample: both plants give a variable the same
                // value in a second, but a pass that runs late on a loaded
                // machine takes the manager's value of the next second (or
                // ALPHA's did). A merged sample must be ALPHA's exactly.
                bool near = false;
                for (uint32_t n = t - 1; n <= t + 1; ++n) {
                    const auto at = alphaRecs.find(n);
                    near = near || (at != alphaRecs.end() && at->second.value == r.value);
                }
                EXPECT_TRUE(near) << r.value << " is not ALPHA's " << it->second.value
                                  << " of its second or one next to it (gap " << gapFrom << ".." << gapTo << ")";
            }
            EXPECT_EQ(it->second.status & ~kMergedMark, r.status & ~kMergedMark);
            EXPECT_EQ(it->second.status & kMergedMark, 0u);
        }
        for (auto it = alphaRecs.lower_bound(first); it != alphaRecs.end() && it->first <= windowTo;
             ++it) {
            EXPECT_EQ(betaRecs.count(it->first), 1u) << it->first;
        }
        // Every second of BETA's stop is there once, merged from ALPHA.
        for (uint32_t t = gapFrom + 1; t < gapTo; ++t) {
            SCOPED_TRACE(t);
            ASSERT_EQ(betaRecs.count(t), 1u);
            EXPECT_NE(betaRecs.find(t)->second.status & kMergedMark, 0u);
        }
        // No gap in ALPHA's window, and none in BETA's: each of its starts
        // took ALPHA's samples up to the second before its own first one, so
        // no gap mark at a start hides the value in force there.
        for (const CsvRecord& r : a) {
            if (r.name == name && r.result != 0 && r.time >= first && r.time <= windowTo)
                ADD_FAILURE() << "ALPHA gap at " << r.time;
        }
        for (const CsvRecord& r : b) {
            if (r.name == name && r.result != 0 && r.time >= first && r.time <= windowTo)
                ADD_FAILURE() << "BETA gap at " << r.time << " (stop " << gapFrom << ".." << gapTo
                              << ")";
        }
    }
}

// The double variables of a merge group keep their precision, wherever the
// Merging line stands (here first, before DefaultPackVersion): BETA's own
// samples are the plant's doubles (ALPHA, without a Merging line, stores the
// same value in the same second), and the seconds it merged from ALPHA are
// ALPHA's stored doubles.
TEST(HostMergeTest, AMergeGroupKeepsItsDoublesAtFullPrecision) {
    kelda_test::TempDir dir;
    const std::string alphaCsv = dir.path() + "/alpha.csv", betaCsv = dir.path() + "/beta.csv";
    const uint32_t from = ArchiveNow() - 5;
    std::string peers;
    auto alpha = StartPair(dir.path(), from, true, &peers);
    ASSERT_FALSE(peers.empty()) << alpha->Text();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto beta = Station(dir.path() + "/beta", "BETA", peers, ReadBackArgs(from, 0, betaCsv));
    ASSERT_TRUE(beta->Started());
    ASSERT_TRUE(beta->WaitForLine("Archiving started", 30000)) << beta->Text();
    EXPECT_TRUE(beta->HasLine("End of archives data merge of 3 variables")) << beta->Text();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Stop(beta.get());
    Stop(alpha.get());

    std::vector<CsvRecord> a, b;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(alphaCsv, &a, &why)) << why;
    ASSERT_TRUE(host_test::ReadCsv(betaCsv, &b, &why)) << why;
    const auto av = Values(a), bv = Values(b);
    for (const char* name : {"FLOW", "LEVEL"}) {
        SCOPED_TRACE(name);
        const auto ai = av.find(name), bi = bv.find(name);
        ASSERT_NE(ai, av.end());
        ASSERT_NE(bi, bv.end());
        int merged = 0, own = 0, floats = 0;
        for (const auto& [t, r] : bi->second) {
            SCOPED_TRACE(t);
            if (static_cast<double>(static_cast<float>(r.value)) == r.value) ++floats;
            if ((r.status & kMergedMark) != 0) {
                const auto it = ai->second.find(t);
                ASSERT_NE(it, ai->second.end());
                EXPECT_EQ(it->second.value, r.value);
                ++merged;
            } else {
                // A pass that runs late on a loaded machine takes the next
                // second's value: ALPHA's value of the second or one next to it.
                bool alphas = false;
                for (uint32_t n = t - 1; n <= t + 1; ++n) {
                    const auto at = ai->second.find(n);
                    alphas = alphas || (at != ai->second.end() && at->second.value == r.value);
                }
                EXPECT_TRUE(alphas) << r.value;
                ++own;
            }
        }
        EXPECT_GE(merged, 2);
        EXPECT_GE(own, 2);
        // A sine or a walk in double precision is a float only at a few
        // points (the sine's middle and its peaks).
        EXPECT_LE(floats, 2) << "of " << merged + own;
    }
}

// A database group ('B' variables in SQLite) merged, not replicated: BETA,
// stopped for a while, takes ALPHA's rows of the seconds it was away. Over
// the network the partner's first answer is always "not ready" (the open is
// pending): the merge waits for the rows instead of giving up.
TEST(HostMergeTest, BetaTakesTheDatabaseRowsOfItsStopFromAlpha) {
    kelda_test::TempDir dir;
    host_test::DbPlantVar flow, level;
    flow.name = "FLOW";
    level.name = "LEVEL";
    level.wave = "walk";
    DbPlantGroup group;
    group.name = "DBM";
    group.utc = true;
    group.vars = {flow, level};
    HostDbPlant alpha(host_test::DbEngine::kSqlite, dir.path() + "/alpha");
    HostDbPlant beta(host_test::DbEngine::kSqlite, dir.path() + "/beta");
    alpha.Add(group);
    beta.Add(group);
    for (const char* l : {"ServerProfileTimeOut = 1,2", "MergeDiag = Yes"}) {
        alpha.AddIniLine(l);
        beta.AddIniLine(l);
    }
    beta.AddIniLine("Merging = DBM, ALPHA");
    alpha.AddIniLine("[BRLINK]\nBRLINK_STATION = ALPHA");
    beta.AddIniLine("[BRLINK]\nBRLINK_STATION = BETA");
    ASSERT_TRUE(alpha.Write());
    ASSERT_TRUE(beta.Write());

    auto a = Station(alpha.Dir(), "ALPHA", "", {}, alpha.Env());
    ASSERT_TRUE(a->Started());
    ASSERT_TRUE(a->WaitForLine("Archiving started", 30000)) << a->Text();
    const std::string port = Port(*a, "ALPHA");
    ASSERT_FALSE(port.empty()) << a->Text();
    const std::string peers = "ALPHA=127.0.0.1:" + port;

    auto b = Station(beta.Dir(), "BETA", peers, {}, beta.Env());
    ASSERT_TRUE(b->Started());
    ASSERT_TRUE(b->WaitForLine("Archiving started", 30000)) << b->Text();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stop(b.get());
    const uint32_t gapFrom = ArchiveNow();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const uint32_t gapTo = ArchiveNow();

    auto b2 = Station(beta.Dir(), "BETA", peers, {}, beta.Env());
    ASSERT_TRUE(b2->Started());
    ASSERT_TRUE(b2->WaitForLine("Archiving started", 30000)) << b2->Text();
    EXPECT_TRUE(b2->HasLine("DBM group: merge data with ALPHA computer")) << b2->Text();
    EXPECT_TRUE(b2->HasLine("End of archives data merge of 2 variables")) << b2->Text();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Stop(b2.get());
    Stop(a.get());

    for (const host_test::DbPlantVar& v : group.vars) {
        SCOPED_TRACE(v.name);
        std::map<uint32_t, DbRow> alphaRows;
        for (const DbRow& r : alpha.Rows("DBM", v.name)) alphaRows.emplace(r.t, r);
        std::multimap<uint32_t, DbRow> betaRows;
        for (const DbRow& r : beta.Rows("DBM", v.name)) betaRows.emplace(r.t, r);
        // Every second of the stop is in BETA's database once: ALPHA's
        // value, marked as merged.
        int merged = 0;
        for (uint32_t t = gapFrom + 1; t < gapTo; ++t) {
            SCOPED_TRACE(t);
            const auto at = alphaRows.find(t);
            ASSERT_NE(at, alphaRows.end()) << "ALPHA holds every second";
            ASSERT_EQ(betaRows.count(t), 1u);
            const DbRow& r = betaRows.find(t)->second;
            EXPECT_EQ(r.Value(), at->second.Value());
            EXPECT_NE(r.status & kMergedMark, 0u);
            EXPECT_EQ(r.status & ~kMergedMark, at->second.status);
            ++merged;
        }
        EXPECT_GE(merged, 2);
    }
}

}  // namespace
