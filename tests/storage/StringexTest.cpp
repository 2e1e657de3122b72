/*
 * Tests the string helpers: list splitting that respects quotes and brackets, parsing of leading
 * integers and durations with clamping, taking values off the front of a string, removal of blanks
 * and comments, translation of Polish letters through byte rows, keyword comparison, base-name
 * extraction and byte swaps. Where a helper exists for both narrow and UTF-16 strings, both forms
 * are checked, along with empty, unparseable and overflowing input.
 */
#include "storage/Stringex.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace storage;

TEST(Stringex, SplitToListHonoursQuotesAndParentheses) {
    std::vector<std::u16string> items;
    // A comma inside parentheses or double quotes does not split. Blanks around each item are
    // dropped, but the quotes stay part of the item.
    EXPECT_TRUE(SplitToList(u"P, (Q,R) ,\"S,T\"", u',', &items));
    EXPECT_EQ(items, (std::vector<std::u16string>{u"P", u"(Q,R)", u"\"S,T\""}));

    // An unclosed parenthesis gives false, yet the list still holds what was split, with the open
    // item last.
    EXPECT_FALSE(SplitToList(u"P,(Q", u',', &items));
    EXPECT_EQ(items, (std::vector<std::u16string>{u"P", u"(Q"}));

    // The list starts with "old" to show that each call replaces the list rather than appending to
    // it.
    std::vector<std::string> narrow{"old"};
    EXPECT_TRUE(
        SplitToList(std::string_view(",a,b,"), ',', &narrow));  // leading adds, trailing not
    EXPECT_EQ(narrow, (std::vector<std::string>{"", "a", "b"}));
    EXPECT_FALSE(SplitToList(std::string_view("a)(b"), ',', &narrow));  // depth below zero
    // The item that breaks the nesting is kept whole.
    EXPECT_EQ(narrow, (std::vector<std::string>{"a)(b"}));
    EXPECT_FALSE(SplitToList(std::string_view("\"a,b"), ',', &narrow));  // open quote
    EXPECT_EQ(narrow, (std::vector<std::string>{"\"a,b"}));
    // Input of blanks only gives no items at all, unlike a leading comma, which gives one empty
    // item.
    EXPECT_TRUE(SplitToList(std::string_view("   "), ',', &narrow));
    EXPECT_TRUE(narrow.empty());
    // Multi-byte UTF-8 letters pass through untouched, and '|' works as the separator.
    EXPECT_TRUE(SplitToList(std::string_view("ŻÓŁW|\"a|b\"|(x|y)"), '|', &narrow));
    EXPECT_EQ(narrow, (std::vector<std::string>{"ŻÓŁW", "\"a|b\"", "(x|y)"}));
}

TEST(Stringex, LeadingIntegers) {
    struct Case {
        std::string text;
        size_t used;
        int32_t value;
    };
    // used counts the characters consumed, leading blanks included ("  42rest" gives 4). With no
    // digits, used is 0 and the value is set to 0, replacing the 123 stored first. Digits out of
    // range are all consumed and clamp to INT32_MAX or INT32_MIN.
    const Case cases[] = {
        {"", 0, 0},
        {"  42rest", 4, 42},
        {"-17", 3, -17},
        {"+5 x", 2, 5},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"99999999999", 11, INT32_MAX},
        {"-99999999999", 12, INT32_MIN},
    };
    for (const Case& c : cases) {
        int32_t v = 123;
        EXPECT_EQ(ParseLeadingInt(std::string_view(c.text), &v), c.used) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int32_t v;
    // The blank and the digit are consumed; 's' stops the scan, so used is 2.
    EXPECT_EQ(ParseLeadingInt(std::u16string_view(u" 7s"), &v), 2u);
    EXPECT_EQ(v, 7);
}

TEST(Stringex, TakeIntRemovesTheNumberAndTheBlanksAfterIt) {
    std::string t = "  42 rest";
    // "  42 rest" becomes "rest": the leading blanks, the number and the blank after it all go.
    EXPECT_EQ(TakeInt(&t, -1), 42);
    EXPECT_EQ(t, "rest");
    EXPECT_EQ(TakeInt(&t, -1), -1);  // no number: default, text kept
    EXPECT_EQ(t, "rest");
    std::u16string w;
    // An empty string gives the default.
    EXPECT_EQ(TakeInt(&w, 9), 9);
    w = u"-3,4";
    // A comma is not a blank, so it stays at the front.
    EXPECT_EQ(TakeInt(&w, 9), -3);
    EXPECT_EQ(w, u",4");
}

TEST(Stringex, Durations) {
    struct Case {
        std::string text;
        int32_t seconds;
        size_t used;
    };
    // Units are d, h, m and s in either case, plus 'g', which counts as hours here, and parts may
    // be separated by a blank. Example: 1d2h30m15s = 86400 + 7200 + 1800 + 15 = 95415 over 10
    // characters. "min" gives 0 used, because a unit needs a number before it.
    const Case cases[] = {
        {"1d2h30m15s", 86400 + 2 * 3600 + 30 * 60 + 15, 10},
        {"2g", 7200, 2},
        {"2H", 7200, 2},
        {"90", 90, 2},
        {"1D 12h", 86400 + 12 * 3600, 6},
        {"5m10", 310, 4},  // a number without a unit ends the duration
        {"3x7s", 3, 1},    // any other letter ends it as well
        {"", 0, 0},
        {"min", 0, 0},
        {"100000d", INT32_MAX, 7},  // clamped, never wrapped
    };
    for (const Case& c : cases) {
        // s starts at -1 so the check shows that input without a duration sets it to 0.
        int32_t s = -1;
        EXPECT_EQ(ParseDuration(std::string_view(c.text), &s), c.used) << c.text;
        EXPECT_EQ(s, c.seconds) << c.text;
    }
    std::u16string t = u"1h30m  ,next";
    // 1h30m is 5400 seconds, and the blanks after it are taken too, leaving ",next".
    EXPECT_EQ(TakeDuration(&t, -1), 5400);
    EXPECT_EQ(t, u",next");
    EXPECT_EQ(TakeDuration(&t, -1), -1);
    std::string empty;
    EXPECT_EQ(TakeDuration(&empty, 60), 60);
}

TEST(Stringex, SplitAt) {
    // SplitAt returns the trimmed text before the first separator and cuts it, the separator and
    // the following blanks off t. With no separator left, it returns the trimmed rest and leaves t
    // empty.
    std::u16string t = u"  key = value = more ";
    EXPECT_EQ(SplitAt(&t, u'='), u"key");
    EXPECT_EQ(t, u"value = more ");
    EXPECT_EQ(SplitAt(&t, u'='), u"value");
    EXPECT_EQ(SplitAt(&t, u'='), u"more");
    EXPECT_EQ(t, u"");
    std::string a = ",x";
    // A leading separator gives an empty head.
    EXPECT_EQ(SplitAtA(&a, ','), "");
    EXPECT_EQ(a, "x");
}

TEST(Stringex, BlanksAndComments) {
    // Spaces, tabs and underscores are all removed.
    EXPECT_EQ(RemoveBlanks(std::string_view("NIE _ODT WARZAJ")), "NIEODTWARZAJ");
    EXPECT_EQ(RemoveBlanks(std::u16string_view(u"\tA_b c ")), u"Abc");
    // The text is cut at a ';' or '#' comment marker and trimmed, so a line that is only a comment
    // becomes empty.
    EXPECT_EQ(StripComment(std::string_view("NAME=1 ; note")), "NAME=1");
    EXPECT_EQ(StripComment(std::string_view("# whole line")), "");
    // Whichever marker comes first ends the text.
    EXPECT_EQ(StripComment(std::string_view("A=1 # x ; y")), "A=1");
    EXPECT_EQ(StripComment(std::u16string_view(u" plain ")), u"plain");
}

TEST(Stringex, PolishLetterRows) {
    // Plain letters keep their case.
    EXPECT_EQ(
        TranslateBytes(kPlainLetters,
                       "\xA5\xB9\xC6\xE6\xCA\xEA\xA3\xB3\xD1\xF1\xD3\xF3\x8C\x9C\x8F\x9F\xAF\xBF"),
        "AaCcEeLlNnOoSsZzZz");
    // 1250 to 852 and back (ą is B9 in 1250 and A5 in 852; Ł is A3 and 9D).
    EXPECT_EQ(TranslateChar(kCp1250To852, 0xB9), 0xA5);
    EXPECT_EQ(TranslateChar(kCp1250To852, 0xA3), 0x9D);
    EXPECT_EQ(TranslateChar(kCp852To1250, 0xA5), 0xB9);
    // The 18 letters go there and back unchanged.
    for (char ch :
         std::string("\xA5\xB9\xC6\xE6\xCA\xEA\xA3\xB3\xD1\xF1\xD3\xF3\x8C\x9C\x8F\x9F\xAF\xBF")) {
        // The cast keeps bytes above 127 from turning into negative char values before the lookup.
        const auto c = static_cast<uint8_t>(ch);
        // Each of the 18 bytes changes on the way out and comes back to itself on the way back.
        EXPECT_NE(TranslateChar(kCp1250To852, c), c);
        EXPECT_EQ(TranslateChar(kCp852To1250, TranslateChar(kCp1250To852, c)), c) << int{c};
    }
    EXPECT_EQ(
        TranslateBytes(kCp1250To852,
                       "\xA5\xB9\xC6\xE6\xCA\xEA\xA3\xB3\xD1\xF1\xD3\xF3\x8C\x9C\x8F\x9F\xAF\xBF"),
        "\xA4\xA5\x8F\x86\xA8\xA9\x9D\x88\xE3\xE4\xE0\xA2\x97\x98\x8D\xAB\xBD\xBE");
    // Upper case of the lower-case letters only.
    EXPECT_EQ(TranslateBytes(kUpperPolish, "\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF"),
              "\xA5\xC6\xCA\xA3\xD1\xD3\x8C\x8F\xAF");
    // A byte that is already upper case stays as it is.
    EXPECT_EQ(TranslateChar(kUpperPolish, 0xA5), 0xA5);
    // Other bytes, bytes below 128 and unknown rows never change.
    EXPECT_EQ(TranslateChar(kPlainLetters, 0xE9), 0xE9);
    EXPECT_EQ(TranslateChar(kCp1250To852, 'a'), 'a');
    // An unknown row number translates nothing.
    EXPECT_EQ(TranslateChar(7, 0xB9), 0xB9);
}

TEST(Stringex, ComparisonWithoutPolishLetters) {
    // Polish letters become plain Latin letters in both encodings, while other accented letters
    // such as é are left alone.
    EXPECT_EQ(TranslatePolishLetters(std::string_view("Zażółć gęślą jaźń ŻÓŁĆ")),
              "Zazolc gesla jazn ZOLC");
    EXPECT_EQ(TranslatePolishLetters(std::u16string_view(u"Łódź é")), u"Lodz é");
    // The keyword form is trimmed, stripped of blanks and underscores, and upper-cased.
    EXPECT_EQ(KeywordForm(std::string_view(" Nie_Odtwarzaj ")), "NIEODTWARZAJ");
    EXPECT_TRUE(SameKeyword(std::string_view("KAŻDY"), std::string_view("kazdy")));
    EXPECT_TRUE(
        SameKeyword(std::u16string_view(u"nie odtwarzaj"), std::u16string_view(u"NIEODTWARZAJ")));
    EXPECT_TRUE(
        SameKeyword(std::u16string_view(u"OkresCommit"), std::u16string_view(u"OKRES_COMMIT")));
    // The whole keyword must match; a shared ending is not enough.
    EXPECT_FALSE(SameKeyword(std::string_view("PAKUJ"), std::string_view("NIEPAKUJ")));
}

TEST(Stringex, UpperBaseName) {
    char buf[16];
    // The base name is the text after the last '\\', '/' or ':', without its extension,
    // upper-cased and cut to size - 1 characters. A size of 5 gives "MODU" plus the terminator.
    UpperBaseName(buf, 5, "C:\\prog\\module.dll");
    EXPECT_STREQ(buf, "MODU");
    UpperBaseName(buf, sizeof buf, "/usr/lib/libkelda.so");
    EXPECT_STREQ(buf, "LIBKELDA");
    UpperBaseName(buf, sizeof buf, "d:name");
    EXPECT_STREQ(buf, "NAME");
    // 0xC5 & 0x7F is 0x45 ('E'), 0x82 & 0x7F is 0x02, and 'x' becomes 'X'.
    UpperBaseName(buf, sizeof buf, "\xC5\x82x.dll");  // every byte cut to 7 bits
    EXPECT_STREQ(buf, "E\x02X");
    // A size of 1 leaves room only for the terminator, and a size of 0 writes nothing at all.
    UpperBaseName(buf, 1, "abc");
    EXPECT_STREQ(buf, "");
    buf[0] = 'q';
    UpperBaseName(buf, 0, "abc");
    EXPECT_EQ(buf[0], 'q');
}

TEST(Stringex, ByteOrder) {
    // These checks run at compile time, so the swaps are usable in constant expressions.
    // SwapHalves32 exchanges the two 16-bit halves and keeps the byte order inside each half.
    static_assert(Swap32(0x11223344u) == 0x44332211u);
    static_assert(SwapHalves32(0x11223344u) == 0x33441122u);
    static_assert(Swap16(0x1122) == 0x2211);
    EXPECT_EQ(Swap32(Swap32(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(SwapHalves32(0xFFFF0000u), 0x0000FFFFu);
}

}  // namespace
