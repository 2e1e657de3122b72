/*
 * Checks the file-backed registry reader. RegistryReadStringFrom looks a name up under a bracketed
 * key section of a given file, and RegistryReadString reads the file that RegistryFilePath names.
 * Each test writes its file through Write into its own directory, and TearDown removes that
 * directory.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ScopedState.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name in the directory name keep concurrent test processes,
        // and the tests of one process, from sharing files.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelda_reg_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        file_ = (dir_ / "registry.ini").string();
    }
    // TearDown also runs after a failed ASSERT, so no directory is left behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Binary mode keeps the "\r\n" line endings exactly as written. The temporary stream is
    // flushed and closed at the end of the statement, before any read.
    void Write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

    std::filesystem::path dir_;
    std::string file_;
};

TEST_F(RegistryTest, ReadsValuesByKeyAndName) {
    // The text mixes CRLF and LF lines, leading bytes before a comment line, a key with a hive
    // prefix and backslashes, a key with slashes, spaces around '=', a quoted name and value, and
    // a '#' line.
    Write(
        "\xEF\xBB\xBF; machine settings\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Trevo\\Brem]\r\n"
        "Product = Brem Pro\r\n"
        "\"App Directory\"=\"C:\\Program Files\\Brem\\\"\r\n"
        "[Software/Trevo/Log]\n"
        "LogPath=/var/log/brem\n"
        "# comment=ignored\n");
    // The cases show that keys and names match regardless of case. An "HKLM" prefix, a trailing
    // separator and '/' or '\' all name the same key. A '#' line is not an entry. Names are not
    // seen from another section or from a parent key.
    const struct {
        const char* key;
        const char* name;
        int status;
        const char* value;
    } cases[] = {
        {"Software\\Trevo\\Brem", "Product", platform::kRegistryOk, "Brem Pro"},
        {"software\\trevo\\brem", "PRODUCT", platform::kRegistryOk, "Brem Pro"},
        {"HKLM/Software/Trevo/Brem/", "App Directory", platform::kRegistryOk,
         "C:\\Program Files\\Brem\\"},
        {"Software\\Trevo\\Log", "LogPath", platform::kRegistryOk, "/var/log/brem"},
        {"Software\\Trevo\\Log", "# comment", platform::kRegistryNotFound, ""},
        {"Software\\Trevo\\Brem", "LogPath", platform::kRegistryNotFound, ""},
        {"Software\\Trevo", "Product", platform::kRegistryNotFound, ""},
    };
    for (const auto& c : cases) {
        // The "start" sentinel shows that a failed lookup leaves the output untouched.
        std::string value = "start";
        EXPECT_EQ(platform::RegistryReadStringFrom(file_, c.key, c.name, &value), c.status)
            << c.key << " " << c.name;
        EXPECT_EQ(value, c.status == platform::kRegistryOk ? c.value : "start");
    }
}

TEST_F(RegistryTest, MissingFile) {
    std::string value = "start";
    // A missing file gives kRegistryNoFile, which is distinct from kRegistryNotFound.
    EXPECT_EQ(platform::RegistryReadStringFrom(file_ + ".none", "Software", "x", &value),
              platform::kRegistryNoFile);
    EXPECT_EQ(value, "start");
}

TEST_F(RegistryTest, EnvironmentNamesTheFile) {
    Write("[Software\\Trevo\\Brem]\nProduct=FromEnv\n");
    // KELDA_REGISTRY names the file. The guard puts the variable back as it was when the test
    // ends.
    kelda_test::ScopedEnv env("KELDA_REGISTRY", file_.c_str());
    std::string value;
    EXPECT_EQ(platform::RegistryFilePath(), file_);
    EXPECT_EQ(platform::RegistryReadString("Software\\Trevo\\Brem", "Product", &value),
              platform::kRegistryOk);
    EXPECT_EQ(value, "FromEnv");
    // The variable is unset through the guard, so the restore still knows the earlier state.
    // Without it the fixed default path is used.
    env.Unset("KELDA_REGISTRY");
    EXPECT_EQ(platform::RegistryFilePath(), "/etc/kelda/registry.ini");
}

}  // namespace
