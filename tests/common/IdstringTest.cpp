/*
 * Tests IdString, a registry from names to object pointers. Names are trimmed of surrounding
 * whitespace and compared without regard to case, for non-ASCII letters too, and blank names are
 * never entered. Register returns the trimmed name it was given and keeps the first object when
 * the name already exists; Find and Remove trim and fold case in the same way.
 */
#include "common/Idstring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kelda::IdString;

// Only their addresses are used, as the registered objects.
int a, b, c;

TEST(IdString, TrimsAndIgnoresCase) {
    IdString reg;
    EXPECT_EQ(reg.Register("  Plant1 ", &a), "Plant1");
    EXPECT_EQ(reg.Find("PLANT1"), &a);
    EXPECT_EQ(reg.Find("plant1 "), &a);
    EXPECT_EQ(reg.Find("\tPlant1"), &a);
    EXPECT_EQ(reg.Find("Plant"), nullptr);
    EXPECT_EQ(reg.Size(), 1u);
}

TEST(IdString, BlankNamesAreNeverRegistered) {
    IdString reg;
    EXPECT_EQ(reg.Register("   ", &a), "");
    EXPECT_EQ(reg.Register("", &a), "");
    EXPECT_EQ(reg.Size(), 0u);
    EXPECT_EQ(reg.Find(""), nullptr);
    EXPECT_EQ(reg.Find("  "), nullptr);
    EXPECT_EQ(reg.Remove(" "), nullptr);
}

TEST(IdString, FirstObjectStays) {
    IdString reg;
    reg.Register("Plant1", &a);
    // The return is the trimmed name passed in, not the stored spelling, while the first object
    // stays mapped.
    EXPECT_EQ(reg.Register("PLANT1", &b), "PLANT1");
    EXPECT_EQ(reg.Find("plant1"), &a);
    EXPECT_EQ(reg.Size(), 1u);
}

TEST(IdString, NonAsciiLettersUseTheFixedTable) {
    IdString reg;
    reg.Register("Łódź", &a);
    reg.Register("москва", &b);
    EXPECT_EQ(reg.Find("ŁÓDŹ"), &a);
    EXPECT_EQ(reg.Find("łódź"), &a);
    EXPECT_EQ(reg.Find("МОСКВА"), &b);
}

TEST(IdString, Remove) {
    IdString reg;
    reg.Register("One", &a);
    reg.Register("Two", &b);
    EXPECT_EQ(reg.Remove(" one "), &a);
    // The name is already gone, so a second Remove gives null.
    EXPECT_EQ(reg.Remove("one"), nullptr);
    EXPECT_EQ(reg.Find("One"), nullptr);
    EXPECT_EQ(reg.Find("two"), &b);
}

TEST(IdStringConcurrency, ParallelRegisterAndFind) {
    IdString reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
                reg.Register(name, &c);
                EXPECT_EQ(reg.Find(" " + name), &c);
                // Even-numbered names are removed right after their check, which leaves 250 names
                // per thread.
                if (i % 2 == 0) reg.Remove(name);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(reg.Size(), 4u * 250u);
}

}  // namespace
