/*
 * Checks where platform folders come from in the environment: an absolute XDG_CONFIG_HOME or
 * XDG_DATA_HOME is used, a relative or unset one falls back to subfolders of HOME, and no HOME
 * gives an empty string. It also checks the computer name and executable name. Each case sets its
 * variables through a ScopedEnv.
 */
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ScopedState.h"

namespace {

using kelda_test::ScopedEnv;

TEST(Folders, XdgVariablesWin) {
    ScopedEnv env;
    // The trailing slash in "/cfg/home/" is dropped from the result.
    env.Set("XDG_CONFIG_HOME", "/cfg/home/");
    env.Set("XDG_DATA_HOME", "/data/home");
    env.Set("HOME", "/home/op");
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kRoamingAppData), "/cfg/home");
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kLocalAppData), "/data/home");
}

TEST(Folders, HomeFallbackAndRelativeXdgIgnored) {
    ScopedEnv env;
    // The relative value is passed over, so HOME plus "/.config" is used; the unset XDG_DATA_HOME
    // gives HOME plus "/.local/share".
    env.Set("XDG_CONFIG_HOME", "relative/cfg");
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("HOME", "/home/op");
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kRoamingAppData),
              "/home/op/.config");
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kLocalAppData),
              "/home/op/.local/share");
}

TEST(Folders, NoHomeGivesEmpty) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("HOME", nullptr);
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kRoamingAppData), "");
    EXPECT_EQ(platform::GetSpecialFolder(platform::SpecialFolder::kLocalAppData), "");
}

TEST(Folders, MachineAndProgram) {
    // The name is at most 15 bytes, and the base name is this test binary's.
    EXPECT_LE(platform::GetComputerName().size(), 15u);
    EXPECT_EQ(platform::GetExecutableBaseName(), "test_platform");
}

}  // namespace

namespace {

// Two archives on one machine differ by KELDA_COMPUTER_NAME; an empty one is
// no override.
TEST(Folders, ComputerNameOverride) {
    struct Case {
        const char* env;
        std::string expected;  // empty: the host name
    };
    // A long name keeps its first 15 bytes. In the third case, 14 bytes plus a two-byte character
    // would need 16, so the character is dropped and 14 bytes remain.
    const Case cases[] = {
        {"ALPHA", "ALPHA"},
        {"A_VERY_LONG_STATION_NAME", "A_VERY_LONG_STA"},
        // 14 ASCII bytes and a two-byte character: the cut keeps it whole or not at all.
        {"ABCDEFGHIJKLMN\xC3\x84X", "ABCDEFGHIJKLMN"},
        {"", ""},
    };
    ScopedEnv unset;
    unset.Set("KELDA_COMPUTER_NAME", nullptr);
    // The host name is read with the override unset, for comparison with the empty case.
    const std::string host = platform::GetComputerName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ScopedEnv env;
        env.Set("KELDA_COMPUTER_NAME", c.env);
        EXPECT_EQ(platform::GetComputerName(), c.expected.empty() ? host : c.expected);
    }
}

}  // namespace
