// The priority presets, the configured overrides and the process class.
#include <gtest/gtest.h>

#include "engine/Priorities.h"
#include "engine/Settings.h"

namespace {

using kelda::PriorityLevels;

// Every test here changes the process-wide settings, so the destructor puts them back and the next
// test starts from nothing configured.
class PrioritiesTest : public ::testing::Test {
protected:
    ~PrioritiesTest() override { kelda::RestoreSettingsForTest(); }

    // Reads the level of each task in the order of its PriorityTask value, so that a whole preset
    // can be compared in one assertion against an array listed in that order.
    PriorityLevels Levels() {
        PriorityLevels out{};
        for (int i = 0; i < kelda::kPrioTaskCount; ++i) {
            out[i] = kelda::TaskPriority(static_cast<kelda::PriorityTask>(i));
        }
        return out;
    }
};

TEST_F(PrioritiesTest, NothingConfiguredGivesPresetTwoAndLeavesTheClass) {
    kelda::SetPriorities();
    // data, file, disk, aggregation, client, server, backup, database, fill
    EXPECT_EQ(Levels(), (PriorityLevels{2, 1, 0, -2, 1, 1, 0, 1, 0}));
    EXPECT_EQ(kelda::ProcessPriorityClass(), kelda::kPriorityClassUnchanged);
}

// Presets 0, 1 and 2 each have their own levels, and preset 7 gives the same levels as preset 2.
TEST_F(PrioritiesTest, EachPresetHasItsLevels) {
    struct Case {
        int16_t priority;
        PriorityLevels levels;
    };
    const Case cases[] = {
        {0, {1, 0, -2, -2, 0, 0, 0, 0, 0}},
        {1, {1, 1, 0, -2, 0, 0, 0, 1, 0}},
        {2, {2, 1, 0, -2, 1, 1, 0, 1, 0}},
        {7, {2, 1, 0, -2, 1, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        kelda::Settings().priority.Set(c.priority);
        kelda::SetPriorities();
        EXPECT_EQ(Levels(), c.levels) << c.priority;
    }
}

TEST_F(PrioritiesTest, AConfiguredLevelReplacesThePresetsOwn) {
    kelda::Settings().priority.Set(0);
    kelda::Settings().priority_levels[kelda::kPriServer].Set(-1);
    kelda::Settings().priority_levels[kelda::kPriFill].Set(2);
    kelda::Settings().priority_levels[kelda::kPriData].Set(5);  // out of range: the preset holds
    kelda::SetPriorities();
    // Preset 0 gives {1, 0, -2, -2, 0, 0, 0, 0, 0}; the server (sixth) becomes -1 and the fill
    // (last) becomes 2, while the data level of 5 is refused and keeps 1.
    EXPECT_EQ(Levels(), (PriorityLevels{1, 0, -2, -2, 0, -1, 0, 0, 2}));
}

// Only configured levels from -2 to 2 replace the preset: 3, -3 and 9999 give the preset back, and
// an unknown preset with an unknown level gives 0.
TEST_F(PrioritiesTest, PriorityOverrideTakesOnlyLevelsInRange) {
    struct Case {
        int32_t preset, configured, level;
    };
    for (const Case c : {Case{1, -2, -2}, Case{1, 2, 2}, Case{1, 0, 0}, Case{1, 3, 1},
                         Case{1, -3, 1}, Case{1, 9999, 1}, Case{9999, 9999, 0}}) {
        EXPECT_EQ(kelda::PriorityOverride(c.preset, c.configured), c.level)
            << c.preset << " " << c.configured;
    }
}

// A configured class of 0 or less gives 32, 1 and 2 give 128, and a class not given gives 9999.
TEST_F(PrioritiesTest, TheClassFollowsPriorityClass) {
    struct Case {
        int16_t configured;
        int32_t cls;
    };
    for (const Case c : {Case{0, 32}, Case{-1, 32}, Case{1, 128}, Case{2, 128},
                         Case{kelda::kPriorityNotGiven, 9999}}) {
        kelda::Settings().priority_class.Set(c.configured);
        kelda::SetPriorities();
        EXPECT_EQ(kelda::ProcessPriorityClass(), c.cls) << c.configured;
    }
}

}  // namespace
