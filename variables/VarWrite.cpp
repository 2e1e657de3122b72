// VAR's write path: storing samples (NewData, WritePoint), packing them and
// the markers into the current block buffer (WriteRecord, WriteMarker), the
// hand-over of buffers to the write lists and their write into the archive
// file (CloseDatbuf, QueueDatbuf, WriteBuf), the reload of the last block
// after a restart (LoadLastBlock, ReadDataBlock), the restore of the last
// value and the merge writes.
//
// Everything but WritePoint, LoadLastBlock and Restore runs under the data
// lock held by the caller; WriteBuf runs on the file-write thread with the
// file-write and file locks (see engine/Filetask).
#include "variables/VarWrite.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/FailureRuns.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "storage/PackValue.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/GrpNet.h"
#include "variables/Var.h"
#include "texts/Txt.h"
#include "variables/WriteList.h"

namespace kelda {

using namespace packval;

namespace {

constexpr int kMsgUtcOption = 164;
constexpr uint32_t kDay = 86400;
constexpr uint32_t kReadLastBlkLimitMs = 1000;
// A sample restarts its steps at most this often (a new buffer, then a new
// file, then markers again); more means the buffers cannot be made.
constexpr int kMaxRestarts = 8;
// Bytes of a data block header that the file fills on append (version 2:
// the position of the variable's directory entry).
constexpr size_t kDirEntryOffset = 20;

RestoreReader* g_restore_reader = nullptr;

uint32_t RoundToStep(uint32_t time, int32_t step) {
    const uint64_t s = static_cast<uint64_t>(step < 1 ? 1 : step);
    const uint64_t t = static_cast<uint64_t>(time) + s / 2;
    return static_cast<uint32_t>(t - t % s);
}

std::string TimeZL(uint32_t time, uint32_t status) {
    return ArcTimeToText(time) + ((status & 0x4000) != 0 ? 'Z' : 'L');
}

int WriterVersion(const PackVar& pack) {
    return pack.pack_version == 1 ? 1 : 2;
}

// The block can take records of the variable as it is now.
bool BlockFits(const VarWriteState& w) {
    const DataBlk& b = w.current->Block();
    const uint32_t v = static_cast<uint32_t>(WriterVersion(w.pack));
    if (b.Version() != v) return false;
    return v < 2 || b.GetTypeCode() == Canonical(w.pack.type_code);
}

}  // namespace

const char* MarkerName(int kind) {
    switch (kind) {
        case kMarkNewDT: return "NewDT";
        case kMarkNewDX: return "NewDX";
        case kMarkRestart: return "Restart";
        case kMarkBreak: return "Break";
        case kMarkStart: return "Start";
        case kMarkQuality: return "Quality";
        case kMarkBasicQuality: return "BasicQuality";
        case kMarkNewPeriod: return "NewPeriod";
        default: return "?";
    }
}

RestoreReader* SetRestoreReader(RestoreReader* reader) {
    RestoreReader* old = g_restore_reader;
    g_restore_reader = reader;
    return old;
}

int32_t GroupPackVersion(const VAR& var) {
    const GRP* g = var.Group();
    if (g != nullptr && g->IsRaw() && g->Net() != nullptr) return g->Net()->packVersion;
    return HostVersion() >= 0x700 ? 2 : 1;
}

VarWriteState::VarWriteState(VAR* var) : writer(pack, nullptr) {
    Sync(*var);
}

void VarWriteState::Sync(const VAR& var) {
    pack.type_code = static_cast<int8_t>(var.TypeCode());
    pack.period = var.TimeStep();
    pack.rate = static_cast<uint32_t>(var.Period());
    pack.resolution = Bits(var.DXInType());
    pack.deadband = var.DXHalf();
    pack.pack_version = GroupPackVersion(var);
    pack.name_hash = var.NameHash();
    // The file-write thread reads the file view while it writes, without the
    // data lock: its fields change only when the variable's do.
    if (arc.name != var.Name()) {
        pack.log_name = var.GetName();
        pack.name = var.NameA();
        arc.name = var.Name();
    }
    FILEGRP* group = var.Group() != nullptr ? var.Group()->FileGroup() : nullptr;
    if (arc.kind != var.Kind()) arc.kind = var.Kind();
    if (arc.type_code != var.TypeCode()) {
        arc.type_code = static_cast<uint8_t>(var.TypeCode());
        arc.value_size = static_cast<uint8_t>(var.ValueType()->Size());
        arc.floating = var.ValueType()->IsFloating();
    }
    if (arc.codec_version != pack.pack_version) arc.codec_version = pack.pack_version;
    if (arc.group != group) arc.group = group;
    traceWrite = var.DebugSwitch() ? 1 : 0;
    traceDb = var.DebugSwitch() ? 1 : 0;
}

VarWriteState& VAR::Write() {
    if (!write_) write_ = std::make_unique<VarWriteState>(this);
    return *write_;
}

uint32_t VAR::NextWriteAfter(uint32_t time) const {
    const uint64_t per = static_cast<uint64_t>(period_ < 1 ? 1 : period_);
    if (halfStepOffset != 0) {
        const uint64_t half = static_cast<uint64_t>(timeStep_ < 1 ? 1 : timeStep_) / 2;
        return static_cast<uint32_t>((time + per + half) / per * per - half);
    }
    return static_cast<uint32_t>((time + per) / per * per);
}

// ---- block buffers ----

namespace {

// Begins the current buffer's block at time; the block records the
// variable's step and DX (version 1: its period is never stored, so it
// counts as recorded).
void StartBlockAt(VAR& var, VarWriteState& w, uint32_t time) {
    w.Sync(var);
    w.writer.StartAt(&w.current->Block(), time);
    w.recStep = var.TimeStep();
    w.recDx = w.pack.resolution;
    w.recPeriod = WriterVersion(w.pack) == 1 ? var.Period() : 0;
    w.forceSignificance = 0;
    w.writeRefused = 0;
}

}  // namespace

PTREND VAR::NewTrend(uint32_t time) {
    VarWriteState& w = Write();
    w.Sync(*this);
    // The file itself is bound by the file-write thread, under the file lock,
    // when the first block of the trend is written.
    trend = PTREND::Adopt(new TREND(&w.arc, time, TREND::kWrite, true));
    return trend;
}

int32_t VAR::ReplaceTrend(uint32_t time) {
    NewTrend(time);
    return NewDatbuf();
}

int32_t VAR::CloseDatbuf() {
    VarWriteState& w = Write();
    if (!w.current) return 0;
    PDATBUF b = std::move(w.current);
    w.writer.Detach();
    b->ClearFlags(DATBUF::kFlushRequested);
    b->handOverTime = ArchiveSecond();
    if ((b->Flags() & DATBUF::kChanged) != 0) {
        QueueDatbuf(b);
        WriteCount().flushBudget.fetch_sub(1, std::memory_order_relaxed);
        WriteList::Instance().Push(this);
    }
    return 0;
}

int32_t VAR::NewDatbuf() {
    CloseDatbuf();
    VarWriteState& w = Write();
    DATBUF* b = new (std::nothrow) DATBUF(trend);
    if (b == nullptr) return kErrNoBuffer;
    w.current = PDATBUF::Adopt(b);
    prevInput = DataRecX(type_->Code());
    // A fresh block records the variable's parameters as they are now.
    w.Sync(*this);
    w.recStep = timeStep_;
    w.recDx = w.pack.resolution;
    w.recPeriod = WriterVersion(w.pack) == 1 ? period_ : 0;
    return 0;
}

void VAR::QueueDatbuf(PDATBUF buf) {
    VarWriteState& w = Write();
    buf->next = PDATBUF();
    if (w.waitHead)
        w.waitTail->next = buf;
    else
        w.waitHead = buf;
    w.waitTail = buf;
    WriteCounters& c = WriteCount();
    const int32_t n = c.queued.fetch_add(1, std::memory_order_relaxed) + 1;
    int32_t high = c.queuedHigh.load(std::memory_order_relaxed);
    while (n > high && !c.queuedHigh.compare_exchange_weak(high, n)) {
    }
    high = c.queuedHighAll.load(std::memory_order_relaxed);
    while (n > high && !c.queuedHighAll.compare_exchange_weak(high, n)) {
    }
}

PDATBUF VAR::TakeDatbuf() {
    VarWriteState& w = Write();
    PDATBUF head = w.waitHead;
    if (!head) return head;
    w.waitHead = head->next;
    head->next = PDATBUF();
    if (!w.waitHead) w.waitTail = PDATBUF();
    WriteCount().queued.fetch_sub(1, std::memory_order_relaxed);
    return head;
}

PDATBUF VAR::RefDatbufForWrite() const {
    return write_ ? write_->waitHead : PDATBUF();
}

bool VAR::HasWaitingBuffers() const {
    return write_ && static_cast<bool>(write_->waitHead);
}

PDATBUF VAR::CurrentDatbuf() const {
    return write_ ? write_->current : PDATBUF();
}

const DATBUF* VAR::CurrentDatbufPtr() const {
    return write_ ? write_->current.Get() : nullptr;
}

void VAR::FlushToDatbuf() {
    if (!write_ || !trend || !write_->current) return;
    DATBUF& b = *write_->current;
    if (b.StartTime() == 0 || b.Block().UsedLength() == 0) return;
    // A flush still waiting for the file-write thread, or a block the file
    // already holds as it is, needs no second one: the budget goes on to
    // the other variables, and a stop pass leaves nothing on the lists.
    if ((b.Flags() & DATBUF::kFlushRequested) != 0 || !b.Unwritten()) return;
    b.SetFlags(DATBUF::kFlushRequested);
    WriteList::Instance().PushLow(this);
    WriteCount().flushBudget.fetch_sub(1, std::memory_order_relaxed);
}

int32_t VAR::FindDatbuf(PDATBUF* out, uint32_t time, int direction) const {
    *out = PDATBUF();
    if (!write_) return 1;
    int32_t result = 1;
    auto visit = [&](const PDATBUF& b) -> int {
        if ((b->Flags() & DATBUF::kHidden) != 0) return -1;
        const int answer = CallDatbuf(b, time);
        if (answer == 0) {
            *out = b;
            result = 0;
            return 0;
        }
        if (answer == 2) {
            if (direction == 1) {
                *out = b;
                result = 2;
            }
            return 2;
        }
        *out = b;
        result = answer;
        return -1;
    };
    for (PDATBUF b = write_->waitHead; b; b = b->next) {
        const int r = visit(b);
        if (r >= 0) return result;
    }
    if (write_->current) visit(write_->current);
    return result;
}

// ---- writing into the file ----

namespace {

// A buffer whose copy (block, with changes) went to the file at pos: a new
// block keeps its place and the directory word the file gave it.
void NoteWritten(DATBUF& buf, uint32_t changes, uint32_t pos, const uint8_t* block) {
    buf.writtenChanges = changes;
    if (buf.FilePosition() == 0) {
        buf.SetFilePosition(pos);
        if (kelda::DataBlkMgr::GetVersion(block) == 2)
            std::memcpy(&buf.dirEntry, block + kDirEntryOffset, 4);
    }
}

}  // namespace

int32_t VAR::WriteBuffer(PDATBUF buf) {
    if (!buf) return kErrNoBuffer;
    if (buf->StartTime() == 0) return 0;
    WriteCount().anyWritten.store(1, std::memory_order_relaxed);
    PTREND tr = buf->Trend();
    if (!tr) return kErrNoTrend;
    // Copied under the data lock: the acquisition pass may go on filling a
    // current buffer while the copy is written.
    DataBlk copy(buf->Block());
    const uint32_t changes = buf->changes;
    const uint32_t known = buf->FilePosition();
    const uint32_t dirEntry = buf->dirEntry;
    uint32_t pos = known;
    int32_t r;
    {
        // The file work goes without the data lock (only this thread binds
        // and writes a trend's file; the acquisition pass reads its period).
        DataUnlock unlocked;
        if (!tr->HasFile()) tr->BindFile(TREND::kWrite);
        if (!tr->HasFile()) {
            r = tr->Status() < 0 ? tr->Status() : kErrNoFileAssigned;
        } else {
            if (known != 0 && dirEntry != 0) std::memcpy(copy.block + kDirEntryOffset, &dirEntry, 4);
            r = tr->WriteBlk512(copy.block, &pos);
        }
    }
    if (r < 0) return r;
    NoteWritten(*buf, changes, pos, copy.block);
    return r;
}

namespace {

// Runs of write failures by file and status.
using WriteFailureRuns = FailureRuns<std::pair<std::string, int32_t>>;

WriteFailureRuns& FailureLog() {
    // Used by the file-write thread until the process ends.
    static auto* log = new WriteFailureRuns;
    return *log;
}

void Tell(const WriteFailureRuns::Told& t) {
    LogMessage(kLevelInfo, "%u more write failures, Error=%d, in file %hs within %u s", t.count,
               t.key.second, t.key.first.c_str(), t.seconds);
}

// True when this failure is to be logged; a failure within a minute of the
// last one of its kind and file is counted instead.
bool NoteWriteFailure(const std::string& file, int32_t error) {
    std::optional<WriteFailureRuns::Told> told;
    const bool first = FailureLog().Note({file, error}, &told);
    if (told) Tell(*told);
    return first;
}

}  // namespace

void ReportWriteFailures(bool all) {
    for (const WriteFailureRuns::Told& t : FailureLog().Due(all))
        Tell(t);
}

namespace {

// A failed write of buf (begun at start) logged: once per file and error
// within a minute, the rest counted. Returns r.
int32_t LogWriteFailure(const VAR& var, const PDATBUF& buf, uint32_t start, int32_t r) {
    // The file of the block, or where it would be made.
    const PTREND& tr = buf->Trend();
    const GRP* group = var.Group();
    std::string file;
    if (tr && tr->HasFile()) {
        file = tr->File()->FileName();
    } else if (group != nullptr && group->FileGroup() != nullptr) {
        file = group->FileGroup()->Directory() + "@" + ArcTimeToText(tr ? tr->PeriodBegin() : start);
    }
    if (!NoteWriteFailure(file, r)) return r;
    if (r == kErrNoFileAssigned)
        LogMessage(kLevelInfo, "WriteBuf(%s, %hs) NoFileAssigned", var.GetName(),
                   ArcTimeRefToTextA(start));
    else if (r < 0)
        LogMessage(kLevelInfo, "WriteBuf(%s, %hs) Error=%d", var.GetName(),
                   ArcTimeRefToTextA(start), r);
    return r;
}

}  // namespace

int32_t VAR::WriteBuf(PDATBUF buf) {
    if (!buf || buf->StartTime() == 0) return 0;
    const uint32_t start = buf->StartTime();
    const int32_t r = WriteBuffer(buf);
    WriteCount().written.fetch_add(1, std::memory_order_relaxed);
    if (r >= 0) return r;
    return LogWriteFailure(*this, buf, start, r);
}

bool VAR::CopyForWrite(const PDATBUF& buf, BlockRewrite* out) const {
    if (!buf || buf->StartTime() == 0) return false;
    const uint32_t pos = buf->FilePosition();
    const PTREND& tr = buf->Trend();
    if (!tr || !tr->HasFile() || !tr->File().Opened() ||
        (pos != 0 && !tr->File()->IsBlockInUse(pos)))
        return false;
    // As WriteBuffer writes it: the whole block, with the directory word
    // (an append sets it).
    std::memcpy(out->block, buf->Block().block, kBlkSize);
    if (pos != 0 && buf->dirEntry != 0)
        std::memcpy(out->block + kDirEntryOffset, &buf->dirEntry, 4);
    out->trend = tr;
    out->pos = pos;
    out->changes = buf->changes;
    return true;
}

int32_t VAR::WriteDone(const PDATBUF& buf, const BlockRewrite& copy, int32_t r) {
    WriteCounters& c = WriteCount();
    c.anyWritten.store(1, std::memory_order_relaxed);
    c.written.fetch_add(1, std::memory_order_relaxed);
    if (r >= 0) {
        NoteWritten(*buf, copy.changes, copy.pos, copy.block);
        return 0;
    }
    return LogWriteFailure(*this, buf, buf->StartTime(), r);
}

// ---- records and markers ----

namespace {

// What an append gives where the current block buffer has no room left.
constexpr int32_t kNoRoom = 1;

// Offers a record to the current block buffer while it has room: append
// gives 0 (stored), an error, or kNoRoom. A buffer without room is closed;
// with none left a new one is asked for and kWriteNewBlock tells the caller
// to write again. With refused, the current buffer has just found no room
// for the record.
template <class Append>
int32_t AppendToBlocks(VAR& var, VarWriteState& w, uint32_t time, Append append,
                       bool refused = false) {
    while (w.current) {
        if (w.current->StartTime() == 0) StartBlockAt(var, w, time);
        if (!refused && BlockFits(w)) {
            const int32_t r = append();
            if (r != kNoRoom) return r;
        }
        refused = false;
        if (w.writeRefused) return kErrWriteRefused;
        const int32_t c = var.CloseDatbuf();
        if (c < 0) return c;
    }
    if (w.traceWrite) LogMessage(kLevelInfo, "Trace %s: New block buffer", var.GetName());
    const int32_t r = var.NewDatbuf();
    return r < 0 ? r : kWriteNewBlock;
}

}  // namespace

int32_t VAR::WriteRecord(uint32_t time, const KeldaValue* value, uint16_t status, bool refused) {
    VarWriteState& w = Write();
    if (TREND::PeriodTest(trend.Get(), time) != 0) {
        if (w.writeRefused) return kErrWriteRefused;
        const int32_t r = ReplaceTrend(time);
        return r < 0 ? r : kWriteNewBlock;
    }
    return AppendToBlocks(
        *this, w, time,
        [&]() -> int32_t {
            int encoded = 0;
            const int r = w.writer.Record(time, status, Bits(*value), &encoded);
            return RecordTaken(time, status, r, encoded);
        },
        refused);
}

int32_t VAR::RecordTaken(uint32_t time, uint16_t status, int r, int encoded) {
    VarWriteState& w = Write();
    if (r == 0) {
        w.current->MarkChanged();
        if (w.current->pendingSince == 0) {
            const uint8_t conv = zone_ != nullptr ? zone_->Convention() : kConvNone;
            w.current->pendingSince = conv == kConvLocal ? UniTime{time, conv}.ToUTC().time : time;
        }
        return 0;
    }
    if (r < 0) {
        // The codec refused the sample: nothing was appended.
        ReportStatus(kReportInternal);
        LogMessage(kLevelError1, "WriteRecord(%s, %hs) codec result %d", GetName(),
                   TimeZL(time, status), encoded);
        return r;
    }
    return kNoRoom;
}

int32_t VAR::WriteMarker(uint8_t kind, uint32_t time, uint64_t arg) {
    if (kind_ == 'B' || kind_ == 'P') {
        if (!RefDbQueue()) return kErrNoDbQueue;
        return kind == kMarkBreak || kind == kMarkStart ? 0 : kErrDbMarker;
    }
    VarWriteState& w = Write();
    if (kind == kMarkBreak) {
        const bool utcArchive = zone_ != nullptr && zone_->Convention() == 8;
        const uint16_t cs = static_cast<uint16_t>(w.writer.Cursor().rec.status);
        if (utcArchive != ((cs & 0x4000) != 0)) {
            const uint16_t q = utcArchive ? static_cast<uint16_t>(cs | 0x4000)
                                          : static_cast<uint16_t>(cs & ~0x4000);
            const int32_t r = WriteMarker(kMarkQuality, time, q);
            if (r != 0) return r;
        }
    }
    if (w.traceWrite) {
        double shown = static_cast<double>(static_cast<int64_t>(arg));
        if (kind == kMarkNewDX) shown = type_->ToDouble(Val(arg));
        LogMessage(kLevelInfo, "Trace %s: WriteMarker(%hs, %hs, %lf)", GetName(),
                   ArcTimeToText(time), MarkerName(kind), shown);
    }
    if (kind == kMarkRestart || kind == kMarkBreak || kind == kMarkStart) {
        if (TREND::PeriodTest(trend.Get(), time) != 0) {
            if (w.writeRefused) return kErrWriteRefused;
            const int32_t r = ReplaceTrend(time);
            if (r < 0) return r;
            if (kind == kMarkBreak) return kWriteNewBlock;
        }
    }
    if (w.current) {
        w.current->MarkChanged();
        if (w.current->StartTime() == 0) StartBlockAt(*this, w, time);
    }
    return AppendToBlocks(*this, w, time, [&]() -> int32_t {
        if (kind == kMarkBreak && w.breakInCall) return 0;
        int encoded = 0;
        const int r = w.writer.Special(kind, time, arg, &encoded);
        if (r == 0) {
            w.current->MarkChanged();
            switch (kind) {
                case kMarkNewDT: w.recStep = static_cast<int32_t>(arg); break;
                case kMarkNewPeriod: w.recPeriod = static_cast<int32_t>(arg); break;
                case kMarkNewDX: w.recDx = w.pack.resolution; break;
                case kMarkBreak:
                    w.breakInCall = 1;
                    UpdateBreakState(time);
                    break;
                case kMarkStart: w.lastSample.time = time; break;
                default: break;
            }
            return 0;
        }
        if (r < 0) {
            ReportStatus(kReportInternal);
            LogMessage(kLevelError1, "WriteMarker(%s, %hs, %hs) codec result %d", GetName(),
                       ArcTimeToText(time), MarkerName(kind), encoded);
            return r;
        }
        return kNoRoom;
    });
}

namespace {

bool BlockStarted(const VarWriteState* w) {
    return w != nullptr && w->current && w->current->StartTime() != 0;
}

}  // namespace

int32_t VAR::WriteDTMarker(int32_t step) {
    if (!BlockStarted(write_.get()) || step == write_->recStep) return 0;
    return WriteMarker(kMarkNewDT, 0, static_cast<uint64_t>(static_cast<int64_t>(step)));
}

int32_t VAR::WritePeriodMarker(int32_t period) {
    if (!BlockStarted(write_.get()) || period == write_->recPeriod) return 0;
    return WriteMarker(kMarkNewPeriod, 0, static_cast<uint64_t>(static_cast<int64_t>(period)));
}

int32_t VAR::WriteDXMarker(double dx) {
    if (!BlockStarted(write_.get())) return 0;
    VarWriteState& w = *write_;
    KeldaValue inType{};
    type_->FromDouble(&inType, dx);
    w.pack.resolution = Bits(inType);
    w.pack.deadband = dxHalf_;
    if (w.pack.resolution == w.recDx) return 0;
    return WriteMarker(kMarkNewDX, 0, ToWide(Canonical(w.pack.type_code), w.pack.resolution));
}

void VAR::SetLastSample(uint32_t time, const KeldaValue& value) {
    VarWriteState* w = write_.get();
    if (w == nullptr || !w->current) return;
    (void)value;  // the block's last value is kept by its last record
    w->current->MarkChanged();
    if (w->current->StartTime() == 0) StartBlockAt(*this, *w, time);
    w->current->Block().SetEndTime(time);
    UpdateBlockState(time);
    w->newData = 1;
}

// ---- storing ----

namespace {

int32_t NewDataDb(VAR& var, VarWriteState& w, uint32_t time, const KeldaValue& value,
                  uint16_t status) {
    PDBQUEUE queue = var.RefDbQueue();
    if (!queue) return kErrNoDbQueue;
    const uint32_t t = RoundToStep(time, var.TimeStep());
    const uint32_t per = static_cast<uint32_t>(var.Period() < 1 ? 1 : var.Period());
    DBValueRecord rec;
    rec.Stamp = ArcTimeToDateTime(t - t % per);
    rec.ValueStamp = ArcTimeToDateTime(t);
    rec.WriteStamp =
        ArcTimeToDateTime((status & 0x4000) != 0 ? ArchiveSecond() : LocalArchiveSecond());
    rec.Period = static_cast<double>(per) * (1.0 / kDay);
    rec.Value = DbVariantOf(var.TypeCode(), value);
    rec.Status = rec.SourceStatus = status;
    if (w.traceDb)
        LogMessage(kLevelInfo | kLevelDebugBit,
                   "DB->Write %s, aTime=%hs, ValueStamp=%hs, Stamp=%hs, Value=%hs", var.GetName(),
                   ArcTimeToText(t - t % per), ArcTimeToText(t), ArcTimeToText(ArchiveSecond()),
                   std::to_string(var.ValueType()->ToDouble(value)));
    const int32_t r = queue->PutNew(var.DbWord(), rec);
    if (r == 0) {
        var.UpdateBlockState(t);
        w.newData = 1;
    }
    return r;
}

}  // namespace

int32_t VAR::NewData(uint32_t time, const KeldaValue* value, uint16_t status,
                     uint8_t significance) {
    VarWriteState& w = Write();
    w.inputByte = 0;
    w.breakInCall = 0;
    if (w.traceWrite)
        LogMessage(kLevelInfo, "Trace %s: NewData(%hs, %4.4X, %lf, Significant=%d)", GetName(),
                   TimeZL(time, status), status, type_->ToDouble(*value), significance);
    if (group_ != nullptr && group_->Master()) status |= 0x1000;
    if (kind_ == 'B' || kind_ == 'P') return NewDataDb(*this, w, time, *value, status);

    const int32_t step = timeStep_ < 1 ? 1 : timeStep_;
    time = RoundToStep(time, step);
    const KeldaValue given = *value;
    // Parameters changed since the block began are recorded by markers; the
    // codec works with the new ones from here on.
    w.pack.period = step;
    w.pack.pack_version = GroupPackVersion(*this);
    w.pack.rate = static_cast<uint32_t>(period_);
    w.pack.resolution = Bits(dxInType_);
    w.pack.deadband = dxHalf_;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int restarts = 0;
        int32_t r = 0;
        for (;; ++restarts) {
            if (restarts > kMaxRestarts) {
                LogMessage(kLevelError1, "NewData(%s, %hs) no block buffer", GetName(),
                           TimeZL(time, status));
                return kErrNoBuffer;
            }
            bool significant = significance != 0;
            r = 0;
            if (w.recStep != step) r = WriteMarker(kMarkNewDT, time, static_cast<uint64_t>(step));
            if (r == 0 && w.recPeriod != period_)
                r = WriteMarker(kMarkNewPeriod, time, static_cast<uint64_t>(period_));
            if (r == 0 && w.recDx != w.pack.resolution)
                r = WriteMarker(kMarkNewDX, time,
                                ToWide(Canonical(w.pack.type_code), w.pack.resolution));
            if (r == 0 && status != static_cast<uint16_t>(w.writer.Cursor().rec.status)) {
                r = WriteMarker(kMarkQuality, time, status);
                significant = true;
            }
            if (r == kWriteNewBlock) continue;
            if (r < 0) return r;
            if ((attributes_ & 0x4) != 0 || w.writer.NoSample() || w.forceSignificance != 0 ||
                time / kDay != w.writer.Cursor().rec.time / kDay) {
                significant = true;
                w.forceSignificance = 0;
            }
            // Where the block at hand takes the record as WriteRecord finds
            // it (begun, of the variable's form, within the trend's period),
            // a version-1 writer rounds and records the sample in one call
            // (version 2's Prepare hands its choice to Record already).
            const bool inBlock = WriterVersion(w.pack) == 1 && w.current &&
                                 w.current->StartTime() != 0 && BlockFits(w) &&
                                 TREND::PeriodTest(trend.Get(), time) == 0;
            PackWriter::Sample ps;
            ps.significant = significant;
            r = inBlock ? w.writer.PrepareRecord(time, status, Bits(given), &ps)
                        : w.writer.Prepare(Bits(given), &ps.significant, &ps.stored, &ps.delta);
            if (r < 0) return r;
            significant = ps.significant;
            w.lastSample.time = time;
            w.lastSample.value = Val(ps.stored);
            w.lastSample.type = type_;
            w.lastSample.status = status;
            if (w.current && w.current->StartTime() == 0) SetLastSample(time, Val(ps.stored));
            if (significant) {
                if (!inBlock) {
                    r = WriteRecord(time, &given, status);
                } else {
                    r = RecordTaken(time, status, ps.recorded, ps.encoded);
                    // The block had no room: on as WriteRecord goes on then.
                    if (r == kNoRoom) r = WriteRecord(time, &given, status, true);
                }
                if (r == kWriteNewBlock) continue;
                if (r < 0) return r;
                w.recordWritten = 1;
                cursor.rec = w.writer.Cursor().rec;
                w.lastSample.value = Val(w.writer.Cursor().rec.value);
                UpdateBlockState(time);
                w.newData = 1;
                if (w.traceWrite)
                    LogMessage(kLevelInfo, "Trace %s: WriteData(%hs, %4.4X, %lf)", GetName(),
                               TimeZL(time, status), status, type_->ToDouble(w.lastSample.value));
            }
            SetLastSample(time, w.lastSample.value);
            break;
        }
        // Precision: the stored float must be within DX of the given one.
        if (WriterVersion(w.pack) != 1 || !type_->IsFloating() || dx_ == 0.0) return 0;
        const double d = type_->ToDouble(w.lastSample.value) - type_->ToDouble(given);
        if (-dx_ < d && d < dx_) return 0;
        LogMessage(kLevelError1, "%s(%hs) precision %.3lG beyond %.3lG limit. Must write again.",
                   GetName(), TimeZL(time, status), d, dx_);
    }
    return 0;
}

int32_t VAR::WritePoint(uint32_t time, uint16_t status, const KeldaValue* value) {
    DataLock data;
    if (zone_ != nullptr) {
        if (zone_->Convention() == 8 && (status & 0x4000) == 0) {
            int32_t utc = 0;
            zone_->ToUTC(static_cast<int32_t>(time), &utc, false);
            time = static_cast<uint32_t>(utc);
            status |= 0x4000;
        } else if (zone_->Convention() != 8 && (status & 0x4000) != 0) {
            int32_t local = 0;
            zone_->ToLocal(static_cast<int32_t>(time), &local);
            time = static_cast<uint32_t>(local);
            status = static_cast<uint16_t>(status & ~0x4000);
        }
    }
    if (time < kMinArchiveTime) {
        LogMessage(kLevelError1, "WritePoint(%s): %hs ! ", GetName(), ArcTimeToText(time));
        return 0;
    }
    const int32_t r = NewData(time, value, status, 1);
    nextWriteTime = NextWriteAfter(time);
    return r;
}

// ---- reload ----

int32_t VAR::ReadDataBlock() {
    VarWriteState& w = Write();
    if (!w.current) return kErrNoBuffer;
    if (!trend) return 1;
    const uint32_t last = trend->Data().rec.level[0].pos;
    if (last == 0) return 1;
    DATBUF& b = *w.current;
    const int32_t rr = trend->ReadDataBlock(b.Block(), last);
    if (rr == kErrBadBlock) {
        // The last block belongs to another variable (the read logged it):
        // never write over it, begin a fresh block instead.
        return kForeignBlock;
    }
    if (rr < 0) {
        trend->ReportFileError();
        return rr;
    }
    b.SetFilePosition(last);
    if (b.Block().Version() == 2) std::memcpy(&b.dirEntry, b.Block().block + kDirEntryOffset, 4);
    uint32_t t = b.Block().EndTime();
    if (t < 1) t = b.StartTime();
    nextWriteTime = NextWriteAfter(t);
    UpdateBlockState(t);
    w.Sync(*this);
    uint32_t records = 0, lastTime = 0, lastStatus = 0;
    const int st = w.writer.Resume(&b.Block(), &records, &lastTime, &lastStatus);
    b.ClearFlags(DATBUF::kChanged);
    const bool varUtc = zone_ != nullptr && zone_->Convention() == 8;
    if (lastTime != 0 && ((lastStatus & 0x4000) != 0) != varUtc) {
        const uint8_t found = (lastStatus & 0x4000) != 0 ? 8 : 4;
        LogMessage(kLevelError1, texts::MsgA(kMsgUtcOption), GetName(), TimeConventionNameA(found),
                   TimeConventionNameA(varUtc ? 8 : 4));
        const PackRec& rec = w.writer.Cursor().rec;
        LogMessage(kLevelError1, "! UTC(%s): Stat=%d [%u]{%hs, %4.4X, %lf} TimeConvention=%hs",
                   GetName(), st, b.Block().UsedLength(), TimeZL(rec.time, rec.status),
                   rec.status, type_->ToDouble(Val(rec.value)),
                   TimeConventionNameA(varUtc ? 8 : 4));
    }
    // A value that held on to the block's end time reads back as a sample
    // there, which anything written after it would hide: it becomes a record
    // of its own first, so that every sample the file showed stays. (A full
    // block is never written again and keeps it as it is.)
    if (w.writer.HeldToEnd() && BlockFits(w)) {
        const PackRec held = w.writer.Cursor().rec;
        int encoded = 0;
        const int r = w.writer.Record(t, static_cast<uint16_t>(held.status), held.value, &encoded);
        if (RecordTaken(t, static_cast<uint16_t>(held.status), r, encoded) == 0) {
            w.recordWritten = 1;
            cursor.rec = w.writer.Cursor().rec;
            w.lastSample.time = t;
            w.lastSample.value = Val(held.value);
            w.lastSample.type = type_;
            w.lastSample.status = held.status;
        }
    }
    // The block records what its header and records say.
    const WRSTAT& cur = w.writer.Cursor();
    w.recStep = cur.EffPeriod();
    if (b.Block().Version() == 1) {
        w.recPeriod = period_;
        w.recDx = b.Block().Mgr().GetValue1(b.Block().block, Canonical(w.pack.type_code));
        int32_t r = WriteMarker(kMarkStart, t, 0);
        if (r == 0 && w.recStep != timeStep_)
            r = WriteMarker(kMarkNewDT, t, static_cast<uint64_t>(timeStep_));
        if (r == 0 && w.recDx != w.pack.resolution)
            r = WriteMarker(kMarkNewDX, t, ToWide(Canonical(w.pack.type_code), w.pack.resolution));
        (void)r;
    } else {
        w.recPeriod = static_cast<int32_t>(cur.rate);
        w.recDx = cur.scale;
        WriteDTMarker(timeStep_);
        WritePeriodMarker(period_);
        WriteDXMarker(dx_);
    }
    return 0;
}

int32_t VAR::LoadLastBlock(int32_t maxFiles) {
    // The database kinds keep no blocks.
    if (kind_ == 'B' || kind_ == 'P') return 1;
    uint32_t t = 0;
    GetArchiveSecond(&t, zone_ != nullptr ? zone_->Convention() : 4);
    const uint32_t now = t;
    int32_t r = 1;
    {
        FileLock files;
        VarWriteState& w = Write();
        w.Sync(*this);
        trend = PTREND::Adopt(new TREND(&w.arc, t, mode_ == 'W' ? TREND::kWrite : 0, false));
        NewDatbuf();
        r = ReadDataBlock();
    }
    for (int tried = 0; r != 0 && r != kForeignBlock && kind_ != 'H' && tried < maxFiles; ++tried) {
        // A search back through the earlier files is watched.
        ShortWatchDogScope watch(DataPathWatchdog(DataPathDog::kReadLastBlk), kReadLastBlkLimitMs);
        FileLock files;
        VarWriteState& w = Write();
        FILEGRP* fg = group_ != nullptr ? group_->FileGroup() : nullptr;
        if (fg == nullptr) break;
        PARCFILE prev = fg->FindFileAt(kind_, t, ArcFileOwner::kPrevious);
        if (!prev) break;
        // The tree of the file found; the next search goes on before it.
        // A writer opens it for writing: its last block is written again.
        t = prev.PeriodBegin();
        trend = PTREND::Adopt(new TREND(&w.arc, t, mode_ == 'W' ? TREND::kWrite : 0, false));
        if (!trend->HasFile()) continue;
        NewDatbuf();
        r = ReadDataBlock();
    }
    if (r != 0) {
        // Nothing to continue in: writing begins in a fresh block of the
        // current file.
        FileLock files;
        if (!trend || TREND::PeriodTest(trend.Get(), now) != 0 || r == kForeignBlock) {
            NewTrend(now);
            NewDatbuf();
        }
        return 1;
    }
    return 0;
}

int32_t VAR::Restore() {
    // Without the manager, or before the read channels are there, nothing
    // is restored.
    if (!BrmenPresent() || g_restore_reader == nullptr) return 0;
    uint32_t time = 0, status = 0;
    KeldaValue value{};
    const int32_t rr = g_restore_reader->ReadLast(*this, &time, &value, &status);
    if (rr == -104) return -104;
    if (rr != 0 || (status & 0xC0) == 0) return 1;
    {
        InputLock input;
        uint32_t t = time;
        if (t != 0 && zone_ != nullptr && zone_->Convention() != 8) {
            int32_t local = 0;
            zone_->ToLocal(static_cast<int32_t>(t), &local);
            t = static_cast<uint32_t>(local);
        }
        restoredTime = t;
        recent.SetReadPosition(recent.Counter() + 1);
    }
    LogMessage(kLevelNote, "Restore %s value %hs %8.8X %lf", GetName(), TimeZL(time, status),
               status, type_->ToDouble(value));
    BrmenVar* link = brmen_.Link();
    if (link == nullptr) return 1;
    KeldaValue v{};
    type_->FromDouble(&v, type_->ToDouble(value));
    return link->Write(v.bytes, time, status);
}

// ---- merge ----

void VAR::MergeWindow(uint32_t* start, uint32_t* end) const {
    const uint32_t per = static_cast<uint32_t>(period_ < 1 ? 1 : period_);
    *start = nextWriteTime;
    // A database kind knows its last stored row from its set-up (the block
    // state; the earliest archive time when it has none), not from a block
    // reloaded: the merge begins after that row.
    if (*start == 0 && (kind_ == 'B' || kind_ == 'P') && lastTime_ > kMinArchiveTime)
        *start = NextWriteAfter(lastTime_);
    *end = *start == 0 ? 0 : static_cast<uint32_t>((uint64_t{*start} + per / 2) / per * per);
    uint32_t now = 0;
    GetArchiveSecond(&now, zone_ != nullptr ? zone_->Convention() : 4);
    if (retention_ != 0) {
        const uint32_t limit = now > static_cast<uint32_t>(retention_)
                                   ? now - static_cast<uint32_t>(retention_)
                                   : 0;
        if (*start < limit) *start = limit;
    }
    if (kind_ == 'D' || kind_ == 'M' || kind_ == 'Y') {
        uint32_t begin = 0, endp = 0;
        GetFilePeriod(kind_, now, &begin, &endp);
        uint32_t b = begin - 1;
        const uint32_t horizon = group_ != nullptr ? group_->MinMergePeriod() : 0;
        if (now - horizon < b) b = now - horizon;
        GetFilePeriod(kind_, b, &begin, &endp);
        if (*start < begin) *start = begin;
    }
}

int32_t VAR::MergeWrite(uint8_t kind, uint32_t time, uint16_t status, const KeldaValue& value,
                        const KeldaTypeClass* type) {
    if (time < kMinArchiveTime) {
        LogMessage(kLevelError1, "MergeWrite(%s): %hs ! ", GetName(), ArcTimeToText(time));
        return 0;
    }
    const bool fileKind = kind_ != 'B' && kind_ != 'P';
    int32_t r = 0;
    if (kind == 0) {
        VarWriteState& w = Write();
        if (fileKind && TREND::PeriodTest(trend.Get(), time) != 0) {
            r = ReplaceTrend(time);
            if (r < 0) return r;
        }
        if (fileKind && ((w.writer.Cursor().rec.status ^ status) & 0x4000) != 0) {
            r = WriteMarker(kMarkQuality, time, status);
            if (r < 0) return r;
        }
        KeldaValue v = value;
        if (type != nullptr && type != type_) type_->FromDouble(&v, type->ToDouble(value));
        r = NewData(time, &v, status, 0);
        if (r == 0) {
            nextWriteTime = NextWriteAfter(time);
            mergedTo = time;
        }
    } else if (kind == 4) {
        r = WriteRedone([&] { return WriteMarker(kMarkBreak, time, 0); });
        if (r == 0) nextWriteTime = NextWriteAfter(time);
    }
    return r;
}

}  // namespace kelda
