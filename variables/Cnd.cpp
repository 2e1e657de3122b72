/*
 * Parses and evaluates the archive's conditions. Each declared line gives a name, an operator and
 * comma-separated arguments, and the condition is kept in one process-wide registry guarded by a
 * recursive mutex. An argument is a constant, a variable's value, the owner's own value or an
 * earlier condition, optionally inverted, complemented or negated; a '$' argument stands for the
 * value it had at the previous evaluation. CNDEVAL binds to a declared condition by name, owns the
 * slots that hold those previous values, and evaluates the tree against one sample, walking the
 * slots in the same depth-first order every time. Tree size, depth and slot counts are capped so
 * that shared nested conditions cannot overflow them.
 */
#include "variables/Cnd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Stringex.h"
#include "variables/IniErrSink.h"

namespace kelda {

namespace {

// Takes the trimmed text before the first comma off the front of s.
std::u16string NextField(std::u16string& s) {
    return storage::SplitAt(&s, u',');
}

// The leading run of ASCII characters, for the number readers.
std::string Ascii(std::u16string_view s) {
    // Stops at the first NUL or non-ASCII character, so a number followed by such a character
    // still reads.
    std::string out;
    for (char16_t c : s) {
        if (c == 0 || c > 0x7F) break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Reads a leading decimal number the way "%lf" does, always with '.' as the
// decimal separator. Text that holds no number reads as 0.0 and clears *isNumber.
double ReadDecimal(std::u16string_view text, bool* isNumber) {
    *isNumber = false;
    std::string s = Ascii(storage::TrimLeft(text));
    size_t start = 0;
    // std::from_chars takes no leading '+', so one is skipped here; "+-3" is then refused rather
    // than read as -3.
    if (!s.empty() && s[0] == '+') start = 1;
    if (start < s.size() && s[start] == '-' && start == 1) return 0.0;  // "+-" is no number
    double v = 0.0;
    // Reads as far as the text forms a number: "2.5kg" gives 2.5 with isNumber set, "kg" gives
    // invalid_argument and 0.0.
    auto r = std::from_chars(s.data() + start, s.data() + s.size(), v);
    *isNumber = r.ec != std::errc::invalid_argument;
    if (r.ec == std::errc::result_out_of_range) {
        // The number is there but beyond double: too small reads as zero, too
        // large as the infinity of its sign.
        const std::string_view used(s.data() + start,
                                    static_cast<size_t>(r.ptr - s.data()) - start);
        const bool negative = !used.empty() && used[0] == '-';
        // Decided from the exponent's sign: "1e-400" gives 0.0, "-1e400" gives -HUGE_VAL.
        const bool tiny =
            used.find("e-") != std::string_view::npos || used.find("E-") != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    return r.ec == std::errc() ? v : 0.0;
}

// Reads a leading hexadecimal number the way "%lx" does for a 32-bit long:
// optional sign, optional "0x", hex digits; too large a number saturates.
// Text that holds no digit reads as 0 and clears *isNumber.
uint32_t ReadHex(std::u16string_view text, bool* isNumber) {
    std::string s = Ascii(storage::TrimLeft(text));
    size_t i = 0;
    bool negative = false;
    // The sign is applied after the digits are read: "-10" gives 16 negated modulo 2^32, that is
    // 0xFFFFFFF0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // "0x" alone is skipped too, then has no digits and reads as 0 with *isNumber false; "0" alone
    // reads as the digit.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
    uint64_t v = 0;
    const size_t firstDigit = i;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        // Capping at every digit keeps the 64-bit value from overflowing however many digits
        // follow: "1FFFFFFFF" stays 0xFFFFFFFF.
        v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(d), 0xFFFFFFFFu);
    }
    *isNumber = i > firstDigit;
    const uint32_t m = static_cast<uint32_t>(v);
    return negative ? 0u - m : m;
}

std::u16string Decimal(int32_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Owns every declared condition; counter counts conditions constructed since the last DeleteAll
// and numbers the anonymous ones FromExpression declares.
struct Registry {
    // Declaration nests (a '?' argument looks up while its condition is built).
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<CND>> list;
    int32_t counter = 0;
};

Registry& Conditions() {
    static Registry r;
    return r;
}

CndValPtr MakeInfinity(int32_t state) {
    auto v = std::make_unique<CNDVAL_NUM>();
    v->SetNumber(0.0, state, 0);
    return v;
}

}  // namespace

const CNDVAL& CndPlusMax() {
    // One shared instance per sign; arguments point at it without owning it, and Fetch hands out
    // clones.
    static const CndValPtr v = MakeInfinity(kCndPlusInf);
    return *v;
}

const CNDVAL& CndMinusMax() {
    static const CndValPtr v = MakeInfinity(kCndMinusInf);
    return *v;
}

// ---- argument

CNDARG::CNDARG(std::u16string_view field) {
    // Only the first comma-separated field counts; anything after a comma in field is dropped.
    std::u16string rest = storage::StripComment(field);
    std::u16string s = NextField(rest);
    auto zero = [this] {
        kind_ = kConstant;
        owned_ = MakeCndNumber(0.0, kCndDefined, 0);
        constant_ = owned_.get();
    };
    if (s.empty()) {
        zero();
        return;
    }
    // At most one leading modifier is taken; a second sign stays in the text, so "--5" negates the
    // constant -5 to 5.
    switch (s.front()) {
        case u'!':
            modifier_ = kNot;
            break;
        case u'~':
            modifier_ = kBitNot;
            break;
        case u'-':
            modifier_ = kNegate;
            break;
        default:
            break;
    }
    if (s.front() == u'!' || s.front() == u'~' || s.front() == u'-' || s.front() == u'+') {
        s = storage::Trim(std::u16string_view(s).substr(1));
        if (s.empty()) {
            zero();
            return;
        }
    }
    // '$' follows any modifier: "!$@Tank" is the inverse of Tank's previous value.
    if (s.front() == u'$') {
        previous_ = true;
        s = storage::Trim(std::u16string_view(s).substr(1));
        if (s.empty()) {
            zero();
            return;
        }
    }
    if (s.front() == u'@') {
        s = storage::Trim(std::u16string_view(s).substr(1));
        if (s.empty()) {
            // A bare '@' means the value of the variable being evaluated, passed in as owner.
            kind_ = kOwner;
            return;
        }
        kind_ = kVariable;
        var_ = CNDVAR::FindOrCreate(s);
        // The argument stays a variable reference even when reported; with a null var_, Fetch
        // yields null and Evaluate answers NewCndBool().
        if (var_ == nullptr || var_->ConnectResult() != 0) ReportIniErr(kMsgCannotUseVarInCond, s);
        return;
    }
    if (s.front() == u'?') {
        s = storage::Trim(std::u16string_view(s).substr(1));
        kind_ = kCondition;
        // Only conditions declared earlier are found, and a condition joins the registry only
        // after its construction, so nested conditions are complete and references cannot form a
        // cycle.
        cond_ = CND::Find(s);
        if (cond_ == nullptr) ReportIniErr(kMsgCondNotDefinedYet, s);
        return;
    }
    kind_ = kConstant;
    // Only the first two characters are tested, so any text starting "<<" is the minus maximum.
    if (s.size() >= 2 && s[0] == u'<' && s[1] == u'<') {
        constant_ = &CndMinusMax();
    } else if (s.size() >= 2 && s[0] == u'>' && s[1] == u'>') {
        constant_ = &CndPlusMax();
    } else {
        bool isNumber = false;
        // Hex text becomes a mask and anything else a number: "0x1F" gives the mask 0x1F.
        if (s.size() >= 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X'))
            owned_ = MakeCndMask(ReadHex(storage::Trim(std::u16string_view(s).substr(2)), &isNumber),
                                 kCndDefined, 0);
        else
            owned_ = MakeCndNumber(ReadDecimal(s, &isNumber), kCndDefined, 0);
        constant_ = owned_.get();
        // A variable's name without its '@' would otherwise quietly be 0.
        if (!isNumber)
            LogMessage(kLevelWarning, "Condition argument %s is not a number: taken as 0",
                       platform::Utf16ToUtf8(s));
    }
}

// Counts the slots this argument needs: those of its nested condition, then one for its own '$'.
int64_t CNDARG::CountPrevious(int64_t counter) const {
    if (kind_ == kCondition && cond_ != nullptr) counter = cond_->CountPrevious(counter);
    if (previous_) ++counter;
    return counter;
}

CndValPtr CNDARG::Fetch(const CNDVAL& owner, CndSlotCursor& cursor) const {
    switch (kind_) {
        case kVariable:
            return var_ ? var_->CurrentValue() : nullptr;
        case kOwner:
            return owner.Clone();
        case kCondition:
            return cond_ ? cond_->Evaluate(owner, cursor) : nullptr;
        default:
            return constant_ ? constant_->Clone() : nullptr;
    }
}

CndValPtr CNDARG::Evaluate(const CNDVAL& owner, CndSlotCursor& cursor) const {
    // A nested condition takes its own slots first, then this argument's.
    CndValPtr r = Fetch(owner, cursor);
    CndValPtr v;
    // A '$' argument returns the value stored at the previous evaluation and stores the one just
    // fetched in its place, so the first evaluation yields null and reads as the default boolean.
    if (previous_) {
        // When there are no slots left, the fetched value is dropped and v stays null.
        if (cursor.pos != cursor.end) {
            v = std::move(*cursor.pos);
            *cursor.pos = std::move(r);
            ++cursor.pos;
        }
    } else {
        v = std::move(r);
    }
    if (!v) return NewCndBool();
    // Each modifier converts to its own type first, whatever was fetched: '!' yields a boolean,
    // '~' a mask, '-' a number.
    switch (modifier_) {
        case kNot: {
            auto b = std::make_unique<CNDVAL_BOOL>();
            v->ConvertToBool(*b);
            b->Invert();
            return b;
        }
        case kBitNot: {
            auto m = std::make_unique<CNDVAL_MASK>();
            v->ConvertToMask(*m);
            m->Complement();
            return m;
        }
        case kNegate: {
            auto n = std::make_unique<CNDVAL_NUM>();
            v->ConvertToNumber(*n);
            n->Negate();
            return n;
        }
        default:
            return v;
    }
}

// ---- condition

CND::CND(std::u16string_view line) {
    // Counted for every condition constructed, even one that fails to parse, so anonymous names
    // from FromExpression keep rising.
    ++Conditions().counter;
    std::u16string s = storage::StripComment(line);
    name_ = NextField(s);
    const std::u16string operName = NextField(s);
    // An unknown operator is reported, but the condition is still built; Evaluate then returns
    // null.
    oper_ = CNDOPER::Find(operName);
    if (oper_ == nullptr) ReportIniErr(kMsgUndefinedOperator, operName);
    for (;;) {
        const std::u16string field = NextField(s);
        if (field.empty()) break;  // two commas in a row end the list
        args_.push_back(std::make_unique<CNDARG>(field));
        const CND* nested = args_.back()->Condition();
        // treeSize_ and previousCount_ are capped at kMaxTreeSize at each step, so a condition
        // reusing nested ones many times cannot overflow, however deep the sharing goes.
        treeSize_ = std::min(treeSize_ + (nested ? nested->treeSize_ : 1), kMaxTreeSize);
        if (nested) depth_ = std::max(depth_, nested->depth_ + 1);
        // Nested conditions are complete, so this never recurses further.
        previousCount_ = std::min(args_.back()->CountPrevious(previousCount_), kMaxTreeSize);
    }
    args_.shrink_to_fit();
    if (TooLarge()) ReportIniErr(kMsgNoCondWorkspace, name_);
}

CND* CND::Declare(std::u16string_view line) {
    std::u16string s = storage::StripComment(line);
    const std::u16string name = NextField(s);
    // A line with no name declares nothing.
    if (name.empty()) return nullptr;
    Registry& r = Conditions();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    // A second declaration of a name is reported and ignored; the first one stays.
    if (CND* existing = Find(name)) {
        ReportIniErr(kMsgDoubleCondition, name);
        return existing;
    }
    // Built under the lock; the Find calls made by the constructor lock the same recursive mutex
    // again on this thread.
    r.list.push_back(std::unique_ptr<CND>(new CND(line)));
    return r.list.back().get();
}

int CND::DeclareAll(std::u16string_view text) {
    int declared = 0;
    while (!text.empty()) {
        // Lines end at CR or LF; "\n\r" leaves an empty line between them, which is skipped.
        size_t end = text.find_first_of(u"\r\n");
        std::u16string_view line = text.substr(0, end);
        if (end == std::u16string_view::npos) {
            text = {};
        } else {
            // "\r\n" ends a line once.
            const size_t skip =
                (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
            text.remove_prefix(end + skip);
        }
        if (line.empty()) continue;
        if (line.size() > kMaxConditionLine) {
            // Refuse the whole line: a cut-off piece would declare a bogus condition.
            const std::u16string_view excess = line.substr(kMaxConditionLine, kMaxConditionLine);
            ReportIniErr(kMsgIllegalTextAtEnd, excess);
            continue;
        }
        Declare(line);
        // Counts lines handed to Declare, including duplicates and nameless lines it refuses.
        ++declared;
    }
    return declared;
}

std::u16string CND::FromExpression(std::u16string_view text) {
    std::u16string s = storage::Trim(text);
    if (s.empty()) return {};
    Registry& r = Conditions();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    const char16_t first = s.front();
    // Text that starts like an argument becomes a one-argument AND: "@Pump" with counter 4
    // declares "<<<4>>>, AND, @Pump" and returns "<<<4>>>".
    if (first == u'!' || first == u'~' || first == u'-' || first == u'@' || first == u'?') {
        std::u16string name = u"<<<" + Decimal(r.counter) + u">>>";
        Declare(name + u", AND, " + s);
        return name;
    }
    // Text in parentheses holds an operator and its arguments: "(OR, @A, @B)" declares "<<<n>>>,
    // OR, @A, @B"; the text is cut at the first ')' only when at least two characters precede it.
    if (first == u'(') {
        s.erase(0, 1);
        const size_t close = s.find(u')');
        if (close != std::u16string::npos && close >= 2) s.resize(close);
        s = storage::Trim(s);
        std::u16string name = u"<<<" + Decimal(r.counter) + u">>>";
        Declare(name + u", " + s);
        return name;
    }
    // Any other text is returned trimmed, unchanged and undeclared.
    return s;
}

CND* CND::Find(std::u16string_view name) {
    Registry& r = Conditions();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    for (const auto& c : r.list) {
        // The first match in declaration order wins; Declare keeps names unique through this same
        // test.
        if (CndNameEquals(c->name_, name)) return c.get();
    }
    return nullptr;
}

void CND::DeleteAll() {
    Registry& r = Conditions();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    // Destroys every condition and restarts anonymous numbering at "<<<0>>>".
    r.list.clear();
    r.counter = 0;
}

size_t CND::Count() {
    Registry& r = Conditions();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.list.size();
}

int64_t CND::CountPrevious(int64_t counter) const {
    // Caps the sum so that nested counts shared many times cannot overflow.
    return std::min(counter + previousCount_, kMaxTreeSize);
}

CndValPtr CND::Evaluate(const CNDVAL& owner, CndSlotCursor& cursor) const {
    std::vector<CndValPtr> values;
    values.reserve(args_.size());
    // Every argument is evaluated even without an operator, so the slots advance in the same order
    // each time and each '$' argument keeps its own slot.
    for (const auto& a : args_)
        values.push_back(a ? a->Evaluate(owner, cursor) : NewCndBool());
    if (oper_ == nullptr) return nullptr;
    std::vector<const CNDVAL*> view;
    view.reserve(values.size());
    for (const auto& v : values)
        view.push_back(v.get());
    // values owns the results of the arguments until the operator returns; the operator sees only
    // raw pointers.
    return oper_->Evaluate(view.data(), static_cast<int32_t>(view.size()));
}

// ---- evaluator

CNDEVAL::CNDEVAL(std::u16string_view text) {
    std::u16string s = storage::StripComment(text);
    const std::u16string name = NextField(s);
    cnd_ = CND::Find(name);
    if (cnd_ == nullptr) {
        ReportIniErr(kMsgUndefinedCondition, name);
        return;
    }
    // Reported when it was declared.
    if (cnd_->TooLarge()) return;
    if (cnd_->Depth() > kMaxDepth) {
        // Evaluating it could exhaust the evaluating thread's stack.
        ReportIniErr(kMsgNoCondWorkspace, name);
        return;
    }
    usable_ = true;
    // Slots live in the evaluator, so a condition shared by several evaluators keeps separate
    // previous values for each.
    const int64_t n = cnd_->CountPrevious(0);
    // The evaluator stays usable: with no slots, every '$' argument reads as the default boolean.
    if (n > kMaxSlots) {
        ReportIniErr(kMsgNoCondWorkspace, name);  // evaluated without slots
        return;
    }
    slots_.resize(static_cast<size_t>(n));
}

bool CNDEVAL::Evaluate(double x, int32_t status) {
    if (!usable_) return false;
    try {
        // The sample becomes the owner value that bare '@' arguments read, ranked from its status.
        const CndValPtr owner = MakeCndNumber(x, kCndDefined, StatusToRank(status));
        CndSlotCursor cursor{slots_.data(), slots_.data() + slots_.size()};
        const CndValPtr r = cnd_->Evaluate(*owner, cursor);
        // True only for a result that exists, is not of unusable rank and converts to true.
        return r && r->Rank() != kCndRankUnusable && r->GetBool();
    } catch (...) {
        // Evaluation runs on the input path of a variable: never let it throw.
        return false;
    }
}

bool CNDEVAL::Evaluate(const DataRec& sample, int32_t status) {
    // A sample without a type is converted as type 0.
    const KeldaTypeClass* type = sample.type ? sample.type : KeldaTypeClass::TypeOf(0);
    return Evaluate(type->ToDouble(sample.value), status);
}

std::u16string CNDEVAL::GetConditionName() const {
    // Empty when the named condition was not found.
    return cnd_ ? cnd_->Name() : std::u16string();
}

const char16_t* CNDEVAL::GetConditionNameW() const {
    return cnd_ ? cnd_->GetName() : nullptr;
}

std::string CNDEVAL::GetConditionNameA() const {
    return cnd_ ? platform::Utf16ToUtf8(cnd_->Name()) : std::string();
}

}  // namespace kelda
