// The network client as the channel code sees it: the request functions that
// record the question a network variable or channel needs and queue it on its
// group's link (none of them talks to the network), the callback through
// which the link library delivers link messages, and the "Kelda Network
// Client" thread that runs each group's client step once per data cycle.
//
// Thread safety: the request functions run on the callers' threads (the
// queues have their own lock; CloseChan takes the data lock itself); the
// callback runs on the link library's thread and takes the data lock before
// it touches a group; the thread holds the data lock except around each
// group's step.
#pragma once

#include <cstdint>

#include "storage/Utckelda.h"

namespace kelda {

class CHAN;
class VAR;
class GrpLink;

// Asks for the variable's description: -109 for null, 9 while the group's
// link is not ready (the group is asked to connect) or the last request is
// less than 10000 ms old, 0 when a question was queued.
int16_t VarInfo(VAR* var);
// Asks to open the channel on the server at start: -109 for null, else 0.
int16_t OpenChan(CHAN* chan, UniTime start);
// Asks to close the channel on the server (takes the data lock): -109 for
// null, else 0.
int16_t CloseChan(CHAN* chan);
// Asks for the block at target (mode 0 at the position, 1 forward): -109 for
// null, else 9.
int16_t SeekBuf(CHAN* chan, UniTime target, int32_t mode);
// Asks for database records from start: -109 for null, -119 for a variable
// of another kind than 'B' or 'P', else 9.
int16_t ReadDB(CHAN* chan, UniTime start);

// The open question for the channel by the link's negotiated version and the
// kind of its data (2, 6, 18 or 53); sets the channel's RemoteDataKind.
uint8_t RemoteOpenCode(CHAN* chan, const GrpLink* link);

// Releases a channel whose close never needs the server (the reason goes to
// the channel trace).
void ReleaseClosedChan(CHAN* chan, const char* why);

// The link library's client callback: 0 handled, 240 stopping, 241 a type
// without a case, 242 an unknown group or client id.
uint16_t CliCbk(uint8_t* message, uint16_t length);

// Sets the client wake event.
void WakeClient();
// Drops every network group's use of its link and wakes the client thread.
void WakeAllGroups();

// One pass of the client thread over every group (tests and the thread).
void ClientPass();

// Installs the client: the group link maker, the thread's task and the stop's
// hooks. Called before the start reads the configuration.
void InstallClientHooks();

}  // namespace kelda
