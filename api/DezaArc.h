// Aggregates answered from stored aggregate variables instead of raw samples:
// read directly when the stored period is the asked interval, corrected by
// the good and bad shares when quality limits are set, or recomputed by the
// aggregator plug-in from a finer stored period; and dependent aggregates
// combined by the plug-in from the aggregates they are made of.
//
// All times are UTC archive seconds (the aggregate read works in UTC).
//
// Thread safety: one request per channel at a time (the caller's rule); the
// inner channels are opened under the file and data locks, the plug-in's
// object is made under the data lock, the record reads take their own locks.
#pragma once

#include <cstdint>

#include "api/DezaCache.h"

namespace kelda {

class CHAN;
class VAR;
class VarDeza;

// n slots from beg on the period of a of its stored records: the last record
// at or before each slot's time, pre-filled slots (0x1284000) where there is
// none. The last record-block read status (>= 0), -109 when the inner channel
// cannot be opened, or another error.
int32_t ReadAggregateFromArc(CHAN* chan, VarDeza* a, DezaRecord* records, uint32_t beg, int32_t n);
// As ReadAggregateFromArc, then uncertain records judged by the good and bad
// shares against the channel's quality limits.
int32_t ReadAggregateFromArcWithQuality(CHAN* chan, VarDeza* a, DezaRecord* records, uint32_t beg,
                                        uint32_t interval, int32_t n);
// n records of code with step interval computed by the plug-in from the finer
// stored records of a: 0 or 3 (the last record incomplete), or < 0.
int32_t ReadAggregateFromIntermediateArc(CHAN* chan, uint32_t code, VarDeza* a, DezaRecord* records,
                                         uint32_t beg, uint32_t interval, int32_t n);
// Whether the recomputation of code from the stored records of a reads a's
// share companions along (the quality codes and the average): only these
// tell how much of each finer period had values.
bool IntermediateReadsShares(uint32_t code, const VarDeza* a);
// Feeds the stored records of a (and its share companions where
// IntermediateReadsShares says so) between beg and the stored horizon to a
// new aggregation object of the plug-in, handed back in *object (null only
// without a plug-in): 0 (the index of beg in the object), or < 0.
int32_t AggregateIntermediate(CHAN* chan, IAggregation** object, uint32_t code, VarDeza* a,
                              uint32_t beg, uint32_t interval, int32_t n);
// A code that the plug-in combines from other codes, each read through the
// channel's aggregate read: 0, -1 when the code has no sources or one of them
// has no stored aggregate variable (the buffer untouched), or the error of a
// source read.
int32_t ReadDependentAggregate(CHAN* chan, uint32_t code, DezaRecord* records, uint32_t beg,
                               uint32_t interval, int32_t n, int8_t source);

// The stored aggregate variable behind var, or null for a plain variable.
VarDeza* AsVarDeza(VAR* var);

}  // namespace kelda
