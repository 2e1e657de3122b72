// Readings through the input store and the real write path into an archive
// file, read back and compared with the readings given.
#include <gtest/gtest.h>

#include <cstring>

#include "VarWriteFixture.h"
#include "platform/CodePage.h"
#include "variables/VarInput.h"

using namespace kelda;
using namespace varwrite_test;

namespace {

class VarInputWrite : public VarWriteFixture {
protected:
    VarInputWrite() { SetVarSampleSink(nullptr); }

    VAR* MakeInput(const std::u16string& name) {
        GrpRaw* g = Group("INPUT", 2, 'D', 8);
        VAR* v = Make(g, name);
        if (v != nullptr) v->SetState(kVarStateWritable);
        return v;
    }
    static void Give(VAR* v, uint32_t time, double x, uint32_t status = 0xC0 | kStatusUtc) {
        // The manager's value: a double, or an integer type's 64-bit form.
        uint8_t bytes[8];
        const int64_t i = static_cast<int64_t>(x);
        if (v->ValueType()->IsFloating())
            std::memcpy(bytes, &x, 8);
        else
            std::memcpy(bytes, &i, 8);
        v->BrmenData(time, status, bytes, 1000);
    }
    static void Pass(VAR* v, uint32_t now) {
        SetClock(now);
        v->DataTaskStep(now);
        v->DataTaskFlush(now);
    }
};

TEST_P(VarInputWrite, ReadingsReachTheArchiveFileAsGiven) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    const std::vector<std::pair<uint32_t, double>> given = {
        {t0, 1.5}, {t0 + 1, 2.5}, {t0 + 2, 3.5}, {t0 + 3, 2.0}, {t0 + 7, 7.25}};
    for (const auto& [t, x] : given) {
        Give(v, t, x);
        Pass(v, t + 1);
    }
    Flush(v);
    const std::vector<Read> back = Samples(ReadFile(v, t0));
    ASSERT_EQ(back.size(), given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        EXPECT_EQ(back[i].time, given[i].first) << i;
        EXPECT_EQ(back[i].value, given[i].second) << i;
        EXPECT_EQ(back[i].status & 0xFF, 0xC0u) << i;
    }
}

TEST_P(VarInputWrite, ANoNewValueStatusLeavesABreakInTheFile) {
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    Give(v, t0, 1.0);
    Pass(v, t0 + 1);
    Give(v, t0 + 1, 2.0);
    Pass(v, t0 + 2);
    Give(v, t0 + 5, 0.0, 0x20 | kStatusUtc);  // no new value
    Pass(v, t0 + 6);
    Give(v, t0 + 10, 4.0);
    Pass(v, t0 + 11);
    Flush(v);
    const std::vector<Read> all = ReadFile(v, t0);
    std::vector<std::pair<uint32_t, int>> got;
    for (const Read& r : all) got.emplace_back(r.time - t0, r.result);
    // The gap begins at the last stored sample.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{0, 0}, {1, 0}, {1, 2}, {10, 0}}));
    ASSERT_EQ(Samples(all).back().value, 4.0);
}

// The first sample after a start follows a gap, unless the partner merge
// filled the archive up to the period before it: no gap mark may then hide
// the partner's last value. Where the merged data end earlier, or the
// archive ends with this station's own samples, the gap stays marked.
TEST_P(VarInputWrite, AStartAfterAMergeGoesOnFromThePartnersLastSample) {
    struct Case {
        const char16_t* name;
        bool merged;     // the last five samples came from the partner
        uint32_t first;  // the first own sample, seconds after t0
        bool gap;        // a gap record at t0 + 4
    };
    const Case cases[] = {
        {u"MERGED_NEXT", true, 5, false},
        {u"MERGED_LATER", true, 8, true},
        {u"OWN_NEXT", false, 5, true},
    };
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Utf16ToUtf8(c.name));
        VAR* v = MakeInput(c.name);
        ASSERT_NE(v, nullptr);
        for (uint32_t t = t0; t < t0 + 5; ++t) {
            if (c.merged) {
                KeldaValue x{};
                v->ValueType()->FromDouble(&x, static_cast<double>(t - t0));
                DataLock data;
                ASSERT_EQ(v->MergeWrite(0, t, 0xC0 | kStatusUtc | 0x400, x, v->ValueType()), 0);
            } else {
                Give(v, t, static_cast<double>(t - t0));
                Pass(v, t + 1);
            }
        }
        // A new start: its first reading comes after what is stored.
        v->breakFlag = 1;
        Give(v, t0 + c.first, 9.0);
        Pass(v, t0 + c.first + 1);
        Flush(v);
        std::vector<uint32_t> gaps;
        uint32_t samples = 0;
        for (const Read& r : ReadFile(v, t0)) {
            if (r.result != 0)
                gaps.push_back(r.time - t0);
            else
                ++samples;
        }
        EXPECT_EQ(samples, 6u);
        EXPECT_EQ(gaps, c.gap ? std::vector<uint32_t>{4} : std::vector<uint32_t>{});
    }
}

// Every sample after a gap comes with its break, also where the break is the
// record that no longer fits the block: the write begins a new block and is
// made again there.
TEST_P(VarInputWrite, EveryBreakIsWrittenAlsoWhenItDoesNotFitTheBlock) {
    GrpRaw* g = Group("GAPS", 2, 'D', 8);
    VAR* v = Make(g, u"GAPPY", 'D', 4, 1, 10);  // int32
    ASSERT_NE(v, nullptr);
    v->SetState(kVarStateWritable);
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    constexpr uint32_t kSamples = 400;
    std::vector<uint32_t> blocks;
    for (uint32_t i = 0; i < kSamples; ++i) {
        const uint32_t t = t0 + 10 * i;
        // Records of changing sizes, so that blocks end at every kind of
        // record, the break among them.
        Give(v, t, static_cast<double>((i * 2654435761u) % (1u << (i % 23 + 1))));
        Pass(v, t + 1);
        Give(v, t + 5, 0.0, 0x20 | kStatusUtc);  // no new value: a gap follows
        Pass(v, t + 6);
    }
    Flush(v);
    const std::vector<Read> all = ReadFile(v, t0, &blocks);
    ASSERT_GT(blocks.size(), 3u);
    uint32_t samples = 0, breaks = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        if (all[k].result != 0) {
            ++breaks;
            continue;
        }
        // Each sample but the first follows the break that the gap before it left.
        if (samples > 0) {
            ASSERT_GT(k, 0u);
            EXPECT_EQ(all[k - 1].result, 2) << "sample " << samples << " at +" << all[k].time - t0;
        }
        EXPECT_EQ(all[k].time, t0 + 10 * samples);
        ++samples;
    }
    EXPECT_EQ(samples, kSamples);
    EXPECT_EQ(breaks, kSamples - 1);
}

TEST_P(VarInputWrite, ReadingsOlderThanTheLastStoredOneAreNotStored) {
    // The manager's clock goes back an hour for ten readings, twice; the
    // archive's clock runs on. The file holds the other readings in order.
    VAR* v = MakeInput(u"FLOW");
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 10 * 3600);
    std::vector<std::pair<uint32_t, double>> kept;
    uint32_t now = t0;
    for (int run = 0; run < 2; ++run) {
        for (uint32_t i = 0; i < 10; ++i, ++now) {
            Give(v, now, now - t0 + 0.5);
            kept.emplace_back(now, now - t0 + 0.5);
            Pass(v, now + 1);
        }
        for (uint32_t i = 0; i < 10; ++i, ++now) {
            Give(v, now - 3600, -1.0 - i);
            Pass(v, now + 1);
        }
    }
    Give(v, now, 99.0);
    kept.emplace_back(now, 99.0);
    Pass(v, now + 1);
    Flush(v);
    const std::vector<Read> back = Samples(ReadFile(v, t0 - 3600));
    ASSERT_EQ(back.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(back[i].time, kept[i].first) << i;
        EXPECT_EQ(back[i].value, kept[i].second) << i;
    }
    EXPECT_EQ(v->inputCounts.skippedOlder, 20u);
    EXPECT_EQ(Logged("StoreInput(FLOW"), 2);
    EXPECT_EQ(Logged("before " + ArcTimeToText(t0 + 9) + "Z stored last, not stored"), 1);
}

FILEGRP_ON_BOTH_DISKS(VarInputWrite);

}  // namespace
