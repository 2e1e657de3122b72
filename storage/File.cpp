#include "storage/File.h"

#include "storage/Deb.h"

#include <errno.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KeldaVersion.h"
#include "platform/Calendar.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/SysError.h"
#include "storage/Debcommon.h"
#include "storage/KelEnv.h"
#include "storage/Xdos.h"
#include "texts/Txt.h"

std::atomic<uint32_t> g_arc_close_delay_ms{60000};

std::atomic<int32_t> FILEOBJ::s_objects{0};
std::atomic<int32_t> FILEOBJ::s_closed_slots{0};

namespace {

std::string Format(const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = Format(fmt, ap);
    va_end(ap);
    return s;
}

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        c = Upper(c);
    return s;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string FilePart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirPart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// ---- file naming ----

int32_t GetFilePeriod(char kind, uint32_t time, uint32_t* begin, uint32_t* end) {
    kind = Upper(kind);
    if (kind == 'H') {
        *begin = 0;
        *end = 0x7FFFFFFF;
        return 0;
    }
    int32_t day = arcio::DayKeyOfArcTime(time);
    int32_t y = 0;
    unsigned m = 0, d = 0;
    arcio::DateOfDayKey(day, &y, &m, &d);
    int32_t first = 0, next = 0;
    switch (kind) {
        case 'D':
            first = day;
            next = day + 1;
            break;
        case 'M':
            first = arcio::DayKeyOfDate(y, m, 1);
            next = m == 12 ? arcio::DayKeyOfDate(y + 1, 1, 1) : arcio::DayKeyOfDate(y, m + 1, 1);
            break;
        case 'Y':
            first = arcio::DayKeyOfDate(y, 1, 1);
            next = arcio::DayKeyOfDate(y + 1, 1, 1);
            break;
        default:
            *begin = 0;
            *end = 0;
            return 0;
    }
    *begin = arcio::ArcTimeOfDayKey(first);
    *end = arcio::ArcTimeOfDayKey(next);
    return first;
}

std::string BuildArcFileName(const std::string& group, char kind, int32_t key,
                             const std::string& ext) {
    kind = Upper(kind);
    std::string pattern;
    if (kind == 'H') {
        pattern = "Hxxxxxxxx-";
    } else if (kind != 'D' && kind != 'M' && kind != 'Y') {
        pattern = std::string(9, '?') + "-";
    } else if (key == kNoDateKey) {
        pattern = kind == 'D'   ? "D" + std::string(8, '?') + "-"
                  : kind == 'M' ? "M" + std::string(6, '?') + "xx-"
                                : "Y" + std::string(4, '?') + "xxxx-";
    } else {
        int32_t y = 0;
        unsigned m = 0, d = 0;
        arcio::DateOfDayKey(key, &y, &m, &d);
        y = std::clamp<int32_t>(y, 0, 9999);
        if (kind == 'D') {
            pattern = Printf("D%04d%02u%02u-", y, m, d);
        } else if (kind == 'M') {
            pattern = Printf("M%04d%02uxx-", y, m);
        } else {
            pattern = Printf("Y%04dxxxx-", y);
        }
    }
    return pattern + group + ext;
}

int32_t ParseArcFileName(const std::string& name) {
    std::string f = FilePart(name);
    if (f.size() < 10 || f[9] != '-') return 0;
    char kind = Upper(f[0]);
    size_t digits = kind == 'D' ? 8 : kind == 'M' ? 6 : kind == 'Y' ? 4 : 0;
    if (digits == 0) return 0;
    for (size_t i = 1; i <= digits; ++i) {
        if (!IsDigit(f[i])) return 0;
    }
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v * 10 + (f[at + i] - '0');
        return v;
    };
    int year = num(1, 4);
    unsigned month = kind == 'Y' ? 1u : static_cast<unsigned>(num(5, 2));
    unsigned day = kind == 'D' ? static_cast<unsigned>(num(7, 2)) : 1u;
    if (year < 1980) return 0;
    // A name with an impossible month or day is not an archive file name.
    if (month < 1 || month > 12) return 0;
    if (day < 1 || day > platform::DaysInMonth(year, month)) return 0;
    // Neither is one whose period begins after the last archive second
    // (2116-02-07): no file object could hold that period.
    const int32_t key = arcio::DayKeyOfDate(year, month, day);
    if (key > arcio::DayKeyOfArcTime(0xFFFFFFFFu)) return 0;
    return key;
}

namespace {
int Base36(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}
}  // namespace

int32_t ParseOldArcFileName(const std::string& name) {
    std::string f = FilePart(name);
    size_t dot = f.find_last_of('.');
    if (dot == std::string::npos) return 0;
    std::string ext = f.substr(dot);
    if (ext.size() != 4 || ext[3] != '@') return 0;
    int year = 1990 + Base36(ext[1]);
    unsigned month = static_cast<unsigned>(Base36(ext[2]));
    if (year > 1980 && month >= 1 && month <= 12) return arcio::DayKeyOfDate(year, month, 1);
    return 0;
}

std::string OldToNewFileName(const std::string& old_path, const std::string& group) {
    std::string f = UpperAscii(FilePart(old_path));
    if (f.size() < 9 || f.compare(0, 5, "KELDA") != 0) return old_path;
    size_t dot = f.find_last_of('.');
    if (dot == std::string::npos) return old_path;
    std::string ext = f.substr(dot);
    char kind = 'H';
    int32_t key = 0;
    if (ext != ".@@@") {
        kind = 'M';
        key = ParseOldArcFileName(f);
        if (key == 0) return old_path;
    }
    std::string dir = DirPart(old_path);
    if (dot == 5) return dir + BuildArcFileName(group, kind, key, ".qkf");
    if (f.size() == 12) {
        std::string mid = f.substr(5, 3);
        if (mid == "LOG") return dir + BuildArcFileName(group, kind, key, ".log");
        if (IsDigit(mid[0]) && IsDigit(mid[1]) && IsDigit(mid[2])) {
            return dir + BuildArcFileName(group, kind, key, ".bak");
        }
    }
    return old_path;
}

// ---- file object ----

FILEOBJ::FILEOBJ(ArcFileOwner* owner, char kind, uint32_t time)
    : owner_(owner), kind_(Upper(kind)) {
    key_ = GetFilePeriod(kind_, time, &begin_, &end_);
    ++s_objects;
    ++s_closed_slots;
}

FILEOBJ::~FILEOBJ() {
    // OnClose of a derived class cannot run here any more; the derived
    // destructors close their handles themselves.
    parked_.reset();
    main_.reset();
    --s_objects;
    --s_closed_slots;
}

std::string FILEOBJ::FileName() const {
    return BuildArcFileName(owner_ ? owner_->Name() : std::string(), kind_, key_, ".qkf");
}

std::string FILEOBJ::FullPath() const {
    return (owner_ ? owner_->Directory() : std::string()) + FileName();
}

int32_t FILEOBJ::OpenUse(bool* missing) {
    if (missing) *missing = false;
    if (!main_) {
        if (parked_) {
            main_ = std::move(parked_);
        } else {
            bool write = owner_ && owner_->Mode() == 'W';
            // Copies of the file's blocks kept from an earlier opening go.
            changes_.fetch_add(1, std::memory_order_relaxed);
            int32_t r = arcio::Fs().Open(FullPath(), write, &main_);
            if (r != 0) {
                main_.reset();
                const bool absent = r == static_cast<int32_t>(platform::kErrorFileNotFound) ||
                                    r == static_cast<int32_t>(platform::kErrorPathNotFound);
                if (missing) *missing = absent;
                if (!(absent && write) && !open_error_reported_) {
                    open_error_reported_ = true;
                    kelda::PostMessage(
                        1, platform::FormatA(texts::MsgA(158),
                                             kelda::WindowsErrorText(static_cast<uint32_t>(r)),
                                             FullPath()));
                }
                return kErrOpen;
            }
            --s_closed_slots;
        }
    }
    ++uses_;
    return 0;
}

int32_t FILEOBJ::OpenOrCreate(bool* created) {
    if (created) *created = false;
    bool missing = false;
    if (OpenUse(&missing) == 0) return 0;
    if (!missing || !owner_ || owner_->Mode() != 'W') return kErrOpen;
    int32_t r = arcio::Fs().Create(FullPath());
    if (r != 0) {
        // Every pass tries again (the folder may come back): the same failure
        // is counted, not told each time.
        kelda::LogIoFailureText(
            platform::FormatA(texts::MsgA(157), kelda::WindowsErrorText(static_cast<uint32_t>(r)),
                              FullPath()),
            kelda::StackMessage::kPanelAndLog, kelda::kLevelError1);
        return kErrOpen;
    }
    if (created) *created = true;
    return OpenUse();
}

void FILEOBJ::ReleaseUse() {
    kelda::DataLock lock;
    if (uses_.load() < 1) {
        kelda::PostMessage(0x4002, Printf("ReleaseUse(%s) without use", FileName().c_str()));
        return;
    }
    if (--uses_ < 1 && main_) {
        parked_ = std::move(main_);
        idle_since_ = platform::GetTickCount();
    }
}

void FILEOBJ::CloseHandle(std::unique_ptr<arcio::FileIo>& h) {
    if (!h) return;
    if (&h == &parked_ && !main_) {
        // The hook writes through the main handle.
        main_ = std::move(parked_);
        OnClose();
        main_.reset();
    } else if (&h == &main_) {
        OnClose();
        main_.reset();
    } else {
        h.reset();
    }
    ++s_closed_slots;
}

void FILEOBJ::IdleClose() {
    if (!parked_) return;
    if (platform::GetTickCount() - idle_since_ < g_arc_close_delay_ms.load()) return;
    // The disk-management thread closes under the file lock, never holding
    // the data lock across the system call.
    kelda::DataUnlock unlock;
    kelda::FileLock lock;
    CloseHandle(parked_);
}

void FILEOBJ::Close() {
    CloseHandle(parked_);
    CloseHandle(main_);
}

int32_t FILEOBJ::Read(uint32_t position, void* buffer, uint32_t length) {
    int32_t r = -1;
    if (main_) {
        r = main_->ReadAt(position, buffer, length);
        if (r >= 0 && static_cast<uint32_t>(r) != length) r = -1;
    }
    if (r < 0 && !error_reported_) {
        error_reported_ = true;
        kelda::PostMessage(1,
                           Printf("Read error in file %s at %08X", FullPath().c_str(), position));
    }
    return r;
}

int32_t FILEOBJ::ReadAhead(uint32_t position, void* buffer, uint32_t length) {
    return main_ ? main_->ReadAt(position, buffer, length) : -1;
}

int32_t FILEOBJ::Write(uint32_t position, const void* data, uint32_t length, uint32_t flags) {
    changes_.fetch_add(1, std::memory_order_relaxed);
    uint32_t masked = flags & (owner_ ? owner_->WriteFlags() : 0u);
    if (masked == 0) dirty_ = true;
    int32_t r = main_ ? main_->WriteAt(position, data, length, masked) : -1;
    if (r < 0 && !error_reported_) {
        error_reported_ = true;
        kelda::PostMessage(1,
                           Printf("Write error in file %s at %08X", FullPath().c_str(), position));
    }
    return r;
}

int64_t FILEOBJ::Size() {
    return main_ ? main_->Size() : -1;
}

int32_t FILEOBJ::SetSize(uint64_t size) {
    changes_.fetch_add(1, std::memory_order_relaxed);
    return main_ ? main_->SetSize(size) : -1;
}

int32_t FILEOBJ::FlushNow() {
    arcio::FileIo* h = main_ ? main_.get() : parked_.get();
    return NoteFlush(h ? h->Sync() : -static_cast<int32_t>(platform::kErrorInvalidHandle));
}

int32_t FILEOBJ::NoteFlush(int32_t r) {
    if (r >= 0) {
        flush_failing_ = false;
        return r;
    }
    // A flush that fails leaves written data at risk: say so, with the file,
    // once for each run of failures so that a failing disk does not flood
    // the log.
    if (!flush_failing_) {
        flush_failing_ = true;
        kelda::PostMessage(
            1, platform::FormatA(texts::MsgA(238),
                                 FullPath() + ": " +
                                     kelda::WindowsErrorText(static_cast<uint32_t>(-r))));
    }
    return r;
}

int32_t FILEOBJ::PeriodsElapsed(uint32_t now) const {
    if (kind_ == 'H' || begin_ == end_) return 0;
    int64_t q = (static_cast<int64_t>(now) - begin_) / (static_cast<int64_t>(end_) - begin_);
    return static_cast<int32_t>(q);
}

int32_t FILEOBJ::Flush(uint32_t now) {
    if (dirty_ && !kelda::BackgroundBlocked() && static_cast<uint32_t>(PeriodsElapsed(now)) >= 3) {
        arcio::FileIo* h = main_ ? main_.get() : parked_.get();
        if (h) return NoteFlush(h->Flush());
    }
    dirty_ = false;
    return 0;
}

namespace {
// Files of the directory whose name is stem + "." + any extension; gives the
// extension with its dot.
std::vector<std::pair<std::string, std::string>> Companions(const std::string& dir,
                                                            const std::string& stem) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string ustem = UpperAscii(stem) + ".";
    for (const std::string& name : arcio::Fs().List(dir)) {
        std::string u = UpperAscii(name);
        if (u.size() > ustem.size() - 1 && u.compare(0, ustem.size(), ustem) == 0) {
            out.emplace_back(name, name.substr(stem.size()));
        }
    }
    return out;
}

// A damaged file set aside (".qkf.damaged", ".qkf.damaged2", ...): kept for
// the mending tool whatever happens to its period's file.
bool SetAsideName(const std::string& upper_ext) {
    return upper_ext.rfind(".QKF.DAMAGED", 0) == 0;
}
}  // namespace

bool FILEOBJ::Retire() {
    std::string dir = owner_ ? owner_->Directory() : std::string();
    std::string stem = BuildArcFileName(owner_ ? owner_->Name() : "", kind_, key_, "");
    bool any = false;
    for (const auto& [name, ext] : Companions(dir, stem)) {
        std::string e = UpperAscii(ext);
        if (e == ".QKF") {
            // Linux keeps no creation time we may set: the retirement stamp
            // goes into the modification time. Our own handle denies others
            // write access, so the stamp is set once it is closed.
            Close();
            arcio::Fs().Touch(dir + name);
            if (arcio::Fs().Rename(dir + name, dir + name + "~") == 0) any = true;
        } else if (e != ".QKF~" && e != ".QKR" && !SetAsideName(e)) {
            if (arcio::Fs().Remove(dir + name) == 0) any = true;
        }
    }
    return any;
}

bool FILEOBJ::DeleteFiles() {
    Close();
    std::string dir = owner_ ? owner_->Directory() : std::string();
    std::string stem = BuildArcFileName(owner_ ? owner_->Name() : "", kind_, key_, "");
    bool any = false;
    for (const auto& [name, ext] : Companions(dir, stem)) {
        if (SetAsideName(UpperAscii(ext))) continue;
        if (arcio::Fs().Remove(dir + name) == 0) {
            any = true;
            kelda::PostMessage(2, Printf("File %s removed", (dir + name).c_str()));
        }
    }
    return any;
}

bool FILEOBJ::ReportCorruptOnce() {
    if (corrupt_reported_) return false;
    corrupt_reported_ = true;
    kelda::PostMessage(1, platform::FormatA(texts::MsgA(325), FullPath()));
    return true;
}

void FILEOBJ::RWErr(const char* fmt, ...) {
    if (!ReportCorruptOnce()) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = Format(fmt, ap);
    va_end(ap);
    // With the call stack, so that the code that met the fault can be found.
    kelda::LogStackReport(0, kelda::StackMessage::kPanelAndLog, kelda::kLevelError1, line);
}

// ---- block file ----

const char* ArcSignature() {
    static const std::string sig = Printf("KELDA%2u.%2.2u.%3.3u", KELDA_VERSION_MAJOR_NUM,
                                          KELDA_VERSION_MINOR_NUM, KELDA_VERSION_RELEASE_NUM);
    return sig.c_str();
}

BLKFILE::BLKFILE(ArcFileOwner* owner, char kind, uint32_t time) : FILEOBJ(owner, kind, time) {
    std::strncpy(header_.signature, ArcSignature(), sizeof header_.signature - 1);
    header_.format = owner ? owner->FormatVersion() : 2;
    header_.creator_major = header_.writer_major = KELDA_VERSION_MAJOR_NUM;
    header_.creator_minor = header_.writer_minor = KELDA_VERSION_MINOR_NUM;
    header_.creator_release = header_.writer_release = KELDA_VERSION_RELEASE_NUM;
    header_.creator_build = header_.writer_build = KELDA_VERSION_BUILD_NUM;
}

void BLKFILE::OnClose() {
    if (header_write_pending_) WriteHeader();
    header_loaded_ = false;
}

namespace {
// Internal result of ReadHeader: the file is empty or all zero, left by a
// creation that did not finish.
constexpr int32_t kUnfinished = -2;
}  // namespace

int32_t BLKFILE::ReadHeader() {
    if (header_loaded_) return 0;
    header_write_pending_ = false;
    int64_t size = FILEOBJ::Size();
    if (size < 0) return kErrOpen;
    uint8_t raw[sizeof(FileHeader)] = {};
    uint32_t have = static_cast<uint32_t>(std::min<int64_t>(size, sizeof raw));
    if (have > 0 && Read(0, raw, have) < 0) return kErrOpen;
    bool all_zero = std::all_of(raw, raw + have, [](uint8_t b) { return b == 0; });
    if (all_zero && size <= kGrowStep) {
        // A creation that was cut off before its header was written leaves an
        // empty or all-zero file. Nothing can be lost by making it anew.
        // Block by block: one read of the whole first growth step is longer
        // than the system layer takes in one call.
        bool zero = true;
        for (int64_t at = 0; zero && at < size; at += kBlkSize) {
            uint8_t blk[kBlkSize];
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kBlkSize, size - at));
            zero = Read(static_cast<uint32_t>(at), blk, n) >= 0 &&
                   std::all_of(blk, blk + n, [](uint8_t b) { return b == 0; });
        }
        if (zero) return kUnfinished;
    }
    if (have < sizeof raw) {
        header_fault_ = Printf("header cut short (%u bytes)", have);
        RWErr("RWErr Read %s: %s", FileName().c_str(), header_fault_.c_str());
        return kErrVersion;
    }
    FileHeader h;
    std::memcpy(&h, raw, sizeof h);
    size_t letters = 0;
    while (letters < sizeof h.signature &&
           ((h.signature[letters] >= 'A' && h.signature[letters] <= 'Z') ||
            (h.signature[letters] >= 'a' && h.signature[letters] <= 'z'))) {
        ++letters;
    }
    if (letters != 5 || std::memcmp(h.signature, "KELDA", 5) != 0) {
        header_fault_ = "no archive signature";
        RWErr("RWErr Read %s: %s", FileName().c_str(), header_fault_.c_str());
        return kErrVersion;
    }
    uint32_t format = h.format == 26 ? 1u : h.format;
    if (format == 0 || format >= 3) {
        header_fault_ = Printf("file format %u", format);
        if (!open_error_reported_) {
            open_error_reported_ = true;
            kelda::PostMessage(1, platform::FormatA(texts::MsgA(326), format, FullPath()));
        }
        return kErrVersion;
    }
    h.format = static_cast<uint8_t>(format);
    // Fields that no archive file can hold: refuse the file rather than
    // allocate over or read past what is there.
    if (h.used_end < kBlkSize || h.used_end % kBlkSize != 0 ||
        static_cast<uint64_t>(h.used_end) > static_cast<uint64_t>(size)) {
        header_fault_ = Printf("used area ends at %08X, file size %lld", h.used_end,
                               static_cast<long long>(size));
        RWErr("RWErr Read %s: %s", FileName().c_str(), header_fault_.c_str());
        return kErrVersion;
    }
    if (static_cast<uint64_t>(h.dir_blocks + 1ull) * kBlkSize > h.used_end) {
        header_fault_ = Printf("%u directory blocks past used area %08X", h.dir_blocks,
                               h.used_end);
        RWErr("RWErr Read %s: %s", FileName().c_str(), header_fault_.c_str());
        return kErrVersion;
    }
    if (h.dir_blocks == 0) RecoverDirCount(&h);
    header_ = h;
    header_loaded_ = true;
    write_state_ = header_.protect ? 2 : 1;
    return 0;
}

void BLKFILE::RecoverDirCount(FileHeader* h) {
    // The directory is made in blocks 1..N of a new file, and N is always a
    // count the format makes (15 more than a multiple of 16 in format 2, at
    // most 127 in format 1), so a count of 0 before such a run of directory
    // blocks in a file that holds more is damage: readers and writers alike
    // take the run for the directory. Anything else keeps the count of 0
    // for the writer to mend.
    uint32_t n = 0;
    for (uint32_t pos = kBlkSize; pos + kBlkSize <= h->used_end && n < 0x10000; pos += kBlkSize) {
        int32_t tag = 0;
        if (Read(pos, &tag, sizeof tag) < 0 || tag != kDirTag) break;
        ++n;
    }
    const bool count_ok = h->format >= 2 ? n % 16 == 15 : n >= 1 && n <= 127;
    if (!count_ok) return;
    // Nothing past the directory: a making cut off before its header, which
    // holds no variable and is the writer's to finish.
    if (h->next_var_pos == 0 && h->free_head == 0 &&
        static_cast<uint64_t>(h->used_end) <= (n + 1ull) * kBlkSize) {
        return;
    }
    RWErr("RWErr Read %s: directory count 0, %u directory blocks found", FileName().c_str(), n);
    h->dir_blocks = n;
}

int32_t BLKFILE::OpenImpl() {
    if (OpenUse() != 0) return kErrOpen;
    int32_t r = ReadHeader();
    if (r == 0) return 0;
    ReleaseUse();
    if (UseCount() == 0) FILEOBJ::Close();
    return r == kErrVersion || r == kUnfinished ? r : kErrOpen;
}

int32_t BLKFILE::Open() {
    int32_t r = OpenImpl();
    return r == kUnfinished ? kErrOpen : r;
}

int32_t BLKFILE::OpenOrCreate() {
    int32_t r = OpenImpl();
    if (r == 0) return 0;
    // New values matter more than a file whose header cannot be trusted: it
    // goes aside, whole, and the period starts a new file.
    if (r == kErrVersion && !SetAside(header_fault_)) return r;
    bool created = false;
    if (FILEOBJ::OpenOrCreate(&created) != 0) return kErrOpen;
    if (!created && r != kUnfinished) {
        // The file exists but cannot be read: never write over it.
        ReleaseUse();
        return kErrOpen;
    }
    if (!created) {
        const int64_t size = FILEOBJ::Size();
        kelda::PostMessage(1, Printf("Archive file %s was %s (%lld bytes): made anew",
                                     FullPath().c_str(), size == 0 ? "empty" : "all zero",
                                     static_cast<long long>(size)));
    }
    r = CreateFile();
    if (r == 0) return 0;
    ReleaseUse();
    if (UseCount() == 0) FILEOBJ::Close();
    // Only a file this call made is removed, so that no half-made file
    // blocks its period and no file of someone else is lost.
    if (created) arcio::Fs().Remove(FullPath());
    header_loaded_ = false;
    return kErrOpen;
}

bool BLKFILE::SetAside(const std::string& reason) {
    if (!owner_ || owner_->Mode() != 'W' || UseCount() != 0) return false;
    // Nothing more is written into it: its header stays as it was found.
    header_write_pending_ = false;
    FILEOBJ::Close();
    header_loaded_ = false;
    const std::string from = FullPath();
    for (int n = 1; n <= 99; ++n) {
        const std::string to = from + ".damaged" + (n == 1 ? std::string() : std::to_string(n));
        if (arcio::Fs().Rename(from, to) != 0) continue;
        kelda::PostMessage(1, Printf("Archive file %s set aside as %s (%s): a new file takes "
                                     "its place",
                                     from.c_str(), to.c_str(), reason.c_str()));
        // The new file is a file of its own: its faults are reported anew.
        corrupt_reported_ = error_reported_ = open_error_reported_ = false;
        return true;
    }
    return false;
}

int32_t BLKFILE::CreateFile() {
    header_loaded_ = false;
    if (ResizeMakingRoom(kGrowStep) != 0) return kErrResize;
    uint8_t zero[kBlkSize] = {};
    FileHeader h{};
    std::strncpy(h.signature, ArcSignature(), sizeof h.signature - 1);
    h.format = header_.format == 1 ? 1 : 2;
    h.used_end = kBlkSize;
    h.reserve = kGrowStep - kBlkSize;
    h.creator_major = KELDA_VERSION_MAJOR_NUM;
    h.creator_minor = KELDA_VERSION_MINOR_NUM;
    h.creator_release = KELDA_VERSION_RELEASE_NUM;
    h.creator_build = KELDA_VERSION_BUILD_NUM;
    header_ = h;
    if (WriteAt(zero, kBlkSize, 0, kWriteBlock0) < 0) return kErrDos;
    // The header goes in one write after the zero block and the size have
    // reached the disk: a creation cut off before it leaves an empty or
    // all-zero file that the next open makes anew, never a header in a file
    // too short for it.
    if (FlushNow() < 0) return kErrDos;
    write_state_ = 1;
    int32_t r = StoreHeader();
    return r < 0 ? r : 0;
}

int BLKFILE::IsWritable() {
    if (write_state_ == 0 && Open() == 0) {
        // The check holds no use: the file stays free to be parked, retired
        // and deleted.
        Close();
    }
    return write_state_ == 1 ? 1 : 0;
}

int32_t BLKFILE::Protect() {
    if (write_state_ == 2) return 0;
    int32_t r = OpenOrCreate();
    if (r != 0) return r;
    header_.protect = 1;
    r = StoreHeader();
    write_state_ = 2;
    Close();
    return r < 0 ? r : 0;
}

int32_t BLKFILE::ReadAt(void* buffer, uint32_t length, uint32_t position) {
    if (position >= kBlkSize && position >= header_.used_end) {
        RWErr("RWErr Read %s:%08X IP=%p SP=%p past used area %08X", FileName().c_str(), position,
              __builtin_return_address(0), __builtin_frame_address(0), header_.used_end);
    }
    if (KeptRead(buffer, length, position)) return static_cast<int32_t>(length);
    return Read(position, buffer, length);
}

bool BLKFILE::KeptRead(void* buffer, uint32_t length, uint32_t position) {
    const uint32_t blk = position & ~(kBlkSize - 1);
    if (length == 0 || !ChangesAreOwn() || blk < kBlkSize ||
        !IsBlockInUse(blk) || position - blk + static_cast<uint64_t>(length) > kBlkSize)
        return false;
    if (!kept_) {
        kept_ = std::make_unique<uint8_t[]>(kKeptBlocks * kBlkSize);
        kept_changes_ = Changes();
    }
    if (kept_changes_ != Changes()) {
        std::fill(std::begin(kept_pos_), std::end(kept_pos_), 0u);
        kept_changes_ = Changes();
    }
    // Tree blocks of a variable lie 64 blocks apart: the slot is a hash of
    // the block's number, not the number modulo the slots.
    const uint32_t slot = ((blk / kBlkSize) * 2654435761u) >> 26;
    static_assert(kKeptBlocks == 64);
    uint8_t* copy = kept_.get() + slot * kBlkSize;
    if (kept_pos_[slot] != blk) {
        kept_pos_[slot] = 0;
        if (ReadAhead(blk, copy, kBlkSize) != static_cast<int32_t>(kBlkSize)) return false;
        kept_pos_[slot] = blk;
    }
    std::memcpy(buffer, copy + (position - blk), length);
    return true;
}

int32_t BLKFILE::ReadBlk(void* buffer, uint32_t position) {
    return ReadAt(buffer, kBlkSize, position & ~(kBlkSize - 1));
}

namespace {

std::atomic<uint64_t> g_runBudget{uint64_t{64} << 20};
std::atomic<uint64_t> g_runBytes{0};

// Counts bytes for a new run, where the budget has room for them.
bool TakeRunBytes(uint64_t bytes) {
    uint64_t held = g_runBytes.load(std::memory_order_relaxed);
    do {
        if (held + bytes > g_runBudget.load(std::memory_order_relaxed)) return false;
    } while (!g_runBytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace

uint64_t BLKFILE::SetRunBudget(uint64_t bytes) { return g_runBudget.exchange(bytes); }

uint64_t BLKFILE::RunBytes() { return g_runBytes.load(); }

BLKFILE::~BLKFILE() {
    FILEOBJ::Close();
    g_runBytes.fetch_sub(static_cast<uint64_t>(runs_made_) * kRunBlocks * kBlkSize,
                         std::memory_order_relaxed);
}

bool BLKFILE::RunRead(void* buffer, uint32_t position, bool readRun) {
    const uint32_t blk = position & ~(kBlkSize - 1);
    if (!ChangesAreOwn() || blk < kBlkSize || !IsBlockInUse(blk)) return false;
    if (!runs_.empty() && runs_changes_ != Changes())
        std::fill(run_pos_.begin(), run_pos_.end(), 0u);
    runs_changes_ = Changes();
    constexpr uint32_t kRunBytes = kRunBlocks * kBlkSize;
    const uint32_t first = blk - blk % kRunBytes;
    // A run's slot is one of the kRunWays of its set: runs of one variable's
    // blocks lie a fixed distance apart, so the set is a hash of the run.
    constexpr uint32_t kSets = kRuns / kRunWays;
    static_assert((kSets & (kSets - 1)) == 0 && kSets >= 2);
    const uint32_t set =
        ((first / kRunBytes) * 2654435761u) >> (32 - std::countr_zero(kSets)) ;
    const uint32_t base = set * kRunWays;
    if (!runs_.empty()) {
        for (uint32_t i = base; i < base + kRunWays; ++i) {
            if (run_pos_[i] == 0 || first != (run_pos_[i] & ~(kRunBytes - 1))) continue;
            if (blk < run_pos_[i] || blk - run_pos_[i] >= run_len_[i]) {
                // Short of the block (read at the end of the data): read again.
                run_pos_[i] = 0;
                break;
            }
            std::memcpy(buffer, runs_[i].get() + (blk - run_pos_[i]), kBlkSize);
            ++run_hits_;
            return true;
        }
    }
    if (!readRun) return false;
    if (run_pause_ > 0) {
        --run_pause_;
        return false;
    }
    if (run_reads_ >= kRunWindow) {
        if (run_hits_ < run_reads_ / 2) run_pause_ = kRunPause;
        run_reads_ = run_hits_ = 0;
        if (run_pause_ > 0) return false;
    }
    if (runs_.empty()) {
        runs_.resize(kRuns);
        run_pos_.assign(kRuns, 0);
        run_len_.assign(kRuns, 0);
        run_next_.assign(kSets, 0);
    }
    // Run starts are block 0 of the file too: the header block is skipped.
    const uint32_t start = std::max<uint32_t>(first, kBlkSize);
    const uint32_t length = std::min<uint32_t>(first + kRunBytes, UsedEnd()) - start;
    const uint32_t slot = base + run_next_[set];
    run_next_[set] = static_cast<uint8_t>((run_next_[set] + 1) % kRunWays);
    run_pos_[slot] = 0;
    // A slot's bytes are made when it is first taken: a file whose runs do
    // not pay keeps few.
    if (!runs_[slot]) {
        // Past the budget of all files: the block alone.
        if (!TakeRunBytes(kRunBytes)) return false;
        runs_[slot] = std::make_unique_for_overwrite<uint8_t[]>(kRunBytes);
        ++runs_made_;
    }
    uint8_t* copy = runs_[slot].get();
    const int32_t got = ReadAhead(start, copy, length);
    ++run_reads_;
    if (got < 0 || static_cast<uint32_t>(got) < blk - start + kBlkSize) return false;
    run_pos_[slot] = start;
    run_len_[slot] = static_cast<uint32_t>(got) - static_cast<uint32_t>(got) % kBlkSize;
    std::memcpy(buffer, copy + (blk - start), kBlkSize);
    return true;
}

int32_t BLKFILE::ReadDataBlkBytes(void* buffer, uint32_t position) {
    return Read(position & ~(kBlkSize - 1), buffer, kBlkSize);
}

int32_t BLKFILE::CheckWrite(uint32_t position, uint32_t length, uint32_t flags) {
    uint64_t end = static_cast<uint64_t>(position) + length;
    if (position < kBlkSize) {
        if (!(flags & kWriteBlock0) || end > kBlkSize) {
            RWErr("RWErr Write %s off=%08X< IP=%p SP=%p", FileName().c_str(), position,
                  __builtin_return_address(0), __builtin_frame_address(0));
            return kErrRange;
        }
    } else if (end > header_.used_end) {
        RWErr("RWErr Write %s off=%08X> IP=%p SP=%p", FileName().c_str(), position,
              __builtin_return_address(0), __builtin_frame_address(0));
        return kErrRange;
    }
    return 0;
}

int32_t BLKFILE::WriteAt(const void* buffer, uint32_t length, uint32_t position, uint32_t flags) {
    if (const int32_t r = CheckWrite(position, length, flags); r < 0) return r;
    if (staging_ != nullptr) return Stage(buffer, length, position);
    return Write(position, buffer, length, flags & kWriteMeta);
}

int32_t BLKFILE::WriteBlk(const void* buffer, uint32_t position, uint32_t flags) {
    return WriteAt(buffer, kBlkSize, position & ~(kBlkSize - 1), flags);
}

int32_t BLKFILE::WriteHeader() {
    header_loaded_ = true;
    if (!header_write_pending_) return sizeof(FileHeader);
    header_.writer_major = KELDA_VERSION_MAJOR_NUM;
    header_.writer_minor = KELDA_VERSION_MINOR_NUM;
    header_.writer_release = KELDA_VERSION_RELEASE_NUM;
    header_.writer_build = KELDA_VERSION_BUILD_NUM;
    header_write_pending_ = false;
    int32_t r = WriteAt(&header_, sizeof header_, 0, kWriteBlock0 | kWriteMeta);
    if (r < 0) header_write_pending_ = true;
    return r;
}

int32_t BLKFILE::StoreHeader() {
    RequestHeaderWrite();
    return WriteHeader();
}

bool BLKFILE::AdvancePos(uint32_t pos, uint32_t length, uint32_t* next) {
    uint32_t off = pos % kBlkSize;
    if (off == kBlkSize - 1 && length != 0) return false;
    if (off + static_cast<uint64_t>(length) > kBlkSize) return false;
    *next = off + length == kBlkSize ? pos + length - 1 : pos + length;
    return true;
}

int32_t BLKFILE::ResizeMakingRoom(uint64_t size) {
    if (SetSize(size) == 0) return 0;
    // The guard cleans up the drive when space is short; whatever it answers,
    // the size change is tried once more.
    if (Owner() != nullptr) Owner()->EnsureDiskSpace(0);
    return SetSize(size) == 0 ? 0 : -1;
}

int32_t BLKFILE::Grow() {
    uint64_t want = static_cast<uint64_t>(header_.used_end) + header_.reserve + kGrowStep;
    want -= want % kGrowStep;
    if (want > 0xFFFFFE00ull) want = 0xFFFFFE00ull;
    if (want < static_cast<uint64_t>(header_.used_end) + kBlkSize) return kErrResize;
    if (ResizeMakingRoom(want) != 0) return kErrResize;
    // The new size must be on the disk before a header that hands out its
    // blocks: a header whose used area ends past the file is refused.
    if (FlushNow() < 0) return kErrResize;
    header_.reserve = static_cast<uint32_t>(want - header_.used_end);
    return 0;
}

int32_t BLKFILE::AllocBlk(uint32_t* pos) {
    *pos = 0;
    uint32_t head = header_.free_head;
    if (head != 0) {
        uint32_t words[3] = {};
        bool ok = IsBlockInUse(head) && !pending_set_.count(head) &&
                  ReadAt(words, sizeof words, head) == static_cast<int32_t>(sizeof words) &&
                  words[0] == 0 && words[1] != head && (words[1] == 0 || IsBlockInUse(words[1]));
        if (ok) {
            *pos = head;
            header_.free_head = words[1];
        } else {
            // A free list that points anywhere else is dropped: its blocks
            // are lost, but nothing in use is handed out twice.
            RWErr("RWErr Read AllocBlk(%s:%08X) expected FreeBlk 00000000 found %08X",
                  FileName().c_str(), head, words[0]);
            header_.free_head = 0;
        }
    }
    if (*pos == 0) {
        if (header_.reserve < kBlkSize) {
            int32_t r = Grow();
            if (r < 0) return r;
        }
        *pos = header_.used_end;
        header_.used_end += kBlkSize;
        header_.reserve -= kBlkSize;
    }
    if (staging_ != nullptr) {
        // A batch of appends writes the header once, before its blocks.
        RequestHeaderWrite();
        StageTaken(*pos);
        return *pos < kBlkSize ? kErrResize : 0;
    }
    int32_t r = StoreHeader();
    if (r < 0) return r;
    if (*pos < kBlkSize) return kErrResize;
    return 0;
}

int32_t BLKFILE::FreeBlk(uint32_t pos) {
    if (!IsBlockInUse(pos)) {
        RWErr("RWErr FreeBlk %s:%08X outside used area %08X", FileName().c_str(), pos,
              header_.used_end);
        return kErrRange;
    }
    if (pending_set_.count(pos)) {
        RWErr("RWErr FreeBlk %s:%08X freed twice", FileName().c_str(), pos);
        return kErrRange;
    }
    // The block keeps its content until the commit writes its free-list
    // link: a stop before then leaves no tree on disk that names a block
    // which already looks free.
    pending_free_ = pos;
    pending_set_.insert(pos);
    pending_list_.push_back(pos);
    return 0;
}

int32_t BLKFILE::CommitFreeBlks() {
    if (pending_free_ == 0) return 0;
    // Each freed block names the one freed before it, the first the old
    // head. Written again in full by a retried commit.
    uint32_t next = header_.free_head;
    for (uint32_t pos : pending_list_) {
        uint32_t words[3] = {0, next, 0};
        int32_t r = WriteAt(words, sizeof words, pos, 0);
        if (r < 0) return r;
        next = pos;
    }
    // The change that freed the blocks must be on the disk before they can
    // be handed out again, whatever the flush mode.
    int32_t r = FlushNow();
    if (r < 0) return r;  // reported by the flush
    header_.free_head = pending_free_;
    pending_free_ = 0;
    pending_set_.clear();
    pending_list_.clear();
    r = StoreHeader();
    return r < 0 ? r : 0;
}
