// What an archived variable needs of the data-acquisition manager: the link
// record of one variable (BrmenVar) and what that record needs of the
// variable it serves (BrmenOwner). The engine's manager link implements
// BrmenVar over the manager's function table and hands one out through
// BrmenLink::NewVar; unit tests of the variables hand out fakes instead.
//
// Manager statuses are returned as the manager gave them (0 success); the
// archive's own failures are -122 "BRMEN error", -145 "Time-out" and -100
// "Not implemented function call". A feature the manager is too old for
// answers 2 and zeroed outputs.
//
// Thread safety: a BrmenVar is used by the thread that owns its variable at
// the moment (configuration, data-acquisition thread, writers of restored
// values). The callbacks registered through it run on the manager's threads;
// once Unregister or ClearPushCallback has returned none of them runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hostlibs/brmen/brmen.h"

namespace kelda {

struct DataRec;

// Refresh state of a variable: REFR_ON while a reading is on its way, so the
// per-second step does not poll it again.
enum EnumRefreshStat : uint8_t { REFR_OFF = 0, REFR_ON = 1 };

// Statuses of the link.
constexpr int kBrmenNotImplemented = -100;  // "Not implemented function call"
constexpr int kBrmenError = -122;           // "BRMEN error"
constexpr int kBrmenTimeout = -145;         // "Time-out"
// Status of a failed single read.
constexpr uint16_t kBrmenReadFailed = 0x4020;

// The variable a link record serves.
class BrmenOwner {
public:
    virtual ~BrmenOwner() = default;
    // The variable's name in log and trace lines.
    virtual std::string BrmenLogName() const = 0;
    // Either of the variable's two trace switches.
    virtual bool BrmenTraceOn() const = 0;
    // The second (input) trace switch.
    virtual bool BrmenInputTrace() const = 0;
    virtual void SetRefreshState(EnumRefreshStat state) = 0;
    // The master flag of the variable's group (adds 0x1000 to statuses).
    virtual bool BrmenMaster() const = 0;
    // The variable's value type code (to show a value in trace lines).
    virtual uint8_t BrmenValueType() const = 0;
    // One reading of the bulk read: archive second, quality status, the 8
    // value bytes in the variable's value type, the tick count of the call.
    virtual uint32_t BrmenData(uint32_t time, uint32_t status, const uint8_t value[8],
                               uint32_t tick) = 0;
};

// The link of one variable to the manager.
class BrmenVar {
public:
    // Cancels the notification, then the push callback.
    virtual ~BrmenVar() = default;

    // Resolves the name to a manager address; 0, or the manager status (the
    // address is then 0). Refreshes the driver flags either way.
    virtual int SymbToAddr(std::u16string_view name) = 0;
    // The manager address, null while unresolved.
    virtual BrmenAddr Address() const = 0;
    // False without an address or when the manager says it is stale.
    virtual bool IsAddrValid() = 0;

    // Notification registration. Register does nothing for a null callback or
    // the one already registered; the callback receives the link's
    // notification word, whose context is the one given here.
    virtual int Register(BrmenNotifyCallback callback, void* context) = 0;
    virtual int Unregister() = 0;
    virtual bool IsRegistered() const = 0;
    // Push registration (every value). ClearPushCallback also sets the
    // owner's refresh state to REFR_OFF.
    virtual int SetPushCallback(BrmenPushCallback function, void* context) = 0;
    virtual int ClearPushCallback() = 0;
    virtual bool HasPushCallback() const = 0;

    // The manager's description: value type, info word, source type, element
    // count, refresh value. 2 (all zero) without an address.
    virtual int GetDriverInfo(uint16_t* type, uint16_t* word, uint16_t* sourceType,
                              uint16_t* count, uint32_t* refresh) = 0;
    // The manager's two statistics numbers; 2 when not available.
    virtual int GetStatistics(double* first, double* second) = 0;
    // The manager's status word of the variable (push bit 0x100); 2 when not
    // available.
    virtual int GetStatus(uint32_t* word) = 0;

    // Refreshes the two driver flag bytes; traces them when the owner's trace
    // is on and force is set or a byte changed.
    virtual void TraceDriver(bool force) = 0;
    // First byte: BRMEN_DRIVER_EXTENDED, BRMEN_DRIVER_UTC; second byte:
    // BRMEN_DRIVER_PASSIVE.
    virtual uint8_t DriverFlags() const = 0;
    virtual uint8_t DriverFlags2() const = 0;

    // Single reads of the current or previous value: the record's value is
    // cleared first; a failed read sets its status to kBrmenReadFailed and
    // returns the manager status; on success the status is a quality.
    virtual int ReadCurrent(BrmenValueRec* record) = 0;
    virtual int ReadPrevious(BrmenValueRec* record) = 0;
    // The archive second of a reading, normalised against the previous one of
    // this variable (which it then replaces).
    virtual uint32_t TimeNormalize(BrmenTimePair time) = 0;

    // One reading through the list reads (which 0 current, 1 previous; other
    // values give 2) in the wanted convention (4 local, 8 UTC), as a record
    // of the given value type code.
    virtual int ReadVar(int which, uint8_t convention, uint8_t typeCode, DataRec* out) = 0;

    // Writes a value (8 bytes in the variable's value type) with its time and
    // quality status; waits a bounded time for the manager's completion.
    virtual int Write(const uint8_t value[8], uint32_t time, uint32_t status) = 0;

    // History read for database refill: -100 when the manager is too old;
    // else the start's status, and later the callback. The arrays hold
    // maxCount entries.
    virtual int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t word,
                         uint32_t first, uint32_t last, uint32_t step, uint32_t maxCount,
                         uint8_t* values, uint16_t* statuses, BrmenTimePair* times) = 0;
};

// The special process variables as the variables see them (memory counters of
// this process archived like process values). The engine installs the one
// service; without it no name is special.
class SpecVarService {
public:
    virtual ~SpecVarService() = default;
    // True when the name is one of the special names (case does not matter,
    // blanks around it are ignored).
    virtual bool IsSpecVar(std::u16string_view name) const = 0;
    // Serves one poll of a special variable: takes the counter (at most one
    // reading of the process per archive second) and writes it into the
    // variable's manager record through its link. False when the name is not
    // special. Called by the data-acquisition thread only.
    virtual bool Read(std::u16string_view name, BrmenVar* link) = 0;
};

// Installs the service (may be null) and returns the one it replaces.
SpecVarService* SetSpecVarService(SpecVarService* service);
// The installed service, or null.
SpecVarService* GetSpecVarService();

}  // namespace kelda
