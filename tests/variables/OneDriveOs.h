// A file-group system layer with a single ext4 drive "/" and no file held
// open: for tests and fuzz targets that want a group's scans and space checks
// without asking the machine's disks. The free space is plenty unless the
// test says otherwise; a derived layer overrides what it needs.
#pragma once

#include <cstdint>
#include <string>

#include "variables/FileGrp.h"

namespace kelda_test {

class OneDriveOs : public FileGrpOs {
public:
    explicit OneDriveOs(int64_t free = int64_t{1} << 40, int64_t total = int64_t{1} << 40)
        : free_(free), total_(total) {}

    std::string Drive(const std::string&) override { return "/"; }
    std::string VolumeName(const std::string&) override { return "ext4"; }
    bool Device(const std::string&, uint64_t* dev) override {
        *dev = 1;
        return true;
    }
    int64_t DiskFree(const std::string&, int64_t* total) override {
        *total = total_;
        return free_;
    }
    int64_t LastWrite(const std::string&) override { return 0; }
    void MakeDirs(const std::string&) override {}
    bool HeldOpen(const std::string&) override { return false; }

private:
    int64_t free_, total_;
};

}  // namespace kelda_test
