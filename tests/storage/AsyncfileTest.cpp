#include "storage/Asyncfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "platform/CodePage.h"
#include "platform/ScopedState.h"
#include "platform/SysError.h"
#include "platform/TempDir.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

using kelda_test::TempDir;

// Waits for a command to finish are bounded, so that a lost wake fails the
// test instead of hanging the run.
constexpr uint32_t kDoneWaitMs = 60000;

bool Exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
        out.put(static_cast<char>(i * 31));
}

// A job in the manner of the backup: copies one file per command; the test
// steers it through gates.
class CopyJob : public AsyncFile {
public:
    CopyJob(std::string from, std::string to) : AsyncFile("Test AsyncFile"), from_(from), to_(to) {}
    ~CopyJob() override { Shutdown(); }

    std::atomic<int> commands{0};
    std::atomic<int> progress_calls{0};
    std::atomic<int> results_ok{0};
    std::atomic<int> results_failed{0};
    // Hold the command hook until opened.
    platform::Event command_gate{true, true};
    std::atomic<bool> command_started{false};
    // Cancel from the progress hook at this call (-1: never).
    std::atomic<int> cancel_at{-1};
    // Block the progress hook at this call until the copy is cancelled.
    std::atomic<int> block_at{-1};
    std::atomic<bool> blocked{false};
    bool copy = true;

protected:
    void OnCommand() override {
        command_started = true;
        command_gate.Wait();
        ++commands;
        if (!copy) return;
        if (CopyFile(platform::Utf8ToUtf16(from_), platform::Utf8ToUtf16(to_))) {
            ++results_ok;
        } else {
            ++results_failed;
        }
    }
    void OnProgress() override {
        const int n = progress_calls++;
        if (n == cancel_at.load()) Cancel();
        if (n == block_at.load()) {
            blocked = true;
            while (CancelFlag() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::string from_, to_;
};

void WaitUntil(const std::atomic<bool>& flag) {
    while (!flag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(AsyncfileConcurrency, CopyReportsProgressAndEndsIdle) {
    TempDir dir;
    const size_t size = platform::kCopyChunk * 3 + 1234;
    WriteFile(dir / "src", size);
    CopyJob job(dir / "src", dir / "dst");
    job.Start();
    EXPECT_TRUE(job.Idle());
    ASSERT_TRUE(job.DoneEvent().Wait(0));  // set at first; consumed here
    EXPECT_EQ(job.Lock(), 1u);
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    EXPECT_EQ(job.results_ok.load(), 1);
    EXPECT_EQ(job.progress_calls.load(), 1 + 4);  // stream start, four chunks
    const AsyncFile::Progress p = job.LastProgress();
    EXPECT_EQ(p.total_size, size);
    EXPECT_EQ(p.total_copied, size);
    EXPECT_EQ(p.reason, platform::kCallbackChunkFinished);
    EXPECT_EQ(p.stream_number, 1u);
    EXPECT_TRUE(job.Idle());
    EXPECT_EQ(std::filesystem::file_size(dir / "dst"), size);
}

TEST(AsyncfileConcurrency, CommandsPostedWhileBusyRunTheHookOnceMore) {
    TempDir dir;
    CopyJob job(dir / "src", dir / "dst");
    job.copy = false;
    job.command_gate.Reset();
    job.Start();
    job.Lock();
    WaitUntil(job.command_started);
    EXPECT_FALSE(job.Idle());
    for (int i = 0; i < 5; ++i)
        job.Lock();
    EXPECT_EQ(job.CommandCount(), 6u);
    job.command_gate.Set();
    // Two runs in all: the first, and one for the five posted meanwhile.
    while (job.commands.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    while (!job.Idle())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(job.commands.load(), 2);
    EXPECT_EQ(job.CommandCount(), 6u);
}

TEST(AsyncfileConcurrency, CancelledCopyFailsAndIsLogged) {
    TempDir dir;
    WriteFile(dir / "src", platform::kCopyChunk * 4);
    LogCapture log;
    CopyJob job(dir / "src", dir / "dst");
    job.cancel_at = 2;
    job.Start();
    ASSERT_TRUE(job.DoneEvent().Wait(0));  // set at first; consumed before the command
    job.Lock();
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    EXPECT_EQ(job.results_failed.load(), 1);
    EXPECT_FALSE(Exists(dir / "dst"));
    EXPECT_EQ(log.Count("CopyFileEx(" + (dir / "src") + ", " + (dir / "dst") +
                        ")  Error = The request was aborted."),
              1);
    // While the archive runs, the cancel is cleared after the command.
    EXPECT_EQ(job.CancelFlag(), 0);
    job.cancel_at = -1;
    job.Lock();
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    EXPECT_EQ(job.results_ok.load(), 1);
}

TEST(AsyncfileConcurrency, CancelDuringShutDownStaysRaised) {
    TempDir dir;
    WriteFile(dir / "src", platform::kCopyChunk * 2);
    CopyJob job(dir / "src", dir / "dst");
    job.cancel_at = 1;
    job.Start();
    ASSERT_TRUE(job.DoneEvent().Wait(0));
    SetStopPhase(1);
    // Running again for the next test, however this one ends.
    const kelda_test::AtScopeEnd running([] { SetStopPhase(0); });
    job.Lock();
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    EXPECT_EQ(job.CancelFlag(), 1);
    job.cancel_at = -1;
    job.Lock();  // every later copy is cancelled at once
    ASSERT_TRUE(job.DoneEvent().Wait(kDoneWaitMs));
    EXPECT_EQ(job.results_failed.load(), 2);
    EXPECT_EQ(job.results_ok.load(), 0);
}

TEST(AsyncfileConcurrency, DestructorCancelsARunningCopy) {
    TempDir dir;
    WriteFile(dir / "src", platform::kCopyChunk * 8);
    auto job = std::make_unique<CopyJob>(dir / "src", dir / "dst");
    job->block_at = 1;
    job->Start();
    job->Lock();
    WaitUntil(job->blocked);
    job.reset();  // must not hang: the cancel reaches the blocked hook
    EXPECT_FALSE(Exists(dir / "dst"));
}

TEST(AsyncfileConcurrency, NeverStartedJobEndsCleanly) {
    TempDir dir;
    CopyJob job(dir / "a", dir / "b");
    EXPECT_TRUE(job.Idle());
}

}  // namespace
