// The write path of a variable: storing rules, markers, block buffers, the
// write lists and the write into the archive files, on both disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "VarWriteFixture.h"
#include "common/Bremtime.h"
#include "storage/Xdos.h"

namespace varwrite_test {
namespace {

class VarWriteTest : public VarWriteFixture {};

TEST_P(VarWriteTest, SamplesGoThroughTheListsIntoTheDayFile) {
    VAR* v = Plain("W1", u"Flow");
    ASSERT_NE(v, nullptr);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const double values[] = {1.5, 2.25, -7.0, 1e6, 0.0};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Store(v, t0 + i, values[i]), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].time, t0 + i);
        EXPECT_EQ(got[i].value, values[i]);
        EXPECT_EQ(got[i].status, 0xC0u);
    }
}

// Times move to the nearest multiple of the time step.
TEST_P(VarWriteTest, TimesMoveToTheNearestStep) {
    struct Case {
        int32_t step;
        uint32_t given;
        uint32_t stored;
    };
    const uint32_t noon = At(2024, 3, 1, 12 * 3600);
    const Case cases[] = {{10, noon + 7, noon + 10}, {10, noon + 4, noon}, {1, noon + 7, noon + 7},
                          {60, noon + 29, noon}, {60, noon + 30, noon + 60}};
    kelda::GrpRaw* g = Group("Steps", 2);
    int n = 0;
    for (const Case& c : cases) {
        VAR* v = Make(g, u"V" + std::u16string(1, static_cast<char16_t>(u'a' + n++)), 'D', 13,
                      c.step, c.step, 0.0, kNoPack);
        ASSERT_EQ(Store(v, c.given, 3.0), 0);
        Flush(v);
        const std::vector<Read> got = Samples(ReadFile(v, c.given));
        ASSERT_EQ(got.size(), 1u) << c.step;
        EXPECT_EQ(got[0].time, c.stored) << c.step << " " << c.given - noon;
    }
}


TEST(WriteListTest, FirstListIsServedBeforeTheSecond) {
    VAR v1(nullptr, u"V1", 'D'), v2(nullptr, u"V2", 'D'), v3(nullptr, u"V3", 'D');
    kelda::WriteList& l = kelda::WriteList::Instance();
    // Pushing one variable three times leaves it once.
    l.Push(&v1);
    l.Push(&v1);
    l.Push(&v1);
    EXPECT_EQ(l.FirstCount(), 1);
    // In the first list: refused by the second.
    l.PushLow(&v1);
    EXPECT_EQ(l.SecondCount(), 0);
    EXPECT_EQ(l.Pop(), &v1);
    EXPECT_EQ(l.Pop(), nullptr);
    // V1 and V2 in the second list, V3 in the first.
    l.PushLow(&v1);
    l.PushLow(&v2);
    l.Push(&v3);
    EXPECT_EQ(l.Pop(), &v3);
    EXPECT_EQ(l.Pop(), &v1);
    EXPECT_EQ(l.Pop(), &v2);
    EXPECT_EQ(l.Pop(), nullptr);
    // In the second list, then pushed to the first: served from each.
    l.PushLow(&v2);
    l.Push(&v2);
    EXPECT_EQ(l.FirstCount(), 1);
    EXPECT_EQ(l.SecondCount(), 1);
    EXPECT_EQ(l.Pop(), &v2);
    EXPECT_EQ(l.Pop(), &v2);
    EXPECT_TRUE(l.Empty());
    // A variable that goes away leaves both lists.
    {
        VAR gone(nullptr, u"Gone", 'D');
        l.PushLow(&gone);
        l.Push(&v1);
        l.Push(&gone);
    }
    EXPECT_EQ(l.Pop(), &v1);
    EXPECT_EQ(l.Pop(), nullptr);
}

// Variables that go away in any order leave both lists; the others are
// served in the order they came, first list before second.
TEST(WriteListTest, RemovalsKeepTheOrderOfTheOthers) {
    kelda::WriteList& l = kelda::WriteList::Instance();
    ASSERT_TRUE(l.Empty());
    constexpr int kVars = 200;
    std::vector<std::unique_ptr<VAR>> vars;
    for (int i = 0; i < kVars; ++i)
        vars.push_back(std::make_unique<VAR>(nullptr, u"W", 'D'));
    // Odd ones in the second list; the even ones and every third odd one
    // in the first (those odd ones are in both).
    for (int i = 1; i < kVars; i += 2) l.PushLow(vars[i].get());
    for (int i = 0; i < kVars; ++i)
        if (i % 2 == 0 || i % 3 == 0) l.Push(vars[i].get());
    std::vector<int> order(kVars);
    for (int i = 0; i < kVars; ++i) order[i] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    // Heads and tails of both lists among those that go.
    for (int must : {0, 1, kVars - 1, kVars - 2}) {
        std::iter_swap(std::find(order.begin(), order.end(), must), order.begin());
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    std::vector<bool> gone(kVars, false);
    for (int k = 0; k < kVars / 2; ++k) {
        const int i = order[kVars - 1 - k];
        gone[i] = true;
        if (k % 2 == 0)
            l.Remove(vars[i].get());
        else
            vars[i].reset();  // the destructor takes it out
    }
    std::vector<VAR*> first, second;
    VAR* again = nullptr;  // an even one: in the first list only
    for (int i = 0; i < kVars; ++i) {
        if (gone[i]) continue;
        if (i % 2 == 0 && again == nullptr) {
            again = vars[i].get();
            continue;
        }
        if (i % 2 == 0 || i % 3 == 0) first.push_back(vars[i].get());
        if (i % 2 == 1) second.push_back(vars[i].get());
    }
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(l.FirstCount(), static_cast<int32_t>(first.size() + 1));
    EXPECT_EQ(l.SecondCount(), static_cast<int32_t>(second.size()));
    // A variable pushed again after its removal goes to the end.
    l.Remove(again);
    l.Push(again);
    first.push_back(again);
    std::vector<VAR*> served;
    while (VAR* v = l.Pop()) served.push_back(v);
    std::vector<VAR*> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(served, expected);
    EXPECT_TRUE(l.Empty());
}

// Dead band of a float with DX 1 (half width 0.875) in a version-1 group:
// changes inside it are not stored, a significant one is stored on a whole
// DX step from the previous value.
TEST_P(VarWriteTest, ChangesInsideTheDeadBandAreLeftOut) {
    kelda::GrpRaw* g = Group("Band", 1);
    VAR* v = Make(g, u"Temp", 'D', 6, 1, 1, 1.0);
    const uint32_t t0 = At(2024, 3, 1, 100);
    const double given[] = {10.0, 10.5, 10.8, 12.0, 12.3, 11.2, 13.1};
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(Store(v, t0 + i, given[i]), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, t0);
    EXPECT_EQ(got[0].value, 10.0);
    EXPECT_EQ(got[1].time, t0 + 3);
    EXPECT_EQ(got[1].value, 12.0);
    EXPECT_EQ(got[2].time, t0 + 6);
    EXPECT_EQ(got[2].value, 13.0);
}

// Without the no-packing attribute an unchanged value is stored once; with
// it every sample is a record.
TEST_P(VarWriteTest, NoPackStoresEverySample) {
    kelda::GrpRaw* g = Group("NoPack", 2);
    VAR* packed = Make(g, u"Packed", 'D', 13);
    VAR* all = Plain(g, u"All");
    const uint32_t t0 = At(2024, 3, 1, 100);
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(Store(packed, t0 + i, 4.0), 0);
        ASSERT_EQ(Store(all, t0 + i, 4.0), 0);
    }
    Flush(packed);
    Flush(all);
    // The reader ends a block with its last value held up to the block's
    // last time.
    const std::vector<Read> once = Samples(ReadFile(packed, t0));
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once[1].time, t0 + 19);
    EXPECT_EQ(Samples(ReadFile(all, t0)).size(), 20u);
}

// One file for all time: an unchanged value is stored again with the first
// sample of a new day.
TEST_P(VarWriteTest, TheFirstSampleAfterMidnightIsStored) {
    kelda::GrpRaw* g = Group("Mid", 2, 'H');
    VAR* v = Make(g, u"Level", 'H', 13, 10, 10);
    const uint32_t midnight = At(2024, 3, 2);
    for (uint32_t t = midnight - 60; t <= midnight + 60; t += 10)
        ASSERT_EQ(Store(v, t, 8.5), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, midnight));
    // The last one is the value held up to the block's last time.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, midnight - 60);
    EXPECT_EQ(got[1].time, midnight);
    EXPECT_EQ(got[1].value, 8.5);
    EXPECT_EQ(got[2].time, midnight + 60);
}

// A status change is recorded with the sample that carries it, even when the
// value stays inside the dead band.
TEST_P(VarWriteTest, AStatusChangeGivesARecord) {
    for (int pack : {1, 2}) {
        kelda::GrpRaw* g = Group("St" + std::to_string(pack), pack);
        VAR* v = Make(g, pack == 1 ? u"Valve1" : u"Valve2", 'D', 6, 1, 1, 1.0);
        const uint32_t t0 = At(2024, 3, 1, 100);
        ASSERT_EQ(Store(v, t0, 1.0, 0xC0), 0);
        ASSERT_EQ(Store(v, t0 + 1, 1.0, 0xC0), 0);
        ASSERT_EQ(Store(v, t0 + 2, 1.0, 0x40), 0);
        ASSERT_EQ(Store(v, t0 + 3, 1.0, 0x40), 0);
        ASSERT_EQ(Store(v, t0 + 4, 1.0, 0xC0), 0);
        Flush(v);
        const std::vector<Read> got = Samples(ReadFile(v, t0));
        ASSERT_EQ(got.size(), 3u) << pack;
        EXPECT_EQ(got[1].time, t0 + 2);
        EXPECT_EQ(got[1].status, 0x40u) << pack;
        EXPECT_EQ(got[2].time, t0 + 4);
        EXPECT_EQ(got[2].status, 0xC0u) << pack;
    }
}

// The group's pack version changes: the next record begins a new block even
// though the old one has room; both read back.
TEST_P(VarWriteTest, APackVersionChangeStartsANewBlock) {
    kelda::GrpRaw* g = Group("Ver", 2);
    VAR* v = Plain(g, u"Speed");
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    ASSERT_EQ(Store(v, t0 + 1, 2.0), 0);
    g->Net()->packVersion = 1;
    ASSERT_EQ(Store(v, t0 + 2, 3.0), 0);
    Flush(v);
    std::vector<uint32_t> blocks;
    const std::vector<Read> got = Samples(ReadFile(v, t0, &blocks));
    EXPECT_EQ(blocks, (std::vector<uint32_t>{t0, t0 + 2}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].value, 3.0);
}

// Two breaks in one call append one; a break in a UTC archive whose status
// lacks the UTC flag comes after a status record that sets it.
TEST_P(VarWriteTest, BreaksOncePerCallAndWithTheArchivesConvention) {
    kelda::GrpRaw* g = Group("Brk", 1, 'D', 8);
    VAR* v = Plain(g, u"Pump");
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.0, 0xC0), 0);
    {
        kelda::DataLock data;
        v->Write().breakInCall = 0;
        EXPECT_EQ(v->WriteMarker(kelda::kMarkBreak, t0 + 5, 0), 0);
        EXPECT_EQ(v->WriteMarker(kelda::kMarkBreak, t0 + 6, 0), 0);
    }
    ASSERT_EQ(Store(v, t0 + 10, 2.0, 0xC0 | 0x4000), 0);
    Flush(v);
    const std::vector<Read> got = ReadFile(v, t0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].result, 2);
    EXPECT_EQ(got[1].time, t0 + 5);
    EXPECT_EQ(got[1].status & 0x4000, 0x4000u);
    EXPECT_EQ(got[2].time, t0 + 10);
}

// A sample of the next day switches to the next day's file: the write
// answers 1 and the sample, stored again, lands there with the period
// marker written again in the new block.
TEST_P(VarWriteTest, TheNextDaySwitchesTheFileAndWritesTheMarkersAgain) {
    kelda::GrpRaw* g = Group("Day", 2);
    VAR* v = Make(g, u"Power", 'D', 13, 60, 300, 0.0, kNoPack);
    const uint32_t day2 = At(2024, 3, 2);
    ASSERT_EQ(Store(v, day2 - 120, 1.0), 0);
    {
        kelda::DataLock data;
        const KeldaValue k = Value(v, 2.0);
        EXPECT_EQ(v->WriteRecord(day2 + 60, &k, 0xC0), 1);
    }
    ASSERT_EQ(Store(v, day2 + 60, 2.0), 0);
    Flush(v);
    const std::vector<Read> first = Samples(ReadFile(v, day2 - 120));
    const std::vector<Read> second = Samples(ReadFile(v, day2 + 60));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].time, day2 + 60);
    // The period record heads the new block.
    kelda::FileLock lock;
    ArcVar arc = v->Write().arc;
    PTREND t = PTREND::Adopt(new TREND(&arc, day2, 0, false));
    uint32_t pos = 0;
    ASSERT_EQ(t->Seek(day2, &pos), 0);
    kelda::DataBlk b;
    ASSERT_GE(t->ReadDataBlock(b, pos), 0);
    kelda::RDSTAT cur;
    cur.Init(&b, &v->Write().pack);
    EXPECT_EQ(cur.DecodeNext(), 0);
    EXPECT_EQ(cur.rate, 300u);
    EXPECT_EQ(cur.period, 60);
}

// A partly filled buffer is written through the second list, and written
// again in place when it has grown.
TEST_P(VarWriteTest, APartlyFilledBufferIsFlushedInPlace) {
    VAR* v = Plain("Part", u"Load");
    const uint32_t t0 = At(2024, 3, 1, 100);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(Store(v, t0 + i, i * 1.5), 0);
    {
        kelda::DataLock data;
        v->FlushToDatbuf();
    }
    EXPECT_EQ(kelda::WriteList::Instance().SecondCount(), 1);
    EXPECT_EQ(Drain(), 1);
    std::vector<uint32_t> blocks;
    EXPECT_EQ(Samples(ReadFile(v, t0, &blocks)).size(), 3u);
    EXPECT_EQ(blocks.size(), 1u);
    const uint32_t where = BlockAt(v, t0);
    ASSERT_NE(where, 0u);
    // Nothing asked: the buffer is not written again.
    EXPECT_EQ(Drain(), 0);
    for (uint32_t i = 3; i < 6; ++i)
        ASSERT_EQ(Store(v, t0 + i, i * 1.5), 0);
    {
        kelda::DataLock data;
        v->FlushToDatbuf();
    }
    EXPECT_EQ(Drain(), 1);
    blocks.clear();
    const std::vector<Read> got = Samples(ReadFile(v, t0, &blocks));
    EXPECT_EQ(blocks.size(), 1u);
    // Rewritten where it was.
    EXPECT_EQ(BlockAt(v, t0), where);
    ASSERT_EQ(got.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[i].value, i * 1.5);
}

// Many blocks are written oldest first and none is lost.
TEST_P(VarWriteTest, FullBlocksAreWrittenOldestFirst) {
    VAR* v = Plain("Full", u"Many");
    const uint32_t t0 = At(2024, 3, 1, 100);
    for (uint32_t i = 0; i < 2000; ++i)
        ASSERT_EQ(Store(v, t0 + i, std::sin(i * 0.01) * 1000), 0);
    Flush(v);
    std::vector<uint32_t> blocks;
    const std::vector<Read> got = Samples(ReadFile(v, t0, &blocks));
    ASSERT_EQ(got.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(got[i].time, t0 + i);
        ASSERT_EQ(got[i].value, std::sin(i * 0.01) * 1000);
    }
    ASSERT_GT(blocks.size(), 10u);
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_GT(blocks[i], blocks[i - 1]);
}

// A version-1 sensor stored on change at its resolution, as a plant gives it:
// mostly small changes, now and then a held reading, a forced sample or a
// status change. Its records fill many blocks (the writer rounds and records
// a sample in one call until a block is full); every sample given reads back
// within the resolution, from the last record at or before its time.
TEST_P(VarWriteTest, Version1SamplesStoredOnChangeFillBlocksAndReadBack) {
    kelda::GrpRaw* g = Group("V1", 1);
    const double dx = 0.01;
    for (const uint8_t type : {6, 13}) {
        SCOPED_TRACE(::testing::Message() << "type " << int{type});
        VAR* v = Make(g, type == 6 ? u"TempF" : u"TempD", 'D', type, 1, 1, dx);
        ASSERT_NE(v, nullptr);
        const uint32_t t0 = At(2024, 3, 1, 100);
        std::mt19937_64 rng(7 + type);
        std::normal_distribution<double> noise(0.0, 2.0);
        std::vector<double> given;
        std::vector<uint16_t> status;
        double x = 21.5;
        uint16_t st = 0xC0;
        for (uint32_t i = 0; i < 4000; ++i) {
            if (rng() % 4 != 0) x += std::round(noise(rng)) * dx;
            if (rng() % 500 == 0) st = st == 0xC0 ? 0xC1 : 0xC0;
            given.push_back(type == 6 ? static_cast<float>(x) : x);
            status.push_back(st);
            ASSERT_EQ(Store(v, t0 + i, given.back(), st, rng() % 50 == 0 ? 1 : 0), 0) << i;
        }
        Flush(v);
        EXPECT_EQ(Logged("precision"), 0);
        std::vector<uint32_t> blocks;
        const std::vector<Read> got = Samples(ReadFile(v, t0, &blocks));
        ASSERT_GT(blocks.size(), 10u);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.front().time, t0);
        size_t k = 0;
        for (uint32_t i = 0; i < given.size(); ++i) {
            while (k + 1 < got.size() && got[k + 1].time <= t0 + i)
                ++k;
            ASSERT_LE(got[k].time, t0 + i);
            EXPECT_NEAR(got[k].value, given[i], dx * 1.01) << i;
            EXPECT_EQ(got[k].status, status[i]) << i;
        }
        // Most samples were changes, some not.
        EXPECT_GT(got.size(), given.size() / 2);
        EXPECT_LT(got.size(), given.size());
    }
}

// Database kinds never touch a block: the value goes to the queue, -201
// without one.
class FakeQueue : public kelda::DbQueueLink {
public:
    int32_t PutNew(uint32_t, const kelda::DBValueRecord& rec) override {
        records.push_back(rec);
        return 0;
    }
    std::vector<kelda::DBValueRecord> records;
};

TEST_P(VarWriteTest, DatabaseKindsGoToTheirQueue) {
    kelda::GrpRaw* g = Group("Db", 2);
    VAR* b = Make(g, u"Db1", 'B', 13, 10, 60);
    const uint32_t t0 = At(2024, 3, 1, 3600);
    EXPECT_EQ(Store(b, t0 + 7, 2.5, 0xC0), -201);
    auto* q = new FakeQueue;
    g->SetDbQueue(kelda::PDBQUEUE::Adopt(q));
    g->SetMaster(true);
    EXPECT_EQ(Store(b, t0 + 67, 2.5, 0xC0), 0);
    ASSERT_EQ(q->records.size(), 1u);
    const kelda::DBValueRecord& r = q->records[0];
    EXPECT_EQ(double{r.ValueStamp}, kelda::ArcTimeToDateTime(t0 + 70));
    EXPECT_EQ(double{r.Stamp}, kelda::ArcTimeToDateTime(t0 + 60));
    EXPECT_DOUBLE_EQ(double{r.Period}, 60.0 / 86400);
    EXPECT_EQ(r.Value.vt, BRDB_VT_R8);
    EXPECT_EQ(r.Value.AsDouble(), 2.5);
    EXPECT_EQ(r.Status, 0xC0 | 0x1000);
    EXPECT_EQ(r.SourceStatus, 0xC0 | 0x1000);
    EXPECT_FALSE(b->CurrentDatbuf());
    {
        kelda::DataLock data;
        EXPECT_EQ(b->WriteMarker(kelda::kMarkBreak, t0, 0), 0);
        EXPECT_EQ(b->WriteMarker(kelda::kMarkNewDT, t0, 5), -202);
    }
}

// A float stored by the version-1 codec further from the given value than
// DX is logged and written once more; the second failure is accepted.
TEST_P(VarWriteTest, APrecisionFailureIsLoggedAndWrittenAgain) {
    kelda::GrpRaw* g = Group("Prec", 1);
    VAR* v = Make(g, u"Big", 'D', 13, 1, 1, 0.01, kNoPack);
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    ASSERT_EQ(Store(v, t0 + 1, 1.5), 0);
    EXPECT_EQ(Logged("precision"), 0);
    ASSERT_EQ(Store(v, t0 + 2, 123456789.3), 0);
    EXPECT_EQ(Logged("precision"), 2);
}

// The exported write: zone conversion into the archive's convention, times
// before 1990 dropped, the next-write time with its half-step switch, and
// the master flag in the stored status.
TEST_P(VarWriteTest, WritePointConvertsDropsAndSetsTheNextWriteTime) {
    kelda::GrpRaw* g = Group("Wp", 2, 'D', 8);
    g->SetMaster(true);
    VAR* v = Make(g, u"Out", 'D', 13, 10, 60, 0.0, kNoPack);
    const KeldaValue k = Value(v, 7.0);
    EXPECT_EQ(v->WritePoint(kelda::kMinArchiveTime - 1, 0xC0, &k), 0);
    EXPECT_EQ(Logged("WritePoint("), 1);
    const uint32_t t = At(2024, 3, 1, 3600);
    EXPECT_EQ(v->WritePoint(t, 0xC0, &k), 0);
    // 60-second period, step 10, half-step switch on: next = 3600 + 55.
    EXPECT_EQ(v->nextWriteTime, t + 55);
    v->halfStepOffset = 0;
    EXPECT_EQ(v->WritePoint(t + 10, 0xC0 | 0x4000, &k), 0);
    EXPECT_EQ(v->nextWriteTime, t + 60);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t));
    ASSERT_EQ(got.size(), 2u);
    // The zone is UTC here: the local time given is the UTC time.
    EXPECT_EQ(got[0].time, t);
    EXPECT_EQ(got[0].status, 0xC0u | 0x4000u | 0x1000u);
}

// A marker the codec cannot encode is reported and returned as an error; the
// block's used count stays as it was.
TEST_P(VarWriteTest, ARefusedEncodingLeavesTheBlockAlone) {
    kelda::GrpRaw* g = Group("Ref", 1);
    VAR* v = Plain(g, u"Refused");
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    const uint32_t used = v->CurrentDatbuf()->Block().UsedLength();
    {
        kelda::DataLock data;
        EXPECT_LT(v->WriteMarker(kelda::kMarkRestart, t0 + 1, 0), 0);
    }
    EXPECT_EQ(v->CurrentDatbuf()->Block().UsedLength(), used);
    EXPECT_EQ(Logged("codec result"), 1);
    ASSERT_EQ(Store(v, t0 + 2, 2.0), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].value, 2.0);
}

// The merge window: from the next-write time (cut by the retention span and,
// for file kinds, by the previous file period or the merge horizon) to the
// next period boundary.
TEST_P(VarWriteTest, MergeWindowTable) {
    const uint32_t day = At(2024, 3, 10);
    SetClock(day + 10 * 3600);
    kelda::GrpRaw* g = Group("Mw", 2, 'D');
    kelda::GrpRaw* h = Group("MwH", 2, 'H');
    VAR* d = Make(g, u"MwD", 'D', 13, 10, 60);
    VAR* hv = Make(h, u"MwH", 'H', 13, 10, 60);
    uint32_t s = 0, e = 0;
    // Never written: start 0, end 0 for kind H.
    hv->nextWriteTime = 0;
    hv->MergeWindow(&s, &e);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    // Never written, day files: start raised to the previous day's start.
    d->nextWriteTime = 0;
    d->MergeWindow(&s, &e);
    EXPECT_EQ(s, day - 86400);
    EXPECT_EQ(e, 0u);
    // Written this morning: start is the next-write time, end its period boundary.
    d->nextWriteTime = day + 3600 + 25;
    d->MergeWindow(&s, &e);
    EXPECT_EQ(s, day + 3625);
    EXPECT_EQ(e, day + 3600);
    d->nextWriteTime = day + 3600 + 35;
    d->MergeWindow(&s, &e);
    EXPECT_EQ(e, day + 3660);
    // Written a week ago: not before the previous day ...
    d->nextWriteTime = day - 7 * 86400;
    d->MergeWindow(&s, &e);
    EXPECT_EQ(s, day - 86400);
    // ... unless the group's horizon reaches further.
    g->SetMinMerge(3);
    d->MergeWindow(&s, &e);
    EXPECT_EQ(s, day - 3 * 86400);
    // Retention of kind H: not before now minus the span.
    hv->SetRetention(3600);
    hv->nextWriteTime = day;
    hv->MergeWindow(&s, &e);
    EXPECT_EQ(s, day + 9 * 3600);
}

// Merged items: a sample goes through the write path (with a status record
// first when its convention differs), a break is a break, other kinds are
// ignored, times before 1990 are logged and dropped; the next-write time
// follows each stored item.
TEST_P(VarWriteTest, MergeWriteTable) {
    kelda::GrpRaw* g = Group("Mg", 1);
    VAR* v = Make(g, u"Merged", 'D', 13, 10, 60, 0.0, kNoPack);
    v->halfStepOffset = 0;
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const KeldaValue k = Value(v, 4.0);
    const kelda::KeldaTypeClass* dbl = kelda::KeldaTypeClass::TypeOf(13);
    {
        kelda::DataLock data;
        EXPECT_EQ(v->MergeWrite(0, kelda::kMinArchiveTime - 1, 0xC0, k, dbl), 0);
        EXPECT_EQ(v->nextWriteTime, 0u);
        EXPECT_EQ(v->MergeWrite(0, t0, 0xC0, k, dbl), 0);
        EXPECT_EQ(v->nextWriteTime, t0 + 60);
        EXPECT_EQ(v->MergeWrite(1, t0 + 30, 0xC0, k, dbl), 0);
        EXPECT_EQ(v->nextWriteTime, t0 + 60);
        EXPECT_EQ(v->MergeWrite(4, t0 + 60, 0, k, dbl), 0);
        EXPECT_EQ(v->nextWriteTime, t0 + 120);
        // A UTC sample into the local archive: status record first.
        EXPECT_EQ(v->MergeWrite(0, t0 + 120, 0xC0 | 0x4000, Value(v, 5.0), dbl), 0);
    }
    EXPECT_EQ(Logged("MergeWrite("), 1);
    Flush(v);
    const std::vector<Read> got = ReadFile(v, t0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, t0);
    EXPECT_EQ(got[1].result, 2);
    EXPECT_EQ(got[1].time, t0 + 60);
    EXPECT_EQ(got[2].time, t0 + 120);
    EXPECT_EQ(got[2].status, 0xC0u | 0x4000u);
    EXPECT_EQ(got[2].value, 5.0);
}

// The readers' lookup of the in-memory buffer that holds a time: the
// waiting chain from its oldest, then the current buffer.
TEST_P(VarWriteTest, FindDatbufFindsTheBufferOfATime) {
    VAR* v = Plain("Find", u"Found");
    const uint32_t t0 = At(2024, 3, 1, 100);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(Store(v, t0 + i, i * 0.5), 0);
    kelda::DataLock data;
    ASSERT_TRUE(v->HasWaitingBuffers());
    const kelda::PDATBUF first = v->RefDatbufForWrite();
    const kelda::PDATBUF second = first->next;
    ASSERT_TRUE(second);
    const kelda::PDATBUF current = v->CurrentDatbuf();
    kelda::PDATBUF out;
    // Inside the second waiting buffer.
    EXPECT_EQ(v->FindDatbuf(&out, second->StartTime() + 1, 0), 0);
    EXPECT_EQ(out.Get(), second.Get());
    // Inside the current one.
    EXPECT_EQ(v->FindDatbuf(&out, t0 + 999, 0), 0);
    EXPECT_EQ(out.Get(), current.Get());
    // Before everything: the search stops at the oldest; direction 1 hands it out.
    EXPECT_EQ(v->FindDatbuf(&out, t0 - 10, 0), 1);
    EXPECT_FALSE(out);
    EXPECT_EQ(v->FindDatbuf(&out, t0 - 10, 1), 2);
    EXPECT_EQ(out.Get(), first.Get());
    // After everything: the last buffer asked, with its answer.
    EXPECT_EQ(v->FindDatbuf(&out, t0 + 5000, 0), 1);
    EXPECT_EQ(out.Get(), current.Get());
    // A buffer hidden from readers is passed over.
    second->SetFlags(kelda::DATBUF::kHidden);
    EXPECT_NE(v->FindDatbuf(&out, second->StartTime() + 1, 0), 0);
    second->ClearFlags(kelda::DATBUF::kHidden);
}

// The flushes of one pass rewrite blocks the file holds already: those that
// lie side by side in the file go as one write (up to the most one write
// carries), each block as its buffer has it; a failed write keeps every
// flush it carried for the next pass.
TEST_P(VarWriteTest, FlushesOfBlocksSideBySideGoAsOneWrite) {
    constexpr size_t kVars = 150;
    kelda::GrpRaw* g = Group("Side", 2);
    std::vector<VAR*> vars;
    for (size_t i = 0; i < kVars; ++i) {
        const std::string name = "Side" + std::to_string(i);
        vars.push_back(Plain(g, std::u16string(name.begin(), name.end())));
        ASSERT_NE(vars.back(), nullptr);
    }
    const uint32_t t0 = At(2024, 3, 1, 100);
    auto value = [](size_t var, uint32_t i) { return static_cast<double>(var) * 100.0 + i * 0.5; };
    auto storeAndFlush = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i)
            for (size_t k = 0; k < vars.size(); ++k)
                ASSERT_EQ(Store(vars[k], t0 + i, value(k, i)), 0);
        kelda::DataLock data;
        for (VAR* v : vars)
            v->FlushToDatbuf();
    };
    // The first flush places each block in the file.
    storeAndFlush(0, 3);
    EXPECT_EQ(Drain(), static_cast<int32_t>(kVars));
    std::vector<uint32_t> where;
    for (VAR* v : vars)
        where.push_back(BlockAt(v, t0));
    std::sort(where.begin(), where.end());
    ASSERT_NE(where.front(), 0u);
    // Writes the stretches of adjacent blocks take.
    size_t calls = 0, longest = 0;
    for (size_t a = 0, b = 1; b <= where.size(); ++b) {
        if (b < where.size() && where[b] == where[b - 1] + kelda::kBlkSize) continue;
        const size_t n = b - a;
        calls += (n + kelda::FileTask::kMaxJoinedBlocks - 1) / kelda::FileTask::kMaxJoinedBlocks;
        longest = std::max(longest, n);
        a = b;
    }
    ASSERT_GT(longest, 2 * size_t{kelda::FileTask::kMaxJoinedBlocks});

    storeAndFlush(3, 6);
    uint64_t before = WriteCalls();
    EXPECT_EQ(Drain(), static_cast<int32_t>(kVars));
    EXPECT_EQ(WriteCalls() - before, calls);

    storeAndFlush(6, 9);
    if (!disk.Real()) {
        // Every write fails: each flush stays asked for.
        disk.faults.writes_left = 0;
        EXPECT_EQ(Drain(), 0);
        EXPECT_EQ(kelda::WriteList::Instance().SecondCount(), static_cast<int32_t>(kVars));
        disk.faults.writes_left = -1;
    }
    EXPECT_EQ(Drain(), static_cast<int32_t>(kVars));
    for (size_t k = 0; k < vars.size(); ++k) {
        std::vector<uint32_t> blocks;
        const std::vector<Read> got = Samples(ReadFile(vars[k], t0, &blocks));
        EXPECT_EQ(blocks.size(), 1u);
        ASSERT_EQ(got.size(), 9u) << k;
        for (uint32_t i = 0; i < 9; ++i) {
            EXPECT_EQ(got[i].time, t0 + i);
            EXPECT_EQ(got[i].value, value(k, i)) << k << " " << i;
        }
    }
}

// The first flushes of blocks the file does not hold yet append them all in
// a few writes (the header once, the blocks side by side, the records), not a
// handful of writes for each variable; the second blocks of the variables
// whose first filled up likewise, with their links and tree blocks. Every
// sample reads back as stored, also after the next start; on the in-memory
// disk a pass whose writes fail part way keeps every flush asked for, and the
// next pass writes them.
TEST_P(VarWriteTest, NewBlocksOfOnePassGoToTheFileTogether) {
    constexpr size_t kVars = 150;
    const std::string group = "Fresh";
    auto name = [](size_t i) {
        const std::string n = "Fresh" + std::to_string(i);
        return std::u16string(n.begin(), n.end());
    };
    kelda::GrpRaw* g = Group(group, 2);
    std::vector<VAR*> vars;
    for (size_t i = 0; i < kVars; ++i) {
        vars.push_back(Plain(g, name(i)));
        ASSERT_NE(vars.back(), nullptr);
    }
    const uint32_t t0 = At(2024, 3, 1, 100);
    auto value = [](size_t var, uint32_t i) { return static_cast<double>(var) * 100.0 + i * 0.5; };
    std::vector<uint32_t> stored(kVars, 0);
    auto store = [&](size_t k, uint32_t n) {
        for (const uint32_t end = stored[k] + n; stored[k] < end; ++stored[k])
            ASSERT_EQ(Store(vars[k], t0 + stored[k], value(k, stored[k])), 0);
    };
    auto flush = [&]() {
        kelda::DataLock data;
        for (VAR* v : vars)
            v->FlushToDatbuf();
    };
    for (size_t k = 0; k < kVars; ++k)
        store(k, 3);
    flush();
    uint64_t before = WriteCalls();
    EXPECT_EQ(Drain(), static_cast<int32_t>(kVars));
    // The header, three runs of 64 blocks at most, the records.
    EXPECT_LE(WriteCalls() - before, 6u);
    ExpectStored(vars, t0, stored, value);

    // Every other variable fills its block (written as it fills); the pass
    // then appends their second blocks and rewrites the others' first.
    for (size_t k = 0; k < kVars; k += 2) {
        while (!vars[k]->HasWaitingBuffers())
            store(k, 1);
    }
    Drain();
    for (size_t k = 0; k < kVars; ++k)
        store(k, 2);
    flush();
    if (!disk.Real()) {
        // The writes fail from the links on: nothing asked for is dropped.
        disk.faults.writes_left = 5;
        Drain();
        disk.faults.writes_left = -1;
        EXPECT_GT(kelda::WriteList::Instance().SecondCount(), 0);
    }
    before = WriteCalls();
    Drain();
    EXPECT_LE(WriteCalls() - before, 16u);
    ExpectStored(vars, t0, stored, value);

    Restart();
    g = Group(group, 2);
    for (size_t k = 0; k < kVars; ++k)
        vars[k] = Plain(g, name(k));
    ExpectStored(vars, t0, stored, value);
    // Writing goes on behind it.
    for (size_t k = 0; k < kVars; ++k)
        store(k, 2);
    flush();
    Drain();
    ExpectStored(vars, t0, stored, value);
}

// Full buffers of many variables, never flushed, go to the file together:
// the new blocks of a pass in a few writes, not a handful for each block. A
// variable with several full buffers and a flush asked for gets its blocks
// in their order, over several runs; every sample reads back as stored. On
// the in-memory disk a pass whose writes fail part way drops no full buffer:
// the next pass writes them.
TEST_P(VarWriteTest, FullBuffersOfOnePassGoToTheFileTogether) {
    constexpr size_t kVars = 150;
    kelda::GrpRaw* g = Group("Full", 2);
    std::vector<VAR*> vars;
    for (size_t i = 0; i < kVars; ++i) {
        const std::string n = "Full" + std::to_string(i);
        vars.push_back(Plain(g, std::u16string(n.begin(), n.end())));
        ASSERT_NE(vars.back(), nullptr);
    }
    const uint32_t t0 = At(2024, 3, 1, 100);
    auto value = [](size_t var, uint32_t i) {
        return static_cast<double>(var) * 1000.0 + (i % 7) * 0.25 + (i / 7) * 3.0;
    };
    std::vector<uint32_t> stored(kVars, 0);
    auto fill = [&](size_t k, int blocks) {
        for (int b = 0; b < blocks; ++b) {
            // Full buffers waiting in all variables: one more once it fills.
            const int32_t waiting = kelda::WriteCount().queued.load();
            while (kelda::WriteCount().queued.load() == waiting) {
                ASSERT_EQ(Store(vars[k], t0 + stored[k], value(k, stored[k])), 0);
                ++stored[k];
            }
        }
    };
    for (size_t k = 0; k < kVars; ++k)
        fill(k, 1);
    uint64_t before = WriteCalls();
    EXPECT_EQ(Drain(), static_cast<int32_t>(kVars));
    // The header, three runs of 64 blocks at most, the records.
    EXPECT_LE(WriteCalls() - before, 6u);
    for (VAR* v : vars)
        EXPECT_FALSE(v->HasWaitingBuffers());

    // The first 15 variables fill three blocks more and have their flush
    // asked for; the others one.
    for (size_t k = 0; k < kVars; ++k) {
        fill(k, k < 15 ? 3 : 1);
        if (k < 15) {
            ASSERT_EQ(Store(vars[k], t0 + stored[k], value(k, stored[k])), 0);
            ++stored[k];
            kelda::DataLock data;
            vars[k]->FlushToDatbuf();
        }
    }
    if (!disk.Real()) {
        disk.faults.writes_left = 3;
        Drain();
        disk.faults.writes_left = -1;
        EXPECT_GT(kelda::WriteList::Instance().FirstCount(), 0);
    }
    before = WriteCalls();
    const uint64_t readsBefore = ReadCalls();
    Drain();
    EXPECT_LE(WriteCalls() - before, 40u) << WriteCalls() - before;
    // The previous blocks, whose links change, are read a few together.
    EXPECT_LE(ReadCalls() - readsBefore, 30u) << ReadCalls() - readsBefore;
    EXPECT_TRUE(kelda::WriteList::Instance().Empty());
    // The samples of the blocks still filling go with a flush.
    {
        kelda::DataLock data;
        for (VAR* v : vars)
            v->FlushToDatbuf();
    }
    Drain();
    ExpectStored(vars, t0, stored, value);
}

FILEGRP_ON_BOTH_DISKS(VarWriteTest);

}  // namespace
}  // namespace varwrite_test
