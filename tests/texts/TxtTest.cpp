/*
 * Checks the message catalogues and KELDA_TEXTS. There are three tables (Polish, English,
 * Russian), each with kMessageCount entries held twice: as UTF-8 in ansi and as UTF-16 in uni.
 * KELDA_TEXTS picks the current table from its language id and falls back to English for any other
 * language. The tests require that placeholders agree across languages, that the two forms agree,
 * and that texts fit their code pages. They also pin exact texts and blanks, the column layout of
 * the composed listing lines, plural composition and locale-driven construction. Finally, readers
 * on several threads must always get a whole text while the language switches.
 */
#include "texts/Txt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Format.h"
#include "platform/ScopedState.h"

namespace {

using namespace texts;

// The order Polish, English, Russian is matched by kNames and by the code-page list in
// TextsFitTheirLanguagesCodePage.
const KELDA_TXT* const kTables[3] = {&KeldaPl(), &KeldaEn(), &KeldaRu()};
const char* const kNames[3] = {"Polish", "English", "Russian"};

// The placeholders of a text, in order, found independently of the
// catalogue's own compile-time check.
std::vector<std::string> Placeholders(std::string_view text) {
    static const std::regex re(
        R"(%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|L|I64|I32|I|w)?[a-zA-Z%])");
    std::vector<std::string> out;
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

bool In(int i, std::initializer_list<int> list) {
    for (int x : list)
        if (x == i) return true;
    return false;
}

// Each message must have the same placeholders in the same order as its English form, and English
// placeholders may not include "%%". More than 150 messages carry placeholders.
TEST(Txt, EveryEntryHasTheSamePlaceholdersInAllLanguages) {
    int with_placeholders = 0;
    for (int i = 0; i < kMessageCount; ++i) {
        const auto en = Placeholders(KeldaEn().ansi[i]);
        EXPECT_EQ(Placeholders(KeldaPl().ansi[i]), en) << "message " << i;
        EXPECT_EQ(Placeholders(KeldaRu().ansi[i]), en) << "message " << i;
        for (const std::string& p : en)
            EXPECT_NE(p, "%%") << "message " << i;
        if (!en.empty()) ++with_placeholders;
    }
    EXPECT_GT(with_placeholders, 150);
    // Message 119: error number, variable name, archive letter.
    EXPECT_EQ(Placeholders(KeldaEn().ansi[119]), (std::vector<std::string>{"%d", "%s", "%c"}));
    EXPECT_EQ(Placeholders(KeldaEn().ansi[157]), (std::vector<std::string>{"%s", "%s"}));
}

// Converting ansi to UTF-16 must give uni exactly, and the English ansi form must hold only bytes
// below 0x80.
TEST(Txt, BothFormsHoldTheSameText) {
    for (const KELDA_TXT* t : kTables)
        for (int i = 0; i < kMessageCount; ++i)
            EXPECT_EQ(platform::Utf8ToUtf16(t->ansi[i]), t->uni[i]) << "message " << i;
    for (int i = 0; i < kMessageCount; ++i)
        for (char c : KeldaEn().ansi[i])
            EXPECT_LT(static_cast<unsigned char>(c), 0x80) << i;
}

// The original tables were code page 1250 (Polish) and 1251 (Russian) text:
// every message must still be representable there.
TEST(Txt, TextsFitTheirLanguagesCodePage) {
    // The pages follow the kTables order. EncodeCodePage sets used_default when a character had to
    // be replaced by '?', which must never happen.
    const uint32_t pages[3] = {1250, 1252, 1251};
    for (int l = 0; l < 3; ++l) {
        for (int i = 0; i < kMessageCount; ++i) {
            std::string bytes;
            bool used_default = false;
            ASSERT_TRUE(
                platform::EncodeCodePage(pages[l], kTables[l]->uni[i], &bytes, '?', &used_default));
            EXPECT_FALSE(used_default) << kNames[l] << " message " << i;
        }
    }
    std::string bytes;
    // The exact bytes of two Polish messages are pinned under code page 1250.
    ASSERT_TRUE(platform::EncodeCodePage(1250, KeldaPl().uni[2], &bytes));
    EXPECT_EQ(bytes.substr(0, 6), "\x42\xB3\xEA\x64\x6E\x61");
    ASSERT_TRUE(platform::EncodeCodePage(1250, KeldaPl().uni[4], &bytes));
    EXPECT_EQ(bytes, "\x64\x7A\x69\x65\xF1");
}

// An empty Russian entry in a row means that row's Russian text is not checked.
TEST(Txt, TellingRows) {
    struct Row {
        int n;
        std::u16string pl, ru;
    };
    const Row rows[] = {
        {0, u"Program Archiwizacji Danych", u"Программа архивирования данных"},
        {2, u"Błędna deklaracja numeru wersji pliku ini", u""},
        {3, u"Linia", u"Линия "},
        {4, u"dzień", u"день"},
        {5, u"dni", u"дни"},
        {6, u"godz", u"час"},
        {7, u"godz", u"час"},
        {8, u"min", u"min"},
        {9, u"sek", u"с"},
        {10, u"BAZAZMIENNYCH", u"VARIABLEBASE"},
        {11, u"ZESTAWZMIENNYCH", u"VARIABLECOLLECTION"},
        {21, u"Parametr musi mieć wartość Tak/Nie (podano:%s)",
         u"Параметр должен иметь значение Да/Нет (указано:%s)"},
        {60, u"Podwójna deklaracja archiwum %s", u""},
        {96, u" - użyj OkresCommit lub BezCommitNaStarcie", u""},
        {108, u"Nazwa warunku %s przekracza %u znaków", u""},
        {115, u"Brak zmiennej %s w bazie Brmena", u""},
        {116, u"Zmienna %s jest tablicą", u""},
        {117, u"Atrybut KAŻDY dozwolony tylko dla archiwum B (%s,%c)", u""},
        {119, u"Błąd %d dołączenia zmiennej %s,%c", u"Ошибка %d присоединения переменной %s,%c"},
        {139, u"Nie można otworzyć pliku warunków %s", u""},
        {140, u"Wczytywanie warunków %s", u""},
        {146, u"Błędna deklaracja KOPIA_ZAPASOWA = %s", u""},
        {157, u"Błąd %s tworzenia pliku %s", u"Ошибка %s создания файла %s"},
        {174, u"Nie można użyć zmiennej %s w definicji warunku", u""},
        {175, u"Warunek %s nie został wcześniej zdefiniowany", u""},
        {176, u"Podwójna definicja operatora %s", u""},
        {177, u"Próba użycia niezdefiniowanego operatora %s", u""},
        {178, u"Podwójna definicja warunku %s", u""},
        {179, u"Próba użycia niezdefiniowanego warunku %s", u""},
        {180, u"Brak pamięci dla obszaru roboczego warunku %s", u""},
        {189, u"Na dysku %s użyto partycji FAT - zaleca się zmianę na NTFS", u""},
        {248, u"Skasowano plik %s", u""},
        {249, u"Brak plików archiwalnych nadających się do skasowania", u""},
        {269, u"Utrata %ld komunikat%s", u"Потеря %ld сообщение%s"},
        {270, u"u", u"в"},
        {271, u"ów", u"тот"},
        {327, u"! Nieznana konwencja czasu", u"! Unknown time convention"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(KeldaPl().uni[r.n], r.pl) << r.n;
        if (!r.ru.empty()) {
            EXPECT_EQ(KeldaRu().uni[r.n], r.ru) << r.n;
        }
    }
}

TEST(Txt, EnglishTextsAsTheyStand) {
    struct Row {
        int n;
        std::string_view en;
    };
    const Row rows[] = {
        {0, "Data Archiving Program"},
        {38, "Exception \"%s\" in optional parameters: %s"},
        {39, "Exception \"%s\" at %p in optional parameters: %s"},
        {96, " - use FlushPeriod or NoCommitWhileStart"},
        {120, "   %s,%c not appended to archives list"},
        {127, "%s version  %u.%u is not compatible. Version %u.%u required"},
        {131, "Variables group "},
        {135, " %s in file %s"},
        {141, "\rArchives in directory: %s on disk %c"},
        {143, "\rBackup period: "},
        {147, " with phase "},
        {149, "Data save period: "},
        {151, "Number of local archives        D:%u M:%u Y:%u H:%u B:%u P:%u = %u"},
        {152, "Number of network archives      D:%u M:%u Y:%u H:%u B:%u P:%u = %u"},
        {153, " %-15s %-15sD:%u M:%u Y:%u H:%u B:%u P:%u = %u"},
        {154, " %-15s                D:%u M:%u Y:%u H:%u B:%u P:%u = %u"},
        {205, "SYNC: %s with %s synchronization (%Ld of %Ld records copied)"},
        {214, "Client: No answer for FindServer(%s\\%s)"},
        {216, "Client: Computer %s has rejected LinkToServer(%s\\%s)"},
        {230,
         "! Overload - %d periods missed: %4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u -> "
         "%4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u.%3.3u"},
        {258, "Floating-point fatal error %X\a"},
        {269, "%ld message%s missed"},
        {271, "s"},
        {305, "Data merge %s / %.0lfs = %s rec/s (%s / %.1lfs = %s rec/s)"},
        {306, "End of archives data merge of %d variables (%s / %.3lgs = %s rec/s)"},
        {307, "End of data merge for variable: "},
        {325, "File %s is corrupted. Please mend it with KeldaTools."},
        {341, "%hs:%u Chan = <%p> ? %hc"},
        {344, "Seek(%s, %hs%hs, %d) = %d"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KeldaEn().ansi[r.n], r.en) << r.n;
}

// The listed messages are empty in every language, and message 270 is also empty in English (l ==
// 1), where it is appended as a plural ending.
TEST(Txt, EmptyEntriesControlCharactersAndBlanks) {
    for (int l = 0; l < 3; ++l) {
        const KELDA_TXT& t = *kTables[l];
        for (int i = 0; i < kMessageCount; ++i) {
            const bool empty =
                In(i, {166, 167, 261, 262, 263, 264, 265, 266, 267, 345}) || (l == 1 && i == 270);
            EXPECT_EQ(t.ansi[i].empty(), empty) << kNames[l] << " message " << i;
            EXPECT_EQ(t.uni[i].empty(), empty) << kNames[l] << " message " << i;
        }
        // Messages 141 to 143 begin with a carriage return, and 258 ends with a bell character.
        for (int i : {141, 142, 143})
            EXPECT_EQ(t.uni[i].front(), u'\r') << kNames[l] << " " << i;
        EXPECT_EQ(t.uni[258].back(), u'\a') << kNames[l];
        // Composed pieces keep their blanks in every language.
        EXPECT_EQ(t.uni[96].front(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[131].back(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[135].front(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[143].back(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[147].front(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[147].back(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[149].back(), u' ') << kNames[l];
        EXPECT_EQ(t.uni[307].back(), u' ') << kNames[l];
    }
    // Only the Russian message 3 ends with a blank.
    EXPECT_EQ(KeldaRu().uni[3].back(), u' ');
    EXPECT_NE(KeldaPl().uni[3].back(), u' ');
    EXPECT_NE(KeldaEn().uni[3].back(), u' ');
}

// Each pair holds the same text within every language.
TEST(Txt, RepeatedAndSharedTexts) {
    const std::pair<int, int> repeated[] = {{93, 121},  {186, 187}, {206, 207}, {219, 286},
                                            {225, 285}, {240, 278}, {259, 281}, {260, 282}};
    for (const KELDA_TXT* t : kTables)
        for (auto [a, b] : repeated)
            EXPECT_EQ(t->uni[a], t->uni[b]) << a << " and " << b;

    for (int i = 0; i < kMessageCount; ++i) {
        // all_same lists messages identical in all three languages. en_is_ru adds 10, 11 and 327,
        // where Russian repeats the English and Polish differs.
        const bool all_same = In(i, {8, 153, 154, 238, 316}) || (i >= 328 && i <= 345) ||
                              In(i, {166, 167, 261, 262, 263, 264, 265, 266, 267});
        const bool en_is_ru = all_same || In(i, {10, 11, 327});
        const std::u16string_view pl = KeldaPl().uni[i], en = KeldaEn().uni[i],
                                  ru = KeldaRu().uni[i];
        // Every other text is translated: none is left in English.
        EXPECT_EQ(en == ru, en_is_ru) << "message " << i;
        EXPECT_EQ(pl == en, all_same) << "message " << i;
    }
}

// "D:" stands after exactly 32 characters in the archive-count listing, in
// every language, so the counts line up under one another.
TEST(Txt, ListingLayoutPutsTheCountsInOneColumn) {
    for (int l = 0; l < 3; ++l) {
        const KELDA_TXT& t = *kTables[l];
        // For 153, " %-15s %-15sD:" puts 1 + 15 + 1 + 15 = 32 characters before "D:". For 154, "
        // %-15s" and 16 blanks make 1 + 15 + 16 = 32. Widths count characters, so "Łódź-Północ"
        // (11 characters) is padded to 15.
        const std::u16string lines[] = {
            platform::FormatW(t.uni[151], 1, 2, 3, 4, 5, 6, 21),
            platform::FormatW(t.uni[152], 10, 20, 30, 40, 50, 60, 210),
            platform::FormatW(t.uni[153], u"Kotłownia", u"Łódź-Północ", 1, 0, 0, 0, 0, 0, 1),
            platform::FormatW(t.uni[153], "Котельная", "Сеть-15-знаков!", 1, 0, 0, 0, 0, 0, 1),
            platform::FormatW(t.uni[154], u"Żółć", 1, 2, 3, 4, 5, 6, 21),
            platform::FormatW(t.uni[154], "", 0, 0, 0, 0, 0, 0, 0),
        };
        for (const std::u16string& line : lines) {
            EXPECT_EQ(line.find(u"D:"), 32u) << kNames[l] << ": " << platform::Utf16ToUtf8(line);
        }
        // The narrow form lines up the same, counted in characters.
        const std::string narrow =
            platform::FormatA(t.ansi[153], "Kotłownia", "Źródło", 1, 2, 3, 4, 5, 6, 21);
        EXPECT_EQ(platform::Utf8Length(narrow.substr(0, narrow.find("D:"))), 32u) << kNames[l];
    }
}

TEST(Txt, SitesFormatCorrectlyInEveryLanguage) {
    KELDA_TEXTS texts;
    const std::u16string expected_119[3] = {u"Błąd 5 dołączenia zmiennej TEMP,D",
                                            u"Error 5 while appending variable TEMP,D",
                                            u"Ошибка 5 присоединения переменной TEMP,D"};
    const char* codes[3] = {"pl", "en", "ru"};
    for (int l = 0; l < 3; ++l) {
        texts.SetByCode(codes[l]);
        // Message 119 fills %d, %s and %c in order, so 5, "TEMP" and 'D' give the same sentence
        // shape in each language.
        EXPECT_EQ(platform::FormatW(texts.W(119), 5, u"TEMP", u'D'), expected_119[l]);
        // No site's arguments ever give a marker.
        EXPECT_EQ(platform::FormatW(texts.W(205), u"A", u"B", int64_t{1} << 40, int64_t{1} << 41)
                      .find(u"%!"),
                  std::u16string::npos);
        EXPECT_EQ(platform::FormatA(texts.A(305), "1", 2.0, "3", "4", 5.0, "6").find("%!"),
                  std::string::npos);
        EXPECT_NE(platform::FormatW(texts.W(230), 3, 2026, 1, 2, 3, 4, 5, 6, 2026, 1, 2, 3, 4, 5, 7)
                      .find(u"3 "),
                  std::u16string::npos);
        // The zero-padded fields turn 2026, 1, 2, 3, 4, 5, 6 into "2026-01-02 03:04:05.006".
        EXPECT_NE(platform::FormatW(texts.W(231), 1, 2026, 1, 2, 3, 4, 5, 6, 2026, 1, 2, 3, 4, 5, 7)
                      .find(u": 2026-01-02 03:04:05.006 -> 2026-01-02 03:04:05.007"),
                  std::u16string::npos);
    }
}

// Only 21 selects Polish and 25 Russian; every other id, including 0, selects the English table.
TEST(Txt, CurrentTableFollowsTheLanguage) {
    KELDA_TEXTS texts;
    struct Case {
        int32_t id;
        const KELDA_TXT* table;
    };
    const Case cases[] = {{21, &KeldaPl()}, {25, &KeldaRu()}, {9, &KeldaEn()},
                          {7, &KeldaEn()},  {13, &KeldaEn()}, {0, &KeldaEn()}};
    for (const Case& c : cases) {
        texts.SetById(c.id);
        EXPECT_EQ(&texts.Current(), c.table) << c.id;
    }
    texts.SetByCode("RU");
    EXPECT_EQ(texts.W(4), u"день");
    EXPECT_EQ(texts.A(4), "день");
    texts.SetByCode("de");
    // German keeps its own id and code while its messages come from the English table.
    EXPECT_EQ(texts.Id(), 7u);  // the language part keeps German
    EXPECT_STREQ(texts.Code(), "de");
    EXPECT_EQ(texts.W(4), u"day");  // while the messages fall back to English
    texts.SetByCode("pl");
    EXPECT_EQ(texts.W(4), u"dzień");
    EXPECT_EQ(texts.A(10), "BAZAZMIENNYCH");
    texts.SetByCode("en");
    EXPECT_EQ(texts.A(10), "VARIABLEBASE");
    texts.SetByCode("ru");
    EXPECT_EQ(texts.A(10), "VARIABLEBASE");
    // Out-of-range numbers read as empty texts, never outside the table.
    EXPECT_TRUE(texts.W(-1).empty());
    EXPECT_TRUE(texts.A(kMessageCount).empty());
}

// The constructor takes the language from the locale: ru_RU gives 25 and the Russian table, while
// "C" matches nothing and gives English (9).
TEST(Txt, ConstructionAppliesTheLocaleLanguage) {
    kelda_test::ScopedEnv env("LC_ALL", "ru_RU.UTF-8");
    {
        KELDA_TEXTS texts;
        EXPECT_EQ(texts.Id(), 25u);
        EXPECT_EQ(&texts.Current(), &KeldaRu());
    }
    env.Set("LC_ALL", "C");
    {
        KELDA_TEXTS texts;
        EXPECT_EQ(texts.Id(), 9u);
        EXPECT_EQ(&texts.Current(), &KeldaEn());
    }
}

TEST(Txt, PluralOfLostMessages) {
    // MessageTexts is shared with the rest of the program, so its id is saved first and restored
    // at the end.
    KELDA_TEXTS& texts = MessageTexts();
    const uint32_t before = texts.Id();
    texts.SetByCode("en");
    EXPECT_EQ(MissedMessagesText(1), u"1 message missed");
    EXPECT_EQ(MissedMessagesText(2), u"2 messages missed");
    EXPECT_EQ(MissedMessagesText(0), u"0 messages missed");
    // Polish and Russian build the text from message 269 with 270 or 271 filling the final %s. In
    // Polish, 1 takes 270 ("u") and 5 and -1 take 271 ("ów"). In Russian, 1 appends "в" and 2
    // appends "тот".
    texts.SetByCode("pl");
    EXPECT_EQ(MissedMessagesText(1), u"Utrata 1 komunikatu");
    EXPECT_EQ(MissedMessagesText(5), u"Utrata 5 komunikatów");
    EXPECT_EQ(MissedMessagesText(-1), u"Utrata -1 komunikatów");
    texts.SetByCode("ru");
    EXPECT_EQ(MissedMessagesText(1), u"Потеря 1 сообщениев");
    EXPECT_EQ(MissedMessagesText(2), u"Потеря 2 сообщениетот");
    texts.SetById(static_cast<int32_t>(before));
}

TEST(Txt, TimeConventionNames) {
    struct Case {
        uint8_t code;
        std::string_view name;
    };
    // Codes other than 0, 4, 8 and 12 read as "Unknown", and every name is the same in all three
    // languages.
    const Case cases[] = {{0, "None"},      {4, "Local"},   {8, "UTC"},
                          {12, "Original"}, {1, "Unknown"}, {255, "Unknown"}};
    KELDA_TEXTS& texts = MessageTexts();
    const uint32_t before = texts.Id();
    for (const char* code : {"pl", "en", "ru"}) {
        texts.SetByCode(code);
        for (const Case& c : cases)
            EXPECT_EQ(TimeConventionName(c.code), c.name) << code;
    }
    texts.SetById(static_cast<int32_t>(before));
}

// Readers on many threads while the language switches: every read gives one
// whole text of one of the three languages.
TEST(ConcurrencyTxt, SwitchingLanguageWhileOthersRead) {
    KELDA_TEXTS texts;
    // Any whole title is one of these three, so a torn or mixed read would miss the set.
    const std::set<std::u16string> titles = {std::u16string(KeldaPl().uni[0]),
                                             std::u16string(KeldaEn().uni[0]),
                                             std::u16string(KeldaRu().uni[0])};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::u16string copy(texts.W(0));
                if (titles.count(copy) == 0) bad.fetch_add(1);
                // One table for a whole line: the two slots agree.
                const KELDA_TXT& t = texts.Current();
                if (platform::Utf8ToUtf16(t.ansi[4]) != t.uni[4]) bad.fetch_add(1);
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // "de" is included so the switching also passes through the fallback to English.
    const char* codes[] = {"pl", "ru", "en", "de"};
    // Keep switching until the readers have read a good many texts.
    for (int i = 0; i < 2000 || reads.load(std::memory_order_relaxed) < 5000; ++i)
        texts.SetByCode(codes[i % 4]);
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
