/*
 * Tests the module-wide helpers: version numbers taken from the build header, the module file's
 * date as a day number, single-character conversion between 8-bit and UTF-16, general-format float
 * text and the process-wide decimal separator. The separator test changes global state and sets it
 * back to '.' at its end, so float tests that run later in the same process still see the default.
 */
#include "common/Brlibdef.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "KeldaVersion.h"

namespace {

using common::FloatToText;
using common::ModuleVersion;

TEST(Brlibdef, ModuleVersionComesFromTheBuild) {
    EXPECT_EQ(ModuleVersion::Major(), 6);
    EXPECT_EQ(ModuleVersion::Minor(), 0);
    // The version word holds the major number above the minor: major 6 and minor 0 give 0x600.
    EXPECT_EQ(ModuleVersion::VersionWord(), 0x600u);
    EXPECT_EQ(ModuleVersion::Release(), KELDA_VERSION_RELEASE_NUM);
    EXPECT_EQ(ModuleVersion::Build(), KELDA_VERSION_BUILD_NUM);
    EXPECT_EQ(ModuleVersion::Info().signature, 0xFEEF04BDu);
    EXPECT_EQ(ModuleVersion::Info().product_version_ms, ModuleVersion::Info().file_version_ms);
}

TEST(Brlibdef, ModuleFileDateIsTheFilesAge) {
    ASSERT_FALSE(ModuleVersion::ModulePath().empty());
    const double date = ModuleVersion::FileDate();
    // Turns the current Unix time into a day number: seconds over 86400 give days, and 25569 is
    // added to put them on the same scale as FileDate.
    const double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
    EXPECT_GT(date, 43831.0);  // after 2020-01-01
    // The file cannot be newer than now; one second of slack covers rounding in the two values.
    EXPECT_LE(date, now + 1.0 / 86400.0);
}

TEST(Brlibdef, CharacterMapping) {
    EXPECT_EQ(common::AnsiToWideChar('A'), u'A');
    // A byte that is no character by itself maps to 0 rather than to a replacement character.
    EXPECT_EQ(common::AnsiToWideChar(static_cast<char>(0xC5)), 0);  // a UTF-8 lead byte
    EXPECT_EQ(common::WideToAnsiChar(u','), ',');
    // A character with no 8-bit form comes back as '?'.
    EXPECT_EQ(common::WideToAnsiChar(u'ą'), '?');
}

TEST(Brlibdef, FloatToTextGeneralFormat) {
    struct Case {
        double value;
        const char* text;
    };
    // General format keeps at most 15 significant digits. It writes plain decimals from 1E-5 up to
    // below 1E15 and exponent form outside that range, with an uppercase E and no plus sign or
    // leading zeros in the exponent.
    const Case cases[] = {
        {0.0, "0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {1e14, "100000000000000"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {123456789012345678.0, "1.23456789012346E17"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {-1.25e-7, "-1.25E-7"},
        {999999999999999.9, "1E15"},  // rounding to 15 digits carries into a new digit
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatToText(c.value), c.text) << c.value;
    // Non-finite values have fixed uppercase texts.
    EXPECT_EQ(FloatToText(std::numeric_limits<double>::quiet_NaN()), "NAN");
    EXPECT_EQ(FloatToText(-std::numeric_limits<double>::infinity()), "-INF");
}

// The separator is global: it starts as '.', and both the char and the wide setters change what
// FloatToText writes.
TEST(Brlibdef, DecimalSeparatorIsProcessWide) {
    ASSERT_EQ(common::GetDecimalSeparator(), u'.');
    common::SetDecimalSeparator(',');
    EXPECT_EQ(common::GetDecimalSeparatorA(), ',');
    EXPECT_EQ(FloatToText(0.5), "0,5");
    // A byte that maps to no character is refused, and the previous separator stays.
    common::SetDecimalSeparator(static_cast<char>(0xB7));  // no character by itself
    EXPECT_EQ(common::GetDecimalSeparator(), u',');
    // Restores the default so that later tests in the process see '.'.
    common::SetDecimalSeparatorW(u'.');
    EXPECT_EQ(FloatToText(0.5), "0.5");
}

}  // namespace
