// Archiving parameter strings: the comma-separated description of how one
// variable is archived (name, kind, time spans, a number, option words, a
// condition, two further spans), parsed into ArcVarPars with a validity flag
// and a "given" mark per field, and copied into the variable's configuration
// record ArcVarConfig.
//
// Nothing here reports; callers decide what an invalid string means. Numbers
// are read with '.' as the decimal separator whatever the locale, and nothing
// touches the process's locale. All types are plain values: one thread at a
// time per object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

// A duration field: text, span in seconds, validity. Empty text is valid, 0.
struct TmSpanString {
    std::u16string text;
    int32_t span = 0;
    uint8_t valid = 1;

    bool Given() const { return !text.empty(); }
    // Keeps the text and parses it; returns valid.
    bool Parse(std::u16string_view t);
};

// A duration field that must not be negative.
struct TmSpanStringPlus : TmSpanString {
    bool Parse(std::u16string_view t);
};

// A number field: trimmed text, value, validity. Empty text is valid, 0.0; a
// text that is not wholly a number is invalid.
struct DoubleString {
    std::u16string text;
    double value = 0.0;
    uint8_t valid = 1;

    bool Given() const { return !text.empty(); }
    bool Parse(std::u16string_view t);
};

// A number field that must not be negative.
struct DoubleStringPlus : DoubleString {
    bool Parse(std::u16string_view t);
};

// Attribute bits of a variable's configuration.
enum : uint32_t {
    kAttrRestore = 0x1,
    kAttrAll = 0x2,
    kAttrNoPack = 0x4,
    kAttrSimulation = 0x10000,
    kAttrTestNullDx = 0x20000,
};

// The option field: words separated by '|'.
struct ArcVarAttr {
    std::u16string text;
    uint8_t valid = 1;
    int32_t restore = 0;  // tri-states: 0 not given, 1 on, -1 off
    int32_t all = 0;
    int32_t pack = 0;
    int32_t sim = 0;
    int32_t testnulldx = 0;
    std::vector<std::u16string> testWords;  // other "TEST..." words, as written

    bool Given() const { return !text.empty(); }
    // Resets, keeps the text and reads every word; an unknown word clears
    // valid, the other words still apply. Returns valid.
    bool Parse(std::u16string_view t);
    // The attribute bits after applying the tri-states to old.
    uint32_t Flags(uint32_t old) const;
};

class ArcVarPars {
public:
    ArcVarPars() = default;
    explicit ArcVarPars(std::u16string_view text) { Parse(text); }

    // Resets every field and parses text; returns valid.
    bool Parse(std::u16string_view text);

    // Upper-cased first character of the kind, '?' when no kind was given.
    char16_t KindLetter() const;

    uint8_t valid = 1;
    std::u16string name;        // field 0
    std::u16string kind;        // field 1
    TmSpanStringPlus interval;  // field 2
    TmSpanStringPlus period;    // field 3
    TmSpanStringPlus count;     // field 4
    DoubleStringPlus number;    // field 5
    ArcVarAttr attr;            // field 6
    std::u16string condition;   // field 7
    TmSpanStringPlus spanA;     // field 8
    TmSpanStringPlus spanB;     // field 9

    // Longest variable name a parameter string may give.
    static constexpr size_t kMaxName = 15;
};

// The configuration record of one archived variable.
class ArcVarConfig {
public:
    // Copies the given fields of pars (see the notes in the source).
    void ApplyPars(const ArcVarPars& pars);

    const std::u16string& GetName() const { return name_; }
    void SetName(std::u16string_view n) { name_ = n; }
    uint32_t GetInterval() const { return interval_; }
    void SetInterval(uint32_t v) { interval_ = v; }
    uint32_t GetPeriod() const { return period_; }
    void SetPeriod(uint32_t v) { period_ = v; }
    uint16_t GetCount() const { return count_; }
    void SetCount(uint16_t v) { count_ = v; }
    const std::u16string& GetCondition() const { return condition_; }
    void SetCondition(std::u16string_view c) { condition_ = c; }
    uint32_t GetSpanA() const { return spanA_; }
    void SetSpanA(uint32_t v) { spanA_ = v; }
    uint32_t GetSpanB() const { return spanB_; }
    void SetSpanB(uint32_t v) { spanB_ = v; }
    uint8_t GetKind() const { return kind_; }
    void SetKind(uint8_t k) { kind_ = k; }
    double GetNumber() const { return number_; }
    void SetNumber(double v) { number_ = v; }
    uint32_t GetAttributes() const { return attributes_; }
    void SetAttributes(uint32_t a) { attributes_ = a; }

    uint8_t flags = 0;  // the record's 8-bit field: the value type code of the variable

private:
    std::u16string name_;
    uint8_t kind_ = 0;
    uint32_t interval_ = 0;
    uint32_t period_ = 0;
    uint16_t count_ = 0;
    double number_ = 0.0;
    uint32_t attributes_ = 0;
    std::u16string condition_;
    uint32_t spanA_ = 0;
    uint32_t spanB_ = 0;
};

}  // namespace kelda
