#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex g_table_lock;

// Live holds by canonical path: a second flock of this process on another
// descriptor of the same file would refuse it.
std::map<std::string, std::weak_ptr<FolderLock>>& Table() {
    static auto* table = new std::map<std::string, std::weak_ptr<FolderLock>>;
    return *table;
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

pid_t ReadHolder(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

std::string FolderLockFile(const std::string& folder) {
    if (folder.empty()) return "kelda.lock";
    return folder.back() == '/' ? folder + "kelda.lock" : folder + "/kelda.lock";
}

std::shared_ptr<FolderLock> FolderLock::Hold(const std::string& lock_file, pid_t* holder,
                                             int* error) {
    *holder = 0;
    *error = 0;
    const std::string key = Canonical(lock_file);
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto& table = Table();
    if (auto it = table.find(key); it != table.end()) {
        if (std::shared_ptr<FolderLock> held = it->second.lock()) return held;
        table.erase(it);
    }
    const int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *holder = -1;
        *error = errno;
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            *holder = ReadHolder(fd);
        } else {
            *holder = -1;
            *error = e;
        }
        ::close(fd);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The id is only for the message of a second archive: the lock holds
    // without it.
    const bool written = ::ftruncate(fd, 0) == 0 &&
                         ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)written;
    std::shared_ptr<FolderLock> held(new FolderLock(key, fd));
    table[key] = held;
    return held;
}

FolderLock::~FolderLock() {
    // Closing the descriptor releases the flock; under the table's lock, so
    // that a new hold of the same file waits for it.
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
