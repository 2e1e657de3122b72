#include "platform/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "platform/CodePage.h"

namespace {

using platform::FormatA;
using platform::FormatW;

// Narrow and wide outputs of the same call must agree; every case checks both.
#define EXPECT_BOTH(expected, fmt, ...)                                           \
    do {                                                                          \
        EXPECT_EQ(FormatA(fmt, __VA_ARGS__), expected) << "narrow: " << fmt;      \
        EXPECT_EQ(platform::Utf16ToUtf8(FormatW(u"" fmt, __VA_ARGS__)), expected) \
            << "wide: " << fmt;                                                   \
    } while (0)

TEST(Format, IntegersOfTheDialect) {
    EXPECT_BOTH("42", "%d", 42);
    EXPECT_BOTH("-42", "%i", -42);
    EXPECT_BOTH("4294967295", "%u", -1);           // an int read as unsigned
    EXPECT_BOTH("-1", "%d", 4294967295u);          // and the reverse
    EXPECT_BOTH("-2147483648", "%ld", INT32_MIN);  // %ld is 32-bit here
    EXPECT_BOTH("4294967295", "%lu", UINT32_MAX);
    EXPECT_BOTH("-9223372036854775808", "%Ld", INT64_MIN);
    EXPECT_BOTH("9223372036854775807", "%I64d", INT64_MAX);
    EXPECT_BOTH("18446744073709551615", "%llu", UINT64_MAX);
    EXPECT_BOTH("18446744073709551615", "%I64u", UINT64_MAX);
    EXPECT_BOTH("12345678901", "%lld", int64_t{12345678901});
    EXPECT_BOTH("-5", "%I64d", -5);       // a 32-bit value to a 64-bit conversion
    EXPECT_BOTH("7", "%ld", int64_t{7});  // a 64-bit value that fits
    EXPECT_BOTH("ff FF 0xff 0XFF", "%x %X %#x %#X", 255, 255, 255, 255);
    EXPECT_BOTH("FFFFFFFF", "%X", -1);
    EXPECT_BOTH("FFFFFFFFFFFFFFFF", "%I64X", int64_t{-1});
    EXPECT_BOTH("17", "%o", 15);
    EXPECT_BOTH("65535", "%hu", -1);  // h converts as C does
    EXPECT_BOTH("-1", "%hd", 65535);
    EXPECT_BOTH("255", "%hhu", 511);
    EXPECT_BOTH("2026", "%4.4hu", uint16_t{2026});
    EXPECT_BOTH("65", "%d", 'A');  // a char promotes to its code
}

TEST(Format, WidthPrecisionAndFlags) {
    EXPECT_BOTH("[   42]", "[%5d]", 42);
    EXPECT_BOTH("[42   ]", "[%-5d]", 42);
    EXPECT_BOTH("[00042]", "[%05d]", 42);
    EXPECT_BOTH("[-0042]", "[%05d]", -42);
    EXPECT_BOTH("[  042]", "[%5.3d]", 42);  // precision turns off the 0 flag
    EXPECT_BOTH("[+42]", "[%+d]", 42);
    EXPECT_BOTH("[ 42]", "[% d]", 42);
    EXPECT_BOTH("[]", "[%.0d]", 0);
    EXPECT_BOTH("[0x00ff]", "[%#06x]", 255);
    EXPECT_BOTH("2026-01-05 07:08:09.045", "%4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u", 2026, 1, 5,
                7, 8, 9, 45);
    EXPECT_BOTH("[   ab]", "[%*s]", 5, "ab");
    EXPECT_BOTH("[ab   ]", "[%*s]", -5, "ab");
    EXPECT_BOTH("[abc]", "[%.*s]", 3, "abcdef");
    EXPECT_BOTH("[ 3.14]", "[%*.*f]", 5, 2, 3.14159);
}

TEST(Format, Doubles) {
    EXPECT_BOTH("3.141593", "%f", 3.14159265);
    EXPECT_BOTH("3.141593", "%lf", 3.14159265);
    EXPECT_BOTH("3", "%.0lf", 3.4);
    EXPECT_BOTH("2.5", "%.1lf", 2.45 + 0.01);
    EXPECT_BOTH("0.123", "%.3lg", 0.12345);
    EXPECT_BOTH("1.23e+05", "%.3lg", 123456.0);
    EXPECT_BOTH("1.500000e+00", "%e", 1.5);
    EXPECT_BOTH("1.5E+00", "%.1E", 1.5);
    EXPECT_BOTH("[   -1.50]", "[%8.2f]", -1.5);
    EXPECT_BOTH("[-0001.50]", "[%08.2f]", -1.5);
    EXPECT_BOTH("[+1.5]", "[%+.1f]", 1.5);
    EXPECT_BOTH("100", "%g", 100.0);
    EXPECT_BOTH("1e+20", "%g", 1e20);
    EXPECT_BOTH("5.000000", "%f", 5);  // an integer to a float conversion keeps its value
    EXPECT_BOTH("inf -inf nan", "%f %f %f", std::numeric_limits<double>::infinity(),
                -std::numeric_limits<double>::infinity(), std::nan(""));
    EXPECT_BOTH("[     inf]", "[%08f]", std::numeric_limits<double>::infinity());
    EXPECT_BOTH("INF", "%F", std::numeric_limits<double>::infinity());
    EXPECT_BOTH("0x1.8p+1", "%a", 3.0);
    // The largest double in fixed form does not overflow any buffer.
    EXPECT_EQ(FormatA("%.2f", std::numeric_limits<double>::max()).size(), 309u + 3u);
}

TEST(Format, StringsOfBothWidthsInBothDirections) {
    const std::string narrow = "Łódź";
    const std::u16string wide = u"Москва";
    // Wide into narrow output and narrow into wide output, by every spelling.
    for (const char* f : {"%s", "%hs", "%ls", "%S", "%ws"}) {
        EXPECT_EQ(FormatA(f, narrow), "Łódź") << f;
        EXPECT_EQ(FormatA(f, wide), "Москва") << f;
        EXPECT_EQ(FormatW(platform::Utf8ToUtf16(f), narrow), u"Łódź") << f;
        EXPECT_EQ(FormatW(platform::Utf8ToUtf16(f), wide), u"Москва") << f;
    }
    EXPECT_BOTH("a=x b=y c=z", "a=%s b=%s c=%s", "x", std::string_view("y"), u"z");
    const char* null_text = nullptr;
    EXPECT_BOTH("[(null)]", "[%s]", null_text);
    EXPECT_BOTH("[(nu]", "[%.3s]", null_text);
    // A fixed char field without a terminating zero is read only to its end.
    const char field[4] = {'A', 'B', 'C', 'D'};
    EXPECT_BOTH("ABCD|", "%s|", field);
    // A character beyond U+FFFF passes both ways as one character.
    EXPECT_EQ(FormatA("[%3s]", u"\U0001F600"), "[  \U0001F600]");
    EXPECT_EQ(FormatW(u"[%-3s]", "\U0001F600"), u"[\U0001F600  ]");
}

TEST(Format, PaddingCountsCharactersNotBytes) {
    // The layout of the archive-count listing: two names in 15 columns each.
    EXPECT_BOTH("[Żółć           |Ąę             ]", "[%-15s|%-15s]", "Żółć", u"Ąę");
    EXPECT_BOTH("[Журнал         ]", "[%-15s]", "Журнал");
    EXPECT_BOTH("[         Журнал]", "[%15s]", u"Журнал");
    EXPECT_BOTH("[Жур]", "[%.3s]", "Журнал");  // precision counts characters too
    EXPECT_BOTH("[    ą]", "[%5c]", u'ą');
    const std::string line = FormatA(" %-15s %-15s|", "Łańcuch", "Дисковый");
    EXPECT_EQ(platform::Utf8Length(line), 1 + 15 + 1 + 15 + 1u);
}

TEST(Format, CharactersAndPointers) {
    EXPECT_BOTH("D", "%c", 'D');
    EXPECT_BOTH("D", "%hc", 'D');
    EXPECT_BOTH("ą", "%c", u'ą');
    EXPECT_BOTH("ж", "%lc", 0x0436);  // an integer code point
    EXPECT_BOTH("Z", "%C", U'Z');
    EXPECT_BOTH("[x  ]", "[%-3c]", 'x');
    EXPECT_BOTH("\xEF\xBF\xBD", "%c", static_cast<char>(0xB9));  // a lone UTF-8 byte
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x12AB});
    const std::string digits(sizeof(void*) * 2 - 4, '0');
    EXPECT_BOTH("<" + digits + "12AB>", "<%p>", p);
    EXPECT_BOTH("<" + digits + "12AB>", "<%p>", 0x12ABu);  // a handle where a pointer stood
    EXPECT_BOTH("<" + std::string(sizeof(void*) * 2, '0') + ">", "<%p>", nullptr);
}

TEST(Format, PercentAndLiteralText) {
    EXPECT_BOTH("100% sure", "100%% sure", 0);
    EXPECT_EQ(FormatA("plain"), "plain");
    EXPECT_EQ(FormatW(u"zwykły tekst"), u"zwykły tekst");
    EXPECT_EQ(FormatA(u"Błąd %d", 5), "Błąd 5");      // wide format, narrow output
    EXPECT_EQ(FormatW("Ошибка %d", 5), u"Ошибка 5");  // narrow format, wide output
}

TEST(Format, BadPairsGiveVisibleMarkersNeverUndefinedBehaviour) {
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {FormatA("%d", "abc"), "%!d(string=abc)"},
        {FormatA("%s", 5), "%!s(int32=5)"},
        {FormatA("%s", 'x'), "%!s(char=x)"},
        {FormatA("%d", 1.5), "%!d(double=1.5)"},
        {FormatA("%ld", int64_t{5000000000}), "%!d(int64=5000000000)"},
        {FormatA("%u", uint64_t{1} << 33), "%!u(uint64=8589934592)"},
        {FormatA("%d %d", 1), "1 %!d(MISSING)"},
        {FormatA("%y", 1), "%!y(BADVERB)"},
        {FormatA("end %"), "end %!(NOVERB)"},
        {FormatA("end %-5"), "end %!(NOVERB)"},
        {FormatA("%n", 1), "%!n(UNSUPPORTED)"},
        {FormatA("%*d", "w", 1), "%!(BADWIDTH)1"},
        {FormatA("%c", -1), "%!c(int32=-1)"},
        {FormatA("%p", 1.0), "%!p(double=1)"},
        {FormatA("%x", static_cast<const void*>(nullptr)),
         "%!x(pointer=" + std::string(sizeof(void*) * 2, '0') + ")"},
        {FormatA("%f", "1.5"), "%!f(string=1.5)"},
        {FormatA("%d", 1, 2, 3), "1"},  // extra arguments are ignored, as in C
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(FormatW(u"%d", u"abc"), u"%!d(u16string=abc)");
}

TEST(Format, HostileWidthsAreClamped) {
    EXPECT_EQ(FormatA("%999999999999d", 1).size(), 4096u);
    EXPECT_EQ(FormatA("%.999999999999f", 1.0).size(), 2u + 4096u);
    EXPECT_EQ(FormatA("%*d", INT32_MIN, 1).size(), 4096u);
}

}  // namespace
