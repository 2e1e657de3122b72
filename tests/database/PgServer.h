// A throw-away PostgreSQL server for the tests: made in a temporary directory
// with initdb and run with pg_ctl (both from `pg_config --bindir`), as the
// user "postgres" when the tests run as root, listening only on a Unix socket
// in that directory. One server per test process, started on first use and
// stopped and removed when the process's tests end, whatever their results.
//
// Where the server cannot start, the PostgreSQL cases skip with the reason;
// with CI=true that skip is a failure.
//
// A test that stops the server (an outage) may fail before it starts it
// again: the fixtures of such tests call StartIfStopped in their tear-down,
// so that one failure does not take the server from the tests after it.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace db_test {

class PgServer {
public:
    static PgServer& Get() {
        static PgServer* server = [] {
            auto* s = new PgServer;
            s->Launch();
            ::testing::AddGlobalTestEnvironment(new Teardown(s));
            Made().store(s);
            return s;
        }();
        return *server;
    }

    bool Ok() const { return ok_; }
    const std::string& Reason() const { return reason_; }
    // The libpq connection string (blanks, no commas).
    std::string ConnInfo() const { return "host=" + dir_ + " user=postgres dbname=postgres"; }
    const std::string& Settings() const { return settings_; }

    // Stops and starts the running server (fault tests). A stop is
    // remembered until a start succeeds, also one that failed half way.
    bool Stop() {
        stopped_.store(true);
        return Run(Ctl() + " -m fast -w stop");
    }
    bool Start() {
        if (!Run(Ctl() + " -w -t 60 -o \"" + settings_ + "\" -l " + dir_ + "/log start")) return false;
        stopped_.store(false);
        return true;
    }

    // Starts the server again when a test stopped it and did not start it;
    // true when it runs (or was never made in this process, which this
    // call does not do). For the tear-down of every test that stops it.
    static bool StartIfStopped() {
        PgServer* s = Made().load();
        if (s == nullptr || !s->ok_ || !s->stopped_.load()) return true;
        if (s->Run(s->Ctl() + " status")) {  // the stop itself had failed
            s->stopped_.store(false);
            return true;
        }
        return s->Start();
    }

    // Ends the server and removes its directory; safe to call twice.
    void Shutdown() {
        if (dir_.empty()) return;
        if (ok_) Stop();
        ok_ = false;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

    // True when the server runs; otherwise the caller skips, and under
    // CI=true the missing server is a failure as well.
    static bool Available() {
        PgServer& s = Get();
        if (s.Ok()) return true;
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true")
            ADD_FAILURE() << "PostgreSQL server could not start: " << s.Reason();
        return false;
    }

private:
    class Teardown : public ::testing::Environment {
    public:
        explicit Teardown(PgServer* s) : s_(s) {}
        void TearDown() override { s_->Shutdown(); }

    private:
        PgServer* s_;
    };

    // The server once made, for StartIfStopped; null before.
    static std::atomic<PgServer*>& Made() {
        static std::atomic<PgServer*> made{nullptr};
        return made;
    }

    static std::string Output(const std::string& cmd) {
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
            pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // Runs a server command, as "postgres" when we are root.
    bool Run(const std::string& cmd) {
        const std::string full = (asUser_.empty() ? cmd : "runuser -u " + asUser_ + " -- " + cmd) +
                                 " >>" + dir_ + "/commands.log 2>&1";
        return std::system(full.c_str()) == 0;
    }

    std::string Ctl() const { return bindir_ + "/pg_ctl -D " + dir_ + "/data"; }

    void Launch() {
        bindir_ = Output("pg_config --bindir 2>/dev/null");
        if (bindir_.empty() || !std::filesystem::exists(bindir_ + "/initdb")) {
            reason_ = "no initdb (pg_config --bindir: '" + bindir_ + "')";
            return;
        }
        char tmpl[] = "/tmp/kelda-pg-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            reason_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (pw == nullptr) {
                reason_ = "running as root without a user postgres";
                return;
            }
            asUser_ = "postgres";
            if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                reason_ = "cannot hand the directory to postgres";
                return;
            }
        }
        // Throw-away data: durability of the server itself is not under test.
        settings_ = "-c listen_addresses='' -k " + dir_ +
                    " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                    " -c max_connections=40";
        if (!Run(bindir_ + "/initdb -D " + dir_ + "/data -A trust -U postgres -E UTF8" +
                 " --locale=C --no-sync")) {
            reason_ = "initdb failed: " + Output("cat " + dir_ + "/commands.log");
            return;
        }
        if (!Start()) {
            reason_ = "pg_ctl start failed: " + Output("cat " + dir_ + "/log");
            return;
        }
        ok_ = true;
    }

    bool ok_ = false;
    std::atomic<bool> stopped_{false};  // by a test, not started since
    std::string reason_;
    std::string bindir_;
    std::string dir_;
    std::string asUser_;
    std::string settings_;
};

// One query on the test server; the rows as texts (null: "NULL").
inline std::vector<std::vector<std::string>> PgQuery(const std::string& sql,
                                                     std::string* error = nullptr) {
    std::vector<std::vector<std::string>> rows;
    PGconn* c = PQconnectdb(PgServer::Get().ConnInfo().c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::vector<std::string> row;
            for (int j = 0; j < PQnfields(r); ++j)
                row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
            rows.push_back(std::move(row));
        }
    } else if (st != PGRES_COMMAND_OK && error != nullptr) {
        *error = PQresultErrorMessage(r);
    }
    PQclear(r);
    PQfinish(c);
    return rows;
}

}  // namespace db_test
