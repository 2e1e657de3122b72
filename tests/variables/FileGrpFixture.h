// Shared set-up of the file-group tests: an in-memory disk that also answers
// what the groups ask of the operating system (file times, free space, file
// systems by path prefix, files held open), installed for the archive files
// and the groups, with an empty group registry and a test clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "storage/ArcIo.h"
#include "storage/LogCapture.h"
#include "variables/FileGrp.h"

namespace filegrp_test {

// Paths under "/d1/" lie on device 1 (mounted at "/d1"), under "/d2/" on
// device 2 (a FAT drive); anything else on device 9. Removing a file gives
// its size back to the free space of its device.
class FakeDisk : public arcio::MemFileSystem, public FileGrpOs {
public:
    static uint64_t DevOf(const std::string& p) {
        if (p.rfind("/d1", 0) == 0) return 1;
        if (p.rfind("/d2", 0) == 0) return 2;
        return 9;
    }

    // ---- archive file layer ----
    int32_t Create(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        int32_t r = MemFileSystem::Create(path);
        if (r == 0) times[path] = stamp_clock;
        return r;
    }
    int32_t Remove(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        int32_t r = MemFileSystem::Remove(path);
        if (r == 0) {
            free[DevOf(path)] += sizes[path];
            sizes.erase(path);
            times.erase(path);
            removed.push_back(path);
            if (room_on_remove != 0) faults.max_size = room_on_remove;
        }
        return r;
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        int32_t r = MemFileSystem::Rename(from, to);
        if (r == 0) {
            times[to] = times[from];
            sizes[to] = sizes[from];
            times.erase(from);
            sizes.erase(from);
        }
        return r;
    }
    int32_t Touch(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        int32_t r = MemFileSystem::Touch(path);
        if (r == 0) times[path] = stamp_clock;
        return r;
    }

    // ---- what the groups ask ----
    std::string Drive(const std::string& dir) override {
        uint64_t d = DevOf(dir);
        return d == 1 ? "/d1" : d == 2 ? "/d2" : "/";
    }
    std::string VolumeName(const std::string& drive) override {
        return DevOf(drive) == 2 ? "FAT32" : "ext4";
    }
    bool Device(const std::string& path, uint64_t* dev) override {
        *dev = DevOf(path);
        return true;
    }
    int64_t DiskFree(const std::string& path, int64_t* total) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        ++free_queries;
        *total = int64_t{1} << 40;
        return static_cast<int64_t>(free[DevOf(path)]);
    }
    int64_t LastWrite(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        auto it = times.find(path);
        return it == times.end() ? 0 : it->second;
    }
    void MakeDirs(const std::string& dir) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        made.push_back(dir);
    }
    bool HeldOpen(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        return held.count(path) != 0;
    }

    // A file of the given size, last written at an archive time.
    void PutFile(const std::string& path, uint64_t size, uint32_t written) {
        Put(path, {});
        sizes[path] = size;
        times[path] = kelda::ArcTimeToFileTime(written);
    }
    void StampAt(const std::string& path, uint32_t arc_time) {
        times[path] = kelda::ArcTimeToFileTime(arc_time);
    }
    uint32_t StampOf(const std::string& path) { return kelda::FileTimeToArcTime(LastWrite(path)); }

    // Guards the tables below when groups are used from several threads.
    std::recursive_mutex table_mu;
    int64_t stamp_clock = 0;  // file time that creations and touches get
    std::map<std::string, int64_t> times;
    std::map<std::string, uint64_t> sizes;
    std::map<uint64_t, uint64_t> free{{1, uint64_t{1} << 40}, {2, uint64_t{1} << 40}, {9, 0}};
    std::set<std::string> held;
    std::vector<std::string> made;
    std::vector<std::string> removed;
    int free_queries = 0;
    // When set, removing a file lets files grow up to this size (a full disk
    // that a clean-up relieves).
    uint64_t room_on_remove = 0;
};

class FileGrpFixture : public ::testing::Test {
protected:
    FileGrpFixture() { FILEGRP::ForgetAllGroups(); }
    ~FileGrpFixture() override {
        FILEGRP::ForgetAllGroups();
        SetArchiveMergeState(0);
    }

    static int32_t Key(int y, unsigned m, unsigned d) { return arcio::DayKeyOfDate(y, m, d); }
    static uint32_t At(int y, unsigned m, unsigned d, uint32_t seconds = 0) {
        return arcio::ArcTimeOfDayKey(Key(y, m, d)) + seconds;
    }
    // Makes a real archive file of the group for a period, closed again.
    static void MakeArcFile(FILEGRP* g, char kind, int32_t key) {
        PARCFILE f = g->GetFile(kind, key);
        ASSERT_TRUE(f);
        ASSERT_EQ(f.OpenDir(0), 0);
    }

    FakeDisk disk;
    arcio::ScopedFileSystem fs_scope{&disk};
    ScopedFileGrpOs os_scope{&disk};
    kelda_test::LogCapture log;
};

}  // namespace filegrp_test
