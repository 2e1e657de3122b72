/*
 * Checks the condition value kinds (boolean, number and mask) and how values move between them.
 * The tests cover mapping a status to a rank, the undefined start of new values, and the rounding
 * and clipping rules when a number becomes a mask or a boolean. They also check the rank each
 * conversion leaves, how infinity states read as the other kinds, and that Clone keeps kind,
 * value, state and rank. Rank 3 goes with undefined or unusable values, and a conversion never
 * gives a rank better than 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "variables/Cndval.h"

namespace kelda {
namespace {

// Status 0 maps to rank 0, 2 to rank 1 and 3 to rank 2; every other status tested, negative or
// large, maps to rank 3.
TEST(CndVal, StatusToRank) {
    const struct {
        int32_t status, rank;
    } cases[] = {{0, 0}, {2, 1}, {3, 2}, {1, 3}, {4, 3}, {-1, 3}, {0x4000, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(StatusToRank(c.status), c.rank) << c.status;
}

TEST(CndVal, NewValuesStartUndefinedAndUnusable) {
    for (const CndValPtr& v : {NewCndBool(), NewCndNumber(), NewCndMask()}) {
        EXPECT_EQ(v->State(), kCndUndefined);
        EXPECT_EQ(v->Rank(), 3);
        EXPECT_FALSE(v->GetBool());
        EXPECT_EQ(v->GetNumber(), 0.0);
        EXPECT_EQ(v->GetMask(), 0u);
        EXPECT_TRUE(v->GetText().empty());
    }
}

// Rounding is half away from zero: -0.5 becomes -1, which is true, while ±0.49 becomes 0, which is
// false.
TEST(CndVal, NumberAsBoolRoundsHalfAwayFromZero) {
    const struct {
        double x;
        bool b;
    } cases[] = {{0.49, false}, {-0.49, false}, {0.5, true},
                 {-0.5, true},  {0.0, false},   {7.0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(MakeCndNumber(c.x, kCndDefined, 0)->GetBool(), c.b) << c.x;
        // The same rule holds when a boolean takes the number.
        CNDVAL_BOOL b;
        b.SetNumber(c.x, kCndDefined, 0);
        EXPECT_EQ(b.GetBool(), c.b) << c.x;
        EXPECT_EQ(b.Rank(), 1) << "a conversion is never better than rank 1";
    }
}

TEST(CndVal, NumberToMaskRanks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        uint32_t mask;
        int32_t rank;
    } cases[] = {
        {4294967295.4, 0xFFFFFFFFu, 1},  // rounds into range
        {4294967295.6, 0xFFFFFFFFu, 2},  // clipped
        {-1.0, 0xFFFFFFFFu, 1},          // two's complement of 1
        {-2.4, 0xFFFFFFFEu, 1},          {5.5, 6u, 1}, {0.2, 0u, 1},
        {-2147483647.6, 0xFFFFFFFFu, 2},  // beyond the signed range
        {nan, 0xFFFFFFFFu, 2},
    };
    for (const auto& c : cases) {
        CNDVAL_MASK m;
        m.SetNumber(c.x, kCndDefined, 0);
        EXPECT_EQ(m.GetMask(), c.mask) << c.x;
        EXPECT_EQ(m.Rank(), c.rank) << c.x;
        EXPECT_EQ(m.State(), kCndDefined);
        // A number reads as the same mask.
        EXPECT_EQ(MakeCndNumber(c.x, kCndDefined, 0)->GetMask(), c.mask) << c.x;
    }
}

// The rank passed in is kept when it is worse than 1 (3 and 2), and a better one is raised to 1.
TEST(CndVal, RankIsNeverImprovedByConversion) {
    CNDVAL_MASK m;
    m.SetNumber(1.0, kCndDefined, 3);
    EXPECT_EQ(m.Rank(), 3);
    CNDVAL_NUM n;
    n.SetMask(7, kCndDefined, 2);
    EXPECT_EQ(n.Rank(), 2);
    n.SetMask(7, kCndDefined, 0);
    EXPECT_EQ(n.Rank(), 1);
    EXPECT_EQ(n.GetNumber(), 7.0);
}

// Plus infinity reads as kCndMaxFloat; as a mask it becomes a defined all-ones value at rank 2,
// and as a boolean a defined true at rank 1.
TEST(CndVal, InfinityConvertsToMaskAndBool) {
    const CndValPtr plus = MakeCndNumber(0.0, kCndPlusInf, 0);
    EXPECT_EQ(plus->GetNumber(), kCndMaxFloat);
    CNDVAL_MASK m;
    plus->ConvertToMask(m);
    EXPECT_EQ(m.GetMask(), 0xFFFFFFFFu);
    EXPECT_EQ(m.State(), kCndDefined);
    EXPECT_EQ(m.Rank(), 2);
    CNDVAL_BOOL b;
    plus->ConvertToBool(b);
    EXPECT_TRUE(b.GetBool());
    EXPECT_EQ(b.State(), kCndDefined);
    EXPECT_EQ(b.Rank(), 1);
    // A number taking an infinity keeps the state and the largest float.
    CNDVAL_NUM n;
    plus->ConvertToNumber(n);
    EXPECT_EQ(n.State(), kCndPlusInf);
    EXPECT_EQ(n.GetNumber(), kCndMaxFloat);
    n.Negate();
    EXPECT_EQ(n.State(), kCndMinusInf);
    EXPECT_EQ(n.GetNumber(), -kCndMaxFloat);
    EXPECT_TRUE(n.GetBool());
}

// A true boolean reads as 1.0 and as all ones, and a mask reads as an unsigned number, so
// 0x80000000 gives 2147483648.
TEST(CndVal, GettersByKind) {
    const CndValPtr t = MakeCndBool(true, kCndDefined, 0);
    EXPECT_EQ(t->GetNumber(), 1.0);
    EXPECT_EQ(t->GetMask(), 0xFFFFFFFFu);
    const CndValPtr m = MakeCndMask(0x80000000u, kCndDefined, 0);
    EXPECT_TRUE(m->GetBool());
    EXPECT_EQ(m->GetNumber(), 2147483648.0);
    EXPECT_FALSE(MakeCndMask(0, kCndDefined, 0)->GetBool());
}

// A text gives rank 3: a number reads it as 0 and a mask keeps its old bits. A mask put into a
// boolean keeps the state and rank passed in, here undefined and 2.
TEST(CndVal, SettersFromBoolAndText) {
    CNDVAL_NUM n;
    n.SetBool(true, kCndDefined, 0);
    EXPECT_EQ(n.GetNumber(), 1.0);
    EXPECT_EQ(n.Rank(), 1);
    n.SetText(u"abc", kCndDefined, 0);
    EXPECT_EQ(n.GetNumber(), 0.0);
    EXPECT_EQ(n.Rank(), 3);
    CNDVAL_MASK m;
    m.SetMask(5, kCndDefined, 0);
    m.SetText(u"x", kCndDefined, 0);
    EXPECT_EQ(m.GetMask(), 5u) << "a text keeps the mask";
    EXPECT_EQ(m.Rank(), 3);
    m.SetBool(true, kCndDefined, 0);
    EXPECT_EQ(m.GetMask(), 0xFFFFFFFFu);
    EXPECT_EQ(m.Rank(), 1);
    CNDVAL_BOOL b;
    b.SetMask(0x10, kCndUndefined, 2);
    EXPECT_TRUE(b.GetBool());
    EXPECT_EQ(b.State(), kCndUndefined);
    EXPECT_EQ(b.Rank(), 2);
}

// A minus-infinity number stays minus infinity through Clone and still reads as -kCndMaxFloat.
TEST(CndVal, CloneKeepsValueStateAndRank) {
    const CndValPtr a = MakeCndMask(0xABCD, kCndDefined, 2);
    const CndValPtr c = a->Clone();
    EXPECT_EQ(c->Kind(), kCndMask);
    EXPECT_EQ(c->GetMask(), 0xABCDu);
    EXPECT_EQ(c->Rank(), 2);
    EXPECT_EQ(c->State(), kCndDefined);
    const CndValPtr n = MakeCndNumber(0.0, kCndMinusInf, 0)->Clone();
    EXPECT_EQ(n->State(), kCndMinusInf);
    EXPECT_EQ(n->GetNumber(), -kCndMaxFloat);
}

}  // namespace
}  // namespace kelda
