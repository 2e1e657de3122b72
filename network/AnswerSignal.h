// Readers of network channels wait for the answers that the link library's
// thread applies, instead of sleeping a fixed time: every buffer of answers
// applied moves a counter on and wakes all waiters. A reader takes the count
// before the read that may find its data not there yet, then waits for it to
// move, so an answer applied between the two is never missed.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include <cstdint>

namespace kelda {

// The number of answer buffers applied so far (wraps). Can't fail.
uint32_t AnswersApplied();

// Counts one more buffer of answers applied and wakes every waiter. Can't fail.
void NoteAnswersApplied();

// Waits until the count differs from seen, at most ms milliseconds; true when
// it moved.
bool WaitForAnswers(uint32_t seen, uint32_t ms);

}  // namespace kelda
