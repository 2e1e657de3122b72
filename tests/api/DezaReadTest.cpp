// Stored aggregates placed on the requested grid, the incomplete tail and the
// quality-free codes, on records written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "api/DezaRead.h"

namespace {

using namespace kelda;

constexpr uint32_t T0 = 1200000;

// Builds one stored record. The value goes into the double member. The result defaults to 0, and a
// nonzero result marks a record that the tests treat as read after the archive's end.
DezaRawRecord Stored(uint32_t time, double v, uint16_t status, uint16_t result = 0) {
    DezaRawRecord r{};
    r.time = time;
    r.status = status;
    r.result = result;
    r.value.d = v;
    return r;
}

TEST(DezaRead, StoredRecordsOnTheGrid) {
    std::vector<DezaRecord> s(6);
    // Prefill sets slot i to time T0 + 60 * i together with the content used where no record
    // applies.
    PrefillArcSlots(s.data(), 6, T0, 60, 1);
    // Records at slots 0 and 2 and one between slots 3 and 4: a slot after the
    // last record of the block keeps its pre-filled content.
    const DezaRawRecord block[] = {Stored(T0, 1.5, 0x40C0), Stored(T0 + 120, 2.5, 0x4040),
                                   Stored(T0 + 200, 3.5, 0x40C0)};
    // The answer 4 is the first slot left unplaced. Slots 0 to 3 each take the last record at or
    // before their time, so slot 1 repeats T0 and slot 3 repeats T0 + 120. Slot 4 at T0 + 240 lies
    // after the last record, T0 + 200, and keeps its prefill.
    EXPECT_EQ(PlaceArcRecords(s.data(), 6, 0, T0, 60, 1, block, 3, 13), 4);
    const struct {
        double value;
        uint32_t status;
    } want[] = {{1.5, 0x840C0}, {1.5, 0x840C0}, {2.5, 0x84040},
                {2.5, 0x84040}, {0.0, 0x1284000}, {0.0, 0x1284000}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s[i].time, T0 + 60u * i) << i;
        EXPECT_DOUBLE_EQ(s[i].value, want[i].value) << i;
        EXPECT_EQ(s[i].status, want[i].status) << std::hex << i;
    }
}

TEST(DezaRead, BlocksGoOnWhereThePreviousEnded) {
    std::vector<DezaRecord> s(4);
    // Code 3 is used here together with type code 4, for which the value is read from the integer
    // member.
    PrefillArcSlots(s.data(), 4, T0, 60, 3);
    DezaRawRecord first[] = {Stored(T0, 0, 0x40C0)};
    first[0].value.i = 7;  // an integer variable
    DezaRawRecord second[] = {Stored(T0 + 120, 0, 0x40C0), Stored(T0 + 180, 0, 0x40C0, 3)};
    second[0].value.i = -2;
    // The index answered by one call is passed as the start of the next. The second block then
    // fills from slot 1 on instead of starting over.
    int32_t at = PlaceArcRecords(s.data(), 4, 0, T0, 60, 3, first, 1, 4);
    EXPECT_EQ(at, 1);
    // Slot 3's record has result 3, so the slot keeps its prefill even though its time matches.
    EXPECT_EQ(PlaceArcRecords(s.data(), 4, at, T0, 60, 3, second, 2, 4), 4);
    EXPECT_DOUBLE_EQ(s[0].value, 7.0);
    EXPECT_EQ(s[1].status, 0x1284000u);  // nothing at or before it in its block
    EXPECT_DOUBLE_EQ(s[2].value, -2.0);
    EXPECT_EQ(s[3].status, 0x1284000u);  // read after the archive's end
}

TEST(DezaRead, DefaultsSharesAndBadRecords) {
    std::vector<DezaRecord> s(2);
    // The prefill value depends on the code. Code 22 gives 1.0 and code 20 gives the interval,
    // here 3600. For both, the status is the same no-value status.
    PrefillArcSlots(s.data(), 2, T0, 3600, 22);
    EXPECT_DOUBLE_EQ(s[0].value, 1.0);
    EXPECT_EQ(s[1].status, 0x1284000u);
    PrefillArcSlots(s.data(), 2, T0, 3600, 20);
    EXPECT_DOUBLE_EQ(s[1].value, 3600.0);
    const DezaRawRecord good[] = {Stored(T0, 0.49996, 0x40C0), Stored(T0 + 3600, 0.25, 0x4000)};
    PrefillArcSlots(s.data(), 2, T0, 3600, 21);
    PlaceArcRecords(s.data(), 2, 0, T0, 3600, 21, good, 2, 13);
    // For code 21, the stored share becomes whole seconds of the interval. Example: 0.49996 * 3600
    // = 1799.856, which rounds to 1800, and 1800 / 3600 = 0.5.
    EXPECT_DOUBLE_EQ(s[0].value, 0.5);  // 1800 / 3600
    EXPECT_EQ(s[0].status, 0x840C0u);
    EXPECT_DOUBLE_EQ(s[1].value, 0.0);  // bad: the default value
    // A record with status 0x4000 is not taken. Its slot gets the code's default value (0 for code
    // 21, 1 for code 22) and status 0x284000.
    EXPECT_EQ(s[1].status, 0x284000u);
    PrefillArcSlots(s.data(), 2, T0, 3600, 22);
    PlaceArcRecords(s.data(), 2, 0, T0, 3600, 22, good, 2, 13);
    EXPECT_DOUBLE_EQ(s[1].value, 1.0);
    PrefillArcSlots(s.data(), 1, T0, 3600, 1);
    PlaceArcRecords(s.data(), 1, 0, T0, 3600, 1, good, 1, 13);
    EXPECT_DOUBLE_EQ(s[0].value, 0.49996);  // not a share: as stored
}

TEST(DezaRead, IncompleteTailIsCutToItsFirstRecord) {
    const uint32_t inc = 0x1000000;
    std::vector<DezaRecord> r = {{T0, 1, 0x40C0}, {T0 + 60, 2, inc | 0x40C1}, {T0 + 120, 3, inc | 0x4040},
                                 {T0 + 180, 4, inc | 0x40C0}};
    int32_t produced = 4;
    // Everything after the first incomplete record is dropped. Example: records 1 to 3 are
    // incomplete, so the count is cut from 4 to 2, keeping record 1.
    EXPECT_EQ(CutIncompleteTail(r.data(), &produced), 1);
    EXPECT_EQ(produced, 2);
    EXPECT_EQ(r[1].status, inc | 0x4059u);  // good became uncertain, limit bits kept
    EXPECT_EQ(r[0].status, 0x40C0u);
    std::vector<DezaRecord> done = {{T0, 1, 0x40C0}};
    produced = 1;
    // With no incomplete record the count is kept, and the answer is 1 as long as a record exists.
    // An empty input answers 0.
    EXPECT_EQ(CutIncompleteTail(done.data(), &produced), 1);
    EXPECT_EQ(produced, 1);
    produced = 0;
    EXPECT_EQ(CutIncompleteTail(done.data(), &produced), 0);
}

TEST(DezaRead, QualityFreeCodesAreGood) {
    // Codes 19 to 22 and 0x80000001 to 0x80000002 are quality-free. Their neighbours 23 and
    // 0x80000005 are not.
    for (uint32_t c : {19u, 20u, 21u, 22u, 0x80000001u, 0x80000002u}) EXPECT_TRUE(DezaQualityFree(c)) << c;
    for (uint32_t c : {1u, 2u, 23u, 0x80000005u}) EXPECT_FALSE(DezaQualityFree(c)) << c;
    std::vector<DezaRecord> r = {{T0, 0.5, 0x284000}, {T0 + 60, 0.5, 0x4040},
                                 {T0 + 120, 0.5, 0x1004040}, {0, 0.0, 0x284000}};
    // ApplyQualityFree rewrites only records that have a time and are not marked incomplete.
    ApplyQualityFree(r.data(), 4);
    EXPECT_EQ(r[0].status, 0x840C0u);  // "no value" cleared
    EXPECT_EQ(r[1].status, 0x40C0u);
    EXPECT_EQ(r[2].status, 0x1004040u);  // incomplete: left alone
    EXPECT_EQ(r[3].status, 0x284000u);   // no time: left alone
}

}  // namespace

namespace {

// Stored records handed out in blocks of a given size.
class Blocks : public DezaBlockSource {
public:
    // Each call records its begin, so tests can see whether a read started at a time or went on. A
    // failing source answers -5 before writing got or more.
    int32_t ReadBlock(DezaRawRecord* out, int32_t max, uint32_t begin, uint32_t, int32_t* got,
                      bool* more) override {
        begins.push_back(begin);
        if (fail) return -5;
        int32_t n = 0;
        while (n < std::min(max, blockSize) && pos < records.size()) out[n++] = records[pos++];
        *got = n;
        *more = pos < records.size();
        return pos < records.size() ? 0 : 3;
    }
    std::vector<DezaRawRecord> records;
    std::vector<uint32_t> begins;
    size_t pos = 0;
    int32_t blockSize = 2;
    bool fail = false;
};

TEST(DezaRead, StoredRecordsReadInBlocks) {
    Blocks src;
    for (uint32_t i : {0u, 1u, 2u, 4u}) src.records.push_back(Stored(T0 + 60 * i, 10.0 + i, 0x40C0));
    std::vector<DezaRecord> s(6);
    // The four records arrive in two blocks of 2. Slot 3 repeats 12 from slot 2. Slot 5 lies after
    // the last record, so it keeps its prefill. The answer 3 is the last block's end result.
    EXPECT_EQ(ReadArcRecords(src, s.data(), T0, 6, 60, 1, 13, nullptr), 3);
    EXPECT_EQ(src.begins, (std::vector<uint32_t>{T0, 0}));  // later blocks go on
    const double want[] = {10, 11, 12, 12, 14, 0};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(s[i].value, want[i]) << i;
    EXPECT_EQ(s[5].status, 0x1284000u);
    Blocks broken;
    broken.fail = true;
    // The source's error -5 is passed through, and the slots keep their code-22 prefill.
    EXPECT_EQ(ReadArcRecords(broken, s.data(), T0, 2, 60, 22, 13, nullptr), -5);
    EXPECT_DOUBLE_EQ(s[0].value, 1.0);  // pre-filled: a bad share without a record
    EXPECT_EQ(s[0].status, 0x1284000u);
    std::atomic<uint8_t> cancel{1};
    Blocks untouched;
    // The cancel flag is already set, so no block is requested at all.
    ReadArcRecords(untouched, s.data(), T0, 2, 60, 1, 13, &cancel);
    EXPECT_TRUE(untouched.begins.empty());
}

TEST(DezaRead, QualityCorrectedByTheShares) {
    constexpr uint32_t U = 0x4040, G = 0x40C0, B = 0x4000;
    // Entry i is the share read for record i. Only records 0 to 2 are uncertain (U), and only
    // those are judged. Records 3 (G) and 4 (B) always keep their status.
    const double goodShares[] = {0.9, 0.5, 0.7, 1.0, 0.0};
    const double badShares[] = {0.1, 0.6, 0.2, 0.0, 1.0};
    const struct {
        uint32_t g;
        double goodLimit, badLimit;
        bool goodReadFails;
        int32_t given;  // records the share reads give
        uint32_t want[5];
        const char* reads;
    } cases[] = {
        {1, 1.0, 0.0, false, 5, {B, B, B, G, B}, ""},
        {0x80000006, 1.0, 0.0, false, 5, {U, U, U, G, B}, ""},
        {1, 0.8, 1.0, false, 5, {G, U, U, G, B}, "21 "},
        {1, 0.8, 0.0, false, 5, {G, B, B, G, B}, "21 "},
        {1, 0.8, 0.5, false, 5, {G, B, U, G, B}, "21 22 "},
        {1, 0.8, 0.5, true, 5, {U, B, U, G, B}, "21 22 "},
        {1, 1.0, 1.0, false, 5, {U, U, U, G, B}, ""},
        {1, 0.9, 1.0, false, 5, {G, U, U, G, B}, "21 "},  // 0.9 against 0.9 - 0.25/60
        // Records the share read did not give judge nothing.
        {1, 0.8, 0.0, false, 1, {G, U, U, G, B}, "21 "},
    };
    for (const auto& c : cases) {
        std::vector<DezaRecord> r;
        for (uint32_t i = 0; i < 5; ++i) r.push_back({T0 + 60 * i, 1.0, i < 3 ? U : (i == 3 ? G : B)});
        std::string reads;
        // The callback gets a code, a buffer and a count, and answers how many records it gave or
        // a negative error. Every read is noted in reads.
        CorrectQualityByShares(r.data(), 5, c.g, 60, c.goodLimit, c.badLimit,
                               [&](uint32_t code, DezaRecord* s, int32_t n) {
                                   reads += std::to_string(code) + " ";
                                   if (code == 21 && c.goodReadFails) return -1;
                                   for (int32_t i = 0; i < n; ++i)
                                       s[i] = {T0, code == 21 ? goodShares[i] : badShares[i], G};
                                   return std::min(n, c.given);
                               });
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r[i].status, c.want[i]) << c.goodLimit << " " << c.badLimit << " " << i;
        EXPECT_EQ(reads, c.reads) << c.goodLimit << " " << c.badLimit;
    }
}

}  // namespace
