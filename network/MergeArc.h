// The merge job of one variable: it reads, through a network read channel,
// the samples a partner archive server holds for the variable from the time
// at which the local archive stops, and writes them into the local archive
// through the variable's merge write (or, for the database kinds 'B' and 'P',
// into the variable's database queue). For a replicated group the job stays
// with the variable and goes on copying what the partner stores.
//
// The job is made by VAR::MergeStart through the factory installed here, and
// stepped by one merge worker at a time (the worker holds the variable in one
// of its slots), which it reaches through its owner interface.
//
// Thread safety: one job is used by one worker at a time. The counters it
// shares with the other workers are atomic. Opening the channel takes the
// file lock, then the data lock; every write and every conversion of a read
// record runs under the data lock; reads run without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/Datarec.h"
#include "variables/Var.h"

namespace kelda {

class GRP;

// Results of a step and of its stages.
enum : int32_t {
    kMergeComplete = 1,
    kMergeAgain = 0,
    kMergeNoWork = -1000,
    kMergeNoSource = -1001,
    kMergeReadError = -1002,
    kMergeTimeOut = -1003,
    kMergeNoDatabase = -1004,
    kMergeException = -1005,
};

// States of a job.
enum : uint8_t {
    kMergeStateNone = 0,
    kMergeStateBegin = 1,
    kMergeStateReady = 2,
    kMergeStateSeek = 3,
    kMergeStateMerging = 4,
    kMergeStateReplication = 5,
    kMergeStateFinished = 6,
};

// Status bit of a merged sample.
constexpr uint32_t kMergedData = 0x400;

// What the workers count together. Every worker writes them: atomic.
struct MergeCounters {
    std::atomic<int32_t> merges{0};   // merges begun
    std::atomic<int32_t> records{0};  // records written or queued
    // Archive second of the last answer of any partner.
    std::atomic<uint32_t> timeoutBase{0};
    std::atomic<uint8_t> timeoutFlag{0};
};

// The worker that steps a job, as the job sees it.
class MergeOwner {
public:
    virtual ~MergeOwner() = default;
    virtual MergeCounters& Counters() = 0;
    // The worker is asked to stop.
    virtual bool StopAsked() const = 0;
    // A read got an answer: the sweep was not idle.
    virtual void ClearIdle() = 0;
    // True once per change of the archive clock.
    virtual bool NewSecond() = 0;
};

// The partner's copy of the variable, read through a network channel. The
// job owns its source; the default one opens a network read channel on the
// variable (kind 1), tests install fakes.
class MergeSource {
public:
    virtual ~MergeSource() = default;
    // Opens the channel on the variable; false when none could be opened.
    // Called under the file and data locks.
    virtual bool Open(VAR* var) = 0;
    // The channel is still open in the same use and has its variable.
    virtual bool Valid() const = 0;
    virtual void SetConvention(uint8_t useTime) = 0;
    // Positions at the time (absolute, mode 0); the seek's status.
    virtual int16_t Seek(uint32_t time) = 0;
    // Reads the record at the position (next false) or the next one into
    // *rec (time in the partner's convention, status with its UTC flag);
    // returns the read status.
    virtual int16_t Read(bool next, DataRec* rec) = 0;
    // Reads the next database record (the 'B' and 'P' kinds).
    virtual int16_t ReadDb(DataRec* rec) = 0;
    // Closes the channel when it is still open.
    virtual void Close() = 0;
};
using MergeSourceFactory = std::unique_ptr<MergeSource> (*)();
// Installs the factory of sources (null: the network channel); returns the
// previous one.
MergeSourceFactory SetMergeSourceFactory(MergeSourceFactory factory);

// The clock of the merge: the archive second (UTC) and the tick count.
// Tests replace them; null restores the system's.
using MergeSecondFn = uint32_t (*)();
using MergeTickFn = uint32_t (*)();
void SetMergeClock(MergeSecondFn second, MergeTickFn tick);
uint32_t MergeNow();
uint32_t MergeTick();

class MergeArc : public MergeArcLink {
public:
    // Runs the begin check; the variable is merged when the state is 2.
    MergeArc(MergeOwner* owner, VAR* var);
    ~MergeArc() override;
    MergeArc(const MergeArc&) = delete;
    MergeArc& operator=(const MergeArc&) = delete;

    // ---- MergeArcLink ----
    bool Ready() const override { return state_ != kMergeStateNone; }
    bool HasLocalVar() const override { return var_ != nullptr; }
    void Merge() override { Step(); }

    // One step; the state after it.
    uint8_t Step();
    uint8_t State() const { return state_; }
    int32_t LastResult() const { return lastResult_; }
    // The replication pass takes a kept job up again: state 5, reading on
    // past the partner's end that the last pass reached.
    void TakeUpReplication();
    // A new owner for a kept job (the worker that holds it now).
    void SetOwner(MergeOwner* owner) { owner_ = owner; }
    uint32_t Begin() const { return begin_; }
    uint32_t GapStart() const { return gapStart_; }
    // The variable's log name.
    std::string Name() const;

    // The job of the variable, or null.
    static MergeArc* Of(const VAR* var);
    // A merge group: a raw group written here and not listed under
    // NoMerging.
    static bool MergeGroup(const GRP* group);
    static bool Replicated(const GRP* group);

private:
    void BeginCheck(VAR* var);
    int32_t MergeFile();
    int32_t MergeDb();
    int32_t OpenVar();
    int32_t SeekBegin();
    int32_t QuickRead();
    int32_t OpenDb();
    int32_t ReadDb();
    int16_t Read(bool next);
    void Write(const DataRec& rec, uint32_t time, uint8_t kind);
    void Close();
    // The partner's silence is over the limit (-1003 then).
    bool TimedOut();
    // A read answered "not ready": true when the stage ends, with *result
    // the time-out or "again"; false to read once more at once.
    bool StopWaiting(bool* waitedBefore, int32_t* result);
    void Answered();
    void Report(int32_t result);
    void EndOfMerge();
    bool Stopping() const { return owner_ != nullptr && owner_->StopAsked(); }
    bool GroupReplicated() const;
    uint8_t VarConvention() const;

    uint32_t begin_ = 0;
    uint32_t gapStart_ = 0;
    // The time of the last record written or queued (to begin with, the
    // second before the begin): a partner channel that hands a record again
    // after a re-link, or one from before it, never gets it stored twice.
    uint32_t lastWritten_ = 0;
    std::unique_ptr<MergeSource> source_;
    DataRec current_;
    DataRec previous_;
    uint8_t sourceConvention_ = 4;
    uint16_t sourceUtc_ = 0;
    MergeOwner* owner_ = nullptr;
    VAR* var_ = nullptr;
    // The variable the job was made for (logs after the close).
    VAR* made_for_ = nullptr;
    uint8_t state_ = kMergeStateNone;
    int32_t lastResult_ = 0;
};

// The factory VAR::MergeStart calls: remote is the MergeOwner.
std::unique_ptr<MergeArcLink> MakeMergeArc(void* remote, VAR* var);

}  // namespace kelda
