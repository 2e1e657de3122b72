/*
 * Checks the file sink. A new log file gets a UTF-8 mark and two start records, and an existing
 * one is appended in the encoding its mark shows. Every record becomes one fixed-width line, and
 * the file is moved to a backup name ending in ~ once it grows past a size limit. Each test works
 * in its own temporary directory named after the process and test. Most fix the test clock at
 * SampleTime so the start records carry a known time stamp, and the last test feeds a BrLog
 * through the sink.
 */
#include "common/Logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Utf16Bytes.h"
#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Format.h"

namespace {

using namespace kelda;

const std::string kBom = "\xEF\xBB\xBF";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// 2026-03-01 12:34:56.789 UTC; local time is UTC in these tests.
Time64 SampleTime() {
    // 7890000 ticks of 100 ns add the 0.789 s shown in every expected line.
    return Time64{ArcTimeToFileTime(SystemTimeToArcTime(2026, 3, 1, 12, 34, 56)) + 7890000};
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A null conversion makes local time equal UTC, which the time stamps in the expected
        // lines need.
        SetUtcToLocal(nullptr);
        dir_ = std::filesystem::temp_directory_path() /
               ("kelda_logfile_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first drops anything left under the same name by an earlier run that had the
        // same process id.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "kelda.log").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::string path_;
};

// The two start records Create writes: an empty record and one reading === START ===, both with
// blank marks and an empty source field.
const std::string kStart =
    "2026-03-01 12:34:56.789W             \n"
    "2026-03-01 12:34:56.789W             === START ===\n";

TEST_F(LogFileTest, NewFileHasBomStartRecordsAndExactLines) {
    platform::TestClock clock(SampleTime().ticks, 1);
    {
        PBrLogOutputFile sink = BrLogOutputFile::Create(path_, kLogAllCategories);
        ASSERT_TRUE(sink->IsOpen());
        EXPECT_TRUE(sink->Write(7, SampleTime(), 1, 0x4001, "KELDA", u"Ala ma kota"));
        // The sequence numbers do not appear in the line, and an 11-letter source is cut to its
        // first eight.
        EXPECT_TRUE(sink->Write(8, SampleTime(), 1, 3, "ABCDEFGHIJK", u"zażółć"));
        sink->Flush();
    }
    EXPECT_EQ(ReadFile(path_), kBom + kStart +
                                   "2026-03-01 12:34:56.789W ?D KELDA    Ala ma kota\n"
                                   "2026-03-01 12:34:56.789W !  ABCDEFGH zażółć\n");
}

TEST_F(LogFileTest, MarksAndSourceField) {
    struct Case {
        uint16_t level;
        const char* source;
        const char* expected;  // marks, blank, source field
    } cases[] = {{0x4001, "K", "?D K       "},          {2, "AB", "   AB      "},
                 {3, "ABCDEFGH", "!  ABCDEFGH"},        {1, "ABCDEFGHIJK", "?  ABCDEFGH"},
                 {0x4003, "", "!D         "},           {0x4002, nullptr, " D         "},
                 {0x1001, "Łódź-Bałuty", "   Łódź-Bał"}};
    // Marks as the cases show: ? for level 1 and ! for 3 in the first place, D in the second when
    // bit 0x4000 is set, and blanks for 2 and for 0x1001. The source field is eight characters
    // wide, cut or padded, with null and empty both blank; Łódź-Bałuty is cut to eight characters,
    // not eight bytes.
    for (const Case& c : cases) {
        std::string line = BrLogOutputFile::FormatLine(SampleTime(), c.level, c.source, u"t");
        EXPECT_EQ(line, std::string("2026-03-01 12:34:56.789W ") + c.expected + " t\n") << c.level;
    }
}

TEST_F(LogFileTest, CategoryOutsideMaskAndClosedFileWriteNothing) {
    PBrLogOutputFile sink = BrLogOutputFile::Create(path_, 0x0F);
    EXPECT_FALSE(sink->Write(1, SampleTime(), 0x10, 2, "X", u"masked"));
    // Creating under a missing directory yields a sink that is not open, refuses every Write and
    // keeps an error text.
    PBrLogOutputFile bad = BrLogOutputFile::Create((dir_ / "no/such/dir/x.log").string(), ~0u);
    EXPECT_FALSE(bad->IsOpen());
    EXPECT_FALSE(bad->Write(1, SampleTime(), 1, 2, "X", u"lost"));
    EXPECT_FALSE(bad->GetErrorText().empty());
    EXPECT_TRUE(sink->GetErrorText().empty());
}

TEST_F(LogFileTest, ExistingFileIsAppendedWithoutSecondBom) {
    platform::TestClock clock(SampleTime().ticks, 1);
    { PBrLogOutputFile a = BrLogOutputFile::Create(path_, ~0u); }
    { PBrLogOutputFile b = BrLogOutputFile::Create(path_, ~0u); }
    EXPECT_EQ(ReadFile(path_), kBom + kStart + kStart);
}

using kelda_test::Utf16Bytes;

TEST_F(LogFileTest, ExistingFileKeepsTheEncodingItsMarkShows) {
    // The start records and one line, in UTF-16 as the appended part reads.
    const std::u16string appended =
        u"2026-03-01 12:34:56.789W             \n"
        u"2026-03-01 12:34:56.789W             === START ===\n"
        u"2026-03-01 12:34:56.789W    KELDA    zażółć\n";
    struct Case {
        const char* name;
        std::string before;    // the file as found
        std::string expected;  // the file after the sink wrote
    } cases[] = {
        {"UTF-16 little-endian", std::string("\xFF\xFE") + Utf16Bytes(u"old\n", false),
         std::string("\xFF\xFE") + Utf16Bytes(u"old\n" + appended, false)},
        {"UTF-16 big-endian", std::string("\xFE\xFF") + Utf16Bytes(u"old\n", true),
         std::string("\xFE\xFF") + Utf16Bytes(u"old\n" + appended, true)},
        {"UTF-8", kBom + "old\n", kBom + "old\n" + platform::Utf16ToUtf8(appended)},
        {"no mark: 8-bit text", "old\n", "old\n" + platform::Utf16ToUtf8(appended)},
    };
    platform::TestClock clock(SampleTime().ticks, 1);
    // Each case rewrites the file, then one sink appends. Lines end in a bare newline in every
    // encoding, and a file with no mark gets UTF-8 text.
    for (const Case& c : cases) {
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << c.before;
        }
        {
            PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
            EXPECT_TRUE(sink->Write(1, SampleTime(), 1, 2, "KELDA", u"zażółć")) << c.name;
        }
        EXPECT_EQ(ReadFile(path_), c.expected) << c.name;
    }
}

TEST_F(LogFileTest, RotationMovesTheFileToTildeNameAndStartsANewOne) {
    platform::TestClock clock(SampleTime().ticks, 1);
    PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
    // With this limit the file holds 92 bytes after Create (mark and start records), 145 after the
    // first record and 201 after the second. So only the second Flush passes 200 and rotates: the
    // backup keeps the over-limit record, and the new file has only the mark and fresh start
    // records.
    sink->SetSizeLimit(200);
    sink->Write(1, SampleTime(), 1, 2, "KELDA", u"below the limit");
    sink->Flush();
    EXPECT_FALSE(std::filesystem::exists(path_ + "~"));
    sink->Write(2, SampleTime(), 1, 2, "KELDA", u"over the limit now");
    sink->Flush();
    ASSERT_TRUE(std::filesystem::exists(path_ + "~"));
    EXPECT_EQ(sink->BackupPath(), path_ + "~");
    std::string backup = ReadFile(path_ + "~");
    EXPECT_NE(backup.find("over the limit now\n"), std::string::npos);
    EXPECT_EQ(ReadFile(path_), kBom + kStart);
}

TEST_F(LogFileTest, PathWithoutExtensionGetsTildeAndZeroLimitNeverRotates) {
    std::string plain = (dir_ / "kelda").string();
    PBrLogOutputFile sink = BrLogOutputFile::Create(plain, ~0u);
    // SetSizeLimit is never called here, and the 50 records never cause a rotation.
    EXPECT_EQ(sink->BackupPath(), plain + "~");
    for (int i = 0; i < 50; ++i)
        sink->Write(1, SampleTime(), 1, 2, "K", u"line");
    sink->Flush();
    EXPECT_FALSE(std::filesystem::exists(plain + "~"));
}

TEST_F(LogFileTest, LimitBelowTheStartRecordsRotatesOnceWithoutRecursion) {
    platform::TestClock clock(SampleTime().ticks, 1);
    PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
    sink->SetSizeLimit(1);
    // This Flush rotates once. The fresh start records in the new file are over the 1-byte limit
    // too, yet the expected contents show no second rotation.
    sink->Flush();
    EXPECT_EQ(ReadFile(path_ + "~"), kBom + kStart);
    EXPECT_EQ(ReadFile(path_), kBom + kStart);
    // A record with sequence 0 runs the check too, and still only once.
    sink->Write(0, SampleTime(), 1, 2, "K", u"zero");
    EXPECT_EQ(ReadFile(path_), kBom + kStart + "2026-03-01 12:34:56.789W    K        zero\n");
}

std::vector<std::string> g_hook_lines;
// Receives the log messages while installed; every message must come as a single %s argument,
// which it keeps.
void Hook(uint16_t, const char* format, va_list args) {
    ASSERT_STREQ(format, "%s");
    g_hook_lines.push_back(va_arg(args, const char*));
}

TEST_F(LogFileTest, FailedRenameIsReportedOnceAndTheFileGoesOn) {
    platform::TestClock clock(SampleTime().ticks, 1);
    // A non-empty directory of the backup name can be neither deleted nor
    // replaced by the rename.
    std::filesystem::create_directories(path_ + "~/keep");
    g_hook_lines.clear();
    SetLogHook(&Hook);
    {
        PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
        sink->SetSizeLimit(10);
        // The first Flush tries the rename and fails. The two later Flushes find the file still
        // over the limit, yet the hook gets only one message.
        sink->Flush();
        sink->Write(1, SampleTime(), 1, 2, "K", u"still here");
        sink->Flush();
        sink->Flush();
        EXPECT_FALSE(sink->GetErrorText().empty());
    }
    SetLogHook(nullptr);
    ASSERT_EQ(g_hook_lines.size(), 1u);
    EXPECT_EQ(
        g_hook_lines[0].rfind("! Log file " + path_ + " cannot be renamed to " + path_ + "~", 0),
        0u);
    // The failed rotation leaves the original file in place, and records keep going to it.
    EXPECT_EQ(ReadFile(path_), kBom + kStart + "2026-03-01 12:34:56.789W    K        still here\n");
}

TEST_F(LogFileTest, DebugFlushWritesAFlushLine) {
    platform::TestClock clock(SampleTime().ticks, 1);
    PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
    sink->SetDebugFlush(true);
    sink->Write(1, SampleTime(), 1, 2, "K", u"x");
    sink->Flush();
    // With debug flush on, each Flush adds a line reading Flush after the records.
    EXPECT_EQ(ReadFile(path_), kBom + kStart + "2026-03-01 12:34:56.789W    K        x\nFlush\n");
}

TEST_F(LogFileTest, LogWritesThroughTheFileSinkAndClosesCleanly) {
    platform::TestClock clock(SampleTime().ticks, 1);
    PBrLogOutputFile sink = BrLogOutputFile::Create(path_, ~0u);
    {
        BrLog log(kLogAllCategories, 0x4002, "KELDA");
        log.AddOutput(sink.Get());
        // Message formats like printf: %hs takes the narrow string and %% gives one %. The log's
        // level 0x4002 shows as the D mark.
        log.Message("%hs: %d%%", "disk", 42);
        log.MessageFrom("DEZA", "second");
    }
    EXPECT_EQ(ReadFile(path_), kBom + kStart +
                                   "2026-03-01 12:34:56.789W  D KELDA    disk: 42%\n"
                                   "2026-03-01 12:34:56.789W  D DEZA     second\n");
}

}  // namespace
