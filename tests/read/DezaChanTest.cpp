// Minute aggregates built by the aggregate cache from samples written through
// the write path and read back through a channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../storage/LogCapture.h"
#include "ReadFixture.h"
#include "StepAggregates.h"
#include "api/DezaChanSource.h"
#include "engine/Aggregatorlink.h"
#include "engine/Aggrtask.h"
#include "engine/Tasks.h"
#include "platform/Clock.h"
#include "hostlibs/HostLibPaths.h"
#include "include/kelda.h"
#include "variables/VarDeza.h"

namespace read_test {
namespace {

class DezaChanTest : public ReadFixture {
protected:
    void SetUp() override {
        ReadFixture::SetUp();
        AddHostLibDirs();
        ASSERT_TRUE(kelda::StartAggregator());
    }
    void TearDown() override {
        kelda::StopAggregator();
        ReadFixture::TearDown();
    }
};

// What the yardstick says of an interval for the code.
double Want(const Minute& m, uint32_t code) {
    switch (code) {
        case aggregator::kCount: return m.count;
        case aggregator::kAverage: return m.average;
        case aggregator::kMinimum: return m.minimum;
        case aggregator::kMaximum: return m.maximum;
        case aggregator::kFirst: return m.first;
        case aggregator::kLast: return m.last;
        case aggregator::kOnShare: return m.on;
        case aggregator::kGoodShare: return m.good;
        default: ADD_FAILURE() << "no yardstick for code " << code; return 0;
    }
}

TEST_P(DezaChanTest, MinutesFromTheStoredSamples) {
    kelda::GrpRaw* g = Group("A1", 2);
    VAR* v = Make(g, u"Level", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    std::vector<Put> put;
    for (uint32_t i = 0; i < 180; ++i) put.push_back({t0 + i, static_cast<double>(i)});
    Write(v, put);
    CHAN* c = OpenChan(v);
    ASSERT_NE(c, nullptr);
    kelda::ChanRawSource raw(c);
    kelda::DezaCache cache;
    cache.codes = {aggregator::kAverage, aggregator::kMinimum, aggregator::kMaximum, aggregator::kCount};
    ASSERT_EQ(cache.Get(raw, t0, 60, 3), 0);
    const struct {
        uint32_t code;
        double v[3];
    } want[] = {
        {aggregator::kAverage, {29.5, 89.5, 149.0}},  // the last minute ends at the last sample
        {aggregator::kMinimum, {0, 60, 120}},
        {aggregator::kMaximum, {59, 119, 179}},
        {aggregator::kCount, {60, 60, 60}},
    };
    for (const auto& w : want) {
        std::vector<kelda::DezaRecord> r(3);
        EXPECT_EQ(kelda::FillFromAggregation(cache.object, w.code, r.data(), 0, 3), 3) << w.code;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].time, t0 + 60u * i) << w.code;
            EXPECT_DOUBLE_EQ(r[i].value, w.v[i]) << w.code << " " << i;
        }
        EXPECT_EQ(r[0].status & 0xFF, 0xC0u);
        EXPECT_EQ(r[1].status & 0x1000000, 0u);
        EXPECT_EQ(r[2].status & 0x1000000, 0x1000000u);  // the archive ends inside it
    }
}

// Samples given through the exported write call, minutes read through an
// aggregate channel opened by name: every aggregate worked out by hand from
// the steps the samples hold.
TEST_P(DezaChanTest, ExportedReadGivesMinutesOfTheWrittenSamples) {
    kelda::GrpRaw* g = Group("A2", 2);
    VAR* v = Make(g, u"Flow", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 7200);
    const Put put[] = {{t0, 10}, {t0 + 30, 20}, {t0 + 60, 4}, {t0 + 90, 8}, {t0 + 120, 1}, {t0 + 150, 100}};
    for (const Put& p : put) {
        SetClock(p.time);
        ASSERT_EQ(KELDA_WRITE64(v, p.time, 0xC0, p.value), 0) << p.time;
    }
    Flush(v);
    const uint32_t codes[] = {aggregator::kAverage, aggregator::kMinimum, aggregator::kMaximum};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Flow", 'D', codes, 3);
    ASSERT_NE(h, nullptr);
    const struct {
        uint32_t code;
        double v[2];
    } want[] = {
        {aggregator::kAverage, {(10 * 30 + 20 * 30) / 60.0, (4 * 30 + 8 * 30) / 60.0}},
        {aggregator::kMinimum, {10, 4}},
        {aggregator::kMaximum, {20, 8}},
    };
    for (const auto& w : want) {
        kelda::DezaRecord r[2]{};
        EXPECT_EQ(KELDA_READAGGREGATE(h, w.code, r, t0, 60, 2), 0) << w.code;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(r[i].time, t0 + 60u * i) << w.code;
            EXPECT_DOUBLE_EQ(r[i].value, w.v[i]) << w.code << " " << i;
            EXPECT_EQ(r[i].status & 0xFF, 0xC0u) << w.code << " " << i;
            EXPECT_EQ(r[i].status & 0x1000000, 0u) << w.code << " " << i;
        }
    }
    // Begin 0 and interval 0 go on where the last request stopped.
    kelda::DezaRecord one[1]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, one, t0, 60, 1), 0);
    EXPECT_DOUBLE_EQ(one[0].value, 15.0);
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, one, 0, 0, 1), 0);
    EXPECT_EQ(one[0].time, t0 + 60);
    EXPECT_DOUBLE_EQ(one[0].value, 6.0);
    // The third minute is cut by the archive's end: incomplete, and its good
    // quality turns uncertain; the records after it are not produced.
    kelda::DezaRecord r[5]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, r, t0, 60, 5), 3);
    EXPECT_EQ(r[2].time, t0 + 120);
    EXPECT_DOUBLE_EQ(r[2].value, 1.0);
    EXPECT_EQ(r[2].status & 0x1000000, 0x1000000u);
    EXPECT_EQ(r[2].status & 0xFF, 0x58u);
    auto* chan = static_cast<CHAN*>(h);
    EXPECT_EQ(chan->NextDezaBegin, t0 + 180);  // three records produced
    EXPECT_EQ(chan->DezaRemaining, 2);
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// The aggregation refresh reads through the channel reader installed with the
// library: a refresh channel on the source gives the minutes of its samples.
TEST_P(DezaChanTest, RefreshReaderReadsMinutesThroughARefreshChannel) {
    kelda::DezaReader* installed = kelda::SetDezaReader(nullptr);
    kelda::SetDezaReader(installed);
    ASSERT_EQ(installed, &kelda::TheChanDezaReader());
    kelda::GrpRaw* g = Group("A3", 2);
    VAR* v = Make(g, u"Heat", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 7200);
    Write(v, {{t0, 3}, {t0 + 15, 7}, {t0 + 60, -2}, {t0 + 120, 0}});
    void* ch = nullptr;
    {
        kelda::FileLock files;  // as the refresh holds it
        ch = installed->Open(v, {aggregator::kAverage, aggregator::kMaximum});
    }
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(static_cast<CHAN*>(ch)->Deza);
    EXPECT_EQ(static_cast<CHAN*>(ch)->Deza->refreshChannel, 1);
    kelda::DezaRecord r[2]{};
    int32_t count = -1;
    EXPECT_EQ(installed->Read(ch, aggregator::kAverage, v, r, t0, 60, 2, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(r[0].value, (3 * 15 + 7 * 45) / 60.0);
    EXPECT_DOUBLE_EQ(r[1].value, -2.0);
    EXPECT_EQ(installed->Read(ch, aggregator::kMaximum, v, r, t0, 60, 2, &count), 0);
    EXPECT_DOUBLE_EQ(r[0].value, 7.0);
    EXPECT_DOUBLE_EQ(r[1].value, -2.0);
    EXPECT_FALSE(installed->Aborted(ch));
    installed->Close(ch);
    EXPECT_EQ(static_cast<CHAN*>(ch)->users.load(), 0);
}

// A local caller gives its begin in local time and gets local times without
// the UTC bit; the share of good quality stands as a good value whatever the
// quality of the samples.
TEST_P(DezaChanTest, LocalCallersAndTheGoodShare) {
    kelda::GrpRaw* g = Group("A4", 2);
    VAR* v = Make(g, u"Valve", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 7200);  // UTC
    // The group stores local times, and so the writer gives them.
    filegrp_test::ScopedZone zone("XXX-1");  // local = UTC + 1 h
    const struct {
        uint32_t time;
        uint16_t status;
        double value;
    } put[] = {{t0, 0xC0, 10}, {t0 + 30, 0x00, 20}, {t0 + 60, 0x00, 4}, {t0 + 120, 0xC0, 5}, {t0 + 180, 0xC0, 0}};
    for (const auto& p : put) {
        SetClock(p.time);
        ASSERT_EQ(KELDA_WRITE64(v, p.time + 3600, p.status, p.value), 0) << p.time;
    }
    Flush(v);
    const uint32_t codes[] = {aggregator::kGoodShare, aggregator::kMinimum};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Valve", 'D', codes, 2);
    ASSERT_NE(h, nullptr);
    kelda::DezaRecord r[2]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kGoodShare, r, t0, 60, 2), 0);
    const double share[2] = {0.5, 0.0};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r[i].time, t0 + 60u * i) << i;
        EXPECT_DOUBLE_EQ(r[i].value, share[i]) << i;
        EXPECT_EQ(r[i].status & 0xFF, 0xC0u) << i;
        EXPECT_EQ(r[i].status & 0x200000, 0u) << i;
        EXPECT_EQ(r[i].status & 0x4000, 0x4000u) << i;  // UTC caller
    }
    static_cast<CHAN*>(h)->CallerConvention = kelda::kConvLocal;
    kelda::DezaRecord l[2]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kGoodShare, l, t0 + 3600 + 60, 60, 1), 0);
    EXPECT_EQ(l[0].time, t0 + 3600 + 60);
    EXPECT_DOUBLE_EQ(l[0].value, 0.0);
    EXPECT_EQ(l[0].status & 0x4000, 0u);
    // Begin 0 goes on in the caller's time.
    EXPECT_GE(KELDA_READAGGREGATE(h, aggregator::kGoodShare, l, 0, 0, 1), 0);
    EXPECT_EQ(l[0].time, t0 + 3600 + 120);
    EXPECT_DOUBLE_EQ(l[0].value, 1.0);
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// The sample in force at a period's begin, as the cache hands it to the
// plug-in: the last stored sample at or before the begin that is good or
// uncertain, with its status and how long it held; none before the first
// sample or after a bad one; held over a pause at the end of a block.
TEST_P(DezaChanTest, HeldSampleIsTheLastStoredSampleInForceAtTheBegin) {
    kelda::GrpRaw* g = Group("A5", 2);
    VAR* v = Make(g, u"Pump", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    struct Sample {
        uint32_t time;
        double value;
        uint16_t status;
    };
    const Sample put[] = {{t0 - 1800, 1, 0xC0}, {t0 + 90, 0, 0x40}, {t0 + 200, 5, 0x00}, {t0 + 300, 7, 0xC0}};
    for (const Sample& s : put) Write(v, {{s.time, s.value}}, false, s.status);
    Flush(v);
    // A second pump whose archive has a pause over a block's end: a block
    // ends at t0 - 600 and the next one begins at t0 + 600. The value holds
    // over the pause as it would inside a block.
    VAR* w = Make(g, u"Pump2", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(w, nullptr);
    Write(w, {{t0 - 900, 1}, {t0 - 600, 1}});
    Write(w, {{t0 + 600, 0}});
    auto fileTime = [](uint32_t t) {
        return static_cast<int64_t>(t * aggregator::kTicksPerSecond + aggregator::kFileTimeOf1980);
    };
    const struct {
        VAR* var;
        uint32_t begin;
        int held;       // index into put, -1: none, -2: Pump2's sample at t0 - 600
        uint32_t next;  // the next stored sample (0: none)
    } cases[] = {
        {v, t0, 0, t0 + 90},         {v, t0 + 89, 0, t0 + 90},   {v, t0 + 90, 1, t0 + 200},
        {v, t0 + 150, 1, t0 + 200},  {v, t0 + 250, -1, 0},       {v, t0 - 3600, -1, 0},
        {v, t0 + 1000, 3, 0},        {w, t0, -2, t0 + 600},      {w, t0 - 600, -2, t0 + 600},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.begin - t0));
        CHAN* c = OpenChan(k.var);
        ASSERT_NE(c, nullptr);
        c->CallerConvention = kelda::kConvUTC;  // as the aggregate read sets it
        kelda::ChanRawSource raw(c);
        aggregator::DezaStartSample s{};
        const bool held = raw.HeldSample(k.begin, &s);
        EXPECT_EQ(held, k.held != -1);
        if (!held || k.held == -1) continue;
        const Sample want = k.held == -2 ? Sample{t0 - 600, 1, 0xC0} : put[k.held];
        EXPECT_EQ(s.value, want.value);
        EXPECT_EQ(s.status & 0xFF, want.status);
        // The sample, or the reader's hold point of it on the grid, before the
        // begin; its hold reaches past the begin and ends by the next sample.
        EXPECT_GE(s.time, fileTime(want.time));
        EXPECT_LE(s.time, fileTime(k.begin));
        if (k.next != 0) {
            EXPECT_GT(s.time + s.span, fileTime(k.begin));
            EXPECT_LE(s.time + s.span, fileTime(k.next));
        }
    }
}

// The codes that need the value in force at the begin, with the real
// plug-in on stored data: a pump switched on half an hour before the first
// minute runs through it, stops in the second and stays off in the third.
TEST_P(DezaChanTest, StartSampleCodesOfAPeriodBegunWhileAnEarlierValueHolds) {
    kelda::GrpRaw* g = Group("A6", 2);
    VAR* v = Make(g, u"Motor", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0 - 1800, 1}, {t0 + 90, 0}, {t0 + 200, 1}});
    const uint32_t codes[] = {aggregator::kOnShare, aggregator::kOffShare, aggregator::kFirst,
                              aggregator::kLast, aggregator::kAverage};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Motor", 'D', codes, 5);
    ASSERT_NE(h, nullptr);
    static_cast<CHAN*>(h)->CallerConvention = kelda::kConvUTC;
    const struct {
        uint32_t code;
        double v[3];
    } want[] = {
        {aggregator::kOnShare, {1.0, 0.5, 0.0}},  // on 60 s, 30 s, 0 s of each minute
        {aggregator::kOffShare, {0.0, 0.5, 1.0}},
        {aggregator::kFirst, {1.0, 1.0, 0.0}},
        {aggregator::kLast, {1.0, 0.0, 0.0}},
        {aggregator::kAverage, {1.0, 0.5, 0.0}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.code);
        kelda::DezaRecord r[3]{};
        EXPECT_EQ(KELDA_READAGGREGATE(h, w.code, r, t0, 60, 3), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].time, t0 + 60u * i) << i;
            EXPECT_DOUBLE_EQ(r[i].value, w.v[i]) << i;
            EXPECT_EQ(r[i].status & 0xFF, 0xC0u) << i;
            EXPECT_EQ(r[i].status & 0x1200000, 0u) << i;  // complete, with a value
        }
    }
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// A change-driven signal with pauses and breaks, minutes computed by the
// real plug-in from the stored samples: a minute counts the samples stored
// in it, not the copies of the value before a pause that the read path lays
// on the archiving grid, nor the breaks; the time-weighted codes follow the
// steps of the samples given.
TEST_P(DezaChanTest, CountIsTheSamplesStoredInTheMinute) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const struct {
        const char* name;
        int32_t period;  // archiving period in seconds
        std::vector<Event> events;
        int minutes;
    } kCases[] = {
        // A 60 s variable: one value half an hour before, then a change after
        // three minutes.
        {"C1", 60, {{t0 - 1800, 1, false}, {t0 + 180, 2, false}, {t0 + 240, 3, false}}, 4},
        // A 1 s variable whose changes come after pauses of various lengths.
        {"C2", 1,
         {{t0 - 50, 1, false}, {t0 + 5, 0, false}, {t0 + 30, 4, false}, {t0 + 31, 6, false},
          {t0 + 100, 0, false}, {t0 + 101, 2, false}, {t0 + 170, 5, false}, {t0 + 180, 7, false}},
         3},
        // Breaks: no value from the break to the next sample.
        {"C3", 1,
         {{t0 - 50, 1, false}, {t0 + 40, 0, true}, {t0 + 100, 5, false}, {t0 + 130, 6, false},
          {t0 + 150, 0, true}, {t0 + 175, 3, false}, {t0 + 180, 8, false}},
         3},
    };
    const uint32_t codes[] = {aggregator::kCount,  aggregator::kAverage, aggregator::kMinimum,
                              aggregator::kMaximum, aggregator::kFirst,  aggregator::kLast,
                              aggregator::kOnShare, aggregator::kGoodShare};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        const std::u16string name(k.name, k.name + std::strlen(k.name));
        VAR* v = Plain(k.name, name, k.period);
        ASSERT_NE(v, nullptr);
        WriteEvents(v, k.events);
        KELDA_CHAN h = KELDA_OPENAGGREGATES(k.name, 'D', codes, 8);
        ASSERT_NE(h, nullptr);
        static_cast<CHAN*>(h)->CallerConvention = kelda::kConvUTC;
        for (uint32_t code : codes) {
            SCOPED_TRACE(code);
            std::vector<kelda::DezaRecord> r(static_cast<size_t>(k.minutes));
            EXPECT_EQ(KELDA_READAGGREGATE(h, code, r.data(), t0, 60, k.minutes), 0);
            for (int i = 0; i < k.minutes; ++i) {
                const uint32_t a = t0 + 60u * static_cast<uint32_t>(i);
                const Minute m = Expected(k.events, a);
                EXPECT_EQ(r[i].time, a) << i;
                EXPECT_EQ(r[i].status & 0x1000000, 0u) << i;  // complete
                EXPECT_DOUBLE_EQ(r[i].value, Want(m, code)) << i;
                if (code == aggregator::kLast && m.gapAtEnd) {
                    EXPECT_EQ(r[i].status & 0xC0, 0u) << i;
                }
                if (code != aggregator::kLast && !m.anyGap) {
                    EXPECT_EQ(r[i].status & 0xFF, 0xC0u) << i;
                }
            }
        }
        EXPECT_EQ(KELDA_CLOSE(h), 0);
    }
}

// A sample the input ends at once with a break in its own second (readings
// lost to an overload): it counts, and is in force at its own instant,
// whether its second is a minute's first, one inside it or its last. The
// request begins at the minute, so a sample at its first second is the first
// record the aggregate cache reads.
TEST_P(DezaChanTest, ASampleABreakEndsInItsSecondCountsWhereverItIsInTheMinute) {
    const uint32_t s = At(2024, 3, 1, 3600);
    // The sample is the smallest value of every minute it is in.
    const std::vector<Event> events = {{s - 50, 1, false}, {s, -5, false},    {s, 0, true},
                                       {s + 2, 6, false},  {s + 40, 3, false}, {s + 120, 2, false}};
    VAR* v = Plain("SB1", u"SampleBreak");
    ASSERT_NE(v, nullptr);
    WriteEvents(v, events);
    const uint32_t codes[] = {aggregator::kCount,   aggregator::kMinimum, aggregator::kMaximum,
                              aggregator::kAverage, aggregator::kFirst,   aggregator::kLast};
    const struct {
        const char* where;
        uint32_t begin;
        double samples;  // stored in the minute from begin
    } kCases[] = {{"first second", s, 3}, {"inside", s - 30, 2}, {"last second", s - 59, 2}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.where);
        KELDA_CHAN h = KELDA_OPENAGGREGATES("SampleBreak", 'D', codes, 6);
        ASSERT_NE(h, nullptr);
        static_cast<CHAN*>(h)->CallerConvention = kelda::kConvUTC;
        const Minute m = Expected(events, k.begin);
        for (uint32_t code : codes) {
            SCOPED_TRACE(code);
            kelda::DezaRecord r[2]{};
            EXPECT_EQ(KELDA_READAGGREGATE(h, code, r, k.begin, 60, 2), 0);
            EXPECT_EQ(r[0].time, k.begin);
            EXPECT_EQ(r[0].status & 0x1000000, 0u);  // complete
            const bool hasValue = (r[0].status & 0x200000) == 0;
            const bool withValue = code == aggregator::kFirst  ? m.hasFirst
                                   : code == aggregator::kLast ? !m.gapAtEnd
                                                               : true;
            EXPECT_EQ(hasValue, withValue);
            EXPECT_DOUBLE_EQ(r[0].value, Want(m, code));
        }
        // The yardstick itself counts the sample and has it the smallest.
        EXPECT_EQ(m.count, k.samples);
        EXPECT_EQ(m.minimum, -5);
        EXPECT_EQ(KELDA_CLOSE(h), 0);
    }
}

// 2024-10-27 in CET, a local-time archive: a sample every 10 min from 01:00
// CEST (23:00Z) to 04:00 CET (03:00Z), the hour 02:00-03:00 local twice. Hour
// averages in UTC: six samples of ten minutes in every hour, the repeated
// hour no less than the others.
TEST_P(DezaChanTest, HourAveragesCoverTheRepeatedHour) {
    filegrp_test::ScopedZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    VAR* v = Plain(Group("DST2", 2, 'D', 4), u"AutumnAvg", 600);
    const uint32_t first = At(2024, 10, 26, 23 * 3600);
    for (uint32_t i = 0; i < 25; ++i) {
        const uint32_t utc = first + 600 * i;
        uint32_t local = 0;
        kelda::ZoneLocal().ArcTimeToLocal(utc, &local);
        kelda::SetArchiveSeconds(utc, local);
        ASSERT_EQ(Store(v, local, i), 0) << i;
    }
    Flush(v);
    SetClock(At(2024, 10, 28, 12 * 3600));
    const uint32_t codes[] = {aggregator::kAverage};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("AutumnAvg", 'D', codes, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KELDA_CHAN_PARAM(h, 8), 0);
    kelda::DezaRecord r[3]{};
    EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, r, first, 3600, 3), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r[k].time, first + 3600u * k) << k;
        EXPECT_DOUBLE_EQ(r[k].value, 6 * k + 2.5) << k;
        EXPECT_EQ(r[k].status & 0x12000FF, 0xC0u) << k;
    }
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// A local caller gets every record of its buffer in local time, those after
// an incomplete one that are not counted as produced too.
TEST_P(DezaChanTest, EveryRecordOfALocalCallerIsLocal) {
    filegrp_test::ScopedZone zone("XXX-1");  // local = UTC + 1 h
    VAR* v = Plain(Group("A8", 2, 'D', 8), u"Everywhere", 10);
    const uint32_t t0 = At(2024, 3, 1, 7200);
    Write(v, Series(t0, 16, 10, [](int i) { return 1.0 * i; }));  // to t0 + 150
    const uint32_t codes[] = {aggregator::kAverage};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Everywhere", 'D', codes, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KELDA_CHAN_PARAM(h, KELDA_TIME_LOCAL), 0);
    kelda::DezaRecord r[6]{};
    EXPECT_GE(KELDA_READAGGREGATE(h, aggregator::kAverage, r, t0 + 3600, 60, 6), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].status & 0x4000, 0u) << i;
        if (r[i].time != 0) {
            EXPECT_EQ(r[i].time, t0 + 3600 + 60u * i) << i;
        }
    }
    EXPECT_EQ(r[0].time, t0 + 3600);
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// A raw read that fails while the cache is built leaves nothing in the
// cache: asking again reads again and fails again, for every code, instead
// of answering "no value" from a half-built cache.
TEST_P(DezaChanTest, AFailedBuildLeavesNoCache) {
    VAR* v = Plain(Group("A9", 2), u"Damaged");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, Series(t0, 1200, 1, [](int i) { return i * 0.5; }));
    const uint32_t where = BlockAt(v, t0 + 900);
    ASSERT_NE(where, 0u);
    FlipInPlace(OnlyFile("/d1/A9/"), where + 10);
    const uint32_t codes[] = {aggregator::kAverage, aggregator::kMaximum};
    KELDA_CHAN h = KELDA_OPENAGGREGATES("Damaged", 'D', codes, 2);
    ASSERT_NE(h, nullptr);
    kelda::DezaRecord r[20]{};
    const int32_t failed = KELDA_READAGGREGATE(h, aggregator::kAverage, r, t0, 60, 20);
    ASSERT_LT(failed, 0);
    for (uint32_t code : {aggregator::kAverage, aggregator::kMaximum}) {
        EXPECT_EQ(KELDA_READAGGREGATE(h, code, r, t0, 60, 20), failed) << code;
        EXPECT_EQ(static_cast<CHAN*>(h)->Deza->object, nullptr) << code;
    }
    EXPECT_EQ(KELDA_CLOSE(h), 0);
}

// The data-acquisition thread's pass releases the cache of a channel whose
// cache was last used more than 60000 ms ago, and only that one.
TEST_P(DezaChanTest, IdleCachesAreReleasedByTheDataThreadsPass) {
    ASSERT_NE(kelda::Hooks().release_idle_caches, nullptr);
    VAR* v = Plain(Group("A10", 2), u"Idle");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, Series(t0, 300, 1, [](int i) { return i * 1.0; }));
    const uint32_t codes[] = {aggregator::kAverage};
    KELDA_CHAN idle = KELDA_OPENAGGREGATES("Idle", 'D', codes, 1);
    KELDA_CHAN busy = KELDA_OPENAGGREGATES("Idle", 'D', codes, 1);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    for (KELDA_CHAN h : {idle, busy}) {
        kelda::DezaRecord r[2]{};
        ASSERT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, r, t0, 60, 2), 0);
        ASSERT_NE(static_cast<CHAN*>(h)->Deza->object, nullptr);
    }
    const uint32_t now = platform::GetTickCount();
    static_cast<CHAN*>(idle)->Deza->lastUse = now - 60001 - 1000;
    static_cast<CHAN*>(busy)->Deza->lastUse = now;
    kelda::Hooks().release_idle_caches();
    EXPECT_EQ(static_cast<CHAN*>(idle)->Deza->object, nullptr);
    EXPECT_NE(static_cast<CHAN*>(busy)->Deza->object, nullptr);
    EXPECT_EQ(KELDA_CLOSE(idle), 0);
    EXPECT_EQ(KELDA_CLOSE(busy), 0);
}

// Values every 10 min with a period of 60 s: the hour averages are the same
// whether the blocks end between the samples or not, and every hour is
// good: a value held over the end of a block is no gap.
TEST_P(DezaChanTest, HourAveragesDoNotDependOnWhereABlockEnds) {
    kelda::GrpRaw* g = Group("A11", 2);
    const std::vector<Put> put =
        Series(At(2024, 3, 1, 3600), 19, 600, [](int i) { return 1.0 * (i % 7); });
    VAR* whole = Plain(g, u"InOne", 60);
    Write(whole, put);
    VAR* split = Plain(g, u"InBlocks", 60);
    for (size_t i = 0; i < put.size(); i += 4)
        Write(split, std::vector<Put>(put.begin() + i, put.begin() + std::min(put.size(), i + 4)));
    const uint32_t codes[] = {aggregator::kAverage};
    for (const char* name : {"InOne", "InBlocks"}) {
        SCOPED_TRACE(name);
        KELDA_CHAN h = KELDA_OPENAGGREGATES(name, 'D', codes, 1);
        ASSERT_NE(h, nullptr);
        kelda::DezaRecord r[3]{};
        EXPECT_EQ(KELDA_READAGGREGATE(h, aggregator::kAverage, r, put[0].time, 3600, 3), 0);
        for (int k = 0; k < 3; ++k) {
            // Six samples of ten minutes each.
            double sum = 0;
            for (int i = 0; i < 6; ++i) sum += put[6 * k + i].value;
            EXPECT_DOUBLE_EQ(r[k].value, sum / 6) << k;
            EXPECT_EQ(r[k].status & 0x12000FF, 0xC0u) << k;
        }
        EXPECT_EQ(KELDA_CLOSE(h), 0);
    }
}

FILEGRP_ON_BOTH_DISKS(DezaChanTest);

// The speed line of the aggregation manager shows what the aggregate
// computation of a refresh did in the period: the raw samples it read and
// the minute and hour aggregates it produced, per second.
class DezaSpeedConcurrencyTest : public DezaChanTest {
protected:
    void TearDown() override {
        kelda::SetFirstAggregationPassDone(false);
        DezaChanTest::TearDown();
    }
    kelda_test::LogCapture log;
};

TEST_P(DezaSpeedConcurrencyTest, ARefreshComputationShowsInTheSpeedLine) {
    kelda::GrpRaw* g = Group("A7", 2);
    VAR* v = Make(g, u"Steam", 'D', 13, 1, 1, 0.0, varwrite_test::kNoPack);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = Series(t0, 7201, 1, [](int i) { return static_cast<double>(i % 7); });
    Write(v, put);
    const uint32_t now = t0 + 8000;
    SetClock(now);
    kelda::SetFirstAggregationPassDone(false);
    kelda::AggrOptions o;
    o.cpus = 2;
    o.pauseMs = 600000;  // no pass: only the start's statistics step
    kelda::AggregationManager manager(o);
    ASSERT_TRUE(manager.Start());
    // Nothing has aggregates: the start's step ends the first pass at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.CountPrefix("History aggregates finished") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(log.CountPrefix("History aggregates finished"), 1);
    kelda::DezaTask* task = kelda::CurrentDezaTask();
    ASSERT_NE(task, nullptr);

    // The refresh reads an hour of minutes and two hours on its channel.
    kelda::ChanDezaReader& reader = kelda::TheChanDezaReader();
    void* ch = nullptr;
    {
        kelda::FileLock files;
        ch = reader.Open(v, {aggregator::kAverage});
    }
    ASSERT_NE(ch, nullptr);
    std::vector<kelda::DezaRecord> r(60);
    int32_t minutes = 0, hours = 0;
    EXPECT_EQ(reader.Read(ch, aggregator::kAverage, v, r.data(), t0, 60, 60, &minutes), 0);
    EXPECT_EQ(reader.Read(ch, aggregator::kAverage, v, r.data(), t0, 3600, 2, &hours), 0);
    reader.Close(ch);
    ASSERT_EQ(minutes, 60);
    ASSERT_EQ(hours, 2);
    // The record-block read gives the samples from the begin up to and
    // including the end.
    auto samples = [&](uint32_t from, uint32_t to) {
        return std::count_if(put.begin(), put.end(), [&](const Put& p) { return p.time >= from && p.time <= to; });
    };
    const long long raw = samples(t0, t0 + 3600) + samples(t0, t0 + 7200);

    // One second later (the task and its period began at now), a minute
    // step of a first pass that runs.
    SetClock(now + 1);
    log.Clear();
    kelda::SetFirstAggregationPassDone(false);
    task->Statistics(false);
    const std::string speed = "Aggregation speed: Raw:" + std::to_string(raw) + "/s (" + std::to_string(raw) +
                              "/s) -> Min:60/s (60/s) -> Hour:2/s (2/s)  MaxBufQueue = 0";
    EXPECT_EQ(log.Count(speed), 1) << (log.LogLines().empty() ? "no line" : log.LogLines().front());
    manager.RequestStop();
    EXPECT_TRUE(manager.Wait(20000));
}

FILEGRP_ON_BOTH_DISKS(DezaSpeedConcurrencyTest);

}  // namespace
}  // namespace read_test
