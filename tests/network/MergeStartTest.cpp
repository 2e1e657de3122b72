// The library start with a merge group: it links the group to its partner
// and waits a bounded time for it. A partner (a kelda-host process) that
// comes up only 3 s after the start began, within the time allowed, is found
// and named (301) and its data merged; without one the start tells so (302)
// once the time is up. Archiving starts in both cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/StartFixture.h"
#include "host/HostProcess.h"
#include "platform/Library.h"
#include "storage/Deb.h"
#include "variables/Grp.h"

namespace {

using kelda_test::StartTest;

constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
const char* const kLinkKeys[] = {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS",
                                 "KELDA_COMPUTER_NAME"};

void SetLinkEnvironment(const std::string& station, const std::string& listen, const std::string& peers) {
    ::setenv("BRLINK_STATION", station.c_str(), 1);
    ::setenv("KELDA_COMPUTER_NAME", station.c_str(), 1);
    ::setenv("BRLINK_LISTEN", listen.c_str(), 1);
    ::setenv("BRLINK_PEERS", peers.c_str(), 1);
}

class MergeStartTest : public StartTest {
protected:
    void TearDown() override {
        StartTest::TearDown();
        partner_.reset();
        for (const char* k : kLinkKeys) ::unsetenv(k);
        if (void* brlink = kelda::CompanionLibrary("BRLINK")) {
            if (auto reset = reinterpret_cast<void (*)()>(platform::GetLibrarySymbol(brlink, "BRLINKSIM_Reset")))
                reset();
        }
    }

    // The group G with the variable X, here and at the partner.
    static void WriteGroup(const std::string& folder) {
        std::ofstream(folder + "/g.def") << "X, D, 1, 0, 1, 0\n";
    }

    // The partner PEERB: a kelda-host archiving X into its group G at the
    // port, started after the seconds given.
    void StartPartner(uint16_t port, int delay) {
        const std::string folder = dir.path() + "/partner";
        std::filesystem::create_directories(folder);
        WriteGroup(folder);
        std::ofstream(folder + "/plant.sim") << "X double sine 60 30 110\n";
        std::ofstream(folder + "/brem.ini") << "[KELDA]\nVersion = 6.00\nDefaultPackVersion = 2\n"
                                               "WriteArchives = G, STANDARD, data/g, HD30-30\n"
                                               "Variables = g.def\nLogFile = kelda.log\n"
                                               "[BRLINK]\nBRLINK_STATION = PEERB\n";
        SetLinkEnvironment("PEERB", "127.0.0.1:" + std::to_string(port), "");
        partner_ = std::make_unique<host_test::Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            "sleep " + std::to_string(delay) + " && exec " + host_test::HostProgram() + " " + folder +
                "/brem.ini"});
        for (const char* k : kLinkKeys) ::unsetenv(k);
    }

    // This process's library with G merged with PEERB at the port; the link
    // library reads its settings again, from the environment.
    void Start(uint16_t port, const std::string& more) {
        WriteGroup(dir.path());
        WriteIni("Variables = " + dir.path() + "/g.def\n" + "WriteArchives = G, STANDARD, " +
                 dir.path() + "/data/g, HD30-30\n" + "Merging = G, PEERB\n" + more +
                 "[BRLINK]\nBRLINK_LISTEN = 127.0.0.1:0\n");
        if (void* brlink = kelda::CompanionLibrary("BRLINK")) {
            if (auto reset = reinterpret_cast<void (*)()>(platform::GetLibrarySymbol(brlink, "BRLINKSIM_Reset")))
                reset();
        }
        SetLinkEnvironment("SELF", "127.0.0.1:0", "PEERB=127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(Initialize(), kVersion);
    }

    // Panel lines that hold the text.
    int Shown(const std::string& text) {
        int n = 0;
        for (const std::string& t : PanelTexts()) n += t.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::unique_ptr<host_test::Child> partner_;
};

TEST_F(MergeStartTest, APartnerAnsweringAfterThreeSecondsIsFound) {
    const uint16_t port = host_test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    StartPartner(port, 3);
    ASSERT_TRUE(partner_->Started());
    // The partner answers once its host is up, 3 s and its own start later: a
    // loaded sanitizer build takes more than the 10 s allowed by default. The
    // start stops waiting as soon as the partner answers, so the longer bound
    // costs nothing when it does.
    Start(port, "ServerProfileTimeOut = 2,60\n");
    EXPECT_EQ(Shown("G group: merge data with PEERB computer"), 1) << (partner_->Drain(100), partner_->Text());
    EXPECT_EQ(Shown("G group: no computer to merge data"), 0);
    EXPECT_EQ(Shown("End of archives data merge of 1 variables"), 1);
    EXPECT_EQ(Shown("Archiving started"), 1);
    EXPECT_EQ(kelda::MergePhase(), 2);
    KELDA_COMMAND(0x100);
}

TEST_F(MergeStartTest, WithoutAPartnerTheStartGoesOn) {
    // Nothing listens at the partner's port.
    Start(host_test::UnusedLoopbackPort(), "ServerProfileTimeOut = 1,2\n");
    EXPECT_EQ(Shown("G group: no computer to merge data"), 1);
    EXPECT_EQ(Shown("G group: merge data with"), 0);
    EXPECT_EQ(Shown("Archiving started"), 1);
    EXPECT_EQ(kelda::MergePhase(), 2);
    KELDA_COMMAND(0x100);
}

}  // namespace
