// The input path of an archived variable: the manager's notification and
// push callbacks, the per-second duties that the data-acquisition pass runs
// for every variable (simulation, special variables, store, poll, partial
// flush), the initial refresh, and the input store between the readings and
// the write path. The VAR methods are declared in Var.h; this header adds what
// the pass and the write path share with them.
//
// Thread safety: the callbacks run on the manager's threads and touch only the
// input series, under the input lock. The per-second duties run on the
// data-acquisition thread and take the data lock themselves. The pass state
// below is written by the data-acquisition thread (and the configuration
// reader for the switch) and read by any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "storage/Kelnum.h"

namespace kelda {

class VAR;

// Marker kinds the input path writes.
constexpr uint8_t kMarkerBreak = 4;
// Status of a sample that stands for a break in the readings.
constexpr uint32_t kStatusBreak = 0x200000;
// Skip codes of an input record.
constexpr uint16_t kSkipNone = 0;
constexpr uint16_t kSkipInvalid = 4;
constexpr uint16_t kSkipEmpty = 9;
// A passive driver's value is repeated this long after two periods.
constexpr uint32_t kPassiveDelayMs = 10000;

// What the data-acquisition pass tells the variables about the current second.
struct InputPassState {
    // Tick count taken when the archive clock reached the current second; 0
    // until the pass sets it (the tick count is then read when needed).
    std::atomic<uint32_t> secondTick{0};
    // Seconds a partly filled buffer waits before its flush ("SaveBuf").
    std::atomic<int32_t> savePeriod{60};
    // Acquisition suspended by an external command.
    std::atomic<bool> suspended{false};
    // "PassiveSelfContinue": repeat the last value of a passive driver.
    std::atomic<bool> passiveSelfContinue{true};
};
InputPassState& InputPass();
// The tick of the current second: the pass's, else the tick count now.
uint32_t CurrentSecondTick();

// Where the input path hands samples on: by default the variable's own write
// path (NewData, WriteMarker, ReplaceTrend, FlushToDatbuf); tests install
// recorders.
// Calls come from the data-acquisition thread under the data lock.
class VarSampleSink {
public:
    virtual ~VarSampleSink() = default;
    // One sample (value in the variable's value type); 0 done, negative error.
    virtual int32_t NewData(VAR* var, uint32_t time, const TypedValue& value, uint16_t status,
                            uint8_t significance) = 0;
    // One marker record; 0 done, 1 a new buffer or file was started, negative error.
    virtual int32_t WriteMarker(VAR* var, uint8_t kind, uint32_t time, int64_t argument) = 0;
    // When the variable's tree does not hold time, moves the variable to the
    // tree of the file that does and answers true.
    virtual bool ReplaceTrendFor(VAR* var, uint32_t time) = 0;
    // The start time of the current buffer's block when that block is started
    // and holds records; 0 otherwise.
    virtual uint32_t StartedBufferTime(VAR* var) = 0;
    // When the current buffer was last written by a flush (0: never).
    virtual uint32_t LastFlushTime(VAR*) { return 0; }
    // The second the current buffer's flush was re-based to after a clock
    // step back (0: none).
    virtual uint32_t FlushFrom(VAR*) { return 0; }
    // Hands the partly filled buffer to the file-write thread.
    virtual void FlushToDatbuf(VAR* var) = 0;
};
// Installs sink (null: the default one) and returns the one it replaces.
VarSampleSink* SetVarSampleSink(VarSampleSink* sink);
VarSampleSink& SampleSink();

}  // namespace kelda
