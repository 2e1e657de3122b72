// kelda-host serving its plant to a remote client: a scripted client process
// finds the boiler's group at the host's station, links, opens and reads a
// variable, subscribes until a later update arrives, closes and unlinks; the
// host's stop removes the server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "HostProcess.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;

TEST(HostServerTest, ScriptedClientReadsAndSubscribes) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    // Updates every second, so that the subscription's next one comes soon.
    ASSERT_TRUE(host_test::SetIniLine(plant, "[KELDA]", "[KELDA]\nClientDataRefreshRate = 1"));
    {
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "\n[BRLINK]\nBRLINK_STATION=HOSTA\nBRLINK_LISTEN=127.0.0.1:0\n";
    }
    Child host({host_test::HostProgram(), "--seconds", "60", plant + "/brem.ini"});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForLine("brlink: station HOSTA listens on 127.0.0.1:", 30000)) << host.Text();
    std::string port;
    for (const std::string& line : host.Output()) {
        std::smatch m;
        static const std::regex re("listens on 127\\.0\\.0\\.1:([0-9]+)");
        if (std::regex_search(line, m, re)) port = m[1];
    }
    ASSERT_FALSE(port.empty());
    // Some seconds of samples before the client reads.
    ::sleep(3);
    ::setenv("BRLINK_STATION", "CLIENT1", 1);
    ::setenv("BRLINK_LISTEN", "127.0.0.1:0", 1);
    ::setenv("BRLINK_PEERS", ("HOSTA=127.0.0.1:" + port).c_str(), 1);
    Child client({host_test::BuildDir() + "/tests/brlinkpeer/kelda_client", "HOSTA", "BOILER", "STEAM_PRESSURE"});
    for (const char* k : {"BRLINK_STATION", "BRLINK_LISTEN", "BRLINK_PEERS"}) ::unsetenv(k);
    ASSERT_TRUE(client.Started());
    client.Drain(40000);
    EXPECT_EQ(client.Wait(), 0) << client.Text() << host.Text();
    EXPECT_TRUE(client.HasLine("LINKED")) << client.Text();
    EXPECT_TRUE(client.HasLine("OPEN stat=0")) << client.Text();
    EXPECT_TRUE(client.HasLine("CLOSE stat=0")) << client.Text();
    EXPECT_TRUE(client.HasLine("UNLINKED")) << client.Text();
    // The records read and the later update.
    bool read = false, update = false;
    for (const std::string& line : client.Output()) {
        int stat = 0, recs = 0;
        unsigned long first = 0, index = 0;
        if (std::sscanf(line.c_str(), "READ stat=%d recs=%d first=%lu", &stat, &recs, &first) == 3)
            read = recs > 0 && first > 0;
        if (std::sscanf(line.c_str(), "UPDATE index=%lu recs=%d", &index, &recs) == 2) update = recs > 0;
    }
    EXPECT_TRUE(read) << client.Text();
    EXPECT_TRUE(update) << client.Text();

    host.Kill(SIGINT);
    host.Drain(30000);
    EXPECT_EQ(host.Wait(), 0) << host.Text();
    EXPECT_TRUE(host.HasLine("kelda-host: stopped")) << host.Text();
    std::ifstream log(plant + "/kelda.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Srv: InstallServer KELDA"), std::string::npos);
    EXPECT_NE(text.str().find("Srv: DeInstallServer KELDA"), std::string::npos);
    EXPECT_NE(text.str().find("Server: Computer CLIENT1 connected to BOILER"), std::string::npos);
}

}  // namespace
