/*
 * Keeps one database's write queue: producers put records into a bounded deque, and a writer
 * thread of its own loads the driver and stores them. The writer sets up variables that arrive
 * while the database is away under provisional keys, retries refusals that mean "not now", and
 * reports the database as lost and back. Initialize must come before Start, which releases the
 * writer, and Finalize stops the refill, then the writer, then unloads the driver. The static
 * members walk the dictionary of databases, so that the engine's hooks reach every queue.
 */
#include "database/DBQueue.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "database/DbDriver.h"
#include "database/Fill.h"
#include "database/DbSynchro.h"
#include "engine/Disktask.h"
#include "engine/Ini.h"
#include "engine/Priorities.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/BrmenLink.h"
#include "variables/Var.h"

namespace kelda {

namespace {

constexpr int kMsgLoading = 125;
constexpr int kMsgSetVarFailed = 182;
constexpr int kMsgSetArcFailed = 183;
constexpr int kMsgDriverOpen = 128;
constexpr int kMsgNoHistory = 210;
// Pause between two tries of a store that the driver answered with "not now".
constexpr uint32_t kRetryPauseMs = 20;
// With the database open, the writer wakes at least once a minute even when nothing signals it.
constexpr uint32_t kIdleWakeMs = 60000;
// A bulk batch is retried only while the archive clock stays within this many seconds of its first
// try.
constexpr int32_t kBulkClockWindow = 10;

// How long WaitForSpace blocks a producer on a full queue before it reports a timeout.
std::atomic<uint32_t> g_space_wait_ms{10000};
// After a stop request, a refused record is retried for this long before the writer abandons the
// rest.
std::atomic<uint32_t> g_stop_retry_ms{10000};
// Least interval between two attempts to reopen a database that failed to open.
std::atomic<uint32_t> g_reopen_ms{5000};
// A database that keeps failing (to open, or lost) is told of at most once a minute.
std::atomic<uint32_t> g_report_ms{60000};
// Queue length at which Put drops the oldest record to make room; SetRecordLimit keeps it at 1 or
// more.
std::atomic<int32_t> g_record_limit{kDbQueueRecordLimit};

// The disk thread's side of the queues.
class DiskPass : public DiskDbQueues {
public:
    // Every queue is asked for a pass, which its writer runs in ServePass.
    void PeriodicPass() override { DBQUEUE::PeriodicPass(); }
};

}  // namespace

// The writer thread: a MyThread, so that it is named and registered like
// every other thread of the archive.
class DBQUEUE::Writer : public MyThread {
public:
    // The queue pointer is not owned; the queue destroys its writer in Finalize before it goes.
    Writer(DBQUEUE* q, const std::string& threadName) : MyThread(threadName.c_str()), q_(q) {}
    // Blocks until Execute has returned, so the thread never runs on a destroyed Writer.
    ~Writer() override { WaitFor(platform::kInfinite); }
    void Execute() override { q_->StoreThreadOfObject(); }

private:
    DBQUEUE* q_;
};

// driver_ starts at DefaultBrdb(), and calls made before the writer loads the real driver go to
// that object.
DBQUEUE::DBQUEUE(const DbDeclaration& decl)
    : name(decl.key),
      kind(decl.driver),
      dbName(decl.name),
      dbPath(decl.path),
      periodA(decl.limit1),
      periodB(decl.limit2),
      driver_(DefaultBrdb()),
      queueLock_(("Database queue " + decl.key).c_str(), 1000),
      driverLock_(("Database " + decl.key).c_str(), 10000) {
    // The options are copied byte for byte, so the declaration's block and the member must be the
    // same size.
    static_assert(sizeof(DbOptions) == sizeof driverOptions, "the option block is 14 bytes");
    std::memcpy(driverOptions, &decl.options, sizeof driverOptions);
    mode = decl.mode;
    LogMessage(kLevelWarning, "Create DB %s", name);
}

// Finalize ends the writer first, so nothing else takes records off the queue after it.
DBQUEUE::~DBQUEUE() {
    LogMessage(kLevelWarning, "Close DB %s", name);
    Finalize();
    // Records put after the writer ended were never stored.
    int64_t left = 0;
    for (QueueRec* r : queue_) {
        delete r;
        ++left;
    }
    queue_.clear();
    if (left > 0) {
        dropped_.fetch_add(left);
        LogMessage(kLevelError1, "Database %s: %lld queued records dropped", name,
                   static_cast<long long>(left));
    }
    WriteLog(kLevelNote, platform::FormatA("DB %s closed", name));
}

bool DBQUEUE::HasWriter() const {
    return writer_ != nullptr && writer_->Created();
}

PDBQUEUE DBQUEUE::MakeNew(const DbDeclaration& decl) {
    return PDBQUEUE::Adopt(new DBQUEUE(decl));
}

void DBQUEUE::Install() {
    // A function-local static, so the pointer handed to SetDiskDbQueues stays valid for the rest
    // of the program.
    static DiskPass pass;
    SetDbQueueMaker(&DBQUEUE::MakeNew);
    DBSynchro::Install();
    SetDiskDbQueues(&pass);
    EngineHooks& h = Hooks();
    // Each hook fans out to every registered queue through the static walks below.
    h.db_new_second = [](uint32_t now) { NewSecondToAll(now); };
    h.db_start_refill = [] { StartFillAll(); };
    h.db_stop_refill = [] { StopFillAll(); };
    h.db_release = [] { ReleaseAll(); };
}

// ---- the dictionary's walks ----

PDBQUEUE DBQUEUE::Find(const std::string& name) {
    return FindDatabase(name);
}

bool DBQUEUE::StartAll() {
    StartAllDatabases();
    return true;
}

bool DBQUEUE::StartFillAll() {
    WalkDatabases([](DbQueueLink& q) {
        // Links of other types in the dictionary are skipped.
        auto* d = dynamic_cast<DBQUEUE*>(&q);
        if (d == nullptr) return;
        // An empty definition file or a missing Variables line leaves a
        // database that never gets a row: worth a word.
        if (d->varCount_.load() == 0 && d->emptyTold_.exchange(1) == 0)
            LogMessage(kLevelWarning, "Database %s (%s) has no variables: nothing is stored in it",
                       d->name, d->kind);
        d->StartFill();
    });
    return true;
}

// Under the dictionary lock, so that no queue's refill object goes meanwhile.
bool DBQUEUE::WakeFillAll() {
    ForAllDatabasesLocked([](DbQueueLink& q) {
        if (auto* d = dynamic_cast<DBQUEUE*>(&q)) d->WakeFill();
    });
    return true;
}

bool DBQUEUE::StopFillAll() {
    WalkDatabases([](DbQueueLink& q) {
        if (auto* d = dynamic_cast<DBQUEUE*>(&q)) d->StopFill();
    });
    return true;
}

bool DBQUEUE::NewSecondToAll(uint32_t second) {
    // Holds the dictionary lock, like WakeFillAll, so that no queue goes while its refill takes
    // the second.
    ForAllDatabasesLocked([second](DbQueueLink& q) {
        if (auto* d = dynamic_cast<DBQUEUE*>(&q)) d->FillNewSecond(second);
    });
    return true;
}

// ---- the gap refill ----

void DBQUEUE::StartFill() {
    // Returns at once before release or when a refill already runs; fillRaw_ allows this check
    // without the lock.
    if (released.load() == 0 || fillRaw_.load() != nullptr) return;
    {
        // A database that opens later starts its refill then (the writer).
        std::lock_guard<std::mutex> g(fillLock_);
        if (stopRequest.load() != 0) return;
        // Set before the checks below, so that TryReopen can start the refill later if the driver
        // is not open yet.
        fillWanted_.store(1);
    }
    BRDB* d = driver_.load();
    if (d == nullptr || d->openFailed != 0) return;
    BrmenLink* m = GetBrmenLink();
    if (m == nullptr || m->Version() == 0) return;
    // Managers below this version get a warning and no refill.
    if (m->Version() < 0x207) {
        LogMessage(kLevelWarning, texts::MsgA(kMsgNoHistory));
        return;
    }
    if ((flags.load() & 1) == 0) return;
    // Built outside the lock; a starter that loses the race destroys its object without starting
    // it.
    auto fill = std::make_unique<FILL_ALL_BREAKS>(name);
    {
        // Two starters (the engine's and the writer's after a late open)
        // leave one refill, and none once the refill was stopped.
        std::lock_guard<std::mutex> g(fillLock_);
        if (fill_ == nullptr && fillWanted_.load() != 0) {
            fill->Start();
            // Published for the check at the top of StartFill; StopFill clears it together with
            // fill_.
            fillRaw_.store(fill.get());
            fill_ = std::move(fill);
        }
    }
}

void DBQUEUE::FillNewSecond(uint32_t second) {
    std::lock_guard<std::mutex> g(fillLock_);
    // Holding fillLock_ keeps StopFill from destroying the refill during the call.
    if (fill_) fill_->NewSecond(static_cast<int32_t>(second));
}

void DBQUEUE::WakeFill() {
    if (released.load() == 0 || driver_.load()->openFailed != 0 || !BrmenPresent()) return;
    std::lock_guard<std::mutex> g(fillLock_);
    if (fill_) fill_->Wake();
}

void DBQUEUE::StopFill() {
    std::unique_ptr<FILL_ALL_BREAKS> fill;
    {
        std::lock_guard<std::mutex> g(fillLock_);
        // Moved out under the lock, so that the refill's thread is waited for without holding
        // fillLock_, which FillNewSecond and WakeFill take.
        fill = std::move(fill_);
        fillRaw_.store(nullptr);
        fillWanted_.store(0);
    }
    fill.reset();  // waits for its thread, outside the lock
}

bool DBQUEUE::PeriodicPass() {
    // Sets each queue's pass flag and wakes its writer; ServePass consumes the flag.
    WalkDatabases([](DbQueueLink& q) { q.RequestPass(); }, &BackgroundBlocked);
    return true;
}

bool DBQUEUE::ReleaseAll() {
    ReleaseAllDatabases();
    return true;
}

// ---- life ----

void DBQUEUE::Initialize() {
    // Only the first call creates the writer; every call waits for it to have started.
    if (initialized.exchange(1) == 0) {
        // The events exist from the queue's construction, so that records put
        // before the writer runs keep their wake.
        TheIni().ProgressPanelMessage(kMsgLoading, kind, name);
        writer_ = std::make_unique<Writer>(this, "Kelda Database Write " + name);
        if (!writer_->Created()) {
            // No writer: nothing will signal the start, and records stay
            // queued until the queue goes.
            lastError = writer_->LastError();
            writer_.reset();
            return;
        }
        writer_->ApplyAffinity();
        writer_->Start();
        threadId = writer_->ThreadId();
    }
    if (!writer_) return;
    // startedEvent_ is set once the writer has loaded the driver and probed bulk storage, so
    // Initialize returns with the driver known.
    WaitForObjectNamed(("DBQUEUE::Initialize(" + dbName + ")").c_str(), &startedEvent_,
                       platform::kInfinite);
}

void DBQUEUE::Start() {
    // A queue that is not initialized, already released or without a writer is not started.
    if (initialized.load() == 0 || released.load() != 0 || !writer_) return;
    // A failed priority change is noted in lastError, but the writer is released anyway.
    if (!writer_->SetPriority(TaskPriority(kPrioDatabase))) lastError = 1;
    // The event lets the writer leave its release wait; released then lets StartFill and WakeFill
    // act.
    releaseEvent_.Set();
    released.store(1);
}

void DBQUEUE::RequestPass() {
    passRequest.store(1);
    workEvent_.Set();
}

void DBQUEUE::Finalize() {
    // Runs once; both the destructor and explicit callers may reach it.
    if (finalized.exchange(1) != 0) return;
    // The refill reads the driver and waits for this queue: it ends first.
    StopFill();
    // The tick is stored before the stop flag, so StopRetryOver never reads a stale tick once it
    // sees the flag.
    stopTick_.store(platform::GetTickCount());
    stopRequest.store(1);
    // Cleared so that StartFill and WakeFill do nothing from here on.
    released.store(0);
    if (writer_) {
        // A writer never released passes its release wait and ends as well.
        releaseEvent_.Set();
        // Wakes the writer from its idle wait; it drains what it can, retrying refusals until
        // StopRetryOver, then leaves its loop.
        workEvent_.Set();
        writer_->WaitFor(platform::kInfinite);
        writer_.reset();
        threadId = 0;
    }
    {
        MyLock g(queueLock_);
        // Unblocks anyone in QueueEmptyWait or WaitForSpace, since no writer will move these
        // events again.
        emptySignalled_ = 1;
        full_ = 0;
    }
    {
        MyLock g(driverLock_);
        BRDB* d = driver_.load();
        // Done under driverLock_ so that no driver call is in flight while the driver unloads;
        // DefaultBrdb() then takes its place.
        UnloadDriver(&module_, &d);
        driver_.store(DefaultBrdb());
    }
    // Frees the bulk buffers; ProbeBulk allocates them again if a writer starts later.
    bulkTargets_ = {};
    bulkRecords_ = {};
}

// ---- driver calls of the configuration and the disk thread ----

bool DBQUEUE::SetUpVar(const DbVarSetUp& var) {
    // Counted even when the setup fails; StartFillAll only warns when no variable was declared at
    // all.
    varCount_.fetch_add(1);
    const std::string varName = platform::Utf16ToUtf8(var.name);
    {
        // The database could not be opened yet: the variable gets a key of
        // the queue's own and is set up in the database once it opens.
        std::lock_guard<std::mutex> k(keysLock_);
        // While the database is away, the variable is queued and lastKey_ becomes a provisional
        // key: the third queued variable gets kDbProvisionalKey | 3, which DriverKey maps to the
        // third pending entry's key.
        if (openPending_.load() != 0) {
            PendingVar p;
            p.name = varName;
            p.typeCode = var.typeCode;
            p.pars = var.pars;
            // The parameter text is copied into the entry; TryReopen points the parameters at this
            // copy when it sets the variable up.
            p.parameters = var.pars.parameters != nullptr ? var.pars.parameters : "";
            pending_.push_back(std::move(p));
            // No definition exists yet, so VarType asks the driver about definition 0 until the
            // database opens.
            lastDef_ = 0;
            lastKey_ = kDbProvisionalKey | static_cast<uint32_t>(pending_.size());
            return true;
        }
    }
    DbVariant templ;
    // The driver takes its value type from a zero template of the variable's type code.
    templ.SetInt(BrdbVtOfTypeCode(var.typeCode), 0);
    MyLock g(driverLock_);
    BRDB* db = driver_.load();
    lastKey_ = 0;
    lastDef_ = db->SetVar(varName.c_str(), &templ, 1);
    // Only a failed SetVar returns false; a failed SetArc is logged and leaves lastKey_ at 0.
    if (lastDef_ == 0) return false;
    db->VarType(lastDef_, static_cast<uint8_t>(var.typeCode));
    BRDB_ARC_PARS pars = var.pars;
    lastKey_ = db->SetArc(lastDef_, &pars);
    if (lastKey_ == 0)
        LogMessage(kLevelError1, texts::MsgA(kMsgSetArcFailed), name, varName);
    return true;
}

// The name is ignored: the answer is about lastDef_, so this must follow the SetUpVar of the same
// variable.
int DBQUEUE::VarType(std::u16string_view) {
    MyLock g(driverLock_);
    return BrdbTypeCodeOfVt(static_cast<uint32_t>(driver_.load()->VarType(lastDef_, 0)));
}

void DBQUEUE::RemoveOlder(uint32_t dbWord, double dateTime) {
    // Provisional keys are mapped; a key with no driver key, 0, means there is nothing to remove.
    dbWord = DriverKey(dbWord);
    if (dbWord == 0) return;
    DriverLines lines;
    int32_t st;
    {
        MyLock g(driverLock_);
        BRDB* db = driver_.load();
        st = db->RemoveOlder(dbWord, dateTime);
        // Breaks are removed only when the value rows were, so a "not now" stops both calls.
        if (st != kBrdbNotNow) st = db->RemoveOlderBreaks(dbWord, dateTime);
    }
    // The text gathered by lines becomes the reason given to NoteAway.
    if (st == kBrdbNotNow) NoteAway(lines.Take());
}

bool DBQUEUE::LastRecord(uint32_t dbWord, DbLastRecord* out) {
    dbWord = DriverKey(dbWord);
    if (dbWord == 0) return false;
    MyLock g(driverLock_);
    // The channel is released on every path once it opened, found or not.
    BRDB_CHAN* chan = driver_.load()->OpenChan(dbWord, 3);
    if (chan == nullptr) return false;
    bool found = false;
    if (chan->openFailed == 0 && chan->SeekLast() == 0) {
        DBValueRecord rec;
        if (chan->ReadRecord(&rec) == 0) {
            out->dateTime = rec.Stamp;
            out->status = rec.Status;
            out->value.SetDouble(rec.Value.AsDouble());
            found = true;
        }
    }
    chan->Release();
    return found;
}

// ---- records and flow control ----

int32_t DBQUEUE::PutNew(uint32_t target, const DBValueRecord& rec) {
    // Every record is allocated here and owned by the queue until the writer, a drop or the
    // destructor deletes it.
    return Put(new QueueRec(1, target, rec));
}

int32_t DBQUEUE::Put(QueueRec* rec) {
    QueueRec* pushedOut = nullptr;
    {
        // The plain guard: the acquisition and value paths put millions of
        // records a second, and a named timing guard costs more than the put
        // (the lock still reports a hold over its limit).
        std::lock_guard<KeldaCriticalSection> g(queueLock_);
        // At the limit the oldest record goes: with a limit of 3 and A, B, C queued, putting D
        // leaves B, C, D and deletes A.
        if (queue_.size() >= static_cast<size_t>(g_record_limit.load(std::memory_order_relaxed))) {
            pushedOut = queue_.front();
            queue_.pop_front();
        }
        queue_.push_back(rec);
        // The drained state is due again once this record has gone.
        if (emptySignalled_ != 0) {
            emptySignalled_ = 0;
            emptyEvent_.Reset();
        }
    }
    // Signalled outside the lock, so the woken writer does not block on queueLock_.
    workEvent_.Set();
    if (pushedOut != nullptr) {
        // The stored rows on either side of the hole record it as a break,
        // and the refill restores it from the manager's history.
        delete pushedOut;
        overflow_.fetch_add(1);
        dropped_.fetch_add(1);
        // overflowTold_ limits this line to one per queue; overflow_ and dropped_ keep counting.
        if (overflowTold_.exchange(1) == 0)
            LogMessage(kLevelError1,
                       "Database %s: the queue holds %d records; the oldest are dropped while the "
                       "database does not take them (the refill restores them)",
                       name, g_record_limit.load());
    }
    return 0;
}

int32_t DBQUEUE::GetLength() {
    MyLock g(queueLock_);
    return static_cast<int32_t>(queue_.size());
}

// Between kDbQueueSpaceMark and kDbQueueFullMark the full state is left as it was, so producers
// are released only once the queue has drained to the low mark.
void DBQUEUE::AfterRemove(bool drained) {
    MyLock g(queueLock_);
    const size_t n = queue_.size();
    if (n <= static_cast<size_t>(kDbQueueSpaceMark)) {
        full_ = 0;
        spaceEvent_.Set();
    } else if (n >= static_cast<size_t>(kDbQueueFullMark)) {
        spaceEvent_.Reset();
        full_ = 1;
    }
    // With drained false, as in a bulk batch still being stored, the empty event is not set even
    // when the queue is empty.
    if (drained && n == 0 && emptySignalled_ == 0) {
        emptyEvent_.Set();
        emptySignalled_ = 1;
    }
}

// Marks the queue full once it reaches kDbQueueBacklog and tells the caller so; a shorter queue
// changes nothing.
bool DBQUEUE::CheckBacklog() {
    MyLock g(queueLock_);
    if (queue_.size() < static_cast<size_t>(kDbQueueBacklog)) return false;
    spaceEvent_.Reset();
    full_ = 1;
    return true;
}

uint32_t DBQUEUE::WaitForSpace() {
    // A queue that is not full answers at once; otherwise the wait ends on space or after
    // g_space_wait_ms with kWaitTimeout.
    if (!Full()) return kWaitObject0;
    return spaceEvent_.Wait(g_space_wait_ms.load()) ? kWaitObject0 : kWaitTimeout;
}

uint32_t DBQUEUE::QueueEmptyWait() {
    // No wait once emptied or finalized; otherwise this blocks until the writer drains the queue.
    if (EmptySignalled()) return kWaitObject0;
    return WaitForObjectNamed(("DBQUEUE::QueueEmptyWait(" + dbName + ")").c_str(), &emptyEvent_,
                              platform::kInfinite);
}

bool DBQUEUE::Full() {
    MyLock g(queueLock_);
    return full_ != 0;
}

bool DBQUEUE::EmptySignalled() {
    MyLock g(queueLock_);
    return emptySignalled_ != 0;
}

void DBQUEUE::SetSpaceWaitLimit(uint32_t ms) {
    g_space_wait_ms.store(ms);
}

void DBQUEUE::SetStopRetryLimit(uint32_t ms) {
    g_stop_retry_ms.store(ms);
}

void DBQUEUE::SetReopenInterval(uint32_t ms) {
    g_reopen_ms.store(ms);
}

void DBQUEUE::SetReportInterval(uint32_t ms) {
    g_report_ms.store(ms);
}

void DBQUEUE::SetRecordLimit(int32_t records) {
    // Zero or negative limits become 1, so Put always keeps at least the newest record.
    g_record_limit.store(std::max<int32_t>(records, 1));
}

uint32_t DBQUEUE::DriverKey(uint32_t key) {
    // Keys without the provisional flag are driver keys already.
    if ((key & kDbProvisionalKey) == 0) return key;
    std::lock_guard<std::mutex> k(keysLock_);
    const size_t i = key & ~kDbProvisionalKey;
    // Index 0 or one beyond the pending variables gives 0, as does a variable that the reopened
    // database refused.
    return i >= 1 && i <= pending_.size() ? pending_[i - 1].key : 0;
}

DriverTarget DBQUEUE::Target() const {
    return DriverTarget{kind, name, dbName, dbPath, driverOptions};
}

std::string DBQUEUE::TargetLine(std::string_view head, const std::string& reason) const {
    return platform::FormatA(head, name) + ": " + kind + " " + DriverTargetText(Target()) +
           (reason.empty() ? std::string() : ": " + reason);
}

void DBQUEUE::NoteAway(const std::string& reason) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(awayLock_);
        // Tick counts are 32-bit; the unsigned differences below stay right across their
        // wraparound.
        const uint32_t now = platform::GetTickCount();
        if (!away_) {
            away_ = true;
            awayTold_ = false;
            awaySince_ = now;
            awayTries_ = 0;
        }
        // A refusal without a word is a busy database or a try not due yet.
        if (reason.empty()) return;
        if (!awayTold_) {
            // Refusals without a word before (a busy moment) do not count.
            awayTold_ = true;
            // The away time in later lines counts from the first worded refusal.
            awaySince_ = now;
            text = TargetLine("%s data base lost", reason) + "; tried again every second";
        } else if (now - awayLine_ >= g_report_ms.load()) {
            text = TargetLine("%s data base lost", reason) +
                   platform::FormatA(" (%u failed tries since the last line, %u s away)",
                                     awayTries_ + 1, (now - awaySince_) / 1000);
        } else {
            ++awayTries_;
            return;
        }
        awayLine_ = now;
        awayTries_ = 0;
    }
    PostMessage(kLevelError1, text);
}

void DBQUEUE::NoteBack() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(awayLock_);
        // A database that never refused is not away; one that only refused silently comes back
        // without a line.
        if (!away_) return;
        away_ = false;
        if (!awayTold_) return;
        awayTold_ = false;
        const uint32_t now = platform::GetTickCount();
        text = platform::FormatA("Database %s (%s %s) back after %u s away", name, kind,
                                 DriverTargetText(Target()), (now - awaySince_) / 1000);
        if (awayTries_ != 0)
            text += platform::FormatA(" (%u failed tries since the last line)", awayTries_);
    }
    PostMessage(kLevelWarning, text);
}

bool DBQUEUE::AwayTold() {
    std::lock_guard<std::mutex> g(awayLock_);
    return awayTold_;
}

void DBQUEUE::ReportOpenFailure(const std::string& reason) {
    const uint32_t now = platform::GetTickCount();
    ++failedOpens_;
    const bool first = failedOpens_ == 1;
    // Repeats of the same reason within g_report_ms are only counted; a changed reason is reported
    // at once.
    if (!first && reason == openReason_ && now - lastOpenReport_ < g_report_ms.load()) {
        ++unreportedOpens_;
        return;
    }
    std::string text = TargetLine(texts::MsgA(kMsgDriverOpen), reason);
    if (first)
        text += platform::FormatA("; opened again every %u s, the records wait meanwhile",
                                  std::max<uint32_t>(g_reopen_ms.load() / 1000, 1));
    else
        text += platform::FormatA(" (%u failed opens since the last line)", unreportedOpens_ + 1);
    PostMessage(kLevelError1, text);
    openReason_ = reason;
    lastOpenReport_ = now;
    unreportedOpens_ = 0;
}

void DBQUEUE::ProbeBulk() {
    // A call with no records and a count of 0 tests whether the driver takes bulk stores; status 0
    // switches the writer to batches.
    if (driver_.load()->BulkStore(nullptr, nullptr, 0, kBrdbBulkTag) == 0) {
        bulkMode = 1;
        bulkTargets_.assign(kDbBulkMax, 0);
        bulkRecords_.assign(kDbBulkMax, DBValueRecord{});
    }
}

bool DBQUEUE::TryReopen() {
    // Stamped before the attempt, so failed attempts are spaced by g_reopen_ms however long an
    // open takes.
    lastOpenTry_ = platform::GetTickCount();
    std::string reason;
    BRDB* db = OpenDriverObject(Target(), module_, &reason);
    if (db == nullptr) {
        ReportOpenFailure(reason);
        return false;
    }
    size_t count = 0;
    {
        // Holding keysLock_ across the swap means SetUpVar either queues its variable before this
        // loop or sees openPending_ cleared and uses the new driver.
        std::lock_guard<std::mutex> k(keysLock_);
        MyLock g(driverLock_);
        for (PendingVar& v : pending_) {
            DbVariant templ;
            templ.SetInt(BrdbVtOfTypeCode(v.typeCode), 0);
            const uint32_t def = db->SetVar(v.name.c_str(), &templ, 1);
            // A refused variable keeps key 0, so DriverKey gives 0 and its records are dropped.
            if (def == 0) {
                LogMessage(kLevelError1, texts::MsgA(kMsgSetVarFailed), v.name);
                continue;
            }
            db->VarType(def, static_cast<uint8_t>(v.typeCode));
            BRDB_ARC_PARS pars = v.pars;
            pars.parameters = v.parameters.c_str();
            v.key = db->SetArc(def, &pars);
            if (v.key == 0) LogMessage(kLevelError1, texts::MsgA(kMsgSetArcFailed), name, v.name);
        }
        count = pending_.size();
        driver_.store(db);
        // Cleared last, once every pending variable has its key and driver_ points at the opened
        // database.
        openPending_.store(0);
    }
    ProbeBulk();
    PostMessage(kLevelWarning,
                platform::FormatA("Database %s (%s %s) opened after %u failed opens; %u variables "
                                  "set up, %d records waiting",
                                  name, kind, DriverTargetText(Target()), failedOpens_,
                                  static_cast<uint32_t>(count), GetLength()));
    // A refill asked for while the database was away starts now.
    if (fillWanted_.load() != 0) StartFill();
    return true;
}

// Compacts the batch in place, mapping keys and dropping records whose key is 0; kept never passes
// i, so no entry is overwritten before it is read. Targets P1, 7, P2 with P2 unmapped become k1, 7
// and 2 is returned.
int32_t DBQUEUE::MapBatch(int32_t n) {
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t key = DriverKey(bulkTargets_[static_cast<size_t>(i)]);
        if (key == 0) {
            dropped_.fetch_add(1);
            continue;
        }
        bulkTargets_[static_cast<size_t>(kept)] = key;
        bulkRecords_[static_cast<size_t>(kept)] = bulkRecords_[static_cast<size_t>(i)];
        ++kept;
    }
    return kept;
}

// ---- the writer ----

void DBQUEUE::StoreThreadOfObject() {
    LogThread(0, "Database %s start", dbName);
    // The driver is loaded only by the first run of the writer.
    if (driverLoaded.exchange(1) == 0) {
        void* module = nullptr;
        std::string openError;
        BRDB* db = LoadDriver(Target(), &module, &openError);
        MyLock g(driverLock_);
        module_ = module;
        driver_.store(db);
        // A loaded driver that failed to open is reopened later by the loop below; variables set
        // up meanwhile are queued.
        if (module != nullptr && db->openFailed != 0) {
            // A database away at the start is opened again later; the
            // variables set up meanwhile get keys of the queue's own.
            lastOpenTry_ = platform::GetTickCount();
            openPending_.store(1);
            ReportOpenFailure(openError);
        }
    }
    ProbeBulk();
    startedEvent_.Set();
    const std::string releaseWait = "DBQUEUE::StoreThreadOfObject(" + dbName + ")";
    // Records put before release stay queued; only releaseEvent_ lets the writer go on.
    while (WaitForObjectNamed(releaseWait.c_str(), &releaseEvent_, platform::kInfinite) !=
           kWaitObject0) {
    }
    for (;;) {
        if (openPending_.load() != 0) {
            // Waits of at most a second, so a stop is noticed soon while reopens are tried every
            // g_reopen_ms.
            workEvent_.Wait(std::min<uint32_t>(g_reopen_ms.load(), 1000));
            if (stopRequest.load() != 0) {
                // A database that never opened cannot take its records, so they are dropped at
                // stop.
                DropQueued("the database was never opened");
                break;
            }
            if (platform::GetTickCount() - lastOpenTry_ < g_reopen_ms.load() || !TryReopen())
                continue;
        } else {
            workEvent_.Wait(kIdleWakeMs);
        }
        int32_t r;
        // Drains until a store step reports an empty queue (1), serving a pending pass before each
        // step.
        do {
            ServePass(true);
            r = bulkMode != 0 ? BulkStoreQueueRecords() : StoreQueueRecord();
        } while (r != 1 && abandon_.load() == 0);
        if (abandon_.load() != 0) {
            DropQueued("the database refused them while stopping");
            break;
        }
        // Step 1 is not run again after draining.
        ServePass(false);
        // The stop is checked only once the queue is empty, so records put before Finalize are
        // stored first.
        if (stopRequest.load() != 0) break;
    }
    LogThread(0, "Database %s stop", dbName);
}

void DBQUEUE::ServePass(bool withStep1) {
    // Step 2 is skipped while background work is blocked, but the request is cleared either way.
    if (passRequest.load() == 0) return;
    BRDB* db = driver_.load();
    if (withStep1) db->PeriodicStep1();
    if (!BackgroundBlocked()) db->PeriodicStep2();
    passRequest.store(0);
}

bool DBQUEUE::StopRetryOver() const {
    if (stopRequest.load() == 0) return false;
    return platform::GetTickCount() - stopTick_.load() >= g_stop_retry_ms.load();
}

void DBQUEUE::DropQueued(const char* why) {
    int64_t n = 0;
    {
        MyLock g(queueLock_);
        for (QueueRec* r : queue_) {
            delete r;
            ++n;
        }
        queue_.clear();
    }
    AfterRemove();
    dropped_.fetch_add(n);
    // The line reports the queue's total of dropped records, not only those of this call.
    LogMessage(kLevelError1, "Database %s stop: %lld records dropped (%s)", name,
               static_cast<long long>(dropped_.load()), why);
}

int32_t DBQUEUE::StoreQueueRecord() {
    QueueRec* rec;
    {
        MyLock g(queueLock_);
        // 1 tells the writer's loop the queue is empty; 0 means a record was taken.
        if (queue_.empty()) return 1;
        rec = queue_.front();
        queue_.pop_front();
    }
    rec->Target = DriverKey(rec->Target);
    if (rec->Target == 0) {
        // A variable the database refused when it opened late.
        dropped_.fetch_add(1);
        delete rec;
        AfterRemove();
        return 0;
    }
    // Only "not now" is retried; a refusal was reported and the record is done.
    while (TryStoreRecord(rec) == kBrdbNotNow) {
        if (StopRetryOver()) {
            dropped_.fetch_add(1);
            abandon_.store(1);
            break;
        }
        platform::Sleep(kRetryPauseMs);
    }
    delete rec;
    return 0;
}

int32_t DBQUEUE::TryStoreRecord(QueueRec* rec) {
    int32_t status = 0;
    {
        DriverLines lines;
        {
            MyLock g(driverLock_);
            // Bit 0 of Progress marks a record the driver has answered for good, so it is never
            // stored twice.
            if ((rec->Progress & 1) == 0) {
                status = driver_.load()->StoreRecord(rec->Target, &rec->record);
                if (status != kBrdbNotNow) {
                    if (status != kBrdbOk) ReportStatus(kReportDatabase, status);
                    rec->Progress |= 1;
                }
            }
        }
        NoteStore(status, &lines);
    }
    // Called after each try, so producers waiting for space or for an empty queue are released as
    // records leave.
    AfterRemove();
    return status;
}

int32_t DBQUEUE::BulkStoreQueueRecords() {
    int32_t n = 0;
    {
        MyLock g(queueLock_);
        while (n < kDbBulkMax && !queue_.empty()) {
            QueueRec* r = queue_.front();
            queue_.pop_front();
            bulkTargets_[static_cast<size_t>(n)] = r->Target;
            bulkRecords_[static_cast<size_t>(n)] = r->record;
            delete r;
            ++n;
        }
        // Room for the producers at once; drained only once the batch is stored.
        AfterRemove(false);
    }
    // Empty queue: 1, as in StoreQueueRecord.
    if (n == 0) return 1;
    n = MapBatch(n);
    if (n == 0) {
        AfterRemove();
        return 0;
    }
    const int64_t t0 = ArchiveSecond();
    for (;;) {
        // Any status but success is retried here, not only "not now".
        const int32_t status = TryBulkStore(n);
        if (status == kBrdbOk) return 0;
        const int64_t t = ArchiveSecond();
        // With a first try at archive second 1000, retries go on while the clock reads 990 to
        // 1010, so about ten seconds of refusals, or a clock jump, give the batch up.
        if (t > t0 + kBulkClockWindow || t < t0 - kBulkClockWindow) {
            // The batch goes; the rows on either side of it record the hole
            // as a break, which the refill fills.
            LogMessage(kLevelInfo,
                       "BulkStoreQueueRecords(%s) status=%d: %d records not stored, the refill "
                       "restores them",
                       name, status, n);
            return status;
        }
        if (StopRetryOver()) {
            dropped_.fetch_add(n);
            abandon_.store(1);
            return status;
        }
        platform::Sleep(kRetryPauseMs);
    }
}

int32_t DBQUEUE::TryBulkStore(int32_t count) {
    int32_t status;
    {
        DriverLines lines;
        {
            MyLock g(driverLock_);
            status = driver_.load()->BulkStore(bulkTargets_.data(), bulkRecords_.data(), count,
                                               kBrdbBulkTag);
        }
        NoteStore(status, &lines);
    }
    AfterRemove();
    return status;
}

void DBQUEUE::NoteStore(int32_t status, DriverLines* lines) {
    // Statuses other than success and "not now" change neither the lost nor the back state.
    if (status == kBrdbNotNow)
        NoteAway(lines->Take());
    else if (status == kBrdbOk)
        NoteBack();
}

}  // namespace kelda
