// VURIZ, the database driver on PostgreSQL through libpq. dbPath is a libpq
// connection string, dbName the schema of the archive's tables, made when
// missing. Every value goes as a parameter (the schema through libpq's
// identifier quoting). BulkStore sends a whole portion in one round trip: an
// insert over array parameters in binary form, prepared once per connection,
// or, for a portion that meets rows stored already, the same as an upsert.
//
// A lost connection answers 9 while the driver reconnects, at most once a
// second; only a failed first open marks the object openFailed. Other errors
// answer -300 with a line to the program log.
//
// Thread safety: the calls on one database object are serialised by its lock.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostlibs/brdbsql/brdbsql.h"
#include "hostlibs/vuriz/vurizbreaks.h"
#include "hostlibs/vuriz/vurizread.h"
#include "include/brdb.h"

namespace {

using brdbsql::FileLog;

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS kelda_variable("
    " id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, vt INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS kelda_archive("
    " id BIGSERIAL PRIMARY KEY, variable_id BIGINT NOT NULL REFERENCES kelda_variable(id),"
    " kind TEXT NOT NULL, interval_s INTEGER, step_s INTEGER, type_code INTEGER,"
    " convention INTEGER, keep_lo_days INTEGER, keep_hi_days INTEGER, parameters TEXT,"
    " first_break DOUBLE PRECISION, horizon DOUBLE PRECISION, UNIQUE(variable_id, kind));"
    "CREATE TABLE IF NOT EXISTS kelda_record("
    " archive_id BIGINT NOT NULL, t BIGINT NOT NULL, stamp DOUBLE PRECISION,"
    " value_stamp DOUBLE PRECISION, write_stamp DOUBLE PRECISION, period DOUBLE PRECISION,"
    " vt INTEGER, ivalue BIGINT, fvalue DOUBLE PRECISION, status INTEGER,"
    " source_status INTEGER, PRIMARY KEY(archive_id, t));"
    "CREATE TABLE IF NOT EXISTS kelda_break("
    " id BIGSERIAL PRIMARY KEY, archive_id BIGINT NOT NULL, begin_t BIGINT, end_t BIGINT,"
    " code INTEGER);";

constexpr const char* kBreakKey =
    "CREATE UNIQUE INDEX IF NOT EXISTS kelda_break_hole ON kelda_break(archive_id, begin_t, end_t)";

constexpr const char* kUpsertTail =
    " ON CONFLICT(archive_id, t) DO UPDATE SET stamp=excluded.stamp,"
    " value_stamp=excluded.value_stamp, write_stamp=excluded.write_stamp,"
    " period=excluded.period, vt=excluded.vt, ivalue=excluded.ivalue, fvalue=excluded.fvalue,"
    " status=excluded.status, source_status=excluded.source_status";

constexpr const char* kColumns =
    "INSERT INTO kelda_record(archive_id, t, stamp, value_stamp, write_stamp, period, vt,"
    " ivalue, fvalue, status, source_status)";

std::string Num(int64_t v) {
    return std::to_string(v);
}

// The parameters of one statement as texts (null: SQL NULL).
class Params {
public:
    void Add(std::string v) {
        texts_.push_back(std::move(v));
        nulls_.push_back(false);
    }
    void AddNull() {
        texts_.emplace_back();
        nulls_.push_back(true);
    }
    std::vector<const char*> Pointers() const {
        std::vector<const char*> p;
        for (size_t i = 0; i < texts_.size(); ++i) p.push_back(nulls_[i] ? nullptr : texts_[i].c_str());
        return p;
    }

private:
    std::vector<std::string> texts_;
    std::vector<bool> nulls_;
};

// The server's type ids of the values and their arrays (fixed in its catalogue).
constexpr Oid kInt8 = 20, kInt4 = 23, kFloat8 = 701;
constexpr Oid kInt8s = 1016, kInt4s = 1007, kFloat8s = 1022;
constexpr const char* kStoreName = "kelda_store";
constexpr const char* kInsertName = "kelda_insert";
// Portions upserted straight away after one that met a stored row.
constexpr int kUpsertsAfterConflict = 16;

// A one-dimensional array parameter in the server's binary format (network
// byte order): the server takes it without parsing a text per value.
class BinArray {
public:
    BinArray(Oid element) : element_(element) {
        buf_.reserve(20 + 1000 * 12);
        buf_.resize(20);  // the header, written by Finish
    }
    void Int8(int64_t v) { Value(static_cast<uint64_t>(v), 8); }
    void Int4(int32_t v) { Value(static_cast<uint32_t>(v), 4); }
    void Float8(double v) { Value(std::bit_cast<uint64_t>(v), 8); }
    void Null() {
        Put(0xFFFFFFFFu, 4);
        ++count_;
        hasNull_ = true;
    }
    // The finished parameter and its length.
    const char* Finish(int* length) {
        const uint32_t header[5] = {1, hasNull_ ? 1u : 0u, element_, count_, 1};  // one dimension from 1
        for (int f = 0; f < 5; ++f)
            for (int i = 0; i < 4; ++i)
                buf_[static_cast<size_t>(4 * f + i)] = static_cast<char>(header[f] >> (8 * (3 - i)));
        *length = static_cast<int>(buf_.size());
        return buf_.data();
    }

private:
    void Value(uint64_t v, int bytes) {
        Put(static_cast<uint64_t>(bytes), 4);
        Put(v, bytes);
        ++count_;
    }
    void Put(uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) buf_.push_back(static_cast<char>(v >> (8 * i)));
    }

    Oid element_;
    std::vector<char> buf_;
    uint32_t count_ = 0;
    bool hasNull_ = false;
};

class Vuriz : public brdbsql::SyncBrdb {
public:
    Vuriz(std::string conninfo, std::string schema)
        : conninfo_(std::move(conninfo)), schema_(std::move(schema)) {
        openFailed = Connect() ? 0 : 1;
    }
    ~Vuriz() override {
        if (conn_ != nullptr) PQfinish(conn_);
    }

    // Read channels (mode 1) read on pooled connections of their own; the
    // others keep the break bookkeeping beside the newest record.
    BRDB_CHAN* OpenChan(uint32_t arc, uint32_t mode) override {
        if (mode == 1) return new brdbsql::Cursor(NewReader(), arc);
        return new brdbsql::BreakChan<brdbsql::LastRecordChan<Vuriz>, Vuriz>(this, &breaks_, arc);
    }
    std::unique_ptr<brdbsql::Reader> NewReader() override { return vuriz::NewReader(pool_); }
    brdbsql::BreakBook* SyncBreakBook() override { return &breaks_; }

    int32_t VarType(uint32_t def, uint8_t) override {
        std::lock_guard<std::mutex> g(m_);
        Params p;
        p.Add(Num(int64_t{def}));
        PGresult* r = nullptr;
        if (Exec("SELECT vt FROM kelda_variable WHERE id = $1", p, &r, "VarType") != kBrdbOk)
            return 0;
        const int32_t vt = PQntuples(r) > 0 ? std::atoi(PQgetvalue(r, 0, 0)) : 0;
        PQclear(r);
        return vt;
    }

    uint32_t SetVar(const char* name, const DbVariant* templ, uint32_t) override {
        std::lock_guard<std::mutex> g(m_);
        Params p;
        p.Add(name != nullptr ? name : "");
        p.Add(Num(int64_t{templ != nullptr ? templ->vt : 0}));
        return Id("INSERT INTO kelda_variable(name, vt) VALUES($1, $2) ON CONFLICT(name) DO UPDATE"
                  " SET vt = CASE WHEN excluded.vt = 0 THEN kelda_variable.vt ELSE excluded.vt"
                  " END RETURNING id",
                  p, "SetVar");
    }

    uint32_t SetArc(uint32_t def, const BRDB_ARC_PARS* a) override {
        if (a == nullptr) return 0;
        std::lock_guard<std::mutex> g(m_);
        Params p;
        p.Add(Num(int64_t{def}));
        p.Add(std::string(1, static_cast<char>(a->kind)));
        p.Add(Num(int64_t{a->interval}));
        p.Add(Num(int64_t{a->step}));
        p.Add(Num(int64_t{a->typeCode}));
        p.Add(Num(int64_t{a->convention}));
        p.Add(Num(int64_t{a->keepLoDays}));
        p.Add(Num(int64_t{a->keepHiDays}));
        p.Add(a->parameters != nullptr ? a->parameters : "");
        const uint32_t id =
            Id("INSERT INTO kelda_archive(variable_id, kind, interval_s, step_s, type_code,"
               " convention, keep_lo_days, keep_hi_days, parameters)"
               " VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT(variable_id, kind) DO UPDATE"
               " SET interval_s=excluded.interval_s, step_s=excluded.step_s,"
               " type_code=excluded.type_code, convention=excluded.convention,"
               " keep_lo_days=excluded.keep_lo_days, keep_hi_days=excluded.keep_hi_days,"
               " parameters=excluded.parameters RETURNING id",
               p, "SetArc");
        breaks_.Forget(id);
        return id;
    }

    int32_t StoreRecord(uint32_t target, const DBValueRecord* rec) override {
        if (rec == nullptr) return kBrdbError;
        return BulkStore(&target, rec, 1, kBrdbBulkTag);
    }

    int32_t BulkStore(const uint32_t* targets, const DBValueRecord* recs, int32_t n,
                      uint32_t) override {
        if (targets == nullptr && recs == nullptr && n == 0) return kBrdbOk;  // the probe
        if (targets == nullptr || recs == nullptr || n < 0) return kBrdbError;
        if (n == 0) return kBrdbOk;
        Portion p(targets, recs, n);
        std::lock_guard<std::mutex> g(m_);
        return Store(p, false);
    }

    // The plain insert of a portion of copies goes out without waiting for
    // the server; anything else is stored at once.
    void SendCopies(const uint32_t* targets, const DBValueRecord* recs, int32_t n) override {
        sent_.reset();
        if (targets == nullptr || recs == nullptr || n <= 0) {
            sentStatus_ = n == 0 ? kBrdbOk : kBrdbError;
            return;
        }
        auto p = std::make_unique<Portion>(targets, recs, n);
        std::lock_guard<std::mutex> g(m_);
        sentStatus_ = Store(*p, true);
        if (sentStatus_ == kSent) sent_ = std::move(p);
    }

    int32_t CopiesStored() override {
        if (sent_ == nullptr) return sentStatus_;
        const std::unique_ptr<Portion> p = std::move(sent_);
        std::lock_guard<std::mutex> g(m_);
        PGresult* r = PQgetResult(conn_);
        // The command's end, so that the connection takes the next one.
        while (PGresult* more = PQgetResult(conn_)) PQclear(more);
        return Inserted(*p, r);
    }
    int32_t RemoveOlder(uint32_t arc, double dt) override {
        return Remove("DELETE FROM kelda_record WHERE archive_id = $1 AND t < $2", arc, dt);
    }
    int32_t RemoveOlderBreaks(uint32_t arc, double dt) override {
        return Remove("DELETE FROM kelda_break WHERE archive_id = $1 AND end_t < $2", arc, dt);
    }

    int32_t PeriodicStep1() override { return kBrdbOk; }
    int32_t PeriodicStep2() override { return kBrdbOk; }

    // The newest record of an archive; false when it has none.
    bool Last(uint32_t arc, DBValueRecord* out) {
        std::lock_guard<std::mutex> g(m_);
        Params p;
        p.Add(Num(int64_t{arc}));
        PGresult* r = nullptr;
        if (Exec("SELECT stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue, status,"
                 " source_status FROM kelda_record WHERE archive_id = $1 ORDER BY t DESC LIMIT 1",
                 p, &r, "last") != kBrdbOk)
            return false;
        const bool found = PQntuples(r) > 0;
        if (found) {
            brdbsql::Row row;
            row.stamp = std::atof(PQgetvalue(r, 0, 0));
            row.valueStamp = std::atof(PQgetvalue(r, 0, 1));
            row.writeStamp = std::atof(PQgetvalue(r, 0, 2));
            row.period = std::atof(PQgetvalue(r, 0, 3));
            row.vt = std::atoi(PQgetvalue(r, 0, 4));
            row.ivalue = std::atoll(PQgetvalue(r, 0, 5));
            row.fvalue = std::atof(PQgetvalue(r, 0, 6));
            row.status = std::atoi(PQgetvalue(r, 0, 7));
            row.sourceStatus = std::atoi(PQgetvalue(r, 0, 8));
            *out = row.Record();
        }
        PQclear(r);
        return found;
    }

private:
    using Clock = std::chrono::steady_clock;

    // A portion's rows once each in key order, as the statements' binary
    // array parameters. One upsert may touch a row once: of two records for
    // one second the later one wins, as it would one after the other. In key
    // order the server walks its index forward instead of jumping about.
    struct Portion {
        std::vector<uint32_t> targets;
        std::vector<brdbsql::Row> rows;
        BinArray cols[11] = {{kInt8}, {kInt8}, {kFloat8}, {kFloat8}, {kFloat8}, {kFloat8},
                             {kInt4}, {kInt8}, {kFloat8}, {kInt4}, {kInt4}};
        const char* values[11];
        int lengths[11];
        int formats[11];

        Portion(const uint32_t* t, const DBValueRecord* recs, int32_t n) {
            std::vector<int32_t> order(static_cast<size_t>(n));
            std::vector<brdbsql::Row> all(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) {
                all[static_cast<size_t>(i)] = brdbsql::Row::Of(recs[i]);
                order[static_cast<size_t>(i)] = i;
            }
            const auto key = [&](int32_t i) { return std::pair(t[i], all[static_cast<size_t>(i)].t); };
            std::stable_sort(order.begin(), order.end(),
                             [&](int32_t a, int32_t b) { return key(a) < key(b); });
            for (size_t k = 0; k < order.size(); ++k) {
                const int32_t i = order[k];
                if (k + 1 < order.size() && key(order[k + 1]) == key(i)) continue;
                const brdbsql::Row& r = all[static_cast<size_t>(i)];
                targets.push_back(t[i]);
                rows.push_back(r);
                cols[0].Int8(t[i]);
                cols[1].Int8(r.t);
                cols[2].Float8(r.stamp);
                cols[3].Float8(r.valueStamp);
                cols[4].Float8(r.writeStamp);
                cols[5].Float8(r.period);
                cols[6].Int4(r.vt);
                if (r.isFloat || r.vt == BRDB_VT_EMPTY)
                    cols[7].Null();
                else
                    cols[7].Int8(r.ivalue);
                if (r.isFloat)
                    cols[8].Float8(r.fvalue);
                else
                    cols[8].Null();
                cols[9].Int4(r.status);
                cols[10].Int4(r.sourceStatus);
            }
            for (int c = 0; c < 11; ++c) {
                values[c] = cols[c].Finish(&lengths[c]);
                formats[c] = 1;
            }
        }
        Portion(const Portion&) = delete;
        Portion& operator=(const Portion&) = delete;
    };

    // Store's answer when the plain insert went out without waiting.
    static constexpr int32_t kSent = 1;

    // Stores a portion under the lock; with `send`, a plain insert goes out
    // and kSent is the answer, its result left for Inserted.
    int32_t Store(const Portion& p, bool send) {
        if (!Connected()) return kBrdbNotNow;
        // The breaks the rows record go in the same transaction; most
        // portions record none and stay one round trip.
        std::vector<brdbsql::BreakRow> breaks;
        std::vector<uint32_t> arcs;
        for (const uint32_t arc : p.targets) {
            if (arcs.empty() || arcs.back() != arc) arcs.push_back(arc);
        }
        int32_t st = breaks_.Prefetch(arcs);
        if (st == kBrdbOk) st = Breaks(p, &breaks);
        // The stamps kept may lag behind rows another object stored: a break
        // is recorded only where the table has no row either.
        if (st == kBrdbOk && !breaks.empty()) {
            breaks_.Rollback();
            std::vector<uint32_t> suspects;
            for (const brdbsql::BreakRow& b : breaks) suspects.push_back(static_cast<uint32_t>(b.id));
            breaks.clear();
            st = breaks_.Refresh(suspects);
            if (st == kBrdbOk) st = Breaks(p, &breaks);
        }
        // Most portions hold new rows only: the plain insert costs the server
        // little more than half of the upsert. A portion that meets a stored
        // row is refused whole and upserted, and so are the next few, since
        // rows that are there already tend to come in runs.
        if (st == kBrdbOk && breaks.empty() && upsertsAhead_ == 0) {
            if (send && PQsendQueryPrepared(conn_, kInsertName, 11, p.values, p.lengths, p.formats,
                                            0) == 1)
                return kSent;
            return Inserted(p, PQexecPrepared(conn_, kInsertName, 11, p.values, p.lengths,
                                              p.formats, 0));
        }
        if (upsertsAhead_ > 0) --upsertsAhead_;
        if (st == kBrdbOk && !breaks.empty()) st = Exec("BEGIN", Params(), nullptr, "begin");
        if (st == kBrdbOk) st = Upsert(p);
        if (!breaks.empty()) {
            if (st == kBrdbOk) st = breaks_.Insert(breaks);
            if (st == kBrdbOk) st = Exec("COMMIT", Params(), nullptr, "commit");
            if (st != kBrdbOk && PQstatus(conn_) == CONNECTION_OK)
                PQclear(PQexec(conn_, "ROLLBACK"));
        }
        return Settle(st);
    }

    // The breaks the portion's rows record by the stamps kept.
    int32_t Breaks(const Portion& p, std::vector<brdbsql::BreakRow>* breaks) {
        int32_t st = kBrdbOk;
        for (size_t k = 0; k < p.rows.size() && st == kBrdbOk; ++k)
            st = breaks_.Row(p.targets[k], p.rows[k].t, static_cast<uint16_t>(p.rows[k].status),
                             breaks);
        return st;
    }

    // The end of a plain insert (no breaks): a portion that met a stored row
    // is upserted instead.
    int32_t Inserted(const Portion& p, PGresult* r) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        int32_t st;
        if (PQresultStatus(r) != PGRES_COMMAND_OK && state != nullptr &&
            std::string_view(state) == "23505") {
            PQclear(r);
            upsertsAhead_ = kUpsertsAfterConflict;
            st = Upsert(p);
        } else {
            st = Result(r, nullptr, "store");
        }
        return Settle(st);
    }

    int32_t Upsert(const Portion& p) {
        return Result(PQexecPrepared(conn_, kStoreName, 11, p.values, p.lengths, p.formats, 0),
                      nullptr, "store");
    }

    // The newest stamps the portion's rows made count once it is stored.
    int32_t Settle(int32_t st) {
        if (st == kBrdbOk)
            breaks_.Commit();
        else
            breaks_.Rollback();
        return st;
    }

    // Connects and makes the schema and its tables. False when it failed.
    bool Connect() {
        lastAttempt_ = Clock::now();
        if (conn_ == nullptr)
            conn_ = PQconnectdb(conninfo_.c_str());
        else
            PQreset(conn_);
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            FileLog(1, "VURIZ connect: " + std::string(conn_ != nullptr ? PQerrorMessage(conn_)
                                                                        : "out of memory"));
            return false;
        }
        // The server's notices ("already exists, skipping") are no news here.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        char* quoted = PQescapeIdentifier(conn_, schema_.c_str(), schema_.size());
        if (quoted == nullptr) return Fail("schema name");
        const std::string q = quoted;
        PQfreemem(quoted);
        // Two drivers may make the same schema at once: the loser retries.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string sql = "CREATE SCHEMA IF NOT EXISTS " + q + "; SET search_path TO " +
                                    q + "; " + kTables;
            PGresult* r = PQexec(conn_, sql.c_str());
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            if (!ok && attempt == 2) {
                FileLog(1, "VURIZ schema: " + std::string(PQresultErrorMessage(r)));
                PQclear(r);
                return false;
            }
            PQclear(r);
            if (ok) break;
        }
        // One break per hole; a table of an older build that holds the same
        // break twice keeps working without the key.
        PGresult* key = PQexec(conn_, kBreakKey);
        if (PQresultStatus(key) != PGRES_COMMAND_OK)
            FileLog(1, "VURIZ break key: " + std::string(PQresultErrorMessage(key)));
        PQclear(key);
        return PrepareStore();
    }

    // The store statements of this session (a reconnect starts a new one), so
    // that a portion costs one round trip without a parse and plan.
    bool PrepareStore() {
        const Oid types[11] = {kInt8s,   kInt8s,   kFloat8s, kFloat8s, kFloat8s, kFloat8s,
                                 kInt4s,   kInt8s,   kFloat8s, kInt4s,   kInt4s};
        // The arrays unnested side by side in the select list: the rows
        // stream into the insert without being gathered first.
        const std::string insert =
            std::string(kColumns) +
            " SELECT unnest($1::bigint[]), unnest($2::bigint[]), unnest($3::float8[]),"
            " unnest($4::float8[]), unnest($5::float8[]), unnest($6::float8[]),"
            " unnest($7::int[]), unnest($8::bigint[]), unnest($9::float8[]), unnest($10::int[]),"
            " unnest($11::int[])";
        const std::string upsert =
            std::string(kColumns) +
            " SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::float8[], $4::float8[],"
            " $5::float8[], $6::float8[], $7::int[], $8::bigint[], $9::float8[], $10::int[],"
            " $11::int[])" +
            kUpsertTail;
        upsertsAhead_ = 0;
        for (const auto& [name, sql] : {std::pair(kStoreName, &upsert), std::pair(kInsertName, &insert)}) {
            PGresult* r = PQprepare(conn_, name, sql->c_str(), 11, types);
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            if (!ok) FileLog(1, "VURIZ prepare: " + std::string(PQresultErrorMessage(r)));
            PQclear(r);
            if (!ok) return false;
        }
        return true;
    }

    bool Fail(const char* what) {
        FileLog(1, std::string("VURIZ ") + what + ": " + PQerrorMessage(conn_));
        return false;
    }

    // A lost connection is "not now"; a new one is tried at most once a second.
    bool Connected() {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
        if (Clock::now() - lastAttempt_ < std::chrono::seconds(1)) return false;
        return Connect();
    }

    int32_t Exec(const char* sql, const Params& p, PGresult** out, const char* what) {
        if (!Connected()) return kBrdbNotNow;
        const std::vector<const char*> values = p.Pointers();
        return Result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0),
                      out, what);
    }

    // The answer of a statement: its result into *out (or freed), or the
    // failure as "not now" (connection lost) or an error.
    int32_t Result(PGresult* r, PGresult** out, const char* what) {
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            if (out != nullptr)
                *out = r;
            else
                PQclear(r);
            return kBrdbOk;
        }
        const std::string message = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
        PQclear(r);
        if (PQstatus(conn_) != CONNECTION_OK) {
            lastAttempt_ = Clock::now();
            if (!lost_) FileLog(1, "VURIZ connection lost: " + message);
            lost_ = true;
            return kBrdbNotNow;
        }
        lost_ = false;
        FileLog(1, std::string("VURIZ ") + what + ": " + message);
        return kBrdbError;
    }

    uint32_t Id(const char* sql, const Params& p, const char* what) {
        PGresult* r = nullptr;
        if (Exec(sql, p, &r, what) != kBrdbOk) return 0;
        const uint32_t id =
            PQntuples(r) > 0 ? static_cast<uint32_t>(std::strtoul(PQgetvalue(r, 0, 0), nullptr, 10))
                             : 0;
        PQclear(r);
        return id;
    }

    int32_t Remove(const char* sql, uint32_t arc, double dt) {
        std::lock_guard<std::mutex> g(m_);
        Params p;
        p.Add(Num(int64_t{arc}));
        p.Add(Num(BrdbArchiveSecond(dt)));
        return Exec(sql, p, nullptr, "remove");
    }

    std::mutex m_;
    std::string conninfo_;
    std::string schema_;
    std::shared_ptr<vuriz::Pool> pool_ = std::make_shared<vuriz::Pool>(conninfo_, schema_);
    PGconn* conn_ = nullptr;
    Clock::time_point lastAttempt_{};
    bool lost_ = false;
    int upsertsAhead_ = 0;  // portions still to upsert without the plain insert
    std::unique_ptr<Portion> sent_;  // the copies whose insert went out unanswered
    int32_t sentStatus_ = kBrdbOk;   // else the status of the copies SendCopies stored
    VurizBreaks breaks_{m_, [this](const char* sql, const std::vector<std::string>& texts,
                                   PGresult** out, const char* what) {
                            Params p;
                            for (const std::string& t : texts) p.Add(t);
                            return Exec(sql, p, out, what);
                        }};
};

}  // namespace

BRDBSQL_DRIVER_EXPORTS
BRDBSQL_BREAK_EXPORTS
BRDBSQL_READ_EXPORTS

extern "C" {

__attribute__((visibility("default"))) BRDB* GetBRDB(const char* dbName, const char* dbPath,
                                                     const uint8_t*) {
    return new Vuriz(vuriz::ConnInfo(dbPath != nullptr ? dbPath : ""), dbName != nullptr ? dbName : "");
}

}  // extern "C"
