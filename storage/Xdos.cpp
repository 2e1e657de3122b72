/*
 * Wraps the platform's file, disk and memory calls for the archive and binds the network link
 * library by symbol name. Most file calls run inside a DosAccess scope and a Timed guard, which
 * arms the operation's KeldaCheckTimeout record and adds the elapsed ticks to the calling thread's
 * counter. Failed calls go to a shared failure log that reports the first failure of a run with a
 * stack and counts the repeats after it. Flush mode, test switches, the zero-fill latch and the
 * close watchdog id are process-wide atomics that the file calls read on every use. Link-library
 * reports seen before a log file is named are held until XLogHeldLinkReports writes them.
 */
#include "storage/Xdos.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/Bremtime.h"
#include "common/Printable.h"
#include "platform/Calendar.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Format.h"
#include "platform/Library.h"
#include "platform/SysError.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/FailureRuns.h"
#include "storage/Keldah.h"
#include "storage/Utckelda.h"
#include "texts/Txt.h"

namespace kelda {

namespace {

// DosTiming indexes this array by DosRecord value, so the entries must stay in the enum's order.
// ExpandFileName gets a much smaller limit than the others.
struct Records {
    KeldaCheckTimeout r[kDosRecordCount] = {
        {"CreateFile", 2000},
        {"CloseFile", 2000},
        {"ReadFile", 2000},
        {"WriteFile", 2000},
        {"SeekFile", 2000},
        {"SetEndOfFile", 2000},
        {"FlushFileBuffersDuplicate", 2000},
        {"FlushFileBuffers", 2000},
        {"GetDiskFreeSpace", 2000},
        {"GetFileTime", 2000},
        {"SetFileTime", 2000},
        {"ExpandFileName", 20},
    };
};

// Never deleted, so the records stay valid for threads that still time calls while static objects
// are destroyed.
Records& AllRecords() {
    static Records* records = new Records;
    return *records;
}

// Times one operating-system call against its record. The duration also goes
// to the calling thread's counter when one is named.
class Timed {
public:
    // Arms the record before the call. The destructor releases it and adds the elapsed ticks
    // through the pointer-to-member, so no counter is touched when it is null. Unsigned
    // subtraction survives a tick wrap: a start of 0xFFFFFFF0 and an end of 0x10 give 0x20.
    Timed(DosRecord record, uint32_t KelThreadBlock::*counter = nullptr)
        : rec_(DosTiming(record)), counter_(counter), start_(platform::GetTickCount()) {
        rec_.Arm();
    }
    ~Timed() {
        rec_.OnRelease();
        if (counter_ != nullptr) ThreadBlock().*counter_ += platform::GetTickCount() - start_;
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    KeldaCheckTimeout& rec_;
    uint32_t KelThreadBlock::*counter_;
    uint32_t start_;
};

// Defaults: standard flushing, no test switches, zero-fill off. Once XChSize sets the zero-fill
// latch, only ResetZeroFillLatchForTest clears it. A close watchdog id of 0 means no watchdog.
std::atomic<int32_t> g_flush_mode{kFlushStandard};
std::atomic<bool> g_tarnok{false};
std::atomic<bool> g_rwerr{false};
std::atomic<bool> g_zero_fill{false};
std::atomic<int32_t> g_close_watchdog{0};

// The one buffer that warms the cache for a newly opened file; only read into.
char g_read_through[65536];

// XSeek's failure value; callers compare the low word it returns against this.
constexpr uint32_t kSeekFailed = 0xFFFFFFFFu;

std::string Utf8(std::u16string_view s) {
    return platform::Utf16ToUtf8(s);
}

// Leaked on purpose, like the timing records, so logging still works during process exit.
FailureRuns<std::string>& FailureLog() {
    static auto* log = new FailureRuns<std::string>;  // used by every thread until the process ends
    return *log;
}

// Logs a failed call (its text made from format and args): with the stack
// the first of its run, counted after.
template <class... A>
void LogIoFailure(std::u16string_view format, const A&... args) {
    // Formats first, so runs are keyed on the full text, including the file name and error.
    LogIoFailureText(platform::FormatA(format, args...));
}

}  // namespace

// Note records the text. When it hands back a Told, the repeat count and seconds of the run are
// written as one line. The stack report is written only when Note says this occurrence is the
// first of its run.
void LogIoFailureText(const std::string& text, StackMessage path, uint16_t level) {
    std::optional<FailureRuns<std::string>::Told> told;
    const bool now = FailureLog().Note(text, &told);
    if (told) WriteLog(kLevelStack, MoreLine(text, told->count, told->seconds));
    if (now) LogStackReport(0, path, level, text);
}

// Writes the counts of runs whose report is due; all=true writes every pending run.
void ReportIoFailures(bool all) {
    for (const auto& t : FailureLog().Due(all))
        WriteLog(kLevelStack, MoreLine(t.key, t.count, t.seconds));
}

KeldaCheckTimeout& DosTiming(DosRecord record) {
    return AllRecords().r[record];
}

// The match ignores case because the word is upper-cased first. NTFS is another word for STANDARD.
// On no match, *mode is left unchanged and false is returned.
bool ParseFlushMode(std::string_view word, int32_t* mode) {
    struct Word {
        const char* text;
        int32_t mode;
    };
    static constexpr Word kWords[] = {
        {"NONE", kFlushNone}, {"STANDARD", kFlushStandard}, {"NTFS", kFlushStandard},
        {"FAT", kFlushFat},   {"PARALLEL", kFlushParallel}, {"FATPARALLEL", kFlushFatParallel},
    };
    const std::string upper = platform::UpperCaseUtf8(word);
    for (const Word& w : kWords) {
        if (upper == w.text) {
            *mode = w.mode;
            return true;
        }
    }
    return false;
}

void SetFlushMode(int32_t mode) {
    g_flush_mode.store(mode);
}

int32_t FlushMode() {
    return g_flush_mode.load();
}

void SetTestSwitches(bool tarnok, bool rwerr) {
    g_tarnok.store(tarnok);
    g_rwerr.store(rwerr);
}

bool ZeroFillLatched() {
    return g_zero_fill.load();
}

void ResetZeroFillLatchForTest() {
    g_zero_fill.store(false);
}

void SetCloseFileWatchdog(int32_t id) {
    g_close_watchdog.store(id);
}

FileHandle XCreateFile(std::u16string_view name, uint32_t access, uint32_t share, const void*,
                       uint32_t disposition, uint32_t attributes, const void*, bool read_through) {
    FileHandle f;
    f.name = Utf8(name);
    uint32_t error;
    {
        DosAccess dos;
        Timed timed(kDosCreateFile, &KelThreadBlock::open_ms);
        error = platform::CreateFile(f.name, access, share, disposition, attributes, &f.handle);
    }
    // Warms the cache by reading the whole file in 64 KiB chunks and discarding them. For a 150
    // KiB file it reads 64, 64 and 22 KiB, stops at the short read, then rewinds to 0.
    if (error == 0 && read_through) {
        DosAccess dos;
        uint32_t got = 0;
        uint64_t pos = 0;
        if (platform::SetFilePointer(f.handle, 0, platform::kFileBegin, &pos) == 0) {
            while (platform::ReadFile(f.handle, g_read_through, sizeof g_read_through, &got) == 0 &&
                   got == sizeof g_read_through) {
            }
            platform::SetFilePointer(f.handle, 0, platform::kFileBegin, &pos);
        }
    }
    if (error != 0) {
        f.error = error;
        if (disposition == platform::kOpenAlways) {
            LogIoFailure(u"! Error in CreateFile(%s): %s", name, WindowsErrorText(error));
        }
    }
    return f;
}

// When a watchdog id is set, a 1000 watchdog guards the close. The handle, error and name are
// reset even when the close fails. Returns 0 or the negated error.
int32_t XCloseFile(FileHandle* file) {
    uint32_t error = 0;
    const int32_t dog = g_close_watchdog.load();
    if (dog != 0) ShortWatchdogStart(1000, dog);
    {
        DosAccess dos;
        Timed timed(kDosCloseFile);
        error = platform::CloseFile(file->handle);
    }
    if (dog != 0) ShortWatchdogStop(dog);
    file->handle = platform::kInvalidFile;
    file->error = 0;
    file->name.clear();
    return -static_cast<int32_t>(error);
}

// Example: high=1 and low=-1 give 0x1FFFFFFFF. Without high, low is sign-extended, so -1 moves
// back one byte. On success, the low word of the new position is returned and *high gets the upper
// word.
uint32_t XSeek(FileHandle& file, int32_t low, int32_t* high, uint32_t method) {
    // The distance is the 64-bit pair of the platform: high:low, with low
    // unsigned when high is given.
    const int64_t distance = high != nullptr
                                 ? (static_cast<int64_t>(*high) << 32) | static_cast<uint32_t>(low)
                                 : static_cast<int64_t>(low);
    uint64_t pos = 0;
    uint32_t error;
    {
        DosAccess dos;
        Timed timed(kDosSeekFile);
        error = platform::SetFilePointer(file.handle, distance, method, &pos);
    }
    if (error != 0) {
        LogIoFailure(u"! Error '%s' in SetFilePointer %s", WindowsErrorText(error), file.name);
        return kSeekFailed;
    }
    if (high != nullptr) *high = static_cast<int32_t>(pos >> 32);
    return static_cast<uint32_t>(pos);
}

namespace {

// One read or write, at the file pointer or (with a position) in one
// positioned call that leaves the pointer alone: timed, counted, a failure
// logged.
constexpr uint64_t kAtPointer = ~0ull;

// A read or a write is chosen by the buffer's constness: void* reads into read_ms, const void*
// writes into write_ms. A short transfer is not an error here; *done tells the caller.
template <class Buffer>
bool TimedTransfer(FileHandle& file, Buffer buffer, uint32_t count, uint32_t* done,
                   const char16_t* failure, uint64_t position = kAtPointer) {
    constexpr bool kRead = !std::is_const_v<std::remove_pointer_t<Buffer>>;
    uint32_t error;
    {
        DosAccess dos;
        Timed timed(kRead ? kDosReadFile : kDosWriteFile,
                    kRead ? &KelThreadBlock::read_ms : &KelThreadBlock::write_ms);
        if constexpr (kRead) {
            error = position == kAtPointer
                        ? platform::ReadFile(file.handle, buffer, count, done)
                        : platform::ReadAt(file.handle, buffer, count, position, done);
        } else {
            error = position == kAtPointer
                        ? platform::WriteFile(file.handle, buffer, count, done)
                        : platform::WriteAt(file.handle, buffer, count, position, done);
        }
    }
    if (error != 0) {
        LogIoFailure(failure, WindowsErrorText(error), file.name);
        return false;
    }
    return true;
}

}  // namespace

// Returns false only on a platform error; at end of file it returns true with *done below count.
// The last argument is ignored.
bool XRead(FileHandle& file, void* buffer, uint32_t count, uint32_t* done, const void*) {
    return TimedTransfer(file, buffer, count, done, u"! Error '%s' in ReadFile %hs");
}

bool XWrite(FileHandle& file, const void* buffer, uint32_t count, uint32_t* done, const void*) {
    return TimedTransfer(file, buffer, count, done, u"! Error '%s' in WriteFile %hs");
}

// count is 16-bit, so at most 65535 bytes. Returns -1 on error, KELDA_E_PAST_EOF on a short read,
// or the byte count. With count 512 and 200 bytes read, bytes 200 to 511 are zeroed.
int32_t XReadAt(FileHandle& file, void* buffer, uint16_t count, uint32_t position) {
    // One positioned call: half the system calls of a seek and a read, and
    // the file pointer is nobody's state.
    uint32_t done = 0;
    if (!TimedTransfer(file, buffer, count, &done, u"! Error '%s' in ReadFile %hs", position))
        return -1;
    if (done < count) {
        // Never hand back stale bytes behind a short read as data.
        std::memset(static_cast<char*>(buffer) + done, 0, count - done);
        return KELDA_E_PAST_EOF;
    }
    return static_cast<int32_t>(done);
}

namespace {

// Flushes with the file lock given up: 0 or the negated error. A failure is
// logged with the file's name once for each run of failures of the handle,
// as the archive files' own flushes are.
int32_t FlushOutsideFileLock(FileHandle& file) {
    // FileLockUnlock gives up the file lock for the flush only. flush_failing on the handle limits
    // message 238 to the first failure of a run, and the next success clears it.
    int32_t r;
    {
        FileLockUnlock unlock;
        r = XFlush(file);
    }
    if (r >= 0) {
        file.flush_failing = false;
        return r;
    }
    if (!file.flush_failing) {
        file.flush_failing = true;
        PostMessage(kLevelError1,
                    platform::FormatA(texts::MsgA(238),
                                      file.name + ": " +
                                          WindowsErrorText(static_cast<uint32_t>(-r))));
    }
    return r;
}

}  // namespace

// A short write counts as a failure (-1), as does a failed flush requested by kWriteFlush.
// Otherwise returns the byte count.
int32_t XWriteAt(FileHandle& file, const void* buffer, uint16_t count, uint32_t position,
                 uint32_t flags) {
    uint32_t done = 0;
    if (!TimedTransfer(file, buffer, count, &done, u"! Error '%s' in WriteFile %hs", position) ||
        done != count) {
        return -1;
    }
    // A write-through write is only done once its flush is.
    if ((flags & kWriteFlush) && FlushOutsideFileLock(file) < 0) return -1;
    return static_cast<int32_t>(done);
}

// Unlike the other file calls, this is not timed. It returns 0xFFFFFFFF on failure, else the low
// 32 bits of the size.
uint32_t XFileSize(FileHandle& file) {
    uint64_t size = 0;
    DosAccess dos;
    if (platform::GetFileSize(file.handle, &size) != 0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(size);
}

// Either test switch latches zero-fill for the rest of the run. Zero-fill grows the file by
// positioned writes of zeros from its current end: from 1000 to 2100 it writes 512 at 1000, 512 at
// 1512 and 76 at 2024. A size below the end writes nothing and does not shrink the file. Otherwise
// the size is set directly, either way.
int32_t XChSize(FileHandle& file, uint32_t size, uint32_t flags) {
    if (g_tarnok.load() || g_rwerr.load()) g_zero_fill.store(true);
    if (g_zero_fill.load()) {
        const uint32_t end = XFileSize(file);
        if (end == 0xFFFFFFFFu) return -1;
        static const char kZeros[512] = {};
        for (uint32_t at = end; at < size;) {
            const uint32_t piece = size - at < 512 ? size - at : 512;
            uint32_t done = 0;
            uint32_t error;
            {
                DosAccess dos;
                Timed timed(kDosWriteFile, &KelThreadBlock::write_ms);
                error = platform::WriteAt(file.handle, kZeros, piece, at, &done);
            }
            if (error != 0 || done != piece) return -1;
            at += piece;
        }
    } else {
        uint32_t error;
        {
            DosAccess dos;
            Timed timed(kDosSetEndOfFile);
            error = platform::SetFileSize(file.handle, size);
        }
        if (error != 0) return -1;
    }
    if ((flags & kWriteFlush) && FlushOutsideFileLock(file) < 0) return -1;
    return 0;
}

// Returns 0 without flushing while background work is blocked or in mode none. The parallel modes
// flush a duplicate handle with only the data lock given up, and a failed duplicate returns its
// error without flushing. The other modes drop the data lock, then take the file lock for the
// flush. Returns 0 or the negated error.
int32_t XFlush(FileHandle& file) {
    if (BackgroundBlocked()) return 0;
    const int32_t mode = g_flush_mode.load();
    if (mode == kFlushNone) return 0;
    uint32_t error = 0;
    if (mode == kFlushParallel || mode == kFlushFatParallel) {
        // Off the file lock altogether: other threads go on using files.
        platform::FileDesc dup = platform::kInvalidFile;
        error = platform::DuplicateHandle(file.handle, &dup);
        if (error == 0) {
            {
                DataUnlock unlock;
                Timed timed(kDosFlushDuplicate);
                error = platform::FlushFileBuffers(dup);
            }
            platform::CloseFile(dup);
        }
    } else {
        DataUnlock unlock;
        FileLock lock;
        DosAccess dos;
        Timed timed(kDosFlush);
        error = platform::FlushFileBuffers(file.handle);
    }
    return -static_cast<int32_t>(error);
}

// Unlike XFlush, this ignores flush mode and locks and returns the platform error unnegated. It
// shares the flush timing record.
uint32_t XSyncData(FileHandle& file) {
    DosAccess dos;
    Timed timed(kDosFlush);
    return platform::FlushFileData(file.handle);
}

// An empty string stands for failure.
std::string XGetVolumeInformation(const std::string& root) {
    std::string name;
    if (platform::GetFileSystemName(root, &name) != 0) return std::string();
    return name;
}

// Made absolute and normalised by text only, without resolving links. If absolute() fails, the
// name comes back unchanged.
std::string XExpandUNCFileName(const std::string& name) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    if (ec) return name;
    return p.lexically_normal().string();
}

// Finds the mount point holding the path. First it climbs to the nearest ancestor that exists,
// then it keeps climbing while the parent is on the same device (st_dev).
std::string XGetDrive(const std::string& name) {
    std::filesystem::path p = XExpandUNCFileName(name);
    struct stat st {};
    // The nearest existing ancestor stands for a path not made yet.
    while (::stat(p.c_str(), &st) != 0 && p.has_parent_path() && p != p.parent_path()) {
        p = p.parent_path();
    }
    const dev_t dev = st.st_dev;
    while (p.has_parent_path() && p != p.parent_path()) {
        struct stat up {};
        if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != dev) break;
        p = p.parent_path();
    }
    return p.string();
}

// Bytes come from clusters: 8 sectors of 512 bytes make a 4096-byte cluster, and 1000 free
// clusters give 4096000. On failure it logs, returns the negated error and leaves *total unset.
int64_t XGetDiskFreeSpace(const std::string& path, int64_t* total) {
    platform::DiskSpace space{};
    uint32_t error;
    {
        Timed timed(kDosDiskFree);
        error = platform::GetDiskFreeSpace(path, &space);
    }
    if (error != 0) {
        LogMessage(kLevelError1, "GetDiskFreeSpace(%hs) Error: %hs", path, WindowsErrorText(error));
        return -static_cast<int64_t>(error);
    }
    const int64_t cluster =
        static_cast<int64_t>(space.sectors_per_cluster) * space.bytes_per_sector;
    if (total != nullptr) *total = cluster * static_cast<int64_t>(space.total_clusters);
    return cluster * static_cast<int64_t>(space.free_clusters);
}

// The same as XGetDiskFreeSpace, but inside a DosAccess scope.
int64_t XDiskFree(const std::string& path, int64_t* total) {
    DosAccess dos;
    return XGetDiskFreeSpace(path, total);
}

// Returns the last-write time, read as local time, as days since the base day passed to
// DaysFromCivil, with the time of day as a fraction. Noon one day after the base gives 1.5.
// Returns 0.0 when the times cannot be read.
double XFileAge(const std::string& name) {
    platform::FileTimes times{};
    if (platform::GetFileTimesByName(name, &times) != 0) return 0.0;
    int64_t local = 0;
    ZoneLocal().FileTimeToLocal(times.last_write, &local);
    const int64_t base = platform::DaysFromCivil(1899, 12, 30) * platform::kFileTicksPerDay;
    return static_cast<double>(local - base) / static_cast<double>(platform::kFileTicksPerDay);
}

// Does not throw: returns null after reporting lack of memory.
void* XNewArray(size_t bytes) {
    void* p = ::operator new[](bytes, std::nothrow);
    if (p == nullptr) ReportStatus(kReportNoMemory);
    return p;
}

// A count*size that would overflow size_t is refused as lack of memory before allocating. A size
// of 0 allocates 0 bytes.
void* XCalloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        ReportStatus(kReportNoMemory);
        return nullptr;
    }
    void* p = XNewArray(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}

// Null is accepted and ignored. Only blocks from XNewArray or XCalloc belong here.
void XDeleteArray(void* block) {
    if (block != nullptr) ::operator delete[](block);
}

// --- Network link library ----------------------------------------------------------

namespace {

// The symbol is looked up by name on every call; null when the library or symbol is absent.
void* LinkSymbol(const char* name) {
    return platform::GetLibrarySymbol(CompanionLibrary("BRLINK"), name);
}

// -1 stands for a missing entry point, apart from whatever the function itself returns.
template <class Fn, class... A>
int32_t CallLink(const char* name, A... args) {
    auto fn = reinterpret_cast<Fn>(LinkSymbol(name));
    return fn != nullptr ? fn(args...) : -1;
}

}  // namespace

namespace {

std::mutex g_held_reports_lock;
std::vector<std::string> g_held_reports;

// The link library's reports (a setting it cannot use, a port it cannot
// listen on) reach the user where the archive's own messages do. The start
// reports before the configuration names the log file: those lines are kept
// for the file. A report may name what a peer sent: it is written escaped.
void LinkReport(const char* text) {
    // Reports are escaped, posted at once and, while no log file name is set, also kept under the
    // lock for XLogHeldLinkReports.
    if (text == nullptr) return;
    const std::string line = Printable(text);
    PostMessage(kLevelError1, line, kSourceBrlink);
    if (LogFileName().empty()) {
        std::lock_guard<std::mutex> g(g_held_reports_lock);
        g_held_reports.push_back(line);
    }
}

}  // namespace

// Swaps the held lines out under the lock, then writes them without it, so LinkReport is never
// blocked by log writing.
void XLogHeldLinkReports() {
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> g(g_held_reports_lock);
        texts.swap(g_held_reports);
    }
    for (const std::string& t : texts) WriteLog(kLevelStack, t, kSourceBrlink);
}

// The report hook is set before BRLINK_link so that reports made during the start are caught.
// Returns 0 when the library lacks BRLINK_link.
uint16_t XLinkLibrary() {
    // Set before the start, which reports what it finds wrong.
    if (auto report = reinterpret_cast<BRLINK_SetReport_fn>(LinkSymbol("BRLINK_SetReport")))
        report(&LinkReport);
    auto fn = reinterpret_cast<BRLINK_link_fn>(LinkSymbol("BRLINK_link"));
    return fn != nullptr ? fn() : 0;
}

void XLinkLeastBuffer(uint16_t length) {
    if (auto fn = reinterpret_cast<BRLINK_SetLeastBuffer_fn>(LinkSymbol("BRLINK_SetLeastBuffer")))
        fn(length);
}

// The zeroed 1024-byte buffer makes the result empty when the library writes nothing.
std::string XLinkStations() {
    auto fn = reinterpret_cast<BRLINK_DescribeStations_fn>(LinkSymbol("BRLINK_DescribeStations"));
    if (fn == nullptr) return {};
    char text[1024] = {};
    fn(text, sizeof text);
    return text;
}

// A data symbol rather than a function; null when absent.
const BRLINK_INFO* XLinkInfo() {
    return static_cast<const BRLINK_INFO*>(LinkSymbol("_BRLINK_info"));
}

// Returns false when the entry point is missing or returns non-zero, and then *address and *listed
// are left unchanged.
bool XLinkOrigin(uint16_t link_id, std::string* address, bool* listed) {
    auto fn = reinterpret_cast<BRLINK_LinkOrigin_fn>(LinkSymbol("BRLINK_LinkOrigin"));
    if (fn == nullptr) return false;
    char text[64] = {};
    int32_t known = 0;
    if (fn(link_id, text, sizeof text, &known) != 0) return false;
    *address = text;
    *listed = known != 0;
    return true;
}

int32_t XInstallServer(const char* name, BrlinkCallback callback) {
    return CallLink<BRLINK_InstallServer_fn>("BRLINK_InstallServer", name, callback);
}

int32_t XInstallClient(const char* name, BrlinkCallback callback, uint16_t* client_id) {
    return CallLink<BRLINK_InstallClient_fn>("BRLINK_InstallClient", name, callback, client_id);
}

int32_t XFindServer(uint8_t* record, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_FindServer", record, length, event, status);
}

int32_t XLinkToServer(uint8_t* record, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_LinkToServer", record, length, event, status);
}

int32_t XAcceptLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_AcceptLink", message, length, event, status);
}

int32_t XRejectLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_RejectLink", message, length, event, status);
}

int32_t XSendData(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_SendData", buffer, length, event, status);
}

int32_t XCloseLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status) {
    return CallLink<BRLINK_Call_fn>("BRLINK_CloseLink", message, length, event, status);
}

int32_t XDeInstallServer(const char* name) {
    return CallLink<BRLINK_DeInstallServer_fn>("BRLINK_DeInstallServer", name);
}

int32_t XDeInstallClient(uint16_t client_id) {
    return CallLink<BRLINK_DeInstallClient_fn>("BRLINK_DeInstallClient", client_id);
}

}  // namespace kelda
