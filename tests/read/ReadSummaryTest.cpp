// The per-variable summary a host prints after reading a variable back
// through the exported interface.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ReadFixture.h"
#include "host/ReadSummary.h"

namespace read_test {
namespace {

class ReadSummaryTest : public ReadFixture {};

TEST_P(ReadSummaryTest, CountsTimesAndValuesOfTheSamplesOnly) {
    VAR* v = Plain("S1", u"Level", 60);
    const uint32_t day1 = At(2024, 3, 1, 600), day3 = At(2024, 3, 3, 600);
    // Two days with a day between them: the gap record must not count.
    std::vector<Put> put;
    for (uint32_t i = 0; i < 50; ++i) put.push_back({day1 + i * 60, 10.0 + i});
    Write(v, put);
    Write(v, {{day3, -5.0}, {day3 + 60, 2.5}});
    CHAN* c = OpenChan(v);
    const kelda_host::ReadSummary s = kelda_host::Summarize(&KELDA_READRECS64, c, 20);
    EXPECT_EQ(s.result, 3);
    EXPECT_EQ(s.samples, 52u);
    EXPECT_GE(s.gaps, 1u);
    EXPECT_EQ(s.first, day1);
    EXPECT_EQ(s.last, day3 + 60);
    EXPECT_EQ(s.min, -5.0);
    EXPECT_EQ(s.max, 59.0);
    double sum = -5.0 + 2.5;
    for (const Put& p : put) sum += p.value;
    EXPECT_DOUBLE_EQ(s.mean, sum / 52);
    // 20 columns of three bytes (a bar) or one (an empty slice).
    int columns = 0;
    for (unsigned char ch : s.sparkline) columns += (ch & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(columns, 20);
    // The first column holds the whole first day (mean 34.5 in -5..59: the
    // fifth of eight bars), the last one the two samples of day 3.
    EXPECT_EQ(s.sparkline.substr(0, 3), "\u2585");
    EXPECT_EQ(s.sparkline.substr(s.sparkline.size() - 3), "\u2581");
    const std::string line = kelda_host::SummaryLine("Level", s);
    EXPECT_NE(line.find("n=52"), std::string::npos);
    EXPECT_NE(line.find("2024-03-01 00:10:00"), std::string::npos);
}

// A follow through KELDA_READ64 on a variable that stores a value only when
// it changes: the channel hands out records the writer never stored (the
// live block's last value at its last time, the value held a period before
// a later record), and a walk that resumes after the end of the data reads
// at the position, which is the stored record before them. Each second still
// comes once, in order, with the value stored for it or held from before.
TEST_P(ReadSummaryTest, AFollowThroughReadNextGivesEachSecondOnce) {
    // Each step: the samples the writer gets (a change of 0.05 or more is
    // stored), then whether its buffers go to the file, before the reader
    // reads on to the end of the data.
    struct Step {
        std::vector<Put> put;
        bool flush;
    };
    VAR* v = Make(Group("S2", 2), u"Held", 'D', 13, 1, 1, 0.05, 0);
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 7200);
    const std::vector<Step> steps = {
        {{{t0, 1.0}, {t0 + 1, 1.0}}, false},
        {{{t0 + 2, 1.0}}, false},               // held on: the block's end moves
        {{{t0 + 3, 1.01}}, false},              // within the deadband
        {{{t0 + 4, 2.0}}, false},               // a change after held seconds
        {{{t0 + 5, 2.0}, {t0 + 6, 2.0}}, true}, // held, then to the file
        {{{t0 + 7, 3.0}}, false},
        {{{t0 + 8, 3.0}}, true},
    };
    CHAN* c = OpenChan(v);
    ASSERT_NE(c, nullptr);
    kelda_host::Read64Reader reader(&KELDA_READ64, &KELDA_SEEK, c, t0, 0);
    std::vector<KELDA_REC64> got;
    std::vector<Put> stored;  // what the writer was given, in order
    for (size_t i = 0; i < steps.size(); ++i) {
        Write(v, steps[i].put, steps[i].flush);
        stored.insert(stored.end(), steps[i].put.begin(), steps[i].put.end());
        int32_t r = KELDA_RES_MORE_DATA;
        for (int calls = 0; calls < 20 && r != KELDA_RES_AFTER_END; ++calls) {
            KELDA_REC64 recs[4];
            uint32_t n = 0;
            r = reader.Next(recs, 4, &n);
            ASSERT_TRUE(r == KELDA_RES_MORE_DATA || r == KELDA_RES_AFTER_END ||
                        r == KELDA_RES_NOT_READY)
                << r;
            got.insert(got.end(), recs, recs + n);
        }
        EXPECT_EQ(r, KELDA_RES_AFTER_END) << i;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().time, t0);
    EXPECT_EQ(got.back().time, stored.back().time);
    // The value of each second read is the last value given at or before it
    // that differed from the stored one by the deadband or more.
    double value = stored.front().value;
    size_t next = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "record " << i << " at t0+" << got[i].time - t0);
        if (i > 0) {
            EXPECT_GT(got[i].time, got[i - 1].time);
        }
        for (; next < stored.size() && stored[next].time <= got[i].time; ++next) {
            if (std::abs(stored[next].value - value) >= 0.05) value = stored[next].value;
        }
        EXPECT_EQ(got[i].result, 0);
        EXPECT_EQ(got[i].value, value);
    }
}

// A reader that reads on while the writer stops and starts again, as
// kelda-host reads a range and then follows: at its stop the writer stores
// its last value and a gap mark in the same second. Either follow hands out
// every stored record once, in order: the value and the mark of that second
// too, whether the reader reached the end of the data before them or after
// the value alone.
TEST_P(ReadSummaryTest, AFollowGetsTheValueAndTheGapOfAStopOnce) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    // What each step stores before the reader reads on to the end of the
    // data: samples, whether a gap mark follows in the last one's second,
    // and whether the buffers go to the file then.
    struct Step {
        std::vector<Put> put;
        bool mark;
        bool flush;
    };
    const std::vector<Step> steps = {
        {{{t0, 1.0}, {t0 + 1, 2.0}, {t0 + 2, 3.0}}, false, true},  // the range read first
        {{{t0 + 3, 4.0}, {t0 + 4, 5.0}}, true, true},              // a stop right after a value
        {{{t0 + 9, 6.0}, {t0 + 10, 7.0}}, false, true},
        {{{t0 + 11, 8.0}}, false, false},  // the reader has this value ...
        {{}, true, true},                  // ... before its second's mark
        {{{t0 + 15, 9.0}, {t0 + 16, 10.0}}, false, true},
    };
    for (const std::string call : {"recs", "read64"}) {
        SCOPED_TRACE(call);
        VAR* v = call == "recs" ? Plain("S3", u"Stop1") : Plain("S4", u"Stop2");
        ASSERT_NE(v, nullptr);
        CHAN* c = OpenChan(v);
        ASSERT_NE(c, nullptr);
        struct Want {
            uint32_t time;
            double value;
            uint16_t result;
        };
        std::vector<Want> want;  // every record stored, in order
        std::vector<KELDA_REC64> got;
        kelda_host::RecordSource follow;
        uint32_t last = 0;
        for (const Step& step : steps) {
            Write(v, step.put, false);
            for (const Put& p : step.put)
                want.push_back({p.time, p.value, 0});
            if (!step.put.empty()) last = step.put.back().time;
            if (step.mark) {
                StoreBreak(v, last);
                want.push_back({last, 0.0, 4});
            }
            if (step.flush) Flush(v);
            if (!follow) {
                // The range up to now, then on from there.
                kelda_host::ReadRange range;
                range.begin = t0;
                range.end = last;
                range.sink = [&](const KELDA_REC64& r) { got.push_back(r); };
                if (call == "recs") {
                    const kelda_host::ReadSummary s = kelda_host::Summarize(
                        kelda_host::RecsSource(&KELDA_READRECS64, c, range.begin, range.end), 20,
                        range);
                    follow = kelda_host::RecsFollowSource(&KELDA_READRECS64, c, s.last);
                } else {
                    auto reader = std::make_shared<kelda_host::Read64Reader>(
                        &KELDA_READ64, &KELDA_SEEK, c, range.begin, range.end);
                    kelda_host::Summarize([reader](KELDA_REC64* r, int32_t max,
                                                   uint32_t* n) { return reader->Next(r, max, n); },
                                          20, range);
                    follow = [reader](KELDA_REC64* r, int32_t max, uint32_t* n) {
                        reader->SetEnd(0);
                        return reader->Next(r, max, n);
                    };
                }
                continue;
            }
            int32_t r = KELDA_RES_MORE_DATA;
            for (int calls = 0; calls < 20 && r != KELDA_RES_AFTER_END; ++calls) {
                KELDA_REC64 recs[4];
                uint32_t n = 0;
                r = follow(recs, 4, &n);
                ASSERT_GE(r, 0);
                got.insert(got.end(), recs, recs + n);
            }
            EXPECT_EQ(r, KELDA_RES_AFTER_END);
        }
        // Shown as t0+seconds/result/value: a failure lists both in full.
        auto text = [t0](uint32_t time, uint16_t result, double value) {
            return "t0+" + std::to_string(time - t0) + "/" + std::to_string(result) + "/" +
                   std::to_string(value);
        };
        std::vector<std::string> expected, read;
        for (const Want& w : want)
            expected.push_back(text(w.time, w.result, w.value));
        for (const KELDA_REC64& r : got)
            read.push_back(text(r.time, r.result, r.value));
        EXPECT_EQ(read, expected);
    }
}

FILEGRP_ON_BOTH_DISKS(ReadSummaryTest);

// A remote channel whose server has gone answers "not ready" (9) or, once a
// call's own wait ran out, "more data" (12) without a record: the summary
// gives up after its budget either way instead of asking for ever.
TEST(ReadSummaryWait, AServerThatNeverAnswersEndsTheReadAfterTheBudget) {
    for (const int32_t answer : {9, 12}) {
        SCOPED_TRACE(answer);
        static int32_t s_answer;
        static int s_calls;
        s_answer = answer;
        s_calls = 0;
        auto never = [](KELDA_CHAN, KELDA_REC64*, int32_t, uint32_t* count, uint32_t,
                        uint32_t) -> int32_t {
            *count = 0;
            // The test's own bound: a summary that never gives up fails here.
            return ++s_calls < 2000 ? s_answer : -1;
        };
        kelda_host::ReadRange range;
        range.notReadyMs = 50;
        const kelda_host::ReadSummary s = kelda_host::Summarize(never, nullptr, 20, range);
        EXPECT_EQ(s.result, answer);
        EXPECT_EQ(s.samples, 0u);
        EXPECT_LT(s_calls, 2000);
    }
}

// A stop asked (a host told to stop) ends the read where it is, after the
// read that was under way, whether records were coming or the channel was
// waiting for its server.
TEST(ReadSummaryWait, AStopEndsTheReadAfterTheReadUnderWay) {
    for (const int32_t answer : {12, 9}) {
        SCOPED_TRACE(answer);
        int calls = 0;
        kelda_host::RecordSource endless = [&](KELDA_REC64* records, int32_t, uint32_t* count) {
            // The test's own bound: a read that goes on past the stop fails here.
            if (++calls >= 2000) return -1;
            *count = answer == 12 ? 1 : 0;
            records[0] = KELDA_REC64{static_cast<uint32_t>(100 + calls), 0, 0, 1.0};
            return answer;
        };
        kelda_host::ReadRange range;
        range.stop = [&] { return calls >= 3; };
        const kelda_host::ReadSummary s = kelda_host::Summarize(endless, 20, range);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(s.result, answer);
        EXPECT_EQ(s.samples, answer == 12 ? 3u : 0u);
    }
}

// A follow that has caught up asks its source (on a network channel: the
// server) again only once its pace has passed; while the source has more to
// give or is not ready yet, at every call. What the source gives passes
// through unchanged.
TEST(ReadSummaryFollow, ACaughtUpFollowAsksItsSourceOncePerPace) {
    uint64_t clock = 1000;
    std::vector<int32_t> answers;  // the source's results, one a call
    int calls = 0;
    kelda_host::RecordSource source = [&](KELDA_REC64* records, int32_t, uint32_t* count) {
        const int32_t r = answers.at(static_cast<size_t>(calls));
        records[0].time = static_cast<uint32_t>(100 + calls++);
        *count = 1;
        return r;
    };
    kelda_host::RecordSource paced = kelda_host::PacedFollow(source, 1000, [&] { return clock; });
    auto ask = [&](uint32_t* n) {
        KELDA_REC64 rec[1]{};
        *n = 99;
        const int32_t r = paced(rec, 1, n);
        if (*n == 1) {
            EXPECT_EQ(rec[0].time, static_cast<uint32_t>(100 + calls - 1));
        }
        return r;
    };
    answers = {KELDA_RES_MORE_DATA, KELDA_RES_NOT_READY, KELDA_RES_AFTER_END, KELDA_RES_AFTER_END,
               KELDA_RES_MORE_DATA, KELDA_RES_AFTER_END};
    uint32_t n = 0;
    // Not caught up: each call reaches the source at once.
    EXPECT_EQ(ask(&n), KELDA_RES_MORE_DATA);
    EXPECT_EQ(ask(&n), KELDA_RES_NOT_READY);
    EXPECT_EQ(ask(&n), KELDA_RES_AFTER_END);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(calls, 3);
    // Caught up: polls within the pace answer the end without a record.
    for (uint64_t t : {0, 1, 500, 999}) {
        clock = 1000 + t;
        EXPECT_EQ(ask(&n), KELDA_RES_AFTER_END) << t;
        EXPECT_EQ(n, 0u) << t;
    }
    EXPECT_EQ(calls, 3);
    clock = 2000;
    EXPECT_EQ(ask(&n), KELDA_RES_AFTER_END);
    EXPECT_EQ(calls, 4);
    // A pace counts from the last call that reached the source.
    clock = 2999;
    EXPECT_EQ(ask(&n), KELDA_RES_AFTER_END);
    EXPECT_EQ(calls, 4);
    clock = 3000;
    EXPECT_EQ(ask(&n), KELDA_RES_MORE_DATA);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(calls, 5);
    // More came: the next call goes on at once.
    EXPECT_EQ(ask(&n), KELDA_RES_AFTER_END);
    EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace read_test
