// What the start, the two stop phases and the data-acquisition thread need of
// the units that bring their own threads or per-variable steps: the file-write
// task, the disk-management task, the aggregation manager, the network server
// and client, the diagnostics thread, the merge manager, the database queues,
// the backups, the channels and the input and write paths of a variable.
//
// Each unit installs its hooks once it exists; a hook left empty does nothing
// (a task that is not installed is neither started nor waited for), so the
// archive runs with whatever part of itself has been built.
//
// Thread safety: hooks are installed before the start and not changed while
// the archive runs.
#pragma once

#include <cstdint>

#include "storage/KelEnv.h"

namespace kelda {

class VAR;

// One task thread provided by another unit.
class TaskHooks {
public:
    virtual ~TaskHooks() = default;
    // Builds the task's object right before its thread starts; false fails
    // the start.
    virtual bool Create() { return true; }
    // Frees the task's object once its thread has ended (never while it runs).
    virtual void Destroy() {}
    // The thread's function; its argument is the thread's name.
    virtual TaskProc Proc() = 0;
    // Sets the task's wake event.
    virtual void Wake() {}
    // The thread has set its finished mark (or its object does not exist).
    virtual bool Finished() const { return true; }
    // Asks the thread to end (the data-acquisition thread asks the file-write
    // task on every pass from stop phase 1 on; phase 2 asks the others).
    virtual void RequestStop() {}

    // A task whose object brings its own thread (a MyThread) starts and
    // joins it itself; the others run Proc on a task thread of the start.
    virtual bool OwnsThread() const { return false; }
    // Lets the own thread run at the priority level; false when it could
    // not be made.
    virtual bool StartThread(int /*priority*/) { return false; }
    // Waits up to ms for the own thread's end; true when it has ended.
    virtual bool WaitThread(uint32_t /*ms*/) { return true; }
    // Gives up on an own thread that did not end: never joined, its object
    // kept for good.
    virtual void LeaveRunning() {}
};

// The file-write task, with the two time stamps of the stall check.
class FileTaskHooks : public TaskHooks {
public:
    virtual uint32_t LastAlive() const = 0;
    virtual uint32_t LastWarn() const = 0;
    // Both stamps := time (writing is not stalled).
    virtual void SetAlive(uint32_t time) = 0;
    virtual void SetWarnTime(uint32_t time) = 0;
};

enum class TaskKind : int {
    kDiskManagement,
    kFileWrite,
    kNetworkServer,
    kNetworkClient,
    kDiagnostics,
    kAggregationManager,
};
constexpr int kTaskKindCount = 6;

// Installs (null: removes) the hooks of a task. The file-write task must be a
// FileTaskHooks.
void InstallTask(TaskKind kind, TaskHooks* hooks);
TaskHooks* InstalledTask(TaskKind kind);
FileTaskHooks* InstalledFileTask();
// The task's object exists (made by the start, freed by phase 2).
void SetTaskExists(TaskKind kind, bool exists);
bool TaskExists(TaskKind kind);

// The counters of the exported counters block that the "~DATA" line shows.
struct DataCounters {
    uint32_t vars = 0;
    uint32_t chans = 0;
    uint32_t bufs = 0;
    uint32_t trends = 0;
    uint32_t files = 0;
    uint32_t groups = 0;
    uint32_t clients = 0;
};

// The per-variable steps and the other services the engine calls.
struct EngineHooks {
    // The input path: the poll of one second and the flush of the input.
    void (*var_step)(VAR* var, uint32_t now) = nullptr;
    void (*var_flush_input)(VAR* var, uint32_t now, int mode) = nullptr;
    // Moves the variable's waiting input into its data buffer (commands).
    void (*var_flush_to_datbuf)(VAR* var) = nullptr;
    // The clock went back: forget the last poll time and the time word that
    // the current buffer keeps ahead of its block.
    void (*var_clock_back)(VAR* var) = nullptr;
    // The write path: both write lists are empty.
    bool (*write_lists_empty)() = nullptr;
    // The network: open client links and server objects (phase 1 waits for
    // both to be 0 or less), the command table, the link library's link call.
    int32_t (*client_links)() = nullptr;
    int32_t (*server_objects)() = nullptr;
    void (*net_cmd_table_init)() = nullptr;
    uint16_t (*brlink_link)() = nullptr;
    void (*wake_all_groups)() = nullptr;
    // The merge manager: made and run once after the task threads; the
    // default (no partners) ends the merge at once.
    void (*merge_create_and_step)() = nullptr;
    void (*merge_stop_workers)() = nullptr;
    void (*merge_wake)() = nullptr;
    void (*merge_delete)() = nullptr;
    // Database queues: the new second, the refill threads, release.
    void (*db_new_second)(uint32_t now) = nullptr;
    void (*db_start_refill)() = nullptr;
    void (*db_stop_refill)() = nullptr;
    void (*db_release)() = nullptr;
    // Backups: wake and stop the backup queue.
    void (*backup_wake)() = nullptr;
    void (*backup_stop)() = nullptr;
    // Channels: closes every channel still open.
    void (*close_all_channels)() = nullptr;
    // Channels: releases the aggregate caches of the channels idle for more
    // than 60000 ms (every pass, under the data lock).
    void (*release_idle_caches)() = nullptr;
    // The aggregation manager's statistics step (once a minute).
    void (*deza_statistics)() = nullptr;
    // Watches each data-acquisition pass: how many ms after its (shifted)
    // second boundary it began and how many ms its work took.
    void (*pass_timing)(uint32_t late_ms, uint32_t busy_ms) = nullptr;
    // The exported counters block, brought up to date and read.
    void (*data_counters)(DataCounters* out) = nullptr;
    // Watches each buffer the file-write thread puts into a file: how many
    // seconds its oldest record not in the file before had waited.
    void (*write_timing)(uint32_t wait_s) = nullptr;
};
EngineHooks& Hooks();

// Installs what the units built so far provide, where nothing else was
// installed: the file-write task, the write lists' state, the flush of a
// variable's buffer.
void InstallBuiltInTasks();

}  // namespace kelda
