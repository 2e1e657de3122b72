/*
 * Turns the priority settings into one process class and nine task levels, stores them in atomics
 * for later reads, and applies the class to the process with setpriority. A preset chosen by
 * "Priority" gives the base levels, and each keyword set to -2..2 replaces its level.
 */
#include "engine/Priorities.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "engine/Settings.h"
#include "storage/Deb.h"

namespace kelda {

namespace {

constexpr PriorityLevels kPreset0{1, 0, -2, -2, 0, 0, 0, 0, 0};
constexpr PriorityLevels kPreset1{1, 1, 0, -2, 0, 0, 0, 1, 0};
constexpr PriorityLevels kPreset2{2, 1, 0, -2, 1, 1, 0, 1, 0};

std::atomic<int32_t> g_class{kPriorityClassUnchanged};
std::array<std::atomic<int32_t>, kPrioTaskCount> g_levels{};
std::atomic<bool> g_class_refusal_logged{false};

}  // namespace

const PriorityLevels& PriorityPreset(int32_t priority) {
    if (priority == 0) return kPreset0;
    if (priority == 1) return kPreset1;
    return kPreset2;
}

int32_t PriorityOverride(int32_t preset, int32_t configured) {
    if (configured >= -2 && configured <= 2) return configured;
    // A configured value outside -2..2 counts as not given and keeps the preset. A preset equal to
    // 9999 becomes 0.
    return preset == kPriorityNotGiven ? 0 : preset;
}

void SetPriorities() {
    KeldaSettings& s = Settings();
    const int32_t cls = s.priority_class.Get();
    int32_t process_class = kPriorityClassUnchanged;
    // -1 and 0 choose normal, 1 and 2 choose high; any other value, including the default 9999,
    // leaves the process class unchanged and skips setpriority.
    if (cls == -1 || cls == 0) process_class = kPriorityClassNormal;
    if (cls == 1 || cls == 2) process_class = kPriorityClassHigh;
    g_class.store(process_class);

    PriorityLevels levels = PriorityPreset(s.priority.Get());
    // The aggregation manager's level has no keyword.
    static constexpr int kKeyword[kPrioTaskCount] = {
        kPriData, kPriFile, kPriDisk, -1, kPriClient, kPriServer, kPriBackup, kPriDataBase,
        kPriFill};
    // kKeyword maps task order to keyword order. The aggregation entry is -1, so that level always
    // keeps its preset.
    for (int i = 0; i < kPrioTaskCount; ++i) {
        const int32_t configured =
            kKeyword[i] < 0 ? kPriorityNotGiven : s.priority_levels[kKeyword[i]].Get();
        levels[i] = PriorityOverride(levels[i], configured);
        g_levels[i].store(levels[i]);
    }

    if (process_class != kPriorityClassUnchanged) {
        // High class: a little ahead of normal processes. An unprivileged
        // process may not raise itself; that is logged once and not an error.
        const int nice = process_class == kPriorityClassHigh ? -5 : 0;
        errno = 0;
        // exchange(true) returns false only the first time, so only the first refusal is logged.
        if (::setpriority(PRIO_PROCESS, 0, nice) != 0 && !g_class_refusal_logged.exchange(true)) {
            LogMessage(kLevelNote, "SetPriorityClass(%d) refused", process_class);
        }
    }
}

int32_t ProcessPriorityClass() {
    return g_class.load();
}

int32_t TaskPriority(PriorityTask task) {
    return g_levels[task].load();
}

}  // namespace kelda
