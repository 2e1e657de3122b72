#include "texts/Lang.h"

#include <cstdlib>
#include <cstring>

namespace texts {

namespace {

// Row n is the two-letter code of primary language id n; row 0 is never
// selected and an empty row ends every search.
constexpr char kLanguageCodes[34][4] = {
    "",   "ar", "bg", "ca", "zh", "cs", "da", "de", "el", "en", "es", "fi",
    "fr", "iw", "hu", "is", "it", "ja", "ko", "nl", "no", "pl", "pt", "rm",
    "ro", "ru", "sh", "sk", "sq", "sv", "th", "tr", "ur", "",
};

// Locale languages whose two-letter code differs from the table's row but
// which the platform numbers with that row's id: Hebrew under its older code,
// both written forms of Norwegian, Croatian, Serbian and Bosnian (which share
// one primary language id) and Moldavian (numbered with Romanian).
struct LocaleAlias {
    char code[3];
    uint32_t id;
};
constexpr LocaleAlias kLocaleAliases[] = {
    {"he", 13}, {"nb", 20}, {"nn", 20}, {"hr", 26}, {"sr", 26}, {"bs", 26}, {"mo", 24},
};

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The id whose code matches the first two characters of code; 0 for none.
uint32_t FindCode(const char* code) {
    if (code == nullptr) return 0;
    for (uint32_t n = 1; kLanguageCodes[n][0] != '\0'; ++n) {
        const char* row = kLanguageCodes[n];
        bool equal = true;
        for (int k = 0; k < 2; ++k) {
            if (code[k] == '\0' || LowerAscii(code[k]) != row[k]) {
                equal = false;
                break;
            }
        }
        if (equal) return n;
    }
    return 0;
}

}  // namespace

LANGUAGE::LANGUAGE() {
    SetById(static_cast<int32_t>(LocaleLanguageId()));
}

uint32_t LANGUAGE::ValidId(int32_t id) {
    return (id > 0 && id <= static_cast<int32_t>(kLangMaxId)) ? static_cast<uint32_t>(id)
                                                              : kLangEnglish;
}

const char* LANGUAGE::CodeOf(int32_t id) {
    return kLanguageCodes[ValidId(id)];
}

uint32_t LANGUAGE::IdFromCode(const char* code) {
    const uint32_t id = FindCode(code);
    return id != 0 ? id : kLangEnglish;
}

uint32_t LANGUAGE::LanguageIdOfLocale(const char* locale_name) {
    if (locale_name == nullptr) return 0;
    // "ll_CC.charset@modifier": only a two-letter language part names one.
    const size_t len = std::strcspn(locale_name, "_.@");
    if (len != 2) return 0;
    if (const uint32_t id = FindCode(locale_name)) return id;
    const char lang[2] = {LowerAscii(locale_name[0]), LowerAscii(locale_name[1])};
    for (const LocaleAlias& alias : kLocaleAliases)
        if (alias.code[0] == lang[0] && alias.code[1] == lang[1]) return alias.id;
    return 0;
}

uint32_t LANGUAGE::LocaleLanguageId() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value != nullptr && value[0] != '\0') return LanguageIdOfLocale(value);
    }
    return 0;
}

void LANGUAGE::Select(uint32_t id) {
    id_.store(id, std::memory_order_release);
    OnLanguageChanged(id);
}

void LANGUAGE::SetById(int32_t id) {
    Select(ValidId(id));
}

void LANGUAGE::SetByCode(const char* code) {
    Select(IdFromCode(code));
}

bool LANGUAGE::SetFromHostQuery(bool query_succeeded, const char* code) {
    if (!query_succeeded || code == nullptr) return false;
    SetByCode(code);
    return true;
}

}  // namespace texts
