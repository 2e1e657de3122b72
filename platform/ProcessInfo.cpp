/*
 * Reads thread and process figures from Linux /proc files and the process CPU clock, and turns
 * them into the 100-ns file-time units the header describes. Thread times come from the thread's
 * stat line under /proc/self/task, and their tick counts pass through TicksToFileTime. The
 * creation time also adds the boot time, read once from /proc/stat, and the file time of 1970.
 * Memory figures come from the kB lines of /proc/self/status and the fault counters of
 * /proc/self/stat. The cached boot time is the only state kept between calls.
 */
#include "platform/ProcessInfo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// File time of the Unix epoch in 100-ns units: seconds since 1970 times 10000000 plus this gives
// an absolute file time.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

// Boot time in seconds since 1970, from /proc/stat ("btime").
int64_t BootTime() {
    // The initialiser runs once, even when threads race on the first call. With no btime line, or
    // no readable file, the boot time stays 0 for the rest of the process.
    static const int64_t boot = [] {
        std::ifstream in("/proc/stat");
        std::string key;
        int64_t value = 0;
        while (in >> key) {
            if (key == "btime") {
                in >> value;
                return value;
            }
            // For any other key, drop the rest of its line so the next read starts at the
            // following key.
            std::string rest;
            std::getline(in, rest);
        }
        return int64_t{0};
    }();
    return boot;
}

// Converts in two parts, whole seconds and the leftover ticks, so the multiply by 10000000 never
// runs on the raw tick count. Example with hz 100 and 250 ticks: 2 * 10000000 + 50 * 10000000 /
// 100 = 25000000, which is 2.5 s.
int64_t TicksToFileTime(uint64_t ticks) {
    long hz = sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure; 100 ticks per second is used then, which also avoids dividing
    // by zero.
    if (hz <= 0) hz = 100;
    return static_cast<int64_t>(ticks / static_cast<uint64_t>(hz)) * 10000000 +
           static_cast<int64_t>(ticks % static_cast<uint64_t>(hz)) * 10000000 / hz;
}

// Base-10 parse; text that is not a number gives 0.
uint64_t ToU64(const std::string& s) {
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::string TaskPath(uint32_t thread_id) {
    return "/proc/self/task/" + std::to_string(thread_id);
}

}  // namespace

bool ThreadAlive(uint32_t thread_id) {
    struct stat st {};
    // Id 0 is refused. Otherwise the thread exists while its directory under /proc/self/task does,
    // which only covers threads of this process.
    return thread_id != 0 && stat(TaskPath(thread_id).c_str(), &st) == 0;
}

int ReadThreadTimes(uint32_t thread_id, ThreadTimes* out) {
    *out = ThreadTimes{};
    std::ifstream in(TaskPath(thread_id) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return ENOENT;
    // The name in parentheses may hold blanks; fields count from after it.
    size_t close = line.rfind(')');
    // rfind, not find, so a name that itself holds ')' does not end the name too early.
    if (close == std::string::npos) return EINVAL;
    std::istringstream fields(line.substr(close + 1));
    std::string f;
    uint64_t utime = 0, stime = 0, start = 0;
    // Field 3, the state, is the first after the name. Fields 14 and 15 are user and kernel ticks,
    // and 22 is the start time in ticks since boot. Fields past the end of a short line stay 0.
    for (int field = 3; field <= 22 && (fields >> f); ++field) {
        if (field == 14) utime = ToU64(f);
        if (field == 15) stime = ToU64(f);
        if (field == 22) start = ToU64(f);
    }
    out->user = TicksToFileTime(utime);
    out->kernel = TicksToFileTime(stime);
    // Start ticks count from boot, so the boot seconds are added in file-time units. A boot time
    // of 0 gives a creation time near 1970.
    out->creation = kUnixEpochFileTime + BootTime() * 10000000 + TicksToFileTime(start);
    return 0;
}

int ReadProcessMemory(ProcessMemory* out) {
    *out = ProcessMemory{};
    std::ifstream status("/proc/self/status");
    // errno as the failed open left it, or ENOENT when that is 0.
    if (!status) return errno ? errno : ENOENT;
    std::string key;
    uint64_t data = 0, stack = 0;
    while (status >> key) {
        uint64_t kb = 0;
        // Reads the number after the key and scales kB to bytes; the "kB" unit left on the line is
        // dropped by the getline below.
        auto read = [&](uint64_t* field) {
            status >> kb;
            *field = kb * 1024;
        };
        if (key == "VmHWM:")
            read(&out->peak_resident);
        else if (key == "VmRSS:")
            read(&out->resident);
        else if (key == "VmSize:")
            read(&out->virtual_size);
        else if (key == "VmPeak:")
            read(&out->peak_virtual);
        else if (key == "VmData:")
            read(&data);
        else if (key == "VmStk:")
            read(&stack);
        else if (key == "RssAnon:")
            read(&out->rss_anon);
        else if (key == "VmSwap:")
            read(&out->swap);
        // The rest of every line is dropped, matched or not, so the next >> reads a key.
        std::string rest;
        std::getline(status, rest);
    }
    out->private_bytes = data + stack;
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
        size_t close = line.rfind(')');
        // Without ')' the stream is empty and page_faults stays 0; an unreadable stat file is not
        // an error.
        std::istringstream fields(close == std::string::npos ? "" : line.substr(close + 1));
        std::string f;
        // Fields 10 and 12 are the minor and major fault counts; their sum is stored.
        for (int field = 3; field <= 12 && (fields >> f); ++field)
            if (field == 10 || field == 12) out->page_faults += ToU64(f);
    }
    return 0;
}

int64_t ProcessCpuTime() {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    // Seconds become 100-ns units and nanoseconds are divided by 100: 1 s and 250 ns give
    // 10000002.
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

}  // namespace platform
