/*
 * Keeps one plug-in aggregation object per cache, built from the raw samples of a DezaRawSource.
 * Get reuses the object when Check finds the asked begin, interval and count inside it and the raw
 * data unchanged; otherwise Build replaces it. DezaUser counts running requests under the entry
 * lock. Because ReleaseIdle only tries that lock and checks the count first, it does not free an
 * object a request holds. FillFromAggregation copies records out of an object and pads what it
 * lacks with no-value words.
 */
#include "api/DezaCache.h"

#include <algorithm>
#include <vector>

#include "engine/Aggregatorlink.h"
#include "engine/Aggrtask.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"

namespace kelda {
namespace {

constexpr int32_t kStatusEnd = 3;    // "Attempt to read after archives end"
constexpr int32_t kStatusNotReady = 9;
constexpr int32_t kStatusMore = 12;  // "There are more data to read"

uint64_t FileTimeOf(uint32_t s) {
    // Zero stays zero; other seconds become ticks past the aggregator's file-time origin.
    return s == 0 ? 0 : s * aggregator::kTicksPerSecond + aggregator::kFileTimeOf1980;
}

}  // namespace

MySync& ReadAggregateEntry() {
    // Created on first use and shared by every cache.
    static MyCriticalSection lock("ReadAggregate entry", 0, 100);
    return lock;
}

DezaUser::DezaUser(DezaCache& cache) : cache_(cache) {
    // Taking the entry lock here makes the count rise either before or after a running
    // ReleaseIdle, never during its check.
    MyLock guard(ReadAggregateEntry());
    cache_.users.fetch_add(1);
}

DezaUser::~DezaUser() { cache_.users.fetch_sub(1); }

void DezaCache::Release() {
    if (object != nullptr) object->Release();
    object = nullptr;
    lastUse = 0;
}

// Example: for an object beginning at 1000 s with step 60, begin 1180 gives 180/60 = 3. Begin
// 1170, begin 940 or any other step gives -1.
int32_t DezaCache::Index(uint32_t begin, uint32_t interval) const {
    if (object == nullptr) return -1;
    const uint64_t step = interval * aggregator::kTicksPerSecond;
    if (object->GetInterval() != step) return -1;
    const uint64_t b = FileTimeOf(begin);
    const uint64_t start = object->GetBeginTime();
    if (b == start) return 0;
    if (object->GetInterval() == 0 || b < start || (b - start) % object->GetInterval() != 0) return -1;
    if (interval == 0) return 0;
    return static_cast<int32_t>((b - start) / step);
}

int32_t DezaCache::Check(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs,
                         bool final) {
    const int32_t i = Index(begin, interval);
    if (i < 0) return i;
    // The object must hold all recs records from index i on.
    if (object->GetCount() < i + recs) return -1;
    // The index stands right after a build, when every asked record lies before the first
    // incomplete one, or when the raw horizon has not moved since the build.
    if (final || i + recs <= firstIncomplete || source.RawHorizon() == rawHorizon) return i;
    if (source.Diagnostics())
        LogMessage(kLevelDebugBit | kLevelInfo, "Release aggregation cache for %s because of new raw data",
                   name);
    // -1 sends Get on to a rebuild.
    return -1;
}

int32_t DezaCache::Build(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs) {
    // Marked even when the build fails below.
    rebuilt = 1;
    aggregator::IAggregatorApi* api = AggregatorApi();
    if (api == nullptr) return -1;
    {
        DataLock lock;
        Release();
        object = api->CreateAggregation(FileTimeOf(begin), interval * aggregator::kTicksPerSecond, recs,
                                        static_cast<uint32_t>(codes.size()), codes.data());
        if (object == nullptr) return -1;
        // Saved for Check's comparison against later raw horizons.
        rawHorizon = source.RawHorizon();
        object->SetDiagnostics(source.Diagnostics() ? 1 : 0);
        object->SetQualityLimits(goodLimit, badLimit);
    }
    const uint32_t end = begin + interval * static_cast<uint32_t>(std::max(recs, 0));
    // Only the first of these codes the object holds decides, and the loop stops there whether or
    // not a held sample exists.
    for (uint32_t code : {aggregator::kOnShare, aggregator::kOffShare, aggregator::kLast, aggregator::kFirst}) {
        if (object->IndexOfAggregate(code) < 0) continue;
        DezaStartSample s{};
        if (source.HeldSample(begin, &s)) object->SetStartSample(&s);
        break;
    }
    // One spare slot holds the sample after the range at index got.
    std::vector<DezaRawRecord> block(kDezaRawBlock + 1);
    int32_t status = kStatusMore;
    uint32_t cursor = begin;
    // A stop or cancel leaves status at 12, which counts as success below.
    while (StopPhase() == 0 && cancel.load() == 0 && status == kStatusMore) {
        int32_t got = 0;
        bool more = false;
        status = source.ReadBlock(block.data(), kDezaRawBlock, cursor, end, &got, &more);
        if (status < 0) break;
        got = std::clamp(got, 0, kDezaRawBlock);
        // The refresh's raw reads show in the aggregation manager's speed line.
        if (refreshChannel != 0 && got > 0)
            if (DezaTask* task = CurrentDezaTask()) task->CountRaw(got);
        // At the archive's end the sample after the range bounds the hold of
        // the last one in it.
        if (got > 0 && got < kDezaRawBlock && status == kStatusEnd && block[got].time > block[got - 1].time)
            ++got;
        object->AddRawRecords(block.data(), got, source.TypeCode(), status == kStatusEnd);
        // Only the first read passes begin; later ones pass 0.
        cursor = 0;
        // More data or a not-ready status keeps the loop going.
        if (more || status == kStatusNotReady) status = kStatusMore;
        // An empty block ends the loop whatever the status says.
        if (got <= 0) break;
    }
    if (status >= 0) {
        object->EndRawInput();
    } else {
        // A half-fed object would answer the next request as if the samples
        // it never got did not exist: nothing stays of a failed build.
        DataLock lock;
        Release();
    }
    return status;
}

int32_t DezaCache::Get(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs) {
    const int32_t i = Check(source, begin, interval, recs, false);
    if (i >= 0) return i;
    const int32_t r = Build(source, begin, interval, recs);
    if (r < 0) return r;
    // The final check ignores the horizon but still needs enough records.
    return Check(source, begin, interval, recs, true);
}

bool DezaCache::ReleaseIdle(uint32_t now, const char* channelName, bool diagnostics) {
    MySync& entry = ReadAggregateEntry();
    // Never waits behind a running request's entry.
    if (!entry.TryLock()) return false;
    bool released = false;
    // The request count first: the other fields are the running request's.
    if (users.load() < 1 && object != nullptr && refreshChannel == 0 &&
        static_cast<uint32_t>(now - lastUse) > kDezaIdleReleaseMs) {
        if (diagnostics)
            LogMessage(kLevelDebugBit | kLevelInfo, "Release aggregation cache for %s after %u ms",
                       channelName ? channelName : "", kDezaIdleReleaseMs);
        Release();
        released = true;
    }
    entry.Unlock();
    return released;
}

int32_t FillFromAggregation(IAggregation* object, uint32_t code, DezaRecord* records, int32_t index,
                            int32_t n) {
    n = std::max(n, 0);
    int32_t c = object != nullptr && n > 0 ? object->GetRecords(records, code, index, n) : 0;
    // The plug-in's count is never trusted beyond the buffer.
    c = std::clamp(c, 0, n);
    // Example: with n 5, c 3 and record 2 complete, the result is 0 and slots 3 and 4 get
    // kDezaNoValue. With c 0 the result is 3.
    const int32_t result = c > 0 && (records[c - 1].status & kDezaStatusIncomplete) == 0 ? 0 : 3;
    for (int32_t i = c; i < n; ++i)
        records[i] = DezaRecord{0, 0.0, result == 0 ? kDezaNoValue : kDezaNoValueIncomplete};
    return result;
}

}  // namespace kelda
