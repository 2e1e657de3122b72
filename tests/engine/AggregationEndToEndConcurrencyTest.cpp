// The aggregation of a running archive in this process, against the real
// stand-ins (host call library, simulated manager, aggregator plug-in): the
// start installs the aggregation manager, which refreshes the aggregates the
// configuration defines while the archive runs; the aggregate files then hold
// what the raw samples, read back from the day files, give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "StartFixture.h"
#include "WaitUtil.h"
#include "api/Htapi.h"
#include "api/TextList.h"
#include "engine/Aggregatorlink.h"
#include "engine/Aggrtask.h"
#include "host/HostProcess.h"
#include "storage/Utckelda.h"
#include "variables/FileCensus.h"
#include "variables/VarDeza.h"
#include "variables/VarMap.h"

namespace {

using kelda::CensusSample;
using Samples = std::map<std::string, std::vector<CensusSample>>;

// The samples of every variable of the archive files of a directory, in time
// order.
Samples Read(const std::string& directory) {
    Samples out;
    std::vector<kelda::CensusFile> files;
    kelda::TakeFileCensus(directory, true, &files);
    for (const kelda::CensusFile& f : files) {
        for (const kelda::CensusVar& v : f.vars) {
            auto& into = out[v.name];
            into.insert(into.end(), v.values.begin(), v.values.end());
        }
    }
    for (auto& [name, s] : out) {
        std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    }
    return out;
}

// The value type code a variable has in the archive files of a directory
// (0 when it is not there).
int TypeIn(const std::string& directory, const std::string& name) {
    std::vector<kelda::CensusFile> files;
    kelda::TakeFileCensus(directory, false, &files);
    for (const kelda::CensusFile& f : files) {
        for (const kelda::CensusVar& v : f.vars) {
            if (v.name == name) return v.type_code;
        }
    }
    return 0;
}

// A record of the day archive as the library's record read gives it: a
// sample, or a gap (a break: no value from its time up to the next record).
struct RawRecord {
    uint32_t time = 0;
    double value = 0.0;
    bool gap = false;
};

// The records of the variable's day archive from begin on, in read order:
// the samples and the gap records. A break is written at the time of the
// sample before it (after readings were lost to an overload, or after an
// empty reading), so that sample holds for no time at all.
std::vector<RawRecord> ReadRaw(const char* name, uint32_t begin) {
    std::vector<RawRecord> out;
    KELDA_CHAN chan = KELDA_OPEN(name, 'D');
    EXPECT_NE(chan, nullptr) << name;
    if (chan == nullptr) return out;
    std::vector<KELDA_REC64> records(1000);
    for (int calls = 0; calls < 1000; ++calls) {
        uint32_t n = 0;
        const int32_t r = KELDA_READRECS64(chan, records.data(), 1000, &n, begin, 0);
        begin = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (records[i].result == 0)
                out.push_back({records[i].time, records[i].value, false});
            else if (records[i].result == 4)
                out.push_back({records[i].time, 0.0, true});
        }
        if (r != 12 && r != 9) break;
    }
    KELDA_CLOSE(chan);
    return out;
}

// The samples alone.
std::vector<CensusSample> SamplesOf(const std::vector<RawRecord>& records) {
    std::vector<CensusSample> out;
    for (const RawRecord& r : records)
        if (!r.gap) out.push_back({r.time, r.value, 0});
    return out;
}

// What the raw records give for the period [t, t + p): the values in force
// in it (the last sample before it holds into it), weighted by the time
// each holds. A sample holds until the next record: a gap record ends it and
// holds no value itself. A sample counts at its own instant even where a gap
// follows it at once; a period with no time of a value has no average.
struct Expected {
    double min = 0.0, max = 0.0;
    bool hasValue = false;
    bool hasAverage = false;
    double average = 0.0;
};

Expected FromRaw(const std::vector<RawRecord>& raw, uint32_t t, uint32_t p, uint32_t horizon) {
    Expected e;
    double integral = 0.0, held = 0.0;
    auto take = [&](double v) {
        e.min = e.hasValue ? std::min(e.min, v) : v;
        e.max = e.hasValue ? std::max(e.max, v) : v;
        e.hasValue = true;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].gap) continue;
        const uint32_t from = raw[i].time;
        // Each sample holds until the next record; the last until the horizon.
        const uint32_t until = i + 1 < raw.size() ? raw[i + 1].time : horizon;
        const uint32_t a = std::max(from, t), b = std::min(until, t + p);
        if (from < t + p && (a < b || (from >= t && from < t + p))) take(raw[i].value);
        if (a < b) {
            integral += raw[i].value * (b - a);
            held += b - a;
        }
    }
    e.hasAverage = held > 0;
    e.average = held > 0 ? integral / held : 0.0;
    return e;
}

class AggregationEndToEndConcurrencyTest : public kelda_test::StartTest {};

// True once, for every variable of raw, each aggregate's first period not
// stored begins at most `periods` of its periods before the variable's newest
// sample in raw; gives up after a minute. The archive runs meanwhile.
bool AggregatedUpTo(const Samples& raw, uint32_t periods) {
    auto reached = [&] {
        kelda::DataLock lock;
        for (const auto& [name, samples] : raw) {
            if (samples.empty()) return false;
            kelda::VAR* source = kelda::FindVarW(std::u16string(name.begin(), name.end()), 'D');
            kelda::VarDezaPeriodsCollection* all =
                source != nullptr ? kelda::AggregatesOf(source) : nullptr;
            if (all == nullptr) return false;
            for (int32_t i = 0; i < all->Capacity(); ++i) {
                const kelda::VarAggrsCollection* aggrs = all->At(i);
                for (int32_t k = 0; aggrs != nullptr && k < aggrs->Capacity(); ++k) {
                    const kelda::VarDeza* a = aggrs->At(k);
                    if (a != nullptr &&
                        uint64_t{a->nextWriteTime} + uint64_t{periods} * a->PeriodSeconds() <
                            samples.back().time)
                        return false;
                }
            }
        }
        return true;
    };
    for (int i = 0; i < 600; ++i) {
        if (reached()) return true;
        platform::Sleep(100);
    }
    return reached();
}

using housekeeping_test::Eventually;

// Index of the first log line beginning with prefix, or -1.
int LineIndex(const kelda_test::LogCapture& log, const std::string& prefix) {
    const auto lines = log.LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

using kelda_test::TextList;

TEST_F(AggregationEndToEndConcurrencyTest,
       TheStartRunsTheManagerAndTheStopEndsItBeforeThePluginGoes) {
    kelda::SetAggregateCatalog(nullptr);
    ASSERT_EQ(Initialize(), (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR);
    ASSERT_TRUE(Eventually([] { return kelda::CurrentDezaTask() != nullptr; }));
    // Nothing has aggregates: the first pass is over at once, and said once.
    ASSERT_TRUE(Eventually([&] { return log.CountPrefix("History aggregates finished") == 1; }));
    {
        // The host object of the running archive lists the plug-in's
        // aggregates.
        IHT* object = CreateObject("IHT");
        ASSERT_NE(object, nullptr);
        TextList first, second;
        EXPECT_EQ(object->vtbl->EnumAggregates(object, &first.list, &second.list), 0);
        ASSERT_EQ(first.texts.size(), 13u);
        EXPECT_EQ(first.texts[0], u"Time-weighted average");
        object->vtbl->Destroy(object);
    }
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(kelda::CurrentDezaTask(), nullptr);
    EXPECT_EQ(kelda::AggregatorApi(), nullptr);
    EXPECT_EQ(kelda::ThreadsLeftRunning(), 0);
    EXPECT_EQ(log.CountPrefix("History aggregates finished"), 1);
    // The manager and its workers ended before phase 2 was over (it unloads
    // the plug-in they call).
    const int finished = LineIndex(log, "DezaTask finished");
    const int end = LineIndex(log, "EndTasksPhase2 end");
    ASSERT_GE(finished, 0);
    EXPECT_LT(finished, end);
    int workers = 0;
    const auto lines = log.LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Kelda Aggregation ") != std::string::npos && lines[i].size() > 5 &&
            lines[i].compare(lines[i].size() - 5, 5, " stop") == 0) {
            ++workers;
            EXPECT_LT(static_cast<int>(i), end) << lines[i];
        }
    }
    int32_t first = 0;
    EXPECT_EQ(workers,
              kelda::AggregationWorkers({0, kelda::Settings().aggregate_threads.Get(),
                                         kelda::Settings().aggregate_on_proc0.Get() != 0, 1000},
                                        &first));
}

// A stop by phase 2 alone ends the manager by its flag: the stop phase is
// not 0 any more and phase 2 waits for it.
TEST_F(AggregationEndToEndConcurrencyTest, PhaseTwoAloneEndsTheManager) {
    ASSERT_EQ(Initialize(), (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR);
    ASSERT_TRUE(Eventually([] { return kelda::CurrentDezaTask() != nullptr; }));
    KELDA_COMMAND(0x300);
    EXPECT_EQ(kelda::StopPhase(), 4);
    EXPECT_EQ(kelda::CurrentDezaTask(), nullptr);
    EXPECT_EQ(kelda::AggregatorApi(), nullptr);
    EXPECT_GE(LineIndex(log, "DezaTask finished"), 0);
}

TEST_F(AggregationEndToEndConcurrencyTest, TheStoredAggregatesAreWhatTheRawSamplesGive) {
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    {
        // Short periods, so that a few seconds of running complete several;
        // the history reaches back ten minutes.
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "Aggregates = TURBINE, 2s|10s, Average|Minimum|Maximum|Count, 10m\n";
    }
    host.SetIniPath((plant + "/brem.ini").c_str());
    ASSERT_EQ(brmen.LoadPlant((plant + "/plant.sim").c_str()), 10);
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(plant);
    constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    ASSERT_EQ(Initialize(), kVersion);
    const uint32_t start = kelda::ArchiveSecond();
    // 18 s at least, and until the counter's samples span 25 s however
    // slowly a busy machine gets the first ones stored (the 10 s periods
    // then hold two complete ones) and the manager's first pass over the
    // history is over.
    for (;;) {
        platform::Sleep(200);
        if (kelda::ArchiveSecond() - start > 300) break;  // the checks below tell what is missing
        if (kelda::ArchiveSecond() - start < 18) continue;
        if (log.CountPrefix("History aggregates finished") == 0) continue;
        const std::vector<CensusSample> counter = SamplesOf(ReadRaw("ENERGY_COUNTER", start - 60));
        if (counter.size() >= 2 && counter.back().time - counter.front().time >= 25) break;
    }
    // The raw samples as a reader gets them, read while the archive runs.
    // The counter changes every second; the generator's power is stored
    // only when it moves by more than its precision, so a reader may see a
    // repeated value's record of the newest seconds that a later read no
    // longer gives: its counts are not compared.
    const char* const kNames[] = {"ENERGY_COUNTER", "GENERATOR_POWER"};
    std::map<std::string, std::vector<RawRecord>> records;
    Samples raw;
    for (const char* name : kNames) {
        records[name] = ReadRaw(name, start - 60);
        raw[name] = SamplesOf(records[name]);
    }
    // The stop ends the aggregation where it is: the periods up to the
    // samples just read are stored by a pass after the read, which a slow
    // machine may not have run yet. A pass refreshes a source's aggregates up
    // to the period of its newest stored sample, and the newest record read
    // may be a repeated value the file does not hold yet: the first period
    // not stored lies at most two periods before it once the pass ran.
    EXPECT_TRUE(AggregatedUpTo(raw, 2)) << "the aggregation did not reach the samples read";
    KELDA_COMMAND(0x100);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(kelda::StopPhase(), 4);
    // The manager ran its first pass over the six variables with aggregates.
    EXPECT_EQ(log.CountPrefix("History aggregates finished"), 1);
    EXPECT_EQ(log.CountPrefix("DezaTask finished"), 1);
    // Aggregate variables are fed by their refresh alone: the manager is
    // never asked for them.
    EXPECT_EQ(log.CountPrefix("! GetAddrData["), 0);

    const std::string boiler = plant + "/data/turbine";
    // The samples stored, as the files hold them after the stop: a count is
    // of these (the reader's records also carry the hold of a value one
    // period before the next sample).
    const Samples stored = Read(boiler);
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const auto it = raw.find(name);
        ASSERT_NE(it, raw.end());
        const std::vector<CensusSample>& r = it->second;
        const std::vector<RawRecord>& withGaps = records[name];
        const auto kept = stored.find(name);
        ASSERT_NE(kept, stored.end());
        const bool exactCount = std::string(name) == "ENERGY_COUNTER";
        ASSERT_GE(r.size(), 5u);
        for (uint32_t p : {2u, 10u}) {
            SCOPED_TRACE(p);
            const std::string prefix = boiler + "/s" + std::to_string(p) + "-";
            // Their value types are the plug-in's: a count is an integer,
            // an average a double, minimum and maximum the source's type.
            const int source = TypeIn(boiler, name);
            EXPECT_NE(source, 0);
            EXPECT_EQ(TypeIn(prefix + "Count", name), 5);
            EXPECT_EQ(TypeIn(prefix + "Average", name), 13);
            EXPECT_EQ(TypeIn(prefix + "Minimum", name), source);
            EXPECT_EQ(TypeIn(prefix + "Maximum", name), source);
            const auto count = Read(prefix + "Count")[name];
            const auto minimum = Read(prefix + "Minimum")[name];
            const auto maximum = Read(prefix + "Maximum")[name];
            const auto average = Read(prefix + "Average")[name];
            // Every period from the history's start is stored once, on its
            // grid, without gaps, up to the last one that was complete.
            ASSERT_FALSE(count.empty());
            for (size_t i = 0; i < count.size(); ++i) {
                EXPECT_EQ(count[i].time % p, 0u) << count[i].time;
                if (i > 0) {
                    EXPECT_EQ(count[i].time, count[i - 1].time + p);
                }
            }
            EXPECT_LE(count.front().time, r.front().time);
            EXPECT_GE(count.back().time + 3 * p, r.back().time);
            std::map<uint32_t, double> mins, maxs, avgs;
            for (const auto& s : minimum)
                mins[s.time] = s.value;
            for (const auto& s : maximum)
                maxs[s.time] = s.value;
            for (const auto& s : average)
                avgs[s.time] = s.value;
            int withData = 0;
            for (const CensusSample& c : count) {
                // Only the periods whose samples were all read.
                if (c.time + p > r.back().time) break;
                const Expected e = FromRaw(withGaps, c.time, p, r.back().time);
                if (exactCount) {
                    const auto in = [&](const CensusSample& k) {
                        return k.time >= c.time && k.time < c.time + p;
                    };
                    EXPECT_EQ(c.value, static_cast<double>(std::count_if(kept->second.begin(),
                                                                         kept->second.end(), in)))
                        << c.time;
                }
                // Periods without a value in force store no minimum,
                // maximum or average, and those without time of a value (a
                // sample cut at once by a gap) no average; the others store
                // exactly these.
                EXPECT_EQ(mins.count(c.time) == 1, e.hasValue) << c.time;
                if (!e.hasValue || mins.count(c.time) == 0) continue;
                ++withData;
                EXPECT_EQ(mins[c.time], e.min) << c.time;
                EXPECT_EQ(maxs[c.time], e.max) << c.time;
                ASSERT_EQ(avgs.count(c.time) == 1, e.hasAverage) << c.time;
                if (!e.hasAverage) continue;
                EXPECT_NEAR(avgs[c.time], e.average, 1e-9 * std::max(1.0, std::fabs(e.average)))
                    << c.time;
            }
            EXPECT_GE(withData, p == 2 ? 5 : 1);
        }
    }
}

}  // namespace
