// The whole write path with the real file-write thread: a pass driver plays
// the data-acquisition thread (stores a second of samples for two variables,
// asks for the flushes, wakes the writer), the file-write thread drains the
// lists; then the archive is read back through the trend and the codec
// cursor and compared with what was given. Also the thread's stop rules and
// its diagnostics switches.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "engine/Filetask.h"
#include "engine/Settings.h"
#include "storage/KelEnv.h"
#include "variables/VarWriteFixture.h"

namespace varwrite_test {
namespace {

class WritePathConcurrency : public VarWriteFixture {
protected:
    void TearDown() override {
        task_.reset();
        kelda::SetStopPhase(0);
        kelda::FileTask::SetStopRetryMs(kelda::FileTask::kStopRetryMs);
        kelda::FileTask::SetConnectedQuery(nullptr);
        VarWriteFixture::TearDown();
    }

    kelda::FileTask& StartTask() {
        task_ = std::make_unique<kelda::FileTask>();
        kelda::FileTask::SetInstance(task_.get());
        task_->SetFaultWaitMs(1);
        EXPECT_TRUE(task_->Start());
        return *task_;
    }

    // Asks the thread to stop and waits (bounded) for its end.
    void StopTask() {
        task_->RequestStop();
        for (int i = 0; i < 600 && !task_->IsFinished(); ++i) {
            task_->Wake();
            task_->WaitFor(50);
        }
        EXPECT_TRUE(task_->IsFinished());
    }

    // Variables of a group, each with a sample (value 0) at t0 in the file
    // and, in its current buffer, the samples from t0 + 1 to t0 + n (value
    // i / 4) with their flush asked for: written by nobody yet.
    std::vector<VAR*> Unflushed(const std::string& group, int count, uint32_t t0, uint32_t n) {
        const std::vector<VAR*> vars = Written(group, count, t0);
        for (VAR* v : vars) {
            for (uint32_t i = 1; i <= n; ++i)
                EXPECT_EQ(Store(v, t0 + i, i / 4.0), 0);
            kelda::DataLock data;
            v->FlushToDatbuf();
        }
        return vars;
    }

    // The float's waveform: slow drift with steps, so that some changes
    // stay inside the dead band and some leave it.
    static double Wave(uint32_t i) { return 20.0 + 3.0 * std::sin(i * 0.01) + (i / 900) * 0.7; }
    static double Exact(uint32_t t) { return static_cast<double>(t % 100000) * 0.125; }

    std::unique_ptr<kelda::FileTask> task_;
};

TEST_P(WritePathConcurrency, SamplesAcrossMidnightReadBackAfterTheWriterDrainedThem) {
    const uint32_t midnight = At(2024, 3, 2);
    const uint32_t first = midnight - 3600;
    const uint32_t last = midnight + 3600;
    const double dx = 0.5;
    kelda::GrpRaw* g = Group("Acc", 2);
    VAR* f = Make(g, u"Temp", 'D', 6, 1, 1, dx);
    VAR* d = Plain(g, u"Flow");
    kelda::FileTask& task = StartTask();
    std::map<uint32_t, double> givenF, givenD;
    for (uint32_t t = first; t <= last; ++t) {
        SetClock(t);
        {
            kelda::DataLock data;
            const KeldaValue a = Value(f, Wave(t - first));
            const KeldaValue b = Value(d, Exact(t));
            ASSERT_EQ(f->NewData(t, &a, 0xC0, 0), 0);
            ASSERT_EQ(d->NewData(t, &b, 0xC0, 0), 0);
            // Every 30 s the partly filled buffers are flushed.
            if (t % 30 == 0) {
                f->FlushToDatbuf();
                d->FlushToDatbuf();
            }
        }
        givenF[t] = static_cast<float>(Wave(t - first));
        givenD[t] = Exact(t);
        task.Wake();
    }
    {
        kelda::DataLock data;
        f->CloseDatbuf();
        d->CloseDatbuf();
    }
    StopTask();

    // A file for each day.
    EXPECT_EQ(disk.List("/d1/Acc").size(), 2u);

    for (VAR* v : {f, d}) {
        std::vector<Read> all;
        std::vector<uint32_t> blocks;
        for (uint32_t day : {first, midnight}) {
            std::vector<uint32_t> b;
            const std::vector<Read> part = Samples(ReadFile(v, day, &b));
            ASSERT_FALSE(part.empty());
            // The first sample after midnight is in the new file.
            if (day == midnight) {
                EXPECT_EQ(part.front().time, midnight);
            }
            all.insert(all.end(), part.begin(), part.end());
            blocks.insert(blocks.end(), b.begin(), b.end());
        }
        // Blocks oldest first; no sample twice.
        for (size_t i = 1; i < blocks.size(); ++i)
            EXPECT_LE(blocks[i - 1], blocks[i]);
        for (size_t i = 1; i < all.size(); ++i)
            ASSERT_LT(all[i - 1].time, all[i].time);
        if (v == d) {
            EXPECT_GT(blocks.size(), 10u);
        }
        if (v == d) {
            // Every sample, exactly.
            ASSERT_EQ(all.size(), givenD.size());
            for (const Read& r : all) {
                EXPECT_EQ(r.value, givenD.at(r.time)) << r.time;
                EXPECT_EQ(r.status, 0xC0u);
            }
        } else {
            // Changes inside the dead band are absent, and at every second
            // the value read holds within DX of the one given.
            EXPECT_LT(all.size(), givenF.size() / 4);
            size_t k = 0;
            for (const auto& [t, x] : givenF) {
                while (k + 1 < all.size() && all[k + 1].time <= t)
                    ++k;
                ASSERT_LE(all[k].time, t);
                EXPECT_LT(std::fabs(all[k].value - x), dx) << t;
            }
        }
    }
}

// From the stop request on the thread keeps running while a variable is
// still connected, and ends after the first pass that finds the lists empty
// and nothing connected.
std::atomic<bool> g_connected{true};

TEST_P(WritePathConcurrency, TheThreadEndsOnlyWhenNothingIsLeft) {
    VAR* v = Plain("Stop", u"Last");
    g_connected = true;
    kelda::FileTask::SetConnectedQuery([] { return g_connected.load(); });
    kelda::FileTask& task = StartTask();
    const uint32_t t0 = At(2024, 3, 1, 100);
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    task.RequestStop();
    for (int i = 0; i < 5; ++i) {
        task.Wake();
        task.WaitFor(20);
    }
    EXPECT_FALSE(task.IsFinished());
    {
        kelda::DataLock data;
        v->CloseDatbuf();
    }
    g_connected = false;
    StopTask();
    EXPECT_EQ(Samples(ReadFile(v, t0)).size(), 1u);
    EXPECT_TRUE(kelda::WriteList::Instance().Empty());
}

// The fault switches are accepted and logged and provoke nothing; the
// deadlock switch never holds the writer up.
TEST_P(WritePathConcurrency, FaultSwitchesAreLoggedAndProvokeNothing) {
    kelda::KeldaSettings& s = kelda::Settings();
    s.call0.Set(1);
    s.call_addr.Set(1u << 20);
    s.do_math_error.Set(1);
    s.do_deadlock.Set(1);
    s.do_access_violation.Set(1);
    VAR* v = Plain("Sw", u"Switched");
    kelda::FileTask& task = StartTask();
    const uint32_t t0 = At(2024, 3, 1, 100);
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_EQ(Store(v, t0 + i, i * 2.0), 0);
    {
        kelda::DataLock data;
        v->CloseDatbuf();
    }
    task.Wake();
    for (int i = 0; i < 200 && !kelda::WriteList::Instance().Empty(); ++i)
        task.WaitFor(10);
    StopTask();
    s.call0.Set(0);
    s.call_addr.Set(0);
    s.do_math_error.Set(0);
    s.do_deadlock.Set(0);
    s.do_access_violation.Set(0);
    EXPECT_EQ(Samples(ReadFile(v, t0)).size(), 50u);
    EXPECT_GE(Logged("Simulation of call 00000000 (JITEnable = 0, DebugHook = 0)"), 1);
    EXPECT_GE(Logged("Simulation of call 100000 (JITEnable"), 1);
    EXPECT_GE(Logged("Simulation of Access Violation"), 1);
    EXPECT_GE(Logged("Simulation of MathError"), 1);
    EXPECT_GE(Logged("MathError UNKNOWN"), 1);
}

// "~FILE" lines only with "DiskPerformance", at most one per minute of the
// archive clock.
TEST_P(WritePathConcurrency, StatisticsLinesOncePerMinuteWhenAsked) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    SetClock(t0);
    kelda::FileTask& task = StartTask();
    for (int i = 0; i < 5; ++i) {
        task.Wake();
        task.WaitFor(5);
    }
    SetClock(t0 + 60);
    for (int i = 0; i < 5; ++i) {
        task.Wake();
        task.WaitFor(5);
    }
    EXPECT_EQ(Logged("~FILE:"), 0);
    kelda::Settings().disk_performance.Set(1);
    SetClock(t0 + 120);
    for (int i = 0; i < 10; ++i) {
        task.Wake();
        task.WaitFor(5);
    }
    SetClock(t0 + 130);
    for (int i = 0; i < 10; ++i) {
        task.Wake();
        task.WaitFor(5);
    }
    StopTask();
    kelda::Settings().disk_performance.Set(0);
    EXPECT_EQ(Logged("~FILE: Loop:"), 1);
}

// A disk that fails as the archive stops: the thread goes on trying for
// the stop's retry time, and writes that go through again within it lose
// nothing.
TEST_P(WritePathConcurrency, AStopRetriesFailedWritesForABoundedTime) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<VAR*> vars = Unflushed("Halt", 2, t0, 20);
    kelda::FileTask::SetStopRetryMs(20000);
    FailIo(true, true);
    kelda::SetStopPhase(1);
    kelda::FileTask& task = StartTask();
    task.RequestStop();
    // More failed passes than a stop used to allow.
    auto failures = [&] {
        kelda::DataLock data;
        return vars[0]->CurrentDatbuf()->flushFailures;
    };
    for (int i = 0; i < 500 && failures() < 5 && !task.IsFinished(); ++i) {
        task.Wake();
        task.WaitFor(10);
    }
    EXPECT_GE(failures(), 5u);
    EXPECT_FALSE(task.IsFinished());
    FailIo(false, false);
    StopTask();
    EXPECT_EQ(Logged("not written"), 0);
    ExpectStored(vars, t0, {21, 21}, [](size_t, uint32_t i) { return i / 4.0; });
}

// What the stop could not write within its retry time is named in the log,
// a line a variable with its range and one with the count.
TEST_P(WritePathConcurrency, WhatAStopCannotWriteIsNamedInTheLog) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<VAR*> vars = Unflushed("Lost", 3, t0, 20);
    kelda::FileTask::SetStopRetryMs(200);
    FailIo(true, true);
    kelda::SetStopPhase(1);
    StartTask();
    StopTask();
    for (VAR* v : vars) {
        EXPECT_EQ(Logged("Samples of " + v->GetName() + " from " + kelda::ArcTimeToText(t0 + 1) +
                         " to " + kelda::ArcTimeToText(t0 + 20) + " not written: lost at the stop"),
                  1)
            << v->GetName();
    }
    EXPECT_EQ(Logged("3 variables with samples not written at the stop, the widest range "), 1);
    FailIo(false, false);
}

FILEGRP_ON_BOTH_DISKS(WritePathConcurrency);

}  // namespace
}  // namespace varwrite_test
