// The aggregator plug-in: loaded by name at the start, its interface version
// checked, unloaded in the second stop phase. One process-wide pointer holds
// its interface; every use is skipped while it is null.
//
// Thread safety: loading and unloading run on the starting and the stopping
// thread while no aggregation runs; the pointer is read from any thread.
#pragma once

#include <cstdint>

#include "hostlibs/aggregator/aggregator.h"

namespace kelda {

// Loads "AggregatorT64" when bits is 64, else "Aggregator"; takes its
// "CreateObject", asks it for "IAggregatorApi" and hands the interface its
// module handle. Null (nothing stays loaded) when the library, the export or
// the interface is missing.
IAggregatorApi* LoadAggregator(int bits);
// Takes the module handle from the interface, releases it, frees the library.
void UnloadAggregator(IAggregatorApi* api);

// True when the interface version is 1.13 or a later 1.x.
bool AggregatorVersionOk(uint32_t interface_version);

// The start's step: load, check the version (warning "Aggregator API %u.%u
// DLL %u.%u" when too old or of another major version), hand over the log
// callback. Without a plug-in logs "No Aggregator API" and the archive runs
// without aggregation.
void AggregatorStart();
// Phase 1: the plug-in's stop (slot 19).
void AggregatorStop();
// Phase 2: null log callbacks, then unload.
void AggregatorUnload();

// The loaded interface, or null.
IAggregatorApi* Aggregator();

}  // namespace kelda
