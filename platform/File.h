// Files over POSIX with the behaviour the archive expects of its platform:
// access and share modes (share modes emulated with open-file-description
// locks, so they hold between two opens of one process as between processes),
// creation dispositions, write-through, positioned and pointer-relative I/O,
// size changes, flushes, rename without replacing an existing target, a copy
// loop with progress callback and cancellation, disk space, file times and
// directory search.
//
// Every call returns 0 or a Windows error number (platform/SysError.h) and
// also leaves that number as the thread's last error. Paths are UTF-8 and use
// '/'. Handles are file descriptors; kInvalidFile marks "not open".
//
// Thread safety: calls on different handles may run in parallel; calls that
// use the file pointer of one handle (ReadFile, WriteFile, SetFilePointer,
// SetEndOfFile) must be serialised by the caller, as on the original platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using FileDesc = int;
constexpr FileDesc kInvalidFile = -1;

// Access rights.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
// Share modes.
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
constexpr uint32_t kFileShareDelete = 4;
// Creation dispositions.
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;
// Attributes and flags.
constexpr uint32_t kFileAttributeReadonly = 0x01;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileFlagWriteThrough = 0x80000000u;
constexpr uint32_t kFileFlagNoBuffering = 0x20000000u;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
// Seek methods.
constexpr uint32_t kFileBegin = 0;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;

// Opens or creates a file. Access is a mix of kGenericRead/kGenericWrite, share
// a mix of the kFileShare bits: the open fails with kErrorSharingViolation when
// it conflicts with an open handle's access or share mode. kOpenAlways and
// kCreateAlways leave kErrorAlreadyExists as last error (with result 0) when
// the file existed. kFileFlagWriteThrough makes every write reach the disk
// before it returns. On failure *fd is kInvalidFile.
uint32_t CreateFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags, FileDesc* fd);
// Closes a handle. kErrorInvalidHandle for a handle that is not open.
uint32_t CloseFile(FileDesc fd);
// A second handle on the same open file: it shares the file pointer and the
// share-mode claims, which last until both handles are closed.
uint32_t DuplicateHandle(FileDesc fd, FileDesc* out);

// Reads up to count bytes at the file pointer and advances it. *done is the
// number of bytes read: fewer than count only at the end of the file, which is
// not an error here (callers that need every byte check *done).
uint32_t ReadFile(FileDesc fd, void* buf, uint32_t count, uint32_t* done);
// Writes count bytes at the file pointer and advances it; *done short of count
// only with an error.
uint32_t WriteFile(FileDesc fd, const void* buf, uint32_t count, uint32_t* done);
// The same at an absolute position, leaving the file pointer alone.
uint32_t ReadAt(FileDesc fd, void* buf, uint32_t count, uint64_t pos, uint32_t* done);
uint32_t WriteAt(FileDesc fd, const void* buf, uint32_t count, uint64_t pos, uint32_t* done);

// Moves the file pointer (method kFileBegin/kFileCurrent/kFileEnd); a target
// before the start gives kErrorNegativeSeek. *pos (may be null) is the new one.
uint32_t SetFilePointer(FileDesc fd, int64_t distance, uint32_t method, uint64_t* pos);
// Cuts or extends (with zeros) the file at the file pointer. An extension
// claims its disk space: on a full disk it fails with kErrorDiskFull and the
// file keeps its size.
uint32_t SetEndOfFile(FileDesc fd);
// The same at a given size, leaving the file pointer alone (one call fewer).
uint32_t SetFileSize(FileDesc fd, uint64_t size);
uint32_t GetFileSize(FileDesc fd, uint64_t* size);
// Data and metadata to the disk (fsync).
uint32_t FlushFileBuffers(FileDesc fd);
// Data and the metadata needed to read it back to the disk (fdatasync).
uint32_t FlushFileData(FileDesc fd);

uint32_t DeleteFile(const std::string& path);
// Renames a file or directory. Never replaces an existing target (the result
// is then kErrorAlreadyExists) unless kMoveFileReplaceExisting is given. Both
// refuse, with kErrorSharingViolation, to move or delete a file that is open
// without kFileShareDelete.
constexpr uint32_t kMoveFileReplaceExisting = 1;
uint32_t MoveFile(const std::string& from, const std::string& to, uint32_t flags = 0);
uint32_t CreateDirectory(const std::string& path);
uint32_t RemoveDirectory(const std::string& path);
// Attributes of a path: kFileAttributeDirectory, kFileAttributeReadonly or
// kFileAttributeNormal.
uint32_t GetFileAttributes(const std::string& path, uint32_t* attributes);

// Free and total bytes of the file system holding path, in the platform's
// terms: sectors of bytes_per_sector bytes, clusters of sectors_per_cluster.
struct DiskSpace {
    uint32_t sectors_per_cluster;
    uint32_t bytes_per_sector;
    uint64_t free_clusters;
    uint64_t total_clusters;
};
uint32_t GetDiskFreeSpace(const std::string& path, DiskSpace* space);
// Name of the file system holding path ("FAT", "exFAT", "NTFS", "ext4", ...).
uint32_t GetFileSystemName(const std::string& path, std::string* name);

// File times as 64-bit file times (100 ns since 1601-01-01 UTC). The POSIX
// layer has no creation time: the status-change time stands in for it.
struct FileTimes {
    int64_t creation;
    int64_t last_access;
    int64_t last_write;
};
uint32_t GetFileTimes(FileDesc fd, FileTimes* times);
uint32_t GetFileTimesByName(const std::string& path, FileTimes* times);
// Sets access and write time; a null pointer leaves that time alone.
uint32_t SetFileTimes(FileDesc fd, const int64_t* last_access, const int64_t* last_write);

// One directory entry found by FindFiles.
struct FindData {
    std::string name;  // the entry's name without its directory
    uint32_t attributes;
    uint64_t size;
    int64_t last_write;  // file time
};
// Lists the entries of the directory part of pattern whose names match its
// last part ('*' and '?' wildcards, ASCII letters matched without regard to
// case as the original platform does), without "." and "..", sorted by name.
// No match is kErrorFileNotFound; a missing directory kErrorPathNotFound.
uint32_t FindFiles(const std::string& pattern, std::vector<FindData>* found);
// Wildcard match of one name, as FindFiles does it.
bool MatchWildcard(const std::string& pattern, const std::string& name);

// Copy with progress. The routine is called once with kCallbackStreamSwitch
// before the first byte and with kCallbackChunkFinished after every chunk; it
// answers kProgressContinue, kProgressCancel (stop, remove the target),
// kProgressStop (stop, keep what was copied) or kProgressQuiet (no more
// calls). A non-zero *cancel (checked before every chunk) cancels as
// kProgressCancel does. A cancelled or stopped copy fails with
// kErrorRequestAborted; every other failure also removes the partial target.
// Without kCopyFileFailIfExists an existing target is replaced. The target
// gets the source's last write time. The source is read sharing read, write
// and delete: a file that another handle holds open for writing (and shares
// for reading) can be copied.
constexpr uint32_t kProgressContinue = 0;
constexpr uint32_t kProgressCancel = 1;
constexpr uint32_t kProgressStop = 2;
constexpr uint32_t kProgressQuiet = 3;
constexpr uint32_t kCallbackChunkFinished = 0;
constexpr uint32_t kCallbackStreamSwitch = 1;
constexpr uint32_t kCopyFileFailIfExists = 1;
using ProgressRoutine = uint32_t (*)(uint64_t total_size, uint64_t total_transferred,
                                     uint64_t stream_size, uint64_t stream_transferred,
                                     uint32_t stream_number, uint32_t reason, FileDesc source,
                                     FileDesc target, void* context);
uint32_t CopyFileEx(const std::string& from, const std::string& to, ProgressRoutine progress,
                    void* context, const std::atomic<int32_t>* cancel, uint32_t flags);
// Size of the pieces the copy loop moves between two progress calls.
constexpr uint32_t kCopyChunk = 65536;

// Test hook: when set, every call above asks it first, naming the operation
// ("CreateFile", "ReadFile", "WriteFile", "SetFilePointer", "SetEndOfFile",
// "FlushFileBuffers", "CloseFile", "GetDiskFreeSpace", "CopyFile", ...). A
// non-zero answer makes the call fail with that error before it touches the
// system; a test may also advance its TestClock inside the hook to make the
// call look slow. Installing is not meant to race with running calls.
using FileFaultHook = uint32_t (*)(const char* operation, void* context);
void SetFileFaultHook(FileFaultHook hook, void* context);

}  // namespace platform
