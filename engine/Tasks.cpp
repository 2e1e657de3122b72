#include "engine/Tasks.h"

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

}  // namespace kelda
