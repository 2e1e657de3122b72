/*
 * Tests the channel pool: Open hands out a channel from the free list when one is there and
 * otherwise creates one, and ChanClose puts it back on that list. Each reuse raises ChanVer, so a
 * ChanRef taken before a close can tell a closed, reused or null channel from a live one and logs
 * the reason. The tests also check the created, free and in-use counters, refused opens, the
 * starting state of a channel, its display names and which read results its trace writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ApiFixture.h"

namespace {

using api_test::ApiTest;
using kelda::CHAN;

class ChanTest : public ApiTest {};

TEST_F(ChanTest, ReopenedChannelIsTheSameObjectWithAHigherReuseCounter) {
    kelda::VAR* a = Var(u"A1");
    kelda::VAR* b = Var(u"B1");
    CHAN* first = kelda::Open(a, 0);
    ASSERT_NE(first, nullptr);
    // The version is read before the close so the reuse can be measured against it: one close and
    // one reopen must raise it by exactly 1.
    const uint32_t ver = first->ChanVer.load();
    kelda::ChanRef ref;
    ref.Set(first);
    EXPECT_EQ(ref.Get(), first);
    EXPECT_TRUE(ref.Check());

    ASSERT_EQ(kelda::ChanClose(first), 0);
    // The channel closed just before sits on the free list, so this open of a different variable
    // must get the same object back, now bound to b.
    CHAN* second = kelda::Open(b, 0);
    ASSERT_EQ(second, first);
    EXPECT_EQ(second->ChanVer.load(), ver + 1);
    EXPECT_EQ(second->Var, b);
    // The reference still holds the old version, so Get answers null even though the pointer is
    // live again.
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_FALSE(ref.Same(second));
    // The log is cleared so that the count below sees only the line written by Check.
    log.Clear();
    EXPECT_FALSE(ref.Check());
    EXPECT_EQ(log.CountPrefix("! Reference to reused channel. Chan="), 1);
}

TEST_F(ChanTest, ReferenceToAClosedOrNullChannelIsRefusedWithItsReason) {
    CHAN* chan = kelda::Open(Var(u"A1"), 0);
    ASSERT_NE(chan, nullptr);
    kelda::ChanRef ref;
    ref.Set(chan);
    ASSERT_EQ(kelda::ChanClose(chan), 0);
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_FALSE(ref.Check());
    EXPECT_EQ(log.CountPrefix("! Reference to closed channel. Chan="), 1);

    kelda::ChanRef none;
    none.Set(nullptr);
    EXPECT_FALSE(none.Check());
    EXPECT_TRUE(none.Same(nullptr));
    EXPECT_EQ(log.CountPrefix("! Reference to NULL channel. Var=NULL"), 1);
}

// The first close puts the channel on the free list. A second close of the same pointer answers -1
// and must not add it again, or two later opens could get the same object.
TEST_F(ChanTest, SecondInternalCloseFailsAndLeavesTheFreeListAlone) {
    CHAN* chan = kelda::Open(Var(u"A1"), 0);
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(kelda::ChanClose(chan), 0);
    const uint32_t freeBefore = kelda::ChansFree();
    EXPECT_EQ(kelda::ChanClose(chan), -1);
    EXPECT_EQ(kelda::ChansFree(), freeBefore);
    // A null channel is accepted by the internal close and answers 0.
    EXPECT_EQ(kelda::ChanClose(nullptr), 0);
    // The free list holds the channel once: two opens give two channels.
    CHAN* x = kelda::Open(Var(u"X1"), 0);
    CHAN* y = kelda::Open(Var(u"Y1"), 0);
    EXPECT_NE(x, y);
}

TEST_F(ChanTest, CountersFollowOpensAndCloses) {
    // Closing every channel first makes the pool fully free, which the assertion on created0 ==
    // free0 relies on.
    CloseAll();
    const uint32_t created0 = kelda::ChansCreated();
    const uint32_t free0 = kelda::ChansFree();
    ASSERT_EQ(created0, free0);
    kelda::VAR* v = Var(u"A1");
    std::vector<CHAN*> open;
    // More channels at once than the pool holds: the pool grows by the excess.
    const uint32_t wanted = created0 + 3;
    // Example: with 5 channels in the pool, wanted is 8, so all 5 free ones are used and 3 are
    // created. Created and in-use both become 8 and the free count is 0.
    for (uint32_t i = 0; i < wanted; ++i) open.push_back(kelda::Open(v, 0));
    EXPECT_EQ(kelda::ChansCreated(), wanted);
    EXPECT_EQ(kelda::ChansInUse(), wanted);
    EXPECT_EQ(KELDA_info.words[0], wanted);
    EXPECT_EQ(KELDA_info.words[1], 0u);
    // Each close returns one channel to the free list, so words[1] goes from 0 to 2 while the
    // created count stays the same.
    for (int i = 0; i < 2; ++i) kelda::ChanClose(open[static_cast<size_t>(i)]);
    EXPECT_EQ(kelda::ChansInUse(), wanted - 2);
    EXPECT_EQ(KELDA_info.words[1], 2u);
    EXPECT_EQ(kelda::ChansCreated(), wanted);
}

TEST_F(ChanTest, OpenOfARemovedOrWrongVariableGivesNullAndLogsBothFlags) {
    kelda::VAR* v = Var(u"GONE");
    v->SetRemoved(true);
    EXPECT_EQ(kelda::Open(v, 0), nullptr);
    // A refused open writes one "Open(" line, and that line carries both flags.
    EXPECT_EQ(log.CountPrefix("Open(") , 1);
    bool seen = false;
    for (const auto& l : log.LogLines())
        seen |= l.find("= NULL Wrong=0 Removed=1") != std::string::npos;
    EXPECT_TRUE(seen);
    // A null variable has its own log line instead of the flag line.
    EXPECT_EQ(kelda::Open(nullptr, 0), nullptr);
    EXPECT_EQ(log.CountPrefix("Open(NULL)"), 1);
}

TEST_F(ChanTest, OpenOfAVariableTheManagerDoesNotKnowGivesNull) {
    kelda::VAR* v = Var(u"LATE");  // made while no manager was linked
    UseManager();
    kelda::ArcVarConfig c = Rec(u"LATE", 'D');
    // The variable was made before UseManager, so the manager refuses its change and marks its
    // registration as failed. The open below then reports Wrong=1.
    ASSERT_EQ(kelda::VAR::ChangeVar(v, &c, group, 'W'), kelda::kVarErrBrmenUnknown);
    ASSERT_TRUE(v->RegFailed());
    log.Clear();
    EXPECT_EQ(KELDA_OPEN("LATE", 'D'), nullptr);
    bool seen = false;
    for (const auto& l : log.LogLines())
        seen |= l.find("= NULL Wrong=1 Removed=0") != std::string::npos;
    EXPECT_TRUE(seen);
}

TEST_F(ChanTest, OpenSetsTheStartingState) {
    // The second argument of SetArchiveSeconds is the time a new channel starts at, as the checks
    // on Current.time and LastGoodTime show.
    kelda::SetArchiveSeconds(1000000, 1003600);
    CHAN* chan = kelda::Open(Var(u"A1"), 0);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->users.load(), 1);
    EXPECT_EQ(chan->Kind, 0);
    EXPECT_EQ(chan->WalkFlags, 0x1100);
    EXPECT_EQ(chan->LastReadResult, 9);
    EXPECT_EQ(chan->CallerConvention, kelda::kConvLocal);
    EXPECT_EQ(chan->Current.time, 1003600u);  // now, in the caller's (local) time
    EXPECT_EQ(chan->LastGoodTime, 1003600u);
    EXPECT_EQ(chan->Current.read_status, 9);
    // Opened with the remote flag on a local variable: a network channel.
    CHAN* remote = kelda::Open(Var(u"R1"), 1);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->Kind, 1);
}

TEST_F(ChanTest, DisplayNames) {
    EXPECT_EQ(kelda::ChanName(nullptr), "NULL");
    // A block filled with 0x5A bytes is not a channel the pool knows, so ChanName falls back to
    // printing the address instead of reading a variable.
    auto notAChannel = std::make_unique<uint8_t[]>(sizeof(CHAN));
    std::memset(notAChannel.get(), 0x5A, sizeof(CHAN));
    const auto* fake = reinterpret_cast<const CHAN*>(notAChannel.get());
    EXPECT_EQ(kelda::ChanName(fake), platform::FormatA("CHAN[%p]", static_cast<const void*>(fake)));
    kelda::VAR* v = Var(u"NAMED");
    CHAN* chan = kelda::Open(v, 0);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(kelda::ChanName(chan), v->GetName());
    EXPECT_EQ(kelda::ChanVarName(chan), "NAMED");
}

TEST_F(ChanTest, TraceSkipsARepeatedNotReadyOrEndOfData) {
    CHAN* chan = kelda::Open(Var(u"A1"), 0);
    ASSERT_NE(chan, nullptr);
    chan->ApiTrace = 1;
    struct Step {
        int16_t result;
        bool traced;
    };
    // Only a repeat of the result traced just before is skipped, and only for results 9 and 3.
    // Repeats of 0 and 1 are traced each time, and 9 is traced again after other results came
    // between.
    const Step steps[] = {{9, true}, {9, false}, {0, true}, {0, true}, {3, true},
                          {3, false}, {3, false}, {1, true}, {1, true}, {9, true}};
    for (const Step& s : steps) EXPECT_EQ(chan->TraceResult(s.result), s.traced) << s.result;
    chan->ApiTrace = 0;
    // With ApiTrace at 0, TraceResult reports that nothing is traced, even for a result that would
    // otherwise be new.
    EXPECT_FALSE(chan->TraceResult(0));
}

}  // namespace
