/*
 * Builds a raw group variable's aggregate variables from its group's aggregate definition and
 * refills them with what a plugged-in reader computes over the archive. CreateAggregates makes one
 * collection of VarDeza objects per period of the definition. It links each aggregate to its good-
 * and bad-share companions and to the variable it reads from, and keeps the collection in a map
 * keyed by the source; the source holds only the pointer. RefreshAggregates runs for a source with
 * new data. Per period it takes the union of the aggregates' RefreshFrom and RefreshTo bounds,
 * reads it through the reader in chunks of at most the buffer's capacity, and stores each
 * aggregate's share through the store hook. The reader and the hooks are process-wide and
 * replaceable, and a null hook falls back to its default.
 */
#include "variables/VarDeza.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "common/Quality.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "variables/Aggrlists.h"
#include "variables/Arcvarpars.h"
#include "variables/Grp.h"
#include "variables/VarWrite.h"

namespace kelda {
namespace {

// The reader that computes aggregates; while it is null, RefreshAggregates reads nothing and only
// sets the source's state to 2.
std::atomic<DezaReader*> g_reader{nullptr};
// Until it is set, RefreshTo lets an aggregate whose source has stored nothing run up to the
// present time.
std::atomic<bool> g_firstPassDone{false};

double NoBacklog() { return 0.0; }
void NoWake() {}
void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// Default store: WritePoint takes the data lock itself, so Refresh calls it without holding that
// lock.
int32_t Store(VAR* var, uint32_t time, uint16_t status, const KeldaValue* value) {
    return var->WritePoint(time, status, value);
}
// Without the plug-in the aggregates are kept as doubles.
int32_t DoubleResult(uint32_t, int32_t) { return 13; }

// Defaults: the backlog is always 0, so a refresh never waits, and waking the writer does nothing.
DezaHooks g_hooks{&NoBacklog, &NoWake, &Sleep, &Store, &DoubleResult};

// The periods collections, owned here: a variable holds only the pointer.
std::mutex g_collectionsLock;
// A function-local static, so the map exists at its first use whatever the order of static
// start-up; g_collectionsLock guards it.
std::map<const VAR*, std::unique_ptr<VarDezaPeriodsCollection>>& Collections() {
    static std::map<const VAR*, std::unique_ptr<VarDezaPeriodsCollection>> c;
    return c;
}

// Type codes of the two companion aggregates that CreateAggregates links to the other aggregates
// of the same period.
constexpr uint32_t kGoodShareCode = 21;
constexpr uint32_t kBadShareCode = 22;

}  // namespace

// Swaps in the new reader and answers the previous one.
DezaReader* SetDezaReader(DezaReader* reader) { return g_reader.exchange(reader); }

// Replaces every hook at once; a null entry takes its default, so no hook is null when called.
// Answers the previous set, so a caller can put it back.
DezaHooks SetDezaHooks(const DezaHooks& hooks) {
    DezaHooks previous = g_hooks;
    g_hooks.backlog = hooks.backlog ? hooks.backlog : &NoBacklog;
    g_hooks.wakeWriter = hooks.wakeWriter ? hooks.wakeWriter : &NoWake;
    g_hooks.sleep = hooks.sleep ? hooks.sleep : &Sleep;
    g_hooks.store = hooks.store ? hooks.store : &Store;
    g_hooks.resultType = hooks.resultType ? hooks.resultType : &DoubleResult;
    return previous;
}

bool FirstAggregationPassDone() { return g_firstPassDone.load(); }
void SetFirstAggregationPassDone(bool done) { g_firstPassDone.store(done); }

// ---- collections ----

VarAggrsCollection::VarAggrsCollection(int32_t capacity, const DezaPeriod* period,
                                       VarDezaPeriodsCollection* owner)
    : items_(static_cast<size_t>(std::max(capacity, 0)), nullptr), period_(period), owner_(owner) {}

// Fills slots in order; once all capacity slots are taken it answers false and the item is not
// held.
bool VarAggrsCollection::Add(VarDeza* item) {
    if (count_ >= Capacity()) return false;
    items_[static_cast<size_t>(count_++)] = item;
    return true;
}

// Every slot starts empty; a negative capacity gives no slots.
VarDezaPeriodsCollection::VarDezaPeriodsCollection(int32_t capacity, VAR* source)
    : source_(source), items_(static_cast<size_t>(std::max(capacity, 0))) {}

bool VarDezaPeriodsCollection::Add(std::unique_ptr<VarAggrsCollection> item) {
    if (count_ >= Capacity()) return false;
    items_[static_cast<size_t>(count_++)] = std::move(item);
    return true;
}

// ---- the aggregate variable ----

VarDeza::VarDeza(GrpDeza* group, VAR* src) : VAR(group, src->Name(), src->Kind()), source(src) {
    // With offset 0, DezaLimit answers this variable's own nextTime_ and ignores its companions.
    halfStepOffset = 0;
}

GrpDeza* VarDeza::DezaGroup() const { return static_cast<GrpDeza*>(Group()); }
uint32_t VarDeza::PeriodSeconds() const { return DezaGroup()->PeriodSeconds(); }
uint32_t VarDeza::Code() const { return DezaGroup()->AggregateHandle(); }

int32_t VarDeza::Create(VAR* source, VarDeza** out, GrpDeza* group) {
    *out = nullptr;
    VarDeza* a = new (std::nothrow) VarDeza(group, source);
    if (a == nullptr) return kVarErrNoMemory;
    // The variable's record as its aggregate group defines it: the group's
    // kind and period (which is also the time step), the plug-in's result
    // type, no condition, and the DX of the group's DX mode.
    const uint32_t period = std::max<uint32_t>(group->PeriodSeconds(), 1);
    ArcVarConfig rec;
    rec.SetName(source->Name());
    // The store type is the result-type hook's answer for the group's aggregate and the source's
    // type code; the default hook answers 13 for every pair.
    rec.flags = static_cast<uint8_t>(g_hooks.resultType(group->AggregateHandle(), source->TypeCode()));
    rec.SetKind(static_cast<uint8_t>(group->VarKind()));
    rec.SetInterval(period);
    double dx = 0.0;
    double divisor = 1.0;
    // From pack version 2 the DX follows the group's mode: 1 gives 1.0, 2 gives one over the
    // period rounded to float, 3 the source's DX, 4 the source's DX per second (DX 7.2, period
    // 3,600: 0.002). Modes 2 and 4 also divide the half width by the period. Older versions and
    // other modes keep DX 0.
    if (group->VarPackVersion() >= 2) {
        switch (group->DxMode()) {
            case 1: dx = 1.0; break;
            case 2:
                dx = static_cast<float>(1.0 / period);
                divisor = period;
                break;
            case 3: dx = source->DX(); break;
            case 4:
                dx = source->DX() / period;
                divisor = period;
                break;
            default: break;
        }
    }
    rec.SetNumber(dx);
    SetVarPars(a, rec);
    // The record's step field holds 16 bits: a day's period does not fit.
    a->SetTimeStep(static_cast<int32_t>(std::min<uint32_t>(period, 0x7FFFFFFF)));
    a->DivideDXHalf(divisor);
    a->SetMode(group->VarMode());
    // Registration and the link to the source come last, once every parameter is set;
    // AddAggregateVar makes the new variable one FindAggregate can choose.
    a->Register();
    source->AddAggregateVar(a);
    *out = a;
    return 0;
}

VarDezaPeriodsCollection* AggregatesOf(const VAR* source) {
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    auto it = Collections().find(source);
    return it == Collections().end() ? nullptr : it->second.get();
}

void CreateAggregates(VAR* source) {
    // Made once per source: a second set would leave the first one's
    // variables registered with their groups.
    if (source->DezaCollection() != nullptr || AggregatesOf(source) != nullptr) return;
    GRP* g = source->Group();
    // Only a raw group carries an aggregate definition; a definition without types or without
    // periods makes nothing.
    if (g == nullptr || !g->IsRaw()) return;
    DezaRes* def = static_cast<GrpRaw*>(g)->DezaDefinition();
    DezaDefTable* table = def ? def->Table() : nullptr;
    if (table == nullptr || table->TypeCount() <= 0 || table->Count() <= 0) return;
    auto periods = std::make_unique<VarDezaPeriodsCollection>(table->Count(), source);
    for (int32_t p = 0; p < table->Count(); ++p) {
        DezaPeriod& period = table->Period(p);
        auto aggrs = std::make_unique<VarAggrsCollection>(period.Count(), &period, periods.get());
        VarDeza* good = nullptr;
        VarDeza* bad = nullptr;
        for (int32_t i = 0; i < period.Count(); ++i) {
            const DezaAggregate& aggregate = period.Aggregate(i);
            auto* group = static_cast<GrpDeza*>(aggregate.group.get());
            VarDeza* a = nullptr;
            // A failed aggregate takes no slot: the later ones move up and the collection's last
            // slots stay null.
            if (group == nullptr || VarDeza::Create(source, &a, group) < 0) continue;
            if (aggregate.typeCode == kGoodShareCode) {
                good = a;
            } else if (aggregate.typeCode == kBadShareCode) {
                bad = a;
            } else {
                // Companions listed after this aggregate stay absent for it.
                a->companionGood = good;
                a->companionBad = bad;
            }
            // Create already listed a with the source, so FindAggregate may answer a itself; then,
            // and when nothing matches, the aggregate reads the source.
            VAR* finer = source->FindAggregate(group->AggregateId(), 0, period.Seconds(), 2);
            a->base = finer != nullptr && finer != a ? finer : source;
            aggrs->Add(a);
        }
        // Each companion gets both links, itself included, whatever their order in the list.
        for (VarDeza* c : {good, bad}) {
            if (c == nullptr) continue;
            c->companionGood = good;
            c->companionBad = bad;
        }
        periods->Add(std::move(aggrs));
    }
    // The pointer is taken before the move into the map; the object does not move, so the source's
    // pointer stays valid while the map holds it.
    source->SetDezaCollection(periods.get());
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    Collections()[source] = std::move(periods);
}

// The collection is taken out under the lock but destroyed only when the function returns, after
// the lock is released; the source's pointer is cleared only if it still points at the removed
// collection.
void DeleteAggregates(VAR* source) {
    std::unique_ptr<VarDezaPeriodsCollection> gone;
    {
        std::lock_guard<std::mutex> guard(g_collectionsLock);
        auto it = Collections().find(source);
        if (it == Collections().end()) return;
        gone = std::move(it->second);
        Collections().erase(it);
    }
    if (source->DezaCollection() == gone.get()) source->SetDezaCollection(nullptr);
}

// ---- bounds ----

uint32_t RefreshStart(VAR* v, int32_t maximumAge, int32_t) {
    // Kinds D, M and Y count as filed: their start is the next-write time of the last block read
    // back (up to 1000000 files when none was loaded), and the retention does not bound them.
    const char kind = v->Kind();
    const bool filed = kind == 'D' || kind == 'M' || kind == 'Y';
    if (filed && v->nextWriteTime == 0) v->LoadLastBlock(1000000);
    uint32_t t = v->nextWriteTime;
    int32_t m = maximumAge;
    // For other kinds the age bound is the smaller non-zero of the retention and maximumAge. With
    // now 1,000,000 and a bound of 86,400, a next-write time of 0 becomes 913,600; a bound of 0
    // leaves the next-write time unchanged.
    if (!filed && v->Retention() != 0 && (m == 0 || v->Retention() < m)) m = v->Retention();
    if (m > 0) {
        const uint32_t now = ArchiveNow(v->GroupTimeConvention());
        if (now > static_cast<uint32_t>(m)) t = std::max(t, now - static_cast<uint32_t>(m));
    }
    return t;
}

uint32_t VarDeza::RefreshFrom(VarDeza* a) {
    const uint32_t p = std::max<uint32_t>(a->PeriodSeconds(), 1);
    const uint32_t t = RefreshStart(a, a->DezaGroup()->Horizon(), -1);
    // Rounded down to a period boundary: 913,600 with a 3,600 s period gives 910,800.
    return t - t % p;
}

uint32_t VarDeza::SourceLimit(VarDeza* a) {
    VAR* b = a->base ? a->base : a->source;
    if (b == nullptr) return 0;
    // The data thread (a source) or the refresh of the finer period (a base)
    // moves it on under the data lock.
    DataLock lock;
    return b->nextTime_;
}

uint32_t VarDeza::RefreshTo(VarDeza* a) {
    const uint32_t p = std::max<uint32_t>(a->PeriodSeconds(), 1);
    uint32_t t = SourceLimit(a);
    // A source that has stored nothing gives 0; before the first pass, for an aggregate not yet in
    // state 2, the bound is then the present time, not rounded.
    t -= t % p;
    if (t == 0 && !FirstAggregationPassDone() && a->DezaState() != 2)
        t = ArchiveNow(a->GroupTimeConvention());
    return t;
}

// The upper bound of an aggregate's data: its own next time, or with a half-step offset the
// earliest of its and its companions' times. The answer is 0 as soon as a present companion has
// none.
uint32_t DezaLimit(VarDeza* a) {
    uint32_t t = a->nextTime_;
    if (a->halfStepOffset == 0) return t;
    // Absent companions impose no bound.
    for (VarDeza* c : {a->companionGood, a->companionBad}) {
        if (c == nullptr) continue;
        if (c->nextTime_ == 0) return 0;
        t = std::min(t, c->nextTime_);
    }
    return t;
}

// ---- refresh ----

bool AggregatesIdle(VAR* var) {
    // Idle when the source has no aggregates, has no new data, or has not yet reached periodEnd. A
    // nextTime_ of 0 is never idle. Example: last time 7,250 and period 3,600 give a periodEnd of
    // 10,800.
    VarDezaPeriodsCollection* c = AggregatesOf(var);
    if (c == nullptr || var->DezaCollection() == nullptr) return true;
    DataLock lock;
    const VarWriteState* w = var->WriteState();
    if (w == nullptr || w->newData == 0) return true;
    return var->nextTime_ != 0 && var->nextTime_ < c->periodEnd;
}

int32_t VarDeza::Refresh(void* channel, DezaRecord* buffer, int32_t capacity, uint32_t windowStart,
                         uint32_t windowEnd, uint32_t ownStart, uint32_t ownEnd) {
    DezaReader* reader = g_reader.load();
    const uint32_t p = PeriodSeconds();
    if (reader == nullptr || p == 0 || windowEnd <= windowStart) return -1;
    // Whole periods of the window, but never more than the buffer holds.
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>((windowEnd - windowStart) / p,
                                                              static_cast<uint32_t>(capacity)));
    int32_t got = 0;
    // Reads from the base when one is set, else from the source: n records, one per period,
    // starting at windowStart.
    int32_t result = reader->Read(channel, Code(), base ? base : source, buffer, windowStart, p, n, &got);
    // A stop or an aborted channel discards what was read.
    if (StopPhase() >= 1 || reader->Aborted(channel)) return -1;
    // A failed read stores nothing: the window is read again next time.
    if (result < 0) return result;
    // A count beyond the buffer is never trusted.
    got = std::clamp(got, 0, n);
    // Only the part of the window inside the aggregate's own range is stored: window 0 to 36,000,
    // own range 7,200 to 18,000, period 3,600 and 10 records read give records 2 to 4.
    const int32_t first = static_cast<int32_t>((std::max(windowStart, ownStart) - windowStart) / p);
    const int32_t last = std::min(static_cast<int32_t>((std::min(windowEnd, ownEnd) - windowStart) / p), got);
    if (first >= last) return result;
    ++refreshCount;
    const uint32_t limit = Group() ? Group()->StoreQuality() : kQualityGood;
    for (int32_t i = first; i < last; ++i) {
        const DezaRecord& r = buffer[i];
        // An incomplete record ends the store with result 3; the records before it stay stored.
        if ((r.status & kDezaIncomplete) != 0) {
            result = 3;
            break;
        }
        const uint16_t quality = static_cast<uint16_t>(r.status & 0xFF);
        // A record below the group's store quality stores no value; one with a time writes a break
        // there instead and moves the next-write time past it.
        if (!QualityPasses(quality, static_cast<uint16_t>(limit))) {
            if (r.time > 0) {
                DataLock lock;
                // Read back, a period with nothing stored takes the record
                // before it: a break makes it one without a value.
                WriteRedone([&] { return WriteMarker(kMarkBreak, r.time, 0); });
                nextWriteTime = NextWriteAfter(r.time);
            }
            continue;
        }
        KeldaValue v{};
        // The reader gives doubles; each one is converted to the variable's value type before the
        // store.
        ValueType()->FromDouble(&v, r.value);
        g_hooks.store(this, r.time, static_cast<uint16_t>(r.status), &v);
    }
    // What a refresh stored goes to the writer at once: an aggregate
    // variable has no per-second flush of its own, so its last partial block
    // would otherwise wait for a full block, or be lost at the stop.
    DataLock lock;
    const VarWriteState* w = WriteState();
    // Only a changed buffer without a flush already requested goes to the second write list.
    if (w != nullptr && w->current &&
        (w->current->Flags() & (DATBUF::kChanged | DATBUF::kFlushRequested)) == DATBUF::kChanged)
        FlushToDatbuf();
    return result;
}

void RefreshAggregates(VAR* var, void* buffer, int32_t capacity) {
    VarDezaPeriodsCollection* periods = AggregatesOf(var);
    DezaReader* reader = g_reader.load();
    // An idle source, or no reader, ends at state 2 without reading.
    if (AggregatesIdle(var) || reader == nullptr) {
        var->SetDezaState(2);
        return;
    }
    {
        DataLock lock;
        // Cleared before reading, so data the source stores during this refresh makes it not idle
        // for the next one.
        var->Write().newData = 0;
    }
    auto* records = static_cast<DezaRecord*>(buffer);
    GRP* g = var->Group();
    DezaRes* def = g && g->IsRaw() ? static_cast<GrpRaw*>(g)->DezaDefinition() : nullptr;
    // The definition's type codes, handed to the reader when each channel opens.
    std::vector<uint32_t> codes;
    if (def && def->Table())
        for (int32_t i = 0; i < def->Table()->TypeCount(); ++i) codes.push_back(def->Table()->TypeCode(i));
    bool stopping = false;
    for (int32_t pi = 0; pi < periods->Capacity() && StopPhase() < 1 && !stopping; ++pi) {
        VarAggrsCollection* aggrs = periods->At(pi);
        if (aggrs == nullptr || aggrs->Period() == nullptr) continue;
        const uint32_t p = static_cast<uint32_t>(std::max(aggrs->Period()->Seconds(), 1));
        if (pi == 0) {
            DataLock lock;
            // periodEnd is worked out from the first period's length only.
            periods->periodEnd = var->lastTime_ - var->lastTime_ % p + p;
        }
        void* channel = nullptr;
        {
            FileLock lock;
            channel = reader->Open(var, codes);
        }
        // A period whose channel does not open is passed over; the other periods still run.
        if (channel == nullptr) continue;
        uint32_t start = 0;
        for (;;) {
            // Each round covers the union of the aggregates' from-to ranges, from the lowest start
            // to the highest end.
            uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
            for (int32_t i = 0; i < aggrs->Capacity(); ++i) {
                VarDeza* a = aggrs->At(i);
                if (a == nullptr) continue;
                const uint32_t from = VarDeza::RefreshFrom(a), to = VarDeza::RefreshTo(a);
                if (from >= to) continue;
                lo = std::min(lo, from);
                hi = std::max(hi, to);
            }
            // lo never falls below the end of the previous chunk, so each round moves forward and
            // the loop ends even if an aggregate's range does not advance.
            lo = std::max(lo, start);
            if (hi <= lo || (hi - lo) / p < 1) break;
            // A chunk holds at most capacity periods: lo 0, period 3,600 and capacity 4 give hi
            // 14,400.
            if ((hi - lo) / p > static_cast<uint32_t>(capacity)) hi = lo + p * static_cast<uint32_t>(capacity);
            start = hi;
            for (int32_t i = 0; i < aggrs->Capacity() && !stopping; ++i) {
                VarDeza* a = aggrs->At(i);
                if (a == nullptr) continue;
                g_hooks.wakeWriter();
                while (g_hooks.backlog() > kDezaBacklogLimit && StopPhase() < 1) g_hooks.sleep(100);
                if (StopPhase() >= 1) {
                    stopping = true;
                    break;
                }
                // The bounds are read again, since aggregates refreshed before may have moved
                // them; an aggregate whose start lies before lo, or that has nothing to do, is
                // passed over in this chunk.
                const uint32_t from = VarDeza::RefreshFrom(a), to = VarDeza::RefreshTo(a);
                if (lo <= from && from < to) a->Refresh(channel, records, capacity, lo, hi, from, to);
            }
            if (stopping) break;
        }
        DataLock lock;
        reader->Close(channel);
    }
    // State 2 is set even when a stop cut the refresh short.
    var->SetDezaState(2);
}

}  // namespace kelda
