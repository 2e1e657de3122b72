/*
 * Forwards the host's aggregate catalog queries to the aggregator plug-in interface, fetched anew
 * on each call, so with no plug-in loaded every query answers an empty list or an empty text.
 * Installing hands the one file-scope catalog to SetAggregateCatalog, and removing hands it null.
 */
#include "api/AggregatorCatalog.h"

#include "api/Htapi.h"
#include "engine/Aggregatorlink.h"

namespace kelda {
namespace {

class PluginCatalog final : public AggregateCatalog {
public:
    std::vector<uint32_t> GetAllAggregates() override {
        IAggregatorApi* api = AggregatorApi();
        const uint32_t* codes = nullptr;
        int32_t n = api ? api->GetAllAggregates(&codes) : 0;
        // A zero or negative count, or a null array, means no aggregates; otherwise the n codes
        // are copied into the returned vector.
        if (n <= 0 || codes == nullptr) return {};
        return std::vector<uint32_t>(codes, codes + n);
    }
    std::string GetAggregateText1(uint32_t code) override {
        IAggregatorApi* api = AggregatorApi();
        const char* t = api ? api->GetAggregateText1(code) : nullptr;
        return t ? t : "";
    }
    std::string GetAggregateText2(uint32_t code) override {
        IAggregatorApi* api = AggregatorApi();
        const char* t = api ? api->GetAggregateText2(code) : nullptr;
        return t ? t : "";
    }
};

PluginCatalog g_catalog;

}  // namespace

void InstallAggregateCatalog() { SetAggregateCatalog(&g_catalog); }

void RemoveAggregateCatalog() { SetAggregateCatalog(nullptr); }

}  // namespace kelda
