// Special variables: name matching, one reading of the process per second,
// the poll, and counters of 2 GiB and more arriving positive in the manager.
#include "engine/Specvars.h"

#include <gtest/gtest.h>

#include "BrmenStandIn.h"
#include "storage/Utckelda.h"

using namespace kelda;
using namespace kelda_test;

namespace {

// The base archive second of the tests; the polls below start from it.
constexpr uint32_t k2026 = 1451606400;

// The counters that the fake reader hands out; a test sets them before each read so that it knows
// what reaches the manager.
SpecMemory g_memory;
// Stands in for the reading of the process: it copies the prepared counters and reports success
// with 0.
int FakeReader(SpecMemory* out) {
    *out = g_memory;
    return 0;
}

// Each test starts with zeroed counters and the fake reader installed, so no real reading of the
// process takes place; the teardown sets the archive clock back to 0.
class SpecvarsTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        g_memory = SpecMemory{};
        specs.SetReader(&FakeReader);
        Open();
    }
    void TearDown() override {
        SetArchiveSeconds(0, 0);
        StandInTest::TearDown();
    }
    SpecVars specs;
};

// Case is ignored and trailing spaces are allowed, but a leading space, a missing or extra
// underscore, or a longer word makes the name not special.
TEST(Specvars, NamesMatchWithoutRegardToCaseButExactly) {
    SpecVars specs;
    struct Case {
        const char16_t* name;
        bool special;
    };
    const Case cases[] = {
        {u"__WrkSetSiz__", true},   {u"__wrksetsiz__", true},  {u"__PgFaultCnt__", true},
        {u"__PkWrkSetSiz__", true}, {u"__PagefileUsg__", true}, {u"__PkPgfileUsg__", true},
        {u"__PrivateUsg__", true},  {u"__PrivateUsg__  ", true}, {u"_WrkSetSiz__", false},
        {u"__WrkSetSize__", false}, {u" __WrkSetSiz__", false}, {u"WrkSetSiz", false},
        {u"__", false},             {u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(specs.IsSpecVar(c.name), c.special) << std::string(c.name, c.name + 16);
    // Find alone trims the name first.
    ASSERT_NE(specs.Find(u"  __wrksetsiz__ "), nullptr);
    EXPECT_EQ(specs.Find(u"  __wrksetsiz__ ")->Name(), u"__WrkSetSiz__");
    EXPECT_FALSE(specs.Read(u"_WrkSetSiz__", nullptr));
    // The process-wide object serves the variables.
    EXPECT_EQ(GetSpecVarService(), &TheSpecVars());
}

// Reads the real counters of this process: the peak working set is at least the current one, and
// the page file usage equals the private usage.
TEST(Specvars, OwnCountersAreThoseOfThisProcess) {
    SpecMemory m;
    ASSERT_EQ(ReadOwnMemory(&m), 0);
    EXPECT_GT(m.workingSet, 0u);
    EXPECT_GE(m.peakWorkingSet, m.workingSet);
    EXPECT_GT(m.pageFaults, 0u);
    EXPECT_GT(m.privateUsage, 0u);
    EXPECT_EQ(m.pagefileUsage, m.privateUsage);
}

// Both reads fall in the same archive second, so the second one reuses the first reading: the
// values written are 1000 and 17, not 2000 and 18.
TEST_F(SpecvarsTest, TwoVariablesOfOneSecondShareOneReading) {
    FakeOwner a("__WrkSetSiz__", 15), b("__PgFaultCnt__", 15);
    auto va = Resolve(&a, u"__WrkSetSiz__");
    auto vb = Resolve(&b, u"__PgFaultCnt__");
    SetArchiveSeconds(k2026, k2026 + 3600);
    g_memory.workingSet = 1000;
    g_memory.pageFaults = 17;
    EXPECT_TRUE(specs.Read(u"__WrkSetSiz__", va.get()));
    g_memory.workingSet = 2000;  // changed within the second: not read again
    g_memory.pageFaults = 18;
    EXPECT_TRUE(specs.Read(u"__pgfaultcnt__", vb.get()));
    EXPECT_EQ(specs.Readings(), 1u);
    EXPECT_EQ(sim.GetDouble("__WrkSetSiz__"), 1000);
    EXPECT_EQ(sim.GetDouble("__PgFaultCnt__"), 17);
    BrmenSimWrite w{};
    EXPECT_EQ(sim.LastWrite(&w), 2u);
    EXPECT_EQ(w.time.second, k2026);
    EXPECT_EQ(w.status, 0x40C0);
    // The next second reads again.
    SetArchiveSeconds(k2026 + 1, k2026 + 3601);
    EXPECT_TRUE(specs.Read(u"__WrkSetSiz__", va.get()));
    EXPECT_EQ(specs.Readings(), 2u);
    EXPECT_EQ(sim.GetDouble("__WrkSetSiz__"), 2000);
}

// The poll reads when 10 seconds have passed since lastPoll, or when the clock has gone back.
// lastPoll is then rounded down to a multiple of 10. The base second divides by 10, so the reads
// fall at +0, +10 and +20, and each write carries the second of its own reading.
TEST_F(SpecvarsTest, APollEveryTenSecondsIsStampedWithTheSecondOfItsReading) {
    FakeOwner a("__PrivateUsg__", 15);
    auto va = Resolve(&a, u"__PrivateUsg__");
    // The poll of a variable with a 10 s interval, as the per-second step
    // makes it.
    uint32_t lastPoll = 0;
    std::vector<uint32_t> stamps;
    for (uint32_t now = k2026; now < k2026 + 30; ++now) {
        SetArchiveSeconds(now, now + 3600);
        g_memory.privateUsage = now;
        if (now >= lastPoll + 10 || lastPoll > now) {
            ASSERT_TRUE(specs.Read(u"__PrivateUsg__", va.get()));
            lastPoll = now - now % 10;
            BrmenSimWrite w{};
            sim.LastWrite(&w);
            stamps.push_back(w.time.second);
            EXPECT_EQ(sim.GetDouble("__PrivateUsg__"), now);
        }
    }
    EXPECT_EQ(stamps, (std::vector<uint32_t>{k2026, k2026 + 10, k2026 + 20}));
    EXPECT_EQ(specs.Readings(), 3u);
}

// Each case moves on one second so that a fresh reading is taken. Otherwise the counter would be
// shared from the earlier case. A 5 GiB counter into a 32-bit unsigned variable is clamped to
// 4294967295, and 3 GiB into a 32-bit signed one is clamped to 2147483647 instead of turning
// negative.
TEST_F(SpecvarsTest, CountersOfTwoGibibytesAndMoreArrivePositive) {
    const uint64_t threeGiB = 3ull << 30;
    const uint64_t fiveGiB = 5ull << 30;
    SetArchiveSeconds(k2026, k2026 + 3600);
    g_memory.pagefileUsage = threeGiB;
    struct Case {
        const char* name;
        uint16_t type;
        uint64_t counter;
        double expected;
    };
    const Case cases[] = {
        {"__PagefileUsg__", 15, threeGiB, 3221225472.0},   // 64-bit integer: unchanged
        {"__PagefileUsg__", 13, fiveGiB, 5368709120.0},    // double: unchanged
        {"__PagefileUsg__", 5, fiveGiB, 4294967295.0},     // 32-bit unsigned: clamped
        {"__PagefileUsg__", 4, threeGiB, 2147483647.0},    // 32-bit signed: clamped, positive
    };
    uint32_t now = k2026;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        sim.DefineConst(c.name, c.type, 0);
        FakeOwner o(c.name, static_cast<uint8_t>(c.type));
        auto v = Resolve(&o, u"__PagefileUsg__");
        ++now;
        SetArchiveSeconds(now, now + 3600);
        g_memory.pagefileUsage = c.counter;
        ASSERT_TRUE(specs.Read(u"__PagefileUsg__", v.get()));
        EXPECT_EQ(sim.GetDouble(c.name), c.expected);
        EXPECT_GT(sim.GetDouble(c.name), 0);
    }
}

// The reader gives only the current usage, and the peak is the highest value read so far: 100,
// 300, then still 300 when the usage falls to 200.
TEST_F(SpecvarsTest, PeakPageFileUsageIsKeptByTheArchive) {
    FakeOwner o("__PkPgfileUsg__", 15);
    auto v = Resolve(&o, u"__PkPgfileUsg__");
    const uint64_t usage[] = {100, 300, 200};
    const double peak[] = {100, 300, 300};
    for (int i = 0; i < 3; ++i) {
        SetArchiveSeconds(k2026 + static_cast<uint32_t>(i), k2026);
        g_memory.pagefileUsage = usage[i];
        ASSERT_TRUE(specs.Read(u"__PkPgfileUsg__", v.get()));
        EXPECT_EQ(sim.GetDouble("__PkPgfileUsg__"), peak[i]) << i;
    }
}

}  // namespace
