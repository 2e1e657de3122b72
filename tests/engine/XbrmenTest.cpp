// The archive's side of the manager link against a fake table of entries: the
// opening by version word and the normalising of time stamps.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/Xbrmen.h"

using namespace kelda;

namespace {

// A fake manager table: version word, result of the extended open, calls of
// the open entries.
struct FakeManager {
    int16_t version = 0;
    int32_t open_ex_result = 0;
    int open_ex_calls = 0;
    uint32_t features = 0;
    int open_old_calls = 0;
    int32_t open_old_result = 0;
    int close_calls = 0;
    BrmenTable table{};
};
FakeManager* g_fake = nullptr;

int32_t FakeVersion() {
    return static_cast<uint16_t>(g_fake->version);
}
int32_t FakeOpenEx(uint32_t features, uint16_t* client) {
    ++g_fake->open_ex_calls;
    g_fake->features = features;
    if (g_fake->open_ex_result == 0) *client = 7;
    return g_fake->open_ex_result;
}
int32_t FakeOpenOld(uint16_t* client) {
    ++g_fake->open_old_calls;
    if (g_fake->open_old_result == 0) *client = 3;
    return g_fake->open_old_result;
}
int32_t FakeClose(uint16_t) {
    ++g_fake->close_calls;
    return 0;
}

class XbrmenFake : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake_;
        fake_.table.slot[BRMEN_SLOT_VERSION] = reinterpret_cast<BrmenEntry>(&FakeVersion);
        fake_.table.slot[BRMEN_SLOT_OPEN_EX] = reinterpret_cast<BrmenEntry>(&FakeOpenEx);
        fake_.table.slot[BRMEN_SLOT_OPEN_OLD] = reinterpret_cast<BrmenEntry>(&FakeOpenOld);
        fake_.table.slot[BRMEN_SLOT_CLOSE] = reinterpret_cast<BrmenEntry>(&FakeClose);
    }
    void TearDown() override { g_fake = nullptr; }
    FakeManager fake_;
};

struct OpenCase {
    int16_t version;
    int32_t open_ex_result;
    uint32_t features;  // 0: no extended open tried
    bool extended;
    uint8_t width;
    bool wide;
    uint16_t client;
};

TEST_F(XbrmenFake, OpensByVersionWord) {
    const OpenCase cases[] = {
        {0x0300, 0, 0, false, 4, false, 3},     // too old: the old open
        {0x0301, 0, 0x12, true, 4, false, 7},   // extended, local 4-byte times
        {0x0401, 0, 0x12, true, 4, false, 7},
        {0x0402, 0, 0x1A, true, 8, false, 7},   // UTC times
        {0x04FF, 0, 0x1A, true, 8, false, 7},
        {0x0500, 0, 0x3A, true, 8, true, 7},    // wide names
        {0x0508, 0, 0x3A, true, 8, true, 7},
        {0x0508, 1, 0x3A, false, 4, false, 3},  // failed extended open falls back
        {0x0301, 5, 0x12, false, 4, false, 3},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.version);
        fake_ = FakeManager{.version = c.version, .open_ex_result = c.open_ex_result,
                            .table = fake_.table};
        BrmenLinkRec link;
        BrmenLinkOpen(&link, &fake_.table);
        EXPECT_TRUE(BrmenLinkIsOpen(link));
        EXPECT_EQ(link.Version(), c.version);
        EXPECT_EQ(fake_.open_ex_calls, c.features != 0 ? 1 : 0);
        if (c.features != 0) {
            EXPECT_EQ(fake_.features, c.features);
        }
        EXPECT_EQ(fake_.open_old_calls, c.extended ? 0 : 1);
        EXPECT_EQ(link.Extended(), c.extended);
        EXPECT_EQ(link.TimeWidth(), c.width);
        EXPECT_EQ(link.WideNames(), c.wide);
        EXPECT_EQ(link.Client(), c.client);
        EXPECT_EQ(&link.StatCaller(), c.extended ? &BrmenStatCallerOPC() : &BrmenStatCallerOld());
        EXPECT_EQ(GetBrmenLink(), &link);
        BrmenLinkClose(&link);
        EXPECT_EQ(fake_.close_calls, 1);
        EXPECT_EQ(link.Version(), 0);
        EXPECT_EQ(GetBrmenLink(), nullptr);
    }
}

TEST_F(XbrmenFake, VersionZeroOrFailedOpenLeavesTheLinkClosed) {
    fake_.version = 0;
    BrmenLinkRec link;
    BrmenLinkOpen(&link, &fake_.table);
    EXPECT_FALSE(BrmenLinkIsOpen(link));
    EXPECT_EQ(fake_.open_ex_calls + fake_.open_old_calls, 0);
    EXPECT_EQ(GetBrmenLink(), nullptr);

    fake_.version = 0x200;
    fake_.open_old_result = 4;
    BrmenLinkOpen(&link, &fake_.table);
    EXPECT_FALSE(BrmenLinkIsOpen(link));
    EXPECT_EQ(link.Client(), BRMEN_NO_CLIENT);
    BrmenLinkClose(&link);
    EXPECT_EQ(fake_.close_calls, 0);  // nothing was open
}

TEST(BrmenTime, NormalizeMovesLateReadingsOfOneSecond) {
    struct Step {
        uint32_t t;
        int16_t s;
        uint32_t expected;
    };
    // Counts 0 and 11 of one second get seconds one apart; a further 13 of
    // that second follows the moved one; 9 keeps its second.
    const Step steps[] = {
        {1000, 0, 1000}, {1000, 11, 1001}, {1000, 13, 1001}, {1000, 9, 1000},
        // A late reading with no earlier one in its second keeps its second.
        {2000, 15, 2000},
        // ... and one later still in the same second moves.
        {2000, 16, 2001},
        // A reading of the previous second but earlier than the moved one
        // stays.
        {2000, 10, 2000},
    };
    uint32_t T = 0;
    int16_t S = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << st.t << "/" << st.s);
        EXPECT_EQ(BrmenTimeNormalize(BrmenTimePair{st.t, st.s}, &T, &S), st.expected);
        EXPECT_EQ(T, st.expected);
    }
}

}  // namespace
