// The read path where time is not simple: the autumn clock change in a
// local-time archive, values held over the end of a block or a day file, a
// day whose samples are still in memory, a break in the same second as a
// sample, the record a block read holds back, and the channel's time base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ReadFixture.h"

namespace read_test {
namespace {

constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

class ReadBoundaryTest : public ReadFixture {
protected:
    // Stores samples whose times are UTC into a local-time variable, as the
    // input path does: each at its local time, with the clock at that moment.
    // With blockSize, the block is closed after every blockSize samples.
    void WriteLocal(VAR* v, const std::vector<Put>& utcSamples, size_t blockSize = 0) {
        for (size_t i = 0; i < utcSamples.size(); ++i) {
            const Put& p = utcSamples[i];
            uint32_t local = 0;
            kelda::ZoneLocal().ArcTimeToLocal(p.time, &local);
            kelda::SetArchiveSeconds(p.time, local);
            ASSERT_EQ(Store(v, local, p.value), 0) << p.time;
            if (blockSize != 0 && (i + 1) % blockSize == 0) Flush(v);
        }
        Flush(v);
    }
    static uint32_t Local(uint32_t utc) {
        uint32_t local = 0;
        kelda::ZoneLocal().ArcTimeToLocal(utc, &local);
        return local;
    }
};

// 2024-10-27 in CET: a sample every 10 min from 01:00 CEST (23:00Z) to
// 04:00 CET (03:00Z). The hour 02:00-03:00 local comes twice.
struct AutumnDay {
    std::vector<Put> utc;  // times UTC, value = index
    uint32_t first = 0;
};

AutumnDay Autumn(uint32_t oct26) {
    AutumnDay d;
    d.first = oct26 + 23 * 3600;
    d.utc = Series(d.first, 25, 600, [](int i) { return static_cast<double>(i); });
    return d;
}

// Every sample of the local archive comes back across the repeated hour,
// in local time and in UTC, each once and in order; the UTC reader gets
// the first pass of the hour as summer time, the second as winter time,
// whatever the archive clock says when it reads.
TEST_P(ReadBoundaryTest, ALocalArchiveReadsAcrossTheAutumnChange) {
    filegrp_test::ScopedZone cet(kCet);
    kelda::GrpRaw* g = Group("DST1", 2, 'D', 4);
    const AutumnDay day = Autumn(At(2024, 10, 26));
    // In one block; in blocks of five samples (one goes from 02:40 CEST to
    // 02:20 CET); in blocks of six (one ends at 02:50 CEST, the next begins
    // at 02:00 CET).
    std::vector<VAR*> vars;
    for (size_t block : {0, 5, 6}) {
        vars.push_back(Plain(g, u"Autumn" + std::u16string(1, static_cast<char16_t>(u'0' + block)), 600));
        WriteLocal(vars.back(), day.utc, block);
    }
    // The reader comes a day later: the clock no longer points at the hour.
    SetClock(At(2024, 10, 28, 12 * 3600));
    for (VAR* v : vars)
    for (int16_t conv : {int16_t{4}, int16_t{8}}) {
        SCOPED_TRACE(v->GetName());
        CHAN* c = OpenChan(v);
        ASSERT_EQ(KELDA_CHAN_PARAM(c, conv), 0);
        const uint32_t from = conv == 8 ? day.first : Local(day.first);
        Got last{};
        const std::vector<Got> got = ReadForward(c, from, &last);
        ASSERT_EQ(got.size(), day.utc.size()) << conv;
        for (size_t i = 0; i < got.size(); ++i) {
            const uint32_t want = conv == 8 ? day.utc[i].time : Local(day.utc[i].time);
            EXPECT_EQ(got[i].time, want) << conv << " " << i;
            EXPECT_EQ(got[i].value, day.utc[i].value) << conv << " " << i;
            EXPECT_EQ(got[i].result, 0) << conv << " " << i;
            EXPECT_EQ(got[i].status, conv == 8 ? 0x40C0 : 0xC0) << conv << " " << i;
        }
        EXPECT_EQ(last.result, 3) << conv;
        // Backwards from after the end: the same records the other way (in
        // the one block; a block boundary inside the repeated hour is
        // crossed forwards only).
        if (v != vars.front()) continue;
        ASSERT_EQ(KELDA_SEEK(c, got.back().time + 3600, 0), 0);
        std::vector<Got> back;
        for (int i = 0; i < 200; ++i) {
            double x = 0;
            uint32_t t = 0;
            uint16_t st = 0;
            const int16_t r = KELDA_READ64(c, -1, &x, &t, &st);
            if (r == 9) continue;
            if (r != 0) break;
            back.push_back({t, x, st, r});
        }
        std::reverse(back.begin(), back.end());
        ASSERT_EQ(back.size(), got.size()) << conv;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(back[i].time, got[i].time) << conv << " " << i;
            EXPECT_EQ(back[i].value, got[i].value) << conv << " " << i;
        }
    }
    EXPECT_EQ(Logged("block damaged"), 0);
}

// Values every 10 min with a period of 60 s, the blocks closed every four
// samples and a day file ending between two of them: every pause gets its
// hold record one period before the next sample, at the end of a block or a
// day file as inside one; no gap anywhere, and a read at a time inside a
// pause gives the value in force.
TEST_P(ReadBoundaryTest, AValueHeldOverABlockOrFileEndIsNoGap) {
    VAR* v = Plain("HB1", u"Held", 60);
    const std::vector<Put> put =
        Series(At(2024, 3, 1, 22 * 3600), 25, 600, [](int i) { return 10.0 + i; });
    for (size_t i = 0; i < put.size(); i += 4)
        Write(v, std::vector<Put>(put.begin() + i, put.begin() + std::min(put.size(), i + 4)));
    CHAN* c = OpenChan(v);
    Got last{};
    const std::vector<Got> got = ReadForward(c, put.front().time, &last);
    EXPECT_EQ(last.result, 3);
    // The value in force at a time: the last sample at or before it.
    auto inForce = [&](uint32_t t) {
        double x = -1;
        for (const Put& p : put)
            if (p.time <= t) x = p.value;
        return x;
    };
    size_t next = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].result, 0) << i << " at " << got[i].time - put.front().time;
        EXPECT_EQ(got[i].value, inForce(got[i].time)) << i;
        if (next < put.size() && got[i].time == put[next].time) {
            // The record before a later sample holds the value one period
            // before it.
            if (next > 0) {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(got[i - 1].time, put[next].time - 60) << next;
                EXPECT_EQ(got[i - 1].value, put[next - 1].value) << next;
            }
            ++next;
        }
    }
    EXPECT_EQ(next, put.size());
    for (size_t i = 0; i + 1 < put.size(); ++i) {
        for (uint32_t d : {300u, 540u}) {
            double x = -1;
            uint16_t st = 0;
            EXPECT_EQ(KELDA_READAT64(c, put[i].time + d, &x, &st), 0) << i << " +" << d;
            EXPECT_EQ(x, put[i].value) << i << " +" << d;
            EXPECT_EQ(st, 0xC0) << i << " +" << d;
        }
    }
}

// The samples of today are still in memory (the day's file is made with its
// first written block): a seek into the day reads them from the buffers, and
// a reader going on from yesterday's file gets every one once.
TEST_P(ReadBoundaryTest, ADayStillInMemoryIsReadFromTheBuffers) {
    VAR* v = Plain("MD1", u"Midnight", 60);
    const uint32_t day2 = At(2024, 3, 2);
    const std::vector<Put> before = Series(day2 - 3600, 60, 60, [](int i) { return i * 1.0; });
    const std::vector<Put> today = Series(day2, 30, 60, [](int i) { return 100.0 + i; });
    Write(v, before);
    Write(v, today, false);
    int files = 0;
    for (const std::string& n : disk.List("/d1/MD1/"))
        files += n.find(".qkf") != std::string::npos ? 1 : 0;
    ASSERT_EQ(files, 1);  // yesterday's only
    CHAN* c = OpenChan(v);
    Got last{};
    std::vector<Got> got = ReadForward(c, day2 + 600, &last);
    ExpectSamples(got, std::vector<Put>(today.begin() + 10, today.end()));
    EXPECT_EQ(last.result, 3);
    std::vector<Put> all(before.end() - 10, before.end());
    all.insert(all.end(), today.begin(), today.end());
    got = ReadForward(c, all.front().time, &last);
    ExpectSamples(got, all);
    EXPECT_EQ(last.result, 3);
}

// Breaks stored in the second of the last sample before them: reading
// backwards gives the same samples as reading forwards.
TEST_P(ReadBoundaryTest, BackwardReadsGiveTheSampleInTheSecondOfABreak) {
    VAR* v = Plain("BK1", u"Breaks");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    std::vector<Put> put;
    for (uint32_t run = 0; run < 4; ++run) {
        for (uint32_t i = 0; i < 5; ++i) {
            const uint32_t t = t0 + run * 10 + i;
            put.push_back({t, run * 10.0 + i});
            ASSERT_EQ(Store(v, t, run * 10.0 + i), 0);
        }
        if (run < 3) StoreBreak(v, t0 + run * 10 + 4);
    }
    Flush(v);
    CHAN* c = OpenChan(v);
    const std::vector<Got> forward = Records(ReadForward(c, t0));
    ExpectSamples(forward, put);
    ASSERT_EQ(KELDA_SEEK(c, t0 + 100, 0), 0);
    std::vector<Got> backward;
    for (int i = 0; i < 200; ++i) {
        double x = 0;
        uint32_t t = 0;
        uint16_t st = 0;
        const int16_t r = KELDA_READ64(c, -1, &x, &t, &st);
        if (r == 9 || r == 4) continue;
        if (r != 0) break;
        backward.push_back({t, x, st, r});
    }
    std::reverse(backward.begin(), backward.end());
    ExpectSamples(backward, put);
}

// The record a block read holds back after its end comes first in the next
// read, converted once: with a time base, and for a local caller of a UTC
// archive, whose position then tells the same time.
TEST_P(ReadBoundaryTest, TheHeldRecordIsConvertedOnce) {
    filegrp_test::ScopedZone cet(kCet);
    VAR* v = Plain(Group("HR1", 2, 'D', 8), u"HeldBack", 10);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<Put> put = Series(t0, 4, 10, [](int i) { return 1.0 + i; });
    Write(v, put);
    struct Case {
        int16_t convention;
        uint32_t base;  // added by the time base
    };
    for (const Case k : {Case{8, 1000}, Case{4, 0}, Case{4, 1000}}) {
        CHAN* c = OpenChan(v);
        ASSERT_EQ(KELDA_CHAN_PARAM(c, k.convention), 0);
        auto caller = [&](uint32_t utc) { return (k.convention == 8 ? utc : Local(utc)) + k.base; };
        if (k.base != 0) {
            ASSERT_EQ(KELDA_TIME_BASE(c, caller(t0) - k.base, caller(t0)), 0);
        }
        KELDA_REC64 buf[8];
        uint32_t n = 0;
        EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, caller(t0), caller(t0 + 15)), 0);
        ASSERT_EQ(n, 2u) << k.convention << " " << k.base;
        EXPECT_EQ(buf[1].time, caller(t0 + 10));
        double x = 0;
        uint32_t t = 0;
        uint16_t st = 0;
        ASSERT_EQ(KELDA_READ64(c, 1, &x, &t, &st), 0);
        EXPECT_EQ(t, caller(t0 + 20)) << k.convention << " " << k.base;
        EXPECT_EQ(x, 3.0);
        EXPECT_EQ(st & 0x4000, k.convention == 8 ? 0x4000 : 0);
        EXPECT_EQ(KELDA_TELL(c), caller(t0 + 20)) << k.convention << " " << k.base;
        // And the next block read goes on after it.
        EXPECT_EQ(KELDA_READRECS64(c, buf, 8, &n, 0, 0), 3);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(buf[0].time, caller(t0 + 30));
    }
}

// Read at a time, interpolation and the last valid record take the
// caller's time through the time base as the seek does.
TEST_P(ReadBoundaryTest, ReadAtTakesTheTimeBase) {
    VAR* v = Plain("TB1", u"Based");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    Write(v, Series(t0, 200, 1, [](int i) { return 10.0 + i; }));
    CHAN* c = OpenChan(v);
    const uint32_t shifted = t0 + 86400;
    ASSERT_EQ(KELDA_TIME_BASE(c, t0, shifted), 0);
    ASSERT_EQ(KELDA_SEEK(c, shifted + 100, 0), 0);
    double x = 0;
    uint32_t t = 0;
    ASSERT_EQ(ReadReady(c, 1, &x, &t), 0);
    EXPECT_EQ(t, shifted + 100);
    EXPECT_EQ(x, 110.0);
    for (uint32_t d : {100u, 101u, 150u, 20u}) {
        uint16_t st = 0;
        EXPECT_EQ(KELDA_READAT64(c, shifted + d, &x, &st), 0) << d;
        EXPECT_EQ(x, 10.0 + d) << d;
        EXPECT_EQ(st, 0xC0) << d;
    }
    uint32_t at = 0, duration = 0, status = 0;
    kelda::KeldaValue value{};
    EXPECT_EQ(CHAN::ReadLastValid(c, shifted + 120, 0xC0, &at, &duration, &status, &value), 0);
    EXPECT_EQ(at, shifted + 120);
    EXPECT_EQ(v->ValueType()->ToDouble(value), 130.0);
    EXPECT_EQ(duration, 1u);
}

FILEGRP_ON_BOTH_DISKS(ReadBoundaryTest);

}  // namespace
}  // namespace read_test
