// Reads one variable back through the exported interface and sums it up:
// the number of samples, the first and last time, minimum, mean and maximum
// (over the records with result 0 only: gap records carry the value 0) and a
// one-line sparkline of the values over time. Uses nothing but kelda.h, as
// any host would; a host that loads the library at run time hands in the
// record-block read it found there.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/kelda.h"

namespace kelda_host {

struct ReadSummary {
    int32_t result = 0;     // the last read result (3 at the end of data), or an error
    uint64_t samples = 0;   // records with result 0
    uint64_t gaps = 0;      // gap records
    uint32_t first = 0, last = 0;
    double min = 0, max = 0, mean = 0;
    std::string sparkline;  // UTF-8, one character per column
};

// Archive times count seconds from 1980-01-01.
inline std::string ArchiveTimeText(uint32_t t) {
    const time_t unix = static_cast<time_t>(t) + 315532800;
    struct tm parts {};
    gmtime_r(&unix, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

using ReadRecs64Fn = int32_t (*)(KELDA_CHAN, KELDA_REC64*, int32_t, uint32_t*, uint32_t, uint32_t);

// What a summary reads: from begin (1, the earliest time: the read walks on
// to the first file) to end (0: no end), and where every record read goes.
struct ReadRange {
    uint32_t begin = 1;
    uint32_t end = 0;
    // Called with every record the read returned, gap records included.
    std::function<void(const KELDA_REC64&)> sink;
    // A read answering 9 ("Data not ready yet", a remote channel waiting for
    // its server) is repeated after a short pause for at most this long
    // without a record coming.
    uint32_t notReadyMs = 20000;
    // Asked after every read: true ends the range where it is (a host told
    // to stop).
    std::function<bool()> stop;
};

// One read of a record source: up to max records into the buffer, their
// number into *count; the result as KELDA_READRECS64 gives it (12: more to
// read, 9: not ready yet, anything else ends the range).
using RecordSource = std::function<int32_t(KELDA_REC64* records, int32_t max, uint32_t* count)>;

// The range through KELDA_READRECS64 in blocks of up to max records: the
// first call positions the channel, the next ones go on from there.
inline RecordSource RecsSource(ReadRecs64Fn readRecs, KELDA_CHAN chan, uint32_t begin, uint32_t end) {
    return [=, first = true](KELDA_REC64* records, int32_t max, uint32_t* count) mutable {
        const int32_t r = readRecs(chan, records, max, count, first ? begin : 0, end);
        first = false;
        return r;
    };
}

// Where a reader that reads on stands: the last record it handed out.
// Records come in time order and, within one second, a value before the
// gap mark stored after it: a writer that stops stores its last value and
// the mark in the same second, and a reader may meet the end of the data
// between the two.
struct FollowMark {
    uint32_t time = 0;
    // Of the last record: 0 a value, 1 a gap mark; 2 every record of the
    // second counts as had (a mark made from a time alone).
    int rank = 2;

    FollowMark() = default;
    explicit FollowMark(uint32_t t) : time(t) {}

    static int Rank(const KELDA_REC64& r) { return r.result == KELDA_RES_OK ? 0 : 1; }
    // A record after the mark: one not handed out yet.
    bool Before(const KELDA_REC64& r) const {
        return r.time > time || (r.time == time && Rank(r) > rank);
    }
    void Take(const KELDA_REC64& r) {
        time = r.time;
        rank = Rank(r);
    }
};

// Reads on after the range, whose last record handed out is `last`,
// through KELDA_READRECS64: the end of the data stays until a seek, so a
// call after it begins again at the last record's second. A read with a
// begin time starts with the last record at or before it, and a call goes on
// past records it had: only records after the mark are kept, so each comes
// once and a call that found nothing new counts none. Seeking past the
// second would begin with the second's last record, the gap mark after a
// value that was never handed out.
inline RecordSource RecsFollowSource(ReadRecs64Fn readRecs, KELDA_CHAN chan, FollowMark last) {
    return [=, ended = false](KELDA_REC64* records, int32_t max, uint32_t* count) mutable {
        const int32_t r =
            readRecs(chan, records, max, count, ended ? std::max<uint32_t>(last.time, 1) : 0, 0);
        uint32_t kept = 0;
        for (uint32_t i = 0; i < *count; ++i) {
            if (!last.Before(records[i])) continue;
            records[kept++] = records[i];
            last.Take(records[i]);
        }
        *count = kept;
        ended = r == KELDA_RES_AFTER_END;
        return r;
    };
}

// The same after a range whose records up to `last` were all handed out.
inline RecordSource RecsFollowSource(ReadRecs64Fn readRecs, KELDA_CHAN chan, uint32_t last) {
    return RecsFollowSource(readRecs, chan, FollowMark(last));
}

// Milliseconds of the steady clock.
inline uint64_t SteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A follow's source that, once it has caught up with the data (the end of
// the data, 3), asks again no sooner than paceMs after its last call and
// answers 3 without a record meanwhile. A follow through KELDA_READRECS64
// begins each call after the end with a read from a time, which on a
// network channel is a question to the server (and a subscription question
// after its answer): polled every few milliseconds, that is tens of
// questions a second for seconds that the server archives, and sends to
// its subscribers, once a second. Any other result (more data, not ready)
// calls the source again at once. now: milliseconds of a steady clock.
inline RecordSource PacedFollow(RecordSource source, uint32_t paceMs,
                                std::function<uint64_t()> now = SteadyMs) {
    return [=, caughtUp = false, asked = uint64_t{0}](KELDA_REC64* records, int32_t max,
                                                      uint32_t* count) mutable -> int32_t {
        *count = 0;
        const uint64_t t = now();
        if (caughtUp && t - asked < paceMs) return KELDA_RES_AFTER_END;
        asked = t;
        const int32_t r = source(records, max, count);
        caughtUp = r == KELDA_RES_AFTER_END;
        return r;
    };
}

using Read64Fn = int16_t (*)(KELDA_CHAN, int16_t, double*, uint32_t*, uint16_t*);
using SeekFn = int16_t (*)(KELDA_CHAN, uint32_t, int16_t);
using ReadAtFn = int16_t (*)(KELDA_CHAN, uint32_t, float*, uint16_t*);

// The range one record at a time: KELDA_SEEK to begin, the record at the
// position, then each next one through KELDA_READ64, as the merge walks a
// channel. A record after end is held back for the next call once the end
// is lifted (SetEnd(0): read on as records come). The end of the data stays
// for reads of the next record until a read in another mode, so after it
// each call reads at the position first and goes on from there. The record
// at the position is the last one stored at or before it, which can be
// earlier than the last one handed out (the live block's value held to its
// last time, a value held a period before a later record: records the
// channel makes, not stored): until the walk is past the last record handed
// out, records up to it are dropped (FollowMark: a value of its second
// before it, the gap mark after it is new).
class Read64Reader {
public:
    Read64Reader(Read64Fn read, SeekFn seek, KELDA_CHAN chan, uint32_t begin, uint32_t end)
        : read_(read), seek_(seek), chan_(chan), begin_(begin), end_(end) {}

    void SetEnd(uint32_t end) { end_ = end; }

    int32_t Next(KELDA_REC64* records, int32_t max, uint32_t* count) {
        *count = 0;
        if (!seeked_) {
            const int16_t r = seek_(chan_, begin_, KELDA_SEEK_ABSOLUTE);
            if (r < 0) return r;
            seeked_ = true;
        }
        while (static_cast<int32_t>(*count) < max) {
            KELDA_REC64 rec{};
            if (held_) {
                if (end_ != 0 && heldRec_.time > end_) return KELDA_RES_AFTER_END;
                rec = heldRec_;
                held_ = false;
            } else {
                double value = 0;
                uint32_t time = 0;
                uint16_t status = 0;
                const int16_t op = operation_;
                const int16_t r = read_(chan_, op, &value, &time, &status);
                if (r == KELDA_RES_NOT_READY) return *count > 0 ? KELDA_RES_MORE_DATA : r;
                if (r != KELDA_RES_OK && r != KELDA_RES_GAP) {
                    // Nothing at the position itself: the walk goes on forward.
                    if (op == KELDA_READ_AT_POSITION && r != KELDA_RES_AFTER_END) {
                        operation_ = KELDA_READ_NEXT;
                        continue;
                    }
                    if (r == KELDA_RES_AFTER_END) {
                        operation_ = KELDA_READ_AT_POSITION;
                        resuming_ = any_;
                    }
                    return r;
                }
                operation_ = KELDA_READ_NEXT;
                rec.time = time;
                rec.status = status;
                rec.result = static_cast<uint16_t>(r);
                rec.value = value;
                // Back over records handed out before.
                if (resuming_ && !last_.Before(rec)) continue;
                resuming_ = false;
                any_ = true;
                last_.Take(rec);
                if (end_ != 0 && time > end_) {
                    held_ = true;
                    heldRec_ = rec;
                    return KELDA_RES_AFTER_END;
                }
            }
            records[(*count)++] = rec;
        }
        return KELDA_RES_MORE_DATA;
    }

private:
    Read64Fn read_;
    SeekFn seek_;
    KELDA_CHAN chan_;
    uint32_t begin_, end_;
    bool seeked_ = false;
    int16_t operation_ = KELDA_READ_AT_POSITION;
    bool held_ = false;
    KELDA_REC64 heldRec_{};
    bool any_ = false;
    FollowMark last_;        // the last record read
    bool resuming_ = false;  // reading on after the end of the data
};

// The range backwards, one record at a time: KELDA_SEEK to end, the record
// at the position (the last at or before end), then each one before it
// through KELDA_READ64, down to the first at or before begin, whose value
// holds at begin. The records come newest first.
inline RecordSource Read64BackSource(Read64Fn read, SeekFn seek, KELDA_CHAN chan, uint32_t begin,
                                     uint32_t end) {
    return [=, seeked = false, operation = int16_t{KELDA_READ_AT_POSITION}, done = false](
               KELDA_REC64* records, int32_t max, uint32_t* count) mutable -> int32_t {
        *count = 0;
        if (!seeked) {
            const int16_t r = seek(chan, end, KELDA_SEEK_ABSOLUTE);
            if (r < 0) return r;
            seeked = true;
        }
        while (!done && static_cast<int32_t>(*count) < max) {
            double value = 0;
            uint32_t time = 0;
            uint16_t status = 0;
            const int16_t r = read(chan, operation, &value, &time, &status);
            if (r == KELDA_RES_NOT_READY) return *count > 0 ? KELDA_RES_MORE_DATA : r;
            if (r != KELDA_RES_OK && r != KELDA_RES_GAP) return r;
            operation = KELDA_READ_PREVIOUS;
            KELDA_REC64& rec = records[(*count)++];
            rec.time = time;
            rec.status = status;
            rec.result = static_cast<uint16_t>(r);
            rec.value = value;
            done = r == KELDA_RES_OK && time <= begin;
        }
        return done ? KELDA_RES_BEFORE_BEGIN : KELDA_RES_MORE_DATA;
    };
}

// The value at every second from begin to end through KELDA_READ_AT: a record
// of the second asked, the value and status given and the call's result.
inline RecordSource ReadAtSource(ReadAtFn readAt, KELDA_CHAN chan, uint32_t begin, uint32_t end) {
    return [=, t = begin](KELDA_REC64* records, int32_t max, uint32_t* count) mutable -> int32_t {
        *count = 0;
        while (static_cast<int32_t>(*count) < max) {
            if (t > end || t == 0) return KELDA_RES_AFTER_END;
            float value = 0;
            uint16_t status = 0;
            const int16_t r = readAt(chan, t, &value, &status);
            if (r == KELDA_RES_NOT_READY) return *count > 0 ? KELDA_RES_MORE_DATA : r;
            if (r < 0) return r;
            KELDA_REC64& rec = records[(*count)++];
            rec.time = t++;
            rec.status = status;
            rec.result = static_cast<uint16_t>(r);
            rec.value = value;
        }
        return KELDA_RES_MORE_DATA;
    };
}

// Reads every record of the source in blocks of 10,000 records; the
// sparkline has `width` columns.
inline ReadSummary Summarize(const RecordSource& source, int width, const ReadRange& range) {
    ReadSummary s;
    std::vector<KELDA_REC64> buf(10001);
    std::vector<std::pair<uint32_t, double>> points;
    double sum = 0;
    auto last_record = std::chrono::steady_clock::now();
    for (int calls = 0; calls < 1000000; ++calls) {
        uint32_t n = 0;
        s.result = source(buf.data(), 10000, &n);
        const auto now = std::chrono::steady_clock::now();
        if (n > 0) last_record = now;
        // A read that ran out of its time without a record answers 9, or 12
        // ("more data": the channel is still waiting); either way nothing came.
        if ((s.result == 9 || s.result == 12) && n == 0) {
            if (now - last_record >= std::chrono::milliseconds(range.notReadyMs)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (uint32_t i = 0; i < n; ++i) {
            const KELDA_REC64& r = buf[i];
            if (range.sink) range.sink(r);
            if (r.result != 0) {
                ++s.gaps;
                continue;
            }
            if (s.samples == 0) {
                s.first = s.last = r.time;
                s.min = s.max = r.value;
            }
            // The earliest and latest, whichever way the source reads.
            s.first = std::min(s.first, r.time);
            s.last = std::max(s.last, r.time);
            s.min = std::fmin(s.min, r.value);
            s.max = std::fmax(s.max, r.value);
            sum += r.value;
            ++s.samples;
            points.emplace_back(r.time, r.value);
        }
        if (s.result != 12 && s.result != 9) break;
        if (range.stop && range.stop()) break;
    }
    if (s.samples == 0) return s;
    s.mean = sum / static_cast<double>(s.samples);
    // Each column shows the mean of the samples of its time slice.
    std::vector<double> colSum(static_cast<size_t>(width), 0.0);
    std::vector<uint64_t> colCount(static_cast<size_t>(width), 0);
    const double span = static_cast<double>(s.last - s.first) + 1.0;
    for (const auto& p : points) {
        auto col = static_cast<size_t>((p.first - s.first) / span * width);
        if (col >= static_cast<size_t>(width)) col = static_cast<size_t>(width) - 1;
        colSum[col] += p.second;
        ++colCount[col];
    }
    static const char* const kBars[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
    for (int c = 0; c < width; ++c) {
        if (colCount[static_cast<size_t>(c)] == 0) {
            s.sparkline += ' ';
            continue;
        }
        const double v = colSum[static_cast<size_t>(c)] / static_cast<double>(colCount[static_cast<size_t>(c)]);
        int level = s.max > s.min ? static_cast<int>((v - s.min) / (s.max - s.min) * 7.0 + 0.5) : 3;
        level = level < 0 ? 0 : level > 7 ? 7 : level;
        s.sparkline += kBars[level];
    }
    return s;
}

// Every record of the channel in the range through KELDA_READRECS64.
inline ReadSummary Summarize(ReadRecs64Fn readRecs, KELDA_CHAN chan, int width = 60,
                             const ReadRange& range = {}) {
    return Summarize(RecsSource(readRecs, chan, range.begin, range.end), width, range);
}

// One line per variable.
inline std::string SummaryLine(const std::string& name, const ReadSummary& s) {
    char text[256];
    if (s.samples == 0) {
        std::snprintf(text, sizeof text, "%-24s no samples (result %d)", name.c_str(),
                      static_cast<int>(s.result));
        return text;
    }
    std::snprintf(text, sizeof text, "%-24s n=%-8llu %s .. %s  min=%.4g mean=%.4g max=%.4g  ",
                  name.c_str(), static_cast<unsigned long long>(s.samples),
                  ArchiveTimeText(s.first).c_str(), ArchiveTimeText(s.last).c_str(), s.min,
                  s.mean, s.max);
    return text + s.sparkline;
}

// ---- aggregates ---------------------------------------------------------------

using OpenAggregatesFn = KELDA_CHAN (*)(const char*, char, const uint32_t*, int32_t);
using ReadAggregateFn = int32_t (*)(KELDA_CHAN, uint32_t, void*, uint32_t, uint32_t, int32_t);

// The aggregator plug-in's codes of the three aggregates shown, and the status
// bits of a slot without a value and of one whose period is not over.
constexpr uint32_t kAggregateCodes[3] = {1, 2, 3};  // average, minimum, maximum
constexpr uint32_t kAggregateNoValue = 0x200000;
constexpr uint32_t kAggregateIncomplete = 0x1000000;

struct AggregateSlot {
    uint32_t time = 0;
    double value[3] = {0, 0, 0};  // average, minimum, maximum
    bool empty = false;           // a code without a value for the slot
    bool incomplete = false;      // a code whose period is not over
    bool produced = false;        // every code answered the slot
};

// count slots from begin with step seconds of the average, minimum and
// maximum of the aggregate channel.
inline std::vector<AggregateSlot> ReadAggregateSlots(ReadAggregateFn read, KELDA_CHAN chan,
                                                     uint32_t begin, uint32_t step, int32_t count) {
    std::vector<AggregateSlot> slots(static_cast<size_t>(count < 0 ? 0 : count));
    std::vector<bool> answered(slots.size(), true);
    for (int c = 0; c < 3; ++c) {
        std::vector<KELDA_AGGREC> recs(slots.size());
        for (auto& r : recs) r = KELDA_AGGREC{0, 0.0, kAggregateNoValue};
        const int32_t result = read(chan, kAggregateCodes[c], recs.data(), begin, step, count);
        for (size_t i = 0; i < slots.size(); ++i) {
            AggregateSlot& s = slots[i];
            s.time = begin + static_cast<uint32_t>(i) * step;
            // A record the read did not produce carries no time of its own.
            if (result < 0 || recs[i].time != s.time) {
                answered[i] = false;
                continue;
            }
            s.value[c] = recs[i].value;
            if ((recs[i].status & kAggregateNoValue) != 0) s.empty = true;
            if ((recs[i].status & kAggregateIncomplete) != 0) s.incomplete = true;
        }
    }
    for (size_t i = 0; i < slots.size(); ++i) slots[i].produced = answered[i];
    return slots;
}

inline std::string AggregateLine(const AggregateSlot& s) {
    char text[160];
    std::snprintf(text, sizeof text, "%s  avg=%.4g min=%.4g max=%.4g",
                  ArchiveTimeText(s.time).c_str(), s.value[0], s.value[1], s.value[2]);
    return text;
}

}  // namespace kelda_host
