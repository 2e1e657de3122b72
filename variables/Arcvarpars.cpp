/*
 * Parses one comma-separated archive-variable parameter line into typed fields: time spans,
 * numbers and '|'-separated attribute words, each keeping its text and a valid flag.
 * ArcVarPars::Parse fills every field and is valid only when all of them pass.
 * ArcVarConfig::ApplyPars then copies only the fields that are given and valid into the
 * configuration, clamping ranges and merging attribute bits into the current flags.
 */
#include "variables/Arcvarpars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/Bremtime.h"
#include "storage/Stringex.h"

namespace kelda {

namespace {

bool OneOf(const std::u16string& word, std::initializer_list<std::u16string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool StartsWith(const std::u16string& word, std::u16string_view prefix) {
    return word.size() >= prefix.size() &&
           std::u16string_view(word).substr(0, prefix.size()) == prefix;
}

// The whole text as a number with '.' as the decimal separator.
bool ReadNumber(std::u16string_view text, double* value) {
    // Non-ASCII or NUL characters fail at once. from_chars takes no leading '+', so one is
    // skipped, and "+-5" is refused. The whole text must be consumed: "2,5" stops at the comma and
    // fails, and "inf" is read but is not finite.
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
    const TimeSpan ts = ParseTimeSpan(t);
    // An unreadable span is stored as 0 with valid cleared.
    span = ts.valid ? ts.seconds : 0;
    valid = ts.valid ? 1 : 0;
    return valid != 0;
}

bool TmSpanStringPlus::Parse(std::u16string_view t) {
    TmSpanString::Parse(t);
    // The span itself is kept; only the flag refuses a negative span.
    if (span < 0) valid = 0;
    return valid != 0;
}

bool DoubleString::Parse(std::u16string_view t) {
    text = storage::Trim(t);
    value = 0.0;
    valid = 1;
    // Text that is empty after trimming is valid, with value 0.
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
    std::vector<std::u16string> items;
    storage::SplitToList(t, u'|', &items);
    for (const std::u16string& item : items) {
        const std::u16string w = storage::KeywordForm(item);
        // Later words override earlier ones, so "PACK|NOPACK" leaves pack at -1. Each tri-state is
        // 0 when not mentioned, 1 for on and -1 for off.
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
            // Other TEST words keep their original item text, not the keyword form; TESTNULLDX was
            // caught just above.
            testWords.push_back(item);
        } else {
            valid = 0;  // the remaining words still apply
        }
    }
    return valid != 0;
}

uint32_t ArcVarAttr::Flags(uint32_t old) const {
    // A tri-state of 0 leaves the bit as it is. pack is inverted because its bit means no packing:
    // pack 1 clears kAttrNoPack and -1 sets it.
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
    std::vector<std::u16string> f;
    storage::SplitToList(text, u',', &f);
    // Fields past the tenth are dropped and missing ones are padded, so "a,D" yields eight empty
    // fields.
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
    // &= does not short-circuit, so every field is parsed and gets its own valid flag even after
    // an earlier failure.
    ok &= interval.Parse(f[2]);
    ok &= period.Parse(f[3]);
    ok &= count.Parse(f[4]);
    ok &= number.Parse(f[5]);
    ok &= attr.Parse(f[6]);
    condition = f[7];
    ok &= spanA.Parse(f[8]);
    ok &= spanB.Parse(f[9]);
    // The interval must be at least the count span: interval 60 with count 300 fails.
    if (interval.span < count.span) ok = false;
    valid = ok ? 1 : 0;
    return ok;
}

char16_t ArcVarPars::KindLetter() const {
    if (kind.empty()) return u'?';
    const char16_t c = kind[0];
    // Only ASCII lowercase is raised, so "d" becomes "D" and the kind check ignores letter case.
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

void ArcVarConfig::ApplyPars(const ArcVarPars& pars) {
    name_ = pars.name;
    if (!pars.kind.empty()) {
        const char16_t k = pars.KindLetter();
        kind_ = k < 0x80 ? static_cast<uint8_t>(k) : static_cast<uint8_t>('?');
    }
    if (pars.interval.Given() && pars.interval.valid) {
        // A span of 0 becomes 1, and 172800 becomes 86400.
        interval_ = static_cast<uint32_t>(std::clamp<int32_t>(pars.interval.span, 1, 86400));
    }
    // Counts outside 1..65535 leave the current count unchanged instead of being clamped.
    if (pars.count.Given() && pars.count.valid && pars.count.span >= 1 &&
        pars.count.span <= 65535) {
        count_ = static_cast<uint16_t>(pars.count.span);
    }
    if (pars.number.Given() && pars.number.valid) number_ = pars.number.value;
    // Flags starts from the current bits, so attributes not mentioned keep their earlier state.
    if (pars.attr.Given() && pars.attr.valid) attributes_ = pars.attr.Flags(attributes_);
    if (!pars.condition.empty()) condition_ = pars.condition;
    if (pars.spanA.Given() && pars.spanA.valid) spanA_ = static_cast<uint32_t>(pars.spanA.span);
    if (pars.spanB.Given() && pars.spanB.valid) spanB_ = static_cast<uint32_t>(pars.spanB.span);
}

}  // namespace kelda
