// File groups: the archive files of one archive group in one directory, by
// period kind ('H' one file for all time, 'D' per day, 'M' per month, 'Y' per
// year), with the group's registry by name, the directory scan, the lookup of
// the file for a time, and the retention and maintenance passes that the
// disk-management task runs over all groups.
//
// Linux: archive files go through the archive file layer (storage/ArcIo); what
// the groups need beyond it (file times, free space, file-system identity,
// files the process holds open) comes from FileGrpOs, which tests replace.
// Files in use are never deleted or moved: retention and clean-up skip archive
// files that a user holds open and every file the process has open (the
// program's own log files among them). "Same drive" means the same file system
// (device identity). File names match their patterns without regard to case.
//
// Locks: lookups and table changes run under the file lock (callers of
// FindFile/GetFile/EraseFile hold it; the scans and passes take it). The
// all-groups passes walk the registry under the data lock and give it up
// around each group's work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/ArcFile.h"

// ---- neighbouring services, in their least form ----

// The archive merge phase (the library's one merge phase, kelda::MergePhase):
// 0 before the merge of partner archives has begun, 1 initial merge,
// 2 replication, 9 stopped. The start sets it; retirement of old files waits
// while it is 0.
uint8_t ArchiveMergeState();
void SetArchiveMergeState(uint8_t state);

// The disk-management task's disk-space guard: true when the drive (any path
// on it) has 552 x (the variable count) + reserve bytes free, at least 1 MiB;
// when short it runs the maintenance pass and the clean-up of the drive.
// The task object is not read yet. Takes the file lock itself: callers must
// not hold the data lock without the file lock.
bool DiskSpaceGuard(void* task, const std::string& drive, uint64_t reserve);
// True while the drive of path has less free space than the guard keeps in
// reserve (552 x the variable count, at least 1 MiB): the guard is making
// room there, and a write that fails meanwhile waits for it. False when the
// free space cannot be learnt.
bool DiskRoomBeingMade(const std::string& path);
// Count of variables that the guard reserves room for (the configuration
// reader sets it).
void SetDiskGuardVariableCount(uint32_t count);
uint32_t DiskGuardVariableCount();
// The disk-management task installs its own guard while it exists (the
// previous one is returned; null puts the least form above back). The
// installed guard is handed the path and the bytes the caller needs.
using DiskSpaceGuardFn = bool (*)(const std::string& path, uint64_t bytes);
DiskSpaceGuardFn SetDiskSpaceGuard(DiskSpaceGuardFn guard);

// What the file groups ask of the operating system beyond the archive file
// layer. Paths use '/'.
class FileGrpOs {
public:
    virtual ~FileGrpOs() = default;
    // The mount point holding a directory: the group's "drive".
    virtual std::string Drive(const std::string& dir) = 0;
    // File-system name of a drive ("ext4", "vfat", ...); empty when unknown.
    virtual std::string VolumeName(const std::string& drive) = 0;
    // Identity of the file system holding a path; false when unknown.
    virtual bool Device(const std::string& path, uint64_t* dev) = 0;
    // Free bytes of the file system holding path (and *total), or a negated
    // error number.
    virtual int64_t DiskFree(const std::string& path, int64_t* total) = 0;
    // Last write time as a file time (100 ns since 1601), 0 when unknown.
    // Linux keeps no creation time to set: retirement stamps live here.
    virtual int64_t LastWrite(const std::string& path) = 0;
    // Creates a directory with all missing parents. Failures are silent.
    virtual void MakeDirs(const std::string& dir) = 0;
    // Why the directory (made by MakeDirs when it could be) cannot hold the
    // group's files: an error number, 0 when it can.
    virtual int FolderError(const std::string&) { return 0; }
    // True for a file that this process holds open (log files and the like).
    virtual bool HeldOpen(const std::string& path) = 0;
    // This process's exclusive hold on a directory it writes, kept as long
    // as the result lives. Null when another process holds it (*holder: its
    // process id, 0 when unknown) or when the directory does not exist yet
    // (*holder: -1; asked again once it is made). Tests' systems hold
    // nothing and always succeed.
    virtual std::shared_ptr<void> HoldDirectory(const std::string& dir, int32_t* holder);
};

// The installed one, else the POSIX one.
FileGrpOs& FileGrpSystem();
// Installs one for the life of the object (tests).
class ScopedFileGrpOs {
public:
    explicit ScopedFileGrpOs(FileGrpOs* os);
    ~ScopedFileGrpOs();
    ScopedFileGrpOs(const ScopedFileGrpOs&) = delete;
    ScopedFileGrpOs& operator=(const ScopedFileGrpOs&) = delete;

private:
    FileGrpOs* previous_;
};

// True when a name of the configuration, made part of a path, names an entry
// of its directory: no separator ('/' or '\\'), not "." or "..".
bool NameStaysInFolder(std::string_view name);

// The owner of its archive files (storage/ArcOwner.h); FindFile takes the
// owner's lookup flags kEqual, kPrevious and kNext.
class FILEGRP : public ArcFileOwner {
public:
    // Creates and registers a group, or returns the one already registered
    // under that name (any letter case), reporting the configuration error
    // "Redeclaration of %s archives". A name with a wildcard ('?' or '*') or
    // one that would leave the directory (NameStaysInFolder) is refused with
    // the configuration error "Illegal path %s": null.
    static FILEGRP* Create(int32_t pack_version, char mode, const std::string& name,
                           const std::string& second, const std::string& directory,
                           const void* definition);
    // The registered group of that name (any letter case), or null.
    static FILEGRP* Find(const std::string& name);
    // Deletes every registered group and empties the registry. Only for tests
    // and the end of the process: no group may be in use.
    static void ForgetAllGroups();

    // An unregistered group (tests and tools build these directly). The
    // free-space line of a new drive takes the file lock for its query: the
    // caller must not hold the data lock without it.
    FILEGRP(int32_t pack_version, char mode, const std::string& name, const std::string& second,
            const std::string& directory, const void* definition);
    ~FILEGRP() override;
    FILEGRP(const FILEGRP&) = delete;
    FILEGRP& operator=(const FILEGRP&) = delete;

    const std::string& Name() const override { return name_; }
    const std::string& Directory() const override { return directory_; }
    const std::string& Drive() const { return drive_; }
    bool FatDrive() const { return fat_drive_ != 0; }
    const std::string& SecondText() const { return second_; }
    // The archive definition that declared the group (may be null).
    const void* Definition() const { return definition_; }
    char Mode() const override { return mode_; }
    // Mode 'W' takes the hold on the directory first: a directory that
    // another archive holds leaves the group in mode 'R'.
    void SetMode(char mode);
    // True once a group was refused its directory because another archive
    // holds it: the start stops. Cleared by ForgetAllGroups.
    static bool FolderRefused();
    int32_t PackVersion() const { return pack_version_; }
    uint32_t WriteFlags() const override { return write_flags_; }
    void SetWriteFlags(uint32_t flags) { write_flags_ = flags; }
    // Format of new files: 2 for pack version 2 and above, else 1.
    uint8_t FormatVersion() const override { return pack_version_ >= 2 ? 2 : 1; }
    bool HoldsAggregates() const override { return aggregates_; }
    void SetHoldsAggregates(bool on) { aggregates_ = on; }

    // Applies the group configuration, makes the directory, renames files of
    // the old naming and scans the directory. Always true.
    // False when the group's folder cannot be made or written (reported).
    bool SetPars(int32_t pack_version, int32_t h, int32_t d, int32_t m, int32_t y);
    // False when groups were set up with folders and none of them can be
    // used: the archive could store nothing.
    static bool AnyFolderUsable();
    // Use value of 'H', 'D', 'M' or 'Y'; '*' their sum; 0 for anything else.
    uint32_t KindCount(char kind) const override;
    // True when a file of the kind's name pattern is in the directory.
    bool AnyFile(char kind);
    bool HasFiles(char kind) { return AnyFile(kind); }
    // Retention limits in days (minimum keep, maximum keep; 0 = no maximum).
    void SetLimits(char kind, int32_t min_days, int32_t max_days);
    std::pair<int32_t, int32_t> GetLimits(char kind) const;
    // Start of the earliest file found by the last full scan, else the start
    // of the current day.
    uint32_t EarliestFileTime() const;
    uint32_t OldestTime() const { return EarliestFileTime(); }
    int32_t EarliestKey() const { return earliest_key_.load(std::memory_order_relaxed); }
    // Least key found by the last scan of 'D', 'M' or 'Y' (0: none).
    int32_t EarliestKindKey(char kind) const;

    // The group's file name of a kind with '?' for every date character and
    // the given ending ("qkf", "qkf~", "qkr").
    std::string WildcardName(char kind, const std::string& ending = "qkf") const;
    std::string KindPattern(char kind) const { return WildcardName(kind); }

    // File table of 'D', 'M' or 'Y' (either case); null for any other kind.
    std::map<int32_t, PARCFILE>* KindMap(char kind);

    // ---- finding files (callers hold the file lock) ----

    // Enters the archive files found in the directory ('*': every used kind).
    void ScanFiles(char kind);
    static void ScanAllGroups(char kind);
    PARCFILE FindFile(char kind, int32_t key, int flags);
    PARCFILE FindFileAt(char kind, uint32_t time, int flags) override;
    // The file of exactly that period, made (not on disk) when absent; empty
    // for a key that does not start a period of the kind within archive time.
    PARCFILE GetFile(char kind, int32_t key);
    PARCFILE GetFileAt(char kind, uint32_t time) override;
    // Removes the table entry that refers to the same file object.
    static void EraseFile(const PARCFILE& file);
    // Renames files of the old naming ("KELDA*.??@") to the current one.
    void MigrateOldFiles();

    // ---- retention and maintenance ----
    //
    // "now" is the local archive time (kelda::ArchiveNow(kConvLocal)), as the
    // disk-management task passes it; retirement stamps are read in local
    // time to match.

    // Recovers work files, then retires expired files, in every group. True
    // when a file was retired.
    static bool MaintainAllGroups(char kind, uint32_t now);
    // Retires the files older than the maximum keep ('*': D, M, Y).
    bool RetireExpired(char kind, uint32_t now);
    // Puts the copies that a backup makes into this group's directory from
    // the group of that name under this group's retention: they are retired
    // and deleted as its own files are (copies keep their source's name).
    void AdoptCopies(const std::string& source_name);
    // Renames ".qkr" files back to archive files, brings retired files that
    // are within the maximum keep back, and deletes retired files 7 to 8 days
    // after their retirement.
    void RecoverWorkFiles(char kind, uint32_t now);
    // Frees space on the drive of a path until needed bytes are free: work
    // and temporary files first, then the archive files most overdue by their
    // group's minimum keep. True when a file was removed.
    static bool CleanupTempFiles(const std::string& drive, uint32_t now, uint64_t needed);
    static bool DeleteOldestByPattern(const std::string& pattern, const std::string& drive,
                                      uint64_t needed);
    static bool EvictOldestFiles(const std::string& drive, uint32_t now, uint64_t needed);
    using EvictionIndex = std::map<double, PARCFILE>;
    static void CollectFiles(char kind, EvictionIndex& index, const std::string& drive,
                             uint32_t now);
    // The disk-space guard for the group's drive.
    bool EnsureDiskSpace(uint64_t reserve) override;
    // EnsureDiskSpace of every writing group; true when all had space.
    static bool EnsureDiskSpaceAll(uint64_t reserve);
    static bool FileLockPassAll(uint64_t reserve) { return EnsureDiskSpaceAll(reserve); }
    // Periodic flush of the open files; nothing while background work is held.
    void FlushFiles(char kind);
    static void FlushAllGroups(char kind);
    // Closes handles parked longer than the close delay.
    void CloseParkedFiles(char kind);
    static void CloseParkedAllGroups(char kind);
    static void CheckAllGroups(char kind) { CloseParkedAllGroups(kind); }

private:
    // Scans one dated kind ('D', 'M', 'Y'); gives its earliest key (0: no file).
    int32_t ScanDatedFiles(char kind);
    // Runs op for every registered group in name order, under the data lock
    // with the lock given up around each call; stops when op returns false.
    static void ForAllGroups(const std::function<bool(FILEGRP*)>& op);
    bool RetireKind(char kind, uint32_t now);
    void RecoverKind(char kind, uint32_t now);
    // RecoverKind for the files of one name: the group's own or a copy's.
    void RecoverNamed(char kind, uint32_t now, const std::string& name);
    // Retires the adopted copies of the kind whose keys lie before limit.
    bool RetireCopies(char kind, int32_t limit);
    std::vector<std::string> CopyNames() const;
    bool OnDrive(const std::string& drive) const;
    // Renames within the directory unless the target exists (in any case).
    bool RenameNoReplace(const std::string& from, const std::string& to);
    // Renames a found file to the group's own spelling of its name.
    void FixNameCase(const std::string& found, const std::string& own);
    // Slot of a kind in limits_ ('D', 'M', 'Y', 'H'); -1 for any other.
    static int LimitIndex(char kind);
    // Takes the hold on the directory for writing (see SetMode); false
    // when another archive holds it (logged once, the group stays in 'R').
    bool HoldFolder();

    const void* definition_;
    std::string name_;
    std::string second_;
    std::string directory_;
    std::string drive_;
    uint8_t fat_drive_ = 1;
    uint32_t write_flags_ = 0;
    // Set by the groups' start on other threads while the disk task's passes
    // read it without the data lock.
    std::atomic<char> mode_;
    bool aggregates_ = false;
    bool pars_set_ = false;
    int folder_error_ = 0;
    int32_t pack_version_;
    // Names of the groups whose backup copies lie in the directory.
    mutable std::mutex copy_names_lock_;
    std::vector<std::string> copy_names_;
    std::shared_ptr<void> folder_hold_;
    bool folder_refused_ = false;
    PARCFILE h_file_;
    std::map<int32_t, PARCFILE> d_files_;
    std::map<int32_t, PARCFILE> m_files_;
    std::map<int32_t, PARCFILE> y_files_;
    // Read by the disk task's passes while a group's start may set them.
    std::atomic<int32_t> use_h_{0}, use_d_{0}, use_m_{0}, use_y_{0};
    // Minimum keep (high half) and maximum keep (low half) in days, in the
    // order D, M, Y, H. The aggregation manager sets them while the disk task
    // retires by them: each pair is published whole.
    std::atomic<uint64_t> limits_[4] = {uint64_t{1} << 32, uint64_t{31} << 32,
                                        uint64_t{366} << 32, 0};
    // Scans run on the disk task and the start-up at once; readers take no lock.
    std::atomic<int32_t> earliest_key_{0};
    std::atomic<int32_t> earliest_d_{0}, earliest_m_{0}, earliest_y_{0};
};
