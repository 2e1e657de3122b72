// What one remote client sends wrong (an unknown command, a handle that is
// not one of its channels, a seek mode out of range, a question that does not
// fit its record...), told so that no client can grow the log at the rate it
// sends: the connection's first fault is written as it stands, the later ones
// are counted and told in one line ("N more: ...", with the last of them) at
// most once a minute, and what is left when the connection ends. Failed file
// operations are told the same way (storage/FailureRuns.h). Never with the
// call stack: the stack shows the server, not the client.
//
// Thread safety: every call may come from any thread (the link library's
// thread reports what it receives, the server thread what the commands find);
// one lock serialises them, and the lines are written outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "storage/Deb.h"

namespace kelda {

class ClientFaults {
public:
    static constexpr uint32_t kMinuteMs = 60000;

    // Where a line goes: the program log alone, or the control panel too.
    enum class Sink { kLog, kPanelAndLog };

    // A fault, its whole line: written now when it is the connection's
    // first, else counted.
    void Note(const std::string& line, Sink sink = Sink::kPanelAndLog, uint16_t level = kLevelInfo);
    // Tells the faults counted and not yet told in one line of the program
    // log, once their minute is up (all: whatever is counted, as the
    // connection ends).
    void Report(bool all);
    // A new client on the connection: nothing told, nothing counted.
    void Reset();
    // Faults counted and not yet told.
    uint32_t Counted() const;

private:
    mutable std::mutex mu_;
    bool told_ = false;
    uint32_t count_ = 0;  // faults counted and not told
    uint32_t since_ = 0;  // tick of the first of them
    std::string last_;    // the last of them
};

}  // namespace kelda
