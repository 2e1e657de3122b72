// Runs of one failure repeated (the same error of the same call in the same
// file), so that a failing disk cannot flood the log: the first of a run is
// told in full, the later ones are counted and told in one line at most once
// a minute, and what is left when the run ends. A run may also tell its first
// few in full (connects of one client), and keep the text of the last one
// counted when its key is not the text (the connects of one address).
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

    // firsts: the failures of a run told in full before the later ones of
    // its minute are counted (at least 1).
    explicit FailureRuns(uint32_t firsts = 1) : firsts_(firsts > 0 ? firsts : 1) {}

    // Failures counted and not told: of key, count in the last seconds;
    // last, the text of the last of them (empty when Note was given none).
    struct Told {
        Key key;
        uint32_t count;
        uint32_t seconds;
        std::string last;
    };

    // A failure of key (text: its line, kept when it is counted). True for
    // the first few of a run, and for the first once the run's minute is up:
    // *told then gets the failures counted since the last one told (this one
    // not among them) and the minute starts again, with no more firsts when
    // the run had counted any. Otherwise the failure is counted and false
    // returned.
    bool Note(const Key& key, std::optional<Told>* told, std::string_view text = {}) {
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        auto [it, made] = runs_.try_emplace(key, Run{now, 0, 1, {}});
        if (made) return true;
        Run& run = it->second;
        if (now - run.since < kMinuteMs) {
            if (run.told < firsts_ && run.count == 0) {
                ++run.told;
                return true;
            }
            ++run.count;
            run.last = text;
            return false;
        }
        // A run still going tells no more firsts in its new minute.
        const uint32_t told_now = run.count != 0 ? firsts_ : 1;
        if (run.count != 0)
            *told = Told{key, run.count, (now - run.since) / 1000, std::move(run.last)};
        run = Run{now, 0, told_now, {}};
        return true;
    }

    // The counts of the runs whose minute is up (all: of every run). A run
    // with nothing counted in its minute ends (its next failure is a first
    // again), the others start a new minute; all ends every run.
    std::vector<Told> Due(bool all) {
        std::vector<Told> due;
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        for (auto it = runs_.begin(); it != runs_.end();) {
            if (!all && now - it->second.since < kMinuteMs) {
                ++it;
                continue;
            }
            Run& run = it->second;
            const uint32_t count = run.count;
            if (count != 0)
                due.push_back(
                    Told{it->first, count, (now - run.since) / 1000, std::move(run.last)});
            if (count == 0 || all) {
                it = runs_.erase(it);
            } else {
                // Still going: its new minute is counted from the start.
                run = Run{now, 0, firsts_, {}};
                ++it;
            }
        }
        return due;
    }

private:
    struct Run {
        uint32_t since;    // tick of the failure last told
        uint32_t count;    // failures since, not told
        uint32_t told;     // failures told in full in this minute
        std::string last;  // the text of the last one counted
    };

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
