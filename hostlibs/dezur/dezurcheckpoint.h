// DEZUR's checkpoints, on a connection and a thread of their own: the writer's
// commits only append to the write-ahead log and never wait for the copy into
// the database file and its syncs, which run here beside them.
//
// Thread safety: Wake may be called from any thread (the writer calls it from
// its commit hook, under its database's lock); the rest belongs to the owner.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace dezur {

class Checkpointer {
public:
    // Opens the file; Ok() is false when it could not, and no thread runs.
    explicit Checkpointer(const std::string& file);
    // Stops the thread (a checkpoint under way ends first) and closes.
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    bool Ok() const { return db_ != nullptr; }
    // Asks for a checkpoint; requests that come while one runs make one more.
    void Wake();
    // Log pages after which the writer's commit asks for a checkpoint.
    static constexpr int kLogPages = 2000;

private:
    void Run();

    sqlite3* db_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool wake_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace dezur
