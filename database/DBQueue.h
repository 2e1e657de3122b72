// The database queue of one declared database: a queue of records bound for
// the database, its flow control, and one writer thread ("Kelda Database
// Write <name>") that loads the database driver on its own thread and stores
// the records through it, one at a time or up to 1000 in one call.
//
// Producers (the variables' value paths) put records without ever waiting;
// the writer takes them out oldest first, so the queue lock is never held
// across a database call. The dictionary of queues is the configuration's
// (engine/IniDecl.h); the static walks here run over it.
//
// Thread safety: PutNew, Put, GetLength, the flow-control calls, SetFlags and
// RequestPass may be called from any thread. Initialize, Start and Finalize
// come from the start-up and shut-down. The queue lock and the driver lock
// are never held together by the writer, and a thread holding either never
// takes the dictionary lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Mythread.h"
#include "database/DbDriver.h"
#include "engine/IniDecl.h"
#include "include/brdb.h"
#include "platform/Sync.h"
#include "storage/KelEnv.h"
#include "variables/DbQueueLink.h"

namespace kelda {

// One queued database operation.
struct QueueRec : NotObjectCounter<QueueRec> {
    QueueRec(int32_t kind, uint32_t target, const DBValueRecord& rec)
        : record(rec), Kind(kind), Target(target) {}
    DBValueRecord record;
    int32_t Kind = 1;       // 1: store one value record
    uint16_t Progress = 0;  // bit 0: the store step is finished
    uint32_t Target = 0;    // the variable's key in the database
};

// Flow-control thresholds of the record queue.
constexpr int32_t kDbQueueSpaceMark = 5000;   // a removal down to this clears the full mark
constexpr int32_t kDbQueueFullMark = 10000;   // a removal leaving this many marks full
constexpr int32_t kDbQueueBacklog = 1000;     // the gap refill's own full mark
constexpr int32_t kDbBulkMax = 1000;          // records per bulk call
// The most records a queue holds: past it each put drops the oldest, so a
// database away for long costs a break (restored by the refill), never all
// the memory. Twenty times the full mark: minutes of a large plant.
constexpr int32_t kDbQueueRecordLimit = 20 * kDbQueueFullMark;
// Keys handed out for variables set up while the database could not be
// opened carry this bit; the writer maps them to the database's own keys.
constexpr uint32_t kDbProvisionalKey = 0x80000000u;

class DBQUEUE;
class FILL_ALL_BREAKS;
using PDBQUEUEIMPL = CountedPointer<DBQUEUE>;

class DBQUEUE : public DbQueueLink, public NotObjectCounter<DBQUEUE> {
public:
    explicit DBQUEUE(const DbDeclaration& decl);
    ~DBQUEUE() override;

    // The factory the configuration's dictionary uses for every declaration.
    static PDBQUEUE MakeNew(const DbDeclaration& decl);
    // Installs the factory, the engine's hooks and the disk thread's pass.
    static void Install();

    // ---- the dictionary's walks ----
    static PDBQUEUE Find(const std::string& name);
    static bool StartAll();
    // After the start: the refill of every queue, and a line for each queue
    // no variable was set up in.
    static bool StartFillAll();
    static bool WakeFillAll();
    static bool StopFillAll();
    // One pass request to every queue; nothing while background work is blocked.
    static bool PeriodicPass();
    static bool NewSecondToAll(uint32_t second);
    static bool ReleaseAll();

    // ---- DbQueueLink ----
    int32_t LimitLower() const override { return periodA; }
    int32_t LimitUpper() const override { return periodB; }
    void Initialize() override;
    void Start() override;
    void RequestPass() override;
    void Finalize() override;
    bool SetUpVar(const DbVarSetUp& var) override;
    uint32_t RecordArea() override { return lastKey_; }
    int VarType(std::u16string_view name) override;
    void RemoveOlder(uint32_t dbWord, double dateTime) override;
    bool LastRecord(uint32_t dbWord, DbLastRecord* out) override;
    int32_t PutNew(uint32_t target, const DBValueRecord& rec) override;
    BRDB* ReadDriver() override { return driver_.load(); }
    bool DbSetting() const override { return driverOptions[9] != 0; }

    // ---- records and flow control ----
    // Appends the record (owned by the queue from now on) and wakes the
    // writer. Always 0: a put never waits and never refuses; at the record
    // limit the oldest record goes (counted, and told once in the log).
    int32_t Put(QueueRec* rec);
    int32_t GetLength() override;
    // The writer's step after each removal, under the queue lock: clears the
    // full mark at 5000 or less, sets it at 10000 or more, and signals the
    // drained state once when the queue is empty. A batch taken out but not
    // stored yet passes drained = false: the queue is empty, but its records
    // are not in the database, and a waiter for the drained state would read
    // the database too early.
    void AfterRemove(bool drained = true);
    // Marks the queue full at 1000 records or more; true when it did.
    bool CheckBacklog();
    // Waits while the queue is marked full, at most the space-wait limit:
    // 0 when not full or when space came, 258 at the limit.
    uint32_t WaitForSpace();
    // Waits until the drained state is signalled.
    uint32_t QueueEmptyWait();
    bool Full();
    bool EmptySignalled();

    // ---- the gap refill ----
    // Makes and starts the refill object when the queue is released, its
    // driver opened, the manager links with version 519 or later (else
    // message 210) and a group asked for refill (bit 0 of the flags).
    void StartFill();
    void FillNewSecond(uint32_t second);
    void WakeFill();
    // Takes the refill object out and destroys it (waiting for its thread).
    void StopFill();
    // The queue's refill object, for identity only (it may go at any time
    // but while its own thread asks).
    FILL_ALL_BREAKS* FillObject() const { return fillRaw_.load(); }

    // ---- the writer ----
    void StoreThreadOfObject();

    // Test seams: the limit of WaitForSpace (10000 ms) and the steady time a
    // stopping writer still retries a refused store (10000 ms).
    static void SetSpaceWaitLimit(uint32_t ms);
    static void SetStopRetryLimit(uint32_t ms);
    // Test seams: the pause between two opens of a database that could not
    // be opened (5000 ms), and the record limit (kDbQueueRecordLimit).
    static void SetReopenInterval(uint32_t ms);
    static void SetRecordLimit(int32_t records);
    // Test seam: the least time between two lines of a database that keeps
    // failing, to open or once lost (60000 ms).
    static void SetReportInterval(uint32_t ms);

    // The database's key of a variable: a provisional key (set up while the
    // database could not be opened) gives the key the database gave it once
    // open, 0 before; any other key is its own.
    uint32_t DriverKey(uint32_t key) override;
    // True while the driver library is loaded but its database not open.
    bool OpenPending() const { return openPending_.load() != 0; }

    // A call on the open database answered "not now" (the writer's store, the
    // refill's search, the disk thread's clean-up), with the driver's words
    // about it (empty: none, as for a busy database or a try not due yet).
    // The first words of a stretch away are told in one line with the group,
    // the driver and the target; the later tries are counted and told at
    // most once a minute. Any thread.
    void NoteAway(const std::string& reason);
    // A store went through: after a stretch that was told, one line says the
    // database is back and how long it was away. Any thread.
    void NoteBack();
    // True while a stretch away was told and the database is not back.
    bool AwayTold();
    // Records the record limit pushed out.
    int64_t OverflowDropped() const { return overflow_.load(); }

    BRDB* Driver() const { return driver_.load(); }
    bool BulkMode() const { return bulkMode != 0; }
    bool HasWriter() const;
    uint32_t WriterThreadId() const { return threadId; }
    uint32_t RequestFlags() const { return flags.load(); }
    KeldaCriticalSection& DriverLock() { return driverLock_; }
    // Records dropped by a stop that could not store them, and records left
    // when the queue went.
    int64_t DroppedRecords() const { return dropped_.load(); }

    const std::string name;    // as declared: log texts and thread name
    const std::string kind;    // the driver library's name
    const std::string dbName;  // handed to the driver
    const std::string dbPath;
    uint8_t driverOptions[14] = {};
    const int32_t periodA;
    const int32_t periodB;

private:
    class Writer;
    int32_t StoreQueueRecord();
    int32_t TryStoreRecord(QueueRec* rec);
    int32_t BulkStoreQueueRecords();
    int32_t TryBulkStore(int32_t count);
    void ServePass(bool withStep1);
    // A stopping writer that has retried for the stop limit gives up.
    bool StopRetryOver() const;
    void DropQueued(const char* why);
    DriverTarget Target() const;
    // The writer's open of a database whose first open failed: the variables
    // set up meanwhile are set up in it, and the refill starts if it was
    // asked for. False while it still fails.
    bool TryReopen();
    void ReportOpenFailure(const std::string& reason);
    // "<head with the name>: <driver> <target>[: <reason>]".
    std::string TargetLine(std::string_view head, const std::string& reason) const;
    // The database away or back after a store's status.
    void NoteStore(int32_t status, DriverLines* lines);
    void ProbeBulk();
    // Maps the provisional keys of a batch; records without a key go.
    int32_t MapBatch(int32_t n);

    // A variable set up while the database could not be opened.
    struct PendingVar {
        std::string name;
        int typeCode = 0;
        BRDB_ARC_PARS pars;
        std::string parameters;
        uint32_t key = 0;  // the database's, once open
    };

    std::atomic<BRDB*> driver_;
    void* module_ = nullptr;
    std::deque<QueueRec*> queue_;
    KeldaCriticalSection queueLock_;
    KeldaCriticalSection driverLock_;
    uint8_t bulkMode = 0;
    std::vector<uint32_t> bulkTargets_;
    std::vector<DBValueRecord> bulkRecords_;

    platform::Event workEvent_{false, false};
    platform::Event emptyEvent_{false, true};
    platform::Event spaceEvent_{true, true};
    platform::Event startedEvent_{true, false};  // stays set: a repeated Initialize passes
    platform::Event releaseEvent_{false, false};
    uint8_t emptySignalled_ = 1;  // under the queue lock
    uint8_t full_ = 0;            // under the queue lock

    std::unique_ptr<Writer> writer_;
    uint32_t threadId = 0;
    std::atomic<uint8_t> initialized{0};
    std::atomic<uint8_t> driverLoaded{0};
    std::atomic<uint8_t> released{0};
    std::atomic<uint8_t> stopRequest{0};
    std::atomic<uint8_t> finalized{0};
    std::atomic<uint8_t> passRequest{0};
    std::atomic<uint32_t> stopTick_{0};
    std::atomic<uint8_t> abandon_{0};
    uint32_t lastError = 0;
    std::atomic<int64_t> dropped_{0};

    // The refill object: taken and reached only under fillLock_, so that the
    // per-second tick and a wake never meet a destroyed one.
    std::mutex fillLock_;
    std::unique_ptr<FILL_ALL_BREAKS> fill_;
    std::atomic<FILL_ALL_BREAKS*> fillRaw_{nullptr};

    // The last variable set up (the configuration thread's).
    uint32_t lastDef_ = 0;
    uint32_t lastKey_ = 0;

    // The variables set up before the database opened, and the switch from
    // waiting to open: both under keysLock_, taken before the driver lock.
    std::mutex keysLock_;
    std::vector<PendingVar> pending_;
    std::atomic<uint8_t> openPending_{0};
    std::atomic<uint8_t> fillWanted_{0};  // under fillLock_ when set
    // The writer's count of failed opens and when it last told of them.
    uint32_t lastOpenTry_ = 0;
    uint32_t lastOpenReport_ = 0;
    uint32_t failedOpens_ = 0;
    uint32_t unreportedOpens_ = 0;
    std::string openReason_;
    // A stretch away of the open database, under awayLock_.
    std::mutex awayLock_;
    bool away_ = false;
    bool awayTold_ = false;
    uint32_t awaySince_ = 0;      // tick of its first refused call
    uint32_t awayLine_ = 0;       // tick of its last line
    uint32_t awayTries_ = 0;      // failed tries since that line
    std::atomic<int64_t> overflow_{0};
    std::atomic<uint8_t> overflowTold_{0};
    // Variables set up in this queue, and whether a queue without any said so.
    std::atomic<int32_t> varCount_{0};
    std::atomic<uint8_t> emptyTold_{0};
};

}  // namespace kelda
