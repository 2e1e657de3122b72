// The per-variable summary a host prints after reading a variable back
// through the exported interface.
#include <gtest/gtest.h>

#include "ReadFixture.h"
#include "host/ReadSummary.h"

namespace read_test {
namespace {

class ReadSummaryTest : public ReadFixture {};

TEST_P(ReadSummaryTest, CountsTimesAndValuesOfTheSamplesOnly) {
    VAR* v = Plain("S1", u"Level", 60);
    const uint32_t day1 = At(2024, 3, 1, 600), day3 = At(2024, 3, 3, 600);
    // Two days with a day between them: the gap record must not count.
    std::vector<Put> put;
    for (uint32_t i = 0; i < 50; ++i) put.push_back({day1 + i * 60, 10.0 + i});
    Write(v, put);
    Write(v, {{day3, -5.0}, {day3 + 60, 2.5}});
    CHAN* c = OpenChan(v);
    const kelda_host::ReadSummary s = kelda_host::Summarize(&KELDA_READRECS64, c, 20);
    EXPECT_EQ(s.result, 3);
    EXPECT_EQ(s.samples, 52u);
    EXPECT_GE(s.gaps, 1u);
    EXPECT_EQ(s.first, day1);
    EXPECT_EQ(s.last, day3 + 60);
    EXPECT_EQ(s.min, -5.0);
    EXPECT_EQ(s.max, 59.0);
    double sum = -5.0 + 2.5;
    for (const Put& p : put) sum += p.value;
    EXPECT_DOUBLE_EQ(s.mean, sum / 52);
    // 20 columns of three bytes (a bar) or one (an empty slice).
    int columns = 0;
    for (unsigned char ch : s.sparkline) columns += (ch & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(columns, 20);
    // The first column holds the whole first day (mean 34.5 in -5..59: the
    // fifth of eight bars), the last one the two samples of day 3.
    EXPECT_EQ(s.sparkline.substr(0, 3), "\u2585");
    EXPECT_EQ(s.sparkline.substr(s.sparkline.size() - 3), "\u2581");
    const std::string line = kelda_host::SummaryLine("Level", s);
    EXPECT_NE(line.find("n=52"), std::string::npos);
    EXPECT_NE(line.find("2024-03-01 00:10:00"), std::string::npos);
}

FILEGRP_ON_BOTH_DISKS(ReadSummaryTest);

}  // namespace
}  // namespace read_test
