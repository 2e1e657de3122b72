/*
 * Checks LANGUAGE, which maps ids 1 to 32 to two-letter codes and back, turns any id outside that
 * range into English (9), and sets its id from an id, a code, a host query or the user's locale.
 * Every setter stores the new id and then calls the virtual OnLanguageChanged, which Recorder
 * captures together with the id already stored. LocaleEnv saves LC_ALL, LC_MESSAGES and LANG, sets
 * them for one test and restores them, so the constructor tests see a chosen locale.
 */
#include "texts/Lang.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using texts::LANGUAGE;

// Records every notification.
class Recorder : public LANGUAGE {
public:
    // Pairing the notified id with Id() at call time shows that the id is stored before the
    // notification.
    struct Call {
        uint32_t id;
        uint32_t stored;  // the id the object held when notified
    };
    std::vector<Call> calls;

protected:
    void OnLanguageChanged(uint32_t id) override { calls.push_back({id, Id()}); }
};

// Sets the locale variables for one test and restores them after.
class LocaleEnv {
public:
    // All three values are saved before any is changed; a null value unsets the variable.
    LocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        Set("LC_ALL", lc_all);
        Set("LC_MESSAGES", lc_messages);
        Set("LANG", lang);
    }
    // Restores in kNames order, unsetting each variable that was absent before.
    ~LocaleEnv() {
        for (size_t i = 0; i < 3; ++i)
            Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }

private:
    static void Set(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

// Index 0 of the table is unused. Ids 1 to 32 must map to their code and back, and 0 or a negative
// id reads as "en".
TEST(Lang, CodeTable) {
    const char* expected[33] = {nullptr, "ar", "bg", "ca", "zh", "cs", "da", "de", "el",
                                "en",    "es", "fi", "fr", "iw", "hu", "is", "it", "ja",
                                "ko",    "nl", "no", "pl", "pt", "rm", "ro", "ru", "sh",
                                "sk",    "sq", "sv", "th", "tr", "ur"};
    for (int id = 1; id <= 32; ++id) {
        EXPECT_STREQ(LANGUAGE::CodeOf(id), expected[id]) << id;
        EXPECT_EQ(LANGUAGE::IdFromCode(expected[id]), static_cast<uint32_t>(id));
    }
    EXPECT_STREQ(LANGUAGE::CodeOf(0), "en");
    EXPECT_STREQ(LANGUAGE::CodeOf(-5), "en");
}

// Any id outside 1 to 32, such as 0, -1, 33 or 1045, becomes 9 (English). FullLanguageId ORs in
// 0x400, so 21 gives 0x415.
TEST(Lang, ValidIdAndSetById) {
    struct Case {
        int32_t in;
        uint32_t id;
        const char* code;
    };
    const Case cases[] = {{0, 9, "en"},   {-1, 9, "en"}, {33, 9, "en"},  {1045, 9, "en"},
                          {32, 32, "ur"}, {1, 1, "ar"},  {21, 21, "pl"}, {25, 25, "ru"}};
    for (const Case& c : cases) {
        EXPECT_EQ(LANGUAGE::ValidId(c.in), c.id) << c.in;
        Recorder r;
        r.SetById(c.in);
        EXPECT_EQ(r.Id(), c.id) << c.in;
        EXPECT_STREQ(r.Code(), c.code) << c.in;
        EXPECT_EQ(r.FullLanguageId(), c.id | 0x400u);
    }
}

// Case is ignored, and letters after the second are ignored. Unknown, one-letter, empty or null
// codes give 9. Setting 3 first and clearing the calls leaves exactly the notification of
// SetByCode to count.
TEST(Lang, SetByCodeLooksAtTheFirstTwoLettersOnly) {
    struct Case {
        const char* code;
        uint32_t id;
    };
    const Case cases[] = {{"PL", 21},  {"pl", 21}, {"Pl", 21}, {"PLK", 21}, {"RU", 25},
                          {"RUS", 25}, {"iw", 13}, {"EN", 9},  {"ENU", 9},  {"xx", 9},
                          {"p", 9},    {"", 9},    {"de", 7},  {nullptr, 9}};
    for (const Case& c : cases) {
        Recorder r;
        r.SetById(3);
        r.calls.clear();
        r.SetByCode(c.code);
        EXPECT_EQ(r.Id(), c.id) << (c.code ? c.code : "(null)");
        // Exactly one notification, with the id already stored.
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].id, c.id);
        EXPECT_EQ(r.calls[0].stored, c.id);
    }
}

// A setter notifies even when the id stays the same, so these three calls make three
// notifications.
TEST(Lang, NotifiesAlsoWhenTheIdDoesNotChange) {
    Recorder r;
    r.SetByCode("pl");
    r.SetByCode("pl");
    r.SetById(21);
    EXPECT_EQ(r.calls.size(), 3u);
}

// A failed query or a null answer returns false and leaves the id unchanged with no notification.
// Any answer is applied like SetByCode, so an unknown "xx" gives English and returns true.
TEST(Lang, FailedHostQueryKeepsTheLanguage) {
    Recorder r;
    r.SetByCode("ru");
    r.calls.clear();
    EXPECT_FALSE(r.SetFromHostQuery(false, "pl"));  // whatever the out-parameter holds
    EXPECT_FALSE(r.SetFromHostQuery(true, nullptr));
    EXPECT_EQ(r.Id(), 25u);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.SetFromHostQuery(true, "PL"));
    EXPECT_EQ(r.Id(), 21u);
    EXPECT_TRUE(r.SetFromHostQuery(true, "xx"));  // a real answer naming no language
    EXPECT_EQ(r.Id(), 9u);
}

// Unlike the setters, this returns 0 when nothing matches. Only the language part before '_', '.'
// or '@' counts: it must be exactly two letters, case is ignored, and "C", "POSIX" and "pol" do
// not match. Aliases share rows: he → 13, nb/nn → 20, hr/sr/bs → 26, mo → 24.
TEST(Lang, LanguageOfALocaleName) {
    struct Case {
        const char* name;
        uint32_t id;
    };
    const Case cases[] = {{"pl_PL.UTF-8", 21},
                          {"ru_RU.CP1251", 25},
                          {"en_US.UTF-8", 9},
                          {"en_GB", 9},
                          {"de_DE@euro", 7},
                          {"pl", 21},
                          {"C", 0},
                          {"POSIX", 0},
                          {"C.UTF-8", 0},
                          {"", 0},
                          {"uk_UA.UTF-8", 0},
                          {"pol_PL", 0},
                          // Codes the platform numbers with another row's id.
                          {"he_IL.UTF-8", 13},
                          {"iw_IL", 13},
                          {"nb_NO.UTF-8", 20},
                          {"nn_NO", 20},
                          {"no_NO", 20},
                          {"hr_HR.UTF-8", 26},
                          {"sr_RS@latin", 26},
                          {"bs_BA", 26},
                          {"mo_MD", 24},
                          {"HE_il", 13},
                          {"he", 13},
                          {"hy_AM", 0},
                          {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(LANGUAGE::LanguageIdOfLocale(c.name), c.id) << (c.name ? c.name : "(null)");
}

// LocaleLanguageId returns 0 for a locale outside the table, and the constructor turns that 0 into
// English (9).
TEST(Lang, ConstructorTakesTheUsersLocale) {
    {
        LocaleEnv env("pl_PL.UTF-8", "ru_RU.UTF-8", "en_US.UTF-8");  // LC_ALL wins
        EXPECT_EQ(LANGUAGE::LocaleLanguageId(), 21u);
        Recorder r;
        EXPECT_EQ(r.Id(), 21u);
        EXPECT_STREQ(r.Code(), "pl");
        // The constructor's setting reaches only the base's own notification.
        EXPECT_TRUE(r.calls.empty());
    }
    {
        LocaleEnv env(nullptr, "ru_RU.UTF-8", "pl_PL.UTF-8");  // then LC_MESSAGES
        Recorder r;
        EXPECT_EQ(r.Id(), 25u);
    }
    {
        LocaleEnv env("", nullptr, "de_DE.UTF-8");  // an empty variable is not set
        Recorder r;
        EXPECT_EQ(r.Id(), 7u);
    }
    {
        LocaleEnv env("uk_UA.UTF-8", nullptr, nullptr);  // outside the table: English
        EXPECT_EQ(LANGUAGE::LocaleLanguageId(), 0u);
        Recorder r;
        EXPECT_EQ(r.Id(), 9u);
        EXPECT_STREQ(r.Code(), "en");
    }
    {
        LocaleEnv env(nullptr, nullptr, nullptr);
        Recorder r;
        EXPECT_EQ(r.Id(), 9u);
    }
}

}  // namespace
