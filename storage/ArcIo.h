// The narrow input/output layer under the archive files: one open file
// (`FileIo`), the directory operations (`FileSystem`) and the day-key
// arithmetic of file periods. The program's file system goes through the
// timed operating-system layer (storage/Xdos.h) and keeps its lock rules; an
// in-memory one with fault injection serves the tests, the fuzzer and the
// benchmarks.
//
// REQUIRES: callers hold the file lock (kelda::FileLock) around every call but
// FileSystem::List.
// The installed FileSystem is process-wide and is swapped only while no
// archive file is in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace arcio {

// The flag word that the configuration adds to the open flags of archive
// files (platform/File.h kFileFlag...; default 0).
extern std::atomic<uint32_t> g_open_flags;

// Number of flushes that reached a file since the process started; the
// benchmarks and the crash tests read it.
uint64_t FlushCount();

// One open file. Offsets are 64-bit so that positions of 2 GiB and more are
// ordinary values.
class FileIo {
public:
    virtual ~FileIo() = default;
    // Reads up to len bytes at pos. Returns the number read (fewer at the end
    // of the file) or -1.
    virtual int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) = 0;
    // Writes len bytes at pos, extending the file when needed. Flag 0x4000
    // flushes after a good write as the flush mode says. Returns len or -1.
    virtual int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) = 0;
    // Sets the file's length. Returns 0 or -1.
    virtual int32_t SetSize(uint64_t size) = 0;
    // Flushes as the flush mode says (nothing in mode "NONE" or while the
    // background block is up). Returns 0 or a negated error number.
    virtual int32_t Flush() = 0;
    // Forces written data to the disk now, whatever the mode. Returns 0 or a
    // negated error number.
    virtual int32_t Sync() = 0;
    // The file's length, or -1.
    virtual int64_t Size() = 0;
};

// Directory operations. Paths use '/'. Results: 0 or a Windows error number
// (platform/SysError.h: kErrorFileNotFound for a missing file, kErrorFileExists
// for an existing one on create).
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Opens an existing file for reading, or reading and writing.
    virtual int32_t Open(const std::string& path, bool write, std::unique_ptr<FileIo>* out) = 0;
    // Creates a new empty file; fails when the file exists.
    virtual int32_t Create(const std::string& path) = 0;
    virtual int32_t Remove(const std::string& path) = 0;
    virtual int32_t Rename(const std::string& from, const std::string& to) = 0;
    // Names (no directory part) of the files in a directory; empty when the
    // directory cannot be read. The one call that needs no file lock.
    virtual std::vector<std::string> List(const std::string& dir) = 0;
    // Stamps the file's modification time with the current time. Linux cannot
    // set a creation time, so retirement stamps live in the modification time.
    virtual int32_t Touch(const std::string& path) = 0;
    // True where the files live in memory only: folders, locks and disk
    // space of the machine are then none of the archive's business.
    virtual bool InMemory() const { return false; }
};

// The file system that archive files use: the installed one, else POSIX.
FileSystem& Fs();

// Installs a file system for the life of the object (tests, fuzzer, bench).
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(FileSystem* fs);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    FileSystem* previous_;
};

// In-memory file system with fault injection, in the manner of the fake
// environments of storage-engine test suites. Directories are implied by the
// paths; every path is one file.
class MemFileSystem : public FileSystem {
public:
    struct Faults {
        // Writes that still succeed before every further write fails (-1 = never fail).
        int64_t writes_left = -1;
        // Fails every flush.
        bool fail_flush = false;
        // Largest size a file may reach; SetSize and writes beyond it fail (disk full).
        uint64_t max_size = UINT64_MAX;
        // Fails every read.
        bool fail_read = false;
    };

    int32_t Open(const std::string& path, bool write, std::unique_ptr<FileIo>* out) override;
    int32_t Create(const std::string& path) override;
    int32_t Remove(const std::string& path) override;
    int32_t Rename(const std::string& from, const std::string& to) override;
    std::vector<std::string> List(const std::string& dir) override;
    int32_t Touch(const std::string& path) override;
    bool InMemory() const override { return true; }

    // Direct access for tests: the bytes of a file (created empty when missing).
    std::vector<uint8_t>& Bytes(const std::string& path);
    bool Exists(const std::string& path);
    void Put(const std::string& path, const std::vector<uint8_t>& bytes);

    Faults faults;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t flushes = 0;
    uint32_t touches = 0;

    // ---- power loss ----
    // A power loss keeps of each file what a flush (or a write with the flush
    // flag) made durable, and of what was only written a random part: the
    // system may have written any of it back before the power went. Directory
    // changes (create, rename, remove) count as durable at once.
    //
    // Keeps what was made durable apart from what was only written. Off by
    // default; turning it on takes the present content of every file as
    // durable.
    void TrackDurability(bool on);
    // Cuts the power after this many further writes, size changes and flushes
    // (0: now; -1: never). With the power off every one of them fails and
    // changes nothing; reads go on.
    void CutPowerAfter(int64_t ops);
    bool PowerIsOff();
    // Number of writes and size changes of a file that are not yet durable.
    size_t PendingWrites(const std::string& path);
    // The power comes back after a loss: every file keeps its durable content
    // and each write that was not yet durable with the probability keep: as a
    // whole, or with torn each 512-byte block of the write on its own (a block
    // is never half written). Size changes are kept with the same probability.
    // Afterwards everything is durable and the power is on.
    void PowerLoss(uint64_t seed, double keep, bool torn);

private:
    friend class MemFileIo;
    // A write (bytes at pos) or a size change (resize) not yet durable.
    struct PendingWrite {
        uint64_t pos = 0;
        std::vector<uint8_t> bytes;
        bool resize = false;
    };
    struct Durability {
        std::vector<uint8_t> durable;
        std::vector<PendingWrite> pending;
    };
    // False when the power is off (or goes off with this operation).
    bool TakeOperation();
    Durability* Tracked(const std::vector<uint8_t>* data);
    void MakeDurable(Durability& d);

    std::recursive_mutex mu_;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files_;
    bool tracking_ = false;
    bool power_off_ = false;
    int64_t power_ops_left_ = -1;
    std::map<const std::vector<uint8_t>*, Durability> durability_;
};

// Archive time: u32 seconds since 1980-01-01 00:00:00.
// Day key: days since 1899-12-30 (1980-01-01 is 29221).
constexpr int32_t kDayKey1980 = 29221;
// The archive time of midnight of a day key; keys before 1980 give 0 and keys
// beyond the archive time range give 0xFFFFFFFF.
uint32_t ArcTimeOfDayKey(int32_t key);
// The day key of the day that holds an archive time.
int32_t DayKeyOfArcTime(uint32_t t);
// Day key of a calendar date, and the date of a day key.
int32_t DayKeyOfDate(int32_t year, unsigned month, unsigned day);
void DateOfDayKey(int32_t key, int32_t* year, unsigned* month, unsigned* day);

}  // namespace arcio
