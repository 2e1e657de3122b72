#include "storage/ArcIo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/Calendar.h"
#include "platform/Clock.h"

namespace arcio {

namespace {

std::atomic<int32_t> g_flush_mode{kFlushStandard};
std::atomic<uint64_t> g_flush_count{0};
std::atomic<FileSystem*> g_fs{nullptr};

std::mutex g_log_mu;
LogSink g_log_sink;

class PosixFileIo : public FileIo {
public:
    explicit PosixFileIo(int fd) : fd_(fd) {}
    ~PosixFileIo() override { ::close(fd_); }

    int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) override {
        uint32_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done,
                                static_cast<off_t>(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            done += static_cast<uint32_t>(n);
        }
        return static_cast<int32_t>(done);
    }

    int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len) override {
        uint32_t done = 0;
        while (done < len) {
            ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, len - done,
                                 static_cast<off_t>(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            done += static_cast<uint32_t>(n);
        }
        return static_cast<int32_t>(len);
    }

    int32_t SetSize(uint64_t size) override {
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : -1;
    }

    int32_t Flush() override {
        g_flush_count.fetch_add(1, std::memory_order_relaxed);
        return ::fdatasync(fd_) == 0 ? 0 : -errno;
    }

    int64_t Size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }

private:
    int fd_;
};

class PosixFileSystem : public FileSystem {
public:
    int32_t Open(const std::string& path, bool write, std::unique_ptr<FileIo>* out) override {
        int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return -errno;
        *out = std::make_unique<PosixFileIo>(fd);
        return 0;
    }
    int32_t Create(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return -errno;
        ::close(fd);
        return 0;
    }
    int32_t Remove(const std::string& path) override {
        return ::unlink(path.c_str()) == 0 ? 0 : -errno;
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
    }
    std::vector<std::string> List(const std::string& dir) override {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return names;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        return names;
    }
    int32_t Touch(const std::string& path) override {
        return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? 0 : -errno;
    }
};

PosixFileSystem g_posix;

}  // namespace

int32_t FlushMode() {
    return g_flush_mode.load();
}
void SetFlushMode(int32_t mode) {
    g_flush_mode.store(mode);
}
uint64_t FlushCount() {
    return g_flush_count.load();
}

FileSystem& Fs() {
    FileSystem* fs = g_fs.load();
    return fs ? *fs : g_posix;
}

ScopedFileSystem::ScopedFileSystem(FileSystem* fs) : previous_(g_fs.exchange(fs)) {}
ScopedFileSystem::~ScopedFileSystem() {
    g_fs.store(previous_);
}

// ---- in-memory files ----

class MemFileIo : public FileIo {
public:
    MemFileIo(MemFileSystem* fs, std::shared_ptr<std::vector<uint8_t>> data, bool write)
        : fs_(fs), data_(std::move(data)), write_(write) {}

    int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        if (fs_->faults.fail_read) return -1;
        if (pos >= data_->size()) return 0;
        uint64_t n = std::min<uint64_t>(len, data_->size() - pos);
        std::memcpy(buf, data_->data() + pos, n);
        return static_cast<int32_t>(n);
    }
    int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        if (!write_ || !TakeWrite()) return -1;
        if (pos + len > fs_->faults.max_size) return -1;
        if (data_->size() < pos + len) data_->resize(pos + len);
        if (len) std::memcpy(data_->data() + pos, buf, len);
        return static_cast<int32_t>(len);
    }
    int32_t SetSize(uint64_t size) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        if (!write_ || size > fs_->faults.max_size) return -1;
        data_->resize(size);
        return 0;
    }
    int32_t Flush() override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        g_flush_count.fetch_add(1, std::memory_order_relaxed);
        ++fs_->flushes;
        return fs_->faults.fail_flush ? -EIO : 0;
    }
    int64_t Size() override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        return static_cast<int64_t>(data_->size());
    }

private:
    bool TakeWrite() {
        ++fs_->writes;
        if (fs_->faults.writes_left < 0) return true;
        if (fs_->faults.writes_left == 0) return false;
        --fs_->faults.writes_left;
        return true;
    }

    MemFileSystem* fs_;
    std::shared_ptr<std::vector<uint8_t>> data_;
    bool write_;
};

int32_t MemFileSystem::Open(const std::string& path, bool write, std::unique_ptr<FileIo>* out) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return -ENOENT;
    *out = std::make_unique<MemFileIo>(this, it->second, write);
    return 0;
}

int32_t MemFileSystem::Create(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (files_.count(path)) return -EEXIST;
    files_[path] = std::make_shared<std::vector<uint8_t>>();
    return 0;
}

int32_t MemFileSystem::Remove(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return files_.erase(path) ? 0 : -ENOENT;
}

int32_t MemFileSystem::Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return -ENOENT;
    auto data = it->second;
    files_.erase(it);
    files_[to] = data;
    return 0;
}

std::vector<std::string> MemFileSystem::List(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<std::string> names;
    for (const auto& [path, data] : files_) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = path.substr(prefix.size());
        if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return names;
}

int32_t MemFileSystem::Touch(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!files_.count(path)) return -ENOENT;
    ++touches;
    return 0;
}

std::vector<uint8_t>& MemFileSystem::Bytes(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto& slot = files_[path];
    if (!slot) slot = std::make_shared<std::vector<uint8_t>>();
    return *slot;
}

bool MemFileSystem::Exists(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return files_.count(path) != 0;
}

void MemFileSystem::Put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    files_[path] = std::make_shared<std::vector<uint8_t>>(bytes);
}

// ---- log hook ----

void LogLine(uint16_t level, const std::string& text) {
    LogSink sink;
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        sink = g_log_sink;
    }
    if (sink) sink(level, text);
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> g(g_log_mu);
    LogSink old = std::move(g_log_sink);
    g_log_sink = std::move(sink);
    return old;
}

// ---- archive time ----

namespace {
const int64_t kDays1601To18991230 = platform::DaysFromCivil(1899, 12, 30);
}

int32_t DayKeyOfDate(int32_t year, unsigned month, unsigned day) {
    return static_cast<int32_t>(platform::DaysFromCivil(year, month, day) - kDays1601To18991230);
}

void DateOfDayKey(int32_t key, int32_t* year, unsigned* month, unsigned* day) {
    int64_t y = 0;
    platform::CivilFromDays(static_cast<int64_t>(key) + kDays1601To18991230, &y, month, day);
    *year = static_cast<int32_t>(y);
}

uint32_t ArcTimeOfDayKey(int32_t key) {
    if (key <= kDayKey1980) return 0;
    uint64_t t = static_cast<uint64_t>(key - kDayKey1980) * 86400u;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

int32_t DayKeyOfArcTime(uint32_t t) {
    return kDayKey1980 + static_cast<int32_t>(t / 86400u);
}

}  // namespace arcio
