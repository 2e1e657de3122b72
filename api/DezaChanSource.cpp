#include "api/DezaChanSource.h"

#include "api/Chan.h"
#include "storage/KelEnv.h"
#include "variables/Var.h"

namespace kelda {

int32_t ChanRawSource::ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                                 int32_t* got, bool* more) {
    const int16_t r = CHAN::ReadRecs(chan_, records, 3, max, got, begin, end, 0);
    *more = chan_->MoreData != 0;
    return r;
}

// The record-block read hands every value over as a double, whatever the
// variable's own type: the plug-in must read the records as doubles.
int32_t ChanRawSource::TypeCode() {
    return chan_->Var != nullptr && chan_->Var->TypeCode() != 0 ? 13 : 0;
}

bool ChanRawSource::Diagnostics() { return chan_->DezaDiag != 0; }

namespace {

// The refresh reads aggregates of finer stored periods where there are some.
constexpr int8_t kSourceRefresh = 2;

CHAN* AsChan(void* channel) { return static_cast<CHAN*>(channel); }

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
    if (chan->Deza) chan->Deza->refreshChannel = 0;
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
