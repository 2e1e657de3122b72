// DEZUR, the database driver on SQLite: one file "<dbPath><dbName>.sqlite" per
// database, in WAL mode. Every value is bound as a parameter; a busy database
// answers 9 (the archive tries again), any other engine error -300 with a line
// to the program log. BulkStore writes a whole portion in one transaction.
//
// Thread safety: the calls on one database object are serialised by its lock;
// a channel uses its database's connection under the same lock.
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "include/brdb.h"
#include "hostlibs/brdbsql/brdbsql.h"
#include "hostlibs/dezur/dezurbreaks.h"
#include "hostlibs/dezur/dezurcheckpoint.h"
#include "hostlibs/dezur/dezurread.h"

namespace {

using brdbsql::FileLog;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kelda_variable("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, vt INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS kelda_archive("
    " id INTEGER PRIMARY KEY, variable_id INTEGER NOT NULL REFERENCES kelda_variable(id),"
    " kind TEXT NOT NULL, interval_s INTEGER, step_s INTEGER, type_code INTEGER,"
    " convention INTEGER, keep_lo_days INTEGER, keep_hi_days INTEGER, parameters TEXT,"
    " first_break REAL, horizon REAL, UNIQUE(variable_id, kind));"
    "CREATE TABLE IF NOT EXISTS kelda_record("
    " archive_id INTEGER NOT NULL, t INTEGER NOT NULL, stamp REAL, value_stamp REAL,"
    " write_stamp REAL, period REAL, vt INTEGER, ivalue INTEGER, fvalue REAL,"
    " status INTEGER, source_status INTEGER, PRIMARY KEY(archive_id, t)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS kelda_break("
    " id INTEGER PRIMARY KEY, archive_id INTEGER NOT NULL, begin_t INTEGER, end_t INTEGER,"
    " code INTEGER);";

constexpr const char* kBreakKey =
    "CREATE UNIQUE INDEX IF NOT EXISTS kelda_break_hole ON kelda_break(archive_id, begin_t, end_t)";

// A prepared statement, finalised with its owner.
class Stmt {
public:
    Stmt() = default;
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    int Prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(s_);
        s_ = nullptr;
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
    }
    sqlite3_stmt* get() const { return s_; }
    // Ready for the next use (bindings cleared).
    sqlite3_stmt* Fresh() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return s_;
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

class Dezur : public brdbsql::SyncBrdb {
public:
    Dezur(const std::string& file) : file_(file) {
        openFailed = Open() ? 0 : 1;
    }
    // The statements are finalised after the body; close_v2 waits for them.
    // The checkpoints end first: the last connection's close copies the rest
    // of the log.
    ~Dezur() override {
        checkpointer_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
    }

    // Read channels (mode 1) read on connections of their own; the others
    // keep the break bookkeeping beside the newest record.
    BRDB_CHAN* OpenChan(uint32_t arc, uint32_t mode) override {
        if (mode == 1) return new brdbsql::Cursor(NewReader(), arc);
        if (breaks_ == nullptr) return BRDB::OpenChan(arc, mode);
        return new brdbsql::BreakChan<brdbsql::LastRecordChan<Dezur>, Dezur>(this, breaks_.get(),
                                                                             arc);
    }
    std::unique_ptr<brdbsql::Reader> NewReader() override { return dezur::NewReader(file_); }
    brdbsql::BreakBook* SyncBreakBook() override { return breaks_.get(); }

    int32_t VarType(uint32_t def, uint8_t) override {
        std::lock_guard<std::mutex> g(m_);
        sqlite3_stmt* s = varType_.Fresh();
        sqlite3_bind_int64(s, 1, def);
        const int32_t vt = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
        sqlite3_reset(s);
        return vt;
    }

    uint32_t SetVar(const char* name, const DbVariant* templ, uint32_t) override {
        std::lock_guard<std::mutex> g(m_);
        sqlite3_stmt* s = setVar_.Fresh();
        sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 2, templ != nullptr ? templ->vt : 0);
        return StepId(s, "SetVar");
    }

    uint32_t SetArc(uint32_t def, const BRDB_ARC_PARS* p) override {
        if (p == nullptr) return 0;
        std::lock_guard<std::mutex> g(m_);
        sqlite3_stmt* s = setArc_.Fresh();
        const char kindText[2] = {static_cast<char>(p->kind), 0};
        sqlite3_bind_int64(s, 1, def);
        sqlite3_bind_text(s, 2, kindText, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, p->interval);
        sqlite3_bind_int64(s, 4, p->step);
        sqlite3_bind_int64(s, 5, p->typeCode);
        sqlite3_bind_int64(s, 6, p->convention);
        sqlite3_bind_int64(s, 7, p->keepLoDays);
        sqlite3_bind_int64(s, 8, p->keepHiDays);
        sqlite3_bind_text(s, 9, p->parameters != nullptr ? p->parameters : "", -1,
                          SQLITE_TRANSIENT);
        const uint32_t id = StepId(s, "SetArc");
        if (breaks_ != nullptr) breaks_->Forget(id);
        return id;
    }

    // A row and the break it may record go in one transaction.
    int32_t StoreRecord(uint32_t target, const DBValueRecord* rec) override {
        if (rec == nullptr) return kBrdbError;
        return BulkStore(&target, rec, 1, kBrdbBulkTag);
    }

    int32_t BulkStore(const uint32_t* targets, const DBValueRecord* recs, int32_t n,
                      uint32_t) override {
        if (targets == nullptr && recs == nullptr && n == 0) return kBrdbOk;  // the probe
        if (targets == nullptr || recs == nullptr || n < 0) return kBrdbError;
        std::lock_guard<std::mutex> g(m_);
        int32_t st = Exec("BEGIN IMMEDIATE");
        if (st != kBrdbOk) return st;
        for (int32_t i = 0; i < n && st == kBrdbOk; ++i) {
            // The break first: the newest stamp is read before this row.
            if (breaks_ != nullptr)
                st = breaks_->Row(targets[i], BrdbArchiveSecond(recs[i].Stamp), recs[i].Status);
            if (st == kBrdbOk) st = Upsert(targets[i], recs[i]);
        }
        if (st == kBrdbOk) st = Exec("COMMIT");
        if (st != kBrdbOk) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (breaks_ != nullptr) {
            if (st == kBrdbOk)
                breaks_->Commit();
            else
                breaks_->Rollback();
        }
        return st;
    }

    int32_t RemoveOlder(uint32_t arc, double dt) override {
        return Remove(removeRecords_, arc, dt);
    }
    int32_t RemoveOlderBreaks(uint32_t arc, double dt) override {
        return Remove(removeBreaks_, arc, dt);
    }

    // The pass: a checkpoint keeps the write-ahead log short. The
    // checkpointer's thread makes it, so that the writer does not wait.
    int32_t PeriodicStep1() override {
        if (checkpointer_ != nullptr) {
            checkpointer_->Wake();
            return kBrdbOk;
        }
        std::lock_guard<std::mutex> g(m_);
        return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                         nullptr) == SQLITE_OK
                   ? kBrdbOk
                   : kNotNow;
    }
    int32_t PeriodicStep2() override { return kBrdbOk; }

    // The newest record of an archive; false when it has none.
    bool Last(uint32_t arc, DBValueRecord* out) {
        std::lock_guard<std::mutex> g(m_);
        sqlite3_stmt* s = last_.Fresh();
        sqlite3_bind_int64(s, 1, arc);
        const bool found = sqlite3_step(s) == SQLITE_ROW;
        if (found) {
            brdbsql::Row row;
            row.stamp = sqlite3_column_double(s, 0);
            row.valueStamp = sqlite3_column_double(s, 1);
            row.writeStamp = sqlite3_column_double(s, 2);
            row.period = sqlite3_column_double(s, 3);
            row.vt = sqlite3_column_int(s, 4);
            row.ivalue = sqlite3_column_int64(s, 5);
            row.fvalue = sqlite3_column_double(s, 6);
            row.status = sqlite3_column_int(s, 7);
            row.sourceStatus = sqlite3_column_int(s, 8);
            *out = row.Record();
        }
        sqlite3_reset(s);
        return found;
    }

private:
    static constexpr int32_t kNotNow = kBrdbNotNow;
    // The engine's own checkpoint mark, in pages of log.
    static constexpr int kLogLimitPages = 10000;

    bool Open() {
        // The file's folder is made as the archive's data folders are.
        const std::filesystem::path folder = std::filesystem::path(file_).parent_path();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::create_directories(folder, ec);
        if (ec) {
            FileLog(1, "DEZUR " + file_ + " open: cannot make the folder " + folder.string() + ": " +
                           ec.message());
            return false;
        }
        if (sqlite3_open_v2(file_.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            Report("open");
            return false;
        }
        // A short wait of the engine's own; a longer lock is the archive's to
        // wait out, retrying on 9 without holding its queue.
        sqlite3_busy_timeout(db_, 100);
        // A portion of many variables changes a page of each one's rows, and
        // the engine's own checkpoint after every 1000 pages of log would copy
        // and sync them back every few portions; at 10000 pages (about 40 MB of
        // log) it comes a tenth as often. The disk thread's pass checkpoints
        // as well.
        if (sqlite3_exec(db_,
                         ("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                          " PRAGMA wal_autocheckpoint=" + std::to_string(kLogLimitPages) + ";")
                             .c_str(),
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            Report("schema");
            return false;
        }
        // Checkpoints made in this thread would stop the writer while the
        // log is copied and synced (a tenth of a second and more for a log
        // of many variables' pages): a thread of their own makes them, asked
        // by the commit that passes the mark. Without it the engine's own
        // checkpoint stays.
        auto checkpointer = std::make_unique<dezur::Checkpointer>(file_);
        if (checkpointer->Ok()) {
            checkpointer_ = std::move(checkpointer);
            sqlite3_wal_hook(db_, &Dezur::LogGrew, this);
        } else {
            Report("checkpoint connection");
        }
        // One break per hole; a table of an older build that holds the same
        // break twice keeps working without the key.
        if (sqlite3_exec(db_, kBreakKey, nullptr, nullptr, nullptr) != SQLITE_OK) Report("break key");
        if (!Prepare()) return false;
        breaks_ = std::make_unique<DezurBreaks>(
            db_, m_, [this](int rc, const char* what) { return Status(rc, what); });
        if (!breaks_->Prepared()) {
            Report("prepare breaks");
            return false;
        }
        return true;
    }

    // (Re)prepares the statements; a dropped table shows here as -300.
    bool Prepare() {
        struct {
            Stmt* stmt;
            const char* sql;
        } const all[] = {
            {&upsert_,
             "INSERT INTO kelda_record(archive_id, t, stamp, value_stamp, write_stamp, period,"
             " vt, ivalue, fvalue, status, source_status) VALUES(?,?,?,?,?,?,?,?,?,?,?)"
             " ON CONFLICT(archive_id, t) DO UPDATE SET stamp=excluded.stamp,"
             " value_stamp=excluded.value_stamp, write_stamp=excluded.write_stamp,"
             " period=excluded.period, vt=excluded.vt, ivalue=excluded.ivalue,"
             " fvalue=excluded.fvalue, status=excluded.status,"
             " source_status=excluded.source_status"},
            {&setVar_,
             "INSERT INTO kelda_variable(name, vt) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE"
             " SET vt = CASE WHEN excluded.vt = 0 THEN vt ELSE excluded.vt END RETURNING id"},
            {&varType_, "SELECT vt FROM kelda_variable WHERE id = ?"},
            {&setArc_,
             "INSERT INTO kelda_archive(variable_id, kind, interval_s, step_s, type_code,"
             " convention, keep_lo_days, keep_hi_days, parameters) VALUES(?,?,?,?,?,?,?,?,?)"
             " ON CONFLICT(variable_id, kind) DO UPDATE SET interval_s=excluded.interval_s,"
             " step_s=excluded.step_s, type_code=excluded.type_code,"
             " convention=excluded.convention, keep_lo_days=excluded.keep_lo_days,"
             " keep_hi_days=excluded.keep_hi_days, parameters=excluded.parameters RETURNING id"},
            {&removeRecords_, "DELETE FROM kelda_record WHERE archive_id = ? AND t < ?"},
            {&removeBreaks_, "DELETE FROM kelda_break WHERE archive_id = ? AND end_t < ?"},
            {&last_,
             "SELECT stamp, value_stamp, write_stamp, period, vt, ivalue, fvalue, status,"
             " source_status FROM kelda_record WHERE archive_id = ? ORDER BY t DESC LIMIT 1"},
        };
        for (const auto& one : all) {
            if (one.stmt->Prepare(db_, one.sql) != SQLITE_OK) {
                Report("prepare");
                return false;
            }
        }
        return true;
    }

    // Status of an engine result: busy is "not now", anything else an error.
    int32_t Status(int rc, const char* what) {
        if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return kBrdbOk;
        const int primary = rc & 0xFF;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return kBrdbNotNow;
        Report(what);
        return kBrdbError;
    }

    void Report(const char* what) {
        FileLog(1, "DEZUR " + file_ + " " + what + ": " +
                       (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    }

    // After every commit (the writer's lock held): the log's length in pages.
    // A log that still grows past the engine's own mark (the checkpointer
    // falls behind a writer that never pauses) is checkpointed here as the
    // engine would, so that it stays as short as it was without the thread.
    static int LogGrew(void* self, sqlite3* db, const char*, int pages) {
        if (pages >= kLogLimitPages)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        else if (pages >= dezur::Checkpointer::kLogPages)
            static_cast<Dezur*>(self)->checkpointer_->Wake();
        return SQLITE_OK;
    }

    int32_t Exec(const char* sql) {
        return Status(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
    }

    int32_t Upsert(uint32_t target, const DBValueRecord& r) {
        sqlite3_stmt* s = upsert_.get();
        if (s == nullptr && !Prepare()) return kBrdbError;
        s = upsert_.Fresh();
        const brdbsql::Row row = brdbsql::Row::Of(r);
        sqlite3_bind_int64(s, 1, target);
        sqlite3_bind_int64(s, 2, row.t);
        sqlite3_bind_double(s, 3, row.stamp);
        sqlite3_bind_double(s, 4, row.valueStamp);
        sqlite3_bind_double(s, 5, row.writeStamp);
        sqlite3_bind_double(s, 6, row.period);
        sqlite3_bind_int(s, 7, row.vt);
        if (row.isFloat)
            sqlite3_bind_double(s, 9, row.fvalue);
        else if (row.vt != BRDB_VT_EMPTY)
            sqlite3_bind_int64(s, 8, row.ivalue);
        sqlite3_bind_int(s, 10, row.status);
        sqlite3_bind_int(s, 11, row.sourceStatus);
        const int32_t st = Status(sqlite3_step(s), "store");
        sqlite3_reset(s);
        return st;
    }

    // The id a statement returns; 0 when it failed.
    uint32_t StepId(sqlite3_stmt* s, const char* what) {
        uint32_t id = 0;
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            id = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
            // Stepped to its end the statement commits inside the step,
            // where the commit hook keeps the log short; a reset commits
            // without it, and the set-up of many variables grew the log by
            // tens of thousands of pages that the first store then copied.
            rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) {
            Status(rc, what);
            id = 0;
        }
        sqlite3_reset(s);
        return id;
    }

    int32_t Remove(Stmt& stmt, uint32_t arc, double dt) {
        std::lock_guard<std::mutex> g(m_);
        sqlite3_stmt* s = stmt.Fresh();
        sqlite3_bind_int64(s, 1, arc);
        sqlite3_bind_int64(s, 2, BrdbArchiveSecond(dt));
        const int32_t st = Status(sqlite3_step(s), "remove");
        sqlite3_reset(s);
        return st;
    }

    std::mutex m_;
    std::string file_;
    sqlite3* db_ = nullptr;
    Stmt upsert_, setVar_, varType_, setArc_, removeRecords_, removeBreaks_, last_;
    std::unique_ptr<DezurBreaks> breaks_;
    std::unique_ptr<dezur::Checkpointer> checkpointer_;
};

}  // namespace

BRDBSQL_DRIVER_EXPORTS
BRDBSQL_BREAK_EXPORTS
BRDBSQL_READ_EXPORTS

extern "C" {

__attribute__((visibility("default"))) BRDB* GetBRDB(const char* dbName, const char* dbPath,
                                                     const uint8_t*) {
    std::string file = dbPath != nullptr ? dbPath : "";
    if (!file.empty() && file.back() != '/') file.push_back('/');
    file += dbName != nullptr ? dbName : "";
    file += ".sqlite";
    return new Dezur(file);
}

}  // extern "C"
