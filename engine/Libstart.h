// Library start and the two-phase stop. LibraryStart brings the archive up
// when the host links it: the program log, the host's call library, the
// acquisition manager, the global events, the aggregator plug-in, the archive
// clock, the configuration, the priorities and the task threads in their
// order, then the end of the initial merge, which hands every variable over
// so that archiving starts. EndTasksPhase1 stops the inflow (the variables are
// disconnected from the manager, the file-write task drains the write lists);
// EndTasksPhase2 joins the task threads and frees what they used.
//
// The stop phase word: 0 running, 1 phase 1 begun, 2 phase 1 done, 3 phase 2
// begun, 4 phase 2 done. While it is above 0 it holds one background block.
// A later start after KELDA_DELINK puts it back to 0 (ResetRunState).
//
// Thread safety: LibraryStart runs on the host's thread; the phases run on the
// thread that sends the stop command, never on an archive thread. Neither is
// run concurrently with itself or the other.
#pragma once

#include <cstdint>
#include <string>

namespace kelda {

class VAR;

// 0 on success, 1 on failure (everything made is undone, the log closed).
int32_t LibraryStart();
void EndTasksPhase1();
void EndTasksPhase2();
// Closes the global events (the last detach of the library).
void LibraryCloseEvents();

// The network link word (0: no network threads).
uint16_t NetworkLinkWord();

// Start stamps: archive time, tick count, file time and process CPU time
// (100-ns units) when the start began.
struct StartStamps {
    uint32_t archive_time = 0;
    uint32_t tick = 0;
    int64_t file_time = 0;
    int64_t cpu_time = 0;
};
StartStamps GetStartStamps();

// True while any task thread's "started" flag is set.
bool AnyTaskStarted();

// Puts the run state back to a fresh process's for a new start after a
// stop: stop phase 0 (its background block dropped), the data thread's
// state, the groups, variables, file groups and condition variables. False
// (nothing changed) while task threads are still started.
bool ResetRunState();

// ---- end of the initial merge ------------------------------------------------

// Sets the process's merge phase (0 none, 1 initial merge, 2 initial merge
// over, 9 shut down); phase 1 holds one background block.
void EnterMergePhase(int32_t phase);
// The end of the initial merge: merge phase 2, the file groups rescan,
// "Archiving started" to the host while not stopping, and every variable of
// every group handed over.
void MergeArchivesEndInitial();
// The hand-over of one variable: its current value read from the manager
// while the calling thread runs on the first processor of the process (its
// former affinity restored afterwards), then writing allowed.
void HandOverVariable(VAR* var);

// ---- test hooks ----------------------------------------------------------------

// The configuration step (default: Ini::Start with the host's configuration
// service and "brem.ini"); negative fails the start.
using IniStartFn = int32_t (*)();
IniStartFn SetIniStartHook(IniStartFn fn);
// Phase 2's wait per thread and its limit of time-outs (1000 ms, 60).
void SetPhase2Waits(uint32_t slice_ms, int max_timeouts);
// Threads phase 2 gave up on (left running, their objects kept).
int32_t ThreadsLeftRunning();
// Replaces the start stamps (the statistics lines measure from them).
void SetStartStamps(const StartStamps& stamps);

}  // namespace kelda
