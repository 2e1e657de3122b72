// The merge manager and its workers over fake partner channels: the workers
// by processor count, the initial merge with its messages and background
// block, the picking of merge groups, a stop during the initial merge, and
// the replication of new partner data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MergeFixture.h"
#include "engine/Libstart.h"
#include "network/MergeArchives.h"
#include "storage/KelEnv.h"
#include "variables/Grp.h"

namespace merge_test {
namespace {

using kelda::MergeArc;
using kelda::MergeArchives;

class MergeArchivesTest : public ManagerFixture {
protected:
    template <class F>
    static bool WaitFor(F f, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f();
    }
    // The variable of a replicated group, stored up to last, with ten
    // partner samples after it; one worker.
    VAR* ReplicatedVar(uint32_t last) {
        VAR* v = Var(MergeGroup("R", true), u"V", last);
        Partner(v, last + 1, last + 10);
        MergeArchives::SetCpuCount(2);
        return v;
    }
};

// One processor: one worker "Kelda Merge 0"; n: n - 1 workers numbered from
// 1, at most 32.
TEST_P(MergeArchivesTest, WorkersByProcessorCount) {
    struct Case {
        uint32_t cpus;
        int32_t workers;
        const char* first;
        const char* last;
    };
    const Case cases[] = {{1, 1, "Kelda Merge 0", "Kelda Merge 0"},
                          {4, 3, "Kelda Merge 1", "Kelda Merge 3"},
                          {48, 32, "Kelda Merge 1", "Kelda Merge 32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpus);
        MergeArchives::SetCpuCount(c.cpus);
        MergeArchives m;
        m.Start();
        ASSERT_EQ(m.WorkerCount(), c.workers);
        EXPECT_EQ(m.Worker(0)->Name(), c.first);
        EXPECT_EQ(m.Worker(c.workers - 1)->Name(), c.last);
        m.WaitInitial();
        m.Shutdown();
        EXPECT_EQ(kelda::MergePhase(), 9);
    }
}

// Without the link library: message 168, no group connected, the workers
// started all the same; the background block is raised once for the initial
// merge and lowered once, also when the end runs again at shut-down, which
// does not announce the archiving again.
TEST_P(MergeArchivesTest, InitialMergeWithoutTheLinkLibrary) {
    kelda::GrpRaw* g = MergeGroup("G", false, false);
    VAR* v = Var(g, u"V", kNow - 100);
    const int32_t blocks = kelda::BackgroundBlockCount();
    MergeArchives::SetCpuCount(2);
    MergeArchives m;
    m.Start();
    EXPECT_EQ(Logged("Brlink not loaded"), 1);
    EXPECT_FALSE(g->NetConnected());
    EXPECT_EQ(m.WorkerCount(), 1);
    EXPECT_EQ(kelda::BackgroundBlockCount(), blocks + 1);
    m.WaitInitial();
    EXPECT_EQ(kelda::MergePhase(), 2);
    EXPECT_EQ(kelda::BackgroundBlockCount(), blocks);
    EXPECT_EQ(Logged("Archiving started"), 1);
    EXPECT_EQ(Logged("End of archives data merge of 0 variables"), 1);
    EXPECT_EQ(v->State(), kelda::kVarStateWritable) << "not merged: handed over";
    kelda::SetStopPhase(3);
    m.Shutdown();
    EXPECT_EQ(kelda::BackgroundBlockCount(), blocks);
    EXPECT_EQ(Logged("Archiving started"), 1);
    EXPECT_EQ(kelda::MergePhase(), 9);
}

// A merge group is picked and yields each of its variables once a pass; a
// group listed under NoMerging is never picked; after the initial merge only
// replicated groups are.
TEST_P(MergeArchivesTest, PickingMergeGroups) {
    kelda::GrpRaw* merged = MergeGroup("M");
    kelda::GrpRaw* listed = MergeGroup("N");
    listed->Net()->noMerge = 1;
    kelda::GrpRaw* replicated = MergeGroup("R", true);
    std::vector<VAR*> mv = {Var(merged, u"A"), Var(merged, u"B"), Var(merged, u"C")};
    Var(listed, u"X");
    VAR* rv = Var(replicated, u"Y");
    for (kelda::GRP* g : kelda::GRP::All()) {
        for (VAR* v : g->Vars()) v->SetChanged(false);  // as the merge start does
    }
    kelda::SetMergePhase(1);
    std::vector<VAR*> seen;
    std::vector<kelda::GrpRaw*> picked;
    kelda::GrpRaw* held = nullptr;
    for (uint32_t token = 1; token < 20; ++token) {
        kelda::DataLock data;
        kelda::GrpRaw::PickMergeGroup(&held, 0, token);
        if (held == nullptr) break;
        picked.push_back(held);
        while (VAR* v = held->NextMergeVar(0)) seen.push_back(v);
    }
    EXPECT_EQ(std::count(picked.begin(), picked.end(), listed), 0);
    EXPECT_EQ(std::count(picked.begin(), picked.end(), merged), 1);
    EXPECT_EQ(std::count(picked.begin(), picked.end(), replicated), 1);
    for (VAR* v : mv) EXPECT_EQ(std::count(seen.begin(), seen.end(), v), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), rv), 1);
    EXPECT_EQ(seen.size(), 4u);
    // Replication: only the replicated group, once a period.
    kelda::SetMergePhase(2);
    picked.clear();
    for (uint32_t token = 100; token < 120; ++token) {
        kelda::DataLock data;
        kelda::GrpRaw::PickMergeGroup(&held, 7, token);
        if (held == nullptr) break;
        picked.push_back(held);
        while (held->NextMergeVar(7) != nullptr) {
        }
    }
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0], replicated);
    kelda::GrpRaw::ReleaseMergeGroup(&held);
    kelda::SetMergePhase(0);
}

// The initial merge by the workers: every variable of the merge groups gets
// the partner's data from its own end on, counted exactly; then the
// replicated group goes on copying new partner data within a period and
// two seconds.
TEST_P(MergeArchivesTest, InitialMergeThenReplication) {
    kelda::GrpRaw* g = MergeGroup("G");
    kelda::GrpRaw* r = MergeGroup("R", true);
    const uint32_t last = kNow - 100;
    std::vector<VAR*> vars;
    for (int i = 0; i < 6; ++i) {
        vars.push_back(Var(i % 2 == 0 ? g : r, u"V" + std::u16string(1, u'0' + i), last));
        Partner(vars.back(), last + 1, last + 40);
    }
    MergeArchives::SetCpuCount(4);
    MergeArchives m;
    m.Start();
    m.WaitInitial();
    EXPECT_EQ(m.Counters().merges.load(), 6);
    EXPECT_EQ(m.Counters().records.load(), 6 * 40);
    EXPECT_EQ(Logged("End of archives data merge of 6 variables"), 1);
    for (VAR* v : vars) {
        EXPECT_EQ(v->State(), kelda::kVarStateWritable);
        EXPECT_EQ(MergeArc::Of(v) != nullptr, v->Group() == r) << "kept for replication";
    }
    // New partner data of each variable: the replicated ones copy them.
    for (VAR* v : vars) Partner(v, last + 41, last + 45);
    ASSERT_TRUE(WaitFor([&] { return m.Counters().records.load() == 6 * 40 + 3 * 5; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
    EXPECT_EQ(m.Counters().records.load(), 6 * 40 + 3 * 5);
    for (VAR* v : vars) {
        Flush(v);
        const std::vector<varwrite_test::Read> got = Samples(ReadFile(v, last));
        const uint32_t want = v->Group() == r ? 45 : 40;
        ASSERT_EQ(got.size(), want + 1) << v->GetName();
        for (uint32_t i = 1; i <= want; ++i) {
            EXPECT_EQ(got[i].time, last + i);
            EXPECT_EQ(got[i].value, static_cast<double>((last + i) % 1000));
            EXPECT_EQ(got[i].status & 0x400, 0x400u);
        }
    }
}

// A variable of a replicated group without a job (its group became
// replicated after the initial merge deleted the job) gets one in the
// replication pass, whose begin check positions its channel at its own end.
TEST_P(MergeArchivesTest, ReplicationGivesAVariableWithoutAJobOne) {
    kelda::GrpRaw* r = MergeGroup("R", true);
    kelda::GrpRaw* later = MergeGroup("LATER");
    const uint32_t last = kNow - 100;
    VAR* kept = Var(r, u"K", last);
    VAR* v = Var(later, u"V", last);
    Partner(kept, last + 1, last + 10);
    Partner(v, last + 1, last + 10);
    MergeArchives::SetCpuCount(3);
    MergeArchives m;
    m.Start();
    m.WaitInitial();
    ASSERT_EQ(m.Counters().records.load(), 20);
    ASSERT_EQ(MergeArc::Of(v), nullptr);
    Partner(v, last + 11, last + 14);
    {
        kelda::DataLock data;
        later->Net()->replicated = 1;
    }
    ASSERT_TRUE(WaitFor([&] { return m.Counters().records.load() == 24; }, 3000));
    EXPECT_NE(MergeArc::Of(v), nullptr);
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
    Flush(v);
    const std::vector<varwrite_test::Read> got = Samples(ReadFile(v, last));
    ASSERT_EQ(got.size(), 15u);
    for (uint32_t i = 1; i <= 14; ++i) EXPECT_EQ(got[i].time, last + i);
}

// A search that found nothing is not repeated for 1000 ms of the tick
// count: with the tick held, new partner data of a replicated variable wait;
// 999 ms later still; at 1000 ms they are copied.
TEST_P(MergeArchivesTest, TheVariableSearchBacksOffForASecond) {
    kelda::SetMergeClock(&FakeSecondFn, &FakeTickFn);
    FakeTick() = 5000;
    const uint32_t last = kNow - 100;
    VAR* v = ReplicatedVar(last);
    MergeArchives m;
    m.Start();
    m.WaitInitial();
    ASSERT_EQ(m.Counters().records.load(), 10);
    Partner(v, last + 11, last + 15);
    // More than a period each: every worker has searched again meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(m.Counters().records.load(), 10);
    FakeTick() += 999;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(m.Counters().records.load(), 10);
    FakeTick() += 1;
    EXPECT_TRUE(WaitFor([&] { return m.Counters().records.load() == 15; }, 3000));
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
}

// The replication runs on a grid of 1000 ms whose lines lie 500 ms past each
// second: data that come just after a line are copied at the next line, not
// before.
TEST_P(MergeArchivesTest, ReplicationRunsOnTheGridHalfASecondPastEachSecond) {
    auto wallMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    const uint32_t last = kNow - 100;
    VAR* v = ReplicatedVar(last);
    MergeArchives m;
    m.Start();
    // The grid's base: a whole second less 500 ms.
    const uint64_t before = wallMs();
    const uint64_t sinceBase = m.PeriodMs();
    const uint64_t after = wallMs();
    EXPECT_GE((after - sinceBase) % 1000, 500u);
    EXPECT_LE((after - sinceBase) % 1000, 500u + (after - before));
    m.WaitInitial();
    ASSERT_EQ(m.Counters().records.load(), 10);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // After a line (100 ms or more), once every worker waits for the
        // next one: the sweeps of this line are over, however long a loaded
        // machine made them.
        uint64_t nextLine = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                const uint64_t now = wallMs();
                const uint64_t intoSecond = now % 1000;
                if (intoSecond >= 500 && intoSecond < 600) return false;
                const uint32_t number = static_cast<uint32_t>(m.PeriodMs() / m.Period());
                for (int32_t i = 0; i < m.WorkerCount(); ++i)
                    if (m.Worker(i)->WaitingInPeriod() != number) return false;
                nextLine = now - intoSecond + (intoSecond >= 500 ? 1500 : 500);
                return true;
            },
            30000));
        const uint32_t from = last + 11 + 5 * static_cast<uint32_t>(round);
        Partner(v, from, from + 4);
        uint64_t copied = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (m.Counters().records.load() < 15 + 5 * round) return false;
                copied = wallMs();
                return true;
            },
            30000));
        EXPECT_GE(copied, nextLine) << copied % 1000;
    }
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
}

// A stop during the initial merge: the workers leave their passes at once
// and the wait for the initial merge ends.
TEST_P(MergeArchivesTest, StopDuringTheInitialMerge) {
    kelda::GrpRaw* g = MergeGroup("G");
    for (int i = 0; i < 4; ++i) {
        VAR* v = Var(g, u"S" + std::u16string(1, u'0' + i), kNow - 100);
        Partner(v, kNow - 99, kNow - 98);
        Partner::Get().With(v->NameA(), [](PartnerVar& p) { return p.endless = true; });
    }
    MergeArchives::SetCpuCount(3);
    MergeArchives m;
    m.Start();
    ASSERT_TRUE(WaitFor([&] { return m.Busy().load() == 4; }, 2000));
    std::thread stop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m.Stop();
    });
    m.WaitInitial();
    stop.join();
    EXPECT_EQ(m.Busy().load(), 0);
    for (int i = 0; i < m.WorkerCount(); ++i) EXPECT_GE(m.Worker(i)->Phase(), 2);
    kelda::SetStopPhase(3);
    m.Shutdown();
}

FILEGRP_ON_BOTH_DISKS(MergeArchivesTest);

}  // namespace
}  // namespace merge_test
