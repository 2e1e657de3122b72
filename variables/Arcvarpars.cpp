#include "variables/Arcvarpars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kelda {

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits at sep outside double quotes and parentheses; items are trimmed, a
// trailing separator adds no empty item. Returns whether quotes and
// parentheses balance; the items are given in any case.
bool SplitItems(std::u16string_view text, char16_t sep, std::vector<std::u16string_view>& items) {
    items.clear();
    text = Trim(text);
    int depth = 0;
    bool quoted = false;
    bool negative = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && c == u'(') {
            ++depth;
        } else if (!quoted && c == u')') {
            if (--depth < 0) negative = true;
        } else if (!quoted && depth == 0 && c == sep) {
            items.push_back(Trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    const std::u16string_view rest = Trim(text.substr(start));
    if (!rest.empty()) items.push_back(rest);
    return !quoted && !negative && depth == 0;
}

// Duration text: numbers with unit letters (S, M, H or G, D, W), joined by
// '+' and '-'. Sums in 64 bits and refuses results beyond 32 bits.
bool ParseSpan(std::u16string_view text, int32_t* seconds) {
    *seconds = 0;
    text = Trim(text);
    if (text.empty()) return true;
    int64_t acc = 0;
    int64_t sign = 1;
    int64_t number = 0;
    int digits = 0;
    bool inNumber = false;
    size_t tokenStart = 0;
    bool ok = true;
    constexpr int64_t kCap = int64_t{1} << 40;  // far beyond 32 bits, never overflows below
    auto close = [&](size_t pos) {
        if (pos <= tokenStart) {
            acc += sign * number;
            return true;
        }
        if (digits == 0) return false;
        std::u16string_view unit = Trim(text.substr(tokenStart, pos - tokenStart));
        if (unit.size() != 1) return false;
        int64_t factor = 0;
        switch (unit[0]) {
            case u's':
            case u'S':
                factor = 1;
                break;
            case u'm':
            case u'M':
                factor = 60;
                break;
            case u'h':
            case u'H':
            case u'g':
            case u'G':
                factor = 3600;
                break;
            case u'd':
            case u'D':
                factor = 86400;
                break;
            case u'w':
            case u'W':
                factor = 604800;
                break;
            default:
                return false;
        }
        acc += sign * number * factor;
        return true;
    };
    for (size_t i = 0; i < text.size() && ok; ++i) {
        const char16_t c = text[i];
        if (c == u'+' || c == u'-') {
            if (!close(i)) {
                ok = false;
                break;
            }
            sign = c == u'+' ? 1 : -1;
            tokenStart = i + 1;
            number = 0;
            digits = 0;
            inNumber = true;
        } else if (c >= u'0' && c <= u'9') {
            if (inNumber) {
                number = std::min(number * 10 + (c - u'0'), kCap);
                ++digits;
            } else {
                if (!close(i)) {
                    ok = false;
                    break;
                }
                number = c - u'0';
                digits = 1;
            }
            tokenStart = i + 1;
            inNumber = true;
        } else {
            inNumber = false;
        }
        acc = std::clamp(acc, -kCap * 604800, kCap * 604800);
    }
    if (ok) ok = close(text.size());
    if (!ok || acc < std::numeric_limits<int32_t>::min() ||
        acc > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *seconds = static_cast<int32_t>(acc);
    return true;
}

// Polish letters to their plain letters, keeping case.
char16_t PlainLetter(char16_t c) {
    switch (c) {
        case u'ą':
            return u'a';
        case u'ć':
            return u'c';
        case u'ę':
            return u'e';
        case u'ł':
            return u'l';
        case u'ń':
            return u'n';
        case u'ó':
            return u'o';
        case u'ś':
            return u's';
        case u'ź':
        case u'ż':
            return u'z';
        case u'Ą':
            return u'A';
        case u'Ć':
            return u'C';
        case u'Ę':
            return u'E';
        case u'Ł':
            return u'L';
        case u'Ń':
            return u'N';
        case u'Ó':
            return u'O';
        case u'Ś':
            return u'S';
        case u'Ź':
        case u'Ż':
            return u'Z';
        default:
            return c;
    }
}

// Keyword form of an option word: trimmed, Polish letters made plain, "_",
// blanks and tabs removed, upper-cased.
std::u16string Keyword(std::u16string_view item) {
    std::u16string out;
    for (char16_t c : Trim(item)) {
        c = PlainLetter(c);
        if (c == u'_' || c == u' ' || c == u'\t') continue;
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
        out.push_back(c);
    }
    return out;
}

bool OneOf(const std::u16string& word, std::initializer_list<std::u16string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool StartsWith(const std::u16string& word, std::u16string_view prefix) {
    return word.size() >= prefix.size() &&
           std::u16string_view(word).substr(0, prefix.size()) == prefix;
}

// The whole text as a number with '.' as the decimal separator.
bool ReadNumber(std::u16string_view text, double* value) {
    std::string s;
    for (char16_t c : text) {
        if (c == 0 || c > 0x7F) return false;
        s.push_back(static_cast<char>(c));
    }
    size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (start < s.size() && s[start] == '-' && start == 1) return false;
    const char* end = s.data() + s.size();
    auto r = std::from_chars(s.data() + start, end, *value);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(*value);
}

}  // namespace

bool TmSpanString::Parse(std::u16string_view t) {
    text = t;
    valid = ParseSpan(t, &span) ? 1 : 0;
    return valid != 0;
}

bool TmSpanStringPlus::Parse(std::u16string_view t) {
    TmSpanString::Parse(t);
    if (span < 0) valid = 0;
    return valid != 0;
}

bool DoubleString::Parse(std::u16string_view t) {
    text = Trim(t);
    value = 0.0;
    valid = 1;
    if (!text.empty() && !ReadNumber(text, &value)) {
        value = 0.0;
        valid = 0;
    }
    return valid != 0;
}

bool DoubleStringPlus::Parse(std::u16string_view t) {
    DoubleString::Parse(t);
    if (value < 0.0) valid = 0;
    return valid != 0;
}

bool ArcVarAttr::Parse(std::u16string_view t) {
    valid = 1;
    restore = all = pack = sim = testnulldx = 0;
    testWords.clear();
    text = t;
    std::vector<std::u16string_view> items;
    SplitItems(t, u'|', items);
    for (std::u16string_view item : items) {
        const std::u16string w = Keyword(item);
        if (OneOf(w, {u"RESTORE", u"ODTWARZAJ", u"REST", u"ODTW"})) {
            restore = 1;
        } else if (OneOf(w, {u"DONTRESTORE", u"NIEODTWARZAJ", u"~REST", u"~ODTW"})) {
            restore = -1;
        } else if (OneOf(w, {u"ALL", u"KAZDY"})) {
            all = 1;
        } else if (OneOf(w, {u"NOTALL", u"NIEKAZDY", u"~ALL", u"~KAZDY"})) {
            all = -1;
        } else if (OneOf(w, {u"PACK", u"PAKUJ"})) {
            pack = 1;
        } else if (OneOf(w, {u"NOPACK", u"NIEPAKUJ", u"~PACK", u"~PAKUJ"})) {
            pack = -1;
        } else if (StartsWith(w, u"SIM")) {
            sim = 1;
        } else if (StartsWith(w, u"~SIM")) {
            sim = -1;
        } else if (w == u"TESTNULLDX") {
            testnulldx = 1;
        } else if (StartsWith(w, u"TEST")) {
            testWords.emplace_back(Trim(item));
        } else {
            valid = 0;  // the remaining words still apply
        }
    }
    return valid != 0;
}

uint32_t ArcVarAttr::Flags(uint32_t old) const {
    auto apply = [&old](int32_t tri, uint32_t bit, bool onSets) {
        if (tri == 0) return;
        if ((tri == 1) == onSets) {
            old |= bit;
        } else {
            old &= ~bit;
        }
    };
    apply(restore, kAttrRestore, true);
    apply(all, kAttrAll, true);
    apply(pack, kAttrNoPack, false);
    apply(sim, kAttrSimulation, true);
    if (testnulldx == 1) old |= kAttrTestNullDx;
    return old;
}

bool ArcVarPars::Parse(std::u16string_view text) {
    *this = ArcVarPars();
    std::vector<std::u16string_view> f;
    SplitItems(text, u',', f);
    f.resize(std::min<size_t>(f.size(), 10));
    f.resize(10);  // missing fields stay empty: not given

    bool ok = true;
    name = f[0];
    if (name.empty() || name.size() > kMaxName) ok = false;
    kind = f[1];
    if (!kind.empty()) {
        const char16_t k = KindLetter();
        if (kind.size() != 1 ||
            std::u16string_view(u"DMYHBP").find(k) == std::u16string_view::npos) {
            ok = false;
        }
    }
    ok &= interval.Parse(f[2]);
    ok &= period.Parse(f[3]);
    ok &= count.Parse(f[4]);
    ok &= number.Parse(f[5]);
    ok &= attr.Parse(f[6]);
    condition = f[7];
    ok &= spanA.Parse(f[8]);
    ok &= spanB.Parse(f[9]);
    if (interval.span < count.span) ok = false;
    valid = ok ? 1 : 0;
    return ok;
}

char16_t ArcVarPars::KindLetter() const {
    if (kind.empty()) return u'?';
    const char16_t c = kind[0];
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

void ArcVarConfig::ApplyPars(const ArcVarPars& pars) {
    name_ = pars.name;
    if (!pars.kind.empty()) {
        const char16_t k = pars.KindLetter();
        kind_ = k < 0x80 ? static_cast<uint8_t>(k) : static_cast<uint8_t>('?');
    }
    if (pars.interval.Given() && pars.interval.valid) {
        interval_ = static_cast<uint32_t>(std::clamp<int32_t>(pars.interval.span, 1, 86400));
    }
    if (pars.count.Given() && pars.count.valid && pars.count.span >= 1 &&
        pars.count.span <= 65535) {
        count_ = static_cast<uint16_t>(pars.count.span);
    }
    if (pars.number.Given() && pars.number.valid) number_ = pars.number.value;
    if (pars.attr.Given() && pars.attr.valid) attributes_ = pars.attr.Flags(attributes_);
    if (!pars.condition.empty()) condition_ = pars.condition;
    if (pars.spanA.Given() && pars.spanA.valid) spanA_ = static_cast<uint32_t>(pars.spanA.span);
    if (pars.spanB.Given() && pars.spanB.valid) spanB_ = static_cast<uint32_t>(pars.spanB.span);
}

}  // namespace kelda
