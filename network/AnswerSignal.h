// Readers of network channels wait for the answers that the link library's
// thread applies, instead of sleeping a fixed time: every buffer of answers
// applied moves a counter on. A reader takes the count before the read that
// may find its data not there yet, then waits for it to move, so an answer
// applied between the two is never missed. A reader that names its channel
// is woken only by an answer to that channel (or by its time running out):
// a buffer of answers to a hundred channels wakes each of their readers, not
// every reader a hundred times over.
//
// The client thread packs the questions of all channels into one buffer per
// round trip. Right after answers arrive, the readers woken by them are still
// taking their records and have not asked for their next blocks; a buffer
// sent then carries few questions and the rest wait a whole round trip. So
// record-block readers announce themselves (ReaderScope), and the client may
// wait a moment until every one of them waits again (ReadersSettled).
//
// Thread safety: every call may be made from any thread; NoteAnswersApplied
// with the data lock held when readers name their channels.
#pragma once

#include <cstdint>

namespace kelda {

class CHAN;

// The number of answer buffers applied so far (wraps). Can't fail.
uint32_t AnswersApplied();

// Counts one more buffer of answers applied and wakes the waiters it
// concerns. Can't fail.
void NoteAnswersApplied();

// Waits until the count differs from seen, at most ms milliseconds; true when
// it moved.
bool WaitForAnswers(uint32_t seen, uint32_t ms);

// With the data lock held: waits until the count differs from seen when the
// wait begins, or an answer to the channel comes, at most ms milliseconds;
// true when one of them happened. The data lock is given up for the wait,
// once the reader is listed as waiting (so that the client, taking the lock
// next, finds it settled), and held again on return.
bool WaitForChannelAnswer(uint32_t seen, uint32_t ms, const CHAN* chan);

// A thread reading records of network channels block after block, for its
// life.
class ReaderScope {
public:
    ReaderScope();
    ~ReaderScope();
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;
};

// Waits until every reader of a ReaderScope waits for answers (or none
// reads), at most us microseconds; true when they do.
bool ReadersSettled(uint32_t us);

}  // namespace kelda
