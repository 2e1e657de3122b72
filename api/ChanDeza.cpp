// Aggregate reading of a channel: the request with its defaults, time
// conventions, incomplete tail and quality-free codes, and the source choice:
// stored aggregates of the asked interval, finer stored ones, a combination
// of other aggregates, or the channel's raw samples through its aggregate
// cache.
#include <algorithm>
#include <atomic>
#include <vector>

#include "api/Chan.h"
#include "api/DezaArc.h"
#include "api/DezaChanSource.h"
#include "api/DezaRead.h"
#include "common/Bremtime.h"
#include "engine/Aggregatorlink.h"
#include "engine/Aggrtask.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "variables/Var.h"

namespace kelda {
namespace {

constexpr int32_t kWrongType = -124;
constexpr int8_t kSourceRaw = 1;
constexpr int8_t kSourceArc = 4;

const char* SourceName(int8_t source) {
    return source == kSourceRaw ? "Raw" : source == kSourceArc ? "Arc" : "Interm";
}

std::string AggregateName(uint32_t code) {
    aggregator::IAggregatorApi* api = AggregatorApi();
    const char* name = api != nullptr ? api->GetAggregateName(code) : nullptr;
    return name != nullptr ? name : std::to_string(code);
}

// Codes whose stored records stand without the quality correction by the
// shares.
bool QualityKeptAsStored(uint32_t code) {
    switch (code) {
        case 0x80000001:
        case 0x80000002:
        case 0x80000004:
        case 0x80000005:
        case 11:
        case 12:
        case 13:
        case 19:
        case 20:
        case 21:
        case 22:
            return true;
        default:
            return false;
    }
}

constexpr uint32_t kNoValue = 0x200000;

bool HasValue(const DezaRecord& r) {
    return (r.status & (kDezaIncomplete | kNoValue)) == 0;
}
bool CompleteWithoutValue(const DezaRecord& r) {
    return (r.status & (kDezaIncomplete | kNoValue)) == kNoValue;
}

// Whether the first raw sample of [t, t + p) that is not bad comes after t:
// the values begin inside that period.
bool ValuesBeginInside(CHAN* chan, uint32_t t, uint32_t p) {
    DezaRawRecord raw[16];
    int32_t got = 0;
    if (CHAN::ReadRecs(chan, raw, 3, 16, &got, t, t + p, 0) < 0) return false;
    for (int32_t i = 0; i < std::clamp(got, 0, 16); ++i) {
        if (raw[i].result != 0 || (raw[i].status & 0xC0) == 0 || raw[i].time < t) continue;
        return raw[i].time > t;
    }
    return false;
}

// Without the shares, the plug-in weighs every finer stored record by its
// whole period. A finer period that had values only in part holds a value of
// less time: where the raw values begin inside it (after a finer period
// without a value), where they end inside it (a finer period without a value
// follows), or where some of its time was not good. The coarser periods
// holding such a finer one are computed again from the raw samples while
// these still cover them (complete, and not bad for want of data); the
// others stay as the finer records give them.
void RecomputePartlyCovered(CHAN* chan, uint32_t code, VarDeza* a, DezaRecord* records,
                            uint32_t beg, uint32_t interval, int32_t n) {
    const uint32_t p = a->PeriodSeconds();
    if (p == 0 || interval % p != 0 || beg < p || n <= 0) return;
    const int32_t k = static_cast<int32_t>(interval / p);
    const int32_t chunk = std::max(1, 1440 / k);
    std::vector<uint8_t> partly(static_cast<size_t>(n), 0);
    std::vector<DezaRecord> finer;
    for (int32_t c0 = 0; c0 < n; c0 += chunk) {
        const int32_t c = std::min(chunk, n - c0);
        if (std::none_of(records + c0, records + c0 + c, HasValue)) continue;
        // One finer period either side for the neighbours of the edge ones.
        const int32_t m = c * k + 2;
        finer.assign(static_cast<size_t>(m), DezaRecord{});
        const uint32_t from = beg + interval * static_cast<uint32_t>(c0) - p;
        if (ReadAggregateFromArc(chan, a, finer.data(), from, m) < 0) return;
        for (int32_t i = 0; i < c; ++i) {
            if (!HasValue(records[c0 + i])) continue;
            for (int32_t j = 1 + i * k; j < 1 + (i + 1) * k; ++j) {
                const DezaRecord& f = finer[static_cast<size_t>(j)];
                if (HasValue(f) &&
                    ((f.status & 0xC0) != 0xC0 ||
                     CompleteWithoutValue(finer[static_cast<size_t>(j + 1)]) ||
                     (CompleteWithoutValue(finer[static_cast<size_t>(j - 1)]) &&
                      ValuesBeginInside(chan, f.time, p)))) {
                    partly[static_cast<size_t>(c0 + i)] = 1;
                    break;
                }
            }
        }
    }
    const auto first = std::find(partly.begin(), partly.end(), 1);
    if (first == partly.end()) return;
    const int32_t lo = static_cast<int32_t>(first - partly.begin());
    const int32_t hi = static_cast<int32_t>(partly.rend() - std::find(partly.rbegin(), partly.rend(), 1));
    const int32_t m = hi - lo;
    std::vector<DezaRecord> raw(static_cast<size_t>(m));
    int32_t got = 0;
    // This raw read mends complete periods only: the request's incomplete
    // tail is still to be read again from the raw samples so far.
    const uint8_t rebuilt = chan->Deza ? chan->Deza->rebuilt : 0;
    const int32_t r = CHAN::ReadAggregateFromRaw(chan, code, nullptr, raw.data(), m,
                                                 beg + interval * static_cast<uint32_t>(lo),
                                                 interval, m, &got, kSourceRaw);
    if (chan->Deza) chan->Deza->rebuilt = rebuilt;
    if (r < 0) return;
    for (int32_t i = 0; i < std::clamp(got, 0, m); ++i) {
        const DezaRecord& x = raw[static_cast<size_t>(i)];
        DezaRecord& r = records[lo + i];
        if (partly[static_cast<size_t>(lo + i)] == 0 || x.time != r.time ||
            (x.status & kDezaIncomplete) != 0 || (x.status & 0xC0) == 0)
            continue;
        r = x;
    }
}

DezaCache& CacheOf(CHAN* chan) {
    // Made under the data lock: the idle release looks at it from the
    // data-acquisition thread.
    if (!chan->Deza) {
        DataLock data;
        chan->Deza = std::make_unique<DezaCache>();
    }
    return *chan->Deza;
}

// The data-acquisition thread runs the idle release every second.
[[maybe_unused]] const bool g_idleReleaseInstalled =
    (Hooks().release_idle_caches = &ReleaseIdleDezaCaches, true);

}  // namespace

void ReleaseIdleDezaCaches() {
    DataLock data;
    const uint32_t now = platform::GetTickCount();
    for (CHAN* c = FirstChannel(); c != nullptr; c = c->NextChannel) {
        if (c->users.load() < 1 || !c->Deza) continue;
        const bool diagnostics = c->DezaDiag != 0;
        c->Deza->ReleaseIdle(now, diagnostics ? ChanName(c).c_str() : nullptr, diagnostics);
    }
}

int32_t CHAN::ReadAggregateFromRaw(CHAN* chan, uint32_t code, VAR* aggVar, DezaRecord* records,
                                   int32_t size, uint32_t beg, uint32_t interval, int32_t recs,
                                   int32_t* produced, int8_t source) {
    if (beg == 0) beg = chan->NextDezaBegin;
    if (interval == 0) interval = chan->LastDezaInterval;
    recs = std::max(recs, 0);
    const int32_t n = std::max(std::min(size, recs), 0);
    if (aggVar == nullptr && source != kSourceRaw) {
        DataLock data;
        if (chan->Var != nullptr)
            aggVar = chan->Var->FindAggregate(code, beg, interval, static_cast<int>(source));
    }
    if (VarDeza* a = AsVarDeza(aggVar)) {
        int32_t r = 0;
        if (a->PeriodSeconds() == interval) {
            if ((chan->QualityLimit1 >= 1.0 && chan->QualityLimit2 >= 1.0) ||
                QualityKeptAsStored(code))
                r = ReadAggregateFromArc(chan, a, records, beg, n);
            else
                r = ReadAggregateFromArcWithQuality(chan, a, records, beg, interval, n);
        } else {
            r = ReadAggregateFromIntermediateArc(chan, code, a, records, beg, interval, n);
            if (r >= 0 && !IntermediateReadsShares(code, a))
                RecomputePartlyCovered(chan, code, a, records, beg, interval, n);
        }
        if (produced != nullptr) *produced = n;
        return r;
    }
    const double progress = chan->ProgressCounterValue;
    int32_t r = -1;
    if (source != kSourceRaw)
        r = ReadDependentAggregate(chan, code, records, beg, interval, n, source);
    if (r >= 0) {
        if (produced != nullptr) *produced = n;
        return r;
    }
    std::atomic_ref<double>(chan->ProgressCounterValue).store(progress, std::memory_order_relaxed);
    DezaCache& cache = CacheOf(chan);
    cache.name = ChanName(chan);
    cache.codes = chan->AggregateCodes;
    // A code the channel was not opened for still gets its answer.
    if (std::find(cache.codes.begin(), cache.codes.end(), code) == cache.codes.end()) {
        cache.codes.push_back(code);
        cache.Release();
    }
    cache.goodLimit = chan->QualityLimit1;
    cache.badLimit = chan->QualityLimit2;
    ChanRawSource raw(chan);
    const int32_t index = cache.Get(raw, beg, interval, recs);
    if (chan->DezaDiag != 0)
        LogMessage(kLevelInfo,
                   "ReadAggregateFromRaw(%hs, %s, beg=%hsZ, int=%hs, recs=%d from %d of %d)",
                   AggregateName(code), ChanVarName(chan), ArcTimeToTextA(beg),
                   DurationToTextA(static_cast<int32_t>(interval)), n, index, index + recs);
    r = index;
    int32_t count = 0;
    if (index >= 0) {
        r = FillFromAggregation(cache.object, code, records, index, n);
        cache.lastUse = platform::GetTickCount();
        count = n;
    }
    if (produced != nullptr) *produced = count;
    return r;
}

int32_t CHAN::ReadAggregate(CHAN* chan, uint32_t code, VAR* aggVar, DezaRecord* records,
                            int32_t size, uint32_t beg, uint32_t interval, int32_t recs,
                            int32_t* produced, int8_t source) {
    VAR* var = chan->Var;
    if (var == nullptr || !VAR::Trusted(var) || var->TypeCode() == 0) {
        if (produced != nullptr) *produced = 0;
        LogMessage(kLevelInfo, "Wrong variable %s type in ReadAggregate!", ChanVarName(chan));
        return kWrongType;
    }
    DezaCache& cache = CacheOf(chan);
    DezaUser user(cache);
    cache.rebuilt = 0;
    if (chan->DezaDiag != 0) {
        const char conv[2] = {TimeConventionChar(chan->CallerConvention), 0};
        LogMessage(
            kLevelInfo,
            "ReadAggregate(%s, %hs, size=%d, beg=%hs%hs, int=%s, recs=%d, prog=%.0lf%%) From%hs "
            "GoodLimit=%4.2lf BadLimit=%4.2lf",
            ChanVarName(chan), AggregateName(code), size, ArcTimeToTextA(beg), conv,
            DurationToTextA(static_cast<int32_t>(interval)), recs,
            100.0 * chan->ProgressCounterValue, SourceName(source), chan->QualityLimit1,
            chan->QualityLimit2);
    }
    cache.cancel.store(0);
    const bool qualityFree = DezaQualityFree(code);
    if (beg == 0)
        beg = chan->NextDezaBegin;
    else if (chan->CallerConvention == kConvLocal)
        beg = UniTime{beg, kConvLocal}.ToUTC().time;
    if (interval == 0) interval = chan->LastDezaInterval;
    recs = std::max(recs, 0);
    const int32_t n = std::max(std::min(recs, size), 0);

    const uint8_t convention = chan->CallerConvention;
    chan->CallerConvention = kConvUTC;
    int32_t count = 0;
    int32_t r = ReadAggregateFromRaw(chan, code, aggVar, records, size, beg, interval, recs, &count,
                                     source);
    count = std::clamp(count, 0, n);
    // Incomplete periods at the end: where raw samples reach into them, they
    // are computed again from the raw samples (stored aggregates lag behind
    // the raw data until the next refresh).
    for (int pass = 0;; ++pass) {
        const int32_t first = CutIncompleteTail(records, &count);
        cache.firstIncomplete = first < count ? first : kDezaNoIncomplete;
        if (pass > 2 || cache.rebuilt != 0 || first >= n || cache.refreshChannel != 0) break;
        // The slot's place on the grid: a record without a value has time 0.
        const uint32_t at = beg + interval * static_cast<uint32_t>(first);
        uint32_t horizon = 0;
        {
            DataLock data;
            horizon = var->NextTimeUtc();
        }
        // No raw sample reaches the period: a further pass would find the same.
        if (at >= horizon) break;
        if (pass > 0) {
            DataLock data;
            cache.Release();
        }
        // Read by the network server for progress answers while this runs.
        const double progress = n > 0 ? static_cast<double>(first) / n : 0.0;
        std::atomic_ref<double>(chan->ProgressCounterValue).store(progress, std::memory_order_relaxed);
        int32_t more = 0;
        const int32_t r2 = ReadAggregateFromRaw(chan, code, nullptr, records + first, size - first,
                                                at, interval, n - first, &more, kSourceRaw);
        {
            DataLock data;
            if (DezaTask* task = CurrentDezaTask()) task->Request(var);
        }
        more = std::clamp(more, 0, n - first);
        if (more > 0) {
            r = r2;
            count = first + more;
        }
    }
    chan->CallerConvention = convention;

    if (qualityFree) ApplyQualityFree(records, count);
    // Every record handed back, not only those counted as produced: the
    // caller reads all n of them.
    if (chan->CallerConvention == kConvLocal) {
        for (int32_t i = 0; i < n; ++i) {
            records[i].time = UniTime{records[i].time, kConvUTC}.ToLocal().time;
            records[i].status &= ~0x4000u;
        }
    }
    chan->LastDezaCode = code;
    chan->NextDezaBegin = beg + interval * static_cast<uint32_t>(count);
    chan->DezaRemaining = recs - count;
    chan->LastDezaInterval = interval;
    if (cache.refreshChannel != 0) {
        if (DezaTask* task = CurrentDezaTask()) {
            if (interval < 3600)
                task->CountMinute(count);
            else
                task->CountHour(count);
        }
    }
    if (produced != nullptr) *produced = count;
    if (chan->DezaDiag != 0) {
        if (count > 0) {
            const DezaRecord& a = records[0];
            const DezaRecord& z = records[count - 1];
            LogMessage(kLevelInfo,
                       "ReadAggregate: %s %s %hs recs=%d stat=%d [0]={%hs, %08X, %lf} [%d]={%hs, "
                       "%08X, %lf}",
                       ChanVarName(chan), DurationToTextA(static_cast<int32_t>(interval)),
                       AggregateName(code), count, r, ArcTimeToTextA(a.time), a.status, a.value,
                       count - 1, ArcTimeToTextA(z.time), z.status, z.value);
        } else {
            LogMessage(kLevelInfo, "ReadAggregate: %s %s %hs recs=%d stat=%d", ChanVarName(chan),
                       DurationToTextA(static_cast<int32_t>(interval)), AggregateName(code), count,
                       r);
        }
    }
    return r;
}

int32_t CHAN::ReadAggregate(CHAN* chan, uint32_t code, void* records, uint32_t begin,
                            uint32_t interval, int32_t count) {
    return ReadAggregate(chan, code, nullptr, static_cast<DezaRecord*>(records), count, begin,
                         interval, count, nullptr, kSourceArc);
}

}  // namespace kelda
