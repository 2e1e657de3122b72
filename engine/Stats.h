// The data-acquisition thread's own diagnostics: the timing of its passes with
// the "DataTask" short watchdog around the busy part of each, the statistics
// lines written at every change of the minute ("~PERF", "~WAIT", "~DOS",
// "~DATA"; every second with "LoopTest"), the report of panel messages that
// were missed, and the logo display.
//
// Percentages of the "~WAIT" and "~DOS" lines: the first figure covers the
// time since the library start (or, for a lock, since the lock was made), the
// one in parentheses the time since the previous line (the first line measures
// from the start).
//
// Thread safety: everything here runs on the data-acquisition thread (tests
// run it on their own thread while no such thread exists).
#pragma once

#include <cstdint>

#include "common/Performancecounter.h"

namespace kelda {

// Pass figures of the loop: when each pass began and when its busy part
// ended, both measured from the start of the pass's second, and their
// difference, in 100-ns units.
class LoopPerformance : public PeriodStat {
public:
    struct Figure {
        int64_t min = 0;
        int64_t max = 0;
        int64_t sum = 0;
        uint32_t count = 0;
        void Add(int64_t value);
        // Minimum, maximum and average in ms (0 while nothing was added).
        double MinMs() const;
        double MaxMs() const;
        double AvgMs() const;
    };

    // The two reporting windows of the period statistics.
    LoopPerformance(int64_t window1, int64_t window2);

    void Begin();
    void End();
    // Starts the figures afresh.
    void Restart();

    const Figure& Beg() const { return beg_; }
    const Figure& Fin() const { return end_; }
    const Figure& Dif() const { return dif_; }

private:
    Figure beg_, end_, dif_;
    int64_t begin_offset_ = 0;
    bool begun_ = false;
};

// With 1 the busy part of a pass ends: its end is recorded and the "DataTask"
// watchdog stops. With 0 a new second begins: at a change of the minute of
// the hour (every call with "LoopTest") the four statistics lines are written
// and the figures restart; then the begin is recorded and the watchdog is
// started with 1000 ms.
void LoopPerformanceStep(int end_of_work);

// The statistics lines, one each.
void LogPerfStats();
void LogWaitStats();
void LogDosStats();
void LogDataStats();

// Logs message 269 with the number of panel messages missed since the last
// report; nothing when none was. Its own post is not counted when the panel
// rejects it.
void ReportMissedMessages();

// The logo report (title and version) when the logo period is above 0 and
// the archive second is a multiple of it.
void LogoStep(uint32_t archive_second);

// Forgets the pass figures, the remembered minute and the snapshots of the
// previous lines (a new start; tests).
void ResetStats();

}  // namespace kelda
