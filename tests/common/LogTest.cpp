/*
 * Tests BrLog, which formats messages, splits them into one record per line, queues the records
 * and has its own thread hand them to up to eight attached sinks. RecordingSink stands in for a
 * sink: it keeps what Write receives under a mutex, counts Flush calls and, when told to, blocks
 * inside Write until released or throws, so the tests can fill the queue, make writes fail or make
 * Close wait. The checks cover sequence numbers and times, category masks and default levels,
 * attaching and detaching sinks, the mark after a full queue, flush timing across tick wraparound
 * and the bounded wait in Close.
 */
#include "common/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadEnd.h"
#include "common/Trace.h"
#include "platform/Clock.h"
#include "platform/Sync.h"

namespace {

using namespace kelda;

// One record as the sink saw it; the time is kept as raw ticks.
struct Seen {
    uint32_t sequence;
    int64_t time;
    uint16_t level;
    std::string source;
    std::u16string text;
};

// Records what the log hands it; optionally blocks in Write or throws.
class RecordingSink : public BrLogOutput {
public:
    explicit RecordingSink(uint32_t mask = kLogAllCategories) : BrLogOutput(mask) {}
    bool Write(uint32_t sequence, const Time64& time, uint32_t, uint16_t level, const char* source,
               std::u16string_view text) override {
        // Set before any blocking, so a test that waits on entered knows the log thread is inside
        // Write.
        entered.Set();
        // block is read on each call, so once it is cleared later writes pass straight through.
        if (block) release.Wait(platform::kInfinite);
        std::lock_guard<std::mutex> guard(mutex);
        // Each throw uses up one of the set failures, so each new attempt by the log meets the
        // next outcome.
        if (throws > 0) {
            --throws;
            throw std::runtime_error("sink failure");
        }
        // A null source is stored as an empty string.
        seen.push_back({sequence, time.ticks, level, source ? source : "", std::u16string(text)});
        return true;
    }
    void Flush() override { flushes.fetch_add(1); }
    std::vector<Seen> Seen_() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen.size();
    }

    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<int> flushes{0};
    int throws = 0;
    std::atomic<bool> block{false};
    platform::Event entered{true, false};
    platform::Event release{true, false};
};

// A sink reference held by the test; the log takes its own.
PBrLogOutput MakeSink(RecordingSink** out, uint32_t mask = kLogAllCategories) {
    auto* sink = new RecordingSink(mask);
    *out = sink;
    // Adopt takes over the reference from new, so the returned holder is the test's single
    // reference and the log adds its own when the sink is attached.
    return PBrLogOutput::Adopt(sink);
}

TEST(LogTest, TwoLinesWithCrLfGiveTwoRecordsWithOneTimeAndNextSequences) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(kLogAllCategories, 0x4002, "KELDA");
    ASSERT_EQ(log.AddOutput(sink), sink);
    // %hs takes an 8-bit string inside the message; the CR LF pairs split it into two records, and
    // the trailing pair adds no empty record.
    EXPECT_TRUE(log.Message("first %d\r\nsecond %hs\r\n", 1, "two"));
    // Close delivers the queue before the sink is read.
    log.Close();
    std::vector<Seen> seen = sink->Seen_();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, u"first 1");
    EXPECT_EQ(seen[1].text, u"second two");
    // Records from one message share one time stamp and take consecutive sequence numbers.
    EXPECT_EQ(seen[0].time, seen[1].time);
    EXPECT_EQ(seen[1].sequence, seen[0].sequence + 1);
    EXPECT_EQ(seen[0].source, "KELDA");
    EXPECT_EQ(seen[0].level, 0x4002);
}

TEST(LogTest, EmptyMessagesAndMessagesWithoutSinkQueueNothing) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(kLogAllCategories, 2, "KELDA");
    // LastSequence is global, so an unchanged value shows that no record was queued.
    uint32_t before = VCLRec::LastSequence();
    EXPECT_TRUE(log.Message("dropped: no sink yet"));
    EXPECT_EQ(VCLRec::LastSequence(), before);
    log.AddOutput(sink);
    log.Message("");
    // A message made only of line breaks gives no records.
    log.Message("\n\n\r\n");
    EXPECT_EQ(VCLRec::LastSequence(), before);
    log.Close();
    EXPECT_EQ(sink->Count(), 0u);
    // After Close, Message returns false.
    EXPECT_FALSE(log.Message("closed"));
}

TEST(LogTest, CategoryOutsideTheMaskIsNotFormatted) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(0x0F, 2, "KELDA");
    log.AddOutput(sink);
    uint32_t before = VCLRec::LastSequence();
    const std::array<platform::FormatArg, 0> none{};
    // Category 0x10 lies outside mask 0x0F, so nothing is formatted or queued.
    log.VMessageS("SRC", 0x10, 1, "masked", none);
    EXPECT_EQ(VCLRec::LastSequence(), before);
    log.VMessageS("SRC", 0x01, 0, "default level", none);
    log.VMessageSW("SRC", 0x01, 3, u"wide %s", std::array<platform::FormatArg, 1>{"text"});
    log.Close();
    std::vector<Seen> seen = sink->Seen_();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, 2);  // level 0 takes the default
    EXPECT_EQ(seen[0].source, "SRC");
    EXPECT_EQ(seen[1].text, u"wide text");
    EXPECT_EQ(seen[1].level, 3);
}

TEST(LogTest, DebugLinesCarryThePrefixAndTheDebugBit) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(kLogAllCategories, 0x4002, "KELDA");
    log.AddOutput(sink);
    log.Debug("a\nb");
    log.DebugW(u"w%d", 5);
    log.Close();
    std::vector<Seen> seen = sink->Seen_();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, u"DEBUG a");
    EXPECT_EQ(seen[1].text, u"DEBUG b");
    EXPECT_EQ(seen[2].text, u"DEBUG w5");
    // Debug lines get the DEBUG prefix on each line and 0x1000 added to the level: 0x4002 becomes
    // 0x5002.
    EXPECT_EQ(seen[0].level, 0x5002);
}

TEST(LogTest, SinkAttachedOnceAndNinthRefused) {
    BrLog log(kLogAllCategories, 2, "KELDA");
    RecordingSink* first;
    PBrLogOutput hold = MakeSink(&first);
    EXPECT_EQ(log.AddOutput(first), first);
    // Adding the same sink again returns it without attaching it a second time.
    EXPECT_EQ(log.AddOutput(first), first);
    std::vector<PBrLogOutput> others;
    for (int i = 0; i < 7; ++i) {
        RecordingSink* s;
        others.push_back(MakeSink(&s));
        EXPECT_EQ(log.AddOutput(s), s) << i;
    }
    RecordingSink* ninth;
    PBrLogOutput hold9 = MakeSink(&ninth);
    // Eight sinks are attached, so the ninth is refused with null, as is a null sink.
    EXPECT_EQ(log.AddOutput(ninth), nullptr);
    EXPECT_EQ(log.AddOutput(nullptr), nullptr);
    log.Message("once");
    log.Close();
    EXPECT_EQ(first->Count(), 1u);  // written once although added twice
    EXPECT_EQ(ninth->Count(), 0u);
    EXPECT_EQ(hold->RefCount(), 1);  // the log let go of its references
}

TEST(LogTest, RemovingTheLastSinkStopsQueueing) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(kLogAllCategories, 2, "KELDA");
    log.AddOutput(sink);
    EXPECT_TRUE(log.HasOutputs());
    EXPECT_EQ(log.RemoveOutput(sink), sink);
    EXPECT_EQ(log.RemoveOutput(sink), nullptr);
    EXPECT_FALSE(log.HasOutputs());
    // With no sink left the active mask is 0, so messages are no longer queued.
    EXPECT_EQ(log.ActiveMask(), 0u);
    uint32_t before = VCLRec::LastSequence();
    log.Message("nobody");
    EXPECT_EQ(VCLRec::LastSequence(), before);
}

TEST(LogTest, ThrowingSinkGetsTheErrorTextThenTheUnknownSource) {
    struct Case {
        int throws;
        const char* source;
        std::u16string text;
        size_t count;
    } cases[] = {{0, "KELDA", u"text", 1},
                 {1, "KELDA", u"!!! MESSAGE ERROR !!!", 1},
                 {2, "???", u"!!! MESSAGE ERROR !!!", 1},
                 {3, "", u"", 0}};
    for (const Case& c : cases) {
        RecordingSink* sink;
        PBrLogOutput hold = MakeSink(&sink);
        sink->throws = c.throws;
        BrLog log(kLogAllCategories, 2, "KELDA");
        log.AddOutput(sink);
        log.Message("text");
        log.Close();
        std::vector<Seen> seen = sink->Seen_();
        ASSERT_EQ(seen.size(), c.count) << c.throws;
        if (c.count) {
            EXPECT_EQ(seen[0].source, c.source);
            EXPECT_EQ(seen[0].text, c.text);
        }
    }
}

TEST(LogTest, FullQueueDropsAndMarksTheNextLine) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    // LiveCount counts records in existence; delivered and dropped records must all be freed by
    // the end.
    int32_t live_before = VCLRec::LiveCount();
    {
        BrLog log(kLogAllCategories, 2, "KELDA");
        log.AddOutput(sink);
        sink->block = true;
        log.Message("held");
        // The first record has left the queue and is held in Write, so the loop below fills the
        // queue to exactly kCapacity.
        sink->entered.Wait(platform::kInfinite);  // the log thread is inside Write
        for (uint32_t i = 0; i < BrLog::kCapacity; ++i)
            log.Message("fill %u", i);
        // The queue is full, so this line is dropped.
        log.Message("lost");
        sink->block = false;
        sink->release.Set();
        // Waits for the log thread to empty the queue so that the next line has room.
        while (log.Count() != 0)
            std::this_thread::yield();
        // The first line queued after a drop carries the (...) mark, here in front of the DEBUG
        // prefix.
        log.Debug("after");
        log.Message("plain");
        log.Close();
    }
    std::vector<Seen> seen = sink->Seen_();
    // held, the kCapacity fill lines, the marked debug line and plain; lost is missing.
    ASSERT_EQ(seen.size(), BrLog::kCapacity + 3);
    EXPECT_EQ(seen[0].text, u"held");
    EXPECT_EQ(seen[BrLog::kCapacity].text, u"fill 9999");
    EXPECT_EQ(seen[BrLog::kCapacity + 1].text, u"(...) DEBUG after");
    EXPECT_EQ(seen[BrLog::kCapacity + 2].text, u"plain");
    EXPECT_EQ(VCLRec::LiveCount(), live_before);
}

TEST(LogTest, FlushIntervalComparesTicksByUnsignedDifference) {
    // The log starts 256 ms before the tick count wraps. A batch 16 ms later
    // must not flush (a sum-based comparison would wrap and flush early); one
    // 1016 ms later must.
    platform::TestClock clock(0, 0xFFFFFF00u);
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    {
        BrLog log(kLogAllCategories, 2, "KELDA");
        log.SetFlushInterval(1000);
        log.AddOutput(sink);
        // 16 ms after the start the unsigned difference is 0x10, below the 1000 ms interval, so
        // this batch is not flushed.
        clock.SetTick(0xFFFFFF10u);
        log.Message("one");
        while (sink->Count() < 1)
            std::this_thread::yield();
        // 1016 ms after the start and past the wrap, unsigned subtraction still gives 1016, which
        // reaches the interval, so this batch is flushed.
        clock.SetTick(0xFFFFFF00u + 1016);
        log.Message("two");
        while (sink->Count() < 2)
            std::this_thread::yield();
        log.Close();
    }
    EXPECT_EQ(sink->flushes.load(), 2);  // one after the interval, one at close
}

TEST(ConcurrencyLogTest, CloseDeliversEveryQueuedRecord) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    BrLog log(kLogAllCategories, 2, "KELDA");
    log.AddOutput(sink);
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&log, t] {
            for (int i = 0; i < 1000; ++i)
                log.MessageFrom("T", "%d:%d", t, i);
        });
    for (auto& p : producers)
        p.join();
    log.Close();
    // Close writes all 3000 queued records before it returns and then detaches the sinks.
    EXPECT_EQ(sink->Count(), 3000u);
    EXPECT_FALSE(log.HasOutputs());
}

// A sink stuck in a write (a hung network disk) must not keep the process
// from ending: closing waits a bounded time, reports what was not written
// and leaves the thread behind.
TEST(ConcurrencyLogTest, CloseGivesUpOnASinkThatDoesNotReturn) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    TraceCapture trace;
    auto log = std::make_unique<BrLog>(kLogAllCategories, 2, "KELDA");
    // Lets the sink go however the test ends, before the log goes.
    struct ReleaseAtEnd {
        RecordingSink* sink;
        ~ReleaseAtEnd() {
            sink->block = false;
            sink->release.Set();
        }
    } release_at_end{sink};
    // Close waits at most 100 ms for the log thread.
    log->SetCloseWait(100);
    log->AddOutput(sink);
    sink->block = true;
    log->Message("held");
    ASSERT_TRUE(sink->entered.Wait(kelda_test::kHangLimitMs));  // the thread is inside Write
    log->MessageFrom("SRC", "left %d", 1);
    log->MessageFrom("SRC", "left %d", 2);
    BrLog* raw = log.get();
    // ReturnsWithin fails the test if Close hangs instead of giving up once the close wait has
    // passed.
    ASSERT_TRUE(kelda_test::ReturnsWithin(kelda_test::kHangLimitMs, [raw] { raw->Close(); }));
    // Abandoned reports that the thread was left running.
    EXPECT_TRUE(log->Abandoned());
    EXPECT_FALSE(log->Message("after the close"));
    ASSERT_TRUE(kelda_test::ReturnsWithin(kelda_test::kHangLimitMs, [&log] { log.reset(); }));
    // The trace names the log, the close wait and the count, then lists each unwritten record with
    // its source.
    EXPECT_EQ(trace.Lines(),
              (std::vector<std::string>{"! BrLog KELDA: the log's thread did not end within 100 ms "
                                        "(a sink does not return); 2 records not written:",
                                        "  SRC: left 1", "  SRC: left 2"}));
    // Once the sink returns, the thread ends its write; the records reported
    // above are not written as well.
    sink->block = false;
    sink->release.Set();
    // Polls for up to about a minute for the held write to finish.
    for (int i = 0; i < 60000 && sink->Count() < 1; ++i)
        platform::Sleep(1);
    std::vector<Seen> seen = sink->Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, u"held");
}

TEST(ConcurrencyLogTest, CloseWaitsForASlowSinkWithinTheLimit) {
    RecordingSink* sink;
    PBrLogOutput hold = MakeSink(&sink);
    TraceCapture trace;
    BrLog log(kLogAllCategories, 2, "KELDA");
    log.AddOutput(sink);
    sink->block = true;
    log.Message("slow");
    log.Message("next");
    ASSERT_TRUE(sink->entered.Wait(kelda_test::kHangLimitMs));
    // May run before or during Close; either way the sink returns long before the limit set below.
    std::thread releaser([sink] {
        sink->block = false;
        sink->release.Set();
    });
    log.SetCloseWait(kelda_test::kHangLimitMs);
    log.Close();  // a limit far longer than the sink takes
    releaser.join();
    EXPECT_FALSE(log.Abandoned());
    EXPECT_EQ(sink->Count(), 2u);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(hold->RefCount(), 1);  // the sinks were let go
}

TEST(ConcurrencyLogTest, SinksChangeWhileThreadsLog) {
    RecordingSink* a;
    RecordingSink* b;
    PBrLogOutput ha = MakeSink(&a);
    PBrLogOutput hb = MakeSink(&b);
    BrLog log(kLogAllCategories, 2, "KELDA");
    log.AddOutput(a);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i)
            log.Message("m%d", i);
        done = true;
    });
    // Attaches and detaches b over and over while messages are queued: b may get any number of
    // them, but a gets every one.
    while (!done) {
        log.AddOutput(b);
        log.RemoveOutput(b);
    }
    producer.join();
    log.Close();
    EXPECT_EQ(a->Count(), 2000u);
    EXPECT_LE(b->Count(), 2000u);
}

}  // namespace
