// The process's priority class and the priority level of each kind of task
// thread, chosen once by the start after the configuration has been read:
// a preset picked by "Priority", single levels replaced by "PriData" ...
// "PriFill". Levels are steps relative to normal, -2 lowest .. 2 highest; on
// this platform they become nice values (platform/Thread.h) and a refused
// change is logged once by the thread start, never a failure.
//
// Thread safety: SetPriorities runs on the starting thread before the task
// threads exist; the levels are read afterwards.
#pragma once

#include <array>
#include <cstdint>

namespace kelda {

enum PriorityTask : int {
    kPrioData,
    kPrioFile,
    kPrioDisk,
    kPrioAggregation,
    kPrioClient,
    kPrioServer,
    kPrioBackup,
    kPrioDatabase,
    kPrioFill,
    kPrioTaskCount,
};

using PriorityLevels = std::array<int32_t, kPrioTaskCount>;

// The preset for a "Priority" value: 0, 1, anything else (including not
// given) preset 2.
const PriorityLevels& PriorityPreset(int32_t priority);
// The configured level when it is -2..2, else the preset's (0 for 9999).
int32_t PriorityOverride(int32_t preset, int32_t configured);

// Process class: 32 normal, 128 high, 9999 unchanged.
constexpr int32_t kPriorityClassNormal = 32;
constexpr int32_t kPriorityClassHigh = 128;
constexpr int32_t kPriorityClassUnchanged = 9999;

// Computes the class and the nine levels from the settings and applies the
// class to the process when one was configured (a refusal is logged once).
void SetPriorities();
int32_t ProcessPriorityClass();
int32_t TaskPriority(PriorityTask task);

}  // namespace kelda
