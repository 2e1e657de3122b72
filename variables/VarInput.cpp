// The input path of VAR: callbacks, per-second duties and the input store.
#include "variables/VarInput.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Bremtime.h"
#include "common/Quality.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"
#include "variables/Cnddscr.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarWrite.h"
#include "variables/WriteList.h"

namespace kelda {

namespace {

constexpr uint32_t kNoReading = 0x204020;
constexpr uint32_t kDaySeconds = 86400;
constexpr int kMsgInitialRefresh = 300;

// The variable's own write path.
class WritePathSink final : public VarSampleSink {
public:
    int32_t NewData(VAR* var, uint32_t time, const TypedValue& value, uint16_t status,
                    uint8_t significance) override {
        return var->NewData(time, &value.value, status, significance);
    }
    int32_t WriteMarker(VAR* var, uint8_t kind, uint32_t time, int64_t argument) override {
        return var->WriteMarker(kind, time, static_cast<uint64_t>(argument));
    }
    bool ReplaceTrendFor(VAR* var, uint32_t time) override {
        if (TREND::PeriodTest(var->trend.Get(), time) == 0) return false;
        var->ReplaceTrend(time);
        return true;
    }
    uint32_t StartedBufferTime(VAR* var) override {
        const DATBUF* b = var->CurrentDatbufPtr();
        return b ? b->StartTime() : 0;
    }
    uint32_t LastFlushTime(VAR* var) override {
        const DATBUF* b = var->CurrentDatbufPtr();
        return b ? b->lastFlushTime : 0;
    }
    uint32_t FlushFrom(VAR* var) override {
        const DATBUF* b = var->CurrentDatbufPtr();
        return b ? b->flushFrom : 0;
    }
    void FlushToDatbuf(VAR* var) override { var->FlushToDatbuf(); }
};

WritePathSink g_write_path;
std::atomic<VarSampleSink*> g_sink{nullptr};

std::string TimeText(uint32_t time, uint32_t status) {
    std::string s = ArcTimeToText(time);
    s += (status & kStatusUtc) ? 'Z' : 'L';
    return s;
}

std::string TimeTextMs(uint32_t time, int16_t ticks, uint32_t status) {
    std::string s = ArcTimeTicksToText(time, static_cast<uint16_t>(ticks < 0 ? 0 : ticks));
    s += (status & kStatusUtc) ? 'Z' : 'L';
    return s;
}

bool SameValue(const DataRec& a, const DataRec& b) {
    return a.type == b.type && a.value == b.value && a.status == b.status;
}

uint32_t AtLeastOne(int32_t seconds) {
    return static_cast<uint32_t>(std::max<int32_t>(seconds, 1));
}

}  // namespace

InputPassState& InputPass() {
    static InputPassState state;
    return state;
}

uint32_t CurrentSecondTick() {
    const uint32_t tick = InputPass().secondTick.load(std::memory_order_relaxed);
    return tick != 0 ? tick : platform::GetTickCount();
}

VarSampleSink* SetVarSampleSink(VarSampleSink* sink) {
    return g_sink.exchange(sink);
}

VarSampleSink& SampleSink() {
    VarSampleSink* s = g_sink.load();
    return s != nullptr ? *s : g_write_path;
}

// ---- small helpers of the variable ----

bool VAR::PassiveDriver() const {
    const BrmenVar* link = brmen_.Link();
    return link != nullptr && (link->DriverFlags2() & BRMEN_DRIVER_PASSIVE) != 0;
}

bool VAR::AggregateVar() const {
    return halfStepOffset == 0 || (group_ != nullptr && group_->KindByte() == GRP::kDeza);
}

// ---- callbacks of the manager ----

int32_t VAR::BrmenCallback(BrmenNotify* notify, uintptr_t, uintptr_t) {
    auto* v = notify != nullptr ? static_cast<VAR*>(notify->context) : nullptr;
    if (v == nullptr) return REFR_OFF;
    return v->OnBrmenNotify();
}

uint8_t VAR::OnBrmenNotify() {
    uint8_t state = REFR_OFF;
    if (Active() && !InputPass().suspended.load(std::memory_order_relaxed)) {
        if (BrmenVar* link = brmen_.Link()) link->TraceDriver(false);
        bool nothingKept;
        {
            InputLock lock;
            nothingKept = recent.Counter() == 0;
        }
        // The first notification also brings the value before the change.
        if (nothingKept) ReadFromBrmen(true);
        ReadFromBrmen(false);
        state = REFR_ON;
    }
    if (InputTraceSwitch() && state != REFR_ON)
        LogMessage(kLevelWarning, "Trace %s: BrmenCallback %s", GetName(), RefreshStatName(state));
    SetRefreshState(state);
    return state;
}

uint32_t VAR::ReadFromBrmen(bool previous) {
    BrmenVar* link = brmen_.Link();
    BrmenValueRec rec{};
    const char* name;
    int result;
    if (link == nullptr) {
        name = "No Brmen";
        result = 2;
    } else if (previous) {
        name = "Prev";
        result = link->ReadPrevious(&rec);
    } else {
        name = "Curr";
        result = link->ReadCurrent(&rec);
    }
    const uint32_t time = link != nullptr ? link->TimeNormalize(rec.time) : rec.time.second;
    const uint32_t status = rec.status;
    const bool suspicious = time < kMinArchiveTime && (status & 0xFC) != 0x20;
    if (InputTraceSwitch() || suspicious) {
        KeldaValue wide{};
        std::memcpy(wide.bytes, rec.value, 8);
        KeldaValue v{};
        type_->FromWide(&v, wide);
        LogMessage(kLevelWarning, "Trace %s: Callback %hs:%d %hs %lf %4.4X%hs", GetName(), name,
                   result, TimeTextMs(time, rec.time.ticks, status), type_->ToDouble(v), status,
                   suspicious ? " ! " : "");
    }
    if (result != 0) return kNoReading;
    return BrmenData(time, status, rec.value, platform::GetTickCount());
}

int32_t VAR::BrmenPushCallback(const uint8_t* value, uint32_t time, uint16_t status,
                               void* context, uintptr_t) {
    auto* v = static_cast<VAR*>(context);
    if (v != nullptr && value != nullptr) v->OnBrmenPush(status, time, value);
    return 1;
}

namespace {

// Guards every variable's kept pushes and its opening for pushes. Taken only
// by a push that comes while its variable is closed (before its preparation,
// during a change) and by the opening: the pushes of a running archive never
// wait for it.
std::mutex& EarlyPushLock() {
    static std::mutex lock;
    return lock;
}

// Pushes of any variable between their look at the variable's gate and the
// end of their store. One word, not one per variable: it stays in the
// cache of the manager's push thread, where a word in each variable would
// take a cold line for writing with every push.
std::atomic<uint32_t> g_pushesStoring{0};

}  // namespace

int32_t VAR::OnBrmenPush(uint32_t status, uint32_t time, const uint8_t* value) {
    // The manager pushes as soon as it has the registration, while the start
    // still sets what a push reads (the time convention, the type, the
    // database key), and goes on pushing while a change sets it anew: until
    // the preparation or the change opens the variable, a push is kept.
    for (;;) {
        // Counted before the look at the gate, as ClosePushes closes it
        // before it looks at the count: either this push finds the gate
        // closed, or the change waits for it.
        g_pushesStoring.fetch_add(1, std::memory_order_seq_cst);
        if (pushOpen_.load(std::memory_order_seq_cst) != 0) {
            StorePush(status, time, value);
            g_pushesStoring.fetch_sub(1, std::memory_order_release);
            return 1;
        }
        g_pushesStoring.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(EarlyPushLock());
        // Opened meanwhile: after the kept ones, through the gate.
        if (pushOpen_.load(std::memory_order_relaxed) != 0) continue;
        if (!earlyPushes_) earlyPushes_ = std::make_unique<std::deque<EarlyPush>>();
        if (earlyPushes_->size() >= kEarlyPushLimit) {
            earlyPushes_->pop_front();
            ++earlyDropped_;
        }
        EarlyPush kept{status, time, {}};
        std::memcpy(kept.value, value, sizeof kept.value);
        earlyPushes_->push_back(kept);
        return 1;
    }
}

void VAR::OpenPushes() {
    std::lock_guard<std::mutex> guard(EarlyPushLock());
    if (pushOpen_.load(std::memory_order_relaxed) != 0) return;
    const std::unique_ptr<std::deque<EarlyPush>> kept = std::move(earlyPushes_);
    if (earlyDropped_ != 0) {
        LogMessage(kLevelWarning,
                   pushesOpened_ ? "%s: %u values pushed while the variable was changed dropped"
                                 : "%s: %u values pushed before the variable was prepared dropped",
                   VarDescr(this), earlyDropped_);
        earlyDropped_ = 0;
    }
    // Stored in their order before the gate opens: a push that comes
    // meanwhile waits for the lock and follows them.
    if (kept) {
        for (const EarlyPush& p : *kept)
            StorePush(p.status, p.time, p.value);
    }
    pushesOpened_ = true;
    pushOpen_.store(1, std::memory_order_seq_cst);
}

bool VAR::ClosePushes() {
    if (pushOpen_.exchange(0, std::memory_order_seq_cst) == 0) return false;
    // A push that found the gate open may still read the definition; one
    // that looks from now on finds it closed and is kept. The pushes of
    // other variables counted meanwhile end as soon: none waits for the
    // caller's locks.
    while (g_pushesStoring.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    return true;
}

int32_t VAR::StorePush(uint32_t status, uint32_t time, const uint8_t* value) {
    const BrmenVar* link = brmen_.Link();
    const uint8_t flags = link != nullptr ? link->DriverFlags() : 0;
    if ((flags & BRMEN_DRIVER_EXTENDED) == 0) status = StatusToQuality(static_cast<uint16_t>(status));
    const uint32_t limit = group_ != nullptr ? group_->StoreQuality() : kStoreGood;
    if (!QualityPasses(static_cast<uint16_t>(status), static_cast<uint16_t>(limit))) return 1;
    PDBQUEUE queue = RefDbQueue();
    if (!queue) return 1;
    // The nearest multiple of the time step.
    const uint32_t step = AtLeastOne(timeStep_);
    uint64_t t = uint64_t{time} + step / 2;
    t -= t % step;
    uint32_t t32 = static_cast<uint32_t>(std::min<uint64_t>(t, UINT32_MAX));
    if (zone_ != nullptr) {
        if (zone_->Convention() == kConvUTC)
            MarkUTC(*zone_, &status, &t32);
        else if (zone_->Convention() == kConvLocal)
            MarkLocal(*zone_, &status, &t32);
    }
    DBValueRecord rec;
    rec.Stamp = rec.ValueStamp = ArcTimeToDateTime(t32);
    rec.WriteStamp =
        ArcTimeToDateTime((status & kStatusUtc) ? ArchiveSecond() : LocalArchiveSecond());
    rec.Period = static_cast<double>(period_) / kDaySeconds;
    KeldaValue wide{};
    std::memcpy(wide.bytes, value, 8);
    KeldaValue inType{};
    type_->FromWide(&inType, wide);
    rec.Value = DbVariantOf(type_->Code(), inType);
    const bool master = group_ != nullptr && group_->Master();
    rec.Status = static_cast<uint16_t>(status | (master ? 0x1000u : 0u));
    rec.SourceStatus = static_cast<uint16_t>(status);
    queue->PutNew(dbWord_, rec);
    return 1;
}

// ---- the per-second duties ----

namespace {

// Every cache line of [p, p + bytes), for writing.
void PrefetchLines(const void* p, size_t bytes) {
    if (p == nullptr) return;
    const auto* c = static_cast<const char*>(p);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at, 1, 3);
    __builtin_prefetch(c + bytes - 1, 1, 3);
}

}  // namespace

void VAR::PrefetchObject() const {
    // The fields the pass uses lead the object, up to the cursor's record.
    const auto* begin = reinterpret_cast<const char*>(this);
    const auto* end = reinterpret_cast<const char*>(&cursor.rec) + sizeof(cursor.rec);
    PrefetchLines(this, static_cast<size_t>(end - begin));
}

void VAR::PrefetchParts() const {
    if (const VarWriteState* w = write_.get()) {
        // A sample sets the codec's parameters, goes through the writer's
        // leading part and ends at the buffer and the fields after it.
        const auto* pack = reinterpret_cast<const char*>(&w->pack);
        const auto* names = reinterpret_cast<const char*>(&w->pack.log_name);
        PrefetchLines(pack, static_cast<size_t>(names - pack));
        PrefetchLines(&w->writer, w->writer.WarmBytes());
        const auto* tail = reinterpret_cast<const char*>(&w->current);
        PrefetchLines(tail, static_cast<size_t>(reinterpret_cast<const char*>(w + 1) - tail));
    }
    PrefetchLines(recent.Ring(), recent.Capacity() * sizeof(DataRecX));
    TREND::PrefetchPeriod(trend.Get());
    // The link's object: the pass asks it for the address and the driver flags.
    if (const BrmenVar* link = brmen_.Link()) {
        __builtin_prefetch(link, 0, 3);
        __builtin_prefetch(reinterpret_cast<const char*>(link) + 64, 0, 3);
    }
}

void VAR::PrefetchBuffer() const {
    const VarWriteState* w = write_.get();
    const DATBUF* b = w != nullptr ? w->current.Get() : nullptr;
    if (b == nullptr) return;
    // The buffer's own fields and the block's header, and where the writer
    // puts the next record: a sample touches no other part of the block.
    const auto* block = b->Block().block;
    constexpr size_t kHeaderBytes = 40;  // the header fields a sample updates
    const auto* own = reinterpret_cast<const uint8_t*>(b);
    PrefetchLines(b, static_cast<size_t>(block - own) + kHeaderBytes);
    const uint32_t at = std::min<uint32_t>(w->writer.Used(), kBlkSize - 1);
    __builtin_prefetch(block + at, 1, 3);
    __builtin_prefetch(block + std::min<uint32_t>(at + 16, kBlkSize - 1), 1, 3);
}

void VAR::DataTaskStep(uint32_t now) {
    const uint32_t per = AtLeastOne(period_);
    if (StopPhase() == 0 && (attributes_ & kAttrSimulation) != 0 && refused_ != 0 &&
        now % (uint64_t{4} * per) == 0) {
        // A triangle from 0 up to 100 and back over 16 periods.
        const uint64_t span = uint64_t{16} * per;
        for (uint32_t k = 1; k <= 4; ++k) {
            const uint64_t back = uint64_t{k} * per;
            if (back > now) break;
            const uint32_t t = now - static_cast<uint32_t>(back);
            float v = static_cast<float>(t % span) * 200.0f / static_cast<float>(span);
            if (v > 100.0f) v = 200.0f - v;
            uint8_t bytes[8] = {};
            if (type_->Code() == KT_FLOAT) {
                std::memcpy(bytes, &v, sizeof v);
            } else if (type_->Code() == KT_DOUBLE) {
                const double d = v;
                std::memcpy(bytes, &d, sizeof d);
            } else {
                const auto i = static_cast<int64_t>(v);
                std::memcpy(bytes, &i, sizeof i);
            }
            BrmenPushCallback(bytes, t, 0, this, 0);
        }
    }
    if (!WriteAllowed() || AggregateVar()) return;
    DataLock lock;
    if (StopPhase() != 0) {
        // Readings the manager gave before the stop still go to the file;
        // nothing is polled any more.
        StoreInput();
        return;
    }
    BrmenVar* link = brmen_.Link();
    if (special_ != 0 && (uint64_t{now} >= uint64_t{lastPoll_} + per || lastPoll_ > now)) {
        if (SpecVarService* spec = GetSpecVarService(); spec != nullptr && link != nullptr)
            spec->Read(name_, link);
    }
    StoreInput();
    if (link != nullptr && link->Address() != nullptr && RefreshState() != REFR_ON) {
        const bool due = pollEachPass_ != 0 || now < lastPoll_ ||
                         uint64_t{now} >= uint64_t{lastPoll_} + per;
        if (due) {
            if (InputTraceSwitch()) LogMessage(kLevelWarning, "Trace %s: GetValFromBrmen", GetName());
            if (GetValFromBrmen() == 0) StoreInput();
            lastPoll_ = now >= kMinArchiveTime ? now - now % per : 0;
        }
    }
}

void VAR::DataTaskFlush(uint32_t now) {
    if (!WriteAllowed()) return;
    DataLock lock;
    VarSampleSink& sink = SampleSink();
    const uint32_t start = sink.StartedBufferTime(this);
    if (start == 0) return;
    if (StopPhase() >= 1) {
        sink.FlushToDatbuf(this);
        return;
    }
    if (WriteCount().flushBudget.load(std::memory_order_relaxed) <= 0) return;
    // The wait counts from the last flush as well: a buffer once flushed
    // waits a save period again, so the budget goes round all variables
    // instead of serving the first ones every second.
    const int32_t save = std::max<int32_t>(InputPass().savePeriod.load(), 0);
    const uint32_t lastFlush = sink.LastFlushTime(this);
    if (uint64_t{now} < uint64_t{lastFlush} + save) return;  // the usual second
    const uint32_t rebased = sink.FlushFrom(this);
    // now and the last flush are the clock's UTC seconds; a local-time
    // variable's block begins at a local time, which would put the flush
    // hours off east or west of UTC.
    uint32_t from = rebased != 0 ? rebased : start;
    if (rebased == 0 && zone_ != nullptr && zone_->Convention() == kConvLocal) {
        if (flushStartLocal_ != start) {
            flushStartUtc_ = UniTime{start, kConvLocal}.ToUTC().time;
            flushStartLocal_ = start;
        }
        from = flushStartUtc_;
    }
    from = std::max(from, lastFlush);
    if (uint64_t{now} >= uint64_t{from} + save) sink.FlushToDatbuf(this);
}

void VAR::ClockWentBack() {
    SetLastPollTime(0);
    DataLock lock;
    if (const PDATBUF b = CurrentDatbuf()) {
        b->flushFrom = ArchiveSecond();
        b->lastFlushTime = 0;
    }
}

int32_t VAR::GetValFromBrmen() {
    if ((group_ != nullptr && group_->IsRemoteRaw()) || !BrmenPresent()) return -1;
    // An aggregate variable is fed by its refresh, never by the manager.
    if (group_ != nullptr && group_->KindByte() == GRP::kDeza) return -1;
    // Kind P takes its values from the write calls alone: it has no manager
    // address, and a bulk read of it would only log an empty entry.
    if (kind_ == 'P') return -1;
    if (InputTraceSwitch())
        LogMessage(kLevelWarning, "Trace %s: GetValFromBrmen RegVarGet", GetName());
    // The reading comes back with the pass's bulk read.
    SetRefreshState(REFR_ON);
    GetBrmenLink()->QueueVar(brmen_.Link());
    return -1;
}

void VAR::RefreshFromBrmen() {
    if (group_ != nullptr && group_->IsRemoteRaw()) return;
    GetValFromBrmen();
}

void VAR::InitialRefresh() {
    PostMessage(kLevelInfo, std::string(texts::MsgA(kMsgInitialRefresh)));
    DataLock lock;
    for (GRP* g : GRP::All()) {
        // Other threads may use the data between groups.
        DataUnlock unlock;
        if (!g->IsRaw()) continue;
        DataLock again;
        const std::vector<VAR*> vars = g->Vars();
        for (VAR* v : vars) {
            if (v->regFailed_ == 0 && v->removed_ == 0) v->RefreshFromBrmen();
        }
    }
}

// ---- the input store ----

uint32_t VAR::BrmenData(uint32_t time, uint32_t status, const uint8_t value[8], uint32_t tick) {
    if (group_ != nullptr && group_->Master()) status |= 0x1000;
    KeldaValue wide{};
    std::memcpy(wide.bytes, value, 8);
    TypedValue v;
    v.type = type_;
    type_->FromWide(&v.value, wide);
    const uint32_t low = status & 0xFC;
    if (low == 0x20 || low == 0x14) {
        // No new value: an empty record after the last taken one marks the gap.
        InputLock lock;
        ++inputCounts.readings;
        const uint32_t taken = recent.ReadPosition() - 1;
        const DataRecX* last = taken >= 1 ? recent.GetByCounter(taken) : nullptr;
        if (last != nullptr && last->read_status == kSkipNone) {
            if (PutInput(last->time, v, status, kSkipEmpty, tick))
                ++inputCounts.put;
            else
                ++inputCounts.replaced;
        } else {
            ++inputCounts.noNewValue;
        }
        return status;
    }
    if (time < kMinArchiveTime) {
        InputLock lock;
        ++inputCounts.readings;
        ++inputCounts.beforeMin;
        return kNoReading;
    }
    if (zone_ != nullptr) {
        if (zone_->Convention() == kConvUTC)
            MarkUTC(*zone_, &status, &time);
        else if (zone_->Convention() == kConvLocal)
            MarkLocal(*zone_, &status, &time);
    }
    const bool passive = PassiveDriver();
    const uint32_t limit = group_ != nullptr ? group_->StoreQuality() : kStoreGood;
    if (!passive && !QualityPasses(static_cast<uint16_t>(status), static_cast<uint16_t>(limit))) {
        InputLock lock;
        ++inputCounts.readings;
        ++inputCounts.lowQuality;
        return status;
    }
    uint16_t skip = kSkipNone;
    if (type_->Code() == KT_FLOAT) {
        uint32_t bits;
        std::memcpy(&bits, value, sizeof bits);
        if ((bits & 0x7F800000u) == 0x7F800000u) {
            float f;
            std::memcpy(&f, value, sizeof f);
            LogMessage(kLevelWarning, "BrmenData(%s): %hs %f", NameA(), TimeText(time, status),
                       static_cast<double>(f));
            skip = kSkipInvalid;
        }
    } else if (type_->Code() == KT_DOUBLE) {
        uint64_t bits;
        std::memcpy(&bits, value, sizeof bits);
        if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
            double d;
            std::memcpy(&d, value, sizeof d);
            LogMessage(kLevelWarning, "BrmenData(%s): %hs %lf", NameA(), TimeText(time, status), d);
            skip = kSkipInvalid;
        }
    }
    InputLock lock;
    ++inputCounts.readings;
    if (PutInput(time, v, status, skip, tick))
        ++inputCounts.put;
    else
        ++inputCounts.replaced;
    return status;
}

bool VAR::PutInput(uint32_t time, const TypedValue& value, uint32_t status, uint16_t skip,
                   uint32_t stamp) {
    const uint32_t before = recent.Counter();
    DataRec at;
    at.time = time;
    recent.AddStamped(at, value, status, skip, stamp);
    const bool added = recent.Counter() != before;
    // A passive driver that has reported one old value and nothing since:
    // its value still holds, so it is carried up to a period before now.
    if (recent.Counter() == 1 && skip == kSkipNone && InputPass().passiveSelfContinue.load() &&
        PassiveDriver()) {
        const uint32_t per = AtLeastOne(period_);
        const uint32_t now = (status & kStatusUtc) ? ArchiveSecond() : LocalArchiveSecond();
        const uint64_t lag = uint64_t{per} + kPassiveDelayMs / 1000;
        if (uint64_t{time} + lag <= now) {
            DataRec copy;
            copy.time = now - static_cast<uint32_t>(lag);
            const uint32_t stampCopy =
                CurrentSecondTick() - per * 1000u - kPassiveDelayMs;
            recent.AddStamped(copy, value, status, kSkipNone, stampCopy);
            ++inputCounts.continued;
        }
    }
    return added;
}

void VAR::StoreInput() {
    const bool passive = PassiveDriver();
    const uint32_t per = AtLeastOne(period_);
    VarSampleSink& sink = SampleSink();

    // A passive driver's last value, older than two periods and the delay,
    // is carried forward to a period before now.
    if (passive && InputPass().passiveSelfContinue.load()) {
        InputLock lock;
        const uint32_t counter = recent.Counter();
        const uint32_t pos = recent.ReadPosition();
        const DataRecX* last = pos > 1 ? recent.GetByCounter(pos - 1) : nullptr;
        if (counter < pos && last != nullptr && last->read_status == kSkipNone &&
            QualityRank[last->status & 0xFF] >= QualityRank[kQualityUncertain]) {
            const uint32_t tick = CurrentSecondTick();
            const uint32_t waited = tick - last->stamp;
            if (uint64_t{waited} >= uint64_t{2} * per * 1000 + kPassiveDelayMs) {
                const uint32_t move = waited / 1000 - per - kPassiveDelayMs / 1000;
                DataRec copy = *last;
                const TypedValue v = copy.Value();
                copy.time = last->time + move;
                const uint32_t stamp = last->stamp + move * 1000u;
                PutInput(copy.time, v, copy.status, kSkipNone, stamp);
                ++inputCounts.continued;
            }
        }
    }

    const uint32_t capacity = recent.Capacity();
    uint32_t loops = 0;
    // Set when a reading was taken as the last one pending: the loop ends
    // after it without taking the lock again only to find nothing. A reading
    // that comes in meanwhile waits for the next step, as one that comes in
    // just after the look would.
    bool lastTaken = false;
    for (;;) {
        if (lastTaken) break;
        if (++loops > capacity) {
            // More than the series can hold came through in one step: trace it.
            debug_ = 1;
            inputTrace_ = 1;
        }
        DataRecX cur;
        DataRecX prev;
        bool hasPrev = false;
        bool firstSkipped = false;
        {
            InputLock lock;
            const uint32_t counter = recent.Counter();
            uint32_t pos = recent.ReadPosition();
            const uint32_t pending = counter >= pos ? counter - pos + 1 : 0;
            if (pending == 0) break;
            lastTaken = pending == 1;
            if (pending >= capacity) {
                // Overload: the oldest readings go, the newest ones stay, and
                // the gap is marked.
                const uint32_t keep = capacity > 1 ? capacity - 1 : 1;
                const uint32_t next = counter - keep + 1;
                const uint32_t skipped = next - pos;
                recent.SetReadPosition(next);
                pos = next;
                breakFlag = 1;
                inputCounts.overloaded += skipped;
                if (InputTraceSwitch())
                    LogMessage(kLevelWarning,
                               "Trace %s: %d Brmen records skipped because of overloads",
                               GetName(), static_cast<int32_t>(skipped));
            }
            DataRecX* c = recent.GetByCounter(pos);
            if (c == nullptr) {
                LogMessage(kLevelWarning, "! Empty input record: %s", VarDescr(this));
                break;
            }
            DataRecX* p = pos > 1 ? recent.GetByCounter(pos - 1) : nullptr;
            if (p == nullptr) {
                // The first record: after what is stored it begins with a gap;
                // before it, a passive driver's value still holds from there.
                const uint32_t lastBlock = lastTime_;
                if (c->time > lastBlock) {
                    breakFlag = 1;
                } else if (c->time < lastBlock) {
                    if (passive) {
                        c->time = lastBlock;
                        breakFlag = 0;
                    } else {
                        c->stamp = 0;
                        firstSkipped = true;
                    }
                }
            }
            if (passive && c->type->Code() == cursor.rec.type_code &&
                std::memcmp(c->value.bytes, &cursor.rec.value, 8) == 0 &&
                c->status == cursor.rec.status && c->time < cursor.rec.time) {
                breakFlag = 0;
                c->time = cursor.rec.time;
            }
            recent.SetReadPosition(pos + 1);
            cur = *c;
            if (p != nullptr) {
                prev = *p;
                hasPrev = true;
            }
        }
        if (cur.time == 0 || cur.stamp == 0) {
            if (firstSkipped)
                ++inputCounts.skippedFirst;
            else
                ++inputCounts.skippedNoTime;
            continue;
        }
        if (cur.read_status == kSkipEmpty) {
            breakFlag = 1;
            ++inputCounts.skippedEmpty;
            continue;
        }
        if (cur.read_status != kSkipNone) {
            if (SkipOlder(cur)) continue;
            if (passive) {
                const bool fromLast = breakFlag != 0 && lastTime_ != 0 &&
                                      uint64_t{lastTime_} + per <= cur.time;
                const uint32_t at = fromLast ? lastTime_ : cur.time;
                WriteRedone([&] { return sink.WriteMarker(this, kMarkerBreak, at, 0); });
            }
            ++inputCounts.skippedInvalid;
            continue;
        }
        if (cur.time < nextWriteTime && nextWriteTime - cur.time <= per) {
            ++inputCounts.skippedWindow;
            continue;
        }
        if (SkipOlder(cur)) continue;
        olderRun_ = false;
        const bool skipIt = !passive || breakFlag != 0;
        // A previous reading that was skipped (invalid, empty, without a
        // time) held no value: it is never stored, here neither.
        const bool prevHeld = hasPrev && prev.read_status == kSkipNone && prev.time != 0 &&
                              prev.stamp != 0;
        if (!skipIt && prevHeld && uint64_t{cur.time} >= uint64_t{nextWriteTime} + per &&
            !DataRec::Equals(prev, currInput)) {
            // A passive driver's value held until this change: store it first.
            if (DebugSwitch())
                LogMessage(kLevelWarning, "Trace %s: StorePrev %hs, %4.4X, %lf, CheckBreak=0",
                           GetName(), TimeText(prev.time, prev.status), prev.status,
                           type_->ToDouble(prev.value));
            StoreDataPointToBuf(prev, 0);
        }
        const bool repeat = passive && hasPrev && SameValue(prev, cur) &&
                            prev.read_status == cur.read_status;
        if (repeat && cur.time <= prev.time) {
            ++inputCounts.repeats;
            continue;
        }
        if (DebugSwitch())
            LogMessage(kLevelWarning, "Trace %s: StoreCurr %hs, %4.4X, %lf, CheckBreak=%d, SkipIt=%d",
                       GetName(), TimeText(cur.time, cur.status), cur.status,
                       type_->ToDouble(cur.value), static_cast<int32_t>(breakFlag),
                       static_cast<int32_t>(skipIt));
        ++inputCounts.stored;
        if (repeat && !skipIt) {
            if (kind_ == 'B' || kind_ == 'P')
                StoreRepeatBP(cur);
            else
                StoreRepeatOther(cur);
        } else {
            StoreDataPointToBuf(cur, breakFlag);
        }
    }
}

bool VAR::SkipOlder(const DataRec& rec) {
    // A file's blocks hold their records in time order; the database kinds
    // take any order. Only the file that holds the newest stored time is
    // known here: a reading for another file goes there as before.
    if (kind_ == 'B' || kind_ == 'P' || lastTime_ == 0 || !trend) return false;
    // The usual reading comes later than the last stored one: decided before
    // the period tests, once per reading.
    const uint64_t step = static_cast<uint64_t>(std::max<int32_t>(timeStep_, 1));
    const uint64_t t = rec.time + step / 2;
    if (t - t % step >= lastTime_) return false;
    if (TREND::PeriodTest(trend.Get(), lastTime_) != 0 ||
        TREND::PeriodTest(trend.Get(), rec.time) != 0) {
        return false;
    }
    ++inputCounts.skippedOlder;
    if (!olderRun_) {
        olderRun_ = true;
        LogMessage(kLevelWarning, "StoreInput(%s): %hs before %hs stored last, not stored",
                   VarDescr(this), TimeText(rec.time, rec.status),
                   TimeText(lastTime_, rec.status));
    }
    return true;
}

void VAR::StoreRepeatBP(const DataRec& rec) {
    const uint32_t per = AtLeastOne(period_);
    // One copy a period while the write path moves the last stored time on.
    while (lastTime_ != 0 && uint64_t{lastTime_} + per <= rec.time) {
        const uint32_t before = lastTime_;
        DataRec copy = rec;
        copy.time = lastTime_ + per;
        StoreDataPointToBuf(copy, 0);
        if (lastTime_ <= before) break;
    }
    StoreDataPointToBuf(rec, 0);
}

void VAR::StoreRepeatOther(const DataRec& rec) {
    // The unchanged value is written on both sides of every midnight it
    // spans, so that each day's file holds it. The write path moves a time to
    // the nearest multiple of the time step: the copy before midnight M goes
    // to the last multiple before M and the one after it to the first from M
    // on, so that neither lands in the other day (with a step of 1, M - 1 and
    // M).
    const uint64_t step = AtLeastOne(timeStep_);
    const uint64_t last = lastTime_;
    const uint64_t own = (uint64_t{rec.time} + step / 2) / step * step;
    if (last != 0) {
        for (uint64_t m = (last / kDaySeconds + 1) * kDaySeconds; m <= rec.time;
             m += kDaySeconds) {
            DataRec copy = rec;
            const uint64_t before = (m - 1) / step * step;
            const uint64_t after = (m + step - 1) / step * step;
            if (before > last) {
                copy.time = static_cast<uint32_t>(before);
                StoreDataPointToBuf(copy, 0);
            }
            if (own > after && after <= UINT32_MAX) {
                copy.time = static_cast<uint32_t>(after);
                StoreDataPointToBuf(copy, 0);
            }
        }
    }
    StoreDataPointToBuf(rec, 0);
}

void VAR::StoreDataPointToBuf(const DataRec& rec, uint8_t flag) {
    if (rec.time < kMinArchiveTime) {
        LogMessage(kLevelWarning, "StoreDataPointToBuf(%s): %hs ! ", VarDescr(this),
                   TimeText(rec.time, rec.status));
        return;
    }
    static_cast<DataRec&>(currInput) = rec;
    const uint64_t per = AtLeastOne(period_);
    const uint64_t half = static_cast<uint64_t>(std::max<int32_t>(timeStep_, 1)) / 2;
    uint64_t next;
    if (AggregateVar())
        next = (rec.time / per + 1) * per;
    else
        next = (rec.time + per + half) / per * per - half;
    nextWriteTime = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
    if (!cond_) {
        WriteDataPointToBuf(rec.time, rec.Value(), rec.status, flag);
        return;
    }
    if (cond_->Push(rec.time, rec.Value(), rec.status, flag)) {
        uint32_t t, status;
        TypedValue v;
        uint8_t f;
        while (cond_->PopRecord(&t, &v, &status, &f)) WriteDataPointToBuf(t, v, status, f);
    }
}

int32_t VAR::WriteDataPointToBuf(uint32_t time, const TypedValue& value, uint32_t status,
                                 uint8_t flag) {
    if (time < kMinArchiveTime) {
        LogMessage(kLevelWarning, "WriteDataPointToBuf(%s): %hs ! ", VarDescr(this),
                   TimeText(time, status));
        return 0;
    }
    VarSampleSink& sink = SampleSink();
    if (status == kStatusBreak)
        return WriteRedone([&] { return sink.WriteMarker(this, kMarkerBreak, time, 0); });
    if (kind_ != 'B' && kind_ != 'P') {
        const uint32_t per = AtLeastOne(period_);
        const bool moved = sink.ReplaceTrendFor(this, time);
        if (!moved && cursor.rec.result == 0 && uint64_t{time} + per <= prevInput.time &&
            cursor.rec.time < prevInput.time) {
            sink.NewData(this, prevInput.time, prevInput.Value(),
                         static_cast<uint16_t>(prevInput.status), 1);
        }
        // The archive ends with the partner's sample of the period before:
        // the merge filled it up to here, and a gap mark would hide the
        // value in force.
        const bool merged = mergedTo != 0 && mergedTo == lastTime_ &&
                            uint64_t{time} <= uint64_t{lastTime_} + per;
        if (flag != 0 && !moved && !merged && lastTime_ != 0 &&
            uint64_t{time} >= uint64_t{lastTime_} + per) {
            const uint32_t from = lastTime_;
            WriteRedone([&] { return sink.WriteMarker(this, kMarkerBreak, from, 0); });
            breakFlag = 0;
        }
    }
    // The write path takes the break into this sample.
    breakFlag = 0;
    return sink.NewData(this, time, value, static_cast<uint16_t>(status), flag);
}

// ---- block state ----

void VAR::UpdateBlockState(uint32_t time) {
    UpdateLastTimes(time, true);
}

void VAR::UpdateBreakState(uint32_t time) {
    UpdateLastTimes(time, false);
}

void VAR::UpdateLastTimes(uint32_t time, bool block) {
    if (time < kMinArchiveTime) {
        lastTime_ = nextTime_ = lastTimeUtc_ = nextTimeUtc_ = 0;
        return;
    }
    const uint64_t per = AtLeastOne(period_);
    const uint32_t next =
        !block || time == kMinArchiveTime
            ? time
            : static_cast<uint32_t>(std::min<uint64_t>((time + per) / per * per, UINT32_MAX));
    // The same stored time again (a sample is booked by the record and by the
    // block's end): its UTC stands. Worked out again from itself, a local time
    // in the repeated hour would move on to the second occurrence.
    if (time == lastTime_ && next == nextTime_ && time != kMinArchiveTime && lastTimeUtc_ != 0)
        return;
    const uint32_t previousUtc = lastTimeUtc_;
    lastTime_ = time;
    nextTime_ = next;
    if (zone_ != nullptr && zone_->Convention() == kConvLocal) {
        // A local time in the repeated hour is read as the occurrence that
        // follows the previous stored time by about a period.
        const int64_t hint = int64_t{previousUtc} + static_cast<int64_t>(per);
        int32_t first = 0;
        zone_->ToUTC(static_cast<int32_t>(time), &first, false);
        int32_t utc = first;
        if (hint - zone_->HalfShiftSeconds() > static_cast<int64_t>(static_cast<uint32_t>(first)))
            zone_->ToUTC(static_cast<int32_t>(time), &utc, true);
        lastTimeUtc_ = static_cast<uint32_t>(utc);
        if (!block)
            nextTimeUtc_ = lastTimeUtc_;
        else if (lastTimeUtc_ > kMinArchiveTime)
            nextTimeUtc_ = static_cast<uint32_t>(
                std::min<uint64_t>((uint64_t{lastTimeUtc_} + per) / per * per, UINT32_MAX));
        else
            nextTimeUtc_ = lastTimeUtc_ == kMinArchiveTime ? lastTimeUtc_ : 0;
    } else {
        lastTimeUtc_ = lastTime_;
        nextTimeUtc_ = nextTime_;
    }
}

}  // namespace kelda
