// The read path of a network channel (kind 1): the channel asks the network
// client for what it needs and reads the samples the server sent into its
// incoming block; until they are there, its reads give 9.
//
// Thread safety: the incoming block and the request fields are written by
// the link library's thread under the data lock; these functions read them
// under it too.
#pragma once

#include <cstdint>

#include "api/Chan.h"

namespace kelda {

class VAR;

// The channel reads the blocks of a classic server (the buffer path).
bool ClassicNetworkChan(const CHAN* chan);
// The checks before a network channel's read: 9 while its variable's
// description or an answer is awaited, else 0. Takes the data lock.
int16_t NetworkReadCheck(CHAN* chan);
// One database record of a network channel: 9 while the records are asked
// for, a pending status once, else the next record of the block received.
// Takes the data lock.
int16_t ReadNetworkDbRec(CHAN* chan, DBValueRecord* rec, uint32_t time);
// One step of a network channel's sequential read: 9 while its variable's
// description, an answer or a block is awaited; a pending status once; else
// the sample of the mode. Takes the data lock.
int16_t ReadNetworkNext(CHAN* chan, int8_t mode);
// The samples of the incoming block: 12 or 16 bytes (by the value size), or
// the 10 bytes of servers of sample-format level 0. REQUIRES: the data lock.
int16_t ReadSampleArray(CHAN* chan, int8_t mode);
int16_t ReadSampleArray10(CHAN* chan, int8_t mode);
int16_t ReadSampleArrayOf(CHAN* chan, int8_t mode, int32_t size);
// Binds the channel to its server at time: 9 (the open is asked), or -109.
int16_t ReopenNetwork(CHAN* chan, UniTime time);
// A seek asks the server for the block at the target (stored convention).
int16_t SeekNetwork(CHAN* chan, uint32_t target);
// KELDA_CLOSE of a network channel: the server's channel is closed first.
int16_t CloseNetworkChan(CHAN* chan);
// KELDA_REFRESH_CHAN: 0 when the network channel's link was asked for
// data, -1 for other channels. Takes the data lock.
int16_t RefreshNetworkChan(CHAN* chan);
// The channel's id in its variable's group's table of network channels (0
// when the group has no link or the table is full), and its release. Data
// lock held.
uint16_t AssignNetworkChanId(CHAN* chan);
void ReleaseNetworkChanId(CHAN* chan);
// A network variable without its description asks its server for it.
void AskNetworkDescription(VAR* var);

}  // namespace kelda
