/*
 * Checks parsing of an archive variable's comma-separated definition and of each of its field
 * types. ArcVarPars splits the text into name, kind letter, interval, period, count span, number,
 * option words, condition and two further spans. It parses each with TmSpanString, DoubleString or
 * ArcVarAttr and sets valid only when every part is acceptable. ArcVarAttr also turns its words
 * into flag bits laid over an old value. ArcVarConfig::ApplyPars copies the given fields of a
 * parse into a configuration and leaves the rest as they were.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "variables/Arcvarpars.h"

namespace kelda {
namespace {

// Cuts each UTF-16 unit down to one char; it serves only to label failure messages.
std::string Narrow(std::u16string_view s) {
    return std::string(s.begin(), s.end());
}

// Units may be s, m, h, g, d or w in either case, a bare number means seconds, and terms are
// joined by blanks or signs. A bare number followed by another term, an unknown unit or a unit
// with no number is refused.
TEST(ArcVarPars, SpanFields) {
    const struct {
        const char16_t* text;
        bool valid;
        int32_t span;
    } cases[] = {
        {u"", true, 0},
        {u"  ", true, 0},
        {u"10s", true, 10},
        {u"1d 12h", true, 129600},
        {u"1H+30M", true, 5400},
        {u"90", true, 90},
        {u"2g", true, 7200},
        {u"1w", true, 604800},
        {u"5X", false, 0},
        {u"H", false, 0},
        {u"2 30M", false, 0},
        {u"1min", false, 0},
        {u"-5M", false, -300},  // negative: invalid for the "plus" fields
        {u"24856d", false, 0},  // beyond 32 bits of seconds
        {u"24856d-1d", true, 24855 * 86400},
        {u"99999999999999999999d", false, 0},
    };
    // 24856 days are 2147558400 seconds, above the 2147483647 a signed 32-bit value holds, yet
    // 24856d-1d is accepted: the limit applies to the total. The span is compared only when the
    // text is valid or a negative span is expected, since a negative value is kept even though the
    // plus form refuses it.
    for (const auto& c : cases) {
        TmSpanStringPlus s;
        EXPECT_EQ(s.Parse(c.text), c.valid) << Narrow(c.text);
        if (c.valid || c.span < 0) {
            EXPECT_EQ(s.span, c.span) << Narrow(c.text);
        }
        // The text as given is kept whatever the result.
        EXPECT_EQ(s.text, c.text);
    }
    // Unlike the plus form, the plain form accepts a negative span.
    TmSpanString signedSpan;
    EXPECT_TRUE(signedSpan.Parse(u"-5M"));
    EXPECT_EQ(signedSpan.span, -300);
}

TEST(ArcVarPars, NumberFields) {
    const struct {
        const char16_t* text;
        bool valid;
        double value;
    } cases[] = {
        {u"", true, 0.0},      {u" 0.5 ", true, 0.5},  {u"+2", true, 2.0},   {u"1e-3", true, 0.001},
        {u"12", true, 12.0},   {u"-0.5", false, -0.5}, {u"0,5", false, 0.0}, {u"abc", false, 0.0},
        {u"1.5x", false, 0.0}, {u"nan", false, 0.0},   {u"inf", false, 0.0}, {u"+-1", false, 0.0},
    };
    // Blanks around the number and a leading '+' are allowed. A comma, nan, inf, trailing text or
    // two signs make the field invalid, and a negative value is stored but refused.
    for (const auto& c : cases) {
        DoubleStringPlus d;
        EXPECT_EQ(d.Parse(c.text), c.valid) << Narrow(c.text);
        if (c.valid || c.value < 0) {
            EXPECT_EQ(d.value, c.value) << Narrow(c.text);
        }
    }
}

TEST(ArcVarPars, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma must neither change the reading nor be
    // changed by it.
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    DoubleString d;
    EXPECT_TRUE(d.Parse(u"2.25"));
    EXPECT_EQ(d.value, 2.25);
    if (set != nullptr) {
        EXPECT_STREQ(std::localeconv()->decimal_point, ",") << "the process locale is left alone";
    }
    // Restores the C locale so later tests in the same process read numbers with a point.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(ArcVarPars, OptionWords) {
    struct Case {
        const char16_t* text;
        bool valid;
        int32_t restore, all, pack, sim, testnulldx;
        size_t tests;
    };
    const Case cases[] = {
        {u"RESTORE|~PACK", true, 1, 0, -1, 0, 0, 0},
        {u"nie odtwarzaj", true, -1, 0, 0, 0, 0, 0},
        {u"Nie_Odtwarzaj", true, -1, 0, 0, 0, 0, 0},
        {u"KAŻDY", true, 0, 1, 0, 0, 0, 0},
        {u"niekażdy|pakuj", true, 0, -1, 1, 0, 0, 0},
        {u"ODTW|~ALL|NOPACK", true, 1, -1, -1, 0, 0, 0},
        {u"SIMX", true, 0, 0, 0, 1, 0, 0},
        {u"~SIMULATE", true, 0, 0, 0, -1, 0, 0},
        {u"TEST5|test_x", true, 0, 0, 0, 0, 0, 2},
        {u"TESTNULLDX", true, 0, 0, 0, 0, 1, 0},
        {u"FOO|RESTORE|ALL", false, 1, 1, 0, 0, 0, 0},
        {u"REST|DONTRESTORE", true, -1, 0, 0, 0, 0, 0},  // the last word wins
        {u"", true, 0, 0, 0, 0, 0, 0},
    };
    // Words are split at '|' and trimmed. Each option is 1 when given, -1 when negated by '~' or a
    // NO, NOT or DONT prefix, and 0 when absent, and the Polish words count the same. An unknown
    // word makes the field invalid, but the known words are still set, and words beginning with
    // TEST, apart from TESTNULLDX, are collected in testWords.
    for (const Case& c : cases) {
        ArcVarAttr a;
        EXPECT_EQ(a.Parse(c.text), c.valid) << Narrow(c.text);
        EXPECT_EQ(a.restore, c.restore) << Narrow(c.text);
        EXPECT_EQ(a.all, c.all) << Narrow(c.text);
        EXPECT_EQ(a.pack, c.pack) << Narrow(c.text);
        EXPECT_EQ(a.sim, c.sim) << Narrow(c.text);
        EXPECT_EQ(a.testnulldx, c.testnulldx) << Narrow(c.text);
        EXPECT_EQ(a.testWords.size(), c.tests) << Narrow(c.text);
    }
    ArcVarAttr t;
    // Blanks around each word are trimmed, but the words keep their letter case.
    t.Parse(u" TEST5 | test_x ");
    ASSERT_EQ(t.testWords.size(), 2u);
    EXPECT_EQ(t.testWords[0], u"TEST5");
    EXPECT_EQ(t.testWords[1], u"test_x") << "kept as written";
}

TEST(ArcVarPars, Flags) {
    const struct {
        const char16_t* text;
        uint32_t old, now;
    } cases[] = {
        {u"RESTORE|~PACK", 0, 0x5},
        {u"DONTRESTORE|PACK", 0x7, 0x2},
        {u"ALL", 0, 0x2},
        {u"NOTALL", 0x3, 0x1},
        {u"SIM", 0, 0x10000},
        {u"~SIM", 0x10001, 0x1},
        {u"TESTNULLDX", 0x1, 0x20001},
        {u"", 0x20004, 0x20004},  // nothing given keeps every bit
    };
    // Flags starts from the old bits and changes only those of given words. From 0, RESTORE|~PACK
    // gives 0x5; from 0x7, DONTRESTORE|PACK clears 0x1 and 0x4 and keeps 0x2.
    for (const auto& c : cases) {
        ArcVarAttr a;
        a.Parse(c.text);
        EXPECT_EQ(a.Flags(c.old), c.now) << Narrow(c.text);
    }
}

TEST(ArcVarPars, WholeStrings) {
    const struct {
        const char16_t* text;
        bool valid;
        char16_t kind;
    } cases[] = {
        {u"TEMP1,D,10s,24h,5s,0.5,RESTORE|~PACK,,,", true, u'D'},
        {u"TEMP1,DD", false, u'D'},
        {u"TEMP1,X", false, u'X'},
        {u"TEMP1,", true, u'?'},
        {u"TEMP1", true, u'?'},
        {u"temp1,m", true, u'M'},
        {u"T,H", true, u'H'},
        {u"T,B", true, u'B'},
        {u"T,P", true, u'P'},
        {u"T,Y,,,,,,,1h,2h", true, u'Y'},
        {u"ABCDEFGHIJKLMNOP,D", false, u'D'},  // 16 characters
        {u"ABCDEFGHIJKLMNO,D", true, u'D'},    // 15 characters
        {u",D", false, u'D'},                  // no name
        {u"", false, u'?'},
        {u"T,D,5s,,10s", false, u'D'},  // interval below the count span
        {u"T,D,10s,,10s", true, u'D'},
        {u"T,D,,,1s", false, u'D'},  // no interval (0) below 1 s
        {u"T,D,-5s", false, u'D'},
        {u"T,D,,,,-1", false, u'D'},
        {u"T,D,,,,,FOO", false, u'D'},
        {u"T,D,,,,,,,1q", false, u'D'},
        {u"T,D,,,,,,,,-1h", false, u'D'},
        {u"T,D,3,2,1,4,ALL,cond,5,6,extra,fields", true, u'D'},
    };
    // A valid string needs a name of 1 to 15 characters, a single known kind letter or none, an
    // interval not below the count span, non-negative numbers and spans, and known option words.
    // Fields past the tenth are ignored. KindLetter gives the letter upper-cased even when it is
    // refused, and '?' when there is none.
    for (const auto& c : cases) {
        const ArcVarPars p(c.text);
        EXPECT_EQ(p.valid != 0, c.valid) << Narrow(c.text);
        EXPECT_EQ(p.KindLetter(), c.kind) << Narrow(c.text);
    }
}

TEST(ArcVarPars, FieldsOfAValidString) {
    // Parentheses and double quotes both protect commas inside the condition field.
    const ArcVarPars p(u"TEMP1,D,10s,24h,5s,0.5,RESTORE|~PACK,(GT, @, 5),1m,2m");
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.name, u"TEMP1");
    EXPECT_EQ(p.interval.span, 10);
    EXPECT_EQ(p.period.span, 86400);
    EXPECT_EQ(p.count.span, 5);
    EXPECT_EQ(p.number.value, 0.5);
    EXPECT_EQ(p.attr.restore, 1);
    EXPECT_EQ(p.attr.pack, -1);
    EXPECT_EQ(p.condition, u"(GT, @, 5)") << "a comma inside parentheses stays in the field";
    EXPECT_EQ(p.spanA.span, 60);
    EXPECT_EQ(p.spanB.span, 120);
    const ArcVarPars q(u"A,D,,,,,,\"x,y\"");
    EXPECT_EQ(q.condition, u"\"x,y\"");
    // Parsing again resets every field.
    ArcVarPars r(u"A,D,10s,,,,ALL,c,1,2");
    r.Parse(u"B");
    EXPECT_FALSE(r.interval.Given());
    EXPECT_FALSE(r.attr.Given());
    EXPECT_EQ(r.attr.all, 0);
    EXPECT_TRUE(r.condition.empty());
    EXPECT_TRUE(r.valid);
}

TEST(ArcVarPars, ApplyParsCopiesWhatIsGiven) {
    ArcVarConfig cfg;
    cfg.SetInterval(7);
    cfg.SetCount(3);
    cfg.SetCondition(u"OLD");
    cfg.SetSpanA(11);
    cfg.SetAttributes(0x4);
    // A bare name leaves every other setting as it was; the kind reads 0 because none was given.
    cfg.ApplyPars(ArcVarPars(u"V1"));
    EXPECT_EQ(cfg.GetName(), u"V1");
    EXPECT_EQ(cfg.GetKind(), 0);
    EXPECT_EQ(cfg.GetInterval(), 7u);
    EXPECT_EQ(cfg.GetCount(), 3);
    EXPECT_EQ(cfg.GetCondition(), u"OLD");
    EXPECT_EQ(cfg.GetSpanA(), 11u);
    EXPECT_EQ(cfg.GetAttributes(), 0x4u);

    // RESTORE|PACK over 0x4 sets 0x1 and clears 0x4, as in the Flags test.
    cfg.ApplyPars(ArcVarPars(u"V2,m,2d,9h,20s,1.25,RESTORE|PACK,C1,1m,2m"));
    EXPECT_EQ(cfg.GetName(), u"V2");
    EXPECT_EQ(cfg.GetKind(), 'M');
    EXPECT_EQ(cfg.GetInterval(), 86400u) << "clamped to one day";
    EXPECT_EQ(cfg.GetPeriod(), 0u) << "the period is set by its own callers";
    EXPECT_EQ(cfg.GetCount(), 20);
    EXPECT_EQ(cfg.GetNumber(), 1.25);
    EXPECT_EQ(cfg.GetAttributes(), 0x1u);
    EXPECT_EQ(cfg.GetCondition(), u"C1");
    EXPECT_EQ(cfg.GetSpanA(), 60u);
    EXPECT_EQ(cfg.GetSpanB(), 120u);

    // An interval of 0 s is raised to the one-second minimum, just as 2d was lowered to 86400.
    cfg.ApplyPars(ArcVarPars(u"V3,D,0s"));
    EXPECT_EQ(cfg.GetInterval(), 1u) << "at least one second";
    cfg.SetCount(9);
    // 19h is 68400 seconds, more than the 65535 a count may be, so the count keeps 9.
    cfg.ApplyPars(ArcVarPars(u"V4,D,20h,,19h"));
    EXPECT_EQ(cfg.GetCount(), 9) << "a count span above 65535 leaves the count";
    // The unknown option FOO leaves the attributes alone, while the other fields of the same
    // string still apply.
    cfg.ApplyPars(ArcVarPars(u"V5,D,10s,,5s,,FOO"));
    EXPECT_EQ(cfg.GetCount(), 5);
    EXPECT_EQ(cfg.GetAttributes(), 0x1u) << "an invalid option field changes no bit";
}

}  // namespace
}  // namespace kelda
