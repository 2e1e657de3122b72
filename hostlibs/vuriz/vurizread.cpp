// VURIZ's reader: parameterised statements on a pooled connection. A lost
// connection answers 9 and the next call takes a fresh one.
#include "hostlibs/vuriz/vurizread.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vuriz {

namespace {

using brdbsql::ArcEntry;
using brdbsql::Row;

// A pool keeps at most this many idle connections; Give closes any beyond it.
constexpr size_t kIdleMax = 4;

// This column order fixes the indices Fetch reads, from 0 for t up to 9 for source_status.
constexpr const char* kRowColumns =
    "SELECT t, stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue, status,"
    " source_status FROM kelda_record WHERE archive_id = $1";

// The row reads, prepared once on each connection (a pooled connection keeps
// them for its next reader) and answered in binary form: no text to parse
// per value, and the doubles come bit for bit.
struct Statement {
    const char* name;
    std::string sql;
};
// Reads from $2 upward, at most $3 rows, and keeps only rows whose status & 192 is at least $4.
const Statement& ForwardRows() {
    static const Statement s{"kelda_read_forward",
                             std::string(kRowColumns) +
                                 " AND t >= $2 AND (status & 192) >= $4 ORDER BY t LIMIT $3"};
    return s;
}
// The mirror of the forward read: rows at or below $2, newest first, with the same limit and
// status floor.
const Statement& BackwardRows() {
    static const Statement s{"kelda_read_backward",
                             std::string(kRowColumns) +
                                 " AND t <= $2 AND (status & 192) >= $4 ORDER BY t DESC LIMIT $3"};
    return s;
}
// Both bounds are inclusive, and with no ORDER BY the keys come back in whatever order the server
// returns them.
const Statement& KeysBetween() {
    static const Statement s{
        "kelda_read_keys",
        "SELECT t FROM kelda_record WHERE archive_id = $1 AND t BETWEEN $2 AND $3"};
    return s;
}

// The server's "prepared statement already exists".
constexpr const char* kDuplicatePrepared = "42P05";

// A field of a binary result: big-endian integers of 4 or 8 bytes, float8;
// SQL NULL reads as 0.
uint64_t Bits(const char* p, int bytes) {
    // Bytes fold most significant first; for example, bytes 00 00 01 02 give 258.
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}
int64_t BinInt(PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return 0;
    const int len = PQgetlength(r, row, col);
    const uint64_t v = Bits(PQgetvalue(r, row, col), len);
    // A 4-byte field is sign-extended through int32_t, so ff ff ff ff reads as -1 rather than
    // 4294967295.
    return len == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}
double BinReal(PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return 0.0;
    // The eight big-endian bytes are the double's own bits, reinterpreted with no numeric
    // conversion.
    return std::bit_cast<double>(Bits(PQgetvalue(r, row, col), 8));
}

int64_t Int(PGresult* r, int row, int col) {
    // Parses the text results that Exec asks for; Run's binary results go through BinInt instead.
    return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

class PgReader : public brdbsql::Reader {
public:
    // A connection is taken at once; if none is available Ok answers false, but Run and Exec still
    // try again to take one.
    explicit PgReader(std::shared_ptr<Pool> pool) : pool_(std::move(pool)), conn_(pool_->Take()) {}
    ~PgReader() override {
        // The connection goes back to the pool, which keeps it only if it is healthy and idle.
        if (conn_ != nullptr) pool_->Give(conn_);
    }

    bool Ok() const override { return conn_ != nullptr; }

    int32_t Fetch(uint32_t arc, bool forward, int64_t from, int32_t max, int32_t minQuality,
                  std::vector<Row>* out) override {
        out->clear();
        PGresult* r = nullptr;
        // Parameters go as text even to prepared statements; only the results come back binary.
        // The order must match $1 to $4: archive, from, limit, minimum quality.
        const int32_t st = Run(forward ? ForwardRows() : BackwardRows(),
                               {std::to_string(arc), std::to_string(from), std::to_string(max),
                                std::to_string(minQuality)},
                               &r, "read");
        if (st != kBrdbOk) return st;
        const int n = PQntuples(r);
        out->reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Row row;
            row.t = BinInt(r, i, 0);
            row.stamp = BinReal(r, i, 1);
            row.valueStamp = BinReal(r, i, 2);
            row.writeStamp = BinReal(r, i, 3);
            row.period = BinReal(r, i, 4);
            row.vt = static_cast<int32_t>(BinInt(r, i, 5));
            row.ivalue = BinInt(r, i, 6);
            row.fvalue = BinReal(r, i, 7);
            row.status = static_cast<int32_t>(BinInt(r, i, 8));
            row.sourceStatus = static_cast<int32_t>(BinInt(r, i, 9));
            out->push_back(row);
        }
        PQclear(r);
        return kBrdbOk;
    }

    int32_t Keys(uint32_t arc, int64_t lo, int64_t hi, std::vector<int64_t>* out) override {
        out->clear();
        PGresult* r = nullptr;
        const int32_t st = Run(KeysBetween(),
                               {std::to_string(arc), std::to_string(lo), std::to_string(hi)}, &r,
                               "keys");
        if (st != kBrdbOk) return st;
        const int n = PQntuples(r);
        out->reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) out->push_back(BinInt(r, i, 0));
        PQclear(r);
        return kBrdbOk;
    }

    int32_t Count(uint32_t arc, int64_t* count) override {
        PGresult* r = nullptr;
        // count(*) without GROUP BY always returns one row, so row 0 is read without a check.
        const int32_t st = Exec("SELECT count(*) FROM kelda_record WHERE archive_id = $1",
                                {std::to_string(arc)}, &r, "count");
        if (st != kBrdbOk) return st;
        *count = Int(r, 0, 0);
        PQclear(r);
        return kBrdbOk;
    }

    int32_t Archives(uint32_t after, int32_t max, std::vector<ArcEntry>* out) override {
        out->clear();
        PGresult* r = nullptr;
        const int32_t st = Exec(
            "SELECT a.id, v.name, v.vt, a.kind, a.interval_s, a.step_s, a.type_code, a.convention,"
            " a.keep_lo_days, a.keep_hi_days, a.parameters FROM kelda_archive a JOIN"
            " kelda_variable v ON v.id = a.variable_id WHERE a.id > $1 ORDER BY a.id LIMIT $2",
            {std::to_string(after), std::to_string(max)}, &r, "archives");
        if (st != kBrdbOk) return st;
        for (int i = 0; i < PQntuples(r); ++i) {
            ArcEntry a;
            a.handle = static_cast<uint32_t>(Int(r, i, 0));
            a.name = PQgetvalue(r, i, 1);
            a.vt = static_cast<uint32_t>(Int(r, i, 2));
            const char* kind = PQgetvalue(r, i, 3);
            // Only the first byte of kind is kept; FindArchive sends a kind back as one character
            // the same way.
            a.pars.kind = static_cast<uint8_t>(kind[0]);
            a.pars.interval = static_cast<uint32_t>(Int(r, i, 4));
            a.pars.step = static_cast<uint32_t>(Int(r, i, 5));
            a.pars.typeCode = static_cast<uint32_t>(Int(r, i, 6));
            a.pars.convention = static_cast<uint32_t>(Int(r, i, 7));
            a.pars.keepLoDays = static_cast<int32_t>(Int(r, i, 8));
            a.pars.keepHiDays = static_cast<int32_t>(Int(r, i, 9));
            a.parameters = PQgetvalue(r, i, 10);
            out->push_back(std::move(a));
        }
        PQclear(r);
        return kBrdbOk;
    }

    int32_t FindArchive(const std::string& name, uint32_t kind, uint32_t* handle) override {
        PGresult* r = nullptr;
        const int32_t st = Exec(
            "SELECT a.id FROM kelda_archive a JOIN kelda_variable v ON v.id = a.variable_id"
            " WHERE v.name = $1 AND a.kind = $2",
            {name, std::string(1, static_cast<char>(kind))}, &r, "find");
        if (st != kBrdbOk) return st;
        *handle = PQntuples(r) > 0 ? static_cast<uint32_t>(Int(r, 0, 0)) : 0;
        PQclear(r);
        return kBrdbOk;
    }

private:
    // A prepared statement with binary results; prepared on this connection
    // at its first use here.
    int32_t Run(const Statement& s, const std::vector<std::string>& params, PGresult** out,
                const char* what) {
        // A connection lost earlier is replaced here; if none can be taken, the call answers
        // kBrdbNotNow.
        if (conn_ == nullptr && (conn_ = pool_->Take()) == nullptr) return kBrdbNotNow;
        // prepared_ compares name pointers, which works because each Statement is a function-local
        // static whose name pointer never changes.
        if (std::find(prepared_.begin(), prepared_.end(), s.name) == prepared_.end()) {
            PGresult* p = PQprepare(conn_, s.name, s.sql.c_str(), static_cast<int>(params.size()),
                                    nullptr);
            const char* state = PQresultErrorField(p, PG_DIAG_SQLSTATE);
            // An existing statement counts as success: a pooled connection may already hold it
            // from an earlier reader, which this reader's prepared_ does not know about.
            const bool ok = PQresultStatus(p) == PGRES_COMMAND_OK ||
                            (state != nullptr && std::strcmp(state, kDuplicatePrepared) == 0);
            // On failure the name is not recorded, so the next call tries to prepare the statement
            // again.
            if (!ok) return Answer(p, out, what);
            PQclear(p);
            prepared_.push_back(s.name);
        }
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        // The final argument 1 asks for binary results, which BinInt and BinReal decode.
        return Answer(PQexecPrepared(conn_, s.name, static_cast<int>(values.size()), values.data(),
                                     nullptr, nullptr, 1),
                      out, what);
    }

    int32_t Exec(const char* sql, const std::vector<std::string>& params, PGresult** out,
                 const char* what) {
        if (conn_ == nullptr && (conn_ = pool_->Take()) == nullptr) return kBrdbNotNow;
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        // The final argument 0 asks for text results, read through Int and PQgetvalue.
        return Answer(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0),
                      out, what);
    }

    // The result of a statement into *out, or its failure: "not now" when
    // the connection was lost (the next call takes a fresh one), else an
    // error with a line to the program log.
    int32_t Answer(PGresult* r, PGresult** out, const char* what) {
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
            *out = r;
            return kBrdbOk;
        }
        // A null result means libpq produced no result object, so the message comes from the
        // connection instead.
        const std::string message = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
        PQclear(r);
        // A broken connection is closed rather than pooled, and prepared_ is emptied because a
        // fresh connection holds none of the statements.
        if (PQstatus(conn_) != CONNECTION_OK) {
            PQfinish(conn_);
            conn_ = nullptr;
            prepared_.clear();
            return kBrdbNotNow;
        }
        brdbsql::FileLog(1, std::string("VURIZ ") + what + ": " + message);
        return kBrdbError;
    }

    std::shared_ptr<Pool> pool_;
    PGconn* conn_ = nullptr;
    std::vector<const char*> prepared_;  // the statements conn_ has
};

}  // namespace

Pool::~Pool() {
    // Only idle connections are owned here; connections held by readers come back through Give.
    for (PGconn* c : idle_) PQfinish(c);
}

PGconn* Pool::Take() {
    {
        std::lock_guard<std::mutex> g(m_);
        // The most recently returned idle connection is reused first.
        if (!idle_.empty()) {
            PGconn* c = idle_.back();
            idle_.pop_back();
            return c;
        }
    }
    // Connecting happens outside the lock, so other readers are not held up while the server
    // answers.
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
        brdbsql::FileLog(1, "VURIZ read connect: " +
                                std::string(c != nullptr ? PQerrorMessage(c) : "out of memory"));
        PQfinish(c);
        return nullptr;
    }
    // Server notices are dropped rather than printed.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    char* quoted = PQescapeIdentifier(c, schema_.c_str(), schema_.size());
    // schema_ is quoted as an identifier, so the whole name becomes a single search path entry.
    const std::string sql = "SET search_path TO " + std::string(quoted != nullptr ? quoted : "\"\"");
    PQfreemem(quoted);
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
        brdbsql::FileLog(1, "VURIZ read schema: " + std::string(PQerrorMessage(c)));
        PQfinish(c);
        return nullptr;
    }
    // The reads walk the key's index whatever the statistics say: a plan
    // made for the values of a fresh table (no statistics yet) sorts every
    // row from the key on for each window. A server without the setting
    // plans as it always did.
    PQclear(PQexec(c, "SET plan_cache_mode TO force_generic_plan"));
    return c;
}

void Pool::Give(PGconn* conn) {
    // Only a healthy connection outside any transaction is reused; anything else is closed.
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
        std::lock_guard<std::mutex> g(m_);
        if (idle_.size() < kIdleMax) {
            idle_.push_back(conn);
            return;
        }
    }
    PQfinish(conn);
}

std::string ConnInfo(const std::string& dbPath) {
    // An empty string, a key=value string or a postgres URI passes to libpq unchanged.
    if (dbPath.empty() || dbPath.find('=') != std::string::npos ||
        dbPath.rfind("postgres://", 0) == 0 || dbPath.rfind("postgresql://", 0) == 0)
        return dbPath;
    std::string quoted = "dbname='";
    // Anything else becomes a quoted dbname with backslash and quote escaped; for example, a'b
    // becomes dbname='a\'b'.
    for (char c : dbPath) {
        if (c == '\\' || c == '\'') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "'";
}

std::unique_ptr<brdbsql::Reader> NewReader(const std::shared_ptr<Pool>& pool) {
    // Each reader takes its own connection from the shared pool and gives it back when destroyed.
    return std::make_unique<PgReader>(pool);
}

}  // namespace vuriz
