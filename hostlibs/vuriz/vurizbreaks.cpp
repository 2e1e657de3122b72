/*
 * Keeps the break bookkeeping of the archives in the kelda_archive and kelda_break tables, sending
 * every statement through the exec_ callback with text parameters. Times, SetFirst, SetHorizon,
 * Breaks and DeleteBreak take lock_ themselves, while Prefetch, Refresh, Row and Insert take no
 * lock and rely on a caller that already holds it. While a transaction of stored rows is built,
 * Row asks newest_ whether each row records a break, learning unknown archives through Prefetch
 * first. Insert then writes the collected breaks in one statement, and Commit or Rollback settle
 * newest_ to match the outcome.
 */
#include "vurizbreaks.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::string Num(int64_t v) {
    return std::to_string(v);
}

// A date-time with all its digits.
std::string Real(double d) {
    char buf[40];
    // %.17g prints 17 significant digits, enough for any double to read back through strtod as the
    // same value.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

double RealAt(PGresult* r, int row, int col) {
    // A NULL column reads as 0.0, so an unset first break or horizon looks the same as an archive
    // with no row.
    return PQgetisnull(r, row, col) ? 0.0 : std::strtod(PQgetvalue(r, row, col), nullptr);
}

int64_t IntAt(PGresult* r, int row, int col) {
    // NULL reads as 0; for example, max(t) of an archive without records gives 0.
    return PQgetisnull(r, row, col) ? 0 : std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

// An array parameter in the server's text form.
std::string Array(const std::vector<int64_t>& v) {
    std::string s = "{";
    // Elements are joined by commas with no spaces: {3, 17} becomes "{3,17}", and an empty vector
    // becomes "{}".
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + Num(v[i]);
    return s + "}";
}

}  // namespace

int32_t VurizBreaks::Times(uint32_t arc, double* first, double* horizon) {
    std::lock_guard<std::mutex> g(lock_);
    *first = *horizon = 0.0;
    // Both outputs are already zeroed, so a failed query or an archive with no row leaves them at
    // 0.0.
    PGresult* r = nullptr;
    const int32_t st = exec_("SELECT first_break, horizon FROM kelda_archive WHERE id = $1",
                             {Num(arc)}, &r, "break times");
    if (st != kBrdbOk) return st;
    // With no row for the archive, the outputs stay zero and the call still answers kBrdbOk.
    if (PQntuples(r) > 0) {
        *first = RealAt(r, 0, 0);
        *horizon = RealAt(r, 0, 1);
    }
    PQclear(r);
    return kBrdbOk;
}

int32_t VurizBreaks::SetFirst(uint32_t arc, double dt, bool onlyUp) {
    std::lock_guard<std::mutex> g(lock_);
    // With onlyUp, the first break only moves later: a NULL or earlier value is replaced. For
    // example, a stored 100.5 with dt 90.0 keeps 100.5.
    return exec_(onlyUp ? "UPDATE kelda_archive SET first_break = $2 WHERE id = $1"
                          " AND (first_break IS NULL OR first_break < $2)"
                        : "UPDATE kelda_archive SET first_break = $2 WHERE id = $1",
                 {Num(arc), Real(dt)}, nullptr, "first break");
}

int32_t VurizBreaks::SetHorizon(uint32_t arc, double dt) {
    std::lock_guard<std::mutex> g(lock_);
    return exec_("UPDATE kelda_archive SET horizon = $2 WHERE id = $1", {Num(arc), Real(dt)},
                 nullptr, "horizon");
}

int32_t VurizBreaks::Breaks(uint32_t arc, int64_t endAfter, std::vector<brdbsql::BreakRow>* out) {
    std::lock_guard<std::mutex> g(lock_);
    out->clear();
    PGresult* r = nullptr;
    // Returns only breaks ending after endAfter, ordered by begin with id as the tie-break, so
    // breaks with equal begins keep a fixed order.
    const int32_t st = exec_(
        "SELECT id, begin_t, end_t, code FROM kelda_break WHERE archive_id = $1 AND end_t > $2"
        " ORDER BY begin_t, id",
        {Num(arc), Num(endAfter)}, &r, "breaks");
    if (st != kBrdbOk) return st;
    // Columns are read by position as id, begin_t, end_t, code, and the code is narrowed to
    // int32_t.
    for (int i = 0; i < PQntuples(r); ++i)
        out->push_back(brdbsql::BreakRow{IntAt(r, i, 0), IntAt(r, i, 1), IntAt(r, i, 2),
                                         static_cast<int32_t>(IntAt(r, i, 3))});
    PQclear(r);
    return kBrdbOk;
}

int32_t VurizBreaks::DeleteBreak(uint32_t arc, int64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    // The archive must match as well as the id, so an id that belongs to another archive deletes
    // nothing.
    return exec_("DELETE FROM kelda_break WHERE archive_id = $1 AND id = $2", {Num(arc), Num(id)},
                 nullptr, "break filled");
}

int32_t VurizBreaks::Prefetch(const std::vector<uint32_t>& arcs) {
    std::vector<int64_t> unknown;
    for (const uint32_t arc : arcs) {
        if (!newest_.Known(arc)) unknown.push_back(arc);
    }
    // When every archive is already known, no statement is sent.
    if (unknown.empty()) return kBrdbOk;
    PGresult* r = nullptr;
    // The scalar subquery yields NULL, read as 0, for an archive without records.
    const int32_t st = exec_(
        "SELECT a.id, a.interval_s, (SELECT max(t) FROM kelda_record WHERE archive_id = a.id)"
        " FROM kelda_archive a WHERE a.id = ANY($1::bigint[])",
        {Array(unknown)}, &r, "archive stamps");
    if (st != kBrdbOk) return st;
    // An archive the table lacks records no break.
    for (const int64_t arc : unknown) newest_.Set(static_cast<uint32_t>(arc), brdbsql::ArcStamps{});
    // Rows found overwrite the default stamps just set, so an archive missing from the table stays
    // known with defaults and is not asked for again.
    for (int i = 0; i < PQntuples(r); ++i) {
        brdbsql::ArcStamps s;
        s.interval = IntAt(r, i, 1);
        s.newest = IntAt(r, i, 2);
        newest_.Set(static_cast<uint32_t>(IntAt(r, i, 0)), s);
    }
    PQclear(r);
    return kBrdbOk;
}

int32_t VurizBreaks::Refresh(const std::vector<uint32_t>& arcs) {
    // Unlike Prefetch, this asks for every archive given, whether known or not.
    std::vector<int64_t> ids(arcs.begin(), arcs.end());
    PGresult* r = nullptr;
    const int32_t st = exec_("SELECT archive_id, max(t) FROM kelda_record"
                             " WHERE archive_id = ANY($1::bigint[]) GROUP BY archive_id",
                             {Array(ids)}, &r, "newest rows");
    if (st != kBrdbOk) return st;
    // An archive without records forms no group, so its kept stamp is left untouched.
    for (int i = 0; i < PQntuples(r); ++i)
        newest_.RaiseCommitted(static_cast<uint32_t>(IntAt(r, i, 0)), IntAt(r, i, 1));
    PQclear(r);
    return kBrdbOk;
}

int32_t VurizBreaks::Row(uint32_t arc, int64_t t, uint16_t status,
                         std::vector<brdbsql::BreakRow>* breaks) {
    // The archive is learnt first, so Store decides with its interval and newest stamp already
    // loaded.
    if (!newest_.Known(arc)) {
        const int32_t st = Prefetch({arc});
        if (st != kBrdbOk) return st;
    }
    brdbsql::BreakRow b;
    if (newest_.Store(arc, t, status, &b)) {
        b.id = arc;  // carried to Insert as the archive
        breaks->push_back(b);
    }
    return kBrdbOk;
}

int32_t VurizBreaks::Insert(const std::vector<brdbsql::BreakRow>& breaks) {
    // An empty list sends four empty arrays; unnest then yields no rows and nothing is inserted.
    std::vector<int64_t> a, b, e, c;
    // Builds four parallel arrays, one element per break, which unnest pairs again by position.
    for (size_t i = 0; i < breaks.size(); ++i) {
        a.push_back(breaks[i].id);
        b.push_back(breaks[i].begin);
        e.push_back(breaks[i].end);
        c.push_back(breaks[i].code);
    }
    // One break per hole, whether or not the table has its unique key (a
    // table of an older build has none): a transaction whose commit went
    // through unanswered is sent again.
    return exec_(
        "INSERT INTO kelda_break(archive_id, begin_t, end_t, code)"
        " SELECT n.a, n.b, n.e, n.c FROM unnest($1::bigint[], $2::bigint[], $3::bigint[],"
        " $4::int[]) AS n(a, b, e, c) WHERE NOT EXISTS (SELECT 1 FROM kelda_break k"
        " WHERE k.archive_id = n.a AND k.begin_t = n.b AND k.end_t = n.e) ON CONFLICT DO NOTHING",
        {Array(a), Array(b), Array(e), Array(c)}, nullptr, "break");
}
