// The merge job of one variable against a fake partner channel: the begin
// check, the reading rules, the stages with their results and messages, and
// the database variant; what it writes is read back from the archive files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MergeFixture.h"
#include "common/Bremtime.h"
#include "variables/DbQueueLink.h"

namespace merge_test {
namespace {

using kelda::MergeArc;

// A database queue that keeps what it is given.
class FakeQueue : public kelda::DbQueueLink {
public:
    int32_t PutNew(uint32_t key, const kelda::DBValueRecord& rec) override {
        keys.push_back(key);
        stamps.push_back(rec.ValueStamp);
        status.push_back(rec.Status);
        puts.fetch_add(1);
        return 0;
    }
    int32_t GetLength() override { return length.load(); }
    std::vector<uint32_t> keys;
    std::vector<double> stamps;
    std::vector<uint16_t> status;
    std::atomic<int32_t> length{0};
    std::atomic<int32_t> puts{0};
};

class MergeArcTest : public MergeFixture {
protected:
    // A group whose database queue is a fake one.
    kelda::GrpRaw* DbGroup(const std::string& name, FakeQueue** queue) {
        kelda::GrpRaw* g = MergeGroup(name);
        *queue = new FakeQueue;
        g->SetDbQueue(kelda::PDBQUEUE::Adopt(*queue));
        return g;
    }
    // A 'B' variable, one record every 10 s, that writes next at kNow - 100;
    // the partner holds five records from there.
    VAR* DbVar(kelda::GRP* g, const std::u16string& name) {
        VAR* v = Make(g, name, 'B', 13, 10, 10, 0.0, varwrite_test::kNoPack);
        EXPECT_NE(v, nullptr);
        if (v == nullptr) return nullptr;
        v->halfStepOffset = 0;
        v->nextWriteTime = kNow - 100;
        for (uint32_t t = kNow - 100; t < kNow - 50; t += 10)
            Partner::Get().Add(v->NameA(), {t, 1.0});
        return v;
    }
};

// Which variables the begin check takes.
TEST_P(MergeArcTest, BeginCheckTable) {
    struct Case {
        const char* name;
        bool replicated;
        bool linkReady;
        bool noMerge;
        char mode;
        uint8_t state;  // of the job after the check
    };
    const Case cases[] = {
        {"NOMERGE", false, true, true, 'W', 0},    // listed under NoMerging
        {"NOLINK", false, false, false, 'W', 0},   // link not ready, not replicated
        {"REPL", true, false, false, 'W', 2},      // replicated: merged without a link
        {"READY", false, true, false, 'W', 2},     // link ready
        {"READONLY", false, true, false, 'R', 0},  // access 'R'
    };
    int merged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelda::GrpRaw* g = MergeGroup(c.name, c.replicated, c.linkReady);
        g->Net()->noMerge = c.noMerge ? 1 : 0;
        VAR* v = nullptr;
        if (c.mode == 'W') {
            v = Var(g, u"V", kNow - 100);
        } else {
            g->SetOption2();
            kelda::ArcVarConfig rec;
            rec.SetName(u"READONLY_V");
            rec.SetKind('D');
            rec.SetInterval(1);
            rec.SetCount(1);
            rec.flags = 13;
            kelda::FileLock lock;
            ASSERT_GE(VAR::CreateVar(&rec, &v, g, 'R'), 0);
            v->Prepare();
        }
        ASSERT_NE(v, nullptr);
        const int notToMerge = Logged("not to merge");
        EXPECT_EQ(v->MergeStart(&owner), c.state != 0);
        MergeArc* job = MergeArc::Of(v);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->State(), c.state);
        if (c.state != 0) {
            ++merged;
            EXPECT_EQ(v->State(), 1);
            EXPECT_EQ(job->Begin(), kNow - 99);
        } else {
            EXPECT_FALSE(job->HasLocalVar());
            EXPECT_EQ(Logged("not to merge"), notToMerge + 1);
        }
        // Refused: handed over at once (writing allowed).
        if (c.state == 0 && c.mode == 'W') {
            EXPECT_EQ(v->State(), kelda::kVarStateWritable);
        }
    }
    EXPECT_EQ(owner.counters.merges.load(), merged);
}

// Partner values whose quality ranks below the group's limit are gaps; the
// gap is written at its start, carrying the time the data came back, then
// the value, marked as merged data.
TEST_P(MergeArcTest, QualitiesBelowTheLimitAreGapsWrittenAtTheirStart) {
    struct Case {
        uint32_t limit;
        uint32_t quality;
        bool gap;
    };
    const Case cases[] = {
        {255, 32, true},    // rank -9 is below "store all"
        {255, 0, false},    // bad is stored when all are
        {192, 0x40, true},  // uncertain below good
        {192, 191, true},
        {192, 192, false},
        {64, 0x40, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << " " << c.quality);
        kelda::GrpRaw* g = MergeGroup("Q" + std::to_string(n++));
        g->SetStoreQuality(c.limit);
        const uint32_t last = kNow - 100;
        VAR* v = Var(g, u"V", last);
        const uint32_t begin = last + 1;
        Partner::Get().Add(v->NameA(), {begin, 1.0});
        Partner::Get().Add(v->NameA(), {begin + 1, 2.0});
        Partner::Get().Add(v->NameA(), {begin + 2, 3.0, c.quality | 0x4000});
        Partner::Get().Add(v->NameA(), {begin + 5, 6.0});
        ASSERT_TRUE(v->MergeStart(&owner));
        EXPECT_EQ(StepUntilDone(v), 0);  // all read, job closed
        Flush(v);
        const std::vector<varwrite_test::Read> got = ReadFile(v, last);
        std::vector<varwrite_test::Read> want = {{last, -1.0, 0xC0, 0},
                                                 {begin, 1.0, 0xC0 | 0x4000 | 0x400, 0},
                                                 {begin + 1, 2.0, 0xC0 | 0x4000 | 0x400, 0}};
        if (c.gap) {
            want.push_back({begin + 2, 0, 0, 2});
        } else {
            want.push_back({begin + 2, 3.0, (c.quality | 0x4000 | 0x400) & 0xFFFF, 0});
        }
        want.push_back({begin + 5, 6.0, 0xC0 | 0x4000 | 0x400, 0});
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got[0].value, -1.0);  // the local sample stays
        for (size_t i = 1; i < want.size(); ++i) {
            EXPECT_EQ(got[i].time, want[i].time) << i;
            EXPECT_EQ(got[i].result, want[i].result) << i;
            if (want[i].result == 0) {
                EXPECT_EQ(got[i].value, want[i].value) << i;
                EXPECT_EQ(got[i].status, want[i].status) << i;
            }
        }
        EXPECT_EQ(owner.counters.records.load(), 4);
        owner.counters.records = 0;
    }
}

// The value in force at the begin is written at the begin; what the local
// archive holds already is not written again.
TEST_P(MergeArcTest, TheValueBeforeTheBeginIsWrittenAtTheBegin) {
    kelda::GrpRaw* g = MergeGroup("B");
    const uint32_t last = kNow - 100;
    VAR* v = Var(g, u"V", last);
    // The partner has the local last sample's time, then a pause over the
    // begin, then a value.
    Partner::Get().Add(v->NameA(), {last - 1, 7.0});
    Partner::Get().Add(v->NameA(), {last, 8.0});
    Partner::Get().Add(v->NameA(), {last + 10, 9.0});
    ASSERT_TRUE(v->MergeStart(&owner));
    EXPECT_EQ(StepUntilDone(v), 0);
    Flush(v);
    const std::vector<varwrite_test::Read> got = Samples(ReadFile(v, last));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, last);
    EXPECT_EQ(got[0].value, -1.0);  // the local sample stays
    EXPECT_EQ(got[1].time, last + 1);
    EXPECT_EQ(got[1].value, 8.0);  // the partner's value at the begin
    EXPECT_EQ(got[2].time, last + 10);
    EXPECT_EQ(got[2].value, 9.0);
    EXPECT_EQ(owner.counters.records.load(), 2);
}

// A partner whose data begin later leaves a gap record at the local end.
TEST_P(MergeArcTest, LaterPartnerDataLeaveAGapAtTheLocalEnd) {
    kelda::GrpRaw* g = MergeGroup("L");
    const uint32_t last = kNow - 100;
    VAR* v = Var(g, u"V", last);
    Partner(v, last + 20, last + 22);
    ASSERT_TRUE(v->MergeStart(&owner));
    EXPECT_EQ(StepUntilDone(v), 0);
    Flush(v);
    const std::vector<varwrite_test::Read> got = ReadFile(v, last);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].time, last + 1);
    EXPECT_EQ(got[1].result, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[2 + i].time, last + 20 + i);
    EXPECT_EQ(owner.counters.records.load(), 4);
}

// A variable kept in local time (here one hour ahead of UTC): the partner's
// records carry their convention in the UTC flag; a UTC record is moved to
// local time, a local one is kept, a gap takes the convention of the value
// before it; every record is written without the UTC flag.
TEST_P(MergeArcTest, ALocalTimeVariableGetsThePartnersTimesInLocalTime) {
    filegrp_test::ScopedZone zone("CET-1");
    kelda::GrpRaw* g = MergeGroup("LT", false, true, 4);
    const uint32_t hour = 3600;
    const uint32_t last = kNow + hour - 100;  // local
    VAR* v = Var(g, u"V", last);
    const uint32_t utc = last + 1 - hour;  // the begin in UTC
    const uint32_t good = 0xC0;
    Partner::Get().Add(v->NameA(), {utc, 1.0, good | 0x4000});
    Partner::Get().Add(v->NameA(), {utc + 1, 2.0, good | 0x4000});
    Partner::Get().Add(v->NameA(), {last + 3, 3.0, good});   // local
    Partner::Get().Add(v->NameA(), {last + 4, 4.0, 0});      // bad: a gap, local
    Partner::Get().Add(v->NameA(), {utc + 5, 7.0, good | 0x4000});
    ASSERT_TRUE(v->MergeStart(&owner));
    EXPECT_EQ(MergeArc::Of(v)->Begin(), last + 1);
    EXPECT_EQ(StepUntilDone(v), 0);
    Flush(v);
    const std::vector<varwrite_test::Read> got = ReadFile(v, last);
    const std::vector<varwrite_test::Read> want = {{last, -1.0, good, 0},
                                                   {last + 1, 1.0, good | 0x400, 0},
                                                   {last + 2, 2.0, good | 0x400, 0},
                                                   {last + 3, 3.0, good | 0x400, 0},
                                                   {last + 4, 0, 0, 2},
                                                   {last + 6, 7.0, good | 0x400, 0}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].time, want[i].time);
        EXPECT_EQ(got[i].result, want[i].result);
        if (want[i].result == 0) {
            EXPECT_EQ(got[i].value, want[i].value);
            EXPECT_EQ(got[i].status, want[i].status);
        }
    }
}

// Two "not ready" answers in a row end the step with 0 and leave the state;
// the partner's silence beyond T1 + 60 s (T1 alone for a replicated group)
// ends it with -1003, logged once; the clock going back moves the base.
TEST_P(MergeArcTest, NotReadyWaitsThenTimesOut) {
    for (bool replicated : {false, true}) {
        SCOPED_TRACE(replicated);
        kelda::GrpRaw* g = MergeGroup(replicated ? "TR" : "TN", replicated);
        VAR* v = Var(g, u"V", kNow - 100);
        Partner(v, kNow - 99, kNow - 95);
        Partner::Get().With(v->NameA(), [](PartnerVar& p) { return p.endless = true; });
        owner.counters.timeoutFlag = 0;
        FakeSecond() = kNow;
        ASSERT_TRUE(v->MergeStart(&owner));
        MergeArc* job = MergeArc::Of(v);
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), 0);
        EXPECT_EQ(job->State(), 4);
        EXPECT_EQ(owner.counters.records.load(), 5);
        EXPECT_EQ(owner.counters.timeoutBase.load(), kNow);
        const uint32_t limit = kNow + 10 + (replicated ? 0 : 60);
        FakeSecond() = limit;
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), 0) << "at the limit";
        FakeSecond() = kNow - 500;
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), 0);
        EXPECT_EQ(owner.counters.timeoutBase.load(), kNow - 500);
        FakeSecond() = kNow - 500 + (limit - kNow) + 1;
        const int before = Logged("Time-out");
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), kelda::kMergeTimeOut);
        EXPECT_EQ(owner.counters.timeoutFlag.load(), 1);
        EXPECT_EQ(Logged("Time-out"), before + 1);
        if (!replicated) {
            EXPECT_EQ(job->State(), 0);
            EXPECT_FALSE(job->HasLocalVar()) << "a failed job of a group not replicated is closed";
            EXPECT_EQ(v->State(), kelda::kVarStateWritable);
            owner.counters.records = 0;
            continue;
        }
        EXPECT_EQ(job->State(), 5);
        v->MergeEnd();
        v->MergeEnd();
        EXPECT_EQ(Logged("Time-out"), before + 1) << "a repeated result is logged once";
        // Data again: "Resuming", once.
        Partner(v, kNow - 94, kNow - 94);
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), 0);
        EXPECT_EQ(Logged("Resuming " + v->GetName() + " data replication"), 1);
        EXPECT_EQ(owner.counters.records.load(), 6);
    }
}

// A channel that goes away ends the stage with -1001, another read error
// with -1002; a channel that cannot be opened gives -1001 at once. Each is
// logged with its reason, the job is closed and the variable handed over.
TEST_P(MergeArcTest, ReadErrorsGiveTheirResults) {
    struct Case {
        const char* name;
        int16_t status;
        bool refuseOpen;
        int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {"GONE", -104, false, kelda::kMergeNoSource, "No source archives for variable"},
        {"BROKEN", -5, false, kelda::kMergeReadError, "Read error"},
        {"NOCHAN", 0, true, kelda::kMergeNoSource, "No source archives for variable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelda::GrpRaw* g = MergeGroup(c.name);
        VAR* v = Var(g, u"V", kNow - 100);
        Partner(v, kNow - 99, kNow - 90);
        Partner::Get().With(v->NameA(), [&](PartnerVar& p) {
            p.refuseOpen = c.refuseOpen;
            p.failAt = c.status != 0 ? kNow - 97 : 0;
            p.failStatus = c.status;
            return 0;
        });
        ASSERT_TRUE(v->MergeStart(&owner));
        MergeArc* job = MergeArc::Of(v);
        const int before = Logged(c.text);
        v->MergeEnd();
        EXPECT_EQ(job->LastResult(), c.result);
        EXPECT_EQ(Logged(c.text), before + 1);
        EXPECT_EQ(job->State(), 0) << "closed";
        EXPECT_EQ(v->State(), kelda::kVarStateWritable) << "handed over";
    }
}

// A partner channel re-linked in the middle of the merge hands the record
// at its position again, or records from before it: each second is stored
// once, with the partner's value, and a gap the replay passes again is not
// written a second time.
TEST_P(MergeArcTest, ARecordHandedAgainIsNotWrittenTwice) {
    struct Case {
        const char* name;
        size_t back;  // records the channel goes back after the re-link
        bool gap;     // the partner holds a gap inside the replayed part
    };
    const Case cases[] = {
        {"SAME", 0, false},
        {"BACK", 3, false},
        {"GAP", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelda::GrpRaw* g = MergeGroup(std::string("R") + c.name);
        const uint32_t last = kNow - 100;
        VAR* v = Var(g, u"V", last);
        const uint32_t begin = last + 1;
        for (uint32_t t = begin; t < begin + 10; ++t) {
            // A bad value is a gap for the group.
            const uint32_t status = c.gap && t == begin + 5 ? 0x4000u : 0xC0u | 0x4000u;
            Partner::Get().Add(v->NameA(), {t, static_cast<double>(t - begin + 1), status});
        }
        Partner::Get().With(v->NameA(), [&](PartnerVar& p) {
            p.replayAt = begin + 6;
            p.replayBack = c.back;
            return 0;
        });
        ASSERT_TRUE(v->MergeStart(&owner));
        EXPECT_EQ(StepUntilDone(v), 0);
        ASSERT_TRUE(Partner::Get().With(v->NameA(), [](PartnerVar& p) { return p.replayed; }));
        Flush(v);
        const std::vector<varwrite_test::Read> got = ReadFile(v, begin);
        std::vector<uint32_t> times, gaps;
        for (const varwrite_test::Read& r : got) {
            if (r.time < begin) continue;
            if (r.result != 0) {
                gaps.push_back(r.time);
                continue;
            }
            times.push_back(r.time);
            EXPECT_EQ(r.value, static_cast<double>(r.time - begin + 1)) << r.time;
        }
        std::vector<uint32_t> want;
        for (uint32_t t = begin; t < begin + 10; ++t) {
            if (!(c.gap && t == begin + 5)) want.push_back(t);
        }
        EXPECT_EQ(times, want);
        EXPECT_EQ(gaps, c.gap ? std::vector<uint32_t>{begin + 5} : std::vector<uint32_t>{});
        const int written = static_cast<int>(want.size()) + (c.gap ? 1 : 0);
        EXPECT_EQ(owner.counters.records.load(), written);
        owner.counters.records = 0;
    }
}

// MergeAbort keeps the job of a replicated group and deletes the others.
TEST_P(MergeArcTest, AbortKeepsOnlyReplicatedJobs) {
    for (bool replicated : {false, true}) {
        kelda::GrpRaw* g = MergeGroup(replicated ? "AR" : "AN", replicated);
        VAR* v = Var(g, u"V", kNow - 100);
        Partner(v, kNow - 99, kNow - 98);
        ASSERT_TRUE(v->MergeStart(&owner));
        StepUntilDone(v);
        v->MergeAbort();
        EXPECT_EQ(v->MergeState(), 2);
        EXPECT_EQ(MergeArc::Of(v) != nullptr, replicated);
    }
}

// The database kinds queue the partner's records under the variable's key,
// hold the partner back while the queue is far over its limit (a stop ends
// that wait), and move the next write to the period boundary after the last
// record; without a queue the result is -1004.
TEST_P(MergeArcTest, DatabaseKindsQueueThePartnersRecords) {
    FakeQueue* queue = nullptr;
    kelda::GrpRaw* g = DbGroup("DB", &queue);
    VAR* v = DbVar(g, u"DB_V");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->MergeStart(&owner));
    v->MergeEnd();
    ASSERT_EQ(queue->keys.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(queue->keys[i], v->DbWord());
        EXPECT_DOUBLE_EQ(queue->stamps[i], kelda::ArcTimeToDateTime(kNow - 100 + 10 * i));
        EXPECT_EQ(queue->status[i] & 0x400, 0x400);
    }
    EXPECT_EQ(owner.counters.records.load(), 5);
    // The last record was at kNow - 60: the next write is the boundary after.
    EXPECT_EQ(v->nextWriteTime, kNow - 50);
    EXPECT_EQ(MergeArc::Of(v)->State(), 0);

    // A channel that hands a record again after a re-link: queued once.
    VAR* r = DbVar(g, u"DB_R");
    ASSERT_NE(r, nullptr);
    Partner::Get().With(r->NameA(), [&](PartnerVar& p) {
        p.replayAt = kNow - 70;
        p.replayBack = 2;
        return 0;
    });
    owner.counters.records = 0;
    queue->keys.clear();
    queue->stamps.clear();
    ASSERT_TRUE(r->MergeStart(&owner));
    r->MergeEnd();
    ASSERT_EQ(queue->stamps.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(queue->stamps[i], kelda::ArcTimeToDateTime(kNow - 100 + 10 * i));
    EXPECT_EQ(owner.counters.records.load(), 5);
    queue->keys.clear();
    queue->stamps.clear();
    queue->puts = 0;

    // Back-pressure: the worker waits while the queue is 1000 over its limit,
    // and a stop ends the wait.
    VAR* w = Make(g, u"DB_W", 'B', 13, 10, 10, 0.0, varwrite_test::kNoPack);
    w->nextWriteTime = kNow - 100;
    Partner::Get().Add(w->NameA(), {kNow - 100, 1.0});
    queue->lengthLimit = 10;
    queue->length = 1011;
    ASSERT_TRUE(w->MergeStart(&owner));
    std::atomic<int32_t> heldBack{-1};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        heldBack = queue->puts.load();
        owner.stop = true;
    });
    w->MergeEnd();  // returns: the stop ends the wait
    stopper.join();
    EXPECT_EQ(heldBack.load(), 0) << "held back until the stop";
    owner.stop = false;

    // Without a queue: -1004.
    kelda::GrpRaw* none = MergeGroup("NODB");
    VAR* n = Make(none, u"N", 'B', 13, 10, 10, 0.0, varwrite_test::kNoPack);
    ASSERT_TRUE(n->MergeStart(&owner));
    const int before = Logged("No databse for variable");
    n->MergeEnd();
    EXPECT_EQ(MergeArc::Of(n)->LastResult(), kelda::kMergeNoDatabase);
    EXPECT_EQ(Logged("No databse for variable"), before + 1);
}

// A network channel answers "not ready" while its open is pending: the
// database kinds wait for the partner as the file kinds do, the job and the
// variable staying in the merge, and queue every record once it answers; a
// partner silent beyond the time-out ends the job with -1003.
TEST_P(MergeArcTest, DatabaseKindsWaitWhileThePartnerIsNotReady) {
    FakeQueue* queue = nullptr;
    kelda::GrpRaw* g = DbGroup("DBW", &queue);
    VAR* v = DbVar(g, u"DBW_V");
    ASSERT_NE(v, nullptr);
    Partner::Get().With(v->NameA(), [](PartnerVar& p) { return p.notReadyFirst = 3; });
    FakeSecond() = kNow;
    owner.counters.timeoutBase = kNow;
    ASSERT_TRUE(v->MergeStart(&owner));
    MergeArc* job = MergeArc::Of(v);
    v->MergeEnd();
    EXPECT_EQ(job->LastResult(), 0);
    EXPECT_EQ(job->State(), 4);
    EXPECT_TRUE(job->HasLocalVar()) << "the job waits for the partner";
    EXPECT_NE(v->State(), kelda::kVarStateWritable) << "not handed over while waiting";
    EXPECT_EQ(queue->puts.load(), 0);
    EXPECT_EQ(StepUntilDone(v), 0);
    EXPECT_EQ(queue->puts.load(), 5);
    EXPECT_EQ(owner.counters.records.load(), 5);
    EXPECT_EQ(v->nextWriteTime, kNow - 50);
    EXPECT_EQ(v->State(), kelda::kVarStateWritable);

    // Silent for good: the time-out ends it, handed over and closed.
    VAR* s = DbVar(g, u"DBW_S");
    ASSERT_NE(s, nullptr);
    Partner::Get().With(s->NameA(), [](PartnerVar& p) { return p.silent = true; });
    ASSERT_TRUE(s->MergeStart(&owner));
    job = MergeArc::Of(s);
    s->MergeEnd();
    EXPECT_EQ(job->LastResult(), 0);
    EXPECT_TRUE(job->HasLocalVar());
    FakeSecond() = kNow + 10 + 60 + 1;
    s->MergeEnd();
    EXPECT_EQ(job->LastResult(), kelda::kMergeTimeOut);
    EXPECT_FALSE(job->HasLocalVar());
    EXPECT_EQ(s->State(), kelda::kVarStateWritable);
}

// A database kind has no block to reload at a start: its set-up finds its
// last row, and the merge begins at the period after it (not at 0, where the
// partner would hand only its newest row).
TEST_P(MergeArcTest, ADatabaseKindBeginsAfterItsLastRow) {
    FakeQueue* queue = nullptr;
    kelda::GrpRaw* g = DbGroup("DBB", &queue);
    VAR* v = DbVar(g, u"DBB_V");
    ASSERT_NE(v, nullptr);
    v->nextWriteTime = 0;
    {
        kelda::DataLock data;
        v->UpdateBlockState(kNow - 80);
    }
    ASSERT_TRUE(v->MergeStart(&owner));
    EXPECT_EQ(MergeArc::Of(v)->Begin(), kNow - 70);
}

FILEGRP_ON_BOTH_DISKS(MergeArcTest);

}  // namespace
}  // namespace merge_test
