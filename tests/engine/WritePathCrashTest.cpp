// Crash safety of the write path: a child process stores samples at full
// rate into a real directory, flushes and writes them, and reports each
// second it has seen written; the test kills it with SIGKILL at random
// points. After every kill the files open, the variable's reload resumes in
// its last block, and every sample reported before the kill reads back with
// its value, once. The next child goes on from what the files hold.
//
// KELDA_CRASH_KILLS sets the number of kills (default 200).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "PlantVars.h"
#include "storage/File.h"
#include "variables/VarWriteFixture.h"

extern char** environ;

namespace varwrite_test {
namespace {

constexpr int kReportFd = 3;
constexpr uint32_t kBatch = 40;

double CrashValue(uint32_t t) {
    return static_cast<double>(t % 1000003) * 0.5;
}

// The child: the program's own file layer on the directory it is given.
TEST(WritePathCrashChild, Run) {
    const char* dir = std::getenv("KELDA_CRASH_DIR");
    const char* start = std::getenv("KELDA_CRASH_START");
    if (dir == nullptr || start == nullptr) GTEST_SKIP() << "run by the crash test";
    kelda::SetHostVersion(0x700);
    uint32_t t = static_cast<uint32_t>(std::strtoul(start, nullptr, 10));
    kelda::SetArchiveSeconds(t, t);
    kelda::GrpRaw* g = kelda_test::NewWriteGroup("Crash");
    FILEGRP* fg = FILEGRP::Create(2, 'W', g->FullName(), "", dir, nullptr);
    fg->SetPars(2, 0, 1, 0, 0);
    g->OpenFiles();
    g->Net()->packVersion = 2;
    kelda::ArcVarConfig c;
    c.SetName(u"Crashing");
    c.SetKind('D');
    c.SetInterval(1);
    c.SetCount(1);
    c.flags = 13;
    VAR* v = nullptr;
    {
        kelda::FileLock lock;
        ASSERT_GE(VAR::CreateVar(&c, &v, g, 'W'), 0);
        v->SetAttributes(kNoPack);
        v->Prepare();
    }
    // A restart goes on after the last second the archive holds.
    if (v->BlockStateTime() >= t) t = v->BlockStateTime() + 1;
    for (;;) {
        for (uint32_t i = 0; i < kBatch; ++i, ++t) {
            kelda::SetArchiveSeconds(t, t);
            kelda::DataLock data;
            KeldaValue k{};
            k.SetDouble(CrashValue(t));
            ASSERT_EQ(v->NewData(t, &k, 0xC0, 0), 0);
        }
        {
            kelda::DataLock data;
            v->FlushToDatbuf();
        }
        kelda::FileTask::DrainLists();
        // Only what is in the file counts as written.
        if (v->HasWaitingBuffers() || !kelda::WriteList::Instance().Empty()) continue;
        const uint32_t written = t - 1;
        if (write(kReportFd, &written, sizeof written) != sizeof written) std::_Exit(3);
    }
}

class WritePathCrash : public VarWriteFixture {
protected:
    // What a failed kill left, for the failure message: every file of the
    // folder with its size and the fields of its header that decide whether
    // it opens, and the program log of the reading side (a file set aside,
    // an open refused).
    std::string FolderReport(const std::string& dir) const {
        std::ostringstream out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(disk.Mapped(dir), ec)) {
            out << "\n  " << e.path().filename().string() << " " << e.file_size(ec) << " bytes";
            FileHeader h{};
            std::ifstream in(e.path(), std::ios::binary);
            if (in.read(reinterpret_cast<char*>(&h), sizeof h)) {
                out << std::hex << std::showbase << ": used end " << h.used_end << ", reserve "
                    << h.reserve << ", free head " << h.free_head << std::dec << std::noshowbase
                    << ", directory blocks " << h.dir_blocks;
            }
        }
        for (const auto& l : log.LogLines())
            out << "\n  log: " << l;
        return out.str();
    }

    // This test program, for the children.
    const std::string exe_ = std::filesystem::read_symlink("/proc/self/exe").string();

    // Runs a child from start; kills it after `reports` reports and a short
    // random delay. Returns the last second it reported written.
    uint32_t RunAndKill(uint32_t start, int reports, int delay_us) {
        int raw[2];
        EXPECT_EQ(pipe(raw), 0);
        // Both ends above the child's report descriptor.
        int fds[2] = {fcntl(raw[0], F_DUPFD_CLOEXEC, 10), fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
        close(raw[0]);
        close(raw[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], kReportFd);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const std::string dirEnv = "KELDA_CRASH_DIR=" + disk.Mapped("/d1/Crash");
        const std::string startEnv = "KELDA_CRASH_START=" + std::to_string(start);
        std::vector<std::string> env = {dirEnv, startEnv};
        // The child runs its one test whole: the parent's shard and filter
        // settings would leave it nothing to run.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = exe_;
        std::string filter = "--gtest_filter=WritePathCrashChild.Run";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0 || pid <= 0) {
            close(fds[0]);
            return 0;
        }
        uint32_t last = 0, word = 0;
        for (int n = 0; n < reports && read(fds[0], &word, sizeof word) == sizeof word; ++n)
            last = word;
        if (delay_us > 0) usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        // Reports written before the kill.
        while (read(fds[0], &word, sizeof word) == sizeof word)
            last = word;
        close(fds[0]);
        return last;
    }
};

TEST_P(WritePathCrash, EverySampleWrittenBeforeAKillReadsBack) {
    const char* setting = std::getenv("KELDA_CRASH_KILLS");
    const int kills = setting != nullptr ? std::atoi(setting) : 200;
    std::mt19937 rng(20240301);
    const uint32_t firstDay = At(2024, 3, 1);
    const uint32_t base = firstDay + 6 * 3600;
    uint32_t start = base;
    uint32_t reported = 0;
    // A child writes from its start on, and resumes in the last block, which
    // may lie in the day before: the days before that are written no more.
    // Their samples are kept from the read that last saw them, and every
    // kFullRead kills and after the last kill the whole archive is read
    // again, which shows a kill that harmed an older file. Reading it all
    // after each kill costs the square of the kills, and more the slower the
    // machine, whose children write longer before their kill.
    constexpr int kFullRead = 20;
    std::vector<Read> settled;  // the samples of the days before settledTo
    uint32_t settledTo = firstDay;
    for (int k = 0; k < kills; ++k) {
        const uint32_t last = RunAndKill(start, 1 + static_cast<int>(rng() % 4),
                                         static_cast<int>(rng() % 3000));
        if (last != 0) reported = last;
        if (k % kFullRead == kFullRead - 1 || k == kills - 1) {
            settled.clear();
            settledTo = firstDay;
        }
        // The files open and the variable resumes in its last block.
        VAR* v = Plain(Group("Crash", 2), u"Crashing");
        std::vector<Read> all = settled;
        std::vector<std::pair<uint32_t, size_t>> dayBegins;  // day, its first index in all
        // A child may run days past its start (a parent slow to kill it on a
        // loaded machine): read on to the first empty day after both.
        for (uint32_t day = settledTo;; day += 86400) {
            dayBegins.emplace_back(day, all.size());
            const std::vector<Read> part = Samples(ReadFile(v, day));
            all.insert(all.end(), part.begin(), part.end());
            if (part.empty() && day > std::max(start, reported)) break;
        }
        if (reported != 0) {
            ASSERT_TRUE(v->CurrentDatbuf());
            EXPECT_NE(v->CurrentDatbuf()->StartTime(), 0u) << "kill " << k;
        }
        // Every second up to the last reported one, with its value; after
        // it what a killed child left: never a second twice, never a wrong
        // value.
        ASSERT_GE(all.size(), reported == 0 ? 0u : reported - base + 1)
            << "kill " << k << ", this child's last report " << last << FolderReport("/d1/Crash");
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].time <= reported) {
                ASSERT_EQ(all[i].time, base + i) << "kill " << k;
            }
            if (i > 0) {
                ASSERT_LT(all[i - 1].time, all[i].time) << "kill " << k;
            }
            ASSERT_EQ(all[i].value, CrashValue(all[i].time)) << "kill " << k;
        }
        start = reported == 0 ? base : reported + 1;
        const uint32_t keepTo = firstDay + ((start - firstDay) / 86400) * 86400 - 86400;
        for (const auto& [day, index] : dayBegins) {
            if (day != keepTo) continue;
            settled.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index));
            settledTo = day;
        }
        Restart();
    }
    EXPECT_EQ(Logged("RWErr"), 0);
    // The children did write, many times over.
    EXPECT_GT(reported, base + static_cast<uint32_t>(kills) * kBatch / 2);
}

INSTANTIATE_TEST_SUITE_P(Disk, WritePathCrash, ::testing::Values(filegrp_test::Backing::kRealDir),
                         filegrp_test::BackingName);

}  // namespace
}  // namespace varwrite_test
