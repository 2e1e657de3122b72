// Shared set-up of the merge tests: the write-path fixture's groups and
// variables on both disks, a partner archive played by fake channels (each
// variable's partner records by name, with scripted "not ready" answers and
// errors), a fake worker that owns the jobs, and a clock the tests move.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../variables/VarWriteFixture.h"
#include "engine/Settings.h"
#include "engine/Libstart.h"
#include "network/MergeArc.h"
#include "network/MergeArchives.h"
#include "storage/KelEnv.h"
#include "platform/CodePage.h"

namespace merge_test {

using kelda::DataRec;
using kelda::VAR;

// One record the partner holds.
struct PartnerRec {
    uint32_t time;
    double value;
    uint32_t status = 0xC0 | 0x4000;  // good, UTC
};

// The partner of one variable: its records and what its channel answers.
struct PartnerVar {
    std::vector<PartnerRec> recs;
    // A read that would deliver a record at failAt or later answers
    // failStatus instead (0: never).
    uint32_t failAt = 0;
    int16_t failStatus = 0;
    // Past the last record: 9 ("not ready", more may come) instead of 3.
    bool endless = false;
    // Answers 9 for every read while set.
    bool silent = false;
    // Answers 9 to this many reads first (an open still pending).
    int notReadyFirst = 0;
    // A channel re-linked after the record at replayAt: the next read hands
    // that record again (replayBack 0) or goes back further, once.
    uint32_t replayAt = 0;
    size_t replayBack = 0;
    bool replayed = false;
    bool refuseOpen = false;
    int opened = 0;
    int closed = 0;
};

// Every partner variable by name; the fake channels read it under the lock,
// so a test may add records while workers read.
class Partner {
public:
    static Partner& Get() {
        static Partner p;
        return p;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock);
        vars.clear();
    }
    void Add(const std::string& name, const PartnerRec& r) {
        std::lock_guard<std::mutex> g(lock);
        vars[name].recs.push_back(r);
    }
    template <class F>
    auto With(const std::string& name, F f) {
        std::lock_guard<std::mutex> g(lock);
        return f(vars[name]);
    }
    std::mutex lock;
    std::map<std::string, PartnerVar> vars;
};

// A fake network channel on the partner's copy of the variable.
class FakeSource : public kelda::MergeSource {
public:
    bool Open(VAR* var) override {
        name_ = var->NameA();
        return Partner::Get().With(name_, [&](PartnerVar& p) {
            if (p.refuseOpen) return false;
            ++p.opened;
            open_ = true;
            type_ = var->ValueType();
            return true;
        });
    }
    bool Valid() const override { return open_; }
    void SetConvention(uint8_t) override {}
    int16_t Seek(uint32_t time) override {
        return Partner::Get().With(name_, [&](PartnerVar& p) {
            // At the last record not after the time (the first when none).
            pos_ = 0;
            while (pos_ + 1 < p.recs.size() && p.recs[pos_ + 1].time <= time) ++pos_;
            return int16_t{0};
        });
    }
    int16_t Read(bool next, DataRec* rec) override {
        return Partner::Get().With(name_, [&](PartnerVar& p) -> int16_t {
            if (p.silent) return 9;
            if (p.notReadyFirst > 0) {
                --p.notReadyFirst;
                return 9;
            }
            size_t at = pos_;
            if (next && started_) {
                if (p.replayAt != 0 && !p.replayed && p.recs[pos_].time == p.replayAt) {
                    p.replayed = true;
                    at = pos_ >= p.replayBack ? pos_ - p.replayBack : 0;
                } else {
                    ++at;
                }
            }
            if (at >= p.recs.size()) return p.endless ? 9 : 3;
            if (p.failAt != 0 && p.recs[at].time >= p.failAt) return p.failStatus;
            pos_ = at;
            started_ = true;
            const PartnerRec& r = p.recs[at];
            rec->time = r.time;
            rec->type = type_;
            type_->FromDouble(&rec->value, r.value);
            rec->status = r.status;
            return 0;
        });
    }
    int16_t ReadDb(DataRec* rec) override {
        const int16_t r = Read(true, rec);
        return r == 3 ? 1 : r;
    }
    void Close() override {
        Partner::Get().With(name_, [&](PartnerVar& p) { return ++p.closed; });
        open_ = false;
    }

private:
    std::string name_;
    const kelda::KeldaTypeClass* type_ = kelda::KeldaTypeClass::TypeOf(13);
    size_t pos_ = 0;
    bool started_ = false;
    bool open_ = false;
};

inline std::unique_ptr<kelda::MergeSource> MakeFakeSource() {
    return std::make_unique<FakeSource>();
}

// The merge clock the tests move.
inline std::atomic<uint32_t>& FakeSecond() {
    static std::atomic<uint32_t> s{0};
    return s;
}
inline std::atomic<uint32_t>& FakeTick() {
    static std::atomic<uint32_t> t{1};
    return t;
}
inline uint32_t FakeSecondFn() {
    return FakeSecond().load();
}
inline uint32_t FakeTickFn() {
    return FakeTick().load();
}

// A worker as the job sees it.
class FakeOwner : public kelda::MergeOwner {
public:
    kelda::MergeCounters& Counters() override { return counters; }
    bool StopAsked() const override { return stop.load(); }
    void ClearIdle() override { idle = false; }
    bool NewSecond() override { return true; }

    kelda::MergeCounters counters;
    std::atomic<bool> stop{false};
    bool idle = true;
};

class MergeFixture : public varwrite_test::VarWriteFixture {
protected:
    MergeFixture() {
        savedFactory_ = kelda::SetMergeArcFactory(&kelda::MakeMergeArc);
        kelda::SetMergeSourceFactory(&MakeFakeSource);
        kelda::SetMergeClock(&FakeSecondFn, &FakeTickFn);
        FakeSecond() = kNow;
        SetClock(kNow);
        Partner::Get().Clear();
        kelda::Settings().merge_diag.Set(1);
        kelda::Settings().server_profile_max.Set(10);
    }
    void TearDown() override {
        kelda::Settings().merge_diag.Set(0);
        kelda::SetMergeSourceFactory(nullptr);
        kelda::SetMergeClock(nullptr, nullptr);
        kelda::SetMergeArcFactory(savedFactory_);
        VarWriteFixture::TearDown();
    }

    // A merge group: written here, its partner's link ready unless said;
    // its variables' times in UTC unless said.
    kelda::GrpRaw* MergeGroup(const std::string& name, bool replicated = false,
                              bool linkReady = true, uint8_t useTime = 8) {
        kelda::GrpRaw* g = Group(name, 2, 'D', useTime);
        g->Net()->replicated = replicated ? 1 : 0;
        g->Net()->linkState = linkReady ? 6 : 0;
        g->Net()->AddNameList("PARTNER");
        g->SetStoreQuality(192);
        return g;
    }
    // A double variable, one sample a second, stored locally up to last;
    // its name is the group's name, '_' and the name given (names are
    // unique across the groups).
    VAR* Var(kelda::GRP* g, const std::u16string& name, uint32_t last = 0) {
        VAR* v = Make(g, platform::Utf8ToUtf16(g->NameA() + "_") + name, 'D', 13, 1, 1,
                      0.0, varwrite_test::kNoPack);
        v->halfStepOffset = 0;
        if (last != 0) {
            EXPECT_EQ(Store(v, last, -1.0), 0);
            // Where the start's reload of the last block leaves it.
            v->nextWriteTime = v->NextWriteAfter(last);
        }
        return v;
    }
    static void Partner(VAR* v, uint32_t from, uint32_t to, uint32_t status = 0xC0 | 0x4000) {
        for (uint32_t t = from; t <= to; ++t)
            Partner::Get().Add(v->NameA(), {t, static_cast<double>(t % 1000), status});
    }
    // The job's steps until it leaves states 2 to 4, at most n.
    static uint8_t StepUntilDone(VAR* v, int n = 20) {
        kelda::MergeArc* job = kelda::MergeArc::Of(v);
        for (int i = 0; i < n && job != nullptr && job->HasLocalVar(); ++i) {
            v->MergeEnd();
            if (job->State() == 0 || job->State() > 4 || job->LastResult() != 0) break;
        }
        return job != nullptr ? job->State() : 0;
    }

    const uint32_t kNow = At(2024, 3, 1, 12 * 3600);
    FakeOwner owner;

private:
    kelda::MergeArcFactory savedFactory_ = nullptr;
};

// The same for the tests that run the manager and its workers: no start
// pause, and the workers' back-off and period waits on the real tick.
class ManagerFixture : public MergeFixture {
protected:
    ManagerFixture() {
        kelda::MergeArchives::SetStartPause(0);
        kelda::SetMergeClock(&FakeSecondFn, nullptr);
    }
    void TearDown() override {
        kelda::MergeArchives::SetCpuCount(0);
        kelda::MergeArchives::SetStartPause(1000);
        kelda::SetStopPhase(0);
        kelda::EnterMergePhase(0);
        MergeFixture::TearDown();
    }
};

}  // namespace merge_test
