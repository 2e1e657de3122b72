// Many merge workers over fake partner channels: every variable merged once,
// the shared counters exact, the replication of new partner data by all
// workers at once, then a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "MergeFixture.h"
#include "engine/Libstart.h"
#include "network/MergeArchives.h"
#include "storage/KelEnv.h"

namespace merge_test {
namespace {

using kelda::MergeArchives;

class MergeConcurrency : public ManagerFixture {};

TEST_P(MergeConcurrency, ManyWorkersCountEveryMergeAndRecordOnce) {
    constexpr int kGroups = 4;
    constexpr int kVarsPerGroup = 12;
    constexpr uint32_t kRecords = 60;
    const uint32_t last = kNow - 1000;
    std::vector<VAR*> vars;
    for (int gi = 0; gi < kGroups; ++gi) {
        kelda::GrpRaw* g = MergeGroup("C" + std::to_string(gi), gi % 2 == 1);
        for (int i = 0; i < kVarsPerGroup; ++i) {
            VAR* v = Var(g, u"V" + platform::Utf8ToUtf16(std::to_string(i)), last);
            Partner(v, last + 1, last + kRecords);
            vars.push_back(v);
        }
    }
    MergeArchives::SetCpuCount(9);
    MergeArchives m;
    m.Start();
    ASSERT_EQ(m.WorkerCount(), 8);
    m.WaitInitial();
    const int32_t n = static_cast<int32_t>(vars.size());
    EXPECT_EQ(m.Counters().merges.load(), n);
    EXPECT_EQ(m.Counters().records.load(), n * static_cast<int32_t>(kRecords));
    EXPECT_EQ(m.Busy().load(), 0);
    // Replication of the replicated half by all workers.
    for (VAR* v : vars) Partner(v, last + kRecords + 1, last + kRecords + 3);
    const int32_t want = n * static_cast<int32_t>(kRecords) + n / 2 * 3;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m.Counters().records.load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.Stop();
    kelda::SetStopPhase(3);
    m.Shutdown();
    EXPECT_EQ(m.Counters().records.load(), want);
    for (VAR* v : vars) {
        Flush(v);
        const size_t stored = Samples(ReadFile(v, last)).size();
        EXPECT_EQ(stored, 1 + kRecords + (kelda::MergeArc::Replicated(v->Group()) ? 3 : 0))
            << v->GetName();
    }
}

// Answers arriving on the link library's thread wake the workers while the
// start adds them and the shut-down deletes the manager.
TEST_P(MergeConcurrency, AnswersWakeTheWorkersWhileTheManagerComesAndGoes) {
    MergeArchives::SetCpuCount(33);  // 32 workers: the list grows several times
    std::atomic<int64_t> wakes{0};
    // Stopped and joined however the test ends: a failed check returns at once.
    std::jthread link([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            kelda::MergeArchivesWakeWorkers();
            wakes.fetch_add(1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        kelda::MergeArchivesCreate();
        ASSERT_NE(kelda::TheMergeArchives(), nullptr);
        EXPECT_EQ(kelda::TheMergeArchives()->WorkerCount(), 32);
        kelda::MergeArchivesStep();
        kelda::MergeArchivesStopWorkers();
        kelda::SetStopPhase(3);
        kelda::MergeArchivesDelete();
        EXPECT_EQ(kelda::TheMergeArchives(), nullptr);
        kelda::SetStopPhase(0);
        kelda::EnterMergePhase(0);
    }
    link.request_stop();
    link.join();
    EXPECT_GT(wakes.load(), 0);
}

FILEGRP_ON_BOTH_DISKS(MergeConcurrency);

}  // namespace
}  // namespace merge_test
