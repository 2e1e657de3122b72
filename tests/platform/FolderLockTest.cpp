// Holds on lock files: shared within the process, refused while another
// open file description of the file holds the flock (as another process's
// does), with the holder's process id from the file, and free again once it
// is let go.
#include "platform/FolderLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/TempDir.h"

namespace {

using platform::FolderLock;

std::string Content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FolderLockTest, OneHoldPerProcessCarriesItsProcessId) {
    kelda_test::TempDir dir;
    const std::string file = platform::FolderLockFile(dir.path());
    EXPECT_EQ(file, dir.path() + "/kelda.lock");
    EXPECT_EQ(platform::FolderLockFile(dir.path() + "/"), file);
    pid_t holder = 7;
    int error = 7;
    auto a = FolderLock::Hold(file, &holder, &error);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(error, 0);
    // A second group of this process on the same folder shares the hold,
    // also under another spelling of the path.
    auto b = FolderLock::Hold(dir.path() + "/./kelda.lock", &holder, &error);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Content(file), std::to_string(::getpid()) + "\n");
}

TEST(FolderLockTest, AFolderHeldElsewhereIsRefusedWithItsHolderUntilLetGo) {
    kelda_test::TempDir dir;
    const std::string file = platform::FolderLockFile(dir.path());
    // The other archive: its own open file description with the flock and
    // its process id in the file.
    const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(other, "4242\n", 5), 5);
    pid_t holder = 0;
    int error = 0;
    EXPECT_EQ(FolderLock::Hold(file, &holder, &error), nullptr);
    EXPECT_EQ(holder, 4242);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Content(file), "4242\n");  // the refused one writes nothing
    // The kernel lets go with the holder's descriptor (a killed archive).
    ::close(other);
    auto mine = FolderLock::Hold(file, &holder, &error);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Content(file), std::to_string(::getpid()) + "\n");
    // Released with the last reference: another holder gets it.
    mine.reset();
    const int again = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
}

TEST(FolderLockTest, AFileThatCannotBeMadeIsNoHold) {
    pid_t holder = 0;
    int error = 0;
    EXPECT_EQ(FolderLock::Hold("/nonexistent-folder/kelda.lock", &holder, &error), nullptr);
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
