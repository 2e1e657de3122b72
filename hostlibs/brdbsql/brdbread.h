// What both database drivers do alike on top of a connection of their own:
// the read channels (OpenChan mode 1), the listing of a database's archives
// and rows that another driver copies from, and the synchronisation that
// brings one database up to date from another driver's database.
//
// An engine gives a `Reader` (queries on a connection that is not the
// object's writing one); everything else here speaks only the driver
// interface, so any engine copies from any other.
//
// Thread safety: a Reader and a Cursor belong to one thread. SyncBrdb's
// CancelSynchronize, SynchroCopied and SynchroRemaining may be called from
// any thread while SynchronizeFrom runs; the rest is serialised by the
// caller as for any driver object.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/brdbsql/BreakChan.h"
#include "hostlibs/brdbsql/brdbsql.h"
#include "include/brdb.h"

namespace brdbsql {

// Rows travel in windows of this many, never one query per row.
constexpr int32_t kWindow = 1000;

// Read results of the channels.
constexpr int32_t kReadRow = 0, kReadNoRows = 1, kReadNothingBefore = 2,
                  kReadNothingAfter = 3;

// The archives a synchronisation copies.
struct ArcEntry {
    uint32_t handle = 0;
    std::string name;
    uint32_t vt = 0;
    BRDB_ARC_PARS pars;
    std::string parameters;
};

// Queries of one engine on a connection of its own. Every call answers 0,
// 9 (busy or connection lost: try again) or an error (-300).
class Reader {
public:
    virtual ~Reader() = default;
    // False when the connection could not be made.
    virtual bool Ok() const = 0;
    // At most max rows of archive arc: forward, keys from `from` on in
    // ascending order; backward, keys up to `from` in descending order. Only
    // rows whose quality bits (status & 0xC0) reach minQuality.
    virtual int32_t Fetch(uint32_t arc, bool forward, int64_t from, int32_t max,
                          int32_t minQuality, std::vector<Row>* out) = 0;
    // The keys archive arc holds from lo to hi.
    virtual int32_t Keys(uint32_t arc, int64_t lo, int64_t hi, std::vector<int64_t>* out) = 0;
    virtual int32_t Count(uint32_t arc, int64_t* count) = 0;
    // At most max archives with handles above `after`, by handle.
    virtual int32_t Archives(uint32_t after, int32_t max, std::vector<ArcEntry>* out) = 0;
    // The archive of a variable name and kind; *handle 0 when none.
    virtual int32_t FindArchive(const std::string& name, uint32_t kind, uint32_t* handle) = 0;
};

// Live read channels of this library (each holds a connection).
inline std::atomic<int32_t>& LiveChannels() {
    static std::atomic<int32_t> live{0};
    return live;
}

// A read channel on one archive. A seek puts it at a time with nothing read:
// the first next gives the first row at or after the time, the first
// previous and current the last row at or before it; after a row, next and
// previous move strictly past it. A read that finds nothing leaves the
// position where it was.
class Cursor : public BRDB_CHAN {
public:
    Cursor(std::unique_ptr<Reader> reader, uint32_t arc) : reader_(std::move(reader)), arc_(arc) {
        openFailed = reader_ != nullptr && reader_->Ok() ? 0 : 1;
        LiveChannels().fetch_add(1);
    }
    ~Cursor() override { LiveChannels().fetch_sub(1); }

    // 12: at the newest row; 1 when the archive has none.
    int32_t SeekLast() override {
        const int32_t st = Window(false, INT64_MAX, 0);
        if (st != kReadRow) return st == kReadNothingBefore ? kReadNoRows : st;
        return kReadRow;
    }
    // 13: at the time, nothing read; 1 when the archive has no rows.
    int32_t SeekTime(double dt) override {
        at_ = At::kTime;
        t_ = BrdbArchiveSecond(dt);
        win_.clear();
        int32_t st = Empty();
        return st < 0 || st == kBrdbNotNow ? st : (st == 1 ? kReadNoRows : kReadRow);
    }
    // 14: the row at the position (after a seek: the last at or before it).
    int32_t ReadRecord(DBValueRecord* out) override {
        if (at_ == At::kRow) return Give(out);
        if (at_ == At::kNone) return kReadNoRows;
        return Found(Window(false, t_, 0), out);
    }
    // 15
    int32_t ReadNext(DBValueRecord* out) override {
        if (at_ == At::kNone) return kReadNoRows;
        if (at_ == At::kRow && idx_ + 1 < win_.size()) {
            ++idx_;
            return Give(out);
        }
        return Found(Window(true, at_ == At::kRow ? win_[idx_].t + 1 : t_, 0), out);
    }
    // 16
    int32_t ReadPrevious(DBValueRecord* out) override {
        if (at_ == At::kNone) return kReadNoRows;
        if (at_ == At::kRow && idx_ > 0) {
            --idx_;
            return Give(out);
        }
        return Found(Window(false, at_ == At::kRow ? win_[idx_].t - 1 : t_, 0), out);
    }
    // 35: at the last row at or before the time (0: the newest) whose
    // quality bits reach the quality's; the next current read gives it.
    int32_t ReadInterpolated(double dt, uint16_t quality) override {
        const int64_t t = dt == 0.0 ? INT64_MAX : BrdbArchiveSecond(dt);
        return Found(Window(false, t, quality & 0xC0, 1), nullptr);
    }

private:
    enum class At { kNone, kTime, kRow };

    int32_t Give(DBValueRecord* out) {
        if (out != nullptr) *out = win_[idx_].Record();
        return kReadRow;
    }
    int32_t Found(int32_t st, DBValueRecord* out) { return st == kReadRow ? Give(out) : st; }

    // 1 when the archive has no rows at all, 0 when it has.
    int32_t Empty() {
        std::vector<Row> one;
        const int32_t st = reader_->Fetch(arc_, true, INT64_MIN, 1, 0, &one);
        if (st != kBrdbOk) return st;
        return one.empty() ? 1 : 0;
    }

    // Loads the window from `from` in the direction and stands on its first
    // row; when there is none the position stays and the answer says why.
    int32_t Window(bool forward, int64_t from, int32_t quality, int32_t max = kWindow) {
        std::vector<Row> rows;
        const int32_t st = reader_->Fetch(arc_, forward, from, max, quality, &rows);
        if (st != kBrdbOk) return st;
        if (rows.empty()) {
            const int32_t empty = Empty();
            if (empty < 0 || empty == kBrdbNotNow) return empty;
            return empty == 1 ? kReadNoRows : (forward ? kReadNothingAfter : kReadNothingBefore);
        }
        if (!forward) std::reverse(rows.begin(), rows.end());
        win_ = std::move(rows);
        idx_ = forward ? 0 : win_.size() - 1;
        at_ = At::kRow;
        return kReadRow;
    }

    std::unique_ptr<Reader> reader_;
    uint32_t arc_;
    At at_ = At::kNone;
    int64_t t_ = 0;
    std::vector<Row> win_;  // ascending; win_[idx_] is the row at the position
    size_t idx_ = 0;
};

// A driver object that offers its archives to copy (slots 39 to 41) and
// copies from another driver's (slots 31, 36 to 38). The engine gives the
// readers on connections of its own.
class SyncBrdb : public BRDB {
public:
    virtual std::unique_ptr<Reader> NewReader() = 0;
    // One transaction of rows a synchronisation found missing here; an
    // engine may store them by a cheaper way than its BulkStore.
    virtual int32_t StoreCopies(const uint32_t* targets, const DBValueRecord* recs, int32_t n) {
        return BulkStore(targets, recs, n, kBrdbBulkTag);
    }
    // The same transaction sent without waiting for its end, so that the
    // next window is read while the engine stores this one; CopiesStored
    // waits for it and gives its status. The arrays stay unchanged until
    // then, and no other call is made on this object in between. An engine
    // that cannot overlap them stores at once.
    virtual void SendCopies(const uint32_t* targets, const DBValueRecord* recs, int32_t n) {
        sentStatus_ = StoreCopies(targets, recs, n);
    }
    virtual int32_t CopiesStored() { return sentStatus_; }

    int32_t ListArchives(uint32_t after, BRDB_SYNC_ARC* out, int32_t max) override {
        if (out == nullptr || max < 0) return kBrdbError;
        Reader* r = SourceReader();
        std::vector<ArcEntry> arcs;
        const int32_t st = r->Archives(after, max, &arcs);
        if (st != kBrdbOk) return st > 0 ? -st : st;
        for (size_t i = 0; i < arcs.size(); ++i) {
            BRDB_SYNC_ARC& a = out[i];
            a = BRDB_SYNC_ARC{};
            a.handle = arcs[i].handle;
            a.vt = arcs[i].vt;
            Copy(a.name, sizeof a.name, arcs[i].name);
            Copy(a.parameters, sizeof a.parameters, arcs[i].parameters);
            a.pars = arcs[i].pars;
            a.pars.parameters = nullptr;
        }
        return static_cast<int32_t>(arcs.size());
    }
    int32_t CountRows(uint32_t arc, int64_t* count) override {
        if (count == nullptr) return kBrdbError;
        return SourceReader()->Count(arc, count);
    }
    int32_t ReadRows(uint32_t arc, int64_t from, DBValueRecord* out, int32_t max) override {
        if (out == nullptr || max < 0) return kBrdbError;
        std::vector<Row> rows;
        const int32_t st = SourceReader()->Fetch(arc, true, from, max, 0, &rows);
        if (st != kBrdbOk) return st > 0 ? -st : st;
        for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].Record();
        return static_cast<int32_t>(rows.size());
    }

    // Copies the rows this database lacks, by variable name, kind and stamp,
    // in transactions of up to 1000; creates the variables only the source
    // knows through this object's SetVar/SetArc. Deletes no row; a recorded
    // break the copied rows close is deleted. 0, or the
    // status that ended the cycle (a cancel ends it with 0 between
    // transactions).
    int32_t SynchronizeFrom(BRDB* source, uint32_t) override {
        // A cancel that came between cycles ends this one at its first
        // transaction; it is used up once seen.
        copied_.store(0);
        remaining_.store(0);
        if (source == nullptr || source->openFailed != 0 || openFailed != 0) return kBrdbError;
        std::unique_ptr<Reader> mine = NewReader();
        if (!mine->Ok()) return kBrdbNotNow;
        struct Pair {
            uint32_t from, to;
            int64_t interval;
        };
        std::vector<Pair> pairs;
        std::vector<BRDB_SYNC_ARC> page(100);
        uint32_t after = 0;
        int64_t remaining = 0;
        for (;;) {
            const int32_t n = source->ListArchives(after, page.data(), static_cast<int32_t>(page.size()));
            if (n < 0) return n;
            for (int32_t i = 0; i < n; ++i) {
                BRDB_SYNC_ARC& a = page[static_cast<size_t>(i)];
                after = a.handle;
                uint32_t to = 0;
                int32_t st = mine->FindArchive(a.name, a.pars.kind, &to);
                if (st != kBrdbOk) return st;
                if (to == 0) {
                    DbVariant templ;
                    templ.SetInt(static_cast<uint16_t>(a.vt), 0);
                    BRDB_ARC_PARS pars = a.pars;
                    pars.parameters = a.parameters;
                    to = SetArc(SetVar(a.name, &templ, 1), &pars);
                    if (to == 0) return kBrdbError;
                }
                int64_t have = 0, mineHave = 0;
                if ((st = source->CountRows(a.handle, &have)) != kBrdbOk) return st;
                if ((st = mine->Count(to, &mineHave)) != kBrdbOk) return st;
                remaining += std::max<int64_t>(0, have - mineHave);
                pairs.push_back({a.handle, to, a.pars.interval});
            }
            if (n < static_cast<int32_t>(page.size())) break;
        }
        remaining_.store(Clamp(remaining));
        std::vector<DBValueRecord> window(kWindow), missing;
        std::vector<int64_t> keys;
        // One transaction is in flight while the next window is read and
        // matched: the target stores it meanwhile. It is counted once stored.
        struct Flight {
            bool active = false;
            std::vector<uint32_t> targets;
            std::vector<DBValueRecord> recs;
        } flight;
        const auto settle = [&]() -> int32_t {
            if (!flight.active) return kBrdbOk;
            flight.active = false;
            int32_t st = CopiesStored();
            // A busy target takes it again as a transaction of its own.
            if (st == kBrdbNotNow) st = Store(flight.targets, flight.recs);
            if (st != kBrdbOk) return st;
            const int32_t m = static_cast<int32_t>(flight.recs.size());
            copied_.fetch_add(m);
            int32_t left = remaining_.load();
            while (!remaining_.compare_exchange_weak(left, std::max(0, left - m))) {
            }
            return kBrdbOk;
        };
        // The cycle's status once the transaction in flight has ended; a
        // cancel seen while storing it ends the cycle as any cancel does.
        const auto end = [&](int32_t st) {
            const int32_t settled = settle();
            if (st != kBrdbOk) return st;
            return settled == kCancelled ? kBrdbOk : settled;
        };
        for (const Pair& p : pairs) {
            int64_t from = INT64_MIN;
            int64_t copiedLo = INT64_MAX, copiedHi = INT64_MIN;
            for (;;) {
                if (cancel_.exchange(false)) return end(kBrdbOk);
                const int32_t n = source->ReadRows(p.from, from, window.data(), kWindow);
                if (n < 0) return end(n);
                if (n == 0) break;
                const int64_t lo = BrdbArchiveSecond(window[0].Stamp);
                const int64_t hi = BrdbArchiveSecond(window[static_cast<size_t>(n - 1)].Stamp);
                int32_t st = mine->Keys(p.to, lo, hi, &keys);
                if (st != kBrdbOk) return end(st);
                std::sort(keys.begin(), keys.end());
                missing.clear();
                for (int32_t i = 0; i < n; ++i) {
                    const DBValueRecord& r = window[static_cast<size_t>(i)];
                    if (!std::binary_search(keys.begin(), keys.end(), BrdbArchiveSecond(r.Stamp)))
                        missing.push_back(r);
                }
                if ((st = settle()) != kBrdbOk) return st == kCancelled ? kBrdbOk : st;
                if (!missing.empty()) {
                    copiedLo = std::min(copiedLo, BrdbArchiveSecond(missing.front().Stamp));
                    copiedHi = std::max(copiedHi, BrdbArchiveSecond(missing.back().Stamp));
                    flight.targets.assign(missing.size(), p.to);
                    flight.recs.swap(missing);
                    flight.active = true;
                    SendCopies(flight.targets.data(), flight.recs.data(),
                               static_cast<int32_t>(flight.recs.size()));
                }
                if (n < kWindow) break;
                from = hi + 1;
            }
            if (const int32_t st = settle(); st != kBrdbOk) return st == kCancelled ? kBrdbOk : st;
            if (copiedLo <= copiedHi) {
                const int32_t st = RemoveCoveredBreaks(mine.get(), p.to, p.interval, copiedLo, copiedHi);
                if (st != kBrdbOk) return st;
            }
        }
        remaining_.store(0);
        cancel_.store(false);
        return kBrdbOk;
    }
    void CancelSynchronize() override { cancel_.store(true); }
    int32_t SynchroRemaining() override { return remaining_.load(); }
    int32_t SynchroCopied() override { return copied_.load(); }

protected:
    // The engine's break bookkeeping, whose breaks copied rows may close.
    virtual BreakBook* SyncBreakBook() { return nullptr; }

private:
    static constexpr int32_t kCancelled = 1;
    int32_t sentStatus_ = kBrdbOk;  // of the copies stored at once by SendCopies

    // Deletes the breaks of archive arc that rows copied from lo to hi have
    // closed: from the stamp before the break to its end no two stored
    // stamps lie more than one interval apart. A break still partly open
    // stays for the refill.
    int32_t RemoveCoveredBreaks(Reader* mine, uint32_t arc, int64_t interval, int64_t lo, int64_t hi) {
        BreakBook* book = SyncBreakBook();
        if (book == nullptr || interval < 1) return kBrdbOk;
        std::vector<BreakRow> breaks;
        // A break ends on the row after its hole: one ending on the first
        // copied second is closed by it too.
        int32_t st = book->Breaks(arc, lo - 1, &breaks);
        if (st != kBrdbOk) return st;
        std::vector<int64_t> keys;
        for (const BreakRow& b : breaks) {
            if (b.begin > hi) break;  // in order of begin: none further holds a copied row
            if ((st = mine->Keys(arc, b.begin, b.end, &keys)) != kBrdbOk) return st;
            std::sort(keys.begin(), keys.end());
            int64_t last = b.begin - interval;
            bool closed = true;
            for (int64_t k : keys) {
                if (k - last > interval) closed = false;
                last = std::max(last, k);
            }
            if (closed && b.end - last <= interval && (st = book->DeleteBreak(arc, b.id)) != kBrdbOk)
                return st;
        }
        return kBrdbOk;
    }

    static void Copy(char* to, size_t size, const std::string& from) {
        const size_t n = std::min(size - 1, from.size());
        std::memcpy(to, from.data(), n);
        to[n] = 0;
    }
    static int32_t Clamp(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

    // One transaction; a busy database is tried again a few times.
    int32_t Store(const std::vector<uint32_t>& targets, const std::vector<DBValueRecord>& recs) {
        int32_t st = kBrdbNotNow;
        for (int attempt = 0; attempt < 100 && st == kBrdbNotNow; ++attempt) {
            // A cancel gives up a transaction the database keeps refusing.
            if (attempt > 0 && cancel_.exchange(false)) return kCancelled;
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            st = StoreCopies(targets.data(), recs.data(), static_cast<int32_t>(recs.size()));
        }
        return st;
    }

    // The listing side keeps one reader while another driver copies from it.
    Reader* SourceReader() {
        if (sourceReader_ == nullptr || !sourceReader_->Ok()) sourceReader_ = NewReader();
        return sourceReader_.get();
    }

    std::atomic<int32_t> copied_{0};
    std::atomic<int32_t> remaining_{0};
    std::atomic<bool> cancel_{false};
    std::unique_ptr<Reader> sourceReader_;
};

}  // namespace brdbsql

// The count of live read channels, for the tests that watch channels close.
#define BRDBSQL_READ_EXPORTS                                                        \
    extern "C" {                                                                    \
    __attribute__((visibility("default"))) int32_t BrdbLiveChannels(void) {         \
        return brdbsql::LiveChannels().load();                                      \
    }                                                                               \
    }
