// The stand-in aggregator plug-in. It knows no aggregate types; it answers
// its version, keeps what it is handed and counts its calls.
#include "aggregator.h"

#include <array>
#include <atomic>
#include <cstring>

namespace {

std::atomic<uint32_t> g_interface{0x010D};
std::atomic<uint32_t> g_major{1};
std::atomic<uint32_t> g_minor{0};
std::atomic<int> g_absent{0};
std::atomic<int32_t> g_live{0};
std::atomic<AGGREGATOR_LOG_FN> g_log{nullptr};
std::array<std::atomic<uint32_t>, 20> g_calls{};

struct Object {
    IAggregatorApi api;
    void* module = nullptr;
};

Object* Self(IAggregatorApi* p) {
    return reinterpret_cast<Object*>(p);
}

void Count(int slot) {
    g_calls[slot].fetch_add(1);
}

void Release(IAggregatorApi* self) {
    Count(0);
    delete Self(self);
    g_live.fetch_sub(1);
}
uint32_t Version(IAggregatorApi*, uint32_t* major, uint32_t* minor, uint32_t) {
    Count(1);
    if (major != nullptr) *major = g_major.load();
    if (minor != nullptr) *minor = g_minor.load();
    return g_interface.load();
}
void SetModule(IAggregatorApi* self, void* module) {
    Count(2);
    Self(self)->module = module;
}
void* GetModule(IAggregatorApi* self) {
    Count(3);
    return Self(self)->module;
}
uint32_t TypeCode(IAggregatorApi*, const char*) {
    Count(5);
    return 0;
}
const char* TypeName(IAggregatorApi*, uint32_t) {
    Count(6);
    return "";
}
uint32_t TypeCode2(IAggregatorApi*, const char*) {
    Count(7);
    return 0;
}
uint8_t Property1(IAggregatorApi*, uint32_t) {
    Count(9);
    return 0;
}
uint8_t ResultType(IAggregatorApi*, uint32_t, uint8_t source) {
    Count(10);
    return source;
}
uint32_t Members(IAggregatorApi*, uint32_t, const uint32_t** out) {
    Count(11);
    if (out != nullptr) *out = nullptr;
    return 0;
}
void SetLog(IAggregatorApi*, AGGREGATOR_LOG_FN log) {
    Count(13);
    g_log.store(log);
}
void SetLog2(IAggregatorApi*, AGGREGATOR_LOG_FN) {
    Count(14);
}
uint8_t Property2(IAggregatorApi*, uint32_t) {
    Count(16);
    return 0;
}
uint32_t Property3(IAggregatorApi*, uint32_t) {
    Count(18);
    return 0;
}
void Stop(IAggregatorApi*) {
    Count(19);
}

const IAggregatorApiVtbl kVtbl = {
    Release, Version,  SetModule, GetModule,  nullptr, TypeCode,  TypeName,
    TypeCode2, nullptr, Property1, ResultType, Members, nullptr,  SetLog,
    SetLog2,  nullptr,  Property2, nullptr,   Property3, Stop};

}  // namespace

extern "C" {

IAggregatorApi* CreateObject(const char* interface_name) {
    if (interface_name == nullptr || std::strcmp(interface_name, "IAggregatorApi") != 0) {
        return nullptr;
    }
    auto* o = new Object;
    o->api.vtbl = &kVtbl;
    g_live.fetch_add(1);
    return &o->api;
}

void AGGREGATORSIM_SetVersion(uint32_t interface_version, uint32_t major, uint32_t minor) {
    g_interface.store(interface_version);
    g_major.store(major);
    g_minor.store(minor);
}
void AGGREGATORSIM_SetAbsent(int on) {
    g_absent.store(on);
}
uint32_t AGGREGATORSIM_Calls(int slot) {
    return slot >= 0 && slot < 20 ? g_calls[slot].load() : 0;
}
int32_t AGGREGATORSIM_Live(void) {
    return g_live.load();
}
AGGREGATOR_LOG_FN AGGREGATORSIM_Log(void) {
    return g_log.load();
}
void AGGREGATORSIM_Reset(void) {
    AGGREGATORSIM_SetVersion(0x010D, 1, 0);
    g_absent.store(0);
    for (auto& c : g_calls) c.store(0);
}
int KeldaStandInAbsent(void) {
    return g_absent.load();
}

}  // extern "C"
