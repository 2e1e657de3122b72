/*
 * Checks the error-text table and status mapping from Keldah.h: the English and Polish texts per
 * slot, the language switch, the slot filter of Set, and the mapping of error codes to status
 * words and back. The fixture selects English again after each test, because the selected language
 * is table-wide state that ErrText uses when no language is given.
 */
#include "storage/Keldah.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace kelda;

// Puts the table back to English whatever a test did.
class KeldahTest : public testing::Test {
protected:
    void TearDown() override { SetLanguageFromCode("en"); }
};

TEST_F(KeldahTest, EveryAssignedCodeHasDistinctTextsInBothLanguages) {
    // 4 single codes plus 18 codes from 0 to 17, 51 from -100 to -150 and 10 from -200 to -209
    // give the 83 checked below.
    std::set<int32_t> codes = {-1, -300, -9999, -32768};
    for (int32_t c = 0; c <= 17; ++c)
        codes.insert(c);
    for (int32_t c = -100; c >= -150; --c)
        codes.insert(c);
    for (int32_t c = -200; c >= -209; --c)
        codes.insert(c);
    ASSERT_EQ(codes.size(), 83u);
    std::set<int> slots;
    std::set<std::string> english, polish;
    for (int32_t c : codes) {
        SCOPED_TRACE(c);
        // Each assigned code must map into the table, and no two codes may share a slot.
        const int slot = ErrTextTable::SlotOf(c);
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, ErrTextTable::kSlots);
        slots.insert(slot);
        const std::string en = ErrText(c, kLangEnglish);
        const std::string pl = ErrText(c, kLangPolish);
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(pl.empty());
        english.insert(en);
        polish.insert(pl);
    }
    EXPECT_EQ(slots.size(), 83u);    // one slot per code
    EXPECT_EQ(english.size(), 83u);  // no code shares another's text
    EXPECT_EQ(polish.size(), 83u);
}

TEST_F(KeldahTest, TextsOfBothLanguages) {
    struct Row {
        int32_t code;
        const char* english;
        const char* polish;
    };
    const Row rows[] = {
        {-32768, "Unknown error", "Nieznany błąd"},
        {-1, "DOS error", "Bład funkcji DOS"},
        {-300, "B-archives database error", "Bład bazy danych archiwum B"},
        {-9999, "KELDA error", "Błąd KELDAa"},
        {0, "OK", "OK"},
        {9, "Data not ready yet", "Danych jeszcze nie sprowadzono"},
        {10, "Pending gap in archived data", "Oczekująca dziura w archiwum"},
        {17, "Operation in progress", "Operacja w trakcie wykonywania"},
        {-100, "Not implemented function call", "Wywołanie nie zaimplementowanej funkcji"},
        {-123, "ZAVERAZ error", "Błąd monitora ZAVERAZ"},
        {-132, "Variable not declared in BRMEN", "Zmienna nie zadeklarowana w BRMEN'ie"},
        {-150, "Connection busy", "Połączenie zajęte"},
        {-200, "Illegal function argument", "Nielegalny argument funkcji"},
        {-201, "Illegal function argument No 1", "Nielegalny 1. argument funkcji"},
        {-209, "Illegal function argument No 9", "Nielegalny 9. argument funkcji"},
        // Codes that share a text.
        {-57, "DOS error", "Bład funkcji DOS"},
        {-99, "DOS error", "Bład funkcji DOS"},
        {-301, "B-archives database error", "Bład bazy danych archiwum B"},
        {-400, "B-archives database error", "Bład bazy danych archiwum B"},
        {-10000, "B-archives database error", "Bład bazy danych archiwum B"},
        // Unassigned codes have no text at all.
        {18, "", ""},
        {-151, "", ""},
        {-199, "", ""},
        {-210, "", ""},
        {-299, "", ""},
        {1000, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(ErrText(r.code, kLangEnglish), r.english);
        // 25 is neither English nor Polish, so the English text is returned.
        EXPECT_STREQ(ErrText(r.code, 25), r.english);  // any other language reads English
        EXPECT_STREQ(ErrText(r.code, kLangPolish), r.polish);
        EXPECT_STREQ(ErrText(r.code), r.english);  // English until switched
    }
}

TEST_F(KeldahTest, LanguageSwitchLooksAtTwoLetters) {
    // Only the first two letters count, in either case, against "pl": "plus" and "Pl-x" switch,
    // while "p" is too short and "lp" is in the wrong order.
    const std::pair<const char*, bool> cases[] = {
        {"pl", true}, {"PL", true},  {"pL", true},  {"Pl-x", true}, {"plus", true},
        {"p", false}, {"en", false}, {"ru", false}, {"", false},    {"lp", false},
    };
    for (const auto& [code, polish] : cases) {
        SetLanguageFromCode(code);
        EXPECT_EQ(ErrTextTable::Instance().LanguageId(), polish ? kLangPolish : kLangEnglish)
            << code;
        // ErrText without a language follows the switch, while an explicit English request ignores
        // it.
        EXPECT_STREQ(ErrText(1), polish ? "Brak danych" : "No data") << code;
        EXPECT_STREQ(ErrText(1, kLangEnglish), "No data");
    }
}

TEST_F(KeldahTest, SetIgnoresCodesWithoutSlot) {
    // The table starts zeroed; FillEnglish writes the language code "en" and every English text.
    ErrTextTable::LanguageTable table{};
    ErrTextTable::FillEnglish(&table);
    EXPECT_EQ(table.code[0], 'e');
    EXPECT_EQ(table.code[1], 'n');
    // -151, 18 and -57 have no slot of their own, so Set drops them and no text becomes "x".
    ErrTextTable::Set(&table, -151, "x");
    ErrTextTable::Set(&table, -57, "x");
    ErrTextTable::Set(&table, 18, "x");
    for (const char* text : table.texts)
        EXPECT_STRNE(text, "x");
    ErrTextTable::Set(&table, -107, "x");
    // -107 lands in slot 107 - 78 = 29.
    EXPECT_STREQ(table.texts[107 - 78], "x");
    ErrTextTable::FillPolish(&table);
    EXPECT_EQ(table.code[0], 'p');
    // FillPolish overwrites both the language code and the text in the slot Set had changed.
    EXPECT_STREQ(table.texts[ErrTextTable::SlotOf(-107)], "Nielegalny czas");
}

TEST_F(KeldahTest, ErrorToStatusAndBack) {
    struct Row {
        int32_t code;
        uint32_t status;
        int32_t back;  // what the status word maps back to
    };
    // Codes 0 to 17 give status 0, -1 to -99 share one word mapping back to -1, -300 to -399 map
    // back to -300, codes at or below -9999 map back to -9999, and unassigned codes come back as
    // -32768; for kept codes such as -123 the low byte is 0x7B, which is 123.
    const Row rows[] = {
        {0, 0, 0},
        {5, 0, 0},
        {17, 0, 0},
        {-1, 0xC004A5FC, -1},
        {-57, 0xC004A5FC, -1},
        {-99, 0xC004A5FC, -1},
        {-100, 0xC004A564, -100},
        {-123, 0xC004A57B, -123},
        {-150, 0xC004A596, -150},
        {-151, 0xC004A5FF, -32768},
        {-175, 0xC004A5FF, -32768},
        {-200, 0xC004A5C8, -200},
        {-209, 0xC004A5D1, -209},
        {-210, 0xC004A5FF, -32768},
        {-300, 0xC004A5FD, -300},
        {-350, 0xC004A5FD, -300},
        {-399, 0xC004A5FD, -300},
        {-400, 0xC004A5FF, -32768},
        {-9998, 0xC004A5FF, -32768},
        {-9999, 0xC004A5FE, -9999},
        {-32768, 0xC004A5FE, -9999},
        {-2147483647 - 1, 0xC004A5FE, -9999},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(ErrorToStatus(r.code), r.status);
        EXPECT_EQ(StatusToError(r.status), r.back);
    }
    // Every archive and argument error survives the round trip.
    for (int32_t c = -100; c >= -150; --c)
        EXPECT_EQ(StatusToError(ErrorToStatus(c)), c);
    for (int32_t c = -200; c >= -209; --c)
        EXPECT_EQ(StatusToError(ErrorToStatus(c)), c);
    // Foreign words give their negated low byte.
    EXPECT_EQ(StatusToError(0x80004005), -5);
    EXPECT_EQ(StatusToError(0xC004A500), 0);
}

TEST_F(KeldahTest, HeaderConstants) {
    // 1980-01-01 is 3652 days (two leap years) after 1970-01-01.
    EXPECT_EQ(kSeconds1970To1980, 3652u * kSecDay);
    // 2000-01-01 00:00:00 is 946684800 seconds after 1970.
    EXPECT_EQ(946684800u - kSeconds1970To1980, 631152000u);
}

}  // namespace
