// The data-acquisition thread ("Kelda Data Acquisition"): once per second of
// the archive clock it advances the clock, checks that file writing is not
// stalled, carries out a pending external command, hands the new second to
// every variable of every raw group and wakes the other task threads. It is
// the only writer of the archive clock, takes only the data lock and gives it
// up entirely while it sleeps and while each variable is polled. From stop
// phase 1 on it disconnects the variables from the acquisition manager,
// stores and flushes once what they received before, and asks the
// file-write task to end, and it leaves its loop once the file-write,
// disk-management and aggregation tasks have ended.
//
// External commands: the host's thread queues a command (KELDA_COMMAND);
// the thread carries out every queued command at its next pass, in order.
// Every command gets a ticket; a caller
// that waits is released once its own command has been completed (for a
// command that blocks file writing, once both write lists are empty or the
// file-write task has ended), or once stop phase 3 has begun. The named event
// "KELDA_CMD_EXECUTED" is set at each completion as well; it is reset before a
// command is published, so a waiter never sees an older completion.
//
// Thread safety: the pass runs on the data-acquisition thread (tests run it on
// their own thread while no such thread exists). Commands may be queued from
// any thread.
#pragma once

#include <cstdint>

#include "platform/Calendar.h"

namespace kelda {

// The thread's function (argument: its name).
void DataTaskThread(void* name);
// True from the thread's start by the library start until its end.
bool DataTaskRunning();
// The library start marks the thread running before it starts it (and
// clears the mark when the thread could not be made), so that the mark
// never lags behind the start.
void SetDataTaskRunning(bool running);

// One pass of the loop. False when the loop is to end (stop phase 1 or later
// and the other tasks have ended); the caller holds no lock.
bool DataTaskPass();

// The second step: in start mode sets the archive clock from the system
// clock without sleeping; else sleeps to the next (shifted) second boundary
// first and reports skipped seconds and a clock that went back. Called with
// the data lock held.
void DataSecondStep(int start_mode);

// The clock messages of the last step (230, 231, 232 or none: 0).
int LastClockMessage();
// Passes whose previous step was exactly one second.
uint32_t RegularSeconds();
// Seconds skipped since the start (the counts of messages 230 and 231).
uint32_t MissedSeconds();

// ---- external commands ----------------------------------------------------

// Queues a command (bit 15 cleared) and answers its ticket; 0 for command 0.
uint64_t QueueExternalCommand(uint16_t command);
// Waits until the command of the ticket has been completed or stop phase 3
// has begun; true when completed.
bool WaitExternalCommand(uint64_t ticket);
// Tickets completed so far (the highest one).
uint64_t CompletedCommandTicket();
// Carries out the next queued command and completes a pending one; called
// by the pass under the data lock.
void ExecuteExternalCommand();
// The write-block and suspend words the commands set.
uint16_t WriteBlockWord();
uint16_t AcquisitionSuspendWord();
// True while the thread holds a background block for a command 0x200/0x300.
bool CommandBlockHeld();

// ---- steps ------------------------------------------------------------------

// The stall check of the file-write task (message 268).
void CheckFileWriteStall();
// The new second to every variable of every raw group.
void NewSecondToAllRawVars();
// Cancels every variable's notification and push and disconnects the
// condition variables; clears the connected mark. Nothing when it is clear.
void DisconnectAllVars();
bool VariablesConnected();
// True once a pass after the stop has stored and flushed what the variables
// received before they were disconnected; later passes leave the buffers
// alone. The file-write task does not end before.
bool LastReadingsStored();

// The partial-flush budget of this second: 2 x variables, divided (rounded
// up) by the buffer save period when that is above 0.
int32_t FlushBudget(int32_t variables, int32_t save_period);
int32_t CurrentFlushBudget();

// The thread's state as a fresh process has it: connected mark set, command
// state and queue empty, words 0, a command block released.
void ResetDataTaskState();

}  // namespace kelda
