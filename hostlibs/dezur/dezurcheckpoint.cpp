#include "dezurcheckpoint.h"

namespace dezur {

Checkpointer::Checkpointer(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    sqlite3_close(db_);
}

void Checkpointer::Wake() {
    {
        std::lock_guard<std::mutex> g(m_);
        wake_ = true;
    }
    cv_.notify_one();
}

void Checkpointer::Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        cv_.wait(g, [this] { return wake_ || stop_; });
        if (stop_) return;
        wake_ = false;
        g.unlock();
        // Passive: copies what no reader still needs and never blocks the
        // writer; the writer starts the log afresh once all of it is copied.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        g.lock();
    }
}

}  // namespace dezur
