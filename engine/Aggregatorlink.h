// The link to the aggregator plug-in: loading it by name, the process-wide
// interface pointer (null without a plug-in: every use is then skipped), and
// the answers it gives to the configuration, the aggregate groups and the
// host object's list of aggregates.
//
// Thread safety: StartAggregator and StopAggregator are called by the library
// start and stop (one thread, no aggregation running); AggregatorApi may be
// read from any thread.
#pragma once

#include <cstdint>

#include "hostlibs/aggregator/aggregator.h"

namespace kelda {

using aggregator::IAggregatorApi;

// Loads "AggregatorT64" for 64 bits, else "Aggregator", takes its interface
// from its own CreateObject and hands it its module handle; null when the
// library, the export or the interface is missing (the library is freed).
IAggregatorApi* LoadAggregator(int bits);
// Takes the module handle back, releases the interface, frees the library.
void UnloadAggregator(IAggregatorApi* api);

// The process-wide interface, null without a plug-in.
IAggregatorApi* AggregatorApi();

// Start step: loads the plug-in for 32 bits ("No Aggregator API" without
// one), warns about a version other than 1.13 or later, hands it the log
// callback and installs its answers for the configuration, the aggregate
// groups and the host object. True when a plug-in is in use.
bool StartAggregator();
// Stop step: null log callbacks, the answers withdrawn, the plug-in
// unloaded. Harmless without a plug-in and when repeated.
void StopAggregator();

// The callback handed to the plug-in: its lines go to the program log with
// the source "DEZA".
void DezaLogCallback(int32_t level, const char* text);

}  // namespace kelda
