#include "engine/Tasks.h"

#include <memory>

#include "engine/Datatask.h"
#include "engine/Filetask.h"
#include "storage/Utckelda.h"
#include "variables/Var.h"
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

// The file-write task as the start and the stop drive it.
class FileTaskLink final : public FileTaskHooks {
public:
    bool Create() override {
        task_ = std::make_unique<FileTask>();
        FileTask::SetInstance(task_.get());
        FileTask::SetConnectedQuery([] { return VariablesConnected(); });
        return true;
    }
    void Destroy() override {
        FileTask::SetInstance(nullptr);
        FileTask::SetConnectedQuery(nullptr);
        task_.reset();
    }
    TaskProc Proc() override { return nullptr; }
    void Wake() override {
        if (task_) task_->Wake();
    }
    bool Finished() const override { return !task_ || !task_->Started() || task_->IsFinished(); }
    void RequestStop() override {
        if (task_) task_->RequestStop();
    }
    bool OwnsThread() const override { return true; }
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
        if (!task_) return;
        task_->Detach();
        (void)task_.release();
        FileTask::SetInstance(nullptr);
    }
    uint32_t LastAlive() const override { return task_ ? task_->LastAlive() : 0; }
    uint32_t LastWarn() const override { return task_ ? task_->LastWarn() : 0; }
    void SetAlive(uint32_t) override {
        if (task_) task_->SetAlive();
    }
    void SetWarnTime(uint32_t) override {
        if (task_) task_->SetWarnTime();
    }

private:
    std::unique_ptr<FileTask> task_;
};

}  // namespace

void InstallBuiltInTasks() {
    // Never destroyed: a task left running at the end of the process keeps it.
    static FileTaskLink* file_task = new FileTaskLink;
    if (InstalledTask(TaskKind::kFileWrite) == nullptr) InstallTask(TaskKind::kFileWrite, file_task);
    EngineHooks& h = Hooks();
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
    if (h.var_clock_back == nullptr) h.var_clock_back = [](VAR* var) { var->SetLastPollTime(0); };
}

}  // namespace kelda
