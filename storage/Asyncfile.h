// AsyncFile: a worker thread that carries out one file command at a time for
// its owner and reports the progress of a file copy while it runs. The class
// does nothing on a command itself: a subclass (the backup job) puts its step
// into OnCommand and follows a copy through OnProgress.
//
// Commands are not queued: any number posted while one runs lead to exactly
// one more run of OnCommand after it; the counter still counts every post.
// A cancel stops a running copy at its next progress report; it is cleared
// after a command only while the archive runs (stop phase 0), so a cancel
// raised during shut-down holds for every later command.
//
// Lifecycle: the thread is made held and runs after Start() (called by the
// owner once the object, subclass included, is whole). A subclass calls
// Shutdown() first thing in its destructor, before its own members go.
//
// Thread safety: Lock, Cancel and the readers from any thread; CopyFile on
// the object's own thread, from OnCommand.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/Mythread.h"
#include "platform/File.h"
#include "platform/Sync.h"
#include "storage/KelEnv.h"

namespace kelda {

class AsyncFile : public MyThread {
public:
    // The last progress report of a copy.
    struct Progress {
        uint64_t total_size = 0;
        uint64_t total_copied = 0;
        uint64_t stream_size = 0;
        uint64_t stream_copied = 0;
        uint32_t stream_number = 0;
        uint32_t reason = 0;
        platform::FileDesc source = platform::kInvalidFile;
        platform::FileDesc target = platform::kInvalidFile;
    };

    explicit AsyncFile(const char* name);
    ~AsyncFile() override;

    // Posts a command: raises the counter, wakes the thread; the new counter.
    uint32_t Lock();
    // Asks a running copy to stop.
    void Cancel();
    // Copies a file with progress; blocks until the copy ends. On failure
    // logs "CopyFileEx(%s, %s)  Error = %s" at level 1 and answers false.
    bool CopyFile(const std::u16string& source, const std::u16string& target);

    uint32_t CommandCount();
    bool Idle();
    int32_t CancelFlag() const { return cancel_.load(); }
    Progress LastProgress();
    // Set when a command has been carried out (auto-reset, set at first).
    platform::Event& DoneEvent() { return done_event_; }

protected:
    // The command hook and the progress hook; empty here.
    virtual void OnCommand() {}
    virtual void OnProgress() {}
    // Cancels, ends the thread and waits for it.
    void Shutdown();

    void Execute() override;
    void Wake() override { command_event_.Set(); }

private:
    static uint32_t ProgressRoutine(uint64_t total_size, uint64_t total_copied,
                                    uint64_t stream_size, uint64_t stream_copied,
                                    uint32_t stream_number, uint32_t reason,
                                    platform::FileDesc source, platform::FileDesc target,
                                    void* context);

    KeldaCriticalSection lock_{"AsyncFile", 0};
    platform::Event command_event_{false, false};
    platform::Event done_event_{false, true};
    uint32_t commands_ = 0;
    uint8_t idle_ = 1;
    std::atomic<int32_t> cancel_{0};
    Progress progress_;
};

}  // namespace kelda
