/*
 * Tests a progress counter that writes a fraction into a caller's value. Sub makes a nested
 * counter covering part of its parent's remaining range. Fractions are kept within 0 to 1.
 */
#include "common/Progresscounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kelda;

// Constructing the root zeroes the value. At 0.8, Sub asks for half the range, but only 0.2 is
// left, so the sub starts at 0.8 with range 0.2 at level 2.
TEST(ProgressCounterTest, SubRangeIsCutAtTheEnd) {
    ProgressCounterValue value = 0.7;
    ProgressCounter root(&value);
    EXPECT_EQ(value, 0.0);
    root.Set(0.8);
    ProgressCounter sub = ProgressCounter::Sub(root, 0.5);
    EXPECT_DOUBLE_EQ(sub.Range(), 0.2);
    EXPECT_DOUBLE_EQ(sub.Start(), 0.8);
    EXPECT_EQ(sub.Level(), 2u);
}

// Fractions are clamped to [0, 1], with NaN giving 0. A sub range is never negative and never
// reaches past 1.
TEST(ProgressCounterTest, FractionsAreLimited) {
    struct Case {
        double f, expected;
    } cases[] = {{0.5, 0.5}, {-1.0, 0.0}, {2.0, 1.0}, {NAN, 0.0}, {1.0, 1.0}};
    for (const Case& c : cases) {
        double value = 0;
        ProgressCounter root(&value);
        root.Set(c.f);
        EXPECT_DOUBLE_EQ(value, c.expected) << c.f;
        ProgressCounter sub = ProgressCounter::Sub(root, c.f);
        EXPECT_GE(sub.Range(), 0.0);
        EXPECT_LE(sub.Start() + sub.Range(), 1.0);
    }
}

// The part spans 0 to 0.25, so Set(0.5) writes 0.125. Destroying the part writes its end, 0.25,
// and destroying the root writes 1.0. A zero-range sub reports Relative 0.
TEST(ProgressCounterTest, NestedPartsWriteTheirEndAndRelative) {
    double value = 0;
    {
        ProgressCounter root(&value);
        {
            ProgressCounter part = ProgressCounter::Sub(root, 0.25);
            part.Set(0.5);
            EXPECT_DOUBLE_EQ(value, 0.125);
            EXPECT_DOUBLE_EQ(part.Relative(), 0.5);
        }
        EXPECT_DOUBLE_EQ(value, 0.25);  // the part is complete
        EXPECT_DOUBLE_EQ(root.Relative(), 0.25);
        ProgressCounter empty = ProgressCounter::Sub(root, 0.0);
        EXPECT_EQ(empty.Relative(), 0.0);
    }
    EXPECT_DOUBLE_EQ(value, 1.0);
}

}  // namespace
