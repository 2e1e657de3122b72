// The diagnostics thread ("Kelda Diagnostics") and the letter folding of
// configuration keys.
//
// The thread runs only with "AutoTest". Ten times a second it compares the
// system clock with the tick count (a jump of more than 500 ms is logged) and
// polls the short watchdogs of the data path; an activity that runs too long
// is logged with its name and time. For the data thread it also names the
// thread it waits for: this platform has no system wait-chain service, so the
// chain comes from the archive's own lock records (a thread blocked on a lock
// waits for the lock's owner). Call stacks of other threads cannot be walked
// here: their reports are the lines alone. Lifecycle: made held, runs after
// Start(), ends within 100 ms of Stop(); the destructor joins it.
//
// Letter folding of configuration keys: the eighteen Polish letters become
// their plain letters (Ś -> S, ż -> z), so that "Ścieżka" and "Sciezka" name
// the same keyword.
//
// Narrow text is UTF-8 in this port. FoldPolish folds the UTF-8 forms of the
// Polish letters; the single-byte table of code page 1250 is used only on
// bytes that are not part of a valid UTF-8 sequence (a key written by an old
// editor in code page 1250). Applying the table byte by byte to UTF-8 would
// corrupt letters: the second byte of 'Ź' (C5 B9) is 'ą' in code page 1250.
//
// Thread safety: pure functions over a constant table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Mythread.h"

namespace kelda {

// The table for the bytes 128..255 of code page 1250: each byte maps to
// itself except the Polish letters, which map to their plain letters.
using FoldTable = std::array<uint8_t, 128>;
const FoldTable& PolishFold();

// The byte itself below 128, else the table's entry for it.
uint8_t FoldChar(const FoldTable& table, uint8_t byte);

// A copy of the text with every Polish letter folded (see above); every other
// character, and every other byte, passes unchanged.
std::string FoldPolish(std::string_view text);

class DiagnosticsTask : public MyThread {
public:
    // Clock jumps up to this size are not reported.
    static constexpr int64_t kClockJumpMs = 500;
    static constexpr uint32_t kSlotMs = 100;

    DiagnosticsTask();
    ~DiagnosticsTask() override;

    void Execute() override;

    // Takes the clock reference (the thread does it when it starts).
    void TakeClockReference();
    // One round: the clock watch and the watchdogs (the thread runs it every
    // 100 ms). Returns the tick (64-bit) of the next round.
    uint64_t Check();

private:
    int64_t offset_ms_ = 0;
};

// The library's diagnostics thread: started by the library start only with
// "AutoTest" (true when it runs or is not wanted, false when the thread
// could not be made), stopped last by the second stop phase, which waits up
// to wait_ms for it (true once it has ended; the object is then deleted).
bool StartDiagnosticsTask(int priority);
bool StopDiagnosticsTask(uint32_t wait_ms);
DiagnosticsTask* TheDiagnosticsTask();

}  // namespace kelda
