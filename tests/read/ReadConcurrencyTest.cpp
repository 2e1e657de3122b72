// Reading while writing: readers scan a variable while the write path
// appends to it and a second thread writes the block buffers into the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ReadFixture.h"

namespace read_test {
namespace {

class ReadConcurrencyTest : public ReadFixture {};

double ValueAt(uint32_t i) { return static_cast<double>(i % 97) * 0.5 - 7.0; }

TEST_P(ReadConcurrencyTest, ReadersSeeAnOrderedSeriesWhileItIsWritten) {
    int n = 3000;
    if (const char* e = std::getenv("KELDA_READ_CONCURRENCY_SAMPLES")) n = std::atoi(e);
    VAR* v = Plain("C1", u"Busy");
    const uint32_t t0 = At(2024, 3, 1, 3600);
    SetClock(t0 + static_cast<uint32_t>(n) + 10);
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < n; ++i) {
            const uint32_t t = t0 + static_cast<uint32_t>(i);
            EXPECT_EQ(Store(v, t, ValueAt(static_cast<uint32_t>(i))), 0);
            written.store(i + 1);
            // Partly filled blocks go to the file now and then, as the
            // flush period does.
            if (i % 150 == 0) {
                kelda::DataLock data;
                v->FlushToDatbuf();
            }
        }
        done.store(true);
    });
    std::thread files([&] {
        while (!done.load()) {
            Drain();
            std::this_thread::yield();
        }
        Drain();
    });
    auto reader = [&](int id) {
        CHAN* c = nullptr;
        {
            kelda::FileLock fl;
            kelda::DataLock dl;
            c = kelda::Open(v, 0);
        }
        ASSERT_NE(c, nullptr);
        for (int pass = 0; pass < 6; ++pass) {
            const int before = written.load();
            ASSERT_EQ(KELDA_SEEK(c, t0, 0), 0);
            uint32_t expect = t0;
            int got = 0;
            for (int k = 0; k < 4 * n + 100; ++k) {
                double x = 0;
                uint32_t t = 0;
                const int16_t r = KELDA_READ64(c, 1, &x, &t, nullptr);
                if (r == kelda::kChanNotReady) continue;
                if (r == 3) break;
                // Before the first sample is there the empty day reads as a
                // gap from its start.
                if (r == 4 && got == 0 && t <= t0) continue;
                ASSERT_EQ(r, 0) << "reader " << id << " at " << t - t0 << " pass " << pass << " k " << k << " written " << before << " got " << got;
                // Every second in order, none twice, the value written.
                ASSERT_EQ(t, expect) << "reader " << id;
                ASSERT_EQ(x, ValueAt(t - t0)) << "reader " << id;
                ++expect;
                ++got;
            }
            EXPECT_GE(got, before) << "reader " << id;
            EXPECT_LE(got, n);
        }
        kelda::ChanClose(c);
    };
    std::thread r1(reader, 1), r2(reader, 2);
    writer.join();
    files.join();
    r1.join();
    r2.join();
    // Once everything is written one reader sees all of it.
    CHAN* c = OpenChan(v);
    std::vector<Put> put;
    for (int i = 0; i < n; ++i)
        put.push_back({t0 + static_cast<uint32_t>(i), ValueAt(static_cast<uint32_t>(i))});
    const std::vector<Got> all = ReadForward(c, t0);
    ASSERT_EQ(all.size(), put.size());
    for (size_t i = 0; i < put.size(); ++i) {
        EXPECT_EQ(all[i].time, put[i].time);
        EXPECT_EQ(all[i].value, put[i].value);
    }
}

FILEGRP_ON_BOTH_DISKS(ReadConcurrencyTest);

}  // namespace
}  // namespace read_test
