// Runs of one failure repeated (the same error of the same call in the same
// file), so that a failing disk cannot flood the log: a failure is told in
// full when fewer than `firsts` of its key came in the minute before it (by
// default: when none came), otherwise counted; a count is told in one line
// once its minute (from the first it holds) is up, at most once a minute, and
// what is left at the end. A key keeps the text of the last one counted when
// it is not the text (the connects of one address). Only the times of the
// last `firsts` failures of a key are kept, and a key that had none for a
// minute is forgotten.
//
// Thread safety: every call may come from any thread; one lock serialises
// them. The caller logs what it is given after the call, outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Format.h"

namespace kelda {

template <class Key>
class FailureRuns {
public:
    static constexpr uint32_t kMinuteMs = 60000;

    // firsts: how many failures of a key within a minute are told in full
    // (at least 1).
    explicit FailureRuns(uint32_t firsts = 1) : firsts_(firsts > 0 ? firsts : 1) {}

    // Failures counted and not told: of key, count in the last seconds;
    // last, the text of the last of them (empty when Note was given none).
    struct Told {
        Key key;
        uint32_t count;
        uint32_t seconds;
        std::string last;
    };

    // A failure of key (text: its line, kept when it is counted). True when
    // it is to be told in full: fewer than firsts of the key came in the
    // minute before it. Otherwise it is counted and false returned. When the
    // minute of the key's count is up, *told gets the count (this failure
    // among it when counted) and a new count starts after it.
    bool Note(const Key& key, std::optional<Told>* told, std::string_view text = {}) {
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        Run& run = runs_.try_emplace(key).first->second;
        // times[next] is the oldest of the last firsts_ failures: this one
        // takes its place.
        const bool full = run.times.size() == firsts_ && now - run.times[run.next] < kMinuteMs;
        if (run.times.size() < firsts_) {
            run.times.push_back(now);
        } else {
            run.times[run.next] = now;
            run.next = (run.next + 1) % firsts_;
        }
        if (full) {
            if (run.count == 0) run.since = now;
            ++run.count;
            run.last = text;
        }
        if (run.count != 0 && now - run.since >= kMinuteMs) *told = TakeCount(key, &run, now);
        return !full;
    }

    // The counts whose minute is up (all: every count). A key without a
    // failure for a minute is forgotten; all forgets every key.
    std::vector<Told> Due(bool all) {
        std::vector<Told> due;
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        for (auto it = runs_.begin(); it != runs_.end();) {
            Run& run = it->second;
            if (run.count != 0 && (all || now - run.since >= kMinuteMs))
                due.push_back(TakeCount(it->first, &run, now));
            const uint32_t newest = run.times[(run.next + run.times.size() - 1) % run.times.size()];
            if (all || (run.count == 0 && now - newest >= kMinuteMs))
                it = runs_.erase(it);
            else
                ++it;
        }
        return due;
    }

private:
    struct Run {
        std::vector<uint32_t> times;  // ticks of the last firsts_ failures
        uint32_t next = 0;            // the oldest of them once there are firsts_
        uint32_t since = 0;           // tick of the first one counted
        uint32_t count = 0;           // failures counted and not told
        std::string last;             // the text of the last one counted
    };

    static Told TakeCount(const Key& key, Run* run, uint32_t now) {
        Told t{key, run->count, (now - run->since) / 1000, std::move(run->last)};
        run->count = 0;
        run->last.clear();
        return t;
    }

    const uint32_t firsts_;
    std::mutex mu_;
    std::map<Key, Run> runs_;
};

// The line that tells count repeats of a failure (text, the last of them)
// within seconds.
inline std::string MoreLine(const std::string& text, uint32_t count, uint32_t seconds) {
    return platform::FormatA("%u more: %s, within %u s", count, text, seconds);
}

}  // namespace kelda
