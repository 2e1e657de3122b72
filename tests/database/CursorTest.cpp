// The read channels of both real drivers (OpenChan mode 1): where a seek,
// the newest-row seek and the last-good search put the cursor, and what
// current, next and previous then give, against rows written through the
// driver and compared with what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/Library.h"

using namespace db_test;

namespace {

constexpr int64_t kBase = 1275393600;  // 2020-06-01 12:00:00

// Operations on a channel: S seek to T, L newest row, G last good at or
// before T (quality 0xC0), C current, N next, P previous.
struct Step {
    char op;
    int32_t result;
    int64_t t;  // the row's archive second for result 0 (offset from kBase)
};

struct CursorCase {
    const char* name;
    bool rows;     // rows at +0, +10, +20 (the one at +10 bad quality)
    int64_t at;    // T for S and G, offset from kBase (-1: time 0)
    std::vector<Step> steps;
};

const CursorCase kCases[] = {
    {"RowExactlyAtT_Next", true, 10, {{'S', 0, 0}, {'N', 0, 10}, {'N', 0, 20}, {'N', 3, 0}, {'C', 0, 20}}},
    {"RowExactlyAtT_Previous", true, 10, {{'S', 0, 0}, {'P', 0, 10}, {'P', 0, 0}, {'P', 2, 0}, {'N', 0, 10}}},
    {"RowExactlyAtT_Current", true, 10, {{'S', 0, 0}, {'C', 0, 10}, {'N', 0, 20}}},
    {"BetweenRows", true, 15, {{'S', 0, 0}, {'N', 0, 20}, {'P', 0, 10}}},
    {"BetweenRows_Current", true, 15, {{'S', 0, 0}, {'C', 0, 10}, {'P', 0, 0}}},
    {"NoneBefore_Next", true, -5, {{'S', 0, 0}, {'N', 0, 0}}},
    {"NoneBefore_Previous", true, -5, {{'S', 0, 0}, {'P', 2, 0}, {'C', 2, 0}, {'N', 0, 0}}},
    {"NoneAfter_Next", true, 25, {{'S', 0, 0}, {'N', 3, 0}, {'P', 0, 20}}},
    {"NoneAfter_Current", true, 25, {{'S', 0, 0}, {'C', 0, 20}, {'N', 3, 0}}},
    {"Newest", true, 0, {{'L', 0, 0}, {'C', 0, 20}, {'P', 0, 10}, {'N', 0, 20}, {'N', 3, 0}}},
    {"LastGoodSkipsTheBadRow", true, 15, {{'G', 0, 0}, {'C', 0, 0}, {'N', 0, 10}}},
    {"LastGoodAtTimeZeroIsTheNewestGood", true, -1, {{'G', 0, 0}, {'C', 0, 20}}},
    {"LastGoodNoneBefore", true, -5, {{'G', 2, 0}}},
    {"NoRows_Seek", false, 10, {{'S', 1, 0}, {'N', 1, 0}, {'P', 1, 0}, {'C', 1, 0}}},
    {"NoRows_Newest", false, 0, {{'L', 1, 0}, {'C', 1, 0}, {'N', 1, 0}}},
    {"NoRows_LastGood", false, 10, {{'G', 1, 0}}},
    {"Unpositioned", true, 0, {{'C', 1, 0}, {'N', 1, 0}}},
};

class CursorTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        drv = db.Open(&module);
        ASSERT_EQ(drv->openFailed, 0);
        arc = Archive(drv, "V1");
        ASSERT_NE(arc, 0u);
    }
    void TearDown() override {
        if (drv != nullptr) kelda::UnloadDriver(&module, &drv);
        EngineTest::TearDown();
    }
    void Store(const std::vector<DBValueRecord>& recs) {
        std::vector<uint32_t> targets(recs.size(), arc);
        ASSERT_EQ(drv->BulkStore(targets.data(), recs.data(), static_cast<int32_t>(recs.size()),
                                 kBrdbBulkTag),
                  0);
    }
    int32_t Live() {
        auto live = reinterpret_cast<int32_t (*)()>(platform::GetLibrarySymbol(module, "BrdbLiveChannels"));
        return live != nullptr ? live() : -1;
    }

    void* module = nullptr;
    BRDB* drv = nullptr;
    uint32_t arc = 0;
};

TEST_P(CursorTest, TheCursorDecisionTable) {
    Store({Record(kBase, 1.0, 0xC0), Record(kBase + 10, 2.0, 0x00), Record(kBase + 20, 3.0, 0xC0)});
    // A second, empty archive for the cases without rows.
    const uint32_t empty = Archive(drv, "EMPTY");
    for (const CursorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        BRDB_CHAN* ch = drv->OpenChan(c.rows ? arc : empty, 1);
        ASSERT_EQ(ch->openFailed, 0);
        const double at = c.at == -1 ? 0.0 : BrdbDateTime(kBase + c.at);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + s.op);
            DBValueRecord rec;
            rec.Stamp = -1;
            int32_t got = -999;
            switch (s.op) {
                case 'S': got = ch->SeekTime(at); break;
                case 'L': got = ch->SeekLast(); break;
                case 'G': got = ch->ReadInterpolated(at, 0xC0); break;
                case 'C': got = ch->ReadRecord(&rec); break;
                case 'N': got = ch->ReadNext(&rec); break;
                case 'P': got = ch->ReadPrevious(&rec); break;
            }
            ASSERT_EQ(got, s.result);
            if (s.result == 0 && (s.op == 'C' || s.op == 'N' || s.op == 'P')) {
                EXPECT_EQ(BrdbArchiveSecond(rec.Stamp), kBase + s.t);
                // The values were 1, 2, 3 at +0, +10, +20.
                EXPECT_EQ(rec.Value.AsDouble(), 1.0 + static_cast<double>(s.t) / 10);
                EXPECT_EQ(rec.Status, s.t == 10 ? 0x00 : 0xC0);
            }
        }
        ch->Release();
    }
}

// Reading across many windows gives every row once, in order, both ways,
// and the channels hold their connections only while they are open.
TEST_P(CursorTest, ReadsAcrossWindowsBothWays) {
    std::vector<DBValueRecord> recs;
    const int n = 2503;
    for (int i = 0; i < n; ++i) recs.push_back(Record(kBase + 2 * i, i, 0xC0));
    for (size_t i = 0; i < recs.size(); i += 1000)
        Store(std::vector<DBValueRecord>(recs.begin() + static_cast<long>(i),
                                         recs.begin() + static_cast<long>(std::min(recs.size(), i + 1000))));
    const int32_t before = Live();
    BRDB_CHAN* ch = drv->OpenChan(arc, 1);
    BRDB_CHAN* other = drv->OpenChan(arc, 1);
    EXPECT_EQ(Live(), before + 2);
    ASSERT_EQ(ch->SeekTime(BrdbDateTime(kBase - 1)), 0);
    DBValueRecord rec;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(ch->ReadNext(&rec), 0) << i;
        ASSERT_EQ(BrdbArchiveSecond(rec.Stamp), kBase + 2 * i) << i;
        ASSERT_EQ(rec.Value.AsDouble(), i);
    }
    EXPECT_EQ(ch->ReadNext(&rec), 3);
    for (int i = n - 2; i >= 0; --i) {
        ASSERT_EQ(ch->ReadPrevious(&rec), 0) << i;
        ASSERT_EQ(BrdbArchiveSecond(rec.Stamp), kBase + 2 * i) << i;
    }
    EXPECT_EQ(ch->ReadPrevious(&rec), 2);
    // A row written while the channel reads is seen at the end.
    Store({Record(kBase + 2 * n + 5, 7.0)});
    ASSERT_EQ(other->SeekTime(BrdbDateTime(kBase + 2 * (n - 1))), 0);
    ASSERT_EQ(other->ReadNext(&rec), 0);
    ASSERT_EQ(other->ReadNext(&rec), 0);
    EXPECT_EQ(BrdbArchiveSecond(rec.Stamp), kBase + 2 * n + 5);
    ch->Release();
    other->Release();
    EXPECT_EQ(Live(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, CursorTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineParamName);

}  // namespace
