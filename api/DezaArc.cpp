#include "api/DezaArc.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "api/Chan.h"
#include "api/DezaRead.h"
#include "common/Bremtime.h"
#include "engine/Aggregatorlink.h"
#include "engine/Settings.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "variables/Grp.h"
#include "variables/VarDeza.h"

namespace kelda {
namespace {

constexpr int32_t kOpenFailed = -109;
constexpr int32_t kStatusEnd = 3;  // "Attempt to read after archives end"
constexpr int32_t kBlock = 1440;
// The record-block reads hand every value over as f64, whatever the stored
// variable's value type.
constexpr int32_t kF64 = 13;

uint64_t FileTimeOf(uint32_t s) {
    return s == 0 ? 0 : s * aggregator::kTicksPerSecond + aggregator::kFileTimeOf1980;
}

std::string AggregateName(uint32_t code) {
    aggregator::IAggregatorApi* api = AggregatorApi();
    const char* name = api != nullptr ? api->GetAggregateName(code) : nullptr;
    return name != nullptr ? name : std::to_string(code);
}

bool VarDiagnostics(const VAR* var) {
    return var == nullptr || var->DebugSwitch();
}

// The per-record lines of a diagnosed read.
void LogRecords(const CHAN* chan, const DezaRecord* records, int32_t n) {
    if (chan->DezaDiag == 0 || !VarDiagnostics(chan->Var) || Settings().deza_diag_level.Get() < 0)
        return;
    for (int32_t i = 0; i < n; ++i) {
        const char zone = (records[i].status & aggregator::kStatusUtc) != 0 ? 'Z' : 'L';
        LogMessage(kLevelDebugBit | kLevelInfo, "  %s%c  %08X  %lf",
                   ArcTimeToTextA(records[i].time), zone, records[i].status, records[i].value);
    }
}

// The stored records of an aggregate variable through an inner channel.
class InnerChanSource final : public DezaBlockSource {
public:
    explicit InnerChanSource(CHAN* inner) : inner_(inner) {}
    int32_t ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                      int32_t* got, bool* more) override {
        const int16_t r = CHAN::ReadRecs(inner_, records, 3, max, got, begin, end, 0);
        *more = inner_->MoreData != 0;
        return r;
    }

private:
    CHAN* inner_;
};

const std::atomic<uint8_t>* CancelOf(const CHAN* chan) {
    return chan->Deza ? &chan->Deza->cancel : nullptr;
}

bool Cancelled(const CHAN* chan) {
    return chan->Deza && chan->Deza->cancel.load() != 0;
}

// Slot words of a stored aggregate without a record: not complete yet, and
// complete without a value.
constexpr uint32_t kSlotOpen = 0x1284000;
constexpr uint32_t kSlotNoValue = 0x284000;

// The time of the first slot from beg on that a stored record of a covers
// (0 when none of the n slots is covered, or the read fails). Nothing is
// stored at or before the slots ahead of it, and a is written forward only:
// they are over, without a value (before its archive's beginning, as on a
// day with no file of its own).
uint32_t FirstStoredSlot(CHAN* chan, VarDeza* a, uint32_t beg, int32_t n) {
    const uint32_t p = a->PeriodSeconds();
    std::vector<DezaRecord> block(static_cast<size_t>(std::clamp(n, 0, kBlock)));
    for (uint32_t cursor = beg; n > 0 && StopPhase() == 0 && !Cancelled(chan);) {
        const int32_t size = std::min(n, kBlock);
        if (ReadAggregateFromArc(chan, a, block.data(), cursor, size) < 0) return 0;
        for (int32_t i = 0; i < size; ++i)
            if (block[static_cast<size_t>(i)].status != kSlotOpen)
                return block[static_cast<size_t>(i)].time;
        n -= size;
        cursor += static_cast<uint32_t>(size) * p;
    }
    return 0;
}

struct FirstStored {
    bool searched = false;
    uint32_t time = 0;
};

// Closes the slots ahead of a's first stored record: left open, they would
// hold back every coarser period after them. Where nothing stored is found,
// all stay open (the records may not be readable yet).
void CloseSlotsBeforeArchive(CHAN* chan, VarDeza* a, DezaRecord* block, int32_t size, uint32_t beg,
                             int32_t n, FirstStored* first) {
    if (size <= 0 || block[0].status != kSlotOpen) return;
    if (!first->searched) *first = {true, FirstStoredSlot(chan, a, beg, n)};
    for (int32_t i = 0; i < size && block[i].time < first->time; ++i)
        if (block[i].status == kSlotOpen) block[i].status = kSlotNoValue;
}

}  // namespace

VarDeza* AsVarDeza(VAR* var) {
    if (var == nullptr || var->Group() == nullptr || var->Group()->KindByte() != GRP::kDeza)
        return nullptr;
    return dynamic_cast<VarDeza*>(var);
}

int32_t ReadAggregateFromArc(CHAN* chan, VarDeza* a, DezaRecord* records, uint32_t beg, int32_t n) {
    n = std::max(n, 0);
    const uint32_t p = a->PeriodSeconds();
    const uint32_t g = a->Code();
    if (chan->DezaDiag != 0)
        LogMessage(kLevelInfo, "ReadAggregateFromArc(%s, b=%hsZ, r=%d, prog=%.0lf%%)",
                   ChanVarName(chan), ArcTimeToTextA(beg), n, 100.0 * chan->ProgressCounterValue);
    PrefillArcSlots(records, n, beg, p, g);
    CHAN* inner = nullptr;
    {
        FileLock files;
        DataLock data;
        inner = Open(a, 0);
        if (inner != nullptr) {
            inner->DezaDiag = chan->DezaDiag;
            inner->CallerConvention = kConvUTC;
        }
    }
    if (inner == nullptr) {
        if (chan->DezaDiag != 0)
            LogMessage(kLevelInfo, "ReadAggregateFromArc %s: Open failed", ChanVarName(chan));
        return kOpenFailed;
    }
    InnerChanSource stored(inner);
    const int32_t r = ReadArcRecords(stored, records, beg, n, p, g, kF64, CancelOf(chan));
    ChanClose(inner);
    if (chan->DezaDiag != 0 && VarDiagnostics(chan->Var)) {
        LogMessage(kLevelDebugBit | kLevelInfo, "ReadAggregateFromArc %s: stat = %d",
                   ChanVarName(chan), r);
        LogRecords(chan, records, n);
    }
    return r;
}

int32_t ReadAggregateFromArcWithQuality(CHAN* chan, VarDeza* a, DezaRecord* records, uint32_t beg,
                                        uint32_t interval, int32_t n) {
    if (chan->DezaDiag != 0)
        LogMessage(kLevelInfo, "ReadAggregateFromArcWithQuality(%s, b=%hsZ, r=%d, prog=%.0lf%%)",
                   ChanVarName(chan), ArcTimeToTextA(beg), n, 100.0 * chan->ProgressCounterValue);
    const int32_t r = ReadAggregateFromArc(chan, a, records, beg, n);
    auto readShare = [&](uint32_t code, DezaRecord* shares, int32_t count) {
        int32_t got = 0;
        const int32_t s =
            CHAN::ReadAggregate(chan, code, nullptr, shares, count, beg, interval, count, &got, 4);
        return s < 0 ? s : got;
    };
    CorrectQualityByShares(records, n, a->Code(), interval, chan->QualityLimit1,
                           chan->QualityLimit2, readShare);
    if (chan->DezaDiag != 0 && VarDiagnostics(chan->Var)) {
        LogMessage(kLevelDebugBit | kLevelInfo, "ReadAggregateFromArcWithQuality %s: stat = %d",
                   ChanVarName(chan), r);
        LogRecords(chan, records, n);
    }
    return r;
}

bool IntermediateReadsShares(uint32_t code, const VarDeza* a) {
    aggregator::IAggregatorApi* api = AggregatorApi();
    // The average weighs each finer period by the time with a value it
    // covers, which only the bad share tells: a finer period cut by a stop
    // or a condition stretch holds less than its whole length.
    return api != nullptr && (api->IsQualityAggregate(code) || code == aggregator::kAverage) &&
           (a->companionGood != nullptr || a->companionBad != nullptr);
}

int32_t AggregateIntermediate(CHAN* chan, IAggregation** object, uint32_t code, VarDeza* a,
                              uint32_t beg, uint32_t interval, int32_t n) {
    *object = nullptr;
    aggregator::IAggregatorApi* api = AggregatorApi();
    if (api == nullptr) return -1;
    n = std::max(n, 0);
    {
        DataLock data;
        *object = api->CreateAggregation(FileTimeOf(beg), interval * aggregator::kTicksPerSecond, n,
                                         1, &code);
        if (*object == nullptr) return -1;
        (*object)->SetDiagnostics(VarDiagnostics(chan->Var) ? 1 : 0);
        (*object)->SetQualityLimits(chan->QualityLimit1, chan->QualityLimit2);
    }
    IAggregation* obj = *object;
    const uint32_t p = a->PeriodSeconds();
    uint32_t end = beg + interval * static_cast<uint32_t>(n);
    bool endFlag = false;
    VarDeza* good = nullptr;
    VarDeza* bad = nullptr;
    uint32_t horizon = 0;
    {
        DataLock data;
        const bool shares = IntermediateReadsShares(code, a);
        if (api->IsQualityAggregate(code) || shares) {
            // The shares weigh the stored records: read up to where all three
            // are refreshed.
            horizon = DezaLimit(a);
            if (shares) {
                good = a->companionGood;
                bad = a->companionBad;
            }
        } else {
            horizon = a->NextTimeUtc();
        }
    }
    if (horizon <= end) {
        end = horizon;
        endFlag = true;
    }
    // Nothing stored from beg on leaves nothing to read (not a wrapped count).
    const int32_t records =
        p == 0      ? 1
        : end > beg ? static_cast<int32_t>(std::min<uint32_t>((end - beg) / p, 0x7FFFFFFF))
                    : 0;
    const int32_t type = chan->Var != nullptr ? chan->Var->TypeCode() : 0;
    std::vector<DezaRecord> main(static_cast<size_t>(std::min(records, kBlock)));
    std::vector<DezaRecord> goodBlock(good != nullptr ? main.size() : 0);
    std::vector<DezaRecord> badBlock(bad != nullptr ? main.size() : 0);
    int32_t status = 0;
    int32_t remaining = records;
    uint32_t cursor = beg;
    FirstStored firstStored[3];
    while (remaining > 0 && StopPhase() == 0 && !Cancelled(chan)) {
        const int32_t size = std::min(remaining, kBlock);
        status = ReadAggregateFromArc(chan, a, main.data(), cursor, size);
        if (status < 0) break;
        if (status == kStatusEnd) endFlag = true;
        CloseSlotsBeforeArchive(chan, a, main.data(), size, cursor, remaining, &firstStored[0]);
        int k = 0;
        for (auto [companion, block] :
             {std::pair{good, goodBlock.data()}, std::pair{bad, badBlock.data()}}) {
            ++k;
            if (companion == nullptr) continue;
            const int32_t s = ReadAggregateFromArc(chan, companion, block, cursor, size);
            if (s < 0) {
                status = s;
                break;
            }
            if (s == kStatusEnd) endFlag = true;
            CloseSlotsBeforeArchive(chan, companion, block, size, cursor, remaining,
                                    &firstStored[k]);
        }
        if (status < 0) break;
        remaining -= size;
        cursor += static_cast<uint32_t>(size) * p;
        const bool last = remaining == 0 && endFlag;
        obj->AddAggregateRecords(main.data(), good ? goodBlock.data() : nullptr,
                                 bad ? badBlock.data() : nullptr, size, static_cast<int32_t>(p),
                                 type, last);
    }
    if (records == 0 && endFlag)
        obj->AddAggregateRecords(nullptr, nullptr, nullptr, 0, static_cast<int32_t>(p), type, true);
    if (status < 0) return status;
    obj->EndAggregateInput();
    return 0;
}

int32_t ReadAggregateFromIntermediateArc(CHAN* chan, uint32_t code, VarDeza* a, DezaRecord* records,
                                         uint32_t beg, uint32_t interval, int32_t n) {
    if (chan->DezaDiag != 0)
        LogMessage(
            kLevelInfo,
            "ReadAggregateFromIntermediateArc(%hs, %s, beg=%hsZ, int=%hs, recs=%d, prog=%.0lf%%)",
            AggregateName(code), ChanVarName(chan), ArcTimeToTextA(beg),
            DurationToTextA(static_cast<int32_t>(interval)), n, 100.0 * chan->ProgressCounterValue);
    IAggregation* object = nullptr;
    const int32_t r = AggregateIntermediate(chan, &object, code, a, beg, interval, n);
    // A failed read leaves no value in any record (not what the buffer held
    // before): the finer archives may not be readable yet.
    int32_t result =
        FillFromAggregation(r >= 0 ? object : nullptr, code, records, std::max(r, 0), n);
    if (r < 0) result = r;
    if (object != nullptr) object->Release();
    if (chan->DezaDiag != 0 && VarDiagnostics(chan->Var)) {
        LogMessage(kLevelDebugBit | kLevelInfo,
                   "ReadAggregateFromIntermediateArc(%s, %hs, %hs): stat = %d", ChanVarName(chan),
                   AggregateName(code), DurationToTextA(static_cast<int32_t>(interval)), result);
        LogRecords(chan, records, std::max(n, 0));
    }
    return result;
}

int32_t ReadDependentAggregate(CHAN* chan, uint32_t code, DezaRecord* records, uint32_t beg,
                               uint32_t interval, int32_t n, int8_t source) {
    aggregator::IAggregatorApi* api = AggregatorApi();
    if (api == nullptr) return -1;
    const uint32_t* list = nullptr;
    const int32_t k = api->GetSourceAggregates(code, &list);
    if (k <= 0 || list == nullptr) return -1;
    const std::vector<uint32_t> sources(list, list + k);
    if (chan->DezaDiag != 0)
        LogMessage(
            kLevelInfo, "ReadDependentAggregate(%hs, %s, beg=%hsZ, int=%hs, recs=%d, prog=%.0lf%%)",
            AggregateName(code), ChanVarName(chan), ArcTimeToTextA(beg),
            DurationToTextA(static_cast<int32_t>(interval)), n, 100.0 * chan->ProgressCounterValue);
    {
        DataLock data;
        for (uint32_t s : sources) {
            if (chan->Var != nullptr &&
                chan->Var->FindAggregate(s, beg, interval, source) != nullptr)
                continue;
            if (chan->DezaDiag != 0)
                LogMessage(kLevelInfo, "ReadDependentAggregate: No source aggregates");
            return -1;
        }
    }
    n = std::max(n, 0);
    std::vector<std::vector<DezaRecord>> buffers;
    try {
        buffers.assign(sources.size(), std::vector<DezaRecord>(static_cast<size_t>(n)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // A stop leaves nothing to combine: -1 sends the caller on to its own
    // (equally stopped) way, which fills the records with no-value words
    // instead of leaving the buffer as it was.
    int32_t r = -1;
    bool stopped = false;
    for (size_t j = 0; j < sources.size(); ++j) {
        if (StopPhase() != 0 || Cancelled(chan)) {
            stopped = true;
            break;
        }
        int32_t got = 0;
        r = CHAN::ReadAggregate(chan, sources[j], nullptr, buffers[j].data(), n, beg, interval, n,
                                &got, source);
        if (r < 0) break;
    }
    if (stopped) r = -1;
    if (r >= 0) {
        std::vector<const DezaRecord*> from;
        for (const auto& b : buffers)
            from.push_back(b.data());
        api->ComputeDependent(code, records, from.data(), n, interval);
        r = 0;
    }
    if (chan->DezaDiag != 0 && VarDiagnostics(chan->Var)) {
        LogMessage(kLevelDebugBit | kLevelInfo, "ReadDependentAggregate(%s %hs %hs): stat = %d",
                   ChanVarName(chan), AggregateName(code),
                   DurationToTextA(static_cast<int32_t>(interval)), r);
        if (r == 0) LogRecords(chan, records, n);
    }
    return r;
}

}  // namespace kelda
