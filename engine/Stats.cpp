/*
 * Collects the data loop's pass timings and, once per archive minute, logs four statistics lines:
 * pass timing (~PERF), lock waits and CPU use (~WAIT), file-call timings (~DOS) and object counts
 * (~DATA). A single StatsState holds the loop figures and the snapshot of each previous line, so
 * every line can show both the total since the start and the change since the last line.
 * LoopPerformanceStep drives it: called at the start of each pass, it logs when the minute changes
 * and starts the 1000 ms pass watchdog; called with end_of_work set, it closes the pass.
 */
#include "engine/Stats.h"

#include <algorithm>
#include <array>
#include <memory>

#include "common/Affinity.h"
#include "engine/Libstart.h"
#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"

namespace kelda {

namespace {

// 1 s = 10,000,000 file-time units of 100 ns.
constexpr int64_t kSecond = 10000000;  // file-time units
constexpr uint32_t kPassLimitMs = 1000;

// The timing records of the "~DOS" line, in its order.
constexpr std::array<DosRecord, 7> kDosRecords = {kDosCreateFile, kDosCloseFile, kDosReadFile,
                                                  kDosWriteFile,  kDosSeekFile,  kDosSetEndOfFile,
                                                  kDosFlush};

// What the previous "~WAIT" line saw.
struct WaitSnapshot {
    bool taken = false;
    uint32_t tick = 0;
    int64_t file_time = 0;
    int64_t cpu_time = 0;
    std::array<uint32_t, 3> waits{};
};

// What the previous "~DOS" line saw.
struct DosSnapshot {
    bool taken = false;
    uint32_t tick = 0;
    std::array<uint32_t, kDosRecords.size()> totals{};
    std::array<uint32_t, kDosRecords.size()> counts{};
};

struct StatsState {
    std::unique_ptr<LoopPerformance> loop;
    bool have_minute = false;
    uint32_t minute = 0;
    WaitSnapshot wait;
    DosSnapshot dos;
    uint32_t missed_reported = 0;
};

StatsState& State() {
    static StatsState state;
    return state;
}

// part / whole as a percentage; 0 for an empty whole.
double Percent(double part, double whole) {
    // 250 of 1000 gives 25.
    return whole > 0 ? part / (whole * 0.01) : 0.0;
}

LoopPerformance& Loop() {
    StatsState& s = State();
    if (!s.loop) {
        const KeldaSettings& k = Settings();
        const bool loop_test = k.loop_test.Get() != 0;
        const bool performance = k.performance.Get() != 0;
        // With LoopTest the first window is 1 s, with Performance 60 s, otherwise 3600 s. The
        // second window is 60 s only when neither switch is on.
        const int64_t window1 = (loop_test ? 1 : performance ? 60 : 3600) * kSecond;
        const int64_t window2 = loop_test || performance ? 0 : 60 * kSecond;
        s.loop = std::make_unique<LoopPerformance>(window1, window2);
    }
    return *s.loop;
}

std::array<MySync*, 3> StatLocks() {
    return {&DataCritSect(), &FileCritSect(), &FileWriteCritSect()};
}

}  // namespace

// ---- pass figures ----------------------------------------------------------------

void LoopPerformance::Figure::Add(int64_t value) {
    if (count == 0 || value < min) min = value;
    if (count == 0 || value > max) max = value;
    sum += value;
    ++count;
}

double LoopPerformance::Figure::MinMs() const {
    // Figures are in 100 ns units, so multiplying by 0.0001 gives milliseconds: 25000 units are
    // 2.5 ms.
    return count == 0 ? 0.0 : static_cast<double>(min) * 0.0001;
}

double LoopPerformance::Figure::MaxMs() const {
    return count == 0 ? 0.0 : static_cast<double>(max) * 0.0001;
}

double LoopPerformance::Figure::AvgMs() const {
    return count == 0 ? 0.0 : static_cast<double>(sum) / count * 0.0001;
}

LoopPerformance::LoopPerformance(int64_t window1, int64_t window2)
    : PeriodStat(kSecond, window1, window2) {}

void LoopPerformance::Begin() {
    Tick();
    // The offset of the pass start within the current cycle, kept for the Dif figure in End.
    begin_offset_ = LastTick() - CycleStart();
    begun_ = true;
    beg_.Add(begin_offset_);
}

void LoopPerformance::End() {
    // An end without a begin (the first pass) has nothing to measure from.
    if (!begun_) return;
    Report();
    const int64_t end_offset = platform::GetSystemTimeAsFileTime() - CycleStart();
    end_.Add(end_offset);
    dif_.Add(end_offset - begin_offset_);
    begun_ = false;
}

void LoopPerformance::Restart() {
    Reset();
    beg_ = end_ = dif_ = Figure{};
}

// ---- the step ----------------------------------------------------------------------

void LoopPerformanceStep(int end_of_work) {
    LoopPerformance& loop = Loop();
    ShortWatchDog& dog = DataPathWatchdog(DataPathDog::kDataTask);
    if (end_of_work != 0) {
        loop.End();
        dog.Stop();
        return;
    }
    StatsState& s = State();
    // The minute within the hour, 0..59.
    const uint32_t minute = ArchiveSecond() / 60 % 60;
    // The first call only records the minute, so no line is logged before a full minute has
    // passed.
    if (!s.have_minute) {
        s.have_minute = true;
        s.minute = minute;
    } else if (minute != s.minute || Settings().loop_test.Get() != 0) {
        s.minute = minute;
        LogPerfStats();
        LogWaitStats();
        LogDosStats();
        LogDataStats();
        loop.Restart();
    }
    loop.Begin();
    dog.Start(kPassLimitMs);
}

// ---- the lines -----------------------------------------------------------------------

void LogPerfStats() {
    const LoopPerformance& loop = Loop();
    const LoopPerformance::Figure& b = loop.Beg();
    const LoopPerformance::Figure& e = loop.Fin();
    const LoopPerformance::Figure& d = loop.Dif();
    LogMessage(kLevelInfo,
               "~PERF: Beg:%.0lf-%.0lf~%.0lf End:%.0lf-%.0lf~%.0lf Dif:%.0lf-%.0lf~%.0lf",
               b.MinMs(), b.MaxMs(), b.AvgMs(), e.MinMs(), e.MaxMs(), e.AvgMs(), d.MinMs(),
               d.MaxMs(), d.AvgMs());
}

void LogWaitStats() {
    WaitSnapshot& prev = State().wait;
    const StartStamps start = GetStartStamps();
    // The first line measures from the library's start stamps, so its recent figures cover the
    // time since the start.
    if (!prev.taken) {
        prev = WaitSnapshot{};
        prev.tick = start.tick;
        prev.file_time = start.file_time;
        prev.cpu_time = start.cpu_time;
    }
    WaitSnapshot now;
    now.taken = true;
    now.tick = platform::GetTickCount();
    now.file_time = platform::GetSystemTimeAsFileTime();
    now.cpu_time = platform::ProcessCpuTime();
    const std::array<MySync*, 3> locks = StatLocks();
    std::array<double, 6> lock_figures{};
    // 32-bit unsigned subtraction still gives the right interval across one wrap of the tick
    // counter.
    const double elapsed = static_cast<double>(now.tick - prev.tick);
    for (size_t i = 0; i < locks.size(); ++i) {
        now.waits[i] = locks[i]->TotalWait();
        // Even slots hold each lock's overall wait ratio in percent; odd slots hold its added wait
        // as a share of the elapsed ticks.
        lock_figures[2 * i] = locks[i]->WaitRatio() * 100;
        lock_figures[2 * i + 1] = Percent(static_cast<double>(now.waits[i] - prev.waits[i]), elapsed);
    }
    // CPU time over wall time, since the start and since the previous line. On several processors
    // it can pass 100%.
    const double run = Percent(static_cast<double>(now.cpu_time - start.cpu_time),
                               static_cast<double>(now.file_time - start.file_time));
    const double run_recent = Percent(static_cast<double>(now.cpu_time - prev.cpu_time),
                                      static_cast<double>(now.file_time - prev.file_time));
    const int32_t cpus = static_cast<int32_t>(AffinityMask::CountCpus(AllCpus().EffectiveCpus()));
    LogMessage(kLevelInfo,
               "~WAIT: DataCS:%.0lf%% (%.0lf%%) FileCS:%.0lf%% (%.0lf%%) WriteCS:%.0lf%% "
               "(%.0lf%%) Run:%.0lf%% (%.0lf%%) / %d processors",
               lock_figures[0], lock_figures[1], lock_figures[2], lock_figures[3],
               lock_figures[4], lock_figures[5], run, run_recent, cpus);
    prev = now;
}

void LogDosStats() {
    DosSnapshot& prev = State().dos;
    const uint32_t start_tick = GetStartStamps().tick;
    if (!prev.taken) {
        prev = DosSnapshot{};
        prev.tick = start_tick;
    }
    DosSnapshot now;
    now.taken = true;
    now.tick = platform::GetTickCount();
    const double since_start = static_cast<double>(now.tick - start_tick);
    const double since_prev = static_cast<double>(now.tick - prev.tick);
    std::string line = "~DOS:";
    static constexpr const char* kNames[kDosRecords.size()] = {"Open",  "Close", "Read",  "Write",
                                                               "Seek",  "SetEnd", "Flush"};
    for (size_t i = 0; i < kDosRecords.size(); ++i) {
        const CheckTimeout& rec = DosTiming(kDosRecords[i]);
        now.totals[i] = rec.TotalHeld();
        now.counts[i] = rec.HoldCount();
        const uint32_t added = now.totals[i] - prev.totals[i];
        const uint32_t calls = now.counts[i] - prev.counts[i];
        // 30 added over 3 calls gives an average of 10.00; with no calls the average is 0.
        const double avg = calls == 0 ? 0.0 : static_cast<double>(added) / calls;
        line += platform::FormatA(" %hs:%.0lf%% (%.0lf%%^%u~%.2lf)", kNames[i],
                                  Percent(static_cast<double>(now.totals[i]), since_start),
                                  Percent(static_cast<double>(added), since_prev), calls, avg);
    }
    LogMessage(kLevelInfo, "%s", line);
    prev = now;
}

void LogDataStats() {
    DataCounters c;
    // Without the hook, every count stays at DataCounters' default.
    if (Hooks().data_counters != nullptr) Hooks().data_counters(&c);
    LogMessage(kLevelInfo, "~DATA: Vars:%u Chans:%u Bufs:%u Trends:%u Files:%u Groups:%u Clients:%u",
               c.vars, c.chans, c.bufs, c.trends, c.files, c.groups, c.clients);
}

// ---- missed messages and the logo -----------------------------------------------------

void ReportMissedMessages() {
    StatsState& s = State();
    // The counter only grows: what was missed since the last report.
    const uint32_t missed = MissedPanelMessages();
    // Unsigned subtraction, so the difference stays right even after the counter wraps.
    const int32_t n = static_cast<int32_t>(missed - s.missed_reported);
    if (n == 0) return;
    s.missed_reported = missed;
    UncountedPanelPosts own;
    LogMessageW(kLevelError1, u"%s", texts::MissedMessagesText(n));
}

void LogoStep(uint32_t archive_second) {
    const int32_t period = Settings().logo_period.Get();
    // A period of 0 or less turns the logo off. With a period of 30, archive seconds 0, 30, 60 and
    // so on report the title.
    if (period > 0 && archive_second % static_cast<uint32_t>(period) == 0) {
        ReportStatus(kReportTitle);
    }
}

void ResetStats() {
    StatsState& s = State();
    const uint32_t missed = s.missed_reported;
    s = StatsState{};
    // Missed messages stay reported: the counter belongs to the process.
    s.missed_reported = missed;
}

}  // namespace kelda
