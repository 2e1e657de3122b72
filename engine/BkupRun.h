// Backups at run time: the schedule of a definition, the copy of one archive
// file and the copy job over a file group's current and previous files, the
// cancel of a running copy at shut-down, and the bounded-report wait for a
// copy worker. The backup definitions (engine/Bkup) drive these from the
// disk-management thread and from their own copy workers.
//
// A copy is made next to the source under ".bak" while file writing is held
// back (so it is a consistent snapshot), copied to the target under ".bak"
// and then moved over the old copy in one rename: at every moment the target
// holds either the old copy or the new one, and a copy that fails or is
// cancelled leaves the old copy in place.
//
// Free space comes from FileGrpSystem() (tests replace it).
//
// Thread safety: BackupDue on the disk-management thread; BackupFile and
// BackupFileGroup on the copy worker's own thread.
#pragma once

#include <cstdint>
#include <string>

class FILEGRP;

namespace kelda {

class AsyncFile;
class MyThread;

// Results of a file copy.
constexpr int32_t kBackupNoFile = -127;
constexpr int32_t kBackupNoRoom = -101;
constexpr int32_t kBackupCopyFailed = -142;

// The schedule of one definition.
struct BackupTimes {
    int32_t period = 86400;  // seconds; 0: only the immediate run and requests
    int32_t phase = 0;       // seconds after the period's start
    bool immediate = false;  // run at the first tick
    uint32_t last_run = 0;   // archive time; 0: none yet
};

// One tick at the archive time now: true when a run is due, which then
// counts as run at now. Without the immediate flag the first tick only
// records the time. A run is due only while the worker is ready: when
// requested, or immediately at the first tick, or once the latest scheduled
// instant (period boundaries shifted by the phase) is later than the last
// run, or the last run lies more than a period after it (the clock went back).
bool BackupDue(BackupTimes& times, uint32_t now, bool worker_ready, bool requested);

// Copies one file with the worker's cancellable copy (see above). 0 when the
// copy was made or the target was up to date (same last-write time);
// kBackupNoFile when the source cannot be opened, kBackupNoRoom,
// kBackupCopyFailed. Every failure is logged with the file's name.
int32_t BackupFile(AsyncFile& worker, const std::string& source, const std::string& target);

// Copies the files of each kind of the group in the order Y, M, D, H: for a
// depth n >= 0 the file of the period holding now and the n before it (H: its
// one file); a negative depth copies nothing. The target directory is made
// with its parents first. depths: Y, M, D, H.
void BackupFileGroup(AsyncFile& worker, FILEGRP* source, const std::string& target_dir,
                     const int32_t depths[4], uint32_t now);

// From stop phase 1 on, a running copy is cancelled.
void CancelOnStop(AsyncFile& worker);

// Waits for a worker thread to end, without limit, writing a line every
// report_ms (a minute) while it waits.
void WaitForWorkerEnd(MyThread& worker, uint32_t report_ms = 60000);

}  // namespace kelda
