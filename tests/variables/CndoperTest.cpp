/*
 * Checks the registry of condition operators and what each one computes. One group of tests looks
 * up all twenty-two names in any letter case and checks that a second object under a taken name is
 * reported through the configuration-error sink. The others evaluate logical, comparison, bitwise,
 * arithmetic and range operators and check the kind, value, state and rank of each result. Small
 * builders make defined values with a chosen rank, List moves them into a vector, and Eval passes
 * the operator a view of borrowed pointers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/variables/CndTestSupport.h"
#include "variables/Cndoper.h"

namespace kelda {
namespace {

using V = CndValPtr;

// Defined boolean with rank r; N and M below do the same for numbers and masks, with rank 0 by
// default.
V B(bool b, int32_t r) {
    return MakeCndBool(b, kCndDefined, r);
}
V N(double x, int32_t r = 0) {
    return MakeCndNumber(x, kCndDefined, r);
}
V M(uint32_t m, int32_t r = 0) {
    return MakeCndMask(m, kCndDefined, r);
}

// The view holds pointers borrowed from args, which keeps ownership until Evaluate has returned,
// so the arguments outlive the call.
V Eval(const char16_t* op, const std::vector<V>& args) {
    const CNDOPER* o = CNDOPER::Find(op);
    EXPECT_NE(o, nullptr) << "operator missing";
    std::vector<const CNDVAL*> view;
    for (const V& v : args)
        view.push_back(v.get());
    return o->Evaluate(view.data(), static_cast<int32_t>(view.size()));
}

// Each overload moves its values into the vector one by one, from one argument up to five.
std::vector<V> List(V a) {
    std::vector<V> l;
    l.push_back(std::move(a));
    return l;
}
std::vector<V> List(V a, V b) {
    std::vector<V> l = List(std::move(a));
    l.push_back(std::move(b));
    return l;
}
std::vector<V> List(V a, V b, V c) {
    std::vector<V> l = List(std::move(a), std::move(b));
    l.push_back(std::move(c));
    return l;
}
std::vector<V> List(V a, V b, V c, V d) {
    std::vector<V> l = List(std::move(a), std::move(b), std::move(c));
    l.push_back(std::move(d));
    return l;
}
std::vector<V> List(V a, V b, V c, V d, V e) {
    std::vector<V> l = List(std::move(a), std::move(b), std::move(c), std::move(d));
    l.push_back(std::move(e));
    return l;
}

// ASSERT_TRUE leaves this helper on a null result, so the checks below never dereference it.
void ExpectBool(const V& v, bool b, int32_t rank) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Kind(), kCndBool);
    EXPECT_EQ(v->State(), kCndDefined);
    EXPECT_EQ(v->GetBool(), b);
    EXPECT_EQ(v->Rank(), rank);
}

// An undefined result is expected to keep the operator's result kind, with rank 3 and a number
// reading of 0.
void ExpectUndefined(const V& v, int32_t kind) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Kind(), kind);
    EXPECT_EQ(v->State(), kCndUndefined);
    EXPECT_EQ(v->Rank(), 3);
    EXPECT_EQ(v->GetNumber(), 0.0);
}

// Name gives back the registered upper-case spelling, and Find matches in any letter case; an
// unknown or empty name gives null.
TEST(CndOper, AllTwentyTwoAreRegisteredCaseInsensitively) {
    const char16_t* names[] = {u"OR",  u"AND", u"XOR",  u"EQ",   u"NE",  u"LT",  u"LE",  u"GT",
                               u"GE",  u"BOR", u"BAND", u"BXOR", u"BEQ", u"BNE", u"BLT", u"BLE",
                               u"BGT", u"BGE", u"ADD",  u"MUL",  u"DIV", u"IN"};
    for (const char16_t* n : names) {
        const CNDOPER* o = CNDOPER::Find(n);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->Name(), n);
    }
    EXPECT_EQ(CNDOPER::Find(u"and"), CNDOPER::Find(u"AND"));
    EXPECT_EQ(CNDOPER::Find(u"bXor"), CNDOPER::Find(u"BXOR"));
    EXPECT_EQ(CNDOPER::Find(u"NAND"), nullptr);
    EXPECT_EQ(CNDOPER::Find(u""), nullptr);
}

// Minimal operator, used only to try registering under a name that is already taken.
class Dummy final : public CNDOPER {
public:
    explicit Dummy(const char16_t* n) : CNDOPER(n) {}
    CndValPtr Evaluate(const CNDVAL* const*, int32_t) const override { return NewCndBool(); }
};

// Register answers 1 for the clash and reports kMsgDoubleOperator once, with the name exactly as
// given; the existing AND stays the one that Find returns.
TEST(CndOper, RegisteringATakenNameIsReported) {
    RecordingIniErr errs;
    IniErrScope scope(&errs);
    texts::MessageTexts().SetById(9);
    // Being static, twin lives until the program ends, whatever Register keeps of the pointer.
    static Dummy twin(u"and");
    EXPECT_EQ(CNDOPER::Register(&twin), 1);
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].message, kMsgDoubleOperator);
    EXPECT_EQ(errs.errors[0].argument, u"and");
    EXPECT_EQ(errs.errors[0].text, u"Double and operator definition");
    EXPECT_NE(CNDOPER::Find(u"AND"), &twin);
    // Registering the registered object again is no error.
    errs.errors.clear();
    EXPECT_EQ(CNDOPER::Register(CNDOPER::Find(u"OR")), 0);
    EXPECT_TRUE(errs.errors.empty());
}

TEST(CndOper, Logical) {
    // A true of rank 3 does not make OR true here: the result is false and carries rank 3.
    ExpectBool(Eval(u"OR", List(B(true, 3), B(false, 1))), false, 3);
    // A true OR takes the best rank among the trues (2 and 0 give 0), while a true AND below takes
    // the worst (3 and 0 give 3).
    ExpectBool(Eval(u"OR", List(B(true, 2), B(true, 0))), true, 0);
    ExpectBool(Eval(u"OR", List(B(false, 0), B(true, 2), B(false, 1))), true, 2);
    ExpectBool(Eval(u"AND", List(B(true, 3), B(true, 0))), true, 3);
    // A false AND takes the best rank among the falses: 2 and 1 give 1.
    ExpectBool(Eval(u"AND", List(B(false, 2), B(false, 1))), false, 1);
    ExpectBool(Eval(u"AND", List(B(true, 0), B(false, 2), B(true, 1))), false, 2);
    // A number counts as a boolean: 0.7 rounds to 1, so the result is true.
    ExpectBool(Eval(u"AND", List(N(0.7))), true, 0);
    // XOR is true for an odd count of trues; three trues give true with the worst rank, 2.
    ExpectBool(Eval(u"XOR", List(B(true, 0), B(true, 1), B(true, 2))), true, 2);
    ExpectBool(Eval(u"XOR", List(B(true, 0), B(true, 1))), false, 1);
    for (const char16_t* op : {u"OR", u"AND", u"XOR"})
        ExpectUndefined(Eval(op, {}), kCndBool);
}

// Each comparison takes exactly two numbers, and the result carries the worse of their ranks (1
// and 2 give 2); any other count is undefined.
TEST(CndOper, Comparisons) {
    const struct {
        const char16_t* op;
        double x, y;
        bool r;
    } cases[] = {
        {u"EQ", 2, 2, true}, {u"EQ", 2, 3, false}, {u"NE", 2, 3, true}, {u"NE", 2, 2, false},
        {u"LT", 2, 3, true}, {u"LT", 3, 3, false}, {u"LE", 3, 3, true}, {u"LE", 4, 3, false},
        {u"GT", 4, 3, true}, {u"GT", 3, 3, false}, {u"GE", 3, 3, true}, {u"GE", 2, 3, false},
    };
    for (const auto& c : cases)
        ExpectBool(Eval(c.op, List(N(c.x, 1), N(c.y, 2))), c.r, 2);
    ExpectUndefined(Eval(u"EQ", List(N(1), N(1), N(1))), kCndBool);
    ExpectUndefined(Eval(u"LT", List(N(1))), kCndBool);
}

// Worked case for the bit comparisons with x = 0x0C and y = 0x0A: BLT sets the bits where x is 0
// and y is 1, which gives 0x02. BGT is the reverse, giving 0x04. BLE and BGE are the complements
// of BGT and BLT, giving 0xFFFFFFFB and 0xFFFFFFFD.
TEST(CndOper, Bitwise) {
    const struct {
        const char16_t* op;
        uint32_t x, y;
        uint32_t r;
    } two[] = {
        {u"BOR", 0x0C, 0x0A, 0x0E},        {u"BAND", 0x0C, 0x0A, 0x08},
        {u"BXOR", 0x0C, 0x0A, 0x06},       {u"BEQ", 0x0F, 0x0C, 0xFFFFFFFC},
        {u"BNE", 0x0F, 0x0C, 0x03},        {u"BLT", 0x0C, 0x0A, 0x02},
        {u"BLE", 0x0C, 0x0A, 0xFFFFFFFBu}, {u"BGT", 0x0C, 0x0A, 0x04},
        {u"BGE", 0x0C, 0x0A, 0xFFFFFFFDu},
    };
    for (const auto& c : two) {
        const V r = Eval(c.op, List(M(c.x, 0), M(c.y, 1)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Kind(), kCndMask);
        EXPECT_EQ(r->GetMask(), c.r) << std::hex << c.x << " " << c.y;
        EXPECT_EQ(r->Rank(), 1);
    }
    // With a third mask, the expected 0x0C equals the two-argument BEQ result 0xFFFFFFFC ANDed
    // with 0x0F.
    EXPECT_EQ(Eval(u"BEQ", List(M(0x0F), M(0x0C), M(0x0F)))->GetMask(), 0x0Cu);
    EXPECT_EQ(Eval(u"BAND", List(M(0xFF)))->GetMask(), 0xFFu);
    EXPECT_EQ(Eval(u"BOR", List(M(1), M(2), M(4, 2)))->Rank(), 2);
    ExpectUndefined(Eval(u"BEQ", List(M(1))), kCndMask);
    ExpectUndefined(Eval(u"BLT", List(M(1), M(1), M(1), M(1))), kCndMask);
    ExpectUndefined(Eval(u"BOR", {}), kCndMask);
}

// ADD sums its arguments, 1.5 + 2 - 0.5 = 3, and carries the worst rank. Division by zero and a
// third divisor both give an undefined number.
TEST(CndOper, Arithmetic) {
    V r = Eval(u"ADD", List(N(1.5), N(2, 1), N(-0.5)));
    EXPECT_EQ(r->Kind(), kCndNumber);
    EXPECT_EQ(r->GetNumber(), 3.0);
    EXPECT_EQ(r->Rank(), 1);
    EXPECT_EQ(Eval(u"ADD", List(N(4.25, 2)))->GetNumber(), 4.25);
    EXPECT_EQ(Eval(u"MUL", List(N(3), N(-2), N(0.5)))->GetNumber(), -3.0);
    EXPECT_EQ(Eval(u"DIV", List(N(7), N(2)))->GetNumber(), 3.5);
    ExpectUndefined(Eval(u"DIV", List(N(7), N(0.0))), kCndNumber);
    ExpectUndefined(Eval(u"DIV", List(N(7), N(1), N(1))), kCndNumber);
    ExpectUndefined(Eval(u"ADD", {}), kCndNumber);
    ExpectUndefined(Eval(u"MUL", {}), kCndNumber);
    // Mixed kinds read through their getters.
    EXPECT_EQ(Eval(u"ADD", List(B(true, 0), M(2)))->GetNumber(), 3.0);
}

// IN tests its first value against the pairs of lower and upper bounds that follow. A trailing
// lone lower bound has no upper limit, which is why 7 counts as inside because it is at least 6.
TEST(CndOper, InRanges) {
    ExpectBool(Eval(u"IN", List(N(5), N(1), N(3), N(4), N(6))), true, 0);
    ExpectBool(Eval(u"IN", List(N(7), N(1), N(3), N(6))), true, 0);  // lone lower bound
    ExpectBool(Eval(u"IN", List(N(0), N(1), N(3), N(6))), false, 0);
    ExpectBool(Eval(u"IN", List(N(3), N(1), N(3))), true, 0);  // bounds are inclusive
    ExpectUndefined(Eval(u"IN", List(NewCndNumber(), N(1), N(3))), kCndBool);
    ExpectUndefined(Eval(u"IN", List(N(1))), kCndBool);
}

// In the first case 5 lies in [1,9] at rank 0 and in [4,6] at rank 2; [4,6] is checked last, so
// the result has rank 2.
TEST(CndOper, InRank) {
    // True: the last containing pair gives its rank, not the best one.
    ExpectBool(Eval(u"IN", List(N(5), N(1, 0), N(9, 0), N(4, 2), N(6, 0))), true, 2);
    ExpectBool(Eval(u"IN", List(N(5), N(4, 2), N(6, 0), N(1, 0), N(9, 0))), true, 0);
    // The tested value's rank always counts.
    ExpectBool(Eval(u"IN", List(N(5, 1), N(1, 0), N(9, 0))), true, 1);
    // False: an upper bound below x gives its rank; a lower bound above x none.
    ExpectBool(Eval(u"IN", List(N(5), N(1, 0), N(3, 2), N(8, 3), N(9, 3))), false, 2);
    // The lone lower bound 8 is above 5, so the result is false, and that bound adds no rank.
    ExpectBool(Eval(u"IN", List(N(5), N(8, 3))), false, 0);
}

// Plus infinity is greater than 1e38 and minus infinity is less than -1e38. The const plus is
// cloned because List takes its values by moving them.
TEST(CndOper, PlusMaxComparesAboveEveryNumber) {
    const V plus = MakeCndNumber(0.0, kCndPlusInf, 0);
    ExpectBool(Eval(u"GT", List(plus->Clone(), N(1e38))), true, 0);
    ExpectBool(Eval(u"LT", List(MakeCndNumber(0.0, kCndMinusInf, 0), N(-1e38))), true, 0);
}

}  // namespace
}  // namespace kelda
