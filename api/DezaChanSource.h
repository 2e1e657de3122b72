// The raw samples of a read channel as the aggregate cache reads them: record
// blocks in format 3 from the channel's read path.
//
// Thread safety: used by the one request that runs on the channel.
#pragma once

#include "api/DezaCache.h"

namespace kelda {

class CHAN;

class ChanRawSource : public DezaRawSource {
public:
    explicit ChanRawSource(CHAN* chan) : chan_(chan) {}
    int32_t ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                      int32_t* got, bool* more) override;
    // The last stored sample at or before begin (at least uncertain quality,
    // with its status and how long it held); none when nothing is stored
    // before begin, or a gap or a bad sample lies between it and begin.
    bool HeldSample(uint32_t begin, DezaStartSample* sample) override;
    // Where the variable's stored raw samples end (UTC): it moves on with
    // every new sample.
    uint32_t RawHorizon() override;
    // The record-block read gives every value as f64 (type 13), whatever the
    // variable's own value type.
    int32_t TypeCode() override { return 13; }
    bool Diagnostics() override;

private:
    CHAN* chan_;
};

}  // namespace kelda

#include "variables/VarDeza.h"

namespace kelda {

// The aggregate reads of the aggregation refresh through read channels:
// installed as the process's DezaReader when the library is loaded.
class ChanDezaReader : public DezaReader {
public:
    // An aggregate channel on source for the codes, marked as the refresh
    // channel (its cache is never released for idleness).
    void* Open(VAR* source, const std::vector<uint32_t>& codes) override;
    int32_t Read(void* channel, uint32_t code, VAR* base, DezaRecord* records, uint32_t begin,
                 uint32_t period, int32_t n, int32_t* count) override;
    bool Aborted(void* channel) override;
    void Close(void* channel) override;
};
// The installed instance.
ChanDezaReader& TheChanDezaReader();

}  // namespace kelda
