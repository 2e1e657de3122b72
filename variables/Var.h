// The archived variable: one object per variable name and archive kind in an
// archive group. It holds the archiving parameters, the link to the
// data-acquisition manager, the input records, the write cursor and the
// flags that say whether it is acquired and whether it may be written.
// Creation and change of the parameters, the registration with the manager,
// the preparation after creation, the log names and the merge hooks are here;
// the input and write paths and the aggregates work on the same object.
//
// Names of the three time words (the configuration record calls them
// differently): period = the record's interval (GetInterval), retention span =
// the record's "period" (ArcVarConfig::SetPeriod), time step = the record's
// count (GetCount). VAR::SetPeriod sets the archiving period.
//
// Thread safety: creation, change and preparation run with the file and data
// locks held (taken in that order); the manager's callbacks run on its own
// threads and touch only the input records under the input lock. A push may
// come as soon as the variable is registered: it is kept until the
// preparation is through (OpenPushes), and only then reads the variable. A
// change of the definition closes the variable for pushes again
// (ClosePushes) until it is through.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/DatBuf.h"
#include "storage/Datarec.h"
#include "storage/Pack.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"
#include "storage/Util.h"
#include "variables/Arcvarpars.h"
#include "variables/BrmenLink.h"
#include "variables/BrmenVar.h"
#include "variables/DbQueueLink.h"
#include "variables/VarInfo.h"

namespace kelda {

class GRP;
class MergeArcLink;
class TArcTypes;
class CNDDSCR;
class VAR;
struct VarWriteState;

// What became of the readings of one variable. The manager's side is counted
// under the input lock, the store side by the data-acquisition thread.
struct VarInputCounts {
    uint32_t readings = 0;    // offered to BrmenData
    uint32_t put = 0;         // new records of the input series
    uint32_t replaced = 0;    // took the place of the newest record (same time and status)
    uint32_t noNewValue = 0;  // "no new value" with nothing to mark
    uint32_t beforeMin = 0;   // stamped before 1990
    uint32_t lowQuality = 0;  // below the group's store quality
    uint32_t continued = 0;   // records made by the passive continuations
    uint32_t overloaded = 0;  // skipped because too many were pending
    uint32_t skippedFirst = 0;   // first record before the last block time
    uint32_t skippedNoTime = 0;  // time or stamp 0
    uint32_t skippedEmpty = 0;   // empty records (skip code 9)
    uint32_t skippedInvalid = 0; // infinite or not-a-number values
    uint32_t skippedWindow = 0;  // within the period before the next-write time
    uint32_t skippedOlder = 0;   // older than the newest stored time (a clock stepped back)
    uint32_t repeats = 0;        // repeats of a passive driver not later than their model
    uint32_t stored = 0;         // records handed on to the write path
};

// Results of creating and changing a variable.
enum : int32_t {
    kVarErrNoRecord = -109,
    kVarErrRedeclared = -110,
    kVarErrNoMemory = -113,
    kVarErrBrmenUnknown = -132,
    kVarErrNotScalar = -133,
    kVarErrOtherGroup = -134,
    kVarErrMode = -135,
    kVarErrIdentity = -138,
    kVarErrTypeChange = -141,
    kVarErrNoGroup = -143,
    kVarErrAllKind = -10001,
    kVarErrAllRefused = -10002,
};

// Earliest archive time a sample may have (1990-01-01 00:00:00).
constexpr uint32_t kMinArchiveTime = 315619200;

const char* RefreshStatName(uint8_t state);

using VarState = int8_t;
// The state in which writing is allowed.
constexpr VarState kVarStateWritable = 9;
// Process-wide default state given by Prepare and MergeReset.
VarState DefaultVarState();
void SetDefaultVarState(VarState state);

// A block as its write is to put it into the file, with what the write took
// along (variables/VarWrite.cpp).
struct BlockRewrite {
    uint8_t block[kBlkSize];
    PTREND trend;  // keeps the file object while the write waits
    uint32_t pos = 0;  // 0: a new block, appended to the variable's chain
    uint32_t changes = 0;
    uint32_t pendingSince = 0;
};

class FILL_VAR_BREAKS;

// The gap refill's marks of one variable: its engine during an attempt, done
// for the cycle, the horizon still to hand over, and the second before which
// it is not attempted again.
struct VarFillState {
    FILL_VAR_BREAKS* engine = nullptr;
    uint8_t done = 0;
    uint8_t firstSearch = 0;
    int32_t retryTime = 0;
};

// The variable's link to the manager: the manager's link record of the
// variable (made when the variable is first resolved) and the owner side
// that the record calls back.
class VarBrmenLink : public BrmenOwner {
public:
    explicit VarBrmenLink(VAR* owner) : owner_(owner) {}
    // The record's destructor cancels the notification, then the push.
    ~VarBrmenLink() override = default;
    VarBrmenLink(const VarBrmenLink&) = delete;
    VarBrmenLink& operator=(const VarBrmenLink&) = delete;

    VAR* Owner() const { return owner_; }
    BrmenVar* Link() const { return link_.get(); }
    // The name was resolved to a manager address.
    bool Resolved() const { return link_ && link_->Address() != nullptr; }
    // Resolves the name; 0 when the manager knows it.
    int SymbToAddr(std::u16string_view name);
    // The resolved address is still valid.
    bool IsAddrValid() const { return link_ && link_->IsAddrValid(); }
    // Registers the notification callback with the variable as context.
    int Register(BrmenNotifyCallback callback);
    void Unregister();
    int SetPushCallback(BrmenPushCallback callback);
    // Cancels the push registration; the refresh state becomes REFR_OFF.
    void ClearPushCallback();
    bool Notified() const { return link_ && link_->IsRegistered(); }
    bool Pushed() const { return link_ && link_->HasPushCallback(); }
    // Drops the link record, which cancels its registrations.
    void Release() { link_.reset(); }

    // ---- what the link record asks of the variable ----
    std::string BrmenLogName() const override;
    bool BrmenTraceOn() const override;
    bool BrmenInputTrace() const override;
    void SetRefreshState(EnumRefreshStat state) override;
    bool BrmenMaster() const override;
    uint8_t BrmenValueType() const override;
    uint32_t BrmenData(uint32_t time, uint32_t status, const uint8_t value[8],
                       uint32_t tick) override;

private:
    VAR* owner_;
    std::unique_ptr<BrmenVar> link_;
};

// The description of a manager variable.
struct BRMEN_VAR_PARAM {
    uint16_t valueType = 0;
    uint16_t word142 = 0;
    uint16_t sourceType = 0;
    uint16_t unused = 0;
    uint16_t elementCount = 0;
    uint32_t refresh = 0;
    uint32_t dbFlags = 0;  // bit 0x100: pushed values allowed
    double precision = 0.0;
};

// The variable that owns a manager link.
VAR* VarFromBrmenLink(const VarBrmenLink* link);

class VAR : public NotObjectCounter<VAR> {
public:
    static constexpr uint32_t kMagic = 0x20524156;  // "VAR "

    VAR(GRP* group, std::u16string_view name, char kind);
    virtual ~VAR();
    VAR(const VAR&) = delete;
    VAR& operator=(const VAR&) = delete;

    // ---- creation and change ----
    static int32_t CreateVar(const ArcVarConfig* rec, VAR** out, GRP* group, char mode);
    static int32_t ChangeVar(VAR* var, const ArcVarConfig* rec, GRP* group, char mode);
    int32_t ChangePars(const ArcVarConfig& rec);
    int32_t Prepare();
    void CheckPars();
    // Lists the variable in its group and (raw group) in the registry.
    void Register();

    // ---- parameters ----
    void SetPeriod(int32_t seconds);
    void SetTimeStep(int32_t seconds);
    void SetDX(double dx);
    // Divides the DX half width (an aggregate's DX given per second of its
    // period).
    void DivideDXHalf(double divisor) { dxHalf_ /= divisor; }
    // The access mode of a variable made without CreateVar (aggregates).
    void SetMode(char mode) {
        mode_ = mode;
        UpdateActive();
    }
    void SetValueType(int code, char kind);
    void SetValueTypeCode(int code);
    void SetRetention(int32_t seconds) { retention_ = seconds; }
    void SetAttributes(uint32_t a) { attributes_ = a; }
    void SetName(std::u16string_view name);
    // Replaces the condition (empty text: none).
    void SetCondition(std::u16string_view text, uint32_t spanA, uint32_t spanB);

    const std::u16string& Name() const { return name_; }
    std::u16string NameW() const { return name_; }
    std::string NameA() const;
    uint32_t NameHash() const { return nameHash_; }
    char Kind() const { return kind_; }
    char Mode() const { return mode_; }
    int32_t Period() const { return period_; }
    int32_t Retention() const { return retention_; }
    int32_t TimeStep() const { return timeStep_; }
    double DX() const { return dx_; }
    const KeldaValue& DXInType() const { return dxInType_; }
    double DXHalf() const { return dxHalf_; }
    bool DXFlag() const { return dxFlag_ != 0; }
    uint32_t Attributes() const { return attributes_; }
    const KeldaTypeClass* ValueType() const { return type_; }
    int TypeCode() const { return type_->Code(); }
    CNDDSCR* Condition() const { return cond_.get(); }
    GRP* Group() const { return group_; }
    TArcTypes* RegistryEntry() const { return entry_; }
    void SetRegistryEntry(TArcTypes* e) { entry_ = e; }
    bool Special() const { return special_ != 0; }
    // Text handles of the name and the condition text (information records).
    uint32_t NameHandle() const { return nameText_.For(name_); }
    uint32_t ConditionHandle() const;

    // ---- state ----
    void SetState(VarState s);
    VarState State() const { return state_; }
    void UpdateActive();
    void UpdateTraceFlags();
    // Every variable's trace flags from the name sets, after they changed.
    static void UpdateAllTraceFlags();
    bool Active() const { return active_.load(std::memory_order_acquire) != 0; }
    bool WriteAllowed() const { return writeAllowed_.load(std::memory_order_acquire) != 0; }
    bool RegFailed() const { return regFailed_ != 0; }
    // A definition without a kind: the variable stays, never registered.
    void MarkRegFailed() {
        regFailed_ = 1;
        UpdateActive();
    }
    bool Removed() const { return removed_ != 0; }
    bool Refused() const { return refused_ != 0; }
    void SetRemoved(bool on);
    // Marked by a declaration or definition change (the merge passes it over).
    bool Changed() const { return changed_ != 0; }
    void SetChanged(bool on) { changed_ = on ? 1 : 0; }
    bool Valid() const { return magic_ == kMagic && validity_ != 0; }
    // The same for an address that may not hold a live variable: reads the
    // two marks as bytes, calls nothing on the object.
    static bool Trusted(const VAR* var);
    void SetValidity(uint16_t v) { validity_ = v; }
    bool DebugSwitch() const { return debug_.load(std::memory_order_relaxed) != 0; }
    bool InputTraceSwitch() const { return inputTrace_.load(std::memory_order_relaxed) != 0; }

    // ---- log names ----
    std::string GetName() const;
    // The group's remote server name, or empty.
    std::string GetGroupText() const;

    // ---- time convention ----
    uint8_t GroupTimeConvention() const;
    void SetTimeConvention(uint8_t useTime);
    const MyUTC* TimeConversion() const { return zone_; }

    // ---- manager ----
    int32_t RegisterBrmen();
    int32_t ReRegisterBrmen();
    int GetBrmenInfo(BRMEN_VAR_PARAM* out);
    void SetBrmenStatus(uint32_t word);
    uint32_t BrmenStatus() const { return brmenStatus_; }
    VarBrmenLink& BrmenLinkOf() { return brmen_; }
    bool PollEachPass() const { return pollEachPass_ != 0; }
    uint8_t RefreshState() const { return refresh_.load(std::memory_order_relaxed); }
    // Stored only when it changes: the manager's thread sets it with every
    // notification, and a store of the same value would still take the line
    // from the data thread's cache.
    void SetRefreshState(uint8_t s) {
        if (refresh_.load(std::memory_order_relaxed) != s)
            refresh_.store(s, std::memory_order_relaxed);
    }
    // Entries handed to the manager; the context is the variable.
    static int32_t BrmenCallback(BrmenNotify* notify, uintptr_t word1, uintptr_t word2);
    static int32_t BrmenPushCallback(const uint8_t* value, uint32_t time, uint16_t status,
                                     void* context, uintptr_t unused);
    // ---- input path (VarInput.cpp) ----
    // One reading (time, quality status, the manager's 8 value bytes of the
    // value type, tick count) into the input series; answers the status kept,
    // 0x204020 for a reading before 1990.
    uint32_t BrmenData(uint32_t time, uint32_t status, const uint8_t value[8], uint32_t tick);
    // A notification: reads the value(s); the new refresh state.
    uint8_t OnBrmenNotify();
    uint32_t ReadFromBrmen(bool previous);
    // A pushed value into the database queue; kept for the variable while
    // it is not open for pushes. Always 1.
    int32_t OnBrmenPush(uint32_t status, uint32_t time, const uint8_t* value);
    // The end of the preparation or of a change: stores the pushes kept so
    // far, in their order, and lets every later push through. Does nothing
    // while the variable is open.
    void OpenPushes();
    // Before a change of what a push reads: keeps every later push until
    // OpenPushes and waits for the pushes already storing. True when the
    // variable was open (a variable not yet prepared stays closed until its
    // preparation). REQUIRES: the file lock, and no lock a push takes.
    bool ClosePushes();
    // Pushes kept for one variable at most (an hour of a one-second
    // variable); past it the oldest go, counted and logged at the opening.
    static constexpr size_t kEarlyPushLimit = 3600;
    // The data-acquisition pass's duties for one variable.
    void DataTaskStep(uint32_t now);
    // The pass reads each variable's object, the objects it points to and
    // its block buffer, all cold after a second: these ask the memory for
    // them a few variables ahead, in three steps (each reads only pointers
    // the step before brought in). They change nothing. REQUIRES: the data
    // lock (the pointers change under it).
    void PrefetchObject() const;
    void PrefetchParts() const;
    void PrefetchBuffer() const;
    void DataTaskFlush(uint32_t now);
    int32_t GetValFromBrmen();
    void RefreshFromBrmen();
    static void InitialRefresh();
    // Caller holds the input lock. True when it made a new record (false:
    // it took the place of the newest one).
    bool PutInput(uint32_t time, const TypedValue& value, uint32_t status, uint16_t skip,
                  uint32_t stamp);
    void StoreInput();
    void StoreDataPointToBuf(const DataRec& rec, uint8_t flag);
    int32_t WriteDataPointToBuf(uint32_t time, const TypedValue& value, uint32_t status,
                                uint8_t flag);
    // The driver reports changes only.
    bool PassiveDriver() const;
    bool AggregateVar() const;
    uint32_t LastPollTime() const { return lastPoll_; }
    void SetLastPollTime(uint32_t t) { lastPoll_ = t; }
    // After the clock was set back: polling starts again and the current
    // buffer's partial flush counts from the new second, not from times
    // that now lie in the future.
    void ClockWentBack();
    uint32_t NextTime() const { return nextTime_; }
    uint32_t LastTimeUtc() const { return lastTimeUtc_; }
    uint32_t NextTimeUtc() const { return nextTimeUtc_; }

    // ---- database ----
    PDBQUEUE RefDbQueue() const;
    // The driver object of the variable's database queue, or a static
    // default object (openFailed set) when it has none; no reference kept.
    BRDB* ReopenDbQueue() const;
    // The database setting flag of the variable's queue (on without one).
    bool DbSetting() const;
    uint32_t DbWord() const { return dbWord_; }
    // The gap refill's marks of the variable, touched only by the refill
    // thread of its database queue.
    VarFillState& FillState() { return fill_; }

    // ---- aggregates ----
    void SetDezaCollection(void* collection);
    void* DezaCollection() const { return dezaCollection_; }
    void SetDezaState(int8_t state);
    int8_t DezaState() const { return dezaState_; }
    const char* DezaDefinitionName() const;
    // The aggregate variable serving a read of the aggregate from start with
    // step, or null.
    VAR* FindAggregate(uint32_t aggregateId, uint32_t start, uint32_t step, int mode) const;
    // Aggregate variables of this variable (made by the aggregates of a
    // variable); FindAggregate chooses among them. Either side going away
    // takes itself out of the other's view.
    void AddAggregateVar(VAR* var);
    void RemoveAggregateVar(VAR* var);
    static int32_t VarsWithAggregates();
    static int32_t VarsInDezaState2();

    // ---- merge ----
    bool MergeStart(void* remote);
    bool MergeEnd();
    bool MergeReady() const;
    void MergeReset();
    void MergeAbort();
    VarState MergeState() const { return mergeState_; }
    // The merge job, or null.
    MergeArcLink* MergeJob() const { return merge_.get(); }
    void SetWritable();

    // ---- write path (variables/VarWrite.cpp) ----
    // One sample: 0 done, 1 never (the restarts stay inside), negative error
    // of a marker, the codec or the block writer; the database kinds answer
    // their queue's result, -201 without a queue. REQUIRES: the data lock.
    int32_t NewData(uint32_t time, const KeldaValue* value, uint16_t status, uint8_t significance);
    // Entry of the exported write calls; takes the data lock itself.
    int32_t WritePoint(uint32_t time, uint16_t status, const KeldaValue* value);
    // Puts a partly filled block buffer on the second write list.
    void FlushToDatbuf();
    // With refused, the current block buffer has just found no room for the
    // record.
    int32_t WriteRecord(uint32_t time, const KeldaValue* value, uint16_t status,
                        bool refused = false);
    // The block writer's Record result r (with its encoded count) for the
    // current block buffer: 0 stored, an error, or 1 when it had no room.
    int32_t RecordTaken(uint32_t time, uint16_t status, int r, int encoded);
    int32_t WriteMarker(uint8_t kind, uint32_t time, uint64_t arg);
    int32_t WriteDTMarker(int32_t step);
    int32_t WritePeriodMarker(int32_t period);
    int32_t WriteDXMarker(double dx);
    void SetLastSample(uint32_t time, const KeldaValue& value);
    int32_t CloseDatbuf();
    int32_t NewDatbuf();
    PTREND NewTrend(uint32_t time);
    int32_t ReplaceTrend(uint32_t time);
    void QueueDatbuf(PDATBUF buf);
    PDATBUF TakeDatbuf();
    // The oldest waiting buffer, left in the chain.
    PDATBUF RefDatbufForWrite() const;
    bool HasWaitingBuffers() const;
    PDATBUF CurrentDatbuf() const;
    // The same without a counted reference, for a look under the data lock
    // (the acquisition pass asks it of every variable every second).
    const DATBUF* CurrentDatbufPtr() const;
    int32_t WriteBuf(PDATBUF buf);
    int32_t WriteBuffer(PDATBUF buf);
    // The write of a block, in place or appended to a file the trend has
    // bound already, in two steps, so that the file-write thread can join
    // the writes of one pass. Under the file lock: false when the block's
    // trend has no open file yet (WriteBuf binds it then).
    bool CopyForWrite(const PDATBUF& buf, BlockRewrite* out) const;
    // The write's outcome r (0 or a negative error) as WriteBuf gives it,
    // failures logged alike; copy.pos is where the block went. Under the
    // file lock.
    int32_t WriteDone(const PDATBUF& buf, const BlockRewrite& copy, int32_t r);
    int32_t FindDatbuf(PDATBUF* out, uint32_t time, int direction) const;
    int32_t LoadLastBlock(int32_t maxFiles = 1);
    int32_t ReadDataBlock();
    int32_t Restore();
    void MergeWindow(uint32_t* start, uint32_t* end) const;
    int32_t MergeWrite(uint8_t kind, uint32_t time, uint16_t status, const KeldaValue& value,
                       const KeldaTypeClass* type);
    // The next-write time after a sample at time (half-step switch applied).
    uint32_t NextWriteAfter(uint32_t time) const;
    // The write state, made on first use.
    VarWriteState& Write();
    const VarWriteState* WriteState() const { return write_.get(); }

    void UpdateBlockState(uint32_t time);
    void UpdateBreakState(uint32_t time);
    uint32_t BlockStateTime() const { return lastTime_; }

    static int32_t CreatedCount();

    // Fields of the input and write paths. What the acquisition pass reads
    // and writes every second comes first, the rest of the object after it:
    // with 100,000 variables the pass waits on memory, and the fewer cache
    // lines of a variable it touches the sooner it is through.
    PTREND trend;
    RecSeries recent{4};
    // What became of the readings (kept for tests and diagnostics; no rule
    // reads them). Next to the input series: the manager's thread counts a
    // reading where it puts it, and the data thread's fields stay off its
    // cache lines.
    VarInputCounts inputCounts;
    DataRecX currInput;
    DataRecX prevInput;
    uint8_t breakFlag = 1;
    uint8_t halfStepOffset = 1;
    uint16_t writeListFlags = 0;
    uint32_t nextWriteTime = 0;
    uint32_t lastTime_ = 0, nextTime_ = 0, lastTimeUtc_ = 0, nextTimeUtc_ = 0;

private:
    void StoreRepeatBP(const DataRec& rec);
    void StoreRepeatOther(const DataRec& rec);
    // A reading older than the newest time the variable stored (the
    // manager's clock went back) is not stored; the first of a run is
    // logged. True for such a reading.
    bool SkipOlder(const DataRec& rec);
    bool olderRun_ = false;
    // The current buffer's start as UTC, worked out once per start (data lock).
    uint32_t flushStartLocal_ = 0, flushStartUtc_ = 0;
    void UpdateLastTimes(uint32_t time, bool block);
    uint32_t lastPoll_ = 0;
    void ResetInputTypes();
    // What OnBrmenPush does with a value once the variable is open for pushes.
    int32_t StorePush(uint32_t status, uint32_t time, const uint8_t* value);
    void BuildCondition(const ArcVarConfig& rec);
    // Sets the refused flag and runs UpdateActive.
    void SetRefused(bool on);
    friend VAR* VarFromBrmenLink(const VarBrmenLink* link);

    char kind_;
    int32_t period_ = 0;
    int32_t timeStep_ = 1;
    KeldaValue dxInType_{};
    double dxHalf_ = 0.0;
    double dx_ = 0.0;
    uint8_t dxFlag_ = 1;
    uint32_t attributes_ = 0;
    uint32_t brmenStatus_ = 0;
    uint8_t pollEachPass_ = 0;
    // Written on the manager's thread by notifications.
    std::atomic<uint8_t> refresh_{REFR_OFF};
    VarBrmenLink brmen_;
    char mode_ = 0;
    uint16_t validity_ = 1;
    std::atomic<uint8_t> debug_{0};
    std::atomic<uint8_t> inputTrace_{0};
    std::unique_ptr<CNDDSCR> cond_;
    GRP* group_;
    uint8_t special_ = 0;
    const KeldaTypeClass* type_ = KeldaTypeClass::TypeOf(0);
    VarState mergeState_ = 0;
    int8_t dezaState_ = 0;
    VarState state_ = 0;
    uint8_t regFailed_ = 0;
    uint8_t removed_ = 0;
    uint8_t refused_ = 0;
    // Set under the locks by the start-up and the stop; read without a lock
    // by the manager's notification thread and the data path.
    std::atomic<uint8_t> active_{0};
    std::atomic<uint8_t> writeAllowed_{0};
    // Set by OpenPushes once the preparation or a change has set everything
    // a push reads, cleared by ClosePushes; read by every push on the
    // manager's thread (all sequentially consistent, with the count of
    // pushes storing in VarInput.cpp).
    std::atomic<uint8_t> pushOpen_{0};
    uint8_t changed_ = 0;
    const MyUTC* zone_ = nullptr;
    std::unique_ptr<VarWriteState> write_;

public:
    // The pass writes the cursor's record (its first bytes).
    WRSTAT cursor;
    VAR* nextFirst = nullptr;
    VAR* nextSecond = nullptr;
    // Back links, so that a variable that goes away leaves a list at once.
    VAR* prevFirst = nullptr;
    VAR* prevSecond = nullptr;
    uint32_t restoredTime = 0;
    // Time of the last sample the partner merge wrote (0: none): where the
    // archive ends with it, the start's first own sample right after it
    // continues the partner's data.
    uint32_t mergedTo = 0;
    // Tick of the last trim of a circular archive (0: none scheduled yet);
    // only the disk-management thread reads and writes it.
    uint32_t lastTrimTick = 0;

private:
    std::u16string name_;
    uint32_t nameHash_ = 0;
    int32_t retention_ = 0;
    uint32_t magic_ = kMagic;
    TArcTypes* entry_ = nullptr;
    void* dezaCollection_ = nullptr;
    uint32_t dbWord_ = 0;
    // Pushes that came while the variable was closed, oldest first, those of
    // them dropped past the limit, and whether it was ever open (under the
    // early-push lock).
    struct EarlyPush {
        uint32_t status;
        uint32_t time;
        uint8_t value[8];
    };
    std::unique_ptr<std::deque<EarlyPush>> earlyPushes_;
    uint32_t earlyDropped_ = 0;
    bool pushesOpened_ = false;
    VarFillState fill_;
    std::unique_ptr<class MergeArcLink> merge_;
    std::vector<VAR*> aggregates_;
    VAR* aggregateOf_ = nullptr;  // the source variable of an aggregate variable
    mutable InfoTextSlot nameText_;
    mutable InfoTextSlot condText_;
};

// Log name of a variable: "NULL", "Var[address]" for an object that is not a
// live variable, else GetName.
std::string VarDescr(const VAR* var);

// Sets the parameters from a record of 46 (ArcVarConfig), 26 or 36 bytes (the
// information-record layouts); returns the expected size. A wrong size is
// logged and the record still read.
int32_t SetVarPars(VAR* var, const ArcVarConfig& rec, int32_t size = 46);
int32_t SetVarPars(VAR* var, const void* record, int32_t size);

// What the network merge does for one variable; the network layer provides the
// object through the factory.
class MergeArcLink {
public:
    virtual ~MergeArcLink() = default;
    virtual bool Ready() const = 0;
    virtual bool HasLocalVar() const = 0;
    virtual void Merge() = 0;
};
using MergeArcFactory = std::unique_ptr<MergeArcLink> (*)(void* remote, VAR* var);
MergeArcFactory SetMergeArcFactory(MergeArcFactory factory);

// Whether the manager is linked (its version word is non-zero).
bool BrmenPresent();

}  // namespace kelda
