/*
 * Exercises the file layer that maps platform-style calls onto POSIX: creation dispositions, share
 * modes between handles, deletes and moves, directories, positioned I/O, size changes, file times,
 * wildcards, searches, and the chunked copy with progress and cancellation. Most calls return a
 * platform error number, or 0 on success, and several tests also read GetLastError to see what the
 * call left there. Each test works in its own TempDir, and Handle closes descriptors when it goes
 * out of scope, so a failed assertion does not leave a file open for the next case. The fault hook
 * stays installed until it is cleared, so its test removes it before finishing.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/SysError.h"
#include "platform/TempDir.h"

namespace {

using namespace platform;

using kelda_test::TempDir;

// The stream is opened in binary mode, so bytes land unchanged; setup goes through the standard
// library instead of the code under test.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened yields an empty string, since the iterator range over a failed
// stream is empty.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This is true for any existing entry, directories included, because only the success of stat is
// checked.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Closes a handle at the end of a test.
struct Handle {
    FileDesc fd = kInvalidFile;
    // Only non-negative descriptors are closed, so a Handle whose open failed is left alone.
    ~Handle() {
        if (fd >= 0) CloseFile(fd);
    }
};

TEST(File, DispositionsOnMissingAndExistingFiles) {
    struct Case {
        uint32_t disposition;
        bool exists;
        uint32_t result;
        uint32_t last_error;
        const char* content_after;  // null: no file afterwards
    };
    // For example, kCreateAlways on an existing file succeeds, truncates "old" to "", and still
    // sets last error to kErrorAlreadyExists. kOpenAlways reports the same error but keeps the
    // content.
    const Case cases[] = {
        {kCreateNew, false, 0, 0, ""},
        {kCreateNew, true, kErrorFileExists, kErrorFileExists, "old"},
        {kCreateAlways, false, 0, 0, ""},
        {kCreateAlways, true, 0, kErrorAlreadyExists, ""},
        {kOpenExisting, false, kErrorFileNotFound, kErrorFileNotFound, nullptr},
        {kOpenExisting, true, 0, 0, "old"},
        {kOpenAlways, false, 0, 0, ""},
        {kOpenAlways, true, 0, kErrorAlreadyExists, "old"},
        {kTruncateExisting, false, kErrorFileNotFound, kErrorFileNotFound, nullptr},
        {kTruncateExisting, true, 0, 0, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "f.qkf";
        if (c.exists) WriteText(path, "old");
        Handle h;
        // This sentinel would survive if CreateFile did not set the last error, so the zero rows
        // prove that plain success clears it.
        SetLastError(12345);
        EXPECT_EQ(CreateFile(path, kGenericRead | kGenericWrite, 0, c.disposition, 0, &h.fd),
                  c.result)
            << "disposition " << c.disposition << " exists " << c.exists;
        EXPECT_EQ(GetLastError(), c.last_error) << "disposition " << c.disposition;
        // A valid descriptor must come back exactly when the result is 0.
        EXPECT_EQ(h.fd >= 0, c.result == 0);
        if (c.content_after == nullptr) {
            EXPECT_FALSE(Exists(path));
        } else {
            EXPECT_EQ(ReadText(path), c.content_after) << "disposition " << c.disposition;
        }
    }
}

TEST(File, MissingFileIsTwoAndMissingDirectoryThree) {
    TempDir dir;
    Handle h;
    EXPECT_EQ(CreateFile(dir / "none", kGenericRead, 0, kOpenExisting, 0, &h.fd),
              kErrorFileNotFound);
    EXPECT_EQ(h.fd, kInvalidFile);
    EXPECT_EQ(CreateFile(dir / "nodir/none", kGenericRead, 0, kOpenAlways, 0, &h.fd),
              kErrorPathNotFound);
    // Opening a directory as a file is refused with access denied.
    EXPECT_EQ(CreateFile(dir.path(), kGenericRead, kFileShareRead, kOpenExisting, 0, &h.fd),
              kErrorAccessDenied);
    // A disposition value of 9 is outside the known set.
    EXPECT_EQ(CreateFile(dir / "x", kGenericRead, 0, 9, 0, &h.fd), kErrorInvalidParameter);
    // Truncation needs write access, so a read-only truncating open is a parameter error, not a
    // missing file.
    EXPECT_EQ(CreateFile(dir / "x", kGenericRead, 0, kTruncateExisting, 0, &h.fd),
              kErrorInvalidParameter);
}

TEST(File, ShareModesBetweenTwoHandles) {
    // The second open succeeds only if each handle's access is allowed by the other's share mode.
    // In the row {R|W, SR, R, SR}, the second handle does not share writing while the first
    // already writes, so it fails.
    constexpr uint32_t R = kGenericRead, W = kGenericWrite;
    constexpr uint32_t SR = kFileShareRead, SW = kFileShareWrite;
    struct Case {
        uint32_t access1, share1, access2, share2;
        bool second_opens;
    };
    const Case cases[] = {
        {R, SR, R, SR, true},            // two readers that both deny writing
        {R, SR, W, SR | SW, false},      // the first denies writing
        {R, SR | SW, W, SR | SW, true},  // the first allows it
        {R | W, SR, R, SR, false},       // the second denies the first's writing
        {R | W, SR, R, SR | SW, true},
        {R, 0, R, SR | SW, false},  // exclusive first
        {W, SW, W, SW, true},       // two writers sharing writing only
        {W, SW, R, SR | SW, false},
        {0, 0, R | W, SR | SW, false},  // no access, but denies everything
        {0, SR | SW, R | W, 0, true},   // no access to deny
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "share";
        WriteText(path, "x");
        Handle a, b;
        ASSERT_EQ(CreateFile(path, c.access1, c.share1, kOpenExisting, 0, &a.fd), 0u);
        const uint32_t r = CreateFile(path, c.access2, c.share2, kOpenExisting, 0, &b.fd);
        EXPECT_EQ(r, c.second_opens ? 0u : kErrorSharingViolation)
            << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    }
}

// The share claim belongs to the open file, not to one descriptor: closing a while its duplicate
// stays open still blocks b.
TEST(File, ShareClaimsLastUntilTheLastDuplicateIsClosed) {
    TempDir dir;
    const std::string path = dir / "dup";
    WriteText(path, "x");
    FileDesc a = kInvalidFile, dup = kInvalidFile;
    ASSERT_EQ(CreateFile(path, kGenericWrite, 0, kOpenExisting, 0, &a), 0u);
    ASSERT_EQ(DuplicateHandle(a, &dup), 0u);
    ASSERT_EQ(CloseFile(a), 0u);
    Handle b;
    // The second open asks for share value 7, yet the first handle shared nothing, so it fails
    // while the duplicate lives.
    EXPECT_EQ(CreateFile(path, kGenericRead, 7, kOpenExisting, 0, &b.fd), kErrorSharingViolation);
    ASSERT_EQ(CloseFile(dup), 0u);
    EXPECT_EQ(CreateFile(path, kGenericRead, 7, kOpenExisting, 0, &b.fd), 0u);
    EXPECT_EQ(CloseFile(kInvalidFile), kErrorInvalidHandle);
}

// The sharing check must happen before truncation, or the refused open would still have emptied
// the file.
TEST(File, CreateAlwaysDoesNotTruncateAFileItMayNotShare) {
    TempDir dir;
    const std::string path = dir / "keep";
    WriteText(path, "precious");
    Handle a, b;
    ASSERT_EQ(CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &a.fd), 0u);
    EXPECT_EQ(CreateFile(path, kGenericWrite, kFileShareRead, kCreateAlways, 0, &b.fd),
              kErrorSharingViolation);
    EXPECT_EQ(ReadText(path), "precious");
}

TEST(File, DeleteAndMoveRespectShareDelete) {
    TempDir dir;
    const std::string path = dir / "open";
    WriteText(path, "x");
    {
        Handle h;
        ASSERT_EQ(CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h.fd), 0u);
        // The open handle does not share deletion, so both the delete and the rename are refused.
        EXPECT_EQ(DeleteFile(path), kErrorSharingViolation);
        EXPECT_EQ(MoveFile(path, dir / "moved"), kErrorSharingViolation);
        EXPECT_TRUE(Exists(path));
    }
    {
        Handle h;
        ASSERT_EQ(CreateFile(path, kGenericRead, kFileShareRead | kFileShareDelete, kOpenExisting,
                             0, &h.fd),
                  0u);
        // With kFileShareDelete, the file can be renamed while the handle is still open.
        EXPECT_EQ(MoveFile(path, dir / "moved"), 0u);
    }
    EXPECT_EQ(DeleteFile(dir / "moved"), 0u);
    EXPECT_EQ(DeleteFile(dir / "moved"), kErrorFileNotFound);
    EXPECT_EQ(DeleteFile(dir / "nodir/x"), kErrorPathNotFound);
}

TEST(File, MoveNeverReplacesUnlessAsked) {
    TempDir dir;
    WriteText(dir / "a", "A");
    WriteText(dir / "b", "B");
    // Without kMoveFileReplaceExisting, an existing target stops the move and both files keep
    // their content.
    EXPECT_EQ(MoveFile(dir / "a", dir / "b"), kErrorAlreadyExists);
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    EXPECT_EQ(ReadText(dir / "a"), "A");
    EXPECT_EQ(ReadText(dir / "b"), "B");
    EXPECT_EQ(MoveFile(dir / "a", dir / "b", kMoveFileReplaceExisting), 0u);
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadText(dir / "b"), "A");
    EXPECT_EQ(MoveFile(dir / "a", dir / "c"), kErrorFileNotFound);
}

TEST(File, DirectoriesAndAttributes) {
    TempDir dir;
    uint32_t attr = 0;
    EXPECT_EQ(CreateDirectory(dir / "sub"), 0u);
    EXPECT_EQ(CreateDirectory(dir / "sub"), kErrorAlreadyExists);
    EXPECT_EQ(CreateDirectory(dir / "no/sub"), kErrorPathNotFound);
    ASSERT_EQ(GetFileAttributes(dir / "sub", &attr), 0u);
    EXPECT_EQ(attr & kFileAttributeDirectory, kFileAttributeDirectory);
    WriteText(dir / "sub/f", "x");
    ASSERT_EQ(GetFileAttributes(dir / "sub/f", &attr), 0u);
    // A plain file reports exactly kFileAttributeNormal, with no other bits set.
    EXPECT_EQ(attr, kFileAttributeNormal);
    EXPECT_EQ(RemoveDirectory(dir / "sub"), kErrorDirNotEmpty);
    // Removing a file as a directory gives kErrorDirectory, not a not-found error.
    EXPECT_EQ(RemoveDirectory(dir / "sub/f"), kErrorDirectory);
    EXPECT_EQ(DeleteFile(dir / "sub/f"), 0u);
    EXPECT_EQ(RemoveDirectory(dir / "sub"), 0u);
    EXPECT_EQ(GetFileAttributes(dir / "sub", &attr), kErrorFileNotFound);
    // A failed lookup also resets the output to kInvalidFileAttributes.
    EXPECT_EQ(attr, kInvalidFileAttributes);
}

TEST(File, ReadsAtTheEndAreShortNotFailed) {
    TempDir dir;
    Handle h;
    ASSERT_EQ(CreateFile(dir / "f", kGenericRead | kGenericWrite, 0, kCreateNew, 0, &h.fd), 0u);
    uint32_t done = 0;
    ASSERT_EQ(WriteFile(h.fd, "0123456789", 10, &done), 0u);
    EXPECT_EQ(done, 10u);
    uint64_t pos = 99;
    ASSERT_EQ(SetFilePointer(h.fd, 6, kFileBegin, &pos), 0u);
    EXPECT_EQ(pos, 6u);
    char buf[16] = {};
    // Only 4 bytes remain after position 6 of 10; a short count with result 0 means end of file,
    // not an error.
    ASSERT_EQ(ReadFile(h.fd, buf, sizeof buf, &done), 0u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buf, done), "6789");
    ASSERT_EQ(ReadAt(h.fd, buf, 4, 2, &done), 0u);
    EXPECT_EQ(std::string(buf, done), "2345");
    // A read past the end succeeds with 0 bytes.
    ASSERT_EQ(ReadAt(h.fd, buf, 4, 100, &done), 0u);
    EXPECT_EQ(done, 0u);
    // Writing at offset 12 in a 10-byte file fills 10–11 with zeros, so the size becomes 12 + 2 =
    // 14.
    ASSERT_EQ(WriteAt(h.fd, "AB", 2, 12, &done), 0u);  // leaves a hole of zeros
    uint64_t size = 0;
    ASSERT_EQ(GetFileSize(h.fd, &size), 0u);
    EXPECT_EQ(size, 14u);
    ASSERT_EQ(ReadAt(h.fd, buf, 14, 0, &done), 0u);
    EXPECT_EQ(std::string(buf, done), std::string("0123456789\0\0AB", 14));
}

TEST(File, FilePointerAndEndOfFile) {
    TempDir dir;
    Handle h;
    ASSERT_EQ(CreateFile(dir / "f", kGenericRead | kGenericWrite, 0, kCreateNew, 0, &h.fd), 0u);
    uint32_t done = 0;
    ASSERT_EQ(WriteFile(h.fd, "abcdef", 6, &done), 0u);
    uint64_t pos = 0;
    // Seeks that would land before offset 0 fail with kErrorNegativeSeek, while method 3 is not a
    // valid origin.
    EXPECT_EQ(SetFilePointer(h.fd, -1, kFileBegin, &pos), kErrorNegativeSeek);
    EXPECT_EQ(SetFilePointer(h.fd, -7, kFileEnd, &pos), kErrorNegativeSeek);
    EXPECT_EQ(SetFilePointer(h.fd, 0, 3, &pos), kErrorInvalidParameter);
    // Starting from a 6-byte file, −2 from the end gives position 4, where SetEndOfFile cuts the
    // file.
    ASSERT_EQ(SetFilePointer(h.fd, -2, kFileEnd, &pos), 0u);
    EXPECT_EQ(pos, 4u);
    ASSERT_EQ(SetEndOfFile(h.fd), 0u);
    EXPECT_EQ(ReadText(dir / "f"), "abcd");
    // From 4, moving 4 forward reaches 8; SetEndOfFile then extends with zero bytes.
    ASSERT_EQ(SetFilePointer(h.fd, 4, kFileCurrent, &pos), 0u);
    ASSERT_EQ(SetEndOfFile(h.fd), 0u);
    EXPECT_EQ(ReadText(dir / "f"), std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(FlushFileBuffers(h.fd), 0u);
    EXPECT_EQ(FlushFileData(h.fd), 0u);
    EXPECT_EQ(FlushFileBuffers(kInvalidFile), kErrorInvalidHandle);
}

// A lengthened file owns its space at once, as on the original platform:
// later writes into it cannot fail for want of room.
TEST(File, LengtheningClaimsTheSpace) {
    TempDir dir;
    const std::string path = dir / "grown";
    FileDesc fd = kInvalidFile;
    ASSERT_EQ(CreateFile(path, kGenericRead | kGenericWrite, 0, kCreateNew, 0, &fd), 0u);
    // The file is 1 MiB; st_blocks counts 512-byte units, so blocks × 512 ≥ size shows the space
    // is allocated rather than left as a hole.
    constexpr uint64_t kSize = 1 << 20;
    ASSERT_EQ(SetFilePointer(fd, kSize, kFileBegin, nullptr), 0u);
    ASSERT_EQ(SetEndOfFile(fd), 0u);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kSize);
    // Shortening still cuts.
    ASSERT_EQ(SetFilePointer(fd, 1000, kFileBegin, nullptr), 0u);
    ASSERT_EQ(SetEndOfFile(fd), 0u);
    uint64_t size = 0;
    ASSERT_EQ(GetFileSize(fd, &size), 0u);
    EXPECT_EQ(size, 1000u);
    // The positioned form does the same without the file pointer, which
    // stays where it was.
    ASSERT_EQ(SetFileSize(fd, kSize), 0u);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kSize);
    ASSERT_EQ(SetFileSize(fd, 700), 0u);
    ASSERT_EQ(GetFileSize(fd, &size), 0u);
    EXPECT_EQ(size, 700u);
    uint64_t pos = 0;
    ASSERT_EQ(SetFilePointer(fd, 0, kFileCurrent, &pos), 0u);
    // The pointer set to 1000 earlier is unchanged by the SetFileSize calls.
    EXPECT_EQ(pos, 1000u);
    CloseFile(fd);
}

TEST(File, LengtheningBeyondAFullDiskFailsAndKeepsTheSize) {
    // This uses a 1 MiB filesystem so that lengthening can run out of space. It is skipped where
    // such a filesystem cannot be mounted.
    kelda_test::SmallTmpfs fs("1m");
    if (!fs.Mounted()) GTEST_SKIP() << fs.WhyNot();
    FileDesc fd = kInvalidFile;
    ASSERT_EQ(CreateFile(fs.Path() + "/f", kGenericRead | kGenericWrite, 0, kCreateNew, 0, &fd),
              0u);
    ASSERT_EQ(SetFilePointer(fd, 256 * 1024, kFileBegin, nullptr), 0u);
    ASSERT_EQ(SetEndOfFile(fd), 0u);
    // 4 MiB cannot fit in 1 MiB, so the call fails and the size stays at 256 KiB instead of being
    // left partly grown.
    ASSERT_EQ(SetFilePointer(fd, 4 << 20, kFileBegin, nullptr), 0u);
    EXPECT_EQ(SetEndOfFile(fd), kErrorDiskFull);
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
    uint64_t size = 0;
    ASSERT_EQ(GetFileSize(fd, &size), 0u);
    EXPECT_EQ(size, 256u * 1024);
    EXPECT_EQ(SetFileSize(fd, 4 << 20), kErrorDiskFull);
    ASSERT_EQ(GetFileSize(fd, &size), 0u);
    EXPECT_EQ(size, 256u * 1024);
    // What it holds is writable to its end.
    const std::vector<char> data(256 * 1024, 'k');
    uint32_t done = 0;
    // The 256 KiB already claimed can be overwritten in full on the nearly full filesystem.
    EXPECT_EQ(WriteAt(fd, data.data(), static_cast<uint32_t>(data.size()), 0, &done), 0u);
    EXPECT_EQ(done, data.size());
    CloseFile(fd);
}

TEST(File, WriteThroughOpensForSynchronousWrites) {
    TempDir dir;
    Handle plain, through;
    ASSERT_EQ(CreateFile(dir / "a", kGenericWrite, 0, kCreateNew, 0, &plain.fd), 0u);
    ASSERT_EQ(
        CreateFile(dir / "b", kGenericWrite, 0, kCreateNew, kFileFlagWriteThrough, &through.fd),
        0u);
    // kFileFlagWriteThrough shows up as O_DSYNC on the descriptor, and a plain open does not set
    // it.
    EXPECT_EQ(::fcntl(plain.fd, F_GETFL) & O_DSYNC, 0);
    EXPECT_EQ(::fcntl(through.fd, F_GETFL) & O_DSYNC, O_DSYNC);
}

TEST(File, TimesRoundTrip) {
    TempDir dir;
    Handle h;
    ASSERT_EQ(CreateFile(dir / "t", kGenericWrite, 0, kCreateNew, 0, &h.fd), 0u);
    // The extra 1234500 ticks give the time a fractional second, so the check shows sub-second
    // precision is kept.
    const int64_t write_time = 132000000000000000LL + 1234500;  // 2019, with 100-ns units
    const int64_t access_time = 131000000000000000LL;
    ASSERT_EQ(SetFileTimes(h.fd, &access_time, &write_time), 0u);
    FileTimes t{};
    ASSERT_EQ(GetFileTimes(h.fd, &t), 0u);
    EXPECT_EQ(t.last_write, write_time);
    EXPECT_EQ(t.last_access, access_time);
    // 10000000 ticks of 100 ns make one second later.
    const int64_t later = write_time + 10000000;
    // A null access time leaves the stored access time as it was.
    ASSERT_EQ(SetFileTimes(h.fd, nullptr, &later), 0u);
    ASSERT_EQ(GetFileTimesByName(dir / "t", &t), 0u);
    EXPECT_EQ(t.last_write, later);
    EXPECT_EQ(t.last_access, access_time);
    EXPECT_EQ(GetFileTimesByName(dir / "none", &t), kErrorFileNotFound);
}

TEST(File, DiskSpaceAndFileSystem) {
    TempDir dir;
    DiskSpace s{};
    ASSERT_EQ(GetDiskFreeSpace(dir.path(), &s), 0u);
    EXPECT_GT(s.bytes_per_sector, 0u);
    EXPECT_GT(s.total_clusters, 0u);
    // Free clusters can never exceed the total.
    EXPECT_LE(s.free_clusters, s.total_clusters);
    EXPECT_EQ(GetDiskFreeSpace(dir / "missing/dir", &s), kErrorPathNotFound);
    std::string fs;
    ASSERT_EQ(GetFileSystemName(dir.path(), &fs), 0u);
    EXPECT_FALSE(fs.empty());
}

TEST(File, WildcardsMatchAsThePlatformDoes) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Matching ignores case. "*.*" matches a name without a dot, "?" needs exactly one character,
    // and the pattern must cover the whole name, so "a.qkf~" misses "*.qkf".
    const Case cases[] = {
        {"*", "anything", true},
        {"*.*", "nodot", true},
        {"*.qkf", "D20140305.QKF", true},
        {"*.qkf", "a.qkf~", false},
        {"D????0305*", "D20140305G.qkf", true},
        {"D????0305*", "D2014030", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc d", false},
        {"", "", true},
        {"?", "", false},
        {"**x", "yyx", true},
        {"abc", "ABC", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

TEST(File, FindFilesListsMatchesSorted) {
    TempDir dir;
    // "d.qkf~" and "c.txt" must not match, while a directory whose name fits the pattern is listed
    // with the directory attribute.
    for (const char* n : {"b.qkf", "A.QKF", "c.txt", "d.qkf~"})
        WriteText(dir / n, "12345");
    ASSERT_EQ(CreateDirectory(dir / "sub.qkf"), 0u);
    std::vector<FindData> found;
    ASSERT_EQ(FindFiles(dir / "*.qkf", &found), 0u);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "A.QKF");
    EXPECT_EQ(found[0].size, 5u);
    EXPECT_EQ(found[0].attributes, kFileAttributeNormal);
    EXPECT_EQ(found[1].name, "b.qkf");
    EXPECT_EQ(found[2].name, "sub.qkf");
    EXPECT_EQ(found[2].attributes & kFileAttributeDirectory, kFileAttributeDirectory);
    // A pattern with no matches returns kErrorFileNotFound and leaves the list empty.
    EXPECT_EQ(FindFiles(dir / "*.none", &found), kErrorFileNotFound);
    EXPECT_TRUE(found.empty());
    // A missing directory part of the pattern gives kErrorPathNotFound instead.
    EXPECT_EQ(FindFiles(dir / "missing/*", &found), kErrorPathNotFound);
}

// Records the progress calls of a copy and answers as told.
struct Progress {
    int calls = 0;
    int stream_switches = 0;
    uint64_t last_total = 0;
    uint64_t last_done = 0;
    // This is compared with the count before it is incremented, so it is zero-based. A value of 2
    // answers on the third call: call 0 is the stream switch, and calls 1 and 2 follow the first
    // two chunks.
    int answer_at_call = -1;  // call number that gets the answer below
    uint32_t answer = kProgressContinue;
    // When set, the routine also raises the cancel flag at the answer call, so the copy sees the
    // flag instead of the returned answer.
    std::atomic<int32_t>* cancel_at_answer = nullptr;

    // Each call checks that there is a single stream with valid handles and that the done count
    // never goes backwards, then records totals for the test to inspect.
    static uint32_t Routine(uint64_t total, uint64_t done, uint64_t, uint64_t, uint32_t stream,
                            uint32_t reason, FileDesc src, FileDesc dst, void* ctx) {
        auto* p = static_cast<Progress*>(ctx);
        EXPECT_EQ(stream, 1u);
        EXPECT_GE(src, 0);
        EXPECT_GE(dst, 0);
        if (reason == kCallbackStreamSwitch) ++p->stream_switches;
        EXPECT_GE(done, p->last_done);
        p->last_total = total;
        p->last_done = done;
        if (p->calls++ == p->answer_at_call) {
            if (p->cancel_at_answer != nullptr) p->cancel_at_answer->store(1);
            return p->answer;
        }
        return kProgressContinue;
    }
};

// The i / 251 term breaks the 256-byte period of i * 7, so misplaced chunks change the bytes. For
// example, byte 256 becomes 1 where byte 0 is 0.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(File, CopyReportsEveryChunkAndKeepsTheWriteTime) {
    TempDir dir;
    // Three full chunks plus 100 bytes make four chunks. The expected 5 calls are one stream
    // switch plus one per chunk.
    const std::string data = Pattern(kCopyChunk * 3 + 100);
    WriteText(dir / "src", data);
    {
        Handle h;
        ASSERT_EQ(CreateFile(dir / "src", kGenericWrite, 7, kOpenExisting, 0, &h.fd), 0u);
        const int64_t t = 130000000000000000LL;
        ASSERT_EQ(SetFileTimes(h.fd, nullptr, &t), 0u);
    }
    WriteText(dir / "dst", "old target, replaced");
    Progress p;
    // Flags 0 let the copy replace the existing target.
    ASSERT_EQ(CopyFileEx(dir / "src", dir / "dst", &Progress::Routine, &p, nullptr, 0), 0u);
    EXPECT_EQ(ReadText(dir / "dst"), data);
    EXPECT_EQ(p.stream_switches, 1);
    EXPECT_EQ(p.calls, 1 + 4);
    EXPECT_EQ(p.last_total, data.size());
    EXPECT_EQ(p.last_done, data.size());
    FileTimes t{};
    ASSERT_EQ(GetFileTimesByName(dir / "dst", &t), 0u);
    EXPECT_EQ(t.last_write, 130000000000000000LL);

    Progress empty;
    WriteText(dir / "empty", "");
    ASSERT_EQ(CopyFileEx(dir / "empty", dir / "empty2", &Progress::Routine, &empty, nullptr, 0),
              0u);
    // An empty file still gets two calls and a created target.
    EXPECT_EQ(empty.calls, 2);
    EXPECT_TRUE(Exists(dir / "empty2"));
}

TEST(File, CopyReadsAFileThatAWriterHoldsOpen) {
    TempDir dir;
    const std::string data = Pattern(kCopyChunk + 10);
    WriteText(dir / "src", data);
    Handle writer;
    ASSERT_EQ(CreateFile(dir / "src", kGenericRead | kGenericWrite, kFileShareRead, kOpenExisting,
                         0, &writer.fd),
              0u);
    // The copy's read succeeds because the writer shares reading.
    ASSERT_EQ(CopyFileEx(dir / "src", dir / "dst", nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(ReadText(dir / "dst"), data);
    // A writer that does not share reading still keeps it to itself.
    Handle own;
    ASSERT_EQ(CreateFile(dir / "own", kGenericWrite, 0, kCreateAlways, 0, &own.fd), 0u);
    EXPECT_EQ(CopyFileEx(dir / "own", dir / "own2", nullptr, nullptr, nullptr, 0),
              kErrorSharingViolation);
}

TEST(File, CopyCancelledOrStoppedFailsWithRequestAborted) {
    struct Case {
        const char* what;
        uint32_t answer;
        bool through_flag;
        bool target_kept;
    };
    const Case cases[] = {
        {"progress cancel", kProgressCancel, false, false},
        {"cancel flag", kProgressContinue, true, false},
        {"progress stop", kProgressStop, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteText(dir / "src", Pattern(kCopyChunk * 4));
        std::atomic<int32_t> cancel{0};
        Progress p;
        // At the third call two chunks have been copied. A stop keeps exactly those 2 × kCopyChunk
        // bytes, while both cancel paths delete the target.
        p.answer_at_call = 2;  // after the second chunk
        p.answer = c.answer;
        if (c.through_flag) p.cancel_at_answer = &cancel;
        EXPECT_EQ(CopyFileEx(dir / "src", dir / "dst", &Progress::Routine, &p, &cancel, 0),
                  kErrorRequestAborted)
            << c.what;
        EXPECT_EQ(GetLastError(), kErrorRequestAborted);
        EXPECT_EQ(p.calls, 3) << c.what;
        EXPECT_EQ(Exists(dir / "dst"), c.target_kept) << c.what;
        if (c.target_kept) {
            EXPECT_EQ(ReadText(dir / "dst").size(), 2 * kCopyChunk);
        }
    }
}

TEST(File, CopyFailuresLeaveNoPartialTarget) {
    TempDir dir;
    WriteText(dir / "src", Pattern(1000));
    WriteText(dir / "dst", "keep me");
    // kCopyFileFailIfExists refuses before touching the target, which keeps its content.
    EXPECT_EQ(
        CopyFileEx(dir / "src", dir / "dst", nullptr, nullptr, nullptr, kCopyFileFailIfExists),
        kErrorFileExists);
    EXPECT_EQ(ReadText(dir / "dst"), "keep me");
    EXPECT_EQ(CopyFileEx(dir / "none", dir / "t", nullptr, nullptr, nullptr, 0),
              kErrorFileNotFound);
    EXPECT_FALSE(Exists(dir / "t"));
    // A copy onto itself must not truncate the source first.
    EXPECT_EQ(CopyFileEx(dir / "src", dir / "src", nullptr, nullptr, nullptr, 0),
              kErrorSharingViolation);
    EXPECT_EQ(ReadText(dir / "src"), Pattern(1000));
    // A flag already set before the copy starts aborts it before any target file is created.
    std::atomic<int32_t> cancel{1};
    EXPECT_EQ(CopyFileEx(dir / "src", dir / "c", nullptr, nullptr, &cancel, 0),
              kErrorRequestAborted);
    EXPECT_FALSE(Exists(dir / "c"));
}

// failing names the operation the hook rejects and error is what it returns. seen records every
// operation name in call order.
struct HookState {
    std::string failing;
    uint32_t error;
    std::vector<std::string> seen;
};

// The hook returns 0 to let the named call run, or the stored error to fail it before it starts.
uint32_t Hook(const char* op, void* ctx) {
    auto* s = static_cast<HookState*>(ctx);
    s->seen.push_back(op);
    return s->failing == op ? s->error : 0;
}

TEST(File, FaultHookFailsTheNamedCallBeforeItRuns) {
    TempDir dir;
    WriteText(dir / "src", Pattern(3 * kCopyChunk));
    // Failing the copy's writes must also remove the partly written target.
    HookState s{"WriteFile", kErrorDiskFull, {}};
    SetFileFaultHook(&Hook, &s);
    EXPECT_EQ(CopyFileEx(dir / "src", dir / "dst", nullptr, nullptr, nullptr, 0), kErrorDiskFull);
    EXPECT_FALSE(Exists(dir / "dst"));
    s.failing = "CreateFile";
    Handle h;
    EXPECT_EQ(CreateFile(dir / "new", kGenericWrite, 0, kCreateNew, 0, &h.fd), kErrorDiskFull);
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
    EXPECT_FALSE(Exists(dir / "new"));
    SetFileFaultHook(nullptr, nullptr);
    // The first operation seen is the copy itself, before its inner opens and writes.
    EXPECT_EQ(s.seen.front(), "CopyFile");
    EXPECT_EQ(CreateFile(dir / "new", kGenericWrite, 0, kCreateNew, 0, &h.fd), 0u);
}

TEST(SysError, ErrnoMapsToThePlatformNumbers) {
    // Several errno values share one platform number, for example EACCES and EPERM, or ENOSPC and
    // EDQUOT.
    const std::pair<int, uint32_t> cases[] = {
        {0, 0},        {ENOENT, 2},      {ENOTDIR, 3},     {EACCES, 5},
        {EPERM, 5},    {EBADF, 6},       {ENOMEM, 8},      {EMFILE, 4},
        {EXDEV, 17},   {EROFS, 19},      {EEXIST, 80},     {EINVAL, 87},
        {ENOSPC, 112}, {EDQUOT, 112},    {ENOTEMPTY, 145}, {ENAMETOOLONG, 206},
        {EIO, 1117},   {ECANCELED, 995}, {EPROTO, 31},
    };
    for (const auto& [err, win] : cases)
        EXPECT_EQ(ErrorFromErrno(err), win) << err;
}

TEST(SysError, TextsInEnglishOnlyAndNoneForUnknownNumbers) {
    std::string text = "untouched";
    ASSERT_TRUE(SystemErrorText(2, kLangEnglish, &text));
    // The texts end with "\r\n", and the user-default language gets the English text.
    EXPECT_EQ(text, "The system cannot find the file specified.\r\n");
    ASSERT_TRUE(SystemErrorText(1235, kLangUserDefault, &text));
    EXPECT_EQ(text, "The request was aborted.\r\n");
    text = "untouched";
    // Refusals leave the output string untouched.
    EXPECT_FALSE(SystemErrorText(2, 21 | 0x400, &text));  // Polish
    EXPECT_FALSE(SystemErrorText(987654, kLangUserDefault, &text));
    EXPECT_EQ(text, "untouched");
    SetLastError(5);
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
