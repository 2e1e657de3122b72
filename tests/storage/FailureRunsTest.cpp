// Runs of repeated events that tell their first few in full and count the
// rest: the connects and disconnects of one client are told so.
#include "storage/FailureRuns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// A run of three firsts: three told, the rest of the minute counted with
// the text of the last, one count a minute while the run goes on, and a
// quiet minute ends it (the next one is a first again). Another key runs
// on its own.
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
    ASSERT_EQ(due.size(), 1u);  // b counted nothing: its run ends
    EXPECT_EQ(due[0].key, "a");
    EXPECT_EQ(due[0].count, 7u);
    EXPECT_EQ(due[0].seconds, 60u);
    EXPECT_EQ(due[0].last, "a9");
    // Going on, the run tells no first in its next minute: all is counted.
    clock.Advance(1000);
    EXPECT_FALSE(Note(runs, "a", "a10", &told));
    EXPECT_TRUE(Note(runs, "b", "b1", &told));
    clock.Advance(59000);
    due = runs.Due(false);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 1u);
    EXPECT_EQ(due[0].last, "a10");
    // A quiet minute ends it.
    clock.Advance(60000);
    EXPECT_TRUE(runs.Due(false).empty());
    EXPECT_TRUE(Note(runs, "a", "a11", &told));
    EXPECT_TRUE(Note(runs, "a", "a12", &told));
    EXPECT_TRUE(Note(runs, "a", "a13", &told));
    EXPECT_FALSE(Note(runs, "a", "a14", &told));
    // Once the minute is up a note is told, with the count of before; the
    // run goes on without more firsts.
    clock.Advance(60000);
    EXPECT_TRUE(Note(runs, "a", "a15", &told));
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->count, 1u);
    EXPECT_EQ(told->last, "a14");
    EXPECT_EQ(told->seconds, 60u);
    EXPECT_FALSE(Note(runs, "a", "a16", &told));
    EXPECT_FALSE(Note(runs, "a", "a17", &told));
    // The end tells whatever is counted, and the next one is a first.
    due = runs.Due(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_EQ(due[0].last, "a17");
    EXPECT_TRUE(Note(runs, "a", "a18", &told));
    EXPECT_TRUE(Note(runs, "a", "a19", &told));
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
