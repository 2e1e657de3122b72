/*
 * Implements the rate limit declared in ClientFaults.h. Note writes a connection's first fault
 * outside the lock and only counts the later ones. Report folds the count into one MoreLine text,
 * and Reset arms the first-line path again.
 */
#include "network/ClientFaults.h"

#include "platform/Clock.h"
#include "storage/FailureRuns.h"

namespace kelda {

void ClientFaults::Note(const std::string& line, Sink sink, uint16_t level) {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (told_) {
            if (count_++ == 0) since_ = platform::GetTickCount();
            last_ = line;
            return;
        }
        told_ = true;
    }
    if (sink == Sink::kPanelAndLog)
        PostMessage(level, line);
    else
        WriteLog(level, line);
}

void ClientFaults::Report(bool all) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        // Tick arithmetic is unsigned, so now - since_ stays right across a counter wrap: since_
        // 0xFFFFFF00 and now 0x100 give 512 ms.
        if (count_ == 0 || (!all && now - since_ < kMinuteMs)) return;
        text = MoreLine(last_, count_, (now - since_) / 1000);
        count_ = 0;
        last_.clear();
    }
    WriteLog(kLevelInfo, text);
}

void ClientFaults::Reset() {
    std::lock_guard<std::mutex> guard(mu_);
    told_ = false;
    since_ = 0;
    count_ = 0;
    last_.clear();
}

uint32_t ClientFaults::Counted() const {
    std::lock_guard<std::mutex> guard(mu_);
    return count_;
}

}  // namespace kelda
