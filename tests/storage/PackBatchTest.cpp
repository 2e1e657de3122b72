// Batch decoding (RDSTAT::DecodeSamples) and DecodeNext give the samples
// that the codec's record walk gives one by one, with the same statuses, and
// leave the cursor where the walk leaves it: on blocks of every written version and value type
// with breaks, status changes, scale changes and time steps of every size, on
// damaged copies of them, in batches of every size and with time limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "PackTestUtil.h"
#include "storage/PackWriter.h"

namespace kelda {
namespace {

using namespace testing;

std::vector<DataBlk> RandomBlocks(int version, int code, uint64_t seed) {
    PackVar var = VarOf(version, code, seed % 3 == 0 ? 10 : 1);
    const bool is_float = code == 6 || code == 13;
    var.resolution = is_float ? D(seed % 2 ? 0.01 : 0) : I(seed % 2 ? 5 : 0);
    var.name = "V";
    std::vector<DataBlk> blocks;
    PackWriter w(var, [&](const DataBlk& b) { blocks.push_back(b); });
    std::mt19937_64 rng(seed);
    uint32_t t = 1000000;
    double x = 20;
    uint16_t status = 0x40C0;
    for (int i = 0; i < 3000; ++i) {
        const int pick = static_cast<int>(rng() % 1000);
        t += pick < 900 ? 1 : pick < 950 ? static_cast<uint32_t>(rng() % 300) : 7;
        if (pick < 5) {
            w.AppendBreak(t);
            continue;
        }
        if (pick < 8) {
            var.resolution = is_float ? D(0.5) : I(3);
            w.ScaleChanged(t);
        }
        if (pick > 990) status = static_cast<uint16_t>(0x4000 | (rng() % 256));
        if (pick > 995) status = 0x40C0;
        x += std::normal_distribution<double>(0, pick < 500 ? 0.02 : 3)(rng);
        uint64_t v = is_float ? D(code == 6 ? static_cast<float>(x) : x)
                              : I(static_cast<int64_t>(std::fabs(x) * 10) % 200);
        // Now and then a jump that takes a wide value field.
        if (!is_float && pick % 89 == 0) v = I(static_cast<int64_t>(rng() % 140000) - 70000);
        if (is_float && pick > 997) v = D(std::numeric_limits<double>::quiet_NaN());
        (pick % 3 == 0) ? w.AppendChanged(t, v, status) : w.Append(t, v, status);
    }
    w.Flush();
    return blocks;
}

struct Read {
    std::vector<PackSample> samples;
    int last_status = 0;
};

// The record walk one step at a time (the codec's own, or DecodeNext with
// its shortcut for the common records).
int Step(RDSTAT& cur, bool next) {
    return next ? cur.DecodeNext() : cur.codec->DecodeBlock(cur, false);
}

Read OneByOne(DataBlk& b, const PackVar& var, bool next = false) {
    Read r;
    RDSTAT cur;
    cur.Init(&b, &var);
    for (int i = 0; i < 2000; ++i) {
        const int st = Step(cur, next);
        r.last_status = st;
        if (st == kPackNotReady) continue;
        if (st != kPackOk && st != kPackGap) break;
        r.samples.push_back(
            {cur.rec.time, cur.rec.status, cur.rec.value, static_cast<uint16_t>(st)});
    }
    return r;
}

void ExpectSame(const PackSample& a, const PackSample& b, size_t i) {
    EXPECT_EQ(a.time, b.time) << i;
    EXPECT_EQ(a.status, b.status) << i;
    EXPECT_EQ(a.value, b.value) << i;
    EXPECT_EQ(a.result, b.result) << i;
}

void CheckBlock(DataBlk& b, const PackVar& var, std::mt19937_64& rng) {
    const Read want = OneByOne(b, var);
    // DecodeNext gives the same.
    const Read next = OneByOne(b, var, true);
    ASSERT_EQ(next.samples.size(), want.samples.size());
    EXPECT_EQ(next.last_status, want.last_status);
    for (size_t i = 0; i < next.samples.size(); ++i)
        ExpectSame(next.samples[i], want.samples[i], i);
    // Batches of a random size, now and then with a time limit; after each,
    // the cursor reads on with DecodeNext exactly as the one-by-one cursor.
    RDSTAT cur, ref;
    cur.Init(&b, &var);
    ref.Init(&b, &var);
    std::vector<PackSample> got;
    PackSample buf[600];
    for (int round = 0; round < 2000; ++round) {
        const int max = 1 + static_cast<int>(rng() % 40);
        const uint32_t until = rng() % 4 == 0 && !want.samples.empty()
                                   ? want.samples[rng() % want.samples.size()].time
                                   : std::numeric_limits<uint32_t>::max();
        int st = 0;
        const int n = cur.DecodeSamples(buf, max, until, &st);
        ASSERT_LE(n, max);
        for (int i = 0; i < n; ++i) {
            got.push_back(buf[i]);
            // Only the last sample of a batch may be later than the limit.
            if (i + 1 < n) {
                EXPECT_LE(buf[i].time, until);
            }
        }
        // Stops only where it says.
        const bool stop = n < max && (n == 0 || buf[n - 1].time <= until);
        if (n > 0 && buf[n - 1].time > until) {
            EXPECT_TRUE(st == kPackOk || st == kPackGap);
        }
        // The reference cursor stands where the batch cursor stands.
        for (size_t k = got.size() - static_cast<size_t>(n); k < got.size(); ++k) {
            int r;
            do
                r = Step(ref, false);
            while (r == kPackNotReady);
        }
        // A batch that ended at a status other than 0 and 4 made the call
        // that gave it.
        if (stop) {
            int r;
            do
                r = Step(ref, false);
            while (r == kPackNotReady);
            EXPECT_EQ(r, st);
        }
        EXPECT_EQ(cur.pos, ref.pos);
        EXPECT_EQ(cur.prev_raw, ref.prev_raw);
        EXPECT_EQ(cur.prev_delta, ref.prev_delta);
        EXPECT_EQ(cur.steps, ref.steps);
        EXPECT_EQ(cur.base_time, ref.base_time);
        EXPECT_EQ(cur.rec.value, ref.rec.value);
        EXPECT_EQ(cur.rec.status, ref.rec.status);
        EXPECT_EQ(std::memcmp(&cur.factor, &ref.factor, sizeof cur.factor), 0);
        EXPECT_EQ(cur.rec.time, ref.rec.time);
        EXPECT_EQ(cur.rec.result, ref.rec.result);
        EXPECT_EQ(cur.prev_sample_flag, ref.prev_sample_flag);
        EXPECT_EQ(cur.cur_flag, ref.cur_flag);
        EXPECT_EQ(cur.last_len, ref.last_len);
        EXPECT_EQ(cur.special, ref.special);
        EXPECT_EQ(cur.period, ref.period);
        EXPECT_EQ(cur.scale, ref.scale);
        if (stop) {
            EXPECT_EQ(st, want.last_status);
            break;
        }
    }
    ASSERT_EQ(got.size(), want.samples.size());
    for (size_t i = 0; i < got.size(); ++i)
        ExpectSame(got[i], want.samples[i], i);
}

TEST(PackBatchTest, BatchesGiveWhatDecodeNextGives) {
    std::mt19937_64 rng(17);
    for (int version : {1, 2}) {
        for (int code : {1, 2, 3, 4, 5, 6, 13, 15}) {
            for (uint64_t seed = 1; seed <= 2; ++seed) {
                SCOPED_TRACE(::testing::Message()
                             << "v" << version << " type " << code << " seed " << seed);
                LogCatcher quiet;
                PackVar var = VarOf(version, code);
                std::vector<DataBlk> blocks = RandomBlocks(version, code, seed * 31 + code);
                ASSERT_FALSE(blocks.empty());
                for (size_t i = 0; i < blocks.size() && i < 6; ++i) {
                    CheckBlock(blocks[i], var, rng);
                    if (HasFailure()) return;
                    // A damaged copy: a few bytes of the data area changed.
                    DataBlk bad = blocks[i];
                    for (int k = 0; k < 3; ++k)
                        bad.Data()[rng() % bad.UsedLength()] = static_cast<uint8_t>(rng());
                    CheckBlock(bad, var, rng);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// A version-1 data area of random records: sample records of every width,
// range extension and time code (fields of random bytes, so also steps that
// are not finite), with and without their flag byte, between period, scale,
// status, gap and reset records. fill: up to the last byte of the data area.
std::vector<uint8_t> RandomRecords1(std::mt19937_64& rng, int code, size_t capacity, bool fill) {
    const bool float_class = code == 6 || code == 13 || code == 15;
    auto put_be = [](std::vector<uint8_t>& out, uint32_t v, int n) {
        for (int k = n - 1; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    std::vector<uint8_t> data;
    uint8_t last_flag = 0;
    uint32_t t = 1000000;
    const size_t target = fill ? capacity : 20 + rng() % (capacity - 20);
    while (data.size() < target) {
        std::vector<uint8_t> rec;
        const int pick = static_cast<int>(rng() % 100);
        if (pick < 6) {
            switch (rng() % 6) {
                case 0:  // period
                    rec = {0x81, static_cast<uint8_t>(rng() % 2 ? 1 : 10), 0};
                    break;
                case 1: {  // scale, little-endian float: 0.01, 0.5, 0 or -1
                    const float scales[] = {0.01f, 0.5f, 0.0f, -1.0f};
                    uint32_t bits;
                    std::memcpy(&bits, &scales[rng() % 4], 4);
                    rec = {0x82, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
                    break;
                }
                case 2:  // status
                    rec = {0x96, static_cast<uint8_t>(rng())};
                    break;
                case 3:
                    rec = {static_cast<uint8_t>(0x87 | (rng() % 4) << 4)};
                    break;
                case 4:  // gap with an absolute time
                    rec = {0xB4};
                    put_be(rec, t += 50, 4);
                    break;
                default:
                    rec = {0x85};
                    break;
            }
        } else {
            const int w = static_cast<int>(rng() % 4);
            const int tc = static_cast<int>(rng() % 4);
            const bool x = rng() % 3 == 0;
            const uint8_t flag = static_cast<uint8_t>(0xC0 | (x ? 0x20 : 0) | tc << 2 | w);
            const int vsize = w == 3 && x && float_class ? 2 : PackFieldSize(w);
            rec.push_back(flag);
            for (int k = 0; k < vsize; ++k)
                rec.push_back(static_cast<uint8_t>(rng() % 3 ? rng() % 8 : rng()));
            if (tc == 1) rec.push_back(static_cast<uint8_t>(rng() % 5));
            if (tc == 2) put_be(rec, static_cast<uint32_t>(rng() % 700), 2);
            if (tc == 3) put_be(rec, t += static_cast<uint32_t>(rng() % 30), 4);
            // Without its flag byte, as the writer stores it, when it may.
            if (flag == last_flag && rec.size() > 1 && (rec[1] + 0x3F) % 256 < 0x7F &&
                rng() % 4 != 0) {
                rec.erase(rec.begin());
                rec[0] = static_cast<uint8_t>(rec[0] + 0x40);
            }
            last_flag = flag;
        }
        if (data.size() + rec.size() > capacity) {
            // The last record cut at the end of the data area.
            rec.resize(capacity - data.size());
        }
        data.insert(data.end(), rec.begin(), rec.end());
    }
    data.resize(std::min(data.size(), target));
    return data;
}

TEST(PackBatchTest, VersionOneRecordsOfEveryForm) {
    std::mt19937_64 rng(29);
    LogCatcher quiet;
    const int rounds = 40;
    for (int code : {1, 2, 3, 4, 5, 6, 13, 15}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(::testing::Message() << "type " << code << " round " << round);
            const size_t capacity = MakeBlock(1, code, 1000000, {}).Capacity();
            const bool fill = round % 2 == 0;
            const std::vector<uint8_t> data = RandomRecords1(rng, code, capacity, fill);
            // End time beyond the last record: the last value may be held to it.
            DataBlk b = MakeBlock(1, code, 1000000, data, round % 3 ? 1 : 10, 1000000 + 100000);
            // The variable's own type is now and then another than the block's.
            const PackVar var = VarOf(1, round % 5 == 0 ? (code == 6 ? 5 : 6) : code);
            CheckBlock(b, var, rng);
            if (HasFailure()) return;
        }
    }
}

// A last record that claims bytes behind the used length is damaged, whatever
// the bytes behind it hold.
TEST(PackBatchTest, ARecordBeyondTheUsedLengthIsAnError) {
    std::vector<uint8_t> data(40, 0x41);  // step flags: value unchanged, one step
    data.push_back(0x4F);                 // step flag with a step field that is not there
    DataBlk b = MakeBlock(2, 4, 1000000, data);
    std::memset(b.Data() + data.size(), 0x05, 20);
    const PackVar var = VarOf(2, 4);
    std::mt19937_64 rng(3);
    CheckBlock(b, var, rng);
    EXPECT_EQ(OneByOne(b, var).last_status, kPackBadFlags);
}

}  // namespace
}  // namespace kelda
