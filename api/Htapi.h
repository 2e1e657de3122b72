// The host object (`HTApi`) that the exported factory `CreateObject` makes:
// a COM-style object with the table of operations `IHT` (include/kelda.h)
// and, right after it, the items table `IHTItems`. It gives the library's
// version, error texts, a name, the aggregates the aggregator knows and the
// closing of a list of channel handles; the other operations answer "not
// implemented".
//
// Thread safety: the channel map is used only under the lock "ChanMap"; the
// name is not locked, so one object serves one host thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "include/kelda.h"
#include "storage/KelEnv.h"

namespace kelda {

constexpr int32_t kHtOk = 0;
constexpr int32_t kHtNotImpl = static_cast<int32_t>(0x80004001u);
constexpr int32_t kHtFail = static_cast<int32_t>(0x80004005u);

// What the object asks of the aggregator plug-in: its aggregate codes and
// the two texts of each. The plug-in loader registers it; without one the
// object lists no aggregates.
class AggregateCatalog {
public:
    virtual ~AggregateCatalog() = default;
    virtual std::vector<uint32_t> GetAllAggregates() = 0;
    virtual std::string GetAggregateText1(uint32_t code) = 0;
    virtual std::string GetAggregateText2(uint32_t code) = 0;
};
// Sets the catalog (null: none); returns the one before.
AggregateCatalog* SetAggregateCatalog(AggregateCatalog* catalog);

struct HTApi {
    IHT iht;            // first: the object's address is its IHT
    IHTItems items;     // the items table
    std::map<KELDA_CHAN, KELDA_CHAN> chanMap;  // channels opened for the host
    KeldaCriticalSection chanMapLock{"ChanMap", 1000};
    std::u16string* name = nullptr;
    std::u16string errorText;  // the last text of GetErrorText, valid until the next call

    HTApi();
    ~HTApi();
    HTApi(const HTApi&) = delete;
    HTApi& operator=(const HTApi&) = delete;
};

}  // namespace kelda
