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
#include "storage/Pack2.h"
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

// Every field of two cursors, binding included.
void ExpectSameCursor(const RDSTAT& a, const RDSTAT& b) {
    EXPECT_EQ(a.rec.time, b.rec.time);
    EXPECT_EQ(a.rec.value, b.rec.value);
    EXPECT_EQ(a.rec.type_code, b.rec.type_code);
    EXPECT_EQ(a.rec.status, b.rec.status);
    EXPECT_EQ(a.rec.result, b.rec.result);
    EXPECT_EQ(a.var, b.var);
    EXPECT_EQ(a.blk, b.blk);
    EXPECT_EQ(a.type_code, b.type_code);
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_EQ(a.base_time, b.base_time);
    EXPECT_EQ(a.prev_raw, b.prev_raw);
    EXPECT_EQ(a.prev_delta, b.prev_delta);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(std::memcmp(&a.factor, &b.factor, sizeof a.factor), 0);
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.period, b.period);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.special, b.special);
    EXPECT_EQ(a.last_len, b.last_len);
    EXPECT_EQ(a.prev_sample_flag, b.prev_sample_flag);
    EXPECT_EQ(a.cur_flag, b.cur_flag);
}

// DecodeNext (with its shortcut for the common records) and the codec's
// plain record walk side by side: the same result and the same cursor after
// every call, also on reading on after the end or an error. Returns the
// calls made.
int ExpectNextFollowsWalk(RDSTAT& next, RDSTAT& walk, int max_calls = 2000) {
    int calls = 0, ends = 0;
    while (calls < max_calls && ends < 3) {
        const int got = next.DecodeNext();
        const int want = walk.codec->DecodeBlock(walk, false);
        ++calls;
        EXPECT_EQ(got, want) << "call " << calls;
        ExpectSameCursor(next, walk);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "call " << calls << " at " << walk.pos;
            break;
        }
        if (want < 0 || want == kPackAfterEnd) ++ends;
    }
    return calls;
}

void ExpectNextFollowsWalk(DataBlk& b, const PackVar& var) {
    RDSTAT next, walk;
    next.Init(&b, &var);
    walk.Init(&b, &var);
    ExpectNextFollowsWalk(next, walk);
}

void ExpectSame(const PackSample& a, const PackSample& b, size_t i) {
    EXPECT_EQ(a.time, b.time) << i;
    EXPECT_EQ(a.status, b.status) << i;
    EXPECT_EQ(a.value, b.value) << i;
    EXPECT_EQ(a.result, b.result) << i;
}

void CheckBlock(DataBlk& b, const PackVar& var, std::mt19937_64& rng) {
    ExpectNextFollowsWalk(b, var);
    if (::testing::Test::HasFailure()) return;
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
        ExpectSameCursor(cur, ref);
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
                    // A copy cut short, mostly inside a record.
                    DataBlk cut = blocks[i];
                    cut.SetUsedLength(static_cast<uint32_t>(rng() % (cut.UsedLength() + 1)));
                    CheckBlock(cut, var, rng);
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

// Random data areas of the version's records for every value type, read
// by CheckBlock: records(code, capacity, fill) makes one (fill: up to the
// last byte), and another fills the room behind the used length.
template <class Records>
void CheckRandomBlocks(int version, int rounds, std::mt19937_64& rng, Records&& records) {
    LogCatcher quiet;
    for (int code : {1, 2, 3, 4, 5, 6, 13, 15}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(::testing::Message() << "type " << code << " round " << round);
            const size_t capacity = MakeBlock(version, code, 1000000, {}).Capacity();
            const std::vector<uint8_t> data = records(code, capacity, round % 2 == 0);
            // End time beyond the last record: the last value may be held to
            // it. Version 1 also takes a period of 10.
            const uint32_t period = version == 1 && round % 3 == 0 ? 10 : 1;
            DataBlk b = MakeBlock(version, code, 1000000, data, period, 1000000 + 100000);
            // Behind the used length, records that must not be read.
            const std::vector<uint8_t> behind = records(code, capacity, true);
            std::memcpy(b.Data() + data.size(), behind.data(), capacity - data.size());
            // The variable's own type is now and then another than the block's:
            // a float for an integer and back, or another integer type.
            const int other_int = code % 5 + 1;
            const PackVar var = VarOf(version, round % 5 == 0                ? (code == 6 ? 5 : 6)
                                               : round % 5 == 2 && code <= 5 ? other_int
                                                                             : code);
            CheckBlock(b, var, rng);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(PackBatchTest, VersionOneRecordsOfEveryForm) {
    std::mt19937_64 rng(29);
    CheckRandomBlocks(1, 40, rng, [&](int code, size_t capacity, bool fill) {
        return RandomRecords1(rng, code, capacity, fill);
    });
}

// A version-2 data area of random records: compact flags with and without a
// value field, step flags (also breaks), quality flags with status fields,
// definitions (scale, period, rate, also the illegal ones), time step fields
// of one to five bytes, fields of random bytes (so also scales and values
// that are not finite). fill: up to the last byte of the data area.
std::vector<uint8_t> RandomRecords2(std::mt19937_64& rng, bool is_float, size_t capacity,
                                    bool fill) {
    std::vector<uint8_t> data;
    const size_t target = fill ? capacity : 20 + rng() % (capacity - 20);
    auto put = [&](std::vector<uint8_t>& rec, uint64_t v, int n) {
        for (int k = 0; k < n; ++k)
            rec.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    while (data.size() < target) {
        const int pick = static_cast<int>(rng() % 100);
        uint8_t flag;
        if (pick < 45)
            flag = static_cast<uint8_t>(rng() % 0x40);  // compact
        else if (pick < 80)
            flag = static_cast<uint8_t>(0x40 + rng() % 0x40);  // step flags
        else if (pick < 94)
            flag = static_cast<uint8_t>(rng() % 2 ? 0x80 + rng() % 0x50 : 0xE0 + rng() % 0x20);
        else
            flag = static_cast<uint8_t>(0xD0 + rng() % 0x10);  // definitions
        const PackFlags2& e = DecodePackFlags2[flag];
        std::vector<uint8_t> rec{flag};
        if (e.definition) {
            const int n = e.scale_size >= 0    ? e.scale_size
                          : e.period_size >= 0 ? e.period_size
                          : e.rate_size >= 0   ? e.rate_size
                                               : 0;
            if (e.scale_size == 8 && is_float && rng() % 2) {
                const double scales[] = {0.01, 0.5, 0.0, -1.0};
                uint64_t bits;
                std::memcpy(&bits, &scales[rng() % 4], 8);
                put(rec, bits, 8);
            } else if (e.scale_size == 4 && is_float && rng() % 2) {
                const float scales[] = {0.01f, 0.5f, 0.0f};
                uint32_t bits;
                std::memcpy(&bits, &scales[rng() % 3], 4);
                put(rec, bits, 4);
            } else {
                put(rec, rng() % 3 ? rng() % 20 : rng(), n);
            }
        } else if (!e.illegal) {
            if (e.quality_byte) {
                const uint8_t b0 = static_cast<uint8_t>(rng());
                rec.push_back(b0);
                const int more = (b0 & 0xA0) == 0x80 ? 1 : (b0 & 0xA0) == 0xA0 ? 2 : 0;
                put(rec, rng(), more);
            }
            if (!e.small_step && e.value_size > 0 && e.value_size < 9)
                put(rec, rng() % 3 ? rng() % 16 : rng(), e.value_size);
            if (e.time_present && !e.step_in_flag) {
                uint8_t field[8] = {};
                const int64_t steps = rng() % 4 == 0
                                          ? static_cast<int64_t>(rng() % 2000000) - 1000000
                                      : rng() % 3 == 0 ? static_cast<int64_t>(rng() % 300)
                                                       : static_cast<int64_t>(rng() % 100);
                const int n = PACK2::PutSteps(field, steps);
                rec.insert(rec.end(), field, field + n);
            }
        }
        if (data.size() + rec.size() > capacity) rec.resize(capacity - data.size());
        data.insert(data.end(), rec.begin(), rec.end());
    }
    data.resize(std::min(data.size(), target));
    return data;
}

TEST(PackBatchTest, VersionTwoRecordsOfEveryForm) {
    std::mt19937_64 rng(31);
    CheckRandomBlocks(2, 30, rng, [&](int code, size_t capacity, bool fill) {
        return RandomRecords2(rng, code == 6 || code == 13, capacity, fill);
    });
}

// DecodeNext keeps the reader it chose for the cursor, and version 1 a
// float's state, from one call to the next; every other step that moves the
// same cursor (the record walk, a batch, CopyState or Assign from another
// cursor, Init on another block) must make it choose again from the cursor's
// fields. A cursor driven by a random mix of these steps stays in step with
// one driven by the same steps with the plain walk in place of DecodeNext.
TEST(PackBatchTest, DecodeNextAmongOtherStepsOnTheSameCursor) {
    std::mt19937_64 rng(41);
    for (int version : {1, 2}) {
        for (int code : {6, 13, 5, 1}) {
            for (uint64_t seed = 1; seed <= 2; ++seed) {
                SCOPED_TRACE(::testing::Message()
                             << "v" << version << " type " << code << " seed " << seed);
                LogCatcher quiet;
                const PackVar var = VarOf(version, code);
                std::vector<DataBlk> blocks = RandomBlocks(version, code, seed * 7 + code);
                // Also blocks of random records: scale, period and status
                // records, steps that are not finite.
                for (int k = 0; k < 2; ++k) {
                    const size_t capacity = MakeBlock(version, code, 1000000, {}).Capacity();
                    const bool is_float = code == 6 || code == 13;
                    blocks.push_back(
                        MakeBlock(version, code, 1000000,
                                  version == 1 ? RandomRecords1(rng, code, capacity, k == 0)
                                               : RandomRecords2(rng, is_float, capacity, k == 0),
                                  version == 1 && k == 0 ? 10 : 1, 1000000 + 100000));
                }
                ASSERT_GE(blocks.size(), 3u);
                RDSTAT mixed, walk, other;
                size_t at = 0;
                mixed.Init(&blocks[at], &var);
                walk.Init(&blocks[at], &var);
                other.Init(&blocks[at], &var);
                PackSample buf[8];
                for (int call = 0; call < 6000; ++call) {
                    const int pick = static_cast<int>(rng() % 100);
                    int got, want;
                    if (pick < 70) {
                        got = mixed.DecodeNext();
                        want = walk.codec->DecodeBlock(walk, false);
                    } else if (pick < 80) {
                        got = mixed.codec->DecodeBlock(mixed, false);
                        want = walk.codec->DecodeBlock(walk, false);
                    } else if (pick < 88) {
                        // A batch, and the walk over as many samples; a batch
                        // that stopped short made the call that stopped it.
                        const int max = 1 + static_cast<int>(rng() % 8);
                        int st = kPackOk;
                        const int n = mixed.DecodeSamples(buf, max, UINT32_MAX, &st);
                        got = want = kPackOk;
                        for (int i = 0; i < n + (n < max); ++i)
                            do
                                want = walk.codec->DecodeBlock(walk, false);
                            while (want == kPackNotReady);
                        if (n < max)
                            got = st;
                        else
                            want = got;
                    } else if (pick < 95) {
                        // The state of a cursor elsewhere in the block.
                        for (int i = static_cast<int>(rng() % 30); i > 0; --i)
                            other.codec->DecodeBlock(other, false);
                        if (rng() % 2) {
                            mixed.CopyState(other);
                            walk.CopyState(other);
                        } else {
                            mixed.Assign(other);
                            walk.Assign(other);
                        }
                        got = want = 0;
                    } else {
                        at = (at + 1 + rng() % 2) % blocks.size();
                        mixed.Init(&blocks[at], &var);
                        walk.Init(&blocks[at], &var);
                        other.Init(&blocks[at], &var);
                        got = want = 0;
                    }
                    ASSERT_EQ(got, want) << "call " << call << " pick " << pick;
                    ExpectSameCursor(mixed, walk);
                    if (HasFailure()) {
                        ADD_FAILURE() << "call " << call << " pick " << pick << " at " << walk.pos;
                        return;
                    }
                    if (want < 0 || want == kPackAfterEnd) {
                        at = (at + 1) % blocks.size();
                        mixed.Init(&blocks[at], &var);
                        walk.Init(&blocks[at], &var);
                        other.Init(&blocks[at], &var);
                    }
                }
            }
        }
    }
}

// A reader whose block was moved elsewhere (its holder re-pointed the cursor
// to the copy) reads on from the copy: the readers of one sample keep the
// address of the next record, and the old place now holds other bytes.
TEST(PackBatchTest, DecodeNextReadsOnFromAMovedBlock) {
    for (int version : {1, 2}) {
        for (int code : {6, 13, 5, 1}) {
            SCOPED_TRACE(::testing::Message() << "v" << version << " type " << code);
            LogCatcher quiet;
            const PackVar var = VarOf(version, code);
            std::vector<DataBlk> old_place = RandomBlocks(version, code, 5 + code);
            ASSERT_FALSE(old_place.empty());
            std::mt19937_64 rng(static_cast<uint64_t>(version * 100 + code));
            RDSTAT next, walk;
            next.Init(&old_place[0], &var);
            walk.Init(&old_place[0], &var);
            int moves = 0;
            for (int round = 0; round < 8; ++round) {
                ExpectNextFollowsWalk(next, walk, 3 + static_cast<int>(rng() % 60));
                if (HasFailure()) return;
                if (walk.pos <= 0) continue;
                std::vector<DataBlk> new_place = old_place;
                for (DataBlk& b : old_place)
                    std::memset(b.Data(), 0xC5, b.Capacity());
                const size_t at = static_cast<size_t>(walk.blk - old_place.data());
                next.blk = walk.blk = &new_place[at];
                old_place = std::move(new_place);
                ++moves;
            }
            EXPECT_GT(moves, 2);
        }
    }
}

// A reader of a block still being written reads on, sample by sample, as the
// writer appends: DecodeNext and the record walk stay in step after every
// call, at the end of the data each time and after it grew.
TEST(PackBatchTest, DecodeNextFollowsTheWalkOnALiveBlock) {
    for (int version : {1, 2}) {
        for (int code : {1, 5, 6, 13}) {
            for (bool changes_only : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "v" << version << " type " << code
                                                  << (changes_only ? " changes only" : ""));
                PackVar var = VarOf(version, code);
                const bool is_float = code == 6 || code == 13;
                var.resolution = is_float ? D(0.01) : I(0);
                var.name = "V";
                int handed = 0;
                PackWriter w(var, [&](const DataBlk&) { ++handed; });
                std::mt19937_64 rng(static_cast<uint64_t>(version * 100 + code));
                DataBlk live;
                RDSTAT next, walk;
                uint32_t t = 1000000;
                double x = 20;
                for (int i = 0; i < 600 && handed == 0; ++i) {
                    t += rng() % 10 == 0 ? static_cast<uint32_t>(rng() % 400) : 1;
                    x += std::normal_distribution<double>(0, 0.05)(rng);
                    const uint64_t v = is_float ? D(code == 6 ? static_cast<float>(x) : x)
                                                : I(static_cast<int64_t>(std::fabs(x) * 10) % 50);
                    const uint16_t status = rng() % 50 == 0 ? 0x4001 : 0x40C0;
                    if (rng() % 97 == 0)
                        w.AppendBreak(t);
                    else
                        changes_only ? w.AppendChanged(t, v, status) : w.Append(t, v, status);
                    if (handed) break;
                    // The reader's copy of the block takes what the writer has now.
                    live = w.Block();
                    if (i == 0) {
                        next.Init(&live, &var);
                        walk.Init(&live, &var);
                    }
                    if (rng() % 3 == 0) continue;
                    ExpectNextFollowsWalk(next, walk, 50);
                    if (HasFailure()) return;
                }
            }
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
