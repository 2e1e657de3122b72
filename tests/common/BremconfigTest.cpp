/*
 * Tests BremConfig against a scratch folder. Each test's fixture points KELDA_REGISTRY and the XDG
 * config and data variables into a directory named by process id and test name, writes the
 * registry file when a test needs one, and restores the variables afterwards. The checks cover
 * locations read from the registry file, start values when entries or the file are missing, and
 * the settings file written on destruction. They also cover a change-and-reload round trip,
 * refusal to save over a file that failed to load, and ExpandPath.
 */
#include "common/Bremconfig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using kelda::BremConfig;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the registry file and the XDG folders into a scratch directory.
class BremConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep separate runs and tests out of each other's folders, and
        // any leftover from an earlier run is removed first.
        root_ = fs::temp_directory_path() /
                (std::string("kelda_cfg_") + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        Save("KELDA_REGISTRY", (root_ / "registry.ini").string());
        Save("XDG_CONFIG_HOME", (root_ / "roaming").string());
        Save("XDG_DATA_HOME", (root_ / "local").string());
        // The settings folder the tests expect BremConfig to use under XDG_CONFIG_HOME; the first
        // test checks that constructing a config creates it.
        data_dir_ = root_ / "roaming" / "Trevo" / "test_common" / "Trevo" / "Brem";
    }
    void TearDown() override {
        // An empty saved value is restored by unsetting the variable.
        for (auto& [name, value] : saved_) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        fs::remove_all(root_);
    }
    void Save(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is kept before overwriting, so TearDown can restore each variable.
        saved_.emplace_back(name, old ? old : "");
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Registry(const std::string& text) {
        std::ofstream(root_ / "registry.ini", std::ios::binary) << text;
    }

    fs::path root_;
    fs::path data_dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BremConfigTest, LocationsFromRegistryFileAndFolders) {
    Registry(
        "[HKEY_LOCAL_MACHINE\\Software\\Trevo\\Brem]\n"
        "Product=Brem Plus\n"
        "App Directory=/opt/brem\n"
        "Cfg Directory=\\etc\\brem\\\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Trevo\\Log]\n"
        "LogPath=/var/log/brem/\n");
    BremConfig cfg;
    EXPECT_EQ(cfg.Product(), "Brem Plus");
    EXPECT_EQ(cfg.AppDirectory(), "/opt/brem/");
    EXPECT_EQ(cfg.CfgDirectory(), "/etc/brem/");
    EXPECT_EQ(cfg.LogDirectory(), "/var/log/brem/");
    EXPECT_EQ(cfg.AppDataFolder(), (root_ / "roaming").string() + "/");
    EXPECT_EQ(cfg.LocalAppDataFolder(), (root_ / "local").string() + "/");
    EXPECT_EQ(cfg.ProgramDataDirectory(), data_dir_.string() + "/");
    EXPECT_TRUE(fs::is_directory(data_dir_));
    EXPECT_EQ(cfg.ConfigFileName(), (data_dir_ / "test_common.cfg").string());
    EXPECT_LE(cfg.ComputerName().size(), 15u);
}

TEST_F(BremConfigTest, MissingValuesKeepStartValues) {
    // A section header without the HKEY_LOCAL_MACHINE prefix is still read; Product falls back to
    // "Brem" and the other directories to empty.
    Registry("[Software\\Trevo\\Log]\nLogPath=/logs\n");
    BremConfig cfg("plant.cfg");
    EXPECT_EQ(cfg.Product(), "Brem");
    EXPECT_EQ(cfg.AppDirectory(), "");
    EXPECT_EQ(cfg.CfgDirectory(), "");
    EXPECT_EQ(cfg.LogDirectory(), "/logs/");
    EXPECT_EQ(cfg.ConfigFileName(), (data_dir_ / "plant.cfg").string());
}

TEST_F(BremConfigTest, NoRegistryFileAtAll) {
    BremConfig cfg;
    EXPECT_EQ(cfg.Product(), "Brem");
    EXPECT_EQ(cfg.AppDirectory(), "");
    EXPECT_EQ(cfg.LogDirectory(), "");
}

TEST_F(BremConfigTest, NoSettingsFileStartsEmptyAndIsCreated) {
    const fs::path file = data_dir_ / "test_common.cfg";
    {
        // Destroying the config writes the settings file even with no lines, so the file exists
        // only after this scope ends.
        BremConfig cfg;
        EXPECT_TRUE(cfg.Lines().empty());
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(ReadAll(file), "");
}

TEST_F(BremConfigTest, SettingsSurviveARoundTrip) {
    fs::create_directories(data_dir_);
    // A UTF-8 byte order mark, CRLF line ends and a non-ASCII key must all load as two plain
    // lines.
    std::ofstream(data_dir_ / "test_common.cfg", std::ios::binary)
        << "\xEF\xBB\xBFLanguage=pl\r\nŁódź=tak\r\n";
    {
        BremConfig cfg;
        ASSERT_TRUE(cfg.Loaded());
        ASSERT_EQ(cfg.Lines().size(), 2u);
        EXPECT_EQ(cfg.Value("Language"), "pl");
        EXPECT_EQ(cfg.Value("Łódź"), "tak");
        cfg.SetValue("Language", "en");
        cfg.SetValue("Window", "1,2");
    }
    // A fresh object reads the changes back, so they were written when cfg was destroyed.
    BremConfig again;
    EXPECT_EQ(again.Value("Language"), "en");
    EXPECT_EQ(again.Value("Łódź"), "tak");
    EXPECT_EQ(again.Value("Window"), "1,2");
}

// A settings file that cannot be loaded must not be replaced by an empty list.
TEST_F(BremConfigTest, FailedLoadDoesNotOverwrite) {
    fs::create_directories(data_dir_);
    const fs::path file = data_dir_ / "test_common.cfg";
    const std::string broken = "Language=pl\n\xC3(\xFF\n";
    std::ofstream(file, std::ios::binary) << broken;
    {
        BremConfig cfg;
        EXPECT_FALSE(cfg.Loaded());
        EXPECT_TRUE(cfg.Lines().empty());
        EXPECT_EQ(cfg.Save(), -2);
    }
    EXPECT_EQ(ReadAll(file), broken);
}

TEST_F(BremConfigTest, ExpandPath) {
    Registry("[Software\\Trevo\\Brem]\nCfg Directory=/opt/brem/cfg\n");
    BremConfig cfg;
    const std::string cwd = fs::current_path().string();
    // Each case runs through the member form, which takes its base from Cfg Directory, and through
    // the static form given the same base in backslash form, and both must agree. Relative paths
    // are trimmed, joined and normalized, a leading backslash is absolute, a drive form is joined
    // to the current directory, and blank text gives empty.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"plant\\archive", "/opt/brem/cfg/plant/archive"},
        {"  plant/../other/x.ini ", "/opt/brem/cfg/other/x.ini"},
        {"/x", "/x"},
        {"\\x\\y", "/x/y"},
        {"D:\\x", (fs::path(cwd) / "D:/x").lexically_normal().string()},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfg.ExpandPath(c.in), c.out) << c.in;
        EXPECT_EQ(BremConfig::ExpandPath("\\opt\\brem\\cfg", c.in), c.out) << c.in;
    }
}

}  // namespace
