// The write path of a variable: storing rules, markers, block buffers, the
// write lists and the write into the archive files, on both disks.
#include <gtest/gtest.h>

#include "VarWriteFixture.h"

namespace varwrite_test {
namespace {

class VarWriteTest : public VarWriteFixture {};

TEST_P(VarWriteTest, SamplesGoThroughTheListsIntoTheDayFile) {
    kelda::GrpRaw* g = Group("W1", 2);
    VAR* v = Make(g, u"Flow", 'D', 13, 1, 1, 0.0, kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const double values[] = {1.5, 2.25, -7.0, 1e6, 0.0};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Store(v, t0 + i, values[i]), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].time, t0 + i);
        EXPECT_EQ(got[i].value, values[i]);
        EXPECT_EQ(got[i].status, 0xC0u);
    }
}

// Times move to the nearest multiple of the time step.
TEST_P(VarWriteTest, TimesMoveToTheNearestStep) {
    struct Case {
        int32_t step;
        uint32_t given;
        uint32_t stored;
    };
    const uint32_t noon = At(2024, 3, 1, 12 * 3600);
    const Case cases[] = {{10, noon + 7, noon + 10}, {10, noon + 4, noon}, {1, noon + 7, noon + 7},
                          {60, noon + 29, noon}, {60, noon + 30, noon + 60}};
    kelda::GrpRaw* g = Group("Steps", 2);
    int n = 0;
    for (const Case& c : cases) {
        VAR* v = Make(g, u"V" + std::u16string(1, static_cast<char16_t>(u'a' + n++)), 'D', 13,
                      c.step, c.step, 0.0, kNoPack);
        ASSERT_EQ(Store(v, c.given, 3.0), 0);
        Flush(v);
        const std::vector<Read> got = Samples(ReadFile(v, c.given));
        ASSERT_EQ(got.size(), 1u) << c.step;
        EXPECT_EQ(got[0].time, c.stored) << c.step << " " << c.given - noon;
    }
}

FILEGRP_ON_BOTH_DISKS(VarWriteTest);

}  // namespace
}  // namespace varwrite_test
