#include "variables/FileGrp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Bremtime.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Format.h"
#include "platform/FolderLock.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Utckelda.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"
#include "variables/Grp.h"
#include "variables/IniErrSink.h"

namespace {

constexpr int kMsgRedeclaration = 60;
constexpr int kMsgIllegalPath = 64;
constexpr int kMsgFatPartition = 189;
constexpr int kMsgFileRemoved = 248;
constexpr int kMsgNothingToRemove = 249;
constexpr int64_t kDay = 86400;

std::atomic<uint32_t> g_guard_variables{0};
std::atomic<FileGrpOs*> g_os{nullptr};
std::atomic<DiskSpaceGuardFn> g_guard{nullptr};

// The drive last reported by the free-space line; touched only by group
// construction, which the configuration reader runs.
std::string& LastReportedDrive() {
    static auto* drive = new std::string();
    return *drive;
}

// The registry never deletes its groups while the program runs.
std::map<std::string, FILEGRP*>& Registry() {
    static auto* registry = new std::map<std::string, FILEGRP*>();
    return *registry;
}

std::string UpperName(const std::string& s) {
    return platform::UpperCaseUtf8(s);
}

// The names in a directory that match a pattern without regard to letter
// case (Polish and Cyrillic letters included), in name order.
std::vector<std::string> ListMatching(const std::string& dir, const std::string& pattern) {
    std::vector<std::string> out;
    const std::string upper = UpperName(pattern);
    for (std::string& n : arcio::Fs().List(dir)) {
        if (platform::MatchWildcard(upper, UpperName(n))) out.push_back(std::move(n));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The period key of the limit "now less days": files with a smaller key are
// older. A limit before the start of archive time gives the first day, so
// that nothing is older.
int32_t LimitKey(char kind, uint32_t now, int32_t days) {
    int64_t t = static_cast<int64_t>(now) - static_cast<int64_t>(days) * kDay;
    if (t < 0) t = 0;
    uint32_t b = 0, e = 0;
    return GetFilePeriod(kind, static_cast<uint32_t>(t), &b, &e);
}

// True when a file object made for the key names that very period: keys
// beyond the end of archive time (2116) or not at the start of their period
// would give an object of another period.
bool KeyMakesFile(char kind, int32_t key) {
    uint32_t b = 0, e = 0;
    return key > 0 && GetFilePeriod(kind, arcio::ArcTimeOfDayKey(key), &b, &e) == key;
}

// The same name with its ending after the last '.' replaced.
std::string WithEnding(const std::string& name, const std::string& ending) {
    size_t dot = name.find_last_of('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + "." + ending;
}

bool InUse(const PARCFILE& f) {
    return f && (f->UseCount() > 0 || f->IsOpen());
}

bool IsMemoryFs() {
    return arcio::Fs().InMemory();
}

// The operating system as the groups see it.
class PosixFileGrpOs : public FileGrpOs {
public:
    std::string Drive(const std::string& dir) override { return kelda::XGetDrive(dir); }
    std::string VolumeName(const std::string& drive) override {
        return kelda::XGetVolumeInformation(drive);
    }
    bool Device(const std::string& path, uint64_t* dev) override {
        // A path not made yet stands on the file system of its nearest
        // existing ancestor.
        std::filesystem::path p = kelda::XExpandUNCFileName(path);
        struct stat st {};
        while (::stat(p.c_str(), &st) != 0) {
            if (!p.has_parent_path() || p == p.parent_path()) return false;
            p = p.parent_path();
        }
        *dev = static_cast<uint64_t>(st.st_dev);
        return true;
    }
    int64_t DiskFree(const std::string& path, int64_t* total) override {
        kelda::FileLock lock;
        return kelda::XDiskFree(path, total);
    }
    int64_t LastWrite(const std::string& path) override {
        platform::FileTimes t{};
        return platform::GetFileTimesByName(path, &t) == 0 ? t.last_write : 0;
    }
    void MakeDirs(const std::string& dir) override {
        // The in-memory file system of the tests implies its directories.
        if (IsMemoryFs()) return;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    int FolderError(const std::string& dir) override {
        if (IsMemoryFs()) return 0;
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            // Made again for its reason: the first attempt kept none.
            std::filesystem::create_directories(dir, ec);
            if (ec) return ec.value();
            if (!std::filesystem::is_directory(dir, ec)) return ENOTDIR;
        }
        return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    bool HeldOpen(const std::string& path) override {
        if (IsMemoryFs()) return false;
        struct stat want {};
        if (::stat(path.c_str(), &want) != 0) return false;
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return false;
        bool held = false;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat st {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::stat(link.c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                st.st_ino == want.st_ino) {
                held = true;
                break;
            }
        }
        ::closedir(d);
        return held;
    }
    std::shared_ptr<void> HoldDirectory(const std::string& dir, int32_t* holder) override {
        *holder = 0;
        if (IsMemoryFs()) return FileGrpOs::HoldDirectory(dir, holder);
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            *holder = -1;
            return nullptr;
        }
        pid_t pid = 0;
        int error = 0;
        std::shared_ptr<platform::FolderLock> hold =
            platform::FolderLock::Hold(platform::FolderLockFile(dir), &pid, &error);
        if (hold) return hold;
        // A directory where no lock file can be made (read-only) is not
        // written by any archive: its own write errors tell.
        if (pid < 0) return FileGrpOs::HoldDirectory(dir, holder);
        *holder = pid;
        return nullptr;
    }
};

PosixFileGrpOs g_posix_os;
std::atomic<bool> g_folder_refused{false};

int64_t FreeBytes(const std::string& path) {
    int64_t total = 0;
    return FileGrpSystem().DiskFree(path, &total);
}

bool HasFree(const std::string& path, uint64_t needed) {
    int64_t free = FreeBytes(path);
    return free >= 0 && static_cast<uint64_t>(free) >= needed;
}

// Times the deletion of aged retired files.
kelda::KeldaCheckTimeout& DeleteFileTiming() {
    static auto* timing = new kelda::KeldaCheckTimeout("DeleteFile", 1000);
    return *timing;
}

}  // namespace

// ---- neighbouring services ----

// One merge state for the whole library: the start sets it when its initial
// merge ends (with or without partners), and retention waits for it.
uint8_t ArchiveMergeState() {
    return static_cast<uint8_t>(kelda::MergePhase());
}

void SetArchiveMergeState(uint8_t state) {
    kelda::SetMergePhase(static_cast<int8_t>(state));
}

void SetDiskGuardVariableCount(uint32_t count) {
    g_guard_variables.store(count);
}

uint32_t DiskGuardVariableCount() {
    return g_guard_variables.load();
}

DiskSpaceGuardFn SetDiskSpaceGuard(DiskSpaceGuardFn guard) {
    return g_guard.exchange(guard);
}

namespace {

uint64_t GuardReserve(uint64_t bytes) {
    return std::max<uint64_t>(552ull * g_guard_variables.load() + bytes, 0x100000);
}

}  // namespace

bool DiskRoomBeingMade(const std::string& path) {
    const int64_t free = FreeBytes(path);
    return free >= 0 && static_cast<uint64_t>(free) < GuardReserve(0);
}

bool DiskSpaceGuard(void* /*task*/, const std::string& drive, uint64_t reserve) {
    if (DiskSpaceGuardFn installed = g_guard.load()) return installed(drive, reserve);
    const uint64_t need = GuardReserve(reserve);
    int64_t free = FreeBytes(drive);
    if (free < 0) return false;
    if (static_cast<uint64_t>(free) >= need) return true;
    // The passes take the local archive time, as the disk-management task
    // hands it to them; before the archive clock runs, the system's.
    const uint32_t now = kelda::ArchiveNow(kelda::kConvLocal);
    FILEGRP::MaintainAllGroups('*', now);
    // Each round must remove something; a drive that stays short after
    // everything possible was removed is the caller's to report.
    for (int round = 0; round < 64; ++round) {
        free = FreeBytes(drive);
        if (free < 0) return false;
        if (static_cast<uint64_t>(free) >= need) return true;
        if (!FILEGRP::CleanupTempFiles(drive, now, need)) break;
    }
    free = FreeBytes(drive);
    if (free >= 0 && static_cast<uint64_t>(free) >= need) return true;
    // At most once a minute for the same drive.
    static std::mutex mu;
    static std::string last_drive;
    static uint32_t last_tick = 0;
    const uint32_t tick = platform::GetTickCount();
    std::lock_guard<std::mutex> guard(mu);
    if (drive != last_drive || last_tick == 0 || tick - last_tick >= 60000) {
        last_drive = drive;
        last_tick = tick == 0 ? 1 : tick;
        kelda::ReportStatus(kelda::kReportDiskSpace, drive,
                            static_cast<int32_t>(std::max<int64_t>(free, 0) / 1024));
        // Nothing more could be removed: the write that asked will fail.
        kelda::ReportStatus(kelda::kReportDeleteFailed);
    }
    return false;
}

std::shared_ptr<void> FileGrpOs::HoldDirectory(const std::string&, int32_t* holder) {
    *holder = 0;
    return std::make_shared<int>(0);
}

FileGrpOs& FileGrpSystem() {
    FileGrpOs* os = g_os.load();
    return os ? *os : g_posix_os;
}

ScopedFileGrpOs::ScopedFileGrpOs(FileGrpOs* os) : previous_(g_os.exchange(os)) {}

ScopedFileGrpOs::~ScopedFileGrpOs() {
    g_os.store(previous_);
}

// ---- the group and its registry ----

bool NameStaysInFolder(std::string_view name) {
    // '\\' is read as '/' in configuration values.
    return name.find_first_of("/\\") == std::string_view::npos && name != "." && name != "..";
}

FILEGRP* FILEGRP::Create(int32_t pack_version, char mode, const std::string& name,
                         const std::string& second, const std::string& directory,
                         const void* definition) {
    // The name is part of every file name of the group and of the patterns
    // its scans and passes search with: a wildcard in it would match, adopt
    // and rename the files of other groups in the same directory.
    // A separator would place the files outside the group's directory.
    if (name.find_first_of("?*") != std::string::npos || !NameStaysInFolder(name)) {
        kelda::ReportIniErr(kMsgIllegalPath, platform::Utf8ToUtf16(name));
        return nullptr;
    }
    if (FILEGRP* g = Find(name)) {
        kelda::ReportIniErr(kMsgRedeclaration, platform::Utf8ToUtf16(name));
        return g;
    }
    auto* g = new FILEGRP(pack_version, mode, name, second, directory, definition);
    Registry()[UpperName(name)] = g;
    if (g->mode_ == 'W') g->HoldFolder();
    return g;
}

FILEGRP* FILEGRP::Find(const std::string& name) {
    auto it = Registry().find(UpperName(name));
    return it == Registry().end() ? nullptr : it->second;
}

void FILEGRP::ForgetAllGroups() {
    for (auto& [name, g] : Registry())
        delete g;
    Registry().clear();
    LastReportedDrive().clear();
    g_folder_refused.store(false);
}

bool FILEGRP::FolderRefused() {
    return g_folder_refused.load();
}

void FILEGRP::SetMode(char mode) {
    if (mode == 'W' && !HoldFolder()) return;
    mode_ = mode;
}

bool FILEGRP::HoldFolder() {
    if (folder_refused_) return false;
    if (folder_hold_ || directory_.empty()) return true;
    // After one refusal the start stops: the other groups wait silently.
    if (g_folder_refused.load()) {
        folder_refused_ = true;
        mode_ = 'R';
        return false;
    }
    int32_t holder = 0;
    folder_hold_ = FileGrpSystem().HoldDirectory(directory_, &holder);
    if (folder_hold_ || holder < 0) return true;
    folder_refused_ = true;
    mode_ = 'R';
    g_folder_refused.store(true);
    kelda::LogMessage(1, "Data folder %s is held by another archive (process %d): "
                         "this archive does not start", directory_, holder);
    return false;
}

FILEGRP::FILEGRP(int32_t pack_version, char mode, const std::string& name,
                 const std::string& second, const std::string& directory, const void* definition)
    : definition_(definition),
      name_(name),
      second_(second),
      mode_(mode),
      pack_version_(pack_version) {
    FileGrpOs& os = FileGrpSystem();
    directory_ = directory.empty() ? directory : kelda::XExpandUNCFileName(directory);
    drive_ = directory_.empty() ? std::string() : os.Drive(directory_);
    const std::string fs_name = drive_.empty() ? std::string() : os.VolumeName(drive_);
    if (UpperName(fs_name.substr(0, 3)) != "FAT") fat_drive_ = 0;
    int32_t flush = kelda::FlushMode();
    write_flags_ =
        (flush == kelda::kFlushFat || flush == kelda::kFlushFatParallel) ? kWriteMeta : 0;
    if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
    if (!drive_.empty() && drive_ != LastReportedDrive()) {
        int64_t total = 0;
        int64_t free = os.DiskFree(drive_, &total);
        if (free < 0) free = total = 0;
        kelda::LogMessage(0x4002, "'%s' %s(%s) %d/%d GB free", kelda::ComputerName(), drive_,
                          fs_name, static_cast<int32_t>(free >> 30),
                          static_cast<int32_t>(total >> 30));
        if (fat_drive_) kelda::LogMessageW(1, texts::MsgW(kMsgFatPartition), drive_);
        LastReportedDrive() = drive_;
    }
}

FILEGRP::~FILEGRP() {
    // Dropping the last reference closes a file's handles: an operating-system
    // call, made under the file lock like every other.
    kelda::FileLock lock;
    h_file_ = PARCFILE();
    d_files_.clear();
    m_files_.clear();
    y_files_.clear();
}

bool FILEGRP::SetPars(int32_t pack_version, int32_t h, int32_t d, int32_t m, int32_t y) {
    pack_version_ = pack_version;
    use_h_ = h;
    use_d_ = d;
    use_m_ = m;
    use_y_ = y;
    pars_set_ = true;
    folder_error_ = 0;
    if (!directory_.empty()) {
        FileGrpSystem().MakeDirs(directory_);
        folder_error_ = FileGrpSystem().FolderError(directory_);
        if (folder_error_ != 0) {
            // Once, with the folder's own reason: every file of the group
            // would fail later for the same one.
            kelda::PostMessage(1, platform::FormatA("Folder %s of the %s archives cannot be used: "
                                                    "%s; the group's values are not stored",
                                                    directory_, name_,
                                                    std::string(std::strerror(folder_error_))));
        }
    }
    if (mode_ == 'W' && folder_error_ == 0) HoldFolder();
    MigrateOldFiles();
    ScanFiles('*');
    return folder_error_ == 0;
}

bool FILEGRP::AnyFolderUsable() {
    int with_folder = 0, usable = 0;
    ForAllGroups([&](FILEGRP* g) {
        if (g->pars_set_ && !g->directory_.empty()) {
            ++with_folder;
            if (g->folder_error_ == 0) ++usable;
        }
        return true;
    });
    return with_folder == 0 || usable > 0;
}

uint32_t FILEGRP::KindCount(char kind) const {
    switch (kind) {
        case 'H':
            return static_cast<uint32_t>(use_h_);
        case 'D':
            return static_cast<uint32_t>(use_d_);
        case 'M':
            return static_cast<uint32_t>(use_m_);
        case 'Y':
            return static_cast<uint32_t>(use_y_);
        case '*':
            return static_cast<uint32_t>(use_h_) + static_cast<uint32_t>(use_d_) +
                   static_cast<uint32_t>(use_m_) + static_cast<uint32_t>(use_y_);
        default:
            return 0;
    }
}

bool FILEGRP::AnyFile(char kind) {
    return !ListMatching(directory_, WildcardName(kind)).empty();
}

int FILEGRP::LimitIndex(char kind) {
    switch (kind) {
        case 'D':
            return 0;
        case 'M':
            return 1;
        case 'Y':
            return 2;
        case 'H':
            return 3;
        default:
            return -1;
    }
}

void FILEGRP::SetLimits(char kind, int32_t a, int32_t b) {
    if (a < 0) a = 0;
    if (b < 0 || (a == 0 && kind != 'H')) b = 0;
    if (b > 0 && a > b) b = a;
    if (kind == 'H' && kelda::HostVersion() < 0x700) return;
    const int i = LimitIndex(kind);
    if (i < 0) return;
    // Both halves in one word: the disk task reads them without the data lock
    // and must never pair an old minimum with a new maximum.
    const uint64_t pair = static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 |
                          static_cast<uint32_t>(b);
    limits_[i].store(pair, std::memory_order_relaxed);
}

std::pair<int32_t, int32_t> FILEGRP::GetLimits(char kind) const {
    const int i = LimitIndex(kind);
    if (i < 0) return {0, 0};
    const uint64_t pair = limits_[i].load(std::memory_order_relaxed);
    return {static_cast<int32_t>(static_cast<uint32_t>(pair >> 32)),
            static_cast<int32_t>(static_cast<uint32_t>(pair))};
}

uint32_t FILEGRP::EarliestFileTime() const {
    const int32_t key = earliest_key_.load(std::memory_order_relaxed);
    if (key == 0) return kelda::ArcTimeToday();
    return arcio::ArcTimeOfDayKey(key);
}

int32_t FILEGRP::EarliestKindKey(char kind) const {
    switch (kind) {
        case 'D':
            return earliest_d_.load(std::memory_order_relaxed);
        case 'M':
            return earliest_m_.load(std::memory_order_relaxed);
        case 'Y':
            return earliest_y_.load(std::memory_order_relaxed);
        default:
            return 0;
    }
}

std::string FILEGRP::WildcardName(char kind, const std::string& ending) const {
    return BuildArcFileName(name_, kind, kNoDateKey, "." + ending);
}

std::map<int32_t, PARCFILE>* FILEGRP::KindMap(char kind) {
    switch (kind) {
        case 'D':
        case 'd':
            return &d_files_;
        case 'M':
        case 'm':
            return &m_files_;
        case 'Y':
        case 'y':
            return &y_files_;
        default:
            return nullptr;
    }
}

// ---- finding files ----

void FILEGRP::ScanFiles(char kind) {
    if (kind == '*') {
        // The whole scan's earliest key is published once at its end: the
        // disk task and the start-up may scan the same group at once.
        if (use_h_) ScanFiles('H');
        int32_t earliest = 0;
        for (auto [use, k] : {std::pair{use_d_.load(), 'D'}, {use_m_.load(), 'M'}, {use_y_.load(), 'Y'}}) {
            const int32_t least = use ? ScanDatedFiles(k) : 0;
            if (least != 0 && (earliest == 0 || earliest > least)) earliest = least;
        }
        earliest_key_.store(earliest, std::memory_order_relaxed);
        return;
    }
    if (kind == 'H') {
        std::vector<std::string> found = ListMatching(directory_, WildcardName('H'));
        if (found.empty()) return;
        kelda::FileLock lock;
        FixNameCase(found.front(), BuildArcFileName(name_, 'H', 0, ".qkf"));
        if (!h_file_) h_file_ = PARCFILE(new ARCFILE(this, 'H', 0));
        return;
    }
    const int32_t least = ScanDatedFiles(kind);
    // A kind without files leaves the earliest key of the kinds before it.
    int32_t earliest = earliest_key_.load(std::memory_order_relaxed);
    while (least != 0 && (earliest == 0 || earliest > least) &&
           !earliest_key_.compare_exchange_weak(earliest, least, std::memory_order_relaxed)) {
    }
}

int32_t FILEGRP::ScanDatedFiles(char kind) {
    auto* map = KindMap(kind);
    if (!map || kind != (kind & ~0x20)) return 0;
    int32_t least = 0;
    // The search itself runs without a lock; only the table changes take it.
    for (const std::string& n : ListMatching(directory_, WildcardName(kind))) {
        // Names with an impossible date, or one beyond the end of archive
        // time, are skipped.
        int32_t key = ParseArcFileName(n);
        if (!KeyMakesFile(kind, key)) continue;
        kelda::FileLock lock;
        FixNameCase(n, BuildArcFileName(name_, kind, key, ".qkf"));
        if (least == 0 || key < least) least = key;
        if (!map->count(key)) {
            map->emplace(key, PARCFILE(new ARCFILE(this, kind, arcio::ArcTimeOfDayKey(key))));
        }
    }
    (kind == 'D' ? earliest_d_ : kind == 'M' ? earliest_m_ : earliest_y_)
        .store(least, std::memory_order_relaxed);
    return least;
}

void FILEGRP::ScanAllGroups(char kind) {
    ForAllGroups([kind](FILEGRP* g) {
        g->ScanFiles(kind);
        return true;
    });
}

PARCFILE FILEGRP::FindFile(char kind, int32_t key, int flags) {
    if (kind == 'H' || kind == 'h') return h_file_;
    auto* map = KindMap(kind);
    if (!map) return PARCFILE();
    auto found = map->end();
    if (flags & kEqual) found = map->find(key);
    if (found == map->end() && (flags & kNext)) found = map->upper_bound(key);
    if (found == map->end() && (flags & kPrevious)) {
        auto it = map->lower_bound(key);
        if (it != map->begin()) found = std::prev(it);
    }
    if (found == map->end()) return PARCFILE();
    PARCFILE copy = found->second;
    copy.Close();
    return copy;
}

PARCFILE FILEGRP::FindFileAt(char kind, uint32_t time, int flags) {
    uint32_t b = 0, e = 0;
    return FindFile(kind, GetFilePeriod(kind, time, &b, &e), flags);
}

PARCFILE FILEGRP::GetFile(char kind, int32_t key) {
    PARCFILE f = FindFile(kind, key, kEqual);
    if (f) return f;
    if (kind == 'H' || kind == 'h') {
        h_file_ = PARCFILE(new ARCFILE(this, 'H', 0));
        return h_file_;
    }
    auto* map = KindMap(kind);
    char k = static_cast<char>(kind & ~0x20);
    if (!map || !KeyMakesFile(k, key)) return PARCFILE();
    auto it = map->emplace(key, PARCFILE(new ARCFILE(this, k, arcio::ArcTimeOfDayKey(key)))).first;
    return it->second;
}

PARCFILE FILEGRP::GetFileAt(char kind, uint32_t time) {
    uint32_t b = 0, e = 0;
    return GetFile(kind, GetFilePeriod(kind, time, &b, &e));
}

void FILEGRP::EraseFile(const PARCFILE& file) {
    // Files of other owners are in no group's table.
    auto* owner = file ? dynamic_cast<FILEGRP*>(file->Owner()) : nullptr;
    if (!owner) return;
    auto* map = owner->KindMap(file->Kind());
    if (!map) return;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (it->second.get() == file.get()) {
            map->erase(it);
            return;
        }
    }
}

bool FILEGRP::RenameNoReplace(const std::string& from, const std::string& to) {
    // POSIX rename replaces its target: an archive file of the same name, in
    // any letter case, must never be overwritten.
    const std::string want = UpperName(to);
    for (const std::string& n : arcio::Fs().List(directory_)) {
        if (n != from && UpperName(n) == want) return false;
    }
    return arcio::Fs().Rename(directory_ + from, directory_ + to) == 0;
}

void FILEGRP::FixNameCase(const std::string& found, const std::string& own) {
    // Names match without regard to case, but Linux opens a file only by its
    // exact name: a writing group gives its files the case of its own name,
    // so that it neither loses them nor makes a second file of a period.
    if (found == own || mode_ != 'W') return;
    RenameNoReplace(found, own);
}

void FILEGRP::MigrateOldFiles() {
    // Another archive's folder is never written.
    if (folder_refused_) return;
    for (const std::string& old : ListMatching(directory_, "KELDA*.??@")) {
        std::string renamed = OldToNewFileName(old, name_);
        if (renamed == old) continue;
        kelda::FileLock lock;
        RenameNoReplace(old, renamed);
    }
}

// ---- all-groups passes ----

void FILEGRP::ForAllGroups(const std::function<bool(FILEGRP*)>& op) {
    kelda::DataLock lock;
    for (auto& [name, g] : Registry()) {
        kelda::DataUnlock unlock;
        if (!op(g)) break;
    }
}

bool FILEGRP::MaintainAllGroups(char kind, uint32_t now) {
    ForAllGroups([&](FILEGRP* g) {
        g->RecoverWorkFiles(kind, now);
        return true;
    });
    bool any = false;
    ForAllGroups([&](FILEGRP* g) {
        any = g->RetireExpired(kind, now) || any;
        return true;
    });
    return any;
}

// ---- retention ----

bool FILEGRP::RetireExpired(char kind, uint32_t now) {
    if (mode_ == 'N' || mode_ == 'R' || ArchiveMergeState() == 0) return false;
    if (kind == '*') {
        bool any = RetireKind('D', now);
        any = RetireKind('M', now) || any;
        return RetireKind('Y', now) || any;
    }
    return RetireKind(kind, now);
}

bool FILEGRP::RetireKind(char kind, uint32_t now) {
    auto [a, b] = GetLimits(kind);
    (void)a;
    if (b <= 0) return false;
    auto* map = KindMap(kind);
    if (!map) return false;
    const int32_t limit = LimitKey(kind, now, b);
    bool any = RetireCopies(kind, limit);
    kelda::FileLock lock;
    for (auto it = map->begin(); it != map->end() && it->first < limit;) {
        // A file that a reader or writer holds open stays where it is.
        if (InUse(it->second)) {
            ++it;
            continue;
        }
        PARCFILE f = it->second;
        if (!f.Retire()) {
            ++it;
            continue;
        }
        {
            // Lets waiting threads in between two files.
            kelda::FileLockUnlock let_in;
            any = true;
        }
        EraseFile(f);
        it = map->begin();
    }
    return any;
}

bool FILEGRP::RetireCopies(char kind, int32_t limit) {
    bool any = false;
    FileGrpOs& os = FileGrpSystem();
    for (const std::string& copies : CopyNames()) {
        for (const std::string& n :
             ListMatching(directory_, BuildArcFileName(copies, kind, kNoDateKey, ".qkf"))) {
            const int32_t key = ParseArcFileName(n);
            const std::string path = directory_ + n;
            // A copy being made is open: it stays.
            if (key <= 0 || key >= limit || os.HeldOpen(path)) continue;
            kelda::FileLock lock;
            // The retirement stamp, as an archive file's retirement sets it.
            arcio::Fs().Touch(path);
            if (RenameNoReplace(n, n + "~")) any = true;
        }
    }
    return any;
}

void FILEGRP::AdoptCopies(const std::string& source_name) {
    if (source_name.empty() || UpperName(source_name) == UpperName(name_)) return;
    std::lock_guard<std::mutex> guard(copy_names_lock_);
    for (const std::string& n : copy_names_) {
        if (UpperName(n) == UpperName(source_name)) return;
    }
    copy_names_.push_back(source_name);
}

std::vector<std::string> FILEGRP::CopyNames() const {
    std::lock_guard<std::mutex> guard(copy_names_lock_);
    return copy_names_;
}

void FILEGRP::RecoverWorkFiles(char kind, uint32_t now) {
    if (mode_ == 'N' || mode_ == 'R') return;
    if (kind == '*') {
        RecoverKind('D', now);
        RecoverKind('M', now);
        RecoverKind('Y', now);
        return;
    }
    RecoverKind(kind, now);
}

void FILEGRP::RecoverKind(char kind, uint32_t now) {
    if (!KindMap(kind)) return;
    RecoverNamed(kind, now, name_);
    for (const std::string& copies : CopyNames()) RecoverNamed(kind, now, copies);
}

void FILEGRP::RecoverNamed(char kind, uint32_t now, const std::string& name) {
    for (const std::string& n :
         ListMatching(directory_, BuildArcFileName(name, kind, kNoDateKey, ".qkr"))) {
        kelda::FileLock lock;
        RenameNoReplace(n, WithEnding(n, "qkf"));
    }
    auto [a, b] = GetLimits(kind);
    (void)a;
    const int32_t limit = b > 0 ? LimitKey(kind, now, b) : 0;
    for (const std::string& n :
         ListMatching(directory_, BuildArcFileName(name, kind, kNoDateKey, ".qkf~"))) {
        kelda::FileLock lock;
        const int32_t key = ParseArcFileName(n);
        // A name that gives no period is not one this program retired.
        if (key <= 0) continue;
        if (b <= 0 || key >= limit) {
            RenameNoReplace(n, WithEnding(n, "qkf"));
            continue;
        }
        const std::string path = directory_ + n;
        // The stamp is a UTC file time and now a local archive time: both
        // are compared in local time.
        const int64_t t =
            kelda::FileStampToArchiveTime(FileGrpSystem().LastWrite(path), kelda::kConvLocal);
        if (t <= now && now <= t + 8 * kDay) {
            if (now > t + 7 * kDay) {
                kelda::DosAccess dos;
                kelda::KeldaCheckTimeout& timing = DeleteFileTiming();
                timing.Arm();
                arcio::Fs().Remove(path);
                timing.OnRelease();
            }
            continue;
        }
        // Missed its window (or stamped in the future): stamp it anew.
        arcio::Fs().Touch(path);
    }
}

// ---- disk clean-up ----

bool FILEGRP::OnDrive(const std::string& drive) const {
    FileGrpOs& os = FileGrpSystem();
    uint64_t mine = 0, theirs = 0;
    if (os.Device(directory_, &mine) && os.Device(drive, &theirs)) return mine == theirs;
    return !drive_.empty() && drive_ == drive;
}

bool FILEGRP::CleanupTempFiles(const std::string& drive, uint32_t now, uint64_t needed) {
    bool any = false;
    for (const char* pattern : {"*.tmp", "*.bak", "*.log", "*.qkr", "*.qkf~"}) {
        any = DeleteOldestByPattern(pattern, drive, needed) || any;
        if (HasFree(drive, needed)) return any;
    }
    return EvictOldestFiles(drive, now, needed) || any;
}

bool FILEGRP::DeleteOldestByPattern(const std::string& pattern, const std::string& drive,
                                    uint64_t needed) {
    FileGrpOs& os = FileGrpSystem();
    std::map<int64_t, std::string> index;
    for (auto& [name, g] : Registry()) {
        if (!g->OnDrive(drive)) continue;
        for (const std::string& n : ListMatching(g->directory_, pattern)) {
            const std::string path = g->directory_ + n;
            // Never a file in use: our own log files and copies in progress.
            if (os.HeldOpen(path)) continue;
            index.emplace(os.LastWrite(path), path);
        }
    }
    bool any = false;
    for (auto it = index.begin(); it != index.end(); it = index.erase(it)) {
        {
            kelda::FileLock lock;
            if (arcio::Fs().Remove(it->second) != 0) continue;
        }
        any = true;
        kelda::LogMessageW(2, texts::MsgW(kMsgFileRemoved), it->second);
        if (HasFree(drive, needed)) break;
    }
    return any;
}

void FILEGRP::CollectFiles(char kind, EvictionIndex& index, const std::string& drive,
                           uint32_t now) {
    if (kind == '*') {
        CollectFiles('D', index, drive, now);
        CollectFiles('M', index, drive, now);
        CollectFiles('Y', index, drive, now);
        return;
    }
    for (auto& [name, g] : Registry()) {
        auto* map = g->KindMap(kind);
        const int32_t a = g->GetLimits(kind).first;
        if (!map || a <= 0 || !g->OnDrive(drive)) continue;
        const int32_t limit = LimitKey(kind, now, a);
        kelda::FileLock lock;
        for (auto it = map->begin(); it != map->end() && it->first < limit; ++it) {
            const double rank = (static_cast<double>(it->second.PeriodEnd()) - now) /
                                (static_cast<double>(a) * kDay);
            index.emplace(rank, it->second);
        }
    }
}

bool FILEGRP::EvictOldestFiles(const std::string& drive, uint32_t now, uint64_t needed) {
    EvictionIndex index;
    CollectFiles('*', index, drive, now);
    if (index.empty()) kelda::LogMessageW(1, texts::MsgW(kMsgNothingToRemove));
    bool any = false;
    for (auto it = index.begin(); it != index.end();) {
        bool removed = false;
        {
            kelda::FileLock lock;
            // A file that a reader or writer holds open stays.
            if (!InUse(it->second)) {
                PARCFILE f = it->second;
                removed = f.DeleteFiles();
                if (removed) EraseFile(f);
            }
        }
        if (!removed) {
            ++it;
            continue;
        }
        any = true;
        index.erase(it);
        if (HasFree(drive, needed)) break;
        it = index.begin();
    }
    index.clear();
    return any;
}

bool FILEGRP::EnsureDiskSpace(uint64_t reserve) {
    // The guard takes the file lock for its measurements and runs the
    // clean-up passes, which take their own locks.
    return DiskSpaceGuard(nullptr, drive_.empty() ? directory_ : drive_, reserve);
}

bool FILEGRP::EnsureDiskSpaceAll(uint64_t reserve) {
    bool all = true;
    ForAllGroups([&](FILEGRP* g) {
        if (g->mode_ != 'N' && g->mode_ != 'R' && g->KindCount('*') > 0) {
            all = g->EnsureDiskSpace(reserve) && all;
        }
        return true;
    });
    return all;
}

// ---- flushing and closing ----

void FILEGRP::FlushFiles(char kind) {
    if (kelda::BackgroundBlocked()) return;
    if (kind == '*') {
        for (char k : {'H', 'D', 'M', 'Y'}) {
            if (KindCount(k) > 0) FlushFiles(k);
        }
        return;
    }
    const uint32_t tick = platform::GetTickCount();
    // The file lock (which holds the data lock): the files' handles are also
    // used by writers that hold it.
    kelda::FileLock lock;
    if (kind == 'H') {
        if (h_file_) h_file_->FlushOnPeriod(tick);
        return;
    }
    if (auto* map = KindMap(kind)) {
        for (auto& [key, f] : *map)
            f->FlushOnPeriod(tick);
    }
}

void FILEGRP::FlushAllGroups(char kind) {
    if (kelda::BackgroundBlocked()) return;
    ForAllGroups([kind](FILEGRP* g) {
        if (kelda::BackgroundBlocked()) return false;
        g->FlushFiles(kind);
        return true;
    });
}

void FILEGRP::CloseParkedFiles(char kind) {
    if (kind == '*') {
        for (char k : {'H', 'D', 'M', 'Y'}) {
            if (KindCount(k) > 0) CloseParkedFiles(k);
        }
        return;
    }
    kelda::FileLock lock;
    if (kind == 'H') {
        h_file_.CloseIfIdle();
        return;
    }
    if (auto* map = KindMap(kind)) {
        for (auto& [key, f] : *map)
            f.CloseIfIdle();
    }
}

void FILEGRP::CloseParkedAllGroups(char kind) {
    ForAllGroups([kind](FILEGRP* g) {
        g->CloseParkedFiles(kind);
        return true;
    });
}
