/*
 * Runs the merge of archives at start-up and the replication that follows it. The entry points
 * create one manager, which connects the merge groups to their partners, lays a period grid and
 * starts a pool of worker threads. Each worker keeps variables in slots and steps their merge jobs
 * in sweeps; a shared held set lets only one worker hold a given variable. Workers sweep in phase
 * 1 until no worker holds a variable. If any group is replicated, they then sweep once per period
 * until the phase drops to zero. The main thread waits in WaitInitial and shows progress;
 * EndInitial then enters phase 2, and Shutdown stops the pool and disconnects every merge group.
 */
#include "network/MergeArchives.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "common/Affinity.h"
#include "common/Printable.h"
#include "engine/Ini.h"
#include "engine/Libstart.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "texts/Txt.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// The cap on the pool size: with 64 CPUs Start makes 32 workers, not 63.
constexpr int32_t kMaxWorkers = 32;
// After a search finds no variable, NextVar returns null without searching for this many ticks (in
// phase 2 and later).
constexpr uint32_t kSearchBackOffMs = 1000;
// How long an initial sweep that got no read answer waits on the worker's event before the next
// sweep.
constexpr uint32_t kIdleWaitMs = 20;

// Zero means Start counts the process's CPUs itself.
std::atomic<uint32_t> g_cpu_count{0};
// Milliseconds that Start sleeps after the initial refresh, before any worker runs.
std::atomic<uint32_t> g_start_pause{1000};
// Generation of the variable searches: a group is taken once per search.
std::atomic<uint32_t> g_generation{0};
std::unique_ptr<MergeArchives> g_manager;
// Taken by the link library's thread to wake the workers: the manager is
// made and deleted under it, so an answer never wakes a deleted one.
std::mutex g_manager_lock;

std::vector<GRP*> MergeGroups() {
    std::vector<GRP*> out;
    for (GRP* g : GRP::All()) {
        if (MergeArc::MergeGroup(g)) out.push_back(g);
    }
    return out;
}

// A merge group names the partner servers to merge with ("Merging").
bool HasPartner(const GRP* g) {
    return !g->Net()->nameList.empty();
}

// Wall-clock milliseconds; both the period grid base and PeriodMs use it, so the two agree.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The variable's merge state, which the group walk reads and the workers
// write under the data lock.
int8_t MergeStateOf(const VAR* v) {
    DataLock data;
    return v->MergeState();
}

// Records per second as a whole number: 500 records in 2 s gives "250". When the time is zero it
// gives the count itself, so 500 in 0 s gives "500".
std::string RateText(double records, double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", seconds > 0 ? records / seconds : records);
    return buf;
}

}  // namespace

// ---- worker ----

MergeArcThread::MergeArcThread(MergeArchives* owner, const char* name)
    : MyThread(name), owner_(owner) {}

// Stops the thread and waits for it before the members it uses are destroyed.
MergeArcThread::~MergeArcThread() {
    StopAndWait();
}

MergeCounters& MergeArcThread::Counters() {
    return owner_->Counters();
}

// The last second is kept per worker, so each worker sees every change of the archive clock once.
bool MergeArcThread::NewSecond() {
    const uint32_t now = MergeNow();
    if (now == lastSecond_) return false;
    lastSecond_ = now;
    return true;
}

// Exceptions are caught for each pass, so one failing pass does not end the thread. Whatever way
// the thread ends, it releases its group cursor and publishes phase 9 before signalling.
void MergeArcThread::Execute() {
    LogInfo("%s start", Name());
    ApplyAffinity();
    if (!StopRequested()) {
        try {
            InitialMerge();
        } catch (...) {
            LogMessage(kLevelError1, "%s: InitialMerge exception", Name());
        }
        Signal();
        if (owner_->AnyReplicated()) {
            while (!StopRequested() && MergePhase() > 0) {
                WaitPeriod();
                try {
                    Merge();
                } catch (...) {
                    LogMessage(kLevelError1, "%s Merge exception", Name());
                }
            }
        }
    }
    ReleaseGroup();
    phase_.store(9);
    Signal();
    LogInfo("%s stop", Name());
}

void MergeArcThread::InitialMerge() {
    phase_.store(1);
    for (bool first = true; !StopRequested(); first = false) {
        // The first pass always sweeps. Later passes stop once no worker holds a variable and this
        // worker has no group under its cursor.
        if (!first && owner_->Busy().load() < 1 && cursor_ == nullptr) break;
        // ClearIdle resets this when a read gets an answer; a pass with no answer waits below, and
        // a wake cuts the wait short.
        idle_ = 1;
        Sweep(false);
        if (idle_ != 0) event_.Wait(kIdleWaitMs);
    }
    // Every variable still held ends its merge (abort) before the worker announces phase 2.
    for (VAR*& slot : slots_) {
        if (slot != nullptr) Release(&slot, true);
    }
    UpdateCurrentVar();
    phase_.store(2);
    LogInfo("%s: phase 2", Name());
}

void MergeArcThread::Merge() {
    idle_ = 1;
    // Replication sweeps only start once phase 2 is reached.
    if (MergePhase() < 2) return;
    Sweep(true);
}

bool MergeArcThread::Take(VAR* v, bool replication) {
    if (replication) {
        // Hold fails when another worker already holds the variable, so a variable is never
        // stepped twice at once.
        if (!MergeArc::Replicated(v->Group()) || !owner_->Hold(v)) return false;
        // A kept job reads on from where it stopped; a variable without one
        // gets one, whose begin check positions its channel.
        if (MergeArc* job = MergeArc::Of(v)) {
            job->SetOwner(this);
            job->TakeUpReplication();
        }
    } else if (!owner_->Hold(v)) {
        return false;
    } else if (MergeStateOf(v) > 1) {
        owner_->Unhold(v);
        return false;
    }
    if (v->MergeStart(static_cast<MergeOwner*>(this))) return true;
    // When MergeStart refuses, the hold is dropped so another search can take the variable.
    owner_->Unhold(v);
    return false;
}

void MergeArcThread::Release(VAR** slot, bool abort) {
    // The initial merge ends the variable's merge (a replicated group keeps
    // its job); the replication leaves the job with the variable.
    if (abort) {
        // The merge state is read by the group walk under the data lock.
        DataLock data;
        (*slot)->MergeAbort();
    }
    owner_->Unhold(*slot);
    *slot = nullptr;
    // Pairs with the increment in Sweep; InitialMerge ends when this count falls below 1 and no
    // cursor is open.
    owner_->Busy().fetch_sub(1);
}

void MergeArcThread::Sweep(bool replication) {
    const uint8_t lastState = replication ? kMergeStateReplication : kMergeStateMerging;
    for (VAR*& slot : slots_) {
        if (StopRequested()) break;
        // A refused variable is skipped and the search goes on, until the slot is filled or the
        // search runs dry.
        while (slot == nullptr) {
            VAR* v = NextVar();
            if (v == nullptr) break;
            if (!Take(v, replication)) continue;
            slot = v;
            owner_->Busy().fetch_add(1);
        }
        if (slot == nullptr) continue;
        slot->MergeEnd();
        const MergeArc* job = MergeArc::Of(slot);
        // A job is kept only while its state is non-zero, not past lastState, and its last result
        // is 0. In the initial merge a job in state 5 is therefore released, while the replication
        // keeps it.
        if (job == nullptr || job->State() == kMergeStateNone || job->State() > lastState ||
            job->LastResult() != 0)
            Release(&slot, !replication);
    }
    UpdateCurrentVar();
}

void MergeArcThread::WaitPeriod() {
    // Only a sweep that got no answer waits; a busy worker sweeps again at once.
    if (idle_ == 0) return;
    const uint64_t ms = owner_->PeriodMs();
    const uint32_t period = owner_->Period();
    const uint32_t number = static_cast<uint32_t>(ms / period);
    // Example: with a period of 1000 and ms 12345, the number is 12; if the last sweep was also in
    // period 12, the worker waits 655 ms to the next grid line. In a new period it only records
    // the number and sweeps at once.
    if (number == periodNumber_) {
        waitingIn_.store(number);
        event_.Wait(period - static_cast<uint32_t>(ms % period));
        waitingIn_.store(kNotWaiting);
    } else {
        periodNumber_ = number;
    }
}

VAR* MergeArcThread::NextVar() {
    // Zero is skipped when the counter wraps, so a generation is never 0.
    uint32_t generation = g_generation.fetch_add(1) + 1;
    if (generation == 0) generation = g_generation.fetch_add(1) + 1;
    if (noVarTick_ != 0) {
        // Before phase 2, a worker whose search once came back empty does not search again.
        if (MergePhase() <= 1) return nullptr;
        if (MergeTick() - noVarTick_ < kSearchBackOffMs) return nullptr;
    }
    VAR* found = nullptr;
    {
        DataLock data;
        while (found == nullptr && !StopRequested()) {
            if (cursor_ == nullptr) {
                GrpRaw::PickMergeGroup(&cursor_, static_cast<int32_t>(periodNumber_), generation);
                if (cursor_ == nullptr) {
                    listEmptyTick_ = MergeTick();
                    break;
                }
            }
            // When the group under the cursor has no variable left, it is released and the next
            // group is picked in the same locked loop.
            found = cursor_->NextMergeVar(static_cast<int32_t>(periodNumber_));
            if (found == nullptr) {
                GrpRaw::ReleaseMergeGroup(&cursor_);
            } else {
                found->MergeReset();
            }
        }
    }
    // max with 1 keeps the marker non-zero even when the tick count reads 0.
    noVarTick_ = found != nullptr ? 0 : std::max<uint32_t>(MergeTick(), 1);
    return found;
}

void MergeArcThread::ReleaseGroup() {
    if (cursor_ == nullptr) return;
    DataLock data;
    GrpRaw::ReleaseMergeGroup(&cursor_);
}

void MergeArcThread::UpdateCurrentVar() {
    VAR* cur = nullptr;
    for (VAR* v : slots_) {
        // The last slot whose variable reports MergeReady is published; BusyVar reads it from the
        // main thread.
        if (v != nullptr && v->MergeReady()) cur = v;
    }
    current_.store(cur);
}

// ---- manager ----

MergeArchives::MergeArchives() = default;

MergeArchives::~MergeArchives() {
    // Out of the list before the pool deletes them: a wake may come meanwhile.
    {
        std::lock_guard<std::mutex> g(workersLock_);
        workers_.clear();
    }
    pool_.reset();
    // The phase is lowered here too when the initial merge never ended through EndInitial.
    if (MergePhase() == 1) EnterMergePhase(2);
}

void MergeArchives::SetCpuCount(uint32_t cpus) {
    g_cpu_count.store(cpus);
}

void MergeArchives::SetStartPause(uint32_t ms) {
    g_start_pause.store(ms);
}

uint64_t MergeArchives::PeriodMs() const {
    // Milliseconds past the grid base; WaitPeriod divides this by the period.
    return NowMs() - periodBase_;
}

void MergeArchives::Start() {
    EnterMergePhase(1);
    const std::vector<GRP*> groups = MergeGroups();
    anyReplicated_ = std::any_of(groups.begin(), groups.end(),
                                 [](const GRP* g) { return g->Net()->replicated != 0; });
    {
        // The variables as this start configured them are the ones to merge:
        // the marks of their declaration are not a change made since.
        DataLock data;
        for (GRP* g : groups) {
            // Done under the data lock, since the same flags are read by the group walk.
            for (VAR* v : g->Vars()) v->SetChanged(false);
        }
    }
    if (std::any_of(groups.begin(), groups.end(), HasPartner)) FindPartners();
    VAR::InitialRefresh();
    platform::Sleep(g_start_pause.load());
    startTick_ = MergeTick();
    counters_.timeoutBase.store(MergeNow());
    // The period grid: lines at the offset past each whole period.
    const uint64_t now = NowMs();
    // Example: with a period of 60000, an offset of 5000 and now at 125000, the base is 65000. Now
    // always lies between period minus offset and twice the period minus offset past the base.
    periodBase_ = now - now % kPeriodMs + kOffsetMs - kPeriodMs;
    uint32_t cpus = g_cpu_count.load();
    if (cpus == 0) cpus = AffinityMask::CountCpus(AllCpus().ProcessCpus());
    // With 8 CPUs, 7 workers named 1 to 7 are made; with 0 or 1 CPU, one worker named 0.
    const int32_t n = cpus >= 2 ? std::min<int32_t>(static_cast<int32_t>(cpus) - 1, kMaxWorkers) : 1;
    pool_ = std::make_unique<MyThreadPool>(static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const std::string name = "Kelda Merge " + std::to_string(cpus >= 2 ? i + 1 : 0);
        auto* w = new MergeArcThread(this, name.c_str());
        if (!pool_->Add(w)) {
            delete w;
            continue;
        }
        w->SetPriority(0);
        {
            std::lock_guard<std::mutex> g(workersLock_);
            // The worker is listed before it starts, so a wake that comes during its start reaches
            // it.
            workers_.push_back(w);
        }
        w->Start();
    }
}

void MergeArchives::FindPartners() {
    // Without the network link word, no group is connected and the merge goes on without partners.
    if (NetworkLinkWord() == 0) {
        LogMessage(kLevelError1, texts::MsgA(168));
        return;
    }
    Ini& ini = TheIni();
    ini.ProgressPanelMessage(304);
    bool connected = false;
    {
        DataLock data;
        for (GRP* g : MergeGroups()) {
            if (!HasPartner(g)) continue;
            g->NetConnect();
            connected = true;
        }
    }
    const uint32_t t1 = static_cast<uint32_t>(Settings().server_profile_max.Get());
    uint32_t seconds = 0;
    uint32_t last = MergeNow();
    // Polls every 100 ms and wakes the client side each time. It stops when every group with
    // partners reaches link state 6 or 7, or after the server profile's limit in seconds.
    while (connected && seconds <= t1) {
        if (ini.ProgressDue(1000)) ini.DisplayProgressMessage(299, seconds, t1);
        if (auto e = GetGlobalEvent(GlobalEvent::kClientWake)) e->Set();
        {
            DataLock data;
            bool all = true;
            for (GRP* g : MergeGroups()) {
                if (!HasPartner(g)) continue;
                const int32_t state = g->Net()->linkState;
                if (state != 6 && state != 7) all = false;
            }
            if (all) break;
        }
        platform::Sleep(100);
        const uint32_t now = MergeNow();
        // Only steps of exactly one second are counted, so a clock jump does not use up the limit.
        if (now == last + 1) ++seconds;
        last = now;
    }
    DataLock data;
    for (GRP* g : MergeGroups()) {
        if (g->Net()->IsReady()) {
            LogMessage(kLevelWarning, texts::MsgA(301), g->NameA(), Printable(g->NetName()));
        } else {
            LogMessage(kLevelWarning, texts::MsgA(302), g->NameA());
        }
    }
}

bool MergeArchives::Hold(VAR* var) {
    std::lock_guard<std::mutex> g(heldLock_);
    // A duplicate insert yields false, which is how Take learns the variable is held elsewhere.
    return held_.insert(var).second;
}

void MergeArchives::Unhold(VAR* var) {
    std::lock_guard<std::mutex> g(heldLock_);
    held_.erase(var);
}

bool MergeArchives::BusyVar() {
    for (MergeArcThread* w : workers_) {
        if (w->CurrentVar() != nullptr) return true;
    }
    return false;
}

void MergeArchives::WaitInitial() {
    if (MergePhase() == 1 && pool_) {
        Ini& ini = TheIni();
        uint32_t lastTick = startTick_;
        int32_t lastRecords = 0;
        for (;;) {
            // The wait ends when every pool thread has finished and none holds a ready variable,
            // or when every worker is past phase 1.
            if (pool_->WaitAll(1000) && !BusyVar()) break;
            if (std::all_of(workers_.begin(), workers_.end(),
                            [](const MergeArcThread* w) { return w->Phase() > 1; }))
                break;
            if (ini.ProgressDue(1000)) {
                const uint32_t tick = MergeTick();
                const int32_t records = counters_.records.load();
                // Progress shows the records since the start and since the last display, each with
                // its elapsed seconds and rate.
                const double all = (tick - startTick_) / 1000.0;
                const double part = (tick - lastTick) / 1000.0;
                auto w = [](const std::string& t) { return platform::Utf8ToUtf16(t); };
                ini.DisplayProgressMessage(305, w(std::to_string(records)), all,
                                           w(RateText(records, all)),
                                           w(std::to_string(records - lastRecords)), part,
                                           w(RateText(records - lastRecords, part)));
                lastTick = tick;
                lastRecords = records;
            }
        }
        // Set by a job that hit the partner time-out, so one error line covers all of them.
        if (counters_.timeoutFlag.load() != 0) LogMessage(kLevelError, texts::MsgA(320));
        const int32_t records = counters_.records.load();
        const double elapsed = (MergeTick() - startTick_) / 1000.0;
        LogMessage(kLevelNote, texts::MsgA(306), counters_.merges.load(), std::to_string(records),
                   elapsed, RateText(records, elapsed));
    }
    EndInitial();
}

void MergeArchives::EndInitial() {
    // Phase 2 lowers the background block the start raised (once).
    EnterMergePhase(2);
    {
        DataLock data;
        for (GRP* g : MergeGroups()) {
            // Replicated groups keep their links, because the workers go on reading from their
            // partners.
            if (g->Net()->replicated == 0) g->NetDisconnect();
        }
    }
    MergeArchivesEndInitial();
}

void MergeArchives::Stop() {
    if (pool_) pool_->StopAll();
}

void MergeArchives::WakeWorkers() {
    std::lock_guard<std::mutex> g(workersLock_);
    for (MergeArcThread* w : workers_) w->Wake();
}

// WaitInitial runs first, so phase 2 is entered and progress logged even if the start-up merge was
// still running.
void MergeArchives::Shutdown() {
    if (MergePhase() > 0) {
        WaitInitial();
        std::unique_ptr<MyThreadPool> pool = std::move(pool_);
        if (pool) pool->StopAll();
        {
            std::lock_guard<std::mutex> g(workersLock_);
            workers_.clear();
        }
        pool.reset();
        DataLock data;
        for (GRP* g : MergeGroups()) g->NetDisconnect();
    }
    EnterMergePhase(9);
}

// ---- entry points ----

MergeArchives* TheMergeArchives() {
    return g_manager.get();
}

void MergeArchivesCreate() {
    {
        std::lock_guard<std::mutex> g(g_manager_lock);
        // Start runs outside the lock, so a wake during start-up finds the manager with whatever
        // workers are listed so far.
        g_manager = std::make_unique<MergeArchives>();
    }
    g_manager->Start();
}

void MergeArchivesStep() {
    if (g_manager) g_manager->WaitInitial();
}

void MergeArchivesStopWorkers() {
    if (g_manager) g_manager->Stop();
}

void MergeArchivesDelete() {
    if (!g_manager) return;
    // Shutdown runs while the manager is still installed. The pointer is then taken out under the
    // lock, so a later wake finds none, and the manager is deleted outside the lock.
    g_manager->Shutdown();
    std::unique_ptr<MergeArchives> gone;
    {
        std::lock_guard<std::mutex> g(g_manager_lock);
        gone = std::move(g_manager);
    }
    gone.reset();
}

void MergeArchivesWakeWorkers() {
    std::lock_guard<std::mutex> g(g_manager_lock);
    if (g_manager) g_manager->WakeWorkers();
}

namespace {

void CreateAndStep() {
    std::vector<GRP*> groups;
    {
        DataLock data;
        // The groups are collected under the data lock; only whether any of them names a partner
        // is tested after.
        groups = MergeGroups();
    }
    if (std::none_of(groups.begin(), groups.end(), HasPartner)) {
        // No partner to merge with: the start asks every variable for a
        // reading and the merge is over as soon as it begins, without
        // workers.
        EnterMergePhase(1);
        VAR::InitialRefresh();
        MergeArchivesEndInitial();
        return;
    }
    MergeArchivesCreate();
    MergeArchivesStep();
}

}  // namespace

void InstallMergeHooks() {
    // The factory is always replaced, while each engine hook is only filled in when nothing set it
    // before.
    SetMergeArcFactory(&MakeMergeArc);
    EngineHooks& h = Hooks();
    if (h.merge_create_and_step == nullptr) h.merge_create_and_step = &CreateAndStep;
    if (h.merge_stop_workers == nullptr) h.merge_stop_workers = &MergeArchivesStopWorkers;
    if (h.merge_wake == nullptr) h.merge_wake = &MergeArchivesWakeWorkers;
    if (h.merge_delete == nullptr) h.merge_delete = &MergeArchivesDelete;
}

}  // namespace kelda
