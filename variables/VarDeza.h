// Aggregates of a variable. A variable whose group has aggregate definitions
// gets one aggregate variable (VarDeza) per aggregate of each aggregation
// period; each is an ordinary archived variable of its aggregate group whose
// samples are the aggregate values of its source over consecutive periods.
// An aggregation worker refreshes them: the values of the newly completed
// periods are read through an aggregate read channel and stored like samples.
//
// The read channels sit above this layer: they install the DezaReader that
// the refresh reads through.
//
// Thread safety: the refresh runs on one aggregation worker per source; it
// takes the file and data locks only to open the channel, the data lock to
// close it and to move bookkeeping; the reads run without the archive locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostlibs/aggregator/aggregator.h"
#include "variables/Var.h"

namespace kelda {

class GrpDeza;
class DezaPeriod;
class VarDeza;
class VarDezaPeriodsCollection;
using aggregator::DezaRecord;

// Status bit of a record whose period is not complete yet.
constexpr uint32_t kDezaIncomplete = 0x1000000;
// Data blocks waiting for the file-write thread above which a refresh pauses.
constexpr double kDezaBacklogLimit = 19531.25;

// The aggregate reads a refresh needs, installed by the read channels.
class DezaReader {
public:
    virtual ~DezaReader() = default;
    // An aggregate channel on the source for the codes, marked as the
    // background refresh channel; null when none could be opened.
    virtual void* Open(VAR* source, const std::vector<uint32_t>& codes) = 0;
    // n records of the code from begin with step period, finer aggregates
    // taken from base; the read status, the records produced in *count.
    virtual int32_t Read(void* channel, uint32_t code, VAR* base, DezaRecord* records,
                         uint32_t begin, uint32_t period, int32_t n, int32_t* count) = 0;
    virtual bool Aborted(void* channel) = 0;
    virtual void Close(void* channel) = 0;
};
DezaReader* SetDezaReader(DezaReader* reader);

// What a refresh asks of the rest of the archive; the defaults are the real
// ones (tests replace them).
struct DezaHooks {
    // Data blocks waiting for the file-write thread.
    double (*backlog)() = nullptr;
    // Wakes the file-write thread.
    void (*wakeWriter)() = nullptr;
    // Pauses the refresh while the backlog is too long.
    void (*sleep)(uint32_t ms) = nullptr;
    // Stores one aggregate value (VAR::WritePoint).
    int32_t (*store)(VAR* var, uint32_t time, uint16_t status, const KeldaValue* value) = nullptr;
    // Result value type of a code for a source value type (the plug-in).
    int32_t (*resultType)(uint32_t code, int32_t sourceType) = nullptr;
};
DezaHooks SetDezaHooks(const DezaHooks& hooks);

// The first aggregation pass over all variables is complete (set once by the
// aggregation manager).
bool FirstAggregationPassDone();
void SetFirstAggregationPassDone(bool done);

class VarAggrsCollection {
public:
    VarAggrsCollection(int32_t capacity, const DezaPeriod* period, VarDezaPeriodsCollection* owner);
    // Stores the item in the next free slot; false (nothing stored) when full.
    bool Add(VarDeza* item);
    int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
    int32_t Count() const { return count_; }
    VarDeza* At(int32_t i) const { return items_[static_cast<size_t>(i)]; }
    const DezaPeriod* Period() const { return period_; }
    VarDezaPeriodsCollection* Owner() const { return owner_; }

private:
    int32_t count_ = 0;
    std::vector<VarDeza*> items_;
    const DezaPeriod* period_;
    VarDezaPeriodsCollection* owner_;
};

class VarDezaPeriodsCollection {
public:
    VarDezaPeriodsCollection(int32_t capacity, VAR* source);
    bool Add(std::unique_ptr<VarAggrsCollection> item);
    int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
    int32_t Count() const { return count_; }
    VarAggrsCollection* At(int32_t i) const { return items_[static_cast<size_t>(i)].get(); }
    VAR* Source() const { return source_; }
    // End of the current aggregation period of the source.
    uint32_t periodEnd = 0;

private:
    int32_t count_ = 0;
    VAR* source_;
    std::vector<std::unique_ptr<VarAggrsCollection>> items_;
};

class VarDeza : public VAR {
public:
    VarDeza(GrpDeza* group, VAR* source);
    ~VarDeza() override = default;

    // Makes the aggregate variable of source in group: value type from the
    // plug-in, the group's period, registered with the group. 0, or -113.
    static int32_t Create(VAR* source, VarDeza** out, GrpDeza* group);

    // Refreshes the periods [window start, window end) that also lie in
    // [own start, own end): the read status, 3 at the end of the available
    // data, -1 when stopping or the channel was aborted.
    int32_t Refresh(void* channel, DezaRecord* buffer, int32_t capacity, uint32_t windowStart,
                    uint32_t windowEnd, uint32_t ownStart, uint32_t ownEnd);

    static uint32_t RefreshFrom(VarDeza* a);
    static uint32_t RefreshTo(VarDeza* a);
    static uint32_t SourceLimit(VarDeza* a);

    GrpDeza* DezaGroup() const;
    uint32_t PeriodSeconds() const;
    uint32_t Code() const;

    VAR* source = nullptr;
    VAR* base = nullptr;
    VarDeza* companionGood = nullptr;  // code 21 of the same period
    VarDeza* companionBad = nullptr;   // code 22 of the same period
    int32_t refreshCount = 0;
};

// The aggregate variables of the default kind of a variable, from its
// group's aggregate definitions.
void CreateAggregates(VAR* source);
// Forgets the variable's aggregate collections (the aggregate variables
// stay with their groups).
void DeleteAggregates(VAR* source);
// The collections of a variable, or null.
VarDezaPeriodsCollection* AggregatesOf(const VAR* source);

// Nothing to refresh.
bool AggregatesIdle(VAR* var);
// The refresh that an aggregation worker runs for a source.
void RefreshAggregates(VAR* var, void* buffer, int32_t capacity);

// The earliest time of the variable's own data.
uint32_t RefreshStart(VAR* var, int32_t maximumAge, int32_t filePeriods);
// The bound of the stored aggregates of a (0 when none).
uint32_t DezaLimit(VarDeza* a);

}  // namespace kelda
