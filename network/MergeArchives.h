// The merge manager and its workers. At start-up the manager connects every
// merge group to its partner server, waits a bounded time for the links,
// starts the merge workers and blocks the start until the initial merge of
// every variable is over, reporting progress; then the workers go on, once a
// period of 1000 ms (grid lines at 500 ms past each second), copying the new
// data of replicated groups. At shut-down the manager stops and deletes them.
//
// Entry points: the start-up and the two stop phases call them through the
// engine's hooks (InstallMergeHooks); the network groups wake the workers.
//
// Thread safety: the entry points run on the start-up and shut-down threads;
// the workers' slots are their own; the choice of groups and variables runs
// under the data lock; the counters are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/Mythread.h"
#include "network/MergeArc.h"
#include "platform/Sync.h"

namespace kelda {

class GrpRaw;
class MergeArchives;

class MergeArcThread : public MyThread, public MergeOwner {
public:
    static constexpr int kSlots = 64;

    MergeArcThread(MergeArchives* owner, const char* name);
    ~MergeArcThread() override;

    void Execute() override;
    void Wake() override { event_.Set(); }

    // ---- MergeOwner ----
    MergeCounters& Counters() override;
    bool StopAsked() const override { return StopRequested(); }
    void ClearIdle() override { idle_ = 0; }
    bool NewSecond() override;

    // 0 created, 1 initial merge, 2 initial merge done, 9 ended.
    int8_t Phase() const { return phase_.load(); }
    // The highest slot whose job is ready, or null (updated after each sweep).
    VAR* CurrentVar() const { return current_.load(); }
    // The number of the period whose end the worker waits for after an idle
    // sweep, or kNotWaiting while it works.
    static constexpr uint32_t kNotWaiting = UINT32_MAX;
    uint32_t WaitingInPeriod() const { return waitingIn_.load(); }

private:
    void InitialMerge();
    void Merge();
    // One pass over the slots: empty ones take the next variable, held ones
    // are stepped and released when their job is done.
    void Sweep(bool replication);
    bool Take(VAR* var, bool replication);
    void Release(VAR** slot, bool abort);
    void WaitPeriod();
    VAR* NextVar();
    void ReleaseGroup();
    void UpdateCurrentVar();

    std::array<VAR*, kSlots> slots_{};
    MergeArchives* owner_;
    GrpRaw* cursor_ = nullptr;
    std::atomic<VAR*> current_{nullptr};
    uint32_t listEmptyTick_ = 0;
    uint32_t noVarTick_ = 0;
    uint32_t lastSecond_ = 0;
    uint8_t idle_ = 0;
    std::atomic<int8_t> phase_{0};
    uint32_t periodNumber_ = 0;
    std::atomic<uint32_t> waitingIn_{kNotWaiting};
    platform::Event event_{false, true};
};

class MergeArchives {
public:
    MergeArchives();
    // Frees the workers; lowers the background block if still held.
    ~MergeArchives();
    MergeArchives(const MergeArchives&) = delete;
    MergeArchives& operator=(const MergeArchives&) = delete;

    // Phase 1, the partners, the variables' first readings, the workers.
    void Start();
    // Returns when the initial merge is over; ends it (phase 2, the
    // hand-over) on every call.
    void WaitInitial();
    // Asks every worker to stop.
    void Stop();
    // WaitInitial when the merge ran, then deletes the workers; phase 9.
    void Shutdown();
    void WakeWorkers();

    MergeCounters& Counters() { return counters_; }
    std::atomic<int32_t>& Busy() { return busy_; }
    // Some worker holds a variable whose job is ready.
    bool BusyVar();
    int32_t WorkerCount() const { return static_cast<int32_t>(workers_.size()); }
    MergeArcThread* Worker(int32_t i) const { return workers_.at(static_cast<size_t>(i)); }
    // Milliseconds since the period grid's base (lines at 500 ms past each
    // second).
    uint64_t PeriodMs() const;
    uint32_t Period() const { return kPeriodMs; }
    bool AnyReplicated() const { return anyReplicated_; }
    // A variable is in one worker's hands at a time: a worker of a later
    // period must not take up a job another worker still steps. False when
    // another worker holds it.
    bool Hold(VAR* var);
    void Unhold(VAR* var);

    // ---- configuration of the process (tests) ----
    // The processors counted for the workers (0: the affinity mask's).
    static void SetCpuCount(uint32_t cpus);
    // The pause before the workers start (1000 ms).
    static void SetStartPause(uint32_t ms);

private:
    void FindPartners();
    void EndInitial();

    static constexpr uint32_t kPeriodMs = 1000;
    static constexpr uint32_t kOffsetMs = 500;

    MergeCounters counters_;
    uint32_t startTick_ = 0;
    std::unique_ptr<MyThreadPool> pool_;
    std::vector<MergeArcThread*> workers_;
    // A leaf lock: the link library's thread wakes the workers (an answer
    // arrived) while the start adds them and the shut-down drops them.
    std::mutex workersLock_;
    std::atomic<int32_t> busy_{0};
    uint64_t periodBase_ = 0;
    bool anyReplicated_ = false;
    std::mutex heldLock_;
    std::unordered_set<VAR*> held_;
};

// Entry points of the start-up and the stop phases.
void MergeArchivesCreate();
void MergeArchivesStep();
void MergeArchivesStopWorkers();
void MergeArchivesDelete();
void MergeArchivesWakeWorkers();
// The manager, or null.
MergeArchives* TheMergeArchives();
// Installs the entry points as the engine's merge hooks.
void InstallMergeHooks();

// Sets the merge phase: entering 1 raises the background block once, leaving
// it lowers it once.
void SetMergeArchivesPhase(int32_t phase);

}  // namespace kelda
