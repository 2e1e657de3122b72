// Producers, pass requests, the writer and a stop at once: every record put is
// either stored or counted as dropped when the queue goes, and nothing is
// stored twice. Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "DbFixture.h"

using namespace db_test;

namespace {

class DbQueueConcurrency : public DbTest {};

TEST_F(DbQueueConcurrency, ProducersPassesAndAStopLoseNoRecord) {
    for (const bool bulk : {true, false}) {
        script->Reset();
        script->bulk = bulk;
        script->storeScript = {9, 9, -300};  // some retries and a refusal on the way
        auto q = Queue();
        q->Initialize();
        q->Start();
        constexpr int kProducers = 4;
        constexpr int kEach = 3000;
        std::atomic<bool> stopPasses{false};
        std::atomic<int> put{0};
        std::thread passes([&] {
            while (!stopPasses.load()) {
                q->RequestPass();
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    q->PutNew(static_cast<uint32_t>(p + 1), Record(kT0 + i, p * kEach + i));
                    put.fetch_add(1);
                    if (p == 0 && i == kEach / 2) q->Finalize();  // a stop in the middle
                }
            });
        }
        for (std::thread& t : producers) t.join();
        stopPasses = true;
        passes.join();
        const size_t stored = script->StoredCount();
        const int32_t left = q->GetLength();
        q.Reset();
        EXPECT_EQ(put.load(), kProducers * kEach);
        // One record was refused; the rest were stored or left for the queue's end.
        EXPECT_EQ(static_cast<int>(stored) + left + (bulk ? 0 : 1), kProducers * kEach) << bulk;
        std::set<double> seen;
        for (const auto& [target, rec] : script->stored) seen.insert(rec.Value.AsDouble());
        EXPECT_EQ(seen.size(), stored) << "a record stored twice";
        log.Clear();
    }
}

}  // namespace
