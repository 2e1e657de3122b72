// The start asks the link library for its word only when the configuration
// wants the network, and starts the network tasks only on a non-zero word.
#include "StartFixture.h"
#include "engine/Libstart.h"
#include "network/Net.h"
#include "platform/ScopedState.h"

namespace {

using kelda_test::FakeTask;
using kelda_test::StartTest;

constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;

TEST_F(StartTest, TheLinkWordComesFromTheLinkLibraryOnlyWhenTheNetworkIsWanted) {
    struct Case {
        const char* what;
        const char* lines;
        bool off;
        uint16_t word;
    };
    const Case cases[] = {
        {"switched off", "[BRLINK]\nBRLINK_LISTEN=127.0.0.1:0\n", true, 0},
        {"NO_BRLINK = YES", "[BRLINK]\nBRLINK_LISTEN=127.0.0.1:0\nNO_BRLINK = YES\n", false, 0},
        {"no [BRLINK] section", "", false, 0},
        {"[BRLINK]", "[BRLINK]\nBRLINK_LISTEN=127.0.0.1:0\nBRLINK_VERSION=0x0600\n", false, 0x0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTask server("server"), client("client");
        FakeTask::Slot("Kelda Network Server") = &server;
        FakeTask::Slot("Kelda Network Client") = &client;
        kelda::InstallTask(kelda::TaskKind::kNetworkServer, &server);
        kelda::InstallTask(kelda::TaskKind::kNetworkClient, &client);
        kelda_test::ScopedEnv env;
        // Each start is undone while its tasks still exist, however the case ends.
        const kelda_test::AtScopeEnd undo([] {
            KELDA_COMMAND(0x100);
            kelda::InstallTask(kelda::TaskKind::kNetworkServer, nullptr);
            kelda::InstallTask(kelda::TaskKind::kNetworkClient, nullptr);
            KELDA_DELINK();
            kelda::ResetRunState();
            kelda::RestoreSettingsForTest();
        });
        if (c.off) env.Set("BRLINK_OFF", "1");
        WriteIni(c.lines);
        ASSERT_EQ(Initialize(), kVersion);
        EXPECT_EQ(kelda::NetworkLinkWord(), c.word);
        EXPECT_EQ(server.created.load(), c.word != 0 ? 1 : 0);
        EXPECT_EQ(client.created.load(), c.word != 0 ? 1 : 0);
        // The command table stands after every start.
        ASSERT_NE(kelda::NetCmdAt(7), nullptr);
        EXPECT_STREQ(kelda::NetCmdAt(7)->name, "A_UNKNOWN");
    }
}

}  // namespace
