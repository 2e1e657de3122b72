// Backup and synchronisation definitions: BKUP, one definition with its copy
// worker, the process-wide backup queue in configuration order, the parser of
// the "Backup" and "Synchro" lines, "BackupPeriod", the start-up backup of an
// old-style backup path, and the preparation that finds each definition's
// file groups and database queues once the configuration has been read.
// Running the definitions on their schedule belongs to the disk task.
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
// Deletes every definition (second shut-down phase, tests).
void DeleteAllBackups();

}  // namespace kelda
