// Two archives on one machine, the stations of examples/network: BETA reads
// ALPHA's group G through the archive network and gets the records that
// ALPHA reads locally.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HostProcess.h"
#include "RecordsCsv.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using host_test::CsvRecord;

// Starts one station of the example with its environment.
std::unique_ptr<Child> Station(const std::string& dir, const std::string& name,
                               const std::string& peers, const std::vector<std::string>& args) {
    std::string folder = name;
    for (char& c : folder) c = static_cast<char>(c - 'A' + 'a');
    ::setenv("KELDA_COMPUTER_NAME", name.c_str(), 1);
    ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
    ::setenv("BRLINK_PEERS", peers.c_str(), 1);
    std::vector<std::string> all{host_test::HostProgram()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir + "/" + folder + "/brem.ini");
    auto child = std::make_unique<Child>(all);
    for (const char* k : {"KELDA_COMPUTER_NAME", "BRLINK_LISTEN", "BRLINK_PEERS"}) ::unsetenv(k);
    return child;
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
    auto alpha = Station(dir.path(), "ALPHA", "", with(reads, "12", "alpha.csv"));
    ASSERT_TRUE(alpha->Started());
    ASSERT_TRUE(alpha->WaitForLine("kelda-host: archive version", 30000)) << alpha->Text();
    std::smatch m;
    std::string port;
    static const std::regex re("station ALPHA listens on 127\\.0\\.0\\.1:([0-9]+)");
    for (const std::string& line : alpha->Output()) {
        if (std::regex_search(line, m, re)) port = m[1];
    }
    ASSERT_FALSE(port.empty()) << alpha->Text();
    // A few seconds of samples on ALPHA first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto beta = Station(dir.path(), "BETA", "ALPHA=127.0.0.1:" + port, with(reads, "3", "beta.csv"));
    ASSERT_TRUE(beta->Started());
    beta->Drain(60000);
    EXPECT_EQ(beta->Wait(), 0) << beta->Text();
    alpha->Drain(60000);
    EXPECT_EQ(alpha->Wait(), 0) << alpha->Text();

    std::vector<CsvRecord> a, b;
    std::string why;
    ASSERT_TRUE(host_test::ReadCsv(dir.path() + "/alpha.csv", &a, &why)) << why;
    ASSERT_TRUE(host_test::ReadCsv(dir.path() + "/beta.csv", &b, &why)) << why;
    // ALPHA read later, so it holds everything BETA read, record for record.
    std::map<std::tuple<std::string, uint32_t>, CsvRecord> local;
    for (const CsvRecord& r : a) local[{r.name, r.time}] = r;
    std::map<std::string, int> samples;
    for (const CsvRecord& r : b) {
        SCOPED_TRACE(r.name + " " + std::to_string(r.time));
        const auto it = local.find({r.name, r.time});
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

}  // namespace
