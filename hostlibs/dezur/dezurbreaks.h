// DEZUR's break bookkeeping on SQLite: the breaks a stored row records, and
// the first break time, horizon and break list its channels work on.
//
// Thread safety: the BreakBook calls take the database's lock themselves;
// Load, Row, Commit and Rollback run inside a store that already holds it.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/brdbsql/BreakChan.h"

class DezurBreaks : public brdbsql::BreakBook {
public:
    // status: the driver's mapping of an engine result (busy 9, else -300).
    using StatusFn = std::function<int32_t(int rc, const char* what)>;
    DezurBreaks(sqlite3* db, std::mutex& lock, StatusFn status);
    ~DezurBreaks() override;
    bool Prepared() const { return ok_; }

    int32_t Times(uint32_t arc, double* first, double* horizon) override;
    int32_t SetFirst(uint32_t arc, double dt, bool onlyUp) override;
    int32_t SetHorizon(uint32_t arc, double dt) override;
    int32_t Breaks(uint32_t arc, int64_t endAfter, std::vector<brdbsql::BreakRow>* out) override;
    int32_t DeleteBreak(uint32_t arc, int64_t id) override;

    // Inside an open transaction: a stored row, recording its break if any.
    int32_t Row(uint32_t arc, int64_t t, uint16_t status);
    void Commit() { newest_.Commit(); }
    void Rollback() { newest_.Rollback(); }
    // An archive (re)defined: its interval is read again.
    void Forget(uint32_t arc) { newest_.Forget(arc); }

private:
    int32_t Load(uint32_t arc);
    int32_t Step(sqlite3_stmt* s, const char* what);

    sqlite3* db_;
    std::mutex& lock_;
    StatusFn status_;
    bool ok_ = false;
    brdbsql::NewestStamps newest_;
    sqlite3_stmt* times_ = nullptr;
    sqlite3_stmt* setFirst_ = nullptr;
    sqlite3_stmt* firstUp_ = nullptr;
    sqlite3_stmt* horizon_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* stamps_ = nullptr;
    sqlite3_stmt* newestRow_ = nullptr;
};
