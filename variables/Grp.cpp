/*
 * Holds the in-memory groups of variables and their configuration. GRP keeps every group in a
 * registry with a 16-bit id. GrpRaw owns its network object, binds to the file group of its name,
 * and picks groups and variables for the merge passes. GrpDeza is an aggregate group built on a
 * source group; it shares the source's network object and keeps its files in a folder inside the
 * source's folder. GrpPars keeps configuration records per name and overlays a name's own settings
 * on those of "*". The free functions parse period specs, choose the default aggregate file kind
 * and move files between folders.
 */
#include "variables/Grp.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "common/Bremtime.h"
#include "common/Id16.h"
#include "platform/CodePage.h"
#include "storage/ArcFile.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"
#include "variables/Aggrlists.h"
#include "variables/FileGrp.h"
#include "variables/IniErrSink.h"
#include "variables/NamesList.h"
#include "variables/Var.h"

namespace kelda {

namespace {

// Seconds in a day: the unit that DaySpan and CheckFileHorizon turn day counts into.
constexpr int64_t kDay = 86400;
// Message numbers handed to the configuration error sink, by ParsePeriodSpec and GrpRaw::Start.
constexpr int kMsgOptionalParams = 37;
constexpr int kMsgNoStandardArchives = 53;

// Days to seconds without wrapping: a count of 0 or below is no period.
uint32_t DaySpan(int64_t days) {
    // Example: 1 day gives 86400. 30000 days (2,592,000,000 s) is capped at the int32 maximum
    // 2,147,483,647, not at the uint32 one. A 0 result makes MinMergePeriod fall back to the
    // default.
    if (days <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(days * kDay, std::numeric_limits<int32_t>::max()));
}

// ids hands out the numbers; byId holds only groups that got one, in id order, and All walks it.
// live holds every constructed group, those whose allocation failed among them, so DeleteAll
// reaches all of them.
struct GroupRegistry {
    Id16 ids;
    std::map<uint16_t, GRP*> byId;
    std::set<GRP*> live;
};

GroupRegistry& Registry() {
    static GroupRegistry r;
    return r;
}

// OpenFiles compares this with 0x600: below it, every raw group binds to the file group "KELDA".
std::atomic<uint16_t> g_config_version{0x600};
// -1 means unset: the QualityLimit getters take a value only when it is 0 or more.
double g_quality1 = -1.0;
double g_quality2 = -1.0;
std::atomic<uint32_t> g_default_min_merge{0};
char g_deza_arc_type = 0;
std::atomic<int8_t> g_merge_phase{0};
DezaPlugin* g_plugin = nullptr;

struct GrpParsStore {
    BrNamesList list;
    std::vector<std::unique_ptr<GrpPars>> records;
};

GrpParsStore& ParsStore() {
    static GrpParsStore s;
    return s;
}

// The int16 cast makes a host version with its top bit set negative, so it yields 1.
int16_t HighestPackVersion() {
    return static_cast<int16_t>(HostVersion()) >= 0x700 ? 2 : 1;
}

// Only 'W' gives 'W'; a null net and the accesses 'N', 'R' or 0 all give 'R'.
char AccessModeChar(const GrpNet* net) {
    return net != nullptr && net->access == 'W' ? 'W' : 'R';
}

// The whole text as a decimal integer, else the conversion error.
int32_t StrictInt(const std::string& text) {
    // Example: "+12" gives 12; "" and "-" throw at the empty-digits test; "12a" throws in the
    // loop.
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == text.size()) throw PeriodSpecError("'" + text + "' is not a valid integer value");
    int64_t v = 0;
    for (size_t j = i; j < text.size(); ++j) {
        // Testing v before the next multiply keeps the int64 from overflowing on long digit
        // strings.
        if (text[j] < '0' || text[j] > '9' || v > std::numeric_limits<int32_t>::max())
            throw PeriodSpecError("'" + text + "' is not a valid integer value");
        v = v * 10 + (text[j] - '0');
    }
    // Negation comes after the loop, so "-2147483648" passes the range test as the int32 minimum
    // while "2147483648" fails it.
    if (text[0] == '-') v = -v;
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
        throw PeriodSpecError("'" + text + "' is not a valid integer value");
    return static_cast<int32_t>(v);
}

}  // namespace

std::atomic<uint8_t> GRP::s_anyWriteListed{0};

// Letters of either case map to their slot; any other gives -1, which CountArchive ignores.
int GrpKindIndexOf(char kind) {
    switch (kind) {
        case 'H': case 'h': return kGrpH;
        case 'D': case 'd': return kGrpD;
        case 'M': case 'm': return kGrpM;
        case 'Y': case 'y': return kGrpY;
        case 'B': case 'b': return kGrpB;
        case 'P': case 'p': return kGrpP;
        default: return -1;
    }
}

uint16_t ConfigVersion() {
    return g_config_version.load();
}

void SetConfigVersion(uint16_t version) {
    g_config_version.store(version);
}

DezaPlugin* SetDezaPlugin(DezaPlugin* plugin) {
    return std::exchange(g_plugin, plugin);
}

void GrpSetQualityLimits(double limit1, double limit2) {
    g_quality1 = limit1;
    g_quality2 = limit2;
}

void GrpSetDefaultTime(int32_t days) {
    g_default_min_merge.store(DaySpan(days));
}

uint32_t GrpDefaultMinMerge() {
    return g_default_min_merge.load();
}

void SetDezaArcType(char kind) {
    g_deza_arc_type = kind;
}

int8_t MergePhase() {
    return g_merge_phase.load();
}

void SetMergePhase(int8_t phase) {
    g_merge_phase.store(phase);
}

// ---- GRP ----

GRP::GRP(std::string_view name, uint8_t kind) : kind_(kind) {
    name_ = std::string(name);
    nameW_ = platform::Utf8ToUtf16(name);
    AssignId();
    Registry().live.insert(this);
    // Each new group clears the shared write-listed flag.
    s_anyWriteListed.store(0);
}

GRP::~GRP() {
    // The variables live as long as their group; each leaves the registry,
    // the write lists and its group's list as it goes.
    while (!vars_.empty()) delete vars_.back();
    // The queue handle goes only after the variables, which still reach it while they are deleted.
    dbQueue_ = PDBQUEUE();
    GroupRegistry& r = Registry();
    // An id of 0 means Alloc failed: there is nothing in byId or the allocator to release.
    if (id_ != 0) {
        r.byId.erase(id_);
        r.ids.Release(id_);
    }
    r.live.erase(this);
}

void GRP::AssignId() {
    GroupRegistry& r = Registry();
    id_ = r.ids.Alloc(this);
    if (id_ == 0) {
        // The group stays usable but unnumbered: ById and All never return it, while DeleteAll
        // still deletes it.
        LogMessage(kLevelError1, "GRP::AssignId() = NULL");
        return;
    }
    r.byId[id_] = this;
}

void GRP::SetName(const char* name) {
    name_.clear();
    nameW_.clear();
    // A null name leaves both spellings empty.
    if (name == nullptr) return;
    name_ = name;
    nameW_ = platform::Utf8ToUtf16(name_);
}

std::string GRP::FullName() const {
    const std::string own = GetName();
    // Example: name_ "P" with GetName "A" gives "P-A"; with empty GetName it is "P" alone.
    return own.empty() ? name_ : name_ + "-" + own;
}

void GRP::RemoveVar(VAR* var) {
    // The group's own end deletes from the back: that removal is O(1), so
    // the stop stays linear in the variables. Any other is searched from the
    // back too, the later variables going first as a rule.
    if (!vars_.empty() && vars_.back() == var) {
        vars_.pop_back();
        return;
    }
    auto it = std::find(vars_.rbegin(), vars_.rend(), var);
    // A reverse iterator's base points one past its element, so std::next(it).base() is the
    // element it names.
    if (it != vars_.rend()) vars_.erase(std::next(it).base());
}

void GRP::CountArchive(char kind, bool local) {
    const int i = GrpKindIndexOf(kind);
    if (i < 0) return;
    // all_ counts every archive declared; local_ counts only the local ones, which Start hands to
    // SetPars.
    ++all_[i];
    if (local) ++local_[i];
}

void GRP::SetOption1() {
    // Each option is kept on the group and copied to its network object when one is attached.
    writeListed_ = 1;
    if (net_ != nullptr) net_->writeListed = 1;
}

void GRP::SetOption2() {
    readListed_ = 1;
    if (net_ != nullptr) net_->readListed = 1;
}

void GRP::SetOption3() {
    netListed_ = 1;
    if (net_ != nullptr) net_->netListed = 1;
}

void GRP::SetMinMerge(int32_t days) {
    // A count of 0 or below stores 0, so MinMergePeriod uses the global default.
    minMerge_ = DaySpan(days);
}

uint32_t GRP::MinMergePeriod() const {
    return minMerge_ != 0 ? minMerge_ : GrpDefaultMinMerge();
}

void GRP::SetDbFlags(uint32_t flags) {
    // The group accumulates flags by OR, while the queue is handed only this call's flags.
    dbFlags_ |= flags;
    if (dbQueue_) dbQueue_->SetFlags(flags);
}

void GRP::NetConnect() {
    // netConnected_ pairs AddUser with ReleaseUser: repeated calls of either do nothing.
    if (netConnected_ == 0 && net_ != nullptr) {
        netConnected_ = 1;
        net_->AddUser();
    }
}

void GRP::NetDisconnect() {
    if (netConnected_ != 0 && net_ != nullptr) {
        netConnected_ = 0;
        net_->ReleaseUser();
    }
}

std::string GRP::NetName() const {
    if (net_ == nullptr || !net_->IsReady()) return {};
    return net_->ServerName();
}

GRP* GRP::Find(std::string_view name) {
    return GrpNet::FindOwner(name);
}

GRP* GRP::ById(uint16_t id) {
    auto& m = Registry().byId;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}

std::vector<GRP*> GRP::All() {
    // A snapshot in id order, so the passes below keep a fixed list while they run.
    std::vector<GRP*> out;
    for (const auto& [id, g] : Registry().byId) out.push_back(g);
    return out;
}

bool GRP::ForAllGroups1() {
    // Stops at the first group that fails and leaves the rest unopened.
    for (GRP* g : All()) {
        if (!g->OpenFiles()) return false;
    }
    return true;
}

bool GRP::ForAllGroups2() {
    for (GRP* g : All()) {
        if (!g->Start()) return false;
    }
    return true;
}

bool GRP::CheckAllFileHorizons() {
    for (GRP* g : All()) {
        // Only aggregate groups have a file horizon; the cast relies on the kind byte.
        if (g->KindByte() != kDeza) continue;
        if (!static_cast<GrpDeza*>(g)->CheckFileHorizon()) return false;
    }
    return true;
}

void GRP::DeleteAll() {
    // Aggregate groups belong to their definitions; they go first, as they
    // point at their source groups.
    DezaResCollection::Instance().Clear();
    // Copied first, since each delete erases the group from live while it is being walked.
    std::vector<GRP*> rest(Registry().live.begin(), Registry().live.end());
    for (GRP* g : rest) {
        if (g->KindByte() == kDeza) delete g;
    }
    // Reread, because the first pass deleted the aggregate groups.
    rest.assign(Registry().live.begin(), Registry().live.end());
    for (GRP* g : rest) delete g;
}

int32_t GRP::LiveCount() {
    return static_cast<int32_t>(Registry().live.size());
}

// ---- GrpRaw ----

GrpRaw::GrpRaw(std::string_view name) : GRP(name, kRaw) {
    storeQuality_ = kStoreGood;
    ownNet_ = MakeGrpNet(this, name);
    // The group owns its network object; net_ is the borrowed pointer that the base class works
    // through.
    net_ = ownNet_.get();
}

GrpRaw::~GrpRaw() {
    // net_ is cleared before the owned object goes, so it never points at a freed object.
    net_ = nullptr;
    ownNet_.reset();
}

double GrpRaw::QualityLimit1() const {
    return limit1_ >= 0.0 ? limit1_ : g_quality1;
}

double GrpRaw::QualityLimit2() const {
    return limit2_ >= 0.0 ? limit2_ : g_quality2;
}

void GrpRaw::SetQualityLimits(double limit1, double limit2) {
    // A negative argument keeps the current value, so callers can set one limit alone.
    if (limit1 >= 0.0) limit1_ = limit1;
    if (limit2 >= 0.0) limit2_ = limit2;
}

bool GrpRaw::OpenFiles() {
    // The configuration is resolved and the file group bound only on the first call; the merge
    // cursor is reset on every call.
    if (filesOpened_ == 0) {
        filesOpened_ = 1;
        GrpPars p;
        if (GrpPars::Resolve(NameA(), &p)) {
            net_->SetPackVersion(p.packVersion);
            net_->useTime = p.useTime;
            storeQuality_ = p.storeQuality;
            master_ = p.master;
            minMerge_ = DaySpan(p.minMergeDays);
        }
        const std::string fileGroupName = ConfigVersion() >= 0x600 ? FullName() : "KELDA";
        fileGroup_ = FILEGRP::Find(fileGroupName);
        // SetMode with 'W' tries to take the folder hold and leaves the group in 'R' when another
        // archive holds it.
        if (fileGroup_ != nullptr) fileGroup_->SetMode(AccessModeChar(net_));
    }
    mergeCursor_ = 0;
    return true;
}

bool GrpRaw::Start() {
    if (started_ == 0) {
        started_ = 1;
        OpenFiles();
        const char access = net_->access;
        // Groups with access 'N' or none do no file work and declare nothing to the queue.
        if (access != 'N' && access != 0) {
            if (fileGroup_ != nullptr) {
                FileLock lock;  // the directory work runs under the file lock
                fileGroup_->SetMode(AccessModeChar(net_));
                fileGroup_->SetPars(net_->packVersion, static_cast<int32_t>(local_[kGrpH]),
                                    static_cast<int32_t>(local_[kGrpD]),
                                    static_cast<int32_t>(local_[kGrpM]),
                                    static_cast<int32_t>(local_[kGrpY]));
            } else if (local_[kGrpH] + local_[kGrpD] + local_[kGrpM] + local_[kGrpY] != 0) {
                ReportIniErr(kMsgNoStandardArchives, platform::Utf8ToUtf16(FullName()));
                return false;
            }
        }
        if (DbQueue() && access != 'N' && access != 0) {
            DbQueue()->SetMode(AccessModeChar(net_));
            DbQueue()->Initialize();
            // The queue is told 'R' only for access 'R'; every other access declares the group
            // 'W'.
            dbGroupHandle_ = DbQueue()->DeclareGroup(NameA(), access == 'R' ? 'R' : 'W');
        }
    }
    mergeCursor_ = 0;
    return true;
}

void GrpRaw::ReleaseMergeGroup(GrpRaw** held) {
    // Gives back the use count taken by PickMergeGroup and leaves the caller holding nothing.
    if (*held != nullptr) (*held)->mergeUsers_.fetch_sub(1);
    *held = nullptr;
}

void GrpRaw::PickMergeGroup(GrpRaw** held, int32_t limitTime, uint32_t token) {
    ReleaseMergeGroup(held);
    const int8_t phase = MergePhase();
    GrpRaw* best = nullptr;
    // A candidate is a write-listed raw group with a network object that allows merging. In phase
    // 2 and above it must be replicated, and it may not be ahead of the phase. With a limit time
    // it must be replicated and its last pass must come before that time. It may not be claimed
    // already by this token.
    for (GRP* g : All()) {
        if (!g->IsRaw() || !g->WriteListed()) continue;
        GrpNet* net = g->Net();
        if (net == nullptr || net->noMerge != 0) continue;
        if (phase >= 2 && net->replicated == 0) continue;
        auto* raw = static_cast<GrpRaw*>(g);
        if (raw->mergePhase_ > phase) continue;
        if (limitTime != 0 && net->replicated == 0) continue;
        if (raw->mergeOwner_ == token) continue;
        if (limitTime != 0 && raw->lastMergePass_ >= limitTime) continue;
        // The strict < keeps the first of equally used groups in id order, spreading callers over
        // the least used one.
        if (best == nullptr || raw->mergeUsers_.load() < best->mergeUsers_.load()) best = raw;
    }
    if (best != nullptr) {
        // Claims the group for the token and counts the user until ReleaseMergeGroup.
        best->mergeOwner_ = token;
        best->mergeUsers_.fetch_add(1);
    }
    *held = best;
}

VAR* GrpRaw::NextMergeVar(int32_t passTime) {
    const std::vector<VAR*>& vars = Vars();
    const int8_t phase = MergePhase();
    while (mergeCursor_ < vars.size()) {
        // The cursor moves past every variable looked at, so each is offered at most once per
        // pass.
        VAR* v = vars[mergeCursor_++];
        if (v == nullptr || v->Removed() || v->Changed()) continue;
        // The group-level tests sit in the loop, so a group that does not qualify yields no
        // variable and ends its pass.
        if (!IsRaw() || !WriteListed() || net_->noMerge != 0) continue;
        if (v->MergeState() > phase) continue;
        // 'B' and 'P' variables are left out of groups that are replicated with merge3 set.
        if ((v->Kind() == 'B' || v->Kind() == 'P') && net_->replicated != 0 && net_->merge3 != 0)
            continue;
        return v;
    }
    // A finished pass in phase 1 or above moves the group to kIniPhase2. lastMergePass_ only
    // grows, and PickMergeGroup compares it with its limit time.
    if (phase >= 1) mergePhase_ = kIniPhase2;
    mergeCursor_ = 0;
    if (passTime > lastMergePass_) lastMergePass_ = passTime;
    return nullptr;
}

// ---- GrpDeza ----

GrpDeza::GrpDeza(GRP* source, const DezaAggregate& aggregate)
    : GrpDeza(source, aggregate.period != nullptr ? aggregate.period->Name() : std::string(),
              aggregate.name,
              aggregate.period != nullptr ? static_cast<uint32_t>(aggregate.period->Seconds()) : 0,
              aggregate.period != nullptr ? static_cast<char>(aggregate.period->KindLetter()) : 0,
              aggregate.period != nullptr ? static_cast<int32_t>(aggregate.period->Parameter()) : 0,
              aggregate.period != nullptr ? static_cast<int32_t>(aggregate.period->RetentionDays())
                                          : 0,
              aggregate.period != nullptr ? aggregate.period->Span() : 0) {}

// The group takes its source's name; dezaName_ joins period and aggregate names, e.g. "P" and "A"
// give "P-A".
GrpDeza::GrpDeza(GRP* source, std::string_view periodName, std::string_view aggregateName,
                 uint32_t periodSeconds, char fileKind, int32_t limitA, int32_t limitB,
                 int32_t horizon)
    : GRP(source != nullptr ? std::string_view(source->NameA()) : std::string_view(), kDeza),
      source_(source),
      aggrName_(aggregateName),
      period_(periodSeconds),
      fileKind_(fileKind),
      limitA_(limitA),
      limitB_(limitB),
      horizon_(horizon) {
    storeQuality_ = kStoreUncertain;
    // The network object is borrowed from the source and never owned; the destructor only clears
    // it.
    net_ = source != nullptr ? source->Net() : nullptr;
    if (g_plugin != nullptr)
        g_plugin->AggregateInfo(aggrName_, &handle_, &prop1_, &prop2_, &prop3_);
    dezaName_ = std::string(periodName) + "-" + aggrName_;
}

GrpDeza::~GrpDeza() {
    net_ = nullptr;
}

char GrpDeza::VarKind() const {
    return fileKind_ != 0 ? fileKind_ : DefaultDezaKind(period_);
}

char GrpDeza::VarMode() const {
    return AccessModeChar(source_ != nullptr ? source_->Net() : net_);
}

int32_t GrpDeza::VarPackVersion() const {
    return fileGroup_ != nullptr ? fileGroup_->PackVersion() : HighestPackVersion();
}

bool GrpDeza::OpenFiles() {
    // Runs once and opens the source first, since the file group is derived from the source's file
    // group.
    if (filesOpened_ != 0) return true;
    filesOpened_ = 1;
    if (source_ == nullptr) return true;
    source_->OpenFiles();
    storeQuality_ = kStoreUncertain;
    FILEGRP* src = source_->FileGroup();
    // The moves and the directory looks run under the file lock.
    FileLock lock;
    if (src != nullptr) {
        // Example: source directory "/a" and dezaName_ "P-A" give the folder "/a/P-A".
        const std::string target = src->Directory() + "/" + dezaName_;
        // The aggregate group's folder lies inside its source's folder: a
        // name that would leave it moves nothing (and its file group, whose
        // name holds it, is refused).
        if (NameStaysInFolder(dezaName_)) {
            // Files named "*P-A.*" move from the source's folder into the aggregate folder, the
            // name matched without regard to case.
            MoveFilesToDir("*" + dezaName_ + ".*", src->Directory(), target);
        }
        // Create returns a group already registered under the name, or null for a name it refuses.
        fileGroup_ = FILEGRP::Create(HighestPackVersion(), src->Mode(), FullName(), "", target,
                                     nullptr);
        if (fileGroup_ != nullptr) fileGroup_->SetHoldsAggregates(true);
    }
    if (fileKind_ == 0) {
        fileKind_ = DefaultDezaKind(period_);
        // If the default kind has no files yet, the first of D, M and Y that has files is taken,
        // so existing files stay in use.
        if (fileGroup_ != nullptr && !fileGroup_->HasFiles(fileKind_)) {
            for (char k : {'D', 'M', 'Y'}) {
                if (fileGroup_->HasFiles(k)) {
                    fileKind_ = k;
                    break;
                }
            }
        }
    }
    if (fileGroup_ != nullptr) fileGroup_->SetMode(AccessModeChar(source_->Net()));
    return true;
}

bool GrpDeza::Start() {
    if (started_ != 0) return true;
    started_ = 1;
    OpenFiles();
    if (source_ != nullptr) source_->Start();
    uint32_t sum = 0;
    if (source_ != nullptr) {
        // The source's local counts of H, D, M, Y and B are summed.
        for (int i : {kGrpH, kGrpD, kGrpM, kGrpY, kGrpB}) sum += source_->LocalCount(i);
    }
    // The whole sum goes to the group's own kind, e.g. source H 1 and D 2 with own kind 'M' give
    // SetPars(..., 0, 0, 3, 0).
    for (int i = 0; i < kGrpKinds; ++i) SetLocalCount(i, 0);
    const int own = GrpKindIndexOf(fileKind_);
    if (own >= 0) SetLocalCount(own, sum);
    if (fileGroup_ != nullptr) {
        FileLock lock;
        fileGroup_->SetMode(AccessModeChar(source_ != nullptr ? source_->Net() : nullptr));
        fileGroup_->SetPars(HighestPackVersion(), 0, static_cast<int32_t>(LocalCount(kGrpD)),
                            static_cast<int32_t>(LocalCount(kGrpM)),
                            static_cast<int32_t>(LocalCount(kGrpY)));
    }
    return true;
}

bool GrpDeza::CheckFileHorizon() {
    FILEGRP* src = source_ != nullptr ? source_->FileGroup() : nullptr;
    if (src == nullptr) return true;
    std::pair<int32_t, int32_t> lim[3] = {src->GetLimits('D'), src->GetLimits('M'),
                                          src->GetLimits('Y')};
    // The earliest time is raised to kMinArchiveTime at least; horizon_ is in seconds.
    uint32_t earliest = std::max<uint32_t>(src->OldestTime(), kMinArchiveTime);
    const uint32_t today = ArcTimeToday();
    const int64_t span = static_cast<int64_t>(today) - earliest;
    // Example: earliest file 10 days back gives span 864000, so the horizon is capped at 950400
    // seconds.
    if (span + kDay < horizon_) horizon_ = static_cast<int32_t>(span + kDay);
    const int own = fileKind_ == 'D' ? 0 : fileKind_ == 'M' ? 1 : fileKind_ == 'Y' ? 2 : -1;
    if (own >= 0) {
        // The group's own positive limits replace the source's for its own kind only.
        if (limitA_ > 0) lim[own].first = limitA_;
        if (limitB_ > 0) lim[own].second = limitB_;
        const int32_t b = lim[own].second;
        // A maximum keep of b days shorter than the horizon (counted in days) caps the horizon at
        // b days.
        if (b > 0 && b < horizon_ / kDay) horizon_ = static_cast<int32_t>(DaySpan(b));
    }
    if (fileGroup_ != nullptr) {
        fileGroup_->SetLimits('D', lim[0].first, lim[0].second);
        fileGroup_->SetLimits('M', lim[1].first, lim[1].second);
        fileGroup_->SetLimits('Y', lim[2].first, lim[2].second);
    }
    return true;
}

// ---- binding the aggregate definitions ----

GRP* GrpDezaHost::FindGroup(std::string_view name) {
    GRP* g = GRP::Find(name);
    // Only raw groups can be aggregate sources; any other name gives null.
    return g != nullptr && g->IsRaw() ? g : nullptr;
}

bool GrpDezaHost::CannotAggregate(GRP* group) {
    return group->Net() == nullptr || group->Net()->access == 'N' || group->IsRemoteRaw();
}

bool GrpDezaHost::HasFileGroup(std::string_view name) {
    return FILEGRP::Find(std::string(name)) != nullptr;
}

void GrpDezaHost::LinkGroup(GRP* group, DezaRes& entry) {
    if (!group->IsRaw()) return;
    auto* raw = static_cast<GrpRaw*>(group);
    raw->SetDezaDefinition(&entry);
    raw->SetQualityLimits(entry.qualityLimit1, entry.qualityLimit2);
}

std::shared_ptr<GRP> GrpDezaHost::MakeAggregateGroup(GRP* source, const DezaAggregate& aggregate) {
    return std::make_shared<GrpDeza>(source, aggregate);
}

// ---- GrpPars ----

GrpPars::GrpPars() {
    storeQuality = kStoreInitial;
    storeQuality = kStoreGood;
}

GrpPars* GrpPars::Get(std::string_view name) {
    GrpParsStore& s = ParsStore();
    const std::u16string key = BrNamesList::Key(platform::Utf8ToUtf16(name));
    // An empty key stores nothing and gives null.
    if (key.empty()) return nullptr;
    auto rec = std::make_unique<GrpPars>();
    // A group's own record is stored even when "*" already covers the name,
    // so that its own settings are not lost to the wildcard.
    void* held = s.list.Put(key, rec.get());
    // Put returns the record it holds: only a newly stored one is kept in records, and an unused
    // new record is freed on return.
    if (held == rec.get()) s.records.push_back(std::move(rec));
    return static_cast<GrpPars*>(held);
}

GrpPars* GrpPars::Find(std::string_view name) {
    GrpParsStore& s = ParsStore();
    const std::u16string wide = platform::Utf8ToUtf16(name);
    if (!s.list.Match(wide)) return nullptr;
    // A name's own record comes before the "*" record.
    if (void* own = s.list.IncludeGet(wide)) return static_cast<GrpPars*>(own);
    return static_cast<GrpPars*>(s.list.IncludeGet(u"*"));
}

bool GrpPars::Resolve(std::string_view name, GrpPars* out) {
    const GrpPars* found = Find(name);
    if (found == nullptr) return false;
    GrpParsStore& s = ParsStore();
    const auto* all = static_cast<const GrpPars*>(s.list.IncludeGet(u"*"));
    GrpPars r;
    // The "*" record is the base; the own record's fields overlay it only where its given bits are
    // set. Example: "*" with pack version 2 and an own record giving only the use time keep pack
    // version 2.
    if (all != nullptr) r = *all;
    if (found != all) {
        const uint8_t g = found->given;
        if (g & kGivenPackVersion) r.packVersion = found->packVersion;
        if (g & kGivenUseTime) r.useTime = found->useTime;
        if (g & kGivenStoreQuality) r.storeQuality = found->storeQuality;
        if (g & kGivenMinMergeDays) r.minMergeDays = found->minMergeDays;
        if (g & kGivenMaster) r.master = found->master;
    }
    *out = r;
    return true;
}

void GrpPars::SetPackVersion(int16_t v) {
    packVersion = v;
    // Each setter marks its field as given, which Resolve checks when it overlays the "*" record.
    given |= kGivenPackVersion;
}

void GrpPars::SetUseTime(uint8_t v) {
    useTime = v;
    given |= kGivenUseTime;
}

void GrpPars::SetStoreQuality(uint32_t v) {
    storeQuality = v;
    given |= kGivenStoreQuality;
}

void GrpPars::SetMinMergeDays(uint32_t v) {
    minMergeDays = v;
    given |= kGivenMinMergeDays;
}

void GrpPars::SetMaster() {
    master = 1;
    given |= kGivenMaster;
}

void GrpPars::Exclude(std::string_view name) {
    Get("~" + std::string(name));
}

void GrpPars::Reset() {
    GrpParsStore& s = ParsStore();
    // Clears the names and frees every stored record, so pointers from Get and Find are no longer
    // valid.
    s.list.Clear();
    s.records.clear();
}

// ---- period kinds and files ----

char ParsePeriodSpec(std::string_view token, int32_t* first, int32_t* second) {
    std::string t = platform::UpperCaseUtf8(token);
    if (t.empty()) return 0;
    const char kind = t[0];
    const bool newKinds = static_cast<int16_t>(HostVersion()) >= 0x700;
    // D, M and Y are always accepted; H and B only from host version 0x700 on.
    if (!(kind == 'D' || kind == 'M' || kind == 'Y' || ((kind == 'H' || kind == 'B') && newKinds))) {
        ReportIniErrLN(kMsgOptionalParams, platform::Utf8ToUtf16(token));
        return 0;
    }
    const size_t dash = t.find('-');
    const size_t colon = t.find(':');
    // The earlier of '-' and ':' splits the two numbers.
    const size_t sep = std::min(dash, colon);
    int32_t a = *first, b = *second;
    // The second number is read only when the separator is neither first nor last. Example:
    // "d30-90" gives b 90, then "D30" gives a 30, and the result is 'D'.
    if (sep != std::string::npos && sep > 0 && sep + 1 < t.size()) {
        b = StrictInt(t.substr(sep + 1));
        t.erase(sep);
    }
    // Numbers left out keep the caller's values, e.g. "M" alone changes neither. A bad number
    // throws before either output is written.
    if (t.size() >= 2) a = StrictInt(t.substr(1));
    *first = a;
    *second = b;
    return kind;
}

char DefaultDezaKind(uint32_t periodSeconds) {
    // A configured kind overrides the choice by period. Example: 3600 seconds gives 'M' and 86400
    // gives 'Y'.
    if (g_deza_arc_type != 0) return g_deza_arc_type;
    if (periodSeconds < 60) return 'D';
    if (periodSeconds < 86400) return 'M';
    return 'Y';
}

int MoveFilesToDir(const std::string& pattern, const std::string& source,
                   const std::string& target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Errors of the directory creation are ignored; a missing target then makes every rename fail.
    fs::create_directories(target, ec);
    int moved = 0;
    // An error while reading the source ends the walk and keeps the count so far.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        const std::string name = it->path().filename().string();
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        std::error_code mv;
        // POSIX rename replaces a target of the same name. A rename that fails, as across file
        // systems, is skipped and not counted.
        fs::rename(it->path(), fs::path(target) / name, mv);
        if (!mv) ++moved;
    }
    return moved;
}

}  // namespace kelda
