// kelda-host killed with SIGKILL at random moments and started again on the
// same plant folder, many times: every start succeeds, every archive file
// opens and reads without error, and every sample that was on disk before a
// kill is still there after the next run. KELDA_KILL_COUNT sets the number
// of kills (default 50).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "HostProcess.h"
#include "platform/TempDir.h"
#include "variables/FileCensus.h"

namespace {

using host_test::Child;

// Every stored sample time, by group folder, file and variable.
using Stored = std::map<std::string, std::set<uint32_t>>;

Stored Census(const std::string& plant, int* bad) {
    Stored out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(plant + "/data", ec)) {
        if (!e.is_directory()) continue;
        std::vector<kelda::CensusFile> files;
        kelda::TakeFileCensus(e.path().string(), true, &files);
        for (const kelda::CensusFile& f : files) {
            if (f.open_status < 0 || f.list_status < 0) ++*bad;
            for (const kelda::CensusVar& v : f.vars) {
                if (v.errors != 0) ++*bad;
                auto& times = out[e.path().filename().string() + "/" + f.name + "/" + v.name];
                for (const kelda::CensusSample& s : v.values) times.insert(s.time);
            }
        }
    }
    return out;
}

// The last lines a child wrote (a sanitizer's report among them).
std::string Tail(const Child& child) {
    const std::vector<std::string>& lines = child.Output();
    std::string out;
    for (size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

TEST(HostDurabilityTest, KilledAtRandomMomentsTheArchiveLosesNothingItHadWritten) {
    int kills = 50;
    if (const char* env = std::getenv("KELDA_KILL_COUNT")) kills = std::max(1, std::atoi(env));
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    {
        // Partly filled buffers go to disk every second, so that most runs
        // leave samples on disk before their kill.
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "SavePeriod = 1s\n";
    }
    // Under the thread sanitizer the children run with the options of the
    // test: a race in a child ends it before its kill, and its report is shown.
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 1000);
    // A first clean run leaves samples on disk (the stop writes every
    // buffer); each later start reloads those files and writes on in them.
    {
        Child first({host_test::HostProgram(), "--quiet", "--seconds", "3", plant + "/brem.ini"});
        first.Drain(60000);
        ASSERT_EQ(first.Wait(), 0) << Tail(first);
    }
    int bad_first = 0;
    Stored before = Census(plant, &bad_first);
    EXPECT_EQ(bad_first, 0);
    size_t most = 0;
    for (const auto& [key, times] : before) most += times.size();
    ASSERT_GT(most, 0u) << "the first run stored nothing";
    for (int i = 0; i < kills; ++i) {
        Child child({host_test::HostProgram(), "--quiet", plant + "/brem.ini"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitForLine("running", 30000)) << "start " << i << " failed:\n"
                                                         << Tail(child);
        const int wait = delay_ms(rng);
        child.WaitForLine("\x01never\x01", wait);
        child.Kill(SIGKILL);
        child.Drain(10000);
        EXPECT_EQ(child.Wait(), -SIGKILL) << "run " << i << " ended before its kill:\n"
                                          << Tail(child);
        int bad = 0;
        Stored now = Census(plant, &bad);
        EXPECT_EQ(bad, 0) << "after kill " << i;
        for (const auto& [key, times] : before) {
            const auto it = now.find(key);
            size_t missing = times.size();
            if (it != now.end()) {
                missing = 0;
                for (uint32_t t : times) missing += it->second.count(t) == 0 ? 1 : 0;
            }
            EXPECT_EQ(missing, 0u) << key << " after kill " << i;
        }
        size_t total = 0;
        for (const auto& [key, times] : now) total += times.size();
        most = std::max(most, total);
        before = std::move(now);
    }
    // A last clean run shows the folder still starts and stops.
    Child last({host_test::HostProgram(), "--quiet", "--seconds", "1", plant + "/brem.ini"});
    last.Drain(60000);
    EXPECT_EQ(last.Wait(), 0) << Tail(last);
    RecordProperty("samples", static_cast<int>(most));
}

}  // namespace
