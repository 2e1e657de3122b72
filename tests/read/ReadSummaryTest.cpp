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

// A remote channel whose server has gone answers "not ready" (9) or, once a
// call's own wait ran out, "more data" (12) without a record: the summary
// gives up after its budget either way instead of asking for ever.
TEST(ReadSummaryWait, AServerThatNeverAnswersEndsTheReadAfterTheBudget) {
    for (const int32_t answer : {9, 12}) {
        SCOPED_TRACE(answer);
        static int32_t s_answer;
        static int s_calls;
        s_answer = answer;
        s_calls = 0;
        auto never = [](KELDA_CHAN, KELDA_REC64*, int32_t, uint32_t* count, uint32_t,
                        uint32_t) -> int32_t {
            *count = 0;
            // The test's own bound: a summary that never gives up fails here.
            return ++s_calls < 2000 ? s_answer : -1;
        };
        kelda_host::ReadRange range;
        range.notReadyMs = 50;
        const kelda_host::ReadSummary s = kelda_host::Summarize(never, nullptr, 20, range);
        EXPECT_EQ(s.result, answer);
        EXPECT_EQ(s.samples, 0u);
        EXPECT_LT(s_calls, 2000);
    }
}

}  // namespace
}  // namespace read_test
