/*
 * Fills the gaps ("breaks") that database channels record by asking the variable's manager link
 * for history and queueing the answer as records. A FILL_ALL_BREAKS owns one thread that NewSecond
 * wakes when the refill period falls due; each cycle then runs passes over every variable whose
 * queue names this object. For each variable a FILL_VAR_BREAKS finds the next break through the
 * channel, registers a shared HistRequest under a cookie, and waits for HistCallbackProc to store
 * the answer; it then writes one sample per grid point and marks the break filled. VarFillState
 * keeps done, firstSearch, retryTime and the engine between passes, and a named serialize event is
 * held during each pass but let go during history waits and busy pauses.
 */
#include "database/Fill.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Bremtime.h"
#include "common/Num.h"
#include "common/Quality.h"
#include "database/DBQueue.h"
#include "engine/Priorities.h"
#include "engine/Settings.h"
#include "engine/Xbrmen.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Message numbers passed to texts::MsgA: the cycle's start line, its end line, and the text that
// follows each nonzero error count.
constexpr int kMsgStart = 208;
constexpr int kMsgEnd = 209;
constexpr int kMsgErrors = 212;
// The history wait polls in 100 ms slices so that it can notice a stop; each further 60 s of
// waiting logs a time-out line, and the wait then goes on.
constexpr uint32_t kHistWaitLimitMs = 60000;
constexpr uint32_t kHistWaitSliceMs = 100;
// ReportFilled asks again every 20 ms while the channel is busy, for at most 10 s in total.
constexpr uint32_t kFilledRetryMs = 20;
constexpr uint32_t kFilledRetryLimitMs = 10000;
// The pause between passes is slept as ten 100 ms pieces, so a stop ends it within one piece.
constexpr uint32_t kPassPauseMs = 1000;
// A database that answers "not now" (a lost connection being made again) is
// asked again after a pause, as the writer retries; a variable whose
// database stays busy this long waits for the next cycle or fill command.
constexpr uint32_t kBusyPauseMs = 100;
// Counted from the first busy answer of a run; any answer that is not busy starts the clock again.
constexpr uint32_t kBusyLimitMs = 10000;
// The earliest date a search may start from; FillBreaks raises any earlier first break time to
// this value.
const double kMinRefillDate = BrdbDateTime(kMinRefillTime);

// Rounds down to a multiple of unit when x is not negative, e.g. FloorTo(3725, 3600) = 3600; since
// C++ % truncates, a negative x rounds toward zero instead.
int32_t FloorTo(int32_t x, int32_t unit) {
    return x - x % unit;
}

// The conversions between driver date values and archive seconds that the grid arithmetic below
// works in.
int32_t Sec(double dt) {
    return static_cast<int32_t>(BrdbArchiveSecond(dt));
}

double Dt(int32_t t) {
    return BrdbDateTime(t);
}

// A date value as text for the diagnostic lines.
std::string DtText(double dt) {
    return ArcTimeToTextA(static_cast<ArcTime>(Sec(dt)));
}

}  // namespace

// ---- the shared request ----

struct HistRequest {
    // The database and variable, for the answer's diagnostic line.
    std::string db, var;
    // Guards result, count and waitSeconds between the callback's thread and the waiting step.
    std::mutex lock;
    // Set once by HistCallbackProc after it has stored the answer.
    platform::Event done{false, false};
    // Stays HIST_ABORT unless an answer overwrites it.
    uint16_t result = HIST_ABORT;
    uint32_t count = 0;
    uint32_t waitSeconds = 0;
    // Handed to ReadFill as raw bytes; NUM::Create later reads them according to the variable's
    // type code.
    uint64_t values[kHistCapacity] = {};  // 8-byte slots
    uint16_t statuses[kHistCapacity] = {};
    BrmenTimePair times[kHistCapacity] = {};
};

namespace {

// Requests waiting for their answer, by cookie. The registry's reference
// keeps a request alive until its answer came, whether or not its step still
// waits.
std::mutex g_requestsLock;
// Allocated and never freed, so a callback that arrives during static destruction still finds a
// valid map.
std::map<uintptr_t, std::shared_ptr<HistRequest>>& Requests() {
    static auto* requests = new std::map<uintptr_t, std::shared_ptr<HistRequest>>;
    return *requests;
}
// The next cookie; it starts at 1 and is only taken while g_requestsLock is held.
uintptr_t g_nextCookie = 1;

// Takes the request out of the registry under the lock, so a second answer with the same cookie
// finds nothing and is dropped. It then copies the result, count and wait time under the request's
// own lock and sets done. It returns 0 in every case; addr is used only in the diagnostic line.
int32_t HistCallbackProc(uint32_t, int32_t result, uint32_t count, uintptr_t cookie, BrmenAddr addr,
                         uint32_t waitSeconds) {
    std::shared_ptr<HistRequest> r;
    {
        std::lock_guard<std::mutex> g(g_requestsLock);
        auto it = Requests().find(cookie);
        if (it == Requests().end()) return 0;  // answered already, or unknown
        r = it->second;
        Requests().erase(it);
    }
    if (Settings().hist_diag.Get() || Settings().ext_hist_diag.Get())
        LogMessage(kLevelWarning, "%s:%s: HistCallback(avd=%p, u=%p, r=%u, s=%d, t=%s)", r->db, r->var,
                   static_cast<const void*>(addr), reinterpret_cast<const void*>(cookie), count, result,
                   ArcTimeToTextA(static_cast<ArcTime>(waitSeconds)));
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->result = static_cast<uint16_t>(result);
        r->count = count;
        // Only HIST_WAIT carries a wait time; Count adds it to the current second to get the
        // variable's retry time.
        r->waitSeconds = result == HIST_WAIT ? waitSeconds : 0;
    }
    // Set after the lock is released; the waiter reads the fields under that same lock.
    r->done.Set();
    return 0;
}

// Makes sure an invalid HistPeriod is warned about once per process, not once per call.
std::atomic<bool> g_periodLogged{false};

}  // namespace

// Looks the name up by the code's index for codes 0 to 7; any other code yields e.g.
// "HIST_UNKNOWN(9)".
std::string HistCodeText(uint32_t code) {
    static const char* const names[] = {"HIST_OK",    "HIST_CONTINUE", "HIST_WAIT",
                                        "HIST_FUTURE", "HIST_ABORT",   "HIST_BAD_PRTS",
                                        "HIST_GLOB_DATA", "HIST_NO_MEM"};
    if (code < 8) return names[code];
    return "HIST_UNKNOWN(" + std::to_string(code) + ")";
}

// Starts from RefillSettings' defaults and overrides each value that is configured. A period below
// 1 keeps the default period and warns once. When no phase is configured and the default phase is
// not below the period in effect, the phase drops to 0, so the due times stay inside each period.
RefillSettings CurrentRefillSettings() {
    const KeldaSettings& s = Settings();
    RefillSettings r;
    const int32_t start = s.hist_start.Get();
    if (start != kHistNotGiven) r.startDelay = start;
    const int32_t period = s.hist_period.Get();
    if (period != kHistNotGiven) {
        if (period < 1) {
            if (!g_periodLogged.exchange(true))
                LogMessage(kLevelWarning, "HistPeriod %d taken as 3600", period);
        } else {
            r.period = period;
        }
    }
    const int32_t phase = s.hist_phase.Get();
    if (phase != kHistNotGiven)
        r.phase = phase;
    else if (r.phase >= r.period)
        r.phase = 0;  // the default phase fits only a period above it
    r.horizon = s.hist_horizon.Get();
    r.extDiag = s.ext_hist_diag.Get() != 0;
    r.diag = r.extDiag || s.hist_diag.Get() != 0;
    r.simul = s.hist_simul.Get() != 0;
    return r;
}

// Returns the first second after the given one that lies phase seconds past a multiple of period.
// For example, second 7300, period 3600 and phase 60 give d = 10840, which rounds down to 10800,
// so the result is 10860. The sum is done in 64 bits so that second + period cannot overflow.
int32_t NextRefillDue(int32_t second, int32_t period, int32_t phase) {
    const int64_t d = int64_t{second} - phase + period;
    return static_cast<int32_t>(d - d % period + phase);
}

// ---- the engine ----

FILL_VAR_BREAKS::FILL_VAR_BREAKS(FILL_ALL_BREAKS* owner, FillVarFacts facts, FillPort* port,
                                 BRDB_CHAN* chan, VarFillState* state)
    : owner_(owner),
      facts_(std::move(facts)),
      port_(port),
      chan_(chan),
      state_(state),
      settings_(CurrentRefillSettings()) {
    // Interval and step are later used as divisors in FloorTo, so a value below 1 marks the
    // variable done before any grid arithmetic can run.
    if (chan_ == nullptr || chan_->openFailed != 0 || facts_.interval < 1 || facts_.step < 1) {
        // Nothing to do for it in this cycle (no channel, or no grid).
        state_->done = 1;
        if (settings_.diag && (chan_ == nullptr || chan_->openFailed != 0))
            LogMessage(kLevelWarning, "%s:%s: OpenChan failed", owner_->Name(), facts_.name);
    }
}

// FillVar deletes the engine at the end of every call, so the channel it opened is released each
// time.
FILL_VAR_BREAKS::~FILL_VAR_BREAKS() {
    if (chan_ != nullptr) chan_->Release();
}

// Stop phase 1 already ends the search here; the history wait in FillBreakFromSource only gives up
// at phase 3.
bool FILL_VAR_BREAKS::StopDue() const {
    return owner_->StopRequested() || StopPhase() >= 1;
}

// The current archive second in the variable's own time convention.
uint32_t FILL_VAR_BREAKS::Now() const {
    uint32_t now = 0;
    GetArchiveSecond(&now, facts_.convention);
    return now;
}

// Runs one search-and-fill loop for the variable. A busy database returns HIST_OK with Busy set,
// so that FillVar pauses and calls again. A recorded break is filled, as is the window after the
// last stored record when no recorded break is left. HIST_OK and HIST_CONTINUE go on to the next
// break, HIST_WAIT is returned without marking the variable done, and any other outcome marks it
// done.
HistCode FILL_VAR_BREAKS::FillBreaks() {
    const char mark = TimeConventionChar(facts_.convention);
    const std::string& db = owner_->Name();
    const std::string& var = facts_.name;
    // Raises the first break time on the channel as well, so that neither this search nor the
    // driver's own starts before the minimum.
    const auto raise = [&] {
        if (dtFirst < kMinRefillDate) {
            dtFirst = kMinRefillDate;
            chan_->SetFirstBreakTime(dtFirst);
        }
    };
    // While the database stays away the search is tried again every 100 ms:
    // its lines are told for the first try of the wait only.
    const auto told = [&](int32_t r) { return r == kBrdbNotNow && BusyTold; };
    const int32_t r1 = chan_->GetFirstBreakTime(&dtFirst);
    if (settings_.diag && dtFirst <= kMinRefillDate && !told(r1))
        LogMessage(kLevelWarning, "%s:%s: GetFirstBreakTime[1](dtFirst=%s%c) = %d", db, var,
                   DtText(dtFirst), mark, r1);
    raise();
    // Cycle sets firstSearch at the start of each cycle and it is cleared here, so the horizon is
    // set once per cycle per variable. For example, now 100000 with a horizon of 86400 sets the
    // refill horizon to second 13600.
    if (state_->firstSearch) {
        if (settings_.horizon != 0) {
            const int32_t h = static_cast<int32_t>(Now()) - settings_.horizon;
            if (settings_.diag && Dt(h) <= kMinRefillDate)
                LogMessage(kLevelWarning, "%s:%s: CurrSec=%s%c, RefillHorizon=%s", db, var,
                           ArcTimeToTextA(Now()), mark, DurationToTextA(settings_.horizon));
            chan_->SetRefillHorizon(Dt(h));
        }
        state_->firstSearch = 0;
    }
    // The recorded break last filled with HIST_OK in this step: offered
    // again, it had nothing to fill and must not be asked for in a loop.
    int32_t okId = -1;
    double okBegin = 0, okEnd = 0;
    for (;;) {
        if (StopDue()) return HIST_ABORT;
        const int32_t r = chan_->GetFirstBreakTime(&dtFirst);
        if (settings_.diag && dtFirst <= kMinRefillDate && !told(r))
            LogMessage(kLevelWarning, "%s:%s: GetFirstBreakTime[2](dtFirst=%s%c) = %d", db, var,
                       DtText(dtFirst), mark, r);
        raise();
        // BusyTold keeps the diagnostic lines quiet on the retries that follow; FillVar clears it
        // once an answer is not busy.
        if (r == kBrdbNotNow) {
            Busy = BusyTold = true;
            return HIST_OK;
        }
        bool lastBreak = false;
        if (r == 0) {
            const int32_t s = FindBreakToFill();
            // -2 means the break walk found the database busy, and it is handled like a busy first
            // break time.
            if (s == -2) {
                Busy = BusyTold = true;
                return HIST_OK;
            }
            // Any other failure reports status 21 and ends the variable for this cycle.
            if (s < -2) {
                ReportStatus(21, s);
                state_->done = 1;
                if (settings_.diag) LogMessage(kLevelWarning, "%s:%s: FindBreakToFill failed (%d)", db, var, s);
                return HIST_ABORT;
            }
            if (s >= 0 && s == okId && dtBegin == okBegin && dtEnd == okEnd) {
                state_->done = 1;
                return HIST_OK;
            }
            lastBreak = s == -1;
        } else if (r == 1) {
            lastBreak = true;
        } else {
            if (r > 0) ReportStatus(21, r);
            if (settings_.diag) LogMessage(kLevelWarning, "%s:%s: GetFirstBreakTime failed (%d)", db, var, r);
            state_->done = 1;
            return HIST_ABORT;
        }
        // Marked done before the fill is made, so FillVar's loop stops once this call returns; a
        // result of 1 means there is no window to ask for.
        if (lastBreak) {
            const int32_t q = FindLastBreak();
            state_->done = 1;
            if (q == 1) {
                if (settings_.diag) LogMessage(kLevelWarning, "%s:%s: FindLastBreak NoData", db, var);
                return HIST_OK;
            }
        }
        // The serialize event is let go for the fill and its history wait, so other fill objects
        // can search meanwhile, and it is taken back before the channel is searched again.
        owner_->LeaveSerialize();
        const HistCode f = FillBreakFromSource();
        owner_->EnterSerialize();
        if (f == HIST_OK) {
            if (lastBreak) {
                state_->done = 1;
                if (settings_.diag) LogMessage(kLevelWarning, "%s:%s: FillBreakFromSource NoBreak", db, var);
            } else {
                // Remembered so the check above can spot the same break being offered again
                // unchanged.
                okId = BreakId;
                okBegin = dtBegin;
                okEnd = dtEnd;
            }
            continue;
        }
        // A partial answer; the next search starts from the first break time that
        // FillBreakFromSource moved up.
        if (f == HIST_CONTINUE) continue;
        // Not marked done: Count sets a retry time, and FillVar skips the variable until
        // lastSecond reaches it.
        if (f == HIST_WAIT) return HIST_WAIT;
        state_->done = 1;
        if (settings_.diag)
            LogMessage(kLevelWarning, "%s:%s: FillBreakFromSource %s", db, var, HistCodeText(f));
        return f;
    }
}

// Opens the breaks at dtFirst and walks them. It returns the id of the first usable break with
// dtBegin and dtEnd set, -1 when there is none, and -2 when the database is busy. The walk skips
// code 2, empty or reversed bounds, and breaks with refill codes that end at or before dtFirst. A
// break that begins after dtFirst moves the first break time up to its begin.
int32_t FILL_VAR_BREAKS::FindBreakToFill() {
    BreakId = -1;
    int32_t r = chan_->OpenBreaks(dtFirst);
    bool walk = true;
    if (r == kBrdbNotNow) return -2;
    // Only open codes 0 and 2 lead to a walk; positive codes other than 1 are reported first.
    if (r != 0 && r != 2) {
        if (r != 1 && r > 0) ReportStatus(21, r);
        walk = false;
    }
    if (walk) {
        r = chan_->FirstBreak(&dtBegin, &dtEnd);
        if (r == kBrdbNotNow) return -2;
        walk = r != 1 && r >= 0;
    }
    while (walk) {
        BreakId = chan_->GetBreakId();
        // Codes 1 and 3 end the walk, and the code after the loop resets BreakId to -1.
        if (r == 1 || r == 3) break;
        const bool refillCode = r == 0 || r == 4 || r == 13 || r == 14 || r == 15;
        if (r == 2 || dtEnd <= dtBegin || (refillCode && dtEnd <= dtFirst)) {
            r = chan_->NextBreak(&dtBegin, &dtEnd);
            if (r == kBrdbNotNow) return -2;
            // A negative code from NextBreak ends the walk as "no break".
            if (r < 0) break;
            continue;
        }
        if (dtBegin > dtFirst) {
            chan_->FirstBreakTimeUp(dtBegin);
            dtFirst = dtBegin;
        }
        return BreakId;
    }
    dtBegin = dtEnd = dtFirst;
    BreakId = -1;
    return -1;
}

// Looks at the last stored record. A stamp below the minimum returns 1, meaning no data. Otherwise
// the first break time moves up to the stamp, and dtFirst to the grid point after it. kBrdbNotNow
// is reused here to mean "work out the window", which also covers a failed seek and read code 3.
// Other read codes are returned unchanged.
int32_t FILL_VAR_BREAKS::FindLastBreak() {
    const int32_t now = static_cast<int32_t>(Now());
    const int32_t I = facts_.interval;
    BreakId = -1;
    int32_t c = kBrdbNotNow;
    if (chan_->SeekLast() == 0) {
        DBValueRecord rec{};
        c = chan_->ReadRecord(&rec);
        if (c == 0) {
            const int32_t t = Sec(rec.Stamp);
            if (t < kMinRefillTime) {
                c = 1;
            } else {
                chan_->FirstBreakTimeUp(rec.Stamp);
                // For example, interval 600, step 60 and last stamp 7230 give FloorTo(7860, 600) =
                // 7800 as the next grid point.
                const int32_t next = FloorTo(t + I + facts_.step / 2, I);
                if (next > Sec(dtFirst)) dtFirst = Dt(next);
                c = kBrdbNotNow;
            }
        } else if (c == 3) {
            c = kBrdbNotNow;
        }
    }
    if (c == kBrdbNotNow) {
        // A window is asked for only once an interval plus an hour lies behind it; with dtFirst at
        // 7800 and interval 600 that needs now to be at least 12000, and the window is then 7800
        // to now - 600.
        if (Sec(dtFirst) + I + 3600 <= now) {
            dtBegin = dtFirst;
            dtEnd = Dt(now - I);
            return 0;
        }
        dtBegin = dtEnd = dtFirst;
        return 1;
    }
    return c;
}

// Marks the recorded break as filled; any positive answer from the channel is reported as status
// 21.
void FILL_VAR_BREAKS::ReportFilled() {
    const uint32_t start = platform::GetTickCount();
    for (;;) {
        const int32_t r = chan_->BreakFilled(BreakId);
        if (r == kBrdbNotNow) {
            // Busy: ask again, but never past a stop or for ever; the break
            // stays recorded and comes back in a later cycle.
            if (StopDue() || platform::GetTickCount() - start >= kFilledRetryLimitMs) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(kFilledRetryMs));
            continue;
        }
        if (r > 0) ReportStatus(21, r);
        return;
    }
}

// Asks the manager for the history of dtBegin to dtEnd on the variable's grid. It waits for the
// callback and queues the sample nearest each grid point, then moves the first break time up. The
// manager's result is returned.
HistCode FILL_VAR_BREAKS::FillBreakFromSource() {
    // Returns before any request is registered, since the queue calls below need a queue.
    if (!port_->HasQueue()) return HIST_ABORT;
    // Waits for room in the queue before this fill adds more records to it.
    if (port_->CheckBacklog()) port_->WaitForSpace();
    const std::string& db = owner_->Name();
    const std::string& var = facts_.name;
    const int32_t I = facts_.interval;
    const int32_t S = facts_.step;
    const int32_t H = S / 2;
    // 1. The window.
    double first = 0;
    const int32_t gst = chan_->GetFirstBreakTime(&first);
    // When the first break time can be read, the window starts at the later of it and dtBegin, so
    // a part filled earlier is not asked for again.
    const double start = (gst == 0 || gst == 1) ? std::max(first, dtBegin) : dtBegin;
    // Grid points are centred on multiples of the interval with half a step either side; for
    // example, interval 600, step 60 and start 7250 give FloorTo(7280, 600) - 30 = 7170.
    int32_t begin = FloorTo(Sec(start) + H, I) - H;
    int32_t end = FloorTo(Sec(dtEnd) + H, I) - H;
    // A begin more than a day below the minimum is lifted to the minimum itself.
    if (begin < kMinRefillTime - 86400) begin = kMinRefillTime;
    const uint8_t managerConvention = facts_.managerUtc ? kConvUTC : kConvLocal;
    const uint8_t arcConvention = facts_.convention == kConvLocal ? kConvLocal : kConvUTC;
    uint32_t b = 0, e = 0;
    // The bounds are converted between the manager's convention and the archive's before they are
    // sent.
    ConvertTimeConvention(ZoneLocal(), &b, ArchiveSecond(), managerConvention, arcConvention,
                          static_cast<uint32_t>(begin));
    ConvertTimeConvention(ZoneLocal(), &e, ArchiveSecond(), managerConvention, arcConvention,
                          static_cast<uint32_t>(end));
    // 2. The request, shared with the callback.
    auto req = std::make_shared<HistRequest>();
    req->db = db;
    req->var = var;
    // With extended diagnostics, slots that the answer leaves unwritten show the preset in the
    // "Hist Callback" lines.
    if (settings_.extDiag) {
        const double preset = 1234.0;
        for (uint32_t i = 0; i < kHistCapacity; ++i) {
            req->statuses[i] = 0x1234;
            std::memcpy(&req->values[i], &preset, sizeof preset);
        }
    }
    uintptr_t cookie;
    {
        // Registered before ReadFill because the callback may run inside it; VarFillPort calls it
        // at once when there is no link.
        std::lock_guard<std::mutex> g(g_requestsLock);
        cookie = g_nextCookie++;
        Requests()[cookie] = req;
    }
    // The outcome is taken from the callback, not from this return value.
    port_->ReadFill(&HistCallbackProc, cookie, b, e, static_cast<uint32_t>(I), kHistCapacity,
                    reinterpret_cast<uint8_t*>(req->values), req->statuses, req->times);
    if (settings_.diag)
        LogMessage(kLevelWarning, "%s:%s: InitGetHistData(,,SNAPSHOT, Beg=%s%c, End=%s, Cycle=%d, Len=%d,,)",
                   db, var, ArcTimeToTextA(b), TimeConventionChar(facts_.convention),
                   ArcTimeToTextA(e), I, static_cast<int32_t>(kHistCapacity));
    // 3. The answer: the wait ends with it, with phase 2 of the stop or with
    // this object's stop request. A late answer finds its request intact.
    const std::string waitName = "GetHistData(" + db + "." + var + ")";
    const uint32_t waitStart = platform::GetTickCount();
    uint32_t lastLine = waitStart;
    while (!req->done.Wait(kHistWaitSliceMs)) {
        if (StopPhase() >= 3 || owner_->StopRequested()) return HIST_ABORT;
        const uint32_t now = platform::GetTickCount();
        if (now - lastLine >= kHistWaitLimitMs) {
            LogMessage(kLevelError1, "WAIT: %s(%s) time-out %u ms", "WaitForEvent", waitName,
                       now - waitStart);
            lastLine = now;
        }
    }
    uint32_t count;
    {
        std::lock_guard<std::mutex> g(req->lock);
        HistResult = req->result;
        count = req->count;
        HistWaitTime = req->waitSeconds;
    }
    // The buffers hold kHistCapacity entries, so any larger count is cut to that.
    if (count > kHistCapacity) {
        LogMessage(kLevelWarning, "%s:%s: history answer of %u samples, %u used", db, var, count,
                   kHistCapacity);
        count = kHistCapacity;
    }
    HistCount = static_cast<uint16_t>(count);
    // 4. One sample per grid point, the nearest to it.
    std::unique_ptr<NUM> num = NUM::Create(req->values, facts_.typeCode, count);
    // The grid points of the break's bounds; a sample whose grid point reaches Ge ends the scan.
    const int32_t Gb = FloorTo(Sec(dtBegin) + H, I);
    const int32_t Ge = FloorTo(Sec(dtEnd) + H, I);
    int32_t current = Gb;
    int32_t nextBreak = Gb;
    int32_t chosen = -1;
    int32_t chosenT = 0;
    uint32_t chosenStatus = 0;
    int32_t chosenDist = I;
    uint32_t prevT = 0;
    int16_t prevTicks = 0;
    bool inRange = false;
    // Writes the chosen sample as a record: the value stamp is the sample time rounded to the step
    // and the record stamp is that rounded down to the interval. The write stamp is the current
    // second, in UTC or local time as the status says, and the period is the interval in days.
    const auto emit = [&] {
        const int32_t R = FloorTo(chosenT + H, S);
        DBValueRecord rec;
        rec.Stamp = Dt(FloorTo(R, I));
        rec.ValueStamp = Dt(R);
        rec.WriteStamp = Dt(static_cast<int32_t>((chosenStatus & kStatusUtc) ? ArchiveSecond()
                                                                             : LocalArchiveSecond()));
        rec.Period = I / 86400.0;
        rec.Value.SetDouble(BRDB_VT_R8, num->GetDouble(static_cast<uint32_t>(chosen)));
        rec.Status = static_cast<uint16_t>(chosenStatus | 0x0100 | (facts_.groupMark ? 0x1000 : 0));
        rec.SourceStatus = rec.Status;
        port_->PutNew(facts_.target, rec);
        if (settings_.extDiag)
            LogMessage(kLevelWarning, "%s:%s: Hist Write(%s%c, %X, %lf)", db, var,
                       DtText(rec.Stamp), (rec.Status & kStatusUtc) ? 'Z' : 'L',
                       static_cast<uint32_t>(rec.Status), rec.Value.AsDouble());
    };
    // Each sample goes to its nearest grid point G. When G moves past the current point, the
    // sample chosen for that point is written and current jumps past it. For example, with
    // interval 600 and current 7200, samples at 7190 and 7205 leave 7205 chosen. A sample at 7790
    // then writes 7205 and moves current to FloorTo(7835, 600) = 7800. On equal distances the
    // earlier sample is kept.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t status = req->statuses[i];
        if (settings_.extDiag)
            LogMessage(kLevelWarning, "%s:%s: Hist Callback(%s.%03u%c, %X, %lf)", db, var,
                       ArcTimeToTextA(req->times[i].second),
                       static_cast<uint32_t>(req->times[i].ticks) * 55u,
                       (status & kStatusUtc) ? 'Z' : 'L', status, num->GetDouble(i));
        // Statuses are converted to qualities unless simulation is on or the manager already
        // delivers extended qualities.
        if (!settings_.simul && !facts_.managerQualities)
            status = StatusToQuality(static_cast<uint16_t>(status));
        // prevT and prevTicks carry over from the previous sample into the normalisation of this
        // one.
        uint32_t t = BrmenTimeNormalize(req->times[i], &prevT, &prevTicks);
        if (arcConvention == kConvLocal)
            MarkLocal(ZoneLocal(), &status, &t);
        else
            MarkUTC(ZoneLocal(), &status, &t);
        if (settings_.extDiag)
            LogMessage(kLevelWarning, "%s:%s: Hist Processed(%s%c, %X, %lf)", db, var,
                       ArcTimeToTextA(t), (status & kStatusUtc) ? 'Z' : 'L', status, num->GetDouble(i));
        const int32_t ts = static_cast<int32_t>(t);
        const int32_t G = FloorTo(ts + H, I);
        // Kept for every sample, even a rejected one, so a partial answer resumes after the last
        // sample seen.
        nextBreak = G + I;
        if (!QualityPasses(static_cast<uint16_t>(status), facts_.threshold)) continue;
        if (G < current) continue;
        if (G >= Ge) break;
        inRange = true;
        while (G > current) {
            if (chosen >= 0) {
                emit();
                current = FloorTo(chosenT + I + H, I);
                chosen = -1;
                chosenDist = I;
            } else {
                current = G;
            }
        }
        const int32_t d = std::abs(ts - current);
        if (chosen >= 0 && d >= chosenDist) continue;
        chosen = static_cast<int32_t>(i);
        chosenT = ts;
        chosenStatus = status;
        chosenDist = d;
    }
    // The last chosen sample has no later grid point to trigger its write, so it is written here.
    if (chosen >= 0) emit();
    // 5. Completion: the records stored first, then the break's bookkeeping.
    port_->QueueEmptyWait();
    // Only a complete answer fills the break: after a partial one the break
    // stays recorded, and the next step goes on from the first break time.
    if (inRange && BreakId != -1 && HistResult == HIST_OK) ReportFilled();
    // A complete answer moves the first break time up to the break's end, a partial one to the
    // grid point after the last sample (Gb when there were none). A time below the minimum is only
    // logged.
    if (HistResult == HIST_OK) {
        if (Sec(dtEnd) < kMinRefillTime)
            LogMessage(kLevelDebugBit | kLevelWarning, "%s:%s: FirstBreakTimeUp dtEnd = %s", db, var,
                       DtText(dtEnd));
        else
            chan_->FirstBreakTimeUp(dtEnd);
    } else {
        if (nextBreak < kMinRefillTime)
            LogMessage(kLevelDebugBit | kLevelWarning, "%s:%s: FirstBreakTimeUp timeNextBreak = %s",
                       db, var, ArcTimeToTextA(static_cast<ArcTime>(nextBreak)));
        else
            chan_->FirstBreakTimeUp(Dt(nextBreak));
    }
    return static_cast<HistCode>(HistResult);
}

}  // namespace kelda

// ---- the refill object and its thread ----

namespace kelda {

namespace {

// A variable's manager link and database queue as the engine's port.
class VarFillPort : public FillPort {
public:
    // Serves one FillVar call; the engine that keeps a pointer to it is deleted before it goes out
    // of scope.
    VarFillPort(VAR* var, PDBQUEUEIMPL queue) : var_(var), queue_(std::move(queue)) {}
    int ReadFill(BrmenHistoryCallback callback, uintptr_t cookie, uint32_t first, uint32_t last,
                 uint32_t step, uint32_t capacity, uint8_t* values, uint16_t* statuses,
                 BrmenTimePair* times) override {
        BrmenVar* link = var_->BrmenLinkOf().Link();
        if (link == nullptr) {
            // No manager link: the request ends at once, as an abort.
            callback(BRMEN_SLOT_HISTORY, HIST_ABORT, 0, cookie, nullptr, 0);
            return -1;
        }
        return link->ReadFill(callback, cookie, 0, first, last, step, capacity, values, statuses,
                              times);
    }
    bool HasQueue() override { return queue_ != nullptr; }
    // These calls need a queue; FillBreakFromSource checks HasQueue before making them.
    bool CheckBacklog() override { return queue_->CheckBacklog(); }
    void WaitForSpace() override { queue_->WaitForSpace(); }
    void PutNew(uint32_t target, const DBValueRecord& rec) override { queue_->PutNew(target, rec); }
    void QueueEmptyWait() override { queue_->QueueEmptyWait(); }

private:
    VAR* var_;
    PDBQUEUEIMPL queue_;
};

// Empty when the variable's queue is not a DBQUEUE, which FillVar and Cycle treat as "not ours".
PDBQUEUEIMPL QueueOf(const VAR* var) {
    PDBQUEUE q = var->RefDbQueue();
    auto* impl = dynamic_cast<DBQUEUE*>(q.Get());
    return impl != nullptr ? PDBQUEUEIMPL(impl) : PDBQUEUEIMPL();
}

// Copies what the engine needs from the variable, so the engine reads no VAR while it runs without
// the data lock. Without a group the threshold is 0xC0 and there is no group mark.
FillVarFacts FactsOf(VAR* var) {
    FillVarFacts f;
    f.name = var->GetName();
    f.interval = var->Period();
    f.step = var->TimeStep();
    f.typeCode = static_cast<uint8_t>(var->TypeCode());
    f.convention = var->TimeConversion() != nullptr ? var->TimeConversion()->Convention()
                                                    : var->GroupTimeConvention();
    if (BrmenVar* link = var->BrmenLinkOf().Link()) {
        f.managerUtc = (link->DriverFlags() & BRMEN_DRIVER_UTC) != 0;
        f.managerQualities = (link->DriverFlags() & BRMEN_DRIVER_EXTENDED) != 0;
    }
    f.threshold = var->Group() != nullptr ? static_cast<uint8_t>(var->Group()->StoreQuality()) : 0xC0;
    f.groupMark = var->Group() != nullptr && var->Group()->Master();
    f.target = var->DbWord();
    return f;
}

// 0 when there is no manager link, which keeps FillAllBreaks from running cycles.
int16_t ManagerVersion() {
    BrmenLink* m = GetBrmenLink();
    return m != nullptr ? m->Version() : 0;
}

bool IsDatabaseVar(const VAR* var) {
    return var->Kind() == 'B' || var->Kind() == 'P';
}

}  // namespace

// Runs FillAllBreaks as the thread's body; the destructor waits for the thread to end.
class FILL_ALL_BREAKS::Thread : public MyThread {
public:
    Thread(FILL_ALL_BREAKS* owner, const std::string& name)
        : MyThread(name.c_str()), owner_(owner) {}
    ~Thread() override { WaitFor(platform::kInfinite); }
    void Execute() override { owner_->FillAllBreaks(); }

private:
    FILL_ALL_BREAKS* owner_;
};

// The serialize event is opened by name, so every fill object shares it. A thread that could not
// be created leaves its error in lastError_ and is never started; a failed priority change sets
// lastError_ to 1.
FILL_ALL_BREAKS::FILL_ALL_BREAKS(std::string name) : name_(std::move(name)) {
    serializeEvent_ = platform::OpenNamedEvent("FillSerializeEvent", false, true);
    thread_ = std::make_unique<Thread>(this, "Kelda Historical Data " + name_);
    if (!thread_->Created()) {
        lastError_ = thread_->LastError();
        return;
    }
    thread_->ApplyAffinity();
    if (!thread_->SetPriority(TaskPriority(kPrioFill))) lastError_ = 1;
}

// The stop flag and the wake let the wait loop in FillAllBreaks end before the thread is joined.
FILL_ALL_BREAKS::~FILL_ALL_BREAKS() {
    stopRequested_.store(1);
    wakeEvent_.Set();
    // Until the thread has ended: it may still search or wait for history
    // on this object; the stop checks and the bounded waits end it.
    if (thread_) {
        thread_->Stop();
        thread_->WaitFor(platform::kInfinite);
    }
}

// Start is attempted only for a thread that was created; a failure sets lastError_ to 1.
void FILL_ALL_BREAKS::Start() {
    if (thread_ && thread_->Created() && !thread_->Start()) lastError_ = 1;
}

// The first call sets the first due second to now plus the start delay. Once that is reached, the
// thread is woken and the next due second is taken from the period and phase. For example, with a
// delay of 60 from second 1000, the thread wakes at 1060 and next at 3600 for a period of 3600 and
// phase 0.
void FILL_ALL_BREAKS::NewSecond(int32_t second) {
    const RefillSettings s = CurrentRefillSettings();
    if (nextDue_.load() == 0) nextDue_.store(second + s.startDelay);
    if (second >= nextDue_.load()) {
        wakeEvent_.Set();
        nextDue_.store(NextRefillDue(second, s.period, s.phase));
    }
    // FillVar and Count read this as the cycle's notion of now.
    lastSecond_.store(second);
}

// Blocks in 1 s slices until the named event is signalled to this caller.
void FILL_ALL_BREAKS::EnterSerialize() {
    const std::string wait = "FILL_ALL_BREAKS::EnterSerialize(" + name_ + ")";
    while (!serializeEvent_->Wait(1000)) {
    }
}

// Signals the event so that a waiting EnterSerialize can return.
void FILL_ALL_BREAKS::LeaveSerialize() {
    serializeEvent_->Set();
}

// Waits for NewSecond's wake in 1 s slices while checking for a stop. After each cycle the error
// counters are cleared, once Cycle has logged them.
uint32_t FILL_ALL_BREAKS::FillAllBreaks() {
    WriteLog(kLevelWarning, platform::FormatA("%s Historical Data start", name_));
    int32_t prevSecond = 0;
    for (;;) {
        while (!wakeEvent_.Wait(1000)) {
            if (stopRequested_.load() != 0 || StopPhase() >= 1) break;
        }
        if (stopRequested_.load() != 0 || StopPhase() >= 1) break;
        if (ManagerVersion() >= 0x207) Cycle(&prevSecond);
        countAbort = countGlobData = countNoMem = countBadPrts = countOther = countBusy = 0;
    }
    WriteLog(kLevelWarning, platform::FormatA("%s Historical Data stop", name_));
    return 0;
}

// Resets the fill state of every database variable this object serves, then runs passes until no
// variable asks for more or a stop comes. Each pass holds the serialize event and the data lock,
// and the cycle ends with the end line and any nonzero error counts.
void FILL_ALL_BREAKS::Cycle(int32_t* prevSecond) {
    const auto stopDue = [&] { return stopRequested_.load() != 0 || StopPhase() >= 1; };
    LogMessage(kLevelWarning, texts::MsgA(kMsgStart), name_);
    {
        DataLock g;
        for (GRP* grp : GRP::All()) {
            for (VAR* var : grp->Vars()) {
                if (!IsDatabaseVar(var)) continue;
                PDBQUEUEIMPL q = QueueOf(var);
                if (!q || q->FillObject() != this) continue;
                VarFillState& st = var->FillState();
                st.done = 0;
                st.firstSearch = 1;
                st.retryTime = 0;
            }
        }
    }
    for (;;) {
        if (stopDue()) break;
        EnterSerialize();
        const int32_t now = lastSecond_.load();
        // A clock that went back would leave retry times far in the future, so a rewind clears
        // them in this pass.
        const bool rewound = now < *prevSecond;
        *prevSecond = now;
        bool more = false;
        {
            DataLock g;
            for (GRP* grp : GRP::All()) {
                // Raw groups on a replicated network are not filled here.
                if (grp->IsRaw() && grp->Net() != nullptr && grp->Net()->replicated) continue;
                for (VAR* var : grp->Vars()) {
                    if (stopDue()) break;
                    if (rewound) var->FillState().retryTime = 0;
                    if (!FillVar(var)) more = true;
                }
            }
        }
        LeaveSerialize();
        // The pause between passes, cut short by a stop.
        for (int i = 0; i < 10 && !stopDue(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPassPauseMs / 10));
        // more is set by any variable whose FillVar returned false, such as one still waiting for
        // its retry time.
        if (!more) break;
    }
    LogMessage(kLevelWarning, texts::MsgA(kMsgEnd), name_);
    const struct {
        uint32_t count;
        const char* format;
    } lines[] = {{countAbort, "%lu %s HIST_ABORT"},
                 {countGlobData, "%lu %s HIST_GLOB_DATA"},
                 {countNoMem, "%lu %s HIST_NO_MEM"},
                 {countBadPrts, "%lu %s HIST_BAD_PRTS"},
                 {countOther, "%lu %s nHIST_???"},
                 {countBusy, "%lu %s: the database did not answer; tried again at the next cycle"}};
    for (const auto& line : lines)
        if (line.count != 0) LogMessage(kLevelWarning, line.format, line.count, texts::MsgA(kMsgErrors));
    // The counter goes up once per finished cycle.
    cycles_.fetch_add(1);
}

// Tallies failures for the cycle's end lines; HIST_WAIT instead sets the retry time from the wait
// the answer gave.
void FILL_ALL_BREAKS::Count(HistCode r, VarFillState* state, FILL_VAR_BREAKS* engine) {
    switch (r) {
        case HIST_OK:
        case HIST_CONTINUE:
        case HIST_FUTURE: break;
        case HIST_WAIT:
            state->retryTime = lastSecond_.load() + static_cast<int32_t>(engine->HistWaitTime);
            break;
        case HIST_ABORT: ++countAbort; break;
        case HIST_BAD_PRTS: ++countBadPrts; break;
        case HIST_GLOB_DATA: ++countGlobData; break;
        case HIST_NO_MEM: ++countNoMem; break;
        default: ++countOther; break;
    }
}

// Returns true when the variable has nothing more for this cycle, false when a later pass must
// call again. The data lock taken by Cycle is let go for the fill. The engine is created for this
// call and deleted before it returns, since it points to the local port.
bool FILL_ALL_BREAKS::FillVar(VAR* var) {
    VarFillState& st = var->FillState();
    if (st.done) return true;
    if (!IsDatabaseVar(var)) return true;
    PDBQUEUEIMPL q = QueueOf(var);
    // Variables with bit 0 of their manager status clear, or served by another fill object, are
    // skipped.
    if (!q || (var->BrmenStatus() & 1) == 0 || q->FillObject() != this) return true;
    DataUnlock unlocked;
    bool result = false;
    const uint32_t t0 = platform::GetTickCount();
    VarFillPort port(var, q);
    // Before the retry time is reached, nothing is done and false is returned, so the cycle makes
    // another pass.
    if (st.retryTime <= lastSecond_.load()) {
        st.retryTime = 0;
        if (st.engine == nullptr) {
            BRDB* driver = q->Driver();
            BRDB_CHAN* chan =
                driver != nullptr ? driver->OpenChan(q->DriverKey(var->DbWord()), 3) : nullptr;
            st.engine = new FILL_VAR_BREAKS(this, FactsOf(var), &port, chan, &st);
        }
        HistCode r = HIST_OK;
        bool looked = false;
        const auto stopDue = [&] { return stopRequested_.load() != 0 || StopPhase() >= 1; };
        bool busy = false;
        uint32_t busySince = 0;
        for (;;) {
            if (st.done || stopDue()) break;
            st.engine->Busy = false;
            {
                // The driver's words about a database away go into the
                // queue's one line, not a line per try.
                DriverLines lines;
                r = st.engine->FillBreaks();
                // Only a busy try hands the collected driver lines to the queue's note.
                if (st.engine->Busy) q->NoteAway(lines.Take());
            }
            looked = true;
            st.retryTime = 0;
            // HIST_WAIT and every failure code end this call's work.
            if (r != HIST_OK && r != HIST_CONTINUE) break;
            if (!st.engine->Busy) {
                busy = false;
                st.engine->BusyTold = false;
                continue;
            }
            const uint32_t now = platform::GetTickCount();
            if (!busy) busySince = now;
            busy = true;
            // After 10 s of busy answers in a row the variable gives up for this cycle and counts
            // as busy.
            if (now - busySince >= kBusyLimitMs) {
                st.done = 1;
                ++countBusy;
                break;
            }
            // The other databases' searches go on meanwhile.
            LeaveSerialize();
            for (uint32_t slept = 0; slept < kBusyPauseMs && !stopDue(); slept += 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EnterSerialize();
        }
        // The initial HIST_OK is not counted unless FillBreaks actually ran.
        if (looked) Count(r, &st, st.engine);
        delete st.engine;
        st.engine = nullptr;
        result = st.done != 0;
    }
    if (st.done) {
        // Pauses three times the time spent on this call, held between 20 and 100 ms; 10 ms of
        // work gives a 30 ms pause, and 200 ms gives 100 ms.
        const uint32_t pause = std::clamp<uint32_t>(3 * (platform::GetTickCount() - t0), 20, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return result;
}

}  // namespace kelda
