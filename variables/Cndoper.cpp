/*
 * Defines the standard condition operators and the process-wide registry that finds them by name.
 * Each operator reads its arguments as booleans, numbers or masks and builds one new value. That
 * value's rank comes from the argument ranks, where a lower rank is better and kCndRankUnusable is
 * the worst. Register and Find first run the one-time fill of the 22 standard singletons, so a
 * later operator under a standard name is refused as a double. Lookup scans the list in
 * registration order under the registry mutex, compares names case-insensitively and returns the
 * first match.
 */
#include "variables/Cndoper.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/CodePage.h"
#include "variables/IniErrSink.h"

namespace kelda {

namespace {

// Worst (largest) rank over a[from..to-1], or 0 for an empty range; ranks 0, 2 and 1 give 2.
int32_t MaxRank(const CNDVAL* const* a, int32_t from, int32_t to) {
    int32_t r = 0;
    for (int32_t i = from; i < to; ++i)
        r = std::max(r, a[i]->Rank());
    return r;
}

class OperOr final : public CNDOPER {
public:
    OperOr() : CNDOPER(u"OR") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        // With no arguments, the default boolean is returned, the undefined result a wrong count
        // gives.
        if (n < 1) return NewCndBool();
        // A true argument counts only when usable; the best of them decides.
        bool any = false;
        // Starts at the worst rank, so min keeps the best usable true argument. For args (true,
        // rank 2), (true, rank 0) and (false, rank 1), the result is true with rank 0. With no
        // usable true argument, the result is false with the worst rank of all.
        int32_t best = kCndRankUnusable;
        for (int32_t i = 0; i < n; ++i) {
            if (a[i]->GetBool() && a[i]->Rank() != kCndRankUnusable) {
                any = true;
                best = std::min(best, a[i]->Rank());
            }
        }
        if (any) return MakeCndBool(true, kCndDefined, best);
        return MakeCndBool(false, kCndDefined, MaxRank(a, 0, n));
    }
};

class OperAnd final : public CNDOPER {
public:
    OperAnd() : CNDOPER(u"AND") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        // All true gives the worst rank of all arguments, since each one was needed. Otherwise the
        // best-ranked false argument decides: (false, 1), (false, 2) and (true, 0) give false with
        // rank 1.
        if (n < 1) return NewCndBool();
        bool all = true;
        int32_t bestFalse = kCndRankUnusable;
        for (int32_t i = 0; i < n; ++i) {
            if (!a[i]->GetBool()) {
                all = false;
                bestFalse = std::min(bestFalse, a[i]->Rank());
            }
        }
        if (all) return MakeCndBool(true, kCndDefined, MaxRank(a, 0, n));
        return MakeCndBool(false, kCndDefined, bestFalse);
    }
};

class OperXor final : public CNDOPER {
public:
    OperXor() : CNDOPER(u"XOR") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n < 1) return NewCndBool();
        // Parity of the true arguments; every argument changes the answer, so the rank is the
        // worst of all.
        bool odd = false;
        for (int32_t i = 0; i < n; ++i)
            odd ^= a[i]->GetBool();
        return MakeCndBool(odd, kCndDefined, MaxRank(a, 0, n));
    }
};

enum class Cmp { kEq, kNe, kLt, kLe, kGt, kGe };

class OperCompare final : public CNDOPER {
public:
    OperCompare(std::u16string_view name, Cmp cmp) : CNDOPER(name), cmp_(cmp) {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        // Needs exactly two arguments. A NaN operand makes every comparison false except NE.
        if (n != 2) return NewCndBool();
        const double x = a[0]->GetNumber();
        const double y = a[1]->GetNumber();
        bool r = false;
        switch (cmp_) {
            case Cmp::kEq:
                r = x == y;
                break;
            case Cmp::kNe:
                r = x != y;
                break;
            case Cmp::kLt:
                r = x < y;
                break;
            case Cmp::kLe:
                r = x <= y;
                break;
            case Cmp::kGt:
                r = x > y;
                break;
            case Cmp::kGe:
                r = x >= y;
                break;
        }
        return MakeCndBool(r, kCndDefined, MaxRank(a, 0, 2));
    }

private:
    Cmp cmp_;
};

enum class Bits { kOr, kAnd, kXor };

class OperBits final : public CNDOPER {
public:
    OperBits(std::u16string_view name, Bits bits) : CNDOPER(name), bits_(bits) {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n < 1) return NewCndMask();
        // AND starts from all ones and OR and XOR from zero, so one argument passes through
        // unchanged. BAND(0xF0, 0x3C) gives 0x30.
        uint32_t m = bits_ == Bits::kAnd ? 0xFFFFFFFFu : 0u;
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t v = a[i]->GetMask();
            switch (bits_) {
                case Bits::kOr:
                    m |= v;
                    break;
                case Bits::kAnd:
                    m &= v;
                    break;
                case Bits::kXor:
                    m ^= v;
                    break;
            }
        }
        return MakeCndMask(m, kCndDefined, MaxRank(a, 0, n));
    }

private:
    Bits bits_;
};

enum class BitCmp { kEq, kNe, kLt, kLe, kGt, kGe };

// Bitwise comparison of two masks, optionally filtered by a third.
class OperBitCompare final : public CNDOPER {
public:
    OperBitCompare(std::u16string_view name, BitCmp cmp) : CNDOPER(name), cmp_(cmp) {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n != 2 && n != 3) return NewCndMask();
        const uint32_t x = a[0]->GetMask();
        const uint32_t y = a[1]->GetMask();
        uint32_t m = 0;
        switch (cmp_) {
            case BitCmp::kEq:
                // Each result bit is set where the relation holds for that bit pair of x and y;
                // with x 0xC and y 0xA, BGT gives 0xC & ~0xA = 0x4.
                m = ~(x ^ y);
                break;
            case BitCmp::kNe:
                m = x ^ y;
                break;
            case BitCmp::kLt:
                m = ~x & y;
                break;
            case BitCmp::kLe:
                m = ~x | y;
                break;
            case BitCmp::kGt:
                m = x & ~y;
                break;
            case BitCmp::kGe:
                m = x | ~y;
                break;
        }
        // The optional third mask limits the result to the bits of interest.
        if (n == 3) m &= a[2]->GetMask();
        return MakeCndMask(m, kCndDefined, MaxRank(a, 0, n));
    }

private:
    BitCmp cmp_;
};

class OperAdd final : public CNDOPER {
public:
    OperAdd() : CNDOPER(u"ADD") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n < 1) return NewCndNumber();
        // Adds the arguments read as numbers; the result takes the worst rank of all arguments.
        double s = 0.0;
        for (int32_t i = 0; i < n; ++i)
            s += a[i]->GetNumber();
        return MakeCndNumber(s, kCndDefined, MaxRank(a, 0, n));
    }
};

class OperMul final : public CNDOPER {
public:
    OperMul() : CNDOPER(u"MUL") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n < 1) return NewCndNumber();
        // Multiplies the arguments read as numbers, starting from 1; the result takes the worst
        // rank of all arguments.
        double p = 1.0;
        for (int32_t i = 0; i < n; ++i)
            p *= a[i]->GetNumber();
        return MakeCndNumber(p, kCndDefined, MaxRank(a, 0, n));
    }
};

class OperDiv final : public CNDOPER {
public:
    OperDiv() : CNDOPER(u"DIV") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        if (n != 2) return NewCndNumber();
        const double d = a[1]->GetNumber();
        // A zero divisor gives the undefined number instead of an infinity or NaN.
        if (d == 0.0) return NewCndNumber();
        return MakeCndNumber(a[0]->GetNumber() / d, kCndDefined, MaxRank(a, 0, 2));
    }
};

// IN(x, lo1, hi1, lo2, hi2, ...): true when some range holds x; a last bound
// without a partner is a lower bound alone.
class OperIn final : public CNDOPER {
public:
    OperIn() : CNDOPER(u"IN") {}
    CndValPtr Evaluate(const CNDVAL* const* a, int32_t n) const override {
        // An unusable tested value makes the whole range test undefined.
        if (n < 2 || a[0]->Rank() == kCndRankUnusable) return NewCndBool();
        const double x = a[0]->GetNumber();
        bool in = false;
        int32_t inRank = 0;   // rank of the last pair that holds x
        int32_t outRank = 0;  // worst rank of the pairs that do not
        for (int32_t i = 1; i < n; i += 2) {
            const CNDVAL* lo = a[i];
            // A trailing unpaired bound is a lower bound alone. In IN(5, 1, 3, 4), the pair (1,3)
            // fails with the upper bound below 5, and 4 alone then holds, so the result is true.
            const CNDVAL* hi = i + 1 < n ? a[i + 1] : nullptr;
            const bool aboveLo = lo->GetNumber() <= x;
            const bool belowHi = hi == nullptr || hi->GetNumber() >= x;
            if (aboveLo && belowHi) {
                in = true;
                // A later pair that also holds overwrites this rank.
                inRank = hi ? std::max(lo->Rank(), hi->Rank()) : lo->Rank();
            } else if (aboveLo) {
                // Upper bound lies below x: its rank decides how sure "out" is.
                outRank = std::max(outRank, hi->Rank());
            }
            // A lower bound above x contributes nothing to the rank.
        }
        // The tested value's rank always counts; the bounds add the rank of whichever case
        // decided.
        return MakeCndBool(in, kCndDefined, std::max(a[0]->Rank(), in ? inRank : outRank));
    }
};

// Holds pointers the registry does not own; the standard entries are function statics.
struct Registry {
    std::mutex lock;
    std::vector<CNDOPER*> list;
};

// Built on first call, so use from other static initialisers does not depend on file order.
Registry& Operators() {
    static Registry r;
    return r;
}

// Callers hold r.lock; only the one-time fill does not, and call_once blocks other callers until
// it ends. The same object again is a no-op returning 0. Another object with an equal name is
// reported and refused with 1.
int RegisterLocked(Registry& r, CNDOPER* op) {
    for (CNDOPER* o : r.list) {
        if (o == op) return 0;
        if (CndNameEquals(o->Name(), op->Name())) {
            ReportIniErr(kMsgDoubleOperator, op->Name());
            return 1;
        }
    }
    r.list.push_back(op);
    return 0;
}

// The 22 operators, registered in this order on first use of the registry.
void EnsureStandardOperators(Registry& r) {
    static OperOr opOr;
    static OperAnd opAnd;
    static OperXor opXor;
    static OperCompare opEq(u"EQ", Cmp::kEq), opNe(u"NE", Cmp::kNe), opLt(u"LT", Cmp::kLt),
        opLe(u"LE", Cmp::kLe), opGt(u"GT", Cmp::kGt), opGe(u"GE", Cmp::kGe);
    static OperBits opBor(u"BOR", Bits::kOr), opBand(u"BAND", Bits::kAnd),
        opBxor(u"BXOR", Bits::kXor);
    static OperBitCompare opBeq(u"BEQ", BitCmp::kEq), opBne(u"BNE", BitCmp::kNe),
        opBlt(u"BLT", BitCmp::kLt), opBle(u"BLE", BitCmp::kLe), opBgt(u"BGT", BitCmp::kGt),
        opBge(u"BGE", BitCmp::kGe);
    static OperAdd opAdd;
    static OperMul opMul;
    static OperDiv opDiv;
    static OperIn opIn;
    static std::once_flag once;
    // The fill runs once per process, even if several threads reach it together.
    std::call_once(once, [&r] {
        CNDOPER* all[] = {&opOr,  &opAnd, &opXor,  &opEq,   &opNe,  &opLt,  &opLe,  &opGt,
                          &opGe,  &opBor, &opBand, &opBxor, &opBeq, &opBne, &opBlt, &opBle,
                          &opBgt, &opBge, &opAdd,  &opMul,  &opDiv, &opIn};
        for (CNDOPER* op : all)
            RegisterLocked(r, op);
    });
}

}  // namespace

// Checks the length first, so only equal-length names reach the platform comparison.
bool CndNameEquals(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && platform::CompareNoCase(a, b) == 0;
}

int CNDOPER::Register(CNDOPER* op) {
    // A null operator is ignored and counts as success.
    if (op == nullptr) return 0;
    Registry& r = Operators();
    EnsureStandardOperators(r);
    std::lock_guard<std::mutex> guard(r.lock);
    return RegisterLocked(r, op);
}

CNDOPER* CNDOPER::Find(std::u16string_view name) {
    Registry& r = Operators();
    EnsureStandardOperators(r);
    std::lock_guard<std::mutex> guard(r.lock);
    for (CNDOPER* o : r.list) {
        if (CndNameEquals(o->Name(), name)) return o;
    }
    return nullptr;
}

}  // namespace kelda
