/*
 * Loads the aggregator plug-in and keeps its interface in one atomic pointer, which every adapter
 * below reads anew at each call. Types and GroupInfo turn that interface into the answers the
 * configuration and the aggregate groups ask for. StartAggregator stores the pointer first and
 * only then installs the adapters; StopAggregator withdraws them and clears the pointer before the
 * library is freed.
 */
#include "engine/Aggregatorlink.h"

#include <atomic>
#include <string>
#include <vector>

#include "engine/IniDecl.h"
#include "platform/Library.h"
#include "storage/Deb.h"
#include "variables/Grp.h"

namespace kelda {
namespace {

// Null until StartAggregator stores an interface, and again after StopAggregator.
std::atomic<IAggregatorApi*> g_api{nullptr};

// What the "Aggregates" keyword asks.
class Types final : public AggregateTypes {
public:
    uint32_t Code(const std::string& name) override { return Api()->GetAggregateCode(name.c_str()); }
    uint32_t CodeAgain(const std::string& name) override {
        return Api()->GetAggregateCodeAgain(name.c_str());
    }
    // Copies the plug-in's array into a vector so the caller keeps no pointer into plug-in memory;
    // a count of zero or below, or a null array, gives an empty list.
    std::vector<uint32_t> Members(uint32_t code) override {
        const uint32_t* codes = nullptr;
        int32_t n = Api()->GetSourceAggregates(code, &codes);
        if (n <= 0 || codes == nullptr) return {};
        return std::vector<uint32_t>(codes, codes + n);
    }
    // A null name from the plug-in becomes an empty string.
    std::string Name(uint32_t code) override {
        const char* name = Api()->GetAggregateName(code);
        return name ? name : "";
    }

private:
    static IAggregatorApi* Api() { return g_api.load(); }
};

// What an aggregate group keeps of its aggregate.
class GroupInfo final : public DezaPlugin {
public:
    // Looks the name up with GetAggregateCode and falls back to GetAggregateCodeAgain when that
    // gives 0. Each out pointer may be null and is then skipped. The result is true only when one
    // of the two lookups found a code.
    bool AggregateInfo(std::string_view name, uint32_t* handle, uint8_t* prop1, uint8_t* prop2,
                       uint32_t* prop3) override {
        IAggregatorApi* api = g_api.load();
        if (api == nullptr) return false;
        // The string_view need not end in a terminator, so it is copied before c_str is passed on.
        const std::string n(name);
        uint32_t code = api->GetAggregateCode(n.c_str());
        if (code == 0) code = api->GetAggregateCodeAgain(n.c_str());
        if (handle) *handle = code;
        if (prop1) *prop1 = api->IsQualityAggregate(code) ? 1 : 0;
        if (prop2) *prop2 = api->GetProperty2(code);
        if (prop3) *prop3 = api->GetProperty3(code);
        return code != 0;
    }
};

// Their addresses are handed out by StartAggregator, so both live for the whole process.
Types g_types;
GroupInfo g_groupInfo;

}  // namespace

IAggregatorApi* LoadAggregator(int bits) {
    void* lib = platform::LoadLibraryByName(bits == 64 ? "AggregatorT64" : "Aggregator");
    if (lib == nullptr) return nullptr;
    // The plug-in's own export: the archive exports a CreateObject as well.
    auto create = reinterpret_cast<aggregator::CreateObjectFn>(platform::GetLibrarySymbol(lib, "CreateObject"));
    if (create == nullptr) {
        platform::FreeLibraryHandle(lib);
        return nullptr;
    }
    // On any failure after the load, the library is freed before returning null.
    auto* api = static_cast<IAggregatorApi*>(create("IAggregatorApi"));
    if (api == nullptr) {
        platform::FreeLibraryHandle(lib);
        return nullptr;
    }
    // The interface carries its own module handle, so UnloadAggregator needs nothing but the
    // interface.
    api->SetModuleHandle(lib);
    return api;
}

void UnloadAggregator(IAggregatorApi* api) {
    if (api == nullptr) return;
    // The handle is read before Release, because the interface is not touched after it.
    void* lib = api->GetModuleHandle();
    api->Release();
    platform::FreeLibraryHandle(lib);
}

IAggregatorApi* AggregatorApi() { return g_api.load(); }

void DezaLogCallback(int32_t level, const char* text) {
    WriteLog(static_cast<uint16_t>(level), text ? text : "", kSourceDeza);
}

bool StartAggregator() {
    if (g_api.load() != nullptr) return true;
    IAggregatorApi* api = LoadAggregator(32);
    if (api == nullptr) {
        LogMessage(kLevelError, "No Aggregator API");
        return false;
    }
    uint32_t major = 0, minor = 0;
    // The top byte is the major version and the next byte the minor: 0x02050000 gives 2 and 5. A
    // mismatch is only logged, and the plug-in is used anyway.
    uint32_t version = api->GetVersion(&major, &minor, nullptr);
    if ((version >> 24) != aggregator::kVersionMajor ||
        ((version >> 16) & 0xFF) < aggregator::kVersionMinor)
        LogMessage(kLevelError, "Aggregator API %u.%u DLL %u.%u", aggregator::kVersionMajor,
                   aggregator::kVersionMinor, major, minor);
    api->SetLogCallback(&DezaLogCallback);
    // The pointer is published before the adapters are installed, so their first calls already
    // find it.
    g_api.store(api);
    SetAggregateTypes(&g_types);
    SetDezaPlugin(&g_groupInfo);
    return true;
}

// Undoes the start in reverse order: the log callbacks are nulled and the adapters withdrawn
// before the pointer is cleared and the library unloaded.
void StopAggregator() {
    IAggregatorApi* api = g_api.load();
    if (api == nullptr) return;
    api->SetLogCallback(nullptr);
    api->SetLogCallback2(nullptr);
    SetAggregateTypes(nullptr);
    SetDezaPlugin(nullptr);
    g_api.store(nullptr);
    UnloadAggregator(api);
}

}  // namespace kelda
