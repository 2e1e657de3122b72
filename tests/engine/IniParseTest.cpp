// The value parsers and the lexer of the configuration reader, fed with
// main-section values (keyword mode) and with text through a file reader.
#include "engine/Ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Settings.h"
#include "storage/LogCapture.h"

namespace {

using kelda::Ini;
using kelda_test::LogCapture;

// Fixture whose reader `ini` is reused by every value of a test, and whose settings are restored
// on both entry and exit so that a change such as the one the versions test makes to
// `config_version` cannot reach the next test.
class IniParse : public ::testing::Test {
protected:
    IniParse() { kelda::RestoreSettingsForTest(); }
    ~IniParse() override { kelda::RestoreSettingsForTest(); }

    // Makes a value current in keyword mode.
    Ini& Value(const std::string& value, const std::string& key = "Key") {
        // Keyword mode is raised only while the depth is still 0, so feeding several values into
        // the same reader leaves it one level deep instead of raising it once per value.
        if (ini.KeywordDepth() == 0) ini.RaiseKeywordMode();
        ini.SetCurrent(key, value);
        return ini;
    }
    // The error lines logged so far, then forgotten.
    std::vector<std::string> Errors() {
        // Each call hands back the lines logged since the previous call and then clears them, so
        // every case of a table checks only the messages it caused itself.
        std::vector<std::string> out = log.LogLines();
        log.Clear();
        return out;
    }

    // Members are built in the order they are declared and destroyed in reverse, so the capture
    // exists before `ini` is made and is still running while `ini` is torn down.
    LogCapture log;
    Ini ini;
};

struct YesNoCase {
    const char* value;
    int32_t expected;
    const char* error;  // null: none
};

// Yes and TAK give 1, and nIE and No give 0, in any letter case. 1 and 0 give themselves. Any
// other text, including a bare Y, a longer phrase or the empty value, returns the given default 0
// and logs one line that quotes the value and then the current "[Key = value]".
TEST_F(IniParse, YesNoFormsInBothLanguages) {
    const YesNoCase cases[] = {
        {"yes", 1, nullptr},
        {"TAK", 1, nullptr},
        {"1", 1, nullptr},
        {"nIE", 0, nullptr},
        {"No", 0, nullptr},
        {"0", 0, nullptr},
        {"Y", 0, "You must give Yes/No (given:Y) [Key = Y]"},
        {"Yes please", 0, "You must give Yes/No (given:Yes please) [Key = Yes please]"},
        {"", 0, "You must give Yes/No (given:) [Key = ]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(c.value).GetYesNo(0), c.expected) << c.value;
        const auto errors = Errors();
        if (c.error) {
            EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.value;
        } else {
            EXPECT_TRUE(errors.empty()) << c.value;
        }
    }
    // The three refused cases (Y, Yes please and the empty value) add up in the reader's own
    // count, which is kept even though `Errors()` has cleared the log after each case.
    EXPECT_EQ(ini.ErrorCount(), 3);
}

struct IntCase {
    const char* value;
    int16_t expected;
    const char* error;
};

// `GetInt(9999, -2, 2)` returns the default 9999 on any failure. No digits gives "No number
// given", and a number outside [-2,2] gives the range message, even 70000, which does not fit 16
// bits at all.
TEST_F(IniParse, BoundedIntegers) {
    const std::string huge(127, '9');
    const IntCase cases[] = {
        {"3", 9999, "Value out of range [-2,2] [Key = 3]"},
        {"-2", -2, nullptr},
        {"2", 2, nullptr},
        {"+1x", 1, nullptr},  // text after the number is not looked at
        {"x", 9999, "No number given [Key = x]"},
        {"-", 9999, "No number given [Key = -]"},
        {"70000", 9999, "Value out of range [-2,2] [Key = 70000]"},
        {"-70000", 9999, "Value out of range [-2,2] [Key = -70000]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(c.value).GetInt(9999, -2, 2), c.expected) << c.value;
        const auto errors = Errors();
        if (c.error) {
            EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.value;
        } else {
            EXPECT_TRUE(errors.empty()) << c.value;
        }
    }
    // A number of 127 digits does not fit anything and is out of range.
    EXPECT_EQ(Value(huge).GetInt(7, 0, 32767), 7);
    EXPECT_EQ(Errors().size(), 1u);
}

struct TimeCase {
    const char* value;
    int32_t expected;
    bool error;
};

// `GetTime` adds up number and unit pairs in seconds, with d = 86400, h or g = 3600, m = 60 and s
// = 1, in either case. For example, 1d1h1m1s = 86400 + 3600 + 60 + 1 = 90061. 24855d = 2147472000
// still fits INT32_MAX (2147483647), but 24856d = 2147558400 does not, so it returns the default
// 60 and logs an error.
TEST_F(IniParse, DurationsOfReadTime) {
    const TimeCase cases[] = {
        {"2m", 120, false},
        {"1d1h1m1s", 90061, false},
        {"1g", 3600, false},  // the Polish hour letter
        {"1H30M", 5400, false},
        {"90", 90, false},
        {"15s", 15, false},
        {"15 s", 15, false},   // the unit after a blank is not read
        {"1d 2h", 86400, false},  // no blanks between the parts
        {"5x", 5, false},      // an unknown letter counts as seconds
        {"h", 60, true},       // a bare unit
        {"", 60, true},
        {"99999999999", 60, true},  // too large for a 32-bit number
        {"30000d", 60, true},       // a sum beyond 32 bits
        {"24856d", 60, true},
        {"24855d", 24855 * 86400, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(c.value).GetTime(60), c.expected) << c.value;
        const auto errors = Errors();
        if (c.error) {
            // Each failed time logs exactly one line, and it always has this text followed by the
            // whole value as given.
            EXPECT_EQ(errors, std::vector<std::string>{"Error in time specification [Key = " +
                                                       std::string(c.value) + "]"})
                << c.value;
        } else {
            EXPECT_TRUE(errors.empty()) << c.value;
        }
    }
}

// `ReadTime` returns 0 after taking the 5 as seconds. It does not consume the letter it does not
// know, so GetChar yields 'x' next, followed by the value's line end.
TEST_F(IniParse, UnknownUnitLetterIsPushedBack) {
    int32_t seconds = 0;
    EXPECT_EQ(Value("5x").ReadTime(&seconds), 0);
    EXPECT_EQ(seconds, 5);
    EXPECT_EQ(ini.GetChar(), 'x');
    EXPECT_EQ(ini.GetChar(), '\n');
}

// `ReadFloat` returns 0 or -1 and logs nothing either way. D counts as an exponent letter (2D3 is
// 2000), and a sign or a lone point on one side is accepted. A trailing blank refuses the whole
// text, while a comma only ends the token.
TEST_F(IniParse, FloatsAcceptedAndRefused) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    const Case cases[] = {
        {"6.12", true, 6.12f},  {"-1.5e3", true, -1500.0f}, {".5", true, 0.5f},
        {"5.", true, 5.0f},     {"+2", true, 2.0f},         {"2D3", true, 2000.0f},
        {"1E-2", true, 0.01f},  {".", false, 0},            {"1e", false, 0},
        {"1.2 ", false, 0},     {"abc", false, 0},          {"1.2.3", false, 0},
        {"", false, 0},         {"1,5", true, 1.0f},  // the comma ends the token
    };
    for (const auto& c : cases) {
        // Starting at -7 lets the table tell a refusal that writes 0 apart from one that leaves
        // the variable untouched.
        float v = -7.0f;
        EXPECT_EQ(Value(c.text).ReadFloat(&v), c.ok ? 0 : -1) << c.text;
        EXPECT_FLOAT_EQ(v, c.value) << c.text;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(IniParse, CommaIsNotConsumedByReadFloat) {
    float v = 0;
    // After the number, exactly one comma is consumed. A second `SkipComma` sees '2', returns
    // false and leaves the '2' to be read.
    EXPECT_EQ(Value("1.5,2").ReadFloat(&v), 0);
    EXPECT_TRUE(ini.SkipComma());
    EXPECT_FALSE(ini.SkipComma());
    EXPECT_EQ(ini.GetChar(), '2');
}

TEST_F(IniParse, Versions) {
    struct Case {
        const char* text;
        uint16_t word;  // 0: refused
    };
    const Case cases[] = {{"6.12", 0x060C}, {"6.1", 0x060A}, {"127", 0x7F00},
                          {"1", 0x0100},    {"5.0", 0x0500}, {"0.9", 0},
                          {"127.5", 0},     {"x", 0},        {"6.12x", 0}};
    for (const auto& c : cases) {
        // Resetting to 0x0123 before every case means an unchanged value after a refusal proves
        // that the refused text did not write the setting.
        kelda::Settings().config_version.Set(0x0123);
        Value(c.text).GetVersion();
        const auto errors = Errors();
        if (c.word != 0) {
            EXPECT_EQ(kelda::Settings().config_version.Get(), c.word) << c.text;
            EXPECT_TRUE(errors.empty()) << c.text;
        } else {
            EXPECT_EQ(kelda::Settings().config_version.Get(), 0x0123) << c.text;
            EXPECT_EQ(errors, std::vector<std::string>{"Wrong ini file version declaration [Key = " +
                                                       std::string(c.text) + "]"});
        }
    }
}

// Each field is cut at the next comma and trimmed. Two commas in a row give an empty field, and an
// emptied string keeps giving "". `NextField` removes its whole separator (here ":=") along with
// the field.
TEST_F(IniParse, CommaFields) {
    std::string s = " a , b,,c";
    EXPECT_EQ(Ini::NextCommaField(&s), "a");
    EXPECT_EQ(Ini::NextCommaField(&s), "b");
    EXPECT_EQ(Ini::NextCommaField(&s), "");
    EXPECT_EQ(Ini::NextCommaField(&s), "c");
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(Ini::NextCommaField(&s), "");
    std::string t = "x:=y:=z";
    EXPECT_EQ(Ini::NextField(&t, ":="), "x");
    EXPECT_EQ(t, "y:=z");
}

// Blanks, tabs, CR and LF are trimmed, but the 0xA0 byte counts as text, so it stays at both ends.
// An all-blank string trims to nothing.
TEST_F(IniParse, TrimBlanksStopsAtEightBitCharacters) {
    EXPECT_EQ(Ini::TrimBlanks(" \t ab c \r\n"), "ab c");
    EXPECT_EQ(Ini::TrimBlanks("\xA0x\xA0"), "\xA0x\xA0");
    EXPECT_EQ(Ini::TrimBlanks("   "), "");
}

// Underscores and blanks drop out of a key. The 5000-character key comes back whole plus x, so
// nothing is cut. `IsKeyword` ignores letter case but needs the whole keyword: apidia does not
// match.
TEST_F(IniParse, NormalizedKeysHaveNoLengthLimit) {
    EXPECT_EQ(Ini::NormalizeKey("Log_File"), "LogFile");
    EXPECT_EQ(Ini::NormalizeKey("Log File"), "LogFile");
    const std::string longer(5000, 'k');
    EXPECT_EQ(Ini::NormalizeKey(longer + "_x"), longer + "x");
    EXPECT_TRUE(Ini::IsKeyword("apidiag", "APIDiag"));
    EXPECT_FALSE(Ini::IsKeyword("apidia", "APIDiag"));
}

// The number token is at most 127 characters long. The 127 zeros read as 0, and the 128th
// character, '7', is left for `GetChar`. 2147483648 is INT32_MAX + 1, so it fails with -1 and
// leaves `v` as it was, while INT32_MIN itself is read.
TEST_F(IniParse, NumberOf127DigitsIsReadWhole) {
    int32_t v = -1;
    EXPECT_EQ(Value(std::string(127, '0') + "7").ReadLong(&v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ini.GetChar(), '7');
    // A number beyond 32 bits is a failed read.
    EXPECT_EQ(Value("2147483648").ReadLong(&v), -1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Value("-2147483648").ReadLong(&v), 0);
    EXPECT_EQ(v, INT32_MIN);
}

TEST_F(IniParse, EightBitCharacterAfterANumberIsReadAgainUnchanged) {
    int32_t v = 0;
    EXPECT_EQ(Value("12\xC5\x81").ReadLong(&v), 0);
    EXPECT_EQ(v, 12);
    // Bytes above 0x7F come back from `GetChar` as values 0xC5 and 0x81, not as negative numbers.
    EXPECT_EQ(ini.GetChar(), 0xC5);
    EXPECT_EQ(ini.GetChar(), 0x81);
}

TEST_F(IniParse, ReadSetModes) {
    Value("abc,def");
    // A set starting with ^ reads every character not in the rest of the set, so "^," reads up to
    // the comma and pushes the comma back. A count stops the read without pushing anything back,
    // and a null set reads nothing.
    EXPECT_EQ(ini.ReadSet("^,", 100), 3u);
    EXPECT_EQ(ini.Token(), "abc");
    EXPECT_EQ(ini.GetChar(), ',');
    EXPECT_EQ(ini.ReadSet("fed", 2), 2u);
    EXPECT_EQ(ini.Token(), "de");
    EXPECT_EQ(ini.GetChar(), 'f');  // stopped by the count: nothing pushed back
    EXPECT_EQ(ini.ReadSet(nullptr, 10), 0u);
    EXPECT_EQ(ini.GetChar(), '\n');
    EXPECT_EQ(ini.GetChar(), '\n');  // a value ends in line ends
}

// Outside keyword mode the file reader feeds the lexer. `ExpectEqual` consumes one '='. The next
// call finds 'x', logs one line tagged with the current key and value, and leaves the 'x' to be
// read.
TEST_F(IniParse, ExpectEqualOutsideKeywordMode) {
    std::string text = "=x";
    size_t i = 0;
    // Bytes are handed over as unsigned values, and 0 marks the end of the text.
    ini.SetFileReader([&]() -> int32_t {
        return i < text.size() ? static_cast<unsigned char>(text[i++]) : 0;
    });
    ini.SetCurrent("K", "V");
    ini.OpenSource("cfg.txt");
    EXPECT_EQ(ini.GetChar(), '\n');  // a file starts with an empty line
    EXPECT_TRUE(ini.ExpectEqual());
    EXPECT_FALSE(ini.ExpectEqual());
    EXPECT_EQ(Errors(), std::vector<std::string>{"= expected after  [K = V]"});
    EXPECT_EQ(ini.GetChar(), 'x');
}

// Characters of a value through the lexer, up to the first line end.
std::string Lexed(Ini& ini) {
    // The cap of 1000 characters keeps a lexer that never reaches a line end from hanging the
    // test. A value below 1 (the end) or '\n' stops the reading.
    std::string out;
    for (int n = 0; n < 1000; ++n) {
        const int32_t c = ini.GetChar();
        if (c < 1 || c == '\n') break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

TEST_F(IniParse, LexerDropsCommentsAndQuotesOutsideQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc;comment", "abc"},
        {"abc # comment", "abc "},
        {"\"a;b#c\"d", "a;b#cd"},
        {"x\ty", "x y"},
        {"a\\b", "a\\b"},
        {"a\\#b", "a\\"},
        {"\"a\\\"b", "a\\b"},  // a held '\' goes first inside quotes
        {"a\r\nb", "a"},
        {"\"#\"x", "#x"},
        {"a\\", "a"},  // a '\' at the end of the input is dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lexed(Value(c.first)), c.second) << c.first;
}

TEST_F(IniParse, EveryValueStartsWithAFreshLexer) {
    // An empty value reads as an empty line and leaves no end behind.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Value("").GetChar(), '\n');
    // Three empty values in a row still give a line end, and reading again after them gives
    // another.
    EXPECT_EQ(ini.GetChar(), '\n');
    EXPECT_EQ(Value("").GetLine(), "");
    EXPECT_EQ(Value("Yes").GetYesNo(0), 1);
    // An open quote does not swallow the comment of the next value.
    EXPECT_EQ(Value("\"open").GetLine(), "open");
    EXPECT_EQ(Value("x;y").GetLine(), "x");
    // A held '\' does not leak into the next value.
    EXPECT_EQ(Value("a\\").GetLine(), "a");
    EXPECT_EQ(Value("b").GetLine(), "b");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(IniParse, FileLinesJoinAfterBackslashAndEndWithALineEnd) {
    const std::string text = "ab\\\ncd\r\n#note\nlast";
    size_t i = 0;
    ini.SetFileReader([&]() -> int32_t {
        return i < text.size() ? static_cast<unsigned char>(text[i++]) : 0;
    });
    ini.OpenSource("defs.txt");
    std::string out;
    for (int n = 0; n < 100; ++n) {
        const int32_t c = ini.NextFileChar();
        if (c < 1) {
            out += "<" + std::to_string(c) + ">";
            // The end value must come back unchanged when asked again; `<again?>` marks the case
            // where it does not.
            if (ini.NextFileChar() != c) out += "<again?>";
            break;
        }
        out.push_back(c == '\n' ? '|' : static_cast<char>(c));
    }
    EXPECT_EQ(out, "|abcd||last|<0>");
    // Four lines of text were read: ab\, cd, #note and last, counting the joined line as its own
    // line.
    EXPECT_EQ(ini.LineNumber(), 4);
}

TEST_F(IniParse, GetLineTrimsAndDropsTheLineEnd) {
    // Blanks are trimmed at both ends, and the value still reads as a line end afterwards.
    EXPECT_EQ(Value("  some text  ").GetLine(), "some text");
    EXPECT_EQ(ini.GetChar(), '\n');
}

}  // namespace
