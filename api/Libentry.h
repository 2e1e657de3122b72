// The library's entry points: the operating system's load and unload of the
// library (an attach count), the start call (KELDA_LINK / Initialize) with
// its linked flag and stored result, KELDA_DELINK and KELDA_COMMAND. The C
// declarations are in include/kelda.h.
//
// Thread safety: the start and delink calls are serialised by one lock;
// KELDA_COMMAND may be called from any host thread but the stop codes not
// from an archive thread (refused and logged).
#pragma once

#include <cstdint>

#include "include/kelda.h"

namespace kelda {

// The entry of a load (reason 1) or unload (reason 0); reasons 2 and 3 do
// nothing. The last unload closes the global events. Always 1.
int32_t LibraryEntry(void* instance, uint32_t reason, void* reserved);
int32_t AttachCount();
// Whether a start has been linked and its stored result.
bool Linked();
uint16_t StartResult();

}  // namespace kelda
