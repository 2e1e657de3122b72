// Exclusive holds of this process on files and folders that one archive alone
// may write: a lock file (flock) opened once per path and process, carrying
// the holder's process id as text. The kernel drops the lock when the holder
// ends, however it ends, so a killed archive never blocks its restart.
//
// Thread safety: Hold and the release of the last reference may run on any
// thread; one process-wide table serialises them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace platform {

class FolderLock {
public:
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // The hold on a lock file: shared by every caller of this process that
    // names the same file (two groups of one folder), released with the last
    // reference. Null when another process holds it (*holder: its process
    // id, 0 when it cannot be read) or when the file cannot be made
    // (*holder: -1, *error: the errno).
    static std::shared_ptr<FolderLock> Hold(const std::string& lock_file, pid_t* holder,
                                            int* error);

    const std::string& Path() const { return path_; }

private:
    FolderLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_;
};

// The lock file of an archive data folder.
std::string FolderLockFile(const std::string& folder);

}  // namespace platform
