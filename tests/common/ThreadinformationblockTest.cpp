/*
 * Tests call-stack reports and wait-chain reports through the log hook. CollectHook gathers each
 * line and level into shared vectors, and HookTest installs it before each test and removes it
 * after. ReportCallStack must write the title, then "  at #n" frames at level 0x4002, or to stderr
 * when no hook is set. A lock's long hold reaches the hook through ReportTimeout. FakeChain
 * replays a fixed node list so ReportChain's text, return value and OnThread calls can be checked
 * exactly. A real blocked thread checks the live traversal.
 */
#include "common/Threadinformationblock.h"
#include "common/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LockWaiter.h"
#include "platform/ProcessInfo.h"
#include "common/Log.h"
#include "common/Mycriticalsection.h"
#include "platform/Clock.h"
#include "platform/StackTrace.h"
#include "platform/Thread.h"

namespace {

using namespace kelda;

// These are shared between the hook and the test body, guarded by g_lines_mutex.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
std::vector<uint16_t> g_levels;

void CollectHook(uint16_t level, const char* format, va_list args) {
    // The hook must be handed "%s" and the text as its argument.
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    // The text must arrive only as the argument of "%s", so percent signs in it are never read as
    // a format.
    ASSERT_STREQ(format, "%s");
    g_lines.push_back(va_arg(args, const char*));
    g_levels.push_back(level);
}

class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        g_levels.clear();
        SetLogHook(&CollectHook);
    }
    void TearDown() override { SetLogHook(nullptr); }
};

// noinline keeps the function in its own frame, so the stack has a frame inside the test program.
__attribute__((noinline)) void KeldaStackMarkerFunction() {
    ReportCallStack("Stack of 50% of a test");
}

TEST_F(HookTest, CallStackReportWritesTitleThenFramesAtLevel4002) {
    KeldaStackMarkerFunction();
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "Stack of 50% of a test");
    EXPECT_EQ(g_lines[1].rfind("  at #0 ", 0), 0u);
    bool found = false;
    for (const std::string& line : g_lines)
        found = found || line.find("test_common") != std::string::npos;
    EXPECT_TRUE(found) << "the test program is among the frames' modules";
    // Both the title and every frame line go out at level 0x4002.
    for (uint16_t level : g_levels)
        EXPECT_EQ(level, 0x4002);
}

TEST(CallStackTest, DemanglesCppNamesAndKeepsOthers) {
    EXPECT_EQ(platform::Demangle("_ZN8platform17CaptureStackTraceEii"),
              "platform::CaptureStackTrace(int, int)");
    EXPECT_EQ(platform::Demangle("qsort"), "qsort");
    // A null name gives an empty string, and a plain C name passes through unchanged.
    EXPECT_EQ(platform::Demangle(nullptr), "");
    // Exported functions of shared libraries carry their names.
    std::vector<std::string> lines = platform::CaptureStackTrace(0, 64);
    bool named = false;
    for (const std::string& line : lines)
        named = named || line.find("!") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(HookTest, HookLineWithPercentSignsArrivesUnchanged) {
    // %n and %s here are plain text; passing them as a format would read missing arguments.
    LogHookLine("100% %s %d %n");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "100% %s %d %n");
}

TEST(CallStackTest, NoHookGoesToStderr) {
    SetLogHook(nullptr);
    testing::internal::CaptureStderr();
    ReportCallStack("nobody listens");
    std::string err = testing::internal::GetCapturedStderr();
    // Without a hook, the title and frames go to stderr, each line ending in a newline.
    EXPECT_EQ(err.rfind("nobody listens\n  at #0 ", 0), 0u) << err;
}

// A lock whose report carries the call stack, as the archive's locks do.
class ReportingSync : public MySync {
public:
    // The last argument is the hold limit in ms.
    explicit ReportingSync(uint32_t limit) : MySync("DataCS", 0, 0, limit) {}
    void ReportTimeout(const std::string& text, uint32_t held, uint32_t) override {
        // The text handed in is the lock's name, as the "DataCS held 1001 ms" line shows.
        ReportCallStack(text + " held " + std::to_string(held) + " ms");
    }
};

TEST_F(HookTest, LongHoldIsReportedWithTheCallStack) {
    platform::TestClock clock(0, 1);
    ReportingSync lock(1000);
    lock.Lock();
    clock.Advance(1000);
    lock.Unlock();
    // A hold of exactly the 1000 ms limit is not reported; only 1001 is.
    EXPECT_TRUE(g_lines.empty());
    lock.Lock();
    clock.Advance(1001);
    lock.Unlock();
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "DataCS held 1001 ms");
    EXPECT_EQ(g_lines[1].rfind("  at #0 ", 0), 0u);
}

// Replays a given chain instead of the lock waits.
class FakeChain : public WaitChainTraversal {
public:
    std::vector<Node> nodes;
    bool cycle = false;
    int error = 0;
    std::string out;
    std::vector<uint32_t> threads;
    int Output(const std::string& text) override {
        out += text;
        return 0;
    }
    int OnThread(uint32_t id) override {
        threads.push_back(id);
        return 0;
    }

protected:
    // GetChain ignores the thread id and returns the stored nodes, cycle flag and error code.
    int GetChain(uint32_t, std::vector<Node>* n, bool* c) override {
        *n = nodes;
        *c = cycle;
        return error;
    }
};

WaitChainTraversal::Node ThreadNode(uint32_t id, bool blocked, uint32_t pid = 0) {
    WaitChainTraversal::Node n;
    n.thread_id = id;
    n.blocked = blocked;
    n.process_id = pid;
    return n;
}

WaitChainTraversal::Node ObjectNode(uint32_t type, const char* name, bool abandoned = false) {
    WaitChainTraversal::Node n;
    n.is_thread = false;
    n.object_type = type;
    n.object_name = name;
    n.abandoned = abandoned;
    return n;
}

TEST(WaitChainTest, SingleRunningThread) {
    FakeChain chain;
    chain.nodes = {ThreadNode(42, false)};
    // ReportChain answers the last thread shown, here 42. A running thread gets no OnThread call.
    EXPECT_EQ(chain.ReportChain(42), 42u);
    EXPECT_EQ(chain.out, "Wait chain #42 Running\n");
    EXPECT_TRUE(chain.threads.empty());
}

TEST(WaitChainTest, TwentyNodesShowSixteenAndTheExcess) {
    FakeChain chain;
    for (uint32_t i = 0; i < 10; ++i) {
        chain.nodes.push_back(ThreadNode(100 + i, true));
        chain.nodes.push_back(ObjectNode(kWaitCriticalSection, "L"));
    }
    // Twenty nodes are cut to the first 16, which are 8 thread and object pairs, plus "4 more
    // nodes". The answer is 107, the last thread shown, and each of the 8 blocked threads gets an
    // OnThread call.
    EXPECT_EQ(chain.ReportChain(100), 107u);
    std::string expected = "Wait chain ";
    for (uint32_t i = 0; i < 8; ++i)
        expected += (i ? " -> #" : "#") + std::to_string(100 + i) + " Blocked -> CriticalSection L";
    expected += " -> 4 more nodes\n";
    EXPECT_EQ(chain.out, expected);
    EXPECT_EQ(chain.threads.size(), 8u);
}

TEST(WaitChainTest, CycleObjectFormsAndForeignThreads) {
    FakeChain chain;
    chain.cycle = true;
    chain.nodes = {ThreadNode(1, true), ObjectNode(kWaitMutex, "M", true),
                   ThreadNode(7, false, 99999), ObjectNode(25, ""), ThreadNode(2, true)};
    // A cycle starts the line with "Deadlock !" instead of "Wait chain". A nonzero process id
    // prefixes the thread as "#99999:#7". Object type 25 with an empty name prints "Unknown". The
    // answer is thread 2, the last one, and OnThread runs only for blocked threads 1 and 2.
    EXPECT_EQ(chain.ReportChain(1), 2u);
    EXPECT_EQ(chain.out,
              "Deadlock ! #1 Blocked -> Mutex Abandoned M -> #99999:#7 Running -> Unknown -> #2 "
              "Blocked\n");
    EXPECT_EQ(chain.threads, (std::vector<uint32_t>{1, 2}));
}

TEST(WaitChainTest, FailureIsReportedAndAnswersZero) {
    FakeChain chain;
    chain.error = 0x57;
    // A GetChain error prints the thread and the code in hex and answers 0.
    EXPECT_EQ(chain.ReportChain(9), 0u);
    EXPECT_EQ(chain.out, "#9 WCT Error 0x57\n");
}

class CollectingChain : public WaitChainTraversal {
public:
    std::string out;
    int Output(const std::string& text) override {
        out += text;
        return 0;
    }
};

TEST(ConcurrencyWaitChainTest, BlockedThreadChainNamesLockAndOwner) {
    MyCriticalSection lock("FileCS", 0, 0);
    lock.Lock();
    LockWaiter waiter(lock);
    CollectingChain chain;
    // The traversal must be opened before any chain is asked for.
    chain.Open();
    EXPECT_TRUE(chain.IsOpen());
    uint32_t me = platform::CurrentThreadId();
    // The waiter is blocked on the lock this thread holds, so this thread is both the chain's end
    // and the answer.
    EXPECT_EQ(chain.BlockingThread(waiter.Id()), me);
    EXPECT_EQ(chain.out, "Wait chain #" + std::to_string(waiter.Id()) +
                             " Blocked -> CriticalSection FileCS -> #" + std::to_string(me) +
                             " Running\n");
    lock.Unlock();
    waiter.Join();
    // Ended threads are not reported. The system may already have given the
    // ended thread's number to a new thread of this process (the sanitizers'
    // own threads, the log's): then that thread is the one asked about.
    if (!platform::ThreadAlive(waiter.Id())) {
        EXPECT_EQ(chain.ReportThread(waiter.Id()), 0u);
    }
}

}  // namespace
