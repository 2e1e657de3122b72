/*
 * Builds and binds the aggregate definitions. A DezaDefTable is filled from raw period and kind
 * arrays by its constructor and AddTypes. CreateAggregates then makes one DezaPeriod per period,
 * each holding one DezaAggregate per listed kind, so AddTypes must run before it. BindAll asks a
 * DezaGroupHost to check each entry's group and to create a group for every aggregate.
 */
#include "variables/Aggrlists.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "variables/IniErrSink.h"

namespace kelda {

// Picks the largest whole unit. 90 gives s90, 900 gives m15, and 7200 gives h2, since its 120
// minutes divide by 60.
std::string DezaPeriodName(int32_t seconds) {
    if (seconds % 60 != 0) return "s" + std::to_string(seconds);
    const int32_t minutes = seconds / 60;
    if (minutes % 60 == 0) return "h" + std::to_string(minutes / 60);
    return "m" + std::to_string(minutes);
}

DezaPeriod::DezaPeriod(DezaDefTable* table, int32_t index) : table_(table), index_(index) {
    seconds_ = table->PeriodSeconds(index);
    kind_ = table->PeriodKind(index);
    parameter_ = table->PeriodParameter(index);
    retentionDays_ = table->PeriodRetentionDays(index);
    span_ = table->PeriodSpan(index);
    name_ = DezaPeriodName(seconds_);
}

DezaDefTable::DezaDefTable(int32_t n, const int32_t* periods, const uint8_t* kinds,
                           const uint32_t* parameters, const uint32_t* retentionDays,
                           int32_t longestSpan) {
    // Each round picks the smallest length above the last one taken, so lengths of 0 or less are
    // never picked and duplicates are skipped. The comparison is strict, so among equal lengths
    // the lowest index wins. Periods {900, 60, 900, 0} yield 60, then 900 from index 0.
    int32_t last = 0;
    for (int32_t round = 0; round < n; ++round) {
        int32_t pick = -1;
        for (int32_t i = 0; i < n; ++i) {
            if (periods[i] > last && (pick < 0 || periods[i] < periods[pick])) pick = i;
        }
        // No length above the last one remains, which happens early when there were duplicates or
        // non-positive lengths.
        if (pick < 0) break;
        last = periods[pick];
        seconds_.push_back(periods[pick]);
        kinds_.push_back(kinds[pick]);
        parameters_.push_back(parameters[pick]);
        retentionDays_.push_back(retentionDays[pick]);
        // Days can be as large as 0xFFFFFFFF ("not given"): multiply in 64 bits.
        const int64_t span = int64_t{retentionDays[pick]} * 86400;
        // With longestSpan 86400, 2 days give 172800 and fall back to 86400; 0 days give 0 and
        // also fall back.
        spans_.push_back(span >= 1 && span < longestSpan ? static_cast<int32_t>(span)
                                                         : longestSpan);
    }
}

void DezaDefTable::AddTypes(int32_t n, const std::string* names, const uint32_t* codes) {
    typeNames_.clear();
    typeCodes_.clear();
    auto add = [this](const std::string& name, uint32_t code) {
        if (FindType(code) >= 0) return;
        typeNames_.push_back(name);
        typeCodes_.push_back(code);
    };
    // Codes 21 and 22 are placed first when present, and the add lambda skips them in the full
    // pass below. Codes {5, 22, 21, 5} give 21, 22, 5.
    for (uint32_t first : {21u, 22u}) {
        for (int32_t i = 0; i < n; ++i) {
            if (codes[i] == first) {
                add(names[i], codes[i]);
                break;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i)
        add(names[i], codes[i]);
}

int32_t DezaDefTable::FindType(uint32_t code) const {
    const auto it = std::find(typeCodes_.begin(), typeCodes_.end(), code);
    return it == typeCodes_.end() ? -1 : static_cast<int32_t>(it - typeCodes_.begin());
}

void DezaDefTable::CreateAggregates() {
    periods_.clear();
    for (int32_t p = 0; p < PeriodCount(); ++p) {
        // Each DezaPeriod lives on the heap, so the period pointer stored in its aggregates stays
        // valid as periods_ grows.
        auto period = std::make_unique<DezaPeriod>(this, p);
        for (int32_t k = 0; k < TypeCount(); ++k) {
            DezaAggregate a;
            a.name = typeNames_[static_cast<size_t>(k)];
            a.typeCode = typeCodes_[static_cast<size_t>(k)];
            a.kindIndex = k;
            a.period = period.get();
            period->aggregates_.push_back(std::move(a));
        }
        periods_.push_back(std::move(period));
    }
}

void DezaRes::BindGroup(DezaGroupHost& host) {
    group_ = host.FindGroup(groupName_);
    // The group is looked up even for an entry without periods, but only entries with periods are
    // checked and reported.
    if (PeriodCount() < 1) return;
    // The checks stop at the first refusal, so a refused group is neither linked nor given
    // aggregate groups.
    if (group_ == nullptr) {
        ReportIniErr(kMsgNoRawArchivesForAggr, platform::Utf8ToUtf16(groupName_));
        return;
    }
    if (host.CannotAggregate(group_)) {
        ReportIniErr(kMsgNetArchivesNotAggr, platform::Utf8ToUtf16(groupName_));
        return;
    }
    if (!host.HasFileGroup(groupName_)) {
        ReportIniErr(kMsgNoStandardArchivesForAggr, platform::Utf8ToUtf16(groupName_));
        return;
    }
    host.LinkGroup(group_, *this);
    for (int32_t p = 0; p < table_->Count(); ++p) {
        DezaPeriod& period = table_->Period(p);
        for (int32_t a = 0; a < period.Count(); ++a) {
            DezaAggregate& agg = period.Aggregate(a);
            agg.group = host.MakeAggregateGroup(group_, agg);
        }
    }
}

DezaRes& DezaResCollection::Get(std::string_view groupName) {
    // The key is upper-cased, so "abc" and "ABC" share one entry, which keeps the name as first
    // given.
    std::string key = platform::UpperCaseUtf8(groupName);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        it = entries_.emplace(std::move(key), std::make_unique<DezaRes>(groupName)).first;
    }
    return *it->second;
}

void DezaResCollection::BindAll(DezaGroupHost& host) {
    for (auto& entry : entries_)
        entry.second->BindGroup(host);
}

DezaResCollection& DezaResCollection::Instance() {
    static DezaResCollection collection;
    return collection;
}

}  // namespace kelda
