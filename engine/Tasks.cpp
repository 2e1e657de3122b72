#include "engine/Tasks.h"

#include <memory>
#include <mutex>

#include "engine/Aggregatorlink.h"
#include "engine/Aggrtask.h"
#include "engine/Bkup.h"
#include "engine/Datatask.h"
#include "engine/Disktask.h"
#include "engine/Filetask.h"
#include "engine/Pol.h"
#include "engine/Settings.h"
#include "storage/Utckelda.h"
#include "variables/Var.h"
#include "variables/VarDeza.h"
#include "variables/WriteList.h"

#include <array>
#include <atomic>

namespace kelda {

namespace {
std::array<std::atomic<TaskHooks*>, kTaskKindCount> g_tasks{};
std::array<std::atomic<bool>, kTaskKindCount> g_exists{};
}  // namespace

void InstallTask(TaskKind kind, TaskHooks* hooks) {
    g_tasks[static_cast<int>(kind)].store(hooks);
}

TaskHooks* InstalledTask(TaskKind kind) {
    return g_tasks[static_cast<int>(kind)].load();
}

FileTaskHooks* InstalledFileTask() {
    return static_cast<FileTaskHooks*>(InstalledTask(TaskKind::kFileWrite));
}

void SetTaskExists(TaskKind kind, bool exists) {
    g_exists[static_cast<int>(kind)].store(exists);
}

bool TaskExists(TaskKind kind) {
    return g_exists[static_cast<int>(kind)].load();
}

EngineHooks& Hooks() {
    static EngineHooks hooks;
    return hooks;
}

namespace {

// The file-write task as the start and the stop drive it. The data-acquisition
// thread asks it (finished mark, wake, stall stamps, the stop request) on
// every pass, also when phase 2 has given up on that thread and frees the task
// of an ended file-write thread: the task pointer is read and replaced under
// the link's own lock, and the task goes outside it.
class FileTaskLink final : public FileTaskHooks {
public:
    bool Create() override {
        auto task = std::make_unique<FileTask>();
        FileTask::SetInstance(task.get());
        // The stop's last readings count as the variables' too: the task
        // writes them before it ends (a data-acquisition thread that never
        // ran stores none). So do the aggregation workers: one that was
        // storing a refresh when the stop began goes on until the manager
        // has joined it, and what it stored is written by this task's last
        // pass, not left in memory.
        FileTask::SetConnectedQuery([] {
            return VariablesConnected() || (DataTaskRunning() && !LastReadingsStored()) ||
                   CurrentDezaTask() != nullptr;
        });
        std::lock_guard<std::mutex> guard(lock_);
        task_ = std::move(task);
        return true;
    }
    void Destroy() override {
        FileTask::SetInstance(nullptr);
        FileTask::SetConnectedQuery(nullptr);
        std::unique_ptr<FileTask> gone;  // goes once the lock is released
        std::lock_guard<std::mutex> guard(lock_);
        gone.swap(task_);
    }
    TaskProc Proc() override { return nullptr; }
    void Wake() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (task_) task_->Wake();
    }
    bool Finished() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return !task_ || !task_->Started() || task_->IsFinished();
    }
    void RequestStop() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (task_) task_->RequestStop();
    }
    bool OwnsThread() const override { return true; }
    // The start and the stop run on one thread, the only one that replaces
    // the task: they use it without the lock (a join is never made under it).
    bool StartThread(int priority) override {
        if (!task_ || !task_->Created()) return false;
        task_->SetPriority(priority);
        return task_->Start();
    }
    bool WaitThread(uint32_t ms) override {
        if (!task_) return true;
        task_->WaitFor(ms);
        return task_->Finished();
    }
    void LeaveRunning() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!task_) return;
        task_->Detach();
        (void)task_.release();
        FileTask::SetInstance(nullptr);
    }
    uint32_t LastAlive() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return task_ ? task_->LastAlive() : 0;
    }
    uint32_t LastWarn() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return task_ ? task_->LastWarn() : 0;
    }
    void SetAlive(uint32_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (task_) task_->SetAlive();
    }
    void SetWarnTime(uint32_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (task_) task_->SetWarnTime();
    }

private:
    mutable std::mutex lock_;
    std::unique_ptr<FileTask> task_;
};

// The disk-management task: its object is made with its thread and leaves its
// loop by itself once the stop phase is 1; the data thread waits for that.
class DiskTaskLink final : public TaskHooks {
public:
    TaskProc Proc() override { return nullptr; }
    void Wake() override { DiskTaskWake(); }
    bool Finished() const override { return DiskTaskDone(); }
    void RequestStop() override {
        if (DiskTask* task = TheDiskTask()) task->Stop();
    }
    bool OwnsThread() const override { return true; }
    bool StartThread(int priority) override { return StartDiskTask(priority); }
    bool WaitThread(uint32_t ms) override { return DiskTaskJoin(ms); }
    // The backups are ticked by this thread alone: they go once it has ended.
    void Destroy() override {
        DeleteDiskTask();
        DeleteAllBackups();
    }
    // A thread that does not end keeps its object (and the backups it ticks).
    void LeaveRunning() override {
        if (DiskTask* task = TheDiskTask()) task->Detach();
    }
};

// The diagnostics thread (started only with "AutoTest").
class DiagnosticsLink final : public TaskHooks {
public:
    TaskProc Proc() override { return nullptr; }
    bool Finished() const override {
        const DiagnosticsTask* task = TheDiagnosticsTask();
        return task == nullptr || task->Finished();
    }
    void RequestStop() override {
        if (DiagnosticsTask* task = TheDiagnosticsTask()) task->Stop();
    }
    bool OwnsThread() const override { return true; }
    bool StartThread(int priority) override { return StartDiagnosticsTask(priority); }
    // The object goes as soon as its thread has ended.
    bool WaitThread(uint32_t ms) override { return StopDiagnosticsTask(ms); }
    void LeaveRunning() override {
        if (DiagnosticsTask* task = TheDiagnosticsTask()) task->Detach();
    }
};

// The aggregation manager: its thread owns the task and the worker pool. A
// stop only sets the task's flag and wakes it (phase 2 repeats it while it
// waits); the thread itself ends the pool, so the object goes only after
// the thread has ended. The data-acquisition thread asks for its finished
// mark on every pass from stop phase 1 on, also when phase 2 has given up on
// that thread and frees the manager: the pointer is read and replaced under
// the link's own lock, and the manager goes outside it.
class AggregationLink final : public TaskHooks {
public:
    bool Create() override {
        AggrOptions options;
        options.threads = Settings().aggregate_threads.Get();
        options.onProc0 = Settings().aggregate_on_proc0.Get() != 0;
        auto manager = std::make_unique<AggregationManager>(options);
        const bool created = manager->Created();
        std::lock_guard<std::mutex> guard(lock_);
        manager_ = std::move(manager);
        return created;
    }
    void Destroy() override {
        std::unique_ptr<AggregationManager> gone;  // goes once the lock is released
        std::lock_guard<std::mutex> guard(lock_);
        gone.swap(manager_);
    }
    TaskProc Proc() override { return nullptr; }
    // The manager's own Wake is its stop: the wake is the global event.
    void Wake() override {
        if (auto e = GetGlobalEvent(GlobalEvent::kAggregationWake)) e->Set();
    }
    bool Finished() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return !manager_ || !manager_->Started() || manager_->Finished();
    }
    // The start and the stop run on one thread, the only one that replaces
    // the manager: they use it without the lock (a join is never made under
    // it).
    void RequestStop() override {
        if (manager_) manager_->RequestStop();
    }
    bool OwnsThread() const override { return true; }
    bool StartThread(int priority) override {
        if (!manager_ || !manager_->Created()) return false;
        manager_->SetPriority(priority);
        return manager_->Start();
    }
    bool WaitThread(uint32_t ms) override {
        return !manager_ || !manager_->Started() || manager_->Wait(ms);
    }
    void LeaveRunning() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!manager_) return;
        manager_->Detach();
        (void)manager_.release();
    }

private:
    mutable std::mutex lock_;
    std::unique_ptr<AggregationManager> manager_;
};

// The manager's statistics step of each new minute (on the data-acquisition
// thread, under the data lock, which also keeps the task alive meanwhile).
void DezaMinuteStatistics() {
    DataLock lock;
    if (DezaTask* task = CurrentDezaTask()) task->Statistics(false);
}

// What an aggregate refresh asks of the running archive: the blocks waiting
// for the file-write thread, its wake, and the result type the plug-in gives
// (a double without one).
double DezaBacklog() { return WriteCount().queued.load(); }
void DezaWakeWriter() {
    if (TaskHooks* t = InstalledTask(TaskKind::kFileWrite)) {
        if (TaskExists(TaskKind::kFileWrite)) t->Wake();
    }
}
int32_t DezaResultType(uint32_t code, int32_t sourceType) {
    IAggregatorApi* api = AggregatorApi();
    const int32_t type = api != nullptr ? api->GetResultType(code, sourceType) : 0;
    return type != 0 ? type : 13;
}

}  // namespace

void InstallBuiltInTasks() {
    // Never destroyed: a task left running at the end of the process keeps it.
    static FileTaskLink* file_task = new FileTaskLink;
    static DiskTaskLink* disk_task = new DiskTaskLink;
    static DiagnosticsLink* diagnostics = new DiagnosticsLink;
    static AggregationLink* aggregation = new AggregationLink;
    if (InstalledTask(TaskKind::kFileWrite) == nullptr) InstallTask(TaskKind::kFileWrite, file_task);
    if (InstalledTask(TaskKind::kDiskManagement) == nullptr) {
        InstallTask(TaskKind::kDiskManagement, disk_task);
    }
    if (InstalledTask(TaskKind::kDiagnostics) == nullptr) {
        InstallTask(TaskKind::kDiagnostics, diagnostics);
    }
    if (InstalledTask(TaskKind::kAggregationManager) == nullptr) {
        InstallTask(TaskKind::kAggregationManager, aggregation);
    }
    EngineHooks& h = Hooks();
    if (h.deza_statistics == nullptr) h.deza_statistics = &DezaMinuteStatistics;
    DezaHooks deza;
    deza.backlog = &DezaBacklog;
    deza.wakeWriter = &DezaWakeWriter;
    deza.resultType = &DezaResultType;
    SetDezaHooks(deza);
    // Phase 1 ends the synchronisation jobs (a copy in progress cancels
    // itself once the stop phase is 1); phase 2 deletes the backups only when
    // the disk thread that ticks them has ended, else its end does it.
    if (h.backup_wake == nullptr) h.backup_wake = [] { StopBackupSynchro(); };
    if (h.backup_stop == nullptr) {
        h.backup_stop = [] {
            if (DiskTaskJoin(0)) DeleteAllBackups();
        };
    }
    if (h.write_lists_empty == nullptr) {
        h.write_lists_empty = [] { return WriteList::Instance().Empty(); };
    }
    if (h.var_flush_to_datbuf == nullptr) {
        h.var_flush_to_datbuf = [](VAR* var) { var->FlushToDatbuf(); };
    }
    // The input path's duties of one second.
    if (h.var_step == nullptr) h.var_step = [](VAR* var, uint32_t now) { var->DataTaskStep(now); };
    if (h.var_flush_input == nullptr) {
        h.var_flush_input = [](VAR* var, uint32_t now, int) { var->DataTaskFlush(now); };
    }
    if (h.var_clock_back == nullptr) h.var_clock_back = [](VAR* var) { var->ClockWentBack(); };
}

}  // namespace kelda
