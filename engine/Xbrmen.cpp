/*
 * Connects archived variables to an external data manager that is loaded as a library. The
 * manager's entry table is called slot by slot through CallSlot, and every result is reduced by
 * ManagerStatus. BrmenLinkOpen reads the manager's version and chooses the open call, the time
 * width, the name encoding and the status convention (StatCallerOPC or StatCallerOld). It then
 * publishes the link process-wide, and BrmenLinkClose undoes all of this. Each BRMEN_VAR first
 * resolves a name to an address. It then registers, reads, writes and fills history through the
 * link's client number. Bulk reads queue variables, send them in chunks through shared work arrays
 * and pass each result to the variable's owner. Writes wait a bounded time and park unfinished
 * jobs on the link.
 */
#include "engine/Xbrmen.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "common/Bremtime.h"
#include "common/Quality.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "storage/Datarec.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Kelnum.h"
#include "storage/Utckelda.h"

namespace kelda {

namespace {

constexpr uint32_t kMinArchiveTime = 315619200;  // 1990-01-01 00:00:00

// Calls a slot as its own function type; a slot the table lacks answers as a
// function the manager does not implement.
template <class Fn, class... A>
int32_t CallSlot(const BrmenLinkRec& link, int slot, A... args) {
    Fn fn = link.Entry<Fn>(slot);
    if (fn == nullptr) return kBrmenNotImplemented;
    return fn(args...);
}

// Manager statuses travel in the low 16 bits of an entry's result.
int ManagerStatus(int32_t result) {
    // Negative results pass through whole, so codes such as kBrmenNotImplemented survive the
    // reduction. Non-negative results keep only their low 16 bits: for example, 0x00030002 becomes
    // 2.
    return result < 0 ? result : (result & 0xFFFF);
}

// Formats a time for trace lines. Negative ticks, which mark a stamp moved forward by
// BrmenTimeNormalize, print as 0. The suffix is 'Z' when the status carries kStatusUtc and 'L'
// otherwise.
std::string TimeTextMs(uint32_t time, int16_t ticks, uint32_t status) {
    std::string text = ArcTimeTicksToText(time, static_cast<uint16_t>(ticks < 0 ? 0 : ticks));
    text += (status & kStatusUtc) ? 'Z' : 'L';
    return text;
}

double ValueAsDouble(uint8_t code, const uint8_t value[8]) {
    KeldaValue wide{};
    std::memcpy(wide.bytes, value, 8);
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(code);
    KeldaValue v{};
    type->FromWide(&v, wide);
    return type->ToDouble(v);
}

// Status convention for a manager opened with the extended call. That manager's status words are
// already qualities, so ToQuality and QualityToManager pass them through and only ToOldStatus
// converts. Its reads use the extended slots, which also take the client number.
class StatCallerOPC final : public BrmenStatCaller {
public:
    uint16_t ToOldStatus(uint16_t status) const override { return QualityToStatus(status); }
    uint16_t ToQuality(uint16_t status) const override { return status; }
    uint16_t QualityToManager(uint16_t status) const override { return status; }
    int ReadPrevious(const BrmenLinkRec& link, BrmenAddr addr,
                     BrmenValueRec* record) const override {
        return Read(link, BRMEN_SLOT_READ_PREV_EX, addr, record);
    }
    int ReadCurrent(const BrmenLinkRec& link, BrmenAddr addr,
                    BrmenValueRec* record) const override {
        return Read(link, BRMEN_SLOT_READ_CURR_EX, addr, record);
    }

private:
    // Zeroes the value before the call, so a failed read leaves zeros. On any non-zero manager
    // status the record's status becomes kBrmenReadFailed; on success it stays as the manager
    // wrote it.
    static int Read(const BrmenLinkRec& link, int slot, BrmenAddr addr, BrmenValueRec* record) {
        std::memset(record->value, 0, sizeof record->value);
        const int r = ManagerStatus(
            CallSlot<BrmenReadExFn>(link, slot, record, addr, link.Client()));
        if (r != 0) record->status = kBrmenReadFailed;
        return r;
    }
};

// Status convention for a manager opened with the old call. Its status words are in the old form,
// so ToQuality and QualityToManager convert them and ToOldStatus passes them through.
class StatCallerOld final : public BrmenStatCaller {
public:
    uint16_t ToOldStatus(uint16_t status) const override { return status; }
    uint16_t ToQuality(uint16_t status) const override { return StatusToQuality(status); }
    uint16_t QualityToManager(uint16_t status) const override { return QualityToStatus(status); }
    int ReadPrevious(const BrmenLinkRec& link, BrmenAddr addr,
                     BrmenValueRec* record) const override {
        return Read(link, BRMEN_SLOT_READ_PREV_OLD, addr, record);
    }
    int ReadCurrent(const BrmenLinkRec& link, BrmenAddr addr,
                    BrmenValueRec* record) const override {
        return Read(link, BRMEN_SLOT_READ_CURR_OLD, addr, record);
    }

private:
    int Read(const BrmenLinkRec& link, int slot, BrmenAddr addr, BrmenValueRec* record) const {
        std::memset(record->value, 0, sizeof record->value);
        const int r = ManagerStatus(CallSlot<BrmenReadOldFn>(link, slot, record, addr));
        // On success the old status word is converted to a quality, so both conventions leave a
        // quality in record->status.
        if (r != 0)
            record->status = kBrmenReadFailed;
        else
            record->status = StatusToQuality(record->status);
        return r;
    }
};

}  // namespace

// One immutable instance per convention is built on first use. Links keep only a pointer to it.
const BrmenStatCaller& BrmenStatCallerOPC() {
    static const StatCallerOPC caller;
    return caller;
}

const BrmenStatCaller& BrmenStatCallerOld() {
    static const StatCallerOld caller;
    return caller;
}

// --- time stamps ------------------------------------------------------------------

uint32_t BrmenTimeNormalize(BrmenTimePair time, uint32_t* lastTime, int16_t* lastTicks) {
    uint32_t t = time.second;
    int16_t s = time.ticks;
    // Stamps with ticks below 10 are never moved. Example: the last stamp is (100, 12) and (100,
    // 15) arrives; the second matches and 15 > 12, so it becomes (101, -4). Next, (100, 16)
    // arrives; since 16 >= -4 + 19, it becomes (101, -3). Then (101, 5) is kept as it is. Every
    // result becomes the new last stamp.
    if (s >= 10) {
        const uint32_t T = *lastTime;
        const int16_t S = *lastTicks;
        bool move;
        if (S < 0) {
            // The previous reading was moved forward from T - 1.
            move = t == T || (t == T - 1 && s >= S + 19);
        } else {
            move = t == T && s > S;
        }
        if (move) {
            t += 1;
            s = static_cast<int16_t>(s - 19);
        }
    }
    *lastTime = t;
    *lastTicks = s;
    return t;
}

// Any convention other than kConvLocal or kConvUTC leaves both time and status untouched.
// Otherwise both are handed, with the local zone, to MarkLocal or MarkUTC, which change them in
// place.
void BrmenConvertTime(uint8_t wanted, uint32_t* time, uint32_t* status) {
    if (wanted == kConvLocal)
        MarkLocal(ZoneLocal(), status, time);
    else if (wanted == kConvUTC)
        MarkUTC(ZoneLocal(), status, time);
}

// --- the link record of one variable -------------------------------------------------

class BRMEN_VAR final : public BrmenVar {
public:
    // The client number is copied from the link when the variable is made and is not refreshed
    // afterwards. The address stays null until SymbToAddr succeeds.
    BRMEN_VAR(BrmenLinkRec* link, BrmenOwner* owner)
        : link_(link), owner_(owner), client_(link->Client()) {}
    // Cancels the notification and the push callback with the manager. When the link is already
    // closed, both are only forgotten.
    ~BRMEN_VAR() override {
        Unregister();
        ClearPushCallback();
    }

    int SymbToAddr(std::u16string_view name) override;
    BrmenAddr Address() const override { return addr_; }
    bool IsAddrValid() override;
    int Register(BrmenNotifyCallback callback, void* context) override;
    int Unregister() override;
    bool IsRegistered() const override { return callback_ != nullptr; }
    int SetPushCallback(BrmenPushCallback function, void* context) override;
    int ClearPushCallback() override;
    bool HasPushCallback() const override { return push_fn_ != nullptr; }
    int GetDriverInfo(uint16_t* type, uint16_t* word, uint16_t* sourceType, uint16_t* count,
                      uint32_t* refresh) override;
    int GetStatistics(double* first, double* second) override;
    int GetStatus(uint32_t* word) override;
    void TraceDriver(bool force) override;
    uint8_t DriverFlags() const override { return flags1_.load(std::memory_order_relaxed); }
    uint8_t DriverFlags2() const override { return flags2_.load(std::memory_order_relaxed); }
    int ReadCurrent(BrmenValueRec* record) override {
        return link_->StatCaller().ReadCurrent(*link_, addr_, record);
    }
    int ReadPrevious(BrmenValueRec* record) override {
        return link_->StatCaller().ReadPrevious(*link_, addr_, record);
    }
    uint32_t TimeNormalize(BrmenTimePair time) override {
        // A notified variable may also be in the pass's bulk read: the manager's
        // thread and the data-acquisition thread both normalise its stamps.
        InputLock guard;
        return BrmenTimeNormalize(time, &last_time_, &last_ticks_);
    }
    int ReadVar(int which, uint8_t convention, uint8_t typeCode, DataRec* out) override;
    int Write(const uint8_t value[8], uint32_t time, uint32_t status) override;
    int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t word, uint32_t first,
                 uint32_t last, uint32_t step, uint32_t maxCount, uint8_t* values,
                 uint16_t* statuses, BrmenTimePair* times) override;

    // One reading through the list reads: the value, the status as a
    // quality and the normalised time in the wanted convention.
    int ReadList(int which, uint8_t convention, uint8_t value[8], uint32_t* time,
                 uint32_t* status);

    BrmenOwner* Owner() const { return owner_; }

private:
    std::string LogName() const {
        return owner_ != nullptr ? owner_->BrmenLogName() : std::string();
    }
    // The owner's value type wins. Without an owner the address's valueType is used, and 0 when
    // there is no address either.
    uint8_t ValueType() const {
        if (owner_ != nullptr) return owner_->BrmenValueType();
        return addr_ != nullptr ? static_cast<uint8_t>(addr_->valueType) : 0;
    }
    int SimulateFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first,
                     uint32_t last, uint32_t step, uint32_t maxCount, uint8_t* values,
                     uint16_t* statuses, BrmenTimePair* times);

    BrmenLinkRec* link_;
    BrmenOwner* owner_;
    // Passed unchanged to the manager by every address-based call. A failed SymbToAddr resets it
    // to null.
    BrmenAddr addr_ = nullptr;
    // The notification word: its address is the registration.
    BrmenNotify notify_{};
    // Non-null exactly while a registration is in force; IsRegistered reads only this.
    BrmenNotifyCallback callback_ = nullptr;
    uint16_t client_;
    // Non-null exactly while a push callback is in force; push_ctx_ holds the context registered
    // with it.
    BrmenPushCallback push_fn_ = nullptr;
    void* push_ctx_ = nullptr;
    // Refreshed on the manager's thread by notifications, read by the
    // data-acquisition thread (stored only when they change, so that the
    // reader's copy of the line stays valid).
    std::atomic<uint8_t> flags1_{0};
    std::atomic<uint8_t> flags2_{0};
    // Written with every reading: on a cache line of their own, away from
    // what the data-acquisition thread reads of the link at every step.
    alignas(64) uint32_t last_time_ = 0;
    int16_t last_ticks_ = 0;
};

// The names slot takes parallel one-item arrays holding pointers to the name, the address slot and
// the status slot. The result is the call's status, else the item's status, else 2 when no address
// came back. Any failure clears addr_, so a failed lookup also forgets an earlier address.
int BRMEN_VAR::SymbToAddr(std::u16string_view name) {
    BrmenAddr addr = nullptr;
    uint16_t status = 0;
    BrmenAddr* addr_slot = &addr;
    uint16_t* status_slot = &status;
    std::u16string wide(name);
    std::string narrow;
    const void* item;
    // Links that report wide names get the UTF-16 text; others get UTF-8. Both strings live until
    // the call returns, because item points into one of them.
    if (link_->WideNames()) {
        item = wide.c_str();
    } else {
        narrow = platform::Utf16ToUtf8(name);
        item = narrow.c_str();
    }
    BrmenNameRequest request{1, &item, &addr_slot, &status_slot};
    int r = ManagerStatus(CallSlot<BrmenNamesFn>(*link_, BRMEN_SLOT_NAMES, &request, client_));
    if (r == 0) r = status;
    if (r == 0 && addr == nullptr) r = 2;
    if (r != 0) {
        CheckBrmenStatus(static_cast<uint32_t>(r));
        LogMessage(kLevelWarning, "Brmen::SymbToAddr(%s) err=%d", platform::Utf16ToUtf8(name), r);
        addr = nullptr;
    }
    addr_ = addr;
    // Forced, so the driver flags found for the new address are logged whenever tracing is on.
    TraceDriver(true);
    return r;
}

bool BRMEN_VAR::IsAddrValid() {
    if (addr_ == nullptr) return false;
    // Only managers from version 0x40D have the address check; an answer of 2 marks the address
    // invalid. Older managers accept any non-null address.
    if (link_->Version() >= 0x40D &&
        CallSlot<BrmenAddrCheckFn>(*link_, BRMEN_SLOT_ADDR_CHECK, addr_) == 2)
        return false;
    return true;
}

int BRMEN_VAR::Register(BrmenNotifyCallback callback, void* context) {
    // Registering the same callback again returns 0 and leaves the stored context as it was. A
    // different callback first cancels the previous one.
    if (callback == nullptr || callback == callback_) return 0;
    Unregister();
    callback_ = callback;
    notify_.callback = callback;
    notify_.context = context;
    const int r = ManagerStatus(
        CallSlot<BrmenRegisterFn>(*link_, BRMEN_SLOT_REGISTER, &notify_, addr_, client_));
    // On failure callback_ is cleared, so IsRegistered reports false while notify_ keeps the
    // values just written.
    if (r != 0) {
        CheckBrmenStatus(static_cast<uint32_t>(r));
        callback_ = nullptr;
    }
    return r;
}

int BRMEN_VAR::Unregister() {
    if (callback_ == nullptr) return 0;
    // A closed link's registrations went with its client.
    if (!BrmenLinkIsOpen(*link_)) {
        callback_ = nullptr;
        return 0;
    }
    const int r = ManagerStatus(
        CallSlot<BrmenRegisterFn>(*link_, BRMEN_SLOT_UNREGISTER, &notify_, addr_, client_));
    // When the manager refuses, callback_ stays set, so IsRegistered remains true and a later call
    // tries again.
    if (r == 0)
        callback_ = nullptr;
    else
        CheckBrmenStatus(static_cast<uint32_t>(r));
    return r;
}

int BRMEN_VAR::SetPushCallback(BrmenPushCallback function, void* context) {
    if (function == nullptr || function == push_fn_) return 0;
    ClearPushCallback();
    uint16_t status = 0;
    uint16_t* status_slot = &status;
    // A one-item request: the pointers lead to the address, the context, the status slot and the
    // function. A non-zero item status counts as failure just like the call's own status.
    BrmenPushRequest request{1, &addr_, &context, &status_slot, &function};
    int r = ManagerStatus(
        CallSlot<BrmenPushFn>(*link_, BRMEN_SLOT_PUSH_REGISTER, &request, client_));
    if (r == 0) r = status;
    if (r == 0) {
        push_fn_ = function;
        push_ctx_ = context;
    } else {
        CheckBrmenStatus(static_cast<uint32_t>(r));
    }
    return r;
}

// Three cases. With no callback it returns 0. With a closed link the callback is only forgotten.
// Otherwise the very function and context that were registered are cancelled. In every case the
// owner's refresh state becomes REFR_OFF, even when the cancel fails.
int BRMEN_VAR::ClearPushCallback() {
    int r = 0;
    if (push_fn_ != nullptr && !BrmenLinkIsOpen(*link_)) {
        push_fn_ = nullptr;
        push_ctx_ = nullptr;
    } else if (push_fn_ != nullptr) {
        uint16_t status = 0;
        uint16_t* status_slot = &status;
        // The request needs the addresses of these values; the copies leave the members free to be
        // cleared on success.
        BrmenPushCallback fn = push_fn_;
        void* ctx = push_ctx_;
        BrmenPushRequest request{1, &addr_, &ctx, &status_slot, &fn};
        r = ManagerStatus(
            CallSlot<BrmenPushFn>(*link_, BRMEN_SLOT_PUSH_CANCEL, &request, client_));
        if (r == 0) {
            push_fn_ = nullptr;
            push_ctx_ = nullptr;
        } else {
            CheckBrmenStatus(static_cast<uint32_t>(r));
        }
    }
    if (owner_ != nullptr) owner_->SetRefreshState(REFR_OFF);
    return r;
}

int BRMEN_VAR::GetDriverInfo(uint16_t* type, uint16_t* word, uint16_t* sourceType,
                             uint16_t* count, uint32_t* refresh) {
    // Without an address every output is zeroed and 2 is returned.
    if (addr_ == nullptr) {
        *type = *word = *sourceType = *count = 0;
        *refresh = 0;
        return 2;
    }
    *type = addr_->valueType;
    *word = addr_->infoWord;
    *sourceType = addr_->sourceType;
    *count = addr_->elementCount;
    *refresh = addr_->refresh;
    return 0;
}

int BRMEN_VAR::GetStatistics(double* first, double* second) {
    *first = *second = 0;
    // Outputs are zeroed first, so every failure leaves zeros. Statistics need version 0x301 or
    // later. A failing call returns its own status, while a non-zero item status returns 2.
    if (link_->Version() < 0x301) return 2;
    BrmenStatResult result{};
    BrmenStatResult* result_slot = &result;
    uint16_t status = 0;
    uint16_t* status_slot = &status;
    BrmenStatRequest request{1, &addr_, &result_slot, &status_slot};
    const int r = ManagerStatus(
        CallSlot<BrmenStatisticsFn>(*link_, BRMEN_SLOT_STATISTICS, &request, client_));
    if (r != 0) return r;
    if (status != 0) return 2;
    *first = result.first;
    *second = result.second;
    return 0;
}

int BRMEN_VAR::GetStatus(uint32_t* word) {
    // Simulated history always reports the fixed word 7. Otherwise the word needs version 0x207
    // and an address.
    if (link_->HistSimul()) {
        *word = 7;
        return 0;
    }
    if (link_->Version() < 0x207 || addr_ == nullptr) {
        *word = 0;
        return 2;
    }
    *word = addr_->status;
    return 0;
}

void BRMEN_VAR::TraceDriver(bool force) {
    // The first flag comes from the address's channel, or keeps its old value without one. The
    // second comes from the driver from version 0x508 on; otherwise it copies the first. Each
    // atomic is stored only when its value changes.
    const uint8_t old1 = flags1_, old2 = flags2_;
    if (addr_ != nullptr) {
        uint8_t f1 = old1;
        if (addr_->channel != nullptr) f1 = addr_->channel->driverFlags;
        const uint8_t f2 =
            link_->Version() >= 0x508 && addr_->driver != nullptr ? addr_->driver->flags : f1;
        if (f1 != old1) flags1_ = f1;
        if (f2 != old2) flags2_ = f2;
    }
    const bool trace = (owner_ != nullptr && owner_->BrmenTraceOn()) || link_->ExtHistDiag();
    // Logs on a forced call or after either flag changed, and only while the owner's trace or the
    // link's extended diagnostics is on.
    if (trace && (force || old1 != flags1_ || old2 != flags2_)) {
        LogMessage(kLevelWarning, "Trace %s Driver %hs %hs %hs", LogName(),
                   (flags1_ & BRMEN_DRIVER_EXTENDED) ? "OPC" : "OLD",
                   (flags2_ & BRMEN_DRIVER_PASSIVE) ? "PASSIVE" : "ACTIVE",
                   TimeConventionNameA((flags1_ & BRMEN_DRIVER_UTC) ? kConvUTC : kConvLocal));
    }
}

int BRMEN_VAR::ReadList(int which, uint8_t convention, uint8_t value[8], uint32_t* time,
                        uint32_t* status) {
    // which 0 reads current values and 1 reads previous ones. Any other value returns 2 without
    // calling the manager.
    int slot;
    if (which == 0)
        slot = BRMEN_SLOT_READ_LIST;
    else if (which == 1)
        slot = BRMEN_SLOT_READ_LIST_PREV;
    else
        return 2;
    uint8_t* value_slot = value;
    uint16_t item_status = 0;
    uint16_t* status_slot = &item_status;
    BrmenTimePair pair{};
    BrmenTimePair* time_slot = &pair;
    std::memset(value, 0, 8);
    BrmenReadRequest request{1, &addr_, &value_slot, &status_slot, &time_slot};
    const int r = ManagerStatus(CallSlot<BrmenReadListFn>(*link_, slot, &request, client_));
    // Every result is reported, including 0. On failure the value is left zeroed and time and
    // status are untouched.
    CheckBrmenStatus(static_cast<uint32_t>(r));
    if (r != 0) return r;
    *status = link_->StatCaller().ToQuality(item_status);
    *time = TimeNormalize(pair);
    // The convention step may change status bits as well as the time.
    BrmenConvertTime(convention, time, status);
    return 0;
}

int BRMEN_VAR::ReadVar(int which, uint8_t convention, uint8_t typeCode, DataRec* out) {
    uint8_t value[8];
    uint32_t time = 0, status = 0;
    const int r = ReadList(which, convention, value, &time, &status);
    if (r != 0) return r;
    // Type codes of 16 and above fall back to type 0. The manager's 8 wide bytes are narrowed into
    // out->value, and out is untouched on failure.
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(typeCode >= 16 ? 0 : typeCode);
    KeldaValue wide{};
    std::memcpy(wide.bytes, value, 8);
    out->time = time;
    type->FromWide(&out->value, wide);
    out->type = type;
    out->status = status;
    return 0;
}

// --- writes -------------------------------------------------------------------------

// One write: the packet, its arrays and its completion live here, so a
// completion that comes after the archive gave up finds them still in place.
struct BrmenLinkRec::WriteJob {
    // Signal casts the completion's address back to Completion, which works only because base is
    // its first member; job then leads to the owning WriteJob.
    struct Completion {
        BrmenCompletion base;  // first: the manager hands its address back
        WriteJob* job;
    };

    // Every pointer in the packet refers to the job's own members. The packet is therefore valid
    // for as long as the job lives, and the job is never copied or moved.
    WriteJob() {
        completion.base.signal = &WriteJob::Signal;
        completion.job = this;
        value_ptr = value;
        result_ptr = &result;
        time_ptr = &time;
        status_ptr = &status;
        packet = BrmenWritePacket{1, &completion.base, &addr, &value_ptr, &result_ptr, &time_ptr,
                                  &status_ptr};
    }
    WriteJob(const WriteJob&) = delete;
    WriteJob& operator=(const WriteJob&) = delete;

    // The manager's signal. The flag is set and the waiter woken under the
    // lock, so once a reaper has seen the flag the signal no longer touches
    // the job.
    static void Signal(BrmenCompletion* self) {
        WriteJob* job = reinterpret_cast<Completion*>(self)->job;
        std::lock_guard<std::mutex> guard(job->lock);
        job->done = true;
        job->cond.notify_all();
    }
    bool IsDone() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
    // Waits up to ms for the signal, in slices of at most a second, giving up
    // once the stop has reached phase 3.
    bool Wait(uint32_t ms) {
        // Example: ms = 2500 with no signal waits slices of 1000, 1000 and 500 ms. The unsigned
        // difference of tick counts stays correct when the counter wraps, and the loop rechecks
        // done after each wakeup.
        std::unique_lock<std::mutex> guard(lock);
        const uint32_t start = platform::GetTickCount();
        while (!done) {
            const uint32_t waited = platform::GetTickCount() - start;
            if (waited >= ms || StopPhase() >= 3) return false;
            const uint32_t slice = std::min<uint32_t>(ms - waited, 1000);
            cond.wait_for(guard, std::chrono::milliseconds(slice));
        }
        return true;
    }

    Completion completion{};
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    BrmenAddr addr = nullptr;
    uint8_t value[8] = {};
    uint16_t result = 0;
    BrmenTimePair time{};
    uint16_t status = 0;
    // One-element arrays for the packet: each points at the matching member above.
    const uint8_t* value_ptr;
    uint16_t* result_ptr;
    const BrmenTimePair* time_ptr;
    const uint16_t* status_ptr;
    BrmenWritePacket packet{};
};

int BRMEN_VAR::Write(const uint8_t value[8], uint32_t time, uint32_t status) {
    // Links with 8-byte times receive UTC stamps, others local ones. Example: a local stamp on
    // such a link is marked UTC before the write.
    if (link_->TimeWidth() == 8) {
        if ((status & kStatusUtc) == 0) MarkUTC(ZoneLocal(), &status, &time);
    } else if (status & kStatusUtc) {
        MarkLocal(ZoneLocal(), &status, &time);
    }
    // The quality is converted into the status form of the convention the link was opened with.
    const uint16_t manager_status =
        link_->StatCaller().QualityToManager(static_cast<uint16_t>(status));

    auto job = std::make_shared<BrmenLinkRec::WriteJob>();
    job->addr = addr_;
    std::memcpy(job->value, value, 8);
    job->time = BrmenTimePair{time, 0};
    job->status = manager_status;

    // The link lock keeps writes on one link one at a time. Reaping first drops parked jobs whose
    // signal has come.
    MyLock guard(link_->brmen_lock_);
    link_->ReapWrites();
    int r = ManagerStatus(
        CallSlot<BrmenWriteFn>(*link_, BRMEN_SLOT_WRITE, &job->packet, client_));
    // Result 1 or not-implemented retries the same packet through the old write slot. If the retry
    // answers the same way, status 1 is reported and kBrmenError returned.
    if (r == 1 || r == kBrmenNotImplemented)
        r = ManagerStatus(
            CallSlot<BrmenWriteFn>(*link_, BRMEN_SLOT_WRITE_OLD, &job->packet, client_));
    if (r == 1 || r == kBrmenNotImplemented) {
        CheckBrmenStatus(1);
        return kBrmenError;
    }
    // A manager that never completes must not hold the lock for ever: three
    // slices, none once the stop has reached phase 3.
    const uint32_t waitStart = platform::GetTickCount();
    bool completed = job->IsDone();
    // Checks done once before waiting, so a completion that came during the call skips the slices.
    // Each slice lasts WriteWaitSlice() ms, and the stop phase is checked before each one.
    for (int slice = 0; !completed && slice < BrmenLinkRec::kWriteWaitSlices; ++slice) {
        if (StopPhase() >= 3) break;
        completed = job->Wait(link_->WriteWaitSlice());
    }
    // An unfinished job is parked in pending_. Its shared pointer keeps the packet alive for a
    // late signal, and kBrmenTimeout is returned.
    if (!completed) {
        LogMessage(kLevelError1, "WAIT: %s time-out %u ms", "BRMEN_VAR::Write::WriteAddrPacket",
                   platform::GetTickCount() - waitStart);
        std::lock_guard<std::mutex> pending(link_->pending_lock_);
        link_->pending_.push_back(job);
        return kBrmenTimeout;
    }
    // The job's own result takes precedence over the call's status when both are non-zero.
    if (r != 0 || job->result != 0) {
        CheckBrmenStatus(job->result != 0 ? job->result : static_cast<uint32_t>(r));
        return kBrmenError;
    }
    return 0;
}

void BrmenLinkRec::ReapWrites() {
    std::lock_guard<std::mutex> guard(pending_lock_);
    // IsDone takes each job's lock while pending_lock_ is held.
    pending_.remove_if([](const std::shared_ptr<WriteJob>& j) { return j->IsDone(); });
}

size_t BrmenLinkRec::PendingWrites() {
    // Reaps first, then counts under a second locking. A job finishing between the two is still
    // counted.
    ReapWrites();
    std::lock_guard<std::mutex> guard(pending_lock_);
    return pending_.size();
}

// --- history ------------------------------------------------------------------------

int BRMEN_VAR::ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t word,
                        uint32_t first, uint32_t last, uint32_t step, uint32_t maxCount,
                        uint8_t* values, uint16_t* statuses, BrmenTimePair* times) {
    // Simulated history never calls the manager. Otherwise history needs version 0x207, and the
    // manager's status is returned.
    if (link_->HistSimul())
        return SimulateFill(callback, cookie, first, last, step, maxCount, values, statuses,
                            times);
    if (link_->Version() < 0x207) return kBrmenNotImplemented;
    const BrmenHistoryParams params{maxCount, first, last, step, word, cookie};
    const BrmenHistoryParams* params_slot = &params;
    // A one-item request carrying pointers to the caller's arrays, to the callback and to the
    // parameters, which include the cookie.
    BrmenHistoryRequest request{1, &addr_, &values, &statuses, &times, &callback, &params_slot};
    return ManagerStatus(
        CallSlot<BrmenHistoryFn>(*link_, BRMEN_SLOT_HISTORY, &request, client_));
}

int BRMEN_VAR::SimulateFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first,
                            uint32_t last, uint32_t step, uint32_t maxCount, uint8_t* values,
                            uint16_t* statuses, BrmenTimePair* times) {
    const bool utc = (flags1_ & BRMEN_DRIVER_UTC) != 0;
    // The simulation's clock follows the variable's driver convention.
    const uint32_t now = utc ? ArchiveSecond() : LocalArchiveSecond();
    // A step of 0 would never advance; the grid is then the second.
    if (step == 0) step = 1;
    // Example: with now = 10000 and first = 5000, first is raised to 6400, so at most the last
    // hour is produced.
    if (now >= 3600 && first < now - 3600) first = now - 3600;
    // Rounds first to the nearest multiple of step. Example: first = 1005 and step = 10 give 1010.
    uint32_t t = first + step / 2;
    t -= t % step;
    const KeldaTypeClass* type = KeldaTypeClass::TypeOf(ValueType());
    const uint32_t size = type->Size();
    uint32_t count = 0;
    int32_t result = 0;
    while (t <= last) {
        // Answers result 2 with no points whenever the current second modulo 7 is below 3. Result
        // 1 means maxCount points were produced, 3 means the next point lies after now, and 0
        // means last was reached.
        if (now % 7 < 3) {
            result = 2;
            break;
        }
        if (count >= maxCount) {
            result = 1;
            break;
        }
        if (t > now) {
            result = 3;
            break;
        }
        // A triangle wave with a period of 240 seconds: m = 0 gives 60, m = 120 gives -60, and m =
        // 239 gives 59. Example: t = 1000 gives m = 40 and the value 20.
        const uint32_t m = t % 240;
        const double v = m < 120 ? 60.0 - m : 60.0 - (240.0 - m);
        KeldaValue in{};
        type->FromDouble(&in, v);
        KeldaValue wide{};
        type->ToWide(in, &wide);
        // The value is stored in the type's wide form at index count, using the type's size as the
        // stride.
        if (values != nullptr && size > 0) std::memcpy(values + size_t{count} * size, wide.bytes, size);
        if (statuses != nullptr) statuses[count] = static_cast<uint16_t>(0xC0 | (utc ? kStatusUtc : 0));
        if (times != nullptr) times[count] = BrmenTimePair{t, 0};
        ++count;
        const uint32_t next = t + step;
        // Stops when the next grid time would overflow, leaving result 0.
        if (next < t) break;
        t = next;
    }
    // "Not now" asks for a minute's wait.
    if (callback != nullptr)
        callback(BRMEN_SLOT_HISTORY, result, count, cookie, addr_, result == 2 ? 60 : 0);
    return 0;
}

// --- the condition variables' view -----------------------------------------------------

namespace {

// A link record without an archived variable, for the condition variables.
class CndLink final : public BrmenVarLink {
public:
    // Wraps a BRMEN_VAR with no owner, so that variable's value type and trace flag come only from
    // the address and the link.
    explicit CndLink(BrmenLinkRec* link) : link_(link), var_(link, nullptr) {}
    ~CndLink() override { Unregister(); }

    int SymbToAddr(std::u16string_view name) override { return var_.SymbToAddr(name); }
    // The wrapped variable always registers OnNotify. A second Register therefore only replaces
    // entry_ and context_, because the repeated callback makes var_.Register return 0 at once.
    int Register(BrmenNotifyEntry entry, void* context) override {
        entry_ = entry;
        context_ = context;
        return var_.Register(&CndLink::OnNotify, this);
    }
    void Unregister() override { var_.Unregister(); }
    int GetDriverInfo(uint8_t* typeCode, uint16_t* word1, uint16_t* word2, uint8_t* byte1,
                      uint16_t* elementCount, uint32_t* refresh) override {
        uint16_t type = 0;
        // The type is narrowed to 8 bits, infoWord goes to word1 and sourceType to word2. byte1
        // receives the first driver flags.
        const int r = var_.GetDriverInfo(&type, word1, word2, elementCount, refresh);
        *typeCode = static_cast<uint8_t>(type);
        *byte1 = var_.DriverFlags();
        return r;
    }
    int ReadCnd(int which, int convention, uint8_t value[8], uint32_t* time,
                uint32_t* status) override {
        return var_.ReadList(which, static_cast<uint8_t>(convention), value, time, status);
    }
    int ReadNotified(uintptr_t, BrmenValueRecord* record) override {
        // The condition share reads through the old single read directly.
        BrmenValueRec rec{};
        // rec is zero-initialised, so a failed read hands zeros on together with the status. The
        // status word is the manager's own, which ClassifyStatus converts.
        const int r = ManagerStatus(
            CallSlot<BrmenReadOldFn>(*link_, BRMEN_SLOT_READ_CURR_OLD, &rec, var_.Address()));
        record->time = rec.time.second;
        record->subSecond = rec.time.ticks;
        record->status = rec.status;
        std::memcpy(record->value, rec.value, 8);
        return r;
    }
    bool ClassifyStatus(uint16_t word, uint16_t* status) override {
        *status = link_->StatCaller().ToOldStatus(word);
        return true;
    }
    uint32_t TimeNormalize(uint32_t time, int16_t subSecond) override {
        return var_.TimeNormalize(BrmenTimePair{time, subSecond});
    }

private:
    // The notification's context is the CndLink itself. Without an entry it answers 1; otherwise
    // it forwards the variable's address as an integer.
    static int32_t OnNotify(BrmenNotify* notify, uintptr_t, uintptr_t) {
        auto* self = static_cast<CndLink*>(notify->context);
        if (self->entry_ == nullptr) return 1;
        return self->entry_(self->context_, 0, reinterpret_cast<uintptr_t>(self->var_.Address()));
    }

    BrmenLinkRec* link_;
    BRMEN_VAR var_;
    BrmenNotifyEntry entry_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace

// --- the process-wide link ----------------------------------------------------------------

BrmenLinkRec::BrmenLinkRec() : stat_caller_(&BrmenStatCallerOPC()) {
    // The link starts with the extended convention until BrmenLinkOpen chooses one, and reserves
    // one chunk of queue.
    queue_.reserve(kChunk);
}

BrmenLinkRec::~BrmenLinkRec() {
    // Closing also drops parked writes. The global pointer is cleared only if it still points
    // here.
    BrmenLinkClose(this);
    if (GetBrmenLink() == this) SetBrmenLink(nullptr);
}

std::unique_ptr<BrmenVarLink> BrmenLinkRec::NewVarLink() {
    return std::make_unique<CndLink>(this);
}

std::unique_ptr<BrmenVar> BrmenLinkRec::NewVar(BrmenOwner* owner) {
    return std::make_unique<BRMEN_VAR>(this, owner);
}

int32_t LoadBrmen(BrmenLinkRec* link, const std::string& name) {
    // Returns 0 when the library, its link symbol or its table is missing. The library is freed in
    // both of the last two cases. On success the module and table are kept and the version slot's
    // answer is returned.
    void* module = platform::LoadLibraryByName(name);
    if (module == nullptr) return 0;
    auto link_call =
        reinterpret_cast<BrmenLinkFn>(platform::GetLibrarySymbol(module, BRMEN_LINK_SYMBOL));
    const BrmenTable* table = link_call != nullptr ? link_call(0) : nullptr;
    if (table == nullptr) {
        platform::FreeLibraryHandle(module);
        return 0;
    }
    link->module_ = module;
    link->table_ = table;
    return CallSlot<BrmenVersionFn>(*link, BRMEN_SLOT_VERSION);
}

bool BrmenLinkRec::HistSimul() const {
    // Either the runtime flag or the setting turns simulated history on.
    return hist_simul_.load() || Settings().hist_simul.Get() != 0;
}

bool BrmenLinkRec::ExtHistDiag() const {
    return ext_hist_diag_.load() || Settings().ext_hist_diag.Get() != 0;
}

void BrmenLinkOpen(BrmenLinkRec* link, const BrmenTable* table) {
    // Resets to closed defaults first, so a failed open leaves no client, 4-byte times, narrow
    // names and the old convention.
    link->version_.store(0);
    link->client_ = BRMEN_NO_CLIENT;
    link->extended_ = 0;
    link->wide_names_ = 0;
    link->time_width_ = 4;
    link->stat_caller_ = &BrmenStatCallerOPC();
    int32_t version;
    if (table != nullptr) {
        link->table_ = table;
        version = CallSlot<BrmenVersionFn>(*link, BRMEN_SLOT_VERSION);
    } else {
        version = LoadBrmen(link);
    }
    // Only the low 16 bits are used. As an int16, a value with its top bit set is negative and
    // gets only the old open.
    const auto v = static_cast<int16_t>(version & 0xFFFF);
    link->version_.store(v);
    if (v != 0) {
        uint32_t features = 0;
        uint8_t width = 4, wide = 0;
        // Example: version 0x450 opens with the 0402 features, 8-byte times and narrow names.
        // Versions below 0x301 skip the extended open entirely.
        if (v >= 0x500) {
            features = BRMEN_FEATURES_0500;
            width = 8;
            wide = 1;
        } else if (v >= 0x402) {
            features = BRMEN_FEATURES_0402;
            width = 8;
        } else if (v >= 0x301) {
            features = BRMEN_FEATURES_0301;
        }
        bool extended = false;
        if (features != 0) {
            uint16_t client = BRMEN_NO_CLIENT;
            if (ManagerStatus(CallSlot<BrmenOpenExFn>(*link, BRMEN_SLOT_OPEN_EX, features,
                                                      &client)) == 0) {
                extended = true;
                link->client_ = client;
                link->extended_ = 1;
                link->time_width_ = width;
                link->wide_names_ = wide;
            }
        }
        // The old open is used when no feature set applies or when the extended open fails. Its
        // failure leaves BRMEN_NO_CLIENT, so the link does not count as open.
        if (!extended) {
            uint16_t client = BRMEN_NO_CLIENT;
            const int r =
                ManagerStatus(CallSlot<BrmenOpenOldFn>(*link, BRMEN_SLOT_OPEN_OLD, &client));
            if (r != 0) {
                CheckBrmenStatus(static_cast<uint32_t>(r));
                link->client_ = BRMEN_NO_CLIENT;
            } else {
                link->client_ = client;
            }
        }
    }
    if (link->extended_ == 0) link->stat_caller_ = &BrmenStatCallerOld();
    // Only an open link becomes the process-wide link.
    if (BrmenLinkIsOpen(*link)) SetBrmenLink(link);
}

bool BrmenLinkIsOpen(const BrmenLinkRec& link) {
    // A link is open only when a version was read and a client number was obtained.
    return link.Version() != 0 && link.Client() != BRMEN_NO_CLIENT;
}

void BrmenLinkClose(BrmenLinkRec* link) {
    // The close call goes to the manager only when the link is open; the rest of the reset happens
    // either way.
    if (BrmenLinkIsOpen(*link)) {
        CheckBrmenStatus(static_cast<uint32_t>(
            ManagerStatus(CallSlot<BrmenCloseFn>(*link, BRMEN_SLOT_CLOSE, link->client_))));
    }
    // The manager forgets the client's writes with it; nothing can complete
    // them any more.
    {
        std::lock_guard<std::mutex> guard(link->pending_lock_);
        link->pending_.clear();
    }
    link->client_ = BRMEN_NO_CLIENT;
    link->version_.store(0);
    if (GetBrmenLink() == link) SetBrmenLink(nullptr);
}

// --- the bulk read ------------------------------------------------------------------------

void BrmenLinkRec::QueueVar(BrmenVar* var) {
    // The queue holds plain pointers and owns nothing. Queuing marks the owner's refresh state
    // REFR_ON.
    auto* v = dynamic_cast<BRMEN_VAR*>(var);
    if (v != nullptr && v->Owner() != nullptr) v->Owner()->SetRefreshState(REFR_ON);
    // Capacity grows in steps of kChunk.
    if (queue_.size() == queue_.capacity()) queue_.reserve(queue_.capacity() + kChunk);
    queue_.push_back(var);
}

void BrmenLinkRec::QueueClear() {
    queue_.clear();
}

int BrmenLinkRec::QueueRead(int which) {
    // Once the stop has begun the manager is no longer read in bulk.
    if (StopPhase() != 0) return 0;
    int result = 0;
    // Only the last chunk's result is returned; earlier failures are overwritten. Example: if
    // kChunk were 100, 250 queued variables would give three calls of 100, 100 and 50.
    for (size_t first = 0; first < queue_.size(); first += kChunk)
        result = GetAddrData(which, first, std::min<size_t>(kChunk, queue_.size() - first));
    return result;
}

int BrmenLinkRec::GetAddrData(int which, size_t first, size_t count) {
    // The work arrays grow to a multiple of kChunk and never shrink.
    if (w_addrs_.size() < count) {
        const size_t n = (count + kChunk - 1) / kChunk * kChunk;
        w_addrs_.assign(n, nullptr);
        w_statuses_.assign(n, 0);
        w_status_ptrs_.assign(n, nullptr);
        w_times_.assign(n, BrmenTimePair{});
        w_time_ptrs_.assign(n, nullptr);
        w_values_.assign(n * 8, 0);
        w_value_ptrs_.assign(n, nullptr);
        w_in_request_.assign(n, 0);
    }
    // Addresses are packed at k, while the status, time and value slots are indexed by the queue
    // position i. Results therefore land at each variable's own position even when skipped
    // variables shift the address list. Example: i = 0 has no address, so i = 1 goes in as k = 0
    // with status slot w_statuses_[1].
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        auto* v = dynamic_cast<BRMEN_VAR*>(queue_[first + i]);
        if (v == nullptr || v->Address() == nullptr) {
            LogMessage(kLevelWarning, "! GetAddrData[%d] Var=%s Avd=%p",
                       static_cast<int32_t>(first + i),
                       v != nullptr && v->Owner() != nullptr ? v->Owner()->BrmenLogName()
                                                             : std::string(),
                       static_cast<const void*>(nullptr));
            // Skipped variables are marked so that TabToVars is not called for them.
            w_in_request_[i] = 0;
            continue;
        }
        w_in_request_[i] = 1;
        w_addrs_[k] = v->Address();
        w_status_ptrs_[k] = &w_statuses_[i];
        w_time_ptrs_[k] = &w_times_[i];
        w_value_ptrs_[k] = &w_values_[i * 8];
        ++k;
    }
    // The item count is narrowed to 16 bits.
    BrmenReadRequest request{static_cast<uint16_t>(k), w_addrs_.data(), w_value_ptrs_.data(),
                             w_status_ptrs_.data(), w_time_ptrs_.data()};
    const uint32_t before = platform::GetTickCount();
    const int r = ManagerStatus(CallSlot<BrmenReadListFn>(
        *this, which == 0 ? BRMEN_SLOT_READ_LIST : BRMEN_SLOT_READ_LIST_PREV, &request, client_));
    CheckBrmenStatus(static_cast<uint32_t>(r));
    const uint32_t after = platform::GetTickCount();
    if (after - before >= kSlowCallMs)
        LogMessage(kLevelWarning, "! GetAddrData(%d, %d) executed in %ums !", which,
                   static_cast<int32_t>(count), after - before);
    for (size_t i = 0; i < count; ++i) {
        // Runs for every requested variable even when the call failed, so each owner's refresh
        // state is still set.
        if (w_in_request_[i]) TabToVars(which, after, r, i, queue_[first + i]);
    }
    return r;
}

void BrmenLinkRec::TabToVars(int which, uint32_t tick, int result, size_t index, BrmenVar* var) {
    // Receives only variables that GetAddrData found to be BRMEN_VAR.
    auto* v = static_cast<BRMEN_VAR*>(var);
    BrmenOwner* owner = v->Owner();
    if (owner != nullptr) owner->SetRefreshState(REFR_ON);
    if (result != 0) return;
    // The 0x1000 bit is added to the quality for owners that report BrmenMaster.
    uint32_t status = stat_caller_->ToQuality(w_statuses_[index]);
    if (owner != nullptr && owner->BrmenMaster()) status |= 0x1000;
    const BrmenTimePair pair = w_times_[index];
    // Normalised even without an owner, so the variable's last stamp stays current.
    const uint32_t time = v->TimeNormalize(pair);
    const uint8_t* value = &w_values_[index * 8];
    // A stamp before kMinArchiveTime is suspicious unless the masked status bits equal 0x20.
    // Suspicious readings are logged even when input trace is off.
    const bool suspicious = time < kMinArchiveTime && (status & 0xFC) != 0x20;
    if (owner == nullptr) return;
    if (owner->BrmenInputTrace() || suspicious) {
        LogMessage(kLevelWarning, "Trace %s: TabToVars %hs: %d %hs %lf %4.4X%hs",
                   owner->BrmenLogName(), which == 0 ? "Curr" : "Prev", result,
                   TimeTextMs(time, pair.ticks, status), ValueAsDouble(owner->BrmenValueType(), value),
                   status, suspicious ? " ! " : "");
    }
    // Handed on with the tick taken when the bulk call ended.
    owner->BrmenData(time, status, value, tick);
}

}  // namespace kelda
