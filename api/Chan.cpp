/*
 * Keeps the pool of CHAN read channels and opens them on a variable. Every channel ever
 * constructed stays on the g_all list and is recycled through the g_free list; both lists and the
 * exported counters are guarded by the data lock. Open goes through ChanAlloc, which reuses or
 * constructs a channel and runs Reinit, then SetKind, then Reopen, which binds a network source, a
 * database cursor or the block tree of the archive file. ChanFree puts a channel back and drops
 * its bindings. ChanVer grows with each allocation, so a ChanRef taken earlier can tell a reused
 * channel from its own.
 */
#include "api/Chan.h"
#include "api/ChanNet.h"
#include "api/ChanDb.h"

#include <cstring>

#include "engine/Settings.h"
#include "include/kelda.h"
#include "platform/Clock.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "variables/Grp.h"
#include "variables/Var.h"
#include "variables/VarWrite.h"

namespace kelda {

namespace {

// Pool state, guarded by the data lock. The two counters are the first two
// words of the exported counters block.
CHAN* g_all = nullptr;
// g_all is linked through NextChannel and is only ever extended here; g_free is linked through
// NextFree.
CHAN* g_free = nullptr;

// The counters are references into the exported block, so readers of that block see the current
// values without calling in.
uint32_t& Created() { return KELDA_info.words[0]; }
uint32_t& FreeCount() { return KELDA_info.words[1]; }

bool VarUsable(const VAR* var) { return var != nullptr && VAR::Trusted(var); }

// Set by the server side and called from ClearBindings for kind-2 channels that have an owner
// connection; the atomic lets it be stored and loaded without the data lock.
std::atomic<ServerChanRelease> g_server_release{nullptr};

}  // namespace

uint32_t ChansCreated() {
    DataLock lock;
    return Created();
}

uint32_t ChansFree() {
    DataLock lock;
    return FreeCount();
}

// Only the head is read under the lock; walking NextChannel from it happens after the lock is
// released.
CHAN* FirstChannel() {
    DataLock lock;
    return g_all;
}

void SetServerChanRelease(ServerChanRelease release) {
    g_server_release.store(release);
}

void CHAN::StartRequestTiming(CHAN* chan, uint32_t a, uint32_t b) {
    // The timing record exists only while the read-performance setting has made Reinit allocate
    // it.
    chan->RequestCounter = 0;
    if (chan->ReadTiming) *chan->ReadTiming = ChanReadTiming{a, b, 0, platform::GetTickCount(), 0, 0};
}

// ---- construction, reset, re-initialisation ----------------------------------

CHAN::CHAN(VAR* var, uint8_t remote) {
    // The record types and statuses are set before Reinit, whose Reset clears the records and then
    // sets the types again from the new variable.
    SetRecordTypes();
    for (DataRec* r : {&HeldRecord, &Current, &Previous, &LastReturned, &Older, &Newest}) {
        r->status = kStatusNew;
        r->read_status = kReadStatusEmpty;
    }
    Reinit(var, remote);
    {
        // A new channel counts as created and free, and it is pushed onto both lists; ChanAlloc
        // then pops it like a reused one.
        DataLock lock;
        ++Created();
        ++FreeCount();
        NextChannel = g_all;
        g_all = this;
        NextFree = g_free;
        g_free = this;
    }
    DezaDiag = Settings().deza_diag.Get();
}

void CHAN::SetRecordTypes() {
    // All six records share one type class, taken from the variable's type code, or code 0 when no
    // usable variable is bound.
    const KeldaTypeClass* type =
        KeldaTypeClass::TypeOf(VarUsable(Var) ? Var->TypeCode() : 0);
    for (DataRec* r : {&HeldRecord, &Current, &Previous, &LastReturned, &Older, &Newest})
        r->type = type;
}

// What a release drops: the data source of the last use.
void CHAN::ClearBindings() {
    // Kind 2 with an owner connection marks a server-side channel, whose release hook is called
    // first while its bindings are still in place.
    if (Kind == 2 && OwnerConnection != nullptr) {
        if (ServerChanRelease release = g_server_release.load()) release(this);
    }
    DezaRecordsSent = 0;
    if (DbCursor != nullptr) DbCursor->Release();
    DbCursor = nullptr;
    if (ClientChanId != 0) ReleaseNetworkChanId(this);
    ClientChanId = 0;
    SrvChanId = 0;
    DbLastResult = 1;
    Trend = PTREND();
    Buf = PDATBUF();
    Cursor.Init(nullptr, nullptr);
    BlockStale = 1;
    AggregateCodes.clear();
    // Clearing alone keeps the storage; shrink_to_fit asks for it to be freed, since a reused
    // channel may not ask for aggregates.
    AggregateCodes.shrink_to_fit();
    if (Deza) Deza->Release();
}

// Drops the bindings first, then every piece of request state, so the channel reads as if freshly
// constructed with no variable.
void CHAN::Reset() {
    ClearBindings();
    RequestState = 0;
    Var = nullptr;
    Kind = 0;
    TimeContext = nullptr;
    ResumeTime.time = 0;
    CallerConvention = kConvLocal;
    StoredConvention = kConvUTC;
    for (DataRec* r : {&HeldRecord, &Current, &Previous, &LastReturned, &Older, &Newest})
        r->Clear();
    PendingStatus = 0;
    ReadTime2.time = 0;
    ReadTime3.time = 0;
    DezaDiag = Settings().deza_diag.Get();
    QualityLimit1 = 1.0;
    QualityLimit2 = 1.0;
    ProgressCounterValue = 0.0;
    LastDezaCode = 0;
    NextDezaBegin = 0;
    LastDezaInterval = 0;
    DezaRemaining = 0;
    // The CHANDATA part is reset by assigning a value-initialised base object, so its members need
    // not be listed here.
    static_cast<CHANDATA&>(*this) = CHANDATA{};
    // Left on here; Reinit decides it from the settings for the new variable.
    ApiTrace = 1;
}

void CHAN::Reinit(VAR* var, uint8_t remote) {
    Reset();
    RequestCounter = 0;
    Var = var;
    const KeldaSettings& s = Settings();
    // The timing lines of remote request series only when asked for: a
    // reader following a variable starts a series several times a second.
    if (s.debug_srv_read_performance.Get() == 0) {
        ReadTiming.reset();
    } else if (!ReadTiming) {
        ReadTiming = std::make_unique<ChanReadTiming>();
    }
    // Tracing is on when API diagnostics are set, or when API debugging is set and either no
    // variable is given or the variable's debug switch is on.
    ApiTrace = (s.api_diag.Get() != 0 ||
                (s.api_debug.Get() != 0 && (var == nullptr || var->DebugSwitch())))
                   ? 1
                   : 0;
    // Without a usable variable the stored times are taken as UTC.
    StoredConvention = VarUsable(var) ? var->GroupTimeConvention() : kConvUTC;
    ClientChanId = 0;
    RemoteOpen = remote;
    if (VarUsable(var) && var->Group() != nullptr) {
        QualityLimit1 = var->Group()->QualityLimit1();
        QualityLimit2 = var->Group()->QualityLimit2();
        // A network channel id is assigned only for remote opens or for variables in mode 'N', and
        // only when the variable has a group.
        if (remote != 0 || var->Mode() == 'N') ClientChanId = AssignNetworkChanId(this);
    }
    SetRecordTypes();
    SrvChanId = 0;
}

void CHAN::SetKind(CHAN* chan, uint16_t kind) {
    chan->Kind = kind;
    const KeldaSettings& s = Settings();
    // The diagnostics flag is combined with OR, so a kind change can switch it on but not off;
    // only Reset and construction lower it again. Kind 2 uses the network setting.
    chan->DezaDiag |= kind == 2 ? s.net_deza_diag.Get() : s.deza_diag.Get();
}

// ---- pool ---------------------------------------------------------------------------

CHAN* ChanAlloc(VAR* var, uint8_t remote) {
    DataLock lock;
    // The head of the free list is taken; a newly constructed channel has pushed itself there, so
    // the same pop below serves both cases.
    CHAN* chan = g_free;
    if (chan == nullptr) {
        chan = new CHAN(var, remote);  // pushes itself onto the free list
    } else {
        chan->Reinit(var, remote);
    }
    const int16_t users = chan->users.load();
    if (users != 0) LogMessage(kLevelWarning, "! chan->users = %d", users);
    // The version grows before the channel is handed out, so a ChanRef taken during an earlier use
    // no longer matches.
    chan->ChanVer.fetch_add(1);
    g_free = chan->NextFree;
    chan->NextFree = nullptr;
    --FreeCount();
    chan->users.store(1);
    ++chan->OpenSerial;
    return chan;
}

int16_t ChanFree(CHAN* chan) {
    DataLock lock;
    // A channel that is not open is refused with -1, so freeing it twice does not push it onto the
    // free list twice.
    if (chan->users.load() < 1) return -1;
    chan->RequestState = 0;
    chan->users.store(0);
    chan->NextFree = g_free;
    g_free = chan;
    ++FreeCount();
    // Bindings are dropped after the channel is back on the free list, still under the same lock,
    // so no allocation can see it half-cleared.
    chan->ClearBindings();
    return 0;
}

int16_t ChanClose(CHAN* chan) {
    // A null channel is accepted and counts as closed.
    if (chan == nullptr) return 0;
    return ChanFree(chan);
}

// ---- open -------------------------------------------------------------------------------

CHAN* Open(VAR* var, uint8_t remote) {
    CHAN* chan = nullptr;
    // Only a usable variable that has not failed registration and is not removed gets a channel;
    // otherwise the failure is logged with both flags below.
    if (VarUsable(var) && !var->RegFailed() && !var->Removed()) {
        chan = ChanAlloc(var, remote);
        // Remote opens and mode 'N' variables make kind 1, which counts as already positioned;
        // local ones make kind 0.
        CHAN::SetKind(chan, (remote != 0 || var->Mode() == 'N') ? 1 : 0);
        if (chan->Kind == 1) chan->SeekDone = 1;
        chan->HeldValid = 0;
        chan->SyntheticState = 0;
        for (DataRec* r : {&chan->Current, &chan->Previous, &chan->Older, &chan->Newest,
                           &chan->LastReturned})
            r->read_status = kChanNotReady;
        chan->DbGapSide = 0;
        chan->DbLastResult = 1;
        // The last returned record carries the UTC status flag unless the stored times are local.
        chan->LastReturned.status = chan->StoredConvention == kConvLocal ? 0 : kStatusUtc;
        chan->LastReadResult = kChanNotReady;
        chan->InterpolationMode = 0;
        chan->TimeContext = nullptr;
        uint32_t now = 0;
        // Current starts at the present second in the caller's convention, while the resume point
        // below is the same moment in UTC.
        GetArchiveSecond(&now, chan->CallerConvention);
        chan->Current.time = now;
        chan->LastGoodTime = now;
        chan->WalkFlags = CHAN::kWalkOpened;
        chan->ResumeTime = UniTime{ArchiveSecond(), kConvUTC};
        // The result of the first bind is not checked here; a channel is returned even when no
        // file is found.
        CHAN::Reopen(chan, chan->ResumeTime);
    }
    if (chan == nullptr) {
        const VAR* trusted = VarUsable(var) ? var : nullptr;
        LogMessage(kLevelInfo, "Open(%s)[%u/%u] = NULL Wrong=%d Removed=%d", VarDescr(var),
                   ChansInUse(), ChansCreated(), trusted != nullptr && trusted->RegFailed() ? 1 : 0,
                   trusted != nullptr && trusted->Removed() ? 1 : 0);
        return nullptr;
    }
    if (chan->ApiTrace != 0 || Settings().chan_diag.Get() != 0) {
        LogMessage(kLevelInfo, "Open(%s)[%u/%u] = %8.8X", VarDescr(var), ChansInUse(),
                   ChansCreated(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(chan)));
        chan->LastApiResult = 0;
    }
    return chan;
}

CHAN* OpenAggregates(VAR* var, const uint32_t* codes, int32_t count) {
    CHAN* chan = Open(var, 0);
    if (chan == nullptr) {
        LogMessage(kLevelInfo, "OpenAggregates(%s * %d)[%u/%u] = NULL", VarDescr(var), count,
                   ChansInUse(), ChansCreated());
        return nullptr;
    }
    // Aggregate channels take and give times in UTC.
    chan->CallerConvention = kConvUTC;
    // The codes are copied; a null array or a count of zero or less leaves the list empty.
    if (codes != nullptr && count > 0) chan->AggregateCodes.assign(codes, codes + count);
    if (chan->ApiTrace != 0 || Settings().chan_diag.Get() != 0 || chan->DezaDiag != 0) {
        LogMessage(kLevelInfo, "OpenAggregates(%s * %d)[%u/%u] = %8.8X", VarDescr(var), count,
                   ChansInUse(), ChansCreated(),
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(chan)));
        chan->LastApiResult = 0;
    }
    return chan;
}

int16_t CHAN::Reopen(CHAN* chan, UniTime time) {
    // The first-try tick is cleared before any check, so even a refused reopen restarts that
    // timing.
    if (chan != nullptr) chan->FirstTryTick = 0;
    if (chan == nullptr || chan->Var == nullptr) {
        LogMessage(kLevelWarning, "%s:%u NULL", "CHAN::Reopen", static_cast<uint32_t>(__LINE__));
        return kChanErrNull;
    }
    VAR* var = chan->Var;
    // Network sources are reopened on their own path and keep their kind; a local reopen sets kind
    // 0 unless the channel is a server-side kind-2 channel.
    if (chan->RemoteOpen != 0 || var->Mode() == 'N') return ReopenNetwork(chan, time);
    if (chan->Kind != 2) SetKind(chan, 0);
    // Database kinds B and P read through a cursor instead of the block tree.
    if (var->Kind() == 'B' || var->Kind() == 'P') return ReopenDbCursor(chan, time);
    chan->WalkFlags |= kWalkFirstLookup;
    chan->SyntheticState = 0;
    chan->Previous.read_status = kChanNotReady;
    // The first read walks the block tree from here; the tree of the file
    // that holds the position is bound now, so that the caller learns at once
    // when there is none.
    chan->ResumeTime = ConvertTimeStamp(time, chan->StoredConvention);
    // The exported opens hold both locks already; other callers get them here.
    FileLock files;
    return CHAN::BindTrend(chan, chan->ResumeTime.time);
}

// ---- handle check ------------------------------------------------------------------------

int16_t CHAN::ChanOk(const CHAN* chan) {
    // Gives 0 only for a channel that carries the tag and has exactly one user; zero users means
    // closed and more than one means opened several times, each logged with a stack.
    if (chan == nullptr) {
        LogErrorWithStack(u"Kelda API call with null channel!");
        return kChanErrNull;
    }
    // Read the tag as bytes: the handle may point anywhere.
    uint32_t tag = 0;
    std::memcpy(&tag, &chan->Tag, sizeof tag);
    if (tag != kChanTag) {
        LogErrorWithStack(u"Kelda API call with wrong channel identifier %p!",
                          static_cast<const void*>(chan));
        return kChanErrNull;
    }
    const int16_t users = chan->users.load();
    if (users < 1) {
        LogErrorWithStack(u"Kelda API call for a closed channel %p!",
                          static_cast<const void*>(chan));
        return kChanErrNull;
    }
    if (users > 1) {
        LogErrorWithStack(u"Kelda API call for a channel %p open %d times!",
                          static_cast<const void*>(chan), static_cast<int32_t>(users));
        return kChanErrNull;
    }
    return 0;
}

bool CHAN::TraceResult(int16_t result) {
    if (ApiTrace == 0) return false;
    // Repeated not-ready and after-end results are not traced again, so a caller polling a channel
    // does not fill the log; a change of result is traced.
    if (result == LastApiResult && (result == kChanNotReady || result == kChanAfterEnd))
        return false;
    LastApiResult = result;
    return true;
}

// ---- references ----------------------------------------------------------------------------

void ChanRef::Set(CHAN* c) {
    // The variable and the version are kept, so that later checks can tell this use of the channel
    // from a later one.
    chan = c;
    var = c != nullptr ? c->Var : nullptr;
    ver = c != nullptr ? c->ChanVer.load() : 0;
}

CHAN* ChanRef::Get() const {
    // Null when the channel is closed or has been reallocated since Set.
    if (chan == nullptr || chan->users.load() < 1 || chan->ChanVer.load() != ver) return nullptr;
    return chan;
}

bool ChanRef::Same(const CHAN* c) const {
    if (chan != c) return false;
    // Two nulls match; otherwise the same address must still carry the same version.
    return c == nullptr || c->ChanVer.load() == ver;
}

bool ChanRef::Check() const {
    // Same checks as Get, but each failure is logged with its own message, and the tag is checked
    // before the user count and the version.
    if (chan == nullptr) {
        LogErrorWithStack(u"! Reference to NULL channel. Var=%s MyVer=%d", VarDescr(var),
                          static_cast<int32_t>(ver));
        return false;
    }
    const void* p = chan;
    const int32_t now = static_cast<int32_t>(chan->ChanVer.load());
    if (chan->Tag != kChanTag) {
        LogErrorWithStack(u"! Reference to not channel. Chan=%s[%p] Var=%s ChanVer=%d",
                          ChanName(chan), p, VarDescr(var), now);
        return false;
    }
    if (chan->users.load() < 1) {
        LogErrorWithStack(u"! Reference to closed channel. Chan=%s[%p] Var=%s MyVer=%d ChanVer=%d",
                          ChanName(chan), p, VarDescr(var), static_cast<int32_t>(ver), now);
        return false;
    }
    if (static_cast<uint32_t>(now) != ver) {
        LogErrorWithStack(u"! Reference to reused channel. Chan=%s[%p] Var=%s MyVer=%d ChanVer=%d",
                          ChanName(chan), p, VarDescr(var), static_cast<int32_t>(ver), now);
        return false;
    }
    return true;
}

// ---- display names -----------------------------------------------------------------------------

namespace {

std::string Placeholder(const CHAN* chan) {
    return platform::FormatA("CHAN[%p]", static_cast<const void*>(chan));
}

}  // namespace

std::string ChanName(const CHAN* chan) {
    if (chan == nullptr) return "NULL";
    uint32_t tag = 0;
    // The tag is copied as bytes, so a wrong pointer shows as a placeholder with its address
    // instead of being read as a channel.
    std::memcpy(&tag, &chan->Tag, sizeof tag);
    return tag == kChanTag ? ChanLogName(chan) : Placeholder(chan);
}

std::string ChanLogName(const CHAN* chan) {
    return VarUsable(chan->Var) ? chan->Var->GetName() : Placeholder(chan);
}

std::string ChanVarName(const CHAN* chan) {
    return VarUsable(chan->Var) ? chan->Var->NameA() : Placeholder(chan);
}

std::string ChanServerName(const CHAN* chan) {
    // A variable without group text is shown as "<local>".
    if (chan == nullptr || !VarUsable(chan->Var)) return "<none>";
    const std::string server = chan->Var->GetGroupText();
    return server.empty() ? "<local>" : server;
}

}  // namespace kelda
