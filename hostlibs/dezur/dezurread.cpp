// DEZUR's reader: prepared statements on its own SQLite connection (WAL mode
// lets it read while the writer writes).
#include "hostlibs/dezur/dezurread.h"

#include <sqlite3.h>

#include <cstdint>

namespace dezur {

namespace {

using brdbsql::ArcEntry;
using brdbsql::Row;

// Shared prefix of both fetches, with ?1 as the archive; the column order is the one Fetch reads,
// 0 to 9.
constexpr const char* kRowColumns =
    "SELECT t, stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue, status,"
    " source_status FROM kelda_record WHERE archive_id = ?1";

class SqliteReader : public brdbsql::Reader {
public:
    // Opens without CREATE, so a missing file fails here and ok_ stays false. db_ may still hold a
    // handle after a failed open, and the destructor closes it.
    explicit SqliteReader(const std::string& file) : file_(file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            Report("open");
            return;
        }
        // Waits up to 100 ms; a lock held longer reaches Done as busy and is returned as
        // kBrdbNotNow.
        sqlite3_busy_timeout(db_, 100);
        const std::string rows = kRowColumns;
        // The && chain stops at the first failed prepare; the later slots stay null. (status &
        // 192) keeps the top two bits: status 0xC5 gives 192 and passes a minQuality of 64, while
        // 0x05 gives 0 and fails.
        ok_ = Prepare(&forward_, rows + " AND t >= ?2 AND (status & 192) >= ?4 ORDER BY t LIMIT ?3") &&
              Prepare(&backward_,
                      rows + " AND t <= ?2 AND (status & 192) >= ?4 ORDER BY t DESC LIMIT ?3") &&
              Prepare(&keys_, "SELECT t FROM kelda_record WHERE archive_id = ? AND t BETWEEN ? AND ?") &&
              Prepare(&count_, "SELECT count(*) FROM kelda_record WHERE archive_id = ?") &&
              Prepare(&archives_,
                      "SELECT a.id, v.name, v.vt, a.kind, a.interval_s, a.step_s, a.type_code,"
                      " a.convention, a.keep_lo_days, a.keep_hi_days, a.parameters FROM"
                      " kelda_archive a JOIN kelda_variable v ON v.id = a.variable_id"
                      " WHERE a.id > ? ORDER BY a.id LIMIT ?") &&
              Prepare(&find_,
                      "SELECT a.id FROM kelda_archive a JOIN kelda_variable v ON"
                      " v.id = a.variable_id WHERE v.name = ? AND a.kind = ?");
    }
    // Statements are finalised before the connection is closed.
    ~SqliteReader() override {
        for (sqlite3_stmt* s : {forward_, backward_, keys_, count_, archives_, find_})
            sqlite3_finalize(s);
        if (db_ != nullptr) sqlite3_close_v2(db_);
    }

    bool Ok() const override { return ok_; }

    // Forward gives rows with t >= from in ascending order; backward gives t <= from in descending
    // order; at most max rows either way. SQLite treats a negative LIMIT as no limit.
    int32_t Fetch(uint32_t arc, bool forward, int64_t from, int32_t max, int32_t minQuality,
                  std::vector<Row>* out) override {
        out->clear();
        sqlite3_stmt* s = forward ? forward_ : backward_;
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, arc);
        sqlite3_bind_int64(s, 2, from);
        sqlite3_bind_int(s, 3, max);
        sqlite3_bind_int(s, 4, minQuality);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            Row r;
            r.t = sqlite3_column_int64(s, 0);
            r.stamp = sqlite3_column_double(s, 1);
            r.valueStamp = sqlite3_column_double(s, 2);
            r.writeStamp = sqlite3_column_double(s, 3);
            r.period = sqlite3_column_double(s, 4);
            r.vt = sqlite3_column_int(s, 5);
            r.ivalue = sqlite3_column_int64(s, 6);
            r.fvalue = sqlite3_column_double(s, 7);
            r.status = sqlite3_column_int(s, 8);
            r.sourceStatus = sqlite3_column_int(s, 9);
            out->push_back(r);
        }
        // On an error out keeps the rows read before it.
        return Done(s, rc, "read");
    }

    // BETWEEN includes both ends; with lo > hi no keys come back.
    int32_t Keys(uint32_t arc, int64_t lo, int64_t hi, std::vector<int64_t>* out) override {
        out->clear();
        sqlite3_reset(keys_);
        sqlite3_bind_int64(keys_, 1, arc);
        sqlite3_bind_int64(keys_, 2, lo);
        sqlite3_bind_int64(keys_, 3, hi);
        int rc;
        while ((rc = sqlite3_step(keys_)) == SQLITE_ROW) out->push_back(sqlite3_column_int64(keys_, 0));
        return Done(keys_, rc, "keys");
    }

    // count(*) always returns a row, so ROW is passed on as DONE to make Done report ok.
    int32_t Count(uint32_t arc, int64_t* count) override {
        sqlite3_reset(count_);
        sqlite3_bind_int64(count_, 1, arc);
        const int rc = sqlite3_step(count_);
        *count = rc == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : 0;
        return Done(count_, rc == SQLITE_ROW ? SQLITE_DONE : rc, "count");
    }

    // Pages by id: after 0 with max 2 returns ids 1 and 2; the next call passes 2 to continue.
    int32_t Archives(uint32_t after, int32_t max, std::vector<ArcEntry>* out) override {
        out->clear();
        sqlite3_stmt* s = archives_;
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, after);
        sqlite3_bind_int(s, 2, max);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            ArcEntry a;
            a.handle = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
            a.name = Text(s, 1);
            a.vt = static_cast<uint32_t>(sqlite3_column_int(s, 2));
            const std::string kind = Text(s, 3);
            // The kind is stored as one-character text, the way SetArc writes it; an empty text
            // gives 0.
            a.pars.kind = kind.empty() ? 0u : static_cast<uint8_t>(kind[0]);
            a.pars.interval = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
            a.pars.step = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
            a.pars.typeCode = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
            a.pars.convention = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
            a.pars.keepLoDays = sqlite3_column_int(s, 8);
            a.pars.keepHiDays = sqlite3_column_int(s, 9);
            a.parameters = Text(s, 10);
            out->push_back(std::move(a));
        }
        return Done(s, rc, "archives");
    }

    int32_t FindArchive(const std::string& name, uint32_t kind, uint32_t* handle) override {
        sqlite3_reset(find_);
        // Encodes the kind the same way as SetArc, so that the text compares equal. No match gives
        // handle 0 with status ok.
        const char kindText[2] = {static_cast<char>(kind), 0};
        sqlite3_bind_text(find_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(find_, 2, kindText, -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(find_);
        *handle = rc == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int64(find_, 0)) : 0;
        return Done(find_, rc == SQLITE_ROW ? SQLITE_DONE : rc, "find");
    }

private:
    bool Prepare(sqlite3_stmt** s, const std::string& sql) {
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) ==
            SQLITE_OK)
            return true;
        Report("prepare");
        return false;
    }
    // A NULL column becomes an empty string.
    static std::string Text(sqlite3_stmt* s, int col) {
        const unsigned char* t = sqlite3_column_text(s, col);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    // The status of a finished step; the statement is reset for its next use
    // so that it holds no read snapshot.
    int32_t Done(sqlite3_stmt* s, int rc, const char* what) {
        sqlite3_reset(s);
        if (rc == SQLITE_DONE) return kBrdbOk;
        // The low byte gives the primary code: SQLITE_BUSY_SNAPSHOT (517) & 0xFF is 5,
        // SQLITE_BUSY.
        const int primary = rc & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return kBrdbNotNow;
        Report(what);
        return kBrdbError;
    }
    void Report(const char* what) {
        brdbsql::FileLog(1, "DEZUR " + file_ + " " + what + ": " +
                                (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    }

    std::string file_;
    sqlite3* db_ = nullptr;
    bool ok_ = false;
    sqlite3_stmt *forward_ = nullptr, *backward_ = nullptr, *keys_ = nullptr, *count_ = nullptr,
                 *archives_ = nullptr, *find_ = nullptr;
};

}  // namespace

// Returns the reader even when its open failed; callers check Ok().
std::unique_ptr<brdbsql::Reader> NewReader(const std::string& file) {
    return std::make_unique<SqliteReader>(file);
}

}  // namespace dezur
