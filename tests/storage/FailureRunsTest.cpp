// Runs of repeated events that tell their first few in full and count the
// rest: the connects and disconnects of one client are told so.
#include "storage/FailureRuns.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace {

using kelda::FailureRuns;
using Runs = FailureRuns<std::string>;

// Notes one event of the key; whether it is told now, and the count the
// note brought due.
bool Note(Runs& runs, const std::string& key, const std::string& text,
          std::optional<Runs::Told>* told) {
    told->reset();
    return runs.Note(key, told, text);
}

// Three of a key told, the rest counted with the text of the last; another
// key on its own. The count is told when its minute is up, a key quiet for a
// minute is forgotten, and the end tells whatever is counted.
TEST(FailureRuns, TheFirstFewOfARunAreToldAndTheRestCountedWithTheLastText) {
    platform::TestClock clock(0, 1000);
    Runs runs(3);
    std::optional<Runs::Told> told;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Note(runs, "a", "a" + std::to_string(i), &told)) << i;
    for (int i = 3; i < 10; ++i)
        EXPECT_FALSE(Note(runs, "a", "a" + std::to_string(i), &told)) << i;
    EXPECT_FALSE(told.has_value());
    EXPECT_TRUE(Note(runs, "b", "b0", &told));
    clock.Advance(59999);
    EXPECT_TRUE(runs.Due(false).empty());
    clock.Advance(1);
    auto due = runs.Due(false);
    ASSERT_EQ(due.size(), 1u);  // b counted nothing
    EXPECT_EQ(due[0].key, "a");
    EXPECT_EQ(due[0].count, 7u);
    EXPECT_EQ(due[0].seconds, 60u);
    EXPECT_EQ(due[0].last, "a9");
    EXPECT_TRUE(Note(runs, "a", "a10", &told));
    EXPECT_TRUE(Note(runs, "a", "a11", &told));
    EXPECT_TRUE(Note(runs, "a", "a12", &told));
    EXPECT_FALSE(Note(runs, "a", "a13", &told));
    EXPECT_FALSE(Note(runs, "a", "a14", &told));
    // The end tells whatever is counted, and the next one is told again.
    due = runs.Due(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_EQ(due[0].seconds, 0u);
    EXPECT_EQ(due[0].last, "a14");
    EXPECT_TRUE(Note(runs, "a", "a15", &told));
    EXPECT_FALSE(told.has_value());
}

// n notes of one key from at (ms), every ms apart; the first `told` of them
// told.
struct Burst {
    uint32_t at, n, every, told;
};

// A count told at a tick (ms; the end's counts at the end's tick).
struct Line {
    uint32_t at, count;
    bool operator==(const Line&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Line& l) {
        return o << l.count << " at " << l.at << " ms";
    }
};

// The rule in time: a failure is told when fewer than `firsts` of its key
// came in the 60 s before it, otherwise counted; a count is told when a
// minute is up since the first it holds (by the note that finds it so, this
// one among it when counted, or by Due, called after every note as the
// server's passes do), and the rest at the end.
TEST(FailureRuns, AFailureIsToldWhenFewerThanTheFirstsCameInTheMinuteBeforeIt) {
    const struct {
        const char* name;
        uint32_t firsts;
        std::vector<Burst> bursts;
        uint32_t end;
        std::vector<Line> lines;
    } cases[] = {
        // 40 in 4 s; the count line a minute after the first counted. A lone
        // one 30 s after the count line, 86 s after the storm's last, is told.
        {"a lone one after a storm", 3, {{0, 40, 100, 3}, {90300, 1, 0, 1}}, 200000, {{60300, 37}}},
        // Ten a second for 130 s: no first after the storm's first three,
        // one count a minute, the rest at the end.
        {"a storm going on",
         3,
         {{0, 1300, 100, 3}},
         130000,
         {{60300, 601}, {120400, 601}, {130000, 95}}},
        // Three in 40 s; the fourth within a minute of the first is counted,
        // one exactly a minute after the second is told.
        {"a sliding minute",
         3,
         {{0, 3, 20000, 3}, {59900, 1, 0, 0}, {80000, 1, 0, 1}},
         200000,
         {{119900, 1}}},
        // One told: a failing disk's, after its count line.
        {"one told, then a lone one", 1, {{0, 5, 1000, 1}, {70000, 1, 0, 1}}, 200000, {{61000, 4}}},
    };
    for (const auto& c : cases) {
        platform::TestClock clock(0, 1000);
        Runs runs(c.firsts);
        std::vector<Line> lines;
        auto tell = [&](uint32_t t, const Runs::Told& told) {
            EXPECT_EQ(told.key, "k") << c.name;
            lines.push_back({t, told.count});
        };
        std::vector<std::vector<bool>> notes(c.bursts.size());
        for (uint32_t t = 0; t <= c.end; t += 100) {
            clock.SetTick(1000 + t);
            for (size_t b = 0; b < c.bursts.size(); ++b) {
                const Burst& burst = c.bursts[b];
                if (t < burst.at || notes[b].size() == burst.n) continue;
                if (t != burst.at + burst.every * notes[b].size()) continue;
                std::optional<Runs::Told> told;
                notes[b].push_back(Note(runs, "k", "", &told));
                if (told) tell(t, *told);
            }
            for (const auto& told : runs.Due(t == c.end))
                tell(t, told);
        }
        for (size_t b = 0; b < c.bursts.size(); ++b) {
            ASSERT_EQ(notes[b].size(), c.bursts[b].n) << c.name << " " << b;
            for (size_t i = 0; i < notes[b].size(); ++i)
                EXPECT_EQ(notes[b][i], i < c.bursts[b].told)
                    << c.name << " burst " << b << " note " << i;
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// The default: only the first of a run is told.
TEST(FailureRuns, ByDefaultOnlyTheFirstIsTold) {
    platform::TestClock clock(0, 5000);
    Runs runs;
    std::optional<Runs::Told> told;
    EXPECT_TRUE(Note(runs, "k", "", &told));
    EXPECT_FALSE(Note(runs, "k", "", &told));
    EXPECT_FALSE(Note(runs, "k", "", &told));
    const auto due = runs.Due(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_EQ(due[0].last, "");
}

}  // namespace
