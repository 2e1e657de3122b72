/*
 * Tests platform::Thread and the thread helpers. Create makes a thread held at a gate, so its
 * procedure runs only after Release; Wait and Join then see it finish, and destroying an
 * unreleased Thread never runs the procedure. ProbeProc records, from inside the thread, its id,
 * stack size, name and a run count into a Probe that the test reads after Join. Further tests
 * cover system thread ids across fork, name truncation, the priority-to-nice mapping, affinity and
 * CpuSet.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The fields are written by the probed thread. stack and name are plain fields, read only after
// Join.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<uint32_t> tid{0};
    size_t stack = 0;
    std::string name;
};

void ProbeProc(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->tid.store(platform::CurrentThreadId());
    pthread_attr_t attr;
    // Read from inside the running thread, the attributes give the stack size the thread actually
    // got.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
    char name[32] = {};
    // The 32-byte buffer is larger than any thread name Linux stores, which is at most 15 bytes
    // plus the terminator.
    pthread_getname_np(pthread_self(), name, sizeof name);
    p->name = name;
    // The count is raised last, so a count of 1 means every other field is already written.
    p->runs.fetch_add(1);
}

TEST(ConcurrencyThreadTest, HeldAtGateUntilReleased) {
    Probe probe;
    platform::Thread t;
    // A 4096-byte stack is asked for. The later check against kMinThreadStack shows small requests
    // are raised to that minimum.
    ASSERT_EQ(t.Create("GateProbe", 4096, &ProbeProc, &probe), 0);
    EXPECT_NE(t.Id(), 0u);
    // While gated, the thread does not finish: Wait(30) times out and the procedure has not run.
    EXPECT_FALSE(t.Wait(30));
    EXPECT_EQ(probe.runs.load(), 0);
    t.Release();
    t.Release();  // once only
    // With the largest timeout, Wait returns true once the released procedure has ended.
    EXPECT_TRUE(t.Wait(0xFFFFFFFFu));
    t.Join();
    EXPECT_EQ(probe.runs.load(), 1);
    // The Id known before release equals the id the thread reads for itself.
    EXPECT_EQ(probe.tid.load(), t.Id());
    EXPECT_GE(probe.stack, platform::kMinThreadStack);
    EXPECT_EQ(probe.name, "GateProbe");
}

TEST(ConcurrencyThreadTest, DestroyingUnreleasedThreadSkipsProcedure) {
    Probe probe;
    {
        platform::Thread t;
        // A stack size of 0 is accepted.
        ASSERT_EQ(t.Create("Never", 0, &ProbeProc, &probe), 0);
    }
    // Destroying the Thread without Release ends it without ever calling ProbeProc.
    EXPECT_EQ(probe.runs.load(), 0);
}

// The id is the system's thread id, one per thread, and a forked child's
// thread has its own (not the one its parent's thread had).
TEST(ThreadTest, ThreadIdIsTheSystemsAlsoAfterAFork) {
    const uint32_t mine = platform::CurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(platform::CurrentThreadId(), mine);
    uint32_t other = 0;
    std::thread([&] { other = platform::CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool own = platform::CurrentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
                         platform::CurrentThreadId() != mine;
        // _exit keeps the child from running its copy of the parent's exit handlers and test
        // teardown. The exit status carries the result back.
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadTest, LongNameCutOnCharacterBoundary) {
    Probe probe;
    platform::Thread t;
    // 14 ASCII bytes then a two-byte letter: the letter does not fit in 15.
    ASSERT_EQ(t.Create("Kelda Aggregat\xC4\x85on", 0, &ProbeProc, &probe), 0);
    t.Release();
    t.Join();
    // The name is cut at 14 bytes, not 15, because 15 would split the two-byte letter.
    EXPECT_EQ(probe.name, "Kelda Aggregat");
}

TEST(ThreadTest, PriorityMapsToNiceValues) {
    // Normal maps to nice 0, lower priorities to positive nice values and higher ones to negative
    // values. Each extreme lies beyond its neighbour.
    EXPECT_EQ(platform::PriorityToNice(platform::kPriorityNormal), 0);
    EXPECT_GT(platform::PriorityToNice(platform::kPriorityIdle),
              platform::PriorityToNice(platform::kPriorityLowest));
    EXPECT_GT(platform::PriorityToNice(platform::kPriorityBelowNormal), 0);
    EXPECT_LT(platform::PriorityToNice(platform::kPriorityAboveNormal), 0);
    EXPECT_LT(platform::PriorityToNice(platform::kPriorityTimeCritical),
              platform::PriorityToNice(platform::kPriorityHighest));
}

TEST(ThreadTest, LoweringPriorityIsApplied) {
    Probe probe;
    platform::Thread t;
    ASSERT_EQ(t.Create("Nice", 0, &ProbeProc, &probe), 0);
    EXPECT_TRUE(t.SetPriority(platform::kPriorityLowest));
    // The stat file is read before Release, because the task's entry is gone once the thread ends.
    std::ifstream stat("/proc/self/task/" + std::to_string(t.Id()) + "/stat");
    std::string line;
    std::getline(stat, line);
    t.Release();
    t.Join();
    // Field 19 (after the parenthesised name) is the nice value.
    std::string rest = line.substr(line.rfind(')') + 2);
    std::istringstream in(rest);
    std::string field;
    for (int i = 3; i <= 19; ++i)
        in >> field;
    // kPriorityLowest gives nice 10.
    EXPECT_EQ(field, "10");
}

TEST(ThreadTest, ProcessAffinityIsNonEmpty) {
    uint32_t proc = 0, sys = 0;
    platform::GetProcessAffinity(&proc, &sys);
    EXPECT_NE(proc, 0u);
    EXPECT_NE(sys, 0u);
}

TEST(ThreadTest, ProcessorSetsReachBeyondThirtyTwo) {
    // 0x80000005 has bits 0, 2 and 31, so it holds 3 processors and End, one past the highest, is
    // 32.
    platform::CpuSet set = platform::CpuSet::FromMask(0x80000005u);
    EXPECT_EQ(set.Count(), 3u);
    EXPECT_EQ(set.End(), 32u);
    // Adding 40 and 200 grows the set to 5 members with End 201. Asking about 5000, far past the
    // end, just answers false.
    set.Add(40);
    set.Add(200);
    EXPECT_TRUE(set.Has(200));
    EXPECT_FALSE(set.Has(199));
    EXPECT_FALSE(set.Has(5000));
    EXPECT_EQ(set.Count(), 5u);
    EXPECT_EQ(set.End(), 201u);
    // Low32 returns only the first 32 processors, so the added ones do not show.
    EXPECT_EQ(set.Low32(), 0x80000005u);
    platform::CpuSet other;
    other.Add(40);
    other.Add(2);
    // & is intersection, and other is a subset of set in both orders.
    EXPECT_EQ(set & other, other);
    EXPECT_EQ(other & set, other);
    EXPECT_FALSE(set == other);
    EXPECT_EQ(platform::CpuSet(), platform::CpuSet::FromMask(0));
}

TEST(ThreadTest, SystemSetCountsEveryConfiguredProcessor) {
    platform::CpuSet process, system;
    platform::GetProcessCpus(&process, &system);
    // The system set counts every configured processor, not only the online ones.
    EXPECT_EQ(static_cast<long>(system.Count()), sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_FALSE(process.Empty());
    EXPECT_EQ(process & system, process);
}

TEST(ThreadTest, ThreadAffinityRoundTripsThroughTheWholeSet) {
    platform::CpuSet process, seen_all, seen_first;
    platform::GetProcessCpus(&process, nullptr);
    // A separate thread changes its own affinity, so the test thread's affinity stays as it was.
    std::thread probe([&] {
        // Processors the machine lacks are ignored by the system.
        platform::CpuSet wide = process;
        // The added processor lies 64 past the process's highest, so the set that is read back
        // equals the process set.
        wide.Add(process.End() + 64);
        EXPECT_TRUE(platform::SetCurrentThreadAffinity(wide));
        seen_all = platform::GetCurrentThreadCpus();
        platform::CpuSet first;
        // End() - 1 is the highest processor of the process set, so it is always one the process
        // may use.
        first.Add(process.End() - 1);
        EXPECT_TRUE(platform::SetCurrentThreadAffinity(first));
        seen_first = platform::GetCurrentThreadCpus();
        // An empty set is refused.
        EXPECT_FALSE(platform::SetCurrentThreadAffinity(platform::CpuSet()));
    });
    probe.join();
    EXPECT_EQ(seen_all, process);
    EXPECT_EQ(seen_first.Count(), 1u);
    EXPECT_TRUE(seen_first.Has(process.End() - 1));
}

}  // namespace
