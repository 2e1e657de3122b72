// Aggregates read from stored aggregate variables: raw samples written
// through the write path, minute aggregates stored by the aggregate refresh
// (or by hand), read back through the exported aggregate read, and compared
// with what the samples given to the writer hold, worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ReadFixture.h"
#include "StepAggregates.h"
#include "api/DezaArc.h"
#include "api/DezaChanSource.h"
#include "engine/Aggregatorlink.h"
#include "hostlibs/HostLibPaths.h"
#include "include/kelda.h"
#include "variables/Aggrlists.h"
#include "variables/Grp.h"
#include "variables/VarDeza.h"

namespace read_test {
namespace {

using kelda::DezaRecord;
using kelda::VarDeza;

constexpr uint32_t kAvg = aggregator::kAverage, kMin = aggregator::kMinimum,
                   kMax = aggregator::kMaximum, kRange = aggregator::kRange,
                   kCount = aggregator::kCount, kGood = aggregator::kGoodShare;

constexpr uint32_t kStep = 10;
// The stored minute averages carry the rounding of their own division.
constexpr double kAvgTolerance = 1e-9;

int32_t PluginResultType(uint32_t code, int32_t sourceType) {
    return kelda::AggregatorApi()->GetResultType(code, sourceType);
}

// A record's value (the records are packed: no reference to the field).
double V(const DezaRecord& r) {
    return r.value;
}

// What one interval of step samples holds, worked out from the samples.
struct Expect {
    double min = 0, max = 0, avg = 0;
    int count = 0;
};

class DezaArcTest : public ReadFixture {
protected:
    void SetUp() override {
        ReadFixture::SetUp();
        AddHostLibDirs();
        ASSERT_TRUE(kelda::StartAggregator());
        // Stored aggregates pass through the plug-in's result types (the count
        // is stored as an integer).
        kelda::DezaHooks hooks;
        hooks.resultType = &PluginResultType;
        previousHooks_ = kelda::SetDezaHooks(hooks);
    }
    void TearDown() override {
        for (CHAN* c : open_)
            kelda::ChanClose(c);
        open_.clear();
        if (source != nullptr) kelda::DeleteAggregates(source);
        ReadFixture::TearDown();
        kelda::SetDezaHooks(previousHooks_);
        kelda::StopAggregator();
    }

    // A raw group storing UTC times with aggregates of the named codes over
    // the periods, and its variable "Level" with its aggregate variables.
    void Build(const std::string& name, std::vector<int32_t> periods,
               std::vector<std::string> names) {
        kelda::GrpRaw* g = Group(name, 2, 'D', 8);
        std::vector<uint8_t> kinds(periods.size(), 'D');
        std::vector<uint32_t> params(periods.size()), days(periods.size());
        auto table = std::make_unique<kelda::DezaDefTable>(static_cast<int32_t>(periods.size()),
                                                           periods.data(), kinds.data(),
                                                           params.data(), days.data(), 864000);
        std::vector<uint32_t> codes;
        std::vector<kelda::GRP*> groups;
        for (const auto& n : names)
            codes.push_back(kelda::AggregatorApi()->GetAggregateCode(n.c_str()));
        table->AddTypes(static_cast<int32_t>(names.size()), names.data(), codes.data());
        table->CreateAggregates();
        for (int32_t p = 0; p < table->Count(); ++p)
            for (int32_t i = 0; i < table->Period(p).Count(); ++i) {
                kelda::DezaAggregate& a = table->Period(p).Aggregate(i);
                a.group = std::make_shared<kelda::GrpDeza>(g, a);
                groups.push_back(a.group.get());
            }
        kelda::DezaRes& res = kelda::DezaResCollection::Instance().Get(name);
        res.SetTable(std::move(table));
        g->SetDezaDefinition(&res);
        // Archived every 10 s, as the samples come.
        source = Make(g, u"Level", 'D', 13, 1, kStep, 0.0, varwrite_test::kNoPack);
        ASSERT_NE(source, nullptr);
        kelda::CreateAggregates(source);
        ASSERT_NE(kelda::AggregatesOf(source), nullptr);
        // As the start-up does: the aggregate groups' file groups come with
        // their directories once the variables are counted.
        for (kelda::GRP* a : groups)
            ASSERT_TRUE(a->Start());
    }

    VarDeza* Aggr(uint32_t period, uint32_t code) {
        kelda::VarDezaPeriodsCollection* periods = kelda::AggregatesOf(source);
        for (int32_t p = 0; p < periods->Capacity(); ++p)
            for (int32_t i = 0; periods->At(p) != nullptr && i < periods->At(p)->Capacity(); ++i) {
                VarDeza* a = periods->At(p)->At(i);
                if (a != nullptr && a->PeriodSeconds() == period && a->Code() == code) return a;
            }
        ADD_FAILURE() << "no aggregate " << code << " of " << period << " s";
        return nullptr;
    }

    // Samples every kStep seconds from `from` to `to` (both included).
    static std::vector<Put> Samples(uint32_t from, uint32_t to) {
        std::vector<Put> put;
        for (uint32_t t = from, i = 0; t <= to; t += kStep, ++i)
            put.push_back(
                {t, static_cast<double>(static_cast<int>((i * 37) % 101) - 50) + 0.25 * (i % 4)});
        return put;
    }

    // The samples of [begin, begin + length): every sample holds until the
    // next one, and the samples are evenly spaced, so the time-weighted
    // average is their plain mean.
    static Expect Of(const std::vector<Put>& put, uint32_t begin, uint32_t length) {
        Expect e;
        double sum = 0;
        for (const Put& p : put) {
            if (p.time < begin || p.time >= begin + length) continue;
            if (e.count == 0) e.min = e.max = p.value;
            e.min = std::min(e.min, p.value);
            e.max = std::max(e.max, p.value);
            sum += p.value;
            ++e.count;
        }
        e.avg = e.count > 0 ? sum / e.count : 0;
        return e;
    }

    // Stores the aggregate's periods [from, to) as the aggregation refresh
    // does, and writes them into the files.
    void Refresh(VarDeza* a, uint32_t from, uint32_t to) {
        kelda::DezaReader& reader = kelda::TheChanDezaReader();
        void* ch = nullptr;
        {
            kelda::FileLock files;
            ch = reader.Open(source, {a->Code()});
        }
        ASSERT_NE(ch, nullptr);
        std::vector<DezaRecord> buffer(1000);
        EXPECT_GE(a->Refresh(ch, buffer.data(), 1000, from, to, from, to), 0);
        reader.Close(ch);
        Flush(a);
    }

    KELDA_CHAN OpenAggr(std::vector<uint32_t> codes) {
        KELDA_CHAN h =
            KELDA_OPENAGGREGATES("Level", 'D', codes.data(), static_cast<int32_t>(codes.size()));
        if (h != nullptr) open_.push_back(static_cast<CHAN*>(h));
        return h;
    }

    // Samples of the variable from t0 to t0 + span (both included), written
    // through the write path.
    std::vector<Put> WriteSamples(uint32_t span) {
        std::vector<Put> put = Samples(t0, t0 + span);
        Write(source, put);
        return put;
    }

    // Reads `hours` hours of each code through the exported call and checks
    // them against the samples: minimum, maximum and count exactly, the
    // average within kAvgTolerance; every record complete, good, with a
    // value, in UTC, with `archiveBit` (stored records carry 0x80000).
    void ExpectHours(KELDA_CHAN h, const std::vector<Put>& put, std::vector<uint32_t> codes,
                     uint32_t hours, uint32_t archiveBit) {
        for (uint32_t code : codes) {
            std::vector<DezaRecord> r(hours);
            EXPECT_GE(KELDA_READAGGREGATE(h, code, r.data(), t0, 3600, static_cast<int32_t>(hours)),
                      0)
                << code;
            for (uint32_t i = 0; i < hours; ++i) {
                const Expect e = Of(put, t0 + 3600 * i, 3600);
                ASSERT_EQ(e.count, 3600 / static_cast<int>(kStep));
                const double want = code == kAvg   ? e.avg
                                    : code == kMin ? e.min
                                    : code == kMax ? e.max
                                                   : e.count;
                EXPECT_EQ(r[i].time, t0 + 3600 * i) << code;
                EXPECT_EQ(r[i].status & 0x12C40FFu, 0x40C0u | archiveBit) << code << " " << i;
                EXPECT_NEAR(V(r[i]), want, code == kAvg ? kAvgTolerance : 0.0) << code << " " << i;
            }
        }
    }

    const uint32_t t0 = At(2024, 3, 1, 3600);  // UTC, on the hour
    VAR* source = nullptr;

private:
    kelda::DezaHooks previousHooks_;
};

// Minutes stored by the refresh, hours read through the exported call: the
// hours are computed by the plug-in from the stored minutes (the channel
// never builds its raw cache) and equal the hours of the raw samples.
TEST_P(DezaArcTest, HoursFromStoredMinutesEqualTheHoursOfTheSamples) {
    Build("H1", {60}, {"QGood", "QBad", "Average", "Minimum", "Maximum", "Count"});
    const std::vector<Put> put = WriteSamples(3 * 3600);
    for (uint32_t code : {kAvg, kMin, kMax, kCount})
        Refresh(Aggr(60, code), t0, t0 + 3 * 3600);
    EXPECT_EQ(Aggr(60, kAvg)->NextTimeUtc(), t0 + 3 * 3600);

    KELDA_CHAN h = OpenAggr({kAvg, kMin, kMax, kCount});
    ASSERT_NE(h, nullptr);
    ExpectHours(h, put, {kAvg, kMin, kMax, kCount}, 3, 0);
    EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr) << "the raw samples were aggregated";
}

// The refresh of the hour aggregates computes them from the stored minutes
// (their base); read back, the stored hours are those of the samples.
TEST_P(DezaArcTest, StoredHoursRefreshedFromTheStoredMinutes) {
    Build("HC", {60, 3600}, {"QGood", "QBad", "Average", "Maximum", "Count"});
    const std::vector<Put> put = WriteSamples(2 * 3600);
    for (uint32_t code : {kAvg, kMax, kCount}) {
        ASSERT_EQ(Aggr(3600, code)->base, Aggr(60, code));
        Refresh(Aggr(60, code), t0, t0 + 2 * 3600);
        Refresh(Aggr(3600, code), t0, t0 + 2 * 3600);
        EXPECT_EQ(Aggr(3600, code)->NextTimeUtc(), t0 + 2 * 3600) << code;
    }
    KELDA_CHAN h = OpenAggr({kAvg, kMax, kCount});
    ASSERT_NE(h, nullptr);
    ExpectHours(h, put, {kAvg, kMax, kCount}, 2, 0x80000);
}

// A day's first stored minutes, with the refresh window reaching back into
// the day before, where the minute aggregates have no file at all (their
// periods there had no value): the minutes before the first stored record
// are over, so the coarser periods of the new day are stored.
TEST_P(DezaArcTest, CoarserPeriodsAreStoredAcrossADayWithoutFinerFiles) {
    Build("HM", {60, 3600}, {"QGood", "QBad", "Average", "Maximum", "Count"});
    const uint32_t midnight = At(2024, 3, 1);
    const std::vector<Put> put = Samples(midnight + 600, midnight + 2 * 3600);
    Write(source, put);
    SetClock(midnight + 2 * 3600 + 30);
    for (uint32_t code : {kAvg, kMax, kCount}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(Aggr(3600, code)->base, Aggr(60, code));
        Refresh(Aggr(60, code), midnight - 3600, midnight + 2 * 3600);
        Refresh(Aggr(3600, code), midnight - 3600, midnight + 2 * 3600);
        EXPECT_EQ(Aggr(3600, code)->NextTimeUtc(), midnight + 2 * 3600);
    }
    KELDA_CHAN h = OpenAggr({kAvg, kMax, kCount});
    ASSERT_NE(h, nullptr);
    for (uint32_t hour = 0; hour < 2; ++hour) {
        SCOPED_TRACE(hour);
        const uint32_t begin = midnight + 3600 * hour;
        const Expect e = Of(put, begin, 3600);
        ASSERT_GT(e.count, 0);
        const struct {
            uint32_t code;
            double want;
        } cases[] = {{kAvg, e.avg}, {kMax, e.max}, {kCount, static_cast<double>(e.count)}};
        for (const auto& c : cases) {
            DezaRecord r[1]{};
            EXPECT_GE(KELDA_READAGGREGATE(h, c.code, r, begin, 3600, 1), 0) << c.code;
            EXPECT_EQ(r[0].time, begin) << c.code;
            // Stored by the refresh: from the archive, complete, with a value.
            EXPECT_EQ(r[0].status & 0x1280000u, 0x80000u)
                << std::hex << r[0].status << " " << c.code;
            EXPECT_NEAR(V(r[0]), c.want, kAvgTolerance) << c.code;
        }
    }
}

// Stored records of the asked period are placed on the grid: a slot between
// two records takes the earlier one, the records carry the archive bit, a
// stored good share comes back in whole seconds of the hour.
TEST_P(DezaArcTest, StoredRecordsArePlacedOnTheGrid) {
    Build("H2", {3600}, {"QGood", "QBad", "Maximum"});
    SetClock(t0 + 6 * 3600);
    VarDeza* max = Aggr(3600, kMax);
    VarDeza* good = Aggr(3600, kGood);
    const struct {
        VarDeza* var;
        uint32_t time;
        double value;
    } stored[] = {{max, t0, 7.5}, {max, t0 + 7200, -3.0}, {good, t0, 0.49996}};
    for (const auto& s : stored) {
        const kelda::KeldaValue v = Value(s.var, s.value);
        ASSERT_EQ(s.var->WritePoint(s.time, 0xC0, &v), 0);
    }
    Flush(max);
    Flush(good);
    KELDA_CHAN h = OpenAggr({kMax, kGood});
    ASSERT_NE(h, nullptr);
    DezaRecord r[4]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kMax, r, t0, 3600, 4), 3);
    const double want[] = {7.5, 7.5, -3.0};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].time, t0 + 3600 * i) << i;
        EXPECT_EQ(V(r[i]), want[i]) << i;
        EXPECT_EQ(r[i].status, 0x840C0u) << std::hex << r[i].status << " " << i;
    }
    // Nothing stored after the last record: no value, not complete.
    EXPECT_EQ(r[3].status, 0x1284000u) << std::hex << r[3].status;
    DezaRecord s[1]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kGood, s, t0, 3600, 1), 3);  // the stored shares end there
    EXPECT_EQ(V(s[0]), 0.5);                                      // 1800 s of 3600
    EXPECT_EQ(s[0].status & 0x80000u, 0x80000u);
    EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr);
}

// Stored minutes that lag behind the raw data: the hours they cover come
// from them, the hour they cover only in part is read again from the raw
// samples. The stored maxima are made different from the samples' on
// purpose, to tell the two sources apart.
TEST_P(DezaArcTest, IncompleteTailIsReadAgainFromTheRawSamples) {
    Build("H3", {60}, {"QGood", "QBad", "Maximum"});
    const std::vector<Put> put = WriteSamples(3 * 3600);
    VarDeza* max = Aggr(60, kMax);
    for (uint32_t m = 0; m < 150; ++m) {
        const kelda::KeldaValue v = Value(max, 1000.0 + m);
        ASSERT_EQ(max->WritePoint(t0 + 60 * m, 0xC0, &v), 0);
    }
    Flush(max);
    KELDA_CHAN h = OpenAggr({kMax});
    ASSERT_NE(h, nullptr);
    DezaRecord r[3]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kMax, r, t0, 3600, 3), 0);
    EXPECT_EQ(V(r[0]), 1059.0);  // the stored minutes
    EXPECT_EQ(V(r[1]), 1119.0);
    EXPECT_EQ(V(r[2]), Of(put, t0 + 7200, 3600).max);  // the samples
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].time, t0 + 3600 * i);
        EXPECT_EQ(r[i].status & 0x10000FFu, 0xC0u) << i;
    }
    auto* chan = static_cast<CHAN*>(h);
    EXPECT_EQ(chan->NextDezaBegin, t0 + 3 * 3600);
    EXPECT_EQ(chan->Deza->firstIncomplete, kelda::kDezaNoIncomplete);
}

// No aggregate stored at all although the aggregate variables exist: the
// answer comes from the raw samples.
TEST_P(DezaArcTest, MissingStoredAggregatesFallBackToTheRawSamples) {
    Build("H4", {60, 3600}, {"QGood", "QBad", "Minimum", "Maximum", "Count"});
    const std::vector<Put> put = WriteSamples(2 * 3600);
    KELDA_CHAN h = OpenAggr({kMin, kMax, kCount});
    ASSERT_NE(h, nullptr);
    ExpectHours(h, put, {kMin, kMax, kCount}, 2, 0);
    EXPECT_NE(static_cast<CHAN*>(h)->Deza->object, nullptr);
}

// Only a finer period is configured and nothing of it is stored: the
// plug-in has no record to give (the places without a record have time 0),
// and the hours still come from the raw samples at their places on the grid.
TEST_P(DezaArcTest, NothingStoredOfTheFinerPeriodFallsBackToo) {
    Build("H9", {60}, {"QGood", "QBad", "Maximum"});
    const std::vector<Put> put = WriteSamples(2 * 3600);
    KELDA_CHAN h = OpenAggr({kMax});
    ASSERT_NE(h, nullptr);
    // An earlier request leaves a continuation point elsewhere.
    DezaRecord r[2]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kMax, r, t0 + 7200, 60, 1), 3);
    EXPECT_EQ(KELDA_READAGGREGATE(h, kMax, r, t0, 3600, 2), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r[i].time, t0 + 3600 * i);
        EXPECT_EQ(V(r[i]), Of(put, t0 + 3600 * i, 3600).max) << i;
        EXPECT_EQ(r[i].status & 0x10000FFu, 0xC0u) << i;
    }
}

// The good share of hours from the stored minute shares (with their
// companions, as a quality code reads them): ten minutes of bad samples in
// the first hour.
TEST_P(DezaArcTest, GoodShareOfHoursFromTheStoredMinuteShares) {
    Build("HA", {60}, {"QGood", "QBad"});
    const std::vector<Put> put = Samples(t0, t0 + 2 * 3600);
    auto part = [&](uint32_t from, uint32_t to) {
        std::vector<Put> p;
        for (const Put& x : put)
            if (x.time >= from && x.time < to) p.push_back(x);
        return p;
    };
    Write(source, part(t0, t0 + 600), false);
    Write(source, part(t0 + 600, t0 + 1200), false, 0x00);
    Write(source, part(t0 + 1200, t0 + 2 * 3600 + 1));
    for (uint32_t code : {kGood, aggregator::kBadShare})
        Refresh(Aggr(60, code), t0, t0 + 2 * 3600);
    KELDA_CHAN h = OpenAggr({kGood});
    ASSERT_NE(h, nullptr);
    DezaRecord r[2]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kGood, r, t0, 3600, 2), 0);
    EXPECT_NEAR(V(r[0]), 3000.0 / 3600, kAvgTolerance);
    EXPECT_NEAR(V(r[1]), 1.0, kAvgTolerance);
    for (const DezaRecord& x : r)
        EXPECT_EQ(x.status & 0x12000FFu, 0xC0u);
    EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr) << "the raw samples were aggregated";
}

// Samples that begin in the middle of a minute: that minute's stored
// average holds half a minute, and the hours the refresh makes from the
// stored minutes, with no share companions to weigh them, are still those of
// the samples.
TEST_P(DezaArcTest, HoursFromMinutesThatHoldOnlyPartOfTheirTime) {
    Build("HP", {60, 3600}, {"Average", "Minimum", "Maximum", "Count"});
    const std::vector<Put> put = Samples(t0 + 30, t0 + 2 * 3600);
    Write(source, put);
    const uint32_t codes[] = {kAvg, kMin, kMax, kCount};
    for (uint32_t code : codes) Refresh(Aggr(60, code), t0, t0 + 2 * 3600);
    KELDA_CHAN h = OpenAggr({kAvg, kMin, kMax, kCount});
    ASSERT_NE(h, nullptr);
    auto expectHours = [&](const char* how) {
        for (uint32_t code : codes) {
            DezaRecord r[2]{};
            EXPECT_GE(KELDA_READAGGREGATE(h, code, r, t0, 3600, 2), 0) << how << " " << code;
            for (uint32_t i = 0; i < 2; ++i) {
                const Expect e = Of(put, t0 + 3600 * i, 3600);
                const double want = code == kAvg   ? e.avg
                                    : code == kMin ? e.min
                                    : code == kMax ? e.max
                                                   : e.count;
                EXPECT_EQ(r[i].time, t0 + 3600 * i) << how << " " << code;
                EXPECT_EQ(r[i].status & 0x1200000u, 0u) << how << " " << code << " " << i;
                EXPECT_NEAR(V(r[i]), want, code == kAvg ? kAvgTolerance : 0.0)
                    << how << " " << code << " " << i;
            }
        }
    };
    expectHours("before the hours are stored");
    for (uint32_t code : codes) {
        ASSERT_EQ(Aggr(3600, code)->base, Aggr(60, code));
        Refresh(Aggr(3600, code), t0, t0 + 2 * 3600);
        EXPECT_EQ(Aggr(3600, code)->NextTimeUtc(), t0 + 2 * 3600) << code;
    }
    expectHours("from the stored hours");
}

// What a read record must say of the interval that `m` worked out from the
// events; quality-free codes and the shares are compared by value only.
void ExpectInterval(uint32_t code, const DezaRecord& r, const Minute& m, uint32_t length) {
    const bool noValue = (r.status & aggregator::kStatusNoValue) != 0;
    const double tolerance = 1e-9 * std::max(1.0, std::abs(m.average));
    switch (code) {
        case kAvg:
            EXPECT_EQ(noValue, m.known == 0);
            if (m.known > 0) {
                EXPECT_NEAR(V(r), m.average, tolerance);
            }
            break;
        case kMin:
        case kMax:
        case kRange:
            EXPECT_EQ(noValue, m.known == 0);
            if (m.known > 0) {
                EXPECT_EQ(V(r), code == kMin   ? m.minimum
                                : code == kMax ? m.maximum
                                               : m.maximum - m.minimum);
            }
            break;
        case kCount: EXPECT_EQ(V(r), m.count); break;
        case aggregator::kBadDuration: EXPECT_NEAR(V(r), length * (1.0 - m.good), 1e-5); break;
        case kGood: EXPECT_NEAR(V(r), m.good, 1e-12); break;
        case aggregator::kBadShare: EXPECT_NEAR(V(r), 1.0 - m.known / length, 1e-12); break;
        case aggregator::kUncertainShare: EXPECT_NEAR(V(r), m.uncertain, 1e-12); break;
        case aggregator::kOnShare: EXPECT_NEAR(V(r), m.on, 1e-12); break;
        case aggregator::kOffShare: EXPECT_NEAR(V(r), m.off, 1e-12); break;
        case aggregator::kFirst:
            EXPECT_EQ(noValue, !m.hasFirst);
            if (m.hasFirst) {
                EXPECT_EQ(V(r), m.first);
            }
            break;
        case aggregator::kLast:
            EXPECT_EQ(noValue, m.gapAtEnd);
            if (!m.gapAtEnd) {
                EXPECT_EQ(V(r), m.last);
            }
            break;
        default: ADD_FAILURE() << "no yardstick for code " << code;
    }
}

// A plant variable archived every 10 s from t0 + 20 s: stopped for 20 s
// inside minute 5 (10:05 holds 40 s of data), and archived only while a
// condition holds, which it does not from 20:40 to 21:20 (minutes 20 and 21
// hold 40 s each, the one with a gap at its end, the other at its start)
// and from 45:40 to 48:20 (minutes 46 and 47 hold nothing); its samples
// from 50:10 to 50:40 are uncertain. Its values step up and down and are 0
// now and then.
std::vector<Event> PlantEvents(uint32_t t0, uint32_t to) {
    std::vector<Event> events;
    for (uint32_t t = t0 + 20, i = 0; t <= to; t += kStep, ++i) {
        const uint32_t s = t - t0;
        if ((s > 310 && s < 330) || (s > 1240 && s < 1280) || (s > 2740 && s < 2900)) continue;
        const bool gap = s == 310 || s == 1240 || s == 2740;
        const double v =
            i % 6 == 2 ? 0.0 : static_cast<double>(static_cast<int>((i * 37) % 101) - 50) + 0.25 * (i % 4);
        const uint16_t quality = s >= 3010 && s <= 3040 ? 0x40 : 0xC0;
        events.push_back({t, gap ? 0.0 : v, gap, quality});
    }
    return events;
}

const std::vector<std::string> kPlantKinds = {"QGood",   "QBad",        "Average",  "Minimum",
                                              "Maximum", "Count",       "OnShare",  "OffShare",
                                              "QUncertain", "BadDuration", "First", "Last"};

// The plant's events written through the write path, and its aggregates of
// every period stored by the refresh up to `stored`, finer periods first.
class DezaPlantTest : public DezaArcTest {
protected:
    std::vector<Event> StorePlant(const std::string& group, uint32_t until, uint32_t stored) {
        Build(group, {60, 120, 3600}, kPlantKinds);
        const std::vector<Event> events = PlantEvents(t0, until);
        for (const Event& e : events) {
            SetClock(e.time);
            if (e.gap) {
                StoreBreak(source, e.time);
            } else {
                EXPECT_EQ(Store(source, e.time, e.value, e.quality), 0) << e.time;
            }
        }
        Flush(source);
        for (uint32_t period : {60u, 120u, 3600u}) {
            if (stored - stored % period <= t0) continue;
            for (const std::string& kind : kPlantKinds)
                Refresh(Aggr(period, kelda::AggregatorApi()->GetAggregateCode(kind.c_str())), t0,
                        stored - stored % period);
        }
        EXPECT_EQ(Aggr(3600, kAvg)->base, Aggr(120, kAvg));
        return events;
    }

    // Every complete interval of each code over [t0, t0 + span) read
    // through the exported call equals what the events hold.
    void ExpectIntervals(const std::vector<Event>& events, const std::vector<uint32_t>& codes,
                         const std::vector<uint32_t>& intervals, uint32_t span) {
        KELDA_CHAN h = OpenAggr(codes);
        ASSERT_NE(h, nullptr);
        for (uint32_t interval : intervals) {
            const uint32_t n = span / interval;
            for (uint32_t code : codes) {
                SCOPED_TRACE(testing::Message() << interval << " s, code " << code);
                std::vector<DezaRecord> r(n);
                EXPECT_GE(KELDA_READAGGREGATE(h, code, r.data(), t0, interval, static_cast<int32_t>(n)), 0);
                for (uint32_t i = 0; i < n; ++i) {
                    SCOPED_TRACE(i);
                    const uint32_t begin = t0 + interval * i;
                    EXPECT_EQ(r[i].time, begin);
                    EXPECT_EQ(r[i].status & aggregator::kStatusIncomplete, 0u) << std::hex << r[i].status;
                    ExpectInterval(code, r[i], Expected(events, begin, interval), interval);
                }
            }
        }
    }
};

// Minutes, two-minute periods and hours stored by the refresh (the
// two-minute periods from the minutes, the hours from the two-minute
// periods), and three- and ten-minute periods and two hours combined at read
// time from them: over a stop and a condition stretch inside minutes every
// kind equals what the samples hold, the time-weighted ones weighing each
// finer period by the time with data it covers.
TEST_P(DezaPlantTest, LongerPeriodsOverGapsInsideMinutesEqualTheSamples) {
    const std::vector<Event> events = StorePlant("GW", t0 + 2 * 3600 + 60, t0 + 2 * 3600);
    ASSERT_EQ(Aggr(3600, kAvg)->NextTimeUtc(), t0 + 2 * 3600);
    ExpectIntervals(events,
                    {kAvg, kMin, kMax, kRange, kCount, aggregator::kBadDuration, kGood,
                     aggregator::kBadShare, aggregator::kUncertainShare, aggregator::kOnShare,
                     aggregator::kOffShare},
                    {60, 120, 180, 600, 3600, 7200}, 7200);
}

// The value in force at the start and at the end of an interval: where a
// gap is in force there (before the first sample, after the stop, over the
// condition stretch), First and Last have no value, whether they come from
// the raw samples (30 s, 90 s), from the stored minutes and two-minute
// periods, or combined from these at read time (3 and 10 minutes).
TEST_P(DezaPlantTest, FirstAndLastWithNoValueInForceHaveNoValue) {
    const std::vector<Event> events = StorePlant("GF", t0 + 2 * 3600 + 60, t0 + 2 * 3600);
    ExpectIntervals(events, {aggregator::kFirst, aggregator::kLast}, {30, 60, 90, 120, 180, 600},
                    3600);
}

// The samples reach 7:30 into the plant's run, the refresh has stored the
// minutes up to 7:00 and the two-minute periods up to 6:00. The running
// slot of every interval, stored or combined at read time from the minutes
// (3 minutes), is incomplete and holds the samples so far, the running
// minute's included; the complete ones before it hold their samples.
TEST_P(DezaPlantTest, RunningSlotsHoldTheSamplesSoFar) {
    const uint32_t end = t0 + 450;
    const std::vector<Event> events = StorePlant("GR", end, t0 + 420);
    const std::vector<uint32_t> codes = {kAvg, kMin, kMax, kCount};
    KELDA_CHAN h = OpenAggr(codes);
    ASSERT_NE(h, nullptr);
    for (uint32_t interval : {60u, 120u, 180u, 3600u}) {
        const uint32_t running = (end - t0) / interval;
        for (uint32_t code : codes) {
            SCOPED_TRACE(testing::Message() << interval << " s, code " << code);
            std::vector<DezaRecord> r(running + 1);
            int32_t status = KELDA_READAGGREGATE(h, code, r.data(), t0, interval,
                                                 static_cast<int32_t>(running + 1));
            EXPECT_EQ(status, 3);
            for (uint32_t i = 0; i <= running; ++i) {
                SCOPED_TRACE(i);
                const uint32_t begin = t0 + interval * i;
                EXPECT_EQ(r[i].time, begin);
                EXPECT_EQ(r[i].status & aggregator::kStatusIncomplete,
                          i == running ? aggregator::kStatusIncomplete : 0u)
                    << std::hex << r[i].status;
                ExpectInterval(code, r[i], Expected(events, begin, interval, end), interval);
            }
        }
    }
}

// A recomputation from the finer stored records that fails (here the
// plug-in is gone) leaves no value in the caller's records, not what they
// held before: the refresh that reads them must not store those.
TEST_P(DezaArcTest, AFailedRecomputationLeavesNoValues) {
    Build("HF", {60}, {"Maximum"});
    VarDeza* max = Aggr(60, kMax);
    for (uint32_t m = 0; m < 120; ++m) {
        const kelda::KeldaValue v = Value(max, 1.0);
        ASSERT_EQ(max->WritePoint(t0 + 60 * m, 0xC0, &v), 0);
    }
    Flush(max);
    KELDA_CHAN h = OpenAggr({kMax});
    ASSERT_NE(h, nullptr);
    kelda::StopAggregator();
    DezaRecord r[2] = {{t0 + 7, 2.0, 0xC0}, {t0 + 9, 3.0, 0xC0}};
    const int32_t status =
        kelda::ReadAggregateFromIntermediateArc(static_cast<CHAN*>(h), kMax, max, r, t0, 3600, 2);
    ASSERT_TRUE(kelda::StartAggregator());
    EXPECT_LT(status, 0);
    for (const DezaRecord& x : r) {
        EXPECT_EQ(x.time, 0u);
        EXPECT_EQ(x.status, 0x1284000u) << std::hex << x.status;
    }
}

// With quality limits, stored records of uncertain quality are judged by
// the stored good share of their period: enough of it makes them good, too
// little (with no bad limit) bad.
TEST_P(DezaArcTest, UncertainStoredRecordsAreJudgedByTheStoredGoodShare) {
    Build("HB", {60}, {"QGood", "QBad", "Average"});
    static_cast<kelda::GrpRaw*>(source->Group())->SetQualityLimits(0.8, 0.0);
    SetClock(t0 + 3600);
    VarDeza* avg = Aggr(60, kAvg);
    VarDeza* good = Aggr(60, kGood);
    const double shares[] = {0.9, 0.5, 1.0};
    for (uint32_t i = 0; i < 3; ++i) {
        const kelda::KeldaValue v = Value(avg, 1.0 + i);
        ASSERT_EQ(avg->WritePoint(t0 + 60 * i, 0x40, &v), 0);
        const kelda::KeldaValue s = Value(good, shares[i]);
        ASSERT_EQ(good->WritePoint(t0 + 60 * i, 0xC0, &s), 0);
    }
    Flush(avg);
    Flush(good);
    KELDA_CHAN h = OpenAggr({kAvg});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(static_cast<CHAN*>(h)->QualityLimit1, 0.8);
    DezaRecord r[3]{};
    EXPECT_GE(KELDA_READAGGREGATE(h, kAvg, r, t0, 60, 3), 0);
    const uint32_t quality[] = {0xC0, 0x00, 0xC0};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(V(r[i]), 1.0 + i) << i;
        EXPECT_EQ(r[i].status & 0xFFu, quality[i]) << i;
    }
}

// With quality limits a minute whose samples begin after its first second
// is good, yet holds a value for part of its time only. A sample in its
// first second that a break ends at once holds none: the three minutes
// combined from the stored ones weigh that minute by the time after the
// break, as the samples do.
TEST_P(DezaArcTest, AMinuteWhoseFirstSampleABreakEndsHoldsTheTimeAfterTheBreak) {
    Build("HZ", {60}, {"Average"});
    static_cast<kelda::GrpRaw*>(source->Group())->SetQualityLimits(0.8, 0.5);
    // Minute 0 has no value; minute 1 has one from 10 s on.
    const std::vector<Event> events = {
        {t0 - 40, 1, false}, {t0 - 40, 0, true}, {t0 + 60, -50, false}, {t0 + 60, 0, true},
        {t0 + 70, 10, false}, {t0 + 120, 40, false}, {t0 + 180, 40, false}};
    WriteEvents(source, events);
    Refresh(Aggr(60, kAvg), t0, t0 + 180);
    KELDA_CHAN h = OpenAggr({kAvg});
    ASSERT_NE(h, nullptr);
    DezaRecord r[1]{};
    EXPECT_GE(KELDA_READAGGREGATE(h, kAvg, r, t0, 180, 1), 0);
    const Minute m = Expected(events, t0, 180);
    EXPECT_EQ(m.known, 110);
    EXPECT_EQ(r[0].status & 0x1200000u, 0u) << std::hex << r[0].status;
    EXPECT_NEAR(V(r[0]), m.average, kAvgTolerance);
}

// A caller in local time gives its begin in local time and gets local times
// without the UTC bit; the values are those of the same UTC hours.
TEST_P(DezaArcTest, LocalCallersGetLocalTimes) {
    filegrp_test::ScopedZone zone("XXX-1");  // local = UTC + 1 h
    Build("H5", {60}, {"QGood", "QBad", "Average", "Minimum"});
    const std::vector<Put> put = WriteSamples(2 * 3600);
    for (uint32_t code : {kAvg, kMin})
        Refresh(Aggr(60, code), t0, t0 + 2 * 3600);
    KELDA_CHAN h = OpenAggr({kAvg, kMin});
    ASSERT_NE(h, nullptr);
    static_cast<CHAN*>(h)->CallerConvention = kelda::kConvLocal;
    DezaRecord r[2]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kMin, r, t0 + 3600, 3600, 2), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r[i].time, t0 + 3600 + 3600 * i) << i;
        EXPECT_EQ(r[i].status & 0x4000u, 0u) << i;
        EXPECT_EQ(V(r[i]), Of(put, t0 + 3600 * i, 3600).min) << i;
    }
    // Begin 0 goes on in the caller's time.
    DezaRecord a[1]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kAvg, a, t0 + 3600, 3600, 1), 0);
    EXPECT_NEAR(V(a[0]), Of(put, t0, 3600).avg, kAvgTolerance);
    EXPECT_EQ(KELDA_READAGGREGATE(h, kAvg, a, 0, 0, 1), 0);
    EXPECT_EQ(a[0].time, t0 + 7200);
    EXPECT_NEAR(V(a[0]), Of(put, t0 + 3600, 3600).avg, kAvgTolerance);
    EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr);
}

// The range, stored nowhere, is combined by the plug-in from the stored
// minima and maxima: per minute and per hour (from the minutes) it is the
// largest minus the smallest sample.
TEST_P(DezaArcTest, RangeIsCombinedFromTheStoredMinimaAndMaxima) {
    Build("H6", {60}, {"QGood", "QBad", "Minimum", "Maximum"});
    const std::vector<Put> put = WriteSamples(3600);
    for (uint32_t code : {kMin, kMax})
        Refresh(Aggr(60, code), t0, t0 + 3600);
    KELDA_CHAN h = OpenAggr({kRange});
    ASSERT_NE(h, nullptr);
    std::vector<DezaRecord> m(60);
    EXPECT_EQ(KELDA_READAGGREGATE(h, kRange, m.data(), t0, 60, 60), 0);
    for (uint32_t i = 0; i < 60; ++i) {
        const Expect e = Of(put, t0 + 60 * i, 60);
        EXPECT_EQ(m[i].time, t0 + 60 * i);
        EXPECT_EQ(V(m[i]), e.max - e.min) << i;
        EXPECT_EQ(m[i].status & 0x12000FFu, 0xC0u) << i;
    }
    DezaRecord hour[1]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, kRange, hour, t0, 3600, 1), 0);
    const Expect e = Of(put, t0, 3600);
    EXPECT_EQ(V(hour[0]), e.max - e.min);
    EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr) << "the raw samples were aggregated";
}

// A dependent code whose sources are not stored is not combined: -1 and
// the buffer untouched; the exported read then answers from the raw samples.
TEST_P(DezaArcTest, RangeWithoutStoredSourcesComesFromTheRawSamples) {
    Build("H7", {60}, {"QGood", "QBad", "Minimum"});
    const std::vector<Put> put = WriteSamples(600);
    KELDA_CHAN h = OpenAggr({kRange});
    ASSERT_NE(h, nullptr);
    DezaRecord r[2] = {{1, 2.0, 3}, {4, 5.0, 6}};
    EXPECT_EQ(kelda::ReadDependentAggregate(static_cast<CHAN*>(h), kRange, r, t0, 60, 2, 4), -1);
    EXPECT_EQ(r[0].time, 1u);
    EXPECT_EQ(r[1].status, 6u);
    EXPECT_EQ(KELDA_READAGGREGATE(h, kRange, r, t0, 60, 2), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        const Expect e = Of(put, t0 + 60 * i, 60);
        EXPECT_EQ(V(r[i]), e.max - e.min) << i;
    }
    EXPECT_NE(static_cast<CHAN*>(h)->Deza->object, nullptr);
}

// An integer variable's aggregates: the record reads hand the values over as
// f64, whatever the variable's type.
TEST_P(DezaArcTest, IntegerVariablesAggregateTheirValues) {
    kelda::GrpRaw* g = Group("H8", 2, 'D', 8);
    VAR* v = Make(g, u"Steps", 'D', 4, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    Write(v, {{t0, 5}, {t0 + 30, -7}, {t0 + 60, 12}, {t0 + 120, 0}});
    const uint32_t codes[] = {kAvg, kMin, kMax};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Steps", 'D', codes, 3);
    ASSERT_NE(h, nullptr);
    open_.push_back(static_cast<CHAN*>(h));
    const struct {
        uint32_t code;
        double v[2];
    } want[] = {{kAvg, {-1.0, 12.0}}, {kMin, {-7, 12}}, {kMax, {5, 12}}};
    for (const auto& w : want) {
        DezaRecord r[2]{};
        EXPECT_EQ(KELDA_READAGGREGATE(h, w.code, r, t0, 60, 2), 0) << w.code;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(V(r[i]), w.v[i]) << w.code << " " << i;
    }
}

FILEGRP_ON_BOTH_DISKS(DezaArcTest);
FILEGRP_ON_BOTH_DISKS(DezaPlantTest);

}  // namespace
}  // namespace read_test
