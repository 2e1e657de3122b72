// The archive's side of the link to the data-acquisition manager: loading the
// manager library and taking its table, opening and closing the archive's
// client by the manager's version, the link record of one variable
// (BRMEN_VAR), single reads, the bulk read of the queued variables, writes
// with a bounded wait for their completion, the history read and its
// simulation, and the conversion of statuses and time stamps between the
// manager's two interface generations and the archive's conventions.
//
// Thread safety: opening and closing are done by start-up and the
// data-acquisition thread's disconnect, never concurrently with other calls.
// Writes are serialised by "BrmenLock". The bulk-read queue is used by the
// data-acquisition thread only, under the data lock. Manager callbacks run on
// the manager's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Mycriticalsection.h"
#include "hostlibs/brmen/brmen.h"
#include "variables/BrmenLink.h"
#include "variables/BrmenVar.h"

namespace kelda {

class BrmenLinkRec;

// The archive second of a reading (t, s), normalised against the variable's
// last reading (T, S), which it replaces: a reading late in a second (count
// 10 or more) that follows a reading of the same second is moved to the next
// second. Cannot fail.
uint32_t BrmenTimeNormalize(BrmenTimePair time, uint32_t* lastTime, int16_t* lastTicks);

// Converts a reading's time and UTC bit to the wanted convention (4 local,
// 8 UTC); any other wanted convention leaves both as they are. A local time in
// the repeated hour is taken as its first reading unless that lies more than
// half the daylight shift before the archive clock's current second.
void BrmenConvertTime(uint8_t wanted, uint32_t* time, uint32_t* status);

// Status conversions and single reads of one interface generation.
class BrmenStatCaller {
public:
    virtual ~BrmenStatCaller() = default;
    virtual uint16_t ToOldStatus(uint16_t status) const = 0;
    virtual uint16_t ToQuality(uint16_t status) const = 0;
    virtual uint16_t QualityToManager(uint16_t status) const = 0;
    // The value is cleared first; a failed read sets the status to 0x4020
    // and returns the manager status.
    virtual int ReadPrevious(const BrmenLinkRec& link, BrmenAddr addr,
                             BrmenValueRec* record) const = 0;
    virtual int ReadCurrent(const BrmenLinkRec& link, BrmenAddr addr,
                            BrmenValueRec* record) const = 0;
};
// Extended (quality-coded) interface.
const BrmenStatCaller& BrmenStatCallerOPC();
// Old (status-coded) interface.
const BrmenStatCaller& BrmenStatCallerOld();

// The process-wide link record.
class BrmenLinkRec final : public BrmenLink {
public:
    BrmenLinkRec();
    // Closes the link when open.
    ~BrmenLinkRec() override;
    BrmenLinkRec(const BrmenLinkRec&) = delete;
    BrmenLinkRec& operator=(const BrmenLinkRec&) = delete;

    // BrmenLink
    int16_t Version() const override { return version_.load(std::memory_order_relaxed); }
    std::unique_ptr<BrmenVarLink> NewVarLink() override;
    std::unique_ptr<BrmenVar> NewVar(BrmenOwner* owner) override;
    void QueueVar(BrmenVar* var) override;
    // Reads nothing once the stop phase is not 0.
    int QueueRead(int which) override;
    void QueueClear() override;

    uint16_t Client() const { return client_; }
    bool Extended() const { return extended_ != 0; }
    bool WideNames() const { return wide_names_ != 0; }
    uint8_t TimeWidth() const { return time_width_; }
    const BrmenStatCaller& StatCaller() const { return *stat_caller_; }
    const BrmenTable* Table() const { return table_; }
    // The entry of a slot as the function type of that slot; null when the
    // table or the slot is empty.
    template <class Fn>
    Fn Entry(int slot) const {
        if (table_ == nullptr || slot < 0 || slot >= BRMEN_SLOT_COUNT) return nullptr;
        return reinterpret_cast<Fn>(table_->slot[slot]);
    }

    // Main-section switches: history simulation ("HistSimul") and the driver
    // trace of every variable ("ExtHistDiag"); on when the configuration or
    // the link's own switch (tests) says so.
    void SetHistSimul(bool on) { hist_simul_.store(on); }
    bool HistSimul() const;
    void SetExtHistDiag(bool on) { ext_hist_diag_.store(on); }
    bool ExtHistDiag() const;

    // One wait slice of a write (10000 ms; tests shorten it). A write waits
    // at most three slices.
    void SetWriteWaitSlice(uint32_t ms) { write_slice_ms_.store(ms); }
    uint32_t WriteWaitSlice() const { return write_slice_ms_.load(); }
    static constexpr int kWriteWaitSlices = 3;
    // Writes that timed out and still wait for the manager's completion.
    size_t PendingWrites();

    // Bulk-read limits: entries per manager call, and the duration of a call
    // that is logged.
    static constexpr uint32_t kChunk = 4096;
    static constexpr uint32_t kSlowCallMs = 100;

    MySync& Lock() { return brmen_lock_; }

private:
    friend int32_t LoadBrmen(BrmenLinkRec* link, const std::string& name);
    friend void BrmenLinkOpen(BrmenLinkRec* link, const BrmenTable* table);
    friend void BrmenLinkClose(BrmenLinkRec* link);
    friend class BRMEN_VAR;
    struct WriteJob;

    int GetAddrData(int which, size_t first, size_t count);
    void TabToVars(int which, uint32_t tick, int result, size_t index, BrmenVar* var);
    // Forgets the timed-out writes the manager has completed since.
    void ReapWrites();

    std::atomic<int16_t> version_{0};
    uint16_t client_ = BRMEN_NO_CLIENT;
    uint8_t extended_ = 0;
    uint8_t wide_names_ = 0;
    uint8_t time_width_ = 4;
    const BrmenStatCaller* stat_caller_;
    void* module_ = nullptr;
    const BrmenTable* table_ = nullptr;
    std::atomic<bool> hist_simul_{false};
    std::atomic<bool> ext_hist_diag_{false};
    std::atomic<uint32_t> write_slice_ms_{10000};

    MyCriticalSection brmen_lock_{"BrmenLock", 0, 1000};
    // Writes given up on; kept until their completion or the close.
    std::mutex pending_lock_;
    std::list<std::shared_ptr<WriteJob>> pending_;

    // The bulk-read queue and the work arrays of GetAddrData.
    std::vector<BrmenVar*> queue_;
    std::vector<BrmenAddr> w_addrs_;
    std::vector<uint16_t> w_statuses_;
    std::vector<uint16_t*> w_status_ptrs_;
    std::vector<BrmenTimePair> w_times_;
    std::vector<BrmenTimePair*> w_time_ptrs_;
    std::vector<uint8_t> w_values_;
    std::vector<uint8_t*> w_value_ptrs_;
    std::vector<uint8_t> w_in_request_;
};

// Loads the manager library by name (normally "BRMEN"), takes its table and
// answers slot 0's version word; 0 when the library, its link call or its
// table is missing (nothing stays loaded then).
int32_t LoadBrmen(BrmenLinkRec* link, const std::string& name = "BRMEN");
// Opens the archive's client by the manager's version. With a table, that
// table is used instead of loading the library (tests use a fake table).
// Installs the link as the process's manager link when open.
void BrmenLinkOpen(BrmenLinkRec* link, const BrmenTable* table = nullptr);
bool BrmenLinkIsOpen(const BrmenLinkRec& link);
// Closes the client when open, forgets writes still pending and sets the
// version to 0.
void BrmenLinkClose(BrmenLinkRec* link);

}  // namespace kelda
