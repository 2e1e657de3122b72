// The break bookkeeping of the two database drivers, alike for both engines:
// which stored row records a break, and the channel operations of the gap
// refill over the recorded breaks, the first break time and the horizon.
//
// A row stored more than one interval after the newest stamp of its archive
// records, in the same transaction, a break from that stamp plus one interval
// to the row's stamp, code 0; refilled rows (status 0x0100) record none. The
// walk over the breaks offers them in order of begin; a break that ends at or
// before the horizon is offered with code 2 (pass over it).
//
// Thread safety: BreakBook implementations serialise on their database's
// lock; a channel belongs to the thread that opened it. The walk counters
// are process-wide atomics.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "include/brdb.h"

namespace brdbsql {

constexpr uint16_t kRefilledStatus = 0x0100;

struct BreakRow {
    int64_t id = 0;
    int64_t begin = 0;  // archive seconds
    int64_t end = 0;
    int32_t code = 0;
};

// What a driver keeps of an archive to judge its stored rows.
struct ArcStamps {
    int64_t interval = 0;  // seconds; below 1 records no break
    int64_t newest = 0;    // newest stored stamp, 0 while none
};

// The newest stamp of every archive a driver stores into, with the changes
// of the open transaction kept apart until it commits.
//
// Other driver objects (the synchronisation job's, another process's) store
// into the same tables, so a stamp kept here may lag behind the rows: it is
// never newer than the newest row, and a break it suggests is checked
// against the rows (RaisePending, RaiseCommitted) before it is recorded.
class NewestStamps {
public:
    bool Known(uint32_t arc) const { return committed_.count(arc) != 0; }
    void Set(uint32_t arc, ArcStamps s) { committed_[arc] = s; }
    void Forget(uint32_t arc) {
        committed_.erase(arc);
        pending_.erase(arc);
    }
    // Whether a row would record a break by the stamps kept, before they are
    // checked against the rows. REQUIRES: Known(arc).
    bool Suggests(uint32_t arc, int64_t t, uint16_t status) const {
        if (const auto p = pending_.find(arc); p != pending_.end()) return IsBreak(p->second, t, status);
        const auto c = committed_.find(arc);
        return c != committed_.end() && IsBreak(c->second, t, status);
    }
    // The newest row found in the table by the open transaction (its own
    // rows included): counts once the transaction commits.
    void RaisePending(uint32_t arc, int64_t newest) {
        auto it = pending_.find(arc);
        if (it == pending_.end()) it = pending_.emplace(arc, committed_[arc]).first;
        it->second.newest = std::max(it->second.newest, newest);
    }
    // The newest committed row found in the table, outside a transaction.
    void RaiseCommitted(uint32_t arc, int64_t newest) {
        ArcStamps& s = committed_[arc];
        s.newest = std::max(s.newest, newest);
    }
    // One row of the open transaction; true with *brk when it records a
    // break. REQUIRES: Known(arc).
    bool Store(uint32_t arc, int64_t t, uint16_t status, BreakRow* brk) {
        auto it = pending_.find(arc);
        if (it == pending_.end()) it = pending_.emplace(arc, committed_[arc]).first;
        ArcStamps& s = it->second;
        const bool isBreak = IsBreak(s, t, status);
        if (isBreak) *brk = BreakRow{0, s.newest + s.interval, t, 0};
        s.newest = std::max(s.newest, t);
        return isBreak;
    }
    void Commit() {
        for (const auto& [arc, s] : pending_) committed_[arc] = s;
        pending_.clear();
    }
    void Rollback() { pending_.clear(); }

private:
    static bool IsBreak(const ArcStamps& s, int64_t t, uint16_t status) {
        return s.newest != 0 && s.interval > 0 && (status & kRefilledStatus) == 0 &&
               t - s.newest > s.interval;
    }

    std::unordered_map<uint32_t, ArcStamps> committed_, pending_;
};

// The break operations a driver offers its channels. Every call answers 0,
// 9 when the database is busy, or an error.
class BreakBook {
public:
    virtual ~BreakBook() = default;
    // First break time and horizon as date-times (0.0 when not set).
    virtual int32_t Times(uint32_t arc, double* first, double* horizon) = 0;
    virtual int32_t SetFirst(uint32_t arc, double dt, bool onlyUp) = 0;
    virtual int32_t SetHorizon(uint32_t arc, double dt) = 0;
    // The breaks ending after a second, in order of begin.
    virtual int32_t Breaks(uint32_t arc, int64_t endAfter, std::vector<BreakRow>* out) = 0;
    virtual int32_t DeleteBreak(uint32_t arc, int64_t id) = 0;
};

// Concurrent break walks of this library, for the tests of the refill's
// serialisation: the walks in progress, the most seen at once, and a delay
// inside every walk operation that makes overlaps show.
struct WalkCounters {
    std::atomic<int32_t> now{0};
    std::atomic<int32_t> most{0};
    std::atomic<uint32_t> delayMs{0};
    // Above 0: every walk operation waits (30 s at most) until this many
    // have been in progress at once, so that a test makes them overlap for
    // certain.
    std::atomic<int32_t> holdUntil{0};
    static WalkCounters& Get() {
        static WalkCounters c;
        return c;
    }
};

class WalkScope {
public:
    WalkScope() {
        WalkCounters& c = WalkCounters::Get();
        const int32_t n = c.now.fetch_add(1) + 1;
        int32_t most = c.most.load();
        while (n > most && !c.most.compare_exchange_weak(most, n)) {
        }
        if (const uint32_t d = c.delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        if (c.holdUntil.load() > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (c.most.load() < c.holdUntil.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~WalkScope() { WalkCounters::Get().now.fetch_sub(1); }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
};

// The refill's side of a read channel (Base: the driver's read channel,
// constructed with the database and the archive).
template <class Base, class Db>
class BreakChan : public Base {
public:
    BreakChan(Db* db, BreakBook* book, uint32_t arc) : Base(db, arc), book_(book), arc_(arc) {}

    int32_t SetFirstBreakTime(double dt) override {
        WalkScope walk;
        return book_->SetFirst(arc_, dt, false);
    }
    int32_t FirstBreakTimeUp(double dt) override { return book_->SetFirst(arc_, dt, true); }
    int32_t SetRefillHorizon(double dt) override {
        WalkScope walk;
        return book_->SetHorizon(arc_, dt);
    }
    // 0 while a recorded break ends after the first break time, else 1.
    int32_t GetFirstBreakTime(double* out) override {
        double first = 0, horizon = 0;
        int32_t st = book_->Times(arc_, &first, &horizon);
        if (st != kBrdbOk) return st;
        if (out != nullptr) *out = first;
        std::vector<BreakRow> after;
        st = book_->Breaks(arc_, BrdbArchiveSecond(first), &after);
        if (st != kBrdbOk) return st;
        return after.empty() ? 1 : 0;
    }
    int32_t SeekLast() override {
        WalkScope walk;
        return Base::SeekLast();
    }
    int32_t ReadRecord(DBValueRecord* out) override {
        WalkScope walk;
        return Base::ReadRecord(out);
    }
    int32_t BreakFilled(int32_t id) override { return book_->DeleteBreak(arc_, id); }
    int32_t GetBreakId() override {
        WalkScope walk;
        return pos_ < rows_.size() ? static_cast<int32_t>(rows_[pos_].id) : -1;
    }
    // The walk takes the breaks ending after the time as they stand now.
    int32_t OpenBreaks(double from) override {
        WalkScope walk;
        rows_.clear();
        pos_ = 0;
        double first = 0;
        int32_t st = book_->Times(arc_, &first, &horizon_);
        if (st == kBrdbOk) st = book_->Breaks(arc_, BrdbArchiveSecond(from), &rows_);
        if (st != kBrdbOk) {
            rows_.clear();
            return st;
        }
        return rows_.empty() ? 1 : 0;
    }
    int32_t FirstBreak(double* begin, double* end) override {
        WalkScope walk;
        pos_ = 0;
        return At(begin, end);
    }
    int32_t NextBreak(double* begin, double* end) override {
        WalkScope walk;
        if (pos_ < rows_.size()) ++pos_;
        return At(begin, end);
    }

private:
    int32_t At(double* begin, double* end) {
        if (pos_ >= rows_.size()) return 1;
        const BreakRow& b = rows_[pos_];
        if (begin != nullptr) *begin = BrdbDateTime(b.begin);
        if (end != nullptr) *end = BrdbDateTime(b.end);
        if (horizon_ != 0.0 && b.end <= BrdbArchiveSecond(horizon_)) return 2;
        return b.code;
    }

    BreakBook* book_;
    uint32_t arc_;
    std::vector<BreakRow> rows_;
    size_t pos_ = 0;
    double horizon_ = 0;
};

}  // namespace brdbsql

// The test controls of the walk counters (one use per driver library).
#define BRDBSQL_BREAK_EXPORTS                                                        \
    extern "C" {                                                                     \
    __attribute__((visibility("default"))) void BRDBSQL_SetWalkDelay(uint32_t ms) {  \
        brdbsql::WalkCounters::Get().delayMs.store(ms);                              \
    }                                                                                \
    __attribute__((visibility("default"))) void BRDBSQL_HoldWalksUntil(int32_t n) {  \
        brdbsql::WalkCounters::Get().holdUntil.store(n);                             \
    }                                                                                \
    __attribute__((visibility("default"))) int32_t BRDBSQL_MostWalks(int reset) {    \
        brdbsql::WalkCounters& c = brdbsql::WalkCounters::Get();                     \
        return reset ? c.most.exchange(0) : c.most.load();                           \
    }                                                                                \
    }
