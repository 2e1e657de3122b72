/*
 * Positions a channel for its next read. Seek clears the status of all five held records and the
 * shared read state. It then works out a target time in the stored convention, either from an
 * absolute caller time (mode 0), an offset from the current record's time (mode 1) or an offset
 * from now (mode 2). Network channels (Kind 1) are positioned further through SeekNetwork. SeekNow
 * resets less under the data lock and then walks the files from the given time outside it.
 */
#include <cstdint>

#include "api/Chan.h"
#include "api/ChanNet.h"
#include "api/ChanRead.h"
#include "storage/KelEnv.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// The read state every positioning starts from.
void ResetReadState(CHAN* chan) {
    chan->HeldValid = 0;
    chan->SyntheticState = 0;
    // The last returned record starts with the UTC status bit unless the stored convention is
    // local.
    chan->LastReturned.status = chan->StoredConvention == kConvLocal ? 0 : kStatusUtc;
    chan->LastReadResult = kChanNotReady;
    chan->PositionStatus = kChanNotReady;
    chan->BlockStale = 1;
    chan->OrderUtc = 0;
    chan->OrderMode = 0;
    chan->SkippedPeriod = 0;
}

}  // namespace

// Example: with TimeShift 3600 and a caller-view UTC time of 10000, utc becomes 6400 before it is
// converted into the stored convention.
uint32_t CHAN::CallerToStored(const CHAN* chan, uint32_t time) {
    // Caller's convention -> UTC, less the shift -> stored convention.
    const uint32_t now = ArchiveSecond();
    uint32_t utc = time;
    ConvertTimeConvention(ZoneLocal(), &utc, now, kConvUTC, chan->CallerView(), time);
    utc -= static_cast<uint32_t>(chan->TimeShift);
    uint32_t stored = 0;
    ConvertTimeConvention(ZoneLocal(), &stored, now, chan->StoredConvention, kConvUTC, utc);
    return stored;
}

int16_t CHAN::Seek(CHAN* chan, uint32_t time, int16_t mode) {
    DataLock lock;
    for (DataRec* r : {&chan->Current, &chan->Previous, &chan->LastReturned, &chan->Older,
                       &chan->Newest})
        r->read_status = kChanNotReady;
    ResetReadState(chan);
    chan->DbGapSide = 0;
    chan->DbLastResult = 1;
    chan->TimeContext = nullptr;
    uint32_t target = 0;
    switch (mode) {
        case 0:
            target = CallerToStored(chan, time);
            break;
        case 1:
            target = chan->Current.time + time;
            break;
        case 2: {
            uint32_t now = 0;
            GetArchiveSecond(&now, chan->StoredConvention);
            target = now + time;
            break;
        }
        default:
            // An unknown mode returns after the reset above but before any time or walk flag is
            // written.
            return kChanErrArg3;
    }
    chan->WalkFlags = kWalkOpened;
    chan->ResumeTime = UniTime{target, chan->StoredConvention};
    // Targets at or above 2^31 are rejected after WalkFlags and ResumeTime are set, leaving
    // Current.time and LastGoodTime as they were.
    if (static_cast<int32_t>(target) < 0) return -107;
    chan->Current.time = target;
    chan->LastGoodTime = target;
    chan->FirstTryTick = 0;
    if (chan->Kind == 1) return SeekNetwork(chan, target);
    return 0;
}

int16_t CHAN::SeekNow(CHAN* chan, uint32_t time, int8_t direction) {
    {
        DataLock lock;
        chan->Previous.read_status = kChanNotReady;
        chan->LastReturned.read_status = kChanNotReady;
        ResetReadState(chan);
        chan->Current.time = time;
    }
    // The file walk runs without the data lock.
    const int16_t r = FileWalk(chan, time, direction, 0);
    // WalkFlags stay as they were when the walk is still not ready.
    if (r != kChanNotReady) chan->WalkFlags = 0;
    return r;
}

}  // namespace kelda
