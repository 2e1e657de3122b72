/*
 * Keeps the break bookkeeping in the writer's own database, using statements prepared once on the
 * writer's connection and guarded by the writer's lock. The channel-facing calls (Times, SetFirst,
 * SetHorizon, Breaks, DeleteBreak) take that lock themselves. Row runs inside a store that already
 * holds the lock, before that store's row is written. It loads each archive's interval and newest
 * t into newest_ once. When newest_ suggests it, it re-reads max(t) from the table, then inserts
 * the break that newest_.Store yields.
 */
#include "dezurbreaks.h"

namespace {

// Pairs a statement slot with its SQL so that the constructor can prepare all of them in one loop.
struct Sql {
    sqlite3_stmt** stmt;
    const char* text;
};

}  // namespace

DezurBreaks::DezurBreaks(sqlite3* db, std::mutex& lock, StatusFn status)
    : db_(db), lock_(lock), status_(std::move(status)) {
    const Sql all[] = {
        {&times_, "SELECT first_break, horizon FROM kelda_archive WHERE id = ?"},
        {&setFirst_, "UPDATE kelda_archive SET first_break = ?2 WHERE id = ?1"},
        {&firstUp_,
         "UPDATE kelda_archive SET first_break = ?2 WHERE id = ?1"
         " AND (first_break IS NULL OR first_break < ?2)"},
        {&horizon_, "UPDATE kelda_archive SET horizon = ?2 WHERE id = ?1"},
        {&list_,
         "SELECT id, begin_t, end_t, code FROM kelda_break WHERE archive_id = ? AND end_t > ?"
         " ORDER BY begin_t, id"},
        {&delete_, "DELETE FROM kelda_break WHERE archive_id = ? AND id = ?"},
        // One break per hole, whether or not the table has its unique key
        // (a table of an older build has none).
        {&insert_,
         "INSERT OR IGNORE INTO kelda_break(archive_id, begin_t, end_t, code) SELECT ?1, ?2, ?3, ?4"
         " WHERE NOT EXISTS (SELECT 1 FROM kelda_break WHERE archive_id = ?1 AND begin_t = ?2"
         " AND end_t = ?3)"},
        {&newestRow_, "SELECT max(t) FROM kelda_record WHERE archive_id = ?"},
        {&stamps_,
         "SELECT interval_s, (SELECT max(t) FROM kelda_record WHERE archive_id = ?1)"
         " FROM kelda_archive WHERE id = ?1"},
    };
    // Every statement is tried even after a failure; a slot that failed stays null, and finalising
    // null does nothing.
    ok_ = true;
    for (const Sql& one : all)
        if (sqlite3_prepare_v3(db_, one.text, -1, SQLITE_PREPARE_PERSISTENT, one.stmt, nullptr) !=
            SQLITE_OK)
            ok_ = false;
}

// All nine statements are finalised here, prepared or not.
DezurBreaks::~DezurBreaks() {
    for (sqlite3_stmt* s :
         {times_, setFirst_, firstUp_, horizon_, list_, delete_, insert_, stamps_, newestRow_})
        sqlite3_finalize(s);
}

// Maps the result through the driver's status function and resets the statement, so that the next
// call can bind to it again.
int32_t DezurBreaks::Step(sqlite3_stmt* s, const char* what) {
    const int32_t st = status_(sqlite3_step(s), what);
    sqlite3_reset(s);
    return st;
}

int32_t DezurBreaks::Times(uint32_t arc, double* first, double* horizon) {
    std::lock_guard<std::mutex> g(lock_);
    // A statement must be reset before it is bound again; binding a stepped statement fails with a
    // misuse error.
    sqlite3_reset(times_);
    sqlite3_bind_int64(times_, 1, arc);
    // An unknown archive yields no row (SQLITE_DONE, so the status is ok) and both times read as
    // 0.0; a NULL column also reads as 0.0.
    const int rc = sqlite3_step(times_);
    *first = rc == SQLITE_ROW ? sqlite3_column_double(times_, 0) : 0.0;
    *horizon = rc == SQLITE_ROW ? sqlite3_column_double(times_, 1) : 0.0;
    sqlite3_reset(times_);
    return status_(rc, "break times");
}

int32_t DezurBreaks::SetFirst(uint32_t arc, double dt, bool onlyUp) {
    std::lock_guard<std::mutex> g(lock_);
    // firstUp_ only raises the value: with 100 stored, 90 changes nothing, while 120 or a NULL
    // stored value takes the new one. An unknown archive updates no row and still returns ok.
    sqlite3_stmt* s = onlyUp ? firstUp_ : setFirst_;
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, arc);
    sqlite3_bind_double(s, 2, dt);
    return Step(s, "first break");
}

int32_t DezurBreaks::SetHorizon(uint32_t arc, double dt) {
    std::lock_guard<std::mutex> g(lock_);
    sqlite3_reset(horizon_);
    sqlite3_bind_int64(horizon_, 1, arc);
    sqlite3_bind_double(horizon_, 2, dt);
    return Step(horizon_, "horizon");
}

// Lists the archive's breaks that end after endAfter, by begin_t and then by id.
int32_t DezurBreaks::Breaks(uint32_t arc, int64_t endAfter, std::vector<brdbsql::BreakRow>* out) {
    std::lock_guard<std::mutex> g(lock_);
    out->clear();
    sqlite3_reset(list_);
    sqlite3_bind_int64(list_, 1, arc);
    sqlite3_bind_int64(list_, 2, endAfter);
    int rc;
    while ((rc = sqlite3_step(list_)) == SQLITE_ROW)
        out->push_back(brdbsql::BreakRow{sqlite3_column_int64(list_, 0), sqlite3_column_int64(list_, 1),
                                         sqlite3_column_int64(list_, 2), sqlite3_column_int(list_, 3)});
    sqlite3_reset(list_);
    const int32_t st = status_(rc, "breaks");
    // On an error the list is emptied, so that the caller never works on part of it.
    if (st != kBrdbOk) out->clear();
    return st;
}

// The archive id is matched too, so an id from another archive deletes nothing.
int32_t DezurBreaks::DeleteBreak(uint32_t arc, int64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    sqlite3_reset(delete_);
    sqlite3_bind_int64(delete_, 1, arc);
    sqlite3_bind_int64(delete_, 2, id);
    return Step(delete_, "break filled");
}

// Takes no lock, because it runs under the store's lock. newest_ is set only on success, so after
// a failed read the archive stays unknown and is loaded again on its next row.
int32_t DezurBreaks::Load(uint32_t arc) {
    sqlite3_reset(stamps_);
    sqlite3_bind_int64(stamps_, 1, arc);
    const int rc = sqlite3_step(stamps_);
    brdbsql::ArcStamps s;
    if (rc == SQLITE_ROW) {
        s.interval = sqlite3_column_int64(stamps_, 0);
        s.newest = sqlite3_column_int64(stamps_, 1);
    }
    sqlite3_reset(stamps_);
    const int32_t st = status_(rc, "archive stamps");
    if (st == kBrdbOk) newest_.Set(arc, s);
    return st;
}

// The transaction's newest_ changes are settled by the store's later Commit or Rollback. Forget
// makes the next row load the archive again.
int32_t DezurBreaks::Row(uint32_t arc, int64_t t, uint16_t status) {
    if (!newest_.Known(arc)) {
        const int32_t st = Load(arc);
        if (st != kBrdbOk) return st;
    }
    // Another object may have stored rows since: the table has the last word.
    if (newest_.Suggests(arc, t, status)) {
        sqlite3_reset(newestRow_);
        sqlite3_bind_int64(newestRow_, 1, arc);
        const int rc = sqlite3_step(newestRow_);
        // The aggregate always returns one row; with no records max(t) is NULL and reads as 0.
        if (rc == SQLITE_ROW) newest_.RaisePending(arc, sqlite3_column_int64(newestRow_, 0));
        sqlite3_reset(newestRow_);
        const int32_t st = status_(rc, "newest row");
        if (st != kBrdbOk) return st;
    }
    brdbsql::BreakRow b;
    // Returns false when the row records no break, which is ok.
    if (!newest_.Store(arc, t, status, &b)) return kBrdbOk;
    // A hole that is already recorded is ignored and still returns ok.
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, arc);
    sqlite3_bind_int64(insert_, 2, b.begin);
    sqlite3_bind_int64(insert_, 3, b.end);
    sqlite3_bind_int(insert_, 4, b.code);
    return Step(insert_, "break");
}
