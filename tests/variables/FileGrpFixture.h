// Shared set-up of the file-group tests, run on two disks: the in-memory file
// system (fault injection) and a real temporary directory reached through the
// program's own file layer (its lock rules, share modes, renames that never
// replace, modification times). Either way the disk also answers what the
// groups ask of the operating system (free space and file systems by path
// prefix, files held open), with an empty group registry, a fixed time zone
// and a test log.
//
// Tests name paths as "/d1/...": on the real disk they lie under the test's
// temporary directory, which the disk puts in front of every path it is handed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/TempDir.h"
#include "platform/TimeZone.h"
#include "storage/ArcIo.h"
#include "storage/KelEnv.h"
#include "storage/LogCapture.h"
#include "storage/Utckelda.h"
#include "variables/FileGrp.h"
#include "variables/IniErrSink.h"

namespace filegrp_test {

enum class Backing { kMemory, kRealDir };

inline std::string BackingName(const ::testing::TestParamInfo<Backing>& info) {
    return info.param == Backing::kMemory ? "Memory" : "RealDir";
}

// Paths under "/d1/" lie on device 1 (mounted at "/d1"), under "/d2/" on
// device 2 (a FAT drive); anything else on device 9. Removing a file gives
// the size a test declared for it back to the free space of its device.
class FakeDisk : public arcio::MemFileSystem, public FileGrpOs {
public:
    // kRealDir: files live under a fresh temporary directory and go through
    // the file layer that was installed when the disk was made (the
    // program's own, in these tests).
    explicit FakeDisk(Backing backing = Backing::kMemory) {
        if (backing == Backing::kRealDir) {
            real_ = &arcio::Fs();
            root_ = std::make_unique<kelda_test::TempDir>();
        }
    }
    ~FakeDisk() override {
        for (int fd : held_fds_)
            ::close(fd);
    }

    bool Real() const { return real_ != nullptr; }
    // The path on the disk behind a test's path.
    std::string Mapped(const std::string& p) const { return Real() ? root_->path() + p : p; }

    static uint64_t DevOf(const std::string& p) {
        if (p.rfind("/d1", 0) == 0) return 1;
        if (p.rfind("/d2", 0) == 0) return 2;
        return 9;
    }

    // ---- archive file layer ----
    int32_t Open(const std::string& path, bool write,
                 std::unique_ptr<arcio::FileIo>* out) override {
        if (Real()) return real_->Open(Mapped(path), write, out);
        return MemFileSystem::Open(path, write, out);
    }
    // The file calls run outside table_mu: the real layer gives up and takes
    // back the caller's data lock inside them, so holding table_mu across
    // them would order the two locks both ways.
    int32_t Create(const std::string& path) override {
        int32_t r = Real() ? real_->Create(Mapped(path)) : MemFileSystem::Create(path);
        std::lock_guard<std::recursive_mutex> g(table_mu);
        if (r == 0) SetStamp(path, stamp_clock);
        return r;
    }
    int32_t Remove(const std::string& path) override {
        int32_t r = Real() ? real_->Remove(Mapped(path)) : MemFileSystem::Remove(path);
        std::lock_guard<std::recursive_mutex> g(table_mu);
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
        int32_t r =
            Real() ? real_->Rename(Mapped(from), Mapped(to)) : MemFileSystem::Rename(from, to);
        std::lock_guard<std::recursive_mutex> g(table_mu);
        if (r == 0) {
            times[to] = times[from];
            sizes[to] = sizes[from];
            times.erase(from);
            sizes.erase(from);
        }
        return r;
    }
    std::vector<std::string> List(const std::string& dir) override {
        return Real() ? real_->List(Mapped(dir)) : MemFileSystem::List(dir);
    }
    int32_t Touch(const std::string& path) override {
        if (!Real()) {
            int32_t r = MemFileSystem::Touch(path);
            std::lock_guard<std::recursive_mutex> g(table_mu);
            if (r == 0) times[path] = stamp_clock;
            return r;
        }
        // The real layer stamps the system's time: the test's clock, when set.
        int64_t stamp;
        {
            std::lock_guard<std::recursive_mutex> g(table_mu);
            stamp = stamp_clock;
        }
        std::unique_ptr<platform::TestClock> clock;
        if (stamp != 0) clock = std::make_unique<platform::TestClock>(stamp);
        return real_->Touch(Mapped(path));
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
        if (Real()) {
            platform::FileTimes t{};
            return platform::GetFileTimesByName(Mapped(path), &t) == 0 ? t.last_write : 0;
        }
        auto it = times.find(path);
        return it == times.end() ? 0 : it->second;
    }
    void MakeDirs(const std::string& dir) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        made.push_back(dir);
        std::error_code ec;
        if (Real()) std::filesystem::create_directories(Mapped(dir), ec);
    }
    bool HeldOpen(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> g(table_mu);
        if (!Real()) return held.count(path) != 0;
        // The real question: does this process hold the file open?
        struct stat want {};
        if (::stat(Mapped(path).c_str(), &want) != 0) return false;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                st.st_ino == want.st_ino) {
                return true;
            }
        }
        return false;
    }

    // ---- set-up and inspection by the tests ----
    void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
        if (!Real()) return MemFileSystem::Put(path, bytes);
        std::filesystem::create_directories(std::filesystem::path(Mapped(path)).parent_path());
        std::ofstream out(Mapped(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    bool Exists(const std::string& path) {
        if (!Real()) return MemFileSystem::Exists(path);
        return std::filesystem::is_regular_file(Mapped(path));
    }
    std::vector<uint8_t> Bytes(const std::string& path) {
        if (!Real()) return MemFileSystem::Bytes(path);
        std::ifstream in(Mapped(path), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Holds the file open as the program's own log file is held.
    void Hold(const std::string& path) {
        held.insert(path);
        if (Real()) held_fds_.push_back(::open(Mapped(path).c_str(), O_RDONLY | O_CLOEXEC));
    }
    // A file of the given size, last written at an archive time.
    void PutFile(const std::string& path, uint64_t size, uint32_t written) {
        Put(path, {});
        if (Real()) std::filesystem::resize_file(Mapped(path), size);
        sizes[path] = size;
        StampAt(path, written);
    }
    // Stamps are UTC file times; the test's times are archive times in the
    // fixed zone of the fixture (UTC unless a test sets another).
    void StampAt(const std::string& path, uint32_t arc_time) {
        SetStamp(path, kelda::ArcTimeToFileTime(arc_time));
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
    // In memory: when set, removing a file lets files grow up to this size (a
    // full disk that a clean-up relieves).
    uint64_t room_on_remove = 0;

private:
    void SetStamp(const std::string& path, int64_t file_time) {
        if (!Real()) {
            times[path] = file_time;
            return;
        }
        if (file_time == 0) return;  // the real disk's own time stands
        const int64_t unix100ns = file_time - 116444736000000000LL;
        timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = static_cast<time_t>(unix100ns / 10000000);
        ts[1].tv_nsec = static_cast<long>(unix100ns % 10000000) * 100;
        ::utimensat(AT_FDCWD, Mapped(path).c_str(), ts, 0);
    }

    arcio::FileSystem* real_ = nullptr;
    std::unique_ptr<kelda_test::TempDir> root_;
    std::vector<int> held_fds_;
};

// Records the configuration errors reported while it lives.
class RecordedIniErrors : public kelda::IniErrSink {
public:
    RecordedIniErrors() : previous_(kelda::SetIniErrSink(this)) {}
    ~RecordedIniErrors() override { kelda::SetIniErrSink(previous_); }
    RecordedIniErrors(const RecordedIniErrors&) = delete;
    RecordedIniErrors& operator=(const RecordedIniErrors&) = delete;
    void IniErr(int message, std::u16string_view argument) override {
        got.emplace_back(message, std::u16string(argument));
    }
    std::vector<std::pair<int, std::u16string>> got;

private:
    kelda::IniErrSink* previous_;
};

// Sets the archive's time zone for its lifetime, then UTC.
class ScopedZone {
public:
    explicit ScopedZone(const char* posix_rule) {
        platform::TIME_ZONE_INFORMATION tzi{};
        EXPECT_TRUE(platform::TimeZoneFromPosixRule(posix_rule, &tzi)) << posix_rule;
        kelda::SetArchiveTimeZone(tzi);
    }
    ~ScopedZone() {
        platform::TIME_ZONE_INFORMATION tzi{};
        platform::TimeZoneFromPosixRule("UTC0", &tzi);
        kelda::SetArchiveTimeZone(tzi);
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;
};

// The fixture of the suites that run on both disks (TEST_P).
class FileGrpFixture : public ::testing::TestWithParam<Backing> {
protected:
    FileGrpFixture() { FILEGRP::ForgetAllGroups(); }
    ~FileGrpFixture() override { FILEGRP::ForgetAllGroups(); }
    // Every test keeps the lock rules of the file layer it ran on, up to the
    // end of its groups (breaches are logged, and fatal only in the sanitizer
    // builds).
    void TearDown() override {
        FILEGRP::ForgetAllGroups();
        SetArchiveMergeState(0);
        EXPECT_EQ(kelda::LockBreachCount(), breaches_) << "lock rule breaches";
    }

    static int32_t Key(int y, unsigned m, unsigned d) { return arcio::DayKeyOfDate(y, m, d); }
    static uint32_t At(int y, unsigned m, unsigned d, uint32_t seconds = 0) {
        return arcio::ArcTimeOfDayKey(Key(y, m, d)) + seconds;
    }
    // Makes a real archive file of the group for a period, closed again.
    static void MakeArcFile(FILEGRP* g, char kind, int32_t key) {
        kelda::FileLock lock;
        PARCFILE f = g->GetFile(kind, key);
        ASSERT_TRUE(f);
        ASSERT_EQ(f.OpenDir(0), 0);
    }

    // Local time is UTC unless a test says otherwise.
    ScopedZone zone{"UTC0"};
    FakeDisk disk{GetParam()};
    arcio::ScopedFileSystem fs_scope{&disk};
    ScopedFileGrpOs os_scope{&disk};
    kelda_test::LogCapture log;
    uint32_t breaches_ = kelda::LockBreachCount();
};

#define FILEGRP_ON_BOTH_DISKS(suite)                                                        \
    INSTANTIATE_TEST_SUITE_P(                                                               \
        Disks, suite,                                                                       \
        ::testing::Values(filegrp_test::Backing::kMemory, filegrp_test::Backing::kRealDir), \
        filegrp_test::BackingName)

}  // namespace filegrp_test
