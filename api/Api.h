// The exported administration calls: variable lookup and information
// records, declarations and archive definition changes, removal and
// protection of archives, writes, database fill and synchronisation, error
// texts and the log writers. Their C declarations are in include/kelda.h.
//
// Lookups and information calls hold the data lock; declarations, changes,
// removal and protection hold the file lock and then the data lock. None may
// run on the data-acquisition thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelda {

class GRP;

// The group and access mode in which __KELDA_SETVAR declares variables: the
// configuration reader's current ones. Without a group a declaration fails
// with -143.
void SetDeclarationTarget(GRP* group, char mode);

// Removes the archives of a variable: kind '?' every kind, else that kind.
// 0, or -104 when nothing was found. Takes the file and data locks.
int16_t RemoveArchives(std::u16string_view name, char kind);

}  // namespace kelda
