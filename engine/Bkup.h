// Backup and synchronisation definitions: BKUP, one definition with its copy
// worker, the process-wide backup queue in configuration order, the parser of
// the "Backup" and "Synchro" lines, "BackupPeriod", the start-up backup of an
// old-style backup path, and the preparation that finds each definition's
// file groups and database queues once the configuration has been read.
// At run time the disk-management thread ticks every definition on each pass
// (TickAllBackups); a due run posts the copy job to the definition's worker
// (engine/BkupRun) and wakes its database synchronisation job, if any.
//
// Thread safety: definitions are made and prepared on the configuration
// thread; the run-request flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "storage/Asyncfile.h"
#include "variables/DbQueueLink.h"

class FILEGRP;

namespace kelda {

class Ini;
class BKUP;

// The database synchronisation job of a "Synchro" definition, as the
// definitions see it. The database layer supplies the real one through the
// factory; until then the job does nothing.
class DbSynchroJob {
public:
    virtual ~DbSynchroJob() = default;
    // Starts its thread (once).
    virtual void Resume() {}
    // Sets its event: a run is due.
    virtual void Wake() {}
    // The progress line of a due step.
    virtual void LogStart() {}
    // Sets its stop flag and cancels a running cycle, without waking the
    // thread (first shut-down phase).
    virtual void Stop() {}
};
using DbSynchroFactory = std::unique_ptr<DbSynchroJob> (*)(BKUP& definition);
// Installs the factory (null: the job that does nothing); the previous one.
DbSynchroFactory SetDbSynchroFactory(DbSynchroFactory factory);

class BKUP : public AsyncFile {
public:
    enum Kind : int32_t { kBackup = 1, kSynchro = 2 };
    enum Mode : int32_t { kAppend = 1, kUpdate = 2, kUpdateAppend = 3, kCopy = 4 };
    // Depth index of each file kind.
    enum Depth : int { kY = 0, kM, kD, kH, kB, kDepths };

    BKUP(int32_t kind, std::string source, std::string target, int32_t period, int32_t phase,
         bool immediate, const int32_t depths[kDepths], int32_t mode);
    ~BKUP() override;

    // Finds the file groups, directories and database queues (see the .cpp).
    void Prepare();
    // Asks for a run at the next pass.
    void RequestRun() { runRequest.store(1); }

    // One disk-management pass: starts the worker at the first tick; a due
    // run posts the copy job and then runs the database part.
    void Tick();
    // The database part of a run (only with a B depth of 0 or more).
    void Run();
    // The copy job (on the worker): the current and previous files of each
    // kind into the target directory.
    void ExecuteCopy();

    const int32_t kind;
    const std::string sourceName, targetName;
    std::string sourceDir, targetDir;
    FILEGRP* sourceGroup = nullptr;
    FILEGRP* targetGroup = nullptr;
    PDBQUEUE sourceQueue, targetQueue;
    const int32_t period, phase;
    const uint8_t immediate;
    std::atomic<uint8_t> runRequest{0};
    int32_t depth[kDepths];
    const int32_t mode;
    uint32_t lastRun = 0;
    // The synchronisation job of a "Synchro" definition (made by Prepare).
    std::unique_ptr<DbSynchroJob> synchro;

protected:
    void OnCommand() override { ExecuteCopy(); }
    // From the first shut-down phase on, a running copy is cancelled.
    void OnProgress() override;
};

// The definitions in configuration order.
std::deque<std::unique_ptr<BKUP>>& BackupQueue();
// Parses one "Backup" (kind 1) or "Synchro" (kind 2) definition and appends
// it; -1 (the error reported) when it is refused.
int32_t ParseBackup(Ini& ini, int32_t kind, const std::string& text);
// "BackupPeriod": the period and phase of the start-up backup.
void BackupPeriodLine(Ini& ini);
int32_t BackupPeriod();
int32_t BackupPhase();
// The start-up backup of "BackupPath": "KELDA" to "BACKUP".
void AddStartupBackup();
void PrepareAllBackups();
// Deletes every definition (second shut-down phase, tests): the
// synchronisation job first, the worker last (waited for without limit, with
// a line every minute while a copy still runs).
void DeleteAllBackups();
// Ticks every definition (each disk-management pass).
void TickAllBackups();
// Asks every definition with exactly these source and target names for a
// run at the next pass; how many there were.
int32_t SynchroBackups(const std::string& source, const std::string& target);
// Asks every synchronisation job to stop (first shut-down phase).
void StopBackupSynchro();

}  // namespace kelda
