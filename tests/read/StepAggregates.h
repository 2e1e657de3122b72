// Aggregates of a step signal worked out from the samples and breaks given
// to the writer, without the plug-in: the yardstick of the aggregate-read
// tests. The value in force at a time is that of the last event at or
// before it; a break holds no value, and so does the time before the first
// event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace read_test {

// One stored sample, or a break (no value from its time on). An uncertain
// sample (0x40) has a value as a good one (0xC0) does.
struct Event {
    uint32_t time;
    double value;
    bool gap;
    uint16_t quality = 0xC0;
};

// What each code must say of one interval [a, a + length).
struct Minute {
    double count = 0, average = 0, minimum = 0, maximum = 0, first = 0, last = 0, on = 0, good = 0;
    double off = 0, uncertain = 0;  // shares of the interval
    double known = 0;               // seconds with a value
    bool hasFirst = false;       // a value in force at a
    bool gapAtEnd = false, anyGap = false;
};

// The interval [a, a + length) of the events; the data end at `end` (a last
// sample at `end` is in force only at its own instant).
inline Minute Expected(const std::vector<Event>& events, uint32_t a, uint32_t length = 60,
                       uint32_t end = std::numeric_limits<uint32_t>::max()) {
    const uint32_t b = std::min(a + length, end);
    Minute m;
    double integral = 0, good = 0;
    bool hasMinMax = false;
    auto minMax = [&](double v) {
        m.minimum = hasMinMax ? std::min(m.minimum, v) : v;
        m.maximum = hasMinMax ? std::max(m.maximum, v) : v;
        hasMinMax = true;
    };
    const Event* inForce = nullptr;
    for (const Event& e : events)
        if (e.time <= a) inForce = &e;
    uint32_t from = a;
    auto piece = [&](const Event* e, uint32_t to) {
        const double dt = to - from;
        if (e == nullptr || e->gap) {
            m.anyGap = true;
        } else {
            integral += e->value * dt;
            m.known += dt;
            (e->quality == 0xC0 ? good : m.uncertain) += dt;
            (e->value != 0 ? m.on : m.off) += dt / length;
            minMax(e->value);
        }
        m.last = e != nullptr && !e->gap ? e->value : 0;
        m.gapAtEnd = e == nullptr || e->gap;
        from = to;
    };
    // A record is in force at its own instant: the first one at a is the
    // interval's first, even where a later one of the same second ends it.
    const Event* atStart = inForce;
    for (const Event& e : events)
        if (e.time == a) {
            atStart = &e;
            break;
        }
    m.hasFirst = atStart != nullptr && !atStart->gap;
    m.first = m.hasFirst ? atStart->value : 0;
    // Every sample stored at a counts; one that a later record of the same
    // second ends is in force at its own instant only, as inside the interval.
    for (const Event& e : events) {
        if (e.time != a || e.gap) continue;
        m.count += 1;
        if (&e != inForce) minMax(e.value);
    }
    for (const Event& e : events) {
        if (e.time <= a || e.time >= a + length || e.time > end) continue;
        if (e.time < b)
            piece(inForce, e.time);
        else if (from < b)
            piece(inForce, b);
        inForce = &e;
        if (e.gap) continue;
        m.count += 1;
        if (e.time == end) minMax(e.value);  // the last sample, at its instant
    }
    if (from < b) piece(inForce, b);
    m.average = m.known > 0 ? integral / m.known : 0;
    m.good = good / length;
    m.uncertain /= length;
    return m;
}

}  // namespace read_test
