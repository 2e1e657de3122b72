/*
 * Tests a thread wrapper, a fixed-size pool of such threads, processor affinity masks and the
 * registration of thread names with a host library. Each test subclass supplies Execute as the
 * thread body. The tests drive Start, Stop, WaitFor and destruction, and use atomic counters to
 * check how often the body ran and what it saw. The pool tests rely on each thread signalling idle
 * after its body or, for Worker, after each job, and on the pool handing those signals out one at
 * a time. The affinity tests feed in masks and processor sets and compare the effective result.
 */
#include "common/Mythread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ThreadEnd.h"
#include "common/Affinity.h"
#include "hostlibs/HostLibPaths.h"
#include "hostlibs/dizudoz/dizudoz.h"
#include "platform/Library.h"

namespace {

using namespace kelda;

// Runs its body once; counts runs and whether it saw the stop request.
class OnceThread : public MyThread {
public:
    // runs is optional. With null the body counts nothing, which lets pool tests create members
    // without a counter. The pointed-to counter is not owned and must outlive the thread.
    explicit OnceThread(const char* name, std::atomic<int>* runs = nullptr)
        : MyThread(name), runs_(runs) {}
    // StopAndWait in the derived destructor ends the thread while Execute and the fields it writes
    // still exist. The Plain test below shows what the base destructor alone does.
    ~OnceThread() override { StopAndWait(); }
    void Execute() override {
        // This is read at the start of the body, so saw_stop is true only when a stop was
        // requested before the body ran, as in the Stop-on-unstarted test.
        saw_stop = StopRequested();
        if (runs_) runs_->fetch_add(1);
    }
    // Counts OnStart calls. The tests expect 1 after a real Start and 0 when the body ran only
    // because of Stop.
    void OnStart() override { starts.fetch_add(1); }
    std::atomic<bool> saw_stop{false};
    std::atomic<int> starts{0};

private:
    std::atomic<int>* runs_;
};

// Waits on its own event until stopped; signals idle after start and after
// each job, as a pool worker does. With an end counter, the counter grows
// when the worker's thread has ended.
class Worker : public MyThread {
public:
    explicit Worker(const char* name, std::atomic<int>* ends = nullptr)
        : MyThread(name), ends_(ends) {}
    ~Worker() override { StopAndWait(); }
    void Execute() override {
        // Armed from inside the body, so the mark belongs to the worker's own thread and the
        // counter grows when that thread ends.
        if (ends_) kelda_test::ArmThreadEndMark(ends_);
        // The first SetIdle makes the worker signalled right after start, so the pool's WaitAll
        // and TakeIdle can find it before any job.
        SetIdle();
        while (!StopRequested()) {
            // A failed wait, or a wake that comes with a stop request pending, ends the loop
            // instead of counting as a job. This is how the destructor's stop ends an otherwise
            // unlimited wait.
            if (!wake_.Wait(platform::kInfinite) || StopRequested()) break;
            jobs.fetch_add(1);
            // Signalling idle again after each job lets the pool hand this worker out for the next
            // one.
            SetIdle();
        }
    }
    // Wake only sets the event; the job itself is just the jobs increment in Execute.
    void Wake() override { wake_.Set(); }
    std::atomic<int> jobs{0};

private:
    std::atomic<int>* ends_;
    platform::Event wake_{false, false};
};

// The body must not run at construction: the 20 ms wait sees runs at 0 and the thread unfinished.
// Start succeeds once, and a second Start returns false without another run, so runs and starts
// both end at 1.
TEST(ConcurrencyMyThreadTest, RunsOnlyAfterStartAndStartIsOnceOnly) {
    std::atomic<int> runs{0};
    OnceThread t("Once", &runs);
    t.WaitFor(20);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(t.Finished());
    EXPECT_TRUE(t.Start());
    EXPECT_FALSE(t.Start());
    t.WaitFor(platform::kInfinite);
    EXPECT_TRUE(t.Finished());
    EXPECT_TRUE(t.Signalled());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(t.starts.load(), 1);
    EXPECT_FALSE(t.saw_stop.load());
}

// Stop on a thread that was never started still lets the body run once, with StopRequested already
// true and without OnStart, so starts stays 0.
TEST(ConcurrencyMyThreadTest, StopOnUnstartedThreadRunsBodyOnceSeeingTheRequest) {
    std::atomic<int> runs{0};
    OnceThread t("Stopped", &runs);
    t.Stop();
    t.Terminate();  // later calls do nothing
    t.WaitFor(platform::kInfinite);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(t.saw_stop.load());
    EXPECT_EQ(t.starts.load(), 0);
}

TEST(ConcurrencyMyThreadTest, BaseDestructorNeverRunsTheBodyOfAnUnstartedThread) {
    // No StopAndWait in this destructor: by the time the base destructor runs
    // the body's object is gone, so the body must not run at all.
    class Plain : public MyThread {
    public:
        explicit Plain(std::atomic<int>* runs) : MyThread("Plain"), runs_(runs) {}
        void Execute() override { runs_->fetch_add(1); }

    private:
        std::atomic<int>* runs_;
    };
    std::atomic<int> runs{0};
    { Plain t(&runs); }
    // runs stays 0: an unstarted thread is torn down without its body ever running.
    EXPECT_EQ(runs.load(), 0);
}

// The worker is heap-allocated so delete can run inside ReturnsWithin, which fails the test
// instead of hanging if the destructor never stops and joins the body.
TEST(ConcurrencyMyThreadTest, DestructorStopsAndJoinsAWaitingBody) {
    std::atomic<int> ends{0};
    auto* w = new Worker("Waiter", &ends);
    w->Start();
    // Spin until the body's first SetIdle, so the body is inside its wait loop when delete runs.
    while (!w->Signalled())
        std::this_thread::yield();
    // The body waits without limit: only the stop request ends it.
    ASSERT_TRUE(kelda_test::ReturnsWithin(kelda_test::kHangLimitMs, [w] { delete w; }));
    EXPECT_EQ(ends.load(), 1);  // the thread had ended when delete returned
}

// After all three members ran and signalled, IdleCount reports 3 without taking anything. WaitAny
// and TakeIdle each take the first still-signalled member in Add order, so P0, P1 and P2 come out
// in turn and CountSignalled ends at 0. GetThread accepts only indices 0 to 2; 3 and -1 give null.
TEST(ConcurrencyMyThreadPoolTest, WaitAnyReturnsSignalledMembersOnceInArrayOrder) {
    MyThreadPool pool(3);
    std::vector<MyThread*> members;
    for (const char* name : {"P0", "P1", "P2"}) {
        auto* t = new OnceThread(name);
        ASSERT_TRUE(pool.Add(t));
        members.push_back(t);
    }
    pool.StartAll();
    EXPECT_TRUE(pool.WaitAll(platform::kInfinite));
    EXPECT_EQ(pool.IdleCount(), 3);
    EXPECT_EQ(pool.WaitAny(), members[0]);
    EXPECT_EQ(pool.TakeIdle(), members[1]);
    EXPECT_EQ(pool.WaitAny(), members[2]);
    EXPECT_EQ(pool.CountSignalled(), 0);
    EXPECT_EQ(pool.GetThread(3), nullptr);
    EXPECT_EQ(pool.GetThread(-1), nullptr);
    EXPECT_EQ(pool.GetThread(2), members[2]);
}

// With capacity 1 the second Add returns false and B stays with the caller, who deletes it. A null
// Add is also refused, and Count stays at 1.
TEST(ConcurrencyMyThreadPoolTest, FullPoolRefusesAndCallerKeepsThread) {
    MyThreadPool pool(1);
    EXPECT_TRUE(pool.Add(new OnceThread("A")));
    auto* extra = new OnceThread("B");
    EXPECT_FALSE(pool.Add(extra));
    EXPECT_FALSE(pool.Add(nullptr));
    delete extra;
    EXPECT_EQ(pool.Count(), 1u);
}

// With no members, WaitAll succeeds at once and WaitAny and TakeIdle return null instead of
// blocking.
TEST(ConcurrencyMyThreadPoolTest, EmptyPoolWaitsReturnAtOnce) {
    MyThreadPool pool(4);
    EXPECT_TRUE(pool.WaitAll(platform::kInfinite));
    EXPECT_EQ(pool.WaitAny(), nullptr);
    EXPECT_EQ(pool.TakeIdle(), nullptr);
}

// Pool destruction stops its unstarted members. OnceThread's body then runs once, and Worker's
// loop sees the stop before its first wait, so neither hangs.
TEST(ConcurrencyMyThreadPoolTest, DestroyingPoolWithUnstartedMembersDoesNotHang) {
    std::atomic<int> runs{0};
    {
        MyThreadPool pool(2);
        pool.Add(new OnceThread("U0", &runs));
        pool.Add(new Worker("U1"));
    }
    EXPECT_EQ(runs.load(), 1);  // the stop request let the unstarted body run once
}

// Each of the 20 rounds takes a worker that has signalled idle and wakes it. The final WaitAll
// waits until both are idle again, so every dispatched job has been counted when the two jobs
// counters are summed.
TEST(ConcurrencyMyThreadPoolTest, WorkersTakeJobsAndReportIdle) {
    MyThreadPool pool(2);
    pool.Add(new Worker("W0"));
    pool.Add(new Worker("W1"));
    pool.StartAll();
    int dispatched = 0;
    for (int i = 0; i < 20; ++i) {
        MyThread* idle = pool.TakeIdle();
        ASSERT_NE(idle, nullptr);
        idle->Wake();
        ++dispatched;
    }
    EXPECT_TRUE(pool.WaitAll(platform::kInfinite));
    int jobs = 0;
    for (int i = 0; i < 2; ++i)
        jobs += static_cast<Worker*>(pool.GetThread(i))->jobs.load();
    EXPECT_EQ(jobs, dispatched);
}

// WaitAll(30) fails while the unstarted worker has never signalled. After Start, its first SetIdle
// lets WaitAll succeed.
TEST(ConcurrencyMyThreadPoolTest, WaitAllTimesOutWhileAMemberIsBusy) {
    MyThreadPool pool(1);
    auto* w = new Worker("Busy");
    pool.Add(w);
    EXPECT_FALSE(pool.WaitAll(30));  // never started, never signalled
    w->Start();
    EXPECT_TRUE(pool.WaitAll(platform::kInfinite));
}

// The fixture loads the host library by name and resolves three exported functions into count_,
// name_ and absent_. TearDown calls absent_(0) so a test that set it to 1 does not carry that into
// later tests.
class DizudozTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddHostLibDirs();
        lib_ = platform::LoadLibraryByName("DiZuDoz");
        ASSERT_NE(lib_, nullptr) << "libdizudoz.so not found";
        count_ = reinterpret_cast<uint32_t (*)()>(
            platform::GetLibrarySymbol(lib_, "DIZUDOZ_ThreadCount"));
        name_ = reinterpret_cast<int (*)(uint32_t, char*, uint32_t)>(
            platform::GetLibrarySymbol(lib_, "DIZUDOZ_ThreadName"));
        absent_ =
            reinterpret_cast<void (*)(int)>(platform::GetLibrarySymbol(lib_, "DIZUDOZ_SetAbsent"));
        // Asserting in SetUp stops the test before a null function pointer could be called.
        ASSERT_TRUE(count_ && name_ && absent_);
    }
    void TearDown() override {
        // absent_ is guarded because SetUp may have failed before it was resolved.
        if (absent_) absent_(0);
        platform::FreeLibraryHandle(lib_);
    }
    void* lib_ = nullptr;
    uint32_t (*count_)() = nullptr;
    int (*name_)(uint32_t, char*, uint32_t) = nullptr;
    void (*absent_)(int) = nullptr;
};

// Registration happens at construction, not at Start. Before the thread runs, name_ returns 1 with
// the given name and count_ is one higher. After the body has ended, name_ returns 0 and count_ is
// back to its earlier value.
TEST_F(DizudozTest, ThreadIsRegisteredWhileItLivesAndUnregisteredAtItsEnd) {
    uint32_t before = count_();
    OnceThread t("Kelda Registered");
    char name[64];
    ASSERT_EQ(name_(t.ThreadId(), name, sizeof name), 1);
    EXPECT_STREQ(name, "Kelda Registered");
    EXPECT_EQ(count_(), before + 1);
    t.Start();
    t.WaitFor(platform::kInfinite);
    EXPECT_EQ(name_(t.ThreadId(), name, sizeof name), 0);
    EXPECT_EQ(count_(), before);
}

// With absent_(1), construction still succeeds and registers nothing, and the body runs normally.
TEST_F(DizudozTest, AbsentLibraryIsNoError) {
    absent_(1);
    uint32_t before = count_();
    std::atomic<int> runs{0};
    OnceThread t("Unregistered", &runs);
    EXPECT_TRUE(t.Created());
    EXPECT_EQ(count_(), before);
    t.Start();
    t.WaitFor(platform::kInfinite);
    EXPECT_EQ(runs.load(), 1);
}

// Every case fits this rule: wanted is ANDed with the process mask, and an empty result falls back
// to the first processor. For example, 0x10 & 0x0F = 0 gives 0x01, 0xFFFFFFFE & 0x01 = 0 gives
// 0x01, and 0xFFFFFFFE & 0x0F gives 0x0E. CountCpus counts set bits, so 0xF0F0 gives 8.
TEST(AffinityTest, EffectiveMaskFallsBackToFirstProcessor) {
    struct Case {
        uint32_t wanted, process, effective;
    } cases[] = {{0xFFFFFFFFu, 0x0F, 0x0F},
                 {1, 0x0F, 1},
                 {0xFFFFFFFEu, 0x0F, 0x0E},
                 {0xFFFFFFFEu, 0x01, 0x01},
                 {0x10, 0x0F, 0x01}};
    for (const Case& c : cases) {
        AffinityMask m;
        m.InitWithProcessMask(c.wanted, c.process, 0xFF);
        EXPECT_EQ(m.Effective(), c.effective) << c.wanted << " " << c.process;
    }
    EXPECT_EQ(AffinityMask::CountCpus(0), 0u);
    EXPECT_EQ(AffinityMask::CountCpus(0xF0F0u), 8u);
    EXPECT_EQ(AllCpus().Effective(), AllCpus().ProcessMask());
}

// A machine with more than 32 processors: "all" and "all but the first" keep
// every processor of the process, not the first 32.
TEST(AffinityTest, WideProcessorSetsAreUsedWhole) {
    // Builds a CpuSet from inclusive processor ranges.
    auto cpus = [](std::initializer_list<std::pair<size_t, size_t>> ranges) {
        platform::CpuSet set;
        for (auto [first, last] : ranges)
            for (size_t cpu = first; cpu <= last; ++cpu)
                set.Add(cpu);
        return set;
    };
    const platform::CpuSet machine = cpus({{0, 95}});
    struct Case {
        uint32_t wanted;
        platform::CpuSet process, effective;
    } cases[] = {
        {0xFFFFFFFFu, cpus({{0, 95}}), cpus({{0, 95}})},
        {0xFFFFFFFEu, cpus({{0, 95}}), cpus({{1, 95}})},
        {1, cpus({{0, 95}}), cpus({{0, 0}})},
        {0xFFFFFFFFu, cpus({{0, 3}, {40, 47}, {90, 90}}), cpus({{0, 3}, {40, 47}, {90, 90}})},
        {0xFFFFFFFEu, cpus({{0, 0}, {64, 70}}), cpus({{64, 70}})},
        {0x7FFFFFFFu, cpus({{0, 95}}), cpus({{0, 30}})},  // bit 31 clear: none from 31 on
        {0x10, cpus({{40, 47}}), cpus({{0, 0}})},         // nothing left: processor 0
    };
    // Bit 0 of wanted decides processor 0, and bit 31 decides every processor from 31 on. So
    // 0xFFFFFFFE keeps 64 to 70 while 0x7FFFFFFF stops at 30, and an empty result again falls back
    // to processor 0. Each case checks the full set, its low 32 bits through Effective, and that
    // both counts agree.
    for (const Case& c : cases) {
        AffinityMask m;
        m.InitWithProcessCpus(c.wanted, c.process, machine);
        EXPECT_EQ(m.EffectiveCpus(), c.effective) << std::hex << c.wanted;
        EXPECT_EQ(m.Effective(), c.effective.Low32()) << std::hex << c.wanted;
        EXPECT_EQ(AffinityMask::CountCpus(m.EffectiveCpus()), c.effective.Count());
    }
}

// Probe records the processor set from inside its own body. A default thread runs on all of the
// process's processors. ApplyAffinity2, called before Start, makes the thread run on OtherCpus's
// effective set instead.
TEST(ConcurrencyAffinityTest, AppliedMaskIsTheThreadsMask) {
    class Probe : public MyThread {
    public:
        Probe() : MyThread("Affinity") {}
        ~Probe() override { StopAndWait(); }
        void Execute() override { cpus = platform::GetCurrentThreadCpus(); }
        platform::CpuSet cpus;
    };
    {
        Probe probe;  // every thread starts on all processors of the process
        probe.Start();
        probe.WaitFor(platform::kInfinite);
        EXPECT_EQ(probe.cpus, AllCpus().EffectiveCpus());
        EXPECT_EQ(probe.cpus, AllCpus().ProcessCpus());
    }
    Probe probe;
    EXPECT_TRUE(probe.ApplyAffinity2());
    probe.Start();
    probe.WaitFor(platform::kInfinite);
    EXPECT_EQ(probe.cpus, OtherCpus().EffectiveCpus());
}

}  // namespace

// WaitAnyFor returns null when no member becomes idle in time, and an unstarted member is never
// idle. After the member runs, one call takes its idle flag and the next finds nothing. An empty
// pool returns null even with an unlimited wait.
TEST(ConcurrencyMyThreadPoolTest, SlicedWaitGivesUpWhileNoMemberIsIdle) {
    MyThreadPool pool(2);
    auto* t = new OnceThread("S0");
    ASSERT_TRUE(pool.Add(t));
    EXPECT_EQ(pool.WaitAnyFor(0), nullptr);  // not started: not idle
    EXPECT_EQ(pool.WaitAnyFor(20), nullptr);
    pool.StartAll();
    EXPECT_TRUE(pool.WaitAll(platform::kInfinite));
    EXPECT_EQ(pool.WaitAnyFor(platform::kInfinite), t);
    EXPECT_EQ(pool.WaitAnyFor(20), nullptr);  // its flag was taken
    MyThreadPool empty(1);
    EXPECT_EQ(empty.WaitAnyFor(platform::kInfinite), nullptr);
}
