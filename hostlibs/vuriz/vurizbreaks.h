// VURIZ's break bookkeeping on PostgreSQL: the breaks a stored row records,
// and the first break time, horizon and break list its channels work on.
//
// Thread safety: the BreakBook calls take the database's lock themselves;
// Rows, Insert, Commit and Rollback run inside a store that already holds it.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/brdbsql/BreakChan.h"

class VurizBreaks : public brdbsql::BreakBook {
public:
    // Runs one statement with text parameters on the driver's connection:
    // 0 with the result in *out (may be null), 9 while the connection is
    // lost, else an error. The caller holds the lock.
    using ExecFn = std::function<int32_t(const char* sql, const std::vector<std::string>& params,
                                         PGresult** out, const char* what)>;
    VurizBreaks(std::mutex& lock, ExecFn exec) : lock_(lock), exec_(std::move(exec)) {}

    int32_t Times(uint32_t arc, double* first, double* horizon) override;
    int32_t SetFirst(uint32_t arc, double dt, bool onlyUp) override;
    int32_t SetHorizon(uint32_t arc, double dt) override;
    int32_t Breaks(uint32_t arc, int64_t endAfter, std::vector<brdbsql::BreakRow>* out) override;
    int32_t DeleteBreak(uint32_t arc, int64_t id) override;

    // Learns the interval and newest stamp of the archives not known yet in
    // one statement, so that a portion spread over many archives costs no
    // round trip per archive. The archives in ascending order.
    int32_t Prefetch(const std::vector<uint32_t>& arcs);
    // Raises the newest stamps kept of the archives to the newest committed
    // rows: another object may have stored rows since they were learnt.
    int32_t Refresh(const std::vector<uint32_t>& arcs);
    // One stored row of the transaction about to be sent: the break it
    // records, if any, joins *breaks, with the archive in its id field.
    int32_t Row(uint32_t arc, int64_t t, uint16_t status, std::vector<brdbsql::BreakRow>* breaks);
    // Stores the breaks that Row collected.
    int32_t Insert(const std::vector<brdbsql::BreakRow>& breaks);
    void Commit() { newest_.Commit(); }
    void Rollback() { newest_.Rollback(); }
    void Forget(uint32_t arc) { newest_.Forget(arc); }

private:
    std::mutex& lock_;
    ExecFn exec_;
    brdbsql::NewestStamps newest_;
};
