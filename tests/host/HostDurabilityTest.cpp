// kelda-host killed with SIGKILL and started again on the same plant folder,
// many times: every start succeeds, every archive file opens and reads
// without error, and every sample that was stored before a kill is still
// there after the next run. Stored is what a reader of the files finds: the
// census walks each variable's chain as far as its tree names blocks. A
// block the chain links after that is an append the kill cut between its
// link and its record; it holds no stored sample, and the next start frees
// it. Half the kills come at random moments, the other
// half are timed at the archive's own writes (the n-th write to a data folder
// after the start, n random): they land inside a flush pass, between the
// writes of one block's append or among the rewrites of the blocks a start
// reloaded, which random moments hit only when the disk is slow.
// KELDA_KILL_COUNT sets the number of kills (default 12; 500 by hand).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "HostProcess.h"
#include "platform/TempDir.h"
#include "variables/FileCensus.h"

namespace {

using host_test::Child;

// Every stored sample time, by group folder, file and variable.
using Stored = std::map<std::string, std::set<uint32_t>>;

Stored Census(const std::string& plant, int* bad, int* unentered) {
    Stored out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(plant + "/data", ec)) {
        if (!e.is_directory()) continue;
        std::vector<kelda::CensusFile> files;
        kelda::TakeFileCensus(e.path().string(), true, &files);
        for (const kelda::CensusFile& f : files) {
            if (f.open_status < 0 || f.list_status < 0) ++*bad;
            for (const kelda::CensusVar& v : f.vars) {
                if (v.errors != 0) ++*bad;
                *unentered += static_cast<int>(v.unentered);
                auto& times = out[e.path().filename().string() + "/" + f.name + "/" + v.name];
                for (const kelda::CensusSample& s : v.values) times.insert(s.time);
            }
        }
    }
    return out;
}

// Writes into the plant's data folders, as the kernel reports them.
class WriteWatch {
public:
    explicit WriteWatch(const std::string& data) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(data, ec)) {
            if (e.is_directory()) inotify_add_watch(fd_, e.path().c_str(), IN_MODIFY);
        }
        inotify_add_watch(fd_, data.c_str(), IN_MODIFY);
    }
    ~WriteWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Forgets the writes reported so far.
    void Clear() { Take(); }
    // Waits until n writes have been reported since the last Clear, or the
    // time is up; false then.
    bool WaitWrites(int n, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            seen_ += Take();
            if (seen_ >= n) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }
    void Restart() {
        Clear();
        seen_ = 0;
    }

private:
    // The events waiting, counted (the kernel merges repeated writes to one
    // file that nobody has read yet: each counts once).
    int Take() {
        int n = 0;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    int fd_ = -1;
    int seen_ = 0;
};

// The last lines a child wrote (a sanitizer's report among them).
std::string Tail(const Child& child) {
    const std::vector<std::string>& lines = child.Output();
    std::string out;
    for (size_t i = lines.size() > 200 ? lines.size() - 200 : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

TEST(HostDurabilityTest, KilledAtRandomMomentsAndInsideItsWritesTheArchiveLosesNothingItHadWritten) {
    int kills = 12;
    if (const char* env = std::getenv("KELDA_KILL_COUNT")) kills = std::max(1, std::atoi(env));
    kelda_test::TempDir dir;
    const std::string plant = dir.path() + "/plant";
    ASSERT_TRUE(host_test::CopyPlant(plant));
    {
        // Partly filled buffers go to disk every second, so that most runs
        // leave samples on disk before their kill.
        std::ofstream ini(plant + "/brem.ini", std::ios::app);
        ini << "SavePeriod = 1s\n";
    }
    // Under the thread sanitizer the children run with the options of the
    // test: a race in a child ends it before its kill, and its report is shown.
    std::mt19937 rng(std::random_device{}());
    // The first samples of a run reach the disk with the first save period
    // after the acquisition's first pass: a run killed within a second of
    // its start seldom stores any, so most random kills come later.
    std::uniform_int_distribution<int> delay_ms(0, 2500);
    // The first flush pass after a start writes every reloaded block again,
    // and each pass after it the buffers it flushes. The kernel reports
    // writes to a file that follow each other unread as one: counted are
    // fewer than were made.
    std::uniform_int_distribution<int> writes(1, 20);
    // A first clean run leaves samples on disk (the stop writes every
    // buffer); each later start reloads those files and writes on in them.
    {
        // Stopped after three data passes, however slowly a busy machine
        // starts the archive.
        const std::string passes = dir.path() + "/passes.txt";
        Child first({host_test::HostProgram(), "--quiet", "--seconds", "600", "--pass-timing",
                     passes, plant + "/brem.ini"});
        ASSERT_TRUE(first.Started());
        EXPECT_TRUE(host_test::StopAfterPasses(first, passes, 3)) << Tail(first);
        ASSERT_EQ(first.Wait(), 0) << Tail(first);
    }
    int bad_first = 0, unentered = 0;
    Stored before = Census(plant, &bad_first, &unentered);
    EXPECT_EQ(bad_first, 0);
    EXPECT_EQ(unentered, 0) << "a clean stop left an append unfinished";
    size_t most = 0;
    for (const auto& [key, times] : before) most += times.size();
    ASSERT_GT(most, 0u) << "the first run stored nothing";
    WriteWatch watch(plant + "/data");
    ASSERT_TRUE(watch.Ok());
    int timed = 0;
    int cut_appends = 0;  // kills that cut an append between its link and its record
    int storing = 0;      // runs that stored samples before their kill
    for (int i = 0; i < kills; ++i) {
        const bool at_writes = i % 2 == 1;
        watch.Restart();
        Child child({host_test::HostProgram(), "--quiet", plant + "/brem.ini"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(child.WaitForLine("running", 30000)) << "start " << i << " failed:\n"
                                                         << Tail(child);
        if (at_writes) {
            // Killed right after the n-th write: inside the pass that made it.
            if (watch.WaitWrites(writes(rng), 5000)) ++timed;
        } else {
            child.WaitForLine("\x01never\x01", delay_ms(rng));
        }
        child.Kill(SIGKILL);
        child.Drain(10000);
        EXPECT_EQ(child.Wait(), -SIGKILL) << "run " << i << " ended before its kill:\n"
                                          << Tail(child);
        int bad = 0, cut = 0;
        Stored now = Census(plant, &bad, &cut);
        cut_appends += cut != 0 ? 1 : 0;
        EXPECT_EQ(bad, 0) << "after kill " << i;
        for (const auto& [key, times] : before) {
            const auto it = now.find(key);
            size_t missing = times.size();
            std::string which;
            if (it != now.end()) {
                missing = 0;
                for (uint32_t t : times) {
                    if (it->second.count(t) != 0) continue;
                    if (++missing <= 3) which += " " + std::to_string(t);
                }
            }
            EXPECT_EQ(missing, 0u) << key << " after kill " << i
                                   << (at_writes ? " (timed at a write)" : " (at random)")
                                   << ", times" << which;
        }
        size_t total = 0, had = 0;
        for (const auto& [key, times] : now) total += times.size();
        for (const auto& [key, times] : before) had += times.size();
        storing += total > had ? 1 : 0;
        most = std::max(most, total);
        before = std::move(now);
    }
    // A last clean run shows the folder still starts and stops.
    Child last({host_test::HostProgram(), "--quiet", "--seconds", "1", plant + "/brem.ini"});
    last.Drain(60000);
    EXPECT_EQ(last.Wait(), 0) << Tail(last);
    RecordProperty("samples", static_cast<int>(most));
    RecordProperty("timed", timed);
    RecordProperty("cut_appends", cut_appends);
    RecordProperty("storing_runs", storing);
    // Kills timed at writes found their writes (one whose writes do not come
    // in time is killed at the time limit instead): a quarter of them at
    // least, whatever the machine's load.
    EXPECT_GE(timed, kills / 8) << "kills timed at writes";
}

}  // namespace
