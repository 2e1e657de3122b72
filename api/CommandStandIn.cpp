// Stands in for the library entry's stop command until the library entry
// (start, stop, external commands) lands: the stop codes move the stop phase
// word and the second phase closes every channel still open. Other codes do
// nothing here.
#include <cstdint>

#include "api/Chan.h"
#include "include/kelda.h"
#include "storage/KelEnv.h"

extern "C" void KELDA_COMMAND(uint16_t code) {
    const uint16_t stop = code & 0x300;
    if (stop == 0x100 || stop == 0x200) {
        kelda::SetStopPhase(1);
        kelda::SetStopPhase(2);
    }
    if (stop == 0x100 || stop == 0x300) {
        kelda::SetStopPhase(3);
        for (kelda::CHAN* c = kelda::FirstChannel(); c != nullptr; c = c->NextChannel) {
            if (c->users.load() >= 1) KELDA_CLOSE(c);
        }
        kelda::SetStopPhase(4);
    }
}
