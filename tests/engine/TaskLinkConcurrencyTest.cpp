// The links of the task threads as a data-acquisition thread that phase 2
// gave up on uses them: it goes on asking for the finished marks (and waking
// the file-write task, reading its stall stamps) on every pass, while phase 2
// frees the objects of the task threads that did end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "WaitUtil.h"
#include "engine/Aggrtask.h"
#include "engine/Datatask.h"
#include "engine/Libstart.h"
#include "engine/Tasks.h"
#include "storage/KelEnv.h"
#include "variables/VarDeza.h"

namespace {

using kelda::TaskHooks;
using kelda::TaskKind;

using housekeeping_test::Eventually;

class TaskLinkConcurrencyTest : public ::testing::TestWithParam<TaskKind> {
protected:
    void SetUp() override {
        kelda::InstallBuiltInTasks();
        kelda::SetStopPhase(0);
    }
    void TearDown() override {
        kelda::SetTaskExists(GetParam(), false);
        kelda::SetFirstAggregationPassDone(false);
        kelda::ResetRunState();
    }
};

TEST_P(TaskLinkConcurrencyTest, TheDataThreadAsksWhilePhaseTwoFreesAnEndedTask) {
    const TaskKind kind = GetParam();
    TaskHooks* link = kelda::InstalledTask(kind);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Create());
    kelda::SetTaskExists(kind, true);
    ASSERT_TRUE(link->StartThread(0));
    // The task's thread ends, as it does in the stop (the variables are
    // disconnected by then), and is joined.
    kelda::DisconnectAllVars();
    ASSERT_TRUE(Eventually([&] {
        link->RequestStop();
        link->Wake();
        return link->WaitThread(10);
    }));

    // The data-acquisition thread's look of each pass, without its pacing.
    std::atomic<int> asks{0};
    std::atomic<bool> endedSeen{true};
    // Stopped and joined however the test ends: a failed check returns at once.
    std::jthread data([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const bool ended = !kelda::TaskExists(kind) || link->Finished();
            if (!ended) endedSeen.store(false);
            link->Wake();
            if (kind == TaskKind::kFileWrite) {
                kelda::FileTaskHooks* file = kelda::InstalledFileTask();
                (void)file->LastAlive();
                (void)file->LastWarn();
                file->RequestStop();
            }
            asks.fetch_add(1);
        }
    });
    ASSERT_TRUE(Eventually([&] { return asks.load() > 100; }));
    // Phase 2 frees the object of the thread that ended.
    link->Destroy();
    kelda::SetTaskExists(kind, false);
    const int after = asks.load();
    EXPECT_TRUE(Eventually([&] { return asks.load() > after + 100; }));
    data.request_stop();
    data.join();
    EXPECT_TRUE(endedSeen.load());
    EXPECT_TRUE(link->Finished());
    EXPECT_EQ(kelda::CurrentDezaTask(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Links, TaskLinkConcurrencyTest,
                         ::testing::Values(TaskKind::kAggregationManager, TaskKind::kFileWrite),
                         [](const auto& info) {
                             return info.param == TaskKind::kFileWrite ? std::string("FileWrite")
                                                                       : std::string("Aggregation");
                         });

}  // namespace
