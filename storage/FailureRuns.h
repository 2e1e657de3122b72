// Runs of one failure repeated (the same error of the same call in the same
// file), so that a failing disk cannot flood the log: the first of a run is
// told in full, the later ones are counted and told in one line at most once
// a minute, and what is left when the run ends.
//
// Thread safety: every call may come from any thread; one lock serialises
// them. The caller logs what it is given after the call, outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Format.h"

namespace kelda {

template <class Key>
class FailureRuns {
public:
    static constexpr uint32_t kMinuteMs = 60000;

    // Failures counted and not told: of key, count in the last seconds.
    struct Told {
        Key key;
        uint32_t count;
        uint32_t seconds;
    };

    // A failure of key. True for the first of a run, and for the first once
    // the run's minute is up: *told then gets the failures counted since the
    // last one told (this one not among them) and the minute starts again.
    // Otherwise the failure is counted and false returned.
    bool Note(const Key& key, std::optional<Told>* told) {
        std::lock_guard<std::mutex> guard(mu_);
        const uint32_t now = platform::GetTickCount();
        auto [it, made] = runs_.try_emplace(key, Run{now, 0});
        if (made) return true;
        if (now - it->second.since < kMinuteMs) {
            ++it->second.count;
            return false;
        }
        if (it->second.count != 0)
            *told = Told{key, it->second.count, (now - it->second.since) / 1000};
        it->second = Run{now, 0};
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
            const uint32_t count = it->second.count;
            if (count != 0) due.push_back(Told{it->first, count, (now - it->second.since) / 1000});
            if (count == 0 || all) {
                it = runs_.erase(it);
            } else {
                it->second = Run{now, 0};
                ++it;
            }
        }
        return due;
    }

private:
    struct Run {
        uint32_t since;  // tick of the failure last told
        uint32_t count;  // failures since, not told
    };

    std::mutex mu_;
    std::map<Key, Run> runs_;
};

// The line that tells count repeats of a failure (text, the last of them)
// within seconds.
inline std::string MoreLine(const std::string& text, uint32_t count, uint32_t seconds) {
    return platform::FormatA("%u more: %s, within %u s", count, text, seconds);
}

}  // namespace kelda
