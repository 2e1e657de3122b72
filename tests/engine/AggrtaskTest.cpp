// The aggregation manager: worker count, the priority queue, the hand-on of
// variables to idle workers, the first-pass messages and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadEnd.h"
#include "engine/Aggrtask.h"
#include "engine/Settings.h"
#include "platform/Format.h"
#include "platform/ScopedState.h"
#include "storage/KelEnv.h"
#include "texts/Txt.h"
#include "variables/VarDeza.h"
#include "variables/VarFixture.h"

namespace {

using namespace kelda;

// What the workers were given, in order.
struct Refreshes {
    std::mutex lock;
    std::vector<VAR*> order;
    std::atomic<int> busy{0};
    std::atomic<bool> hold{false};  // refreshes wait while set (bounded)
    std::vector<VAR*> Order() {
        std::lock_guard<std::mutex> g(lock);
        return order;
    }
    int Count(VAR* v) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(std::count(order.begin(), order.end(), v));
    }
};
Refreshes* g_seen = nullptr;

void Record(VAR* var, void* buffer, int32_t capacity) {
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(capacity, 1000);
    g_seen->busy.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(g_seen->lock);
        g_seen->order.push_back(var);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_seen->hold.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    var->SetDezaState(2);
    g_seen->busy.fetch_sub(1);
}

template <class F>
bool WaitUntil(F done, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class AggrTaskTest : public var_test::VarTest {
protected:
    AggrTaskTest() {
        g_seen = &seen;
        previous_ = SetAggregateRefresher(&Record);
        SetFirstAggregationPassDone(false);
        group_ = Group("G");
    }
    ~AggrTaskTest() override {
        for (VAR* v : withAggregates_) v->SetDezaCollection(nullptr);
        SetAggregateRefresher(previous_);
        SetFirstAggregationPassDone(false);
        g_seen = nullptr;
    }
    // A variable of the default kind; with aggregates unless told otherwise.
    VAR* Var(const std::u16string& name, bool aggregates = true, char mode = 'W') {
        VAR* v = Make(group_, name, 'D', mode);
        if (aggregates) {
            v->SetDezaCollection(&collection_);
            withAggregates_.push_back(v);
        }
        return v;
    }
    std::string Progress(uint32_t done, uint32_t of) {
        return platform::FormatA(texts::MsgA(324), done, of);
    }

    Refreshes seen;
    int collection_ = 0;
    GRP* group_ = nullptr;
    std::vector<VAR*> withAggregates_;
    AggregateRefresher previous_ = nullptr;
};

TEST(AggrWorkers, CountFromProcessorsAndKeywords) {
    const struct {
        int32_t cpus, threads;
        bool onProc0;
        int32_t workers, first;
    } cases[] = {
        {1, 0, false, 1, 0},  // one processor: forced onto it
        // "AggregateOnProc0" off: one processor is left to the rest.
        {8, 0, false, 7, 1},  {8, 0, true, 8, 0}, {8, 3, false, 3, 1},
        {8, 3, true, 3, 0},   {2, 0, false, 1, 1}, {64, 0, false, 31, 1},
        {1, 5, false, 5, 0},
    };
    for (const auto& c : cases) {
        int32_t first = -1;
        AggrOptions o;
        o.cpus = c.cpus;
        o.threads = c.threads;
        o.onProc0 = c.onProc0;
        EXPECT_EQ(AggregationWorkers(o, &first), c.workers) << c.cpus << " " << c.threads;
        EXPECT_EQ(first, c.first) << c.cpus << " " << c.threads;
    }
}

// Without keywords "AggregateOnProc0" is on (its configured default): eight
// processors give eight workers, numbered from 0.
TEST(AggrWorkers, NoKeywordsUseEveryProcessor) {
    RestoreSettingsForTest();
    AggrOptions o;
    o.cpus = 8;
    o.threads = Settings().aggregate_threads.Get();
    o.onProc0 = Settings().aggregate_on_proc0.Get() != 0;
    int32_t first = -1;
    EXPECT_EQ(AggregationWorkers(o, &first), 8);
    EXPECT_EQ(first, 0);
}

TEST_F(AggrTaskTest, PoolIsBuiltWithNamedWorkers) {
    AggrOptions o;
    o.cpus = 4;
    o.onProc0 = false;  // the workers count from 1
    DezaTask task(o);
    ASSERT_EQ(task.WorkerCount(), 3);
    ASSERT_EQ(task.Pool()->Count(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(task.Pool()->GetThread(i)->Name(), "Kelda Aggregation " + std::to_string(i + 1));
}

TEST_F(AggrTaskTest, OnlyVariablesWithAggregatesAreQueuedOnce) {
    VAR* a = Var(u"A");
    VAR* b = Var(u"B");
    VAR* none = Var(u"N", false);
    AggrOptions o;
    o.cpus = 2;
    DezaTask task(o);
    DataLock lock;
    task.Request(b);
    task.Request(none);
    task.Request(a);
    task.Request(b);
    EXPECT_TRUE(task.Queued(a));
    EXPECT_FALSE(task.Queued(none));
    EXPECT_EQ(task.PopQueued(), b);
    EXPECT_EQ(task.PopQueued(), a);
    EXPECT_EQ(task.PopQueued(), nullptr);
    EXPECT_FALSE(task.Queued(a));
}

// One worker, so the order of the refreshes is the order of the hand-on: the
// requested variable first, then the registry by name; read-only variables
// and those without aggregates never; a variable aggregated before the first
// pass waits for the next pass.
TEST_F(AggrTaskTest, ConcurrencyFirstPassServesRequestsFirstAndReportsOnce) {
    VAR* a = Var(u"A");
    VAR* b = Var(u"B");
    VAR* c = Var(u"C");
    VAR* d = Var(u"D");
    VAR* ro = Var(u"R", true, 'R');
    VAR* plain = Var(u"P", false);
    c->SetDezaState(2);  // aggregated once already
    AggrOptions o;
    o.cpus = 1;
    o.pauseMs = 5;
    DezaTask task(o);
    {
        DataLock lock;
        task.Request(d);
        task.Request(ro);
    }
    std::thread manager([&] { task.ExecuteTask(); });
    // Stopped and joined however the test ends: a failed check returns at once.
    const kelda_test::AtScopeEnd end_manager([&] {
        if (!manager.joinable()) return;
        task.Stop();
        manager.join();
    });
    ASSERT_TRUE(WaitUntil([] { return FirstAggregationPassDone(); }));
    auto first = seen.Order();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], d);
    EXPECT_EQ(first[1], a);
    EXPECT_EQ(first[2], b);
    // Later passes refresh every aggregated variable again, c too.
    ASSERT_TRUE(WaitUntil([&] { return seen.Count(c) >= 1 && seen.Count(a) >= 2; }));
    task.Stop();
    task.Stop();
    manager.join();
    EXPECT_TRUE(task.Finished());
    EXPECT_EQ(task.Pool(), nullptr);  // gone with the loop
    EXPECT_EQ(seen.Count(ro), 0);
    EXPECT_EQ(seen.Count(plain), 0);
    EXPECT_EQ(log.Count(std::string(texts::MsgA(323))), 1);
    EXPECT_EQ(log.Count(Progress(4, 4)), 1);  // at its end
    EXPECT_EQ(log.Count("DezaTask finished"), 1);
    // Once the first pass is complete, minute steps report nothing more.
    EXPECT_TRUE(task.Statistics(false));
    EXPECT_EQ(log.Count(Progress(4, 4)), 1);
}

TEST_F(AggrTaskTest, ProgressAtEveryMinuteStepWhileTheFirstPassRuns) {
    Var(u"A");
    Var(u"B");
    AggrOptions o;
    o.cpus = 2;
    DezaTask task(o);
    EXPECT_FALSE(task.Statistics(false));
    EXPECT_FALSE(task.Statistics(true));  // no line: not complete, not a minute step
    EXPECT_FALSE(task.Statistics(false));
    EXPECT_EQ(log.Count(Progress(0, 2)), 2);
    EXPECT_EQ(log.Count(std::string(texts::MsgA(323))), 0);
}

TEST_F(AggrTaskTest, NoVariablesWithAggregatesCompletesAtTheFirstStep) {
    AggrOptions o;
    o.cpus = 2;
    DezaTask task(o);
    EXPECT_TRUE(task.Statistics(true));
    EXPECT_TRUE(task.Statistics(true));
    EXPECT_EQ(log.Count(std::string(texts::MsgA(323))), 1);
    EXPECT_EQ(log.Count(Progress(0, 0)), 1);
}

// Every worker busy and the manager waiting for one: the stop (repeated, as
// the library stop does) ends the wait, and the manager thread joins the
// workers once their jobs end.
TEST_F(AggrTaskTest, ConcurrencyStopWhileEveryWorkerIsBusy) {
    for (const char16_t* n : {u"A", u"B", u"C", u"D", u"E"}) Var(n);
    seen.hold.store(true);
    AggrOptions o;
    o.cpus = 3;  // two workers
    o.pauseMs = 5;
    AggregationManager manager(o);
    // A failed check returns at once, the jobs still held: they are let go
    // before the manager's end waits for them.
    const kelda_test::AtScopeEnd let_go([&] { seen.hold.store(false); });
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(WaitUntil([&] { return seen.busy.load() == 2; }));
    ASSERT_NE(CurrentDezaTask(), nullptr);
    EXPECT_EQ(CurrentDezaTask()->Pool()->IdleCount(), 0);
    for (int i = 0; i < 3; ++i) {
        manager.RequestStop();
        EXPECT_FALSE(manager.Wait(20));  // the jobs still run: nothing was torn down
    }
    EXPECT_EQ(seen.busy.load(), 2);
    seen.hold.store(false);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        manager.RequestStop();
        ended = manager.Wait(100);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(CurrentDezaTask(), nullptr);
    EXPECT_EQ(seen.Order().size(), 2u);  // nothing was handed on after the stop
}

// The wake a worker gives after each job does not cut the pause before a
// pass short (else the manager would walk the registry without rest); a stop
// does.
TEST_F(AggrTaskTest, ConcurrencyWorkerWakesKeepThePauseAndAStopEndsIt) {
    VAR* a = Var(u"A");
    AggrOptions o;
    o.cpus = 2;
    o.pauseMs = 600000;
    DezaTask task(o);
    std::thread manager([&] { task.ExecuteTask(); });
    for (int i = 0; i < 100; ++i) {
        task.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(seen.Count(a), 0);
    task.Stop();
    manager.join();
    EXPECT_TRUE(task.Finished());
    EXPECT_EQ(seen.Count(a), 0);
}

TEST_F(AggrTaskTest, ConcurrencyStopBeforeTheManagerRuns) {
    AggrOptions o;
    o.cpus = 2;
    AggregationManager manager(o);
    manager.RequestStop();
    ASSERT_TRUE(manager.Start());
    EXPECT_TRUE(manager.Wait(20000));
    EXPECT_EQ(CurrentDezaTask(), nullptr);
}

}  // namespace
