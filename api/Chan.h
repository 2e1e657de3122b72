// The read channel (`CHAN`) and its pool. A channel is a read cursor on one
// archived variable; its address is the handle of the exported read calls.
// Channels are pooled: a closed channel goes onto a free list and the next
// open takes it again; channel objects live until the process ends, so a
// stale handle always points at a channel (whose tag and open count tell
// that it is closed or reused). Every allocation raises the reuse counter
// `ChanVer`, which the weak references (`ChanRef`) compare.
//
// The read logic (positioning, sequential reads, read at a time, record
// blocks, aggregates) works on the same object through the entry points
// declared in the "read path" block below.
//
// Thread safety: allocation and release run under the data lock, which
// guards the free list, the all-channels list and the two pool counters;
// `ChanVer` and `users` are atomic so that a reference tested on another
// thread reads either the old or the new value. One channel is used by one
// caller at a time.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "api/DezaCache.h"
#include "include/brdb.h"
#include "storage/DatBuf.h"
#include "storage/Datarec.h"
#include "storage/Pack.h"
#include "storage/KelEnv.h"
#include "storage/Trend.h"
#include "storage/Utckelda.h"

namespace kelda {

class VAR;
class CHAN;

// Result words of the read calls used by the channel code.
enum : int16_t {
    kChanOk = 0,
    kChanNoData = 1,
    kChanBeforeBegin = 2,
    kChanAfterEnd = 3,
    kChanGap = 4,
    kChanEndOfBlock = 8,
    kChanNotReady = 9,
    kChanRefreshDisplay = 11,
    kChanMoreData = 12,
    kChanErrNoVariable = -104,
    kChanErrStopping = -108,
    kChanErrNull = -109,
    kChanErrNoTrend = -116,
    kChanErrArg = -200,
    kChanErrArg2 = -202,
    kChanErrArg3 = -203,
};

// The part of the channel that every reset zeroes.
struct CHANDATA {
    uint32_t LastGoodTime = 0;
    int16_t LastReadResult = 0;
    int16_t LastApiResult = 0;
    uint32_t BlockFirstTime = 0;
    int16_t PositionStatus = 0;
    uint16_t WalkFlags = 0;
    int32_t TimeShift = 0;
    uint8_t InterpolationMode = 0;
    uint32_t ReadAtTime = 0;
    uint8_t ReadAtSeeked = 0;
    void* OwnerConnection = nullptr;  // server-side connection of a server channel
    // Network words; on a server-side channel the update subscription.
    int16_t QuestionCounter = 0;
    int16_t AnsweredSequence = 0;
    int16_t LastBlock = 0;
    uint8_t RequestState = 0;  // a request is pending
    int16_t PendingSequence = 0;
    uint16_t BufferedCount = 0;
    uint8_t SeekDone = 0;
    // The UTC time of the record returned last and the direction it was
    // read in (0 none since the channel was positioned): a stored local time
    // of the hour the autumn change repeats is read as the occurrence that
    // keeps the records in the order they come.
    uint32_t OrderUtc = 0;
    int8_t OrderMode = 0;
    // The last step into a later file passed over a period without one: the
    // value before it does not hold over that.
    uint8_t SkippedPeriod = 0;
    // Requests of a network channel to its server: the question due (0
    // none), the mode of a pending positioning or read, the read question
    // chosen at open (68, 36 or 8), the position the next open, seek or read
    // carries, the start of a database read and the server's handle of the
    // channel (0 while it is not open there).
    uint8_t RequestCode = 0;
    uint8_t RequestMode = 0;
    uint8_t RemoteDataKind = 0;
    UniTime RemoteSeekTime{0, kConvUTC};
    UniTime RemoteReadTime{0, kConvUTC};
    uint32_t RemoteHandle = 0;
    // A server-side channel's update subscription: the form sent (0 none or
    // a raw block update, 2 10-byte, 3 database, 4 12-byte, 5 16-byte
    // records), when the next update is due (archive time), the record limit
    // (0 none), the answer header of the first answer with its tag (its
    // index field counts the records delivered), and the link of the
    // connection's update list.
    uint16_t UpdateKind = 0;
    uint32_t UpdateDue = 0;
    int32_t UpdateLimit = 0;
    uint8_t UpdateHead[20] = {};
    uint8_t UpdateHeadLength = 0;
    uint8_t UpdateQueued = 0;
    CHAN* UpdateNext = nullptr;
    // Time of the last record a subscription delivered (caller's convention;
    // 0 none): the read after the end of data goes on from behind it.
    uint32_t UpdateLastTime = 0;
    // Classic server channels: the client's open count, the block bytes
    // sent so far, and whether the channel stands on the live buffer.
    uint16_t ClientOpenCount = 0;
    uint16_t SentLength = 0;
    uint16_t Following = 0;
    // A network channel's reader: the time of the record it stands on (valid
    // when NetGiven is set), and the mark that the next block was asked from
    // that record on (after a link loss, or behind a burst that may still be
    // coming under the old question), so that its leading records up to that
    // time, which the reader has had, are passed over.
    uint32_t NetGivenTime = 0;
    uint8_t NetGiven = 0;
    uint8_t NetSkipGiven = 0;
    // Whether that record was a gap mark: within a second a value comes
    // before the mark stored after it (a server's stop stores both), so
    // after a value alone the mark of its second is still to come.
    uint8_t NetGivenGap = 0;
    // The last update left the block part-filled without reaching the end of
    // the data: more records of it may come without a question.
    uint8_t NetBurstOpen = 0;
    // Answers to questions up to this sequence number were asked before the
    // last seek (when SeekFenced is set): none of them is taken.
    uint8_t SeekFenced = 0;
    uint16_t SeekFence = 0;
};

// Timing of a remote reader's request series on a server-side channel.
struct ChanReadTiming {
    uint32_t requestA = 0;
    uint32_t requestB = 0;
    uint32_t elapsedMs = 0;
    uint32_t startTick = 0;
    uint32_t createTime = 0;
    uint32_t readTime = 0;
};

// Tag of a live channel object: "CHAN" read as a little-endian word.
constexpr uint32_t kChanTag = 0x4E414843;

class CHAN : public CHANDATA {
public:
    // Walk flags the open and the seek set.
    static constexpr uint16_t kWalkFirstLookup = 0x100;
    static constexpr uint16_t kWalkReadAtOnce = 0x1000;
    static constexpr uint16_t kWalkOpened = kWalkFirstLookup | kWalkReadAtOnce;

    CHAN(VAR* var, uint8_t remote);
    ~CHAN() = delete;  // channels are never destroyed
    CHAN(const CHAN&) = delete;
    CHAN& operator=(const CHAN&) = delete;

    // ---- life cycle (the pool) ----
    // Binds the channel to the variable's data source positioned at time.
    static int16_t Reopen(CHAN* chan, UniTime time);
    static void SetKind(CHAN* chan, uint16_t kind);
    // The handle check of the exported calls: 0, or -109 after its log line.
    static int16_t ChanOk(const CHAN* chan);
    // A remote request series begins: RequestCounter := 0 and the timing
    // record, when the channel keeps one (DebugSrvReadPerformance at its
    // re-initialisation), restarted with the two request words.
    static void StartRequestTiming(CHAN* chan, uint32_t a, uint32_t b);

    // ---- read path (positioning, reads; filled in with the read logic) ----
    static int16_t ReadRetry(CHAN* chan, int8_t mode, KeldaValue* value,
                             const KeldaTypeClass** type, uint32_t* time, uint16_t* status);
    static int16_t Seek(CHAN* chan, uint32_t time, int16_t mode);
    static int16_t SeekNow(CHAN* chan, uint32_t time, int8_t direction);
    static int16_t ReadAt(CHAN* chan, uint32_t time, KeldaValue* value,
                          const KeldaTypeClass** type, uint16_t* status);
    // Samples in format 2 (12 bytes) or 3 (16 bytes); *count the samples stored.
    // The array begins with the last record at or before the begin.
    // storedSamples reads for a caller counting the stored samples (the
    // aggregation): it leaves out the hold records the sequential read lays
    // one archiving period before a sample that follows a pause (copies of
    // the value before), and begins with every record of the begin's second
    // when there are several, so that a sample a break follows in its own
    // second is not lost behind the break.
    static int16_t ReadRecs(CHAN* chan, void* samples, int32_t format, int32_t max,
                            int32_t* count, uint32_t begin, uint32_t end, uint8_t keepAfterEnd,
                            bool storedSamples = false);
    static int32_t ReadAggregate(CHAN* chan, uint32_t code, void* records, uint32_t begin,
                                 uint32_t interval, int32_t count);
    // Aggregates of the channel's variable: n records of code from beg with
    // step interval (0: go on from the last request); the read status or an
    // error, *produced (may be null) the records produced. source 1 computes
    // from raw samples only.
    static int32_t ReadAggregate(CHAN* chan, uint32_t code, VAR* aggVar, DezaRecord* records,
                                 int32_t size, uint32_t beg, uint32_t interval, int32_t recs,
                                 int32_t* produced, int8_t source);
    // The source choice of one request (times in UTC).
    static int32_t ReadAggregateFromRaw(CHAN* chan, uint32_t code, VAR* aggVar, DezaRecord* records,
                                        int32_t size, uint32_t beg, uint32_t interval, int32_t recs,
                                        int32_t* produced, int8_t source);
    // One read with duplicate and gap suppression, history and conversion.
    static int16_t KeldaRead__(CHAN* chan, int8_t mode, KeldaValue* value,
                               const KeldaTypeClass** type, uint32_t* time, uint16_t* status);
    // One step of the record source with the gap records of the grid.
    static int16_t ReadNext(CHAN* chan, int8_t mode);
    // A time of the caller's convention in the stored one, the channel's
    // time shift taken off (as a seek takes it).
    static uint32_t CallerToStored(const CHAN* chan, uint32_t time);
    // A stored time (and its status's UTC flag) in the caller's convention.
    static void ToCallerTime(const CHAN* chan, uint16_t* status, uint32_t* time);
    // Value at time (stored convention) between Older and Newest.
    static int16_t Interpolate(CHAN* chan, uint32_t time, KeldaValue* value,
                               const KeldaTypeClass** type, uint32_t* status);
    // The last record at or before time (0: the last one) with at least the
    // quality (bits 0xC0), how long it stayed in force (s) and its status.
    static int16_t ReadLastValid(CHAN* chan, uint32_t time, uint16_t quality, uint32_t* recTime,
                                 uint32_t* duration, uint32_t* status, KeldaValue* value);
    // Database records of a 'B' or 'P' variable from begin to end (0: from
    // the position, no end), at most max, times in the caller's convention.
    static int16_t ReadDbRecs(CHAN* chan, DBValueRecord* recs, int32_t max, int32_t* count,
                              uint32_t begin, uint32_t end);
    // One database record at the position.
    static int16_t ReadOneDbRec(CHAN* chan, DBValueRecord* rec, uint32_t time);
    // Drops the block and binds the channel to the variable's trend in the
    // file of the period that holds time: 0 or -116.
    static int16_t BindTrend(CHAN* chan, uint32_t time);

    // A read's result is traced unless it repeats the last traced result and
    // that result is 9 or 3 (polling must not flood the log). Records the
    // result when it is traced.
    bool TraceResult(int16_t result);
    // The convention the caller's times are in: the original convention (12)
    // is the stored one.
    uint8_t CallerView() const {
        return CallerConvention == kConvOriginal ? StoredConvention : CallerConvention;
    }

    // ---- object part ----
    DataRec HeldRecord;
    uint8_t HeldValid = 0;
    uint8_t MoreData = 0;
    uint32_t Tag = kChanTag;
    std::atomic<uint32_t> ChanVer{0};
    BRDB_CHAN* DbCursor = nullptr;  // database cursor of a 'B' or 'P' variable
    DataRec Current, Previous, LastReturned, Older, Newest;
    CHAN* NextChannel = nullptr;  // list of every channel ever made
    std::atomic<int16_t> users{0};  // 1 while allocated
    uint16_t OpenSerial = 0;
    DBValueRecord DbRecord;  // the last database record (or gap) read
    uint16_t DbStatus = 0;
    int32_t DbLastResult = 1;
    int32_t DbGapSide = 0;
    uint32_t FirstTryTick = 0;
    const void* TimeContext = nullptr;
    uint8_t StoredConvention = kConvUTC;
    VAR* Var = nullptr;
    PTREND Trend;
    // The block the channel reads and its cursor on it. The stale mark is the
    // channel's own: another channel holding the same buffer is not affected.
    PDATBUF Buf;
    RDSTAT Cursor;
    // The channel's own copy of the variable's file description, which the
    // channel's trends point at (opening a trend may write into it).
    ArcVar ReadArc;
    // The codec's view of the variable as the cursor reads it, copied under
    // the data lock (the writer changes the variable's own).
    PackVar ReadPack;
    uint8_t BlockStale = 1;
    // The block was read from the file into a buffer of the channel's own:
    // nobody else changes it, so stepping through it needs no lock.
    uint8_t BlockOwn = 0;
    uint8_t CallerConvention = kConvLocal;
    uint16_t Kind = 0;  // 0 local, 1 network variable, 2 server side
    uint8_t RemoteOpen = 0;
    CHAN* NextFree = nullptr;
    uint16_t ClientChanId = 0;
    uint16_t SrvChanId = 0;
    // The group link whose queue of network requests holds the channel (null
    // none). Kept over a reuse: that queue still holds the channel until it
    // drops it, while a new owner's queue may take it meanwhile.
    const void* NetQueue = nullptr;
    UniTime ResumeTime{0, kConvUTC};
    UniTime ReadTime2{0, kConvUTC};
    UniTime ReadTime3{0, kConvUTC};
    int16_t PendingStatus = 0;
    uint32_t SyntheticState = 0;
    int32_t Watchdog = 0;
    uint8_t ApiTrace = 0;
    uint32_t RequestCounter = 0;
    uint8_t DezaDiag = 0;
    double QualityLimit1 = 1.0;
    double QualityLimit2 = 1.0;
    std::vector<uint32_t> AggregateCodes;
    double ProgressCounterValue = 0.0;
    // The aggregate cache (made on the first aggregate request) and what a
    // following request with begin 0 or interval 0 goes on from.
    std::unique_ptr<DezaCache> Deza;
    uint32_t LastDezaCode = 0;
    uint32_t NextDezaBegin = 0;
    uint32_t LastDezaInterval = 0;
    int32_t DezaRemaining = 0;
    std::unique_ptr<ChanReadTiming> ReadTiming;
    // Aggregate records sent to a remote reader.
    uint32_t DezaRecordsSent = 0;

private:
    friend CHAN* ChanAlloc(VAR* var, uint8_t remote);
    friend int16_t ChanFree(CHAN* chan);
    void Reset();
    void Reinit(VAR* var, uint8_t remote);
    void ClearBindings();
    void SetRecordTypes();
};

// The record of CHAN::ReadHeldSample: times in 100-ns units since 1601.
struct HeldSample {
    double value = 0;
    int64_t time = 0;
    int64_t duration = 0;
    uint32_t status = 0;
};
HeldSample ReadHeldSample(CHAN* chan, uint32_t time, uint16_t quality);

// Opens a channel on a variable (the registry lookup is the caller's); null
// for a null, wrong or removed variable.
CHAN* Open(VAR* var, uint8_t remote);
// Opens an aggregate channel for a list of codes (copied).
CHAN* OpenAggregates(VAR* var, const uint32_t* codes, int32_t count);
// 0 for null; else 0, or -1 when the channel was not open.
int16_t ChanClose(CHAN* chan);
CHAN* ChanAlloc(VAR* var, uint8_t remote);
int16_t ChanFree(CHAN* chan);

// Releases the aggregate cache of every open channel idle for more than
// 60000 ms (the data-acquisition thread's per-second work; the network
// server's passes too once it runs). Takes the data lock.
void ReleaseIdleDezaCaches();

// Called (under the data lock) when a server-side channel is released: its
// connection gives back the channel's id and drops it from its update list.
using ServerChanRelease = void (*)(CHAN* chan);
void SetServerChanRelease(ServerChanRelease release);

// Pool counters: channels ever created, channels on the free list.
uint32_t ChansCreated();
uint32_t ChansFree();
inline uint32_t ChansInUse() { return ChansCreated() - ChansFree(); }
// Every channel ever created, newest first (shut-down closes those still open).
CHAN* FirstChannel();

// A weak reference to a channel kept across threads: it notices a close and a
// reuse of the channel through the reuse counter.
struct ChanRef {
    CHAN* chan = nullptr;
    VAR* var = nullptr;
    uint32_t ver = 0;

    void Set(CHAN* c);
    // The channel while it is open and not reused since Set; else null.
    CHAN* Get() const;
    bool Same(const CHAN* c) const;
    // As Get, logging why the reference is no longer good.
    bool Check() const;
};

// Display names of channels for log lines.
std::string ChanName(const CHAN* chan);
std::string ChanLogName(const CHAN* chan);
std::string ChanVarName(const CHAN* chan);
std::string ChanServerName(const CHAN* chan);

}  // namespace kelda
