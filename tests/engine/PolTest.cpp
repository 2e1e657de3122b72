// Letter folding of configuration keys.
#include "engine/Pol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelda::FoldChar;
using kelda::FoldPolish;
using kelda::PolishFold;

TEST(Pol, FoldsTheEighteenPolishLettersOfUtf8) {
    EXPECT_EQ(FoldPolish("Ścieżka"), "Sciezka");
    EXPECT_EQ(FoldPolish("ĄĆĘŁŃÓŚŹŻąćęłńóśźż"), "ACELNOSZZacelnoszz");
    EXPECT_EQ(FoldPolish(""), "");
    // Other letters and ASCII pass unchanged.
    EXPECT_EQ(FoldPolish("Čeština é ß Ж plain_Key 1"), "Čeština é ß Ж plain_Key 1");
}

TEST(Pol, CodePageTableOnlyForBytesOutsideUtf8) {
    // 'Ź' is C5 B9 in UTF-8, and B9 alone is 'ą' in code page 1250: the
    // letter must fold to 'Z', not to a broken byte and an 'a'.
    EXPECT_EQ(FoldPolish("\xC5\xB9r\xC3\xB3" "d\xC5\x82o"), "Zrodlo");
    // A key written in code page 1250: "Ścieżka" as single bytes.
    EXPECT_EQ(FoldPolish("\x8C" "cie\xBF" "ka"), "Sciezka");
    // Bytes of code page 1250 that are not Polish letters stay.
    EXPECT_EQ(FoldPolish("\xE9\x8A"), "\xE9\x8A");
}

TEST(Pol, FoldCharTable) {
    const auto& table = PolishFold();
    EXPECT_EQ(FoldChar(table, 'a'), 'a');
    EXPECT_EQ(FoldChar(table, 0x7F), 0x7F);
    EXPECT_EQ(FoldChar(table, 0xA5), 'A');  // Ą
    EXPECT_EQ(FoldChar(table, 0xB9), 'a');  // ą
    EXPECT_EQ(FoldChar(table, 0xA3), 'L');  // Ł
    EXPECT_EQ(FoldChar(table, 0x9F), 'z');  // ź
    int changed = 0;
    for (int b = 0x80; b < 0x100; ++b)
        changed += FoldChar(table, static_cast<uint8_t>(b)) != b ? 1 : 0;
    EXPECT_EQ(changed, 18);
}

}  // namespace
