/*
 * Database read branch of a channel on a 'B' or 'P' variable. It binds a driver cursor, steps it
 * for the sequential read, searches the held value, and reads record ranges in the caller's time
 * convention. Until ReopenDbCursor binds a cursor, or when the driver failed, CursorOf hands back
 * one shared static cursor marked as failed. DbRecord, DbStatus, DbLastResult and DbGapSide carry
 * state between single reads: DbLastResult 1 marks a fresh position, and DbGapSide tells on which
 * side a made-up gap was returned. The range read and the held-value search reset that state.
 */
#include "api/ChanDb.h"

#include "api/ChanNet.h"
#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Tick budget of one ReadDbRecs call; past it the loop stops with 9 and MoreData is set.
constexpr uint32_t kBudgetMs = 10000;
constexpr int16_t kIllegalMode = -135;  // "Illegal archiving mode"
// Status the held-value search returns when it finds no record.
constexpr uint32_t kNotGood = 0x200000;

// What a channel reads while its variable has no usable driver: the base
// results (-100), never released.
BRDB_CHAN* NoCursor() {
    // A function-local static is initialised once, even when first reached from several threads.
    static BRDB_CHAN* const none = [] {
        BRDB_CHAN* c = new BRDB_CHAN;
        c->isStatic = 1;
        c->openFailed = 1;
        return c;
    }();
    return none;
}

BRDB_CHAN* CursorOf(const CHAN* chan) {
    return chan->DbCursor != nullptr ? chan->DbCursor : NoCursor();
}

uint32_t SecondOf(double dt) { return DateTimeToArcTime(dt); }

// One date-time moved by the change of its second between two conventions.
double Convert(double dt, uint8_t wanted, uint8_t current) {
    // A zero date-time is kept as zero rather than shifted.
    if (dt == 0.0) return dt;
    const uint32_t t = SecondOf(dt);
    uint32_t out = t;
    ConvertTimeConvention(ZoneLocal(), &out, ArchiveSecond(), wanted, current, t);
    // The shift in seconds is added as a fraction of a day, so dt's sub-second part is kept; a
    // one-hour shift moves dt by 3600/86400 ≈ 0.0417.
    return dt + (static_cast<double>(out) - static_cast<double>(t)) / 86400.0;
}

// The status a record gets when the variable's database setting is off.
uint16_t PlainStatus(const CHAN* chan) {
    // Full quality bits (0xC0), plus the UTC flag unless the stored convention is local.
    return static_cast<uint16_t>(0xC0 | (chan->StoredConvention != kConvLocal ? kStatusUtc : 0));
}

}  // namespace

int32_t MapDbResult(int32_t r) {
    switch (r) {
        case 0:
        case 15: return kChanOk;
        case 4:
        case 13:
        case 14: return kChanGap;
        default: return r;
    }
}

// The old cursor is taken off the channel before the lock is given up, so reads meanwhile go to
// the static failed cursor.
int16_t ReopenDbCursor(CHAN* chan, UniTime time) {
    BRDB_CHAN* old = chan->DbCursor;
    chan->DbCursor = nullptr;
    const uint32_t stored = ConvertTimeStamp(time, chan->StoredConvention).time;
    const PDBQUEUE queue = chan->Var->RefDbQueue();
    const uint32_t handle = queue ? queue->DriverKey(chan->Var->DbWord()) : chan->Var->DbWord();
    BRDB* db = chan->Var->ReopenDbQueue();
    BRDB_CHAN* cursor = nullptr;
    {
        // The data lock is released for this scope because driver calls may wait on the database.
        DataUnlock unlock;
        if (old != nullptr) old->Release();
        if (db->openFailed == 0) {
            cursor = db->OpenChan(handle, 1);
            // A cursor the driver opened as failed is dropped, leaving the channel on the static
            // failed cursor.
            if (cursor != nullptr && cursor->openFailed != 0) {
                cursor->Release();
                cursor = nullptr;
            }
            if (cursor != nullptr) cursor->SeekTime(ArcTimeToDateTime(stored));
        }
    }
    chan->DbCursor = cursor;
    // 1 marks a fresh position: the next mode-0 read takes the record there, and a step ignores
    // the gap side.
    chan->DbLastResult = 1;
    chan->DbGapSide = 0;
    return 0;
}

void SeekDbCursor(CHAN* chan, uint32_t stored) {
    CursorOf(chan)->SeekTime(ArcTimeToDateTime(stored));
}

int16_t ReadFromDatabase(CHAN* chan, int8_t mode) {
    if (mode < -1 || mode > 1) return kChanErrArg2;
    BRDB_CHAN* cursor = CursorOf(chan);
    DBValueRecord rec;
    int32_t r;
    if (mode == -1) {
        // After a gap made in the same direction, the cursor already stands on the record beyond
        // it, so that record is read in place instead of stepped over.
        r = chan->DbLastResult == 1 || chan->DbGapSide >= 0 ? cursor->ReadPrevious(&rec)
                                                             : cursor->ReadRecord(&rec);
    } else if (mode == 0) {
        if (chan->DbLastResult == 1) {
            r = cursor->ReadRecord(&rec);
        } else {
            // Mode 0 repeats the last record or gap without moving the cursor, unless the position
            // is fresh.
            rec = chan->DbRecord;
            rec.Status = chan->DbStatus;
            r = chan->DbLastResult;
        }
    } else {
        r = chan->DbLastResult == 1 || chan->DbGapSide <= 0 ? cursor->ReadNext(&rec)
                                                           : cursor->ReadRecord(&rec);
    }
    r = MapDbResult(r);
    // Not-ready and errors leave the channel state unchanged, so a retry repeats the same step.
    if (r == kChanNotReady || r < 0) return static_cast<int16_t>(r);
    DataRec& cur = chan->Current;
    if (r != kChanOk && r != kChanGap) {
        cur.read_status = static_cast<uint16_t>(r);
        return static_cast<int16_t>(r);
    }
    // Gaps are only measured between two records read in sequence; after a fresh position there is
    // no earlier record.
    const bool before = chan->DbLastResult != 1 && mode != 0;
    chan->DbGapSide = 0;
    if (chan->Var->DbSetting()) {
        // Gaps from the durations: a hole between one record's end and the
        // next record's time is read as a gap of its own.
        const DBValueRecord& last = chan->DbRecord;
        // Example: the last record is at 10:00, and rec is at 09:50 with a 5-minute period, ending
        // at 09:55. A 5-minute gap from 09:55 is returned instead, and rec comes with the next
        // backward read.
        if (before && mode == -1 && SecondOf(rec.Stamp + rec.Period) < SecondOf(last.Stamp)) {
            const double end = rec.Stamp + rec.Period;
            rec.Period = last.Stamp - end;
            rec.Stamp = rec.ValueStamp = end;
            r = kChanGap;
            chan->DbGapSide = -1;
        } else if (before && mode == 1 && SecondOf(last.Stamp + last.Period) < SecondOf(rec.Stamp)) {
            const double end = last.Stamp + last.Period;
            rec.Period = rec.Stamp - end;
            rec.Stamp = rec.ValueStamp = end;
            r = kChanGap;
            chan->DbGapSide = 1;
        }
    } else {
        rec.Status = PlainStatus(chan);
    }
    cur.time = SecondOf(rec.Stamp);
    // 'P' records always carry the UTC flag.
    if (chan->Var->Kind() == 'P') rec.Status |= kStatusUtc;
    cur.status = rec.Status;
    // A gap carries an empty value.
    cur.value = r == kChanOk ? KeldaValueOf(chan->Var->TypeCode(), rec.Value) : KeldaValue{};
    chan->DbRecord = rec;
    chan->DbStatus = rec.Status;
    chan->DbLastResult = r;
    cur.read_status = static_cast<uint16_t>(r);
    return static_cast<int16_t>(r);
}

int16_t ReadLastValidDb(CHAN* chan, uint32_t stored, uint32_t quality, uint32_t* recTime,
                        uint32_t* duration, uint32_t* status, KeldaValue* value) {
    BRDB_CHAN* cursor = CursorOf(chan);
    DBValueRecord rec;
    // With time 0 the cursor first goes to the newest record; otherwise the record at its current
    // position is tried first.
    int32_t r = MapDbResult(stored == 0 ? cursor->SeekLast() : kChanOk);
    if (r == kChanOk) r = MapDbResult(cursor->ReadRecord(&rec));
    // At time 0 the newest row counts whatever its time.
    const bool after = stored != 0 && SecondOf(rec.Stamp) > stored;
    if (r == kChanNotReady || r < 0 || r == kChanNoData) {
        // nothing to search
    } else if (r != kChanOk || after || (rec.Status & 0xC0u) < quality) {
        r = MapDbResult(cursor->ReadInterpolated(stored == 0 ? 0.0 : ArcTimeToDateTime(stored),
                                                 static_cast<uint16_t>(quality)));
        if (r == kChanOk) r = MapDbResult(cursor->ReadRecord(&rec));
    }
    // The search moves the cursor, so the sequential state is reset to a fresh position.
    chan->DbLastResult = 1;
    chan->DbGapSide = 0;
    if (r != kChanOk) {
        *recTime = stored;
        *duration = 0;
        *status = kNotGood;
        *value = KeldaValue{};
        uint16_t st = 0;
        CHAN::ToCallerTime(chan, &st, recTime);
        // Not-ready answers as before-begin (2); the time echoes the asked time in the caller's
        // convention.
        return static_cast<int16_t>(r == kChanNotReady ? kChanBeforeBegin : r);
    }
    if (!chan->Var->DbSetting()) rec.Status = PlainStatus(chan);
    if (chan->Var->Kind() == 'P') rec.Status |= kStatusUtc;
    uint32_t t = SecondOf(rec.Stamp);
    uint16_t st = rec.Status;
    CHAN::ToCallerTime(chan, &st, &t);
    *recTime = t;
    const double seconds = rec.Period * 86400.0;
    *duration = seconds > 0 ? static_cast<uint32_t>(seconds + 0.5) : 0;
    *status = st;
    *value = KeldaValueOf(chan->Var->TypeCode(), rec.Value);
    return kChanOk;
}

void ConvertDbRecordTimes(DBValueRecord* recs, int32_t count, uint8_t convention) {
    if (convention == kConvOriginal) return;
    for (int32_t i = 0; i < count; ++i) {
        DBValueRecord& r = recs[i];
        const bool utc = (r.Status & kStatusUtc) != 0;
        if (convention == kConvLocal && utc) {
            r.Status = static_cast<uint16_t>(r.Status & ~kStatusUtc);
        } else if (convention != kConvLocal && !utc) {
            r.Status = static_cast<uint16_t>(r.Status | kStatusUtc);
        } else {
            continue;
        }
        // Each record is converted from the convention its own flag names into the other one.
        const uint8_t from = utc ? kConvUTC : kConvLocal;
        const uint8_t to = utc ? kConvLocal : kConvUTC;
        r.Stamp = Convert(r.Stamp, to, from);
        r.ValueStamp = Convert(r.ValueStamp, to, from);
        r.WriteStamp = Convert(r.WriteStamp, to, from);
    }
}

int16_t CHAN::ReadDbRecs(CHAN* chan, DBValueRecord* recs, int32_t max, int32_t* count,
                         uint32_t begin, uint32_t end) {
    *count = 0;
    chan->MoreData = 0;
    if (!chan->Var->RefDbQueue()) return kIllegalMode;
    if (begin != 0) {
        const int16_t sr = Seek(chan, begin, 0);
        if (sr < 0) return sr;
    }
    const uint32_t from = begin != 0 ? CallerToStored(chan, begin) : 0;
    const uint32_t to = end != 0 ? CallerToStored(chan, end) : 0;
    BRDB_CHAN* cursor = CursorOf(chan);
    const uint32_t start = platform::GetTickCount();
    // With a begin, the first read takes the record the seek landed on instead of stepping past
    // it.
    bool first = begin != 0;
    int32_t n = 0;
    int32_t r = kChanNotReady;
    while (n < max) {
        if (StopPhase() > 0 || platform::GetTickCount() - start > kBudgetMs) {
            r = kChanNotReady;
            break;
        }
        DBValueRecord rec;
        r = MapDbResult(first ? cursor->ReadRecord(&rec) : cursor->ReadNext(&rec));
        first = false;
        chan->HeldValid = 0;
        // Not-ready is retried until the budget or the stop phase ends the loop.
        if (r == kChanNotReady) continue;
        if (r < 0 || r == kChanNoData || r == kChanAfterEnd) break;
        if (r != kChanOk && r != kChanGap) continue;  // nothing before the begin: read on
        if (!chan->Var->DbSetting()) rec.Status = PlainStatus(chan);
        if (chan->Var->Kind() == 'P') rec.Status |= kStatusUtc;
        const uint32_t t = SecondOf(rec.Stamp);
        if (to != 0 && t > to) {
            // The record past the end is stepped back over, so a later read from the position
            // returns it.
            cursor->ReadPrevious(&rec);
            break;
        }
        // The seek can land before begin. While the second record is still at or before begin, it
        // replaces the first, so recs[0] ends as the last record at or before begin. With begin
        // 10:00 and records at 09:58 and 09:59, recs[0] is 09:59.
        if (begin != 0 && n == 1 && t <= from) {
            recs[0] = rec;
        } else if (n == 0 || t > SecondOf(recs[n - 1].Stamp)) {
            recs[n++] = rec;
        }
    }
    chan->DbLastResult = 1;
    chan->DbGapSide = 0;
    // MoreData tells the caller that more may follow: the array is full, or the budget or the stop
    // phase cut the read.
    if (n >= max || r == kChanNotReady) chan->MoreData = 1;
    ConvertDbRecordTimes(recs, n, chan->CallerConvention);
    *count = n;
    return static_cast<int16_t>(r);
}

int16_t CHAN::ReadOneDbRec(CHAN* chan, DBValueRecord* rec, uint32_t time) {
    // A network channel asks its server.
    if (chan->Kind == 1) return ReadNetworkDbRec(chan, rec, time);
    int32_t n = 0;
    // One record from the current position, without a seek.
    return ReadDbRecs(chan, rec, 1, &n, 0, 0);
}

}  // namespace kelda
