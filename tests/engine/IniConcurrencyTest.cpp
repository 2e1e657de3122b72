// A reload on one thread while other threads read the settings and the trace
// name sets, as the data-acquisition thread and the variables do.
#include "engine/Ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "FakeConfigHost.h"
#include "engine/Settings.h"
#include "storage/Debcommon.h"

namespace {

using kelda::Ini;
using kelda::Settings;

TEST(IniConcurrency, ReadersNeverSeeAHalfBuiltNameSet) {
    kelda::RestoreSettingsForTest();
    kelda_test::FakeConfigHost host;
    // Every other pass names all the variables, the passes between none.
    constexpr size_t kNames = 64;
    kelda_test::FakeConfigHost::Pairs both{{"APIDiag", "Yes"}, {"CloseDelay", "5"}};
    for (size_t i = 0; i < kNames; ++i)
        both.emplace_back("Debug", "V" + std::to_string(i));
    const kelda_test::FakeConfigHost::Pairs none{{"APIDiag", "No"}};
    Ini ini;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // The names are published in one step: any other count is torn.
            const size_t n = kelda::TraceFilter2().Size();
            if (n != 0 && n != kNames) torn.fetch_add(1);
            (void)kelda::TraceFilter2().Contains(u"V1");
            (void)Settings().api_diag.Get();
            (void)Settings().close_delay_ms.Get();
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        host.Set("KELDA", (i % 2) ? none : both);
        ini.ResetDiagnostics();
        ini.ReadMainSection(0);
        ini.ApplyDiagnostics();
    }
    // Bounded wait for the reader to have run at least once.
    for (int i = 0; i < 1000 && reads.load() == 0; ++i)
        std::this_thread::yield();
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    kelda::TraceFilter2().Clear();
    kelda::RestoreSettingsForTest();
}

}  // namespace
