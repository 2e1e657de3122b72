/*
 * Merges a partner server's archived copy of a write-mode variable into the local archive, one
 * MergeArc per variable. BeginCheck decides whether the variable joins the merge at all and takes
 * the begin of its merge window. Each Step then advances a state machine: OpenVar opens the
 * partner's copy through the replaceable MergeSource maker, SeekBegin moves past the begin and
 * writes the value in force there, QuickRead copies records and leaves gap records, and EndOfMerge
 * hands the variable back. Variables of kind B and P instead feed the variable's database queue
 * through MergeDb. The owner's shared counters hold the time-out base, so a partner silent past
 * the allowed seconds ends the merge; the clock hooks can be swapped like the source maker.
 */
#include "network/MergeArc.h"

#include <chrono>
#include <exception>

#include "api/Chan.h"
#include "common/Bremtime.h"
#include "common/Quality.h"
#include "engine/Libstart.h"
#include "engine/Settings.h"
#include "include/kelda.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"

namespace kelda {

namespace {

// Status that current_ and previous_ start with, before any read has filled them.
constexpr uint32_t kStatusEmptyRecord = 0x204020;
// Each stage answers this read status with kMergeAgain rather than a failure, so the next Step
// asks again.
constexpr uint16_t kNoAnswer = 9;  // "Data not ready yet"
// Seconds a partner of a group that is not replicated has beyond T1.
constexpr uint32_t kInitialGrace = 60;

// The partner's copy read through a network read channel on the variable.
class ChanMergeSource : public MergeSource {
public:
    // The channel is kept in ref_; Valid then reports whether the open gave a channel that is
    // bound to a variable.
    bool Open(VAR* var) override {
        ref_.Set(kelda::Open(var, 1));
        return Valid();
    }
    bool Valid() const override {
        CHAN* c = ref_.Get();
        return c != nullptr && c->Var != nullptr;
    }
    void SetConvention(uint8_t useTime) override {
        if (CHAN* c = ref_.Get()) c->CallerConvention = useTime;
    }
    int16_t Seek(uint32_t time) override {
        CHAN* c = ref_.Get();
        if (c == nullptr) return kChanErrNoVariable;
        return KELDA_SEEK(reinterpret_cast<KELDA_CHAN>(c), time, 0);
    }
    int16_t Read(bool next, DataRec* rec) override {
        // A channel that is gone reports a missing variable, which the stages turn into
        // kMergeNoSource.
        if (!ref_.Check()) return kChanErrNoVariable;
        CHAN* c = ref_.Get();
        // Answers are applied to the channel under the data lock on the link
        // library's thread: read it under the same lock.
        DataLock data;
        const int16_t r = CHAN::ReadNext(c, next ? 1 : 0);
        *rec = c->Current;
        return r;
    }
    int16_t ReadDb(DataRec* rec) override { return Read(true, rec); }
    void Close() override {
        if (CHAN* c = ref_.Get()) {
            // ref_ is cleared before the close, so Valid turns false and a second Close does
            // nothing.
            ref_ = ChanRef{};
            KELDA_CLOSE(reinterpret_cast<KELDA_CHAN>(c));
        }
    }

private:
    ChanRef ref_;
};

std::unique_ptr<MergeSource> MakeChanSource() {
    return std::make_unique<ChanMergeSource>();
}

// Maker of each new MergeArc's source; SetMergeSourceFactory swaps it, and null puts the channel
// source back.
std::atomic<MergeSourceFactory> g_source_factory{&MakeChanSource};

uint32_t SystemSecond() {
    return ArchiveSecond();
}
uint32_t SystemTick() {
    return platform::GetTickCount();
}
// Clock hooks behind MergeNow and MergeTick; SetMergeClock replaces them, and null restores the
// system ones.
std::atomic<MergeSecondFn> g_second{&SystemSecond};
std::atomic<MergeTickFn> g_tick{&SystemTick};

bool MergeDiag() {
    return Settings().merge_diag.Get() != 0;
}

std::string ReasonText(int32_t result) {
    switch (result) {
        case kMergeNoSource: return std::string(texts::MsgA(318));
        case kMergeReadError: return std::string(texts::MsgA(317));
        case kMergeTimeOut: return std::string(texts::MsgA(316));
        case kMergeNoDatabase: return std::string(texts::MsgA(319));
        default: return {};
    }
}

char ConventionLetter(uint8_t useTime) {
    return useTime == 4 ? 'L' : 'U';
}

}  // namespace

MergeSourceFactory SetMergeSourceFactory(MergeSourceFactory factory) {
    // Returns the previous maker, so a caller can put it back later.
    return g_source_factory.exchange(factory != nullptr ? factory : &MakeChanSource);
}

void SetMergeClock(MergeSecondFn second, MergeTickFn tick) {
    g_second.store(second != nullptr ? second : &SystemSecond);
    g_tick.store(tick != nullptr ? tick : &SystemTick);
}

uint32_t MergeNow() {
    return g_second.load()();
}

uint32_t MergeTick() {
    return g_tick.load()();
}

std::unique_ptr<MergeArcLink> MakeMergeArc(void* remote, VAR* var) {
    return std::make_unique<MergeArc>(static_cast<MergeOwner*>(remote), var);
}

// ---- groups ----

bool MergeArc::MergeGroup(const GRP* group) {
    // A group merges only when it is raw, write-listed, has a network part with access 'W' and
    // merging is not switched off; a null group never merges.
    if (group == nullptr || !group->IsRaw() || !group->WriteListed()) return false;
    const GrpNet* net = group->Net();
    return net != nullptr && net->access == 'W' && net->noMerge == 0;
}

bool MergeArc::Replicated(const GRP* group) {
    return MergeGroup(group) && group->Net()->replicated != 0;
}

MergeArc* MergeArc::Of(const VAR* var) {
    return var != nullptr ? dynamic_cast<MergeArc*>(var->MergeJob()) : nullptr;
}

// ---- life ----

MergeArc::MergeArc(MergeOwner* owner, VAR* var)
    : source_(g_source_factory.load()()), owner_(owner), made_for_(var) {
    // An untrusted or invalid variable gets type code 0; the records still start empty and
    // unanswered.
    const int code = VAR::Trusted(var) && var->Valid() ? var->TypeCode() : 0;
    current_ = DataRec(code);
    current_.status = kStatusEmptyRecord;
    current_.read_status = kNoAnswer;
    previous_ = current_;
    // When BeginCheck hands the variable straight back, var_ stays null and every Step returns at
    // once.
    BeginCheck(var);
}

MergeArc::~MergeArc() {
    Close();
}

std::string MergeArc::Name() const {
    return VarDescr(made_for_);
}

bool MergeArc::GroupReplicated() const {
    return made_for_ != nullptr && Replicated(made_for_->Group());
}

uint8_t MergeArc::VarConvention() const {
    const MyUTC* zone = made_for_ != nullptr ? made_for_->TimeConversion() : nullptr;
    return zone != nullptr ? zone->Convention() : kConvUTC;
}

void MergeArc::BeginCheck(VAR* var) {
    // Only a fresh job checks; a second call leaves a running merge untouched.
    if (state_ != kMergeStateNone) return;
    if (!VAR::Trusted(var) || !var->Valid()) {
        LogMessage(kLevelWarning, "Merge %8.8X is not a variable",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(var)));
        return;
    }
    GRP* group = var->Group();
    bool merged = var->Mode() == 'W' && !var->Removed() && !var->Refused() && MergeGroup(group);
    if (merged) {
        const GrpNet* net = group->Net();
        // A replicated group merges whatever its link does; otherwise the link must be ready and
        // the variable still in state 0.
        merged = net->replicated != 0 || (net->IsReady() && var->State() == 0);
    }
    if (!merged) {
        if (MergeDiag()) LogInfo("Merge %s not to merge", var->GetName());
        HandOverVariable(var);
        return;
    }
    var_ = var;
    // The variable leaves state 0 here; EndOfMerge later tests for kVarStateWritable to decide
    // whether to hand it over.
    var->SetState(1);
    state_ = kMergeStateBegin;
    sourceConvention_ = VarConvention();
    // 0x4000 is the record status's UTC flag; the partner's convention starts as the variable's
    // until the first good record shows its own.
    sourceUtc_ = sourceConvention_ == kConvLocal ? 0 : 0x4000;
    // The merge begins where the variable would write next (raised by its
    // retention and its file periods); until the partner shows a sample a
    // gap is pending from there, so a partner whose data begin later leaves
    // a gap record at the local end.
    uint32_t end = 0;
    var->MergeWindow(&begin_, &end);
    gapStart_ = begin_;
    // One second before the begin, so that a record exactly at begin_ is still written: begin 1000
    // gives 999, and Write takes 1000 but skips 999.
    lastWritten_ = begin_ > 0 ? begin_ - 1 : 0;
    state_ = kMergeStateReady;
    if (MergeDiag()) {
        LogInfo("Merge %s begin=%hs%hs", var->GetName(), ArcTimeToText(begin_),
                std::string(1, ConventionLetter(sourceConvention_)));
    }
    if (owner_ != nullptr) owner_->Counters().merges.fetch_add(1);
}

void MergeArc::TakeUpReplication() {
    if (state_ == kMergeStateNone) return;
    state_ = kMergeStateReplication;
    // The partner's end reached in the last pass is not the end for good.
    if (current_.read_status == kChanAfterEnd) current_.read_status = kNoAnswer;
}

// ---- the step ----

uint8_t MergeArc::Step() {
    if (var_ == nullptr) return state_;
    if (SlowThreads::Count() >= 0) SlowThreads::Pause();
    // Kinds B and P are database variables; MergeDb does its own reporting and hand-over.
    if (var_->Kind() == 'B' || var_->Kind() == 'P') {
        MergeDb();
        return state_;
    }
    int32_t result = kMergeNoWork;
    try {
        result = MergeFile();
    } catch (const std::exception& e) {
        if (lastResult_ != kMergeException)
            LogMessage(kLevelError1, texts::MsgA(315), Name(), std::string(e.what()));
        lastResult_ = result = kMergeException;
    } catch (...) {
        if (lastResult_ != kMergeNoWork) LogMessage(kLevelError1, texts::MsgA(315), Name(), "...?");
        lastResult_ = result = kMergeNoWork;
        LogWithStack(u"! Exception for %hs phase=%d. Stack:", Name(), static_cast<int32_t>(state_));
    }
    Report(result);
    // Only kMergeAgain keeps the variable in the merge for the next Step; completion, failure and
    // no work all end it.
    if (result != kMergeAgain) EndOfMerge();
    return state_;
}

int32_t MergeArc::MergeFile() {
    switch (state_) {
        case kMergeStateReady: {
            int32_t r = OpenVar();
            // OpenVar returns kMergeAgain on any non-failing first read (a pending answer too), so
            // seeking and copying already run in the same Step.
            if (r == kMergeAgain) {
                r = SeekBegin();
                if (r == kMergeComplete) r = QuickRead();
            }
            return r;
        }
        case kMergeStateSeek: {
            const int32_t r = SeekBegin();
            return r == kMergeComplete ? QuickRead() : r;
        }
        case kMergeStateMerging:
        case kMergeStateReplication:
        case kMergeStateFinished: return QuickRead();
        default: return kMergeNoWork;
    }
}

void MergeArc::Report(int32_t result) {
    // Logs only a change of result. A failure ends a non-replicated merge (finished), while a
    // replicated group moves on to replication and keeps trying.
    if (result == kMergeComplete || result == lastResult_) return;
    const bool replication = state_ >= kMergeStateReplication;
    if (result == kMergeAgain) {
        if (replication)
            LogMessage(kLevelWarning, texts::MsgA(314), Name());
        else
            LogMessage(kLevelError1, texts::MsgA(312), Name());
    } else if (result < 0) {
        LogMessage(replication ? kLevelWarning : kLevelError1, texts::MsgA(replication ? 313 : 311),
                   Name(), ReasonText(result));
        if (GroupReplicated()) {
            if (state_ < kMergeStateReplication) state_ = kMergeStateReplication;
        } else {
            state_ = kMergeStateFinished;
        }
    }
    lastResult_ = result;
}

void MergeArc::EndOfMerge() {
    VAR* var = var_;
    if (var == nullptr) return;
    bool writable = false;
    {
        // The state changes under the data lock (a hand-over by the end of
        // the initial merge on another thread).
        DataLock lock;
        // Read under the data lock, since another thread may change the variable's state.
        writable = var->State() == kVarStateWritable;
    }
    // A stop skips the hand-over; a replicated group keeps its source open for later passes, all
    // others close it.
    if (!Stopping() && !writable) {
        if (MergeDiag()) {
            LogInfo("Merge %s %s (Time=%hs)", std::string(texts::MsgA(307)), var->GetName(),
                    "L" + ArcTimeToText(LocalArchiveSecond()));
        }
        HandOverVariable(var);
    }
    if (!GroupReplicated()) Close();
}

// ---- stages ----

int32_t MergeArc::OpenVar() {
    // The file lock must not be taken on the data task thread; such a call is logged but goes on.
    if (OnDataTaskThread()) LogMessage(kLevelError1, "! FileLock in DataTask !");
    {
        // Files before data, the same order OpenDb uses.
        FileLock files;
        DataLock data;
        source_->Open(var_);
    }
    if (!source_->Valid()) return kMergeNoSource;
    const uint8_t conv = VarConvention();
    source_->SetConvention(conv);
    previous_ = DataRec(var_->TypeCode());
    previous_.status = kStatusEmptyRecord;
    previous_.read_status = kNoAnswer;
    uint32_t utc = begin_;
    // The seek time is begin_ converted between kConvUTC and the variable's convention; begin_
    // itself stays unchanged.
    ConvertTimeConvention(ZoneLocal(), &utc, ArchiveSecond(), kConvUTC, conv, begin_);
    if (Settings().utc_diag.Get() != 0) {
        LogInfo("Merge OpenVar(%s, %hs%hs->%hs)", Name(), ArcTimeToText(begin_),
                std::string(1, ConventionLetter(conv)), ArcTimeToText(utc));
    }
    source_->Seek(utc);
    const int16_t r = Read(false);
    // Any real answer, good or bad, clears the owner's idle mark.
    if (r != kNoAnswer) owner_->ClearIdle();
    if (r == kChanErrNoVariable) return kMergeNoSource;
    if (r < 0) return kMergeReadError;
    state_ = kMergeStateSeek;
    return kMergeAgain;
}

int16_t MergeArc::Read(bool next) {
    DataRec rec = current_;
    int16_t r = source_->Read(next, &rec);
    rec.read_status = static_cast<uint16_t>(r);
    if (r == kChanOk) {
        const GRP* g = var_->Group();
        // A record whose status fails the group's store quality (192 without a group) counts as a
        // gap, so it leaves a gap record rather than a value.
        const uint16_t limit = g != nullptr ? static_cast<uint16_t>(g->StoreQuality()) : 192;
        if (!QualityPasses(static_cast<uint16_t>(rec.status), limit)) {
            r = kChanGap;
            rec.read_status = kChanGap;
        }
    }
    if (r == kChanOk || r == kChanGap) {
        DataLock data;
        if (r == kChanOk) {
            // A good record fixes the partner's convention from its UTC flag; a gap is given the
            // last known flag instead.
            sourceUtc_ = static_cast<uint16_t>(rec.status & 0x4000);
            sourceConvention_ = sourceUtc_ != 0 ? kConvUTC : kConvLocal;
        } else {
            rec.status = (rec.status & ~0x4000u) | sourceUtc_;
        }
        const uint8_t conv = VarConvention();
        const uint32_t from = rec.time;
        // The time is converted between the partner's and the variable's conventions, and the UTC
        // flag is then forced to match the variable.
        ConvertTimeConvention(ZoneLocal(), &rec.time, ArchiveSecond(), conv, sourceConvention_,
                              from);
        if (conv == kConvLocal)
            rec.status &= ~0x4000u;
        else
            rec.status |= 0x4000u;
        if (Settings().utc_diag.Get() != 0) {
            LogInfo("Merge Read(%s, %hs%hs -> %hs%hs)", Name(), ArcTimeToText(from),
                    std::string(1, ConventionLetter(sourceConvention_)), ArcTimeToText(rec.time),
                    std::string(1, ConventionLetter(conv)));
        }
    }
    // current_ also keeps a failed read's status, which the stages test on the next pass.
    current_ = rec;
    return r;
}

bool MergeArc::TimedOut() {
    MergeCounters& c = owner_->Counters();
    const uint32_t now = MergeNow();
    uint32_t base = c.timeoutBase.load();
    // A clock that went back moves the base with it.
    while (now < base) {
        if (c.timeoutBase.compare_exchange_weak(base, now)) return false;
    }
    // Counted in MergeNow's seconds: a setting of 30 allows 30 on a replicated group and 90 on any
    // other; past that, timeoutFlag is set for the owner.
    const uint32_t allowed = static_cast<uint32_t>(Settings().server_profile_max.Get()) +
                             (GroupReplicated() ? 0 : kInitialGrace);
    if (now - base <= allowed) return false;
    c.timeoutFlag.store(1);
    return true;
}

bool MergeArc::StopWaiting(bool* waitedBefore, int32_t* result) {
    if (TimedOut()) {
        *result = kMergeTimeOut;
        return true;
    }
    // One more read at once; a second "not ready" in a row waits for the
    // next step, so the worker goes on with its other variables meanwhile.
    *result = kMergeAgain;
    if (*waitedBefore) return true;
    *waitedBefore = true;
    return false;
}

void MergeArc::Answered() {
    // The base is shared by all of the owner's variables, so the time-out measures the partner's
    // silence, not one variable's.
    owner_->Counters().timeoutBase.store(MergeNow());
}

int32_t MergeArc::SeekBegin() {
    int32_t result = kMergeComplete;
    // A first record already after the begin (the partner's data begin
    // later) is merged, not stepped over.
    const bool read = current_.read_status == kChanOk || current_.read_status == kChanGap;
    bool positioned = read && current_.time > begin_;
    while (!positioned && !Stopping()) {
        if (current_.read_status == kChanOk || current_.read_status == kChanGap)
            previous_ = current_;
        const int16_t r = Read(true);
        if (r != kNoAnswer) owner_->ClearIdle();
        if (r == kChanErrNoVariable) return kMergeNoSource;
        if (r < 0) return kMergeReadError;
        // state_ stays Seek from OpenVar, so the next Step resumes the seek here.
        if (r == kNoAnswer) return TimedOut() ? kMergeTimeOut : kMergeAgain;
        Answered();
        // An end of data also stops the seek; QuickRead then finds nothing to copy.
        positioned = r == kChanAfterEnd || current_.time > begin_;
    }
    // Written only when the next record is at least one period away (a period below 1 counts as
    // 1): begin 1000, period 60 and next record 1060 writes it; a next record at 1030 does not.
    if (!Stopping() && previous_.read_status == kChanOk && previous_.time <= begin_ &&
        uint64_t{begin_} + static_cast<uint32_t>(std::max(var_->Period(), 1)) <= current_.time) {
        // The value in force at the begin.
        Write(previous_, begin_, 0);
    }
    state_ = kMergeStateMerging;
    return result;
}

int32_t MergeArc::QuickRead() {
    bool waitedBefore = false;
    // The pass ends at the partner's end; for a replicated group TakeUpReplication clears it, so a
    // later Step copies what arrived since.
    while (!Stopping() && current_.read_status != kChanAfterEnd) {
        // A gap opens a pending gap at its time unless one is pending already; the next good
        // record closes it in Write.
        if (current_.read_status == kChanGap && gapStart_ == 0) gapStart_ = current_.time;
        // The record in hand is written before the next read, so the record left by the seek is
        // copied first.
        if (current_.read_status == kChanOk) Write(current_, current_.time, 0);
        const int16_t r = Read(true);
        if (r != kNoAnswer) owner_->ClearIdle();
        if (r == kChanErrNoVariable) return kMergeNoSource;
        if (r < 0) return kMergeReadError;
        if (r == kNoAnswer) {
            int32_t result = kMergeAgain;
            if (StopWaiting(&waitedBefore, &result)) return result;
            continue;
        }
        waitedBefore = false;
        Answered();
    }
    state_ = kMergeStateFinished;
    return kMergeComplete;
}

void MergeArc::Write(const DataRec& rec, uint32_t time, uint8_t kind) {
    if (time <= lastWritten_) {
        // Stored already. A gap pending from the same replay is behind the
        // data written since; one still ahead stays pending.
        if (gapStart_ <= lastWritten_) gapStart_ = 0;
        return;
    }
    DataLock data;
    // Every merged record carries kMergedData in its status.
    const uint16_t status = static_cast<uint16_t>(rec.status | kMergedData);
    MergeCounters& c = owner_->Counters();
    // For example, lastWritten_ 999, a gap pending from 1200 and a record at 1300 give a kind 4
    // record at 1200 carrying 1300, then the record itself.
    if (gapStart_ > lastWritten_ && gapStart_ < time) {
        // The gap's record carries the time at which the data come back.
        const KeldaTypeClass* f = KeldaTypeClass::TypeOf(6);
        KeldaValue v{};
        f->FromDouble(&v, static_cast<double>(time));
        var_->MergeWrite(4, gapStart_, status, v, f);
        c.records.fetch_add(1);
    }
    var_->MergeWrite(kind, time, status, rec.value, rec.type);
    c.records.fetch_add(1);
    lastWritten_ = time;
    gapStart_ = 0;
}

void MergeArc::Close() {
    // Afterwards state none and a null var_ make Step return at once.
    if (source_ && source_->Valid()) source_->Close();
    state_ = kMergeStateNone;
    var_ = nullptr;
}

// ---- database kinds ----

int32_t MergeArc::MergeDb() {
    int32_t result = kMergeNoWork;
    try {
        // Without a database queue the merge ends with kMergeNoDatabase.
        if (!var_->RefDbQueue()) {
            result = kMergeNoDatabase;
        } else if (state_ == kMergeStateReady) {
            result = OpenDb();
            if (result == kMergeAgain) result = ReadDb();
        } else if (state_ >= kMergeStateMerging && state_ <= kMergeStateFinished) {
            result = ReadDb();
        }
    } catch (const std::exception& e) {
        if (lastResult_ != kMergeException)
            LogMessage(kLevelError1, texts::MsgA(315), Name(), std::string(e.what()));
        lastResult_ = result = kMergeException;
    }
    Report(result);
    VAR* var = var_;
    // A partner that has not answered yet (a network open still pending) is
    // asked again at the next step: the variable stays in the merge.
    if (var == nullptr || result == kMergeAgain) return result;
    var->UpdateBlockState(begin_);
    // The variable's next write moves on to the period boundary after the
    // last record queued.
    if (begin_ < kMinArchiveTime) {
        var->nextWriteTime = 0;
    } else if (begin_ == kMinArchiveTime) {
        var->nextWriteTime = begin_;
    } else {
        var->nextWriteTime = var->NextWriteAfter(begin_);
    }
    if (!Stopping()) HandOverVariable(var);
    if (!GroupReplicated()) Close();
    return result;
}

int32_t MergeArc::OpenDb() {
    if (OnDataTaskThread()) LogMessage(kLevelError1, "! FileLock in DataTask !");
    {
        FileLock files;
        DataLock data;
        source_->Open(var_);
    }
    if (!source_->Valid()) return kMergeNoSource;
    source_->SetConvention(VarConvention());
    // Unlike OpenVar, the seek uses begin_ without a convention conversion and reads nothing yet.
    source_->Seek(begin_);
    state_ = kMergeStateMerging;
    return kMergeAgain;
}

int32_t MergeArc::ReadDb() {
    PDBQUEUE queue = var_->RefDbQueue();
    MergeCounters& c = owner_->Counters();
    bool waitedBefore = false;
    while (!Stopping()) {
        DataRec rec = current_;
        const int16_t r = source_->ReadDb(&rec);
        // Unlike the file path, every negative result, a missing channel included, is a read error
        // here.
        if (r < 0) return kMergeReadError;
        if (r == kNoAnswer) {
            int32_t result = kMergeAgain;
            if (StopWaiting(&waitedBefore, &result)) return result;
            continue;
        }
        waitedBefore = false;
        owner_->ClearIdle();
        Answered();
        if (r == kChanNoData || r == kChanAfterEnd) {
            state_ = kMergeStateFinished;
            return kMergeComplete;
        }
        if (r != kChanOk) continue;
        // Queued already (a record handed again after a re-link).
        if (rec.time <= lastWritten_) continue;
        if (owner_->NewSecond()) {
            // Holds the partner back while the queue is far over its limit;
            // a stop ends the wait, as the shut-down waits for this worker.
            while (!Stopping() && queue->GetLength() > queue->lengthLimit + 1000)
                platform::Sleep(20);
        }
        const uint32_t per = static_cast<uint32_t>(std::max(var_->Period(), 1));
        const uint16_t status = static_cast<uint16_t>(rec.status | kMergedData);
        DBValueRecord out;
        // Stamp is the start of the record's period: time 1000 with period 60 gives 960,
        // ValueStamp keeps 1000, and Period is in days (60/86400).
        out.Stamp = ArcTimeToDateTime(rec.time - rec.time % per);
        out.ValueStamp = ArcTimeToDateTime(rec.time);
        out.WriteStamp = ArcTimeToDateTime(ArchiveSecond());
        out.Period = static_cast<double>(per) / 86400.0;
        KeldaValue value = rec.value;
        // A record of another value type goes through double into the variable's own type.
        if (rec.type != nullptr && rec.type != var_->ValueType())
            var_->ValueType()->FromDouble(&value, rec.type->ToDouble(rec.value));
        out.Value = DbVariantOf(var_->TypeCode(), value);
        out.Status = out.SourceStatus = status;
        queue->PutNew(var_->DbWord(), out);
        c.records.fetch_add(1);
        // begin_ follows the last queued record, so the block state and next write time set by
        // MergeDb start after it.
        begin_ = lastWritten_ = rec.time;
        current_ = rec;
    }
    // A stop also leaves the merge finished, so MergeDb still sets the next write time but skips
    // the hand-over.
    state_ = kMergeStateFinished;
    return kMergeComplete;
}

}  // namespace kelda
