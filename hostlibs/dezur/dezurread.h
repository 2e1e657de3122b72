// The queries of DEZUR's read channels and of its synchronisation, on a
// connection of their own to the database file, so that a reader never
// waits for the writer's lock.
#pragma once

#include <memory>
#include <string>

#include "hostlibs/brdbsql/brdbread.h"

namespace dezur {

// A reader on the file; its Ok() is false when the file could not be opened.
std::unique_ptr<brdbsql::Reader> NewReader(const std::string& file);

}  // namespace dezur
