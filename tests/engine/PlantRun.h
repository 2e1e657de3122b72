// The example plant run by the library in this process: the plant's files
// copied into the test's directory, the stand-in manager simulating it, and
// the library started in that directory; the working directory is put back
// at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "StartFixture.h"
#include "host/HostProcess.h"
#include "storage/Utckelda.h"

namespace kelda_test {

class PlantRunTest : public StartTest {
protected:
    void TearDown() override {
        LeavePlant();
        StartTest::TearDown();
    }

    // before_start runs once the manager simulates the plant, before the
    // archive starts (to set signals of the test's own).
    template <typename F = void (*)()>
    void StartPlant(F before_start = [] {}) {
        plant = dir.path() + "/plant";
        ASSERT_TRUE(host_test::CopyPlant(plant));
        host.SetIniPath((plant + "/brem.ini").c_str());
        ASSERT_EQ(brmen.LoadPlant((plant + "/plant.sim").c_str()), 10);
        before_start();
        cwd_ = std::filesystem::current_path().string();
        std::filesystem::current_path(plant);
        constexpr uint16_t kVersion = (KELDA_VERSION_MAJOR << 8) | KELDA_VERSION_MINOR;
        ASSERT_EQ(Initialize(), kVersion);
    }

    // Waits until the archive clock has moved on by the seconds.
    static void RunFor(uint32_t seconds) {
        const uint32_t first = kelda::ArchiveSecond();
        while (kelda::ArchiveSecond() - first < seconds) platform::Sleep(50);
    }

    void LeavePlant() {
        if (!cwd_.empty()) std::filesystem::current_path(cwd_);
        cwd_.clear();
    }

    std::string plant;

private:
    std::string cwd_;
};

}  // namespace kelda_test
