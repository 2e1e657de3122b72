// What the archive groups and their variables need of a database queue: the
// queue's two retention limits, its request flags, its mode, its start-up, and
// the driver calls made for a group and for a variable. The database layer
// derives its queue from this class; tests use a fake.
//
// Thread safety: the calls are made under the file and data locks on the
// configuration thread; SetFlags may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/Kelnum.h"
#include "storage/Util.h"

namespace kelda {

// The driver's last record of a variable.
struct DbLastRecord {
    KeldaValue value{};
    double dateTime = 0.0;  // days since 1899-12-30
    uint32_t status = 0;    // bit 0x4000: the time is UTC
};

// One value for a database queue, in the queue's field order.
struct DBValueRecord {
    double periodTime = 0.0;  // the sample time cut to a multiple of the period
    double time = 0.0;        // the sample time (on the time step)
    double stamp = 0.0;       // now, in the sample's convention
    double periodDays = 0.0;
    KeldaValue value{};
    int typeCode = 0;
    uint16_t status = 0;
    uint16_t status2 = 0;
};

class DbQueueLink : public ReferencedClass {
public:
    // Retention limits of kind 'B' in days (lower, upper).
    virtual int32_t LimitLower() const { return 0; }
    virtual int32_t LimitUpper() const { return 0; }
    // ORs request bits into the queue.
    virtual void SetFlags(uint32_t bits) { flags.fetch_or(bits); }
    virtual void SetMode(char mode) { this->mode = mode; }
    virtual void Initialize() {}
    // Declares a group to the driver; returns the driver's group handle.
    virtual uint32_t DeclareGroup(std::string_view /*name*/, char /*mode*/) { return 0; }
    // The record area of a variable (its database word).
    virtual uint32_t RecordArea() { return 0; }
    // Sets up a variable with its name and an empty value of its type; false
    // when the driver refuses.
    virtual bool SetUpVar(std::u16string_view /*name*/, int /*typeCode*/) { return true; }
    // The variable's value type in the database; 0 when unknown.
    virtual int VarType(std::u16string_view /*name*/) { return 0; }
    // Removes the variable's records older than a date-time (days since
    // 1899-12-30), under the queue's driver lock: the trimming of a circular
    // database archive.
    virtual void RemoveOlder(std::u16string_view /*name*/, double /*dateTime*/) {}
    // The variable's last record; false when it has none.
    virtual bool LastRecord(std::u16string_view /*name*/, DbLastRecord* /*out*/) { return false; }

    // Queues one value of the variable with the database word; 0 when taken.
    virtual int32_t PutNew(uint32_t /*dbWord*/, const DBValueRecord& /*rec*/) { return 0; }
    // The group's master flag, in the queue's two master fields.
    virtual void SetMaster(bool on) { master1 = master2 = on ? 1 : 0; }
    std::atomic<uint32_t> flags{0};
    uint8_t master1 = 0, master2 = 0;
    char mode = 0;
};

using PDBQUEUE = CountedPointer<DbQueueLink>;

}  // namespace kelda
