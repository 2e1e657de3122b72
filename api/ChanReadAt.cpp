#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>

#include "api/Chan.h"
#include "api/ChanDb.h"
#include "api/ChanRead.h"
#include "engine/Settings.h"
#include "network/AnswerSignal.h"
#include "platform/Clock.h"
#include "platform/NumConv.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "variables/Var.h"

namespace kelda {

namespace {

bool Valid(uint16_t r) { return r == kChanOk || r == kChanGap; }

int16_t Give(const DataRec& rec, KeldaValue* value, const KeldaTypeClass** type,
             uint32_t* status) {
    *value = rec.value;
    if (type != nullptr) *type = rec.type;
    *status = rec.status;
    return static_cast<int16_t>(rec.read_status);
}

}  // namespace

int16_t CHAN::Interpolate(CHAN* chan, uint32_t t, KeldaValue* value, const KeldaTypeClass** type,
                          uint32_t* status) {
    const DataRec& a = chan->Older;
    const DataRec& b = chan->Newest;
    *value = KeldaValue{};
    if (type != nullptr) *type = chan->Var->ValueType();
    *status = 0;
    if (b.read_status == kChanOk && b.time == t) return Give(b, value, type, status);
    if (a.read_status == kChanOk && a.time == t) return Give(a, value, type, status);
    const uint16_t rb = b.read_status;
    if (rb == kChanNotReady || rb == kChanBeforeBegin || rb == kChanNoData)
        return static_cast<int16_t>(rb);
    try {
        const int64_t p = chan->Var->Period() < 1 ? 1 : chan->Var->Period();
        const int64_t tt = t;
        int64_t ta = Valid(a.read_status) ? a.time : 0;
        const int64_t tb = Valid(rb) ? b.time : 0;
        const int64_t ga = ta - ta % p;
        const int64_t gb = tb - tb % p;
        const bool aValid = Valid(a.read_status), bValid = Valid(rb);
        const uint8_t mode = chan->InterpolationMode;
        if (aValid && bValid) {
            if (tt < ta) return kChanBeforeBegin;
            if (tt > tb) return kChanAfterEnd;
            if (ga < gb - p) {
                // The older value holds up to the grid point before the newer.
                if (tt <= gb - p) return Give(a, value, type, status);
                ta = gb - p;
            }
            if (mode == 1) return Give(a, value, type, status);
            if (mode == 2) return Give(b, value, type, status);
            if (mode == 3) return Give(tt - ta < tb - tt ? a : b, value, type, status);
            if (ta == tb) return Give(b, value, type, status);
            const double va = a.type->ToDouble(a.value);
            const double vb = b.type->ToDouble(b.value);
            const double v = va + static_cast<double>(tt - ta) * (vb - va) /
                                      static_cast<double>(tb - ta);
            if (!std::isfinite(v)) throw std::range_error("not a finite value");
            a.type->FromDouble(value, v);
            if (type != nullptr) *type = a.type;
            *status = (b.status & 0xC0) < (a.status & 0xC0) ? b.status : a.status;
            return static_cast<int16_t>(rb);
        }
        if (aValid) {
            if (tt >= ta && ((mode == 1 && tt < ga + p) || (mode == 3 && tt < ga + p - p / 2)))
                return Give(a, value, type, status);
            return Give(b, value, type, status);
        }
        if (tt <= tb && ((mode == 2 && tt > gb - p) || (mode == 3 && tt >= gb - p / 2)))
            return Give(b, value, type, status);
        return Give(a, value, type, status);
    } catch (const std::exception& e) {
        LogMessage(kLevelError1, "Error %s of interpolation of %s", e.what(), ChanName(chan));
    } catch (...) {
        LogMessage(kLevelError1, "Error %s of interpolation of %s", "Unknown", ChanName(chan));
    }
    ResetFpuControl();
    *value = KeldaValue{};
    return -125;
}

int16_t CHAN::ReadAt(CHAN* chan, uint32_t time, KeldaValue* value, const KeldaTypeClass** type,
                     uint16_t* status) {
    const auto last = static_cast<int16_t>(chan->Current.read_status);
    if (last < 0) return last;
    *value = KeldaValue{};
    if (type != nullptr) *type = chan->Var->ValueType();
    // In the stored convention as the seek takes it, through the time shift.
    const uint32_t stored = CallerToStored(chan, time);
    if (stored != chan->ReadAtTime) {
        chan->ReadAtTime = stored;
        chan->ReadAtSeeked = 0;
    }
    const uint32_t p = chan->Var->Period() < 1 ? 1u : static_cast<uint32_t>(chan->Var->Period());
    int16_t result = kChanNoData;
    uint32_t st = 0;
    int notReady = 0;
    bool bracket = false;
    for (int pass = 0; !bracket; ++pass) {
        const DataRec& n = chan->Newest;
        bool seek = false;
        switch (n.read_status) {
            case kChanOk:
            case kChanGap:
                if (n.time < stored && stored - n.time > 10 * p && chan->ReadAtSeeked == 0)
                    seek = true;
                else if (n.time >= stored)
                    bracket = true;
                break;
            case kChanNoData:
                *value = KeldaValue{};
                return kChanNoData;
            case kChanBeforeBegin:
                break;
            case kChanAfterEnd:
                if (chan->ReadAtSeeked == 0)
                    seek = true;
                else if (pass > 0)
                    bracket = true;
                break;
            case kChanNotReady:
                *value = KeldaValue{};
                break;
            case kChanRefreshDisplay:
                seek = true;
                break;
            default:
                *value = KeldaValue{};
                if (status != nullptr) *status = 0;
                return kChanNoData;
        }
        if (bracket) {
            const DataRec& o = chan->Older;
            if (chan->ReadAtSeeked == 0 &&
                (o.read_status == kChanAfterEnd || (Valid(o.read_status) && o.time > stored))) {
                bracket = false;
                seek = true;
            } else {
                break;
            }
        }
        if (seek) {
            const int16_t sr = Seek(chan, time, 0);
            if (sr < 0) return sr;
            chan->ReadAtSeeked = 1;
        }
        // The channel's own calls: the inner steps write no trace lines.
        KeldaValue v{};
        uint32_t t = 0;
        const int16_t r = ReadRetry(chan, 1, &v, nullptr, &t, nullptr);
        if (r < 0) return r;
        notReady = r == kChanNotReady ? notReady + 1 : 0;
        if (notReady >= 2) {
            result = kChanNotReady;
            *value = KeldaValue{};
            if (status != nullptr) *status = chan->CallerConvention == kConvUTC ? kStatusUtc : 0;
            return result;
        }
    }
    result = Interpolate(chan, stored, value, type, &st);
    if (result != kChanOk) st &= ~0xFFFFu;
    if (chan->CallerConvention == kConvUTC)
        st |= kStatusUtc;
    else
        st &= ~static_cast<uint32_t>(kStatusUtc);
    if (status != nullptr) *status = static_cast<uint16_t>(st);
    return result;
}

int16_t CHAN::ReadLastValid(CHAN* chan, uint32_t time, uint16_t quality, uint32_t* recTime,
                            uint32_t* duration, uint32_t* status, KeldaValue* value) {
    const uint32_t q = quality & 0xC0u;
    if (time != 0) {
        const int16_t sr = Seek(chan, time, 0);
        if (sr < 0) return sr;
    }
    if (chan->Kind != 1 && chan->Var != nullptr &&
        (chan->Var->Kind() == 'B' || chan->Var->Kind() == 'P'))
        return ReadLastValidDb(chan, time != 0 ? CallerToStored(chan, time) : 0, q, recTime,
                               duration, status, value);
    bool taken = false;
    DataRec rec;
    int16_t r = kChanNotReady;
    auto good = [&](const DataRec& d, int16_t res) {
        return res == kChanOk && (d.status & 0xC0u) >= q && (time == 0 || d.time <= time);
    };
    // Backwards to the last good record at or before the time.
    uint32_t seen = 0;
    for (int tries = 0; tries < 50;) {
        DataRec d;
        uint16_t st = 0;
        r = ReadRetry(chan, -1, &d.value, &d.type, &d.time, &st);
        d.status = st;
        if (r < 0) return r;
        if (r == kChanNotReady || (seen != 0 && d.time > seen)) {
            ++tries;
            if (r == kChanNotReady) continue;
        }
        if (r == kChanNoData || r == kChanBeforeBegin) break;
        seen = d.time;
        if (good(d, r)) {
            rec = d;
            taken = true;
            break;
        }
    }
    // Forwards: the first record after it ends its validity; a later good
    // one at or before the time is taken instead. Every pass is bounded.
    uint32_t validEnd = 0;
    seen = 0;
    for (int tries = 0; tries < 50;) {
        DataRec d;
        uint16_t st = 0;
        r = ReadRetry(chan, 1, &d.value, &d.type, &d.time, &st);
        d.status = st;
        if (r < 0) return r;
        if (r == kChanNotReady) {
            ++tries;
            continue;
        }
        if (seen != 0 && d.time < seen) ++tries;
        seen = d.time;
        const bool end = r == kChanNoData || r == kChanAfterEnd;
        if (!end && taken && d.time <= rec.time) {
            ++tries;  // the taken record itself again
            continue;
        }
        if (good(d, r)) {
            rec = d;
            taken = true;
            continue;
        }
        if (validEnd == 0 && (r == kChanOk || r == kChanGap || end)) validEnd = d.time;
        if (end) break;
        if (time != 0 && d.time > time) break;
    }
    if (r == kChanNotReady) r = kChanBeforeBegin;
    if (taken) r = kChanOk;
    *recTime = taken ? rec.time : time;
    *duration = taken && validEnd > rec.time ? validEnd - rec.time : 0;
    *status = taken ? rec.status : 0;
    if (r != kChanOk) *status |= 0x200000u;
    *value = taken ? rec.value : KeldaValue{};
    return r;
}

HeldSample ReadHeldSample(CHAN* chan, uint32_t time, uint16_t quality) {
    HeldSample out;
    uint32_t t = 0, duration = 0, status = 0;
    KeldaValue v{};
    CHAN::ReadLastValid(chan, time, quality, &t, &duration, &status, &v);
    out.value = chan->Var->ValueType()->ToDouble(v);
    constexpr int64_t kTicks = 10000000;
    out.time = t == 0 ? 0 : static_cast<int64_t>(t) * kTicks + 119600064000000000LL;
    out.duration = static_cast<int64_t>(duration) * kTicks;
    out.status = status;
    return out;
}

namespace {

class ChannelRestore final : public RestoreReader {
public:
    int32_t ReadLast(const VAR& var, uint32_t* time, KeldaValue* value,
                     uint32_t* status) override {
        CHAN* chan = nullptr;
        {
            FileLock files;
            DataLock data;
            chan = Open(const_cast<VAR*>(&var), 0);
        }
        if (chan == nullptr) return kChanErrNoVariable;
        chan->CallerConvention = kConvUTC;
        uint32_t duration = 0;
        const int16_t r = CHAN::ReadLastValid(chan, 0, 0, time, &duration, status, value);
        ChanClose(chan);
        return r == kChanOk ? 0 : 1;
    }
};

}  // namespace

RestoreReader* ChannelRestoreReader() {
    static ChannelRestore reader;
    return &reader;
}

// The variables' restore reads through a channel; the variables sit below the
// channels, so the reader is handed down when the library loads.
namespace {
[[maybe_unused]] const bool g_restoreReaderInstalled =
    (SetRestoreReader(ChannelRestoreReader()), true);
}  // namespace

namespace {

// Records of a batch read at a time: at most, and at least when asked.
constexpr int32_t kBatch = 256;
constexpr int32_t kBatchLeast = 8;

// One record into the caller's array. The caller's records carry the value as
// a number (f64 or f32), whatever the variable's own value type: not the
// stored form.
void PutRecord(uint8_t* slot, int32_t format, size_t size, const DataRec& rec) {
    PutSample(slot, format, size, rec.time,
              rec.type != nullptr ? rec.type->ToDouble(rec.value) : 0.0, rec.status,
              rec.read_status);
}

}  // namespace

int16_t CHAN::ReadRecs(CHAN* chan, void* samples, int32_t format, int32_t max, int32_t* count,
                       uint32_t begin, uint32_t end, uint8_t keepAfterEnd, bool storedSamples) {
    chan->MoreData = 0;
    int32_t n = 0;
    *count = 0;
    if (begin != 0) {
        chan->HeldValid = 0;
        const int16_t r = Seek(chan, begin, 0);
        if (r < 0) return r;
    }
    const size_t size = format == 3 ? 16 : format == 2 ? 12 : 10;
    auto* out = static_cast<uint8_t*>(samples);
    int16_t result = kChanNotReady;
    const uint32_t start = platform::GetTickCount();
    bool outOfTime = false;
    int32_t span = kBatchLeast;
    uint32_t headTime = 0;  // of the record in the array's first slot
    // A network channel's records change under the data lock as answers
    // come: its run of records is read under one holding of it, given up
    // only to wait for the next answers. Its reader counts as one that asks
    // for block after block, for the client to gather their questions.
    std::optional<ReaderScope> netReader;
    struct Hold {
        bool held = false;
        ~Hold() {
            if (held) DataRelease();
        }
    } netLock;
    if (chan->Kind == 1) {
        netReader.emplace();
        DataTake();
        netLock.held = true;
    }
    while (n < max) {
        if (StopPhase() > 0) break;
        // Runs of plain records through the batch decoder; the head record
        // of a read with a begin is the one-record path's to place.
        if (chan->HeldValid == 0 && (begin == 0 || n >= 2)) {
            // A batch cut short decodes records it does not keep: its size
            // follows the length of the runs found.
            const int32_t want = std::min(max - n, span);
            bool whole = false;
            const int32_t k = ReadSampleBatch(chan, out + size * static_cast<size_t>(n), format,
                                              size, max - n, want, end, &whole, !storedSamples);
            // A batch that ran to the end of its block, or was not the
            // decoder's to take, wasted nothing.
            if (!whole)
                span = k >= want ? std::min(2 * span, kBatch) : std::max(kBatchLeast, 2 * k);
            if (k > 0) {
                n += k;
                result = kChanOk;
                continue;
            }
        }
        DataRec rec = chan->Current;
        // Taken before the read: an answer applied after it wakes the wait.
        const uint32_t answers = chan->Kind == 1 ? AnswersApplied() : 0;
        {
            // The record held back by the last call comes first, through the
            // sequential read, which converts it like any other.
            uint16_t st = 0;
            result = ReadRetry(chan, 1, &rec.value, &rec.type, &rec.time, &st);
            rec.status = st;
            rec.read_status = static_cast<uint16_t>(result);
            // A hold record is a good result whose real record waits behind it.
            if (storedSamples && result == kChanOk && chan->SyntheticState == 2) continue;
        }
        if (result != kChanOk && (rec.status & 0xC0) != 0) rec.status = kStatusUtc;
        if (result == kChanNotReady) {
            if (platform::GetTickCount() - start > 10000) {
                outOfTime = true;
                break;
            }
            // A network channel's next answer comes from the link library's
            // thread: wait for it instead of spinning. The answer to this
            // channel ends the wait; the time limit only catches what changes
            // it otherwise (a description, a lost link). A short limit would
            // have every waiting reader of many channels try again and again
            // for nothing, fighting over the data lock.
            if (chan->Kind == 1) WaitForChannelAnswer(answers, 10, chan);
            continue;
        }
        const bool after = end != 0 && rec.time > end && result >= 0;
        if (after) {
            // Held as the channel has it: in the stored convention.
            chan->HeldRecord = chan->Current;
            chan->HeldRecord.read_status = static_cast<uint16_t>(result);
            chan->HeldValid = 1;
            if (keepAfterEnd == 0) break;
        }
        if (result == kChanOk || result == kChanGap || result == kChanAfterEnd) {
            // The array begins with the last record at or before the begin;
            // for a count of the stored samples, with every record at it.
            const bool replace = begin != 0 && n == 1 && result != kChanAfterEnd &&
                                 rec.time <= begin && (!storedSamples || headTime < begin);
            const int32_t slotIndex = replace ? 0 : n;
            PutRecord(out + size * static_cast<size_t>(slotIndex), format, size, rec);
            if (slotIndex == 0) headTime = rec.time;
            if (result != kChanAfterEnd && !replace) ++n;
        }
        if (result == kChanAfterEnd || result == kChanNoData || result < 0 || after) break;
    }
    if (n >= max || outOfTime) chan->MoreData = 1;
    *count = n;
    return result;
}

}  // namespace kelda
