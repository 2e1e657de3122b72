#include "common/Hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::HashName;
using common::HashNameA;
using common::HashNameC;

TEST(Hash, GoldenValues) {
    struct Case {
        std::u16string name;
        uint32_t hash;
    };
    // Worked out by hand from the definition (FNV-1, multiply then XOR the
    // whole 16-bit unit), independently of this code.
    const Case cases[] = {
        {u"", 0xFFFFFFFFu},           {u"a", 0x050C5D7Eu},           {u"abc", 0x439C2F4Bu},
        {u"ABC", 0x634CAFEBu},        {u"Kocioł", 0x49D1256Cu},      {u"KOCIOŁ", 0x0C7EEE6Fu},
        {u"ZAŻÓŁĆ", 0x510BC115u},     {u"Температура", 0xAB7C6B1Bu}, {u"ТЕМПЕРАТУРА", 0xDB2EAD5Bu},
        {u"TEMP_01.PV", 0xD9D033C5u}, {u"\U0001F600", 0x14B54A86u},  // a surrogate pair hashes as
                                                                     // two units
    };
    for (const Case& c : cases)
        EXPECT_EQ(HashName(c.name), c.hash);
}

TEST(Hash, ZeroNeverOccurs) {
    // These three units drive FNV-1 to exactly 0; the hash must not give the
    // free-entry mark.
    const std::u16string zero{char16_t{0}, char16_t{45134}, char16_t{13113}};
    EXPECT_EQ(HashName(zero), 0xFFFFFFFFu);
    EXPECT_NE(HashName(u"x"), common::kFreeHash);
}

TEST(Hash, CaseInsensitiveHashUsesTheFixedUpperCase) {
    EXPECT_EQ(HashNameA(u"abc"), HashName(u"ABC"));
    EXPECT_EQ(HashNameA(u"abc"), 0x634CAFEBu);
    EXPECT_EQ(HashNameA(u"Kocioł"), 0x0C7EEE6Fu);  // the hash of KOCIOŁ
    EXPECT_EQ(HashNameA(u"zażółć"), 0x510BC115u);  // the hash of ZAŻÓŁĆ
    EXPECT_EQ(HashNameA(u"температура"), 0xDB2EAD5Bu);
    EXPECT_EQ(HashNameA(u""), 0xFFFFFFFFu);
    EXPECT_EQ(HashNameA(std::u16string{0, 45134, 13113}), 0xFFFFFFFFu);
}

TEST(Hash, EightBitNamesHashLikeTheirUtf16Form) {
    EXPECT_EQ(HashNameC("Kocioł"), 0x0C7EEE6Fu);
    EXPECT_EQ(HashNameC("температура"), 0xDB2EAD5Bu);
    EXPECT_EQ(HashNameC(""), 0xFFFFFFFFu);
    EXPECT_EQ(HashNameA(std::string_view("abc")), HashNameC("ABC"));
}

}  // namespace
