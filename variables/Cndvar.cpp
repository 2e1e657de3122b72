#include "variables/Cndvar.h"

#include <cstring>
#include <vector>

#include "common/Quality.h"
#include "storage/Kelnum.h"
#include "variables/Cndoper.h"
#include "variables/IniErrSink.h"

namespace kelda {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::unique_ptr<CNDVAR>> list;
};

Registry& Vars() {
    static Registry r;
    return r;
}

}  // namespace

double CndValueToDouble(uint8_t typeCode, const uint8_t value[8]) {
    // The manager hands the 8-byte form; the type class takes it to the
    // in-memory value and reads that as a double.
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(typeCode);
    KeldaValue wide;
    std::memcpy(wide.bytes, value, sizeof wide.bytes);
    KeldaValue mem{};
    type->FromWide(&mem, wide);
    return type->ToDouble(mem);
}

CNDVAR::CNDVAR(std::u16string_view name) : name_(name) {
    Connect();
}

CNDVAR::~CNDVAR() {
    // A notification in progress uses the link and the value: the cancel
    // waits for it, before the link goes.
    if (link_) link_->Unregister();
    link_.reset();
}

int32_t CNDVAR::Connect() {
    BrmenLink* manager = GetBrmenLink();
    if (manager == nullptr || manager->Version() == 0) return 0;
    if (!link_) link_ = manager->NewVarLink();
    if (!link_ || link_->SymbToAddr(name_) != 0) {
        connectResult_ = kCndVarNoSuchVariable;
        ReportIniErr(kMsgNoVarInBrmen, name_);
        return connectResult_;
    }
    link_->Register(&CNDVAR::OnChange, this);
    uint8_t type = 0, byte1 = 0;
    uint16_t word1 = 0, word2 = 0, count = 0;
    uint32_t refresh = 0;
    link_->GetDriverInfo(&type, &word1, &word2, &byte1, &count, &refresh);
    typeCode_.store(type, std::memory_order_relaxed);
    if (count != 1) {
        // The registration stays: notifications still update the value.
        connectResult_ = kCndVarIsArray;
        ReportIniErr(kMsgVarIsArray, name_);
        return connectResult_;
    }
    // A manager notifies changes only: a variable that keeps its value from
    // before the connection would never get one. The connection's read gives
    // it, unless a notification has already brought a newer one.
    uint8_t value[8] = {};
    uint32_t time = 0;
    uint32_t status = 0x204020;
    if (link_->ReadCnd(0, 0x0C, value, &time, &status) == 0 &&
        QualityToStatus(static_cast<uint16_t>(status)) == 0) {
        const double x = CndValueToDouble(TypeCode(), value);
        std::lock_guard<std::mutex> guard(valueLock_);
        if (value_.State() == kCndUndefined) value_.SetNumber(x, kCndDefined, StatusToRank(0));
    }
    connectResult_ = 0;
    return 0;
}

int CNDVAR::OnChange(void* context, uint32_t, uintptr_t handle) {
    if (context != nullptr) static_cast<CNDVAR*>(context)->TakeNotification(handle);
    return 1;
}

void CNDVAR::TakeNotification(uintptr_t handle) {
    if (!link_) return;
    BrmenValueRecord rec;
    if (link_->ReadNotified(handle, &rec) != 0) return;
    uint16_t status = 1;
    if (!link_->ClassifyStatus(rec.status, &status) || status != 0) return;
    // Codes outside the value-type table read through the class of code 0.
    const double x = CndValueToDouble(TypeCode(), rec.value);
    {
        std::lock_guard<std::mutex> guard(valueLock_);
        value_.SetNumber(x, kCndDefined, StatusToRank(0));
    }
    link_->TimeNormalize(rec.time, rec.subSecond);
}

CndValPtr CNDVAR::CurrentValue() const {
    std::lock_guard<std::mutex> guard(valueLock_);
    return value_.Clone();
}

CNDVAR* CNDVAR::FindOrCreate(std::u16string_view name) {
    Registry& r = Vars();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& v : r.list) {
        if (CndNameEquals(v->Name(), name)) return v.get();
    }
    r.list.push_back(std::make_unique<CNDVAR>(name));
    return r.list.back().get();
}

void CNDVAR::DisconnectAll() {
    Registry& r = Vars();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& v : r.list) {
        if (v->link_) v->link_->Unregister();
    }
}

void CNDVAR::DeleteAll() {
    Registry& r = Vars();
    std::lock_guard<std::mutex> guard(r.lock);
    while (!r.list.empty())
        r.list.pop_back();
}

size_t CNDVAR::Count() {
    Registry& r = Vars();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.list.size();
}

}  // namespace kelda
