// A scripted database driver for the queue's tests: its version, its exports
// and the statuses of its store calls are set by the test through the control
// block that the library exports. Built twice: "scriptdb" with every export,
// "scriptnover" without GetBRDBVer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "include/brdb.h"

struct ScriptDbControl {
    std::mutex m;
    uint32_t version = 0x0801;
    bool openFails = false;
    bool bulk = false;
    bool discard = false;  // stores nothing, only counts (benchmarks)
    // Statuses answered in order; once used up, the default.
    std::deque<int32_t> storeScript, bulkScript;
    int32_t storeDefault = 0, bulkDefault = 0;
    // Runs inside every store and bulk call, without the control lock.
    std::function<void()> onStore;
    std::vector<std::pair<uint32_t, DBValueRecord>> stored;
    std::vector<int32_t> bulkCounts;  // counts of the bulk calls, failed ones too
    // Counters the tests read while the writer runs.
    std::atomic<int64_t> discarded{0};
    std::atomic<int> storeCalls{0}, step1{0}, step2{0}, made{0}, released{0};
    std::vector<std::string> opened;  // "dbName|dbPath" of each GetBRDB
    // The archive's program-log callback, as SetBRDBFileLog handed it over.
    std::atomic<BRDB_LOG> fileLog{nullptr};

    void Reset() {
        std::lock_guard<std::mutex> g(m);
        version = 0x0801;
        openFails = false;
        bulk = false;
        discard = false;
        storeScript.clear();
        bulkScript.clear();
        storeDefault = bulkDefault = 0;
        onStore = nullptr;
        stored.clear();
        bulkCounts.clear();
        storeCalls = step1 = step2 = made = released = 0;
        discarded = 0;
        opened.clear();
    }
    size_t StoredCount() {
        std::lock_guard<std::mutex> g(m);
        return stored.size();
    }
};

extern "C" ScriptDbControl* ScriptDb_Control();
