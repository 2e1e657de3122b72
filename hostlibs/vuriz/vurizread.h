// The queries of VURIZ's read channels and of its synchronisation, on
// connections from a small pool of the database object, so that a reader
// never waits for the writer's connection.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/brdbsql/brdbread.h"

namespace vuriz {

// Connections to one schema, kept for the next reader. Shared by the
// database object and its readers, so a reader may outlive the object.
class Pool {
public:
    Pool(std::string conninfo, std::string schema)
        : conninfo_(std::move(conninfo)), schema_(std::move(schema)) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // A connection with the schema on its search path; null when none can
    // be made (logged).
    PGconn* Take();
    // Keeps a healthy connection for the next reader (a few at most).
    void Give(PGconn* conn);

private:
    std::string conninfo_;
    std::string schema_;
    std::mutex m_;
    std::vector<PGconn*> idle_;
};

// The connection string of a dbPath: a path without "=" (and no URI) names
// a database on the default connection, quoted as a value.
std::string ConnInfo(const std::string& dbPath);

std::unique_ptr<brdbsql::Reader> NewReader(const std::shared_ptr<Pool>& pool);

}  // namespace vuriz
