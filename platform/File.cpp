/*
 * Implements a file API in the style of the platform's on Linux: each call first asks an optional
 * test fault hook that can make it fail, then returns a platform error code and records it with
 * SetLastError. Share modes are emulated with open-file-description locks on bytes far past any
 * real data. CreateFile takes these locks, and DeleteFile and MoveFile check them. The locks
 * belong to the open description, so they last until its last descriptor closes. Reads and writes
 * loop until the full count moves, file times convert between timespec and 100-nanosecond counts
 * offset by kUnixEpochFileTime, and CopyFileEx builds on CreateFile, ReadFile and WriteFile,
 * reporting progress per chunk.
 */
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "platform/SysError.h"

namespace platform {

namespace {

// The hook and its context live in separate atomics; SetFileFaultHook stores the context first, so
// with the default sequentially consistent order a thread that loads the new hook also loads its
// context.
std::atomic<FileFaultHook> g_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};

// Share modes are claims on single bytes far beyond any real file size, held
// as shared open-file-description locks: one byte per kind of access an open
// handle has, one per kind of access it denies to others. A new open takes its
// own claims first and then looks for conflicting claims of other handles, so
// of two racing opens that exclude each other at least one fails.
constexpr off_t kClaimBase = 0x7FFFFFFF00000000LL;
// An open claims kHasRead and kHasWrite for the access it has and kDenies* bytes for what its
// share mode refuses; a conflict is one handle's Has byte meeting another handle's matching Denies
// byte. Delete has no Has byte: DeleteDenied checks kDeniesDelete only when deleting or renaming.
constexpr off_t kHasRead = kClaimBase + 0;
constexpr off_t kHasWrite = kClaimBase + 1;
constexpr off_t kDeniesRead = kClaimBase + 2;
constexpr off_t kDeniesWrite = kClaimBase + 3;
constexpr off_t kDeniesDelete = kClaimBase + 4;

// Serialises claim-and-check within the process so that two racing opens here
// never both fail.
std::mutex g_share_mutex;

// The file time of the Unix epoch, in the 100-nanosecond units that ToFileTime and FromFileTime
// use.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

// Records the error with SetLastError and returns it, so each failing exit reads return Fail(e);
// Ok does the same with success.
uint32_t Fail(uint32_t error) {
    SetLastError(error);
    return error;
}

uint32_t Ok() {
    SetLastError(kErrorSuccess);
    return kErrorSuccess;
}

// Asks the test hook; non-zero means the call fails with that error.
uint32_t Injected(const char* operation) {
    // With no hook set, every call goes through. Several functions pass the same operation name
    // (ReadAt with ReadFile, SetFileSize with SetEndOfFile), so one injected failure covers them
    // all.
    FileFaultHook hook = g_hook.load();
    if (hook == nullptr) return 0;
    return hook(operation, g_hook_context.load());
}

// Examples: "a" gives ".", "/a" gives "/", "x/y/z" gives "x/y"; a trailing slash gives the path
// without it, so "x/" gives "x".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The platform tells a missing file (2) from a missing directory (3); callers
// rely on 2 to decide to create.
uint32_t PathError(int err, const std::string& path) {
    // Example: opening "/data/missing/f" when "/data/missing" does not exist gives
    // kErrorPathNotFound, and when only f is absent it gives kErrorFileNotFound. A parent that
    // exists but is not a directory also counts as a missing path.
    if (err == ENOENT) {
        struct stat st {};
        const std::string parent = ParentOf(path);
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
        return kErrorFileNotFound;
    }
    return ErrorFromErrno(err);
}

// Sets a shared (read) lock on one byte without waiting. Read locks of many handles coexist, so
// two handles that both deny writing can hold kDeniesWrite at once. The descriptor must be open
// for reading.
bool Claim(FileDesc fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when a handle other than fd holds a claim on the byte.
bool ClaimedByOther(FileDesc fd, off_t byte) {
    // Asks with a write-lock probe: a read lock held by another open file description on the byte
    // conflicts with it and is reported, while locks of fd's own description never conflict.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Takes the claims of an open with the given access and share mode and checks
// them against the other handles. The claims need a handle open for reading.
uint32_t ClaimShareMode(FileDesc fd, bool read, bool write, uint32_t share) {
    // Share flags grant access, so a clear bit means deny. Share 0 takes all three Denies bytes,
    // and share kFileShareRead takes kDeniesWrite and kDeniesDelete.
    const bool deny_read = (share & kFileShareRead) == 0;
    const bool deny_write = (share & kFileShareWrite) == 0;
    const bool deny_delete = (share & kFileShareDelete) == 0;
    std::lock_guard<std::mutex> guard(g_share_mutex);
    // Every claim is taken before any check, so opens racing from different processes see each
    // other's claims. Claims already taken when this fails stay until the caller closes the
    // handle.
    if ((read && !Claim(fd, kHasRead)) || (write && !Claim(fd, kHasWrite)) ||
        (deny_read && !Claim(fd, kDeniesRead)) || (deny_write && !Claim(fd, kDeniesWrite)) ||
        (deny_delete && !Claim(fd, kDeniesDelete))) {
        return ErrorFromErrno(errno);
    }
    // Example: handle A, opened for reading with share kFileShareRead, holds kHasRead and
    // kDeniesWrite. A later open for writing finds A's kDeniesWrite and gets
    // kErrorSharingViolation, while a second reader passes.
    if ((read && ClaimedByOther(fd, kDeniesRead)) || (write && ClaimedByOther(fd, kDeniesWrite)) ||
        (deny_read && ClaimedByOther(fd, kHasRead)) ||
        (deny_write && ClaimedByOther(fd, kHasWrite))) {
        return kErrorSharingViolation;
    }
    return 0;
}

// Whether an open handle on the path forbids deleting or renaming it.
bool DeleteDenied(const std::string& path) {
    // Opens a separate read-only description only to probe; O_NONBLOCK keeps the open from waiting
    // on special files. A path that cannot be opened counts as not denied, and the unlink or
    // rename then reports its own error.
    const FileDesc fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool denied;
    {
        std::lock_guard<std::mutex> guard(g_share_mutex);
        denied = ClaimedByOther(fd, kDeniesDelete);
    }
    ::close(fd);
    return denied;
}

// Example: tv_sec 1 and tv_nsec 500 give kUnixEpochFileTime + 10000000 + 5; the nanoseconds below
// 100 are dropped.
int64_t ToFileTime(const timespec& ts) {
    return kUnixEpochFileTime + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

timespec FromFileTime(int64_t ft) {
    const int64_t rel = ft - kUnixEpochFileTime;
    int64_t sec = rel / 10000000;
    // Division truncates toward zero, so times before the epoch need the correction below: rel -1
    // gives sec 0 and rem -1, corrected to sec -1 and tv_nsec 999999900.
    int64_t rem = rel % 10000000;
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

// Linux stat has no creation time, so the first field takes st_ctim, the time of the inode's last
// status change.
FileTimes TimesOf(const struct stat& st) {
    return FileTimes{ToFileTime(st.st_ctim), ToFileTime(st.st_atim), ToFileTime(st.st_mtim)};
}

// Only the owner's write bit decides read-only. A writable regular file yields
// kFileAttributeNormal, which stands alone, and a non-writable directory yields Directory plus
// Readonly.
uint32_t AttributesOf(const struct stat& st) {
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode)) a |= kFileAttributeDirectory;
    if ((st.st_mode & S_IWUSR) == 0) a |= kFileAttributeReadonly;
    return a == 0 ? kFileAttributeNormal : a;
}

// Only ASCII letters fold, so any other bytes in a name, such as UTF-8 sequences, compare exactly
// in wildcard matching.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Passing a null hook turns injection off.
void SetFileFaultHook(FileFaultHook hook, void* context) {
    g_hook_context.store(context);
    g_hook.store(hook);
}

// Sets *fd only on success. Every failure path closes a descriptor it has already opened, which
// also drops that descriptor's claims. The steps run in order: validate, open or create, reject
// directories, claim the share mode, truncate; a sharing conflict therefore never truncates a file
// another handle protects.
uint32_t CreateFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags, FileDesc* fd) {
    *fd = kInvalidFile;
    if (uint32_t e = Injected("CreateFile")) return Fail(e);
    const bool read = (access & kGenericRead) != 0;
    const bool write = (access & kGenericWrite) != 0;
    // The dispositions are checked as a numeric range from kCreateNew to kTruncateExisting, and
    // truncating needs write access.
    if (disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && !write) || path.empty()) {
        return Fail(kErrorInvalidParameter);
    }
    // A handle for writing is opened for reading as well where the file allows
    // it: the share-mode claims are read locks.
    int base = O_CLOEXEC;
    if (flags & kFileFlagWriteThrough) base |= O_DSYNC;
    // The read-only attribute affects only the mode of a newly created file (0444 before the
    // umask); an existing file keeps its mode.
    const mode_t mode = (flags & kFileAttributeReadonly) ? 0444 : 0666;
    bool can_claim = true;
    bool existed = false;
    int handle = -1;
    // Each pass opens the existing file or creates it exclusively. Example: kOpenAlways on an
    // absent file fails the first open with ENOENT, creates the file and leaves existed false. If
    // the file keeps appearing and vanishing between the two opens, eight passes end in
    // kErrorSharingViolation.
    for (int attempt = 0; attempt < 8 && handle < 0; ++attempt) {
        int o = base | (write ? O_RDWR : O_RDONLY);
        const bool may_create = disposition != kOpenExisting && disposition != kTruncateExisting;
        const bool must_create = disposition == kCreateNew;
        // First try the existing file, then create it exclusively, so that we
        // know which of the two happened.
        if (!must_create) {
            handle = ::open(path.c_str(), o);
            // Only a write-only request falls back. The handle then holds no claims, so it neither
            // blocks nor is blocked by other handles' share modes.
            if (handle < 0 && errno == EACCES && write && !read) {
                // A file we may write but not read: no claims on it.
                handle = ::open(path.c_str(), base | O_WRONLY);
                can_claim = false;
            }
            if (handle >= 0) {
                existed = true;
                break;
            }
            // kOpenExisting and kTruncateExisting stop here on an absent file, with
            // kErrorFileNotFound or kErrorPathNotFound.
            if (errno != ENOENT || !may_create) return Fail(PathError(errno, path));
        }
        handle = ::open(path.c_str(), o | O_CREAT | O_EXCL, mode);
        if (handle >= 0) break;
        if (errno != EEXIST || must_create) return Fail(PathError(errno, path));
        // Someone created it between our two opens: open it as existing.
    }
    if (handle < 0) return Fail(kErrorSharingViolation);
    struct stat st {};
    // A directory opened read-only gets this far, so directories are refused here.
    if (::fstat(handle, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(handle);
        return Fail(kErrorAccessDenied);
    }
    if (can_claim) {
        if (uint32_t e = ClaimShareMode(handle, read, write, share)) {
            ::close(handle);
            return Fail(e);
        }
    }
    // kCreateAlways and kTruncateExisting empty an existing file only after its claims have
    // passed.
    if (existed && (disposition == kCreateAlways || disposition == kTruncateExisting)) {
        if (::ftruncate(handle, 0) != 0) {
            const uint32_t e = ErrorFromErrno(errno);
            ::close(handle);
            return Fail(e);
        }
    }
    *fd = handle;
    // As on the original platform, "open or create" reports an existing file.
    SetLastError(existed && (disposition == kOpenAlways || disposition == kCreateAlways)
                     ? kErrorAlreadyExists
                     : kErrorSuccess);
    return kErrorSuccess;
}

uint32_t CloseFile(FileDesc fd) {
    if (uint32_t e = Injected("CloseFile")) return Fail(e);
    if (fd < 0) return Fail(kErrorInvalidHandle);
    // On Linux the descriptor is released even when close reports EINTR, so that case counts as
    // success; a retry could close a descriptor another thread has since been given.
    if (::close(fd) != 0 && errno != EINTR) return Fail(ErrorFromErrno(errno));
    return Ok();
}

uint32_t DuplicateHandle(FileDesc fd, FileDesc* out) {
    *out = kInvalidFile;
    if (uint32_t e = Injected("DuplicateHandle")) return Fail(e);
    // The copy shares the open file description, and with it the file position and the share-mode
    // claims, which stay until every duplicate is closed.
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return Fail(ErrorFromErrno(errno));
    *out = d;
    return Ok();
}

namespace {

// Repeats a partial transfer until count bytes moved. A read that returns 0
// is the end of the file (fewer bytes, no error); a write that moves nothing
// means the disk is full.
template <class Transfer>
uint32_t TransferAll(uint32_t count, uint32_t* done, bool reading, Transfer transfer) {
    // Example: reading count 100 where read returns 60 and then 0 leaves *done at 60 and returns
    // success. A write that returns 0 after 60 bytes fails with kErrorDiskFull, with *done at 60.
    // EINTR retries the same piece.
    while (*done < count) {
        const ssize_t n = transfer(*done, count - *done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrorFromErrno(errno));
        }
        if (n == 0) {
            if (reading) break;
            return Fail(kErrorDiskFull);
        }
        *done += static_cast<uint32_t>(n);
    }
    return Ok();
}

}  // namespace

// End of file shows as *done below count, not as an error.
uint32_t ReadFile(FileDesc fd, void* buf, uint32_t count, uint32_t* done) {
    *done = 0;
    if (uint32_t e = Injected("ReadFile")) return Fail(e);
    char* p = static_cast<char*>(buf);
    return TransferAll(count, done, true,
                       [&](uint32_t at, uint32_t n) { return ::read(fd, p + at, n); });
}

uint32_t WriteFile(FileDesc fd, const void* buf, uint32_t count, uint32_t* done) {
    *done = 0;
    if (uint32_t e = Injected("WriteFile")) return Fail(e);
    const char* p = static_cast<const char*>(buf);
    return TransferAll(count, done, false,
                       [&](uint32_t at, uint32_t n) { return ::write(fd, p + at, n); });
}

// pread and pwrite leave the file position unchanged; each retry moves the offset on by the bytes
// already transferred.
uint32_t ReadAt(FileDesc fd, void* buf, uint32_t count, uint64_t pos, uint32_t* done) {
    *done = 0;
    if (uint32_t e = Injected("ReadFile")) return Fail(e);
    char* p = static_cast<char*>(buf);
    return TransferAll(count, done, true, [&](uint32_t at, uint32_t n) {
        return ::pread(fd, p + at, n, static_cast<off_t>(pos + at));
    });
}

uint32_t WriteAt(FileDesc fd, const void* buf, uint32_t count, uint64_t pos, uint32_t* done) {
    *done = 0;
    if (uint32_t e = Injected("WriteFile")) return Fail(e);
    const char* p = static_cast<const char*>(buf);
    return TransferAll(count, done, false, [&](uint32_t at, uint32_t n) {
        return ::pwrite(fd, p + at, n, static_cast<off_t>(pos + at));
    });
}

uint32_t SetFilePointer(FileDesc fd, int64_t distance, uint32_t method, uint64_t* pos) {
    if (uint32_t e = Injected("SetFilePointer")) return Fail(e);
    int whence;
    switch (method) {
        case kFileBegin:
            whence = SEEK_SET;
            break;
        case kFileCurrent:
            whence = SEEK_CUR;
            break;
        case kFileEnd:
            whence = SEEK_END;
            break;
        default:
            return Fail(kErrorInvalidParameter);
    }
    // A negative absolute offset is refused up front. For the other methods, lseek's EINVAL for a
    // position below zero maps to the same error, for example position 10 with kFileCurrent and
    // distance -20.
    if (method == kFileBegin && distance < 0) return Fail(kErrorNegativeSeek);
    const off_t r = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (r < 0) return Fail(errno == EINVAL ? kErrorNegativeSeek : ErrorFromErrno(errno));
    if (pos != nullptr) *pos = static_cast<uint64_t>(r);
    return Ok();
}

namespace {

// Example: growing a 100-byte file to 4096 asks posix_fallocate for 3996 bytes at offset 100.
// Shrinking, or keeping the same size, goes straight to ftruncate.
uint32_t SizeTo(FileDesc fd, off_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    if (size > st.st_size) {
        // The original platform gives a lengthened file its space at once: a
        // full disk fails here, never a later write into the new part.
        const int r = ::posix_fallocate(fd, st.st_size, size - st.st_size);
        if (r == 0) return Ok();
        // EOPNOTSUPP, EINVAL and ENODEV mean the file system cannot reserve space ahead. Any other
        // error, such as ENOSPC, cuts the file back to its old size.
        if (r != EOPNOTSUPP && r != EINVAL && r != ENODEV) {
            // Nothing half-claimed stays behind; the claim's error is the one
            // to report.
            const int undone = ::ftruncate(fd, st.st_size);
            static_cast<void>(undone);
            return Fail(ErrorFromErrno(r));
        }
        // A file system that cannot claim space ahead only marks the size.
    }
    if (::ftruncate(fd, size) != 0) return Fail(ErrorFromErrno(errno));
    return Ok();
}

}  // namespace

uint32_t SetEndOfFile(FileDesc fd) {
    if (uint32_t e = Injected("SetEndOfFile")) return Fail(e);
    // The end moves to the current file position, which SetFilePointer or earlier reads and writes
    // have left.
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0) return Fail(ErrorFromErrno(errno));
    return SizeTo(fd, here);
}

uint32_t SetFileSize(FileDesc fd, uint64_t size) {
    if (uint32_t e = Injected("SetEndOfFile")) return Fail(e);
    // A size beyond off_t's range would turn negative in the cast.
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return Fail(kErrorInvalidParameter);
    return SizeTo(fd, static_cast<off_t>(size));
}

uint32_t GetFileSize(FileDesc fd, uint64_t* size) {
    if (uint32_t e = Injected("GetFileSize")) return Fail(e);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    *size = static_cast<uint64_t>(st.st_size);
    return Ok();
}

uint32_t FlushFileBuffers(FileDesc fd) {
    if (uint32_t e = Injected("FlushFileBuffers")) return Fail(e);
    if (::fsync(fd) != 0) return Fail(ErrorFromErrno(errno));
    return Ok();
}

// fdatasync writes only what is needed to read the data back, while fsync in FlushFileBuffers also
// writes metadata such as times.
uint32_t FlushFileData(FileDesc fd) {
    if (uint32_t e = Injected("FlushFileBuffers")) return Fail(e);
    if (::fdatasync(fd) != 0) return Fail(ErrorFromErrno(errno));
    return Ok();
}

uint32_t DeleteFile(const std::string& path) {
    if (uint32_t e = Injected("DeleteFile")) return Fail(e);
    // Linux would unlink a file even under an open handle, so a handle opened without
    // kFileShareDelete blocks the deletion here.
    if (DeleteDenied(path)) return Fail(kErrorSharingViolation);
    if (::unlink(path.c_str()) != 0) return Fail(PathError(errno, path));
    return Ok();
}

uint32_t MoveFile(const std::string& from, const std::string& to, uint32_t flags) {
    if (uint32_t e = Injected("MoveFile")) return Fail(e);
    if (DeleteDenied(from)) return Fail(kErrorSharingViolation);
    // rename replaces an existing target in one step.
    if (flags & kMoveFileReplaceExisting) {
        if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError(errno, from));
        return Ok();
    }
    // RENAME_NOREPLACE makes the existence check and the rename a single step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Ok();
    }
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    if (errno != EINVAL && errno != ENOSYS) return Fail(PathError(errno, from));
    // File systems without the no-replace rename: a hard link fails on an
    // existing target, then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return Ok();
    }
    // link also fails across devices or on file systems without hard links. In that case the
    // target is checked with lstat, so a dangling symbolic link counts as existing, and then the
    // file is renamed.
    if (errno == EEXIST) return Fail(kErrorAlreadyExists);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return Fail(kErrorAlreadyExists);
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError(errno, from));
    return Ok();
}

uint32_t CreateDirectory(const std::string& path) {
    if (uint32_t e = Injected("CreateDirectory")) return Fail(e);
    // The 0777 mode is reduced by the process umask.
    if (::mkdir(path.c_str(), 0777) != 0) {
        return Fail(errno == EEXIST ? kErrorAlreadyExists : PathError(errno, path));
    }
    return Ok();
}

uint32_t RemoveDirectory(const std::string& path) {
    if (uint32_t e = Injected("RemoveDirectory")) return Fail(e);
    if (::rmdir(path.c_str()) != 0) {
        // Removing something that is not a directory reports kErrorDirectory.
        return Fail(errno == ENOTDIR ? kErrorDirectory : PathError(errno, path));
    }
    return Ok();
}

uint32_t GetFileAttributes(const std::string& path, uint32_t* attributes) {
    *attributes = kInvalidFileAttributes;
    if (uint32_t e = Injected("GetFileAttributes")) return Fail(e);
    struct stat st {};
    // stat follows symbolic links, so the attributes are those of the target.
    if (::stat(path.c_str(), &st) != 0) return Fail(PathError(errno, path));
    *attributes = AttributesOf(st);
    return Ok();
}

uint32_t GetDiskFreeSpace(const std::string& path, DiskSpace* space) {
    *space = DiskSpace{};
    if (uint32_t e = Injected("GetDiskFreeSpace")) return Fail(e);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return Fail(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno));
    }
    // With one sector per cluster and the fragment size as the sector size, clusters equal file
    // system fragments, and free bytes are free_clusters times bytes_per_sector. f_bavail counts
    // only the blocks available to unprivileged users.
    space->sectors_per_cluster = 1;
    space->bytes_per_sector = static_cast<uint32_t>(vfs.f_frsize);
    space->free_clusters = vfs.f_bavail;
    space->total_clusters = vfs.f_blocks;
    return Ok();
}

uint32_t GetFileSystemName(const std::string& path, std::string* name) {
    if (uint32_t e = Injected("GetVolumeInformation")) return Fail(e);
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        return Fail(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrno(errno));
    }
    struct Known {
        uint32_t magic;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {0x4d44, "FAT"},         {0x2011BAB0, "exFAT"}, {0x5346544E, "NTFS"}, {0x7366746E, "NTFS"},
        {0xEF53, "ext4"},        {0x9123683E, "btrfs"}, {0x58465342, "xfs"},  {0x01021994, "tmpfs"},
        {0x794C7630, "overlay"}, {0x6969, "nfs"},       {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
        {0x65735546, "fuseblk"}, {0x2FC12FC1, "zfs"},   {0xF2F52010, "f2fs"},
    };
    // A type not in the table gives "unknown"; a failed statfs leaves *name unchanged.
    const uint32_t magic = static_cast<uint32_t>(fs.f_type);
    *name = "unknown";
    for (const Known& k : kKnown) {
        if (k.magic == magic) *name = k.name;
    }
    return Ok();
}

uint32_t GetFileTimes(FileDesc fd, FileTimes* times) {
    if (uint32_t e = Injected("GetFileTime")) return Fail(e);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrorFromErrno(errno));
    *times = TimesOf(st);
    return Ok();
}

uint32_t GetFileTimesByName(const std::string& path, FileTimes* times) {
    if (uint32_t e = Injected("GetFileTime")) return Fail(e);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(PathError(errno, path));
    *times = TimesOf(st);
    return Ok();
}

uint32_t SetFileTimes(FileDesc fd, const int64_t* last_access, const int64_t* last_write) {
    if (uint32_t e = Injected("SetFileTime")) return Fail(e);
    timespec ts[2];
    // UTIME_OMIT in both slots leaves a time unchanged when its pointer is null. futimens takes
    // the access time first and the modification time second.
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = ts[0];
    if (last_access != nullptr) ts[0] = FromFileTime(*last_access);
    if (last_write != nullptr) ts[1] = FromFileTime(*last_write);
    if (::futimens(fd, ts) != 0) return Fail(ErrorFromErrno(errno));
    return Ok();
}

// Matches greedily and backtracks to the last '*': on a mismatch, the star takes one more
// character of the name. Example: "a*c" against "abbc" matches 'a' and notes the star with resume
// 1; 'c' then fails on 'b' twice as the star takes "b" and then "bb", and finally matches the last
// 'c'. '?' matches any single byte.
bool MatchWildcard(const std::string& pattern, const std::string& name) {
    // "*.*" is the platform's way of saying "everything", dots or not.
    if (pattern == "*.*") return true;
    size_t p = 0, n = 0;
    size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

uint32_t FindFiles(const std::string& pattern, std::vector<FindData>* found) {
    found->clear();
    if (uint32_t e = Injected("FindFirstFile")) return Fail(e);
    const size_t slash = pattern.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : pattern.substr(0, slash);
    const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return Fail(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound
                                                        : ErrorFromErrno(errno));
    }
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !MatchWildcard(mask, name)) continue;
        struct stat st {};
        // fstatat follows symbolic links, so entries describe their targets and a dangling link is
        // skipped like a vanished file.
        if (::fstatat(dfd, name.c_str(), &st, 0) != 0) continue;  // vanished meanwhile
        found->push_back(FindData{name, AttributesOf(st), static_cast<uint64_t>(st.st_size),
                                  ToFileTime(st.st_mtim)});
    }
    ::closedir(d);
    // Results are sorted by the byte order of their names, so they do not depend on directory
    // order. An empty result is kErrorFileNotFound.
    std::sort(found->begin(), found->end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    if (found->empty()) return Fail(kErrorFileNotFound);
    return Ok();
}

// Opens the source for reading with full sharing and the target with share 0, copies kCopyChunk
// bytes at a time, then gives the target the source's access and write times.
// kCopyFileFailIfExists makes the target's disposition kCreateNew.
uint32_t CopyFileEx(const std::string& from, const std::string& to, ProgressRoutine progress,
                    void* context, const std::atomic<int32_t>* cancel, uint32_t flags) {
    if (uint32_t e = Injected("CopyFile")) return Fail(e);
    FileDesc src = kInvalidFile;
    // The source may be held open for writing by its owner, which keeps it
    // still while the copy runs (the archive's backup snapshot).
    if (uint32_t e = CreateFile(from, kGenericRead,
                                kFileShareRead | kFileShareWrite | kFileShareDelete,
                                kOpenExisting, 0, &src)) {
        return Fail(e);
    }
    struct stat st {};
    if (::fstat(src, &st) != 0) {
        const uint32_t e = ErrorFromErrno(errno);
        ::close(src);
        return Fail(e);
    }
    FileDesc dst = kInvalidFile;
    const uint32_t disposition = (flags & kCopyFileFailIfExists) ? kCreateNew : kCreateAlways;
    if (uint32_t e = CreateFile(to, kGenericWrite, 0, disposition, 0, &dst)) {
        ::close(src);
        return Fail(e);
    }
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    uint64_t copied = 0;
    bool quiet = progress == nullptr;
    // Outcome: 0 done, else the error; keep tells whether the target stays.
    uint32_t error = 0;
    bool keep = false;
    // kProgressCancel aborts the copy and deletes the target, kProgressStop aborts it but keeps
    // the target, kProgressQuiet ends further reports, and any other answer continues. An abort
    // takes effect at the next loop check.
    auto report = [&](uint32_t reason) {
        if (quiet) return;
        const uint32_t answer =
            progress(total, copied, total, copied, 1, reason, src, dst, context);
        if (answer == kProgressCancel) {
            error = kErrorRequestAborted;
        } else if (answer == kProgressStop) {
            error = kErrorRequestAborted;
            keep = true;
        } else if (answer == kProgressQuiet) {
            quiet = true;
        }
    };
    report(kCallbackStreamSwitch);
    std::vector<char> chunk(kCopyChunk);
    bool reported = false;
    while (error == 0) {
        // The flag is polled before each chunk, so a copy stops within one chunk of it being set.
        if (cancel != nullptr && cancel->load() != 0) {
            error = kErrorRequestAborted;
            break;
        }
        uint32_t got = 0;
        if (uint32_t e = ReadFile(src, chunk.data(), kCopyChunk, &got)) {
            error = e;
            break;
        }
        // ReadFile returns fewer bytes than asked only at end of file, so 0 here means the whole
        // source has been copied.
        if (got == 0) break;
        uint32_t put = 0;
        if (uint32_t e = WriteFile(dst, chunk.data(), got, &put)) {
            error = e;
            break;
        }
        copied += got;
        report(kCallbackChunkFinished);
        reported = true;
    }
    // An empty file still gets its one report of completion.
    if (error == 0 && !reported) report(kCallbackChunkFinished);
    ::close(src);
    if (error == 0) {
        // The times are set after the last write, because any later write would update the write
        // time again.
        const timespec ts[2] = {st.st_atim, st.st_mtim};
        ::futimens(dst, ts);
    }
    // An error from closing the target fails an otherwise finished copy, and the target is then
    // deleted.
    if (::close(dst) != 0 && error == 0 && errno != EINTR) error = ErrorFromErrno(errno);
    if (error != 0) {
        // Unless a kProgressStop answer asked to keep it, a failed copy leaves no target behind.
        if (!keep) ::unlink(to.c_str());
        return Fail(error);
    }
    return Ok();
}

}  // namespace platform
