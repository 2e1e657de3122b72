// Test helpers that run kelda-host as a child process: the program and the
// source tree found from the build directory, a child with its standard
// output and error read line by line with a bounded wait, and a copy of the
// example plant in a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace host_test {

namespace fs = std::filesystem;

inline std::string BuildDir() {
    if (const char* env = std::getenv("KELDA_BUILD_DIR")) return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().parent_path().string();
}

// The source tree, from the build directory's cache.
inline std::string SourceDir() {
    std::ifstream cache(BuildDir() + "/CMakeCache.txt");
    std::string line;
    const std::string key = "kelda_SOURCE_DIR:STATIC=";
    while (std::getline(cache, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

inline std::string HostProgram() {
    return BuildDir() + "/host/kelda-host";
}

// A port of 127.0.0.1 that nothing holds now, for a station started later
// at a port its partner knows beforehand. It lies outside the ephemeral
// range: there the kernel may hand the port, in the meantime, to any
// program's outgoing connection, or to the partner's own attempts to reach
// it (a connection to itself), and the station could not listen. 0: none.
inline uint16_t UnusedLoopbackPort() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the range if there is room there, else above it.
    const bool below = low > 11000;
    const unsigned first = below ? 10000 : high + 1;
    const unsigned last = below ? low - 1 : 65535;
    if (first > last) return 0;
    const unsigned span = last - first + 1;
    unsigned pick = static_cast<unsigned>(::getpid()) * 7919u +
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned tries = 0; tries < 200; ++tries, pick += 997) {
        const uint16_t port = static_cast<uint16_t>(first + pick % span);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// A copy of examples/plant in dir.
inline bool CopyPlant(const std::string& dir) {
    std::error_code ec;
    fs::copy(SourceDir() + "/examples/plant", dir, fs::copy_options::recursive, ec);
    return !ec && fs::exists(dir + "/brem.ini");
}

// A copy of examples/network (the folders alpha and beta) in dir; an empty
// text, else what went wrong.
inline std::string CopyNetworkExample(const std::string& dir) {
    std::error_code ec;
    fs::copy(SourceDir() + "/examples/network", dir, fs::copy_options::recursive, ec);
    return ec ? ec.message() : std::string();
}

// Replaces the first line of the plant's brem.ini that begins with prefix.
inline bool SetIniLine(const std::string& plant, const std::string& prefix,
                       const std::string& line) {
    std::ifstream in(plant + "/brem.ini");
    std::string text, l;
    bool found = false;
    while (std::getline(in, l)) {
        if (!found && l.rfind(prefix, 0) == 0) {
            l = line;
            found = true;
        }
        text += l + "\n";
    }
    in.close();
    std::ofstream out(plant + "/brem.ini", std::ios::trunc);
    out << text;
    return found && out.good();
}

class Child {
public:
    // env: settings "NAME=value" given to the child on top of this
    // process's environment (a setting of the same name is replaced).
    explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            bool replaced = false;
            for (const std::string& mine : env)
                replaced = replaced || entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
            if (!replaced) envp.push_back(*e);
        }
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Reads until a line containing text appears or the time is up; every
    // line read is kept in Output().
    bool WaitForLine(const std::string& text, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads everything up to the end of the output.
    void Drain(int timeout_ms) { WaitForLine("\x01never\x01", timeout_ms); }

    // Only a child that started: kill(-1) would signal every process we may
    // signal (as root, the whole machine).
    void Kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // The exit status (-signal for a killed child).
    int Wait() {
        int status = 0;
        if (pid_ <= 0) return -1;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    const std::vector<std::string>& Output() const { return lines_; }
    // Everything read so far, for a failure message.
    std::string Text() const {
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }
    bool HasLine(const std::string& text) const {
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
};

// Polls until the condition holds or the time is up, reading the child's
// output meanwhile (a full pipe would stop it).
inline bool WaitReading(Child& child, const std::function<bool()>& condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        child.WaitForLine("\x01never\x01", 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    return condition();
}

// Archive seconds (UTC) of the passes in a --pass-timing file, whose lines
// begin with the pass's wall-clock ms, in their order.
inline std::vector<uint32_t> PassSeconds(const std::string& file) {
    std::vector<uint32_t> seconds;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
        const long long ms = std::atoll(l.c_str());
        if (ms > 0) seconds.push_back(static_cast<uint32_t>(ms / 1000 - 315532800));
    }
    return seconds;
}

// Waits until kelda-host run with "--pass-timing file" has made the passes
// (a line each), reading its output meanwhile: the archive has then taken
// that many seconds of values, however slowly it started.
inline bool WaitForPasses(Child& child, const std::string& file, size_t passes, int timeout_ms) {
    return WaitReading(
        child, [&] { return PassSeconds(file).size() >= passes; }, timeout_ms);
}

// Waits until kelda-host run with "--pass-timing file" has made a pass in
// the archive second (UTC) given or later, reading its output meanwhile.
inline bool WaitForPassAt(Child& child, const std::string& file, uint32_t second, int timeout_ms) {
    return WaitReading(
        child,
        [&] {
            const std::vector<uint32_t> seconds = PassSeconds(file);
            return !seconds.empty() && seconds.back() >= second;
        },
        timeout_ms);
}

// Archive second (UTC) of the first pass in a --pass-timing file (0: no pass).
inline uint32_t FirstPassSecond(const std::string& file) {
    const std::vector<uint32_t> seconds = PassSeconds(file);
    return seconds.empty() ? 0 : seconds.front();
}

// Lets kelda-host run with "--pass-timing file" make the passes, however
// slowly a busy machine starts the archive, then stops it with SIGTERM and
// reads its output to its end; whether the passes came. To be waited for.
inline bool StopAfterPasses(Child& child, const std::string& file, size_t passes) {
    const bool passed = WaitForPasses(child, file, passes, 120000);
    child.Kill(SIGTERM);
    child.Drain(120000);
    return passed;
}

// Whether a line of a run's output (a panel line "[panel] ! ...", or the
// message itself) is one of the archive's notes of its own lateness: the data
// thread that woke late ("! DataTask  Run: ...") and the seconds it missed
// ("! Overload - ...", in each language of the texts), a watchdog that saw a
// call run or wait long, a slow operation ("! Timeout ..."), a slow call of
// the acquisition manager. A busy machine writes them, a correct configuration
// too; every other "! " line is a mistake. Each note is matched whole, in
// its exact form, so a mistake that merely names the same thread ("! FileLock
// in DataTask !") is still one.
inline bool IsLatenessNote(const std::string& line) {
    static constexpr const char* kStamp =
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
    static const std::regex note(
        "(\\[panel\\] )?! ("
        "DataTask  Run: [0-9]+  Sleep: [0-9]+ of [0-9]+  Stop: [0-9]+  Wait: [0-9]+"
        "|DataTask is running for [0-9]+ ms"
        "|DataTask is waiting for thread #[0-9]+"
        "|(Client SendData|Server SendData|ReadLastBlk) is waiting for [0-9]+ ms"
        "|Timeout [0-9]+ms Thread=#[0-9]+ (CriticalSection )?[A-Za-z][^!]*"
        "|GetAddrData\\(-?[0-9]+, [0-9]+\\) executed in [0-9]+ms !"
        "|(Overload - [0-9]+ periods? missed|Przeciążenie - pominięto [0-9]+ okres(ów)?"
        "|Перегрузка - пропущено? [0-9]+ период(ов)?): " +
        std::string(kStamp) + " -> " + kStamp + ")");
    return std::regex_match(line, note);
}

// The lines of a run's output that hold "! " and are no lateness note: the
// archive's mistakes.
inline std::vector<std::string> MistakeLines(const std::vector<std::string>& lines) {
    std::vector<std::string> mistakes;
    for (const std::string& l : lines) {
        if (l.find("! ") != std::string::npos && !IsLatenessNote(l)) mistakes.push_back(l);
    }
    return mistakes;
}

}  // namespace host_test
