// Peer-supplied names made fit for a log line: control bytes and bytes that
// are no valid UTF-8 escaped, every valid printable character kept.
#include "common/Printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelda::Printable;

TEST(Printable, EscapesControlBytesAndInvalidUtf8AndKeepsTheRest) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"BETA", "BETA"},
        {"X\nFAKE: line", "X\\x0aFAKE: line"},
        {"\r\t", "\\x0d\\x09"},
        {"\x1b[31mRED", "\\x1b[31mRED"},
        {std::string("A\0B", 3), "A\\x00B"},
        {"DEL\x7f", "DEL\\x7f"},
        {"back\\slash ~", "back\\slash ~"},
        // Valid UTF-8 of two, three and four bytes stays.
        {"Łódź", "Łódź"},
        {"Москва", "Москва"},
        {"€ 中", "€ 中"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0, the first printable after the C1 controls
        // The C1 controls (U+0080-U+009F), one of them the 8-bit CSI.
        {"\xc2\x9b;m", "\\xc2\\x9b;m"},
        {"\xc2\x80", "\\xc2\\x80"},
        // Bytes of no valid sequence: a lone continuation byte, a cut
        // sequence, an overlong form, a surrogate, a byte never in UTF-8,
        // a code point above U+10FFFF.
        {"a\x80z", "a\\x80z"},
        {"\xc5", "\\xc5"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xff", "\\xff"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // A cut sequence does not swallow the character behind it.
        {"\xe2\x82Q", "\\xe2\\x82Q"},
        {"\xe2\n", "\\xe2\\x0a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Printable(c.in), c.out) << c.out;
}

// Whatever the bytes, the result holds no control byte and no invalid UTF-8.
TEST(Printable, EveryByteValueGivesAPrintableLine) {
    for (int b = 0; b < 256; ++b) {
        const std::string in = {'<', static_cast<char>(b), '>'};
        const std::string out = Printable(in);
        for (char c : out) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << b;
        }
        EXPECT_EQ(Printable(out), out) << b;  // escaped once, it needs nothing more
        if (b >= 0x20 && b < 0x7F)
            EXPECT_EQ(out, in) << b;
        else
            EXPECT_EQ(out.size(), in.size() + 3) << b;
    }
}

}  // namespace
