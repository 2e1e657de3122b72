// The gap refill's engine: the scheduler's grid, the break search and the
// history read, against a scripted channel and a port that answers from a
// list of samples and records what is queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/Fill.h"
#include "engine/Settings.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"

using namespace kelda;

namespace {

constexpr int32_t kT0 = 1275386400;  // 2020-05-31 10:00:00
constexpr double kMinDt = 32874.0;   // 1990-01-01

// Turns archive seconds into the channel's date-time doubles; Sec below takes them back to
// seconds, so each expectation is compared as a whole-second offset from kT0.
double Dt(int64_t t) {
    return BrdbDateTime(t);
}
int64_t Sec(double dt) {
    return BrdbArchiveSecond(dt);
}

// A break as the channel offers it (archive seconds).
struct Brk {
    // Begin and end are archive seconds; code is what FirstBreak and NextBreak return while the
    // cursor rests on this break, and id is what GetBreakId reports for it.
    int64_t begin, end;
    int32_t code;
    int32_t id;
};

// A scripted channel: first break time, breaks, newest record; every call
// is logged. Static, so the engine's Release leaves it to the test.
class FakeChan : public BRDB_CHAN {
public:
    FakeChan() { isStatic = 1; }
    double first = 0;
    int32_t firstCode = -1;  // -1: 0 while a break ends after the first time, else 1
    std::vector<Brk> breaks;
    bool hasLast = false;
    int64_t last = 0;
    // Returned by every BreakFilled call; only 0 removes the break, so any other value leaves it
    // in place and lets the engine be asked to try again.
    int32_t filledAnswer = 0;
    // -1 stands for "SetRefillHorizon not called"; the horizon test resets it to -1 before each
    // run and checks whether it changed.
    double horizon = -1;
    // Names each first-break-time call in the order it came ("get", "set", "up", "horizon"), so a
    // test can check, for example, that the read comes before the raise to 1990.
    std::vector<std::string> calls;
    std::vector<int32_t> filled;
    std::vector<double> ups;
    // Atomic because the stopper thread polls this count while the engine's thread is inside
    // BreakFilled.
    std::atomic<int> filledCalls{0};

    std::vector<double> sets;
    int32_t SetFirstBreakTime(double dt) override {
        calls.push_back("set");
        sets.push_back(dt);
        first = dt;
        return 0;
    }
    // Logs every requested time but moves first only forward: with first at 500, Up(300) is still
    // logged yet first stays 500.
    int32_t FirstBreakTimeUp(double dt) override {
        calls.push_back("up");
        ups.push_back(dt);
        if (dt > first) first = dt;
        return 0;
    }
    int32_t SetRefillHorizon(double dt) override {
        calls.push_back("horizon");
        horizon = dt;
        return 0;
    }
    int32_t GetFirstBreakTime(double* out) override {
        calls.push_back("get");
        *out = first;
        // With firstCode -1 the answer is derived from the breaks: 0 while any break ends after
        // first, else 1. For example, a break ending at kT0 + 900 with first at kT0 gives 0.
        if (firstCode >= 0) return firstCode;
        for (const Brk& b : breaks)
            if (Dt(b.end) > first) return 0;
        return 1;
    }
    // 0 when a newest record exists, 1 when not; ReadRecord then hands back last as the record's
    // stamp without checking hasLast.
    int32_t SeekLast() override { return hasLast ? 0 : 1; }
    int32_t ReadRecord(DBValueRecord* out) override {
        out->Stamp = Dt(last);
        return 0;
    }
    // Sorting by begin makes the walk ascend whatever order a case lists its breaks in; the time
    // argument is ignored, and no breaks answers 1.
    int32_t OpenBreaks(double) override {
        pos_ = 0;
        std::sort(breaks.begin(), breaks.end(), [](const Brk& a, const Brk& b) { return a.begin < b.begin; });
        return breaks.empty() ? 1 : 0;
    }
    // FirstBreak rewinds the cursor and NextBreak advances it; both report the break under the
    // cursor through At.
    int32_t FirstBreak(double* b, double* e) override {
        pos_ = 0;
        return At(b, e);
    }
    int32_t NextBreak(double* b, double* e) override {
        ++pos_;
        return At(b, e);
    }
    // Reports the break under the cursor, or -1 once the walk has run past the last one.
    int32_t GetBreakId() override { return pos_ < breaks.size() ? breaks[pos_].id : -1; }
    // Counts and logs every call, and removes the break with that id only when the answer is 0, so
    // a refilled break is not offered to the next search.
    int32_t BreakFilled(int32_t id) override {
        filledCalls.fetch_add(1);
        filled.push_back(id);
        if (filledAnswer == 0)
            breaks.erase(std::remove_if(breaks.begin(), breaks.end(), [&](const Brk& b) { return b.id == id; }),
                         breaks.end());
        return filledAnswer;
    }

private:
    // Writes the break's bounds as date-times and returns the break's own code, or 1 past the end,
    // the same code that ends the walk in the pick cases.
    int32_t At(double* b, double* e) {
        if (pos_ >= breaks.size()) return 1;
        *b = Dt(breaks[pos_].begin);
        *e = Dt(breaks[pos_].end);
        return breaks[pos_].code;
    }
    // Index into the sorted breaks, shared by FirstBreak, NextBreak and GetBreakId.
    size_t pos_ = 0;
};

// One sample of the manager's history.
struct Sample {
    // Whole seconds; ticks travels beside them into the BrmenTimePair, status is the delivered
    // status, and value is copied as eight raw bytes.
    uint32_t t;
    int16_t ticks;
    uint16_t status;
    double value;
};

// Answers from its samples at once (as the simulation does), or keeps the
// request for a late answer.
class FakePort : public FillPort {
public:
    // When false, the engine gives up before any read is asked for.
    bool hasQueue = true;
    bool pastLast = false;  // delivers beyond the end asked for
    std::vector<Sample> history;
    int32_t code = -1;  // -1: CONTINUE when the capacity filled, else OK
    // Passed as the last argument of every immediate callback.
    uint32_t wait = 0;
    // When set, ReadFill keeps the callback, cookie and buffers instead of answering, so a test
    // can answer after the engine is gone.
    bool answerLater = false;
    // Counts ReadFill calls; windows keeps the first and last second of each request.
    int reads = 0;
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    // Every queued record and its target, in the order PutNew received them.
    std::vector<DBValueRecord> put;
    std::vector<uint32_t> targets;
    // A held request.
    BrmenHistoryCallback heldCallback = nullptr;
    uintptr_t heldCookie = 0;
    uint8_t* heldValues = nullptr;
    uint16_t* heldStatuses = nullptr;
    BrmenTimePair* heldTimes = nullptr;

    // Copies the history samples inside the window into the caller's buffers, up to capacity, and
    // calls back before returning. For example, with 86400 one-second samples and a capacity of
    // 5120, the first 5120 are copied and the 5121st marks the answer full.
    int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first, uint32_t last,
                 uint32_t, uint32_t capacity, uint8_t* values, uint16_t* statuses,
                 BrmenTimePair* times) override {
        ++reads;
        windows.emplace_back(first, last);
        // Only the pointers are kept; the buffers stay the engine's, which is what the late-answer
        // test writes into afterwards.
        if (answerLater) {
            heldCallback = callback;
            heldCookie = cookie;
            heldValues = values;
            heldStatuses = statuses;
            heldTimes = times;
            return 0;
        }
        uint32_t n = 0;
        bool full = false;
        for (const Sample& s : history) {
            // Samples before first are always skipped; samples after last are skipped unless
            // pastLast is set.
            if (s.t < first || (s.t > last && !pastLast)) continue;
            // The check comes before the copy, so exactly capacity matching samples with none left
            // over still end with HIST_OK, while one more turns the answer into HIST_CONTINUE.
            if (n == capacity) {
                full = true;
                break;
            }
            // The value buffer is bytes, eight per sample, so sample n starts at byte 8 * n.
            std::memcpy(values + 8 * n, &s.value, 8);
            statuses[n] = s.status;
            times[n] = BrmenTimePair{s.t, s.ticks};
            ++n;
        }
        // An explicit code always wins; otherwise HIST_CONTINUE tells the engine more samples were
        // left.
        const int32_t c = code >= 0 ? code : full ? HIST_CONTINUE : HIST_OK;
        callback(BRMEN_SLOT_HISTORY, c, n, cookie, nullptr, wait);
        return 0;
    }
    bool HasQueue() override { return hasQueue; }
    // No backlog and waits that return at once, so no test blocks on the queue.
    bool CheckBacklog() override { return false; }
    void WaitForSpace() override {}
    void PutNew(uint32_t target, const DBValueRecord& rec) override {
        targets.push_back(target);
        put.push_back(rec);
    }
    void QueueEmptyWait() override {}
};

class FillTest : public ::testing::Test {
protected:
    // Stop phase, time zone and hist settings are process-wide, so each test starts from 0; the
    // archive clock is set to kT0 + 7200, which the tests treat as now.
    void SetUp() override {
        SetStopPhase(0);
        SetArchiveTimeZone(platform::TIME_ZONE_INFORMATION{});
        SetArchiveSeconds(kT0 + 7200, kT0 + 7200);
        Settings().hist_diag.Set(0);
        Settings().ext_hist_diag.Set(0);
        Settings().hist_simul.Set(0);
        Settings().hist_horizon.Set(0);
        // The owner's name and facts.name make up the "DB:G,V:" prefix that the diagnostic tests
        // expect on every line.
        owner = std::make_unique<FILL_ALL_BREAKS>("DB");
        // Entered for the whole test and left in TearDown before the owner is destroyed.
        owner->EnterSerialize();
        facts.name = "G,V";
        facts.interval = 60;
        facts.step = 60;
        facts.typeCode = 13;
        facts.convention = kConvUTC;
        facts.managerUtc = true;
        facts.managerQualities = true;
        facts.threshold = 0xC0;
        // Checked in the coarser-interval test as the target every queued record goes to.
        facts.target = 7;
    }
    // Settings are global, so the values a test changed are put back for the next test.
    void TearDown() override {
        owner->LeaveSerialize();
        owner.reset();
        SetStopPhase(0);
        Settings().hist_diag.Set(0);
        Settings().ext_hist_diag.Set(0);
        Settings().hist_horizon.Set(0);
        Settings().hist_simul.Set(0);
    }
    // Each call builds a fresh engine over the same port, channel and state, so flags in state
    // such as firstSearch and done carry over from one engine to the next.
    std::unique_ptr<FILL_VAR_BREAKS> Engine() {
        return std::make_unique<FILL_VAR_BREAKS>(owner.get(), facts, &port, &chan, &state);
    }
    // Samples every step seconds from a to b (inclusive), value = offset.
    void Every(uint32_t a, uint32_t b, uint32_t step) {
        // The value equals the sample's offset from kT0, so the expected pairs from Put read as
        // (t, t).
        for (uint32_t t = a; t <= b; t += step)
            port.history.push_back({t, 0, 0x40C0, static_cast<double>(t - kT0)});
    }
    // The queued records as (stamp offset, value).
    std::vector<std::pair<int64_t, double>> Put() const {
        std::vector<std::pair<int64_t, double>> out;
        // Stamps are converted back to offsets from kT0 so expectations can be written as small
        // numbers.
        for (const DBValueRecord& r : port.put) out.emplace_back(Sec(r.Stamp) - kT0, r.Value.AsDouble());
        return out;
    }

    kelda_test::LogCapture log;
    std::unique_ptr<FILL_ALL_BREAKS> owner;
    FillVarFacts facts;
    FakePort port;
    FakeChan chan;
    VarFillState state;
};

// ---- the scheduler ----

struct DueCase {
    const char* what;
    int32_t start, period, phase;  // kHistNotGiven: not configured
    std::vector<int32_t> ticks;    // seconds from midnight (kT0 - 36000)
    int32_t nextDue;               // after the ticks, from midnight
};

// Worked example for the defaults: a first tick at 1000 is due at 1300, and once 1300 has passed
// the next point is minute 5 of the following hour, 3900.
TEST(FillSchedule, NextDueAfterTicks) {
    // Tick times in the cases are seconds after this midnight, ten hours before kT0.
    const int32_t midnight = kT0 - 36000;
    const DueCase cases[] = {
        {"HistStart 0: the first tick is due", 0, 3600, 300, {1000}, 3900},
        {"by default 300 s after the first tick", kHistNotGiven, kHistNotGiven, kHistNotGiven, {1000}, 1300},
        {"then minute 5 of every hour", kHistNotGiven, kHistNotGiven, kHistNotGiven, {1000, 1300}, 3900},
        {"a tick on the grid: one period later", 0, 3600, 300, {3900}, 7500},
        {"one second before: that point", 0, 3600, 300, {3899}, 3900},
        {"missed ticks are not made up", 0, 3600, 300, {1000, 20000}, 21900},
        {"a clock set back keeps nextDue", 0, 3600, 300, {1000, 500}, 3900},
        {"period 0 is taken as 3600", 0, 0, kHistNotGiven, {1000}, 3900},
    };
    for (const DueCase& c : cases) {
        SCOPED_TRACE(c.what);
        Settings().hist_start.Set(c.start);
        Settings().hist_period.Set(c.period);
        Settings().hist_phase.Set(c.phase);
        // A fresh scheduler per case, so no nextDue carries over from one case to the next.
        FILL_ALL_BREAKS fill("S");
        for (int32_t t : c.ticks) fill.NewSecond(midnight + t);
        EXPECT_EQ(fill.NextDue(), midnight + c.nextDue);
        // LastSecond follows the latest tick even when the clock went back, while nextDue stays.
        EXPECT_EQ(fill.LastSecond(), midnight + c.ticks.back());
    }
    // This test is not a fixture, so the scheduling settings are reset here by hand.
    Settings().hist_start.Set(kHistNotGiven);
    Settings().hist_period.Set(kHistNotGiven);
    Settings().hist_phase.Set(kHistNotGiven);
}

TEST(FillSchedule, TheGridFormula) {
    // The grid is phase + k * period and the result lies strictly after the time given: 3900 is
    // itself on the grid, so the next point is 7500, while 3899 gives 3900.
    EXPECT_EQ(NextRefillDue(3900, 3600, 300), 7500);
    EXPECT_EQ(NextRefillDue(3899, 3600, 300), 3900);
    EXPECT_EQ(NextRefillDue(0, 60, 0), 60);
    // Known codes print their name; any other prints HIST_UNKNOWN with the number in parentheses.
    EXPECT_EQ(HistCodeText(2), "HIST_WAIT");
    EXPECT_EQ(HistCodeText(9), "HIST_UNKNOWN(9)");
}

// ---- the break search ----

TEST_F(FillTest, AFirstBreakTimeOfZeroIsRaisedTo1990First) {
    // A first break time of 0 must be read first and then raised by a single set to the 1990 date,
    // with the variable done afterwards.
    chan.first = 0.0;
    chan.firstCode = 1;  // straight to the last break; no data
    auto e = Engine();
    EXPECT_EQ(e->FillBreaks(), HIST_OK);
    ASSERT_GE(chan.calls.size(), 2u);
    EXPECT_EQ(chan.calls[0], "get");
    EXPECT_EQ(chan.calls[1], "set");
    ASSERT_EQ(chan.sets.size(), 1u);
    EXPECT_EQ(chan.sets[0], kMinDt);
    EXPECT_EQ(state.done, 1);
    // No record: the last break runs from 1990 to a minute before now.
    ASSERT_EQ(port.windows.size(), 1u);
    // With no record, the one read starts 30 s before kMinRefillTime.
    EXPECT_EQ(port.windows[0].first, static_cast<uint32_t>(kMinRefillTime) - 30);
}

// Each case: 0 leaves the horizon unset, 3600 sets it to an hour before now, and a horizon
// reaching before 1990 is still passed on, not clamped.
TEST_F(FillTest, TheHorizonGoesToTheChannelOncePerCycle) {
    chan.first = Dt(kT0);
    chan.firstCode = 1;
    struct Case {
        int32_t horizon;
        bool called;
        int64_t at;
    };
    const Case cases[] = {
        {0, false, 0},
        {3600, true, kT0 + 7200 - 3600},
        {kT0 + 7200 - kMinRefillTime + 10, true, kMinRefillTime - 10},  // before 1990: still set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.horizon);
        Settings().hist_horizon.Set(c.horizon);
        // firstSearch arms the horizon for this cycle; FillBreaks clears it, which is why the
        // second call on the same engine does not set it again.
        state.firstSearch = 1;
        chan.horizon = -1;
        auto e = Engine();
        e->FillBreaks();
        EXPECT_EQ(state.firstSearch, 0);
        EXPECT_EQ(chan.horizon != -1, c.called);
        if (c.called) {
            EXPECT_EQ(Sec(chan.horizon), c.at);
        }
        // Not again in the same cycle.
        chan.horizon = -1;
        e->FillBreaks();
        EXPECT_EQ(chan.horizon, -1);
    }
}

struct LastCase {
    const char* what;
    int32_t interval, step;
    int64_t newest;  // from kT0; INT64_MIN: no record
    int64_t first;   // the channel's first break time, from kT0
    int32_t result;
    int64_t begin, end;  // from kT0
};

// The newest record decides where the last break begins, and its end is one interval before now
// (7140). Moving the newest by one second, from :54 to :55, moves the begin a whole minute, from
// 60 to 120.
TEST_F(FillTest, TheLastBreakFollowsTheNewestRecord) {
    // now: 12:00:00 = kT0 + 7200
    const LastCase cases[] = {
        {"newest at :54 with S = 10: the next minute", 60, 10, 54, -3600, 0, 60, 7140},
        {"newest at :55 with S = 10: the minute after", 60, 10, 55, -3600, 0, 120, 7140},
        {"newest 62 minutes old", 60, 10, 7200 - 62 * 60, -3600, 0, 7200 - 61 * 60, 7140},
        {"newest 61 minutes old: none", 60, 10, 7200 - 61 * 60, -3600, 1, 7200 - 60 * 60, 7200 - 60 * 60},
        {"no record: from the first break time", 60, 60, INT64_MIN, 1000, 0, 1000, 7140},
        {"a later first break time wins", 60, 60, 0, 1000, 0, 1000, 7140},
    };
    for (const LastCase& c : cases) {
        SCOPED_TRACE(c.what);
        facts.interval = c.interval;
        facts.step = c.step;
        chan.hasLast = c.newest != INT64_MIN;
        chan.last = kT0 + c.newest;
        chan.first = Dt(kT0 + c.first);
        auto e = Engine();
        // FindLastBreak is called on its own, so dtFirst is given here as FillBreaks would have
        // read it.
        e->dtFirst = chan.first;
        EXPECT_EQ(e->FindLastBreak(), c.result);
        EXPECT_EQ(Sec(e->dtBegin) - kT0, c.begin);
        EXPECT_EQ(Sec(e->dtEnd) - kT0, c.end);
        // The last break is not a recorded one, so the engine keeps no break id for it.
        EXPECT_EQ(e->BreakId, -1);
    }
}

struct PickCase {
    const char* what;
    std::vector<Brk> breaks;
    int64_t first;
    int32_t id;          // chosen, -1 none
    int64_t firstAfter;  // dtFirst afterwards
};

// Walks sorted breaks: codes 2 and empty spans are passed over, code 0 ending before dtFirst is
// passed over while code 5 is still filled, and code 1 ends the walk. When the chosen break begins
// after dtFirst, dtFirst moves to its begin (0 becomes 300).
TEST_F(FillTest, WhichRecordedBreakIsChosen) {
    const PickCase cases[] = {
        {"code 2 is passed over", {{100, 200, 2, 1}, {300, 400, 0, 2}}, 0, 2, 300},
        {"an end not after the begin is passed over", {{100, 100, 0, 1}, {300, 400, 0, 2}}, 0, 2, 300},
        {"code 0 ending before dtFirst is passed over", {{100, 200, 0, 1}}, 500, -1, 500},
        {"code 5 ending before dtFirst is filled", {{100, 200, 5, 1}}, 500, 1, 500},
        {"a break beginning before dtFirst keeps its bounds", {{100, 900, 0, 3}}, 500, 3, 500},
        {"code 1 ends the walk", {{100, 200, 1, 1}, {300, 400, 0, 2}}, 0, -1, 0},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.what);
        chan.breaks = c.breaks;
        for (Brk& b : chan.breaks) {
            b.begin += kT0;
            b.end += kT0;
        }
        // Cleared so one case's calls are not mixed with the next case's.
        chan.calls.clear();
        auto e = Engine();
        e->dtFirst = Dt(kT0 + c.first);
        EXPECT_EQ(e->FindBreakToFill(), c.id);
        EXPECT_EQ(Sec(e->dtFirst) - kT0, c.firstAfter);
        if (c.id >= 0) {
            const Brk& b = *std::find_if(c.breaks.begin(), c.breaks.end(), [&](const Brk& x) { return x.id == c.id; });
            EXPECT_EQ(Sec(e->dtBegin) - kT0, b.begin);
            EXPECT_EQ(Sec(e->dtEnd) - kT0, b.end);
        } else {
            // With no break chosen, the begin is left at dtFirst.
            EXPECT_EQ(e->dtBegin, e->dtFirst);
        }
    }
}

// HIST_OK on a recorded break searches on at once: both breaks in one step,
// then the last break, and the variable is done.
TEST_F(FillTest, FilledBreaksAreFollowedByTheNextInOneStep) {
    // Two five-minute breaks with samples every 60 s give five points each, with the end excluded
    // (600 to 840, 1800 to 2040); the last break needs no read because the newest record is only a
    // minute old.
    chan.first = Dt(kT0);
    chan.breaks = {{kT0 + 600, kT0 + 900, 0, 1}, {kT0 + 1800, kT0 + 2100, 0, 2}};
    chan.hasLast = true;
    chan.last = kT0 + 7200 - 60;  // nothing old enough at the end
    Every(kT0, kT0 + 7200, 60);
    auto e = Engine();
    EXPECT_EQ(e->FillBreaks(), HIST_OK);
    EXPECT_EQ(state.done, 1);
    EXPECT_EQ(port.reads, 2);
    EXPECT_EQ(chan.filled, (std::vector<int32_t>{1, 2}));
    std::vector<std::pair<int64_t, double>> want;
    for (int64_t t = 600; t < 900; t += 60) want.emplace_back(t, t);
    for (int64_t t = 1800; t < 2100; t += 60) want.emplace_back(t, t);
    EXPECT_EQ(Put(), want);
    EXPECT_TRUE(chan.breaks.empty());
}

// A recorded break of an offering code other than 0 whose span has no
// history: filled once with HIST_OK, then the variable is done, not asked
// for it again and again.
TEST_F(FillTest, ABreakThatComesBackAfterHistOkEndsTheStep) {
    // Code 5 with no samples in its span: one read, then done rather than offered again.
    chan.first = Dt(kT0);
    chan.firstCode = 0;
    chan.breaks = {{kT0 + 100, kT0 + 200, 5, 1}};
    auto e = Engine();
    EXPECT_EQ(e->FillBreaks(), HIST_OK);
    EXPECT_EQ(port.reads, 1);
    EXPECT_EQ(state.done, 1);
}

// Only the first-break-time line and the no-data line are looked for here; both must appear with
// HistDiag 1 and neither with 0.
TEST_F(FillTest, DiagnosticLinesOnlyWithHistDiag) {
    for (int diag : {0, 1}) {
        SCOPED_TRACE(diag);
        Settings().hist_diag.Set(static_cast<uint8_t>(diag));
        log.Clear();
        chan.first = 0.0;
        chan.firstCode = 1;
        chan.hasLast = false;
        auto e = Engine();
        e->FillBreaks();
        const auto has = [&](const std::string& part) {
            for (const std::string& l : log.LogLines())
                if (l.find(part) != std::string::npos) return true;
            return false;
        };
        const bool d1 = has("GetFirstBreakTime[1](dtFirst=");
        const bool d6 = has("FindLastBreak NoData");
        EXPECT_EQ(d1, diag == 1);
        EXPECT_EQ(d6, diag == 1);
    }
}

// Every diagnostic line of the search, each from the state that calls for
// it, with its exact text, and none of them without HistDiag.
struct DiagCase {
    const char* what;
    std::function<void(FakeChan&, FakePort&, VarFillState&)> setUp;
    HistCode result;
    std::vector<std::string> lines;
};

TEST_F(FillTest, EachDiagnosticLineFromItsStateAndOnlyWithHistDiag) {
    // Now is 2020-05-31 12:00:00 UTC; a horizon reaching back to 1989-12-31 23:00:00.
    const int32_t farHorizon = (kT0 + 7200) - (kMinRefillTime - 3600);
    const DiagCase cases[] = {
        {"first break time at 1990, newest row before it",
         [](FakeChan& c, FakePort&, VarFillState&) {
             c.first = kMinDt;
             c.firstCode = 1;
             c.hasLast = true;
             c.last = kMinRefillTime - 60;
         },
         HIST_OK,
         {"DB:G,V: GetFirstBreakTime[1](dtFirst=1990-01-01 00:00:00Z) = 1",
          "DB:G,V: GetFirstBreakTime[2](dtFirst=1990-01-01 00:00:00Z) = 1",
          "DB:G,V: FindLastBreak NoData"}},
        {"a horizon before 1990",
         [&](FakeChan& c, FakePort&, VarFillState& st) {
             c.first = Dt(kT0);
             c.firstCode = 1;
             c.hasLast = true;
             c.last = kMinRefillTime - 60;
             st.firstSearch = 1;
             Settings().hist_horizon.Set(farHorizon);
         },
         HIST_OK,
         {"DB:G,V: CurrSec=2020-05-31 12:00:00Z, RefillHorizon=266605:00:00",
          "DB:G,V: FindLastBreak NoData"}},
        {"the first break time cannot be read",
         [](FakeChan& c, FakePort&, VarFillState&) {
             c.first = Dt(kT0);
             c.firstCode = 7;
         },
         HIST_ABORT,
         {"DB:G,V: GetFirstBreakTime failed (7)"}},
        {"a break without an identifier",
         [](FakeChan& c, FakePort&, VarFillState&) {
             c.first = Dt(kT0);
             c.firstCode = 0;
             c.breaks = {{kT0 + 120, kT0 + 240, 0, -5}};
         },
         HIST_ABORT,
         {"DB:G,V: FindBreakToFill failed (-5)"}},
        {"the last break filled",
         [](FakeChan& c, FakePort&, VarFillState&) {
             c.first = Dt(kT0);
             c.firstCode = 1;
             c.hasLast = true;
             c.last = kT0;
         },
         HIST_OK,
         // The first break time then stands past the newest row: no more data.
         {"DB:G,V: FillBreakFromSource NoBreak", "DB:G,V: FindLastBreak NoData"}},
        {"the history read aborted",
         [](FakeChan& c, FakePort& p, VarFillState&) {
             c.first = Dt(kT0);
             c.firstCode = 0;
             c.breaks = {{kT0 + 120, kT0 + 240, 0, 1}};
             p.code = HIST_ABORT;
         },
         HIST_ABORT,
         {"DB:G,V: FillBreakFromSource HIST_ABORT"}},
        {"a code the manager should not give",
         [](FakeChan& c, FakePort& p, VarFillState&) {
             c.first = Dt(kT0);
             c.firstCode = 0;
             c.breaks = {{kT0 + 120, kT0 + 240, 0, 1}};
             p.code = 9;
         },
         static_cast<HistCode>(9),
         {"DB:G,V: FillBreakFromSource HIST_UNKNOWN(9)"}},
    };
    // Only lines carrying one of these marks are compared, so the search's other output does not
    // affect the expectations.
    const char* const marks[] = {"GetFirstBreakTime[", "CurrSec=",         "GetFirstBreakTime failed",
                                 "FindBreakToFill failed", "FindLastBreak NoData", "FillBreakFromSource"};
    for (const DiagCase& c : cases) {
        for (int diag : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (diag ? " with HistDiag" : " without"));
            // New fakes per run, since each setUp changes them and both diag settings must start
            // alike.
            FakeChan ch;
            FakePort pt;
            VarFillState st;
            // Reset before setUp, which may set its own horizon.
            Settings().hist_horizon.Set(0);
            Settings().hist_diag.Set(static_cast<uint8_t>(diag));
            c.setUp(ch, pt, st);
            // Samples every 30 s over the two hours before now, so every case that reads has data.
            for (uint32_t t = kT0; t <= kT0 + 7200; t += 30)
                pt.history.push_back({t, 0, 0x40C0, static_cast<double>(t - kT0)});
            log.Clear();
            FILL_VAR_BREAKS e(owner.get(), facts, &pt, &ch, &st);
            EXPECT_EQ(e.FillBreaks(), c.result);
            std::vector<std::string> got;
            for (const std::string& l : log.LogLines())
                for (const char* m : marks)
                    if (l.find(m) != std::string::npos) {
                        got.push_back(l);
                        break;
                    }
            // Without HistDiag not one marked line may appear.
            EXPECT_EQ(got, diag ? c.lines : std::vector<std::string>{});
        }
    }
}

// ---- the history read ----

// The history read's lines: the request and the answer with HistDiag, each
// sample as delivered, processed and written with ExtHistDiag (which turns
// HistDiag on), none without either.
TEST_F(FillTest, TheHistoryReadsLinesWithHistDiagAndExtHistDiag) {
    // The port answers before the request returns (as the simulation does),
    // and the request's line follows the request.
    const std::vector<std::string> request = {
        "DB:G,V: HistCallback(avd=*, r=1, s=0, t=0000-00-00 00:00:00)",
        "DB:G,V: InitGetHistData(,,SNAPSHOT, Beg=2020-05-31 10:00:30Z, End=2020-05-31 10:02:30, Cycle=60,"
        " Len=5120,,)"};
    // The written line carries status 41C0, the delivered 40C0 with bit 0x0100 added, the same bit
    // the read cases check on every record.
    const std::vector<std::string> samples = {
        "DB:G,V: Hist Callback(2020-05-31 10:02:00.000Z, 40C0, 3.500000)",
        "DB:G,V: Hist Processed(2020-05-31 10:02:00Z, 40C0, 3.500000)",
        "DB:G,V: Hist Write(2020-05-31 10:02:00Z, 41C0, 3.500000)"};
    std::vector<std::string> all = request;
    all.insert(all.end(), samples.begin(), samples.end());
    const struct {
        int diag, ext;
        std::vector<std::string> want;
    } cases[] = {{0, 0, {}}, {1, 0, request}, {0, 1, all}};
    const char* const marks[] = {"InitGetHistData", "HistCallback(", "Hist Callback(", "Hist Processed(",
                                 "Hist Write("};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.diag) + "/" + std::to_string(c.ext));
        Settings().hist_diag.Set(static_cast<uint8_t>(c.diag));
        Settings().ext_hist_diag.Set(static_cast<uint8_t>(c.ext));
        FakePort pt;
        pt.history.push_back({static_cast<uint32_t>(kT0 + 120), 0, 0x40C0, 3.5});
        FakeChan ch;
        VarFillState st;
        log.Clear();
        FILL_VAR_BREAKS e(owner.get(), facts, &pt, &ch, &st);
        // A break from 10:01 to 10:03; the expected request begins 30 s before it, at 10:00:30.
        e.dtBegin = Dt(kT0 + 60);
        e.dtEnd = Dt(kT0 + 180);
        EXPECT_EQ(e.FillBreakFromSource(), HIST_OK);
        ASSERT_EQ(pt.put.size(), 1u);
        std::vector<std::string> got;
        for (std::string l : log.LogLines()) {
            bool marked = false;
            for (const char* m : marks) marked = marked || l.find(m) != std::string::npos;
            if (!marked) continue;
            // The addresses of the manager's descriptor and of the request.
            const size_t avd = l.find("avd="), r = l.find(", r=");
            // Addresses differ from run to run, so the text between "avd=" and ", r=" is replaced
            // by "*".
            if (avd != std::string::npos && r != std::string::npos) l.replace(avd + 4, r - avd - 4, "*");
            got.push_back(l);
        }
        EXPECT_EQ(got, c.want);
    }
    // HistDiag is reset by TearDown; ExtHistDiag is reset here.
    Settings().ext_hist_diag.Set(0);
}

// Without a queue the read aborts before any request, and the channel is not touched, not even to
// move the first break time.
TEST_F(FillTest, NoQueueAbortsWithoutARequest) {
    port.hasQueue = false;
    auto e = Engine();
    e->dtBegin = Dt(kT0);
    e->dtEnd = Dt(kT0 + 600);
    EXPECT_EQ(e->FillBreakFromSource(), HIST_ABORT);
    EXPECT_EQ(port.reads, 0);
    EXPECT_TRUE(chan.calls.empty());
}

struct ReadCase {
    const char* what;
    int32_t interval, step;
    uint8_t threshold;
    int64_t begin, end;  // the break, from kT0
    std::vector<Sample> samples;  // times from kT0
    int32_t code;
    std::vector<std::pair<int64_t, double>> put;  // stamps from kT0, values
    int64_t up;                                   // the first break time moved to, from kT0
    bool pastLast = false;                        // the manager delivers past the end
};

// Each grid point takes the nearest sample. In the first case, at 0 the sample at +1 beats those
// at -2 and +29, so one point (0, 2) is written; in the tie at 60 between 58 and 62, the first
// delivered wins.
TEST_F(FillTest, OneSamplePerGridPointTheNearest) {
    const uint16_t good = 0x40C0;
    const ReadCase cases[] = {
        {"09:50-10:10: 10:00 from 10:00:01", 60, 60, 0xC0, -600, 600,
         {{static_cast<uint32_t>(-2), 0, good, 1}, {1, 0, good, 2}, {29, 0, good, 3}}, -1, {{0, 2}}, 600},
        {"a tie: the first delivered", 60, 60, 0xC0, 0, 120, {{58, 0, good, 1}, {62, 0, good, 2}}, -1,
         {{60, 1}}, 120},
        {"a sample at Ge stops the loop", 60, 60, 0xC0, 0, 120, {{0, 0, good, 1}, {120, 0, good, 2}},
         HIST_CONTINUE, {{0, 1}}, 180, true},
        {"quality 0x20 under StoreAll is dropped", 60, 60, 0xFF, 0, 120,
         {{0, 0, 0x4020, 1}, {60, 0, 0x4000, 2}}, -1, {{60, 2}}, 120},
        {"no samples, HIST_OK: up to the end", 60, 60, 0xC0, 0, 600, {}, HIST_OK, {}, 600},
        {"no samples, HIST_CONTINUE: the begin's grid point", 60, 60, 0xC0, 30, 600, {}, HIST_CONTINUE, {},
         60},
        {"no samples, HIST_WAIT: the begin's grid point", 60, 60, 0xC0, 30, 600, {}, HIST_WAIT, {}, 60},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        facts.interval = c.interval;
        facts.step = c.step;
        facts.threshold = c.threshold;
        port.history.clear();
        for (Sample s : c.samples) {
            s.t += kT0;
            port.history.push_back(s);
        }
        port.code = c.code;
        port.pastLast = c.pastLast;
        port.put.clear();
        chan.ups.clear();
        // Starting first at 0 means the one FirstBreakTimeUp always moves it and the moved-to time
        // can be read from ups.
        chan.first = 0;
        auto e = Engine();
        e->BreakId = -1;
        e->dtBegin = Dt(kT0 + c.begin);
        e->dtEnd = Dt(kT0 + c.end);
        // The read returns the port's explicit code when one is given, otherwise HIST_OK.
        EXPECT_EQ(e->FillBreakFromSource(), c.code >= 0 ? c.code : HIST_OK);
        EXPECT_EQ(Put(), c.put);
        ASSERT_EQ(chan.ups.size(), 1u);
        EXPECT_EQ(Sec(chan.ups[0]) - kT0, c.up);
        for (const DBValueRecord& r : port.put) {
            // Every queued record has the source status equal to the status, bit 0x0100 set, and
            // the interval expressed in days as its period.
            EXPECT_EQ(r.Status, r.SourceStatus);
            EXPECT_EQ(r.Status & 0x0100, 0x0100);
            EXPECT_EQ(r.Period, c.interval / 86400.0);
        }
    }
}

// With interval 60 and step 10, a sample at +7 is stamped on the interval grid (kT0) and its value
// stamp on the step grid (kT0 + 10); groupMark adds 0x1000 to the status.
TEST_F(FillTest, StampsWithACoarserIntervalThanTheStep) {
    facts.interval = 60;
    facts.step = 10;
    facts.groupMark = true;
    port.history = {{static_cast<uint32_t>(kT0 + 7), 0, 0x40C0, 5}};
    auto e = Engine();
    e->dtBegin = Dt(kT0);
    e->dtEnd = Dt(kT0 + 120);
    EXPECT_EQ(e->FillBreakFromSource(), HIST_OK);
    ASSERT_EQ(port.put.size(), 1u);
    EXPECT_EQ(Sec(port.put[0].Stamp), kT0);
    EXPECT_EQ(Sec(port.put[0].ValueStamp), kT0 + 10);
    EXPECT_EQ(port.put[0].Status, 0x40C0 | 0x0100 | 0x1000);
    EXPECT_EQ(port.targets[0], 7u);
}

// A begin before the 1990 limit is asked for from kMinRefillTime itself.
TEST_F(FillTest, ABreakIn1985IsAskedFrom1990) {
    auto e = Engine();
    e->dtBegin = Dt(157766400);  // 1985-01-01
    e->dtEnd = Dt(kT0);
    EXPECT_EQ(e->FillBreakFromSource(), HIST_OK);
    ASSERT_EQ(port.windows.size(), 1u);
    EXPECT_EQ(port.windows[0].first, static_cast<uint32_t>(kMinRefillTime));
}

TEST_F(FillTest, StatusesBecomeQualitiesUnlessSimulatedOrAlreadySo) {
    struct Case {
        bool simul, qualities;
        uint16_t delivered;
        size_t put;
    };
    // 0x0000 as a manager status is good (0xC0); as a quality it is bad.
    const Case cases[] = {{false, false, 0x0000, 1}, {true, false, 0x0000, 0}, {false, true, 0x0000, 0},
                          {true, false, 0x00C0, 1}};
    for (const Case& c : cases) {
        // Packs the three fields of the case into one number for the trace.
        SCOPED_TRACE(c.delivered + 0x10000 * c.simul + 0x20000 * c.qualities);
        Settings().hist_simul.Set(c.simul ? 1 : 0);
        facts.managerQualities = c.qualities;
        port.history = {{static_cast<uint32_t>(kT0), 0, c.delivered, 1}};
        port.put.clear();
        chan.first = 0;
        auto e = Engine();
        e->dtBegin = Dt(kT0);
        e->dtEnd = Dt(kT0 + 60);
        e->FillBreakFromSource();
        EXPECT_EQ(port.put.size(), c.put);
    }
}

// A day's hole of a 1 s variable: several requests of 5120, each grid point
// exactly once.
TEST_F(FillTest, ADaysHoleOverSeveralRequests) {
    facts.interval = 1;
    facts.step = 1;
    SetArchiveSeconds(kT0 + 86400 + 7200, kT0 + 86400 + 7200);
    Every(kT0 - 10, kT0 + 86400 + 10, 1);
    chan.first = Dt(kT0);
    chan.breaks = {{kT0, kT0 + 86400, 0, 9}};
    chan.hasLast = true;
    chan.last = kT0 + 86400 + 7200;
    auto e = Engine();
    EXPECT_EQ(e->FillBreaks(), HIST_OK);
    // 86400 points at 5120 per request: 16 full requests (81920) and one more for the remaining
    // 4480, 17 in all.
    EXPECT_EQ(port.reads, 86400 / 5120 + 1);
    ASSERT_EQ(port.put.size(), 86400u);
    for (size_t i = 0; i < port.put.size(); ++i)
        ASSERT_EQ(Sec(port.put[i].Stamp), kT0 + static_cast<int64_t>(i));
    EXPECT_EQ(chan.filled, (std::vector<int32_t>{9}));
}

// ---- faults ----

// The step gives up at the stop while the manager still holds the buffers;
// the late answer writes into a request that still exists.
TEST_F(FillTest, ALateAnswerAfterTheStepGaveUpIsHarmless) {
    // The request is held, the stopper raises the stop after 100 ms, and the read returns
    // HIST_ABORT while the port still holds the buffers.
    port.answerLater = true;
    auto e = Engine();
    e->dtBegin = Dt(kT0);
    e->dtEnd = Dt(kT0 + 600);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetStopPhase(3);
    });
    EXPECT_EQ(e->FillBreakFromSource(), HIST_ABORT);
    stopper.join();
    // The engine is destroyed before the late answer, which then fills the full capacity through
    // the held pointers.
    e.reset();
    ASSERT_NE(port.heldCallback, nullptr);
    for (uint32_t i = 0; i < kHistCapacity; ++i) {
        const double v = i;
        std::memcpy(port.heldValues + 8 * i, &v, 8);
        port.heldStatuses[i] = 0xC0;
        port.heldTimes[i] = BrmenTimePair{static_cast<uint32_t>(kT0) + i, 0};
    }
    port.heldCallback(BRMEN_SLOT_HISTORY, HIST_OK, kHistCapacity, port.heldCookie, nullptr, 0);
    // A second answer to the same request is ignored.
    port.heldCallback(BRMEN_SLOT_HISTORY, HIST_OK, 1, port.heldCookie, nullptr, 0);
    // Neither answer queues a record.
    EXPECT_TRUE(port.put.empty());
}

// BreakFilled busy for ever: the retry ends at the stop, the break stays.
TEST_F(FillTest, BreakFilledBusyEndsAtTheStop) {
    // BreakFilled answers 9 on every call, so the break is never removed; the stopper waits for
    // three calls and then raises stop phase 1.
    chan.filledAnswer = 9;
    port.history = {{static_cast<uint32_t>(kT0), 0, 0x40C0, 1}};
    auto e = Engine();
    e->BreakId = 4;
    e->dtBegin = Dt(kT0);
    e->dtEnd = Dt(kT0 + 60);
    std::thread stopper([&] {
        while (chan.filledCalls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SetStopPhase(1);
    });
    // The read itself still ends with HIST_OK and its one record is queued, even though the break
    // was never marked filled.
    EXPECT_EQ(e->FillBreakFromSource(), HIST_OK);
    stopper.join();
    EXPECT_GE(chan.filledCalls.load(), 3);
    EXPECT_EQ(port.put.size(), 1u);
}

}  // namespace
