/*
 * Gives archive files the file layer they go through, plus conversions between day keys, calendar
 * dates and archive time. Fs() returns the file system installed by ScopedFileSystem, or by
 * default the one over the timed operating-system layer. Every FileIo kind adds to g_flush_count,
 * which FlushCount reads. MemFileSystem keeps each file's bytes in a shared vector guarded by one
 * recursive mutex, and can fail reads, writes and flushes on demand. With durability tracking on,
 * each write or resize waits as pending until Sync replays it into a durable copy, and PowerLoss
 * rebuilds tracked files from that copy plus a random subset of the pending writes.
 */
#include "storage/ArcIo.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/Calendar.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/SysError.h"
#include "storage/KelEnv.h"
#include "storage/Keldah.h"
#include "storage/Xdos.h"

namespace arcio {

// Extra attribute bits ORed into every open and create of XdosFileSystem; they are loaded on each
// call, so a change affects only later opens.
std::atomic<uint32_t> g_open_flags{0};

namespace {

// Flushes seen by all FileIo kinds: Xdos writes and Flush count only when FlushWanted holds, while
// Sync always counts.
std::atomic<uint64_t> g_flush_count{0};
// Installed file system; null selects g_xdos. ScopedFileSystem swaps it.
std::atomic<FileSystem*> g_fs{nullptr};

// True when a flush asked for now would reach the disk.
bool FlushWanted() {
    return kelda::FlushMode() != kelda::kFlushNone && !kelda::BackgroundBlocked();
}

// An archive file opened through the timed operating-system layer.
class XdosFileIo : public FileIo {
public:
    // Takes over the handle and closes it on destruction.
    explicit XdosFileIo(kelda::FileHandle h) : h_(std::move(h)) {}
    ~XdosFileIo() override { kelda::XCloseFile(&h_); }

    int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) override {
        // The timed layer takes a 16-bit length and a 32-bit position, so longer requests or ones
        // ending past 0xFFFFFFFF fail with -1 before any call; e.g. pos 0xFFFFFF00 with len 512
        // ends at 0x1000000FF and is refused.
        if (pos + len > 0xFFFFFFFFull || len > 0xFFFF) return -1;
        int32_t r = kelda::XReadAt(h_, buf, static_cast<uint16_t>(len), static_cast<uint32_t>(pos));
        // Reading past the end reports 0 bytes, as MemFileIo does, not an error.
        return r == kelda::KELDA_E_PAST_EOF ? 0 : r;
    }
    int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
        if (pos + len > 0xFFFFFFFFull || len > 0xFFFF) return -1;
        // The flush flag is passed on in any case; it is counted only when the flush would reach
        // the disk.
        if ((flags & kelda::kWriteFlush) && FlushWanted()) ++g_flush_count;
        return kelda::XWriteAt(h_, buf, static_cast<uint16_t>(len), static_cast<uint32_t>(pos),
                               flags & kelda::kWriteFlush);
    }
    int32_t SetSize(uint64_t size) override {
        if (size > 0xFFFFFFFFull) return -1;
        return kelda::XChSize(h_, static_cast<uint32_t>(size), 0);
    }
    int32_t Flush() override {
        if (FlushWanted()) ++g_flush_count;
        return kelda::XFlush(h_);
    }
    int32_t Sync() override {
        ++g_flush_count;
        // Timed with the other flushes: the "~DOS" line counts it.
        const uint32_t e = kelda::XSyncData(h_);
        // Errors come back negated, so callers see 0 or a negative code.
        return e == 0 ? 0 : -static_cast<int32_t>(e);
    }
    int64_t Size() override {
        uint32_t size = kelda::XFileSize(h_);
        // 0xFFFFFFFF from XFileSize means failure and becomes -1.
        return size == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(size);
    }

private:
    kelda::FileHandle h_;
};

class XdosFileSystem : public FileSystem {
public:
    int32_t Open(const std::string& path, bool write, std::unique_ptr<FileIo>* out) override {
        using namespace platform;
        // Opens existing files only; a writer shares read access alone, so no one else writes,
        // while a reader lets others write too.
        kelda::FileHandle h =
            kelda::XCreateFile(Utf8ToUtf16(path), kGenericRead | (write ? kGenericWrite : 0),
                               kFileShareRead | (write ? 0 : kFileShareWrite), nullptr,
                               kOpenExisting, kFileAttributeNormal | g_open_flags.load(),
                               nullptr, false);
        // A failed open with no error code is reported as file-not-found.
        if (!h.IsOpen()) return static_cast<int32_t>(h.error ? h.error : kErrorFileNotFound);
        *out = std::make_unique<XdosFileIo>(std::move(h));
        return 0;
    }
    int32_t Create(const std::string& path) override {
        using namespace platform;
        // kCreateNew fails on an existing file; the handle is closed at once, so only the empty
        // file is left.
        kelda::FileHandle h =
            kelda::XCreateFile(Utf8ToUtf16(path), kGenericRead | kGenericWrite, kFileShareRead,
                               nullptr, kCreateNew, kFileAttributeNormal | g_open_flags.load(),
                               nullptr, false);
        // A failed create with no error code is reported as access denied.
        if (!h.IsOpen()) return static_cast<int32_t>(h.error ? h.error : kErrorAccessDenied);
        kelda::XCloseFile(&h);
        return 0;
    }
    int32_t Remove(const std::string& path) override {
        kelda::DosAccess dos;
        return static_cast<int32_t>(platform::DeleteFile(path));
    }
    int32_t Rename(const std::string& from, const std::string& to) override {
        kelda::DosAccess dos;
        return static_cast<int32_t>(platform::MoveFile(from, to));
    }
    // Returns the names of plain files only; directories found by the search are dropped.
    std::vector<std::string> List(const std::string& dir) override {
        std::vector<platform::FindData> found;
        {
            // A directory search touches no archive file: the scans and
            // passes search without the file lock and take it only to change
            // their tables or a file. It still never runs on the
            // data-acquisition thread nor holds the data lock.
            if (kelda::OnDataTaskThread()) kelda::LockBreach("! DosAccess in DataTask !");
            kelda::DataUnlock unlock;
            // An empty dir searches the current directory, and a missing trailing slash is added
            // before the "*" pattern.
            std::string d = dir.empty() ? "./" : dir;
            if (d.back() != '/') d += '/';
            platform::FindFiles(d + "*", &found);
        }
        std::vector<std::string> names;
        for (const auto& f : found) {
            if (!(f.attributes & platform::kFileAttributeDirectory)) names.push_back(f.name);
        }
        return names;
    }
    // Stamps an existing file with the current system time; full sharing lets it work while the
    // archive holds the file open.
    int32_t Touch(const std::string& path) override {
        using namespace platform;
        kelda::DosAccess dos;
        FileDesc fd = kInvalidFile;
        uint32_t e = CreateFile(path, kGenericRead | kGenericWrite,
                                kFileShareRead | kFileShareWrite | kFileShareDelete, kOpenExisting,
                                kFileAttributeNormal, &fd);
        // An open error is returned as is and no time is set.
        if (e != 0) return static_cast<int32_t>(e);
        const int64_t now = GetSystemTimeAsFileTime();
        e = SetFileTimes(fd, nullptr, &now);
        CloseFile(fd);
        return static_cast<int32_t>(e);
    }
};

// Default file system used while no other is installed.
XdosFileSystem g_xdos;

}  // namespace

uint64_t FlushCount() {
    return g_flush_count.load();
}

FileSystem& Fs() {
    FileSystem* fs = g_fs.load();
    return fs ? *fs : g_xdos;
}

// Installs fs and keeps the one it replaced; the destructor puts that one back, so nested scopes
// unwind in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem* fs) : previous_(g_fs.exchange(fs)) {}
ScopedFileSystem::~ScopedFileSystem() {
    g_fs.store(previous_);
}

// ---- in-memory files ----

class MemFileIo : public FileIo {
public:
    // The handle shares the byte vector with the file system's map, so a rename keeps it valid and
    // a removed file stays readable through it.
    MemFileIo(MemFileSystem* fs, std::shared_ptr<std::vector<uint8_t>> data, bool write)
        : fs_(fs), data_(std::move(data)), write_(write) {}

    int32_t ReadAt(uint64_t pos, void* buf, uint32_t len) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        // Reads are counted even when fail_read makes them fail.
        ++fs_->reads;
        if (fs_->faults.fail_read) return -1;
        // At or past the end it returns 0; near the end it returns the shorter count, e.g. 10
        // bytes left with len 512 gives 10.
        if (pos >= data_->size()) return 0;
        uint64_t n = std::min<uint64_t>(len, data_->size() - pos);
        std::memcpy(buf, data_->data() + pos, n);
        return static_cast<int32_t>(n);
    }
    int32_t WriteAt(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        // A read-only handle fails before touching either budget; otherwise the write budget is
        // taken first, then one power operation.
        if (!write_ || !TakeWrite() || !fs_->TakeOperation()) return -1;
        if (pos + len > fs_->faults.max_size) return -1;
        // A write past the end grows the file, and resize zero-fills any gap before pos.
        if (data_->size() < pos + len) data_->resize(pos + len);
        if (len) std::memcpy(data_->data() + pos, buf, len);
        // While tracked, the write waits as pending until a Sync makes it durable.
        if (MemFileSystem::Durability* d = fs_->Tracked(data_.get())) {
            const uint8_t* p = static_cast<const uint8_t*>(buf);
            d->pending.push_back({pos, std::vector<uint8_t>(p, p + len), false});
        }
        // A write-through write is only done once its flush is, as on disk.
        if ((flags & kelda::kWriteFlush) && FlushWanted() && Sync() < 0) return -1;
        return static_cast<int32_t>(len);
    }
    int32_t SetSize(uint64_t size) override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        // Resizes use the power budget but not writes_left.
        if (!write_ || size > fs_->faults.max_size || !fs_->TakeOperation()) return -1;
        data_->resize(size);
        if (MemFileSystem::Durability* d = fs_->Tracked(data_.get())) {
            // A resize is queued with its new size in pos and the resize mark set.
            d->pending.push_back({size, {}, true});
        }
        return 0;
    }
    // Without a wanted flush nothing happens and 0 is returned.
    int32_t Flush() override { return FlushWanted() ? Sync() : 0; }
    int32_t Sync() override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        // With the power cut the sync fails and pending writes stay non-durable.
        if (!fs_->TakeOperation()) return -static_cast<int32_t>(platform::kErrorGenFailure);
        g_flush_count.fetch_add(1, std::memory_order_relaxed);
        ++fs_->flushes;
        // fail_flush still counts the flush but leaves the pending writes pending.
        if (fs_->faults.fail_flush) return -static_cast<int32_t>(platform::kErrorGenFailure);
        if (MemFileSystem::Durability* d = fs_->Tracked(data_.get())) fs_->MakeDurable(*d);
        return 0;
    }
    int64_t Size() override {
        std::lock_guard<std::recursive_mutex> g(fs_->mu_);
        return static_cast<int64_t>(data_->size());
    }

private:
    // writes_left below 0 means no limit and 0 fails every write; e.g. 2 lets two writes through
    // and fails the third.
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
    if (it == files_.end()) return static_cast<int32_t>(platform::kErrorFileNotFound);
    *out = std::make_unique<MemFileIo>(this, it->second, write);
    return 0;
}

int32_t MemFileSystem::Create(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (files_.count(path)) return static_cast<int32_t>(platform::kErrorFileExists);
    auto data = std::make_shared<std::vector<uint8_t>>();
    files_[path] = data;
    // A new tracked file starts with an empty durable copy.
    if (tracking_) durability_[data.get()] = Durability{};
    return 0;
}

int32_t MemFileSystem::Remove(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return static_cast<int32_t>(platform::kErrorFileNotFound);
    // Its durability record goes with it, so PowerLoss no longer touches the file.
    durability_.erase(it->second.get());
    files_.erase(it);
    return 0;
}

int32_t MemFileSystem::Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return static_cast<int32_t>(platform::kErrorFileNotFound);
    // Durability is keyed by the vector, not the path, so tracking follows the renamed file.
    auto data = it->second;
    files_.erase(it);
    files_[to] = data;
    return 0;
}

std::vector<std::string> MemFileSystem::List(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    // An empty dir lists top-level paths; otherwise a slash is added so "a" does not match "ab/x".
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<std::string> names;
    for (const auto& [path, data] : files_) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = path.substr(prefix.size());
        // Only direct children are listed; paths with a further slash are skipped.
        if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return names;
}

// Only checks existence and counts the touch; no time is kept.
int32_t MemFileSystem::Touch(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!files_.count(path)) return static_cast<int32_t>(platform::kErrorFileNotFound);
    ++touches;
    return 0;
}

// Creates an empty file if needed and returns its bytes directly; edits through it bypass pending
// writes and the durability record.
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

// Replaces the vector, so handles opened earlier keep the old bytes; when tracking, the given
// bytes count as already durable.
void MemFileSystem::Put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto& slot = files_[path];
    if (slot) durability_.erase(slot.get());
    slot = std::make_shared<std::vector<uint8_t>>(bytes);
    if (tracking_) durability_[slot.get()] = Durability{bytes, {}};
}

// ---- power loss ----

void MemFileSystem::TrackDurability(bool on) {
    // Any earlier record is dropped; turning on takes the current contents as durable, with
    // nothing pending.
    std::lock_guard<std::recursive_mutex> g(mu_);
    tracking_ = on;
    durability_.clear();
    if (!on) return;
    for (const auto& [path, data] : files_)
        durability_[data.get()] = Durability{*data, {}};
}

// ops is how many operations may still succeed: 0 cuts power now, a negative value means no limit.
void MemFileSystem::CutPowerAfter(int64_t ops) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    power_ops_left_ = ops;
    if (ops == 0) power_off_ = true;
}

bool MemFileSystem::PowerIsOff() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return power_off_;
}

size_t MemFileSystem::PendingWrites(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return 0;
    Durability* d = Tracked(it->second.get());
    return d ? d->pending.size() : 0;
}

// E.g. after CutPowerAfter(2), two operations pass, the third turns power off and fails, and all
// later ones fail until PowerLoss.
bool MemFileSystem::TakeOperation() {
    if (power_off_) return false;
    if (power_ops_left_ < 0) return true;
    if (power_ops_left_ == 0) {
        power_off_ = true;
        return false;
    }
    --power_ops_left_;
    return true;
}

// Null when tracking is off or the vector has no record.
MemFileSystem::Durability* MemFileSystem::Tracked(const std::vector<uint8_t>* data) {
    if (!tracking_) return nullptr;
    auto it = durability_.find(data);
    return it == durability_.end() ? nullptr : &it->second;
}

// Applies the pending writes and resizes in order, so a later write wins over an earlier one at
// the same bytes.
void MemFileSystem::MakeDurable(Durability& d) {
    // Replaying the writes is cheaper than copying a large file on every flush.
    for (const PendingWrite& w : d.pending) {
        if (w.resize) {
            d.durable.resize(w.pos);
            continue;
        }
        if (d.durable.size() < w.pos + w.bytes.size()) d.durable.resize(w.pos + w.bytes.size());
        if (!w.bytes.empty()) std::memcpy(d.durable.data() + w.pos, w.bytes.data(), w.bytes.size());
    }
    d.pending.clear();
}

// Each pending resize or write survives with probability keep; with torn, writes split at 512-byte
// boundaries and each piece survives alone, e.g. 100 bytes at 1000 split into 24 at 1000 and 76 at
// 1024. The seed makes the outcome repeatable.
void MemFileSystem::PowerLoss(uint64_t seed, double keep, bool torn) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    auto put = [](std::vector<uint8_t>& out, uint64_t pos, const uint8_t* p, size_t n) {
        if (out.size() < pos + n) out.resize(pos + n);
        std::memcpy(out.data() + pos, p, n);
    };
    for (const auto& [path, data] : files_) {
        Durability* d = Tracked(data.get());
        if (!d) continue;
        std::vector<uint8_t> out = d->durable;
        for (const PendingWrite& w : d->pending) {
            if (w.resize) {
                if (coin(rng) < keep) out.resize(w.pos);
                continue;
            }
            if (!torn) {
                if (coin(rng) < keep) put(out, w.pos, w.bytes.data(), w.bytes.size());
                continue;
            }
            for (size_t at = 0; at < w.bytes.size();) {
                const uint64_t pos = w.pos + at;
                const size_t n = std::min<size_t>(w.bytes.size() - at, 512 - pos % 512);
                if (coin(rng) < keep) put(out, pos, w.bytes.data() + at, n);
                at += n;
            }
        }
        *data = out;
        d->durable = std::move(out);
        d->pending.clear();
    }
    // Power comes back with no operation limit.
    power_off_ = false;
    power_ops_left_ = -1;
}

// ---- archive time ----

namespace {
// Day key 0 is 1899-12-30; keys count days from it.
const int64_t kDays1601To18991230 = platform::DaysFromCivil(1899, 12, 30);
}

// E.g. 1899-12-31 gives 1 and 1899-12-29 gives -1.
int32_t DayKeyOfDate(int32_t year, unsigned month, unsigned day) {
    return static_cast<int32_t>(platform::DaysFromCivil(year, month, day) - kDays1601To18991230);
}

void DateOfDayKey(int32_t key, int32_t* year, unsigned* month, unsigned* day) {
    int64_t y = 0;
    platform::CivilFromDays(static_cast<int64_t>(key) + kDays1601To18991230, &y, month, day);
    *year = static_cast<int32_t>(y);
}

// Archive time is seconds from the start of day kDayKey1980 up to the key's day; keys at or before
// it give 0 and results saturate at 0xFFFFFFFF; e.g. kDayKey1980 + 2 gives 172800.
uint32_t ArcTimeOfDayKey(int32_t key) {
    if (key <= kDayKey1980) return 0;
    uint64_t t = static_cast<uint64_t>(key - kDayKey1980) * 86400u;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

int32_t DayKeyOfArcTime(uint32_t t) {
    // Drops the seconds within a day, so it inverts ArcTimeOfDayKey only for whole-day times, e.g.
    // 172800 and 172801 both give kDayKey1980 + 2.
    return kDayKey1980 + static_cast<int32_t>(t / 86400u);
}

}  // namespace arcio
