// Aggregates of a variable: the wiring of the aggregate variables and the
// refresh, through a reader that hands out records made here.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/KelEnv.h"
#include "variables/Aggrlists.h"
#include "variables/VarDeza.h"
#include "variables/VarFixture.h"
#include "variables/VarWrite.h"

namespace {

using namespace kelda;

constexpr uint32_t T0 = 900000000 / 3600 * 3600;  // on the hour
constexpr uint32_t kAvg = 1, kMax = 3, kGood = 21, kBad = 22;

class Codes : public DezaPlugin {
public:
    bool AggregateInfo(std::string_view name, uint32_t* handle, uint8_t* quality, uint8_t*,
                       uint32_t* prop3) override {
        static const std::map<std::string, uint32_t> codes{
            {"Average", kAvg}, {"Maximum", kMax}, {"QGood", kGood}, {"QBad", kBad}};
        auto it = codes.find(std::string(name));
        *handle = *prop3 = it == codes.end() ? 0 : it->second;
        // The shares of good and bad quality are the quality aggregates.
        if (quality != nullptr) *quality = *handle == kGood || *handle == kBad ? 1 : 0;
        return it != codes.end();
    }
};

struct Stored {
    VAR* var;
    uint32_t time;
    uint16_t status;
    double value;
};
struct Call {
    uint32_t code;
    VAR* base;
    uint32_t begin, period;
    int32_t n;
};

// Records whose value is their period index from T0, good quality, unless a
// test marks a time bad or the end of the data.
class Reader : public DezaReader {
public:
    void* Open(VAR*, const std::vector<uint32_t>& c) override {
        codes = c;
        ++opens;
        return this;
    }
    int32_t Read(void*, uint32_t code, VAR* base, DezaRecord* r, uint32_t begin, uint32_t period,
                 int32_t n, int32_t* count) override {
        calls.push_back({code, base, begin, period, n});
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t t = begin + static_cast<uint32_t>(i) * period;
            uint32_t status = 0x4000 | 0xC0;
            if (t == badAt) status = 0x4000;
            if (t >= endAt) status |= kDezaIncomplete;
            r[i] = DezaRecord{t, static_cast<double>((t - T0) / period), status};
        }
        *count = n + extraCount;
        return status;
    }
    bool Aborted(void*) override { return false; }
    void Close(void*) override { ++closes; }

    std::vector<uint32_t> codes;
    std::vector<Call> calls;
    uint32_t badAt = 0, endAt = 0xFFFFFFFF;
    int32_t extraCount = 0;
    int32_t status = 0;  // what every read returns
    int opens = 0, closes = 0;
};

std::vector<Stored>* g_stored = nullptr;
int g_sleeps = 0;
int g_backlogHigh = 0;  // calls that still answer a long backlog
int g_stopAfterSleeps = -1;

int32_t StoreHook(VAR* var, uint32_t time, uint16_t status, const KeldaValue* value) {
    g_stored->push_back({var, time, status, var->ValueType()->ToDouble(*value)});
    var->nextWriteTime = time + static_cast<uint32_t>(var->Period());  // as the write path does
    return 0;
}
double BacklogHook() { return g_backlogHigh-- > 0 ? 19532.0 : 19531.25; }
void SleepHook(uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    if (++g_sleeps == g_stopAfterSleeps) SetStopPhase(1);
}
int32_t TypeHook(uint32_t code, int32_t source) { return code == kMax ? source : 13; }

class VarDezaTest : public var_test::VarTest {
protected:
    VarDezaTest() {
        previousPlugin_ = SetDezaPlugin(&codes_);
        previousReader_ = SetDezaReader(&reader);
        g_stored = &stored;
        g_sleeps = 0;
        g_backlogHigh = 0;
        g_stopAfterSleeps = -1;
        previousHooks_ = SetDezaHooks({&BacklogHook, nullptr, &SleepHook, &StoreHook, &TypeHook});
        SetFirstAggregationPassDone(false);
    }
    ~VarDezaTest() override {
        SetStopPhase(0);
        if (source) DeleteAggregates(source);
        SetDezaHooks(previousHooks_);
        SetDezaReader(previousReader_);
        SetDezaPlugin(previousPlugin_);
        g_stored = nullptr;
        // The aggregate groups (and their variables) go with the definition.
        res_.reset();
    }

    // A raw group aggregated over the periods with the types, and one
    // source variable of the default kind with its aggregates; the aggregate
    // files reach back `horizon` seconds (by default as far as any time).
    void Build(std::vector<int32_t> periods, std::vector<std::string> names, uint8_t type = 4,
               int32_t horizon = std::numeric_limits<int32_t>::max(),
               std::vector<uint8_t> kinds = {}, double sourceDx = 0.0) {
        group_ = Group("G");
        if (kinds.empty()) kinds.assign(periods.size(), 'D');
        std::vector<uint32_t> params(periods.size()), days(periods.size());
        auto table = std::make_unique<DezaDefTable>(static_cast<int32_t>(periods.size()), periods.data(),
                                                    kinds.data(), params.data(), days.data(), horizon);
        std::vector<uint32_t> codes;
        for (const auto& n : names) {
            uint32_t c = 0, p3 = 0;
            codes_.AggregateInfo(n, &c, nullptr, nullptr, &p3);
            codes.push_back(c);
        }
        table->AddTypes(static_cast<int32_t>(names.size()), names.data(), codes.data());
        table->CreateAggregates();
        for (int32_t p = 0; p < table->Count(); ++p)
            for (int32_t i = 0; i < table->Period(p).Count(); ++i) {
                DezaAggregate& a = table->Period(p).Aggregate(i);
                a.group = std::make_shared<GrpDeza>(group_, a);
            }
        res_ = std::make_unique<DezaRes>("G");
        res_->SetTable(std::move(table));
        group_->SetDezaDefinition(res_.get());
        ArcVarConfig c = Rec(u"S", 'D', 10, 1, sourceDx, type);
        ASSERT_GE(VAR::CreateVar(&c, &source, group_, 'W'), 0);
        // The variable of the default kind has its aggregates already; a
        // second call leaves them as they are.
        VarDezaPeriodsCollection* made = AggregatesOf(source);
        ASSERT_NE(made, nullptr);
        CreateAggregates(source);
        ASSERT_EQ(AggregatesOf(source), made);
    }
    VarDeza* Aggr(int32_t period, int32_t index) {
        return AggregatesOf(source)->At(period)->At(index);
    }
    // A new sample of the source at t.
    void NewSample(uint32_t t) {
        source->UpdateBlockState(t);
        source->Write().newData = 1;
    }

    Codes codes_;
    Reader reader;
    std::vector<Stored> stored;
    GrpRaw* group_ = nullptr;
    VAR* source = nullptr;
    std::unique_ptr<DezaRes> res_;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(16 * 1000);

private:
    DezaPlugin* previousPlugin_;
    DezaReader* previousReader_;
    DezaHooks previousHooks_;
};

TEST_F(VarDezaTest, CompanionsAndBaseVariablesAreWired) {
    Build({3600, 60}, {"Average", "Maximum", "QGood", "QBad"});
    VarDezaPeriodsCollection* periods = AggregatesOf(source);
    ASSERT_NE(periods, nullptr);
    EXPECT_EQ(source->DezaCollection(), periods);
    ASSERT_EQ(periods->Count(), 2);
    // Periods ascending; the companions first in every period.
    for (int32_t p = 0; p < 2; ++p) {
        ASSERT_EQ(periods->At(p)->Count(), 4);
        VarDeza* good = Aggr(p, 0);
        VarDeza* bad = Aggr(p, 1);
        EXPECT_EQ(good->Code(), kGood);
        EXPECT_EQ(bad->Code(), kBad);
        for (int32_t i = 0; i < 4; ++i) {
            VarDeza* a = Aggr(p, i);
            EXPECT_EQ(a->source, source);
            EXPECT_EQ(a->companionGood, good) << p << " " << i;
            EXPECT_EQ(a->companionBad, bad) << p << " " << i;
            EXPECT_EQ(a->Name(), u"S");
            EXPECT_EQ(a->PeriodSeconds(), p == 0 ? 60u : 3600u);
        }
    }
    VarDeza* minAvg = Aggr(0, 2);
    VarDeza* hourAvg = Aggr(1, 2);
    EXPECT_EQ(minAvg->Code(), kAvg);
    EXPECT_EQ(minAvg->base, source);  // nothing finer
    EXPECT_EQ(hourAvg->base, minAvg);
    EXPECT_EQ(Aggr(1, 3)->base, Aggr(0, 3));
    // Result types from the plug-in: the maximum keeps the source's type.
    EXPECT_EQ(minAvg->TypeCode(), 13);
    EXPECT_EQ(Aggr(0, 3)->TypeCode(), 4);
    EXPECT_EQ(source->FindAggregate(kMax, T0, 3600, 4), Aggr(1, 3));
}

// Mended: without companion aggregates nothing imposes a bound or is read.
TEST_F(VarDezaTest, AggregateVariablesAreMadeAsTheirGroupDefinesThem) {
    // Hourly aggregates in year files, minute ones in month files, of a
    // source in day files with a precision of 0.5; files of version 2.
    const uint16_t host = HostVersion();
    SetHostVersion(0x700);
    Build({3600, 60}, {"Average", "QGood", "QBad"}, 6, std::numeric_limits<int32_t>::max(),
          {'Y', 'M'}, 0.5);
    SetHostVersion(host);
    for (int32_t p = 0; p < 2; ++p) {
        for (int32_t i = 0; i < 3; ++i) {
            VarDeza* a = Aggr(p, i);
            const int32_t period = p == 0 ? 60 : 3600;
            SCOPED_TRACE(std::to_string(period) + " s, code " + std::to_string(a->Code()));
            EXPECT_EQ(a->Kind(), p == 0 ? 'M' : 'Y');
            EXPECT_EQ(a->Mode(), 'W');
            EXPECT_EQ(a->Period(), period);
            EXPECT_EQ(a->TimeStep(), period);
            EXPECT_EQ(a->Retention(), 0);
            EXPECT_EQ(a->Condition(), nullptr);
            if (a->Code() == kAvg) {
                // Stored as computed, not at the source's precision.
                EXPECT_EQ(a->DX(), 0.0);
                EXPECT_EQ(a->DXHalf(), 0.0);
            } else {
                // Shares of the period: one second of it, the half width
                // divided by the period once more.
                const double dx = static_cast<float>(1.0 / period);
                EXPECT_DOUBLE_EQ(a->DX(), dx);
                EXPECT_DOUBLE_EQ(a->DXHalf(), dx * 0.875 / period);
            }
        }
    }
    EXPECT_EQ(source->Kind(), 'D');
}

TEST_F(VarDezaTest, FilesOfTheFirstVersionTakeNoPrecision) {
    const uint16_t host = HostVersion();
    SetHostVersion(0x6FF);
    Build({3600}, {"Average", "QGood"}, 6, std::numeric_limits<int32_t>::max(), {'Y'}, 0.5);
    SetHostVersion(host);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Aggr(0, i)->DX(), 0.0);
        EXPECT_EQ(Aggr(0, i)->Kind(), 'Y');
    }
}

TEST_F(VarDezaTest, MissingCompanionsImposeNoBound) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    EXPECT_EQ(a->companionGood, nullptr);
    EXPECT_EQ(a->companionBad, nullptr);
    a->UpdateBlockState(T0 + 125);
    a->halfStepOffset = 1;
    EXPECT_EQ(DezaLimit(a), a->nextTime_);
    EXPECT_NE(DezaLimit(a), 0u);
}

TEST_F(VarDezaTest, CollectionsRefuseBeyondTheirCapacity) {
    VarAggrsCollection aggrs(3, nullptr, nullptr);
    int dummy[4];
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(aggrs.Add(reinterpret_cast<VarDeza*>(&dummy[i])));
    EXPECT_FALSE(aggrs.Add(reinterpret_cast<VarDeza*>(&dummy[3])));
    EXPECT_EQ(aggrs.Count(), 3);
    EXPECT_EQ(aggrs.At(2), reinterpret_cast<VarDeza*>(&dummy[2]));
    VarDezaPeriodsCollection periods(1, nullptr);
    EXPECT_TRUE(periods.Add(std::make_unique<VarAggrsCollection>(1, nullptr, &periods)));
    EXPECT_FALSE(periods.Add(std::make_unique<VarAggrsCollection>(1, nullptr, &periods)));
    EXPECT_EQ(periods.Count(), 1);
}

TEST_F(VarDezaTest, IdleWithinTheHourAndNotAtItsEnd) {
    Build({3600}, {"Average"});
    Aggr(0, 0)->nextWriteTime = T0;
    EXPECT_TRUE(AggregatesIdle(source));  // no new data
    NewSample(T0 + 5);
    EXPECT_FALSE(AggregatesIdle(source));
    RefreshAggregates(source, buffer.data(), 1000);
    EXPECT_EQ(AggregatesOf(source)->periodEnd, T0 + 3600);
    EXPECT_EQ(source->DezaState(), 2);
    NewSample(T0 + 1800);
    EXPECT_TRUE(AggregatesIdle(source));  // still inside the hour
    NewSample(T0 + 3595);                 // its boundary reaches the hour's end
    EXPECT_FALSE(AggregatesIdle(source));
    const size_t reads = reader.calls.size();
    RefreshAggregates(source, buffer.data(), 1000);
    ASSERT_EQ(reader.calls.size(), reads + 1);
    EXPECT_EQ(reader.calls.back().begin, T0);
    EXPECT_EQ(reader.calls.back().n, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].time, T0);
}

TEST_F(VarDezaTest, WindowOf2500PeriodsIn1000And1000And500) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    a->nextWriteTime = T0;
    NewSample(T0 + 2500 * 60 - 5);
    RefreshAggregates(source, buffer.data(), 1000);
    ASSERT_EQ(reader.calls.size(), 3u);
    const uint32_t begins[] = {T0, T0 + 60000, T0 + 120000};
    const int32_t counts[] = {1000, 1000, 500};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader.calls[i].begin, begins[i]);
        EXPECT_EQ(reader.calls[i].n, counts[i]);
        EXPECT_EQ(reader.calls[i].code, kAvg);
        EXPECT_EQ(reader.calls[i].period, 60u);
        EXPECT_EQ(reader.calls[i].base, source);
    }
    EXPECT_EQ(reader.codes, (std::vector<uint32_t>{kAvg}));
    EXPECT_EQ(reader.opens, 1);
    EXPECT_EQ(reader.closes, 1);
    ASSERT_EQ(stored.size(), 2500u);
    for (uint32_t i = 0; i < 2500; ++i) {
        EXPECT_EQ(stored[i].time, T0 + 60 * i);
        EXPECT_EQ(stored[i].value, static_cast<double>(i));
    }
    EXPECT_EQ(a->refreshCount, 3);
    EXPECT_EQ(source->Write().newData, 0);
}

// A variable that goes takes its collections with it: a later variable
// made at the same address must not find them.
TEST_F(VarDezaTest, AVariableThatGoesTakesItsCollectionsWithIt) {
    Build({60}, {"Average"});
    const VAR* gone = source;
    ASSERT_NE(AggregatesOf(gone), nullptr);
    delete source;
    source = nullptr;
    EXPECT_EQ(AggregatesOf(gone), nullptr);
}

TEST_F(VarDezaTest, TheRefreshReachesBackNoFurtherThanTheAggregateFiles) {
    Build({60}, {"Average"}, 4, 3600);
    SetArchiveSeconds(T0 + 7200, T0 + 7200);
    VarDeza* a = Aggr(0, 0);
    a->nextWriteTime = T0;
    NewSample(T0 + 7200 - 5);
    RefreshAggregates(source, buffer.data(), 1000);
    SetArchiveSeconds(0, 0);
    ASSERT_EQ(reader.calls.size(), 1u);
    EXPECT_EQ(reader.calls[0].begin, T0 + 3600);
    EXPECT_EQ(reader.calls[0].n, 60);
    ASSERT_EQ(stored.size(), 60u);
    EXPECT_EQ(stored.front().time, T0 + 3600);
}

TEST_F(VarDezaTest, LowQualityRecordMovesTheNextWriteTimeAndStoresNothing) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    a->nextWriteTime = T0;
    reader.badAt = T0 + 120;
    NewSample(T0 + 3 * 60 + 1);
    RefreshAggregates(source, buffer.data(), 1000);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].time, T0);
    EXPECT_EQ(stored[1].time, T0 + 60);
    EXPECT_EQ(a->nextWriteTime, T0 + 180);  // moved past the bad period
}

TEST_F(VarDezaTest, EndOfTheAvailableDataStopsTheStore) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    reader.endAt = T0 + 120;
    a->nextWriteTime = T0;
    void* chan = &reader;
    EXPECT_EQ(a->Refresh(chan, reinterpret_cast<DezaRecord*>(buffer.data()), 4, T0, T0 + 240, T0, T0 + 240), 3);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].time, T0 + 60);
}

// A read that fails (a finer archive not readable yet) still hands back the
// full count over whatever the buffer holds: nothing of it is stored, and
// the next refresh reads the same window again.
TEST_F(VarDezaTest, AFailedReadStoresNothing) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    a->nextWriteTime = T0;
    reader.status = -116;
    void* chan = &reader;
    auto* records = reinterpret_cast<DezaRecord*>(buffer.data());
    EXPECT_EQ(a->Refresh(chan, records, 4, T0, T0 + 240, T0, T0 + 240), -116);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(a->nextWriteTime, T0);
    reader.status = 0;
    EXPECT_EQ(a->Refresh(chan, records, 4, T0, T0 + 240, T0, T0 + 240), 0);
    EXPECT_EQ(stored.size(), 4u);
}

TEST_F(VarDezaTest, StopPhaseOneStoresNothing) {
    Build({60}, {"Average"});
    VarDeza* a = Aggr(0, 0);
    a->nextWriteTime = T0;
    NewSample(T0 + 600);
    SetStopPhase(1);
    EXPECT_EQ(a->Refresh(&reader, reinterpret_cast<DezaRecord*>(buffer.data()), 1000, T0, T0 + 600, T0, T0 + 600), -1);
    RefreshAggregates(source, buffer.data(), 1000);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(source->DezaState(), 2);
}

TEST_F(VarDezaTest, WriteBacklogPausesTheRefresh) {
    Build({60}, {"Average"});
    Aggr(0, 0)->nextWriteTime = T0;
    NewSample(T0 + 600);
    g_backlogHigh = 3;
    RefreshAggregates(source, buffer.data(), 1000);
    EXPECT_EQ(g_sleeps, 3);
    EXPECT_EQ(stored.size(), 10u);
    // A stop while waiting ends the refresh without storing.
    stored.clear();
    g_sleeps = 0;
    g_backlogHigh = 1000;
    g_stopAfterSleeps = 2;
    NewSample(T0 + 1200);
    RefreshAggregates(source, buffer.data(), 1000);
    EXPECT_EQ(g_sleeps, 2);
    EXPECT_TRUE(stored.empty());
}

}  // namespace
