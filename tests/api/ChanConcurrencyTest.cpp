#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ApiFixture.h"

namespace {

using api_test::ApiTest;
using kelda::CHAN;

class ChanConcurrency : public ApiTest {};

// Opens and closes from eight threads: the pool ends with every channel free,
// it never made more channels than were open at once, and a channel is never
// handed to two callers.
TEST_F(ChanConcurrency, OpensAndClosesFromManyThreadsKeepThePoolWhole) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    for (int i = 0; i < kThreads; ++i) Var(u"T" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    CloseAll();
    const uint32_t createdBefore = kelda::ChansCreated();
    std::atomic<int> doubleUse{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &doubleUse, &failures] {
            const std::string name = std::string("T") + static_cast<char>('A' + t);
            for (int r = 0; r < kRounds; ++r) {
                auto* chan = static_cast<CHAN*>(KELDA_OPEN(name.c_str(), 'D'));
                if (chan == nullptr) {
                    ++failures;
                    continue;
                }
                // Mark the channel as ours; another owner would change it.
                chan->TimeShift = t + 1;
                std::this_thread::yield();
                if (chan->TimeShift != t + 1 || chan->users.load() != 1) ++doubleUse;
                if (KELDA_CLOSE(chan) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(doubleUse.load(), 0);
    EXPECT_EQ(kelda::ChansInUse(), 0u);
    EXPECT_LE(kelda::ChansCreated(), createdBefore + kThreads);
}

// A reference taken on one thread notices the reuse made on another.
TEST_F(ChanConcurrency, ReferenceSeesTheReuseOfAnotherThread) {
    kelda::VAR* v = Var(u"R1");
    CHAN* chan = kelda::Open(v, 0);
    ASSERT_NE(chan, nullptr);
    kelda::ChanRef ref;
    ref.Set(chan);
    std::thread other([chan, v] {
        kelda::ChanClose(chan);
        kelda::Open(v, 0);
    });
    other.join();
    EXPECT_EQ(ref.Get(), nullptr);
}

}  // namespace
