// The reader against the host call library stand-in and a real configuration
// file: reload on a touched file, both section protocols, the network link
// switch, the working directory and configured paths.
#include "engine/Ini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "engine/Settings.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/brcall/brcall.h"
#include "platform/Library.h"
#include "platform/TempDir.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/LogCapture.h"

namespace {

using kelda::Ini;
using kelda::Settings;
namespace fs = std::filesystem;

class IniHost : public ::testing::Test {
protected:
    void SetUp() override {
        kelda::RestoreSettingsForTest();
        AddHostLibDirs();
        lib_ = platform::LoadLibraryByName("BRCALL");
        ASSERT_NE(lib_, nullptr);
        set_path_ = reinterpret_cast<decltype(&BRCALL_SetIniPath)>(
            platform::GetLibrarySymbol(lib_, "BRCALL_SetIniPath"));
        set_entry_ = reinterpret_cast<decltype(&BRCALL_SetSectionEntry)>(
            platform::GetLibrarySymbol(lib_, "BRCALL_SetSectionEntry"));
        ASSERT_TRUE(set_path_ && set_entry_);
        path_ = dir_ / "kelda.ini";
        Write("[KELDA]\n", 0);
        set_path_(path_.c_str());
        ASSERT_EQ(kelda::LinkHostLibrary(), 0x700);
    }
    void TearDown() override {
        kelda::LinkHostService(0, nullptr);
        if (set_path_) set_path_(nullptr);
        if (set_entry_) set_entry_(1);
        platform::FreeLibraryHandle(lib_);
        kelda::RestoreSettingsForTest();
        kelda::TraceFilter1().Clear();
        kelda::TraceFilter2().Clear();
    }

    // Writes the file and sets its modification time to a fixed second plus
    // the given milliseconds.
    void Write(const std::string& text, int ms) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        const auto base = fs::file_time_type(std::chrono::seconds(1'700'000'000));
        fs::last_write_time(path_, base + std::chrono::milliseconds(ms));
    }
    void Start() {
        ini_.ResetDiagnostics();
        ini_.ReadMainSection(1);
        ini_.ApplyDiagnostics();
    }

    kelda_test::LogCapture log_;
    kelda_test::TempDir dir_;
    std::string path_;
    void* lib_ = nullptr;
    decltype(&BRCALL_SetIniPath) set_path_ = nullptr;
    decltype(&BRCALL_SetSectionEntry) set_entry_ = nullptr;
    Ini ini_;
};

TEST_F(IniHost, TouchedFileIsReadAgainWithinTheSameSecond) {
    for (int whole : {1, 0}) {
        set_entry_(whole);
        kelda::RestoreSettingsForTest();
        Ini ini;
        Write("[KELDA]\nAPIDiag=No\nCloseDelay=2m\nVariables=a.def\nDebug=Pump1\n", 100);
        ini.ResetDiagnostics();
        ini.ReadMainSection(1);
        ini.ApplyDiagnostics();
        EXPECT_EQ(Settings().close_delay_ms.Get(), 120000);
        ASSERT_EQ(ini.VarSections().size(), 1u);
        EXPECT_TRUE(kelda::TraceFilter2().Contains(u"PUMP1"));

        // Unchanged file: nothing is read.
        Settings().api_diag.Set(1);
        ini.CheckReload();
        EXPECT_EQ(Settings().api_diag.Get(), 1) << whole;
        EXPECT_EQ(Settings().close_delay_ms.Get(), 120000);

        Settings().api_diag.Set(0);
        Write("[KELDA]\nAPIDiag=Yes\nVariables=b.def\nDebug=Pump2\nArchives=G\n", 400);
        ini.CheckReload();
        EXPECT_EQ(Settings().api_diag.Get(), 1) << whole;
        EXPECT_EQ(Settings().close_delay_ms.Get(), 60000) << whole;
        ASSERT_EQ(ini.VarSections().size(), 1u);
        EXPECT_EQ(ini.VarSections()[0].file_name, "a.def");
        EXPECT_FALSE(kelda::TraceFilter2().Contains(u"PUMP1"));
        EXPECT_TRUE(kelda::TraceFilter2().Contains(u"PUMP2"));
        EXPECT_EQ(ini.ErrorCount(), 0);
    }
}

TEST_F(IniHost, MissingFileReloadsOnceAndThenRests) {
    Write("[KELDA]\nAPIDiag=Yes\n", 0);
    Start();
    EXPECT_EQ(Settings().api_diag.Get(), 1);
    fs::remove(path_);
    ini_.CheckReload();  // the age becomes 0: one reload, which finds no section
    EXPECT_EQ(Settings().api_diag.Get(), 1);  // the lists keep the last section read
    EXPECT_EQ(ini_.ConfigTimeStamp(), 0.0);
    Settings().api_diag.Set(0);
    ini_.CheckReload();
    EXPECT_EQ(Settings().api_diag.Get(), 0);
}

TEST_F(IniHost, NetworkLinkSwitch) {
    struct Case {
        const char* text;
        bool wanted;
    };
    const Case cases[] = {
        {"[KELDA]\n", false},
        {"[BRLINK]\n", false},
        {"[BRLINK]\nX=1\n", true},
        {"[BRLINK]\nBEZ_BRLINKA=tak\n", false},
        {"[BRLINK]\nBEZ_BRLINKA=TAKE\n", false},  // read through a 4-byte buffer
        {"[BRLINK]\nBEZ_BRLINKA=NIE\nNO_BRLINK=Yes\n", false},
        {"[BRLINK]\nNO_BRLINK=no\n", true},
        // The section is read by the rules of the rest of the file, as the
        // link library reads it: '_' and blanks in a key ignored, the later
        // line of a key winning, a comment no key.
        {"[BRLINK]\nNo Brlink = YES\n", false},
        {"[BRLINK]\nnobrlink=yes\n", false},
        {"[BRLINK]\nBez Brlinka = Tak\n", false},
        {"[BRLINK]\nNO_BRLINK=NO\nNO_BRLINK=YES\n", false},
        {"[BRLINK]\nNO_BRLINK=YES\nNO_BRLINK=NO\n", true},
        {"[BRLINK]\nX=1\n; NO_BRLINK=YES\n", true},
    };
    for (const auto& c : cases) {
        Write(c.text, 0);
        EXPECT_EQ(Ini::LinkWanted(), c.wanted) << c.text;
    }
    kelda::LinkHostService(0, nullptr);
    Write("[BRLINK]\nX=1\n", 0);
    EXPECT_FALSE(Ini::LinkWanted());
}

TEST_F(IniHost, WorkingDirectoryAndConfiguredPaths) {
    const std::string cwd = fs::current_path().string() + "/";
    Write("[KELDA]\n", 0);
    ini_.SetWorkingDirectory();
    EXPECT_EQ(ini_.CurrentDirectory(), cwd);
    EXPECT_EQ(ini_.WorkingDirectory(), cwd);

    const std::string work = dir_ / "work";
    fs::create_directories(work + "/data");
    Write("[START]\nORVWORKDIR=" + work + "\n", 0);
    ini_.SetWorkingDirectory();
    EXPECT_EQ(ini_.CurrentDirectory(), cwd);
    EXPECT_EQ(ini_.WorkingDirectory(), work + "/");
    EXPECT_EQ(ini_.ResolvePath("data"), work + "/data/");
    EXPECT_EQ(ini_.ResolvePath("/abs/dir"), "/abs/dir/");
    EXPECT_EQ(ini_.ResolvePath("\\abs\\dir\\"), "/abs/dir/");
    // Not under the working directory, nor under the current one: the
    // working directory is taken.
    EXPECT_EQ(ini_.ResolvePath("nowhere/x"), work + "/nowhere/x/");
    // Under the current directory only.
    const std::string here = "kelda-ini-here-" + std::to_string(::getpid());
    fs::create_directories(cwd + here);
    EXPECT_EQ(ini_.ResolvePath(here), cwd + here + "/");
    fs::remove_all(cwd + here);
}

}  // namespace
