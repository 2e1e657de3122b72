// The aggregator plug-in. Raw samples are step functions: a sample's value
// holds from its time until the next sample's time (the last one until the
// data horizon). All time arithmetic is in 64-bit file-time ticks, so shares
// and durations are exact for whole-second samples.
#include "aggregator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace aggregator {
namespace {

// Implements an aggregation plug-in: CreateObject hands out one global Api, which looks up the
// codes in kCodes and creates Aggregation objects for count equal intervals from begin. An
// Aggregation is fed either raw samples (AddRawRecords, then EndRawInput) or finer stored records
// with optional good and bad share companions (AddAggregateRecords, then EndAggregateInput).
// GetRecords answers only after an End call has fixed the horizon. Segment and Point, or
// AddStored, fill one Acc per interval, and Result turns an Acc into one DezaRecord. Stop sets a
// shared flag that refuses further input.
struct CodeInfo {
    uint32_t code;
    const char* name;
    const char* alias;  // the second lookup's name
    const char* text1;
    const char* text2;
    bool quality;       // quality-free result; the group's byte property
    bool startSample;   // needs the sample in force at the beginning
};

// Every code the plug-in knows, in the order GetAllAggregates lists them.
const CodeInfo kCodes[] = {
    {kAverage, "Average", "Avg", "Time-weighted average", "Average of the value over time", false, false},
    {kMinimum, "Minimum", "Min", "Minimum", "Smallest value in force", false, false},
    {kMaximum, "Maximum", "Max", "Maximum", "Largest value in force", false, false},
    {kRange, "Range", "Span", "Range", "Maximum minus minimum", false, false},
    {kCount, "Count", "Samples", "Number of samples", "Samples stored in the interval", false, false},
    {kBadDuration, "BadDuration", "TBad", "Duration without good quality", "Seconds of the interval without good quality", true, false},
    {kGoodShare, "QGood", "GoodShare", "Share of good quality", "Part of the interval with good quality", true, false},
    {kBadShare, "QBad", "BadShare", "Share of bad quality", "Part of the interval with bad quality or no data", true, false},
    {kUncertainShare, "QUncertain", "UncertainShare", "Share of uncertain quality", "Part of the interval with uncertain quality", true, false},
    {kFirst, "First", "Start", "Value at the start", "Value in force at the start of the interval", false, true},
    {kOnShare, "OnShare", "On", "Share of time on", "Part of the interval with a value other than 0", false, true},
    {kOffShare, "OffShare", "Off", "Share of time off", "Part of the interval with the value 0", false, true},
    {kLast, "Last", "End", "Value at the end", "Value in force at the end of the interval", false, true},
};
// Range's source codes in the order ComputeDependent reads them: src[0] the minimum, src[1] the
// maximum.
constexpr uint32_t kRangeMembers[] = {kMinimum, kMaximum};

// Linear search of kCodes. An unknown code gives nullptr, which the name and text lookups turn
// into 0 or an empty string.
const CodeInfo* Find(uint32_t code) {
    for (const auto& c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// Case-insensitive match of whole names, byte by byte: "avg" matches "Avg", but "Av" does not,
// since both strings must end together. A null name never matches.
bool SameName(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == 0 && *b == 0;
}

constexpr uint8_t kGood = 0xC0;
constexpr uint8_t kUncertain = 0x40;
constexpr uint8_t kBad = 0x00;
// Read results of a raw record other than a stored sample (0).
constexpr uint16_t kReadEnd = 3;  // the archive's end
constexpr uint16_t kReadGap = 4;  // a break: no value from its time on

// No value in force (a gap record's stretch): counts as bad time, and First
// and Last there have no value rather than a bad 0.
constexpr uint8_t kNone = 0xFF;

// Quality class of a status byte: 0xC0 good, 0x40 uncertain, everything
// else bad.
uint8_t ClassOf(uint32_t status) {
    // Only the top two bits count: 0xC3 gives good, 0x40 uncertain, and 0x80 falls to bad like any
    // other pattern.
    uint32_t q = status & 0xC0;
    return q == kGood ? kGood : q == kUncertain ? kUncertain : kBad;
}
// Orders classes so the worse one can be picked: good 2, uncertain 1, bad and kNone 0.
int Rank(uint8_t q) { return q == kGood ? 2 : q == kUncertain ? 1 : 0; }
// kNone, like bad, is not usable, so a gap stretch adds neither to the average nor to min and max.
bool Usable(uint8_t q) { return q == kGood || q == kUncertain; }

// Types 6 and 13 read the double member, type 0 gives 0, and every other type converts the integer
// member.
double ValueOf(const DezaRawRecord& r, int32_t type) {
    switch (type) {
        case 6:
        case 13: return r.value.d;
        case 0: return 0.0;
        default: return static_cast<double>(r.value.i);
    }
}

// Archive seconds 0 means no time and stays 0 instead of becoming the 1980 base.
uint64_t FileTimeOf(uint32_t archiveSeconds) {
    return archiveSeconds == 0 ? 0 : archiveSeconds * kTicksPerSecond + kFileTimeOf1980;
}
// Any file time at or before the base maps to 0, the same no-time value.
uint32_t ArchiveSecondsOf(uint64_t fileTime) {
    return fileTime <= kFileTimeOf1980 ? 0 : static_cast<uint32_t>((fileTime - kFileTimeOf1980) / kTicksPerSecond);
}

// Process-wide state shared by every aggregation, held in atomics so it can be set while
// aggregations run.
std::atomic<AggregatorLogFn> g_log{nullptr};
std::atomic<AggregatorLogFn> g_log2{nullptr};
// Set by Stop and cleared by CreateObject. While it is set, AddRawRecords and AddAggregateRecords
// return -1.
std::atomic<bool> g_stopped{false};

// Drops the text when no callback is set.
void Log(int32_t level, const std::string& text) {
    if (AggregatorLogFn f = g_log.load()) f(level, text.c_str());
}

// Everything one interval gathers. Ticks are file-time units.
struct Acc {
    double integral = 0.0;     // value x seconds over the time with a usable value
    uint64_t validTicks = 0;   // good + uncertain time (the average's weight)
    uint64_t goodTicks = 0;
    uint64_t uncertainTicks = 0;
    uint64_t badTicks = 0;     // bad time that had a sample (unknown time is added later)
    uint64_t onTicks = 0;
    uint64_t offTicks = 0;
    double badDuration = 0.0;  // from stored durations (seconds)
    double goodWeighted = 0.0, badWeighted = 0.0;  // stored shares x seconds
    double shareSum = 0.0;     // the requested share code's values x seconds
    double min = 0.0, max = 0.0;
    bool hasMinMax = false;
    // Raw input: stored samples counted by Point. Stored input: the sum of the records' own
    // values.
    double count = 0.0;
    double first = 0.0, last = 0.0;
    // Class of the first and last value, or kNone when no value was in force; Result then reports
    // no value.
    uint8_t firstQ = kBad, lastQ = kBad;
    bool hasFirst = false, hasLast = false;
    bool incomplete = false;   // a stored record used was incomplete
    uint8_t worst = kGood;     // worst quality of stored records with a value
    bool anyValue = false;     // stored records: some record had a value
    bool shares = false;       // stored records came with share companions
};

// One request: begin_ and interval_ in ticks, count_ intervals and the requested codes. For raw
// input, the previous sample (havePrev_, prevTime_, prevValue_, prevQ_) is kept across
// AddRawRecords calls, so a step spanning two batches is spread when its end arrives.
class Aggregation final : public IAggregation {
public:
    Aggregation(uint64_t begin, uint64_t interval, int32_t count, uint32_t n, const uint32_t* codes)
        : begin_(begin), interval_(interval), count_(std::max(count, 0)) {
        for (uint32_t i = 0; codes != nullptr && i < n; ++i) codes_.push_back(codes[i]);
        // With a zero interval no Acc exists and every input call returns -1, so the index
        // arithmetic never divides by zero.
        if (interval_ != 0) acc_.resize(static_cast<size_t>(count_));
    }

    void Release() override { delete this; }
    void Reserved1() override {}
    void Reserved8() override {}
    void Reserved9() override {}
    void Reserved10() override {}
    void Reserved14() override {}
    void Reserved16() override {}

    int32_t AddRawRecords(const DezaRawRecord* records, int32_t count, int32_t valueType,
                          bool last) override {
        if (g_stopped.load() || interval_ == 0) return -1;
        for (int32_t i = 0; records != nullptr && i < count; ++i) {
            const DezaRawRecord& r = records[i];
            uint64_t t = FileTimeOf(r.time);
            // A record older than the previous one is skipped without moving prevTime_, so the
            // running step goes on to the next in-order record.
            if (havePrev_ && t < prevTime_) continue;  // out of order: ignored
            // The previous value held from its time up to this record's time. Spreading it before
            // the new record keeps the steps in time order.
            if (havePrev_) Segment(prevTime_, t, prevValue_, prevQ_);
            // A gap record holds no value up to the next sample; the
            // archive's end record only ends the step before it.
            const uint8_t q = r.result == kReadGap ? kNone : ClassOf(r.status);
            const double v = q == kNone ? 0.0 : ValueOf(r, valueType);
            // A gap record still marks First and Last as kNone at its instant, but only a stored
            // sample adds to Count.
            if (r.result != kReadEnd) Point(t, v, q, r.result == 0);
            havePrev_ = true;
            prevTime_ = t;
            prevValue_ = v;
            prevQ_ = q;
        }
        // Kept for the End call: true means the archive's end was reached, so the data stop at the
        // last record.
        lastFlag_ = last;
        return 0;
    }

    int32_t AddAggregateRecords(const DezaRecord* main, const DezaRecord* good,
                                const DezaRecord* bad, int32_t count, int32_t period,
                                int32_t, bool last) override {
        if (g_stopped.load() || interval_ == 0) return -1;
        fromAggregates_ = true;
        // Period in ticks; a zero or negative period makes every record skipped.
        const uint64_t p = static_cast<uint64_t>(std::max(period, 0)) * kTicksPerSecond;
        for (int32_t j = 0; main != nullptr && j < count; ++j) {
            uint64_t t = FileTimeOf(main[j].time);
            if (t < begin_ || p == 0) continue;
            // covered_ keeps the latest end reached by any stored record, even past the range, to
            // bound the horizon when the archive ended.
            covered_ = std::max(covered_, t + p);
            // A record belongs wholly to the interval its start falls in. E.g. begin 0, interval
            // 3600 s: a 60 s record at 7260 s goes to interval 2, not at its start.
            size_t k = static_cast<size_t>((t - begin_) / interval_);
            if (k >= acc_.size()) continue;
            // atStart marks a record that begins exactly where interval k begins, the only kind
            // that may set First.
            AddStored(acc_[k], t == begin_ + k * interval_, main[j], good ? &good[j] : nullptr,
                      bad ? &bad[j] : nullptr, static_cast<double>(period));
        }
        lastFlag_ = last;
        return 0;
    }

    // Thresholds for QualityByShares. Both default to 1.0, so without this call an interval is
    // good only when all of it is good.
    void SetQualityLimits(double goodLimit, double badLimit) override {
        goodLimit_ = goodLimit;
        badLimit_ = badLimit;
    }

    int32_t EndRawInput() override {
        if (interval_ == 0) return -1;
        const uint64_t end = begin_ + interval_ * static_cast<uint64_t>(count_);
        if (!havePrev_) {
            // No samples at all: when the archive ended there is no data (horizon 0). Otherwise
            // the whole range is known time with no value, and Result reports it as bad.
            horizon_ = lastFlag_ ? 0 : end;
        } else {
            // Without the archive's end the data go on past the range: the
            // last sample holds to its end.
            horizon_ = lastFlag_ ? prevTime_ : std::max(prevTime_, end);
            // Only the tail after the last sample is added here; every earlier step was spread as
            // records arrived. E.g. last sample at 50 s of a 0–100 s range: with the end flag
            // nothing is added, without it the value holds to 100 s.
            if (horizon_ > prevTime_) Segment(prevTime_, horizon_, prevValue_, prevQ_);
        }
        ended_ = true;
        // Level 4 message only when diagnostics are switched on.
        if (diag_) Log(4, "Aggregation of " + std::to_string(count_) + " intervals ended");
        return 0;
    }

    int32_t EndAggregateInput() override {
        if (interval_ == 0) return -1;
        const uint64_t end = begin_ + interval_ * static_cast<uint64_t>(count_);
        // After the archive's end, known time stops where the last stored period ends, or at the
        // range end if that comes sooner.
        horizon_ = lastFlag_ ? std::min(covered_, end) : end;
        ended_ = true;
        return 0;
    }

    // Position of the code in the requested list, or -1; GetRecords answers only for requested
    // codes.
    int32_t IndexOfAggregate(uint32_t code) override {
        for (size_t i = 0; i < codes_.size(); ++i)
            if (codes_[i] == code) return static_cast<int32_t>(i);
        return -1;
    }
    uint64_t GetBeginTime() override { return begin_; }
    uint64_t GetInterval() override { return interval_; }
    int32_t GetCount() override { return count_; }

    void SetStartSample(const DezaStartSample* s) override {
        // Taken only before the first raw record, and only with a nonzero time at or before
        // begin_, compared in ticks as given. It then stands as the previous sample, so the first
        // Segment carries its value from begin_ on.
        if (s == nullptr || s->time == 0 || havePrev_) return;
        uint64_t t = static_cast<uint64_t>(s->time);
        if (t > begin_) return;
        havePrev_ = true;
        prevTime_ = t;
        prevValue_ = s->value;
        prevQ_ = ClassOf(s->status);
    }
    void SetDiagnostics(int32_t on) override { diag_ = on != 0; }

    int32_t GetRecords(DezaRecord* buffer, uint32_t code, int32_t first, int32_t n) override {
        if (buffer == nullptr || first < 0 || n <= 0 || !ended_ || IndexOfAggregate(code) < 0)
            return 0;
        // E.g. 5 intervals available, first 3, n 10: records for intervals 3 and 4 are written and
        // 2 returned. A first of 5 or more gives 0.
        int32_t avail = Available();
        int32_t c = std::min(n, avail - first);
        for (int32_t i = 0; i < c; ++i) buffer[i] = Result(code, static_cast<size_t>(first + i));
        return std::max(c, 0);
    }

private:
    // Intervals with something to say: those that start before the horizon
    // (raw input: up to and including the horizon's own instant).
    int32_t Available() const {
        // From aggregates, a horizon exactly on an interval start leaves that interval out; raw
        // input keeps it for the sample at that instant. E.g. begin 0, interval 10 s, horizon 20
        // s: two intervals from aggregates, three from raw. Horizon 25 s gives three either way.
        if (interval_ == 0 || horizon_ < begin_ || (fromAggregates_ && horizon_ == begin_)) return 0;
        uint64_t k = (horizon_ - begin_) / interval_;
        if (fromAggregates_ && (horizon_ - begin_) % interval_ == 0) --k;
        return static_cast<int32_t>(std::min<uint64_t>(k + 1, static_cast<uint64_t>(count_)));
    }

    // Spreads the step [a, b) of one held value over the intervals it meets.
    void Segment(uint64_t a, uint64_t b, double v, uint8_t q) {
        const uint64_t end = begin_ + interval_ * static_cast<uint64_t>(count_);
        a = std::max(a, begin_);
        b = std::min(b, end);
        // E.g. intervals of 10 s from 0, step [5 s, 25 s): interval 0 gets 5 s, interval 1 all 10
        // s and its First, interval 2 the first 5 s and its First.
        while (a < b) {
            size_t k = static_cast<size_t>((a - begin_) / interval_);
            uint64_t kEnd = begin_ + (k + 1) * interval_;
            uint64_t stop = std::min(b, kEnd);
            uint64_t dt = stop - a;
            Acc& x = acc_[k];
            // First comes only from a step that reaches the interval's start.
            if (a == kEnd - interval_ && !x.hasFirst) {
                x.first = v;
                x.firstQ = q;
                x.hasFirst = true;
            }
            // Each step overwrites Last, so after all steps it holds the value in force at the
            // interval's end.
            x.last = v;
            x.lastQ = q;
            x.hasLast = true;
            // Bad and kNone time only add to badTicks; they take no part in the average, on/off
            // time or min/max.
            if (!Usable(q)) {
                x.badTicks += dt;
            } else {
                (q == kGood ? x.goodTicks : x.uncertainTicks) += dt;
                x.validTicks += dt;
                // Integral in value x seconds, so the average divides by validTicks converted to
                // seconds.
                x.integral += v * (static_cast<double>(dt) / static_cast<double>(kTicksPerSecond));
                (v != 0.0 ? x.onTicks : x.offTicks) += dt;
                MinMax(x, v);
            }
            a = stop;
        }
    }

    // The record is in force at its own instant even when nothing follows it.
    // Only a stored sample (read result 0) counts: a gap record (4) or the
    // archive's end (3) only bounds the step before it.
    void Point(uint64_t t, double v, uint8_t q, bool sample) {
        // Records outside the range add nothing here; their steps are still spread by Segment.
        if (t < begin_) return;
        size_t k = static_cast<size_t>((t - begin_) / interval_);
        if (k >= acc_.size()) return;
        Acc& x = acc_[k];
        if (sample) x.count += 1.0;
        // A record exactly on an interval start gives First, unless a step reaching that start
        // already set it.
        if (t == begin_ + k * interval_ && !x.hasFirst) {
            x.first = v;
            x.firstQ = q;
            x.hasFirst = true;
        }
        x.last = v;
        x.lastQ = q;
        x.hasLast = true;
        if (Usable(q)) MinMax(x, v);
    }

    // The first usable value sets both ends; later ones widen them.
    static void MinMax(Acc& x, double v) {
        if (!x.hasMinMax) {
            x.min = x.max = v;
            x.hasMinMax = true;
        } else {
            x.min = std::min(x.min, v);
            x.max = std::max(x.max, v);
        }
    }

    // One stored record of a finer period: weights are the seconds it covers.
    void AddStored(Acc& x, bool atStart, const DezaRecord& m, const DezaRecord* g,
                   const DezaRecord* b, double p) {
        // Every stored record adds its share weights; only records with a value add to the
        // average, min/max, Count, First and Last. codes_[0] alone decides what badDuration and
        // shareSum are summed for.
        const bool value = (m.status & kStatusNoValue) == 0;
        if ((m.status & kStatusIncomplete) != 0) x.incomplete = true;
        const uint32_t code = codes_.empty() ? 0 : codes_[0];
        const bool hasG = g != nullptr && (g->status & kStatusNoValue) == 0;
        const bool hasB = b != nullptr && (b->status & kStatusNoValue) == 0;
        if (g != nullptr || b != nullptr) x.shares = true;
        // Missing shares: a record with a value counts by its own quality.
        const uint8_t q = ClassOf(m.status);
        // Without a companion, the good share is 1 for a good record with a value, else 0. The bad
        // share is 0 for a good or uncertain record with a value, else 1.
        double gs = hasG ? g->value : (value && q == kGood ? 1.0 : 0.0);
        double bs = hasB ? b->value : (value && q != kBad ? 0.0 : 1.0);
        x.goodWeighted += gs * p;
        x.badWeighted += bs * p;
        const bool share = code == kGoodShare || code == kBadShare || code == kUncertainShare ||
                           code == kOnShare || code == kOffShare;
        // A record without a value counts its whole period as bad duration.
        if (code == kBadDuration) x.badDuration += value ? m.value : p;  // missing: all of it
        if (!value) {
            if (code == kBadShare) x.shareSum += p;  // a missing bad share counts as 1
            // No value at this finer period's end: none in force at the end
            // of the coarser one, unless a later finer period brings one.
            x.lastQ = kNone;
            x.hasLast = true;
            return;
        }
        x.anyValue = true;
        if (Rank(q) < Rank(x.worst)) x.worst = q;
        // Weight is the record's non-bad seconds: a 60 s record with bad share 0.25 adds value x
        // 45 to the integral and 45 s to validTicks.
        const double w = std::max(0.0, 1.0 - bs) * p;
        x.integral += m.value * w;
        x.validTicks += static_cast<uint64_t>(std::llround(w * static_cast<double>(kTicksPerSecond)));
        MinMax(x, m.value);
        // Count records are summed, so a coarse Count is the samples of all its finer periods.
        x.count += m.value;
        if (share) x.shareSum += m.value * p;
        if (atStart && !x.hasFirst) {
            x.first = m.value;
            x.firstQ = q;
            x.hasFirst = true;
        }
        x.last = m.value;
        x.lastQ = q;
        x.hasLast = true;
    }

    // Good wins if its share reaches goodLimit_, then bad if its share reaches badLimit_; anything
    // between is uncertain.
    uint8_t QualityByShares(double g, double b) const {
        if (g >= goodLimit_) return kGood;
        if (b >= badLimit_) return kBad;
        return kUncertain;
    }

    // Known time is the part of the interval before the horizon. An interval ending after the
    // horizon, or holding an incomplete stored record, is flagged incomplete.
    DezaRecord Result(uint32_t code, size_t k) const {
        const Acc& x = acc_[k];
        const uint64_t start = begin_ + k * interval_;
        const uint64_t end = start + interval_;
        const bool complete = end <= horizon_ && !x.incomplete;
        // E.g. interval 100–110 s with horizon 104 s: known is 4 s.
        const uint64_t known = std::min(end, horizon_) - std::min(start, horizon_);
        const double d = static_cast<double>(known) / static_cast<double>(kTicksPerSecond);
        DezaRecord r{ArchiveSecondsOf(start), 0.0, kStatusUtc};
        if (!complete) r.status |= kStatusIncomplete;
        bool has = false;
        uint8_t q = kBad;
        if (fromAggregates_) {
            double g = d > 0 ? x.goodWeighted / d : 0.0;
            double b = d > 0 ? x.badWeighted / d : 1.0;
            // Without companions, the quality is the worst class among records with a value.
            q = x.shares ? QualityByShares(g, b) : x.worst;
            switch (code) {
                case kAverage: has = x.validTicks > 0; if (has) r.value = x.integral / (static_cast<double>(x.validTicks) / kTicksPerSecond); break;
                case kMinimum: has = x.hasMinMax; r.value = x.min; break;
                case kMaximum: has = x.hasMinMax; r.value = x.max; break;
                case kRange: has = x.hasMinMax; r.value = x.max - x.min; break;
                case kCount: has = x.anyValue; r.value = x.count; break;
                // Quality codes report good quality themselves, since their value describes the
                // quality.
                case kBadDuration: has = d > 0; r.value = x.badDuration; q = kGood; break;
                case kGoodShare:
                case kUncertainShare:
                // shareSum holds the first requested code's weighted values, divided here by the
                // known seconds.
                case kBadShare: has = d > 0; r.value = d > 0 ? x.shareSum / d : 0.0; q = kGood; break;
                case kFirst: has = x.hasFirst && x.firstQ != kNone; r.value = x.first; q = x.firstQ; break;
                case kLast: has = x.hasLast && x.lastQ != kNone; r.value = x.last; q = x.lastQ; break;
                case kOnShare:
                case kOffShare: has = x.anyValue && d > 0; r.value = d > 0 ? x.shareSum / d : 0.0; break;
                default: break;
            }
        } else {
            // Known time that no step covered counts as bad: known 10 s with good 6 s and bad 1 s
            // leaves 3 s unknown, so the bad share is 0.4 and the good share 0.6.
            const uint64_t unknown = known - std::min(known, x.goodTicks + x.uncertainTicks + x.badTicks);
            const double kd = static_cast<double>(known);
            double g = known ? static_cast<double>(x.goodTicks) / kd : 0.0;
            double b = known ? static_cast<double>(x.badTicks + unknown) / kd : 1.0;
            // With no known time, the quality is uncertain if some usable value was seen at its
            // instant, else bad.
            q = known ? QualityByShares(g, b) : (x.hasMinMax ? kUncertain : kBad);
            switch (code) {
                case kAverage:
                    has = x.validTicks > 0;
                    if (has) r.value = x.integral / (static_cast<double>(x.validTicks) / kTicksPerSecond);
                    break;
                case kMinimum: has = x.hasMinMax; r.value = x.min; break;
                case kMaximum: has = x.hasMinMax; r.value = x.max; break;
                case kRange: has = x.hasMinMax; r.value = x.max - x.min; break;
                // For raw input Count always has a value: 0 when no sample fell in the interval.
                case kCount: has = true; r.value = x.count; break;
                case kBadDuration:
                    has = known > 0;
                    // Everything not good counts as bad duration, uncertain time included.
                    r.value = static_cast<double>(known - std::min(known, x.goodTicks)) / kTicksPerSecond;
                    q = kGood;
                    break;
                case kGoodShare: has = known > 0; r.value = g; q = kGood; break;
                case kBadShare: has = known > 0; r.value = b; q = kGood; break;
                case kUncertainShare:
                    has = known > 0;
                    r.value = known ? static_cast<double>(x.uncertainTicks) / kd : 0.0;
                    q = kGood;
                    break;
                case kFirst: has = x.hasFirst && x.firstQ != kNone; r.value = x.first; q = x.firstQ; break;
                case kLast: has = x.hasLast && x.lastQ != kNone; r.value = x.last; q = x.lastQ; break;
                // On and off shares divide by all known time, so with bad time present they add up
                // to less than 1.
                case kOnShare: has = known > 0 && x.validTicks > 0; r.value = static_cast<double>(x.onTicks) / kd; break;
                case kOffShare: has = known > 0 && x.validTicks > 0; r.value = static_cast<double>(x.offTicks) / kd; break;
                default: break;
            }
        }
        // No value overrides the computed quality with bad and forces the value to 0.
        if (!has) {
            r.value = 0.0;
            r.status |= kStatusNoValue;
            q = kBad;
        }
        // The quality class is ORed in beside the UTC and flag bits set above.
        r.status |= q;
        return r;
    }

    uint64_t begin_, interval_;
    int32_t count_;
    std::vector<uint32_t> codes_;
    std::vector<Acc> acc_;
    double goodLimit_ = 1.0, badLimit_ = 1.0;
    bool diag_ = false;
    bool havePrev_ = false;
    uint64_t prevTime_ = 0;
    double prevValue_ = 0.0;
    uint8_t prevQ_ = kBad;
    bool lastFlag_ = false;
    bool ended_ = false;
    bool fromAggregates_ = false;
    uint64_t covered_ = 0;
    uint64_t horizon_ = 0;
};

class Api final : public IAggregatorApi {
public:
    void Release() override {}  // the one global object lives with the library
    // The major and minor outputs are fixed at 1 and 0. The return packs kVersionMajor into the
    // top byte and the minor into the next byte; the minor becomes 12 when
    // KELDA_AGGREGATOR_VERSION is exactly "1.12".
    uint32_t GetVersion(uint32_t* major, uint32_t* minor, void*) override {
        uint32_t m = kVersionMinor;
        const char* v = std::getenv("KELDA_AGGREGATOR_VERSION");
        if (v != nullptr && std::strcmp(v, "1.12") == 0) m = 12;
        if (major) *major = 1;
        if (minor) *minor = 0;
        return (kVersionMajor << 24) | (m << 16);
    }
    void SetModuleHandle(void* module) override { module_.store(module); }
    void* GetModuleHandle() override { return module_.load(); }
    IAggregation* CreateAggregation(uint64_t begin, uint64_t interval, int32_t count,
                                    uint32_t codeCount, const uint32_t* codes) override {
        // Allocation failure gives nullptr instead of an exception; the caller frees the object
        // with Release.
        try {
            return new Aggregation(begin, interval, count, codeCount, codes);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    // Names and aliases resolve case-insensitively; an unknown name gives 0.
    uint32_t GetAggregateCode(const char* name) override { return ByName(&CodeInfo::name, name); }
    const char* GetAggregateName(uint32_t code) override { return Text(code, &CodeInfo::name); }
    uint32_t GetAggregateCodeAgain(const char* name) override { return ByName(&CodeInfo::alias, name); }
    const char* GetAggregateText1(uint32_t code) override { return Text(code, &CodeInfo::text1); }
    bool IsQualityAggregate(uint32_t code) override {
        const CodeInfo* c = Find(code);
        return c != nullptr && c->quality;
    }
    int32_t GetResultType(uint32_t code, int32_t sourceType) override {
        switch (code) {
            case kMinimum:
            case kMaximum:
            case kFirst:
            case kLast:
            // These keep the source type; a source of type 0 yields 13.
            case kRange: return sourceType == 0 ? 13 : sourceType;
            case kCount: return 5;
            // Other known codes give 13, unknown codes 0.
            default: return Find(code) ? 13 : 0;
        }
    }
    // Only Range is built from other aggregates, its two members; every other code reports none.
    int32_t GetSourceAggregates(uint32_t code, const uint32_t** codes) override {
        if (code != kRange) {
            if (codes) *codes = nullptr;
            return 0;
        }
        if (codes) *codes = kRangeMembers;
        return 2;
    }
    void ComputeDependent(uint32_t code, DezaRecord* dst, const DezaRecord* const* src, int32_t n,
                          uint32_t) override {
        if (dst == nullptr || src == nullptr || src[0] == nullptr || src[1] == nullptr) return;
        for (int32_t i = 0; i < n; ++i) {
            const DezaRecord& lo = src[0][i];
            const DezaRecord& hi = src[1][i];
            // Keeps the flag bits above the low byte from either source; the quality byte is set
            // below.
            DezaRecord r{lo.time, 0.0, (lo.status | hi.status) & ~0xFFu};
            const bool value = code == kRange && ((lo.status | hi.status) & kStatusNoValue) == 0;
            if (value) {
                r.value = hi.value - lo.value;
                uint8_t a = ClassOf(lo.status), b = ClassOf(hi.status);
                // The worse of the two qualities.
                r.status |= Rank(a) < Rank(b) ? a : b;
            } else {
                r.status |= kStatusNoValue;
            }
            dst[i] = r;
        }
    }
    void SetLogCallback(AggregatorLogFn log) override { g_log.store(log); }
    void SetLogCallback2(AggregatorLogFn log) override { g_log2.store(log); }
    int32_t GetAllAggregates(const uint32_t** codes) override {
        // Built once on the first call; the pointer handed out stays valid for the life of the
        // process.
        static const std::vector<uint32_t> all = [] {
            std::vector<uint32_t> v;
            for (const auto& c : kCodes) v.push_back(c.code);
            return v;
        }();
        if (codes) *codes = all.data();
        return static_cast<int32_t>(all.size());
    }
    uint8_t GetProperty2(uint32_t code) override {
        const CodeInfo* c = Find(code);
        // 1 for the codes that need the sample in force at the range start, which SetStartSample
        // supplies.
        return c != nullptr && c->startSample ? 1 : 0;
    }
    const char* GetAggregateText2(uint32_t code) override { return Text(code, &CodeInfo::text2); }
    // A known code maps to itself, anything else to 0.
    uint32_t GetProperty3(uint32_t code) override { return Find(code) ? code : 0; }
    // Affects every aggregation at once, since the flag is global.
    void Stop() override { g_stopped.store(true); }

private:
    // The member pointer picks the name column or the alias column of kCodes.
    static uint32_t ByName(const char* CodeInfo::*field, const char* name) {
        for (const auto& c : kCodes)
            if (SameName(c.*field, name)) return c.code;
        return 0;
    }
    static const char* Text(uint32_t code, const char* CodeInfo::*field) {
        const CodeInfo* c = Find(code);
        return c ? c->*field : "";
    }

    std::atomic<void*> module_{nullptr};
};

}  // namespace
}  // namespace aggregator

// Exported entry point: returns the one static Api only for the name "IAggregatorApi", else
// nullptr.
extern "C" __attribute__((visibility("default"))) void* CreateObject(const char* name) {
    static aggregator::Api api;
    if (name == nullptr || std::strcmp(name, "IAggregatorApi") != 0) return nullptr;
    aggregator::g_stopped.store(false);  // a new load starts work afresh
    return static_cast<aggregator::IAggregatorApi*>(&api);
}
