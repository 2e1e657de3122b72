/*
 * Carries out the copies that backup definitions request and decides when a run is due.
 * BackupFileGroup walks each file kind back from the current period and passes each archive file
 * found to BackupFile. BackupFile wraps CopyOneFile so that any exception becomes a logged
 * kBackupCopyFailed. CopyOneFile skips an up-to-date target, snapshots the source to ".bak" under
 * the file-write lock, checks free space, copies the snapshot to the target's ".bak" and renames
 * it over the old copy. BackupDue works only on the BackupTimes it is given.
 */
#include "engine/BkupRun.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/SysError.h"
#include "storage/Asyncfile.h"
#include "storage/Deb.h"
#include "storage/Debcommon.h"
#include "storage/File.h"
#include "storage/KelEnv.h"
#include "texts/Txt.h"
#include "variables/FileGrp.h"

namespace kelda {

namespace {

// Message numbers passed to texts::MsgW.
constexpr int kMsgBackupCreation = 190;
constexpr int kMsgOpenError = 191;
constexpr int kMsgOldCopyDeleted = 193;
constexpr int kMsgNoRoom = 194;
constexpr int kMsgNoDirectory = 196;
constexpr int kMsgCopyError = 197;
constexpr int kMsgCopyCreated = 200;
constexpr int kMsgCopyNotCreated = 201;

// The defaults matter: when ReadState fails it leaves them unchanged, so a missing target reads as
// absent.
struct FileState {
    bool exists = false;
    int64_t last_write = 0;
    uint64_t size = 0;
};

// Opens the file as the archive shares it (others may read and write) and
// reads its time and size; the error of the open, else 0.
uint32_t ReadState(const std::string& path, FileState* out) {
    platform::FileDesc fd = platform::kInvalidFile;
    const uint32_t error =
        platform::CreateFile(path, platform::kGenericRead,
                             platform::kFileShareRead | platform::kFileShareWrite,
                             platform::kOpenExisting, 0, &fd);
    if (error != 0) return error;
    platform::FileTimes t{};
    platform::GetFileTimes(fd, &t);
    uint64_t size = 0;
    platform::GetFileSize(fd, &size);
    platform::CloseFile(fd);
    *out = FileState{true, t.last_write, size};
    return 0;
}

// Free bytes on the disk of the directory that holds the path (the file
// itself may not exist yet); 0 when unknown.
uint64_t FreeAt(const std::string& path) {
    // The directory part keeps its slash. A path without a slash uses ".". An unknown or negative
    // free figure becomes 0, so the copy is refused for lack of room.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int64_t total = 0;
    const int64_t free = FileGrpSystem().DiskFree(dir, &total);
    return free > 0 ? static_cast<uint64_t>(free) : 0;
}

bool Copy(AsyncFile& worker, const std::string& from, const std::string& to) {
    return worker.CopyFile(platform::Utf8ToUtf16(from), platform::Utf8ToUtf16(to));
}

int32_t CopyOneFile(AsyncFile& worker, const std::string& s, const std::string& t) {
    FileState src;
    if (const uint32_t error = ReadState(s, &src); error != 0) {
        // A missing file or path is not logged; other open errors are logged as warnings. Both
        // return kBackupNoFile.
        if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
            LogMessageW(kLevelWarning, texts::MsgW(kMsgOpenError), WindowsErrorText(error), s);
        }
        return kBackupNoFile;
    }
    FileState dst;
    // A failure to open the target is ignored, and dst then counts as absent.
    ReadState(t, &dst);
    // Same last-write time: the target is up to date, so nothing is logged and 0 is returned.
    if (dst.exists && dst.last_write == src.last_write) return 0;

    LogMessageW(kLevelNote, texts::MsgW(kMsgBackupCreation), s);
    const std::string s_bak = s + ".bak";
    const std::string t_bak = t + ".bak";
    // Leftover ".bak" files from an earlier run are removed first.
    platform::DeleteFile(s_bak);
    platform::DeleteFile(t_bak);
    // Room for the snapshot is checked on the source's disk against the source size.
    if (FreeAt(s) < src.size) {
        LogMessageW(kLevelError, texts::MsgW(kMsgNoRoom), s);
        return kBackupNoRoom;
    }
    bool copied = false;
    {
        // The snapshot: no block is written into the source while it is taken.
        FileWriteLock write_lock;
        copied = Copy(worker, s, s_bak);
    }
    if (!copied) {
        platform::DeleteFile(s_bak);
        LogMessageW(kLevelError, texts::MsgW(kMsgCopyError), s);
        return kBackupCopyFailed;
    }
    uint64_t free = FreeAt(t);
    if (free < src.size) {
        // The old copy goes only when that alone makes the room.
        if (dst.exists && free + dst.size >= src.size) {
            LogMessageW(kLevelWarning, texts::MsgW(kMsgOldCopyDeleted), t);
            platform::DeleteFile(t);
            free = FreeAt(t);
        }
        if (free < src.size) {
            platform::DeleteFile(s_bak);
            LogMessageW(kLevelError, texts::MsgW(kMsgNoRoom), t);
            return kBackupNoRoom;
        }
    }
    copied = Copy(worker, s_bak, t_bak);
    // The snapshot is deleted whether or not the second copy succeeded.
    platform::DeleteFile(s_bak);
    if (!copied) {
        platform::DeleteFile(t_bak);
        LogMessageW(kLevelError, texts::MsgW(kMsgCopyError), t);
        return kBackupCopyFailed;
    }
    // One rename over the old copy: there is a backup at every moment.
    if (const uint32_t error =
            platform::MoveFile(t_bak, t, platform::kMoveFileReplaceExisting);
        error != 0) {
        platform::DeleteFile(t_bak);
        // BackupFile catches this throw and logs it as kBackupCopyFailed.
        throw std::runtime_error("MoveFile: " + WindowsErrorText(error));
    }
    LogMessageW(kLevelNote, texts::MsgW(kMsgCopyCreated), t);
    return 0;
}

}  // namespace

bool BackupDue(BackupTimes& times, uint32_t now, bool worker_ready, bool requested) {
    // t becomes the latest scheduled instant no later than now. For example, with period 3600,
    // phase 600 and now 7300: t = 6700 - 3100 + 600 = 4200. The double modulo keeps the remainder
    // positive when now is before the phase.
    int64_t t = static_cast<int64_t>(now) - times.phase;
    if (times.period > 0) t = t - ((t % times.period) + times.period) % times.period + times.phase;
    // Without the immediate flag, the first tick only records now and returns before the worker
    // check.
    if (!times.immediate && times.last_run == 0) {
        times.last_run = now;
        return false;
    }
    // Nothing is recorded here, so an immediate first run or a request is tried again on the next
    // tick.
    if (!worker_ready) return false;
    const int64_t last = times.last_run;
    const bool due = requested || (times.immediate && times.last_run == 0) ||
                     (times.period > 0 && (t > last || last > t + times.period));
    if (due) times.last_run = now;
    return due;
}

int32_t BackupFile(AsyncFile& worker, const std::string& source, const std::string& target) {
    try {
        return CopyOneFile(worker, source, target);
    } catch (...) {
        std::string text = "...";
        // Rethrows to get the message text; an exception not derived from std::exception is logged
        // as "...".
        try {
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        LogMessage(kLevelError1, "BackupFile(%s, %s) %s", source, target, text);
        LogMessageW(kLevelError1, texts::MsgW(kMsgCopyNotCreated), target);
        return kBackupCopyFailed;
    }
}

void BackupFileGroup(AsyncFile& worker, FILEGRP* source, const std::string& target_dir,
                     const int32_t depths[4], uint32_t now) {
    if (source == nullptr || target_dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(target_dir, ec);
    // Only an error that leaves no directory is logged. Copying still goes on, and each file's
    // copy then fails and is logged on its own.
    if (ec && !std::filesystem::is_directory(target_dir)) {
        LogMessageW(kLevelError, texts::MsgW(kMsgNoDirectory), target_dir);
    }
    const std::string dir = target_dir.back() == '/' ? target_dir : target_dir + "/";
    const char kinds[4] = {'Y', 'M', 'D', 'H'};
    for (int k = 0; k < 4; ++k) {
        const char kind = kinds[k];
        if (depths[k] < 0) continue;
        // H is forced to depth 0, so only the current hour's file is copied.
        const int32_t depth = kind == 'H' ? 0 : depths[k];
        uint32_t begin = 0, end = 0;
        int32_t key = GetFilePeriod(kind, now, &begin, &end);
        for (int32_t i = 0; i <= depth; ++i) {
            bool found = false;
            {
                // The file lock covers only the lookup, not the copy.
                FileLock lock;
                found = static_cast<bool>(source->FindFile(kind, key, ArcFileOwner::kEqual));
            }
            if (found) {
                const std::string name = BuildArcFileName(source->Name(), kind, key, ".qkf");
                BackupFile(worker, source->Directory() + name, dir + name);
            }
            // begin 0 means there is no earlier period. Otherwise the previous period is found
            // from the second before this one began.
            if (begin == 0) break;
            key = GetFilePeriod(kind, begin - 1, &begin, &end);
        }
    }
}

void CancelOnStop(AsyncFile& worker) {
    if (StopPhase() >= 1) worker.Cancel();
}

void WaitForWorkerEnd(MyThread& worker, uint32_t report_ms) {
    const uint32_t start = platform::GetTickCount();
    for (;;) {
        worker.WaitFor(report_ms);
        // Returns at once for a worker that was never created. The reported time is an unsigned
        // tick difference.
        if (worker.Finished() || !worker.Created()) return;
        LogMessage(kLevelError1, "WAIT: %s waits %u ms", worker.Name(),
                   platform::GetTickCount() - start);
    }
}

}  // namespace kelda
