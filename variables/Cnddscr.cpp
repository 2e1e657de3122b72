/*
 * Holds back an archived variable's records in a fixed ring until its condition lets them through.
 * The ring's size comes from the period and the backward span. Push trims records that fall
 * outside the backward span and appends the new one. It then evaluates the inherited condition on
 * that record and keeps the last time it held as the trigger. The caller drains the ring with
 * PopRecord whenever Push answers true.
 */
#include "variables/Cnddscr.h"

#include <algorithm>

#include "common/Quality.h"

namespace kelda {

namespace {
// The window holds the records of the backward span, one per period, and a
// spare; a bound keeps a tiny period with a long span from taking all memory.
constexpr uint32_t kMaxHeld = 4096;

// A period of 0 counts as 1. For example, period 10 and spanA 100 give 100/10+2 = 12 slots, capped
// at kMaxHeld; the ring always has at least 2 slots, so the modulo reads never divide by zero.
uint32_t RingSize(uint32_t period, uint32_t spanA) {
    const uint64_t per = std::max<uint32_t>(period, 1);
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxHeld, spanA / per + 2));
}
}  // namespace

CNDDSCR::CNDDSCR(std::u16string_view text, uint32_t period, uint32_t spanA, uint32_t spanB)
    : CNDEVAL(text),
      text_(text),
      period_(period),
      spanA_(spanA),
      spanB_(spanB),
      ring_(RingSize(period, spanA)) {}

// Reads the slot at first_, then advances first_ with wrap-around; an emptied ring restarts at
// slot 0.
bool CNDDSCR::PopRecord(uint32_t* time, TypedValue* value, uint32_t* status, uint8_t* flag) {
    if (count_ == 0) return false;
    const CndPending& rec = ring_[first_ % ring_.size()];
    *time = rec.time;
    *value = TypedValue(rec.value, rec.type);
    *status = rec.status;
    *flag = rec.flag;
    first_ = first_ + 1 >= ring_.size() ? 0 : first_ + 1;
    if (--count_ == 0) first_ = 0;
    return true;
}

bool CNDDSCR::Push(uint32_t time, const TypedValue& value, uint32_t status, uint8_t flag) {
    const size_t size = ring_.size();
    auto at = [&](uint32_t i) -> const CndPending& { return ring_[(first_ + i) % size]; };
    auto dropOldest = [&] {
        first_ = first_ + 1 >= size ? 0 : first_ + 1;
        if (--count_ == 0) first_ = 0;
    };
    // Compares the oldest held time with the newest held time, before the new record is added, and
    // always keeps one record. The 64-bit math keeps newest minus spanA from wrapping; with spanA
    // 100, oldest 10 and newest 150, 10 < 50 drops it.
    while (count_ > 1 && int64_t{at(0).time} < int64_t{at(count_ - 1).time} - int64_t{spanA_})
        dropOldest();
    // Makes room, so the PushRecord below cannot refuse the new record.
    if (count_ >= size) dropOldest();
    CndPending rec;
    rec.time = time;
    rec.value = value.value;
    rec.type = value.type;
    rec.status = status;
    rec.flag = flag;
    PushRecord(rec);
    DataRec sample;
    sample.time = time;
    sample.value = value.value;
    sample.type = value.type;
    sample.status = status;
    // A true result restarts the forward span at this record's time.
    if (Evaluate(sample, QualityToStatus(static_cast<uint16_t>(status)))) trigger_ = time;
    // With trigger 1000 and spanB 60, times 1000 to 1060 answer true and 1061 answers false; the
    // 64-bit sum keeps trigger_ + spanB_ from wrapping.
    if (trigger_ != 0 && time >= trigger_ && uint64_t{time} <= uint64_t{trigger_} + spanB_)
        return true;
    // Outside the span the trigger is dropped, so only a new hold reopens the window.
    trigger_ = 0;
    return false;
}

bool CNDDSCR::PushRecord(const CndPending& rec) {
    if (count_ >= ring_.size()) return false;
    ring_[(first_ + count_) % ring_.size()] = rec;
    ++count_;
    return true;
}

}  // namespace kelda
