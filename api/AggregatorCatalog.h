// The host object's list of aggregates, answered by the aggregator plug-in
// that the library start loaded.
//
// Thread safety: installed and removed by the library start and stop.
#pragma once

namespace kelda {

// Makes the host object list the plug-in's aggregates (none while no
// plug-in is loaded).
void InstallAggregateCatalog();
void RemoveAggregateCatalog();

}  // namespace kelda
