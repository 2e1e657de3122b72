#include "engine/Filetask.h"

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <thread>

#include "engine/Settings.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarWrite.h"
#include "variables/WriteList.h"

namespace kelda {

namespace {

std::atomic<FileTask*> g_instance{nullptr};
std::atomic<FileTask::ConnectedQuery> g_connected{nullptr};
std::atomic<int32_t> g_watchdog{0};

bool Permanent(int32_t r) {
    return r == kErrNoFileAssigned || r == kErrNoTrend || r == kErrNoBuffer;
}

bool Stopping() {
    FileTask* t = g_instance.load();
    return StopPhase() >= 1 || (t != nullptr && t->StopRequested());
}

std::atomic<uint32_t> g_stop_retry_ms{FileTask::kStopRetryMs};
// Tick of the first failed write seen after the stop began (valid while
// g_stop_seen is set).
std::atomic<bool> g_stop_seen{false};
std::atomic<uint32_t> g_stop_tick{0};

// From the stop on, failed writes are tried again on every pass for a
// bounded time, so that a disk that fails for good never holds up the stop.
// False before the stop (and the time is set back for a later one).
bool StopRetryLeft() {
    if (!Stopping()) {
        g_stop_seen.store(false);  // a later stop has its own retry time
        return false;
    }
    const uint32_t now = platform::GetTickCount();
    if (!g_stop_seen.exchange(true)) g_stop_tick.store(now);
    return now - g_stop_tick.load() < g_stop_retry_ms.load();
}

// Whether the buffers waiting for the disk (all variables) fit in the
// memory that "WriteBacklogMB" grants them.
bool WithinBacklogBound() {
    const int32_t queued = WriteCount().queued.load(std::memory_order_relaxed);
    const int32_t mb = Settings().write_backlog_mb.Get();
    if (queued <= 0) return true;
    if (mb <= 0) return false;
    return static_cast<uint64_t>(queued) * sizeof(DATBUF) <= static_cast<uint64_t>(mb) << 20;
}

// The write-timing mark of a buffer, taken with the copy that goes to the
// file: records added meanwhile start a new one.
uint32_t TakePendingMark(DATBUF& buf) {
    const uint32_t since = buf.pendingSince;
    buf.pendingSince = 0;
    return since;
}

// After the write of a copy taken with the mark since (result r): a failed
// one keeps the older mark, a good one tells the watcher how long its
// oldest record had waited.
void SettlePendingMark(DATBUF& buf, uint32_t since, int32_t r) {
    if (r < 0) {
        if (since != 0 && (buf.pendingSince == 0 || since < buf.pendingSince))
            buf.pendingSince = since;
    } else if (since != 0 && Hooks().write_timing != nullptr) {
        const uint32_t now = ArchiveSecond();
        Hooks().write_timing(now > since ? now - since : 0);
    }
}

// Writes a buffer (the file and data locks held) and tells the watcher how
// long its oldest record had waited.
int32_t WriteTimed(VAR* var, const PDATBUF& buf) {
    const uint32_t since = TakePendingMark(*buf);
    const int32_t r = var->WriteBuf(buf);
    SettlePendingMark(*buf, since, r);
    return r;
}

// The guard is making room on the drive of the variable's files: a write
// that failed for want of space goes through once it has.
bool RoomBeingMade(const VAR* var) {
    const GRP* g = var->Group();
    const FILEGRP* fg = g != nullptr ? g->FileGroup() : nullptr;
    return fg != nullptr && DiskRoomBeingMade(fg->Directory());
}

// A failed write of a full buffer: true when the buffer is to be tried again
// later. It is kept while the buffers waiting for the disk fit in their
// memory bound, and while the guard makes room on its drive; beyond the
// bound it goes at once (without a bound, once its own failures, counted
// from the moment it was full, are more than the retries). From the stop on
// it is kept for the stop's retry time. A buffer dropped says which samples
// went: its variable's oldest goes first, as it heads the chain.
bool KeepAfterFailure(VAR* var, DATBUF& buf, int32_t r) {
    if (Permanent(r)) return false;
    ++buf.failures;
    if (StopRetryLeft()) return true;
    if (!Stopping()) {
        if (RoomBeingMade(var)) return true;
        if (Settings().write_backlog_mb.Get() > 0 ? WithinBacklogBound()
                                                  : buf.failures <= FileTask::kMaxFailures)
            return true;
    }
    LogMessage(kLevelInfo,
               "WriteBuf(%s, %hs) given up after %u failures, Error=%d: samples from %hs to %hs "
               "dropped",
               var->GetName(), ArcTimeToText(buf.StartTime()), buf.failures, r,
               ArcTimeToText(buf.StartTime()), ArcTimeToText(buf.Block().EndTime()));
    return false;
}

// A failed flush of the partly filled current buffer: true when it is to be
// asked again at once. Its records stay in the buffer whatever happens; a
// flush whose retries are used up waits for the next save period, and the
// giving up is logged once until a flush goes through. From the stop on it
// is asked again for the stop's retry time; what is still unwritten when the
// thread ends is named then.
bool FlushAgainAfterFailure(VAR* var, DATBUF& buf, int32_t r) {
    if (Permanent(r)) return false;
    ++buf.flushFailures;
    if (StopRetryLeft() || (!Stopping() && buf.flushFailures <= FileTask::kMaxFailures))
        return true;
    if (!buf.flushGivenUp) {
        buf.flushGivenUp = true;
        LogMessage(kLevelInfo, "WriteBuf(%s, %hs) given up after %u failures, Error=%d",
                   var->GetName(), ArcTimeToText(buf.StartTime()), buf.flushFailures, r);
    }
    return false;
}

void FlushWentThrough(DATBUF& buf) {
    buf.lastFlushTime = ArchiveSecond();
    buf.flushFailures = 0;
    buf.flushGivenUp = false;
}

// ---- the writes of one pass, joined where their blocks lie side by side ----
//
// A write of a block the file already holds rewrites it in place: a data
// write that nothing written later depends on, and its block still holds
// every record the file had of it. The buffers popped in a row from the
// lists (of each variable one: its oldest full buffer, or its flush) are
// copied first and their blocks then written in order of position, each
// stretch of adjacent blocks of one file as one write. The stretch is
// written before any other write of the pass (a new block with its links),
// so that the order of the other writes, and the flushes the durability
// rules add to them, stays as it was; a write torn by a power loss leaves
// each block old or new, as separate writes would. The first write of a
// block the file does not hold yet appends it: the appends of the gathered
// buffers go to their file together after the rewrites
// (BLKFILE::AppendBlocks keeps each append's order of writes over all of
// them). A variable's next buffer waits for the next run, so that the file
// takes its blocks in their order.

// Buffers gathered before they are written.
constexpr size_t kRewriteRun = 256;

struct StagedRewrite {
    VAR* var = nullptr;
    PDATBUF buf;
    BlockRewrite copy;
    ARCFILE* file = nullptr;  // the trend's file, bound while the run lasts
    int32_t result = 0;
    bool full = false;  // the variable's oldest full buffer, not a flush
};

// What a copy writes: a block of a file, or for a new block, the next block
// of a variable's chain (its trend). Two copies of a run never write the same.
struct BlockKey {
    const void* owner;
    uint32_t pos;
    bool operator==(const BlockKey&) const = default;
};

BlockKey KeyOf(const BlockRewrite& copy, const ARCFILE* file) {
    return copy.pos != 0 ? BlockKey{file, copy.pos} : BlockKey{copy.trend.Get(), 0};
}

static_assert(FileTask::kMaxJoinedBlocks == BLKFILE::kMaxJoined);

// Writes the gathered rewrites of each file in as few writes as its blocks
// allow: blocks side by side, or a few apart with the blocks between them as
// the file holds them, go as one (order: sorted by file and position).
// The copies are written from where they lie: a patch's bytes are found
// from the start of the run's array of copies (base).
void WriteRewrites(const std::vector<StagedRewrite*>& order, const StagedRewrite* base) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(base);
    std::vector<BlockPatch> patches;
    std::vector<const BlockPatch*> sorted;
    patches.reserve(order.size());
    sorted.reserve(order.size());
    for (size_t i = 0; i < order.size();) {
        ARCFILE* file = order[i]->file;
        size_t end = i;
        patches.clear();
        for (; end < order.size() && order[end]->file == file; ++end) {
            const auto* at = reinterpret_cast<const uint8_t*>(order[end]->copy.block);
            const auto offset = static_cast<size_t>(at - bytes);
            patches.push_back({order[end]->copy.pos, kBlkSize, offset, end, 0});
        }
        sorted.clear();
        for (const BlockPatch& p : patches)
            sorted.push_back(&p);
        file->WritePatches(sorted, bytes, 0,
                           [&](size_t k, int32_t r) { order[k]->result = r < 0 ? r : 0; });
        i = end;
    }
}

// Appends the gathered new blocks, those of one file in one batch (order:
// sorted by file).
void WriteAppends(const std::vector<StagedRewrite*>& order) {
    std::vector<BlockAppend> appends(order.size());
    std::vector<BlockAppend*> batch;
    for (size_t i = 0; i < order.size();) {
        ARCFILE* file = order[i]->file;
        batch.clear();
        size_t end = i;
        for (; end < order.size() && order[end]->file == file; ++end) {
            TRENDDATA& td = order[end]->copy.trend->Data();
            BlockAppend& a = appends[end];
            a.rec = &td.rec;
            a.entry_pos = td.entry_pos;
            a.rec_pos = td.rec_pos;
            a.block = order[end]->copy.block;
            batch.push_back(&a);
        }
        file->AppendBlocks(batch);
        for (size_t k = i; k < end; ++k) {
            StagedRewrite& s = *order[k];
            s.result = appends[k].result;
            if (s.result < 0) continue;
            s.copy.pos = appends[k].pos;
            s.copy.trend->Data().tree_changed = 1;
        }
        i = end;
    }
}

// Settles the write (result r) of a variable's oldest full buffer as
// WriteVariable does: written or given up, it leaves the chain; kept for a
// retry, the variable goes back after the pass. Work left (later full
// buffers, a flush asked for) puts the variable back on its list, full
// buffers first, so that the file takes its blocks in their order. Returns
// the buffers written.
int32_t FullWritten(VAR* var, const PDATBUF& buf, int32_t r,
                    std::vector<std::pair<VAR*, bool>>* again) {
    if (r < 0 && KeepAfterFailure(var, *buf, r)) {
        again->emplace_back(var, false);
        return 0;
    }
    if (var->RefDatbufForWrite() == buf) var->TakeDatbuf();
    WriteList& lists = WriteList::Instance();
    if (var->HasWaitingBuffers()) {
        lists.Push(var);
    } else if (const DATBUF* cur = var->CurrentDatbufPtr();
               cur != nullptr && (cur->Flags() & DATBUF::kFlushRequested) != 0) {
        lists.PushLow(var);
    }
    return r >= 0 ? 1 : 0;
}

// Writes the gathered copies (file-write lock held, no other), then settles
// each buffer as WriteVariable does. Returns the buffers written.
int32_t WriteStaged(std::vector<StagedRewrite>& staged,
                    std::vector<std::pair<VAR*, bool>>* again) {
    if (staged.empty()) return 0;
    std::vector<StagedRewrite*> rewrites, appends;
    for (StagedRewrite& s : staged)
        (s.copy.pos != 0 ? rewrites : appends).push_back(&s);
    auto by_place = [](const StagedRewrite* a, const StagedRewrite* b) {
        return a->file != b->file ? std::less<const ARCFILE*>()(a->file, b->file)
                                  : a->copy.pos < b->copy.pos;
    };
    std::sort(rewrites.begin(), rewrites.end(), by_place);
    std::stable_sort(appends.begin(), appends.end(), by_place);
    FileLock files;
    {
        // As WriteBuffer: the file work goes without the data lock.
        DataUnlock unlocked;
        WriteRewrites(rewrites, staged.data());
        WriteAppends(appends);
    }
    int32_t written = 0;
    for (StagedRewrite& s : staged) {
        const int32_t r = s.var->WriteDone(s.buf, s.copy, s.result);
        SettlePendingMark(*s.buf, s.copy.pendingSince, r);
        if (s.full) {
            written += FullWritten(s.var, s.buf, r, again);
            continue;
        }
        if (r >= 0) {
            ++written;
            FlushWentThrough(*s.buf);
        } else if (FlushAgainAfterFailure(s.var, *s.buf, r)) {
            s.buf->SetFlags(DATBUF::kFlushRequested);
            again->emplace_back(s.var, true);
        }
    }
    return written;
}

// Serves the variables of both lists, the first before the second: of a
// variable of the first list the oldest full buffer, of one of the second
// its flush; they are gathered and written as above. A variable whose write
// is neither a rewrite nor an append to a bound file (a file not yet bound,
// a block gathered already, a full buffer waiting behind a flush) ends the
// run and is written the ordinary way after it.
int32_t WriteRun(std::vector<std::pair<VAR*, bool>>* again) {
    WriteList& lists = WriteList::Instance();
    std::vector<StagedRewrite> staged;
    std::vector<BlockKey> keys;
    keys.reserve(kRewriteRun);
    VAR* rest = nullptr;
    int32_t written = 0;
    {
        FileWriteLock writing;
        staged.reserve(std::min<size_t>(
            kRewriteRun, static_cast<size_t>(lists.FirstCount()) + lists.SecondCount()));
        while (staged.size() < kRewriteRun) {
            VAR* v = lists.FirstCount() != 0 ? lists.PopFirst() : nullptr;
            const bool full = v != nullptr;
            if (!full) v = lists.PopSecond();
            if (v == nullptr) break;
            FileLock files;
            PDATBUF buf;
            if (full) {
                buf = v->RefDatbufForWrite();
            } else if (!v->HasWaitingBuffers()) {
                buf = v->CurrentDatbuf();
                if (buf && (buf->Flags() & DATBUF::kFlushRequested) == 0) continue;
            }
            if (!buf) {
                rest = v;
                break;
            }
            StagedRewrite& s = staged.emplace_back();
            if (!v->CopyForWrite(buf, &s.copy)) {
                staged.pop_back();
                rest = v;
                break;
            }
            s.file = s.copy.trend->File().get();
            const BlockKey key = KeyOf(s.copy, s.file);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                staged.pop_back();
                rest = v;
                break;
            }
            keys.push_back(key);
            if (!full) buf->ClearFlags(DATBUF::kFlushRequested);
            s.copy.pendingSince = TakePendingMark(*buf);
            s.var = v;
            s.buf = std::move(buf);
            s.full = full;
        }
        written = WriteStaged(staged, again);
    }
    if (rest != nullptr) {
        bool retry = false, low = false;
        written += FileTask::WriteVariable(rest, &retry, &low);
        if (retry) again->emplace_back(rest, low);
    }
    return written;
}

}  // namespace

FileTask::FileTask() : MyThread(kThreadName) {}

FileTask::~FileTask() {
    StopAndWait();
    FileTask* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

FileTask* FileTask::Instance() {
    return g_instance.load();
}

void FileTask::SetInstance(FileTask* task) {
    g_instance.store(task);
}

void FileTask::CreateWatchdog() {
    int32_t made = 0;
    WatchDogOp(0, &made, kThreadName);
    int32_t old = g_watchdog.exchange(made);
    if (old != 0) WatchDogOp(1, &old, nullptr);
}

void FileTask::KickWatchdog() {
    int32_t h = g_watchdog.load();
    if (h != 0) WatchDogOp(2, &h, nullptr);
}

void FileTask::CloseWatchdog() {
    int32_t h = g_watchdog.exchange(0);
    if (h != 0) WatchDogOp(1, &h, nullptr);
}

int32_t FileTask::WatchdogHandle() {
    return g_watchdog.load();
}

void FileTask::SetConnectedQuery(ConnectedQuery query) {
    g_connected.store(query);
}

void FileTask::Wake() {
    event_.Set();
}

void FileTask::SetAlive() {
    const uint32_t now = ArchiveSecond();
    lastAlive_.store(now, std::memory_order_relaxed);
    lastWarn_.store(now, std::memory_order_relaxed);
}

void FileTask::SetWarnTime() {
    lastWarn_.store(ArchiveSecond(), std::memory_order_relaxed);
}

int32_t FileTask::WriteVariable(VAR* var, bool* retry, bool* low) {
    *retry = *low = false;
    int32_t written = 0;
    FileWriteLock writing;
    for (;;) {
        // The file and data locks are taken anew for every buffer.
        FileLock files;
        PDATBUF buf = var->RefDatbufForWrite();
        if (!buf) break;
        const int32_t r = WriteTimed(var, buf);
        if (r >= 0) {
            ++written;
            var->TakeDatbuf();
            continue;
        }
        if (KeepAfterFailure(var, *buf, r)) {
            // Later blocks wait behind it: the file keeps their order.
            *retry = true;
            return written;
        }
        var->TakeDatbuf();
    }
    FileLock files;
    // A buffer queued meanwhile goes first (the variable is back on the
    // first list): the file takes a variable's blocks in their order, and
    // an older block is never written in place behind a newer one.
    if (var->HasWaitingBuffers()) return written;
    PDATBUF cur = var->CurrentDatbuf();
    if (cur && cur->TestAndClear(DATBUF::kFlushRequested)) {
        const int32_t r = WriteTimed(var, cur);
        if (r >= 0) {
            ++written;
            FlushWentThrough(*cur);
        } else if (FlushAgainAfterFailure(var, *cur, r)) {
            cur->SetFlags(DATBUF::kFlushRequested);
            *retry = *low = true;
        }
    }
    return written;
}

void FileTask::SetStopRetryMs(uint32_t ms) {
    g_stop_retry_ms.store(ms);
}

void FileTask::ResetStopRetry() {
    g_stop_seen.store(false);
}

int32_t FileTask::ReportUnwritten() {
    struct Widest {
        std::string name;
        uint32_t from = 0, to = 0;
    } widest;
    int32_t named = 0;
    FileLock files;
    for (GRP* g : GRP::All()) {
        for (VAR* v : g->Vars()) {
            uint32_t from = 0, to = 0;
            auto take = [&](const DATBUF& b) {
                if (b.StartTime() == 0) return;
                if (from == 0) from = b.StartTime();
                to = std::max(to, b.Block().EndTime());
            };
            for (PDATBUF b = v->RefDatbufForWrite(); b; b = b->next)
                take(*b);
            if (const DATBUF* cur = v->CurrentDatbufPtr(); cur != nullptr && cur->Unwritten())
                take(*cur);
            if (from == 0) continue;
            if (++named <= kMaxUnwrittenLines) {
                LogMessage(kLevelError1,
                           "Samples of %s from %hs to %hs not written: lost at the stop",
                           v->GetName(), ArcTimeToText(from), ArcTimeToText(to));
            }
            if (widest.name.empty() || to - from > widest.to - widest.from)
                widest = Widest{v->GetName(), from, to};
        }
    }
    if (named > 0) {
        LogMessage(kLevelError1,
                   "%d variables with samples not written at the stop, the widest range %s from "
                   "%hs to %hs",
                   named, widest.name, ArcTimeToText(widest.from), ArcTimeToText(widest.to));
    }
    return named;
}

int32_t FileTask::DrainLists() {
    WriteList& lists = WriteList::Instance();
    std::vector<std::pair<VAR*, bool>> again;
    int32_t written = 0;
    FileTask* task = g_instance.load();
    while (!lists.Empty()) {
        if (task != nullptr) {
            const int32_t q = WriteCount().queued.load(std::memory_order_relaxed);
            if (q > task->largestQueue_) task->largestQueue_ = q;
            task->lastAlive_.store(ArchiveSecond(), std::memory_order_relaxed);
            KickWatchdog();
        }
        written += WriteRun(&again);
    }
    for (const auto& [v, low] : again) {
        if (low)
            lists.PushLow(v);
        else
            lists.Push(v);
    }
    ReportWriteFailures();
    ReportIoFailures();
    return written;
}

void FileTask::FaultSwitches() {
    KeldaSettings& s = Settings();
    // The switches exist to test the exception-handling library: here each
    // logs its line and waits, and provokes nothing. "DoDeadlock" does
    // nothing at all: it never sets the threads against each other.
    struct Switch {
        bool on;
        const char* text;
    };
    const Switch switches[] = {
        {s.call0.Get() != 0, "Simulation of call 00000000 (JITEnable = %d, DebugHook = %d)"},
        {s.bad_ret.Get() != 0, "Simulation of bad return (JITEnable = %d, DebugHook = %d)"},
        {s.ret_breakpoint_exception.Get() != 0,
         "Simulation of RetBreakpoint exception (JITEnable = %d, DebugHook = %d)"},
        {s.bad_sp.Get() != 0, "Simulation of bad SP (JITEnable = %d, DebugHook = %d)"},
        {s.stack_overflow.Get() != 0, "Simulation of stack overflow (JITEnable = %d, DebugHook = %d)"},
        {s.do_exception.Get() != 0, "Simulation of Exception (JITEnable = %d, DebugHook = %d)"},
        {s.do_access_violation.Get() != 0,
         "Simulation of Access Violation (JITEnable = %d, DebugHook = %d)"},
        {s.do_terminate.Get() != 0, "Call terminate() in try-catch (JITEnable = %d, DebugHook = %d)"},
        {s.call_br_terminate_exception.Get() != 0,
         "Call BrTerminateException() in try-catch (JITEnable = %d, DebugHook = %d)"},
    };
    auto wait = [this](uint32_t ms) {
        if (ms != 0) event_.Wait(ms);
    };
    if (switches[0].on) {
        LogMessage(kLevelError, switches[0].text, 0, 0);
        wait(faultWaitMs_);
    }
    if (const uint32_t addr = s.call_addr.Get(); addr != 0) {
        LogMessage(kLevelError, "Simulation of call %X (JITEnable = %d, DebugHook = %d)", addr, 0,
                   0);
        wait(faultWaitMs_);
    }
    for (size_t i = 1; i < 5; ++i) {
        if (!switches[i].on) continue;
        LogMessage(kLevelError, switches[i].text, 0, 0);
        wait(faultWaitMs_);
    }
    if (s.do_math_error.Get() != 0) {
        LogMessage(kLevelNote, "Simulation of MathError (control_word_x87 = %x)", 0x37F);
        wait(faultWaitMs_ / 10);
        std::feclearexcept(FE_ALL_EXCEPT);
        volatile float a = 1e30f, b = 1e30f;
        volatile float c = a * b;
        (void)c;
        // Floating-point faults do not trap here: no exception is raised.
        std::feclearexcept(FE_ALL_EXCEPT);
        LogMessage(kLevelNote, "MathError %s", "UNKNOWN");
    }
    for (size_t i = 5; i < std::size(switches); ++i) {
        if (!switches[i].on) continue;
        LogMessage(kLevelError, switches[i].text, 0, 0);
        wait(faultWaitMs_);
    }
}

void FileTask::Statistics() {
    if (Settings().disk_performance.Get() == 0) return;
    const uint32_t minute = ArchiveSecond() / 60;
    if (minute == lastStatMinute_) return;
    lastStatMinute_ = minute;
    WriteCounters& c = WriteCount();
    LogMessage(kLevelInfo, "~FILE: Loop:%u Sleep:%u Write:%u Written:%d bl Queue:%u bl", loopMs_,
               sleepMs_, writeMs_, c.written.exchange(0), static_cast<uint32_t>(largestQueue_));
    loopMs_ = sleepMs_ = writeMs_ = 0;
    largestQueue_ = 0;
}

void FileTask::Execute() {
    SetInstance(this);
    ResetStopRetry();
    LogThread(platform::CurrentThreadId(), "File Write Thread start");
    finished_.store(0, std::memory_order_release);
    lastStatMinute_ = ArchiveSecond() / 60;
    WriteList& lists = WriteList::Instance();
    for (;;) {
        const uint32_t loopStart = platform::GetTickCount();
        event_.Wait(2000);
        const uint32_t woke = platform::GetTickCount();
        sleepMs_ += woke - loopStart;
        lastAlive_.store(ArchiveSecond(), std::memory_order_relaxed);
        FaultSwitches();
        KickWatchdog();
        const uint32_t writeStart = platform::GetTickCount();
        DrainLists();
        writeMs_ += platform::GetTickCount() - writeStart;
        KickWatchdog();
        const int32_t q = WriteCount().queued.load(std::memory_order_relaxed);
        if (q > largestQueue_) largestQueue_ = q;
        loopMs_ += platform::GetTickCount() - loopStart;
        Statistics();
        const bool stop = stopRequested_.load(std::memory_order_acquire) != 0 || StopRequested();
        const ConnectedQuery connected = g_connected.load();
        // The owner's own stop (the destructor) does not wait for the manager.
        // Asked before the lists are looked at: what came before the answer
        // is on them by then.
        const bool stillConnected =
            !StopRequested() && connected != nullptr && connected();
        if (stop && lists.Empty() && !stillConnected) break;
    }
    ReportWriteFailures(true);
    ReportIoFailures(true);
    ReportUnwritten();
    CloseWatchdog();
    LogThread(platform::CurrentThreadId(), "File Write Thread stop");
    finished_.store(1, std::memory_order_release);
}

}  // namespace kelda
