// The condition of one archived variable: the condition evaluator with the
// condition's text, the record's period and its two time spans (kept for the
// variable's information records), and the ring of records held back by the
// condition window until the condition lets them through.
//
// Thread safety: used under the data lock by the thread that stores the
// variable's samples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/Datarec.h"
#include "variables/Cnd.h"

namespace kelda {

// One record held back by the condition window.
struct CndPending {
    uint32_t time = 0;
    KeldaValue value{};
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(0);
    uint32_t status = 0;
    uint16_t word = 0;
    uint8_t flag = 0;
};

class CNDDSCR : public CNDEVAL {
public:
    // text: the condition text as configured; period: the variable's period;
    // spanA, spanB: the backward and forward conditional archiving times.
    CNDDSCR(std::u16string_view text, uint32_t period, uint32_t spanA, uint32_t spanB);

    const std::u16string& Text() const { return text_; }
    uint32_t SpanA() const { return spanA_; }
    uint32_t SpanB() const { return spanB_; }
    uint32_t Period() const { return period_; }

    // Takes the oldest held record; false when none is held.
    bool PopRecord(uint32_t* time, TypedValue* value, uint32_t* status, uint8_t* flag);
    // The condition window: queues the record (dropping those older than the
    // backward span before the newest, and the oldest when full), evaluates
    // the condition on it, and answers true while the record lies within the
    // forward span after the last time the condition held. The caller then
    // takes every queued record with PopRecord.
    bool Push(uint32_t time, const TypedValue& value, uint32_t status, uint8_t flag);
    uint32_t TriggerTime() const { return trigger_; }
    // Appends a record at the end of the ring; false (nothing kept) when full.
    bool PushRecord(const CndPending& rec);
    uint32_t Count() const { return count_; }
    uint32_t Capacity() const { return static_cast<uint32_t>(ring_.size()); }

private:
    std::u16string text_;
    uint32_t period_;
    uint32_t spanA_;
    uint32_t spanB_;
    std::vector<CndPending> ring_;
    uint32_t first_ = 0;
    uint32_t count_ = 0;
    uint32_t trigger_ = 0;
};

}  // namespace kelda
