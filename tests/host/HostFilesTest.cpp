// kelda-host and the files of its data folders: a second archive on a folder
// that one already writes, retention of old day files on the running archive,
// and day files found damaged at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DocText.h"
#include "HostProcess.h"
#include "platform/TempDir.h"
#include "variables/FileCensus.h"

namespace {

using host_test::Child;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the plant for the given seconds; the exit status.
int RunPlant(const std::string& plant, const char* seconds) {
    Child child({host_test::HostProgram(), "--seconds", seconds, plant + "/brem.ini"});
    if (!child.Started()) return -1000;
    child.Drain(60000);
    const int status = child.Wait();
    if (status != 0) ADD_FAILURE() << child.Text();
    return status;
}

// Runs the plant until its archive has made the passes, however slowly it
// started, and stops it; to be waited for.
std::unique_ptr<Child> RunPlantPasses(const std::string& plant, size_t passes) {
    const std::string timing = plant + "/passes.txt";
    fs::remove(timing);  // an earlier run's passes
    auto child = std::make_unique<Child>(
        std::vector<std::string>{host_test::HostProgram(), "--seconds", "600", "--pass-timing",
                                 timing, plant + "/brem.ini"});
    if (!child->Started()) return child;
    EXPECT_TRUE(host_test::StopAfterPasses(*child, timing, passes)) << child->Text();
    return child;
}

// The group's day file (the newest one) in a folder, or "".
std::string DayFile(const std::string& dir, const std::string& group) {
    std::string newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() == 10 + group.size() + 4 && n[0] == 'D' && n.substr(10) == group + ".qkf" &&
            n > newest) {
            newest = n;
        }
    }
    return newest;
}

// Samples in one archive file (through the archive's reader).
uint32_t SamplesIn(const std::string& dir, const std::string& name) {
    std::vector<kelda::CensusFile> files;
    kelda::TakeFileCensus(dir, false, &files);
    uint32_t n = 0;
    for (const kelda::CensusFile& f : files) {
        if (f.name != name) continue;
        for (const kelda::CensusVar& v : f.vars) n += v.samples;
    }
    return n;
}

// Starts a second archive (ini) beside a running one: it must not start.
// Its output lines.
std::vector<std::string> RefusedBeside(const std::string& ini) {
    Child second({host_test::HostProgram(), "--seconds", "2", ini});
    EXPECT_TRUE(second.Started());
    second.Drain(30000);
    EXPECT_NE(second.Wait(), 0) << second.Text();
    EXPECT_FALSE(second.HasLine("running")) << second.Text();
    EXPECT_FALSE(second.HasLine("Archiving started")) << second.Text();
    return second.Output();
}

// Stops the first archive; its log holds its own run alone.
void StopAndExpectTheLogOfOne(Child& first, const std::string& log) {
    first.Kill(SIGTERM);
    first.Drain(30000);
    EXPECT_EQ(first.Wait(), 0) << first.Text();
    const std::string text = ReadFile(log);
    EXPECT_EQ(Count(text, "=== START ==="), 1);
    EXPECT_EQ(Count(text, "Data Thread start"), 1);
}

TEST(HostFilesTest, ASecondArchiveOnAHeldFolderIsRefusedAndAKilledOneBlocksNothing) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    Child first({host_test::HostProgram(), plant + "/brem.ini"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForLine("running", 120000)) << first.Text();
    int refusals = 0;
    for (const std::string& l : RefusedBeside(plant + "/brem.ini")) {
        if (l.find("Data folder " + plant + "/data/") == std::string::npos) continue;
        ++refusals;
        EXPECT_NE(l.find("held by another archive (process " + std::to_string(first.Pid()) + ")"),
                  std::string::npos)
            << l;
    }
    EXPECT_EQ(refusals, 1);
    // The log is the first archive's alone.
    StopAndExpectTheLogOfOne(first, plant + "/kelda.log");

    // A killed archive leaves its locks to the kernel: the next one starts.
    Child killed({host_test::HostProgram(), plant + "/brem.ini"});
    ASSERT_TRUE(killed.WaitForLine("running", 120000)) << killed.Text();
    killed.Kill(SIGKILL);
    killed.Wait();
    EXPECT_EQ(RunPlant(plant, "1"), 0);
}

// Two archives with folders of their own and one log file: the second
// would run without any log, so it is refused, says why on its panel once,
// and ends with that sentence as its first error.
TEST(HostFilesTest, ASecondArchiveThatSharesOnlyTheLogFileIsRefused) {
    kelda_test::TempDir dir;
    const std::string one = dir.path() + "/one";
    const std::string two = dir.path() + "/two";
    ASSERT_TRUE(host_test::CopyPlant(one));
    ASSERT_TRUE(host_test::CopyPlant(two));
    const std::string log = one + "/kelda.log";
    ASSERT_TRUE(host_test::SetIniLine(two, "LogFile", "LogFile = " + log));
    Child first({host_test::HostProgram(), one + "/brem.ini"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForLine("running", 120000)) << first.Text();
    const std::string refusal = "Log file " + log + " is held by another archive (process " +
                                std::to_string(first.Pid()) + "): this archive does not start";
    const std::vector<std::string> lines = RefusedBeside(two + "/brem.ini");
    int told = 0;
    for (const std::string& l : lines)
        told +=
            l.rfind("[panel] ", 0) == 0 && l.find("held by another archive") != std::string::npos;
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "[panel] " + refusal) != lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kelda-host: first configuration error: " + refusal);
    StopAndExpectTheLogOfOne(first, log);
}

// A second ALPHA of the network example beside the first: it finds the
// first one's link port taken before it reads its configuration, yet what
// it names as the cause is the held log or data folder.
TEST(HostFilesTest, ASecondArchiveNamesTheHeldFileAsItsFirstErrorNotThePortItFindsTaken) {
    kelda_test::TempDir dir;
    const std::string copied = host_test::CopyNetworkExample(dir.path());
    ASSERT_TRUE(copied.empty()) << copied;
    const std::string alpha = dir.path() + "/alpha";
    // A second configuration of its own folder and log, on ALPHA's data folder.
    const std::string other = dir.path() + "/other";
    fs::copy(alpha, other, fs::copy_options::recursive);
    fs::remove_all(other + "/data");
    ASSERT_TRUE(host_test::SetIniLine(
        other, "WriteArchives", "WriteArchives = G, STANDARD, " + alpha + "/data/g, HD30-30"));
    const uint16_t port = host_test::UnusedLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> env = {"KELDA_COMPUTER_NAME=ALPHA", "BRLINK_LISTEN=" + listen};
    Child first({host_test::HostProgram(), "--seconds", "120", alpha + "/brem.ini"}, env);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForLine("running", 120000)) << first.Text();
    const std::string holder =
        "held by another archive (process " + std::to_string(first.Pid()) + ")";
    // The README's refusal of a held log, with the first archive's process.
    const std::vector<std::string> spans =
        doc_test::Spans(ReadFile(host_test::SourceDir() + "/README.md"));
    std::string refusal;
    for (const std::string& span : spans)
        if (span.rfind("Log file kelda.log is held", 0) == 0) refusal = span;
    ASSERT_NE(refusal.find("(process N)"), std::string::npos) << refusal;
    // It quotes the last line too.
    EXPECT_TRUE(std::find(spans.begin(), spans.end(),
                          "kelda-host: first configuration error: " + refusal) != spans.end());
    refusal.replace(refusal.find("(process N)"), 11,
                    "(process " + std::to_string(first.Pid()) + ")");
    const struct {
        const char* what;
        std::string ini;
        std::string refusal;  // on the panel, and the first error
    } cases[] = {
        {"the same folder", alpha + "/brem.ini", refusal},
        {"the data folder alone", other + "/brem.ini",
         "Data folder " + alpha + "/data/g/ is " + holder + ": this archive does not start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child second({host_test::HostProgram(), "--seconds", "2", c.ini}, env);
        ASSERT_TRUE(second.Started());
        second.Drain(60000);
        EXPECT_EQ(second.Wait(), 1) << second.Text();
        // The port clash came first...
        EXPECT_TRUE(second.HasLine("[panel] brlink: cannot listen on " + listen)) << second.Text();
        EXPECT_TRUE(second.HasLine("[panel] " + c.refusal)) << c.refusal << "\n" << second.Text();
        // ... and the last line is the refusal of the held file.
        const std::string last = second.Output().empty() ? "" : second.Output().back();
        EXPECT_EQ(last, "kelda-host: first configuration error: " + c.refusal) << second.Text();
    }
    first.Kill(SIGTERM);
    first.Drain(30000);
    EXPECT_EQ(first.Wait(), 0) << first.Text();
}

// The lock files of the log and the data folders stay after a clean stop
// with the process id of the archive that held them, and their presence
// holds nothing: the next start takes them.
TEST(HostFilesTest, TheLockFilesStayAfterACleanStopAndHoldNothing) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    const std::vector<std::string> locks = {plant + "/kelda.log.lock",
                                            plant + "/data/boiler/kelda.lock",
                                            plant + "/data/turbine/kelda.lock"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "run beside the lock files");
        Child child({host_test::HostProgram(), "--seconds", "1", plant + "/brem.ini"});
        ASSERT_TRUE(child.Started());
        child.Drain(60000);
        ASSERT_EQ(child.Wait(), 0) << child.Text();
        for (const std::string& lock : locks) {
            ASSERT_TRUE(fs::exists(lock)) << lock;
            EXPECT_EQ(std::atoi(ReadFile(lock).c_str()), child.Pid()) << lock;
        }
    }
    // The reference of a plant folder names them.
    const std::string reference = ReadFile(host_test::SourceDir() + "/docs/configuration.md");
    for (const char* name : {"`kelda.log.lock`", "`data/boiler/kelda.lock`"})
        EXPECT_NE(reference.find(name), std::string::npos) << name;
}

// The header of a format-2 archive file with nothing in it: a file that the
// archive opens for writing as it is.
std::string EmptyArchiveFile() {
    std::string b(512, '\0');
    std::memcpy(b.data(), "KELDA 6.00.000", 14);
    b[15] = 2;
    const uint32_t used_end = 512;
    std::memcpy(b.data() + 20, &used_end, 4);
    return b;
}

TEST(HostFilesTest, DayFilesOlderThanTheMaximumKeepAreRetiredByTheRunningArchive) {
    // A data folder on a disk shorter than the archive's reserve: the first
    // disk pass finds the space short and runs the retention pass at once.
    kelda_test::SmallTmpfs disk("1m");
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    ASSERT_TRUE(host_test::SetIniLine(plant, "WriteArchives = BOILER",
                                      "WriteArchives = BOILER, STANDARD, " + disk.Path() +
                                          ", HD1-5"));
    // Day files of 8 and of 3 days ago (local dates, as the plant names its
    // files); the maximum keep is 5 days.
    auto name = [](int days_ago) {
        const std::time_t t = std::time(nullptr) - days_ago * 86400;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "D%Y%m%d-BOILER.qkf", &tm);
        return std::string(buf);
    };
    WriteFile(disk.Path() + "/" + name(8), EmptyArchiveFile());
    WriteFile(disk.Path() + "/" + name(3), EmptyArchiveFile());
    // The first disk pass comes a few seconds into the run, later on a
    // loaded machine: the run goes on until the old file is set aside.
    Child child({host_test::HostProgram(), "--seconds", "600", plant + "/brem.ini"});
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(host_test::WaitReading(
        child, [&] { return fs::exists(disk.Path() + "/" + name(8) + "~"); }, 120000))
        << child.Text();
    child.Kill(SIGTERM);
    child.Drain(120000);
    ASSERT_EQ(child.Wait(), 0) << child.Text();
    EXPECT_FALSE(fs::exists(disk.Path() + "/" + name(8)));
    EXPECT_TRUE(fs::exists(disk.Path() + "/" + name(8) + "~"));
    EXPECT_TRUE(fs::exists(disk.Path() + "/" + name(3)));
}

struct Damage {
    const char* what;
    const char* group;  // its day file is damaged
    std::string (*apply)(const std::string& bytes);
    bool set_aside;  // else made anew in place
};

std::string Word(std::string b, size_t at, uint32_t value) {
    std::memcpy(b.data() + at, &value, 4);
    return b;
}

TEST(HostFilesTest, DamagedDayFilesAreSetAsideWholeAndTheGroupsGoOnArchiving) {
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    {
        // The day files to damage.
        auto first = RunPlantPasses(plant, 2);
        ASSERT_EQ(first->Wait(), 0) << first->Text();
    }
    // Three groups, three damages a run.
    const Damage rounds[2][3] = {
        {{"cut to 80 bytes", "BOILER", [](const std::string& b) { return b.substr(0, 80); }, true},
         {"wrong signature", "TURBINE",
          [](const std::string& b) { return "X" + b.substr(1); }, true},
         {"used end beyond the file", "SYSTEM",
          [](const std::string& b) { return Word(b, 20, 0x7FFFFE00); }, true}},
        {{"emptied", "BOILER", [](const std::string&) { return std::string(); }, false},
         {"huge directory count", "TURBINE",
          [](const std::string& b) { return Word(b, 28, 0x00FFFFFF); }, true},
         // The header says the used area ends after the directory: the
         // records and trees behind it are the file's data all the same.
         {"used end short of the data", "SYSTEM",
          [](const std::string& b) {
              uint32_t dir_blocks = 0;
              std::memcpy(&dir_blocks, b.data() + 28, 4);
              return Word(b, 20, (dir_blocks + 1) * 512);
          },
          true}},
    };
    for (const auto& round : rounds) {
        std::vector<std::string> files, damaged;
        for (const Damage& d : round) {
            std::string group = d.group;
            for (char& c : group) c = static_cast<char>(std::tolower(c));
            const std::string folder = plant + "/data/" + group;
            const std::string file = DayFile(folder, d.group);
            ASSERT_FALSE(file.empty()) << d.what;
            files.push_back(folder + "/" + file);
            damaged.push_back(d.apply(ReadFile(files.back())));
            WriteFile(files.back(), damaged.back());
            fs::remove(files.back() + ".damaged");
        }
        // A few seconds archived after the damaged files were found.
        auto run = RunPlantPasses(plant, 3);
        Child& child = *run;
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0) << child.Text();
        for (size_t i = 0; i < 3; ++i) {
            const Damage& d = round[i];
            const std::string folder = fs::path(files[i]).parent_path().string();
            const std::string name = fs::path(files[i]).filename().string();
            if (d.set_aside) {
                // Kept whole, named in one line with its reason.
                EXPECT_EQ(ReadFile(files[i] + ".damaged"), damaged[i]) << d.what;
                int lines = 0;
                for (const std::string& l : child.Output()) {
                    if (l.find("Archive file " + files[i] + " set aside as " + files[i] +
                               ".damaged (") != std::string::npos) {
                        ++lines;
                    }
                }
                EXPECT_EQ(lines, 1) << d.what << "\n" << child.Text();
            } else {
                EXPECT_FALSE(fs::exists(files[i] + ".damaged")) << d.what;
                EXPECT_TRUE(child.HasLine("Archive file " + files[i] + " was empty (0 bytes): "
                                          "made anew"))
                    << d.what << "\n" << child.Text();
            }
            // The period goes on in a new file.
            EXPECT_GT(SamplesIn(folder, name), 0u) << d.what << "\n" << child.Text();
        }
    }
}

}  // namespace
