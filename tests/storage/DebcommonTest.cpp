/*
 * Tests the archive's status checks and report helpers. Each check returns its status unchanged
 * and, when the checked part is non-zero, posts one prefixed line to the panel at 0x4002 and logs
 * it. Report kinds choose both the text and the panel level. Other cases cover system error texts,
 * time texts with a convention mark, case-blind name sets and a Stopwatch that runs across the
 * tick wrap. PanelHost links a service that records each post with its level.
 */
#include "storage/Debcommon.h"

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/SysError.h"
#include "storage/Keldah.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

// Panel levels are what the kinds decide; the host sees them.
struct PanelHost {
    // Text and level of every post since the last PanelHost was made.
    static inline std::vector<std::pair<std::string, uint16_t>> posts;
    static uint16_t Panel(const char* text, const char*, uint16_t level) {
        posts.emplace_back(text, level);
        return 1;
    }
    static void Error(const char*, const char*) {}
    static BRCALL_SERVICE MakeService() {
        BRCALL_SERVICE s{};
        s.PanelMessage = &PanelHost::Panel;
        s.ReportError = &PanelHost::Error;
        return s;
    }
    static inline const BRCALL_SERVICE service = MakeService();
    // Each instance clears the posts and links the table, so posts hold only this test's lines.
    PanelHost() {
        posts.clear();
        LinkHostService(0x700, &service);
    }
    ~PanelHost() { LinkHostService(0, nullptr); }
};

// BRMEN and BRLINK statuses are judged and printed by their low 16 bits: 0x00010000 and 0xFFFF0000
// post nothing, 0x00020007 gives "BRMEN: 7", and 0x123AB gives "BRLINK: 23AB" in hex. OPSYS prints
// in decimal.
TEST(Debcommon, ChecksReportOnlyNonZeroStatuses) {
    LogCapture log;
    PanelHost host;
    EXPECT_EQ(CheckStatus(0), 0u);
    EXPECT_TRUE(PanelHost::posts.empty());
    EXPECT_EQ(CheckStatus(5), 5u);
    EXPECT_EQ(CheckBrmenStatus(0x00010000), 0x00010000u);
    EXPECT_EQ(CheckBrmenStatus(0x00020007), 0x00020007u);
    EXPECT_EQ(CheckLinkStatus(0xFFFF0000u), 0xFFFF0000u);
    EXPECT_EQ(CheckLinkStatus(0x123AB), 0x123ABu);
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"OPSYS: 5", 0x4002}, {"BRMEN: 7", 0x4002}, {"BRLINK: 23AB", 0x4002}};
    EXPECT_EQ(PanelHost::posts, expected);
    EXPECT_EQ(log.LogLines(), (std::vector<std::string>{"OPSYS: 5", "BRMEN: 7", "BRLINK: 23AB"}));
}

// Levels by kind, as traced: the title at 2; flush and internal errors at 0x4002; disk space,
// failed deletion and memory at 3; database at 1. Database and flush texts come from the error
// text tables.
TEST(Debcommon, ReportKindsAndTheirLevels) {
    LogCapture log;
    PanelHost host;
    ReportStatus(kReportTitle);
    ReportStatus(kReportFlush, int32_t{-112});
    ReportStatus(kReportInternal);
    ReportStatus(kReportDiskSpace, "/data", int32_t{512});
    ReportStatus(kReportDeleteFailed);
    ReportStatus(kReportNoMemory);
    ReportStatus(kReportDatabase, int32_t{-101});
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"Data Archiving Program " + VersionText(), 2},
        {"Flush: There is not enough space on the disk.", 0x4002},
        {"Internal error", 0x4002},
        {"On disk /data is only 512 KB of free space.", 3},
        {"Unsuccessfull attempt to old archives deletion", 3},
        {"No _far memory", 3},
        {std::string("Status DB = -101 (") + ErrTextTable::Instance().Get(-101) + ")", 1},
    };
    EXPECT_EQ(PanelHost::posts, expected);
    EXPECT_EQ(VersionText().substr(0, 4), "6.0.");
}

// A 2000-character disk name makes the line longer than allowed; it is cut to 1023 characters,
// keeping the start.
TEST(Debcommon, ReportLinesAreCutTo1023Characters) {
    LogCapture log;
    const std::string long_name(2000, 'x');
    ReportStatus(kReportDiskSpace, long_name, int32_t{1});
    ASSERT_EQ(log.LogLines().size(), 1u);
    EXPECT_EQ(log.LogLines()[0].size(), 1023u);
    EXPECT_EQ(log.LogLines()[0].substr(0, 8), "On disk ");
}

// Known codes give the system's text, unknown ones their decimal number, and 0 means the current
// last error (here 5).
TEST(Debcommon, WindowsErrorTextFallsBackToTheNumber) {
    EXPECT_EQ(WindowsErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(WindowsErrorText(1235), "The request was aborted.");
    EXPECT_EQ(WindowsErrorText(987654), "987654");
    platform::SetLastError(5);
    EXPECT_EQ(WindowsErrorText(0), "Access is denied.");
    // Reset so later tests do not read 5 as the last error.
    platform::SetLastError(0);
}

// The convention only picks the mark after the same digits: Z for UTC, L for local, and ? for any
// other value such as 5.
TEST(Debcommon, TimeWithConvention) {
    const uint32_t t = SystemTimeToArcTime(2014, 3, 5, 10, 0, 0);
    EXPECT_EQ(TimeWithConventionText({t, kConvUTC}), "2014-03-05 10:00:00Z");
    EXPECT_EQ(TimeWithConventionText({t, kConvLocal}), "2014-03-05 10:00:00L");
    EXPECT_EQ(TimeWithConventionText({t, 5}), "2014-03-05 10:00:00?");
}

// Names compare without letter case, including non-ASCII letters such as Ł and ł, so pump1 and
// PUMP1 make one entry. Enabled turns on with the first Add and stays on after Clear. Contains
// also matches when the second name given is in the set.
TEST(Debcommon, TraceFiltersIgnoreLetterCase) {
    NAMESET set;
    EXPECT_FALSE(set.Enabled());
    set.Add("Kocioł_Temp");
    set.Add(u"pump1");
    set.Add(u"PUMP1");
    EXPECT_TRUE(set.Enabled());
    EXPECT_EQ(set.Size(), 2u);
    EXPECT_TRUE(set.Contains(u"KOCIOŁ_TEMP"));
    EXPECT_TRUE(set.Contains(u"kocioł_temp"));
    EXPECT_TRUE(set.Contains(u"Pump1"));
    EXPECT_FALSE(set.Contains(u"Pump2"));
    EXPECT_TRUE(set.Contains(u"Pump2", u"pump1"));  // the variable's second name
    set.Clear();
    EXPECT_FALSE(set.Contains(u"Pump1"));
    EXPECT_TRUE(set.Enabled());
}

TEST(Debcommon, StopwatchAccumulatesTicks) {
    // Starts 256 ticks before the 32-bit wrap, so the first 300-tick interval crosses it; unsigned
    // differences still give 300 + 50 = 350.
    platform::TestClock clock(0, 0xFFFFFF00u);  // across the tick wrap
    Stopwatch w;
    w.Start();
    clock.Advance(300);
    w.Stop();
    clock.Advance(1000);
    w.Start();
    clock.Advance(50);
    w.Stop();
    EXPECT_EQ(w.accumulated, 350u);
    w.Reset();
    EXPECT_EQ(w.accumulated, 0u);
}

}  // namespace
