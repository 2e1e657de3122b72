#include "common/Psapiapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace kelda;

TEST(PsApiTest, NotLoadedFails) {
    while (PsApi::Loaded())
        PsApi::Unload();
    ProcessMemoryCounters rec{};
    EXPECT_EQ(PsApi::GetProcessMemoryInfo(0, &rec, PsApi::kFullSize), 0);
}

TEST(PsApiTest, FillsFullAndBaseRecordsOfTheOwnProcess) {
    ASSERT_TRUE(PsApi::Load());
    ProcessMemoryCounters rec;
    std::memset(&rec, 0xAB, sizeof rec);
    EXPECT_EQ(PsApi::GetProcessMemoryInfo(static_cast<uint32_t>(getpid()), &rec, PsApi::kFullSize),
              1);
    EXPECT_EQ(rec.cb, PsApi::kFullSize);
    EXPECT_GT(rec.WorkingSetSize, 0u);
    EXPECT_GE(rec.PeakWorkingSetSize, rec.WorkingSetSize);
    EXPECT_GT(rec.PrivateUsage, 0u);
    std::memset(&rec, 0xAB, sizeof rec);
    // A size between the two records: the base record is filled, the extended
    // field is left alone (it is not part of the caller's record).
    EXPECT_EQ(PsApi::GetProcessMemoryInfo(0, &rec, PsApi::kBaseSize + 4), 1);
    EXPECT_EQ(rec.cb, PsApi::kBaseSize);
    EXPECT_EQ(PsApi::GetProcessMemoryInfo(0, &rec, PsApi::kBaseSize - 1), 0);
    EXPECT_EQ(PsApi::GetProcessMemoryInfo(1, &rec, PsApi::kFullSize), 0);
    PsApi::Unload();
}

}  // namespace
