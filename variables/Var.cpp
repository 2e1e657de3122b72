/*
 * Implements the archive variable VAR: building and changing it from configuration records,
 * normalising its parameters, tying it to the manager link that delivers its values, preparing its
 * storage and tracking whether it may take and write values. CreateVar constructs it, fills it
 * through SetVarPars and registers it with the manager, and only then enters it in its group and
 * the registry; ChangeVar reapplies a record to an existing variable with pushes closed. Prepare
 * later fixes the time convention, sets up the database queue or reloads the last file block, and
 * opens pushes. Process-wide counters, the default state, the merge factory and the gone hook are
 * shared by all variables, and the destructor unlinks in a fixed order.
 */
#include "variables/Var.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "common/Bremtime.h"
#include "common/Hash.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "storage/Debcommon.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "storage/Keldah.h"
#include "texts/Txt.h"
#include "variables/Cnddscr.h"
#include "variables/FileGrp.h"
#include "variables/Grp.h"
#include "variables/IniErrSink.h"
#include "variables/VarDeza.h"
#include "variables/VarGone.h"
#include "variables/VarMap.h"
#include "variables/VarWrite.h"
#include "variables/WriteList.h"

namespace kelda {

namespace {

constexpr int64_t kDay = 86400;
// Message numbers handed to texts::MsgA for log and ini error texts.
constexpr int kMsgTypeNotSupported = 162;
constexpr int kMsgDbSetVarFailed = 182;
constexpr int kMsgUtcOption = 164;
constexpr int kMsgRestoreError = 171;

// State that Prepare and MergeReset give a variable, set through SetDefaultVarState.
std::atomic<VarState> g_default_state{0};
// Counts constructions only; the code here never lowers it.
std::atomic<int32_t> g_created{0};
// Counts variables of mode 'W' that hold a deza collection; SetDezaCollection keeps it in step,
// and the destructor also calls it.
std::atomic<int32_t> g_with_aggregates{0};
// Counts variables whose dezaState_ is 2; SetDezaState and the destructor keep it in step.
std::atomic<int32_t> g_deza_state2{0};
MergeArcFactory g_merge_factory = nullptr;

// Codes for which the precision reported by the manager replaces the default dx of 1.0.
bool IsFloatCode(int code) {
    return code == 6 || code == 13;
}

// Days x 86400 kept within the 32-bit retention field; 0 or below: no limit.
int32_t DaysToSpan(int64_t days) {
    if (days <= 0) return 0;
    // Example: 30 days give 2,592,000 seconds; 30,000 days would give 2,592,000,000, which is
    // above 2,147,483,647, so the maximum is returned.
    return static_cast<int32_t>(std::min<int64_t>(days * kDay, std::numeric_limits<int32_t>::max()));
}

std::string Narrow(std::u16string_view s) {
    return platform::Utf16ToUtf8(s);
}

}  // namespace

const char* RefreshStatName(uint8_t state) {
    switch (state) {
        case REFR_OFF: return "REFR_OFF";
        case REFR_ON: return "REFR_ON";
        default: return "UNKNOWN";
    }
}

VarState DefaultVarState() {
    return g_default_state.load();
}

void SetDefaultVarState(VarState state) {
    g_default_state.store(state);
}

MergeArcFactory SetMergeArcFactory(MergeArcFactory factory) {
    // Returns the factory it replaces, so a caller can put it back.
    return std::exchange(g_merge_factory, factory);
}

bool BrmenPresent() {
    BrmenLink* m = GetBrmenLink();
    // Without a link, or with version 0, RegisterBrmen and ReRegisterBrmen return 0 and leave the
    // variable unregistered.
    return m != nullptr && m->Version() != 0;
}

// ---- the manager link of a variable ----

int VarBrmenLink::SymbToAddr(std::u16string_view name) {
    BrmenLink* m = GetBrmenLink();
    // The manager's per-variable object is made on the first lookup and kept in link_; 2 means it
    // could not be made, the same code Register and SetPushCallback answer without it.
    if (!link_ && m != nullptr) link_ = m->NewVar(this);
    if (!link_) return 2;
    return link_->SymbToAddr(name);
}

int VarBrmenLink::Register(BrmenNotifyCallback callback) {
    return link_ ? link_->Register(callback, owner_) : 2;
}

void VarBrmenLink::Unregister() {
    if (link_) link_->Unregister();
}

int VarBrmenLink::SetPushCallback(BrmenPushCallback callback) {
    return link_ ? link_->SetPushCallback(callback, owner_) : 2;
}

void VarBrmenLink::ClearPushCallback() {
    if (link_) link_->ClearPushCallback();
    // The refresh state goes off even when no link exists.
    owner_->SetRefreshState(REFR_OFF);
}

std::string VarBrmenLink::BrmenLogName() const {
    return VarDescr(owner_);
}

bool VarBrmenLink::BrmenTraceOn() const {
    // Either switch turns tracing on; BrmenInputTrace reads only the input switch.
    return owner_->DebugSwitch() || owner_->InputTraceSwitch();
}

bool VarBrmenLink::BrmenInputTrace() const {
    return owner_->InputTraceSwitch();
}

void VarBrmenLink::SetRefreshState(EnumRefreshStat state) {
    owner_->SetRefreshState(state);
}

bool VarBrmenLink::BrmenMaster() const {
    return owner_->Group() != nullptr && owner_->Group()->Master();
}

uint8_t VarBrmenLink::BrmenValueType() const {
    return static_cast<uint8_t>(owner_->TypeCode());
}

uint32_t VarBrmenLink::BrmenData(uint32_t time, uint32_t status, const uint8_t value[8],
                                 uint32_t tick) {
    return owner_->BrmenData(time, status, value, tick);
}

VAR* VarFromBrmenLink(const VarBrmenLink* link) {
    return link == nullptr ? nullptr : link->Owner();
}

// ---- construction ----

VAR::VAR(GRP* group, std::u16string_view name, char kind)
    : kind_(kind), brmen_(this), group_(group), name_(name) {
    // The hash is kept in step with name_, as SetName does again.
    nameHash_ = common::HashNameA(name_);
    // The same starting status word that ResetInputTypes restores.
    cursor.rec.status = 0x204020;
    g_created.fetch_add(1);
    // Trace flags come from the name sets at construction; UpdateAllTraceFlags refreshes them
    // later.
    UpdateTraceFlags();
}

namespace {
std::atomic<VarGoneFn> g_var_gone{nullptr};
}  // namespace

void SetVarGoneHook(VarGoneFn fn) {
    g_var_gone.store(fn);
}

VAR::~VAR() {
    // Nothing may reach the variable once it is gone: the manager's
    // registrations end first, then it leaves the registry and its group's
    // list, before anything else is released.
    if (VarGoneFn gone = g_var_gone.load()) gone(this);
    brmen_.Release();
    if (entry_ != nullptr) VarMap::Instance().Remove(this);
    entry_ = nullptr;
    if (group_ != nullptr) group_->RemoveVar(this);
    if (aggregateOf_ != nullptr) aggregateOf_->RemoveAggregateVar(this);
    // Its aggregates lose their back pointer, so none of them reaches this object afterwards.
    for (VAR* a : aggregates_) a->aggregateOf_ = nullptr;
    aggregates_.clear();
    // Its collections go with it: a later variable at the same address must
    // not find them.
    DeleteAggregates(this);
    if (dezaCollection_ != nullptr) SetDezaCollection(nullptr);
    // Without this, a variable leaving in state 2 would stay counted in VarsInDezaState2.
    if (dezaState_ == 2) g_deza_state2.fetch_sub(1);
    merge_.reset();
    // A non-zero writeListFlags means the variable is still listed for writing.
    if (writeListFlags != 0) WriteList::Instance().Remove(this);
    write_.reset();
    trend = PTREND();
    // With magic_ and validity_ cleared, Trusted answers false for this object.
    magic_ = 0;
    validity_ = 0;
}

int32_t VAR::CreatedCount() {
    return g_created.load();
}

std::string VAR::NameA() const {
    return Narrow(name_);
}

uint32_t VAR::ConditionHandle() const {
    // Gives 0 when the variable has no condition.
    return cond_ ? condText_.For(cond_->Text()) : 0;
}

void VAR::SetName(std::u16string_view name) {
    name_ = name;
    nameHash_ = common::HashNameA(name_);
}

// ---- creation and change ----

namespace {

bool ModePermitted(const GRP* group, char mode) {
    switch (mode) {
        case 'W': return group->WriteListed();
        case 'R': return group->ReadListed();
        case 'N': return group->NetListed();
        default: return true;
    }
}

}  // namespace

int32_t VAR::CreateVar(const ArcVarConfig* rec, VAR** out, GRP* group, char mode) {
    // The out pointer is cleared first, so every failure leaves it null.
    if (out != nullptr) *out = nullptr;
    if (rec == nullptr) {
        LogMessage(kLevelError1, "%s:%u NULL", "VAR::CreateVar", static_cast<uint32_t>(__LINE__));
        return kVarErrNoRecord;
    }
    const char kind = static_cast<char>(rec->GetKind());
    // A name already present refuses only the same kind letter; the same name with another kind is
    // a separate variable.
    if (const TArcTypes* e = VarMap::Instance().FindVar(rec->GetName())) {
        if (VAR* old = e->GetByLetter(static_cast<uint8_t>(kind))) {
            LogMessage(kLevelError1, "Redeclaration:  Old=%s:%s  New=%s:%s,%hc",
                       old->group_ != nullptr ? old->group_->NameA() : std::string(),
                       old->GetName(), group != nullptr ? group->NameA() : std::string(),
                       Narrow(rec->GetName()), kind);
            return kVarErrRedeclared;
        }
    }
    if (group == nullptr) return kVarErrNoGroup;
    if (!ModePermitted(group, mode)) return kVarErrMode;
    VAR* v = new (std::nothrow) VAR(group, rec->GetName(), kind);
    if (v == nullptr) return kVarErrNoMemory;
    // Parameters and mode are set before the manager registration, which reads kind, type, dx,
    // attributes and mode.
    SetVarPars(v, *rec, 46);
    v->mode_ = mode;
    const int32_t r = v->RegisterBrmen();
    // A refused registration deletes the variable before Register, so it never enters the group's
    // list or the registry and out stays null.
    if (r < 0) {
        v->regFailed_ = 1;
        v->UpdateActive();
        delete v;
        return r;
    }
    v->SetChanged(true);
    v->Register();
    if (out != nullptr) *out = v;
    // The aggregates follow the variable of the default kind of its name.
    if (v->entry_ != nullptr && v->entry_->Get(TArcTypes::kDefaultSlot) == v) CreateAggregates(v);
    return r;
}

void VAR::Register() {
    group_->AppendVar(this);
    // Only raw groups put the variable in the registry; otherwise entry_ stays null, which also
    // keeps CreateVar from building aggregates.
    if (group_->IsRaw()) entry_ = VarMap::Instance().Insert(this);
}

namespace {

// Keeps a variable's pushes from reading its definition while a change
// writes it (period, time step, kind, type): those that come meanwhile are
// stored after it, under the new one.
class PushesClosed {
public:
    // ClosePushes reports whether pushes were open; the destructor reopens them only then, so
    // pushes that were closed before the change stay closed.
    explicit PushesClosed(VAR* var) : var_(var), open_(var->ClosePushes()) {}
    ~PushesClosed() {
        if (open_) var_->OpenPushes();
    }
    PushesClosed(const PushesClosed&) = delete;
    PushesClosed& operator=(const PushesClosed&) = delete;

private:
    VAR* var_;
    bool open_;
};

}  // namespace

int32_t VAR::ChangeVar(VAR* var, const ArcVarConfig* rec, GRP* group, char mode) {
    if (rec == nullptr || var == nullptr) {
        LogMessage(kLevelError1, "%s:%u NULL", "VAR::ChangeVar", static_cast<uint32_t>(__LINE__));
        return kVarErrNoRecord;
    }
    // Pushes stay closed through the parameter change and the re-registration, and reopen on every
    // return path.
    const PushesClosed closed(var);
    if (group != nullptr && !ModePermitted(group, mode)) return kVarErrMode;
    if (var->ChangePars(*rec) < 0) return kVarErrIdentity;
    if (group != var->group_) return kVarErrOtherGroup;
    if (mode != var->mode_) return kVarErrMode;
    var->SetChanged(true);
    const int32_t r = var->ReRegisterBrmen();
    // A successful change makes the variable take values again, whatever an
    // earlier refused change or a removal left.
    var->regFailed_ = r < 0 ? 1 : 0;
    if (r >= 0) var->removed_ = 0;
    var->UpdateActive();
    return r;
}

int32_t VAR::ChangePars(const ArcVarConfig& rec) {
    const int code = rec.flags;
    // Identity means the same name key and kind letter, and the same type code unless the record's
    // code is 0, which accepts any current type.
    if (VarMap::KeyOf(rec.GetName()) != VarMap::KeyOf(name_) ||
        (code != 0 && code != type_->Code()) || static_cast<char>(rec.GetKind()) != kind_)
        return kVarErrIdentity;
    if (static_cast<int32_t>(rec.GetInterval()) != period_)
        SetPeriod(static_cast<int32_t>(rec.GetInterval()));
    retention_ = static_cast<int32_t>(rec.GetPeriod());
    SetTimeStep(rec.GetCount());
    const double dx = rec.GetNumber();
    // The flag is set before SetDX, which carries it into dxHalf_ when dx changes.
    dxFlag_ = (dx <= 0.0 || std::isnan(dx) || (rec.GetAttributes() & kAttrTestNullDx) != 0) ? 1 : 0;
    SetDX(dx);
    attributes_ = rec.GetAttributes();
    // Conditions are dropped for remote raw groups and for an empty text, and rebuilt only when
    // the text's key differs, so a change of spans alone keeps the old condition.
    if ((group_ != nullptr && group_->IsRemoteRaw()) || rec.GetCondition().empty()) {
        cond_.reset();
    } else if (!cond_ || VarMap::KeyOf(cond_->Text()) != VarMap::KeyOf(rec.GetCondition())) {
        BuildCondition(rec);
    }
    SetValueType(type_->Code(), kind_);
    if (retention_ < 0) retention_ = 0;
    // Y, M, D and P kinds keep no retention; P is further fixed to attributes 4 and a one-day
    // period.
    if (kind_ == 'Y' || kind_ == 'M' || kind_ == 'D' || kind_ == 'P') retention_ = 0;
    if (kind_ == 'P') {
        attributes_ = 4;
        period_ = 86400;
    }
    // 46 is the same record size that SetVarPars checks.
    return 46;
}

void VAR::BuildCondition(const ArcVarConfig& rec) {
    cond_ = std::make_unique<CNDDSCR>(rec.GetCondition(), rec.GetInterval(), rec.GetSpanA(),
                                      rec.GetSpanB());
}

void VAR::SetCondition(std::u16string_view text, uint32_t spanA, uint32_t spanB) {
    if (text.empty()) {
        cond_.reset();
        return;
    }
    // The condition takes the current period_, so SetVarPars sets the period before it.
    cond_ = std::make_unique<CNDDSCR>(text, static_cast<uint32_t>(period_), spanA, spanB);
}

int32_t SetVarPars(VAR* var, const ArcVarConfig& rec, int32_t size) {
    // A different size is only logged; the record is applied anyway.
    if (size != 46)
        LogErrorWithStack(u"SetVarPars() size %d != %d", 46, size);
    var->SetName(rec.GetName());
    var->SetValueTypeCode(rec.flags);
    var->SetValueType(var->TypeCode(), static_cast<char>(rec.GetKind()));
    var->SetRetention(static_cast<int32_t>(rec.GetPeriod()));
    var->SetPeriod(static_cast<int32_t>(rec.GetInterval()));
    var->SetTimeStep(rec.GetCount());
    // Attributes come before CheckPars, which reads them for dxFlag_.
    var->SetAttributes(rec.GetAttributes());
    var->SetDX(rec.GetNumber());
    if ((var->Group() != nullptr && var->Group()->IsRemoteRaw()) || rec.GetCondition().empty())
        var->SetCondition(u"", 0, 0);
    else
        var->SetCondition(rec.GetCondition(), rec.GetSpanA(), rec.GetSpanB());
    // CheckPars runs last and normalises retention, dx and the P kind over everything set above.
    var->CheckPars();
    return 46;
}

void VAR::SetPeriod(int32_t seconds) {
    // Periods below 1 become 1, so 0 and negative values give one second.
    if (seconds < 1) seconds = 1;
    if (seconds != period_) period_ = seconds;  // the write path marks it in the block
}

void VAR::SetTimeStep(int32_t seconds) {
    if (seconds < 1) seconds = 1;
    if (seconds != timeStep_) timeStep_ = seconds;
}

void VAR::SetDX(double dx) {
    // Negative dx becomes 0; an unchanged value returns at once and leaves dxInType_ and dxHalf_
    // as they are.
    if (dx < 0.0) dx = 0.0;
    if (dx == dx_) return;
    dx_ = dx;
    type_->FromDouble(&dxInType_, dx_);
    if (halfStepOffset == 0) dxFlag_ = 1;
    // Example: dx 2.0 gives a half width of 1.0 with the flag set and 1.75 without.
    dxHalf_ = dxFlag_ != 0 ? dx_ * 0.5 : dx_ * 0.875;
}

void VAR::SetValueTypeCode(int code) {
    // Codes of 16 and above fall back to type 0.
    type_ = KeldaTypeClass::TypeOf(code >= 16 ? 0 : code);
}

void VAR::ResetInputTypes() {
    const int code = type_->Code();
    // The cursor and both input records are rebuilt for the new type code, so no value of the old
    // type survives.
    cursor.rec = PackRec{};
    cursor.rec.status = 0x204020;
    currInput = DataRecX(code);
    prevInput = DataRecX(code);
}

void VAR::SetValueType(int code, char kind) {
    const KeldaTypeClass* t = KeldaTypeClass::TypeOf(code >= 16 ? 0 : code);
    // Inputs are reset only when the type object changes; kind and dxInType_ are refreshed on
    // every call.
    if (t != type_) {
        type_ = t;
        if (t->IsNone())
            LogMessage(kLevelError1, texts::MsgA(kMsgTypeNotSupported), NameA());
        ResetInputTypes();
    }
    kind_ = kind;
    type_->FromDouble(&dxInType_, dx_);
}

void VAR::CheckPars() {
    const SpecVarService* spec = GetSpecVarService();
    // special_ is 0 when no special-variable service exists.
    special_ = (spec != nullptr && spec->IsSpecVar(name_)) ? 1 : 0;
    SetValueType(type_->Code(), kind_);
    if (retention_ < 0) retention_ = 0;
    if (kind_ == 'Y' || kind_ == 'M' || kind_ == 'D' || kind_ == 'P') {
        retention_ = 0;
    } else if (group_ != nullptr && group_->Net() != nullptr && group_->Net()->access == 'W') {
        int32_t lower = 0, upper = 0;
        if (kind_ == 'H') {
            FILEGRP* fg = group_->FileGroup();
            if (fg == nullptr) fg = FILEGRP::Find(group_->FullName());
            if (fg != nullptr) {
                const auto lim = fg->GetLimits('H');
                lower = DaysToSpan(lim.first);
                upper = DaysToSpan(lim.second);
            }
        } else if (kind_ == 'B' && group_->DbQueue()) {
            lower = DaysToSpan(group_->DbQueue()->LimitLower());
            upper = DaysToSpan(group_->DbQueue()->LimitUpper());
        }
        // The upper limit is applied first, then the lower. With limits of 1 and 30 days,
        // retention 0 or 5,000,000 becomes 2,592,000, and retention 100 becomes 86,400.
        if (upper != 0 && (retention_ == 0 || retention_ > upper)) retention_ = upper;
        if (lower != 0 && retention_ != 0 && retention_ < lower) retention_ = lower;
    }
    if (dx_ < 0.0) SetDX(0.0);
    dxFlag_ = (dx_ <= 0.0 || std::isnan(dx_) || (attributes_ & kAttrTestNullDx) != 0) ? 1 : 0;
    // The half width follows the flag it depends on.
    dxHalf_ = dxFlag_ != 0 ? dx_ * 0.5 : dx_ * 0.875;
    if (kind_ == 'P') {
        attributes_ = 4;
        period_ = 86400;
    }
}

// ---- preparation ----

PDBQUEUE VAR::RefDbQueue() const {
    // Only B and P kinds use a queue; every other kind, and any variable without a group, gets an
    // empty one.
    if ((kind_ != 'B' && kind_ != 'P') || group_ == nullptr) return PDBQUEUE();
    return group_->DbQueue();
}

BRDB* VAR::ReopenDbQueue() const {
    // What a variable without a usable queue reads: every operation answers
    // the default results and its channel is the default channel.
    static BRDB* const none = [] {
        // Built on the first call and shared by every variable without a driver; it is never
        // freed.
        BRDB* b = new BRDB;
        b->isStatic = 1;
        b->openFailed = 1;
        return b;
    }();
    PDBQUEUE queue = RefDbQueue();
    BRDB* db = queue ? queue->ReadDriver() : nullptr;
    return db != nullptr ? db : none;
}

bool VAR::DbSetting() const {
    PDBQUEUE queue = RefDbQueue();
    // Without a queue the setting counts as true.
    return queue ? queue->DbSetting() : true;
}

int32_t VAR::Prepare() {
    // The time convention is set first, since the UTC check below reads zone_.
    SetTimeConvention(GroupTimeConvention());
    SetValueType(type_->Code(), kind_);
    // Mode 'N' skips all storage set-up; it only takes the default state and opens pushes.
    if (mode_ != 'N') {
        PDBQUEUE queue = RefDbQueue();
        if (queue) {
            // Stays at kMinArchiveTime when the queue has no last record.
            uint32_t last = kMinArchiveTime;
            {
                DosAccess dos;
                DbVarSetUp setUp;
                setUp.name = name_;
                setUp.typeCode = type_->Code();
                setUp.pars.kind = static_cast<uint8_t>(kind_);
                // Interval and step are passed as at least 1.
                setUp.pars.interval = static_cast<uint32_t>(std::max(period_, 1));
                setUp.pars.step = static_cast<uint32_t>(std::max(timeStep_, 1));
                setUp.pars.typeCode = static_cast<uint32_t>(type_->Code());
                setUp.pars.convention = static_cast<uint32_t>(GroupTimeConvention());
                setUp.pars.keepLoDays = queue->LimitLower();
                setUp.pars.keepHiDays = queue->LimitUpper();
                if (!queue->SetUpVar(setUp))
                    LogMessage(kLevelError1, texts::MsgA(kMsgDbSetVarFailed), NameA());
                // The key of the records is the archive's handle, known after the set-up.
                dbWord_ = queue->RecordArea();
                // A type code of 0 takes the type the queue has stored for the name.
                if (type_->Code() == 0) SetValueType(queue->VarType(name_), kind_);
                DbLastRecord rec;
                if (queue->LastRecord(dbWord_, &rec)) {
                    last = DateTimeToArcTime(rec.dateTime);
                    // The 0x4000 status bit of the last record is compared with whether the zone's
                    // convention is 8; a difference is only logged.
                    const bool recUtc = (rec.status & 0x4000) != 0;
                    const bool varUtc = zone_ != nullptr && zone_->Convention() == 8;
                    if (recUtc != varUtc)
                        LogMessage(kLevelError1, texts::MsgA(kMsgUtcOption), VarDescr(this),
                                   TimeConventionNameA(recUtc ? 8 : 4),
                                   TimeConventionNameA(varUtc ? 8 : 4));
                }
                DataLock data;
                // Block state is set from the last record time under the data lock, still inside
                // the database access.
                UpdateBlockState(last);
            }
            {
                // The file lock is taken in its own scope, after the database access and the data
                // lock have ended.
                FileLockUnlock files;
                LoadLastBlock(1);
            }
        } else if (kind_ != 'B' && kind_ != 'P') {
            // A file kind goes on writing in its last block after a restart.
            FileLockUnlock files;
            LoadLastBlock(1);
        }
    }
    // Pushes open only once preparation ends, so none arrive before the storage is ready.
    SetState(DefaultVarState());
    OpenPushes();
    return 0;
}

// ---- state ----

void VAR::SetState(VarState s) {
    state_ = s;
    UpdateActive();
}

void VAR::SetRemoved(bool on) {
    removed_ = on ? 1 : 0;
    UpdateActive();
}

void VAR::SetRefused(bool on) {
    refused_ = on ? 1 : 0;
    UpdateActive();
}

void VAR::UpdateActive() {
    // Example: a refused 'ALL' variable in mode 'W' has both flags 0, while a writable 'W'
    // variable in a remote raw group may write but is not active.
    const bool clear = regFailed_ == 0 && removed_ == 0 && refused_ == 0;
    writeAllowed_.store((mode_ == 'W' && state_ == kVarStateWritable && clear) ? 1 : 0,
                        std::memory_order_release);
    active_.store((mode_ == 'W' && clear && (group_ == nullptr || !group_->IsRemoteRaw())) ? 1 : 0,
                  std::memory_order_release);
}

void VAR::UpdateTraceFlags() {
    const NAMESET& debug = DebugNames();
    const NAMESET& input = InputTraceNames();
    // A flag is set only when its name set is enabled and contains the name.
    debug_ = debug.Enabled() && debug.Contains(name_) ? 1 : 0;
    inputTrace_ = input.Enabled() && input.Contains(name_) ? 1 : 0;
}

void VAR::UpdateAllTraceFlags() {
    // All groups' variables are visited under one DataLock.
    DataLock lock;
    for (GRP* g : GRP::All()) {
        for (VAR* v : g->Vars()) v->UpdateTraceFlags();
    }
}

// ---- log names ----

std::string VAR::GetName() const {
    // Example: name TEMP, kind H and group PLANT give "TEMP,H-PLANT"; without a group name the
    // result is "TEMP,H".
    std::string s = NameA();
    s += ',';
    s += kind_;
    if (group_ != nullptr && !group_->NameA().empty()) {
        s += '-';
        s += group_->NameA();
    }
    return s;
}

bool VAR::Trusted(const VAR* var) {
    if (var == nullptr) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t kMagicAt = offsetof(VAR, magic_);
    constexpr size_t kValidityAt = offsetof(VAR, validity_);
#pragma GCC diagnostic pop
    // magic_ and validity_ are read as bytes at their offsets; the result is true only when the
    // magic equals kMagic and validity is non-zero, and the destructor clears both.
    const auto* bytes = reinterpret_cast<const unsigned char*>(var);
    uint32_t magic = 0;
    uint16_t validity = 0;
    std::memcpy(&magic, bytes + kMagicAt, sizeof magic);
    std::memcpy(&validity, bytes + kValidityAt, sizeof validity);
    return magic == kMagic && validity != 0;
}

std::string VarDescr(const VAR* var) {
    if (var == nullptr) return "NULL";
    // An untrusted pointer is printed as its address instead of being read.
    if (!VAR::Trusted(var)) return platform::FormatA("Var[%p]", static_cast<const void*>(var));
    return var->GetName();
}

std::string VAR::GetGroupText() const {
    if (group_ == nullptr || group_->Net() == nullptr) return {};
    return group_->Net()->ServerName();
}

// ---- time convention ----

uint8_t VAR::GroupTimeConvention() const {
    // P kinds always use convention 8; a variable without a group uses 4.
    if (kind_ == 'P') return 8;
    return group_ != nullptr ? group_->GetUseTime() : 4;
}

void VAR::SetTimeConvention(uint8_t useTime) {
    // 4 selects the local zone, 8 UTC, and any other value the none zone.
    zone_ = useTime == 4 ? &ZoneLocal() : useTime == 8 ? &ZoneUTC() : &ZoneNone();
}

// ---- manager ----

void VAR::SetBrmenStatus(uint32_t word) {
    brmenStatus_ = word;
    // B kinds also hand the word to their group.
    if (kind_ == 'B' && group_ != nullptr) group_->SetDbFlags(word);
}

int VAR::GetBrmenInfo(BRMEN_VAR_PARAM* out) {
    *out = BRMEN_VAR_PARAM{};
    BrmenVar* link = brmen_.Link();
    if (link != nullptr) {
        link->GetDriverInfo(&out->valueType, &out->word142, &out->sourceType, &out->elementCount,
                            &out->refresh);
        link->GetStatus(&out->dbFlags);
    }
    // Precision is 1.0 for a non-float value type, the absolute first statistic for a float value
    // from a non-float source, and 0.0 when both are float.
    if (!IsFloatCode(out->valueType)) {
        out->precision = 1.0;
    } else if (!IsFloatCode(out->sourceType)) {
        double first = 0.0, second = 0.0;
        if (link != nullptr) link->GetStatistics(&first, &second);
        out->precision = std::fabs(first);
    } else {
        out->precision = 0.0;
    }
    return 0;
}

int32_t VAR::RegisterBrmen() {
    // P kinds take no manager values and are fixed to type 6.
    if (kind_ == 'P') {
        SetValueType(6, 'P');
        return 0;
    }
    if (!BrmenPresent()) return 0;
    // A name the manager cannot resolve refuses the variable.
    if (brmen_.SymbToAddr(name_) != 0) return kVarErrBrmenUnknown;
    BRMEN_VAR_PARAM info;
    GetBrmenInfo(&info);
    SetValueType(info.valueType & 0xFF, kind_);
    SetBrmenStatus(info.dbFlags);
    double dx = dx_ < 0.0 ? 0.0 : dx_;
    // A zero dx marks the default and takes the manager's precision for float codes, 1.0
    // otherwise.
    if (dx == 0.0) {
        dxFlag_ = 1;
        dx = IsFloatCode(type_->Code()) ? info.precision : 1.0;
    }
    SetDX(dx);
    // Example: refresh 15 with period 60 gives 60 ≥ 60, so the variable is polled on each pass;
    // refresh 10 would not be.
    if (4ull * info.refresh >= static_cast<uint64_t>(std::max(period_, 0))) pollEachPass_ = 1;
    if (info.elementCount != 1) return kVarErrNotScalar;
    // Only writing variables outside remote raw groups register a callback.
    if (mode_ != 'W' || (group_ != nullptr && group_->IsRemoteRaw())) return 0;
    // 'ALL' variables must be of kind B or P. They are refused normal input and polled, either by
    // simulation or through a push callback, and a manager without push support refuses them.
    if ((attributes_ & kAttrAll) != 0) {
        if (kind_ != 'B' && kind_ != 'P') return kVarErrAllKind;
        if ((attributes_ & kAttrSimulation) != 0) {
            pollEachPass_ = 1;
            SetRefused(true);
        } else if ((info.dbFlags & BRMEN_VARSTAT_PUSH) == 0) {
            return kVarErrAllRefused;
        } else {
            pollEachPass_ = 1;
            SetRefused(true);
            brmen_.SetPushCallback(&VAR::BrmenPushCallback);
        }
    } else {
        brmen_.Register(&VAR::BrmenCallback);
    }
    refresh_ = REFR_OFF;
    return 0;
}

int32_t VAR::ReRegisterBrmen() {
    if (kind_ == 'P') {
        SetValueType(6, 'P');
        return 0;
    }
    if (!BrmenPresent()) return 0;
    // A failed re-registration must not leave the old registrations feeding
    // the variable.
    auto cancel = [this](int32_t error) {
        brmen_.ClearPushCallback();
        brmen_.Unregister();
        return error;
    };
    // No new lookup happens here; an unresolved link cancels both registrations.
    if (!brmen_.Resolved()) return cancel(kVarErrBrmenUnknown);
    BRMEN_VAR_PARAM info;
    GetBrmenInfo(&info);
    SetBrmenStatus(info.dbFlags);
    // The manager's type must still equal the variable's; a changed type cancels.
    if ((info.valueType & 0xFF) != type_->Code()) return cancel(kVarErrTypeChange);
    // dx is taken again from the manager only when it was defaulted.
    if (dxFlag_ != 0) SetDX(IsFloatCode(type_->Code()) ? info.precision : 1.0);
    if (info.elementCount != 1) return cancel(kVarErrNotScalar);
    SetRefused(false);
    // Both old registrations end before new ones are made, so an 'ALL' refusal below leaves none.
    brmen_.ClearPushCallback();
    brmen_.Unregister();
    int32_t result = 0;
    if (mode_ == 'W' && (group_ == nullptr || !group_->IsRemoteRaw())) {
        if ((attributes_ & kAttrAll) != 0) {
            if (kind_ != 'B' && kind_ != 'P') {
                result = kVarErrAllKind;
            } else if ((attributes_ & kAttrSimulation) != 0) {
                SetRefused(true);
                brmen_.Unregister();
            } else if ((info.dbFlags & BRMEN_VARSTAT_PUSH) != 0) {
                SetRefused(true);
                brmen_.SetPushCallback(&VAR::BrmenPushCallback);
            } else {
                result = kVarErrAllRefused;
            }
        } else {
            SetRefused(false);
            brmen_.Register(&VAR::BrmenCallback);
        }
    }
    // Polling is recomputed only on success; a refused variable is always polled.
    if (result == 0) {
        if (refused_ != 0)
            pollEachPass_ = 1;
        else
            pollEachPass_ = 4ull * info.refresh >= static_cast<uint64_t>(std::max(period_, 0)) ? 1 : 0;
    }
    return result;
}

// ---- aggregates ----

void VAR::SetDezaCollection(void* collection) {
    // The counter covers only 'W' variables and changes only when the collection goes from null to
    // non-null or back.
    if (mode_ == 'W') {
        if (dezaCollection_ == nullptr && collection != nullptr) g_with_aggregates.fetch_add(1);
        if (dezaCollection_ != nullptr && collection == nullptr) g_with_aggregates.fetch_sub(1);
    }
    dezaCollection_ = collection;
    if (collection != nullptr) VarMap::Instance().NoteAggregates(this);
}

void VAR::SetDezaState(int8_t state) {
    // State and counter change together under the data lock.
    DataLock lock;
    if (dezaState_ != 2 && state == 2) g_deza_state2.fetch_add(1);
    if (dezaState_ == 2 && state != 2) g_deza_state2.fetch_sub(1);
    dezaState_ = state;
}

int32_t VAR::VarsWithAggregates() {
    return g_with_aggregates.load();
}

int32_t VAR::VarsInDezaState2() {
    return g_deza_state2.load();
}

const char* VAR::DezaDefinitionName() const {
    // Null unless the group is of kind kDeza.
    if (group_ == nullptr || group_->KindByte() != GRP::kDeza) return nullptr;
    return static_cast<const GrpDeza*>(group_)->AggregateName().c_str();
}

void VAR::AddAggregateVar(VAR* var) {
    // Null and self are ignored. A variable with another parent is moved here, and one already
    // here is removed and appended again, so it never appears twice.
    if (var == nullptr || var == this) return;
    if (var->aggregateOf_ != nullptr) var->aggregateOf_->RemoveAggregateVar(var);
    aggregates_.push_back(var);
    var->aggregateOf_ = this;
}

void VAR::RemoveAggregateVar(VAR* var) {
    auto it = std::find(aggregates_.begin(), aggregates_.end(), var);
    if (it == aggregates_.end()) return;
    aggregates_.erase(it);
    var->aggregateOf_ = nullptr;
}

namespace {

int FileKindRank(char kind) {
    return kind == 'Y' ? 3 : kind == 'M' ? 2 : kind == 'D' ? 1 : 0;
}

}  // namespace

VAR* VAR::FindAggregate(uint32_t aggregateId, uint32_t start, uint32_t step, int mode) const {
    // Without a collection and without aggregates there is nothing to search.
    if (dezaCollection_ == nullptr && aggregates_.empty()) return nullptr;
    VAR* best = nullptr;
    const GrpDeza* bestGroup = nullptr;
    for (VAR* a : aggregates_) {
        if (a->group_ == nullptr || a->group_->KindByte() != GRP::kDeza) continue;
        const auto* g = static_cast<const GrpDeza*>(a->group_);
        const uint32_t p = g->PeriodSeconds();
        if (p == 0 || start % p != 0) continue;
        // A candidate period must divide start and either divide a longer step or, in mode 4,
        // equal it. Example: start 7200 and step 3600 with periods 600 and 1800 choose 1800; a
        // period of 3600 fits only in mode 4.
        const bool fits = (p < step && step % p == 0) || (mode == 4 && p == step);
        if (!fits || g->AggregateId() != aggregateId) continue;
        // The longest period serves best; between equal periods the year
        // file before the month file before the day file.
        if (best == nullptr || p > bestGroup->PeriodSeconds() ||
            (p == bestGroup->PeriodSeconds() &&
             FileKindRank(g->FileKind()) > FileKindRank(bestGroup->FileKind()))) {
            best = a;
            bestGroup = g;
        }
    }
    return best;
}

// ---- merge ----

bool VAR::MergeStart(void* remote) {
    // The merge object is made once through the factory and then reused; a missing factory counts
    // as a failure.
    if (!merge_) {
        if (g_merge_factory != nullptr) merge_ = g_merge_factory(remote, this);
        if (!merge_) {
            LogMessage(kLevelError1, "MergeStart %s cannot create MergeArc object!", GetName());
            return false;
        }
    }
    return MergeReady();
}

bool VAR::MergeReady() const {
    return merge_ && merge_->Ready();
}

bool VAR::MergeEnd() {
    // Merging needs a merge object with a local variable; the result is whether it is ready
    // afterwards.
    if (!merge_ || !merge_->HasLocalVar()) return false;
    merge_->Merge();
    return MergeReady();
}

void VAR::MergeReset() {
    mergeState_ = DefaultVarState();
}

void VAR::MergeAbort() {
    mergeState_ = 2;
    // A replicated group's job stays: the replication takes it up again.
    const GrpNet* net = group_ != nullptr ? group_->Net() : nullptr;
    if (net == nullptr || net->replicated == 0) merge_.reset();
}

void VAR::SetWritable() {
    // An already writable variable is left alone, with no restore.
    if (state_ == kVarStateWritable) return;
    // Restoring needs registration, no removal, mode 'W', the restore attribute and a valid
    // manager address. A failure is reported, but the variable still becomes writable.
    if (regFailed_ == 0 && removed_ == 0 && mode_ == 'W' && (attributes_ & kAttrRestore) != 0 &&
        brmen_.IsAddrValid()) {
        const int32_t r = Restore();
        if (r != 0) {
            ReportIniErr(kMsgRestoreError,
                         platform::Utf8ToUtf16(std::string(ErrText(r)) + " / " + VarDescr(this)));
        }
    } else {
        InputLock lock;
        // Otherwise recent inputs up to lastTime_ are skipped under the input lock.
        recent.SkipUpTo(lastTime_);
    }
    SetState(kVarStateWritable);
}

}  // namespace kelda
