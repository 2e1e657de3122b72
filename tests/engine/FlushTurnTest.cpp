// The per-second flush of partly filled buffers through the real write path:
// with many variables and a budget of a few flushes a second, every
// variable's values still reach the file within a few save periods; and from
// the stop on, a flush that the file already holds is not queued again.
// The clock is set by the test; one loop turn is one second.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/Datatask.h"
#include "variables/VarInput.h"
#include "variables/VarWriteFixture.h"

using namespace kelda;
using namespace varwrite_test;

namespace {

constexpr int32_t kSave = 10;

class FlushTurn : public VarWriteFixture {
protected:
    struct Given {
        uint32_t time;
        double value;
    };

    void SetUp() override {
        SetVarSampleSink(nullptr);
        InputPass().savePeriod.store(kSave);
    }
    void TearDown() override {
        SetStopPhase(0);
        InputPass().savePeriod.store(60);
        WriteCount().flushBudget.store(0);
        VarWriteFixture::TearDown();
    }

    void MakeVars(int n) {
        GrpRaw* g = Group("FLUSH", 2, 'D', 8);
        for (int i = 0; i < n; ++i) {
            const std::string name = "V" + std::to_string(i);
            VAR* v = Plain(g, std::u16string(name.begin(), name.end()));
            ASSERT_NE(v, nullptr);
            v->SetState(kVarStateWritable);
            vars.push_back(v);
        }
        given.resize(vars.size());
    }

    void StoreGiven(size_t i, uint32_t t) {
        const double x = static_cast<double>(i) * 1000.0 + (t % 1000) + 0.5;
        ASSERT_EQ(Store(vars[i], t, x), 0);
        given[i].push_back({t, x});
    }

    // One second of the data-acquisition pass's flush step, then the
    // file-write thread's drain. t is the clock's UTC second; the local one
    // is offset seconds later.
    void Turn(uint32_t t, int32_t budget, int32_t offset = 0) {
        SetArchiveSeconds(t, static_cast<uint32_t>(int64_t{t} + offset));
        WriteCount().flushBudget.store(budget);
        for (VAR* v : vars) v->DataTaskFlush(t);
        Drain();
    }

    // Seconds the oldest value not yet in the file has waited (0: none waits).
    static uint32_t Waiting(VAR* v, uint32_t now) {
        const PDATBUF b = v->CurrentDatbuf();
        if (!b || b->pendingSince == 0) return 0;
        return now - b->pendingSince;
    }

    std::vector<VAR*> vars;
    std::vector<std::vector<Given>> given;
};

TEST_P(FlushTurn, TheBudgetGoesRoundEveryVariableWithinAFewSavePeriods) {
    constexpr int kVars = 60;
    MakeVars(kVars);
    ASSERT_EQ(vars.size(), size_t{kVars});
    // A fifth of what the variables would need if each flushed every second.
    const int32_t budget = FlushBudget(kVars, kSave);
    ASSERT_LT(budget, kVars / 2);
    const uint32_t t0 = At(2024, 3, 1, 8 * 3600);
    constexpr uint32_t kTurns = 200;
    constexpr uint32_t kBound = 3 * kSave;
    uint32_t worst = 0;
    for (uint32_t t = t0; t < t0 + kTurns; ++t) {
        // Slowly changing values: one every 5 s, spread over the seconds.
        for (size_t i = 0; i < vars.size(); ++i)
            if ((t + i) % 5 == 0) StoreGiven(i, t);
        Turn(t, budget);
        for (VAR* v : vars) worst = std::max(worst, Waiting(v, t));
    }
    EXPECT_LE(worst, kBound) << "a value waited that many seconds for the file";
    // What the files hold, without any close: every value older than the
    // bound is there as given.
    const uint32_t end = t0 + kTurns - 1;
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::vector<Read> got = Samples(ReadFile(vars[i], t0));
        size_t due = 0;
        for (const Given& g : given[i]) due += g.time + kBound <= end ? 1 : 0;
        ASSERT_GE(got.size(), due) << "variable " << i;
        for (size_t k = 0; k < due; ++k) {
            EXPECT_EQ(got[k].time, given[i][k].time) << "variable " << i;
            EXPECT_EQ(got[k].value, given[i][k].value) << "variable " << i;
        }
    }
}

TEST_P(FlushTurn, StopPassesWriteEveryValueOnceAndLeaveTheListsEmpty) {
    MakeVars(5);
    const uint32_t t0 = At(2024, 3, 1, 9 * 3600);
    for (uint32_t t = t0; t < t0 + 4; ++t)
        for (size_t i = 0; i < vars.size(); ++i) StoreGiven(i, t);
    SetStopPhase(1);
    for (uint32_t t = t0 + 4; t < t0 + 8; ++t) {
        Turn(t, 0);
        // The drain wrote everything: a later stop pass has nothing to queue.
        SetClock(t);
        for (VAR* v : vars) v->DataTaskFlush(t);
        EXPECT_TRUE(WriteList::Instance().Empty()) << "second " << t - t0;
        for (VAR* v : vars) EXPECT_EQ(Waiting(v, t), 0u);
    }
    for (size_t i = 0; i < vars.size(); ++i) {
        const std::vector<Read> got = Samples(ReadFile(vars[i], t0));
        ASSERT_EQ(got.size(), given[i].size()) << "variable " << i;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].time, given[i][k].time);
            EXPECT_EQ(got[k].value, given[i][k].value);
        }
    }
}

// A local-time variable's block begins at a local time while the pass's
// clock is UTC: the save period still counts from the value's own second,
// east and west of UTC alike (neither hours later nor at once).
TEST_P(FlushTurn, ALocalTimeBlockIsFlushedOnceTheSavePeriodHasPassed) {
    struct Zone {
        const char* rule;
        int32_t offset;  // local - UTC
        const char* group;
        const char16_t* name;
    };
    for (const Zone& z : {Zone{"XXX-5", 5 * 3600, "EAST", u"EAST_FLOW"},
                           Zone{"YYY5", -5 * 3600, "WEST", u"WEST_FLOW"}}) {
        SCOPED_TRACE(z.rule);
        filegrp_test::ScopedZone zone{z.rule};
        VAR* v = Plain(Group(z.group, 2, 'D', 4), z.name);
        ASSERT_NE(v, nullptr);
        v->SetState(kVarStateWritable);
        vars = {v};
        const uint32_t utc = At(2024, 3, 1, 10 * 3600);
        const uint32_t local = static_cast<uint32_t>(int64_t{utc} + z.offset);
        SetArchiveSeconds(utc, local);
        ASSERT_EQ(Store(v, local, 2.5), 0);
        for (uint32_t t = utc; t < utc + kSave; ++t) {
            Turn(t, 100, z.offset);
            ASSERT_TRUE(Samples(ReadFile(v, local)).empty()) << "flushed after " << t - utc << " s";
        }
        Turn(utc + kSave, 100, z.offset);
        const std::vector<Read> got = Samples(ReadFile(v, local));
        ASSERT_EQ(got.size(), 1u) << "not flushed after the save period";
        EXPECT_EQ(got[0].time, local);
        EXPECT_EQ(got[0].value, 2.5);
    }
}

TEST_P(FlushTurn, AClockStepBackReBasesTheFlushTime) {
    MakeVars(1);
    VAR* v = vars[0];
    // A value stored an hour ahead of where the clock is then set back to.
    const uint32_t ahead = At(2024, 3, 1, 11 * 3600);
    const uint32_t back = ahead - 3600;
    SetArchiveSeconds(ahead, ahead);
    ASSERT_EQ(Store(v, ahead, 7.5), 0);
    Turn(ahead + 1, 100);
    ASSERT_TRUE(Samples(ReadFile(v, ahead)).empty());
    SetArchiveSeconds(back, back);
    v->ClockWentBack();
    for (uint32_t t = back; t < back + kSave; ++t) Turn(t, 100);
    Turn(back + kSave, 100);
    const std::vector<Read> got = Samples(ReadFile(v, ahead));
    ASSERT_EQ(got.size(), 1u) << "still waiting for the clock to reach the value's time";
    EXPECT_EQ(got[0].time, ahead);
    EXPECT_EQ(got[0].value, 7.5);
}

FILEGRP_ON_BOTH_DISKS(FlushTurn);

}  // namespace
