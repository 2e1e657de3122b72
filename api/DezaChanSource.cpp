#include "api/DezaChanSource.h"

#include "api/Chan.h"
#include "storage/KelEnv.h"
#include "variables/Var.h"

namespace kelda {

int32_t ChanRawSource::ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                                 int32_t* got, bool* more) {
    // The plug-in gets the stored samples: a hold copy adds nothing to a
    // step, and it would count as a sample.
    const int16_t r = CHAN::ReadRecs(chan_, records, 3, max, got, begin, end, 0, true);
    *more = chan_->MoreData != 0;
    return r;
}

namespace {

// The start sample's least quality: uncertain or good.
constexpr uint16_t kHeldQuality = 0x40;
constexpr uint32_t kHeldNoValue = 0x200000;

// Whether the record in force at t (the last one at or before it) is a
// value of at least uncertain quality: not a gap, not a bad sample, not the
// archive's beginning. Where it is not, no earlier value holds at t, and the
// walk back to the last good sample (through a bad stretch of any length)
// is spared.
bool ValueInForceAt(CHAN* chan, uint32_t t) {
    if (CHAN::Seek(chan, t, 0) < 0) return false;
    KeldaValue value{};
    const KeldaTypeClass* type = nullptr;
    uint32_t time = 0;
    uint16_t status = 0;
    int16_t r = kChanNotReady;
    for (int tries = 0; tries < 5 && r == kChanNotReady; ++tries)
        r = CHAN::ReadRetry(chan, -1, &value, &type, &time, &status);
    return r == kChanOk && time <= t && (status & 0xC0u) >= kHeldQuality;
}

}  // namespace

bool ChanRawSource::HeldSample(uint32_t begin, DezaStartSample* sample) {
    if (begin == 0 || chan_->Var == nullptr || !ValueInForceAt(chan_, begin)) return false;
    const kelda::HeldSample held = ReadHeldSample(chan_, begin, kHeldQuality);
    if (held.time == 0 || (held.status & kHeldNoValue) != 0) return false;
    // A hold that ended at or before begin (a later record of another kind
    // follows it) does not reach the range; 0 is a hold without a known end.
    const int64_t at = static_cast<int64_t>(begin) * static_cast<int64_t>(aggregator::kTicksPerSecond) +
                       static_cast<int64_t>(aggregator::kFileTimeOf1980);
    if (held.duration != 0 && held.time + held.duration <= at) return false;
    *sample = DezaStartSample{held.value, held.time, held.duration, held.status};
    return true;
}

uint32_t ChanRawSource::RawHorizon() {
    DataLock data;
    return chan_->Var != nullptr ? chan_->Var->NextTimeUtc() : 0;
}

bool ChanRawSource::Diagnostics() {
    return chan_->DezaDiag != 0;
}

namespace {

// The refresh reads aggregates of finer stored periods where there are some.
constexpr int8_t kSourceRefresh = 2;

CHAN* AsChan(void* channel) {
    return static_cast<CHAN*>(channel);
}

}  // namespace

void* ChanDezaReader::Open(VAR* source, const std::vector<uint32_t>& codes) {
    CHAN* chan = nullptr;
    {
        DataLock lock;
        chan = OpenAggregates(source, codes.data(), static_cast<int32_t>(codes.size()));
    }
    if (chan == nullptr) return nullptr;
    if (!chan->Deza) chan->Deza = std::make_unique<DezaCache>();
    chan->Deza->refreshChannel = 1;
    return chan;
}

int32_t ChanDezaReader::Read(void* channel, uint32_t code, VAR* base, DezaRecord* records,
                             uint32_t begin, uint32_t period, int32_t n, int32_t* count) {
    return CHAN::ReadAggregate(AsChan(channel), code, base, records, n, begin, period, n, count,
                               kSourceRefresh);
}

bool ChanDezaReader::Aborted(void* channel) {
    const CHAN* chan = AsChan(channel);
    return chan->Deza && chan->Deza->cancel.load() != 0;
}

void ChanDezaReader::Close(void* channel) {
    CHAN* chan = AsChan(channel);
    {
        // The idle release reads it on the data-acquisition thread.
        DataLock lock;
        if (chan->Deza) chan->Deza->refreshChannel = 0;
    }
    ChanClose(chan);
}

ChanDezaReader& TheChanDezaReader() {
    static ChanDezaReader reader;
    return reader;
}

namespace {
// The refresh reads through the channels as soon as the library is loaded.
[[maybe_unused]] const bool g_readerInstalled = (SetDezaReader(&TheChanDezaReader()), true);
}  // namespace

}  // namespace kelda
