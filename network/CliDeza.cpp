/*
 * Runs one connection's aggregate reads on a worker thread of its own. ThreadClass waits on its
 * wake event and calls Work once per wake until it is stopped, and CliDeza supplies that Work.
 * ReadDezaInit stores a question in command_, sets state_ to kWorking and wakes the thread. Work
 * copies the parameters under lock_, reads into records_ with the lock released, then stores the
 * result in state_ and wakes the server. The server polls Working or State, and ReadDezaFinish
 * then builds the final answer and drops the held question; LeaveChannel and OnStop cancel a
 * running read through the channel's cache flag.
 */
#include "network/CliDeza.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "api/Chan.h"
#include "common/Bremtime.h"
#include "common/Printable.h"
#include "engine/Settings.h"
#include "network/Cli.h"
#include "network/Kelxnet.h"
#include "network/NetCmds.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"

namespace kelda {

// ---- the worker thread ------------------------------------------------------------------

ThreadClass::ThreadClass(const std::string& name)
    : MyThread(name.c_str()), lock_(("Aggregate " + name).c_str(), 1000), name_(name) {}

ThreadClass::~ThreadClass() {
    StopThread();
}

void ThreadClass::StopThread() {
    // exchange clears the flag and returns its old value, so OnStop runs at most once per run, and
    // never for a thread whose Execute never set it; such a thread is only stopped and joined.
    if (!running_.exchange(false)) {
        Stop();
        StopAndWait();
        return;
    }
    OnStop();
    Stop();  // the stop flag and the wake
    // The wake comes after Stop so that the loop in Execute sees StopRequested when its infinite
    // Wait returns; without it the join would wait forever.
    wake_.Set();
    StopAndWait();
}

// A nesting counter on top of lock_; depth_ changes only while the lock is held, so every Enter
// needs a matching Leave on the same thread.
void ThreadClass::Enter() {
    lock_.Lock();
    ++depth_;
}

void ThreadClass::Leave() {
    --depth_;
    lock_.Unlock();
}

void ThreadClass::Execute() {
    // Set before the loop so that a later StopThread knows OnStop has to run.
    running_.store(true);
    LogThread(0, "%s start", name_);
    OnThreadStart();
    for (;;) {
        wake_.Wait(platform::kInfinite);
        // Checked before Work, so a stop wake never starts a read.
        if (StopRequested()) break;
        Work();
    }
    OnThreadExit();
    LogThread(0, "%s stop", name_);
}

// ---- the aggregation worker ---------------------------------------------------------------

namespace {

// Size of the fixed part of a question; the tag, question[1] bytes long, follows it and is echoed
// at offset 8 of every answer.
constexpr size_t kQuestion = sizeof(QxReadAggrQuestion);

bool Valid(const CHAN* chan) {
    // A channel counts as live only while its tag matches and it still has at least one user.
    return chan != nullptr && chan->Tag == kChanTag && chan->users.load() >= 1;
}

void SetCancel(CHAN* chan) {
    // The worker makes the channel's cache under the data lock.
    DataLock data;
    // The flag is set only on a live channel that has a cache; otherwise nothing happens.
    if (Valid(chan) && chan->Deza) chan->Deza->cancel.store(1);
}

}  // namespace

// Rounds to the nearest second: a file time 15,000,000 ticks after kFileTime1980 gives (15,000,000
// + 5,000,000) / 10,000,000 = 2.
bool DezaBeginSecond(uint64_t file_time, uint32_t* second) {
    *second = 0;
    if (file_time == 0) return true;
    // The signed cast makes a file time with its top bit set count as too early as well.
    if (static_cast<int64_t>(file_time) < kFileTime1980LessHalf) return false;
    *second = static_cast<uint32_t>((file_time - static_cast<uint64_t>(kFileTime1980) + 5000000) / 10000000);
    return true;
}

CliDeza::CliDeza(CLI* owner)
    : ThreadClass("Kelda Aggregation Client " + Printable(owner->ComputerName()) + " <- " +
                  Printable(owner->ResourceName())),
      owner_(owner) {}

CliDeza::~CliDeza() {
    StopThread();
}

CHAN* CliDeza::CommandChannel() const {
    // An empty command_ is shorter than kQuestion, so no held question gives null; the handle is
    // resolved on each call, so a channel the client has closed also gives null.
    if (command_.size() < kQuestion) return nullptr;
    uint32_t handle = 0;
    std::memcpy(&handle, command_.data() + 2, 4);
    return ServerChannel(owner_, handle);
}

// The answer is an 8-byte header (tag length at 1, status at 2, a zero count at 4) followed by the
// echoed tag; a 3-byte tag gives 11 bytes.
int32_t CliDeza::Refusal(const uint8_t* question, uint8_t* answer, int16_t status) const {
    const uint8_t tag = question[1];
    answer[0] = 84;
    answer[1] = tag;
    std::memcpy(answer + 2, &status, 2);
    std::memset(answer + 4, 0, 4);
    std::memmove(answer + 8, question + kQuestion, tag);
    return 8 + tag;
}

// Layout read here and in Work: handle at 2, code at 6, begin at 10, interval at 18, count at 26.
int32_t CliDeza::ReadDezaInit(const uint8_t* question, uint8_t* answer) {
    uint32_t handle = 0, code = 0;
    std::memcpy(&handle, question + 2, 4);
    std::memcpy(&code, question + 6, 4);
    uint64_t begin = 0;
    std::memcpy(&begin, question + 10, 8);
    CHAN* chan = ServerChannel(owner_, handle);
    if (chan == nullptr) {
        NetMsgHelper('E', "Srv", owner_)
            .Fault(u"Srv(%u): ExecCmd[%d,%d]: ReadDezaInit NoChannel", static_cast<uint32_t>(owner_->LinkId()),
                   owner_->ReadPos(), owner_->WritePos());
        return Refusal(question, answer, -128);
    }
    // Reset before any check below, so even a question that is refused with -150 clears these
    // fields.
    chan->UpdateLimit = 0;
    chan->UpdateKind = 0;
    const size_t length = kQuestion + question[1];
    MyLock guard(lock_);
    if (!command_.empty()) {
        uint32_t held_code = 0;
        std::memcpy(&held_code, command_.data() + 6, 4);
        // A repeat must name the held channel and code, carry begin 0 and have the same length;
        // anything else is a new request.
        if (CommandChannel() == chan && held_code == code && begin == 0 && command_.size() == length) {
            // The client asks again for the running request: the final
            // answer carries its newest tag.
            std::memcpy(command_.data() + kQuestion, question + kQuestion, question[1]);
            return 0;
        }
        // While a read runs, a different question sets the cancel flag on the channel it asks for
        // and is refused with -150; the held question stays.
        if (state_ == kWorking) {
            SetCancel(chan);
            return Refusal(question, answer, -150);
        }
        if (Settings().net_debug.Get() != 0)
            LogMessage(kLevelInfo, "Srv(%u): ExecCmd[%d,%d]: ReadDezaInit  Cancel old command !",
                       static_cast<uint32_t>(owner_->LinkId()), owner_->ReadPos(), owner_->WritePos());
        // A finished answer that was never fetched is dropped along with its records.
        command_.clear();
        records_.clear();
        produced_ = 0;
    }
    command_.assign(question, question + length);
    state_ = kWorking;
    Wake();
    return 0;
}

void CliDeza::Work() {
    CHAN* chan = nullptr;
    uint32_t code = 0, count = 0;
    uint64_t begin_ft = 0, interval_ft = 0;
    int32_t n = 0;
    {
        MyLock guard(lock_);
        chan = CommandChannel();
        if (chan == nullptr) {
            // A held question whose channel is gone ends with state -128; with no question held,
            // the state is left as it is.
            if (!command_.empty()) state_ = -128;
            return;
        }
        std::memcpy(&code, command_.data() + 6, 4);
        std::memcpy(&begin_ft, command_.data() + 10, 8);
        std::memcpy(&interval_ft, command_.data() + 18, 8);
        std::memcpy(&count, command_.data() + 26, 4);
        // Count 0 means the channel's DezaRemaining, with a negative value taken as 0; it is
        // written back so that ReadDezaFinish compares against the same count.
        if (count == 0) count = static_cast<uint32_t>(std::max<int32_t>(chan->DezaRemaining, 0));
        std::memcpy(command_.data() + 26, &count, 4);
        // Only what the answer can carry is read; a full buffer reads nothing.
        const int32_t room = owner_->SendCapacity() - (command_[1] + 8 + owner_->WritePos()) - 2;
        // Example: capacity 4096, tag 4, WritePos 100 gives room 4096 - 112 - 2 = 3982, so 331
        // records of 12 bytes; with a count of 1000, n is 331.
        n = std::min<int32_t>(static_cast<int32_t>(std::min<uint32_t>(count, 0x7FFFFFFF)), std::max(room, 0) / 12);
        records_.assign(static_cast<size_t>(std::max(n, 0)), DezaRecord{});
        state_ = kWorking;
    }
    int32_t result = 0;
    uint32_t begin = 0;
    if (!DezaBeginSecond(begin_ft, &begin)) {
        result = -107;  // before 1980: no archive time
    } else {
        // The interval is rounded the same way: 25,000,000 ticks give 3 seconds.
        const uint32_t interval = static_cast<uint32_t>((interval_ft + 5000000) / 10000000);
        int32_t produced = 0;
        reading_.store(chan);
        // No room for one record: nothing is read, and the final answer
        // asks for the rest (a read into no room would report the end).
        if (n > 0) {
            // The read runs without lock_, so the server thread's polls do not wait on it.
            result = CHAN::ReadAggregate(chan, code, nullptr, records_.data(), n, begin, interval,
                                         static_cast<int32_t>(std::min<uint32_t>(count, 0x7FFFFFFF)),
                                         &produced, 4);
        }
        reading_.store(nullptr);
        MyLock guard(lock_);
        // Clamped so that ReadDezaFinish never copies past records_.
        produced_ = std::clamp<int32_t>(produced, 0, n);
    }
    {
        MyLock guard(lock_);
        // Leaving kWorking is what Working() and LeaveChannel watch for.
        state_ = result;
    }
    SetServerWake();
}

int32_t CliDeza::ReadDezaInProgress(uint8_t* answer) {
    MyLock guard(lock_);
    CHAN* chan = CommandChannel();
    if (chan == nullptr) {
        // The client closed the channel of its running request.
        owner_->Faults().Note(platform::FormatA("Srv(%u): ExecCmd[%d,%d]: ReadDezaInProgress SrvChan=%p NoChannel snd=0",
                                                static_cast<uint32_t>(owner_->LinkId()), owner_->ReadPos(),
                                                owner_->WritePos(), static_cast<const void*>(chan)));
        // Nothing is sent, and the question stays held for ReadDezaFinish.
        return 0;
    }
    // The progress value lives in the channel, not under lock_, so it is loaded atomically.
    const double progress =
        std::atomic_ref<double>(chan->ProgressCounterValue).load(std::memory_order_relaxed);
    const int16_t status = kChanMoreData;
    // The count field carries the negated percentage: a progress of 0.42 gives -42.
    const int32_t percent = -static_cast<int32_t>(100.0 * std::clamp(progress, 0.0, 1.0));
    answer[0] = 84;
    answer[1] = command_[1];
    std::memcpy(answer + 2, &status, 2);
    std::memcpy(answer + 4, &percent, 4);
    std::memcpy(answer + 8, command_.data() + kQuestion, command_[1]);
    return 8 + command_[1];
}

int32_t CliDeza::ReadDezaFinish(uint8_t* answer) {
    MyLock guard(lock_);
    if (command_.empty()) return 0;
    const uint8_t tag = command_[1];
    int16_t status = kChanMoreData;
    int32_t m = 0;
    CHAN* chan = CommandChannel();
    // A vanished channel gives status -128 with no records.
    if (chan == nullptr) {
        status = -128;
        if (Settings().net_diag.Get() != 0)
            LogMessage(kLevelInfo, "Srv(%u): ExecCmd[%d,%d]: ReadDezaFinish SrvChan=%p NoChannel snd=%d",
                       static_cast<uint32_t>(owner_->LinkId()), owner_->ReadPos(), owner_->WritePos(),
                       static_cast<const void*>(chan), 8 + tag);
    } else {
        // Room is recomputed against the current WritePos because the send buffer may have filled
        // since Work sized records_.
        const int32_t room = owner_->SendCapacity() - (owner_->WritePos() + tag + 8) - 2;
        m = std::clamp<int32_t>(std::min<int32_t>(produced_, std::max(room, 0) / 12), 0,
                                static_cast<int32_t>(records_.size()));
        for (int32_t i = 0; i < m; ++i) {
            // Each record takes 12 bytes after the tag: an 8-byte value, then a 4-byte status.
            std::memcpy(answer + 8 + tag + 12 * i, &records_[static_cast<size_t>(i)].value, 8);
            std::memcpy(answer + 8 + tag + 12 * i + 8, &records_[static_cast<size_t>(i)].status, 4);
        }
        uint32_t count = 0;
        std::memcpy(&count, command_.data() + 26, 4);
        // States 0, 4, kCreated and kWorking count as success: fewer records than asked (331 of
        // 1000) gives kChanMoreData, all of them gives 0; any other state is sent as the status.
        if (state_ == 0 || state_ == 4 || state_ == kCreated || state_ == kWorking)
            status = static_cast<uint32_t>(m) < count ? kChanMoreData : 0;
        else
            status = static_cast<int16_t>(state_);
        chan->DezaRecordsSent += static_cast<uint32_t>(m);
    }
    answer[0] = 84;
    answer[1] = tag;
    std::memcpy(answer + 2, &status, 2);
    std::memcpy(answer + 4, &m, 4);
    std::memcpy(answer + 8, command_.data() + kQuestion, tag);
    // Clearing the question lets the next ReadDezaInit start fresh, and HoldsCommand turns false.
    command_.clear();
    records_.clear();
    produced_ = 0;
    return 8 + tag + 12 * m;
}

bool CliDeza::HoldsCommand() {
    MyLock guard(lock_);
    return !command_.empty();
}

bool CliDeza::Working() {
    MyLock guard(lock_);
    return state_ == kWorking;
}

int32_t CliDeza::State() {
    MyLock guard(lock_);
    return state_;
}

int32_t CliDeza::AnswerRoom() {
    MyLock guard(lock_);
    return command_.empty() ? 8 : 8 + command_[1];
}

// lock_ is held only for the check, so Work can still take it to store its result; the cancel is
// repeated after each short sleep until the state leaves kWorking or the held question names
// another channel.
void CliDeza::LeaveChannel(CHAN* chan) {
    for (;;) {
        {
            MyLock guard(lock_);
            if (state_ != kWorking || CommandChannel() != chan) return;
        }
        SetCancel(chan);
        platform::Sleep(1);
    }
}

// Runs from StopThread before the stop flag is set, so that a running read is cancelled instead of
// delaying the join.
void CliDeza::OnStop() {
    MyLock guard(lock_);
    SetCancel(CommandChannel());
}

void CliDeza::OnThreadExit() {
    MyLock guard(lock_);
    // A question still held when the thread ends is dropped.
    command_.clear();
    records_.clear();
    produced_ = 0;
}

}  // namespace kelda
