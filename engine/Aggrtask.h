// The aggregation manager: one thread ("Kelda Aggregation Manager") walks the
// variable registry and hands the variables whose aggregates need refreshing,
// one at a time, to idle workers of a pool ("Kelda Aggregation N"). Readers
// that need a variable's aggregates at once queue it with Request; queued
// variables are served before the next registry slot. The first complete pass
// over all variables (the history aggregation after the start) is reported
// with messages 324 and 323 and holds the background block while it runs.
//
// Stopping only sets the stop flag and wakes the manager (the library stop
// calls it repeatedly); the manager thread destroys the pool once, after its
// loop, which stops and joins every worker.
//
// Thread safety: Request and PopQueued run under the data lock; Start, Stop
// and Wait may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/Mythread.h"
#include "platform/Sync.h"

namespace kelda {

class VAR;
class DezaTask;

// What a worker does with one variable: refresh its aggregates with a work
// buffer of `capacity` records of 16 bytes (RefreshAggregates unless a test
// installs another).
using AggregateRefresher = void (*)(VAR* var, void* buffer, int32_t capacity);
AggregateRefresher SetAggregateRefresher(AggregateRefresher refresher);

struct AggrOptions {
    int32_t cpus = 0;       // processors to plan for; 0: those of the affinity mask
    int32_t threads = 0;    // "AggregateThreads"; 0: automatic
    bool onProc0 = false;   // "AggregateOnProc0"
    uint32_t pauseMs = 1000;  // the pause before each pass
};

// Worker count and the index of the first worker for these options.
int32_t AggregationWorkers(const AggrOptions& options, int32_t* firstIndex);

class DezaThread : public MyThread {
public:
    static constexpr int32_t kCapacity = 1000;

    DezaThread(DezaTask* task, int32_t index, std::string name);
    ~DezaThread() override;

    void Execute() override;
    void Wake() override { wake_.Set(); }
    void OnStart() override { wake_.Set(); }
    // Hands the worker its job; only while it is idle.
    void Post(VAR* var);
    int32_t Index() const { return index_; }
    VAR* Current() const { return current_.load(); }
    // Processor time of the worker's jobs so far (100-ns units).
    int64_t CpuTime() const { return cpu_.load(); }

private:
    DezaTask* task_;
    int32_t index_;
    platform::Event wake_{false, false};
    std::unique_ptr<uint8_t[]> buffer_;
    std::atomic<VAR*> pending_{nullptr};
    std::atomic<VAR*> current_{nullptr};
    std::atomic<int64_t> cpu_{0};
};

class DezaTask {
public:
    explicit DezaTask(const AggrOptions& options);
    ~DezaTask();
    DezaTask(const DezaTask&) = delete;
    DezaTask& operator=(const DezaTask&) = delete;

    // The manager's loop; returns once stopped. Destroys the pool at its end.
    void ExecuteTask();
    // Sets the stop flag and wakes the manager; nothing else.
    void Stop();
    bool StopRequested() const { return stop_.load(); }

    // REQUIRES: the data lock.
    void Request(VAR* var);
    VAR* PopQueued();
    bool Queued(const VAR* var) const;

    // The statistics step; true once the first pass is complete.
    bool Statistics(bool final);

    // Raised by the aggregate computation.
    void CountRaw(int32_t n) { periodRaw_.fetch_add(n); }
    void CountMinute(int32_t n) { periodMin_.fetch_add(n); }
    void CountHour(int32_t n) { periodHour_.fetch_add(n); }

    int32_t WorkerCount() const { return workers_; }
    int32_t FirstWorkerIndex() const { return firstIndex_; }
    MyThreadPool* Pool() { return pool_.get(); }
    bool Finished() const { return finished_.load(); }
    // The worker threads wake the manager after each job.
    void Wake();

private:
    void Pass();
    bool Eligible(VAR* var) const;
    // Hands the variable to an idle worker; false when stopping first.
    bool HandOn(VAR* var);
    // Marks the variable busy and hands it on; false (state restored) when
    // stopping first. REQUIRES: the data lock.
    bool Serve(VAR* var);
    bool Stopping() const;
    void SpeedLine(bool final);

    std::deque<VAR*> queue_;
    std::atomic<bool> finished_{true};
    uint32_t startTime_ = 0;
    uint32_t periodStart_ = 0;
    std::unique_ptr<MyThreadPool> pool_;
    std::atomic<bool> stop_{false};
    int64_t totalRaw_ = 0, totalMin_ = 0, totalHour_ = 0;
    std::atomic<int32_t> periodRaw_{0}, periodMin_{0}, periodHour_{0};
    int64_t wallAtStart_ = 0;
    int64_t cpuAtStart_ = 0;
    int32_t workers_ = 0;
    int32_t firstIndex_ = 1;
    bool blockHeld_ = false;
    uint32_t pauseMs_;
    platform::Event ownWake_{false, false};
    // Set by Stop alone: the pause before a pass ends early only for a stop,
    // never for the wake a worker gives after each job.
    platform::Event stopWake_{true, false};
};

// The process-wide task (null while no manager runs).
DezaTask* CurrentDezaTask();

// The manager thread. Start once; Stop may be repeated; Wait joins.
class AggregationManager : public MyThread {
public:
    explicit AggregationManager(const AggrOptions& options);
    ~AggregationManager() override;
    void Execute() override;
    void Wake() override;
    // Sets the stop flag of the task (when it exists) and wakes it.
    void RequestStop();
    // True when the thread has ended within timeout_ms.
    bool Wait(uint32_t timeout_ms);

private:
    AggrOptions options_;
    std::mutex taskLock_;
    DezaTask* task_ = nullptr;
    std::atomic<bool> stopEarly_{false};
};

}  // namespace kelda
