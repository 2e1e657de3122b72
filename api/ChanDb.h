// The database branches of the read path: the cursor a channel on a 'B' or
// 'P' variable reads from, its positioning, the record source of the
// sequential read, the held-value search and the conversion of database
// records to the caller's time convention.
//
// The cursor belongs to its channel; every cursor call here is made without
// the data lock (a driver may wait on its database).
#pragma once

#include <cstdint>

#include "api/Chan.h"
#include "include/brdb.h"

namespace kelda {

// The channel's read result of a driver result: 0 and 15 give 0; 4, 13 and
// 14 a gap (4); everything else passes unchanged.
int32_t MapDbResult(int32_t driverResult);

// Binds the channel to a cursor of its variable's database (the default
// channel when the variable's driver failed), positioned at the time, with
// the data lock given up around the driver's calls. Always 0.
int16_t ReopenDbCursor(CHAN* chan, UniTime time);
// Positions the cursor at a stored time (seek); errors come with the next read.
void SeekDbCursor(CHAN* chan, uint32_t stored);

// The database source of CHAN::ReadNext: mode -1, 0 or 1 (else -202).
// REQUIRES: no lock held.
int16_t ReadFromDatabase(CHAN* chan, int8_t mode);

// The held-value search of a database channel: the last record at or before
// the stored time (0: the newest) with at least the quality.
int16_t ReadLastValidDb(CHAN* chan, uint32_t stored, uint32_t quality, uint32_t* recTime,
                        uint32_t* duration, uint32_t* status, KeldaValue* value);

// The three date-times of each record in the convention: 12 keeps them; 4
// (local) converts the UTC-flagged ones and clears the flag; otherwise the
// local ones are converted to UTC and flagged.
void ConvertDbRecordTimes(DBValueRecord* recs, int32_t count, uint8_t convention);

}  // namespace kelda
