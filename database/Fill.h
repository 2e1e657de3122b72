// The gap refill of the database archives: one refill object per database
// queue with its thread ("Kelda Historical Data <name>"), woken on a fixed
// schedule and by the fill command; per variable a refill engine that finds
// the next break of the variable's database copy through its channel, reads
// the break's span from the acquisition manager's history and queues one
// record per interval, marked refilled.
//
// One process-wide token ("FillSerializeEvent") lets only one break search
// run at a time; it is given back while a search waits for history, so the
// history reads of several databases overlap.
//
// Thread safety: NewSecond runs on the data-acquisition thread and only
// writes atomics and sets an event; everything else runs on the refill
// thread. A history answer may come on any thread, also after its requester
// gave up: the request it fills is shared with the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Mythread.h"
#include "hostlibs/brmen/brmen.h"
#include "include/brdb.h"
#include "platform/Sync.h"
#include "variables/Var.h"

namespace kelda {

class VAR;
class FILL_ALL_BREAKS;

enum HistCode : uint16_t {
    HIST_OK = 0,
    HIST_CONTINUE = 1,
    HIST_WAIT = 2,
    HIST_FUTURE = 3,
    HIST_ABORT = 4,
    HIST_BAD_PRTS = 5,
    HIST_GLOB_DATA = 6,
    HIST_NO_MEM = 7,
};
// "HIST_OK" .. "HIST_NO_MEM", else "HIST_UNKNOWN(<n>)".
std::string HistCodeText(uint32_t code);

// 1990-01-01 00:00:00: the earliest time the refill handles.
constexpr int32_t kMinRefillTime = 315619200;
// Samples of one history request.
constexpr uint32_t kHistCapacity = 5120;

// The refill's settings as the configuration gave them, with the values of
// a key not configured: start 300 s, period 3600 s, phase 300 s. A period
// below 1 is taken as 3600 (one log line per process).
struct RefillSettings {
    int32_t startDelay = 300;
    int32_t period = 3600;
    int32_t phase = 300;
    int32_t horizon = 0;
    bool diag = false;
    bool extDiag = false;
    bool simul = false;
};
RefillSettings CurrentRefillSettings();

// What the engine knows of its variable.
struct FillVarFacts {
    std::string name;              // the variable's log name
    int32_t interval = 60;         // I, seconds
    int32_t step = 60;             // S, the count: the step of the stamps
    uint8_t typeCode = 13;         // value type of the history buffer
    uint8_t convention = 8;        // the archive's: 4 local, else UTC
    bool managerUtc = false;       // the manager's times are UTC
    bool managerQualities = false; // the manager's statuses are qualities
    uint8_t threshold = 0xC0;      // low byte of the group's store threshold
    bool groupMark = false;        // the group carries its mark (0x1000)
    uint32_t target = 0;           // the variable's database handle
};

// Where the engine reads history and puts records: the variable's manager
// link and database queue in the archive, a recorder in tests.
class FillPort {
public:
    virtual ~FillPort() = default;
    // Asks for the history; the callback comes once, perhaps before the
    // return. The result is not examined.
    virtual int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first,
                         uint32_t last, uint32_t step, uint32_t capacity, uint8_t* values,
                         uint16_t* statuses, BrmenTimePair* times) = 0;
    virtual bool HasQueue() = 0;
    // 1000 records or more queued; then waits up to 10 s for space.
    virtual bool CheckBacklog() = 0;
    virtual void WaitForSpace() = 0;
    virtual void PutNew(uint32_t target, const DBValueRecord& rec) = 0;
    virtual void QueueEmptyWait() = 0;
};

// One history request, shared by the step and the manager's callback: an
// answer that comes after the step gave up writes into buffers that still
// exist and sets an event nobody waits for.
struct HistRequest;

// The refill engine of one variable for one attempt: the break search and
// the history read.
class FILL_VAR_BREAKS {
public:
    // chan: the variable's database channel (released with the engine);
    // null or openFailed marks the variable done.
    FILL_VAR_BREAKS(FILL_ALL_BREAKS* owner, FillVarFacts facts, FillPort* port, BRDB_CHAN* chan,
                    VarFillState* state);
    ~FILL_VAR_BREAKS();
    FILL_VAR_BREAKS(const FILL_VAR_BREAKS&) = delete;
    FILL_VAR_BREAKS& operator=(const FILL_VAR_BREAKS&) = delete;

    // One step of the search; holds the owner's token on entry and return.
    HistCode FillBreaks();
    int32_t FindBreakToFill();
    int32_t FindLastBreak();
    HistCode FillBreakFromSource();

    // The answer of the last request.
    uint16_t HistResult = HIST_OK;
    uint16_t HistCount = 0;
    uint32_t HistWaitTime = 0;
    double dtFirst = 0, dtBegin = 0, dtEnd = 0;
    int32_t BreakId = -1;
    // The last FillBreaks ended because the database answered "not now".
    bool Busy = false;
    // The lines of a search that found the database busy were told; the
    // tries after it in the same wait say nothing new.
    bool BusyTold = false;

private:
    bool StopDue() const;
    void Diag(const char* format, ...) const;
    // BreakFilled, retried on 9 for at most 10 s and never past a stop.
    void ReportFilled();
    uint32_t Now() const;

    FILL_ALL_BREAKS* owner_;
    FillVarFacts facts_;
    FillPort* port_;
    BRDB_CHAN* chan_;
    VarFillState* state_;
    RefillSettings settings_;
};

// The refill object of one database queue and its thread.
class FILL_ALL_BREAKS {
public:
    // The thread is made suspended; Start lets it run.
    explicit FILL_ALL_BREAKS(std::string name);
    // Stops the thread and waits until it has ended.
    ~FILL_ALL_BREAKS();
    FILL_ALL_BREAKS(const FILL_ALL_BREAKS&) = delete;
    FILL_ALL_BREAKS& operator=(const FILL_ALL_BREAKS&) = delete;

    void Start();
    // The per-second scheduler step (never blocks).
    void NewSecond(int32_t second);
    // A fill command: one cycle as soon as the thread is free.
    void Wake() { wakeEvent_.Set(); }

    void EnterSerialize();
    void LeaveSerialize();

    const std::string& Name() const { return name_; }
    bool StopRequested() const { return stopRequested_.load() != 0; }
    int32_t NextDue() const { return nextDue_.load(); }
    int32_t LastSecond() const { return lastSecond_.load(); }
    uint32_t LastError() const { return lastError_; }
    // Cycles run since construction (tests).
    uint32_t Cycles() const { return cycles_.load(); }

    // The body of the refill thread.
    uint32_t FillAllBreaks();
    // One attempt for one variable; true when it needs no further pass.
    bool FillVar(VAR* var);

    // The counters of the current cycle.
    uint32_t countAbort = 0, countGlobData = 0, countNoMem = 0, countBadPrts = 0, countOther = 0;
    // Variables left to the next cycle because the database stayed busy.
    uint32_t countBusy = 0;

private:
    class Thread;
    void Cycle(int32_t* prevSecond);
    void Count(HistCode r, VarFillState* state, FILL_VAR_BREAKS* engine);

    std::string name_;
    platform::Event wakeEvent_{false, false};
    std::shared_ptr<platform::Event> serializeEvent_;
    std::unique_ptr<Thread> thread_;
    uint32_t lastError_ = 0;
    std::atomic<uint8_t> stopRequested_{0};
    std::atomic<int32_t> lastSecond_{0};
    std::atomic<int32_t> nextDue_{0};
    std::atomic<uint32_t> cycles_{0};
};

// The next cycle's second after a tick at second (Part of the scheduler;
// exposed for its table of cases).
int32_t NextRefillDue(int32_t second, int32_t period, int32_t phase);

}  // namespace kelda
