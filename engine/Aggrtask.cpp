/*
 * Runs the aggregation: a manager loop pauses, waits for a wake, and then walks the registry's
 * aggregated entries, handing each eligible variable to an idle pool worker. Each worker takes the
 * one variable posted to it, refreshes its aggregates, adds the processor time it used, and wakes
 * the manager again. Variables queued with Request are taken before the next registry slot.
 * Statistics and SpeedLine track the first full pass and log the rates.
 */
#include "engine/Aggrtask.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "common/Affinity.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarDeza.h"
#include "variables/VarMap.h"

namespace kelda {
namespace {

constexpr int kMsgHistoryDone = 323;
constexpr int kMsgHistoryProgress = 324;
constexpr uint32_t kIdleSliceMs = 250;
constexpr uint32_t kWakeWaitMs = 2000;

std::atomic<AggregateRefresher> g_refresher{nullptr};
std::atomic<DezaTask*> g_task{nullptr};

// Gives the clock in 100-ns units, or 0 when the clock cannot be read.
int64_t ClockTicks(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Example: a part of 3e8 over a whole of 6e8 gives 50; a whole of zero gives 0.
int32_t Percent(int64_t part, int64_t whole) {
    return whole > 0 ? static_cast<int32_t>(part * 100 / whole) : 0;
}

std::string Rounded(double v) {
    return std::to_string(static_cast<long long>(std::llround(v)));
}

std::shared_ptr<platform::Event> AggregationWakeEvent() {
    return GetGlobalEvent(GlobalEvent::kAggregationWake);
}

}  // namespace

AggregateRefresher SetAggregateRefresher(AggregateRefresher refresher) {
    return g_refresher.exchange(refresher);
}

DezaTask* CurrentDezaTask() { return g_task.load(); }

// Example: cpus 0 with 8 processors in the mask, threads 0 and onProc0 false gives n=8, seven
// workers and first index 1. A single processor forces onProc0, which gives one worker at index 0.
// A cpus value of 64 is clamped to 32.
int32_t AggregationWorkers(const AggrOptions& options, int32_t* firstIndex) {
    int32_t n = options.cpus > 0
                    ? options.cpus
                    : static_cast<int32_t>(AffinityMask::CountCpus(AllCpus().ProcessCpus()));
    n = std::clamp(n, 1, 32);
    const bool onProc0 = options.onProc0 || n == 1;
    int32_t workers = options.threads != 0 ? options.threads : (onProc0 ? n : n - 1);
    if (workers <= 0) workers = 1;
    if (firstIndex) *firstIndex = onProc0 ? 0 : 1;
    return workers;
}

// ---- worker ----

DezaThread::DezaThread(DezaTask* task, int32_t index, std::string name)
    : MyThread(name.c_str()), task_(task), index_(index),
      buffer_(new uint8_t[static_cast<size_t>(kCapacity) * 16]) {}

DezaThread::~DezaThread() { StopAndWait(); }

void DezaThread::Post(VAR* var) {
    pending_.store(var);
    wake_.Set();
}

void DezaThread::Execute() {
    LogThread(ThreadId(), "%s start", Name());
    // The worker of index 0 applies the first affinity and every other worker the second.
    if (index_ == 0)
        ApplyAffinity();
    else
        ApplyAffinity2();
    SetIdle();
    while (!StopRequested()) {
        // The 2 s timeout lets a stop be seen even when nothing is posted.
        wake_.Wait(kWakeWaitMs);
        VAR* var = nullptr;
        // exchange takes the posted job and empties the slot in one step, so no job is run twice.
        while (!StopRequested() && (var = pending_.exchange(nullptr)) != nullptr) {
            current_.store(var);
            // Once the stop has begun the slot is emptied without work.
            if (StopPhase() == 0) {
                const int64_t before = ClockTicks(CLOCK_THREAD_CPUTIME_ID);
                AggregateRefresher refresh = g_refresher.load();
                (refresh ? refresh : &RefreshAggregates)(var, buffer_.get(), kCapacity);
                // Only the refresh itself is charged to cpu_, using the thread's own processor
                // clock.
                cpu_.fetch_add(ClockTicks(CLOCK_THREAD_CPUTIME_ID) - before);
                // Lets the manager hand on the next variable without waiting out its timeout.
                task_->Wake();
            }
            current_.store(nullptr);
            // current_ is cleared before the worker shows idle, so an idle worker never reports a
            // variable.
            SetIdle();
        }
    }
    LogThread(ThreadId(), "%s stop", Name());
}

// ---- manager ----

DezaTask::DezaTask(const AggrOptions& options) : pauseMs_(options.pauseMs) {
    workers_ = AggregationWorkers(options, &firstIndex_);
    pool_ = std::make_unique<MyThreadPool>(static_cast<uint32_t>(workers_));
    // Worker names follow the index: with first index 1 and three workers they run from "Kelda
    // Aggregation 1" to 3. A worker the pool refuses is deleted here.
    for (int32_t i = 0; i < workers_; ++i) {
        const int32_t index = firstIndex_ + i;
        auto* w = new DezaThread(this, index, "Kelda Aggregation " + std::to_string(index));
        if (!pool_->Add(w)) delete w;
    }
    pool_->StartAll();
    // The wall and process clock readings that the time line measures its shares from.
    wallAtStart_ = ClockTicks(CLOCK_REALTIME);
    cpuAtStart_ = ClockTicks(CLOCK_PROCESS_CPUTIME_ID);
}

DezaTask::~DezaTask() {
    Stop();
    pool_.reset();  // only when the loop never ran
    if (blockHeld_) LowerBackgroundBlock();
}

void DezaTask::Stop() {
    stop_.store(true);
    stopWake_.Set();
    Wake();
}

void DezaTask::Wake() {
    ownWake_.Set();
    // Also sets the global aggregation wake event, which ExecuteTask waits on when it exists.
    if (auto e = AggregationWakeEvent()) e->Set();
}

// A stop of the whole program, with StopPhase not 0, also counts, even when Stop was never called.
bool DezaTask::Stopping() const { return stop_.load() || StopPhase() != 0; }

void DezaTask::Request(VAR* var) {
    // A null variable, one without a collection, or one already queued is ignored, so each
    // variable waits in the queue at most once.
    if (var == nullptr || var->DezaCollection() == nullptr || Queued(var)) return;
    queue_.push_back(var);
}

VAR* DezaTask::PopQueued() {
    if (queue_.empty()) return nullptr;
    VAR* v = queue_.front();
    queue_.pop_front();
    return v;
}

bool DezaTask::Queued(const VAR* var) const {
    return std::find(queue_.begin(), queue_.end(), var) != queue_.end();
}

bool DezaTask::Eligible(VAR* var) const {
    // State 1 is the mark Serve sets while a worker holds the variable. Until the first pass is
    // done, only state 0 qualifies: a state of 2 is skipped then and taken afterwards.
    if (var->DezaCollection() == nullptr || var->Mode() != 'W') return false;
    const int8_t state = var->DezaState();
    return state != 1 && (FirstAggregationPassDone() || state == 0);
}

bool DezaTask::HandOn(VAR* var) {
    DataUnlock unlock;  // acquisition and readers go on while we wait
    MyThread* worker = nullptr;
    while ((worker = pool_->WaitAnyFor(kIdleSliceMs)) == nullptr)
        if (Stopping() || pool_->Count() == 0) return false;
    if (Stopping()) {
        worker->SetIdle();  // stopped meanwhile: the worker stays idle
        return false;
    }
    static_cast<DezaThread*>(worker)->Post(var);
    return true;
}

bool DezaTask::Serve(VAR* var) {
    const int8_t before = var->DezaState();
    var->SetDezaState(1);
    if (HandOn(var)) return true;
    // The earlier state is restored so the variable stays eligible for a later pass.
    var->SetDezaState(before);
    return false;
}

void DezaTask::Pass() {
    DataLock lock;
    VarMap& map = VarMap::Instance();
    // The walk takes only the entries that may hold aggregates, by name. The
    // registry may change while a hand-on gives the lock up: only then is the
    // name kept, to find the place again.
    std::u16string resumeKey;
    auto it = map.AggregatedBegin();
    while (it != map.AggregatedEnd() && !Stopping()) {
        TArcTypes* entry = it->second;
        bool handedOn = false;
        for (int slot = 0; slot < TArcTypes::kSlots && !Stopping();) {
            VAR* var = PopQueued();
            // The slot moves on only when the queue is empty, so queued variables come first.
            if (var == nullptr) var = entry->Get(static_cast<uint8_t>(slot++));
            if (var == nullptr || !Eligible(var)) continue;
            // The key is taken once per entry; every serve of that entry resumes from it.
            if (!handedOn) resumeKey.assign(it->first);
            handedOn = true;
            const bool given = Serve(var);
            // Lock given up meanwhile: the entry may have gone.
            it = map.AggregatedFrom(resumeKey);
            if (!given || it == map.AggregatedEnd() || it->first != resumeKey) break;
            entry = it->second;
        }
        if (handedOn) {
            // When the entry is gone, the iterator AggregatedFrom returned is already the next
            // place and is not advanced.
            if (it != map.AggregatedEnd() && it->first == resumeKey) ++it;
        } else if (!entry->HasAggregates()) {
            // An entry that served nothing and holds no aggregates leaves the aggregated walk.
            it = map.DropAggregated(it);
        } else {
            ++it;
        }
        Statistics(true);
    }
    // Requests made while the last names were served wait no full pause.
    while (!Stopping()) {
        VAR* var = PopQueued();
        // Ineligible queued variables are dropped here; the loop ends on an empty queue or a
        // failed hand-on.
        if (var == nullptr || (Eligible(var) && !Serve(var))) break;
    }
}

void DezaTask::ExecuteTask() {
    finished_.store(false);
    RaiseBackgroundBlock();
    blockHeld_ = true;
    startTime_ = ArchiveNow(kConvUTC);
    AllCpus().ApplyToCurrentThread();
    {
        DataLock lock;
        GRP::CheckAllFileHorizons();
    }
    Statistics(true);
    try {
        while (!Stopping()) {
            // Waits out the pause before each pass.
            stopWake_.Wait(pauseMs_);
            if (Stopping()) break;
            if (auto e = AggregationWakeEvent())
                WaitForEvent("DezaTask::ExecuteTask::RunDeza", e.get(), kWakeWaitMs, 0);
            else
                ownWake_.Wait(std::min(pauseMs_ * 2, kWakeWaitMs));
            // No pass runs while every worker is busy; the next round waits again.
            if (pool_->IdleCount() > 0) Pass();
            Statistics(true);
            // The background block is lowered after the first round, whether or not the first pass
            // is complete.
            if (blockHeld_) {
                blockHeld_ = false;
                LowerBackgroundBlock();
            }
        }
    } catch (const std::exception& e) {
        LogMessage(kLevelError, "! DezaTask exception: %hs !", e.what());
    } catch (...) {
        LogMessage(kLevelError, "! DezaTask exception: %hs !", "...?");
    }
    finished_.store(true);
    WriteLog(kLevelStack, "DezaTask finished");
    if (blockHeld_) {
        blockHeld_ = false;
        LowerBackgroundBlock();
    }
    // The one place the pool goes: its end stops and joins every worker. It
    // leaves the task under the data lock (the minute statistics of the
    // acquisition thread read it) and is joined outside it (the workers'
    // refreshes take that lock).
    std::unique_ptr<MyThreadPool> pool;
    {
        DataLock lock;
        pool = std::move(pool_);
    }
    pool.reset();
}

void DezaTask::SpeedLine(bool final) {
    // exchange zeroes the period counters while reading them, so counts the workers add meanwhile
    // go to the next period. Example: 12000 raw over 60 s gives "200".
    const double raw = periodRaw_.exchange(0), min = periodMin_.exchange(0),
                 hour = periodHour_.exchange(0);
    totalRaw_ += static_cast<int64_t>(raw);
    totalMin_ += static_cast<int64_t>(min);
    totalHour_ += static_cast<int64_t>(hour);
    const uint32_t now = ArchiveNow(kConvUTC);
    const double t = now > startTime_ ? now - startTime_ : 0;
    const double p = now > periodStart_ ? now - periodStart_ : 0;
    auto per = [](double n, double d) { return Rounded(d > 0 ? n / d : 0); };
    // The final line gives only totals and keeps periodStart_; a period line also gives the
    // period's rates and starts a new period.
    if (final) {
        WriteLog(kLevelStack, "Aggregation speed: Raw:" + per(totalRaw_, t) + "/s -> Min:" +
                                  per(totalMin_, t) + "/s -> Hour:" + per(totalHour_, t) + "/s");
    } else {
        WriteLog(kLevelStack, "Aggregation speed: Raw:" + per(totalRaw_, t) + "/s (" + per(raw, p) +
                                  "/s) -> Min:" + per(totalMin_, t) + "/s (" + per(min, p) +
                                  "/s) -> Hour:" + per(totalHour_, t) + "/s (" + per(hour, p) +
                                  "/s)  MaxBufQueue = 0");
        periodStart_ = now;
    }
    // The time line: the process's and the workers' share of the wall time.
    const int64_t wall = ClockTicks(CLOCK_REALTIME) - wallAtStart_;
    // The process share may pass 100 when several threads run at once.
    const int64_t cpu = ClockTicks(CLOCK_PROCESS_CPUTIME_ID) - cpuAtStart_;
    int32_t sum = 0;
    std::string parts;
    // pool_ is null once ExecuteTask has moved it away, and the loop is then skipped.
    for (int32_t i = 0; pool_ && i < static_cast<int32_t>(pool_->Count()); ++i) {
        auto* w = static_cast<DezaThread*>(pool_->GetThread(i));
        const int32_t pc = Percent(w ? w->CpuTime() : 0, wall);
        sum += pc;
        parts += (parts.empty() ? "" : " + ") + std::to_string(pc);
    }
    WriteLog(kLevelStack, "Aggregation time:  Brem:" + std::to_string(Percent(cpu, wall)) +
                              "%  Deza:" + std::to_string(sum) + "% = " + parts);
}

bool DezaTask::Statistics(bool final) {
    DataLock lock;
    if (final && periodStart_ == 0) periodStart_ = ArchiveNow(kConvUTC);
    // Once the first pass is complete nothing is logged again, and the result is true.
    if (FirstAggregationPassDone()) return true;
    const int32_t with = VAR::VarsWithAggregates();
    const int32_t done = VAR::VarsInDezaState2();
    const bool complete = with == done;
    // A final call logs only at completion. Example: with 10 variables and 4 done, final logs
    // nothing and returns false; with 10 of 10, both messages are logged.
    if (!final || complete) {
        SpeedLine(false);
        LogMessage(kLevelNote, texts::MsgA(kMsgHistoryProgress), static_cast<uint32_t>(done),
                   static_cast<uint32_t>(with));
    }
    if (complete) {
        SetFirstAggregationPassDone(true);
        SpeedLine(true);
        LogMessage(kLevelNote, texts::MsgA(kMsgHistoryDone));
    }
    return complete;
}

// ---- manager thread ----

AggregationManager::AggregationManager(const AggrOptions& options)
    : MyThread("Kelda Aggregation Manager"), options_(options) {}

AggregationManager::~AggregationManager() { StopAndWait(); }

void AggregationManager::Execute() {
    auto* task = new DezaTask(options_);
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        // A RequestStop that came before the task existed set stopEarly_ and is applied here under
        // the same mutex.
        task_ = task;
        if (stopEarly_.load()) task->Stop();
    }
    {
        DataLock lock;
        // Published under the data lock, the lock that readers of CurrentDezaTask take.
        g_task.store(task);
    }
    task->ExecuteTask();
    {
        DataLock lock;
        g_task.store(nullptr);
    }
    {
        std::lock_guard<std::mutex> guard(taskLock_);
        task_ = nullptr;
    }
    // Deleted only after both pointers are cleared, so nothing can reach it through them.
    delete task;
}

void AggregationManager::RequestStop() {
    std::lock_guard<std::mutex> guard(taskLock_);
    stopEarly_.store(true);
    if (task_ != nullptr) task_->Stop();
}

// Waking this thread means stopping it.
void AggregationManager::Wake() { RequestStop(); }

bool AggregationManager::Wait(uint32_t timeout_ms) {
    WaitFor(timeout_ms);
    return Finished();
}

}  // namespace kelda
