// Archive groups: the set of variables archived together, with the file group
// of their archive files, the network part and the database queue. GrpRaw is
// a configured group of acquired variables; GrpDeza is the group of one
// aggregate of one aggregation period of a raw group. Per-group settings given
// by name (before or after the group exists) are GrpPars records in a name
// list. Also here: the period-kind token of the file-group and aggregate
// definitions, the default file period of an aggregate group, and the move of
// an aggregate group's old files into its own directory.
//
// Lifetime: groups are made while the configuration is read, opened and
// started once, and deleted at the second shut-down phase (DeleteAll). A group
// owns its variables; deleting it deletes them, which takes them out of the
// variable registry.
//
// Thread safety: everything runs on the configuration thread under the file
// and data locks, except PickMergeGroup and NextMergeVar (merge threads, under
// the data lock, counts interlocked).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/Util.h"
#include "variables/Aggrlists.h"
#include "variables/DbQueueLink.h"
#include "variables/GrpNet.h"
#include "variables/VarInfo.h"

class FILEGRP;

namespace kelda {

class VAR;
class DezaRes;
struct DezaAggregate;

// Archive counters by kind, in this order.
enum GrpKindIndex : int { kGrpH = 0, kGrpD, kGrpM, kGrpY, kGrpB, kGrpP, kGrpKinds };
// Index of a kind letter (either case) among the counters; -1 for others.
int GrpKindIndexOf(char kind);

// Store-quality classes of the configuration.
enum : uint32_t {
    kStoreGood = 0xC0,
    kStoreUncertain = 0x40,
    kStoreBad = 0x00,
    kStoreAll = 0xFF,
    kStoreInitial = 0x204020,
};

// Configuration version word (keyword "Version"), initially the library's own.
uint16_t ConfigVersion();
void SetConfigVersion(uint16_t version);

// What an aggregate group asks of the aggregator plug-in: the handle and the
// three properties of an aggregate, by its name. Without a plug-in they are 0.
class DezaPlugin {
public:
    virtual ~DezaPlugin() = default;
    virtual bool AggregateInfo(std::string_view name, uint32_t* handle, uint8_t* prop1,
                               uint8_t* prop2, uint32_t* prop3) = 0;
};
DezaPlugin* SetDezaPlugin(DezaPlugin* plugin);

class GRP : public NotObjectCounter<GRP> {
public:
    enum Kind : uint8_t { kRaw = 0, kDeza = 1 };

    GRP(std::string_view name, uint8_t kind);
    // Deletes the group's variables, releases the database queue and the id.
    virtual ~GRP();
    GRP(const GRP&) = delete;
    GRP& operator=(const GRP&) = delete;

    virtual bool OpenFiles() = 0;
    virtual bool Start() = 0;
    // The aggregate part of the name; empty for a raw group.
    virtual std::string GetName() const = 0;
    virtual double QualityLimit1() const = 0;
    virtual double QualityLimit2() const = 0;
    virtual uint8_t GetUseTime() const = 0;

    // Replaces both name copies (none: clears them).
    void SetName(const char* name);
    const std::string& NameA() const { return name_; }
    const std::u16string& NameW() const { return nameW_; }
    // Text handle of the name (information records).
    uint32_t NameHandle() const { return nameText_.For(nameW_); }
    // The name, or the name, "-" and GetName.
    std::string FullName() const;

    uint16_t Id() const { return id_; }
    uint8_t KindByte() const { return kind_; }
    bool IsRaw() const { return kind_ == kRaw; }
    // A raw group whose network part takes its values from a remote server.
    bool IsRemoteRaw() const { return kind_ == kRaw && net_ != nullptr && net_->remote != 0; }
    GrpNet* Net() const { return net_; }

    // ---- variables ----
    const std::vector<VAR*>& Vars() const { return vars_; }
    size_t VarCount() const { return vars_.size(); }
    void AppendVar(VAR* var) { vars_.push_back(var); }
    // Takes the variable out of the list (a variable being destroyed).
    void RemoveVar(VAR* var);

    // ---- counters by kind ----
    void CountArchive(char kind, bool local);
    uint32_t AllCount(int index) const { return all_[index]; }
    uint32_t LocalCount(int index) const { return local_[index]; }
    void SetLocalCount(int index, uint32_t n) { local_[index] = n; }

    // ---- settings ----
    void SetOption1();  // write-listed
    void SetOption2();  // read-listed
    void SetOption3();  // network-listed
    bool WriteListed() const { return writeListed_ != 0; }
    bool ReadListed() const { return readListed_ != 0; }
    bool NetListed() const { return netListed_ != 0; }
    uint32_t StoreQuality() const { return storeQuality_; }
    void SetStoreQuality(uint32_t q) { storeQuality_ = q; }
    bool Master() const { return master_ != 0; }
    void SetMaster(bool on) { master_ = on ? 1 : 0; }
    void SetMinMerge(int32_t days);
    uint32_t MinMergePeriod() const;
    // ORs into the database request flags and the queue's.
    void SetDbFlags(uint32_t flags);
    uint32_t DbFlags() const { return dbFlags_; }

    // ---- database queue ----
    const PDBQUEUE& DbQueue() const { return dbQueue_; }
    void SetDbQueue(const PDBQUEUE& queue) { dbQueue_ = queue; }
    uint32_t DbGroupHandle() const { return dbGroupHandle_; }

    // ---- files ----
    FILEGRP* FileGroup() const { return fileGroup_; }
    bool FilesOpened() const { return filesOpened_ != 0; }
    bool Started() const { return started_ != 0; }

    // ---- network ----
    void NetConnect();
    void NetDisconnect();
    bool NetConnected() const { return netConnected_ != 0; }
    // The remote server's name while the link is ready, else empty.
    std::string NetName() const;

    // ---- the registry of all groups ----
    static GRP* Find(std::string_view name);
    static GRP* ById(uint16_t id);
    // Every group in ascending id order.
    static std::vector<GRP*> All();
    static bool ForAllGroups1();
    static bool ForAllGroups2();
    static bool CheckAllFileHorizons();
    // Deletes every group (the aggregate groups through their definitions
    // first): the second shut-down phase.
    static void DeleteAll();
    static int32_t LiveCount();
    // Some group is write-listed (set by the archive lists, reset whenever a
    // group is made).
    static std::atomic<uint8_t> s_anyWriteListed;

protected:
    void AssignId();

    GrpNet* net_ = nullptr;
    uint32_t storeQuality_ = kStoreInitial;
    uint8_t master_ = 0;
    uint32_t minMerge_ = 0;
    FILEGRP* fileGroup_ = nullptr;
    uint8_t filesOpened_ = 0;
    uint8_t started_ = 0;

private:
    uint32_t all_[kGrpKinds] = {};
    uint32_t local_[kGrpKinds] = {};
    std::string name_;
    std::u16string nameW_;
    uint16_t id_ = 0;
    uint8_t netConnected_ = 0;
    uint8_t kind_;
    PDBQUEUE dbQueue_;
    uint32_t dbGroupHandle_ = 0;
    uint32_t dbFlags_ = 0;
    std::vector<VAR*> vars_;
    uint8_t writeListed_ = 0, readListed_ = 0, netListed_ = 0;
    mutable InfoTextSlot nameText_;

    friend class GrpRaw;
    friend class GrpDeza;
};

// Default quality limits of raw groups without their own.
void GrpSetQualityLimits(double limit1, double limit2);
// Default minimum merge period in days.
void GrpSetDefaultTime(int32_t days);
uint32_t GrpDefaultMinMerge();
// Override of the aggregate groups' file period ('D', 'M', 'Y'; 0 none).
void SetDezaArcType(char kind);

// Merge phases of a group and of the process.
enum EnumIniPhase : int8_t { kIniPhase0 = 0, kIniPhase1 = 1, kIniPhase2 = 2 };
// The process-wide merge phase.
int8_t MergePhase();
void SetMergePhase(int8_t phase);

class GrpRaw : public GRP {
public:
    // Makes the group and its network part (owned).
    explicit GrpRaw(std::string_view name);
    ~GrpRaw() override;

    bool OpenFiles() override;
    bool Start() override;
    std::string GetName() const override { return {}; }
    double QualityLimit1() const override;
    double QualityLimit2() const override;
    uint8_t GetUseTime() const override { return net_->useTime; }

    void SetQualityLimits(double limit1, double limit2);
    DezaRes* DezaDefinition() const { return dezaDef_; }
    void SetDezaDefinition(DezaRes* def) { dezaDef_ = def; }

    // ---- merge ----
    // Releases *held, then picks the least used candidate for the token.
    // The merge flags are the network part's archive lists: a group listed
    // under NoMerging is never picked; after the initial merge, and with a
    // limit time, only replicated groups are.
    static void PickMergeGroup(GrpRaw** held, int32_t limitTime, uint32_t token);
    // Releases *held (its worker count falls) and clears it.
    static void ReleaseMergeGroup(GrpRaw** held);
    // The next variable of the group to merge, or null (see the source).
    VAR* NextMergeVar(int32_t passTime);
    int32_t MergeUsers() const { return mergeUsers_.load(); }
    int32_t LastMergePass() const { return lastMergePass_; }
    uint32_t MergeOwner() const { return mergeOwner_; }
    int8_t MergePhaseOf() const { return mergePhase_; }
    void SetMergePhaseOf(int8_t p) { mergePhase_ = p; }

private:
    DezaRes* dezaDef_ = nullptr;
    double limit1_ = -1.0;
    double limit2_ = -1.0;
    std::atomic<int32_t> mergeUsers_{0};
    int32_t lastMergePass_ = -1;
    uint32_t mergeOwner_ = 0;
    size_t mergeCursor_ = 0;
    int8_t mergePhase_ = kIniPhase0;
    std::unique_ptr<GrpNet> ownNet_;
};

class GrpDeza : public GRP {
public:
    // The group of one aggregate of one period of the source group.
    GrpDeza(GRP* source, const DezaAggregate& aggregate);
    // For callers without a definition table: the same from plain values.
    GrpDeza(GRP* source, std::string_view periodName, std::string_view aggregateName,
            uint32_t periodSeconds, char fileKind, int32_t limitA, int32_t limitB,
            int32_t horizon);
    ~GrpDeza() override;

    bool OpenFiles() override;
    bool Start() override;
    std::string GetName() const override { return dezaName_; }
    double QualityLimit1() const override { return source_->QualityLimit1(); }
    double QualityLimit2() const override { return source_->QualityLimit2(); }
    uint8_t GetUseTime() const override { return 8; }

    bool CheckFileHorizon();

    GRP* Source() const { return source_; }
    const std::string& AggregateName() const { return aggrName_; }
    uint32_t PeriodSeconds() const { return period_; }
    char FileKind() const { return fileKind_; }
    int32_t Horizon() const { return horizon_; }
    uint32_t AggregateHandle() const { return handle_; }
    uint32_t AggregateId() const { return prop3_; }
    // What its aggregate variables are made with: the archive kind (the
    // file period kind, its default before the files are opened), the
    // access mode of the source's network part ('W' or 'R'), the pack
    // version of its files and its DX mode: 2 (one second of the period)
    // for the plug-in's quality aggregates, whose values are shares of the
    // period; 0 (no precision: each value stored as computed) for the
    // others, whose values an average or a range would otherwise round to
    // the source's precision.
    char VarKind() const;
    char VarMode() const;
    int32_t VarPackVersion() const;
    uint8_t DxMode() const { return prop1_ != 0 ? 2 : 0; }

private:
    std::string dezaName_;
    GRP* source_;
    uint32_t handle_ = 0;
    uint8_t prop1_ = 0, prop2_ = 0;
    uint32_t prop3_ = 0;
    std::string aggrName_;
    uint32_t period_ = 0;
    char fileKind_ = 0;
    int32_t limitA_ = 0;
    int32_t limitB_ = 0;
    int32_t horizon_ = 0;
};

// What binding the aggregate definitions asks of the groups: a raw group by
// name, whether it may be aggregated (not a network group), its file group,
// the link to its definition and the aggregate groups themselves.
class GrpDezaHost : public DezaGroupHost {
public:
    GRP* FindGroup(std::string_view name) override;
    bool CannotAggregate(GRP* group) override;
    bool HasFileGroup(std::string_view name) override;
    void LinkGroup(GRP* group, DezaRes& entry) override;
    std::shared_ptr<GRP> MakeAggregateGroup(GRP* source, const DezaAggregate& aggregate) override;
};

// Per-group settings by group name.
class GrpPars : public NotObjectCounter<GrpPars> {
public:
    GrpPars();

    int16_t packVersion = -1;
    uint8_t useTime = 4;
    uint32_t storeQuality = kStoreGood;
    uint32_t minMergeDays = 0;
    uint8_t master = 0;
    // The fields that the record's own lines gave (bits below).
    uint8_t given = 0;
    static constexpr uint8_t kGivenPackVersion = 1;
    static constexpr uint8_t kGivenUseTime = 2;
    static constexpr uint8_t kGivenStoreQuality = 4;
    static constexpr uint8_t kGivenMinMergeDays = 8;
    static constexpr uint8_t kGivenMaster = 16;

    // A configuration line's setting: the field and its given bit.
    void SetPackVersion(int16_t v);
    void SetUseTime(uint8_t v);
    void SetStoreQuality(uint32_t v);
    void SetMinMergeDays(uint32_t v);
    void SetMaster();

    // The record kept under exactly this name ("*" for all groups), made with
    // the defaults when absent. Null for an empty name or a '~' exclusion.
    static GrpPars* Get(std::string_view name);
    // The record that applies to the group: its own one unless the name is
    // excluded, else the "*" record when the list matches the name; null when
    // none applies.
    static GrpPars* Find(std::string_view name);
    // The settings of the group: those of "*" when it applies, with the
    // fields that the group's own lines gave on top; false when no record
    // applies.
    static bool Resolve(std::string_view name, GrpPars* out);
    // Adds a '~' exclusion for the name.
    static void Exclude(std::string_view name);
    // Forgets every record (unit finalisation and tests).
    static void Reset();
};

// A period-kind token that is not a number where one is needed.
class PeriodSpecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a period-kind token ("D", "Y12", "M1:3", "d30-90"). Returns the kind
// letter, or 0 for an empty or refused token (message 37 reported); the
// numbers change only where the token gives them. Throws PeriodSpecError when
// a number is not an integer: that ends the caller's configuration line.
char ParsePeriodSpec(std::string_view token, int32_t* first, int32_t* second);

// File period of an aggregate group of that period length.
char DefaultDezaKind(uint32_t periodSeconds);

// Moves the files matching pattern from one directory into another (made
// when missing); returns the number moved.
int MoveFilesToDir(const std::string& pattern, const std::string& source,
                   const std::string& target);

}  // namespace kelda
