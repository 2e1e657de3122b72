/*
 * Checks condition definitions and their evaluation over streams of samples. CND::Declare reads
 * one comma-separated line into a named condition held in a global registry, resolving operators
 * through CNDOPER and arguments through CNDARG, and reports problems to the IniErr receiver in
 * scope. DeclareAll does this line by line, and FromExpression makes numbered anonymous
 * conditions. A CNDEVAL binds to a condition by name and sizes its slots for previous values; each
 * Evaluate call takes the owner's new sample and status and updates those slots, so later calls
 * see earlier samples. Limits on tree size, slot count and depth refuse conditions too costly to
 * evaluate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/Quality.h"
#include "storage/LogCapture.h"
#include "tests/variables/CndTestSupport.h"
#include "variables/Cnd.h"

namespace kelda {
namespace {

// The condition and variable registries are global, so each test starts and ends with them empty.
// errs is declared before scope, so the recording receiver outlives the scope that installs it.
class CndTest : public ::testing::Test {
protected:
    void SetUp() override {
        CND::DeleteAll();
        CNDVAR::DeleteAll();
    }
    void TearDown() override {
        CND::DeleteAll();
        CNDVAR::DeleteAll();
    }
    RecordingIniErr errs;
    IniErrScope scope{&errs};
};

// Four kinds of line give four problems: a name repeated in another letter case, an unknown
// operator, a reference to a condition declared later, and an evaluator for a name never declared.
TEST_F(CndTest, ErrorsReadAsTheMessagesOfTheTable) {
    texts::MessageTexts().SetById(9);
    CND::DeclareAll(
        u"PUMP, OR, 1\n"
        u"pump, AND, 1\n"
        u"C1, NAND, 1\n"
        u"C2, OR, ?LATER\n");
    CNDEVAL e(u"NOPE");
    EXPECT_TRUE(errs.HasText(u"Double pump condition definition"));
    EXPECT_TRUE(errs.HasText(u"Attempt to use undefined operator NAND"));
    EXPECT_TRUE(errs.HasText(u"Condition LATER not defined yet"));
    EXPECT_TRUE(errs.HasText(u"Attempt to use undefined condition NOPE"));
    EXPECT_EQ(errs.errors.size(), 4u);
    // Another message table gives its own wording for the same message; the table the other tests
    // use is set back at the end.
    texts::MessageTexts().SetById(21);
    CND::Declare(u"PUMP, OR, 0");
    EXPECT_TRUE(errs.HasText(u"Podwójna definicja warunku PUMP"));
    texts::MessageTexts().SetById(9);
}

TEST_F(CndTest, DefinitionWithCommentDeclaresItsArguments) {
    // Fields are trimmed and everything after '#' is dropped, so the comma inside the comment adds
    // no argument.
    CND* c = CND::Declare(u"  HIGH , GT , @ , 50 # above fifty, AND more");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Name(), u"HIGH");
    EXPECT_EQ(c->Operator(), CNDOPER::Find(u"GT"));
    ASSERT_EQ(c->ArgCount(), 2);
    EXPECT_EQ(c->Arg(0)->GetKind(), CNDARG::kOwner);
    EXPECT_EQ(c->Arg(1)->GetKind(), CNDARG::kConstant);
    EXPECT_EQ(c->Arg(1)->Constant()->GetNumber(), 50.0);
    EXPECT_TRUE(errs.errors.empty());
}

TEST_F(CndTest, EmptyAndCommentLinesDeclareNothing) {
    // Blank lines and lines starting with ';' or '#' give null and raise no error.
    for (const char16_t* line : {u"", u"   ", u"; a note", u"# c1, OR, 1", u"\t"}) {
        EXPECT_EQ(CND::Declare(line), nullptr);
    }
    EXPECT_EQ(CND::Count(), 0u);
    EXPECT_TRUE(errs.errors.empty());
}

// Names compare without letter case; the first definition stays in force, and Declare hands it
// back.
TEST_F(CndTest, DuplicateNameIsReportedAndFirstKept) {
    CND* first = CND::Declare(u"Pump, OR, 1");
    CND* again = CND::Declare(u"PUMP, AND, 0, 0");
    EXPECT_EQ(again, first);
    EXPECT_EQ(CND::Count(), 1u);
    EXPECT_EQ(first->Operator(), CNDOPER::Find(u"OR"));
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].message, kMsgDoubleCondition);
    EXPECT_EQ(errs.errors[0].argument, u"PUMP") << "reported with the new name as written";
}

// The definition is kept with a null operator rather than dropped, so an evaluator bound to it
// finds it and answers false.
TEST_F(CndTest, UnknownOperatorLeavesAConditionThatNeverHolds) {
    CND* c = CND::Declare(u"C1, NAND, 1, 1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Operator(), nullptr);
    EXPECT_TRUE(errs.Has(kMsgUndefinedOperator, u"NAND"));
    CNDEVAL e(u"C1");
    EXPECT_FALSE(e.Evaluate(1.0, 0));
}

// An argument can name only a condition already declared: ?B is kept as a condition argument with
// no target, and declaring B afterwards does not fill that target in.
TEST_F(CndTest, LaterConditionIsNotDefinedYet) {
    const int n = CND::DeclareAll(u"A, AND, ?B\nB, OR, 1\n");
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(errs.Has(kMsgCondNotDefinedYet, u"B"));
    const CND* a = CND::Find(u"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Arg(0)->GetKind(), CNDARG::kCondition);
    EXPECT_EQ(a->Arg(0)->Condition(), nullptr);
    // A condition cannot name itself either.
    CND::Declare(u"SELF, OR, ?SELF");
    EXPECT_TRUE(errs.Has(kMsgCondNotDefinedYet, u"SELF"));
}

// An empty field ends the argument list, and what follows it is skipped without an error.
TEST_F(CndTest, TwoCommasEndTheArgumentList) {
    CND* c = CND::Declare(u"C, ADD, 1, 2,, 3, 4");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ArgCount(), 2);
    EXPECT_TRUE(errs.errors.empty());
}

TEST_F(CndTest, ArgumentForms) {
    struct Case {
        const char16_t* field;
        int32_t kind, modifier;
        bool previous;
        int32_t constKind;  // -1: not a constant
        double number;      // the constant as a number
    };
    const Case cases[] = {
        {u"12.5", CNDARG::kConstant, 0, false, kCndNumber, 12.5},
        {u"-5", CNDARG::kConstant, CNDARG::kNegate, false, kCndNumber, 5},
        {u"+5", CNDARG::kConstant, 0, false, kCndNumber, 5},
        {u"!3", CNDARG::kConstant, CNDARG::kNot, false, kCndNumber, 3},
        {u"~ 0x0F", CNDARG::kConstant, CNDARG::kBitNot, false, kCndMask, 15},
        {u"0x1F", CNDARG::kConstant, 0, false, kCndMask, 31},
        {u"0X1f", CNDARG::kConstant, 0, false, kCndMask, 31},
        {u"0x 10", CNDARG::kConstant, 0, false, kCndMask, 16},
        {u">>", CNDARG::kConstant, 0, false, kCndNumber, kCndMaxFloat},
        {u">>anything", CNDARG::kConstant, 0, false, kCndNumber, kCndMaxFloat},
        {u"<<", CNDARG::kConstant, 0, false, kCndNumber, -kCndMaxFloat},
        {u"<", CNDARG::kConstant, 0, false, kCndNumber, 0.0},  // read as a number
        {u"1.5e3xyz", CNDARG::kConstant, 0, false, kCndNumber, 1500},
        {u"1,5", CNDARG::kConstant, 0, false, kCndNumber, 1},  // never a comma separator
        {u"-", CNDARG::kConstant, CNDARG::kNegate, false, kCndNumber, 0},
        {u"$", CNDARG::kConstant, 0, true, kCndNumber, 0},
        {u"@", CNDARG::kOwner, 0, false, -1, 0},
        {u"- $ @", CNDARG::kOwner, CNDARG::kNegate, true, -1, 0},
        {u"$-@", CNDARG::kConstant, 0, true, kCndNumber, 0},  // '-' after '$' is no modifier
        {u"$-7", CNDARG::kConstant, 0, true, kCndNumber, -7},
        {u"!$?X", CNDARG::kCondition, CNDARG::kNot, true, -1, 0},
    };
    // X must exist before the loop, or !$?X would report an undefined condition and break the
    // no-error check at the end.
    CND::Declare(u"X, OR, 1");
    // Modifiers '-', '!' and '~' come before '$', '$' comes before the value, and blanks may stand
    // between them; after '$' a sign belongs to the number. A number is read as far as it goes, so
    // 1.5e3xyz is 1500 and 1,5 is 1, and 0x starts a mask.
    for (const Case& c : cases) {
        const CNDARG a(c.field);
        std::string f(c.field, c.field + std::char_traits<char16_t>::length(c.field));
        EXPECT_EQ(a.GetKind(), c.kind) << f;
        EXPECT_EQ(a.GetModifier(), c.modifier) << f;
        EXPECT_EQ(a.Previous(), c.previous) << f;
        if (c.constKind >= 0) {
            ASSERT_NE(a.Constant(), nullptr) << f;
            EXPECT_EQ(a.Constant()->Kind(), c.constKind) << f;
            EXPECT_EQ(a.Constant()->GetNumber(), c.number) << f;
            EXPECT_EQ(a.Constant()->Rank(), 0) << f;
        }
    }
    // >> and << give the two shared constants rather than new ones, so addresses are compared.
    EXPECT_EQ(CNDARG(u">>").Constant(), &CndPlusMax()) << "the shared constant";
    EXPECT_EQ(CNDARG(u"<<").Constant(), &CndMinusMax());
    EXPECT_TRUE(errs.errors.empty());
}

// A constant that holds no number reads as 0 and is logged: most often it is
// a variable's name written without its '@'.
TEST_F(CndTest, AConstantThatIsNoNumberIsLogged) {
    struct Case {
        const char16_t* field;
        bool logged;
    };
    const Case cases[] = {
        {u"FEED_PUMP_1", true}, {u"0xZZ", true},    {u"0x", true},      {u"<", true},
        {u"-TANK", true},        {u"12.5", false},   {u"-5", false},     {u"1.5e3xyz", false},
        {u"0x1F", false},       {u"<<", false},     {u">>x", false},    {u"1e999", false},
        {u".5", false},         {u"@LEVEL", false}, {u"?X", false},     {u"", false},
    };
    CND::Declare(u"X, OR, 1");
    // A fresh LogCapture for each case holds only that argument's lines. Leading signs are
    // modifiers, so the message names the field without them: -TANK is logged as TANK. 1e999
    // overflows yet counts as a number, and an empty field logs nothing.
    for (const Case& c : cases) {
        const std::string f(c.field, c.field + std::char_traits<char16_t>::length(c.field));
        kelda_test::LogCapture log;
        const CNDARG a(c.field);
        const std::vector<std::string> lines = log.LogLines();
        const int expected = c.logged ? 1 : 0;
        ASSERT_EQ(static_cast<int>(lines.size()), expected) << f;
        if (c.logged) {
            // Each logged field has a character other than a sign, so find_first_not_of never
            // gives npos here.
            const std::string stripped = f.substr(f.find_first_not_of("+-"));
            EXPECT_EQ(lines[0], "Condition argument " + stripped + " is not a number: taken as 0");
            EXPECT_EQ(a.Constant()->GetNumber(), 0.0) << f;
        }
    }
}

TEST_F(CndTest, NumbersIgnoreTheLocale) {
    // The decimal point is '.', whatever the process's locale says.
    EXPECT_EQ(CNDARG(u"0.25").Constant()->GetNumber(), 0.25);
    // Out-of-range exponents go to HUGE_VAL or 0 rather than failing; a mask wider than 32 bits
    // stops at 0xFFFFFFFF, and an unreadable one is 0.
    EXPECT_EQ(CNDARG(u"1e999").Constant()->GetNumber(), HUGE_VAL);
    EXPECT_EQ(CNDARG(u"1e-999").Constant()->GetNumber(), 0.0);
    EXPECT_EQ(CNDARG(u"0xFFFFFFFFF").Constant()->GetMask(), 0xFFFFFFFFu) << "saturates";
    EXPECT_EQ(CNDARG(u"0xZZ").Constant()->GetMask(), 0u);
}

TEST_F(CndTest, FromExpression) {
    // Blank text gives an empty name, and a plain name comes back trimmed. Text starting with a
    // mark such as '!', '~', '-', '@', '?' or '(' declares an anonymous condition named <<<n>>>,
    // where n counts the conditions declared so far.
    EXPECT_EQ(CND::FromExpression(u"   "), u"");
    EXPECT_EQ(CND::FromExpression(u" Named "), u"Named");
    EXPECT_EQ(CND::Count(), 0u) << "a plain name declares nothing";

    const std::u16string a = CND::FromExpression(u"!@");
    EXPECT_EQ(a, u"<<<0>>>") << "the very first condition is numbered 0";
    const CND* ca = CND::Find(a);
    ASSERT_NE(ca, nullptr);
    // An expression without parentheses becomes an AND over its one argument.
    EXPECT_EQ(ca->Operator(), CNDOPER::Find(u"AND"));
    ASSERT_EQ(ca->ArgCount(), 1);
    EXPECT_EQ(ca->Arg(0)->GetModifier(), CNDARG::kNot);

    CND::Declare(u"NAMED, OR, 1");  // named ones count too
    // After <<<0>>> and NAMED, two conditions exist, so this one is number 2; the text after the
    // closing parenthesis adds nothing and raises no error.
    const std::u16string b = CND::FromExpression(u"(GT, @, 5) and then text");
    EXPECT_EQ(b, u"<<<2>>>");
    const CND* cb = CND::Find(b);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->Operator(), CNDOPER::Find(u"GT"));
    EXPECT_EQ(cb->ArgCount(), 2);

    // Every leading mark makes an expression.
    for (const char16_t* t : {u"~@", u"-@", u"@", u"?NAMED"}) {
        const std::u16string n = CND::FromExpression(t);
        EXPECT_NE(CND::Find(n), nullptr);
        EXPECT_EQ(n.substr(0, 3), u"<<<");
    }
    EXPECT_TRUE(errs.errors.empty());
}

TEST_F(CndTest, LongConditionsFileLinesAreRefusedWhole) {
    // The long line grows by ', 1' terms until it passes 1500 characters.
    std::u16string longLine = u"LONG, ADD";
    while (longLine.size() < 1500)
        longLine += u", 1";
    // CRLF endings and an empty line are accepted between definitions; the over-long line is
    // refused as a whole, and the part past kMaxConditionLine is what gets reported.
    const std::u16string text = u"OK1, OR, 1\r\n" + longLine + u"\n\nOK2, OR, 0";
    EXPECT_EQ(CND::DeclareAll(text), 2);
    EXPECT_NE(CND::Find(u"OK1"), nullptr);
    EXPECT_NE(CND::Find(u"OK2"), nullptr);
    EXPECT_EQ(CND::Find(u"LONG"), nullptr);
    EXPECT_EQ(CND::Count(), 2u) << "no piece of the long line became a definition";
    ASSERT_EQ(errs.errors.size(), 1u);
    EXPECT_EQ(errs.errors[0].message, kMsgIllegalTextAtEnd);
    EXPECT_EQ(errs.errors[0].argument, longLine.substr(CND::kMaxConditionLine));
    // A line of exactly the longest length is still read.
    std::u16string edge = u"EDGE, ADD, 1";
    // Blank padding brings the line to exactly kMaxConditionLine characters.
    edge += std::u16string(CND::kMaxConditionLine - edge.size(), u' ');
    EXPECT_EQ(CND::DeclareAll(edge), 1);
    EXPECT_NE(CND::Find(u"EDGE"), nullptr);
}

TEST_F(CndTest, UndefinedConditionForEvaluator) {
    // An evaluator for an unknown name reports it once, answers false and gives empty names, with
    // the wide form null.
    CNDEVAL e(u"NOPE");
    EXPECT_TRUE(errs.Has(kMsgUndefinedCondition, u"NOPE"));
    EXPECT_FALSE(e.Evaluate(1.0, 0));
    EXPECT_EQ(e.GetConditionName(), u"");
    EXPECT_EQ(e.GetConditionNameW(), nullptr);
    EXPECT_EQ(e.GetConditionNameA(), "");
}

TEST_F(CndTest, ConditionNames) {
    CND::Declare(u"Próg, GT, @, 1");
    // Searching with Ó upper-cased still finds the condition, and the name given back is the one
    // declared, not the one searched for.
    CNDEVAL e(u"PRÓG");
    ASSERT_NE(e.Condition(), nullptr) << "names compare without letter case, Polish ones too";
    EXPECT_EQ(e.GetConditionName(), u"Próg");
    EXPECT_EQ(std::u16string(e.GetConditionNameW()), u"Próg");
    EXPECT_EQ(e.GetConditionNameA(), "Pr\xC3\xB3g");
}

// Evaluation of expressions over a series of samples: value and acquisition
// status per sample, and the answers expected.
struct Sample {
    // One input to Evaluate: the owner's value and its acquisition status.
    double x;
    int32_t status;
};

// Definitions are declared in order, then the one named C is evaluated on each sample in turn,
// with one expected answer per sample.
struct SeriesCase {
    std::vector<const char16_t*> defs;  // the last one is evaluated
    std::vector<Sample> samples;
    std::vector<bool> expected;
};

TEST_F(CndTest, EvaluationOverSeries) {
    const SeriesCase cases[] = {
        // Threshold; a bad sample (status 1, rank 3) never holds.
        {{u"C, GT, @, 50"},
         {{10, 0}, {60, 0}, {60, 1}, {60, 2}, {60, 3}},
         {false, true, false, true, true}},
        // Change detection with the previous value: undefined at first.
        {{u"C, NE, @, $@"},
         {{1, 0}, {1, 0}, {2, 0}, {2, 0}, {3, 0}},
         {false, false, true, false, true}},
        // Negated previous value of the owner.
        {{u"C, EQ, - $ @, -1"}, {{1, 0}, {5, 0}, {2, 0}}, {false, true, false}},
        // Range test, inclusive bounds, lone last lower bound.
        {{u"C, IN, @, 0, 10, 100"},
         {{-1, 0}, {0, 0}, {10, 0}, {50, 0}, {100, 0}, {1e9, 0}},
         {false, true, true, false, true, true}},
        // Bit test through BAND and a mask constant.
        {{u"C, BAND, @, 0x04"}, {{4, 0}, {3, 0}, {12, 0}, {4.4, 0}}, {true, false, true, true}},
        // Logical not and bitwise not.
        {{u"C, AND, !@"}, {{0.2, 0}, {0.7, 0}}, {true, false}},
        {{u"C, BAND, ~@, 0x01"}, {{2, 0}, {3, 0}}, {true, false}},
        // Nested condition with its own previous value, and arithmetic.
        {{u"RISE, GT, @, $@", u"C, AND, ?RISE, 1"},
         {{1, 0}, {2, 0}, {1, 0}, {3, 0}},
         {false, true, false, true}},
        // Arithmetic inside nested conditions.
        {{u"SUM, ADD, @, 10", u"C, GT, ?SUM, 15"}, {{4, 0}, {6, 0}}, {false, true}},
        {{u"Q, DIV, @, 0", u"C, OR, ?Q, 1"}, {{4, 0}}, {true}},
        {{u"Q, DIV, @, 0", u"C, AND, ?Q, 1"}, {{4, 0}}, {false}},
        // OR lets a good argument win over an unusable one; AND does not.
        {{u"C, OR, @, 1"}, {{0, 1}}, {true}},
        {{u"C, AND, @, 1"}, {{5, 1}}, {false}},
        // ">>" compares above every number; "<<" below.
        {{u"C, LT, @, >>"}, {{3.4e38, 0}}, {true}},
        {{u"C, GT, @, <<"}, {{-3.4e38, 0}}, {true}},
        // A condition without an operator, nested: undefined boolean argument.
        {{u"BROKEN, NOPE, 1", u"C, OR, ?BROKEN"}, {{1, 0}}, {false}},
        // Missing argument to a comparison.
        {{u"C, GT, @"}, {{1, 0}}, {false}},
    };
    // The registry is cleared for each case so names can repeat, and each case gets a new
    // evaluator, so its previous values start undefined.
    for (const SeriesCase& c : cases) {
        CND::DeleteAll();
        for (const char16_t* d : c.defs)
            CND::Declare(d);
        const CND* last = CND::Find(u"C");
        ASSERT_NE(last, nullptr);
        // DIV by zero gives no value: OR with 1 still holds, while AND does not.
        CNDEVAL e(u"C");
        std::string def(c.defs.back(),
                        c.defs.back() + std::char_traits<char16_t>::length(c.defs.back()));
        // For NE @, $@ the first sample has no previous value and gives false; then 1 against 1 is
        // false and 2 against 1 true. IN takes pairs of inclusive bounds and a lone last bound as
        // a lower one, so 50 fails and 1e9 holds. BAND finds 0x04 in 4.4 and 12 but not in 3, and
        // ~2 has bit 0 set where ~3 does not.
        for (size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(e.Evaluate(c.samples[i].x, c.samples[i].status), c.expected[i])
                << def << " sample " << i << " x=" << c.samples[i].x;
        }
    }
}

TEST_F(CndTest, SamplesReadThroughTheirValueType) {
    CND::Declare(u"C, GE, @, 200");
    CNDEVAL e(u"C");
    // A typed record is read through its type: a byte of 250 meets GE 200, a float of 199.5 does
    // not, and a record with no type reads as 0.
    DataRec rec(KT_BYTE);
    rec.type->FromInt64(&rec.value, 250);
    // Quality is turned into a status first: 0 makes the sample unusable, while 64 and 192 keep it
    // usable.
    EXPECT_TRUE(e.Evaluate(rec, QualityToStatus(192)));
    EXPECT_FALSE(e.Evaluate(rec, QualityToStatus(0))) << "bad quality";
    EXPECT_TRUE(e.Evaluate(rec, QualityToStatus(64))) << "uncertain is usable";
    DataRec f(KT_FLOAT);
    f.type->FromDouble(&f.value, 199.5);
    EXPECT_FALSE(e.Evaluate(f, 0));
    DataRec none(0);  // no value type: reads as 0
    EXPECT_FALSE(e.Evaluate(none, 0));
}

TEST_F(CndTest, PreviousSlotsAreLaidOutDepthFirst) {
    CND::Declare(u"INNER, ADD, $@, 0");
    CND::Declare(u"OUTER, ADD, $?INNER, $@");
    CND::Declare(u"C, EQ, ?OUTER, 30");
    CNDEVAL e(u"C");
    // There is one slot each for INNER's $@, OUTER's $?INNER and OUTER's $@, laid out by walking
    // the tree depth first.
    EXPECT_EQ(e.SlotCount(), 3u);
    // Sample 1: all previous undefined. Sample 2 (x=20): inner $@ = 10; outer
    // $?INNER = previous INNER (undefined: its $@ was undefined) -> no value.
    EXPECT_FALSE(e.Evaluate(10, 0));
    EXPECT_FALSE(e.Evaluate(20, 0));
    // Sample 3 (x=5): INNER now = 20 (prev x), previous INNER = 10, $@ = 20.
    // OUTER = 10 + 20 = 30.
    EXPECT_TRUE(e.Evaluate(5, 0));
}

TEST_F(CndTest, HugeWorkspaceIsRefused) {
    // Each level doubles the '$' count: 2^17 slots is too many.
    CND::Declare(u"L0, ADD, $@");
    std::u16string prev = u"L0";
    for (int i = 1; i <= 17; ++i) {
        std::string s = "L" + std::to_string(i);
        std::u16string name(s.begin(), s.end());
        CND::Declare(name + u", ADD, ?" + prev + u", ?" + prev);
        prev = name;
    }
    CNDEVAL e(prev);
    EXPECT_TRUE(errs.Has(kMsgNoCondWorkspace, prev));
    EXPECT_EQ(e.SlotCount(), 0u);
    CNDEVAL small(u"L3");
    EXPECT_EQ(small.SlotCount(), 8u);
}

TEST_F(CndTest, ConditionThatDoublesItsWorkPerLineIsRefusedWhenDeclared) {
    // Each line names the one before twice: line k makes 2^(k+2) - 1
    // argument evaluations; 25 lines would take tens of seconds per sample.
    CND::Declare(u"W0, GT, @, 0");
    std::u16string prev = u"W0";
    std::u16string first_refused;
    for (int i = 1; i <= 25; ++i) {
        std::string s = "W" + std::to_string(i);
        std::u16string name(s.begin(), s.end());
        const size_t before = errs.errors.size();
        CND::Declare(name + u", OR, ?" + prev + u", ?" + prev);
        const bool reported = errs.errors.size() > before && errs.Has(kMsgNoCondWorkspace, name);
        // A refusal is reported exactly when the tree size passes kMaxEvalNodes, and it is
        // reported when the condition is declared, not when an evaluator binds to it.
        EXPECT_EQ(reported, CND::Find(name)->TreeSize() > CND::kMaxEvalNodes) << s;
        if (reported && first_refused.empty()) first_refused = name;
        prev = name;
    }
    EXPECT_EQ(first_refused, u"W11");  // 8191 evaluations; W10 makes 4095
    // The largest allowed one still answers; refused ones answer false at once
    // and are not reported again when a variable binds to them.
    CNDEVAL largest(u"W10");
    // W10 is a tree of ORs over GT @, 0, so 1 holds and -1 does not.
    EXPECT_TRUE(largest.Evaluate(1, 0));
    EXPECT_FALSE(largest.Evaluate(-1, 0));
    const size_t before = errs.errors.size();
    // Binding to refused conditions adds no error, since they were reported when declared.
    CNDEVAL refused(u"W11");
    CNDEVAL last(prev);
    EXPECT_EQ(errs.errors.size(), before);
    EXPECT_FALSE(refused.Evaluate(1, 0));
    EXPECT_FALSE(last.Evaluate(1, 0));
}

TEST_F(CndTest, DeepNestingIsRefusedNotRecursedInto) {
    CND::Declare(u"D0, GT, @, 0");
    std::u16string prev = u"D0";
    // Each Dk names D(k-1) once, so the last condition of the chain has depth kMaxDepth + 1, one
    // past the limit.
    for (int i = 1; i <= CNDEVAL::kMaxDepth; ++i) {
        std::string s = "D" + std::to_string(i);
        std::u16string name(s.begin(), s.end());
        CND::Declare(name + u", OR, ?" + prev);
        prev = name;
    }
    EXPECT_EQ(CND::Find(prev)->Depth(), CNDEVAL::kMaxDepth + 1);
    // The evaluator reports the too-deep condition and then answers false without walking it.
    CNDEVAL deep(prev);
    EXPECT_TRUE(errs.Has(kMsgNoCondWorkspace, prev));
    EXPECT_FALSE(deep.Evaluate(1, 0));
    CNDEVAL deepest(u"D199");
    EXPECT_TRUE(deepest.Evaluate(1, 0)) << "the deepest allowed nesting still evaluates";
    EXPECT_FALSE(deepest.Evaluate(-1, 0));
}

}  // namespace
}  // namespace kelda
