#include "engine/Aggregatorlink.h"

#include <atomic>

#include "platform/Library.h"
#include "storage/Deb.h"

namespace kelda {

namespace {

std::atomic<IAggregatorApi*> g_api{nullptr};

// The plug-in's log entry: the archive's callback under the plug-in's name.
void PluginLog(uint16_t level, const char* format, va_list args) {
    DezaLogCallback(level, format, args);
}

}  // namespace

IAggregatorApi* LoadAggregator(int bits) {
    void* module = platform::LoadLibraryByName(bits == 64 ? "AggregatorT64" : "Aggregator");
    if (module == nullptr) return nullptr;
    auto create =
        reinterpret_cast<AGGREGATOR_CREATE_FN>(platform::GetLibrarySymbol(module, "CreateObject"));
    IAggregatorApi* api = create != nullptr ? create("IAggregatorApi") : nullptr;
    if (api == nullptr || api->vtbl == nullptr) {
        platform::FreeLibraryHandle(module);
        return nullptr;
    }
    if (api->vtbl->SetModule != nullptr) api->vtbl->SetModule(api, module);
    return api;
}

void UnloadAggregator(IAggregatorApi* api) {
    if (api == nullptr || api->vtbl == nullptr) return;
    void* module = api->vtbl->GetModule != nullptr ? api->vtbl->GetModule(api) : nullptr;
    if (api->vtbl->Release != nullptr) api->vtbl->Release(api);
    platform::FreeLibraryHandle(module);
}

bool AggregatorVersionOk(uint32_t interface_version) {
    return ((interface_version >> 8) & 0xFF) == 1 && (interface_version & 0xFF) >= 13;
}

void AggregatorStart() {
    IAggregatorApi* api = LoadAggregator(32);
    if (api == nullptr) {
        LogMessage(kLevelError, "No Aggregator API");
        return;
    }
    uint32_t major = 0, minor = 0;
    const uint32_t version =
        api->vtbl->Version != nullptr ? api->vtbl->Version(api, &major, &minor, 0) : 0;
    if (!AggregatorVersionOk(version)) {
        LogMessage(kLevelError, "Aggregator API %u.%u DLL %u.%u", 1u, 13u, major, minor);
    }
    if (api->vtbl->SetLog != nullptr) api->vtbl->SetLog(api, PluginLog);
    g_api.store(api);
}

void AggregatorStop() {
    IAggregatorApi* api = g_api.load();
    if (api != nullptr && api->vtbl->Stop != nullptr) api->vtbl->Stop(api);
}

void AggregatorUnload() {
    IAggregatorApi* api = g_api.exchange(nullptr);
    if (api == nullptr) return;
    if (api->vtbl->SetLog != nullptr) api->vtbl->SetLog(api, nullptr);
    if (api->vtbl->SetLog2 != nullptr) api->vtbl->SetLog2(api, nullptr);
    UnloadAggregator(api);
}

IAggregatorApi* Aggregator() {
    return g_api.load();
}

}  // namespace kelda
