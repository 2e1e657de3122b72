// File sink of the program log: one text line per record in a log file with a
// size limit and one generation of backup ("<name>~").
//
// Line: local time with milliseconds and S/W, blank, mark1, mark2, blank, the
// source cut or padded to exactly 8 characters, blank, text, LF. A new file is
// UTF-8 with a byte-order mark; each opening appends an empty record and
// "=== START ===".
//
// Thread safety: Write and Flush run on the log's thread only; construction
// and configuration happen while the sink is not attached.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/Log.h"
#include "platform/FolderLock.h"

namespace kelda {

class BrLogOutputFile;
using PBrLogOutputFile = CountedPointer<BrLogOutputFile>;

class BrLogOutputFile : public BrLogOutput {
public:
    // Makes the sink and opens the file at once (count 1). A file that
    // cannot be opened leaves the sink inactive: Write answers false and
    // GetErrorText gives the reason.
    static PBrLogOutputFile Create(const std::string& path, uint32_t mask);
    ~BrLogOutputFile() override;

    bool Write(uint32_t sequence, const Time64& time, uint32_t category, uint16_t level,
               const char* source, std::u16string_view text) override;
    void Flush() override;

    // The reason the file could not be opened or rotated; empty when none.
    // A log file that another archive writes is not opened: "held by
    // another archive (process N)".
    std::u16string GetErrorText() const;
    // The process of the archive that holds the file; -1 when none does.
    pid_t HeldBy() const { return held_by_; }

    // 0: no limit.
    void SetSizeLimit(int32_t bytes) { size_limit_ = bytes; }
    int32_t SizeLimit() const { return size_limit_; }
    // When set, every flush also writes a "Flush" line.
    void SetDebugFlush(bool on) { debug_flush_ = on; }
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // The backup name: the full name with "~" appended.
    std::string BackupPath() const { return path_ + "~"; }

    // The line of a record as written (without the time text's encoding).
    static std::string FormatLine(const Time64& time, uint16_t level, const char* source,
                                  std::u16string_view text);

private:
    BrLogOutputFile(const std::string& path, uint32_t mask);
    void Open();
    void Close();
    void Rotate();
    bool WriteBytes(const std::string& utf8);

    // Encoding of the open file: a new file is UTF-8 with its mark; an
    // existing one keeps what its mark says (no mark: 8-bit text, which is
    // UTF-8 in this port).
    enum class Encoding { kUtf8, kUtf16LE, kUtf16BE };

    std::string path_;
    int fd_ = -1;
    Encoding encoding_ = Encoding::kUtf8;
    int32_t size_limit_ = 0;
    bool debug_flush_ = false;
    bool opening_ = false;  // the start records of an opening never rotate
    bool rename_failure_reported_ = false;
    int last_error_ = 0;
    // The hold on "<path>.lock" while the sink lives; the holder's process
    // id when another process has it (-1 until tried).
    std::shared_ptr<platform::FolderLock> hold_;
    pid_t held_by_ = -1;
};

}  // namespace kelda
