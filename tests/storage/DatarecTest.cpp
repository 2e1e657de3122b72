/*
 * Tests DataRec, a single timed value with a type, status and read status, and RecSeries, a
 * fixed-capacity ring of records numbered by a running counter. DataRec checks cover defaults,
 * Clear, field-by-field Equals, and conversion to and from the 32-, 16- and 64-bit sample forms.
 * RecSeries checks follow a record through Add, which merges a record of the same time and status
 * into the newest slot unless the reader has already passed it. They also cover overrun, where the
 * oldest counters drop out and the read position is pulled up to the oldest held record, and
 * SkipUpTo.
 */
#include "storage/Datarec.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/NumConv.h"

namespace {

using namespace kelda;

// Only the time is set; every other field keeps what DataRec's default constructor gives.
DataRec At(ArcTime t) {
    DataRec r;
    r.time = t;
    return r;
}

// KT_INT32 is passed for both type arguments.
TypedValue Int32Value(int64_t v) {
    return TypedValue(KeldaValue::OfInt(v), KT_INT32, KT_INT32);
}

TEST(DataRec, EmptyRecordsAndClear) {
    const DataRec r(KT_FLOAT);
    EXPECT_EQ(r.time, 0u);
    EXPECT_EQ(r.value, KeldaValue::Zero());
    EXPECT_EQ(r.type, KeldaTypeClass::TypeOf(KT_FLOAT));
    EXPECT_EQ(r.status, 192u);
    EXPECT_EQ(r.read_status, 9);
    EXPECT_EQ(DataRec(16).type, KeldaTypeClass::TypeOf(0));

    const DataRecX slot;
    EXPECT_EQ(slot.status, 0x204020u);
    EXPECT_EQ(slot.read_status, 9);
    EXPECT_EQ(slot.stamp, 0u);
    EXPECT_TRUE(slot.type->IsNone());

    DataRec d(KT_INT64);
    d.time = 77;
    d.value.SetInt(-5);
    d.status = 0;
    d.read_status = 4;
    // Clear resets time, value, status and read status to what the constructor gives for the same
    // type, and keeps the type.
    d.Clear();
    EXPECT_TRUE(DataRec::Equals(d, DataRec(KT_INT64)));
}

TEST(DataRec, EqualsComparesEveryField) {
    DataRec base(KT_INT32);
    base.time = 100;
    base.value.SetInt(7);
    // Each call copies base, edits one field, and reports whether Equals now tells the two apart.
    auto changed = [&](auto change) {
        DataRec other = base;
        change(other);
        return !DataRec::Equals(base, other);
    };
    EXPECT_TRUE(DataRec::Equals(base, base));
    EXPECT_TRUE(changed([](DataRec& r) { r.time = 101; }));
    EXPECT_TRUE(changed([](DataRec& r) { r.value.SetInt(8); }));
    EXPECT_TRUE(changed([](DataRec& r) { r.type = KeldaTypeClass::TypeOf(KT_DWORD); }));
    EXPECT_TRUE(changed([](DataRec& r) { r.status = 0; }));
    EXPECT_TRUE(changed([](DataRec& r) { r.read_status = 0; }));
}

TEST(DataRec, SampleFormsBothWays) {
    // A non-zero read status makes the sample bad whatever status it carries.
    struct Case {
        uint32_t read_status;
        uint16_t status;
        uint32_t want_status;
    };
    // A read status of 0 keeps the given status, while 4 zeroes it in both the 16- and 64-bit
    // forms.
    const Case cases[] = {{0, 0x00C0, 0x00C0}, {0, 0x4040, 0x4040}, {4, 0x00C0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read_status);
        const KeldaSample s32{1000, platform::FloatBits(2.5f), c.read_status};
        DataRec r = DataRec::FromSample(s32, KT_DOUBLE);
        EXPECT_EQ(r.time, 1000u);
        EXPECT_EQ(r.value.Double(), 2.5);
        EXPECT_EQ(r.read_status, c.read_status);
        // The 32-bit sample carries no status, so FromSample sets 192 when the read status is zero
        // and 0 otherwise.
        EXPECT_EQ(r.status, c.read_status ? 0u : 192u);
        KeldaSample back32{};
        r.ToSample(&back32);
        EXPECT_EQ(back32.time, 1000u);
        EXPECT_EQ(back32.value, platform::FloatBits(2.5f));
        EXPECT_EQ(back32.read_status, c.read_status);

        const KeldaSample16 s16{2000, 0xFFFFFFFEu, static_cast<uint16_t>(c.read_status), c.status};
        r = DataRec::FromSample16(s16, KT_INT16);
        // 0xFFFFFFFE read as KT_INT16 comes out as -2, so the value is taken as signed; ToSample16
        // still hands back the original bits.
        EXPECT_EQ(r.value.Int(), -2);
        EXPECT_EQ(r.status, c.want_status);
        KeldaSample16 back16{};
        r.ToSample16(&back16);
        EXPECT_EQ(back16.value, 0xFFFFFFFEu);
        EXPECT_EQ(back16.read_status, c.read_status);
        EXPECT_EQ(back16.status, c.want_status);

        const KeldaSample64 s64{3000, c.status, static_cast<uint16_t>(c.read_status),
                                KeldaValue::OfInt(0x123456789ALL)};
        r = DataRec::FromSample64(s64, KT_INT64);
        EXPECT_EQ(r.value.Int(), 0x123456789ALL);
        EXPECT_EQ(r.status, c.want_status);
        KeldaSample64 back64{};
        r.ToSample64(&back64);
        EXPECT_EQ(back64.time, 3000u);
        EXPECT_EQ(back64.value.Int(), 0x123456789ALL);
        EXPECT_EQ(back64.status, c.want_status);
    }
    // A code-6 value travels in the 64-bit sample as a float in the first 4 bytes.
    DataRec f(KT_FLOAT);
    f.value.SetDouble(0.5);
    KeldaSample64 s{};
    f.ToSample64(&s);
    EXPECT_EQ(s.value.Low32(), platform::FloatBits(0.5f));
    EXPECT_EQ(DataRec::FromSample64(s, KT_FLOAT).value.Double(), 0.5);
}

TEST(RecSeries, NewSeriesAndFirstAdd) {
    // Add, unlike AddStamped, takes its stamp from the clock, which here reads 5000, as the slot's
    // stamp shows.
    platform::TestClock clock(0, 5000);
    RecSeries s(4);
    EXPECT_EQ(s.OldestCounter(), 0u);
    EXPECT_EQ(s.GetByCounter(1), nullptr);
    EXPECT_EQ(s.GetByCounter(0), nullptr);
    // The read position starts at 1, the counter the first record will get; counter 0 never names
    // a record.
    EXPECT_EQ(s.ReadPosition(), 1u);
    DataRecX* slot = s.Add(At(10), Int32Value(1), 192, 0);
    EXPECT_EQ(s.Counter(), 1u);
    EXPECT_EQ(s.GetByCounter(1), slot);
    EXPECT_EQ(slot->time, 10u);
    EXPECT_EQ(slot->value.Int(), 1);
    EXPECT_EQ(slot->status, 192u);
    EXPECT_EQ(slot->read_status, 0);
    EXPECT_EQ(slot->stamp, 5000u);
    EXPECT_EQ(s.OldestCounter(), 1u);
    EXPECT_EQ(s.GetRelative(0), slot);
    EXPECT_EQ(s.GetRelative(-1), nullptr);
    // A capacity of 0 is raised to 1.
    EXPECT_EQ(RecSeries(0).Capacity(), 1u);
}

TEST(RecSeries, SameSecondReplacesOrAdds) {
    RecSeries s(4);
    // AddStamped returns the slot it wrote, so comparing pointers shows whether a record was
    // merged or newly added.
    DataRecX* first = s.AddStamped(At(10), Int32Value(1), 192, 0, 111);
    // Same time, status and value: nothing changes, the first stamp stays.
    EXPECT_EQ(s.AddStamped(At(10), Int32Value(1), 192, 0, 222), first);
    EXPECT_EQ(s.Counter(), 1u);
    EXPECT_EQ(first->stamp, 111u);
    // Same time and status, another value: overwritten in place.
    EXPECT_EQ(s.AddStamped(At(10), Int32Value(2), 192, 3, 333), first);
    EXPECT_EQ(s.Counter(), 1u);
    EXPECT_EQ(first->value.Int(), 2);
    EXPECT_EQ(first->read_status, 3);
    EXPECT_EQ(first->stamp, 333u);
    // Same value bytes of another type count as another value.
    EXPECT_EQ(
        s.AddStamped(At(10), TypedValue(KeldaValue::OfInt(2), KT_DWORD, KT_DWORD), 192, 3, 334),
        first);
    EXPECT_EQ(first->type, KeldaTypeClass::TypeOf(KT_DWORD));
    EXPECT_EQ(first->stamp, 334u);
    // Same time, another status: a new record.
    DataRecX* second = s.AddStamped(At(10), Int32Value(2), 0, 3, 444);
    EXPECT_EQ(s.Counter(), 2u);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->status, 0u);
    // Another time: a new record.
    s.AddStamped(At(11), Int32Value(2), 0, 3, 555);
    EXPECT_EQ(s.Counter(), 3u);
}

TEST(RecSeries, ReaderPastTheLastRecordGetsANewOne) {
    RecSeries s(4);
    s.AddStamped(At(10), Int32Value(1), 192, 0, 1);
    // SetReadPosition returns the signed move from the old position: 1 to 2 gives 1.
    EXPECT_EQ(s.SetReadPosition(2), 1);  // the reader took record 1
    // Because the reader is already past record 1, an identical record is not merged but appended
    // as record 2.
    s.AddStamped(At(10), Int32Value(1), 192, 0, 2);
    EXPECT_EQ(s.Counter(), 2u);
    EXPECT_EQ(s.GetRelative(0), s.GetByCounter(2));
    EXPECT_EQ(s.GetRelative(-1), s.GetByCounter(1));
}

TEST(RecSeries, RingOverrun) {
    RecSeries s(4);
    for (uint32_t i = 1; i <= 10; ++i)
        s.AddStamped(At(i * 10), Int32Value(i), 192, 0, i);
    EXPECT_EQ(s.Counter(), 10u);
    // Ten records in four slots leave counters 7 to 10; the slot index is the counter mod 4.
    EXPECT_EQ(s.OldestCounter(), 7u);
    EXPECT_EQ(s.GetByCounter(6), nullptr);
    ASSERT_NE(s.GetByCounter(7), nullptr);
    EXPECT_EQ(s.GetByCounter(7)->value.Int(), 7);         // lives in slot 7 mod 4 = 3
    EXPECT_EQ(s.GetByCounter(7) - s.GetByCounter(8), 3);  // record 8 is in slot 0
    EXPECT_EQ(s.GetByCounter(10)->time, 100u);
    EXPECT_EQ(s.GetByCounter(11), nullptr);
    // The reader still at 1 is pulled up to the oldest held record.
    EXPECT_EQ(s.GetRelative(0), nullptr);
    // Every held time is above 0, so nothing is skipped by time; the reader only moves from 1 up
    // to 7.
    EXPECT_EQ(s.SkipUpTo(0), 7u);
    EXPECT_EQ(s.GetRelative(0)->value.Int(), 7);
    // Skips every record up to and including time 85.
    EXPECT_EQ(s.SkipUpTo(85), 9u);
    EXPECT_EQ(s.SkipUpTo(1000), 11u);  // stops behind the last record
    EXPECT_EQ(s.GetRelative(0), nullptr);
    EXPECT_EQ(s.GetRelative(-1)->time, 100u);
    // From position 11, an offset of -11 reaches counter 0, which names no record.
    EXPECT_EQ(s.GetRelative(-11), nullptr);
}

TEST(RecSeries, SetReadPositionZeroCountsAsOne) {
    RecSeries s(4);
    EXPECT_EQ(s.SetReadPosition(5), 4);
    // Position 0 is treated as 1, so the move from 5 is -4.
    EXPECT_EQ(s.SetReadPosition(0), -4);
    EXPECT_EQ(s.ReadPosition(), 1u);
}

TEST(RecSeries, SkipUpToComparesTimesPast2048) {
    RecSeries s(8);
    const ArcTime late = 0x80000000u;  // 2048-01-19
    s.AddStamped(At(late - 1), Int32Value(1), 192, 0, 1);
    s.AddStamped(At(late), Int32Value(2), 192, 0, 1);
    s.AddStamped(At(late + 1), Int32Value(3), 192, 0, 1);
    // Records 1 and 2 are skipped and the reader lands on record 3, so the time with the top bit
    // set still compares as later than the one just below it.
    EXPECT_EQ(s.SkipUpTo(late), 3u);
}

}  // namespace
