// The aggregator plug-in "Aggregator": a shared library whose only export,
// CreateObject("IAggregatorApi"), returns the interface below. The archive
// calls it through virtual operations; their positions are fixed, so the
// classes declare every slot in order (reserved slots included) and have no
// virtual destructor (Release ends an object).
//
// Times are file times (100 ns since 1601-01-01): archive second x 10^7 +
// kFileTimeOf1980, and 0 for archive time 0. Intervals are seconds x 10^7.
//
// Thread safety: the global interface may be used from any thread; one
// aggregation object is used by one thread at a time.
#pragma once

#include <cstdint>

namespace aggregator {

constexpr uint64_t kFileTimeOf1980 = 0x01A8E79FE1D58000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Interface version 1.13 in the top two bytes of the version word.
constexpr uint32_t kVersionMajor = 1;
constexpr uint32_t kVersionMinor = 13;

// Codes whose roles the archive relies on.
constexpr uint32_t kAverage = 1;         // time-weighted average
constexpr uint32_t kMinimum = 2;
constexpr uint32_t kMaximum = 3;
constexpr uint32_t kRange = 4;           // maximum - minimum (members 2, 3)
constexpr uint32_t kCount = 11;          // samples that start in the interval
constexpr uint32_t kBadDuration = 20;    // seconds without good quality
constexpr uint32_t kGoodShare = 21;      // "QGood"
constexpr uint32_t kBadShare = 22;       // "QBad"
constexpr uint32_t kUncertainShare = 0x80000002;
constexpr uint32_t kFirst = 0x80000005;  // value in force at the start
constexpr uint32_t kOnShare = 0x80000006;   // share of the time with value != 0
constexpr uint32_t kOffShare = 0x80000007;  // share of the time with value 0
constexpr uint32_t kLast = 0x8000000A;      // value in force at the end

// Status bits of a result record.
constexpr uint32_t kStatusUtc = 0x4000;
constexpr uint32_t kStatusFromArchive = 0x80000;
constexpr uint32_t kStatusNoValue = 0x200000;
constexpr uint32_t kStatusIncomplete = 0x1000000;

#pragma pack(push, 1)
// One result record (16 bytes): archive second of the interval's start, value,
// status word (low byte the quality).
struct DezaRecord {
    uint32_t time;
    double value;
    uint32_t status;
};
static_assert(sizeof(DezaRecord) == 16);

// A raw sample as the record-block read gives it (16 bytes): archive second,
// 16-bit status (low byte the quality), read result, the value in the
// variable's value type (integers extended to 64 bits, floats as a double).
struct DezaRawRecord {
    uint32_t time;
    uint16_t status;
    uint16_t result;
    union {
        int64_t i;
        double d;
    } value;
};
static_assert(sizeof(DezaRawRecord) == 16);

// The sample in force at the beginning of a range (28 bytes).
struct DezaStartSample {
    double value;
    int64_t time;  // file time; 0 when there is none
    int64_t span;  // seconds x 10^7
    uint32_t status;
};
static_assert(sizeof(DezaStartSample) == 28);
#pragma pack(pop)

class IAggregation {
public:
    virtual void Release() = 0;                                                // 0
    virtual void Reserved1() = 0;                                              // 1
    virtual int32_t AddRawRecords(const DezaRawRecord* records, int32_t count, int32_t valueType,
                                  bool last) = 0;                              // 2
    virtual int32_t AddAggregateRecords(const DezaRecord* main, const DezaRecord* good,
                                        const DezaRecord* bad, int32_t count, int32_t period,
                                        int32_t valueType, bool last) = 0;     // 3
    virtual void SetQualityLimits(double goodLimit, double badLimit) = 0;     // 4
    virtual int32_t EndRawInput() = 0;                                         // 5
    virtual int32_t EndAggregateInput() = 0;                                   // 6
    virtual int32_t IndexOfAggregate(uint32_t code) = 0;                       // 7
    virtual void Reserved8() = 0;                                              // 8
    virtual void Reserved9() = 0;                                              // 9
    virtual void Reserved10() = 0;                                             // 10
    virtual uint64_t GetBeginTime() = 0;                                       // 11
    virtual uint64_t GetInterval() = 0;                                        // 12
    virtual int32_t GetCount() = 0;                                            // 13
    virtual void Reserved14() = 0;                                             // 14
    virtual void SetStartSample(const DezaStartSample* sample) = 0;           // 15
    virtual void Reserved16() = 0;                                             // 16
    virtual void SetDiagnostics(int32_t on) = 0;                               // 17
    virtual int32_t GetRecords(DezaRecord* buffer, uint32_t code, int32_t first,
                               int32_t n) = 0;                                 // 18

protected:
    ~IAggregation() = default;
};

// Log callback: a level word and a text.
using AggregatorLogFn = void (*)(int32_t level, const char* text);

class IAggregatorApi {
public:
    virtual void Release() = 0;                                                // 0
    // Top byte major, next byte minor; the out-values give the library version.
    virtual uint32_t GetVersion(uint32_t* major, uint32_t* minor, void* reserved) = 0;  // 1
    virtual void SetModuleHandle(void* module) = 0;                            // 2
    virtual void* GetModuleHandle() = 0;                                       // 3
    virtual IAggregation* CreateAggregation(uint64_t begin, uint64_t interval, int32_t count,
                                            uint32_t codeCount, const uint32_t* codes) = 0;  // 4
    virtual uint32_t GetAggregateCode(const char* name) = 0;                   // 5
    virtual const char* GetAggregateName(uint32_t code) = 0;                   // 6
    virtual uint32_t GetAggregateCodeAgain(const char* name) = 0;              // 7
    virtual const char* GetAggregateText1(uint32_t code) = 0;                  // 8
    // Quality aggregates (the shares and the duration); also the byte
    // property that an aggregate group keeps.
    virtual bool IsQualityAggregate(uint32_t code) = 0;                        // 9
    virtual int32_t GetResultType(uint32_t code, int32_t sourceType) = 0;      // 10
    // Member (source) codes of a dependent code; 0: the code stands alone.
    virtual int32_t GetSourceAggregates(uint32_t code, const uint32_t** codes) = 0;  // 11
    virtual void ComputeDependent(uint32_t code, DezaRecord* destination,
                                  const DezaRecord* const* sources, int32_t n,
                                  uint32_t intervalSeconds) = 0;               // 12
    virtual void SetLogCallback(AggregatorLogFn log) = 0;                      // 13
    virtual void SetLogCallback2(AggregatorLogFn log) = 0;                     // 14
    virtual int32_t GetAllAggregates(const uint32_t** codes) = 0;              // 15
    // Second byte property: 1 for the codes that need the start sample.
    virtual uint8_t GetProperty2(uint32_t code) = 0;                           // 16
    virtual const char* GetAggregateText2(uint32_t code) = 0;                  // 17
    // A u32 property: the code itself.
    virtual uint32_t GetProperty3(uint32_t code) = 0;                          // 18
    virtual void Stop() = 0;                                                   // 19

protected:
    ~IAggregatorApi() = default;
};

}  // namespace aggregator

namespace aggregator {
// The factory, the library's only export "CreateObject" (not declared here:
// the archive exports a function of that name too, so the factory is taken
// with dlsym on the plug-in's own handle): "IAggregatorApi" gives the
// interface, any other name null. With KELDA_AGGREGATOR_VERSION=1.12 in the
// environment the interface reports version 1.12 (to show the old-version
// warning).
using CreateObjectFn = void* (*)(const char* name);
}  // namespace aggregator
