// Values that condition arguments and operators produce: a boolean, a number
// or a 32-bit mask, each with a state (defined, undefined, plus or minus
// infinity) and a quality rank (0 best .. 3 unusable) derived from the
// acquisition status of the sample it came from.
//
// Values are small heap objects owned through CndValPtr; every getter is free
// of effects. A value is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelda {

// Kinds of a condition value.
enum : int32_t { kCndBool = 0, kCndNumber = 1, kCndMask = 2 };

// States of a condition value.
enum : int32_t {
    kCndDefined = 0,
    kCndUndefined = 1,
    kCndPlusInf = 2,
    kCndMinusInf = 3,
};

// Worst quality rank: the value is not usable.
constexpr int32_t kCndRankUnusable = 3;

// Largest single-precision float; ">>" and "<<" stand for plus and minus it.
constexpr double kCndMaxFloat = 3.4028234663852886e38;

// Acquisition status -> quality rank: 0 -> 0, 2 -> 1, 3 -> 2, anything else
// (1 bad included) -> 3. Cannot fail.
int32_t StatusToRank(int32_t status);

class CNDVAL;
using CndValPtr = std::unique_ptr<CNDVAL>;

class CNDVAL {
public:
    virtual ~CNDVAL() = default;
    CNDVAL(const CNDVAL&) = delete;
    CNDVAL& operator=(const CNDVAL&) = delete;

    int32_t Kind() const { return kind_; }
    int32_t State() const { return state_; }
    int32_t Rank() const { return rank_; }

    virtual CndValPtr Clone() const = 0;
    virtual bool GetBool() const { return false; }
    virtual double GetNumber() const { return 0.0; }
    virtual uint32_t GetMask() const { return 0; }
    // No value kind carries a text; text sources only exist to degrade a value.
    virtual std::u16string GetText() const { return {}; }

    virtual void SetBool(bool b, int32_t state, int32_t rank) = 0;
    virtual void SetNumber(double x, int32_t state, int32_t rank) = 0;
    virtual void SetMask(uint32_t m, int32_t state, int32_t rank) = 0;
    virtual void SetText(const std::u16string& text, int32_t state, int32_t rank) = 0;

    void AssignBool(const CNDVAL& src) { SetBool(src.GetBool(), src.state_, src.rank_); }
    void AssignNumber(const CNDVAL& src) { SetNumber(src.GetNumber(), src.state_, src.rank_); }
    void AssignMask(const CNDVAL& src) { SetMask(src.GetMask(), src.state_, src.rank_); }
    void AssignText(const CNDVAL& src) { SetText(src.GetText(), src.state_, src.rank_); }

    // The target takes this value converted to the target's kind: the source
    // calls the target's Assign of the source's own kind. The four forms are
    // one operation under the names callers use.
    virtual void ConvertTo(CNDVAL& target) const = 0;
    void ConvertToBool(CNDVAL& target) const { ConvertTo(target); }
    void ConvertToNumber(CNDVAL& target) const { ConvertTo(target); }
    void ConvertToMask(CNDVAL& target) const { ConvertTo(target); }
    void ConvertToText(CNDVAL& target) const { ConvertTo(target); }

protected:
    explicit CNDVAL(int32_t kind) : kind_(kind) {}
    void Mark(int32_t state, int32_t rank) {
        state_ = state;
        rank_ = rank;
    }

    int32_t kind_;
    int32_t state_ = kCndUndefined;
    int32_t rank_ = kCndRankUnusable;
};

class CNDVAL_BOOL final : public CNDVAL {
public:
    CNDVAL_BOOL() : CNDVAL(kCndBool) {}
    CndValPtr Clone() const override;
    bool GetBool() const override { return value_; }
    double GetNumber() const override { return value_ ? 1.0 : 0.0; }
    uint32_t GetMask() const override { return value_ ? 0xFFFFFFFFu : 0u; }
    void SetBool(bool b, int32_t state, int32_t rank) override;
    void SetNumber(double x, int32_t state, int32_t rank) override;
    void SetMask(uint32_t m, int32_t state, int32_t rank) override;
    void SetText(const std::u16string& text, int32_t state, int32_t rank) override;
    void ConvertTo(CNDVAL& target) const override { target.AssignBool(*this); }
    // Used by the '!' modifier, which changes the value only.
    void Invert() { value_ = !value_; }

private:
    bool value_ = false;
};

class CNDVAL_NUM final : public CNDVAL {
public:
    CNDVAL_NUM() : CNDVAL(kCndNumber) {}
    CndValPtr Clone() const override;
    bool GetBool() const override;
    double GetNumber() const override;
    uint32_t GetMask() const override;
    void SetBool(bool b, int32_t state, int32_t rank) override;
    void SetNumber(double x, int32_t state, int32_t rank) override;
    void SetMask(uint32_t m, int32_t state, int32_t rank) override;
    void SetText(const std::u16string& text, int32_t state, int32_t rank) override;
    void ConvertTo(CNDVAL& target) const override { target.AssignNumber(*this); }
    // x := -x; plus and minus infinity swap.
    void Negate();

private:
    double value_ = 0.0;
};

class CNDVAL_MASK final : public CNDVAL {
public:
    CNDVAL_MASK() : CNDVAL(kCndMask) {}
    CndValPtr Clone() const override;
    bool GetBool() const override { return value_ != 0; }
    double GetNumber() const override { return static_cast<double>(value_); }
    uint32_t GetMask() const override { return value_; }
    void SetBool(bool b, int32_t state, int32_t rank) override;
    void SetNumber(double x, int32_t state, int32_t rank) override;
    void SetMask(uint32_t m, int32_t state, int32_t rank) override;
    void SetText(const std::u16string& text, int32_t state, int32_t rank) override;
    void ConvertTo(CNDVAL& target) const override { target.AssignMask(*this); }
    // Used by the '~' modifier, which changes the value only.
    void Complement() { value_ = ~value_; }

private:
    uint32_t value_ = 0;
};

// A number x as a mask, the way a number value reads as one. Sets *clipped
// when x lay outside the mask range (0xFFFFFFFF is returned then); NaN counts
// as outside. Cannot fail.
uint32_t CndNumberToMask(double x, bool* clipped);

// Fresh values in their initial form (zero value, undefined, rank 3).
CndValPtr NewCndBool();
CndValPtr NewCndNumber();
CndValPtr NewCndMask();

// Shortcuts for values with a value, a state and a rank.
CndValPtr MakeCndBool(bool b, int32_t state, int32_t rank);
CndValPtr MakeCndNumber(double x, int32_t state, int32_t rank);
CndValPtr MakeCndMask(uint32_t m, int32_t state, int32_t rank);

}  // namespace kelda
