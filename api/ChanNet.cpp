#include "api/ChanNet.h"

#include <algorithm>
#include <cstring>

#include "api/ChanDb.h"
#include "network/Client.h"
#include "network/GrpLink.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
#include "variables/Grp.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Database records of 52 bytes in a block.
constexpr int32_t kDbRecordsPerBlock = 9;

const GrpLink* LinkOf(const CHAN* chan) {
    if (chan->Var == nullptr || chan->Var->Group() == nullptr) return nullptr;
    return dynamic_cast<const GrpLink*>(chan->Var->Group()->Net());
}

int32_t ValueSize(const CHAN* chan) {
    const KeldaTypeClass* type = chan->Var->ValueType();
    return type != nullptr ? type->Size() : 4;
}

int16_t AskBlock(CHAN* chan, int8_t mode) {
    return SeekBuf(chan, UniTime{chan->Current.time, chan->StoredConvention}, mode);
}

// The time of the sample at index of size bytes.
uint32_t SampleTime(const CHAN* chan, int32_t index, int32_t size) {
    uint32_t time = 0;
    std::memcpy(&time, chan->Buf->Block().block + static_cast<size_t>(index) * static_cast<size_t>(size), 4);
    return time;
}

// Whether the reader has had the sample at index of size bytes: one before
// the record it stands on, or that record's second up to it (a value comes
// before the gap mark of its second).
bool SampleHad(const CHAN* chan, int32_t index, int32_t size) {
    const uint32_t time = SampleTime(chan, index, size);
    if (time != chan->NetGivenTime) return time < chan->NetGivenTime;
    uint16_t result = 0;
    std::memcpy(&result,
                chan->Buf->Block().block + static_cast<size_t>(index) * static_cast<size_t>(size) +
                    (size == 16 ? 6 : 8),
                2);
    return chan->NetGivenGap != 0 || result == kChanOk;
}

// The sample at index of size bytes into Current; its result.
int16_t TakeSample(CHAN* chan, int32_t index, int32_t size) {
    const uint8_t* r = chan->Buf->Block().block + static_cast<size_t>(index) * static_cast<size_t>(size);
    DataRec& cur = chan->Current;
    const KeldaTypeClass* type = chan->Var->ValueType();
    uint32_t time = 0;
    uint16_t result = 0, status = 0;
    std::memcpy(&time, r, 4);
    KeldaValue value{};
    if (size == 16) {
        double v = 0;
        std::memcpy(&status, r + 4, 2);
        std::memcpy(&result, r + 6, 2);
        std::memcpy(&v, r + 8, 8);
        type->FromDouble(&value, v);
    } else {
        KeldaShort bits = 0;
        std::memcpy(&bits, r + 4, 4);
        std::memcpy(&result, r + 8, 2);
        if (size == 12) {
            std::memcpy(&status, r + 10, 2);
        } else {
            status = kStatusGood;
        }
        // The 4-byte form of the variable's type (a float's bits, an
        // integer's value), held in memory as its type holds values.
        type->FromShort(&value, bits);
    }
    cur.time = time;
    cur.value = value;
    cur.type = type;
    cur.status = status;
    cur.read_status = result;
    return static_cast<int16_t>(result);
}

}  // namespace

int16_t ReadSampleArrayOf(CHAN* chan, int8_t mode, int32_t size) {
    if (mode < -1 || mode > 1) return kChanErrArg2;
    if (!chan->Buf || chan->BlockStale != 0) return AskBlock(chan, mode);
    const int32_t count = chan->BufferedCount;
    int32_t index = chan->Cursor.pos;
    if (index < 0) {
        if (count == 0) return chan->LastBlock == 1 ? static_cast<int16_t>(kChanAfterEnd) : AskBlock(chan, mode);
        index = 0;
        if (mode == 1 && chan->NetSkipGiven != 0 && chan->NetGiven != 0) {
            // Asked again from the record the reader stands on: the server
            // starts with that record (or one before it), and a burst may
            // have brought a few more meanwhile. The reader has had them.
            while (index < count && SampleHad(chan, index, size))
                ++index;
            if (index >= count) {
                chan->Cursor.pos = static_cast<int16_t>(count - 1);
                return chan->LastBlock == 1 ? static_cast<int16_t>(kChanAfterEnd) : AskBlock(chan, 1);
            }
        }
        chan->NetSkipGiven = 0;
    } else if (mode == -1) {
        if (index == 0 || count == 0) return kChanBeforeBegin;
        --index;
    } else if (mode == 0) {
        if (index >= count) return chan->LastBlock == 1 ? static_cast<int16_t>(kChanAfterEnd) : AskBlock(chan, 0);
    } else {
        if (index >= count - 1) return chan->LastBlock == 1 ? static_cast<int16_t>(kChanAfterEnd) : AskBlock(chan, 1);
        ++index;
    }
    chan->Cursor.pos = static_cast<int16_t>(index);
    const int16_t r = TakeSample(chan, index, size);
    chan->NetGivenTime = chan->Current.time;
    chan->NetGivenGap = r != kChanOk ? 1 : 0;
    chan->NetGiven = 1;
    return r;
}

int16_t ReadSampleArray(CHAN* chan, int8_t mode) {
    return ReadSampleArrayOf(chan, mode, ValueSize(chan) <= 4 ? 12 : 16);
}

int16_t ReadSampleArray10(CHAN* chan, int8_t mode) {
    return ReadSampleArrayOf(chan, mode, 10);
}

bool ClassicNetworkChan(const CHAN* chan) {
    return chan->RemoteDataKind == 8;
}

int16_t NetworkReadCheck(CHAN* chan) {
    DataLock lock;
    VAR* var = chan->Var;
    if (var == nullptr) return kChanErrNull;
    if (var->TypeCode() == 0) {
        VarInfo(var);
        return kChanNotReady;
    }
    if (chan->RequestState != 0 || chan->QuestionCounter != chan->AnsweredSequence) return kChanNotReady;
    return kChanOk;
}

int16_t ReadNetworkNext(CHAN* chan, int8_t mode) {
    DataLock lock;
    const int16_t ready = NetworkReadCheck(chan);
    if (ready != kChanOk) return ready;
    if (chan->PendingStatus > 0) {
        const int16_t r = chan->PendingStatus;
        chan->PendingStatus = 0;
        return r;
    }
    const GrpLink* link = LinkOf(chan);
    if (link == nullptr) return kChanNotReady;
    int8_t source_mode = mode;
    if ((chan->WalkFlags & CHAN::kWalkReadAtOnce) != 0) {
        source_mode = 0;
        chan->WalkFlags &= static_cast<uint16_t>(~CHAN::kWalkReadAtOnce);
    }
    const int16_t r = link->ServerVersionWord() == 0 ? ReadSampleArray10(chan, source_mode)
                                                    : ReadSampleArray(chan, source_mode);
    return r;
}

int16_t ReadNetworkDbRec(CHAN* chan, DBValueRecord* rec, uint32_t time) {
    DataLock lock;
    const int16_t ready = NetworkReadCheck(chan);
    if (ready != kChanOk) return ready;
    if (chan->PendingStatus != 0) {
        const int16_t r = chan->PendingStatus;
        chan->PendingStatus = 0;
        return r;
    }
    const UniTime at{time, chan->StoredConvention};
    if (!chan->Buf || chan->BlockStale != 0) return ReadDB(chan, at);
    const int32_t count = std::min<int32_t>(chan->BufferedCount, kDbRecordsPerBlock);
    DBValueRecord* recs = reinterpret_cast<DBValueRecord*>(chan->Buf->Block().block);
    int32_t index = chan->Cursor.pos;
    if (index < 0) {
        // The block has just come: its times as the caller wants them.
        if (count > 0) ConvertDbRecordTimes(recs, count, chan->CallerConvention);
        index = 0;
    } else {
        ++index;
    }
    if (index >= count) {
        chan->Cursor.pos = static_cast<int16_t>(count);
        if (chan->PositionStatus == kChanMoreData || chan->PositionStatus == kChanNotReady) return ReadDB(chan, at);
        return chan->PositionStatus;
    }
    chan->Cursor.pos = static_cast<int16_t>(index);
    std::memcpy(rec, &recs[index], sizeof *rec);
    return kChanOk;
}

int16_t ReopenNetwork(CHAN* chan, UniTime time) {
    // Rebound by the client thread while a reader may look at its kind.
    if (chan->Kind != 1) CHAN::SetKind(chan, 1);
    chan->LastBlock = 0;
    chan->WalkFlags |= CHAN::kWalkFirstLookup;
    // Bound again where the reader stands (after a link loss): the first
    // block starts with the record it has had.
    chan->NetSkipGiven = chan->NetGiven;
    const int16_t r = OpenChan(chan, time);
    return r == 0 ? static_cast<int16_t>(kChanNotReady) : r;
}

int16_t SeekNetwork(CHAN* chan, uint32_t target) {
    chan->LastBlock = 0;
    chan->WalkFlags |= 0x400;
    // The next question carries the target: a read from it, never the update
    // of a subscription that goes on from the server's old position.
    chan->SeekDone = 1;
    // The reader stands nowhere until it reads at the target.
    chan->NetGiven = 0;
    chan->NetSkipGiven = 0;
    chan->NetBurstOpen = 0;
    const char kind = chan->Var != nullptr ? chan->Var->Kind() : 'D';
    if (kind == 'B' || kind == 'P') return 0;
    const int16_t r = SeekBuf(chan, UniTime{target, chan->StoredConvention}, 0);
    if (r == kChanNotReady) {
        // An update or an answer asked for before the seek may still come
        // (with the counter as it stands): it is of the old position.
        chan->SeekFenced = 1;
        chan->SeekFence = static_cast<uint16_t>(chan->QuestionCounter);
    }
    return r == kChanNotReady ? 0 : r;
}

int16_t CloseNetworkChan(CHAN* chan) {
    return CloseChan(chan);
}

int16_t RefreshNetworkChan(CHAN* chan) {
    DataLock lock;
    if (chan->Kind != 1 || chan->Var == nullptr || chan->Var->Group() == nullptr ||
        chan->Var->Group()->Net() == nullptr)
        return -1;
    chan->Var->Group()->Net()->RequestData();
    return 0;
}

uint16_t AssignNetworkChanId(CHAN* chan) {
    GrpLink* link = const_cast<GrpLink*>(LinkOf(chan));
    return link != nullptr ? link->AssignChanId(chan) : 0;
}

void ReleaseNetworkChanId(CHAN* chan) {
    // Found through the links, not the variable: a channel may outlive its
    // variable's group.
    for (GrpLink* link : GrpLink::All()) {
        if (link->ChanOfId(chan->ClientChanId) == chan) {
            link->ReleaseChanId(chan->ClientChanId);
            return;
        }
    }
}

void AskNetworkDescription(VAR* var) {
    if (var != nullptr && var->Mode() == 'N' && var->Group() != nullptr && var->TypeCode() == 0) VarInfo(var);
}

}  // namespace kelda
