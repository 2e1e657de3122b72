/*
 * Text helpers for short text in narrow (single-byte or UTF-8) and UTF-16 form; each public
 * function forwards to one template in the anonymous namespace, so both widths behave alike. A
 * compile-time table of Polish letters yields four rows that map bytes 0x80 and above between two
 * code pages, to plain letters, or to capitals, and TranslateChar indexes them. Keyword matching
 * folds text by plain letters, no blanks or underscores, and upper case. The split and take
 * helpers consume from the front of a string and leave the rest for the next call.
 */
#include "storage/Stringex.h"

#include <array>
#include <limits>

#include "platform/CodePage.h"

namespace storage {

namespace {

// The 18 Polish letters: code page 1250 byte, code page 852 byte, UTF-16
// character and plain letter.
struct PolishLetter {
    uint8_t cp1250;
    uint8_t cp852;
    char16_t wide;
    char plain;
};
// Each capital stands directly before its small letter; MakeRows relies on that order to build the
// upper-case row.
constexpr PolishLetter kPolish[18] = {
    {0xA5, 0xA4, u'Ą', 'A'}, {0xB9, 0xA5, u'ą', 'a'}, {0xC6, 0x8F, u'Ć', 'C'},
    {0xE6, 0x86, u'ć', 'c'}, {0xCA, 0xA8, u'Ę', 'E'}, {0xEA, 0xA9, u'ę', 'e'},
    {0xA3, 0x9D, u'Ł', 'L'}, {0xB3, 0x88, u'ł', 'l'}, {0xD1, 0xE3, u'Ń', 'N'},
    {0xF1, 0xE4, u'ń', 'n'}, {0xD3, 0xE0, u'Ó', 'O'}, {0xF3, 0xA2, u'ó', 'o'},
    {0x8C, 0x97, u'Ś', 'S'}, {0x9C, 0x98, u'ś', 's'}, {0x8F, 0x8D, u'Ź', 'Z'},
    {0x9F, 0xAB, u'ź', 'z'}, {0xAF, 0xBD, u'Ż', 'Z'}, {0xBF, 0xBE, u'ż', 'z'},
};

using Rows = std::array<std::array<uint8_t, 128>, 4>;

// Every row starts as the identity over 0x80..0xFF, so bytes outside the table pass through
// unchanged and only the table's letters are overwritten.
constexpr Rows MakeRows() {
    Rows rows{};
    for (auto& row : rows)
        for (int i = 0; i < 128; ++i)
            row[i] = static_cast<uint8_t>(0x80 + i);
    for (const PolishLetter& l : kPolish) {
        rows[kPlainLetters][l.cp1250 - 0x80] = static_cast<uint8_t>(l.plain);
        rows[kCp1250To852][l.cp1250 - 0x80] = l.cp852;
        // Unlike the other rows, this one is indexed by the code page 852 byte, making it the
        // inverse of the row above.
        rows[kCp852To1250][l.cp852 - 0x80] = l.cp1250;
    }
    // Upper case: the capital is the letter listed just before its small one.
    for (size_t i = 0; i + 1 < 18; i += 2)
        rows[kUpperPolish][kPolish[i + 1].cp1250 - 0x80] = kPolish[i].cp1250;
    return rows;
}
constexpr Rows kRows = MakeRows();

template <class C>
constexpr bool IsBlank(C c) {
    // Every code unit up to 0x20 counts as blank. The unsigned cast keeps signed bytes of 0x80 and
    // above from counting as blank.
    return static_cast<std::make_unsigned_t<C>>(c) <= 0x20;
}

template <class C>
std::basic_string<C> TrimT(std::basic_string_view<C> t) {
    size_t b = 0, e = t.size();
    while (b < e && IsBlank(t[b]))
        ++b;
    // e never drops below b, so an all-blank string gives an empty result.
    while (e > b && IsBlank(t[e - 1]))
        --e;
    return std::basic_string<C>(t.substr(b, e - b));
}

template <class C>
std::basic_string<C> TrimLeftT(std::basic_string_view<C> t) {
    size_t b = 0;
    while (b < t.size() && IsBlank(t[b]))
        ++b;
    return std::basic_string<C>(t.substr(b));
}

template <class C>
bool SplitToListT(std::basic_string_view<C> text, C separator,
                  std::vector<std::basic_string<C>>* list) {
    list->clear();
    const std::basic_string<C> t = TrimT(text);
    // A separator splits only outside double quotes and at parenthesis depth zero, e.g. a, f(b,
    // c), "d, e" with ',' gives three items. Quotes have no escape, and parentheses inside quotes
    // do not count.
    int depth = 0;
    bool quoted = false;
    bool went_negative = false;
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const C c = t[i];
        if (c == C('"')) {
            quoted = !quoted;
        } else if (!quoted && c == C('(')) {
            ++depth;
        } else if (!quoted && c == C(')')) {
            // An unmatched ')' is remembered even if balanced later, so ")(" ends at depth zero
            // yet makes the result false.
            if (--depth < 0) went_negative = true;
        } else if (!quoted && depth == 0 && c == separator) {
            list->push_back(TrimT(std::basic_string_view<C>(t).substr(start, i - start)));
            start = i + 1;
        }
    }
    // Empty pieces between separators are kept, but an empty last piece is dropped: "a,,b" gives
    // three items, "a," gives one, and empty text gives none with true.
    const std::basic_string<C> rest = TrimT(std::basic_string_view<C>(t).substr(start));
    if (!rest.empty()) list->push_back(rest);
    // False on an unclosed quote or unbalanced parentheses; the list still holds the pieces found.
    return !quoted && !went_negative && depth == 0;
}

template <class C>
std::basic_string<C> SplitAtT(std::basic_string<C>* text, C separator) {
    // Plain search with no quote handling. With no separator, the whole trimmed text is returned
    // and text is emptied. Otherwise "key = value " with '=' gives "key" and leaves "value " with
    // its trailing blanks.
    const size_t pos = text->find(separator);
    if (pos == std::basic_string<C>::npos) {
        std::basic_string<C> all = TrimT(std::basic_string_view<C>(*text));
        text->clear();
        return all;
    }
    std::basic_string<C> head = TrimT(std::basic_string_view<C>(*text).substr(0, pos));
    *text = TrimLeftT(std::basic_string_view<C>(*text).substr(pos + 1));
    return head;
}

template <class C>
std::basic_string<C> RemoveBlanksT(std::basic_string_view<C> text) {
    std::basic_string<C> out;
    // Only '_', space and tab go from inside the text; other control characters stay unless at the
    // ends, where the trim removes them.
    for (C c : TrimT(text))
        if (c != C('_') && c != C(' ') && c != C('\t')) out.push_back(c);
    return out;
}

template <class C>
std::basic_string<C> StripCommentT(std::basic_string_view<C> text) {
    size_t pos = text.size();
    // The first '#' or ';' starts the comment even inside quotes.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == C('#') || text[i] == C(';')) {
            pos = i;
            break;
        }
    }
    return TrimT(text.substr(0, pos));
}

template <class C>
size_t ParseLeadingIntT(std::basic_string_view<C> t, int32_t* value) {
    *value = 0;
    size_t i = 0;
    // Only spaces and tabs may precede the sign, and no blank may follow it.
    while (i < t.size() && (t[i] == C(' ') || t[i] == C('\t')))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == C('+') || t[i] == C('-'))) {
        negative = t[i] == C('-');
        ++i;
    }
    const size_t first_digit = i;
    int64_t v = 0;
    while (i < t.size() && t[i] >= C('0') && t[i] <= C('9')) {
        // Growth stops once the value passes the int32 maximum plus one, so long digit runs cannot
        // overflow int64, yet every digit is still consumed. The plus one keeps "-2147483648"
        // exact.
        if (v <= int64_t{std::numeric_limits<int32_t>::max()} + 1) v = v * 10 + (t[i] - C('0'));
        ++i;
    }
    // No digits gives 0 consumed and a value of 0, even after a sign, so "-" alone is no number.
    if (i == first_digit) return 0;
    if (negative) v = -v;
    // Out-of-range numbers clamp, e.g. "99999999999" gives the int32 maximum with all 11 digits
    // consumed.
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    *value = static_cast<int32_t>(v);
    return i;
}

template <class C>
int32_t TakeIntT(std::basic_string<C>* text, int32_t default_value) {
    int32_t v;
    size_t used = ParseLeadingIntT(std::basic_string_view<C>(*text), &v);
    // With no number, text stays as it is; otherwise the number and the blanks after it are
    // removed.
    if (used == 0) return default_value;
    while (used < text->size() && IsBlank((*text)[used]))
        ++used;
    text->erase(0, used);
    return v;
}

template <class C>
size_t ParseDurationT(std::basic_string_view<C> t, int32_t* seconds) {
    // Number and unit pairs are summed: "1h30m" gives 3600 + 1800 = 5400. A number without a unit
    // counts as seconds and ends the parse, so "2m5" gives 125 and "1 h" gives 1. 'g' also means
    // hours.
    int64_t total = 0;
    size_t pos = 0;
    for (;;) {
        int32_t v;
        const size_t n = ParseLeadingIntT(t.substr(pos), &v);
        if (n == 0) break;
        pos += n;
        int64_t unit = 0;
        if (pos < t.size()) {
            switch (t[pos] | 0x20) {  // lower case of an ASCII letter
                case 'd':
                    unit = 86400;
                    break;
                case 'g':
                case 'h':
                    unit = 3600;
                    break;
                case 'm':
                    unit = 60;
                    break;
                case 's':
                    unit = 1;
                    break;
                default:
                    break;
            }
        }
        if (unit == 0) {
            total += v;
            break;
        }
        // v is int32 and unit at most 86400, so the product fits int64; the sum is clamped below.
        total += v * unit;
        // Steps over the unit letter.
        ++pos;
    }
    if (total > std::numeric_limits<int32_t>::max()) total = std::numeric_limits<int32_t>::max();
    if (total < std::numeric_limits<int32_t>::min()) total = std::numeric_limits<int32_t>::min();
    *seconds = static_cast<int32_t>(total);
    return pos;
}

template <class C>
int32_t TakeDurationT(std::basic_string<C>* text, int32_t default_value) {
    // Empty text returns the default without parsing.
    if (text->empty()) return default_value;
    int32_t seconds;
    const size_t used = ParseDurationT(std::basic_string_view<C>(*text), &seconds);
    if (used == 0) return default_value;
    *text = TrimLeftT(std::basic_string_view<C>(*text).substr(used));
    return seconds;
}

}  // namespace

uint8_t TranslateChar(int row, uint8_t c) {
    // Bytes below 0x80 and rows outside 0..3 come back unchanged.
    if (c < 0x80 || row < 0 || row > 3) return c;
    return kRows[static_cast<size_t>(row)][c - 0x80];
}

std::string TranslateBytes(int row, std::string_view bytes) {
    std::string out(bytes);
    // Each byte is mapped on its own, so the length never changes.
    for (char& c : out)
        c = static_cast<char>(TranslateChar(row, static_cast<uint8_t>(c)));
    return out;
}

std::u16string TranslatePolishLetters(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        for (const PolishLetter& l : kPolish) {
            if (c == l.wide) {
                c = static_cast<char16_t>(l.plain);
                break;
            }
        }
    }
    return out;
}

// Conversion through UTF-16 lets multibyte UTF-8 letters match as whole characters.
std::string TranslatePolishLetters(std::string_view text) {
    return platform::Utf16ToUtf8(TranslatePolishLetters(platform::Utf8ToUtf16(text)));
}

// Polish letters are replaced first, then blanks dropped, then upper-cased, so "łódź_a" becomes
// "LODZA".
std::u16string KeywordForm(std::u16string_view text) {
    return platform::UpperCase(RemoveBlanksT<char16_t>(TranslatePolishLetters(text)));
}

std::string KeywordForm(std::string_view text) {
    return platform::Utf16ToUtf8(KeywordForm(platform::Utf8ToUtf16(text)));
}

bool SameKeyword(std::u16string_view a, std::u16string_view b) {
    return KeywordForm(a) == KeywordForm(b);
}

bool SameKeyword(std::string_view a, std::string_view b) {
    return KeywordForm(a) == KeywordForm(b);
}

std::u16string Trim(std::u16string_view text) {
    return TrimT(text);
}
std::string Trim(std::string_view text) {
    return TrimT(text);
}
std::u16string TrimLeft(std::u16string_view text) {
    return TrimLeftT(text);
}
std::string TrimLeft(std::string_view text) {
    return TrimLeftT(text);
}

bool SplitToList(std::u16string_view text, char16_t separator, std::vector<std::u16string>* list) {
    return SplitToListT(text, separator, list);
}
bool SplitToList(std::string_view text, char separator, std::vector<std::string>* list) {
    return SplitToListT(text, separator, list);
}

std::u16string SplitAt(std::u16string* text, char16_t separator) {
    return SplitAtT(text, separator);
}
std::string SplitAtA(std::string* text, char separator) {
    return SplitAtT(text, separator);
}

std::u16string RemoveBlanks(std::u16string_view text) {
    return RemoveBlanksT(text);
}
std::string RemoveBlanks(std::string_view text) {
    return RemoveBlanksT(text);
}

std::u16string StripComment(std::u16string_view text) {
    return StripCommentT(text);
}
std::string StripComment(std::string_view text) {
    return StripCommentT(text);
}

size_t ParseLeadingInt(std::u16string_view text, int32_t* value) {
    return ParseLeadingIntT(text, value);
}
size_t ParseLeadingInt(std::string_view text, int32_t* value) {
    return ParseLeadingIntT(text, value);
}

int32_t TakeInt(std::u16string* text, int32_t default_value) {
    return TakeIntT(text, default_value);
}
int32_t TakeInt(std::string* text, int32_t default_value) {
    return TakeIntT(text, default_value);
}

size_t ParseDuration(std::u16string_view text, int32_t* seconds) {
    return ParseDurationT(text, seconds);
}
size_t ParseDuration(std::string_view text, int32_t* seconds) {
    return ParseDurationT(text, seconds);
}

int32_t TakeDuration(std::u16string* text, int32_t default_value) {
    return TakeDurationT(text, default_value);
}
int32_t TakeDuration(std::string* text, int32_t default_value) {
    return TakeDurationT(text, default_value);
}

void UpperBaseName(char* buffer, size_t size, std::string_view path) {
    if (buffer == nullptr || size == 0) return;
    // The name after the last ':', '\\' or '/' is kept, cut at its first '.', so
    // "C:\\dir\\arc.v2.dat" gives "ARC". At most size - 1 characters are written, each with its
    // high bit cleared, and a terminator always follows.
    const size_t slash = path.find_last_of(":\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    size_t n = 0;
    for (; n < name.size() && n + 1 < size; ++n) {
        const char c = static_cast<char>(name[n] & 0x7F);
        buffer[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    buffer[n] = '\0';
}

}  // namespace storage
