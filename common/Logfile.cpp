/*
 * Writes log records to a file as one text line each. Construction resolves the path and calls
 * Open, which takes a hold on "<path>.lock", opens the file for appending, picks the encoding from
 * its byte-order mark and writes two start records. Write filters by the category mask and formats
 * the line with FormatLine. Before each sequence-0 record and at every Flush it calls Rotate,
 * which moves a file past the size limit to the backup name and starts a fresh one through Open.
 * last_error_ and held_by_ feed GetErrorText.
 */
#include "common/Logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/CodePage.h"

namespace kelda {

namespace {

// UTF-8 byte-order mark, written at offset 0 of a new or empty file; WriteBytes takes it as a
// std::string, so the terminating NUL is not written.
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// The source followed by eight blanks, cut to exactly 8 characters.
std::string SourceField(const char* source) {
    // Blanks are appended before cutting, so a short or null source is padded: "Db" gives "Db" and
    // six blanks.
    std::string text = source ? source : "";
    text += "        ";
    size_t pos = 0;
    // Counts code points, not bytes: "Scheduler" is cut to "Schedule", and a name with one
    // two-byte letter keeps 8 characters in 9 bytes. A byte DecodeUtf8 cannot use (n 0) still
    // counts as one character, so the loop always moves on.
    for (int chars = 0; chars < 8 && pos < text.size(); ++chars) {
        char32_t cp;
        size_t n = platform::DecodeUtf8(std::string_view(text).substr(pos), &cp);
        pos += n ? n : 1;
    }
    return text.substr(0, pos);
}

std::string ErrorText(int error) {
    char buf[256];
    // GNU strerror_r may answer a static text instead of filling buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return text ? text : "";
}

}  // namespace

PBrLogOutputFile BrLogOutputFile::Create(const std::string& path, uint32_t mask) {
    return PBrLogOutputFile::Adopt(new BrLogOutputFile(path, mask));
}

BrLogOutputFile::BrLogOutputFile(const std::string& path, uint32_t mask) : BrLogOutput(mask) {
    // An empty path leaves path_ empty, so Open does nothing and the sink stays inactive.
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(path, ec);
        // When the absolute form cannot be made the path is kept as given; otherwise it is
        // resolved against the current directory once and its "." and ".." parts are removed
        // lexically.
        path_ = ec ? path : abs.lexically_normal().string();
    }
    Open();
}

BrLogOutputFile::~BrLogOutputFile() {
    Close();
}

void BrLogOutputFile::Open() {
    if (path_.empty()) return;
    // One archive writes a log file: a second one leaves it alone. A lock
    // file that cannot be made (a read-only folder) is no reason to refuse.
    if (!hold_) {
        int error = 0;
        pid_t holder = 0;
        // Skipped when Open runs again after a rotation, since hold_ is still kept.
        hold_ = platform::FolderLock::Hold(path_ + ".lock", &holder, &error);
        // held_by_ takes the holder's process id only when no hold was obtained and a non-negative
        // holder was reported; otherwise it is -1 and the file is opened.
        held_by_ = hold_ || holder < 0 ? -1 : holder;
        if (held_by_ >= 0) {
            last_error_ = EWOULDBLOCK;
            return;
        }
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        last_error_ = errno;
        return;
    }
    last_error_ = 0;
    unsigned char mark[3] = {0, 0, 0};
    // pread at offset 0 reads the mark without moving the file offset used by the appending
    // writes.
    ssize_t got = ::pread(fd_, mark, sizeof mark, 0);
    encoding_ = Encoding::kUtf8;
    if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
        encoding_ = Encoding::kUtf16LE;
    } else if (got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF) {
        encoding_ = Encoding::kUtf16BE;
    }
    // got is 0 for an empty file and negative when the read failed; either way the mark is written
    // and encoding_ stays UTF-8.
    if (got <= 0) WriteBytes(kUtf8Bom);  // new or empty file
    // opening_ keeps Write from calling Rotate for these sequence-0 records while the file is
    // being started.
    opening_ = true;
    const Time64 now = Time64::Now();
    Write(0, now, kLogAllCategories, 2, "", u"");
    Write(0, now, kLogAllCategories, 2, "", u"=== START ===");
    opening_ = false;
}

void BrLogOutputFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool BrLogOutputFile::WriteBytes(const std::string& utf8) {
    std::string bytes;
    const std::string* out = &utf8;
    if (encoding_ != Encoding::kUtf8) {
        const bool big_endian = encoding_ == Encoding::kUtf16BE;
        // Example: 'A' (0x0041) becomes 41 00 in little-endian order and 00 41 in big-endian; a
        // character above U+FFFF arrives as two units.
        for (char16_t c : platform::Utf8ToUtf16(utf8)) {
            const char hi = static_cast<char>(c >> 8);
            const char lo = static_cast<char>(c & 0xFF);
            bytes.push_back(big_endian ? hi : lo);
            bytes.push_back(big_endian ? lo : hi);
        }
        out = &bytes;
    }
    size_t done = 0;
    // write may take only part of the bytes; the loop resumes after them, retries on EINTR and
    // stops with errno stored on any other failure or on 0 bytes written.
    while (done < out->size()) {
        ssize_t n = ::write(fd_, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            last_error_ = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string BrLogOutputFile::FormatLine(const Time64& time, uint16_t level, const char* source,
                                        std::u16string_view text) {
    // The mark bit is stripped before the severity test: level 3 with the mark bit gives "!D";
    // severity 1 gives '?', every other severity a blank.
    const uint16_t severity = level & static_cast<uint16_t>(~kLogMarkBit);
    std::string line = Time64LocalText(time);
    line += ' ';
    line += severity == 1 ? '?' : severity == 3 ? '!' : ' ';
    line += (level & kLogMarkBit) ? 'D' : ' ';
    line += ' ';
    line += SourceField(source);
    line += ' ';
    line += platform::Utf16ToUtf8(text);
    line += '\n';
    return line;
}

bool BrLogOutputFile::Write(uint32_t sequence, const Time64& time, uint32_t category,
                            uint16_t level, const char* source, std::u16string_view text) {
    // A category outside the mask is dropped before any rotation or write.
    if ((mask_ & category) == 0) return false;
    if (sequence == 0 && !opening_) Rotate();
    if (fd_ < 0) return false;
    return WriteBytes(FormatLine(time, level, source, text));
}

void BrLogOutputFile::Rotate() {
    // A limit of 0 or less means no rotation. Example: limit 1000 rotates a 1200-byte file but not
    // a 999-byte one.
    if (size_limit_ <= 0 || fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<int64_t>(st.st_size) < size_limit_) return;
    Close();
    const std::string backup = BackupPath();
    ::unlink(backup.c_str());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
        int error = errno;
        // The file goes on under its own name; the failure is reported once,
        // not at every flush.
        fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        last_error_ = error;
        if (!rename_failure_reported_) {
            rename_failure_reported_ = true;
            LogHookLine("! Log file " + path_ + " cannot be renamed to " + backup + ": " +
                        ErrorText(error));
        }
        return;
    }
    // Reset so a later rename failure is reported again; Open then starts the new file with its
    // mark and start records.
    rename_failure_reported_ = false;
    Open();
}

void BrLogOutputFile::Flush() {
    Rotate();
    if (fd_ < 0) return;
    if (debug_flush_) WriteBytes("Flush\n");
    ::fdatasync(fd_);
}

std::u16string BrLogOutputFile::GetErrorText() const {
    // The hold by another archive takes precedence over last_error_, which then holds EWOULDBLOCK.
    if (held_by_ >= 0) {
        return platform::Utf8ToUtf16("held by another archive (process " +
                                     std::to_string(held_by_) + ")");
    }
    return last_error_ ? platform::Utf8ToUtf16(ErrorText(last_error_)) : std::u16string();
}

}  // namespace kelda
