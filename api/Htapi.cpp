/*
 * Implements the host object made by CreateObject: one HTApi holds two function tables, IHT and
 * the items table right after it. Each entry recovers the HTApi from the table pointer it
 * receives. Most IHT slots answer "not implemented". The live ones give error texts, the version,
 * a name, the aggregates of the registered catalog and the closing of channel handles. The catalog
 * is a process-wide atomic pointer set by SetAggregateCatalog. The destructor closes channels
 * still in the map.
 */
#include "api/Htapi.h"

#include <atomic>
#include <cstring>
#include <new>

#include "KeldaVersion.h"
#include "api/Api.h"
#include "api/Chan.h"
#include "platform/CodePage.h"
#include "storage/Keldah.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Loaded on each enumeration, so a catalog set later is used from the next call on.
std::atomic<AggregateCatalog*> g_catalog{nullptr};

HTApi* Self(IHT* p) { return reinterpret_cast<HTApi*>(p); }
// The items table sits right after the IHT table (two pointers in a row).
HTApi* Self(IHTItems* p) {
    // Steps back by the size of IHT from the items member to the start of HTApi. This holds only
    // while items directly follows iht in the struct.
    return reinterpret_cast<HTApi*>(reinterpret_cast<char*>(p) - sizeof(IHT));
}

void Destroy(IHT* self) { delete Self(self); }

int32_t GetErrorText(IHT* self, int32_t status, uint16_t language, KELDA_WCHAR** text) {
    HTApi* o = Self(self);
    // Language 1 and the Polish code give Polish; any other language gives English.
    const uint32_t lang = (language == 1 || language == kLangPolish) ? kLangPolish : kLangEnglish;
    // A status word of the 0xC004A5xx form stands for an error number; any
    // other word is a read result given as it stands (9: "Data not ready yet").
    const auto word = static_cast<uint32_t>(status);
    const int32_t code = (word & 0xFFFF0000u) == 0xC0040000u ? StatusToError(word) : status;
    // The text is kept in the object so that the pointer handed out stays valid until the next
    // call. An empty text answers kHtFail.
    o->errorText = platform::Utf8ToUtf16(ErrTextTable::Instance().Get(code, lang));
    if (text != nullptr) *text = o->errorText.data();
    return o->errorText.empty() ? kHtFail : kHtOk;
}

int32_t GetVersion(IHT*, uint32_t* major, uint32_t* minor, uint32_t* build) {
    if (major != nullptr) *major = KELDA_VERSION_MAJOR_NUM;
    if (minor != nullptr) *minor = KELDA_VERSION_MINOR_NUM;
    if (build != nullptr) *build = KELDA_VERSION_BUILD_NUM;
    return kHtOk;
}

int32_t SetName(IHT* self, const KELDA_WCHAR* name) {
    HTApi* o = Self(self);
    // Any earlier name is freed and a null name clears it; the call answers kHtNotImpl either way.
    delete o->name;
    o->name = name != nullptr ? new std::u16string(name) : nullptr;
    return kHtNotImpl;
}

int32_t GetName(IHT* self, KELDA_WCHAR** name) {
    HTApi* o = Self(self);
    // The pointer lent out belongs to the object; the next SetName or the destructor frees it.
    if (name != nullptr) *name = o->name != nullptr ? o->name->data() : nullptr;
    return kHtOk;
}

int32_t NotImpl(IHT*) { return kHtNotImpl; }

int32_t Constant(IHT*, uint32_t* value) {
    if (value != nullptr) *value = 1;
    return kHtOk;
}

void Nothing(IHT*) {}

int32_t EnumAggregates(IHT*, KELDA_STRLIST* first, KELDA_STRLIST* second) {
    AggregateCatalog* catalog = g_catalog.load();
    if (catalog == nullptr) return kHtOk;  // no plug-in: no aggregates
    // Each code appends its two texts to the two lists in step, so entry k of both lists belongs
    // to the same code. Either list may be null.
    for (uint32_t code : catalog->GetAllAggregates()) {
        const std::u16string t1 = platform::Utf8ToUtf16(catalog->GetAggregateText1(code));
        const std::u16string t2 = platform::Utf8ToUtf16(catalog->GetAggregateText2(code));
        if (first != nullptr) first->vtbl->Append(first, t1.c_str());
        if (second != nullptr) second->vtbl->Append(second, t2.c_str());
    }
    return kHtOk;
}

int32_t CloseItems(IHT* self, int32_t count, KELDA_CHAN* handles, int32_t** status) {
    if (count <= 0) return kHtOk;
    // Nowhere to take handles from: nothing is closed.
    if (handles == nullptr) return kHtFail;
    HTApi* o = Self(self);
    // Without a status array the handles are closed all the same, and the
    // call answers 0 as always; only the results have nowhere to go.
    int32_t* out = status != nullptr ? *status : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t result = static_cast<int32_t>(ErrorToStatus(KELDA_CLOSE(handles[i])));
        if (out != nullptr) out[i] = result;
        // The map entry is dropped after each close, whatever the close answered.
        MyLock lock(o->chanMapLock);
        o->chanMap.erase(handles[i]);
    }
    return kHtOk;
}

int32_t ItemsNotImpl(IHTItems*) { return kHtNotImpl; }
// The items slots forward to IHT slots of the same object.
int32_t Items0(IHTItems* self) { return Self(self)->iht.vtbl->Slot12(&Self(self)->iht); }
int32_t Items2(IHTItems* self) { return Self(self)->iht.vtbl->Slot14(&Self(self)->iht); }
int32_t ItemsClose(IHTItems* self, int32_t count, KELDA_CHAN* handles, int32_t** status) {
    return CloseItems(&Self(self)->iht, count, handles, status);
}
int32_t Items4(IHTItems* self) { return Self(self)->iht.vtbl->Slot16(&Self(self)->iht); }
int32_t Items5(IHTItems* self) { return Self(self)->iht.vtbl->Slot17(&Self(self)->iht); }
int32_t Items6(IHTItems* self) { return Self(self)->iht.vtbl->Slot18(&Self(self)->iht); }
int32_t Items7(IHTItems* self) { return Self(self)->iht.vtbl->Slot19(&Self(self)->iht); }

// Twenty slots in IHTVtbl order: slot 13 lists the aggregates and slot 15 closes handles.
const IHTVtbl kIhtTable = {
    &Destroy,  &GetErrorText, &GetVersion, &SetName, &GetName, &NotImpl,        &NotImpl,
    &Constant, &Nothing,      &NotImpl,    &NotImpl, &NotImpl, &NotImpl,        &EnumAggregates,
    &NotImpl,  &CloseItems,   &NotImpl,    &NotImpl, &NotImpl, &NotImpl,
};

// Eight items slots; slot 3 closes handles through CloseItems.
const IHTItemsVtbl kItemsTable = {
    &Items0, &ItemsNotImpl, &Items2, &ItemsClose, &Items4, &Items5, &Items6, &Items7,
};

}  // namespace

// Answers the catalog that was set before, or null.
AggregateCatalog* SetAggregateCatalog(AggregateCatalog* catalog) {
    return g_catalog.exchange(catalog);
}

HTApi::HTApi() {
    iht.vtbl = &kIhtTable;
    items.vtbl = &kItemsTable;
}

HTApi::~HTApi() {
    {
        MyLock lock(chanMapLock);
        // A channel is closed here only when its tag checks and it still has users. Its variable's
        // archives are then removed by name and kind when VAR::Trusted accepts it.
        for (const auto& entry : chanMap) {
            auto* chan = static_cast<CHAN*>(entry.second);
            if (chan != nullptr && chan->Tag == kChanTag && chan->users.load() > 0) {
                // The variable is taken before KELDA_CLOSE because the channel is not touched once
                // it is closed.
                VAR* var = chan->Var;
                KELDA_CLOSE(chan);
                if (var != nullptr && VAR::Trusted(var)) RemoveArchives(var->Name(), var->Kind());
            }
        }
        chanMap.clear();
    }
    delete name;
}

}  // namespace kelda

// Only the interface name "IHT" makes an object. The answer is the address of its iht member,
// which is also the object's address, so Destroy can delete it. A failed allocation answers null.
extern "C" IHT* CreateObject(const char* interface_name) {
    if (interface_name == nullptr || std::strcmp(interface_name, "IHT") != 0) return nullptr;
    auto* object = new (std::nothrow) kelda::HTApi();
    return object != nullptr ? &object->iht : nullptr;
}
