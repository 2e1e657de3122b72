/*
 * Reads and writes UTF-16 text files whose byte encoding comes from a byte-order mark or from the
 * requested kind. Open resets all reading and writing state, detects or writes the mark and sets
 * the file offset. ReadChars and WriteChars convert runs between UTF-16 and the file's bytes, and
 * ReadBytes and WriteBytes move raw bytes and advance position_. PutChar, GetChar and the text
 * calls built on them share buffer_, which holds either read-ahead or pending output as writing_
 * says, so a change of direction flushes or discards it. Every failure goes through Fail, which
 * stores errno and its text.
 */
#include "common/Myfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelda {

namespace {

// Bytes read per step for the 8-bit kinds; decoded characters beyond what one ReadChars call takes
// wait in decoded_.
constexpr size_t kReadBlock = 1024;  // bytes per read of UTF-8 text

// First unit of a surrogate pair; WriteChars holds one back when it ends a write in the 8-bit
// kinds.
bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

}  // namespace

MyFile::MyFile(uint32_t access) : access_(access) {
    // GENERIC_READ: share read+write, open existing. GENERIC_READ|WRITE: share
    // read, open always. Linux has no share modes; the dispositions remain.
    if (access == kGenericRead) {
        flags_ = O_RDONLY;
    } else if (access == (kGenericRead | kGenericWrite)) {
        // O_CREAT without O_TRUNC: an existing file keeps its content, and Open moves to its end.
        flags_ = O_RDWR | O_CREAT;
    } else {
        // flags_ -1 makes every Open fail with EINVAL; a write-only access counts as invalid.
        flags_ = -1;
    }
}

MyFile::~MyFile() {
    Close();
}

// Keeps the errno for ErrorText(0) and fills LastErrorText and LastError at once.
void MyFile::Fail(int err) {
    last_errno_ = err;
    ErrorText(static_cast<uint32_t>(err));
}

int MyFile::Open(const std::string& name) {
    // Reopening closes first, which writes pending output to the old file.
    if (fd_ >= 0) Close();
    name_ = name;
    path_ = platform::Utf8ToUtf16(name);
    position_ = 0;
    at_end_ = false;
    // Decoder, decoded characters, buffer indices and the held surrogate belong to the previous
    // file and are reset before the new file is tried.
    decoder_ = platform::Utf8Decoder();
    decoded_.clear();
    decoded_pos_ = 0;
    in_buffer_ = read_index_ = 0;
    chars_read_ = 0;
    held_high_ = 0;
    writing_ = false;
    if (flags_ < 0) {
        Fail(EINVAL);
        return -1;
    }
    const int fd = ::open(name.c_str(), flags_ | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail(errno);
        return -1;
    }
    fd_ = fd;
    // Binary skips mark detection and leaves position_ at 0, so a file starting with FF FE is read
    // as data.
    if (requested_kind_ == kBinary) {
        kind_ = kBinary;
    } else {
        // Without a recognised mark the kind stays 3 and position_ 0; a mark found moves position_
        // past it, 2 bytes for UTF-16 and 3 for UTF-8.
        kind_ = kAnsi;
        unsigned char mark[4] = {};
        const ssize_t got = ::pread(fd_, mark, sizeof mark, 0);
        if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
            kind_ = kUtf16LE;
            position_ = 2;
        } else if (got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF) {
            kind_ = kUtf16BE;
            position_ = 2;
        } else if (got >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
            kind_ = kUtf8;
            position_ = 3;
        }
        // A mark is written only into an empty file opened for writing, and only for requested
        // kinds 4, 5 and 6; an existing file keeps the kind its own mark gives.
        if ((access_ & kGenericWrite) != 0 && got == 0) {
            static const char kUtf8Mark[] = "\xEF\xBB\xBF";
            static const char kBEMark[] = "\xFE\xFF";
            static const char kLEMark[] = "\xFF\xFE";
            const char* m = nullptr;
            size_t len = 0;
            if (requested_kind_ == kUtf8) {
                m = kUtf8Mark;
                len = 3;
            } else if (requested_kind_ == kUtf16BE) {
                m = kBEMark;
                len = 2;
            } else if (requested_kind_ == kUtf16LE) {
                m = kLEMark;
                len = 2;
            }
            if (m != nullptr) {
                // pwrite at offset 0 leaves the file offset alone; a short write closes the file
                // and Open fails, with EIO when errno is 0.
                if (::pwrite(fd_, m, len, 0) != static_cast<ssize_t>(len)) {
                    Fail(errno != 0 ? errno : EIO);
                    ::close(fd_);
                    fd_ = -1;
                    return -1;
                }
                kind_ = requested_kind_;
            }
        }
    }
    // Writing always continues at the end of the file; reading starts right after the mark, e.g.
    // at byte 3 in a UTF-8 file.
    if ((access_ & kGenericWrite) != 0) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        position_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else {
        ::lseek(fd_, static_cast<off_t>(position_), SEEK_SET);
    }
    return fd_;
}

int MyFile::Close() {
    int rc = 0;
    if (fd_ >= 0) {
        // Buffered output goes out first, since it may end in the held high surrogate handled
        // below.
        if (FlushBuffer() != 0) rc = -1;
        if (held_high_ != 0) {
            // A lone high surrogate at the very end: written as it comes.
            const char16_t c = held_high_;
            held_high_ = 0;
            std::string bytes = platform::Utf16ToUtf8(std::u16string_view(&c, 1));
            // Only the 8-bit kinds hold a surrogate; for them the lone unit is written by itself
            // as UTF-8.
            if (kind_ == kUtf16BE || kind_ == kUtf16LE || kind_ == kBinary) bytes.clear();
            if (!bytes.empty() && WriteBytes(bytes.data(), bytes.size()) != 0) rc = -1;
        }
        // Only writable files are synced; a failed flush, write or sync makes the result -1, but
        // the file is still closed.
        if ((access_ & kGenericWrite) != 0 && ::fsync(fd_) != 0) rc = -1;
        ::close(fd_);
        fd_ = -1;
    }
    // buffer_ is released, so the next PutChar or GetChar makes it again; error text and code are
    // cleared even when closing failed.
    buffer_.clear();
    buffer_.shrink_to_fit();
    in_buffer_ = read_index_ = 0;
    writing_ = false;
    path_.clear();
    error_text_.clear();
    error_code_ = 0;
    return rc;
}

int MyFile::ReadBytes(char* data, size_t n, size_t* got) {
    *got = 0;
    // Loops over partial reads and EINTR; a read of 0 means end of file, so *got can be smaller
    // than n with result 0.
    while (*got < n) {
        const ssize_t r = ::read(fd_, data + *got, n - *got);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return -1;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    position_ += *got;
    return 0;
}

int MyFile::WriteBytes(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    position_ += n;
    return 0;
}

int32_t MyFile::ReadChars(char16_t* out, uint32_t n) {
    if (fd_ < 0) {
        Fail(EBADF);
        return -1;
    }
    if (n == 0) return 0;
    if (kind_ == kAnsi || kind_ == kUtf8) {
        // The 8-bit kinds decode block by block until n characters wait or the end is reached; at
        // the end Finish is called once and at_end_ stops further reads.
        while (decoded_.size() - decoded_pos_ < n && !at_end_) {
            char block[kReadBlock];
            size_t got = 0;
            if (ReadBytes(block, sizeof block, &got) != 0) return -1;
            if (got == 0) {
                at_end_ = true;
                decoder_.Finish(decoded_);
            } else {
                decoder_.Feed(std::string_view(block, got), decoded_);
            }
        }
        // Fewer than n characters come back only at the end; once all decoded characters are
        // delivered, decoded_ is emptied so it does not grow with the file.
        const size_t take = std::min<size_t>(n, decoded_.size() - decoded_pos_);
        std::memcpy(out, decoded_.data() + decoded_pos_, take * sizeof(char16_t));
        decoded_pos_ += take;
        if (decoded_pos_ == decoded_.size()) {
            decoded_.clear();
            decoded_pos_ = 0;
        }
        return static_cast<int32_t>(take);
    }
    // The 16-bit kinds read exactly 2n bytes; binary takes the little-endian order here, as only
    // kind 5 swaps bytes.
    std::string bytes(size_t{n} * 2, '\0');
    size_t got = 0;
    if (ReadBytes(bytes.data(), bytes.size(), &got) != 0) return -1;
    const size_t whole = got / 2;
    for (size_t i = 0; i < whole; ++i) {
        const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
        const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
        out[i] = kind_ == kUtf16BE ? static_cast<char16_t>((b0 << 8) | b1)
                                   : static_cast<char16_t>((b1 << 8) | b0);
    }
    // Example: 5 bytes read give 2 characters and one replacement character, 3 in all.
    if (got % 2 != 0) {
        // An odd byte at the end of a 16-bit file: shown, not dropped.
        out[whole] = static_cast<char16_t>(platform::kReplacementChar);
        return static_cast<int32_t>(whole + 1);
    }
    return static_cast<int32_t>(whole);
}

int32_t MyFile::WriteChars(const char16_t* in, uint32_t n) {
    if (fd_ < 0) {
        Fail(EBADF);
        return -1;
    }
    if (n == 0) return 0;
    std::string bytes;
    if (kind_ == kAnsi || kind_ == kUtf8) {
        std::u16string text;
        // A high surrogate held from the last call goes first. Example: writing "a" plus a high
        // surrogate writes only "a"; a next call starting with the low half writes the whole pair
        // as 4 UTF-8 bytes.
        if (held_high_ != 0) text.push_back(held_high_);
        held_high_ = 0;
        text.append(in, n);
        if (IsHighSurrogate(text.back())) {
            // Its low half comes with the next write.
            held_high_ = text.back();
            text.pop_back();
        }
        bytes = platform::Utf16ToUtf8(text);
    } else {
        // The 16-bit kinds write each unit as it comes, so a split pair needs no holding.
        bytes.resize(size_t{n} * 2);
        for (uint32_t i = 0; i < n; ++i) {
            const char16_t c = in[i];
            const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
            bytes[2 * i] = kind_ == kUtf16BE ? hi : lo;
            bytes[2 * i + 1] = kind_ == kUtf16BE ? lo : hi;
        }
    }
    if (!bytes.empty() && WriteBytes(bytes.data(), bytes.size()) != 0) return -1;
    // The result counts every character taken, including one held for the next call.
    return static_cast<int32_t>(n);
}

int MyFile::FlushBuffer() {
    // Only output is written, never read-ahead; in_buffer_ is set to 0 whatever the write answers.
    if (!writing_ || in_buffer_ == 0) return 0;
    const int32_t w = WriteChars(buffer_.data(), in_buffer_);
    in_buffer_ = 0;
    return w < 0 ? -1 : 0;
}

int MyFile::PutChar(char16_t c) {
    if (buffer_.empty()) buffer_.resize(kBufferChars);
    if (!writing_) {
        // Characters read ahead are dropped: the buffer now collects output.
        in_buffer_ = read_index_ = 0;
        writing_ = true;
    }
    // A full buffer of 1024 characters is written before the new one is stored.
    if (in_buffer_ == kBufferChars && FlushBuffer() != 0) return -1;
    buffer_[in_buffer_++] = c;
    return 0;
}

int MyFile::PutCharText(char16_t c) {
    // The CR goes in first; if it cannot be put, the LF is not put either.
    if (c == u'\n' && PutChar(u'\r') != 0) return -1;
    return PutChar(c);
}

int32_t MyFile::WriteText(const char16_t* text) {
    if (text == nullptr) return 0;
    int32_t taken = 0;
    for (; text[taken] != 0; ++taken) {
        if (PutCharText(text[taken]) != 0) return -1;
    }
    return taken;
}

int32_t MyFile::GetChar() {
    if (buffer_.empty()) buffer_.resize(kBufferChars);
    // Pending output is written before reading.
    if (writing_) {
        if (FlushBuffer() != 0) return -1;
        writing_ = false;
    }
    if (read_index_ >= in_buffer_) {
        const int32_t got = ReadChars(buffer_.data(), kBufferChars);
        // 0 and -1 from ReadChars both become -1 here and empty the buffer, so the next call reads
        // again.
        if (got <= 0) {
            in_buffer_ = read_index_ = 0;
            return -1;
        }
        in_buffer_ = static_cast<uint32_t>(got);
        read_index_ = 0;
    }
    ++chars_read_;
    // char16_t comes back as 0 to 65535, so -1 stays distinct from every character.
    return buffer_[read_index_++];
}

int32_t MyFile::GetCharText() {
    int32_t c;
    do {
        // Every CR is skipped, not only one before LF, so a lone CR vanishes from the text.
        c = GetChar();
    } while (c == u'\r');
    return c;
}

char16_t* MyFile::ReadLine(char16_t* out, uint32_t size) {
    if (out == nullptr || size == 0) return nullptr;
    uint32_t i = 0;
    int32_t c = 0;
    // i + 1 < size leaves room for the NUL. Example: size 4 and the line "abcdef" give "abc"; the
    // next call continues at "d".
    while (i + 1 < size) {
        c = GetCharText();
        if (c < 0) break;
        out[i++] = static_cast<char16_t>(c);
        if (c == u'\n') break;
    }
    out[i] = 0;
    // Nothing read at the end gives null; a last line without LF is still returned.
    if (i == 0 && c < 0) return nullptr;
    return out;
}

int64_t MyFile::Size() const {
    struct stat st;
    // The size on disk, without characters still waiting in buffer_.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

const std::u16string& MyFile::ErrorText(uint32_t code) {
    // Code 0 means the errno of the last Fail; codes from 4096 up are not looked up.
    if (code == 0) code = static_cast<uint32_t>(last_errno_);
    std::string text;
    if (code != 0 && code < 4096) {
        char buf[256];
        const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
        text = msg != nullptr ? msg : "";
        // A text of the form "Unknown error N" counts as none, so the number alone is used.
        if (text.compare(0, 14, "Unknown error ") == 0) text.clear();
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    text = first == std::string::npos
               ? std::string()
               : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // With no text the code itself is used: code 5000 gives "5000".
    if (text.empty()) text = std::to_string(static_cast<int32_t>(code));
    error_text_ = platform::Utf8ToUtf16(text);
    // The code looked up becomes LastError, so ErrorText(code) also changes what LastError
    // answers.
    error_code_ = code;
    return error_text_;
}

}  // namespace kelda
