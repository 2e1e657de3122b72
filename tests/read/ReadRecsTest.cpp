// Record blocks and reads at a time, through the exported calls, against the
// samples given to the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ReadFixture.h"

namespace read_test {
namespace {

class ReadRecsTest : public ReadFixture {
protected:
    // A test that turns the record batches off has them on again for the next.
    void TearDown() override {
        kelda::SetRecordBatches(true);
        ReadFixture::TearDown();
    }
};

// Every sample comes back through KELDA_READRECS64 in calls of a few
// records; the last call stores the uncounted end record with result 3.
TEST_P(ReadRecsTest, EverySampleComesBackInBlocks) {
    VAR* v = Plain("B1", u"Flow");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = Series(t0, 1000, 1, [](int i) { return i * 0.25 - 40; });
    Write(v, put);
    CHAN* c = OpenChan(v);
    std::vector<KELDA_REC64> got;
    KELDA_REC64 buf[150];
    int32_t r = 0;
    uint32_t begin = t0;
    for (int calls = 0; calls < 100; ++calls) {
        uint32_t n = 0;
        std::memset(buf, 0xEE, sizeof buf);
        r = KELDA_READRECS64(c, buf, 149, &n, begin, 0);
        begin = 0;
        got.insert(got.end(), buf, buf + n);
        if (r != 12) {
            EXPECT_EQ(r, 3);
            EXPECT_EQ(buf[n].result, 3);
            break;
        }
        EXPECT_EQ(n, 149u);
    }
    ExpectSamples(got, put);
}

// The caller's records carry numbers, whatever the variable's value type:
// an integer or a float variable reads back as the values written.
TEST_P(ReadRecsTest, RecordsCarryTheValueAsANumberForEveryType) {
    struct Case {
        const char16_t* name;
        uint8_t type;
    };
    const Case cases[] = {{u"U8", 1}, {u"I16", 2}, {u"U32", 5}, {u"F32", 6}, {u"I64", 15}};
    kelda::GrpRaw* g = Group("B9", 2);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = {{t0, 7.0}, {t0 + 1, 0.0}, {t0 + 2, 200.0}, {t0 + 3, 1.5}};
    for (const Case& c : cases) {
        VAR* v = Make(g, c.name, 'D', c.type, 1, 1, 0.0, varwrite_test::kNoPack);
        ASSERT_NE(v, nullptr);
        Write(v, put);
        // An integer type keeps the value rounded to its steps.
        auto want = [&](double x) { return c.type == 6 ? x : std::floor(x + 0.5); };
        CHAN* chan = OpenChan(v);
        KELDA_REC64 wide[8];
        uint32_t n = 0;
        EXPECT_EQ(KELDA_READRECS64(chan, wide, 8, &n, t0, 0), 3);
        ASSERT_EQ(n, put.size());
        KELDA_REC narrow[8];
        uint32_t m = 0;
        EXPECT_EQ(KELDA_READRECS(chan, narrow, 8, &m, t0, 0), 3);
        ASSERT_EQ(m, put.size());
        for (size_t i = 0; i < put.size(); ++i) {
            EXPECT_EQ(wide[i].value, want(put[i].value)) << int(c.type) << " " << i;
            EXPECT_EQ(narrow[i].value, static_cast<float>(want(put[i].value)))
                << int(c.type) << " " << i;
        }
    }
}

// Begin and end between records; the record after the end comes first in
// the next call; a maximum below 1 is refused (-109) and stores nothing.
TEST_P(ReadRecsTest, BeginAndEndBetweenRecords) {
    VAR* v = Plain("B2", u"Steps", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = {{t0, 1.0}, {t0 + 10, 2.0}, {t0 + 20, 3.0}, {t0 + 30, 4.0}};
    Write(v, put);
    CHAN* c = OpenChan(v);
    KELDA_REC64 buf[8];
    uint32_t n = 99;
    for (int32_t max : {0, -1}) {
        n = 99;
        EXPECT_EQ(KELDA_READRECS64(c, buf, max, &n, t0, 0), -109) << max;
        EXPECT_EQ(n, 0u);
        n = 99;
        EXPECT_EQ(KELDA_READRECS(c, reinterpret_cast<KELDA_REC*>(buf), max, &n, t0, 0), -109);
        EXPECT_EQ(n, 0u);
    }
    // Inside, a maximum of 0 stores nothing and says more data wait.
    int32_t none = -1;
    EXPECT_EQ(CHAN::ReadRecs(c, buf, 3, 0, &none, t0, 0, 0), 9);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(c->MoreData, 1);
    EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, t0 + 15, t0 + 25), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0].time, t0 + 10);
    EXPECT_EQ(buf[0].value, 2.0);
    EXPECT_EQ(buf[1].time, t0 + 20);
    EXPECT_EQ(buf[1].value, 3.0);
    EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, 0, 0), 3);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(buf[0].time, t0 + 30);
    EXPECT_EQ(buf[0].value, 4.0);
    EXPECT_EQ(buf[1].result, 3);
}

// A begin time after the hold point of a late record: the hold record (the
// value in force at the begin) replaces the earlier record at the head.
TEST_P(ReadRecsTest, TheHeadIsTheLastRecordAtOrBeforeTheBegin) {
    VAR* v = Plain("B7", u"Head", 60);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.0}, {t0 + 600, 2.0}});
    CHAN* c = OpenChan(v);
    KELDA_REC64 buf[8];
    uint32_t n = 0;
    EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, t0 + 570, 0), 3);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf[0].time, t0 + 540);
    EXPECT_EQ(buf[0].value, 1.0);
    EXPECT_EQ(buf[1].time, t0 + 600);
    EXPECT_EQ(buf[1].value, 2.0);
}

// A sample and a break in its own second (the input lost readings after it).
// The record read that begins at that second begins with the last record at
// it, the break, as it begins with the last record before a begin that lies
// after it. The read of the stored samples for the aggregation begins with
// both, as the reads one by one from there give them: the sample is stored
// and counts.
TEST_P(ReadRecsTest, ABeginAtASampleAndABreakInItsSecond) {
    VAR* v = Plain("B8", u"SampleBreak", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0 - 20, 1.0}, {t0, 5.0}}, false);
    StoreBreak(v, t0);
    Write(v, {{t0 + 10, 7.0}});
    CHAN* c = OpenChan(v);
    struct Case {
        uint32_t begin;
        bool storedSamples;
        std::vector<Got> want;
    };
    const Case cases[] = {
        {t0, false, {{t0, 0.0, 0, 4}, {t0 + 10, 7.0, 0xC0, 0}}},
        {t0 + 5, false, {{t0, 0.0, 0, 4}, {t0 + 10, 7.0, 0xC0, 0}}},
        {t0, true, {{t0, 5.0, 0xC0, 0}, {t0, 0.0, 0, 4}, {t0 + 10, 7.0, 0xC0, 0}}},
        {t0 + 5, true, {{t0, 0.0, 0, 4}, {t0 + 10, 7.0, 0xC0, 0}}},
        {t0 - 5, true, {{t0 - 20, 1.0, 0xC0, 0}, {t0, 5.0, 0xC0, 0}, {t0, 0.0, 0, 4},
                        {t0 + 10, 7.0, 0xC0, 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.storedSamples ? "stored samples, " : "records, ")
                                        << "begin " << static_cast<int64_t>(k.begin) - t0);
        KELDA_REC64 buf[8];
        uint32_t n = 0;
        if (k.storedSamples) {
            int32_t got = 0;
            EXPECT_EQ(CHAN::ReadRecs(c, buf, 3, 8, &got, k.begin, 0, 0, true), 3);
            n = static_cast<uint32_t>(got);
        } else {
            EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, k.begin, 0), 3);
        }
        ASSERT_EQ(n, k.want.size());
        for (size_t i = 0; i < k.want.size(); ++i) {
            EXPECT_EQ(buf[i].time, k.want[i].time) << i;
            EXPECT_EQ(buf[i].value, k.want[i].value) << i;
            EXPECT_EQ(buf[i].status, k.want[i].status) << i;
            EXPECT_EQ(buf[i].result, k.want[i].result) << i;
        }
    }
}

// The 10-, 12- and 16-byte sample forms of the channel's block read.
TEST_P(ReadRecsTest, SampleFormats) {
    VAR* v = Plain("B3", u"Forms", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.5}, {t0 + 10, -2.5}}, true, 0x40);
    CHAN* c = OpenChan(v);
    struct Case {
        int32_t format;
        size_t size;
    };
    for (const Case k : {Case{1, 10}, Case{2, 12}, Case{3, 16}}) {
        uint8_t raw[64];
        std::memset(raw, 0xEE, sizeof raw);
        int32_t n = 0;
        EXPECT_EQ(CHAN::ReadRecs(c, raw, k.format, 3, &n, t0, 0, 0), 3) << k.format;
        ASSERT_EQ(n, 2) << k.format;
        const uint8_t* second = raw + k.size;
        uint32_t t = 0;
        std::memcpy(&t, second, 4);
        EXPECT_EQ(t, t0 + 10);
        uint16_t result = 0, status = 0;
        double value = 0;
        if (k.format == 3) {
            std::memcpy(&status, second + 4, 2);
            std::memcpy(&result, second + 6, 2);
            std::memcpy(&value, second + 8, 8);
        } else {
            float f = 0;
            std::memcpy(&f, second + 4, 4);
            value = f;
            std::memcpy(&result, second + 8, 2);
            if (k.format == 2) std::memcpy(&status, second + 10, 2);
        }
        EXPECT_EQ(value, -2.5) << k.format;
        EXPECT_EQ(result, 0) << k.format;
        if (k.format != 1) {
            EXPECT_EQ(status, 0x40) << k.format;
        }
        // The end record follows the counted ones; nothing after it.
        uint16_t endResult = 0;
        std::memcpy(&endResult, raw + 2 * k.size + (k.format == 3 ? 6 : 8), 2);
        EXPECT_EQ(endResult, 3) << k.format;
        EXPECT_EQ(raw[3 * k.size], 0xEE) << k.format;
    }
}

// Records at 10:00 (10) and 10:10 (20) with a period of 600 s.
TEST_P(ReadRecsTest, InterpolationModes) {
    VAR* v = Plain("B4", u"Interp", 600);
    const uint32_t ten = At(2024, 3, 1, 10 * 3600);
    Write(v, {{ten, 10.0}, {ten + 600, 20.0}});
    CHAN* c = OpenChan(v);
    struct Case {
        int16_t mode;
        uint32_t at;
        double expect;
    };
    const Case cases[] = {{0, ten + 300, 15.0}, {1, ten + 300, 10.0}, {2, ten + 300, 20.0},
                          {3, ten + 240, 10.0}, {3, ten + 300, 20.0}, {0, ten, 10.0},
                          {1, ten + 600, 20.0}, {2, ten, 10.0}};
    for (const Case& k : cases) {
        ASSERT_EQ(KELDA_CHAN_PARAM(c, k.mode), 0);
        double x = -1;
        uint16_t st = 0;
        EXPECT_EQ(KELDA_READAT64(c, k.at, &x, &st), 0) << k.mode << " " << k.at - ten;
        EXPECT_EQ(x, k.expect) << k.mode << " " << k.at - ten;
        EXPECT_EQ(st, 0xC0) << k.mode;
    }
}

// An interpolation that overflows is a floating-point error, with its line.
TEST_P(ReadRecsTest, AnOverflowingInterpolationIsAFloatingPointError) {
    VAR* v = Plain("B9", u"Huge", 600);
    const uint32_t ten = At(2024, 3, 1, 10 * 3600);
    Write(v, {{ten, 1e308}, {ten + 600, -1e308}});
    CHAN* c = OpenChan(v);
    double x = -1;
    EXPECT_EQ(KELDA_READAT64(c, ten + 300, &x, nullptr), -125);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(Logged("of interpolation of"), 1);
    // The neighbours themselves are read as they are.
    EXPECT_EQ(KELDA_READAT64(c, ten + 600, &x, nullptr), 0);
    EXPECT_EQ(x, -1e308);
}

// Records at 10:00 and 12:00 with a period of 60 s: the first value holds up
// to 11:59, then the value is interpolated from 11:59; the interpolated
// status is the one of worse quality.
TEST_P(ReadRecsTest, TheValueHoldsAcrossAHole) {
    VAR* v = Plain("B5", u"Hole", 60);
    const uint32_t ten = At(2024, 3, 1, 10 * 3600);
    Write(v, {{ten, 10.0}}, false, 0xC0);
    Write(v, {{ten + 7200, 70.0}}, true, 0x40);
    CHAN* c = OpenChan(v);
    struct Case {
        uint32_t at;
        double expect;
        uint16_t status;
    };
    const Case cases[] = {{ten + 60, 10.0, 0xC0}, {ten + 3600, 10.0, 0xC0},
                          {ten + 7140, 10.0, 0xC0}, {ten + 7170, 40.0, 0x40}};
    for (const Case& k : cases) {
        double x = -1;
        uint16_t st = 0;
        EXPECT_EQ(KELDA_READAT64(c, k.at, &x, &st), 0) << k.at - ten;
        EXPECT_EQ(x, k.expect) << k.at - ten;
        EXPECT_EQ(st, k.status) << k.at - ten;
    }
    // After the last record the end of data: linear gives 3, previous
    // value only within one period after the last record's grid point.
    double x = -1;
    EXPECT_EQ(KELDA_READAT64(c, ten + 7230, &x, nullptr), 3);
    ASSERT_EQ(KELDA_CHAN_PARAM(c, 1), 0);
    EXPECT_EQ(KELDA_READAT64(c, ten + 7230, &x, nullptr), 0);
    EXPECT_EQ(x, 70.0);
    EXPECT_EQ(KELDA_READAT64(c, ten + 7290, &x, nullptr), 3);
}

// Ascending reads at a time read forward without seeking while the time
// stays within ten periods of the newest record; a jump seeks, once.
TEST_P(ReadRecsTest, ReadAtSeeksOnlyForFarTimes) {
    VAR* v = Plain("B6", u"Asc");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, Series(t0, 600, 1, [](int i) { return i * 1.0; }));
    CHAN* c = OpenChan(v);
    double x = 0;
    ASSERT_EQ(KELDA_READAT64(c, t0 + 100, &x, nullptr), 0);
    EXPECT_EQ(x, 100.0);
    EXPECT_EQ(c->ReadAtSeeked, 1);
    for (uint32_t s = 101; s < 110; ++s) {
        ASSERT_EQ(KELDA_READAT64(c, t0 + s, &x, nullptr), 0);
        EXPECT_EQ(x, s * 1.0);
        EXPECT_EQ(c->ReadAtSeeked, 0) << s;
    }
    ASSERT_EQ(KELDA_READAT64(c, t0 + 400, &x, nullptr), 0);
    EXPECT_EQ(x, 400.0);
    EXPECT_EQ(c->ReadAtSeeked, 1);
}

// The last record at or before a time with at least a quality, and how
// long it stayed in force.
TEST_P(ReadRecsTest, LastValidRecordAndItsDuration) {
    VAR* v = Plain("B8", u"Valid", 60);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.0}}, false, 0xC0);
    Write(v, {{t0 + 60, 2.0}}, false, 0x40);
    Write(v, {{t0 + 120, 3.0}}, true, 0xC0);
    CHAN* c = OpenChan(v);
    struct Case {
        uint32_t at;
        uint16_t quality;
        uint32_t time;
        double value;
        uint32_t duration;
    };
    const Case cases[] = {{t0 + 100, 0xC0, t0, 1.0, 60},
                          {t0 + 100, 0x40, t0 + 60, 2.0, 60},
                          {t0 + 30, 0x00, t0, 1.0, 60}};
    for (const Case& k : cases) {
        uint32_t t = 0, duration = 0, status = 0;
        kelda::KeldaValue x{};
        EXPECT_EQ(CHAN::ReadLastValid(c, k.at, k.quality, &t, &duration, &status, &x), 0)
            << k.at - t0 << " " << k.quality;
        EXPECT_EQ(t, k.time) << k.at - t0 << " " << k.quality;
        EXPECT_EQ(v->ValueType()->ToDouble(x), k.value) << k.at - t0 << " " << k.quality;
        EXPECT_EQ(duration, k.duration) << k.at - t0 << " " << k.quality;
        EXPECT_EQ(status & 0xC0, k.quality == 0x40 ? 0x40u : 0xC0u);
    }
    const kelda::HeldSample h = kelda::ReadHeldSample(c, t0 + 100, 0xC0);
    EXPECT_EQ(h.value, 1.0);
    EXPECT_EQ(h.time, static_cast<int64_t>(t0) * 10000000 + 119600064000000000LL);
    EXPECT_EQ(h.duration, 60LL * 10000000);
}

// The restore's reader gives the last archived sample, its time in UTC.
TEST_P(ReadRecsTest, TheRestoreReaderGivesTheLastSample) {
    filegrp_test::ScopedZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    VAR* v = Plain("B10", u"Last", 60);  // local time
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.0}, {t0 + 60, 2.0}});
    Write(v, {{t0 + 120, 7.5}}, false, 0x40);
    uint32_t t = 0, status = 0;
    kelda::KeldaValue x{};
    ASSERT_EQ(kelda::ChannelRestoreReader()->ReadLast(*v, &t, &x, &status), 0);
    EXPECT_EQ(t, t0 + 120 - 3600);  // 13:02 local in March is 12:02 UTC
    EXPECT_EQ(v->ValueType()->ToDouble(x), 7.5);
    EXPECT_EQ(status & 0xC0, 0x40u);
    EXPECT_EQ(status & 0x4000, 0x4000u);
}

// Variables written in turn leave their blocks among each other's: readers
// going through them one after another (the later ones from the runs of
// blocks the earlier ones read) get every sample, also after more samples
// were written (the blocks of the first ones' ends rewritten, new ones
// appended).
TEST_P(ReadRecsTest, VariablesWrittenInTurnReadBackThroughTheirChannels) {
    kelda::GrpRaw* g = Group("TURN", 2);
    constexpr int kVars = 12;
    std::vector<VAR*> vars;
    for (int i = 0; i < kVars; ++i)
        vars.push_back(Plain(g, u"T" + std::u16string(1, static_cast<char16_t>(u'A' + i))));
    const uint32_t t0 = At(2024, 3, 1, 3600);
    std::vector<std::vector<Put>> put(kVars);
    uint32_t t = t0;
    auto writeInTurn = [&](int seconds) {
        for (int s = 0; s < seconds; ++s, ++t) {
            SetClock(t);
            for (int i = 0; i < kVars; ++i) {
                const double x = i * 1000 + (t - t0) * 0.5;
                ASSERT_EQ(Store(vars[static_cast<size_t>(i)], t, x), 0);
                put[static_cast<size_t>(i)].push_back({t, x});
            }
            if (s % 16 == 15) Drain();
        }
        for (VAR* v : vars) Flush(v);
    };
    auto readEach = [&](const char* what) {
        for (int i = 0; i < kVars; ++i) {
            CHAN* c = OpenChan(vars[static_cast<size_t>(i)]);
            ASSERT_NE(c, nullptr);
            std::vector<KELDA_REC64> got;
            KELDA_REC64 buf[201];
            uint32_t begin = t0;
            for (int calls = 0; calls < 1000; ++calls) {
                uint32_t n = 0;
                const int32_t r = KELDA_READRECS64(c, buf, 200, &n, begin, 0);
                begin = 0;
                got.insert(got.end(), buf, buf + n);
                if (r != 12) break;
            }
            SCOPED_TRACE(std::string(what) + " variable " + std::to_string(i));
            ExpectSamples(got, put[static_cast<size_t>(i)]);
        }
    };
    writeInTurn(600);
    readEach("first");
    writeInTurn(300);
    readEach("after more were written");
}

// ---- batches against the one-record path ----

// Everything KELDA_READRECS64 gives, in calls of chunk records from begin
// (the first call) to end, with the result of every call; storedSamples: what
// the channel's read of the stored samples gives (the reader of the
// aggregation plug-ins: no hold records, every record at the begin).
struct RecsRun {
    std::vector<KELDA_REC64> records;
    std::vector<int32_t> results;
};

RecsRun ReadAllRecs(CHAN* c, uint32_t begin, uint32_t end, int32_t chunk,
                    bool storedSamples = false) {
    RecsRun run;
    std::vector<KELDA_REC64> buf(static_cast<size_t>(chunk) + 1);
    for (int calls = 0; calls < 200000; ++calls) {
        uint32_t n = 0;
        std::memset(buf.data(), 0xEE, buf.size() * sizeof(KELDA_REC64));
        const uint32_t from = calls == 0 ? begin : 0;
        int32_t r = 0;
        if (storedSamples) {
            int32_t got = 0;
            r = CHAN::ReadRecs(c, buf.data(), 3, chunk, &got, from, end, 0, true);
            if (c->MoreData != 0) r = 12;
            n = static_cast<uint32_t>(got);
        } else {
            r = KELDA_READRECS64(c, buf.data(), chunk, &n, from, end);
        }
        run.results.push_back(r);
        run.records.insert(run.records.end(), buf.begin(), buf.begin() + n);
        // The uncounted end record as well.
        if (r == 3) run.records.push_back(buf[n]);
        if (r != 12 && r != kelda::kChanNotReady) break;
    }
    return run;
}

void ExpectSameRuns(const RecsRun& batched, const RecsRun& single, const std::string& what) {
    EXPECT_EQ(batched.results, single.results) << what;
    ASSERT_EQ(batched.records.size(), single.records.size()) << what;
    for (size_t i = 0; i < single.records.size(); ++i) {
        const KELDA_REC64& a = batched.records[i];
        const KELDA_REC64& b = single.records[i];
        ASSERT_TRUE(a.time == b.time && a.status == b.status && a.result == b.result &&
                    std::memcmp(&a.value, &b.value, sizeof a.value) == 0)
            << what << " record " << i << ": " << a.time << "/" << b.time << " " << a.value << "/"
            << b.value << " " << a.status << "/" << b.status << " " << a.result << "/" << b.result;
    }
}

// Random series over midnight (two day files) with breaks, holes longer
// than the period, non-finite values, changing statuses and dead bands, in
// both codec versions and both stored conventions, read by callers of both
// conventions in calls of several sizes: record for record what the
// one-record path gives, and a good share of it through batches.
TEST_P(ReadRecsTest, BatchesGiveWhatTheOneRecordPathGives) {
    filegrp_test::ScopedZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    std::mt19937 rng(20240301);
    const uint64_t batched0 = kelda::BatchedRecords();
    uint64_t records = 0;
    for (int scenario = 0; scenario < 10; ++scenario) {
        // The last two run without a break, hole or odd value: their
        // batches go on to the ends of the blocks.
        const bool clean = scenario >= 8;
        const int pack = 1 + scenario % 2;
        const uint8_t useTime = (scenario / 2) % 2 == 0 ? 8 : 4;
        const bool floats = scenario >= 4;
        const int32_t period = scenario % 3 == 2 ? 10 : 1;
        const std::string name = "D" + std::to_string(scenario);
        kelda::GrpRaw* g = Group(name, pack, 'D', useTime);
        const std::u16string var = u"V" + std::u16string(1, static_cast<char16_t>(u'0' + scenario));
        VAR* v = floats ? Make(g, var, 'D', 6, period, period, 0.05)
                        : Make(g, var, 'D', 13, period, period, 0.0, varwrite_test::kNoPack);
        ASSERT_NE(v, nullptr);
        // From 23:20 to 00:40 (the day files' midnight and, in October, the
        // night of the clock change).
        const uint32_t t0 =
            At(2024, scenario < 6 ? 3 : 10, scenario < 6 ? 1 : 26, 23 * 3600 + 20 * 60);
        uint32_t t = t0;
        double x = 20.0;
        while (t < t0 + 80 * 60) {
            const uint32_t pick = clean ? 999 : rng() % 1000;
            if (pick < 3) {
                SetClock(t);
                StoreBreak(v, t);
                t += static_cast<uint32_t>(period);
            } else if (pick < 6) {
                t += period * (2 + rng() % 40);  // a hole: the value holds
            }
            x += (static_cast<int>(rng() % 200) - 100) * 0.01;
            const double value = pick >= 6 && pick < 8 ? std::nan("") : x;
            const uint16_t status = pick >= 8 && pick < 20 ? 0x40 : 0xC0;
            SetClock(t);
            if (std::isnan(value)) {
                Store(v, t, value, status);  // may be refused: either way a case
            } else {
                ASSERT_EQ(Store(v, t, value, status), 0) << t;
            }
            t += static_cast<uint32_t>(period);
        }
        Flush(v);
        // A tail the writer still holds: the block being filled went to the
        // file part full, and in memory it goes on; blocks filled before
        // that are in the file.
        for (int i = 0; i < 400; ++i, t += static_cast<uint32_t>(period)) {
            x += (static_cast<int>(rng() % 200) - 100) * 0.01;
            SetClock(t);
            ASSERT_EQ(Store(v, t, x, 0xC0), 0) << t;
            if (i == 300) {
                {
                    kelda::DataLock data;
                    v->FlushToDatbuf();
                }
                Drain();
            }
        }
        const struct {
            uint32_t begin, end;
            int32_t chunk;
        } reads[] = {{t0, 0, 1000}, {t0 + 1234, t0 + 3700, 37}, {t0 + 7, 0, 5}, {t0, t0 + 600, 1}};
        for (bool storedSamples : {false, true}) {
            for (uint8_t caller : {kelda::kConvUTC, kelda::kConvLocal}) {
                for (const auto& rd : reads) {
                    std::string what = name + " caller " + std::to_string(caller) + " from " +
                                       std::to_string(rd.begin - t0) + " chunk " +
                                       std::to_string(rd.chunk) +
                                       (storedSamples ? " stored samples" : "");
                    RecsRun runs[2];
                    for (bool batches : {true, false}) {
                        kelda::SetRecordBatches(batches);
                        CHAN* c = OpenChan(v);
                        ASSERT_NE(c, nullptr);
                        c->CallerConvention = caller;
                        runs[batches ? 0 : 1] =
                            ReadAllRecs(c, rd.begin, rd.end, rd.chunk, storedSamples);
                    }
                    kelda::SetRecordBatches(true);
                    ExpectSameRuns(runs[0], runs[1], what);
                    records += runs[1].records.size();
                }
            }
        }
    }
    // Not a comparison of the one-record path with itself.
    EXPECT_GT(kelda::BatchedRecords() - batched0, records / 4);
}

// The value of the written samples at time s (between two of them) by
// linear interpolation on the grid of period p: across a hole the older
// value holds up to the grid point before the newer record.
double WrittenValueAt(const std::vector<Put>& put, uint32_t s, uint32_t p) {
    size_t j = 1;
    while (j < put.size() && put[j].time <= s) ++j;
    const Put& a = put[j - 1];
    const Put& b = put[j];
    double ta = a.time;
    const uint32_t gb = b.time - b.time % p;
    if (a.time - a.time % p + p < gb) {
        if (s <= gb - p) return a.value;
        ta = gb - p;
    }
    return a.value + (s - ta) * (b.value - a.value) / (b.time - ta);
}

// After each call of KELDA_READRECS64 a read at a time just before the last
// record it gave is answered from the two records the channel notes as the
// last ones returned, without a seek: the value between them is the one the
// written samples give, in batches and on the one-record path, with holes
// (hold records) anywhere in or at the end of a call.
TEST_P(ReadRecsTest, AReadAtAfterRecordsInterpolatesTheLastTwoGiven) {
    struct Case {
        int32_t period;
        int32_t chunk;
    };
    const Case cases[] = {{1, 7}, {1, 64}, {10, 5}, {10, 33}, {10, 1000}};
    const uint64_t batched0 = kelda::BatchedRecords();
    int n = 0;
    for (const Case& k : cases) {
        const std::string name = "A" + std::to_string(n);
        VAR* v = Plain(name, u"W" + std::u16string(1, static_cast<char16_t>(u'0' + n)), k.period);
        ++n;
        const uint32_t t0 = At(2024, 3, 1, 3600);
        std::vector<Put> put;
        uint32_t t = t0;
        for (int i = 0; i < 1500; ++i) {
            put.push_back({t, (i * 37 % 101) * 0.5});
            // Mostly one or two periods on, now and then a hole.
            t += static_cast<uint32_t>(k.period) * (i % 11 == 4 ? 6 : 1 + i % 2);
        }
        Write(v, put);
        for (bool batches : {true, false}) {
            kelda::SetRecordBatches(batches);
            CHAN* c = OpenChan(v);
            ASSERT_NE(c, nullptr);
            std::vector<KELDA_REC64> buf(static_cast<size_t>(k.chunk) + 1);
            int checked = 0;
            int32_t r = 12;
            for (int call = 0; r == 12 && call < 10000; ++call) {
                uint32_t got = 0;
                r = KELDA_READRECS64(c, buf.data(), k.chunk, &got, call == 0 ? t0 : 0, 0);
                if (r != 12 || got == 0) continue;
                const uint32_t s = buf[got - 1].time - 1;
                if (s < t0) continue;
                const std::string what = name + " chunk " + std::to_string(k.chunk) +
                                         (batches ? " batches" : "") + " at " +
                                         std::to_string(s - t0);
                double x = -1;
                ASSERT_EQ(KELDA_READAT64(c, s, &x, nullptr), 0) << what;
                EXPECT_NEAR(x, WrittenValueAt(put, s, static_cast<uint32_t>(k.period)), 1e-9)
                    << what;
                EXPECT_EQ(c->ReadAtSeeked, 0) << what;
                ++checked;
            }
            EXPECT_EQ(r, 3) << name;
            EXPECT_GT(checked, 1500 / k.chunk / 2) << name;
        }
        kelda::SetRecordBatches(true);
    }
    // Not the one-record path alone.
    EXPECT_GT(kelda::BatchedRecords() - batched0, 3000u);
}

FILEGRP_ON_BOTH_DISKS(ReadRecsTest);

// A variable's restore reads through a channel from the moment the library is
// loaded: nothing else hands the channel reader to the variables.
TEST(RestoreReaderTest, TheChannelReaderIsInstalled) {
    kelda::RestoreReader* installed = kelda::SetRestoreReader(nullptr);
    kelda::SetRestoreReader(installed);
    EXPECT_EQ(installed, kelda::ChannelRestoreReader());
}

}  // namespace
}  // namespace read_test
