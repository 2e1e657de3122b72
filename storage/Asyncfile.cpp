/*
 * Runs one worker thread per object. Lock raises a counter under lock_ and sets the command event.
 * Execute wakes on that event, marks itself busy, runs OnCommand, then marks itself idle and sets
 * the done event. CopyFile, called from inside OnCommand, hands ProgressRoutine and this object to
 * the platform copy. Each progress report is then stored under lock_, passed to OnProgress and
 * answered with cancel or continue from cancel_.
 */
#include "storage/Asyncfile.h"

#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/SysError.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"

namespace kelda {

AsyncFile::AsyncFile(const char* name) : MyThread(name) {}

AsyncFile::~AsyncFile() {
    Shutdown();
}

// Raising cancel_ before the stop makes a copy inside OnCommand end at its next report, so
// StopAndWait does not sit through the whole copy. Setting the event wakes a thread blocked in
// Wait.
void AsyncFile::Shutdown() {
    // A copy in progress stops at its next progress report.
    cancel_.store(1);
    Stop();
    command_event_.Set();
    StopAndWait();
}

uint32_t AsyncFile::Lock() {
    MyLock guard(lock_);
    ++commands_;
    command_event_.Set();
    return commands_;
}

void AsyncFile::Cancel() {
    cancel_.store(1);
}

uint32_t AsyncFile::CommandCount() {
    MyLock guard(lock_);
    return commands_;
}

bool AsyncFile::Idle() {
    MyLock guard(lock_);
    return idle_ != 0;
}

AsyncFile::Progress AsyncFile::LastProgress() {
    MyLock guard(lock_);
    return progress_;
}

void AsyncFile::Execute() {
    while (!StopRequested()) {
        if (!command_event_.Wait(platform::kInfinite)) {
            throw std::runtime_error("AsyncFile::CommandEvent->WaitFor failed");
        }
        // The wake of a stop request is no command: subclass parts may be gone.
        if (StopRequested()) break;
        {
            MyLock guard(lock_);
            idle_ = 0;
        }
        OnCommand();
        {
            MyLock guard(lock_);
            // Cancel is cleared only after OnCommand returns, so a cancel raised during the
            // command stops that command and not the next one.
            if (!StopRequested() && StopPhase() == 0) cancel_.store(0);
            idle_ = 1;
            done_event_.Set();
        }
    }
}

bool AsyncFile::CopyFile(const std::u16string& source, const std::u16string& target) {
    {
        MyLock guard(lock_);
        progress_ = Progress{};
    }
    const uint32_t error =
        platform::CopyFileEx(platform::Utf16ToUtf8(source), platform::Utf16ToUtf8(target),
                             &AsyncFile::ProgressRoutine, this, &cancel_, 0);
    if (error != 0) {
        LogMessage(kLevelError1, "CopyFileEx(%s, %s)  Error = %s", source, target,
                   WindowsErrorText(error));
        return false;
    }
    return true;
}

uint32_t AsyncFile::ProgressRoutine(uint64_t total_size, uint64_t total_copied,
                                    uint64_t stream_size, uint64_t stream_copied,
                                    uint32_t stream_number, uint32_t reason,
                                    platform::FileDesc source, platform::FileDesc target,
                                    void* context) {
    auto* self = static_cast<AsyncFile*>(context);
    {
        MyLock guard(self->lock_);
        // The report is copied whole under lock_, so LastProgress never sees fields from two
        // different reports.
        self->progress_ = Progress{total_size,    total_copied, stream_size, stream_copied,
                                   stream_number, reason,       source,      target};
    }
    self->OnProgress();
    // cancel_ is read after OnProgress, so a Cancel raised by the hook itself already stops the
    // copy at this report.
    return self->cancel_.load() != 0 ? platform::kProgressCancel : platform::kProgressContinue;
}

}  // namespace kelda
