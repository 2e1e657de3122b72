// The gap refill from end to end through kelda-host, on SQLite files and on
// the private PostgreSQL server: the stand-in manager delivers a plant, the
// test moves the machine clock on (KELDA_CLOCK_FILE) where hours must pass,
// withholds a variable (BRMEN_HOLD) and asks for the fill (SIGUSR1, the
// exported fill call). SQL then shows every interval of each hole with
// exactly one row, whose value is the manager's for that second and whose
// status carries the refill mark (and the group mark), the rows outside
// untouched, no break left and the first break time past the hole; a second
// fill changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostDbPlant.h"
#include "platform/TempDir.h"

namespace {

using host_test::Child;
using host_test::DbEngine;
using host_test::DbPlantGroup;
using host_test::DbPlantVar;
using host_test::DbRow;
using host_test::HostDbPlant;
using host_test::PlantValues;

constexpr uint32_t kI = 2;  // interval and step of every variable, seconds
// Good quality, UTC, refilled, the group mark.
constexpr unsigned kRefilled = 0xC0u | 0x4000u | 0x0100u | 0x1000u;
constexpr const char* kGroup = "FILLDB";
// A group without the group mark.
constexpr unsigned kRefilledPlain = kRefilled & ~0x1000u;
constexpr const char* kPlainGroup = "PLAINDB";

struct Break {
    uint32_t begin, end;
    int code;
};

// The longest of the breaks, and the grid points of all of them. Besides the
// stretch a test makes, a loaded machine may leave a short break of its own.
Break Longest(const std::vector<Break>& breaks) {
    Break best{0, 0, -1};
    for (const Break& b : breaks)
        if (b.end - b.begin > best.end - best.begin) best = b;
    return best;
}
size_t GridPoints(const std::vector<Break>& breaks) {
    size_t n = 0;
    for (const Break& b : breaks) n += (b.end - b.begin) / kI;
    return n;
}

DbPlantVar Var(const std::string& name) {
    DbPlantVar v;
    v.name = name;
    v.interval = kI;
    v.step = kI;
    v.period = 90;
    return v;
}

class HostFillTest : public ::testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override {
        if (GetParam() == DbEngine::kPostgres && !db_test::PgServer::Available())
            GTEST_SKIP() << "no PostgreSQL server: " << db_test::PgServer::Get().Reason();
        plant_ = std::make_unique<HostDbPlant>(GetParam(), dir_.path() + "/plant");
        clockFile_ = dir_.path() + "/clock";
        holdFile_ = dir_.path() + "/hold";
        SetShift(0);
        Hold("");
    }
    void TearDown() override {
        // A test that failed while the server was stopped leaves it running
        // for the tests after it.
        EXPECT_TRUE(db_test::PgServer::StartIfStopped()) << "the test server did not start again";
        if (host_ != nullptr && HasFailure()) {
            Drain();
            std::fprintf(stderr, "%s", host_->Text().c_str());
        }
        if (HasFailure()) {
            std::ifstream log(plant_->Dir() + "/kelda.log");
            std::string l;
            while (std::getline(log, l))
                if (l.find("istorical") != std::string::npos || l.find("atabase") != std::string::npos)
                    std::fprintf(stderr, "log: %s\n", l.c_str());
        }
    }

    // The files are replaced whole, so that a reader never sees half of one.
    static void Replace(const std::string& path, const std::string& text) {
        {
            std::ofstream out(path + ".new", std::ios::trunc);
            out << text;
        }
        std::rename((path + ".new").c_str(), path.c_str());
    }
    void SetShift(int64_t seconds) {
        shift_ = seconds;
        Replace(clockFile_, std::to_string(seconds) + "\n");
    }
    void Hold(const std::string& names) { Replace(holdFile_, names); }

    // A run that lasts until Stop(), however long a loaded machine takes
    // to start it and to carry out the test's steps.
    void StartHost() {
        std::vector<std::string> env = plant_->Env();
        env.push_back("KELDA_CLOCK_FILE=" + clockFile_);
        env.push_back("BRMEN_HOLD=" + holdFile_);
        host_ = std::make_unique<Child>(plant_->Args(600), env);
        ASSERT_TRUE(host_->Started());
    }
    void Drain() { host_->WaitForLine("\x01never\x01", 20); }
    // Polls until the condition holds, reading the host's output meanwhile;
    // by default for two minutes, which a loaded sanitized run meets.
    bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 120000) {
        return host_test::WaitReading(*host_, condition, timeout_ms);
    }
    // Lines of the archive's log that hold the text.
    int LogLines(const std::string& text) const {
        return host_test::LogLines(plant_->Dir() + "/kelda.log", text);
    }
    // Ends of refill cycles in the archive's log: of every database, or of
    // the group's alone.
    int FillEnds(const std::string& group = "") const {
        return LogLines((group.empty() ? "" : group + ": ") + "End of historical data lacks filling");
    }
    // The fill command, and the end of the cycle it starts in the database
    // of every group: each database fills on a thread of its own, and one
    // that has ended says nothing of another's rows.
    void Fill() {
        std::map<std::string, int> ends;
        for (const DbPlantGroup& g : plant_->Groups()) ends[g.name] = FillEnds(g.name);
        host_->Kill(SIGUSR1);
        for (const auto& end : ends) {
            const std::string& group = end.first;
            const int before = end.second;
            ASSERT_TRUE(WaitFor([&] { return FillEnds(group) > before; }))
                << "no refill cycle of " << group << " ended";
        }
    }
    void Stop() {
        host_->Kill(SIGTERM);
        host_->Drain(120000);
        EXPECT_EQ(host_->Wait(), 0) << host_->Text();
    }

    std::vector<DbRow> Rows(const std::string& name, const char* group = kGroup) const {
        return plant_->Rows(group, name);
    }
    std::vector<Break> Breaks(const std::string& name, const char* group = kGroup) const {
        std::vector<Break> out;
        for (const auto& r : plant_->Query(group, "SELECT b.begin_t, b.end_t, b.code FROM kelda_break b"
                                                   " JOIN kelda_archive a ON a.id = b.archive_id"
                                                   " JOIN kelda_variable v ON v.id = a.variable_id"
                                                   " WHERE v.name = '" + name + "' ORDER BY b.begin_t"))
            out.push_back({static_cast<uint32_t>(std::stoul(r[0])), static_cast<uint32_t>(std::stoul(r[1])),
                           std::stoi(r[2])});
        return out;
    }
    // The breaks as "begin..end" seconds from a time, for a failure message.
    static std::string BreaksText(const std::vector<Break>& breaks, uint32_t from) {
        std::string text = std::to_string(breaks.size()) + " breaks";
        for (const Break& b : breaks) {
            text += " " + std::to_string(static_cast<int64_t>(b.begin) - from) + ".." +
                    std::to_string(static_cast<int64_t>(b.end) - from);
        }
        return text;
    }
    std::string BreakCount(const char* group = kGroup) const {
        return plant_->Query(group, "SELECT count(*) FROM kelda_break")[0][0];
    }
    uint32_t FirstBreak(const std::string& name) const {
        const auto r = plant_->Query(kGroup, "SELECT a.first_break FROM kelda_archive a"
                                             " JOIN kelda_variable v ON v.id = a.variable_id"
                                             " WHERE v.name = '" + name + "'");
        return r.empty() || r[0][0] == "NULL" ? 0 : host_test::DateTimeSecond(std::stod(r[0][0]));
    }

    // The rows of [from, to) in `now` are exactly one a grid point, refilled;
    // value(G) gives the values a row at G may carry.
    void ExpectFilled(const std::vector<DbRow>& now, uint32_t from, uint32_t to,
                      const std::function<bool(uint32_t, double)>& valueOk, unsigned status = kRefilled) {
        std::map<uint32_t, const DbRow*> at;
        for (const DbRow& r : now) at[r.t] = &r;
        for (uint32_t g = from; g < to; g += kI) {
            SCOPED_TRACE("grid point " + std::to_string(g));
            auto it = at.find(g);
            ASSERT_NE(it, at.end()) << "no row";
            const DbRow& r = *it->second;
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.sourceStatus, status);
            EXPECT_EQ(host_test::DateTimeSecond(r.valueStamp), g);
            EXPECT_TRUE(valueOk(g, r.Value())) << r.Value();
        }
    }
    // Rows of `before` (but its last, which the write path may still
    // complete) are in `now` unchanged.
    static void ExpectUntouched(const std::vector<DbRow>& before, const std::vector<DbRow>& now) {
        std::map<uint32_t, const DbRow*> at;
        for (const DbRow& r : now) at[r.t] = &r;
        for (size_t i = 0; i + 1 < before.size(); ++i) {
            const DbRow& b = before[i];
            auto it = at.find(b.t);
            ASSERT_NE(it, at.end()) << "row at " << b.t << " gone";
            EXPECT_EQ(it->second->Value(), b.Value()) << b.t;
            EXPECT_EQ(it->second->status, b.status) << b.t;
            EXPECT_EQ(it->second->valueStamp, b.valueStamp) << b.t;
            EXPECT_EQ(it->second->writeStamp, b.writeStamp) << b.t;
        }
    }
    static size_t CountRefilled(const std::vector<DbRow>& rows) {
        size_t n = 0;
        for (const DbRow& r : rows) n += (r.status & 0x0100u) != 0;
        return n;
    }

    kelda_test::TempDir dir_;
    std::unique_ptr<HostDbPlant> plant_;
    std::unique_ptr<Child> host_;
    std::string clockFile_, holdFile_;
    int64_t shift_ = 0;
};

// The archive asleep for two hours (the machine clock jumps on), and a
// variable the manager stops delivering: the next row of the first records a
// break, the second's tail is filled where it is an hour old; one fill does
// both, a second changes nothing.
TEST_P(HostFillTest, TwoHoursAsleepAndAVariableWithoutNewValuesAreFilledOnce) {
    plant_->Add(DbPlantGroup{kGroup, true, true, {Var("STEADY"), Var("QUIET")}});
    plant_->Add(DbPlantGroup{kPlainGroup, true, false, {Var("PLAIN")}});
    plant_->AddIniLine("HistStart = 864000");  // no scheduled cycle: the command fills
    ASSERT_TRUE(plant_->Write());
    PlantValues values(plant_->Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitFor([&] { return Rows("STEADY").size() >= 3 && Rows("QUIET").size() >= 3; }))
        << "no rows";
    Hold("QUIET\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the manager reads it
    SetShift(7300);
    ASSERT_TRUE(WaitFor([&] {
        const Break a = Longest(Breaks("STEADY")), b = Longest(Breaks("PLAIN", kPlainGroup));
        return a.end - a.begin >= 7300 - 10 && b.end - b.begin >= 7300 - 10;
    })) << "no break recorded";
    const std::vector<Break> steadyBreaks = Breaks("STEADY");
    const std::vector<Break> plainBreaks = Breaks("PLAIN", kPlainGroup);
    const std::vector<Break> quietBreaks = Breaks("QUIET");
    const Break hole = Longest(steadyBreaks);
    const Break plainHole = Longest(plainBreaks);
    const std::vector<DbRow> plainBefore = Rows("PLAIN", kPlainGroup);
    EXPECT_EQ(hole.code, 0);
    for (const Break& b : quietBreaks) EXPECT_LT(b.end - b.begin, 60u) << "QUIET's rows stopped before the jump";
    const std::vector<DbRow> steadyBefore = Rows("STEADY");
    const std::vector<DbRow> quietBefore = Rows("QUIET");
    ASSERT_FALSE(quietBefore.empty());
    const uint32_t quietLast = quietBefore.back().t;
    EXPECT_EQ(CountRefilled(steadyBefore) + CountRefilled(quietBefore), 0u);

    ASSERT_NO_FATAL_FAILURE(Fill());
    const std::vector<DbRow> steady = Rows("STEADY");
    const std::vector<DbRow> quiet = Rows("QUIET");
    // The stretch the clock skipped: the manager's samples lie on every
    // second, so each grid point has the value of its own second.
    ExpectFilled(steady, hole.begin, hole.end,
                 [&](uint32_t g, double v) { return v == values.At("STEADY", g); });
    // Any other break lies where the manager delivered live: the sample of
    // the grid point's own second, or of the second before when it had none.
    const auto live = [&](const char* name) {
        return [&values, name](uint32_t g, double v) {
            return v == values.At(name, g) || v == values.At(name, g - 1);
        };
    };
    for (const Break& b : steadyBreaks) ExpectFilled(steady, b.begin, b.end, live("STEADY"));
    EXPECT_EQ(CountRefilled(steady), GridPoints(steadyBreaks)) << "no row outside the holes refilled";
    ExpectUntouched(steadyBefore, steady);
    // The same in a group without its mark.
    const std::vector<DbRow> plain = Rows("PLAIN", kPlainGroup);
    ExpectFilled(
        plain, plainHole.begin, plainHole.end,
        [&](uint32_t g, double v) { return v == values.At("PLAIN", g); }, kRefilledPlain);
    for (const Break& b : plainBreaks) ExpectFilled(plain, b.begin, b.end, live("PLAIN"), kRefilledPlain);
    EXPECT_EQ(CountRefilled(plain), GridPoints(plainBreaks));
    ExpectUntouched(plainBefore, plain);
    EXPECT_EQ(BreakCount(kPlainGroup), "0");
    // The tail: from the interval after the last row on, as far as it is an
    // hour old (the rest waits for a later cycle). Before the jump the
    // manager recorded live samples, where the one of the grid point's own
    // second or the second before it (when that second had none) is the
    // nearest.
    ASSERT_FALSE(quiet.empty());
    const uint32_t tailEnd = quiet.back().t + kI;
    EXPECT_GE(tailEnd + 3600 + 2 * kI, hole.end) << "the tail is filled where it is an hour old";
    ExpectFilled(quiet, quietLast + kI, tailEnd, [&](uint32_t g, double v) {
        if (g >= hole.begin + kI) return v == values.At("QUIET", g);
        return v == values.At("QUIET", g) || v == values.At("QUIET", g - 1);
    });
    for (const Break& b : quietBreaks) ExpectFilled(quiet, b.begin, b.end, live("QUIET"));
    EXPECT_EQ(CountRefilled(quiet), (tailEnd - quietLast - kI) / kI + GridPoints(quietBreaks));
    ExpectUntouched(quietBefore, quiet);
    EXPECT_EQ(BreakCount(), "0") << "no break left";
    EXPECT_GE(FirstBreak("STEADY"), hole.end);
    EXPECT_GE(FirstBreak("QUIET"), quiet.back().t);

    // A second fill changes nothing (the live rows of STEADY go on).
    ASSERT_NO_FATAL_FAILURE(Fill());
    const std::vector<DbRow> steadyAgain = Rows("STEADY");
    ExpectUntouched(steady, steadyAgain);
    EXPECT_EQ(CountRefilled(steadyAgain), CountRefilled(steady));
    EXPECT_EQ(Rows("QUIET").size(), quiet.size());
    ExpectUntouched(quiet, Rows("QUIET"));
    EXPECT_EQ(BreakCount(), "0");
    Stop();
}

// With HistSimul the archive's own simulation answers the history: the
// refilled rows carry its wave; a "not now" is asked again a minute later,
// which the test lets pass on the clock.
TEST_P(HostFillTest, HistSimulFillsFromTheSimulation) {
    plant_->Add(DbPlantGroup{kGroup, true, true, {Var("STEADY")}});
    plant_->AddIniLine("HistStart = 864000");
    plant_->AddIniLine("HistSimul = yes");
    ASSERT_TRUE(plant_->Write());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitFor([&] { return Rows("STEADY").size() >= 3; })) << "no rows";
    SetShift(600);
    ASSERT_TRUE(WaitFor([&] {
        const Break b = Longest(Breaks("STEADY"));
        return b.end - b.begin >= 600 - 10;
    })) << "no break recorded";
    const Break hole = Longest(Breaks("STEADY"));
    const std::vector<DbRow> before = Rows("STEADY");
    const int ends = FillEnds();
    host_->Kill(SIGUSR1);
    // "Not now" waits a minute of the archive's clock: let it pass (each
    // minute adds a break of its own, filled in the same cycle).
    for (int i = 0; i < 12 && !WaitFor([&] { return FillEnds() > ends; }, 4000); ++i) SetShift(shift_ + 61);
    ASSERT_GT(FillEnds(), ends) << "the cycle did not end";
    const std::vector<DbRow> rows = Rows("STEADY");
    // The simulation's wave: a triangle of 240 s between -60 and 60.
    const auto wave = [](uint32_t t) {
        const uint32_t m = t % 240;
        return m < 120 ? 60.0 - m : 60.0 - (240.0 - m);
    };
    ExpectFilled(rows, hole.begin, hole.end, [&](uint32_t g, double v) { return v == wave(g); });
    ExpectUntouched(before, rows);
    // Every refilled row carries the wave; from the first row on no interval
    // lacks its row.
    for (const DbRow& r : rows) {
        if (r.status & 0x0100u) {
            EXPECT_EQ(r.Value(), wave(r.t)) << r.t;
        }
    }
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].t - rows[i - 1].t, kI) << rows[i].t;
    EXPECT_EQ(BreakCount(), "0");
    Stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, HostFillTest, ::testing::Values(DbEngine::kSqlite, DbEngine::kPostgres),
                         host_test::DbEngineName);

// PostgreSQL stopped for half a minute while the archive runs: the writer
// gives up the batches it could not store, the first row after the restart
// records the break, and the fill stores the dropped stretch.
using HostFillPgTest = HostFillTest;
TEST_P(HostFillPgTest, ADatabaseDownForHalfAMinuteIsRefilled) {
    plant_->Add(DbPlantGroup{kGroup, true, true, {Var("STEADY")}});
    plant_->AddIniLine("HistStart = 864000");
    ASSERT_TRUE(plant_->Write());
    PlantValues values(plant_->Dir() + "/plant.sim");
    ASSERT_TRUE(values.Ok());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitFor([&] { return Rows("STEADY").size() >= 3; })) << "no rows";
    ASSERT_TRUE(db_test::PgServer::Get().Stop());
    const uint32_t stopped = host_test::ArchiveNowUtc();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // batches fail meanwhile
    // Half a minute passes: the failing batch is given up once the archive
    // clock has moved past its retry window. On a loaded machine the writer
    // may not have tried one yet: then more time passes, until it has.
    SetShift(30);
    for (int i = 0; i < 6 && !WaitFor([&] { return LogLines("BulkStoreQueueRecords(") > 0; }, 5000); ++i)
        SetShift(shift_ + 15);
    ASSERT_GT(LogLines("BulkStoreQueueRecords("), 0) << "no batch was given up";
    ASSERT_TRUE(db_test::PgServer::Get().Start());
    // The rows given up are told as breaks: one, or several where a batch
    // made between two given up was still queued when the server came back
    // and stored then (seen on a loaded machine: breaks 0..2 and 4..32 s
    // from the stop). Together they reach over the half minute. The writer
    // finds the server at its next try; a loaded machine takes its time to
    // start the server and store the queue.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<Break> b = Breaks("STEADY");
            return !b.empty() && b.back().end - b.front().begin >= 30;
        },
        120000))
        << "no break recorded: " << BreaksText(Breaks("STEADY"), stopped);
    const std::vector<Break> holes = Breaks("STEADY");
    EXPECT_LE(holes.front().begin, stopped + kI)
        << "the rows made while the server was down were dropped";
    const std::vector<DbRow> before = Rows("STEADY");
    ASSERT_NO_FATAL_FAILURE(Fill());
    const std::vector<DbRow> rows = Rows("STEADY");
    // Live samples before the jump (the nearest: the grid point's own second
    // or the one before), then the skipped stretch on every second.
    for (const Break& b : holes) {
        ExpectFilled(rows, b.begin, b.end, [&](uint32_t g, double v) {
            return v == values.At("STEADY", g) || v == values.At("STEADY", g - 1);
        });
    }
    EXPECT_EQ(CountRefilled(rows), GridPoints(holes));
    ExpectUntouched(before, rows);
    EXPECT_EQ(BreakCount(), "0");
    EXPECT_GE(FirstBreak("STEADY"), holes.back().end);
    ASSERT_NO_FATAL_FAILURE(Fill());
    EXPECT_EQ(CountRefilled(Rows("STEADY")), CountRefilled(rows));
    Stop();
}
// CPU seconds the process has used so far (user and system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime
    // are the 12th and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> f; ++i)
        if (i >= 12) ticks += std::stod(f);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A fill command while PostgreSQL is down: the refill waits between its
// tries instead of asking again at once, and its cycle ends while the
// server is still away.
TEST_P(HostFillPgTest, ARefillWhileTheDatabaseIsDownWaitsAndEndsItsCycle) {
    plant_->Add(DbPlantGroup{kGroup, true, true, {Var("STEADY")}});
    plant_->AddIniLine("HistStart = 864000");
    ASSERT_TRUE(plant_->Write());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(WaitFor([&] { return Rows("STEADY").size() >= 3; })) << "no rows";
    ASSERT_TRUE(db_test::PgServer::Get().Stop());
    const int ends = FillEnds();
    host_->Kill(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return LogLines("Start of historical data") > 0; }, 10000)) << "no cycle began";
    const double cpu0 = CpuSeconds(host_->Pid());
    const auto t0 = std::chrono::steady_clock::now();
    WaitFor([] { return false; }, 4000);
    const double cpu = CpuSeconds(host_->Pid()) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(cpu, 0.4 * wall) << "the refill spins while the database is down";
    EXPECT_TRUE(WaitFor([&] { return FillEnds() > ends; }, 20000)) << "the cycle did not end";
    EXPECT_EQ(LogLines("the database did not answer"), 1);
    ASSERT_TRUE(db_test::PgServer::Get().Start());
    Stop();
}
INSTANTIATE_TEST_SUITE_P(Engines, HostFillPgTest, ::testing::Values(DbEngine::kPostgres),
                         host_test::DbEngineName);

}  // namespace
