/*
 * Checks the layer that wraps file and disk calls: opening and closing, positioned reads and
 * writes, resizing, flushing under each flush mode, and how failed or slow calls are logged. The
 * fixture gives each test a fresh temporary directory. It resets the flush mode, the test switches
 * and the zero-fill latch both before and after each test, because that state is process-wide and
 * would carry into the next test. Most calls run while a FileLock is held. Tests count system
 * calls by reading a record's hold count through DosTiming before and after a call. A hook set
 * with SetFileFaultHook receives the name of each operation, so a test can fail a chosen call or
 * advance a test clock during it.
 */
#include "storage/Xdos.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "LogCapture.h"
#include "hostlibs/HostLibPaths.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Library.h"
#include "platform/ScopedState.h"
#include "platform/SysError.h"
#include "platform/TempDir.h"
#include "storage/Keldah.h"

namespace {

using namespace kelda;
using kelda_test::LogCapture;

class Xdos : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        SetFlushMode(kFlushStandard);
        SetTestSwitches(false, false);
        ResetZeroFillLatchForTest();
    }
    // The hook is cleared first because its context points at a local of the test body; a test
    // that stopped at a failed ASSERT would otherwise leave a dangling hook for the next test.
    void TearDown() override {
        platform::SetFileFaultHook(nullptr, nullptr);
        SetFlushMode(kFlushStandard);
        SetTestSwitches(false, false);
        ResetZeroFillLatchForTest();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // XCreateFile takes a UTF-16 name, so the UTF-8 path is converted here.
    std::u16string Wide(const std::string& name) const { return platform::Utf8ToUtf16(Path(name)); }
    // Asks for read and write access with read sharing only, and by default opens an existing file
    // or creates a missing one.
    FileHandle Open(const std::string& name, uint32_t disposition = platform::kOpenAlways) {
        return XCreateFile(Wide(name), platform::kGenericRead | platform::kGenericWrite,
                           platform::kFileShareRead, nullptr, disposition, 0, nullptr, false);
    }
    // Reads the file through a separate stream, so the checks see what reached the file system and
    // not what the handle may still hold.
    std::string Content(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A record's hold count grows by one per wrapped call, so tests use the difference between two
    // readings as a call count.
    static uint32_t Calls(DosRecord r) { return DosTiming(r).HoldCount(); }

    kelda_test::TempDir temp_;
    std::string dir_;
};

// A failed open is logged only under open-always: a missing file with open-existing returns
// kErrorFileNotFound and logs nothing, while a missing directory with open-always logs one line
// with the system's text.
TEST_F(Xdos, FailedOpensLogOnlyForOpenAlways) {
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("missing", platform::kOpenExisting);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.error, platform::kErrorFileNotFound);
    EXPECT_TRUE(log.LogLines().empty());
    f = Open("nodir/x", platform::kOpenAlways);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.error, platform::kErrorPathNotFound);
    EXPECT_EQ(log.Count("! Error in CreateFile(" + Path("nodir/x") +
                        "): The system cannot find the path specified."),
              1);
    // Open always creates a missing file in an existing directory.
    f = Open("new.qkf", platform::kOpenAlways);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.name, Path("new.qkf"));
    EXPECT_EQ(XCloseFile(&f), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(f.name.empty());
    // The first close has already cleared the handle and the name, so a second close returns the
    // negated invalid-handle error.
    EXPECT_EQ(XCloseFile(&f), -static_cast<int32_t>(platform::kErrorInvalidHandle));
}

TEST_F(Xdos, PositionedWritesAndReadsAreCounted) {
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("a.qkf");
    ASSERT_TRUE(f.IsOpen());
    // The counters are read after the open, so the calls made by the open itself are not counted.
    const uint32_t seeks = Calls(kDosSeekFile), reads = Calls(kDosReadFile),
                   writes = Calls(kDosWriteFile);
    const char block[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(XWriteAt(f, block, 8, 512, 0), 8);
    char buf[8] = {};
    EXPECT_EQ(XReadAt(f, buf, 8, 512), 8);
    EXPECT_EQ(std::string(buf, 8), "ABCDEFGH");
    // One positioned call each: no seek before them.
    EXPECT_EQ(Calls(kDosSeekFile) - seeks, 0u);
    EXPECT_EQ(Calls(kDosReadFile) - reads, 1u);
    EXPECT_EQ(Calls(kDosWriteFile) - writes, 1u);
    // Writing 8 bytes at offset 512 extends the file to 512 + 8 = 520 bytes.
    EXPECT_EQ(XFileSize(f), 520u);
    XCloseFile(&f);
    EXPECT_TRUE(log.LogLines().empty());
}

// A read that cannot be filled returns KELDA_E_PAST_EOF and zeroes the part of the buffer it did
// not fill. For example, 4 bytes are present and 8 are asked for, so bytes 4 to 7 become zero and
// none of the 'x' fill remains.
TEST_F(Xdos, ShortReadIsPastEndOfFileNotStaleData) {
    FileLock lock;
    FileHandle f = Open("short.qkf");
    const char data[4] = {'1', '2', '3', '4'};
    ASSERT_EQ(XWriteAt(f, data, 4, 0, 0), 4);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(XReadAt(f, buf, 8, 0), KELDA_E_PAST_EOF);
    EXPECT_EQ(std::string(buf, 8), std::string("1234\0\0\0\0", 8));
    std::memset(buf, 'x', sizeof buf);
    // At offset 4096 nothing of the 4-byte file is read, so all 8 bytes are zeroed.
    EXPECT_EQ(XReadAt(f, buf, 8, 4096), KELDA_E_PAST_EOF);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    // A whole read at the end is fine.
    EXPECT_EQ(XReadAt(f, buf, 4, 0), 4);
    XCloseFile(&f);
}

// The file is larger than two 64 KiB blocks. After opening it with the last argument true and
// reading 4 bytes, the current position must be 4, so the open has not moved the pointer beyond
// what the read consumed.
TEST_F(Xdos, ReadThroughLeavesTheFileAtItsStart) {
    {
        std::ofstream out(Path("big.qkf"), std::ios::binary);
        out << std::string(65536 * 2 + 100, 'r');
    }
    FileLock lock;
    FileHandle f = XCreateFile(Wide("big.qkf"), platform::kGenericRead, platform::kFileShareRead,
                               nullptr, platform::kOpenExisting, 0, nullptr, true);
    ASSERT_TRUE(f.IsOpen());
    char buf[4] = {};
    uint32_t done = 0;
    ASSERT_TRUE(XRead(f, buf, 4, &done));
    EXPECT_EQ(std::string(buf, done), "rrrr");
    EXPECT_EQ(XSeek(f, 0, nullptr, platform::kFileCurrent), 4u);
    XCloseFile(&f);
}

// The write-through flag must show up as O_DSYNC on the descriptor, read back with fcntl; the
// plain open must not have it.
TEST_F(Xdos, WriteThroughFlagReachesTheSystem) {
    FileLock lock;
    FileHandle plain = Open("plain.qkf");
    FileHandle through = XCreateFile(
        Wide("through.qkf"), platform::kGenericRead | platform::kGenericWrite, 0, nullptr,
        platform::kCreateAlways, platform::kFileFlagWriteThrough, nullptr, false);
    ASSERT_TRUE(plain.IsOpen());
    ASSERT_TRUE(through.IsOpen());
    EXPECT_EQ(::fcntl(plain.handle, F_GETFL) & O_DSYNC, 0);
    EXPECT_EQ(::fcntl(through.handle, F_GETFL) & O_DSYNC, O_DSYNC);
    XCloseFile(&plain);
    XCloseFile(&through);
}

// Without the latch, XChSize truncates from 1000 to 100 bytes and then grows the file to 300
// bytes, and the grown part reads as zeros.
TEST_F(Xdos, ResizeCutsOrFillsWithZeros) {
    FileLock lock;
    FileHandle f = Open("r.qkf");
    const std::string data(1000, 'd');
    ASSERT_EQ(XWriteAt(f, data.data(), 1000, 0, 0), 1000);
    // Without the latch: the end moves both ways.
    EXPECT_EQ(XChSize(f, 100, 0), 0);
    EXPECT_EQ(Content("r.qkf"), std::string(100, 'd'));
    EXPECT_EQ(XChSize(f, 300, 0), 0);
    EXPECT_EQ(Content("r.qkf"), std::string(100, 'd') + std::string(200, '\0'));
    EXPECT_FALSE(ZeroFillLatched());
    // With a test switch on, the latch holds even after the switch goes off.
    SetTestSwitches(false, true);
    const uint32_t writes = Calls(kDosWriteFile);
    // Growing from 300 to 900 bytes adds 600 zero bytes, which are written in the counted pieces
    // checked below.
    EXPECT_EQ(XChSize(f, 900, 0), 0);
    EXPECT_TRUE(ZeroFillLatched());
    EXPECT_EQ(Calls(kDosWriteFile) - writes, 2u);  // 512 bytes, then 88
    EXPECT_EQ(Content("r.qkf"), std::string(100, 'd') + std::string(800, '\0'));
    SetTestSwitches(false, false);
    // The latch is still set after the switch goes off, so this call takes the fill path again and
    // the size stays 900.
    EXPECT_EQ(XChSize(f, 50, 0), 0);
    EXPECT_EQ(Content("r.qkf").size(), 900u);  // a fill never shortens
    XCloseFile(&f);
}

// The words are matched without regard to case ("NONE", "Fat"). "NTFS" gives the same mode as
// "standard", and unknown or empty words are rejected. The mode is reset to 99 before each parse,
// so a value left by an earlier parse cannot pass the check.
TEST_F(Xdos, FlushModes) {
    int32_t mode = 99;
    const struct {
        const char* word;
        bool ok;
        int32_t mode;
    } words[] = {{"NONE", true, -1}, {"standard", true, 0}, {"NTFS", true, 0},
                 {"Fat", true, 1},   {"PARALLEL", true, 2}, {"FATPARALLEL", true, 3},
                 {"FAST", false, 0}, {"", false, 0}};
    for (const auto& w : words) {
        mode = 99;
        EXPECT_EQ(ParseFlushMode(w.word, &mode), w.ok) << w.word;
        if (w.ok) {
            EXPECT_EQ(mode, w.mode) << w.word;
        }
    }
    FileLock lock;
    FileHandle f = Open("flush.qkf");
    // Standard and FAT modes flush once through kDosFlush, the parallel modes through
    // kDosFlushDuplicate, and mode none through neither. Under a BackgroundBlock, XFlush makes no
    // counted flush in either mode tried.
    const struct {
        int32_t mode;
        bool blocked;
        DosRecord counted;  // kDosRecordCount: none
    } cases[] = {
        {kFlushStandard, false, kDosFlush},          {kFlushFat, false, kDosFlush},
        {kFlushParallel, false, kDosFlushDuplicate}, {kFlushFatParallel, false, kDosFlushDuplicate},
        {kFlushNone, false, kDosRecordCount},        {kFlushStandard, true, kDosRecordCount},
        {kFlushParallel, true, kDosRecordCount},
    };
    for (const auto& c : cases) {
        SetFlushMode(c.mode);
        const uint32_t plain = Calls(kDosFlush), dup = Calls(kDosFlushDuplicate);
        int32_t r;
        if (c.blocked) {
            BackgroundBlock block;
            r = XFlush(f);
        } else {
            r = XFlushFile(f);
        }
        EXPECT_EQ(r, 0) << c.mode;
        EXPECT_EQ(Calls(kDosFlush) - plain, c.counted == kDosFlush ? 1u : 0u) << c.mode;
        EXPECT_EQ(Calls(kDosFlushDuplicate) - dup, c.counted == kDosFlushDuplicate ? 1u : 0u)
            << c.mode;
    }
    // The lock state the caller had is the one it keeps.
    EXPECT_EQ(ThreadBlock().file_depth, 1);
    EXPECT_EQ(ThreadBlock().data_depth, 1);
    XCloseFile(&f);
}

// XWriteAt and XChSize flush only when kWriteFlush is passed, and each flagged call adds exactly
// one kDosFlush.
TEST_F(Xdos, WriteFlushesOnlyWithTheFlag) {
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("w.qkf");
    const uint32_t flushes = Calls(kDosFlush);
    EXPECT_EQ(XWriteAt(f, "abc", 3, 0, 0), 3);
    EXPECT_EQ(Calls(kDosFlush), flushes);
    EXPECT_EQ(XWriteAt(f, "abc", 3, 3, kWriteFlush), 3);
    EXPECT_EQ(Calls(kDosFlush), flushes + 1);
    EXPECT_EQ(XChSize(f, 1024, kWriteFlush), 0);
    EXPECT_EQ(Calls(kDosFlush), flushes + 2);
    EXPECT_EQ(ThreadBlock().file_depth, 1);
    XCloseFile(&f);
    EXPECT_TRUE(log.LogLines().empty());
}

// Context for SlowHook: the operation name to act on, how many milliseconds to advance the clock,
// the clock to advance (or null), and the error to return, where 0 lets the call go on.
struct SlowOp {
    const char* op;
    uint32_t ms;
    platform::TestClock* clock;
    uint32_t error;
};

// Other operations get 0 and pass untouched. The matching one advances the test clock, so the
// wrapper measures exactly ms for the call, and the hook then returns the chosen error.
uint32_t SlowHook(const char* op, void* ctx) {
    auto* s = static_cast<SlowOp*>(ctx);
    if (std::string(op) != s->op) return 0;
    if (s->clock != nullptr) s->clock->Advance(s->ms);
    return s->error;
}

TEST_F(Xdos, SlowCallsAreReportedPastTwoSeconds) {
    // The file is created and written under a lock of its own before the cases run, so the timing
    // of this setup write is not part of any case.
    FileHandle f;
    {
        FileLock lock;
        f = Open("slow.qkf");
        ASSERT_EQ(XWriteAt(f, "0123456789", 10, 0, 0), 10);
    }
    const std::string tid = std::to_string(platform::CurrentThreadId());
    const struct {
        const char* op;
        uint32_t ms;
        bool reported;
        const char* record;
    } cases[] = {
        {"ReadFile", 2000, false, "ReadFile"},
        {"ReadFile", 2001, true, "ReadFile"},
        {"WriteFile", 2500, true, "WriteFile"},
        {"SetFilePointer", 3000, true, "SeekFile"},
    };
    // 2000 ms is not reported and 2001 ms is, so only calls longer than two seconds are logged. A
    // SetFilePointer call is reported under the record name "SeekFile".
    for (const auto& c : cases) {
        LogCapture log;
        platform::TestClock clock(0, 1000);
        SlowOp slow{c.op, c.ms, &clock, 0};
        // These per-thread totals must grow by the injected time only for their own kind of call,
        // and not at all for a seek.
        const uint32_t read_ms = ThreadBlock().read_ms, write_ms = ThreadBlock().write_ms;
        {
            // Taken under the test clock, so that the hold times are its own.
            FileLock lock;
            platform::SetFileFaultHook(&SlowHook, &slow);
            char buf[4];
            if (std::string(c.op) == "WriteFile") {
                EXPECT_EQ(XWriteAt(f, "abcd", 4, 0, 0), 4);
            } else if (std::string(c.op) == "SetFilePointer") {
                EXPECT_EQ(XSeek(f, 0, nullptr, platform::kFileBegin), 0u);
            } else {
                EXPECT_EQ(XReadAt(f, buf, 4, 0), 4);
            }
            platform::SetFileFaultHook(nullptr, nullptr);
        }
        const bool is_read = std::string(c.op) == "ReadFile";
        const bool is_write = std::string(c.op) == "WriteFile";
        EXPECT_EQ(ThreadBlock().read_ms - read_ms, is_read ? c.ms : 0u) << c.op;
        EXPECT_EQ(ThreadBlock().write_ms - write_ms, is_write ? c.ms : 0u) << c.op;
        const std::string line =
            "! Timeout " + std::to_string(c.ms) + "ms Thread=#" + tid + " " + c.record;
        EXPECT_EQ(log.Count(line), c.reported ? 1 : 0) << line;
        // The injected delay is also counted as time held, so the largest hold across the three
        // records is at least c.ms.
        EXPECT_GE(DosTiming(kDosReadFile).MaxHeld() + DosTiming(kDosWriteFile).MaxHeld() +
                      DosTiming(kDosSeekFile).MaxHeld(),
                  c.ms);
    }
    FileLock lock;
    XCloseFile(&f);
}

// A failed read returns -1 and logs the system's text for the error together with the file's path.
TEST_F(Xdos, FailuresAreLoggedWithTheErrorText) {
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("fail.qkf");
    SlowOp fail{"ReadFile", 0, nullptr, platform::kErrorIoDevice};
    platform::SetFileFaultHook(&SlowHook, &fail);
    char buf[4];
    EXPECT_EQ(XReadAt(f, buf, 4, 0), -1);
    platform::SetFileFaultHook(nullptr, nullptr);
    EXPECT_EQ(log.Count("! Error 'The request could not be performed because of an I/O device "
                        "error.' in ReadFile " +
                        Path("fail.qkf")),
              1);
    XCloseFile(&f);
}

// A disk that fails every read: the first failure of a file is logged with
// its stack, the rest of that file counted and told once a minute, what is
// left at the end of the run; a quiet minute ends the run.
TEST_F(Xdos, ARepeatedFailureIsLoggedOnceWithItsStackThenCounted) {
    ReportIoFailures(true);  // nothing left of other tests
    platform::TestClock clock(0, 1000);
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("again.qkf");
    FileHandle g = Open("other.qkf");
    SlowOp fail{"ReadFile", 0, nullptr, platform::kErrorIoDevice};
    platform::SetFileFaultHook(&SlowHook, &fail);
    const std::string error =
        "! Error 'The request could not be performed because of an I/O device error.' in "
        "ReadFile ";
    const std::string lineF = error + Path("again.qkf");
    const std::string lineG = error + Path("other.qkf");
    char buf[4];
    // The first failure of a file logs its line followed by stack lines, so the log holds more
    // than one line.
    EXPECT_EQ(XReadAt(f, buf, 4, 0), -1);
    const size_t withStack = log.LogLines().size();
    EXPECT_GT(withStack, 1u);  // the line and its stack
    // The next 99 failures on the same file are only counted: the log does not grow.
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(XReadAt(f, buf, 4, 512), -1);
    EXPECT_EQ(log.LogLines().size(), withStack);
    // Another file is a run of its own.
    EXPECT_EQ(XReadAt(g, buf, 4, 0), -1);
    EXPECT_EQ(log.Count(lineG), 1);
    EXPECT_EQ(log.LogLines().size(), 2 * withStack);
    // At 30 s, less than a minute after the run began, the report has nothing to tell.
    clock.Advance(30000);
    EXPECT_EQ(XReadAt(f, buf, 4, 0), -1);
    ReportIoFailures();
    EXPECT_EQ(log.CountContaining(" more: "), 0);
    // At 61 s the next failure itself reports the count: 99 reads at offset 512, plus the read at
    // 30 s, plus this one, make 101 over 61 s.
    clock.Advance(31000);
    EXPECT_EQ(XReadAt(f, buf, 4, 0), -1);
    EXPECT_EQ(log.Count("101 more: " + lineF + ", within 61 s"), 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(XReadAt(f, buf, 4, 0), -1);
    // The other file's run had no more failures: a quiet minute ends it.
    ReportIoFailures();
    EXPECT_EQ(log.CountContaining(" more: "), 1);
    EXPECT_EQ(XReadAt(g, buf, 4, 0), -1);
    EXPECT_EQ(log.Count(lineG), 2);
    // The end of the run tells the rest.
    ReportIoFailures(true);
    EXPECT_EQ(log.Count("5 more: " + lineF + ", within 0 s"), 1);
    EXPECT_EQ(log.Count(lineF), 1);
    EXPECT_EQ(log.CountContaining(" more: "), 2);
    platform::SetFileFaultHook(nullptr, nullptr);
    XCloseFile(&f);
    XCloseFile(&g);
}

// Each write-through call whose flush fails returns -1, and a run of such failures is logged once.
// A write without the flag still returns its byte count.
TEST_F(Xdos, AWriteThroughWriteWhoseFlushFailsFailsAndIsLoggedOncePerRun) {
    LogCapture log;
    FileLock lock;
    FileHandle f = Open("through.qkf");
    SlowOp fail{"FlushFileBuffers", 0, nullptr, platform::kErrorIoDevice};
    const std::string line = "Flush: " + Path("through.qkf") + ": ";
    // Write-through writes and size changes report the failed flush; the
    // plain write beside them is not affected.
    platform::SetFileFaultHook(&SlowHook, &fail);
    EXPECT_EQ(XWriteAt(f, "0123456789", 10, 0, kWriteFlush), -1);
    EXPECT_EQ(XWriteAt(f, "abcdefghij", 10, 10, kWriteFlush), -1);
    EXPECT_EQ(XChSize(f, 40, kWriteFlush), -1);
    EXPECT_EQ(XWriteAt(f, "klm", 3, 20, 0), 3);
    EXPECT_EQ(log.CountPrefix(line), 1);
    // A good flush ends the run: the next failure is reported again.
    platform::SetFileFaultHook(nullptr, nullptr);
    EXPECT_EQ(XWriteAt(f, "0123456789", 10, 0, kWriteFlush), 10);
    platform::SetFileFaultHook(&SlowHook, &fail);
    EXPECT_EQ(XWriteAt(f, "0123456789", 10, 0, kWriteFlush), -1);
    platform::SetFileFaultHook(nullptr, nullptr);
    EXPECT_EQ(log.CountPrefix(line), 2);
    // The bytes of the writes whose flush failed still reached the file: 10 bytes at 0, 10 at 10,
    // and "klm" at 20.
    EXPECT_EQ(Content("through.qkf").substr(0, 23), "0123456789abcdefghijklm");
    XCloseFile(&f);
}

// Holds the library's query for whether a watchdog is armed, the watchdog's id, and what that
// query returned during the close; -1 means the hook never saw "CloseFile".
struct CloseWatch {
    int32_t (*armed)(int32_t);
    int32_t id;
    int armed_during_close = -1;
};

// Queries the watchdog at the moment the wrapper reaches the close, so the result shows whether it
// was armed around that call.
uint32_t CloseHook(const char* op, void* ctx) {
    auto* w = static_cast<CloseWatch*>(ctx);
    if (std::string(op) == "CloseFile") w->armed_during_close = w->armed(w->id);
    return 0;
}

// A watchdog named "CloseFile" is created through the host library and registered for closes.
// During XCloseFile it must be armed (1), and after the close it must be disarmed (0).
TEST_F(Xdos, ClosingIsWatchedByTheShortWatchdog) {
    AddHostLibDirs();
    void* lib = platform::LoadLibraryByName("ZAVERAZ");
    auto create = reinterpret_cast<int32_t (*)(const char*)>(
        platform::GetLibrarySymbol(lib, "BRSHORTWATCHDOGCREATE"));
    auto armed =
        reinterpret_cast<int32_t (*)(int32_t)>(platform::GetLibrarySymbol(lib, "ZAVERAZ_Armed"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(armed, nullptr);
    CloseWatch watch{armed, create("CloseFile")};
    ASSERT_NE(watch.id, 0);
    SetCloseFileWatchdog(watch.id);
    FileLock lock;
    FileHandle f = Open("watched.qkf");
    platform::SetFileFaultHook(&CloseHook, &watch);
    EXPECT_EQ(XCloseFile(&f), 0);
    platform::SetFileFaultHook(nullptr, nullptr);
    // The fixture does not reset the watchdog, so it is cleared here to keep later closes
    // unwatched.
    SetCloseFileWatchdog(0);
    EXPECT_EQ(watch.armed_during_close, 1);
    EXPECT_EQ(armed(watch.id), 0);
}

// Free space is at most the total, and a successful query logs nothing. A missing path returns the
// negated path-not-found error and logs exactly one line.
TEST_F(Xdos, DiskSpace) {
    LogCapture log;
    int64_t total = 0;
    const int64_t free_bytes = XGetDiskFreeSpace(dir_, &total);
    EXPECT_GE(free_bytes, 0);
    EXPECT_GE(total, free_bytes);
    EXPECT_TRUE(log.LogLines().empty());
    const std::string missing = Path("no/such/drive");
    EXPECT_EQ(XGetDiskFreeSpace(missing), -static_cast<int64_t>(platform::kErrorPathNotFound));
    const auto records = log.Records();
    ASSERT_EQ(log.LogLines().size(), 1u);
    EXPECT_EQ(log.LogLines()[0], "GetDiskFreeSpace(" + missing +
                                     ") Error: The system cannot find the path specified.");
    {
        FileLock lock;
        EXPECT_GE(XDiskFree(dir_), 0);
    }
    EXPECT_FALSE(XGetVolumeInformation(dir_).empty());
    // A path that does not exist yet resolves to the same drive as the existing directory above
    // it.
    EXPECT_EQ(XGetDrive(dir_ + "/not/made/yet"), XGetDrive(dir_));
    // The name is normalised by text alone: "/a/b/../c" becomes "/a/c" without the path having to
    // exist.
    EXPECT_EQ(XExpandUNCFileName("/a/b/../c"), "/a/c");
}

// Calls made outside the locking rules are logged once and still return a result. Calling without
// a FileLock logs "while file unlocked", and calling from the thread registered as the data task
// logs even under a lock.
TEST_F(Xdos, UseOutsideTheRulesIsLoggedAndGoesOn) {
    LogCapture log;
    ExpectLockBreaches expect;
    EXPECT_GE(XDiskFree(dir_), 0);
    EXPECT_EQ(log.Count("DosAccess while file unlocked"), 1);
    SetDataTaskThread(platform::CurrentThreadId());
    {
        FileLock lock;
        EXPECT_GE(XDiskFree(dir_), 0);
    }
    // The data-task thread is reset to 0 so that later tests are not treated as running on it.
    SetDataTaskThread(0);
    EXPECT_EQ(log.Count("! DosAccess in DataTask !"), 1);
}

// A missing file has age 0.0. XCalloc(16, 4) returns 64 zeroed bytes, so index 63 is the last.
// XDeleteArray accepts null.
TEST_F(Xdos, FileAgeAndMemory) {
    LogCapture log;
    EXPECT_EQ(XFileAge(Path("none")), 0.0);
    { std::ofstream(Path("aged")) << "x"; }
    EXPECT_GT(XFileAge(Path("aged")), 40000.0);  // some day after 2009
    void* p = XCalloc(16, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(p)[63], 0);
    XDeleteArray(p);
    XDeleteArray(nullptr);
    // SIZE_MAX / 2 times 4 cannot be represented in size_t, so the request returns null and logs
    // one line.
    EXPECT_EQ(XCalloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(log.Count("No _far memory"), 1);
    // The link library counts as absent while switched off (other tests of
    // this program may have named the folder it lies in).
    const kelda_test::ScopedEnv off("BRLINK_OFF", "1");
    // With the link switched off, installing a server fails with -1, XLinkLibrary returns 0 and
    // XLinkInfo returns null.
    EXPECT_EQ(XInstallServer("KELDA", nullptr), -1);
    EXPECT_EQ(XLinkLibrary(), 0);
    EXPECT_EQ(XLinkInfo(), nullptr);
}

}  // namespace
