// Operating-system file layer of the archive. Every file and disk call goes
// through here: it is timed against a named record (reported with the call
// stack when it takes longer than the record's limit), runs under the lock
// rules of the archive (the file lock held, the data lock given up while the
// system works, never on the data-acquisition thread: DosAccess), and failures
// are logged with the Windows error text. The layer also implements the
// configured flush mode, the disk-space and volume queries, the memory
// wrappers and the pass-through wrappers of the network link library.
//
// Results: XCloseFile, XFlush and XGetDiskFreeSpace give 0 or the negated
// error; XReadAt, XWriteAt and XChSize give -1 on a failed call; XReadAt gives
// KELDA_E_PAST_EOF (-101) for a read that ends short of the count.
//
// Thread safety: callers hold the file lock (FileLock) around every call but
// XFlush, which takes what it needs itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/File.h"
#include "hostlibs/brlink/brlink.h"
#include "storage/Deb.h"
#include "storage/KelEnv.h"

namespace kelda {

// The file record of this layer, owned by whoever opened the file.
struct FileHandle {
    std::string name;  // the path as opened (UTF-8)
    platform::FileDesc handle = platform::kInvalidFile;
    uint32_t error = 0;  // the error of a failed open
    bool flush_failing = false;  // a failed flush was logged; cleared by a good one
    bool IsOpen() const { return handle != platform::kInvalidFile; }
};

// The timing records, in the order of the statistics.
enum DosRecord {
    kDosCreateFile,
    kDosCloseFile,
    kDosReadFile,
    kDosWriteFile,
    kDosSeekFile,
    kDosSetEndOfFile,
    kDosFlushDuplicate,
    kDosFlush,
    kDosDiskFree,
    kDosGetFileTime,
    kDosSetFileTime,
    kDosExpandFileName,
    kDosRecordCount
};
KeldaCheckTimeout& DosTiming(DosRecord record);

// Flush modes of the key "Flush".
constexpr int32_t kFlushNone = -1;
constexpr int32_t kFlushStandard = 0;
constexpr int32_t kFlushFat = 1;
constexpr int32_t kFlushParallel = 2;
constexpr int32_t kFlushFatParallel = 3;
// "NONE", "STANDARD", "NTFS", "FAT", "PARALLEL", "FATPARALLEL" (any case);
// false for any other word.
bool ParseFlushMode(std::string_view word, int32_t* mode);
void SetFlushMode(int32_t mode);
int32_t FlushMode();

// The test switches "Tarnok" and "RWErr". Once either is seen on by XChSize,
// size changes fill with zeros for the rest of the process.
void SetTestSwitches(bool tarnok, bool rwerr);
bool ZeroFillLatched();
// Test hook: clears the latch that the process never clears.
void ResetZeroFillLatchForTest();

// The short watchdog armed around closing a handle (0: none).
void SetCloseFileWatchdog(int32_t id);

// Failed opens, seeks, reads and writes are logged by the calls below: the
// first failure with the same text (the call, the error and the file) is
// logged with its call stack, the later ones are counted and told in one
// line ("N more: ...") at most once a minute. ReportIoFailures tells the
// counts whose minute is up (the file-write thread, every pass); with all
// set, every count at once (the end of a run). A minute without a failure
// ends the run: the next one is logged with its stack again.
void ReportIoFailures(bool all = false);
// A failed file call of a layer above this one (text: the call, the error and
// the file) under the same rule: the first of a run logged with the call
// stack (with kPanelAndLog, also on the panel at the level given), the same
// text again counted.
void LogIoFailureText(const std::string& text, StackMessage path = StackMessage::kLogOnly,
                      uint16_t level = kLevelStack);

// Opens with the platform's CreateFile under "CreateFile". With read_through,
// reads the whole file once to warm the cache. A failed open with
// disposition 4 (open always) logs "! Error in CreateFile(%s): %s".
FileHandle XCreateFile(std::u16string_view name, uint32_t access, uint32_t share,
                       const void* security, uint32_t disposition, uint32_t attributes,
                       const void* template_file, bool read_through);
int32_t XCloseFile(FileHandle* file);
// New low position, or 0xFFFFFFFF (logged). high may be null.
uint32_t XSeek(FileHandle& file, int32_t low, int32_t* high, uint32_t method);
// The system's success flag; failures are logged.
bool XRead(FileHandle& file, void* buffer, uint32_t count, uint32_t* done,
           const void* overlapped = nullptr);
bool XWrite(FileHandle& file, const void* buffer, uint32_t count, uint32_t* done,
            const void* overlapped = nullptr);
// Bytes read; -1 on a failed seek or read; KELDA_E_PAST_EOF when the file
// ends before count bytes (the part not read is zeroed).
int32_t XReadAt(FileHandle& file, void* buffer, uint16_t count, uint32_t position);
// Bytes written or -1. Flag 0x4000 flushes after a good write; a flush that
// fails fails the write (logged with the file once per run of failures).
constexpr uint32_t kWriteFlush = 0x4000;
int32_t XWriteAt(FileHandle& file, const void* buffer, uint16_t count, uint32_t position,
                 uint32_t flags);
// Low 32 bits of the size, 0xFFFFFFFF on failure.
uint32_t XFileSize(FileHandle& file);
// 0 or -1: cuts or extends the file, or with the zero-fill latch set only
// extends it with zeros. Flag 0x4000 flushes afterwards (a failed flush
// gives -1).
int32_t XChSize(FileHandle& file, uint32_t size, uint32_t flags);
// 0 or the negated error. Does nothing while the background block is up or
// the flush mode is "NONE".
int32_t XFlush(FileHandle& file);
// Puts the file's data on the disk now, whatever the flush mode: timed as a
// flush. 0 or the error number.
uint32_t XSyncData(FileHandle& file);
inline int32_t XFlushFile(FileHandle& file) {
    return XFlush(file);
}

// Name of the file system of a root ("FAT", "NTFS", "ext4", ...); empty on failure.
std::string XGetVolumeInformation(const std::string& root);
// The name as a full absolute path; not timed.
std::string XExpandUNCFileName(const std::string& name);
// The mount point holding the (expanded) name; not timed.
std::string XGetDrive(const std::string& name);
// Free bytes, or the negated error (logged "GetDiskFreeSpace(%hs) Error: %hs").
int64_t XGetDiskFreeSpace(const std::string& path, int64_t* total = nullptr);
int64_t XDiskFree(const std::string& path, int64_t* total = nullptr);
// Modification time as a local day number (days since 1899-12-30); 0 when missing.
double XFileAge(const std::string& name);

// Memory: null is reported ("No _far memory") and returned.
void* XNewArray(size_t bytes);
void* XCalloc(size_t count, size_t size);
void XDeleteArray(void* block);

// Pass-through wrappers of the network link library, typed as its header
// declares the calls; -1 while the library is absent.
uint16_t XLinkLibrary();  // BRLINK_link: the version word, 0 while absent
// The least buffer length the caller works with, told to a link library that
// takes it (before XLinkLibrary); one that does not is left as it is.
void XLinkLeastBuffer(uint16_t length);
// The stations a find goes to with their addresses; empty when the link
// library cannot tell.
std::string XLinkStations();
// Writes the link library's reports made before the log had its file into
// the file (once it has one).
void XLogHeldLinkReports();
// The library's information block (station name first), null while absent.
const BRLINK_INFO* XLinkInfo();
// Where the server-side link of the link id comes from: the peer's address,
// and whether its station is one the library knows there. False (nothing
// set) when the library cannot tell.
bool XLinkOrigin(uint16_t link_id, std::string* address, bool* listed);
int32_t XInstallServer(const char* name, BrlinkCallback callback);
int32_t XInstallClient(const char* name, BrlinkCallback callback, uint16_t* client_id);
int32_t XFindServer(uint8_t* record, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XLinkToServer(uint8_t* record, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XAcceptLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XRejectLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XSendData(uint8_t* buffer, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XCloseLink(uint8_t* message, uint16_t length, BrlinkEvent* event, uint16_t* status);
int32_t XDeInstallServer(const char* name);
int32_t XDeInstallClient(uint16_t client_id);

}  // namespace kelda
