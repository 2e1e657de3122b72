// The synchronisation job of a "Synchro" definition: its own driver object
// for each of the two databases and one thread ("Kelda Database
// Synchronization <source>-><target>") that runs one cycle each time the
// definition falls due, asking the target's driver to bring itself up to
// date from the source's, and logs the start and end of the cycle (messages
// 203, 204) and, at each due step, the progress (205).
//
// Thread safety: Wake, LogStart (the progress line) and Stop may come from
// other threads while a cycle runs; the driver's counting and cancel calls
// allow that. The destructor cancels a running cycle and waits until the
// thread has ended before the drivers go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Mythread.h"
#include "engine/Bkup.h"
#include "include/brdb.h"
#include "platform/Sync.h"

namespace kelda {

class DBSynchro : public DbSynchroJob {
public:
    // Loads both drivers on the calling thread and makes the thread, held at
    // its start gate.
    explicit DBSynchro(BKUP& job);
    ~DBSynchro() override;
    DBSynchro(const DBSynchro&) = delete;
    DBSynchro& operator=(const DBSynchro&) = delete;

    // Lets the thread run; true when it did. A thread that could not be made
    // is not "resumed", so nothing ever waits for it.
    bool ResumeThread();
    void Resume() override { ResumeThread(); }
    // A due step: sets the event once resumed.
    void Wake() override;
    // The progress line (message 205) while rows remain to copy.
    void LogStart() override { LogProgress(); }
    void LogProgress();
    // Sets the stop flag and cancels a running cycle; does not wake the thread.
    void Stop() override;

    // Installs the factory the definitions make their jobs with.
    static void Install();

    bool Resumed() const { return resumed_.load() != 0; }
    uint32_t LastError() const { return lastError_; }
    BRDB* TargetDriver() const { return targetDriver_; }
    BRDB* SourceDriver() const { return sourceDriver_; }

private:
    class Thread;
    void SynchroThread();
    void Synchronize();
    void OpenDrivers();
    void CloseDrivers();

    BKUP& job_;
    PDBQUEUE sourceQueue_, targetQueue_;
    BRDB* sourceDriver_;
    BRDB* targetDriver_;
    void* sourceModule_ = nullptr;
    void* targetModule_ = nullptr;
    uint32_t lastError_ = 0;
    platform::Event wakeEvent_{false, false};
    std::atomic<uint8_t> resumed_{0};
    std::atomic<uint8_t> stopRequest_{0};
    std::unique_ptr<Thread> thread_;
};

}  // namespace kelda
