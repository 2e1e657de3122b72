// MyFile: the program's own text file for configuration and log files. It
// opens a file with fixed access rules, recognises the text encoding from a
// byte-order mark (or writes one into a new file), and reads and writes
// UTF-16 text through a buffer of 1024 characters, turning line ends into
// CR LF on output and dropping CR on input.
//
// Encoding kinds: 1 binary (raw little-endian 16-bit units, no mark handled),
// 3 8-bit text in the system code page (UTF-8 in this port, no mark),
// 4 UTF-8 (mark EF BB BF), 5 UTF-16 big-endian (mark FE FF), 6 UTF-16
// little-endian (mark FF FE). UTF-8 sequences split across read blocks are
// decoded whole, and a surrogate pair split across write buffers is written
// whole.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CodePage.h"

namespace kelda {

class MyFile {
public:
    static constexpr uint32_t kGenericRead = 0x80000000u;
    static constexpr uint32_t kGenericWrite = 0x40000000u;

    enum Kind { kBinary = 1, kAnsi = 3, kUtf8 = 4, kUtf16BE = 5, kUtf16LE = 6 };
    static constexpr uint32_t kBufferChars = 1024;

    // kGenericRead opens existing files only; kGenericRead | kGenericWrite
    // opens or creates and appends. Any other access makes Open fail.
    explicit MyFile(uint32_t access = kGenericRead);
    ~MyFile();
    MyFile(const MyFile&) = delete;
    MyFile& operator=(const MyFile&) = delete;

    // The kind asked for (default 3): a new file gets its mark (4, 5, 6); kind
    // 1 turns mark detection off.
    void SetRequestedKind(int kind) { requested_kind_ = kind; }
    int RequestedKind() const { return requested_kind_; }
    // The kind in use after Open.
    int DetectedKind() const { return kind_; }

    // Opens the file. Returns the handle (0 or more), or -1 when the file
    // cannot be opened, with the error stored (ErrorText, LastError).
    int Open(const std::string& name);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes out the buffer, flushes the file to disk and closes it; clears
    // path, error text and code. Returns 0, or -1 when writing failed.
    int Close();

    // n characters converted by the kind. Result: characters read (0 at the
    // end of the file) or -1 on error.
    int32_t ReadChars(char16_t* buffer, uint32_t n);
    // n characters converted by the kind. Result: n, or -1 on error.
    int32_t WriteChars(const char16_t* buffer, uint32_t n);

    // Puts one character into the buffer, writing out a full buffer first.
    // 0, or -1 when the buffer could not be written.
    int PutChar(char16_t c);
    // As PutChar, '\n' put as '\r' '\n'.
    int PutCharText(char16_t c);
    // Puts a NUL-terminated text through PutCharText: 0 for an empty text, -1
    // when the buffer cannot be written, else the characters taken.
    int32_t WriteText(const char16_t* text);
    // Writes out the buffer: 0, or -1 on error.
    int FlushBuffer();

    // The next character, or -1 at the end of the file or on error.
    int32_t GetChar();
    // As GetChar, '\r' skipped.
    int32_t GetCharText();
    // At most size - 1 characters up to and including '\n', then a NUL.
    // Returns buffer, or null at the end of the file with nothing read.
    char16_t* ReadLine(char16_t* buffer, uint32_t size);

    // File size in bytes, -1 on error or when not open.
    int64_t Size() const;

    // The platform's message text of an error code (0 = the last error of this
    // file), trimmed, or the code as a number when there is none; stored as the
    // last error text and code and returned.
    const std::u16string& ErrorText(uint32_t code = 0);
    const std::u16string& LastErrorText() const { return error_text_; }
    uint32_t LastError() const { return error_code_; }
    const std::u16string& Path() const { return path_; }

private:
    int ReadBytes(char* data, size_t n, size_t* got);
    int WriteBytes(const char* data, size_t n);
    void Fail(int err);

    uint32_t access_;
    int flags_ = 0;  // open(2) flags of the disposition; -1: no valid disposition
    int requested_kind_ = kAnsi;
    int kind_ = kAnsi;
    int fd_ = -1;
    std::string name_;
    std::u16string path_;
    std::u16string error_text_;
    uint32_t error_code_ = 0;
    int last_errno_ = 0;
    uint64_t position_ = 0;

    std::u16string buffer_;  // made on first use
    uint32_t in_buffer_ = 0;
    uint32_t read_index_ = 0;
    uint64_t chars_read_ = 0;
    bool writing_ = false;  // the buffer holds output (else read-ahead)

    platform::Utf8Decoder decoder_;
    std::u16string decoded_;  // decoded characters not yet delivered
    size_t decoded_pos_ = 0;
    bool at_end_ = false;
    char16_t held_high_ = 0;  // high surrogate waiting for its pair on output
};

}  // namespace kelda
