/*
 * Tests the archive's logging entry points. Messages are formatted in a Windows-style printf
 * dialect, then posted to a linked host's panel (FakeHost's function table or the BRCALL library)
 * and written to the log that LogCapture taps. FakeHost's constructor resets its static state and
 * links its table, and its destructor unlinks it, so it must outlive the calls under test. The
 * cases cover missed panel posts, severity-3 error reports, the callbacks of other units, stack
 * reports, switching the log file, and pure virtual calls.
 */
#include "storage/Deb.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

#include <stdexcept>

#include "LogCapture.h"
#include "common/Trace.h"
#include "hostlibs/HostLibPaths.h"
#include "platform/Clock.h"
#include "platform/Library.h"
#include "platform/TempDir.h"
#include "platform/Thread.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

// A host whose panel accepts or rejects messages and counts error reports.
struct FakeHost {
    // Value Panel hands back to the logger; 0 makes the host reject the post, which the logger
    // then counts as missed.
    static inline uint16_t accept = 1;
    // Every panel post in arrival order, with its text and its whole level word.
    static inline std::vector<std::pair<std::string, uint16_t>> panel;
    static inline std::vector<std::string> errors;
    static uint16_t Panel(const char* text, const char*, uint16_t level) {
        panel.emplace_back(text, level);
        return accept;
    }
    static void Error(const char* text, const char*) { errors.emplace_back(text); }
    static BRCALL_SERVICE MakeService() {
        BRCALL_SERVICE s{};
        s.PanelMessage = &FakeHost::Panel;
        s.ReportError = &FakeHost::Error;
        return s;
    }
    // Static so its address stays valid for as long as it is linked.
    static inline const BRCALL_SERVICE service = MakeService();

    // Resets all three statics so each test starts with an accepting host and empty records.
    FakeHost() {
        accept = 1;
        panel.clear();
        errors.clear();
        // From here every LogMessage reaches Panel, and severity 3 also reaches Error, until the
        // destructor links a null table.
        LinkHostService(0x700, &service);
    }
    ~FakeHost() { LinkHostService(0, nullptr); }
};

// With no host linked no post is attempted, so the missed counter stays put and only the log gets
// the line.
TEST(Deb, UnlinkedHostMeansLogOnlyAndNoMissedMessage) {
    LogCapture log;
    // The missed counter is process-wide and cumulative, so tests compare it with its value before
    // the call.
    const uint32_t missed = MissedPanelMessages();
    LogMessage(kLevelError, "disk %s gone", "D:");
    EXPECT_EQ(MissedPanelMessages(), missed);
    EXPECT_TRUE(log.PanelRecords().empty());
    ASSERT_EQ(log.LogLines().size(), 1u);
    EXPECT_EQ(log.LogLines()[0], "disk D: gone");
    // The archive's own messages reach the log at its default level.
    EXPECT_EQ(log.Records()[0].level, kLevelStack);
    EXPECT_EQ(log.Records()[0].source, "KELDA");
}

TEST(Deb, PanelFirstRejectedMessagesAreCountedAndStillLogged) {
    LogCapture log;
    FakeHost host;
    FakeHost::accept = 0;
    const uint32_t missed = MissedPanelMessages();
    // In this dialect %ld takes a 32-bit value, hence the int32_t argument.
    LogInfo("value %ld", int32_t{-5});
    EXPECT_EQ(MissedPanelMessages(), missed + 1);
    ASSERT_EQ(FakeHost::panel.size(), 1u);
    EXPECT_EQ(FakeHost::panel[0].first, "value -5");
    EXPECT_EQ(FakeHost::panel[0].second, kLevelInfo);
    // Two records: first the panel post (to_panel), then the log line, which is written even
    // though the panel rejected the post.
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].to_panel);
    EXPECT_FALSE(records[1].to_panel);
    EXPECT_EQ(records[1].text, "value -5");
}

// Only severity 3 goes to the error report, with or without bit 0x4000: 0x4003 is reported, 0x4001
// is not.
TEST(Deb, SeverityThreeAlsoGoesToTheErrorReport) {
    LogCapture log;
    FakeHost host;
    const struct {
        uint16_t level;
        bool reported;
    } cases[] = {{3, true}, {0x4003, true}, {0x4001, false}, {2, false}, {1, false}};
    for (const auto& c : cases) {
        // Cleared per case so the size counts only this case's report.
        FakeHost::errors.clear();
        LogMessage(c.level, "level %X", c.level);
        EXPECT_EQ(FakeHost::errors.size(), c.reported ? 1u : 0u) << c.level;
        // The panel gets the whole level word, bit 0x4000 included.
        EXPECT_EQ(FakeHost::panel.back().second, c.level);
    }
}

// Arguments are substituted once, so percent signs inside argument text are never read as
// directives; in the wide format %hs takes a narrow string and %% gives one percent sign.
TEST(Deb, FormattedPercentSignsArriveUnchanged) {
    LogCapture log;
    LogMessage(kLevelNote, "%s", "100% of %d");
    LogMessageW(kLevelNote, u"%hs=%d%%", "load", 50);
    EXPECT_EQ(log.LogLines(), (std::vector<std::string>{"100% of %d", "load=50%"}));
}

// The callbacks take a va_list, so this packs the trailing arguments into one for them.
void CallNarrow(void (*fn)(uint16_t, const char*, va_list), uint16_t level, const char* format,
                ...) {
    va_list args;
    va_start(args, format);
    fn(level, format, args);
    va_end(args);
}

void CallWide(void (*fn)(uint16_t, const char16_t*, va_list), uint16_t level,
              const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    fn(level, format, args);
    va_end(args);
}

// LogCapture(false) only taps records without setting up the log, so the log callbacks write
// nothing and post nothing to the panel.
TEST(Deb, CallbacksBeforeSetUpLeaveTheLogAlone) {
    LogCapture tap_only(false);
    FakeHost host;
    CallNarrow(&LogCallback, 2, "x %d", 1);
    CallNarrow(&DezaLogCallback, 2, "x %d", 1);
    CallNarrow(&VurizLogCallback, 2, "x %d", 1);
    CallWide(&LogCallbackW, 2, u"x %d", 1);
    EXPECT_TRUE(tap_only.Records().empty());
    EXPECT_TRUE(FakeHost::panel.empty());
    // A panel callback still reaches the panel.
    CallNarrow(&PanelCallback, 2, "p %d", 2);
    ASSERT_EQ(FakeHost::panel.size(), 1u);
    EXPECT_EQ(FakeHost::panel[0].first, "p 2");
}

// Four calls give six records: each log callback gives one, and each panel callback gives a panel
// record followed by a log record, so r[2]/r[3] are VURIZ and r[4]/r[5] the wide call.
TEST(Deb, CallbacksKeepTheirSourceAndLevel) {
    LogCapture log;
    FakeHost host;
    CallNarrow(&LogCallback, 0x4001, "log %s", "a");
    CallNarrow(&DezaLogCallback, 1, "deza %d", 2);
    CallNarrow(&VurizPanelCallback, 3, "vuriz %u", 3u);
    // In a wide format %s takes a char16_t string and %hs a narrow one.
    CallWide(&PanelCallbackW, 2, u"wide %s %hs", u"w", "n");
    const auto r = log.Records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].text, "log a");
    EXPECT_EQ(r[0].level, 0x4001);
    EXPECT_EQ(r[1].source, "DEZA");
    EXPECT_EQ(r[1].level, 1);
    EXPECT_TRUE(r[2].to_panel);
    EXPECT_EQ(r[2].source, "VURIZ");
    EXPECT_EQ(r[3].source, "VURIZ");
    EXPECT_EQ(r[3].text, "vuriz 3");
    EXPECT_EQ(r[5].text, "wide w n");
    // Only the VURIZ call at level 3 is reported; 0x4001, 1 and 2 are not.
    EXPECT_EQ(FakeHost::errors.size(), 1u);
}

// Wraps VaFormatA so a test can pass plain variadic arguments.
std::string NarrowVa(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = VaFormatA(format, args);
    va_end(args);
    return s;
}

// Same for wide formats; the result is still a std::string.
std::string WideVa(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = VaFormatW(format, args);
    va_end(args);
    return s;
}

// Dialect points traced here: %ld is 32-bit, %I64d and %Ld are 64-bit; in a narrow format %ls, %S
// and %ws take char16_t strings; %*d reads the width (3) from the arguments before the value (9),
// giving "  9"; a null %s prints "(null)".
TEST(Deb, ArgumentListsFollowTheWindowsDialect) {
    EXPECT_EQ(NarrowVa("%d|%ld|%lld|%I64d|%Ld", -1, int32_t{-2}, -3LL, -4LL, -5LL),
              "-1|-2|-3|-4|-5");
    EXPECT_EQ(NarrowVa("%u|%lu|%llu|%x|%08X", 1u, 2u, 3ULL, 255u, 0xBEEFu), "1|2|3|ff|0000BEEF");
    EXPECT_EQ(NarrowVa("%s|%hs|%ls|%S|%ws", "a", "b", u"c", u"d", u"e"), "a|b|c|d|e");
    EXPECT_EQ(NarrowVa("%c%c|%5.2f|%-4d|%*d|%%", 'o', 'k', 3.14159, 7, 3, 9),
              "ok| 3.14|7   |  9|%");
    // In a wide format the roles swap: %S takes a narrow string.
    EXPECT_EQ(WideVa(u"%s|%hs|%ls|%S|%d", u"w", "n", u"l", "s", 5), "w|n|l|s|5");
    EXPECT_EQ(NarrowVa("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(NarrowVa("no args"), "no args");
}

// LogWithStack logs only, at kLevelStack, with the message before any frame lines, all at the same
// level. LogErrorWithStack3 instead posts at kLevelError first, then logs the text, and reports
// the error once.
TEST(Deb, StackReportsWriteTheMessageFirst) {
    LogCapture log;
    FakeHost host;
    LogWithStack(u"assert %d", 1);
    auto records = log.Records();
    ASSERT_GE(records.size(), 1u);
    EXPECT_FALSE(records[0].to_panel);  // log only
    EXPECT_EQ(records[0].text, "assert 1");
    EXPECT_EQ(records[0].level, kLevelStack);
    for (const auto& r : records)
        EXPECT_EQ(r.level, kLevelStack);
    log.Clear();
    LogErrorWithStack3(u"bad %s", u"thing");
    records = log.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_TRUE(records[0].to_panel);
    EXPECT_EQ(records[0].level, kLevelError);
    EXPECT_EQ(records[1].text, "bad thing");
    EXPECT_EQ(FakeHost::errors.size(), 1u);
}

// ReportCallStack logs the given text first, then at least one frame, every line at kLevelStack.
TEST(Deb, CallStackReportsOfTheCommonUnitsJoinTheLog) {
    LogCapture log;
    ReportCallStack("Deref(PTEST) count -1");
    const auto records = log.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Deref(PTEST) count -1");
    for (const auto& r : records)
        EXPECT_EQ(r.level, kLevelStack);
}

TEST(Deb, StackReportsListTheCallersFrames) {
    LogCapture log;
    LogWithStack(u"here");
    const auto lines = log.LogLines();
    ASSERT_GE(lines.size(), 2u);  // the message and at least this test's frame
    EXPECT_EQ(lines[0], "here");
    log.Clear();
    // Another thread's stack cannot be walked: the message stands alone.
    LogThreadStack(platform::CurrentThreadId() + 100000, u"thread %u", 7u);
    EXPECT_EQ(log.LogLines(), std::vector<std::string>{"thread 7"});
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searching again from at + 1 counts overlapping matches too.
int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Reconfiguring to the same name only changes the size limit and neither reopens the file nor logs
// again; a new name logs one "Log: <name>" line and switches files.
TEST(Deb, LogConfigureKeepsTheSameFileAndReplacesAnother) {
    kelda_test::TempDir dir;
    const std::string a = dir / "a.log", b = dir / "b.log";
    {
        LogCapture log;
        // The first set-up logs one "Log: <path>" line; 1 << 20 is the size limit in bytes.
        LogConfigure(a, 1 << 20);
        EXPECT_EQ(log.Count("Log: " + a), 1);
        EXPECT_EQ(LogFileName(), a);
        LogConfigure(a, 2 << 20);  // same name: only the limit changes
        EXPECT_EQ(log.Count("Log: " + a), 1);
        EXPECT_EQ(LogFileSizeLimit(), 2 << 20);
        LogMessage(kLevelNote, "into a %d%%", 1);
        // A limit of 0 is accepted here.
        LogConfigure(b, 0);
        EXPECT_EQ(log.Count("Log: " + b), 1);
        EXPECT_EQ(LogFileName(), b);
        LogMessage(kLevelNote, "into b");
    }
    // After the close every queued line is on disk. The log writes on its own
    // thread: a line queued before the change of file lands in the old file,
    // the new one or (written while both are attached) in both, never in none.
    const std::string ta = FileText(a), tb = FileText(b);
    // One START marker per file shows that the second configure of a did not reopen it.
    EXPECT_EQ(Occurrences(ta, "=== START ==="), 1);  // opened once
    EXPECT_EQ(Occurrences(tb, "=== START ==="), 1);
    EXPECT_GE(Occurrences(ta + tb, "into a 1%"), 1);
    EXPECT_LE(Occurrences(ta + tb, "into a 1%"), 2);
    EXPECT_EQ(Occurrences(ta, "into b"), 0);
    EXPECT_EQ(Occurrences(tb, "into b"), 1);
    // The switch line for b is written once, into whichever file was attached at that moment.
    EXPECT_EQ(Occurrences(ta + tb, "Log: " + b), 1);
    // No LogCapture is alive, so the log is closed: the name is stored and the next LogCapture
    // opens that file.
    LogConfigure(dir / "late.log", 0);  // no log: the sink waits for the next set-up
    EXPECT_EQ(LogFileName(), dir / "late.log");
    {
        LogCapture log;
        LogMessage(kLevelNote, "late line");
    }
    EXPECT_EQ(Occurrences(FileText(dir / "late.log"), "late line"), 1);
}

// A path in a missing directory gives one log line, "Log: <path> error " followed by a non-empty
// error text.
TEST(Deb, LogFileThatCannotBeOpenedIsReported) {
    kelda_test::TempDir dir;
    LogCapture log;
    const std::string bad = dir / "no/such/dir/c.log";
    LogConfigure(bad, 0);
    const auto lines = log.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Log: " + bad + " error ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), ("Log: " + bad + " error ").size());
}

// Records "source|text|level" in the context vector, with the level in decimal, and always
// accepts.
uint16_t HostPanel(void* ctx, const char* text, const char* source, uint16_t level) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(source) + "|" + text + "|" +
                                                           std::to_string(level));
    return 1;
}

// Loads the BRCALL library from the host library directories and installs a host in it;
// LinkHostLibrary then links to that host and returns its version.
TEST(Deb, LinksToTheHostCallLibraryByName) {
    AddHostLibDirs();
    void* lib = platform::LoadLibraryByName("BRCALL");
    auto install = reinterpret_cast<void (*)(uint16_t, BRCALL_PANEL_FN, BRCALL_ERROR_FN, void*)>(
        platform::GetLibrarySymbol(lib, "BRCALL_InstallHost"));
    ASSERT_NE(install, nullptr);
    std::vector<std::string> seen;
    install(0x23A, &HostPanel, nullptr, &seen);
    EXPECT_EQ(LinkHostLibrary(), 0x23A);
    EXPECT_EQ(HostVersion(), 0x23A);
    LogMessage(0x4001, "hello %s", "host");
    // 0x4001 is printed in decimal as 16385, and the archive's source name is KELDA.
    EXPECT_EQ(seen, std::vector<std::string>{"KELDA|hello host|16385"});
    // Uninstalling and unlinking both keep this host from reaching later tests.
    install(0, nullptr, nullptr, nullptr);
    LinkHostService(0, nullptr);
}

// PureError posts at kLevelError1, logs the same text once, pauses 10 seconds and throws
// std::logic_error. The clock starts at tick 1 and ends at 10001, so the pause is 10000 ms of test
// clock.
TEST(Deb, PureVirtualCallIsReportedThenThrown) {
    LogCapture log;
    FakeHost host;
    platform::TestClock clock(0, 1);  // the 10-second pause runs on the test clock
    EXPECT_THROW(PureError(), std::logic_error);
    EXPECT_EQ(clock.Tick(), 10001u);
    ASSERT_FALSE(FakeHost::panel.empty());
    EXPECT_EQ(FakeHost::panel[0].first, "Pure virtual function call: _pure_error_");
    EXPECT_EQ(FakeHost::panel[0].second, kLevelError1);
    EXPECT_EQ(log.Count("Pure virtual function call: _pure_error_"), 1);
}

// Closing the log when the capture ends only ends the log: a later message is still posted to the
// panel, and the tap sees just that panel record.
TEST(Deb, LogCloseEndsTheLogPathOnly) {
    FakeHost host;
    {
        LogCapture log;
        EXPECT_TRUE(LogExists());
    }
    EXPECT_FALSE(LogExists());
    LogCapture tap_only(false);
    LogMessage(kLevelNote, "after close");
    ASSERT_EQ(tap_only.Records().size(), 1u);
    EXPECT_TRUE(tap_only.Records()[0].to_panel);
}

}  // namespace
