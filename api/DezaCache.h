// The aggregate cache of a read channel: one aggregation object of the
// aggregator plug-in that holds the results of all the channel's codes for
// one begin, interval and count, so that requests for other codes or later
// parts of the same range are answered without reading raw samples again.
// Built by feeding raw samples, found again by position, filled out into the
// caller's records with padding, released when new raw data makes it stale,
// on a clear, or after 60000 ms without use.
//
// The channel reaches its raw samples through DezaRawSource (the raw read
// path of the channel).
//
// Thread safety: a channel's cache is used by one request at a time; the
// idle release (network server thread) takes the lock "ReadAggregate entry"
// with a try and acts only while no request is inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Mycriticalsection.h"
#include "hostlibs/aggregator/aggregator.h"

namespace kelda {

using aggregator::DezaRawRecord;
using aggregator::DezaRecord;
using aggregator::DezaStartSample;
using aggregator::IAggregation;

constexpr uint32_t kDezaNoValue = 0x284000;
constexpr uint32_t kDezaNoValueIncomplete = 0x1284000;
constexpr uint32_t kDezaStatusIncomplete = 0x1000000;
constexpr int32_t kDezaNoIncomplete = 0x7FFFFFFF;
constexpr uint32_t kDezaIdleReleaseMs = 60000;
constexpr int32_t kDezaRawBlock = 1440;

// What the build reads: the channel's raw samples and its variable.
class DezaRawSource {
public:
    virtual ~DezaRawSource() = default;
    // Up to max records in format 3 between begin (0: go on from the last
    // position) and end (room for max + 1: at the archive's end the sample
    // after end may follow the counted ones); the read status, the count in
    // *got, *more when more data wait.
    virtual int32_t ReadBlock(DezaRawRecord* records, int32_t max, uint32_t begin, uint32_t end,
                              int32_t* got, bool* more) = 0;
    // The sample in force at begin; false when there is none.
    virtual bool HeldSample(uint32_t begin, DezaStartSample* sample) = 0;
    // The variable's raw horizon, value type code and diagnostic flag.
    virtual uint32_t RawHorizon() = 0;
    virtual int32_t TypeCode() = 0;
    virtual bool Diagnostics() = 0;
};

// The lock "ReadAggregate entry" (100 ms hold limit).
MySync& ReadAggregateEntry();

struct DezaCache {
    DezaCache() = default;
    ~DezaCache() { Release(); }
    DezaCache(const DezaCache&) = delete;
    DezaCache& operator=(const DezaCache&) = delete;

    // Releases the object; the last use becomes 0.
    void Release();
    // Index of begin in the cache, or -1.
    int32_t Index(uint32_t begin, uint32_t interval) const;
    // Cache index of the request, or -1 (also for a stale cache).
    int32_t Check(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs, bool final);
    // Builds the object from raw samples: the last raw read status, or < 0.
    int32_t Build(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs);
    // Cache index of the request (building when needed), or < 0.
    int32_t Get(DezaRawSource& source, uint32_t begin, uint32_t interval, int32_t recs);
    // The idle release at now (a tick count); true when it released.
    bool ReleaseIdle(uint32_t now, const char* channelName, bool diagnostics);

    IAggregation* object = nullptr;
    std::vector<uint32_t> codes;
    std::string name;  // the channel's name in log lines
    uint32_t lastUse = 0;
    uint32_t rawHorizon = 0;
    int32_t firstIncomplete = kDezaNoIncomplete;
    std::atomic<int32_t> users{0};
    uint8_t refreshChannel = 0;
    uint8_t rebuilt = 0;
    std::atomic<uint8_t> cancel{0};
    double goodLimit = 1.0;
    double badLimit = 1.0;
};

// Counts a request in for as long as it runs, so that the idle release
// leaves the cache alone; given back on every exit.
class DezaUser {
public:
    explicit DezaUser(DezaCache& cache);
    ~DezaUser();
    DezaUser(const DezaUser&) = delete;
    DezaUser& operator=(const DezaUser&) = delete;

private:
    DezaCache& cache_;
};

// n records of the code from the object at index into records; places it has
// no record for become 0x284000 (answer 0) or 0x1284000 (answer 3, the last
// record incomplete). 0 or 3.
int32_t FillFromAggregation(IAggregation* object, uint32_t code, DezaRecord* records,
                            int32_t index, int32_t n);

}  // namespace kelda
