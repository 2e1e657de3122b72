/*
 * Implements the boolean, number and mask condition values and how each converts the others when
 * assigned. Every value carries a state (defined, plus infinity or minus infinity) and a rank,
 * where higher is worse. A conversion raises the rank to at least 1, a clipped number-to-mask
 * conversion to at least 2, and text makes it unusable. An infinite state reads as plus or minus
 * kCndMaxFloat, or as an all-ones mask. The Make factories build a value of one kind and assign it
 * through that kind's Set method.
 */
#include "variables/Cndval.h"

#include <algorithm>
#include <cmath>

namespace kelda {

namespace {

// A converted value is never better than rank 1; a clipped one never better
// than rank 2.
int32_t AtLeast(int32_t rank, int32_t floor) {
    return std::max(rank, floor);
}

bool IsInfinite(int32_t state) {
    return state == kCndPlusInf || state == kCndMinusInf;
}

double InfiniteNumber(int32_t state) {
    return state == kCndPlusInf ? kCndMaxFloat : -kCndMaxFloat;
}

// Rounds to the nearest integer and tests for non-zero: 0.4 is false, -0.6 is true, and NaN is
// false.
bool NumberIsTrue(double x) {
    return x <= -0.5 || x >= 0.5;
}

}  // namespace

// Status 0, 2 and 3 map to ranks 0, 1 and 2; status 1 and every other status are unusable.
int32_t StatusToRank(int32_t status) {
    switch (status) {
        case 0:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return kCndRankUnusable;
    }
}

uint32_t CndNumberToMask(double x, bool* clipped) {
    *clipped = false;
    if (x >= 0.0) {
        const double r = x + 0.5;
        if (r < 4294967296.0) return static_cast<uint32_t>(std::trunc(r));
    } else if (x < 0.0) {
        const double r = -x + 0.5;
        if (r < 2147483648.0) return 0u - static_cast<uint32_t>(std::trunc(r));
    }
    *clipped = true;  // out of range, or NaN
    return 0xFFFFFFFFu;
}

// ---- boolean

CndValPtr CNDVAL_BOOL::Clone() const {
    auto v = std::make_unique<CNDVAL_BOOL>();
    v->value_ = value_;
    v->Mark(state_, rank_);
    return v;
}

void CNDVAL_BOOL::SetBool(bool b, int32_t state, int32_t rank) {
    value_ = b;
    Mark(state, rank);
}

void CNDVAL_BOOL::SetNumber(double x, int32_t state, int32_t rank) {
    // An infinite number counts as true and stores a defined state, since a boolean keeps no
    // infinity.
    if (IsInfinite(state)) {
        value_ = true;
        Mark(kCndDefined, AtLeast(rank, 1));
        return;
    }
    value_ = NumberIsTrue(x);
    Mark(state, AtLeast(rank, 1));
}

void CNDVAL_BOOL::SetMask(uint32_t m, int32_t state, int32_t rank) {
    value_ = m != 0;
    Mark(state, AtLeast(rank, 1));
}

// The stored boolean is left as it was; only the state and an unusable rank change.
void CNDVAL_BOOL::SetText(const std::u16string&, int32_t state, int32_t) {
    Mark(state, kCndRankUnusable);
}

// ---- number

CndValPtr CNDVAL_NUM::Clone() const {
    auto v = std::make_unique<CNDVAL_NUM>();
    v->value_ = value_;
    v->Mark(state_, rank_);
    return v;
}

// An infinite number counts as true whatever value_ holds.
bool CNDVAL_NUM::GetBool() const {
    return IsInfinite(state_) || NumberIsTrue(value_);
}

double CNDVAL_NUM::GetNumber() const {
    return IsInfinite(state_) ? InfiniteNumber(state_) : value_;
}

// The clip flag is dropped, so an out-of-range number reads as all ones.
uint32_t CNDVAL_NUM::GetMask() const {
    if (IsInfinite(state_)) return 0xFFFFFFFFu;
    bool clipped;
    return CndNumberToMask(value_, &clipped);
}

void CNDVAL_NUM::SetBool(bool b, int32_t state, int32_t rank) {
    if (IsInfinite(state)) {
        // An infinite state is kept with its rank unraised, as no conversion loses anything.
        value_ = InfiniteNumber(state);
        Mark(state, rank);
        return;
    }
    value_ = b ? 1.0 : 0.0;
    Mark(state, AtLeast(rank, 1));
}

void CNDVAL_NUM::SetNumber(double x, int32_t state, int32_t rank) {
    value_ = IsInfinite(state) ? InfiniteNumber(state) : x;
    Mark(state, rank);
}

void CNDVAL_NUM::SetMask(uint32_t m, int32_t state, int32_t rank) {
    if (IsInfinite(state)) {
        value_ = InfiniteNumber(state);
        Mark(state, rank);
        return;
    }
    value_ = static_cast<double>(m);
    Mark(state, AtLeast(rank, 1));
}

void CNDVAL_NUM::SetText(const std::u16string&, int32_t state, int32_t rank) {
    if (IsInfinite(state)) {
        value_ = InfiniteNumber(state);
        Mark(state, rank);
        return;
    }
    // Text has no number: 0 is stored with an unusable rank.
    value_ = 0.0;
    Mark(state, kCndRankUnusable);
}

// Swapping the infinite states keeps GetNumber in step with the sign flip.
void CNDVAL_NUM::Negate() {
    value_ = -value_;
    if (state_ == kCndPlusInf) {
        state_ = kCndMinusInf;
    } else if (state_ == kCndMinusInf) {
        state_ = kCndPlusInf;
    }
}

// ---- mask

CndValPtr CNDVAL_MASK::Clone() const {
    auto v = std::make_unique<CNDVAL_MASK>();
    v->value_ = value_;
    v->Mark(state_, rank_);
    return v;
}

void CNDVAL_MASK::SetBool(bool b, int32_t state, int32_t rank) {
    // True sets every bit; false sets none.
    value_ = b ? 0xFFFFFFFFu : 0u;
    Mark(state, AtLeast(rank, 1));
}

void CNDVAL_MASK::SetNumber(double x, int32_t state, int32_t rank) {
    if (IsInfinite(state)) {
        value_ = 0xFFFFFFFFu;
        // Infinity clips to all ones, so it is ranked like a clipped conversion but stored as
        // defined.
        Mark(kCndDefined, AtLeast(rank, 2));
        return;
    }
    bool clipped;
    value_ = CndNumberToMask(x, &clipped);
    Mark(state, AtLeast(rank, clipped ? 2 : 1));
}

void CNDVAL_MASK::SetMask(uint32_t m, int32_t state, int32_t rank) {
    value_ = m;
    Mark(state, rank);
}

void CNDVAL_MASK::SetText(const std::u16string&, int32_t state, int32_t) {
    Mark(state, kCndRankUnusable);
}

// ---- factories

CndValPtr NewCndBool() {
    return std::make_unique<CNDVAL_BOOL>();
}
CndValPtr NewCndNumber() {
    return std::make_unique<CNDVAL_NUM>();
}
CndValPtr NewCndMask() {
    return std::make_unique<CNDVAL_MASK>();
}

CndValPtr MakeCndBool(bool b, int32_t state, int32_t rank) {
    auto v = NewCndBool();
    v->SetBool(b, state, rank);
    return v;
}

CndValPtr MakeCndNumber(double x, int32_t state, int32_t rank) {
    auto v = NewCndNumber();
    v->SetNumber(x, state, rank);
    return v;
}

CndValPtr MakeCndMask(uint32_t m, int32_t state, int32_t rank) {
    auto v = NewCndMask();
    v->SetMask(m, state, rank);
    return v;
}

}  // namespace kelda
