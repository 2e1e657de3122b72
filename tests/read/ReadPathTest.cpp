// The raw read path: records from day files and from the variable's
// in-memory buffers, the file walk across days, seeks, gap and hold records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ReadFixture.h"
#include "platform/ScopedState.h"

namespace read_test {
namespace {

std::vector<Put> Sine(uint32_t t0, int n) {
    return Series(t0, n, 1, [](int i) { return std::round(std::sin(i * 0.01) * 1e4) / 8; });
}

// A variable with n samples of a sine a second from 01:00 on 2024-03-01,
// all in its day file, and a channel open on it.
struct SineVar {
    VAR* v;
    uint32_t t0;
    std::vector<Put> put;
    CHAN* c;
};

class ReadPathTest : public ReadFixture {
protected:
    SineVar SineChannel(const std::string& group, const std::u16string& name, int n) {
        SineVar s{Plain(group, name), At(2024, 3, 1, 3600), {}, nullptr};
        s.put = Sine(s.t0, n);
        Write(s.v, s.put);
        s.c = OpenChan(s.v);
        return s;
    }
};

// Every stored sample comes back in order through the sequential read, over
// many blocks; the end of data gives 3 with the last sample's time.
TEST_P(ReadPathTest, EverySampleOfTheFileComesBackInOrder) {
    const auto [v, t0, put, c] = SineChannel("R1", u"Flow", 1500);
    ASSERT_NE(c, nullptr);
    Got last{};
    const std::vector<Got> got = ReadForward(c, t0, &last);
    ExpectSamples(got, put);
    EXPECT_EQ(last.result, 3);
    EXPECT_EQ(last.time, put.back().time);
    // The end of data stays until a seek.
    double x = 0;
    uint32_t t = 0;
    EXPECT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), 3);
    EXPECT_EQ(KELDA_SEEK(c, t0 + 700, 0), 0);
    EXPECT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 700);
    EXPECT_EQ(x, put[700].value);
}

// Samples still in memory are read as well as those in the file; at the end
// of the live buffer the step gives 3 and the next call sees what came since.
TEST_P(ReadPathTest, TheLiveBufferIsReadAndGrows) {
    VAR* v = Plain("R2", u"Live");
    const uint32_t t0 = At(2024, 3, 1, 7200);
    const std::vector<Put> put = Sine(t0, 300);
    Write(v, std::vector<Put>(put.begin(), put.begin() + 200), true);
    Write(v, std::vector<Put>(put.begin() + 200, put.begin() + 250), false);
    CHAN* c = OpenChan(v);
    Got last{};
    std::vector<Got> got = ReadForward(c, t0, &last);
    ExpectSamples(got, std::vector<Put>(put.begin(), put.begin() + 250));
    EXPECT_EQ(last.result, 3);
    // The channel keeps the live buffer: new samples come on the next steps.
    Write(v, std::vector<Put>(put.begin() + 250, put.end()), false);
    std::vector<uint32_t> times;
    for (int i = 0; i < 200; ++i) {
        const int16_t r = kelda::ReadFromBuffers(c, 1);
        if (r == 3) break;
        if (r == 0) times.push_back(c->Current.time);
    }
    ASSERT_EQ(times.size(), 50u);
    EXPECT_EQ(times.front(), put[250].time);
    EXPECT_EQ(times.back(), put.back().time);
}

// Step by step at the level of the buffer path: the end of a file block
// gives 8, the next step loads the following block (9), the one after gives
// its first record.
TEST_P(ReadPathTest, TheEndOfAFileBlockGivesEightThenNineThenTheRecord) {
    const auto [v, t0, put, c] = SineChannel("R9", u"Blocks", 800);
    ASSERT_EQ(CHAN::Seek(c, t0, 0), 0);
    std::vector<int> results;
    std::vector<Got> got;
    int8_t mode = 0;  // the first read after a seek reads at the position
    for (int i = 0; i < 5000 && got.size() < put.size(); ++i) {
        const int16_t r = kelda::ReadFromBuffers(c, mode);
        if (r != 9) c->WalkFlags = 0;  // as the sequential read does
        results.push_back(r);
        if (r == 0) {
            got.push_back({c->Current.time, c->Current.Value().type->ToDouble(c->Current.value),
                           static_cast<uint16_t>(c->Current.status), 0});
            mode = 1;
        }
        if (r == 3) break;
    }
    ExpectSamples(got, put);
    int ends = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] != 8) continue;
        ++ends;
        ASSERT_LT(i + 2, results.size());
        EXPECT_EQ(results[i + 1], 9) << i;
        EXPECT_EQ(results[i + 2], 0) << i;
    }
    EXPECT_GE(ends, 2);  // several blocks
}

// Through the exported read the end of data stays until a read in another
// mode (or a seek), also when new samples arrived.
TEST_P(ReadPathTest, TheEndOfDataLatchesUntilAnotherMode) {
    VAR* v = Plain("R10", u"Latch");
    const uint32_t t0 = At(2024, 3, 1, 7200);
    Write(v, {{t0, 1.0}, {t0 + 1, 2.0}}, false);
    CHAN* c = OpenChan(v);
    Got last{};
    ASSERT_EQ(ReadForward(c, t0, &last).size(), 2u);
    ASSERT_EQ(last.result, 3);
    Write(v, {{t0 + 2, 3.0}}, false);
    double x = 0;
    uint32_t t = 0;
    EXPECT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), 3);
    EXPECT_EQ(KELDA_READ64(c, 0, &x, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 1);
    int16_t r = ReadReady(c, 1, &x, &t);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t, t0 + 2);
    EXPECT_EQ(x, 3.0);
}

// "Data not ready yet" reaches the caller where a read had to load a block
// (after its two tries); with "StatusNotReady" off it never does, and the
// records are the same.
TEST_P(ReadPathTest, StatusNotReadyOffNeverGivesNine) {
    const auto [v, t0, put, c] = SineChannel("R11", u"Ready", 900);
    struct Case {
        uint16_t setting;
        bool nines;
    };
    // The default again however the test ends.
    const kelda_test::AtScopeEnd restore([] { kelda::Settings().status_not_ready.Set(1); });
    for (const Case k : {Case{1, true}, Case{0, false}}) {
        kelda::Settings().status_not_ready.Set(k.setting);
        ASSERT_EQ(KELDA_SEEK(c, t0, 0), 0);
        int nines = 0;
        std::vector<Got> got;
        for (int i = 0; i < 5000; ++i) {
            double x = 0;
            uint32_t t = 0;
            uint16_t st = 0;
            const int16_t r = KELDA_READ64(c, 1, &x, &t, &st);
            if (r == 9) {
                ++nines;
                continue;
            }
            if (r != 0) break;
            got.push_back({t, x, st, r});
        }
        kelda::Settings().status_not_ready.Set(1);
        ExpectSamples(got, put);
        EXPECT_EQ(nines > 0, k.nines) << k.setting << " " << nines;
    }
}

// A damaged block: the error comes back, and again without reading until
// the channel is positioned anew.
TEST_P(ReadPathTest, AReadErrorRepeatsUntilASeek) {
    VAR* v = Plain("R12", u"Broken");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = Sine(t0, 600);
    Write(v, put);
    const uint32_t where = BlockAt(v, t0 + 400);
    ASSERT_NE(where, 0u);
    const std::string path = OnlyFile("/d1/R12/");
    ASSERT_FALSE(path.empty());
    ASSERT_GE(disk.Bytes(path).size(), where + 512u);
    // The block does not begin where the tree says it does (in place: the
    // file is open).
    FlipInPlace(path, where + 10);
    CHAN* c = OpenChan(v);
    ASSERT_EQ(KELDA_SEEK(c, t0 + 400, 0), 0);
    double x = 0;
    uint32_t t = 0;
    int16_t r = ReadReady(c, 1, &x, &t);
    ASSERT_LT(r, 0);
    // Mended on disk: the error still stands, as the file is not read again.
    FlipInPlace(path, where + 10);
    EXPECT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), r);
    EXPECT_EQ(KELDA_READ64(c, -1, &x, &t, nullptr), r);
    // A seek reads again.
    ASSERT_EQ(KELDA_SEEK(c, t0 + 10, 0), 0);
    r = ReadReady(c, 0, &x, &t);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t, t0 + 10);
    EXPECT_EQ(x, put[10].value);
}

// A record earlier than the one before it (here an absolute time moved back
// in a version-1 block): a forward read never goes back in time; it stops
// with an error at the damage.
TEST_P(ReadPathTest, ARecordBackInTimeIsDamage) {
    VAR* v = Plain(Group("R13", 1), u"Backwards");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    std::vector<Put> put = Sine(t0, 10);
    const uint32_t jump = t0 + 10 + 70000;
    for (int i = 0; i < 5; ++i) put.push_back({jump + static_cast<uint32_t>(i), 7.0 + i});
    Write(v, put);
    const uint32_t where = BlockAt(v, t0);
    ASSERT_NE(where, 0u);
    const std::string path = OnlyFile("/d1/R13/");
    // The jump is stored as an absolute time, most significant byte first.
    auto be = [](uint32_t t) {
        return std::vector<uint8_t>{static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
                                    static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
    };
    const std::vector<uint8_t> bytes = disk.Bytes(path);
    const std::vector<uint8_t> find = be(jump);
    const auto at = std::search(bytes.begin() + where + 24, bytes.begin() + where + 512,
                                find.begin(), find.end());
    ASSERT_NE(at, bytes.begin() + where + 512);
    EditInPlace(path, [&](std::vector<uint8_t>& b) {
        const std::vector<uint8_t> back = be(t0 - 630);
        std::copy(back.begin(), back.end(), b.begin() + (at - bytes.begin()));
    });

    CHAN* c = OpenChan(v);
    Got last{};
    const std::vector<Got> got = ReadForward(c, t0, &last);
    ASSERT_GE(got.size(), 10u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].time, got[i - 1].time) << i;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].time, put[i].time) << i;
        EXPECT_EQ(got[i].value, put[i].value) << i;
    }
    EXPECT_LT(last.result, 0);
    EXPECT_GE(Logged("block damaged"), 1);
}

// A day without a file: backwards gives the gap 4 at the end of the earlier
// day, forwards 8 with the start of the later day; a sequential read lays
// one gap record on the grid after the last sample and goes on.
TEST_P(ReadPathTest, ADayWithoutAFileIsAGap) {
    VAR* v = Plain("R3", u"Days", 60);
    const uint32_t day1 = At(2024, 3, 1), day2 = At(2024, 3, 2), day3 = At(2024, 3, 3);
    const std::vector<Put> a = {{day2 - 180, 1.0}, {day2 - 120, 2.0}, {day2 - 60, 3.0}};
    const std::vector<Put> b = {{day3 + 60, 4.0}, {day3 + 120, 5.0}};
    Write(v, a);
    Write(v, b);
    CHAN* c = OpenChan(v);
    c->PositionStatus = 9;
    EXPECT_EQ(kelda::FileWalk(c, day2 + 3600, -1, 0), 4);
    EXPECT_EQ(c->Current.time, day2);
    c->PositionStatus = 9;
    EXPECT_EQ(kelda::FileWalk(c, day2 + 3600, 1, 0), 8);
    EXPECT_EQ(c->Current.time, day3);

    Got last{};
    const std::vector<Got> got = ReadForward(c, day1 + 60, &last);
    // Nothing at or before the position in its day: a gap from the day's
    // start; then the samples, one gap where the missing day begins, and
    // the samples of the third day.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].result, 4);
    EXPECT_EQ(got[0].time, day1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i + 1].time, a[i].time);
        EXPECT_EQ(got[i + 1].value, a[i].value);
    }
    EXPECT_EQ(got[4].result, 4);
    EXPECT_EQ(got[4].time, day2);
    EXPECT_EQ(got[4].value, 0.0);
    EXPECT_EQ(got[5].time, b[0].time);
    EXPECT_EQ(got[5].value, 4.0);
    EXPECT_EQ(got[6].time, b[1].time);
    EXPECT_EQ(last.result, 3);
}

// A stored break reads as a gap record (value 0) in both codec versions,
// after the hold record of the value before it.
TEST_P(ReadPathTest, AStoredBreakIsAGapRecord) {
    for (int pack : {1, 2}) {
        VAR* v = Plain(Group("K" + std::to_string(pack), pack), pack == 1 ? u"Pump1" : u"Pump2");
        const uint32_t t0 = At(2024, 3, 1, 100);
        ASSERT_EQ(Store(v, t0, 1.5), 0);
        StoreBreak(v, t0 + 5);
        ASSERT_EQ(Store(v, t0 + 10, 2.5), 0);
        Flush(v);
        CHAN* c = OpenChan(v);
        const std::vector<Got> got = ReadForward(c, t0);
        ASSERT_EQ(got.size(), 4u) << pack;
        // No hold record after a gap: the gap is not a value.
        const Got want[] = {{t0, 1.5, 0xC0, 0}, {t0 + 4, 1.5, 0xC0, 0}, {t0 + 5, 0.0, 0, 4},
                            {t0 + 10, 2.5, 0xC0, 0}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].time, want[i].time) << pack << " " << i;
            EXPECT_EQ(got[i].value, want[i].value) << pack << " " << i;
            EXPECT_EQ(got[i].result, want[i].result) << pack << " " << i;
        }
    }
}

// Two breaks in a row give one gap record: consecutive gaps collapse.
TEST_P(ReadPathTest, ConsecutiveGapsCollapse) {
    VAR* v = Plain("K3", u"Twice");
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.5), 0);
    for (uint32_t at : {t0 + 5, t0 + 7}) StoreBreak(v, at);
    ASSERT_EQ(Store(v, t0 + 10, 2.5), 0);
    Flush(v);
    ASSERT_EQ(Samples(ReadFile(v, t0)).size(), 2u);
    ASSERT_EQ(ReadFile(v, t0).size(), 4u);  // both breaks are stored
    CHAN* c = OpenChan(v);
    const std::vector<Got> got = ReadForward(c, t0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].result, 4);
    EXPECT_EQ(got[2].time, t0 + 5);
    EXPECT_EQ(got[3].time, t0 + 10);
    EXPECT_EQ(got[3].value, 2.5);
}

// A record more than one period after the previous one is preceded by a
// hold record one period before it with the previous value.
TEST_P(ReadPathTest, AHoldRecordComesBeforeALateRecord) {
    VAR* v = Plain("R4", u"Hold", 60);
    const uint32_t t0 = At(2024, 3, 1, 36000);
    Write(v, {{t0, 10.0}, {t0 + 60, 11.0}, {t0 + 600, 12.0}});
    CHAN* c = OpenChan(v);
    const std::vector<Got> got = ReadForward(c, t0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].time, t0 + 60);
    EXPECT_EQ(got[2].time, t0 + 540);
    EXPECT_EQ(got[2].value, 11.0);
    EXPECT_EQ(got[2].result, 0);
    EXPECT_EQ(got[3].time, t0 + 600);
    EXPECT_EQ(got[3].value, 12.0);
}

// Backward reads return the records in reverse, from the file and across
// into the previous day's file.
TEST_P(ReadPathTest, ReadingBackwardsCrossesIntoThePreviousDay) {
    VAR* v = Plain("R5", u"Back", 60);
    const uint32_t day2 = At(2024, 3, 2);
    const std::vector<Put> put = {{day2 - 120, 1.0}, {day2 - 60, 2.0}, {day2, 3.0},
                                  {day2 + 60, 4.0}};
    Write(v, put);
    CHAN* c = OpenChan(v);
    ASSERT_EQ(KELDA_SEEK(c, day2 + 60, 0), 0);
    std::vector<uint32_t> times;
    std::vector<double> values;
    for (int i = 0; i < 50 && times.size() < 4; ++i) {
        double x = 0;
        uint32_t t = 0;
        const int16_t r = KELDA_READ64(c, -1, &x, &t, nullptr);
        if (r == 0) {
            times.push_back(t);
            values.push_back(x);
        } else if (r != 9 && r != 4) {
            break;
        }
    }
    ASSERT_EQ(times.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(times[i], put[3 - i].time);
        EXPECT_EQ(values[i], put[3 - i].value);
    }
}

// Seek modes: absolute, relative to the position, relative to the archive
// clock; bad modes and negative times.
TEST_P(ReadPathTest, SeekModes) {
    const auto [v, t0, put, c] = SineChannel("R6", u"Seek", 100);
    struct Case {
        uint32_t arg;
        int16_t mode;
        uint32_t expect;
    };
    SetClock(t0 + 90);
    const Case cases[] = {{t0 + 10, 0, t0 + 10},
                          {5, 1, t0 + 15},  // relative to the position left by the last case
                          {static_cast<uint32_t>(-30), 2, t0 + 60}};
    for (const Case& k : cases) {
        ASSERT_EQ(KELDA_SEEK(c, k.arg, k.mode), 0) << k.mode;
        double x = 0;
        uint32_t t = 0;
        ASSERT_EQ(KELDA_READ64(c, 0, &x, &t, nullptr), 0) << k.mode;
        EXPECT_EQ(t, k.expect) << k.mode;
        EXPECT_EQ(x, put[k.expect - t0].value) << k.mode;
    }
    EXPECT_EQ(KELDA_SEEK(c, t0, 3), -109);
    EXPECT_EQ(CHAN::Seek(c, t0, 3), -203);
    EXPECT_EQ(CHAN::Seek(c, 0x80000000u, 0), -107);
}

// With a time shift the seek positions at the target less the shift and
// every returned time carries the shift.
TEST_P(ReadPathTest, TheTimeShiftMovesSeeksAndReturnedTimes) {
    const auto [v, t0, put, c] = SineChannel("R13", u"Shift", 50);
    c->TimeShift = 600;
    ASSERT_EQ(KELDA_SEEK(c, t0 + 600 + 10, 0), 0);
    double x = 0;
    uint32_t t = 0;
    int16_t r = ReadReady(c, 0, &x, &t);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(t, t0 + 600 + 10);
    EXPECT_EQ(x, put[10].value);
    ASSERT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 600 + 11);
    EXPECT_EQ(x, put[11].value);
}

// The immediate seek walks to the block at once; the next forward read
// gives the record at or after the time.
TEST_P(ReadPathTest, TheImmediateSeekPositionsAtOnce) {
    VAR* v = Plain("R14", u"Now", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.0}, {t0 + 10, 2.0}, {t0 + 20, 3.0}});
    CHAN* c = OpenChan(v);
    EXPECT_EQ(CHAN::SeekNow(c, t0 + 15, 1), 0);
    ASSERT_TRUE(c->Buf);
    EXPECT_EQ(c->BlockStale, 0);
    kelda::KeldaValue x{};
    const kelda::KeldaTypeClass* type = nullptr;
    uint32_t t = 0;
    ASSERT_EQ(CHAN::ReadRetry(c, 1, &x, &type, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 20);
    EXPECT_EQ(type->ToDouble(x), 3.0);
}

// A seek followed by a read of the previous record gives the record at or
// before the target; the next forward read the one after it.
TEST_P(ReadPathTest, SeekBetweenRecordsThenReadBothWays) {
    VAR* v = Plain("R7", u"Between", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, {{t0, 1.0}, {t0 + 10, 2.0}, {t0 + 20, 3.0}});
    CHAN* c = OpenChan(v);
    double x = 0;
    uint32_t t = 0;
    ASSERT_EQ(KELDA_SEEK(c, t0 + 15, 0), 0);
    ASSERT_EQ(CHAN::ReadRetry(c, -1, reinterpret_cast<kelda::KeldaValue*>(&x), nullptr, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 10);
    ASSERT_EQ(KELDA_READ64(c, 1, &x, &t, nullptr), 0);
    EXPECT_EQ(t, t0 + 20);
    EXPECT_EQ(x, 3.0);
}

// A closed channel: the channel says so and gives -104; the exports refuse
// the handle with -109.
TEST_P(ReadPathTest, AClosedChannelIsRefused) {
    VAR* v = Plain("R8", u"Closed");
    Write(v, {{At(2024, 3, 1, 60), 1.0}});
    CHAN* c = OpenChan(v);
    kelda::ChanClose(c);
    open_.clear();
    kelda::KeldaValue x{};
    uint32_t t = 0;
    EXPECT_EQ(CHAN::ReadRetry(c, 1, &x, nullptr, &t, nullptr), -104);
    EXPECT_EQ(Logged("Attempt to read from a closed channel"), 1);
    double d = 0;
    EXPECT_EQ(KELDA_READ64(c, 1, &d, &t, nullptr), -109);
}

// Samples and gap records of a UTC archive read in UTC and in local time
// across the change to summer time (CET, +1 h, then +2 h from 01:00 UTC on
// 2024-03-31).
TEST_P(ReadPathTest, UtcArchiveReadInBothConventionsAcrossDaylightSaving) {
    filegrp_test::ScopedZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    VAR* v = Plain(Group("U1", 2, 'D', 8), u"Utc", 600);
    const uint32_t change = At(2024, 3, 31, 3600);  // 01:00 UTC
    std::vector<Put> put;
    for (uint32_t t = change - 7200; t <= change + 3600; t += 600)
        put.push_back({t, (static_cast<double>(t) - change) / 60.0});
    Write(v, put);
    const uint32_t apr2 = At(2024, 4, 2, 600);
    Write(v, {{apr2, 99.0}});
    CHAN* c = OpenChan(v);
    for (int16_t conv : {int16_t{8}, int16_t{4}}) {
        ASSERT_EQ(KELDA_CHAN_PARAM(c, conv), 0);
        auto local = [&](uint32_t utc) { return conv == 8 ? utc : utc + (utc < change ? 3600 : 7200); };
        Got last{};
        const std::vector<Got> got = ReadForward(c, local(put.front().time), &last);
        ASSERT_EQ(got.size(), put.size() + 2) << conv;
        for (size_t i = 0; i < put.size(); ++i) {
            EXPECT_EQ(got[i].time, local(put[i].time)) << conv << " " << i;
            EXPECT_EQ(got[i].value, put[i].value) << conv << " " << i;
            EXPECT_EQ(got[i].status & 0xC0, 0xC0) << conv;
            EXPECT_EQ(got[i].status & 0x4000, conv == 8 ? 0x4000 : 0) << conv;
        }
        // Before the samples after the day without a file: one gap on the
        // grid one period after the last sample.
        const Got& gap = got[put.size()];
        EXPECT_EQ(gap.result, 4) << conv;
        EXPECT_EQ(gap.time, local(put.back().time + 600)) << conv;
        EXPECT_EQ(gap.value, 0.0);
        EXPECT_EQ(gap.status, conv == 8 ? 0x4000 : 0) << conv;
        EXPECT_EQ(got.back().time, local(apr2)) << conv;
        EXPECT_EQ(got.back().value, 99.0);
    }
}

FILEGRP_ON_BOTH_DISKS(ReadPathTest);

}  // namespace
}  // namespace read_test
