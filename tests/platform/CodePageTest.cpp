#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "platform/ScopedState.h"

namespace {

using namespace platform;

TEST(CodePage, Utf8RoundTripIncludingSurrogatePairs) {
    const std::u16string wide = u"Zażółć gęślą jaźń / Съешь же ещё / \U0001F600 / €";
    const std::string narrow = Utf16ToUtf8(wide);
    EXPECT_EQ(narrow, "Zażółć gęślą jaźń / Съешь же ещё / \U0001F600 / €");
    EXPECT_EQ(Utf8ToUtf16(narrow), wide);
    EXPECT_EQ(Utf8Length(narrow), Utf16Length(wide));
    EXPECT_EQ(Utf16Length(u"\U0001F600"), 1u);
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(CodePage, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"a\x80z", u"a\uFFFDz"},                            // stray continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
        {"\xE2\x82z", u"\uFFFDz"},                          // truncated in the middle
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in.size();
    // Lone surrogates of UTF-16 become U+FFFD in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800, u'b', 0xDC00}),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(CodePage, IncrementalDecoderJoinsCharactersSplitAcrossPieces) {
    const std::string text = "ą€\U0001F600x";
    // Every way of cutting the text into two pieces decodes the same.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Decoder d;
        std::u16string out;
        d.Feed(std::string_view(text).substr(0, cut), out);
        d.Feed(std::string_view(text).substr(cut), out);
        d.Finish(out);
        EXPECT_EQ(out, u"ą€\U0001F600x") << "cut at " << cut;
        EXPECT_EQ(d.Pending(), 0u);
    }
    // One byte at a time.
    Utf8Decoder d;
    std::u16string out;
    for (char c : text)
        d.Feed(std::string_view(&c, 1), out);
    d.Finish(out);
    EXPECT_EQ(out, u"ą€\U0001F600x");
    // A stream that ends inside a character reports it once.
    Utf8Decoder cut;
    std::u16string tail;
    cut.Feed("ab\xE2\x82", tail);
    EXPECT_EQ(cut.Pending(), 2u);
    cut.Finish(tail);
    EXPECT_EQ(tail, u"ab\uFFFD");
    // A broken sequence is not held back waiting for more.
    Utf8Decoder broken;
    std::u16string b;
    broken.Feed("\xE2z", b);
    EXPECT_EQ(b, u"\uFFFDz");
    EXPECT_EQ(broken.Pending(), 0u);
}

TEST(CodePage, Utf8PrefixNeverCutsACharacter) {
    EXPECT_EQ(Utf8Prefix("Łódź", 1), "");
    EXPECT_EQ(Utf8Prefix("Łódź", 2), "Ł");
    EXPECT_EQ(Utf8Prefix("Łódź", 4), "Łó");
    EXPECT_EQ(Utf8Prefix("Łódź", 5), "Łód");
    EXPECT_EQ(Utf8Prefix("Łódź", 100), "Łódź");
    EXPECT_EQ(Utf8Prefix("ab", 0), "");
}

TEST(CodePage, SingleByteTablesDecodeThePublishedCharacters) {
    struct Case {
        uint32_t cp;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        // Message 2 of the Polish table and message 4 in Polish and Russian.
        {1250, "\x42\xB3\xEA\x64\x6E\x61", u"Błędna"},
        {1250, "\x64\x7A\x69\x65\xF1", u"dzień"},
        {1250, "\xA5\xB9\xC6\xE6\xCA\xEA\xA3\xB3\xD1\xF1\xD3\xF3\x8C\x9C\x8F\x9F\xAF\xBF",
         u"ĄąĆćĘęŁłŃńÓóŚśŹźŻż"},
        {1251, "\xE4\xE5\xED\xFC", u"день"},
        {1251, "\xC0\xDF\xE0\xFF\xA8\xB8\x80\xB9", u"АЯаяЁёЂ№"},
        {1252, "\x80\x8A\x9F\xC4\xE9\xFF", u"€ŠŸÄéÿ"},
        {1252, "\x81\x8D", u"\u0081\u008D"},  // undefined bytes map to C1 controls
        {65001, "ż", u"ż"},
    };
    for (const Case& c : cases) {
        std::u16string out;
        ASSERT_TRUE(DecodeCodePage(c.cp, c.bytes, &out)) << c.cp;
        EXPECT_EQ(out, c.text) << c.cp;
        std::string back;
        bool used_default = true;
        ASSERT_TRUE(EncodeCodePage(c.cp, c.text, &back, '?', &used_default));
        EXPECT_EQ(back, c.bytes) << c.cp;
        EXPECT_FALSE(used_default);
    }
}

TEST(CodePage, EveryByteOfEveryTableRoundTrips) {
    for (uint32_t cp : {1250u, 1251u, 1252u}) {
        for (int b = 0; b < 256; ++b) {
            const std::string one(1, static_cast<char>(b));
            std::u16string wide;
            ASSERT_TRUE(DecodeCodePage(cp, one, &wide));
            ASSERT_EQ(wide.size(), 1u);
            std::string back;
            ASSERT_TRUE(EncodeCodePage(cp, wide, &back));
            EXPECT_EQ(back, one) << cp << " byte " << b;
        }
    }
}

TEST(CodePage, UnmappableCharactersAndUnknownCodePages) {
    std::string out;
    bool used_default = false;
    ASSERT_TRUE(EncodeCodePage(1250, u"Жa", &out, '?', &used_default));
    EXPECT_EQ(out, "?a");
    EXPECT_TRUE(used_default);
    ASSERT_TRUE(EncodeCodePage(1251, u"\U0001F600", &out, '#'));
    EXPECT_EQ(out, "#");  // a surrogate pair is one character
    std::u16string wide = u"keep";
    EXPECT_FALSE(DecodeCodePage(852, "x", &wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(EncodeCodePage(437, u"x", &out));
    EXPECT_FALSE(IsCodePageSupported(852));
    EXPECT_TRUE(IsCodePageSupported(kAnsiCodePage));
    EXPECT_EQ(CodePageByteToChar(999, 0x41), 0);
}

TEST(CodePage, FixedUpperCaseTable) {
    EXPECT_EQ(UpperCase(u"zażółć gęślą jaźń"), u"ZAŻÓŁĆ GĘŚLĄ JAŹŃ");
    EXPECT_EQ(UpperCase(u"съешь же ещё этих ёлок ђ"), u"СЪЕШЬ ЖЕ ЕЩЁ ЭТИХ ЁЛОК Ђ");
    EXPECT_EQ(UpperCase(u"éàÿ straße"), u"ÉÀŸ STRAßE");  // ß has no one-unit capital
    EXPECT_EQ(UpperCase(u"αβγ ς"), u"ΑΒΓ Σ");
    EXPECT_EQ(UpperChar(u'i'), u'I');  // never the Turkish dotted capital
    EXPECT_EQ(UpperChar(0x0131), u'I');
    EXPECT_EQ(UpperChar(u'1'), u'1');
    EXPECT_EQ(UpperChar(0x00F7), 0x00F7);  // division sign is no letter
    EXPECT_EQ(LowerCase(u"ŁÓDŹ МОСКВА"), u"łódź москва");
    EXPECT_EQ(UpperCaseUtf8("żółw ёж"), "ŻÓŁW ЁЖ");
    EXPECT_EQ(UpperCaseUtf8("a\xFFz"), "A\xFFZ");  // malformed bytes pass untouched
    // Upper and lower case are each other's inverse on every cased pair,
    // apart from the few letters that fold into another's capital.
    int pairs = 0;
    for (char32_t c = 0; c < 0x10000; ++c) {
        const auto u = static_cast<char16_t>(c);
        const char16_t up = UpperChar(u);
        if (up == u) continue;
        ++pairs;
        if (c == 0x00B5 || c == 0x0131 || c == 0x017F || c == 0x03C2) continue;
        EXPECT_EQ(LowerChar(up), u) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_GT(pairs, 290);  // Latin, Greek and Cyrillic letters all covered
}

TEST(CodePage, CompareNoCase) {
    EXPECT_EQ(CompareNoCase(u"Łódź", u"ŁÓDŹ"), 0);
    EXPECT_EQ(CompareNoCase("Łódź", "ŁÓDŹ"), 0);
    EXPECT_EQ(CompareNoCase("москва", "МОСКВА"), 0);
    EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(CompareNoCase(u"abcd", u"ABC"), 0);
    EXPECT_LT(CompareNoCase("", "a"), 0);
}

// The table must not follow the process locale: names are upper-cased and
// hashed into archive files. glibc's own towupper does change with LC_ALL (it
// leaves 'ą' alone in the C locale), ours must not.
TEST(CodePage, UpperCaseIgnoresTheProcessLocale) {
    const std::u16string sample = u"iıąćęłńóśźżабвгдеёжзийклмнопрстуфхцчшщъыьэюяé";
    const std::u16string expected = UpperCase(sample);
    const char* saved = std::setlocale(LC_ALL, nullptr);
    const std::string restore = saved != nullptr ? saved : "C";
    // The process locale and LC_ALL go back as they were, however the test ends.
    const kelda_test::AtScopeEnd locale([&restore] { std::setlocale(LC_ALL, restore.c_str()); });
    kelda_test::ScopedEnv env;
    int tried = 0;
    for (const char* name :
         {"C", "POSIX", "C.UTF-8", "tr_TR.UTF-8", "pl_PL.UTF-8", "ru_RU.CP1251"}) {
        env.Set("LC_ALL", name);
        if (std::setlocale(LC_ALL, "") == nullptr) continue;
        ++tried;
        EXPECT_EQ(UpperCase(sample), expected) << name;
        EXPECT_EQ(UpperChar(u'i'), u'I') << name;
        EXPECT_EQ(UpperCaseUtf8("ą"), "Ą") << name;
    }
    std::setlocale(LC_ALL, "C");
    // In the C locale the C library leaves non-ASCII letters alone.
    EXPECT_EQ(std::towupper(L'\u0105'), static_cast<wint_t>(L'\u0105'));
    EXPECT_EQ(UpperChar(0x0105), 0x0104);
    EXPECT_GE(tried, 2);
}

}  // namespace
