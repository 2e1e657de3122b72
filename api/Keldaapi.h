// The exported read-channel calls (open, close, read, seek, parameters), the
// exported counters block `KELDA_info` and the dispatch table
// `DispatchTable`; their C declarations are in include/kelda.h. This header
// gives the helpers that the administration calls and the host object share.
//
// Every call with a stop test refuses work from stop phase 1 on; the channel
// calls check their handle (CHAN::ChanOk) before they touch the channel.
// Calls may come from any host thread but not from the data-acquisition
// thread; a channel is used by one caller at a time.
#pragma once

#include <cstdint>
#include <string>

#include "include/kelda.h"

namespace kelda {

// Stop phase 1 or later: the read, open and information calls refuse work.
bool ApiStopping();
// Result of the old read calls: a record without quality bits becomes a gap
// (4) and "refresh display" (11) becomes "not ready" (9).
int16_t OldReadResult(int16_t result, uint16_t status);
// Copies the owners' counters into the counters block (words 2 to 15; the
// channel pool keeps words 0 and 1 itself). Takes the data lock.
void KeldaInfoUpdate();
// The counters of the "~DATA" statistics line, from the block brought up to
// date (the engine's hook; installed by the library's start call).
struct DataCounters;
void KeldaInfoCounters(DataCounters* out);
// The server's positioning for remote readers: stop test (-108), handle
// check (-109), then an immediate seek without the mode check.
int32_t SeekNum(KELDA_CHAN chan, uint32_t time, uint8_t mode);
// The refusal of a seek mode outside 0 to 2 (message 342, naming the seek
// call); empty for a good mode. KELDA_SEEK logs it with the call stack; the
// server tells it as its client's fault.
std::string BadSeekModeText(int16_t mode);
// An 8-bit text of the caller (UTF-8) as UTF-16.
std::u16string WideOf(const char* text);

}  // namespace kelda
