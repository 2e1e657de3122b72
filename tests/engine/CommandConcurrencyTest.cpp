// Commands sent from several host threads at once to a running archive: every
// caller that waits returns once its own command has been carried out, and
// no command is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StartFixture.h"

namespace {

class CommandConcurrencyTest : public kelda_test::StartTest {};

TEST_F(CommandConcurrencyTest, EveryWaitingCallerIsCompletedAndNoCommandIsLost) {
    constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    ASSERT_EQ(Initialize(), kVersion);
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    // Each thread sends its own commands: suspend and resume pairs never leave
    // acquisition suspended at the end.
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const uint64_t before = kelda::CompletedCommandTicket();
                KELDA_COMMAND(static_cast<uint16_t>(0x8000 | (i % 2 == 0 ? 0x04 : 0x01)));
                // Completed at least up to a command sent after 'before'.
                EXPECT_GT(kelda::CompletedCommandTicket(), before);
                returned.fetch_add(1);
            }
            KELDA_COMMAND(0x8001);
            returned.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(returned.load(), kThreads * (kEach + 1));
    const int carried = log.Count("External command = 0x4") + log.Count("External command = 0x1");
    EXPECT_EQ(carried, kThreads * (kEach + 1));
    EXPECT_EQ(kelda::AcquisitionSuspendWord(), 0);
    KELDA_COMMAND(0x100);
    EXPECT_EQ(kelda::StopPhase(), 4);
}

TEST_F(CommandConcurrencyTest, AWaitingCallerReturnsWhenTheArchiveStops) {
    constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
    // Lists that never drain: a blocking command stays pending while a file
    // task exists.
    kelda::Hooks().write_lists_empty = [] { return false; };
    kelda_test::FakeTask file("file");
    kelda_test::FakeTask::Slot("Kelda File Write") = &file;
    kelda::InstallTask(kelda::TaskKind::kFileWrite, &file);
    ASSERT_EQ(Initialize(), kVersion);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        KELDA_COMMAND(0x8008);
        done.store(true);
    });
    platform::Sleep(1500);
    EXPECT_FALSE(done.load());
    KELDA_COMMAND(0x100);
    waiter.join();
    EXPECT_TRUE(done.load());
    kelda::InstallTask(kelda::TaskKind::kFileWrite, nullptr);
    kelda::Hooks() = kelda::EngineHooks{};
}

}  // namespace
