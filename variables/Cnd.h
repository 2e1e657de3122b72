// Conditions: named expressions that decide whether a sample is archived. A
// condition is an operator applied to a list of arguments; an argument is a
// constant, the archived variable's own value ('@'), another process variable
// ('@name'), or an earlier condition ('?name'), optionally with one modifier
// ('!', '~', '-', '+') and the previous-value mark ('$').
//
// Definition line: name, operator, arguments... separated by commas; a '#' or
// ';' starts a comment. Conditions live in a process-wide registry that only
// grows; a '?' argument can name only an earlier condition, so no cycles.
//
// Thread safety: declaration runs on the configuration thread or under the
// locks of an archive-definition call; the registry is guarded by its own lock.
// A declared condition is immutable, so any thread may evaluate it. A CNDEVAL
// is used by the one thread that evaluates its variable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/Datarec.h"
#include "variables/Cndoper.h"
#include "variables/Cndval.h"
#include "variables/Cndvar.h"

namespace kelda {

class CND;

// Shared constants for ">>" and "<<": plus and minus the largest float.
const CNDVAL& CndPlusMax();
const CNDVAL& CndMinusMax();

// Cursor over an evaluator's previous-value slots. Past the end a '$'
// argument has no slot: it reads as undefined and keeps nothing.
struct CndSlotCursor {
    CndValPtr* pos = nullptr;
    CndValPtr* end = nullptr;
};

class CNDARG {
public:
    enum Kind : int32_t { kVariable = 0, kOwner = 1, kCondition = 2, kConstant = 3 };
    enum Modifier : int32_t { kNone = 0, kNot = 1, kBitNot = 2, kNegate = 3 };

    // Parses one argument field. Reports unusable variables and unknown
    // conditions as configuration errors; never fails.
    explicit CNDARG(std::u16string_view field);
    CNDARG(const CNDARG&) = delete;
    CNDARG& operator=(const CNDARG&) = delete;

    int32_t GetKind() const { return kind_; }
    int32_t GetModifier() const { return modifier_; }
    bool Previous() const { return previous_; }
    CNDVAR* Variable() const { return var_; }
    const CND* Condition() const { return cond_; }
    const CNDVAL* Constant() const { return constant_; }

    // counter + the number of '$' arguments here, nested conditions included.
    int64_t CountPrevious(int64_t counter) const;

    // The argument's value for this evaluation; never null.
    CndValPtr Evaluate(const CNDVAL& owner, CndSlotCursor& cursor) const;

private:
    CndValPtr Fetch(const CNDVAL& owner, CndSlotCursor& cursor) const;

    int32_t kind_ = kConstant;
    int32_t modifier_ = kNone;
    bool previous_ = false;
    CNDVAR* var_ = nullptr;
    const CND* cond_ = nullptr;
    const CNDVAL* constant_ = nullptr;  // owned_ or a shared constant
    CndValPtr owned_;
};

class CND {
public:
    CND(const CND&) = delete;
    CND& operator=(const CND&) = delete;

    // Declares one condition from a definition line. Null for an empty or
    // comment-only line; the earlier condition when the name is taken
    // (reported as "Double %s condition definition").
    static CND* Declare(std::u16string_view line);

    // Declares every line of a conditions file's text (lines end at '\n',
    // "\r\n" or '\r'; empty lines are skipped). A line longer than
    // kMaxConditionLine characters is refused as a whole and its excess
    // reported ("Illegal text at the end of line: %s"). Returns the number of
    // lines handed to Declare.
    static int DeclareAll(std::u16string_view text);

    // The name of the condition the text denotes: empty for an empty text, a
    // new anonymous condition for an expression ('!', '~', '-', '@', '?' first,
    // or a definition in parentheses), else the text itself as a name.
    static std::u16string FromExpression(std::u16string_view text);

    // First condition whose name matches, case-insensitively; null if none.
    static CND* Find(std::u16string_view name);

    // Releases every condition and resets the counter (unit finalisation).
    static void DeleteAll();

    // Number of declared conditions.
    static size_t Count();

    const std::u16string& Name() const { return name_; }
    // The name's characters; empty text when the name is empty.
    const char16_t* GetName() const { return name_.c_str(); }
    const CNDOPER* Operator() const { return oper_; }
    int32_t ArgCount() const { return static_cast<int32_t>(args_.size()); }
    const CNDARG* Arg(int32_t i) const { return args_[static_cast<size_t>(i)].get(); }

    int64_t CountPrevious(int64_t counter) const;

    // Number of argument evaluations one evaluation makes, nested conditions
    // counted once per use (saturates at kMaxTreeSize).
    int64_t TreeSize() const { return treeSize_; }
    static constexpr int64_t kMaxTreeSize = int64_t{1} << 40;

    // Most argument evaluations one evaluation may make. Evaluation runs on a
    // variable's input path, and a condition that names an earlier one twice
    // per line doubles its work with every line; a larger condition is
    // reported when it is declared ("No memory for %s condition workspace")
    // and never evaluated, so no conditions file can stall acquisition.
    static constexpr int64_t kMaxEvalNodes = 4096;
    bool TooLarge() const { return treeSize_ > kMaxEvalNodes; }

    // Nesting depth: 1 without '?' arguments, else 1 + the deepest nested one.
    int32_t Depth() const { return depth_; }

    // The condition's value for the owner's value, or null without operator.
    CndValPtr Evaluate(const CNDVAL& owner, CndSlotCursor& cursor) const;

    // Longest line a conditions file may hold.
    static constexpr size_t kMaxConditionLine = 1023;

private:
    explicit CND(std::u16string_view line);

    std::u16string name_;
    const CNDOPER* oper_ = nullptr;
    std::vector<std::unique_ptr<CNDARG>> args_;
    int64_t treeSize_ = 1;
    int64_t previousCount_ = 0;  // '$' arguments of the whole tree, saturated
    int32_t depth_ = 1;
};

// Evaluates one condition for the samples of one variable, keeping the
// previous values that '$' arguments read.
class CNDEVAL {
public:
    // text: the condition name as stored with the variable. An unknown name is
    // reported ("Attempt to use undefined condition %s"); the evaluator then
    // always answers false.
    explicit CNDEVAL(std::u16string_view text);
    virtual ~CNDEVAL() = default;
    CNDEVAL(const CNDEVAL&) = delete;
    CNDEVAL& operator=(const CNDEVAL&) = delete;

    // True when the condition holds for a sample of value x whose acquisition
    // status is status. Nothing is reported; anything unusable answers false.
    bool Evaluate(double x, int32_t status);
    // The same for a sample, read as a float through its value type; status
    // is QualityToStatus of the sample's quality.
    bool Evaluate(const DataRec& sample, int32_t status);

    std::u16string GetConditionName() const;
    // The name's characters, null without a condition.
    const char16_t* GetConditionNameW() const;
    // The name as 8-bit text; empty without a condition.
    std::string GetConditionNameA() const;

    const CND* Condition() const { return cnd_; }
    size_t SlotCount() const { return slots_.size(); }

    // An evaluator of a condition that is too large (CND::TooLarge, reported
    // when it was declared) always answers false.
    // Largest number of previous-value slots an evaluator takes (a condition
    // needing more is reported, "No memory for %s condition workspace", and
    // evaluated without slots), and the deepest nesting it evaluates
    // (evaluation recurses once per level; a deeper condition is reported the
    // same way and the evaluator answers false).
    static constexpr int64_t kMaxSlots = 65536;
    static constexpr int32_t kMaxDepth = 200;

private:
    const CND* cnd_ = nullptr;
    bool usable_ = false;
    std::vector<CndValPtr> slots_;
};

}  // namespace kelda
