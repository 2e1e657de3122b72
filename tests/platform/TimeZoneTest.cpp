/*
 * Tests the conversion of POSIX TZ rules and TZif files into TIME_ZONE_INFORMATION.
 * TimeZoneFromPosixRule parses a rule, ReadTzifFooter takes the rule from a TZif file's footer
 * line, and GetTimeZoneInformation picks the machine zone from TZ and TZDIR. Every log line goes
 * through a hook, so the fixture installs Capture and each test counts lines to tell clean
 * conversions from lossy or rejected ones.
 */
#include "platform/TimeZone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ScopedState.h"

namespace {

using platform::SYSTEMTIME;
using platform::TIME_ZONE_INFORMATION;

// A function-local static lets Capture, a plain function pointer with no context argument, reach
// the collected lines.
std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}
void Capture(const char* line) {
    Lines().push_back(line);
}

class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lines are a static that outlives each test, so they are cleared here.
        Lines().clear();
        platform::SetTimeZoneLogHook(&Capture);
    }
    // Removing the hook keeps later tests from writing into Lines.
    void TearDown() override { platform::SetTimeZoneLogHook(nullptr); }
    // TZ and TZDIR as a test sets them, put back after it.
    kelda_test::ScopedEnv env_;
};

// One transition: month, week of the month (5 is the last week), day of the week (0 is Sunday) and
// time of day.
struct Rule {
    uint16_t month, week, dow, hour, minute, second;
};

// Transition dates come back in the yearly form: wDay holds the week of the month and wYear stays
// 0.
void ExpectDate(const SYSTEMTIME& st, const Rule& r) {
    EXPECT_EQ(st.wMonth, r.month);
    EXPECT_EQ(st.wDay, r.week);
    EXPECT_EQ(st.wDayOfWeek, r.dow);
    EXPECT_EQ(st.wHour, r.hour);
    EXPECT_EQ(st.wMinute, r.minute);
    EXPECT_EQ(st.wSecond, r.second);
    EXPECT_EQ(st.wYear, 0);
}

std::u16string Name(const char16_t* field) {
    return std::u16string(field);
}

TEST_F(TimeZoneTest, RulesMapOneToOne) {
    const struct {
        const char* rule;
        int32_t bias, daylight_bias;
        Rule daylight, standard;
        const char16_t *std_name, *dst_name;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3",
         -60,
         -60,
         {3, 5, 0, 2, 0, 0},
         {10, 5, 0, 3, 0, 0},
         u"CET",
         u"CEST"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3",
         -600,
         -60,
         {10, 1, 0, 2, 0, 0},
         {4, 1, 0, 3, 0, 0},
         u"AEST",
         u"AEDT"},
        {"EST5EDT,M3.2.0,M11.1.0",
         300,
         -60,
         {3, 2, 0, 2, 0, 0},
         {11, 1, 0, 2, 0, 0},
         u"EST",
         u"EDT"},
        {"EST5EDT", 300, -60, {3, 2, 0, 2, 0, 0}, {11, 1, 0, 2, 0, 0}, u"EST", u"EDT"},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
         -630,
         -30,
         {10, 1, 0, 2, 0, 0},
         {4, 1, 0, 2, 0, 0},
         u"+1030",
         u"+11"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3",
         -720,
         -60,
         {9, 5, 0, 2, 0, 0},
         {4, 1, 0, 3, 0, 0},
         u"NZST",
         u"NZDT"},
        {"<-03>3<-02>,M3.5.0/-2:30,M10.5.0/-1",
         180,
         -60,
         {3, 5, 0, 0, 0, 0},
         {10, 5, 0, 0, 0, 0},
         u"-03",
         u"-02"},
        // Negative daylight saving (Europe/Dublin) normalised: the same instants
        // as GMT0BST,M3.5.0/1,M10.5.0.
        {"IST-1GMT0,M10.5.0,M3.5.0/1",
         0,
         -60,
         {3, 5, 0, 1, 0, 0},
         {10, 5, 0, 2, 0, 0},
         u"GMT",
         u"IST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        TIME_ZONE_INFORMATION tzi;
        EXPECT_TRUE(platform::TimeZoneFromPosixRule(c.rule, &tzi));
        EXPECT_EQ(tzi.Bias, c.bias);
        EXPECT_EQ(tzi.StandardBias, 0);
        EXPECT_EQ(tzi.DaylightBias, c.daylight_bias);
        ExpectDate(tzi.DaylightDate, c.daylight);
        ExpectDate(tzi.StandardDate, c.standard);
        EXPECT_EQ(Name(tzi.StandardName), c.std_name);
        EXPECT_EQ(Name(tzi.DaylightName), c.dst_name);
    }
    // Only the negative transition times of the <-03> zone were clamped.
    EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(TimeZoneTest, ZonesWithoutDaylightSaving) {
    const struct {
        const char* rule;
        int32_t bias;
    } cases[] = {{"UTC0", 0},
                 {"<+07>-7", -420},
                 {"IST-5:30", -330},
                 {"<-0330>3:30", 210},
                 {"EST5EDT,0/0,J365/25", 240}};  // daylight time all year
    for (const auto& c : cases) {
        TIME_ZONE_INFORMATION tzi;
        EXPECT_TRUE(platform::TimeZoneFromPosixRule(c.rule, &tzi)) << c.rule;
        EXPECT_EQ(tzi.Bias, c.bias) << c.rule;
        EXPECT_EQ(tzi.DaylightDate.wMonth, 0) << c.rule;
        EXPECT_EQ(tzi.StandardDate.wMonth, 0) << c.rule;
        EXPECT_EQ(tzi.DaylightBias, 0) << c.rule;
    }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TimeZoneTest, UnrepresentableFormsFallBackWithOneLogLine) {
    TIME_ZONE_INFORMATION tzi;
    // Julian days: standard time all year.
    EXPECT_TRUE(platform::TimeZoneFromPosixRule("XST3XDT,J60,J300", &tzi));
    EXPECT_EQ(tzi.Bias, 180);
    EXPECT_EQ(tzi.DaylightDate.wMonth, 0);
    EXPECT_EQ(Lines().size(), 1u);

    // A time past midnight (Asia/Jerusalem): clamped to the end of the day.
    Lines().clear();
    EXPECT_TRUE(platform::TimeZoneFromPosixRule("IST-2IDT,M3.4.4/26,M10.5.0", &tzi));
    // The time of 26 hours is clamped to 23:59:59 on the same rule day.
    ExpectDate(tzi.DaylightDate, {3, 4, 4, 23, 59, 59});
    ExpectDate(tzi.StandardDate, {10, 5, 0, 2, 0, 0});
    EXPECT_EQ(Lines().size(), 1u);

    // Offsets with seconds lose the seconds.
    Lines().clear();
    EXPECT_TRUE(platform::TimeZoneFromPosixRule("LMT-0:19:32", &tzi));
    // -0:19:32 keeps -19 minutes, and the dropped seconds are logged.
    EXPECT_EQ(tzi.Bias, -19);
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(TimeZoneTest, InvalidRulesGiveUtc) {
    for (const char* rule :
         {"", "garbage", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
          "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/3x", "CET-25",
          "<AB", "CET-1CEST,M3.5.0/200,M10.5.0"}) {
        Lines().clear();
        TIME_ZONE_INFORMATION tzi;
        // The preset 77 shows that a rejected rule still overwrites the result with UTC: bias 0
        // and no transitions, with one log line each.
        tzi.Bias = 77;
        EXPECT_FALSE(platform::TimeZoneFromPosixRule(rule, &tzi)) << rule;
        EXPECT_EQ(tzi.Bias, 0) << rule;
        EXPECT_EQ(tzi.DaylightDate.wMonth, 0) << rule;
        EXPECT_EQ(Lines().size(), 1u) << rule;
    }
}

// The file begins with "TZif", then a version byte, then 39 zero bytes that complete the 44-byte
// header. With every count zero the version-1 data block is empty, and the footer follows
// directly.
class TzifFile {
public:
    TzifFile(const std::string& footer, char version = '2') {
        path_ = std::filesystem::temp_directory_path() /
                ("kelda_tzif_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
        std::string data = "TZif";
        data.push_back(version);
        data.append(39, '\0');  // empty version-1 block header
        data += footer;
        std::ofstream(path_, std::ios::binary) << data;
    }
    ~TzifFile() { std::filesystem::remove(path_); }
    std::string Path() const { return path_.string(); }

private:
    // The counter gives each file of the process its own name.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST_F(TimeZoneTest, TzifFooter) {
    std::string rule = "untouched";
    TzifFile good("\nCET-1CEST,M3.5.0,M10.5.0/3\n");
    EXPECT_TRUE(platform::ReadTzifFooter(good.Path(), &rule));
    EXPECT_EQ(rule, "CET-1CEST,M3.5.0,M10.5.0/3");

    rule = "untouched";
    // A version byte of '\0', an empty footer and a footer with no closing newline are all
    // rejected, like a missing file, and the rule output stays untouched.
    TzifFile v1("\nCET-1CEST,M3.5.0,M10.5.0/3\n", '\0');
    TzifFile empty_footer("\n\n");
    TzifFile no_newline("\nCET-1");
    for (const TzifFile* f : {&v1, &empty_footer, &no_newline}) {
        EXPECT_FALSE(platform::ReadTzifFooter(f->Path(), &rule));
    }
    EXPECT_FALSE(platform::ReadTzifFooter("/nonexistent/zone", &rule));
    EXPECT_EQ(rule, "untouched");
}

TEST_F(TimeZoneTest, MachineZoneFromTz) {
    TIME_ZONE_INFORMATION tzi;
    // A TZ that holds a rule is parsed directly.
    env_.Set("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3");
    platform::GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, -600);
    EXPECT_EQ(tzi.DaylightDate.wMonth, 10);

    TzifFile file("\nCET-1CEST,M3.5.0,M10.5.0/3\n");
    // A leading ':' makes the rest of TZ a file path whose footer gives the rule.
    env_.Set("TZ", ":" + file.Path());
    platform::GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, -60);
    EXPECT_EQ(tzi.StandardDate.wMonth, 10);

    // A zone name is looked up below $TZDIR.
    const std::filesystem::path p(file.Path());
    env_.Set("TZDIR", p.parent_path().string());
    // A bare zone name is looked up under TZDIR.
    env_.Set("TZ", p.filename().string());
    // The bias is reset, so a stale -60 from the previous read cannot pass the check.
    tzi.Bias = 0;
    platform::GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, -60);
    env_.Unset("TZDIR");
    EXPECT_TRUE(Lines().empty());

    // An empty TZ gives UTC.
    env_.Set("TZ", "");
    platform::GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, 0);
    EXPECT_EQ(tzi.DaylightDate.wMonth, 0);

    env_.Set("TZ", "No/Such_Zone");
    // For an unknown zone the preset 5 is replaced by UTC, and one line is logged.
    tzi.Bias = 5;
    platform::GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, 0);
    EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
