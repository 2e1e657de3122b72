// Test helper: sets up the program log and collects every record that leaves
// the diagnostics front end (panel posts and program-log records) while it
// lives. The messages of the message table are read in English, whatever the
// machine's locale.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "storage/Deb.h"
#include "texts/Txt.h"

namespace kelda_test {

class LogCapture {
public:
    explicit LogCapture(bool setup_log = true) : setup_(setup_log) {
        texts::MessageTexts().SetById(9);
        if (setup_) kelda::LogSetup("test");
        kelda::SetDebTap(&LogCapture::Tap, this);
    }
    ~LogCapture() {
        kelda::SetDebTap(nullptr, nullptr);
        if (setup_) kelda::LogClose();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<kelda::DebRecord> Records() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }
    // Texts of the program-log records, in order.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> out;
        for (const auto& r : Records()) {
            if (!r.to_panel) out.push_back(r.text);
        }
        return out;
    }
    std::vector<kelda::DebRecord> PanelRecords() const {
        std::vector<kelda::DebRecord> out;
        for (const auto& r : Records()) {
            if (r.to_panel) out.push_back(r);
        }
        return out;
    }
    // Program-log lines equal to text.
    int Count(const std::string& text) const {
        const auto lines = LogLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
    // Program-log lines that begin with prefix.
    int CountPrefix(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : LogLines())
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Program-log lines that hold text anywhere.
    int CountContaining(const std::string& text) const {
        int n = 0;
        for (const auto& l : LogLines())
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }

private:
    static void Tap(const kelda::DebRecord& r, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->records_.push_back(r);
    }

    bool setup_;
    mutable std::mutex mutex_;
    std::vector<kelda::DebRecord> records_;
};

}  // namespace kelda_test
