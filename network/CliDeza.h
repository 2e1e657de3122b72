// The remote aggregation worker of one server-side connection: a thread of
// its own that runs the aggregate reads a client asks for with QX_READAGGR,
// so that the network server thread never blocks on them. The connection
// hands it the question (ReadDezaInit), polls its state and fetches progress
// and final answers (ReadDezaInProgress, ReadDezaFinish).
//
// Thread safety: the worker's lock guards the held question, the records,
// the counts and the state; the read itself runs with the lock released. The
// cancel flag and the progress value live in the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/DezaCache.h"
#include "common/Mythread.h"
#include "platform/Sync.h"
#include "storage/KelEnv.h"

namespace kelda {

class CLI;
class CHAN;

// A worker thread woken by its event: Work after each wake-up until it is
// stopped; OnStart before the loop, OnStop before the stop flag is set,
// OnExit after the loop.
class ThreadClass : public MyThread {
public:
    explicit ThreadClass(const std::string& name);
    ~ThreadClass() override;
    void Wake() override { wake_.Set(); }
    // Ends the thread: OnStop, the stop flag, the wake, the join.
    void StopThread();
    void Enter();
    void Leave();
    bool Running() const { return running_.load(); }
    const std::string& Name() const { return name_; }

protected:
    virtual void Work() = 0;
    virtual void OnThreadStart() {}
    virtual void OnStop() {}
    virtual void OnThreadExit() {}
    KeldaCriticalSection lock_;

private:
    void Execute() override;
    std::string name_;
    platform::Event wake_{false, false};
    std::atomic<bool> running_{false};
    int32_t depth_ = 0;
};

// The archive second of a request's begin (a file time; 0, "continue",
// stays 0), to the nearest second; false for a begin before 1980, which has
// no archive second.
bool DezaBeginSecond(uint64_t file_time, uint32_t* second);

class CliDeza : public ThreadClass {
public:
    // Worker states: created, a request pending or running.
    static constexpr int32_t kCreated = 9;
    static constexpr int32_t kWorking = 17;

    explicit CliDeza(CLI* owner);
    ~CliDeza() override;

    // The answer length (0: the answer comes later).
    int32_t ReadDezaInit(const uint8_t* question, uint8_t* answer);
    int32_t ReadDezaInProgress(uint8_t* answer);
    int32_t ReadDezaFinish(uint8_t* answer);

    bool HoldsCommand();
    bool Working();
    int32_t State();
    // Bytes an answer without records takes (8 + the held tag).
    int32_t AnswerRoom();
    // A question is about to close, seek or read the channel: a read of the
    // worker on it is cancelled and waited for.
    void LeaveChannel(CHAN* chan);

protected:
    void Work() override;
    void OnStop() override;
    void OnThreadExit() override;

private:
    CHAN* CommandChannel() const;
    int32_t Refusal(const uint8_t* question, uint8_t* answer, int16_t status) const;
    CLI* owner_;
    std::vector<uint8_t> command_;
    std::vector<DezaRecord> records_;
    int32_t produced_ = 0;
    int32_t state_ = kCreated;
    // The channel of the read that runs now (null when none).
    std::atomic<CHAN*> reading_{nullptr};
};

}  // namespace kelda
