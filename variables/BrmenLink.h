// What the condition variables need of the link to the data-acquisition
// manager. The manager link of the engine implements these two interfaces (its
// per-variable link record implements BrmenVarLink) and installs itself with
// SetBrmenLink while the link is open; tests install a fake.
//
// Thread safety: BrmenLink::Version and NewVarLink are called on the
// configuration thread; a BrmenVarLink is used by its one condition variable,
// and its notification entry runs on the manager's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "variables/BrmenVar.h"

namespace kelda {

// The manager's value record of a single read: time stamp (archive second and
// a count of 55 ms ticks), status or quality word, 8-byte value in the
// variable's value type.
struct BrmenValueRecord {
    uint32_t time = 0;
    int16_t subSecond = 0;
    uint16_t status = 0;
    uint8_t value[8] = {};
};

// Notification entry: called by the manager on its own thread with the
// registration context, a word the entry ignores and the notification handle.
// Answers 1.
using BrmenNotifyEntry = int (*)(void* context, uint32_t word, uintptr_t handle);

// The link of one variable to the manager (a link record with no owning
// archived variable).
class BrmenVarLink {
public:
    // Unregisters and releases the link's manager resources.
    virtual ~BrmenVarLink() = default;

    // 0 when the manager knows the name (the link then holds its address),
    // non-zero otherwise.
    virtual int SymbToAddr(std::u16string_view name) = 0;

    // Registers entry to be called with context for every change of the
    // variable. 0 on success, a manager status otherwise.
    virtual int Register(BrmenNotifyEntry entry, void* context) = 0;

    // Cancels the registration, if any.
    virtual void Unregister() = 0;

    // Driver information of the resolved variable: 0, or 2 when the link has
    // no address (all outputs 0 then).
    virtual int GetDriverInfo(uint8_t* typeCode, uint16_t* word1, uint16_t* word2, uint8_t* byte1,
                              uint16_t* elementCount, uint32_t* refresh) = 0;

    // One read through the manager's list read (which 0 current, 1 previous)
    // in the wanted time convention (4 local, 8 UTC). The value, time and
    // status are filled on success; returns a manager status.
    virtual int ReadCnd(int which, int convention, uint8_t value[8], uint32_t* time,
                        uint32_t* status) = 0;

    // Reads the value a notification announced (the manager's single read of
    // the handle). 0 on success.
    virtual int ReadNotified(uintptr_t handle, BrmenValueRecord* record) = 0;

    // Classifies a record's status word as an acquisition status (0 good).
    // False when no classification is available.
    virtual bool ClassifyStatus(uint16_t word, uint16_t* status) = 0;

    // Normalises the record's time stamp against the link's previous one and
    // keeps it for the next call; returns the archive second.
    virtual uint32_t TimeNormalize(uint32_t time, int16_t subSecond) = 0;
};

// The process-wide link to the manager.
class BrmenLink {
public:
    virtual ~BrmenLink() = default;
    // Manager version word; 0 while the manager is not linked.
    virtual int16_t Version() const = 0;
    // A new, unresolved link record. Null when it cannot be made.
    virtual std::unique_ptr<BrmenVarLink> NewVarLink() = 0;

    // The link record of an archived variable serving owner, unresolved; null
    // when the link cannot make one.
    virtual std::unique_ptr<BrmenVar> NewVar(BrmenOwner* owner) {
        (void)owner;
        return nullptr;
    }
    // The bulk read: queues the variable (its owner's refresh state becomes
    // REFR_ON), reads every queued variable (which 0 current, 1 previous) in
    // calls of at most 4096 and hands each reading to its owner, and empties
    // the queue. QueueRead answers the last call's status. Used only by the
    // data-acquisition thread under the data lock.
    virtual void QueueVar(BrmenVar* var) { (void)var; }
    virtual int QueueRead(int which) {
        (void)which;
        return 0;
    }
    virtual void QueueClear() {}
};

// Installs link (may be null) and returns the one it replaces.
BrmenLink* SetBrmenLink(BrmenLink* link);
// The installed link, or null.
BrmenLink* GetBrmenLink();

}  // namespace kelda
