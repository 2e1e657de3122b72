#include "api/ChanRead.h"

#include "api/ChanNet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/ChanDb.h"
#include "engine/Settings.h"
#include "network/Client.h"
#include "platform/Clock.h"
#include "platform/NumConv.h"
#include "storage/Deb.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "variables/Var.h"
#include "variables/VarWrite.h"

namespace kelda {

namespace {

bool IsCurrentBuffer(const CHAN* c) {
    // A network channel's block is still filled while the server says so.
    if (c->Kind == 1) return c->LastBlock == 1;
    if (c->BlockOwn != 0) return false;
    const VarWriteState* w = c->Var->WriteState();
    return c->Buf && w != nullptr && w->current.Get() == c->Buf.Get();
}

uint32_t LaterOf(const DataBlk& b) { return std::max(b.BeginTime(), b.EndTime()); }

void DropBlock(CHAN* c) {
    c->Buf = PDATBUF();
    c->Cursor.Init(nullptr, nullptr);
    c->BlockStale = 1;
}

void TakeBlock(CHAN* c, PDATBUF b, bool own) {
    c->BlockOwn = own ? 1 : 0;
    c->Buf = std::move(b);
    c->ReadPack = c->Var->Write().pack;
    c->Cursor.Init(&c->Buf->Block(), &c->ReadPack);
}

// The archiving grid: a period of 0 counts as 1.
uint32_t Period(const CHAN* c) {
    const int32_t p = c->Var->Period();
    return p < 1 ? 1u : static_cast<uint32_t>(p);
}

uint32_t Grid(uint32_t t, uint32_t p) { return t - t % p; }

// The status flag that tells a returned time is UTC, by the stored convention.
uint32_t ConventionFlag(const CHAN* c) {
    return c->StoredConvention == kConvLocal ? 0u : kStatusUtc;
}

enum class Rule { kAtOrBefore, kBefore, kAtOrAfter, kAfter };

// Whether a stored local time now that follows one at before goes back
// across the autumn change: now lies in the hour the change repeats, and
// read as its second occurrence it comes after before read as the first
// (the zone's tables show the change between them).
bool RepeatedHourStep(const CHAN* c, uint32_t before, uint32_t now) {
    if (c->StoredConvention != kConvLocal || now >= before || now == 0) return false;
    const LocalAndUTC& zone = ZoneLocal();
    uint32_t nowFirst = 0, nowSecond = 0, beforeFirst = 0;
    zone.ArcTimeToUTC(now, &nowFirst, false);
    zone.ArcTimeToUTC(now, &nowSecond, true);
    zone.ArcTimeToUTC(before, &beforeFirst, false);
    return nowFirst != nowSecond && nowSecond > beforeFirst;
}

}  // namespace

int16_t CHAN::BindTrend(CHAN* chan, uint32_t time) {
    DropBlock(chan);
    chan->ReadArc = chan->Var->Write().arc;
    chan->Trend = PTREND::Adopt(new TREND(&chan->ReadArc, time, 0, false));
    if (!chan->Trend->HasFile()) {
        chan->Trend = PTREND();
        return kChanErrNoTrend;
    }
    return 0;
}

// ---- one record inside the block ----------------------------------------------------

namespace {

constexpr int16_t kSeekByWalk = INT16_MIN;

// SeekDatInBlk back to the record at or before t (before: before t) from the
// block's start, in batches: the first record at or after t is found, and the
// cursor takes it (at t, not before) or the one before it, decoded once more.
// kSeekByWalk when the batches end first (the end of the records, damage):
// that is the record walk's to judge.
int16_t SeekBackInBatches(RDSTAT* cur, const RDSTAT& start, uint32_t t, bool before) {
    constexpr int kRun = 64;
    PackSample run[kRun];
    RDSTAT scan = start;
    int taken = 0;  // samples before the one found
    // Bounded: a block holds far fewer records than bytes.
    for (int guard = 0; guard < 2 * static_cast<int>(kBlkSize); ++guard) {
        int st = kPackOk;
        const int n = scan.DecodeSamples(run, kRun, t - 1, &st);
        if (n > 0 && run[n - 1].time >= t) {
            const PackSample& found = run[n - 1];
            taken += n - 1;
            if (found.time == t && !before) {
                *cur = scan;
                return static_cast<int16_t>(found.result);
            }
            if (taken == 0) return found.time == t ? kChanAfterEnd : kChanBeforeBegin;
            RDSTAT at = start;
            for (int left = taken; left > 0;) {
                const int k = std::min(left, kRun);
                if (at.DecodeSamples(run, k, UINT32_MAX, &st) != k) return kSeekByWalk;
                left -= k;
            }
            *cur = at;
            return static_cast<int16_t>(cur->rec.result);
        }
        if (n < kRun) break;
        taken += n;
    }
    return kSeekByWalk;
}

}  // namespace

int16_t SeekDatInBlk(CHAN* chan, RDSTAT* cur, uint32_t t, int8_t direction) {
    (void)chan;
    if (cur == nullptr) {
        LogMessage(kLevelWarning, "SeekDatInBlk Null RdStat");
        return kChanErrNull;
    }
    if (cur->blk == nullptr) {
        LogMessage(kLevelWarning, "SeekDatInBlk Null Blk");
        return kChanErrNull;
    }
    const bool none = cur->rec.result == kChanNotReady;
    Rule rule = Rule::kAtOrBefore;
    if (direction < 0) rule = none ? Rule::kAtOrBefore : Rule::kBefore;
    if (direction > 0) rule = none ? Rule::kAtOrAfter : Rule::kAfter;
    const bool back = rule == Rule::kAtOrBefore || rule == Rule::kBefore;
    // Stepping back from the record the cursor stands on, the record before
    // it in the block is the one stored before it, whatever its time: a
    // break stored in the same second as a sample, the hour the autumn
    // change repeats in a local-time block.
    bool byPosition = rule == Rule::kBefore && cur->pos >= 0 && cur->rec.time == t;
    const int16_t standPos = cur->pos;
    const uint32_t standTime = cur->rec.time;
    const uint32_t first = cur->blk->BeginTime();
    // A local-time block that goes into the hour the autumn change repeats
    // may end earlier on the clock than it begins: its last time bounds
    // nothing then.
    const uint32_t end = cur->blk->EndTime();
    const uint32_t last = end < first ? 0 : end;
    if (t < first) {
        if (back) return kChanBeforeBegin;
        t = first;
    } else if (t == first && rule == Rule::kBefore && !byPosition) {
        return kChanBeforeBegin;
    }
    if (last != 0 && t > last) {
        if (!back) return kChanAfterEnd;
        t = last;
    } else if (last != 0 && t == last && rule == Rule::kAfter) {
        return kChanAfterEnd;
    }
    bool has = !none;
    if (back || cur->pos < 0) {
        cur->Init(cur->blk, cur->var);
        has = false;
    }
    if (!back && t > 0) {
        // Forward: the samples up to the first at t (after t for kAfter) in
        // batches, on a copy; the cursor takes the one found, or the last
        // one at the end of the data. A damaged block is walked below.
        RDSTAT scan = *cur;
        PackSample run[64];
        const uint32_t until = rule == Rule::kAfter ? t : t - 1;
        int last = -1;
        for (int guard = 0; guard < 2 * static_cast<int>(kBlkSize); ++guard) {
            int st = kPackOk;
            const int n = scan.DecodeSamples(run, 64, until, &st);
            if (n > 0) last = run[n - 1].result;
            if (n > 0 && run[n - 1].time > until) {
                *cur = scan;
                return static_cast<int16_t>(last);
            }
            if (n == 64) continue;
            if (st < 0) break;
            if (last >= 0) {
                *cur = scan;
                cur->rec.result = static_cast<uint16_t>(last);
            }
            return kChanAfterEnd;
        }
    }
    const RDSTAT start = *cur;
    if (back && !byPosition && t > 0) {
        const int16_t r = SeekBackInBatches(cur, start, t, rule == Rule::kBefore);
        if (r != kSeekByWalk) return r;
    }
    RDSTAT scan = start;
    // Bounded: a block holds far fewer records than bytes.
    for (int guard = 0; guard < 4 * static_cast<int>(kBlkSize); ++guard) {
        const int r = scan.DecodeNext();
        if (r < 0) return static_cast<int16_t>(r);
        if ((r == kPackAfterEnd || r == kChanNoData) && byPosition) {
            // The record the cursor stood on is not in the block as read:
            // by time, then.
            byPosition = false;
            *cur = scan = start;
            has = false;
            continue;
        }
        if (r == kPackAfterEnd || r == kChanNoData) {
            if (back) return has ? static_cast<int16_t>(cur->rec.result) : int16_t{kChanNoData};
            return kChanAfterEnd;
        }
        if (r == kPackNotReady) continue;
        const uint32_t rt = scan.rec.time;
        if (byPosition) {
            if (scan.pos == standPos && rt == standTime)
                return has ? static_cast<int16_t>(cur->rec.result) : int16_t{kChanBeforeBegin};
            *cur = scan;
            has = true;
            continue;
        }
        if (rt == t) {
            if (rule == Rule::kBefore)
                return has ? static_cast<int16_t>(cur->rec.result) : int16_t{kChanAfterEnd};
            *cur = scan;
            if (rule != Rule::kAfter) return static_cast<int16_t>(r);
            has = true;
        } else if (rt > t) {
            if (back) return has ? static_cast<int16_t>(cur->rec.result) : int16_t{kChanBeforeBegin};
            *cur = scan;
            return static_cast<int16_t>(r);
        } else {
            *cur = scan;
            has = true;
        }
    }
    return kPackBadFlags;
}

int16_t BlockStep(CHAN* chan, int8_t mode) {
    DataBlk& blk = chan->Buf->Block();
    DataRec& cur = chan->Current;
    int16_t r;
    if (blk.UsedLength() == 0) {
        if (mode != 1) {
            cur.time = blk.BeginTime();
            r = kChanBeforeBegin;
        } else {
            if (blk.EndTime() != 0) cur.time = blk.EndTime();
            r = kChanAfterEnd;
        }
        cur.read_status = static_cast<uint16_t>(r);
        return r;
    }
    if (chan->Cursor.rec.result == kChanNotReady || mode != 1) {
        r = SeekDatInBlk(chan, &chan->Cursor, cur.time, mode);
    } else {
        // Marker records without a sample are walked over by the decoder.
        const uint32_t before = chan->Cursor.rec.time;
        r = static_cast<int16_t>(chan->Cursor.DecodeNext());
        // Records follow their times. One earlier than the record before it
        // is damage (a time step wrapped past the end of the clock, an
        // absolute time out of place): taken as it is, a reader waiting for
        // a later time would go round the same records for ever.
        // The one step back that is not damage: a local-time block going
        // into the hour the autumn change repeats.
        if ((r == kChanOk || r == kChanGap) && chan->Cursor.rec.time < before &&
            !RepeatedHourStep(chan, before, chan->Cursor.rec.time)) {
            LogMessage(kLevelError1, "! %s record at %08X after one at %08X: block damaged",
                       ChanName(chan), chan->Cursor.rec.time, before);
            r = kPackBadFlags;
        }
    }
    if (r == kChanAfterEnd && mode == 1) {
        // The codec itself gives the block's last value at the header's last
        // time once. A block still being filled has nothing more yet.
        if (!IsCurrentBuffer(chan)) r = kChanEndOfBlock;
    }
    if (r == kChanOk || r == kChanGap) {
        const PackRec& pr = chan->Cursor.rec;
        cur.time = pr.time;
        cur.value = std::bit_cast<KeldaValue>(pr.value);
        cur.type = chan->Var->ValueType();
        // The stored convention decides what the time is, whatever the
        // writer left in the status word.
        cur.status = (pr.status & ~kStatusUtc) | ConventionFlag(chan);
        if (r == kChanOk && cur.time == 0) r = kChanNoData;
    }
    if (r >= 0) cur.read_status = static_cast<uint16_t>(r);
    return r;
}

// ---- the block of a time --------------------------------------------------------------

namespace {

// The in-memory buffer of the variable for t (FindDatbuf's answer; 1 without
// one). Buffers of another period than the file in hand do not count.
int MemoryBlockAt(CHAN* chan, uint32_t t, int8_t direction, PDATBUF* mem) {
    int m = chan->Var->FindDatbuf(mem, t, direction == 1 ? 1 : direction);
    if (m != 0 && *mem) {
        uint32_t now = 0;
        GetArchiveSecond(&now, chan->StoredConvention);
        if (TREND::PeriodTest(chan->Trend.Get(), now) != 0) {
            m = 1;
            *mem = PDATBUF();
        }
    }
    if (!*mem) m = 1;
    return m;
}

// The block at pos of the channel's file in a buffer of its own (linked: the
// block a link names); a negative read result on failure.
int32_t ReadBlockAt(CHAN* chan, uint32_t pos, bool linked, PDATBUF* out) {
    PDATBUF nb = PDATBUF::Adopt(new DATBUF(chan->Trend));
    const int32_t rr = chan->Trend->ReadDataBlock(nb->Block(), pos, linked);
    if (rr < 0) return rr;
    nb->SetFilePosition(pos);
    *out = std::move(nb);
    return rr;
}

// Reading on from the block in hand, the block its link names (not holding
// t, Holds answered h) is the next one where it begins later inside the
// file's period, and in the hour the autumn change repeats also where it
// begins earlier on the clock: a lookup by time does not find those blocks,
// whose times go back.
bool NextByLink(const CHAN* chan, const DataBlk& linked, uint32_t t, int h) {
    return (h == 2 && TREND::PeriodTest(chan->Trend.Get(), linked.BeginTime()) == 0) ||
           (h == 1 && t > 0 && RepeatedHourStep(chan, t - 1, linked.BeginTime()));
}

// Whether the in-memory buffer (answer m) is taken before the file block
// (answer f), one of them found (answers as TakeChosen's).
bool MemoryWins(int m, const DATBUF* mem, int f, const DATBUF* file, int8_t direction) {
    if (m == 1 || f == 1) return m != 1;
    if (m == 0) return true;
    if (f == 0) return false;
    if (m == 3 && f == 3) return mem->Block().EndTime() >= file->Block().EndTime();
    if (m == 2 && f == 2) return mem->Block().BeginTime() <= file->Block().BeginTime();
    if (direction != 1) return m == 3;
    return m == 2;
}

// The channel takes the block chosen for a direction by LocateBlock's
// answer x (0 holds the time, 1 none, 2 begins after, 3 ends before it);
// returns LocateBlock's result.
int16_t TakeChosen(CHAN* chan, PDATBUF chosen, int x, bool own, int8_t direction) {
    const DataBlk& b = chosen->Block();
    if (direction != 1 && x == 3) {
        if (b.EndTime() != 0) chan->Current.time = b.EndTime();
        x = 0;
    } else if (direction == 1 && x == 2) {
        if (b.BeginTime() != 0) chan->Current.time = b.BeginTime();
        x = 0;
    }
    TakeBlock(chan, std::move(chosen), own);
    if (x == 1) return direction == 1 ? kChanAfterEnd : kChanBeforeBegin;
    return static_cast<int16_t>(x);
}

}  // namespace

int16_t LocateBlock(CHAN* chan, uint32_t t, int8_t direction) {
    if (static_cast<int32_t>(t) < 0) chan->Current.time = 0;
    if (chan->Buf && chan->BlockStale == 0 && chan->Buf->Holds(t) == 0) return 0;
    PDATBUF mem;
    const int m = MemoryBlockAt(chan, t, direction, &mem);
    PDATBUF file;
    int f = 1;
    if (chan->Trend && chan->Trend->HasFile()) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt == 0 && (chan->WalkFlags & CHAN::kWalkFirstLookup) != 0) continue;
            const DATBUF* inHand = attempt == 0 ? chan->Buf.Get() : file.Get();
            uint32_t pos = 0;
            bool linked = false;
            if (attempt != 1 && direction == 1 && inHand != nullptr &&
                inHand->Block().BeginTime() != 0 &&
                static_cast<int32_t>(inHand->Block().Next()) > 0) {
                pos = inHand->Block().Next();
                linked = true;
            } else {
                const int32_t sr = chan->Trend->Seek(t, &pos);
                if (sr < 0) {
                    DropBlock(chan);
                    return static_cast<int16_t>(sr);
                }
            }
            if (static_cast<int32_t>(pos) <= 0) break;
            PDATBUF nb;
            const int32_t rr = ReadBlockAt(chan, pos, linked, &nb);
            if (rr < 0) {
                DropBlock(chan);
                return static_cast<int16_t>(rr);
            }
            const int h = nb->Holds(t);
            if (h == 0) {
                file = nb;
                f = 0;
                break;
            }
            if (attempt == 0 && linked && NextByLink(chan, nb->Block(), t, h)) {
                file = nb;
                f = 2;
                break;
            }
            if (attempt == 0) continue;
            if (h == 1 && direction == 1) {
                // The time lies after this block: follow its link.
                file = nb;
                f = 3;
                continue;
            }
            if (h == 2 && direction != 1) break;
            file = nb;
            f = h == 1 ? 3 : 2;
            break;
        }
    }
    if (!file) f = 1;
    if (m == 1 && f == 1) {
        DropBlock(chan);
        return direction == 1 ? kChanAfterEnd : kChanBeforeBegin;
    }
    const bool useMem = MemoryWins(m, mem.Get(), f, file.Get(), direction);
    return TakeChosen(chan, useMem ? mem : file, useMem ? m : f, !useMem, direction);
}

// ---- the file of a time -------------------------------------------------------------------

namespace {

// Binds the channel to a trend of its own for the writer's period (whose
// file may not exist yet) and finds the block of t there, in the buffers or
// in the file. The writer's trend keeps its record in memory and is not to
// be moved by a reader.
int16_t LocateInWriterPeriod(CHAN* chan, uint32_t t, int8_t direction) {
    VAR* var = chan->Var;
    const uint32_t begin = var->trend->PeriodBegin();
    if (!chan->Trend || chan->Trend->HasFile() ||
        TREND::PeriodTest(chan->Trend.Get(), begin) != 0) {
        DropBlock(chan);
        chan->ReadArc = var->Write().arc;
        chan->Trend = PTREND::Adopt(new TREND(&chan->ReadArc, begin, 0, true));
    }
    return LocateBlock(chan, t, direction);
}

// The time a forward walk from t looks its file up by: t itself where the
// writer's current block has arrived past the record in hand (*arrived),
// else the second after.
uint32_t ForwardLookup(const CHAN* chan, uint32_t t, bool* arrived) {
    const VAR* var = chan->Var;
    const VarWriteState* w = var->WriteState();
    *arrived = var->Mode() == 'W' && w != nullptr && w->current &&
               w->current->Block().EndTime() > chan->Current.time;
    return *arrived ? t : t + 1;
}

int16_t FileWalkLocked(CHAN* chan, uint32_t t, int8_t direction, uint8_t depth, bool* again,
                       uint32_t* againTime) {
    VAR* var = chan->Var;
    ArcVar& arc = var->Write().arc;
    uint32_t lookup = t;
    int rule = ArcFileOwner::kEqual | ArcFileOwner::kPrevious;
    if (direction < 0) {
        if (chan->PositionStatus == kChanBeforeBegin) return kChanBeforeBegin;
        lookup = t - 1;
    } else if (direction > 0) {
        bool arrived = false;
        lookup = ForwardLookup(chan, t, &arrived);
        if (chan->PositionStatus == kChanAfterEnd && !arrived) return kChanAfterEnd;
        rule = ArcFileOwner::kEqual | ArcFileOwner::kNext;
    }
    PARCFILE file;
    if (var->Kind() == 'H') {
        if (chan->Trend) file = chan->Trend->File();
        if (!file && arc.group != nullptr)
            file = arc.group->FindFileAt(arc.kind, lookup, ArcFileOwner::kEqual);
    } else if (arc.group != nullptr) {
        file = arc.group->FindFileAt(arc.kind, lookup, rule);
    }
    // Samples of the writer's period may still all be in memory: its file is
    // made with the first block written, up to a save period later. A time
    // in that period with no file of its own is looked up in the buffers.
    auto writerHolds = [var](uint32_t at) { return TREND::PeriodTest(var->trend.Get(), at) == 0; };
    const bool ownFile = file && (var->Kind() == 'H' || (file.PeriodBegin() <= lookup &&
                                                         lookup < file.PeriodEnd()));
    if (!ownFile && (writerHolds(lookup) || writerHolds(t))) {
        const int16_t r = LocateInWriterPeriod(chan, t, direction);
        if (r == 0) return 0;
        return direction == 1 ? int16_t{kChanAfterEnd} : r;
    }
    if (!file) return direction == 1 ? kChanAfterEnd : kChanBeforeBegin;
    const uint32_t pb = file.PeriodBegin();
    const uint32_t pe = file.PeriodEnd();
    if (var->Kind() != 'H' && pe <= lookup) {
        chan->Trend = PTREND();
        DropBlock(chan);
        chan->Current.time = pe;
        return kChanGap;
    }
    if (var->Kind() != 'H' && pb > lookup) {
        // The period of the time has no file: data resume in a later one.
        chan->Trend = PTREND();
        DropBlock(chan);
        chan->Current.time = pb;
        chan->SkippedPeriod = 1;
        return kChanEndOfBlock;
    }
    if (!chan->Trend || chan->Trend->File().get() != file.get()) {
        const int16_t br = CHAN::BindTrend(chan, var->Kind() == 'H' ? t : pb);
        if (br < 0) return br;
    }
    int16_t r = LocateBlock(chan, t, direction);
    if (r == 0 || r < 0 || var->Kind() == 'H') return r;
    if (direction == 1) {
        // The file after the one in hand (the lookup is by a time of its period).
        PARCFILE next = arc.group->FindFileAt(arc.kind, pb, ArcFileOwner::kNext);
        const TREND* writer = var->trend.Get();
        if ((!next || next.PeriodBegin() < pe) && writer != nullptr && writer->PeriodBegin() >= pe) {
            // The period after this file's is still in memory.
            const uint32_t wb = writer->PeriodBegin();
            chan->Current.time = wb;
            if (LocateInWriterPeriod(chan, wb, 1) != 0) return kChanAfterEnd;
            chan->BlockStale = 0;
            chan->SkippedPeriod = wb > pe ? 1 : 0;
            return kChanEndOfBlock;
        }
        if (!next || next.PeriodBegin() < pe) return kChanAfterEnd;
        // Data go on in the next file; a period without one between is a gap.
        chan->SkippedPeriod = next.PeriodBegin() > pe ? 1 : 0;
        chan->Current.time = next.PeriodBegin();
        const int16_t br = CHAN::BindTrend(chan, next.PeriodBegin());
        if (br < 0) return br;
        if (LocateBlock(chan, next.PeriodBegin(), 1) == 0) chan->BlockStale = 0;
        return kChanEndOfBlock;
    }
    chan->Current.time = pb;
    chan->BlockStale = 1;
    const uint32_t grid = Grid(lookup, Period(chan));
    if (depth == 2 || pb < grid) return kChanGap;
    *again = true;
    *againTime = grid - 1;
    return kChanGap;
}

}  // namespace

int16_t FileWalk(CHAN* chan, uint32_t t, int8_t direction, uint8_t depth) {
    int16_t r;
    bool again = false;
    uint32_t againTime = 0;
    {
        FileLock lock;
        chan->BlockStale = 1;
        chan->WalkFlags |= kWalkBegun;
        r = FileWalkLocked(chan, t, direction, depth, &again, &againTime);
        if (r == 0) chan->BlockStale = 0;
        if (r != kChanNotReady) chan->PositionStatus = r;
        chan->WalkFlags |= kWalkDone;
    }
    // The step into the previous file runs with every lock given up.
    if (again) r = FileWalk(chan, againTime, 0, 2);
    return r;
}

namespace {

// A forward read at the end of the channel's own file block: the
// one-record path's end-of-block step and its walk from the second after
// the block, where that walk takes the block the link names from the same
// file, nothing from memory. The channel is left as those two steps leave
// it: the block taken, none of its records read, nothing held (the step
// into the block's first record is the caller's or the one-record path's).
// False, with the channel untouched, where the walk might go any other way.
bool WalkToLinkedBlock(CHAN* chan) {
    VAR* var = chan->Var;
    const DATBUF* inHand = chan->Buf.Get();
    if (chan->Kind == 1 || chan->BlockOwn == 0 || inHand == nullptr || chan->BlockStale != 0 ||
        chan->PositionStatus != 0 || chan->SkippedPeriod != 0 || chan->WalkFlags != 0 ||
        chan->SyntheticState != 0 || var->Kind() == 'H' || !chan->Trend ||
        !chan->Trend->HasFile())
        return false;
    const DataBlk& old = inHand->Block();
    // The end-of-block step resumes at the second after the block's later time.
    const uint32_t later = LaterOf(old);
    const uint32_t t = later + 1;
    if (later == 0 || static_cast<int32_t>(t) < 0 || old.BeginTime() == 0 ||
        static_cast<int32_t>(old.Next()) <= 0)
        return false;
    FileLock lock;
    ArcVar& arc = var->Write().arc;
    if (arc.group == nullptr) return false;
    // The walk's file is the one in hand, its period holding the lookup.
    bool arrived = false;
    const uint32_t lookup = ForwardLookup(chan, t, &arrived);
    const PARCFILE file =
        arc.group->FindFileAt(arc.kind, lookup, ArcFileOwner::kEqual | ArcFileOwner::kNext);
    if (!file || file.get() != chan->Trend->File().get() || file.PeriodBegin() > lookup ||
        lookup >= file.PeriodEnd())
        return false;
    // The block: the linked one, holding t or next after it, where the
    // variable's buffers in memory give way to it.
    PDATBUF nb;
    if (ReadBlockAt(chan, old.Next(), true, &nb) < 0) return false;
    const int h = nb->Holds(t);
    if (h != 0 && !NextByLink(chan, nb->Block(), t, h)) return false;
    PDATBUF mem;
    const int m = MemoryBlockAt(chan, t, 1, &mem);
    if (MemoryWins(m, mem.Get(), h == 0 ? 0 : 2, nb.Get(), 1)) return false;
    // The end-of-block step left the record in hand unread (no value, the
    // convention's status) and the walk took the block.
    chan->SyntheticState = 0;
    chan->ResumeTime = UniTime{0, chan->StoredConvention};
    TakeChosen(chan, std::move(nb), h == 0 ? 0 : 2, true, 1);
    chan->BlockStale = 0;
    chan->PositionStatus = 0;
    chan->WalkFlags = kWalkBegun | kWalkDone;
    DataRec& cur = chan->Current;
    cur.read_status = kChanNotReady;
    cur.value = KeldaValue{};
    cur.status = ConventionFlag(chan);
    if (Settings().status_not_ready.Get() != 0) chan->LastReadResult = kChanNotReady;
    return true;
}

}  // namespace

// ---- one step of the buffer path -------------------------------------------------------------

namespace {

// One step in the channel's block (not stale).
int16_t StepInBlock(CHAN* chan, int8_t mode) {
    {
        const DataBlk& blk = chan->Buf->Block();
        int8_t step = mode;
        if ((chan->WalkFlags & kWalkDone) != 0 && blk.BeginTime() != chan->BlockFirstTime) {
            chan->BlockFirstTime = blk.BeginTime();
            // Forward, from the block's first record: also where the block
            // begins in the repeated hour, earlier on the clock. A network
            // channel with a request outstanding keeps its position.
            const bool clamp = chan->Kind != 1 || chan->RequestState == 0;
            if (clamp && mode == 1 && (chan->Current.time < blk.BeginTime() ||
                              RepeatedHourStep(chan, chan->Current.time, blk.BeginTime()))) {
                chan->Current.time = blk.BeginTime();
            } else if (clamp && mode != 1 && blk.EndTime() != 0 && blk.EndTime() < chan->Current.time) {
                chan->Current.time = blk.EndTime();
            }
            chan->PositionStatus = 0;
            step = 0;
        }
        int16_t r = BlockStep(chan, step);
        if (mode == 1) {
            if (r == kChanNoData) r = kChanEndOfBlock;
            if ((r == kChanEndOfBlock || r == kChanAfterEnd) &&
                (chan->WalkFlags & CHAN::kWalkReadAtOnce) == 0) {
                const uint32_t later = LaterOf(blk);
                if (later != 0) chan->ResumeTime = UniTime{later + 1, chan->StoredConvention};
                if (!IsCurrentBuffer(chan)) chan->BlockStale = 1;
            }
        } else if (r == kChanEndOfBlock || r == kChanAfterEnd) {
            chan->ResumeTime = UniTime{LaterOf(blk), chan->StoredConvention};
        } else if (r == kChanNoData || r == kChanBeforeBegin) {
            r = kChanBeforeBegin;
            chan->ResumeTime = UniTime{blk.BeginTime() - 1, chan->StoredConvention};
            chan->BlockStale = 1;
            // Reading backwards, the start of a block is not the start of the
            // data: the walk from just before it decides (read again).
            if (mode == -1 && blk.BeginTime() > 1) r = kChanNotReady;
        }
        return r;
    }
}

}  // namespace

namespace {

// The buffer path of a network channel of a classic server: the block comes
// from the server (SeekBuf) instead of the files.
int16_t ReadNetworkBlock(CHAN* chan, int8_t mode) {
    DataLock lock;
    if (chan->PositionStatus != kChanOk && chan->PositionStatus != kChanNotReady) {
        const int16_t r = chan->PositionStatus;
        chan->BlockStale = 1;
        chan->PositionStatus = kChanNotReady;
        return r;
    }
    if ((chan->WalkFlags & kWalkBegun) != 0 && (chan->WalkFlags & kWalkDone) == 0) return kChanNotReady;
    if (chan->Buf && chan->BlockStale == 0) return StepInBlock(chan, mode);
    if (chan->Buf) chan->Cursor.Reset();
    uint32_t walkTime = chan->Current.time;
    if (chan->ResumeTime.time != 0) {
        walkTime = ConvertTimeStamp(chan->ResumeTime, chan->StoredConvention).time;
    } else if (mode != 1 && chan->Buf &&
               (chan->Current.read_status == kChanNoData || chan->Current.read_status == kChanBeforeBegin)) {
        walkTime = chan->Buf->Block().BeginTime() - 1;
    }
    int16_t r = SeekBuf(chan, UniTime{walkTime, chan->StoredConvention}, mode);
    if (r != kChanNotReady) chan->ResumeTime.time = 0;
    if (r == kChanOk) r = kChanNotReady;
    return r;
}

}  // namespace

int16_t ReadFromBuffers(CHAN* chan, int8_t mode) {
    if (chan->Kind == 1) return ReadNetworkBlock(chan, mode);
    const bool walking = (chan->WalkFlags & kWalkBegun) != 0 && (chan->WalkFlags & kWalkDone) == 0;
    // A block read from the file is the channel's own copy: stepping through
    // it takes no lock, so long reads do not contend with the writers.
    if (!walking && chan->BlockOwn != 0 && chan->Buf && chan->BlockStale == 0)
        return StepInBlock(chan, mode);
    DataLock lock;
    if (walking) return kChanNotReady;
    if (chan->Buf && chan->BlockStale == 0) return StepInBlock(chan, mode);
    chan->ReadPack = chan->Var->Write().pack;
    chan->Cursor.Init(chan->Buf ? &chan->Buf->Block() : nullptr, &chan->ReadPack);
    const uint32_t walkTime = chan->ResumeTime.time != 0
                                  ? ConvertTimeStamp(chan->ResumeTime, chan->StoredConvention).time
                                  : chan->Current.time;
    int16_t r;
    {
        DataUnlock unlock;
        r = FileWalk(chan, walkTime, mode, 0);
    }
    if (r != kChanNotReady) chan->ResumeTime.time = 0;
    if (r == kChanOk) r = kChanNotReady;
    return r;
}

// ---- the sequential read ----------------------------------------------------------------------

namespace {

bool DbKind(const CHAN* chan) {
    return chan->Var != nullptr && (chan->Var->Kind() == 'B' || chan->Var->Kind() == 'P');
}

}  // namespace

int16_t CHAN::ReadNext(CHAN* chan, int8_t mode) {
    const uint32_t synthetic = chan->SyntheticState;
    chan->SyntheticState = 0;
    if (chan->users.load() < 1) {
        LogMessage(kLevelWarning, "! %s Attempt to read from a closed channel !", ChanName(chan));
        return kChanErrNoVariable;
    }
    if (chan->PendingStatus < 0) {
        const int16_t r = chan->PendingStatus;
        chan->PendingStatus = 0;
        chan->WalkFlags &= static_cast<uint16_t>(~kWalkReadAtOnce);
        return r;
    }
    if (chan->Kind == 1) {
        // A classic server's blocks take the buffer path below.
        if (!ClassicNetworkChan(chan)) return ReadNetworkNext(chan, mode);
        const int16_t r = NetworkReadCheck(chan);
        if (r != kChanOk) return r;
    }
    DataRec& cur = chan->Current;
    DataRec& prev = chan->Previous;
    int16_t r;
    if (mode == 1 && synthetic == 2) {
        cur = prev;
        r = static_cast<int16_t>(prev.read_status);
    } else if (chan->PendingStatus > 0) {
        r = chan->PendingStatus;
        chan->PendingStatus = 0;
    } else {
        const int8_t sourceMode =
            (chan->WalkFlags & kWalkReadAtOnce) != 0 && chan->PositionStatus != kChanBeforeBegin
                ? 0
                : mode;
        r = DbKind(chan) ? ReadFromDatabase(chan, sourceMode) : ReadFromBuffers(chan, sourceMode);
        if (r != kChanNotReady) chan->WalkFlags = 0;
        if (r == kChanOk &&
            (static_cast<int32_t>(cur.time) < 0 || cur.type->Code() == 0 || cur.type->IsNaN(cur.value)))
            r = kChanGap;
        if (r == kChanBeforeBegin && mode == 1) return kChanNotReady;
        if (mode == 1) {
            const uint32_t p = Period(chan);
            const uint32_t gp = Grid(prev.time, p);
            const uint32_t gc = Grid(cur.time, p);
            const bool skipped = r == kChanEndOfBlock && chan->SkippedPeriod != 0;
            if (r == kChanEndOfBlock) chan->SkippedPeriod = 0;
            if (r == kChanEndOfBlock && !skipped) {
                // Only a block or a file ends: the record before stays the
                // one the next is measured from, and a value held over the
                // boundary gets its hold record as inside a block.
                r = kChanNotReady;
                chan->SyntheticState = 1;
            } else if (r == kChanEndOfBlock) {
                DataRec real = cur;
                real.read_status = kChanEndOfBlock;
                const bool gap = (prev.read_status == kChanOk || prev.read_status == kChanEndOfBlock) &&
                                 gp + p < gc;
                if (gap) {
                    cur.time = gp + p;
                    r = kChanGap;
                } else {
                    r = kChanNotReady;
                }
                prev = real;
                chan->SyntheticState = 1;
            } else if (prev.read_status == kChanEndOfBlock && gp + p < gc &&
                       (r == kChanOk || r == kChanGap || r == kChanAfterEnd)) {
                DataRec real = cur;
                real.read_status = static_cast<uint16_t>(r);
                cur.time = gp + p;
                if (r == kChanOk || r == kChanGap) {
                    prev = real;
                    chan->SyntheticState = 2;
                }
                r = kChanGap;
            } else if ((r == kChanOk || r == kChanGap) && prev.read_status == kChanOk &&
                       gp + p < gc) {
                // The previous value holds up to the grid point before the record.
                DataRec real = cur;
                real.read_status = static_cast<uint16_t>(r);
                cur = prev;
                cur.time = gc - p;
                r = static_cast<int16_t>(prev.read_status);
                prev = real;
                chan->SyntheticState = 2;
            }
        }
    }
    if (r >= 0) cur.read_status = static_cast<uint16_t>(r);
    if (chan->SyntheticState == 0 &&
        (r == kChanOk || r == kChanGap || r == kChanEndOfBlock))
        prev = cur;
    if (r != kChanOk) {
        cur.value = KeldaValue{};
        cur.status = ConventionFlag(chan);
    }
    return r;
}

namespace {

// The UTC time of a stored local time. Outside the hour the autumn change
// repeats there is one; inside it the reading that keeps the records in the
// order they are read: reading forward the first one not before the record
// read last, backward the last one not after it. With nothing read since the
// channel was positioned, the reading the archive clock suggests.
uint32_t OrderedUtc(const CHAN* chan, uint32_t local) {
    const LocalAndUTC& zone = ZoneLocal();
    uint32_t first = 0, second = 0;
    zone.ArcTimeToUTC(local, &first, false);
    zone.ArcTimeToUTC(local, &second, true);
    if (first == second || local == 0) return first;
    const uint32_t ref = chan->OrderUtc;
    if (ref == 0) {
        uint32_t out = 0;
        ConvertTimeConvention(zone, &out, ArchiveSecond(), kConvUTC, kConvLocal, local);
        return out;
    }
    if (chan->OrderMode > 0) return first >= ref ? first : second;
    if (chan->OrderMode < 0) return second <= ref ? second : first;
    const int64_t toFirst = static_cast<int64_t>(ref) - first;
    const int64_t toSecond = static_cast<int64_t>(second) - ref;
    return std::abs(toFirst) <= std::abs(toSecond) ? first : second;
}

uint32_t UtcToLocalTime(uint32_t utc) {
    uint32_t local = 0;
    if (utc != 0) ZoneLocal().ArcTimeToLocal(utc, &local);
    return local;
}

}  // namespace

void CHAN::ToCallerTime(const CHAN* chan, uint16_t* status, uint32_t* time) {
    const uint8_t caller = chan->CallerConvention;
    const bool utc = (*status & kStatusUtc) != 0;
    const uint32_t shift = static_cast<uint32_t>(chan->TimeShift);
    if (chan->TimeShift == 0) {
        if (utc && caller == kConvLocal) {
            *time = UtcToLocalTime(*time);
            *status &= static_cast<uint16_t>(~kStatusUtc);
        } else if (!utc && caller == kConvUTC) {
            *time = OrderedUtc(chan, *time);
            *status |= kStatusUtc;
        }
        return;
    }
    if (utc) {
        *time += shift;
        if (caller == kConvLocal) {
            *time = UtcToLocalTime(*time);
            *status &= static_cast<uint16_t>(~kStatusUtc);
        }
        return;
    }
    *time = OrderedUtc(chan, *time) + shift;
    if (caller != kConvUTC) {
        *time = UtcToLocalTime(*time);
    } else {
        *status |= kStatusUtc;
    }
}

int16_t CHAN::KeldaRead__(CHAN* chan, int8_t mode, KeldaValue* value, const KeldaTypeClass** type,
                          uint32_t* time, uint16_t* status) {
    if (chan->Var == nullptr) {
        LogMessage(kLevelWarning, "%s:%u NULL", "CHAN::KeldaRead__", static_cast<uint32_t>(__LINE__));
        return kChanErrNull;
    }
    const void* context = &ZoneLocal();
    DataRec& cur = chan->Current;
    int16_t r = kChanNotReady;
    bool read = true;
    const auto last = static_cast<int16_t>(cur.read_status);
    if (last < 0 && chan->TimeContext == context) {
        r = last;
        read = false;
    } else if (mode == 1) {
        if (last == kChanAfterEnd && chan->TimeContext == context) {
            r = kChanAfterEnd;
            read = false;
        } else if (chan->Kind == 1 && chan->Older.read_status == kChanAfterEnd) {
            cur.time = chan->Previous.time;
            cur.value = chan->Previous.value;
            r = kChanAfterEnd;
            read = false;
        } else if (chan->HeldValid != 0) {
            cur = chan->HeldRecord;
            chan->HeldValid = 0;
            r = static_cast<int16_t>(cur.read_status);
            read = false;
        }
    } else {
        chan->Older.read_status = kChanNotReady;
        chan->Newest.read_status = kChanNotReady;
        chan->HeldValid = 0;
    }
    if (read && chan->PendingStatus == 0 && mode != 1 && static_cast<int32_t>(cur.time) <= 0) {
        r = kChanBeforeBegin;
        read = false;
    }
    if (read) {
        const bool notReadyOff = Settings().status_not_ready.Get() == 0;
        for (;;) {
            r = ReadNext(chan, mode);
            if (r == kChanNotReady && notReadyOff) continue;
            if (r == kChanOk || r == kChanGap) {
                if (!cur.type->IsFinite(cur.value)) {
                    cur.value = KeldaValue{};
                    r = kChanGap;
                    cur.read_status = kChanGap;
                }
                if (cur.time < 1) r = kChanNotReady;
            }
            if (r != kChanNotReady && mode == 1) {
                if (r == kChanOk && DataRec::Equals(cur, chan->LastReturned)) continue;
                if (r == kChanGap && chan->LastReturned.read_status == kChanGap) continue;
            }
            chan->LastReadResult = r;
            break;
        }
    }
    if (r != kChanNotReady) {
        // Errors too: a negative result is given again until the channel
        // is positioned anew.
        cur.read_status = static_cast<uint16_t>(r);
        chan->LastReturned = cur;
        chan->LastReturned.read_status = static_cast<uint16_t>(r);
        if (chan->Newest.read_status != kChanNotReady &&
            (chan->Newest.read_status != kChanAfterEnd || chan->Older.read_status == kChanNotReady))
            chan->Older = chan->Newest;
        chan->Newest = cur;
        chan->Newest.read_status = static_cast<uint16_t>(r);
        if (chan->Older.read_status == kChanNotReady) chan->Older = chan->Newest;
    }
    if (r == kChanOk || r == kChanGap) chan->LastGoodTime = cur.time;
    uint16_t st = r == kChanOk ? static_cast<uint16_t>(cur.status & 0xFFFF)
                               : static_cast<uint16_t>(cur.status & kStatusUtc);
    uint32_t t = cur.time;
    if (r == kChanAfterEnd) {
        DataLock lock;
        const VarWriteState* w = chan->Var->WriteState();
        if (w != nullptr && w->lastSample.time != 0) t = w->lastSample.time;
    }
    // The record's place in UTC, for the order of the next one.
    uint32_t order = 0;
    if (r == kChanOk || r == kChanGap)
        order = chan->StoredConvention == kConvLocal ? OrderedUtc(chan, cur.time) : cur.time;
    if (r >= 0) ToCallerTime(chan, &st, &t);
    if (order != 0) {
        chan->OrderUtc = order;
        chan->OrderMode = mode;
    }
    chan->TimeContext = context;
    *value = cur.value;
    if (type != nullptr) *type = cur.type;
    *time = t;
    if (status != nullptr) *status = st;
    return r;
}

int16_t CHAN::ReadRetry(CHAN* chan, int8_t mode, KeldaValue* value, const KeldaTypeClass** type,
                        uint32_t* time, uint16_t* status) {
    if (mode < -1 || mode > 1) return kChanErrArg2;
    if (chan->Kind == 1) {
        // Answers change a network channel's records on the link library's
        // thread under the data lock: the read takes them under it too.
        DataLock lock;
        return KeldaRead__(chan, mode, value, type, time, status);
    }
    int16_t r = kChanNotReady;
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = KeldaRead__(chan, mode, value, type, time, status);
        // The clock is asked only when the answer depends on it.
        if (r != kChanNotReady && chan->FirstTryTick != 0) return r;
        const uint32_t now = platform::GetTickCount();
        if (chan->FirstTryTick == 0) chan->FirstTryTick = now;
        if (r != kChanNotReady) return r;
        if (now - chan->FirstTryTick >= 10) {
            chan->FirstTryTick = 0;
            return r;
        }
    }
    return r;
}

// ---- records in a batch -----------------------------------------------------------------

namespace {

std::atomic<bool> g_recordBatches{true};
std::atomic<uint64_t> g_batchedRecords{0};

// KeldaRead__'s bookkeeping of one record it returns.
void NoteReturned(CHAN* chan, const DataRec& rec) {
    if (chan->Newest.read_status != kChanNotReady &&
        (chan->Newest.read_status != kChanAfterEnd || chan->Older.read_status == kChanNotReady))
        chan->Older = chan->Newest;
    chan->Newest = rec;
    if (chan->Older.read_status == kChanNotReady) chan->Older = chan->Newest;
}

// The one-record path's test that a decoded value is a number (not NaN,
// finite), by the value type's form.
[[gnu::always_inline]] inline bool IsNumber(NumberForm form, const KeldaTypeClass* type,
                                            const KeldaValue& v) {
    if (form == NumberForm::kInteger) return true;
    if (form == NumberForm::kDouble) return ((std::bit_cast<uint64_t>(v) >> 52) & 0x7FF) != 0x7FF;
    return !type->IsNaN(v) && type->IsFinite(v);
}

}  // namespace

NumberForm NumberFormOf(const KeldaTypeClass* type) {
    // The types of the codes' own table, whose classes keep the tests and
    // the conversion of the floating and the integer classes.
    if (type == nullptr) return NumberForm::kCall;
    const int code = type->Code();
    if (type != KeldaTypeClass::TypeOf(code)) return NumberForm::kCall;
    if (code == KT_FLOAT || code == KT_DOUBLE) return NumberForm::kDouble;
    if ((code >= KT_BYTE && code <= KT_DWORD) || code == KT_INT64) return NumberForm::kInteger;
    return NumberForm::kCall;
}

void SetRecordBatches(bool on) { g_recordBatches.store(on); }

uint64_t BatchedRecords() { return g_batchedRecords.load(); }

namespace {

// The record of a decoded sample as the one-record path returns it.
DataRec RecordOf(const PackSample& s, const KeldaTypeClass* type, uint32_t flag) {
    DataRec r;
    r.time = s.time;
    r.value = std::bit_cast<KeldaValue>(s.value);
    r.type = type;
    r.status = (s.status & ~kStatusUtc) | flag;
    r.read_status = kChanOk;
    return r;
}

// The decoded samples run[0..got) into sink.Put(index, time, value, type,
// status) up to the first one that needs another rule of the one-record path
// (see BatchOfRecords); *taken gets the samples taken, *heldLast whether a
// hold came before the last one. Returns the records put. kOnePeriod: a
// period of 1, whose grid is every second; kDoubles: form is kDouble.
template <bool kOnePeriod, bool kDoubles, class Sink>
[[gnu::always_inline]] inline int TakeSamples(Sink& sink, const PackSample* run, int got,
                                              int32_t max, uint32_t p, uint32_t limit,
                                              uint32_t last, const DataRec& prev,
                                              const KeldaTypeClass* type, NumberForm form,
                                              uint32_t flag, bool holds, int* taken,
                                              bool* heldLast) {
    // Times after last, at most the limit and below 2^31, by one unsigned
    // compare: t - last - 1 < top - last.
    const uint32_t top = std::min<uint32_t>(limit, INT32_MAX);
    *taken = 0;
    *heldLast = false;
    if (last >= top) return 0;
    uint32_t room = top - last;
    // Room for every sample and a hold before each: no count to test.
    const bool roomy = 2 * static_cast<int64_t>(got) <= max;
    uint32_t lastGrid = kOnePeriod ? last : Grid(last, p);
    const uint32_t first = last;
    // The sink in a local of its own: the records it stores cannot change
    // it, so it stays in registers. The loop keeps no more than it must:
    // the record a hold copies is the sample before (or prev), read again
    // where a hold is laid.
    Sink out = sink;
    int k = 0;  // decoded samples taken
    int m = 0;  // records put
    for (; k < got; ++k) {
        const PackSample& s = run[k];
        if (s.result != kChanOk || s.time - last - 1 >= room) break;
        const KeldaValue value = std::bit_cast<KeldaValue>(s.value);
        if (!IsNumber(kDoubles ? NumberForm::kDouble : form, type, value)) break;
        const uint32_t grid = kOnePeriod ? s.time : Grid(s.time, p);
        const bool hold = lastGrid + p < grid;
        if (!roomy && m + (hold && holds ? 2 : 1) > max) break;
        if (hold && holds) {
            if (k > 0) {
                const PackSample& b = run[k - 1];
                out.Put(m++, grid - p, std::bit_cast<KeldaValue>(b.value), type,
                        (b.status & ~kStatusUtc) | flag);
            } else {
                out.Put(m++, grid - p, prev.value, prev.type, prev.status);
            }
        }
        out.Put(m++, s.time, value, type, (s.status & ~kStatusUtc) | flag);
        room -= s.time - last;
        last = s.time;
        lastGrid = grid;
    }
    sink = out;
    *taken = k;
    if (k > 0) {
        const uint32_t before = k >= 2 ? run[k - 2].time : first;
        const uint32_t beforeGrid = kOnePeriod ? before : Grid(before, p);
        *heldLast = beforeGrid + p < (kOnePeriod ? last : Grid(last, p));
    }
    return m;
}

// A batch of records into sink.Put(index, time, value, type, status), each
// a good record (ReadSampleBatch).
template <class Sink>
int32_t BatchOfRecords(CHAN* chan, Sink& sink, int32_t max, int32_t decode, uint32_t end,
                       bool* whole, bool holds) {
    constexpr int kMost = 256;
    // Nothing decoded is nothing wasted.
    if (whole != nullptr) *whole = true;
    if (!g_recordBatches.load(std::memory_order_relaxed) || max <= 0 || decode <= 0) return 0;
    // Only from a good record just returned on the block the channel owns,
    // with nothing pending, held or synthesised, and times that go to the
    // caller as stored: there the one-record path would do no more than
    // decode and lay hold records. Anything else is its to do.
    const DataRec& cur = chan->Current;
    const DataRec& prev = chan->Previous;
    if (chan->Kind == 1 || chan->users.load() < 1 || chan->HeldValid != 0 ||
        chan->PendingStatus != 0 || chan->SyntheticState != 0 || chan->WalkFlags != 0 ||
        chan->FirstTryTick == 0 || chan->TimeContext != &ZoneLocal() || chan->BlockOwn == 0 ||
        chan->BlockStale != 0 || !chan->Buf || chan->Buf->Block().UsedLength() == 0 ||
        cur.read_status != kChanOk || prev.read_status != kChanOk || prev.time != cur.time ||
        chan->Cursor.rec.result == kChanNotReady || chan->Cursor.rec.time != cur.time)
        return 0;
    const bool utc = ConventionFlag(chan) != 0;
    if (chan->TimeShift != 0 || (utc && chan->CallerConvention == kConvLocal) ||
        (!utc && chan->CallerConvention == kConvUTC))
        return 0;
    const KeldaTypeClass* type = chan->Var->ValueType();
    if (type == nullptr || type->Code() == 0) return 0;
    const NumberForm form = NumberFormOf(type);
    constexpr bool kDoubles = Sink::kDoubles;
    if (kDoubles && form != NumberForm::kDouble) return 0;
    // At the end of the block's records the one-record path takes the end.
    if (chan->Cursor.pos >= static_cast<int>(chan->Buf->Block().UsedLength())) return 0;
    const uint32_t p = Period(chan);
    const uint32_t flag = ConventionFlag(chan);
    const int want = std::min<int32_t>(decode, kMost);
    const uint32_t limit = end != 0 ? end : UINT32_MAX;
    PackSample run[kMost];
    if (whole != nullptr) *whole = false;
    int32_t total = 0;
    // Block after block of the chain: a block taken by WalkToLinkedBlock is
    // fresh, its first record the one the one-record path's step into it
    // would find.
    for (bool fresh = false;; fresh = true) {
        RDSTAT scan = chan->Cursor;
        int status = kPackOk;
        const int got = scan.DecodeSamples(run, want, limit, &status);
        if (fresh && (got < 1 || run[0].time != chan->Buf->Block().BeginTime())) break;
        // The batch ends before the first record that needs another rule of
        // the one-record path: a gap, a time not after the last one, a value
        // that is no number, the end. A value held over grid points without
        // a record gets the hold record the one-record path lays before the
        // next one, at the grid point before it (given only with holds,
        // counted either way). The record before is the last one returned.
        bool heldLast = false;  // a hold came before the last record
        int k = 0;              // decoded samples taken
        Sink part = sink.From(total);
        const int m =
            p == 1 ? TakeSamples<true, kDoubles>(part, run, got, max - total, p, limit, prev.time,
                                                 prev, type, form, flag, holds, &k, &heldLast)
                   : TakeSamples<false, kDoubles>(part, run, got, max - total, p, limit,
                                                  prev.time, prev, type, form, flag, holds, &k,
                                                  &heldLast);
        if (m == 0) break;
        // Every record decoded taken and the block's records at their end:
        // the decoder stands where the one-record path would (its next step
        // finds the end again).
        const bool atEnd = k == got && got < want && status == kPackAfterEnd;
        if (!atEnd && (k < got || got < want || status != kPackOk)) {
            // The decoder went past the batch's end: the cursor takes the
            // accepted records alone, decoded once more.
            scan = chan->Cursor;
            if (scan.DecodeSamples(run, k, UINT32_MAX, &status) != k) break;
        }
        chan->Cursor = scan;
        if (fresh) {
            // The one-record path's step into the block, done.
            chan->BlockFirstTime = chan->Buf->Block().BeginTime();
            chan->WalkFlags = 0;
        }
        const DataRec newest = RecordOf(run[k - 1], type, flag);
        // The last two records the one-record path would have returned: the
        // hold before the newest, or the record before it.
        if (heldLast) {
            DataRec h = k >= 2 ? RecordOf(run[k - 2], type, flag) : prev;
            h.time = Grid(newest.time, p) - p;
            h.read_status = kChanOk;
            NoteReturned(chan, h);
        } else if (k >= 2) {
            NoteReturned(chan, RecordOf(run[k - 2], type, flag));
        }
        NoteReturned(chan, newest);
        chan->Current = newest;
        chan->Previous = newest;
        chan->LastReturned = newest;
        chan->LastReadResult = kChanOk;
        chan->LastGoodTime = newest.time;
        g_batchedRecords.fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
        total += m;
        if (whole != nullptr) *whole = atEnd;
        // On into the next block where its step is plain: the one-record
        // path steps into it from its begin, after the record in hand.
        if (!atEnd || total >= max || newest.time >= limit) break;
        if (!WalkToLinkedBlock(chan)) break;
        const DataBlk& next = chan->Buf->Block();
        if (next.UsedLength() == 0 || next.BeginTime() == chan->BlockFirstTime ||
            chan->Current.time > next.BeginTime())
            break;
    }
    return total;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline void PutSampleIn(uint8_t* slot, int32_t format, size_t size,
                                               uint32_t time, double value, uint32_t status,
                                               uint16_t readStatus) {
    if (format == 3) {
        KeldaSample64 s{};
        s.time = time;
        s.status = static_cast<uint16_t>(status);
        s.read_status = readStatus;
        s.value.SetDouble(value);
        std::memcpy(slot, &s, 16);
    } else {
        KeldaSample16 s{};
        s.time = time;
        s.value = platform::FloatBits(static_cast<float>(value));
        s.read_status = readStatus;
        s.status = static_cast<uint16_t>(status);
        std::memcpy(slot, &s, size);
    }
}

}  // namespace

void PutSample(uint8_t* slot, int32_t format, size_t size, uint32_t time, double value,
               uint32_t status, uint16_t readStatus) {
    PutSampleIn(slot, format, size, time, value, status, readStatus);
}

namespace {

// The caller's records hold the value as a double, the form the float and
// double types keep in memory: its bits go over as they are, with the time
// and the status in the first eight bytes (read status 0).
struct DoubleSink {
    static constexpr bool kDoubles = true;
    uint8_t* slots;
    // The sink of the records from index n on.
    DoubleSink From(int n) const { return DoubleSink{slots + 16 * static_cast<size_t>(n)}; }
    [[gnu::always_inline]] void Put(int i, uint32_t time, const KeldaValue& value,
                                    const KeldaTypeClass*, uint32_t status) {
        static_assert(sizeof(KeldaSample64) == 16 && offsetof(KeldaSample64, status) == 4 &&
                      offsetof(KeldaSample64, read_status) == 6 &&
                      offsetof(KeldaSample64, value) == 8 && kChanOk == 0);
        const uint64_t head = time | static_cast<uint64_t>(status & 0xFFFF) << 32;
        uint8_t* slot = slots + 16 * static_cast<size_t>(i);
        std::memcpy(slot, &head, 8);
        std::memcpy(slot + 8, &value, 8);
    }
};

// Any record format and value type: the value converted to a number.
struct AnySink {
    static constexpr bool kDoubles = false;
    uint8_t* slots;
    int32_t format;
    size_t size;
    const KeldaTypeClass* known;
    NumberForm form;
    AnySink From(int n) const {
        AnySink a = *this;
        a.slots += size * static_cast<size_t>(n);
        return a;
    }
    [[gnu::always_inline]] void Put(int i, uint32_t time, const KeldaValue& value,
                                    const KeldaTypeClass* type, uint32_t status) {
        if (type != known) {
            known = type;
            form = type != nullptr ? NumberFormOf(type) : NumberForm::kCall;
        }
        const double v = form == NumberForm::kDouble    ? value.Double()
                         : form == NumberForm::kInteger ? static_cast<double>(value.Int())
                         : type != nullptr              ? type->ToDouble(value)
                                                        : 0.0;
        PutSampleIn(slots + size * static_cast<size_t>(i), format, size, time, v, status, kChanOk);
    }
};

}  // namespace

int32_t ReadSampleBatch(CHAN* chan, void* samples, int32_t format, size_t size, int32_t max,
                        int32_t decode, uint32_t end, bool* whole, bool holds) {
    const KeldaTypeClass* type = chan->Var != nullptr ? chan->Var->ValueType() : nullptr;
    if (format == 3 && NumberFormOf(type) == NumberForm::kDouble && chan->Previous.type == type) {
        DoubleSink sink{static_cast<uint8_t*>(samples)};
        return BatchOfRecords(chan, sink, max, decode, end, whole, holds);
    }
    AnySink sink{static_cast<uint8_t*>(samples), format, size, nullptr, NumberForm::kCall};
    return BatchOfRecords(chan, sink, max, decode, end, whole, holds);
}

}  // namespace kelda
