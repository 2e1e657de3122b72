// After a restart a variable goes on writing in the last block its archive
// files hold; a failed write keeps its buffer for a later pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "VarFixture.h"
#include "VarWriteFixture.h"
#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "variables/FileCensus.h"

namespace varwrite_test {
namespace {

using kelda::ShortWatchDog;

// "WriteBacklogMB" set for the life of the object.
class BacklogMb {
public:
    explicit BacklogMb(int32_t mb) : saved_(kelda::Settings().write_backlog_mb.Get()) {
        kelda::Settings().write_backlog_mb.Set(mb);
    }
    ~BacklogMb() { kelda::Settings().write_backlog_mb.Set(saved_); }
    BacklogMb(const BacklogMb&) = delete;
    BacklogMb& operator=(const BacklogMb&) = delete;

private:
    int32_t saved_;
};

int32_t Queued() {
    return kelda::WriteCount().queued.load();
}

class VarReloadTest : public VarWriteFixture {
protected:
    // Stores second after second (value i / 4 at t0 + i, the variables in
    // turn) from t0 + 1 and stops as soon as Queued() reaches queued;
    // returns the samples each variable has, its first at t0 among them.
    static std::vector<uint32_t> StoreUntilQueued(const std::vector<VAR*>& vars, uint32_t t0,
                                                  int32_t queued) {
        std::vector<uint32_t> stored(vars.size(), 1);
        for (uint32_t i = 1; i < 1000000; ++i) {
            for (size_t k = 0; k < vars.size(); ++k) {
                if (Queued() >= queued) return stored;
                EXPECT_EQ(Store(vars[k], t0 + i, i / 4.0), 0);
                ++stored[k];
            }
        }
        ADD_FAILURE() << "never " << queued << " buffers waiting";
        return stored;
    }
    // Stores samples from t0 + from on until the current buffer is full and
    // queued; the value of second i is i / 4. Returns the first second not stored.
    static uint32_t FillBlock(VAR* v, uint32_t t0, uint32_t from) {
        uint32_t i = from;
        while (!v->HasWaitingBuffers() && i < from + 1000) {
            EXPECT_EQ(Store(v, t0 + i, i / 4.0), 0);
            ++i;
        }
        EXPECT_TRUE(v->HasWaitingBuffers());
        return i;
    }
};

TEST_P(VarReloadTest, WritingGoesOnInTheLastBlock) {
    for (int pack : {1, 2}) {
        const std::string name = "Re" + std::to_string(pack);
        const uint32_t t0 = At(2024, 3, 1, 3600);
        VAR* v = Plain(Group(name, pack), u"Cont");
        for (uint32_t i = 0; i < 5; ++i)
            ASSERT_EQ(Store(v, t0 + i, 100.0 + i), 0);
        {
            kelda::DataLock data;
            v->FlushToDatbuf();
        }
        Drain();
        const uint32_t where = BlockAt(v, t0);
        const uint32_t used = v->CurrentDatbuf()->Block().UsedLength();
        Restart();
        v = Plain(Group(name, pack), u"Cont");
        ASSERT_TRUE(v->CurrentDatbuf());
        // Version 1 marks the resumption with a start record (0x85);
        // version 2 writes only markers of changed parameters: none here.
        const kelda::DataBlk& blk = v->CurrentDatbuf()->Block();
        if (pack == 1) {
            ASSERT_EQ(blk.UsedLength(), used + 1);
            EXPECT_EQ(blk.Data()[used], 0x85);
        } else {
            EXPECT_EQ(blk.UsedLength(), used);
        }
        EXPECT_EQ(v->CurrentDatbuf()->StartTime(), t0) << pack;
        EXPECT_EQ(v->CurrentDatbuf()->FilePosition(), where) << pack;
        // The next-write time and the block state come from the block.
        EXPECT_EQ(v->BlockStateTime(), t0 + 4);
        for (uint32_t i = 10; i < 15; ++i)
            ASSERT_EQ(Store(v, t0 + i, 100.0 + i), 0);
        Flush(v);
        EXPECT_EQ(BlockAt(v, t0), where) << pack;
        const std::vector<Read> got = Samples(ReadFile(v, t0));
        ASSERT_EQ(got.size(), 10u) << pack;
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t k = i < 5 ? i : i + 5;
            EXPECT_EQ(got[i].time, t0 + k) << pack;
            EXPECT_EQ(got[i].value, 100.0 + k) << pack;
        }
        Restart();
    }
}

// A value that held unchanged to the end of the block reads back at the
// block's end time. A start reloads the block and writes it again with what
// follows (a break, new samples): every sample a reader saw before is still
// there.
TEST_P(VarReloadTest, EverySampleReadBeforeARestartReadsAfterIt) {
    for (int pack : {1, 2}) {
        SCOPED_TRACE(pack);
        const std::string name = "Held" + std::to_string(pack);
        const uint32_t t0 = At(2024, 3, 1, 3600);
        VAR* v = Make(Group(name, pack), u"Level", 'D', 13, 1, 1, 0.5);
        for (uint32_t i = 0; i < 10; ++i)
            ASSERT_EQ(Store(v, t0 + i, i < 5 ? 1.0 + i : 5.0), 0);
        {
            kelda::DataLock data;
            v->FlushToDatbuf();
        }
        Drain();
        const std::vector<Read> before = Samples(ReadFile(v, t0));
        ASSERT_FALSE(before.empty());
        Restart();
        v = Make(Group(name, pack), u"Level", 'D', 13, 1, 1, 0.5);
        ASSERT_TRUE(v->CurrentDatbuf());
        {
            kelda::DataLock data;
            ASSERT_EQ(v->WriteMarker(kelda::kMarkBreak, v->BlockStateTime(), 0), 0);
        }
        ASSERT_EQ(Store(v, t0 + 30, 9.0), 0);
        Flush(v);
        const std::vector<Read> after = Samples(ReadFile(v, t0));
        for (const Read& r : before) {
            bool found = false;
            for (const Read& a : after) found = found || (a.time == r.time && a.value == r.value);
            EXPECT_TRUE(found) << "+" << r.time - t0 << " = " << r.value << " lost";
        }
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().time, t0 + 30);
        EXPECT_EQ(after.back().value, 9.0);
        Restart();
    }
}

// A run that stores fast-changing samples, and a value that holds for some
// seconds at a time, and flushes every few seconds, as the save period does,
// is cut at its n-th write (the disk takes no write
// after it, as after a kill), for every n up to the whole run; the next start
// (its reclaim of what the cut run left unnamed, its reload and rewrite of
// the last block, its first samples) is cut in turn at each of its writes,
// and a last start runs whole. Each sample a census of the files finds after
// a cut is still there, with its value, after the starts that follow; no
// census finds damage.
TEST_P(VarReloadTest, EverySampleFoundAfterACutAtAnyWriteStaysThroughTheNextStarts) {
    if (disk.Real()) GTEST_SKIP() << "the disk is cut on the in-memory file system";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    constexpr uint32_t kRun = 75;  // a block of the fast variable and part of a second
    using Found = std::map<std::pair<std::string, uint32_t>, double>;
    // No two neighbours alike: every sample is a record of its own.
    auto value = [](uint32_t i) { return std::sin(i * 0.7) * 1000.0 + i / 3.0; };
    // Censuses that met an append cut between its link and its record: its
    // block is not counted (no reader takes it, the next start frees it).
    int unentered = 0;
    auto census = [&unentered](const std::string& dir, const std::string& group) {
        std::vector<kelda::CensusFile> files;
        kelda::TakeFileCensus(dir, group, true, &files);
        Found out;
        int damage = 0;
        for (const kelda::CensusFile& f : files) {
            if (f.open_status < 0 || f.list_status < 0) ++damage;
            for (const kelda::CensusVar& cv : f.vars) {
                damage += cv.errors;
                unentered += cv.unentered != 0 ? 1 : 0;
                for (const kelda::CensusSample& s : cv.values) out[{cv.name, s.time}] = s.value;
            }
        }
        EXPECT_EQ(damage, 0);
        return out;
    };
    auto kept = [&](const Found& before, const Found& after, const char* when) {
        int lost = 0;
        for (const auto& [key, seen] : before) {
            const auto it = after.find(key);
            if (it != after.end() && it->second == seen) continue;
            if (++lost <= 3)
                ADD_FAILURE() << key.first << " +" << key.second - t0 << " = " << seen
                              << " found before, "
                              << (it == after.end() ? "gone" : "changed") << " after " << when;
        }
        return lost == 0;
    };
    // Stores the samples from..to-1 (flushing every fifth) with the disk cut
    // after cut writes (-1: never), then stops as a kill does; true when the
    // run had writes left.
    auto run = [&](const std::string& name, int pack, int cut, uint32_t from, uint32_t to) {
        disk.faults.writes_left = cut;
        kelda::GrpRaw* g = Group(name, pack);
        VAR* v = Plain(g, u"Fast");
        VAR* held = Make(g, u"Held", 'D', 13, 1, 1, 0.5);
        for (uint32_t i = from; i < to; ++i) {
            Store(v, t0 + i, value(i));
            Store(held, t0 + i, (i / 7) * 1.5);
            if (i % 5 == 4 || i + 1 == to) {
                {
                    kelda::DataLock data;
                    v->FlushToDatbuf();
                    held->FlushToDatbuf();
                }
                Drain();
            }
        }
        const bool whole = disk.faults.writes_left != 0;
        Restart();
        disk.faults.writes_left = -1;
        return whole;
    };
    // The sanitizer runs take the second start's cut points with a stride
    // (KELDA_CUT_STRIDE), each first cut from its own offset: every pair is
    // tried in the normal build, and a sanitized run stays short.
    const char* stride_setting = std::getenv("KELDA_CUT_STRIDE");
    const int stride = stride_setting != nullptr ? std::max(1, std::atoi(stride_setting)) : 1;
    int cases = 0;
    for (int pack : {1, 2}) {
        for (int cut = 0, whole = 0; !whole; ++cut) {
            for (int next = cut % stride, next_whole = 0; !next_whole; next += stride) {
                SCOPED_TRACE("version " + std::to_string(pack) + ", cut after write " +
                             std::to_string(cut) + ", the next start after write " +
                             std::to_string(next));
                const std::string name = "C" + std::to_string(pack) + "x" + std::to_string(cut) +
                                         "x" + std::to_string(next);
                const std::string dir = "/d1/" + name;
                whole = run(name, pack, cut, 0, kRun);
                const Found first = census(dir, name);
                next_whole = run(name, pack, next, kRun + 20, kRun + 30);
                const Found second = census(dir, name);
                run(name, pack, -1, kRun + 40, kRun + 45);
                const Found last = census(dir, name);
                ++cases;
                if (!kept(first, second, "a cut start") || !kept(second, last, "a whole start"))
                    break;
                EXPECT_EQ(last.count({"Fast", t0 + kRun + 44}), 1u);
                if (whole && next_whole) {
                    size_t fast = 0;
                    for (const auto& [key, seen] : last) fast += key.first == "Fast" ? 1 : 0;
                    EXPECT_EQ(fast, kRun + 15);
                }
            }
        }
    }
    EXPECT_GT(cases, 200 / stride);
    EXPECT_GT(unentered, 0);
}

// The newest file holds no block of the variable: the day before does.
TEST_P(VarReloadTest, TheSearchGoesBackToThePreviousDay) {
    const uint32_t day1 = At(2024, 3, 1);
    const uint32_t day2 = day1 + 86400;
    VAR* v = Plain(Group("Prev", 1), u"Old");
    ASSERT_EQ(Store(v, day1 + 80000, 1.0), 0);
    ASSERT_EQ(Store(v, day1 + 80001, 2.0), 0);
    Flush(v);
    Restart();
    SetClock(day2 + 36000);
    v = Plain(Group("Prev", 1), u"Old");
    ASSERT_TRUE(v->CurrentDatbuf());
    EXPECT_EQ(v->CurrentDatbuf()->StartTime(), day1 + 80000);
    ASSERT_EQ(Store(v, day2 + 36000, 3.0), 0);
    Flush(v);
    const std::vector<Read> first = Samples(ReadFile(v, day1));
    const std::vector<Read> second = Samples(ReadFile(v, day2));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].value, 2.0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].value, 3.0);
}

// The search through the earlier files runs under the "ReadLastBlk" watchdog
// of the calling thread, which the diagnostics thread polls.
TEST_P(VarReloadTest, TheSearchBackIsWatched) {
    if (!disk.Real()) GTEST_SKIP() << "the watch is seen from the real file calls";
    const uint32_t day1 = At(2024, 3, 1);
    VAR* v = Make(Group("Watched", 1), u"Old", 'D', 13, 1, 1, 0.0, kNoPack);
    ASSERT_EQ(Store(v, day1 + 80000, 1.0), 0);
    Flush(v);
    Restart();
    SetClock(day1 + 86400 + 36000);
    struct Seen {
        int armed = 0;
        int calls = 0;
    } seen;
    platform::SetFileFaultHook(
        [](const char*, void* ctx) -> uint32_t {
            auto* s = static_cast<Seen*>(ctx);
            const ShortWatchDog& dog = kelda::DataPathWatchdog(kelda::DataPathDog::kReadLastBlk);
            ++s->calls;
            if (dog.Threshold() == 1000 && dog.ThreadId() == platform::CurrentThreadId()) ++s->armed;
            return 0;
        },
        &seen);
    v = Make(Group("Watched", 1), u"Old", 'D', 13, 1, 1, 0.0, kNoPack);
    platform::SetFileFaultHook(nullptr, nullptr);
    ASSERT_TRUE(v->CurrentDatbuf());
    EXPECT_EQ(v->CurrentDatbuf()->StartTime(), day1 + 80000);
    EXPECT_GT(seen.armed, 0);
    EXPECT_LT(seen.armed, seen.calls);  // the search alone, not the whole load
    EXPECT_EQ(kelda::DataPathWatchdog(kelda::DataPathDog::kReadLastBlk).Threshold(), 0u);
}

// A block stored in UTC, the variable now local: two log lines, and writing
// goes on.
TEST_P(VarReloadTest, AConventionMismatchIsLoggedAndLoadingGoesOn) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Conv", 1, 'D', 8), u"Zoned");
    ASSERT_EQ(Store(v, t0, 1.0, 0xC0 | 0x4000), 0);
    Flush(v);
    Restart();
    v = Plain(Group("Conv", 1, 'D', 4), u"Zoned");
    EXPECT_EQ(Logged("UTC option not compatible for variable"), 1);
    EXPECT_EQ(Logged("! UTC("), 1);
    ASSERT_TRUE(v->CurrentDatbuf());
    EXPECT_EQ(v->CurrentDatbuf()->StartTime(), t0);
    ASSERT_EQ(Store(v, t0 + 5, 2.0, 0xC0), 0);
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, 0xC0u);
    EXPECT_EQ(got[1].value, 2.0);
}

// The variable's last block carries another variable's name: it is logged,
// left as it is, and writing starts in a fresh block.
TEST_P(VarReloadTest, AnotherVariablesBlockIsNeverWrittenOver) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Own", 2), u"Mine");
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    Flush(v);
    const uint32_t where = BlockAt(v, t0);
    Restart();
    const std::vector<std::string> files = disk.List("/d1/Own");
    ASSERT_EQ(files.size(), 1u);
    const std::string path = "/d1/Own/" + files[0];
    std::vector<uint8_t> bytes = disk.Bytes(path);
    bytes[where + 16] ^= 0x5A;  // the name hash of a version-2 block
    disk.Put(path, bytes);
    const std::vector<uint8_t> foreign(bytes.begin() + where, bytes.begin() + where + 512);
    v = Plain(Group("Own", 2), u"Mine");
    EXPECT_GE(Logged("RWErr ReadDataBlock"), 1);
    ASSERT_TRUE(v->CurrentDatbuf());
    EXPECT_EQ(v->CurrentDatbuf()->StartTime(), 0u);
    ASSERT_EQ(Store(v, t0 + 10, 2.0), 0);
    Flush(v);
    Restart();
    const std::vector<uint8_t> after = disk.Bytes(path);
    // Untouched but for the link to the variable's next block.
    std::vector<uint8_t> now(after.begin() + where, after.begin() + where + 512);
    std::fill(now.begin() + 4, now.begin() + 8, 0);
    EXPECT_EQ(now, foreign);
    v = Plain(Group("Own", 2), u"Mine");
    EXPECT_NE(BlockAt(v, t0 + 10), where);
}

// A write that fails keeps its buffer at the head of the chain; the
// variable is tried again on a later pass, with one log line for the kind
// of failure, and nothing is lost or reordered.
TEST_P(VarReloadTest, AFailedWriteIsRetriedOnALaterPass) {
    if (disk.Real()) GTEST_SKIP() << "faults are injected on the in-memory disk";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Fail", 2), u"Kept");
    ASSERT_EQ(Store(v, t0, 0.5), 0);
    Flush(v);
    for (uint32_t i = 1; i < 200; ++i)
        ASSERT_EQ(Store(v, t0 + i, i * 0.5), 0);
    {
        kelda::DataLock data;
        v->CloseDatbuf();
    }
    ASSERT_TRUE(v->HasWaitingBuffers());
    disk.faults.writes_left = 0;
    EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(Logged("WriteBuf("), 1);
    EXPECT_TRUE(v->HasWaitingBuffers());
    EXPECT_EQ(kelda::WriteList::Instance().FirstCount(), 1);
    disk.faults.writes_left = -1;
    EXPECT_GE(Drain(), 1);
    EXPECT_FALSE(v->HasWaitingBuffers());
    EXPECT_TRUE(kelda::WriteList::Instance().Empty());
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(got[i].value, i == 0 ? 0.5 : i * 0.5);
}

// A failed flush of the current buffer keeps its old flush time and is asked
// again; a buffer whose retries are used up is dropped with a log line.
TEST_P(VarReloadTest, AFailedFlushKeepsItsTimeAndRetriesEnd) {
    if (disk.Real()) GTEST_SKIP() << "faults are injected on the in-memory disk";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Flf", 2), u"Part");
    ASSERT_EQ(Store(v, t0, 1.0), 0);
    Flush(v);
    ASSERT_EQ(Store(v, t0 + 1, 2.0), 0);
    kelda::PDATBUF cur = v->CurrentDatbuf();
    ASSERT_TRUE(cur);
    {
        kelda::DataLock data;
        v->FlushToDatbuf();
    }
    disk.faults.writes_left = 0;
    EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(cur->lastFlushTime, 0u);
    EXPECT_EQ(kelda::WriteList::Instance().SecondCount(), 1);
    EXPECT_NE(cur->Flags() & kelda::DATBUF::kFlushRequested, 0);
    for (int i = 0; i < kelda::FileTask::kMaxFailures + 2; ++i)
        Drain();
    EXPECT_TRUE(kelda::WriteList::Instance().Empty());
    EXPECT_EQ(Logged("given up after"), 1);
    disk.faults.writes_left = -1;
}

// A partly filled buffer whose flushes fail more often than a buffer may
// fail, then fills up while writes still fail: as a full block it has its
// own retries, and once the disk takes writes again every sample is there.
TEST_P(VarReloadTest, AFullBufferCountsOnlyItsOwnFailures) {
    if (disk.Real()) GTEST_SKIP() << "faults are injected on the in-memory disk";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Own", 2), u"Full");
    ASSERT_EQ(Store(v, t0, 0.0), 0);
    disk.faults.writes_left = 0;
    for (int i = 0; i < kelda::FileTask::kMaxFailures + 5; ++i) {
        {
            kelda::DataLock data;
            v->FlushToDatbuf();  // the save period asks every second
        }
        Drain();
    }
    EXPECT_EQ(Logged("given up after"), 1);
    const uint32_t end = FillBlock(v, t0, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Drain(), 0);
    EXPECT_TRUE(v->HasWaitingBuffers());
    EXPECT_EQ(Logged("given up after"), 1);
    disk.faults.writes_left = -1;
    Flush(v);
    const std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), end);
    for (uint32_t i = 0; i < end; ++i) {
        EXPECT_EQ(got[i].time, t0 + i);
        EXPECT_EQ(got[i].value, i / 4.0);
    }
}

// While the disk guard makes room on the drive (less free than its reserve)
// a full buffer is never dropped; with room enough, one out of retries is
// dropped with a line that names the variable and the samples it held.
TEST_P(VarReloadTest, AFullBufferWaitsWhileTheGuardMakesRoom) {
    if (disk.Real()) GTEST_SKIP() << "faults are injected on the in-memory disk";
    const uint32_t t0 = At(2024, 3, 1, 3600);
    VAR* v = Plain(Group("Room", 2), u"Wait");
    disk.faults.writes_left = 0;
    disk.free[1] = 4096;
    const uint32_t end = FillBlock(v, t0, 0);
    for (int i = 0; i < kelda::FileTask::kMaxFailures + 5; ++i)
        Drain();
    EXPECT_TRUE(v->HasWaitingBuffers());
    EXPECT_EQ(Logged("given up after"), 0);
    disk.free[1] = uint64_t{1} << 40;
    disk.faults.writes_left = -1;
    Flush(v);
    std::vector<Read> got = Samples(ReadFile(v, t0));
    ASSERT_EQ(got.size(), end);
    EXPECT_EQ(got.back().time, t0 + end - 1);

    // Without memory for a backlog a buffer out of retries goes.
    const BacklogMb none(0);
    const uint32_t t1 = t0 + 3600;
    VAR* w = Plain(Group("Lost", 2), u"Gone");
    disk.faults.writes_left = 0;
    const uint32_t last = FillBlock(w, t1, 0);
    ASSERT_GT(last, 2u);
    for (int i = 0; i <= kelda::FileTask::kMaxFailures; ++i)
        Drain();
    EXPECT_FALSE(w->HasWaitingBuffers());
    // The block ends with the sample before the one that did not fit.
    const std::string head = "WriteBuf(" + w->GetName() + ", " + kelda::ArcTimeToText(t1) +
                             ") given up after 21 failures, Error=";
    const std::string tail = ": samples from " + kelda::ArcTimeToText(t1) + " to " +
                             kelda::ArcTimeToText(t1 + last - 2) + " dropped";
    int lines = 0;
    for (const auto& l : log.LogLines()) {
        if (l.find("given up") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(l.rfind(head, 0), 0u) << l;
        EXPECT_TRUE(l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            << l;
    }
    EXPECT_EQ(lines, 1);
    disk.faults.writes_left = -1;
}

// Buffers of many variables fail in one file: the first failure is logged,
// the others of the same kind and file are counted and told in one line a
// minute later; a quiet minute ends the count.
TEST_P(VarReloadTest, WriteFailuresOfOneFileAreToldOnceAMinute) {
    if (disk.Real()) GTEST_SKIP() << "faults are injected on the in-memory disk";
    kelda::ReportWriteFailures(true);  // nothing left of other tests
    platform::TestClock clock(0, 1000);
    log.Clear();
    const uint32_t t0 = At(2024, 3, 1, 3600);
    kelda::GrpRaw* g = Group("Many", 2);
    std::vector<VAR*> vars;
    for (int i = 0; i < 4; ++i) {
        const std::string n = "V" + std::to_string(i);
        vars.push_back(Plain(g, std::u16string(n.begin(), n.end())));
        ASSERT_EQ(Store(vars.back(), t0, 1.0), 0);
    }
    for (VAR* v : vars)
        Flush(v);  // the file and every record exist
    disk.faults.writes_left = 0;
    for (VAR* v : vars)
        FillBlock(v, t0, 1);
    for (int i = 0; i < 5; ++i) {
        Drain();
        clock.Advance(1000);
    }
    EXPECT_EQ(Logged("WriteBuf("), 1);
    EXPECT_EQ(Logged("more write failures"), 0);
    clock.Advance(60000);
    Drain();
    EXPECT_EQ(Logged("WriteBuf("), 2);  // the minute is up: the next one is logged again
    EXPECT_EQ(Logged("19 more write failures, Error="), 1);
    clock.Advance(1000);
    Drain();
    clock.Advance(60000);
    disk.faults.writes_left = -1;
    Drain();
    EXPECT_EQ(Logged("7 more write failures, Error="), 1);
    for (VAR* v : vars)
        EXPECT_FALSE(v->HasWaitingBuffers());
}

// The restore of the last value: nothing without the manager or without a
// read channel; the channel's failures as results; a value without quality
// is no value.
class ScriptedReader : public kelda::RestoreReader {
public:
    int32_t ReadLast(const VAR&, uint32_t* time, KeldaValue* value, uint32_t* status) override {
        ++calls;
        *time = when;
        value->SetDouble(4.5);
        *status = quality;
        return result;
    }
    int calls = 0;
    int32_t result = 0;
    uint32_t when = 0;
    uint32_t quality = 0xC0;
};

TEST_P(VarReloadTest, RestoreAsksTheReadChannel) {
    VAR* v = Make(Group("Rst", 2), u"Restored", 'D', 13);
    ScriptedReader reader;
    EXPECT_EQ(v->Restore(), 0);  // no manager
    var_test::FakeManager manager;
    kelda::SetBrmenLink(&manager);
    EXPECT_EQ(v->Restore(), 0);  // no read channel yet
    kelda::RestoreReader* old = kelda::SetRestoreReader(&reader);
    reader.result = -104;
    EXPECT_EQ(v->Restore(), -104);
    reader.result = 0;
    reader.quality = 0x00;
    EXPECT_EQ(v->Restore(), 1);
    EXPECT_EQ(v->restoredTime, 0u);
    reader.quality = 0xC0;
    reader.when = At(2024, 3, 1, 600);
    v->Restore();
    EXPECT_EQ(v->restoredTime, reader.when);
    EXPECT_EQ(Logged("Restore "), 1);
    EXPECT_EQ(reader.calls, 3);
    kelda::SetRestoreReader(old);
    kelda::SetBrmenLink(nullptr);
}

// A power loss tears the one write that carried the flushes of blocks side
// by side: each block is as the pass before left it or as this one wrote it,
// the file reads whole, and writing goes on after the next start.
TEST_P(VarReloadTest, APowerLossInsideAJoinedFlushLeavesEachBlockOldOrNew) {
    if (disk.Real()) GTEST_SKIP() << "the power loss is the in-memory disk's";
    const uint32_t t0 = At(2024, 3, 1, 100);
    constexpr int kVars = 8;
    auto value = [](int var, uint32_t i) { return var * 100.0 + i * 0.5; };
    auto name = [](int k) {
        const std::string n = "J" + std::to_string(k);
        return std::u16string(n.begin(), n.end());
    };
    auto store = [&](std::vector<VAR*>& vars, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i)
            for (int k = 0; k < kVars; ++k)
                ASSERT_EQ(Store(vars[k], t0 + i, value(k, i)), 0);
        {
            kelda::DataLock data;
            for (VAR* v : vars)
                v->FlushToDatbuf();
        }
        Drain();
    };
    int mixed = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string group = "Join" + std::to_string(seed);
        std::vector<VAR*> vars;
        kelda::GrpRaw* g = Group(group, 2);
        for (int k = 0; k < kVars; ++k)
            vars.push_back(Plain(g, name(k)));
        store(vars, 0, 3);
        // What the first flushes wrote is on the disk; the second pass's
        // rewrites are one write per stretch, none yet durable.
        disk.TrackDurability(true);
        const uint64_t writes = disk.writes;
        std::vector<std::pair<uint32_t, int>> where;  // block position, variable
        for (int k = 0; k < kVars; ++k)
            where.emplace_back(BlockAt(vars[k], t0), k);
        std::sort(where.begin(), where.end());
        store(vars, 3, 6);
        ASSERT_LT(disk.writes - writes, static_cast<uint64_t>(kVars));
        disk.PowerLoss(seed, 0.5, true);
        disk.TrackDurability(false);
        Restart();

        g = Group(group, 2);
        vars.clear();
        for (int k = 0; k < kVars; ++k) {
            vars.push_back(Plain(g, name(k)));
            const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
            ASSERT_TRUE(got.size() == 3u || got.size() == 6u) << k << ": " << got.size();
            for (uint32_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].time, t0 + i);
                EXPECT_EQ(got[i].value, value(k, i)) << k << " " << i;
            }
        }
        // A stretch of adjacent blocks (one write) with old and new blocks in it.
        for (size_t a = 0, b = 1; b <= where.size(); ++b) {
            if (b < where.size() && where[b].first == where[b - 1].first + kelda::kBlkSize)
                continue;
            std::set<size_t> kinds;
            for (size_t c = a; c < b; ++c)
                kinds.insert(Samples(ReadFile(vars[where[c].second], t0)).size());
            mixed += kinds.size() > 1 ? 1 : 0;
            a = b;
        }
        // Writing goes on behind what the file kept.
        store(vars, 10, 12);
        for (int k = 0; k < kVars; ++k) {
            const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().time, t0 + 11) << k;
            EXPECT_EQ(got.back().value, value(k, 11)) << k;
        }
        Restart();
    }
    // Some losses kept part of a joined write and dropped the rest of it.
    EXPECT_GT(mixed, 0);
}

// A pass that appends new blocks of some variables (joined into one batch)
// and rewrites the blocks of others is stopped at every write and flush: a
// killed writer (everything written before stays), and a power loss with
// the metadata written through (each write not yet durable kept or not,
// whole or block by block). Each variable reads back as the pass before
// left it or with every sample of this pass, values equal to the input;
// writing goes on behind what the file kept after the next start.
TEST_P(VarReloadTest, AStopAtAnyWriteOfAPassWithNewBlocksLeavesEachVariableOldOrNew) {
    if (disk.Real()) GTEST_SKIP() << "the stop is the in-memory disk's";
    const uint32_t t0 = At(2024, 3, 1, 100);
    constexpr int kVars = 10;
    constexpr int kFilling = 6;  // variables 0..5 fill their block before the pass
    auto value = [](int var, uint32_t i) { return var * 100.0 + i * 0.5; };
    auto name = [](int k) {
        const std::string n = "N" + std::to_string(k);
        return std::u16string(n.begin(), n.end());
    };
    auto flush = [](std::vector<VAR*>& vars) {
        {
            kelda::DataLock data;
            for (VAR* v : vars)
                v->FlushToDatbuf();
        }
        Drain();
    };
    struct ModeKept {
        int32_t mode = kelda::FlushMode();
        ~ModeKept() { kelda::SetFlushMode(mode); }
    } kept;
    int finished = 0, stopped = 0, mixed = 0;
    for (const bool killed : {true, false}) {
        kelda::SetFlushMode(killed ? kelda::kFlushStandard : kelda::kFlushFat);
        for (int64_t cut = 0; cut < 36; ++cut) {
            SCOPED_TRACE(::testing::Message()
                         << (killed ? "killed" : "power loss") << " at " << cut);
            const std::string group = "Stop" + std::to_string(killed) + "_" + std::to_string(cut);
            std::vector<VAR*> vars;
            kelda::GrpRaw* g = Group(group, 2);
            for (int k = 0; k < kVars; ++k)
                vars.push_back(Plain(g, name(k)));
            std::vector<uint32_t> stored(kVars, 0);
            for (; stored[0] < 3; ++stored[0])
                for (int k = 0; k < kVars; ++k)
                    ASSERT_EQ(Store(vars[k], t0 + stored[0], value(k, stored[0])), 0);
            for (int k = 1; k < kVars; ++k)
                stored[k] = stored[0];
            flush(vars);
            // The filling variables go on until their block is full and
            // written; the next sample starts a block the file does not hold.
            for (int k = 0; k < kFilling; ++k) {
                while (!vars[k]->HasWaitingBuffers()) {
                    ASSERT_EQ(Store(vars[k], t0 + stored[k], value(k, stored[k])), 0);
                    ++stored[k];
                }
            }
            Drain();
            std::vector<size_t> before(kVars);
            for (int k = 0; k < kVars; ++k)
                before[k] = Samples(ReadFile(vars[k], t0)).size();
            // The pass under test: every variable a few samples more, then
            // the flushes (new blocks and rewrites).
            for (int k = 0; k < kVars; ++k) {
                for (uint32_t end = stored[k] + 3; stored[k] < end; ++stored[k])
                    ASSERT_EQ(Store(vars[k], t0 + stored[k], value(k, stored[k])), 0);
            }
            disk.TrackDurability(true);
            disk.CutPowerAfter(cut);
            flush(vars);
            const bool done = !disk.PowerIsOff();
            disk.CutPowerAfter(-1);
            disk.PowerLoss(static_cast<uint64_t>(cut), killed ? 1.0 : 0.5, !killed && cut % 2 == 1);
            disk.TrackDurability(false);
            Restart();

            g = Group(group, 2);
            vars.clear();
            int news = 0;
            for (int k = 0; k < kVars; ++k) {
                vars.push_back(Plain(g, name(k)));
                const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
                ASSERT_TRUE(got.size() == before[k] || got.size() == stored[k])
                    << k << ": " << got.size() << " of " << before[k] << " or " << stored[k];
                if (done) {
                    ASSERT_EQ(got.size(), stored[k]) << k;
                }
                news += got.size() == stored[k] ? 1 : 0;
                for (uint32_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].time, t0 + i) << k;
                    ASSERT_EQ(got[i].value, value(k, i)) << k << " " << i;
                }
            }
            finished += done ? 1 : 0;
            stopped += done ? 0 : 1;
            mixed += news > 0 && news < kVars ? 1 : 0;
            // Writing goes on behind what the file kept.
            const uint32_t later = 1000;
            for (int k = 0; k < kVars; ++k)
                ASSERT_EQ(Store(vars[k], t0 + later, value(k, later)), 0);
            flush(vars);
            for (int k = 0; k < kVars; ++k) {
                const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back().time, t0 + later) << k;
                EXPECT_EQ(got.back().value, value(k, later)) << k;
            }
            Restart();
        }
    }
    // Stops came inside the pass, some leaving part of the variables new, and
    // the last cuts came after it.
    EXPECT_GT(finished, 0);
    EXPECT_GT(stopped, 0);
    EXPECT_GT(mixed, 0);
}

// A disk that returns errors for longer than a buffer's retries: the full
// buffers wait in memory, within its bound, and once the writes succeed
// again every sample reaches the file in time order.
TEST_P(VarReloadTest, FullBuffersOfAFailingDiskWaitWithinTheMemoryBound) {
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<VAR*> vars = Written("Ride", 4, t0);
    FailIo(true, false);
    const std::vector<uint32_t> stored = StoreUntilQueued(vars, t0, Queued() + 12);
    for (int i = 0; i < 3 * kelda::FileTask::kMaxFailures; ++i)
        EXPECT_EQ(Drain(), 0);
    EXPECT_EQ(Logged(" dropped"), 0);
    for (VAR* v : vars)
        EXPECT_TRUE(v->HasWaitingBuffers());
    FailIo(false, false);
    for (VAR* v : vars)
        Flush(v);
    ExpectStored(vars, t0, stored, [](size_t, uint32_t i) { return i / 4.0; });
}

// Beyond the bound the oldest buffer of a variable whose write fails goes,
// named with its samples, until the rest fit; what was kept reaches the
// file when the writes succeed again.
TEST_P(VarReloadTest, BeyondTheMemoryBoundTheOldestBuffersGoAndAreNamed) {
    const BacklogMb one(1);
    const int32_t fit = static_cast<int32_t>((1u << 20) / sizeof(kelda::DATBUF));
    const uint32_t t0 = At(2024, 3, 1, 3600);
    const std::vector<VAR*> vars = Written("Bound", 20, t0);
    FailIo(true, false);
    ASSERT_LT(Queued(), fit);
    const std::vector<uint32_t> stored = StoreUntilQueued(vars, t0, fit + 5);
    Drain();
    EXPECT_EQ(Queued(), fit);
    for (int i = 0; i < kelda::FileTask::kMaxFailures + 2; ++i)
        Drain();
    EXPECT_EQ(Queued(), fit);
    ASSERT_EQ(Logged(" dropped"), 5);
    // Of each variable named, its oldest buffer went: the samples from
    // t0 + 1 to the block's end (the sample at t0 was in the file before).
    std::map<size_t, uint32_t> lostTo;
    for (const auto& l : log.LogLines()) {
        if (l.find(" dropped") == std::string::npos) continue;
        for (size_t k = 0; k < vars.size(); ++k) {
            const std::string head = "WriteBuf(" + vars[k]->GetName() + ", " +
                                     kelda::ArcTimeToText(t0 + 1) + ") given up after ";
            if (l.rfind(head, 0) != 0) continue;
            const std::string from = "samples from " + kelda::ArcTimeToText(t0 + 1) + " to ";
            const size_t at = l.find(from);
            ASSERT_NE(at, std::string::npos) << l;
            const std::string to = l.substr(at + from.size(), l.size() - at - from.size() - 8);
            for (uint32_t i = 1; i < stored[k]; ++i) {
                if (kelda::ArcTimeToText(t0 + i) == to) lostTo[k] = i;
            }
            ASSERT_EQ(lostTo.count(k), 1u) << l;
        }
    }
    EXPECT_EQ(lostTo.size(), 5u);
    FailIo(false, false);
    for (VAR* v : vars)
        Flush(v);
    for (size_t k = 0; k < vars.size(); ++k) {
        const std::vector<Read> got = Samples(ReadFile(vars[k], t0));
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < stored[k]; ++i) {
            if (i == 0 || lostTo.count(k) == 0 || i > lostTo[k]) want.push_back(i);
        }
        ASSERT_EQ(got.size(), want.size()) << k;
        for (size_t j = 0; j < want.size(); ++j) {
            ASSERT_EQ(got[j].time, t0 + want[j]) << k;
            ASSERT_EQ(got[j].value, want[j] / 4.0) << k;
        }
    }
}

FILEGRP_ON_BOTH_DISKS(VarReloadTest);

}  // namespace
}  // namespace varwrite_test
