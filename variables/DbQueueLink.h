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

#include "include/brdb.h"
#include "storage/Kelnum.h"
#include "storage/Util.h"

namespace kelda {

// The driver's last record of a variable.
struct DbLastRecord {
    KeldaValue value{};
    double dateTime = 0.0;  // days since 1899-12-30
    uint32_t status = 0;    // bit 0x4000: the time is UTC
};

// One value for a database queue: the 52-byte record of the driver interface.
using ::DBValueRecord;
using ::DbVariant;

// The value of a sample (in its value type) as the record's variant.
DbVariant DbVariantOf(int typeCode, const KeldaValue& value);
// The variant as a value of the type code.
KeldaValue KeldaValueOf(int typeCode, const DbVariant& v);

// What the driver needs to set up a variable: its name, value type and the
// archive parameters of its database archive.
struct DbVarSetUp {
    std::u16string_view name;
    int typeCode = 0;
    BRDB_ARC_PARS pars;
};

class DbQueueLink : public ReferencedClass {
public:
    // Retention limits of kind 'B' in days (lower, upper).
    virtual int32_t LimitLower() const { return 0; }
    virtual int32_t LimitUpper() const { return 0; }
    // ORs request bits into the queue.
    virtual void SetFlags(uint32_t bits) { flags.fetch_or(bits); }
    virtual void SetMode(char mode) { this->mode = mode; }
    // Creates the writer and waits until it runs; later calls do nothing.
    virtual void Initialize() {}
    // Lets an initialised writer work (its priority first).
    virtual void Start() {}
    // Asks the writer for a periodic pass.
    virtual void RequestPass() {}
    // Stops the writer after it drained the queue and unloads the driver;
    // later calls do nothing.
    virtual void Finalize() {}
    // Declares a group to the driver; returns the driver's group handle.
    virtual uint32_t DeclareGroup(std::string_view /*name*/, char /*mode*/) { return 0; }
    // Sets up a variable with its name and an empty value of its type, then
    // its archive; false when the driver refuses the variable (an archive it
    // refuses is reported here). The key of the variable's records follows
    // through RecordArea.
    virtual bool SetUpVar(const DbVarSetUp& /*var*/) { return true; }
    // The database key (the records' target) of the variable set up last;
    // 0 when it has none.
    virtual uint32_t RecordArea() { return 0; }
    // The key the driver knows a variable's records by: a queue whose
    // database opened after the variable was set up maps its own keys.
    virtual uint32_t DriverKey(uint32_t key) { return key; }
    // The variable's value type code in the database; 0 when unknown.
    virtual int VarType(std::u16string_view /*name*/) { return 0; }
    // Removes the variable's records older than a date-time (days since
    // 1899-12-30), under the queue's driver lock: the trimming of a circular
    // database archive.
    virtual void RemoveOlder(uint32_t /*dbWord*/, double /*dateTime*/) {}
    // The variable's last record; false when it has none.
    virtual bool LastRecord(uint32_t /*dbWord*/, DbLastRecord* /*out*/) { return false; }

    // The driver object the read channels open their cursors on; null while
    // the queue has none. Its OpenChan (mode 1) may be called from any thread.
    virtual BRDB* ReadDriver() { return nullptr; }
    // The database setting flag (option SD): the drivers' records carry
    // their own durations and statuses.
    virtual bool DbSetting() const { return true; }

    // Queues one value of the variable with the database word; 0 when taken.
    virtual int32_t PutNew(uint32_t /*dbWord*/, const DBValueRecord& /*rec*/) { return 0; }
    // The group's master flag, in the queue's two master fields.
    virtual void SetMaster(bool on) { master1 = master2 = on ? 1 : 0; }
    std::atomic<uint32_t> flags{0};
    uint8_t master1 = 0, master2 = 0;
    char mode = 0;
    // Records waiting in the queue.
    virtual int32_t GetLength() { return 0; }
    // Length limit of the queue that the network reads; 0 means none.
    int32_t lengthLimit = 0;
};

using PDBQUEUE = CountedPointer<DbQueueLink>;

}  // namespace kelda
