// Aggregate definitions: which aggregate kinds are computed over which periods
// for which archive groups. A DezaDefTable holds the kinds and the periods
// (sorted ascending) of one aggregated group; DezaPeriod and DezaAggregate are
// its objects per period and per kind; DezaRes binds a group name to its
// table, and the process-wide DezaResCollection holds one DezaRes per group.
//
// Filled and bound by the configuration reader on its thread at start-up;
// read-only afterwards, so readers on other threads need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelda {

class GRP;
class DezaDefTable;
class DezaPeriod;
class DezaRes;

// One aggregate kind in one period.
struct DezaAggregate {
    std::string name;       // the kind's name
    uint32_t typeCode = 0;  // the kind's code
    int32_t kindIndex = 0;  // index of the kind in the table
    DezaPeriod* period = nullptr;
    std::shared_ptr<GRP> group;  // the aggregate group made for it, once bound
};

// One aggregation period of a table.
class DezaPeriod {
public:
    DezaPeriod(DezaDefTable* table, int32_t index);

    DezaDefTable* Table() const { return table_; }
    int32_t Index() const { return index_; }
    int32_t Seconds() const { return seconds_; }
    // The file-period kind letter of the period's aggregate archives.
    uint8_t KindLetter() const { return kind_; }
    uint32_t Parameter() const { return parameter_; }
    uint32_t RetentionDays() const { return retentionDays_; }
    int32_t Span() const { return span_; }
    // "s" + seconds, "m" + minutes or "h" + hours: s30, m15, h2, h24.
    const std::string& Name() const { return name_; }
    int32_t Count() const { return static_cast<int32_t>(aggregates_.size()); }
    DezaAggregate& Aggregate(int32_t i) { return aggregates_[static_cast<size_t>(i)]; }
    const DezaAggregate& Aggregate(int32_t i) const { return aggregates_[static_cast<size_t>(i)]; }

private:
    friend class DezaDefTable;
    DezaDefTable* table_;
    int32_t index_;
    int32_t seconds_ = 0;
    uint8_t kind_ = 0;
    uint32_t parameter_ = 0;
    uint32_t retentionDays_ = 0;
    int32_t span_ = 0;
    std::string name_;
    std::vector<DezaAggregate> aggregates_;
};

// Name of a period of that many seconds ("s30", "m15", "h2").
std::string DezaPeriodName(int32_t seconds);

class DezaDefTable {
public:
    // Builds the period table from n given periods: ascending, each length
    // once (the first given wins), lengths of 0 or less left out. kinds are the
    // file-period kind letters; the span kept is retentionDays x 86400 when
    // that is at least 1 and below longestSpan, else longestSpan.
    DezaDefTable(int32_t n, const int32_t* periods, const uint8_t* kinds,
                 const uint32_t* parameters, const uint32_t* retentionDays, int32_t longestSpan);
    DezaDefTable(const DezaDefTable&) = delete;
    DezaDefTable& operator=(const DezaDefTable&) = delete;

    // Lists the distinct kind codes: the first of code 21, then the first of
    // code 22, then every other code in order of first appearance; each code
    // keeps the name it first appeared with.
    void AddTypes(int32_t n, const std::string* names, const uint32_t* codes);

    // Index of the code among the listed kinds, or -1.
    int32_t FindType(uint32_t code) const;

    // One DezaPeriod per period with one DezaAggregate per listed kind.
    void CreateAggregates();

    int32_t TypeCount() const { return static_cast<int32_t>(typeCodes_.size()); }
    const std::string& TypeName(int32_t i) const { return typeNames_[static_cast<size_t>(i)]; }
    uint32_t TypeCode(int32_t i) const { return typeCodes_[static_cast<size_t>(i)]; }

    int32_t PeriodCount() const { return static_cast<int32_t>(seconds_.size()); }
    int32_t PeriodSeconds(int32_t i) const { return seconds_[static_cast<size_t>(i)]; }
    uint8_t PeriodKind(int32_t i) const { return kinds_[static_cast<size_t>(i)]; }
    uint32_t PeriodParameter(int32_t i) const { return parameters_[static_cast<size_t>(i)]; }
    uint32_t PeriodRetentionDays(int32_t i) const { return retentionDays_[static_cast<size_t>(i)]; }
    int32_t PeriodSpan(int32_t i) const { return spans_[static_cast<size_t>(i)]; }

    // The period objects, after CreateAggregates.
    int32_t Count() const { return static_cast<int32_t>(periods_.size()); }
    DezaPeriod& Period(int32_t i) { return *periods_[static_cast<size_t>(i)]; }

private:
    std::vector<std::string> typeNames_;
    std::vector<uint32_t> typeCodes_;
    std::vector<int32_t> seconds_;
    std::vector<uint8_t> kinds_;
    std::vector<uint32_t> parameters_;
    std::vector<uint32_t> retentionDays_;
    std::vector<int32_t> spans_;
    std::vector<std::unique_ptr<DezaPeriod>> periods_;
};

// What binding an aggregated group needs of the archive groups. The group
// registry implements it; tests use a fake.
class DezaGroupHost {
public:
    virtual ~DezaGroupHost() = default;
    // The archive group of that name, or null.
    virtual GRP* FindGroup(std::string_view name) = 0;
    // True when the group's settings mark it as one that cannot be aggregated.
    virtual bool CannotAggregate(GRP* group) = 0;
    // True when a file group of that name exists.
    virtual bool HasFileGroup(std::string_view name) = 0;
    // Links the group to its entry and hands it the entry's quality limits.
    virtual void LinkGroup(GRP* group, DezaRes& entry) = 0;
    // Makes the aggregate group of one aggregate (owned by the aggregate).
    virtual std::shared_ptr<GRP> MakeAggregateGroup(GRP* source,
                                                    const DezaAggregate& aggregate) = 0;
};

// One aggregated archive group.
class DezaRes {
public:
    explicit DezaRes(std::string_view groupName) : groupName_(groupName) {}

    const std::string& GroupName() const { return groupName_; }
    GRP* Group() const { return group_; }

    // Installs the definition table whose periods the entry aggregates.
    void SetTable(std::unique_ptr<DezaDefTable> table) { table_ = std::move(table); }
    DezaDefTable* Table() const { return table_.get(); }
    // Number of aggregate periods (0 without a table).
    int32_t PeriodCount() const { return table_ ? table_->Count() : 0; }

    // Finds the group and, when the entry has periods, checks it and makes
    // its aggregate groups; refusals are configuration errors.
    void BindGroup(DezaGroupHost& host);

    double qualityLimit1 = -1.0;  // negative: the process default applies
    double qualityLimit2 = -1.0;

private:
    std::string groupName_;
    GRP* group_ = nullptr;
    std::unique_ptr<DezaDefTable> table_;
};

class DezaResCollection {
public:
    // The entry of the group name (letter case ignored), made when missing.
    DezaRes& Get(std::string_view groupName);
    // Binds every entry, in name order.
    void BindAll(DezaGroupHost& host);
    size_t Size() const { return entries_.size(); }
    void Clear() { entries_.clear(); }

    // The process-wide collection.
    static DezaResCollection& Instance();

private:
    std::map<std::string, std::unique_ptr<DezaRes>> entries_;
};

}  // namespace kelda
