// kelda-host on the example plant with its configuration changed as a user
// would change it: settings that must reach the running archive, and
// configuration mistakes that must be refused and reported where they stand.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostProcess.h"
#include "platform/TempDir.h"
#include "variables/FileCensus.h"

namespace {

using host_test::Child;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Replaces the first occurrence of from in the file.
void Replace(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ReadText(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    text.replace(at, from.size(), to);
    WriteText(path, text);
}

// The 1-based line of the file that holds text (0: none).
int LineOf(const std::string& path, const std::string& text) {
    std::istringstream in(ReadText(path));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(text) != std::string::npos) return n;
    }
    return 0;
}

int CountLines(const Child& child, const std::string& text) {
    int n = 0;
    for (const std::string& l : child.Output()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Samples stored for every variable of the group folder.
size_t SamplesIn(const std::string& folder) {
    std::vector<kelda::CensusFile> files;
    kelda::TakeFileCensus(folder, false, &files);
    size_t n = 0;
    for (const kelda::CensusFile& f : files) {
        for (const kelda::CensusVar& v : f.vars) n += v.samples;
    }
    return n;
}

class HostConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        plant = dir.path() + "/plant";
        ASSERT_TRUE(host_test::CopyPlant(plant));
        ini = plant + "/brem.ini";
    }

    // Runs the host for the seconds and returns its exit status.
    int Run(Child& child) {
        EXPECT_TRUE(child.Started());
        child.Drain(60000);
        return child.Wait();
    }
    std::vector<std::string> Args(double seconds) const {
        return {host_test::HostProgram(), "--seconds", std::to_string(seconds), ini};
    }
    // A run stopped by RunPasses.
    std::vector<std::string> PassArgs() const {
        return {host_test::HostProgram(), "--seconds", "600", "--pass-timing", PassFile(), ini};
    }
    // Runs the host until the archive has made the data passes, however
    // slowly a busy machine starts it, then stops it with SIGTERM; its exit
    // status.
    int RunPasses(Child& child, size_t passes) {
        EXPECT_TRUE(child.Started());
        EXPECT_TRUE(host_test::StopAfterPasses(child, PassFile(), passes)) << child.Text();
        return child.Wait();
    }
    std::string PassFile() const { return dir.path() + "/passes.txt"; }

    kelda_test::TempDir dir;
    std::string plant;
    std::string ini;
};

// ---- settings that must take effect ---------------------------------------------------

TEST_F(HostConfigTest, TheSavePeriodPutsPartlyFilledBuffersOnDiskInTime) {
    // Killed a few seconds after the start: what reached the disk is what a
    // crash keeps. With a save period of 2 s the first samples are there.
    Append(ini, "SavePeriod = 2s\n");
    Child child({host_test::HostProgram(), "--quiet", ini});
    ASSERT_TRUE(child.WaitForLine("running", 30000)) << child.Text();
    child.WaitForLine("\x01never\x01", 5000);
    child.Kill(SIGKILL);
    child.Drain(10000);
    child.Wait();
    EXPECT_GT(SamplesIn(plant + "/data/boiler"), 0u) << "nothing on disk 5 s after the start";
}

TEST_F(HostConfigTest, TheRawFlushPeriodSyncsTheArchiveFilesOnItsPeriod) {
    // "~DOS" every second with LoopTest: its Flush column counts the syncs of
    // that second ("Flush:a% (b%^count~ms)").
    std::string counted;  // the lines counted, for a failure
    // Counts five seconds at least, and on until `syncs` are seen (thirty
    // seconds at most): the background work that syncs may start late on a
    // busy machine. The plant's aggregates are left out: their files, made
    // at a minute's end, would have syncs of their own.
    auto syncs_after_start = [&](const std::string& extra, int syncs) {
        std::istringstream orig(ReadText(plant + "/brem.ini.orig"));
        std::string text;
        for (std::string l; std::getline(orig, l);)
            if (l.rfind("Aggregates", 0) != 0) text += l + "\n";
        WriteText(ini, text + extra);
        std::error_code ec;
        std::filesystem::remove_all(plant + "/data", ec);
        // Every group has its day file: the files are made (with syncs of
        // their own) when the first buffer is saved, however late that is.
        auto made = [&] {
            for (const char* group : {"boiler", "turbine", "system"}) {
                bool any = false;
                for (const auto& e :
                     std::filesystem::directory_iterator(plant + "/data/" + group, ec))
                    any = any || e.is_regular_file();
                if (!any) return false;
            }
            return true;
        };
        Child child({host_test::HostProgram(), ini});
        EXPECT_TRUE(child.Started());
        // Once the files are there, the second after the one that saw them
        // made is left out, then the seconds are counted.
        int later = 0, lines = 0, after = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((lines < 5 || (later < syncs && lines < 30)) &&
               std::chrono::steady_clock::now() < until && child.WaitForLine("~DOS:", 60000)) {
            const std::string& l = child.Output().back();
            if (after < 0) {
                if (made()) after = 0;
                continue;
            }
            if (++after <= 1) continue;
            ++lines;
            counted += l + "\n";
            const size_t flush = l.find("Flush:", l.find("~DOS:"));
            unsigned count = 0;
            if (flush != std::string::npos &&
                std::sscanf(l.c_str() + flush, "Flush:%*[^^]^%u", &count) == 1) {
                later += static_cast<int>(count);
            }
        }
        child.Kill(SIGTERM);
        child.Drain(60000);
        EXPECT_EQ(child.Wait(), 0) << child.Text();
        EXPECT_GE(lines, 5) << child.Text();
        return later;
    };
    WriteText(plant + "/brem.ini.orig", ReadText(ini));
    // Three day files synced about once a second; off, none.
    const int on = syncs_after_start("LoopTest = yes\nRawFlushPeriod = 1s\n", 3);
    const int off = syncs_after_start("LoopTest = yes\nRawFlushPeriod = 0\n", 0);
    EXPECT_GE(on, 3) << counted;
    EXPECT_GT(on, off) << counted;
}

TEST_F(HostConfigTest, AConfigurationInTheOlderFormRunsWithOneVersionWord) {
    WriteText(ini,
              "[KELDA]\n"
              "Version = 5.00\n"
              "DataPath = data\n"
              "WriteArchives = BOILER\n"
              "Variables = boiler.def\n"
              "Conditions = plant.cnd\n"
              "SavePeriod = 1s\n");
    Child child(PassArgs());
    EXPECT_EQ(RunPasses(child, 3), 0) << child.Text();
    EXPECT_FALSE(child.HasLine("No STANDARD archives")) << child.Text();
    EXPECT_TRUE(child.HasLine("Archiving started")) << child.Text();
    EXPECT_GT(SamplesIn(plant + "/data"), 0u);
}

TEST_F(HostConfigTest, SuspendedAcquisitionStoresNothingFromItsWindow) {
    // Suspended from 6 s to 16 s: the manager's notifications of that window
    // are not read, so the stored samples leave a gap. The times count from
    // before the archive's start: the suspension comes late enough that a
    // slow start under a sanitizer has stored samples before it, and the
    // window is so much wider than the gap asked for that a loaded
    // machine's late passes (the data thread carries the commands out)
    // still leave one.
    Append(ini, "SavePeriod = 1s\n");
    Child child({host_test::HostProgram(), "--seconds", "20", "--command", "6:suspend", "--command",
                 "16:resume", ini});
    EXPECT_EQ(Run(child), 0) << child.Text();
    std::vector<kelda::CensusFile> files;
    kelda::TakeFileCensus(plant + "/data/boiler", true, &files);
    uint32_t widest = 0;
    bool found = false;
    for (const kelda::CensusFile& f : files) {
        for (const kelda::CensusVar& v : f.vars) {
            if (v.name != "STEAM_PRESSURE") continue;
            found = true;
            for (size_t i = 1; i < v.values.size(); ++i) {
                widest = std::max(widest, v.values[i].time - v.values[i - 1].time);
            }
        }
    }
    ASSERT_TRUE(found);
    EXPECT_GE(widest, 3u) << "samples were stored while acquisition was suspended";
}

TEST_F(HostConfigTest, AReloadAppliesTheTraceNamesAndARaisedRefreshDelayKeepsTheClock) {
    Child child({host_test::HostProgram(), ini});
    ASSERT_TRUE(child.WaitForLine("running", 30000)) << child.Text();
    child.WaitForLine("\x01never\x01", 1500);
    // The file's time changes: the next odd second reads it again.
    Append(ini, "InputTrace = STEAM_PRESSURE\nRefreshDelay = 999\n");
    const bool traced = child.WaitForLine("Trace STEAM_PRESSURE", 60000);
    child.WaitForLine("\x01never\x01", 2000);
    child.Kill(SIGTERM);
    child.Drain(30000);
    EXPECT_EQ(child.Wait(), 0) << child.Text();
    EXPECT_TRUE(traced) << child.Text();
    EXPECT_FALSE(child.HasLine("Backward time change")) << child.Text();
}

TEST_F(HostConfigTest, TheLogFoldersAreMade) {
    Replace(ini, "LogFile = kelda.log", "LogFile = log/run/kelda.log");
    Child child(Args(1));
    EXPECT_EQ(Run(child), 0) << child.Text();
    EXPECT_FALSE(child.HasLine("No such file or directory")) << child.Text();
    EXPECT_NE(ReadText(plant + "/log/run/kelda.log").find("Data Thread start"), std::string::npos);
}

// ---- mistakes that must be refused where they stand ------------------------------------

struct Mistake {
    Mistake(const char* w, std::function<void(const std::string&)> m,
            std::vector<std::string> e, std::vector<std::string> u, int x = 0,
            std::string l = std::string())
        : what(w), make(std::move(m)), expected(std::move(e)), unexpected(std::move(u)), exit(x),
          last(std::move(l)) {}
    const char* what;
    std::function<void(const std::string& plant)> make;
    // Lines that must appear; "@file:text" stands for " (<plant>/file, line n)"
    // with n the line of the file holding text.
    std::vector<std::string> expected;
    std::vector<std::string> unexpected;
    int exit;
    // Text of the host's last line (empty: not checked).
    std::string last;
};

std::string Expand(const std::string& plant, const std::string& want) {
    const size_t at = want.find('@');
    if (at == std::string::npos) return want;
    const size_t colon = want.find(':', at);
    const std::string file = want.substr(at + 1, colon - at - 1);
    const std::string text = want.substr(colon + 1);
    return want.substr(0, at) + " (" + plant + "/" + file + ", line " +
           std::to_string(LineOf(plant + "/" + file, text)) + ")";
}

void RunMistakes(const std::vector<Mistake>& cases) {
    for (const Mistake& m : cases) {
        SCOPED_TRACE(m.what);
        kelda_test::TempDir dir;
        const std::string plant = dir.path() + "/plant";
        ASSERT_TRUE(host_test::CopyPlant(plant));
        m.make(plant);
        Child child({host_test::HostProgram(), "--seconds", "1", plant + "/brem.ini"});
        ASSERT_TRUE(child.Started());
        child.Drain(60000);
        EXPECT_EQ(child.Wait(), m.exit) << child.Text();
        for (const std::string& want : m.expected) {
            const std::string line = Expand(plant, want);
            EXPECT_TRUE(child.HasLine(line)) << line << "\n" << child.Text();
        }
        for (const std::string& not_want : m.unexpected) {
            EXPECT_FALSE(child.HasLine(not_want)) << not_want << "\n" << child.Text();
        }
        if (!m.last.empty()) {
            ASSERT_FALSE(child.Output().empty());
            EXPECT_NE(child.Output().back().find(m.last), std::string::npos) << child.Text();
        }
    }
}

TEST(HostConfigMistakes, DefinitionAndConditionLinesAreRefusedWithTheirFileAndLine) {
    RunMistakes({
        {"an unknown archive kind",
         [](const std::string& p) { Append(p + "/boiler.def", "STEAM_FLOW, Q, 1, 0, 1, 0\n"); },
         {"Invalid archive Q of STEAM_FLOW variable@boiler.def:STEAM_FLOW",
          "STEAM_FLOW,Q not appended to archives list@boiler.def:STEAM_FLOW"},
         {"no block buffer", "NoFileAssigned"}},
        {"a kind field of two letters",
         [](const std::string& p) { Append(p + "/boiler.def", "STEAM_FLOW, DM, 1\n"); },
         {"Archive name can be only one character long DM@boiler.def:STEAM_FLOW"},
         {}},
        {"a refresh period that is no duration",
         [](const std::string& p) { Append(p + "/turbine.def", "OIL_TEMP, D, x1\n"); },
         {"Variable OIL_TEMP,D refresh period error@turbine.def:OIL_TEMP"},
         {}},
        {"a conditions line over 1023 characters",
         [](const std::string& p) {
             std::string line = "LONG_OR = @STEAM_PRESSURE";
             while (line.size() < 1100) line += " | @STEAM_PRESSURE";
             Append(p + "/plant.cnd", line + "\n");
         },
         {"Illegal text at the end of line: ", "@plant.cnd:LONG_OR"},
         {}},
    });
}

TEST(HostConfigMistakes, MainSectionMistakesAreRefusedWithTheirLine) {
    RunMistakes({
        {"an unknown keyword",
         [](const std::string& p) { Append(p + "/brem.ini", "Frobnicate = 1\n"); },
         {"Illegal declaration [Frobnicate = 1]@brem.ini:Frobnicate"},
         {}},
        {"a file group declared twice",
         [](const std::string& p) {
             Append(p + "/brem.ini", "WriteArchives = BOILER, STANDARD, data/boiler2, HD1-1\n");
         },
         {"Redeclaration of BOILER archives [WriteArchives = BOILER, STANDARD, data/boiler2, "
          "HD1-1]@brem.ini:data/boiler2"},
         {}},
        {"a NUL byte inside a value",
         [](const std::string& p) {
             Replace(p + "/brem.ini", "SavePeriod = 5s", std::string("SavePeriod = 5\0s", 16));
         },
         {"NUL byte in the line, line ignored"},
         {"Illegal declaration"}},
        {"no archive section",
         [](const std::string& p) { WriteText(p + "/brem.ini", "[OTHER]\nA = 1\n"); },
         {"No [KELDA] archive section found in "},
         {}},
    });
}

TEST(HostConfigMistakes, NamesThePlantDoesNotDefineAreUnknown) {
    RunMistakes({
        {"a misspelt name and a plant line of an unknown type",
         [](const std::string& p) {
             Append(p + "/boiler.def", "P2_CURENT, D, 1, 0, 1, 0\n");
             Append(p + "/plant.sim", "P3_SPEED real sine 60 1 0\n");
             Append(p + "/turbine.def", "P3_SPEED, D, 1, 0, 1, 0\n");
         },
         {"No P2_CURENT in Brmen data base@boiler.def:P2_CURENT",
          "No P3_SPEED in Brmen data base@turbine.def:P3_SPEED", "unknown type real"},
         {}},
    });
}

TEST(HostConfigMistakes, AStartThatCannotWorkEndsWithItsFirstErrorAndAFailure) {
    RunMistakes({
        {"a variables section of an undeclared group",
         [](const std::string& p) {
             WriteText(p + "/nosuch.def", "X1, D, 1\n");
             Replace(p + "/brem.ini", "Variables = boiler.def", "Variables = nosuch.def");
         },
         {"[panel] No archives NOSUCH declared"},
         {},
         1,
         "kelda-host: first configuration error: No archives NOSUCH declared"},
    });
}

TEST_F(HostConfigTest, ANamedPlantLineIsReportedWithItsFileAndLine) {
    Append(plant + "/plant.sim", "BAD_LINE double\n");
    Child child(Args(1));
    EXPECT_EQ(Run(child), 0) << child.Text();
    EXPECT_TRUE(child.HasLine(plant + "/plant.sim:" +
                              std::to_string(LineOf(plant + "/plant.sim", "BAD_LINE")) + ": "))
        << child.Text();
}

// A group whose data folder cannot be made (its path runs through a file):
// the start says so once, the other groups archive, and the file the group
// would write is told once however often the archive tries it again; the
// tries after the first are counted in one line at the stop.
TEST_F(HostConfigTest, AGroupWhoseFolderCannotBeMadeIsToldOnceAndTheOthersArchive) {
    Replace(ini, "WriteArchives = BOILER, STANDARD, data/boiler,",
            "WriteArchives = BOILER, STANDARD, boiler.def/boiler,");
    Child child(PassArgs());
    EXPECT_EQ(RunPasses(child, 4), 0) << child.Text();
    const std::string folder = "Folder " + plant + "/boiler.def/boiler/ of the BOILER archives";
    EXPECT_EQ(CountLines(child, "[panel] " + folder + " cannot be used: Not a directory; the "
                                "group's values are not stored"),
              1)
        << child.Text();
    EXPECT_GT(SamplesIn(plant + "/data/turbine"), 0u) << "the other groups do not archive";
    // Every file the archive failed to make, and how often each is told on
    // the panel and in the log.
    std::map<std::string, int> panel;
    for (const std::string& l : child.Output()) {
        const size_t at = l.find(" while creating file ");
        if (l.rfind("[panel] Error ", 0) == 0 && at != std::string::npos)
            ++panel[l.substr(at + 21)];
    }
    ASSERT_FALSE(panel.empty()) << "no failed creation was told\n" << child.Text();
    const std::string log = ReadText(plant + "/kelda.log");
    int counted = 0;
    for (const auto& [file, told] : panel) {
        EXPECT_EQ(told, 1) << file;
        EXPECT_EQ(file.rfind(plant + "/boiler.def/", 0), 0u) << file;
        int inLog = 0, more = 0;
        std::istringstream lines(log);
        for (std::string l; std::getline(lines, l);) {
            if (l.find("while creating file " + file) == std::string::npos) continue;
            ++inLog;
            more += l.find(" more: Error ") != std::string::npos;
        }
        // The first, and the count of the later tries at the stop.
        EXPECT_EQ(inLog - more, 1) << file << "\n" << log;
        EXPECT_LE(more, 1) << file << "\n" << log;
        counted += more;
    }
    // The day file is tried on every pass: its count was told.
    EXPECT_GE(counted, 1) << log;
}

TEST_F(HostConfigTest, ADataFolderThatCannotBeMadeIsReportedOnceAndFailsTheStart) {
    // A read-only file system where the data folders would be made.
    std::filesystem::create_directories(plant + "/data");
    if (::mount("tmpfs", (plant + "/data").c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    }
    Child child(Args(1));
    const int exit = Run(child);
    ::umount2((plant + "/data").c_str(), MNT_DETACH);
    EXPECT_NE(exit, 0) << child.Text();
    for (const char* group : {"boiler", "turbine", "system"}) {
        const std::string line = "Folder " + plant + "/data/" + group + "/ of the";
        EXPECT_EQ(CountLines(child, "[panel] " + line), 1) << line << "\n" << child.Text();
    }
    EXPECT_TRUE(child.HasLine("Read-only file system")) << child.Text();
    const std::vector<std::string>& out = child.Output();
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back().find("kelda-host: first configuration error: "), std::string::npos)
        << child.Text();
}

}  // namespace
